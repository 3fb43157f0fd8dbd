// The patch of a zone that has lost one logical disk: only its slots on that
// disk get new regions, all on one other disk, built in ZoneOne from the
// zone's own redundancy while the host keeps using the zone, then the two
// entries are exchanged and the replaced regions go back. A zone that cannot
// be patched this way is relaid out instead.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "platform/OSWrappers.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/DiskSelection.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr uint32_t kZoneOne = 1;
// Free regions a replacement disk keeps beyond the patch's own.
constexpr uint32_t kPatchReserve = 24;

struct PatchSlot
{
    uint32_t zoneOffset;
    uint32_t slot;
};

bool listed(const std::vector<PatchSlot>& list, uint32_t slot)
{
    return std::any_of(list.begin(), list.end(), [&](const PatchSlot& p) { return p.slot == slot; });
}

// What the first phase leads to.
enum class Next
{
    Return,
    Relayout,
    Rebuild,
};

// The slots holding the copies of zone offset `at` that are not listed yet;
// false (with its line) when one of them is unusable. `skip` when one of the
// copies is listed already.
bool copySlotsAt(const Entry& live, uint32_t z, uint32_t at, const std::vector<PatchSlot>& patchList,
                 uint32_t (&slots)[3], uint32_t& count, bool& skip)
{
    static const char* const copyNames[3] = {"original data", "primary redundant data", "secondary redundant data"};
    const uint32_t copies = live.DualRedundancy() ? 3u : 2u;
    count = 0;
    skip = false;
    for (uint32_t copy = 0; copy < copies && !skip; ++copy) {
        uint32_t s = 0;
        const StatusCode sc = copy == 0   ? live.CalculateDataRegion(at, s)
                              : copy == 1 ? live.CalculatePrimaryRedundancyRegion(at, s)
                                          : live.CalculateSecondaryRedundancyRegion(at, s);
        if (sc != StatusCode::Success) {
            LM_ERROR("Zone %u has an unusable Region at ZoneOffset %u for %s\n", z, at, copyNames[copy]);
            return false;
        }
        if (listed(patchList, s))
            skip = true;
        else
            slots[count++] = s;
    }
    return true;
}

// The zone's slots on a missing disk, walked region by region; false (with
// its line) when the zone has an unusable region or more than one missing
// disk, or uses none.
bool findPatchSlots(const Entry& live, uint32_t z, const std::vector<uint16_t>& missing,
                    std::vector<PatchSlot>& patchList)
{
    // Only the stored bytes have regions: a dual-parity zone may hold fewer
    // than the zone size.
    const uint32_t stored = live.GetStoredBytes();
    bool found = false;
    uint16_t missingDisk = 0;
    for (uint64_t offset = 0; offset < stored;) {
        const uint32_t at = static_cast<uint32_t>(offset);
        uint32_t slots[3] = {};
        uint32_t count = 0;
        bool skip = false;
        if (!copySlotsAt(live, z, at, patchList, slots, count, skip))
            return false;
        for (uint16_t m : missing)
            for (uint32_t i = 0; i < count && !skip; ++i) {
                if (live.LogicalDisk[slots[i]].get() != m)
                    continue;
                if (found && m != missingDisk) {
                    LM_ERROR("Zone %u has more than one missing disk\n", z);
                    return false;
                }
                patchList.push_back({at, slots[i]});
                found = true;
                missingDisk = m;
            }
        const uint32_t delta = live.NextRegionDelta(at);
        if (delta == 0)  // no region size: nothing more to walk
            break;
        offset += delta;
    }
    if (patchList.empty()) {
        LM_ERROR("Zone %u is not using a missing disk\n", z);
        return false;
    }
    return true;
}

// ZoneOne's entry: the live zone's slots, the listed ones on new regions of
// `disk`. Return (the patch given up) when that fails.
Next fillZoneOne(LayoutManager& lm, const Entry& live, Entry& scratch, const std::vector<PatchSlot>& patchList,
                 uint16_t disk, IOTracker& t1)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    RegionManager* rm = RegionManager::GetInstance();
    auto giveUp = [&] {
        lm.m_relayoutInProgress.store(0);
        return Next::Return;
    };
    uint32_t one = kZoneOne;
    StatusCode sc = table.LookupZone(one, scratch);
    if (sc != StatusCode::Success) {
        LM_ERROR("ZoneOne lookup failed\n");
        return giveUp();
    }
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        scratch.LogicalDisk[i] = live.LogicalDisk[i];
        scratch.RegionNumber[i] = live.RegionNumber[i];
    }
    scratch.Redundancy = live.Redundancy;
    const uint16_t n = static_cast<uint16_t>(patchList.size());
    std::vector<uint32_t> regions(n);
    sc = rm->AllocateRegions(disk, n, regions.data(), live.HasFlag(Entry::Metadata), t1);
    if (sc != StatusCode::Success) {
        LM_ERROR("Failed to get enough Regions from the selected patch disk\n");
        return giveUp();
    }
    for (uint16_t k = 0; k < n; ++k) {
        scratch.LogicalDisk[patchList[k].slot] = disk;
        scratch.RegionNumber[patchList[k].slot] = regions[k];
    }
    sc = table.UpdateZoneTableEntry(one, scratch, t1);
    if (sc != StatusCode::Success) {
        LM_ERROR("ZoneOne ZoneUpdate failed\n");
        giveUp();
        if (rm->FreeRegions(disk, n, regions.data(), t1) != StatusCode::Success)
            LM_ERROR("Failed to free the regions during tidyup after error\n");
        return Next::Return;
    }
    return Next::Rebuild;
}

// The first phase, under T1's exclusive hold of the zone table: the slots to
// replace, a disk for them and ZoneOne's entry.
Next planZonePatch(LayoutManager& lm, unsigned long zone, Entry& live, Entry& scratch,
                   std::vector<PatchSlot>& patchList, IOTracker& t1)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    uint32_t z = static_cast<uint32_t>(zone);
    StatusCode sc = table.LookupZone(z, live);
    if (sc != StatusCode::Success) {
        LM_ERROR("Lookup of Zone to be repaired failed - aborting repair - %s\n", sc.Dump().c_str());
        return Next::Return;
    }
    // Asked under a tracker of its own: T1 keeps what it takes until its
    // commit, and the pack's lists are not to wait on it.
    std::vector<uint16_t> missing;
    {
        IOTracker asked(IOTracker::READ_ONLY);
        (void)DiskPackManager::GetInstance()->getMissingDiskList(missing, asked);
    }
    if (!findPatchSlots(live, z, missing, patchList))
        return Next::Relayout;

    // The replacement disk holds no region of the zone yet.
    const uint32_t slotCount = std::min(live.GetRegionCount(), Entry::MaxSlots);
    std::vector<uint16_t> excluded(slotCount);
    for (uint32_t i = 0; i < slotCount; ++i)
        excluded[i] = live.LogicalDisk[i].get();
    const uint16_t n = static_cast<uint16_t>(patchList.size());
    uint16_t disk = 0;
    sc = SelectDiskWithExclusionList(disk, slotCount, excluded.data(), static_cast<uint16_t>(n + kPatchReserve), t1);
    if (sc != StatusCode::Success) {
        tracef(lmTraceVRBLFlow, "No space to allocate replacement Regions for zone %u - failed patch\n", z);
        return Next::Relayout;
    }

    coutTrace << "Patching Zone " << zone << std::endl;
    lm.m_relayoutInProgress.store(1);
    lm.m_zoneUnderRelayout.store(LayoutManager::NoZoneUnderRelayout);
    const uint32_t type = live.GetRedundancy();
    lm.m_patched_offset.store(type == Entry::Mirrored || type == Entry::Mirrored3 ? LayoutManager::NoPatchedOffset
                                                                                   : 0);
    return fillZoneOne(lm, live, scratch, patchList, disk, t1);
}

// A patch given up: ZoneOne's new regions go back (the zone table held).
void emptyZoneOne(IOTracker& t)
{
    const StatusCode sc = ZoneManager::GetInstance()->EmptyZoneOne(t);
    if (sc != StatusCode::Success)
        LM_ERROR("Failed to free the regions during tidyup after error - %s\n", sc.Dump().c_str());
}

// The third phase, under T2's exclusive hold: ZoneOne flushed, the two
// entries exchanged and the live one written, ZoneOne retired. True when
// the zone is patched.
bool swapPatchedZone(LayoutManager& lm, uint32_t z, Entry& live, Entry& scratch, IOTracker& t2)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t2);
    auto stop = [&] {
        lm.m_relayoutInProgress.store(0);
        return false;
    };
    StatusCode sc = table.LookupZone(z, live);
    if (sc != StatusCode::Success) {
        LM_ERROR("Lookup of Zone being repaired failed - aborting patch - %s\n", sc.Dump().c_str());
        stop();
        emptyZoneOne(t2);
        return false;
    }
    if ((sc = zm->FlushZone(kZoneOne, t2)) != StatusCode::Success) {
        LM_ERROR("Disk flush of Zone being repaired failed - aborting relayout - %s\n", sc.Dump().c_str());
        stop();
        emptyZoneOne(t2);
        return false;
    }
    if ((sc = lm.SwapZoneEntries(scratch, live)) != StatusCode::Success) {
        LM_ERROR("ZoneEntry swap failed - %s\n", sc.Dump().c_str());
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "PatchZone", "false");
    }
    // From the swap on a failure undoes nothing: the disks keep the zone's
    // degraded entry, which the host writes kept current, and the zone is
    // patched again.
    lmwork::transferOwnership(scratch, live, t2);
    if ((sc = table.UpdateZoneTableEntry(z, live, t2)) != StatusCode::Success) {
        LM_ERROR("Live Zone ZoneUpdate failed - %s\n", sc.Dump().c_str());
        return stop();
    }
    if (!lmwork::retireZoneOne(lm, scratch, z, t2))
        return stop();
    return true;
}

}  // namespace

void LayoutManager::PatchZone(unsigned long& zone, bool ignoreErrors)
{
    if (!lmwork::backgroundThreadsAllowed()) {
        // One insertion: pieces would interleave with other threads' lines.
        coutTrace << std::string("suspending ") + taskName(0) + " task\n";
        taskSuspend(0);
    }
    if (relayoutInProgress())
        return;
    const uint64_t start = getTimeSecond();
    LMRelayoutZoneContext context(zone);
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    const uint32_t z = static_cast<uint32_t>(zone);
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    Entry live;
    Entry scratch;
    std::vector<PatchSlot> patchList;

    Next next = Next::Return;
    {
        IOTracker t1(IOTracker::RW);
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t1);
            next = planZonePatch(*this, zone, live, scratch, patchList, t1);
        }
        if (next == Next::Rebuild)
            m_savedEntry = live;
        (void)t1.commit();
    }
    if (next == Next::Relayout) {
        RelayoutZone(zone, ignoreErrors, 4, false);
        return;
    }
    if (next == Next::Return)
        return;
    // Printed once T1 has let the pack's disk lists go: an entry's dump asks
    // for them again, and behind a waiting writer that would wait for ever.
    coutTrace << "Patching from Disk:Region" << std::endl;
    coutTrace << live;
    coutTrace << "to Disk:Region" << std::endl;
    coutTrace << scratch << std::endl;

    // From here host writes to the zone below m_patched_offset are mirrored
    // into ZoneOne.
    m_zoneUnderRelayout.store(z);
    J2Manager::GetInstance()->sync();

    // The region rebuilds; a failed one gives the patch up, and unless a
    // restart was asked for (the rebuild then decides afresh) the zone is
    // relaid out.
    IOTracker t2(IOTracker::RW);
    for (const PatchSlot& p : patchList) {
        const StatusCode sc = PatchRegion(zone, scratch, p.slot, p.zoneOffset);
        if (sc == StatusCode::Success)
            continue;
        LM_ERROR("PatchRegion failed - aborting patch - %s\n", sc.Dump().c_str());
        m_relayoutInProgress.store(0);
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t2);
            emptyZoneOne(t2);
        }
        (void)t2.commit();
        if (sc != StatusCode::LM_LayoutAborted)
            RelayoutZone(zone, ignoreErrors, 4, false);
        return;
    }

    const bool completed = swapPatchedZone(*this, z, live, scratch, t2);
    (void)t2.commit();
    if (!completed)
        return;
    coutTrace << lmwork::completionText("Patching", zone, getTimeSecond() - start, zoneSize) << std::endl;
    m_relayoutInProgress.store(0);
}
