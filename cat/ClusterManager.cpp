/*
 * Builds the one cluster manager of the process, declares its traces and error-injection points,
 * and sets its counters back to their starting values. The object is created on the first
 * GetInstance call and is shared by its callers from then on. The free pool is kept both as runs
 * in the buckets and as totals beside them, and the two have to agree.
 */
#include "cat/ClusterManager.h"

#include "util/Trace.h"

Trace CMTraceErrorFlow("clustermanager", "error", "flow", true);
Trace CMTraceVRBMFlow("clustermanager", "vrbm", "flow", false);
Trace CMTraceVRBHFlow("clustermanager", "vrbh", "flow", false);
Trace CMTraceAllInfo("clustermanager", "info", "flow", true);

ClusterManager* ClusterManager::GetInstance()
{
    static ClusterManager instance;
    return &instance;
}

ClusterManager::ClusterManager() : eCMBucketLock("eCMBucketLock", 21)
{
    // The first two points are queried by AllocateClusters and DeallocateClusters under these same
    // enum values.
    mErrorInjection.declareAPIInjectionPoint("cm.AllocateClusters_ZF", InjectAllocateZeroFree,
                                             "CM API Error Injection AllocateClusters Fails with Zero Free");
    mErrorInjection.declareAPIInjectionPoint("cm.DeallocateClusters_IC", InjectDeallocateInvalid,
                                             "CM API Error Injection DeallocateClusters Fails with Invalid Clusters");
    mErrorInjection.declareAPIInjectionPoint("cm.SetZoneBitmap.Fail.0", InjectSetZoneBitmapFail,
                                             "CM Setting Zone bitmap fails");
    mErrorInjection.declareAPIInjectionPoint("cm.SaveZoneBitmap.Fail.0", InjectSaveZoneBitmapFail,
                                             "CM Saving the Zone bitmap fails");
}

ClusterManager::~ClusterManager()
{
    for (unsigned long b = kNumBuckets; b-- > 0;)
        m_buckets[b].clear();
}

StatusCode ClusterManager::Initialize()
{
    m_throttled = false;
    m_pool_clusters_last_scan = 0;
    m_pool_runs = 0;
    m_low_zone_runs = 0;
    m_pool_clusters = 0;
    m_allocated_clusters = 0;
    m_unallocated_clusters = 0;
    m_zones_in_use = 0;
    m_initial_scan_done = false;
    m_nth_zone_asked = 0;
    m_nth_zone_answer = 0;
    m_min_pool_clusters = kNoMinPoolClusters;
    return StatusCode::Success;
}

StatusCode ClusterManager::internalConsistencyCheck(std::ostream&)
{
    return StatusCode::Success;
}

void ClusterManager::EmptyBuckets()
{
    for (ClusterBucket& bucket : m_buckets)
        bucket.clear();
    // Allocation bases its refill and throttling choices on these totals without walking the
    // buckets, so they have to drop to zero together with the runs.
    m_pool_runs = 0;
    m_pool_clusters = 0;
    m_low_zone_runs = 0;
}
