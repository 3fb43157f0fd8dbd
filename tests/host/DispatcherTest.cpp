// The dispatcher's write threads on a loaded pack with one LUN: journalled
// writes reach the disks and are released with the status the host may see,
// a set whose ranges cannot be locked stays journalled until it can be
// written (and fails when its LUN is deleted), and synchronous mode with a throttle delays and counts its sets.
// Every start is a child process on one shared root.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "support/ConsoleText.h"
#include "system/DiskUtilizationDaemon.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::clt;
using mapwrite::kLun;
using mapwrite::pattern;
using mapwrite::readCluster;
using testsupport::childCheck;

// One host write as the top end hands it to the journal.
struct JournalledWrite
{
    ClientRequest request;
    std::vector<uint8_t> data;
};

uint32_t nextRequestId = 0;

// Journals `clusters` whole clusters of the LUN from firstCluster with round's pattern.
JournalledWrite* journal(uint64_t firstCluster, uint32_t clusters, uint32_t round)
{
    // Kept for the child's life: a released request's address stays its own.
    static std::vector<std::unique_ptr<JournalledWrite>> all;
    JournalledWrite* w = all.emplace_back(std::make_unique<JournalledWrite>()).get();
    w->data = pattern(firstCluster, round, clusters);
    ClientRequest& r = w->request;
    r.lun = kLun;
    r.lba = firstCluster * 8;
    r.length = clusters * 8;
    r.flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
    r.writeData = mapwrite::storeOf(w->data);
    childCheck(WriteJournal::GetInstance()->ProcessHostWrite(r, ++nextRequestId) == StatusCode::Success,
               "write journalled");
    return w;
}

// The status the write was released with, once its tag went; false when it
// was not released within `ticks`.
bool released(const JournalledWrite& w, StatusCode& status, int ticks = 1200)
{
    for (int i = 0; i <= ticks; ++i) {
        for (const TopEnd::Released& r : TopEnd::GetInstance()->releasedRequests())
            if (r.request == &w.request) {
                status = r.status;
                return true;
            }
        if (i < ticks)
            taskDelay(1);
    }
    return false;
}

void expectOnDisk(uint64_t firstCluster, uint32_t clusters, uint32_t round)
{
    const std::vector<uint8_t> want = pattern(firstCluster, round, clusters);
    for (uint32_t c = 0; c < clusters; ++c) {
        const std::vector<uint8_t> got = readCluster(firstCluster + c);
        childCheck(std::memcmp(got.data(), want.data() + size_t(c) * mapwrite::kCluster, mapwrite::kCluster) == 0,
                   "cluster " + std::to_string(firstCluster + c) + " on disk");
    }
}

class DispatcherTest : public mapwrite::MapWriteTest
{
protected:
    DispatcherTest() : MapWriteTest("dispatcher") {}
};

// ---------------------------------------------------------------------------

void threadsStartAndIdleAtZeroChild()
{
    bootWithLun(true);
    for (uint32_t i = 0; i < 16; ++i) {
        const std::string name = (i < 10 ? "tWPThread" : "tRPThread") + std::to_string(i < 10 ? i : i - 10);
        const TASK_ID t = taskNameToId(name.c_str());
        childCheck(t != TASK_ID(ERROR), name + " runs");
        int priority = 0;
        size_t stack = 0;
        childCheck(taskPriorityGet(t, &priority) == OK && priority == 120, name + " at 120");
        childCheck(taskStackSizeGet(t, &stack) == OK && stack == 131072, name + " with 128 KiB");
    }
    std::string out;
    childCheck(testsupport::runConsoleLine("threadActivity", &out) == 0, "threadActivity");
    childCheck(out ==
                   "Thread Activity:\n================\n\nActive Reader threads = 0 / 6\n"
                   "Active Writer threads = 0 / 10\n",
               "idle activity: " + out);
    // Once a writer holds the baton (waiting for work), the writers go; a
    // second pack load must not hand out another baton.
    Dispatcher* d = Dispatcher::GetInstance();
    childCheck(testsupport::waitUntil(
                   [d] {
                       if (semTake(d->mSetBaton, NO_WAIT) != OK)
                           return true;
                       semGive(d->mSetBaton);
                       return false;
                   },
                   60),
               "a writer holds the baton");
    for (TASK_ID t : d->mWriteThreads)
        taskDelete(t);
    childCheck(d->LoadDiskPack() == StatusCode::Success, "a second load");
    childCheck(semTake(d->mSetBaton, NO_WAIT) != OK, "still one baton after a second load");
    std::_Exit(0);
}

TEST_F(DispatcherTest, ThreadsStartAndIdleAtZero)
{
    EXPECT_EXIT(threadsStartAndIdleAtZeroChild(), ::testing::ExitedWithCode(0), "");
}

void writesReachTheDisksAndAreReleasedChild()
{
    bootWithLun(true);
    childCheck(TopEnd::GetInstance()->isAsynchronous(), "a fresh pack runs asynchronous");
    // A small write, a run of three and one of 64 clusters (a set of its own).
    const struct
    {
        uint64_t cluster;
        uint32_t clusters;
    } cases[] = {{10, 1}, {40, 3}, {200, 64}};
    std::vector<JournalledWrite*> writes;
    for (const auto& c : cases)
        writes.push_back(journal(c.cluster, c.clusters, 1));
    for (size_t i = 0; i < writes.size(); ++i) {
        StatusCode status;
        childCheck(released(*writes[i], status), "write " + std::to_string(i) + " released");
        childCheck(status == StatusCode::Success, "write " + std::to_string(i) + ": " + status.Dump());
        expectOnDisk(cases[i].cluster, cases[i].clusters, 1);
    }
    for (int i = 0; i < 6000 && J1Tag::GetInstance()->numTagsAllocated() != 0; ++i)
        taskDelay(1);
    childCheck(J1Tag::GetInstance()->numTagsAllocated() == 0, "the J1 ran empty");
    // The last writer frees its tags before it counts itself idle.
    for (int i = 0; i < 6000 && Dispatcher::GetInstance()->activeWriters() != 0; ++i)
        taskDelay(1);
    childCheck(Dispatcher::GetInstance()->activeWriters() == 0, "no writer busy afterwards");
    std::_Exit(0);
}

TEST_F(DispatcherTest, WritesReachTheDisksAndAreReleased)
{
    EXPECT_EXIT(writesReachTheDisksAndAreReleasedChild(), ::testing::ExitedWithCode(0), "");
}

// Both writes are small: the writer waits for company and takes them as one
// stream, so the second only shares the first's result.
void failedWritesAnswerOnlyHostStatusesChild(int which)
{
    bootWithLun(true);
    StatusCode want;
    if (which == 0) {
        childCheck(testsupport::runConsoleLine("apiError cm enable cm.AllocateClusters_ZF until 1") == 0, "ZF");
        want = StatusCode::OutOfSpace;
    } else {
        mapwrite::failEveryWrite();
        want = StatusCode::WriteError;
    }
    auto first = journal(300, 1, 2);
    auto second = journal(301, 1, 2);
    for (JournalledWrite* w : {first, second}) {
        StatusCode status;
        childCheck(released(*w, status), "released");
        childCheck(status == want, "released with " + status.Dump() + ", not " + want.Dump());
    }
    std::_Exit(0);
}

TEST_F(DispatcherTest, FailedWritesAnswerOnlyHostStatuses)
{
    const char* cases[] = {"no free clusters: OutOfSpace", "media error on every copy: WriteError"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i]);
        EXPECT_EXIT(failedWritesAnswerOnlyHostStatusesChild(i), ::testing::ExitedWithCode(0), "");
    }
}

// A LUN that shrank below a journalled write may grow again: the write stays
// journalled until it can be locked. A deleted LUN (maximum LBA 0) never
// comes back: its write fails at once instead of holding the J1 for good.
void aSetThatCannotBeLockedChild(bool deleted)
{
    bootWithLun(true);
    Dispatcher& d = *Dispatcher::GetInstance();
    const uint32_t retries = d.mLockRetries.load();
    const uint64_t maxLba = clt().GetMaxLBA(kLun);
    // Journalled while the range is valid; the LUN shrinks (or goes) before
    // the writer, waiting for company, locks it.
    auto w = journal(2000, 1, 3);
    clt().SetMaxLBA(kLun, deleted ? 0 : 1000);
    StatusCode status;
    if (deleted) {
        childCheck(released(*w, status), "released");
        childCheck(status == StatusCode::WriteError, "as a failed write: " + status.Dump());
        childCheck(J1Tag::GetInstance()->numTagsAllocated() == 0, "its tag gone");
        clt().SetMaxLBA(kLun, maxLba);
        childCheck(readCluster(2000) == std::vector<uint8_t>(mapwrite::kCluster, 0), "nothing written");
        std::_Exit(0);
    }
    for (int i = 0; i < 12000 && d.mLockRetries.load() < retries + 2; ++i)
        taskDelay(1);
    childCheck(d.mLockRetries.load() >= retries + 2, "the lock was tried again");
    childCheck(!released(*w, status, 0), "not released unwritten");
    childCheck(J1Tag::GetInstance()->numTagsAllocated() == 1, "its tag stays");
    childCheck(readCluster(2000) == std::vector<uint8_t>(mapwrite::kCluster, 0), "nothing written");
    clt().SetMaxLBA(kLun, maxLba);
    childCheck(released(*w, status), "released once it could be locked");
    childCheck(status == StatusCode::Success, "and written: " + status.Dump());
    expectOnDisk(2000, 1, 3);
    std::_Exit(0);
}

TEST_F(DispatcherTest, ASetThatCannotBeLockedWaitsForItsRangeUnlessItsLunIsDeleted)
{
    for (bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "shrunk");
        EXPECT_EXIT(aSetThatCannotBeLockedChild(deleted), ::testing::ExitedWithCode(0), "");
    }
}

// The two counts "oneatatime count" shows.
std::pair<uint32_t, uint32_t> oneAtATimeCounts()
{
    std::string out;
    childCheck(testsupport::runConsoleLine("oneatatime count", &out) == 0, "oneatatime count");
    auto after = [&](const std::string& label) {
        const size_t at = out.find(label);
        childCheck(at != std::string::npos, "'" + label + "' in: " + out);
        return uint32_t(std::stoul(out.substr(at + label.size())));
    };
    return {after("Total One at a time Write Count: "), after("Throttled One at a time Write Count: ")};
}

void aThrottledSynchronousWriteIsDelayedAndCountedChild()
{
    bootWithLun(true);
    // The utilisation daemon's passes set the throttle ticks from the fill
    // level (0 here): with its pack view unloaded and one more pass ended,
    // they leave the case's ticks alone.
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    dud->UnloadDiskPack();
    const uint32_t passes = dud->passCount();
    for (int i = 0; i < 12000 && dud->passCount() < passes + 2; ++i)
        taskDelay(1);
    childCheck(dud->passCount() >= passes + 2, "the daemon's passes go on");
    TopEnd::GetInstance()->setForcedOneAtATime(true);
    HRManager::GetInstance()->mNonCMThrottleTicks.store(30);
    // The writer already waiting for work collects one more set as it found
    // the mode; the next one collects synchronously.
    {
        auto warmUp = journal(700, 1, 1);
        StatusCode status;
        childCheck(released(*warmUp, status), "warm-up write released");
    }
    // A write that needs new clusters, then a rewrite of the same one.
    const struct
    {
        uint32_t round;
        uint32_t total, throttled;
        bool delayed;
    } cases[] = {{1, 1, 1, true}, {2, 1, 0, false}};
    for (const auto& c : cases) {
        const auto before = oneAtATimeCounts();
        const unsigned long start = tickGet();
        auto w = journal(600, 1, c.round);
        StatusCode status;
        childCheck(released(*w, status), "released");
        const unsigned long took = tickGet() - start;
        childCheck(status == StatusCode::Success, "written");
        childCheck(readCluster(600) == pattern(600, c.round), "round " + std::to_string(c.round) + " on disk");
        if (c.delayed)
            childCheck(took >= 30, "answered after the delay, not after " + std::to_string(took) + " ticks");
        const auto after = oneAtATimeCounts();
        childCheck(after.first == before.first + c.total, "one-at-a-time count");
        childCheck(after.second == before.second + c.throttled, "throttled count");
    }
    std::_Exit(0);
}

TEST_F(DispatcherTest, AThrottledSynchronousWriteIsDelayedAndCounted)
{
    EXPECT_EXIT(aThrottledSynchronousWriteIsDelayedAndCountedChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
