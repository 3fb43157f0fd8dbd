/*
 * Drives a coarse clock from a background task that sleeps, makes one step and sleeps again.
 * Loading a pack takes the stored tick8 and starts the task; unloading sets a flag, wakes the task
 * through one semaphore and waits on the other until it has left. Link events and the monitor's
 * last write tick decide whether a step counts. Loading and unloading must not overlap, as they
 * test and set the task id without a lock.
 */
#include "reclaim/ScavengerTicker.h"

#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/OnDiskStore.h"
#include "util/Trace.h"

ScavengerTicker* ScavengerTicker::GetInstance()
{
    static ScavengerTicker instance;
    return &instance;
}

ScavengerTicker::ScavengerTicker()
    : m_wake(semBCreate(SEM_Q_FIFO, SEM_EMPTY)), m_left(semBCreate(SEM_Q_FIFO, SEM_EMPTY))
{
}

StatusCode ScavengerTicker::LoadDiskPack()
{
    m_loads.fetch_add(1, std::memory_order_relaxed);
    // Done even when the task is already running, so a repeated load still takes the store's tick.
    m_tick8.store(uint8_t(OnDiskStore::GetInstance()->GetTick()), std::memory_order_relaxed);
    if (isRunning())
        return StatusCode::Success;
    // Cleared before the task is created, or the new task would see the old stop and leave at
    // once.
    m_stopRequested.store(false, std::memory_order_release);
    // A stop that found no task leaves nothing behind for the next one.
    semTake(m_wake, NO_WAIT);
    semTake(m_left, NO_WAIT);
    int task = -1;
    if (vxworks_thread_create(&task, "tScvTicker", &ScavengerTicker::TickerThreadEntryPoint, this, TaskPriority) !=
        0)
        return StatusCode::InitFailed;
    m_task.store(task, std::memory_order_release);
    return StatusCode::Success;
}

StatusCode ScavengerTicker::UnloadDiskPack()
{
    if (!isRunning())
        return StatusCode::Success;
    // Set before the semaphore is given, so that the woken task finds it.
    m_stopRequested.store(true, std::memory_order_release);
    semGive(m_wake);
    // The task leaves at the top of its loop: a store write it is in finishes first.
    semTake(m_left, WAIT_FOREVER);
    m_task.store(-1, std::memory_order_release);
    return StatusCode::Success;
}

void ScavengerTicker::TickerThreadEntryPoint(ScavengerTicker* self) { self->run(); }

void ScavengerTicker::run()
{
    // At 60 clock ticks a second this is 15 * 60 = 900.
    const int sleepTicks = int(SecondsPerTick32) * sysClkRateGet();
    while (!m_stopRequested.load(std::memory_order_acquire)) {
        // The tick clock's time, so a sped-up clock runs hours of ticks in a test.
        semTake(m_wake, sleepTicks);
        // A stop ends the sleep early; without this second test the task would make one more step,
        // perhaps with a store write.
        if (m_stopRequested.load(std::memory_order_acquire))
            break;
        IncreaseTick32();
        if (void (*hook)() = m_stepHook.load(std::memory_order_acquire))
            hook();
        m_steps.fetch_add(1, std::memory_order_release);
    }
    semGive(m_left);
}

void ScavengerTicker::HostLinkHasComeUp()
{
    m_hostLinkUps.fetch_add(1, std::memory_order_relaxed);
    m_hostLinkUp.store(true, std::memory_order_relaxed);
    m_writePathStatus.store(WritePathUnusedSinceLinkUp, std::memory_order_relaxed);
    // Idle until the next write.
    m_tick32.store(BitmapBlockUpdatesMonitor::GetInstance()->GetLastWriteTick() + InitialTick32,
                   std::memory_order_relaxed);
}

void ScavengerTicker::HostLinkHasGoneDown()
{
    m_hostLinkDowns.fetch_add(1, std::memory_order_relaxed);
    m_hostLinkUp.store(false, std::memory_order_relaxed);
}

void ScavengerTicker::storeTick8(uint8_t tick)
{
    m_tick8.store(tick, std::memory_order_relaxed);
    // The clock advances in memory even when the store cannot be written.
    (void)OnDiskStore::GetInstance()->SetTick(tick);
}

void ScavengerTicker::IncreaseTick32()
{
    if (!m_hostLinkUp.load(std::memory_order_relaxed))
        return;
    const uint32_t lastWrite = BitmapBlockUpdatesMonitor::GetInstance()->GetLastWriteTick();
    // The unsigned difference stays right when the counter wraps: t = 2 with a last write at
    // 0xFFFFFFFE gives 4.
    const auto since = [lastWrite](uint32_t t) { return uint32_t(t - lastWrite); };
    uint32_t t = m_tick32.load(std::memory_order_relaxed);
    if (m_writePathStatus.load(std::memory_order_relaxed) != WritePathActive) {
        // After a link-up the distance is 41, so tick32 stands still until a newer write brings it
        // to 40 or less.
        if (since(t) > IdleTick32s)
            return;
        m_writePathStatus.store(WritePathActive, std::memory_order_relaxed);
    }
    m_tick32.store(++t, std::memory_order_relaxed);
    if (since(t) <= IdleTick32s) {
        // Tests tick32 itself, not the time since a write: tick8 rises at 60, 120, 180 and so on.
        if (t % Tick32sPerTick8 == 0)
            storeTick8(uint8_t(tick8() + 1));
        return;
    }
    const uint8_t old = tick8();
    // Wraps in eight bits: 253 + 5 gives 2. The jump comes once per idle spell, as the status set
    // next makes later steps return early.
    storeTick8(uint8_t(old + IdleTick8Step));
    m_writePathStatus.store(WritePathIdle, std::memory_order_relaxed);
    if (Trace::IsEnabled() && csTraceAllError.IsTracing())
        csTraceAllError << "Idle write path detected: increasing tick8 from " << unsigned(old) << " to "
                        << unsigned(tick8()) << "\n";
}

const std::string& ScavengerTicker::GetWritePathRecordedStatusStr() const
{
    static const std::string active("active");
    static const std::string idle("not used in 10 mins");
    static const std::string unused("not used since cxn");
    switch (m_writePathStatus.load(std::memory_order_relaxed)) {
    case WritePathActive: return active;
    case WritePathIdle: return idle;
    default: return unused;
    }
}
