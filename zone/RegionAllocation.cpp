// Handing regions out and taking them back. Every change is written through to
// both metadata copies, limited to the bitmap sectors it touched, and becomes
// durable with the caller's transaction.

#include "zone/RegionManager.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "pack/DiskPackManager.h"
#include "util/IOTracker.h"

// Runs change on the disk's map under the exclusive lock. It is called only with a map that
// exists, so the lambdas passed in need no null check, and its status is the result.
StatusCode RegionManager::changeMap(uint16_t ld, IOTracker& iot,
                                    const std::function<StatusCode(LogicalDiskMap*)>& change)
{
    // Refused before the lock is requested, so read-only mode leaves the lock and the map alone.
    if (!mReadWriteMode.load())
        return StatusCode::ReadOnlyMode;
    // Held until the transaction commits: its changes are never interleaved
    // with another's.
    const StatusCode locked = RMldMapLock.LockExclusiveExtending(iot);
    // A lock that was not obtained must not be released, so this path leaves before the release
    // below.
    if (locked != StatusCode::Success)
        return locked;
    LogicalDiskMap* map = FindLogicalDisk(ld);
    const StatusCode rc = map ? change(map) : StatusCode::DiskNotPresent;
    RMldMapLock.LockReleaseExtending();
    return rc;
}

StatusCode RegionManager::AllocateRegions(uint16_t ld, uint16_t count, uint32_t* regions, bool metadata,
                                          IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    // When the point fires, the call ends with the status in rc before the lock is taken or a
    // region is touched.
    if (apiPointFires(ApiAllocateRegions, StatusCode::RM_NotEnoughFree, rc))
        return rc;
    return changeMap(ld, iot,
                     [&](LogicalDiskMap* map) { return AllocateRegions(map, count, regions, metadata, iot); });
}

// Expects the caller to hold the map lock exclusively, as changeMap does. It searches the bitmap
// from a cursor, wraps once at the end of the disk, and marks regions as it finds them.
StatusCode RegionManager::AllocateRegions(LogicalDiskMap* map, uint16_t count, uint32_t* regions, bool metadata,
                                          IOTracker& iot)
{
    const uint16_t ld = map->logicalDisk;
    rmTraceVrbmFlow << ">>>> RM::AllocateRegions (internal): " << ld << " RegionCount: " << count << std::endl;
    RegionMetaData& md = *map->metaData;
    // Tested before any bit is set, so a request that is too large changes neither bitmap nor
    // cursor. The zeros tell the caller it got nothing, as region 0 is never handed out.
    if (count > md.freeCount) {
        for (uint16_t i = 0; i < count; ++i)
            regions[i] = 0;
        rmTraceVrbmFlow << "<<<< RM::AllocateRegions (internal): " << ld << " Status: RM_NotEnoughFree" << std::endl;
        return StatusCode::RM_NotEnoughFree;
    }
    const uint32_t total = map->getRegionCount();
    // A reference, so the assignment after the search moves the real cursor. Metadata and user
    // data have their own starting points but share one bitmap and one free count.
    uint32_t& cursor = metadata ? md.firstFreeMDRegion : md.firstFreeRegion;
    // A cursor left beyond the disk (a header's allocation base, a full disk)
    // starts the turn at region 0 instead of reading past the bitmap.
    const uint32_t start = cursor < total ? cursor : 0;
    uint32_t r = start;
    uint16_t found = 0;
    uint32_t lowest = total;
    uint32_t highest = 0;
    // A request for nothing must not take a region on its way out.
    if (total != 0 && count != 0) {
        // The test comes at the end because r equals start on entry. With 10 regions, cursor 8,
        // count 3 and only 8, 1 and 2 free, the walk takes 8, passes 9 and 0, takes 1 and 2, and
        // leaves the cursor at 3.
        do {
            if (!md.bitmap->isSet(r)) {
                // Set at once, while lowest and highest record which part of the bitmap must be
                // written.
                md.bitmap->set(r);
                regions[found++] = r;
                lowest = r < lowest ? r : lowest;
                highest = r > highest ? r : highest;
            }
            r = r + 1 == total ? 0 : r + 1;
        } while (found < count && r != start);
    }
    if (found == count) {
        cursor = r;
        md.freeCount -= count;
        RegionAllocates += count;
        // A wrapped search can find its lowest region last, so the range comes from the smallest
        // and largest numbers and not from the first and last entries.
        const uint32_t first = found ? rm::bitmapSector(lowest) : 0;
        const uint32_t last = found ? rm::bitmapSector(highest) : 0;
        // Both ends are included, hence the + 1. Sectors between them are written too, even if no
        // bit in them changed.
        return WriteRMMD(map, static_cast<uint16_t>(first), static_cast<uint16_t>(last - first + 1), iot);
    }
    rmTraceAllError << "<<<< RM::AllocateRegions (internal): " << ld
                    << " failed to allocate all required regions after a rescan. We hit the end of the bitmap!"
                    << std::endl;
    // Reached when the free count promised more than the bitmap holds. Entries before found keep
    // the regions already marked; the rest become 0.
    for (uint16_t i = found; i < count; ++i)
        regions[i] = 0;
    // The walk has covered the whole bitmap and taken every clear bit, so zero is now the true
    // count.
    md.freeCount = 0;
    WriteRMMD(map, 0, 65535, iot);
    return StatusCode::InternalError;
}

StatusCode RegionManager::FreeRegions(uint16_t ld, uint16_t count, uint32_t* regions, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiPointFires(ApiFreeRegions, StatusCode::RM_RegionNotAllocated, rc))
        return rc;
    return changeMap(ld, iot, [&](LogicalDiskMap* map) { return FreeRegions(map, count, regions, iot); });
}

// Works in two passes: the first checks all entries, the second clears the bits. An error return
// from the checks therefore leaves the map as it was.
StatusCode RegionManager::FreeRegions(LogicalDiskMap* map, uint16_t count, uint32_t* regions, IOTracker& iot)
{
    const uint16_t ld = map->logicalDisk;
    rmTraceVrbmFlow << ">>>> RM::FreeRegions (internal): " << ld << " RegionCount: " << count << std::endl;
    RegionMetaData& md = *map->metaData;
    const uint32_t total = map->getRegionCount();
    // Nothing changes unless every entry can be freed.
    for (uint16_t i = count; i-- > 0;) {
        const uint32_t r = regions[i];
        // Must come before the bitmap is asked, since a number beyond the disk has no bit there.
        if (r >= total) {
            rmTraceAllError << ">>>> RM::FreeRegions (internal): " << ld << " region number " << r << " too large!"
                            << std::endl;
            return StatusCode::RM_RegionNumberInvalid;
        }
        // Region 0 holds the disk's own records and is never handed out.
        if (r == 0) {
            rmTraceAllError << ">>>> RM::FreeRegions (internal): " << ld << " region 0 is never freed" << std::endl;
            return StatusCode::RM_RegionNumberInvalid;
        }
        if (!md.bitmap->isSet(r)) {
            rmTraceAllError << ">>>> RM::FreeRegions (internal): " << ld
                            << " Status: RM_RegionNotAllocated for region: " << r << std::endl;
            return StatusCode::RM_RegionNotAllocated;
        }
    }
    // A region listed twice would be counted free twice.
    std::vector<uint32_t> sorted(regions, regions + count);
    // Sorting a copy keeps the caller's order and puts equal numbers side by side: {7, 3, 7}
    // becomes {3, 7, 7} and 7 is reported. The first pass cannot notice this, because no bit is
    // cleared until later.
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
        rmTraceAllError << ">>>> RM::FreeRegions (internal): " << ld
                        << " Status: RM_RegionNotAllocated for region: " << *twice << " (listed twice)" << std::endl;
        return StatusCode::RM_RegionNotAllocated;
    }
    // The first entry seeds both ends of the range, and the loop widens it. An empty list uses
    // sector 0 without reading regions[0].
    uint32_t first = count ? rm::bitmapSector(regions[0]) : 0;
    uint32_t last = first;
    for (uint16_t i = count; i-- > 0;) {
        const uint32_t r = regions[i];
        md.bitmap->clear(r);
        // The cursor only moves down here: at 40, freeing 12 and 55 sets it to 12. The metadata
        // cursor stays, but its search wraps and still reaches the freed regions.
        if (r < md.firstFreeRegion)
            md.firstFreeRegion = r;
        const uint32_t sector = rm::bitmapSector(r);
        first = sector < first ? sector : first;
        last = sector > last ? sector : last;
    }
    // Correct only because duplicates and free regions were turned away above; each entry stands
    // for exactly one cleared bit.
    md.freeCount += count;
    const StatusCode rc =
        WriteRMMD(map, static_cast<uint16_t>(first), static_cast<uint16_t>(last - first + 1), iot);
    RegionFrees += count;
    rmTraceVrbmFlow << "<<<< RM::FreeRegions (internal): " << ld << " Status " << rc << std::endl;
    return rc;
}

StatusCode RegionManager::SetAsAllocated(uint16_t ld, uint32_t region, IOTracker& iot)
{
    return changeMap(ld, iot, [&](LogicalDiskMap* map) {
        RegionMetaData& md = *map->metaData;
        // The range test comes first so that the bitmap is not read past its end. A region already
        // taken gets the same status as one that does not exist. The explicit StatusCode gives
        // both returns of the lambda one type.
        if (region >= map->getRegionCount() || md.bitmap->isSet(region))
            return StatusCode(StatusCode::RM_RegionNumberInvalid);
        md.bitmap->set(region);
        // Bitmap and free count change together. The cursors can stay, because a search steps over
        // set bits.
        --md.freeCount;
        ++RegionAllocates;
        return WriteRMMD(map, static_cast<uint16_t>(rm::bitmapSector(region)), 1, iot);
    });
}

StatusCode RegionManager::IsAllocated(uint16_t ld, uint32_t region, bool& allocated, IOTracker& iot)
{
    // The shared lock lasts for this scope, so each return below releases it, and the map cannot
    // be changed during the lookup.
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    LogicalDiskMap* map = FindLogicalDisk(ld);
    if (!map) {
        rmTraceAllError << "RM::IsAllocated: LD=" << ld << " is not present" << std::endl;
        return StatusCode::DiskNotPresent;
    }
    if (region >= map->getRegionCount()) {
        rmTraceAllError << "RM::IsAllocated (internal): " << ld << " region " << region << " too large!" << std::endl;
        return StatusCode::RM_RegionNumberInvalid;
    }
    // Written only on success; after an error the caller's value is the old one.
    allocated = map->metaData->bitmap->isSet(region);
    rmTraceVrbhFlow << "RM::IsAllocated: LD=" << ld << " RN=" << region << " is "
                    << (allocated ? "allocated" : "free") << std::endl;
    return StatusCode::Success;
}

StatusCode RegionManager::IncrementBadRegionCount(uint16_t ld, IOTracker& iot)
{
    return changeMap(ld, iot, [&](LogicalDiskMap* map) {
        // Only the header's counter grows. Bitmap and free count are untouched, so the write asks
        // for no bitmap sectors.
        map->metaData->header.unavailRegions += 1;
        return WriteRMMD(map, 0, 0, iot);
    });
}

StatusCode RegionManager::GetFreeRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    LogicalDiskMap* map = FindLogicalDisk(ld);
    // An absent disk gives 0 along with DiskNotPresent, so count is defined on both paths.
    count = map ? map->metaData->freeCount : 0;
    return map ? StatusCode::Success : StatusCode::DiskNotPresent;
}

StatusCode RegionManager::GetAvailableRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    LogicalDiskMap* map = FindLogicalDisk(ld);
    if (!map) {
        count = 0;
        return StatusCode::DiskNotPresent;
    }
    // Counts the regions the disk can offer in total, not those free now: allocated ones are
    // included. With 1000 regions, 2 unavailable and two zone-table copies on this disk, the
    // result is 1000 - 2 - 2 = 996.
    count = map->getRegionCount() - map->metaData->header.unavailRegions;
    for (uint32_t copy = 0; copy < 3; ++copy) {
        uint16_t zisLd = 0;
        uint32_t zisRegion = 0;
        // A copy counts only if its place is known, its region is not 0 and it lies on this disk.
        // A failed query just leaves the count as it is.
        if (mDiskPackManager->getZMInfo(copy, zisLd, zisRegion, iot) == StatusCode::Success && zisRegion != 0 &&
            zisLd == ld)
            --count;
    }
    return StatusCode::Success;
}

StatusCode RegionManager::GetUnavailRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    LogicalDiskMap* map = FindLogicalDisk(ld);
    if (!map) {
        rmTraceAllError << "RM::GetUnavailRegionCount: LD=" << ld << " is not present" << std::endl;
        // count is left unset here, unlike in the other count queries, which store 0 for an absent
        // disk.
        return StatusCode::DiskNotPresent;
    }
    count = map->metaData->header.unavailRegions;
    return StatusCode::Success;
}

StatusCode RegionManager::GetTotalRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    LogicalDiskMap* map = FindLogicalDisk(ld);
    // The full number of regions, with region 0 and the unavailable ones included.
    count = map ? map->getRegionCount() : 0;
    return map ? StatusCode::Success : StatusCode::DiskNotPresent;
}

