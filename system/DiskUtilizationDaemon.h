#ifndef OVU_SYSTEM_DISKUTILIZATIONDAEMON_H
#define OVU_SYSTEM_DISKUTILIZATIONDAEMON_H

// The disk utilisation daemon, as far as the cluster manager reaches it so
// far: its loop's sleep time, the demo-mode switch and the capacity update.
// The daemon's thread and its capacity figures are not there yet.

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

private:
    DiskUtilizationDaemon() = default;
    std::atomic<uint32_t> mUpdates{0};
};

#endif
