// The utilisation daemon's thread tDUD: its start and end, its passes and the
// housekeeping jobs the passes run on their own clocks.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <sstream>

#include "cat/ClusterManager.h"
#include "disk/DiskManager.h"
#include "host/TopEnd.h"
#include "include/AssertReport.h"
#include "mgmt/HAManager.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "sim/PanelDefs.h"
#include "system/CalServ.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/IdleMonitor.h"
#include "system/SystemManager.h"
#include "system/scheduler/Sched.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

extern Trace dudTraceVrbhFlow;
extern Trace dudTraceVrbmFlow;

namespace {
constexpr int kDUDPriority = 150;
// A wait that ended longer than this after its pass began was starved.
constexpr uint32_t kLateWakeSeconds = 60;
constexpr uint32_t kHostControlSeconds = 60;
constexpr uint32_t kCpuJobSeconds = 30;
constexpr uint32_t kThroughputJobSeconds = 30;
constexpr uint32_t kTemperatureJobSeconds = 300;
constexpr uint32_t kFlushJobSeconds = 600;
// This is 62,914,560 bytes, and the loop tests with >=, so a peak of exactly that size already
// trips it.
constexpr uint64_t kHeapTripwire = uint64_t(60) << 20;

// The structure starts zeroed, so a clock read that fails without writing to it yields 0 instead
// of stack garbage.
long wallSeconds()
{
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    return static_cast<long>(now.tv_sec);
}

// Passes and job clocks are measured on this count, and the daily event prints it as uptime. Wall
// time serves the calendar and the crash stamp instead.
uint32_t nowSeconds() { return static_cast<uint32_t>(getTimeSecond()); }

void postSystemEvent(const std::string& text)
{
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}
} // namespace

// A failed query reads as 0, which lies below the tripwire, so it cannot set off the heap
// assertion.
uint64_t DUDSources::maxBytesAlloc()
{
    MEM_PART_STATS stats{};
    return memInfoGet(&stats) == OK ? stats.maxBytesAlloc : 0;
}

StatusCode DiskUtilizationDaemon::Initialize()
{
    if (mInitialized)
        return StatusCode::Success;
    mClusterManager = ClusterManager::GetInstance();
    mZoneManager = ZoneManager::GetInstance();
    // The object registered here comes back to the static handler as its object argument, and
    // DoRebuild() casts it to reach WakeDUD().
    EventManager::GetInstance()->AddHandlerEnd(eRebuild, this, &DiskUtilizationDaemon::DoRebuild);
    // The semaphore before the thread that waits on it: a thread without it
    // would run its passes without pause.
    mWakeSem = semCCreate(SEM_Q_PRIORITY, 0);
    if (!mWakeSem) {
        tracef(defaultTraceErrorFlow, "tDUD sem was not created\n");
        return StatusCode::InitFailed;
    }
    int task = 0;
    if (vxworks_thread_create(&task, "tDUD", &DiskUtilizationDaemon::DUDThread, this, kDUDPriority) != 0) {
        tracef(defaultTraceErrorFlow, "tDUD thread was not created\n");
        // A zero task id tells the destructor that there is no thread to stop.
        mTaskId = 0;
        return StatusCode::InitFailed;
    }
    mTaskId = task;
    mRegisterFd.store(ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR));
    mInitialized = true;
    return StatusCode::Success;
}

// Shutdown is a handshake: raise the flag, wake the thread, wait for the loop to clear mJcb, then
// delete the task, which by then has no more work to do.
DiskUtilizationDaemon::~DiskUtilizationDaemon()
{
    // The flag goes up before the wake, because the loop tests it only after its wait ends. The
    // other way round, the thread could use up the wake on an ordinary pass and sleep again.
    mbStopRequested.store(true);
    if (mTaskId != 0) {
        WakeDUD();
        while (mJcb.load() != nullptr)
            taskDelay(1);
        taskDelete(mTaskId);
    }
    // The mutex and the semaphore outlive the task, since its passes use both.
    vxworks_destroy(&mDUD);
    if (mWakeSem)
        semDelete(mWakeSem);
    delete mFixedSource;
}

// The semaphore counts, so a wake given during a pass is not lost: the next wait returns at once.
// Three wakes given in a row lead to three passes without a pause between them.
void DiskUtilizationDaemon::WakeDUD()
{
    if (mWakeSem)
        semGive(mWakeSem);
}

void DiskUtilizationDaemon::DUDThread(void* arg)
{
    static_cast<DiskUtilizationDaemon*>(arg)->DUDLoop();
}

// Each turn waits first and works afterwards, so the first update comes one sleep after the start
// unless something wakes the thread earlier.
void DiskUtilizationDaemon::DUDLoop()
{
    CalServ* cal = CalServ::GetInstance();
    SystemManager* sm = SystemManager::GetInstance();
    long lastCalendarUpdate = wallSeconds();
    // The loop owns this block and deletes it when stopping; mJcb only publishes the pointer.
    JobControlBlock* job = new JobControlBlock(JobControlBlock::RELAYOUT, "DUDaemon");
    mJcb.store(job);
    uint64_t waitEnded = getTimebase();
    for (;;) {
        // The heap budget: a leak ends in the assertion report before the
        // allocator fails somewhere less telling.
        const uint64_t maxBytesAlloc = sHeapCheckOn.load() ? src().maxBytesAlloc() : 0;
        if (maxBytesAlloc >= kHeapTripwire)
            reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "memHeapStats.maxBytesAlloc",
                                  maxBytesAlloc, OVU_ASSERT_RELATION, "<", "(60 << 20)", kHeapTripwire);

        const uint32_t began = nowSeconds();
        mLastDUDRunTime.store(began);
        // This measures the time since the last wait ended, which is the work of the previous
        // turn, not the sleep. If timebase_us() returns 100, then 500,000 ticks are 5,000
        // microseconds. The divisor is kept at 1 or more, and the sample is clamped so that a long
        // turn does not wrap at 32 bits.
        const uint64_t workUs = (getTimebase() - waitEnded) / std::max<uint64_t>(timebase_us(), 1);
        mLoopTimings.AddSample(static_cast<uint32_t>(std::min<uint64_t>(workUs, 0xFFFFFFFFu)));

        // The value is in seconds. In one-at-a-time mode the constructor's 5 becomes 1 by integer
        // division, and a setting of 3 becomes 0, which the wait raises to 1.
        uint32_t sleep = mSleepTime.load(std::memory_order_relaxed);
        // The top end is asked only once a pack is loaded: start-up makes the
        // host path's singletons in an order of their own.
        if (mDiskPackLoaded.load() && TopEnd::GetInstance()->isOneAtATime())
            sleep /= 4;
        job->pause();
        // Never a wait of nothing, which would spin.
        semTake(mWakeSem, static_cast<int>(std::max<uint32_t>(sleep, 1)) * sysClkRateGet());
        job->resume();
        waitEnded = getTimebase();

        const uint32_t now = nowSeconds();
        // With a pass begun at 1000, waking at 1060 is silent and waking at 1061 is reported.
        if (now > began + kLateWakeSeconds)
            tracef(defaultTraceErrorFlow, "%lu seconds since DUD last woken\n",
                   static_cast<unsigned long>(now - began));
        // The test sits between the wait and the work, so a stop request does not start another
        // update. The task does not return; it parks itself until the destructor deletes it.
        if (mbStopRequested.load()) {
            mJcb.store(nullptr);
            delete job;
            taskSuspend(taskIdSelf());
            // Should anything resume the task, it idles here and does not go on with the deleted
            // job block.
            for (;;)
                taskDelay(sysClkRateGet());
        }

        // The calendar has no clock of its own: it keeps its time, and finds
        // its alarms due, from these updates.
        const long wall = wallSeconds();
        if (mCalendarUpdatesOn.load() && wall - lastCalendarUpdate > static_cast<long>(cal->getSecondsPerIncrement())) {
            cal->updateTime(wall, false);
            lastCalendarUpdate = wall;
            mCalendarUpdates.fetch_add(1);
        }

        // The calendar update above runs with or without a pack; capacity work and housekeeping
        // need one.
        if (sm->packLoaded.load()) {
            DUDUpdate(false);
            if (mHousekeepingOn.load())
                runHousekeeping(now);
        }
        mPasses.fetch_add(1);
    }
}

// Gives the meter and the used figure back to the array once the host has been quiet for more than
// a minute. With a last call at 1000, control stays with the host at 1060 and returns at 1061.
void DiskUtilizationDaemon::expireHostControl(uint32_t now)
{
    if (mManageCapacityLEDs.load() && !mbShowCapacityHostView.load())
        return;
    if (now <= mLastUICallTime.load() + kHostControlSeconds)
        return;
    // The exchange returns the old value, so each handover is traced once and not on each pass.
    if (!mManageCapacityLEDs.exchange(true))
        dudTraceVrbhFlow << "Capacity meter LEDs now under the control of the array" << std::endl;
    if (mbShowCapacityHostView.exchange(false))
        dudTraceVrbhFlow << "Used capacity values now under the control of the OVU" << std::endl;
}

// Each job keeps its own last-run time and sets it to the current time, so missed intervals are
// not made up. A 30-second job last run at 100 is due at 130; if a pass reaches it at 133, the
// next is due at 163. Init() zeroes these times, so a pack load makes the jobs due again.
void DiskUtilizationDaemon::runHousekeeping(uint32_t now)
{
    SystemManager* sm = SystemManager::GetInstance();
    DiskManager* dm = DiskManager::GetInstance();
    expireHostControl(now);

    if (now >= mLastCPURunTime.load() + kCpuJobSeconds) {
        IdleMonitor::GetInstance()->RecordIdleHistory();
        mLastCPURunTime.store(now);
        // A crash leaves its approximate time as the reason of the next start;
        // an orderly reboot or power-off that has stored its own keeps it.
        if (!sm->rebootReasonStored.load()) {
            const time_t wall = static_cast<time_t>(wallSeconds());
            tm local{};
            localtime_r(&wall, &local);
            char stamp[64];
            std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &local);
            sm->SetLastRebootReason((std::string("Unexpected reboot - possible OS crash around ") + stamp).c_str());
        }
        dm->RecordDiskUtilization();
        HAManager::GetInstance()->mRefresh.store(true);
    }
    if (now >= mLastThroughputRunTime.load() + kThroughputJobSeconds) {
        TopEnd::GetInstance()->RecordThroughputHistory();
        mLastThroughputRunTime.store(now);
    }
    if (now >= mLastTempRunTime.load() + kTemperatureJobSeconds) {
        // The histories below are recorded even when the drive query returns 0; only the health
        // check depends on its answer.
        diskSmartInfo info[5] = {};
        if (dm->GetDrivesInfo(info, false) != 0)
            checkDriveHealth(info);
        dm->RecordTemperatureHistory();
        sm->RecordFanSpeedHistory();
        sm->RecordAmbientTempHistory();
        mLastTempRunTime.store(now);
    }
    if (now >= mLastFlushTime.load() + kFlushJobSeconds) {
        dudTraceVrbmFlow << "DUD: Flushing all disk caches" << std::endl;
        dm->FlushAllDrives();
        mLastFlushTime.store(now);
    }
    if (src().initialScanDone()) {
        // Days are counted in uptime, not by the calendar: 86,399 seconds is day 0 and 86,400 is
        // day 1. A negative mLastDay means nothing has been reported yet, so the first pass after
        // the initial scan posts too.
        const int64_t day = now / 86400;
        if (mLastDay < 0 || day != mLastDay) {
            CalculateCapacity();
            const CapacityFigures c = capacityFigures();
            std::ostringstream text;
            std::ostringstream size;
            // The widening comes before the multiplication because microseconds overflow 32 bits
            // after about 4,294 seconds.
            text << "DUD: Array uptime is " << TimeDumper(uint64_t(now) * 1000000u) << ", ";
            SizeDumper(c.freeBytes).dump(size, 2);
            text << "Capacity: Free=" << size.str() << "(" << percentText(c.freePercent) << "%), ";
            // Without this reset the used size would be appended to the free size.
            size.str("");
            SizeDumper(c.usedBytes).dump(size, 2);
            text << "Used=" << size.str() << "(" << percentText(c.usedPercent) << "%)";
            postSystemEvent(text.str());
            mLastDay = day;
        }
    }
}

// Keeps a high mark for each slot and reports only readings above it. A drive that reaches 56C,
// cools and returns to 56C stays silent the second time; 57C is reported. Init() clears the marks,
// so a pack load starts the comparison from 0.
void DiskUtilizationDaemon::checkDriveHealth(const diskSmartInfo* info)
{
    struct Value
    {
        const char* text;
        uint8_t diskSmartInfo::*field;
    };
    static const Value values[] = {
        {"Raw Error Rate Increase - Hard Drive #", &diskSmartInfo::readErrorRateWear},
        {"Reallocated Sector Count Increase - Hard Drive #", &diskSmartInfo::reallocatedSectorsWear},
        {"Uncorrected Sector Count Increase - Hard Drive #", &diskSmartInfo::uncorrectableSectorsWear},
    };
    for (unsigned slot = 0; slot < 5; ++slot) {
        diskSmartInfo& mark = mDriveHealthMarks[slot];
        const unsigned t = info[slot].temperature;
        if (t > mark.temperature) {
            // With a mark of 48, a reading of 52 goes to the trace only; a later 55 posts an event
            // saying "was 52C".
            if (t >= 55) {
                std::ostringstream text;
                text << "Critical Temp Exceeded - Hard Drive #" << slot << " : " << t << "C, was "
                     << unsigned(mark.temperature) << "C.";
                postSystemEvent(text.str());
            } else if (t >= 50) {
                coutTrace << "Warning - Hard Disk #" << slot << " is reporting a high temperature (" << t
                          << "C, was " << unsigned(mark.temperature) << "C)" << std::endl;
            }
            mark.temperature = static_cast<uint8_t>(t);
        }
        // The member pointers let one loop compare three counters. After the marks are cleared, a
        // counter that is already nonzero posts once, with "was 0".
        for (const Value& v : values) {
            const unsigned now = info[slot].*v.field;
            const unsigned was = mark.*v.field;
            if (now > was) {
                std::ostringstream text;
                text << v.text << slot << " : " << now << ", was " << was;
                postSystemEvent(text.str());
                mark.*v.field = static_cast<uint8_t>(now);
            }
        }
    }
}

void DiskUtilizationDaemon::PerfInfo(std::ostream& os, bool summary, bool reset)
{
    PerfInfoOf(os, {{"Main loop timings: ", &mLoopTimings}}, summary, reset);
}
