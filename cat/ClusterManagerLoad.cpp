// The cluster manager's pack load and unload, its thread tClusterM, the scan
// of every cluster bitmap that fills the free pool, and the taking of a zone.

#include <chrono>
#include <cstring>
#include <ostream>

#include "cat/ClusterManager.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "system/DiskUtilizationDaemon.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/RecoveryBlock.h"
#include "zone/ZoneManager.h"

namespace {

constexpr const char* kSourceName = "ClusterManagerLoad.cpp";
// The unload's wake-up; never posted by anyone else.
constexpr uint32_t kStopRequest = 0x53544F50;

#define CM_ERROR(format, ...) \
    tracef(CMTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

uint32_t microsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// Brings the manager up for a pack: the counters, thresholds, metadata and bitmaps are made ready
// first, and only then does the thread that works on them start. A failure before that point
// leaves no thread running. Success may come while the initial scan is still going, once the pool
// has reached ClusterLowThreshold.
StatusCode ClusterManager::LoadDiskPack()
{
    // A load without an unload first: the last pack's thread goes before anything is reset.
    stopThread();
    // The manager is a single instance that outlives a pack, so the counts of the last pack have
    // to go. m_min_pool_clusters is left alone: the state dump shows it as the minimum since boot.
    m_pool_runs = 0;
    m_pool_clusters = 0;
    m_low_zone_runs = 0;
    m_allocated_clusters = 0;
    m_unallocated_clusters = 0;
    m_initial_scan_done = false;
    m_alloc_calls = m_alloc_calls_at_scan = 0;
    m_dealloc_calls = m_dealloc_calls_at_scan = 0;
    m_clusters_ever_allocated = m_clusters_ever_freed = 0;
    m_zones_in_use = 0;
    m_compaction_target = 0;
    m_compaction_target_zone = 0;
    m_parser_running = false;
    m_parse_requested = false;
    m_add_zone_pending = false;
    m_use_small_runs = false;
    m_throttle_ticks = 0;
    m_zone_alloc_failed = false;
    // stopThread may have left this flag set. Uncleared, it would make the new thread leave its
    // loop at the first test.
    m_stop_requested.store(false);

    SystemDrivePackInfo.SetClusterSizeBits(kClusterSizeBits);
    const uint32_t usable = SystemDrivePackInfo.GetZoneSize() / kClusterSize;
    // Each threshold is a share of the one before: with 8000 usable clusters they are 7200, 5040
    // and 3528. Widening to 64 bits keeps the products from overflowing before the division.
    ClusterLowThreshold = static_cast<uint32_t>(uint64_t(usable) * 9 / 10);
    ClusterElevatedThreshold = static_cast<uint32_t>(uint64_t(ClusterLowThreshold) * 7 / 10);
    ClusterCriticalThreshold = static_cast<uint32_t>(uint64_t(ClusterElevatedThreshold) * 7 / 10);

    bool initialized = false;
    StatusCode rc = mMetaData.IsInitialized(initialized);
    if (rc != StatusCode::Success) {
        CM_ERROR("Failed to initialize metadata: %s\n", rc.Dump().c_str());
        return rc;
    }
    if (!initialized) {
        // A pack without the record is only made afresh while its disks are cleared.
        OVU_ASSERT(SystemState::GetInstance()->clearDiskRequested);
        mClusterBitmapManager.Initialize(&mMetaData, true);
        mMetaData.SetZoneSpaceBitmapSize(CMMetaData::kNewZoneSpaceBitmapSize);
        mMetaData.SetMaxZones(CMMetaData::kNewMaxZones);
        mMetaData.SetClusterBitmapSize(mClusterBitmapManager.GetClusterBitmapSize());
        rc = mMetaData.InitialCreate();
        if (rc != StatusCode::Success) {
            CM_ERROR("Failed to create initial metadata: %s\n", rc.Dump().c_str());
            return rc;
        }
        rc = mZoneSpaceBitmap.Initialize(&mMetaData, true);
        if (rc != StatusCode::Success) {
            CM_ERROR("Unable to initialize the zone space bitmaps ... %s\n", rc.Dump().c_str());
            return rc;
        }
        rc = mClusterBitmapManager.InitialCreate();
        if (rc != StatusCode::Success)
            return rc;
    } else {
        mClusterBitmapManager.Initialize(&mMetaData, false);
        rc = mZoneSpaceBitmap.Initialize(&mMetaData, false);
        if (rc != StatusCode::Success)
            return rc;
    }

    m_zones_in_use = mZoneSpaceBitmap.CountZoneBits();
    m_clusters_per_zone = m_max_run_length = usable;
    OVU_ASSERT_OP(m_clusters_per_zone % 8, ==, 0);
    EmptyBuckets();

    rc = CreateCMThread();
    if (rc != StatusCode::Success) {
        CM_ERROR("Unable to create ClusterManager thread! %s\n", rc.Dump().c_str());
        // A thread without its queue would only spin: it goes too.
        stopThread();
        return rc;
    }
    while (mParserJob.load() == nullptr)
        taskDelay(5);

    m_zone_being_parsed = 0;
    coutTrace << "Starting CM Bitmap Background Scan" << std::endl;
    InitiateBackgroundScan(true, false);
    // sysClkRateGet gives the ticks in a second, so this looks once a second and waits at least
    // that long. It ends when the scan has finished or the pool has reached the low threshold; in
    // the second case the scan goes on in the background.
    do {
        taskDelay(sysClkRateGet());
    } while (!m_initial_scan_done && m_pool_clusters < ClusterLowThreshold);
    coutTrace << "Done CM Bitmap Background Scan" << std::endl;
    return StatusCode::Success;
}

StatusCode ClusterManager::CreateCMThread()
{
    StatusCode rc = StatusCode::Success;
    mqCM = msgQCreate(kQueueDepth, kMessageMax, MSG_Q_PRIORITY);
    if (mqCM == nullptr) {
        CM_ERROR("mqCM was not created\n");
        rc = StatusCode::InitFailed;
    }
    // Set before the thread exists, since the thread clears it on its way out. Set afterwards, it
    // could overwrite that and leave stopThread waiting forever. A failed creation clears it for
    // the same reason.
    m_thread_running.store(true);
    if (vxworks_thread_create(&mThreadId, "tClusterM", &ClusterManager::ClusterManagerThread,
                              static_cast<void*>(nullptr), kThreadPriority) != 0) {
        CM_ERROR("tClusterM thread created failed\n");
        m_thread_running.store(false);
        mThreadId = 0;
        rc = StatusCode::InitFailed;
    }
    return rc;
}

void ClusterManager::ClusterManagerThread(void*)
{
    GetInstance()->ClusterManagerLoop();
}

// Ends the thread and waits until it has left. Calling it again, or before the first load, does
// nothing. It must not run on tClusterM itself, which would then wait for a flag that only it can
// clear.
void ClusterManager::stopThread()
{
    if (mThreadId == 0 && mqCM == nullptr)
        return;
    // The thread ends its current request, or the scan its current zone, and
    // leaves with no lock of ours held; only then do its queue and the pool go.
    m_stop_requested.store(true, std::memory_order_release);
    if (mThreadId != 0 && mqCM != nullptr) {
        // The flag alone could go unseen for up to 300 seconds while the thread sleeps in
        // msgQReceive; the message wakes it. The loop tests the flag before it looks at the type,
        // so the stop message isn't taken for a request.
        const CMMessage stop{kStopRequest, 0, 0, {0, 0}};
        msgQSend(mqCM, reinterpret_cast<const char*>(&stop), sizeof stop, WAIT_FOREVER, MSG_PRI_NORMAL);
    }
    while (m_thread_running.load(std::memory_order_acquire))
        taskDelay(1);
    mThreadId = 0;
    if (mqCM != nullptr) {
        msgQDelete(mqCM);
        mqCM = nullptr;
    }
}

// The thread's body: it waits up to five minutes for a message, and a timeout becomes the periodic
// rescan. The job is paused during the wait and resumed for a scan, with paused tracking which of
// the two holds, so that it isn't paused twice. An add-zone request is served without resuming it.
void ClusterManager::ClusterManagerLoop()
{
    JobControlBlock* job = new JobControlBlock(JobControlBlock::RELAYOUT, "CMParser");
    mParserJob.store(job);
    uint32_t rescans = 0;
    bool pauseNeeded = true;
    bool paused = false;
    const int wait = 300 * sysClkRateGet();

    while (!StopRequested()) {
        if (job->priority.load() != JobControlBlock::RELAYOUT)
            job->setPri(JobControlBlock::RELAYOUT);
        if (pauseNeeded && !paused) {
            job->pause();
            paused = true;
        }
        CMMessage message{};
        const long got = msgQReceive(mqCM, reinterpret_cast<char*>(&message), sizeof message, wait);
        if (StopRequested())
            break;
        // The cast to long matters: msgQReceive returns -1 on a timeout, which would pass as a
        // huge length if compared with the unsigned sizeof. A short message fails the test too and
        // is handled like a timeout.
        if (got >= static_cast<long>(sizeof message) && message.type == AddZoneRequest) {
            // Served at once, still paused.
            CMTraceVRBMFlow << "ClusterManager performing background AddZone" << std::endl;
            IOTracker iot(IOTracker::RW);
            AddNewZone(iot);
            iot.commit();
            m_add_zone_pending = false;
            pauseNeeded = false;
            continue;
        }
        job->resume();
        paused = false;
        if (got >= static_cast<long>(sizeof message)) {
            if (message.type == ParseRequest) {
                // The pool counts as full when it holds as many clusters as are known to be
                // unallocated and has reached the low threshold. A plain parse request is then
                // dropped; an initial or forced one runs anyway.
                const bool full = m_pool_clusters >= m_unallocated_clusters && m_pool_clusters >= ClusterLowThreshold;
                if (message.initial || message.force || !full) {
                    CMTraceVRBMFlow << "ClusterManager performing background parse on demand, m_pool_clusters="
                                    << m_pool_clusters << std::endl;
                    ScanAllClusterBitmaps(message.initial != 0, message.force != 0);
                }
            } else {
                CM_ERROR("Unknown message (%u) received in ClusterManager thread\n", unsigned(message.type));
            }
        } else {
            ZoneRestrictionExceeded();
            const bool shortPool = m_pool_clusters < m_unallocated_clusters || m_pool_clusters < ClusterLowThreshold;
            if (shortPool && SystemState::GetInstance()->packLoaded.load()) {
                CMTraceVRBMFlow << "ClusterManager running periodic rescan to top up the free pool" << std::endl;
                ++rescans;
                // An ordinary rescan is skipped when nothing was allocated or freed since the last
                // one, so every so often one is forced. If kForcedRescanEvery were 3, two ordinary
                // rescans would be followed by a forced one, and the count would start again.
                if (rescans < kForcedRescanEvery) {
                    ScanAllClusterBitmaps(false, false);
                } else {
                    ScanAllClusterBitmaps(false, true);
                    rescans = 0;
                }
            }
        }
        pauseNeeded = true;
    }

    // The job leaves the scheduler holding the processor.
    if (paused)
        job->resume();
    // The pointer goes null before the delete, so a later reader finds null and not a freed block.
    // m_thread_running falls last, because stopThread deletes the queue as soon as it sees that.
    mParserJob.store(nullptr);
    delete job;
    m_thread_running.store(false, std::memory_order_release);
}

// Walks the zones from the highest down and parses the bitmap of those with free space. Both locks
// are taken afresh for each zone, so others can reach the pool in between. force overrides the
// skip for unchanged call counts and the early stop on a full pool; initial overrides the early
// stop and an abort for a pending AddZone.
void ClusterManager::ScanAllClusterBitmaps(bool initial, bool force)
{
    CMTraceVRBMFlow << "ScanAllClusterBitmaps" << std::endl;
    CMTraceVRBMFlow << "ScanAllClusterBitmaps: Scanning all Cluster allocation bitmaps" << std::endl;
    if (m_parser_running)
        return;
    if (m_alloc_calls == m_alloc_calls_at_scan && m_dealloc_calls == m_dealloc_calls_at_scan &&
        m_initial_scan_done && !force) {
        CMTraceVRBMFlow << "No cluster manager allocation or deallocation calls made since last run, skipping.\n";
        return;
    }
    m_scan_position = kScanStart;
    m_parse_requested = false;
    m_parser_running = true;
    m_empty_zones_seen = 0;
    m_low_zone_runs = 0;

    JobControlBlock* job = mParserJob.load();
    const uint32_t tableZones = ZoneManager::GetInstance()->GetZoneTable().getEntryCount();
    const uint32_t zones = std::min(mZoneSpaceBitmap.GetZoneCapacity(), tableZones);
    auto pacingPoint = std::chrono::steady_clock::now();
    uint32_t sincePacing = 0;
    bool parsedLast = false;

    // The test compares before it decrements, so zone runs from zones - 1 down to 0 without
    // wrapping: 3 gives 2, 1, 0, and 0 gives no pass.
    for (uint32_t zone = zones; zone-- > 0;) {
        // An abort leaves the call counts of the last completed scan in place, so calls made since
        // then still let the next scan run.
        if (StopRequested() || (m_add_zone_pending && !initial)) {
            if (!StopRequested())
                CMTraceVRBMFlow << "Aborting ScanAllClusterBitmaps due to pending AddZone request" << std::endl;
            m_parser_running = false;
            return;
        }
        m_scan_position = zone;
        // Gives way to the scheduler after a parsed zone, or after a stretch of skipped ones, and
        // before this pass takes a lock. The clock restarts after schedule(), so the time spent
        // there isn't in the next sample.
        if (++sincePacing > kZonesPerPacingPoint || parsedLast) {
            m_scan_timing.AddSample(microsSince(pacingPoint));
            if (job != nullptr)
                job->schedule();
            pacingPoint = std::chrono::steady_clock::now();
            sincePacing = 0;
        }
        parsedLast = false;
        // The scan's pace follows the pool: a starving pool refills first.
        if (job != nullptr) {
            // The critical threshold is the lower one, so it is tested first. With thresholds of
            // 3528 and 5040, a pool of 3000 asks for CRITICAL, 4000 for ELEVATED and 6000 for
            // RELAYOUT.
            JobControlBlock::Priority want = JobControlBlock::RELAYOUT;
            if (m_pool_clusters < ClusterCriticalThreshold)
                want = JobControlBlock::CRITICAL;
            else if (m_pool_clusters < ClusterElevatedThreshold)
                want = JobControlBlock::ELEVATED;
            if (job->priority.load() != want)
                job->setPri(want);
        }
        taskDelay(0);

        ExtendingLockObject::ExclusiveLockInstance bucketHold(&eCMBucketLock);
        ExtendingLockObject::ExclusiveLockInstance bitmapHold(&mZoneSpaceBitmap.GetLock());
        if (!initial && !force && m_pool_runs >= kMaxPoolRuns &&
            m_pool_clusters >= uint64_t(4) * ClusterLowThreshold) {
            // With the pool this full, only a compaction target is a reason to read on. The walk
            // goes downward, so zones above the target are passed over until the target itself is
            // reached.
            UpdateCompactionTargetZone();
            if (m_compaction_target == 0) {
                CMTraceVRBMFlow << "Cluster pool full enough - stopping scan" << std::endl;
                break;
            }
            if (zone > m_compaction_target_zone) {
                CMTraceVRBMFlow << "Skipping parsing bitmap of Zone above the compaction target" << std::endl;
                continue;
            }
        }
        bool space = false;
        bool owned = false;
        mZoneSpaceBitmap.GetSpaceBitmapState(zone, space);
        mZoneSpaceBitmap.GetZoneBitmapState(zone, owned);
        if (!space) {
            if (owned && initial) {
                // A full zone is counted whole, without reading its bitmap. This is left to the
                // initial scan, which starts from the total zeroed by the load; a later scan would
                // add the same clusters again.
                m_allocated_clusters += m_clusters_per_zone;
                CMTraceVRBHFlow << "Skipping zone = " << zone << " as it has no free clusters" << std::endl;
            } else {
                CMTraceVRBHFlow << "Skipping zone = " << zone << " as it is not owned by the CM or has no free clusters"
                                << std::endl;
            }
            continue;
        }
        IOTracker iot(IOTracker::READ_ONLY);
        if (ParseClusterBitmap(zone, initial, iot) != StatusCode::Success)
            CM_ERROR("Error parsing cluster bitmap for Zone %u\n", unsigned(zone));
        iot.commit();
        parsedLast = true;
    }

    m_scan_position = kScanEnded;
    m_scan_timing.AddSample(microsSince(pacingPoint));
    {
        // The enclosing block ends this shared hold before AddNewZone below asks for the same lock
        // exclusively.
        ExtendingLockObject::SharedLockInstance hold(&eCMBucketLock);
        m_pool_clusters_last_scan = m_pool_clusters;
        if (m_pool_clusters_last_scan < m_min_pool_clusters)
            m_min_pool_clusters = m_pool_clusters_last_scan;
        m_alloc_calls_at_scan = m_alloc_calls;
        m_dealloc_calls_at_scan = m_dealloc_calls;
    }
    if (m_pool_clusters < ClusterLowThreshold && !m_add_zone_pending && !StopRequested()) {
        m_add_zone_pending = true;
        CMTraceVRBMFlow << "Low threshold not reached, allocating another Zone for use by the ClusterManager, Pri = "
                        << (job != nullptr ? int(job->priority.load()) : -1) << std::endl;
        IOTracker iot(IOTracker::RW);
        AddNewZone(iot);
        iot.commit();
        m_add_zone_pending = false;
    }
    if (m_pool_clusters < ClusterLowThreshold) {
        CM_ERROR("ScanAllClusterBitmaps complete but ClusterLowThreshold not reached - Pool Run count = %lu, Pool "
                 "cluster count = %lu\n",
                 static_cast<unsigned long>(m_pool_runs), static_cast<unsigned long>(m_pool_clusters.load()));
        CheckThrottling();
    }
    m_parser_running = false;
    if (initial) {
        // Set only after the whole walk, because it lets LoadDiskPack stop waiting and
        // externalConsistencyCheck compare its totals.
        m_initial_scan_done = true;
        DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
        dud->mSleepTime = dud->mbDemoMode ? 10 : 30;
        dud->DUDUpdate(false);
    }
    CMTraceVRBMFlow << "ScanAllClusterBitmaps: Scan complete" << std::endl;
}

// Takes a zone from the zone manager and makes it ours: zone bit, cleared cluster bitmap,
// ownership, then a parse for its free clusters. The caller commits iot. Paths that fail after the
// allocation hand the zone back, except for a zone our bitmap already claims. No status is
// returned, so the scan judges the outcome by the size of the pool.
void ClusterManager::AddNewZone(IOTracker& iot)
{
    CMTraceVRBMFlow << "AddNewZone: Adding new Zone to CM pool" << std::endl;
    ExtendingLockObject::ExtendingExclusiveLockInstance bucketHold(&eCMBucketLock, iot);
    ExtendingLockObject::ExtendingExclusiveLockInstance bitmapHold(&mZoneSpaceBitmap.GetLock(), iot);
    ZoneManager* zm = ZoneManager::GetInstance();

    uint32_t zone = 0;
    if (zm->AllocateZone(zone, iot) != StatusCode::Success) {
        CM_ERROR("Error allocating new Zone\n");
        m_zone_alloc_failed = true;
        InitiateBackgroundScan(false, false);
        return;
    }
    if (zone >= mZoneSpaceBitmap.GetZoneCapacity()) {
        zm->DeallocateZone(zone, iot);
        return;
    }
    CMTraceVRBMFlow << "Adding zone = " << zone << " to the Zone bitmap in the CM" << std::endl;
    bool owned = false;
    if (mZoneSpaceBitmap.GetZoneBitmapState(zone, owned) != StatusCode::Success) {
        CM_ERROR("Error getting Zone bitmap state for zone: %u\n", unsigned(zone));
        zm->DeallocateZone(zone, iot);
        return;
    }
    if (owned) {
        // The zone manager handed out a zone our bitmap says is ours: keep it,
        // marked full, so nothing of it is ever handed out twice.
        CM_ERROR("Zone %u is already owned by the cluster manager!\n", unsigned(zone));
        EvictClustersInZone(zone);
        if (SetCompleteClusterBitmap(zone, true, iot) == StatusCode::Success)
            CMTraceVRBMFlow << "AddNewZone: Zone add complete" << std::endl;
        else
            CM_ERROR("Unable to set all bits in cluster bitmap for zone %u to allocated!\n", unsigned(zone));
        return;
    }
    StatusCode rc = mZoneSpaceBitmap.SetZoneBitmapState(zone, true, iot);
    bool fired = false;
    // The real call runs first and an injected error then replaces its result, which exercises the
    // undo below with the bit possibly set.
    const StatusCode injected =
        mErrorInjection.apiErrorInject(InjectSetZoneBitmapFail, StatusCode::InvalidZoneNumber, fired);
    if (fired)
        rc = injected;
    if (rc != StatusCode::Success) {
        CM_ERROR("Error setting Zone bitmap state for zone: %u\n", unsigned(zone));
        // The bit may have been set before the injected failure.
        bool set = false;
        if (mZoneSpaceBitmap.GetZoneBitmapState(zone, set) == StatusCode::Success && set)
            mZoneSpaceBitmap.SetZoneBitmapState(zone, false, iot);
        zm->DeallocateZone(zone, iot);
        return;
    }
    if (SetCompleteClusterBitmap(zone, false, iot) != StatusCode::Success) {
        CM_ERROR("Error setting cluster bitmap to zero for Zone %u\n", unsigned(zone));
        zm->DeallocateZone(zone, iot);
        if (mZoneSpaceBitmap.SetZoneBitmapState(zone, false, iot) != StatusCode::Success)
            CM_ERROR("Error setting Zone bitmap state\n");
        return;
    }
    EvictClustersInZone(zone);
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner;
    owner.ownerKind = RecoveryBlock::_ZISRecovery::_ZoneOwnership::CM;
    zm->SetZoneOwnership(zone, owner, iot);

    bool kept = true;
    if (ParseClusterBitmap(zone, true, iot) != StatusCode::Success) {
        CM_ERROR("Error parsing new Zone\n");
        // The parse may already have put runs into the pool, so the undo takes an eviction as well
        // as clearing both bits. Otherwise the pool could hand out clusters of a zone that was
        // given back.
        mZoneSpaceBitmap.SetZoneBitmapState(zone, false, iot);
        mZoneSpaceBitmap.SetSpaceBitmapState(zone, false, iot);
        EvictClustersInZone(zone);
        zm->DeallocateZone(zone, iot);
        kept = false;
    }
    if (kept)
        ++m_zones_in_use;
    m_compaction_target_zone = 0;
    CMTraceVRBMFlow << "AddNewZone: Zone add complete" << std::endl;
}

StatusCode ClusterManager::UnloadDiskPack()
{
    // The thread has to be gone first, since it works on the totals, buckets and bitmaps that are
    // dropped below.
    stopThread();
    m_unallocated_clusters = 0;
    m_allocated_clusters = 0;
    EmptyBuckets();
    mZoneSpaceBitmap.Release();
    SystemDrivePackInfo.UnsetClusterSizeBits();
    return StatusCode::Success;
}
