// A metadata scrub, as "dataScrub meta" starts it (the external metacheck
// included), beside a plain pread of the same regions' bytes from the image
// files, in the same run, on a pack of two disk images in tmpfs (/dev/shm)
// with the thin-provisioning map loaded and four LUNs' CAT zones written.
//
// Ours: one whole metadata scrub per iteration, every region slot of every
// metadata zone read by the zone manager's scrub. Peer: the same regions read
// with pread, 256 KiB at a time, from the slot images. The images are sparse
// on both sides alike. Counters: MiB/s of both and "vs_pread" = our rate over
// the peer's. The scrub's per-zone timings ("perf scrub") go to stderr.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "platform/OSWrappers.h"
#include "util/IOTracker.h"
#include "util/ExtendingLockObject.h"
#include "zone/DataScrubber.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

namespace {

constexpr unsigned kDisks = 2;
constexpr uint64_t kDiskBytes = 8ull << 30;
constexpr uint32_t kLuns = 4;
constexpr uint32_t kPiece = ZoneManager::ScrubRequestBytes;

using Clock = std::chrono::steady_clock;

struct Extent
{
    unsigned slot;
    uint64_t byteOffset;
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
    const std::vector<Extent>& extents() const { return extents_; }
    uint64_t bytes() const { return uint64_t(extents_.size()) * regionBytes_; }
    uint32_t regionBytes() const { return regionBytes_; }
    int fd(unsigned slot) const { return fds_[slot]; }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("scrub");
        if (!benchroot::startArrayWithMap(root_, "bench_scrub", kDisks, kDiskBytes, kLuns))
            return;
        regionBytes_ = SystemDrivePackInfo.GetRegionSize();
        ZoneManager* zm = ZoneManager::GetInstance();
        ZoneTable& table = zm->GetZoneTable();
        IOTracker t(IOTracker::READ_ONLY);
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock, t);
        for (uint32_t z = 0; z < table.getEntryCount(); ++z) {
            unsigned long zone = z;
            ZoneTable::ZoneTableEntry e;
            if (z == 1 || table.CheckZoneValid(z) != StatusCode::Success || !zm->IsMetadata(zone, t) ||
                table.LookupZone(z, e) != StatusCode::Success)
                continue;
            for (uint32_t i = 0; i < e.GetRegionCount() && i < ZoneTable::ZoneTableEntry::MaxSlots; ++i) {
                uint64_t lba = 0;
                uint16_t slot = 0;
                if (e.RegionNumber[i] == 0 ||
                    RegionManager::GetInstance()->GetLBA(lba, e.LogicalDisk[i], e.RegionNumber[i], 0) !=
                        StatusCode::Success ||
                    DiskPackManager::GetInstance()->getSlotNum(e.LogicalDisk[i], slot, t) != StatusCode::Success)
                    continue;
                extents_.push_back({slot, lba * 512});
            }
        }
        for (unsigned s = 0; s < kDisks; ++s) {
            const std::string image = root_ + "/disks/slot" + std::to_string(s) + ".img";
            fds_[s] = ::open(image.c_str(), O_RDONLY);
            if (fds_[s] < 0) {
                std::fprintf(stderr, "bench_scrub: cannot open %s\n", image.c_str());
                return;
            }
        }
        ok_ = !extents_.empty();
        if (!ok_)
            std::fprintf(stderr, "bench_scrub: no metadata zone found\n");
    }
    ~Bench()
    {
        for (int f : fds_)
            if (f >= 0)
                ::close(f);
    }

    benchroot::ShmRoot root_;
    bool ok_ = false;
    uint32_t regionBytes_ = 0;
    std::vector<Extent> extents_;
    int fds_[kDisks] = {-1, -1};
};

// One metadata scrub through the scrubber's own thread; false when it did not end.
bool scrubOnce()
{
    DataScrubber* s = DataScrubber::GetInstance();
    const uint32_t before = s->finishedScrubs();
    char word0[] = "dataScrub";
    char word1[] = "meta";
    char* argv[] = {word0, word1};
    std::ostringstream out;
    s->manualDataScrubConCom(2, argv, out);
    for (int i = 0; i < 600 * sysClkRateGet(); ++i) {
        if (s->finishedScrubs() != before)
            return true;
        taskDelay(1);
    }
    return false;
}

double plainRead(const Bench& b, std::vector<unsigned char>& buffer)
{
    const auto start = Clock::now();
    for (const Extent& x : b.extents())
        for (uint32_t at = 0; at < b.regionBytes(); at += kPiece) {
            const uint32_t n = std::min(kPiece, b.regionBytes() - at);
            if (::pread(b.fd(x.slot), buffer.data(), n, off_t(x.byteOffset + at)) != ssize_t(n))
                return -1;
        }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_MetadataScrubVsPread(benchmark::State& state)
{
    Bench& b = Bench::get();
    if (!b.ok()) {
        state.SkipWithError("the array did not start");
        return;
    }
    std::vector<unsigned char> buffer(kPiece);
    double ours = 0;
    double plain = 0;
    DataScrubber::GetInstance()->PerfInfo(std::cerr, false, true);
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!scrubOnce()) {
            state.SkipWithError("the scrub did not finish");
            return;
        }
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(t);
        ours += t;
        const double p = plainRead(b, buffer);
        if (p < 0) {
            state.SkipWithError("a plain read fell short");
            return;
        }
        plain += p;
    }
    const double mib = double(b.bytes()) * double(state.iterations()) / (1 << 20);
    state.SetBytesProcessed(int64_t(b.bytes()) * state.iterations());
    state.counters["scrub_MiBps"] = ours > 0 ? mib / ours : 0;
    state.counters["pread_MiBps"] = plain > 0 ? mib / plain : 0;
    state.counters["vs_pread"] = ours > 0 && plain > 0 ? (mib / ours) / (mib / plain) : 0;
    state.counters["regions"] = double(b.extents().size());
    DataScrubber::GetInstance()->PerfInfo(std::cerr, false, false);
}
BENCHMARK(BM_MetadataScrubVsPread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
