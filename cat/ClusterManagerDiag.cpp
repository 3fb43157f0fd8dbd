// What the cluster manager tells about itself: the state dump, the metadata
// header print, the timings and the external consistency check.

#include <algorithm>
#include <bit>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "cat/ClusterManager.h"
#include "include/SystemState.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"
#include "sim/platform.h"

namespace {

constexpr const char* kSourceName = "ClusterManagerDiag.cpp";

// format must be a string literal, since it is joined to the "%s:%u " prefix at compile time.
// __LINE__ expands where the macro is used, and the ## drops the comma when no arguments follow
// the format.
#define CM_ERROR(format, ...) \
    tracef(CMTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

// A type of its own for byte counts, so that the operator<< below is chosen and the value goes
// through SizeDumper instead of printing as a bare number.
struct Size
{
    uint64_t bytes;
};

std::ostream& operator<<(std::ostream& os, Size s)
{
    SizeDumper(s.bytes).dump(os, 2);
    return os;
}

// Keeps the caller's base, fill and width whatever a print changes.
class FormatGuard
{
public:
    // m_saved has no stream buffer and serves only as a place for the format; copyfmt copies
    // flags, fill, width and precision together.
    explicit FormatGuard(std::ostream& os) : m_os(os), m_saved(nullptr) { m_saved.copyfmt(os); }
    ~FormatGuard() { m_os.copyfmt(m_saved); }
    FormatGuard(const FormatGuard&) = delete;
    FormatGuard& operator=(const FormatGuard&) = delete;

private:
    std::ostream& m_os;
    std::ios m_saved;
};

// Counts the set bits in the first bytes of the bitmap: {0x03, 0x80} gives 3. A null bitmap counts
// as empty and gives 0.
uint64_t countBits(const unsigned char* bitmap, uint32_t bytes)
{
    uint64_t n = 0;
    for (uint32_t i = 0; bitmap != nullptr && i < bytes; ++i)
        n += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(bitmap[i])));
    return n;
}

// The 32 zones from `zone` (a multiple of 32) on are none of ours.
bool zoneWordClear(const ZoneSpaceBitmap& bitmap, uint64_t zone)
{
    // Zone 64 lies in byte 64 / 8 = 8, so bytes 8 to 11 cover zones 64 to 95. The length test ends
    // the loop early when the bitmap stops inside the word, and a missing bitmap counts as clear.
    const unsigned char* bytes = bitmap.ZoneBitmap();
    if (bytes == nullptr)
        return true;
    for (uint64_t i = zone / 8; i < zone / 8 + 4 && i < bitmap.GetLength(); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

void ClusterManagerDiags(std::ostream& os)
{
    os << "These are the diags for the ClusterManager" << std::endl << std::endl;
    ClusterManager::GetInstance()->Dump(os, false);
    os << std::endl;
}

} // namespace

// The two traces of the group that no other source of the manager builds.
Trace CMTraceVRBHSpace("clustermanager", "vrbh", "space", false);
Trace CMTraceVRBLFlow("clustermanager", "vrbl", "flow", false);

DiagnosticHandler ClusterManagerDiagnosticsHandler(ClusterManagerDiags, "ClusterManager", 50);

std::ostream& operator<<(std::ostream& os, const CMMetaData& meta)
{
    FormatGuard keep(os);
    const CMCis& cis = meta.GetCis();
    uint64_t signature = 0;
    // Copied out because cisSignature need not be aligned for a 64-bit read. The result takes the
    // machine's byte order: on a little-endian one the first byte becomes the lowest two hex
    // digits.
    std::memcpy(&signature, cis.cisSignature, sizeof(signature));
    os << std::dec << "header.cisSignature    = 0x" << std::hex << signature << std::endl
       << "header.cisChecksum     = 0x" << cis.cisChecksum << std::dec << std::endl
       << "header.cisSize         = " << cis.cisSize << " (0x" << std::hex << cis.cisSize << std::dec << ")"
       << std::endl
       << "header.cisVersion      = " << cis.cisVersion << std::endl
       << "zoneSpaceBitmapSize    = " << cis.zoneSpaceBitmapSize << " (0x" << std::hex << cis.zoneSpaceBitmapSize
       << std::dec << ")" << std::endl
       << "clusterBitmapSize      = " << cis.clusterBitmapSize << " (0x" << std::hex << cis.clusterBitmapSize
       << std::dec << ")" << std::endl
       << "zoneBitmapSegmentCount = " << cis.zoneBitmapSegmentCount << std::endl
       << "ZoneBitmapSegments: zone/offset/bitmapCount" << std::endl;
    // A damaged count must not walk past the table.
    const uint32_t segments = std::min(cis.zoneBitmapSegmentCount, MAX_BITMAP_SEGMENT_COUNT);
    for (uint32_t i = 0; i < segments; ++i) {
        const CMBitmapSegment& s = cis.zoneBitmapSegments[i];
        os << "                  : " << s.zone << "/" << s.offset << "/" << s.bitmapCount << std::endl;
    }
    return os;
}

// Both locks are held shared to the end, so a scan or AddNewZone, which take them exclusively,
// can't change the pool or the bitmaps halfway through the print. Without a loaded pack it prints
// one line and takes no lock.
void ClusterManager::Dump(std::ostream& os, bool verbose) const
{
    if (!SystemState::GetInstance()->packLoaded.load()) {
        os << "ClusterManager state unavailable - DiskPack not loaded" << std::endl;
        return;
    }
    FormatGuard keep(os);
    os << std::dec;
    // Taking a lock changes the lock object, so this const method has to cast its own constness
    // away to reach it.
    ClusterManager& self = const_cast<ClusterManager&>(*this);
    // Bucket lock first, then bitmap lock, the same order as in the scan, AddNewZone and
    // externalConsistencyCheck. Taking them the other way round could deadlock against those.
    ExtendingLockObject::SharedLockInstance buckets(&self.eCMBucketLock);
    ExtendingLockObject::SharedLockInstance bitmaps(&self.mZoneSpaceBitmap.GetLock());

    os << "ClusterManager background parser is: ";
    // m_zone_being_parsed at 0 stands for no cluster bitmap being read, so the scan's position in
    // the space bitmap is shown instead.
    if (!m_parser_running)
        os << "IDLE";
    else if (m_zone_being_parsed != 0)
        os << "PARSING " << "Allocation bitmap for Zone " << m_zone_being_parsed;
    else
        os << "PARSING " << "Space bitmap at bit for Zone " << m_scan_position;
    os << std::endl;

    os << "Count of ClusterRuns in Free pool = " << m_pool_runs << std::endl
       << "Previous pool low Zone Runs was   = " << m_low_zone_runs << std::endl
       << "Count of Clusters in Free pool    = " << m_pool_clusters << " ("
       << Size{m_pool_clusters * kClusterSize} << ")" << std::endl
       << "Minimum Pool Clusters last scan   = " << m_pool_clusters_last_scan << std::endl
       << "Minimum Pool Clusters since boot  = " << m_min_pool_clusters << std::endl
       << "Use of small ClusterRuns          = " << (m_use_small_runs ? "Enabled" : "Disabled") << std::endl
       << "Host throttling ticks requested   = " << m_throttle_ticks << std::endl
       << std::endl;

    const uint64_t perZone = m_clusters_per_zone;
    // Rounds up to the zones that hold the allocated clusters plus a pool at the low threshold,
    // then adds two. With 1000 clusters per zone, 2500 allocated and a threshold of 900, (2500 +
    // 900 + 999) / 1000 = 4, so 6. The test for 0 avoids a division by zero.
    const uint64_t minZones =
        perZone != 0 ? (m_allocated_clusters + ClusterLowThreshold + perZone - 1) / perZone + 2 : 2;
    os << "Zones in use by the ClusterManager = " << mZoneSpaceBitmap.CountZoneBits() << std::endl
       << "Zones in use by the ClusterManager with free space = "
       << countBits(mZoneSpaceBitmap.SpaceBitmap(), mZoneSpaceBitmap.GetLength()) << std::endl
       << "Minimum zones needed for current cluster usage = " << minZones << std::endl
       << "Usable Clusters per Zone = " << m_clusters_per_zone << " (" << Size{perZone * kClusterSize} << ")"
       << std::endl
       << "Total counts:  Clusters Allocated = " << m_allocated_clusters << " ("
       << Size{m_allocated_clusters * kClusterSize} << ")" << std::endl
       << "             Clusters Unallocated = " << m_unallocated_clusters << " ("
       << Size{m_unallocated_clusters * kClusterSize} << ")" << std::endl
       << std::endl
       << std::endl;

    os << "Total Allocation Calls        = " << m_alloc_calls << std::endl
       << "Total Deallocation Calls      = " << m_dealloc_calls << std::endl
       << "Total Clusters Ever Allocated = " << m_clusters_ever_allocated << std::endl
       << "Total Clusters Ever Freed     = " << m_clusters_ever_freed << std::endl;

    os << mZoneSpaceBitmap << std::endl << mMetaData << std::endl;

    for (uint32_t b = 0; b < kNumBuckets; ++b) {
        uint64_t clusters = 0;
        uint64_t runs = 0;
        for (const ClusterRun& run : m_buckets[b]) {
            clusters += run.numberOfClusters;
            ++runs;
        }
        if (runs == 0)
            continue;
        FormatGuard line(os);
        os << "Bucket " << std::setw(2) << b << std::setw(0) << " contains " << clusters << " clusters ("
           << Size{clusters * kClusterSize} << ") in " << runs;
        // A bucket b up to 9 covers runs of 2^b clusters up to one byte less than 2^(b+1): bucket
        // 3 goes from 8 clusters to 16 clusters less a byte. The 100 MiB bounds of the later
        // buckets are fixed text, so a changed cluster size or bucket split needs them edited by
        // hand.
        if (b <= 9)
            os << " runs of " << Size{(uint64_t{1} << b) * kClusterSize} << " to "
               << Size{(uint64_t{2} << b) * kClusterSize - 1};
        else if (b == 10)
            os << " runs of " << Size{uint64_t{1024} * kClusterSize} << " to " << "99.99MiB";
        else
            os << " runs of " << "100.00MiB" << " and greater";
        os << std::endl;
    }
    os << std::endl;

    if (verbose) {
        const uint64_t zones = mZoneSpaceBitmap.GetZoneCapacity();
        for (uint64_t z = 0; z < zones; ++z) {
            bool owned = false;
            if (mZoneSpaceBitmap.GetZoneBitmapState(z, owned) != StatusCode::Success || !owned)
                continue;
            bool space = false;
            mZoneSpaceBitmap.GetSpaceBitmapState(z, space);
            os << "Zone " << z << " used by ClusterManager" << (space ? " (contains free Clusters)" : "")
               << std::endl;
        }
    }
}

std::ostream& operator<<(std::ostream& os, const ClusterManager& cm)
{
    cm.Dump(os, false);
    return os;
}

// Only pairs each title with its timing; PerfInfoOf gets the list with brief and reset unchanged.
// A new timing shows up in this report once it has a row here.
void ClusterManager::PerfInfo(std::ostream& os, bool brief, bool reset)
{
    PerfInfoOf(os,
               {{"Cluster allocation timings:", &m_alloc_timing},
                {"Cluster deallocation timings:", &m_dealloc_timing},
                {"Single Zone bitmap parsing timings:", &m_zone_parse_timing},
                {"Complete scanning/parsing run timings:", &m_scan_timing},
                {"Add free run to pool timings:", &m_add_free_run_timing},
                {"Evict Zone Clusters from pool timings:", &m_evict_zone_timing}},
               brief, reset);
}

// Asks the zone manager about each owned zone, checks its cluster bitmap and adds up its free
// clusters, then compares the sum with m_unallocated_clusters. Locks are taken per zone, so
// allocations can go on in between. Damage gives BadMetadata after the whole walk, but a failed
// count returns its own status at once. Until the initial scan has finished, only the zone
// manager's answer is checked.
StatusCode ClusterManager::externalConsistencyCheck(std::ostream& os)
{
    const uint64_t unallocatedBefore = m_unallocated_clusters;
    bool passed = true;
    uint64_t unsetBits = 0;

    const uint64_t zones = mZoneSpaceBitmap.GetZoneCapacity();
    for (uint64_t zone = 0; zone < zones; ++zone) {
        // A zero word of the zone bitmap holds no zone of ours.
        if (zone % 32 == 0 && zoneWordClear(mZoneSpaceBitmap, zone)) {
            // The loop's own ++zone supplies the last step of the 32: from zone 64 this gives 95,
            // and the next pass starts at 96, again a multiple of 32.
            zone += 31;
            continue;
        }
        // Yields to other tasks of the same priority while this walk holds no lock.
        taskDelay(0);
        ExtendingLockObject::ExclusiveLockInstance buckets(&eCMBucketLock);
        ExtendingLockObject::ExclusiveLockInstance bitmaps(&mZoneSpaceBitmap.GetLock());
        bool owned = false;
        if (mZoneSpaceBitmap.GetZoneBitmapState(zone, owned) != StatusCode::Success || !owned)
            continue;

        IOTracker iot(IOTracker::READ_ONLY);
        // A copy, so nothing CheckZoneValid does to its argument can disturb the loop counter.
        unsigned long checked = zone;
        if (ZoneManager::GetInstance()->CheckZoneValid(checked, iot) != StatusCode::Success) {
            os << "ZoneManager reports Zone " << zone << " is not in use" << std::endl;
            CM_ERROR("ZoneManager reports Zone %u is not in use\n", static_cast<unsigned>(zone));
            // An owned zone that the zone manager does not know is damage.
            passed = false;
            continue;
        }
        if (!m_initial_scan_done)
            continue;
        if (CheckClusterBitmap(os, zone, false, iot) != StatusCode::Success) {
            os << "Error found in cluster bitmap for Zone " << zone << ", advancing to next Zone" << std::endl;
            CM_ERROR("Error found in cluster bitmap for Zone %u, advancing to next Zone\n",
                     static_cast<unsigned>(zone));
            passed = false;
            continue;
        }
        unsigned long count = 0;
        const StatusCode counted = CountUnallocatedClustersInZone(zone, count, iot);
        if (counted != StatusCode::Success) {
            os << "CountUnallocatedClustersInZone failed: " << counted << std::endl;
            CM_ERROR("CountUnallocatedClustersInZone failed: %s\n", counted.Dump().c_str());
            return counted;
        }
        unsetBits += count;
    }

    const uint64_t unallocated = m_unallocated_clusters;
    // The two cases that make a comparison meaningless come first, and neither fails the check. If
    // the total was 500 at the start and is 480 now, clusters were allocated during the walk and
    // the sum mixes older and newer states.
    if (!m_initial_scan_done) {
        os << "**** Unable to compare cluster counts - initial cluster scan not complete" << std::endl;
        CMTraceErrorFlow << "**** Unable to compare cluster counts - initial cluster scan not complete" << std::endl;
    } else if (unallocated != unallocatedBefore) {
        os << "**** Unable to compare cluster counts - allocation activity detected during scan" << std::endl;
        CMTraceErrorFlow << "**** Unable to compare cluster counts - allocation activity detected during scan"
                         << std::endl;
    } else if (unallocated == unsetBits) {
        os << "Unallocated Cluster count = " << unallocated << ", bits unset in bitmaps = " << unallocated
           << std::endl;
    } else {
        os << "**** Mismatch detected: Unallocated Cluster count = " << unallocated
           << ", bits unset in bitmaps = " << unsetBits << std::endl;
        CMTraceErrorFlow << "**** Mismatch detected: Unallocated Cluster count = " << unallocated
                         << ", bits unset in bitmaps = " << unsetBits << std::endl;
        // The totals no longer describe the bitmaps: that is a failed check.
        passed = false;
    }

    if (passed) {
        os << "All checks passed OK." << std::endl;
        return StatusCode::Success;
    }
    os << "One or more checks failed!" << std::endl;
    return StatusCode::BadMetadata;
}
