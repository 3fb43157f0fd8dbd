// The over-temperature halt and the power switch.

#include "system/SystemManager.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "disk/DiskManager.h"
#include "disk/DiskPowerMgr.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "system/SystemPolicy.h"
#include "util/Trace.h"

namespace {

void post(const std::string& text)
{
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

void trace(const std::string& text)
{
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        coutTrace << text << std::endl;
}

// Journals written out and the drives' caches flushed, then every slot's
// power off. Slot events from here on mean nothing.
void quiesceAndPowerOff(const char* who)
{
    J2Manager* j2 = J2Manager::GetInstance();
    j2->forceFlush(false);
    if (!j2->journalsClean())
        trace("J2 has DIRTY journals, leaving battery on");
    trace(std::string(who) + ": Flush all disks .....");
    DiskManager::GetInstance()->FlushAllDrives();
    trace(std::string(who) + ": power off all disks .....");
    SystemManager::GetInstance()->ignoreHotPlug.store(true);
    DiskPowerManager* pm = DiskPowerManager::GetInstance();
    pm->SetSystemState(DiskPowerManager::Standby);
    pm->SetSystemState(DiskPowerManager::PoweredDown);
}

} // namespace

bool SystemManager::overTempHalt()
{
    powerState.store(PowerOverTemp);
    SystemPolicy::GetInstance()->SetLEDOverTemp(true);
    post("******** HALTING SYSTEM DUE TO OVERTEMP CONDITION ********");
    quiesceAndPowerOff("OverTempHalt");
    trace("***** SYSTEM OVERTEMP SHUTDOWN COMPLETE *****");
    return true;
}

void SystemManager::powerSwitchShutdown()
{
    post("Power switch shutdown request : SYSTEM SHUTTING DOWN");
    // Found at the next start when the shutdown never completes.
    SetLastRebootReason("Power switch shutdown request FAILED");
    rebootReasonStored.store(true);
    quiesceAndPowerOff("PowerSwitchShutdown");
    SetLastRebootReason("Power switch shutdown request completed");
    trace("System shutdown complete - turning off power");
    std::cout.flush();
    std::fflush(nullptr);
    // On the stand-in the power going is the process ending for good.
    std::_Exit(0);
}
