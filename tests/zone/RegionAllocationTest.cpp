// Handing out and taking back regions on a loaded pack, and what of it a
// restart finds again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "RegionTestSupport.h"

using namespace regiontest;

namespace {

std::string regionList(const std::vector<uint32_t>& regions)
{
    std::string s;
    for (uint32_t r : regions)
        s += std::to_string(r) + " ";
    return s;
}

// A metadata transaction: its bitmap writes go through the journal.
struct MetaTransaction : IOTracker
{
    // The journal flag is or-ed into the flags the base constructor has just set, so the RW mode
    // stays. The cast is there because the or yields an int, while setFlags is given a uint8_t.
    MetaTransaction() : IOTracker(IOTracker::RW) { setFlags(static_cast<uint8_t>(getFlags() | IOT_JOURNAL)); }
};

using RegionAllocationTest = RegionPackTest;

// A bitmap string has one character per region, at the index of its number, and '1' marks a taken
// one.
uint32_t reservedIn(const std::string& map) { return uint32_t(std::count(map.begin(), map.end(), '1')); }

// What the disk keeps for itself at its creation: the first and the last
// region and those of its two metadata copies. The zones the load makes
// take regions of the bitmap too, but are not unavailable.
uint32_t keptByTheDisk(uint16_t ld)
{
    uint32_t lba0 = 0, lba1 = 0;
    metaDataLBAs(ld, lba0, lba1);
    // Regions lie one region size plus padding apart, so dividing an LBA by that stride gives its
    // region number. With 87360 sectors and a padding of 8 the stride is 87368: LBA 87367 is still
    // region 0, LBA 87368 is region 1.
    std::vector<uint32_t> kept = {0, kRegions - 1, lba0 / (kRegionSectors + kPadding),
                                  lba1 / (kRegionSectors + kPadding)};
    // A metadata copy may share a region with the other copy or with either end of the disk, and
    // such a region counts once. std::unique drops only neighbouring duplicates, hence the sort:
    // {0, 96, 0, 50} becomes {0, 0, 50, 96} and gives 3.
    std::sort(kept.begin(), kept.end());
    return uint32_t(std::unique(kept.begin(), kept.end()) - kept.begin());
}

// Runs in a child process and leaves two things for childAfterRestart: the pack on its disks and
// the bitmap in the note "map". The numbers asked for here decide what that child expects, so the
// two change together.
void childAllocateAndFree()
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 2, "two logical disks");
    const uint16_t ld = lds[0];
    const std::string fresh = allocationMap(ld);
    check(fresh.size() == kRegions && fresh[0] == '1' && fresh[kRegions - 1] == '1' && fresh.substr(1, 5) == "00000",
          "a new disk keeps its first and last region: " + fresh);
    const uint32_t reserved = reservedIn(fresh);
    check(freeCount(ld) == kRegions - reserved, "the rest free");
    {
        MetaTransaction t;
        std::vector<uint32_t> user(5), meta(2);
        check(manager()->AllocateRegions(ld, 5, user.data(), false, t) == StatusCode::Success, "user regions");
        check(user == std::vector<uint32_t>({1, 2, 3, 4, 5}), "from the lowest free: " + regionList(user));
        check(manager()->AllocateRegions(ld, 2, meta.data(), true, t) == StatusCode::Success, "meta regions");
        check(std::find(meta.begin(), meta.end(), 0u) == meta.end() && meta[0] > 5 && meta[1] > 5,
              "metadata regions elsewhere: " + regionList(meta));
        // Region 3 is freed in the transaction that allocated it. It becomes a hole below 4 and 5,
        // the lowest free region, which childAfterRestart expects to be handed out next.
        uint32_t gone[] = {3};
        check(manager()->FreeRegions(ld, 1, gone, t) == StatusCode::Success, "freed 3");
        check(t.commit() == StatusCode::Success, "committed");
    }
    // Five user regions and two metadata regions were taken and one was given back: 5 + 2 - 1 = 6.
    check(freeCount(ld) == kRegions - reserved - 6, "six fewer free");
    writeNote(note("map"), allocationMap(ld));
    // _Exit runs no destructors and no exit handlers, so nothing is written out on the way down.
    // What the restart is to find has to be on the disks before it, which is what settle is for.
    settle();
    std::_Exit(0);
}

// Needs the pack and the note of childAllocateAndFree, so it boots without asking for a new pack.
// Memory is not shared between the two children; what matches here has come from the disks.
void childAfterRestart()
{
    bootLoaded(false);
    const uint16_t ld = loadedDisks()[0];
    check(allocationMap(ld) == readNote(note("map")),
          "the same bitmap: " + allocationMap(ld) + " against " + readNote(note("map")));

    const std::string before = readNote(note("map"));
    // The expected count comes from the noted bitmap, not the loaded one, so a free count that
    // went wrong in the load is not compared with itself.
    check(freeCount(ld) == kRegions - reservedIn(before), "the same free count");
    IOTracker t(IOTracker::RW);
    uint32_t next = 0;
    check(manager()->AllocateRegions(ld, 1, &next, false, t) == StatusCode::Success && next == 3,
          "the restart's cursor is the lowest free region: " + std::to_string(next));
    check(t.commit() == StatusCode::Success, "committed");
    std::_Exit(0);
}

void childDrainAndRefill()
{
    bootLoaded(true);
    const uint16_t ld = loadedDisks()[0];
    // The rounds swap the halves: first metadata then user data, then the other way round. Each
    // kind of allocation thus once has to take whatever the other left, wherever its own cursor
    // stands.
    for (int round = 0; round < 2; ++round) {
        IOTracker t(IOTracker::RW);
        const uint32_t n = freeCount(ld, t);
        // With an odd count the second half gets the extra region: 93 free regions split into 46
        // and 47, so together the two calls ask for exactly what is free.
        std::vector<uint32_t> a(n / 2), b(n - n / 2);
        check(manager()->AllocateRegions(ld, uint16_t(a.size()), a.data(), round == 0, t) == StatusCode::Success,
              "first half");
        check(manager()->AllocateRegions(ld, uint16_t(b.size()), b.data(), round != 0, t) == StatusCode::Success,
              "exactly the free count");
        a.insert(a.end(), b.begin(), b.end());
        // adjacent_find sees only neighbours, so a region handed out twice shows up only in a
        // sorted list.
        std::sort(a.begin(), a.end());
        check(std::find(a.begin(), a.end(), 0u) == a.end(), "no region 0: " + regionList(a));
        check(std::adjacent_find(a.begin(), a.end()) == a.end(), "each region once: " + regionList(a));
        const std::string full = allocationMap(ld, t);
        // 77 is neither 0 nor a result to expect, so the zeros checked below must have been
        // written by the refused call.
        uint32_t more[2] = {77, 77};
        check(manager()->AllocateRegions(ld, 2, more, false, t) == StatusCode::RM_NotEnoughFree, "none left");
        check(more[0] == 0 && more[1] == 0 && allocationMap(ld, t) == full, "array zeroed, bitmap unchanged");
        // Gives back both halves, so that the second round again starts from the full free count.
        check(manager()->FreeRegions(ld, uint16_t(a.size()), a.data(), t) == StatusCode::Success, "all freed");
        check(t.commit() == StatusCode::Success, "committed");
    }
    std::_Exit(0);
}

// One transaction carries nearly all the steps, and each step builds on the bitmap the one before
// left. Moving or dropping a step changes the region numbers expected further down.
void childRefusalsAndCursors()
{
    bootLoaded(true);
    const uint16_t ld = loadedDisks()[0];
    const uint32_t reserved = keptByTheDisk(ld);
    IOTracker t(IOTracker::RW);
    // The user-data cursor is on a free region here.
    const std::string fresh = allocationMap(ld, t);
    const uint32_t freshFree = freeCount(ld, t);
    uint32_t none = 77;
    check(manager()->AllocateRegions(ld, 0, &none, false, t) == StatusCode::Success && none == 77,
          "asking for no region succeeds with nothing handed out");
    check(allocationMap(ld, t) == fresh && freeCount(ld, t) == freshFree, "and takes none: " + allocationMap(ld, t));
    std::vector<uint32_t> got(10);
    check(manager()->AllocateRegions(ld, 10, got.data(), false, t) == StatusCode::Success, "1 to 10");
    const std::string before = allocationMap(ld, t);

    // The valid region 7 comes first and the free region 5 second. A call that freed as it went
    // along would have released 7 before it met 5, and the bitmap comparison would show it.
    uint32_t halfFree[] = {7, 5};
    check(manager()->FreeRegions(ld, 1, &halfFree[1], t) == StatusCode::Success, "5 freed");
    const std::string five = allocationMap(ld, t);
    check(manager()->FreeRegions(ld, 2, halfFree, t) == StatusCode::RM_RegionNotAllocated, "5 is free already");
    check(allocationMap(ld, t) == five, "7 stays allocated");
    // Region numbers run from 0 to kRegions - 1, so kRegions is the first invalid one. Region 2 in
    // front of it is allocated and must stay so.
    uint32_t beyond[] = {2, kRegions};
    check(manager()->FreeRegions(ld, 2, beyond, t) == StatusCode::RM_RegionNumberInvalid, "beyond the disk");
    // Listed twice it would count as two free regions; region 0 is never freed.
    uint32_t twice[] = {7, 7};
    check(manager()->FreeRegions(ld, 2, twice, t) == StatusCode::RM_RegionNotAllocated, "7 listed twice");
    uint32_t zero = 0;
    check(manager()->FreeRegions(ld, 1, &zero, t) == StatusCode::RM_RegionNumberInvalid, "region 0");
    check(manager()->SetAsAllocated(ld, 7, t) == StatusCode::RM_RegionNumberInvalid, "7 is taken");
    check(manager()->SetAsAllocated(ld, kRegions, t) == StatusCode::RM_RegionNumberInvalid, "no such region");
    check(allocationMap(ld, t) == five, "nothing changed");
    // Taking 5 back by number closes the hole, and the bitmap is again the one saved after the ten
    // allocations.
    check(manager()->SetAsAllocated(ld, 5, t) == StatusCode::Success && allocationMap(ld, t) == before, "5 again");

    // Freeing below the user-data cursor moves it down; metadata
    // allocations keep to their own cursor.
    uint32_t two = 2;
    check(manager()->FreeRegions(ld, 1, &two, t) == StatusCode::Success, "2 freed");
    uint32_t m1 = 0, m2 = 0, u = 0;
    check(manager()->AllocateRegions(ld, 1, &m1, true, t) == StatusCode::Success, "metadata 1");
    check(manager()->AllocateRegions(ld, 1, &m2, true, t) == StatusCode::Success, "metadata 2");
    // The metadata cursor starts in the middle third of the free regions.
    const std::string map = allocationMap(ld, t);
    // The substring runs from m1 up to just before m2, and no '0' in it means that no free region
    // was passed over. With m1 at 40 and m2 at 42, region 41 must already have been taken.
    check(m1 > 10 && m2 > m1 && map.substr(m1, m2 - m1).find('0') == std::string::npos,
          "one after the other from the metadata cursor: " + std::to_string(m1) + " " + std::to_string(m2));
    check(manager()->AllocateRegions(ld, 1, &u, false, t) == StatusCode::Success && u == 2, "user data gets 2");

    bool allocated = false;
    check(manager()->IsAllocated(ld, kRegions, allocated, t) == StatusCode::RM_RegionNumberInvalid, "beyond");
    check(manager()->IsAllocated(23, 1, allocated, t) == StatusCode::DiskNotPresent, "no such disk");
    uint32_t n = 99;
    check(manager()->GetFreeRegionCount(23, n, t) == StatusCode::DiskNotPresent && n == 0, "no count");
    check(t.commit() == StatusCode::Success, "committed");

    uint32_t unavail = 0, avail = 0;
    const StatusCode unavailRc = manager()->GetUnavailRegionCount(ld, unavail, t);
    check(unavailRc == StatusCode::Success && unavail == reserved,
          "unavailable: " + unavailRc.Dump() + " " + std::to_string(unavail) + " " + allocationMap(ld, t));
    {
        // A transaction of its own, so that the higher bad count is committed before the counts
        // below are read.
        IOTracker bad(IOTracker::RW);
        check(manager()->IncrementBadRegionCount(ld, bad) == StatusCode::Success, "one more bad");
        check(bad.commit() == StatusCode::Success, "committed");
    }
    const uint32_t freeBefore = freeCount(ld);
    check(manager()->GetUnavailRegionCount(ld, unavail, t) == StatusCode::Success && unavail == reserved + 1,
          "one more");
    check(freeCount(ld) == freeBefore, "the free count is not the bad count");
    check(manager()->GetAvailableRegionCount(ld, avail, t) == StatusCode::Success, "available");
    // Counts the zone information copies that lie on this disk, since the available count leaves
    // their regions out. A copy that cannot be looked up or that reports region 0 is not counted.
    uint32_t zisHere = 0;
    for (uint32_t copy = 0; copy < 3; ++copy) {
        uint16_t zisLd = 0;
        uint32_t zisRegion = 0;
        if (DiskPackManager::GetInstance()->getZMInfo(copy, zisLd, zisRegion, t) == StatusCode::Success &&
            zisRegion != 0 && zisLd == ld)
            ++zisHere;
    }
    // Available is not the same as free: the regions allocated above still count. With 97 regions,
    // 4 reserved, 1 bad and 1 zone information copy here, 97 - 4 - 1 - 1 = 91 are available.
    check(avail == kRegions - reserved - 1 - zisHere, "available: " + std::to_string(avail));
    std::_Exit(0);
}

}  // namespace

TEST_F(RegionAllocationTest, AllocationsAndFreesSurviveARestartWithTheSameBitmapAndCounts)
{
    EXPECT_EXIT(childAllocateAndFree(), ::testing::ExitedWithCode(0), "");

    // Has to follow the first child, whose disks and note it reads; in between, the processes
    // share nothing but the files.
    EXPECT_EXIT(childAfterRestart(), ::testing::ExitedWithCode(0), "");
}

// Region 0 holds the disk pack manager's first range: however the disk is
// drained and refilled, it is never handed out.
TEST_F(RegionAllocationTest, RegionZeroIsNeverHandedOutAndAFullDiskRefusesWithoutChange)
{
    EXPECT_EXIT(childDrainAndRefill(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionAllocationTest, RefusalsChangeNothingAndTheCursorsMoveAsTheyShould)
{
    EXPECT_EXIT(childRefusalsAndCursors(), ::testing::ExitedWithCode(0), "");
}
