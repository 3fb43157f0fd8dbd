#ifndef OVU_CAT_DEFRAGMENTER_H
#define OVU_CAT_DEFRAGMENTER_H

// The defragmenter as the cluster manager sees it: the policy in force and the
// compaction target it published with it. Until the defragmenter runs, no
// policy is in force and there is no target.

#include <atomic>
#include <cstdint>

class Defragmenter
{
public:
    enum Policy : uint32_t
    {
        PolicyNone = 0,
        PolicyForcedCompaction = 1,
        PolicyDefragment = 2,
        PolicyBestEffortCompaction = 3,
    };

    static Defragmenter* GetInstance();

    Defragmenter(const Defragmenter&) = delete;
    Defragmenter& operator=(const Defragmenter&) = delete;

    Policy getPolicy() const { return mPolicy.load(std::memory_order_relaxed); }
    // The zones the data is compacted into, minus one; 0 = no target.
    uint32_t getCompactionTarget() const { return mCompactionTarget.load(std::memory_order_relaxed); }

    // Set together at each policy choice.
    void setPolicy(Policy policy, uint32_t compactionTarget)
    {
        mCompactionTarget.store(compactionTarget, std::memory_order_relaxed);
        mPolicy.store(policy, std::memory_order_relaxed);
    }

private:
    Defragmenter() = default;
    ~Defragmenter() = default;

    // Read without a lock by the allocation paths on any thread.
    std::atomic<Policy> mPolicy{PolicyNone};
    std::atomic<uint32_t> mCompactionTarget{0};
};

#endif
