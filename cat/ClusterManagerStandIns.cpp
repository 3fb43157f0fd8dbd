// What the cluster manager's other sources will supply, in the least form the
// pack load and the scans can run on. Each owner deletes its block when its
// source lands.

#include <ostream>

#include "cat/ClusterManager.h"

// ---- pool and parse ----
void ClusterManager::AddFreeRun(unsigned long, unsigned long, unsigned long, bool) {}
StatusCode ClusterManager::LocateBucket(unsigned long, unsigned long&, unsigned long)
{
    return StatusCode::CM_ZeroClusters;
}
StatusCode ClusterManager::ParseClusterBitmap(unsigned long, bool, IOTracker&) { return StatusCode::Success; }
unsigned long ClusterManager::BucketFor(unsigned long) { return 0; }
void ClusterManager::UpdateCompactionTargetZone() {}

// ---- allocation and release ----
StatusCode ClusterManager::AllocateClusters(unsigned long, unsigned long, unsigned long, unsigned long& runCount,
                                            ClusterRun*, IOTracker&)
{
    runCount = 0;
    return StatusCode::CM_ZeroClusters;
}
StatusCode ClusterManager::DeallocateClusters(ClusterRun&, IOTracker&) { return StatusCode::CM_InvalidCluster; }
StatusCode ClusterManager::SetClusterState(ClusterRun&, bool, IOTracker&) { return StatusCode::Success; }
void ClusterManager::CheckThrottling() {}

// ---- queries and requests ----
void ClusterManager::InitiateBackgroundScan(bool, bool) {}
void ClusterManager::RequestAddZone() {}
void ClusterManager::RequestAddZoneGuarded() {}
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
bool ClusterManager::ZoneRestrictionExceeded() { return false; }
void ClusterManager::GetBitmapLocation(unsigned long, std::ostream&) {}
void ClusterManager::EvictClustersInZone(unsigned long) {}
void ClusterManager::EvictSmallestRun() {}
StatusCode ClusterManager::SetCompleteClusterBitmap(unsigned long, bool, IOTracker&) { return StatusCode::Success; }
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
StatusCode ClusterManager::externalConsistencyCheck(std::ostream&) { return StatusCode::Success; }
void ClusterManager::Dump(std::ostream&, bool) const {}
void ClusterManager::PerfInfo(std::ostream&, bool, bool) {}
