// The disk request queue beside plain pread/pwrite, in the same run, on a disk
// image in tmpfs (/dev/shm): batches of 32 reads or writes, 64 KiB sequential
// or 4 KiB at random, queued without waiting and worked by the slot's request
// thread, with reordering on and off. Each batch is also run with
// pread/pwrite of the same offsets in the same order on the same image file,
// the two taking turns at going first so that neither always finds the data
// warm; the counter "vs_pread" is the queue's rate over pread/pwrite's rate.
// The image holds random bytes; each side has buffers of its own, the reads
// of the two are compared after every batch, and a batch of writes whose
// queued side went last is read back and compared.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "disk/DiskQueue.h"
#include "disk/targetDrive.h"
#include "platform/OSWrappers.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "util/EventManager.h"

namespace {

constexpr uint16_t kSlot = 0;
constexpr uint64_t kDiskBytes = 256ull << 20;
constexpr uint64_t kDiskSectors = kDiskBytes / 512;
constexpr int kBatch = 32;

// Bytes of a buffer that the two sides of a batch must agree on.
bool sameBytes(const unsigned char* a, const unsigned char* b, size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

// The stand-in on a root in /dev/shm with one filled disk, its queue and the
// queue's worker; removed at exit.
class Bench
{
public:
    static Bench& get()
    {
        static Bench b;
        return b;
    }

    bool ok() const { return ok_; }
    DiskQueue& queue() { return *queue_; }
    int imageFd() const { return fd_; }

    ~Bench()
    {
        if (queue_) {
            queue_->Shutdown();
            queue_.reset();
        }
        CloseDrive(kSlot);
        if (fd_ >= 0)
            ::close(fd_);
        simStop();
    }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("disk");
        sataDriverInstall();
        std::string error;
        if (!simStart(root_.c_str()) || !sataCreateImage(root_, kSlot, kDiskBytes, error) ||
            !simStart(root_.c_str())) {
            std::fprintf(stderr, "bench_disk: cannot start the stand-in on %s: %s\n", root_.c_str(), error.c_str());
            return;
        }
        fd_ = ::open(sataImagePath(root_, kSlot).c_str(), O_RDWR);
        if (fd_ >= 0 && !benchroot::fillImage(fd_, kDiskBytes, 1))
            return;
        InitDrives();
        if (fd_ < 0 || OpenDrive(kSlot) < 0) {
            std::fprintf(stderr, "bench_disk: cannot open the disk\n");
            return;
        }
        queue_ = std::make_unique<DiskQueue>();
        queue_->Initialize(kSlot);
        int task = 0;
        if (vxworks_thread_create(&task, "tDiskQ0", +[](DiskQueue* q) { q->DoRequestLoop(); }, queue_.get(),
                                  102) != 0) {
            queue_.reset();
            return;
        }
        ok_ = true;
    }

    benchroot::ShmRoot root_;
    std::unique_ptr<DiskQueue> queue_;
    int fd_ = -1;
    bool ok_ = false;
};

// One batch's requests and buffers, built once per benchmark.
struct Batch
{
    Batch(bool write, uint32_t sectors) : write(write), sectors(sectors)
    {
        done = semCCreate(SEM_Q_FIFO, 0);
        std::mt19937_64 rng(777);
        const size_t bytes = size_t(sectors) * 512;
        for (int i = 0; i < kBatch; ++i) {
            unsigned char* p = static_cast<unsigned char*>(ovuMemalign(512, bytes));
            unsigned char* q = static_cast<unsigned char*>(ovuMemalign(512, bytes));
            for (size_t b = 0; b < bytes; ++b)
                p[b] = static_cast<unsigned char>(rng());
            std::memcpy(q, p, bytes);
            buffers.push_back(p);
            plainBuffers.push_back(q);
            sgls.emplace_back(std::make_unique<DiskSGL>());
            DriveCommandBlock& b = sgls.back()->block;
            std::memset(&b, 0, sizeof b);
            b.entryCount = 1;
            b.entries[0].sectors = sectors;
            b.entries[0].address = ovuAddr32(p);
        }
        requests.resize(kBatch);
    }
    ~Batch()
    {
        for (unsigned char* p : buffers)
            ovuFree(p);
        for (unsigned char* p : plainBuffers)
            ovuFree(p);
        semDelete(done);
    }

    void runQueued(DiskQueue& q, const std::vector<uint64_t>& lbas)
    {
        const uint64_t tick = tick64Get();
        for (int i = 0; i < kBatch; ++i) {
            __DiskQReqStruct& r = requests[size_t(i)];
            r = __DiskQReqStruct{};
            r.operation = write ? DQ_WRITE_SGL : DQ_READ_SGL;
            r.status = StatusCode::Success;
            r.LBA = lbas[size_t(i)];
            r.count = sectors;
            r.buffer = sgls[size_t(i)].get();
            r.partCount = 1;
            r.enqueueTick = tick;
            r.timeout = 20;
            r.sharedSemaphore = done;
            q.PushToQNoWait(write ? 0 : 1, &r);
        }
        for (int i = 0; i < kBatch; ++i)
            semTake(done, WAIT_FOREVER);
    }

    bool failed() const
    {
        for (const __DiskQReqStruct& r : requests)
            if (r.status != StatusCode::Success)
                return true;
        return false;
    }

    void runPlain(int fd, const std::vector<uint64_t>& lbas)
    {
        const size_t bytes = size_t(sectors) * 512;
        for (int i = 0; i < kBatch; ++i) {
            const off_t at = off_t(lbas[size_t(i)] * 512);
            const ssize_t n = write ? ::pwrite(fd, plainBuffers[size_t(i)], bytes, at)
                                    : ::pread(fd, plainBuffers[size_t(i)], bytes, at);
            benchmark::DoNotOptimize(n);
        }
    }

    // Before a round of writes: new bytes at the head of every buffer, the
    // same on both sides, so that a write that did not happen shows.
    void stamp(uint64_t round)
    {
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(buffers[size_t(i)], &round, sizeof round);
            std::memcpy(plainBuffers[size_t(i)], &round, sizeof round);
        }
    }

    // Reads: both sides read the same. Writes that the queue made last: the
    // image holds them.
    bool checked(int fd, const std::vector<uint64_t>& lbas, bool queuedLast)
    {
        const size_t bytes = size_t(sectors) * 512;
        std::vector<unsigned char> back(bytes);
        for (int i = 0; i < kBatch; ++i) {
            if (!write) {
                if (!sameBytes(buffers[size_t(i)], plainBuffers[size_t(i)], bytes))
                    return false;
                continue;
            }
            if (!queuedLast)
                continue;
            // A later request of the batch at the same place wins.
            bool overwritten = false;
            for (int j = i + 1; j < kBatch; ++j)
                overwritten = overwritten || lbas[size_t(j)] == lbas[size_t(i)];
            if (overwritten)
                continue;
            if (::pread(fd, back.data(), bytes, off_t(lbas[size_t(i)] * 512)) != ssize_t(bytes) ||
                !sameBytes(back.data(), buffers[size_t(i)], bytes))
                return false;
        }
        return true;
    }

    bool write;
    uint32_t sectors;
    SEM_ID done;
    std::vector<unsigned char*> buffers;       // the queue's
    std::vector<unsigned char*> plainBuffers;  // pread/pwrite's
    std::vector<std::unique_ptr<DiskSGL>> sgls;
    std::vector<__DiskQReqStruct> requests;
};

// Arguments: 0 read / 1 write, 0 sequential 64 KiB / 1 random 4 KiB, reordering 0 off / 1 on.
void BM_DiskQueueVsPread(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    const bool write = state.range(0) != 0;
    const bool random = state.range(1) != 0;
    diskQueueReorder = state.range(2) != 0;
    const uint32_t sectors = random ? 8 : 128;
    Batch batch(write, sectors);
    std::mt19937_64 rng(12345);
    uint64_t next = 0;
    std::vector<uint64_t> lbas(kBatch);
    double queued = 0;
    double plain = 0;
    uint64_t round = 0;

    for (auto _ : state) {
        for (uint64_t& lba : lbas) {
            if (random) {
                lba = (rng() % (kDiskSectors / 8)) * 8;
            } else {
                if (next + sectors > kDiskSectors)
                    next = 0;
                lba = next;
                next += sectors;
            }
        }
        const bool plainFirst = (++round & 1) == 0;
        if (write)
            batch.stamp(round);
        auto t0 = std::chrono::steady_clock::now();
        if (plainFirst)
            batch.runPlain(bench.imageFd(), lbas);
        auto t1 = std::chrono::steady_clock::now();
        batch.runQueued(bench.queue(), lbas);
        auto t2 = std::chrono::steady_clock::now();
        if (!plainFirst)
            batch.runPlain(bench.imageFd(), lbas);
        auto t3 = std::chrono::steady_clock::now();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        queued += q;
        plain += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
        state.SetIterationTime(q);
        if (batch.failed()) {
            state.SkipWithError("a queued transfer failed");
            break;
        }
        if (!batch.checked(bench.imageFd(), lbas, plainFirst)) {
            state.SkipWithError("the queue moved other bytes than pread/pwrite");
            break;
        }
    }
    diskQueueReorder = true;
    const double bytes = double(state.iterations()) * kBatch * sectors * 512;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["vs_pread"] = queued > 0 ? plain / queued : 0;
    state.counters["pread_MBps"] = plain > 0 ? bytes / plain / 1e6 : 0;
}
BENCHMARK(BM_DiskQueueVsPread)
    ->ArgNames({"write", "random", "reorder"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

// The disk manager's parallel read across five images in /dev/shm beside
// pread of the same bytes from the five image files, in the same run. Each
// iteration reads `KiB` from every disk at the next offset; "vs_pread" is our
// rate over pread's rate. The images hold random bytes, and what each window
// got is compared with what pread read.
namespace {

constexpr uint64_t kParallelDiskBytes = 64ull << 20;
constexpr uint32_t kParallelBlockBytes = 4096;

class ParallelBench
{
public:
    static ParallelBench& get()
    {
        static ParallelBench b;
        return b;
    }

    bool ok() const { return ok_; }
    int imageFd(int slot) const { return fds_[slot]; }

    ~ParallelBench()
    {
        if (ok_)
            DiskManager::GetInstance()->UnloadDiskPack();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }

private:
    ParallelBench()
    {
        root_ = benchroot::makeShmRoot("dm");
        sataDriverInstall();
        std::string error;
        bool made = simStart(root_.c_str());
        for (unsigned slot = 0; made && slot < DiskManager::NumSlots; ++slot)
            made = sataCreateImage(root_, slot, kParallelDiskBytes, error);
        if (!made || !simStart(root_.c_str())) {
            std::fprintf(stderr, "bench_disk: cannot start the stand-in on %s: %s\n", root_.c_str(), error.c_str());
            return;
        }
        for (int slot = 0; slot < DiskManager::NumSlots; ++slot) {
            fds_[slot] = ::open(sataImagePath(root_, unsigned(slot)).c_str(), O_RDWR);
            if (fds_[slot] < 0 || !benchroot::fillImage(fds_[slot], kParallelDiskBytes, 100 + uint64_t(slot)))
                return;
        }
        EventManager::GetInstance()->Initialize();
        DiskManager* dm = DiskManager::GetInstance();
        if (!dm->IsInitialized() && dm->Initialize() != StatusCode::Success)
            return;
        if (dm->LoadDiskPack(false) != StatusCode::Success || dm->GetReadyCount() != DiskManager::NumSlots) {
            std::fprintf(stderr, "bench_disk: the five disks did not come ready\n");
            return;
        }
        ok_ = true;
    }

    benchroot::ShmRoot root_;
    int fds_[DiskManager::NumSlots] = {-1, -1, -1, -1, -1};
    bool ok_ = false;
};

void BM_ParallelDiskReadVsPread(benchmark::State& state)
{
    ParallelBench& bench = ParallelBench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    const uint32_t bytes = uint32_t(state.range(0)) << 10;
    const uint32_t sectors = bytes / 512;
    std::unique_ptr<DataWindow> windows[DiskManager::NumSlots];
    _IORequest requests[DiskManager::NumSlots];
    std::vector<unsigned char> plainBuffers[DiskManager::NumSlots];
    for (auto& b : plainBuffers)
        b.resize(bytes);
    std::vector<unsigned char> got(bytes);
    uint64_t next = 0;
    double ours = 0;
    double plain = 0;

    for (auto _ : state) {
        if ((next + sectors) * 512 > kParallelDiskBytes)
            next = 0;
        for (int slot = 0; slot < DiskManager::NumSlots; ++slot) {
            if (!windows[slot])
                windows[slot] = std::make_unique<DataWindow>(bytes / kParallelBlockBytes, kParallelBlockBytes, 0, bytes);
            requests[slot] = {uint16_t(slot), uint16_t(slot), 0, 0, next, windows[slot].get(), StatusCode::Success};
        }
        auto t0 = std::chrono::steady_clock::now();
        const StatusCode rc = DiskManager::GetInstance()->ParallelDiskRead(requests, DiskManager::NumSlots);
        auto t1 = std::chrono::steady_clock::now();
        for (int slot = 0; slot < DiskManager::NumSlots; ++slot)
            benchmark::DoNotOptimize(
                ::pread(bench.imageFd(slot), plainBuffers[slot].data(), bytes, off_t(next * 512)));
        auto t2 = std::chrono::steady_clock::now();
        next += sectors;
        const double t = std::chrono::duration<double>(t1 - t0).count();
        ours += t;
        plain += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(t);
        if (rc != StatusCode::Success) {
            state.SkipWithError("a parallel read failed");
            break;
        }
        bool same = true;
        for (int slot = 0; slot < DiskManager::NumSlots && same; ++slot) {
            DataBuffer out{bytes, got.data()};
            same = windows[slot]->Read(out) == StatusCode::Success &&
                   sameBytes(got.data(), plainBuffers[slot].data(), bytes);
        }
        if (!same) {
            state.SkipWithError("a window holds other bytes than pread read");
            break;
        }
    }
    const double total = double(state.iterations()) * DiskManager::NumSlots * bytes;
    state.SetBytesProcessed(int64_t(total));
    state.counters["vs_pread"] = ours > 0 ? plain / ours : 0;
    state.counters["pread_MBps"] = plain > 0 ? total / plain / 1e6 : 0;
}
BENCHMARK(BM_ParallelDiskReadVsPread)->ArgName("KiB")->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

// The disk sector cache's hit path beside memcpy of the same bytes, in the same
// run: ReadThroughCache of cached sectors (lock, look up, copy out, unlock,
// under a new read-only transaction as a metadata reader makes one), then
// memcpy of as many bytes. The sectors are put in the cache directly, so no
// disk is involved. "vs_memcpy" is the memcpy time over the cache's time: the
// cache's rate over memcpy's. The object pools are laid out as the array's
// start lays them out, and each batch's last read is checked.
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/MemoryPool.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "util/IOTracker.h"

namespace {

constexpr uint32_t kSectorCacheSpan = 256;  // sectors cached, walked in turn
constexpr int kSectorCacheBatch = 64;       // reads timed together

// The pools of the objects a lookup makes, as the system manager creates them.
template <class T>
void poolAsAtStart(unsigned long entries)
{
    if (ObjectPool<T>::pPoolBase == nullptr)
        ObjectPool<T>::CreatePool(entries, nullptr);
}

DiskLBAMetaDataTracker& SeededSectorCache()
{
    static DiskLBAMetaDataTracker* cache = [] {
        poolAsAtStart<CacheRangeTracker::CacheRangeObject>(8000);
        poolAsAtStart<CacheTrackerObject>(4000);
        poolAsAtStart<DataStore>(10000);
        poolAsAtStart<DataWindow::DataPane>(10000);
        auto* c = new DiskLBAMetaDataTracker;
        IOTracker iot(IOTracker::READ_ONLY);
        DataStore* store = c->mPool->GetBlocks(kSectorCacheSpan);
        uint8_t fill = 0;
        for (DataBlock& block : store->mStore)
            std::memset(block.pValue->pBlock, fill++, block.pValue->blockSize);
        c->AddRange(0, 0, kSectorCacheSpan, *store, iot);
        return c;
    }();
    return *cache;
}

// Argument: sectors per read.
void BM_SectorCacheHitVsMemcpy(benchmark::State& state)
{
    DiskLBAMetaDataTracker& cache = SeededSectorCache();
    const uint32_t sectors = uint32_t(state.range(0));
    const size_t bytes = size_t(sectors) * 512;
    std::vector<unsigned char> out(bytes);
    std::vector<unsigned char> in(size_t(kSectorCacheSpan) * 512);
    std::mt19937 rng(5);
    for (unsigned char& b : in)
        b = static_cast<unsigned char>(rng());
    uint64_t lba = 0;
    double cached = 0;
    double plain = 0;
    for (auto _ : state) {
        const uint64_t first = lba;
        uint64_t last = lba;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kSectorCacheBatch; ++i) {
            IOTracker iot(IOTracker::READ_ONLY);
            if (cache.ReadThroughCache(out.data(), sectors, 0, lba, iot) != StatusCode::Success) {
                state.SkipWithError("cached read failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
            last = lba;
            lba = (lba + sectors) % kSectorCacheSpan;
        }
        auto t1 = std::chrono::steady_clock::now();
        // Sector n of the seed holds the byte n throughout.
        for (size_t b = 0; b < bytes; ++b)
            if (out[b] != static_cast<unsigned char>(last + b / 512)) {
                state.SkipWithError("a cached read copied other bytes");
                return;
            }
        lba = first;
        for (int i = 0; i < kSectorCacheBatch; ++i) {
            std::memcpy(out.data(), in.data() + lba * 512, bytes);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
            lba = (lba + sectors) % kSectorCacheSpan;
        }
        auto t2 = std::chrono::steady_clock::now();
        const double c = std::chrono::duration<double>(t1 - t0).count();
        cached += c;
        plain += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(c);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSectorCacheBatch * int64_t(bytes));
    state.counters["vs_memcpy"] = cached > 0 ? plain / cached : 0;
}
BENCHMARK(BM_SectorCacheHitVsMemcpy)
    ->ArgName("sectors")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
