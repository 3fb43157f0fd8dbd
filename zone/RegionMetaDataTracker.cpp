/*
 * Translates between the cache's flat element numbers and places on a logical disk, and moves
 * sector ranges between the cache and the region manager. A miss arrives in ReadRangeNotPresent
 * and a write-back in WriteBackRange; both turn the first element into a region and a byte offset
 * before calling RegionManager. The rmdump console command goes the other way: it checks region
 * and sector, forms an element with ElementOf and asks the shared tracker to dump the range. Both
 * conversions take the region size from SystemDrivePackInfo, so they agree only while that
 * geometry stays the same.
 */
#include "zone/RegionMetaDataTracker.h"

#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "buffers/CacheContexts.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataWindow.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"

Trace RMDTTraceVRBHEntry("rmdtracker", "vrbh", "entry", false);
Trace RMDTTraceVRBHExit("rmdtracker", "vrbh", "entry", false);
Trace RMDTTraceVRBLRead("rmdtracker", "vrbl", "read", false);
Trace RMDTTraceVRBLWrite("rmdtracker", "vrbl", "write", false);
Trace RMDTTraceError("rmdtracker", "error", "flow", true);

namespace {

// Tested before each trace statement, so a disabled trace costs no formatting. Both the global
// switch and the trace's own switch must be on.
bool on(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

void printUsage(std::ostream& out)
{
    out << "You must specify the logical disk, region number, sector & number of sectors.\n"
        << "Specify 'fromdisk' to skip the cache.\n"
        << "rmdump <LD> <RegionNumber> <Sector> [<numSectors>=1] [fromdisk]" << std::endl;
}

// Constructed during static initialisation, so it only names the handler; the handler fetches the
// system state and the tracker afresh on every call.
ConsoleCommand rmdumpCommand("rmdump", "read designated Disk, Region, Sector number and numSectors",
                             DumpRmSectCommandHandler);

// Where an element lies: the region of its first sector and the byte offset in it.
struct RegionPlace
{
    uint32_t region;
    uint32_t offset;
};

// Inverse of ElementOf. With regions of 1 MiB, element 2050 is byte 1049600, which gives region 1
// and offset 1024, that is, sector 2 of that region. The region size is the divisor, so it must
// not be zero.
RegionPlace placeOf(uint64_t element)
{
    const uint64_t bytes = element * RegionMetaDataTracker::kSectorSize;
    const uint64_t regionBytes = SystemDrivePackInfo.GetRegionSize();
    return {static_cast<uint32_t>(bytes / regionBytes), static_cast<uint32_t>(bytes % regionBytes)};
}

}  // namespace

RegionMetaDataTracker::RegionMetaDataTracker() : CacheRangeTracker("lRMDTLock", kPoolBlocks, kSectorSize)
{
    if (on(RMDTTraceVRBHEntry))
        RMDTTraceVRBHEntry << "<<RegionMetaDataTracker\n";
}

RegionMetaDataTracker::~RegionMetaDataTracker()
{
    if (on(RMDTTraceVRBHEntry))
        RMDTTraceVRBHEntry << "<<~RegionMetaDataTracker\n";
}

uint64_t RegionMetaDataTracker::ElementOf(uint32_t region, uint64_t sectorInRegion)
{
    // The region is widened before the multiplication, so the byte position is formed in 64 bits
    // and large region numbers don't overflow. With 1 MiB regions, region 1 and sector 2 give 2048
    // + 2 = 2050.
    return uint64_t(region) * SystemDrivePackInfo.GetRegionSize() / kSectorSize + sectorInRegion;
}

std::ostream& RegionMetaDataTracker::Dump(std::ostream& out, bool verbose)
{
    return CacheRangeTracker::Dump(out, verbose);
}

StatusCode RegionMetaDataTracker::ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                                      bool /*queued*/)
{
    static constexpr const char* kName = "RegionMetaDataTracker::ReadRangeNotPresent";
    if (on(RMDTTraceVRBHEntry))
        RMDTTraceVRBHEntry << kName << std::endl;
    // Base and length count elements, not bytes; placeOf does the scaling.
    const uint64_t start = cro.mStoredBase;
    const uint32_t count = cro.mStoredLength;
    if (on(RMDTTraceVRBLRead))
        RMDTTraceVRBLRead << "ReadRangeNotPresent: range [" << start << ", " << start + count << ") not present\n";
    CROContext context("ReadRangeNotPresent(RegionMetaData)", cro, this);

    const RegionPlace at = placeOf(start);
    const uint16_t ld = static_cast<uint16_t>(set);
    if (on(RMDTTraceVRBLRead))
        RMDTTraceVRBLRead << "ReadRangeNotPresent: LogicalDisk=" << ld << ", RegionNumber=" << at.region
                          << ", RegionOffset" << at.offset << std::endl;
    // A failed read leaves the range without data, so nobody is handed
    // sectors that never came from the disk.
    const StatusCode status = FillRangeFromPool(cro, [&](DataWindow& window) {
        // The lambda borrows at, ld and iot by reference, so it must not be kept beyond this call.
        return RegionManager::GetInstance()->ReadData(ld, at.region, at.offset, window, iot);
    });
    // The failure is only logged here; the caller still receives the status and has to act on it.
    if (status != StatusCode::Success && on(RMDTTraceError))
        RMDTTraceError << kName << ": LogicalDisk=" << ld << " RegionNumber=" << at.region << " RegionOffset "
                       << at.offset << " status " << status << std::endl;

    if (on(RMDTTraceVRBHExit))
        RMDTTraceVRBHExit << kName << std::endl;
    return status;
}

StatusCode RegionMetaDataTracker::WriteBackRange(uint32_t set, uint64_t start, uint32_t count,
                                                 CacheTrackerObject& cto, IOTracker& iot)
{
    if (on(RMDTTraceVRBHEntry))
        RMDTTraceVRBHEntry << "RegionMetaDataTracker::WriteBackRange" << std::endl;
    return WriteBackRangeInternal(set, start, count, cto, iot);
}

// Does not commit: the returned status is WriteData's answer, and finishing the transaction is
// left to whoever holds iot.
StatusCode RegionMetaDataTracker::WriteBackRangeInternal(uint32_t set, uint64_t start, uint32_t count,
                                                         CacheTrackerObject& cto, IOTracker& iot)
{
    if (on(RMDTTraceVRBHEntry))
        RMDTTraceVRBHEntry << "RegionMetaDataTracker::WriteBackRangeInternal" << std::endl;
    if (on(RMDTTraceVRBLWrite))
        RMDTTraceVRBLWrite << "Write back range [" << start << "," << start + count - 1 << ") (" << "metadata"
                           << ")\n";
    CTOContext context("WriteBackRange(zoneMetaData)", cto, this);

    const RegionPlace at = placeOf(start);
    const uint16_t ld = static_cast<uint16_t>(set & 0xFFFF);
    if (on(RMDTTraceVRBLWrite))
        RMDTTraceVRBLWrite << "WriteBackRange: LogicalDisk=" << ld << ", RegionNumber=" << at.region
                           << ", RegionOffset" << at.offset << std::endl;

    StatusCode status = StatusCode::LastStatusCode;
    {
        // The journal gathers the sectors into the caller's transaction: the
        // copy shares its id, state and held locks, is marked as metadata and
        // names the range the journal keeps until the transaction commits.
        if (on(RMDTTraceVRBLWrite))
            RMDTTraceVRBLWrite << "Forking metaIOT for transaction id 0x" << std::hex << iot.getID() << std::dec
                               << std::endl;
        // Working on a copy keeps the flags and the cache reference set below off the caller's own
        // tracker, which may go on to carry other I/O. The copy ends with this block.
        IOTracker metaIOT(iot);
        // The new bits are added to those inherited from the caller, so none of its flags are
        // lost.
        metaIOT.setFlags(
            static_cast<uint8_t>(metaIOT.getFlags() | IOTracker::IOT_JOURNAL | IOTracker::IOT_NOT_COPIED));
        metaIOT.setCacheReference(&cto);
        status = RegionManager::GetInstance()->WriteData(ld, at.region, at.offset, cto.mWindow, metaIOT);
    }
    if (status != StatusCode::Success && on(RMDTTraceError))
        RMDTTraceError << "RegionMetaDataTracker::WriteBackRange: LogicalDisk=" << ld << " RegionNumber="
                       << at.region << " RegionOffset " << at.offset << " status " << status << std::endl;

    if (on(RMDTTraceVRBHExit))
        RMDTTraceVRBHExit << "RegionMetaDataTracker::WriteBackRange" << std::endl;
    return status;
}

int DumpRmSectCommandHandler(int argc, char** argv, std::ostream& out)
{
    SystemState* sm = SystemState::GetInstance();
    // Comes first because the region size used further down belongs to the loaded pack.
    if (!sm->packLoaded.load()) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    // argv[0] is the command itself, so this admits three to five arguments.
    if (argc < 4 || argc > 6) {
        printUsage(out);
        return -1;
    }
    // Base 0 accepts decimal, 0x hex and leading-zero octal: 0x10 is 16 and 010 is 8. Text that is
    // not a number reads as 0.
    const uint16_t ld = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 0));
    const unsigned long long region = std::strtoull(argv[2], nullptr, 0);
    const unsigned long long sector = std::strtoull(argv[3], nullptr, 0);
    unsigned long long count = 1;
    if (argc > 4)
        count = std::strtoull(argv[4], nullptr, 0);
    // The word is looked for only in fifth place, so the number of sectors has to be given along
    // with it.
    const bool fromDisk = argc > 5 && std::strncmp(argv[5], "fromdisk", 8) == 0;

    // A range the pool can never hold would wait for ever on it.
    if (count == 0 || count > RegionMetaDataTracker::kPoolBlocks) {
        // argv[4] exists here: without it count stays 1, which passes the test. Counts of 0 or 401
        // are refused, as is text that parses to 0.
        out << "rmdump: 1 to " << RegionMetaDataTracker::kPoolBlocks << " sectors (the cache's pool), not "
            << argv[4] << std::endl;
        return -1;
    }
    RegionMetaDataTracker* cache = sm->pRegionMetaDataTracker;
    if (cache == nullptr) {
        out << "rmdump: the region sector cache does not exist yet" << std::endl;
        return -1;
    }
    const uint64_t regionSectors = SystemDrivePackInfo.GetRegionSize() / RegionMetaDataTracker::kSectorSize;
    // Checked before the byte offset is formed: a sector past the region
    // must not wrap round to one inside it.
    uint64_t lba = 0;
    // The tests run left to right, so the casts are reached only with values already bounded. With
    // 512-byte sectors, sector 8388608 would be byte 4294967296, which truncates to offset 0.
    if (region > UINT32_MAX || sector >= regionSectors ||
        RegionManager::GetInstance()->GetLBA(lba, ld, static_cast<uint32_t>(region),
                                             static_cast<uint32_t>(sector * RegionMetaDataTracker::kSectorSize)) !=
            StatusCode::Success) {
        out << "Can't calculate valid RM LBA" << std::endl;
        return 0;
    }
    // The cache hands a range to the region of its first sector as one
    // transfer, which the region manager refuses when it runs on.
    if (count > regionSectors - sector) {
        // The subtraction in the test can't go below zero, since sector is already known to be
        // less than regionSectors. With 2048 sectors per region, sector 2040 allows 8 sectors but
        // not 9.
        out << "rmdump: sectors " << sector << " to " << sector + count - 1 << " run past the end of region "
            << region << " (" << regionSectors << " sectors)" << std::endl;
        return -1;
    }

    // Lossless, as count is at most kPoolBlocks by now.
    const uint32_t n = static_cast<uint32_t>(count);
    // An earlier dump leaves the console's stream in hex.
    out << std::dec << std::setfill(' ') << "Reading Logical Disk " << ld << " Region " << region << " Sector "
        << HexPrint(sector, 3) << "-" << HexPrint(sector + n - 1, 3) << " (" << n << " sectors) "
        << " DLBA = " << HexPrint(lba, 3) << " " << (fromDisk ? "via cache (and invalidate) " : "via cache ")
        << std::endl;
    IOTracker iot(IOTracker::READ_ONLY);
    // The logical disk selects the set, and the element number carries region and sector together.
    cache->dumpSectors(ld, RegionMetaDataTracker::ElementOf(static_cast<uint32_t>(region), sector), n, iot,
                       fromDisk, out);
    return 0;
}
