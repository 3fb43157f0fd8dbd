// The idle monitor's idle loop against its calibration loop, in the same run:
// the monitor turns idle loops into idle time at the calibrated rate, so an
// idle iteration must cost what a calibration one did (vs_calibration near 1
// on an otherwise idle machine). Part of the utilisation daemon's bench.
#include <benchmark/benchmark.h>

#include <cstdint>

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
    double idle = 0;
    for (auto _ : state) {
        // The calibration counts on this thread (the idle one keeps counting
        // on another processor meanwhile), then this thread sleeps a second
        // while only the idle thread counts.
        calibration += static_cast<double>(monitor->Calibrate());
        const uint64_t c0 = monitor->IdleCount();
        const uint64_t t0 = tick64Get();
        taskDelay(second);
        const uint64_t c1 = monitor->IdleCount();
        const uint64_t t1 = tick64Get();
        idle += static_cast<double>(c1 - c0) * second / static_cast<double>(t1 > t0 ? t1 - t0 : 1);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["calibration_loops_per_s"] = calibration / n;
    state.counters["idle_loops_per_s"] = idle / n;
    state.counters["vs_calibration"] = calibration > 0 ? idle / calibration : 0;
}
BENCHMARK(BM_IdleLoopVsCalibration)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
