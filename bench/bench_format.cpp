// The array's own FAT32 format beside the map's writes alone, in the same run,
// on a pack of two disk images in tmpfs (/dev/shm) with the map and two LUNs
// of the small layout's largest size.
//
// Ours: CreatePartitionTable and FormatFAT32 of LUN 0 with a 256 KiB zero
// buffer: 416 single sectors and 1023 zero buffers (524,192 sectors from LBA
// 63), the two FAT sectors, the root cluster, the boot sector and FSInfo, each
// copied into the host LBA cache's format block and written through the
// snooping monitor, the map and the allocation check (MB/s of the format's
// bytes). Peer: the same writes of the same bytes (kept by the format's
// write probe, the zeroing's from the same zero buffer) through
// CATManager::LockAndWriteData alone, each copied into the same format block,
// on LUN 1 at the internal LBAs LUN 0's writes were given (so both meet the
// map's clusters alike). vs_catw: our MB/s over the peer's. Both are read
// back: LUN 0's boot sector and FATs must be the format's, and LUN 1 must
// hold what LUN 0 holds wherever the writes went.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/MemoryPool.h"
#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/PartitionManager.h"
#include "hostfs/PartitionTable.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "system/SystemManager.h"

namespace {

constexpr unsigned kDisks = 2;
constexpr uint64_t kDiskBytes = 16ull << 30;
constexpr uint64_t kMaxLba = 0xBFFFFFFF;
constexpr uint32_t kZeroBytes = 262144;

using Clock = std::chrono::steady_clock;

CATManager& catm() { return *CATManager::GetInstance(); }

struct Prepare
{
    static constexpr const char* area = "format";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_format", kDisks, kDiskBytes, 2))
            return false;
        CATLookupTable& t = catm().getCATLookupTable();
        const uint64_t tib = (kMaxLba + 0x7FFFFFFFull) >> 31;
        IOTracker iot(IOTracker::RW);
        for (uint32_t l = 0; l < 2; ++l) {
            t.SetLunZoneCount(l, uint32_t((uint64_t(1) << 18) * tib / (t.catEntriesPerZone / 1024) + 1));
            t.SetMaxLBA(l, kMaxLba);
            t.lbaLimit[l] = kMaxLba + 128;
        }
        if (t.WriteCATZoneHeaderData(iot) != StatusCode::Success || iot.commit() != StatusCode::Success) {
            std::fprintf(stderr, "bench_format: the LUNs' CAT zones were not written\n");
            return false;
        }
        // The host models of both LUNs, fresh, as a LUN creation leaves them.
        if (PartitionManager::GetInstance()->LoadLuns(2) != StatusCode::Success ||
            AllocatedSpaceTable::GetInstance()->LoadDiskPack() != StatusCode::Success) {
            std::fprintf(stderr, "bench_format: the host models did not load\n");
            return false;
        }
        IOTracker models(IOTracker::RW);
        for (uint32_t l = 0; l < 2; ++l) {
            FltContainer::GetInstance()->LockAndAddFlt(l);
            DeallocatedSpaceTableContainer::GetInstance()->LockAndAddDeallocatedSpaceTable(l, models);
        }
        models.commit();
        return catm().getHostLbaTracker() != nullptr;
    }
};
using Bench = benchroot::SharedArray<Prepare>;

// The peer's write: the bytes copied into the format block, then the map.
StatusCode mapWrite(const uint8_t* bytes, uint32_t sectors, uint64_t lba)
{
    HostLbaTracker& cache = *catm().getHostLbaTracker();
    DataStore* block = cache.FormatMemPool->GetBlocks(1);
    {
        DataWindow window(*block, 0, sectors * 512);
        DataBuffer in{sectors * 512, const_cast<uint8_t*>(bytes)};
        window.Write(in);
    }
    ClientRequest request;
    request.lba = lba;
    request.lun = 1;
    request.length = sectors;
    request.writeData = block;
    const StatusCode rc = catm().LockAndWriteData(request);
    if (request.writeData != nullptr)
        request.writeData->DecRef();
    return rc;
}

bool readBack(uint32_t lun, uint64_t lba, std::vector<uint8_t>& into)
{
    return LuAccessor(lun).ReadRaw(DataBuffer{uint32_t(into.size()), into.data()}, lba) == StatusCode::Success;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

void BM_FormatFAT32(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.usable(state))
        return;
    std::vector<uint8_t> zeros(kZeroBytes, 0);
    DataBuffer zero{kZeroBytes, zeros.data()};
    double ours = 0, peer = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        setFormatWriteProbe(~0u, StatusCode::Success);
        keepFormatWriteBytes(zero);
        const auto t0 = Clock::now();
        const bool formatted = CreatePartitionTable(0, false) == StatusCode::Success &&
                               FormatFAT32(0, zero, "BENCH") == StatusCode::Success;
        const auto t1 = Clock::now();
        const std::vector<FormatWrite> writes = formatWrites();
        clearFormatWriteProbe();
        if (!formatted) {
            state.SkipWithError("the format failed");
            return;
        }
        // The monitor followed the table: LUN 0's partition and its alignment.
        if (PartitionManager::GetInstance()->GetFirstBlockOfPartition(0, 0) != 63 ||
            AlignmentManager::GetInstance()->GetAdjustedLba(0, 63) == 63) {
            state.SkipWithError("the monitor did not follow the new table");
            return;
        }
        std::vector<uint8_t> boot(512), fat(512);
        if (!readBack(0, AlignmentManager::GetInstance()->GetAdjustedLba(0, 63), boot) ||
            !readBack(0, AlignmentManager::GetInstance()->GetAdjustedLba(0, 95), fat) || boot[510] != 0x55 ||
            le32(boot, 36) != 262080 || le32(fat, 0) != 0x0FFFFFF8) {
            state.SkipWithError("the format's bytes did not read back");
            return;
        }
        // The zeroing's bytes are the zero buffer's, which must still be zeros.
        if (std::any_of(zeros.begin(), zeros.end(), [](uint8_t b) { return b != 0; })) {
            state.SkipWithError("the format wrote into its zero buffer");
            return;
        }

        // The peer: the format's writes, each of the bytes it carried, where
        // LUN 0's went internally.
        std::vector<uint64_t> at(writes.size());
        for (size_t i = 0; i < writes.size(); ++i)
            at[i] = AlignmentManager::GetInstance()->GetAdjustedLba(0, writes[i].lba);
        uint64_t roundBytes = 0;
        const auto p0 = Clock::now();
        for (size_t i = 0; i < writes.size(); ++i) {
            const FormatWrite& w = writes[i];
            if (mapWrite(w.fromShared ? zeros.data() : w.bytes.data(), w.sectors, at[i]) != StatusCode::Success) {
                state.SkipWithError("a peer write failed");
                return;
            }
            roundBytes += uint64_t(w.sectors) * 512;
        }
        const auto p1 = Clock::now();
        // The same writes in the same order leave LUN 1 as the format left
        // LUN 0 wherever they wrote.
        for (size_t i = 0; i < writes.size(); ++i) {
            std::vector<uint8_t> ourBytes(writes[i].sectors * 512), peerBytes(ourBytes.size());
            if (!readBack(0, at[i], ourBytes) || !readBack(1, at[i], peerBytes) || ourBytes != peerBytes) {
                state.SkipWithError("the peer's bytes did not read back as the format's");
                return;
            }
        }
        const double q = std::chrono::duration<double>(t1 - t0).count();
        ours += q;
        peer += std::chrono::duration<double>(p1 - p0).count();
        state.SetIterationTime(q);
        bytes += roundBytes;
    }
    const double mb = double(bytes) / 1e6;
    state.counters["MB_per_s"] = ours > 0 ? mb / ours : 0;
    state.counters["catw_MB_per_s"] = peer > 0 ? mb / peer : 0;
    state.counters["vs_catw"] = ours > 0 && peer > 0 ? (mb / ours) / (mb / peer) : 0;
}
BENCHMARK(BM_FormatFAT32)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
