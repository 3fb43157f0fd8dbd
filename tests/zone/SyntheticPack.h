// Synthetic zones over real regions: a pack booted on two disks with a dozen
// committed regions to lay the zones' copies or columns over, and entries
// that name one region for every region row of a copy or column.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "RegionTestSupport.h"
#include "include/DrivePackInfo.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace zonedatatest {

constexpr uint32_t kSyntheticRegions = 12;

struct Pack
{
    std::vector<Region> regions;  // six on the first disk, then six on the second
    uint64_t rs = 0;
    uint64_t zs = 0;
};

// Boots on the root named by the environment variable.
inline Pack bootPack(const char* rootVariable)
{
    packtest::bootOnRoot(std::getenv(rootVariable), true);
    regiontest::check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    // The cases look at the hand-over of failed regions alone: no repair acts on it.
    LayoutManager::GetInstance()->Shutdown();
    Pack pack;
    const std::vector<uint16_t> lds = regiontest::loadedDisks();
    regiontest::check(lds.size() == 2, "two disks");
    for (uint16_t ld : lds)
        for (uint32_t r : regiontest::allocateCommitted(ld, kSyntheticRegions / 2))
            pack.regions.push_back({ld, r});
    pack.rs = SystemDrivePackInfo.GetRegionSize();
    pack.zs = SystemDrivePackInfo.GetZoneSize();
    return pack;
}

// Slots in groups of k (a mirror copy, or a column of a striped type); group
// j is regions[pick[j]] in every row, or region 0 when lost.
inline ZoneTable::ZoneTableEntry syntheticEntry(const Pack& pack, ZoneTable::ZoneTableEntry::RedundancyType type,
                                                const std::vector<uint32_t>& pick, const std::set<uint32_t>& lost = {})
{
    using Entry = ZoneTable::ZoneTableEntry;
    Entry e;
    e.Redundancy = type;
    e.SetFlag(Entry::InUse, true);
    const uint32_t d = e.GetStripeDataWidth();
    const uint32_t k = d > 0 ? Entry::RegionsPerCopy / d : Entry::RegionsPerCopy;
    const uint32_t groups = e.GetRegionCount() / k;
    regiontest::check(groups <= pick.size(), "enough regions");
    for (uint32_t j = 0; j < groups; ++j)
        for (uint32_t r = 0; r < k; ++r) {
            e.LogicalDisk[j * k + r] = pack.regions[pick[j]].LogicalDisk;
            e.RegionNumber[j * k + r] = lost.count(j) ? 0 : pack.regions[pick[j]].RegionNumber;
        }
    return e;
}

}  // namespace zonedatatest
