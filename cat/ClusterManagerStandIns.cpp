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

// ---- queries ----
bool ClusterManager::ZoneRestrictionExceeded() { return false; }
