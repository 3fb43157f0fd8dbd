// The host LBA cache's read-ahead, for bench_hlbat: sequential 64 KiB host
// reads of a written LUN through the cache, with read-ahead as the top end
// and the read threads drive it (the top end serves from a window or locks
// and looks up the range, decides, and hands the element to one of six read
// threads) and without it (every read a lookup), beside
// ZoneManager::ReadData of the same clusters in the same run. Counters:
// MiB/s of both, "vs_zone_read" = our MiB/s over the zone reads', and the
// share of host reads served from a window.
//
// The including file starts the array (map loaded, LUN 0 with room for
// kRaAreaSectors) and defines hlbatBenchArray(), true when it is up.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/HostLbaTracker.h"
#include "host/LuAccessor.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "util/LockObject.h"
#include "zone/ZoneManager.h"

bool hlbatBenchArray();

namespace hlbatra {

constexpr uint32_t kRaLun = 0;
constexpr uint64_t kRaAreaSectors = 65536;  // 32 MiB
constexpr uint32_t kRaReadSectors = 128;    // 64 KiB
constexpr unsigned kRaReadThreads = 6;

inline HostLbaTracker& cache() { return *SystemManager::GetInstance()->pHostLbaCacheTracker; }

// The zone runs of one host read, for the zone-read side.
struct ZoneRun
{
    uint32_t zone;
    uint32_t offset;  // bytes
    uint32_t bytes;
};

// The area written once, and the zone runs of every 64 KiB read of it.
class Area
{
public:
    static Area& get()
    {
        static Area a;
        return a;
    }
    bool ok() const { return ok_; }
    const std::vector<std::vector<ZoneRun>>& runs() const { return runs_; }

private:
    Area()
    {
        if (!hlbatBenchArray() || SystemManager::GetInstance()->pHostLbaCacheTracker == nullptr)
            return;
        constexpr uint32_t kPiece = 2048;
        std::vector<uint8_t> bytes(kPiece * 512);
        LuAccessor lu(kRaLun);
        for (uint64_t lba = 0; lba < kRaAreaSectors; lba += kPiece) {
            std::memset(bytes.data(), int(lba / kPiece + 1), bytes.size());
            if (lu.Write(DataBuffer{uint32_t(bytes.size()), bytes.data()}, lba) != StatusCode::Success)
                return;
        }
        ok_ = mapRuns();
    }

    bool mapRuns()
    {
        CATManager& catm = *CATManager::GetInstance();
        CATLookupTable& clt = catm.getCATLookupTable();
        ClusterManager& cm = *ClusterManager::GetInstance();
        const uint32_t clusters = kRaReadSectors / 8;
        for (uint64_t lba = 0; lba < kRaAreaSectors; lba += kRaReadSectors) {
            WriteCATEntries* buffer = new WriteCATEntries;
            CATEntries e;
            e.entryBuffer = buffer;
            IOTracker iot(IOTracker::READ_ONLY);
            std::vector<ZoneRun> runs;
            {
                LockObject::ExclusiveLockInstance hold(&catm.getLock());
                if (clt.GetCATEntry(e, kRaLun, lba, clusters, iot) != StatusCode::Success) {
                    delete buffer;
                    return false;
                }
                for (uint32_t i = 0; i < clusters; ++i) {
                    const CATEntry& c = buffer->entries[i];
                    if (i > 0 && buffer->entries[i - 1].IsContiguous(c)) {
                        runs.back().bytes += 4096;
                        continue;
                    }
                    runs.push_back({c.GetZoneNumber(), uint32_t(cm.LocateCluster(c.GetClusterNumber())), 4096});
                }
                clt.Complete(e, iot, false);
            }
            delete buffer;
            runs_.push_back(runs);
        }
        return true;
    }

    std::vector<std::vector<ZoneRun>> runs_;
    bool ok_ = false;
};

// Nothing of the area in the cache or in a window.
inline void dropArea()
{
    IOTracker iot(IOTracker::RW);
    cache().InvalidateRange(kRaLun, 0, uint32_t(kRaAreaSectors), iot);
    iot.commitIfDirty();
    cache().InvalidateReadAheadWindows();
}

// Six read threads taking elements off one queue.
class ReadThreads
{
public:
    ReadThreads()
    {
        for (unsigned i = 0; i < kRaReadThreads; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~ReadThreads()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    void push(const _readahead_element& e)
    {
        {
            std::lock_guard<std::mutex> g(m_);
            queue_.push_back(e);
            ++pending_;
        }
        cv_.notify_one();
    }
    void drain()
    {
        std::unique_lock<std::mutex> g(m_);
        idle_.wait(g, [this] { return pending_ == 0; });
    }

private:
    void run()
    {
        for (;;) {
            _readahead_element e;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                e = queue_.front();
                queue_.pop_front();
            }
            IOTracker iot(IOTracker::READ_ONLY);
            CATManager::GetInstance()->ReadAhead(e, iot);
            iot.commitIfDirty();
            std::lock_guard<std::mutex> g(m_);
            if (--pending_ == 0)
                idle_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<_readahead_element> queue_;
    uint32_t pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// One pass over the area; false when a read failed.
inline bool hostPass(bool readAhead, ReadThreads& threads, uint64_t& fromWindow)
{
    HostLbaTracker& c = cache();
    for (uint64_t lba = 0; lba < kRaAreaSectors; lba += kRaReadSectors) {
        DataWindow out;
        if (readAhead)
            c.FindAvailableReadahead(out, kRaLun, lba, kRaReadSectors);
        IOTracker iot(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        if (out.GetLength() == kRaReadSectors * 512) {
            ++fromWindow;
        } else if (c.LockAndLookupRange(kRaLun, lba, kRaReadSectors, cto, iot, 0) != StatusCode::Success) {
            return false;
        }
        _readahead_element e;
        if (readAhead)
            c.CalculateRequiredReadahead(kRaLun, lba, kRaReadSectors, e);
        if (cto != nullptr)
            c.UnlockRange(*cto);
        iot.commitIfDirty();
        if (e.length != 0)
            threads.push(e);
    }
    threads.drain();
    return true;
}

inline bool zonePass(DataStore& store)
{
    ZoneManager& zm = *ZoneManager::GetInstance();
    for (const std::vector<ZoneRun>& read : Area::get().runs()) {
        uint32_t at = 0;
        for (const ZoneRun& r : read) {
            DataWindow window(store, at, r.bytes);
            IOTracker iot(IOTracker::READ_ONLY);
            if (zm.ReadData(r.zone, r.offset, window, iot) != StatusCode::Success)
                return false;
            iot.commitIfDirty();
            at += r.bytes;
        }
    }
    return true;
}

inline void BM_SequentialReads(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    if (!Area::get().ok()) {
        state.SkipWithError("the array or the written area is not there");
        return;
    }
    const bool readAhead = state.range(0) != 0;
    ReadThreads threads;
    DataStore* store = new DataStore(1, kRaReadSectors * 512);
    double ours = 0;
    double peer = 0;
    uint64_t reads = 0;
    uint64_t fromWindow = 0;
    for (auto _ : state) {
        dropArea();
        const auto t0 = Clock::now();
        const bool ok = hostPass(readAhead, threads, fromWindow);
        const auto t1 = Clock::now();
        const bool zoneOk = zonePass(*store);
        const auto t2 = Clock::now();
        if (!ok || !zoneOk) {
            state.SkipWithError(ok ? "a zone read failed" : "a host read failed");
            break;
        }
        const double q = std::chrono::duration<double>(t1 - t0).count();
        ours += q;
        peer += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(q);
        reads += kRaAreaSectors / kRaReadSectors;
    }
    store->DecRef();
    dropArea();
    const double mib = double(reads) * kRaReadSectors * 512 / (1 << 20);
    state.counters["MiB_per_s"] = ours > 0 ? mib / ours : 0;
    state.counters["zone_read_MiB_per_s"] = peer > 0 ? mib / peer : 0;
    state.counters["vs_zone_read"] = ours > 0 && peer > 0 ? peer / ours : 0;
    state.counters["from_window"] = reads ? double(fromWindow) / double(reads) : 0;
}
BENCHMARK(BM_SequentialReads)->ArgName("readahead")->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace hlbatra
