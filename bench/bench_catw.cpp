// Host write sets through the map beside plain zone writes of the same bytes,
// in the same run, on a pack of two disk images in tmpfs (/dev/shm).
//
// Ours: 10 writer threads each write 64-entry sets (entries of 4 to 64 KiB at
// random cluster-aligned LBAs of two LUNs, no two entries of the run on the
// same cluster) through CATManager::WriteData, while 6 reader threads read
// ranges the cache does not hold (LockAndReadData of written ranges, dropped
// from the cache afterwards). Peer: the same 10 threads write the same bytes
// with ZoneManager::WriteData into runs allocated once beforehand. Counters:
// sets/s and MiB/s of both, "vs_zonewrite" = our MiB/s over the peer's, and
// lCATMLock's hold time (mean and p99, in microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchRoot.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/HostLbaTracker.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

// With two images of 16 GiB each, kDiskBytes is the size of one disk, not of the pack.
constexpr unsigned kDisks = 2;
constexpr uint64_t kDiskBytes = 16ull << 30;
constexpr unsigned kWriters = 10;
constexpr unsigned kReaders = 6;
constexpr unsigned kLuns = 2;
// writeSet indexes its request array, sized PostWriteElem::kMaxTags, by entry without a bound
// check, so this must not exceed kMaxTags.
constexpr uint32_t kEntriesPerSet = 64;
// A round is 10 writers x 2 sets x 64 entries = 1280 entries, at most 16 clusters each, so no more
// than 80 MiB.
constexpr uint32_t kSetsPerWriter = 2;
constexpr uint32_t kCluster = 4096;

using Clock = std::chrono::steady_clock;

CATManager& catm() { return *CATManager::GetInstance(); }
// Dereferences the tracker unchecked; Prepare::start refuses the array when there is none, so this
// may only run after the bench reported ok.
HostLbaTracker& hlbat() { return *catm().getHostLbaTracker(); }

// One entry: LUN, first cluster, clusters (1 to 16).
struct Piece
{
    uint32_t lun;
    uint64_t cluster;
    uint32_t clusters;
};

// The sets of one writer: disjoint cluster ranges of the LUNs.
std::vector<std::vector<Piece>> setsOf(unsigned writer, uint32_t round)
{
    std::mt19937 rng(writer * 7919 + round);
    std::vector<std::vector<Piece>> sets(kSetsPerWriter);
    // Each writer owns its own stretch of each LUN; sets walk it in random steps.
    uint64_t next[kLuns];
    // Writer w starts at w * 200000 plus at most 63. Its 128 entries advance a LUN by at most 16 +
    // 31 clusters each, 6016 in all, so it cannot reach the next writer's base. Raising the set or
    // entry counts must keep that sum below 200000.
    for (unsigned l = 0; l < kLuns; ++l)
        next[l] = uint64_t(writer) * 200000 + rng() % 64;
    for (auto& set : sets)
        for (uint32_t i = 0; i < kEntriesPerSet; ++i) {
            const uint32_t lun = rng() % kLuns;
            const uint32_t clusters = 1 + rng() % 16;
            set.push_back({lun, next[lun], clusters});
            // Stepping past the whole piece keeps ranges disjoint; the extra 0 to 31 clusters
            // leave random gaps. A piece of 5 clusters at 100 with a gap of 7 puts the next one on
            // this LUN at 112.
            next[lun] += clusters + rng() % 32;
        }
    return sets;
}

// Returns a new store with every byte set to fill. The store is handed out with the reference it
// was created with; the peer loop drops that one itself.
DataStore* storeOf(uint32_t bytes, uint8_t fill)
{
    DataStore* store = new DataStore(1, bytes);
    uint8_t* data = nullptr;
    uint32_t len = 0;
    store->begin(0, data, len);
    std::memset(data, fill, bytes);
    return store;
}

// Starts the program's array; false when it cannot be measured on.
struct Prepare
{
    static constexpr const char* area = "catw";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_catw", kDisks, kDiskBytes, kLuns))
            return false;
        // hlbat() would dereference this null pointer on the first write, so the array is refused
        // here instead.
        if (catm().getHostLbaTracker() == nullptr) {
            std::fprintf(stderr, "bench_catw: no host LBA cache\n");
            return false;
        }
        return true;
    }
};
using Bench = benchroot::SharedArray<Prepare>;

// One set through the host path: cached, locked, written, dropped.
StatusCode writeSet(const std::vector<Piece>& pieces, uint8_t fill)
{
    IOTracker iot(IOTracker::RW);
    PostWriteElem* pwe = new PostWriteElem;
    ClientRequest* requests = new ClientRequest[PostWriteElem::kMaxTags];
    pwe->iot = &iot;
    StatusCode rc = StatusCode::Success;
    for (const Piece& p : pieces) {
        PostWriteElem::Entry& e = pwe->entries[pwe->numTags];
        // LBAs count 512-byte sectors, 8 to a 4096-byte cluster: cluster 3 with 2 clusters becomes
        // LBA 24, length 16. The entry points into requests and at iot, so both must outlive the
        // use of pwe.
        e = PostWriteElem::Entry{p.lun, p.cluster * 8, p.clusters * 8, nullptr, &requests[pwe->numTags], &iot};
        requests[pwe->numTags].status = StatusCode::Success;
        rc = hlbat().AddRange(p.lun, e.lba, e.length, *storeOf(p.clusters * kCluster, fill), iot);
        if (rc != StatusCode::Success)
            break;
        pwe->totalLength += e.length;
        // Counted only after AddRange succeeded, so the lock, the write and the cleanup see just
        // the entries that were cached.
        ++pwe->numTags;
    }
    if (rc == StatusCode::Success)
        rc = hlbat().LockRangeMultiple(*pwe, 3);
    if (rc == StatusCode::Success)
        rc = catm().WriteData(*pwe);
    // Dropping the ranges, also after a failure, keeps this set from staying in the cache and
    // answering later reads. It runs before the deletes because it reads the entries.
    for (uint32_t i = 0; i < pwe->numTags; ++i)
        hlbat().InvalidateRange(pwe->entries[i].lun, pwe->entries[i].lba, pwe->entries[i].length, iot);
    delete[] requests;
    delete pwe;
    return rc;
}

// A read the cache cannot answer: the range is dropped first.
StatusCode readMiss(const Piece& p)
{
    ClientRequest request;
    request.lun = p.lun;
    request.lba = p.cluster * 8;
    request.length = p.clusters * 8;
    hlbat().InvalidateRange(p.lun, request.lba, request.length, request.tracker);
    const StatusCode rc = catm().LockAndReadData(request);
    // The request lets go of whatever window the read left in it before the range is dropped
    // again, so the next read of this piece starts from a miss too.
    request.dataWindow = DataWindow();
    hlbat().InvalidateRange(p.lun, request.lba, request.length, request.tracker);
    return rc;
}

// Every writer's sets written once by the peer into runs allocated up front.
struct PeerRuns
{
    // Pieces are flattened in set order, so the peer threads must walk the sets in that same order
    // to match runs[w][i] with its piece.
    std::vector<std::vector<ClusterRun>> runs;  // per writer, per piece (one run each)
    bool ok = true;
};

PeerRuns allocatePeer(const std::vector<std::vector<std::vector<Piece>>>& work)
{
    PeerRuns peer;
    ClusterManager* cm = ClusterManager::GetInstance();
    for (const auto& sets : work) {
        peer.runs.emplace_back();
        for (const auto& set : sets)
            for (const Piece& p : set) {
                ClusterRun run{};
                unsigned long n = 0;
                IOTracker iot(IOTracker::RW);
                // The count of 1 matches the single run passed as output. After the first failure
                // the short circuit stops further allocations, but a run is still pushed for each
                // piece and ok stays false.
                peer.ok = peer.ok && cm->AllocateClusters(p.clusters, 0, 1, n, &run, iot) == StatusCode::Success;
                iot.commit();
                peer.runs.back().push_back(run);
            }
    }
    return peer;
}

// Each run goes back in its own transaction. Call it only after the peer threads have joined,
// since they write into these runs.
void releasePeer(PeerRuns& peer)
{
    for (auto& runs : peer.runs)
        for (ClusterRun& run : runs) {
            IOTracker iot(IOTracker::RW);
            ClusterManager::GetInstance()->DeallocateClusters(run, iot);
            iot.commit();
        }
}

uint32_t p99(const PerfAccumulator& acc)
{
    if (acc.count == 0)
        return 0;
    // Rounds 99 % of the count up: 150 samples give (14850 + 99) / 100 = 149.
    const uint64_t want = (uint64_t(acc.count) * 99 + 99) / 100;
    uint64_t seen = 0;
    for (uint32_t b = 0; b < 32; ++b) {
        seen += acc.buckets[b];
        // The result is the upper edge of the bucket that holds the wanted sample, not the sample
        // itself: bucket 3 gives 15. The cap keeps it from exceeding the largest hold seen.
        if (seen >= want)
            return std::min<uint64_t>(acc.maximum, (uint64_t(2) << b) - 1);
    }
    return acc.maximum;
}

void BM_WriteSets(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("no pack");
        return;
    }
    double ours = 0;
    double peerTime = 0;
    uint64_t bytes = 0;
    uint64_t sets = 0;
    uint64_t reads = 0;
    uint32_t round = 0;
    // Cleared once, before the first round, so the hold figures leave out the array's start and
    // cover all rounds together.
    catm().clearLockHoldPerf();
    for (auto _ : state) {
        std::vector<std::vector<std::vector<Piece>>> work;
        for (unsigned w = 0; w < kWriters; ++w)
            work.push_back(setsOf(w, round));
        // Advanced before the threads start; they read it by reference for the fill byte and
        // reader seeds, so it must not change until they are joined.
        ++round;
        uint64_t roundBytes = 0;
        for (const auto& ws : work)
            for (const auto& set : ws)
                for (const Piece& p : set)
                    roundBytes += uint64_t(p.clusters) * kCluster;

        std::atomic<bool> failed{false};
        std::atomic<bool> writing{true};
        std::atomic<uint64_t> readCount{0};
        // Taken before the threads are created, so their start counts as write time; p0 does the
        // same for the peer.
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < kWriters; ++w)
            threads.emplace_back([&, w] {
                for (const auto& set : work[w])
                    if (writeSet(set, uint8_t(w + round)) != StatusCode::Success)
                        failed = true;
            });
        std::vector<std::thread> readers;
        for (unsigned r = 0; r < kReaders; ++r)
            readers.emplace_back([&, r] {
                std::mt19937 rng(r + 17 * round);
                while (writing.load()) {
                    // Picks from this round's sets whether or not their writer has got to them, so
                    // a read can overlap a set being written.
                    const auto& set = work[rng() % kWriters][rng() % kSetsPerWriter];
                    if (readMiss(set[rng() % set.size()]) != StatusCode::Success)
                        failed = true;
                    readCount.fetch_add(1);
                }
            });
        for (auto& t : threads)
            t.join();
        // Read before the readers are told to stop, so waiting for their last reads is not charged
        // to the writes.
        const auto t1 = Clock::now();
        writing = false;
        for (auto& t : readers)
            t.join();
        if (failed.load()) {
            state.SkipWithError("a write or read through the map failed");
            // SkipWithError does not leave the loop by itself, hence the break.
            break;
        }

        PeerRuns peer = allocatePeer(work);
        if (!peer.ok) {
            state.SkipWithError("peer allocation failed");
            break;
        }
        const auto p0 = Clock::now();
        std::vector<std::thread> peers;
        for (unsigned w = 0; w < kWriters; ++w)
            peers.emplace_back([&, w] {
                size_t i = 0;
                for (const auto& set : work[w])
                    for (const Piece& p : set) {
                        const ClusterRun& run = peer.runs[w][i++];
                        // Building and filling the store is inside the timed part here, as it is
                        // in writeSet, so both sides pay for it.
                        DataStore* store = storeOf(p.clusters * kCluster, uint8_t(w));
                        DataWindow window(*store, 0, p.clusters * kCluster);
                        store->DecRef();
                        IOTracker iot(IOTracker::RW);
                        if (ZoneManager::GetInstance()->WriteData(run.ZoneNumber,
                                                                  ClusterManager::GetInstance()->LocateCluster(
                                                                      run.ClusterNumber),
                                                                  window, iot) != StatusCode::Success)
                            failed = true;
                        iot.commitIfDirty();
                    }
            });
        for (auto& t : peers)
            t.join();
        const auto p1 = Clock::now();
        // Done outside the timing and before the failure check, so a failed peer write still gives
        // its runs back.
        releasePeer(peer);
        if (failed.load()) {
            state.SkipWithError("a peer write failed");
            break;
        }
        const double q = std::chrono::duration<double>(t1 - t0).count();
        ours += q;
        peerTime += std::chrono::duration<double>(p1 - p0).count();
        // Only our time becomes the benchmark's time; the peer's shows up in the counters alone.
        state.SetIterationTime(q);
        bytes += roundBytes;
        sets += uint64_t(kWriters) * kSetsPerWriter;
        reads += readCount.load();
    }
    const double mib = double(bytes) / (1 << 20);
    state.counters["sets_per_s"] = ours > 0 ? double(sets) / ours : 0;
    state.counters["MiB_per_s"] = ours > 0 ? mib / ours : 0;
    state.counters["zonewrite_MiB_per_s"] = peerTime > 0 ? mib / peerTime : 0;
    // The bytes are equal and cancel out, so this is peerTime / ours: 2 s for us against 1 s for
    // the peer gives 0.5. The guards matter when the first round fails and both times are still 0.
    state.counters["vs_zonewrite"] = ours > 0 && peerTime > 0 ? (mib / ours) / (mib / peerTime) : 0;
    state.counters["read_misses_per_s"] = ours > 0 ? double(reads) / ours : 0;
    const PerfAccumulator& hold = catm().lockHoldPerf();
    state.counters["lCATMLock_hold_mean_us"] = hold.count ? double(hold.total) / hold.count : 0;
    state.counters["lCATMLock_hold_p99_us"] = double(p99(hold));
}
BENCHMARK(BM_WriteSets)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
