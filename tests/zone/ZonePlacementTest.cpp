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

// About 96 regions a disk: room for zone 0's mirror beyond the reserve, and
// for a zone or two more.
constexpr uint64_t kPackDiskBytes = 4 * kDiskBytes;

void setDualRedundancy(bool on) { zm()->setDualRedundancyOption(on); }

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

    // Only the first disk can hold a zone, both copies on it, and only with
    // the self-mirroring option; not while every other disk depends on it.
    setDualRedundancy(false);
    const auto onlyFirst = [&lds] {
        std::vector<FreeRegions> array;
        for (uint16_t ld : lds)
            array.push_back(FreeRegions{ld, ld == lds[0] ? 100u : 29u});
        return array;
    };
    const auto setSelfMirroring = [](bool on) {
        ZoneTable& table = zm()->GetZoneTable();
        ExtendingLockObject::ExclusiveLockInstance hold(&table.eZoneTableLock);
        const uint16_t options = table.getOptions();
        table.setOptions(on ? uint16_t(options | ZoneTable::SelfMirroringOption)
                            : uint16_t(options & ~ZoneTable::SelfMirroringOption));
    };
    IOTracker t(IOTracker::READ_ONLY);
    std::vector<FreeRegions> array = onlyFirst();
    RT type = Entry::RedundancyNotSet;
    check(zm()->CalcBestRedundancyUsingArray(array, type, t, true, false, false) == StatusCode::OutOfSpace &&
              type == Entry::RedundancyNotSet,
          "no self-mirroring without the option");
    setSelfMirroring(true);
    array = onlyFirst();
    check(zm()->CalcBestRedundancyUsingArray(array, type, t, true, false, false) == StatusCode::Success &&
              type == Entry::SelfMirrored,
          "self-mirrored with the option");
    if (disks == 5) {
        uint32_t others = 0;
        for (size_t i = 1; i < lds.size(); ++i)
            others |= 1u << lds[i];
        zm()->setCriticalDisks(others);
        array = onlyFirst();
        type = Entry::RedundancyNotSet;
        check(zm()->CalcBestRedundancyUsingArray(array, type, t, true, false, false) == StatusCode::OutOfSpace &&
                  type == Entry::SelfMirrored,
              "not on the disk all the others depend on");
        zm()->setCriticalDisks(0);
    }
    setSelfMirroring(false);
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
    createImages({0, 1, 2, 3, 4}, kPackDiskBytes);
    for (const auto& p : packs) {
        // The pack is made anew on the disks left in their slots.
        for (unsigned slot = p.disks; slot < 5 && !m_child; ++slot)
            std::remove(image(slot).c_str());
        EXPECT_EXIT(childDualByDiskCount(p.disks, p.dual, p.single), ::testing::ExitedWithCode(0), "")
            << p.disks << " disks";
    }
}

// Leaves exactly left free regions on ld; the regions taken stay allocated.
void drainTo(uint16_t ld, uint32_t left, IOTracker& t)
{
    const uint32_t free = freeCount(ld, t);
    check(free >= left, "room to drain: " + std::to_string(free));
    std::vector<uint32_t> taken(free - left);
    check(taken.empty() ||
              manager()->AllocateRegions(ld, uint16_t(taken.size()), taken.data(), false, t) == StatusCode::Success,
          "drained");
}

void freeColumns(const Region* regions, uint32_t columns, uint32_t perColumn, IOTracker& t)
{
    for (uint32_t c = 0; c < columns; ++c) {
        std::vector<uint32_t> numbers;
        for (uint32_t i = 0; i < perColumn; ++i)
            numbers.push_back(regions[c * perColumn + i].RegionNumber);
        check(manager()->FreeRegions(regions[c * perColumn].LogicalDisk, uint16_t(perColumn), numbers.data(), t) ==
                  StatusCode::Success,
              "given back");
    }
}

// Two disks: a mirror fits only when the caller counts the reserve.
void childPlacement()
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 2, "two disks");
    setDualRedundancy(false);
    IOTracker t(IOTracker::RW);

    // Mirror-only lowers a stripe to a mirror and writes the type back.
    Region regions[Entry::MaxSlots];
    uint16_t count = 0;
    std::vector<FreeRegions> array = BuildFreeRegions(t);
    SortFreeRegions(array);
    RT type = Entry::HStripe3;
    check(zm()->SelectRegionsWithArray(type, array, regions, count, t, true, true) == StatusCode::Success &&
              type == Entry::Mirrored && count == 48,
          "mirror-only: " + std::to_string(unsigned(type)));
    freeColumns(regions, 2, 24, t);

    // Too few disks for the layout: nothing allocated, the count still set.
    const uint32_t full0 = freeCount(lds[0], t), full1 = freeCount(lds[1], t);
    type = Entry::HStripe3;
    check(zm()->SelectRegionsWithArray(type, array, regions, count, t, false, false) == StatusCode::InternalError &&
              count == 36 && freeCount(lds[0], t) == full0 && freeCount(lds[1], t) == full1,
          "three columns on two disks");
    type = RT(4);
    check(zm()->SelectRegionsWithArray(type, array, regions, count, t, false, false) ==
              StatusCode::UnsupportedZoneType,
          "an unsupported type");

    // The second disk has the most free regions, so column 0 goes there.
    drainTo(lds[0], 46, t);
    drainTo(lds[1], 47, t);
    count = 0;
    type = Entry::RedundancyNotSet;
    check(zm()->SelectRegions(type, regions, count, t, false, false, false) == StatusCode::OutOfSpace &&
              count == 0 && freeCount(lds[0], t) == 46 && freeCount(lds[1], t) == 47,
          "nothing fits beyond the reserve, nothing taken");

    check(zm()->SelectRegions(type, regions, count, t, false, true, false) == StatusCode::Success, "placed");
    check(type == Entry::Mirrored && count == 48, "a mirror of two columns: " + std::to_string(unsigned(type)));
    std::set<uint32_t> seen[24];
    for (uint16_t i = 0; i < count; ++i) {
        check(regions[i].LogicalDisk == (i < 24 ? lds[1] : lds[0]), "column " + std::to_string(i / 24) + " disk");
        check(regions[i].RegionNumber != 0 && seen[regions[i].LogicalDisk].insert(regions[i].RegionNumber).second,
              "each slot its own region");
        bool allocated = false;
        check(manager()->IsAllocated(regions[i].LogicalDisk, regions[i].RegionNumber, allocated, t) ==
                      StatusCode::Success &&
                  allocated,
              "allocated");
    }
    check(freeCount(lds[0], t) == 22 && freeCount(lds[1], t) == 23, "24 from each disk");
    freeColumns(regions, 2, 24, t);

    // The second column cannot be had: the first one's regions go back.
    drainTo(lds[0], 3, t);
    std::vector<FreeRegions> fails = {FreeRegions{lds[1], 47}, FreeRegions{lds[0], 3}};
    type = Entry::Mirrored;
    const std::string before = allocationMap(lds[1], t);
    check(zm()->SelectRegionsWithArray(type, fails, regions, count, t, false, false) == StatusCode::RM_NotEnoughFree,
          "the second column fails");
    check(count == 48 && allocationMap(lds[1], t) == before && freeCount(lds[1], t) == 47,
          "the first column given back: " + allocationMap(lds[1], t) + " against " + before);
    for (uint16_t i = 0; i < 24; ++i)
        check(regions[i].RegionNumber == 0, "no slot names a region given back");
    check(t.commit() == StatusCode::Success, "committed");
    std::_Exit(0);
}

TEST_F(ZonePlacementTest, ColumnsOnDistinctDisksAndAFailedPlacementGivesBack)
{
    createImages({0, 1}, kPackDiskBytes);
    EXPECT_EXIT(childPlacement(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

uint32_t availableCount(uint16_t ld)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint32_t n = 0;
    check(manager()->GetAvailableRegionCount(ld, n, t) == StatusCode::Success, "available count");
    return n;
}

// The choice of a pack without dual redundancy or the self-mirroring option.
unsigned long estimate(std::vector<FreeRegions> disks)
{
    unsigned long zones = 0, selfMirrored = 0;
    ZoneManager::EstimateZones(
        disks, 24,
        [](std::vector<FreeRegions>& a, RT& type) {
            SortFreeRegions(a);
            ZoneManager::RedundancyPolicy policy;
            policy.regionsPerCopy = 24;
            return ZoneManager::ChooseRedundancy(a, policy, type) ? StatusCode::Success : StatusCode::OutOfSpace;
        },
        zones, selfMirrored);
    return zones;
}

Entry zoneZero()
{
    ZoneTable& table = zm()->GetZoneTable();
    ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
    uint32_t zone = 0;
    Entry e;
    check(table.LookupZone(zone, e) == StatusCode::Success, "zone 0 is there");
    return e;
}

// Three disks: zone 0, the mirrored metadata zone, is counted as it is and
// its regions are not counted again.
void childEstimatesOnThreeDisks()
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 3, "three disks");
    setDualRedundancy(false);
    const Entry zero = zoneZero();
    check(zero.GetRedundancy() == Entry::Mirrored, "zone 0 mirrored");
    std::vector<FreeRegions> usable;
    for (uint16_t ld : lds) {
        uint64_t n = availableCount(ld);
        for (uint32_t s = 0; s < zero.GetRegionCount(); ++s)
            n -= zero.LogicalDisk[s].get() == ld ? 1 : 0;
        usable.push_back(FreeRegions{ld, n});
    }
    const unsigned long expected = 1 + estimate(usable);

    // A zone to move off a disk: zone 0, unless it also touches the excluded disk.
    {
        ExtendingLockObject::SharedLockInstance hold(&zm()->GetZoneTable().eZoneTableLock);
        uint16_t on = zero.LogicalDisk[0].get(), other = zero.LogicalDisk[24].get();
        uint16_t spare = 0;
        while (spare == on || spare == other)
            ++spare;
        uint32_t zone = 77;
        check(zm()->SelectZoneUsingDiskWithExclusion(on, spare, zone) == StatusCode::Success && zone == 0,
              "zone 0 uses its disk");
        check(zm()->SelectZoneUsingDiskWithExclusion(on, other, zone) == StatusCode::InvalidZoneNumber,
              "zone 0 also touches the other copy's disk");
        check(zm()->SelectZoneUsingDiskWithExclusion(spare, on, zone) == StatusCode::InvalidZoneNumber,
              "no zone on the third disk");
    }
    check(expected > 1, "room for zones beyond zone 0");

    IOTracker t(IOTracker::RW);
    unsigned long potential = 99;
    check(zm()->GetPotentialZoneCount(potential, t) == StatusCode::Success && potential == expected,
          "potential " + std::to_string(potential) + " against " + std::to_string(expected));
    check(zm()->potentialZones() == potential, "kept for the defragmenter");

    // HStripe3 bands of 12 regions a column: 40 free on each disk give 3.
    for (uint16_t ld : lds)
        drainTo(ld, 40, t);
    unsigned long physical = 99;
    check(zm()->GetPhysicalFreeZoneCount(physical, t) == StatusCode::Success && physical == 3,
          "physically free " + std::to_string(physical));
    unsigned long free = 99;
    check(zm()->GetFreeZoneCount(free, t) == StatusCode::Success && free == 3, "free " + std::to_string(free));
    // The estimates over usable regions read with trackers of their own.
    check(t.commit() == StatusCode::Success, "committed");

    IOTracker after(IOTracker::READ_ONLY);
    unsigned long allocated = 99;
    check(zm()->GetZoneCounts(potential, allocated, after) == StatusCode::Success && potential == expected &&
              allocated == 1,
          "zone 0 allocated, zone 1 without regions not: " + std::to_string(allocated));
    unsigned long count = 99, degraded = 99;
    check(zm()->GetMetadataZoneCount(count) == StatusCode::Success && count == 1, "one metadata zone");
    check(zm()->GetSelfMirroredZoneCount(count, after) == StatusCode::Success && count == 0, "none self-mirrored");
    check(!zm()->SelfMirroredZones(), "no self-mirrored zone");
    check(zm()->GetSelfMirroredZoneTotal(count) == StatusCode::Success && count == 0,
          "no self-mirrored zone among three disks");
    check(zm()->GetDegradedSelfMirroredCount(degraded, count, after) == StatusCode::Success && degraded == 0 &&
              count == 0,
          "nothing degraded");
    std::_Exit(0);
}

// A single disk self-mirrors: zone 0 and every zone of the estimates take 2n.
void childEstimatesOnOneDisk()
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 1, "one disk");
    check(zoneZero().GetRedundancy() == Entry::SelfMirrored, "zone 0 self-mirrored");
    const uint32_t usable = availableCount(lds[0]);
    const auto bands = [](uint32_t n) { return n >= 72 ? n / 48 : 0; };
    IOTracker t(IOTracker::READ_ONLY);
    unsigned long potential = 0, count = 0, degraded = 99;
    check(zm()->GetPotentialZoneCount(potential, t) == StatusCode::Success && potential == 1 + bands(usable - 48),
          "potential " + std::to_string(potential) + " of " + std::to_string(usable));
    check(zm()->GetSelfMirroredZoneTotal(count) == StatusCode::Success && count == bands(usable),
          "self-mirrored total " + std::to_string(count));
    check(zm()->SelfMirroredZones(), "zone 0 is self-mirrored");
    check(zm()->GetSelfMirroredZoneCount(count, t) == StatusCode::Success && count == 1, "one self-mirrored");
    check(zm()->GetDegradedSelfMirroredCount(degraded, count, t) == StatusCode::Success && degraded == 0 &&
              count == 1,
          "one self-mirrored, none degraded");
    std::_Exit(0);
}

TEST_F(ZonePlacementTest, CapacityQueriesOnAPack)
{
    createImages({0, 1, 2}, kPackDiskBytes);
    EXPECT_EXIT(childEstimatesOnThreeDisks(), ::testing::ExitedWithCode(0), "");
    // One disk holds zone 0 and, while the pack is made, zone 1 both self-mirrored.
    for (unsigned slot = 0; slot < 3 && !m_child; ++slot)
        std::remove(image(slot).c_str());
    createImages({0}, 2 * kPackDiskBytes);
    EXPECT_EXIT(childEstimatesOnOneDisk(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
