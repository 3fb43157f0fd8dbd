/*
 * Reads and writes zone metadata through a sector cache, and clears parts of a zone without it.
 * ReadThroughCache and WriteThroughCache share one path: check the range against the pool, lock
 * and look it up, copy between the caller's buffer and the cached window, write the range if asked
 * to, and unlock. ReadRangeNotPresent and WriteBackRange are the disk side, passing data to and
 * from the ZoneManager at 32-bit byte offsets. The zmdump console command prints sectors by way of
 * the same cache.
 */
#include "pack/ZoneMetaDataTracker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "buffers/CacheContexts.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/MemoryPool.h"
#include "mgmt/ConsoleNumber.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

Trace ZMDTTraceEntry("zmdtracker", "vrbh", "entry", false);
Trace ZMDTTraceExit("zmdtracker", "vrbh", "entry", false);
Trace ZMDTTraceRead("zmdtracker", "vrbl", "read", false);
Trace ZMDTTraceWrite("zmdtracker", "vrbl", "write", false);
Trace ZMDTTraceFlow("zmdtracker", "vrbm", "flow", false);
Trace ZMDTTraceError("zmdtracker", "error", "flow", true);

namespace {

constexpr uint32_t kClearChunkSectors = 128;

// The zone manager takes 32-bit byte offsets: a range reaching past 4 GiB of
// its zone would wrap round to the zone's start.
bool withinByteOffsets(uint64_t startSector, uint64_t sectorCount)
{
    constexpr uint64_t kLimit = (uint64_t(1) << 32) / ZoneMetaDataTracker::kSectorSize;
    // With 512-byte sectors the limit is 8388608: from sector 8388600 a count of 8 passes and 9
    // does not. Subtracting from the limit, which the first test keeps from going below zero,
    // avoids the sum of start and count, which could overflow for a huge start.
    return startSector <= kLimit && sectorCount <= kLimit - startSector;
}

// Callers ask before they stream, so a trace that is off costs no formatting.
bool on(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

void traceError(const char* text)
{
    if (on(ZMDTTraceError))
        ZMDTTraceError << text << std::endl;
}

void printUsage(std::ostream& out)
{
    out << "You must specify the zone, sector & number of sectors.\n"
        << "Specify 'fromdisk' to skip the cache.\n"
        << "zmdump <Zone> <Sector> [<numSectors>=1] [fromdisk]" << std::endl;
}

ConsoleCommand zmdumpCommand("zmdump", "read designated Zone, Sector number and numSectors",
                             zmdumpCommandHandler);

}  // namespace

ZoneMetaDataTracker::ZoneMetaDataTracker() : CacheRangeTracker("lZMDTLock", kPoolBlocks, kBlockSize) {}

ZoneMetaDataTracker::~ZoneMetaDataTracker() = default;

// A range the pool could never hold would end in a fatal assertion of the pool
// (or wait for ever with its own pieces locked): refuse it before locking.
StatusCode ZoneMetaDataTracker::CheckPoolFit(uint32_t zone, uint64_t sector, uint32_t sectorCount)
{
    // The range check goes first, so a bad zone or sector keeps its own status and only a valid
    // range is refused for its length. Exactly kMaxSectors is still accepted.
    const StatusCode status = IsSetAndRangeValid(zone, sector, sectorCount);
    if (status == StatusCode::Success && sectorCount > kMaxSectors)
        return StatusCode::CACHE_InvalidLength;
    return status;
}

StatusCode ZoneMetaDataTracker::ReadThroughCache(void* buf, uint32_t sectorCount, uint32_t zone,
                                                 uint32_t byteOffset, IOTracker& iot)
{
    if (on(ZMDTTraceRead))
        ZMDTTraceRead << "Reading data through cache from Zone " << zone << " offset " << byteOffset
                      << " sectorCount " << sectorCount << std::endl;
    return throughCache(static_cast<uint8_t*>(buf), sectorCount, zone, byteOffset, iot, false);
}

StatusCode ZoneMetaDataTracker::WriteThroughCache(void* buf, uint32_t sectorCount, uint32_t zone,
                                                  uint32_t byteOffset, IOTracker& iot)
{
    if (on(ZMDTTraceWrite))
        ZMDTTraceWrite << "Writing data through cache from Zone " << zone << " offset " << byteOffset
                       << " sectorCount " << sectorCount << std::endl;
    return throughCache(static_cast<uint8_t*>(buf), sectorCount, zone, byteOffset, iot, true);
}

StatusCode ZoneMetaDataTracker::throughCache(uint8_t* buf, uint32_t sectorCount, uint32_t zone, uint32_t byteOffset,
                                             IOTracker& iot, bool write)
{
    Trace& trace = write ? ZMDTTraceWrite : ZMDTTraceRead;
    // The low nine bits of the offset are not used.
    const uint64_t sector = byteOffset / kSectorSize;
    // Offsets 4608 and 4700 both mean sector 9. On failure the method returns without unlocking;
    // only a successful lookup leaves a range to release.
    StatusCode lookup = CheckPoolFit(zone, sector, sectorCount);
    CacheTrackerObject* cto = nullptr;
    // Both ways read what is not cached: a write overwrites it afterwards.
    if (lookup == StatusCode::Success)
        lookup = LockAndLookupRange(zone, sector, sectorCount, cto, iot, 0);
    if (lookup != StatusCode::Success) {
        traceError("Error during cache lookup");
        return lookup;
    }
    // The caller's buffer has to hold sectorCount whole elements. The copy runs while the range is
    // locked, in the direction that write gives.
    CopyThroughWindow(cto->mWindow, buf, GetElementSize() * sectorCount, write, trace);
    // A failed write does not return at once: its status is kept until the range is unlocked,
    // since a range left locked would block later users. cto is not touched after UnlockRange.
    const StatusCode status = write ? WriteRange(*cto, iot) : lookup;
    if (on(trace))
        trace << "Unlocking data chunk in cache" << std::endl;
    UnlockRange(*cto);
    return status;
}

StatusCode ZoneMetaDataTracker::ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                                    bool /*queued*/)
{
    CROContext context("ReadRangeNotPresent(zoneMetaData)", cro, this);
    const uint64_t start = cro.mStoredBase;
    const uint32_t count = cro.mStoredLength;
    if (on(ZMDTTraceFlow))
        ZMDTTraceFlow << "ReadRangeNotPresent: Zone=" << set << ", sector=" << start << ", count=" << count
                      << std::endl;
    // Without this, sector 8388608 would become byte offset 0 in the cast below and the start of
    // the zone would be cached in its place.
    if (!withinByteOffsets(start, count))
        return StatusCode::CACHE_InvalidRange;

    return FillRangeFromPool(cro, [&](DataWindow& window) {
        return ZoneManager::GetInstance()->ReadData(set, static_cast<uint32_t>(start * GetElementSize()), window, iot);
    });
}

StatusCode ZoneMetaDataTracker::WriteBackRange(uint32_t set, uint64_t start, uint32_t /*count*/,
                                               CacheTrackerObject& cto, IOTracker& iot)
{
    CTOContext context("WriteBackRange(zoneMetaData)", cto, this);
    // The count is not needed, since the window of cto carries the length to write.
    const uint32_t byteOffset = static_cast<uint32_t>(start * GetElementSize());
    if (on(ZMDTTraceFlow))
        ZMDTTraceFlow << "WriteBackRange: Zone=" << set << ", offset=" << byteOffset << std::endl;

    // The journal gathers every disk write the zone manager makes for the
    // range into the caller's transaction: the copy shares its id and state,
    // adds the journal flag and names the range the journal keeps dirty.
    IOTracker metaIOT(iot);
    metaIOT.setCacheReference(&cto);
    // The journal bit is added to the caller's flags rather than replacing them, and only on the
    // copy, so the caller's own tracker does not gain it.
    metaIOT.setFlags(static_cast<uint8_t>(metaIOT.getFlags() | IOTracker::IOT_JOURNAL));
    return ZoneManager::GetInstance()->WriteData(set, byteOffset, cto.mWindow, metaIOT);
}

StatusCode ZoneMetaDataTracker::ClearZoneSection(uint32_t zone, uint64_t startSector, uint32_t sectorCount,
                                                 IOTracker& iot)
{
    // Checks the whole range once, so the offset of no chunk below can wrap.
    if (!withinByteOffsets(startSector, sectorCount))
        return StatusCode::CACHE_InvalidRange;
    InvalidateRange(zone, startSector, sectorCount, iot);  // nothing of the range may stay cached
    const uint32_t bufferBytes = kClearChunkSectors * kSectorSize;
    auto* zeros = static_cast<uint8_t*>(ovuMemalign(32, bufferBytes));
    if (zeros == nullptr)
        return StatusCode::InternalError;
    std::memset(zeros, 0, bufferBytes);
    ZoneManager* zm = ZoneManager::GetInstance();
    // 300 sectors go out as 128, 128 and 44. A count of 0 writes nothing but still flushes the
    // zone.
    while (sectorCount > 0) {
        const uint32_t chunk = std::min(kClearChunkSectors, sectorCount);
        StatusCode rc;
        {
            // The caller's tracker unchanged: the zeros go straight to the disks.
            DataStore* store = new DataStore(zeros, chunk * kSectorSize);
            DataWindow window(*store, 0, chunk * kSectorSize);
            // Gives up the creator's reference, leaving the window as the holder. Both are gone at
            // the end of this block, before zeros is freed; a store that lived longer would point
            // into freed memory.
            store->DecRef();
            rc = zm->WriteData(zone, static_cast<uint32_t>(startSector * kSectorSize), window, iot);
        }
        // Chunks already written stay zero, later ones are not touched, and no flush is made.
        if (rc != StatusCode::Success) {
            ovuFree(zeros);
            traceError("Clearing zone - write failed");
            return rc;
        }
        startSector += chunk;
        sectorCount -= chunk;
    }
    ovuFree(zeros);
    const StatusCode rc = zm->FlushZone(zone, iot);
    if (rc != StatusCode::Success)
        traceError("Clearing zone - flush failed");
    return rc;
}

int zmdumpCommandHandler(int argc, char** argv, std::ostream& out)
{
    SystemState* sm = SystemState::GetInstance();
    if (!sm->packLoaded.load()) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    if (argc < 2 || argc > 5) {
        printUsage(out);
        return -1;
    }
    // Base 0 takes decimal, hex with 0x, or octal with a leading 0.
    const unsigned long zone = std::strtoul(argv[1], nullptr, 0);
    uint64_t sector = 0;
    if (argc > 2 && !consoleLbaArgument(argv[2], sector)) {
        printUsage(out);
        return -1;
    }
    unsigned long count = 1;
    if (argc > 3)
        count = std::strtoul(argv[3], nullptr, 0);
    // The cache's pool holds no more; a larger range would wait for ever on it.
    if (count == 0 || count > ZoneMetaDataTracker::kMaxSectors) {
        // argv[3] exists here: without it the count is 1 and passes the test. Text that is no
        // number turns into 0 and ends up here too.
        out << "zmdump: 1 to " << ZoneMetaDataTracker::kMaxSectors << " sectors (the cache's pool), not "
            << argv[3] << std::endl;
        return -1;
    }
    // Tested before the cast to 32 bits, where zone 4294967296 would turn into zone 0.
    if (zone > UINT32_MAX) {
        out << "zmdump: no zone " << argv[1] << std::endl;
        return -1;
    }
    const bool fromDisk = argc > 4 && std::strncmp(argv[4], "fromdisk", 8) == 0;
    ZoneMetaDataTracker* cache = sm->pZoneMetaDataTracker;
    if (cache == nullptr) {
        out << "zmdump: the zone metadata cache does not exist yet" << std::endl;
        return -1;
    }
    const uint32_t n = static_cast<uint32_t>(count);
    // The last sector shown is inclusive: 8 sectors from sector 16 run to sector 23.
    out << std::dec << std::setfill(' ') << "Reading Zone " << zone << " Sector " << HexPrint(sector, 3) << "-"
        << HexPrint(sector + n - 1, 3) << " (" << n << " sectors) "
        << (fromDisk ? "via cache (and invalidate) " : "via cache ") << std::endl;
    IOTracker iot(IOTracker::READ_ONLY);
    cache->dumpSectors(static_cast<uint32_t>(zone), sector, n, iot, fromDisk, out);
    return 0;
}
