// Host-LBA alignment against its peers, each in the same run on an array
// started in /dev/shm with the map and one LUN:
// BM_Translate/<records>: GetAdjustedLba of random host LBAs from 10 threads on
//   a table of 1, 16 or 128 records (translations per second);
//   vs_array: the same translations by std::upper_bound over a plain sorted
//   array of the same starts under a std::shared_mutex read hold, our rate
//   over its rate. Both sides sum their results and must agree.
// BM_RandomWrite4K: 4 KiB writes at random 4 KiB blocks of 16 ranges that
//   start off a cluster boundary, counted from each range's start as a host
//   file system counts them, 32 in flight, through the in-process host and
//   the top end with the 16-record table on LUN 0 (IOPS); vs_default: our
//   rate over the rate of the same writes with the default table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench/BenchHostWrite.h"
#include "bench/BenchRoot.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "hostfs/AlignmentManager.h"
#include "sim/HostLink.h"
#include "system/SystemManager.h"

namespace {


constexpr uint32_t kThreads = 10;
constexpr uint32_t kPerThread = 200000;
constexpr uint64_t kRangeBlocks = 4099;  // between two ranges' starts
constexpr int kWait = 60000;


struct Prepare
{
    static constexpr const char* area = "alignment";
    static bool start(const std::string& root)
    {
        const bool ok = benchroot::startArrayWithMap(root, "bench_alignment", 2, 12ull << 30, 1) &&
                        HRManager::GetInstance()->isMediaReady();
        std::atexit([] { SystemManager::GetInstance()->drainHostWrites(); });
        return ok;
    }
};
using Array = benchroot::SharedArray<Prepare>;

AlignmentManager& am() { return *AlignmentManager::GetInstance(); }

// LUN 0's table: the default record and records - 1 ranges at odd starts.
std::vector<uint64_t> setTable(uint32_t records)
{
    IOTracker iot(IOTracker::RW);
    am().LockAndRemoveAllRanges(0, iot);
    iot.commit();
    std::vector<uint64_t> starts{0};
    for (uint32_t i = 1; i < records; ++i) {
        starts.push_back(uint64_t(i) * kRangeBlocks + 63);
        am().LockAndAddLbaRange(0, starts.back(), 1);
    }
    return starts;
}

void BM_Translate(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    const uint32_t records = uint32_t(state.range(0));
    const std::vector<uint64_t> starts = setTable(records);
    // The peer's copy of the same table.
    std::vector<uint32_t> adjustments;
    for (const AlignmentManager::AdjustmentRecord& r : am().records(0))
        adjustments.push_back(r.adjustment);
    if (adjustments.size() != starts.size()) {
        state.SkipWithError("the table did not take every range");
        return;
    }
    std::shared_mutex peerLock;
    std::vector<std::vector<uint64_t>> lbas(kThreads);
    for (uint32_t t = 0; t < kThreads; ++t) {
        std::mt19937_64 random(t + records);
        for (uint32_t i = 0; i < kPerThread; ++i)
            lbas[t].push_back(random() % (starts.back() + 8192));
    }
    for (auto _ : state) {
        std::vector<uint64_t> oursSum(kThreads), peerSum(kThreads);
        const double ours = benchroot::onThreads(kThreads, [&](uint32_t t) {
            uint64_t sum = 0;
            for (uint64_t lba : lbas[t])
                sum += am().GetAdjustedLba(0, lba);
            oursSum[t] = sum;
        });
        const double peer = benchroot::onThreads(kThreads, [&](uint32_t t) {
            uint64_t sum = 0;
            for (uint64_t lba : lbas[t]) {
                std::shared_lock<std::shared_mutex> hold(peerLock);
                const size_t i = size_t(std::upper_bound(starts.begin(), starts.end(), lba) - starts.begin()) - 1;
                sum += lba + adjustments[i];
            }
            peerSum[t] = sum;
        });
        if (oursSum != peerSum) {
            state.SkipWithError("the translations differ");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["per_s"] = double(kThreads) * kPerThread / ours;
        state.counters["vs_array"] = peer / ours;
    }
    setTable(1);
}
BENCHMARK(BM_Translate)->Arg(1)->Arg(16)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The writes, 32 in flight; the elapsed time, or a negative one when any failed.
double randomWrites(const std::vector<uint64_t>& lbas, const std::vector<uint8_t>& data)
{
    const double elapsed = benchhost::writesInFlight(
        lbas.size(), [&](size_t i) { return lbas[i]; }, [&](size_t) -> const std::vector<uint8_t>& { return data; },
        kWait);
    J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
    return elapsed;
}

// False when the 8 host blocks at lba do not read back as data.
bool readsBack(uint64_t lba, const std::vector<uint8_t>& data) { return benchhost::readsBack(lba, data, kWait); }

void BM_RandomWrite4K(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    // As a host file system writes: 4 KiB blocks counted from the start of
    // its partition, here the 16 ranges of the table.
    const std::vector<uint64_t> starts = setTable(16);
    std::mt19937 random(16);
    std::vector<uint64_t> lbas(4000);
    for (uint64_t& lba : lbas) {
        const size_t r = random() % starts.size();
        lba = starts[r] + 8 * (random() % (kRangeBlocks / 8 - 1));
    }
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + i / 512);
    for (auto _ : state) {
        setTable(1);
        const double plain = randomWrites(lbas, data);
        const bool plainBack = readsBack(lbas.front(), data);
        setTable(16);
        const double ours = randomWrites(lbas, data);
        const bool oursBack = readsBack(lbas.back(), data);
        setTable(1);
        if (plain < 0 || ours < 0 || !plainBack || !oursBack) {
            state.SkipWithError("a write failed or read back wrong");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["IOPS"] = double(lbas.size()) / ours;
        state.counters["vs_default"] = plain / ours;
    }
}
BENCHMARK(BM_RandomWrite4K)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
