#ifndef OVU_RECLAIM_CLUSTERSCAVENGER_H
#define OVU_RECLAIM_CLUSTERSCAVENGER_H

// Stand-in: reclaim/ClusterScavenger
// The cluster scavenger as the map's background movers see it: whether it is
// idle. Until the scavenger's task exists it never runs, so it always counts
// as paused; tests may say otherwise.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "include/StatusCode.h"
#include "system/scheduler/Sched.h"
#include "util/CountedPackLoad.h"

class ClusterScavenger : public CountedPackLoad
{
public:
    static ClusterScavenger* GetInstance();

    ClusterScavenger(const ClusterScavenger&) = delete;
    ClusterScavenger& operator=(const ClusterScavenger&) = delete;

    // True while the scavenger's task is stopped or idle for want of work.
    bool IsPaused() const { return mPaused.load(std::memory_order_relaxed); }

    // For tests: a scavenger that is busy.
    void setPausedForTest(bool paused) { mPaused.store(paused, std::memory_order_relaxed); }

    // ---- stop and resume, around a LUN deletion ----
    // Until the scavenger's task exists there is nothing to stop: the calls
    // are only counted. Stop returns the instance to resume.
    static ClusterScavenger* Stop();
    void Resume();
    uint32_t stopCalls() const { return mStops.load(std::memory_order_relaxed); }
    uint32_t resumeCalls() const { return mResumes.load(std::memory_order_relaxed); }
    // ---- end of stop and resume ----

    // Work came in: wakes the task when it idles for want of work. Until the
    // task exists the calls are only counted.
    void WakeUp() { mWakeUps.fetch_add(1, std::memory_order_relaxed); }
    uint32_t wakeUpCalls() const { return mWakeUps.load(std::memory_order_relaxed); }

    // The "perf" report's figures: until the scavenger runs, only the
    // snooping monitor's, which come before the scavenger's own.
    static void PerfInfo(std::ostream& out, bool brief, bool reset);

    // ---- priority, set by the utilisation daemon as the pack fills ----
    void SetPriority(JobControlBlock::Priority p) { mPriority.store(p, std::memory_order_relaxed); }
    JobControlBlock::Priority GetPriority() const { return mPriority.load(std::memory_order_relaxed); }
    // ---- end of priority ----

private:
    ClusterScavenger() = default;
    ~ClusterScavenger() = default;

    std::atomic<bool> mPaused{true};
    std::atomic<uint32_t> mStops{0};
    std::atomic<uint32_t> mResumes{0};
    std::atomic<uint32_t> mWakeUps{0};
    std::atomic<JobControlBlock::Priority> mPriority{JobControlBlock::MINIMAL};
};

// The "ClusterScavenger" diagnostics: the host models the scavenger works from.
void ClusterScavengerDiags(std::ostream& out);

#endif
