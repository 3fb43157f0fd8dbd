// The snooping monitor on the host write path, each against its peer in the
// same run on an array started in /dev/shm with the map and one LUN whose
// locator table is fresh (the two LUN-level records):
// BM_RandomWrite4K: 4 KiB writes of random bytes at random 4 KiB blocks above
//   the metadata, 32 in flight, through the in-process host and the top end
//   (IOPS); vs_nosnoop: our rate over the rate of the same writes with the
//   monitor bypassed (translation only). Both read back what they wrote.
// BM_CheckAndAdjust: PartitionsCheckAndAdjust of writes above LBA 64 from 10
//   threads (ns per call); vs_translate: GetAdjustedLba alone over ours. Both
//   sum the LBAs they give and must agree; "perf" must then show no sample of
//   the serialising lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/BenchHostWrite.h"
#include "bench/BenchRoot.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "hostfs/AlignmentManager.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "sim/HostLink.h"
#include "system/SystemManager.h"

namespace {


constexpr uint32_t kThreads = 10;
constexpr uint32_t kPerThread = 200000;
constexpr int kWait = 60000;


struct Prepare
{
    static constexpr const char* area = "snoop";
    static bool start(const std::string& root)
    {
        const bool ok = benchroot::startArrayWithMap(root, "bench_snoop", 2, 12ull << 30, 1) &&
                        HRManager::GetInstance()->isMediaReady();
        std::atexit([] { SystemManager::GetInstance()->drainHostWrites(); });
        return ok;
    }
};
using Array = benchroot::SharedArray<Prepare>;

BitmapBlockUpdatesMonitor& monitor() { return *BitmapBlockUpdatesMonitor::GetInstance(); }

// The writes, 32 in flight; the elapsed time, or a negative one when any failed.
double randomWrites(const std::vector<uint64_t>& lbas, const std::vector<std::vector<uint8_t>>& data)
{
    const double elapsed = benchhost::writesInFlight(
        lbas.size(), [&](size_t i) { return lbas[i]; },
        [&](size_t i) -> const std::vector<uint8_t>& { return data[i]; }, kWait);
    J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
    return elapsed;
}

bool readsBack(uint64_t lba, const std::vector<uint8_t>& data) { return benchhost::readsBack(lba, data, kWait); }

// Random blocks above the metadata, the last write of each block kept for the read-back.
void makeWrites(uint32_t seed, std::vector<uint64_t>& lbas, std::vector<std::vector<uint8_t>>& data)
{
    std::mt19937_64 random(seed);
    lbas.resize(4000);
    data.assign(lbas.size(), std::vector<uint8_t>(4096));
    for (size_t i = 0; i < lbas.size(); ++i) {
        lbas[i] = 64 + 8 * (random() % 1000000);
        for (uint8_t& b : data[i])
            b = uint8_t(random());
    }
}

bool allReadBack(const std::vector<uint64_t>& lbas, const std::vector<std::vector<uint8_t>>& data)
{
    std::map<uint64_t, size_t> last;
    for (size_t i = 0; i < lbas.size(); ++i)
        last[lbas[i]] = i;
    size_t checked = 0;
    for (const auto& [lba, i] : last) {
        if (checked++ % 37 != 0)
            continue;  // a sample of them
        if (!readsBack(lba, data[i]))
            return false;
    }
    return true;
}

void BM_RandomWrite4K(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    std::vector<uint64_t> lbasPeer, lbasOurs;
    std::vector<std::vector<uint8_t>> dataPeer, dataOurs;
    makeWrites(1, lbasPeer, dataPeer);
    makeWrites(2, lbasOurs, dataOurs);
    for (auto _ : state) {
        monitor().setBypassedForBench(true);
        const double peer = randomWrites(lbasPeer, dataPeer);
        monitor().setBypassedForBench(false);
        const bool peerBack = allReadBack(lbasPeer, dataPeer);
        const double ours = randomWrites(lbasOurs, dataOurs);
        const bool oursBack = allReadBack(lbasOurs, dataOurs);
        if (peer < 0 || ours < 0 || !peerBack || !oursBack) {
            state.SkipWithError("a write failed or read back wrong");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["IOPS"] = double(lbasOurs.size()) / ours;
        state.counters["vs_nosnoop"] = peer / ours;
    }
}
BENCHMARK(BM_RandomWrite4K)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CheckAndAdjust(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    std::vector<std::vector<uint64_t>> lbas(kThreads);
    for (uint32_t t = 0; t < kThreads; ++t) {
        std::mt19937_64 random(t + 100);
        for (uint32_t i = 0; i < kPerThread; ++i)
            lbas[t].push_back(64 + random() % 100000000);
    }
    AlignmentManager& am = *AlignmentManager::GetInstance();
    for (auto _ : state) {
        monitor().DumpPerfStats(std::cout, false, true);
        std::vector<uint64_t> oursSum(kThreads), peerSum(kThreads);
        const double ours = benchroot::onThreads(kThreads, [&](uint32_t t) {
            ClientRequest w;
            w.lun = 0;
            w.length = 8;
            uint64_t sum = 0;
            for (uint64_t lba : lbas[t]) {
                w.lba = lba;
                monitor().PartitionsCheckAndAdjust(w);
                sum += w.lba;
            }
            oursSum[t] = sum;
        });
        const double peer = benchroot::onThreads(kThreads, [&](uint32_t t) {
            uint64_t sum = 0;
            for (uint64_t lba : lbas[t])
                sum += am.GetAdjustedLba(0, lba);
            peerSum[t] = sum;
        });
        std::ostringstream perf;
        monitor().DumpPerfStats(perf, true, false);
        if (oursSum != peerSum || monitor().serialisingLockSamples() != 0) {
            state.SkipWithError("the LBAs differ or a write took the serialising lock");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["ns_per_call"] = ours * 1e9 * kThreads / (double(kThreads) * kPerThread);
        state.counters["vs_translate"] = peer / ours;
    }
}
BENCHMARK(BM_CheckAndAdjust)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
