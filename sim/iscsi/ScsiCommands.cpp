#include "sim/iscsi/ScsiCommands.h"

#include <algorithm>
#include <cstring>

namespace sim::iscsi {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}
void put64(uint8_t* p, uint64_t v)
{
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

// The length of the CDB of an opcode by its group; 0 for the groups with none.
uint8_t cdbLengthOf(uint8_t opcode)
{
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 0;  // reserved and vendor groups: any length the initiator gives
    }
}

constexpr uint8_t kInquiry = 0x12, kTestUnitReady = 0x00, kRequestSense = 0x03, kModeSense6 = 0x1A,
                  kModeSense10 = 0x5A, kModeSelect10 = 0x55, kStartStop = 0x1B, kReadCapacity10 = 0x25,
                  kServiceActionIn16 = 0x9E, kReadCapacity16 = 0x10, kReportLuns = 0xA0, kRead6 = 0x08,
                  kRead10 = 0x28, kRead12 = 0xA8, kRead16 = 0x88, kWrite6 = 0x0A, kWrite10 = 0x2A,
                  kWrite12 = 0xAA, kWrite16 = 0x8A, kSync10 = 0x35, kSync16 = 0x91, kManagementOpcode = 0xEA;

Decoded refuse(const Sense& s)
{
    Decoded d;
    d.cls = CommandClass::Refused;
    d.refusal = s;
    return d;
}

// The LBA and block count of a read, write or cache sync; false for another opcode.
bool rangeOf(const uint8_t* c, uint64_t& lba, uint32_t& blocks)
{
    switch (c[0]) {
    case kRead6:
    case kWrite6:
        lba = uint32_t(c[1] & 0x1F) << 16 | be16(c + 2);
        blocks = c[4] == 0 ? 256 : c[4];
        return true;
    case kRead10:
    case kWrite10:
    case kSync10:
        lba = be32(c + 2);
        blocks = be16(c + 7);
        return true;
    case kRead12:
    case kWrite12:
        lba = be32(c + 2);
        blocks = be32(c + 6);
        return true;
    case kRead16:
    case kWrite16:
    case kSync16:
        lba = be64(c + 2);
        blocks = be32(c + 10);
        return true;
    default: return false;
    }
}

// Whether [lba, lba + blocks) lies within a LUN whose last LBA is maxLba.
bool inRange(uint64_t lba, uint64_t blocks, uint64_t maxLba)
{
    return lba <= maxLba && blocks <= maxLba - lba + 1;
}

Decoded decodeTransfer(const ScsiTask& t, const LunView& lun, bool isRead, bool withData)
{
    const uint8_t* c = t.cdb;
    // No protection information is kept: a CDB asking for it is one we cannot carry.
    if (c[0] != kRead6 && c[0] != kWrite6 && (c[1] & 0xE0) != 0) return refuse(kInvalidField);
    Decoded d;
    rangeOf(c, d.lba, d.blocks);
    if (d.blocks > kScsiMaxTransferBlocks) return refuse(kInvalidField);
    if (!lun.mediaAccessible) return refuse(kNotReady);
    if (!inRange(d.lba, d.blocks, lun.maxLba)) return refuse(kLbaOutOfRange);
    const uint64_t bytes = uint64_t(d.blocks) * kScsiBlockBytes;
    // The data moves only as far as the expected length and the direction
    // flags carry it, the rest reported as a residual: a read's data is sent
    // up to the expected length and not at all to an initiator that expects
    // none; a write takes the whole blocks of the data it brought.
    d.cdbBytes = uint32_t(bytes);
    if (isRead) {
        if (!t.read) d.blocks = 0;
    } else {
        if (bytes != 0 && t.read) return refuse(kInvalidField);
        const uint64_t brought = t.write ? t.expectedLength : 0;
        if (bytes > brought) d.blocks = uint32_t(brought / kScsiBlockBytes);
    }
    if (!isRead && withData && t.dataOutBytes() < uint64_t(d.blocks) * kScsiBlockBytes) return refuse(kInvalidField);
    d.cls = isRead ? CommandClass::FastRead : CommandClass::FastWrite;
    return d;
}

std::vector<uint8_t> paddedAscii(const std::string& s, size_t n)
{
    std::vector<uint8_t> out(n, ' ');
    std::memcpy(out.data(), s.data(), std::min(n, s.size()));
    return out;
}

// FNV-1a over the serial and the LUN, for a designator that stays with the LUN.
uint64_t identity(const LunView& lun, uint16_t lunNumber)
{
    uint64_t h = 1469598103934665603ull;
    for (char ch : lun.serial) h = (h ^ uint8_t(ch)) * 1099511628211ull;
    h = (h ^ lunNumber) * 1099511628211ull;
    return h;
}

std::vector<uint8_t> standardInquiry(const LunView& lun)
{
    std::vector<uint8_t> d(96, 0);
    d[0] = lun.declared ? 0x00 : 0x7F;  // direct-access block device, or no LUN here
    d[2] = 0x05;                        // the command set level we answer to
    d[3] = 0x02;                        // response data format
    d[4] = uint8_t(d.size() - 5);
    d[7] = 0x02;                        // command queueing
    auto put = [&](size_t at, const std::string& s, size_t n) {
        const std::vector<uint8_t> a = paddedAscii(s, n);
        std::copy(a.begin(), a.end(), d.begin() + at);
    };
    put(8, "OVU", 8);
    put(16, "OVU ARRAY LUN", 16);
    put(32, "0001", 4);
    // The standards claimed: primary commands 3, block commands 3, iSCSI.
    put16(&d[58], 0x0300);
    put16(&d[60], 0x04C0);
    put16(&d[62], 0x0960);
    return d;
}

bool vpdPage(uint8_t page, const LunView& lun, uint16_t lunNumber, std::vector<uint8_t>& d)
{
    d.assign(4, 0);
    d[1] = page;
    switch (page) {
    case 0x00:
        for (uint8_t p : {0x00, 0x80, 0x83, 0xB0}) d.push_back(p);
        break;
    case 0x80: {
        const std::string serial = lun.serial.empty() ? std::string("0") : lun.serial;
        d.insert(d.end(), serial.begin(), serial.end());
        break;
    }
    case 0x83: {
        // An NAA designator (locally assigned, binary) and a vendor one (ASCII).
        const uint64_t id = identity(lun, lunNumber);
        uint8_t naa[12] = {0x01, 0x03, 0x00, 0x08};
        put64(naa + 4, (id & 0x0FFFFFFFFFFFFFFFull) | 0x3000000000000000ull);
        d.insert(d.end(), naa, naa + sizeof naa);
        std::vector<uint8_t> text = paddedAscii("OVU", 8);
        const std::string rest = (lun.serial.empty() ? std::string("0") : lun.serial) + "-" + std::to_string(lunNumber);
        text.insert(text.end(), rest.begin(), rest.end());
        d.insert(d.end(), {0x02, 0x01, 0x00, uint8_t(text.size())});
        d.insert(d.end(), text.begin(), text.end());
        break;
    }
    case 0xB0: {
        d.resize(64, 0);
        put16(&d[6], 1);                         // optimal transfer length granularity
        put32(&d[8], kScsiMaxTransferBlocks);    // maximum transfer length
        put32(&d[12], kScsiMaxTransferBlocks);   // optimal transfer length
        break;
    }
    default: return false;
    }
    d[0] = lun.declared ? 0x00 : 0x7F;
    put16(&d[2], uint16_t(d.size() - 4));
    return true;
}

// Mode pages in their current values; the changeable mask has none set.
void appendModePage(std::vector<uint8_t>& out, uint8_t page, bool changeable)
{
    std::vector<uint8_t> p;
    switch (page) {
    case 0x08:  // caching: writes may be answered before they reach the disks
        p.assign(20, 0);
        p[1] = 0x12;
        if (!changeable) p[2] = 0x04;  // WCE
        break;
    case 0x0A:  // control
        p.assign(12, 0);
        p[1] = 0x0A;
        break;
    case 0x1C:  // informational exceptions
        p.assign(12, 0);
        p[1] = 0x0A;
        break;
    default: return;
    }
    p[0] = page;
    out.insert(out.end(), p.begin(), p.end());
}

ScsiResult modeSense(const ScsiTask& t, const LunView& lun)
{
    const uint8_t* c = t.cdb;
    const bool ten = c[0] == kModeSense10;
    const bool dbd = (c[1] & 0x08) != 0;
    const uint8_t pc = c[2] >> 6, page = c[2] & 0x3F, subpage = c[3];
    if (pc == 3) return checkCondition(kSavingNotSupported);  // nothing is saved
    if (subpage != 0 && !(page == 0x3F && subpage == 0xFF)) return checkCondition(kInvalidField);
    std::vector<uint8_t> pages;
    if (page == 0x3F) {
        for (uint8_t p : {0x08, 0x0A, 0x1C}) appendModePage(pages, p, pc == 1);
    } else if (page == 0x08 || page == 0x0A || page == 0x1C) {
        appendModePage(pages, page, pc == 1);
    } else {
        return checkCondition(kInvalidField);
    }
    std::vector<uint8_t> block;
    if (!dbd) {
        block.assign(8, 0);
        put32(&block[0], uint32_t(std::min<uint64_t>(lun.maxLba + 1, 0xFFFFFFFFull)));
        block[5] = uint8_t(kScsiBlockBytes >> 16);
        block[6] = uint8_t(kScsiBlockBytes >> 8);
        block[7] = uint8_t(kScsiBlockBytes);
    }
    std::vector<uint8_t> d(ten ? 8 : 4, 0);
    d.insert(d.end(), block.begin(), block.end());
    d.insert(d.end(), pages.begin(), pages.end());
    // DPO and FUA taken: a write is answered once journalled in battery-backed
    // memory or on disk, which is what FUA asks for.
    d[ten ? 3 : 2] = 0x10;
    if (ten) {
        put16(&d[0], uint16_t(d.size() - 2));
        put16(&d[6], uint16_t(block.size()));
    } else {
        d[0] = uint8_t(d.size() - 1);
        d[3] = uint8_t(block.size());
    }
    return good(std::move(d));
}

ScsiResult reportLuns(const ScsiTask& t, const LunView& lun)
{
    const uint8_t* c = t.cdb;
    if (c[2] > 2) return checkCondition(kInvalidField);
    if (be32(c + 6) < 16) return checkCondition(kInvalidField);
    std::vector<uint8_t> d(8, 0);
    for (uint16_t n = 0; n < 32; ++n)
        if (lun.declaredLuns & (1u << n)) d.insert(d.end(), {0x00, uint8_t(n), 0, 0, 0, 0, 0, 0});
    put32(&d[0], uint32_t(d.size() - 8));
    return good(std::move(d));
}

// The allocation length of a Local command's CDB.
uint32_t allocationLength(const uint8_t* c)
{
    switch (c[0]) {
    case kInquiry: return be16(c + 3);
    case kRequestSense:
    case kModeSense6: return c[4];
    case kModeSense10: return be16(c + 7);
    case kReadCapacity10: return 8;
    case kServiceActionIn16: return be32(c + 10);
    case kReportLuns: return be32(c + 6);
    default: return 0;
    }
}

ScsiResult answerLocalUncut(const ScsiTask& t, const LunView& lun)
{
    const uint8_t* c = t.cdb;
    switch (c[0]) {
    case kInquiry: {
        std::vector<uint8_t> d;
        if (!(c[1] & 0x01)) {
            if (c[2] != 0) return checkCondition(kInvalidField);
            return good(standardInquiry(lun));
        }
        if (!vpdPage(c[2], lun, t.lun, d)) return checkCondition(kInvalidField);
        return good(std::move(d));
    }
    case kRequestSense: {
        // Sense is returned with each CHECK CONDITION: what remains is the unit's state.
        Sense s;
        if (!lun.declared)
            s = kLunNotSupported;
        else if (!lun.mediaAccessible)
            s = kNotReady;
        return good(fixedSense(s));
    }
    case kReportLuns: return reportLuns(t, lun);
    default: break;
    }
    if (!lun.declared) return checkCondition(kLunNotSupported);
    switch (c[0]) {
    case kTestUnitReady: return lun.mediaAccessible ? good() : checkCondition(kNotReady);
    case kStartStop: return good();  // the array's power is not the host's to switch
    case kModeSense6:
    case kModeSense10: return modeSense(t, lun);
    case kReadCapacity10: {
        if (!lun.mediaAccessible) return checkCondition(kNotReady);
        std::vector<uint8_t> d(8, 0);
        put32(&d[0], uint32_t(std::min<uint64_t>(lun.maxLba, 0xFFFFFFFFull)));
        put32(&d[4], kScsiBlockBytes);
        return good(std::move(d));
    }
    case kServiceActionIn16: {
        if ((c[1] & 0x1F) != kReadCapacity16) return checkCondition(kInvalidField);
        if (!lun.mediaAccessible) return checkCondition(kNotReady);
        std::vector<uint8_t> d(32, 0);
        put64(&d[0], lun.maxLba);
        put32(&d[8], kScsiBlockBytes);
        return good(std::move(d));
    }
    default: return checkCondition(kInvalidOpcode);
    }
}

}  // namespace

std::vector<uint8_t> fixedSense(const Sense& s)
{
    std::vector<uint8_t> d(18, 0);
    d[0] = 0x70;
    d[2] = s.key;
    d[7] = 10;
    d[12] = s.asc;
    d[13] = s.ascq;
    return d;
}

ScsiResult checkCondition(const Sense& s) { return scsiCheckCondition(s.key, s.asc, s.ascq); }

ScsiResult good(std::vector<uint8_t> dataIn)
{
    ScsiResult r;
    r.status = kScsiGood;
    r.dataIn = std::move(dataIn);
    return r;
}

bool managementSensePage(uint8_t code)
{
    switch (code) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08:
    case 0x09: case 0x11: case 0x15: case 0x30: case 0x31: case 0x82: case 0xE1: case 0xE2: return true;
    default: return false;
    }
}

bool managementSelectPage(uint8_t code)
{
    switch (code) {
    case 0x05: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x12: case 0x14: case 0x30: case 0x31: return true;
    default: return false;
    }
}

Decoded decode(const ScsiTask& t, const LunView& lun, bool withData)
{
    const uint8_t* c = t.cdb;
    const uint8_t want = cdbLengthOf(c[0]);
    if (t.cdbLength == 0 || t.cdbLength > sizeof t.cdb || (want != 0 && t.cdbLength < want))
        return refuse(kInvalidField);
    Decoded d;
    switch (c[0]) {
    case kInquiry:
    case kRequestSense:
    case kReportLuns:
    case kTestUnitReady:
    case kStartStop:
    case kModeSense6:
    case kReadCapacity10:
    case kServiceActionIn16:
        d.cls = CommandClass::Local;
        return d;
    case kModeSense10:
        d.cls = managementSensePage(c[3]) ? CommandClass::Management : CommandClass::Local;
        break;
    case kModeSelect10:
        if (!managementSelectPage(c[3])) return refuse(kInvalidField);
        d.cls = CommandClass::Management;
        break;
    case kManagementOpcode:
        // Its operation and transfer length lie in bytes 1 to 8.
        if (t.cdbLength < 10) return refuse(kInvalidField);
        d.cls = CommandClass::Management;
        break;
    case kRead6:
    case kRead10:
    case kRead12:
    case kRead16:
    case kWrite6:
    case kWrite10:
    case kWrite12:
    case kWrite16:
        if (!lun.declared) return refuse(kLunNotSupported);
        return decodeTransfer(t, lun, c[0] == kRead6 || c[0] == kRead10 || c[0] == kRead12 || c[0] == kRead16,
                              withData);
    case kSync10:
    case kSync16:
        if (!lun.declared) return refuse(kLunNotSupported);
        rangeOf(c, d.lba, d.blocks);
        if (!lun.mediaAccessible) return refuse(kNotReady);
        // 0 blocks: to the end of the LUN.
        if (!inRange(d.lba, d.blocks == 0 ? 1 : d.blocks, lun.maxLba)) return refuse(kLbaOutOfRange);
        d.cls = CommandClass::CacheSync;
        return d;
    default: return refuse(kInvalidOpcode);
    }
    if (d.cls == CommandClass::Management) {
        if (!lun.declared) return refuse(kLunNotSupported);
        // The CDB goes whole to the process, which takes at most 44 bytes; the
        // payload travels as one queue message.
        if (t.write && t.dataOut.size() > 0x40000) return refuse(kParameterListLength);
    }
    return d;
}

ScsiResult answerLocal(const ScsiTask& task, const LunView& lun)
{
    ScsiResult r = answerLocalUncut(task, lun);
    const uint32_t limit = std::min(allocationLength(task.cdb), task.expectedLength);
    if (r.dataIn.size() > limit) r.dataIn.resize(limit);
    return r;
}

ScsiResult fromProcessStatus(uint32_t status)
{
    constexpr uint32_t kSuccess = 0x0000, kWriteError = 0x0002, kOutOfSpace = 0x000F;
    switch (status) {
    case kSuccess: return good();
    case kWriteError: return checkCondition(kWriteFault);
    case kOutOfSpace: return checkCondition(kSpaceAllocationFailed);
    default: return checkCondition(kInternalFailure);
    }
}

}  // namespace sim::iscsi
