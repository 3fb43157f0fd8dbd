// The free Cluster pool, allocation and release on a loaded pack (every start
// a child process): which bucket a run lives in and a request starts at, what
// an allocation returns and leaves pooled, the merge of a released run, the
// pool limit, the parse of a bitmap, and the throttle the pool level asks for.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ClusterManagerTestAccess.h"
#include "cat/Defragmenter.h"
#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "pack/PackRestartSupport.h"
#include "support/ChildCheck.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

// Size given to each of the two disk images that SetUp creates.
constexpr uint64_t kDiskBytes = 4ull << 30;
// The fixture passes this name to SharedRootTest and boot() reads the variable with getenv, so
// both ends must use the same name for a child to find its root.
constexpr const char* kRootVariable = "OVU_CM_ALLOC_TEST_ROOT";
// Single-cluster runs are pooled from here, every other cluster.
constexpr uint32_t kSinglesBase = 40000;

using A = ClusterManagerTestAccess;
using testsupport::childCheck;

// A run without its zone, because the zone is known only once the pack is loaded. tableChild adds
// it and turns first and length into the inclusive bounds AddFreeRun takes, so {1000, 100} becomes
// 1000..1099.
struct Run
{
    uint32_t first;
    uint32_t length;
};

// What checkPool compares for a run left in the pool. The position is not part of it, so a row
// pins how long a remainder is and where it is bucketed, but not where it starts.
struct Pooled
{
    unsigned long bucket;
    uint32_t length;
};

// Selects the branch of tableChild that a row runs, and with it the fields of Case that are read.
enum Kind { BucketOf, StartBucket, Allocate, Release, AddRun };

// One row of the table. The defaults describe a successful operation that leaves an empty pool, so
// a row sets only what differs, and a field it leaves alone is still checked where its kind
// compares it.
struct Case
{
    const char* name = "";
    Kind kind = BucketOf;
    std::vector<Run> pool;  // pooled first, in the owned zone
    // Pooled at kSinglesBase + 2 * i, so a free cluster never touches the next one. With 4000 of
    // them the last is cluster 47998.
    uint32_t singles = 0;   // single-cluster runs pooled from kSinglesBase
    bool smallRuns = false;
    uint32_t maxRunLength = 0;  // 0: the whole zone
    unsigned long n = 0;        // BucketOf, StartBucket, Allocate: the clusters asked for
    // Turned into a zone number only in the child: 0 stays 0, 1 becomes the owned zone and -1 the
    // zone number below it.
    int zoneLimit = 0;          // Allocate: 0 none, 1 the owned zone, -1 the zone below it
    unsigned long maxRuns = 0xFFFFFFFF;
    Run run{};               // Release, AddRun
    // Counted from the run's first cluster and capped at its length, so the default marks the
    // whole run, 5 marks its first five clusters and 0 marks none.
    uint32_t allocatedBefore = 0xFFFFFFFF;  // Release: clusters of the run allocated before it (all)
    bool foreign = false;    // Release: in a zone in use by someone else
    bool parsing = false;    // Release: the owned zone is being parsed
    bool merge = true;       // AddRun
    StatusCode status = StatusCode::Success;
    unsigned long bucket = 0;         // BucketOf, StartBucket
    std::vector<uint32_t> runs;       // Allocate: lengths returned
    // Compared by index, so runs that share a bucket must be listed in the order the bucket keeps
    // them.
    std::vector<Pooled> expectPool;   // what is pooled outside the singles, in bucket order
    uint32_t expectSingles = 0;
};

Case make(const char* name, Kind kind, std::vector<Run> pool = {})
{
    Case k;
    k.name = name;
    k.kind = kind;
    k.pool = std::move(pool);
    return k;
}

// A run in every bucket: a request finds its start bucket served.
std::vector<Run> everyBucket()
{
    std::vector<Run> runs;
    // The powers of two up to 1024 fill buckets 0 to 10 and 25600 falls in bucket 11. One cluster
    // is left between runs. The last run covers 2158..27757, which stays below kSinglesBase, so
    // none of these is counted as a single.
    uint32_t at = 100;
    for (uint32_t length : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 512u, 1024u, 25600u}) {
        runs.push_back({at, length});
        at += length + 1;
    }
    return runs;
}

std::vector<Case> cases()
{
    std::vector<Case> c;
    auto bucketOf = [&](unsigned long n, unsigned long b) {
        Case k = make("bucket of a run", BucketOf);
        k.n = n;
        k.bucket = b;
        c.push_back(k);
    };
    // The bucket is the rounded-down power of two of the length up to bucket 10: 2 and 3 share
    // bucket 1, and 1023 is the last length of bucket 9. Bucket 10 is wider, taking 1024 to 25599,
    // and bucket 11 starts at 25600. The rows sit on both sides of these edges.
    bucketOf(1, 0);
    bucketOf(2, 1);
    bucketOf(3, 1);
    bucketOf(1023, 9);
    bucketOf(1024, 10);
    bucketOf(25599, 10);
    bucketOf(25600, 11);

    auto start = [&](bool small, unsigned long n, unsigned long b) {
        Case k = make(small ? "start bucket, small runs" : "start bucket", StartBucket, everyBucket());
        k.smallRuns = small;
        k.n = n;
        k.bucket = b;
        c.push_back(k);
    };
    // A request rounds up where a pooled run rounds down: 3 starts at bucket 2, whose shortest run
    // is 4, so whatever is found there serves it whole. 2049 would round to bucket 12, beyond the
    // last one, and starts at 10 instead. With small runs off, 512 clusters skip straight to
    // bucket 11 while 511 still start at 9.
    start(true, 1, 0);
    start(true, 3, 2);
    start(true, 4, 2);
    start(true, 1025, 11);
    start(true, 2048, 11);
    start(true, 2049, 10);
    start(false, 3, 2);
    start(false, 511, 9);
    start(false, 512, 11);

    {
        // The request starts at bucket 3, finds nothing before bucket 6 and splits the run there.
        // The 92 clusters left still belong to bucket 6, which holds 64 to 127.
        Case k = make("8 from a run of 100", Allocate, {{1000, 100}});
        k.n = 8;
        k.runs = {8};
        k.expectPool = {{6, 92}};
        c.push_back(k);
    }
    {
        // The length cap applies to each run returned, not to the request, so 10 comes back as 4 +
        // 4 + 2 and 90 clusters stay pooled.
        Case k = make("longest run 4: 10 from a run of 100", Allocate, {{1000, 100}});
        k.maxRunLength = 4;
        k.n = 10;
        k.runs = {4, 4, 2};
        k.expectPool = {{6, 90}};
        c.push_back(k);
    }
    {
        // Neither run of 5 covers 8, so a second run would be needed. The row sets no expectPool,
        // which also asserts that both runs are out of the pool after the refusal.
        Case k = make("two runs needed, one allowed", Allocate, {{1000, 5}, {2000, 5}});
        k.n = 8;
        k.maxRuns = 1;
        k.status = StatusCode::CM_TooManyClusters;
        c.push_back(k);
    }
    {
        // The limit is inclusive: a run in the zone equal to the limit may still be used.
        Case k = make("a zone limit at the owned zone serves from it", Allocate, {{1000, 100}});
        k.n = 8;
        k.zoneLimit = 1;
        k.runs = {8};
        k.expectPool = {{6, 92}};
        c.push_back(k);
    }
    {
        // A search under a limit removes the runs it may not use instead of passing over them, so
        // even the run of 3, too short for the request anyway, is gone afterwards.
        Case k = make("a zone limit below every pooled run empties the buckets", Allocate, {{1000, 100}, {2000, 3}});
        k.n = 8;
        k.zoneLimit = -1;
        k.status = StatusCode::CM_ZeroClusters;
        c.push_back(k);
    }
    {
        // The long run gives 61 clusters and three singles make up the 64. That leaves 1000 - 61 =
        // 939 in bucket 9 and 2001 - 3 = 1998 singles. The order of the lengths is checked too,
        // with the long piece first.
        Case k = make("small runs: 64 from 1000 with single clusters pooled", Allocate, {{1000, 1000}});
        k.singles = 2001;
        k.smallRuns = true;
        k.n = 64;
        k.runs = {61, 1, 1, 1};
        k.expectPool = {{9, 939}};
        k.expectSingles = 1998;
        c.push_back(k);
    }
    {
        // 1000..1009, 1010..1019 and 1020..1119 become one run of 120. It must move from buckets 3
        // and 6 into a single entry, so a merge on one side only would leave two runs and fail the
        // size check.
        Case k = make("a release between two pooled runs merges all three", Release, {{1000, 10}, {1020, 100}});
        k.run = {1010, 10};
        k.expectPool = {{6, 120}};
        c.push_back(k);
    }
    {
        Case k = make("a release of 0 clusters", Release, {{1000, 10}});
        k.run = {1010, 0};
        k.status = StatusCode::CM_InvalidCluster;
        k.expectPool = {{3, 10}};
        c.push_back(k);
    }
    {
        Case k = make("a release past the zone's last cluster", Release, {{1000, 10}});
        // A marker, since the zone's size is not known here. tableChild replaces it with perZone -
        // 10 + 1, which puts the run's end exactly one cluster past the zone.
        k.run = {0xFFFFFFFF, 10};  // placed at the zone's end below
        k.status = StatusCode::CM_InvalidCluster;
        k.expectPool = {{3, 10}};
        c.push_back(k);
    }
    {
        // The status stays Success and the release is counted like any other. Only the pool is
        // left as it was, with the neighbour at 1000 unmerged.
        Case k = make("a release in the zone being parsed is not pooled", Release, {{1000, 10}});
        k.run = {1010, 10};
        k.parsing = true;
        k.expectPool = {{3, 10}};
        c.push_back(k);
    }
    {
        // The release names zone 0 while the pooled run is in the owned zone, so the pool must be
        // unchanged. No bits are set beforehand because the clusters are not in the owned zone.
        Case k = make("a release in a zone not owned", Release, {{1000, 10}});
        k.run = {1010, 10};
        k.foreign = true;
        k.status = StatusCode::CM_InvalidZoneNumber;
        k.expectPool = {{3, 10}};
        c.push_back(k);
    }
    {
        Case k = make("a release of clusters already free", Release, {{1000, 10}});
        k.run = {1010, 10};
        k.allocatedBefore = 0;
        k.status = StatusCode::CM_ClusterAlreadyAllocated;
        k.expectPool = {{3, 10}};
        c.push_back(k);
    }
    {
        // Clusters 1010..1014 are allocated and 1015..1019 are free. The refusal must leave the
        // first five allocated, so a release that clears bits until it meets the conflict has to
        // set them again.
        Case k = make("a release whose second half is already free", Release, {{1000, 10}});
        k.run = {1010, 10};
        k.allocatedBefore = 5;
        k.status = StatusCode::CM_ClusterAlreadyAllocated;
        k.expectPool = {{3, 10}};
        c.push_back(k);
    }
    {
        // The 4000 singles fill the pool to its run limit. A 2-cluster run belongs to a higher
        // bucket than the smallest run pooled, so one single makes way: 3999 singles and the new
        // run are again 4000.
        Case k = make("a full pool gives a single cluster's place to a 2-cluster run", AddRun);
        k.singles = 4000;
        k.run = {1000, 2};
        k.expectPool = {{1, 2}};
        k.expectSingles = 3999;
        c.push_back(k);
    }
    {
        // A single is no better than the smallest run already held, so nothing is evicted for it
        // and the count stays at 4000.
        Case k = make("a full pool drops a single cluster", AddRun);
        k.singles = 4000;
        k.run = {1000, 1};
        k.expectSingles = 4000;
        c.push_back(k);
    }
    {
        // Adding exactly the same start and length must change nothing. A second entry would offer
        // the same clusters to two allocations.
        Case k = make("a run already pooled is not merged again", AddRun, {{1000, 10}});
        k.run = {1000, 10};
        k.expectPool = {{3, 10}};
        c.push_back(k);
    }
    return c;
}

// Pool contents for a failure message, as [bucket] zone:first+length. The singles are left out by
// the same test checkPool uses, or a row with thousands of them would bury the rest.
std::string poolText()
{
    std::ostringstream s;
    for (unsigned long b = 0; b < ClusterManager::kNumBuckets; ++b)
        for (const ClusterRun& r : A::bucket(b))
            if (r.ClusterNumber < kSinglesBase || r.numberOfClusters != 1)
                s << " [" << b << "] " << r.ZoneNumber << ":" << r.ClusterNumber << "+" << r.numberOfClusters;
    return s.str();
}

// The pool counters equal what the buckets hold, and every run sits in the
// bucket of its length.
void checkCounters(const std::string& name)
{
    uint64_t runs = 0, clusters = 0;
    for (unsigned long b = 0; b < ClusterManager::kNumBuckets; ++b) {
        for (const ClusterRun& r : A::bucket(b)) {
            ++runs;
            clusters += r.numberOfClusters;
            childCheck(ClusterManager::BucketFor(r.numberOfClusters) == b, name + ": a run in its bucket");
        }
    }
    childCheck(runs == A::poolRuns() && clusters == A::poolClusters(),
               name + ": counters " + std::to_string(A::poolRuns()) + "/" + std::to_string(A::poolClusters().load()) +
                   " vs buckets " + std::to_string(runs) + "/" + std::to_string(clusters));
}

// Splits the pool into counted singles and listed runs, then compares both with the row. A single
// is told by its length of 1 and its position from kSinglesBase up, so one that was merged by
// mistake shows up as an unexpected listed run.
void checkPool(const Case& k, uint32_t zone)
{
    std::vector<Pooled> pooled;
    uint32_t singles = 0;
    for (unsigned long b = 0; b < ClusterManager::kNumBuckets; ++b) {
        for (const ClusterRun& r : A::bucket(b)) {
            childCheck(r.ZoneNumber == zone, std::string(k.name) + ": pooled in the owned zone");
            if (r.ClusterNumber >= kSinglesBase && r.numberOfClusters == 1)
                ++singles;
            else
                pooled.push_back({b, r.numberOfClusters});
        }
    }
    // Sizes are compared first, which keeps the loop's index valid for expectPool as well.
    bool same = pooled.size() == k.expectPool.size();
    for (size_t i = 0; same && i < pooled.size(); ++i)
        same = pooled[i].bucket == k.expectPool[i].bucket && pooled[i].length == k.expectPool[i].length;
    childCheck(same, std::string(k.name) + ": pool" + poolText());
    childCheck(singles == k.expectSingles, std::string(k.name) + ": " + std::to_string(singles) + " singles");
    checkCounters(k.name);
}

void boot()
{
    // Set before bootOnRoot so that the boot sees it.
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(kRootVariable), true);
    childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    ClusterManager& cm = A::cm();
    // The pool is filled from a scan that goes on after the pack has loaded. Each pass waits one
    // tick, up to 60000 of them, so a scan that never ends fails the check below instead of
    // hanging the child.
    for (int i = 0; i < 60000 && !(cm.InitialScanDone() && !cm.ParserRunning()); ++i)
        taskDelay(1);
    childCheck(cm.InitialScanDone(), "the initial scan ended");
    // No background scan or added zone changes the pool under the cases.
    A::parseRequested() = true;
    A::addZonePending() = true;
}

uint32_t ownedZone()
{
    const uint32_t zone = static_cast<uint32_t>(A::cm().GetNthZoneInUse(1));
    // Above 1 so that the -1 limit, zone - 1, cannot come out as 0, which means no limit. With a
    // single owned zone, evicting that zone also empties the whole pool.
    childCheck(zone > 1 && A::cm().GetZonesInUse() == 1, "one zone owned");
    return zone;
}

// Both children call this with the bucket lock and the zone space bitmap lock held.
void emptyPool(uint32_t zone)
{
    A::cm().EvictClustersInZone(zone);
    checkCounters("empty pool");
}

class ClusterAllocTest : public packtest::SharedRootTest
{
protected:
    ClusterAllocTest() : SharedRootTest(kRootVariable, "cmalloc") {}
    void SetUp() override
    {
        // The base class sets up the shared root first, as the images are created on it.
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kDiskBytes);
    }
};

// Read through the bitmap accessor, as the cached sectors hold it, under the
// transaction that may hold them locked.
bool clusterAllocated(uint32_t zone, uint32_t cluster, IOTracker& iot)
{
    ClusterManager::BitmapSegmentLoader loader;
    childCheck(loader.Load(A::cm().GetClusterBitmapManager(), zone, cluster, cluster, iot) == StatusCode::Success,
               "bitmap sector");
    // One bit per cluster, lowest bit first within the byte: cluster 4101 is bit 5 of its byte,
    // since 4101 % 8 = 5. A set bit means allocated.
    return (*loader.GetAddress(cluster) >> (cluster % 8) & 1) != 0;
}

// For reads after the writing transaction has ended. Inside one, pass its own tracker to the other
// overload.
bool clusterAllocated(uint32_t zone, uint32_t cluster)
{
    IOTracker iot(IOTracker::READ_ONLY);
    return clusterAllocated(zone, cluster, iot);
}

// Runs the whole table on one boot, so each row has to hand the next one a bitmap without its
// allocations. The pool needs no such care at the end of a row, because every row that uses it
// empties it first.
void tableChild()
{
    boot();
    ClusterManager& cm = A::cm();
    const uint32_t zone = ownedZone();
    const uint32_t perZone = cm.GetClustersPerZone();
    // Zone 0 holds the pack's metadata: in use, not the cluster manager's.
    const uint32_t foreign = 0;
    {
        IOTracker iot(IOTracker::READ_ONLY);
        unsigned long z = foreign;
        childCheck(ZoneManager::GetInstance()->CheckZoneValid(z, iot) == StatusCode::Success, "zone 0 valid");
    }
    for (const Case& k : cases()) {
        if (k.kind == BucketOf) {
            childCheck(ClusterManager::BucketFor(k.n) == k.bucket,
                       std::string(k.name) + " " + std::to_string(k.n));
            continue;
        }
        // Declared outside the block below so that the clusters can be released after the row's
        // locks and transaction are gone.
        std::vector<ClusterRun> allocated;
        {
            IOTracker iot(IOTracker::RW);
            // Bucket lock first, then bitmap lock, the same order as in parseChild. Both stay held
            // for the whole row, so the pool that is checked is the one the operation left.
            ExtendingLockObject::ExtendingExclusiveLockInstance bucketHold(&cm.GetBucketLock(), iot);
            ExtendingLockObject::ExtendingExclusiveLockInstance bitmapHold(&cm.GetZoneSpaceBitmapLock(), iot);
            emptyPool(zone);
            // Pooled without merging and without touching the bitmap, so a row gets exactly the
            // runs it lists.
            for (const Run& r : k.pool)
                cm.AddFreeRun(zone, r.first, r.first + r.length - 1, false);
            for (uint32_t i = 0; i < k.singles; ++i)
                cm.AddFreeRun(zone, kSinglesBase + 2 * i, kSinglesBase + 2 * i, false);
            // These settings outlive a row, so both are written for every row that uses the pool,
            // including those that keep the defaults.
            A::useSmallRuns() = k.smallRuns;
            A::maxRunLength() = k.maxRunLength != 0 ? k.maxRunLength : perZone;
            const std::string name = std::string(k.name) + " " + std::to_string(k.n);

            if (k.kind == StartBucket) {
                // A number no row expects, so a LocateBucket that succeeds without writing its
                // answer is caught.
                unsigned long b = 99;
                childCheck(cm.LocateBucket(k.n, b, 0) == StatusCode::Success && b == k.bucket,
                           name + ": bucket " + std::to_string(b));
                checkCounters(name);
            } else if (k.kind == Allocate) {
                ClusterRun runs[128] = {};
                unsigned long count = 0;
                // The third form relies on ownedZone's check that the zone is above 1.
                const unsigned long limit = k.zoneLimit == 0 ? 0 : k.zoneLimit > 0 ? zone : zone - 1;
                const StatusCode sc = cm.AllocateClusters(k.n, limit, k.maxRuns, count, runs, iot);
                childCheck(sc == k.status, name + ": status " + std::string(sc.Dump()));
                if (sc == StatusCode::Success) {
                    uint64_t total = 0;
                    childCheck(count == k.runs.size(), name + ": " + std::to_string(count) + " runs");
                    for (unsigned long i = 0; i < count; ++i) {
                        childCheck(runs[i].ZoneNumber == zone && runs[i].numberOfClusters == k.runs[i],
                                   name + ": run " + std::to_string(i) + " of " +
                                       std::to_string(runs[i].numberOfClusters));
                        total += runs[i].numberOfClusters;
                        allocated.push_back(runs[i]);
                    }
                    childCheck(total == k.n, name + ": every cluster asked for");
                }
                checkPool(k, zone);
            } else if (k.kind == Release) {
                ClusterRun run{k.foreign ? foreign : zone, k.run.first, k.run.length};
                // The last cluster becomes number perZone, one past the valid range 0..perZone -
                // 1.
                if (k.run.first == 0xFFFFFFFF)
                    run.ClusterNumber = perZone - k.run.length + 1;
                // What the run holds allocated before the release, as an owner's clusters would be.
                const bool inZone = !k.foreign && run.numberOfClusters != 0 &&
                                    uint64_t{run.ClusterNumber} + run.numberOfClusters <= perZone;
                const uint32_t held = inZone ? std::min(k.allocatedBefore, run.numberOfClusters) : 0;
                if (held != 0) {
                    ClusterRun owned{zone, run.ClusterNumber, held};
                    // Done under the row's own transaction, so DeallocateClusters finds the bits
                    // it is meant to clear.
                    childCheck(cm.SetClusterState(owned, true, iot) == StatusCode::Success, name + ": allocated");
                }
                // 0 stands for no zone here. It is put back right after the call so that the next
                // row's release is not taken for one during a parse.
                A::zoneBeingParsed() = k.parsing ? zone : 0;
                const uint32_t calls = A::deallocCalls();
                const uint64_t allocatedClusters = A::allocatedClusters();
                const StatusCode sc = cm.DeallocateClusters(run, iot);
                A::zoneBeingParsed() = 0;
                childCheck(sc == k.status, name + ": status " + std::string(sc.Dump()));
                // Holds in both directions: the counter is unchanged exactly when the release was
                // refused, so a success that is not counted fails here as well.
                childCheck((A::deallocCalls() == calls) == (sc != StatusCode::Success),
                           name + ": a refused release is not counted");
                if (sc != StatusCode::Success) {
                    childCheck(A::allocatedClusters() == allocatedClusters, name + ": the allocated total stays");
                    // With five of ten clusters held, the first five must read allocated and the
                    // other five free. The read goes through the row's own tracker, because that
                    // transaction may still hold the sectors locked.
                    for (uint32_t i = 0; inZone && i < run.numberOfClusters; ++i)
                        childCheck(clusterAllocated(zone, run.ClusterNumber + i, iot) == (i < held),
                                   name + ": cluster " + std::to_string(i) + " keeps its state");
                    // Other rows release the same clusters from 1010, so bits left set here would
                    // make their setup fail with a conflict.
                    if (held != 0) {
                        ClusterRun owned{zone, run.ClusterNumber, held};
                        childCheck(cm.SetClusterState(owned, false, iot) == StatusCode::Success, name + ": clean");
                    }
                }
                checkPool(k, zone);
            } else {
                cm.AddFreeRun(zone, k.run.first, k.run.first + k.run.length - 1, k.merge);
                checkPool(k, zone);
            }
            emptyPool(zone);
            childCheck(iot.commitIfDirty() == StatusCode::Success, name + ": commit");
        }
        // Each returned run goes back under a transaction of its own, which clears its bits and
        // may pool it again. The emptyPool at the start of the next row removes what that leaves.
        for (ClusterRun& r : allocated) {
            IOTracker iot(IOTracker::RW);
            childCheck(cm.DeallocateClusters(r, iot) == StatusCode::Success, "the clusters go back");
            iot.commit();
        }
    }
    // Ends the child at once, without static destructors or atexit handlers. The parent test waits
    // for exit code 0.
    std::_Exit(0);
}

TEST_F(ClusterAllocTest, BucketsAllocationsAndReleasesAsTheTableSays)
{
    EXPECT_EXIT(tableChild(), ::testing::ExitedWithCode(0), "");
}

// The parse finds the maximal free runs across words and sectors and stops at
// the zone's last cluster, not at the end of the bitmap's last sector; a
// cluster found allocated fails the allocation and leaves the bitmap as it was.
void parseChild()
{
    boot();
    ClusterManager& cm = A::cm();
    const uint32_t zone = ownedZone();
    const uint32_t perZone = cm.GetClustersPerZone();
    // A 512-byte sector holds 4096 bits. If the zone filled its last sector exactly, there would
    // be no bits past the zone for the parse to run into.
    childCheck(perZone % 4096 != 0, "the last bitmap sector has padding");
    // The allocated runs are 0, 100..199, 4090..4100 across the sector edge at 4096, and the last
    // cluster. What stays free is 1..99 (99 clusters), 200..4089 (3890) and 4101..perZone - 2
    // (perZone - 4102).
    const std::vector<Run> taken = {{0, 1}, {100, 100}, {4090, 11}, {perZone - 1, 1}};
    {
        IOTracker iot(IOTracker::RW);
        for (const Run& r : taken) {
            ClusterRun run{zone, r.first, r.length};
            childCheck(cm.SetClusterState(run, true, iot) == StatusCode::Success, "bits set");
        }
        // Committed before the parse, which reads the bitmap under a separate read-only tracker.
        childCheck(iot.commit() == StatusCode::Success, "commit");
    }
    const uint64_t unallocated = A::unallocatedClusters();
    {
        IOTracker iot(IOTracker::READ_ONLY);
        ExtendingLockObject::ExclusiveLockInstance bucketHold(&cm.GetBucketLock());
        ExtendingLockObject::ExclusiveLockInstance bitmapHold(&cm.GetZoneSpaceBitmapLock());
        childCheck(cm.ParseClusterBitmap(zone, false, iot) == StatusCode::Success, "parse");
        // The kind does not matter here: the Case only carries the name and the expected pool into
        // checkPool, with no singles expected.
        Case k = make("parse", AddRun);
        k.expectPool = {{6, 99}, {10, 3890}, {11, perZone - 4102}};
        checkPool(k, zone);
        // checkPool does not look at positions, so the start and end of the longest run are
        // checked separately. Its end is the one that shows padding being taken for free clusters.
        const ClusterRun& last = A::bucket(11).back();
        childCheck(last.ClusterNumber == 4101 && last.ClusterNumber + last.numberOfClusters == perZone - 1,
                   "the last run ends before the zone's last cluster");
        childCheck(A::unallocatedClusters() == unallocated, "a later parse leaves the totals");
        emptyPool(zone);
    }

    // 95..104 meets the allocated 100.
    {
        IOTracker iot(IOTracker::RW);
        ClusterRun run{zone, 95, 10};
        childCheck(cm.SetClusterState(run, true, iot) == StatusCode::CM_ClusterAlreadyAllocated,
                   "an allocated cluster is refused");
        iot.commit();
    }
    // Clusters 95..99 come before the conflict at 100, so these are the bits a partly applied
    // change would have left set.
    for (uint32_t c = 95; c < 100; ++c)
        childCheck(!clusterAllocated(zone, c), "cluster " + std::to_string(c) + " is put back");
    childCheck(clusterAllocated(zone, 100), "the allocated cluster stays");

    // Freeing a free cluster is only traced.
    {
        IOTracker iot(IOTracker::RW);
        // 198 and 199 are still allocated, 200 and 201 are already free. The call must succeed and
        // still clear the two that were set.
        ClusterRun run{zone, 198, 4};
        childCheck(cm.SetClusterState(run, false, iot) == StatusCode::Success, "freeing goes on");
        childCheck(iot.commit() == StatusCode::Success, "commit");
    }
    childCheck(!clusterAllocated(zone, 198) && !clusterAllocated(zone, 199), "freed");
    std::_Exit(0);
}

TEST_F(ClusterAllocTest, TheParseFindsTheZonesFreeRunsAndAConflictChangesNoBit)
{
    EXPECT_EXIT(parseChild(), ::testing::ExitedWithCode(0), "");
}

// No pack: the throttle follows the pool level and whether a new zone can
// refill it.
class ClusterThrottleTest : public testsupport::SimRootTest
{
protected:
    // The values set by these tests live in process-wide singletons, so a test that left them
    // changed would pass its throttle or policy on to the next one.
    void TearDown() override
    {
        A::lowThreshold() = A::elevatedThreshold() = A::criticalThreshold() = 0;
        A::poolClusters() = 0;
        A::zoneAllocFailed() = false;
        A::throttleTicks() = 0;
        A::useSmallRuns() = false;
        HRManager::GetInstance()->mCMThrottleTicks = 0;
        HRManager::GetInstance()->mNonCMThrottleTicks = 0;
        TopEnd::GetInstance()->setThrottled(false);
        Defragmenter::GetInstance()->setPolicy(Defragmenter::PolicyNone, 0);
        SimRootTest::TearDown();
    }
};

TEST_F(ClusterThrottleTest, TheTicksFollowThePoolWhileNoZoneCanRefillIt)
{
    A::lowThreshold() = 100000;
    A::elevatedThreshold() = 70000;
    A::criticalThreshold() = 49000;
    struct Row
    {
        const char* name;
        uint64_t pool;
        bool zoneRefused;
        Defragmenter::Policy policy;
        uint32_t ticks;
        bool refusedAfter;
    };
    // The ticks fit 300 times the shortfall below the elevated threshold, rounded up. A pool of
    // 35000 of 70000 gives 150, and 48999 gives 300 * 21001 / 70000 = 90.004, so 91. Throttling
    // applies strictly below the critical 49000: at that value the ticks drop to 0 and the refused
    // flag is cleared.
    const Row rows[] = {
        {"empty pool, zone refused", 0, true, Defragmenter::PolicyNone, 300, true},
        {"half the elevated threshold", 35000, true, Defragmenter::PolicyNone, 150, true},
        {"just below critical", 48999, true, Defragmenter::PolicyNone, 91, true},
        {"refilled to critical", 49000, true, Defragmenter::PolicyNone, 0, false},
        {"low, but a zone can be taken", 0, false, Defragmenter::PolicyNone, 0, false},
        {"forced compaction forbids new zones", 0, false, Defragmenter::PolicyForcedCompaction, 300, false},
        {"best-effort compaction does not throttle", 0, false, Defragmenter::PolicyBestEffortCompaction, 0, false},
    };
    for (const Row& r : rows) {
        // All three inputs are set for every row, so no row depends on the pool level, flag or
        // policy of the one before.
        A::poolClusters() = r.pool;
        A::zoneAllocFailed() = r.zoneRefused;
        Defragmenter::GetInstance()->setPolicy(r.policy, 0);
        A::cm().CheckThrottling();
        EXPECT_EQ(A::throttleTicks(), r.ticks) << r.name;
        EXPECT_EQ(HRManager::GetInstance()->mCMThrottleTicks.load(), r.ticks) << r.name;
        EXPECT_EQ(TopEnd::GetInstance()->isThrottled(), r.ticks != 0) << r.name;
        EXPECT_EQ(A::zoneAllocFailed(), r.refusedAfter) << r.name;
    }
}

TEST_F(ClusterThrottleTest, TheZoneLimitAndSmallRunsFollowThePolicyAndTheHostThrottle)
{
    struct Row
    {
        Defragmenter::Policy policy;
        uint32_t nonCMTicks;
        bool exceeded;
        bool smallRuns;
    };
    // Forced compaction expects small runs even at 0 host ticks, and best-effort compaction
    // expects none even at 5. Without a policy the host ticks alone turn them on. Both compactions
    // restrict zones, while a plain defragment does not.
    const Row rows[] = {
        {Defragmenter::PolicyForcedCompaction, 0, true, true},
        {Defragmenter::PolicyBestEffortCompaction, 5, true, false},
        {Defragmenter::PolicyNone, 5, false, true},
        {Defragmenter::PolicyDefragment, 0, false, false},
    };
    for (const Row& r : rows) {
        Defragmenter::GetInstance()->setPolicy(r.policy, 0);
        HRManager::GetInstance()->mNonCMThrottleTicks = r.nonCMTicks;
        EXPECT_EQ(A::cm().ZoneRestrictionExceeded(), r.exceeded) << r.policy;
        EXPECT_EQ(A::useSmallRuns().load(), r.smallRuns) << r.policy;
    }
}

// The pool as a plain sorted list per bucket, searched front to back: what
// every merge, drop and choice of run must stay.
class ListPool
{
public:
    // Each bucket is kept sorted by zone and then by first cluster, so its front is the lowest
    // run, the one an allocation takes.
    std::vector<ClusterRun> buckets[ClusterManager::kNumBuckets];
    uint32_t runs = 0;
    uint32_t fullHits = 0;  // additions met with the pool at its run limit

    // Adds first..last, both included, in the steps the pool must match: merge with neighbours,
    // make room at the run limit, insert by the final length.
    void add(uint32_t zone, uint32_t first, uint32_t last, bool merge)
    {
        uint32_t length = last - first + 1;
        if (merge) {
            bool prevMerged = false, nextMerged = false;
            // A neighbour can have any length and so sit in any bucket, which is why all are
            // searched until both sides are merged. Adding 1010..1019 to 1000+10 and 1020+100
            // finds the left one in bucket 3, giving 1000+20, then the right one in bucket 6,
            // giving 1000+120.
            for (auto& b : buckets) {
                if (prevMerged && nextMerged)
                    break;
                // The first run at or after the new start. Its predecessor is the only one in this
                // bucket that can end where the new run begins.
                auto at = std::find_if(b.begin(), b.end(), [&](const ClusterRun& r) { return !before(r, zone, first); });
                if (at != b.end() && at->ZoneNumber == zone && at->ClusterNumber == first &&
                    at->numberOfClusters == length)
                    return;
                if (!prevMerged && at != b.begin() && std::prev(at)->ZoneNumber == zone &&
                    std::prev(at)->ClusterNumber + std::prev(at)->numberOfClusters == first) {
                    first = std::prev(at)->ClusterNumber;
                    length += std::prev(at)->numberOfClusters;
                    // erase returns the run after the erased one, so the check for a right
                    // neighbour below can still look at this bucket.
                    at = b.erase(std::prev(at));
                    --runs;
                    prevMerged = true;
                }
                // first + length is the end of the run and does not move when the left side is
                // merged, since first falls by as much as length grows.
                if (!nextMerged && at != b.end() && at->ZoneNumber == zone && at->ClusterNumber == first + length) {
                    length += at->numberOfClusters;
                    b.erase(at);
                    --runs;
                    nextMerged = true;
                }
            }
        }
        // Checked after merging, because each merge has taken a run out and may already have made
        // the room needed.
        if (runs >= ClusterManager::kMaxPoolRuns) {
            ++fullHits;
            if (length == 1)
                return;
            unsigned long smallest = 0;
            while (buckets[smallest].empty())
                ++smallest;
            // True when the length is below 2^(smallest + 1), so the new run would not outrank the
            // smallest one held. With bucket 1 the smallest, a run of 3 is dropped and a run of 4
            // replaces one.
            if ((length >> (smallest + 1)) == 0)
                return;
            // The front goes, which is the run with the lowest zone and cluster number in that
            // bucket.
            buckets[smallest].erase(buckets[smallest].begin());
            --runs;
        }
        // Chosen only now, as merging may have changed both the length and the start the insertion
        // sorts by.
        auto& b = buckets[ClusterManager::BucketFor(length)];
        b.insert(std::find_if(b.begin(), b.end(), [&](const ClusterRun& r) { return !before(r, zone, first); }),
                 ClusterRun{zone, first, length});
        ++runs;
    }

    // The bucket LocateBucket answers for n below maxZone (0: any), or -1.
    int locate(unsigned long n, uint32_t maxZone)
    {
        // Rounds up to the next power of two: n = 4 gives bit_width(7) - 1 = 2, and n = 5 gives
        // bit_width(9) - 1 = 3.
        unsigned long start = n <= 1 ? 0 : std::bit_width(2 * n - 1) - 1;
        if (start > ClusterManager::kExtraBucket)
            start = 10;
        // Comes last and overrides the step above, so with small runs off a request of 2 MiB or
        // more starts at the longest runs even where rounding had sent it to bucket 10.
        if (uint64_t{n} * ClusterManager::kClusterSize >= 2 * 1024 * 1024)
            start = ClusterManager::kExtraBucket;  // small runs are off
        auto serves = [&](unsigned long b) {
            auto& runsHere = buckets[b];
            // The search changes the pool. Runs are sorted by zone, so once the front is above the
            // limit all those behind it are too, and the whole bucket is emptied.
            while (maxZone != 0 && !runsHere.empty() && runsHere.front().ZoneNumber > maxZone) {
                runsHere.erase(runsHere.begin());
                --runs;
            }
            return !runsHere.empty();
        };
        // Upwards first, where longer runs are. Only if nothing is there does the search go down,
        // from start - 1 to 0, to runs that may cover just part of n.
        for (unsigned long b = start; b < ClusterManager::kNumBuckets; ++b)
            if (serves(b))
                return int(b);
        // The test comes before the decrement, so the unsigned index stops after 0 and a start of
        // 0 runs no pass at all.
        for (unsigned long b = start; b-- > 0;)
            if (serves(b))
                return int(b);
        return -1;
    }

private:
    static bool before(const ClusterRun& r, uint32_t zone, uint32_t first)
    {
        return r.ZoneNumber < zone || (r.ZoneNumber == zone && r.ClusterNumber < first);
    }
};

// Compares every run by zone, start and length, then the run counter. The bucket is written to
// where only if the runs differ, so a mismatch in the counter alone leaves where as it was.
bool samePool(const ListPool& model, std::string& where)
{
    for (unsigned long b = 0; b < ClusterManager::kNumBuckets; ++b) {
        const ClusterBucket& ours = A::bucket(b);
        bool same = ours.size() == model.buckets[b].size();
        auto it = ours.begin();
        for (size_t i = 0; same && i < model.buckets[b].size(); ++i, ++it) {
            const ClusterRun& m = model.buckets[b][i];
            same = it->ZoneNumber == m.ZoneNumber && it->ClusterNumber == m.ClusterNumber &&
                   it->numberOfClusters == m.numberOfClusters;
        }
        if (!same) {
            where = "bucket " + std::to_string(b);
            return false;
        }
    }
    return A::poolRuns() == model.runs;
}

// A seeded run of releases (merged or not), allocations that split a run and
// give its tail back, zone-limited searches that drop runs, and a pool that
// fills to its run limit: the pool answers the same run and holds the same
// runs as the plain list at every step.
TEST_F(ClusterThrottleTest, ThePoolAnswersAsASortedListWouldForASeededSequence)
{
    ClusterManager& cm = A::cm();
    // Held for the whole test, since the pool is changed both through cm and directly through its
    // buckets.
    ExtendingLockObject::ExclusiveLockInstance hold(&cm.GetBucketLock());
    A::addZonePending() = true;  // no zone is asked for while the pool runs dry
    A::useSmallRuns() = false;
    // Clearing a bucket directly does not touch the counters, so they are set to 0 along with it.
    for (unsigned long b = 0; b < ClusterManager::kNumBuckets; ++b)
        A::bucket(b).clear();
    A::poolRuns() = 0;
    A::poolClusters() = 0;

    ListPool model;
    // A fixed seed, so a step number in a failure message leads to the same step when the same
    // build runs again.
    std::mt19937 random(58);
    std::vector<ClusterRun> taken;
    // Parse order: each zone's runs ascending, a gap between them.
    for (uint32_t zone = 1; zone <= 4; ++zone) {
        for (uint32_t first = 0; first < 200000;) {
            // Mostly 1 to 8 clusters, and up to 3000 in one of 16 draws. With the gap that is
            // about 100 clusters per run, so about 8000 runs over four zones, enough to reach the
            // run limit before any release.
            const uint32_t length = 1 + random() % (random() % 16 == 0 ? 3000 : 8);
            cm.AddFreeRun(zone, first, first + length - 1, false);
            model.add(zone, first, first + length - 1, false);
            first += length + 1 + random() % 3;
        }
    }
    std::string where;
    ASSERT_TRUE(samePool(model, where)) << "after the parse: " << where;

    for (int step = 0; step < 30000; ++step) {
        const uint32_t action = random() % 10;
        if (action < 5 || taken.empty()) {
            // An allocation's search and split, as AllocateClusters makes them.
            const unsigned long n = 1 + random() % (random() % 8 == 0 ? 5000 : 40);
            // One search in 16 has a zone limit, which drops runs from both pools and not just
            // from the one under test.
            const uint32_t maxZone = random() % 16 == 0 ? 1 + random() % 4 : 0;
            unsigned long b = 0;
            const bool found = cm.LocateBucket(n, b, maxZone) == StatusCode::Success;
            const int expected = model.locate(n, maxZone);
            ASSERT_EQ(found ? int(b) : -1, expected) << "step " << step << " n " << n << " below " << maxZone;
            if (!found)
                continue;
            // Copies, because both fronts are removed below while their values are still needed.
            const ClusterRun r = A::bucket(b).front();
            const ClusterRun m = model.buckets[b].front();
            ASSERT_TRUE(r.ZoneNumber == m.ZoneNumber && r.ClusterNumber == m.ClusterNumber &&
                        r.numberOfClusters == m.numberOfClusters)
                << "step " << step << ": the run chosen";
            A::bucket(b).pop_front();
            // Taking the run straight from the bucket bypasses the manager's bookkeeping, so both
            // counters are adjusted by hand.
            --A::poolRuns();
            A::poolClusters() -= r.numberOfClusters;
            model.buckets[b].erase(model.buckets[b].begin());
            --model.runs;
            // A run shorter than the request is taken whole and the rest is not searched for,
            // unlike in a full allocation. A request of 10 on a run of 100 takes 10 and gives 90
            // back.
            const uint32_t take = static_cast<uint32_t>(std::min<unsigned long>(n, r.numberOfClusters));
            if (take < r.numberOfClusters) {
                cm.AddFreeRun(r.ZoneNumber, r.ClusterNumber + take, r.ClusterNumber + r.numberOfClusters - 1, false);
                model.add(r.ZoneNumber, r.ClusterNumber + take, r.ClusterNumber + r.numberOfClusters - 1, false);
            }
            taken.push_back(ClusterRun{r.ZoneNumber, r.ClusterNumber, take});
        } else {
            // A release, in pieces that meet their neighbours.
            const size_t i = random() % taken.size();
            const ClusterRun r = taken[i];
            // The last element fills the gap, which is cheaper than shifting the rest and fine
            // because order does not matter here. r was copied beforehand.
            taken[i] = taken.back();
            taken.pop_back();
            // One release in eight is not merged, which leaves touching runs side by side in the
            // pool for later merges to deal with.
            const bool merge = random() % 8 != 0;
            cm.AddFreeRun(r.ZoneNumber, r.ClusterNumber, r.ClusterNumber + r.numberOfClusters - 1, merge);
            model.add(r.ZoneNumber, r.ClusterNumber, r.ClusterNumber + r.numberOfClusters - 1, merge);
        }
        // The full comparison is made every 64th step. In between, each allocation still compares
        // the bucket and the run chosen.
        if (step % 64 == 0) {
            ASSERT_TRUE(samePool(model, where)) << "step " << step << ": " << where;
        }
    }
    ASSERT_TRUE(samePool(model, where)) << "at the end: " << where;
    // Guards the test itself: without a hit on the limit, the eviction and drop rules would have
    // gone unchecked.
    EXPECT_NE(model.fullHits, 0u) << "the sequence reached the run limit";

    // TearDown resets neither the buckets, the run counter nor the pending flag, so they are put
    // back here.
    for (unsigned long b = 0; b < ClusterManager::kNumBuckets; ++b)
        A::bucket(b).clear();
    A::poolRuns() = 0;
    A::poolClusters() = 0;
    A::addZonePending() = false;
}

}  // namespace
