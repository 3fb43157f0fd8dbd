/*
 * Picks a logical disk in two steps: BuildFreeRegions takes a snapshot of the free counts, and a
 * function in disksel chooses from that array alone, with no further lookup. The three entry
 * points at the end join the two steps, so each call reads fresh counts. The output ld is written
 * just before Success is returned.
 */
#include "zone/DiskSelection.h"

#include <algorithm>

#include "pack/DiskPackManager.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"

std::vector<FreeRegions> BuildFreeRegions(IOTracker& iot)
{
    std::vector<uint16_t> lds;
    DiskPackManager::GetInstance()->getAvailableDiskList(lds, iot);
    std::vector<FreeRegions> disks;
    disks.reserve(lds.size());
    RegionManager* rm = RegionManager::GetInstance();
    // The list's order carries over into the result, and the selections below give a tie to the
    // earlier entry, so reordering here would change which disk wins.
    for (uint16_t ld : lds) {
        // A disk the region manager does not hold answers 0; its status says no more.
        uint32_t count = 0;
        rm->GetFreeRegionCount(ld, count, iot);
        disks.push_back({ld, count});
    }
    return disks;
}

void SortFreeRegions(std::vector<FreeRegions>& disks)
{
    std::stable_sort(disks.begin(), disks.end(), FreeRegionsComparer());
}

namespace disksel {

// Sorts a copy, so the caller's array keeps its order. With counts 5, 9, 9 for disks 0, 1, 2 the
// sorted order is 1, 2, 0: minFree 9 gives disk 1, minFree 10 gives OutOfSpace.
StatusCode selectMostFree(const std::vector<FreeRegions>& disks, uint16_t& ld, uint64_t minFree)
{
    std::vector<FreeRegions> sorted(disks);
    SortFreeRegions(sorted);
    if (sorted.empty() || sorted.front().freeCount < minFree)
        return StatusCode::OutOfSpace;
    ld = sorted.front().logicalDisk;
    return StatusCode::Success;
}

StatusCode selectExcluding(const std::vector<FreeRegions>& disks, uint16_t& ld, uint32_t excludedCount,
                           const uint16_t* excluded, uint64_t minFree)
{
    // One pass without sorting; the strict comparison below keeps the first of equal counts, the
    // same winner the stable sort would give.
    const FreeRegions* choice = nullptr;
    for (const FreeRegions& d : disks) {
        // A null list excludes nothing, whatever excludedCount says.
        if (excluded && std::find(excluded, excluded + excludedCount, d.logicalDisk) != excluded + excludedCount)
            continue;
        // The first qualifying disk is the choice even with no free region
        // (minFree 0), so that Success always names a disk.
        if (d.freeCount >= minFree && (!choice || d.freeCount > choice->freeCount))
            choice = &d;
    }
    if (!choice)
        return StatusCode::OutOfSpace;
    ld = choice->logicalDisk;
    return StatusCode::Success;
}

StatusCode selectPreferring(const std::vector<FreeRegions>& disks, uint16_t& ld, uint16_t avoid1, uint16_t avoid2,
                            bool allowAvoided, uint64_t minFree)
{
    std::vector<FreeRegions> sorted(disks);
    SortFreeRegions(sorted);
    // With free counts 5, 9, 3 on disks 0, 1, 2 and only disk 1 avoided, minFree 4 gives disk 0.
    // At minFree 6 only disk 1 has room, and it is reached only through the fallback.
    for (const FreeRegions& d : sorted)
        if (d.logicalDisk != avoid1 && d.logicalDisk != avoid2 && d.freeCount >= minFree) {
            ld = d.logicalDisk;
            return StatusCode::Success;
        }
    if (!allowAvoided)
        return StatusCode::OutOfSpace;
    // Falling back onto a disk that already holds a copy; only one that is
    // available, or a copy could be placed on a disk that is not there.
    for (uint16_t avoided : {avoid1, avoid2})
        for (const FreeRegions& d : disks)
            if (d.logicalDisk == avoided && d.freeCount >= minFree) {
                ld = avoided;
                return StatusCode::Success;
            }
    return StatusCode::OutOfSpace;
}

}  // namespace disksel

StatusCode SelectDisk(uint16_t& ld, uint16_t minFree, IOTracker& iot)
{
    return disksel::selectMostFree(BuildFreeRegions(iot), ld, minFree);
}

StatusCode SelectDiskWithExclusionList(uint16_t& ld, uint32_t excludedCount, uint16_t* excluded, uint16_t minFree,
                                       IOTracker& iot)
{
    return disksel::selectExcluding(BuildFreeRegions(iot), ld, excludedCount, excluded, minFree);
}

StatusCode SelectDiskWithPreference(uint16_t& ld, uint16_t& avoid1, uint16_t& avoid2, bool allowAvoided,
                                    uint16_t minFree, IOTracker& iot)
{
    return disksel::selectPreferring(BuildFreeRegions(iot), ld, avoid1, avoid2, allowAvoided, minFree);
}
