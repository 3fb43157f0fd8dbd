#ifndef OVU_RECLAIM_CLUSTERSCAVENGER_H
#define OVU_RECLAIM_CLUSTERSCAVENGER_H

// The cluster scavenger: the background reclaimer of thin-provisioned space.
// Its task "tScavenger" runs while the pack is loaded; each cycle frees the
// clusters behind the ranges of the LUNs' deallocated space tables (whole,
// aligned clusters only) and then runs the allocation-bitmap pass. When
// neither finds work the task sleeps until WakeUp.
//
// Stop returns only once the task is suspended at the top of its loop, so that
// a caller (LUN deletion, the monitor, the console) knows that no pass holds a
// space-table or map lock meanwhile; Resume undoes one Stop. Stops asked for
// while the scavenger is not loaded are remembered once and applied at the
// next load; a Resume while not loaded forgets such a stop. From the start of
// an unload the scavenger counts as not loaded.
//
// Locks: "lSvgrStopLock" guards the stop count and is held by Stop for its
// whole wait, so concurrent stops are served one after the other. The job
// lock guards the job pointer against the task's exit. The task reads the stop
// count and the flags without a lock (atomics).

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <vector>

#include "include/StatusCode.h"
#include "sim/platform.h"
#include "system/scheduler/Sched.h"
#include "util/LockObject.h"
#include "util/Statistics.h"

class DeallocatedSpaceTable;

class ClusterScavenger
{
public:
    static constexpr JobControlBlock::Priority DefaultPriority = JobControlBlock::MINIMAL;
    static constexpr int TaskPriority = 123;
    static constexpr uint64_t BlocksPerCluster = 8;
    // Most blocks one DST step, or one bitmap step, reclaims.
    static constexpr uint64_t MaxReclaimBlocks = 1024;
    // The bitmap pass's read buffer: a step's allocation blocks and the one after.
    static constexpr uint32_t BlockBufferBlocks = 128;
    // A cluster is spared while its last host write is this many ticks or
    // fewer before the read of the block that found it free.
    static constexpr uint8_t SpareTicks = 5;

    // A pass did work (or tried), or found none.
    static constexpr uint32_t DidWork = 1;
    static constexpr uint32_t NothingToDo = 2;

    // Counters since start-up, in the order the status display prints them.
    enum BootStat : unsigned
    {
        BlocksChecked,
        UnitsChecked,
        UnitsFree,
        UnitsFreeButAllocated,
        DstClustersChecked,
        DstClustersAllocated,
        ReclaimableFound,
        ClustersReclaimed,
        NotReclaimedTimestamp,
        NumBootStats
    };
    // Counters since the last perf reset, in the perf dump's order.
    enum PerfStat : unsigned
    {
        SegmentsChecked,
        PerfBlocksChecked,
        PerfUnitsChecked,
        PerfUnitsFree,
        PerfUnitsFreeButAllocated,
        Reclaimable,
        Reclamations,
        NotDoneTimestamp,
        AbubCommits,
        NumPerfStats
    };

    static ClusterScavenger* GetInstance();

    ClusterScavenger(const ClusterScavenger&) = delete;
    ClusterScavenger& operator=(const ClusterScavenger&) = delete;

    // Creates the task and waits until it runs; InitFailed when it cannot be made.
    StatusCode LoadDiskPack();
    // Ends the task: it finishes the cycle it is in first.
    StatusCode UnloadDiskPack();

    // Must not be called on the scavenger's own task.
    void Stop();
    void Resume();
    // Gives the wake-up; wake-ups while the task is busy collapse into one.
    void WakeUp();
    // The running job's priority, or the one the next task starts with.
    void SetPriority(JobControlBlock::Priority p);
    JobControlBlock::Priority GetPriority();
    // True while the task is suspended at a stop point or idle for want of
    // work, and while no task exists.
    bool IsPaused() const;

    // The monitor's timings, then the scavenger's own.
    static void PerfInfo(std::ostream& out, bool brief, bool reset);
    void DumpPerfStats(std::ostream& out, bool brief, bool reset);
    void DisplayScavengerStats(std::ostream& out);

    // The console's "scavenger resume": a Resume only while a stop is
    // outstanding (a pending one counts while not loaded); false otherwise.
    bool ResumeIfStopped();

    uint32_t bootStat(BootStat s) const { return bootStats[s].load(std::memory_order_relaxed); }
    uint32_t perfStat(PerfStat s) const { return perfStats[s].load(std::memory_order_relaxed); }
    int32_t stopRequests() const { return numStopRequests.load(std::memory_order_acquire); }
    bool isLoaded() const { return loaded.load(std::memory_order_acquire); }
    bool isSuspended() const { return suspended.load(std::memory_order_acquire); }
    bool isIdle() const { return idleWaiting.load(std::memory_order_acquire); }

    // ---- test hooks ----
    uint32_t loadCalls() const { return mLoads.load(std::memory_order_relaxed); }
    uint32_t stopCalls() const { return mStops.load(std::memory_order_relaxed); }
    uint32_t resumeCalls() const { return mResumes.load(std::memory_order_relaxed); }
    uint32_t wakeUpCalls() const { return mWakeUps.load(std::memory_order_relaxed); }
    // Cycles the task has begun (both passes each).
    uint64_t cycles() const { return mCycles.load(std::memory_order_acquire); }
    // Makes IsPaused answer as given, whatever the task does.
    void setPausedForTest(bool paused) { mPausedOverride.store(paused ? 1 : 0, std::memory_order_relaxed); }
    void clearPausedForTest() { mPausedOverride.store(-1, std::memory_order_relaxed); }
    // One DST pass on the calling task, as a job of its own, regardless of
    // stops; only while the scavenger's task is stopped (or not loaded).
    uint32_t runDstPassForTest();
    // The same for the bitmap pass.
    uint32_t runBitmapPassForTest();
    // Where the bitmap pass calls its hook: with the step's locks held, right
    // after the block was read (or found still buffered) and before its next
    // run is searched; and after each step, its locks released, before the
    // yield. A hook at BlockSearch must not write the ABUB's own blocks: the
    // host path would wait for the lock the step holds.
    enum class BitmapHookPoint { BlockSearch, StepDone };
    struct BitmapStepView
    {
        uint32_t lun, partition;
        uint64_t block;       // host LBA of the allocation block being searched
        uint32_t blockCount;  // blocks it stands for
        uint32_t unitIndex;   // where this step's run search starts
        bool freshRead;       // read in this step
        uint8_t readTick;     // the tick taken just before that read
    };
    using BitmapHook = void (*)(BitmapHookPoint, const BitmapStepView&);
    void setBitmapHookForTest(BitmapHook hook) { mBitmapHook.store(hook, std::memory_order_release); }
    // Allocation-block reads of the bitmap pass so far.
    uint64_t bitmapBlockReads() const { return mBitmapReads.load(std::memory_order_relaxed); }
    // The step timings, as the perf dump prints them.
    PerfAccumulator runTimesForTest();
    // ---- end of test hooks ----

private:
    ClusterScavenger();
    ~ClusterScavenger() = default;

    // ---- the task's side ----
    static void ScavengerThreadEntryPoint(ClusterScavenger* self);
    void MainScavengerLoop();
    void StopScavenging();
    // Until the task has reached its stop point and is suspended there.
    void waitStopped(int task);
    uint32_t ScavengeFromDSTs();
    uint32_t ScavengeFromBitmaps();
    bool stopRequested() const
    {
        return numStopRequests.load(std::memory_order_acquire) > 0 && !mPassIgnoresStops.load(std::memory_order_relaxed);
    }
    void schedule();

    // One step of the DST pass on a LUN (ClusterScavengerDst.cpp).
    enum class DstStep { TableEmpty, Discarded, Settled, SettledNothingFound };
    DstStep ScavengeDstStep(uint32_t lun, DeallocatedSpaceTable& table);
    DstStep ScavengeAlignedRange(uint32_t lun, DeallocatedSpaceTable& table, uint64_t start, uint64_t count);

    // One step of the bitmap pass on a partition (ClusterScavengerBitmap.cpp).
    struct BitmapPartition;
    struct BitmapRun;
    enum class BitmapStep { Next, EndPartition, Failed };
    BitmapStep ScavengeBitmapStep(uint32_t lun, uint32_t partition, BitmapPartition& state);
    // Frees the whole clusters of one free run; false when the reclaim failed.
    bool ReclaimBitmapRun(uint32_t lun, BitmapPartition& state, const BitmapRun& run);
    void callBitmapHook(BitmapHookPoint point, uint32_t lun, uint32_t partition, const BitmapPartition& state,
                        bool freshRead);
    void addRunTime(uint32_t us);
    uint32_t runPassForTest(uint32_t (ClusterScavenger::*pass)());

    void add(BootStat s, uint64_t n) { bootStats[s].fetch_add(uint32_t(n), std::memory_order_relaxed); }
    void add(PerfStat s, uint64_t n) { perfStats[s].fetch_add(uint32_t(n), std::memory_order_relaxed); }
    void resumeLocked();

    std::atomic<int> taskId{-1};
    std::atomic<bool> started{false};
    SEM_ID wakeSem;
    std::atomic<int32_t> numStopRequests{0};
    LockObject lSvgrStopLock;
    SEM_ID stoppedSem;
    SEM_ID startedSem;
    SEM_ID exitedSem;
    std::atomic<bool> exitRequested{false};
    // Guards jobControl, so a priority change never reaches a job that is gone.
    std::mutex mJobLock;
    JobControlBlock* jobControl = nullptr;
    JobControlBlock::Priority pendingPriority = DefaultPriority;
    std::atomic<bool> loaded{false};
    std::atomic<bool> stopPendingBeforeLoad{false};
    std::atomic<bool> suspended{false};
    std::atomic<bool> idleWaiting{false};
    // Zero-filled once; the bitmap pass reads into it, never reallocating.
    std::vector<uint8_t> blockBuffer;

    std::array<std::atomic<uint32_t>, NumBootStats> bootStats{};
    std::array<std::atomic<uint32_t>, NumPerfStats> perfStats{};
    // Timings of the bitmap pass's steps; guarded by mPerfLock.
    std::mutex mPerfLock;
    PerfAccumulator scavengeRunTimes;

    std::atomic<uint32_t> mLoads{0};
    std::atomic<uint32_t> mStops{0};
    std::atomic<uint32_t> mResumes{0};
    std::atomic<uint32_t> mWakeUps{0};
    std::atomic<uint64_t> mCycles{0};
    std::atomic<int> mPausedOverride{-1};
    // The job the passes yield through: the task's own, or a test's.
    std::atomic<JobControlBlock*> mPassJob{nullptr};
    std::atomic<bool> mPassIgnoresStops{false};
    std::atomic<BitmapHook> mBitmapHook{nullptr};
    std::atomic<uint64_t> mBitmapReads{0};
};

// The console word "scavenger".
int ShowScavengerStatusCommandHandler(int argc, char** argv, std::ostream& out);

// The "ClusterScavenger" diagnostics: the host models, the space tables, the
// scavenger's status and the store's index. The console word "cs" prints them.
void ClusterScavengerDiags(std::ostream& out);
int CsCommandHandler(int argc, char** argv, std::ostream& out);

#endif
