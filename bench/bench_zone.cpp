// Zone writes and reads through the zone manager beside plain pwrite/pread of
// the same bytes, in the same run, on five disk images in tmpfs (/dev/shm).
// Each redundancy type gets a zone over the first region row of fresh
// regions; an iteration moves 256 KiB, sequentially or at a random 4 KiB
// multiple, and the plain side moves the same bytes spread over five files of
// its own (one pwrite or pread per file). "vs_pwrite" / "vs_pread" is our rate
// over the plain rate. The partial-line case writes 4 KiB in the middle of a
// stripe line (parity group) of each parity type, which reads the rest of the
// line first.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataWindow.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "sim/Nvram.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "system/SystemManager.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr unsigned kDisks = 5;
// Sparse: only what the pack and the zones write takes memory.
constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr uint32_t kIoBytes = 256 << 10;
constexpr uint32_t kSpan = 8 << 20;
constexpr uint32_t kBlock = Entry::BlockSize;

struct TypeShape
{
    Entry::RedundancyType type;
    uint32_t dataColumns;  // 0: a copy per region slot of the row
    uint32_t redundancyColumns;
};

const TypeShape kTypes[] = {
    {Entry::None, 0, 1},      {Entry::SelfMirrored, 0, 2}, {Entry::Mirrored, 0, 2},   {Entry::Mirrored3, 0, 3},
    {Entry::HStripe3, 2, 1},  {Entry::HStripe4, 3, 1},     {Entry::HStripe5, 4, 1},   {Entry::HStripe7, 6, 1},
    {Entry::HStripe9, 8, 1},  {Entry::DRStripe4, 2, 2},    {Entry::DRStripe5, 3, 2},  {Entry::DRStripe6, 4, 2},
    {Entry::DRStripe8, 6, 2}, {Entry::DRStripe10, 8, 2},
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
    int plainFd(unsigned i) const { return plain_[i]; }

    // The zone of a type, made on first use.
    uint32_t zoneOf(const TypeShape& s)
    {
        auto it = zones_.find(s.type);
        if (it != zones_.end())
            return it->second;
        const uint32_t zone = makeZone(s);
        zones_[s.type] = zone;
        return zone;
    }

    ~Bench()
    {
        for (int fd : plain_)
            if (fd >= 0)
                ::close(fd);
    }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("zone");
        if (!benchroot::startArray(root_, "bench_zone", kDisks, kDiskBytes))
            return;
        ZoneManager::GetInstance()->setParallelIOsAllowed(true);
        for (unsigned i = 0; i < kDisks; ++i) {
            const std::string path = root_ + "/plain" + std::to_string(i);
            plain_.push_back(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
            if (plain_.back() < 0)
                return;
        }
        ok_ = true;
    }

    uint32_t makeZone(const TypeShape& s)
    {
        std::vector<uint16_t> lds;
        {
            IOTracker t(IOTracker::READ_ONLY);
            DiskPackManager::GetInstance()->getAvailableDiskList(lds, t);
        }
        if (lds.empty())
            return 0;
        Entry e;
        e.Redundancy = s.type;
        e.Flags = Entry::InUse | Entry::InitializationComplete;
        unsigned n = 0;
        auto place = [&](uint32_t slot) {
            const uint16_t ld = lds[n++ % lds.size()];
            IOTracker t(IOTracker::RW);
            uint32_t region = 0;
            RegionManager::GetInstance()->AllocateRegions(ld, 1, &region, false, t);
            t.commit();
            e.LogicalDisk[slot] = ld;
            e.RegionNumber[slot] = region;
        };
        if (s.dataColumns) {
            const uint32_t k = Entry::RegionsPerCopy / s.dataColumns;
            for (uint32_t c = 0; c < s.dataColumns + s.redundancyColumns; ++c)
                place(c * k);
        } else {
            for (uint32_t c = 0; c < s.redundancyColumns; ++c)
                place(c * Entry::RegionsPerCopy);
        }
        ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
        IOTracker t(IOTracker::RW);
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
        if (table.InsertEntry(e, t) != StatusCode::Success)
            return 0;
        t.commitIfDirty();
        return e.ZoneNumber;
    }

    benchroot::ShmRoot root_;
    std::vector<int> plain_;
    std::map<uint32_t, uint32_t> zones_;
    bool ok_ = false;
};

// Arguments: type index, 0 read / 1 write, 0 sequential / 1 random.
void BM_ZoneVsPlain(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    const TypeShape& shape = kTypes[state.range(0)];
    const bool write = state.range(1) != 0;
    const bool random = state.range(2) != 0;
    state.SetLabel(std::to_string(shape.type));
    const uint32_t zone = bench.zoneOf(shape);
    if (zone == 0) {
        state.SkipWithError("no zone");
        return;
    }
    ZoneManager* zm = ZoneManager::GetInstance();
    // A type with more columns than disks turns parallel transfers off for
    // every zone after it; each case starts as a freshly loaded pack does.
    zm->setParallelIOsAllowed(true);
    DataWindow window(kIoBytes, 0, kIoBytes);
    window.PatternFill(0x5A5A0000u + shape.type);
    // Reads find written data on both sides.
    if (!write)
        for (uint32_t at = 0; at < kSpan; at += kIoBytes) {
            IOTracker t(IOTracker::RW);
            zm->WriteData(zone, at, window, t);
            t.lockRelease();
        }
    const uint32_t share = kIoBytes / kDisks;
    std::vector<unsigned char> plainBuffer(kIoBytes, 0x5A);
    if (!write)
        for (unsigned i = 0; i < kDisks; ++i)
            for (uint32_t at = 0; at < kSpan; at += kIoBytes)
                benchmark::DoNotOptimize(::pwrite(bench.plainFd(i), plainBuffer.data(), share, off_t(at / kDisks)));

    std::mt19937 rng(7);
    uint32_t next = 0;
    double ours = 0;
    double plain = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        uint32_t offset;
        if (random) {
            offset = (rng() % ((kSpan - kIoBytes) / kBlock)) * kBlock;
        } else {
            if (next + kIoBytes > kSpan)
                next = 0;
            offset = next;
            next += kIoBytes;
        }
        auto runPlain = [&] {
            for (unsigned i = 0; i < kDisks; ++i) {
                const off_t at = off_t(offset / kDisks);
                const ssize_t n = write ? ::pwrite(bench.plainFd(i), plainBuffer.data(), share, at)
                                        : ::pread(bench.plainFd(i), plainBuffer.data(), share, at);
                benchmark::DoNotOptimize(n);
            }
        };
        const bool plainFirst = (++round & 1) == 0;
        auto t0 = std::chrono::steady_clock::now();
        if (plainFirst)
            runPlain();
        auto t1 = std::chrono::steady_clock::now();
        StatusCode sc;
        {
            IOTracker t(write ? IOTracker::RW : IOTracker::READ_ONLY);
            sc = write ? zm->WriteData(zone, offset, window, t) : zm->ReadData(zone, offset, window, t);
            t.lockRelease();
        }
        auto t2 = std::chrono::steady_clock::now();
        if (!plainFirst)
            runPlain();
        auto t3 = std::chrono::steady_clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        ours += q;
        plain += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
        state.SetIterationTime(q);
        if (sc != StatusCode::Success) {
            state.SkipWithError(("zone transfer failed: " + sc.Dump()).c_str());
            break;
        }
    }
    const double bytes = double(state.iterations()) * kIoBytes;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters[write ? "vs_pwrite" : "vs_pread"] = ours > 0 ? plain / ours : 0;
    state.counters["MiBps"] = ours > 0 ? bytes / ours / (1 << 20) : 0;
    state.counters["plain_MiBps"] = plain > 0 ? bytes / plain / (1 << 20) : 0;
}
BENCHMARK(BM_ZoneVsPlain)
    ->ArgNames({"type", "write", "random"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(std::size(kTypes)) - 1, 1), {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// 4 KiB written one block into a line (parity group) of each parity type:
// the zone manager reads the rest of the line and writes the line and its
// parity; the plain side writes the 4 KiB once.
void BM_ZonePartialLineWrite(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    const TypeShape& shape = kTypes[state.range(0)];
    state.SetLabel(std::to_string(shape.type));
    const uint32_t zone = bench.zoneOf(shape);
    if (zone == 0) {
        state.SkipWithError("no zone");
        return;
    }
    ZoneManager* zm = ZoneManager::GetInstance();
    zm->setParallelIOsAllowed(true);
    const uint32_t line = shape.dataColumns * kBlock;
    DataWindow window(kBlock, 0, kBlock);
    window.PatternFill(0x33330000u + shape.type);
    std::vector<unsigned char> plainBuffer(kBlock, 0x33);
    uint32_t next = 0;
    double ours = 0;
    double plain = 0;
    for (auto _ : state) {
        if (next + line > kSpan)
            next = 0;
        const uint32_t offset = next + kBlock;
        next += line * 10;
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(::pwrite(bench.plainFd(0), plainBuffer.data(), kBlock, off_t(offset)));
        auto t1 = std::chrono::steady_clock::now();
        StatusCode sc;
        {
            IOTracker t(IOTracker::RW);
            sc = zm->WriteData(zone, offset, window, t);
            t.lockRelease();
        }
        auto t2 = std::chrono::steady_clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        ours += q;
        plain += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(q);
        if (sc != StatusCode::Success) {
            state.SkipWithError(("zone write failed: " + sc.Dump()).c_str());
            break;
        }
    }
    const double bytes = double(state.iterations()) * kBlock;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["vs_pwrite"] = ours > 0 ? plain / ours : 0;
    state.counters["MiBps"] = ours > 0 ? bytes / ours / (1 << 20) : 0;
}
BENCHMARK(BM_ZonePartialLineWrite)
    ->ArgName("type")
    ->DenseRange(4, int(std::size(kTypes)) - 1, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
