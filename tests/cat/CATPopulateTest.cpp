// Clusters for host writes through the map: a redirect set gets new clusters
// for everything it touches and releases the replaced ones, an in-place range
// only fills its holes; new clusters are mapped only once the data is on disk,
// a failed data write gives them back, a failed CAT write-back releases
// nothing, and a power cut before the map update leaves the old data mapped.

#include "cat/catlookuptable/CATLookupTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MapWriteSupport.h"

namespace {

using namespace mapwrite;
using cattest::settle;

class CATPopulateTest : public MapWriteTest
{
protected:
    CATPopulateTest() : MapWriteTest("catpop") {}
};

// Compares the raw bytes, so a changed code or timestamp counts as a difference even when zone and
// cluster are the same. Two empty lists are the same.
bool sameMapping(const std::vector<CATEntry>& a, const std::vector<CATEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(a[i].b, b[i].b, CATEntry::kBytes) != 0)
            return false;
    return true;
}

// The entries map the plan's runs, cluster by cluster in order, code 1, written at `written`.
bool mapsRuns(const std::vector<CATEntry>& es, const ClusterPlan& plan, uint8_t written)
{
    // Counts entries across the runs: with runs of 2 and 3 clusters, entries 0-1 belong to the
    // first and 2-4 to the second. Within a run the cluster number goes up by one for each entry.
    size_t i = 0;
    for (unsigned long r = 0; r < plan.numRuns; ++r)
        for (uint32_t k = 0; k < plan.runs[r].numberOfClusters; ++k, ++i) {
            if (i >= es.size())
                return false;
            const CATEntry& e = es[i];
            if (e.GetZoneNumber() != plan.runs[r].ZoneNumber || e.GetClusterNumber() != plan.runs[r].ClusterNumber + k ||
                e.GetHashKey() != CATEntry::HostWritten || e.GetTimestamp() != written)
                return false;
        }
    // Entries left over after the last run are a mismatch, just as too few are inside the loop.
    return i == es.size();
}

void redirectChild()
{
    bootWithLun(true);
    // lbaLimit is the last LBA of the LUN and a cluster has 8 sectors, so this is the first
    // cluster after its end.
    setTick(40);
    // A set of three entries over never-written clusters, one of them past the LUN's end.
    const uint64_t past = (clt().lbaLimit[kLun] + 1) / 8;
    std::unique_ptr<ClusterPlan> plan(planOf(false, {{10, 2}, {past, 1}, {20, 3}}));
    const uint32_t deallocs = A::deallocCalls();
    const uint64_t before = cm().GetAllocatedClusters();
    // The data holds five clusters, 10-11 followed directly by 20-22. The refused entry has no
    // place in it, since it gets no clusters in the runs.
    std::vector<uint8_t> data = pattern(10, 1, 2);
    const std::vector<uint8_t> more = pattern(20, 1, 3);
    data.insert(data.end(), more.begin(), more.end());
    {
        // The CAT lock is held for the populate and taken again for the map, but not during the
        // data write between them.
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangePopulate(*plan) == StatusCode::Success, "populate");
    }
    // An entry that is out of range does not fail the call. It carries its own status, and its
    // neighbours in the set still get their clusters.
    childCheck(plan->entries[1].status == StatusCode::CATM_LBAOutOfRange && plan->entries[1].clusters == 0,
               "the entry past the end is refused");
    childCheck(plan->clusters == 5 && plan->newClusters == 5 && plan->holdsNewClusters(), "five new clusters");
    // The allocation counts from the populate on, before an entry maps it. That is why a plan that
    // is not mapped has to give its clusters back.
    childCheck(cm().GetAllocatedClusters() == before + 5, "allocated and committed");
    // Until the data is written nothing names the new clusters.
    childCheck(entries(10, 2)[0].MapsNothing() && entries(20, 3)[2].MapsNothing(), "the entries unchanged");
    childCheck(writeRuns(*plan, data) == StatusCode::Success, "data written");
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        // From here the entries name the new clusters. Mapping before the data write would let a
        // read find whatever the clusters held before.
        childCheck(clt().ClusterRangeMap(*plan) == StatusCode::Success, "map");
    }
    childCheck(!plan->holdsNewClusters(), "the plan is done");
    // Joined in the order of the set, which is the order in which the runs hand out their
    // clusters.
    std::vector<CATEntry> now = entries(10, 2);
    const std::vector<CATEntry> later = entries(20, 3);
    now.insert(now.end(), later.begin(), later.end());
    childCheck(mapsRuns(now, *plan, 40), "the entries map the runs in order, code 1, at the write's tick");
    childCheck(A::deallocCalls() == deallocs, "nothing released");
    // Cluster 21 is the fourth of the plan, behind the gap between 11 and 20, so this shows that
    // the data follows the set and not the cluster numbers.
    childCheck(readCluster(21) == pattern(21, 1), "the data of cluster 21");

    // Rewritten as a set: new clusters, the replaced ones released in one run.
    setTick(41);
    const std::vector<CATEntry> old = now;
    std::unique_ptr<ClusterPlan> again(planOf(false, {{10, 2}, {20, 3}}));
    std::vector<uint8_t> data2 = pattern(10, 2, 2);
    const std::vector<uint8_t> more2 = pattern(20, 2, 3);
    data2.insert(data2.end(), more2.begin(), more2.end());
    childCheck(writeThrough(*again, data2) == StatusCode::Success, "rewrite");
    std::vector<CATEntry> after = entries(10, 2);
    const std::vector<CATEntry> after2 = entries(20, 3);
    after.insert(after.end(), after2.begin(), after2.end());
    childCheck(mapsRuns(after, *again, 41), "mapped anew");
    childCheck(allInState(old, false) && allInState(after, true), "old clusters free, new ones allocated");
    // The old clusters came from two ranges of the set, but they lie next to each other on disk,
    // so one call releases them together.
    childCheck(A::deallocCalls() == deallocs + 1, "the five old clusters released as one run");
    // Five new clusters were added and five old ones released, which leaves the total where the
    // first write put it.
    childCheck(cm().GetAllocatedClusters() == before + 5, "as many allocated as before the rewrite");
    childCheck(readCluster(10) == pattern(10, 2) && readCluster(22) == pattern(22, 2), "the new data");

    // A mapped entry whose code says the host does not own its cluster keeps it allocated.
    CATEntry foreign = after[0];
    // The entry still names a real cluster; just its code changes, to 3. Releasing goes by the
    // code, so the rewrite replaces the mapping but leaves the old cluster allocated.
    foreign.SetHashKey(CATEntry::ClearedByReclaim);
    setEntries(10, {foreign});
    std::unique_ptr<ClusterPlan> third(planOf(false, {{10, 1}}));
    std::vector<uint8_t> data3 = pattern(10, 3);
    childCheck(writeThrough(*third, data3) == StatusCode::Success, "write over a code 3 entry");
    childCheck(allocated(foreign.GetZoneNumber(), foreign.GetClusterNumber()), "its cluster is not released");
    childCheck(entries(10, 1)[0].GetHashKey() == CATEntry::HostWritten && readCluster(10) == pattern(10, 3),
               "the entry got its new cluster all the same");
    settle();
    std::_Exit(0);
}

TEST_F(CATPopulateTest, ASetGetsNewClustersThatAreMappedAfterTheDataAndReleasesTheReplacedOnes)
{
    EXPECT_EXIT(redirectChild(), ::testing::ExitedWithCode(0), "");
}

void inPlaceChild()
{
    bootWithLun(true);
    setTick(60);
    // Clusters 100-109 with 3 holes (101, 105, 109): the mapped ones from an earlier set.
    for (uint64_t c : {100, 102, 103, 104, 106, 107, 108}) {
        std::unique_ptr<ClusterPlan> p(planOf(false, {{c, 1}}));
        std::vector<uint8_t> d = pattern(c, 1);
        childCheck(writeThrough(*p, d) == StatusCode::Success, "an earlier write");
    }
    const std::vector<CATEntry> old = entries(100, 10);
    const uint32_t deallocs = A::deallocCalls();
    const uint64_t before = cm().GetAllocatedClusters();
    // A later tick than that of the earlier writes, so that a new stamp can be told from the old
    // one.
    setTick(62);
    std::unique_ptr<ClusterPlan> plan(planOf(true, {{100, 10}}));
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        // For an in-place range ClusterRangeCheck takes the place of ClusterRangePopulate: it
        // allocates for the holes and keeps the clusters that are already mapped.
        childCheck(clt().ClusterRangeCheck(*plan) == StatusCode::Success, "check");
    }
    // The plan counts all ten clusters to be written, and the three new ones separately.
    childCheck(plan->newClusters == 3 && plan->clusters == 10, "three holes get clusters");
    childCheck(cm().GetAllocatedClusters() == before + 3, "three allocated");
    const std::vector<CATEntry> stamped = entries(100, 10);
    // Indexes count from cluster 100, so holes 1, 5 and 9 are 101, 105 and 109. The mapped entries
    // have the new tick already, before the data is written; the holes show nothing until the map
    // step.
    for (uint32_t i = 0; i < 10; ++i) {
        const bool hole = i == 1 || i == 5 || i == 9;
        childCheck(hole ? stamped[i].MapsNothing()
                        : stamped[i].GetZoneNumber() == old[i].GetZoneNumber() &&
                              stamped[i].GetClusterNumber() == old[i].GetClusterNumber() &&
                              stamped[i].GetTimestamp() == 62,
                   "slot " + std::to_string(i) + ": holes wait, mapped ones stamped in place");
    }
    std::vector<uint8_t> data = pattern(100, 2, 10);
    childCheck(writeRuns(*plan, data) == StatusCode::Success, "data written");
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangeMap(*plan) == StatusCode::Success, "map");
    }
    const std::vector<CATEntry> now = entries(100, 10);
    // The runs mix kept and new clusters in the order of the range, so one pass of the data write
    // serves both.
    childCheck(mapsRuns(now, *plan, 62), "the runs cover all ten clusters in order");
    for (uint32_t i : {0u, 2u, 3u, 4u, 6u, 7u, 8u})
        childCheck(now[i].GetZoneNumber() == old[i].GetZoneNumber() &&
                       now[i].GetClusterNumber() == old[i].GetClusterNumber(),
                   "mapped slot " + std::to_string(i) + " keeps its cluster");
    // An in-place write replaces no cluster, so there is nothing to release.
    childCheck(A::deallocCalls() == deallocs, "nothing released");
    for (uint32_t i = 0; i < 10; ++i)
        childCheck(readCluster(100 + i) == pattern(100 + i, 2), "data of slot " + std::to_string(i));

    // All mapped, written at the current tick, code 1: nothing changes.
    std::unique_ptr<ClusterPlan> same(planOf(true, {{100, 10}}));
    const uint64_t allocs = cm().GetAllocatedClusters();
    // The tick is still 62 and the codes are 1, so even the stamp stays the same, and the
    // comparison of raw bytes holds.
    childCheck(writeThrough(*same, data) == StatusCode::Success, "same tick");
    childCheck(sameMapping(entries(100, 10), now) && same->newClusters == 0 &&
                   cm().GetAllocatedClusters() == allocs,
               "nothing changed");

    // A relocated cluster (code 4) rewritten in place becomes a host-written one.
    CATEntry moved = now[3];
    // Zone and cluster stay as they were; the write has to change the code back to 1 without
    // moving the data.
    moved.SetHashKey(CATEntry::Relocated);
    setEntries(103, {moved});
    std::unique_ptr<ClusterPlan> four(planOf(true, {{103, 1}}));
    std::vector<uint8_t> d4 = pattern(103, 4);
    childCheck(writeThrough(*four, d4) == StatusCode::Success, "write over code 4");
    const CATEntry back = entries(103, 1)[0];
    childCheck(back.GetHashKey() == CATEntry::HostWritten && back.GetZoneNumber() == moved.GetZoneNumber() &&
                   back.GetClusterNumber() == moved.GetClusterNumber() && readCluster(103) == pattern(103, 4),
               "code 4 rewritten to 1 in place");

    // A data write that fails: the new clusters go back, the entries stay.
    std::unique_ptr<ClusterPlan> failing(planOf(true, {{200, 2}}));
    // Taken before the check allocates, so that the total after the abandon can be compared with
    // it.
    const uint64_t total = cm().GetAllocatedClusters();
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangeCheck(*failing) == StatusCode::Success, "check");
    }
    // Copied first, because the plan no longer holds its new clusters after the abandon.
    const ClusterRun run = failing->newRuns[0];
    // Stands for the failed write: the plan is abandoned where the data write and ClusterRangeMap
    // would follow. The holes were not mapped yet, so giving the clusters back leaves no entry
    // that names a free one.
    clt().ClusterRangeAbandon(*failing);
    childCheck(!failing->holdsNewClusters() && cm().GetAllocatedClusters() == total, "allocated total as before");
    childCheck(!allocated(run.ZoneNumber, run.ClusterNumber), "the new cluster is free");
    childCheck(entries(200, 2)[0].MapsNothing() && entries(200, 2)[1].MapsNothing(), "the holes stay holes");
    settle();
    std::_Exit(0);
}

TEST_F(CATPopulateTest, AnInPlaceRangeFillsItsHolesAndOverwritesMappedClustersWhereTheyAre)
{
    EXPECT_EXIT(inPlaceChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
