#ifndef OVU_HOST_TOPEND_H
#define OVU_HOST_TOPEND_H

// The top end of the host path as the layers below reach it: the three flags
// that put host writes into synchronous (one-at-a-time) mode. The cluster
// manager sets the throttled one while free clusters run short.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "include/StatusCode.h"

struct ClientRequest;

class TopEnd
{
public:
    static TopEnd* GetInstance();

    TopEnd(const TopEnd&) = delete;
    TopEnd& operator=(const TopEnd&) = delete;

    bool isThrottled() const { return mThrottled.load(std::memory_order_relaxed); }
    void setThrottled(bool throttled) { mThrottled.store(throttled, std::memory_order_relaxed); }

    // ---- write modes ----
    // Synchronous while any of the three flags is set, asynchronous when all are clear.
    bool isOneAtATime() const
    {
        return mAutomaticOneAtATime.load(std::memory_order_relaxed) ||
               mForcedOneAtATime.load(std::memory_order_relaxed) || isThrottled();
    }
    bool isAsynchronous() const { return !isOneAtATime(); }
    // The utilisation daemon's slow mode.
    void setOneAtATime() { mAutomaticOneAtATime.store(true, std::memory_order_relaxed); }
    void clearOneAtATime() { mAutomaticOneAtATime.store(false, std::memory_order_relaxed); }
    // The console's "oneatatime".
    void setForcedOneAtATime(bool forced) { mForcedOneAtATime.store(forced, std::memory_order_relaxed); }
    bool isForcedOneAtATime() const { return mForcedOneAtATime.load(std::memory_order_relaxed); }
    bool isAutomaticOneAtATime() const { return mAutomaticOneAtATime.load(std::memory_order_relaxed); }
    // ---- end of write modes ----

    // ---- end of a write ----
    // A write's J1 tag was released: the late answer when the host was not
    // answered yet, then the release. Requests the request manager does not
    // own (replay, tests) are only recorded.
    void ReleaseRequest(ClientRequest& request);
    struct Released
    {
        ClientRequest* request;
        StatusCode status;
    };
    std::vector<Released> releasedRequests();
    void clearReleasedRequests();
    // ---- end of end of a write ----

    // ---- reads ----
    // Host reads queued for the read dispatchers; the read path does not
    // queue any here yet.
    uint32_t readQueueLength() const { return 0; }
    // ---- end of reads ----

private:
    TopEnd() = default;
    ~TopEnd() = default;

    // Written by the cluster manager, read by the write paths.
    std::atomic<bool> mThrottled{false};
    // The array starts synchronous.
    std::atomic<bool> mAutomaticOneAtATime{true};
    std::atomic<bool> mForcedOneAtATime{false};

    std::mutex mReleasedLock;
    std::vector<Released> mReleased;
};

#endif
