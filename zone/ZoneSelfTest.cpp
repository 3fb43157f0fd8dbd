// The zone self-tests of the debug console: test zones written with a
// self-checking pattern and read back, across disks pulled by slot power and
// the layout manager's relayouts and patches. They destroy data (the relayout
// tests free every zone but the reserved ones) and run on the console's thread.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "disk/targetDrive.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "pack/DiskPackManager.h"
#include "platform/OSWrappers.h"
#include "util/ConsoleCommand.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneConsole.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTrace.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr const char* kSourceName = ovuSourceFile(__FILE__);
constexpr uint32_t kTestZone = 2;
constexpr uint32_t kZoneDataChunk = 0x78000;
constexpr uint32_t kRelayoutChunk = 2u << 20;
constexpr uint32_t kVerifyChunk = 65536;
constexpr uint32_t kTenMiB = 10u << 20;
constexpr uint32_t kLastSlot = 4;
constexpr const char* kWriteFailed = "Zone write failed, status=";
constexpr const char* kVerifyReadFailed = "Zone read for verify failed, status=";

#define ZS_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

std::string typeName(Entry::RedundancyType type)
{
    std::ostringstream s;
    Entry::DecodeRedundancyType(s, type);
    return s.str();
}

void sleepMs(uint32_t ms)
{
    if (ms == 0)
        return;
    const uint64_t ticks = (uint64_t(ms) * uint64_t(sysClkRateGet()) + 999) / 1000;
    taskDelay(static_cast<int>(std::max<uint64_t>(ticks, 1)));
}

ZoneManager::SelfTestSettings& settings() { return ZoneManager::selfTestSettings(); }

void waitForLayout()
{
    while (LayoutManager::GetInstance()->running())
        sleepMs(std::max<uint32_t>(settings().layoutPollMs, 1));
}

void slotPower(uint16_t slot, bool on)
{
    if (SlotPowerSwitch(slot, on ? 1 : 0) != 0)
        ZS_ERROR("Slot %u power %s failed\n", unsigned(slot), on ? "on" : "off");
}

void stars(unsigned n) { coutTrace << std::string(n, '*') << std::endl; }

// The bytes of the zone a pattern pass covers.
uint32_t patternSpan()
{
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    const uint32_t limit = settings().patternBytes;
    return limit != 0 ? std::min(limit, zoneSize) : zoneSize;
}

void put32(uint8_t* at, uint32_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
}

uint32_t get32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void put64(uint8_t* at, uint64_t v)
{
    put32(at, uint32_t(v));
    put32(at + 4, uint32_t(v >> 32));
}

uint64_t get64(const uint8_t* at) { return uint64_t(get32(at)) | uint64_t(get32(at + 4)) << 32; }

StatusCode lookupEntry(ZoneManager& zm, uint32_t zone, Entry& entry, bool raw)
{
    IOTracker t(IOTracker::READ_ONLY);
    ZoneTable& table = zm.GetZoneTable();
    ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock, t);
    return raw ? table.RawLookupZone(zone, entry) : table.LookupZone(zone, entry);
}

// Places and records a zone of type on the available disks, most free first;
// extra runs under the same tracker before it commits. The zone's entry is
// printed and handed back.
using BeforeCommit = std::function<StatusCode(uint32_t, IOTracker&)>;
StatusCode createTestZone(ZoneManager& zm, Entry::RedundancyType type, uint32_t& zone, Entry& entry,
                          const BeforeCommit& extra = {})
{
    IOTracker t(IOTracker::RW);
    StatusCode sc = zm.CreateZoneOfType(type, zone, t);
    if (sc == StatusCode::Success && extra)
        sc = extra(zone, t);
    const StatusCode committed = t.commit();
    if (sc == StatusCode::Success)
        sc = committed;
    if (sc != StatusCode::Success)
        return sc;
    sc = lookupEntry(zm, zone, entry, true);
    if (sc == StatusCode::Success)
        coutTrace << entry;
    return sc;
}

StatusCode deallocateTestZone(ZoneManager& zm, uint32_t zone)
{
    coutTrace << "Compare OK - deallocating test Zone" << std::endl;
    IOTracker t(IOTracker::RW);
    StatusCode sc = zm.DeallocateZone(zone, t);
    const StatusCode committed = t.commit();
    if (sc == StatusCode::Success)
        sc = committed;
    if (sc != StatusCode::Success)
        ZS_ERROR("Deallocation of test Zone %lu failed - %s\n", static_cast<unsigned long>(zone), sc.Dump().c_str());
    return sc;
}

// The logical disk and slot of a column position. The column's first slot
// comes from the zone's own width: a loop wider than the zone would else
// land twice in one column and pull a disk that is already out.
StatusCode positionDisk(const Entry& entry, uint32_t position, uint16_t& ld, uint16_t& slot)
{
    const uint32_t width = std::max<uint32_t>(entry.GetStripeWidth(), 1);
    const uint32_t index = (entry.GetRegionCount() / width) * position;
    ld = index < Entry::MaxSlots ? entry.LogicalDisk[index].get() : 0;
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = DiskPackManager::GetInstance()->getSlotNum(ld, slot, t);
    if (sc != StatusCode::Success)
        zoneTraceErrorFlow << "Translation of LogicalDisk to SlotNumber failed, status=" << sc << std::endl;
    return sc;
}

// Powers the slots from width up to the last off, waiting for any relayout
// that the degraded zones start, then for whatever still runs.
void pullSlotsAboveWidth(ZoneManager& zm, uint32_t width)
{
    for (uint32_t slot = width; slot <= kLastSlot; ++slot) {
        coutTrace << "Powering off disk in slot " << slot << std::endl;
        slotPower(uint16_t(slot), false);
        sleepMs(settings().powerOffSettleMs);
        IOTracker t(IOTracker::READ_ONLY);
        if (zm.DegradedZones(t)) {
            coutTrace << "Waiting for relayout to finish" << std::endl;
            waitForLayout();
        } else {
            coutTrace << "No degraded Zones - no need to wait for relayout to finish" << std::endl;
        }
    }
    if (LayoutManager::GetInstance()->running()) {
        coutTrace << "Waiting for final relayout to finish" << std::endl;
        waitForLayout();
    }
}

void restoreSlotsAboveWidth(uint32_t width)
{
    for (uint32_t slot = width; slot <= kLastSlot; ++slot) {
        coutTrace << "Powering on disk in slot " << slot << std::endl;
        slotPower(uint16_t(slot), true);
        sleepMs(settings().powerOnPacingMs);
    }
    coutTrace << "Test complete" << std::endl;
}

// Frees every zone from 2 up so that the relayouts have less to move.
StatusCode deallocateNonEssentialZones(ZoneManager& zm)
{
    coutTrace << "Deallocating all non-essential Zones to speed up relayout" << std::endl;
    const uint32_t entries = zm.GetZoneTable().getEntryCount();
    for (uint32_t zone = 2; zone < entries; ++zone) {
        Entry entry;
        const StatusCode sc = lookupEntry(zm, zone, entry, true);
        if (sc != StatusCode::Success) {
            ZS_ERROR("Zone lookup failed - %s\n", sc.Dump().c_str());
            return sc;
        }
        if (!entry.HasFlag(Entry::InUse))
            continue;
        coutTrace << "Deallocating Zone " << zone << std::endl;
        IOTracker t(IOTracker::RW);
        (void)zm.DeallocateZone(zone, t);
        t.commit();
    }
    return StatusCode::Success;
}

// The disks of one or two column positions of a zone, pulled and put back.
struct PulledDisks
{
    std::vector<uint32_t> positions;
    std::vector<uint16_t> lds;
    std::vector<uint16_t> slots;

    StatusCode find(const Entry& entry)
    {
        for (uint32_t p : positions) {
            uint16_t ld = 0;
            uint16_t slot = 0;
            const StatusCode sc = positionDisk(entry, p, ld, slot);
            if (sc != StatusCode::Success)
                return sc;
            lds.push_back(ld);
            slots.push_back(slot);
        }
        return StatusCode::Success;
    }

    template <typename T>
    static std::string list(const std::vector<T>& values)
    {
        std::ostringstream s;
        for (size_t i = 0; i < values.size(); ++i)
            s << (i ? "," : "") << values[i];
        return s.str();
    }

    bool pair() const { return positions.size() > 1; }

    void powerOff() const
    {
        coutTrace << (pair() ? "Powering off two test disks: Positions=" : "Powering off test disk: Position=")
                  << list(positions) << (pair() ? " LDs=" : " LD=") << list(lds) << (pair() ? " Slots=" : " Slot=")
                  << list(slots) << std::endl;
        for (uint16_t slot : slots)
            slotPower(slot, false);
        sleepMs(settings().powerOffSettleMs);
        coutTrace << "Waiting for relayout to finish" << std::endl;
        waitForLayout();
    }

    void powerOn() const
    {
        coutTrace << (pair() ? "Powering back on two test disks, LDs=" : "Powering back on test disk, LD=")
                  << list(lds) << (pair() ? " Slots=" : " Slot=") << list(slots) << std::endl;
        for (uint16_t slot : slots)
            slotPower(slot, true);
        sleepMs(settings().powerOnSettleMs);
        coutTrace << "Waiting for relayout to finish" << std::endl;
        waitForLayout();
    }
};

// One relayout case: the zone of type is written, the disks of the positions
// pulled, the pattern verified and the disks put back.
StatusCode relayoutCase(ZoneManager& zm, Entry::RedundancyType type, const std::vector<uint32_t>& positions)
{
    uint32_t zone = 0;
    Entry entry;
    StatusCode sc = createTestZone(zm, type, zone, entry);
    if (sc != StatusCode::Success)
        return sc;
    sc = zm.WriteTestPattern(zone, kRelayoutChunk, kWriteFailed);
    if (sc != StatusCode::Success)
        return sc;
    PulledDisks disks{positions, {}, {}};
    sc = disks.find(entry);
    if (sc != StatusCode::Success)
        return sc;
    disks.powerOff();
    uint32_t miscompares = 0;
    sc = zm.VerifyTestPattern(zone, kRelayoutChunk, true, true, kVerifyReadFailed, miscompares);
    if (sc != StatusCode::Success)
        return sc;
    sc = deallocateTestZone(zm, zone);
    if (sc != StatusCode::Success)
        return sc;
    disks.powerOn();
    return StatusCode::Success;
}

// The relayout power loop over the positions (one or, dual, every pair) of zone 2.
StatusCode relayoutLoop(ZoneManager& zm, uint32_t width, bool dual)
{
    pullSlotsAboveWidth(zm, width);
    std::vector<std::vector<uint32_t>> cases;
    for (uint32_t i = 0; i < width; ++i) {
        if (!dual)
            cases.push_back({i});
        for (uint32_t j = i + 1; dual && j < width; ++j)
            cases.push_back({i, j});
    }
    for (const std::vector<uint32_t>& positions : cases) {
        Entry entry;
        uint32_t zone = kTestZone;
        StatusCode sc = lookupEntry(zm, zone, entry, false);
        if (sc != StatusCode::Success) {
            ZS_ERROR("Zone lookup failed - %s\n", sc.Dump().c_str());
            return sc;
        }
        if (std::any_of(positions.begin(), positions.end(),
                        [&](uint32_t p) { return p >= entry.GetStripeWidth(); })) {
            coutTrace << "Disk position not used in current Zone - skipping to next disk position" << std::endl;
            continue;
        }
        coutTrace << entry;
        PulledDisks disks{positions, {}, {}};
        sc = disks.find(entry);
        if (sc != StatusCode::Success)
            return sc;
        disks.powerOff();
        disks.powerOn();
    }
    restoreSlotsAboveWidth(width);
    return StatusCode::Success;
}

}  // namespace

ZoneManager::SelfTestSettings& ZoneManager::selfTestSettings()
{
    static SelfTestSettings s;
    return s;
}

StatusCode ZoneManager::WriteTestPattern(uint32_t zone, uint32_t chunkBytes, const char* failure)
{
    coutTrace << "Init complete, writing pattern" << std::endl;
    const uint32_t span = patternSpan();
    DataStore store(1, chunkBytes);
    std::vector<uint8_t> bytes(chunkBytes);
    for (uint32_t offset = 0; offset < span;) {
        const uint32_t length = std::min(chunkBytes, span - offset);
        for (uint32_t k = 0; k < length / 4; ++k)
            put32(&bytes[4 * k], offset + 4 * k);
        DataWindow window(store, 0, length);
        DataBuffer buffer{length, bytes.data()};
        window.Write(buffer);
        IOTracker t(IOTracker::READ_ONLY);
        const StatusCode sc = WriteData(zone, offset, window, t);
        if (sc != StatusCode::Success) {
            ZS_ERROR("ZM write: zone=%lu, offset=%lu, length=%lu - %s\n", static_cast<unsigned long>(zone),
                     static_cast<unsigned long>(offset), static_cast<unsigned long>(length), sc.Dump().c_str());
            zoneTraceErrorFlow << failure << sc << std::endl;
            return sc;
        }
        offset += length;
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::VerifyTestPattern(uint32_t zone, uint32_t chunkBytes, bool stopAtMiscompare, bool detailed,
                                          const char* failure, uint32_t& miscompares)
{
    coutTrace << "Verifying data is still OK" << std::endl;
    const uint32_t span = patternSpan();
    DataStore store(1, chunkBytes);
    std::vector<uint8_t> bytes(chunkBytes);
    for (uint32_t offset = 0; offset < span;) {
        const uint32_t length = std::min(chunkBytes, span - offset);
        DataWindow window(store, 0, length);
        // A read that leaves the buffer alone cannot pass for the pattern.
        put32(bytes.data(), 0xFFFFFFFFu);
        DataBuffer first{4, bytes.data()};
        window.Write(first, 0, 4);
        IOTracker t(IOTracker::READ_ONLY);
        const StatusCode sc = ReadData(zone, offset, window, t);
        if (sc != StatusCode::Success) {
            ZS_ERROR("ZM read: zone=%lu, offset=%lu, length=%lu - %s\n", static_cast<unsigned long>(zone),
                     static_cast<unsigned long>(offset), static_cast<unsigned long>(length), sc.Dump().c_str());
            zoneTraceErrorFlow << failure << sc << std::endl;
            return sc;
        }
        DataBuffer buffer{length, bytes.data()};
        window.Read(buffer);
        for (uint32_t k = 0; k < length / 4; ++k) {
            const uint32_t expected = offset + 4 * k;
            const uint32_t read = get32(&bytes[4 * k]);
            if (read == expected)
                continue;
            ++miscompares;
            if (!stopAtMiscompare) {
                coutTrace << "Miscompare - Expected: " << HexPrint(expected, 2) << " Read: " << HexPrint(read, 2)
                          << std::endl;
                continue;
            }
            stars(67);
            coutTrace << "Miscompare - Expected: " << HexPrint(expected, 2) << " Read: " << HexPrint(read, 2)
                      << std::endl;
            stars(67);
            if (detailed)
                coutTrace << "Buffer base ZoneOffset=" << offset << ", bufferOffset=" << 4 * k
                          << ", miscompare ZoneOffset=" << expected << std::endl;
            return StatusCode::InternalError;
        }
        offset += length;
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::TestZoneData(RedundancyType type, uint32_t)
{
    uint32_t zone = 0;
    Entry entry;
    StatusCode sc = createTestZone(*this, type, zone, entry);
    if (sc != StatusCode::Success)
        return sc;
    sc = WriteTestPattern(zone, kZoneDataChunk, kWriteFailed);
    if (sc != StatusCode::Success)
        return sc;
    uint32_t miscompares = 0;
    sc = VerifyTestPattern(zone, kZoneDataChunk, true, false, kVerifyReadFailed, miscompares);
    if (sc != StatusCode::Success)
        return sc;
    sc = deallocateTestZone(*this, zone);
    if (sc != StatusCode::Success)
        return sc;
    coutTrace << "Test complete" << std::endl;
    return StatusCode::Success;
}

StatusCode ZoneManager::TestRelayoutSR(RedundancyType type, uint32_t width)
{
    StatusCode sc = deallocateNonEssentialZones(*this);
    for (uint32_t p = 0; sc == StatusCode::Success && p < width; ++p)
        sc = relayoutCase(*this, type, {p});
    if (sc == StatusCode::Success)
        coutTrace << "Test complete" << std::endl;
    return sc;
}

StatusCode ZoneManager::TestRelayoutDR(RedundancyType type, uint32_t width)
{
    StatusCode sc = deallocateNonEssentialZones(*this);
    for (uint32_t i = 0; sc == StatusCode::Success && i + 1 < width; ++i)
        for (uint32_t j = i + 1; sc == StatusCode::Success && j < width; ++j)
            sc = relayoutCase(*this, type, {i, j});
    if (sc == StatusCode::Success)
        coutTrace << "Test complete" << std::endl;
    return sc;
}

StatusCode ZoneManager::WriteReadTest()
{
    uint32_t zone = 0;
    Entry entry;
    StatusCode sc = createTestZone(*this, Entry::Mirrored, zone, entry);
    if (sc != StatusCode::Success)
        return sc;
    sc = WriteTestPattern(zone, kRelayoutChunk, "Zone write performance measurement failed, status=");
    if (sc != StatusCode::Success)
        return sc;
    coutTrace << "Starting read verify" << std::endl;
    // Both slots name the disk of the zone's data copy; odd zones keep theirs
    // in the second copy.
    const uint16_t ld = entry.LogicalDisk[zone % 2 == 0 ? 0 : 25].get();
    uint16_t slot = 0;
    {
        IOTracker t(IOTracker::READ_ONLY);
        sc = DiskPackManager::GetInstance()->getSlotNum(ld, slot, t);
    }
    if (sc != StatusCode::Success) {
        zoneTraceErrorFlow << "Translation of LogicalDisk to SlotNumber failed, status=" << sc << std::endl;
        return sc;
    }
    coutTrace << "You need to remove the disk in slot " << slot << std::endl;
    const uint32_t passes = selfTestSettings().writeReadPasses;
    for (uint32_t pass = 0; passes == 0 || pass < passes; ++pass) {
        uint32_t miscompares = 0;
        sc = VerifyTestPattern(zone, kRelayoutChunk, false, false,
                               "Zone read performance measurement failed, status=", miscompares);
        if (sc != StatusCode::Success)
            return sc;
        if (miscompares > 0)
            break;
    }
    sc = deallocateTestZone(*this, zone);
    coutTrace << "Test complete" << std::endl;
    return sc;
}

StatusCode ZoneManager::PartialReadTest()
{
    uint32_t zone = 0;
    Entry entry;
    coutTrace << "Inserting ZoneTableEntry" << std::endl;
    bool placed = false;
    StatusCode sc = createTestZone(*this, Entry::HStripe3, zone, entry, [this, &placed](uint32_t z, IOTracker& t) {
        placed = true;
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, t);
        coutTrace << "Created Zone " << z << std::endl;
        coutTrace << "Marking first Region in Zone bad" << std::endl;
        return MarkRegionUnusable(z, 0, 1, t);
    });
    if (sc != StatusCode::Success) {
        if (!placed)
            ZS_ERROR("SelectRegionsWithArray failed - %s\n", sc.Dump().c_str());
        return sc;
    }
    coutTrace << "Writing to end of stripe line" << std::endl;
    std::vector<uint8_t> bytes(512, 0);
    for (uint32_t k = 0; k < 128; k += 4)
        put32(&bytes[4 * k], k);
    DataWindow window(512, 0, 512);
    DataBuffer buffer{512, bytes.data()};
    window.Write(buffer);
    IOTracker t(IOTracker::READ_ONLY);
    sc = WriteData(zone, 4096, window, t);
    if (sc != StatusCode::Success) {
        ZS_ERROR("ZM write: zone=%lu, offset=%lu, length=%lu - %s\n", static_cast<unsigned long>(zone), 4096ul, 512ul,
                 sc.Dump().c_str());
        zoneTraceErrorFlow << kWriteFailed << sc << std::endl;
        return sc;
    }
    sc = deallocateTestZone(*this, zone);
    if (sc == StatusCode::Success)
        coutTrace << "Test complete" << std::endl;
    return sc;
}

StatusCode ZoneManager::PerformPatches(uint32_t width)
{
    for (uint32_t slot = 0; slot < width && slot <= kLastSlot; ++slot) {
        coutTrace << "Powering on disk in slot " << slot << std::endl;
        slotPower(uint16_t(slot), true);
        sleepMs(selfTestSettings().powerOnSettleMs);
    }
    pullSlotsAboveWidth(*this, width);
    uint16_t previous = kLastSlot;
    for (uint32_t p = 0; p < width; ++p) {
        Entry entry;
        uint32_t zone = kTestZone;
        StatusCode sc = lookupEntry(*this, zone, entry, false);
        if (sc != StatusCode::Success) {
            ZS_ERROR("Zone lookup failed - %s\n", sc.Dump().c_str());
            return sc;
        }
        if (p >= entry.GetStripeWidth()) {
            coutTrace << "Disk position not used in current Zone - skipping to next disk position" << std::endl;
            continue;
        }
        coutTrace << entry;
        uint16_t ld = 0;
        uint16_t slot = 0;
        sc = positionDisk(entry, p, ld, slot);
        if (sc != StatusCode::Success)
            return sc;
        coutTrace << "Powering off test disk: Position=" << p << " LD=" << ld << " Slot=" << slot << std::endl;
        slotPower(slot, false);
        sleepMs(selfTestSettings().patchPowerOffSettleMs);
        coutTrace << "Powering on previously removed disk: " << " Slot=" << previous << std::endl;
        slotPower(previous, true);
        previous = slot;
        sleepMs(selfTestSettings().powerOnSettleMs);
        coutTrace << "Waiting for patching to finish" << std::endl;
        waitForLayout();
    }
    restoreSlotsAboveWidth(width);
    return StatusCode::Success;
}

StatusCode ZoneManager::PerformRelayoutsSR(uint32_t width) { return relayoutLoop(*this, width, false); }

StatusCode ZoneManager::PerformRelayoutsDR(uint32_t width)
{
    IOTracker t(IOTracker::READ_ONLY);
    if (!DualRedundancyEnabled(t)) {
        ZS_ERROR("Cannot run PerformRelayoutsDR test - dual disk redundancy is not enabled\n");
        return StatusCode::InternalError;
    }
    return relayoutLoop(*this, width, true);
}

namespace {

ZoneManager* zm() { return ZoneManager::GetInstance(); }

void verdict(std::ostream& out, bool passed, const char* what, unsigned width)
{
    out << std::string(width, '*') << std::endl;
    out << what << (passed ? " PASSED" : " FAILED") << std::endl;
    out << std::string(width, '*') << std::endl;
}

// The power loops: one pass over the widths, or with "continuous" passes
// until one fails.
int powerLoop(int argc, char** argv, std::ostream& out, const char* title, const char* failure,
              const std::vector<uint32_t>& widths, StatusCode (ZoneManager::*loop)(uint32_t))
{
    out << title << std::endl;
    bool continuous = false;
    if (argc == 2 && std::strcmp(argv[1], "continuous") == 0) {
        continuous = true;
        out << "Running in continuous mode" << std::endl;
    }
    bool passed = true;
    do {
        for (uint32_t width : widths) {
            if ((zm()->*loop)(width) != StatusCode::Success) {
                out << failure << width << " FAILED" << std::endl;
                passed = false;
            }
        }
    } while (continuous && passed);
    verdict(out, passed, "Relayout test", 20);
    return passed ? 0 : -1;
}

int PerformPatchesDRCommandHandler(int argc, char** argv, std::ostream& out)
{
    return powerLoop(argc, argv, out, "Performs Zone patches for all available single disk positions:",
                     "Zone patching test for stripe width ", {6, 5, 4, 3}, &ZoneManager::PerformPatches);
}

int PerformPatchesSRCommandHandler(int argc, char** argv, std::ostream& out)
{
    return powerLoop(argc, argv, out, "Performs Zone patches for all available single disk positions:",
                     "Zone patching test for stripe width ", {7, 5, 4, 3, 2}, &ZoneManager::PerformPatches);
}

int PerformRelayoutsSRCommandHandler(int argc, char** argv, std::ostream& out)
{
    return powerLoop(argc, argv, out, "Performs relayouts for all available HStripe disk positions:",
                     "Relayout test for stripe width ", {7, 5, 4, 3, 2}, &ZoneManager::PerformRelayoutsSR);
}

int PerformRelayoutsDRCommandHandler(int argc, char** argv, std::ostream& out)
{
    return powerLoop(argc, argv, out, "Performs relayouts for all available DRStripe disk combinations:",
                     "Relayout test for stripe width ", {8, 6, 5, 4, 3}, &ZoneManager::PerformRelayoutsDR);
}

int TestZoneDataCommandHandler(int, char**, std::ostream& out)
{
    out << "Testing Zone data integrity for all available Zone types:" << std::endl;
    const bool passed = zm()->TestZoneData(Entry::DRStripe5, 5) == StatusCode::Success;
    if (!passed)
        out << "Zone data test for RedundancyType " << typeName(Entry::DRStripe5) << " FAILED" << std::endl;
    verdict(out, passed, "Zone data test", 21);
    return passed ? 0 : -1;
}

struct RelayoutCase
{
    Entry::RedundancyType type;
    uint32_t width;
};

int relayoutTypes(std::ostream& out, const char* title, const std::vector<RelayoutCase>& cases,
                  StatusCode (ZoneManager::*test)(ZoneManager::RedundancyType, uint32_t))
{
    out << title << std::endl;
    bool passed = true;
    for (const RelayoutCase& c : cases) {
        if ((zm()->*test)(c.type, c.width) != StatusCode::Success) {
            out << "Relayout test for RedundancyType " << typeName(c.type) << " FAILED" << std::endl;
            passed = false;
        }
    }
    verdict(out, passed, "Relayout test", 20);
    return passed ? 0 : -1;
}

int TestRelayoutSRCommandHandler(int, char**, std::ostream& out)
{
    return relayoutTypes(out, "Testing relayout integrity for all available HStripe Zone types:",
                         {{Entry::Mirrored, 2}, {Entry::HStripe3, 3}, {Entry::HStripe5, 5}, {Entry::HStripe7, 7}},
                         &ZoneManager::TestRelayoutSR);
}

int TestRelayoutDRCommandHandler(int, char**, std::ostream& out)
{
    return relayoutTypes(out, "Testing relayout integrity for all available DRStripe Zone types:",
                         {{Entry::Mirrored3, 3},
                          {Entry::DRStripe4, 4},
                          {Entry::DRStripe5, 5},
                          {Entry::DRStripe6, 6},
                          {Entry::DRStripe8, 8}},
                         &ZoneManager::TestRelayoutDR);
}

int writeReadTestCommandHandler(int, char**, std::ostream&)
{
    (void)zm()->WriteReadTest();
    return 0;
}

int partialReadTestCommandHandler(int, char**, std::ostream&)
{
    (void)zm()->PartialReadTest();
    return 0;
}

StatusCode verifyChunk(uint32_t zone, uint64_t start, DataStore& store, std::vector<uint8_t>& bytes, bool write,
                       std::ostream& out)
{
    DataWindow window(store, 0, kVerifyChunk);
    IOTracker t(IOTracker::READ_ONLY);
    if (write) {
        for (uint32_t k = 0; k < kVerifyChunk / 8; ++k)
            put64(&bytes[8 * k], start / 8 + k);
        DataBuffer buffer{kVerifyChunk, bytes.data()};
        window.Write(buffer);
        return zm()->WriteData(zone, static_cast<unsigned long>(start), window, t);
    }
    const StatusCode sc = zm()->ReadData(zone, static_cast<uint32_t>(start), window, t);
    if (sc != StatusCode::Success)
        return sc;
    DataBuffer buffer{kVerifyChunk, bytes.data()};
    window.Read(buffer);
    for (uint32_t k = 0; k < kVerifyChunk / 8; ++k) {
        const uint64_t expected = start / 8 + k;
        const uint64_t actual = get64(&bytes[8 * k]);
        if (actual != expected)
            out << "Expected=" << expected << ",actual=" << actual << "." << std::endl;
    }
    return StatusCode::Success;
}

int writeVerifyZMCommandHandler(int argc, char** argv, std::ostream& out)
{
    unsigned long zone = 0;
    unsigned long offset = 0;
    unsigned long length = 0;
    // Words that are not whole numbers are refused like missing ones.
    if (argc < 4 || !parseZoneConsoleNumber(argv[1], 0, zone) || !parseZoneConsoleNumber(argv[2], 0, offset) ||
        !parseZoneConsoleNumber(argv[3], 0, length) || zone > UINT32_MAX || offset > UINT32_MAX ||
        length > UINT32_MAX) {
        out << "writeVerifyZMCommandHandler called with invalid parameters ..." << std::endl;
        out << "valid syntax: writeVerifyZM <ZoneNumber> <ZoneOffset> <ByteLength, multiple of " << kVerifyChunk
            << ">" << std::endl;
        return -1;
    }
    DataStore store(1, kVerifyChunk);
    std::vector<uint8_t> bytes(kVerifyChunk);
    const uint64_t end = uint64_t(offset) + length;
    for (const bool write : {true, false}) {
        coutTrace << (write ? "Writing test pattern" : "Reading and verifying test pattern") << std::endl;
        for (uint64_t start = offset; start < end; start += kVerifyChunk) {
            if (start % kTenMiB == 0)
                coutTrace << "Offset = " << start << std::endl;
            // Past the 32-bit zone offsets no zone reaches.
            const StatusCode sc = start > UINT32_MAX ? StatusCode::ZoneOverflow
                                                     : verifyChunk(uint32_t(zone), start, store, bytes, write, out);
            if (sc != StatusCode::Success) {
                out << (write ? "Data write failed" : "Data read failed") << std::endl;
                return -1;
            }
        }
    }
    return 0;
}

ConsoleCommand performPatchesDRCommand(
    "performPatchesDR",
    "Performs all possible positions of Zone patching. Append 'continuous' for infinite running",
    PerformPatchesDRCommandHandler);
ConsoleCommand performPatchesSRCommand(
    "performPatchesSR",
    "Performs all possible positions of Zone patching. Append 'continuous' for infinite running",
    PerformPatchesSRCommandHandler);
ConsoleCommand performRelayoutsSRCommand(
    "performRelayoutsSR",
    "Performs all possible positions of 1 disk removals. Append 'continuous' for infinite running",
    PerformRelayoutsSRCommandHandler);
ConsoleCommand performRelayoutsDRCommand(
    "performRelayoutsDR",
    "Performs all possible combinations of 2 disk removals. Append 'continuous' for infinite running",
    PerformRelayoutsDRCommandHandler);
ConsoleCommand testZoneDataCommand("testZoneData", "Test data integrity for all Zone types",
                                   TestZoneDataCommandHandler);
ConsoleCommand testRelayoutSRCommand("testRelayoutSR",
                                     "Tests all possible combinations of disk removals for HStripe Zones",
                                     TestRelayoutSRCommandHandler);
ConsoleCommand testRelayoutDRCommand("testRelayoutDR",
                                     "Tests all possible combinations of disk removals for DRStripe Zones",
                                     TestRelayoutDRCommandHandler);
ConsoleCommand writeReadTestCommand("writeReadTest", "Performs a write/read/verify test on a mirrored Zone",
                                    writeReadTestCommandHandler);
ConsoleCommand partialReadTestCommand("partialReadTest", "Performs a partial stripe line read test",
                                      partialReadTestCommandHandler);
ConsoleCommand writeVerifyZMCommand(
    "writeVerifyZM", "Write/Read/Verify pattern based data to the specified Zone, Offset and Length",
    writeVerifyZMCommandHandler);

}  // namespace
