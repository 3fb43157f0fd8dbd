// The rebuild after a disk is pulled from five, and the rebuild onto a blank
// disk put in its slot, on disk images in tmpfs (/dev/shm), each timed from
// the pull or the insert to the rebuild's "LM: rebuild completed in" event.
// Three HStripe4 zones, written all over, are what there is to rebuild: the
// pull has them patched onto the fifth disk, the blank disk has them relaid
// out over all five. Beside each, in the same run: a plain copy of as many
// bytes as the rebuild wrote into these zones (the regions they have after it
// and had not before, whole), read from the images' written ranges and written to a
// new file beside them in 1 MiB pieces. "vs_copy" is the rebuild's rate over the plain rate;
// MiBps counts the bytes the rebuild wrote. After each rebuild every byte of
// the zones is read back from their data and rebuilt from their parity and
// compared with what was written.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataWindow.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "sim/SataDriver.h"
#include "sim/platform.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using Clock = std::chrono::steady_clock;

constexpr unsigned kDisks = 5;
// Sparse: only what the zones and the rebuilds write takes memory.
constexpr uint64_t kDiskBytes = 6ull << 30;
constexpr unsigned kZones = 3;
constexpr uint32_t kChunk = 1u << 20;
constexpr unsigned kRebuildSeconds = 900;

// The rebuilds' start and completion events as the event log takes them:
// the completions counted, the last start's time kept.
std::atomic<unsigned> s_completed{0};
std::atomic<int64_t> s_initiatedAt{0};

void observe(const EventLogManager&, const EventLogManager::Record& r)
{
    static const char kStart[] = "LM: rebuild initiated as";
    static const char kDone[] = "LM: rebuild completed in";
    if (std::strncmp(r.text, kStart, sizeof kStart - 1) == 0)
        s_initiatedAt.store(Clock::now().time_since_epoch().count());
    else if (std::strncmp(r.text, kDone, sizeof kDone - 1) == 0)
        s_completed.fetch_add(1);
}

std::string imagePath(const std::string& root, unsigned slot)
{
    return root + "/disks/slot" + std::to_string(slot) + ".img";
}

// The regions the bench's zones have now, as logical disk and region number.
// Only these count: the pack's own zones are mostly holes, whose zeros the
// stand-in does not write, so their regions would flatter the rate; the time
// they take is in the rebuild's time all the same.
std::set<std::pair<uint16_t, uint32_t>> zoneRegions(const uint32_t* zones, unsigned count)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
    std::set<std::pair<uint16_t, uint32_t>> regions;
    for (unsigned z = 0; z < count; ++z) {
        Entry e;
        if (table.RawLookupZone(zones[z], e) != StatusCode::Success || !e.HasFlag(Entry::InUse))
            continue;
        for (uint32_t i = 0; i < std::min(e.GetRegionCount(), Entry::MaxSlots); ++i)
            regions.insert({e.LogicalDisk[i].get(), e.RegionNumber[i].get()});
    }
    return regions;
}

// What the rebuild wrote: every region a zone has after it and had not
// before was written whole, by a patch or a relayout.
uint64_t rebuiltBytes(const std::set<std::pair<uint16_t, uint32_t>>& before,
                      const std::set<std::pair<uint16_t, uint32_t>>& after)
{
    uint64_t fresh = 0;
    for (const auto& r : after)
        fresh += before.count(r) == 0 ? 1 : 0;
    return fresh * SystemDrivePackInfo.GetRegionSize();
}

// The pattern of zone i's chunk at a zone offset.
uint32_t zonePattern(unsigned i, uint32_t at) { return 0x3C3C0000u + i * 4096 + at / kChunk; }

class Bench
{
public:
    static Bench& get()
    {
        static Bench b;
        return b;
    }
    bool ok() const { return ok_; }
    const std::string& root() const { return root_; }
    uint32_t zone(unsigned i) const { return zones_[i]; }
    const uint32_t* zones() const { return zones_; }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("rebuild");
        if (!benchroot::startArray(root_, "bench_rebuild", kDisks, kDiskBytes))
            return;
        EventLogManager::SetPostObserver(&observe);
        ZoneManager* zm = ZoneManager::GetInstance();
        const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
        for (unsigned i = 0; i < kZones; ++i) {
            IOTracker t(IOTracker::RW);
            if (zm->CreateZoneOfType(Entry::HStripe4, zones_[i], t) != StatusCode::Success ||
                t.commitIfDirty() != StatusCode::Success)
                return;
            // Written all over: the stand-in skips zeros that land on a hole,
            // so an empty zone would rebuild for nothing.
            for (uint32_t at = 0; at < zoneSize; at += kChunk) {
                const uint32_t n = std::min(kChunk, zoneSize - at);
                DataWindow window(n, 0, n);
                window.PatternFill(zonePattern(i, at));
                IOTracker w(IOTracker::RW);
                if (zm->WriteData(zones_[i], at, window, w) != StatusCode::Success)
                    return;
                w.lockRelease();
            }
        }
        // The pack's own passes (its metadata zones ask for them) are over
        // before anything is timed.
        if (!LayoutManager::GetInstance()->waitRepairIdle(kRebuildSeconds))
            return;
        DiskPackManager::GetInstance()->flushDisks();
        ok_ = true;
    }
    ~Bench() { EventLogManager::SetPostObserver(nullptr); }

    benchroot::ShmRoot root_;
    uint32_t zones_[kZones] = {};
    bool ok_ = false;
};

// `bytes` read from the written ranges of the images in their slots, in turn,
// and written to a new file in the same folder; false when the images hold
// too little or a transfer fails.
bool plainCopy(const std::string& root, uint64_t bytes, double& seconds)
{
    std::vector<int> fds;
    for (unsigned s = 0; s < kDisks; ++s)
        if (!SataDriver::instance().status(s).pulled) {
            const int fd = ::open(imagePath(root, s).c_str(), O_RDONLY);
            if (fd >= 0)
                fds.push_back(fd);
        }
    const std::string target = root + "/plain-copy.bin";
    const int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<unsigned char> buffer(kChunk);
    std::vector<off_t> at(fds.size(), 0);
    bool ok = out >= 0 && !fds.empty();
    uint64_t done = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; ok && done < bytes; i = (i + 1) % fds.size()) {
        // The next written range of this image.
        off_t data = ::lseek(fds[i], at[i], SEEK_DATA);
        if (data < 0 && at[i] != 0)
            data = ::lseek(fds[i], at[i] = 0, SEEK_DATA);  // from the start again
        if (data < 0) {
            ok = false;
            break;
        }
        const size_t n = size_t(std::min<uint64_t>(kChunk, bytes - done));
        const ssize_t got = ::pread(fds[i], buffer.data(), n, data);
        if (got <= 0 || ::pwrite(out, buffer.data(), size_t(got), off_t(done)) != got) {
            ok = false;
            break;
        }
        at[i] = data + got;
        done += uint64_t(got);
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int fd : fds)
        ::close(fd);
    if (out >= 0)
        ::close(out);
    ::unlink(target.c_str());
    return ok;
}

// Every byte of the zones read back, from their data and rebuilt from their
// parity, against the pattern they were written with; what differs first.
std::string checkZones(const Bench& bench)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    for (unsigned i = 0; i < kZones; ++i)
        for (uint32_t at = 0; at < zoneSize; at += kChunk) {
            const uint32_t n = std::min(kChunk, zoneSize - at);
            DataWindow expected(n, 0, n);
            expected.PatternFill(zonePattern(i, at));
            for (const bool fromData : {true, false}) {
                DataWindow got(n, 0, n);
                IOTracker t(IOTracker::READ_ONLY);
                const StatusCode sc = zm->ReadDataDirect(bench.zone(i), at, got, t, fromData);
                t.lockRelease();
                if (sc != StatusCode::Success || got.CompareContents(expected) != StatusCode::Success)
                    return "zone " + std::to_string(bench.zone(i)) + " at " + std::to_string(at) +
                           (fromData ? " reads back wrong" : " rebuilds wrong from its parity");
            }
        }
    return "";
}

// The slot of a disk the zones use, the same for every run of the program.
bool zonesDiskSlot(const Bench& bench, unsigned& slot)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    Entry e;
    {
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
        table.RawLookupZone(bench.zone(0), e);
    }
    uint16_t s = 0;
    IOTracker t(IOTracker::READ_ONLY);
    if (DiskPackManager::GetInstance()->getSlotNum(e.LogicalDisk[0].get(), s, t) != StatusCode::Success)
        return false;
    slot = s;
    return true;
}

// Arguments: 0 a disk pulled, 1 a blank disk put in its slot.
void BM_RebuildVsCopy(benchmark::State& state)
{
    static unsigned s_slot = kDisks;
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    const bool insert = state.range(0) == 1;
    if (insert && s_slot == kDisks) {
        state.SkipWithError("no disk was pulled before");
        return;
    }
    if (!insert && !zonesDiskSlot(bench, s_slot)) {
        state.SkipWithError("no slot under the zones");
        return;
    }
    LayoutManager* lm = LayoutManager::GetInstance();
    double ours = 0;
    double rebuilding = 0;  // from the rebuild's own start, after the disk was taken in
    double plain = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        lm->waitRepairIdle(kRebuildSeconds);
        const auto before = zoneRegions(bench.zones(), kZones);
        const unsigned completed = s_completed.load();
        std::string error;
        std::string aside;
        const auto t0 = Clock::now();
        const bool changed = insert ? SataDriver::instance().replaceDisk(s_slot, kDiskBytes, aside, error)
                                    : SataDriver::instance().pullDisk(s_slot, error);
        if (!changed) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto deadline = t0 + std::chrono::seconds(kRebuildSeconds);
        while (s_completed.load() == completed && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t1 = Clock::now();
        const double q = std::chrono::duration<double>(t1 - t0).count();
        const Clock::time_point started{Clock::duration(s_initiatedAt.load())};
        rebuilding += started > t0 ? std::chrono::duration<double>(t1 - started).count() : q;
        if (s_completed.load() == completed) {
            state.SkipWithError("the rebuild did not complete");
            return;
        }
        if (!aside.empty())
            ::unlink(aside.c_str());
        lm->waitRepairIdle(kRebuildSeconds);
        bytes += rebuiltBytes(before, zoneRegions(bench.zones(), kZones));
        double p = 0;
        if (!plainCopy(bench.root(), bytes, p)) {
            state.SkipWithError("plain copy failed");
            return;
        }
        const std::string wrong = checkZones(bench);
        if (!wrong.empty()) {
            state.SkipWithError(wrong.c_str());
            return;
        }
        ours += q;
        plain += p;
        state.SetIterationTime(q);
    }
    state.SetLabel(insert ? "blank disk inserted" : "disk pulled");
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MiB"] = double(bytes) / (1 << 20);
    state.counters["MiBps"] = ours > 0 ? double(bytes) / ours / (1 << 20) : 0;
    state.counters["copy_MiBps"] = plain > 0 ? double(bytes) / plain / (1 << 20) : 0;
    state.counters["vs_copy"] = ours > 0 ? plain / ours : 0;
    state.counters["s_rebuilding"] = rebuilding;
    state.counters["vs_copy_rebuilding"] = rebuilding > 0 ? plain / rebuilding : 0;
}
// One pass each, in this order: the blank disk goes in the pulled one's slot.
BENCHMARK(BM_RebuildVsCopy)->ArgName("insert")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
