#ifndef OVU_SYSTEM_WATCHDOG_H
#define OVU_SYSTEM_WATCHDOG_H

// Two supervisors that watch the process from inside. The starvation
// watchdog notices when its own thread was kept off the processor for more
// than five seconds; the deadlock watchdog notices when the CAT manager's
// lock or the zone table's lock cannot be taken for minutes, warns after two
// and stops the system through the fatal assertion after four. Both only
// observe.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "include/StatusCode.h"
#include "util/Statistics.h"

class Watchdog
{
public:
    static constexpr int ThreadPriority = 120;
    // A pass that finds more than this many seconds since the previous one raises the alert.
    static constexpr uint32_t AlertSeconds = 5;

    static Watchdog* GetInstance();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The pass timings; with reset, emptied and nothing printed.
    void PerfInfo(std::ostream& out, bool brief, bool reset);

    // The end of one pass of "tWatchdog": the alert when more than
    // AlertSeconds went by since the previous pass, then the bookkeeping.
    // passStart is the time base noted when the pass began.
    void EndPass(uint32_t newRunTime, uint64_t passStart);

    int TaskId() const { return task; }
    uint32_t LastRunTime() const { return lastRunTime.load(std::memory_order_relaxed); }

private:
    Watchdog();
    ~Watchdog();
    static void WatchdogThread(Watchdog* dog);
    void WatchdogLoop();

    int task = 0;
    std::atomic<uint32_t> lastRunTime{0};
    PerfAccumulator timings;
};

class DeadlockWatchdog
{
public:
    static constexpr int ProbePriority = 120;
    static constexpr int MonitorPriority = 89;
    static constexpr uint32_t probeSeconds = 60;
    static constexpr uint32_t warningInSeconds = 120;
    static constexpr uint32_t thresholdInSeconds = 240;

    static DeadlockWatchdog* GetInstance();
    DeadlockWatchdog(const DeadlockWatchdog&) = delete;
    DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

    // Always Success, whether or not the threads could be made.
    StatusCode Initialize() { return StatusCode::Success; }
    void PerfInfo(std::ostream& out, bool brief, bool reset);

    // One judgement of the monitor at currentTime: the warning past two
    // minutes without a probe, the failure and the fatal assertion past four.
    // A system in standby is never judged: its count starts afresh.
    void Judge(uint32_t currentTime);

    int ProbeTaskId() const { return probeTask; }
    int MonitorTaskId() const { return monitorTask; }
    uint32_t LastRunTime() const { return lastRunTime.load(std::memory_order_relaxed); }

    // Off, the monitor judges nothing, as in standby, and the probe takes no
    // lock. The lower layers' test
    // starts switch it off: at their fast clocks, four minutes are a moment
    // in which a case may well hold one of the two locks.
    std::atomic<bool> mJudgingOn{true};

private:
    DeadlockWatchdog();
    ~DeadlockWatchdog();
    static void DeadlockWatchdogThread(DeadlockWatchdog* dog);
    static void DeadlockWatchdogMonitorThread(DeadlockWatchdog* dog);
    void DeadlockWatchdogLoop();
    void DeadlockWatchdogMonitorLoop();

    int probeTask = 0;
    int monitorTask = 0;
    // Written under the task lock; the monitor reads the word without it.
    std::atomic<uint32_t> lastRunTime{0};
    PerfAccumulator timings;
};

#endif
