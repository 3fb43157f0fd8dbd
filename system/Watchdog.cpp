#include "system/Watchdog.h"

#include <iostream>
#include <mutex>
#include <string>

#include "cat/CATManager.h"
#include "include/AssertReport.h"
#include "mgmt/DebugClass.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

namespace {

constexpr int kStackBytes = 65536;
constexpr uint32_t kLongThreadSeconds = 10;
constexpr uint32_t kLongLockSeconds = 360;

Trace wdTraceVrbh("watchdog", "vrbh", "flow", false);
Trace wdTraceVrbm("watchdog", "vrbm", "flow", false);
Trace wdTraceVrbl("watchdog", "vrbl", "flow", false);
Trace wdTraceError("watchdog", "error", "flow", true);
Trace dwdTraceVrbh("deadlockwd", "vrbh", "flow", false);
Trace dwdTraceVrbm("deadlockwd", "vrbm", "flow", false);
Trace dwdTraceVrbl("deadlockwd", "vrbl", "flow", false);
Trace dwdTraceError("deadlockwd", "error", "flow", true);

#define WD_TRACE(trace, expr)                                  \
    do {                                                       \
        if (Trace::IsEnabled() && (trace).IsTracing())         \
            (trace) << expr << std::endl;                      \
    } while (0)
#define WD_WHERE ovuSourceFile(__FILE__) << ":" << __LINE__ << " "

uint32_t secondsNow() { return static_cast<uint32_t>(getTimeSecond()); }

uint32_t microsecondsSince(uint64_t start)
{
    const uint64_t perUs = timebase_us();
    const uint64_t us = perUs == 0 ? 0 : (getTimebase() - start) / perUs;
    return us > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

// A span of whole seconds as the alerts print it: the largest unit that gives at least one.
TimeDumper span(uint32_t seconds) { return TimeDumper(uint64_t(seconds) * 1000000ull); }

// An alert as the watchdogs print it: an empty line, the title between two
// star lines as wide as it, and where and how long.
void alert(Trace& trace, const char* title, const char* where, int line, const char* what, uint32_t seconds)
{
    if (!Trace::IsEnabled() || !trace.IsTracing())
        return;
    const std::string stars(std::char_traits<char>::length(title), '*');
    trace << std::endl << stars << std::endl << title << std::endl << stars << std::endl
          << where << ":" << line << " " << what << " has not run for " << span(seconds) << std::endl;
}
#define WD_ALERT(trace, title, what, seconds) alert(trace, title, ovuSourceFile(__FILE__), __LINE__, what, seconds)

// The console commands run at the watchdogs' own priority, so that what they
// hold up is what the watchdogs would see held up.
class RaisedPriority
{
public:
    RaisedPriority()
    {
        taskPriorityGet(taskIdSelf(), &m_saved);
        taskPrioritySet(taskIdSelf(), Watchdog::ThreadPriority);
    }
    ~RaisedPriority() { taskPrioritySet(taskIdSelf(), m_saved); }
    RaisedPriority(const RaisedPriority&) = delete;
    RaisedPriority& operator=(const RaisedPriority&) = delete;

private:
    int m_saved = 0;
};

void sleepTicksOneByOne(uint32_t seconds)
{
    const uint64_t end = tick64Get() + uint64_t(seconds) * static_cast<uint64_t>(sysClkRateGet());
    while (tick64Get() < end)
        taskDelay(1);
}

int causeLongThread(int, char**, std::ostream&)
{
    RaisedPriority raised;
    const uint64_t end = tick64Get() + uint64_t(kLongThreadSeconds) * static_cast<uint64_t>(sysClkRateGet());
    while (tick64Get() < end) {
    }
    return 0;
}

int causeLongZM(int, char**, std::ostream&)
{
    RaisedPriority raised;
    ExtendingLockObject& lock = ZoneManager::GetInstance()->GetZoneTable().eZoneTableLock;
    if (lock.LockExclusive() != StatusCode::Success)
        return 0;
    sleepTicksOneByOne(kLongLockSeconds);
    lock.LockRelease();
    return 0;
}

int causeLongCATM(int, char**, std::ostream&)
{
    RaisedPriority raised;
    LockObject& lock = CATManager::GetInstance()->getLock();
    lock.LockExclusive();
    sleepTicksOneByOne(kLongLockSeconds);
    lock.LockRelease();
    return 0;
}

ConsoleCommand causeLongThreadCmd("causeLongThread", "Deliberately causes a long thread run detection event",
                                  causeLongThread);
ConsoleCommand causeLongZMCmd("causeLongZM", "Deliberately causes a long ZM lock detection event", causeLongZM);
ConsoleCommand causeLongCATMCmd("causeLongCATM", "Deliberately causes a long CATM lock detection event",
                                causeLongCATM);

} // namespace

// ---- starvation watchdog ----

Watchdog* Watchdog::GetInstance()
{
    static Watchdog dog;
    return &dog;
}

// At exit the thread goes before the traces it writes to.
Watchdog::~Watchdog()
{
    if (task != 0)
        taskDelete(task);
    task = 0;
}

Watchdog::Watchdog()
{
    timings.Clear();
    static std::once_flag once;
    std::call_once(once, [this] {
        if (vxworks_thread_create_custom(&task, "tWatchdog", WatchdogThread, this, ThreadPriority, kStackBytes) != 0) {
            task = 0;
            WD_TRACE(wdTraceError, WD_WHERE << "tWatchdog thread created failed");
        } else {
            WD_TRACE(wdTraceVrbl, "tWatchdog thread created");
        }
    });
}

void Watchdog::WatchdogThread(Watchdog* dog) { dog->WatchdogLoop(); }

void Watchdog::WatchdogLoop()
{
    lastRunTime.store(secondsNow(), std::memory_order_relaxed);
    for (;;) {
        const uint64_t start = getTimebase();
        taskDelay(sysClkRateGet());
        EndPass(secondsNow(), start);
    }
}

void Watchdog::EndPass(uint32_t newRunTime, uint64_t passStart)
{
    const uint32_t last = lastRunTime.load(std::memory_order_relaxed);
    const uint32_t delta = newRunTime - last;
    WD_TRACE(wdTraceVrbh, "Watchdog running, lastRunTime=" << last << " newRunTime=" << newRunTime
                                                           << " delta=" << delta);
    if (delta > AlertSeconds)
        WD_ALERT(wdTraceError, "** WATCHDOG ALERT **", "Watchdog", delta);
    lastRunTime.store(newRunTime, std::memory_order_relaxed);
    timings.AddSample(microsecondsSince(passStart));
}

void Watchdog::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    PerfInfoOf(out, {{"Watchdog timings:", &timings}}, brief, reset);
}

// ---- deadlock watchdog ----

DeadlockWatchdog* DeadlockWatchdog::GetInstance()
{
    static DeadlockWatchdog dog;
    return &dog;
}

DeadlockWatchdog::~DeadlockWatchdog()
{
    for (int* t : {&monitorTask, &probeTask}) {
        if (*t != 0)
            taskDelete(*t);
        *t = 0;
    }
}

DeadlockWatchdog::DeadlockWatchdog()
{
    timings.Clear();
    static std::once_flag once;
    std::call_once(once, [this] {
        if (vxworks_thread_create_custom(&probeTask, "tDeadlockWD", DeadlockWatchdogThread, this, ProbePriority,
                                         kStackBytes) != 0) {
            probeTask = 0;
            WD_TRACE(dwdTraceError, WD_WHERE << "tDeadlockWD thread created failed");
        } else {
            WD_TRACE(dwdTraceVrbl, "tDeadlockWD thread created");
        }
        if (vxworks_thread_create_custom(&monitorTask, "tDeadlockWDm", DeadlockWatchdogMonitorThread, this,
                                         MonitorPriority, kStackBytes) != 0) {
            monitorTask = 0;
            WD_TRACE(dwdTraceError, WD_WHERE << "tDeadlockWDm thread created failed");
        } else {
            WD_TRACE(dwdTraceVrbl, "tDeadlockWDm thread created");
        }
    });
}

void DeadlockWatchdog::DeadlockWatchdogThread(DeadlockWatchdog* dog) { dog->DeadlockWatchdogLoop(); }
void DeadlockWatchdog::DeadlockWatchdogMonitorThread(DeadlockWatchdog* dog) { dog->DeadlockWatchdogMonitorLoop(); }

void DeadlockWatchdog::DeadlockWatchdogLoop()
{
    lastRunTime.store(secondsNow(), std::memory_order_relaxed);
    for (;;) {
        const uint64_t start = getTimebase();
        taskDelay(static_cast<int>(probeSeconds) * sysClkRateGet());
        if (!mJudgingOn.load()) {
            // Nobody judges: a queued exclusive request would only hold up the
            // shared holders behind it.
            lastRunTime.store(secondsNow(), std::memory_order_relaxed);
            continue;
        }
        // One after the other, never both at once; either wait may last for ever.
        LockObject& catm = CATManager::GetInstance()->getLock();
        catm.LockExclusive();
        catm.LockRelease();
        ExtendingLockObject& zones = ZoneManager::GetInstance()->GetZoneTable().eZoneTableLock;
        if (zones.LockExclusive() == StatusCode::Success)
            zones.LockRelease();
        const uint32_t now = secondsNow();
        const uint32_t last = lastRunTime.load(std::memory_order_relaxed);
        WD_TRACE(dwdTraceVrbh, "DeadlockWatchdog running, lastRunTime=" << last << " newRunTime=" << now
                                                                        << " delta=" << now - last);
        taskRtpLock();
        lastRunTime.store(now, std::memory_order_relaxed);
        taskRtpUnlock();
        timings.AddSample(microsecondsSince(start));
    }
}

void DeadlockWatchdog::DeadlockWatchdogMonitorLoop()
{
    taskDelay(static_cast<int>(warningInSeconds) * sysClkRateGet());
    for (;;) {
        taskDelay(static_cast<int>(probeSeconds) * sysClkRateGet());
        Judge(secondsNow());
    }
}

void DeadlockWatchdog::Judge(uint32_t currentTime)
{
    WD_TRACE(dwdTraceVrbh, "DeadlockWatchdogMonitor running, lastRunTime="
                               << LastRunTime() << " currentTime=" << currentTime
                               << " delta=" << currentTime - LastRunTime());
    if (SystemManager::GetInstance()->inStandby.load() || !mJudgingOn.load()) {
        lastRunTime.store(currentTime, std::memory_order_relaxed);
        return;
    }
    const uint32_t delta = currentTime - LastRunTime();
    if (delta > thresholdInSeconds) {
        WD_ALERT(dwdTraceError, "** DEADLOCK WATCHDOG FAILURE **", "DeadlockWatchdog", delta);
        OVU_ASSERT_OP(currentTime - lastRunTime, <=, DeadlockWatchdog::thresholdInSeconds);
    }
    if (delta > warningInSeconds) {
        WD_ALERT(dwdTraceError, "** DEADLOCK WATCHDOG WARNING **", "DeadlockWatchdog", delta);
        DebugClass::GetInstance()->ListRunningTasks();
        WD_TRACE(dwdTraceError, WD_WHERE << "Dumping the current contended LockObject state:");
        LockObject::Dump(std::cout, false);
        std::cout << std::endl;
        ReentrantLockObject::Dump(std::cout, false);
        std::cout << std::endl;
        ExtendingLockObject::Dump(std::cout, false);
        std::cout.flush();
    }
}

void DeadlockWatchdog::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    PerfInfoOf(out, {{"DeadlockWatchdog timings:", &timings}}, brief, reset);
}
