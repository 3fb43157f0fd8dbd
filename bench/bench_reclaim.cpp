// The cluster scavenger's reclaim from deallocated space, beside its peers in
// the same run, on an array of two disk images in tmpfs (/dev/shm) with the
// map and one LUN that carries a volume.
//
// BM_DstPass: OVU_RECLAIM_MIB (4 GiB; the variable of that name in the
// environment overrides it) of random bytes written through the host
// path from LBA 0 (64 KiB writes, 32 in flight), then one DST range over them:
// the time from the range's entry until the scavenger's task has settled it.
// clusters_per_s and GiB_per_s freed. Peers, each on the same region written
// afresh with the same random bytes:
//   vs_reclaim_call: CATManager::ClusterRangeReclaim called directly in
//     1024-block pieces (the task stopped), over ours;
//   vs_release: ClusterManager::DeallocateClusters of the mapped runs read from
//     the map, one committed transaction per 128 clusters, over ours (the map's
//     entries are cleared afterwards, untimed).
// lCATMLock_hold_p99_us: of the holds during our pass. host_write_p99_us:
// 4 KiB writes, one at a time, above the region during the pass; idle_write_p99_us
// the same on the idle array first. Every pass must free every cluster and
// leave every entry of the region unmapped; a sample of the region reads back
// before each, and the probe writes read back after ours.
#include <benchmark/benchmark.h>

#ifndef OVU_RECLAIM_MIB
#define OVU_RECLAIM_MIB 4096u
#endif

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/BenchHostWrite.h"
#include "bench/BenchRoot.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/LuAccessor.h"
#include "hostfs/FilesystemManager.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ScavengerTicker.h"
#include "hostfs/PartitionBootSector.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "sim/HostLink.h"
#include "system/SystemManager.h"

namespace {

// The region's size: OVU_RECLAIM_MIB, or the environment's of that name for a short run.
uint64_t regionMib()
{
    const char* v = std::getenv("OVU_RECLAIM_MIB");
    return v != nullptr && std::strtoull(v, nullptr, 10) != 0 ? std::strtoull(v, nullptr, 10) : OVU_RECLAIM_MIB;
}
const uint64_t kRegionBlocks = regionMib() << 11;
const uint64_t kRegionClusters = kRegionBlocks / 8;
constexpr uint32_t kWriteBlocks = 128;  // 64 KiB
constexpr uint32_t kProbeBlock = 8;     // 4 KiB
const uint64_t kProbeBase = kRegionBlocks + 2048;
constexpr uint32_t kProbeSlots = 1024;  // all written while idle: later probes only rewrite
constexpr uint32_t kIdleProbes = 2000;
constexpr uint32_t kReleaseBatch = 128;
constexpr int kWait = 60000;
// Every side of a comparison writes the same random bytes.
constexpr uint64_t kSeed = 1;

using Clock = std::chrono::steady_clock;

CATManager& catm() { return *CATManager::GetInstance(); }
CATLookupTable& clt() { return catm().getCATLookupTable(); }
ClusterManager& cm() { return *ClusterManager::GetInstance(); }
ClusterScavenger& cs() { return *ClusterScavenger::GetInstance(); }
DeallocatedSpaceTableContainer& dsts() { return *DeallocatedSpaceTableContainer::GetInstance(); }

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

struct Prepare
{
    static constexpr const char* area = "reclaim";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_reclaim", 2, 12ull << 30, 1) ||
            !HRManager::GetInstance()->isMediaReady())
            return false;
        std::atexit([] { SystemManager::GetInstance()->drainHostWrites(); });
        if (clt().GetMaxLBA(0) < kProbeBase + kProbeSlots * kProbeBlock) {
            std::fprintf(stderr, "bench_reclaim: LUN 0 holds %llu blocks, too few\n",
                         static_cast<unsigned long long>(clt().GetMaxLBA(0)));
            return false;
        }
        IOTracker iot(IOTracker::RW);
        dsts().LockAndAddDeallocatedSpaceTable(0, iot);
        iot.commit();
        // The pass works on LUNs with a volume the file-system model knows.
        NtfsPartitionBootSector s;
        std::memset(s.bytes, 0, sizeof s.bytes);
        std::memcpy(s.bytes + 3, "NTFS    ", 8);
        s.bytes[13] = 8;
        s.bytes[50] = 0x0C;  // the MFT at cluster 0xC0000
        s.bytes[510] = 0x55;
        s.bytes[511] = 0xAA;
        FilesystemManager::GetInstance()->AddNtfsPartitionBootSector(0, 9, s);
        return FilesystemManager::GetInstance()->HasVolume(0);
    }
};
using Array = benchroot::SharedArray<Prepare>;

// The bytes of region write i in round `seed`.
std::vector<uint8_t> regionData(uint64_t seed, size_t i)
{
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + i);
    std::vector<uint8_t> b(kWriteBlocks * 512);
    for (size_t k = 0; k < b.size(); k += 8) {
        const uint64_t w = random();
        std::memcpy(&b[k], &w, 8);
    }
    return b;
}

bool writeRegion(uint64_t seed)
{
    const size_t n = kRegionBlocks / kWriteBlocks;
    const double elapsed = benchhost::writesInFlight(
        n, [](size_t i) { return uint64_t(i) * kWriteBlocks; }, [seed](size_t i) { return regionData(seed, i); },
        kWait);
    J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
    return elapsed >= 0;
}

// A sample of the region's 4 KiB blocks as written in round seed.
bool regionReads(uint64_t seed)
{
    for (size_t i = 0; i < kRegionBlocks / kWriteBlocks; i += 97) {
        const uint32_t part = uint32_t(i % 16);
        const std::vector<uint8_t> all = regionData(seed, i);
        const std::vector<uint8_t> expected(all.begin() + part * 4096, all.begin() + (part + 1) * 4096);
        if (!benchhost::readsBack(uint64_t(i) * kWriteBlocks + part * 8, expected, kWait))
            return false;
    }
    return true;
}

// One 4 KiB write at a probe slot, answered; its latency in microseconds, or -1.
double probeWrite(uint32_t slot, const std::vector<uint8_t>& data)
{
    const auto t0 = Clock::now();
    const uint32_t id = benchhost::nextTransId();
    if (!benchhost::putWrite(kProbeBase + uint64_t(slot) * kProbeBlock, data, id, kWait))
        return -1;
    SimTdResponse r{};
    if (!simHostTakeResponse(r, kWait) || r.status != 0 || r.transId != id)
        return -1;
    return seconds(t0) * 1e6;
}

std::vector<uint8_t> probeData(uint32_t n)
{
    std::mt19937_64 random(n + 7);
    std::vector<uint8_t> b(4096);
    for (uint8_t& x : b)
        x = uint8_t(random());
    return b;
}

double p99(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

// The 99th percentile of a log2 histogram: the upper edge of its bucket.
double p99(const PerfAccumulator& a)
{
    const uint64_t want = (uint64_t(a.count) * 99 + 99) / 100;
    uint64_t seen = 0;
    for (unsigned b = 0; b < 32; ++b) {
        seen += a.buckets[b];
        if (seen >= want)
            return double(uint64_t(2) << b);
    }
    return double(a.maximum);
}

// The probe writes made (slot n holds probeData(n)) read back.
bool probesReadBack(uint32_t made)
{
    for (uint32_t n = made > kProbeSlots ? made - kProbeSlots : 0; n < made; n += 7)
        if (!benchhost::readsBack(kProbeBase + uint64_t(n % kProbeSlots) * kProbeBlock, probeData(n), kWait))
            return false;
    return true;
}

bool dstEmpty()
{
    dsts().LockShared();
    const bool empty = dsts().GetDeallocatedSpaceTable(0)->TableIsEmpty();
    dsts().LockRelease();
    return empty;
}

void addRegionRange()
{
    IOTracker iot(IOTracker::RW);
    dsts().LockExtending(iot);
    DeallocatedSpaceTable* t = dsts().GetDeallocatedSpaceTable(0);
    t->LockExtending(iot);
    t->AddLbaRange(LbaRange(0, kRegionBlocks), iot);
    t->LockReleaseExtending();
    dsts().LockReleaseExtending();
    iot.commit();
}

// Each batch of the region's entries under lCATMLock: visit(entry) for every
// entry until it answers false; with write, the changed entries are written
// back and committed. False when a batch could not be read or written, or a
// visit said stop.
template <class Visit>
bool forEachEntry(bool write, Visit visit)
{
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    for (uint64_t first = 0; first < kRegionClusters; first += WriteCATEntries::kEntries) {
        const uint32_t n = uint32_t(std::min<uint64_t>(WriteCATEntries::kEntries, kRegionClusters - first));
        CATEntries e;
        e.entryBuffer = buffer.get();
        IOTracker iot(write ? IOTracker::RW : IOTracker::READ_ONLY);
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        if (clt().GetCATEntry(e, 0, first * 8, n, iot) != StatusCode::Success)
            return false;
        bool going = true;
        for (uint32_t i = 0; i < n && going; ++i)
            going = visit(e.entry(i));
        const bool completed = clt().Complete(e, iot, write) == StatusCode::Success;
        if (write && (iot.commit() != StatusCode::Success || !completed))
            return false;
        if (!going)
            return false;
    }
    return true;
}

bool regionUnmapped()
{
    return forEachEntry(false, [](const CATEntry& c) { return c.MapsNothing(); });
}

// The region's mapped clusters as runs of consecutive clusters of one zone,
// each of at most a step's worth.
bool mappedRuns(std::vector<ClusterRun>& runs)
{
    runs.clear();
    return forEachEntry(false, [&runs](const CATEntry& c) {
        if (c.MapsNothing())
            return false;
        if (!runs.empty() && runs.back().ZoneNumber == c.GetZoneNumber() &&
            runs.back().ClusterNumber + runs.back().numberOfClusters == c.GetClusterNumber() &&
            runs.back().numberOfClusters < kReleaseBatch)
            ++runs.back().numberOfClusters;
        else
            runs.push_back(ClusterRun{c.GetZoneNumber(), c.GetClusterNumber(), 1});
        return true;
    });
}

// The region's entries cleared past the map's rules, once their clusters went back.
bool clearEntries()
{
    return forEachEntry(true, [](CATEntry& c) {
        c.SetZoneNumber(0);
        c.SetClusterNumber(0);
        c.SetHashKey(CATEntry::ClearedByReclaim);
        return true;
    });
}

void BM_DstPass(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    for (auto _ : state) {
        // The idle array's 4 KiB write latency.
        std::vector<double> idle;
        uint32_t probes = 0;
        for (; probes < kIdleProbes; ++probes) {
            const double us = probeWrite(probes % kProbeSlots, probeData(probes));
            if (us < 0) {
                state.SkipWithError("an idle probe write failed");
                return;
            }
            idle.push_back(us);
        }

        // Ours: the scavenger's task settles one range over the region.
        if (!writeRegion(kSeed) || !regionReads(kSeed)) {
            state.SkipWithError("the region was not written");
            return;
        }
        const uint64_t allocatedBefore = cm().GetAllocatedClusters();
        const uint32_t freedBefore = cs().bootStat(ClusterScavenger::ClustersReclaimed);
        catm().clearLockHoldPerf();
        std::vector<double> during;
        std::atomic<bool> passing{true};
        std::atomic<bool> probeFailed{false};
        const auto t0 = Clock::now();
        addRegionRange();
        std::thread prober([&] {
            while (passing.load()) {
                const double us = probeWrite(probes % kProbeSlots, probeData(probes));
                if (us < 0) {
                    probeFailed = true;
                    return;
                }
                during.push_back(us);
                ++probes;
            }
        });
        while (!(dstEmpty() && cs().isIdle()))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double ours = seconds(t0);
        passing = false;
        prober.join();
        const PerfAccumulator holds = catm().lockHoldPerf();
        const uint64_t freed = cs().bootStat(ClusterScavenger::ClustersReclaimed) - freedBefore;
        const uint64_t pooled = allocatedBefore - cm().GetAllocatedClusters();
        const bool zeros = regionUnmapped();
        const bool probesBack = probesReadBack(probes);
        if (probeFailed || freed != kRegionClusters || pooled != freed || !zeros || !probesBack) {
            const std::string why = "the pass freed " + std::to_string(freed) + " clusters, the pool took back " +
                                    std::to_string(pooled) + " of " + std::to_string(kRegionClusters) +
                                    (probeFailed ? ", a probe failed" : "") + (zeros ? "" : ", the region still mapped") +
                                    (probesBack ? "" : ", a probe write read back wrong");
            state.SkipWithError(why.c_str());
            return;
        }

        // Peer: the reclaim called directly in 1024-block pieces.
        if (!writeRegion(kSeed) || !regionReads(kSeed)) {
            state.SkipWithError("the region was not written again");
            return;
        }
        cs().Stop();
        uint64_t allocated = cm().GetAllocatedClusters();
        const auto t1 = Clock::now();
        for (uint64_t lba = 0; lba < kRegionBlocks; lba += ClusterScavenger::MaxReclaimBlocks) {
            unsigned long unmapped = 0;
            unsigned long long at = lba;
            if (catm().ClusterRangeReclaim(0, at, uint32_t(ClusterScavenger::MaxReclaimBlocks), unmapped) !=
                StatusCode::Success) {
                cs().Resume();
                state.SkipWithError("a direct reclaim failed");
                return;
            }
        }
        const double reclaimCall = seconds(t1);
        cs().Resume();
        if (allocated - cm().GetAllocatedClusters() != kRegionClusters || !regionUnmapped()) {
            state.SkipWithError("the direct reclaim did not free exactly the region");
            return;
        }

        // Peer: the cluster manager's release of the mapped runs.
        std::vector<ClusterRun> runs;
        if (!writeRegion(kSeed) || !regionReads(kSeed) || !mappedRuns(runs)) {
            state.SkipWithError("the region was not written a third time");
            return;
        }
        cs().Stop();
        allocated = cm().GetAllocatedClusters();
        const auto t2 = Clock::now();
        const bool released = benchroot::releaseInBatches(runs, kReleaseBatch);
        const double release = seconds(t2);
        const bool cleared = clearEntries();
        cs().Resume();
        if (!released || !cleared || allocated - cm().GetAllocatedClusters() != kRegionClusters) {
            state.SkipWithError("the release did not free exactly the region");
            return;
        }

        state.SetIterationTime(ours);
        state.counters["clusters_per_s"] = double(freed) / ours;
        state.counters["GiB_per_s"] = double(freed) * 4096 / double(1ull << 30) / ours;
        state.counters["vs_reclaim_call"] = reclaimCall / ours;
        state.counters["vs_release"] = release / ours;
        state.counters["lCATMLock_hold_p99_us"] = p99(holds);
        state.counters["host_write_p99_us"] = p99(during);
        state.counters["idle_write_p99_us"] = p99(idle);
        state.counters["probes_during"] = double(during.size());
    }
}
BENCHMARK(BM_DstPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the bitmap pass ----

// An ext3 volume of 4 KiB clusters made by mkfs.ext3 at LBA 2048 of LUN 0,
// of OVU_RECLAIM_BITMAP_MIB (1 GiB). Every 64 KiB piece of it that mkfs left
// free is written with random bytes; then every block bitmap is written with
// half of those pieces used again (runs of 64 units free, 64 used), which
// flags every bitmap block. Ours: the task's pass until it idles, GiB_per_s
// freed and blocks_per_s searched. vs_read: LuAccessor::Read of the same
// bitmap blocks, one by one, over ours. vs_dst: the same clusters written
// again with the same bytes and freed by the DST pass from one range per run,
// over ours. step_p99_us: scavengeRunTimes. spared_cpu_share: the process's
// CPU seconds per second while one block waits with a spared cluster.
constexpr uint64_t kVolumeStart = 2048;
constexpr uint32_t kPieceUnits = 16;  // 64 KiB of 4 KiB clusters

uint64_t volumeMib()
{
    const char* v = std::getenv("OVU_RECLAIM_BITMAP_MIB");
    return v != nullptr && std::strtoull(v, nullptr, 10) != 0 ? std::strtoull(v, nullptr, 10) : 1024;
}

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

bool idleAfter(Clock::time_point from, double& took)
{
    while (!cs().isIdle()) {
        if (seconds(from) > 600)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    took = seconds(from);
    return true;
}

bool writeOne(uint64_t lba, const std::vector<uint8_t>& data)
{
    const uint32_t id = benchhost::nextTransId();
    SimTdResponse r{};
    return benchhost::putWrite(lba, data, id, kWait) && simHostTakeResponse(r, kWait) && r.status == 0;
}

void BM_BitmapPass(benchmark::State& state)
{
    if (!Array::get().usable(state))
        return;
    const uint64_t blocks = volumeMib() << 11;
    const std::string image = "/dev/shm/ovu-bench-reclaim-vol-" + std::to_string(::getpid()) + ".img";
    for (auto _ : state) {
        std::remove(image.c_str());
        if (std::system(("truncate -s " + std::to_string(blocks * 512) + " " + image +
                         " && mkfs.ext3 -F -q -b 4096 " + image + " > /dev/null 2>&1")
                            .c_str()) != 0) {
            state.SkipWithError("mkfs.ext3 failed");
            return;
        }
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> vol(blocks * 512);
        in.read(reinterpret_cast<char*>(vol.data()), std::streamsize(vol.size()));
        std::remove(image.c_str());
        cs().Stop();
        // The table, then the volume's written pieces, through the host path.
        std::vector<uint8_t> mbr(512, 0);
        mbr[446 + 4] = 0x83;
        const uint32_t first = uint32_t(kVolumeStart), count = uint32_t(blocks);
        std::memcpy(&mbr[446 + 8], &first, 4);
        std::memcpy(&mbr[446 + 12], &count, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        std::vector<size_t> written;
        for (size_t p = 0; p < vol.size() / (kWriteBlocks * 512); ++p)
            if (std::any_of(vol.begin() + long(p * kWriteBlocks * 512), vol.begin() + long((p + 1) * kWriteBlocks * 512),
                            [](uint8_t b) { return b != 0; }))
                written.push_back(p);
        const auto piece = [&vol](size_t p) {
            return std::vector<uint8_t>(vol.begin() + long(p * kWriteBlocks * 512),
                                        vol.begin() + long((p + 1) * kWriteBlocks * 512));
        };
        if (!writeOne(0, mbr) ||
            benchhost::writesInFlight(
                written.size(), [&](size_t i) { return kVolumeStart + written[i] * kWriteBlocks; },
                [&](size_t i) { return piece(written[i]); }, kWait) < 0) {
            cs().Resume();
            state.SkipWithError("the volume was not written");
            return;
        }
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
        if (BitmapBlockUpdatesMonitor::GetInstance()->LoadDiskPack() != StatusCode::Success ||
            !FilesystemManager::GetInstance()->IsExt2Volume(0, 0)) {
            cs().Resume();
            state.SkipWithError("the volume was not recognised");
            return;
        }
        // The load flagged every bitmap block: the first pass over an empty data area.
        double took = 0;
        cs().Resume();
        cs().WakeUp();
        if (!idleAfter(Clock::now(), took)) {
            state.SkipWithError("the first pass did not end");
            return;
        }
        // The bitmap's 512-byte blocks, and the pieces free in them.
        const Ext2BitmapLocator& locator = FilesystemManager::GetInstance()->GetExt2BitmapLocator(0, 0);
        const uint32_t groups = uint32_t((blocks / 8 + 32767) / 32768);
        std::vector<uint64_t> bitmapLbas;
        std::vector<std::vector<uint8_t>> bitmaps;
        std::vector<uint64_t> freePieces, keptFree;  // first host LBA of each piece
        for (unsigned long i = 0; i < 8ul * groups; ++i) {
            const uint64_t lba = locator.GetLba(i);
            if (lba == Ext2BitmapLocator::NoLba)
                break;
            bitmapLbas.push_back(lba);
            std::vector<uint8_t> b(vol.begin() + long((lba - kVolumeStart) * 512),
                                   vol.begin() + long((lba - kVolumeStart + 1) * 512));
            for (uint32_t p = 0; p < 4096 / kPieceUnits; ++p) {
                const uint64_t unit = uint64_t(i) * 4096 + p * kPieceUnits;
                if (unit + kPieceUnits > blocks / 8 || b[p * 2] != 0 || b[p * 2 + 1] != 0)
                    continue;
                freePieces.push_back(kVolumeStart + unit * 8);
                if ((p / 4) % 2 == 0)
                    keptFree.push_back(kVolumeStart + unit * 8);
                else
                    b[p * 2] = b[p * 2 + 1] = 0xFF;
            }
            bitmaps.push_back(b);
        }
        cs().Stop();
        // The free pieces mapped with random bytes, then the bitmaps that free half of them.
        const auto data = [](uint64_t lba) { return regionData(kSeed, size_t(lba / kWriteBlocks)); };
        if (benchhost::writesInFlight(
                freePieces.size(), [&](size_t i) { return freePieces[i]; },
                [&](size_t i) { return data(freePieces[i]); }, kWait) < 0 ||
            benchhost::writesInFlight(
                bitmaps.size(), [&](size_t i) { return bitmapLbas[i]; }, [&](size_t i) { return bitmaps[i]; },
                kWait) < 0) {
            cs().Resume();
            state.SkipWithError("the data or the bitmaps were not written");
            return;
        }
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
        ScavengerTicker* ticker = ScavengerTicker::GetInstance();
        ticker->setTick8(uint8_t(ticker->tick8() + 10));

        // Ours.
        std::ostringstream sink;
        cs().DumpPerfStats(sink, true, true);
        const uint32_t freedBefore = cs().bootStat(ClusterScavenger::ClustersReclaimed);
        const uint64_t readsBefore = cs().bitmapBlockReads();
        const auto t0 = Clock::now();
        cs().Resume();
        double ours = 0;
        if (!idleAfter(t0, ours)) {
            state.SkipWithError("the pass did not end");
            return;
        }
        const uint64_t freed = cs().bootStat(ClusterScavenger::ClustersReclaimed) - freedBefore;
        const uint64_t searched = cs().bitmapBlockReads() - readsBefore;
        const PerfAccumulator steps = cs().runTimesForTest();
        bool checked = freed == keptFree.size() * kPieceUnits;
        for (size_t i = 0; checked && i < freePieces.size(); i += 13) {
            const std::vector<uint8_t> d = data(freePieces[i]);
            const bool kept = std::binary_search(keptFree.begin(), keptFree.end(), freePieces[i]);
            checked = kept || benchhost::readsBack(freePieces[i], std::vector<uint8_t>(d.begin(), d.begin() + 4096), kWait);
        }
        if (!checked) {
            state.SkipWithError(("the pass freed " + std::to_string(freed) + " clusters of " +
                                 std::to_string(keptFree.size() * kPieceUnits) + ", or a used one read back wrong")
                                    .c_str());
            return;
        }

        // Peer: the same bitmap blocks read alone.
        std::vector<uint8_t> block(512);
        const auto t1 = Clock::now();
        for (uint64_t lba : bitmapLbas)
            if (LuAccessor(0).Read(DataBuffer{512, block.data()}, lba) != StatusCode::Success) {
                state.SkipWithError("a bitmap read failed");
                return;
            }
        const double readAlone = seconds(t1);

        // Peer: the DST pass freeing the same clusters, written again with the same bytes.
        cs().Stop();
        if (benchhost::writesInFlight(
                keptFree.size(), [&](size_t i) { return keptFree[i]; }, [&](size_t i) { return data(keptFree[i]); },
                kWait) < 0) {
            cs().Resume();
            state.SkipWithError("the freed clusters were not written again");
            return;
        }
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
        ticker->setTick8(uint8_t(ticker->tick8() + 10));
        const uint32_t dstBefore = cs().bootStat(ClusterScavenger::ClustersReclaimed);
        // One transaction per range: the journal takes no table of them all at once.
        for (uint64_t lba : keptFree) {
            IOTracker iot(IOTracker::RW);
            dsts().LockExtending(iot);
            DeallocatedSpaceTable* t = dsts().GetDeallocatedSpaceTable(0);
            t->LockExtending(iot);
            t->AddLbaRange(LbaRange(lba, kWriteBlocks), iot);
            t->LockReleaseExtending();
            dsts().LockReleaseExtending();
            iot.commit();
        }
        const auto t2 = Clock::now();
        cs().Resume();
        while (!(dstEmpty() && cs().isIdle()) && seconds(t2) < 600)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double dst = seconds(t2);
        if (cs().bootStat(ClusterScavenger::ClustersReclaimed) - dstBefore != freed) {
            state.SkipWithError("the DST pass did not free the same clusters");
            return;
        }

        // A spared cluster: its block is visited by every cycle until it ages.
        cs().Stop();
        const uint64_t young = keptFree.front();
        if (!writeOne(young, data(young)) || !writeOne(bitmapLbas.front(), bitmaps.front())) {
            cs().Resume();
            state.SkipWithError("the young cluster was not written");
            return;
        }
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
        cs().Resume();
        const auto t3 = Clock::now();
        const double cpu0 = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double share = (cpuSeconds() - cpu0) / seconds(t3);
        ticker->setTick8(uint8_t(ticker->tick8() + 10));
        idleAfter(Clock::now(), took);

        state.SetIterationTime(ours);
        state.counters["GiB_per_s"] = double(freed) * 4096 / double(1ull << 30) / ours;
        state.counters["blocks_per_s"] = double(searched) / ours;
        state.counters["vs_read"] = readAlone / ours;
        state.counters["vs_dst"] = dst / ours;
        state.counters["step_p99_us"] = p99(steps);
        state.counters["spared_cpu_share"] = share;
    }
}
BENCHMARK(BM_BitmapPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
