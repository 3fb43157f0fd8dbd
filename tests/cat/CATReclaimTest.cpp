// Reclaim of a LUN's LBA run: the age test against the tick of the free,
// runs of consecutive clusters released together, counts that are added to,
// and a reclaim whose CAT write-back fails releasing nothing.

#include "cat/catlookuptable/CATLookupTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MapWriteSupport.h"

namespace {

using namespace mapwrite;
using cattest::settle;

class CATReclaimTest : public MapWriteTest
{
protected:
    CATReclaimTest() : MapWriteTest("catreclaim") {}
};

// Passed on by reference to ClusterRangeReclaim, which adds to both counts; a case that wants its
// own numbers starts with a new one.
struct Counts
{
    unsigned long unmapped = 0;
    unsigned long skipped = 0;
};

StatusCode reclaim(uint64_t lba, uint32_t sectors, bool ageTest, uint8_t freeTick, Counts& c)
{
    LockObject::ExclusiveLockInstance hold(&catm().getLock());
    // The call takes the LBA by reference, so it gets a copy. A changed copy is reported as
    // InternalError, which turns a moved LBA into a failed check in the callers.
    unsigned long long at = lba;
    const StatusCode rc = clt().ClusterRangeReclaim(kLun, at, sectors, c.unmapped, ageTest, freeTick, c.skipped);
    if (at != lba)
        return StatusCode::InternalError;
    return rc;
}

// Host cluster c written at tick `written`; its entry.
CATEntry writtenAt(uint64_t c, uint8_t written, uint32_t count = 1)
{
    // Leaves the clock at the tick of the write, so callers set their own tick before they
    // reclaim. With a count above 1 the returned entry is that of the first cluster.
    setTick(written);
    std::unique_ptr<ClusterPlan> plan(planOf(false, {{c, count}}));
    std::vector<uint8_t> data = pattern(c, 1, count);
    childCheck(writeThrough(*plan, data) == StatusCode::Success, "write of cluster " + std::to_string(c));
    return entries(c, 1)[0];
}

struct AgeCase
{
    const char* name;
    uint8_t now;
    uint8_t freeTick;
    uint8_t written;
    bool ageTest;
    bool reclaimed;
};

void ageChild()
{
    bootWithLun(true);
    // The age is freeTick less written, in 8 bits, and an entry younger than 5 is left alone. 90 -
    // 88 = 2 is kept although 12 ticks have passed by now. Across the wrap, 3 - 254 gives 5 and is
    // reclaimed, while 3 - 255 gives 4 and is not. Without the age test even age 0 is reclaimed.
    const AgeCase cases[] = {
        {"free now, written 4 ticks ago", 100, 100, 96, true, false},
        {"free now, written now", 100, 100, 100, true, false},
        {"free now, written 5 ticks ago", 100, 100, 95, true, true},
        {"free 10 ago, written 2 before it", 100, 90, 88, true, false},
        {"free 10 ago, written 5 before it", 100, 90, 85, true, true},
        {"no age test, written now", 100, 0, 100, false, true},
        {"across the wrap, 5 ticks", 3, 3, 254, true, true},
        {"across the wrap, 4 ticks", 3, 3, 255, true, false},
    };
    uint64_t c = 1000;
    for (const AgeCase& k : cases) {
        const std::string name = k.name;
        // The first case uses cluster 1001 and the next ones move on by one, so no case meets an
        // entry that another one cleared.
        const CATEntry before = writtenAt(++c, k.written);
        setTick(k.now);
        Counts n;
        const uint32_t deallocs = A::deallocCalls();
        // LBAs count sectors, 8 to a cluster, so this is exactly one entry.
        childCheck(reclaim(c * 8, 8, k.ageTest, k.freeTick, n) == StatusCode::Success, name + ": reclaim");
        const CATEntry after = entries(c, 1)[0];
        // An entry left alone for its age counts as skipped. Unmapped counts entries that mapped
        // nothing beforehand, so it stays 0 here.
        childCheck(n.unmapped == 0 && n.skipped == (k.reclaimed ? 0u : 1u), name + ": counts");
        if (k.reclaimed) {
            // A cleared entry is not blank: it keeps code 3, and the tick of the write stays
            // beside the tick of the reclaim.
            childCheck(after.MapsNothing() && after.GetHashKey() == CATEntry::ClearedByReclaim, name + ": cleared");
            childCheck(after.GetTimestamp() == k.written && after.GetHashTick() == k.now,
                       name + ": byte 6 kept, byte 5 stamped");
            childCheck(!allocated(before.GetZoneNumber(), before.GetClusterNumber()), name + ": released");
            childCheck(A::deallocCalls() == deallocs + 1, name + ": one release");
            childCheck(readCluster(c) == std::vector<uint8_t>(kCluster, 0), name + ": reads zeros");
        } else {
            childCheck(std::memcmp(after.b, before.b, CATEntry::kBytes) == 0, name + ": left alone");
            childCheck(allocated(before.GetZoneNumber(), before.GetClusterNumber()), name + ": still allocated");
        }
    }
    settle();
    std::_Exit(0);
}

TEST_F(CATReclaimTest, TheAgeTestLeavesAloneWhatWasWrittenWithinFiveTicksOfTheFree)
{
    EXPECT_EXIT(ageChild(), ::testing::ExitedWithCode(0), "");
}

// Entries laid out as given over four clusters Z, a..a+3 from one write: an
// index into them, or -1 for an unmapped entry.
struct RunCase
{
    const char* name;
    // Indexes count from the first of the four clusters; entries past the end of the list are
    // outside the reclaim.
    std::vector<int> layout;
    uint32_t releases;
    unsigned long unmapped;
};

void runsChild()
{
    bootWithLun(true);
    setTick(20);
    // Clusters join a run when each follows the one before it in entry order. The gap before a+3
    // starts a second release, and so does going down from a+1 to a. An unmapped entry between a
    // and a+1 does not break the run.
    const RunCase cases[] = {
        {"a, a+1, a+3", {0, 1, 3}, 2, 0},
        {"a, unmapped, a+1", {0, -1, 1}, 1, 1},
        {"a+1, a", {1, 0}, 2, 0},
        {"a..a+3", {0, 1, 2, 3}, 1, 0},
        {"all unmapped", {-1, -1, -1}, 0, 3},
    };
    uint64_t c = 2000;
    for (const RunCase& k : cases) {
        const std::string name = k.name;
        c += 8;
        setTick(20);
        writtenAt(c, 20, 4);
        const std::vector<CATEntry> four = entries(c, 4);
        // The layouts mean nothing unless the four clusters lie next to each other, so that is
        // checked first.
        for (uint32_t i = 1; i < 4; ++i)
            childCheck(four[i - 1].IsContiguous(four[i]), name + ": one write gets one run");
        std::vector<CATEntry> laid;
        for (int i : k.layout)
            laid.push_back(i < 0 ? CATEntry() : four[size_t(i)]);
        if (laid.size() < 4)
            laid.resize(4);  // the rest unmapped, outside the reclaimed run
        setEntries(c, laid);
        // The entries were written at tick 20 and the free comes at 40, so the age test lets them
        // through and skipped stays 0.
        setTick(40);
        Counts n;
        const uint32_t deallocs = A::deallocCalls();
        childCheck(reclaim(c * 8, uint32_t(k.layout.size()) * 8, true, 40, n) == StatusCode::Success,
                   name + ": reclaim");
        childCheck(A::deallocCalls() == deallocs + k.releases, name + ": releases " +
                                                                   std::to_string(A::deallocCalls() - deallocs));
        childCheck(n.unmapped == k.unmapped && n.skipped == 0, name + ": counts");
        for (size_t i = 0; i < k.layout.size(); ++i)
            if (k.layout[i] >= 0)
                childCheck(!allocated(four[size_t(k.layout[i])].GetZoneNumber(),
                                      four[size_t(k.layout[i])].GetClusterNumber()),
                           name + ": released cluster " + std::to_string(i));
    }

    // Sectors 4-11 touch two entries; the counts are added to, never reset.
    Counts n;
    // LBAs 24004-24011 take the last half of cluster 3000 and the first half of 3001. Both entries
    // are unmapped and count, which gives 2 and then 4 with the same Counts.
    childCheck(reclaim(3000 * 8 + 4, 8, true, 40, n) == StatusCode::Success && n.unmapped == 2, "two entries");
    childCheck(reclaim(3000 * 8 + 4, 8, true, 40, n) == StatusCode::Success && n.unmapped == 4, "added to");
    // A run past the LUN's end changes nothing.
    childCheck(reclaim(clt().lbaLimit[kLun] - 3, 8, true, 40, n) == StatusCode::CATM_LBAOutOfRange && n.unmapped == 4,
               "out of range");

    // A release that fails (a zone that is not the cluster manager's): its
    // entry stays cleared, the failure is the result, the next run is released.
    const CATEntry good = writtenAt(4001, 20);
    // Cluster 4000 now names a cluster in the LUN's own zone, while 4001 keeps a real one. The two
    // do not join, so the failing release and the good one are separate calls.
    setEntries(4000, {entryOf(clt().zoneList[kLun][0], 5, CATEntry::HostWritten, 20)});
    setTick(40);
    const StatusCode failed = reclaim(4000 * 8, 16, true, 40, n);
    childCheck(failed == StatusCode::CM_InvalidZoneNumber, "the release fails: " + failed.Dump());
    childCheck(!allocated(good.GetZoneNumber(), good.GetClusterNumber()), "the next run is released");
    childCheck(entries(4001, 1)[0].MapsNothing(), "and its entry cleared");
    // The entries are cleared before the releases, and a release that fails does not bring the
    // mapping back.
    childCheck(entries(4000, 1)[0].MapsNothing(), "the entry stays cleared");
    settle();
    std::_Exit(0);
}

TEST_F(CATReclaimTest, ConsecutiveClustersAreReleasedAsOneRunAndTheCountsAreAddedTo)
{
    EXPECT_EXIT(runsChild(), ::testing::ExitedWithCode(0), "");
}

// The cleared entries cannot be written: nothing is released, and the disk
// keeps the mapping.
void failedWriteBackChild()
{
    bootWithLun(true);
    // Up to five tries, at clusters 5000, 5008 and so on to 5032, each on three freshly written
    // clusters.
    for (uint64_t c = 5000; c < 5000 + 5 * 8; c += 8) {
        writtenAt(c, 10, 3);
        const std::vector<CATEntry> before = entries(c, 3);
        setTick(30);
        const uint32_t deallocs = A::deallocCalls();
        const uint64_t total = cm().GetAllocatedClusters();
        failNextStripeLock();
        Counts n;
        const StatusCode rc = reclaim(c * 8, 24, true, 30, n);
        // The stripe lock failure did not hit this reclaim, so the next clusters are tried.
        if (rc == StatusCode::Success)
            continue;
        childCheck(rc == StatusCode::CACHE_InvalidRange, "the write-back fails");
        childCheck(A::deallocCalls() == deallocs && cm().GetAllocatedClusters() == total, "nothing released");
        // Releasing comes after the write-back, because the disk still maps these clusters; once
        // free, they could be given to other data.
        childCheck(allInState(before, true), "the clusters stay allocated");
        // The next process learns from this number which of the tries failed.
        keepNumber("failed-at", c);
        settle();
        // Ends the process with SIGKILL, as the test expects, so the next boot has just what
        // reached the disks.
        testsupport::powerCut();
    }
    childFail("the stripe lock failure never reached the reclaim");
}

void afterFailedWriteBackChild()
{
    // Boots on the same disks without making a new pack, so the mapping comes from disk and not
    // from the memory of the process that was cut off.
    bootWithLun(false);
    const uint64_t c = keptNumber("failed-at");
    const std::vector<CATEntry> now = entries(c, 3);
    for (uint32_t i = 0; i < 3; ++i)
        childCheck(!now[i].MapsNothing() && readCluster(c + i) == pattern(c + i, 1),
                   "cluster " + std::to_string(i) + " mapped with its data");
    childCheck(allInState(now, true), "and allocated");
    std::_Exit(0);
}

TEST_F(CATReclaimTest, AReclaimWhoseWriteBackFailsLeavesItsClustersAllocatedAndMapped)
{
    // The first child has to end by the signal and not by an exit code; the second one then needs
    // the pack and the kept number it left.
    EXPECT_EXIT(failedWriteBackChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterFailedWriteBackChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
