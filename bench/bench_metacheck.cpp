// The lookup table's external consistency check over a LUN with 1 GiB mapped,
// beside reading the same CAT sectors with ZoneManager::ReadData alone, in the
// same run, on a pack of two disk images in tmpfs (/dev/shm).
//
// The map is filled through the first and third sections of in-place writes
// (no host data written): 262144 clusters allocated by the cluster manager
// and mapped. Ours: externalConsistencyCheck, every entry of every used chunk
// checked against the zone and cluster managers, with its pause of one tick
// every 20 sectors. Peer: the used chunks' sectors read one at a time with
// ZoneManager::ReadData. Counters: entries/s of both and "vs_zoneread" = our
// rate over the peer's (what the check costs over its I/O).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "BenchRoot.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

constexpr unsigned kDisks = 2;
constexpr uint64_t kDiskBytes = 16ull << 30;
constexpr uint64_t kMappedClusters = (1ull << 30) / 4096;

using Clock = std::chrono::steady_clock;

CATManager& catm() { return *CATManager::GetInstance(); }
CATLookupTable& clt() { return catm().getCATLookupTable(); }

// Starts the program's array; false when it cannot be measured on.
struct Prepare
{
    static constexpr const char* area = "metacheck";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_metacheck", kDisks, kDiskBytes, 1))
            return false;
        CATLookupTable& t = clt();
        // The clusters mapped in place, 512 at a time, without their data.
        ClusterPlan* plan = new ClusterPlan;
        for (uint64_t c = 0; c < kMappedClusters; c += 512) {
            plan->reset(true);
            plan->add(0, c * 8, 512 * 8);
            LockObject::ExclusiveLockInstance hold(&catm().getLock());
            if (t.ClusterRangeCheck(*plan) != StatusCode::Success || t.ClusterRangeMap(*plan) != StatusCode::Success) {
                std::fprintf(stderr, "bench_metacheck: mapping cluster %llu failed\n", (unsigned long long)c);
                delete plan;
                return false;
            }
        }
        delete plan;
        return true;
    }
};
using Bench = benchroot::SharedArray<Prepare>;

// The used chunks' sectors of LUN 0's first CAT zone, read one by one.
uint64_t readUsedSectors(double& seconds)
{
    CATLookupTable& t = clt();
    const uint32_t zone = t.zoneList[0][0];
    const uint32_t cpz = CATLookupTable::chunksPerZone.load();
    const uint32_t spc = CATLookupTable::numberOfSectorsPerChunk.load();
    uint64_t sectors = 0;
    const auto start = Clock::now();
    for (uint32_t k = 0; k < cpz; ++k) {
        if (!t.IsChunkUsed(0, k))
            continue;
        const uint32_t first = k * spc;
        const uint32_t count = k == cpz - 1 ? t.sectorsPerZone - first : spc;
        for (uint32_t s = 0; s < count; ++s) {
            DataWindow window(512, 0, 512);
            IOTracker iot(IOTracker::READ_ONLY);
            (void)ZoneManager::GetInstance()->ReadData(zone, (first + s) * 512, window, iot);
            iot.commitIfDirty();
            ++sectors;
        }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return sectors;
}

void BM_ExternalCheck(benchmark::State& state)
{
    if (!Bench::get().usable(state))
        return;
    double ours = 0, peer = 0;
    uint64_t entries = 0;
    for (auto _ : state) {
        std::ostringstream out;
        const auto start = Clock::now();
        const StatusCode rc = clt().externalConsistencyCheck(out);
        const double q = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != StatusCode::Success) {
            state.SkipWithError("the check failed");
            return;
        }
        double p = 0;
        entries = readUsedSectors(p) * clt().catEntriesPerSector;
        ours += q;
        peer += p;
        state.SetIterationTime(q);
    }
    const double n = double(entries) * double(state.iterations());
    state.counters["entries_per_s"] = ours > 0 ? n / ours : 0;
    state.counters["zoneread_entries_per_s"] = peer > 0 ? n / peer : 0;
    state.counters["vs_zoneread"] = ours > 0 && peer > 0 ? (n / ours) / (n / peer) : 0;
}
BENCHMARK(BM_ExternalCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
