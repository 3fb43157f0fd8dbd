#ifndef OVU_ZONE_DISKSELECTION_H
#define OVU_ZONE_DISKSELECTION_H

// Choosing the logical disk for one new region (a zone table copy, a patched
// zone region). Only the available disks of the pack are looked at, each
// with its count of free regions; nothing is allocated or reserved, so the
// allocation that follows reports any shortage itself.
//
// Each selection answers Success with the disk in ld, or OutOfSpace and
// leaves ld alone. The free counts are read one disk at a time under the
// region manager's shared lock, on behalf of the caller's tracker.

#include <cstdint>
#include <vector>

#include "include/StatusCode.h"

class IOTracker;

// One available logical disk and its free regions.
struct FreeRegions
{
    uint16_t logicalDisk = 0;
    uint64_t freeCount = 0;
};

// Most free first. Arrays are built in ascending logical-disk order and sorted
// stably with it, so among equal counts the lower disk stays ahead.
struct FreeRegionsComparer
{
    bool operator()(const FreeRegions& a, const FreeRegions& b) const { return a.freeCount > b.freeCount; }
};

// The available disks with their free counts, in ascending logical-disk order;
// a disk the region manager has not loaded counts 0.
std::vector<FreeRegions> BuildFreeRegions(IOTracker& iot);
// Most free first, equal counts kept in the order given.
void SortFreeRegions(std::vector<FreeRegions>& disks);

// The disk with most free regions, when it has at least minFree.
StatusCode SelectDisk(uint16_t& ld, uint16_t minFree, IOTracker& iot);
// The same among the disks that are not one of excluded[0..excludedCount).
StatusCode SelectDiskWithExclusionList(uint16_t& ld, uint32_t excludedCount, uint16_t* excluded, uint16_t minFree,
                                       IOTracker& iot);
// The same among the disks that are neither avoid1 nor avoid2; when none has
// room and allowAvoided is set, avoid1 and then avoid2 if they are available
// and have at least minFree.
StatusCode SelectDiskWithPreference(uint16_t& ld, uint16_t& avoid1, uint16_t& avoid2, bool allowAvoided,
                                    uint16_t minFree, IOTracker& iot);

// The choices above made on a given array (ascending logical-disk order, as
// BuildFreeRegions gives it), for callers that already hold one.
namespace disksel {
StatusCode selectMostFree(const std::vector<FreeRegions>& disks, uint16_t& ld, uint64_t minFree);
StatusCode selectExcluding(const std::vector<FreeRegions>& disks, uint16_t& ld, uint32_t excludedCount,
                           const uint16_t* excluded, uint64_t minFree);
StatusCode selectPreferring(const std::vector<FreeRegions>& disks, uint16_t& ld, uint16_t avoid1, uint16_t avoid2,
                            bool allowAvoided, uint64_t minFree);
}  // namespace disksel

#endif
