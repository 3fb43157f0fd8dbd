// The free Cluster pool: twelve buckets of free runs by length, the insertion
// of a run with its merge and size rules, the search for the bucket that
// serves a request, and the parse that rebuilds one zone's runs from its
// cluster bitmap. Everything here runs under the caller's exclusive hold of
// eCMBucketLock (the parse also under eCMZoneSpaceBitmapLock).

#include <bit>
#include <cstring>
#include <optional>
#include <sstream>

#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "sim/platform.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

Trace CMTraceBitmapParsing("clustermanager", "vrbh", "parsing", false);
Trace CMTraceVRBLBucket("clustermanager", "vrbl", "bucket", false);
Trace CMTraceVRBVLFlow("clustermanager", "vrbvl", "flow", false);

namespace {

// Lets a caller skip building trace text, such as a runText string, when the output would be
// thrown away.
bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// The timings are only accumulated: no call is reported as slow.
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;

// Gives the first run in the bucket that does not sort before (zone, first), which may lie in a
// later zone or be end(). The entry just before it is the closest lower run, so AddFreeRun has to
// look at no more than two entries per bucket to find both neighbours.
ClusterBucket::iterator insertionPoint(ClusterBucket& bucket, unsigned long zone, unsigned long first)
{
    return bucket.lowerBound(static_cast<uint32_t>(zone), static_cast<uint32_t>(first));
}

// The last cluster is inclusive: zone 3, first 10, length 5 gives "3:10-14". The length must be at
// least 1, as 0 would put the last number below the first.
std::string runText(unsigned long zone, unsigned long first, unsigned long length)
{
    std::ostringstream s;
    s << zone << ":" << first << "-" << first + length - 1;
    return s.str();
}

} // namespace

// Picks the bucket by the floor of log2, so bucket b up to 9 holds lengths 2^b to 2^(b+1)-1: a run
// of 5 has bit width 3 and lands in bucket 2 with lengths 4 to 7. LocateBucket rounds the other
// way, and the two must stay in step.
unsigned long ClusterManager::BucketFor(unsigned long clusters)
{
    if (clusters == 0)
        return 0;
    const unsigned long log2 = std::bit_width(clusters) - 1;
    if (log2 <= 9)
        return log2;
    // From 1024 clusters up, the size in bytes decides between the last two buckets. The product
    // is formed in 64 bits so that it cannot wrap where unsigned long has 32.
    return uint64_t{clusters} * kClusterSize < kExtraBucketBytes ? 10 : kExtraBucket;
}

// Caches the zone number that AddFreeRun compares against when the pool is full. A cached zone of
// 0 means "not known" and forces a new walk of the ownership bitmap even if the target is
// unchanged; ParseClusterBitmap relies on that after giving up a zone.
void ClusterManager::UpdateCompactionTargetZone()
{
    const uint32_t target = Defragmenter::GetInstance()->getCompactionTarget();
    if (m_compaction_target != 0 && m_compaction_target_zone != 0 && target == m_compaction_target)
        return;
    m_compaction_target = target;
    m_compaction_target_zone = 0;
    if (target == 0)
        return;
    // The target-th owned zone counting from 1, or the number of owned zones
    // when there are fewer.
    const unsigned char* bitmap = mZoneSpaceBitmap.ZoneBitmap();
    const uint32_t bytes = bitmap != nullptr ? mZoneSpaceBitmap.GetLength() : 0;
    uint32_t owned = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        unsigned byte = bitmap[i];
        const uint32_t here = static_cast<uint32_t>(std::popcount(byte));
        // A byte whose owned zones cannot reach the target is skipped by its bit count alone.
        if (owned + here < target) {
            owned += here;
            continue;
        }
        // Each pass clears the lowest set bit, so zones are counted in ascending order. With
        // target 5, a first byte of 0x07 brings owned to 3; a second byte of 0x2C has bits 2, 3
        // and 5 set, bit 3 is the fifth zone, and the result is 1 * 8 + 3 = 11.
        for (; byte != 0; byte &= byte - 1) {
            if (++owned == target) {
                m_compaction_target_zone = i * 8 + static_cast<uint32_t>(std::countr_zero(byte));
                return;
            }
        }
    }
    m_compaction_target_zone = owned;
}

// Takes an inclusive cluster range and ignores an inverted one. With merge set, touching
// neighbours are first taken out of the pool and absorbed, so the run finally inserted can be
// longer than the one passed in. A run turned away because the pool is full changes no bitmap
// here.
void ClusterManager::AddFreeRun(unsigned long zone, unsigned long firstCluster, unsigned long lastCluster,
                                bool merge)
{
    PerfSamplerLimitForced timing(&m_add_free_run_timing, nullptr, kNoTimeLimit);

    if (lastCluster < firstCluster)
        return;
    unsigned long first = firstCluster;
    unsigned long length = lastCluster - firstCluster + 1;

    if (merge) {
        bool prevMerged = false;
        bool nextMerged = false;
        // Buckets are sorted by length, so a neighbour may sit in any of them and each has to be
        // searched. The walk stops early once both sides have merged, since a run has at most one
        // neighbour on each side.
        for (unsigned long b = 0; b < kNumBuckets && !(prevMerged && nextMerged); ++b) {
            ClusterBucket& bucket = m_buckets[b];
            auto at = insertionPoint(bucket, zone, first);
            if (at != bucket.end() && at->ZoneNumber == zone && at->ClusterNumber == first &&
                at->numberOfClusters == length) {
                CMTraceVRBMFlow << "FATAL: Tried to combine a run with one in a bucket but a matching entry was "
                                   "already present - not adding to pool"
                                << std::endl;
                return;
            }
            if (!prevMerged && at != bucket.begin()) {
                auto prev = std::prev(at);
                if (tracing(CMTraceVRBHFlow))
                    CMTraceVRBHFlow << "AddFreeRun: Checking for contiguity of previous run "
                                    << runText(prev->ZoneNumber, prev->ClusterNumber, prev->numberOfClusters) << " "
                                    << runText(zone, first, length) << std::endl;
                // Example: adding 15-19 with 20-20 in bucket 0 and 10-14 in bucket 2. Bucket 0
                // yields the next run, making the length 6; bucket 2 yields the previous one, as
                // 10 + 5 = 15, making it 10-20 with length 11, which goes to bucket 3.
                if (prev->ZoneNumber == zone && uint64_t{prev->ClusterNumber} + prev->numberOfClusters == first) {
                    CMTraceVRBMFlow << "New run contiguous with previous run - combining" << std::endl;
                    first = prev->ClusterNumber;
                    length += prev->numberOfClusters;
                    // The absorbed run leaves both pool counters here; its clusters are counted
                    // again as part of the longer run at the final insert.
                    --m_pool_runs;
                    m_pool_clusters -= prev->numberOfClusters;
                    bucket.erase(prev);
                    prevMerged = true;
                }
            }
            if (!nextMerged && at != bucket.end()) {
                if (tracing(CMTraceVRBHFlow))
                    CMTraceVRBHFlow << "AddFreeRun: Checking for contiguity of newRun " << runText(zone, first, length)
                                    << " " << runText(at->ZoneNumber, at->ClusterNumber, at->numberOfClusters)
                                    << std::endl;
                // A merge with the previous run lowers first and raises length by the same amount,
                // so first + length still marks the same end and this test holds in either order.
                if (at->ZoneNumber == zone && at->ClusterNumber == uint64_t{first} + length) {
                    CMTraceVRBMFlow << "New run contiguous with next run - combining" << std::endl;
                    length += at->numberOfClusters;
                    --m_pool_runs;
                    m_pool_clusters -= at->numberOfClusters;
                    bucket.erase(at);
                    nextMerged = true;
                }
            }
        }
    }

    // Checked after merging, because each absorbed neighbour has already lowered m_pool_runs and
    // may have made room.
    if (m_pool_runs >= kMaxPoolRuns) {
        bool lowZone = false;
        // Runs below the compaction target zone may exceed the normal limit, up to two further
        // caps. The exception waits for the initial scan to finish and needs a non-zero compaction
        // target.
        if (m_initial_scan_done && Defragmenter::GetInstance()->getCompactionTarget() != 0) {
            UpdateCompactionTargetZone();
            lowZone = zone < m_compaction_target_zone && m_low_zone_runs < kMaxLowZoneRuns &&
                      m_pool_runs < kMaxPoolRunsWithLowZone;
        }
        if (lowZone) {
            ++m_low_zone_runs;
            if (tracing(CMTraceVRBMFlow))
                tracef(CMTraceVRBMFlow, "Reached max run count (%lu %lu) - allowing additional low Zone run\n",
                       static_cast<unsigned long>(m_pool_runs), static_cast<unsigned long>(m_low_zone_runs));
        } else if (length == 1) {
            return;  // still free in its bitmap; a later parse finds it
        } else {
            unsigned long smallest = 0;
            // A request for one cluster without a zone limit starts at the bottom and moves up, so
            // it reports the lowest non-empty bucket and drops no runs on the way.
            if (LocateBucket(1, smallest, 0) != StatusCode::Success) {
                tracef(CMTraceErrorFlow, "%s:%u AddFreeRun error - pool full but unable to locate a non-empty bucket\n",
                       __FILE__, __LINE__);
                return;
            }
            // The new run must belong to a higher bucket than the smallest one pooled to be worth
            // an eviction. If the smallest bucket is 3, a run of 15 shifts to 0 and is turned
            // away, while a run of 16 shifts to 1 and displaces a run.
            if ((length >> (smallest + 1)) == 0)
                return;
            EvictSmallestRun();
        }
    }

    const unsigned long b = BucketFor(length);
    if (tracing(CMTraceVRBLBucket))
        tracef(CMTraceVRBLBucket, "Adding run of %lu Clusters into ClusterBucket %u\n", length,
               static_cast<unsigned>(b));
    // A run pooled twice would be handed to two owners; the clusters stay
    // free in their bitmap for a later parse.
    if (!m_buckets[b].insert(
            ClusterRun{static_cast<uint32_t>(zone), static_cast<uint32_t>(first), static_cast<uint32_t>(length)})) {
        tracef(CMTraceErrorFlow, "%s:%u AddFreeRun: a run at %s is already pooled - not adding\n", __FILE__, __LINE__,
               runText(zone, first, length).c_str());
        return;
    }
    // Counted only after the insert succeeded, so that a rejected duplicate leaves the totals
    // alone.
    m_pool_clusters += length;
    ++m_pool_runs;
}

// Finds a non-empty bucket for a request of n clusters, trying the starting bucket, then larger
// ones, then smaller ones. Success does not promise n clusters: a run from a smaller bucket may be
// shorter, and the caller must check its length. A maxZone of 0 means no zone limit; any other
// value can remove runs from the pool during the search.
StatusCode ClusterManager::LocateBucket(unsigned long n, unsigned long& bucket, unsigned long maxZone)
{
    // Rounds log2 up, so for requests up to 1024 clusters every run in the starting bucket is long
    // enough. For n = 5, bit_width(9) - 1 = 3, the bucket of 8 to 15; for n = 4, bit_width(7) - 1
    // = 2, the bucket of 4 to 7.
    unsigned long start = n <= 1 ? 0 : std::bit_width(2 * n - 1) - 1;
    if (start > kExtraBucket)
        start = 10;
    if (!m_use_small_runs && uint64_t{n} * kClusterSize >= 2 * 1024 * 1024) {
        start = kExtraBucket;
        if (tracing(CMTraceVRBLBucket))
            CMTraceVRBLBucket << "LocateBucket: Max size allocation requested - setting startBucket to extra bucket"
                              << std::endl;
    } else if (tracing(CMTraceVRBLBucket)) {
        CMTraceVRBLBucket << "LocateBucket: Non-max allocation requested - using regular bucket for " << n
                          << std::endl;
    }

    const bool forced = Defragmenter::GetInstance()->getPolicy() == Defragmenter::PolicyForcedCompaction;
    // With a zone limit, the runs above it that lead a bucket are dropped from
    // the pool (kept under forced compaction while the pool is low): a bucket
    // is ordered by zone, so the run that serves is then its first.
    auto serves = [&](unsigned long b) {
        ClusterBucket& runs = m_buckets[b];
        if (maxZone == 0)
            return !runs.empty();
        for (auto it = runs.begin(); it != runs.end();) {
            if (it->ZoneNumber <= maxZone)
                return true;
            // Skipping instead of erasing keeps the pool above the threshold. Runs kept this way
            // still do not serve the request, as all later runs in the bucket are in the same or a
            // higher zone.
            if (forced && m_pool_clusters - it->numberOfClusters <= ClusterLowThreshold) {
                ++it;
                continue;
            }
            --m_pool_runs;
            m_pool_clusters -= it->numberOfClusters;
            it = runs.erase(it);
        }
        return false;
    };
    bool asked = false;
    // Makes at most one request per search and none while an earlier one is pending. The search
    // carries on afterwards with the remaining buckets.
    auto askForZone = [&](const char* why) {
        asked = true;
        if (m_add_zone_pending)
            return;
        if (tracing(CMTraceVRBVLFlow))
            CMTraceVRBVLFlow << "LocateBucket: " << why << std::endl;
        RequestAddZoneGuarded();
    };

    if (serves(start)) {
        bucket = start;
        return StatusCode::Success;
    }
    if (start == kExtraBucket && maxZone == 0)
        askForZone("Max ClusterRun bucket empty - allocating a new Zone if not above max limit");
    for (unsigned long b = start + 1; b < kNumBuckets; ++b) {
        if (serves(b)) {
            bucket = b;
            return StatusCode::Success;
        }
    }
    if (maxZone == 0 && !asked)
        askForZone("Failed to service allocation request with a single run - allocating a new Zone if not above limit");
    // The decrement inside the test visits start - 1 down to 0 without wrapping the unsigned
    // index, and visits nothing when start is 0. Going downwards offers the longest remaining runs
    // first.
    for (unsigned long b = start; b-- > 0;) {
        if (serves(b)) {
            bucket = b;
            return StatusCode::Success;
        }
    }
    return StatusCode::CM_ZeroClusters;
}

// Replaces the pooled runs of one owned zone with those found in its cluster bitmap, corrects its
// space bit, and may hand a wholly free zone back to the ZoneManager. Set initial for the startup
// scan: it adds the zone to the cluster totals and keeps the zone even when it is empty.
StatusCode ClusterManager::ParseClusterBitmap(unsigned long zone, bool initial, IOTracker& iot)
{
    PerfSamplerLimitForced timing(&m_zone_parse_timing, nullptr, kNoTimeLimit);

    bool owned = false;
    const StatusCode valid = mZoneSpaceBitmap.GetZoneBitmapState(zone, owned);
    if (valid != StatusCode::Success) {
        tracef(CMTraceErrorFlow, "%s:%u Error validating zone %lu\n", __FILE__, __LINE__, zone);
        return valid;
    }
    if (!owned) {
        tracef(CMTraceErrorFlow, "%s:%u 3. Zone %lu not allocated to the ClusterManager\n", __FILE__, __LINE__, zone);
        return StatusCode::CM_InvalidZoneNumber;
    }

    m_zone_being_parsed = static_cast<uint32_t>(zone);
    // The runs found below are added with merge off, so old entries of this zone must be gone
    // first or they would clash with the new ones. If the load then fails, the zone simply has no
    // runs in the pool.
    EvictClustersInZone(zone);

    // Only the zone's own bits: the padding up to the next sector is not
    // clusters of the zone.
    const uint32_t clusters = m_clusters_per_zone;
    BitmapSegmentLoader loader;
    // With no clusters per zone, clusters - 1 would wrap to a huge range, so that case becomes an
    // error before any load.
    const StatusCode loaded = clusters == 0 ? StatusCode::CM_InvalidCluster
                                            : loader.Load(mClusterBitmapManager, zone, 0, clusters - 1, iot);
    if (loaded != StatusCode::Success) {
        tracef(CMTraceErrorFlow, "%s:%u 4. Error reading cluster bitmap for Zone %lu\n", __FILE__, __LINE__, zone);
        m_zone_being_parsed = 0;
        return loaded;
    }

    // Maximal runs of clear bits, a 64-bit word at a time within each sector
    // of the bitmap (sectors need not lie together in memory).
    constexpr uint32_t kBitsPerSector = 512 * 8;
    uint64_t freeCount = 0;
    bool release = false;
    bool inRun = false;
    uint32_t runStart = 0;
    // Closes the open run at an inclusive last cluster. The free count includes runs that
    // AddFreeRun turns away, so it describes the bitmap and not the pool.
    auto endRun = [&](uint32_t last) {
        inRun = false;
        freeCount += last - runStart + 1;
        // Equality means one run covers the whole zone, so nothing from it has been pooled yet and
        // the zone can be released without evicting anything. The first empty zone counted is
        // kept.
        if (freeCount == clusters) {
            ++m_empty_zones_seen;
            if (m_empty_zones_seen > 1 && !initial) {
                release = true;
                return;
            }
        }
        AddFreeRun(zone, runStart, last, false);
    };
    for (uint32_t sectorBit = 0; sectorBit < clusters && !release; sectorBit += kBitsPerSector) {
        const unsigned char* bytes = loader.GetAddress(sectorBit);
        const uint32_t bitsHere = std::min(kBitsPerSector, clusters - sectorBit);
        for (uint32_t w = 0; w * 64 < bitsHere && !release; ++w) {
            const uint32_t wordBits = std::min(64u, bitsHere - w * 64);
            uint64_t word = 0;
            // The last word may be partial, so only the bytes that hold its bits are copied. The
            // zeros left above them would look like free clusters, which is why every scan is
            // bounded by wordBits.
            std::memcpy(&word, bytes + w * 8, (wordBits + 7) / 8);
            const uint32_t base = sectorBit + w * 64;
            uint32_t pos = 0;
            // Set bits are allocated clusters.
            while (pos < wordBits && !release) {
                // pos is below wordBits here, so the shift stays under 64. For low bits 0xC3 with
                // 8 bits in the word, two ones move pos to 2 and open a run, four zeros move it to
                // 6 and close the run as 2-5, and two more ones end the word.
                const uint64_t rest = word >> pos;
                if (!inRun) {
                    pos += static_cast<uint32_t>(std::countr_one(rest));
                    if (pos >= wordBits)
                        break;
                    inRun = true;
                    runStart = base + pos;
                } else {
                    // When no set bit is left, the count carries pos to or past wordBits and the
                    // run stays open, so a run can continue across words and sectors.
                    pos += static_cast<uint32_t>(std::countr_zero(rest));
                    if (pos >= wordBits)
                        break;
                    endRun(base + pos - 1);
                }
            }
        }
    }
    // A run that reaches the end of the zone has no set bit to close it, which includes the run of
    // a wholly free zone.
    if (inRun && !release)
        endRun(clusters - 1);

    if (tracing(CMTraceBitmapParsing)) {
        CMTraceBitmapParsing << "Unallocated clusters in zone " << zone << " is " << freeCount << std::endl;
        CMTraceBitmapParsing << "Updating Space Bitmap ..." << std::endl;
    }

    // A read-only parse writes the bitmaps under a transaction of its own.
    std::optional<IOTracker> own;
    if (!iot.isRW())
        own.emplace(IOTracker::RW);
    IOTracker& writer = own ? *own : iot;
    if (release) {
        // The ownership bit goes before the zone is handed back, so a failed hand-over leaves a
        // zone that the cluster manager no longer treats as its own.
        const StatusCode cleared = mZoneSpaceBitmap.SetZoneBitmapState(zone, false, writer);
        if (cleared != StatusCode::Success) {
            std::ostringstream text;
            text << "Error making zone " << zone << " as not in use in the cluster manager: " << cleared
                 << ". This cannot be ignored. Sorry.";
            tracef(CMTraceErrorFlow, "%s:%u %s\n", __FILE__, __LINE__, text.str().c_str());
            OVU_ASSERT(cleared == StatusCode::Success);
        }
        mZoneSpaceBitmap.SetSpaceBitmapState(zone, false, writer);
        CMTraceVRBMFlow << "Freeing zone " << zone << " as we have too many empty Zones" << std::endl;
        const StatusCode handed = ZoneManager::GetInstance()->DeallocateZone(static_cast<uint32_t>(zone), writer);
        if (handed != StatusCode::Success) {
            std::ostringstream text;
            text << "Error dealocating zone " << zone << ": " << handed
                 << " ignored, but zone will not be used by the cluster manager!";
            tracef(CMTraceErrorFlow, "%s:%u %s\n", __FILE__, __LINE__, text.str().c_str());
        }
        // Clamped so that the unsigned total stops at 0 instead of wrapping.
        m_unallocated_clusters -= std::min<uint64_t>(m_unallocated_clusters, clusters);
        --m_empty_zones_seen;
        if (m_zones_in_use != 0)
            --m_zones_in_use;
        // The set of owned zones has changed, so the cached zone is dropped and the next
        // UpdateCompactionTargetZone counts again.
        m_compaction_target_zone = 0;
    } else {
        // The space bit says whether the zone has any free cluster. It is written only when it
        // differs, so a parse that finds it correct writes nothing.
        bool spaceBit = false;
        if (mZoneSpaceBitmap.GetSpaceBitmapState(zone, spaceBit) == StatusCode::Success &&
            spaceBit != (freeCount != 0))
            mZoneSpaceBitmap.SetSpaceBitmapState(zone, freeCount != 0, writer);
    }
    if (own)
        own->commitIfDirty();

    m_zone_being_parsed = 0;
    // Later parses leave the totals alone, because the zone's clusters were already counted and
    // adding them again would double them.
    if (initial && !release) {
        OVU_ASSERT_OP(freeCount, <=, uint64_t{clusters});
        m_unallocated_clusters += freeCount;
        m_allocated_clusters += clusters - freeCount;
    }
    loader.Release();
    return StatusCode::Success;
}
