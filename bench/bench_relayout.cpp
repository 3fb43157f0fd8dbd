// One zone's relayout through ZoneOne (Mirrored to HStripe5, then, made
// mirror-only, back to Mirrored) on five disk images in tmpfs (/dev/shm),
// beside a plain copy of the same bytes between the same image files in the
// same run: a pread of the source regions (the zone's data copy or data
// columns) and a pwrite of as many bytes as the new layout's regions hold,
// into free regions the plain copy has not written before, as the
// relayout's new regions are free ones.
// "vs_copy" is our rate over the plain rate; MiBps counts zone bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "RelayoutWriteLatency.h"
#include "buffers/DataWindow.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "sim/platform.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr unsigned kDisks = 5;
// Sparse: only what the zones and the plain copy write takes memory.
constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr uint32_t kChunk = 1u << 20;

Entry entryOf(uint32_t zone)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
    Entry e;
    table.RawLookupZone(zone, e);
    return e;
}

class Bench
{
public:
    static Bench& get()
    {
        static Bench b;
        return b;
    }
    bool ok() const { return ok_; }
    uint32_t zone() const { return zone_; }

    // Where a region's bytes lie: the image and its byte offset.
    bool locate(uint16_t ld, uint32_t region, int& fd, off_t& at)
    {
        uint64_t lba = 0;
        uint16_t slot = 0;
        IOTracker t(IOTracker::READ_ONLY);
        if (RegionManager::GetInstance()->GetLBA(lba, ld, region, 0) != StatusCode::Success ||
            DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) != StatusCode::Success || slot >= fds_.size())
            return false;
        fd = fds_[slot];
        at = off_t(lba * 512);
        return true;
    }

    // Free regions the plain copy has not had yet, from the top of each
    // disk down, taken in turn from each disk, so every plain write meets
    // fresh pages too. Zones appear anywhere (the pack's metadata zones
    // take the top of the disks while the run goes on): every region is
    // asked about, and one a zone has now is passed over, not given up on.
    bool untouched(uint32_t count, std::vector<std::pair<uint16_t, uint32_t>>& out)
    {
        out.clear();
        RegionManager* rm = RegionManager::GetInstance();
        bool more = true;
        while (out.size() < count && more) {
            more = false;
            for (uint16_t ld = 0; ld < kDisks && out.size() < count; ++ld) {
                IOTracker t(IOTracker::READ_ONLY);
                if (!started_[ld]) {
                    uint32_t total = 0;
                    if (rm->GetTotalRegionCount(ld, total, t) != StatusCode::Success || total < 2)
                        continue;
                    cursor_[ld] = total - 1;  // the last region is a partial one
                    started_[ld] = true;
                }
                // Region 0 holds the disk's own records.
                while (cursor_[ld] > 1) {
                    const uint32_t region = --cursor_[ld];
                    bool allocated = true;
                    if (rm->IsAllocated(ld, region, allocated, t) == StatusCode::Success && !allocated) {
                        out.push_back({ld, region});
                        more = true;
                        break;
                    }
                }
            }
        }
        return out.size() == count;
    }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("relayout");
        if (!benchroot::startArray(root_, "bench_relayout", kDisks, kDiskBytes))
            return;
        for (unsigned i = 0; i < kDisks; ++i) {
            const std::string path = root_ + "/disks/slot" + std::to_string(i) + ".img";
            const int fd = ::open(path.c_str(), O_RDWR);
            if (fd < 0)
                return;
            fds_.push_back(fd);
        }
        LayoutManager* lm = LayoutManager::GetInstance();
        if (lm->mqLMCopy == nullptr && lm->Initialize() != StatusCode::Success)
            return;
        IOTracker t(IOTracker::RW);
        ZoneManager* zm = ZoneManager::GetInstance();
        if (zm->CreateZoneOfType(Entry::Mirrored, zone_, t) != StatusCode::Success ||
            t.commitIfDirty() != StatusCode::Success)
            return;
        // Written all over: the stand-in skips zeros that land on a hole, so
        // an empty zone would copy for nothing.
        const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
        for (uint32_t at = 0; at < zoneSize; at += kChunk) {
            const uint32_t n = std::min(kChunk, zoneSize - at);
            DataWindow window(n, 0, n);
            window.PatternFill(0x5A5A0000u + at / kChunk);
            IOTracker w(IOTracker::RW);
            if (zm->WriteData(zone_, at, window, w) != StatusCode::Success)
                return;
            w.lockRelease();
        }
        ok_ = true;
    }
    ~Bench()
    {
        for (int fd : fds_)
            ::close(fd);
    }

    benchroot::ShmRoot root_;
    std::vector<int> fds_;
    uint32_t zone_ = 0;
    uint32_t cursor_[kDisks] = {};
    bool started_[kDisks] = {};
    bool ok_ = false;
};

// The plain copy of a relayout from `from` to a layout of `toRegions`
// regions: every data region of `from` read, as many region sizes written.
bool plainCopy(Bench& bench, const Entry& from, uint32_t toRegions, double& seconds)
{
    const uint32_t rs = SystemDrivePackInfo.GetRegionSize();
    std::vector<std::pair<uint16_t, uint32_t>> dest;
    if (!bench.untouched(toRegions, dest))
        return false;
    // The data copy of a mirror, or the data columns of a stripe.
    std::vector<uint32_t> sourceSlots;
    for (uint32_t offset = 0, slot = 0; offset < SystemDrivePackInfo.GetZoneSize(); offset += rs) {
        if (from.CalculateDataRegion(offset, slot) != StatusCode::Success)
            return false;
        sourceSlots.push_back(slot);
    }
    std::vector<unsigned char> buffer(kChunk);
    const auto t0 = std::chrono::steady_clock::now();
    size_t next = 0;
    uint64_t written = 0;
    const uint64_t toWrite = uint64_t(toRegions) * rs;
    for (uint32_t slot : sourceSlots) {
        int fd = -1;
        off_t at = 0;
        if (!bench.locate(from.LogicalDisk[slot].get(), from.RegionNumber[slot].get(), fd, at))
            return false;
        for (uint32_t off = 0; off < rs; off += kChunk) {
            const uint32_t n = std::min(kChunk, rs - off);
            benchmark::DoNotOptimize(::pread(fd, buffer.data(), n, at + off));
            // The new layout holds toRegions / 24 times the bytes read.
            uint64_t share = uint64_t(n) * toRegions / sourceSlots.size();
            while (share > 0 && next < dest.size()) {
                int dfd = -1;
                off_t dat = 0;
                if (!bench.locate(dest[next].first, dest[next].second, dfd, dat))
                    return false;
                const uint64_t inRegion = written % rs;
                const uint32_t m = uint32_t(std::min<uint64_t>({share, rs - inRegion, n}));
                benchmark::DoNotOptimize(::pwrite(dfd, buffer.data(), m, dat + off_t(inRegion)));
                written += m;
                share -= m;
                if (written % rs == 0)
                    ++next;
            }
        }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return written + uint64_t(rs) >= toWrite;
}

// Arguments: 0 Mirrored to HStripe5, 1 back to Mirrored.
void BM_RelayoutVsCopy(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    LayoutManager* lm = LayoutManager::GetInstance();
    ZoneManager* zm = ZoneManager::GetInstance();
    double ours = 0;
    double plain = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        unsigned long zone = bench.zone();
        // Back to Mirrored: a mirror-only zone takes no stripe.
        {
            IOTracker t(IOTracker::RW);
            zm->SetMirrorOnly(zone, t, state.range(0) == 1);
            t.commitIfDirty();
        }
        // The repair thread's own passes (the pack's metadata zones ask for
        // them while the run goes on) would share the disks with either side
        // of the comparison, and a relayout of theirs makes ours a no-op.
        lm->waitRepairIdle(600);
        const Entry before = entryOf(bench.zone());
        const auto t0 = std::chrono::steady_clock::now();
        lm->RelayoutZone(zone, false, 4, false);
        const double q = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const Entry after = entryOf(bench.zone());
        const Entry::RedundancyType want = state.range(0) == 0 ? Entry::HStripe5 : Entry::Mirrored;
        if (after.GetRedundancy() != want) {
            state.SkipWithError("the relayout did not reach the layout");
            return;
        }
        double p = 0;
        lm->waitRepairIdle(600);
        if (!plainCopy(bench, before, after.GetRegionCount(), p)) {
            state.SkipWithError("plain copy failed");
            return;
        }
        ours += q;
        plain += p;
        bytes += SystemDrivePackInfo.GetZoneSize();
        state.SetIterationTime(q);
    }
    state.SetLabel(state.range(0) == 0 ? "Mirrored->HStripe5" : "HStripe5->Mirrored");
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MiBps"] = ours > 0 ? double(bytes) / ours / (1 << 20) : 0;
    state.counters["copy_MiBps"] = plain > 0 ? double(bytes) / plain / (1 << 20) : 0;
    state.counters["vs_copy"] = ours > 0 ? plain / ours : 0;
}
// One pass each, in this order: the second starts from the first's layout.
BENCHMARK(BM_RelayoutVsCopy)->ArgName("back")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// 4 KiB writes to the zone idle, then while it is relaid out to HStripe5
// on a task of its own (from the start of its copy to the swap).
void BM_WriteLatencyDuringCopy(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    LayoutManager* lm = LayoutManager::GetInstance();
    const uint32_t zone = bench.zone();
    {
        unsigned long z = zone;
        IOTracker t(IOTracker::RW);
        ZoneManager::GetInstance()->SetMirrorOnly(z, t, false);
        t.commitIfDirty();
    }
    std::atomic<bool> done{true};
    auto startCopy = [&] {
        done.store(false);
        const TASK_ID id = taskSpawnFunction("tBenchRelayout", 100, 0, 256 * 1024, [&] {
            unsigned long z = zone;
            lm->RelayoutZone(z, false, 4, false);
            done.store(true);
        });
        if (id == TASK_ID(0) || id == TASK_ID(ERROR)) {
            done.store(true);
            return;
        }
        while (!done.load() && lm->zoneUnderRelayout() != zone)
            taskDelay(0);
    };
    auto copyRunning = [&] { return !done.load() && lm->zoneUnderRelayout() == zone; };
    auto finish = [&] {
        while (!done.load())
            taskDelay(1);
    };
    relayoutlatency::writeLatency(state, zone, startCopy, copyRunning, finish);
}
BENCHMARK(BM_WriteLatencyDuringCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
