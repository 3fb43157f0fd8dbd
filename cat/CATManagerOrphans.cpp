// Clusters a power cut leaves allocated that no CAT entry names. A write
// allocates its clusters, writes its data and only then maps them; a cut in
// between leaves the clusters allocated in the bitmaps for good. At the pack
// load, once the write journal has been replayed and before the host sees the
// LUNs, every entry of every LUN is read, those of deleted LUNs still
// awaiting their clean-up included, and what the bitmaps hold allocated
// beyond them is freed.
//
// Nothing may allocate between the walk and the frees: the walk would miss
// the entry of a write in flight. At this point of the load only the
// defragmenter could, and it is held paused; should anything allocate all
// the same, the frees stop there. A clean-up of a deleted LUN running beside
// the walk only frees what it finds named, so it never meets a cluster freed
// here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "cat/catlookuptable/LunDelete.h"
#include "include/HexPrint.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

extern Trace CATMTraceErrorFlow;

namespace {

// The named-cluster bits of one pass stay below this many bytes; a larger
// pack is walked once per group of zones.
constexpr uint64_t kNamedBitsBytes = 64ull << 20;

// How long, in seconds of the tick clock, the check waits for the first cluster scan.
constexpr unsigned long kScanWaitSeconds = 60;

// Which clusters of the zones of one pass some entry names.
struct NamedClusters
{
    uint32_t clustersPerZone = 0;
    uint32_t wordsPerZone = 0;
    std::unordered_map<uint32_t, size_t> first;  // zone -> its first word
    std::vector<uint64_t> bits;

    void add(uint32_t zone)
    {
        first.emplace(zone, bits.size());
        bits.resize(bits.size() + wordsPerZone, 0);
    }
    static void name(void* context, uint32_t zone, uint32_t cluster)
    {
        NamedClusters& n = *static_cast<NamedClusters*>(context);
        const auto it = n.first.find(zone);
        if (it != n.first.end() && cluster < n.clustersPerZone)
            n.bits[it->second + cluster / 64] |= uint64_t(1) << (cluster % 64);
    }
    bool named(size_t at, uint32_t cluster) const { return (bits[at + cluster / 64] >> (cluster % 64)) & 1u; }
};

// The zones the cluster manager owns.
std::vector<uint32_t> ownedZones(ClusterManager& cm)
{
    std::vector<uint32_t> zones;
    ExtendingLockObject::ExclusiveLockInstance buckets(&cm.GetBucketLock());
    ExtendingLockObject::ExclusiveLockInstance bitmaps(&cm.GetZoneSpaceBitmapLock());
    ZoneSpaceBitmap& zsb = cm.GetZoneSpaceBitmap();
    for (uint32_t zone = 0; zone < zsb.GetZoneCapacity(); ++zone) {
        bool owned = false;
        if (zsb.GetZoneBitmapState(zone, owned) == StatusCode::Success && owned)
            zones.push_back(zone);
    }
    return zones;
}

// Names what the deleted LUNs still waiting for their clean-up map. A slot
// whose clean-up ends meanwhile names nothing any more.
StatusCode nameDeletedLuns(NamedClusters& named)
{
    LunDelete* d = LunDelete::GetInstance();
    auto pending = [d](uint32_t slot) {
        ExtendingLockObject::ExclusiveLockInstance hold(&d->eLunDelCtrlLock);
        return d->ctrl != nullptr && d->ctrl->pending[slot] != 0;
    };
    for (uint32_t slot = 0; slot < LunDelete::MAX_DEL_LUNS; ++slot) {
        if (!pending(slot))
            continue;
        std::unique_ptr<LunDelete::CLT> clt(new LunDelete::CLT);
        StatusCode rc = d->readCltData(slot, *clt);
        if (rc == StatusCode::Success)
            rc = clt->ForEachNamedCluster(&NamedClusters::name, &named);
        if (rc != StatusCode::Success && pending(slot))
            return rc;
    }
    return StatusCode::Success;
}

// Frees the zone's clusters that are allocated and not named; false when the
// sweep must stop (something allocated, or the bitmap could not be read).
bool freeUnnamed(ClusterManager& cm, uint32_t zone, const NamedClusters& named, uint32_t allocCalls,
                 uint64_t& freed, std::string& why)
{
    const size_t at = named.first.at(zone);
    const uint32_t clusters = named.clustersPerZone;
    IOTracker rw(IOTracker::RW);
    // Held until rw commits: no allocation comes between the look and the frees.
    ExtendingLockObject::ExtendingExclusiveLockInstance buckets(&cm.GetBucketLock(), rw);
    ExtendingLockObject::ExtendingExclusiveLockInstance bitmaps(&cm.GetZoneSpaceBitmapLock(), rw);
    if (cm.GetAllocationCalls() != allocCalls) {
        why = "clusters were allocated during the walk";
        rw.commitIfDirty();
        return false;
    }
    bool owned = false;
    if (cm.GetZoneSpaceBitmap().GetZoneBitmapState(zone, owned) != StatusCode::Success || !owned) {
        rw.commitIfDirty();
        return true;
    }
    std::vector<ClusterRun> runs;
    {
        ClusterManager::BitmapSegmentLoader loader;
        const StatusCode rc = loader.Load(cm.GetClusterBitmapManager(), zone, 0, clusters - 1, rw);
        if (rc != StatusCode::Success) {
            std::ostringstream text;
            text << "the cluster bitmap of zone " << zone << " could not be read: " << rc;
            why = text.str();
            rw.commitIfDirty();
            return false;
        }
        for (uint32_t c = 0; c < clusters; ++c) {
            const bool allocated = (*loader.GetAddress(c) >> (c % 8)) & 1u;
            if (!allocated || named.named(at, c))
                continue;
            if (!runs.empty() && runs.back().ClusterNumber + runs.back().numberOfClusters == c)
                ++runs.back().numberOfClusters;
            else
                runs.push_back(ClusterRun{zone, c, 1});
        }
        loader.Release();
    }
    for (ClusterRun& run : runs) {
        const uint32_t n = run.numberOfClusters;
        const StatusCode rc = cm.DeallocateClusters(run, rw);
        if (rc == StatusCode::Success)
            freed += n;
        else
            CATMTraceErrorFlow << "ReclaimOrphanedClusters: freeing (" << zone << ", " << run.ClusterNumber << ", "
                               << n << ") failed: " << rc << std::endl;
    }
    rw.commitIfDirty();
    return true;
}

}  // namespace

uint64_t CATManager::ReclaimOrphanedClusters()
{
    ClusterManager* cm = mClusterManager;
    if (!isLoaded() || cm == nullptr || cm->GetClustersPerZone() == 0)
        return 0;
    // The totals the frees adjust are complete only once the first scan has
    // counted every zone. A scan that takes longer does not hold the LUNs back:
    // the sweep waits for the next load.
    const unsigned long waitTicks = kScanWaitSeconds * static_cast<unsigned long>(sysClkRateGet());
    const unsigned long waitFrom = tickGet();
    while (!cm->InitialScanDone() && !cm->StopRequested() && tickGet() - waitFrom < waitTicks)
        taskDelay(sysClkRateGet() / 10 + 1);
    if (!cm->InitialScanDone()) {
        if (!cm->StopRequested())
            coutTrace << "Orphaned cluster check skipped, the initial cluster scan had not ended after "
                      << kScanWaitSeconds << " s" << std::endl;
        return 0;
    }

    DefragmenterPauseHold held;
    const auto started = std::chrono::steady_clock::now();
    const std::vector<uint32_t> zones = ownedZones(*cm);
    const uint32_t clusters = cm->GetClustersPerZone();
    const uint32_t words = (clusters + 63) / 64;
    const size_t perPass = std::max<uint64_t>(1, kNamedBitsBytes / (uint64_t(words) * 8));
    uint64_t freed = 0;
    std::string why;

    for (size_t from = 0; from < zones.size() && why.empty(); from += perPass) {
        NamedClusters named;
        named.clustersPerZone = clusters;
        named.wordsPerZone = words;
        const size_t to = std::min(zones.size(), from + perPass);
        for (size_t i = from; i < to; ++i)
            named.add(zones[i]);

        const uint32_t allocCalls = cm->GetAllocationCalls();
        StatusCode rc = mCLT.ForEachNamedCluster(&NamedClusters::name, &named);
        if (rc == StatusCode::Success)
            rc = nameDeletedLuns(named);
        if (rc != StatusCode::Success) {
            std::ostringstream text;
            text << "the CAT could not be read: " << rc;
            why = text.str();
            break;
        }
        for (size_t i = from; i < to; ++i)
            if (!freeUnnamed(*cm, zones[i], named, allocCalls, freed, why))
                break;
    }

    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!why.empty())
        coutTrace << "Orphaned cluster check stopped, " << why << "; " << freed << " clusters freed" << std::endl;
    else
        coutTrace << "Orphaned cluster check of " << zones.size() << " zones done in " << ms << " ms" << std::endl;
    if (freed != 0) {
        std::ostringstream text;
        text << "CATM: Freed " << freed << " orphaned clusters ("
             << ByteCountPrint(freed * ClusterManager::kClusterSize, false) << ") that no CAT entry named";
        coutTrace << text.str() << std::endl;
        if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
            log->PostEvent(text.str().c_str());
    }
    return freed;
}
