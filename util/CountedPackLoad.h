#ifndef OVU_UTIL_COUNTEDPACKLOAD_H
#define OVU_UTIL_COUNTEDPACKLOAD_H

// The pack load of a manager that has nothing of its own to load yet: its
// loads and unloads only succeed and are counted, so that the pack load's
// order can be followed.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"

class CountedPackLoad
{
public:
    StatusCode LoadDiskPack()
    {
        mLoads.fetch_add(1, std::memory_order_relaxed);
        return StatusCode::Success;
    }
    StatusCode UnloadDiskPack()
    {
        mUnloads.fetch_add(1, std::memory_order_relaxed);
        return StatusCode::Success;
    }
    uint32_t loadCalls() const { return mLoads.load(std::memory_order_relaxed); }
    uint32_t unloadCalls() const { return mUnloads.load(std::memory_order_relaxed); }

protected:
    CountedPackLoad() = default;
    ~CountedPackLoad() = default;

private:
    std::atomic<uint32_t> mLoads{0};
    std::atomic<uint32_t> mUnloads{0};
};

#endif
