#ifndef OVU_SYSTEM_SYSTEMMANAGER_H
#define OVU_SYSTEM_SYSTEMMANAGER_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "include/StatusCode.h"
#include "include/SystemState.h"
#include "util/EventManager.h"
#include "util/ReentrantLockObject.h"

class BitmapBlockUpdatesMonitor;
class CATManager;
class ClusterManager;
class ClusterScavenger;
class DebugClass;
class DiskLBAMetaDataTracker;
class DiskManager;
class DiskUtilizationDaemon;
class EventLogManager;
class EventManager;
class HAManager;
class HostLbaTracker;
class HRManager;
class J2Manager;
class LayoutManager;
class OnDiskStore;
class RegionManager;
class RegionMetaDataTracker;
class ScavengerTicker;
class Sched;
class SystemPolicy;
class Zone0InfoTable;
class ZoneManager;
class ZoneMetaDataTracker;

// The process-lifetime system manager: start-up, standby state, reboot, and the
// members that the rest of the system reads directly. The layers below read
// it as the SystemState.
class SystemManager : public SystemState
{
public:
    // Exit status of a process that asks for a restart; the launcher starts it
    // again on the same root.
    static constexpr int RestartExitCode = 75;

    static SystemManager* GetInstance();

    SystemManager(const SystemManager&) = delete;
    SystemManager& operator=(const SystemManager&) = delete;

    // The start-up sequence; false when a step failed. Runs once, on the initial task.
    bool Initialize(bool clearDisk, bool redirect, bool noOutput, bool buttonClear);

    // ---- Pack load and saved state (SystemManagerPackLoad.cpp) ----
    // The saved mount state of zone-0 record 11.
    enum MountState : uint32_t { BOOTING = 0, RUNNING = 1, IN_STANDBY = 2, MOUNT_STATE_INVALID = 3 };
    // The battery-backed journal power as saved with it.
    enum BatState : uint32_t { BAT_OFF = 0, BAT_ON = 1, BAT_STATE_INVALID = 2 };
    // The pack-load alarm: "SMLD" as a big-endian word, ten minutes.
    static constexpr unsigned long PackLoadAlarmSource = 0x534D4C44;
    static constexpr unsigned long PackLoadAlarmSeconds = 600;
    static constexpr uint32_t SavedStateEntry = 11;
    static constexpr uint32_t SavedStateVersion = 1;
    static constexpr uint32_t SavedStateBytes = 4096;

    // The whole load: the disks opened with events held back, the pack-load
    // alarm armed, the pack manager's cold start (which calls the second
    // stage), the alarm cancelled. True when the attempt ran, whether or not
    // a pack was loaded; false when the disks could not be opened.
    bool LoadDiskPack(bool clearDisk);
    // Before the first metadata write of a pack load: the journal's pack load
    // (its result is not examined) and the region manager's preparation.
    void prepForPackLoad() override;
    // The second load stage: every other manager's pack load; the outcome goes
    // to the pack manager. False when a step failed.
    bool LoadDiskPack2() override;
    bool secondStageLoadDiskPack2();
    // The region and zone managers' read-only load of a pack that is only
    // looked at: InternalError while a pack is loaded, DiskPackNotLoaded when
    // either load fails.
    StatusCode LoadDiskPackReadOnly() override;
    StatusCode UnloadDiskPackReadOnly() override;
    // Reads record 11: MOUNT_STATE_INVALID and BAT_STATE_INVALID when there
    // is none or it cannot be read or is malformed.
    void loadSavedState(MountState& mount, BatState& bat);
    // Writes record 11, creating its entry first; a failed write erases it.
    void saveState(MountState mount, BatState bat) const;
    // eCalendar: the pack-load alarm fell due.
    static void alarmEvent(EVENT_TYPE type, void* object, unsigned long datum, void* extra);
    // The tear-down of a loaded pack; nothing in start-up or power calls them.
    bool UnloadDiskPack();
    bool Shutdown();
    // ---- end of pack load ----
    // Start-up progress.
    void bootCheckpoint(const std::string& name, bool failed) override;

    // Hands the reason (at most 255 characters) to the kernel for the next start.
    void SetLastRebootReason(const char* text) const override;

    // "1 days, 2 hrs, 3 mins, 4 secs" since the kernel started; empty at 0.
    const std::string& getUptimeString() override;
    static std::string FormatUptime(uint64_t seconds);

    // 1 starts the platform's system-viewer event logging, 0 stops it; the kernel's result.
    int ControlWvLogging(uint32_t on) override;

    // Stores the reason and restarts the board. Does not return.
    [[noreturn]] void Reboot(const char* reason) const;
    // The loaded pack can no longer serve: reboots, naming who found it. Does not return.
    [[noreturn]] void nonViableDiskPack(const std::string& reporter) const;

    // ---- Hot plug and membership changes (SystemManagerHotPlug.cpp) ----
    // The halt for over-temperature: journals and disks flushed, the drives
    // spun down and their slots switched off; the array stays halted until
    // its power goes. Always true.
    bool overTempHalt() override;
    // The power switch: the disks flushed and switched off, then the power goes.
    [[noreturn]] void powerSwitchShutdown();
    // A membership change of the pack, after the pack manager made it.
    void AddDisk(uint16_t ld, uint16_t slot) override;
    void RemoveDisk(uint16_t ld, uint16_t slot) override;
    void ExpungeDisk(uint16_t ld, uint16_t slot) override;
    // ---- end of hot plug ----

    // The host LBA cache as the map uses it.
    MapHostCache* mapHostCache() const override;

    // "/OVU_REGISTER", opened by the constructor for the whole run; -1 when it did not open.
    int registerFd = -1;

    // ---- version and feature report (VersionReport.cpp) ----
    // Composes both strings again (the board model asked of the platform),
    // then prints a blank line, the version banner and the feature list.
    void ReportDateAndFeatures();
    // ---- end of version and feature report ----

    std::string uptimeString;

    // The thin-provisioning map loads with the pack. The tests of the layers
    // below it start packs without it, so that what they find on a new pack
    // is only their own.
    bool mapLoadEnabled = true;
    // Start-up switch from the flash settings.
    bool noHost = false;

    // ---- Disk standby (SystemPower.cpp) ----
    // The disks spin down only while no eSATA host link is up (as the host
    // request manager finds it; up when the kernel cannot tell).
    bool diskStandbyAllowed() const override;
    // System standby: the journal flushed, the disks flushed, spun down and
    // their slots switched off. True when it completed; false in the
    // over-temperature halt or when already in standby.
    bool standby(bool ignoreTransports, bool forced) override;
    // Brings the disks back after standby (not when aborting one).
    void resume(bool aborted) override;
    // ---- end of disk standby ----

    // ---- Power states, shutdown and reboot (SystemPower.cpp, SystemPowerHalt.cpp) ----
    // Set once Reboot or powerSwitchShutdown has stored its reason: a reason
    // guessed later (a crash) must not replace it.
    mutable std::atomic<bool> rebootReasonStored{false};
    // The eSysMgr handler: data 0 (a transport came up) and 1 (one went down).
    static void doSmEvent(EVENT_TYPE type, void* object, unsigned long datum, void* extra);
    // On the eSysMgr event thread: the last link down stands by, a link up resumes.
    void transportStateChangeEventHandler(int state);
    // Power off on request: the transport disabled, a forced standby, the PMU
    // asked to cut the power. Returns only when the PMU refused.
    void safeShutdown();
    void sysShutdown();
    // The transport disabled, a forced standby, then Reboot. Does not return.
    [[noreturn]] void safeReboot(const char* reason);
    // Night mode flipped; the daemon woken and the LEDs recomputed.
    void toggleNightMode();
    // The end of the run: a standby under way is forced to its end and waited
    // for. True when the system stands by or is halted over temperature: its
    // journals and disks are flushed and its locks kept, so the managers are
    // not to be unloaded.
    bool finishStandbyForStop();
    // Stored reboot reasons: "%Y%m%d %H:%M " and the reason, at most this long.
    static constexpr size_t RebootReasonChars = 255;
    // ---- end of power states ----

    // ---- System manager state ----
    // The managers' singletons, cached by start-up as it obtains them; null
    // for one it has not obtained (or that does not exist yet).
    Sched* pSched = nullptr;
    DebugClass* pDebugClass = nullptr;
    EventManager* pEventManager = nullptr;
    RegionManager* pRegionManager = nullptr;
    ZoneManager* pZoneManager = nullptr;
    Zone0InfoTable* pZone0InfoTable = nullptr;
    CATManager* pCATManager = nullptr;
    ClusterManager* pClusterManager = nullptr;
    DiskUtilizationDaemon* pDiskUtilizationDaemon = nullptr;
    HAManager* pHAManager = nullptr;
    J2Manager* pJ2Manager = nullptr;
    BitmapBlockUpdatesMonitor* pBitmapBlockUpdatesMonitor = nullptr;
    OnDiskStore* pOnDiskStore = nullptr;
    ScavengerTicker* pScavengerTicker = nullptr;
    ClusterScavenger* pClusterScavenger = nullptr;
    SystemPolicy* pSystemPolicy = nullptr;
    LayoutManager* pLayoutManager = nullptr;
    HRManager* pHRManager = nullptr;

    // A pack is loaded read-only, only to be looked at.
    std::atomic<bool> readOnlyPackLoaded{false};
    // False when the previous run lost power while running (or in a state
    // not recognised); the host management sets it back.
    std::atomic<bool> prevShutdownClean{true};
    // The standby under way was forced (or became so).
    std::atomic<bool> forcedStandby{false};
    // Front-panel night mode.
    std::atomic<bool> nightMode{false};
    // The saved-state record's buffer, allocated by start-up.
    uint8_t* zone0Buffer = nullptr;
    // Fan speed and ambient temperature, one byte a sample, newest at index - 1.
    static constexpr uint32_t HistorySamples = 120;
    uint8_t fanSpeedHistory[HistorySamples] = {};
    uint32_t fanSpeedHistoryIndex = 0;
    uint8_t ambientTempHistory[HistorySamples] = {};
    uint32_t ambientTempHistoryIndex = 0;

    // ---- Histories and system console (SystemConsole.cpp) ----
    // PMU sub-command 4: the temperature block.
    static constexpr int PmuGetTemps = 4;
    // One sample each from the PMU's temperature block; none when the call fails.
    void RecordFanSpeedHistory();
    void RecordAmbientTempHistory();
    // The histories as text plots, oldest sample on the left.
    void DumpFanSpeedHistory(std::ostream& out) const;
    void DumpAmbientTempHistory(std::ostream& out) const;
    static void fanSpeedHistoryDiags(std::ostream& out);
    static void ambientTempHistoryDiags(std::ostream& out);
    // "YYYY-MM-DD,hh:mm:ss: up " and the uptime string.
    void uptime(std::ostream& out);
    // ---- end of histories and system console ----

    // Night mode darkens the LEDs only while no watermark is crossed.
    bool getNightMode() const;

    // A host transport went up (0) or down (1): recorded, and handed to the
    // power states' handler as an event.
    void transportStateChange(int state) override;
    // The changes seen so far, oldest first (the most recent 64 kept).
    static constexpr uint32_t TransportChangeRecords = 64;
    uint32_t transportChangeCount() const { return mTransportChanges.load(std::memory_order_acquire); }
    int transportChangeAt(uint32_t i) const { return mTransportChangeStates[i % TransportChangeRecords].load(); }
    // ---- end of system manager state ----

    // Unloads the thin-provisioning map, the CAT manager first; the cluster
    // manager's thread has ended when it returns. The process calls it before
    // it ends, so that no thread holds the managers' locks while they are
    // destroyed.
    void unloadMap();

    // ---- start-up (SystemManagerBoot.cpp) ----
    // The kept reboot reason, at most min(len, 256) bytes, always terminated;
    // "System call error - unable to retrieve" when the kernel cannot say.
    void GetLastRebootReason(char* buf, unsigned len);
    // Asks the register device to copy the flash image.
    void DupFlashImage();
    // Host management's special-purpose bits: 0x20 toggles night mode.
    void processSpecialPurposeBits(unsigned long bits);
    // Installed for the fault signals and the ending ones; any of them is fatal.
    static void SystemSignalHandler(int sig);
    // The name the handler prints for a signal number ("UNKNOWN" for others).
    static const char* SignalName(int sig);
    // The LED word the last checkpoint sent (0x3FF0000 plus the lit positions).
    uint32_t bootLedWord() const { return mBootLedWord; }
    // Whether the first ten checkpoints keep a third of a second apart, so
    // that each can be seen. Tests that start the system often switch it off
    // (in a child of ovu: OVU_UNPACED_BOOT_BAR set); the unit keeps it.
    std::atomic<bool> bootBarPaced{true};
    // Calls to parts of the system that do not exist yet, in call order: each
    // such stand-in only records that it was called.
    void recordStandIn(const char* what);
    std::vector<std::string> standInCalls() const;
    // PMU blocks of system call 6740, sub-commands 3 and 5.
    static constexpr int PmuGetState = 3;
    static constexpr int PmuGetVersions = 5;
    struct PmuState
    {
        uint32_t latestBackupTime = 0;
        uint16_t stateFlags = 0;
    };
    // False when the call failed.
    bool readPmuState(PmuState& state);
    // ---- end of start-up ----

    // ---- host I/O path ----
    // At exit: the journalled writes reach the disks before the map goes.
    void drainHostWrites();
    // ---- end of host I/O path ----

private:
    SystemManager();
    ~SystemManager() override;

    // ---- pack load steps (SystemManagerPackLoad.cpp) ----
    bool loadHostPathSteps();
    void checkSavedState();
    void setLedLevel();
    void announceMountedDisks();
    // ---- end of pack load steps ----
    // The host I/O path's singletons, in their construction order
    // (SystemManagerHostPath.cpp).
    void startHostPath();
    // The transport's 4000 host requests.
    void createHostRequestPool();

    bool m_initialized = false;
    // Start-up (SystemManagerBoot.cpp): the steps after the singletons.
    bool initializeManagers(bool clearDisk);
    void layOutObjectPools();
    bool pmuStartUpChecks();
    void showClearDiskBanner();
    // The boot bar: free positions, stacked bits, travelling position, last tick.
    uint32_t mBootFree = 10;
    uint32_t mBootStacked = 0;
    uint32_t mBootTravel = 0;
    uint64_t mBootLastTick = 0;
    uint32_t mBootLedWord = 0;
    mutable std::mutex mStandInLock;
    std::vector<std::string> mStandInCalls;
    // The transport changes recorded by transportStateChange.
    std::atomic<uint32_t> mTransportChanges{0};
    std::atomic<int> mTransportChangeStates[TransportChangeRecords] = {};
    // Serialises standby.
    ReentrantLockObject rStandbyLock;
};

#endif
