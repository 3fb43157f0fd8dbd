// The allocation-tracking store against plain file I/O, on an array started
// in /dev/shm with the map, one run each:
// BM_SegmentWrite/<segments>: WriteAbubSegmentsToStore of 1 or 8 segments at
//   random places of the bitmap area, each under its own committed
//   transaction (writes per second); vs_pwrite: our rate over the rate of
//   pwrite of the same bytes at the same offsets of a file in /dev/shm;
//   commit_share: the part of our time spent in the commit.
// BM_SegmentRead/<segments>: ReadAbubFromStore of the same (reads per
//   second); vs_pread: against pread of the same bytes.
// BM_DstWrite: WriteDstToStore of a 64-range table, committed (per second);
//   vs_pwrite: against a two-block pwrite; commit_share as above.
// BM_SetTick: SetTick calls per second; vs_pwrite: against a two-block
//   pwrite; commit_share: that of an index write committed the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/BenchRoot.h"
#include "reclaim/OnDiskStore.h"
#include "util/IOTracker.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kOps = 2000;
constexpr uint32_t kFirstBlock = 133;
constexpr uint32_t kStoreBlocks = 8192;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Prepare
{
    static constexpr const char* area = "cs";
    static bool start(const std::string& root)
    {
        return benchroot::startArrayWithMap(root, "bench_cs", 2, 4ull << 30, 1);
    }
};
using Array = benchroot::SharedArray<Prepare>;

OnDiskStore& ods() { return *OnDiskStore::GetInstance(); }

// A 4 MiB file in /dev/shm beside the array, filled, as the peer's target.
int peerFile()
{
    static int fd = -1;
    if (fd < 0) {
        const std::string path = "/dev/shm/ovu-bench-cs-peer-" + std::to_string(::getpid());
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ::unlink(path.c_str());
        if (fd >= 0 && !benchroot::fillImage(fd, uint64_t(kStoreBlocks) * 512))
            fd = -1;
    }
    return fd;
}

std::vector<uint32_t> places(uint32_t blocks)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> at(kFirstBlock, kStoreBlocks - blocks);
    std::vector<uint32_t> out(kOps);
    for (uint32_t& p : out)
        p = at(rng);
    return out;
}

// The peer: the same bytes at the same offsets of the file.
double peer(const std::vector<uint32_t>& at, uint32_t blocks, bool write)
{
    std::vector<uint8_t> data(size_t(blocks) * 512, 0x5A);
    const int fd = peerFile();
    const Clock::time_point t0 = Clock::now();
    for (uint32_t p : at) {
        const ssize_t n = write ? ::pwrite(fd, data.data(), data.size(), off_t(p) * 512)
                                : ::pread(fd, data.data(), data.size(), off_t(p) * 512);
        if (n != ssize_t(data.size()))
            return 0;
    }
    return seconds(Clock::now() - t0);
}

void BM_SegmentWrite(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    const uint32_t blocks = 2 * uint32_t(state.range(0));
    const std::vector<uint32_t> at = places(blocks);
    std::vector<uint32_t> words(blocks * 128, 0xA5A5A5A5);
    for (auto _ : state) {
        Clock::duration store{};
        Clock::duration commit{};
        bool failed = false;
        for (uint32_t p : at) {
            IOTracker iot(IOTracker::RW);
            const Clock::time_point t0 = Clock::now();
            failed |= ods().WriteAbubSegmentsToStore(p, words.data(), blocks, iot) != StatusCode::Success;
            const Clock::time_point t1 = Clock::now();
            iot.commit();
            store += t1 - t0;
            commit += Clock::now() - t1;
        }
        if (failed) {
            state.SkipWithError("a segment write failed");
            return;
        }
        const double ours = seconds(store + commit);
        state.SetIterationTime(ours);
        state.counters["per_s"] = kOps / ours;
        state.counters["vs_pwrite"] = peer(at, blocks, true) / ours;
        state.counters["commit_share"] = seconds(commit) / ours;
    }
}
BENCHMARK(BM_SegmentWrite)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SegmentRead(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    const uint32_t blocks = 2 * uint32_t(state.range(0));
    const std::vector<uint32_t> at = places(blocks);
    std::vector<uint32_t> words(blocks * 128);
    for (auto _ : state) {
        bool failed = false;
        const Clock::time_point t0 = Clock::now();
        for (uint32_t p : at) {
            IOTracker iot(IOTracker::READ_ONLY);
            failed |= ods().ReadAbubFromStore(p, words.data(), blocks, iot) != StatusCode::Success;
        }
        const double ours = seconds(Clock::now() - t0);
        if (failed) {
            state.SkipWithError("a segment read failed");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["per_s"] = kOps / ours;
        state.counters["vs_pread"] = peer(at, blocks, false) / ours;
    }
}
BENCHMARK(BM_SegmentRead)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The two index or table blocks, as a pwrite at the store's start.
double twoBlockPeer()
{
    return peer(std::vector<uint32_t>(kOps, 0), 2, true);
}

void BM_DstWrite(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    OnDiskStore::RangeList table;
    for (uint64_t i = 0; i < OnDiskStore::NumRecordsPerLun; ++i)
        table.emplace_back(i * 4096, 8);
    {
        IOTracker iot(IOTracker::RW);
        ods().AddDst(0, iot);
        iot.commit();
    }
    for (auto _ : state) {
        Clock::duration store{};
        Clock::duration commit{};
        bool failed = false;
        for (uint32_t i = 0; i < kOps; ++i) {
            IOTracker iot(IOTracker::RW);
            const Clock::time_point t0 = Clock::now();
            failed |= ods().WriteDstToStore(0, table, iot) != StatusCode::Success;
            const Clock::time_point t1 = Clock::now();
            iot.commit();
            store += t1 - t0;
            commit += Clock::now() - t1;
        }
        if (failed) {
            state.SkipWithError("a table write failed");
            return;
        }
        const double ours = seconds(store + commit);
        state.SetIterationTime(ours);
        state.counters["per_s"] = kOps / ours;
        state.counters["vs_pwrite"] = twoBlockPeer() / ours;
        state.counters["commit_share"] = seconds(commit) / ours;
    }
}
BENCHMARK(BM_DstWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SetTick(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    for (auto _ : state) {
        bool failed = false;
        const Clock::time_point t0 = Clock::now();
        for (uint32_t i = 0; i < kOps; ++i)
            failed |= ods().SetTick(i % 256) != StatusCode::Success;
        const double ours = seconds(Clock::now() - t0);
        // The same index write, committed apart: RemoveDst of a LUN without a DST writes both blocks.
        Clock::duration store{};
        Clock::duration commit{};
        for (uint32_t i = 0; i < kOps; ++i) {
            IOTracker iot(IOTracker::RW);
            const Clock::time_point a = Clock::now();
            failed |= ods().RemoveDst(31, iot) != StatusCode::Success;
            const Clock::time_point b = Clock::now();
            iot.commit();
            store += b - a;
            commit += Clock::now() - b;
        }
        if (failed) {
            state.SkipWithError("an index write failed");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["per_s"] = kOps / ours;
        state.counters["vs_pwrite"] = twoBlockPeer() / ours;
        state.counters["commit_share"] = seconds(commit) / seconds(store + commit);
    }
}
BENCHMARK(BM_SetTick)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
