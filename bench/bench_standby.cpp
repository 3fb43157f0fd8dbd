// A forced standby that first puts 16 MiB of journalled host writes on disk,
// on an array started in /dev/shm with the map and one LUN, the clock fast:
//   ours: 4096 writes of 4 KiB (answered from the J1 tags) from the stand-in's
//     in-process host on the fast path, then the standby to "***** SYSTEM
//     STANDBY COMPLETE *****" (J1 drained, J2 flushed, disks flushed and
//     powered down); the resume after it is not timed;
//   vs_pwrite: the same bytes by pwrite in 4 KiB pieces and one fdatasync,
//     to a file beside the disk images in the same root.
// "vs_pwrite" is the peer's time over ours (our rate over the peer's).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/BenchHostWrite.h"
#include "bench/BenchRoot.h"
#include "host/HRManager.h"
#include "host/TargetDriverFormats.h"
#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "system/SystemManager.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWriteBytes = 4096;
constexpr uint32_t kWrites = 4096;  // 16 MiB
constexpr uint32_t kDepth = 32;
constexpr int kWait = 60000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Prepare
{
    static constexpr const char* area = "standby";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_standby", 2, 12ull << 30, 1) ||
            !HRManager::GetInstance()->isMediaReady())
            return false;
        // The standby's quiescing waits are seconds of the tick clock.
        simSetClockSpeed(20);
        return true;
    }
};

std::vector<uint8_t> pattern(uint32_t seed)
{
    std::vector<uint8_t> b(kWriteBytes);
    for (uint32_t i = 0; i < kWriteBytes; ++i)
        b[i] = uint8_t(seed * 131 + i * 7);
    return b;
}

bool putWrite(uint64_t lba, const std::vector<uint8_t>& data, uint32_t transId)
{
    return benchhost::putWrite(lba, data, transId, kWait);
}

bool takeAnswer()
{
    SimTdResponse r{};
    return simHostTakeResponse(r, kWait) && r.status == 0;
}

// The 16 MiB from the host, kDepth in flight; false when a write failed.
bool hostWrites(uint32_t round)
{
    static uint32_t transId = 0;
    uint32_t inFlight = 0;
    for (uint32_t i = 0; i < kWrites; ++i) {
        if (inFlight == kDepth) {
            if (!takeAnswer())
                return false;
            --inFlight;
        }
        if (!putWrite(uint64_t(i) * (kWriteBytes / 512), pattern(round + i), ++transId))
            return false;
        ++inFlight;
    }
    for (; inFlight > 0; --inFlight)
        if (!takeAnswer())
            return false;
    return true;
}

bool peerWrites(int fd, uint32_t round)
{
    for (uint32_t i = 0; i < kWrites; ++i) {
        const std::vector<uint8_t> b = pattern(round + i);
        if (::pwrite(fd, b.data(), b.size(), off_t(i) * kWriteBytes) != ssize_t(b.size()))
            return false;
    }
    return ::fdatasync(fd) == 0;
}

void BM_ForcedStandby16MiB(benchmark::State& state)
{
    auto& array = benchroot::SharedArray<Prepare>::get();
    if (!array.usable(state))
        return;
    SystemManager* sm = SystemManager::GetInstance();
    const std::string peerPath = std::string("/dev/shm/ovu-bench-standby-peer-") + std::to_string(::getpid());
    const int fd = ::open(peerPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    double ours = 0;
    double peer = 0;
    uint32_t round = 0;
    for (auto _ : state) {
        ++round;
        const Clock::time_point t0 = Clock::now();
        if (!hostWrites(round) || !sm->standby(false, true)) {
            state.SkipWithError("the writes or the standby failed");
            break;
        }
        const double t = seconds(Clock::now() - t0);
        state.SetIterationTime(t);
        ours += t;
        sm->resume(false);

        const Clock::time_point p0 = Clock::now();
        if (fd < 0 || !peerWrites(fd, round)) {
            state.SkipWithError("the peer's writes failed");
            break;
        }
        peer += seconds(Clock::now() - p0);
    }
    if (fd >= 0)
        ::close(fd);
    ::unlink(peerPath.c_str());
    if (ours > 0) {
        state.counters["MiB/s"] = round * 16.0 / ours;
        state.counters["vs_pwrite"] = peer / ours;
    }
}
BENCHMARK(BM_ForcedStandby16MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
