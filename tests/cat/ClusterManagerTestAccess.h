// The cluster manager's private state, for tests that set it up directly.
#pragma once

#include "cat/ClusterManager.h"

// Gives tests references straight into the private members of the one cluster manager instance, so
// a test reads and sets the live state and not a copy. The accessors go through cm(), which asks
// for the instance anew on each call. Nothing here takes a lock, so the caller must see to it that
// no other task uses a plain field or a bucket while it is changed. Members that are std::atomic
// come back as atomics, and single loads and stores of them stay atomic.
class ClusterManagerTestAccess
{
public:
    static ClusterManager& cm() { return *ClusterManager::GetInstance(); }

    static uint32_t& lowThreshold() { return cm().ClusterLowThreshold; }
    static uint32_t& elevatedThreshold() { return cm().ClusterElevatedThreshold; }
    static uint32_t& criticalThreshold() { return cm().ClusterCriticalThreshold; }
    // The atomic itself is handed out, so a test can put another job pointer in place.
    static std::atomic<JobControlBlock*>& parserJob() { return cm().mParserJob; }
    static MSG_Q_ID& queue() { return cm().mqCM; }
    // The index is used unchecked: b must be a bucket number that exists.
    static ClusterBucket& bucket(unsigned long b) { return cm().m_buckets[b]; }
    static uint32_t& poolRuns() { return cm().m_pool_runs; }
    static std::atomic<uint64_t>& poolClusters() { return cm().m_pool_clusters; }
    static uint64_t& allocatedClusters() { return cm().m_allocated_clusters; }
    static uint32_t& clustersPerZone() { return cm().m_clusters_per_zone; }
    static std::atomic<uint32_t>& zonesInUse() { return cm().m_zones_in_use; }
    static std::atomic<uint32_t>& maxRunLength() { return cm().m_max_run_length; }
    static std::atomic<bool>& parserRunning() { return cm().m_parser_running; }
    static std::atomic<bool>& parseRequested() { return cm().m_parse_requested; }
    static std::atomic<bool>& addZonePending() { return cm().m_add_zone_pending; }
    static std::atomic<bool>& initialScanDone() { return cm().m_initial_scan_done; }
    static PerfAccumulator& allocTiming() { return cm().m_alloc_timing; }
    static PerfAccumulator& evictTiming() { return cm().m_evict_zone_timing; }

    // Allocation, release and throttling.
    static std::atomic<bool>& useSmallRuns() { return cm().m_use_small_runs; }
    static std::atomic<uint32_t>& throttleTicks() { return cm().m_throttle_ticks; }
    static bool& zoneAllocFailed() { return cm().m_zone_alloc_failed; }
    static uint32_t& zoneBeingParsed() { return cm().m_zone_being_parsed; }
    static std::atomic<uint64_t>& unallocatedClusters() { return cm().m_unallocated_clusters; }
    static std::atomic<uint32_t>& deallocCalls() { return cm().m_dealloc_calls; }
};
