/*
 * Turns zone and cluster counts into the array's capacity figures and acts on them through the
 * capacity meter, watermark events, I/O throttling and LUN creation. DUDUpdate() runs the steps in
 * order, and CalculateCapacity() has to come first because the others read the totals it stores.
 * Counts arrive through DUDSources, which is either the live managers or a substitute chosen at
 * run time. The steps lock mDUD separately, while readers such as capacityFigures() load the
 * atomic fields without it and may therefore mix values from two passes. Without a loaded pack the
 * steps return early.
 */
#include "system/DiskUtilizationDaemon.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ios>
#include <sstream>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "hostfs/FilesystemManager.h"
#include "include/DrivePackInfo.h"
#include "mgmt/HAManager.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "platform/FlashConfigData.h"
#include "platform/OSWrappers.h"
#include "reclaim/ClusterScavenger.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

Trace dudTraceVrbhData("dud", "vrbh", "data", false);
Trace dudTraceVrbhFlow("dud", "vrbh", "flow", false);
Trace dudTraceVrbmFlow("dud", "vrbm", "flow", false);
Trace dudTraceVrblFlow("dud", "vrbl", "flow", false);
Trace dudTraceErrorFlow("dud", "error", "flow", true);

namespace {
constexpr const char* kSourceName = "DiskUtilizationDaemon.cpp";
// The format has to be a string literal, because the prefix is joined to it at compile time. Text
// held in a variable goes through "%s", as SetSlowMode() does.
#define DUD_ERROR(format, ...) \
    tracef(defaultTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

std::string statusNameText(StatusCode s)
{
    return s.Dump();
}
// The pointer belongs to a temporary string that dies at the end of the full expression. Use it
// only as an argument of the call being made; do not store it.
#define statusName(s) statusNameText(s).c_str()
} // namespace

// ---- the live source ----

uint64_t DUDSources::clustersPerZone() { return ClusterManager::GetInstance()->GetClustersPerZone(); }
uint32_t DUDSources::zonesInUse() { return static_cast<uint32_t>(ClusterManager::GetInstance()->GetZonesInUse()); }
uint64_t DUDSources::unallocatedClusters() { return ClusterManager::GetInstance()->GetUnallocatedClusters(); }
uint64_t DUDSources::allocatedClusters() { return ClusterManager::GetInstance()->GetAllocatedClusters(); }
bool DUDSources::initialScanDone() { return ClusterManager::GetInstance()->InitialScanDone(); }
StatusCode DUDSources::selfMirroredZoneTotal(unsigned long& count)
{
    return ZoneManager::GetInstance()->GetSelfMirroredZoneTotal(count);
}
StatusCode DUDSources::freeZoneCount(unsigned long& count, IOTracker& iot)
{
    return ZoneManager::GetInstance()->GetFreeZoneCount(count, iot);
}
StatusCode DUDSources::zoneCounts(unsigned long& potential, unsigned long& allocated, IOTracker& iot)
{
    return ZoneManager::GetInstance()->GetZoneCounts(potential, allocated, iot);
}
StatusCode DUDSources::physicalFreeZoneCount(unsigned long& count, IOTracker& iot)
{
    return ZoneManager::GetInstance()->GetPhysicalFreeZoneCount(count, iot);
}
bool DUDSources::selfMirroredZones() { return ZoneManager::GetInstance()->SelfMirroredZones(); }
bool DUDSources::degradedZones(IOTracker& iot) { return ZoneManager::GetInstance()->DegradedZones(iot); }
uint16_t DUDSources::zoneTableOptions() { return ZoneManager::GetInstance()->GetZoneTable().getOptions(); }
uint32_t DUDSources::availableDisks(IOTracker& iot)
{
    return DiskPackManager::GetInstance()->getNumberOfAvailableDisks(iot);
}
uint32_t DUDSources::clusterSizeBits() { return SystemDrivePackInfo.mClusterSizeBits; }
uint64_t DUDSources::zoneSizeBytes() { return SystemDrivePackInfo.GetZoneSize(); }
uint32_t DUDSources::hfsPlusVolumes() { return FilesystemManager::GetNumHfsPlusVolumes(); }
bool DUDSources::autoLunCreate() { return HAManager::GetInstance()->mAutoLunCreate.load(); }
// The narrowing to 8 bits makes the sum wrap: a highest LUN of 3 gives 4, while 255 or -1 gives 0.
uint32_t DUDSources::lunCount() { return uint32_t(uint8_t(HRManager::GetInstance()->mMaxLun + 1)); }
// A maximum LBA is the last address, so 1 is added to get a count: 999 means 1000 sectors. LUN 0
// is consulted only when the lookup table has a loaded pack and a record; otherwise it counts as 0
// and the default size wins.
uint64_t DUDSources::lunSizeSectors()
{
    const uint64_t byDefault = SystemDrivePackInfo.GetMaxDefaultLBA() + 1;
    CATLookupTable& t = CATManager::GetInstance()->getCATLookupTable();
    const uint64_t lun0 = t.diskPackLoaded && t.record ? t.GetMaxLBA(0) + 1 : 0;
    return std::max(byDefault, lun0);
}
StatusCode DUDSources::createLun() { return HRManager::GetInstance()->createLun(0, true, 0); }

DUDSources& DUDSources::live()
{
    static DUDSources source;
    return source;
}

namespace {
// Fixed zone counts over the live source, for the layout manager's tests.
class FixedZoneCounts : public DUDSources
{
public:
    // These are atomics because setFixedCounts() can change them while tDUD is reading. Queries
    // that are not overridden here still go to the live managers.
    std::atomic<uint32_t> potential{0}, allocated{0}, free{0};
    StatusCode freeZoneCount(unsigned long& count, IOTracker&) override
    {
        count = free.load();
        return StatusCode::Success;
    }
    StatusCode zoneCounts(unsigned long& p, unsigned long& a, IOTracker&) override
    {
        p = potential.load();
        a = allocated.load();
        return StatusCode::Success;
    }
};
} // namespace

// ---- the object ----

DiskUtilizationDaemon* DiskUtilizationDaemon::GetInstance()
{
    // Never destroyed: tDUD reaches managers that the process's exit takes
    // down in an order of its own.
    static DiskUtilizationDaemon* instance = new DiskUtilizationDaemon;
    return instance;
}

DiskUtilizationDaemon::DiskUtilizationDaemon()
{
    vxworks_mutex_init(&mDUD, "mDUD");
    // The interval is set here and not in Init(), so a changed value survives a pack load.
    mSleepTime.store(5);
    mbStopRequested.store(false);
    mLoopTimings.Clear();
    // Owned by this object and deleted in its destructor; it stays out of use until
    // setFixedCounts() selects it.
    mFixedSource = new FixedZoneCounts;
    Init();
}

// Runs from the constructor and again at each pack load, so watermarks, flash settings, job clocks
// and drive health marks changed in between go back to their starting values.
void DiskUtilizationDaemon::Init()
{
    // Watermarks are in hundredths of a percent: 9500 is 95.00% and 8500 is 85.00%.
    mHighWatermark.store(9500);
    mLowWatermark.store(8500);
    mDiskPackLoaded.store(false);
    ZM_PotentialZones.store(0);
    ZM_UnprotectedZones.store(0);
    mLastFreeZones.store(0);
    mLastPotentialZones.store(0);
    mClustersPerZone.store(0);
    mbDegradedZones.store(false);
    mbDemoMode.store(false);
    mScaleFactor.store(1);
    mUsedClusters.store(0);
    mbDisableRedModeSlowdown.store(false);
    FlashConfigData* flash = FlashConfigData::GetInstance();
    // The preset is what remains if the flash lookup writes no value.
    uint32_t scale = 1;
    flash->GetValueUint32("scalefactor", scale);
    mScaleFactor.store(scale);
    uint32_t demo = 0;
    flash->GetValueUint32("demomode", demo);
    // SetSlowMode() divides hundredths of a percent by this, which gives one tick of delay for
    // each full percent above the high watermark.
    redModeFactor = 100;
    // Demo mode turns off the fill-level slowdown, and CheckLun() creates no LUNs while it is on.
    if (demo != 0) {
        mbDemoMode.store(true);
        mbDisableRedModeSlowdown.store(true);
    }
    // Scaled so that a pack with no free clusters is delayed by about two seconds. At 100 ticks a
    // second the factor is 524,288 / 200 = 2,621, and the full shortfall of 524,288 clusters gives
    // 200 ticks.
    purpleModeFactor = 0x80000u / (2u * static_cast<uint32_t>(sysClkRateGet()));
    mUsedClustersHost.store(0);
    mManageCapacityLEDs.store(true);
    mLastUICallTime.store(0);
    mLastDUDRunTime.store(0);
    mLastTempRunTime.store(0);
    mLastCPURunTime.store(0);
    mLastThroughputRunTime.store(0);
    mLastFlushTime.store(0);
    mbShowCapacityHostView.store(false);
    for (diskSmartInfo& m : mDriveHealthMarks)
        m = diskSmartInfo{};
}

// A null pointer stands for the live managers. The pointer is read on each call, so a method that
// needs one consistent source takes the reference once and keeps it.
DUDSources& DiskUtilizationDaemon::src() const
{
    DUDSources* s = mSources.load();
    return s ? *s : DUDSources::live();
}

void DiskUtilizationDaemon::lock() { vxworks_lock(&mDUD); }

// Tries the mutex without waiting and gives it straight back, so the answer can be out of date as
// soon as it returns. A mutex that does not exist counts as not busy.
bool DiskUtilizationDaemon::figuresBusy()
{
    if (!mDUD || semTake(mDUD, NO_WAIT) != OK)
        return mDUD != nullptr;
    semGive(mDUD);
    return false;
}
void DiskUtilizationDaemon::unlock() { vxworks_unlock(&mDUD); }

uint64_t DiskUtilizationDaemon::usedFigure() const
{
    return mbShowCapacityHostView.load() ? mUsedClustersHost.load() : mUsedClusters.load();
}

// Init() clears the loaded flag, so the flag has to be set after it and before DUDUpdate(), whose
// steps would otherwise return at once. With the status at 0, a watermark already passed is raised
// and posted afresh.
StatusCode DiskUtilizationDaemon::LoadDiskPack()
{
    Init();
    mDiskPackLoaded.store(true);
    mWatermarkStatus.store(0);
    DUDUpdate(false);
    return StatusCode::Success;
}

// The cached zone counts are left alone, so GetCachedZoneCounts() goes on answering with the last
// ones.
StatusCode DiskUtilizationDaemon::UnloadDiskPack()
{
    mbSelfMirroredZones.store(false);
    mTotalClustersPossible.store(0);
    mDiskPackLoaded.store(false);
    mWatermarkStatus.store(0);
    mFreeClusters.store(0);
    mUsedClusters.store(0);
    mUsedClustersHost.store(0);
    mTotalClusters.store(0);
    mTotalClustersProtected.store(0);
    mUnprotectedZones.store(0);
    return StatusCode::Success;
}

// Only gives the semaphore, which leaves the recalculation to tDUD and keeps the event's caller
// from waiting on it. A datum with bit 0x8000 set is ignored: 0x8001 does nothing, 0x0001 wakes
// the thread.
void DiskUtilizationDaemon::DoRebuild(EVENT_TYPE, void* object, unsigned long datum, void*)
{
    if (datum & 0x8000)
        return;
    static_cast<DiskUtilizationDaemon*>(object)->WakeDUD();
}

void DiskUtilizationDaemon::DUDUpdate(bool force)
{
    mUpdates.fetch_add(1);
    CalculateCapacity();
    SetLEDs(usedFigure(), force);
    // The throttle goes by the array's own figure, even while the meter above shows the host's.
    SetSlowMode(mUsedClusters.load());
    CheckLun();
}

// A failed query ends the pass before the totals are computed, so these keep their last good
// values although some raw counts may already be new. The lock is released by hand, so each early
// return needs its own unlock().
void DiskUtilizationDaemon::CalculateCapacity()
{
    lock();
    if (!mDiskPackLoaded.load()) {
        unlock();
        return;
    }
    DUDSources& s = src();
    mClustersPerZone.store(s.clustersPerZone());
    mCMUserDataZones.store(s.zonesInUse());
    CM_TotalFreeClusters.store(s.unallocatedClusters());
    const uint64_t allocatedClusters = s.allocatedClusters();

    unsigned long unprotected = 0;
    StatusCode st = s.selfMirroredZoneTotal(unprotected);
    if (st != StatusCode::Success) {
        DUD_ERROR("DuD::CalculateCapacity: Could not get unprotected zone count: %s\n", statusName(st));
        unlock();
        return;
    }
    ZM_UnprotectedZones.store(static_cast<uint32_t>(unprotected));
    {
        IOTracker iot(IOTracker::READ_ONLY);
        unsigned long freeZones = 0;
        st = s.freeZoneCount(freeZones, iot);
        if (st != StatusCode::Success) {
            DUD_ERROR("DuD::CalculateCapacity: Could not get free zone count: %s\n", statusName(st));
            unlock();
            return;
        }
        ZM_FreeZones.store(static_cast<uint32_t>(freeZones));
        unsigned long potential = 0;
        unsigned long allocated = 0;
        st = s.zoneCounts(potential, allocated, iot);
        if (st != StatusCode::Success) {
            DUD_ERROR("DuD::CalculateCapacity: Could not get potential and allocated zone counts: %s\n",
                      statusName(st));
            unlock();
            return;
        }
        ZM_PotentialZones.store(static_cast<uint32_t>(potential));
        ZM_AllocatedZones.store(static_cast<uint32_t>(allocated));
    }
    const uint32_t potential = ZM_PotentialZones.load();
    // Has to be worked out before mLastPotentialZones is overwritten below.
    const bool potentialChanged = mLastPotentialZones.load() != potential;
    if (potentialChanged)
        dudTraceVrbhFlow << "DUD::CalculateCapacity: ZM_PotentialZones changed: " << mLastPotentialZones.load()
                         << " -> " << potential << std::endl;
    // Allocated zones that hold no user data count as metadata: 100 allocated with 90 in use gives
    // 10. If the two counts disagree, 90 allocated with 100 in use, the unsigned result wraps to
    // 4,294,967,286, and the range check on userZones catches it.
    const uint32_t meta = ZM_AllocatedZones.load() - mCMUserDataZones.load();
    mCMMetaDataZones.store(meta);
    mLastFreeZones.store(ZM_FreeZones.load());
    mLastPotentialZones.store(potential);
    // With 500 potential zones and 10 for metadata, 490 can hold user data. When the metadata
    // count exceeds the potential, the zones already in use are taken instead.
    const uint32_t userZones = meta <= potential ? potential - meta : mCMUserDataZones.load();
    const uint64_t perZone = mClustersPerZone.load();
    const uint64_t total = perZone * userZones;
    mUsedClusters.store(allocatedClusters);
    mTotalClusters.store(total);
    mTotalClustersProtected.store(total);
    mTotalClustersPossible.store(total);
    const bool protection = (s.zoneTableOptions() & ZoneTable::SelfMirroringOption) != 0;
    mbProtectionMode.store(protection);
    // Without the self-mirroring option the unprotected zones are added on top. At 1,000 clusters
    // a zone, a total of 490,000 and 10 such zones make 500,000 possible.
    if (!protection)
        mTotalClustersPossible.store(total + perZone * ZM_UnprotectedZones.load());
    // The subtraction is unsigned, so an overcommitted pack has to be caught first; free space
    // then reads 0 and not a huge number.
    if (allocatedClusters > total) {
        dudTraceErrorFlow << "DUD error: mFreeClusters negative. " << "mUsedClusters = " << allocatedClusters
                          << (protection ? ", mTotalClusters = " : ", mTotalClustersProtected = ") << total
                          << std::endl;
        mFreeClusters.store(0);
    } else {
        mFreeClusters.store(total - allocatedClusters);
    }
    if (potentialChanged)
        dudTraceVrbhFlow << "DUD::CalculateCapacity: " << "mUsedClusters = " << mUsedClusters.load()
                         << ", mTotalClusters = " << mTotalClusters.load()
                         << ", mTotalClustersProtected = " << mTotalClustersProtected.load()
                         << ", mFreeClusters = " << mFreeClusters.load() << std::endl;
    mUnprotectedZones.store(ZM_UnprotectedZones.load());
    mbSelfMirroredZones.store(s.selfMirroredZones());
    {
        IOTracker iot(IOTracker::READ_ONLY);
        mbDegradedZones.store(s.degradedZones(iot));
    }
    unlock();
}

namespace {
// Gives hundredths of a percent times the scale: 850 of 1000 at scale 1 is 8500. The first test
// caps the result at full and also covers a total of 0, so the division below cannot be by zero.
uint32_t fillLevel(uint64_t used, uint64_t total, uint32_t scale)
{
    if (used >= total)
        return scale * 10000u;
    return static_cast<uint32_t>(uint64_t(scale) * 10000u * used / total);
}
} // namespace

// Bits that no longer apply are cleared first and new ones set afterwards, all on a local copy
// that is stored once. Where several steps set the scavenger's priority, the last one stands.
void DiskUtilizationDaemon::SetLEDs(uint64_t usedClusters, bool force)
{
    lock();
    const uint64_t total = mTotalClusters.load();
    if (!mDiskPackLoaded.load() || total == 0) {
        unlock();
        return;
    }
    const uint32_t f = fillLevel(usedClusters, total, mScaleFactor.load());
    uint32_t status = mWatermarkStatus.load();
    const bool selfMirrored = mbSelfMirroredZones.load();
    const bool degraded = mbDegradedZones.load();
    dudTraceVrblFlow << "DUD percentage = " << f << "/100, Self mirrored=" << (selfMirrored ? "true" : "false")
                     << ", Status=" << std::hex << status << std::dec << std::endl;
    bool changed = false;
    ClusterScavenger* scavenger = ClusterScavenger::GetInstance();
    const uint32_t high = mHighWatermark.load();
    const uint32_t low = mLowWatermark.load();
    if ((status & WATERMARK_STATUS_BAD) && !selfMirrored && !degraded) {
        status &= ~WATERMARK_STATUS_BAD;
        changed = true;
    }
    if ((status & WATERMARK_STATUS_HIGH) && f < high) {
        dudTraceVrbhFlow << "DUD:below HIGH water mark at " << f << std::endl;
        status &= ~WATERMARK_STATUS_HIGH;
        scavenger->SetPriority(JobControlBlock::RELAYOUT);
        changed = true;
    }
    if ((status & WATERMARK_STATUS_LOW) && f < low) {
        dudTraceVrbhFlow << "DUD:below LOW water mark at " << f << std::endl;
        status &= ~WATERMARK_STATUS_LOW;
        scavenger->SetPriority(JobControlBlock::MINIMAL);
        changed = true;
    }
    // With the default marks and scale 1, 9000 sets LOW, 9500 replaces it with HIGH, and a fall to
    // 9499 brings LOW back. There is no gap between the levels that set and clear a bit.
    if (f < high) {
        if (f >= low && !(status & WATERMARK_STATUS_LOW)) {
            dudTraceVrbhFlow << "DUD:trigger LOW water mark at " << f << std::endl;
            status |= WATERMARK_STATUS_LOW;
            scavenger->SetPriority(JobControlBlock::RELAYOUT);
            changed = true;
        }
    } else {
        // LOW holds only between the watermarks: at or above high, HIGH alone.
        if (status & WATERMARK_STATUS_LOW) {
            status &= ~WATERMARK_STATUS_LOW;
            changed = true;
        }
        if (!(status & WATERMARK_STATUS_HIGH)) {
            dudTraceVrbhFlow << "DUD:trigger HIGH water mark at " << f << std::endl;
            status |= WATERMARK_STATUS_HIGH;
            scavenger->SetPriority(JobControlBlock::ELEVATED);
            changed = true;
        }
    }
    bool post = changed;
    bool bad = selfMirrored || degraded;
    // With dual redundancy, fewer than three available disks also counts as bad. The disks are
    // only asked for when nothing else has already settled the matter.
    if (!bad && (src().zoneTableOptions() & ZoneTable::DualRedundancyOption) != 0) {
        IOTracker iot(IOTracker::READ_ONLY);
        bad = src().availableDisks(iot) < 3;
    }
    // A bad state is posted on each pass while it lasts, whereas the watermark bits are posted
    // only when they change.
    if (bad) {
        status |= WATERMARK_STATUS_BAD;
        post = true;
    }
    // Stored before the event goes out, so a handler that reads the status finds the value it was
    // told about.
    mWatermarkStatus.store(status);
    if (post) {
        dudTraceVrbhFlow << "DUD:post event = 0x" << std::hex << status << std::dec << std::endl;
        // A full queue drops this one; the next change posts again.
        EventManager::GetInstance()->NewEvent(eDUDWMark, true, static_cast<unsigned long>(status));
    }
    // Reached whether or not the status changed, because the fill level can move without crossing
    // a watermark.
    writeCapacityMeter(f, force);
    unlock();
}

// Two separate conditions can slow the array: a high fill level and a shortage of physically free
// zones. Each proposes a delay in ticks, the larger wins, and the result goes to the top end as a
// mode and to HRManager as a throttle.
void DiskUtilizationDaemon::SetSlowMode(uint64_t usedClusters)
{
    lock();
    // The test for a zero protected total also guards the division that computes the fill level
    // below.
    const uint64_t totalProtected = mTotalClustersProtected.load();
    if (!mDiskPackLoaded.load() || mTotalClusters.load() == 0 || totalProtected == 0) {
        unlock();
        return;
    }
    DUDSources& s = src();
    unsigned long physicallyFree = 0;
    {
        IOTracker iot(IOTracker::READ_ONLY);
        const StatusCode st = s.physicalFreeZoneCount(physicallyFree, iot);
        if (st != StatusCode::Success) {
            DUD_ERROR("SetSlowMode: Failed to GetPhysicalFreeZoneCount : %s\n", statusName(st));
            unlock();
            return;
        }
    }
    const uint64_t potential = ZM_PotentialZones.load();
    // Zones taken, counting the free ones not yet on disk; never below 0.
    const uint64_t held = uint64_t(ZM_AllocatedZones.load()) + ZM_FreeZones.load();
    // With 100 zones allocated, 50 free and 30 of them physically free, 120 count as taken.
    const uint64_t allocated = held > physicallyFree ? held - physicallyFree : 0;
    const uint64_t freeClusters = CM_TotalFreeClusters.load();
    TopEnd* topEnd = TopEnd::GetInstance();
    // Read before the mode can change, so say() judges by the state the pass started in.
    const bool alreadySlow = topEnd->isOneAtATime();
    // Each message with the counts it was decided on.
    auto tell = [&](const char* message) {
        DUD_ERROR("%s", message);
        tracef(defaultTraceErrorFlow,
               "DUD: (freeClusters=%" PRIu64 ", potentialZones=%" PRIu64 ", allocatedZones=%" PRIu64
               ", physicallyFreeZones=%lu)\n",
               freeClusters, potential, allocated, physicallyFree);
    };
    // The way into one-at-a-time mode is told only once.
    auto say = [&](const char* message) {
        if (!alreadySlow)
            tell(message);
    };
    // Unlike fillLevel(), this has no cap: 1100 used of 1000 gives 11000.
    const uint32_t f = static_cast<uint32_t>(uint64_t(mScaleFactor.load()) * 10000u * usedClusters / totalProtected);
    bool slow = false;
    uint64_t delay = 0;
    const bool hfsPlus = s.hfsPlusVolumes() != 0;
    // The comparison is strict, so exactly 9500 raises the HIGH watermark but does not yet slow
    // I/O.
    if (f > mHighWatermark.load() && !mbDisableRedModeSlowdown.load()) {
        const uint64_t freeNow = mFreeClusters.load();
        // Below 524,288 free clusters the delay grows with the shortfall. Above that it follows
        // the percentage: a level of 9750 gives 250 / 100 = 2 ticks, and 9550 gives 0 but still
        // switches the mode.
        if (freeNow < 0x80000) {
            delay = (0x80000 - freeNow) / purpleModeFactor;
            say("Disk getting critically full - Transitioning to synchronous one-at-a-time I/O mode\n");
        } else {
            delay = (f - mHighWatermark.load()) / redModeFactor;
            say("Disk getting full - Transitioning to synchronous one-at-a-time I/O mode\n");
        }
        if (hfsPlus)
            delay *= 2;
        slow = true;
    }
    const uint32_t clusterBits = s.clusterSizeBits();
    const uint64_t zoneBytes = s.zoneSizeBytes();
    // The shifts work from left to right and give the number of clusters in 2 GiB: 524,288 for
    // 12-bit clusters. Zone shortage matters only when fewer unallocated clusters than that
    // remain.
    if (clusterBits < 31 && freeClusters < (uint64_t(1) << 31 >> clusterBits) && zoneBytes != 0) {
        // This is how many zones make 20 GiB, so zones of 1 GiB give a threshold of 20.
        const uint64_t zones20 = (uint64_t(5) << 32) / zoneBytes;
        if (zones20 > physicallyFree && potential > allocated + physicallyFree) {
            const uint64_t d = zones20 - physicallyFree;
            // The delay doubles with each zone below the threshold: 15 free of 20 gives 16 ticks,
            // 14 gives 32. The enclosing test makes d at least 1, so the shift count is not
            // negative, and large shortfalls stop at 2 to the power 30.
            delay = std::max<uint64_t>(delay, d <= 30 ? uint64_t(1) << (d - 1) : uint64_t(1) << 30);
            say("Running low on physically free Zones - Transitioning to synchronous one-at-a-time I/O mode\n");
            slow = true;
        }
        // With no physically free zone left, the mode changes even if the test above did not hold,
        // and the delay is at least one tick.
        if (physicallyFree == 0) {
            delay = std::max<uint64_t>(delay, 1);
            say("Zero physically free Zones - Transitioning to synchronous one-at-a-time I/O mode\n");
            slow = true;
        }
    }
    // The limit is 8 seconds' worth of ticks, or 16 with HFS+ volumes, in step with the doubling
    // above.
    const uint64_t cap = uint64_t(hfsPlus ? 16 : 8) * static_cast<uint64_t>(sysClkRateGet());
    if (slow) {
        // Once neither condition holds, an automatic and a forced one-at-a-time mode are both
        // cleared.
        topEnd->setOneAtATime();
    } else if (topEnd->isAutomaticOneAtATime() || topEnd->isForcedOneAtATime()) {
        tell("Disk no longer full - Transitioning to asynchronous coalesced I/O mode\n");
        topEnd->clearOneAtATime();
    }
    // Written on passes that are not slow as well; the delay is then 0, which ends an earlier
    // throttle. Taking the minimum before the cast keeps the value from being cut off at 32 bits.
    HRManager::GetInstance()->mNonCMThrottleTicks.store(static_cast<uint32_t>(std::min(delay, cap)));
    unlock();
}

// Adds LUNs until their combined size covers the array. The count is read again on each turn, so
// the loop moves on as creation raises it; a failed creation ends the loop until the next update.
void DiskUtilizationDaemon::CheckLun()
{
    lock();
    if (!mDiskPackLoaded.load()) {
        unlock();
        return;
    }
    DUDSources& s = src();
    for (;;) {
        const uint32_t n = s.lunCount();
        if (!s.autoLunCreate())
            break;
        const uint64_t lunSize = s.lunSizeSectors();
        if (mbDemoMode.load())
            break;
        const uint32_t bits = s.clusterSizeBits();
        // Converts clusters to 512-byte sectors: with 12 cluster bits, each cluster is 8 sectors.
        const uint64_t totalSectors = bits >= 9 ? mTotalClusters.load() << (bits - 9) : mTotalClusters.load();
        // With 5,000 sectors and LUNs of 2,000, two LUNs cover 4,000 and a third is created; three
        // cover 6,000 and the loop stops.
        if (totalSectors <= uint64_t(n) * lunSize)
            break;
        if (s.createLun() != StatusCode::Success) {
            dudTraceVrbhFlow << "DUD:LUN creation failed, luns = " << n << std::endl;
            break;
        }
    }
    unlock();
}

// Takes no lock, so a caller that wants fresh figures runs CalculateCapacity() first. Without a
// pack it returns a default-constructed result.
DiskUtilizationDaemon::CapacityFigures DiskUtilizationDaemon::capacityFigures() const
{
    CapacityFigures c;
    if (!mDiskPackLoaded.load())
        return c;
    DUDSources& s = src();
    const uint32_t bits = s.clusterSizeBits();
    c.freeBytes = mFreeClusters.load() << bits;
    c.usedBytes = mUsedClusters.load() << bits;
    // The total is the sum of the two figures, not mTotalClusters, so an overcommitted pack shows
    // 100% used and 0 free.
    c.totalBytes = c.freeBytes + c.usedBytes;
    c.unprotectedBytes = uint64_t(mUnprotectedZones.load()) * s.zoneSizeBytes();
    c.usedPercent = c.totalBytes ? static_cast<uint32_t>(c.usedBytes * 10000 / c.totalBytes) : 0;
    // Taken by subtraction so that the two shares add up to exactly 100.00 despite rounding: one
    // third used gives 3333 and 6667. An empty total reads as 0 used and 10000 free.
    c.freePercent = 10000 - c.usedPercent;
    return c;
}

// The zero padding matters: 8505 has to print as 85.05 and not 85.5.
std::string DiskUtilizationDaemon::percentText(uint32_t hundredths)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%02u", hundredths / 100, hundredths % 100);
    return text;
}

namespace {
std::string sizeText(uint64_t bytes)
{
    std::ostringstream os;
    SizeDumper(bytes).dump(os, 2);
    return os.str();
}
} // namespace

// The figures are recalculated first, but if a zone query fails the text carries the previous
// ones. The post counter goes up even when there is no event log to receive the text.
void DiskUtilizationDaemon::PostEventCapacity()
{
    CalculateCapacity();
    mCapacityPosts.fetch_add(1);
    const CapacityFigures c = capacityFigures();
    std::ostringstream text;
    text << "Capacity: Free=" << sizeText(c.freeBytes) << "(" << percentText(c.freePercent) << "%), "
         << "Used=" << sizeText(c.usedBytes) << "(" << percentText(c.usedPercent) << "%), "
         << "Total=" << sizeText(c.totalBytes) << ", " << "Unprotected=" << sizeText(c.unprotectedBytes) << ".";
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.str().c_str());
}

// Without a pack the three outputs are left untouched, so callers have to check the status before
// using them.
StatusCode DiskUtilizationDaemon::GetArrayCapacityInfo(uint64_t& freeBytes, uint64_t& usedBytes,
                                                      uint64_t& unprotectedBytes)
{
    if (!mDiskPackLoaded.load())
        return StatusCode::InternalError;
    DUDSources& s = src();
    const uint32_t bits = s.clusterSizeBits();
    freeBytes = mFreeClusters.load() << bits;
    usedBytes = mUsedClusters.load() << bits;
    unprotectedBytes = uint64_t(mUnprotectedZones.load()) * s.zoneSizeBytes();
    return StatusCode::Success;
}

// Answers from stored values without a lock or a query to the zone manager, so the counts are as
// old as the last calculation.
void DiskUtilizationDaemon::GetCachedZoneCounts(uint32_t& potential, uint32_t& allocated, uint32_t& free)
{
    potential = mLastPotentialZones.load();
    allocated = ZM_AllocatedZones.load();
    free = mLastFreeZones.load();
}

// The pointer is borrowed and not deleted here, so the source has to outlive its use. Null goes
// back to the live managers.
void DiskUtilizationDaemon::setSources(DUDSources* sources)
{
    mSources.store(sources);
}

// The counts are filled in before the source is switched, so a pass that picks it up finds them
// complete. The cached fields are set as well, which lets GetCachedZoneCounts() answer with them
// before the next pass.
void DiskUtilizationDaemon::setFixedCounts(uint32_t potential, uint32_t allocated, uint32_t free)
{
    FixedZoneCounts* fixed = static_cast<FixedZoneCounts*>(mFixedSource);
    fixed->potential.store(potential);
    fixed->allocated.store(allocated);
    fixed->free.store(free);
    mLastPotentialZones.store(potential);
    ZM_AllocatedZones.store(allocated);
    mLastFreeZones.store(free);
    mSources.store(fixed);
}

// Also drops a source given to setSources(). The cached counts keep the fixed values until the
// next successful calculation replaces them.
void DiskUtilizationDaemon::clearFixedCounts()
{
    mSources.store(nullptr);
}
