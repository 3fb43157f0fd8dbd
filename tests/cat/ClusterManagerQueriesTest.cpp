// The cluster manager's queries, thread requests, pool utilities and dump on
// state set up directly (no pack): the arithmetic and the request rules.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ClusterManagerTestAccess.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "system/scheduler/Sched.h"
#include "sim/platform.h"

namespace {

using A = ClusterManagerTestAccess;

// Leaves the singleton's pool and counters as it found them: empty.
class ClusterManagerQueriesTest : public testsupport::SimRootTest
{
protected:
    void TearDown() override
    {
        for (unsigned long b = 0; b < ClusterManager::kNumBuckets; ++b)
            A::bucket(b).clear();
        A::poolRuns() = 0;
        A::poolClusters() = 0;
        A::allocatedClusters() = 0;
        A::clustersPerZone() = 0;
        A::zonesInUse() = 0;
        A::lowThreshold() = A::elevatedThreshold() = A::criticalThreshold() = 0;
        A::parserRunning() = A::parseRequested() = A::addZonePending() = false;
        A::initialScanDone() = false;
        A::parserJob() = nullptr;
        if (A::queue() != nullptr)
            msgQDelete(A::queue());
        A::queue() = nullptr;
        SystemManager::GetInstance()->packLoaded.store(false);
        SimRootTest::TearDown();
    }

    void pool(unsigned long bucket, ClusterRun run)
    {
        A::bucket(bucket).insert(run);
        ++A::poolRuns();
        A::poolClusters() += run.numberOfClusters;
    }
};

TEST_F(ClusterManagerQueriesTest, LocatesClustersAndCountsTheZonesThatCanGoBack)
{
    ClusterManager& cm = A::cm();
    EXPECT_EQ(cm.LocateCluster(0), 0u);
    EXPECT_EQ(cm.LocateCluster(1), 4096u);

    A::clustersPerZone() = 65536;
    A::lowThreshold() = 58982;
    A::allocatedClusters() = 100000;
    unsigned long minZones = 0;
    A::zonesInUse() = 6;
    EXPECT_TRUE(cm.CanZonesBeReclaimed(minZones));
    EXPECT_EQ(minZones, 5u);  // ceil(158,982 / 65,536) + 2
    A::zonesInUse() = 5;
    EXPECT_FALSE(cm.CanZonesBeReclaimed(minZones));
    EXPECT_EQ(cm.GetZonesInUse(), 5u);
}

// One scan and one add-zone request at a time; the pool level paces the parser.
TEST_F(ClusterManagerQueriesTest, RequestsQueueOnceAndSetTheParserPriority)
{
    JobControlBlock job(JobControlBlock::NORMAL, "CMParserTest");
    A::parserJob() = &job;
    A::queue() = msgQCreate(16, 64, 1);
    ASSERT_NE(A::queue(), nullptr);
    A::lowThreshold() = 58982;
    A::elevatedThreshold() = 41287;
    A::criticalThreshold() = 28900;
    ClusterManager& cm = A::cm();

    struct Case
    {
        uint64_t pool;
        JobControlBlock::Priority expected;
    };
    for (const Case& c : {Case{41287, JobControlBlock::NORMAL}, Case{41286, JobControlBlock::ELEVATED},
                          Case{28900, JobControlBlock::ELEVATED}, Case{28899, JobControlBlock::CRITICAL}}) {
        A::poolClusters() = c.pool;
        A::parserRunning() = true;  // a scan runs: only the priority changes
        cm.InitiateBackgroundScan(false, true);
        EXPECT_EQ(job.priority.load(), c.expected) << c.pool;
    }
    EXPECT_EQ(msgQNumMsgs(A::queue()), 0);
    A::parserRunning() = false;
    A::poolClusters() = 50000;

    std::string out;
    EXPECT_EQ(testsupport::runConsoleLine("cmparse", &out), 0);
    EXPECT_EQ(out, "Forcing immediate ClusterManager parse run\n");
    EXPECT_EQ(testsupport::runConsoleLine("cmparse"), 0);
    EXPECT_EQ(msgQNumMsgs(A::queue()), 1);
    ClusterManager::CMMessage m{};
    ASSERT_EQ(msgQReceive(A::queue(), reinterpret_cast<char*>(&m), sizeof(m), NO_WAIT), long(sizeof(m)));
    EXPECT_EQ(m.type, ClusterManager::ParseRequest);
    EXPECT_EQ(m.initial, 0);
    EXPECT_EQ(m.force, 1);

    EXPECT_EQ(testsupport::runConsoleLine("addCMZone", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(testsupport::runConsoleLine("addCMZone"), 0);
    EXPECT_EQ(msgQNumMsgs(A::queue()), 1);
    EXPECT_TRUE(A::addZonePending());
    EXPECT_EQ(job.priority.load(), JobControlBlock::ELEVATED);
    ASSERT_EQ(msgQReceive(A::queue(), reinterpret_cast<char*>(&m), sizeof(m), NO_WAIT), long(sizeof(m)));
    EXPECT_EQ(m.type, ClusterManager::AddZoneRequest);
    job.setPri(JobControlBlock::NORMAL);
}

TEST_F(ClusterManagerQueriesTest, EvictionKeepsThePoolCountersRight)
{
    pool(3, {7, 100, 10});
    pool(3, {8, 300, 12});
    pool(7, {7, 1000, 200});
    ClusterManager& cm = A::cm();
    cm.EvictSmallestRun();  // the first run of bucket 3
    ASSERT_EQ(A::bucket(3).size(), 1u);
    EXPECT_EQ(A::bucket(3).front().ZoneNumber, 8u);
    EXPECT_EQ(A::poolRuns(), 2u);
    EXPECT_EQ(A::poolClusters(), 212u);

    A::evictTiming().Clear();
    cm.EvictClustersInZone(7);
    EXPECT_TRUE(A::bucket(7).empty());
    EXPECT_EQ(A::poolRuns(), 1u);
    EXPECT_EQ(A::poolClusters(), 12u);
    EXPECT_EQ(A::evictTiming().count, 1u);

    cm.EvictClustersInZone(8);
    cm.EvictSmallestRun();  // nothing left: nothing changes
    EXPECT_EQ(A::poolRuns(), 0u);
    EXPECT_EQ(A::poolClusters(), 0u);
}

TEST_F(ClusterManagerQueriesTest, DumpNamesTheLengthClassOfEachBucket)
{
    ClusterManager& cm = A::cm();
    std::ostringstream none;
    cm.Dump(none, false);
    EXPECT_EQ(none.str(), "ClusterManager state unavailable - DiskPack not loaded\n");

    SystemManager::GetInstance()->packLoaded.store(true);
    A::clustersPerZone() = 80640;
    A::lowThreshold() = 72576;
    pool(0, {5, 1, 1});
    pool(10, {5, 10, 2000});
    pool(11, {6, 0, 30000});
    std::ostringstream out;
    out << std::hex;
    cm.Dump(out, false);
    const std::string text = out.str();
    for (const char* line : {"ClusterManager background parser is: IDLE\n",
                             "Count of ClusterRuns in Free pool = 3\n",
                             "Count of Clusters in Free pool    = 32001 (125.00MiB)\n",
                             "Usable Clusters per Zone = 80640 (315.00MiB)\n",
                             "Minimum zones needed for current cluster usage = 3\n",
                             "Bucket  0 contains 1 clusters (4.00KiB) in 1 runs of 4.00KiB to 7.99KiB\n",
                             "Bucket 10 contains 2000 clusters (7.81MiB) in 1 runs of 4.00MiB to 99.99MiB\n",
                             "Bucket 11 contains 30000 clusters (117.18MiB) in 1 runs of 100.00MiB and greater\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("Bucket  1"), std::string::npos);
    EXPECT_TRUE(out.flags() & std::ios::hex) << "the stream's base is left as found";
}

TEST_F(ClusterManagerQueriesTest, PerfResetClearsEveryTiming)
{
    ClusterManager& cm = A::cm();
    A::allocTiming().AddSample(17);
    std::ostringstream before;
    cm.PerfInfo(before, false, false);
    for (const char* title : {"Cluster allocation timings:", "Cluster deallocation timings:",
                              "Single Zone bitmap parsing timings:", "Complete scanning/parsing run timings:",
                              "Add free run to pool timings:", "Evict Zone Clusters from pool timings:"})
        EXPECT_NE(before.str().find(title), std::string::npos) << title;
    std::ostringstream reset;
    cm.PerfInfo(reset, false, true);
    EXPECT_EQ(reset.str(), "");
    EXPECT_EQ(A::allocTiming().count, 0u);
    EXPECT_EQ(A::allocTiming().minimum, 0xFFFFFFFFu);
}

TEST_F(ClusterManagerQueriesTest, CheckBeforeTheFirstScanComparesNoCounts)
{
    std::ostringstream out;
    EXPECT_EQ(A::cm().externalConsistencyCheck(out), StatusCode::Success);
    EXPECT_EQ(out.str(),
              "**** Unable to compare cluster counts - initial cluster scan not complete\nAll checks passed OK.\n");
}

} // namespace
