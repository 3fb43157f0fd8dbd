// The cluster manager on a new pack in /dev/shm (one zone owned, its whole
// bitmap free), beside plain peers over the same zone, in the same run:
// - AllocateClusters and DeallocateClusters (which merges the run back into
//   the pool) of 1, 8, 64 and 4112 clusters, each call timed alone, beside a
//   std::map free-extent allocator (best fit by a size index, merge on free);
//   "vs_map" is our rate over the map's. Our calls include the cluster bitmap
//   update in the zone metadata cache; the commit of the transaction is not
//   timed on either side.
// - The pool alone (no bitmap, no transaction): the release of a run that
//   meets two of 3000 pooled runs and is merged with them, beside the map's
//   release of the same run into the same runs ("vs_map").
// - ParseClusterBitmap of a zone whose bitmap has 8 of every 64 clusters
//   allocated, beside a 64-bit std::countr_zero scan of the same bytes that
//   collects the same runs; "vs_countr_zero" is our MiB/s over the scan's.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "cat/ClusterManager.h"
#include "sim/Nvram.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

constexpr uint64_t kDiskBytes = 4ull << 30;  // sparse: only what is written takes memory

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class Bench
{
public:
    static Bench& get()
    {
        static Bench b;
        return b;
    }
    bool ok() const { return ok_; }
    uint32_t zone() const { return zone_; }
    uint32_t clusters() const { return clusters_; }


private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("cm");
        if (!benchroot::startArray(root_, "bench_cm", 2, kDiskBytes))
            return;
        Trace::SetEnabled(false);
        ClusterManager* cm = ClusterManager::GetInstance();
        for (int i = 0; i < 5000 && !(cm->InitialScanDone() && !cm->ParserRunning()); ++i)
            taskDelay(1);
        zone_ = static_cast<uint32_t>(cm->GetNthZoneInUse(1));
        clusters_ = cm->GetClustersPerZone();
        ok_ = cm->InitialScanDone() && zone_ != 0 && cm->GetPoolClusters() == clusters_;
        if (!ok_)
            std::fprintf(stderr, "bench_cm: the first zone is not pooled whole\n");
    }

    benchroot::ShmRoot root_;
    uint32_t zone_ = 0;
    uint32_t clusters_ = 0;
    bool ok_ = false;
};

// The peer: free extents by start, with a size index for best fit.
class MapAllocator
{
public:
    void addZone(uint32_t zone, uint32_t clusters) { insert(key(zone, 0), clusters); }

    // Best fit: the shortest extent that holds n, else the longest ones in turn.
    bool allocate(uint32_t n, std::vector<ClusterRun>& out)
    {
        out.clear();
        while (n != 0) {
            auto fit = bySize_.lower_bound({n, 0});
            if (fit == bySize_.end()) {
                if (bySize_.empty())
                    return false;
                fit = std::prev(bySize_.end());
            }
            const uint32_t length = fit->first;
            const uint64_t start = fit->second;
            erase(start, length);
            const uint32_t take = std::min(length, n);
            if (take < length)
                insert(start + take, length - take);
            out.push_back(ClusterRun{uint32_t(start >> 32), uint32_t(start), take});
            n -= take;
        }
        return true;
    }

    void release(const ClusterRun& run)
    {
        uint64_t start = key(run.ZoneNumber, run.ClusterNumber);
        uint32_t length = run.numberOfClusters;
        auto next = byStart_.lower_bound(start);
        if (next != byStart_.begin()) {
            auto prev = std::prev(next);
            if ((prev->first >> 32) == run.ZoneNumber && prev->first + prev->second == start) {
                start = prev->first;
                length += prev->second;
                erase(prev->first, prev->second);
            }
        }
        next = byStart_.lower_bound(start + length);
        if (next != byStart_.end() && next->first == start + length && (next->first >> 32) == run.ZoneNumber) {
            length += next->second;
            erase(next->first, next->second);
        }
        insert(start, length);
    }

    // Undoes a release that merged: the run at start goes, the pieces come back.
    void split(uint32_t zone, uint32_t first, const std::vector<ClusterRun>& pieces)
    {
        auto it = byStart_.find(key(zone, first));
        if (it != byStart_.end())
            erase(it->first, it->second);
        for (const ClusterRun& r : pieces)
            insert(key(r.ZoneNumber, r.ClusterNumber), r.numberOfClusters);
    }

private:
    static uint64_t key(uint32_t zone, uint32_t cluster) { return uint64_t{zone} << 32 | cluster; }
    void insert(uint64_t start, uint32_t length)
    {
        byStart_.emplace(start, length);
        bySize_.emplace(length, start);
    }
    void erase(uint64_t start, uint32_t length)
    {
        byStart_.erase(start);
        bySize_.erase({length, start});
    }

    std::map<uint64_t, uint32_t> byStart_;
    std::set<std::pair<uint32_t, uint64_t>> bySize_;
};

bool ourAllocate(uint32_t n, std::vector<ClusterRun>& runs, double& elapsed)
{
    runs.assign(n < 4 ? 4 : n, ClusterRun{});
    unsigned long count = 0;
    IOTracker iot(IOTracker::RW);
    const auto t0 = Clock::now();
    const StatusCode sc = ClusterManager::GetInstance()->AllocateClusters(n, 0, 0xFFFFFFFF, count, runs.data(), iot);
    elapsed = seconds(t0, Clock::now());
    runs.resize(count);
    return iot.commitIfDirty() == StatusCode::Success && sc == StatusCode::Success;
}

bool ourRelease(std::vector<ClusterRun>& runs, double& elapsed)
{
    IOTracker iot(IOTracker::RW);
    const auto t0 = Clock::now();
    bool ok = true;
    for (ClusterRun& r : runs)
        ok = ClusterManager::GetInstance()->DeallocateClusters(r, iot) == StatusCode::Success && ok;
    elapsed = seconds(t0, Clock::now());
    return iot.commit() == StatusCode::Success && ok;
}

// Timed: the allocation (timeRelease false) or the release of n clusters.
void allocRelease(benchmark::State& state, bool timeRelease)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    MapAllocator peer;
    peer.addZone(bench.zone(), bench.clusters());
    std::vector<ClusterRun> ours, theirs;
    double ourTime = 0, peerTime = 0;
    for (auto _ : state) {
        double alloc = 0, release = 0;
        if (!ourAllocate(n, ours, alloc) || !ourRelease(ours, release)) {
            state.SkipWithError("allocation or release failed");
            break;
        }
        const double o = timeRelease ? release : alloc;
        auto t0 = Clock::now();
        peer.allocate(n, theirs);
        auto t1 = Clock::now();
        for (const ClusterRun& r : theirs)
            peer.release(r);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(theirs.data());
        const double p = timeRelease ? seconds(t1, t2) : seconds(t0, t1);
        ourTime += o;
        peerTime += p;
        state.SetIterationTime(o);
    }
    state.counters["vs_map"] = ourTime > 0 ? peerTime / ourTime : 0;
}

void BM_AllocateVsMap(benchmark::State& state) { allocRelease(state, false); }
void BM_DeallocateVsMap(benchmark::State& state) { allocRelease(state, true); }

BENCHMARK(BM_AllocateVsMap)->ArgName("clusters")->Arg(1)->Arg(8)->Arg(64)->Arg(4112)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_DeallocateVsMap)->ArgName("clusters")->Arg(1)->Arg(8)->Arg(64)->Arg(4112)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

void BM_PoolMergeVsMap(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    ClusterManager* cm = ClusterManager::GetInstance();
    const uint32_t zone = bench.zone();
    constexpr uint32_t kRuns = 3000;
    // Runs of two clusters with a gap of two between them.
    auto fill = [&] {
        cm->EvictClustersInZone(zone);
        for (uint32_t k = 0; k < kRuns; ++k)
            cm->AddFreeRun(zone, 4 * k, 4 * k + 1, false);
    };
    MapAllocator peer;
    std::vector<ClusterRun> pieces;
    for (uint32_t k = 0; k < kRuns; ++k)
        pieces.push_back(ClusterRun{zone, 4 * k, 2});
    peer.split(zone, 0xFFFFFFFF, pieces);
    std::mt19937 random(58);
    double ourTime = 0, peerTime = 0;
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&cm->GetBucketLock());
        for (auto _ : state) {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
            const uint32_t k = random() % (kRuns - 1);
            auto t0 = Clock::now();
            cm->AddFreeRun(zone, 4 * k + 2, 4 * k + 3, true);
            auto t1 = Clock::now();
            peer.release(ClusterRun{zone, 4 * k + 2, 2});
            auto t2 = Clock::now();
            peer.split(zone, 4 * k, {ClusterRun{zone, 4 * k, 2}, ClusterRun{zone, 4 * k + 4, 2}});
            const double o = seconds(t0, t1);
            ourTime += o;
            peerTime += seconds(t1, t2);
            state.SetIterationTime(o);
        }
        // The other benchmarks find the zone pooled whole.
        cm->EvictClustersInZone(zone);
        cm->AddFreeRun(zone, 0, bench.clusters() - 1, false);
    }
    state.counters["vs_map"] = ourTime > 0 ? peerTime / ourTime : 0;
}

BENCHMARK(BM_PoolMergeVsMap)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The peer's scan: maximal runs of clear bits, a word at a time.
void countrZeroScan(const std::vector<uint64_t>& words, uint32_t bits, std::vector<ClusterRun>& runs)
{
    runs.clear();
    bool inRun = false;
    uint32_t start = 0;
    for (uint32_t w = 0; w * 64 < bits; ++w) {
        const uint64_t word = words[w];
        uint32_t pos = 0;
        while (pos < 64) {
            const uint64_t rest = word >> pos;
            if (!inRun) {
                pos += static_cast<uint32_t>(std::countr_one(rest));
                if (pos >= 64)
                    break;
                inRun = true;
                start = w * 64 + pos;
            } else {
                pos += static_cast<uint32_t>(std::countr_zero(rest));
                if (pos >= 64)
                    break;
                runs.push_back(ClusterRun{0, start, w * 64 + pos - start});
                inRun = false;
            }
        }
    }
    if (inRun)
        runs.push_back(ClusterRun{0, start, bits - start});
}

void BM_ParseVsCountrZero(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    ClusterManager* cm = ClusterManager::GetInstance();
    const uint32_t zone = bench.zone();
    const uint32_t bits = bench.clusters();
    // 8 of every 64 clusters allocated (some may be already); the peer scans
    // a copy of the bitmap as it then is.
    for (uint32_t sector = 0; sector * 4096 < bits; ++sector) {
        // One transaction per bitmap sector: a journal set holds only so many.
        IOTracker iot(IOTracker::RW);
        for (uint32_t c = sector * 4096; c + 8 <= bits && c < (sector + 1) * 4096; c += 64) {
            ClusterRun run{zone, c, 8};
            const StatusCode sc = cm->SetClusterState(run, true, iot);
            if (sc != StatusCode::Success && sc != StatusCode::CM_ClusterAlreadyAllocated) {
                iot.commitIfDirty();
                state.SkipWithError("bitmap setup failed");
                return;
            }
        }
        iot.commitIfDirty();
    }
    std::vector<uint64_t> words((bits + 63) / 64, 0);
    {
        IOTracker iot(IOTracker::READ_ONLY);
        ClusterManager::BitmapSegmentLoader loader;
        if (loader.Load(cm->GetClusterBitmapManager(), zone, 0, bits - 1, iot) != StatusCode::Success) {
            state.SkipWithError("bitmap read failed");
            return;
        }
        for (uint32_t c = 0; c < bits; c += 8)
            words[c / 64] |= uint64_t{*loader.GetAddress(c)} << (c % 64);
    }
    const double bytes = bits / 8.0;
    std::vector<ClusterRun> runs;
    double ourTime = 0, peerTime = 0;
    for (auto _ : state) {
        double o = 0;
        {
            IOTracker iot(IOTracker::READ_ONLY);
            ExtendingLockObject::ExclusiveLockInstance bucketHold(&cm->GetBucketLock());
            ExtendingLockObject::ExclusiveLockInstance bitmapHold(&cm->GetZoneSpaceBitmapLock());
            const auto t0 = Clock::now();
            const StatusCode sc = cm->ParseClusterBitmap(zone, false, iot);
            o = seconds(t0, Clock::now());
            if (sc != StatusCode::Success) {
                state.SkipWithError("parse failed");
                break;
            }
        }
        const auto t0 = Clock::now();
        countrZeroScan(words, bits, runs);
        benchmark::DoNotOptimize(runs.data());
        peerTime += seconds(t0, Clock::now());
        ourTime += o;
        state.SetIterationTime(o);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["MiB_per_s"] = ourTime > 0 ? state.iterations() * bytes / ourTime / (1 << 20) : 0;
    state.counters["peer_MiB_per_s"] = peerTime > 0 ? state.iterations() * bytes / peerTime / (1 << 20) : 0;
    state.counters["runs"] = static_cast<double>(runs.size());
    uint64_t set = 0;
    for (uint64_t w : words)
        set += static_cast<uint64_t>(std::popcount(w));
    state.counters["allocated"] = static_cast<double>(set);
    state.counters["vs_countr_zero"] = ourTime > 0 ? peerTime / ourTime : 0;
}

// Last: it leaves the zone fragmented.
BENCHMARK(BM_ParseVsCountrZero)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
