// A stand-in root in /dev/shm for the benchmarks, and a filled disk image,
// so that neither side of a comparison reads holes or allocates pages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>

#include <cerrno>
#include <csignal>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "sim/Nvram.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"

namespace benchroot {

// Runs body(t) on `threads` threads started together; the elapsed seconds.
template <typename Body>
double onThreads(uint32_t threads, Body body)
{
    std::atomic<uint32_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            body(t);
        });
    while (ready.load() != threads)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& t : pool)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
// The benchmark's own buffers share the heap with the firmware's.
inline const bool heapCheckOff = (DiskUtilizationDaemon::sHeapCheckOn.store(false), true);

// A benchmark's root path that removes its folder when it goes.
class ShmRoot : public std::string
{
public:
    using std::string::operator=;
    ~ShmRoot()
    {
        std::error_code ec;
        if (!empty())
            std::filesystem::remove_all(std::filesystem::path(static_cast<const std::string&>(*this)), ec);
    }
};

// Roots left by benchmark runs that were killed (no destructor ran): each
// holds whole disk images in memory, and a few of them fill /dev/shm.
inline void removeDeadRuns()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ovu-bench-", 0) != 0)
            continue;
        const size_t dash = name.find_last_of('-');
        const size_t logAt = name.rfind(".log");
        const std::string digits = name.substr(dash + 1, logAt == std::string::npos ? std::string::npos : logAt - dash - 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(digits));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(e.path(), ec);
    }
}

// A fresh, empty root named after the benchmark and this process.
inline std::string makeShmRoot(const char* area)
{
    removeDeadRuns();
    const std::string root = std::string("/dev/shm/ovu-bench-") + area + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

// The array a benchmark program measures on: started on first use by the
// program's own `Prepare::start` on a root named after `Prepare::area`, and
// kept to the end of the program.
template <class Prepare>
class SharedArray
{
public:
    static SharedArray& get()
    {
        static SharedArray array;
        return array;
    }
    bool ok() const { return ok_; }
    // False, with the benchmark marked skipped, when the array did not start.
    bool usable(benchmark::State& state) const
    {
        if (!ok_)
            state.SkipWithError("the array did not start");
        return ok_;
    }

private:
    SharedArray()
    {
        root_ = makeShmRoot(Prepare::area);
        ok_ = Prepare::start(root_);
    }
    ShmRoot root_;
    bool ok_ = false;
};

// Random bytes from the seed in every byte of an open image, so that no side
// reads a pattern or a hole it could shortcut; false on a short write.
inline bool fillImage(int fd, uint64_t bytes, uint64_t seed = 1)
{
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
    for (uint64_t at = 0; at < bytes; at += chunk.size() * sizeof(uint64_t)) {
        for (uint64_t& w : chunk)
            w = rng();
        if (::pwrite(fd, chunk.data(), chunk.size() * sizeof(uint64_t), off_t(at)) !=
            ssize_t(chunk.size() * sizeof(uint64_t)))
            return false;
    }
    return true;
}

// The stand-in on root with `disks` blank images of `bytes` each, and the
// array's start on them with the disks cleared, so a new pack is loaded;
// false, with a message naming the benchmark, when either fails.
inline bool startArray(const std::string& root, const char* bench, unsigned disks, uint64_t bytes)
{
    sataDriverInstall();
    simNvramInstall();
    std::string error;
    bool made = true;
    for (unsigned i = 0; made && i < disks; ++i)
        made = sataCreateImage(root, i, bytes, error);
    if (!made || !simStart(root.c_str())) {
        std::fprintf(stderr, "%s: cannot start the stand-in on %s: %s\n", bench, root.c_str(), error.c_str());
        return false;
    }
    if (!SystemManager::GetInstance()->Initialize(true, false, false, false) ||
        !SystemManager::GetInstance()->packLoaded.load()) {
        std::fprintf(stderr, "%s: the pack did not load\n", bench);
        return false;
    }
    // As the array's own exit does: the background threads stop before the
    // managers' locks are destroyed (one held by tClusterM asserts);
    // registered after the start, so it runs before the managers go.
    std::atexit([] {
        LayoutManager::GetInstance()->Shutdown();
        if (SystemManager::GetInstance()->packLoaded.load())
            SystemManager::GetInstance()->unloadMap();
    });
    return true;
}

// The same with the thin-provisioning map loaded, and LUNs 0 to luns - 1
// given one CAT zone each (8 chunks of entries, less the cache's 128 sectors
// of room); false, with a message, when any step fails.
inline bool startArrayWithMap(const std::string& root, const char* bench, unsigned disks, uint64_t bytes,
                              uint32_t luns)
{
    SystemManager::GetInstance()->mapLoadEnabled = true;
    if (!startArray(root, bench, disks, bytes))
        return false;
    CATManager& catm = *CATManager::GetInstance();
    if (!catm.isLoaded()) {
        std::fprintf(stderr, "%s: the map did not load\n", bench);
        return false;
    }
    CATLookupTable& t = catm.getCATLookupTable();
    IOTracker iot(IOTracker::RW);
    for (uint32_t l = 0; l < luns; ++l) {
        t.SetLunZoneCount(l, 1);
        t.SetMaxLBA(l, uint64_t(t.catEntriesPerZone) * 8 - 1 - 128);
        t.lbaLimit[l] = t.GetMaxLBA(l) + 128;
    }
    if (t.WriteCATZoneHeaderData(iot) != StatusCode::Success) {
        std::fprintf(stderr, "%s: the LUNs' CAT zones were not written\n", bench);
        return false;
    }
    return iot.commit() == StatusCode::Success;
}

// The runs released as the map releases them: one committed transaction per
// `batch` clusters; false when a release or a commit failed.
inline bool releaseInBatches(std::vector<ClusterRun>& runs, uint32_t batch)
{
    ClusterManager& cm = *ClusterManager::GetInstance();
    uint32_t inBatch = 0;
    std::unique_ptr<IOTracker> iot(new IOTracker(IOTracker::RW));
    for (ClusterRun& r : runs) {
        if (cm.DeallocateClusters(r, *iot) != StatusCode::Success) {
            iot->commitIfDirty();
            return false;
        }
        inBatch += r.numberOfClusters;
        if (inBatch >= batch) {
            if (iot->commit() != StatusCode::Success)
                return false;
            iot.reset(new IOTracker(IOTracker::RW));
            inBatch = 0;
        }
    }
    return iot->commitIfDirty() == StatusCode::Success;
}

}  // namespace benchroot
