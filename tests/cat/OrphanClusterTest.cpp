// Clusters a power cut leaves allocated that no CAT entry names: writes cut
// off between their allocation and their map update, beside a deleted LUN
// whose clean-up has not run, are freed at the next load and their number
// posted, while every cluster an entry names, the deleted LUN's included,
// stays allocated. And the external check's count comparison, which says it
// cannot compare when clusters were allocated during its walk.
//
// Every start is a child process on one shared root.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "MapWriteSupport.h"
#include "cat/catlookuptable/LunDelete.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "support/ConsoleText.h"

namespace {

using mapwrite::catm;
using mapwrite::clt;
using mapwrite::cm;
using mapwrite::has;
using mapwrite::keepNumber;
using mapwrite::keptNumber;
using mapwrite::pattern;
using testsupport::childCheck;
using testsupport::waitUntil;
using A = ClusterManagerTestAccess;

constexpr uint32_t kLive = 0;
constexpr uint32_t kDeleted = 1;
constexpr uint16_t kDeletedId = 5;
constexpr uint64_t kMaxLba = 0xFFFFFFull;
constexpr const char* kFreed = "CATM: Freed ";

// The LUN clean-up thread held, so that a deleted LUN stays pending.
void boot(bool clearDisk)
{
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), clearDisk, "flash set nobgthreads 1");
    childCheck(catm().isLoaded(), "the map loaded");
    childCheck(waitUntil([] { return cm().InitialScanDone() && !cm().ParserRunning(); }, 100),
               "the initial scan ended");
    A::parseRequested() = true;
    A::addZonePending() = true;
    HRManager::GetInstance()->mMaxLun = 15;
}

void write(uint32_t lun, uint64_t first, uint32_t n, uint32_t round)
{
    ClientRequest request;
    request.lun = lun;
    request.lba = first * 8;
    request.length = n * 8;
    request.writeData = mapwrite::storeOf(pattern(first + lun * 7919, round, n));
    childCheck(catm().LockAndWriteData(request) == StatusCode::Success, "write of LUN " + std::to_string(lun));
    if (request.writeData != nullptr)
        request.writeData->DecRef();
}

bool readsBack(uint32_t lun, uint64_t first, uint32_t n, uint32_t round)
{
    ClientRequest request;
    request.lun = lun;
    request.lba = first * 8;
    request.length = n * 8;
    if (catm().LockAndReadData(request) != StatusCode::Success)
        return false;
    std::vector<uint8_t> got(size_t(n) * mapwrite::kCluster);
    CacheRangeTracker::CopyThroughWindow(request.dataWindow, got.data(), uint32_t(got.size()), false, HLBATraceError);
    return got == pattern(first + lun * 7919, round, n);
}

std::vector<std::string> posted(const std::string& part)
{
    testsupport::PostedTexts& p = testsupport::PostedTexts::get();
    std::lock_guard<std::mutex> hold(p.lock);
    std::vector<std::string> out;
    for (const std::string& t : p.texts)
        if (t.find(part) != std::string::npos)
            out.push_back(t);
    return out;
}

// A write's first step only: its clusters allocated and committed, the map
// not yet changed. What a cut leaves of a write in flight.
uint64_t allocateOnly(bool inPlace, uint64_t first, uint32_t n)
{
    std::unique_ptr<ClusterPlan> plan(mapwrite::planOf(inPlace, {{first, n}}, kLive));
    LockObject::ExclusiveLockInstance hold(&catm().getLock());
    const StatusCode rc = inPlace ? clt().ClusterRangeCheck(*plan) : clt().ClusterRangePopulate(*plan);
    childCheck(rc == StatusCode::Success, "clusters allocated for the write");
    return plan->newClusters;
}

void cutUnderWritesChild()
{
    boot(true);
    for (uint32_t l = 0; l <= kDeleted; ++l) {
        unsigned long lun = 0;
        IOTracker iot(IOTracker::RW);
        childCheck(clt().createLun(lun, kMaxLba, l == kDeleted ? kDeletedId : 0, iot) == StatusCode::Success &&
                       lun == l,
                   "LUN created");
        iot.commit();
    }
    write(kLive, 0, 40, 1);
    write(kDeleted, 0, 30, 1);
    write(kDeleted, 500, 20, 1);
    childCheck(clt().deleteLun(kDeleted, kDeletedId) == StatusCode::Success, "LUN 1 deleted");

    // Overwrites whose new clusters are allocated, and holes filled in place.
    uint64_t orphans = allocateOnly(false, 0, 16);
    orphans += allocateOnly(false, 30, 10);
    orphans += allocateOnly(true, 100, 12);
    childCheck(orphans == 38, "38 clusters allocated for writes in flight");
    keepNumber("orphans", orphans);
    keepNumber("allocated", cm().GetAllocatedClusters());
    cattest::settle();
    testsupport::powerCut();
}

void nextStartChild()
{
    boot(false);
    const uint64_t orphans = keptNumber("orphans");
    const std::vector<std::string> freed = posted(kFreed);
    childCheck(freed.size() == 1 && has(freed[0], kFreed + std::to_string(orphans) + " orphaned clusters"),
               "the freed count posted");
    childCheck(cm().GetAllocatedClusters() == keptNumber("allocated") - orphans,
               "only the orphans freed: the deleted LUN's clusters stay allocated");
    childCheck(readsBack(kLive, 0, 40, 1), "the live LUN keeps its data");

    // The clean-up finds every cluster of the deleted LUN still its own.
    childCheck(taskResume(taskNameToId("LUNDelete")) == OK, "the clean-up resumed");
    childCheck(waitUntil([] { return !posted("Lun-Del: Reclaimed ").empty(); }, 120), "the clean-up ended");
    childCheck(has(posted("Lun-Del: Reclaimed ")[0], "Reclaimed 50 clusters"),
               "all 50 of its clusters: " + posted("Lun-Del: Reclaimed ")[0]);

    write(kLive, 200, 8, 2);
    childCheck(readsBack(kLive, 200, 8, 2) && readsBack(kLive, 0, 40, 1), "writes go on");
    const std::string check = mapwrite::metacheck("ext catm");
    std::string inClt, inCm;
    mapwrite::summaryCounts(check, inClt, inCm);
    childCheck(std::stoull(inClt, nullptr, 16) == std::stoull(inCm, nullptr, 16) &&
                   std::stoull(inCm, nullptr, 16) == 48,
               "the counts agree: " + check);
    childCheck(!has(check, "WARNING"), "no count warning: " + check);
    cattest::settle();
    std::_Exit(0);
}

void cleanStartChild()
{
    boot(false);
    childCheck(posted(kFreed).empty(), "nothing orphaned after a clean run");
    std::_Exit(0);
}

class OrphanClusterTest : public mapwrite::MapWriteTest
{
protected:
    OrphanClusterTest() : MapWriteTest("orphans") {}
};

TEST_F(OrphanClusterTest, ClustersACutLeavesNamedByNoEntryAreFreedAtTheNextLoad)
{
    EXPECT_EXIT(cutUnderWritesChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(nextStartChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(cleanStartChild(), ::testing::ExitedWithCode(0), "");
}

// A stream that runs `act` once, as soon as the text written to it holds `cue`.
class CueBuffer : public std::stringbuf
{
public:
    CueBuffer(std::string cue, std::function<void()> act) : m_cue(std::move(cue)), m_act(std::move(act)) {}

protected:
    int sync() override
    {
        if (m_act && str().find(m_cue) != std::string::npos) {
            auto act = std::move(m_act);
            m_act = nullptr;
            act();
        }
        return 0;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const std::streamsize put = std::stringbuf::xsputn(s, n);
        sync();
        return put;
    }

private:
    std::string m_cue;
    std::function<void()> m_act;
};

void allocateOneCluster()
{
    IOTracker iot(IOTracker::RW);
    unsigned long runs = 0;
    ClusterRun run{};
    childCheck(cm().AllocateClusters(1, 0, 1, runs, &run, iot) == StatusCode::Success, "a cluster allocated");
    iot.commit();
}

// A first scan that has not ended holds the check back for a bounded time
// only: the load goes on without the sweep, which the next load makes.
void scanNotEndedChild()
{
    boot(false);
    allocateOneCluster();  // named by no entry
    A::initialScanDone() = false;
    simSetClockSpeed(200.0);  // the wait's minute of ticks in well under a second
    std::string text;
    uint64_t freed = 0;
    {
        testsupport::ConsoleCapture capture;
        freed = catm().ReclaimOrphanedClusters();
        text = capture.text();
    }
    simSetClockSpeed(1.0);
    childCheck(freed == 0, "nothing freed before the scan ended");
    childCheck(has(text, "Orphaned cluster check skipped"), "the skip traced: " + text);
    A::initialScanDone() = true;
    childCheck(catm().ReclaimOrphanedClusters() == 1, "the next sweep frees the cluster");
    std::_Exit(0);
}

TEST_F(OrphanClusterTest, TheCheckIsSkippedWhenTheFirstScanDoesNotEndInTime)
{
    EXPECT_EXIT(scanNotEndedChild(), ::testing::ExitedWithCode(0), "");
}

struct CompareCase
{
    const char* name;
    bool allocateDuringWalk;
    const char* reported;
    const char* notReported;
};

void countComparisonChild()
{
    mapwrite::bootWithLun(true);
    std::unique_ptr<ClusterPlan> plan(mapwrite::planOf(false, {{0, 4}}));
    std::vector<uint8_t> data = pattern(0, 1, 4);
    childCheck(mapwrite::writeThrough(*plan, data) == StatusCode::Success, "written");
    const CompareCase cases[] = {
        // The cluster allocated during the walk is named by no entry.
        {"allocation during the walk", true,
         "**** Unable to compare cluster counts - allocation activity detected during scan", "WARNING"},
        // The same cluster still named by none, with nothing moving.
        {"a real mismatch", false, "**** WARNING: Allocated cluster count mismatch between CATM and CM ****",
         "Unable to compare"},
    };
    for (const CompareCase& c : cases) {
        CueBuffer buffer("checking zone", c.allocateDuringWalk ? allocateOneCluster : std::function<void()>());
        std::ostream out(&buffer);
        clt().externalConsistencyCheck(out);
        const std::string text = buffer.str();
        childCheck(has(text, c.reported), std::string(c.name) + ": " + text);
        childCheck(!has(text, c.notReported), std::string(c.name) + ": " + text);
    }
    std::_Exit(0);
}

TEST_F(OrphanClusterTest, TheCountWarningIsGivenOnlyWhenTheCountsCouldBeCompared)
{
    EXPECT_EXIT(countComparisonChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
