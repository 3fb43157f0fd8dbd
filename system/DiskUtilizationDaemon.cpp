#include "system/DiskUtilizationDaemon.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "host/TopEnd.h"
#include "platform/OSWrappers.h"
#include "system/CalServ.h"

#include "pack/EventLogManager.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

DiskUtilizationDaemon* DiskUtilizationDaemon::GetInstance()
{
    static DiskUtilizationDaemon* instance = new DiskUtilizationDaemon;
    return instance;
}

namespace {
constexpr int kDUDPriority = 150;
// A pass that began longer ago than this was starved.
constexpr long kLateWakeSeconds = 60;

long wallSeconds()
{
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    return static_cast<long>(now.tv_sec);
}
} // namespace

StatusCode DiskUtilizationDaemon::Initialize()
{
    if (mInitialized)
        return StatusCode::Success;
    // The semaphore before the thread that waits on it.
    mWakeSem = semCCreate(SEM_Q_PRIORITY, 0);
    if (!mWakeSem) {
        std::fprintf(stderr, "tDUD sem was not created\n");
        return StatusCode::InitFailed;
    }
    if (vxworks_thread_create(&mTask, "tDUD", &DiskUtilizationDaemon::DUDThread, this, kDUDPriority) != 0) {
        std::fprintf(stderr, "tDUD thread was not created\n");
        mTask = 0;
        return StatusCode::InitFailed;
    }
    mInitialized = true;
    return StatusCode::Success;
}

StatusCode DiskUtilizationDaemon::LoadDiskPack()
{
    mDiskPackLoaded.store(true);
    mWatermarkStatus.store(0);
    // Not full: the host's writes start asynchronous, as the slow-mode check
    // would leave them.
    TopEnd::GetInstance()->clearOneAtATime();
    return StatusCode::Success;
}

void DiskUtilizationDaemon::WakeDUD()
{
    if (mWakeSem)
        semGive(mWakeSem);
}

void DiskUtilizationDaemon::DUDThread(DiskUtilizationDaemon* self)
{
    self->DUDLoop();
}

void DiskUtilizationDaemon::DUDLoop()
{
    long lastCalendarUpdate = wallSeconds();
    for (;;) {
        const long began = getTimeSecond();
        uint32_t sleep = mSleepTime.load(std::memory_order_relaxed);
        // The top end is asked only once a pack is loaded: start-up makes the
        // host path's singletons in an order of their own.
        if (mDiskPackLoaded.load() && TopEnd::GetInstance()->isOneAtATime())
            sleep /= 4;
        // Never a wait of nothing, which would spin.
        semTake(mWakeSem, static_cast<int>(std::max<uint32_t>(sleep, 1)) * sysClkRateGet());
        const long now = getTimeSecond();
        if (now > began + kLateWakeSeconds)
            std::fprintf(stderr, "%lu seconds since DUD last woken\n", static_cast<unsigned long>(now - began));
        pass(lastCalendarUpdate);
    }
}

void DiskUtilizationDaemon::pass(long& lastCalendarUpdate)
{
    // The calendar has no clock of its own: it keeps its time, and finds its
    // alarms due, from these updates.
    CalServ* cal = CalServ::GetInstance();
    const long now = wallSeconds();
    if (mCalendarUpdatesOn.load() && now - lastCalendarUpdate > static_cast<long>(cal->getSecondsPerIncrement())) {
        cal->updateTime(now, false);
        lastCalendarUpdate = now;
        mCalendarUpdates.fetch_add(1);
    }
}

void DiskUtilizationDaemon::DUDUpdate(bool)
{
    mUpdates.fetch_add(1);
    if (mFixed.load() || !SystemManager::GetInstance()->packLoaded.load())
        return;
    // A count that cannot be read keeps its last value.
    IOTracker iot(IOTracker::READ_ONLY);
    ZoneManager* zm = ZoneManager::GetInstance();
    unsigned long potential = 0;
    unsigned long allocated = 0;
    unsigned long free = 0;
    if (zm->GetZoneCounts(potential, allocated, iot) == StatusCode::Success) {
        mLastPotentialZones.store(potential);
        mAllocatedZones.store(allocated);
    }
    if (zm->GetPhysicalFreeZoneCount(free, iot) == StatusCode::Success)
        mLastFreeZones.store(free);
}

void DiskUtilizationDaemon::GetCachedZoneCounts(unsigned long& potential, unsigned long& allocated,
                                                unsigned long& free)
{
    potential = mLastPotentialZones.load();
    allocated = mAllocatedZones.load();
    free = mLastFreeZones.load();
}

void DiskUtilizationDaemon::PostEventCapacity()
{
    DUDUpdate(false);
    mCapacityPosts.fetch_add(1);
    unsigned long potential = 0;
    unsigned long allocated = 0;
    unsigned long free = 0;
    GetCachedZoneCounts(potential, allocated, free);
    std::ostringstream text;
    text << "Capacity: Zones potential=" << potential << ", allocated=" << allocated << ", free=" << free;
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.str().c_str());
}

void DiskUtilizationDaemon::setFixedCounts(unsigned long potential, unsigned long allocated, unsigned long free)
{
    mLastPotentialZones.store(potential);
    mAllocatedZones.store(allocated);
    mLastFreeZones.store(free);
    mFixed.store(true);
}

void DiskUtilizationDaemon::clearFixedCounts()
{
    mFixed.store(false);
}
