// What the rest of the map asks of the cluster manager: where clusters lie,
// which zones are in use, one cluster's state, where a zone's bitmap is, the
// requests to its thread, and the bitmap utilities of adding and checking zones.

#include <bit>
#include <cstring>
#include <ostream>

#include "cat/ClusterManager.h"
#include "system/scheduler/Sched.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "sim/platform.h"

namespace {
// Answers questions about zones and clusters from the zone bitmap, the cluster bitmaps and the
// metadata record, and hands work to the manager's thread. A request sets an atomic flag and posts
// a small message, so repeated requests collapse into one while the flag stays set. The eviction
// routines keep the run and cluster counters in step with the buckets. The bitmap routines share
// one pattern: a BitmapSegmentLoader loads a cluster range, gives the address of the byte for a
// cluster and, after a change, writes the range back.
constexpr const char* kSourceName = "ClusterManagerQueries.cpp";
} // namespace

// A macro, so that __LINE__ names the place of the error and not one shared helper.
#define CM_ERROR(format, ...) \
    tracef(CMTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

bool ClusterManager::CanZonesBeReclaimed(unsigned long& minZones) const
{
    const uint64_t perZone = m_clusters_per_zone;
    // Without a zone size there is nothing to divide by, so the caller gets the floor of 2 zones
    // and no reclaim.
    if (perZone == 0) {
        minZones = 2;
        return false;
    }
    // Rounds the clusters needed up to whole zones and adds two spare. If threshold plus allocated
    // is 1000 and a zone holds 512, (1000 + 511) / 512 is 2, so minZones is 4 and reclaim needs at
    // least 5 zones in use.
    minZones = static_cast<unsigned long>((uint64_t{ClusterLowThreshold} + m_allocated_clusters + perZone - 1) /
                                          perZone + 2);
    return m_zones_in_use > minZones;
}

unsigned long ClusterManager::GetNthZoneInUse(unsigned long n)
{
    // Repeating the last question skips the bitmap walk. Zero marks an empty cache in both fields,
    // so an answer of zone 0 is searched for again.
    if (m_nth_zone_asked != 0 && m_nth_zone_answer != 0 && n == m_nth_zone_asked)
        return m_nth_zone_answer;
    m_nth_zone_asked = static_cast<uint32_t>(n);
    const unsigned char* bitmap = mZoneSpaceBitmap.ZoneBitmap();
    const uint32_t bytes = bitmap != nullptr ? mZoneSpaceBitmap.GetLength() : 0;
    unsigned long found = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        const unsigned byte = bitmap[i];
        if (byte == 0)
            continue;
        // n counts from 1, and zone numbers follow bit order, lowest bit first. If the first set
        // bits are 0 and 2 of byte 1, n = 2 gives 1 * 8 + 2 = zone 10.
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((byte >> bit & 1u) == 0 || ++found != n)
                continue;
            m_nth_zone_answer = i * 8 + bit;
            return m_nth_zone_answer;
        }
    }
    // Reached when n is 0 or larger than the number of set bits: the result is then the count of
    // zones in use, not a zone number.
    m_nth_zone_answer = static_cast<uint32_t>(found);
    return found;
}

StatusCode ClusterManager::GetClusterState(unsigned long zone, unsigned long cluster, bool& allocated,
                                           IOTracker& iot)
{
    // Held shared until return, so the ownership test and the bitmap read happen under one hold of
    // the bucket lock.
    ExtendingLockObject::SharedLockInstance hold(&eCMBucketLock, iot);
    bool owned = false;
    const StatusCode valid = mZoneSpaceBitmap.GetZoneBitmapState(zone, owned);
    if (valid != StatusCode::Success) {
        CM_ERROR("Error validating zone %lu\n", zone);
        return valid;
    }
    // A valid zone number may still belong to another owner, and its clusters are not described by
    // this manager's bitmaps.
    if (!owned) {
        CM_ERROR("2. Zone %lu not allocated to the ClusterManager\n", zone);
        return StatusCode::CM_InvalidZoneNumber;
    }
    // Past the zone's own bitmap lies the next zone's: no answer for this one.
    if (cluster >= uint64_t{mClusterBitmapManager.GetClusterBitmapSize()} * 8)
        return StatusCode::CM_InvalidCluster;
    BitmapSegmentLoader loader;
    const StatusCode loaded = loader.Load(mClusterBitmapManager, zone, cluster, cluster, iot);
    if (loaded != StatusCode::Success) {
        CM_ERROR("2. Error reading cluster bitmap for Zone %lu\n", zone);
        return loaded;
    }
    // The address is that of the byte holding the cluster's bit; a set bit means allocated.
    // Cluster 13 is bit 5 of the second byte. The output is written on success alone.
    allocated = (*loader.GetAddress(cluster) >> (cluster % 8) & 1) != 0;
    return StatusCode::Success;
}

void ClusterManager::GetBitmapLocation(unsigned long zone, std::ostream& out)
{
    // The maximum zone count is 0 until a record is loaded or created.
    const CMCis& cis = mMetaData.GetCis();
    if (!mMetaData.initialized() || cis.zoneBitmapSegmentCount == 0 || zone >= cis.zoneBitmapSegments[0].bitmapCount) {
        out << "Unable to get cluster bitmap location: " << StatusCode(StatusCode::InvalidZoneNumber) << std::endl;
        return;
    }
    // The cluster bitmaps lie back to back in zone order from the segment's offset, so the
    // position is a multiplication: offset 100 and bitmap size 8 put zone 3 at 124. Widening to 64
    // bits keeps the product from overflowing.
    const CMBitmapSegment& s = cis.zoneBitmapSegments[0];
    out << "The cluster bitmap for zone " << zone << " resides at zone:offset " << s.zone << "\t:"
        << uint64_t{s.offset} + uint64_t{zone} * cis.clusterBitmapSize << std::endl;
}

// ---- requests to the thread ----

namespace {

void setParserPriority(JobControlBlock* job, JobControlBlock::Priority pri)
{
    // A null job is skipped, and an unchanged priority is not set again.
    if (job != nullptr && job->priority.load() != pri)
        job->setPri(pri);
}

} // namespace

// Without waiting: a request that finds the queue full is lost, and its
// pending flag stays set until the thread's next scan or added zone.
void ClusterManager::postMessage(const CMMessage& message)
{
    // msgQSend copies the message into the queue, which is why callers can pass a temporary. Its
    // char* parameter is not const, hence the cast. Without a queue the request is dropped
    // silently.
    if (mqCM != nullptr)
        msgQSend(mqCM, reinterpret_cast<char*>(const_cast<CMMessage*>(&message)), sizeof(message), NO_WAIT,
                 MSG_PRI_NORMAL);
}

void ClusterManager::InitiateBackgroundScan(bool first, bool second)
{
    // A low pool paces its refill faster.
    const uint64_t pool = m_pool_clusters;
    // The priority is adjusted before the test for a scan already running or requested, so a pool
    // that shrinks during a scan still speeds that scan up.
    if (pool >= ClusterElevatedThreshold)
        setParserPriority(mParserJob.load(), JobControlBlock::NORMAL);
    else if (pool >= ClusterCriticalThreshold)
        setParserPriority(mParserJob.load(), JobControlBlock::ELEVATED);
    else
        setParserPriority(mParserJob.load(), JobControlBlock::CRITICAL);
    // The exchange lets one of several simultaneous callers post. While the parser runs, the test
    // stops before the exchange and leaves the request flag untouched.
    if (m_parser_running || m_parse_requested.exchange(true))
        return;
    postMessage(CMMessage{ParseRequest, static_cast<uint8_t>(first), static_cast<uint8_t>(second), {0, 0}});
}

void ClusterManager::RequestAddZone()
{
    // The old value decides: whoever turns the flag from false to true posts the message, and
    // later callers return until it is cleared.
    if (m_add_zone_pending.exchange(true))
        return;
    setParserPriority(mParserJob.load(), JobControlBlock::ELEVATED);
    postMessage(CMMessage{AddZoneRequest, 0, 0, {0, 0}});
}

void ClusterManager::RequestAddZoneGuarded()
{
    // Reading the flag first merely spares the restriction check; the exchange in RequestAddZone
    // still settles a race between two callers.
    if (m_add_zone_pending || ZoneRestrictionExceeded())
        return;
    RequestAddZone();
}

// ---- pool and bitmap utilities (the caller holds the locks) ----

void ClusterManager::EvictClustersInZone(unsigned long zone)
{
    const uint64_t start = getTimebase();
    const auto z = static_cast<uint32_t>(zone);
    // A zone's runs can be spread over several buckets, so the walk visits each one. Within a
    // bucket the runs are ordered by zone, which makes the zone's runs one contiguous range from
    // lowerBound(z, 0).
    for (ClusterBucket& bucket : m_buckets) {
        const auto from = bucket.lowerBound(z, 0);
        auto to = from;
        for (; to != bucket.end() && to->ZoneNumber == z; ++to) {
            // The counters are reduced before the erase, while the runs' lengths can still be
            // read.
            --m_pool_runs;
            m_pool_clusters -= to->numberOfClusters;
        }
        bucket.erase(from, to);
    }
    const uint64_t perUs = timebase_us();
    // A timebase rate of 0 records a sample of 0 instead of dividing by it.
    m_evict_zone_timing.AddSample(perUs != 0 ? static_cast<uint32_t>((getTimebase() - start) / perUs) : 0);
}

void ClusterManager::EvictSmallestRun()
{
    // Takes the front run of the lowest non-empty bucket. Runs inside that bucket are not compared
    // by length.
    for (ClusterBucket& bucket : m_buckets) {
        if (bucket.empty())
            continue;
        --m_pool_runs;
        // The length must be read before pop_front destroys the run.
        m_pool_clusters -= bucket.front().numberOfClusters;
        bucket.pop_front();
        return;
    }
    CM_ERROR("EvictSmallestRun: No match found - all buckets must be empty\n");
}

StatusCode ClusterManager::SetCompleteClusterBitmap(unsigned long zone, bool allocated, IOTracker& iot)
{
    const uint32_t bytes = mClusterBitmapManager.GetClusterBitmapSize();
    BitmapSegmentLoader loader;
    // The range covers the whole bitmap in bits, including bits past the zone's last cluster if
    // the bitmap is longer.
    StatusCode s = loader.Load(mClusterBitmapManager, zone, 0, uint64_t{bytes} * 8 - 1, iot);
    if (s != StatusCode::Success) {
        CM_ERROR("Error loading cluster bitmap for Zone %lu\n", zone);
        return s;
    }
    // Sector by sector: the range's panes need not be one block.
    for (uint64_t c = 0; c < uint64_t{bytes} * 8; c += 4096) {
        unsigned char* sector = loader.GetAddress(c);
        // 4096 clusters are 512 bytes, and the last step may be shorter: for 1300 bytes the steps
        // write 512, 512 and 276, so the memset stays inside the bitmap.
        const uint64_t left = uint64_t{bytes} - c / 8;
        std::memset(sector, allocated ? 0xFF : 0x00, left < 512 ? left : 512);
    }
    s = loader.WriteBack(iot);
    if (s != StatusCode::Success) {
        CM_ERROR("Error writing back cluster bitmap for Zone %lu\n", zone);
        return s;
    }
    return StatusCode::Success;
}

StatusCode ClusterManager::CheckClusterBitmap(std::ostream& out, unsigned long zone, bool verbose, IOTracker& iot)
{
    if (verbose)
        out << "CheckClusterBitmap: Checking bitmap for Zone " << zone << std::endl;
    BitmapSegmentLoader loader;
    // One load covers the whole zone, so the runs below can be tested without further reads.
    const StatusCode loaded = loader.Load(mClusterBitmapManager, zone, 0, m_clusters_per_zone - 1, iot);
    if (loaded != StatusCode::Success) {
        CM_ERROR("5. Error reading cluster bitmap for Zone %lu\n", zone);
        return loaded;
    }
    StatusCode result = StatusCode::Success;
    for (const ClusterBucket& bucket : m_buckets) {
        for (const ClusterRun& run : bucket) {
            if (run.ZoneNumber != zone)
                continue;
            const uint64_t first = run.ClusterNumber;
            // last is inclusive: 4 clusters from 10 end at 13.
            const uint64_t last = first + run.numberOfClusters - 1;
            uint32_t set = 0;
            // The second bound keeps GetAddress inside the loaded range even if a pooled run
            // reaches past the zone's end.
            for (uint64_t c = first; c <= last && c < m_clusters_per_zone; ++c)
                set += (*loader.GetAddress(c) >> (c % 8)) & 1u;
            if (set != 0) {
                out << "ClusterRun from Zone " << zone << " from ClusterNumber " << first << " to " << last
                    << " is NOT all free in bitmap **********" << std::endl
                    << "There were " << set << " bits set" << std::endl;
                CM_ERROR("ClusterRun from Zone %lu from ClusterNumber %llu to %llu is not all free in bitmap\n", zone,
                         static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
                CM_ERROR("There were %u bits set\n", set);
                // A pooled run must be free in the bitmap. The walk goes on after a mismatch, so
                // one call reports the zone's other bad runs too; neither pool nor bitmap is
                // changed.
                result = StatusCode::BadMetadata;
            } else if (verbose) {
                out << "ClusterRun from Zone " << zone << " from ClusterNumber " << first << " to " << last
                    << " is all free in bitmap" << std::endl;
            }
        }
    }
    return result;
}

StatusCode ClusterManager::CountUnallocatedClustersInZone(unsigned long zone, unsigned long& count, IOTracker& iot)
{
    BitmapSegmentLoader loader;
    const StatusCode loaded = loader.Load(mClusterBitmapManager, zone, 0, m_clusters_per_zone - 1, iot);
    if (loaded != StatusCode::Success) {
        CM_ERROR("1. Error reading cluster bitmap for Zone %lu\n", zone);
        return loaded;
    }
    // A byte (eight clusters) at a time: clusters per zone is a multiple of 8.
    unsigned long free = 0;
    // Set bits are allocated clusters, so a byte of 0x07 adds 8 - 3 = 5 free ones.
    for (uint64_t c = 0; c < m_clusters_per_zone; c += 8)
        free += 8 - static_cast<unsigned long>(std::popcount(static_cast<unsigned>(*loader.GetAddress(c))));
    // Assigned after the full walk; a failed load leaves the caller's value as it was.
    count = free;
    CMTraceVRBHFlow << count << " clusters in zone " << zone << std::endl;
    return StatusCode::Success;
}
