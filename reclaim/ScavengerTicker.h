#ifndef OVU_RECLAIM_SCAVENGERTICKER_H
#define OVU_RECLAIM_SCAVENGERTICKER_H

// The scavenger's age clock. "tScvTicker" wakes every 15 seconds and counts
// tick32 while the host link is up and the host writes; tick8, stamped into
// every CAT entry written, rises by one every 60 such ticks and by five when
// the write path has been idle for more than 40. tick8 is kept in the CS
// store's index header so that stamps keep their meaning across restarts.
//
// The clock's fields are written by the ticker (and the link events) only
// and read by any task without a lock.

#include <atomic>
#include <cstdint>
#include <string>

#include "include/StatusCode.h"
#include "platform/OSWrappers.h"

class ScavengerTicker
{
public:
    enum WritePathStatus : uint32_t { WritePathActive = 1, WritePathIdle = 2, WritePathUnusedSinceLinkUp = 3 };

    static constexpr uint32_t SecondsPerTick32 = 15;
    static constexpr uint32_t NumMinsPerTick8 = 15;
    static constexpr uint32_t Tick32sPerTick8 = NumMinsPerTick8 * 60 / SecondsPerTick32;
    // More ticks than this since the last write: the write path is idle.
    static constexpr uint32_t IdleTick32s = 40;
    static constexpr uint8_t IdleTick8Step = 5;
    static constexpr uint32_t InitialTick32 = IdleTick32s + 1;
    static constexpr int TaskPriority = 100;

    static ScavengerTicker* GetInstance();

    ScavengerTicker(const ScavengerTicker&) = delete;
    ScavengerTicker& operator=(const ScavengerTicker&) = delete;

    // tick8 from the store, then the task; InitFailed when it cannot start.
    StatusCode LoadDiskPack();
    // Stops the task at the top of its loop (never inside a store write) and
    // waits for it to leave.
    StatusCode UnloadDiskPack();

    void HostLinkHasComeUp();
    void HostLinkHasGoneDown();
    // One 15-second step; the ticker's task calls it.
    void IncreaseTick32();
    const std::string& GetWritePathRecordedStatusStr() const;

    uint8_t tick8() const { return m_tick8.load(std::memory_order_relaxed); }
    uint32_t tick32() const { return m_tick32.load(std::memory_order_relaxed); }
    bool isRunning() const { return m_task.load(std::memory_order_acquire) != -1; }

    // ---- test hooks ----
    void setTick8(uint8_t tick) { m_tick8.store(tick, std::memory_order_relaxed); }
    uint32_t loadCalls() const { return m_loads.load(std::memory_order_relaxed); }
    uint32_t hostLinkUps() const { return m_hostLinkUps.load(std::memory_order_relaxed); }
    uint32_t hostLinkDowns() const { return m_hostLinkDowns.load(std::memory_order_relaxed); }
    // Steps the task has made since it started.
    uint64_t steps() const { return m_steps.load(std::memory_order_acquire); }
    // Called by the task inside each step, after the tick's update.
    void setStepHookForTest(void (*hook)()) { m_stepHook.store(hook, std::memory_order_release); }
    bool stopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
    // ---- end of test hooks ----

private:
    ScavengerTicker();
    ~ScavengerTicker() = default;

    static void TickerThreadEntryPoint(ScavengerTicker* self);
    void run();
    void storeTick8(uint8_t tick);

    std::atomic<int> m_task{-1};
    std::atomic<uint32_t> m_tick32{InitialTick32};
    std::atomic<uint8_t> m_tick8{0};
    std::atomic<uint32_t> m_writePathStatus{WritePathUnusedSinceLinkUp};
    std::atomic<bool> m_hostLinkUp{false};

    // The task's sleep, cut short by a stop; and its leaving, which the stop awaits.
    SEM_ID m_wake = nullptr;
    SEM_ID m_left = nullptr;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<uint64_t> m_steps{0};
    std::atomic<void (*)()> m_stepHook{nullptr};

    std::atomic<uint32_t> m_loads{0};
    std::atomic<uint32_t> m_hostLinkUps{0};
    std::atomic<uint32_t> m_hostLinkDowns{0};
};

#endif
