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

// What one region's rebuild reads: the source slots, and for a dual-parity
// zone the column share, and whether the target is the diagonal column,
// read with a zero column in front.
struct Plan
{
    Path path = Path::Copy;
    uint32_t D = 0;
    uint32_t share = 0;
    bool diagonal = false;
    bool zeroColumn = false;
    std::vector<uint32_t> sources;
};

// Why a region cannot be rebuilt here, said and returned; Success when it can.
StatusCode refusal(Path path, uint32_t W, uint32_t N, unsigned int slot, unsigned long zone)
{
    if (path == Path::Unsupported) {
        LM_ERROR("FAILURE: Unsupported Zone type - patch failed\n");
        if (InLabMode())
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "PatchRegion", "false");
        return StatusCode::LM_LayoutAborted;
    }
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
    return StatusCode::Success;
}

// The other slots of the target's row below `end`, every R-th from `row`.
std::vector<uint32_t> rowPeers(uint32_t slot, uint32_t row, uint32_t end, uint32_t R, bool dual)
{
    std::vector<uint32_t> peers;
    for (uint32_t s = row; s < end; s += R) {
        if (s == slot) {
            tracef(lmTraceVRBHFlow, "PatchRegion skipping recovery index Region %u\n", s);
            continue;
        }
        if (dual)
            lmTracePatchFlow << "Recovering data for Region index (Dx or P1) " << slot
                             << " using data from Region index " << s << std::endl;
        peers.push_back(s);
    }
    return peers;
}

// A dual-parity zone's target: a data or row-parity column comes from the
// row's other such columns, the diagonal column from all of them.
void planDual(Plan& p, const Entry& newEntry, uint32_t slot, uint32_t W, uint32_t R)
{
    const uint32_t row = slot % R;
    p.D = W - 2;
    const uint32_t S = newEntry.GetSuperStripeLineSize();
    p.share = S / p.D;
    lmTracePatchFlow << "PatchRegion: using super stripe size of " << S << " for zone " << newEntry << std::endl;
    p.diagonal = slot >= (W - 1) * R;
    if (!p.diagonal) {
        p.sources = rowPeers(slot, row, (W - 1) * R, R, true);
        return;
    }
    OVU_ASSERT_OP(W, !=, 10);
    p.zeroColumn = W == 5;
    for (uint32_t c = 0; c + 1 < W; ++c) {
        const uint32_t s = c * R + row;
        lmTracePatchFlow << "Recovering data for Region index (P2) " << slot << " using data from Region index " << s
                         << std::endl;
        p.sources.push_back(s);
    }
}

Plan planOf(Path path, const Entry& newEntry, uint32_t slot, uint32_t W, uint32_t N)
{
    Plan p;
    p.path = path;
    const uint32_t R = path == Path::Copy ? Entry::RegionsPerCopy : N / W;
    if (path == Path::Copy) {
        p.sources.push_back((slot + Entry::RegionsPerCopy) % (Entry::RegionsPerCopy * W));
    } else if (path == Path::Row) {
        p.D = W - 1;
        p.sources = rowPeers(slot, slot % R, N, R, false);
    } else {
        planDual(p, newEntry, slot, W, R);
    }
    return p;
}

// The chunk at region offset `off`; `cursor` is the row-XOR path's zone
// position.
Chunk chunkAt(const Plan& p, const Entry& newEntry, uint32_t regionSize, uint64_t off, uint64_t cursor,
              uint64_t zoneOffset)
{
    const uint64_t stripe = uint64_t(p.D) * kBlock;
    Chunk c;
    if (p.path == Path::Copy) {
        c.len = chunkLength(regionSize, off, 0);
        c.lockStart = zoneOffset + off;
        c.lockLen = c.len;
    } else if (p.path == Path::Row) {
        c.len = chunkLength(regionSize, off, 0);
        c.lockStart = cursor / stripe * stripe;
        c.lockLen = uint64_t(c.len) * p.D;
    } else {
        lmTracePatchFlow << "LayoutManager PatchRegion yielding, Zone=" << newEntry.ZoneNumber.get()
                         << ", RegionOffset=" << off << std::endl;
        c.len = chunkLength(regionSize, off, p.share);
        c.lockStart = (uint64_t(off) * p.D + zoneOffset) / stripe * stripe;
        c.lockLen = uint64_t(c.len) * p.D;
        lmTracePatchFlow << "PatchRegion: Locking stripes for ZoneOffset from " << c.lockStart << " to "
                         << c.lockStart + c.lockLen << std::endl;
    }
    return c;
}

// The mirror path: the same bytes of the next copy's slot.
StatusCode readCopy(const Plan& p, const Entry& newEntry, uint64_t off, uint32_t len, DataWindow& window,
                    IOTracker& iot)
{
    const uint32_t s = p.sources[0];
    const StatusCode sc = RegionManager::GetInstance()->ReadData(
        newEntry.LogicalDisk[s].get(), newEntry.RegionNumber[s].get(), static_cast<uint32_t>(off), window, iot);
    if (sc != StatusCode::Success)
        LM_ERROR("PatchRegion read failed for Region=%lu offset=%lu len=%lu - %s\n",
                 static_cast<unsigned long>(newEntry.RegionNumber[s].get()), static_cast<unsigned long>(off),
                 static_cast<unsigned long>(len), sc.Dump().c_str());
    return sc;
}

// The parity paths: the sources read side by side, then their XOR, or
// their diagonal XOR for the diagonal column.
StatusCode readParity(const Plan& p, const Entry& newEntry, uint64_t off, uint32_t len, DataWindow& window,
                      IOTracker& iot)
{
    std::vector<std::unique_ptr<DataWindow>> windows;
    _IORequest requests[kMaxSources] = {};
    DataWindow* in[kMaxSources] = {};
    uint32_t count = 0;
    const bool dual = p.path == Path::Dual;
    if (p.zeroColumn) {
        windows.push_back(std::make_unique<DataWindow>(ZoneManager::GetInstance()->zeroedWindow(), 0, len));
        in[0] = windows.back().get();
    }
    for (uint32_t s : p.sources) {
        windows.push_back(std::make_unique<DataWindow>(len, 0, len));
        _IORequest& r = requests[count++];
        r.logicalDisk = newEntry.LogicalDisk[s].get();
        r.regionNumber = newEntry.RegionNumber[s].get();
        r.regionOffset = static_cast<uint32_t>(off);
        r.window = windows.back().get();
        r.status = StatusCode::Success;
        in[windows.size() - 1] = r.window;
        if (dual)
            lmTracePatchFlow << "Add parallel read request: disk=" << r.logicalDisk << ", region=" << r.regionNumber
                             << ", offset=" << off << ", length=" << len << std::endl;
    }
    if (dual) {
        lmTracePatchFlow << "patchzone: RM readparallel for " << count << " requests";
        if (!p.diagonal)
            lmTracePatchFlow << " of size " << len;
        lmTracePatchFlow << std::endl;
    }
    StatusCode sc = RegionManager::GetInstance()->ReadDataParallel(requests, count, iot);
    if (sc != StatusCode::Success) {
        LM_ERROR("Error during Parallel LM::PatchRegion read, error = %s, aborting patch\n", sc.Dump().c_str());
        return sc;
    }
    const uint32_t n = static_cast<uint32_t>(windows.size());
    if (!p.diagonal) {
        sc = window.XOR(in, n);
        if (sc != StatusCode::Success)
            tracef(lmTraceVRBLFlow, "PatchRegion XOR failed\n");
        return sc;
    }
    lmTracePatchFlow << "patchzone: performing diagonal XOR over " << n << " windows with blocksize " << kBlock
                     << std::endl;
    sc = window.XORDiagonal(in, n, kBlock);
    if (sc != StatusCode::Success)
        tracef(lmTraceVRBLFlow, "PatchRegion XORDiagonal failed\n");
    return sc;
}

// Reads the chunk's sources into the window and writes it to the target slot.
StatusCode rebuildChunk(const Plan& p, const Entry& newEntry, unsigned int slot, uint64_t off, uint32_t len,
                        DataWindow& window, IOTracker& iot)
{
    StatusCode sc = p.path == Path::Copy ? readCopy(p, newEntry, off, len, window, iot)
                                         : readParity(p, newEntry, off, len, window, iot);
    if (sc != StatusCode::Success)
        return sc;
    const uint16_t targetDisk = newEntry.LogicalDisk[slot].get();
    const uint32_t targetRegion = newEntry.RegionNumber[slot].get();
    if (p.path == Path::Dual)
        lmTracePatchFlow << "Writing data to Disk " << targetDisk << ", Region " << targetRegion << ", offset "
                         << off << ", length " << len << std::endl;
    sc = RegionManager::GetInstance()->WriteData(targetDisk, targetRegion, static_cast<uint32_t>(off), window, iot);
    if (sc != StatusCode::Success)
        tracef(lmTraceVRBLFlow, "PatchRegion data write failed\n");
    return sc;
}

// One chunk under the zone table, the live entry checked against the one
// the patch began from, and the stripe locks of the zone range it covers.
StatusCode patchChunk(LayoutManager& lm, unsigned long zone, const Entry& newEntry, unsigned int slot,
                      const Plan& p, const Chunk& c, uint64_t off, DataWindow& store, IOTracker& iot)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    LMCopyThreadRecord& section = lm.m_copyThreads[0];
    LockObject& flushLock = J2Manager::GetInstance()->flushLock();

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
        return leaveTable(sc);
    }
    if (!live.Matches(lm.m_savedEntry)) {
        LM_ERROR("PatchRegion - srcZoneTableEntry has changed, Zone may have been deallocated/reallocated\n");
        return leaveTable(StatusCode::InvalidZoneNumber);
    }

    lm.rLMUpdateLock.Lock();
    DataWindow window(store, 0, c.len);
    const uint32_t boundary = live.GetRegionBoundary();
    std::vector<CacheTrackerObject**> rows(
        std::max<uint32_t>(ZoneManager::StripeRowCount(boundary, c.lockStart, c.lockLen), 1), nullptr);
    sc = zm->LockStripes(zone, c.lockStart, c.lockLen, rows.data(), iot);
    if (sc != StatusCode::Success) {
        LM_ERROR("PatchRegion stripe pre-lock failed - %s\n", sc.Dump().c_str());
        leaveTable(sc);
        lm.rLMUpdateLock.LockRelease();
        return sc;
    }
    section.lLMRepairLock.LockExclusive();
    section.start.store(static_cast<uint32_t>(c.lockStart));
    section.end.store(static_cast<uint32_t>(c.lockStart + c.lockLen));
    flushLock.LockShared();
    sc = rebuildChunk(p, newEntry, slot, off, c.len, window, iot);
    flushLock.LockRelease();
    // Host writes below this are mirrored into the new layout from now on.
    if (sc == StatusCode::Success && p.path != Path::Copy)
        lm.m_patched_offset.store(section.end.load());
    const StatusCode unlocked = zm->UnlockStripes(zone, c.lockStart, c.lockLen, rows.data(), iot);
    if (sc == StatusCode::Success && unlocked != StatusCode::Success) {
        LM_ERROR("PatchRegion stripe pre-lock release failed - %s\n", unlocked.Dump().c_str());
        sc = unlocked;
    }
    leaveTable(sc);
    section.lLMRepairLock.LockRelease();
    lm.rLMUpdateLock.LockRelease();
    return sc;
}

}  // namespace

StatusCode LayoutManager::PatchRegion(unsigned long zone, ZoneTable::ZoneTableEntry& newEntry, unsigned int slot,
                                      unsigned long zoneOffset)
{
    const Path path = pathOf(newEntry.GetRedundancy());
    const uint32_t W = newEntry.GetStripeWidth();
    const uint32_t N = std::min(newEntry.GetRegionCount(), Entry::MaxSlots);
    StatusCode result = refusal(path, W, N, slot, zone);
    if (result != StatusCode::Success)
        return result;
    const Plan plan = planOf(path, newEntry, slot, W, N);
    if (plan.sources.size() + (plan.zeroColumn ? 1 : 0) > kMaxSources) {
        LM_ERROR("PatchRegion: %u sources for Region index %u of Zone %lu - patch failed\n",
                 unsigned(plan.sources.size()), slot, zone);
        return StatusCode::InternalError;
    }
    if (path != Path::Copy)
        lmTracePatchFlow << "PatchRegion: patching Region in IOs of size " << kChunk << std::endl;

    J2Manager* j2 = J2Manager::GetInstance();
    JobControlBlock* job = ownJob(m_repairJob.load());
    // A dual-parity region holds whole column shares only: the bytes past
    // the last one belong to no stripe line.
    const uint32_t fullRegion = SystemDrivePackInfo.GetRegionSize();
    const uint32_t regionSize =
        path == Path::Dual && plan.share != 0 ? fullRegion / plan.share * plan.share : fullRegion;
    bool uncached = true;
    DataWindow store;
    store.InitializeAndTransferStore(new DataStore(kChunk, uncached), 0, kChunk);

    uint64_t cursor = zoneOffset;  // the row-XOR path's zone position
    for (uint64_t off = 0; off < regionSize;) {
        if (restartRequested()) {
            LM_ERROR("PatchRegion aborting since restart requested\n");
            result = StatusCode::LM_LayoutAborted;
            break;
        }
        j2->flushIfOverHalfFull();
        pauseJob(job);
        const Chunk c = chunkAt(plan, newEntry, regionSize, off, cursor, zoneOffset);
        // A remainder smaller than a column share would never advance.
        if (c.len == 0) {
            LM_ERROR("PatchRegion: %u bytes of Region index %u left at offset %u, less than a stripe share of %u\n",
                     unsigned(regionSize - off), slot, unsigned(off), unsigned(plan.share));
            result = StatusCode::InternalError;
            break;
        }
        IOTracker iot(IOTracker::RW);
        result = patchChunk(*this, zone, newEntry, slot, plan, c, off, store, iot);
        if (result != StatusCode::Success)
            break;
        resumeJob(job);
        off += path == Path::Dual ? c.len : kChunk;
        cursor += uint64_t(plan.D) * kChunk;
    }
    reclaimProcessor(job);
    return result;
}
