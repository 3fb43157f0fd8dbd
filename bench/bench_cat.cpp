// CAT entry lookups and updates through the lookup table beside their plain
// peers, in the same run, on a pack of two disk images in tmpfs (/dev/shm).
// The lookup side reads n entries whose CAT sectors are cached (GetCATEntry,
// then Complete without writing) against find-and-assign of the same n keys in
// a std::unordered_map<uint64_t, uint64_t>; the update side writes 8 changed
// entries of one CAT sector through (lookup, Complete with write, commit)
// against ZoneManager::WriteData of that sector. "vs_<peer>" is our rate over
// the peer's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "include/DrivePackInfo.h"
#include "pack/Zone0InfoTable.h"
#include "sim/Nvram.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

constexpr unsigned kDisks = 2;
// Sparse: only what the pack and the CAT zone write takes memory.
constexpr uint64_t kDiskBytes = 12ull << 30;
constexpr uint32_t kEntries = 128;

using Clock = std::chrono::steady_clock;

CATLookupTable& clt() { return CATManager::GetInstance()->getCATLookupTable(); }

// Starts the program's array; false when it cannot be measured on.
struct Prepare
{
    static constexpr const char* area = "cat";
    static bool start(const std::string& root)
    {
        return benchroot::startArray(root, "bench_cat", kDisks, kDiskBytes) && load() && prime();
    }

    // The table as a new pack has it, with LUN 0 of one CAT-zone slot.
    static bool load()
    {
        CATLookupTable& t = clt();
        if (!t.diskPackLoaded) {
            if (!SystemDrivePackInfo.mMaxDefaultLBASet)
                SystemDrivePackInfo.SetMaxDefaultLBA(0xFFFFFF77);
            if (!SystemDrivePackInfo.mClusterSet)
                SystemDrivePackInfo.SetClusterSizeBits(12);
            t.Initialize(Zone0InfoTable::CATLookupId, CLTSignature);
            t.ComputeGeometry();
            t.GetCLTZone0InfoTable(true);
            t.SetViews();
            t.diskPackLoaded = true;
        }
        if (t.GetLunZoneCount(0) == 0) {
            t.SetLunZoneCount(0, 1);
            t.SetMaxLBA(0, uint64_t(t.catEntriesPerZone) * 8 - 1);
            IOTracker iot(IOTracker::RW);
            if (t.WriteCATZoneHeaderData(iot) != StatusCode::Success)
                return false;
            iot.commit();
        }
        t.lbaLimit[0] = t.GetMaxLBA(0) + 128;
        return true;
    }

    // The first entries written once: their chunk zeroed, the zone made, the sectors cached.
    static bool prime()
    {
        CATLookupTable& t = clt();
        WriteCATEntries buffer;
        CATEntries e;
        e.entryBuffer = &buffer;
        IOTracker iot(IOTracker::RW);
        if (t.GetCATEntry(e, 0, 0, kEntries, iot) != StatusCode::Success)
            return false;
        for (uint32_t i = 0; i < kEntries; ++i) {
            e.entry(i).SetZoneNumber(10 + i);
            e.entry(i).SetClusterNumber(i);
            e.entry(i).SetHashKey(CATEntry::HostWritten);
        }
        const bool written = t.Complete(e, iot, true) == StatusCode::Success;
        iot.commit();
        return written;
    }
};
using Bench = benchroot::SharedArray<Prepare>;

void BM_LookupCached(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("no pack");
        return;
    }
    const uint32_t n = uint32_t(state.range(0));
    CATLookupTable& t = clt();
    std::unordered_map<uint64_t, uint64_t> map;
    for (uint32_t i = 0; i < n; ++i)
        map[uint64_t(i) * 8] = 0x10000 + i;
    WriteCATEntries buffer;
    CATEntries e;
    e.entryBuffer = &buffer;
    double ours = 0;
    double peer = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (uint32_t i = 0; i < n; ++i) {
            auto it = map.find(uint64_t(i) * 8);
            sum += it->second;
            it->second = sum;
        }
        const auto t1 = Clock::now();
        StatusCode sc;
        {
            IOTracker iot(IOTracker::READ_ONLY);
            sc = t.GetCATEntry(e, 0, 0, n, iot);
            if (sc == StatusCode::Success) {
                sum += e.entry(n - 1).GetZoneNumber();
                sc = t.Complete(e, iot, false);
            }
        }
        const auto t2 = Clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        ours += q;
        peer += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(q);
        if (sc != StatusCode::Success) {
            state.SkipWithError(("lookup failed: " + sc.Dump()).c_str());
            break;
        }
    }
    benchmark::DoNotOptimize(sum);
    const double ops = double(state.iterations());
    state.counters["ops_per_s"] = ours > 0 ? ops / ours : 0;
    state.counters["map_ops_per_s"] = peer > 0 ? ops / peer : 0;
    state.counters["vs_unordered_map"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_LookupCached)->ArgName("entries")->Arg(1)->Arg(kEntries)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Update8(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("no pack");
        return;
    }
    CATLookupTable& t = clt();
    ZoneManager* zm = ZoneManager::GetInstance();
    const uint32_t zone = t.zoneList[0][0];
    // Sector 1 of the CAT zone: entries 73 to 80.
    const uint64_t lba = 73 * 8;
    DataWindow sector(512, 0, 512);
    sector.PatternFill(0x5A5A0000u);
    WriteCATEntries buffer;
    CATEntries e;
    e.entryBuffer = &buffer;
    double ours = 0;
    double peer = 0;
    uint32_t stamp = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        StatusCode sp;
        {
            IOTracker iot(IOTracker::RW);
            sp = zm->WriteData(zone, 512, sector, iot);
            iot.lockRelease();
        }
        const auto t1 = Clock::now();
        StatusCode sc;
        {
            IOTracker iot(IOTracker::RW);
            sc = t.GetCATEntry(e, 0, lba, 8, iot);
            if (sc == StatusCode::Success) {
                ++stamp;
                for (uint32_t i = 0; i < 8; ++i)
                    e.entry(i).SetTimestamp(uint8_t(stamp + i));
                sc = t.Complete(e, iot, true);
            }
            if (sc == StatusCode::Success)
                sc = iot.commit();
        }
        const auto t2 = Clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        ours += q;
        peer += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(q);
        if (sc != StatusCode::Success || sp != StatusCode::Success) {
            state.SkipWithError(("update failed: " + sc.Dump() + " / " + sp.Dump()).c_str());
            break;
        }
    }
    const double ops = double(state.iterations());
    state.counters["ops_per_s"] = ours > 0 ? ops / ours : 0;
    state.counters["write_ops_per_s"] = peer > 0 ? ops / peer : 0;
    state.counters["vs_WriteData"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_Update8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
