// The stand-in's hot paths against their host peers: low-arena allocation
// against the heap, an uncontended semaphore against std::mutex, a message
// queue round trip against a locked deque, and the tick clock against the
// host's monotonic clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "sim/platform.h"

namespace {

void BM_OvuMemalignFree(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    // Slots start null and are reused in ring order, so a block is freed 64 passes after it was
    // allocated, and the first 64 passes hand ovuFree a null pointer.
    std::vector<void*> live(64, nullptr);  // a small working set, as a pool refill would have
    size_t i = 0;
    for (auto _ : state) {
        ovuFree(live[i]);
        live[i] = ovuMemalign(32, n);
        benchmark::DoNotOptimize(live[i]);
        i = (i + 1) % live.size();
    }
    // Whatever the ring still holds when timing ends is released here, so one size's run leaves
    // nothing behind for the next.
    for (void* p : live) ovuFree(p);
}
BENCHMARK(BM_OvuMemalignFree)->Arg(64)->Arg(4096)->Arg(32768);

void BM_HeapAlignedAllocFree(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<void*> live(64, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        free(live[i]);
        // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100
        // would become 128, while 64, 4096 and 32768 stay as they are.
        live[i] = aligned_alloc(32, (n + 31) / 32 * 32);
        benchmark::DoNotOptimize(live[i]);
        i = (i + 1) % live.size();
    }
    for (void* p : live) free(p);
}
BENCHMARK(BM_HeapAlignedAllocFree)->Arg(64)->Arg(4096)->Arg(32768);

void BM_SemTakeGiveMutex(benchmark::State& state)
{
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    for (auto _ : state) {
        semTake(m, WAIT_FOREVER);
        semGive(m);
    }
    semDelete(m);
}
BENCHMARK(BM_SemTakeGiveMutex);

void BM_StdMutexLockUnlock(benchmark::State& state)
{
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_MsgQSendReceive(benchmark::State& state)
{
    MSG_Q_ID q = msgQCreate(16, 32, MSG_Q_PRIORITY);
    char msg[32] = {}, out[32];
    for (auto _ : state) {
        // One message goes in and comes out per pass, so the 16-message queue holds at most one
        // and NO_WAIT meets neither a full nor an empty queue.
        msgQSend(q, msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL);
        benchmark::DoNotOptimize(msgQReceive(q, out, sizeof out, NO_WAIT));
    }
    msgQDelete(q);
}
BENCHMARK(BM_MsgQSendReceive);

void BM_LockedDequePushPop(benchmark::State& state)
{
    std::mutex m;
    std::deque<std::vector<char>> q;
    char msg[32] = {}, out[32];
    for (auto _ : state) {
        {
            // The inner block drops this guard before the second one locks the same non-recursive
            // mutex; without it the thread would lock a mutex it already holds.
            std::lock_guard<std::mutex> g(m);
            q.emplace_back(msg, msg + sizeof msg);
        }
        std::lock_guard<std::mutex> g(m);
        // Copy before the pop, which destroys the vector that owns these bytes.
        std::copy(q.front().begin(), q.front().end(), out);
        q.pop_front();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LockedDequePushPop);

void BM_TickGet(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(tick64Get());
}
BENCHMARK(BM_TickGet);

void BM_SteadyClockNow(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow);

}  // namespace

BENCHMARK_MAIN();
