/*
 * Holds the single SystemManager object and a few small services that other layers ask of it. The
 * SystemState functions here forward to that object, so code that knows just the base class still
 * reaches the reboot and shutdown paths. The constructor opens the register device once; the time
 * base and the boot sequence share that descriptor until the destructor closes it.
 */
#include "system/SystemManager.h"
#include "cat/CATManager.h"
#include "include/DrivePackInfo.h"

#include "disk/DiskLBAMetaDataTracker.h"
#include "host/HRManager.h"
#include "system/DiskUtilizationDaemon.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerMgr.h"
#include "pack/EventLogManager.h"
#include "pack/DiskPackManager.h"
#include "cat/ClusterManager.h"
#include "pack/ErrorMan.h"
#include "pack/J2Manager.h"
#include "pack/Zone0InfoTable.h"
#include "host/HostLbaTracker.h"
#include "host/Dispatcher.h"
#include "host/J1Tag.h"
#include "host/WriteJournal.h"
#include "host/TopEnd.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "platform/FlashConfigData.h"
#include "platform/nvram.h"
#include "system/SystemPolicy.h"
#include "system/VersionReport.h"
#include "system/scheduler/Sched.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"
#include "zone/DataScrubber.h"
#include "util/EventManager.h"
#include "system/CalServ.h"
#include "cat/Defragmenter.h"
#include "mgmt/HAManager.h"
#include "util/Trace.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

SystemManager* SystemManager::GetInstance()
{
    // Built by the first caller, with the language making concurrent first calls wait. The
    // constructor must therefore not reach GetInstance() again, directly or through a callee.
    static SystemManager instance;
    return &instance;
}

SystemState* SystemState::GetInstance()
{
    return SystemManager::GetInstance();
}

void SystemState::Reboot(const char* reason) const
{
    SystemManager::GetInstance()->Reboot(reason);
}

void SystemState::nonViableDiskPack(const std::string& reporter) const
{
    SystemManager::GetInstance()->nonViableDiskPack(reporter);
}

void SystemState::powerSwitchShutdown()
{
    SystemManager::GetInstance()->powerSwitchShutdown();
}

MapHostCache* SystemManager::mapHostCache() const
{
    return pHostLbaCacheTracker;
}

SystemManager::SystemManager() : rStandbyLock("rStandbyLock", 26)
{
    buildDateString = firmwareBuildDate();
    versionString = firmwareVersion();
    uptimeString.reserve(80);
    registerFd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    // The time base sends its requests on our descriptor.
    if (registerFd >= 0)
        setRegisterDeviceFd(registerFd);
}

SystemManager::~SystemManager()
{
    if (registerFd >= 0)
        ovuClose(registerFd);
}

bool SystemManager::getNightMode() const
{
    // Relaxed order is enough because the flag guards no other data. A nonzero watermark status
    // overrides night mode while it lasts and leaves the flag set.
    return nightMode.load(std::memory_order_relaxed) && DiskUtilizationDaemon::GetInstance()->getWatermarkStatus() == 0;
}

bool SystemManager::diskStandbyAllowed() const
{
    return !HRManager::GetInstance()->isEsataUp();
}

// Takes the units off from the largest down. 3605 gives "1 hrs, 0 mins, 5 secs": days are skipped,
// but the zero minutes are printed because something already stands before them.
std::string SystemManager::FormatUptime(uint64_t secs)
{
    const uint64_t days = secs / 86400;
    secs %= 86400;
    const uint64_t hrs = secs / 3600;
    secs %= 3600;
    const uint64_t mins = secs / 60;
    secs %= 60;

    // A unit is left out while it and every larger one are zero.
    char buffer[80] = {};
    size_t len = 0;
    auto piece = [&](const char* format, uint64_t value) {
        if ((value != 0 || len > 0) && len < sizeof(buffer)) {
            int n = std::snprintf(buffer + len, sizeof(buffer) - len, format, static_cast<int>(value));
            // snprintf returns the length it wanted, which may exceed what fitted, so the length
            // is held to the last byte of the buffer.
            if (n > 0)
                len = std::min(sizeof(buffer) - 1, len + static_cast<size_t>(n));
        }
    };
    piece("%d days, ", days);
    piece("%d hrs, ", hrs);
    piece("%d mins, ", mins);
    piece("%d secs", secs);
    return buffer;
}

const std::string& SystemManager::getUptimeString()
{
    // The returned reference is to this member, so a later call changes the text a caller still
    // holds.
    uptimeString.assign(FormatUptime(getTimeSecond()));
    return uptimeString;
}

int SystemManager::ControlWvLogging(uint32_t on)
{
    return static_cast<int>(ovuSyscall(OVU_SYSCALL_WV_LOGGING, on));
}

