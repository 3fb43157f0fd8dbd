#ifndef OVU_SYSTEM_DISKUTILIZATIONDAEMON_H
#define OVU_SYSTEM_DISKUTILIZATIONDAEMON_H

// The disk utilisation daemon, as far as the cluster manager reaches it so
// far: its loop's sleep time, the demo-mode switch, the capacity update and
// the zone counts the layout manager reads. The daemon's thread and its
// capacity figures in clusters are not there yet.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"
#include "sim/platform.h"

class DiskUtilizationDaemon
{
public:
    // Never destroyed: its thread runs until the process ends.
    static DiskUtilizationDaemon* GetInstance();

    DiskUtilizationDaemon(const DiskUtilizationDaemon&) = delete;
    DiskUtilizationDaemon& operator=(const DiskUtilizationDaemon&) = delete;

    // Recomputes the capacity figures; counts the calls until there are figures.
    void DUDUpdate(bool force);
    uint32_t updateCount() const { return mUpdates.load(); }

    // Seconds between two turns of the daemon's loop.
    std::atomic<uint32_t> mSleepTime{5};
    // The "demomode" flash setting: the daemon turns faster.
    std::atomic<bool> mbDemoMode{false};

    // The watermarks crossed: 0x1 low, 0x2 high, 0x4 bad; 0 for none.
    static constexpr uint32_t WATERMARK_STATUS_LOW = 0x1;
    static constexpr uint32_t WATERMARK_STATUS_HIGH = 0x2;
    static constexpr uint32_t WATERMARK_STATUS_BAD = 0x4;
    uint32_t getWatermarkStatus() const { return mWatermarkStatus.load(std::memory_order_relaxed); }
    std::atomic<uint32_t> mWatermarkStatus{0};

    // ---- capacity figures, a stand-in until the daemon is written ----
    // DUDUpdate counts the zones again with the zone manager (potential,
    // allocated, physical free), unless a test has set the counts.
    // The counts of the last update; no lock.
    void GetCachedZoneCounts(unsigned long& potential, unsigned long& allocated, unsigned long& free);
    // Hundredths of a percent.
    std::atomic<uint32_t> mHighWatermark{9500};
    // Updates and posts one capacity line to the system event log.
    void PostEventCapacity();
    uint32_t capacityPosts() const { return mCapacityPosts.load(); }
    // Tests: fixed counts that updates keep; clearFixedCounts counts again.
    void setFixedCounts(unsigned long potential, unsigned long allocated, unsigned long free);
    void clearFixedCounts();

    // ---- start-up, pack load and the daemon's thread ----
    // Start-up: the thread "tDUD", which until the daemon's passes are
    // written only keeps the calendar's wall time up to date. InitFailed when
    // the thread cannot be created; a repeated call changes nothing.
    StatusCode Initialize();
    // The second stage of the pack load: the loaded flag, no watermark crossed,
    // and the host's automatic write mode cleared (a pack that is not full
    // starts asynchronous). Always Success.
    StatusCode LoadDiskPack();
    bool diskPackLoaded() const { return mDiskPackLoaded.load(); }
    StatusCode UnloadDiskPack()
    {
        mDiskPackLoaded.store(false);
        return StatusCode::Success;
    }
    // tDUD ends its wait and runs its next pass at once.
    void WakeDUD();
    // Tests that move the calendar's time themselves keep the passes' updates
    // out of their way.
    std::atomic<bool> mCalendarUpdatesOn{true};
    // Calendar updates made by the passes so far.
    uint32_t calendarUpdates() const { return mCalendarUpdates.load(); }
    // ---- end of start-up, pack load and thread ----

private:
    DiskUtilizationDaemon() = default;
    static void DUDThread(DiskUtilizationDaemon* self);
    void DUDLoop();
    // One pass of the loop; lastCalendarUpdate is the time of the last update.
    void pass(long& lastCalendarUpdate);
    std::atomic<bool> mDiskPackLoaded{false};
    std::atomic<uint32_t> mCalendarUpdates{0};
    int mTask = -1;
    SEM_ID mWakeSem = nullptr;
    bool mInitialized = false;
    std::atomic<uint32_t> mUpdates{0};
    std::atomic<uint32_t> mCapacityPosts{0};
    std::atomic<bool> mFixed{false};
    std::atomic<unsigned long> mLastPotentialZones{0};
    std::atomic<unsigned long> mAllocatedZones{0};
    std::atomic<unsigned long> mLastFreeZones{0};
};

#endif
