// The system's standby and resume, as far as the disks and the journal go.
#include "system/SystemManager.h"

#include <iostream>

#include "disk/DiskPowerMgr.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "include/AssertReport.h"
#include "util/Trace.h"

namespace {

void smTrace(const char* text)
{
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        coutTrace << text << std::endl;
}

} // namespace

bool SystemManager::standby(bool, bool forced)
{
    if (powerState.load() == PowerOverTemp) {
        smTrace("System is in OVERTEMP, ignoring standby");
        return false;
    }
    if (forced)
        smTrace("System standby being set into forced shutdown mode");
    ReentrantLockObject::LockInstance hold(&rStandbyLock);
    if (inStandby.load()) {
        smTrace("Systems already in standby mode");
        return false;
    }
    inStandby.store(true);
    // Nothing the journal holds may be left behind when the slots go dark.
    J2Manager::GetInstance()->forceFlush(false);
    if (packLoaded.load())
        DiskPackManager::GetInstance()->flushDisks();
    smTrace("System standby powering DOWN disks");
    // The slots going dark post removals that mean nothing.
    ignoreHotPlug.store(true);
    DiskPowerManager* dpm = DiskPowerManager::GetInstance();
    dpm->SetSystemState(DiskPowerManager::Standby);
    dpm->SetSystemState(DiskPowerManager::PoweredDown);
    powerState.store(PowerStandbyComplete);
    smTrace("***** SYSTEM STANDBY COMPLETE *****");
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
    if (!aborted) {
        DiskPowerManager::GetInstance()->WakeupSystem(-1);
        // Disks may have been swapped while the slots had no power: serving
        // the old pack from them would write over someone else's data. With
        // no pack loaded the answer is a change too, and the restart looks
        // at whatever disks are there now.
        if (DiskPackManager::GetInstance()->diskPackChanged())
            Reboot("Diskpack change detected during resume");
    }
    inStandby.store(false);
    ignoreHotPlug.store(false);
    powerState.store(PowerRunning);
    smTrace(aborted ? "***** SYSTEM STANDBY ABORTED *****" : "***** SYSTEM RESUME COMPLETE *****");
}

void SystemManager::doSmEvent(EVENT_TYPE type, void*, unsigned long datum, void*)
{
    OVU_ASSERT(type == eSysMgr);
    if (datum <= 1)
        GetInstance()->transportStateChangeEventHandler(int(datum));
}

void SystemManager::transportStateChangeEventHandler(int) {}

void SystemManager::safeShutdown()
{
    sysShutdown();
}

void SystemManager::sysShutdown()
{
    standby(false, true);
}

void SystemManager::safeReboot(const char* reason)
{
    standby(false, true);
    Reboot(reason);
}

void SystemManager::toggleNightMode()
{
    processSpecialPurposeBits(0x20);
}
