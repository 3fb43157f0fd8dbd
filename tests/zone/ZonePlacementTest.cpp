// The redundancy choice and region placement of new zones on a loaded pack:
// dual redundancy by the number of disks present, columns on distinct disks
// most free first, and what a placement that cannot be completed leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "include/DrivePackInfo.h"
#include "zone/DiskSelection.h"
#include "zone/ZoneManager.h"

using namespace regiontest;

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using RT = Entry::RedundancyType;

ZoneManager* zm() { return ZoneManager::GetInstance(); }

// A zone of n regions per copy on the test pack's geometry.
void setRegionsPerCopy(uint32_t n)
{
    SystemDrivePackInfo.SetZoneSize(n * SystemDrivePackInfo.GetRegionSize());
}

void setDualRedundancy(bool on)
{
    zm()->setDualRedundancyOption(on);
    ZoneTable& table = zm()->getZoneTable();
    const uint16_t options = table.getOptions();
    table.setOptions(on ? uint16_t(options | ZoneTable::DualRedundancyOption)
                        : uint16_t(options & ~ZoneTable::DualRedundancyOption));
}

uint32_t freeCount(uint16_t ld, IOTracker& t)
{
    uint32_t n = 0;
    check(manager()->GetFreeRegionCount(ld, n, t) == StatusCode::Success, "free count");
    return n;
}

class ZonePlacementTest : public packtest::SharedRootTest
{
protected:
    ZonePlacementTest() : SharedRootTest(kRootVariable, "zpl") {}
};

// Dual redundancy is in force only with more than two disks present; the
// array is the test's, so only the disk count of the pack matters.
void childDualByDiskCount(size_t disks, RT expectedDual, RT expectedSingle)
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == disks, "disks present: " + std::to_string(lds.size()));
    setRegionsPerCopy(24);
    for (bool dual : {true, false}) {
        setDualRedundancy(dual);
        std::vector<FreeRegions> array;
        for (uint16_t ld : lds)
            array.push_back(FreeRegions{ld, 1000});
        IOTracker t(IOTracker::READ_ONLY);
        RT type = Entry::RedundancyNotSet;
        const StatusCode sc = zm()->CalcBestRedundancyUsingArray(array, type, t, true, false, false);
        const RT expected = dual ? expectedDual : expectedSingle;
        check(sc == StatusCode::Success && type == expected,
              std::string(dual ? "dual" : "single") + " choice with " + std::to_string(disks) +
                  " disks: " + std::to_string(unsigned(type)));
    }
    std::_Exit(0);
}

TEST_F(ZonePlacementTest, DualRedundancyNeedsMoreThanTwoDisks)
{
    struct
    {
        unsigned disks;
        RT dual;
        RT single;
    } const packs[] = {
        {5, Entry::DRStripe5, Entry::HStripe5},
        {3, Entry::Mirrored3, Entry::HStripe3},
        {2, Entry::Mirrored, Entry::Mirrored},
    };
    createImages({0, 1, 2, 3, 4}, kDiskBytes);
    for (const auto& p : packs) {
        // The pack is made anew on the disks left in their slots.
        for (unsigned slot = p.disks; slot < 5 && !m_child; ++slot)
            std::remove(image(slot).c_str());
        EXPECT_EXIT(childDualByDiskCount(p.disks, p.dual, p.single), ::testing::ExitedWithCode(0), "")
            << p.disks << " disks";
    }
}

// Two disks of about 23 free regions, zones of 8 regions per copy: the
// reserve leaves room only when the caller counts it.
void childPlacement()
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 2, "two disks");
    setRegionsPerCopy(8);
    setDualRedundancy(false);
    IOTracker t(IOTracker::RW);

    // The second disk gets the most free regions, so column 0 goes there.
    uint32_t taken[2] = {0, 0};
    check(manager()->AllocateRegions(lds[0], 2, taken, false, t) == StatusCode::Success, "two off the first disk");
    const uint32_t free0 = freeCount(lds[0], t), free1 = freeCount(lds[1], t);

    Region regions[Entry::MaxSlots];
    uint16_t count = 0;
    RT type = Entry::RedundancyNotSet;
    check(zm()->SelectRegions(type, regions, count, t, false, false, false) == StatusCode::OutOfSpace &&
              count == 0 && freeCount(lds[0], t) == free0 && freeCount(lds[1], t) == free1,
          "nothing fits beyond the reserve, nothing taken");

    check(zm()->SelectRegions(type, regions, count, t, false, true, false) == StatusCode::Success, "placed");
    check(type == Entry::Mirrored && count == 16, "a mirror of two columns: " + std::to_string(unsigned(type)));
    std::set<uint32_t> seen[24];
    for (uint16_t i = 0; i < count; ++i) {
        check(regions[i].LogicalDisk == (i < 8 ? lds[1] : lds[0]), "column " + std::to_string(i / 8) + " disk");
        check(regions[i].RegionNumber != 0 && seen[regions[i].LogicalDisk].insert(regions[i].RegionNumber).second,
              "each slot its own region");
        bool allocated = false;
        check(manager()->IsAllocated(regions[i].LogicalDisk, regions[i].RegionNumber, allocated, t) ==
                      StatusCode::Success &&
                  allocated,
              "allocated");
    }
    check(freeCount(lds[0], t) == free0 - 8 && freeCount(lds[1], t) == free1 - 8, "eight from each disk");

    // Too few disks for the layout: nothing allocated, the count still set.
    std::vector<FreeRegions> array = BuildFreeRegions(t);
    SortFreeRegions(array);
    type = Entry::HStripe3;
    check(zm()->SelectRegionsWithArray(type, array, regions, count, t, false, false) == StatusCode::InternalError &&
              count == 12 && freeCount(lds[0], t) == free0 - 8 && freeCount(lds[1], t) == free1 - 8,
          "three columns on two disks");
    type = RT(4);
    check(zm()->SelectRegionsWithArray(type, array, regions, count, t, false, false) ==
              StatusCode::UnsupportedZoneType,
          "an unsupported type");

    // Mirror-only lowers a stripe to a mirror and writes the type back.
    type = Entry::HStripe3;
    check(zm()->SelectRegionsWithArray(type, array, regions, count, t, true, true) == StatusCode::Success &&
              type == Entry::Mirrored && count == 16,
          "mirror-only: " + std::to_string(unsigned(type)));
    for (uint16_t column = 0; column < 2; ++column) {
        uint32_t numbers[8];
        for (uint16_t i = 0; i < 8; ++i)
            numbers[i] = regions[column * 8 + i].RegionNumber;
        check(manager()->FreeRegions(regions[column * 8].LogicalDisk, 8, numbers, t) == StatusCode::Success,
              "the mirror-only zone given back");
    }

    // The second column cannot be had: the first one's regions go back.
    const uint32_t left1 = freeCount(lds[1], t);
    std::vector<uint32_t> drain(freeCount(lds[0], t) - 3);
    check(manager()->AllocateRegions(lds[0], uint16_t(drain.size()), drain.data(), false, t) == StatusCode::Success,
          "the first disk drained to 3");
    std::vector<FreeRegions> fails = {FreeRegions{lds[1], left1}, FreeRegions{lds[0], 3}};
    type = Entry::Mirrored;
    const std::string before = allocationMap(lds[1], t);
    check(zm()->SelectRegionsWithArray(type, fails, regions, count, t, false, false) == StatusCode::RM_NotEnoughFree,
          "the second column fails");
    check(count == 16 && allocationMap(lds[1], t) == before && freeCount(lds[1], t) == left1,
          "the first column given back: " + allocationMap(lds[1], t) + " against " + before);
    for (uint16_t i = 0; i < 8; ++i)
        check(regions[i].RegionNumber == 0, "no slot names a region given back");
    check(t.commit() == StatusCode::Success, "committed");
    std::_Exit(0);
}

TEST_F(ZonePlacementTest, ColumnsOnDistinctDisksAndAFailedPlacementGivesBack)
{
    createImages({0, 1}, kDiskBytes);
    EXPECT_EXIT(childPlacement(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
