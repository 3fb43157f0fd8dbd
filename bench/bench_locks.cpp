// The lock family against std::shared_mutex in the same run: uncontended
// shared and exclusive take/release, hand-over latency from a releasing task to
// a waiting one, and a transaction tracker's create/commit without journal
// work. The heap counters of the Mutex and Binary pools show whether a lock
// operation had to create a kernel object (it should not).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "pack/J2Manager.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"

namespace {

struct HeapCounters
{
    uint32_t mutexes = ObjectPool<Mutex>::mAllocFromHeap.load();
    uint32_t binaries = ObjectPool<Binary>::mAllocFromHeap.load();

    void report(benchmark::State& state) const
    {
        state.counters["mutexFromHeap"] = ObjectPool<Mutex>::mAllocFromHeap.load() - mutexes;
        state.counters["binaryFromHeap"] = ObjectPool<Binary>::mAllocFromHeap.load() - binaries;
    }
};

// ---------------------------------------------------------------------------
// Uncontended

void BM_LockObjectShared(benchmark::State& state)
{
    LockObject lock("lBench", 0);
    HeapCounters heap;
    for (auto _ : state) {
        lock.LockShared();
        lock.LockRelease();
    }
    heap.report(state);
}

void BM_LockObjectExclusive(benchmark::State& state)
{
    LockObject lock("lBench", 0);
    HeapCounters heap;
    for (auto _ : state) {
        lock.LockExclusive();
        lock.LockRelease();
    }
    heap.report(state);
}

void BM_ExtendingLockObjectShared(benchmark::State& state)
{
    ExtendingLockObject lock("eBench", 0);
    for (auto _ : state) {
        lock.LockShared();
        lock.LockRelease();
    }
}

void BM_ExtendingLockObjectExclusive(benchmark::State& state)
{
    ExtendingLockObject lock("eBench", 0);
    for (auto _ : state) {
        lock.LockExclusive();
        lock.LockRelease();
    }
}

void BM_ReentrantLockObject(benchmark::State& state)
{
    ReentrantLockObject lock("rBench", 0);
    for (auto _ : state) {
        lock.Lock();
        lock.LockRelease();
    }
}

void BM_SharedMutexShared(benchmark::State& state)
{
    std::shared_mutex m;
    for (auto _ : state) {
        m.lock_shared();
        m.unlock_shared();
    }
}

void BM_SharedMutexExclusive(benchmark::State& state)
{
    std::shared_mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}

// ---------------------------------------------------------------------------
// Hand-over: the time from one task's release to the acquisition by the task
// that waits for the lock. The waiter is given time to block first; only the
// hand-over itself is timed.

template <class Ops>
void handOver(benchmark::State& state, Ops& ops)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<int> phase{0};  // 1: partner, go and wait; 2: partner has it; 0: done
    std::atomic<bool> stop{false};
    std::atomic<int64_t> acquiredAt{0};

    std::thread partner([&] {
        for (;;) {
            while (phase.load(std::memory_order_acquire) != 1 && !stop.load(std::memory_order_acquire))
                std::this_thread::yield();
            if (stop.load(std::memory_order_acquire))
                return;
            ops.lockExclusive();
            acquiredAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
            ops.unlock();
            phase.store(0, std::memory_order_release);
        }
    });

    HeapCounters heap;
    for (auto _ : state) {
        ops.lockExclusive();
        phase.store(1, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the partner block
        const int64_t releasedAt = Clock::now().time_since_epoch().count();
        ops.unlock();
        while (phase.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
        const auto ns = std::chrono::nanoseconds(Clock::duration(acquiredAt.load() - releasedAt));
        state.SetIterationTime(std::chrono::duration<double>(ns).count());
    }
    stop.store(true, std::memory_order_release);
    partner.join();
    heap.report(state);
}

struct LockObjectOps
{
    LockObject lock{"lHandOver", 0};
    void lockExclusive() { lock.LockExclusive(); }
    void unlock() { lock.LockRelease(); }
};

struct ExtendingLockObjectOps
{
    ExtendingLockObject lock{"eHandOver", 0};
    void lockExclusive() { lock.LockExclusive(); }
    void unlock() { lock.LockRelease(); }
};

struct SharedMutexOps
{
    std::shared_mutex m;
    void lockExclusive() { m.lock(); }
    void unlock() { m.unlock(); }
};

void BM_LockObjectHandOver(benchmark::State& state)
{
    LockObjectOps ops;
    handOver(state, ops);
}

void BM_ExtendingLockObjectHandOver(benchmark::State& state)
{
    ExtendingLockObjectOps ops;
    handOver(state, ops);
}

void BM_SharedMutexHandOver(benchmark::State& state)
{
    SharedMutexOps ops;
    handOver(state, ops);
}

// ---------------------------------------------------------------------------
// Transaction tracker: create, extend one lock, commit. The journal is loaded
// and finds no set for a read-only tracker, so it does no journal work.

void BM_IOTrackerCreateCommit(benchmark::State& state)
{
    J2Manager::GetInstance()->setPackLoaded(true);
    for (auto _ : state) {
        IOTracker t(IOTracker::READ_ONLY);
        benchmark::DoNotOptimize(t.commit());
    }
    J2Manager::GetInstance()->setPackLoaded(false);
}

void BM_IOTrackerExtendCommit(benchmark::State& state)
{
    J2Manager::GetInstance()->setPackLoaded(true);
    ExtendingLockObject lock("eTracker", 0);
    HeapCounters heap;
    for (auto _ : state) {
        IOTracker t(IOTracker::READ_ONLY);
        lock.LockExclusiveExtending(t);
        lock.LockReleaseExtending();
        benchmark::DoNotOptimize(t.commit());
    }
    heap.report(state);
    J2Manager::GetInstance()->setPackLoaded(false);
}

// The peer: what a tracker-like record with a lock list costs made by hand,
// guarded by a std::shared_mutex.
void BM_SharedMutexWithRecord(benchmark::State& state)
{
    struct Record
    {
        std::atomic<uint32_t> holders{1};
        std::list<void*> locks;
    };
    std::shared_mutex m;
    for (auto _ : state) {
        auto r = std::make_unique<Record>();
        m.lock();
        r->locks.push_back(&m);
        r->locks.pop_front();
        m.unlock();
        benchmark::DoNotOptimize(r.get());
    }
}

}  // namespace

BENCHMARK(BM_LockObjectShared);
BENCHMARK(BM_ExtendingLockObjectShared);
BENCHMARK(BM_SharedMutexShared);
BENCHMARK(BM_LockObjectExclusive);
BENCHMARK(BM_ExtendingLockObjectExclusive);
BENCHMARK(BM_ReentrantLockObject);
BENCHMARK(BM_SharedMutexExclusive);
BENCHMARK(BM_LockObjectHandOver)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_ExtendingLockObjectHandOver)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_SharedMutexHandOver)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_IOTrackerCreateCommit);
BENCHMARK(BM_IOTrackerExtendCommit);
BENCHMARK(BM_SharedMutexWithRecord);

BENCHMARK_MAIN();
