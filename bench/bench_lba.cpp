// LbaRangesList with 10,000 ranges: coalescing insert in random order and
// position look-ups, beside plain std::map / std::vector equivalents.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "include/LbaRange.h"

namespace {

// Every benchmark builds its input from the same two seeded generators, so the list and its
// baselines work on identical ranges and queries. The insert pair rebuilds its container inside
// the timed loop, so construction and destruction count too. The look-up benchmarks fill theirs
// once beforehand and time only the queries. Rates are reported per range inserted or per block
// looked up.
constexpr unsigned kRanges = 10000;

// Non-touching ranges [8k, 8k + 4) in a fixed shuffled order.
std::vector<LbaRange> shuffledRanges()
{
    std::vector<LbaRange> v;
    v.reserve(kRanges);
    for (uint64_t k = 0; k < kRanges; ++k)
        v.emplace_back(k * 8, 4);
    std::mt19937_64 rng(42);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// Each value falls inside a stored range: k * 8 picks the start and the remainder 0 to 3 stays
// within its 4 blocks. Look-ups therefore always hit, and the not-found path is not measured.
std::vector<uint64_t> lookupBlocks()
{
    std::vector<uint64_t> v(1024);
    std::mt19937_64 rng(7);
    for (uint64_t& b : v)
        b = (rng() % kRanges) * 8 + rng() % 4;
    return v;
}

void BM_ListInsert(benchmark::State& state)
{
    const auto ranges = shuffledRanges();
    for (auto _ : state) {
        LbaRangesList list;
        for (const LbaRange& r : ranges)
            list.insert(r);
        benchmark::DoNotOptimize(list.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRanges);
}

// Baseline: a map keyed by start, coalescing with the neighbours on insert.
void BM_MapInsert(benchmark::State& state)
{
    const auto ranges = shuffledRanges();
    for (auto _ : state) {
        std::map<uint64_t, uint64_t> map; // start -> exclusive end
        for (const LbaRange& r : ranges) {
            uint64_t s = r.start;
            uint64_t e = r.start + r.numBlocks;
            // upper_bound gives the first range starting after s, so only its predecessor can
            // begin at or before s and still reach it. The >= also accepts a range ending exactly
            // at s, so touching ranges merge.
            auto it = map.upper_bound(s);
            if (it != map.begin() && std::prev(it)->second >= s)
                --it;
            // Absorbs each range that overlaps or touches [s, e), widening both ends before the
            // single emplace. With this input the gaps of 4 blocks keep the body from running,
            // leaving 10000 entries.
            while (it != map.end() && it->first <= e) {
                s = std::min(s, it->first);
                e = std::max(e, it->second);
                it = map.erase(it);
            }
            map.emplace(s, e);
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRanges);
}

void BM_ListPositionOfLba(benchmark::State& state)
{
    LbaRangesList list;
    for (const LbaRange& r : shuffledRanges())
        list.insert(r);
    const auto blocks = lookupBlocks();
    for (auto _ : state)
        for (uint64_t b : blocks)
            benchmark::DoNotOptimize(list.GetPositionOfLbaInOverallRange(b));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blocks.size()));
}

void BM_ListLbaFromPosition(benchmark::State& state)
{
    LbaRangesList list;
    for (const LbaRange& r : shuffledRanges())
        list.insert(r);
    // The largest block is 9999 * 8 + 3 = 79995, and half of it, 39997, is below the 40000 blocks
    // stored.
    const auto blocks = lookupBlocks(); // reused as positions below the total
    for (auto _ : state)
        for (uint64_t p : blocks)
            benchmark::DoNotOptimize(list.GetLBAFromPositionInRange(p / 2));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blocks.size()));
}

// Baseline: a sorted vector with running counts, searched by bisection.
void BM_VectorPositionOfLba(benchmark::State& state)
{
    std::vector<LbaRange> sorted = shuffledRanges();
    std::sort(sorted.begin(), sorted.end(), [](const LbaRange& a, const LbaRange& b) { return a.start < b.start; });
    // Must be filled after the sort, since before[i] counts the blocks in all ranges with lower
    // starts.
    std::vector<uint64_t> before(sorted.size());
    uint64_t sum = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
        before[i] = sum;
        sum += sorted[i].numBlocks;
    }
    const auto blocks = lookupBlocks();
    for (auto _ : state) {
        for (uint64_t b : blocks) {
            // For b = 26 this finds the range at 32; stepping back gives [24, 28) at index 3, so
            // pos = 12 + 2 = 14.
            auto it = std::upper_bound(sorted.begin(), sorted.end(), b,
                                       [](uint64_t lba, const LbaRange& r) { return lba < r.start; });
            uint32_t pos = LbaRangesList::LbaNotInThisRange;
            if (it != sorted.begin()) {
                --it;
                if (b < it->start + it->numBlocks)
                    pos = static_cast<uint32_t>(before[static_cast<size_t>(it - sorted.begin())] + (b - it->start));
            }
            benchmark::DoNotOptimize(pos);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blocks.size()));
}

} // namespace

BENCHMARK(BM_ListInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPositionOfLba);
BENCHMARK(BM_ListLbaFromPosition);
BENCHMARK(BM_VectorPositionOfLba);

BENCHMARK_MAIN();
