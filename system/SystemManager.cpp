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

// Start-up progress, in place of the front panel.
Trace smTraceCheckpoint("sm", "checkpoint", "flow", true);

constexpr int kSyscallRestart = 0x1A42;
constexpr int kRebootPriority = 90;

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

namespace {

// A start-up step: its checkpoint on success, its failure line otherwise.
// A failure says why when the step can tell.
bool startStep(const char* name, bool passed, const std::string& why = "")
{
    std::cout << name << (passed ? " Initialize passed" : " Initialize failed") << (passed || why.empty() ? "" : ": ")
              << (passed ? "" : why) << std::endl;
    return passed;
}

bool startStep(const char* name, StatusCode rc, const std::string& why = "")
{
    return startStep(name, rc == StatusCode::Success, why);
}

// A start-up switch of the flash settings, announced when it departs from its default.
bool flashSwitch(const char* key, unsigned long byDefault, const char* whenSet)
{
    unsigned long value = byDefault;
    FlashConfigData::GetInstance()->GetValueUint32(key, value);
    bool on = value != 0;
    if (on != (byDefault != 0))
        std::cout << whenSet << std::endl;
    return on;
}

} // namespace

// The start-up sequence, as far as the system's managers exist: each step runs
// in its fixed place and a failed step ends start-up.
bool SystemManager::Initialize(bool clearDisk, bool, bool, bool)
{
    if (m_initialized)
        return true;
    m_initialized = true;

    // Before anything measures time.
    enableOnProcTime();

    noHost = flashSwitch("nohost", 0, "Host connection bringup DISABLED");
    hostReadOnly = flashSwitch("hreadonly", 0, "Host READ-ONLY mode");
    diskReadOnly = flashSwitch("readonly", 0, "READ-ONLY mode");
    allowBgThreads = !flashSwitch("nobgthreads", 0, "Background threads DISABLED");
    gt2TBSupport = flashSwitch("gt2tbsupport", 1, ">2TB support DISABLED");

    // The singletons, in their construction order.
    pSched = Sched::GetInstance();
    pEventManager = EventManager::GetInstance();
    pDiskManager = DiskManager::GetInstance();
    pHRManager = HRManager::GetInstance();
    nvram::GetInstance();
    pJ2Manager = J2Manager::GetInstance();

    // Before any record is checked.
    InitCRC();
    // Before the transport's receive threads take their first command.
    createHostRequestPool();

    EventManager::GetInstance()->Initialize();  // its result is not tested
    // The calendar posts due alarms as events from here on.
    CalServ::GetInstance()->Initialize();
    // The management side follows rebuilds from their first event on.
    HAManager::GetInstance()->Initialize();

    if (!pEventLog)
        pEventLog = new EventLogManager;
    startStep("EventLogManager", pEventLog->Initialize(4, "EventLog", "/RFA/eventLog"));
    if (!pDiskLog)
        pDiskLog = new EventLogManager;
    pDiskLog->Initialize(12, "DiskLog ", "");

    const StatusCode nv = nvram::GetInstance()->Initialize(clearDisk);
    if (!startStep("NVRAM", nv, nvram::GetInstance()->failure()))
        return false;
    if (!startStep("J2Manager", J2Manager::GetInstance()->Initialize()))
        return false;
    // The host request manager and its transport, before any disk is touched.
    if (!startStep("HRManager", HRManager::GetInstance()->Initialize()))
        return false;
    if (!startStep("DiskManager", DiskManager::GetInstance()->Initialize()))
        return false;
    if (!startStep("DiskPackManager", DiskPackManager::GetInstance()->Initialize()))
        return false;
    if (!startStep("EPM", ErrorPolicy::GetInstance()->Initialize()))
        return false;
    // The error policy's limits, before any pack is loaded.
    SystemPolicy::GetInstance()->Initialize();
    SystemPolicy::GetInstance()->WatchRebuilds();
    if (!startStep("RegionManager", RegionManager::GetInstance()->Initialize()))
        return false;
    // The zone manager's defaults and its writer-waiter slots.
    if (!startStep("ZoneManager", ZoneManager::GetInstance()->Initialize()))
        return false;
    // The repair and copy threads, after the zone manager they work on.
    if (!startStep("LayoutManager", LayoutManager::GetInstance()->Initialize()))
        return false;
    // The thin-provisioning map, after the cluster manager.
    if (!startStep("CATManager", CATManager::GetInstance()->Initialize()))
        return false;
    // The defragmenter's thread, which waits until a pack gives it a policy.
    if (!startStep("Defragmenter", Defragmenter::GetInstance()->Initialize()))
        return false;
    // The host I/O path, after the map it writes through.
    startHostPath();
    if (!startStep("J1tag", J1Tag::GetInstance()->Initialize(false)))
        return false;
    if (!startStep("TopEnd", TopEnd::GetInstance()->Initialize()))
        return false;
    if (!startStep("Writejournal", WriteJournal::GetInstance()->Initialize()))
        return false;
    if (!startStep("Dispatcher", Dispatcher::GetInstance()->Initialize()))
        return false;
    // The scrubs' threads and console command.
    if (!startStep("DataScrubber", DataScrubber::GetInstance()->Initialize()))
        return false;

    // The caches, each only when not made yet; the disk sector cache first.
    if (!pDiskLBAMetaDataTracker)
        pDiskLBAMetaDataTracker = new DiskLBAMetaDataTracker;
    if (!pRegionMetaDataTracker)
        pRegionMetaDataTracker = new RegionMetaDataTracker;
    if (!pZoneMetaDataTracker)
        pZoneMetaDataTracker = new ZoneMetaDataTracker;
    if (!pHostLbaCacheTracker)
        pHostLbaCacheTracker = new HostLbaTracker;
    bootCheckpoint("Cache init complete", false);

    Zone0InfoTable::GetInstance()->Initialize();
    // The rest of the managers start-up has obtained, for those that read them here.
    pRegionManager = RegionManager::GetInstance();
    pZoneManager = ZoneManager::GetInstance();
    pZone0InfoTable = Zone0InfoTable::GetInstance();
    pCATManager = CATManager::GetInstance();
    pSystemPolicy = SystemPolicy::GetInstance();

    clearDiskRequested = clearDisk;
    LoadDiskPack(clearDisk);
    return true;
}

bool SystemManager::getNightMode() const
{
    return nightMode.load(std::memory_order_relaxed) && DiskUtilizationDaemon::GetInstance()->getWatermarkStatus() == 0;
}

bool SystemManager::diskStandbyAllowed() const
{
    return !HRManager::GetInstance()->isEsataUp();
}

void SystemManager::transportStateChange(int state)
{
    const uint32_t n = mTransportChanges.load(std::memory_order_relaxed);
    mTransportChangeStates[n % TransportChangeRecords].store(state);
    mTransportChanges.store(n + 1, std::memory_order_release);
}

void SystemManager::bootCheckpoint(const char* name, bool failed)
{
    // No front panel on the stand-in: the trace is all there is.
    if (Trace::IsEnabled() && smTraceCheckpoint.IsTracing())
        smTraceCheckpoint << "Boot checkpoint: " << (name ? name : "") << (failed ? " FAILED" : "") << std::endl;
}

void SystemManager::SetLastRebootReason(const char* text) const
{
    char buffer[256] = {};
    if (text)
        std::strncpy(buffer, text, sizeof(buffer) - 1);
    long rc = ovuSyscall(OVU_SYSCALL_SET_REBOOT_REASON, buffer);
    if (rc != 0)
        std::printf("System call error, code = %d\n", static_cast<int>(rc));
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
    SetLastRebootReason((std::string(stamp) + reason).c_str());

    // Past the disk queues: whatever sits in them is lost with the restart anyway.
    DiskManager::GetInstance()->FlushAllDisksBypassQueue();

    std::cout.flush();
    std::fflush(nullptr);
    ovuSyscall(kSyscallRestart);
    // The stand-in restarts the board by ending the process; its launcher starts it again.
    std::_Exit(RestartExitCode);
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
