#ifndef OVU_INCLUDE_SYSTEMSTATE_H
#define OVU_INCLUDE_SYSTEMSTATE_H

// The system manager as the layers below it see it: the switches and handles
// start-up sets, and the few services of the system they call (reboot, the
// pack load's stages, standby, membership changes). The system manager is the
// only implementation.

#include <atomic>
#include <cstdint>
#include <string>

#include "include/StatusCode.h"

class DiskLBAMetaDataTracker;
class DiskManager;
class EventLogManager;
class HostLbaTracker;
class MapHostCache;
class RegionMetaDataTracker;
class ZoneMetaDataTracker;

class SystemState
{
public:
    // The system manager.
    static SystemState* GetInstance();

    SystemState(const SystemState&) = delete;
    SystemState& operator=(const SystemState&) = delete;

    // ---- handles, created by start-up and never freed; null before ----
    // The system event log, and the disk event log.
    EventLogManager* pEventLog = nullptr;
    EventLogManager* pDiskLog = nullptr;
    // The zone metadata cache.
    ZoneMetaDataTracker* pZoneMetaDataTracker = nullptr;
    // The disk sector cache.
    DiskLBAMetaDataTracker* pDiskLBAMetaDataTracker = nullptr;
    // The region sector cache.
    RegionMetaDataTracker* pRegionMetaDataTracker = nullptr;
    // The host LBA cache.
    HostLbaTracker* pHostLbaCacheTracker = nullptr;
    // The same cache as the map uses it; null while there is none.
    virtual MapHostCache* mapHostCache() const = 0;
    // The disk manager, as start-up obtained it.
    DiskManager* pDiskManager = nullptr;

    // The firmware's identity, quoted by reports and logs.
    std::string buildDateString;
    std::string versionString;

    // ---- switches ----
    // The pack is loaded (the second stage ended well).
    std::atomic<bool> packLoaded{false};
    // The disks are being cleared at this start.
    bool clearDiskRequested = false;
    // The LUN limit of the system: LUN numbers run below it.
    static constexpr uint32_t MaxLuns = 16;
    uint32_t getMaxLuns() const { return maxLuns; }
    // The largest number of LUNs the host may create.
    uint32_t maxLuns = MaxLuns;
    // The host request manager made or deleted a LUN while the pack was
    // loaded: a standby reboots instead.
    std::atomic<bool> lunsChanged{false};
    // The cold start created a new pack: the second stage's managers create
    // their metadata afresh.
    std::atomic<bool> newPack{false};

    // Start-up switches from the flash settings.
    bool hostReadOnly = false;
    bool diskReadOnly = false;
    // Read by the background threads without a lock.
    std::atomic<bool> allowBgThreads{true};
    bool gt2TBSupport = true;

    // Set while the system stands by; read by any task without a lock.
    std::atomic<bool> inStandby{false};
    // False while the system stands by: the disks are down, nothing is posted.
    bool hotPlugAllowed() const { return !inStandby.load(std::memory_order_relaxed); }
    // True from the moment standby or the over-temperature halt switches the
    // slots off until the resume: slot events then mean nothing.
    // Read before hotPlugAllowed: a resume clears the standby flag first, so a
    // reader that sees this one cleared must also see the standby over.
    bool hotPlugIgnore() const { return ignoreHotPlug.load(std::memory_order_acquire); }
    std::atomic<bool> ignoreHotPlug{false};

    // Power states.
    static constexpr int PowerRunning = 0;
    static constexpr int PowerOverTemp = 2;
    static constexpr int PowerStandbyComplete = 3;
    std::atomic<int> powerState{PowerRunning};

    // ---- services ----
    // The three that do not return are the system manager's own, reached
    // directly, so that callers know they end there.
    // Stores the reason and restarts the board. Does not return.
    [[noreturn]] void Reboot(const char* reason) const;
    // The loaded pack can no longer serve: reboots, naming who found it. Does not return.
    [[noreturn]] void nonViableDiskPack(const std::string& reporter) const;
    // Hands the reason (at most 255 characters) to the kernel for the next start.
    virtual void SetLastRebootReason(const char* text) const = 0;
    // "1 days, 2 hrs, 3 mins, 4 secs" since the kernel started; empty at 0.
    virtual const std::string& getUptimeString() = 0;
    // 1 starts the platform's system-viewer event logging, 0 stops it; the kernel's result.
    virtual int ControlWvLogging(uint32_t on) = 0;
    // Start-up progress.
    virtual void bootCheckpoint(const std::string& name, bool failed) = 0;

    // The pack load's stages, as the pack manager's cold start runs them.
    virtual void prepForPackLoad() = 0;
    virtual bool LoadDiskPack2() = 0;
    virtual StatusCode LoadDiskPackReadOnly() = 0;
    virtual StatusCode UnloadDiskPackReadOnly() = 0;

    // A membership change of the pack, after the pack manager made it.
    virtual void AddDisk(uint16_t ld, uint16_t slot) = 0;
    virtual void RemoveDisk(uint16_t ld, uint16_t slot) = 0;
    virtual void ExpungeDisk(uint16_t ld, uint16_t slot) = 0;

    // Standby, the over-temperature halt and the power switch.
    virtual bool diskStandbyAllowed() const = 0;
    virtual bool standby(bool ignoreTransports, bool forced) = 0;
    virtual void resume(bool aborted) = 0;
    virtual bool overTempHalt() = 0;
    // The power switch: the disks flushed and switched off, then the power goes.
    [[noreturn]] void powerSwitchShutdown();
    // A host transport went up (0) or down (1).
    virtual void transportStateChange(int state) = 0;

protected:
    SystemState() = default;
    virtual ~SystemState() = default;
};

#endif
