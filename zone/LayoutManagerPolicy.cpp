// Stand-ins for the relayout and rebalance policies until they are written:
// the scans find nothing to do. The file's owner replaces it whole.
#include <ostream>

#include "zone/DiskSelection.h"
#include "zone/LayoutManager.h"

std::atomic<uint8_t> LayoutManager::s_flaggedScanDone{0};

void LayoutManager::RelayoutFlagged(std::ostream&)
{
    s_flaggedScanDone.store(1);
}

void LayoutManager::RelayoutSelfMirrored() {}

bool LayoutManager::RelayoutEfficiency(std::ostream&)
{
    return false;
}

bool LayoutManager::RelayoutDiskFull(std::ostream&)
{
    return false;
}

void LayoutManager::RebalanceDisks() {}

StatusCode LayoutManager::CheckZoneForRelayout(unsigned long, bool& relayout)
{
    relayout = false;
    return StatusCode::Success;
}

unsigned int LayoutManager::RelayoutPriorityRule(bool countsRead, unsigned long physicalFree,
                                                 unsigned long allocated, unsigned long potential)
{
    if (!countsRead || physicalFree <= 20)
        return 4;
    if (physicalFree + allocated > potential)
        return 1;
    const unsigned long left = (potential - (physicalFree + allocated)) * 100 / potential;
    return left >= 5 ? 4 : static_cast<unsigned int>(left * 4 / 5 + 1);
}

bool LayoutManager::DisksImbalanced(const std::vector<FreeRegions>& sorted, uint64_t leastFreeAvailable)
{
    if (sorted.size() < 2)
        return false;
    uint64_t total = 0;
    for (const FreeRegions& d : sorted)
        total += d.freeCount;
    return leastFreeAvailable >= sorted.back().freeCount + 24 && total > 96 && sorted.front().freeCount > total / 2;
}

bool LayoutManager::RedCapacityTest(uint32_t potential, uint32_t allocated, uint32_t highWatermark)
{
    const uint32_t share = potential == 0 ? 0 : allocated * 100 / potential;
    return allocated >= potential && share >= highWatermark / 100;
}
