// Reboot, factory reset and the timer that lets the answer leave first.

#include "mgmt/HAManager.h"

#include <cstdio>

#include <string>

#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "include/SystemState.h"
#include "pack/EventLogManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"
#include "mgmt/HAMTraces.h"
#include "platform/FlashConfigData.h"
#include "sim/platform.h"
#include "system/SystemManager.h"
#include "util/Trace.h"

namespace {

constexpr const char* kFormatOnStart = "/RFA/FormatOnStart";
constexpr int kRebootPriority = 100;
constexpr size_t kRebootStack = 65536;

struct TimerJob
{
    void (*routine)(int);
    int argument;
};

// On "tTimerSvc": the routine runs on a task of its own, so that a reboot's
// standby never holds up the timers other services use.
void timerFired(OVU_TIMER_ID, _Vx_usr_arg_t arg)
{
    const TimerJob job = *reinterpret_cast<const TimerJob*>(arg);
    if (taskSpawnFunction("tHAMReboot", kRebootPriority, VX_FP_TASK, kRebootStack,
                          [job] { job.routine(job.argument); }) == ERROR)
        tracef(defaultTraceErrorFlow, "%s:%u HAM::scheduleOperation:FAILED to start the task\n", __FILE__,
               unsigned(__LINE__));
}

} // namespace

void HAManager::scheduleOperation(uint32_t delaySeconds, void (*routine)(int), uint32_t argument, int* timer)
{
    ovuSigevent event{OVU_SIGEV_SIGNAL, 14, 1};
    OVU_TIMER_ID id = 0;
    if (ovuTimerCreate(OVU_CLOCK_REALTIME, &event, &id) != 0) {
        tracef(defaultTraceErrorFlow, "%s:%u HAM::scheduleOperation:FAILED to create timer\n", __FILE__, unsigned(__LINE__));
        return;
    }
    // Kept as long as the timer: neither is ever deleted.
    auto* job = new TimerJob{routine, int(argument)};
    if (ovuTimerConnect(id, timerFired, reinterpret_cast<_Vx_usr_arg_t>(job)) != 0) {
        tracef(defaultTraceErrorFlow, "%s:%u HAM::scheduleOperation:FAILED to connect timer\n", __FILE__, unsigned(__LINE__));
        return;
    }
    ovuItimerspec when{};
    when.it_value.tv_sec = time_t(delaySeconds);
    if (ovuTimerSettime(id, 0, &when, nullptr) != 0)
        tracef(defaultTraceErrorFlow, "%s:%u HAM::scheduleOperation:FAILED to start timer\n", __FILE__, unsigned(__LINE__));
    if (timer != nullptr)
        *timer = id;
}

void HAManager::Reboot(int)
{
    std::puts("HAManager::Reboot called.");
    std::fflush(stdout);
    SystemManager::GetInstance()->safeReboot("HAM initiated reboot");
}

void HAManager::ClearDiskReboot(int)
{
    SystemManager::GetInstance()->Reboot("Software initiated cleardisk");
}

bool HAManager::createFormatOnStart()
{
    const int fd = ovuOpen(kFormatOnStart, OVU_O_WRONLY | OVU_O_CREAT | OVU_O_SYNC);
    if (fd < 0) {
        coutTrace << "OVU_SYSOPID_FORMAT_OVU: Creation of file /RFA/FormatOnStart failed" << std::endl;
        return false;
    }
    ovuClose(fd);
    return true;
}

StatusCode HAManager::factoryReset()
{
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    uint32_t demo = 0, scale = 300, maxLun = 2, clear = 0;
    flash.GetValueUint32(FlashConfigData::DemoMode, demo);
    flash.GetValueUint32(FlashConfigData::ScaleFactor, scale);
    flash.GetValueUint32(FlashConfigData::MaxLunSize, maxLun);
    flash.GetValueUint32(FlashConfigData::ClearDisk, clear);
    flash.DeleteConfigFile();
    if (demo != 0) {
        flash.SetValueUint32(FlashConfigData::DemoMode, (unsigned long)demo);
        flash.SetValueUint32(FlashConfigData::ScaleFactor, (unsigned long)scale);
        flash.SetValueUint32(FlashConfigData::MaxLunSize, (unsigned long)maxLun);
        flash.SetValueUint32(FlashConfigData::ClearDisk, (unsigned long)clear);
    }
    if (DiskManager::GetInstance()->GetDiskWWNMap().empty()) {
        tracef(hostAppTraceAllInfo, "OVU_SYSOPID_FORMAT_OVU: no disks, just clearing flash.\n");
        scheduleOperation(1, &HAManager::Reboot, 0, &operationTimer);
        return StatusCode::Success;
    }
    createFormatOnStart();
    scheduleOperation(1, &HAManager::ClearDiskReboot, 0, &operationTimer);
    return StatusCode::Success;
}

StatusCode HAManager::resizeLuns(uint32_t requested)
{
    tracef(hostAppTraceVRBMFlow, "New LUN size : %u\n", requested);
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    uint32_t current = 0;
    flash.GetValueUint32(FlashConfigData::MaxLunSize, current);
    // 2^31 sectors of 512 bytes make a TiB.
    const uint64_t packTiB = (SystemDrivePackInfo.GetMaxDefaultLBA() + (1ull << 31) - 1) >> 31;
    auto post = [](const std::string& text) {
        if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
            log->PostEvent(text.c_str());
    };
    const std::string from = std::to_string(current), to = std::to_string(requested);
    if (requested == current && requested == packTiB) {
        post("HostAppManager: resize LUNs from " + from + "TiB to " + to + "TiB ignored because no change was required!");
        return StatusCode::Success;
    }
    // The pack's dual-redundancy choice outlives the reformat.
    IOTracker iot(IOTracker::READ_ONLY);
    const bool ddr = ZoneManager::GetInstance()->DualRedundancyEnabled(iot);
    iot.commitIfDirty();
    if (ddr)
        coutTrace << "Saving DDR enabled state over the reformat cleardisk" << std::endl;
    flash.SetValueUint32(FlashConfigData::DDRMode, (unsigned long)(ddr ? 1 : 0));
    flash.SetValueUint32(FlashConfigData::MaxLunSize, (unsigned long)requested);
    if (requested != packTiB) {
        createFormatOnStart();
        post("HostAppManager: resizing LUNs from " + from + "TiB to " + to + "TiB and rebooting!");
        scheduleOperation(1, &HAManager::Reboot, 0, &operationTimer);
        return StatusCode::Success;
    }
    post("HostAppManager:: resize LUNs to " + std::to_string(packTiB) + "TiB: Flash value updated from " + from +
         " TiB, but no reboot needed as diskpack correct!\n");
    return StatusCode::Success;
}
