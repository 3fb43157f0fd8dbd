// The zone manager's choice of redundancy type for a new zone and the
// placement of its regions, one column of the layout per logical disk.

#include <algorithm>
#include <cstdio>

#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "sim/platform.h"
#include "util/IOTracker.h"
#include "zone/DiskSelection.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTableInternal.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZR_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

// One row of the choice: the type, what it needs of the policy, and the
// number of disks that must each have at least n * multiple / divisor free
// regions beyond the reserve.
struct ChoiceRow
{
    Entry::RedundancyType type;
    bool striped;
    bool dual;
    bool selfMirrored;
    uint32_t disks;
    uint32_t multiple;
    uint32_t divisor;
};

// Widest stripe first; dual parity and the three-way mirror only while dual
// redundancy is in force, the others only while it is not.
constexpr ChoiceRow kRows[] = {
    {Entry::DRStripe10, true, true, false, 10, 1, 8},
    {Entry::DRStripe8, true, true, false, 8, 1, 6},
    {Entry::DRStripe6, true, true, false, 6, 1, 4},
    {Entry::DRStripe5, true, true, false, 5, 1, 3},
    {Entry::DRStripe4, true, true, false, 4, 1, 2},
    {Entry::HStripe9, true, false, false, 9, 1, 8},
    {Entry::HStripe7, true, false, false, 7, 1, 6},
    {Entry::HStripe5, true, false, false, 5, 1, 4},
    {Entry::HStripe4, true, false, false, 4, 1, 3},
    {Entry::HStripe3, true, false, false, 3, 1, 2},
    {Entry::Mirrored3, false, true, false, 3, 1, 1},
    {Entry::Mirrored, false, false, false, 2, 1, 1},
    {Entry::SelfMirrored, false, false, true, 1, 2, 1},
};

}  // namespace

uint32_t ZoneManager::RegionsPerCopy()
{
    if (!SystemDrivePackInfo.mZoneSet || !SystemDrivePackInfo.mRegionSet ||
        SystemDrivePackInfo.GetRegionSize() == 0)
        return 0;
    return SystemDrivePackInfo.GetZoneSize() / SystemDrivePackInfo.GetRegionSize();
}

bool ZoneManager::ChooseRedundancy(const std::vector<FreeRegions>& sorted, const RedundancyPolicy& policy,
                                   RedundancyType& type)
{
    const uint32_t n = policy.regionsPerCopy;
    if (n == 0)
        return false;
    std::vector<uint64_t> free;
    free.reserve(sorted.size());
    for (const FreeRegions& d : sorted)
        free.push_back(d.freeCount > ReservedRegions ? d.freeCount - ReservedRegions : 0);

    for (const ChoiceRow& row : kRows) {
        if (row.striped && !policy.allowStriped)
            continue;
        if (row.dual != policy.dual || (row.selfMirrored && !policy.selfMirrored))
            continue;
        if (free.size() < row.disks)
            continue;
        const uint64_t need = uint64_t(n / row.divisor) * row.multiple;
        if (std::all_of(free.begin(), free.begin() + row.disks, [need](uint64_t c) { return c >= need; })) {
            type = row.type;
            return true;
        }
    }
    return false;
}

bool ZoneManager::ZoneLayout(RedundancyType type, uint32_t n, uint32_t& columns, uint32_t& perColumn)
{
    switch (type) {
    case Entry::None:
        columns = 1, perColumn = n;
        return true;
    case Entry::SelfMirrored:
        columns = 1, perColumn = 2 * n;
        return true;
    case Entry::Mirrored:
        columns = 2, perColumn = n;
        return true;
    case Entry::Mirrored3:
        columns = 3, perColumn = n;
        return true;
    case Entry::HStripe3:
    case Entry::HStripe4:
    case Entry::HStripe5:
    case Entry::HStripe7:
    case Entry::HStripe9: {
        static constexpr uint32_t widths[] = {3, 4, 5, 7, 9};
        columns = widths[type - Entry::HStripe3];
        perColumn = n / (columns - 1);
        return true;
    }
    case Entry::DRStripe4:
    case Entry::DRStripe5:
    case Entry::DRStripe6:
    case Entry::DRStripe8:
    case Entry::DRStripe10: {
        static constexpr uint32_t widths[] = {4, 5, 6, 8, 10};
        columns = widths[type - Entry::DRStripe4];
        perColumn = n / (columns - 2);
        return true;
    }
    default:
        return false;
    }
}

ZoneManager::RedundancyType ZoneManager::MirrorOnlyType(RedundancyType type, bool dual)
{
    const uint8_t rank = ZoneTable::RedundancyRank(type);
    if (dual && rank > ZoneTable::RedundancyOrder[Entry::Mirrored3])
        type = Entry::Mirrored3;
    if (!dual && rank > ZoneTable::RedundancyOrder[Entry::Mirrored])
        type = Entry::Mirrored;
    return type;
}

StatusCode ZoneManager::CalcBestRedundancy(RedundancyType& type, IOTracker& t, bool includeReserve, bool metadata)
{
    std::vector<FreeRegions> disks = BuildFreeRegions(t);
    if (includeReserve)
        for (FreeRegions& d : disks)
            d.freeCount += ReservedRegions;
    return CalcBestRedundancyUsingArray(disks, type, t, !metadata, false, metadata);
}

StatusCode ZoneManager::CalcBestRedundancyUsingArray(std::vector<FreeRegions>& disks, RedundancyType& type,
                                                     IOTracker& t, bool allowStriped, bool allowSelfMirrored,
                                                     bool)
{
    SortFreeRegions(disks);
    RedundancyPolicy policy;
    policy.regionsPerCopy = RegionsPerCopy();
    policy.dual = DualRedundancyEnabled(t);
    policy.allowStriped = allowStriped;
    policy.selfMirrored = allowSelfMirrored || (mZoneTable.getOptions() & ZoneTable::SelfMirroringOption) != 0 ||
                          DiskPackManager::GetInstance()->getNumberOfAvailableDisks(t) == 1;
    RedundancyType chosen = type;
    if (!ChooseRedundancy(disks, policy, chosen))
        return StatusCode::OutOfSpace;
    type = chosen;
    // Both copies on one disk only while that disk is not the one every other depends on.
    if (chosen == Entry::SelfMirrored && AllOtherDisksCritical(disks.front().logicalDisk, t))
        return StatusCode::OutOfSpace;
    return StatusCode::Success;
}

StatusCode ZoneManager::SelectRegions(RedundancyType& type, Region* regions, uint16_t& count, IOTracker& t,
                                      bool mirrorOnly, bool includeReserve, bool metadata)
{
    const StatusCode sc = CalcBestRedundancy(type, t, includeReserve, metadata);
    if (sc != StatusCode::Success) {
        ZR_ERROR("Out of space - Zone allocation failed - %s\n", zonetable::nameOf(sc));
        return sc;
    }
    std::vector<FreeRegions> disks = BuildFreeRegions(t);
    SortFreeRegions(disks);
    return SelectRegionsWithArray(type, disks, regions, count, t, mirrorOnly, metadata);
}

StatusCode ZoneManager::SelectRegionsWithArray(RedundancyType& type, std::vector<FreeRegions>& disks,
                                               Region* regions, uint16_t& count, IOTracker& t, bool mirrorOnly,
                                               bool metadata)
{
    if (mirrorOnly)
        type = MirrorOnlyType(type, DualRedundancyEnabled(t));
    uint32_t columns = 0;
    uint32_t perColumn = 0;
    if (!ZoneLayout(type, RegionsPerCopy(), columns, perColumn) || perColumn == 0 ||
        columns * perColumn > Entry::MaxSlots) {
        ZR_ERROR("Unsupported redundancy type - Zone allocation failed\n");
        return StatusCode::UnsupportedZoneType;
    }
    count = static_cast<uint16_t>(columns * perColumn);
    if (disks.size() < columns)
        return StatusCode::InternalError;

    RegionManager* rm = RegionManager::GetInstance();
    uint32_t numbers[Entry::MaxSlots];
    for (uint32_t c = 0; c < columns; ++c) {
        const uint16_t ld = disks[c].logicalDisk;
        const StatusCode sc = rm->AllocateRegions(ld, static_cast<uint16_t>(perColumn), numbers, metadata, t);
        if (sc != StatusCode::Success) {
            ZR_ERROR("Allocation failed for %u regions from LogicalDisk %u for redundancy type %u - %s\n",
                     unsigned(perColumn), unsigned(ld), unsigned(type), zonetable::nameOf(sc));
            // The caller keeps no record of a zone that was not made: the
            // earlier columns go back now, or they would be lost for good.
            for (uint32_t back = 0; back < c; ++back) {
                Region* slot = regions + back * perColumn;
                for (uint32_t i = 0; i < perColumn; ++i)
                    numbers[i] = slot[i].RegionNumber;
                const StatusCode freed = rm->FreeRegions(slot[0].LogicalDisk, static_cast<uint16_t>(perColumn),
                                                         numbers, t);
                if (freed != StatusCode::Success)
                    ZR_ERROR("Giving back %u regions of LogicalDisk %u failed - %s\n", unsigned(perColumn),
                             unsigned(slot[0].LogicalDisk), zonetable::nameOf(freed));
                for (uint32_t i = 0; i < perColumn; ++i)
                    slot[i] = Region{};
            }
            return sc;
        }
        for (uint32_t i = 0; i < perColumn; ++i)
            regions[c * perColumn + i] = Region{ld, numbers[i]};
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::SelectZoneUsingDiskWithExclusion(uint16_t& disk, uint16_t& excludedDisk, uint32_t& zone) const
{
    // The caller holds the table's lock.
    if (!SystemDrivePackInfo.mZoneSet)
        return StatusCode::InvalidZoneNumber;
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    for (uint32_t z = 0; z < mZoneTable.getEntryCount(); ++z) {
        if (z == 1)
            continue;
        taskDelay(0);
        uint32_t number = z;
        Entry e;
        if (mZoneTable.CheckZoneValid(number) != StatusCode::Success ||
            mZoneTable.LookupZone(number, e) != StatusCode::Success)
            continue;
        bool uses = false;
        bool touchesExcluded = false;
        using Locate = StatusCode (Entry::*)(uint32_t, uint32_t&) const;
        const auto look = [&](Locate locate, uint32_t offset) {
            uint32_t slot = Entry::MaxSlots;
            const StatusCode sc = (e.*locate)(offset, slot);
            // An unusable region still names its slot, and so its disk.
            if ((sc != StatusCode::Success && sc != StatusCode::ZM_UnusableRegion) || slot >= Entry::MaxSlots)
                return;
            const uint16_t ld = e.LogicalDisk[slot].get();
            uses = uses || ld == disk;
            touchesExcluded = touchesExcluded || ld == excludedDisk;
        };
        for (uint32_t offset = 0; offset < zoneSize && !touchesExcluded;) {
            look(&Entry::CalculateDataRegion, offset);
            look(&Entry::CalculatePrimaryRedundancyRegion, offset);
            if (e.DualRedundancy())
                look(&Entry::CalculateSecondaryRedundancyRegion, offset);
            const uint32_t delta = e.NextRegionDelta(offset);
            if (delta == 0)
                break;
            offset = delta > zoneSize - offset ? zoneSize : offset + delta;
        }
        if (uses && !touchesExcluded) {
            zone = z;
            return StatusCode::Success;
        }
    }
    return StatusCode::InvalidZoneNumber;
}
