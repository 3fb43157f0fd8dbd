// CRC-32 throughput of both variants against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/CRC.h"

namespace {

// Fills n bytes from a fixed start value, so every benchmark of a given size works on identical
// data. Each byte is the top 8 bits of the generator's state, because the low bits of such a
// generator repeat quickly; the first byte is 60.
std::vector<unsigned char> filled(size_t n)
{
    std::vector<unsigned char> v(n);
    uint32_t x = 1;
    for (unsigned char& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

void BM_GetCRC(benchmark::State& state)
{
    const auto data = filled(static_cast<size_t>(state.range(0)));
    // Called ahead of the loop, which keeps its cost out of the timing.
    InitCRC();
    for (auto _ : state)
        benchmark::DoNotOptimize(GetCRC(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GetGPTCRC(benchmark::State& state)
{
    const auto data = filled(static_cast<size_t>(state.range(0)));
    InitCRC();
    for (auto _ : state)
        benchmark::DoNotOptimize(GetGPTCRC(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state)
{
    const auto data = filled(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> dest(data.size());
    for (auto _ : state) {
        std::memcpy(dest.data(), data.data(), data.size());
        // Makes the compiler assume dest is read, so the copy cannot be dropped as dead.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

// All three use 4 KiB and 1 MiB, so rates compare size by size.
BENCHMARK(BM_GetCRC)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_GetGPTCRC)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
