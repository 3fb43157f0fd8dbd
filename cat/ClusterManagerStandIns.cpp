// What the cluster manager's other sources will supply, in the least form the
// pack load and the scans can run on. Each owner deletes its block when its
// source lands.

#include <cstring>
#include <ostream>

#include "cat/ClusterManager.h"
#include "system/scheduler/Sched.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"

// ---- queries and requests ----
void ClusterManager::InitiateBackgroundScan(bool initial, bool force)
{
    if (JobControlBlock* job = mParserJob.load()) {
        JobControlBlock::Priority want = JobControlBlock::NORMAL;
        if (m_pool_clusters < ClusterCriticalThreshold)
            want = JobControlBlock::CRITICAL;
        else if (m_pool_clusters < ClusterElevatedThreshold)
            want = JobControlBlock::ELEVATED;
        if (job->priority.load() != want)
            job->setPri(want);
    }
    if (m_parser_running || m_parse_requested || mqCM == nullptr)
        return;
    m_parse_requested = true;
    const CMMessage message{ParseRequest, uint8_t(initial), uint8_t(force), {0, 0}};
    postMessage(message);
}
void ClusterManager::postMessage(const CMMessage& message)
{
    msgQSend(mqCM, reinterpret_cast<const char*>(&message), sizeof message, NO_WAIT, MSG_PRI_NORMAL);
}
void ClusterManager::RequestAddZone()
{
    if (m_add_zone_pending.exchange(true))
        return;
    if (JobControlBlock* job = mParserJob.load(); job != nullptr && job->priority.load() != JobControlBlock::ELEVATED)
        job->setPri(JobControlBlock::ELEVATED);
    postMessage(CMMessage{AddZoneRequest, 0, 0, {0, 0}});
}
void ClusterManager::RequestAddZoneGuarded()
{
    if (!ZoneRestrictionExceeded())
        RequestAddZone();
}
bool ClusterManager::CanZonesBeReclaimed(unsigned long& minZones) const
{
    minZones = 0;
    return false;
}
unsigned long ClusterManager::GetNthZoneInUse(unsigned long) { return 0; }
StatusCode ClusterManager::GetClusterState(unsigned long, unsigned long, bool& allocated, IOTracker&)
{
    allocated = false;
    return StatusCode::CM_InvalidZoneNumber;
}
void ClusterManager::GetBitmapLocation(unsigned long, std::ostream&) {}
void ClusterManager::EvictClustersInZone(unsigned long) {}
void ClusterManager::EvictSmallestRun() {}
StatusCode ClusterManager::SetCompleteClusterBitmap(unsigned long zone, bool allocated, IOTracker& iot)
{
    BitmapSegmentLoader loader;
    const unsigned long bytes = mClusterBitmapManager.GetClusterBitmapSize();
    StatusCode rc = loader.Load(mClusterBitmapManager, zone, 0, bytes * 8 - 1, iot);
    if (rc != StatusCode::Success)
        return rc;
    for (unsigned long c = 0; c < bytes * 8; c += 4096)
        std::memset(loader.GetAddress(c), allocated ? 0xFF : 0x00, 512);
    return loader.WriteBack(iot);
}
StatusCode ClusterManager::CheckClusterBitmap(std::ostream&, unsigned long, bool, IOTracker&)
{
    return StatusCode::Success;
}
StatusCode ClusterManager::CountUnallocatedClustersInZone(unsigned long, unsigned long& count, IOTracker&)
{
    count = 0;
    return StatusCode::Success;
}

// ---- diagnostics ----
DiagnosticHandler ClusterManagerDiagnosticsHandler([](std::ostream&) {}, "ClusterManager", 50);
StatusCode ClusterManager::externalConsistencyCheck(std::ostream&) { return StatusCode::Success; }
void ClusterManager::Dump(std::ostream&, bool) const {}
void ClusterManager::PerfInfo(std::ostream&, bool, bool) {}
