#ifndef OVU_RECLAIM_ONDISKSTORE_H
#define OVU_RECLAIM_ONDISKSTORE_H

// The allocation-tracking store, as far as the pack load reaches it: until the
// store keeps its records, its loads are only counted.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"

class OnDiskStore
{
public:
    static OnDiskStore* GetInstance();

    OnDiskStore(const OnDiskStore&) = delete;
    OnDiskStore& operator=(const OnDiskStore&) = delete;

    StatusCode LoadDiskPack()
    {
        mLoads.fetch_add(1, std::memory_order_relaxed);
        return StatusCode::Success;
    }
    uint32_t loadCalls() const { return mLoads.load(std::memory_order_relaxed); }

private:
    OnDiskStore() = default;
    ~OnDiskStore() = default;

    std::atomic<uint32_t> mLoads{0};
};

#endif
