#ifndef OVU_SYSTEM_SYSTEMMANAGER_H
#define OVU_SYSTEM_SYSTEMMANAGER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "include/StatusCode.h"

class DiskLBAMetaDataTracker;
class EventLogManager;
class ZoneMetaDataTracker;

// The process-lifetime system manager: start-up, standby state, reboot, and the
// members that the rest of the system reads directly.
class SystemManager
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

    // Opens the disks for the pack: holds events back, empties the disk sector
    // cache and has the disk manager open and test the drives. The first step
    // of every pack load.
    StatusCode LoadDiskPack(bool clearDisk);
    // Before the first metadata write of a pack load: the journal's pack load
    // (its result is not examined) and the region manager's preparation.
    void prepForPackLoad();
    // The second load stage: every other manager's pack load; the outcome goes
    // to the pack manager. False when a step failed.
    bool LoadDiskPack2();
    // The region and zone managers' read-only load of a pack that is only
    // looked at: InternalError while a pack is loaded, DiskPackNotLoaded when
    // either load fails.
    StatusCode LoadDiskPackReadOnly();
    StatusCode UnloadDiskPackReadOnly();
    // Start-up progress.
    void bootCheckpoint(const char* name, bool failed);

    // Hands the reason (at most 255 characters) to the kernel for the next start.
    void SetLastRebootReason(const char* text) const;

    // "1 days, 2 hrs, 3 mins, 4 secs" since the kernel started; empty at 0.
    const std::string& getUptimeString();
    static std::string FormatUptime(uint64_t seconds);

    // 1 starts the platform's system-viewer event logging, 0 stops it; the kernel's result.
    int ControlWvLogging(uint32_t on);

    // Stores the reason and restarts the board. Does not return.
    [[noreturn]] void Reboot(const char* reason) const;
    // The loaded pack can no longer serve: reboots, naming who found it. Does not return.
    [[noreturn]] void nonViableDiskPack(const std::string& reporter) const;

    // False while the system stands by: the disks are down, nothing is posted.
    bool hotPlugAllowed() const { return !inStandby.load(std::memory_order_relaxed); }

    // The system event log, created by start-up and never freed; null before.
    EventLogManager* pEventLog = nullptr;

    // The caches, created by start-up and never freed; null before.
    // The zone metadata cache.
    ZoneMetaDataTracker* pZoneMetaDataTracker = nullptr;
    // The disk sector cache.
    DiskLBAMetaDataTracker* pDiskLBAMetaDataTracker = nullptr;

    // "/OVU_REGISTER", opened by the constructor for the whole run; -1 when it did not open.
    int registerFd = -1;

    // The firmware's identity, quoted by reports and logs.
    std::string buildDateString;
    std::string versionString;

    std::string uptimeString;

    // The pack is loaded (the second stage ended well).
    std::atomic<bool> packLoaded{false};
    // The disks are being cleared at this start.
    bool clearDiskRequested = false;
    // The cold start created a new pack: the second stage's managers create
    // their metadata afresh.
    std::atomic<bool> newPack{false};

    // Start-up switches from the flash settings.
    bool noHost = false;
    bool hostReadOnly = false;
    bool diskReadOnly = false;
    bool allowBgThreads = true;
    bool gt2TBSupport = true;

    // Set while the system stands by; read by any task without a lock.
    std::atomic<bool> inStandby{false};

private:
    SystemManager();
    ~SystemManager();

    bool m_initialized = false;
};

#endif
