// The deleted-LUN clean-up beside the cluster manager's release, in the same
// run, on a pack of two disk images in tmpfs (/dev/shm).
//
// A LUN with 1 GiB mapped in cluster runs of 1, 8 or 512 clusters (runs kept
// apart by a freed spacer cluster) is deleted and its clean-up timed: clusters
// reclaimed per second by one cleanupLun (the walk, the CAT rewrite, the
// releases, its CAT zones freed). Peer: DeallocateClusters of runs of the
// same shape, one committed transaction per 256 clusters as a batch has.
// "vs_DeallocateClusters" = our clusters/s over the peer's: what the walk
// and the CAT rewrite cost.
#include <benchmark/benchmark.h>

#ifndef OVU_LUNDEL_MIB
#define OVU_LUNDEL_MIB 1024u
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "cat/catlookuptable/LunDelete.h"
#include "platform/OSWrappers.h"
#include "util/IOTracker.h"

namespace {

constexpr unsigned kDisks = 2;
constexpr uint64_t kDiskBytes = 12ull << 30;
constexpr uint32_t kClusters = (OVU_LUNDEL_MIB << 20) / ClusterManager::kClusterSize;
constexpr uint32_t kBatchClusters = 256;                                  // 2048 sectors
constexpr uint64_t kMaxLba = 0x7FFFFFFFull;
constexpr uint32_t kAllocRuns = 256;

using Clock = std::chrono::steady_clock;

CATLookupTable& clt() { return CATManager::GetInstance()->getCATLookupTable(); }
ClusterManager& cm() { return *ClusterManager::GetInstance(); }
LunDelete& ld() { return *LunDelete::GetInstance(); }

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// kClusters clusters in runs of `run`, each followed by a spacer; false when
// the pool runs short.
bool allocateRuns(uint32_t run, std::vector<ClusterRun>& runs, std::vector<ClusterRun>& spacers)
{
    runs.clear();
    spacers.clear();
    std::vector<std::pair<uint32_t, uint32_t>> clusters;
    const uint64_t want = uint64_t(kClusters) + kClusters / run;
    while (clusters.size() < want) {
        // One transaction per request: the journal bounds what one may change.
        IOTracker iot(IOTracker::RW);
        // The peer's release leaves the pool in holes: small requests of many runs.
        const unsigned long n = std::min<uint64_t>(kAllocRuns, want - clusters.size());
        ClusterRun got[kAllocRuns];
        unsigned long count = 0;
        if (cm().AllocateClusters(n, 0, kAllocRuns, count, got, iot) != StatusCode::Success) {
            iot.commitIfDirty();
            return false;
        }
        for (unsigned long r = 0; r < count; ++r)
            for (uint32_t k = 0; k < got[r].numberOfClusters; ++k)
                clusters.emplace_back(got[r].ZoneNumber, got[r].ClusterNumber + k);
        if (iot.commit() != StatusCode::Success)
            return false;
    }
    size_t at = 0;
    for (uint32_t done = 0; done < kClusters; done += run) {
        for (uint32_t k = 0; k < run; ++k, ++at) {
            const auto [zone, cluster] = clusters[at];
            if (k != 0 && runs.back().ZoneNumber == zone &&
                runs.back().ClusterNumber + runs.back().numberOfClusters == cluster)
                ++runs.back().numberOfClusters;
            else
                runs.push_back(ClusterRun{zone, cluster, 1});
        }
        spacers.push_back(ClusterRun{clusters[at].first, clusters[at].second, 1});
        ++at;
    }
    return true;
}

// Host clusters 0.. of `lun` mapped to the runs, in order.
bool mapRuns(uint32_t lun, const std::vector<ClusterRun>& runs)
{
    std::vector<std::pair<uint32_t, uint32_t>> clusters;
    clusters.reserve(kClusters);
    for (const ClusterRun& r : runs)
        for (uint32_t k = 0; k < r.numberOfClusters; ++k)
            clusters.emplace_back(r.ZoneNumber, r.ClusterNumber + k);
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    for (uint32_t first = 0; first < kClusters; first += WriteCATEntries::kEntries) {
        const uint32_t n = std::min(WriteCATEntries::kEntries, kClusters - first);
        CATEntries e;
        e.entryBuffer = buffer.get();
        IOTracker iot(IOTracker::RW);
        LockObject::ExclusiveLockInstance hold(&CATManager::GetInstance()->getLock());
        if (clt().GetCATEntry(e, lun, uint64_t(first) * 8, n, iot) != StatusCode::Success) {
            iot.commitIfDirty();
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            e.entry(i).SetZoneNumber(clusters[first + i].first);
            e.entry(i).SetClusterNumber(clusters[first + i].second);
            e.entry(i).SetHashKey(CATEntry::HostWritten);
        }
        const bool ok = clt().Complete(e, iot, true) == StatusCode::Success;
        if (iot.commit() != StatusCode::Success || !ok)
            return false;
    }
    return true;
}

bool nothingPending()
{
    ExtendingLockObject::ExclusiveLockInstance hold(&ld().eLunDelCtrlLock);
    return ld().ctrl != nullptr && ld().ctrl->numPending == 0;
}

// Starts the program's array; false when it cannot be measured on.
struct Prepare
{
    static constexpr const char* area = "lundel";
    static bool start(const std::string& root)
    {
        SystemManager::GetInstance()->mapLoadEnabled = true;
        return benchroot::startArray(root, "bench_lundel", kDisks, kDiskBytes) &&
              CATManager::GetInstance()->isLoaded();
    }
};
using Bench = benchroot::SharedArray<Prepare>;

void BM_CleanupLun(benchmark::State& state)
{
    Bench& b = Bench::get();
    if (!b.usable(state))
        return;
    const uint32_t run = uint32_t(state.range(0));
    double ours = 0;
    double peer = 0;
    uint64_t clusters = 0;
    std::vector<ClusterRun> runs;
    std::vector<ClusterRun> spacers;
    for (auto _ : state) {
        // The peer on runs of the same shape.
        if (!allocateRuns(run, runs, spacers) || !benchroot::releaseInBatches(spacers, kBatchClusters)) {
            state.SkipWithError("the peer's runs were not made");
            return;
        }
        auto t0 = Clock::now();
        if (!benchroot::releaseInBatches(runs, kBatchClusters)) {
            state.SkipWithError("the peer's release failed");
            return;
        }
        peer += seconds(t0);

        // Ours: a LUN mapping runs of that shape, deleted and cleaned up.
        unsigned long lun = 0;
        IOTracker create(IOTracker::RW);
        if (clt().createLun(lun, kMaxLba, 0, create) != StatusCode::Success) {
            create.commitIfDirty();
            state.SkipWithError("the LUN was not created");
            return;
        }
        create.commit();
        if (!allocateRuns(run, runs, spacers) || !mapRuns(uint32_t(lun), runs) || !benchroot::releaseInBatches(spacers, kBatchClusters)) {
            state.SkipWithError("the LUN's runs were not mapped");
            return;
        }
        const uint64_t allocated = cm().GetAllocatedClusters();
        const uint64_t timedBefore = ld().perfAccumulator.total;
        if (clt().deleteLun(uint32_t(lun), clt().getLunIdentifier(uint32_t(lun))) != StatusCode::Success) {
            state.SkipWithError("the LUN was not deleted");
            return;
        }
        while (!nothingPending())
            taskDelay(1);
        if (allocated - cm().GetAllocatedClusters() != kClusters) {
            state.SkipWithError("the clean-up did not free every cluster");
            return;
        }
        const double q = double(ld().perfAccumulator.total - timedBefore) / 1e6;
        ours += q;
        clusters += kClusters;
        state.SetIterationTime(q);
    }
    state.counters["clusters_per_s"] = ours > 0 ? double(clusters) / ours : 0;
    state.counters["DeallocateClusters_clusters_per_s"] = peer > 0 ? double(clusters) / peer : 0;
    state.counters["vs_DeallocateClusters"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_CleanupLun)
    ->ArgName("runClusters")
    ->Arg(1)
    ->Arg(8)
    ->Arg(512)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
