// The range cache beside its plain peers, in the same run, with 1 and 8 tasks
// (each task on a set of its own, so only the cache's own locks are shared):
// - a lookup that hits: lock, look up, copy the 4 KiB out and unlock, beside a
//   memcpy of the same 4 KiB;
// - a lookup that misses through to the medium (a file): lock, read through,
//   copy out, unlock and invalidate again, beside a pread of the same bytes;
// - lookups that miss with the pool's LRU full, so that every read first
//   evicts, beside the same preads.
// The hit prints vs_pread, its bytes per second over those of a pread of the
// same 4 KiB from the page cache with as many tasks (BM_PreadPeer_Hit, run just
// before it), and with 8 tasks vs_one_thread, its total over that of 1 task.
// Each loop's last copy, the cache's and pread's, is checked against the
// medium's pattern.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/buffers/FileRangeCache.h"
#include "util/IOTracker.h"

namespace {

using cachetest::FileRangeCache;
using cachetest::kElement;

constexpr uint32_t kSets = 8;         // one per task
constexpr uint32_t kRange = 8;        // elements per lookup: 4 KiB
constexpr uint32_t kHitSpan = 512;    // elements cached per set
constexpr uint32_t kEvictSpan = 4096; // elements read per set, 128 times the small pool
constexpr uint32_t kSmallPool = 256;

void CreatePools()
{
    static bool done = [] {
        ObjectPool<CacheRangeTracker::CacheRangeObject>::CreatePool(8000, nullptr);
        ObjectPool<CacheTrackerObject>::CreatePool(4000, nullptr);
        ObjectPool<DataStore>::CreatePool(8192, nullptr);
        ObjectPool<DataWindow::DataPane>::CreatePool(8192, nullptr);
        return true;
    }();
    (void)done;
}

std::string MediumPath(const char* name)
{
    return (std::filesystem::temp_directory_path() /
            (std::string("bench_cache_") + name + "_" + std::to_string(::getpid())))
        .string();
}

// A cache over its own file; the file goes when the process ends.
struct Medium
{
    Medium(const char* name, uint32_t poolBlocks, uint32_t elements)
        : path(MediumPath(name)),
          cache(std::make_unique<FileRangeCache>("lBENCHLock", poolBlocks, path, kSets, elements))
    {
    }
    ~Medium()
    {
        cache.reset();
        std::filesystem::remove(path);
    }
    std::string path;
    std::unique_ptr<FileRangeCache> cache;
};

Medium& HitMedium()
{
    CreatePools();
    static Medium m("hit", kSets * kHitSpan * 2, kHitSpan);
    static bool seeded = [] {
        for (uint32_t set = 0; set < kSets; ++set)
            for (uint64_t base = 0; base < kHitSpan; base += kRange) {
                IOTracker iot(IOTracker::READ_ONLY);
                CacheTrackerObject* cto = nullptr;
                m.cache->LockAndLookupRange(set, base, kRange, cto, iot, 0);
                m.cache->UnlockRange(*cto);
            }
        return true;
    }();
    (void)seeded;
    return m;
}

Medium& MissMedium()
{
    CreatePools();
    static Medium m("miss", kSets * kHitSpan * 2, kHitSpan);
    return m;
}

Medium& EvictMedium()
{
    CreatePools();
    static Medium m("evict", kSmallPool, kEvictSpan);
    return m;
}

// Bytes per second of the benchmarks of this run, all tasks together, by name
// and number of tasks: the peers of the ratios.
class RateBook
{
public:
    using Key = std::pair<std::string, int>;

    // Each task adds its own rate once its loop is done; the first task clears
    // what an earlier (trial) run of the same benchmark left.
    void begin(const benchmark::State& state, const char* name)
    {
        if (state.thread_index() == 0) {
            std::lock_guard<std::mutex> g(m_m);
            m_rates[{name, state.threads()}] = 0;
        }
    }
    void add(const benchmark::State& state, const char* name, double rate)
    {
        std::lock_guard<std::mutex> g(m_m);
        m_rates[{name, state.threads()}] += rate;
    }
    double get(const char* name, int threads)
    {
        std::lock_guard<std::mutex> g(m_m);
        auto found = m_rates.find({name, threads});
        return found != m_rates.end() ? found->second : 0;
    }

private:
    std::mutex m_m;
    std::map<Key, double> m_rates;
};

RateBook& Rates()
{
    static RateBook book;
    return book;
}

using Clock = std::chrono::steady_clock;

// This task's bytes per second over a loop that began at start.
double TaskRate(const benchmark::State& state, Clock::time_point start)
{
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return elapsed > 0 ? double(state.iterations()) * kRange * kElement / elapsed : 0;
}

// A ratio of totals from each task's share: averaged over the tasks, the
// shares add up to ours over the peer's.
void SetRatio(benchmark::State& state, const char* counter, double taskRate, double peerTotal)
{
    if (peerTotal > 0)
        state.counters[counter] =
            benchmark::Counter(taskRate * state.threads() / peerTotal, benchmark::Counter::kAvgThreads);
}

void CopyOut(DataWindow& window, uint8_t* out)
{
    DataBuffer buf{window.GetLength(), out};
    window.Read(buf);
}

// Lock, look up, copy out and unlock kRange elements at a time, walking span
// elements of the task's set; invalidateAfter makes every lookup miss again.
void RunLookups(benchmark::State& state, FileRangeCache& cache, uint32_t span,
                bool invalidateAfter)
{
    const uint32_t set = static_cast<uint32_t>(state.thread_index()) % kSets;
    std::vector<uint8_t> out(kRange * kElement);
    uint64_t base = 0;
    uint64_t last = 0;
    for (auto _ : state) {
        IOTracker iot(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        if (cache.LockAndLookupRange(set, base, kRange, cto, iot, 0) != StatusCode::Success) {
            state.SkipWithError("lookup failed");
            break;
        }
        CopyOut(cto->mWindow, out.data());
        cache.UnlockRange(*cto);
        if (invalidateAfter)
            cache.InvalidateRange(set, base, kRange, iot);
        benchmark::DoNotOptimize(out.data());
        last = base;
        base = (base + kRange) % span;
    }
    if (state.iterations() > 0 && out != cachetest::PatternBytes(set, last, kRange))
        state.SkipWithError("the lookup copied other bytes than the medium holds");
    state.SetBytesProcessed(int64_t(state.iterations()) * kRange * kElement);
}

// A pread of the bytes the hit copies out, from the hit medium's file (in the
// page cache, as the medium was read in whole when the cache was seeded).
void PreadLoop(benchmark::State& state, FileRangeCache& cache, uint32_t span)
{
    const uint32_t set = static_cast<uint32_t>(state.thread_index()) % kSets;
    std::vector<uint8_t> out(kRange * kElement);
    uint64_t base = 0;
    uint64_t last = 0;
    for (auto _ : state) {
        const off_t at = static_cast<off_t>((set * cachetest::kSetSpan + base) * kElement);
        if (::pread(cache.Fd(), out.data(), out.size(), at) != static_cast<ssize_t>(out.size())) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        last = base;
        base = (base + kRange) % span;
    }
    if (state.iterations() > 0 && out != cachetest::PatternBytes(set, last, kRange))
        state.SkipWithError("pread read other bytes than the medium holds");
    state.SetBytesProcessed(int64_t(state.iterations()) * kRange * kElement);
}

void BM_PreadPeer_Hit(benchmark::State& state)
{
    FileRangeCache& cache = *HitMedium().cache;
    Rates().begin(state, "pread");
    const Clock::time_point start = Clock::now();
    PreadLoop(state, cache, kHitSpan);
    Rates().add(state, "pread", TaskRate(state, start));
}
BENCHMARK(BM_PreadPeer_Hit)->Threads(1)->Threads(8)->UseRealTime();

void BM_CacheLookupHit(benchmark::State& state)
{
    FileRangeCache& cache = *HitMedium().cache;
    Rates().begin(state, "hit");
    const Clock::time_point start = Clock::now();
    RunLookups(state, cache, kHitSpan, false);
    const double rate = TaskRate(state, start);
    Rates().add(state, "hit", rate);
    SetRatio(state, "vs_pread", rate, Rates().get("pread", state.threads()));
    if (state.threads() > 1)
        SetRatio(state, "vs_one_thread", rate, Rates().get("hit", 1));
}
BENCHMARK(BM_CacheLookupHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_MemcpyPeer(benchmark::State& state)
{
    std::vector<uint8_t> in(kRange * kElement, 0x5A);
    std::vector<uint8_t> out(kRange * kElement);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRange * kElement);
}
BENCHMARK(BM_MemcpyPeer)->Threads(1)->Threads(8)->UseRealTime();

void BM_CacheLookupMiss(benchmark::State& state)
{
    RunLookups(state, *MissMedium().cache, kHitSpan, true);
}
BENCHMARK(BM_CacheLookupMiss)->Threads(1)->Threads(8)->UseRealTime();

void BM_CacheLookupEvicting(benchmark::State& state)
{
    RunLookups(state, *EvictMedium().cache, kEvictSpan, false);
}
BENCHMARK(BM_CacheLookupEvicting)->Threads(1)->Threads(8)->UseRealTime();

// The same bytes read straight from the same file.
template <uint32_t Span>
void BM_PreadPeer(benchmark::State& state)
{
    PreadLoop(state, Span == kEvictSpan ? *EvictMedium().cache : *MissMedium().cache, Span);
}
BENCHMARK(BM_PreadPeer<kHitSpan>)->Name("BM_PreadPeer_Miss")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PreadPeer<kEvictSpan>)->Name("BM_PreadPeer_Evicting")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
