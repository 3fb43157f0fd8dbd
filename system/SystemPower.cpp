// The array's power follows its host links: standby when the last one goes
// down, resume when one comes up. Both first put the acknowledged host writes
// on disk: the battery of the memory that holds them goes off only when
// nothing is left there.
#include "system/SystemManager.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "disk/DiskPowerMgr.h"
#include "host/HRManager.h"
#include "host/HostTransport.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "include/AssertReport.h"
#include "mgmt/HAManager.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "pack/MissedWrites.h"
#include "reclaim/ScavengerTicker.h"
#include "sim/PanelDefs.h"
#include "sim/platform.h"
#include "system/CalServ.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemPolicy.h"
#include "system/SystemPowerSteps.h"
#include "system/scheduler/Sched.h"
#include "util/Trace.h"
#include "zone/DataScrubber.h"
#include "zone/StripeLineRecord.h"
#include "zone/UnreadableLines.h"
#include "zone/ZoneConsole.h"
#include "zone/ZoneManager.h"

using namespace powersteps;

namespace {

constexpr int kPmuEnterStandby = 1;
// The J1 writers' coalescing wait, in their wait periods, outside a drain.
constexpr uint32_t kJ1CoalescingPeriods = 5;
constexpr int kPowerDownWaitSeconds = 30;

bool transportUp()
{
    return HRManager::GetInstance()->mTransportsUp.load() != 0;
}

// The J1 tags, while a pack is loaded and they are mapped; else null.
J1Tag* loadedJ1()
{
    if (!SystemManager::GetInstance()->packLoaded.load())
        return nullptr;
    J1Tag* j1 = J1Tag::GetInstance();
    return j1->mLoaded ? j1 : nullptr;
}

// The scrubs stop at their next step while the background scheduling is
// suspended for a standby; the log says where each one stopped and, once the
// scheduling runs again, that it goes on.
std::atomic<bool> gScrubsPaused{false};

std::string userScrubPlace(const DataScrubber& ds)
{
    const uint32_t entries = ZoneManager::GetInstance()->GetZoneTable().getEntryCount();
    return " at Zone " + std::to_string(ds.userCurrentZone()) + " of " + std::to_string(entries - 1);
}

void scrubsPausing()
{
    const DataScrubber& ds = *DataScrubber::GetInstance();
    bool any = false;
    if (ds.metaScrubInProgress()) {
        post("SCRUB:: PAUSING METADATA SCRUB for standby");
        any = true;
    }
    if (ds.userScrubInProgress()) {
        post("SCRUB:: PAUSING USERDATA SCRUB" + userScrubPlace(ds) + " for standby");
        any = true;
    }
    gScrubsPaused.store(any);
}

void scrubsResuming()
{
    if (!gScrubsPaused.exchange(false))
        return;
    const DataScrubber& ds = *DataScrubber::GetInstance();
    if (ds.metaScrubInProgress())
        post("SCRUB:: RESUMING METADATA SCRUB");
    if (ds.userScrubInProgress())
        post("SCRUB:: RESUMING USERDATA SCRUB" + userScrubPlace(ds));
}

// The writers read it under the list lock as they coalesce.
void setCoalescingPeriods(J1Tag& j1, uint32_t periods)
{
    LockObject::ExclusiveLockInstance list(&j1.lTagListMutex);
    j1.mWaitPeriods = periods;
}

bool clearConsoleBuffer()
{
    const int fd = ovuOpen(OVU_DIAGLOG0_DEVICE, OVU_O_RDWR);
    if (fd < 0)
        return false;
    ovuIoctl(fd, OVU_IOCTL_DIAGLOG_CLEAR_BUFFER, intptr_t(0));
    ovuClose(fd);
    return true;
}

} // namespace

// ---- the steps the power paths share ----

void powersteps::smTrace(const std::string& text)
{
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        coutTrace << text << std::endl;
}

void powersteps::smPrint(const char* text)
{
    std::cout.flush();
    std::printf("%s: %s", "**SystemManager**", text);
    std::fflush(stdout);
}

void powersteps::post(const std::string& text)
{
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

void powersteps::waitSeconds(int seconds)
{
    taskDelay(seconds * sysClkRateGet());
}

uint32_t powersteps::j1TagsAllocated()
{
    J1Tag* j1 = loadedJ1();
    return j1 ? j1->numTagsAllocated() : 0;
}

Drain powersteps::drainJ1(int limit, const std::function<bool()>& abort)
{
    J1Tag* j1 = loadedJ1();
    if (!j1)
        return Drain::Empty;
    setCoalescingPeriods(*j1, 0);
    if (j1->numTagsAllocated() != 0)
        j1->WakeWorker(true);
    for (int steps = 0; j1->numTagsAllocated() != 0; ++steps) {
        if (abort())
            return Drain::Aborted;
        if (limit != 0 && steps >= limit)
            return Drain::TimedOut;
        waitSeconds(1);
    }
    return Drain::Empty;
}

void powersteps::restoreCoalescing()
{
    if (J1Tag* j1 = loadedJ1())
        setCoalescingPeriods(*j1, kJ1CoalescingPeriods);
}

void powersteps::setBattery(bool on)
{
    const int fd = SystemManager::GetInstance()->registerFd;
    if (fd >= 0)
        ovuIoctl(fd, OVU_IOCTL_PSRAM_BATTERY, intptr_t(on ? 1 : 0));
}

void powersteps::batteryOffWhenClean()
{
    const bool clean = J2Manager::GetInstance()->journalsClean();
    J1Tag* j1 = loadedJ1();
    // Under the allocation lock: no tag of either area is made between the
    // count and the switch, and one made after it is answered only once on disk.
    if (j1)
        j1->lTagMutex.LockExclusive();
    uint32_t tags = 0;
    if (j1) {
        tags = j1->pTagHeader->numAllocated;
        if (j1->pSafeTagHeader != nullptr)
            tags += j1->pSafeTagHeader->numAllocated;
    }
    // The records of lines live in the same memory until the lines are rewritten.
    const uint32_t lost = UnreadableLines::GetInstance()->slotsInUse();
    const uint32_t inFlight = StripeLineRecord::GetInstance()->slotsInUse();
    // And the marks of disks that missed writes, until a record leaves them out.
    const uint32_t missed = MissedWrites::GetInstance()->Marked();
    if (clean && tags == 0 && lost == 0 && inFlight == 0 && missed == 0) {
        smTrace("*** TURNING PSRAM BATTERY POWER OFF ***");
        setBattery(false);
    } else if (!clean) {
        smTrace("J2 has DIRTY journals, leaving battery on");
    } else if (tags != 0) {
        smTrace(std::to_string(tags) + " J1 Tags still allocated, leaving battery on");
    } else if (lost != 0) {
        smTrace(std::to_string(lost) + " unreadable line ranges recorded, leaving battery on");
    } else if (inFlight != 0) {
        smTrace(std::to_string(inFlight) + " stripe line ranges in flight, leaving battery on");
    } else {
        smTrace("disks marked as having missed writes (mask " + std::to_string(missed) + "), leaving battery on");
    }
    if (j1)
        j1->lTagMutex.LockRelease();
}

void powersteps::answerWritesOnDisk(bool on)
{
    TopEnd::GetInstance()->setPowerOneAtATime(on);
}

void powersteps::suspendScheduling()
{
    Sched::GetInstance()->chainLock.LockExclusive();
}

void powersteps::holdPackMetadata()
{
    DiskPackManager::GetInstance()->diskInfo.globalDISLock.LockExclusive();
    J2Manager::GetInstance()->buildListLock().LockShared();
}

void powersteps::powerDownDisks()
{
    DiskPowerManager* dpm = DiskPowerManager::GetInstance();
    dpm->SetSystemState(DiskPowerManager::Standby);
    dpm->SetSystemState(DiskPowerManager::PoweredDown);
}

void powersteps::clearConsoleBufferOrSay(const char* failure)
{
    if (clearConsoleBuffer())
        return;
    smPrint("****************************************************************\n");
    smPrint(failure);
    smPrint("****************************************************************\n");
}

void powersteps::disableTransport()
{
    USBTransport::GetInstance()->transportEnable(false);
}



// ---- transport changes ----

void SystemManager::transportStateChange(int state)
{
    const uint32_t n = mTransportChanges.load(std::memory_order_relaxed);
    mTransportChangeStates[n % TransportChangeRecords].store(state);
    mTransportChanges.store(n + 1, std::memory_order_release);
    EventManager::GetInstance()->NewEvent(eSysMgr, false, static_cast<unsigned long>(state));
}

void SystemManager::doSmEvent(EVENT_TYPE type, void*, unsigned long datum, void*)
{
    if (type != eSysMgr)
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "doSmEvent", "type == SYSTEM_MANAGER_INTERNAL");
    if (datum <= 1)
        GetInstance()->transportStateChangeEventHandler(int(datum));
}

void SystemManager::transportStateChangeEventHandler(int state)
{
    HRManager* hrm = HRManager::GetInstance();
    if (state == HRManager::TRANSPORT_DOWN) {
        HAManager* ham = HAManager::GetInstance();
        if (ham->powerOffOnLinkDown.load()) {
            sysShutdown();
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "UNEXPECTED RETURN FROM SYSTEM SHUTDOWN");
        }
        if (ham->rebootOnLinkDown.load())
            safeReboot("SM: transports going down. HAM requested safe reboot on standby");
        if (!inStandby.load() && powerState.load() != PowerOverTemp && hrm->mTransportsUp.load() == 0)
            standby(false, false);
        hrm->setMediaReady(false);
        ScavengerTicker::GetInstance()->HostLinkHasGoneDown();
        return;
    }
    if (inStandby.load())
        resume(false);
    if (hrm->mTransportsUp.load() == 1) {
        hrm->setMediaReady(true);
        ScavengerTicker::GetInstance()->HostLinkHasComeUp();
    }
}

// ---- standby and resume ----

bool SystemManager::standby(bool ignoreTransports, bool forced)
{
    if (powerState.load() == PowerOverTemp) {
        smTrace("System is in OVERTEMP, ignoring standby");
        return false;
    }
    if (forced) {
        smTrace("System standby being set into forced shutdown mode");
        forcedStandby.store(true);
    }
    ReentrantLockObject::LockInstance hold(&rStandbyLock);
    if (inStandby.load()) {
        smTrace("Systems already in standby mode");
        forcedStandby.store(false);
        return false;
    }
    // A LUN the host has not seen at a start: the standby ends in a reboot.
    if (lunsChanged.load())
        forcedStandby.store(true);
    // A forced standby (also one forced while it runs) ignores the links.
    const auto linkAborts = [&] { return !ignoreTransports && !forcedStandby.load() && transportUp(); };
    const auto abort = [&] {
        smTrace("System standby ABORTED because transports up");
        answerWritesOnDisk(false);
        forcedStandby.store(false);
        return false;
    };

    smTrace("System standby waiting for J1");
    // From the drain on the battery may go off at any step: a write that
    // comes meanwhile is answered once on disk, not from its safe copy.
    answerWritesOnDisk(true);
    if (drainJ1(0, linkAborts) == Drain::Aborted) {
        restoreCoalescing();
        return abort();
    }
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    CalServ::GetInstance()->updateTime(long(now.tv_sec), false);
    smTrace("System standby has updated the time");
    J2Manager* j2 = J2Manager::GetInstance();
    j2->forceFlush(false);
    restoreCoalescing();
    smTrace("System standby has cleaned J1");

    // Work that must not have the disks go down under it ends first.
    const auto waitWhile = [&](bool (*busy)(), const char* text) {
        for (bool posted = false; !forcedStandby.load() && busy();) {
            if (!posted)
                post(text);
            posted = true;
            if (linkAborts())
                return false;
            waitSeconds(1);
        }
        return true;
    };
    if (!waitWhile([] { return HAManager::GetInstance()->mRebuildInProgress.load(); },
                   "SM::standby: waiting for layout to complete") ||
        !waitWhile(zoneCheckRunning, "SM::standby: waiting for the console's zone check to complete"))
        return abort();

    scrubsPausing();
    suspendScheduling();
    waitSeconds(QuiesceSeconds);
    bool clean = false;
    {
        ExtendingLockObject& dis = DiskPackManager::GetInstance()->diskInfo.globalDISLock;
        dis.LockExclusive();
        j2->forceFlush(false);
        clean = j2->journalsClean() && j1TagsAllocated() == 0;
        dis.LockRelease();
    }
    Sched::GetInstance()->resumeAllScheduling();
    if (packLoaded.load())
        saveState(IN_STANDBY, clean ? BAT_OFF : BAT_ON);

    suspendScheduling();
    waitSeconds(QuiesceSeconds);
    if (linkAborts()) {
        Sched::GetInstance()->resumeAllScheduling();
        scrubsResuming();
        if (packLoaded.load())
            saveState(RUNNING, BAT_ON);
        return abort();
    }

    // Slot events from here on are the slots going dark.
    ignoreHotPlug.store(true);
    inStandby.store(true);
    holdPackMetadata();
    j2->forceFlush(false);
    DiskPackManager::GetInstance()->flushDisks();
    batteryOffWhenClean();

    if (lunsChanged.load()) {
        smTrace("Rebooting because we have a new LUN");
        Reboot("New LUN present during standby");
    }
    SystemPolicy::GetInstance()->SetSysState(SYS_STATE_STANDBY);

    if (!forcedStandby.load()) {
        smTrace("Waiting " + std::to_string(kPowerDownWaitSeconds) + " seconds before power down disks");
        for (int i = 0; i < kPowerDownWaitSeconds && !forcedStandby.load(); ++i) {
            if (!ignoreTransports && transportUp()) {
                smTrace("Aborting because a transport came up ");
                resume(true);
                forcedStandby.store(false);
                return false;
            }
            waitSeconds(1);
        }
    }

    smTrace("System standby powering DOWN disks");
    powerDownDisks();
    smTrace("Informing PMU that the system is in standby");
    if (ovuSyscall(OVU_SYSCALL_PMU, kPmuEnterStandby) < 0)
        smPrint("PMU enter standby notification syscall failed\n");
    powerState.store(PowerStandbyComplete);
    smTrace("***** SYSTEM STANDBY COMPLETE *****");
    forcedStandby.store(false);
    return true;
}

void SystemManager::resume(bool aborted)
{
    if (powerState.load() == PowerOverTemp) {
        smTrace("System is in OVERTEMP, ignoring resume");
        return;
    }
    if (!inStandby.load()) {
        smTrace("System cannot be resumed, NOT IN STANDBY");
        return;
    }
    SystemPolicy::GetInstance()->SetSysState(SYS_STATE_RESUME);
    smTrace("*** TURNING PSRAM BATTERY POWER ON ***");
    setBattery(true);
    answerWritesOnDisk(false);
    if (!aborted)
        DiskPowerManager::GetInstance()->WakeupSystem(-1);
    ignoreHotPlug.store(false);
    // Disks may have been swapped while slot events were ignored: serving the
    // old pack from them would write over someone else's data. With no pack
    // loaded the answer is a change too, and the restart looks afresh.
    if (DiskPackManager::GetInstance()->diskPackChanged()) {
        smTrace("REBOOT INSTEAD OF RESUMING ... ");
        Reboot("Diskpack change detected during resume");
    }
    DiskPackManager::GetInstance()->diskInfo.globalDISLock.LockRelease();
    J2Manager::GetInstance()->buildListLock().LockRelease();
    inStandby.store(false);
    Sched::GetInstance()->resumeAllScheduling();
    scrubsResuming();
    if (packLoaded.load())
        saveState(RUNNING, BAT_ON);
    SystemPolicy::GetInstance()->resumeLEDs();
    powerState.store(PowerRunning);
    smTrace(aborted ? "***** SYSTEM STANDBY ABORTED *****" : "***** SYSTEM RESUME COMPLETE *****");
}

// ---- night mode ----

void SystemManager::toggleNightMode()
{
    nightMode.store(!nightMode.load());
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    dud->WakeDUD();
    EventManager::GetInstance()->NewEvent(eDUDWMark, false, static_cast<unsigned long>(dud->getWatermarkStatus()));
}

bool SystemManager::finishStandbyForStop()
{
    // The halt keeps the managers' locks, and its tags in the battery-backed
    // memory, until the power goes: the end of the run is that.
    if (powerState.load() == PowerOverTemp)
        return true;
    forcedStandby.store(true);
    // Kept to the end of the process: no standby starts after this one.
    rStandbyLock.Lock();
    forcedStandby.store(false);
    return inStandby.load();
}
