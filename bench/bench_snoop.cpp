// The snooping monitor on the host write path, each against its peer in the
// same run on an array started in /dev/shm with the map and one LUN whose
// locator table is fresh (the two LUN-level records):
// BM_RandomWrite4K: 4 KiB writes of random bytes at random 4 KiB blocks above
//   the metadata, 32 in flight, through the in-process host and the top end
//   (IOPS); vs_nosnoop: our rate over the rate of the same writes with the
//   monitor bypassed (translation only). Both read back what they wrote.
// BM_CheckAndAdjust: PartitionsCheckAndAdjust of writes above LBA 64 from 10
//   threads (ns per call); vs_translate: GetAdjustedLba alone over ours. Both
//   sum the LBAs they give and must agree; "perf" must then show no sample of
//   the serialising lock.
// BM_AllocMapWrites: 4 KiB writes of random bytes over the first FAT of a
//   FAT32 volume and over an NTFS volume's $Bitmap, 32 in flight, each checked
//   and flagged as its tag goes (ms); vs_noalloc: the same writes (the same
//   bytes, sizes and order) at blocks of the LUN outside every volume over
//   ours. Both read back what they wrote, and the two update bitmaps must hold
//   flags.
// BM_LoadLun: the monitor's whole pack load of 16 LUNs: 1 to 15 each an MBR with
//   one NTFS volume, 0 with those two volumes, 4 times (ms per LUN
//   loaded); vs_reads: LuAccessor reads of the blocks that load reads (blocks
//   0 and 1, the boot sectors, the $Bitmap records) over ours, whose bytes must
//   equal what was written.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/BenchHostWrite.h"
#include "bench/BenchRoot.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "sim/HostLink.h"
#include "system/SystemManager.h"

namespace {


constexpr uint32_t kThreads = 10;
constexpr uint32_t kPerThread = 200000;
constexpr int kWait = 60000;
constexpr uint32_t kNtfsLuns = 15;  // LUNs 1 to 15, for the load


struct Prepare
{
    static constexpr const char* area = "snoop";
    static bool start(const std::string& root)
    {
        const bool ok = benchroot::startArrayWithMap(root, "bench_snoop", 2, 32ull << 30, 1 + kNtfsLuns) &&
                        HRManager::GetInstance()->isMediaReady();
        std::atexit([] { SystemManager::GetInstance()->drainHostWrites(); });
        return ok;
    }
};
using Array = benchroot::SharedArray<Prepare>;

BitmapBlockUpdatesMonitor& monitor() { return *BitmapBlockUpdatesMonitor::GetInstance(); }

// The writes, 32 in flight; the elapsed time, or a negative one when any failed.
double randomWrites(const std::vector<uint64_t>& lbas, const std::vector<std::vector<uint8_t>>& data)
{
    const double elapsed = benchhost::writesInFlight(
        lbas.size(), [&](size_t i) { return lbas[i]; },
        [&](size_t i) -> const std::vector<uint8_t>& { return data[i]; }, kWait);
    J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
    return elapsed;
}

bool readsBack(uint64_t lba, const std::vector<uint8_t>& data) { return benchhost::readsBack(lba, data, kWait); }

// Random blocks above the metadata, the last write of each block kept for the read-back.
void makeWrites(uint32_t seed, std::vector<uint64_t>& lbas, std::vector<std::vector<uint8_t>>& data)
{
    std::mt19937_64 random(seed);
    lbas.resize(4000);
    data.assign(lbas.size(), std::vector<uint8_t>(4096));
    for (size_t i = 0; i < lbas.size(); ++i) {
        lbas[i] = 64 + 8 * (random() % 1000000);
        for (uint8_t& b : data[i])
            b = uint8_t(random());
    }
}

bool allReadBack(const std::vector<uint64_t>& lbas, const std::vector<std::vector<uint8_t>>& data)
{
    std::map<uint64_t, size_t> last;
    for (size_t i = 0; i < lbas.size(); ++i)
        last[lbas[i]] = i;
    size_t checked = 0;
    for (const auto& [lba, i] : last) {
        if (checked++ % 37 != 0)
            continue;  // a sample of them
        if (!readsBack(lba, data[i]))
            return false;
    }
    return true;
}

void BM_RandomWrite4K(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    std::vector<uint64_t> lbasPeer, lbasOurs;
    std::vector<std::vector<uint8_t>> dataPeer, dataOurs;
    makeWrites(1, lbasPeer, dataPeer);
    makeWrites(2, lbasOurs, dataOurs);
    for (auto _ : state) {
        monitor().setBypassedForBench(true);
        const double peer = randomWrites(lbasPeer, dataPeer);
        monitor().setBypassedForBench(false);
        const bool peerBack = allReadBack(lbasPeer, dataPeer);
        const double ours = randomWrites(lbasOurs, dataOurs);
        const bool oursBack = allReadBack(lbasOurs, dataOurs);
        if (peer < 0 || ours < 0 || !peerBack || !oursBack) {
            state.SkipWithError("a write failed or read back wrong");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["IOPS"] = double(lbasOurs.size()) / ours;
        state.counters["vs_nosnoop"] = peer / ours;
    }
}
BENCHMARK(BM_RandomWrite4K)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CheckAndAdjust(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    std::vector<std::vector<uint64_t>> lbas(kThreads);
    for (uint32_t t = 0; t < kThreads; ++t) {
        std::mt19937_64 random(t + 100);
        for (uint32_t i = 0; i < kPerThread; ++i)
            lbas[t].push_back(64 + random() % 100000000);
    }
    AlignmentManager& am = *AlignmentManager::GetInstance();
    for (auto _ : state) {
        monitor().DumpPerfStats(std::cout, false, true);
        std::vector<uint64_t> oursSum(kThreads), peerSum(kThreads);
        const double ours = benchroot::onThreads(kThreads, [&](uint32_t t) {
            ClientRequest w;
            w.lun = 0;
            w.length = 8;
            uint64_t sum = 0;
            for (uint64_t lba : lbas[t]) {
                w.lba = lba;
                monitor().PartitionsCheckAndAdjust(w);
                sum += w.lba;
            }
            oursSum[t] = sum;
        });
        const double peer = benchroot::onThreads(kThreads, [&](uint32_t t) {
            uint64_t sum = 0;
            for (uint64_t lba : lbas[t])
                sum += am.GetAdjustedLba(0, lba);
            peerSum[t] = sum;
        });
        std::ostringstream perf;
        monitor().DumpPerfStats(perf, true, false);
        if (oursSum != peerSum || monitor().serialisingLockSamples() != 0) {
            state.SkipWithError("the LBAs differ or a write took the serialising lock");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["ns_per_call"] = ours * 1e9 * kThreads / (double(kThreads) * kPerThread);
        state.counters["vs_translate"] = peer / ours;
    }
}
BENCHMARK(BM_CheckAndAdjust)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- volumes on the LUN ----

constexpr uint64_t kFatStart = 2048;
constexpr uint32_t kFatBlocks = 8192;  // the first FAT, at kFatStart + 32
constexpr uint64_t kNtfsStart = 1ull << 21;
constexpr uint64_t kBitmapStart = kNtfsStart + 128;  // the $Bitmap, 2048 blocks
constexpr uint32_t kBitmapBlocks = 2048;
constexpr uint64_t kPlainStart = 1ull << 23;  // no volume from here on

void putLe(uint8_t* p, uint64_t v, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> mbrBlock(std::initializer_list<std::pair<uint8_t, std::pair<uint32_t, uint32_t>>> entries)
{
    std::vector<uint8_t> b(512, 0);
    unsigned n = 0;
    for (const auto& [id, extent] : entries) {
        uint8_t* e = b.data() + 446 + 16 * n++;
        e[4] = id;
        putLe(e + 8, extent.first, 4);
        putLe(e + 12, extent.second, 4);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

std::vector<uint8_t> fatBoot()
{
    std::vector<uint8_t> b(512, 0);
    std::memcpy(&b[3], "mkfs.fat", 8);
    b[13] = 8;
    putLe(&b[14], 32, 2);
    b[16] = 2;
    putLe(&b[36], kFatBlocks, 4);
    std::memcpy(&b[82], "FAT32   ", 8);
    return b;
}

// MFT at cluster 4: its $Bitmap record at +44.
std::vector<uint8_t> ntfsBoot()
{
    std::vector<uint8_t> b(512, 0);
    std::memcpy(&b[3], "NTFS    ", 8);
    b[13] = 8;
    putLe(&b[48], 4, 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// MFT record 6 with one run of 256 clusters at cluster 16.
std::vector<uint8_t> bitmapRecord()
{
    std::vector<uint8_t> b(1024, 0);
    std::memcpy(&b[0], "FILE", 4);
    putLe(&b[4], 48, 2);
    putLe(&b[6], 3, 2);
    putLe(&b[20], 56, 2);
    putLe(&b[24], 512, 4);
    uint8_t* name = &b[56];
    putLe(name, 0x30, 4);
    putLe(name + 4, 112, 4);
    putLe(name + 16, 80, 4);
    putLe(name + 20, 24, 2);
    const char* text = "$Bitmap";
    for (unsigned i = 0; i < 7; ++i)
        putLe(name + 24 + 66 + 2 * i, uint8_t(text[i]), 2);
    uint8_t* data = &b[56 + 112];
    const uint8_t runs[] = {0x22, 0x00, 0x01, 0x10, 0x00, 0};
    putLe(data, 0x80, 4);
    putLe(data + 4, 64 + sizeof runs + 8, 4);
    putLe(data + 32, 64, 2);
    std::memcpy(data + 64, runs, sizeof runs);
    // The update sequence: the sector's last two bytes saved, the number in their place.
    putLe(&b[48], 7, 2);
    b[50] = b[510];
    b[51] = b[511];
    putLe(&b[510], 7, 2);
    return b;
}

bool hostWrite(uint64_t lba, const std::vector<uint8_t>& data)
{
    return benchhost::writesInFlight(
               1, [&](size_t) { return lba; }, [&](size_t) -> const std::vector<uint8_t>& { return data; },
               kWait) >= 0;
}

// Once per run: a FAT32 volume and an NTFS one, written by the host.
bool volumesWritten()
{
    static const bool written = [] {
        const bool ok = hostWrite(0, mbrBlock({{0x0C, {uint32_t(kFatStart), 1u << 20}},
                                               {0x07, {uint32_t(kNtfsStart), 1u << 20}}})) &&
                        hostWrite(kFatStart, fatBoot()) && hostWrite(kNtfsStart, ntfsBoot()) &&
                        hostWrite(kNtfsStart + 44, bitmapRecord());
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
        AbubContainer& abubs = *AbubContainer::GetInstance();
        return ok && abubs.HasAbub(0, 0) && abubs.HasAbub(0, 1);
    }();
    return written;
}

// The flags set in the LUN's two update bitmaps.
uint64_t flagsSet()
{
    AbubContainer& abubs = *AbubContainer::GetInstance();
    uint64_t n = 0;
    abubs.LockShared();
    for (uint32_t p = 0; p < 2; ++p) {
        if (!abubs.HasAbubNoLock(0, p))
            continue;
        std::vector<uint32_t> perSegment;
        abubs.GetAbub(0, p).GetNumUpdatesInSegments(perSegment);
        for (uint32_t c : perSegment)
            n += c;
    }
    abubs.LockRelease();
    return n;
}

void clearFlags()
{
    AbubContainer& abubs = *AbubContainer::GetInstance();
    IOTracker iot(IOTracker::READ_ONLY);
    abubs.LockExtending(iot);
    for (uint32_t p = 0; p < 2; ++p)
        if (abubs.HasAbubNoLock(0, p))
            abubs.GetAbub(0, p).ClearAllFlags(iot);
    abubs.LockReleaseExtending();
    (void)iot.commit();
}

void BM_AllocMapWrites(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    if (!volumesWritten()) {
        state.SkipWithError("the volumes were not set up");
        return;
    }
    // Half over the FAT, half over the $Bitmap, in 4 KiB pieces.
    std::mt19937_64 random(7);
    // The peer writes the very same bytes in the same order, shifted to where
    // no volume lies.
    std::vector<uint64_t> ours(4000), peer(4000);
    std::vector<std::vector<uint8_t>> data(ours.size(), std::vector<uint8_t>(4096));
    for (size_t i = 0; i < ours.size(); ++i) {
        ours[i] = i % 2 == 0 ? kFatStart + 32 + 8 * (random() % (kFatBlocks / 8))
                             : kBitmapStart + 8 * (random() % (kBitmapBlocks / 8));
        peer[i] = kPlainStart + (ours[i] - kFatStart);
        for (uint8_t& b : data[i])
            b = uint8_t(random());
    }
    for (auto _ : state) {
        clearFlags();
        const double p = randomWrites(peer, data);
        const bool peerBack = allReadBack(peer, data);
        const uint64_t flagsBefore = flagsSet();
        const double o = randomWrites(ours, data);
        const bool oursBack = allReadBack(ours, data);
        if (p < 0 || o < 0 || !peerBack || !oursBack || flagsBefore != 0 || flagsSet() == 0) {
            state.SkipWithError("a write failed, read back wrong or flagged wrongly");
            return;
        }
        state.SetIterationTime(o);
        state.counters["flags"] = double(flagsSet());
        state.counters["vs_noalloc"] = p / o;
    }
}
BENCHMARK(BM_AllocMapWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The blocks of an NTFS LUN: its MBR, the boot sector and the $Bitmap record.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ntfsLunBlocks()
{
    return {{0, mbrBlock({{0x07, {uint32_t(kNtfsStart), 1u << 20}}})},
            {kNtfsStart, ntfsBoot()},
            {kNtfsStart + 44, bitmapRecord()}};
}

// Once per run: LUNs 1 to 15 each an MBR with one NTFS volume, written
// straight onto the LUN.
bool ntfsLunsWritten()
{
    static const bool written = [] {
        // The alignment tables of LUNs the array started without.
        bool ok = monitor().LoadDiskPack() == StatusCode::Success;
        for (uint32_t lun = 1; lun <= kNtfsLuns; ++lun)
            for (auto [lba, b] : ntfsLunBlocks())
                ok = ok && LuAccessor(lun).Write(DataBuffer{uint32_t(b.size()), b.data()}, lba) == StatusCode::Success;
        return ok;
    }();
    return written;
}

void BM_LoadLun(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    if (!volumesWritten() || !ntfsLunsWritten()) {
        state.SkipWithError("the volumes were not set up");
        return;
    }
    constexpr int kLoads = 4;
    constexpr uint32_t kLuns = 1 + kNtfsLuns;
    std::vector<std::pair<uint32_t, std::pair<uint64_t, std::vector<uint8_t>>>> read = {
        {0, {0, {}}}, {0, {1, {}}}, {0, {kFatStart, fatBoot()}}, {0, {kNtfsStart, ntfsBoot()}},
        {0, {kNtfsStart + 44, bitmapRecord()}}};
    for (uint32_t lun = 1; lun <= kNtfsLuns; ++lun) {
        read.push_back({lun, {1, {}}});
        for (const auto& b : ntfsLunBlocks())
            read.push_back({lun, b});
    }
    for (auto _ : state) {
        SystemManager::GetInstance()->drainHostWrites();
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
        bool ok = true;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLoads; ++i)
            ok = ok && monitor().LoadDiskPack() == StatusCode::Success;
        const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto peerStart = std::chrono::steady_clock::now();
        for (int i = 0; i < kLoads; ++i)
            for (const auto& [lun, at] : read) {
                const auto& [lba, want] = at;
                std::vector<uint8_t> got(want.empty() ? 512 : want.size());
                ok = ok &&
                     LuAccessor(lun).Read(DataBuffer{uint32_t(got.size()), got.data()}, lba) == StatusCode::Success &&
                     (want.empty() || got == want);
            }
        const double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - peerStart).count();
        bool volumes = AbubContainer::GetInstance()->HasAbub(0, 1);
        for (uint32_t lun = 1; lun <= kNtfsLuns; ++lun)
            volumes = volumes && AbubContainer::GetInstance()->HasAbub(lun, 0);
        if (!ok || !volumes) {
            state.SkipWithError("a load or a read failed, or an NTFS volume was not found");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["ms_per_lun"] = ours * 1000 / (kLoads * kLuns);
        state.counters["vs_reads"] = peer / ours;
    }
}
BENCHMARK(BM_LoadLun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
