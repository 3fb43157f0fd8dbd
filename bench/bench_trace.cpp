// Traces and object pools on their hot paths, each beside its peer in the same
// run: a trace that is off against a bare counter loop (it should cost about
// one test), the formatting an off trace avoids (snprintf), and a pool's
// new/delete against the general heap's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <new>

#include "include/ObjectPool.h"
#include "util/Trace.h"

namespace {

Trace benchOffTrace("bench", "vrbh", "flow", false);

void BM_BareLoop(benchmark::State& state)
{
    unsigned value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        ++value;
    }
}
BENCHMARK(BM_BareLoop);

void BM_OffTraceGuarded(benchmark::State& state)
{
    unsigned value = 0;
    for (auto _ : state) {
        if (Trace::IsEnabled() && benchOffTrace.IsTracing())
            benchOffTrace << "value " << value << " at " << &value << std::endl;
        benchmark::DoNotOptimize(value);
        ++value;
    }
}
BENCHMARK(BM_OffTraceGuarded);

void BM_OffTraceInsertion(benchmark::State& state)
{
    unsigned value = 0;
    for (auto _ : state) {
        benchOffTrace << "value " << value << '\n';
        benchmark::DoNotOptimize(value);
        ++value;
    }
}
BENCHMARK(BM_OffTraceInsertion);

void BM_OffTracef(benchmark::State& state)
{
    unsigned value = 0;
    for (auto _ : state) {
        tracef(benchOffTrace, "value %u at %p\n", value, static_cast<void*>(&value));
        ++value;
    }
}
BENCHMARK(BM_OffTracef);

// What an off trace does not do.
void BM_SnprintfPeer(benchmark::State& state)
{
    char buffer[256];
    unsigned value = 0;
    for (auto _ : state) {
        std::snprintf(buffer, sizeof buffer, "value %u at %p\n", value, static_cast<void*>(&value));
        benchmark::DoNotOptimize(buffer);
        ++value;
    }
}
BENCHMARK(BM_SnprintfPeer);

struct PooledObject : ObjectPool<PooledObject> {
    char payload[120];
};

struct HeapObject {
    char payload[128];
};

void BM_PoolNewDelete(benchmark::State& state)
{
    if (PooledObject::mPoolEntries == 0)
        PooledObject::CreatePool(64, nullptr);
    const uint32_t heapBefore = PooledObject::mAllocFromHeap.load();
    for (auto _ : state) {
        PooledObject* p = new PooledObject;
        benchmark::DoNotOptimize(p);
        delete p;
    }
    state.counters["fromHeap"] = PooledObject::mAllocFromHeap.load() - heapBefore;
}
BENCHMARK(BM_PoolNewDelete);

void BM_HeapNewDeletePeer(benchmark::State& state)
{
    for (auto _ : state) {
        HeapObject* p = new (std::align_val_t(32)) HeapObject;
        benchmark::DoNotOptimize(p);
        ::operator delete(p, std::align_val_t(32));
    }
}
BENCHMARK(BM_HeapNewDeletePeer);

} // namespace

BENCHMARK_MAIN();
