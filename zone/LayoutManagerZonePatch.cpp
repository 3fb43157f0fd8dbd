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

}  // namespace

void LayoutManager::PatchZone(unsigned long& zone, bool ignoreErrors)
{
    if (!lmwork::backgroundThreadsAllowed()) {
        coutTrace << "suspending " << taskName(0) << " task\n";
        taskSuspend(0);
    }
    if (relayoutInProgress())
        return;
    const uint64_t start = getTimeSecond();
    LMRelayoutZoneContext context(zone);
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    RegionManager* rm = RegionManager::GetInstance();
    uint32_t z = static_cast<uint32_t>(zone);
    uint32_t one = kZoneOne;
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    Entry live;
    Entry scratch;
    std::vector<PatchSlot> patchList;

    // ---- phase 1: the slots to replace, the disk and ZoneOne's entry ----
    enum class Next
    {
        Return,
        Relayout,
        Rebuild,
    };
    Next next = Next::Return;
    {
        IOTracker t1(IOTracker::RW);
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t1);
            next = [&]() -> Next {
                StatusCode sc = table.LookupZone(z, live);
                if (sc != StatusCode::Success) {
                    LM_ERROR("Lookup of Zone to be repaired failed - aborting repair - %s\n", sc.Dump().c_str());
                    return Next::Return;
                }
                // Asked under a tracker of its own: T1 keeps what it takes
                // until its commit, and the pack's lists are not to wait on it.
                std::vector<uint16_t> missing;
                {
                    IOTracker asked(IOTracker::READ_ONLY);
                    (void)DiskPackManager::GetInstance()->getMissingDiskList(missing, asked);
                }
                const bool dual = live.DualRedundancy();
                bool found = false;
                uint16_t missingDisk = 0;
                for (uint64_t offset = 0; offset < zoneSize;) {
                    const uint32_t at = static_cast<uint32_t>(offset);
                    uint32_t slots[3] = {};
                    uint32_t count = 0;
                    static const char* const copyNames[3] = {"original data", "primary redundant data",
                                                             "secondary redundant data"};
                    bool skip = false;
                    for (uint32_t copy = 0; copy < (dual ? 3u : 2u) && !skip; ++copy) {
                        uint32_t s = 0;
                        sc = copy == 0   ? live.CalculateDataRegion(at, s)
                             : copy == 1 ? live.CalculatePrimaryRedundancyRegion(at, s)
                                         : live.CalculateSecondaryRedundancyRegion(at, s);
                        if (sc != StatusCode::Success) {
                            LM_ERROR("Zone %u has an unusable Region at ZoneOffset %u for %s\n", z, at,
                                     copyNames[copy]);
                            return Next::Relayout;
                        }
                        if (listed(patchList, s))
                            skip = true;
                        else
                            slots[count++] = s;
                    }
                    if (!skip) {
                        for (uint16_t m : missing)
                            for (uint32_t i = 0; i < count; ++i) {
                                if (live.LogicalDisk[slots[i]].get() != m)
                                    continue;
                                if (found && m != missingDisk) {
                                    LM_ERROR("Zone %u has more than one missing disk\n", z);
                                    return Next::Relayout;
                                }
                                patchList.push_back({at, slots[i]});
                                found = true;
                                missingDisk = m;
                            }
                    }
                    const uint32_t delta = live.NextRegionDelta(at);
                    if (delta == 0)  // no region size: nothing more to walk
                        break;
                    offset += delta;
                }
                if (patchList.empty()) {
                    LM_ERROR("Zone %u is not using a missing disk\n", z);
                    return Next::Relayout;
                }

                // The replacement disk holds no region of the zone yet.
                const uint32_t slotCount = std::min(live.GetRegionCount(), Entry::MaxSlots);
                std::vector<uint16_t> excluded(slotCount);
                for (uint32_t i = 0; i < slotCount; ++i)
                    excluded[i] = live.LogicalDisk[i].get();
                const uint16_t n = static_cast<uint16_t>(patchList.size());
                uint16_t disk = 0;
                sc = SelectDiskWithExclusionList(disk, slotCount, excluded.data(),
                                                 static_cast<uint16_t>(n + kPatchReserve), t1);
                if (sc != StatusCode::Success) {
                    tracef(lmTraceVRBLFlow, "No space to allocate replacement Regions for zone %u - failed patch\n", z);
                    return Next::Relayout;
                }

                coutTrace << "Patching Zone " << zone << std::endl;
                m_relayoutInProgress.store(1);
                m_zoneUnderRelayout.store(NoZoneUnderRelayout);
                const uint32_t type = live.GetRedundancy();
                m_patched_offset.store(type == Entry::Mirrored || type == Entry::Mirrored3 ? NoPatchedOffset : 0);

                sc = table.LookupZone(one, scratch);
                if (sc != StatusCode::Success) {
                    LM_ERROR("ZoneOne lookup failed\n");
                    m_relayoutInProgress.store(0);
                    return Next::Return;
                }
                for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
                    scratch.LogicalDisk[i] = live.LogicalDisk[i];
                    scratch.RegionNumber[i] = live.RegionNumber[i];
                }
                scratch.Redundancy = live.Redundancy;
                std::vector<uint32_t> regions(n);
                sc = rm->AllocateRegions(disk, n, regions.data(), live.HasFlag(Entry::Metadata), t1);
                if (sc != StatusCode::Success) {
                    LM_ERROR("Failed to get enough Regions from the selected patch disk\n");
                    m_relayoutInProgress.store(0);
                    return Next::Return;
                }
                for (uint16_t k = 0; k < n; ++k) {
                    scratch.LogicalDisk[patchList[k].slot] = disk;
                    scratch.RegionNumber[patchList[k].slot] = regions[k];
                }
                sc = table.UpdateZoneTableEntry(one, scratch, t1);
                if (sc != StatusCode::Success) {
                    LM_ERROR("ZoneOne ZoneUpdate failed\n");
                    m_relayoutInProgress.store(0);
                    if (rm->FreeRegions(disk, n, regions.data(), t1) != StatusCode::Success)
                        LM_ERROR("Failed to free the regions during tidyup after error\n");
                    return Next::Return;
                }
                return Next::Rebuild;
            }();
        }
        if (next == Next::Rebuild)
            m_savedEntry = live;
        (void)t1.commit();
    }
    if (next == Next::Rebuild) {
        // Printed once T1 has let the pack's disk lists go: an entry's dump
        // asks for them again, and behind a waiting writer that would wait
        // for ever.
        coutTrace << "Patching from Disk:Region" << std::endl;
        coutTrace << live;
        coutTrace << "to Disk:Region" << std::endl;
        coutTrace << scratch << std::endl;
    }
    if (next == Next::Relayout) {
        RelayoutZone(zone, ignoreErrors, 4, false);
        return;
    }
    if (next == Next::Return)
        return;

    // From here host writes to the zone below m_patched_offset are mirrored
    // into ZoneOne.
    m_zoneUnderRelayout.store(z);
    J2Manager::GetInstance()->sync();

    // ---- phase 2: the region rebuilds ----
    IOTracker t2(IOTracker::RW);
    auto emptyZoneOne = [&] {
        const StatusCode fsc = zm->EmptyZoneOne(t2);
        if (fsc != StatusCode::Success)
            LM_ERROR("Failed to free the regions during tidyup after error - %s\n", fsc.Dump().c_str());
    };
    for (const PatchSlot& p : patchList) {
        const StatusCode sc = PatchRegion(zone, scratch, p.slot, p.zoneOffset);
        if (sc == StatusCode::Success)
            continue;
        LM_ERROR("PatchRegion failed - aborting patch - %s\n", sc.Dump().c_str());
        m_relayoutInProgress.store(0);
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t2);
            emptyZoneOne();
        }
        (void)t2.commit();
        // A restart asked for starts the rebuild afresh: it decides again.
        if (sc != StatusCode::LM_LayoutAborted)
            RelayoutZone(zone, ignoreErrors, 4, false);
        return;
    }

    // ---- phase 3: the swap ----
    bool completed = false;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t2);
        auto stop = [&] { m_relayoutInProgress.store(0); };
        StatusCode sc = table.LookupZone(z, live);
        if (sc != StatusCode::Success) {
            LM_ERROR("Lookup of Zone being repaired failed - aborting patch - %s\n", sc.Dump().c_str());
            stop();
            emptyZoneOne();
        } else if ((sc = zm->FlushZone(kZoneOne, t2)) != StatusCode::Success) {
            LM_ERROR("Disk flush of Zone being repaired failed - aborting relayout - %s\n", sc.Dump().c_str());
            stop();
            emptyZoneOne();
        } else if ((sc = SwapZoneEntries(scratch, live)) != StatusCode::Success) {
            LM_ERROR("ZoneEntry swap failed - %s\n", sc.Dump().c_str());
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "false");
        } else {
            // From the swap on a failure undoes nothing: the disks keep the
            // zone's degraded entry, which the host writes kept current, and
            // the zone is patched again.
            lmwork::transferOwnership(scratch, live, t2);
            if ((sc = table.UpdateZoneTableEntry(z, live, t2)) != StatusCode::Success) {
                LM_ERROR("Live Zone ZoneUpdate failed - %s\n", sc.Dump().c_str());
                stop();
            } else if (!lmwork::retireZoneOne(*this, scratch, z, t2)) {
                stop();
            } else {
                completed = true;
            }
        }
    }
    (void)t2.commit();
    if (!completed)
        return;
    coutTrace << lmwork::completionText("Patching", zone, getTimeSecond() - start, zoneSize) << std::endl;
    m_relayoutInProgress.store(0);
}
