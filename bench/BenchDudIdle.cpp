// The idle monitor's idle loop against its calibration loop, in the same run:
// the monitor turns idle loops into idle time at the calibrated rate, so an
// idle iteration must cost what a calibration one did. Both loops count for
// one second of the tick clock on one thread (vs_calibration, near 1 on a
// machine not busy elsewhere: the calibration counts against its own
// processor time); the idle thread's credited rate over a second in which the
// bench sleeps is shown beside them, lower while the process itself is busy.
// Part of the utilisation daemon's bench.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "sim/platform.h"
#include "system/IdleMonitor.h"

namespace {

void BM_IdleLoopVsCalibration(benchmark::State& state)
{
    IdleMonitor* monitor = IdleMonitor::GetInstance();
    // Start-up has run it when the bench loaded a pack first.
    if (monitor->TaskId() == 0 && monitor->Initialize() != StatusCode::Success) {
        state.SkipWithError("no idle thread");
        return;
    }
    const int second = sysClkRateGet();
    double calibration = 0;
    double idleLoop = 0;
    double idleThread = 0;
    for (auto _ : state) {
        // Both loops on one thread. The idle loop stops only on the very tick:
        // kept off the processor across it, it would count on for years, so
        // the thread is left behind (and the run reported failed) when it
        // misses its tick.
        auto calibrated = std::make_shared<std::atomic<uint64_t>>(0);
        auto counted = std::make_shared<std::atomic<uint64_t>>(0);
        auto target = std::make_shared<std::atomic<uint32_t>>(0);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([monitor, second, calibrated, counted, target, done] {
            calibrated->store(monitor->Calibrate());
            // The idle loop over the same second: from a tick boundary to the
            // tick one second later.
            const uint32_t t0 = static_cast<uint32_t>(tickGet());
            while (static_cast<uint32_t>(tickGet()) == t0) {
            }
            target->store(t0 + 1 + static_cast<uint32_t>(second));
            IdleMonitor::CountUntil(target->load(), *counted);
            done->store(true);
        }).detach();
        // The calibration's second, the idle loop's, and one more to spare.
        const uint64_t giveUp = tick64Get() + 3 * static_cast<uint64_t>(second) + 2;
        while (!done->load() && tick64Get() < giveUp)
            taskDelay(1);
        if (!done->load()) {
            state.SkipWithError("the idle loop missed its tick");
            return;
        }
        calibration += static_cast<double>(calibrated->load());
        idleLoop += static_cast<double>(counted->load());

        const uint64_t c0 = monitor->IdleCount();
        const uint64_t s0 = tick64Get();
        taskDelay(second);
        const uint64_t c1 = monitor->IdleCount();
        const uint64_t s1 = tick64Get();
        idleThread += static_cast<double>(c1 - c0) * second / static_cast<double>(s1 > s0 ? s1 - s0 : 1);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["calibration_loops_per_s"] = calibration / n;
    state.counters["idle_loops_per_s"] = idleLoop / n;
    state.counters["idle_thread_loops_per_s"] = idleThread / n;
    state.counters["vs_calibration"] = calibration > 0 ? idleLoop / calibration : 0;
}
BENCHMARK(BM_IdleLoopVsCalibration)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
