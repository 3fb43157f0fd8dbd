#include "system/SystemManager.h"
#include "cat/CATManager.h"
#include "include/DrivePackInfo.h"

#include "disk/DiskLBAMetaDataTracker.h"
#include "host/HRManager.h"
#include "system/DiskUtilizationDaemon.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerMgr.h"
#include "mgmt/ConsoleNumber.h"
#include "util/ConsoleCommand.h"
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

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr int kVersionBuild = 0;
constexpr const char* kVersionRelease = "dev";
// The stand-in has no board model of its own to ask for.
constexpr const char* kBoardModel = "sim";

#if defined(__clang__)
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "c++";
#endif

// "Mar 5 2026,09:04:07" from the compiler's "Mar  5 2026" and "09:04:07".
std::string buildDate()
{
    char month[4] = {};
    int day = 0;
    int year = 0;
    std::sscanf(__DATE__, "%3s %d %d", month, &day, &year);
    std::ostringstream os;
    os << month << ' ' << day << ' ' << year << ',' << __TIME__;
    return os.str();
}

std::string version()
{
    std::ostringstream os;
    os << kVersionMajor << '.' << kVersionMinor << '.' << kVersionBuild << '(' << kVersionRelease
       << ')' << " NODEBUG BUILD" << ' ' << '(' << kCompiler << ')' << ' ' << '(' << kBoardModel << ')';
    return os.str();
}

} // namespace

SystemManager* SystemManager::GetInstance()
{
    static SystemManager instance;
    return &instance;
}

SystemManager::SystemManager()
    : buildDateString(buildDate()), versionString(version()), rStandbyLock("rStandbyLock", 26)
{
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
    return nightMode.load(std::memory_order_relaxed) && DiskUtilizationDaemon::GetInstance()->getWatermarkStatus() == 0;
}

bool SystemManager::diskStandbyAllowed() const
{
    return !HRManager::GetInstance()->isEsataUp();
}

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
    uptimeString.assign(FormatUptime(getTimeSecond()));
    return uptimeString;
}

int SystemManager::ControlWvLogging(uint32_t on)
{
    return static_cast<int>(ovuSyscall(OVU_SYSCALL_WV_LOGGING, on));
}

namespace {

int injectErrorUsage(std::ostream& out)
{
    out << "Usage: injectError read|write <slot 0-4> | injectError <slot 0-4> spill" << std::endl;
    return -1;
}

bool slotArgument(const char* word, uint16_t& slot)
{
    char* end = nullptr;
    const uint64_t v = consoleStrtoull(word, &end, 10);
    if (end == word || *end != '\0' || v >= uint64_t(DiskManager::NumSlots))
        return false;
    slot = uint16_t(v);
    return true;
}

// "injectError read|write <slot>": the next read or write of that slot fails.
// "injectError <slot> spill": one merged write of that journalette's next spill fails.
int injectErrorCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 3)
        return injectErrorUsage(out);
    uint16_t slot = 0;
    if (std::string(argv[2]) == "spill") {
        if (!slotArgument(argv[1], slot))
            return injectErrorUsage(out);
        J2Manager::GetInstance()->armSpillErrorInjection(slot);
        return 0;
    }
    const std::string what = argv[1];
    if ((what != "read" && what != "write") || !slotArgument(argv[2], slot))
        return injectErrorUsage(out);
    const bool read = what == "read";
    out << "Injecting " << (read ? "READ " : "WRITE ") << "error into disk " << slot << std::endl;
    if (read)
        DiskManager::GetInstance()->SetOneShotReadError(slot);
    else
        DiskManager::GetInstance()->SetOneShotWriteError(slot);
    return 0;
}

ConsoleCommand injectErrorCommand("injectError", "Inject a read / write error", injectErrorCommandHandler);

} // namespace
