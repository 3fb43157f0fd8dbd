// One region rebuilt by each path of the region patch, at the pack's region
// size on five disk images in tmpfs (/dev/shm): a mirror copy, an HStripe5
// row XOR, a DRStripe5 data column from its row and a DRStripe5 diagonal
// column. Beside each, in the same run and over the same source regions:
// the XOR engine's own rate over as many 1 MiB windows (XORWindow, or
// XORDiagonalWindow with the zero column, as bench_xor measures window
// parity; for the copy one window), and a plain parallel read of the source
// regions in 1 MiB pieces (RegionManager::ReadDataParallel). MiBps counts
// region bytes rebuilt; vs_xor and vs_read are our rate over the peer's, both
// in region bytes per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using Clock = std::chrono::steady_clock;

constexpr unsigned kDisks = 5;
// Sparse: room for the four zones beside the pack's own, only what is written takes memory.
constexpr uint64_t kDiskBytes = 8ull << 30;
constexpr uint32_t kChunk = 1u << 20;

Entry entryOf(uint32_t zone)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
    Entry e;
    table.RawLookupZone(zone, e);
    return e;
}

struct PathCase
{
    Entry::RedundancyType type;
    uint32_t slot;                  // the slot rebuilt, in the first region row
    std::vector<uint32_t> sources;  // the slots it is rebuilt from
    bool diagonal;
    bool zeroColumn;
};

class Bench
{
public:
    static Bench& get()
    {
        static Bench b;
        return b;
    }
    bool ok() const { return ok_; }

    // A zone of the type whose first-row regions hold bytes, and ZoneOne's
    // entry for it with a fresh region in slot.
    bool prepare(const PathCase& c, uint32_t& zone, Entry& newEntry)
    {
        ZoneManager* zm = ZoneManager::GetInstance();
        RegionManager* rm = RegionManager::GetInstance();
        IOTracker t(IOTracker::RW);
        const StatusCode made = zm->CreateZoneOfType(c.type, zone, t);
        // Committed either way: the tracker holds the table until then.
        if (t.commitIfDirty() != StatusCode::Success || made != StatusCode::Success)
            return false;
        const Entry live = entryOf(zone);
        newEntry = live;
        for (uint32_t s : c.sources)
            if (!fill(live.LogicalDisk[s].get(), live.RegionNumber[s].get(), s))
                return false;
        uint32_t fresh = 0;
        const uint16_t ld = live.LogicalDisk[c.slot].get();
        IOTracker a(IOTracker::RW);
        const StatusCode allocated = rm->AllocateRegions(ld, 1, &fresh, false, a);
        if (a.commit() != StatusCode::Success || allocated != StatusCode::Success)
            return false;
        newEntry.RegionNumber[c.slot] = fresh;
        return true;
    }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("patch");
        ok_ = benchroot::startArray(root_, "bench_patch", kDisks, kDiskBytes);
        if (!ok_)
            return;
        LayoutManager::GetInstance()->Shutdown();
        ZoneManager::GetInstance()->setDualRedundancyOption(true);
        ZoneManager::GetInstance()->setParallelIOsAllowed(true);
    }

    // Every byte of the region written, so no read meets a hole.
    static bool fill(uint16_t ld, uint32_t region, uint32_t seed)
    {
        DataWindow w(kChunk, 0, kChunk);
        w.PatternFill(0x9E3779B9u * (seed + 1));
        const uint32_t size = SystemDrivePackInfo.GetRegionSize();
        for (uint32_t off = 0; off < size; off += kChunk) {
            const uint32_t len = std::min(kChunk, size - off);
            DataWindow piece(w, 0, len);
            IOTracker t(IOTracker::RW);
            if (RegionManager::GetInstance()->WriteData(ld, region, off, piece, t) != StatusCode::Success)
                return false;
        }
        return true;
    }

    benchroot::ShmRoot root_;
    bool ok_ = false;
};

// Region bytes per second of the XOR engine over the case's windows.
double xorRate(const PathCase& c, uint32_t regionSize)
{
    const uint32_t n = static_cast<uint32_t>(c.sources.size()) + (c.zeroColumn ? 1 : 0);
    std::vector<std::unique_ptr<DataWindow>> windows;
    std::vector<DataWindow*> in;
    for (uint32_t i = 0; i < n; ++i) {
        windows.push_back(std::make_unique<DataWindow>(kChunk, 0, kChunk));
        windows.back()->PatternFill(i + 1);
        in.push_back(windows.back().get());
    }
    DataWindow out(kChunk, 0, kChunk);
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    do {
        for (uint32_t off = 0; off < regionSize; off += kChunk) {
            const StatusCode sc =
                c.diagonal ? XORDiagonalWindow(out, in.data(), n, Entry::BlockSize) : XORWindow(out, in.data(), n);
            if (sc != StatusCode::Success)
                return 0;
        }
        bytes += regionSize;
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (elapsed < 0.3);
    return double(bytes) / elapsed;
}

// Region bytes per second of a parallel read of the source regions.
double readRate(const PathCase& c, const Entry& e, uint32_t regionSize)
{
    const uint32_t n = static_cast<uint32_t>(c.sources.size());
    std::vector<std::unique_ptr<DataWindow>> windows;
    for (uint32_t i = 0; i < n; ++i)
        windows.push_back(std::make_unique<DataWindow>(kChunk, 0, kChunk));
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    do {
        for (uint32_t off = 0; off < regionSize; off += kChunk) {
            const uint32_t len = std::min(kChunk, regionSize - off);
            std::vector<DataWindow> parts;
            parts.reserve(n);
            std::vector<_IORequest> requests(n);
            for (uint32_t i = 0; i < n; ++i) {
                parts.emplace_back(*windows[i], 0, len);
                const uint32_t s = c.sources[i];
                requests[i] = _IORequest{};
                requests[i].logicalDisk = e.LogicalDisk[s].get();
                requests[i].regionNumber = e.RegionNumber[s].get();
                requests[i].regionOffset = off;
                requests[i].window = &parts[i];
                requests[i].status = StatusCode::Success;
            }
            IOTracker t(IOTracker::READ_ONLY);
            if (RegionManager::GetInstance()->ReadDataParallel(requests.data(), n, t) != StatusCode::Success)
                return 0;
        }
        bytes += regionSize;
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (elapsed < 0.3);
    return double(bytes) / elapsed;
}

void BM_PatchRegion(benchmark::State& state, PathCase c)
{
    Bench& b = Bench::get();
    uint32_t zone = 0;
    Entry newEntry;
    if (!b.ok() || !b.prepare(c, zone, newEntry)) {
        state.SkipWithError("the array or the zone could not be set up");
        return;
    }
    LayoutManager* lm = LayoutManager::GetInstance();
    lm->m_savedEntry = entryOf(zone);
    lm->clearRestart();
    const uint32_t regionSize = SystemDrivePackInfo.GetRegionSize();
    const auto t0 = Clock::now();
    for (auto _ : state) {
        const StatusCode sc = lm->PatchRegion(zone, newEntry, c.slot, 0);
        if (sc != StatusCode::Success) {
            state.SkipWithError(("PatchRegion: " + sc.Dump()).c_str());
            return;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double total = double(regionSize) * double(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    if (elapsed <= 0)
        return;
    const double ours = total / elapsed;
    state.counters["MiBps"] = ours / (1024.0 * 1024.0);
    const double x = xorRate(c, regionSize);
    const double r = readRate(c, newEntry, regionSize);
    if (x > 0)
        state.counters["vs_xor"] = ours / x;
    if (r > 0)
        state.counters["vs_read"] = ours / r;
}

// Slots of the first region row: a Mirrored copy 1 from copy 0; HStripe5
// column 0 from columns 1-3 and P (6 rows a column); DRStripe5 column 0 from
// columns 1, 2 and P, and Q from the zero column, the data columns and P
// (8 rows a column).
BENCHMARK_CAPTURE(BM_PatchRegion, mirrored_copy, PathCase{Entry::Mirrored, 24, {0}, false, false})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PatchRegion, hstripe5_row, PathCase{Entry::HStripe5, 0, {6, 12, 18, 24}, false, false})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PatchRegion, drstripe5_row, PathCase{Entry::DRStripe5, 0, {8, 16, 24}, false, false})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PatchRegion, drstripe5_diagonal, PathCase{Entry::DRStripe5, 32, {0, 8, 16, 24}, true, true})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
