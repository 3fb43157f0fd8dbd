// The allocation-tracking store against plain file I/O, on an array started
// in /dev/shm with the map, one run each. Every side writes and reads random
// bytes, and what was written is read back and compared at the end (the
// segment reads check what the segment writes of their size left).
// BM_SegmentWrite/<segments>: WriteAbubSegmentsToStore of 1 or 8 segments at
//   random places of the bitmap area, each under its own committed
//   transaction (writes per second); vs_pwrite: our rate over the rate of
//   pwrite of the same bytes at the same offsets of a file in /dev/shm;
//   commit_share: the part of our time spent in the commit.
// BM_SegmentRead/<segments>: ReadAbubFromStore of the same (reads per
//   second); vs_pread: against pread of the same bytes.
// BM_DstWrite: WriteDstToStore of a 64-range table, committed (per second);
//   vs_pwrite: against a two-block pwrite of the same table bytes;
//   commit_share as above.
// BM_DstPair: RemoveLbaRange of one range of a 64-range deallocated space
//   table and AddLbaRange of it again, each with its table write under the
//   table's locks in a committed transaction of its own (pairs per second);
//   vs_pwrite: against two two-block pwrites of the same table bytes.
// BM_SetTick: SetTick calls per second; vs_pwrite: against a two-block
//   pwrite; commit_share: that of an index write committed the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/BenchRoot.h"
#include "pack/ZoneMetaDataTracker.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/OnDiskStore.h"
#include "util/IOTracker.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOps = 2000;
constexpr uint32_t kFirstBlock = 133;
constexpr uint32_t kStoreBlocks = 8192;
constexpr uint32_t kTableBytes = 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Prepare
{
    static constexpr const char* area = "cs";
    static bool start(const std::string& root)
    {
        return benchroot::startArrayWithMap(root, "bench_cs", 2, 4ull << 30, 1);
    }
};
using Array = benchroot::SharedArray<Prepare>;

OnDiskStore& ods() { return *OnDiskStore::GetInstance(); }

// A 4 MiB file in /dev/shm beside the array, filled, as the peer's target.
int peerFile()
{
    static int fd = -1;
    if (fd < 0) {
        const std::string path = "/dev/shm/ovu-bench-cs-peer-" + std::to_string(::getpid());
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ::unlink(path.c_str());
        if (fd >= 0 && !benchroot::fillImage(fd, uint64_t(kStoreBlocks) * 512, 11))
            fd = -1;
    }
    return fd;
}

Bytes randomBytes(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Bytes out(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t w = rng();
        std::memcpy(out.data() + i, &w, std::min<size_t>(8, n - i));
    }
    return out;
}

std::vector<uint32_t> places(uint32_t blocks)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> at(kFirstBlock, kStoreBlocks - blocks);
    std::vector<uint32_t> out(kOps);
    for (uint32_t& p : out)
        p = at(rng);
    return out;
}

// For each block of the store, the bytes the last segment write left there
// (of whichever size), kept in the writes' data; none where nothing wrote.
std::vector<const uint8_t*>& lastWritten()
{
    static std::vector<const uint8_t*> last(kStoreBlocks, nullptr);
    return last;
}

void noteWrites(const std::vector<uint32_t>& at, uint32_t blocks, const Bytes& data)
{
    for (size_t i = 0; i < at.size(); ++i)
        for (uint32_t b = 0; b < blocks; ++b)
            lastWritten()[at[i] + b] = data.data() + (i * blocks + b) * 512;
}

// Every block written so far reads back, from the store and from the peer's
// file, as the last write left it.
bool writesReadBack()
{
    Bytes ours(512);
    Bytes theirs(512);
    for (uint32_t block = 0; block < kStoreBlocks; ++block) {
        const uint8_t* want = lastWritten()[block];
        if (want == nullptr)
            continue;
        IOTracker iot(IOTracker::READ_ONLY);
        const uint32_t one = 1;
        if (ods().ReadAbubFromStore(block, reinterpret_cast<uint32_t*>(ours.data()), one, iot) !=
                StatusCode::Success ||
            std::memcmp(ours.data(), want, 512) != 0 ||
            ::pread(peerFile(), theirs.data(), 512, off_t(block) * 512) != 512 ||
            std::memcmp(theirs.data(), want, 512) != 0)
            return false;
    }
    return true;
}

// The data of the segment writes of this size, kept for the checks.
Bytes& writtenData(uint32_t blocks)
{
    static Bytes data[17];
    return data[blocks];
}

// The peer: op i's bytes at op i's offset of the file (written), or read into op i's slot.
double peer(const std::vector<uint32_t>& at, uint32_t blocks, bool write, Bytes& data)
{
    const size_t bytes = size_t(blocks) * 512;
    const int fd = peerFile();
    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < at.size(); ++i) {
        uint8_t* p = data.data() + i * bytes;
        const ssize_t n = write ? ::pwrite(fd, p, bytes, off_t(at[i]) * 512) : ::pread(fd, p, bytes, off_t(at[i]) * 512);
        if (n != ssize_t(bytes))
            return 0;
    }
    return seconds(Clock::now() - t0);
}

void BM_SegmentWrite(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    const uint32_t blocks = 2 * uint32_t(state.range(0));
    const size_t bytes = size_t(blocks) * 512;
    const std::vector<uint32_t> at = places(blocks);
    Bytes& data = writtenData(blocks);
    data = randomBytes(bytes * kOps, blocks);
    for (auto _ : state) {
        Clock::duration store{};
        Clock::duration commit{};
        bool failed = false;
        for (size_t i = 0; i < at.size(); ++i) {
            IOTracker iot(IOTracker::RW);
            const Clock::time_point t0 = Clock::now();
            failed |= ods().WriteAbubSegmentsToStore(at[i], reinterpret_cast<const uint32_t*>(data.data() + i * bytes),
                                                     blocks, iot) != StatusCode::Success;
            const Clock::time_point t1 = Clock::now();
            iot.commit();
            store += t1 - t0;
            commit += Clock::now() - t1;
        }
        if (failed) {
            state.SkipWithError("a segment write failed");
            return;
        }
        const double ours = seconds(store + commit);
        state.SetIterationTime(ours);
        state.counters["per_s"] = kOps / ours;
        state.counters["vs_pwrite"] = peer(at, blocks, true, data) / ours;
        state.counters["commit_share"] = seconds(commit) / ours;
    }
    noteWrites(at, blocks, data);
    if (!writesReadBack())
        state.SkipWithError("a written block does not read back as written");
}
BENCHMARK(BM_SegmentWrite)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SegmentRead(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    const uint32_t blocks = 2 * uint32_t(state.range(0));
    const size_t bytes = size_t(blocks) * 512;
    const std::vector<uint32_t> at = places(blocks);
    if (writtenData(blocks).empty()) {
        state.SkipWithError("the reads check what the writes of the same size left: run them first");
        return;
    }
    Bytes ours(bytes * kOps);
    Bytes theirs(bytes * kOps);
    for (auto _ : state) {
        bool failed = false;
        const Clock::time_point t0 = Clock::now();
        for (size_t i = 0; i < at.size(); ++i) {
            IOTracker iot(IOTracker::READ_ONLY);
            failed |= ods().ReadAbubFromStore(at[i], reinterpret_cast<uint32_t*>(ours.data() + i * bytes), blocks,
                                              iot) != StatusCode::Success;
        }
        const double t = seconds(Clock::now() - t0);
        if (failed) {
            state.SkipWithError("a segment read failed");
            return;
        }
        state.SetIterationTime(t);
        state.counters["per_s"] = kOps / t;
        state.counters["vs_pread"] = peer(at, blocks, false, theirs) / t;
    }
    for (size_t i = 0; i < at.size(); ++i)
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint8_t* want = lastWritten()[at[i] + b];
            const size_t off = (i * blocks + b) * 512;
            if (std::memcmp(ours.data() + off, want, 512) != 0 || std::memcmp(theirs.data() + off, want, 512) != 0) {
                state.SkipWithError("a read returned other bytes than were written");
                return;
            }
        }
}
BENCHMARK(BM_SegmentRead)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A table's two blocks as the store lays them out: {u64 start, u64 blocks}, little-endian.
Bytes tableImage(const OnDiskStore::RangeList& ranges)
{
    Bytes b(kTableBytes, 0);
    size_t at = 0;
    for (const LbaRange& r : ranges) {
        for (int k = 0; k < 8; ++k) {
            b[at + size_t(k)] = uint8_t(r.start >> (8 * k));
            b[at + 8 + size_t(k)] = uint8_t(r.numBlocks >> (8 * k));
        }
        at += 16;
    }
    return b;
}

// 64 separate ranges at random starts, gaps between them.
OnDiskStore::RangeList randomTable(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    OnDiskStore::RangeList t;
    uint64_t at = 0;
    for (uint32_t i = 0; i < OnDiskStore::NumRecordsPerLun; ++i) {
        at += 1 + rng() % 100000;
        const uint64_t n = 1 + rng() % 4096;
        t.emplace_back(at, n);
        at += n;
    }
    return t;
}

// The peer: each image as a two-block pwrite at the store's start.
double tablePeer(const std::vector<Bytes>& images)
{
    const int fd = peerFile();
    const Clock::time_point t0 = Clock::now();
    for (const Bytes& b : images)
        if (::pwrite(fd, b.data(), b.size(), 0) != ssize_t(b.size()))
            return 0;
    return seconds(Clock::now() - t0);
}

bool peerTableIs(const Bytes& want)
{
    Bytes got(kTableBytes);
    return ::pread(peerFile(), got.data(), got.size(), 0) == ssize_t(got.size()) && got == want;
}

bool storedDstIs(uint32_t lun, const OnDiskStore::RangeList& want)
{
    OnDiskStore::RangeList got;
    IOTracker iot(IOTracker::READ_ONLY);
    return ods().ReadDstFromStore(lun, got, iot) == StatusCode::Success && got == want;
}

void BM_DstWrite(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    const OnDiskStore::RangeList table = randomTable(3);
    {
        IOTracker iot(IOTracker::RW);
        ods().AddDst(31, iot);
        iot.commit();
    }
    for (auto _ : state) {
        Clock::duration store{};
        Clock::duration commit{};
        bool failed = false;
        for (uint32_t i = 0; i < kOps; ++i) {
            IOTracker iot(IOTracker::RW);
            const Clock::time_point t0 = Clock::now();
            failed |= ods().WriteDstToStore(31, table, iot) != StatusCode::Success;
            const Clock::time_point t1 = Clock::now();
            iot.commit();
            store += t1 - t0;
            commit += Clock::now() - t1;
        }
        if (failed) {
            state.SkipWithError("a table write failed");
            return;
        }
        const double ours = seconds(store + commit);
        state.SetIterationTime(ours);
        state.counters["per_s"] = kOps / ours;
        state.counters["vs_pwrite"] = tablePeer(std::vector<Bytes>(kOps, tableImage(table))) / ours;
        state.counters["commit_share"] = seconds(commit) / ours;
    }
    if (!storedDstIs(31, table) || !peerTableIs(tableImage(table)))
        state.SkipWithError("the table does not read back as written");
}
BENCHMARK(BM_DstWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One change of a LUN's table as its callers make it: container and table
// locks for a transaction of its own, which is committed.
template <typename Change>
void changeTable(DeallocatedSpaceTable& t, Change change)
{
    DeallocatedSpaceTableContainer& c = *DeallocatedSpaceTableContainer::GetInstance();
    IOTracker iot(IOTracker::RW);
    c.LockExtending(iot);
    t.LockExtending(iot);
    change(iot);
    t.LockReleaseExtending();
    c.LockReleaseExtending();
    iot.commit();
}

void BM_DstPair(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    DeallocatedSpaceTable* t = DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(0);
    if (t == nullptr) {
        state.SkipWithError("LUN 0 has no deallocated space table");
        return;
    }
    const OnDiskStore::RangeList table = randomTable(5);
    const std::vector<LbaRange> ranges(table.begin(), table.end());
    changeTable(*t, [&](IOTracker& iot) {
        t->RemoveAll(iot);
        t->AddLbaRanges(table, iot);
    });
    std::mt19937 rng(9);
    std::vector<uint32_t> picks(kOps);
    for (uint32_t& p : picks)
        p = rng() % uint32_t(ranges.size());
    // The peer writes the same table bytes: without the picked range, then whole again.
    std::vector<Bytes> images;
    images.reserve(2 * kOps);
    for (uint32_t p : picks) {
        OnDiskStore::RangeList without = table;
        without.remove(ranges[p]);
        images.push_back(tableImage(without));
        images.push_back(tableImage(table));
    }
    for (auto _ : state) {
        bool failed = false;
        const Clock::time_point t0 = Clock::now();
        for (uint32_t p : picks) {
            changeTable(*t, [&](IOTracker& iot) { failed |= t->RemoveLbaRange(ranges[p], iot) != 1; });
            changeTable(*t, [&](IOTracker& iot) { t->AddLbaRange(ranges[p], iot); });
        }
        const double ours = seconds(Clock::now() - t0);
        if (failed) {
            state.SkipWithError("a range was not cut out");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["per_s"] = kOps / ours;
        state.counters["vs_pwrite"] = tablePeer(images) / ours;
    }
    const OnDiskStore::RangeList now(t->GetRanges().begin(), t->GetRanges().end());
    if (now != table || !storedDstIs(0, table) || !peerTableIs(tableImage(table)))
        state.SkipWithError("the table does not read back as written");
}
BENCHMARK(BM_DstPair)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SetTick(benchmark::State& state)
{
    if (!Array::get().usable(state) || peerFile() < 0)
        return;
    uint32_t last = 0;
    for (auto _ : state) {
        bool failed = false;
        const Clock::time_point t0 = Clock::now();
        for (uint32_t i = 0; i < kOps; ++i)
            failed |= ods().SetTick(last = i % 256) != StatusCode::Success;
        const double ours = seconds(Clock::now() - t0);
        // The same index write, committed apart: RemoveDst of a LUN without a DST writes both blocks.
        Clock::duration store{};
        Clock::duration commit{};
        for (uint32_t i = 0; i < kOps; ++i) {
            IOTracker iot(IOTracker::RW);
            const Clock::time_point a = Clock::now();
            failed |= ods().RemoveDst(30, iot) != StatusCode::Success;
            const Clock::time_point b = Clock::now();
            iot.commit();
            store += b - a;
            commit += Clock::now() - b;
        }
        if (failed) {
            state.SkipWithError("an index write failed");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["per_s"] = kOps / ours;
        state.counters["vs_pwrite"] =
            tablePeer(std::vector<Bytes>(kOps, randomBytes(kTableBytes, 13))) / ours;
        state.counters["commit_share"] = seconds(commit) / seconds(store + commit);
    }
    // The header as written: the tick at byte 61, read from the store's first block.
    const Zone0InfoTable::Zone0Entry& e = ods().GetEntry();
    Bytes header(512);
    IOTracker iot(IOTracker::READ_ONLY);
    if (SystemManager::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(header.data(), 1, e.zone, e.startOffset,
                                                                            iot) != StatusCode::Success ||
        header[61] != last || ods().GetTick() != last)
        state.SkipWithError("the tick does not read back as written");
}
BENCHMARK(BM_SetTick)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
