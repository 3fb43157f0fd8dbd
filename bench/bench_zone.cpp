// Zone writes and reads through the zone manager beside plain pwrite/pread of
// the same bytes at the places the zone keeps them on the same disk images,
// in the same run, in tmpfs (/dev/shm). Each redundancy type gets a zone over
// the first region row of fresh regions; an iteration moves 256 KiB of random
// bytes, sequentially or at a random 4 KiB multiple, and the plain side moves
// the piece's own bytes (its data columns, no copies or parity) with one
// pread or pwrite per contiguous run of an image. Every read is checked
// against what was written, and each write case reads its span back at the
// end. "vs_pwrite" / "vs_pread" is our rate over the plain rate. The
// partial-line case writes 4 KiB in the middle of a stripe line (parity
// group) of each parity type, which reads the rest of the line first.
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
#include "zone/LayoutManager.h"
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

// The bytes of a window, in and out of a flat buffer.
void copyIn(DataWindow& w, const unsigned char* from)
{
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = w.begin(data, len), e = w.end(); it != e; it.GetNext(data, len)) {
        std::memcpy(data, from, len);
        from += len;
    }
}

bool sameBytes(DataWindow& w, const unsigned char* expected)
{
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = w.begin(data, len), e = w.end(); it != e; it.GetNext(data, len)) {
        if (std::memcmp(data, expected, len) != 0)
            return false;
        expected += len;
    }
    return true;
}

std::vector<unsigned char> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<unsigned char> out(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&out[i], &v, std::min<size_t>(8, n - i));
    }
    return out;
}

// A contiguous run of a piece's bytes in one disk image.
struct Extent
{
    int fd;
    off_t at;
    uint32_t length;
    uint32_t bufferOffset;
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

    // Where the data bytes [offset, offset + length) of a zone lie in the
    // images, block by block, joined into runs; empty when a block has no
    // place.
    std::vector<Extent> extentsOf(uint32_t zone, uint32_t offset, uint32_t length)
    {
        std::vector<Extent> out;
        Entry e;
        if (ZoneManager::GetInstance()->GetZoneTable().LookupZone(zone, e) != StatusCode::Success)
            return out;
        const StripeGeometry& g = e.Geometry();
        const uint64_t boundary = g.striped ? e.GetRegionBoundary() : SystemDrivePackInfo.GetRegionSize();
        for (uint32_t cur = offset; cur < offset + length;) {
            const uint32_t piece = std::min(kBlock - cur % kBlock, offset + length - cur);
            uint32_t slot = 0;
            uint64_t lba = 0;
            const int fd = e.CalculateDataRegion(cur, slot) == StatusCode::Success ? imageOf(e.LogicalDisk[slot]) : -1;
            const uint32_t regionOffset = g.regionOffset(cur, boundary);
            if (fd < 0 || RegionManager::GetInstance()->GetLBA(lba, e.LogicalDisk[slot], e.RegionNumber[slot],
                                                              regionOffset) != StatusCode::Success)
                return {};
            const off_t at = off_t(lba * 512 + regionOffset % 512);
            bool joined = false;
            for (Extent& x : out)
                if (x.fd == fd && x.at + off_t(x.length) == at && x.bufferOffset + x.length == cur - offset) {
                    x.length += piece;
                    joined = true;
                }
            if (!joined)
                out.push_back(Extent{fd, at, piece, cur - offset});
            cur += piece;
        }
        return out;
    }

    ~Bench()
    {
        for (auto& [slot, fd] : images_)
            ::close(fd);
    }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("zone");
        if (!benchroot::startArray(root_, "bench_zone", kDisks, kDiskBytes))
            return;
        // The zones here cover one region row; the layout manager would take
        // the rest of their slots for lost regions and copy them meanwhile.
        LayoutManager::GetInstance()->Shutdown();
        ZoneManager::GetInstance()->setParallelIOsAllowed(true);
        ok_ = true;
    }

    int imageOf(uint16_t ld)
    {
        uint16_t slot = 0;
        IOTracker t(IOTracker::READ_ONLY);
        if (DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) != StatusCode::Success)
            return -1;
        auto it = images_.find(slot);
        if (it == images_.end())
            it = images_.emplace(slot, ::open(sataImagePath(root_, slot).c_str(), O_RDWR)).first;
        return it->second;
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
    std::map<uint16_t, int> images_;
    std::map<uint32_t, uint32_t> zones_;
    bool ok_ = false;
};

// The plain side of a piece: one pread or pwrite per run.
bool plainTransfer(const std::vector<Extent>& extents, unsigned char* buffer, bool write)
{
    for (const Extent& x : extents) {
        const ssize_t n = write ? ::pwrite(x.fd, buffer + x.bufferOffset, x.length, x.at)
                                : ::pread(x.fd, buffer + x.bufferOffset, x.length, x.at);
        if (n != ssize_t(x.length))
            return false;
    }
    return true;
}

StatusCode zoneTransfer(uint32_t zone, uint32_t offset, DataWindow& window, bool write)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    IOTracker t(write ? IOTracker::RW : IOTracker::READ_ONLY);
    const StatusCode sc = write ? zm->WriteData(zone, offset, window, t) : zm->ReadData(zone, offset, window, t);
    t.lockRelease();
    return sc;
}

// The span read back through the zone equals the model.
bool spanHolds(uint32_t zone, const std::vector<unsigned char>& model)
{
    DataWindow w(kIoBytes, 0, kIoBytes);
    for (uint32_t at = 0; at < kSpan; at += kIoBytes)
        if (zoneTransfer(zone, at, w, false) != StatusCode::Success || !sameBytes(w, &model[at]))
            return false;
    return true;
}
// The span of a case's zone written with the model, so that reads and the
// fill-ins of partial lines find known bytes; false when the zone refuses.
bool prefill(uint32_t zone, const std::vector<unsigned char>& model)
{
    DataWindow w(kIoBytes, 0, kIoBytes);
    for (uint32_t at = 0; at < kSpan; at += kIoBytes) {
        copyIn(w, &model[at]);
        if (zoneTransfer(zone, at, w, true) != StatusCode::Success)
            return false;
    }
    return true;
}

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
    std::vector<unsigned char> model = randomBytes(kSpan, 0x5A5A0000u + shape.type);
    if (!prefill(zone, model)) {
        state.SkipWithError("the zone was not filled");
        return;
    }
    // A failed parallel write turns parallel transfers off for every zone
    // after it; each case starts as a freshly loaded pack does.
    ZoneManager::GetInstance()->setParallelIOsAllowed(true);
    std::vector<std::vector<unsigned char>> sources;
    for (uint32_t i = 0; i < 4; ++i)
        sources.push_back(randomBytes(kIoBytes, 0x77000000u + shape.type * 8 + i));
    DataWindow window(kIoBytes, 0, kIoBytes);
    std::vector<unsigned char> plainBuffer(kIoBytes);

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
        const std::vector<Extent> extents = bench.extentsOf(zone, offset, kIoBytes);
        if (extents.empty()) {
            state.SkipWithError("the piece has no place in the images");
            break;
        }
        if (write) {
            const std::vector<unsigned char>& src = sources[round % sources.size()];
            copyIn(window, src.data());
            std::memcpy(plainBuffer.data(), src.data(), kIoBytes);
            std::memcpy(&model[offset], src.data(), kIoBytes);
        }
        bool plainOk = true;
        const bool plainFirst = (++round & 1) == 0;
        auto t0 = std::chrono::steady_clock::now();
        if (plainFirst)
            plainOk = plainTransfer(extents, plainBuffer.data(), write);
        auto t1 = std::chrono::steady_clock::now();
        const StatusCode sc = zoneTransfer(zone, offset, window, write);
        auto t2 = std::chrono::steady_clock::now();
        if (!plainFirst)
            plainOk = plainTransfer(extents, plainBuffer.data(), write);
        auto t3 = std::chrono::steady_clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        ours += q;
        plain += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
        state.SetIterationTime(q);
        if (sc != StatusCode::Success) {
            state.SkipWithError(("zone transfer failed: " + sc.Dump()).c_str());
            break;
        }
        if (!plainOk) {
            state.SkipWithError("plain transfer failed");
            break;
        }
        if (!write && (!sameBytes(window, &model[offset]) || std::memcmp(plainBuffer.data(), &model[offset], kIoBytes))) {
            state.SkipWithError("a read returned other bytes than were written");
            break;
        }
    }
    if (write && !spanHolds(zone, model))
        state.SkipWithError("the span read back differs from what was written");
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
// parity; the plain side writes the 4 KiB once where the zone keeps it.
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
    std::vector<unsigned char> model = randomBytes(kSpan, 0x33330000u + shape.type);
    if (!prefill(zone, model)) {
        state.SkipWithError("the zone was not filled");
        return;
    }
    ZoneManager::GetInstance()->setParallelIOsAllowed(true);
    const uint32_t line = shape.dataColumns * kBlock;
    DataWindow window(kBlock, 0, kBlock);
    std::vector<unsigned char> plainBuffer(kBlock);
    const std::vector<unsigned char> source = randomBytes(kBlock * 16, 0x44440000u + shape.type);
    uint32_t next = 0;
    uint64_t round = 0;
    double ours = 0;
    double plain = 0;
    for (auto _ : state) {
        if (next + line > kSpan)
            next = 0;
        const uint32_t offset = next + kBlock;
        next += line * 10;
        const std::vector<Extent> extents = bench.extentsOf(zone, offset, kBlock);
        if (extents.empty()) {
            state.SkipWithError("the piece has no place in the images");
            break;
        }
        const unsigned char* src = &source[(round++ % 16) * kBlock];
        copyIn(window, src);
        std::memcpy(plainBuffer.data(), src, kBlock);
        std::memcpy(&model[offset], src, kBlock);
        auto t0 = std::chrono::steady_clock::now();
        const bool plainOk = plainTransfer(extents, plainBuffer.data(), true);
        auto t1 = std::chrono::steady_clock::now();
        const StatusCode sc = zoneTransfer(zone, offset, window, true);
        auto t2 = std::chrono::steady_clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        ours += q;
        plain += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(q);
        if (sc != StatusCode::Success) {
            state.SkipWithError(("zone write failed: " + sc.Dump()).c_str());
            break;
        }
        if (!plainOk) {
            state.SkipWithError("plain transfer failed");
            break;
        }
    }
    if (!spanHolds(zone, model))
        state.SkipWithError("the span read back differs from what was written");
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
