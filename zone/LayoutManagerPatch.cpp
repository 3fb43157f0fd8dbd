// The rebuild of one region slot of a zone into the new region a zone patch
// put in that slot of ZoneOne's entry: a copy of the same slot of the next
// mirror copy, the XOR of the other columns of the region row, or for the
// last column of a dual-parity zone its diagonal parity over the data and
// row-parity columns. Chunks of at most 1 MiB, each under the stripe locks
// of the zone range it covers while the host keeps using the zone; for
// parity types m_patched_offset follows each chunk, so host writes below it
// are mirrored into the new layout.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "pack/J2Manager.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;
using namespace lmwork;

namespace {

constexpr uint32_t kChunk = 1048576;
constexpr uint32_t kBlock = Entry::BlockSize;
// Five slots never form a wider stripe: four single-parity sources, three
// for a dual-parity row, four plus the zero column for its diagonal.
constexpr uint32_t kMaxWidth = 5;
constexpr uint32_t kMaxSources = 5;

enum class Path
{
    Copy,
    Row,
    Dual,
    Unsupported,
};

Path pathOf(uint32_t type)
{
    const uint8_t rank = ZoneTable::RedundancyRank(type);
    const auto& order = ZoneTable::RedundancyOrder;
    if (rank == order[Entry::Mirrored] || rank == order[Entry::Mirrored3])
        return Path::Copy;
    if (rank >= order[Entry::HStripe3] && rank <= order[Entry::HStripe9])
        return Path::Row;
    if (rank >= order[Entry::DRStripe4] && rank <= order[Entry::DRStripe10])
        return Path::Dual;
    return Path::Unsupported;
}

// One chunk: the region bytes [off, off + len) of the target, the zone range
// locked around it, and the source slots read at off.
struct Chunk
{
    uint32_t len = 0;
    uint64_t lockStart = 0;
    uint64_t lockLen = 0;
};

// At most 1 MiB of what is left of the region, a whole number of column
// shares (share 0: any length).
uint32_t chunkLength(uint32_t regionSize, uint64_t offset, uint32_t share)
{
    const uint64_t left = offset < regionSize ? regionSize - offset : 0;
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(left, kChunk));
    return share == 0 ? len : len / share * share;
}

}  // namespace

StatusCode LayoutManager::PatchRegion(unsigned long zone, ZoneTable::ZoneTableEntry& newEntry, unsigned int slot,
                                      unsigned long zoneOffset)
{
    const uint32_t type = newEntry.GetRedundancy();
    const Path path = pathOf(type);
    if (path == Path::Unsupported) {
        LM_ERROR("FAILURE: Unsupported Zone type - patch failed\n");
        if (InLabMode())
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "false");
        return StatusCode::LM_LayoutAborted;
    }
    const uint32_t W = newEntry.GetStripeWidth();
    const uint32_t N = std::min(newEntry.GetRegionCount(), Entry::MaxSlots);
    // A stripe wider than the slots can hold has no sources here: the zone
    // patch relays such a zone out instead.
    if (path != Path::Copy && W > kMaxWidth) {
        LM_ERROR("PatchRegion: Zone %lu is %u columns wide, more than the pack's disks form - patch failed\n", zone,
                 unsigned(W));
        return StatusCode::InternalError;
    }
    if (W == 0 || slot >= N) {
        LM_ERROR("PatchRegion: no Region index %u in Zone %lu - patch failed\n", slot, zone);
        return StatusCode::InternalError;
    }

    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    RegionManager* rm = RegionManager::GetInstance();
    J2Manager* j2 = J2Manager::GetInstance();
    LockObject& flushLock = j2->flushLock();
    LMCopyThreadRecord& section = m_copyThreads[0];
    JobControlBlock* job = ownJob(m_repairJob.load());
    const uint32_t regionSize = SystemDrivePackInfo.GetRegionSize();
    const uint16_t targetDisk = newEntry.LogicalDisk[slot].get();
    const uint32_t targetRegion = newEntry.RegionNumber[slot].get();

    // The geometry of the path: the source slots, and the zero column and
    // diagonal of a dual-parity zone's last column.
    const uint32_t R = path == Path::Copy ? Entry::RegionsPerCopy : N / W;
    const uint32_t row = slot % R;
    uint32_t D = 0;
    uint32_t share = 0;
    bool diagonal = false;
    bool zeroColumn = false;
    std::vector<uint32_t> sources;
    if (path == Path::Copy) {
        sources.push_back((slot + Entry::RegionsPerCopy) % (Entry::RegionsPerCopy * W));
    } else if (path == Path::Row) {
        D = W - 1;
        for (uint32_t s = row; s < N; s += R) {
            if (s == slot) {
                tracef(lmTraceVRBHFlow, "PatchRegion skipping recovery index Region %u\n", s);
                continue;
            }
            sources.push_back(s);
        }
    } else {
        D = W - 2;
        const uint32_t S = newEntry.GetSuperStripeLineSize();
        share = S / D;
        lmTracePatchFlow << "PatchRegion: using super stripe size of " << S << " for zone " << newEntry << std::endl;
        diagonal = slot >= (W - 1) * R;
        if (diagonal) {
            OVU_ASSERT_OP(W, !=, 10);
            zeroColumn = W == 5;
            for (uint32_t c = 0; c + 1 < W; ++c) {
                const uint32_t s = c * R + row;
                lmTracePatchFlow << "Recovering data for Region index (P2) " << slot << " using data from Region index "
                                 << s << std::endl;
                sources.push_back(s);
            }
        } else {
            for (uint32_t s = row; s < (W - 1) * R; s += R) {
                if (s == slot) {
                    tracef(lmTraceVRBHFlow, "PatchRegion skipping recovery index Region %u\n", s);
                    continue;
                }
                lmTracePatchFlow << "Recovering data for Region index (Dx or P1) " << slot
                                 << " using data from Region index " << s << std::endl;
                sources.push_back(s);
            }
        }
    }
    if (sources.size() + (zeroColumn ? 1 : 0) > kMaxSources) {
        LM_ERROR("PatchRegion: %u sources for Region index %u of Zone %lu - patch failed\n",
                 unsigned(sources.size()), slot, zone);
        return StatusCode::InternalError;
    }
    if (path != Path::Copy)
        lmTracePatchFlow << "PatchRegion: patching Region in IOs of size " << kChunk << std::endl;

    bool uncached = true;
    DataWindow store;
    store.InitializeAndTransferStore(new DataStore(kChunk, uncached), 0, kChunk);

    StatusCode result = StatusCode::Success;
    uint64_t cursor = zoneOffset;  // the row-XOR path's zone position
    for (uint64_t off = 0; off < regionSize;) {
        if (restartRequested()) {
            LM_ERROR("PatchRegion aborting since restart requested\n");
            result = StatusCode::LM_LayoutAborted;
            break;
        }
        j2->flushIfOverHalfFull();
        pauseJob(job);
        const uint32_t at = static_cast<uint32_t>(off);

        Chunk c;
        if (path == Path::Copy) {
            c.len = chunkLength(regionSize, off, 0);
            c.lockStart = zoneOffset + off;
            c.lockLen = c.len;
        } else if (path == Path::Row) {
            c.len = chunkLength(regionSize, off, 0);
            c.lockStart = cursor / (uint64_t(D) * kBlock) * (uint64_t(D) * kBlock);
            c.lockLen = uint64_t(c.len) * D;
        } else {
            lmTracePatchFlow << "LayoutManager PatchRegion yielding, Zone=" << newEntry.ZoneNumber.get()
                             << ", RegionOffset=" << off << std::endl;
            c.len = chunkLength(regionSize, off, share);
            c.lockStart = (uint64_t(off) * D + zoneOffset) / (uint64_t(D) * kBlock) * (uint64_t(D) * kBlock);
            c.lockLen = uint64_t(c.len) * D;
            lmTracePatchFlow << "PatchRegion: Locking stripes for ZoneOffset from " << c.lockStart << " to "
                             << c.lockStart + c.lockLen << std::endl;
        }
        // A remainder smaller than a column share would never advance.
        if (c.len == 0) {
            LM_ERROR("PatchRegion: %u bytes of Region index %u left at offset %u, less than a stripe share of %u\n",
                     unsigned(regionSize - off), slot, unsigned(off), unsigned(share));
            result = StatusCode::InternalError;
            break;
        }

        IOTracker iot(IOTracker::RW);
        table.eZoneTableLock.LockShared(iot);
        auto leaveTable = [&](StatusCode sc) {
            table.eZoneTableLock.LockRelease(iot);
            (void)iot.commitIfDirty();
            return sc;
        };
        Entry live;
        StatusCode sc = ZoneManager::lookupWide(table, zone, live);
        if (sc != StatusCode::Success) {
            LM_ERROR("PatchRegion - srcZone lookup failed - Zone may have been deallocated\n");
            result = leaveTable(sc);
            break;
        }
        if (!live.Matches(m_savedEntry)) {
            LM_ERROR("PatchRegion - srcZoneTableEntry has changed, Zone may have been deallocated/reallocated\n");
            result = leaveTable(StatusCode::InvalidZoneNumber);
            break;
        }

        rLMUpdateLock.Lock();
        DataWindow window(store, 0, c.len);
        const uint32_t boundary = live.GetRegionBoundary();
        std::vector<CacheTrackerObject**> rows(
            std::max<uint32_t>(ZoneManager::StripeRowCount(boundary, c.lockStart, c.lockLen), 1), nullptr);
        sc = zm->LockStripes(zone, c.lockStart, c.lockLen, rows.data(), iot);
        if (sc != StatusCode::Success) {
            LM_ERROR("PatchRegion stripe pre-lock failed - %s\n", sc.Dump().c_str());
            leaveTable(sc);
            rLMUpdateLock.LockRelease();
            result = sc;
            break;
        }
        section.lLMRepairLock.LockExclusive();
        section.start.store(static_cast<uint32_t>(c.lockStart));
        section.end.store(static_cast<uint32_t>(c.lockStart + c.lockLen));
        flushLock.LockShared();

        // Read the sources into the chunk window and write it to the target.
        std::vector<std::unique_ptr<DataWindow>> windows;
        if (path == Path::Copy) {
            const uint32_t s = sources[0];
            sc = rm->ReadData(newEntry.LogicalDisk[s].get(), newEntry.RegionNumber[s].get(), at, window, iot);
            if (sc != StatusCode::Success)
                LM_ERROR("PatchRegion read failed for Region=%lu offset=%lu len=%lu - %s\n",
                         static_cast<unsigned long>(newEntry.RegionNumber[s].get()), static_cast<unsigned long>(off),
                         static_cast<unsigned long>(c.len), sc.Dump().c_str());
        } else {
            _IORequest requests[kMaxSources] = {};
            DataWindow* in[kMaxSources] = {};
            uint32_t count = 0;
            if (zeroColumn) {
                windows.push_back(std::make_unique<DataWindow>(zm->zeroedWindow(), 0, c.len));
                in[0] = windows.back().get();
            }
            for (uint32_t s : sources) {
                windows.push_back(std::make_unique<DataWindow>(c.len, 0, c.len));
                _IORequest& r = requests[count++];
                r.logicalDisk = newEntry.LogicalDisk[s].get();
                r.regionNumber = newEntry.RegionNumber[s].get();
                r.regionOffset = at;
                r.window = windows.back().get();
                r.status = StatusCode::Success;
                in[windows.size() - 1] = r.window;
                if (path == Path::Dual)
                    lmTracePatchFlow << "Add parallel read request: disk=" << r.logicalDisk
                                     << ", region=" << r.regionNumber << ", offset=" << off << ", length=" << c.len
                                     << std::endl;
            }
            if (path == Path::Dual) {
                lmTracePatchFlow << "patchzone: RM readparallel for " << count << " requests";
                if (!diagonal)
                    lmTracePatchFlow << " of size " << c.len;
                lmTracePatchFlow << std::endl;
            }
            sc = rm->ReadDataParallel(requests, count, iot);
            if (sc != StatusCode::Success) {
                LM_ERROR("Error during Parallel LM::PatchRegion read, error = %s, aborting patch\n",
                         sc.Dump().c_str());
            } else if (!diagonal) {
                sc = window.XOR(in, static_cast<uint32_t>(windows.size()));
                if (sc != StatusCode::Success)
                    tracef(lmTraceVRBLFlow, "PatchRegion XOR failed\n");
            } else {
                const uint32_t n = static_cast<uint32_t>(windows.size());
                lmTracePatchFlow << "patchzone: performing diagonal XOR over " << n << " windows with blocksize "
                                 << kBlock << std::endl;
                sc = window.XORDiagonal(in, n, kBlock);
                if (sc != StatusCode::Success)
                    tracef(lmTraceVRBLFlow, "PatchRegion XORDiagonal failed\n");
            }
            windows.clear();
        }
        if (sc == StatusCode::Success) {
            if (path == Path::Dual)
                lmTracePatchFlow << "Writing data to Disk " << targetDisk << ", Region " << targetRegion
                                 << ", offset " << off << ", length " << c.len << std::endl;
            sc = rm->WriteData(targetDisk, targetRegion, at, window, iot);
            if (sc != StatusCode::Success)
                tracef(lmTraceVRBLFlow, "PatchRegion data write failed\n");
        }
        flushLock.LockRelease();
        if (sc != StatusCode::Success) {
            (void)zm->UnlockStripes(zone, c.lockStart, c.lockLen, rows.data(), iot);
            leaveTable(sc);
            section.lLMRepairLock.LockRelease();
            rLMUpdateLock.LockRelease();
            result = sc;
            break;
        }
        // Host writes below this are mirrored into the new layout from now on.
        if (path != Path::Copy)
            m_patched_offset.store(section.end.load());
        sc = zm->UnlockStripes(zone, c.lockStart, c.lockLen, rows.data(), iot);
        if (sc != StatusCode::Success)
            LM_ERROR("PatchRegion stripe pre-lock release failed - %s\n", sc.Dump().c_str());
        leaveTable(sc);
        section.lLMRepairLock.LockRelease();
        rLMUpdateLock.LockRelease();
        if (sc != StatusCode::Success) {
            result = sc;
            break;
        }
        resumeJob(job);

        off += path == Path::Dual ? c.len : kChunk;
        cursor += uint64_t(D) * kChunk;
    }
    reclaimProcessor(job);
    return result;
}
