// The update bitmaps over the CS store of an array started on images in
// /dev/shm. Flagging: FlagUpdatesAtLbaRange of 1-block ranges at random
// blocks, each in its own committed transaction, on a loaded and on a paged
// bitmap of 1 MiB, beside setting the same bits in a byte image and pwrite of
// the 1024-byte segment that holds each to a file in /dev/shm ("vs_pwrite":
// our rate over pwrite's). Searching: GetNextSetBitInSegment over every
// segment of a bitmap with bits set at random, beside a scan of the same bits
// as 64-bit words ("vs_wordscan"). Both check afterwards that the bitmap, the
// file and the scan hold the same bits.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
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

// The set bits of the bitmap, as the bitmap's search finds them, in order.
std::vector<uint32_t> SetBits(const BitmapBase& map)
{
    std::vector<uint32_t> out;
    for (uint32_t s = 0; s <= map.GetLastSegment(); ++s) {
        uint32_t pos = 0, at = 0;
        while (at < 8192 && map.GetNextSetBitInSegment(s, at, pos)) {
            out.push_back(s * 8192 + pos);
            at = pos + 1;
        }
    }
    return out;
}

// The set bits of a byte image, least significant bit of each byte first, in order.
std::vector<uint32_t> SetBits(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i < bytes.size(); ++i)
        for (unsigned bit = 0; bit < 8; ++bit)
            if (bytes[i] >> bit & 1)
                out.push_back(uint32_t(i * 8 + bit));
    return out;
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
    if (fd < 0) {
        state.SkipWithError("no file in /dev/shm for the peer");
        return;
    }
    // The peer's bits: the whole bitmap as bytes, one segment of 1024 written per flag.
    std::vector<uint8_t> image(kMapBlocks / 8, 0);
    std::mt19937_64 random(0xAB0B + uint64_t(kind));
    double ours = 0, peer = 0;
    uint64_t flags = 0;
    bool written = true;
    for (auto _ : state) {
        const uint64_t b = random() % kMapBlocks;
        const auto t0 = Clock::now();
        IOTracker iot(IOTracker::RW);
        abub->FlagUpdatesAtLbaRange(LbaRange(kMapStart + b, 1), iot);
        iot.commit();
        const auto t1 = Clock::now();
        image[b / 8] |= uint8_t(1u << (b % 8));
        const size_t segment = size_t(b / 8192) * 1024;
        written &= ::pwrite(fd, image.data() + segment, 1024, off_t(segment)) == 1024;
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        peer += std::chrono::duration<double>(t2 - t1).count();
        ++flags;
    }
    // Both read back: the file holds the image where it was written, and the
    // bitmap holds the image's bits.
    std::vector<uint8_t> back(image.size(), 0);
    const bool read = ::pread(fd, back.data(), back.size(), 0) >= 0;
    ::close(fd);
    ::unlink(file.c_str());
    const bool peerSame = written && read && back == image;
    const bool oursSame = SetBits(*abub->GetBitmap()) == SetBits(image);
    IOTracker iot(IOTracker::RW);
    abub->Destroy(iot);
    iot.commit();
    if (!peerSame || !oursSame) {
        state.SkipWithError(!oursSame ? "the bitmap does not hold the bits flagged" : "the peer's file does not hold its bits");
        return;
    }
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
    // About one bit in 4096, at random places: the same bits in the bitmap and as words.
    const BitmapBase* const loaded = abub->GetBitmap();
    const uint32_t segments = loaded->GetLastSegment() + 1;
    std::vector<uint64_t> words(size_t(segments) * 1024 / 8, 0);
    std::mt19937_64 random(0x5EA2C4 + uint64_t(kind));
    for (uint32_t n = 0; n < kMapBlocks / 4096; ++n) {
        const uint64_t b = random() % kMapBlocks;
        IOTracker iot(IOTracker::RW);
        abub->FlagUpdatesAtLbaRange(LbaRange(kMapStart + b, 1), iot);
        iot.commit();
        words[b / 64] |= uint64_t(1) << (b % 64);
    }
    if (kind == BitmapBase::OpType_Paged)
        abub->MakeBitmapPaged();
    const BitmapBase& map = *abub->GetBitmap();
    double ours = 0, peer = 0;
    uint64_t oursSum = 0, peerSum = 0, oursFound = 0, peerFound = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (uint32_t s = 0; s < segments; ++s) {
            uint32_t pos = 0, at = 0;
            while (at < 8192 && map.GetNextSetBitInSegment(s, at, pos)) {
                ++oursFound;
                oursSum += uint64_t(s) * 8192 + pos;
                at = pos + 1;
            }
        }
        const auto t1 = Clock::now();
        // Every set bit's place, a word at a time.
        for (size_t w = 0; w < words.size(); ++w)
            for (uint64_t v = words[w]; v != 0; v &= v - 1) {
                ++peerFound;
                peerSum += w * 64 + unsigned(std::countr_zero(v));
            }
        benchmark::DoNotOptimize(peerSum);
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        peer += std::chrono::duration<double>(t2 - t1).count();
    }
    IOTracker iot(IOTracker::RW);
    abub->Destroy(iot);
    iot.commit();
    const double mib = double(state.iterations()) * segments / 1024.0;
    if (oursFound != peerFound || oursSum != peerSum || oursFound == 0) {
        state.SkipWithError("the search and the scan found different bits");
        return;
    }
    state.counters["search_MiB_per_s"] = ours > 0 ? mib / ours : 0;
    state.counters["wordscan_MiB_per_s"] = peer > 0 ? mib / peer : 0;
    state.counters["vs_wordscan"] = ours > 0 ? peer / ours : 0;
}

}  // namespace

BENCHMARK(BM_FlagOneBlock)->Arg(BitmapBase::OpType_Loaded)->Arg(BitmapBase::OpType_Paged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NextSetBitSparse)->Arg(BitmapBase::OpType_Loaded)->Arg(BitmapBase::OpType_Paged)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
