#include "reclaim/ClusterScavenger.h"

#include <iomanip>
#include <ostream>

#include "include/AssertReport.h"
#include "include/SystemState.h"
#include "platform/OSWrappers.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterCheck.h"
#include "reclaim/PartitionParsing.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

using partitionparsing::trace;

ClusterScavenger* ClusterScavenger::GetInstance()
{
    static ClusterScavenger instance;
    return &instance;
}

// The semaphores live as long as the instance: a WakeUp racing an unload then
// never gives a semaphore that is being deleted. A load drains them instead.
ClusterScavenger::ClusterScavenger()
    : wakeSem(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)), lSvgrStopLock("lSvgrStopLock"),
      stoppedSem(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)), startedSem(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)),
      exitedSem(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)), blockBuffer(size_t(BlockBufferBlocks) * 512, 0)
{
}

// ---- load and unload ----

StatusCode ClusterScavenger::LoadDiskPack()
{
    mLoads.fetch_add(1, std::memory_order_relaxed);
    if (loaded.load(std::memory_order_acquire))
        return StatusCode::Success;
    static ConsoleCommand command("scavenger", "show scavenger status", ShowScavengerStatusCommandHandler);
    static ConsoleCommand diags("cs", "general cs diags", CsCommandHandler);
    static ConsoleCommand check("clustercheck", "compare fs cluster view with ovu cluster view",
                                ClusterCheckCommandHandler);
    // Held until the task is up (and, with a stop pending, stopped): a Stop or
    // Resume meanwhile finds the count and the task as the load leaves them.
    // The task takes no part of this lock on its way to its first stop point.
    LockObject::ExclusiveLockInstance hold(&lSvgrStopLock);
    for (SEM_ID s : {startedSem, wakeSem, stoppedSem, exitedSem})
        semTake(s, NO_WAIT);
    exitRequested.store(false, std::memory_order_release);
    // One stop however many came before the load; taken, so that a later
    // load does not stop the scavenger again for it. Counted before the task
    // exists, so that it stops before its first cycle.
    const bool stopNow = stopPendingBeforeLoad.exchange(false, std::memory_order_acq_rel);
    numStopRequests.store(stopNow ? 1 : 0, std::memory_order_release);
    int task = -1;
    if (vxworks_thread_create(&task, "tScavenger", &ClusterScavenger::ScavengerThreadEntryPoint, this, TaskPriority) !=
        0) {
        numStopRequests.store(0, std::memory_order_release);
        stopPendingBeforeLoad.store(stopNow, std::memory_order_release);
        trace(csTraceAllError, "scavenger thread creation failed\n");
        return StatusCode::InitFailed;
    }
    taskId.store(task, std::memory_order_release);
    trace(csTraceVrbmFlow, "scavenger thread created\n");
    semTake(startedSem, WAIT_FOREVER);
    if (stopNow)
        waitStopped(task);
    loaded.store(true, std::memory_order_release);
    return StatusCode::Success;
}

StatusCode ClusterScavenger::UnloadDiskPack()
{
    if (!loaded.load(std::memory_order_acquire))
        return StatusCode::Success;
    {
        // A Stop holding the lock has its stop point before the task learns
        // it is to exit; a Stop after this section finds nothing loaded and
        // only leaves a stop for the next load.
        LockObject::ExclusiveLockInstance hold(&lSvgrStopLock);
        exitRequested.store(true, std::memory_order_release);
        loaded.store(false, std::memory_order_release);
        numStopRequests.store(0, std::memory_order_release);
        // Also a task held by the background-threads switch must get out; a
        // resume that finds it running is kept and only lets a later stop
        // point pass, which an exiting task skips anyway.
        taskResume(taskId.load(std::memory_order_acquire));
    }
    semGive(wakeSem);
    semTake(exitedSem, WAIT_FOREVER);
    exitRequested.store(false, std::memory_order_release);
    taskId.store(-1, std::memory_order_release);
    return StatusCode::Success;
}

// ---- stop, resume, wake-up, priority ----

void ClusterScavenger::Stop()
{
    mStops.fetch_add(1, std::memory_order_relaxed);
    trace(csTraceVrbmFlow, "Stop", " enter\n");
    LockObject::ExclusiveLockInstance hold(&lSvgrStopLock);
    if (!loaded.load(std::memory_order_acquire)) {
        stopPendingBeforeLoad.store(true, std::memory_order_release);
        return;
    }
    if (exitRequested.load(std::memory_order_acquire))
        return;  // the task is on its way out: it has no stop point left
    if (numStopRequests.fetch_add(1, std::memory_order_acq_rel) + 1 > 1)
        return;  // already stopped: the Stop that made it so held the lock until it was
    semGive(wakeSem);
    JobControlBlock::Priority before = DefaultPriority;
    {
        std::lock_guard<std::mutex> g(mJobLock);
        if (jobControl != nullptr) {
            before = jobControl->priority.load();
            if (before != JobControlBlock::CRITICAL)
                jobControl->setPri(JobControlBlock::CRITICAL);
        } else {
            before = pendingPriority;
        }
    }
    waitStopped(taskId.load(std::memory_order_acquire));
    {
        std::lock_guard<std::mutex> g(mJobLock);
        if (jobControl == nullptr)
            pendingPriority = before;
        else if (jobControl->priority.load() != before)
            jobControl->setPri(before);
    }
    trace(csTraceVrbmFlow, "Stop", " exit\n");
}

void ClusterScavenger::waitStopped(int task)
{
    semTake(stoppedSem, WAIT_FOREVER);
    while (!taskIsSuspended(task))
        taskDelay(1);
}

void ClusterScavenger::Resume()
{
    mResumes.fetch_add(1, std::memory_order_relaxed);
    trace(csTraceVrbmFlow, "Resume", " enter\n");
    LockObject::ExclusiveLockInstance hold(&lSvgrStopLock);
    if (!loaded.load(std::memory_order_acquire)) {
        // Pairs with a Stop that found no scavenger: nothing was counted.
        stopPendingBeforeLoad.store(false, std::memory_order_release);
        return;
    }
    resumeLocked();
}

bool ClusterScavenger::ResumeIfStopped()
{
    LockObject::ExclusiveLockInstance hold(&lSvgrStopLock);
    if (!loaded.load(std::memory_order_acquire)) {
        if (!stopPendingBeforeLoad.load(std::memory_order_acquire))
            return false;
        mResumes.fetch_add(1, std::memory_order_relaxed);
        stopPendingBeforeLoad.store(false, std::memory_order_release);
        return true;
    }
    if (numStopRequests.load(std::memory_order_acquire) <= 0)
        return false;
    mResumes.fetch_add(1, std::memory_order_relaxed);
    trace(csTraceVrbmFlow, "Resume", " enter\n");
    resumeLocked();
    return true;
}

void ClusterScavenger::resumeLocked()
{
    const int32_t n = numStopRequests.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "numStopRequests", uint64_t(int64_t(n)),
                              OVU_ASSERT_RELATION, ">=", "0", 0);
    if (n <= 0) {
        taskResume(taskId.load(std::memory_order_acquire));
        trace(csTraceVrbmFlow, "Resume", " exit\n");
    }
}

void ClusterScavenger::WakeUp()
{
    mWakeUps.fetch_add(1, std::memory_order_relaxed);
    // Before a load the give is drained there: nothing reaches a task yet.
    semGive(wakeSem);
}

void ClusterScavenger::SetPriority(JobControlBlock::Priority p)
{
    std::lock_guard<std::mutex> g(mJobLock);
    if (jobControl == nullptr)
        pendingPriority = p;
    else if (jobControl->priority.load() != p)
        jobControl->setPri(p);
}

JobControlBlock::Priority ClusterScavenger::GetPriority()
{
    std::lock_guard<std::mutex> g(mJobLock);
    return jobControl == nullptr ? pendingPriority : jobControl->priority.load();
}

bool ClusterScavenger::IsPaused() const
{
    const int forced = mPausedOverride.load(std::memory_order_relaxed);
    if (forced >= 0)
        return forced != 0;
    // No task, nothing running: a defragmenter asking then must not wait for it.
    return !loaded.load(std::memory_order_acquire) || suspended.load(std::memory_order_acquire) ||
           idleWaiting.load(std::memory_order_acquire);
}

// ---- the task ----

void ClusterScavenger::ScavengerThreadEntryPoint(ClusterScavenger* self) { self->MainScavengerLoop(); }

void ClusterScavenger::schedule()
{
    mPassJob.load(std::memory_order_acquire)->schedule();
}

uint32_t ClusterScavenger::runPassForTest(uint32_t (ClusterScavenger::*pass)())
{
    JobControlBlock job(DefaultPriority, "ScavengerTest");
    JobControlBlock* own = mPassJob.exchange(&job, std::memory_order_acq_rel);
    mPassIgnoresStops.store(true, std::memory_order_relaxed);
    const uint32_t result = (this->*pass)();
    mPassIgnoresStops.store(false, std::memory_order_relaxed);
    mPassJob.store(own, std::memory_order_release);
    return result;
}

uint32_t ClusterScavenger::runDstPassForTest() { return runPassForTest(&ClusterScavenger::ScavengeFromDSTs); }

uint32_t ClusterScavenger::runBitmapPassForTest() { return runPassForTest(&ClusterScavenger::ScavengeFromBitmaps); }

PerfAccumulator ClusterScavenger::runTimesForTest()
{
    std::lock_guard<std::mutex> g(mPerfLock);
    return scavengeRunTimes;
}

void ClusterScavenger::addRunTime(uint32_t us)
{
    std::lock_guard<std::mutex> g(mPerfLock);
    scavengeRunTimes.AddSample(us);
}

void ClusterScavenger::MainScavengerLoop()
{
    {
        JobControlBlock job(DefaultPriority, "Scavenger");
        {
            std::lock_guard<std::mutex> g(mJobLock);
            jobControl = &job;
            mPassJob.store(&job, std::memory_order_release);
            if (pendingPriority != 0 && pendingPriority != job.priority.load())
                job.setPri(pendingPriority);
        }
        trace(csTraceVrbmFlow, "starting scavenge activity\n");
        started.store(true, std::memory_order_release);
        semGive(startedSem);
        while (!exitRequested.load(std::memory_order_acquire)) {
            if (stopRequested())
                StopScavenging();
            if (!SystemState::GetInstance()->allowBgThreads.load(std::memory_order_relaxed))
                StopScavenging();
            mCycles.fetch_add(1, std::memory_order_acq_rel);
            const uint32_t fromDsts = ScavengeFromDSTs();
            const uint32_t fromBitmaps = ScavengeFromBitmaps();
            if (fromDsts == NothingToDo && fromBitmaps == NothingToDo) {
                job.pause();
                idleWaiting.store(true, std::memory_order_release);
                semTake(wakeSem, WAIT_FOREVER);
                idleWaiting.store(false, std::memory_order_release);
                job.resume();
            }
        }
        std::lock_guard<std::mutex> g(mJobLock);
        jobControl = nullptr;
    }
    semGive(exitedSem);
}

void ClusterScavenger::StopScavenging()
{
    // An unload is ending the task: it must not stop again on its way out.
    if (exitRequested.load(std::memory_order_acquire))
        return;
    trace(csTraceVrbmFlow, "suspending tScavenger task\n");
    semGive(stoppedSem);
    jobControl->pause();
    suspended.store(true, std::memory_order_release);
    taskSuspend(0);
    suspended.store(false, std::memory_order_release);
    jobControl->resume();
}


// ---- perf figures ----

void ClusterScavenger::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    BitmapBlockUpdatesMonitor::GetInstance()->DumpPerfStats(out, brief, reset);
    GetInstance()->DumpPerfStats(out, brief, reset);
}

namespace {

uint32_t percentOf(uint32_t part, uint32_t whole) { return whole == 0 ? 0 : uint32_t(part * 100u) / whole; }

}  // namespace

void ClusterScavenger::DumpPerfStats(std::ostream& out, bool brief, bool reset)
{
    if (reset) {
        out << "resetting cs perf stats\n";
        {
            std::lock_guard<std::mutex> g(mPerfLock);
            scavengeRunTimes.Clear();
        }
        for (std::atomic<uint32_t>& s : perfStats)
            s.store(0, std::memory_order_relaxed);
        return;
    }
    PerfAccumulator runTimes;
    {
        std::lock_guard<std::mutex> g(mPerfLock);
        runTimes = scavengeRunTimes;
    }
    uint32_t v[NumPerfStats];
    for (unsigned i = 0; i < NumPerfStats; ++i)
        v[i] = perfStats[i].load(std::memory_order_relaxed);
    out << "scavenger perf stats:\n"
        << "time to find and scavenge one cluster run (locks held for this period)\n";
    runTimes.Dump(out, !brief, 1);
    out << "scavengings since last reset\n";
    const std::ios_base::fmtflags flags = out.flags();
    const char fill = out.fill(' ');
    out << std::dec;
    auto row = [&out](const char* label, uint32_t value) {
        out << std::left << std::setw(70) << label << std::right << std::setw(8) << value << "\n";
    };
    const char* ofChecked = "    as % of bits / FAT entries checked";
    row("num ABUB segments checked", v[SegmentsChecked]);
    row("num alloc blocks checked", v[PerfBlocksChecked]);
    row("num bits / FAT entries checked", v[PerfUnitsChecked]);
    row("num free bits / FAT entries found", v[PerfUnitsFree]);
    row(ofChecked, percentOf(v[PerfUnitsFree], v[PerfUnitsChecked]));
    row("num free bits / FAT entries with allocation in CAT", v[PerfUnitsFreeButAllocated]);
    row("    as % of total free bits", percentOf(v[PerfUnitsFreeButAllocated], v[PerfUnitsFree]));
    row(ofChecked, percentOf(v[PerfUnitsFreeButAllocated], v[PerfUnitsChecked]));
    row("num reclaimable clusters", v[Reclaimable]);
    row("    as % of free bits / FAT entries with alloc", percentOf(v[Reclaimable], v[PerfUnitsFreeButAllocated]));
    row("    as % of free bits / FAT entries found", percentOf(v[Reclaimable], v[PerfUnitsFree]));
    row(ofChecked, percentOf(v[Reclaimable], v[PerfUnitsChecked]));
    row("num reclamations", v[Reclamations]);
    row("    as % of reclaimable clusters", percentOf(v[Reclamations], v[Reclaimable]));
    row("    as % of free bits / FAT entries with alloc", percentOf(v[Reclamations], v[PerfUnitsFreeButAllocated]));
    row("    as % of free bits / FAT entries found", percentOf(v[Reclamations], v[PerfUnitsFree]));
    row(ofChecked, percentOf(v[Reclamations], v[PerfUnitsChecked]));
    row("num reclamations not done due to timestamp", v[NotDoneTimestamp]);
    row("num ABUB changes committed to J2", v[AbubCommits]);
    out.flags(flags);
    out.fill(fill);
}
