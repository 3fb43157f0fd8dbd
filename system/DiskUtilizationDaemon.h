#ifndef OVU_SYSTEM_DISKUTILIZATIONDAEMON_H
#define OVU_SYSTEM_DISKUTILIZATIONDAEMON_H

// The disk utilisation daemon ("DUD"): how full the pack is in clusters, the
// low and high watermarks and their status, the write slow-down as the pack
// fills, automatic LUNs, the capacity meter and the capacity lines. Its thread
// tDUD is also the array's housekeeping clock (calendar, histories, drive
// health, disk flushes, the daily capacity line, the heap check and the
// standing crash-time reboot reason).
//
// Figures that other threads read without the lock are atomics: a reader
// sees a figure from before or after a calculation, never half of one.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "disk/DiskManager.h"
#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/EventManager.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"

class ClusterManager;
class ZoneManager;
class JobControlBlock;
class IOTracker;

// What the daemon reads from the other managers. The live source asks them;
// tests put a source of their own in its place to drive the daemon over
// chosen counts.
class DUDSources
{
public:
    virtual ~DUDSources() = default;
    // The cluster manager.
    virtual uint64_t clustersPerZone();
    virtual uint32_t zonesInUse();
    virtual uint64_t unallocatedClusters();
    virtual uint64_t allocatedClusters();
    virtual bool initialScanDone();
    // The zone manager and the zone table's option word.
    virtual StatusCode selfMirroredZoneTotal(unsigned long& count);
    virtual StatusCode freeZoneCount(unsigned long& count, IOTracker& iot);
    virtual StatusCode zoneCounts(unsigned long& potential, unsigned long& allocated, IOTracker& iot);
    virtual StatusCode physicalFreeZoneCount(unsigned long& count, IOTracker& iot);
    virtual bool selfMirroredZones();
    virtual bool degradedZones(IOTracker& iot);
    virtual uint16_t zoneTableOptions();
    // The disk pack.
    virtual uint32_t availableDisks(IOTracker& iot);
    virtual uint32_t clusterSizeBits();
    virtual uint64_t zoneSizeBytes();
    // HFS+ volumes known on all LUNs.
    virtual uint32_t hfsPlusVolumes();
    // LUNs: the management protocol's automatic LUN option, the number of
    // LUNs, the size of one in sectors and one more LUN of the default size.
    virtual bool autoLunCreate();
    virtual uint32_t lunCount();
    virtual uint64_t lunSizeSectors();
    virtual StatusCode createLun();
    // The largest heap ever in use, in bytes.
    virtual uint64_t maxBytesAlloc();

    // The live source.
    static DUDSources& live();
};

class DiskUtilizationDaemon : public ManagerBase
{
public:
    static constexpr uint32_t WATERMARK_STATUS_NONE = 0x0;
    static constexpr uint32_t WATERMARK_STATUS_LOW = 0x1;
    static constexpr uint32_t WATERMARK_STATUS_HIGH = 0x2;
    static constexpr uint32_t WATERMARK_STATUS_BAD = 0x4;

    static DiskUtilizationDaemon* GetInstance();
    ~DiskUtilizationDaemon() override;

    // Start-up: the wake semaphore, then tDUD, then the register device.
    // InitFailed without the semaphore or the thread; a second call changes
    // nothing.
    StatusCode Initialize() override;
    // Init, loaded, no watermark crossed, then a first update. Always Success.
    StatusCode LoadDiskPack() override;
    // The figures back to 0; tDUD keeps running. Always Success.
    StatusCode UnloadDiskPack() override;

    // tDUD starts its next pass at once.
    void WakeDUD();
    // eRebuild: a rebuild's start (bit 0x8000) is ignored, its end wakes tDUD.
    static void DoRebuild(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer);
    // The capacity, the watermarks and the meter, the slow-down and the LUNs;
    // force rewrites the meter while the host drives it.
    void DUDUpdate(bool force);
    void CalculateCapacity();
    void SetLEDs(uint64_t usedClusters, bool force);
    void SetSlowMode(uint64_t usedClusters);
    void CheckLun();
    // CalculateCapacity, then one "Capacity: Free=" line in the system event log.
    void PostEventCapacity();
    // Bytes free, used and without redundancy; InternalError without a pack.
    StatusCode GetArrayCapacityInfo(uint64_t& freeBytes, uint64_t& usedBytes, uint64_t& unprotectedBytes);
    // The zone counts of the last complete calculation; no lock.
    void GetCachedZoneCounts(uint32_t& potential, uint32_t& allocated, uint32_t& free);

    // ---- capacity meter, host capacity view and commands (DUDCapacity.cpp) ----
    // The host's used figure, in bytes, replaces the array's own.
    void SetUsedCapacityHost(uint64_t usedBytes);
    // The array's own used figure again.
    void displayArrayCapacity();
    // The host drives the meter until the next forced write or the expiry.
    void StopManagingCapacityLEDs();
    // The daemon's state, for "DUD" diagnostics and "state".
    std::ostream& Dump(std::ostream& os, bool verbose);
    // ---- end of capacity meter ----

    // "perf dud": the main-loop timings, or emptied with reset.
    void PerfInfo(std::ostream& os, bool summary, bool reset);

    // The figures of the capacity lines; all 0 without a pack.
    struct CapacityFigures
    {
        uint64_t freeBytes = 0;
        uint64_t usedBytes = 0;
        uint64_t totalBytes = 0;
        uint64_t unprotectedBytes = 0;
        uint32_t usedPercent = 0;  // hundredths
        uint32_t freePercent = 10000;
    };
    CapacityFigures capacityFigures() const;
    // Hundredths as "85.00".
    static std::string percentText(uint32_t hundredths);
    // The used figure the watermarks follow: the host's while it is shown.
    uint64_t usedFigure() const;

    // ---- fields other managers read or write directly ----
    std::atomic<uint32_t> mHighWatermark{9500};   // hundredths of a percent
    std::atomic<uint32_t> mLowWatermark{8500};
    std::atomic<uint32_t> mWatermarkStatus{0};    // WATERMARK_STATUS_* bits
    std::atomic<uint32_t> mSleepTime{5};          // seconds between passes
    std::atomic<bool> mbDemoMode{false};
    std::atomic<bool> mbDisableRedModeSlowdown{false};
    std::atomic<uint32_t> mLastUICallTime{0};     // last management request
    uint32_t getWatermarkStatus() const { return mWatermarkStatus.load(std::memory_order_relaxed); }
    bool diskPackLoaded() const { return mDiskPackLoaded.load(); }

    // ---- tests ----
    // nullptr puts the live source back.
    void setSources(DUDSources* sources);
    // Fixed zone counts (potential, allocated, free) that the calculations
    // keep until clearFixedCounts.
    void setFixedCounts(uint32_t potential, uint32_t allocated, uint32_t free);
    void clearFixedCounts();
    // DUDUpdate calls so far.
    uint32_t updateCount() const { return mUpdates.load(); }
    // Capacity lines posted so far.
    uint32_t capacityPosts() const { return mCapacityPosts.load(); }
    // Tests that move the calendar's time themselves keep the passes'
    // updates out of their way; so may they the housekeeping jobs.
    std::atomic<bool> mCalendarUpdatesOn{true};
    std::atomic<bool> mHousekeepingOn{true};
    // The heap budget is the firmware's: test and bench processes, which keep
    // their own buffers on the same heap, switch it off.
    static inline std::atomic<bool> sHeapCheckOn{true};
    uint32_t calendarUpdates() const { return mCalendarUpdates.load(); }
    // Passes of tDUD ended so far.
    uint32_t passCount() const { return mPasses.load(); }
    // Whether a pass (or another caller) holds the capacity figures now, so
    // that a count asked for waits until it lets go.
    bool figuresBusy();
    // One loaded pass's jobs at the time now, as tDUD runs them.
    void runHousekeeping(uint32_t now);
    // The drive-health watch over one set of slot records.
    void checkDriveHealth(const diskSmartInfo* info);
    // ---- end of tests ----

private:
    DiskUtilizationDaemon();
    void Init();
    static void DUDThread(void* arg);
    [[noreturn]] void DUDLoop();
    // The meter's half of SetLEDs, under mDUD; fill is the scaled level F.
    void writeCapacityMeter(uint32_t fill, bool force);
    // Loop step 9: host control of the meter and the used figure expires.
    void expireHostControl(uint32_t now);
    DUDSources& src() const;
    void lock();
    void unlock();

    ClusterManager* mClusterManager = nullptr;
    ZoneManager* mZoneManager = nullptr;
    std::atomic<JobControlBlock*> mJcb{nullptr};
    std::atomic<uint64_t> mClustersPerZone{0};
    TASK_ID mTaskId = 0;
    SEM_ID mDUD = nullptr;
    SEM_ID mWakeSem = nullptr;
    std::atomic<uint64_t> CM_TotalFreeClusters{0};
    std::atomic<uint32_t> ZM_PotentialZones{0};
    std::atomic<uint32_t> ZM_AllocatedZones{0};
    std::atomic<uint32_t> ZM_FreeZones{0};
    std::atomic<uint32_t> ZM_UnprotectedZones{0};
    std::atomic<uint32_t> mLastPotentialZones{0};
    std::atomic<uint32_t> mLastFreeZones{0};
    std::atomic<uint32_t> mCMUserDataZones{0};
    std::atomic<uint32_t> mCMMetaDataZones{0};
    std::atomic<uint64_t> mFreeClusters{0};
    std::atomic<uint64_t> mTotalClusters{0};
    std::atomic<uint64_t> mUsedClusters{0};
    std::atomic<bool> mbProtectionMode{false};
    std::atomic<uint64_t> mTotalClustersProtected{0};
    std::atomic<uint64_t> mTotalClustersPossible{0};
    std::atomic<uint32_t> mUnprotectedZones{0};
    std::atomic<bool> mbDegradedZones{false};
    std::atomic<bool> mbSelfMirroredZones{false};
    std::atomic<uint32_t> mScaleFactor{1};
    uint32_t redModeFactor = 100;
    uint32_t purpleModeFactor = 1;
    std::atomic<bool> mManageCapacityLEDs{true};
    std::atomic<uint32_t> mLastDUDRunTime{0};
    std::atomic<uint32_t> mLastTempRunTime{0};
    std::atomic<uint32_t> mLastCPURunTime{0};
    std::atomic<uint32_t> mLastThroughputRunTime{0};
    std::atomic<uint32_t> mLastFlushTime{0};
    std::atomic<bool> mbStopRequested{false};
    diskSmartInfo mDriveHealthMarks[5] = {};
    std::atomic<bool> mDiskPackLoaded{false};
    std::atomic<int> mRegisterFd{-1};
    std::atomic<bool> mbShowCapacityHostView{false};
    std::atomic<uint64_t> mUsedClustersHost{0};
    PerfAccumulator mLoopTimings;

    // The loop's own: the day of the last daily line (-1 before the first).
    int64_t mLastDay = -1;
    bool mInitialized = false;
    std::atomic<DUDSources*> mSources{nullptr};
    DUDSources* mFixedSource = nullptr;
    std::atomic<uint32_t> mUpdates{0};
    std::atomic<uint32_t> mCapacityPosts{0};
    std::atomic<uint32_t> mCalendarUpdates{0};
    std::atomic<uint32_t> mPasses{0};
};

#endif
