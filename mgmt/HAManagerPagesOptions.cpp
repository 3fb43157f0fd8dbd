// The option pages (capacity thresholds and unprotected space; redundancy,
// spin-down and volume management), the system information setting (clock,
// time zone, pack name) and the server's request timings.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "disk/DiskPowerMgr.h"
#include "include/SystemState.h"
#include "mgmt/HAMPageBytes.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAManager.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "system/CalServ.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace hampage;

namespace {

constexpr uint32_t kOptionsBytes = 13;
constexpr uint32_t kOptions2Bytes = 512;
constexpr uint32_t kSystemInfoBytes = 42;
constexpr uint64_t kDualRedundancy = 0x01;
constexpr uint64_t kIdleSpindown = 0x02;
constexpr uint64_t kManualVolumes = 0x04;
constexpr uint64_t kAdminAccount = 0x10;
// A clock move the event log is told of, in seconds.
constexpr long kClockMoveLogged = 3000;

void postEvent(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

ZoneTable& zoneTable() { return ZoneManager::GetInstance()->GetZoneTable(); }

uint32_t standbySeconds()
{
    return DiskPowerManager::GetInstance()->GetTimeToStandby() / uint32_t(sysClkRateGet());
}

long clockSeconds()
{
    struct timespec now {};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    return long(now.tv_sec);
}

} // namespace

StatusCode HAManager::GetOptions(ClientRequest& request, const uint8_t*)
{
    uint8_t* page = takeReplyBlocks(request, kReplyBlockBytes);
    request.resid = kReplyBlockBytes - kOptionsBytes;
    if (!packLoaded.load())
        return StatusCode::Success;
    const DiskUtilizationDaemon& dud = *DiskUtilizationDaemon::GetInstance();
    const uint32_t yellow = dud.mLowWatermark.load(), red = dud.mHighWatermark.load();
    page[0] = 0x7A;
    page[1] = 0x30;
    put<LE16>(page + 2, kOptionsBytes - 4);
    page[4] = uint8_t(yellow / 100);
    page[5] = uint8_t(red / 100);
    page[6] = (zoneTable().getOptions() & ZoneTable::SelfMirroringOption) ? 0x40 : 0;
    page[11] = uint8_t(yellow % 100);
    page[12] = uint8_t(red % 100);
    return StatusCode::Success;
}

// The thresholds change in memory only; nothing requires red above yellow.
StatusCode HAManager::SetOptions(ClientRequest& request, const uint8_t*)
{
    std::vector<uint8_t> data;
    if (!selectData(request, kOptionsBytes, data))
        return StatusCode::BadCommand;
    DiskUtilizationDaemon& dud = *DiskUtilizationDaemon::GetInstance();
    if (data[4] >= 1 && data[4] <= 99)
        dud.mLowWatermark.store(data[4] * 100u + (data[11] < 100 ? data[11] : 0));
    if (data[5] >= 1 && data[5] <= 100)
        dud.mHighWatermark.store(data[5] * 100u + (data[12] < 100 ? data[12] : 0));
    if (data[6] & 0xC0) {
        std::printf("HAM: Use of unprotected space being enabled\n");
        // The option is written to the zone table's copies: without a pack
        // they would land on disks whose pack did not load.
        if (packLoaded.load())
            zoneTable().SetUseSelfmirrored(true);
        else
            tracef(hostAppTraceVRBLFlow, "SetOptions: no pack loaded, unprotected space left as it is\n");
    }
    std::printf("DUD Thresholds: Yellow:%u, Red:%u\n", dud.mLowWatermark.load(), dud.mHighWatermark.load());
    return StatusCode::Success;
}

StatusCode HAManager::GetOptions2(ClientRequest& request, const uint8_t*)
{
    uint8_t* page = takeReplyBlocks(request, kOptions2Bytes);
    request.resid = 0;
    if (!packLoaded.load())
        return StatusCode::Success;
    page[0] = 0x7A;
    page[1] = 0x31;
    put<LE16>(page + 2, kOptions2Bytes - 4);
    uint64_t bits = 0;
    if (zoneTable().getOptions() & ZoneTable::DualRedundancyOption)
        bits |= kDualRedundancy;
    const uint32_t seconds = standbySeconds();
    if (seconds != 0)
        bits |= kIdleSpindown;
    if (!mAutoLunCreate.load())
        bits |= kManualVolumes;
    if (!adminUserName().empty())
        bits |= kAdminAccount;
    put64(page + 4, bits);
    put16(page + 12, uint16_t((seconds + 59) / 60));
    return StatusCode::Success;
}

// Each option's event text goes to the log before its change is made.
StatusCode HAManager::SetOptions2(ClientRequest& request, const uint8_t*)
{
    if (!packLoaded.load()) {
        tracef(hostAppTraceVRBHFlow, "SetOptions2 Exit: DiskPackNotLoaded\n");
        return StatusCode::DiskNotReady;
    }
    std::vector<uint8_t> data;
    if (!selectData(request, kOptions2Bytes, data))
        return StatusCode::BadCommand;
    const uint64_t bits = be64(data.data() + 4);

    const bool dual = (bits & kDualRedundancy) != 0;
    if (dual != ((zoneTable().getOptions() & ZoneTable::DualRedundancyOption) != 0)) {
        postEvent(std::string("HAM: Use of Dual Disk Redundancy is being ") + (dual ? "enabled" : "disabled"));
        zoneTable().SetDualRedundancyMode(dual);
    }

    const uint32_t seconds = (bits & kIdleSpindown) ? be16(data.data() + 12) * 60u : 0;
    if (seconds != standbySeconds()) {
        if (seconds == 0)
            postEvent("HAM: Disk idle spindown is being disabled");
        else
            postEvent("HAM: Disk idle spindown time is being changed to " + std::to_string(seconds / 60) + " minutes");
        SetSpindownTime(seconds);
    }

    const bool manual = (bits & kManualVolumes) != 0;
    if (manual != !mAutoLunCreate.load()) {
        postEvent(std::string("HAM: Manual Volume Management is being ") + (manual ? "enabled" : "disabled"));
        mAutoLunCreate.store(!manual);
        saveState();
    }
    return StatusCode::Success;
}

StatusCode HAManager::SetSystemInfo(ClientRequest& request, const uint8_t*)
{
    std::vector<uint8_t> data;
    if (!selectData(request, kSystemInfoBytes, data))
        return StatusCode::BadCommand;
    const long before = clockSeconds();
    const int16_t offset = int16_t(be16(data.data() + 8));
    SetGMTOffset(offset);
    // The clock runs on local time.
    const long local = long(be32(data.data() + 4)) + long(offset) * 60;
    const struct timespec set = {time_t(local), 0};
    if (ovuClockSettime(OVU_CLOCK_REALTIME, &set) != 0)
        std::printf("Unable to set the clock: %s\n", std::strerror(errno));
    else
        CalServ::GetInstance()->updateTime(local, true);
    const long after = clockSeconds();
    const long moved = after > before ? after - before : before - after;
    if (!hostTimeSet.load() || moved > kClockMoveLogged) {
        // Signed hours and minutes: -90 minutes is -1h-30m.
        char zone[32];
        std::snprintf(zone, sizeof zone, "%s%dh%dm", offset >= 0 ? "+" : "", offset / 60, offset % 60);
        postEvent("HAM: OVU Time set by host at uptime: " + SystemManager::GetInstance()->getUptimeString() +
                  ". TimeZone is (GMT " + zone + ") ");
    }
    hostTimeSet.store(true);
    if (ovuSyscall(OVU_SYSCALL_SET_HARDWARE_CLOCK) < 0)
        HAM_ERROR("Failed to set hardware RTC time");
    if (packLoaded.load()) {
        DiskPackManager& dpm = *DiskPackManager::GetInstance();
        char current[33] = {};
        char wanted[33] = {};
        std::memcpy(wanted, data.data() + 10, 32);
        if (dpm.getDiskPackName(current, 32) == StatusCode::Success && std::strncmp(current, wanted, 32) != 0) {
            tracef(hostAppTraceVRBLFlow, "SetSystemInfo: New disk pack name = [%s]\n", wanted);
            const StatusCode status = dpm.setDiskPackName(wanted);
            if (status != StatusCode::Success)
                HAM_ERROR("SetSystemInfo: Failed to set pack name [%s] %d", wanted, status.value());
        }
    }
    return StatusCode::Success;
}

HAManager::Timing HAManager::pageTiming(uint8_t code)
{
    switch (code) {
    case 0x09: return StatusPage;
    case 0x02: return CapacityPage;
    case 0x05: return SystemPage;
    case 0x03: return SlotPage;
    case 0x01: return ConfigPage;
    case 0x11: return DiskPackPage;
    default: return TimingCount;
    }
}

void HAManager::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    if (!reset)
        out << "HAManager Request timings:" << std::endl;
    PerfInfoOf(out,
               {{"All HAM request timings:", &requestTimings[AllRequests]},
                {"HAM GetStatus timings:", &requestTimings[StatusPage]},
                {"HAM GetCapacity timings:", &requestTimings[CapacityPage]},
                {"HAM GetSystem timings:", &requestTimings[SystemPage]},
                {"HAM GetSlot timings:", &requestTimings[SlotPage]},
                {"HAM GetConfig timings:", &requestTimings[ConfigPage]},
                {"HAM DiskPack timings:", &requestTimings[DiskPackPage]}},
               brief, reset);
}
