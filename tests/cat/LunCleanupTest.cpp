// The background clean-up of deleted LUNs on a loaded pack: LUN 3 (ID 7)
// written in runs, deleted, and its clusters and CAT zones given back;
// killed in the cluster phase (at the point between a batch's CAT write and
// its releases, and at a random moment) and resumed at the next load while
// another LUN is written; an unload during a clean-up; the thread held by
// "nobgthreads"; the thread's command word and "perf lundel".
//
// Every start is a child process on one shared root, so a restart is a new
// child on the same images and battery-backed files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MapWriteSupport.h"
#include "cat/catlookuptable/LunDelete.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "support/ConsoleText.h"
#include "zone/ZoneManager.h"

namespace {

using mapwrite::catm;
using mapwrite::clt;
using mapwrite::cm;
using mapwrite::has;
using mapwrite::keepNumber;
using mapwrite::keptNumber;
using mapwrite::pattern;
using mapwrite::storeOf;
using testsupport::childCheck;
using testsupport::childFail;
using testsupport::waitUntil;
using A = ClusterManagerTestAccess;

constexpr uint32_t kLun = 3;
constexpr uint16_t kId = 7;
constexpr uint32_t kOtherLun = 0;
constexpr uint64_t kMaxLba = 0x3FFFFFFFFull;  // 8 TiB: the walk takes several windows
constexpr uint32_t kSectorsPerCluster = 8;
constexpr const char* kReclaimed = "Lun-Del: Reclaimed ";

LunDelete& ld() { return *LunDelete::GetInstance(); }

// A pack with the map loaded and the cluster manager's own background work
// held off, so that the allocated count moves only with the case's writes.
void boot(bool clearDisk, bool holdThreads = false)
{
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), clearDisk,
                         holdThreads ? "flash set nobgthreads 1" : "flash set nobgthreads 0");
    childCheck(catm().isLoaded(), "the map loaded");
    childCheck(waitUntil([] { return cm().InitialScanDone() && !cm().ParserRunning(); }, 100),
               "the initial scan ended");
    A::parseRequested() = true;
    A::addZonePending() = true;
    HRManager::GetInstance()->mMaxLun = 15;
}

// LUNs 0 to 3, LUN 3 with identifier 7.
void createLuns()
{
    for (uint32_t l = 0; l <= kLun; ++l) {
        unsigned long lun = 0;
        IOTracker iot(IOTracker::RW);
        childCheck(clt().createLun(lun, kMaxLba, l == kLun ? kId : 0, iot) == StatusCode::Success && lun == l,
                   "LUN " + std::to_string(l) + " created");
        iot.commit();
    }
}

// Host clusters [first, first + n) of a LUN, in requests of at most 256
// clusters, each handed to `io` with its data of round `round`.
template <class IO>
bool inRequests(uint32_t lun, uint64_t first, uint32_t n, uint32_t round, IO io)
{
    for (uint32_t done = 0; done < n;) {
        const uint32_t part = std::min<uint32_t>(n - done, 256);
        ClientRequest request;
        request.lun = lun;
        request.lba = (first + done) * kSectorsPerCluster;
        request.length = part * kSectorsPerCluster;
        if (!io(request, pattern(first + done + lun * 7919, round, part)))
            return false;
        done += part;
    }
    return true;
}

// In single-request writes.
void write(uint32_t lun, uint64_t first, uint32_t n, uint32_t round)
{
    inRequests(lun, first, n, round, [lun](ClientRequest& request, const std::vector<uint8_t>& data) {
        request.writeData = storeOf(data);
        childCheck(catm().LockAndWriteData(request) == StatusCode::Success, "write of LUN " + std::to_string(lun));
        if (request.writeData != nullptr)
            request.writeData->DecRef();
        return true;
    });
}

bool readsBack(uint32_t lun, uint64_t first, uint32_t n, uint32_t round)
{
    return inRequests(lun, first, n, round, [](ClientRequest& request, const std::vector<uint8_t>& data) {
        if (catm().LockAndReadData(request) != StatusCode::Success)
            return false;
        std::vector<uint8_t> got(data.size());
        CacheRangeTracker::CopyThroughWindow(request.dataWindow, got.data(), uint32_t(got.size()), false,
                                             HLBATraceError);
        return got == data;
    });
}

// The runs LUN 3 is written in: single clusters, a run of several batches,
// one in the LUN's second CAT zone and one past the walk's first window
// (LBA 2^32), in a third.
struct LunRun
{
    uint64_t first;
    uint32_t clusters;
};
std::vector<LunRun> lunRuns()
{
    const uint64_t slotClusters = clt().catEntriesPerZone;
    return {{0, 1}, {9, 1}, {1000, 700}, {slotClusters + 40, 8}, {(1ull << 29) + 3, 2}};
}
uint32_t clustersOf(const std::vector<LunRun>& runs)
{
    uint32_t n = 0;
    for (const LunRun& r : runs)
        n += r.clusters;
    return n;
}

uint64_t allocated() { return cm().GetAllocatedClusters(); }

// The allocated total as "state cm" shows it.
uint64_t allocatedShown()
{
    std::string text;
    testsupport::runConsoleLine("state cm", &text);
    const std::string label = "Clusters Allocated = ";
    const size_t at = text.find(label);
    childCheck(at != std::string::npos, "state cm shows the allocated total");
    return std::stoull(text.substr(at + label.size()));
}

// The largest number of clusters one reclaim of the clean-up released.
std::atomic<unsigned long> largestBatch{0};
void recordBatch(CATLookupTable& table, unsigned long clusters)
{
    if (&table != &clt() && clusters > largestBatch.load())
        largestBatch = clusters;
}

std::vector<uint32_t> catZones(uint32_t lun)
{
    std::vector<uint32_t> zones;
    for (uint32_t s = 0; s < clt().catZonesPerLun; ++s)
        if (clt().zoneList[lun][s] != 0)
            zones.push_back(clt().zoneList[lun][s]);
    return zones;
}

bool zoneInUse(uint32_t zone)
{
    ZoneTable::ZoneTableEntry e;
    return ZoneManager::GetInstance()->GetZoneTable().RawLookupZone(zone, e) == StatusCode::Success &&
           e.HasFlag(ZoneTable::ZoneTableEntry::InUse);
}

// The texts posted with `part` in them.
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

// The clean-up's summary once it is posted.
std::string summary(double seconds = 120)
{
    childCheck(waitUntil([] { return !posted(kReclaimed).empty(); }, seconds), "the clean-up's summary is posted");
    const std::vector<std::string> texts = posted(kReclaimed);
    childCheck(texts.size() == 1, "one summary");
    return texts[0];
}

// N of "Reclaimed N clusters" and Z of "and Z zones".
void summaryCounts(const std::string& text, uint64_t& clusters, uint32_t& zones)
{
    clusters = std::stoull(text.substr(std::strlen(kReclaimed)));
    const size_t and_ = text.find(") and ");
    childCheck(and_ != std::string::npos, "zones in: " + text);
    zones = uint32_t(std::stoul(text.substr(and_ + 6)));
}

std::string console(const std::string& line)
{
    std::string text;
    testsupport::runConsoleLine(line, &text);
    return text;
}

bool pending()
{
    ExtendingLockObject::ExclusiveLockInstance hold(&ld().eLunDelCtrlLock);
    return ld().ctrl->numPending != 0;
}

class LunCleanupTest : public mapwrite::MapWriteTest
{
protected:
    LunCleanupTest() : MapWriteTest("lunclean") {}
};

// ---------------------------------------------------------------------------

TEST_F(LunCleanupTest, ADeletedLunGivesBackEveryClusterAndCatZoneItWrote)
{
    EXPECT_EXIT(
        {
            boot(true);
            createLuns();
            write(kOtherLun, 0, 16, 1);
            const uint64_t before = allocatedShown();
            const std::vector<LunRun> runs = lunRuns();
            for (const LunRun& r : runs)
                write(kLun, r.first, r.clusters, 1);
            childCheck(allocatedShown() == before + clustersOf(runs), "LUN 3's clusters allocated");
            CATLookupTable::reclaimWrittenHook = recordBatch;
            const std::vector<uint32_t> zones = catZones(kLun);
            childCheck(zones.size() == 3, "LUN 3 has three CAT zones");
            ld().PerfInfo(std::cout, false, true);

            childCheck(clt().deleteLun(kLun, kId) == StatusCode::Success, "deleted");
            const std::string text = summary();
            childCheck(testsupport::postedToEventLog("LUN-DEL: LUN 3 with ID 7 DELETED"), "the deletion is posted");
            uint64_t n = 0;
            uint32_t z = 0;
            summaryCounts(text, n, z);
            childCheck(n == clustersOf(runs) && z == zones.size(), "the summary's counts: " + text);
            childCheck(has(text, " clusters (2.78MiB) and 3 zones from deleted LUN #3 in "), "the summary: " + text);
            childCheck(waitUntil([] { return !pending(); }, 10), "the slot is free");
            childCheck(allocatedShown() == before, "the allocated total is back");
            childCheck(largestBatch.load() == 256, "batches of 2048 sectors: " + std::to_string(largestBatch.load()));
            for (uint32_t zone : zones)
                childCheck(!zoneInUse(zone), "CAT zone " + std::to_string(zone) + " is gone");
            childCheck(has(console("reportLuns"), "LUN #3\t: ID 7\t: [ DELETED ]\n"), "reportLuns");
            childCheck(readsBack(kOtherLun, 0, 16, 1), "the other LUN keeps its data");

            // One clean-up timed: the sample is added just after the summary is posted.
            childCheck(waitUntil([] { return ld().perfAccumulator.count == 1; }, 300), "one clean-up timed");
            const std::string perf = console("perf lundel");
            childCheck(has(perf, "LUN delete Perf info\n") && has(perf, "LunDelete scavenge loop timings: \n"),
                       "perf lundel: " + perf);
            console("perf lundel -r");
            childCheck(ld().perfAccumulator.count == 0, "reset");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LunCleanupTest, ANeverWrittenLunReclaimsNothingAndAnUnknownCommandIsTakenAsWait)
{
    EXPECT_EXIT(
        {
            boot(true);
            createLuns();
            childCheck(clt().deleteLun(kLun, kId) == StatusCode::Success, "deleted");
            const std::string text = summary();
            childCheck(text.rfind("Lun-Del: Reclaimed 0 clusters (0B) and 0 zones from deleted LUN #3 in ", 0) == 0,
                       "the summary: " + text);
            childCheck(waitUntil([] { return !pending(); }, 10), "the slot is free");

            // A command word the thread does not know: it waits again
            // instead of spinning, and the next deletion is cleaned up.
            ld().threadCommand.store(7);
            semGive(ld().wakeSem);
            const int task = taskNameToId("LUNDelete");
            childCheck(waitUntil([&] { return ld().threadCommand.load() == 1 && taskIsPended(task); }, 10),
                       "the thread waits on its semaphore");
            unsigned long lun = 0;
            IOTracker iot(IOTracker::RW);
            childCheck(clt().createLun(lun, kMaxLba, 9, iot) == StatusCode::Success && lun == kLun, "LUN 3 again");
            iot.commit();
            write(kLun, 0, 4, 2);
            childCheck(clt().deleteLun(kLun, 9) == StatusCode::Success, "deleted again");
            childCheck(waitUntil([] { return posted(kReclaimed).size() == 2; }, 60), "cleaned up again");
            const std::string second = posted(kReclaimed)[1];
            childCheck(has(second, "Reclaimed 4 clusters (16.00KiB) and 1 zones"), second);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- a batch whose releases fail ----

std::atomic<unsigned long> failedBatch{0};

// The first batch that releases clusters has its first release refused.
void failFirstRelease(CATLookupTable& table, unsigned long clusters)
{
    if (&table == &clt() || clusters == 0 || failedBatch.load() != 0)
        return;
    failedBatch = clusters;
    childCheck(testsupport::runConsoleLine("apiError cm enable cm.DeallocateClusters_IC until 1") == 0, "point on");
}

TEST_F(LunCleanupTest, ABatchWhoseReleaseFailsIsSkippedAndAddsNothingToTheCount)
{
    EXPECT_EXIT(
        {
            boot(true);
            createLuns();
            const uint64_t before = allocated();
            const std::vector<LunRun> runs = lunRuns();
            for (const LunRun& r : runs)
                write(kLun, r.first, r.clusters, 1);
            CATLookupTable::reclaimWrittenHook = failFirstRelease;
            childCheck(clt().deleteLun(kLun, kId) == StatusCode::Success, "deleted");
            uint64_t n = 0;
            uint32_t z = 0;
            summaryCounts(summary(), n, z);
            childCheck(failedBatch.load() != 0, "a release failed");
            childCheck(n == clustersOf(runs) - failedBatch.load() && z == 3,
                       "the failed batch is not counted: " + std::to_string(n));
            // Its refused run stays allocated, not named by any entry.
            childCheck(allocated() > before && allocated() - before <= failedBatch.load(), "only that run leaks");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- a kill in the cluster phase and the resume ----

struct KillCase
{
    const char* name;
    bool atHook;  // else after a random time once the walk has begun
};

// Calls of the hook by the clean-up's table for batches that release clusters.
std::atomic<uint32_t> hookCalls{0};

// The second such batch is cut off after its CAT write: what stands
// allocated now is what the restart must find.
void killAtHook(CATLookupTable& table, unsigned long clusters)
{
    if (&table == &clt() || clusters == 0)
        return;
    if (++hookCalls == 2) {
        keepNumber("at-kill", allocated());
        testsupport::powerCut();
    }
}

// Counts, and spreads the walk's batches over a few milliseconds so that
// the random kill lands in the cluster phase.
void countHook(CATLookupTable& table, unsigned long clusters)
{
    if (&table == &clt() || clusters == 0)
        return;
    ++hookCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void killedChild(bool atHook, uint32_t seed)
{
    boot(true);
    createLuns();
    write(kOtherLun, 0, 16, 1);
    keepNumber("baseline", allocated());
    const std::vector<LunRun> runs = lunRuns();
    for (const LunRun& r : runs)
        write(kLun, r.first, r.clusters, 1);
    cattest::settle();
    if (atHook) {
        CATLookupTable::reclaimWrittenHook = killAtHook;
    } else {
        CATLookupTable::reclaimWrittenHook = countHook;
    }
    childCheck(clt().deleteLun(kLun, kId) == StatusCode::Success, "deleted");
    if (!atHook) {
        childCheck(waitUntil([] { return hookCalls.load() > 0; }, 60), "the walk began");
        std::mt19937 random(seed);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        testsupport::powerCut();
    }
    summary();
    childFail("the clean-up ended before the kill");
}

void resumedChild(bool atHook)
{
    // The thread held: the slot waits while the other LUN is written.
    boot(false, true);
    childCheck(pending(), "the slot is still pending");
    const uint64_t baseline = keptNumber("baseline");
    const uint64_t left = allocated() - baseline;
    const uint32_t written = clustersOf(lunRuns());
    childCheck(left <= written, "no more allocated than LUN 3 had");
    if (atHook)
        childCheck(allocated() == keptNumber("at-kill"), "the interrupted batch's clusters stay allocated");
    write(kOtherLun, 100, 600, 2);
    childCheck(readsBack(kOtherLun, 0, 16, 1) && readsBack(kOtherLun, 100, 600, 2), "LUN 0 written");
    taskDelay(sysClkRateGet());
    childCheck(posted(kReclaimed).empty() && pending(), "nothing cleaned while the thread is held");

    childCheck(taskResume(taskNameToId("LUNDelete")) == OK, "the thread resumed");
    const std::string text = summary();
    uint64_t n = 0;
    uint32_t z = 0;
    summaryCounts(text, n, z);
    childCheck(n == left, "each cluster left is reclaimed once: " + text + ", left " + std::to_string(left));
    childCheck(waitUntil([] { return !pending(); }, 10), "the slot is free");
    childCheck(allocated() == baseline + 600, "only LUN 0's clusters stay allocated");
    childCheck(readsBack(kOtherLun, 0, 16, 1) && readsBack(kOtherLun, 100, 600, 2), "LUN 0 keeps its data");
    const std::string check = mapwrite::metacheck("ext");
    childCheck(!has(check, "CLT entry using cluster not allocated by CM"), "metacheck ext: " + check);
    std::_Exit(0);
}

TEST_F(LunCleanupTest, AKillInTheClusterPhaseIsResumedAtTheNextLoadFreeingNothingTwice)
{
    const KillCase cases[] = {{"between a batch's CAT write and its releases", true}, {"at a random moment", false}};
    const uint32_t seed = uint32_t(std::random_device{}());
    for (const KillCase& k : cases) {
        SCOPED_TRACE(std::string(k.name) + ", seed " + std::to_string(seed));
        EXPECT_EXIT(killedChild(k.atHook, seed), ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EXIT(resumedChild(k.atHook), ::testing::ExitedWithCode(0), "");
    }
}

// ---- an unload during a clean-up ----

std::atomic<bool> hookHeld{false};
std::atomic<bool> hookRelease{false};

void holdAtFirstBatch(CATLookupTable& table, unsigned long clusters)
{
    if (&table == &clt() || clusters == 0)
        return;
    if (++hookCalls == 1) {
        hookHeld = true;
        while (!hookRelease.load())
            taskDelay(1);
    }
}

TEST_F(LunCleanupTest, AnUnloadDuringACleanupReturnsWithinABatchAndTheNextLoadFinishesTheSlot)
{
    EXPECT_EXIT(
        {
            boot(true);
            createLuns();
            const std::vector<LunRun> runs = lunRuns();
            for (const LunRun& r : runs)
                write(kLun, r.first, r.clusters, 1);
            keepNumber("baseline", allocated() - clustersOf(runs));
            CATLookupTable::reclaimWrittenHook = holdAtFirstBatch;
            childCheck(clt().deleteLun(kLun, kId) == StatusCode::Success, "deleted");
            childCheck(waitUntil([] { return hookHeld.load(); }, 60), "the first batch is under way");
            std::atomic<bool> unloaded{false};
            std::thread unload([&] {
                ld().UnloadDiskPack();
                unloaded = true;
            });
            childCheck(waitUntil([] { return ld().threadCommand.load() == 0; }, 10), "the exit is asked for");
            hookRelease = true;
            const bool returned = waitUntil([&] { return unloaded.load(); }, 30);
            childCheck(returned, "the unload returned");
            unload.join();
            childCheck(hookCalls.load() == 1, "no batch after the one under way");
            childCheck(posted(kReclaimed).empty(), "the slot was not finished");
            keepNumber("at-unload", allocated());
            cattest::settle();
            testsupport::powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(
        {
            boot(false);
            const std::string text = summary();
            uint64_t n = 0;
            uint32_t z = 0;
            summaryCounts(text, n, z);
            childCheck(n == keptNumber("at-unload") - keptNumber("baseline") && z == 3,
                       "the rest is reclaimed: " + text);
            childCheck(waitUntil([] { return !pending(); }, 10), "the slot is free");
            childCheck(allocated() == keptNumber("baseline"), "the allocated total is back");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- several slots ----

void slotOrderChild()
{
    // Held at the start: the three deletions wait in slots 0, 1 and 2.
    boot(true, true);
    createLuns();
    const uint64_t before = allocated();
    for (uint32_t l = 0; l <= kLun; ++l)
        write(l, 0, 300 + l, 1);
    for (uint32_t l = 1; l <= kLun; ++l)
        childCheck(clt().deleteLun(l, clt().getLunIdentifier(l)) == StatusCode::Success, "deleted");
    taskDelay(sysClkRateGet());
    childCheck(posted(kReclaimed).empty(), "held");

    CATLookupTable::reclaimWrittenHook = holdAtFirstBatch;
    childCheck(taskResume(taskNameToId("LUNDelete")) == OK, "the thread resumed");
    childCheck(waitUntil([] { return hookHeld.load(); }, 60), "the first batch is under way");
    childCheck(clt().deleteLun(kOtherLun, clt().getLunIdentifier(kOtherLun)) == StatusCode::Success,
               "LUN 0 deleted during the first clean-up");
    hookRelease = true;
    childCheck(waitUntil([] { return posted(kReclaimed).size() == 4; }, 120), "four clean-ups");
    const std::vector<std::string> texts = posted(kReclaimed);
    const uint32_t order[] = {1, 2, 3, 0};
    for (size_t i = 0; i < 4; ++i)
        childCheck(has(texts[i], "Reclaimed " + std::to_string(300 + order[i]) + " clusters") &&
                       has(texts[i], "from deleted LUN #" + std::to_string(order[i]) + " in "),
                   "clean-up " + std::to_string(i) + ": " + texts[i]);
    childCheck(waitUntil([] { return !pending(); }, 10) && allocated() == before, "all given back");
    std::_Exit(0);
}

TEST_F(LunCleanupTest, PendingSlotsAreCleanedUpLowestFirstAndADeletionMadeMeanwhileInTheSamePass)
{
    EXPECT_EXIT(slotOrderChild(), ::testing::ExitedWithCode(0), "");
}

// ---- a payload that cannot be read ----

void setRecordZone(uint32_t zone)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&ld().eLunDelCtrlLock);
    ld().zone0Entry.zone = zone;
}

void unreadableChild()
{
    boot(true, true);
    createLuns();
    write(1, 0, 5, 1);
    write(2, 0, 6, 1);
    for (uint32_t l = 1; l <= 2; ++l)
        childCheck(clt().deleteLun(l, clt().getLunIdentifier(l)) == StatusCode::Success, "deleted");
    // Every payload read fails while the record's zone is one that does not exist.
    const uint32_t zone = ld().zone0Entry.zone;
    setRecordZone(0x3FFFF);
    const int task = taskNameToId("LUNDelete");
    std::string traced;
    {
        testsupport::ConsoleCapture capture;
        childCheck(taskResume(task) == OK, "the thread resumed");
        // Both tried once, the thread waits out its pause instead of trying again at once.
        // The pause is 30 s on its semaphore; a lock or the scheduler holds it only for moments.
        auto pausing = [task] {
            for (int still = 0; still < 5 * sysClkRateGet(); ++still) {
                if (!taskIsPended(task))
                    return false;
                taskDelay(1);
            }
            return true;
        };
        childCheck(waitUntil(pausing, 60), "the thread pauses");
        traced = capture.text();
    }
    size_t attempts = 0;
    for (size_t at = traced.find("can't load LUN data"); at != std::string::npos;
         at = traced.find("can't load LUN data", at + 1))
        ++attempts;
    childCheck(attempts == 2, "one attempt per slot before the pause: " + std::to_string(attempts));
    childCheck(posted(kReclaimed).empty() && pending(), "nothing cleaned up, both slots pending");
    setRecordZone(zone);
    // After the pause both are tried again, lowest first.
    childCheck(waitUntil([] { return posted(kReclaimed).size() == 2; }, 120), "both cleaned up after the pause");
    childCheck(has(posted(kReclaimed)[0], "Reclaimed 5 clusters") && has(posted(kReclaimed)[0], "LUN #1 in "),
               posted(kReclaimed)[0]);
    childCheck(has(posted(kReclaimed)[1], "Reclaimed 6 clusters") && has(posted(kReclaimed)[1], "LUN #2 in "),
               posted(kReclaimed)[1]);
    std::_Exit(0);
}

TEST_F(LunCleanupTest, SlotsWhosePayloadCannotBeReadAreTriedAgainAfterAPause)
{
    EXPECT_EXIT(unreadableChild(), ::testing::ExitedWithCode(0), "");
}

// ---- a restart in the zone phase ----

void killedInZonePhaseChild()
{
    boot(true);
    createLuns();
    keepNumber("baseline", allocated());
    for (const LunRun& r : lunRuns())
        write(kLun, r.first, r.clusters, 1);
    const std::vector<uint32_t> zones = catZones(kLun);
    childCheck(zones.size() == 3, "three CAT zones");
    for (size_t i = 0; i < zones.size(); ++i)
        keepNumber(("zone" + std::to_string(i)).c_str(), zones[i]);
    cattest::settle();
    // The power goes as soon as the first CAT zone is freed, in the clean-up itself: a case watching
    // from outside could be held off long enough under load to see two go.
    LunDelete::zoneFreedHook = [](uint32_t) { testsupport::powerCut(); };
    childCheck(clt().deleteLun(kLun, kId) == StatusCode::Success, "deleted");
    childCheck(waitUntil([] { return false; }, 600), "the power went");
}

void resumedInZonePhaseChild()
{
    boot(false, true);
    childCheck(pending(), "the slot is still pending");
    childCheck(allocated() == keptNumber("baseline"), "every cluster was reclaimed before the zones");
    uint32_t freedBefore = 0;
    std::vector<uint32_t> zones;
    for (int i = 0; i < 3; ++i) {
        zones.push_back(uint32_t(keptNumber(("zone" + std::to_string(i)).c_str())));
        freedBefore += zoneInUse(zones.back()) ? 0 : 1;
    }
    childCheck(freedBefore == 1, "the power went at the first zone: " + std::to_string(freedBefore));
    childCheck(taskResume(taskNameToId("LUNDelete")) == OK, "the thread resumed");
    uint64_t n = 0;
    uint32_t z = 0;
    summaryCounts(summary(), n, z);
    childCheck(n == 0 && z == 3 - freedBefore, "only unmapped entries, only the zones still listed freed: " +
                                                   std::to_string(n) + " / " + std::to_string(z));
    for (uint32_t zone : zones)
        childCheck(!zoneInUse(zone), "CAT zone " + std::to_string(zone) + " is gone");
    childCheck(waitUntil([] { return !pending(); }, 10) && allocated() == keptNumber("baseline"), "all given back");
    std::_Exit(0);
}

TEST_F(LunCleanupTest, ARestartInTheZonePhaseReclaimsNoClusterAndFreesOnlyTheZonesStillListed)
{
    EXPECT_EXIT(killedInZonePhaseChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(resumedInZonePhaseChild(), ::testing::ExitedWithCode(0), "");
}

// ---- a CAT zone the zone manager refuses ----

void refusedZoneChild()
{
    boot(true, true);
    createLuns();
    const uint64_t before = allocated();
    const std::vector<LunRun> runs = lunRuns();
    for (const LunRun& r : runs)
        write(kLun, r.first, r.clusters, 1);
    const std::vector<uint32_t> zones = catZones(kLun);
    childCheck(clt().deleteLun(kLun, kId) == StatusCode::Success, "deleted");
    // The second CAT zone, holding the 8-cluster run, is gone before the
    // clean-up: its batch cannot be read and the zone is refused.
    {
        IOTracker iot(IOTracker::RW);
        childCheck(ZoneManager::GetInstance()->DeallocateZone(zones[1], iot) == StatusCode::Success, "zone freed");
        iot.commit();
    }
    childCheck(taskResume(taskNameToId("LUNDelete")) == OK, "the thread resumed");
    uint64_t n = 0;
    uint32_t z = 0;
    summaryCounts(summary(), n, z);
    childCheck(n == clustersOf(runs) - 8 && z == 2,
               "one zone fewer, its run not counted: " + std::to_string(n) + " / " + std::to_string(z));
    childCheck(waitUntil([] { return !pending(); }, 10), "the slot is free all the same");
    childCheck(allocated() == before + 8, "the run behind the refused zone stays allocated");
    std::_Exit(0);
}

TEST_F(LunCleanupTest, ACatZoneTheZoneManagerRefusesIsLeftOutAndTheSlotIsFreedAllTheSame)
{
    EXPECT_EXIT(refusedZoneChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
