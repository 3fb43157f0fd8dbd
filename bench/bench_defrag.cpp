// The defragmenter's relocation and host-run count beside plain peers, in the
// same run, on a pack of two disk images in tmpfs (/dev/shm).
//
// Relocate: a 4112-cluster run of LUN 0 made of 2 to 20 source runs is moved
// as the scan moves one (host range locked, entries read, new clusters, copy,
// CAT rewrite, write-back, release, disk flush, commit). Peer: ZoneManager
// ReadData of the same source clusters and WriteData of them to the new ones,
// in the same chunks. "vs_zonecopy" = our MiB/s over the peer's: what
// allocation, the CAT rewrite, the release and the flush cost.
//
// CountHostRuns: the count over LUN 0's mapped stretches, in entries per
// second, against the same counting over a copy of the same entries in memory
// ("vs_memloop").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "cat/DefragmenterBatch.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "tests/cat/DefragScanTestAccess.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

constexpr unsigned kDisks = 2;
constexpr uint64_t kDiskBytes = 12ull << 30;
constexpr uint32_t kRun = Defragmenter::kDefragMaxClusters;
constexpr uint32_t kCountBatches = 16;
// The relocated run lives here; the counted ones from kCountBase on.
constexpr uint64_t kRelocateBase = 0;
constexpr uint64_t kCountBase = 1u << 20;

using Clock = std::chrono::steady_clock;
using A = DefragScanTestAccess;

CATLookupTable& clt() { return CATManager::GetInstance()->getCATLookupTable(); }
ClusterManager& cm() { return *ClusterManager::GetInstance(); }

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Entries [first, first + n) of LUN 0 read, changed by `change` and written back.
template <class Change>
bool rewriteEntries(uint64_t first, uint32_t n, Change change)
{
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    CATEntries e;
    e.entryBuffer = buffer.get();
    IOTracker iot(IOTracker::RW);
    LockObject::ExclusiveLockInstance hold(&CATManager::GetInstance()->getLock());
    if (clt().GetCATEntry(e, 0, first * 8, n, iot) != StatusCode::Success)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        change(i, e.entry(i));
    const bool ok = clt().Complete(e, iot, true) == StatusCode::Success;
    return iot.commit() == StatusCode::Success && ok;
}

std::vector<CATEntry> readEntries(uint64_t first, uint32_t n)
{
    std::vector<CATEntry> out(n);
    rewriteEntries(first, n, [&](uint32_t i, CATEntry& e) { out[i] = e; });
    return out;
}

// The runs an entry list names, in order.
std::vector<ClusterRun> runsOf(const std::vector<CATEntry>& es)
{
    std::vector<ClusterRun> runs;
    for (const CATEntry& e : es) {
        if (e.MapsNothing())
            continue;
        if (!runs.empty() && runs.back().ZoneNumber == e.GetZoneNumber() &&
            runs.back().ClusterNumber + runs.back().numberOfClusters == e.GetClusterNumber())
            ++runs.back().numberOfClusters;
        else
            runs.push_back(ClusterRun{e.GetZoneNumber(), e.GetClusterNumber(), 1});
    }
    return runs;
}

// kRun host clusters from `first` mapped to `sourceRuns` runs with an
// allocated spacer after each, so no two follow each other; returns the runs.
std::vector<ClusterRun> mapFragmented(uint64_t first, uint32_t sourceRuns)
{
    std::vector<ClusterRun> runs;
    std::vector<ClusterRun> spacers;
    IOTracker iot(IOTracker::RW);
    uint32_t left = kRun;
    for (uint32_t r = 0; r < sourceRuns; ++r) {
        const uint32_t n = r + 1 == sourceRuns ? left : kRun / sourceRuns;
        left -= n;
        ClusterRun got[8];
        unsigned long count = 0;
        if (cm().AllocateClusters(n, 0, 8, count, got, iot) != StatusCode::Success)
            return {};
        runs.insert(runs.end(), got, got + count);
        if (cm().AllocateClusters(1, 0, 8, count, got, iot) != StatusCode::Success)
            return {};
        spacers.push_back(got[0]);
    }
    // The spacers go back: they only had to be taken between the runs.
    for (ClusterRun& s : spacers)
        cm().DeallocateClusters(s, iot);
    iot.commit();
    std::vector<std::pair<uint32_t, uint32_t>> clusters;
    for (const ClusterRun& r : runs)
        for (uint32_t k = 0; k < r.numberOfClusters; ++k)
            clusters.emplace_back(r.ZoneNumber, r.ClusterNumber + k);
    if (!rewriteEntries(first, kRun, [&](uint32_t i, CATEntry& e) {
            e.SetZoneNumber(clusters[i].first);
            e.SetClusterNumber(clusters[i].second);
            e.SetHashKey(CATEntry::HostWritten);
        }))
        return {};
    return runs;
}

// What the entries name freed, and the entries cleared.
void unmap(uint64_t first, uint32_t n)
{
    std::vector<ClusterRun> runs = runsOf(readEntries(first, n));
    IOTracker iot(IOTracker::RW);
    for (ClusterRun& r : runs)
        cm().DeallocateClusters(r, iot);
    iot.commit();
    rewriteEntries(first, n, [](uint32_t, CATEntry& e) { e.Clear(); });
}

// The peer's copy: each source run read in chunks of at most 512 clusters and
// written to the same place of the new clusters.
bool zoneCopy(const std::vector<ClusterRun>& from, const std::vector<ClusterRun>& to)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    size_t t = 0;
    uint32_t usedInTo = 0;
    IOTracker iot(IOTracker::RW);
    for (const ClusterRun& src : from) {
        for (uint32_t done = 0; done < src.numberOfClusters;) {
            if (usedInTo == to[t].numberOfClusters) {
                ++t;
                usedInTo = 0;
            }
            uint32_t chunk = std::min({src.numberOfClusters - done, to[t].numberOfClusters - usedInTo,
                                       Defragmenter::kCopyChunkClusters});
            const uint32_t bytes = chunk * ClusterManager::kClusterSize;
            bool uncached = true;
            DataWindow window;
            window.InitializeAndTransferStore(new DataStore(bytes, uncached), 0, bytes);
            if (zm->ReadData(src.ZoneNumber, uint32_t(cm().LocateCluster(src.ClusterNumber + done)), window, iot) !=
                    StatusCode::Success ||
                zm->WriteData(to[t].ZoneNumber, cm().LocateCluster(to[t].ClusterNumber + usedInTo), window, iot) !=
                    StatusCode::Success)
                return false;
            done += chunk;
            usedInTo += chunk;
        }
    }
    return iot.commitIfDirty() == StatusCode::Success;
}

// Starts the program's array; false when it cannot be measured on.
struct Prepare
{
    static constexpr const char* area = "defrag";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_defrag", kDisks, kDiskBytes, 1))
            return false;
        A::prepare(Defragmenter::PolicyDefragment, 0);
        return CATManager::GetInstance()->getHostLbaTracker() != nullptr;
    }
};
using Bench = benchroot::SharedArray<Prepare>;

void BM_Relocate(benchmark::State& state)
{
    Bench& b = Bench::get();
    if (!b.usable(state))
        return;
    const uint32_t sourceRuns = uint32_t(state.range(0));
    double ours = 0;
    double peer = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        unmap(kRelocateBase, kRun);
        const std::vector<ClusterRun> from = mapFragmented(kRelocateBase, sourceRuns);
        if (from.size() < 2) {
            state.SkipWithError("the fragmented run was not made");
            return;
        }
        auto t0 = Clock::now();
        const StatusCode rc = A::relocate(kRelocateBase, kRun, uint32_t(from.size()));
        const double q = seconds(t0);
        const std::vector<ClusterRun> to = runsOf(readEntries(kRelocateBase, kRun));
        if (rc != StatusCode::Success || to.size() >= from.size()) {
            state.SkipWithError("the run was not relocated");
            return;
        }
        t0 = Clock::now();
        if (!zoneCopy(from, to)) {
            state.SkipWithError("the zone copy failed");
            return;
        }
        peer += seconds(t0);
        ours += q;
        bytes += uint64_t(kRun) * ClusterManager::kClusterSize;
        state.SetIterationTime(q);
    }
    const double mib = double(bytes) / (1 << 20);
    state.counters["MiB_per_s"] = ours > 0 ? mib / ours : 0;
    state.counters["zonecopy_MiB_per_s"] = peer > 0 ? mib / peer : 0;
    state.counters["vs_zonecopy"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_Relocate)
    ->ArgName("sourceRuns")
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CountHostRuns(benchmark::State& state)
{
    Bench& b = Bench::get();
    if (!b.usable(state))
        return;
    static bool mapped = false;
    if (!mapped) {
        for (uint32_t i = 0; i < kCountBatches; ++i)
            if (mapFragmented(kCountBase + uint64_t(i) * kRun, 10).empty()) {
                state.SkipWithError("the counted runs were not made");
                return;
            }
        mapped = true;
    }
    // The same entries in memory: every mapped stretch, as the count walks it.
    std::vector<CATEntry> copy;
    {
        ActiveCATEntries cursor;
        IOTracker ro(IOTracker::READ_ONLY);
        while (clt().FindCATEntryRuns(cursor, ~0ULL, ro)) {
            for (uint64_t at = 0; at < cursor.length; at += uint64_t(kRun) * 8) {
                const uint32_t n = uint32_t(std::min<uint64_t>(kRun, (cursor.length - at + 7) / 8));
                const std::vector<CATEntry> part = readEntries((cursor.startLba + at) / 8, n);
                copy.insert(copy.end(), part.begin(), part.end());
            }
        }
        ro.commitIfDirty();
    }
    double ours = 0;
    double peer = 0;
    uint64_t entries = 0;
    unsigned long long sink = 0;
    for (auto _ : state) {
        unsigned long long hostRuns = 0, clusters = 0, clusterRuns = 0;
        auto t0 = Clock::now();
        const StatusCode rc = A::d().CountHostRuns(hostRuns, clusters, clusterRuns);
        const double q = seconds(t0);
        if (rc != StatusCode::Success) {
            state.SkipWithError("the count failed");
            return;
        }
        t0 = Clock::now();
        unsigned long long runs = 0;
        for (size_t at = 0; at < copy.size();) {
            const uint32_t n = uint32_t(std::min<size_t>(kRun, copy.size() - at));
            const defrag::BatchCount c = defrag::CountBatchRun(&copy[at], n);
            runs += c.sourceRuns;
            at += c.consumed;
        }
        peer += seconds(t0);
        sink += runs + clusterRuns;
        ours += q;
        entries += copy.size();
        state.SetIterationTime(q);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["entries_per_s"] = ours > 0 ? double(entries) / ours : 0;
    state.counters["memloop_entries_per_s"] = peer > 0 ? double(entries) / peer : 0;
    state.counters["vs_memloop"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_CountHostRuns)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
