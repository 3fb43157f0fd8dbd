#ifndef OVU_SYSTEM_DISKUTILIZATIONDAEMON_H
#define OVU_SYSTEM_DISKUTILIZATIONDAEMON_H

// The disk utilisation daemon, as far as the cluster manager reaches it so
// far: its loop's sleep time, the demo-mode switch, the capacity update and
// the zone counts the layout manager reads. The daemon's thread and its
// capacity figures in clusters are not there yet.

#include <atomic>
#include <cstdint>

class DiskUtilizationDaemon
{
public:
    static DiskUtilizationDaemon* GetInstance();

    DiskUtilizationDaemon(const DiskUtilizationDaemon&) = delete;
    DiskUtilizationDaemon& operator=(const DiskUtilizationDaemon&) = delete;

    // Recomputes the capacity figures; counts the calls until there are figures.
    void DUDUpdate(bool force);
    uint32_t updateCount() const { return mUpdates.load(); }

    // Seconds between two turns of the daemon's loop.
    std::atomic<uint32_t> mSleepTime{0};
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

private:
    DiskUtilizationDaemon() = default;
    std::atomic<uint32_t> mUpdates{0};
    std::atomic<uint32_t> mCapacityPosts{0};
    std::atomic<bool> mFixed{false};
    std::atomic<unsigned long> mLastPotentialZones{0};
    std::atomic<unsigned long> mAllocatedZones{0};
    std::atomic<unsigned long> mLastFreeZones{0};
};

#endif
