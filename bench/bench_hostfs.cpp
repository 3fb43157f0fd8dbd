// Classification of the host's partition-table sectors (and, further down,
// the free-run search over allocation maps), per 512-byte sector,
// beside memcmp of the same sectors against a copy of themselves (the whole
// sector compared, as the whole sector is what the classification may read).
// The sectors are random bytes made into tables that pass the quick tests, so
// that each classification runs its full course. "vs_memcmp" is our rate
// over memcmp's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hostfs/ApplePartitionMap.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/FatBlockParser.h"
#include "hostfs/MasterBootRecord.h"
#include "util/Trace.h"

namespace {

constexpr unsigned kSectors = 4096;
using Clock = std::chrono::steady_clock;

struct Sectors
{
    std::vector<unsigned char> data;
    std::vector<unsigned char> copy;
    const unsigned char* at(unsigned i) const { return data.data() + 512u * i; }
};

void fillRandom(std::vector<unsigned char>& v)
{
    uint32_t x = 0x9E3779B9u;
    for (unsigned char& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
}

void putLe32(unsigned char* p, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// MBRs: random boot code, four ascending entries, the signature.
Sectors mbrSectors()
{
    Sectors s{std::vector<unsigned char>(512u * kSectors), {}};
    fillRandom(s.data);
    for (unsigned i = 0; i < kSectors; ++i) {
        unsigned char* p = s.data.data() + 512u * i;
        for (unsigned n = 0; n < 4; ++n) {
            unsigned char* e = p + 446 + 16 * n;
            e[4] = n == 1 ? 0x0F : 0x83;
            putLe32(e + 8, 2048 + n * 100000 + i);
            putLe32(e + 12, 90000);
        }
        p[510] = 0x55;
        p[511] = 0xAA;
    }
    s.copy = s.data;
    return s;
}

// GPT headers of the supported geometry, random elsewhere.
Sectors gptSectors()
{
    Sectors s{std::vector<unsigned char>(512u * kSectors), {}};
    fillRandom(s.data);
    for (unsigned i = 0; i < kSectors; ++i) {
        unsigned char* p = s.data.data() + 512u * i;
        std::memcpy(p, "EFI PART", 8);
        std::memset(p + 72, 0, 8);
        p[72] = 2;
        putLe32(p + 80, 128);
        putLe32(p + 84, 128);
    }
    s.copy = s.data;
    return s;
}

// APM entries, the type texts of the model and others in turn.
Sectors apmSectors()
{
    static const char* types[] = {"Apple_HFS",          "Apple_HFSX",    "Apple_partition_map", "Apple_Free",
                                  "Apple_Driver_IOKit", "Apple_Boot",    "Apple_UNIX_SVR2",     "Apple_Patches"};
    Sectors s{std::vector<unsigned char>(512u * kSectors), {}};
    fillRandom(s.data);
    for (unsigned i = 0; i < kSectors; ++i) {
        unsigned char* p = s.data.data() + 512u * i;
        p[0] = 'P';
        p[1] = 'M';
        std::memset(p + 48, 0, 32);
        std::memcpy(p + 48, types[i % 8], std::strlen(types[i % 8]));
    }
    s.copy = s.data;
    return s;
}

unsigned classifyMbr(const unsigned char* p)
{
    MasterBootRecord m;
    std::memcpy(&m, p, sizeof m);
    return m.IsFormatted() ? 1 + m.GetNumPartitions() : 0;
}

unsigned classifyGpt(const unsigned char* p)
{
    // Its constructor zeroes all 512 bytes first: one record, read into each time.
    static GptHeader h;
    std::memcpy(&h, p, sizeof h);
    return h.IsFormatted() ? 1 : 0;
}

unsigned classifyApm(const unsigned char* p)
{
    ApmRecord r;
    std::memcpy(&r, p, sizeof r);
    if (!r.IsFormatted())
        return 0;
    return r.GetPartitionType() + (r.IsSystemPartition() ? 16 : 0) + (r.IsValidEntry() ? 32 : 0);
}

template <unsigned (*Classify)(const unsigned char*)>
void classifyBench(benchmark::State& state, const Sectors& s)
{
    Trace::SetEnabled(false);
    // Every sector must pass as built: a sector refused early would flatter us.
    for (unsigned i = 0; i < kSectors; ++i)
        if (Classify(s.at(i)) == 0) {
            state.SkipWithError("a sector was not classified as built");
            return;
        }
    double ours = 0;
    double peer = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (unsigned i = 0; i < kSectors; ++i)
            sum += std::memcmp(s.at(i), s.copy.data() + 512u * i, 512) == 0;
        benchmark::DoNotOptimize(sum);
        const auto t1 = Clock::now();
        for (unsigned i = 0; i < kSectors; ++i)
            sum += Classify(s.at(i));
        benchmark::DoNotOptimize(sum);
        const auto t2 = Clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        ours += q;
        peer += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(q);
    }
    const double n = double(state.iterations()) * kSectors;
    state.counters["sectors_per_s"] = ours > 0 ? n / ours : 0;
    state.counters["memcmp_sectors_per_s"] = peer > 0 ? n / peer : 0;
    state.counters["vs_memcmp"] = ours > 0 ? peer / ours : 0;
}

void BM_MbrIsFormatted(benchmark::State& state)
{
    static const Sectors s = mbrSectors();
    classifyBench<classifyMbr>(state, s);
}

void BM_GptHeaderIsFormatted(benchmark::State& state)
{
    static const Sectors s = gptSectors();
    classifyBench<classifyGpt>(state, s);
}

void BM_ApmRecordClassify(benchmark::State& state)
{
    static const Sectors s = apmSectors();
    classifyBench<classifyApm>(state, s);
}

// Allocation maps: 1 MiB of map blocks of random fill (each bitmap byte all
// busy, all free or random; each FAT entry free or a random chain value),
// every free run of a block found as the scavenger asks for them (4 KiB units,
// one unit per cluster, runs up to 128 units), beside memchr finding every
// zero byte of the same bytes. "vs_memchr" is our rate over memchr's.
constexpr unsigned kMapBlocks = 2048;

std::vector<unsigned char> mapBytes(bool fat)
{
    std::vector<unsigned char> v(512u * kMapBlocks);
    fillRandom(v);
    uint32_t x = 0x2545F491u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    if (fat) {
        for (size_t i = 0; i < v.size(); i += 4)
            if (next() % 2 == 0)
                putLe32(v.data() + i, 0);
    } else {
        for (unsigned char& b : v) {
            const uint32_t r = next() % 4;
            b = r < 2 ? 0xFF : r == 2 ? 0x00 : b;
        }
    }
    return v;
}

uint64_t memchrZeros(const std::vector<unsigned char>& v)
{
    uint64_t n = 0;
    const unsigned char* p = v.data();
    const unsigned char* end = p + v.size();
    while ((p = static_cast<const unsigned char*>(std::memchr(p, 0, size_t(end - p)))) != nullptr) {
        ++n;
        ++p;
    }
    return n;
}

// lbaOf(i) is the LBA of the map's block i.
template <class Parser, class LbaOf>
void mapBench(benchmark::State& state, Parser& parser, const std::vector<unsigned char>& bytes, LbaOf lbaOf)
{
    Trace::SetEnabled(false);
    const uint32_t units = parser.GetNumAllocUnitsInBlock();
    double ours = 0;
    double peer = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        sum += memchrZeros(bytes);
        benchmark::DoNotOptimize(sum);
        const auto t1 = Clock::now();
        for (unsigned b = 0; b < kMapBlocks; ++b) {
            parser.SetAllocBlockAddr(lbaOf(b), bytes.data() + 512u * b);
            uint32_t unit = 0, start = 0, length = 0;
            while (unit < units) {
                parser.GetNextFreeUnitRun(unit, 0, 1, 0, 128, units, start, length);
                if (length == 0)
                    break;
                sum += length;
                unit = start + length;
            }
        }
        benchmark::DoNotOptimize(sum);
        const auto t2 = Clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        ours += q;
        peer += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(q);
    }
    const double mib = double(state.iterations()) * bytes.size() / (1024.0 * 1024.0);
    state.counters["map_MiB_per_s"] = ours > 0 ? mib / ours : 0;
    state.counters["memchr_MiB_per_s"] = peer > 0 ? mib / peer : 0;
    state.counters["vs_memchr"] = ours > 0 ? peer / ours : 0;
}

// A map of kMapBlocks blocks from mapStart, for the parsers that keep it as ranges.
template <class Parser, bool Fat, uint64_t MapStart>
void rangesMapBench(benchmark::State& state)
{
    static const std::vector<unsigned char> bytes = mapBytes(Fat);
    Parser parser;
    LbaRangesList map;
    map.push_back(LbaRange(MapStart, kMapBlocks));
    parser.SetParamsForLbaCalculation(40000, map, 8);
    mapBench(state, parser, bytes, [](unsigned b) { return MapStart + b; });
}

void BM_NtfsFreeUnitRuns(benchmark::State& state) { rangesMapBench<NtfsBitmapBlockParser, false, 100000>(state); }
void BM_Fat32FreeUnitRuns(benchmark::State& state) { rangesMapBench<Fat32BlockParser, true, 2080>(state); }

// 4 KiB blocks, 32768 per group: each group's bitmap is 8 host blocks.
Ext2SuperBlock ext2SuperBlock(uint32_t groups)
{
    Ext2SuperBlock sb;
    std::memset(sb.bytes, 0, sizeof sb.bytes);
    putLe32(sb.bytes + 4, groups * 32768);
    putLe32(sb.bytes + 24, 2);
    putLe32(sb.bytes + 32, 32768);
    return sb;
}

// Copies in groups 0, 1 and the powers of 3, 5 and 7, as mkfs lays them out.
Ext2BitmapLocator makeExt2Locator(uint32_t groups)
{
    const Ext2SuperBlock sb = ext2SuperBlock(groups);
    return Ext2BitmapLocator(0, 4096, sb, [sb, groups](uint32_t, uint64_t lba, uint8_t* d, uint32_t n) {
        const uint32_t first = uint32_t(lba - (4096 + sb.GetBlockOffsetOfGdt())) / 8 * 128;
        for (uint32_t i = 0; i + 32 <= n; i += 32) {
            const uint32_t g = first + i / 32;
            const bool copy = g <= 1 || g == 3 || g == 9 || g == 27 || g == 81 || g == 243 || g == 5 || g == 25 ||
                              g == 125 || g == 7 || g == 49;
            std::memset(d + i, 0, 32);
            if (g < groups)
                putLe32(d + i, g * 32768 + (copy ? sb.GetNumAllocBlocksInBackupSpace() : 0));
        }
        return StatusCode::Success;
    });
}

// The 256 groups whose bitmaps make kMapBlocks blocks.
const Ext2BitmapLocator& ext2Locator()
{
    static const Ext2BitmapLocator locator = makeExt2Locator(kMapBlocks / 8);
    return locator;
}

void BM_Ext2FreeUnitRuns(benchmark::State& state)
{
    static const std::vector<unsigned char> bytes = mapBytes(false);
    Ext2BitmapBlockParser parser;
    parser.SetParamsForLbaCalculation(4096, 8, ext2Locator());
    mapBench(state, parser, bytes, [](unsigned b) { return ext2Locator().GetLba(b); });
}

// IsBitmap of 8-block writes spread over a volume of 128 groups, half of
// them on a bitmap.
void BM_Ext2IsBitmap(benchmark::State& state)
{
    Trace::SetEnabled(false);
    static const Ext2BitmapLocator locator = makeExt2Locator(128);
    std::vector<LbaRange> writes;
    uint32_t x = 12345;
    for (unsigned i = 0; i < 4096; ++i) {
        x = x * 1664525u + 1013904223u;
        const uint64_t group = x % 128;
        const uint64_t lba = i % 2 == 0 ? locator.GetLba(group * 8) - (x >> 28) : 4096 + 8ull * 32768 * group + (x >> 12) % 262144;
        writes.push_back(LbaRange(lba, 8));
    }
    uint64_t hits = 0;
    for (auto _ : state) {
        for (const LbaRange& w : writes) {
            LbaRange part;
            hits += locator.IsBitmap(w, part);
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(writes.size()));
}

}  // namespace

BENCHMARK(BM_NtfsFreeUnitRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ext2FreeUnitRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fat32FreeUnitRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ext2IsBitmap)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MbrIsFormatted)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GptHeaderIsFormatted)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApmRecordClassify)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
