// Choosing the disk for a new region: most free first, lower disk on a tie,
// exclusions and avoided disks, and nothing chosen when nothing has room.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "zone/DiskSelection.h"

using namespace regiontest;

namespace {

// Checks how a disk is picked for a new region, first on hand-written lists of free counts and
// then on a loaded two-disk pack. The table test feeds each row to one of three disksel functions
// and compares both the status and the disk number. The sort has its own test, because the tie
// rule rests on it. The pack test runs in a child process and compares the selections with the
// region manager's counts. The output disk is preset to kUnchanged, so a refusal that writes to it
// shows up.
constexpr uint16_t kUnchanged = 99;
// Sharing the value 99 lets one comparison of ld serve both outcomes. No row may therefore expect
// a real disk 99: it would be read as a refusal.
constexpr uint16_t kNone = kUnchanged;  // expected: OutOfSpace, ld untouched

enum class Kind { MostFree, Excluding, Preferring };

struct SelectionCase
{
    const char* what;
    std::vector<FreeRegions> disks;  // ascending logical disk, as the pack lists them
    Kind kind;
    uint64_t minFree;
    // A Preferring row needs two entries, since the loop reads indexes 0 and 1. An Excluding row
    // may have none.
    std::vector<uint16_t> excluded;  // Excluding; Preferring: avoid1, avoid2
    bool allowAvoided;
    uint16_t expected;
};

// Minimums around these counts pick the outcome: 301 rules out every disk, 300 just admits the
// tie, and 101 rules out only disk 0.
const std::vector<FreeRegions> k100_300_300 = {{0, 100}, {1, 300}, {2, 300}};

// With avoided disks allowed, their order decides and not their counts: disk 1 with 40 free is
// taken before disk 2 with 80. Minimum 0 admits a listed disk with 0 free, but a disk missing from
// the list must not pass as one with 0 free.
const SelectionCase kCases[] = {
    {"most free, the lower of a tie", k100_300_300, Kind::MostFree, 1, {}, false, 1},
    {"most free below the minimum", k100_300_300, Kind::MostFree, 301, {}, false, kNone},
    {"most free, exactly the minimum", k100_300_300, Kind::MostFree, 300, {}, false, 1},
    {"no disk, minimum 0", {}, Kind::MostFree, 0, {}, false, kNone},
    {"most free, one empty disk and minimum 0", {{4, 0}}, Kind::MostFree, 0, {}, false, 4},
    {"a tie after the sort keeps disk order", {{0, 5}, {3, 9}, {5, 9}, {7, 9}, {8, 2}}, Kind::MostFree, 1, {}, false,
     3},

    {"avoiding 1 and 2", k100_300_300, Kind::Preferring, 25, {1, 2}, false, 0},
    {"avoiding 0 and 1", k100_300_300, Kind::Preferring, 25, {0, 1}, false, 2},
    {"avoiding one of a tie takes the other", k100_300_300, Kind::Preferring, 25, {1, 7}, false, 2},
    {"the only other disk too small", k100_300_300, Kind::Preferring, 101, {1, 2}, false, kNone},
    {"both avoided, not allowed", {{1, 40}, {2, 80}}, Kind::Preferring, 1, {1, 2}, false, kNone},
    {"both avoided, allowed: avoid1 first", {{1, 40}, {2, 80}}, Kind::Preferring, 1, {1, 2}, true, 1},
    {"both avoided, allowed: avoid1 full, avoid2", {{1, 0}, {2, 80}}, Kind::Preferring, 1, {1, 2}, true, 2},
    {"both avoided, allowed: neither has room", {{1, 0}, {2, 0}}, Kind::Preferring, 1, {1, 2}, true, kNone},
    {"allowed, yet an unavoided disk with room wins", {{0, 30}, {1, 80}, {2, 80}}, Kind::Preferring, 25, {1, 2},
     true, 0},
    {"no disk, allowed, minimum 0", {}, Kind::Preferring, 0, {0, 0}, true, kNone},
    {"an avoided disk that is not there is never chosen", {{2, 0}}, Kind::Preferring, 0, {0, 2}, true, 2},

    {"nothing excluded, the first of a tie", k100_300_300, Kind::Excluding, 1, {}, false, 1},
    {"the first of a tie excluded", k100_300_300, Kind::Excluding, 1, {1}, false, 2},
    {"both of a tie excluded", k100_300_300, Kind::Excluding, 1, {2, 1}, false, 0},
    {"every disk excluded", k100_300_300, Kind::Excluding, 0, {0, 1, 2}, false, kNone},
    {"the rest too small", k100_300_300, Kind::Excluding, 101, {1, 2}, false, kNone},
    {"excluding disks that are not there", k100_300_300, Kind::Excluding, 1, {9, 23}, false, 1},
    {"minimum 0 names a disk with no free region", {{3, 0}}, Kind::Excluding, 0, {}, false, 3},
    {"no disk, minimum 0", {}, Kind::Excluding, 0, {}, false, kNone},
};

TEST(DiskSelectionTest, ChoosesAsTheTableSays)
{
    for (const SelectionCase& c : kCases) {
        SCOPED_TRACE(c.what);
        uint16_t ld = kUnchanged;
        // Neither outcome expects InternalError, so a row that reached no call would fail.
        StatusCode sc = StatusCode::InternalError;
        switch (c.kind) {
        case Kind::MostFree:
            sc = disksel::selectMostFree(c.disks, ld, c.minFree);
            break;
        case Kind::Excluding:
            sc = disksel::selectExcluding(c.disks, ld, uint32_t(c.excluded.size()), c.excluded.data(), c.minFree);
            break;
        case Kind::Preferring:
            sc = disksel::selectPreferring(c.disks, ld, c.excluded[0], c.excluded[1], c.allowAvoided, c.minFree);
            break;
        }
        EXPECT_EQ(sc, c.expected == kNone ? StatusCode::OutOfSpace : StatusCode::Success);
        EXPECT_EQ(ld, c.expected);
    }
}

TEST(DiskSelectionTest, TheSortKeepsEqualCountsInDiskOrder)
{
    // 24 disks: every fourth has more free regions, the others tie.
    std::vector<FreeRegions> disks;
    // The length matters: libstdc++'s std::sort handles up to 16 elements by insertion sort, which
    // keeps ties in order, so a shorter list could pass with an unstable sort.
    for (uint16_t ld = 0; ld < 24; ++ld)
        disks.push_back({ld, ld % 4 == 3 ? 50u : 10u});
    SortFreeRegions(disks);
    std::vector<uint16_t> order;
    for (const FreeRegions& d : disks)
        order.push_back(d.logicalDisk);
    const std::vector<uint16_t> expected = {3, 7, 11, 15, 19, 23, 0, 1, 2, 4, 5, 6,
                                            8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22};
    EXPECT_EQ(order, expected);
}

using DiskSelectionPackTest = RegionPackTest;

// On a loaded pack: the counts are the region manager's, and a selection
// allocates nothing.
void childSelectOnThePack()
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 2, "two disks");
    const uint16_t a = lds[0];
    const uint16_t b = lds[1];
    // The load's zones take regions unevenly: a is left with three fewer free than b.
    const uint32_t loadedA = freeCount(a);
    const uint32_t loadedB = freeCount(b);
    check(loadedB + 3 <= loadedA + kRegions, "room on a");
    // Brings a down to loadedB - 3. With 50 free on a and 48 on b, 50 + 3 - 48 = 5 regions are
    // taken and 45 remain.
    allocateCommitted(a, uint16_t(loadedA + 3 - loadedB));
    const uint32_t freeA = freeCount(a);
    const uint32_t freeB = freeCount(b);
    // The gap makes b the only fullest disk, so no tie rule decides the selections below.
    check(freeB == loadedB && freeB == freeA + 3, "b has three more free regions");

    IOTracker t(IOTracker::READ_ONLY);
    const std::vector<FreeRegions> built = BuildFreeRegions(t);
    // b comes second although it has more free regions: the array is in disk order, not sorted by
    // count.
    check(built.size() == 2 && built[0].logicalDisk == a && built[0].freeCount == freeA &&
              built[1].logicalDisk == b && built[1].freeCount == freeB,
          "the array follows the available disks and their counts");

    uint16_t ld = kUnchanged;
    check(SelectDisk(ld, 1, t) == StatusCode::Success && ld == b, "most free: b");
    ld = kUnchanged;
    check(SelectDisk(ld, uint16_t(freeB + 1), t) == StatusCode::OutOfSpace && ld == kUnchanged, "too few anywhere");
    uint16_t excluded[] = {b};
    check(SelectDiskWithExclusionList(ld, 1, excluded, 1, t) == StatusCode::Success && ld == a, "b excluded: a");
    ld = kUnchanged;
    // The minimum freeA + 1 equals freeB - 2, so b alone has room. The refusal shows that an
    // excluded disk is not used as a fallback.
    check(SelectDiskWithExclusionList(ld, 1, excluded, uint16_t(freeA + 1), t) == StatusCode::OutOfSpace &&
              ld == kUnchanged,
          "a has too few");
    // Naming b twice avoids a single disk and leaves a as the candidate.
    uint16_t avoid1 = b;
    uint16_t avoid2 = b;
    check(SelectDiskWithPreference(ld, avoid1, avoid2, false, 1, t) == StatusCode::Success && ld == a, "b avoided");
    avoid2 = a;
    ld = kUnchanged;
    check(SelectDiskWithPreference(ld, avoid1, avoid2, false, 1, t) == StatusCode::OutOfSpace && ld == kUnchanged,
          "both avoided");
    // b is both avoid1 and the fuller disk here; the table row with 40 and 80 free tells the two
    // reasons apart.
    check(SelectDiskWithPreference(ld, avoid1, avoid2, true, 1, t) == StatusCode::Success && ld == b,
          "both avoided, allowed: the first avoided");
    check(freeCount(a) == freeA && freeCount(b) == freeB, "nothing allocated");
    // Ends the child with the status EXPECT_EXIT expects, without running destructors or atexit
    // handlers on the booted system.
    std::_Exit(0);
}

TEST_F(DiskSelectionPackTest, SelectsFromTheRegionManagersCounts)
{
    EXPECT_EXIT(childSelectOnThePack(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
