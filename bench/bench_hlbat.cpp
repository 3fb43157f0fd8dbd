// The host LBA cache beside its peers, in the same run, on a pack of two disk
// images in tmpfs (/dev/shm):
//
// - BM_SequentialReads (HlbatReadAhead.h): 64 KiB host reads walking a
//   written LUN with read-ahead and without. Counter vs_zone_read.
// - BM_WriteBackSets: 64-entry sets of one cluster each written back through
//   the map. Peer: ZoneManager::WriteData of the same bytes into clusters
//   allocated the same way, one write per run. Counter vs_zone_write.
// - BM_CacheHits: 64 KiB reads the cache holds, copied out
//   (ReadThroughCache). Peer: memcpy of the same bytes. Counter vs_memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchRoot.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/HostLbaTracker.h"
#include "host/LuAccessor.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

constexpr unsigned kDisks = 2;
constexpr uint64_t kDiskBytes = 16ull << 30;
constexpr uint32_t kLun = 0;
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kReadSectors = 128;  // 64 KiB
// The stretch the cache hits read: 4 MiB from LBA 64 on.
constexpr uint64_t kFirstLba = 64;
constexpr uint32_t kHits = 64;
constexpr uint32_t kSetEntries = 64;

using Clock = std::chrono::steady_clock;

CATManager& catm() { return *CATManager::GetInstance(); }
HostLbaTracker& hlbat() { return *catm().getHostLbaTracker(); }

DataStore* storeOf(uint32_t bytes, uint8_t fill)
{
    DataStore* store = new DataStore(1, bytes);
    uint8_t* data = nullptr;
    uint32_t len = 0;
    store->begin(0, data, len);
    std::memset(data, fill, bytes);
    return store;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Starts the program's array; false when it cannot be measured on.
struct Prepare
{
    static constexpr const char* area = "hlbat";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_hlbat", kDisks, kDiskBytes, 1))
            return false;
        if (catm().getHostLbaTracker() == nullptr) {
            std::fprintf(stderr, "bench_hlbat: no host LBA cache\n");
            return false;
        }
        // The stretch the hits read, written once in 1 MiB pieces.
        std::vector<uint8_t> piece(1 << 20);
        for (uint64_t lba = kFirstLba; lba < kFirstLba + uint64_t(kHits) * kReadSectors; lba += 2048) {
            std::memset(piece.data(), int(lba / 2048), piece.size());
            if (LuAccessor(kLun).Write(DataBuffer{uint32_t(piece.size()), piece.data()}, lba) != StatusCode::Success) {
                std::fprintf(stderr, "bench_hlbat: the LUN could not be written\n");
                return false;
            }
        }
        return true;
    }
};
using Bench = benchroot::SharedArray<Prepare>;

void BM_WriteBackSets(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("no pack");
        return;
    }
    double ours = 0;
    double peer = 0;
    uint64_t round = 0;
    ClusterManager* cm = ClusterManager::GetInstance();
    for (auto _ : state) {
        // Entries one cluster apart, away from the read stretch.
        const uint64_t base = 1u << 20;
        IOTracker iot(IOTracker::RW);
        PostWriteElem* pwe = new PostWriteElem;
        ClientRequest* requests = new ClientRequest[PostWriteElem::kMaxTags];
        pwe->iot = &iot;
        for (uint32_t i = 0; i < kSetEntries; ++i) {
            PostWriteElem::Entry& e = pwe->entries[i];
            e = PostWriteElem::Entry{kLun, base + uint64_t(i) * 16, 8, nullptr, &requests[i], &iot};
            requests[i].status = StatusCode::Success;
            hlbat().AddRange(kLun, e.lba, 8, *storeOf(kCluster, uint8_t(round)), iot);
            pwe->totalLength += 8;
            ++pwe->numTags;
        }
        const auto t0 = Clock::now();
        StatusCode rc = hlbat().LockRangeMultiple(*pwe, 3);
        if (rc == StatusCode::Success)
            rc = catm().WriteData(*pwe);
        const auto t1 = Clock::now();
        for (uint32_t i = 0; i < kSetEntries; ++i)
            hlbat().InvalidateRange(kLun, pwe->entries[i].lba, 8, iot);
        delete[] requests;
        delete pwe;
        if (rc != StatusCode::Success) {
            state.SkipWithError("a set write-back failed");
            return;
        }

        // The peer: the same 64 clusters' bytes into clusters allocated as the
        // set's are, one zone write per run as the set has.
        std::vector<ClusterRun> runs(kSetEntries);
        unsigned long numRuns = 0;
        {
            IOTracker a(IOTracker::RW);
            cm->AllocateClusters(kSetEntries, 0, 0xFFFFFFFF, numRuns, runs.data(), a);
            a.commit();
        }
        runs.resize(numRuns);
        const auto p0 = Clock::now();
        for (const ClusterRun& run : runs) {
            const uint32_t bytes = run.numberOfClusters * kCluster;
            DataStore* store = storeOf(bytes, uint8_t(round));
            DataWindow window(*store, 0, bytes);
            store->DecRef();
            IOTracker w(IOTracker::RW);
            ZoneManager::GetInstance()->WriteData(run.ZoneNumber, cm->LocateCluster(run.ClusterNumber), window, w);
            w.commitIfDirty();
        }
        const auto p1 = Clock::now();
        for (ClusterRun& run : runs) {
            IOTracker f(IOTracker::RW);
            cm->DeallocateClusters(run, f);
            f.commit();
        }
        ours += seconds(t0, t1);
        peer += seconds(p0, p1);
        state.SetIterationTime(seconds(t0, t1));
        ++round;
    }
    const double sets = double(state.iterations());
    state.counters["sets_per_s"] = ours > 0 ? sets / ours : 0;
    state.counters["vs_zone_write"] = ours > 0 && peer > 0 ? peer / ours : 0;
}
BENCHMARK(BM_WriteBackSets)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CacheHits(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("no pack");
        return;
    }
    std::vector<uint8_t> out(kReadSectors * 512);
    std::vector<uint8_t> source(kReadSectors * 512, 0x5A);
    IOTracker warm(IOTracker::READ_ONLY);
    for (uint32_t i = 0; i < kHits; ++i)
        hlbat().ReadThroughCache(out.data(), kLun, kFirstLba + uint64_t(i) * kReadSectors, kReadSectors, warm);
    double ours = 0;
    double peer = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (uint32_t i = 0; i < kHits; ++i) {
            IOTracker iot(IOTracker::READ_ONLY);
            if (hlbat().ReadThroughCache(out.data(), kLun, kFirstLba + uint64_t(i) * kReadSectors, kReadSectors,
                                         iot) != StatusCode::Success) {
                state.SkipWithError("a cached read failed");
                return;
            }
        }
        const auto t1 = Clock::now();
        for (uint32_t i = 0; i < kHits; ++i) {
            std::memcpy(out.data(), source.data(), out.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        ours += seconds(t0, t1);
        peer += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    const double mib = double(state.iterations()) * kHits * out.size() / (1 << 20);
    state.counters["MiB_per_s"] = ours > 0 ? mib / ours : 0;
    state.counters["memcpy_MiB_per_s"] = peer > 0 ? mib / peer : 0;
    state.counters["vs_memcpy"] = ours > 0 && peer > 0 ? peer / ours : 0;
}
BENCHMARK(BM_CacheHits)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

bool hlbatBenchArray() { return Bench::get().ok(); }

#include "HlbatReadAhead.h"

BENCHMARK_MAIN();
