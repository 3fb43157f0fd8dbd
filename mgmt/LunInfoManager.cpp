// The per-LUN iSCSI records in zone-0 entry 15.

#include "mgmt/LunInfoManager.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

#include "include/SystemState.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "sim/platform.h"
#include "util/IOTracker.h"

// Keeps a table of per-LUN records in one zone-0 entry, behind a checksummed header, and passes
// each low-numbered LUN's secret and single-initiator flag to the target driver. A load reads and
// checks the header, or creates the table if the entry is empty, then applies access for the first
// 16 LUNs. Record reads and writes go through one shared staging buffer of two sectors, so they
// run under the recursive mutex, and they are refused until a load has succeeded. A failed load or
// an unload makes the driver deny LUNs 1 to 15.
Trace LIMTraceVRBHFlow("luninfo", "vrbh", "flow", false);
Trace LIMTraceVRBMFlow("luninfo", "vrbm", "flow", false);
Trace LIMTraceVRBLFlow("luninfo", "vrbl", "flow", false);
Trace LIMTraceErrorFlow("luninfo", "error", "flow", true);

// The format must be a string literal, as it is pasted between two others; __VA_OPT__ drops the
// comma when there are no arguments.
#define LIM_ERROR(format, ...) \
    tracef(LIMTraceErrorFlow, "LunInfoManager.cpp:%d " format "\n", __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

using namespace luninfo;

// May be null. loadLocked tests for that, and the other users here are reached only after a load
// has passed the test.
ZoneMetaDataTracker* zoneCache() { return SystemState::GetInstance()->pZoneMetaDataTracker; }

// The CRC covers the header with its checksum field zeroed, so writing and checking get the same
// value whatever the field holds. Working on a copy keeps the stored checksum for the comparison.
uint32_t headerCrc(const Header& h)
{
    Header copy = h;
    copy.checksum = 0;
    return GetCRC(&copy, sizeof copy);
}

// Stops at the first NUL or at the given size, so a field without a terminator is not overrun.
std::string text(const char* field, size_t bytes) { return std::string(field, strnlen(field, bytes)); }

void console(const std::string& s) { std::fputs(s.c_str(), stdout); }

} // namespace

LunInfoManager& LunInfoManager::GetInstance()
{
    static LunInfoManager instance;
    return instance;
}

StatusCode LunInfoManager::LoadTable()
{
    std::lock_guard<std::recursive_mutex> g(mLock);
    const StatusCode rc = loadLocked();
    // Records we cannot read must not leave their LUNs open.
    if (rc != StatusCode::Success)
        denyAll();
    return rc;
}

StatusCode LunInfoManager::loadLocked()
{
    // Cleared first, so that if this load fails after an earlier good one, indexFits refuses every
    // index rather than using the old header.
    mLoaded = false;
    mHeader = Header{};
    ZoneMetaDataTracker* cache = zoneCache();
    if (cache == nullptr) {
        LIM_ERROR("LunInfoManager: no zone metadata cache");
        return StatusCode::DiskPackNotLoaded;
    }
    mEntry = *Zone0InfoTable::GetInstance()->GetEntry(EntryId);
    // A zero length means the entry does not exist yet.
    if (mEntry.length == 0) {
        console("LunInfoManager zone0InfoTable does not exist - creating\n");
        return createTable();
    }
    if (mEntry.length < HeaderBytes) {
        LIM_ERROR("LunInfoManager: zone0InfoTable entry of %u bytes holds no header", unsigned(mEntry.length));
        return StatusCode::BadMetadata;
    }
    // Read into a local, so mHeader stays blank when the read fails.
    Header read{};
    IOTracker ro(IOTracker::READ_ONLY);
    const StatusCode rc = cache->ReadThroughCache(&read, 1, mEntry.zone, mEntry.startOffset, ro);
    ro.commitIfDirty();
    if (rc != StatusCode::Success) {
        LIM_ERROR("LunInfoManager: Read of Zone0 header failed, status=%s", rc.Dump().c_str());
        return rc;
    }
    mHeader = read;
    const StatusCode checked = checkHeader();
    std::ostringstream out;
    if (checked != StatusCode::Success) {
        // Header only: the record count in a rejected header means nothing, and ReadRecord would
        // refuse while mLoaded is false.
        Dump(out, false);
        console(out.str());
        mHeader = Header{};
        return checked;
    }
    // Must be set before the dump and the loop below, as both call ReadRecord, which fails until
    // the table counts as loaded.
    mLoaded = true;
    Dump(out, true);
    console(out.str());
    // The target driver serves each LUN as its record says.
    for (uint16_t i = 0; i < 16; ++i) {
        LunInfoRecord r{};
        // usedRecordCount is the highest used index, not a count. With a value of 3, records 0 to
        // 3 are read, while LUNs 4 to 15 get the blank record without touching the disks.
        if (i <= mHeader.usedRecordCount && ReadRecord(i, r) != StatusCode::Success) {
            denyAccess(i);
            continue;
        }
        applyAccess(i, r);
        std::memset(r.chapPassword, 0, sizeof r.chapPassword);
    }
    return StatusCode::Success;
}

void LunInfoManager::UnloadTable()
{
    std::lock_guard<std::recursive_mutex> g(mLock);
    denyAll();
    mLoaded = false;
    mHeader = Header{};
    mEntry = Zone0InfoTable::Zone0Entry{};
}

// Works on mHeader and mEntry, so both must be filled in beforehand. The version compared is the
// one in the zone-0 entry, not the header's own field.
StatusCode LunInfoManager::checkHeader() const
{
    if (std::memcmp(mHeader.signature, Signature, sizeof Signature) != 0) {
        LIM_ERROR("LunInfoManager: Signature in Zone0 header bad");
        return StatusCode::BadMetadata;
    }
    if (headerCrc(mHeader) != mHeader.checksum) {
        LIM_ERROR("LunInfoManager: CRC in Zone0 header bad");
        return StatusCode::BadMetadataCRC;
    }
    if (mEntry.version != EntryVersion) {
        LIM_ERROR("LunInfoManager: zone0InfoTable unexpected version: %u", unsigned(mEntry.version));
        return StatusCode::BadMetadata;
    }
    return StatusCode::Success;
}

// Creates the entry, wipes its area and writes the header last, so the signature is put down only
// once the wipe has succeeded.
StatusCode LunInfoManager::createTable()
{
    Zone0InfoTable& table = *Zone0InfoTable::GetInstance();
    {
        IOTracker rw(IOTracker::RW);
        mEntry = *table.CreateEntry(EntryId, EntryVersion, EntryLength, Signature, rw);
        rw.commit();
    }
    {
        IOTracker rw(IOTracker::RW);
        // This call takes its start in sectors, unlike the cache reads and writes, which take a
        // byte offset.
        const StatusCode rc =
            zoneCache()->ClearZoneSection(mEntry.zone, mEntry.startOffset / SectorBytes, WipedSectors, rw);
        rw.commit();
        if (rc != StatusCode::Success) {
            LIM_ERROR("LunInfoManager: Wiping of Zone0 area failed, status=%s", rc.Dump().c_str());
            return rc;
        }
    }
    mHeader = Header{};
    std::memcpy(mHeader.signature, Signature, sizeof Signature);
    mHeader.version = HeaderVersion;
    mHeader.maxRecordCount = MaxRecordCount;
    mHeader.usedRecordCount = 0;
    const StatusCode rc = writeHeader("LunInfoManager: Init of Zone0 header failed");
    if (rc != StatusCode::Success) {
        mHeader = Header{};
        return rc;
    }
    mLoaded = true;
    std::ostringstream out;
    Dump(out, true);
    console(out.str());
    for (uint16_t i = 0; i < 16; ++i)
        applyAccess(i, LunInfoRecord{});
    return StatusCode::Success;
}

// Sets the checksum in mHeader before writing, so a failed write leaves the memory copy changed.
// Callers undo that: createTable blanks the header, WriteRecord restores the count.
StatusCode LunInfoManager::writeHeader(const char* failure)
{
    mHeader.checksum = headerCrc(mHeader);
    IOTracker rw(IOTracker::RW);
    const StatusCode rc = zoneCache()->WriteThroughCache(&mHeader, 1, mEntry.zone, mEntry.startOffset, rw);
    rw.commit();
    if (rc != StatusCode::Success)
        LIM_ERROR("%s, status=%s", failure, rc.Dump().c_str());
    return rc;
}

// maxRecordCount is itself a valid index. The whole staging window has to fit in the entry, not
// just the record, since both sectors are always transferred.
bool LunInfoManager::indexFits(uint16_t index, const char* what) const
{
    // Before a load nothing fits, index 0 included: its sectors would be the
    // start of zone 0.
    if (!mLoaded) {
        LIM_ERROR("LunInfoManager: %s record index %u before the table is loaded", what, unsigned(index));
        return false;
    }
    if (index > mHeader.maxRecordCount) {
        LIM_ERROR("LunInfoManager: %s record index %u beyond max record of %u", what, unsigned(index),
                  unsigned(mHeader.maxRecordCount));
        return false;
    }
    // A count read from the disks may claim more records than the entry holds.
    if (stagingStart(index) + StagingBytes > mEntry.length) {
        LIM_ERROR("LunInfoManager: %s record index %u beyond the area of %u bytes", what, unsigned(index),
                  unsigned(mEntry.length));
        return false;
    }
    return true;
}

// Rounds the record's byte offset down to a sector boundary. If SectorBytes were 512, a record at
// offset 1300 would have its window start at 1024 and lie 276 bytes into it. The second sector is
// there for a record that crosses a boundary.
uint32_t LunInfoManager::stagingStart(uint16_t index) { return recordOffset(index) / SectorBytes * SectorBytes; }

uint32_t LunInfoManager::stagingOffset(uint16_t index) { return recordOffset(index) - stagingStart(index); }

// Overwrites the shared mStaging, so the caller must hold mLock until it has finished with the
// bytes, and must have passed the index through indexFits.
StatusCode LunInfoManager::readStaging(uint16_t index, const char* failure) const
{
    IOTracker ro(IOTracker::READ_ONLY);
    const StatusCode rc =
        zoneCache()->ReadThroughCache(mStaging, 2, mEntry.zone, mEntry.startOffset + stagingStart(index), ro);
    ro.commitIfDirty();
    if (rc != StatusCode::Success)
        LIM_ERROR("%s, status=%s", failure, rc.Dump().c_str());
    return rc;
}

StatusCode LunInfoManager::ReadRecord(uint16_t index, LunInfoRecord& record) const
{
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!indexFits(index, "Reading"))
        return StatusCode::InternalError;
    // Only traced, not refused: an index above the top used one can still be read, up to
    // maxRecordCount.
    if (index > mHeader.usedRecordCount)
        tracef(LIMTraceVRBMFlow, "LunInfoManager: Reading record index %u beyond top used record of %u\n",
               unsigned(index), unsigned(mHeader.usedRecordCount));
    const StatusCode rc = readStaging(index, "LunInfoManager: Read of record failed");
    if (rc != StatusCode::Success)
        return rc;
    std::memcpy(&record, mStaging + stagingOffset(index), sizeof record);
    traceRecord(LIMTraceVRBLFlow, index, record);
    return StatusCode::Success;
}

// The two sectors also hold bytes of neighbouring records, so they are read first, patched and
// written back whole. Skipping the read would write stale staging data over the neighbours.
StatusCode LunInfoManager::WriteRecord(uint16_t index, LunInfoRecord& record)
{
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!indexFits(index, "Writing"))
        return StatusCode::InternalError;
    {
        const StatusCode rc = readStaging(index, "LunInfoManager: Read-before-write of record failed");
        if (rc != StatusCode::Success)
            return rc;
    }
    std::memcpy(mStaging + stagingOffset(index), &record, sizeof record);
    {
        IOTracker rw(IOTracker::RW);
        const StatusCode rc =
            zoneCache()->WriteThroughCache(mStaging, 2, mEntry.zone, mEntry.startOffset + stagingStart(index), rw);
        rw.commit();
        if (rc != StatusCode::Success) {
            LIM_ERROR("LunInfoManager: Write of record failed, status=%s", rc.Dump().c_str());
            return rc;
        }
    }
    traceRecord(LIMTraceVRBLFlow, index, record);
    // Applied only after the record is on the disks. A refusal by the driver does not stop the
    // header update; it is returned at the end, unless the header write fails first.
    const StatusCode applied = applyAccess(index, record);
    // The top index only grows. Writing record 5 when it is 3 makes it 5, which brings record 4
    // into the range that is loaded and dumped; blanking a record never lowers it.
    if (index > mHeader.usedRecordCount) {
        tracef(LIMTraceVRBMFlow, "LunInfoManager: Updating usedRecordCount from %u to %u\n",
               unsigned(mHeader.usedRecordCount), unsigned(index));
        const uint32_t before = mHeader.usedRecordCount;
        mHeader.usedRecordCount = index;
        const StatusCode rc = writeHeader("LunInfoManager: Update of Zone0 header failed");
        if (rc != StatusCode::Success) {
            // Puts memory back in step with the header as it was before the failed write. The
            // record itself stays written and its access stays applied.
            mHeader.usedRecordCount = before;
            mHeader.checksum = headerCrc(mHeader);
            return rc;
        }
    }
    return applied;
}

// Records from index 16 up are stored but never reach the driver, and count as success. When the
// driver refuses, the LUN is denied instead of keeping whatever access it had.
StatusCode LunInfoManager::applyAccess(uint16_t index, const LunInfoRecord& record)
{
    if (index >= 16)
        return StatusCode::Success;
    char secret[SecretBytes] = {};
    // Copies at most SecretBytes - 1 characters into a zeroed buffer, so the secret ends in a NUL
    // even if the field is full.
    std::memcpy(secret, record.chapPassword, strnlen(record.chapPassword, SecretBytes - 1));
    const long rc = ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, index, secret, record.enforceSingleInitiator ? 1 : 0);
    std::memset(secret, 0, sizeof secret);
    if (rc == OK)
        return StatusCode::Success;
    LIM_ERROR("LunInfoManager: the target driver refused the access of LUN %u", unsigned(index));
    denyAccess(index);
    return StatusCode::InternalError;
}

// LUN 0 is never hidden, so a call for it does nothing. A denial passes no secret and puts
// OVU_LUN_ACCESS_DENY where applyAccess passes the single-initiator flag. A failure is only
// logged.
void LunInfoManager::denyAccess(uint16_t index)
{
    if (index == 0 || index >= 16)
        return;
    if (ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, index, nullptr, OVU_LUN_ACCESS_DENY) != OK)
        LIM_ERROR("LunInfoManager: the target driver did not hide LUN %u", unsigned(index));
}

void LunInfoManager::denyAll()
{
    for (uint16_t i = 1; i < 16; ++i)
        denyAccess(i);
}

namespace {

void printRecord(std::ostream& out, uint16_t index, const LunInfoRecord& r)
{
    // A zero targetNodeId marks an unused record, whatever its other fields hold.
    if (r.targetNodeId == 0) {
        out << "  Record index " << index << " is unused\n";
        return;
    }
    const std::string name = text(r.customName, NameBytes - 1);
    out << "  Record index " << index << "\n";
    out << "    TargetNodeID           : " << r.targetNodeId << "\n";
    out << "    Custom Name            : " << (name.empty() ? "UNSET" : name) << "\n";
    // Whether a secret is set, never the secret.
    out << "    CHAP Password          : " << (r.chapPassword[0] == 0 ? "UNSET" : "SET") << "\n";
    out << "    EnforceSingleInitiator : " << (r.enforceSingleInitiator ? "Enabled" : "Disabled") << "\n";
    out << "    PLUN                   : " << r.plun << "\n";
}

} // namespace

void LunInfoManager::traceRecord(Trace& trace, uint16_t index, const LunInfoRecord& record)
{
    // Checked first, to avoid formatting the record when its trace is off.
    if (!trace.IsTracing())
        return;
    std::ostringstream out;
    printRecord(out, index, record);
    tracef(trace, "%s", out.str().c_str());
}

void LunInfoManager::Dump(std::ostream& out, bool withRecords) const
{
    std::lock_guard<std::recursive_mutex> g(mLock);
    out << "LunInfoManager header:\n";
    out << "----------------------\n";
    // The string built from 8 bytes supplies a terminator, and c_str() ends the output at the
    // first NUL, so a blank signature prints as nothing.
    out << "Signature       : " << std::string(reinterpret_cast<const char*>(mHeader.signature), 8).c_str() << "\n";
    out << "Version         : " << mHeader.version << "\n";
    out << "Checksum        : " << mHeader.checksum << "\n";
    out << "MaxRecordCount  : " << mHeader.maxRecordCount << "\n";
    out << "UsedRecordCount : " << mHeader.usedRecordCount << "\n";
    if (!withRecords)
        return;
    out << "LunInfoManager records:\n";
    out << "-----------------------\n";
    // The bound is inclusive, so record 0 is listed even when usedRecordCount is 0. MaxRecordCount
    // caps the loop if the header claims more.
    for (uint32_t i = 0; i <= mHeader.usedRecordCount && i <= MaxRecordCount; ++i) {
        LunInfoRecord r{};
        if (ReadRecord(uint16_t(i), r) != StatusCode::Success) {
            out << "  Failed to read record index " << i << "\n";
            continue;
        }
        printRecord(out, uint16_t(i), r);
    }
}
