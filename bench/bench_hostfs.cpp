// Classification of the host's partition-table sectors (and, further down,
// the free-run search over allocation maps), per 512-byte sector,
// beside memcmp of the same sectors against a copy of themselves (the whole
// sector compared, as the whole sector is what the classification may read).
// The sectors are random bytes made into tables that pass the quick tests, so
// that each classification runs its full course. "vs_memcmp" is our rate
// over memcmp's. At the end, the pack load of a LUN's GPT partitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/BenchRoot.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/ApplePartitionMap.h"
#include "hostfs/Ext2.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/FatBlockParser.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/PartitionParsing.h"
#include "util/IOTracker.h"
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


// ---- the pack load of a LUN's partitions ----
// A GPT of 128 basic-data partitions of 2048 blocks, each holding an ext3
// superblock (random bytes where the format leaves them free) and its group
// descriptor, on LUN 0 of an array in /dev/shm with the map.
// BM_LoadGptPartitions: LoadPartition and LoadVolume of every entry (per
// partition); vs_read: bare LuAccessor reads of the same four blocks (boot
// sector, the probe and the load of P + 2, the group descriptors) over ours.
// Both check what they found: 128 Ext2/3 volumes, the superblocks' bytes.
// BM_AddRemovePartition: AddPartition and RemovePartition of one entry under
// one transaction each (pairs per second); the locator table and the DST
// are checked after.

constexpr uint32_t kLun = 0;
constexpr uint32_t kParts = 128;
constexpr uint64_t kPartBlocks = 2048;

uint64_t partStart(uint32_t k) { return 2048 + kPartBlocks * k; }

GptRecord entryOf(uint32_t k)
{
    return GptRecord(GptRecord::CommonDataGuid, LE64(partStart(k)), LE64(partStart(k) + kPartBlocks - 1), u"b");
}

std::vector<unsigned char> superBlock(uint32_t k)
{
    std::vector<unsigned char> b(512);
    fillRandom(b);
    b[0] ^= static_cast<unsigned char>(k);
    putLe32(b.data() + 4, kPartBlocks / 8);  // blocks
    putLe32(b.data() + 20, 0);               // first data block
    putLe32(b.data() + 24, 2);               // 4 KiB blocks
    putLe32(b.data() + 32, 32768);           // blocks per group
    b[56] = 0x53;
    b[57] = 0xEF;
    return b;
}

StatusCode put(uint64_t lba, std::vector<unsigned char> b)
{
    return LuAccessor(kLun).Write(DataBuffer{uint32_t(b.size()), b.data()}, lba);
}

struct LoadPrepare
{
    static constexpr const char* area = "hostfs";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_hostfs", 2, 12ull << 30, 1))
            return false;
        Trace::SetEnabled(false);
        std::vector<unsigned char> entries(GptHeader::ExpectedNumRecords * sizeof(GptRecord), 0);
        for (uint32_t k = 0; k < kParts; ++k) {
            const GptRecord e = entryOf(k);
            std::memcpy(entries.data() + k * sizeof e, &e, sizeof e);
        }
        bool ok = put(2, entries) == StatusCode::Success;
        for (uint32_t k = 0; ok && k < kParts; ++k) {
            std::vector<unsigned char> boot(512);
            fillRandom(boot);
            std::memset(boot.data() + 3, 0, 8);    // no OEM id
            std::memset(boot.data() + 82, 0, 8);   // no FAT type text
            std::vector<unsigned char> gd(512, 0);
            putLe32(gd.data(), 2);                 // block bitmap in FS block 2
            ok = put(partStart(k), boot) == StatusCode::Success &&
                 put(partStart(k) + 2, superBlock(k)) == StatusCode::Success &&
                 put(partStart(k) + 8, gd) == StatusCode::Success;
        }
        const GptHeader header(LE64(partStart(kParts)), entries.data(), entries.size());
        ok = ok && put(1, std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(&header),
                                                     reinterpret_cast<const unsigned char*>(&header) + 512)) ==
                       StatusCode::Success;
        PartitionManager::GetInstance()->AddGpt(kLun, header);
        for (uint32_t k = 0; ok && k < kParts; ++k)
            PartitionManager::GetInstance()->AddGptRecord(kLun, k, entryOf(k));
        return ok;
    }
};
using LoadArray = benchroot::SharedArray<LoadPrepare>;

BitmapBlockUpdatesMonitor& monitor() { return *BitmapBlockUpdatesMonitor::GetInstance(); }

// What a load leaves, gone again: the next one starts from a fresh table.
void forgetPartitions()
{
    FltContainer::GetInstance()->LockAndAddFlt(kLun);
    FilesystemManager::GetInstance()->Remove(kLun);
    IOTracker iot(IOTracker::RW);
    AbubContainer* abubs = AbubContainer::GetInstance();
    abubs->LockExtending(iot);
    abubs->RemoveAllAbubs(kLun, iot);
    abubs->LockReleaseExtending();
    (void)AlignmentManager::GetInstance()->LockAndRemoveAllRanges(kLun, iot);
    (void)iot.commit();
    abubs->LockAndEraseAbubs(iot);
}

// The superblock's bytes as the registry holds them, for partition k.
bool superBlockKept(uint32_t k)
{
    const Ext2SuperBlock& sb = FilesystemManager::GetInstance()->GetExt2SuperBlock(kLun, k);
    return std::memcmp(sb.bytes, superBlock(k).data(), 512) == 0;
}

void BM_LoadGptPartitions(benchmark::State& state)
{
    if (!LoadArray::get().usable(state))
        return;
    bool right = true;
    double ours = 0;
    double peer = 0;
    uint64_t loads = 0;
    for (auto _ : state) {
        forgetPartitions();
        IOTracker iot(IOTracker::READ_ONLY);
        const auto t0 = Clock::now();
        {
            partitionparsing::SharedStructureLocks locks(kLun, iot);
            for (uint32_t k = 0; k < kParts; ++k) {
                const GptRecord e = entryOf(k);
                if (monitor().LoadPartition<GptRecord>(kLun, k, e, iot, false) ==
                    BitmapBlockUpdatesMonitor::PartitionSupported)
                    right = monitor().LoadVolume<GptRecord>(kLun, k, e, iot, false) == StatusCode::Success && right;
            }
        }
        (void)iot.commit();
        const auto t1 = Clock::now();
        right = FilesystemManager::GetInstance()->GetNumExt2Volumes(kLun) == kParts && right;
        const auto t2 = Clock::now();
        uint64_t sum = 0;
        for (uint32_t k = 0; k < kParts; ++k)
            for (uint64_t at : {uint64_t(0), uint64_t(2), uint64_t(2), uint64_t(8)}) {
                unsigned char b[512];
                right = LuAccessor(kLun).Read(DataBuffer{512, b}, partStart(k) + at) == StatusCode::Success && right;
                sum += at == 2 ? b[56] : 0;
            }
        const auto t3 = Clock::now();
        right = sum == uint64_t(kParts) * 2 * 0x53 && right;
        for (uint32_t k = 0; right && k < kParts; k += 17)
            right = superBlockKept(k);
        ours += std::chrono::duration<double>(t1 - t0).count();
        peer += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ++loads;
    }
    if (!right)
        state.SkipWithError("a load or a read found other than was written");
    state.SetItemsProcessed(int64_t(loads * kParts));
    state.counters["vs_read"] = ours > 0 ? peer / ours : 0;
}

void BM_AddRemovePartition(benchmark::State& state)
{
    if (!LoadArray::get().usable(state))
        return;
    forgetPartitions();
    constexpr uint32_t kPartition = 200;
    const GptRecord e(GptRecord::CommonDataGuid, LE64(0x100000), LE64(0x100000 + 999), u"n");
    uint64_t pairs = 0;
    for (auto _ : state) {
        LockObject::ExclusiveLockInstance hold(&monitor().SerialisingLock());
        IOTracker iot(IOTracker::READ_ONLY);
        {
            partitionparsing::SharedStructureLocks locks(kLun, iot);
            monitor().AddPartition<GptRecord>(kLun, kPartition, e, iot, false);
            monitor().RemovePartition<GptRecord>(kLun, kPartition, e, iot, false);
        }
        (void)iot.commit();
        ++pairs;
    }
    FltContainer* c = FltContainer::GetInstance();
    c->LockShared();
    Flt* flt = c->GetFlt(kLun);
    flt->LockShared();
    const bool gone = flt->FindFirstByRoleAndPartitionNum(FltRecord::PartitionBootSectorRole, kPartition) == flt->End();
    flt->LockRelease();
    c->LockRelease();
    bool inDst = false;
    for (const LbaRange& r :
         DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(kLun)->GetRanges())
        inDst = inDst || (r.start <= 0x100000 && r.GetEnd() >= 0x100000 + 1000);
    if (!gone || !inDst)
        state.SkipWithError("the pairs left the tables other than one removal would");
    state.SetItemsProcessed(int64_t(pairs));
}

}  // namespace

BENCHMARK(BM_LoadGptPartitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddRemovePartition)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NtfsFreeUnitRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ext2FreeUnitRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fat32FreeUnitRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ext2IsBitmap)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MbrIsFormatted)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GptHeaderIsFormatted)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApmRecordClassify)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
