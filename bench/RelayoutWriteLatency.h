// The 4 KiB host write latency to a zone, idle and while its relayout copies
// it into ZoneOne, in the same run: every write to the zone under relayout
// waits for a chunk it touches and is mirrored into ZoneOne. Part of
// bench_relayout, which owns the array, the zone and the relayout.
// "us_idle" and "us_copy" are the mean microseconds of one write; "vs_idle"
// is the write rate during the copy over the idle rate.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "buffers/DataWindow.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace relayoutlatency {

constexpr uint32_t kWrite = 4096;
// Writes land in the zone's first bytes, where the copy starts.
constexpr uint32_t kSpan = 64u << 20;
constexpr unsigned kIdleWrites = 400;
constexpr unsigned kMaxCopyWrites = 2000;

// One 4 KiB write at a random 4 KiB offset of the span; its microseconds,
// or a negative value when it failed.
inline double timedWrite(uint32_t zone, std::mt19937& gen, DataWindow& data)
{
    const uint32_t offset = static_cast<uint32_t>(gen() % (kSpan / kWrite)) * kWrite;
    IOTracker t(IOTracker::RW);
    const auto start = std::chrono::steady_clock::now();
    const StatusCode sc = ZoneManager::GetInstance()->WriteData(zone, offset, data, t);
    const auto end = std::chrono::steady_clock::now();
    t.lockRelease();
    if (sc != StatusCode::Success)
        return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// The mean of up to `most` writes while keepGoing() holds; 0 when none ran.
inline double meanMicros(uint32_t zone, unsigned most, const std::function<bool()>& keepGoing, std::mt19937& gen,
                         DataWindow& data, bool& failed)
{
    double total = 0;
    unsigned n = 0;
    while (n < most && keepGoing()) {
        const double us = timedWrite(zone, gen, data);
        if (us < 0) {
            failed = true;
            return 0;
        }
        total += us;
        ++n;
    }
    return n ? total / n : 0;
}

// startCopy begins the zone's relayout on another task; copyRunning tells
// whether its copy still runs; finish waits for the relayout to end.
inline void writeLatency(benchmark::State& state, uint32_t zone, const std::function<void()>& startCopy,
                         const std::function<bool()>& copyRunning, const std::function<void()>& finish)
{
    DataWindow data(kWrite, 0, kWrite);
    data.PatternFill(0x5EED1234);
    std::mt19937 gen(17);
    double idle = 0;
    double copying = 0;
    for (auto _ : state) {
        bool failed = false;
        idle = meanMicros(zone, kIdleWrites, [] { return true; }, gen, data, failed);
        startCopy();
        copying = meanMicros(zone, kMaxCopyWrites, copyRunning, gen, data, failed);
        finish();
        if (failed) {
            state.SkipWithError("a 4 KiB write failed");
            return;
        }
        if (copying == 0) {
            state.SkipWithError("the copy ended before a write ran beside it");
            return;
        }
    }
    state.counters["us_idle"] = idle;
    state.counters["us_copy"] = copying;
    state.counters["vs_idle"] = idle / copying;
}

}  // namespace relayoutlatency
