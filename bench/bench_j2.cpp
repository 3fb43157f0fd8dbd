// The J2 journal on a root in /dev/shm, beside the plain operations it stands
// for, in the same run:
// - commit latency of a set of 1, 8 or 64 sectors (the journalled write and
//   the commit) beside a memcpy of the same bytes into the mapped
//   battery-backed region; "vs_memcpy" is our rate over memcpy's;
// - spill throughput: sets committed outside the timing, then one spill of the
//   whole journal to the disk (merged writes and the disk's flush) beside
//   pwrite of the same bytes at the same offsets to the image plus fdatasync;
//   "vs_pwrite_fdatasync" is our rate over theirs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "pack/J2Manager.h"
#include "platform/nvram.h"
#include "sim/Nvram.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

constexpr uint64_t kDiskBytes = 256ull << 20;
constexpr uint32_t kSector = 512;

class Bench
{
public:
    static Bench& get()
    {
        static Bench b;
        return b;
    }

    bool ok() const { return ok_; }
    int imageFd() const { return fd_; }
    // Scratch bytes of the battery-backed region that no journal here uses.
    unsigned char* scratch() const { return scratch_; }

    ~Bench()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("j2");
        sataDriverInstall();
        simNvramInstall();
        std::string error;
        if (!sataCreateImage(root_, 0, kDiskBytes, error) || !simStart(root_.c_str())) {
            std::fprintf(stderr, "bench_j2: cannot start the stand-in on %s: %s\n", root_.c_str(), error.c_str());
            return;
        }
        fd_ = ::open(sataImagePath(root_, 0).c_str(), O_RDWR);
        if (fd_ >= 0 && !benchroot::fillImage(fd_, kDiskBytes))
            return;
        if (fd_ < 0 || !SystemManager::GetInstance()->Initialize(false, false, false, false) ||
            J2Manager::GetInstance()->LoadDiskPack() != StatusCode::Success) {
            std::fprintf(stderr, "bench_j2: start-up failed\n");
            return;
        }
        Trace::SetEnabled(false);
        scratch_ = nvram::GetInstance()->GetBuffer(NVRAM_ID_WJ_SECONDARY);
        ok_ = scratch_ != nullptr;
    }

    benchroot::ShmRoot root_;
    int fd_ = -1;
    unsigned char* scratch_ = nullptr;
    bool ok_ = false;
};

// One journalled write of `sectors` at lba under a copy of the transaction.
StatusCode journalledWrite(IOTracker& iot, DataWindow& data, uint64_t lba)
{
    IOTracker copy(iot);
    copy.setFlags(static_cast<uint8_t>(copy.getFlags() | IOTracker::IOT_JOURNAL));
    return DiskManager::GetInstance()->WriteData(0, data, lba, copy, 0);
}

void BM_CommitVsMemcpy(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    const uint32_t sectors = static_cast<uint32_t>(state.range(0));
    const uint32_t bytes = sectors * kSector;
    J2Manager* j2 = J2Manager::GetInstance();
    DataWindow data(1, bytes, 0, bytes);
    std::vector<unsigned char> source(bytes, 0x3C);
    double ours = 0;
    double peer = 0;
    uint64_t lba = 0;
    for (auto _ : state) {
        // Room for the next set, outside the timing: a full journal spills first.
        if (j2->freePayload(0) < bytes || j2->freeCtrl(0) < 64)
            j2->forceFlush(false);
        const auto t0 = std::chrono::steady_clock::now();
        IOTracker t(IOTracker::RW);
        if (journalledWrite(t, data, lba) != StatusCode::Success || t.commit() != StatusCode::Success) {
            state.SkipWithError("commit failed");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        std::memcpy(bench.scratch(), source.data(), bytes);
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        const double o = std::chrono::duration<double>(t1 - t0).count();
        ours += o;
        peer += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(o);
        lba = (lba + sectors) % (kDiskBytes / kSector - sectors);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["vs_memcpy"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_CommitVsMemcpy)->ArgName("sectors")->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Sets of 64 sectors at consecutive LBAs until `KiB` are journalled, then one spill.
void BM_SpillVsPwriteFdatasync(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    constexpr uint32_t kSetSectors = 64;
    const uint32_t sets = static_cast<uint32_t>(state.range(0)) * 1024 / (kSetSectors * kSector);
    J2Manager* j2 = J2Manager::GetInstance();
    DataWindow data(1, kSetSectors * kSector, 0, kSetSectors * kSector);
    std::vector<unsigned char> source(kSetSectors * kSector, 0x5A);
    double ours = 0;
    double peer = 0;
    uint64_t base = 0;
    for (auto _ : state) {
        j2->forceFlush(false);
        for (uint32_t i = 0; i < sets; ++i) {
            IOTracker t(IOTracker::RW);
            if (journalledWrite(t, data, base + i * kSetSectors) != StatusCode::Success ||
                t.commit() != StatusCode::Success) {
                state.SkipWithError("commit failed");
                return;
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        j2->forceFlush(false);
        const auto t1 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < sets; ++i) {
            const off_t at = off_t((base + i * kSetSectors) * kSector);
            benchmark::DoNotOptimize(::pwrite(bench.imageFd(), source.data(), source.size(), at));
        }
        ::fdatasync(bench.imageFd());
        const auto t2 = std::chrono::steady_clock::now();
        const double o = std::chrono::duration<double>(t1 - t0).count();
        ours += o;
        peer += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(o);
        base = (base + uint64_t(sets) * kSetSectors) % (kDiskBytes / kSector / 2);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sets * kSetSectors * kSector);
    state.counters["vs_pwrite_fdatasync"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_SpillVsPwriteFdatasync)->ArgName("KiB")->Arg(256)->Arg(576)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
