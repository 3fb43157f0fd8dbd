// The redundancy choice of a new zone from the disks' free regions, the
// lowering of mirror-only zones, and the capacity estimates built on the
// choice, on counts given by the tests (n = 24 regions per copy).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zone/DiskSelection.h"
#include "zone/ZoneManager.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using RT = Entry::RedundancyType;
// 24 divides evenly by 2, 3, 4, 6 and 8, so the share per column is a whole number of regions at
// every stripe width: 12, 8, 6, 4 or 3.
constexpr uint32_t kN = 24;
// Stands for a refused choice in the tables below, so a row can expect a refusal in the same field
// as a type.
constexpr RT kNoFit = Entry::RedundancyNotSet;

// The disks in ascending logical-disk order with these free counts.
std::vector<FreeRegions> disksWith(const std::vector<uint64_t>& counts)
{
    std::vector<FreeRegions> disks;
    for (size_t i = 0; i < counts.size(); ++i)
        disks.push_back(FreeRegions{uint16_t(i), counts[i]});
    return disks;
}

// Runs one choice on unsorted counts. With dual set, {36, 31, 700, 50, 90} ranks as 700, 90, 50,
// 36, 31: the fifth disk has 7 regions beyond the reserve where n/3 = 8 are needed, the fourth has
// 12 = n/2, so DRStripe4 comes back.
RT choose(const std::vector<uint64_t>& counts, bool dual, bool selfMirrored, bool allowStriped = true)
{
    std::vector<FreeRegions> disks = disksWith(counts);
    // The choice goes by rank (the fourth largest disk, the fifth largest), so the list has to be
    // sorted before the call.
    SortFreeRegions(disks);
    ZoneManager::RedundancyPolicy policy;
    policy.regionsPerCopy = kN;
    policy.dual = dual;
    policy.selfMirrored = selfMirrored;
    policy.allowStriped = allowStriped;
    RT type = kNoFit;
    return ZoneManager::ChooseRedundancy(disks, policy, type) ? type : kNoFit;
}

struct ChoiceCase
{
    // Printed when the row fails, as the loop gives no other hint of which row it was.
    const char* what;
    std::vector<uint64_t> counts;  // free regions, reserve included
    bool dual;
    bool selfMirrored;
    bool allowStriped;
    // kNoFit where the choice must be refused.
    RT expected;
};

// Each row of the choice holds on mixed disks whose smallest needed disk has
// exactly the row's minimum beyond the 24 reserved, while one region less on
// it (the next case) drops the choice to the following row.
const ChoiceCase kChoices[] = {
    {"ten disks, smallest n/8 beyond the reserve", {900, 27, 300, 27, 27, 40, 27, 27, 27, 500}, true, false, true,
     Entry::DRStripe10},
    {"tenth one short, eighth n/6", {900, 26, 300, 28, 28, 40, 28, 28, 27, 500}, true, false, true, Entry::DRStripe8},
    {"eighth one short, sixth n/4", {30, 1000, 27, 45, 30, 31, 200, 29}, true, false, true, Entry::DRStripe6},
    {"sixth one short, fifth n/3", {32, 5000, 29, 33, 100, 40}, true, false, true, Entry::DRStripe5},
    {"fifth one short, fourth n/2", {36, 31, 700, 50, 90}, true, false, true, Entry::DRStripe4},
    {"fourth one short, third n", {48, 35, 200, 1000}, true, false, true, Entry::Mirrored3},
    {"dual: third one short, no two-disk mirror", {1000, 1000, 47}, true, true, true, kNoFit},
    {"dual: one disk never self-mirrors", {5000}, true, true, true, kNoFit},
    {"nine disks, smallest n/8", {27, 900, 27, 30, 27, 27, 64, 27, 27, 10}, false, false, true, Entry::HStripe9},
    {"ninth one short, seventh n/6", {26, 900, 28, 30, 28, 28, 64, 28, 27}, false, false, true, Entry::HStripe7},
    {"seventh one short, fifth n/4", {30, 31, 2000, 27, 30, 77, 40}, false, false, true, Entry::HStripe5},
    {"fifth one short, fourth n/3", {32, 29, 400, 33, 100}, false, false, true, Entry::HStripe4},
    {"fourth one short, third n/2", {36, 400, 31, 37}, false, false, true, Entry::HStripe3},
    {"third one short, second n", {48, 35, 1000}, false, false, true, Entry::Mirrored},
    {"second one short, first 2n, self-mirroring permitted", {72, 47}, false, true, true, Entry::SelfMirrored},
    {"the same without permission", {72, 47}, false, false, true, kNoFit},
    {"first one short of 2n", {71, 47}, false, true, true, kNoFit},
    {"nothing beyond the reserve", {24, 24, 24, 24, 24}, false, true, true, kNoFit},
    {"no disk", {}, false, true, true, kNoFit},
    {"no striping: ten large disks mirror", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, false,
     false, false, Entry::Mirrored},
    {"no striping, dual", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, true, false, false,
     Entry::Mirrored3},
    {"five large disks", {1000, 1000, 1000, 1000, 1000}, false, false, true, Entry::HStripe5},
    {"five large disks, dual", {1000, 1000, 1000, 1000, 1000}, true, false, true, Entry::DRStripe5},
};

TEST(ZoneRedundancyChoice, EveryRowWithMixedDisks)
{
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    for (const ChoiceCase& c : kChoices)
        EXPECT_EQ(choose(c.counts, c.dual, c.selfMirrored, c.allowStriped), c.expected) << c.what;
}

// A policy left at its defaults, with no regions per copy set, is refused even on large disks.
TEST(ZoneRedundancyChoice, NoGeometryFitsNothing)
{
    ZoneManager::RedundancyPolicy policy;
    std::vector<FreeRegions> disks = disksWith({1000, 1000, 1000});
    // Preset to a real type, so the last check shows that a refusal leaves the caller's value
    // untouched.
    RT type = Entry::Mirrored;
    EXPECT_FALSE(ZoneManager::ChooseRedundancy(disks, policy, type));
    EXPECT_EQ(type, Entry::Mirrored);
}

// The share per column is n divided by the data columns: HStripe5 has four of its five for data,
// 24 / 4 = 6, while DRStripe5 has three, 24 / 3 = 8. SelfMirrored puts both copies on one disk,
// hence 48.
TEST(ZoneRedundancyChoice, LayoutOfEveryType)
{
    struct
    {
        RT type;
        uint32_t columns;
        uint32_t perColumn;
    } const rows[] = {
        {Entry::None, 1, 24},      {Entry::SelfMirrored, 1, 48}, {Entry::Mirrored, 2, 24},  {Entry::HStripe3, 3, 12},
        {Entry::HStripe4, 4, 8},   {Entry::HStripe5, 5, 6},      {Entry::HStripe7, 7, 4},   {Entry::HStripe9, 9, 3},
        {Entry::Mirrored3, 3, 24}, {Entry::DRStripe4, 4, 12},    {Entry::DRStripe5, 5, 8},  {Entry::DRStripe6, 6, 6},
        {Entry::DRStripe8, 8, 4},  {Entry::DRStripe10, 10, 3},
    };
    for (const auto& r : rows) {
        uint32_t w = 0, k = 0;
        // ASSERT, because the columns and share mean nothing after a refusal.
        ASSERT_TRUE(ZoneManager::ZoneLayout(r.type, kN, w, k)) << r.type;
        EXPECT_EQ(w, r.columns) << r.type;
        EXPECT_EQ(k, r.perColumn) << r.type;
    }
    // Numbers without a layout must give false and not fall back to some default layout.
    for (uint32_t bad : {3u, 4u, 5u, 6u, 18u, 1000u}) {
        uint32_t w = 0, k = 0;
        EXPECT_FALSE(ZoneManager::ZoneLayout(RT(bad), kN, w, k)) << bad;
    }
}

// Striped types become a two-way mirror, or a three-way one with dual redundancy. Lowering never
// adds copies: Mirrored stays Mirrored even with dual set, and None and SelfMirrored pass through
// unchanged.
TEST(ZoneRedundancyChoice, MirrorOnlyLowersToAMirror)
{
    struct
    {
        RT type;
        RT single;
        RT dual;
    } const rows[] = {
        {Entry::None, Entry::None, Entry::None},
        {Entry::SelfMirrored, Entry::SelfMirrored, Entry::SelfMirrored},
        {Entry::Mirrored, Entry::Mirrored, Entry::Mirrored},
        {Entry::Mirrored3, Entry::Mirrored, Entry::Mirrored3},
        {Entry::HStripe3, Entry::Mirrored, Entry::Mirrored3},
        {Entry::HStripe9, Entry::Mirrored, Entry::Mirrored3},
        {Entry::DRStripe4, Entry::Mirrored, Entry::Mirrored3},
        {Entry::DRStripe10, Entry::Mirrored, Entry::Mirrored3},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ZoneManager::MirrorOnlyType(r.type, false), r.single) << r.type;
        EXPECT_EQ(ZoneManager::MirrorOnlyType(r.type, true), r.dual) << r.type;
    }
}

// The estimates' passes with the choice of a pack without dual redundancy.
struct Estimate
{
    // Has to start at zero, since EstimateZones adds to the value it is given.
    unsigned long zones = 0;
    // A subset of zones, not an addition to it.
    unsigned long selfMirrored = 0;
    StatusCode status;
    std::vector<uint64_t> left;
};

// Each pass picks a type and takes as many zones of it as the smallest disk used can hold; the
// next pass chooses again from what is left.
Estimate estimate(const std::vector<uint64_t>& counts, bool dual = false, bool selfMirrored = false)
{
    std::vector<FreeRegions> disks = disksWith(counts);
    Estimate e;
    e.status = ZoneManager::EstimateZones(
        disks, kN,
        [&](std::vector<FreeRegions>& a, RT& type) {
            // Sorted again on every pass, because taking regions from the disks used can change
            // their rank.
            SortFreeRegions(a);
            ZoneManager::RedundancyPolicy policy;
            policy.regionsPerCopy = kN;
            policy.dual = dual;
            policy.selfMirrored = selfMirrored;
            return ZoneManager::ChooseRedundancy(a, policy, type) ? StatusCode::Success : StatusCode::OutOfSpace;
        },
        e.zones, e.selfMirrored);
    // The callback sorts this same vector, so the remainders come out largest first and not in
    // logical-disk order.
    for (const FreeRegions& d : disks)
        e.left.push_back(d.freeCount);
    return e;
}

TEST(ZoneCapacityEstimate, WorkedExamples)
{
    Estimate four = estimate({1000, 1000, 1000, 1000});
    EXPECT_EQ(four.status, StatusCode::Success);
    // HStripe4 takes 8 regions per disk: 1000 / 8 = 125. The reserve counts only in the choice of
    // type; the zones of a chosen type may use it up, so 0 is left.
    EXPECT_EQ(four.zones, 125u);
    EXPECT_EQ(four.left, std::vector<uint64_t>({0, 0, 0, 0}));

    Estimate five = estimate({1000, 1000, 300, 1000, 1000});
    EXPECT_EQ(five.status, StatusCode::Success);
    // HStripe5 takes 6 per disk until the disk of 300 is empty, 50 zones; the other four keep 700
    // and give 700 / 8 = 87 HStripe4 zones, with 4 left on each.
    EXPECT_EQ(five.zones, 137u);
    EXPECT_EQ(five.left, std::vector<uint64_t>({4, 4, 4, 4, 0}));
    EXPECT_EQ(five.selfMirrored, 0u);
}

TEST(ZoneCapacityEstimate, MirrorsAndSelfMirrors)
{
    // Three disks with dual redundancy: Mirrored3 bands of the third disk.
    Estimate dual = estimate({500, 400, 100}, true);
    // 100 / 24 = 4 zones; the third disk then has 4 regions, and dual redundancy accepts no
    // two-disk mirror for the rest.
    EXPECT_EQ(dual.zones, 4u);
    EXPECT_EQ(dual.left, std::vector<uint64_t>({404, 304, 4}));

    // One disk with self-mirroring: every zone takes 2n, and counts as self-mirrored.
    Estimate one = estimate({500}, false, true);
    // 500 / 48 = 10, with 20 left.
    EXPECT_EQ(one.zones, 10u);
    EXPECT_EQ(one.selfMirrored, 10u);
    EXPECT_EQ(one.left, std::vector<uint64_t>({20}));

    // Two disks: mirrored bands, then the rest of the larger one self-mirrored.
    Estimate two = estimate({300, 100}, false, true);
    // 100 / 24 = 4 mirrors leave 204 and 4, then 204 / 48 = 4 self-mirrored zones leave 12.
    EXPECT_EQ(two.zones, 4u + 4u);
    EXPECT_EQ(two.selfMirrored, 4u);
    EXPECT_EQ(two.left, std::vector<uint64_t>({12, 4}));

    // Each disk could hold a whole copy, but nothing lies beyond the reserve, so no type is
    // chosen.
    EXPECT_EQ(estimate({24, 24, 24, 24}).zones, 0u);
}

TEST(ZoneCapacityEstimate, UnsupportedTypeEndsTheEstimate)
{
    std::vector<FreeRegions> disks = disksWith({1000, 1000});
    // Starts at 7 to show that the estimate adds to the caller's count.
    unsigned long zones = 7, selfMirrored = 0;
    int passes = 0;
    const StatusCode sc = ZoneManager::EstimateZones(
        disks, kN,
        [&](std::vector<FreeRegions>&, RT& type) {
            // The second pass answers with 4, one of the numbers ZoneLayout refuses above.
            type = ++passes == 1 ? Entry::Mirrored : RT(4);
            return StatusCode::Success;
        },
        zones, selfMirrored);
    EXPECT_EQ(sc, StatusCode::UnsupportedZoneType);
    // The first pass still counts after the error: 1000 / 24 = 41 mirrored zones.
    EXPECT_EQ(zones, 7u + 41u);
}

}  // namespace
