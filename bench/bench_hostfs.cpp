// Classification of the host's partition-table sectors, per 512-byte sector,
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

}  // namespace

BENCHMARK(BM_MbrIsFormatted)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GptHeaderIsFormatted)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApmRecordClassify)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
