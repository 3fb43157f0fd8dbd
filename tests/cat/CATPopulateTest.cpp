// Clusters for host writes through the map: a redirect set gets new clusters
// for everything it touches and releases the replaced ones, an in-place range
// only fills its holes; new clusters are mapped only once the data is on disk,
// a failed data write gives them back, a failed CAT write-back releases
// nothing, and a power cut before the map update leaves the old data mapped.

#include "cat/catlookuptable/CATLookupTable.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    size_t i = 0;
    for (unsigned long r = 0; r < plan.numRuns; ++r)
        for (uint32_t k = 0; k < plan.runs[r].numberOfClusters; ++k, ++i) {
            if (i >= es.size())
                return false;
            const CATEntry& e = es[i];
            const ClusterRun& run = plan.runs[r];
            if (e.GetZoneNumber() != run.ZoneNumber || e.GetClusterNumber() != run.ClusterNumber + k ||
                e.GetHashKey() != CATEntry::HostWritten || e.GetTimestamp() != written)
                return false;
        }
    return i == es.size();
}

void redirectChild()
{
    bootWithLun(true);
    setTick(40);
    // A set of three entries over never-written clusters, one of them past the LUN's end.
    const uint64_t past = (clt().lbaLimit[kLun] + 1) / 8;
    std::unique_ptr<ClusterPlan> plan(planOf(false, {{10, 2}, {past, 1}, {20, 3}}));
    const uint32_t deallocs = A::deallocCalls();
    const uint64_t before = cm().GetAllocatedClusters();
    std::vector<uint8_t> data = pattern(10, 1, 2);
    const std::vector<uint8_t> more = pattern(20, 1, 3);
    data.insert(data.end(), more.begin(), more.end());
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangePopulate(*plan) == StatusCode::Success, "populate");
    }
    childCheck(plan->entries[1].status == StatusCode::CATM_LBAOutOfRange && plan->entries[1].clusters == 0,
               "the entry past the end is refused");
    childCheck(plan->clusters == 5 && plan->newClusters == 5 && plan->holdsNewClusters(), "five new clusters");
    childCheck(cm().GetAllocatedClusters() == before + 5, "allocated and committed");
    // Until the data is written nothing names the new clusters.
    childCheck(entries(10, 2)[0].MapsNothing() && entries(20, 3)[2].MapsNothing(), "the entries unchanged");
    childCheck(writeRuns(*plan, data) == StatusCode::Success, "data written");
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangeMap(*plan) == StatusCode::Success, "map");
    }
    childCheck(!plan->holdsNewClusters(), "the plan is done");
    std::vector<CATEntry> now = entries(10, 2);
    const std::vector<CATEntry> later = entries(20, 3);
    now.insert(now.end(), later.begin(), later.end());
    childCheck(mapsRuns(now, *plan, 40), "the entries map the runs in order, code 1, at the write's tick");
    childCheck(A::deallocCalls() == deallocs, "nothing released");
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
    childCheck(A::deallocCalls() == deallocs + 1, "the five old clusters released as one run");
    childCheck(cm().GetAllocatedClusters() == before + 5, "as many allocated as before the rewrite");
    childCheck(readCluster(10) == pattern(10, 2) && readCluster(22) == pattern(22, 2), "the new data");

    // A mapped entry whose code says the host does not own its cluster keeps it allocated.
    CATEntry foreign = after[0];
    foreign.SetHashKey(CATEntry::ClearedByReclaim);
    setEntries(10, {foreign});
    std::unique_ptr<ClusterPlan> third(planOf(false, {{10, 1}}));
    std::vector<uint8_t> data3 = pattern(10, 3);
    std::string shown;
    {
        testsupport::ConsoleCapture console;
        childCheck(writeThrough(*third, data3) == StatusCode::Success, "write over a code 3 entry");
        shown = console.text();
    }
    childCheck(testsupport::occurrences(shown, "Skip freeing cluster : detected bad hash \n") == 1 &&
                   testsupport::occurrences(shown, " catEntriesUsed = 0\n") == 1,
               "the skip is shown: " + shown);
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
    setTick(62);
    std::unique_ptr<ClusterPlan> plan(planOf(true, {{100, 10}}));
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangeCheck(*plan) == StatusCode::Success, "check");
    }
    childCheck(plan->newClusters == 3 && plan->clusters == 10, "three holes get clusters");
    childCheck(cm().GetAllocatedClusters() == before + 3, "three allocated");
    const std::vector<CATEntry> stamped = entries(100, 10);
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
    childCheck(mapsRuns(now, *plan, 62), "the runs cover all ten clusters in order");
    for (uint32_t i : {0u, 2u, 3u, 4u, 6u, 7u, 8u})
        childCheck(now[i].GetZoneNumber() == old[i].GetZoneNumber() &&
                       now[i].GetClusterNumber() == old[i].GetClusterNumber(),
                   "mapped slot " + std::to_string(i) + " keeps its cluster");
    childCheck(A::deallocCalls() == deallocs, "nothing released");
    for (uint32_t i = 0; i < 10; ++i)
        childCheck(readCluster(100 + i) == pattern(100 + i, 2), "data of slot " + std::to_string(i));

    // All mapped, written at the current tick, code 1: nothing changes.
    std::unique_ptr<ClusterPlan> same(planOf(true, {{100, 10}}));
    const uint64_t allocs = cm().GetAllocatedClusters();
    childCheck(writeThrough(*same, data) == StatusCode::Success, "same tick");
    childCheck(sameMapping(entries(100, 10), now) && same->newClusters == 0 &&
                   cm().GetAllocatedClusters() == allocs,
               "nothing changed");

    // A relocated cluster (code 4) rewritten in place becomes a host-written one.
    CATEntry moved = now[3];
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
    const uint64_t total = cm().GetAllocatedClusters();
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangeCheck(*failing) == StatusCode::Success, "check");
    }
    const ClusterRun run = failing->newRuns[0];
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

// Sets and ranges past the scratch buffers, and ranges at the LUN's end.
struct LimitCase
{
    const char* name;
    bool inPlace;
    uint32_t entries;        // of `sectors` each, cluster-aligned and apart
    uint32_t sectors;
    int64_t fromEnd;         // >= 0: the last entry ends this many sectors past lbaLimit + 1
    StatusCode result;
    StatusCode lastStatus;
    uint64_t allocated;      // clusters allocated by the first section
};

void limitsChild()
{
    bootWithLun(true);
    const uint64_t end = clt().lbaLimit[kLun] + 1;
    const LimitCase cases[] = {
        {"64 entries", false, 64, 8, -1, StatusCode::Success, StatusCode::Success, 64},
        {"65 entries", false, 65, 8, -1, StatusCode::InternalError, StatusCode::Success, 0},
        {"4112 clusters", false, 2, 2056 * 8, -1, StatusCode::Success, StatusCode::Success, 4112},
        {"4113 clusters", false, 3, 1371 * 8, -1, StatusCode::InternalError, StatusCode::Success, 0},
        {"514 in place", true, 1, 514 * 8, -1, StatusCode::Success, StatusCode::Success, 514},
        {"515 in place", true, 1, 515 * 8, -1, StatusCode::InternalError, StatusCode::Success, 0},
        {"set ending at the limit + 1", false, 2, 8, 0, StatusCode::Success, StatusCode::Success, 2},
        {"set one sector further", false, 2, 8, 1, StatusCode::Success, StatusCode::CATM_LBAOutOfRange, 1},
        {"all out of range", false, 1, 8, 1, StatusCode::LastStatusCode, StatusCode::CATM_LBAOutOfRange, 0},
        {"range ending at the limit + 1", true, 1, 8, 0, StatusCode::Success, StatusCode::Success, 1},
        {"range one sector further", true, 1, 8, 1, StatusCode::CATM_LBAOutOfRange, StatusCode::CATM_LBAOutOfRange, 0},
    };
    for (const LimitCase& k : cases) {
        const std::string name = k.name;
        std::unique_ptr<ClusterPlan> plan(new ClusterPlan);
        plan->reset(k.inPlace);
        for (uint32_t i = 0; i < k.entries; ++i) {
            uint64_t lba = uint64_t(i) * (k.sectors + 8);
            if (k.fromEnd >= 0 && i + 1 == k.entries)
                lba = end + uint64_t(k.fromEnd) - k.sectors;
            if (!plan->add(kLun, lba, k.sectors)) {
                // A 65th entry is past what a plan holds: it can only be counted in.
                plan->numEntries = k.entries;
                break;
            }
        }
        const uint64_t before = cm().GetAllocatedClusters();
        StatusCode rc;
        {
            LockObject::ExclusiveLockInstance hold(&catm().getLock());
            rc = k.inPlace ? clt().ClusterRangeCheck(*plan) : clt().ClusterRangePopulate(*plan);
        }
        childCheck(rc == k.result, name + ": result " + rc.Dump());
        const uint32_t last = std::min<uint32_t>(k.entries, ClusterPlan::kMaxEntries) - 1;
        const StatusCode lastStatus = plan->entries[last].status;
        childCheck(lastStatus == k.lastStatus, name + ": last entry " + lastStatus.Dump());
        childCheck(cm().GetAllocatedClusters() == before + k.allocated, name + ": allocated");
        clt().ClusterRangeAbandon(*plan);
        childCheck(cm().GetAllocatedClusters() == before, name + ": given back");
    }
    // The injection point fails the set before anything is done.
    childCheck(testsupport::runConsoleLine("apiError catm enable ClusterRangeAllocate.OOR") == 0, "enable");
    std::unique_ptr<ClusterPlan> plan(planOf(false, {{5, 1}}));
    const uint64_t before = cm().GetAllocatedClusters();
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangePopulate(*plan) == StatusCode::CATM_LBAOutOfRange, "injected");
    }
    testsupport::runConsoleLine("apiError catm disable ClusterRangeAllocate.OOR");
    childCheck(cm().GetAllocatedClusters() == before && !plan->holdsNewClusters(), "nothing allocated");
    settle();
    std::_Exit(0);
}

TEST_F(CATPopulateTest, SetsAndRangesPastTheBuffersAreRefusedBeforeAnythingChangesAndTheLunsEndIsInRange)
{
    EXPECT_EXIT(limitsChild(), ::testing::ExitedWithCode(0), "");
}

// The CAT write-back of the map update fails: nothing is released, the old
// mapping and data stay.
void failedWriteBackChild()
{
    bootWithLun(true);
    for (uint64_t c = 30; c < 30 + 5 * 8; c += 8) {
        std::unique_ptr<ClusterPlan> first(planOf(false, {{c, 4}}));
        std::vector<uint8_t> d1 = pattern(c, 1, 4);
        childCheck(writeThrough(*first, d1) == StatusCode::Success, "first write");
        const std::vector<CATEntry> old = entries(c, 4);
        std::unique_ptr<ClusterPlan> plan(planOf(false, {{c, 4}}));
        {
            LockObject::ExclusiveLockInstance hold(&catm().getLock());
            childCheck(clt().ClusterRangePopulate(*plan) == StatusCode::Success, "populate");
        }
        std::vector<uint8_t> d2 = pattern(c, 2, 4);
        childCheck(writeRuns(*plan, d2) == StatusCode::Success, "data written");
        const uint64_t total = cm().GetAllocatedClusters();
        const uint32_t deallocs = A::deallocCalls();
        // The entries' sectors are cached: only the write-back reaches the zone.
        failNextStripeLock();
        StatusCode rc;
        {
            LockObject::ExclusiveLockInstance hold(&catm().getLock());
            rc = clt().ClusterRangeMap(*plan);
        }
        if (rc == StatusCode::Success)
            continue;
        childCheck(rc == StatusCode::CACHE_InvalidRange, "the map update fails");
        childCheck(!plan->holdsNewClusters(), "the plan is done with");
        childCheck(A::deallocCalls() == deallocs && cm().GetAllocatedClusters() == total, "nothing released");
        // The cached sector may keep the new mapping the disk lacks: either way
        // every cluster an entry may name stays allocated and holds the data it names.
        childCheck(allInState(old, true), "old clusters allocated");
        std::vector<CATEntry> fresh;
        for (unsigned long r = 0; r < plan->numRuns; ++r)
            for (uint32_t k = 0; k < plan->runs[r].numberOfClusters; ++k)
                fresh.push_back(entryOf(plan->runs[r].ZoneNumber, plan->runs[r].ClusterNumber + k, 1, 0));
        childCheck(allInState(fresh, true), "new clusters left allocated");
        const std::vector<CATEntry> now = entries(c, 4);
        const uint32_t round = now[1].GetClusterNumber() == old[1].GetClusterNumber() ? 1 : 2;
        childCheck(readCluster(c + 1) == pattern(c + 1, round), "the data the entry names");
        keepNumber("failed-at", c);
        settle();
        testsupport::powerCut();
    }
    childFail("the stripe lock failure never reached the map update");
}

void afterFailedWriteBackChild()
{
    bootWithLun(false);
    const uint64_t c = keptNumber("failed-at");
    const std::vector<CATEntry> now = entries(c, 4);
    childCheck(allInState(now, true), "what the entries name after the restart is allocated");
    childCheck(readCluster(c + 1) == pattern(c + 1, 1), "and the disk holds the old mapping and data");
    std::_Exit(0);
}

TEST_F(CATPopulateTest, AFailedCatWriteBackReleasesNothing)
{
    EXPECT_EXIT(failedWriteBackChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterFailedWriteBackChild(), ::testing::ExitedWithCode(0), "");
}

// A power cut between the data write and the map update.
void cutBeforeMapChild()
{
    bootWithLun(true);
    std::unique_ptr<ClusterPlan> first(planOf(false, {{50, 3}}));
    std::vector<uint8_t> d1 = pattern(50, 1, 3);
    childCheck(writeThrough(*first, d1) == StatusCode::Success, "first write");
    std::unique_ptr<ClusterPlan> second(planOf(false, {{50, 3}}));
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(clt().ClusterRangePopulate(*second) == StatusCode::Success, "populate");
    }
    std::vector<uint8_t> d2 = pattern(50, 2, 3);
    childCheck(writeRuns(*second, d2) == StatusCode::Success, "data written");
    settle();
    testsupport::powerCut();
}

void afterCutChild()
{
    bootWithLun(false);
    for (uint64_t c = 50; c < 53; ++c)
        childCheck(readCluster(c) == pattern(c, 1), "the old data of cluster " + std::to_string(c));
    childCheck(allInState(entries(50, 3), true), "its clusters allocated");
    std::_Exit(0);
}

TEST_F(CATPopulateTest, APowerCutBeforeTheMapUpdateLeavesTheOldDataMapped)
{
    EXPECT_EXIT(cutBeforeMapChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterCutChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
