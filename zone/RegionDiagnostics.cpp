// The region manager's read-only views: the state dump, the printing of a
// disk's metadata, the timing figures, the check of the on-disk copies and
// the console commands "listRegionStatus" and "dumpld".

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <vector>

#include "buffers/DataBuffer.h"
#include "buffers/DataWindow.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"

namespace {

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// A console number: all of the word, no sign, at most max. base 0 reads
// "0x" as hexadecimal and a leading 0 as octal.
bool consoleNumber(const char* word, int base, uint64_t max, uint64_t& value)
{
    if (!word || *word == '\0' || *word == '-' || *word == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(word, &end, base);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

// Releases a scratch map's image on every way out.
struct ScratchMap
{
    LogicalDiskMap map;
    ~ScratchMap() { map.release(); }
};

void listRegionStatusUsage(std::ostream& os)
{
    os << "listRegionStatusCommand called with invalid parameters ..." << std::endl
       << "valid syntax: ovu listRegionStatus <logicalDisk> <region> [<to-region>]" << std::endl;
}

void dumpLdUsage(std::ostream& os)
{
    os << "You must specify the LogicalDisk, the RegionNumber, the start LBA & number of LBAs.\n"
       << "dumpld <LogicalDisk> <regionNumber> <LBA> [<numLBAs>=1]" << std::endl;
}

DiagnosticHandler RegionManagerDiagnosticsHandler(RegionManagerDiags, "RegionManager", 50);
ConsoleCommand listRegionStatus("listRegionStatus", "Command to list the status of on or more regions",
                                listRegionStatusCommand);
ConsoleCommand dumpLdCommand("dumpld", "dump LBAs from specified logical disk", dumpLdCommandHandler);

}  // namespace

std::ostream& operator<<(std::ostream& os, const RegionMetaData& md)
{
    const std::ios_base::fmtflags flags = os.flags();
    const std::streamsize width = os.width();
    const std::streamsize precision = os.precision();
    const char fill = os.fill();
    const rMMDHeader& h = md.header;
    os << std::dec;
    os << "        Signature : " << HexPrint(uint32_t(h.signature), 2) << std::endl;
    os << "         Version #: " << uint32_t(h.version) << std::endl;
    os << "       Header Size: " << uint32_t(h.headerSize) << std::endl;
    os << " Region Size (LBA): " << uint32_t(h.regionSize) << std::endl;
    os << " Generation Number: " << uint32_t(h.generation) << std::endl;
    os << "   Bitmap Size (B): " << uint32_t(h.bitmapSize) << std::endl;
    os << "DiskCapacity (LBA): " << md.capacity << " (Derived value)" << std::endl;
    if (md.bitmap)
        os << "  Physical Regions: " << uint32_t(md.bitmap->regionCount) << std::endl;
    else
        os << "  Physical Regions: BITMAP NOT ATTACHED" << std::endl;
    os << "      Free Regions: " << md.freeCount << " (Derived value)" << std::endl;
    os << "   Unavail Regions: " << uint32_t(h.unavailRegions) << std::endl;
    os << "  FirstFree Region: " << md.firstFreeRegion << " (Derived value)" << std::endl;
    os << "      Stored CRC32: " << HexPrint(uint32_t(h.crc), 2) << std::endl;
    os << "    Region Padding: " << uint32_t(h.regionPadding) << std::endl;
    os << "RecoveryGeneration: " << uint64_t(h.recoveryGeneration) << std::endl;
    os << " MetadataAllocBase: " << uint32_t(h.metadataAllocBase) << std::endl;
    os << "FirstFreeMD Region: " << md.firstFreeMDRegion << std::endl;
    os.flags(flags);
    os.width(width);
    os.precision(precision);
    os.fill(fill);
    return os;
}

std::ostream& operator<<(std::ostream& os, RegionManager& rm) { return rm.Dump(os, true); }

void RegionManagerDiags(std::ostream& os)
{
    os << "These are the diags for the RegionManager" << std::endl << std::endl;
    RegionManager::GetInstance()->Dump(os, false);
    os << std::endl;
}

std::ostream& RegionManager::Dump(std::ostream& os, bool verbose)
{
    os << std::endl << "RegionManager : " << std::endl << "=============" << std::endl << std::endl;
    os << "RegionAllocates: " << RegionAllocates << std::endl;
    os << "    RegionFrees: " << RegionFrees << std::endl;
    if (mLogicalDiskCount != 0) {
        ExtendingLockObject::SharedLockInstance hold(&RMldMapLock);
        os << " Logical disks present : " << mLogicalDiskCount << std::endl;
        for (LogicalDiskMap& m : ldMap) {
            if (!m.valid)
                continue;
            os << "logicalDiskMap[" << m.logicalDisk << "] is VALID" << std::endl
               << "-----------------" << std::endl;
            DumpRMMetaData(&m, verbose, os);
        }
        os << std::endl;
        return os;
    }
    // A report may run while a disk hangs; it must not wait for one.
    if (DiagnosticsManager::GetInstance()->isRunning()) {
        os << "No LD's loaded, but can't read raw RM data from disk in diag handler" << std::endl << std::endl;
        return os;
    }
    for (uint16_t slot = 0; slot < 5; ++slot) {
        OVUDiskPackInfoStruct info;
        uint32_t lba0 = 0;
        uint32_t lba1 = 0;
        const StatusCode sc = mDiskPackManager->getRawDisInfo(slot, info, lba0, lba1);
        if (sc == StatusCode::DiskNotPresent)
            continue;
        if (sc != StatusCode::Success) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << "Error getting DiskPackInfo for slot " << slot << ": " << sc << std::endl;
            return os;
        }
        // A disk without a pack record has no metadata locations to read.
        if ((info.state & OVUDiskPackInfoStruct::NoDis) != 0)
            continue;
        os << "Region Manager MetaData for disk in slot: " << slot << std::endl
           << "  RM MD 0 LBA: " << lba0 << std::endl
           << "  RM MD 1 LBA: " << lba1 << std::endl;
        ScratchMap copy0;
        ScratchMap copy1;
        StatusCode rc = ReadRMMDnPhys(lba0, slot, copy0.map);
        if (rc != StatusCode::Success) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << "Error getting first lot of metadata for slot " << slot << ": " << rc << std::endl;
            return os;
        }
        rc = ReadRMMDnPhys(lba1, slot, copy1.map);
        if (rc != StatusCode::Success) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << "Error getting second lot of metadata for slot " << slot << ": " << rc
                                << std::endl;
            return os;
        }
        for (LogicalDiskMap* m : {&copy0.map, &copy1.map}) {
            m->mdLBA0 = lba0;
            m->mdLBA1 = lba1;
        }
        DumpRMMetaData(&copy0.map, verbose, os);
        DumpRMMetaData(&copy1.map, verbose, os);
    }
    os << std::endl;
    return os;
}

StatusCode RegionManager::DumpRMMetaData(LogicalDiskMap* map, bool verbose, std::ostream& os)
{
    if (!map || !map->metaData)
        return StatusCode::DiskNotPresent;
    const RegionMetaData& md = *map->metaData;
    const rMMDHeader& h = md.header;
    os << "    Logical Disk #: " << map->logicalDisk << std::endl;
    os << md;
    os << "    Logical Disk #: " << map->logicalDisk << std::endl;
    os << "       RM MD 0 LBA: " << HexPrint(map->mdLBA0, 2) << std::endl;
    os << "       RM MD 1 LBA: " << HexPrint(map->mdLBA1, 2) << std::endl;
    if (uint32_t(h.version) < 7) {
        for (uint32_t i = 0; i < rm::MetaDataTableEntries; ++i) {
            uint16_t ld = 0;
            uint32_t region = 0;
            h.getMetaData(i, ld, region);
            if (region == 0)
                continue;
            os << "ZIS " << i << " Logical Disk: " << ld << std::endl;
            os << "    ZIS " << i << " Region #: " << region << std::endl;
        }
    } else {
        os << "     ZIS locations: managed by DPM" << std::endl;
    }
    if (verbose && md.bitmap) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::ReadRMMDn: RABIT from mem addr = 0x" << std::hex
                            << reinterpret_cast<uintptr_t>(md.bitmap) << std::dec
                            << ", regionCount = " << HexPrint(uint32_t(md.bitmap->regionCount), 2)
                            << ", CRC = " << HexPrint(uint32_t(md.bitmap->crc), 2) << std::endl;
        hexDump(reinterpret_cast<const unsigned char*>(md.bitmap), uint32_t(h.bitmapSize), os);
    }
    os << std::endl;
    return StatusCode::Success;
}

void RegionManager::PerfInfo(std::ostream& os, bool brief, bool reset)
{
    if (reset) {
        for (PerfAccumulator& p : mPerf)
            p.Clear();
        return;
    }
    static const char* const headings[7] = {
        "Region allocation timings:",          "Region deallocation timings:",
        "Region ReadData (userdata) timings:", "Region WriteData (userdata) timings:",
        "Region ReadData (metadata) timings:", "Region WriteData (metadata) timings:",
        "RegionManager CreateDisk timings:",
    };
    for (unsigned i = 0; i < 7; ++i) {
        os << headings[i] << std::endl;
        mPerf[i].Dump(os, !brief, 1);
    }
}

StatusCode RegionManager::externalConsistencyCheckOne(uint16_t ld, std::ostream& os, bool lock)
{
    const char* const head = ">>>> RM::externalConsistencyCheck for logical disk: ";
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << head << ld << std::endl;
    std::optional<ExtendingLockObject::SharedLockInstance> hold;
    if (lock)
        hold.emplace(&RMldMapLock);
    LogicalDiskMap* map = FindLogicalDisk(ld);
    if (!map)
        return StatusCode::DiskNotPresent;
    ScratchMap copy[2];
    const uint32_t lbas[2] = {map->mdLBA0, map->mdLBA1};
    for (unsigned k = 0; k < 2; ++k) {
        const StatusCode sc = ReadRMMDn(ld, lbas[k], copy[k].map);
        if (sc == StatusCode::DiskNotPresent) {
            if (tracing(rmTraceVrbmFlow))
                rmTraceVrbmFlow << head << ld << ". DiskNotPresent." << std::endl;
            return StatusCode::Success;
        }
        if (sc != StatusCode::Success) {
            if (tracing(rmTraceAllError)) {
                if (k == 0)
                    rmTraceAllError << head << ld << ". Primary metadata bad! Status: " << sc << std::endl;
                else
                    rmTraceAllError << ">>>> RM::externalConsistency for logical disk: " << ld
                                    << ". Secondary metadata bad! Status: " << sc << std::endl;
            }
            return sc;
        }
        copy[k].map.mdLBA0 = map->mdLBA0;
        copy[k].map.mdLBA1 = map->mdLBA1;
    }
    const StatusCode result = ConsistencyCheckMD(ld, copy[0].map, copy[1].map);
    if (result != StatusCode::Success) {
        os << std::endl << "First RM Metadata block" << std::endl << "=======================" << std::endl;
        DumpRMMetaData(&copy[0].map, true, os);
        os << std::endl << "Second RM Metadata block" << std::endl << "========================" << std::endl;
        DumpRMMetaData(&copy[1].map, true, os);
    }
    return result;
}

StatusCode RegionManager::externalConsistencyCheck(std::ostream& os)
{
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock);
    StatusCode result = StatusCode::Success;
    for (LogicalDiskMap& m : ldMap) {
        if (!m.valid)
            continue;
        const StatusCode sc = externalConsistencyCheckOne(m.logicalDisk, os, false);
        if (sc != StatusCode::Success)
            result = sc;
    }
    LogicalDiskMap* first = FindFirstLogicalDisk();
    if (!first) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::externalConsistency Check: Could not find first logical disk!" << std::endl;
        return result;
    }
    // Padding is used on all disks or on none.
    const bool padded = first->metaData->padding() != 0;
    for (uint16_t i = 0; i < rm::MaxLogicalDisks; ++i) {
        const LogicalDiskMap& m = ldMap[i];
        if (!m.valid || &m == first || (m.metaData->padding() != 0) == padded)
            continue;
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::externalConsistency Check: region padding" << " on first logical disk: "
                            << first->logicalDisk << " does not agree with padding (" << m.metaData->padding()
                            << ") on logical disk: " << i << "!" << std::endl;
        result = StatusCode::RM_MetaDataBad;
    }
    return result;
}

int listRegionStatusCommand(int argc, char** argv, std::ostream& os)
{
    uint64_t ld = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    // Words after the last region are not looked at.
    if (argc < 3 || !consoleNumber(argv[1], 10, 0xFFFF, ld) ||
        !consoleNumber(argv[2], 10, 0xFFFFFFFFu, first) ||
        (argc > 3 && !consoleNumber(argv[3], 10, 0xFFFFFFFFu, last))) {
        listRegionStatusUsage(os);
        return -1;
    }
    if (argc < 4 || last < first)
        last = first;
    RegionManager* rm = RegionManager::GetInstance();
    for (uint64_t region = first; region <= last; ++region) {
        IOTracker iot(IOTracker::READ_ONLY);
        bool allocated = false;
        const StatusCode sc = rm->IsAllocated(uint16_t(ld), uint32_t(region), allocated, iot);
        if (sc != StatusCode::Success) {
            os << "Error returned from RM::IsAllocated ... " << sc << std::endl;
            break;
        }
        os << "Region " << ld << ":" << region << " is " << (allocated ? "" : "not ") << "allocated." << std::endl;
    }
    return 0;
}

int dumpLdCommandHandler(int argc, char** argv, std::ostream& os)
{
    if (!SystemState::GetInstance()->packLoaded.load()) {
        os << "No disk pack loaded." << std::endl;
        return -1;
    }
    uint64_t ld = 0;
    uint64_t region = 0;
    uint64_t lba = 0;
    uint64_t count = 1;
    if (argc < 4 || argc > 5 || !consoleNumber(argv[1], 0, 0xFFFF, ld) ||
        !consoleNumber(argv[2], 0, 0xFFFFFFFFu, region) || !consoleNumber(argv[3], 0, 0xFFFFFFFFu, lba) ||
        (argc > 4 && !consoleNumber(argv[4], 0, 0xFFFFFFFFu, count))) {
        dumpLdUsage(os);
        return -1;
    }
    // The buffer is sized by the count: keep it to the region's data.
    const uint64_t regionSectors =
        SystemDrivePackInfo.mRegionSet ? SystemDrivePackInfo.GetRegionSize() / rm::SectorBytes : 0;
    if (count == 0 || lba + count > regionSectors) {
        os << "dumpld: the LBA and number of LBAs must lie within the region's " << regionSectors
           << " sectors, with at least one LBA" << std::endl;
        return -1;
    }
    RegionManager* rm = RegionManager::GetInstance();
    IOTracker iot(IOTracker::READ_ONLY);
    bool allocated = false;
    StatusCode sc = rm->IsAllocated(uint16_t(ld), uint32_t(region), allocated, iot);
    if (sc != StatusCode::Success) {
        os << "Unable to get allocation status of region " << region << " on ld " << ld << ": " << sc << std::endl;
        return 1;
    }
    if (!allocated) {
        os << "Region " << region << " on logical disk " << ld << " not allocated!" << std::endl;
        return 1;
    }
    const uint32_t bytes = uint32_t(count) * rm::SectorBytes;
    DataWindow window(bytes, 0, bytes);
    sc = rm->ReadData(uint16_t(ld), uint32_t(region), uint32_t(lba) * rm::SectorBytes, window, iot);
    if (sc != StatusCode::Success) {
        os << "Error reading from logical disk " << ld << " at region " << region << " LBA " << lba << ": " << sc
           << std::endl;
        return 1;
    }
    std::vector<uint8_t> flat(bytes);
    DataBuffer buffer{bytes, flat.data()};
    window.Read(buffer);
    hexDump(flat.data(), bytes, rmTraceAllError);
    return 0;
}
