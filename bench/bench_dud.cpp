// The utilisation daemon's update on a loaded pack of the default four disks
// (8, 8, 16 and 16 GiB, blank sparse images in /dev/shm), against the pass
// period of its thread: vs_period is how many updates fit in one 5-s pass.

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/BenchRoot.h"
#include "system/DiskUtilizationDaemon.h"

namespace {

struct DefaultPack
{
    static constexpr const char* area = "dud";
    static bool start(const std::string& root)
    {
        const uint64_t sizes[] = {8ull << 30, 8ull << 30, 16ull << 30, 16ull << 30};
        sataDriverInstall();
        simNvramInstall();
        std::string error;
        for (unsigned slot = 0; slot < 4; ++slot)
            if (!sataCreateImage(root, slot, sizes[slot], error)) {
                std::fprintf(stderr, "bench_dud: %s\n", error.c_str());
                return false;
            }
        // The images made, the array starts on them as it does on blank disks.
        return benchroot::startArray(root, "bench_dud", 0, 0);
    }
};

void BM_DUDUpdate(benchmark::State& state)
{
    auto& array = benchroot::SharedArray<DefaultPack>::get();
    if (!array.usable(state))
        return;
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    // The thread's own passes stay out of the measured time.
    dud->mSleepTime.store(3600);
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state)
        dud->DUDUpdate(false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double perUpdate = seconds / double(state.iterations());
    // Our rate (updates a second) over the period's (one a 5-s pass).
    state.counters["vs_period"] = perUpdate > 0 ? 5.0 / perUpdate : 0;
    state.counters["us_per_update"] = perUpdate * 1e6;
}
BENCHMARK(BM_DUDUpdate)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
