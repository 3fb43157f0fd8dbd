#ifndef OVU_HOST_TOPEND_H
#define OVU_HOST_TOPEND_H

// The top end of the host path as the layers below reach it: the flag with
// which the cluster manager puts host writes into one-at-a-time mode while free
// clusters run short.

#include <atomic>

class TopEnd
{
public:
    static TopEnd* GetInstance();

    TopEnd(const TopEnd&) = delete;
    TopEnd& operator=(const TopEnd&) = delete;

    bool isThrottled() const { return mThrottled.load(std::memory_order_relaxed); }
    void setThrottled(bool throttled) { mThrottled.store(throttled, std::memory_order_relaxed); }

private:
    TopEnd() = default;
    ~TopEnd() = default;

    // Written by the cluster manager, read by the write paths.
    std::atomic<bool> mThrottled{false};
};

#endif
