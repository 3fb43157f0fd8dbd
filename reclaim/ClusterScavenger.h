#ifndef OVU_RECLAIM_CLUSTERSCAVENGER_H
#define OVU_RECLAIM_CLUSTERSCAVENGER_H

// The cluster scavenger as the map's background movers see it: whether it is
// idle. Until the scavenger's task exists it never runs, so it always counts
// as paused; tests may say otherwise.

#include <atomic>

class ClusterScavenger
{
public:
    static ClusterScavenger* GetInstance();

    ClusterScavenger(const ClusterScavenger&) = delete;
    ClusterScavenger& operator=(const ClusterScavenger&) = delete;

    // True while the scavenger's task is stopped or idle for want of work.
    bool IsPaused() const { return mPaused.load(std::memory_order_relaxed); }

    // For tests: a scavenger that is busy.
    void setPausedForTest(bool paused) { mPaused.store(paused, std::memory_order_relaxed); }

private:
    ClusterScavenger() = default;
    ~ClusterScavenger() = default;

    std::atomic<bool> mPaused{true};
};

#endif
