// The start-up sequence: the managers brought up in their fixed order, the
// boot bar on the front panel, the signal handler, the reboot-reason store and
// the power-management unit's start-up checks.

#include "system/SystemManager.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "buffers/CacheRangeTracker.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/MemoryBlock.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostTransport.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/USBHostRequest.h"
#include "host/WriteJournal.h"
#include "mgmt/DebugClass.h"
#include "mgmt/HAManager.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "platform/FlashConfigData.h"
#include "platform/OSWrappers.h"
#include "platform/nvram.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/OnDiskStore.h"
#include "reclaim/ScavengerTicker.h"
#include "sim/platform.h"
#include "system/CalServ.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/IdleMonitor.h"
#include "system/SystemPolicy.h"
#include "system/Watchdog.h"
#include "system/scheduler/Sched.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/DataScrubber.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"

namespace {

constexpr const char* kSource = "SystemManagerBoot.cpp";

Trace smTraceVrbh("systemmanager", "vrbh", "flow", false);
Trace smTraceVrbm("systemmanager", "vrbm", "flow", false);
Trace smTraceVrbl("systemmanager", "vrbl", "flow", false);
Trace smTraceError("systemmanager", "error", "flow", true);

constexpr int kSyscallGetRebootReason = OVU_SYSCALL_GET_REBOOT_REASON;
// Room for 255 characters and the terminator; the system calls that read and store the reason both
// get a buffer of this size.
constexpr size_t kReasonBytes = 256;
constexpr int kPriorityAfterJ2 = 120;
// The low ten bits are zero here; bootCheckpoint ORs the lit positions into them, bit 0 being the
// first position.
constexpr uint32_t kLedsAllOff = 0x3FF0000;
constexpr uint32_t kBootPositions = 10;
constexpr uint16_t kPmuBatteryFailed = 0x01;
constexpr uint16_t kPmuBatteryDepleted = 0x04;
constexpr uint16_t kPmuAcPowerFailure = 0x10;
constexpr uint16_t kPmuPowerSwitchShutdown = 0x20;
// The uncached pool's region: what it asks for, and the slots it holds.
constexpr size_t kUncachedPoolRequest = 14760000;
constexpr unsigned long kUncachedPoolEntries = 450;
constexpr MMU_ATTR kUncachedAttributes = 0xDB;

// A passed step's checkpoint, or its failure line (with why, when the step can tell).
bool startStep(const char* name, bool passed, const std::string& why = "")
{
    if (passed) {
        // A passed step both prints its name and moves the boot bar on by one.
        SystemManager::GetInstance()->bootCheckpoint(std::string(name) + " Initialize passed", false);
        return true;
    }
    // A failure does not go through bootCheckpoint, so the bar stays where the last passed step
    // left it.
    coutTrace << name << " Initialize failed" << (why.empty() ? "" : ": ") << why << std::endl;
    return false;
}

bool startStep(const char* name, StatusCode rc, const std::string& why = "")
{
    return startStep(name, rc == StatusCode::Success, why);
}

// A start-up switch of the flash settings, announced when it departs from its default.
bool flashSwitch(const char* key, unsigned long byDefault, const char* whenSet)
{
    // Starts at the default, so a lookup that leaves it untouched counts as the default setting.
    unsigned long value = byDefault;
    FlashConfigData::GetInstance()->GetValueUint32(key, value);
    const bool on = value != 0;
    // Compared as on or off, not as numbers. With a default of 1, a stored 2 is still on and
    // prints nothing, while a stored 0 prints the line and returns false.
    if (on != (byDefault != 0))
        std::cout << whenSet << std::endl;
    return on;
}

// Assembles the value byte by byte, so neither the alignment of p nor the host's byte order
// matters: 34 12 reads as 0x1234. The cast comes last, so FF FF read as int16_t gives -1. The
// caller must have sizeof(T) bytes at p.
template <class T> T readLE(const uint8_t* p)
{
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return T(v);
}

void printPmuFailure(const char* what)
{
    std::printf("%s: ", "**SystemManager**");
    std::printf("%s", what);
    std::fflush(stdout);
}

// Pads the minor number to three digits and the build to five: 1, 2, 34 becomes "1.002.00034".
std::string pmuVersion(int major, int minor, int build)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%03d.%05d", major, minor, build);
    return text;
}

void blockLetters(const char* const* rows, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        std::cout << rows[i] << '\n';
}

const char* const kBatteryBanner[] = {
    "#####    ###   ######  ######  #####  #####   #   #",
    "#    #  #   #    ##      ##    #      #    #   # #",
    "#####   #####    ##      ##    ####   #####     #",
    "#    #  #   #    ##      ##    #      #   #     #",
    "#####   #   #    ##      ##    #####  #    #    #",
};
const char* const kDepletedBanner[] = {
    "####   #####  #####   #      #####  ######  #####  ####",
    "#   #  #      #    #  #      #        ##    #      #   #",
    "#   #  ####   #####   #      ####     ##    ####   #   #",
    "#   #  #      #       #      #        ##    #      #   #",
    "####   #####  #       #####  #####    ##    #####  ####",
};
const char* const kFailedBanner[] = {
    "#####   ###   #####  #      #####  ####",
    "#      #   #    #    #      #      #   #",
    "####   #####    #    #      ####   #   #",
    "#      #   #    #    #      #      #   #",
    "#      #   #  #####  #####  #####  ####",
};

} // namespace

// Runs the numbered steps on the calling task and stops at the first tested failure, without
// undoing the steps already done. The fourth parameter is unused. Steps 18 to 23 are in
// pmuStartUpChecks and steps 25 to 36 in initializeManagers; each relies on what the earlier ones
// built.
bool SystemManager::Initialize(bool clearDisk, bool redirect, bool noOutput, bool)
{
    if (m_initialized)
        return true;
    m_initialized = true;

    // 1. Before anything measures time.
    enableOnProcTime();

    // 2. The diagnostic log takes the standard streams.
    if (redirect) {
        const int log = ovuOpen(OVU_DIAGLOG_DEVICE, OVU_O_RDWR);
        if (log >= 0 && ovuIoctl(log, OVU_IOCTL_DIAGLOG_MODE, intptr_t(OVU_DIAGLOG_LOG_AND_TERMINAL)) == OK) {
            if (noOutput) {
                // Printed and flushed before the mode changes, so that the terminal still shows
                // why it falls silent.
                std::cout << "Disable stdout (log only)" << std::endl;
                ovuIoctl(log, OVU_IOCTL_DIAGLOG_MODE, intptr_t(OVU_DIAGLOG_LOG_ONLY));
            } else {
                std::cout << "Output redirected to stdout & log" << std::endl;
            }
        }
    }

    // 3.
    std::cout << std::fixed;
    bootCheckpoint("Console configured", false);

    // 4.
    ReportDateAndFeatures();

    // 5.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGTERM, SIGSYS})
        std::signal(sig, &SystemManager::SystemSignalHandler);
    bootCheckpoint("After signals", false);

    // 6.
    if (clearDisk)
        showClearDiskBanner();

    // 7.
    pDebugClass = DebugClass::GetInstance();
    // Called for its construction alone; the returned object is not used here.
    Watchdog::GetInstance();
    FlashConfigData::GetInstance()->DisplayConfigData(std::cout);

    // 8.
    noHost = flashSwitch("nohost", 0, "Host connection bringup DISABLED");
    hostReadOnly = flashSwitch("hreadonly", 0, "Host READ-ONLY mode");
    diskReadOnly = flashSwitch("readonly", 0, "READ-ONLY mode");
    // The setting is worded as a prohibition and the member as a permission, hence the negation:
    // nobgthreads = 1 gives allowBgThreads = false.
    allowBgThreads = !flashSwitch("nobgthreads", 0, "Background threads DISABLED");
    gt2TBSupport = flashSwitch("gt2tbsupport", 1, ">2TB support DISABLED");

    // 9. The singletons, in their construction order.
    pSched = Sched::GetInstance();
    // Fetching an object here does not run its Initialize; that follows step by step further down.
    // A cached pointer therefore does not mean that its manager is ready for work.
    pEventManager = EventManager::GetInstance();
    pDiskManager = DiskManager::GetInstance();
    pRegionManager = RegionManager::GetInstance();
    pZoneManager = ZoneManager::GetInstance();
    pZone0InfoTable = Zone0InfoTable::GetInstance();
    pCATManager = CATManager::GetInstance();
    pClusterManager = ClusterManager::GetInstance();
    pHAManager = HAManager::GetInstance();
    pDiskUtilizationDaemon = DiskUtilizationDaemon::GetInstance();
    pBitmapBlockUpdatesMonitor = BitmapBlockUpdatesMonitor::GetInstance();
    pOnDiskStore = OnDiskStore::GetInstance();
    pScavengerTicker = ScavengerTicker::GetInstance();
    pClusterScavenger = ClusterScavenger::GetInstance();
    pSystemPolicy = SystemPolicy::GetInstance();
    pLayoutManager = LayoutManager::GetInstance();
    pHRManager = HRManager::GetInstance();
    // No pointer is cached for this one; the call fixes its place in the construction order.
    nvram::GetInstance();
    pJ2Manager = J2Manager::GetInstance();

    // 10.
    pDebugClass->Initialize();
    bootCheckpoint("Debug init", false);

    // 11. Before any record is checked.
    InitCRC();

    // 12. Before the transport's receive threads take their first command.
    layOutObjectPools();

    // 13.
    unsigned long esx = 0;
    FlashConfigData::GetInstance()->GetValueUint32("esxcert", esx);
    if (esx != 0)
        std::cout << "ESX Certification Mode ENABLED" << std::endl;
    maxLuns = MaxLuns;

    // 14.
    if (!zone0Buffer)
        zone0Buffer = new (std::nothrow) uint8_t[Zone0InfoTable::kBlockBytes]();
    // The nothrow form of new reports exhaustion as null, which this test depends on; plain new
    // would throw past it. A buffer that is already there is kept.
    if (!zone0Buffer) {
        std::cout << "SM::Initialize: CAN'T MALLOC ZONE0 BUFFER" << std::endl;
        return false;
    }
    std::memset(fanSpeedHistory, 0, sizeof fanSpeedHistory);
    fanSpeedHistoryIndex = 0;

    // 15.
    if (!startStep("IdleMonitor", IdleMonitor::GetInstance()->Initialize()))
        return false;

    // 16. Its result is not tested.
    EventManager::GetInstance()->Initialize();

    // 17.
    if (!pEventLog)
        pEventLog = new EventLogManager;
    // Must pass before pmuStartUpChecks, which posts its events through pEventLog without testing
    // the pointer.
    if (!startStep("EventLogManager", pEventLog->Initialize(4, "EventLog", "/RFA/eventLog")))
        return false;

    // 18. - 23.
    if (!pmuStartUpChecks())
        return false;

    // 24. The error policy's limits, before any pack is loaded; its result is not tested.
    SystemPolicy::GetInstance()->Initialize();
    bootCheckpoint("SM::ResetFirmwareBootCount", false);
    // The counter request goes out before the managers start, so a failure in one of the later
    // steps comes after it. Without an open register device it is skipped.
    if (registerFd >= 0)
        ovuIoctl(registerFd, OVU_IOCTL_BOOT_COUNTER, intptr_t(0));

    return initializeManagers(clearDisk);
}

// Settles why the last run ended, opens the disk log and reports on the PMU's firmware and
// battery. It returns false when a PMU call or the disk log fails. A version mismatch or a bad
// battery is reported and start-up goes on.
bool SystemManager::pmuStartUpChecks()
{
    // 18.
    PmuState state;
    if (!readPmuState(state)) {
        printPmuFailure("Get PMU state syscall failed\n");
        return false;
    }
    // AC failure wins when both bits are set, so flags of 0x30 store the AC text. With neither bit
    // set, the reason kept from the previous run stands.
    if (state.stateFlags & kPmuAcPowerFailure)
        SetLastRebootReason("PMU reports AC Power Failure");
    else if (state.stateFlags & kPmuPowerSwitchShutdown)
        SetLastRebootReason("PMU reports Power Switch Shutdown");

    // 19. Kept until an orderly path replaces it: a start that dies before
    // one reports it the next time.
    char reason[kReasonBytes];
    // Reads back what is stored now, including a PMU reason written just above. It has to come
    // before the SetLastRebootReason below, which replaces that text.
    GetLastRebootReason(reason, sizeof reason);
    pEventLog->PostEvent((std::string("RebootReason: ") + reason).c_str());
    SetLastRebootReason("Unexpected reboot - possible OS crash during bootup");

    // 20.
    const int crash = ovuOpen("/RFA/TDCrashDiag", OVU_O_RDONLY);
    // Opening serves as the test for existence; nothing is read, and the size is then asked for by
    // path.
    if (crash >= 0) {
        ovuClose(crash);
        const long size = ovuFileSize("/RFA/TDCrashDiag");
        pEventLog->PostEvent(("SM: Crashdump flash file exists, size = " + std::to_string(size)).c_str());
    }

    // 21. No checkpoint on success.
    if (!pDiskLog)
        pDiskLog = new EventLogManager;
    if (pDiskLog->Initialize(12, "DiskLog ", "") != StatusCode::Success) {
        std::cout << "DiskLogManager Initialize failed" << std::endl;
        return false;
    }

    // 22.
    uint8_t versions[12] = {};
    // The block holds two records of the same shape, six bytes apart: the running version at 1, 2
    // and 4 to 5, the desired one at 7, 8 and 10 to 11.
    if (ovuSyscall(OVU_SYSCALL_PMU, PmuGetVersions, versions) < 0) {
        printPmuFailure("Get PMU versions syscall failed\n");
        return false;
    }
    // The bytes are taken as signed, so 0xFF compares and prints as -1, not 255. Both versions are
    // converted alike, which keeps the comparison below consistent.
    const int curMajor = int8_t(versions[1]), curMinor = int8_t(versions[2]);
    const int curBuild = readLE<int16_t>(versions + 4);
    const int wantMajor = int8_t(versions[7]), wantMinor = int8_t(versions[8]);
    const int wantBuild = readLE<int16_t>(versions + 10);
    tracef(smTraceVrbh, "SM: PMU current version = %d.%03d.%05d desired version = %d.%03d.%05d\n", curMajor,
           curMinor, curBuild, wantMajor, wantMinor, wantBuild);
    // One differing part is enough, whether newer or older. The event names the running version;
    // the desired one appears in the trace line above.
    if (curMajor != wantMajor || curMinor != wantMinor || curBuild != wantBuild)
        pEventLog->PostEvent(
            ("SM: PMU reprogram skipped - still running ver " + pmuVersion(curMajor, curMinor, curBuild)).c_str());

    // 23.
    if (!readPmuState(state)) {
        printPmuFailure("Get PMU state syscall failed\n");
        return false;
    }
    // The state has just been read afresh, so these bits do not come from the sample used for the
    // reboot reason. Depleted takes precedence: flags of 0x05 carry both bits and give the
    // depleted banner and event.
    const bool depleted = state.stateFlags & kPmuBatteryDepleted;
    if (depleted || (state.stateFlags & kPmuBatteryFailed)) {
        blockLetters(kBatteryBanner, std::size(kBatteryBanner));
        std::cout << '\n';
        if (depleted)
            blockLetters(kDepletedBanner, std::size(kDepletedBanner));
        else
            blockLetters(kFailedBanner, std::size(kFailedBanner));
        std::cout << (depleted ? "\nDRAM backup battery was depleted - journal contents lost - possible metadata "
                                 "corruption.\n"
                               : "\nDRAM backup battery has failed - journal contents lost - possible metadata "
                                 "corruption.\n")
                  << std::flush;
        char hhmm[32];
        // The arithmetic counts in tenths of a minute: 600 to the hour, 10 to the minute. 4530
        // gives 4530 / 600 = 7 hours and 453 % 60 = 33 minutes, printed as "007:33 (hhh:mm)".
        std::snprintf(hhmm, sizeof hhmm, "%03u:%02u (hhh:mm)", state.latestBackupTime / 600,
                      (state.latestBackupTime / 10) % 60);
        pEventLog->PostEvent((std::string(depleted ? "SM: FAILURE: DRAM backup battery depleted after "
                                                   : "SM: FAILURE: DRAM backup battery failed after ") +
                              hhmm)
                                 .c_str());
    }
    return true;
}

// Brings up the managers that touch the journal memory, the host link and the disks, then attempts
// the pack load. A step that fails before the load ends start-up with false; the load itself
// cannot, so a unit without a usable pack still comes up.
bool SystemManager::initializeManagers(bool clearDisk)
{
    // 25.
    const StatusCode nv = nvram::GetInstance()->Initialize(clearDisk);
    // The failure text is fetched in either case; startStep ignores it when the step passed.
    if (!startStep("NVRAM", nv, nvram::GetInstance()->failure()))
        return false;
    // 26.
    if (!startStep("J2", J2Manager::GetInstance()->Initialize()))
        return false;
    // 27.
    taskPrioritySet(taskIdSelf(), kPriorityAfterJ2);
    // 28. The host request manager and its transport, before any disk is touched.
    if (!startStep("HRManager", HRManager::GetInstance()->Initialize()))
        return false;

    // 29.
    struct Step
    {
        const char* name;
        std::function<StatusCode()> run;
    };
    // The row order is the start-up order. Each lambda runs when the loop reaches it, so after a
    // failure the later managers are not initialised. The names go into the checkpoint and failure
    // lines.
    const Step steps[] = {
        {"EPM", [] { return ErrorPolicy::GetInstance()->Initialize(); }},
        {"DiskManager", [] { return DiskManager::GetInstance()->Initialize(); }},
        {"DiskPackManager", [] { return DiskPackManager::GetInstance()->Initialize(); }},
        {"RegionManager", [] { return RegionManager::GetInstance()->Initialize(); }},
        {"ZoneManager", [] { return ZoneManager::GetInstance()->Initialize(); }},
        {"LayoutManager", [] { return LayoutManager::GetInstance()->Initialize(); }},
        {"Zone0InfoTable", [] { return Zone0InfoTable::GetInstance()->Initialize(); }},
        {"Calendar Server", [] { return CalServ::GetInstance()->Initialize(); }},
        {"ClusterManager", [] { return ClusterManager::GetInstance()->Initialize(); }},
        {"CatManager", [] { return CATManager::GetInstance()->Initialize(); }},
        {"DeadlockWatchdog", [] { return DeadlockWatchdog::GetInstance()->Initialize(); }},
        {"Host App Manager", [] { return HAManager::GetInstance()->Initialize(); }},
        {"DiskUtilizationDaemon", [] { return DiskUtilizationDaemon::GetInstance()->Initialize(); }},
    };
    for (const Step& step : steps)
        if (!startStep(step.name, step.run()))
            return false;

    // 30. The host I/O path, after the map it writes through.
    startHostPath();
    // A table of its own because startHostPath has to run between the two: it constructs the host
    // path's singletons, which these rows then initialise.
    const Step hostSteps[] = {
        {"J1tag", [] { return J1Tag::GetInstance()->Initialize(false); }},
        {"TopEnd", [] { return TopEnd::GetInstance()->Initialize(); }},
        {"Writejournal", [] { return WriteJournal::GetInstance()->Initialize(); }},
        {"Dispatcher", [] { return Dispatcher::GetInstance()->Initialize(); }},
        {"DataScrubber", [] { return DataScrubber::GetInstance()->Initialize(); }},
    };
    for (const Step& step : hostSteps)
        if (!startStep(step.name, step.run()))
            return false;
    // Its result is not tested.
    Defragmenter::GetInstance()->Initialize();

    // 31.
    static const bool smEventAdded = (EventManager::GetInstance()->AddHandlerStart(eSysMgr, this, doSmEvent), true);
    (void)smEventAdded;

    // 32. Each only when not made yet; the disk sector cache first.
    if (!pDiskLBAMetaDataTracker)
        pDiskLBAMetaDataTracker = new DiskLBAMetaDataTracker;
    if (!pRegionMetaDataTracker)
        pRegionMetaDataTracker = new RegionMetaDataTracker;
    if (!pZoneMetaDataTracker)
        pZoneMetaDataTracker = new ZoneMetaDataTracker;
    // mapHostCache() hands out this pointer, so the tracker has to exist before the pack load
    // below brings in the map.
    if (!pHostLbaCacheTracker)
        pHostLbaCacheTracker = new HostLbaTracker;
    // Placed before the load because bootCheckpoint refuses a normal step once packLoaded is set.
    bootCheckpoint("Cache init complete", false);

    // 33. Its result does not fail start-up.
    clearDiskRequested = clearDisk;
    // The return value tells whether the attempt ran, not whether a pack was loaded. Step 35
    // therefore looks at diskPackLoaded.
    LoadDiskPack(clearDisk);

    // 34.
    SystemPolicy::GetInstance()->SystemInitialized();

    // 35. After a load that worked the load itself enabled the transport.
    if (!noHost && !DiskPackManager::GetInstance()->diskPackLoaded.load() && powerState.load() != PowerOverTemp) {
        // Reached when no pack is loaded, unless the nohost switch is set or the unit is halted
        // for over-temperature. The host can then still reach the unit, and start-up counts as
        // successful.
        USBTransport::GetInstance()->transportEnable(true);
        bootCheckpoint("Load failure, clearing LEDs", true);
        std::cout << "DISK PACK FAILED TO LOAD! USB IS UP BUT YOU CAN'T WRITE UNTIL PROBLEMS RECTIFIED!"
                  << std::endl;
    }
    // 36.
    return true;
}

// Lays out the pools with fixed object counts. All but the last pass a null base; the uncached
// pool is placed in a memory region opened here with its own attributes.
void SystemManager::layOutObjectPools()
{
    ObjectPool<CacheRangeTracker::CacheRangeObject>::CreatePool(8000, nullptr);
    ObjectPool<CacheTrackerObject>::CreatePool(4000, nullptr);
    createHostRequestPool();
    ObjectPool<DataStore>::CreatePool(10000, nullptr);
    // The disk manager lays out the SGL pool itself, sized for its queues.
    ObjectPool<clidTracker::elem>::CreatePool(3500, nullptr);
    ObjectPool<J2subTran>::CreatePool(450, nullptr);
    ObjectPool<J2set>::CreatePool(15, nullptr);
    ObjectPool<J2io::elem>::CreatePool(1500, nullptr);
    ObjectPool<DataWindow::DataPane>::CreatePool(10000, nullptr);
    ObjectPool<MemoryBlock>::CreatePool(300, nullptr);
    ObjectPool<WriteCATEntries>::CreatePool(20, nullptr);

    // Our slot is larger than the board's 32804 bytes: the region is asked
    // for what the slots and the alignment gap need when that is more.
    const size_t request =
        std::max(kUncachedPoolRequest, kUncachedPoolEntries * sizeof(MemoryBlockUncached) + 31);
    // 450 slots of 32804 bytes and the 31 spare bytes come to 14761831, already above the fixed
    // 14760000, so with a larger slot the computed size decides. The spare bytes let the first
    // slot move up to a 32-byte boundary.
    void* base = nullptr;
    SD_ID region = sdOpen("/UncachedPool", 0, OM_CREATE, request, 0, kUncachedAttributes, &base);
    // The handle is not examined; a region that could not be opened shows as a base that is still
    // null. The pool must not be created on that.
    OVU_ASSERT_PTR(base, !=, nullptr);
    (void)region;
    std::printf("Creating MemoryBlockUncached pool at baseAddress %08lx to %08lx\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(base)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(base) + request));
    std::fflush(stdout);
    ObjectPool<MemoryBlockUncached>::CreatePool(kUncachedPoolEntries, base);
}

// Warns and clears nothing itself. With the register device open, the eight quarter-second waits
// hold start-up for about two seconds.
void SystemManager::showClearDiskBanner()
{
    // Alternating halves of the bar, eight times, on a handle of its own.
    const int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    if (fd >= 0) {
        for (int i = 0; i < 8; ++i) {
            // Even rounds light bits 0 to 3 and odd rounds bits 6 to 9; the middle two stay dark.
            // The next checkpoint writes a whole LED word and so replaces the pattern.
            ovuIoctl(fd, OVU_IOCTL_BOOT_LEDS, intptr_t(i % 2 == 0 ? 0x3FF000F : 0x3FF03C0));
            taskDelay(sysClkRateGet() / 4);
        }
        ovuClose(fd);
    }
    static const char* const rows[] = {
        " ####  #      #####   ###   #####   ####   ###   ####  #   #",
        "#      #      #      #   #  #    #  #   #   #   #      #  #",
        "#      #      ####   #####  #####   #   #   #    ###   ###",
        "#      #      #      #   #  #   #   #   #   #       #  #  #",
        "#      #      #      #   #  #    #  #   #   #       #  #   #",
        " ####  #####  #####  #   #  #    #  ####   ###  ####   #    #",
    };
    std::cout << '\n';
    blockLetters(rows, std::size(rows));
    std::cout << '\n' << "The CLEARDISK flag is set - the disks will be cleared" << '\n' << std::endl;
}

// One light travels up the free positions; when it would pass the last of them, that position
// stays lit and the light restarts at the bottom. Calls 1 to 10 show positions 1 to 10. Call 11
// has a travel of 11 against 10 free, so bit 9 is stacked, nine stay free and the bar reads
// *........*. Call 20 stacks bit 8 in the same way.
void SystemManager::bootCheckpoint(const std::string& name, bool failed)
{
    // Tested first, so a failure is shown even with a full bar or a loaded pack. Resetting the
    // three counters lets a later checkpoint start again at the first position.
    if (failed) {
        mBootFree = kBootPositions;
        mBootStacked = 0;
        mBootTravel = 0;
        coutTrace << name << std::endl;
        mBootLedWord = kLedsAllOff;
        if (registerFd >= 0)
            ovuIoctl(registerFd, OVU_IOCTL_BOOT_LEDS, intptr_t(kLedsAllOff));
        return;
    }
    // The passes take 10, 9, down to 1 calls, 55 together; the 56th stacks the last position and
    // leaves none free. From the 57th on a call is just traced. Going further would shift by
    // mBootFree - 1 with mBootFree at zero, which is undefined.
    if (mBootFree == 0) {
        tracef(smTraceError, "%s:%u Too many boot checkpoints called. \n\tWhat = [%s]\n", kSource,
               unsigned(__LINE__), name.c_str());
        return;
    }
    if (packLoaded.load()) {
        tracef(smTraceError, "%s:%u Boot checkpoint called after pack load\n", kSource, unsigned(__LINE__));
        return;
    }
    ++mBootTravel;
    // The free count drops further down, so the eleventh call still finds ten here and waits too.
    // That gives the tenth position its full time on the panel.
    if (mBootFree == kBootPositions && bootBarPaced.load()) {
        // The first ten stay apart long enough to be seen.
        const uint64_t spacing = uint64_t(sysClkRateGet() / 3);
        // A last tick of zero means that no checkpoint has been shown, so the first one does not
        // wait. taskDelay lets other tasks run meanwhile.
        while (tick64Get() - mBootLastTick < spacing && mBootLastTick != 0)
            taskDelay(1);
    }
    mBootLastTick = tick64Get();
    // Zero is reserved for "none yet", so a checkpoint that falls on tick 0 is recorded as tick 1.
    if (mBootLastTick == 0)
        mBootLastTick = 1;
    if (mBootTravel > mBootFree) {
        mBootStacked |= 1u << (mBootFree - 1);
        --mBootFree;
        mBootTravel = 1;
    }
    const uint32_t lit = mBootStacked | (1u << (mBootTravel - 1));
    // Kept even when the register device is not open, so that bootLedWord() can report it. The
    // eleventh call gives 0x3FF0000 with 0x200 and 0x001 added: 0x3FF0201.
    mBootLedWord = kLedsAllOff | lit;
    char bar[kBootPositions + 1] = {};
    // The first position is the leftmost character.
    for (uint32_t i = 0; i < kBootPositions; ++i)
        bar[i] = (lit & (1u << i)) ? '*' : '.';
    // One write: another task's trace must not land between the step and its bar.
    std::cout << (name + "\t[" + bar + "]\n") << std::flush;
    if (registerFd >= 0)
        ovuIoctl(registerFd, OVU_IOCTL_BOOT_LEDS, intptr_t(mBootLedWord));
}

// Indexed by the board's signal number, so a host number must be translated first. The table ends
// at 40; beyond it 48 and 63 have names and the rest are "UNKNOWN".
const char* SystemManager::SignalName(int sig)
{
    static const char* const names[] = {
        nullptr,     "SIGHUP",   "SIGINT",    "SIGQUIT",  "SIGILL",    "SIGTRAP", "SIGABRT", "SIGEMT",
        "SIGFPE",    "SIGKILL",  "SIGBUS",    "SIGSEGV",  "SIGFMT",    "SIGPIPE", "SIGALRM", "SIGTERM",
        "SIGCNCL",   "SIGSTOP",  "SIGTSTP",   "SIGCONT",  "SIGCHLD",   "SIGTTIN", "SIGTTOU", "SIGRES1",
        "SIGRES2",   "SIGRES3",  "SIGRES4",   "SIGRES5",  "SIGRES6",   "SIGRES7", "SIGUSR1", "SIGUSR2",
        "SIGPOLL",   "SIGPROF",  "SIGSYS",    "SIGURG",   "SIGVTALRM", "SIGXCPU", "SIGXFSZ", "SIGEVTS",
        "SIGEVTD",
    };
    // Requiring sig > 0 keeps out the null entry at index 0 and makes the cast to size_t harmless
    // for negative numbers.
    if (sig > 0 && size_t(sig) < std::size(names))
        return names[sig];
    if (sig == 48)
        return "SIGRTMIN";
    if (sig == 63)
        return "SIGRTMAX";
    return "UNKNOWN";
}

void SystemManager::SystemSignalHandler(int sig)
{
    // The board's numbering is printed: the host's differs for some signals.
    int board = sig;
    // On x86 Linux, for example, SIGBUS is 7 and SIGSYS is 31, which the table would name SIGEMT
    // and SIGUSR2. The other installed signals have the same number in both.
    switch (sig) {
    case SIGBUS: board = 10; break;
    case SIGSEGV: board = 11; break;
    case SIGSYS: board = 34; break;
    default: break;
    }
    std::cout << "Signal = " << SignalName(board) << std::endl;
    reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "SystemSignalHandler", "signal");
}

void SystemManager::GetLastRebootReason(char* buf, unsigned len)
{
    if (!buf || len == 0)
        return;
    // The kernel writes into a full-size local buffer, so a caller may pass a shorter one.
    char kept[kReasonBytes] = {};
    const long rc = ovuSyscall(kSyscallGetRebootReason, kept);
    if (rc != 0) {
        std::printf("System call error, code = %d\n", static_cast<int>(rc));
        // Cleared first, so that nothing a failed call may have written remains behind the
        // message.
        std::memset(kept, 0, sizeof kept);
        std::strncpy(kept, "System call error - unable to retrieve", sizeof kept - 1);
    }
    // With len = 10 the caller gets nine characters and the terminator forced in below; bytes past
    // 256 in a larger buffer are left untouched.
    const unsigned n = std::min<unsigned>(len, kReasonBytes);
    std::memcpy(buf, kept, n);
    buf[n - 1] = '\0';
}

// Replaces the stored reason, cut to 255 characters; a null text stores an empty one. A failed
// call is printed but not reported to the caller. rebootReasonStored is not set here, so a path
// that needs its reason protected must set it itself.
void SystemManager::SetLastRebootReason(const char* text) const
{
    char buffer[kReasonBytes] = {};
    if (text)
        std::strncpy(buffer, text, sizeof(buffer) - 1);
    const long rc = ovuSyscall(OVU_SYSCALL_SET_REBOOT_REASON, buffer);
    if (rc != 0)
        std::printf("System call error, code = %d\n", static_cast<int>(rc));
}

// Fills state only after the call has succeeded, so on false the caller's values are unchanged.
// The flags are the last two bytes of the 32-byte block.
bool SystemManager::readPmuState(PmuState& state)
{
    uint8_t block[32] = {};
    if (ovuSyscall(OVU_SYSCALL_PMU, PmuGetState, block) < 0)
        return false;
    state.latestBackupTime = readLE<uint32_t>(block + 8);
    state.stateFlags = readLE<uint16_t>(block + 30);
    return true;
}

void SystemManager::processSpecialPurposeBits(unsigned long bits)
{
    // Other bits are ignored. The bit is a request to flip, not a level: sending it twice brings
    // back the earlier mode.
    if (!(bits & 0x20))
        return;
    toggleNightMode();
}

void SystemManager::DupFlashImage()
{
    if (registerFd >= 0)
        ovuIoctl(registerFd, OVU_IOCTL_DUP_FLASH_IMAGE, intptr_t(0));
}

void SystemManager::recordStandIn(const char* what)
{
    if (Trace::IsEnabled() && smTraceVrbm.IsTracing())
        smTraceVrbm << "stand-in: " << what << std::endl;
    // Taken after the trace output, so the lock covers just the append. The list stores its own
    // copy of the text, and the caller's pointer need not outlive the call.
    std::lock_guard<std::mutex> g(mStandInLock);
    mStandInCalls.emplace_back(what);
}

// Returns a copy made under the lock, which the caller can walk while other tasks go on recording.
std::vector<std::string> SystemManager::standInCalls() const
{
    std::lock_guard<std::mutex> g(mStandInLock);
    return mStandInCalls;
}
