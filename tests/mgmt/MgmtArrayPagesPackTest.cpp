// The slot, status, disk-pack, LUN, option and system-information pages on a
// started array (in a child process): three members in slots 0-2, a disk too
// small for the pack in slot 3, slot 4 empty; slots powered down and up
// through the page as the host does.

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "MgmtPageBytes.h"
#include "MgmtRequest.h"
#include "cat/CATTestSupport.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerMgr.h"
#include "mgmt/HAMSavedState.h"
#include "mgmt/HAManager.h"
#include "platform/FlashConfigData.h"
#include "pack/DiskPackManager.h"
#include "reclaim/ClusterScavenger.h"
#include "sim/SimControl.h"
#include "system/DiskUtilizationDaemon.h"
#include "zone/ZoneManager.h"

namespace {

using namespace mgmttest;
using testsupport::childCheck;

// Reaches the singleton of this process; each test body runs in a child of its own, so no array
// state passes from one to the next except through the disk images.
HAManager& ham() { return *HAManager::GetInstance(); }

// 16 MiB, 16777216 bytes. The slot page must still report this capacity although the disk stays
// out of the pack.
constexpr uint64_t kSmallDisk = 16ull << 20;

// Sends a request that has to succeed and hands back the answer bytes for the caller to compare.
// Requests expected to fail go through status() instead, which leaves the code to the caller.
Bytes page(const Bytes& cdb, const std::string& what, const Bytes& data = {})
{
    MgmtRequest m(cdb, data);
    childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::Success, what + ": answered");
    return m.answer();
}

StatusCode status(const Bytes& cdb, const Bytes& data)
{
    MgmtRequest m(cdb, data);
    return ham().ProcessMgmtReq(m.r);
}

// Waits (a generous guard) until the condition holds.
template <class F>
void waitFor(F done, const std::string& what)
{
    // The deadline is counted in ticks, 120 seconds' worth at the current clock rate.
    const unsigned long end = tickGet() + 120ul * sysClkRateGet();
    while (!done() && tickGet() < end)
        taskDelay(6);
    // The condition is evaluated once more after the loop, so one that came true during the last
    // delay still passes.
    childCheck(done(), what);
}

// A slot counts as in the pack when the pack manager can give a logical disk number for it. The
// number itself is not used, and the lookup runs under a read-only tracker.
bool inPack(uint16_t slot)
{
    IOTracker ro(IOTracker::READ_ONLY);
    uint16_t ld = 0;
    return DiskPackManager::GetInstance()->getLdNum(slot, ld, ro) == StatusCode::Success;
}

// Records of 72 bytes follow a 5-byte page header, so slot 2 covers bytes 149 to 220. The page
// must be at least 5 + 72 * (slot + 1) bytes long, because nothing here checks the range.
Bytes slotRecord(const Bytes& p, unsigned slot) { return Bytes(p.begin() + 5 + 72 * slot, p.begin() + 5 + 72 * (slot + 1)); }
// The same cut for the pack page, whose records are 57 bytes: slot 2 covers bytes 119 to 175.
Bytes packRecord(const Bytes& p, unsigned slot) { return Bytes(p.begin() + 5 + 57 * slot, p.begin() + 5 + 57 * (slot + 1)); }

// The boot call returning is not taken as proof of membership, so each of the three slots is
// waited for. The test bodies built on this may then assume that slots 0 to 2 have logical disk
// numbers.
void bootThreeMembers()
{
    cattest::boot(true);
    for (uint16_t slot = 0; slot < 3; ++slot)
        waitFor([slot] { return inPack(slot); }, "slot " + std::to_string(slot) + " in the pack");
}

// Reads the slot, status and pack pages at rest, then pulls slot 2 and puts it back, reading the
// pages again at each stage. The later stages depend on the waits, since the answer to a power
// request comes before the pack has followed the change.
void childSlotsAndPackRecords()
{
    bootThreeMembers();
    DiskManager& dm = *DiskManager::GetInstance();
    {
        const Bytes p = page(sense(0x03), "slots");
        // Five records of 72 bytes and the 5-byte header make 365. The length field holds 0x169 =
        // 361, the bytes after the first four, and byte 4 holds the number of records.
        childCheck(p.size() == 365 && be(p, 0, 4) == 0x7A030169 && p[4] == 5, "slot page frame");
        for (unsigned s = 0; s < 5; ++s) {
            const Bytes r = slotRecord(p, s);
            const std::string what = "slot " + std::to_string(s);
            // The record's length excludes its own two bytes: 72 - 2 = 70.
            childCheck(be(r, 0, 2) == 70 && r[2] == s, what + ": header");
            const uint64_t bytes = s < 3 ? cattest::kDiskBytes : s == 3 ? kSmallDisk : 0;
            childCheck(be(r, 3, 8) == bytes, what + ": capacity");
            // Bit 0x80 of byte 19 says "not in the pack" and does not tell why: the disk that is
            // too small and the empty slot both carry it.
            childCheck(((r[19] & 0x80) != 0) == (s >= 3), what + ": not in pack only for slots 3 and 4");
            if (s < 4) {
                const std::string model = dm.GetDiskWWN(uint16_t(s))->GetModelString();
                // The model field is 32 bytes and has no terminator when full, hence strnlen, and
                // the expected string is cut to the same 32.
                childCheck(!model.empty() && std::string(reinterpret_cast<const char*>(&r[20]), strnlen(reinterpret_cast<const char*>(&r[20]), 32)) == model.substr(0, 32),
                           what + ": model");
                childCheck(std::memcmp(&r[52], &r[20], 16) == 0, what + ": the model's start repeated");
                childCheck(r[70] == dm.GetCachedTemperature(uint16_t(s)), what + ": temperature");
            } else {
                // The comparison starts at record byte 3, so index 16 of the expected bytes is
                // record byte 19. That state byte is copied from the answer, its 0x80 bit having
                // been checked above; the other 68 bytes must be zero.
                childCheck(Bytes(r.begin() + 3, r.end()) == [&] { Bytes z(69, 0); z[16] = r[19]; return z; }(),
                           what + ": nothing but its state");
            }
        }
    }
    {
        const Bytes p = page(sense(0x09), "status");
        // Both bits of 0x28000 have to be set, so the masked value is compared with the whole
        // mask; a plain non-zero test would pass with one of them.
        childCheck((be(p, 4, 4) & 0x28000) == 0x28000 && (be(p, 4, 4) & 0x20) == 0, "status word of a loaded pack");
        childCheck(be(p, 12, 4) == 0, "no reason code");
    }
    // One byte more than the 32 asked for, zeroed beforehand, so the name ends in a terminator
    // even at full length.
    char name[33] = {};
    DiskPackManager::GetInstance()->getDiskPackName(name, 32);
    // Compares the listed members with the first of them, so the pack identifier need not be
    // known, merely non-zero and shared. Record bytes 11 to 14 are left out. The list must not be
    // empty, as its first element is dereferenced.
    const auto checkMembers = [&](const Bytes& p, const std::string& what, std::initializer_list<unsigned> members) {
        const Bytes first = packRecord(p, *members.begin());
        childCheck(be(first, 3, 8) != 0, what + ": a pack identifier");
        for (unsigned s : members) {
            const Bytes r = packRecord(p, s);
            childCheck(be(r, 0, 2) == 57 && r[2] == s, what + ": member " + std::to_string(s) + " header");
            // The generation may still be moving on the members after a change.
            childCheck(Bytes(r.begin() + 3, r.begin() + 11) == Bytes(first.begin() + 3, first.begin() + 11),
                       what + ": the same pack");
            childCheck(std::string(reinterpret_cast<const char*>(&r[15]), strnlen(reinterpret_cast<const char*>(&r[15]), 32)) == name,
                       what + ": the pack name");
            // Capacity here is in 512-byte sectors, while the slot page gives the same disk in
            // bytes.
            childCheck(be(r, 47, 8) == cattest::kDiskBytes / 512, what + ": sectors");
        }
    };
    {
        const Bytes p = page(sense(0x11), "pack records");
        // 5 + 5 * 57 = 290 bytes, and the length field holds 0x11E = 286, again without the first
        // four.
        childCheck(p.size() == 290 && be(p, 0, 4) == 0x7A11011E && p[4] == 5, "pack page frame");
        checkMembers(p, "all present", {0, 1, 2});
        const Bytes small = packRecord(p, 3);
        // Byte 2 joins flags with the slot number in the low bits: 0x20 | 3 = 0x23 for a disk that
        // is present without a pack record.
        childCheck(be(small, 0, 2) == 57 && small[2] == (0x20 | 3), "the small disk: present, no pack record");
        childCheck(std::all_of(small.begin() + 3, small.end(), [](uint8_t v) { return v == 0; }),
                   "the small disk: no pack fields");
        // An empty slot has 0x80 in its flags, so slot 4 reads 0x84, and the rest of its record is
        // zero.
        childCheck(packRecord(p, 4) == [] { Bytes z(57, 0); z[2] = 0x84; return z; }(), "slot 4: only its flags");
    }
    // A slot beyond the five touches nothing.
    childCheck(page(sense(0xE2, 5), "remove slot 5") == (Bytes{0x7A, 0xE2, 0, 4, 0, 0, 0, 1}), "slot 5 answers 1");
    // The refused request must not have fallen on a neighbouring slot; slot 2 is the one pulled
    // next.
    childCheck(dm.DriveIsPresent(2), "slot 2 still there");

    // The answer is a 4-byte header, with a length of 4, and a 4-byte result: 0 for done, 1 for
    // the slot number out of range above.
    childCheck(page(sense(0xE2, 2), "remove slot 2") == (Bytes{0x7A, 0xE2, 0, 4, 0, 0, 0, 0}), "slot 2 powered down");
    // The pack lets the member go after the request has been answered. Without this wait the pages
    // below could still show slot 2 as a member.
    waitFor([] { return testsupport::postedToEventLog("SM: remove physical disk 2"); }, "the pack let slot 2 go");
    {
        const Bytes r = slotRecord(page(sense(0x03), "slots"), 2);
        childCheck(be(r, 3, 8) == 0 && (r[19] & 0x80) != 0, "slot 2 empty and not in the pack");
        const Bytes p = page(sense(0x11), "pack records");
        checkMembers(p, "one pulled", {0, 1});
        // 0x92 is 0x80 for empty, 0x10 for a missing member and slot number 2. One member is
        // missing, so one empty slot gets the 0x10 mark.
        childCheck(packRecord(p, 2)[2] == 0x92, "the first empty slot marks the missing member");
        childCheck(packRecord(p, 4)[2] == 0x84, "the second empty slot is only empty");
    }
    childCheck(page(sense(0xE1, 2), "insert slot 2") == (Bytes{0x7A, 0xE1, 0, 4, 0, 0, 0, 0}), "slot 2 powered up");
    waitFor([] { return inPack(2); }, "slot 2 back in the pack");
    checkMembers(page(sense(0x11), "pack records"), "back", {0, 1, 2});
    // _Exit runs no static destructors or exit handlers, which could collide with the array's
    // running threads. It need not flush stdio either, so the output is flushed first.
    std::fflush(nullptr);
    std::_Exit(0);
}

// Builds the 13-byte first options page. Its length, 13 - 4 = 9, stands low byte first, unlike the
// big-endian fields of other pages. Yellow and red are percentages and the option bits are byte 6.
Bytes options(uint8_t yellow, uint8_t red, uint8_t bits)
{
    return {0x7A, 0x30, 0x09, 0x00, yellow, red, bits, 0, 0, 0, 0, 0, 0};
}

// Builds the 512-byte second options page. The length 508 = 0x1FC is written low byte first as FC
// 01, while the bits at 4 and the minutes at 12 are big-endian.
Bytes options2(uint64_t bits, uint16_t minutes)
{
    Bytes b(512, 0);
    b[0] = 0x7A, b[1] = 0x31, b[2] = 0xFC, b[3] = 0x01;
    putBe(b, 4, 8, bits);
    putBe(b, 12, 2, minutes);
    return b;
}

// Builds the 42-byte system page: host time at 4, offset in minutes at 8, name at 10. A negative
// offset travels as two's complement, so -90 becomes 0xFFA6. A short name is padded with zeros and
// a long one cut at 32 bytes.
Bytes systemInfo(uint32_t hostTime, int16_t offset, const std::string& name)
{
    Bytes b(42, 0);
    putBe(b, 4, 4, hostTime);
    putBe(b, 8, 2, uint16_t(offset));
    std::memcpy(b.data() + 10, name.data(), std::min<size_t>(name.size(), 32));
    return b;
}

// Whole seconds of the array's own clock, the one the system page sets, not the clock of the
// machine running the test.
long clockNow()
{
    struct timespec now {};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    return long(now.tv_sec);
}

// Goes through the three pages that change settings: thresholds and unprotected space, spin-down
// and volume management, then clock and pack name. The order matters where a step counts event-log
// posts, since those counts run on from earlier steps.
void childOptionsAndSystemInformation()
{
    bootThreeMembers();
    DiskUtilizationDaemon& dud = *DiskUtilizationDaemon::GetInstance();
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    DiskPowerManager& power = *DiskPowerManager::GetInstance();
    childCheck(page(sense(0x30), "options") == (Bytes{0x7A, 0x30, 0x09, 0x00, 85, 95, 0, 0, 0, 0, 0, 0, 0}),
               "the default thresholds, low byte of the length first");
    // The pack 82 % full: below the default yellow, above 80. The array has
    // no map, so the fill comes from a source with clusters of its own.
    struct Filled : DUDSources
    {
        uint64_t clusters = 0;
        uint64_t clustersPerZone() override { return 1000000; }
        uint64_t allocatedClusters() override { return clusters; }
    } filled;
    // The daemon is given the address of a local object, so it has to be detached again before
    // that object goes out of scope.
    dud.setSources(&filled);
    // This pass runs with zero clusters allocated; the pack's total is read from the figures
    // afterwards to work out the fill.
    dud.DUDUpdate(false);
    // Shifting the total bytes by the cluster size bits gives clusters, and 82 hundredths of them
    // are reported as allocated. A total of zero would make the fill meaningless, which the next
    // check rules out.
    filled.clusters = (dud.capacityFigures().totalBytes >> filled.clusterSizeBits()) * 82 / 100;
    childCheck(filled.clusters > 0, "a pack with clusters");
    dud.DUDUpdate(false);
    childCheck(dud.getWatermarkStatus() == DiskUtilizationDaemon::WATERMARK_STATUS_NONE, "82 % below yellow 85");
    // Taken before the thresholds change, so that passes can be counted from here.
    const uint32_t updates = dud.updateCount();
    childCheck(status(select(0x30), options(80, 0, 0)) == StatusCode::Success, "yellow 80");
    // Watermarks are kept in hundredths of a percent: 80 becomes 8000. The red byte was sent as 0
    // and the high watermark is still 95 %, so a zero does not become a threshold of 0.
    childCheck(dud.mLowWatermark == 8000 && dud.mHighWatermark == 9500, "the watermarks 8000 and 9500");
    dud.WakeDUD();
    // Two further passes are required, not one: a pass already under way when the thresholds
    // changed may have worked with the old ones, but the one after it started later.
    waitFor([&] { return dud.updateCount() > updates + 1; }, "the daemon's next pass");
    childCheck(dud.getWatermarkStatus() == DiskUtilizationDaemon::WATERMARK_STATUS_LOW,
               "the next update lights yellow at 82 %");
    childCheck(ClusterScavenger::GetInstance()->GetPriority() == JobControlBlock::RELAYOUT,
               "and raises the scavenger");
    // Ends the use of the local source, and the pass that follows makes the daemon work from its
    // regular figures again.
    dud.setSources(nullptr);
    dud.DUDUpdate(false);
    childCheck(status(select(0x30), options(80, 95, 0x40)) == StatusCode::Success, "unprotected space on");
    childCheck((table.getOptions() & ZoneTable::SelfMirroringOption) != 0, "the zone table's option on");
    childCheck(status(select(0x30), options(80, 95, 0)) == StatusCode::Success, "byte 6 = 0");
    // The option works in one direction through this page: bit 0x40 turns it on, and its absence
    // leaves it alone.
    childCheck((table.getOptions() & ZoneTable::SelfMirroringOption) != 0, "and it stays on");
    childCheck(page(sense(0x30), "options")[6] == 0x40, "read back as 0x40");

    // Spin-down, manual volume management; each change posted.
    struct Case {
        const char* what;
        uint64_t bits;
        uint16_t minutes;
        uint32_t standbySeconds;
        bool autoLun;
        const char* posted;
    };
    // The cases build on each other, each undoing or changing what the one before left. The second
    // still sends 30 minutes, showing that the minutes count for nothing once bit 0x02 is clear.
    // The four texts differ, so an earlier post cannot satisfy a later case.
    const Case cases[] = {
        {"spin-down after 30 minutes", 0x02, 30, 1800, true, "HAM: Disk idle spindown time is being changed to 30 minutes"},
        {"the spin-down bit clear", 0x00, 30, 0, true, "HAM: Disk idle spindown is being disabled"},
        {"manual volume management", 0x04, 0, 0, false, "HAM: Manual Volume Management is being enabled"},
        {"automatic again", 0x00, 0, 0, true, "HAM: Manual Volume Management is being disabled"},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        childCheck(status(select(0x31), options2(c.bits, c.minutes)) == StatusCode::Success, what + ": answered");
        // The power manager holds the time in ticks. Divided by the clock rate, 30 minutes must
        // come out as 1800 seconds.
        childCheck(power.GetTimeToStandby() / uint32_t(sysClkRateGet()) == c.standbySeconds, what + ": standby");
        childCheck(ham().mAutoLunCreate.load() == c.autoLun, what + ": automatic LUN creation");
        childCheck(testsupport::postedToEventLog(c.posted), what + ": posted");
        // The setting must also reach the saved record, not just the running manager; the field
        // there is a little-endian 32-bit word.
        const Bytes s = cattest::readRecord(hamstate::EntryId, 512);
        childCheck(hamstate::le32(s.data() + hamstate::AutoLunCreateAt) == (c.autoLun ? 1u : 0u), what + ": saved");
    }
    Bytes shortData(511, 0);
    // One byte below 512 is already refused.
    childCheck(status(select(0x31), shortData) == StatusCode::BadCommand, "a short second options page");
    // 61 seconds does not fit whole minutes, which shows the rounding: the page goes up to 2 and
    // does not drop to 1.
    ham().SetSpindownTime(61);
    const Bytes p2 = page(sense(0x31), "options 2");
    childCheck(p2.size() == 512 && be(p2, 0, 4) == 0x7A31FC01, "512 bytes, low byte of the length first");
    childCheck(be(p2, 4, 8) == 0x02 && be(p2, 12, 2) == 2, "61 seconds read as 2 minutes");

    // The clock: first setting always posted, then only moves of more than 3000 s.
    const std::string timeSet = "HAM: OVU Time set by host at uptime: ";
    // Nearly stops the simulated clock. The moves below differ by a single second around the 3000
    // limit, and time passing between reading the clock and setting it would blur that.
    simSetClockSpeed(0.001);
    const uint32_t host = 1800000000u;
    childCheck(status(select(0x05), systemInfo(host, 60, "")) == StatusCode::Success, "the first setting");
    // The offset of 60 minutes is added to the host's time, giving host + 3600; a second of
    // progress is allowed.
    childCheck(clockNow() - long(host) - 3600 <= 1, "the clock is an hour ahead of the host");
    childCheck(testsupport::postedCount(timeSet) == 1 && testsupport::postedToEventLog("TimeZone is (GMT +1h0m) "),
               "the first setting posted");
    // Both directions are tried at exactly 3000, which must not be posted, and 3001 is the first
    // value that is.
    const long moves[] = {3000, -3000, 3001};
    for (const long move : moves) {
        // Each target is taken from the clock as it stands now and sent with offset 0, so the
        // moves do not add up: the count stays 1 for the first two and becomes 2 at the third.
        const long target = clockNow() + move;
        childCheck(status(select(0x05), systemInfo(uint32_t(target), 0, "")) == StatusCode::Success, "a move");
        childCheck(testsupport::postedCount(timeSet) == (move > 3000 ? 2u : 1u), "move " + std::to_string(move));
    }
    simSetClockSpeed(20);
    // The clock stands near host + 6601 after the moves, and this sets it to host - 5400. That is
    // about 12000 seconds back, well over the limit, so the setting is posted.
    childCheck(status(select(0x05), systemInfo(host, -90, "")) == StatusCode::Success, "offset -90");
    // Hours and minutes are divided with truncation and each keeps its sign: -90 / 60 = -1 and -90
    // % 60 = -30.
    childCheck(testsupport::postedToEventLog("TimeZone is (GMT -1h-30m) "), "-90 minutes as -1h-30m");

    // The pack name: equal, no write; another, on every member.
    char name[33] = {};
    DiskPackManager::GetInstance()->getDiskPackName(name, 32);
    const std::string renamed = "DPM: Changing diskpack name from [";
    // The count is compared with its value before the requests, because the log may already hold
    // renames from forming the pack.
    const uint32_t before = testsupport::postedCount(renamed);
    childCheck(status(select(0x05), systemInfo(host, 0, name)) == StatusCode::Success, "the same name");
    childCheck(testsupport::postedCount(renamed) == before, "the same name is not written");
    childCheck(status(select(0x05), systemInfo(host, 0, "Shelf two")) == StatusCode::Success, "a new name");
    childCheck(testsupport::postedCount(renamed) == before + 1, "the new name logged");
    const Bytes sys = page(sense(0x05), "system");
    childCheck(std::string(reinterpret_cast<const char*>(&sys[10])) == "Shelf two", "page 5 shows the name");
    // The name is read from the record of each member, at offset 15, so a rename that reached one
    // disk alone would not pass.
    const Bytes p = page(sense(0x11), "pack records");
    for (unsigned s = 0; s < 3; ++s)
        childCheck(std::string(reinterpret_cast<const char*>(&p[5 + 57 * s + 15])) == "Shelf two",
                   "member " + std::to_string(s) + " carries the new name");
    std::fflush(nullptr);
    std::_Exit(0);
}

// Builds the host's capacity report: a 6-byte header with the count in byte 5, then 11 bytes per
// entry for LUN, identifier and bytes used. A count of 0xFF means "as many as given"; another
// value is written as it is, so the header can claim 17 with one entry behind it.
Bytes capacityEntries(std::initializer_list<std::tuple<uint8_t, uint16_t, uint64_t>> entries, uint8_t count = 0xFF)
{
    Bytes b = {0, 0, 0, 0, 1, count == 0xFF ? uint8_t(entries.size()) : count};
    for (const auto& [lun, id, bytes] : entries) {
        const size_t at = b.size();
        b.resize(at + 11);
        b[at] = lun;
        putBe(b, at + 1, 2, id);
        putBe(b, at + 3, 8, bytes);
    }
    return b;
}

// Creates two LUNs with known identifiers, reads them back through the LUN pages, then plays the
// host reporting used capacity and volume names.
void childLunPages()
{
    bootThreeMembers();
    CATLookupTable& clt = cattest::clt();
    HAManager::HamCache& cache = ham().hamCache;
    const uint16_t ids[2] = {0x1234, 0x4321};
    for (unsigned long lun = 0; lun < 2; ++lun) {
        IOTracker iot(IOTracker::RW);
        // The table lock is held around the creation and released before the tracker is committed.
        clt.rCLTLock.Lock();
        unsigned long made = lun;
        // The LUN number is passed in and out, so it is compared again to make sure the requested
        // one was given.
        childCheck(clt.createLun(made, 1 << 20, ids[lun], iot) == StatusCode::Success && made == lun, "a LUN");
        clt.rCLTLock.LockRelease();
        iot.commit();
        // The manager's cache is filled separately from the lookup table, and after it, because it
        // takes the maximum LBA the table now holds.
        cache.createLun(uint32_t(lun), clt.GetMaxLBA(uint32_t(lun)));
    }
    {
        const Bytes p = page(sense(0x07), "LUNs");
        // 5 + 16 * 19 = 309 bytes, and the length field holds 0x131 = 305.
        childCheck(p.size() == 309 && be(p, 0, 4) == 0x7A040131, "page 7 framed with byte 1 = 4");
        for (unsigned lun = 0; lun < 16; ++lun) {
            const size_t r = 5 + 19 * lun;
            const std::string what = "LUN " + std::to_string(lun);
            childCheck(be(p, r, 2) == 17 && p[r + 2] == lun, what + ": header");
            const uint64_t maxLba = clt.GetMaxLBA(lun);
            // The highest address is one less than the number of blocks, hence the + 1. Zero
            // stands for no capacity and must be handled apart, or an absent LUN would show 512
            // bytes.
            childCheck(be(p, r + 3, 8) == (maxLba == 0 ? 0 : (maxLba + 1) * 512), what + ": capacity");
            // No partition table and no volume: "no format" once used, else "never written".
            childCheck(p[r + 11] == 0 && p[r + 12] == 0 && p[r + 13] == (clt.HasLunBeenUsed(lun) ? 0x01 : 0x20),
                       what + ": format");
            childCheck(lun < 2 || p[r + 13] == 0x20, what + ": a LUN that does not exist is never written");
            // This value belongs to the table, not to the LUN, and is repeated in all sixteen
            // records.
            childCheck(be(p, r + 16, 2) == clt.GetNextUniqueId(), what + ": the next identifier");
        }
        childCheck(be(p, 5 + 14, 2) == 0x1234 && be(p, 5 + 19 + 14, 2) == 0x4321, "the identifiers");
    }
    {
        const Bytes p = page(sense(0x04), "LUN summary");
        uint64_t freeBytes = 0, used = 0, unprotected = 0;
        DiskUtilizationDaemon::GetInstance()->GetArrayCapacityInfo(freeBytes, used, unprotected);
        childCheck(be(p, 5, 2) == 17 && p[7] == 0 && be(p, 8, 8) == freeBytes + used && be(p, 16, 8) == used,
                   "the array's record");
        childCheck(be(page(sense(0x15), "identity"), 6, 2) == 0x1234, "LUN 0's identity");
    }
    // The host's used capacity per LUN.
    DiskUtilizationDaemon& dud = *DiskUtilizationDaemon::GetInstance();
    // The meter's mode is read out of the daemon's dump, so this depends on the exact spelling and
    // spacing of that line.
    const auto hostView = [&] {
        std::ostringstream out;
        dud.Dump(out, false);
        return out.str().find("mbShowCapacityHostView  : 1") != std::string::npos;
    };
    const auto used = [&](uint32_t lun) { return cache.entry(lun).usedCapacity.load(); };
    childCheck(status(select(0x0C), capacityEntries({{0, 0x1234, 1000}, {1, 0x4321, 2000}})) == StatusCode::Success,
               "two LUNs reported");
    childCheck(used(0) == 1000 && used(1) == 2000 && hostView(), "the host's figures shown");
    // The identifier guards against a report meant for another LUN: the entry is passed over, but
    // the request as a whole still succeeds.
    childCheck(status(select(0x0C), capacityEntries({{0, 0x9999, 5}})) == StatusCode::Success, "a wrong identifier");
    childCheck(used(0) == 1000, "skipped silently");
    // The count is checked before the entries are touched, so even the valid first entry, 7 bytes
    // for LUN 0, has no effect.
    childCheck(status(select(0x0C), capacityEntries({{0, 0x1234, 7}}, 17)) == StatusCode::InvalidLun, "count 17");
    childCheck(used(0) == 1000, "nothing applied");
    // Here the count is fine and the fault shows up on the way: entries are applied in order until
    // LUN 16, one past the last, ends the request. Nothing is rolled back.
    childCheck(status(select(0x0C), capacityEntries({{0, 0x1234, 10}, {1, 0x4321, 20}, {16, 0, 30}})) ==
                   StatusCode::InvalidLun,
               "an invalid third entry");
    childCheck(used(0) == 10 && used(1) == 20, "the first two applied");
    // A logged-in LUN's report ages out after 120 s; LUN 1 without one returns the meter.
    cache.login(1);
    const uint32_t now = uint32_t(getTimeSecond());
    cache.entry(1).timeCapSet = now - 120;
    // An empty report changes no figure itself but still runs the ageing, so it serves to test the
    // limit from both sides.
    childCheck(status(select(0x0C), capacityEntries({})) == StatusCode::Success && used(1) == 20 && hostView(),
               "kept at 120 s");
    cache.entry(1).timeCapSet = uint32_t(getTimeSecond()) - 121;
    childCheck(status(select(0x0C), capacityEntries({})) == StatusCode::Success && used(1) == 0, "cleared at 121 s");
    childCheck(!hostView(), "the meter back to the array's figures");

    // The volume name of a LUN in use, cut to 127 bytes and a terminator.
    const uint32_t zones = clt.GetLunZoneCount(0);
    // Being in use is judged by zones, and a new LUN may have none, so the count is raised to at
    // least 1 for this part and put back at the end.
    clt.SetLunZoneCount(0, std::max<uint32_t>(zones, 1));
    // Six header bytes and 128 of name. All 128 are letters, so the terminator has to come from
    // the receiving side at the cost of the last one.
    Bytes name(134, 'v');
    name[4] = 1, name[5] = 0;
    // Cleared first, so that finding it set afterwards can be credited to the name request.
    ham().skipRefresh = false;
    childCheck(status(select(0x0D), name) == StatusCode::Success, "a name without a terminator");
    const char* stored = cache.entry(0).volumeName;
    childCheck(stored != nullptr && std::string(stored) == std::string(127, 'v') && ham().skipRefresh.load(),
               "stored with its last byte 0");
    name[5] = 5;
    childCheck(status(select(0x0D), name) == StatusCode::InvalidLun, "a LUN that does not exist");
    clt.SetLunZoneCount(0, zones);
    std::fflush(nullptr);
    std::_Exit(0);
}

// The data of a sparse image (its holes skipped), for a comparison.
std::string imageData(const std::string& path)
{
    std::string data;
    const int fd = ::open(path.c_str(), O_RDONLY);
    childCheck(fd >= 0, "open " + path);
    off_t at = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // Seeking for data fails once no data follows the position, which is how the loop ends.
        const off_t start = lseek(fd, at, SEEK_DATA);
        if (start < 0)
            break;
        const off_t end = lseek(fd, start, SEEK_HOLE);
        // Each extent is preceded by its offset, so equal bytes that moved elsewhere in the image
        // do not compare equal.
        data += std::to_string(start) + ":";
        for (off_t p = start; p < end;) {
            // A read may return less than asked, so the position advances by what actually came.
            const ssize_t n = pread(fd, buffer.data(), size_t(std::min<off_t>(end - p, off_t(buffer.size()))), p);
            childCheck(n > 0, "read " + path);
            data.append(buffer.data(), size_t(n));
            p += n;
        }
        at = end;
    }
    ::close(fd);
    return data;
}

// Leaves a formed pack on the images for the next child to boot on; the processes share nothing
// but those files.
void childMakePack()
{
    bootThreeMembers();
    std::fflush(nullptr);
    std::_Exit(0);
}

// Without a loaded pack the unprotected-space option is not written: the
// zone table's copies on the disks stay as they are.
void childOptionsWithoutAPack()
{
    // Boots on the existing images with loading locked out, so the disks carry a pack that the
    // running array does not load.
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), false,
                         [] { DiskPackManager::GetInstance()->setLoadLockedOut(true); });
    childCheck(!ham().packLoaded.load(), "no pack loaded");
    const std::string root = std::getenv(cattest::kRootVariable);
    std::vector<std::string> before;
    for (unsigned s = 0; s < 3; ++s)
        before.push_back(imageData(root + "/disks/slot" + std::to_string(s) + ".img"));
    childCheck(status(select(0x30), options(70, 90, 0x40)) == StatusCode::Success, "the page answered");
    childCheck(DiskUtilizationDaemon::GetInstance()->mLowWatermark == 7000, "the watermark still changes");
    // The answer keeps its 13 bytes, but even the header is zero, so a reader cannot rely on the
    // page code here.
    childCheck(page(sense(0x30), "options") == Bytes(13, 0), "the page is all zero");
    for (unsigned s = 0; s < 3; ++s)
        childCheck(imageData(root + "/disks/slot" + std::to_string(s) + ".img") == before[s],
                   "slot " + std::to_string(s) + " unchanged");
    std::fflush(nullptr);
    std::_Exit(0);
}

// Two of four members powered down: the first two of the three empty slots
// carry the missing members. The background threads are held, so that no
// relayout after the first pull makes that slot's member whole again before
// the second.
void childTwoMissing()
{
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), true,
                         [] { FlashConfigData::GetInstance()->SetValueUint32("nobgthreads", 1); });
    childCheck(ham().packLoaded.load(), "the pack loaded");
    for (uint16_t slot = 0; slot < 4; ++slot)
        waitFor([slot] { return inPack(slot); }, "slot " + std::to_string(slot) + " in the pack");
    // Pulled in the order 3, 1 to show that the marks follow slot order and not the order of
    // removal. Each removal is awaited before the next begins.
    for (const uint8_t slot : {uint8_t(3), uint8_t(1)}) {
        childCheck(page(sense(0xE2, slot), "remove") == (Bytes{0x7A, 0xE2, 0, 4, 0, 0, 0, 0}), "powered down");
        waitFor([slot] { return testsupport::postedToEventLog("SM: remove physical disk " + std::to_string(slot)); },
                "the pack let the slot go");
    }
    const Bytes p = page(sense(0x11), "pack records");
    // Empty is 0x80 and a missing member 0x10, added to the slot number: 0x80 + 0x10 + 1 = 0x91
    // and likewise 0x93. Slot 4 is the third empty slot with no missing member left for it, so it
    // stays 0x84.
    const uint8_t want[5] = {0x00, 0x91, 0x02, 0x93, 0x84};
    for (unsigned s = 0; s < 5; ++s)
        childCheck(packRecord(p, s)[2] == want[s], "slot " + std::to_string(s) + " flags");
    std::fflush(nullptr);
    std::_Exit(0);
}

// Adds a full-size disk in slot 2 and the small one in slot 3 to what the base fixture sets up.
// The base has to run first.
class MgmtArrayPagesPackTest : public cattest::CATTest
{
protected:
    void SetUp() override
    {
        CATTest::SetUp();
        createImages({2}, cattest::kDiskBytes);
        createImages({3}, kSmallDisk);
    }
};

TEST_F(MgmtArrayPagesPackTest, SlotsStatusAndPackRecordsFollowTheDisks)
{
    EXPECT_EXIT(childSlotsAndPackRecords(), ::testing::ExitedWithCode(0), "");
}

TEST_F(MgmtArrayPagesPackTest, OptionsAndSystemInformationChangeThePack)
{
    EXPECT_EXIT(childOptionsAndSystemInformation(), ::testing::ExitedWithCode(0), "");
}

TEST_F(MgmtArrayPagesPackTest, UnprotectedSpaceIsNotWrittenWithoutAPack)
{
    // The order is fixed: the first child forms the pack on this test's images, and the second
    // needs it there to compare the disks before and after.
    EXPECT_EXIT(childMakePack(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childOptionsWithoutAPack(), ::testing::ExitedWithCode(0), "");
}

TEST_F(MgmtArrayPagesPackTest, LunPagesAndTheHostsReports)
{
    EXPECT_EXIT(childLunPages(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Puts a full-size disk in slot 3 instead of the small one, giving four members, so two can be
// pulled one after the other.
class MgmtArrayPagesFourTest : public cattest::CATTest
{
protected:
    void SetUp() override
    {
        CATTest::SetUp();
        createImages({2, 3}, cattest::kDiskBytes);
    }
};

TEST_F(MgmtArrayPagesFourTest, TwoMissingMembersMarkTheFirstTwoEmptySlots)
{
    EXPECT_EXIT(childTwoMissing(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
