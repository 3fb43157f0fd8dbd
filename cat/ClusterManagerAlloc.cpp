// Cluster allocation and release: runs come from the free pool, never from a
// bitmap search; the cluster bitmaps are changed under the caller's
// transaction, whose extended holds of the cluster manager's locks serialise
// allocations and releases until it commits. After an allocation the pool is
// refilled in the background (or at once when it ran dry) and host writes are
// throttled while it stays critically low.

#include <algorithm>
#include <sstream>

#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "pack/EventLogManager.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

extern DiagnosticHandler ClusterManagerDiagnosticsHandler;

namespace {

constexpr const char* kSourceName = "ClusterManagerAlloc.cpp";

// The format must be a string literal, because it is pasted onto the "%s:%u " prefix that carries
// the source name and line.
#define CM_ERROR(format, ...) \
    tracef(CMTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

constexpr uint32_t kMaxThrottleTicks = 300;
// Within this many clusters of the unallocated count the pool holds nearly
// every free cluster already: parsing cannot refill it, only a new zone can.
constexpr uint64_t kParseCannotHelp = 100;
// Small-run mode needs a pool with this many runs to draw small runs from.
constexpr uint32_t kSmallRunPoolRuns = 2000;
constexpr uint32_t kMaxSmallRunResult = 4;

// Asked before tracef calls, so the arguments are not formatted while tracing is off.
bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// Turns a cluster count into bytes before printing it: 256 clusters of 4096 bytes are passed on as
// 1048576.
std::string sizeText(uint64_t clusters)
{
    std::ostringstream s;
    SizeDumper(clusters * ClusterManager::kClusterSize).dump(s, 2);
    return s.str();
}

// The timings are only accumulated: no call is reported as slow.
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;

// Whether the API injection point fires now; then result is the code to fail with.
bool injectedFailure(ErrorInjection& table, unsigned long point, StatusCode code, StatusCode& result)
{
    bool fired = false;
    result = table.apiErrorInject(point, code, fired);
    if (fired) {
        std::string name, description;
        table.apiErrorName(point, name, description);
        table.getTrace() << "Injecting API Error: " << name << " " << description << " with StatusCode " << result
                         << std::endl;
    }
    return fired;
}

// Lets the diagnostics handler print the size of the allocation in progress. It lives on the stack
// of AllocateClusters, so its lifetime is that of the call, early returns included.
class CMAllocateContext : public DiagnosticContext
{
public:
    explicit CMAllocateContext(unsigned long n) : numberOfClusters(static_cast<uint32_t>(n))
    {
        ClusterManagerDiagnosticsHandler.RegisterContext(this);
    }
    // Called from this destructor, while DisplayContext still resolves to this class and the field
    // it prints still exists.
    ~CMAllocateContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override
    {
        out << "ClusterManager::AllocateClusters() context" << std::endl;
        out << "numberOfClusters = " << numberOfClusters << std::endl;
    }

    uint32_t numberOfClusters;
};

// Copies the three fields of the run instead of keeping a reference, so what is displayed is the
// run as it was when the call began.
class CMDeallocateContext : public DiagnosticContext
{
public:
    explicit CMDeallocateContext(const ClusterRun& run)
        : numberOfClusters(run.numberOfClusters), ZoneNumber(run.ZoneNumber), ClusterNumber(run.ClusterNumber)
    {
        ClusterManagerDiagnosticsHandler.RegisterContext(this);
    }
    ~CMDeallocateContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override
    {
        out << "ClusterManager::DeallocateClusters() context" << std::endl;
        out << "numberOfClusters = " << numberOfClusters << ", ZoneNumber = " << ZoneNumber
            << ", start ClusterNumber = " << ClusterNumber << std::endl;
    }

    uint32_t numberOfClusters;
    uint32_t ZoneNumber;
    uint32_t ClusterNumber;
};

} // namespace

// Besides answering whether a compaction policy is in force, this sets m_use_small_runs, which the
// next AllocateClusters reads. Forced compaction turns small runs on and best effort turns them
// off; under any other policy they are on only while mNonCMThrottleTicks is nonzero.
bool ClusterManager::ZoneRestrictionExceeded()
{
    switch (Defragmenter::GetInstance()->getPolicy()) {
    case Defragmenter::PolicyForcedCompaction:
        CMTraceVRBMFlow << "ZoneRestrictionExceeded: Forced compaction expected - Zone limit exceeded" << std::endl;
        m_use_small_runs = true;
        return true;
    case Defragmenter::PolicyBestEffortCompaction:
        CMTraceVRBMFlow << "ZoneRestrictionExceeded: BestEffort compaction expected - Zone limit exceeded"
                        << std::endl;
        m_use_small_runs = false;
        return true;
    default:
        m_use_small_runs = HRManager::GetInstance()->mNonCMThrottleTicks.load(std::memory_order_relaxed) != 0;
        return false;
    }
}

// Works in three stages under the bucket lock: runs are taken out of the pool until n clusters are
// covered, their bits are set through SetClusterState and the totals adjusted, and then the
// remaining pool size decides whether a scan or a new zone is requested. The caller may use the
// runs only on Success.
StatusCode ClusterManager::AllocateClusters(unsigned long n, unsigned long maxZone, unsigned long maxRuns,
                                            unsigned long& runCount, ClusterRun* runs, IOTracker& iot)
{
    PerfSamplerLimitForced timer(&m_alloc_timing, nullptr, kNoTimeLimit);
    CMAllocateContext context(n);
    runCount = 0;

    StatusCode injected = StatusCode::Success;
    // Tested before the lock is taken and before anything is counted, so an injected failure
    // leaves the pool, the bitmaps and the totals as they were.
    if (injectedFailure(mErrorInjection, InjectAllocateZeroFree, StatusCode::CM_ZeroClusters, injected))
        return injected;

    ExtendingLockObject::ExtendingExclusiveLockInstance bucketHold(&eCMBucketLock, iot);

    // A zone limit rules small-run mode out, as does a pool of 2000 runs or fewer, whatever
    // m_use_small_runs says.
    const bool smallRuns = m_use_small_runs && m_pool_runs > kSmallRunPoolRuns && maxZone == 0;
    // Counted before the search, so a request that fails further down is included in both numbers.
    ++m_alloc_calls;
    m_clusters_ever_allocated += static_cast<uint32_t>(n);
    unsigned long remaining = n;
    unsigned long keep = 0;  // small-run mode: what the first run still serves

    while (remaining != 0) {
        unsigned long b = 0;
        StatusCode found = LocateBucket(remaining, b, maxZone);
        if (found != StatusCode::Success) {
            // A caller with a zone limit gets the failure straight away: no zone is added on its
            // behalf.
            if (maxZone != 0) {
                CM_ERROR("No clusters available below zone: %u, returning CM_ZeroClusters\n", unsigned(maxZone));
                return StatusCode::CM_ZeroClusters;
            }
            if (m_unallocated_clusters != 0)
                CMTraceVRBMFlow << "Allocating a new Zone synchronously since Free Cluster pool empty, even though "
                                   "there are "
                                << m_unallocated_clusters << " Clusters unallocated" << std::endl;
            // AddNewZone returns no status, so the second LocateBucket is what shows whether it
            // helped. There is one retry; if that finds nothing, the allocation fails.
            AddNewZone(iot);
            found = LocateBucket(remaining, b, maxZone);
            if (found != StatusCode::Success) {
                CM_ERROR("Free cluster pool empty - allocation failed\n");
                return found;
            }
        }

        // Copied, because front() refers to the set element that pop_front erases. The bucket is
        // sorted by zone, so its front has the lowest zone number, and if any run in it lies
        // within maxZone, this one does.
        const ClusterRun r = m_buckets[b].front();
        m_buckets[b].pop_front();
        --m_pool_runs;
        m_pool_clusters -= r.numberOfClusters;

        // The runs taken so far stay out of the pool, free in their bitmaps,
        // until a later scan finds them.
        if (++runCount > maxRuns) {
            CM_ERROR("AllocateClusters: Max limit of runs to allocate (%lu) exceeded - aborting allocate and returning "
                     "error\n",
                     maxRuns);
            // runCount is one more than the number of entries filled: with maxRuns 4 the fifth run
            // ends the call with runCount 5 and four entries written.
            return StatusCode::CM_TooManyClusters;
        }
        // The first run is set aside whole, since small runs may still replace part of what it
        // serves. With 100 clusters wanted and a first run of 5000, keep becomes 100 and the loop
        // ends. With a first run of 60, keep is 60 and the other 40 come from further runs in the
        // ordinary way.
        if (smallRuns && runCount == 1) {
            runs[0] = r;
            keep = std::min<unsigned long>(r.numberOfClusters, remaining);
            remaining -= keep;
            continue;
        }
        // A long run is cut to the maximum run length as well as to the need. With 3000 clusters
        // wanted, a run of 5000 and a maximum of 2048, this pass takes 2048 and puts 2952 back,
        // and the next pass looks for 952. The maximum must be nonzero by now, or a pass would
        // cover nothing.
        const unsigned long take =
            std::min<unsigned long>({r.numberOfClusters, remaining, m_max_run_length.load(std::memory_order_relaxed)});
        // AddFreeRun takes the last cluster inclusively: taking 20 from a run of 50 that starts at
        // cluster 100 returns clusters 120 to 149.
        if (take < r.numberOfClusters)
            AddFreeRun(r.ZoneNumber, r.ClusterNumber + take, uint64_t{r.ClusterNumber} + r.numberOfClusters - 1, false);
        runs[runCount - 1] = ClusterRun{r.ZoneNumber, r.ClusterNumber, static_cast<uint32_t>(take)};
        remaining -= take;
    }

    if (smallRuns) {
        // Up to three small runs, each shorter than what the first run still
        // serves and than an eighth of its unused part, are used up first.
        while (runCount < kMaxSmallRunResult) {
            unsigned long s = 0;
            // Asks for a single cluster, so a run of any length is long enough; whether it is
            // small enough is decided below.
            if (LocateBucket(1, s, maxZone) != StatusCode::Success)
                break;
            const ClusterRun small = m_buckets[s].front();
            // With a first run of 5000 and keep at 100, the unused part is 4900 and an eighth of
            // it is 612, so a small run of 30 is used and keep falls to 70. A following run of 80
            // ends the search. Because a small run must be shorter than keep, the first run always
            // retains at least one cluster. If the first run is wholly used, the eighth is 0 and
            // no small run qualifies.
            if (small.numberOfClusters >= keep || small.numberOfClusters >= (runs[0].numberOfClusters - keep) / 8)
                break;
            m_buckets[s].pop_front();
            --m_pool_runs;
            m_pool_clusters -= small.numberOfClusters;
            runs[runCount++] = small;
            // What the small run serves comes off the first run, so the total over all runs stays
            // at the number requested.
            keep -= small.numberOfClusters;
        }
        // A first run starting at cluster 1000 with length 5000 and keep 70 gives clusters 1070 to
        // 5999 back to the pool.
        if (runs[0].numberOfClusters > keep) {
            const unsigned long tail = runs[0].numberOfClusters - keep;
            AddFreeRun(runs[0].ZoneNumber, runs[0].ClusterNumber + keep,
                       uint64_t{runs[0].ClusterNumber} + runs[0].numberOfClusters - 1, false);
            if (runCount > 1 && tracing(CMTraceVRBMFlow))
                tracef(CMTraceVRBMFlow, "CM::Allocate() for %lu clusters, final run count = %lu, clusters returned "
                                        "from first run = %lu\n",
                       n, runCount, tail);
        }
        // Shortened only now, because the tail above is worked out from the full length.
        runs[0].numberOfClusters = static_cast<uint32_t>(keep);
    }

    for (unsigned long i = 0; i < runCount; ++i) {
        // The bits go first and the totals follow, so a run whose bitmap could not be updated is
        // not counted as allocated.
        const StatusCode marked = SetClusterState(runs[i], true, iot);
        if (marked != StatusCode::Success) {
            CM_ERROR("Error marking allocated clusters as allocated in the bitmap\n");
            return marked;
        }
        const uint64_t length = runs[i].numberOfClusters;
        m_allocated_clusters += length;
        // The counter is unsigned, so it is raised to the length before the subtraction: with 10
        // unallocated clusters and a run of 16 it becomes 16 and then 0, instead of wrapping round
        // to a huge number.
        if (m_unallocated_clusters < length) {
            CM_ERROR("FAILURE: CM::AllocateClusters runs[i].numberOfClusters(%lu) > m_unallocated_clusters(%llu), "
                     "adjusting to prevent going negative\n",
                     static_cast<unsigned long>(length), static_cast<unsigned long long>(m_unallocated_clusters));
            m_unallocated_clusters = length;
        }
        m_unallocated_clusters -= length;
    }
    if (runCount > 1)
        CMTraceVRBMFlow << "AllocateClusters: Needed " << runCount << " ClusterRuns to service allocate request"
                        << std::endl;

    // Read once, after the tails went back, so that all the choices below are made on the same
    // value.
    const uint64_t pool = m_pool_clusters;
    if (pool < ClusterLowThreshold) {
        // This affects only whether a trace line is written; the scan is requested in either case.
        const bool scanIdle = !m_parser_running && !m_parse_requested;
        // Under a zone limit only a scan is requested, however low the pool is.
        if (maxZone != 0) {
            if (tracing(CMTraceVRBMFlow))
                tracef(CMTraceVRBMFlow,
                       "Unallocated cluster count (%lu) dropped below the low threshold (%lu), runs=%lu - kicking the "
                       "parser\n",
                       static_cast<unsigned long>(pool), static_cast<unsigned long>(ClusterLowThreshold),
                       static_cast<unsigned long>(m_pool_runs));
            if (scanIdle)
                CMTraceVRBMFlow << "AllocateClusters: Unallocated cluster count dropped below the low threshold when "
                                   "running defragmenter - kicking the parser"
                                << std::endl;
            InitiateBackgroundScan(false, false);
        } else if (m_unallocated_clusters < pool + kParseCannotHelp) {
            // With 5000 clusters pooled and 5050 unallocated, a scan could add at most 50, so a
            // zone is requested even though the pool may still be above the critical threshold.
            if (tracing(CMTraceVRBMFlow))
                tracef(CMTraceVRBMFlow,
                       "Unallocated cluster count (%lu) dropped below the low threshold (%lu) - allocating a new Zone\n",
                       static_cast<unsigned long>(pool), static_cast<unsigned long>(ClusterLowThreshold));
            if (!m_add_zone_pending)
                CMTraceVRBMFlow << "AllocateClusters: Unallocated cluster count dropped below the low threshold - "
                                   "allocating a new Zone"
                                << std::endl;
            RequestAddZone();
        } else if (pool >= ClusterCriticalThreshold) {
            if (tracing(CMTraceVRBMFlow))
                tracef(CMTraceVRBMFlow,
                       "Unallocated cluster count (%lu) dropped below the low threshold (%lu) - kicking the parser\n",
                       static_cast<unsigned long>(pool), static_cast<unsigned long>(ClusterLowThreshold));
            if (scanIdle)
                CMTraceVRBMFlow << "AllocateClusters: Unallocated cluster count dropped below the low threshold - "
                                   "kicking the parser"
                                << std::endl;
            InitiateBackgroundScan(false, false);
        } else {
            // Below the critical threshold a zone is requested although a scan could still find
            // free clusters. The pending flag again only limits the trace.
            if (!m_add_zone_pending)
                CMTraceVRBMFlow << "AllocateClusters: Unallocated cluster count dropped below the critical threshold "
                                   "- allocating a new Zone"
                                << std::endl;
            RequestAddZone();
        }
    }

    // Runs after every successful allocation, also when the pool is well filled, since this is
    // also where throttling is lifted again.
    CheckThrottling();
    return StatusCode::Success;
}

// Checks the run, clears its bits, moves its length from the allocated to the unallocated total
// and offers it to the pool again. The bits come before the pool, so that no run can be handed out
// while its bitmap still shows it as allocated.
StatusCode ClusterManager::DeallocateClusters(ClusterRun& run, IOTracker& iot)
{
    PerfSamplerLimitForced timer(&m_dealloc_timing, nullptr, kNoTimeLimit);
    CMDeallocateContext context(run);

    StatusCode injected = StatusCode::Success;
    if (injectedFailure(mErrorInjection, InjectDeallocateInvalid, StatusCode::CM_InvalidCluster, injected))
        return injected;

    // The bucket lock has to come before the bitmap lock, as the lock order requires. Both are
    // taken here because the zone's ownership is read and its space bit is set further down.
    ExtendingLockObject::ExtendingExclusiveLockInstance bucketHold(&eCMBucketLock, iot);
    ExtendingLockObject::ExtendingExclusiveLockInstance bitmapHold(&mZoneSpaceBitmap.GetLock(), iot);

    unsigned long zone = run.ZoneNumber;
    // From here to the range check nothing is modified, so a run that is turned down leaves bits,
    // totals and pool untouched.
    const StatusCode valid = ZoneManager::GetInstance()->CheckZoneValid(zone, iot);
    if (valid != StatusCode::Success) {
        CM_ERROR("2. Invalid ZoneNumber %u\n", unsigned(run.ZoneNumber));
        return valid;
    }
    bool owned = false;
    const StatusCode state = mZoneSpaceBitmap.GetZoneBitmapState(run.ZoneNumber, owned);
    if (state != StatusCode::Success) {
        CM_ERROR("Error validating zone %u\n", unsigned(run.ZoneNumber));
        return state;
    }
    if (!owned) {
        CM_ERROR("1. Zone %u not allocated to the ClusterManager\n", unsigned(run.ZoneNumber));
        return StatusCode::CM_InvalidZoneNumber;
    }
    // Has to precede the computation of the last cluster: an empty run at cluster 10 would give 9,
    // which the range check accepts, and one at cluster 0 would wrap.
    if (run.numberOfClusters == 0) {
        CM_ERROR("Zero length ClusterRun being deallocated\n");
        return StatusCode::CM_InvalidCluster;
    }
    // Computed in 64 bits so that a damaged run cannot wrap into range: first cluster 4294967295
    // with length 2 gives 4294967296, not 0.
    const uint64_t last = uint64_t{run.ClusterNumber} + run.numberOfClusters - 1;
    if (last >= m_clusters_per_zone) {
        CM_ERROR("End of ClusterRun being deallocated goes off the end of the bitmap\n");
        CM_ERROR("ClusterRun is from %u to %u, largest valid ClusterNumber in bitmap is %u\n",
                 unsigned(run.ClusterNumber), unsigned(last), unsigned(m_clusters_per_zone - 1));
        return StatusCode::CM_InvalidCluster;
    }

    // A cluster already free may have been handed out again since: freeing
    // the run would let the pool give it to a second owner.
    const StatusCode cleared = SetClusterState(run, false, iot, true);
    if (cleared == StatusCode::CM_ClusterAlreadyAllocated)
        return cleared;
    // A refused release is not counted, while one that failed on reading or writing the bitmap is
    // counted and then reported.
    ++m_dealloc_calls;
    m_clusters_ever_freed += run.numberOfClusters;
    if (cleared != StatusCode::Success)
        return cleared;

    // Limited to what is left, so the unsigned total stops at 0.
    m_allocated_clusters -= std::min<uint64_t>(m_allocated_clusters, run.numberOfClusters);
    m_unallocated_clusters += run.numberOfClusters;
    // The zone now has a free cluster, so its space bit is set. A failure here is returned only at
    // the end, after the run was offered to the pool, because its bits are already clear.
    const StatusCode space = mZoneSpaceBitmap.SetSpaceBitmapState(run.ZoneNumber, true, iot);

    // The parse in progress rebuilds that zone's runs; a later scan finds
    // whatever it misses.
    if (run.ZoneNumber != m_zone_being_parsed)
        AddFreeRun(run.ZoneNumber, run.ClusterNumber, last, true);
    return space;
}

// Changes the bits in the locked cache sectors and writes them back only once the whole run has
// been gone through. A conflict that refuses the call is therefore undone in memory without any
// write.
StatusCode ClusterManager::SetClusterState(ClusterRun& run, bool allocated, IOTracker& iot, bool refuseFree)
{
    // AllocateClusters and DeallocateClusters already hold this lock for the same iot; taking it
    // here covers callers that do not.
    ExtendingLockObject::ExtendingExclusiveLockInstance bucketHold(&eCMBucketLock, iot);

    const unsigned long zone = run.ZoneNumber;
    const unsigned long first = run.ClusterNumber;
    if (run.numberOfClusters == 0)
        return StatusCode::CM_InvalidCluster;
    const unsigned long last = first + run.numberOfClusters - 1;

    // Keeps the sectors locked until it goes out of scope, which covers the early returns too.
    BitmapSegmentLoader loader;
    const StatusCode loaded = loader.Load(mClusterBitmapManager, zone, first, last, iot);
    if (loaded != StatusCode::Success) {
        CM_ERROR("3. Error reading cluster bitmap for Zone %u\n", unsigned(zone));
        return loaded;
    }

    // A whole byte at a time while no bit of it is already in the target
    // state; a byte that has one goes bit by bit, so the report shows the
    // byte as it was when that bit was met.
    auto reportBit = [&](unsigned long c, const unsigned char* byte, unsigned mask) {
        std::ostringstream text;
        text << "Bit in cluster bitmap already in target state, zone=" << zone << ", bitOffset=" << c
             << ", *address=" << unsigned(*byte) << ", bitmask=" << std::hex << mask << std::dec
             << ", allocated=" << ((*byte & mask) != 0 ? 1 : 0);
        CM_ERROR("%s\n", text.str().c_str());
        // Handed back so that a refused allocation can post the same words to the event log.
        return text.str();
    };
    unsigned long c = first;
    while (c <= last) {
        unsigned char* byte = loader.GetAddress(c);
        // Cluster c is bit c % 8 of its byte, counted from the lowest. For clusters 3 to 12 the
        // first byte has bits 3 to 7 and mask 0xF8, the second has bits 0 to 4 and mask 0x1F.
        const unsigned lowBit = c % 8;
        const unsigned highBit = static_cast<unsigned>(std::min<unsigned long>(7, lowBit + (last - c)));
        const unsigned mask = ((0xFFu << lowBit) & (0xFFu >> (7 - highBit))) & 0xFFu;
        // The bits of this run that already have the wanted value. Allocating under mask 0x1F in a
        // byte holding 0x04 gives 0x04, so the byte is taken bit by bit and the call stops at its
        // bit 2.
        const unsigned inTarget = allocated ? (*byte & mask) : (~*byte & mask);
        if (inTarget == 0) {
            *byte = static_cast<unsigned char>(allocated ? (*byte | mask) : (*byte & ~mask));
            // Moves to the start of the next byte, or just past the last cluster: for clusters 3
            // to 12, c goes from 3 to 8 and then to 13.
            c += highBit - lowBit + 1;
            continue;
        }
        // c advances along with the bit, so it always names the cluster under test and needs no
        // correction after the loop.
        for (unsigned bit = lowBit; bit <= highBit; ++bit, ++c) {
            const unsigned m = 1u << bit;
            if (((*byte & m) != 0) == allocated) {
                const std::string text = reportBit(c, byte, m);
                // Setting a bit that is already set always refuses the call. Clearing a clear bit
                // refuses it only with refuseFree; otherwise it is traced and the bit stays clear.
                if (allocated || refuseFree) {
                    // Nothing is written back: the bits this call changed go
                    // back, so the cached sectors hold what the disk holds.
                    for (unsigned long u = first; u < c; ++u) {
                        // Flipping back is exact: every cluster before c had the opposite state,
                        // or the call would have stopped there. Cluster c itself was not changed
                        // and is left out.
                        unsigned char& changed = *loader.GetAddress(u);
                        const auto bitOf = static_cast<unsigned char>(1u << (u % 8));
                        changed = static_cast<unsigned char>(allocated ? (changed & ~bitOf) : (changed | bitOf));
                    }
                    // Only a refused allocation reaches the event log; a refused release is just
                    // traced.
                    EventLogManager* log = SystemState::GetInstance()->pEventLog;
                    if (allocated && log != nullptr)
                        log->PostEvent(text.c_str());
                    return StatusCode::CM_ClusterAlreadyAllocated;
                }
            }
            *byte = static_cast<unsigned char>(allocated ? (*byte | m) : (*byte & ~m));
        }
    }

    const StatusCode saved = loader.WriteBack(iot);
    if (saved != StatusCode::Success) {
        CM_ERROR("Error saving cluster bitmap for Zone %u\n", unsigned(zone));
        return saved;
    }
    return StatusCode::Success;
}

// Sets the delay for host writes from the pool size and passes it on to HRManager and TopEnd. It
// keeps its own copy in m_throttle_ticks, against which the next call detects a change.
void ClusterManager::CheckThrottling()
{
    const uint64_t pool = m_pool_clusters;
    const bool forced = Defragmenter::GetInstance()->getPolicy() == Defragmenter::PolicyForcedCompaction;
    HRManager* hrm = HRManager::GetInstance();
    // A low pool alone does not throttle: a zone allocation must also have failed, or forced
    // compaction must be the policy.
    if (pool < ClusterCriticalThreshold && (m_zone_alloc_failed || forced)) {
        // About 90 ticks at the critical threshold, up to 300 for an empty pool.
        const uint32_t ticks =
            pool == 0 ? kMaxThrottleTicks
                      : static_cast<uint32_t>(kMaxThrottleTicks - pool * kMaxThrottleTicks / ClusterElevatedThreshold);
        // With an elevated threshold of 1000 and 500 clusters pooled, the ticks are 300 - 500 *
        // 300 / 1000 = 150. An unchanged value ends the call here, so repeated allocations neither
        // store nor trace it again.
        if (ticks == m_throttle_ticks)
            return;
        // Only the step from no throttling to some is announced here; later changes of the value
        // go to the flow trace below.
        if (m_throttle_ticks == 0)
            CMTraceAllInfo << "AllocateClusters: Enabling host write throttling since free Cluster pool has become "
                              "low: "
                           << sizeText(pool) << std::endl;
        m_throttle_ticks = ticks;
        hrm->mCMThrottleTicks.store(ticks, std::memory_order_relaxed);
        TopEnd::GetInstance()->setThrottled(true);
        CMTraceVRBMFlow << "AllocateClusters: Changing host write throttling to " << ticks
                        << " ticks, free Cluster pool = " << sizeText(pool) << std::endl;
        return;
    }
    // Reached when the pool is back at the critical threshold or above, or when neither reason to
    // throttle holds. With the flag cleared, throttling starts again only after another failed
    // zone allocation or under forced compaction.
    m_zone_alloc_failed = false;
    // Acts only if throttling was on, so TopEnd is told once and not after each allocation.
    if (m_throttle_ticks != 0) {
        m_throttle_ticks = 0;
        hrm->mCMThrottleTicks.store(0, std::memory_order_relaxed);
        TopEnd::GetInstance()->setThrottled(false);
        CMTraceVRBMFlow << "AllocateClusters: Disabling host write throttling, free Cluster pool = " << sizeText(pool)
                        << std::endl;
    }
}
