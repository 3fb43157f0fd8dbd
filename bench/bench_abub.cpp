// The update bitmaps over the CS store of an array started on images in
// /dev/shm. Flagging: FlagUpdatesAtLbaRange of 1-block ranges, each in its own
// committed transaction, on a loaded and on a paged bitmap of 1 MiB, beside
// pwrite of the same 1024-byte segment to a file in /dev/shm ("vs_pwrite": our
// rate over pwrite's). Searching: GetNextSetBitInSegment over every segment of
// a sparsely set bitmap, beside memchr scanning the same segments' bytes
// ("vs_memchr").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "BenchRoot.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/OnDiskStore.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kMapBlocks = 8u << 20;  // 1 MiB of bits, one per map block
constexpr uint64_t kMapStart = 4096;

struct Prepare
{
    static constexpr const char* area = "abub";
    static bool start(const std::string& root) { return benchroot::startArrayWithMap(root, "bench_abub", 2, 8ull << 30, 1); }
};
using Array = benchroot::SharedArray<Prepare>;

LbaRangesList MapRanges()
{
    LbaRangesList l;
    l.push_back(LbaRange(kMapStart, kMapBlocks));
    return l;
}

// A bitmap of the kind on partition part, cleared; nullptr when the store refused it.
std::unique_ptr<Bbub> MakeBitmap(uint32_t part, BitmapBase::OpType kind)
{
    auto abub = std::make_unique<Bbub>(0, part, MapRanges());
    IOTracker iot(IOTracker::RW);
    abub->Initialise(kind, false, iot);
    iot.commit();
    return abub->HasBitmap() ? std::move(abub) : nullptr;
}

void BM_FlagOneBlock(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    Trace::SetEnabled(false);
    const auto kind = BitmapBase::OpType(state.range(0));
    std::unique_ptr<Bbub> abub = MakeBitmap(uint32_t(kind), kind);
    if (!abub) {
        state.SkipWithError("the store gave the bitmap no room");
        return;
    }
    const std::string file = std::string("/dev/shm/ovu-bench-abub-pwrite-") + std::to_string(::getpid());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<uint32_t> segment(256, 0);
    double ours = 0, peer = 0;
    uint64_t flags = 0, block = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Spread over the segments, a new bit each time.
        const uint64_t b = (block * 8192 + block / 1024) % kMapBlocks;
        ++block;
        IOTracker iot(IOTracker::RW);
        abub->FlagUpdatesAtLbaRange(LbaRange(kMapStart + b, 1), iot);
        iot.commit();
        const auto t1 = Clock::now();
        segment[b % 256] ^= 1;
        benchmark::DoNotOptimize(::pwrite(fd, segment.data(), 1024, off_t((b / 8192) * 1024)));
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        peer += std::chrono::duration<double>(t2 - t1).count();
        ++flags;
    }
    ::close(fd);
    ::unlink(file.c_str());
    IOTracker iot(IOTracker::RW);
    abub->Destroy(iot);
    iot.commit();
    state.counters["flags_per_s"] = ours > 0 ? double(flags) / ours : 0;
    state.counters["pwrite_per_s"] = peer > 0 ? double(flags) / peer : 0;
    state.counters["vs_pwrite"] = ours > 0 ? peer / ours : 0;
}

void BM_NextSetBitSparse(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    Trace::SetEnabled(false);
    const auto kind = BitmapBase::OpType(state.range(0));
    std::unique_ptr<Bbub> abub = MakeBitmap(10 + uint32_t(kind), BitmapBase::OpType_Loaded);
    if (!abub) {
        state.SkipWithError("the store gave the bitmap no room");
        return;
    }
    // One bit in 4096, at varying places.
    for (uint64_t b = 17; b < kMapBlocks; b += 4093) {
        IOTracker iot(IOTracker::RW);
        abub->FlagUpdatesAtLbaRange(LbaRange(kMapStart + b, 1), iot);
        iot.commit();
    }
    if (kind == BitmapBase::OpType_Paged)
        abub->MakeBitmapPaged();
    const BitmapBase& map = *abub->GetBitmap();
    const uint32_t segments = map.GetLastSegment() + 1;
    // The same bits as bytes, for memchr.
    std::vector<uint8_t> bytes(size_t(segments) * 1024, 0);
    for (uint64_t b = 17; b < kMapBlocks; b += 4093)
        bytes[b / 8] |= uint8_t(1u << (b % 8));
    double ours = 0, peer = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (uint32_t s = 0; s < segments; ++s) {
            uint32_t pos = 0, at = 0;
            while (at < 8192 && map.GetNextSetBitInSegment(s, at, pos)) {
                ++found;
                at = pos + 1;
            }
        }
        const auto t1 = Clock::now();
        // A whole scan of each segment: no byte of a sparse one is all ones.
        for (uint32_t s = 0; s < segments; ++s)
            found += std::memchr(bytes.data() + size_t(s) * 1024, 0xFF, 1024) != nullptr;
        benchmark::DoNotOptimize(found);
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        peer += std::chrono::duration<double>(t2 - t1).count();
    }
    IOTracker iot(IOTracker::RW);
    abub->Destroy(iot);
    iot.commit();
    const double mib = double(state.iterations()) * segments / 1024.0;
    state.counters["search_MiB_per_s"] = ours > 0 ? mib / ours : 0;
    state.counters["memchr_MiB_per_s"] = peer > 0 ? mib / peer : 0;
    state.counters["vs_memchr"] = ours > 0 ? peer / ours : 0;
}

}  // namespace

BENCHMARK(BM_FlagOneBlock)->Arg(BitmapBase::OpType_Loaded)->Arg(BitmapBase::OpType_Paged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NextSetBitSparse)->Arg(BitmapBase::OpType_Loaded)->Arg(BitmapBase::OpType_Paged)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
