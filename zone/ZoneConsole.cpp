// The zone manager's console words and diagnostics: its state dump and
// timings, the contexts its operations publish, the decoder of a raw disk
// location, and the words that inspect zones or change settings. The
// self-test and measurement words live with their operations.

#include "zone/ZoneConsole.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataWindow.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/ExtendingLockObject.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTrace.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr const char* kSourceName = ovuSourceFile(__FILE__);
constexpr uint32_t kSector = 512;
// What CorruptPrimaryZIS spoils: the first two sectors of the table.
constexpr uint32_t kCorruptBytes = 1024;
constexpr unsigned kZoneOne = 1;

#define ZC_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

}  // namespace

DiagnosticHandler ZoneManagerDiagnosticsHandler(ZoneManagerDiags, "ZoneManager", 55);

bool parseZoneConsoleNumber(const char* text, int base, unsigned long& value)
{
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, base);
    return errno == 0 && end != text && *end == '\0';
}

// ---- contexts ----

ZMRangeContext::ZMRangeContext(const char* heading, unsigned long zone, unsigned long offset, uint32_t length)
    : mHeading(heading), mZone(static_cast<uint32_t>(zone)), mOffset(static_cast<uint32_t>(offset)), mLength(length)
{
    ZoneManagerDiagnosticsHandler.RegisterContext(this);
}

void ZMRangeContext::DisplayContext(std::ostream& out)
{
    out << mHeading << std::endl;
    out << "ZoneNumber = " << mZone << ", ZoneOffset = " << mOffset << ", Length = " << mLength << std::endl;
    Entry entry;
    const StatusCode sc = ZoneManager::GetInstance()->GetZoneTable().RawLookupZone(mZone, entry);
    if (sc == StatusCode::Success)
        out << entry;
    else
        out << "ZoneLookup Failed: " << sc << std::endl;
}

ZMAllocateContext::ZMAllocateContext() { ZoneManagerDiagnosticsHandler.RegisterContext(this); }

void ZMAllocateContext::DisplayContext(std::ostream& out) { out << "ZoneManager::AllocateZone() context" << std::endl; }

ZMDeallocateContext::ZMDeallocateContext(unsigned long zone) : mZone(static_cast<uint32_t>(zone))
{
    ZoneManagerDiagnosticsHandler.RegisterContext(this);
}

void ZMDeallocateContext::DisplayContext(std::ostream& out)
{
    out << "ZoneManager::DeallocateZone() context" << std::endl << "ZoneNumber = " << mZone << std::endl;
}

// ---- state dump and timings ----

std::ostream& ZoneManager::Dump(std::ostream& out, bool allEntries)
{
    out << "StripingThreshold = " << unsigned(StripingThreshold.load()) << "%" << std::endl;
    if (!m_packLoaded.load()) {
        out << "ZM: No DiskPack loaded, so can't dump diags" << std::endl;
        return out;
    }
    IOTracker iot(IOTracker::READ_ONLY);
    unsigned long potential = 0;
    unsigned long allocated = 0;
    if (GetZoneCounts(potential, allocated, iot) != StatusCode::Success) {
        out << "Cannot get potential/allocated Zone counts";
    } else {
        unsigned long physicalFree = 0;
        if (GetPhysicalFreeZoneCount(physicalFree, iot) == StatusCode::Success)
            out << "Allocated Zones = " << allocated << ", Potential Zones = " << potential
                << ", PhysicalFree Zones = " << physicalFree;
        else
            out << "Cannot get physical free Zone counts";
    }
    out << std::endl;

    uint32_t degraded = 0;
    if (GetDegradedZoneCount(degraded, iot) == StatusCode::Success)
        out << "Degraded Zone count = " << degraded;
    else
        out << "Cannot get degraded Zone count";
    uint32_t doubleDegraded = 0;
    if (GetDoubleDegradedZoneCount(doubleDegraded, iot) == StatusCode::Success)
        out << ", DoubleDegraded Zone count = " << doubleDegraded;
    else
        out << ", Cannot get double degraded Zone count";
    unsigned long selfMirrored = 0;
    if (GetSelfMirroredZoneCount(selfMirrored, iot) == StatusCode::Success)
        out << ", SelfMirrored Zone count = " << selfMirrored;
    else
        out << ", Cannot get SelfMirrored Zone count";
    out << std::endl;
    out << "Parallel IOs are currently " << (m_parallelIOsAllowed.load() ? "allowed" : "disallowed") << std::endl;
    out << "Number of writer threads waiting for missing data = " << unsigned(m_waitingWriters.load()) << std::endl;
    {
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
        mZoneTable.Dump(out, allEntries);
    }
    out << std::endl;
    iot.commitIfDirty();
    return out;
}

std::ostream& operator<<(std::ostream& out, ZoneManager& zm) { return zm.Dump(out, true); }

void ZoneManagerDiags(std::ostream& out)
{
    out << "These are the diags for the ZoneManager" << std::endl;
    ZoneManager::GetInstance()->Dump(out, false);
}

void ZoneManager::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    PerfInfoOf(out,
               {{"Zone allocation timings:", &m_allocatePerf},
                {"Zone deallocation timings:", &m_deallocatePerf},
                {"Zone ReadData (userdata) timings:", &m_readUserPerf},
                {"Zone WriteData (userdata) timings:", &m_writeUserPerf},
                {"Zone ReadData (metadata) timings:", &m_readMetadataPerf},
                {"Zone WriteData (metadata) timings:", &m_writeMetadataPerf},
                {"Zone IsCriticalDisk timings:", &m_criticalDiskPerf}},
               brief, reset);
}

// ---- raw locations ----

void ZoneManager::DecodeRegion(unsigned short logicalDisk, unsigned long region, unsigned long sectorOffset)
{
    const uint64_t byteOffset = uint64_t(sectorOffset) * kSector;
    const uint32_t regionSize = SystemDrivePackInfo.GetRegionSize();
    const bool inRecoveryBlock = byteOffset >= regionSize;

    static const char* const kCopyNames[ZoneTable::CopyCount] = {"Primary", "Secondary", "Tertiary"};
    for (uint32_t c = 0; c < ZoneTable::CopyCount; ++c) {
        uint16_t ld = 0;
        uint32_t r = 0;
        if (!mZoneTable.getCopyLocation(c, ld, r) || ld != logicalDisk || r != region)
            continue;
        coutTrace << "ZM:DecodeRegion: " << kCopyNames[c] << " ZIS, ";
        if (inRecoveryBlock)
            coutTrace << "RecoveryBlock" << std::endl;
        else
            coutTrace << "RegionOffset=" << byteOffset << std::endl;
        return;
    }

    static const char* const kSlotNames[3] = {"Primary copy", "Secondary copy", "Tertiary copy"};
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    const uint32_t entries = mZoneTable.getEntryCount();
    for (uint32_t z = 0; z < entries; ++z) {
        Entry e;
        if (z == kZoneOne || mZoneTable.RawLookupZone(z, e) != StatusCode::Success || !e.HasFlag(Entry::InUse))
            continue;
        const uint32_t type = e.GetRedundancy();
        const bool byteExact = type == Entry::None || type == Entry::Mirrored || type == Entry::Mirrored3 ||
                               type == Entry::SelfMirrored;
        const int copies = e.DualRedundancy() ? 3 : 2;
        for (uint64_t at = 0; at < zoneSize;) {
            const uint32_t offset = static_cast<uint32_t>(at);
            for (int copy = 0; copy < copies; ++copy) {
                uint32_t slot = 0;
                const StatusCode sc = copy == 0   ? e.CalculateDataRegion(offset, slot)
                                      : copy == 1 ? e.CalculatePrimaryRedundancyRegion(offset, slot)
                                                  : e.CalculateSecondaryRedundancyRegion(offset, slot);
                if ((sc != StatusCode::Success && sc != StatusCode::ZM_UnusableRegion) || slot >= Entry::MaxSlots)
                    continue;
                if (e.LogicalDisk[slot].get() != logicalDisk || e.RegionNumber[slot].get() != region)
                    continue;
                coutTrace << "ZM:DecodeRegion: " << kSlotNames[copy] << ", ZoneNumber=" << z << " ZoneOffset=";
                if (inRecoveryBlock)
                    coutTrace << offset << " RecoveryBlock" << std::endl;
                else if (byteExact)
                    coutTrace << offset + byteOffset << std::endl;
                else
                    // A column's bytes are not contiguous in the zone: the
                    // row's first block of the column and the place in the region.
                    coutTrace << offset << " RegionOffset=" << byteOffset << std::endl;
                return;
            }
            const uint32_t delta = e.NextRegionDelta(offset);
            if (delta == 0)
                break;
            at += delta;
        }
    }
    tracef(zoneTraceErrorFlow, "ZM:DecodeRegion: disk=%u, Region=%u, RegionOffset=%u : not found in use by any Zone\n",
           unsigned(logicalDisk), unsigned(region), unsigned(byteOffset));
}

StatusCode ZoneManager::DumpRawZoneData(unsigned long zone, unsigned long regionOffset, unsigned long length)
{
    // The window is made before any check of the zone: its size is bounded here.
    if (length == 0 || length > SystemDrivePackInfo.GetRegionSize()) {
        ZC_ERROR("DumpRawZoneData: length %lu is not 1 to %u bytes\n", length,
                 unsigned(SystemDrivePackInfo.GetRegionSize()));
        return StatusCode::BadIOLength;
    }
    // Checked at full width: a larger offset would wrap to one inside the region.
    if (regionOffset > SystemDrivePackInfo.GetRegionSize() - length) {
        ZC_ERROR("DumpRawZoneData: offset %lu + length %lu is past the region's %u bytes\n", regionOffset, length,
                 unsigned(SystemDrivePackInfo.GetRegionSize()));
        return StatusCode::RM_BadOffset;
    }
    const uint32_t bytes = static_cast<uint32_t>(length);
    DataWindow window(bytes, 0, bytes);
    coutTrace << "Reading raw Regions" << std::endl;

    IOTracker iot(IOTracker::READ_ONLY);
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    Entry entry;
    uint32_t z = static_cast<uint32_t>(zone);
    StatusCode sc = z == zone ? mZoneTable.LookupZone(z, entry) : StatusCode::InvalidZoneNumber;
    if (sc != StatusCode::Success) {
        ZC_ERROR("Unable to get ZoneTableEntry - %s\n", sc.Dump().c_str());
        return sc;
    }
    std::vector<uint8_t> flat(bytes);
    const uint32_t regions = std::min<uint32_t>(entry.GetRegionCount(), Entry::MaxSlots);
    for (uint32_t i = 0; i < regions; ++i) {
        const uint16_t ld = entry.LogicalDisk[i].get();
        const uint32_t rn = entry.RegionNumber[i].get();
        if (rn == 0)
            return StatusCode::ZM_UnusableRegion;
        sc = RegionManager::GetInstance()->ReadData(ld, rn, static_cast<uint32_t>(regionOffset), window, iot);
        if (sc != StatusCode::Success) {
            ZC_ERROR("DumpRawZoneData: Reading raw data failed - %s\n", sc.Dump().c_str());
            ZC_ERROR("LD: %d, RN: %u, RegOffset: %u\n", int(ld), unsigned(rn), unsigned(regionOffset));
            return sc;
        }
        coutTrace << "Raw data from Region index " << i << ":" << std::endl;
        DataBuffer buf{bytes, flat.data()};
        window.Read(buf, 0, bytes);
        hexDump(flat.data(), bytes, std::cout);
    }
    return StatusCode::Success;
}

void ZoneManager::CorruptPrimaryZIS()
{
    IOTracker iot(IOTracker::RW);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, iot);
        const uint32_t roundedOffset = mZoneTable.getTableOffset() / kSector * kSector;
        const uint64_t regionSize = SystemDrivePackInfo.GetRegionSize();
        if (!(roundedOffset + uint64_t(kCorruptBytes) < regionSize)) [[unlikely]]
            reportBinaryAssertion(kSourceName, __LINE__, __func__, "roundedOffset + zoneTableBufferSize",
                                  roundedOffset + uint64_t(kCorruptBytes), OVU_ASSERT_RELATION, "<",
                                  "(SystemDrivePackInfo.mRegionSize)", regionSize);
        uint16_t ld = 0;
        uint32_t region = 0;
        mZoneTable.getCopyLocation(0, ld, region);
        RegionMetaDataTracker* cache = SystemState::GetInstance()->pRegionMetaDataTracker;
        CacheTrackerObject* cto = nullptr;
        StatusCode sc = cache == nullptr ? StatusCode::InternalError
                                         : cache->LockAndLookupRange(
                                               ld, RegionMetaDataTracker::ElementOf(region, roundedOffset / kSector),
                                               kCorruptBytes / kSector, cto, iot, 0);
        if (sc != StatusCode::Success) {
            ZC_ERROR("Primary ZoneTable segment cache load failed - %s\n", sc.Dump().c_str());
        } else {
            std::vector<uint8_t> scratch(kCorruptBytes);
            DataBuffer buf{kCorruptBytes, scratch.data()};
            cto->mWindow.Read(buf, 0, kCorruptBytes);
            std::memset(scratch.data(), 0xA5, kCorruptBytes);
            cto->mWindow.Write(buf);
            sc = cache->WriteRange(*cto, iot);
            if (sc != StatusCode::Success)
                ZC_ERROR("Primary ZoneTable segment cache WriteRange failed - %s\n", sc.Dump().c_str());
            cache->UnlockRange(*cto);
        }
    }
    iot.commit();
    coutTrace << "Corruption of Primary ZoneTable complete" << std::endl;
}

void ZoneManager::DumpZoneTableEntry(unsigned long zone, std::ostream& out)
{
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
    Entry entry;
    if (zone <= 0xFFFFFFFFul && mZoneTable.RawLookupZone(static_cast<uint32_t>(zone), entry) == StatusCode::Success)
        out << entry;
    else
        out << "Lookup of zone failed" << std::endl;
}

// ---- console words ----

namespace {

ZoneManager* zm() { return ZoneManager::GetInstance(); }

int findZISCommandHandler(int, char**, std::ostream&)
{
    zm()->GetZoneTable().FindZIS();
    return 0;
}

int DumpZoneTableEntryCommandHandler(int argc, char** argv, std::ostream& out)
{
    unsigned long first = 0;
    unsigned long last = 0;
    const bool good = (argc == 2 || argc == 3) && parseZoneConsoleNumber(argv[1], 0, first) &&
                      (argc == 2 ? (last = first, true) : parseZoneConsoleNumber(argv[2], 0, last));
    if (!good) {
        out << "dumpZoneTableEntry <first [last]>" << std::endl;
        return -1;
    }
    // Past the table every lookup fails alike: one line says so.
    const unsigned long entries = zm()->GetZoneTable().getEntryCount();
    for (unsigned long z = first; z <= last; ++z) {
        zm()->DumpZoneTableEntry(z, out);
        if (z >= entries || z == ~0ul)
            break;
    }
    return 0;
}

int toggleCoopCommandHandler(int, char**, std::ostream& out)
{
    zm()->setCoopEnabled(!zm()->coopEnabled());
    out << "Write thread cooperation is now " << (zm()->coopEnabled() ? "enabled" : "disabled") << std::endl;
    return 0;
}

int corruptZISCommandHandler(int, char**, std::ostream& out)
{
    // Without a pack there is no table to spoil, and no region size to check it against.
    if (!zm()->packLoaded()) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    zm()->CorruptPrimaryZIS();
    out << "Primary ZoneTable corruption complete" << std::endl;
    return 0;
}

int setStripeThresholdCommand(int argc, char** argv, std::ostream& out)
{
    unsigned long value = 0;
    if (argc < 2) {
        out << "setStripeThresholdCommand called with invalid parameters ..." << std::endl;
        out << "valid syntax: ovu setStripeThreshold threshold -- in percent" << std::endl;
        return -1;
    }
    if (!parseZoneConsoleNumber(argv[1], 10, value) || value > 100) {
        out << "Invalid threshold value ignored: " << argv[1] << std::endl;
        return 0;
    }
    zm()->setStripingThreshold(static_cast<uint8_t>(value));
    return 0;
}

int dumpRawZoneCommandHandler(int argc, char** argv, std::ostream& out)
{
    unsigned long zone = 0;
    unsigned long offset = 0;
    unsigned long length = 0;
    if (argc < 4 || !parseZoneConsoleNumber(argv[1], 0, zone) || !parseZoneConsoleNumber(argv[2], 0, offset) ||
        !parseZoneConsoleNumber(argv[3], 0, length)) {
        out << "dumpRawZoneCommandHandler called with invalid parameters ..." << std::endl;
        out << "valid syntax: dumpRawZone <ZoneNumber> <RegionOffset> <ByteLength>" << std::endl;
        return -1;
    }
    const StatusCode sc = zm()->DumpRawZoneData(zone, offset, length);
    if (sc != StatusCode::Success) {
        out << "Command failed: " << sc << std::endl;
        return -1;
    }
    return 0;
}

// Zones past the two reserved ones mean the pack holds data, the LUNs' data
// and metadata among them.
bool packHoldsData()
{
    ZoneTable& table = zm()->GetZoneTable();
    ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
    for (uint32_t z = 2; z < table.getEntryCount(); ++z) {
        Entry e;
        if (table.RawLookupZone(z, e) == StatusCode::Success && e.HasFlag(Entry::InUse))
            return true;
    }
    return false;
}

int loopCommandHandler(int, char**, std::ostream& out)
{
    // A hung console thread is a lab exercise; never on an array in service.
    if (!InLabMode()) {
        out << "loop is only allowed in lab mode" << std::endl;
        return -1;
    }
    if (SystemState::GetInstance()->packLoaded.load() && packHoldsData()) {
        out << "loop refused: the pack holds LUNs" << std::endl;
        return -1;
    }
    out << "Entering an infinite loop - reboot to exit" << std::endl;
    for (;;)
        taskDelay(30);
}

std::atomic<uint32_t> gZoneChecks{0};

// Counts one console check for as long as it runs.
struct ZoneCheck
{
    ZoneCheck() { gZoneChecks.fetch_add(1); }
    ~ZoneCheck() { gZoneChecks.fetch_sub(1); }
    ZoneCheck(const ZoneCheck&) = delete;
    ZoneCheck& operator=(const ZoneCheck&) = delete;
};

int verifyRedundancyCommandHandler(int argc, char** argv, std::ostream& out)
{
    const ZoneCheck running;
    if (argc > 2) {
        out << "Unknown parameter " << argv[2] << std::endl;
        return -1;
    }
    IOTracker iot(IOTracker::READ_ONLY);
    StatusCode sc = StatusCode::Success;
    if (argc == 2) {
        unsigned long zone = 0;
        // A word that is no zone number checks no zone rather than zone 0.
        if (!parseZoneConsoleNumber(argv[1], 10, zone) || zone > 0xFFFFFFFFul) {
            out << "Unknown parameter " << argv[1] << std::endl;
            return -1;
        }
        sc = zm()->VerifyRedundancy(zone, iot);
    } else {
        sc = zm()->VerifyRedundancy(iot);
    }
    iot.commitIfDirty();
    out << (sc == StatusCode::Success ? "Zone redundancy check passed" : "Zone redundancy check failed") << std::endl;
    return 0;
}

int scrubZoneCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc < 2) {
        out << "Missing parameter" << std::endl << " Usage: scrubZone <ZoneNumber>" << std::endl;
        return -1;
    }
    if (argc > 2) {
        out << "Unknown parameter " << argv[2] << std::endl << " Usage: scrubZone <ZoneNumber>" << std::endl;
        return -1;
    }
    unsigned long zone = 0;
    if (!parseZoneConsoleNumber(argv[1], 10, zone) || zone > 0xFFFFFFFFul) {
        out << "Unknown parameter " << argv[1] << std::endl << " Usage: scrubZone <ZoneNumber>" << std::endl;
        return -1;
    }
    unsigned long errors = 0;
    const ZoneCheck running;
    coutTrace << "Zone Scrub starting for Zone " << zone << std::endl;
    zm()->ScrubZone(zone, nullptr, errors);
    coutTrace << "Zone Scrub complete for Zone " << zone << " with " << errors << " errors" << std::endl;
    return 0;
}

int ZMReadDataCommandHandler(int argc, char** argv, std::ostream& out)
{
    return zm()->ZMReadDataCommandHandler(argc, argv, out);
}

// In the order the console lists them by help; the registry sorts by word.
ConsoleCommand findZISCommand("findZIS", "Scans all available disks looking for copies of the ZIS",
                              findZISCommandHandler);
ConsoleCommand dumpZoneTableEntryCommand("dumpZoneTableEntry",
                                         "Dumps the ZoneTableEntry for just the specified Zone range",
                                         DumpZoneTableEntryCommandHandler);
ConsoleCommand toggleCoopCommand("toggleCoop", "Toggles write thread cooperation on and off.",
                                 toggleCoopCommandHandler);
ConsoleCommand verifyRedundancyCommand(
    "verifyRedundancy",
    "Verifies the Zone data redundacy copies match. Optionally takes a single ZoneNumber to check.",
    verifyRedundancyCommandHandler);
ConsoleCommand scrubZoneCommand("scrubZone", "Performs a data scrub on the specified Zone.", scrubZoneCommandHandler);
ConsoleCommand corruptZISCommand("corruptZIS", "Deliberately corrupts the Primary ZoneTable.",
                                 corruptZISCommandHandler);
ConsoleCommand setStripeThresholdCmd("setStripeThreshold", "Command to set the striping threshold",
                                     setStripeThresholdCommand);
ConsoleCommand dumpRawZoneCommand(
    "dumpRawZone", "Dump the raw data from the Regions in the specified Zone, for the specified offset & length",
    dumpRawZoneCommandHandler);
ConsoleCommand loopCommand("loop", "Enters an infinite loop - use with care!", loopCommandHandler);
ConsoleCommand zmReadDataCommand(
    "ZMReadData",
    "Read data from the specified ZoneNumber, ZoneOffset and length, either from the original or redundant copy",
    ZMReadDataCommandHandler);

}  // namespace

bool zoneCheckRunning() { return gZoneChecks.load() != 0; }
