// The ends of a run: the over-temperature halt, power off (the power switch,
// the host's or the console's request) and the orderly reboot.

#include "system/SystemManager.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "disk/DiskManager.h"
#include "include/AssertReport.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "sim/PanelDefs.h"
#include "sim/platform.h"
#include "system/SystemPolicy.h"
#include "system/SystemPowerSteps.h"

using namespace powersteps;

namespace {

constexpr int kPmuCutPower = 0;
constexpr int kPmuPowerOff = 6;
constexpr int kRebootPriority = 90;
constexpr int kOverTempDrainSeconds = 60;
constexpr int kOverTempQuiesceSeconds = 60;

// Runs step on a task of its own and waits for it at most `seconds`; false
// when it has not ended by then (it goes on by itself).
bool boundedStep(const char* name, int seconds, std::function<void()> step)
{
    struct Shared
    {
        SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        ~Shared() { semDelete(done); }
    };
    auto shared = std::make_shared<Shared>();
    const TASK_ID task = taskSpawnFunction(name, 100, VX_FP_TASK, 65536, [shared, step] {
        step();
        semGive(shared->done);
    });
    if (task == TASK_ID(ERROR) || task == 0) {
        step();
        return true;
    }
    return semTake(shared->done, seconds * sysClkRateGet()) == OK;
}

} // namespace

// ---- over-temperature halt ----

bool SystemManager::overTempHalt()
{
    powerState.store(PowerOverTemp);
    disableTransport();
    SystemPolicy::GetInstance()->SetLEDOverTemp(true);
    post("******** HALTING SYSTEM DUE TO OVERTEMP CONDITION ********");
    std::string temps = "Disk temps ";
    DiskManager* dm = DiskManager::GetInstance();
    for (uint16_t slot = 0; slot < DiskManager::NumSlots; ++slot) {
        if (slot != 0)
            temps += '/';
        temps += std::to_string(unsigned(dm->GetCachedTemperature(slot)));
    }
    post(temps + "C");

    // Overheated disks do not wait for ever: after a minute the halt goes on.
    const Drain drained = drainJ1(kOverTempDrainSeconds, [] { return false; });
    restoreCoalescing();
    if (drained == Drain::Empty)
        smTrace("Over temp processing has cleaned J1");
    else
        smTrace("OverTempHalt::Quiesce " + std::to_string(j1TagsAllocated()) +
                " J1 Tags still remain allocated, proceeding anyways .....");

    // The journal's flush, the locks and the disks' flush wait for writes
    // that may never end on failing disks: they run on a task of their own,
    // and the halt goes on without them after a minute. The battery goes off
    // only once they have found nothing left in the memory it keeps.
    const bool quiesced = boundedStep("tOverTemp", kOverTempQuiesceSeconds, [] {
        J2Manager* j2 = J2Manager::GetInstance();
        j2->forceFlush(false);
        suspendScheduling();
        waitSeconds(QuiesceSeconds);
        holdPackMetadata();
        j2->forceFlush(false);
        batteryOffWhenClean();
        smTrace("OverTempHalt: Flush all disks .....");
        DiskPackManager::GetInstance()->flushDisks();
    });
    if (!quiesced)
        smTrace("OverTempHalt: journal and disk flushes still running, battery left on, proceeding anyways .....");

    smTrace("OverTempHalt: power off all disks .....");
    ignoreHotPlug.store(true);
    powerDownDisks();
    smTrace("***** SYSTEM OVERTEMP SHUTDOWN COMPLETE *****");
    return true;
}

// ---- power off ----

void SystemManager::powerSwitchShutdown()
{
    // No host write may come after the standby's drain: the power goes next.
    disableTransport();
    post("Power switch shutdown request : SYSTEM SHUTTING DOWN");
    // Found at the next start when the shutdown never completes.
    SetLastRebootReason("Power switch shutdown request FAILED");
    rebootReasonStored.store(true);
    const int notice = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    if (notice >= 0) {
        ovuIoctl(notice, OVU_IOCTL_POWER_SWITCH_NOTICE, intptr_t(4));
        ovuClose(notice);
    }
    if (!inStandby.load())
        SystemPolicy::GetInstance()->SetSysState(SYS_STATE_POWER_SWITCH);
    standby(false, true);
    SetLastRebootReason("Power switch shutdown request completed");
    smTrace("Disabling console redirection to the memory buffer, then clearing it");
    clearConsoleBufferOrSay("SM::powerSwitchShutdown Failed to clear PM output buffer prior to clean shutdown\n");
    smTrace("System shutdown complete - turning off power");
    taskDelay(sysClkRateGet() / 10);
    std::cout.flush();
    if (ovuSyscall(OVU_SYSCALL_PMU, kPmuCutPower) >= 0)
        smTrace("Waiting for power to go...");
    else
        smPrint("System power off syscall failed - entering spinloop until the PMU times out and turns off the power\n");
    for (;;)
        taskDelay(sysClkRateGet());
}

void SystemManager::safeShutdown()
{
    smTrace("SAFE SHUTDOWN OF OVU INITIATED ... disabling transports");
    disableTransport();
    post("Safe Shutdown initiated");
    smTrace("... forcing standby");
    sysShutdown();
}

void SystemManager::sysShutdown()
{
    smTrace("SYSTEM SHUTDOWN OF OVU INITIATED");
    standby(false, true);
    taskDelay(sysClkRateGet() / 10);
    smTrace("Disabling console redirection to the memory buffer, then clearing it");
    clearConsoleBufferOrSay("SM::safeShutdown Failed to clear PM output buffer prior to clean shutdown\n");
    smTrace("Requesting PMU to turn off the system power");
    std::cout.flush();
    if (ovuSyscall(OVU_SYSCALL_PMU, kPmuPowerOff) < 0) {
        smPrint("PMU powerdown request syscall failed\n");
        return;
    }
    smTrace("Waiting for PMU to turn off the system power");
    for (;;)
        taskDelay(sysClkRateGet());
}

// ---- reboot ----

void SystemManager::safeReboot(const char* reason)
{
    smTrace("SAFE REBOOT OF OVU INITIATED ... disabling transports");
    disableTransport();
    smTrace("... forcing standby");
    standby(false, true);
    smTrace("REBOOTING ... see you on the other side ... ");
    Reboot(reason);
}

void SystemManager::Reboot(const char* reason) const
{
    if (!reason)
        reason = "";
    taskPrioritySet(taskIdSelf(), kRebootPriority);
    std::cout << "System reboot initiated by RTP, rebootReason='" << reason << "'" << std::endl;

    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d %H:%M ", &local);
    const std::string text = (std::string(stamp) + reason).substr(0, RebootReasonChars);
    SetLastRebootReason(text.c_str());
    rebootReasonStored.store(true);

    // Past the disk queues: whatever sits in them is lost with the restart anyway.
    DiskManager::GetInstance()->FlushAllDisksBypassQueue();
    clearConsoleBufferOrSay("SM::Reboot Failed to clear PM output buffer prior to clean reboot\n");

    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // The board restarts: the process ends here and its launcher starts it again.
    ovuSyscall(OVU_SYSCALL_RESTART);
    reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "Reboot", "false");
}

