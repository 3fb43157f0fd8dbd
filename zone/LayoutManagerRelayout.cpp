// The relayout of one zone through ZoneOne: a new layout is chosen and
// allocated into zone 1, the zone's data copied across while the host keeps
// using it, and the two entries' layouts exchanged, so the zone keeps its
// number and data and ZoneOne ends with the old regions, which go back.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "platform/OSWrappers.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"
#include "util/Trace.h"
#include "zone/DiskSelection.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/RecoveryBlock.h"
#include "zone/RegionManager.h"
#include "zone/UnreadableLines.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
constexpr uint32_t kZoneOne = 1;

// Gives back regions allocated for a ZoneOne entry that never reached the disk.
void freeAllocated(const Region* regions, uint16_t count, IOTracker& t)
{
    RegionManager* rm = RegionManager::GetInstance();
    bool failed = false;
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t region = regions[i].RegionNumber;
        if (region != 0 && rm->FreeRegions(regions[i].LogicalDisk, 1, &region, t) != StatusCode::Success)
            failed = true;
    }
    if (failed)
        LM_ERROR("Failed to free the regions during tidyup after error\n");
}

// Steps up to ZoneOne's new entry: the space each disk offers, the best type
// for it, the regions, and the entry written. False when the relayout ends.
bool buildZoneOne(const Entry& live, Entry& scratch, bool useReserve, IOTracker& t1)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    RegionManager* rm = RegionManager::GetInstance();
    uint32_t one = kZoneOne;
    StatusCode sc = table.LookupZone(one, scratch);
    if (sc != StatusCode::Success) {
        LM_ERROR("ZoneOne lookup failed - %s\n", sc.Dump().c_str());
        return false;
    }

    // What each disk can offer: its free regions and those the relayout
    // gives back (or the reserve, when the caller may use it).
    uint32_t own[24] = {};
    live.GetRegionsPerLogicalDisk(own);
    std::vector<uint16_t> available;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(available, t1);
    std::vector<FreeRegions> disks;
    for (uint16_t ld : available) {
        uint32_t free = 0;
        sc = rm->GetFreeRegionCount(ld, free, t1);
        if (sc != StatusCode::Success) {
            LM_ERROR("SelectZoneToRelayout failed to get region count for LD: %u, possibly a logical disk went away "
                     "- %s\n",
                     unsigned(ld), sc.Dump().c_str());
            return false;
        }
        const uint64_t extra = useReserve ? ZoneManager::ReservedRegions : (ld < 24 ? own[ld] : 0);
        disks.push_back(FreeRegions{ld, uint64_t(free) + extra});
    }
    std::stable_sort(disks.begin(), disks.end(), FreeRegionsComparer());

    bool striped = false;
    sc = zm->CanUseStripedZones(striped, t1);
    if (sc != StatusCode::Success) {
        LM_ERROR("RelayoutZone : Error calling CanUseStripedZones, StatusCode = %s\n", sc.Dump().c_str());
        return false;
    }
    Entry::RedundancyType type = Entry::RedundancyNotSet;
    const bool metadata = live.HasFlag(Entry::Metadata);
    sc = zm->CalcBestRedundancyUsingArray(disks, type, t1, striped, false, metadata);
    if (sc != StatusCode::Success) {
        LM_ERROR("RelayoutZone: CalcBestRedundancyUsingArray to repair zone failed - %s\n", sc.Dump().c_str());
        return false;
    }
    Region regions[Entry::MaxSlots];
    uint16_t count = 0;
    sc = zm->SelectRegionsWithArray(type, disks, regions, count, t1, live.HasFlag(Entry::MirrorOnly), metadata);
    if (sc != StatusCode::Success) {
        LM_ERROR("Region allocation to repair zone failed - %s\n", sc.Dump().c_str());
        return false;
    }

    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        scratch.LogicalDisk[i] = i < count ? regions[i].LogicalDisk : 0;
        scratch.RegionNumber[i] = i < count ? regions[i].RegionNumber : 0;
    }
    scratch.Redundancy = type;
    scratch.SetFlag(Entry::MirrorOnly, false);
    sc = table.UpdateZoneTableEntry(one, scratch, t1);
    if (sc != StatusCode::Success) {
        LM_ERROR("ZoneOne entry update failed - %s\n", sc.Dump().c_str());
        // No entry names them: they go back at once.
        freeAllocated(regions, count, t1);
        return false;
    }
    return true;
}

}  // namespace

void lmwork::transferOwnership(const Entry& src, const Entry& dest, IOTracker& t)
{
    RegionManager* rm = RegionManager::GetInstance();
    if (!rm->recoverySpace())
        return;
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner{};
    StatusCode last = StatusCode::InternalError;
    bool found = false;
    const uint32_t oldSlots = std::min<uint32_t>(src.GetRegionCount(), Entry::MaxSlots);
    for (uint32_t i = 0; !found && i < oldSlots; ++i) {
        if (src.RegionNumber[i].get() == 0)
            continue;
        last = rm->GetZoneOwnership(src.LogicalDisk[i].get(), src.RegionNumber[i].get(), owner, t);
        found = last == StatusCode::Success;
    }
    if (!found) {
        LM_ERROR("Could not transfer ZoneOwnership details in the RecoveryBlock, unable to read original - %s\n",
                 last.Dump().c_str());
        return;
    }
    const uint32_t newSlots = std::min<uint32_t>(dest.GetRegionCount(), Entry::MaxSlots);
    for (uint32_t i = 0; i < newSlots; ++i)
        if (dest.RegionNumber[i].get() != 0)
            (void)rm->SetZoneOwnership(dest.LogicalDisk[i].get(), dest.RegionNumber[i].get(), owner, t);
}

std::string lmwork::completionText(const char* what, unsigned long zone, uint64_t seconds, uint64_t zoneBytes)
{
    std::ostringstream out;
    out << what << " of Zone " << zone << " complete in " << TimeDumper(seconds * 1000000ull) << " (";
    // Within the first second there is no rate to speak of.
    SizeDumper(seconds == 0 ? 0 : zoneBytes / seconds).dump(out, 2);
    out << "/s)";
    return out.str();
}

std::string LayoutManager::RelayoutCompletionText(unsigned long zone, uint64_t seconds, uint64_t zoneBytes)
{
    return lmwork::completionText("Relayout", zone, seconds, zoneBytes);
}

StatusCode LayoutManager::SwapZoneEntries(ZoneTable::ZoneTableEntry& srcEntry, ZoneTable::ZoneTableEntry& destEntry)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    // No reader may see one entry swapped and the other not: every lookup
    // holds the table shared, so the exclusive hold keeps them all out.
    if (!table.eZoneTableLock.isExclusive() || !table.eZoneTableLock.OwnsLock()) {
        LM_ERROR("ZoneEntry swap without the zone table held exclusively\n");
        return StatusCode::InternalError;
    }
    Entry temp;
    const uint32_t destSlots = std::min<uint32_t>(destEntry.GetRegionCount(), Entry::MaxSlots);
    for (uint32_t i = 0; i < destSlots; ++i) {
        temp.LogicalDisk[i] = destEntry.LogicalDisk[i];
        temp.RegionNumber[i] = destEntry.RegionNumber[i];
    }
    temp.Redundancy = destEntry.Redundancy;
    // Slots past the count of an entry's new type are emptied: left as they
    // were, they would name regions the relayout gives back.
    const uint32_t srcSlots = std::min<uint32_t>(srcEntry.GetRegionCount(), Entry::MaxSlots);
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        destEntry.LogicalDisk[i] = i < srcSlots ? srcEntry.LogicalDisk[i].get() : 0;
        destEntry.RegionNumber[i] = i < srcSlots ? srcEntry.RegionNumber[i].get() : 0;
    }
    destEntry.Redundancy = srcEntry.Redundancy;
    const uint32_t tempSlots = std::min<uint32_t>(temp.GetRegionCount(), Entry::MaxSlots);
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        srcEntry.LogicalDisk[i] = i < tempSlots ? temp.LogicalDisk[i].get() : 0;
        srcEntry.RegionNumber[i] = i < tempSlots ? temp.RegionNumber[i].get() : 0;
    }
    srcEntry.Redundancy = temp.Redundancy;

    uint32_t srcZone = srcEntry.ZoneNumber.get();
    StatusCode sc = table.UpdateZoneTableEntryInMemory(srcZone, srcEntry);
    if (sc != StatusCode::Success) {
        LM_ERROR("In-memory ZoneUpdate of srcEntry failed - %s\n", sc.Dump().c_str());
        return sc;
    }
    uint32_t destZone = destEntry.ZoneNumber.get();
    sc = table.UpdateZoneTableEntryInMemory(destZone, destEntry);
    if (sc != StatusCode::Success) {
        LM_ERROR("In-memory ZoneUpdate of destEntry failed - %s\n", sc.Dump().c_str());
        return sc;
    }
    return StatusCode::Success;
}

bool lmwork::retireZoneOne(LayoutManager& lm, ZoneTable::ZoneTableEntry& scratch, uint32_t zone, IOTracker& t)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    uint32_t one = kZoneOne;
    // The zone's entry names ZoneOne's layout now, with its unreadable blocks.
    UnreadableLines::GetInstance()->MoveZone(one, zone);
    StatusCode sc = table.UpdateZoneTableEntry(one, scratch, t);
    if (sc != StatusCode::Success) {
        LM_ERROR("ZoneOne ZoneUpdate failed - %s\n", sc.Dump().c_str());
        return false;
    }
    lm.m_zoneUnderRelayout.store(LayoutManager::NoZoneUnderRelayout);
    if ((sc = zm->FreeNonMatchingRegions(one, zone, t)) != StatusCode::Success) {
        LM_ERROR("FreeNonMatchingRegions for ZoneOne failed - %s\n", sc.Dump().c_str());
        return false;
    }
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        scratch.LogicalDisk[i] = 0;
        scratch.RegionNumber[i] = 0;
    }
    if ((sc = table.UpdateZoneTableEntry(one, scratch, t)) != StatusCode::Success) {
        LM_ERROR("ZoneOne wipe ZoneUpdate failed - %s\n", sc.Dump().c_str());
        return false;
    }
    return true;
}

void LayoutManager::RelayoutZone(unsigned long& zone, bool ignoreErrors, unsigned int priority, bool useReserve)
{
    if (relayoutInProgress())
        return;
    const uint64_t start = getTimeSecond();
    LMRelayoutZoneContext context(zone);
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    uint32_t z = static_cast<uint32_t>(zone);
    Entry live;
    Entry scratch;

    // ---- phase 1: ZoneOne gets the new layout ----
    {
        IOTracker t1(IOTracker::RW);
        bool proceed = false;
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t1);
            StatusCode sc = table.LookupZone(z, live);
            if (sc != StatusCode::Success) {
                LM_ERROR("Lookup of Zone to be repaired failed - aborting repair - %s\n", sc.Dump().c_str());
            } else {
                m_relayoutInProgress.store(1);
                m_patched_offset.store(NoPatchedOffset);
                m_zoneUnderRelayout.store(NoZoneUnderRelayout);
                proceed = buildZoneOne(live, scratch, useReserve, t1);
                if (!proceed)
                    m_relayoutInProgress.store(0);
            }
        }
        if (proceed)
            m_savedEntry = live;
        (void)t1.commit();
        if (!proceed)
            return;
        // Printed once T1 has let the zone table and the pack's disk lists
        // go: an entry's dump asks for the missing disks again, under a
        // transaction of its own, and would wait for T1's hold for ever.
        coutTrace << "Performing re-layout of Zone " << zone << " (Priority " << priority << "/" << 4 << ")"
                  << (ignoreErrors ? " IgnoreErrors" : "") << std::endl;
        coutTrace << "Copying from Disk:Region" << std::endl;
        coutTrace << live;
        coutTrace << "to Disk:Region" << std::endl;
        coutTrace << scratch << std::endl;
    }

    // From here host writes to the zone wait for the chunk in copy and are
    // mirrored into ZoneOne.
    m_zoneUnderRelayout.store(z);
    J2Manager::GetInstance()->sync();

    // ---- phase 2: the copy ----
    IOTracker t2(IOTracker::RW);
    const uint32_t regionSize = SystemDrivePackInfo.GetRegionSize();
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    // A dual-parity layout may hold fewer bytes than the zone size: only
    // what both layouts hold is copied (each section is cut there too).
    const uint32_t stored = std::min(live.GetStoredBytes(), scratch.GetStoredBytes());
    std::vector<unsigned long> offsets;
    for (uint64_t off = 0; regionSize != 0 && off < stored; off += regionSize)
        offsets.push_back(static_cast<unsigned long>(off));
    StatusCode sc = CopySectionSet(z, kZoneOne, static_cast<unsigned char>(offsets.size()), offsets.data(),
                                   regionSize, ignoreErrors, priority);
    if (sc != StatusCode::Success) {
        LM_ERROR("RelayoutZone: CopySectionSet failed - %s\n", sc.Dump().c_str());
        m_relayoutInProgress.store(0);
        m_zoneUnderRelayout.store(NoZoneUnderRelayout);
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t2);
            const StatusCode fsc = zm->EmptyZoneOne(t2);
            if (fsc != StatusCode::Success)
                LM_ERROR("Failed to free the regions during tidyup after error - %s\n", fsc.Dump().c_str());
        }
        (void)t2.commit();
        return;
    }

    // ---- phase 3: the swap ----
    bool completed = false;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t2);
        auto tidyUp = [&] {
            m_relayoutInProgress.store(0);
            m_zoneUnderRelayout.store(NoZoneUnderRelayout);
            const StatusCode fsc = zm->EmptyZoneOne(t2);
            if (fsc != StatusCode::Success)
                LM_ERROR("Failed to free the regions during tidyup after error - %s\n", fsc.Dump().c_str());
        };
        auto stop = [&] { m_relayoutInProgress.store(0); };
        sc = table.LookupZone(z, live);
        if (sc != StatusCode::Success) {
            LM_ERROR("Lookup of Zone being repaired failed - aborting relayout - %s\n", sc.Dump().c_str());
            tidyUp();
        } else if ((sc = zm->FlushZone(kZoneOne, t2)) != StatusCode::Success) {
            LM_ERROR("Disk flush of Zone being repaired failed - aborting relayout - %s\n", sc.Dump().c_str());
            tidyUp();
        } else if ((sc = SwapZoneEntries(scratch, live)) != StatusCode::Success) {
            LM_ERROR("ZoneEntry swap failed - %s\n", sc.Dump().c_str());
            // An impossible state: the restart's load empties ZoneOne.
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "false");
        } else {
            lmwork::transferOwnership(scratch, live, t2);
            const bool relayoutNeeded = live.HasFlag(Entry::RelayoutNeeded);
            live.SetFlag(Entry::RelayoutNeeded, false);
            if ((sc = table.UpdateZoneTableEntry(z, live, t2)) != StatusCode::Success) {
                LM_ERROR("Live Zone ZoneUpdate failed - %s\n", sc.Dump().c_str());
                // The disks still name the old layout: memory goes back to it,
                // and the new regions leave with ZoneOne.
                live.SetFlag(Entry::RelayoutNeeded, relayoutNeeded);
                if (SwapZoneEntries(scratch, live) == StatusCode::Success)
                    tidyUp();
                else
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
    coutTrace << RelayoutCompletionText(zone, getTimeSecond() - start, zoneSize) << std::endl;
    m_relayoutInProgress.store(0);
}
