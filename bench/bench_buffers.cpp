// The buffer layer beside its plain peers, in the same run:
// - building and walking a window over 1 MiB in 32 KiB blocks, beside allocating,
//   walking and freeing 32 heap blocks of 32 KiB;
// - cropping a window into 4 KiB pieces and splicing them back, beside copying the
//   same bytes with memcpy (what the windows spare);
// - taking and giving back blocks of a MemoryPool and 32 KiB slots of the object
//   pool, beside new/delete and malloc/free of the same size.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffers/DataWindow.h"
#include "buffers/MemoryBlock.h"
#include "buffers/MemoryPool.h"

namespace {

// The unit that all allocation benchmarks here share: 1 MiB / 32 KiB = 32 blocks, which is also
// the larger Arg of the pool, slot, new and malloc runs.
constexpr uint32_t kBlock = 32768;
constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kBlocks = kMiB / kBlock;

void CreatePools()
{
    // The benchmark library calls a benchmark function several times while it settles on an
    // iteration count, and several functions here call this one, so the pools must be made on the
    // first call only. The flag is plain because no benchmark here asks for more than one thread.
    static bool done = false;
    if (done)
        return;
    done = true;
    ObjectPool<MemoryBlock>::CreatePool(64, nullptr);
    ObjectPool<DataStore>::CreatePool(256, nullptr);
    ObjectPool<DataWindow::DataPane>::CreatePool(4096, nullptr);
}

// Steps pane by pane: begin and GetNext set data and len for the current pane, and one byte of
// each is read so that the memory is really reached. The returned sum keeps the walk from being
// optimized away.
uint64_t WalkWindow(DataWindow& w)
{
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint64_t sum = 0;
    for (DataWindow::iterator it = w.begin(data, len), e = w.end(); it != e; it.GetNext(data, len))
        sum += len + data[0];
    return sum;
}

void BM_WindowBuildAndWalk_1MiB(benchmark::State& state)
{
    CreatePools();
    for (auto _ : state) {
        // Declared inside the loop so that building and destroying the window are timed along with
        // the walk.
        DataWindow w(kMiB, 0, kMiB);
        benchmark::DoNotOptimize(WalkWindow(w));
    }
    // A nominal rate: a full 1 MiB is counted per iteration although the walk reads one byte per
    // pane.
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_WindowBuildAndWalk_1MiB);

void BM_HeapBlocksBuildAndWalk_1MiB(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<uint8_t*> blocks;
        // Spares the vector from regrowing, leaving one pointer array per iteration beside the 32
        // block allocations.
        blocks.reserve(kBlocks);
        for (uint32_t i = 0; i < kBlocks; ++i)
            blocks.push_back(static_cast<uint8_t*>(std::malloc(kBlock)));
        uint64_t sum = 0;
        for (uint8_t* b : blocks)
            sum += kBlock + b[0];
        benchmark::DoNotOptimize(sum);
        for (uint8_t* b : blocks)
            std::free(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_HeapBlocksBuildAndWalk_1MiB);

void BM_WindowWalk_1MiB(benchmark::State& state)
{
    CreatePools();
    // Built once outside the loop, so only the walk is timed.
    DataWindow w(kMiB, 0, kMiB);
    for (auto _ : state)
        benchmark::DoNotOptimize(WalkWindow(w));
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_WindowWalk_1MiB);

// 1 MiB cut into 4 KiB pieces (256 crops, 8 of them cutting a block's pane
// in two) and joined again into one window.
void BM_WindowCropAndSplice_1MiB(benchmark::State& state)
{
    CreatePools();
    DataWindow source(kMiB, 0, kMiB);
    for (auto _ : state) {
        // Cropping consumes the window, so each iteration works on a copy and source stays at 1
        // MiB.
        DataWindow work(source);
        DataWindow joined;
        // 1 MiB / 4096 = 256 turns with no remainder, eight for each 32 KiB.
        while (work.GetLength() > 0) {
            DataWindow piece;
            work.cropFront(piece, 4096);
            joined.add(piece);
        }
        benchmark::DoNotOptimize(joined.GetLength());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_WindowCropAndSplice_1MiB);

void BM_MemcpyInPieces_1MiB(benchmark::State& state)
{
    // Filling both vectors here touches their pages before timing starts.
    std::vector<uint8_t> from(kMiB, 1), to(kMiB);
    for (auto _ : state) {
        for (uint32_t off = 0; off < kMiB; off += 4096)
            std::memcpy(to.data() + off, from.data() + off, 4096);
        // Makes the compiler treat the copied bytes as observed; without it the copies could be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_MemcpyInPieces_1MiB);

void BM_MemoryPoolGetReturn(benchmark::State& state)
{
    CreatePools();
    // Static, so repeated calls and both Args reuse one pool and its construction stays outside
    // the timed loop.
    static MemoryPool pool("BenchMemPool", 64, kBlock);
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        DataStore* s = pool.GetBlocks(n);
        benchmark::DoNotOptimize(s->GetLength());
        s->DecRef();
    }
    // Counts blocks rather than calls, so the runs with 1 and 32 compare per block.
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_MemoryPoolGetReturn)->Arg(1)->Arg(32);

void BM_SlotStoreGetReturn(benchmark::State& state)
{
    CreatePools();
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        bool uncached = false;
        // One store covers all n slots, 1 MiB for n = 32, whereas the heap peers make n separate
        // allocations. It is released through DecRef, not delete.
        DataStore* s = new DataStore(n * kBlock, uncached);
        benchmark::DoNotOptimize(s->GetLength());
        s->DecRef();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_SlotStoreGetReturn)->Arg(1)->Arg(32);

void BM_NewDelete32KiB(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t*> blocks(n);
    for (auto _ : state) {
        // All n blocks are held before the first is freed, so the allocator cannot serve the round
        // by recycling a single block.
        for (auto& b : blocks)
            b = new uint8_t[kBlock];
        benchmark::DoNotOptimize(blocks.data());
        for (auto& b : blocks)
            delete[] b;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_NewDelete32KiB)->Arg(1)->Arg(32);

void BM_MallocFree32KiB(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    std::vector<void*> blocks(n);
    for (auto _ : state) {
        for (auto& b : blocks)
            b = std::malloc(kBlock);
        // Exposes the pointers to the optimizer as used, so the malloc and free pairs are not
        // removed.
        benchmark::DoNotOptimize(blocks.data());
        for (auto& b : blocks)
            std::free(b);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_MallocFree32KiB)->Arg(1)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
