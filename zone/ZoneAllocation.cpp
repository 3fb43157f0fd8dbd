// Zones entering and leaving the table: allocation of user-data and metadata
// zones, their release, and the giving back of the regions a replaced layout
// leaves behind.

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/J2Manager.h"
#include "sim/platform.h"
#include "util/ConsoleCommand.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/DiskSelection.h"
#include "zone/RegionManager.h"
#include "zone/ZoneConsole.h"
#include "zone/ZoneManager.h"
#include "zone/UnreadableLines.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZA_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

void verbose(const char* text)
{
    if (Trace::IsEnabled() && zoneTraceVRBHFlow.IsTracing())
        zoneTraceVRBHFlow << text << std::endl;
}

std::string name(StatusCode sc) { return sc.Dump(); }

constexpr uint32_t kZoneZero = 0;
constexpr uint32_t kZoneOne = 1;

// The first slots of the entry that its type lays out.
uint32_t usedSlots(const Entry& e)
{
    const uint32_t count = e.GetRegionCount();
    return count < Entry::MaxSlots ? count : Entry::MaxSlots;
}

void emptySlots(Entry& e)
{
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        e.LogicalDisk[i] = 0;
        e.RegionNumber[i] = 0;
    }
}

// One region back to the region manager, its recovery block spoilt first so
// that a scan no longer takes it for part of the zone. Failures are not the
// caller's concern: the walk goes on.
void giveBack(uint16_t ld, uint32_t region, IOTracker& t)
{
    if (region == 0)
        return;
    RegionManager* rm = RegionManager::GetInstance();
    if (rm->recoverySpace())
        (void)rm->InvalidateRecoveryBlock(ld, region, t);
    (void)rm->FreeRegions(ld, 1, &region, t);
}

bool holds(const Entry& e, uint32_t slots, uint16_t ld, uint32_t region)
{
    for (uint32_t j = 0; j < slots; ++j)
        if (e.LogicalDisk[j].get() == ld && e.RegionNumber[j].get() == region)
            return true;
    return false;
}

// The regions of zone that keep does not hold. Only a zone of the same region
// count can share regions with it (a same-type patch copy in ZoneOne); a
// layout of another shape has taken new regions throughout.
void giveBackUnmatched(const Entry& zone, const Entry& keep, IOTracker& t)
{
    const uint32_t slots = usedSlots(zone);
    const bool sameCount = zone.GetRegionCount() == keep.GetRegionCount();
    for (uint32_t i = 0; i < slots; ++i) {
        const uint16_t ld = zone.LogicalDisk[i].get();
        const uint32_t region = zone.RegionNumber[i].get();
        if (region == 0 || (sameCount && holds(keep, slots, ld, region)))
            continue;
        giveBack(ld, region, t);
    }
}

// Placement of a new zone. A placement that fails part-way has already given
// back the columns it took.
StatusCode place(ZoneManager& zm, Entry::RedundancyType& type, Region* regions, uint16_t& count, IOTracker& t,
                 bool mirrorOnly, bool metadata)
{
    const StatusCode sc = zm.SelectRegions(type, regions, count, t, mirrorOnly, false, metadata);
    if (sc != StatusCode::Success)
        ZA_ERROR("Zone allocate failed - error allocating Regions - %s\n", name(sc).c_str());
    return sc;
}

// The fields every allocation path leaves in a freshly placed entry.
void fill(Entry& e, Entry::RedundancyType type, const Region* regions, uint16_t count, uint32_t flags)
{
    e.Redundancy = type;
    e.Flags = flags;
    e.Reserved448 = 0;
    e.Reserved452 = 4096;
    emptySlots(e);
    for (uint32_t i = 0; i < count && i < Entry::MaxSlots; ++i) {
        e.LogicalDisk[i] = regions[i].LogicalDisk;
        e.RegionNumber[i] = regions[i].RegionNumber;
    }
}

// An entry not in use that still names regions: the emptied entry is written
// before they go back, so that no entry, in memory or on disk, names a region
// that a later allocation may hand out again (and a later reuse free twice).
StatusCode forgetRegions(ZoneTable& table, uint32_t zone, Entry& e, IOTracker& t)
{
    Entry saved = e;
    emptySlots(e);
    const StatusCode sc = table.UpdateZoneTableEntry(zone, e, t);
    if (sc != StatusCode::Success) {
        ZA_ERROR("ZoneTableEntry write back failed - %s\n", name(sc).c_str());
        return sc;
    }
    (void)saved.FreeAllRegions(t);
    return sc;
}

// A freshly placed entry whose write failed. The write puts memory back when
// no copy took it: then nothing names the placed regions and they go back.
// When some copy took it the zone stays, regions and all, as on disk.
void giveBackUnwritten(ZoneTable& table, uint32_t zone, const Region* regions, uint16_t count, IOTracker& t)
{
    Entry now;
    if (table.RawLookupZone(zone, now) != StatusCode::Success || now.HasFlag(Entry::InUse))
        return;
    for (uint32_t i = 0; i < count; ++i)
        giveBack(regions[i].LogicalDisk, regions[i].RegionNumber, t);
}

constexpr uint32_t kNewZoneFlags = Entry::InUse | Entry::InitializationComplete;

// Longest wait for the regions a relayout or patch holds in ZoneOne.
constexpr int kHeldRegionsWaitSeconds = 30;

// A relayout or patch holds a whole layout in ZoneOne from the allocation of
// its new regions until the old ones go back. A pack that has no room for a
// zone only for that waits for it to finish rather than fail: the attempts
// run with the table held for the caller's transaction, so nothing competing
// finishes between them. A caller that holds the table already cannot wait
// (the relayout would wait on it), nor is there a wait for a pack that is
// full with ZoneOne empty.
void waitForHeldRegions(ZoneManager& zm, IOTracker& t)
{
    ZoneTable& table = zm.GetZoneTable();
    if (table.eZoneTableLock.OwnsLock(t) || table.eZoneTableLock.OwnsLock())
        return;
    const int rate = sysClkRateGet() > 0 ? sysClkRateGet() : 60;
    const int step = rate / 10 > 0 ? rate / 10 : 1;
    const long limit = long(kHeldRegionsWaitSeconds) * rate / step;
    for (long waited = 0;; ++waited) {
        bool held = false;
        bool room = true;
        {
            IOTracker look(IOTracker::READ_ONLY);
            ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
            held = table.getPreinitializedCount() == 0 && table.ZoneOneHasRegions();
            if (held) {
                Entry::RedundancyType type = Entry::RedundancyNotSet;
                room = zm.CalcBestRedundancy(type, look, false, false) == StatusCode::Success;
            }
        }
        if (!held || room) {
            if (waited > 0)
                ZA_ERROR("AllocateZone: the regions ZoneOne held went back after %ld ms\n", waited * step * 1000 / rate);
            return;
        }
        if (waited >= limit) {
            ZA_ERROR("AllocateZone: ZoneOne still holds its regions after %d seconds - allocating anyway\n",
                     kHeldRegionsWaitSeconds);
            return;
        }
        if (waited == 0)
            ZA_ERROR("AllocateZone: no room for a Zone while ZoneOne holds a relayout's regions - waiting\n");
        taskDelay(step);
    }
}

}  // namespace

StatusCode ZoneManager::CreateZone(uint32_t& zone, IOTracker& t, bool metadata, bool mirrorOnly)
{
    ZoneTable& table = mZoneTable;
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);

    Entry e;
    Entry::RedundancyType type = Entry::RedundancyNotSet;
    Region regions[Entry::MaxSlots];
    uint16_t count = 0;
    StatusCode sc = place(*this, type, regions, count, t, mirrorOnly, metadata);
    if (sc != StatusCode::Success)
        return sc;

    uint32_t flags = kNewZoneFlags;
    if (metadata)
        flags |= Entry::Metadata;
    if (mirrorOnly)
        flags |= Entry::MirrorOnly;
    return recordNewZone(zone, type, regions, count, flags, t);
}

StatusCode ZoneManager::CreateZoneOfType(RedundancyType type, uint32_t& zone, IOTracker& t)
{
    std::vector<FreeRegions> disks = BuildFreeRegions(t);
    SortFreeRegions(disks);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, t);
    Region regions[Entry::MaxSlots];
    uint16_t count = 0;
    const StatusCode sc = SelectRegionsWithArray(type, disks, regions, count, t, false, false);
    if (sc != StatusCode::Success)
        return sc;
    return recordNewZone(zone, type, regions, count, kNewZoneFlags, t);
}

StatusCode ZoneManager::recordNewZone(uint32_t& zone, RedundancyType type, const Region* regions, uint16_t count,
                                      uint32_t flags, IOTracker& t)
{
    ZoneTable& table = mZoneTable;
    Entry e;
    fill(e, type, regions, count, flags);

    StatusCode sc = table.InsertEntry(e, t);
    if (sc != StatusCode::Success) {
        // Only a read-only table refuses; what was placed goes back.
        for (uint32_t i = 0; i < count; ++i)
            giveBack(regions[i].LogicalDisk, regions[i].RegionNumber, t);
        return sc;
    }
    zone = e.ZoneNumber.get();
    // Memory holds an unused entry until a copy takes the new one, so that a
    // write reaching none undoes the insert.
    Entry unused;
    unused.ZoneNumber = zone;
    (void)table.UpdateZoneTableEntryInMemory(zone, unused);
    sc = table.UpdateZoneTableEntry(zone, e, t);
    if (sc != StatusCode::Success) {
        ZA_ERROR("ZoneTableEntry write back failed - %s\n", name(sc).c_str());
        giveBackUnwritten(table, zone, regions, count, t);
    }
    return sc;
}

StatusCode ZoneManager::AllocateZone(uint32_t& zone, IOTracker& t)
{
    ZMAllocateContext context;
    ZoneTable& table = mZoneTable;
    if (table.isReadOnly()) {
        ZA_ERROR("AllocateZone: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }

    waitForHeldRegions(*this, t);
    StatusCode sc = StatusCode::Success;
    unsigned attempt = 0;
    for (attempt = 1; attempt <= 3; ++attempt) {
        if (attempt > 1)
            taskDelay(0);
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
        const uint32_t entries = table.getEntryCount();
        bool done = false;

        if (table.getPreinitializedCount() > 0) {
            verbose("Using preinitialized Zone");
            // The highest-numbered one; zone 0 is never handed out this way.
            for (uint32_t z = entries; !done && z-- > 1;) {
                Entry e;
                if (table.RawLookupZone(z, e) != StatusCode::Success || !e.HasFlag(Entry::Preinitialized))
                    continue;
                e.SetFlag(Entry::InUse, true);
                e.Flags = e.Flags.get() & ~uint32_t(Entry::MirrorOnly | Entry::Metadata | Entry::Preinitialized |
                                                    0x40u | Entry::RelayoutNeeded);
                e.Reserved448 = 0;
                e.Reserved452 = 4096;
                zone = z;
                sc = table.UpdateZoneTableEntry(z, e, t);
                if (sc != StatusCode::Success)
                    ZA_ERROR("ZoneTableEntry write back failed - %s\n", name(sc).c_str());
                done = true;
            }
            // A count that disagrees with the table takes nothing in use:
            // the next path is tried.
        }

        if (!done && table.getInUseCount() < entries) {
            verbose("Using existing but not inuse Zone");
            for (uint32_t z = 0; !done && z < entries; ++z) {
                Entry e;
                if (table.RawLookupZone(z, e) != StatusCode::Success || e.HasFlag(Entry::InUse))
                    continue;
                if (e.ZoneNumber.get() != z) {
                    ZA_ERROR("AllocateZone: ZoneTableEntry contains bad ZoneNumber (%lu) expected %lu - repairing\n",
                             static_cast<unsigned long>(e.ZoneNumber.get()), static_cast<unsigned long>(z));
                    e.ZoneNumber = z;
                }
                done = true;
                if (e.HasRegions()) {
                    verbose("Freeing current Regions for Zone before reusing");
                    sc = forgetRegions(table, z, e, t);
                    if (sc != StatusCode::Success)
                        break;
                }
                verbose("Allocating Regions for new Zone");
                Entry::RedundancyType type = Entry::RedundancyNotSet;
                Region regions[Entry::MaxSlots];
                uint16_t count = 0;
                sc = place(*this, type, regions, count, t, false, false);
                if (sc != StatusCode::Success)
                    break;
                fill(e, type, regions, count, kNewZoneFlags);
                zone = z;
                sc = table.UpdateZoneTableEntry(z, e, t);
                if (sc != StatusCode::Success) {
                    ZA_ERROR("ZoneTableEntry write back failed - %s\n", name(sc).c_str());
                    giveBackUnwritten(table, z, regions, count, t);
                }
            }
        }

        if (!done)
            sc = CreateZone(zone, t, false, false);
        if (sc == StatusCode::Success)
            break;
    }
    if (attempt > 3)
        attempt = 3;

    if (attempt > 1)
        ZA_ERROR("AllocateZone: Allocation %s attempt number %u\n",
                 sc == StatusCode::Success ? "passed on" : "failed after", attempt);
    return sc;
}

// Both mirror-only allocations; who names the caller in the traces.
static StatusCode allocateMirrored(ZoneManager& zm, ZoneTable& table, uint32_t& zone, IOTracker& t, bool metadata,
                                   const char* who)
{
    if (table.isReadOnly()) {
        ZA_ERROR("%s: ZoneManager in read only mode - returning error\n", who);
        return StatusCode::ReadOnlyMode;
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
    const StatusCode sc = zm.CreateZone(zone, t, metadata, true);
    if (sc != StatusCode::Success)
        ZA_ERROR("%s: Mirrored Zone allocation failed - %s\n", who, name(sc).c_str());
    return sc;
}

StatusCode ZoneManager::AllocateMetadataZone(uint32_t& zone, IOTracker& t)
{
    return allocateMirrored(*this, mZoneTable, zone, t, true, "AllocateMetadataZone");
}

StatusCode ZoneManager::AllocateMirrorZone(uint32_t& zone, IOTracker& t)
{
    return allocateMirrored(*this, mZoneTable, zone, t, false, "AllocateMirrorZone");
}

StatusCode ZoneManager::DeallocateZone(uint32_t zone, IOTracker& t)
{
    ZMDeallocateContext context(zone);
    if (zone == kZoneZero || zone == kZoneOne) {
        ZA_ERROR("Deallocation of reserved Zone %lu not allowed\n", static_cast<unsigned long>(zone));
        return StatusCode::InvalidZoneNumber;
    }
    ZoneTable& table = mZoneTable;
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
    Entry e;
    StatusCode sc = table.LookupZone(zone, e);
    if (sc != StatusCode::Success) {
        ZA_ERROR("Lookup of Zone to be deallocated failed - %s\n", name(sc).c_str());
        return sc;
    }

    // The emptied entry goes to disk first: were the regions given back
    // before, a failed write would leave an entry in use over regions that
    // the next allocation hands out again.
    const Entry saved = e;
    emptySlots(e);
    e.Reserved452 = 0;
    e.Flags = e.Flags.get() & ~uint32_t(Entry::InUse | Entry::Preinitialized | Entry::InitializationComplete |
                                        Entry::Initializing);
    sc = table.UpdateZoneTableEntry(zone, e, t);
    if (sc != StatusCode::Success) {
        ZA_ERROR("Zone wipe ZoneUpdate failed - %s\n", name(sc).c_str());
        // The write itself puts memory back when no copy took the emptied
        // entry; when some did, memory keeps it as they do. Either way the
        // regions stay allocated.
        return sc;
    }
    // Whatever the zone's number holds next starts with readable lines.
    UnreadableLines::GetInstance()->Rewritten(zone, 0, SystemDrivePackInfo.GetZoneSize());

    Entry keep;
    uint32_t keepZone = kZoneOne;
    const StatusCode kept = table.LookupZone(keepZone, keep);
    if (kept != StatusCode::Success) {
        ZA_ERROR("FreeUniqueRegions for Zone failed - %s\n", name(kept).c_str());
        return sc;
    }
    J2Manager::GetInstance()->forceFlush(false);
    giveBackUnmatched(saved, keep, t);
    return sc;
}

StatusCode ZoneManager::FreeNonMatchingRegions(uint32_t& zone, uint32_t& keepZone, IOTracker& t)
{
    ZoneTable& table = mZoneTable;
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
    Entry e;
    Entry keep;
    StatusCode sc = table.LookupZone(zone, e);
    if (sc != StatusCode::Success) {
        ZA_ERROR("Unable to FreeNonMatchingRegions, Zone %lu is not valid - %s\n", static_cast<unsigned long>(zone),
                 name(sc).c_str());
        return sc;
    }
    sc = table.LookupZone(keepZone, keep);
    if (sc != StatusCode::Success) {
        ZA_ERROR("Unable to FreeNonMatchingRegions, Zone %lu is not valid - %s\n",
                 static_cast<unsigned long>(keepZone), name(sc).c_str());
        return sc;
    }
    // The journalled metadata writes reach the disks before any region is free.
    J2Manager::GetInstance()->forceFlush(false);
    giveBackUnmatched(e, keep, t);
    return StatusCode::Success;
}

StatusCode ZoneManager::FreeUniqueRegions(uint32_t& zone, IOTracker& t)
{
    ZoneTable& table = mZoneTable;
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
    Entry e;
    StatusCode sc = table.LookupZone(zone, e);
    if (sc != StatusCode::Success) {
        ZA_ERROR("Unable to FreeUniqueRegions, Zone %u is not valid - %s\n", unsigned(zone), name(sc).c_str());
        return sc;
    }
    J2Manager::GetInstance()->forceFlush(false);
    giveBackUnique(table, zone, e, t);
    return StatusCode::Success;
}

// The regions of entry e of zone that no other same-shaped zone holds.
void ZoneManager::giveBackUnique(ZoneTable& table, uint32_t zone, const Entry& e, IOTracker& t)
{
    const uint32_t slots = usedSlots(e);
    const uint32_t count = e.GetRegionCount();
    for (uint32_t i = 0; i < slots; ++i) {
        const uint16_t ld = e.LogicalDisk[i].get();
        const uint32_t region = e.RegionNumber[i].get();
        if (region == 0)
            continue;
        bool shared = false;
        const uint32_t entries = table.getEntryCount();
        for (uint32_t other = 0; !shared && other < entries; ++other) {
            if (other == zone)
                continue;
            taskDelay(0);
            Entry o;
            uint32_t z = other;
            if (table.CheckZoneValid(z) != StatusCode::Success || table.LookupZone(z, o) != StatusCode::Success)
                continue;
            if (other == kZoneOne && !o.HasRegions())
                continue;
            // Only a same-shaped layout shares regions with this one.
            if (o.GetRegionCount() != count)
                continue;
            shared = holds(o, usedSlots(o), ld, region);
        }
        if (!shared)
            giveBack(ld, region, t);
    }
}

StatusCode ZoneManager::EmptyZoneOne(IOTracker& t)
{
    ZoneTable& table = mZoneTable;
    uint32_t zone = kZoneOne;
    Entry e;
    StatusCode sc;
    {
        ExtendingLockObject::SharedLockInstance look(&table.eZoneTableLock, t);
        sc = table.LookupZone(zone, e);
    }
    if (sc != StatusCode::Success) {
        ZA_ERROR("Unable to EmptyZoneOne, ZoneOne lookup failed - %s\n", name(sc).c_str());
        return sc;
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
    // The emptied entry goes to disk before any region goes back: a write
    // that reaches no copy leaves the entry naming regions still allocated.
    const Entry saved = e;
    emptySlots(e);
    sc = table.UpdateZoneTableEntry(zone, e, t);
    if (sc != StatusCode::Success) {
        ZA_ERROR("ZoneOne update failed - %s\n", name(sc).c_str());
        return sc;
    }
    J2Manager::GetInstance()->forceFlush(false);
    giveBackUnique(table, zone, saved, t);
    // The next layout built in ZoneOne starts with readable blocks.
    UnreadableLines::GetInstance()->Rewritten(zone, 0, SystemDrivePackInfo.GetZoneSize());
    return sc;
}

// ---- console ----

namespace {

// The task's priority for its life, put back on every way out.
class RaisedPriority
{
public:
    explicit RaisedPriority(int priority)
    {
        m_saved = taskPriorityGet(taskIdSelf(), &m_old) == OK;
        (void)taskPrioritySet(taskIdSelf(), priority);
    }
    ~RaisedPriority()
    {
        if (m_saved)
            (void)taskPrioritySet(taskIdSelf(), m_old);
    }
    RaisedPriority(const RaisedPriority&) = delete;
    RaisedPriority& operator=(const RaisedPriority&) = delete;

private:
    int m_old = 0;
    bool m_saved = false;
};

}  // namespace

int AllocZonesCommandHandler(int argc, char** argv, std::ostream& out)
{
    unsigned long amount = 0;
    if (argc != 2 || !parseZoneConsoleNumber(argv[1], 0, amount)) {
        out << "alloczones <amount>" << std::endl;
        return -1;
    }
    if (amount == 0) {
        out << "You must specify more than zero Zones to allocate" << std::endl;
        return -1;
    }
    out << "Request to allocate " << amount << " Zones" << std::endl;
    RaisedPriority raised(123);
    const unsigned long started = tickGet();
    ZoneManager* zm = ZoneManager::GetInstance();
    for (unsigned long done = 0; done < amount; ++done) {
        IOTracker t(IOTracker::RW);
        uint32_t zone = 0;
        const StatusCode sc = zm->AllocateZone(zone, t);
        t.commitIfDirty();
        if (sc != StatusCode::Success) {
            out << "Error allocating Zones: " << sc << std::endl;
            out << "Prior to this error we had already allocated " << done << std::endl;
            return -1;
        }
        taskDelay(0);
    }
    const unsigned long seconds = (tickGet() - started) / static_cast<unsigned long>(sysClkRateGet());
    coutTrace << "Allocation completed in " << seconds << " seconds" << std::endl;
    out << "Allocated " << amount << " Zones successfully" << std::endl;
    return 0;
}

int deallocateZoneCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc > 2) {
        out << "Unknown parameter " << argv[2] << std::endl;
        return -1;
    }
    if (argc < 2) {
        out << "Missing Zone number" << std::endl;
        return -1;
    }
    // A zone number with stray characters is refused rather than read up to
    // them: the wrong zone would lose its data.
    unsigned long zone = 0;
    if (!parseZoneConsoleNumber(argv[1], 10, zone) || zone > 0xFFFFFFFFul) {
        out << "Bad Zone number " << argv[1] << std::endl;
        return -1;
    }
    IOTracker t(IOTracker::RW);
    const StatusCode sc = ZoneManager::GetInstance()->DeallocateZone(static_cast<uint32_t>(zone), t);
    out << (sc == StatusCode::Success ? "Zone deallocate passed" : "Zone deallocate failed") << std::endl;
    t.commitIfDirty();
    return 0;
}

namespace {

ConsoleCommand allocZonesCommand("alloczones", "Allocate the specified number of Zones to pad out the system.",
                                 AllocZonesCommandHandler);
ConsoleCommand deallocateZoneCommand("deallocateZone",
                                     "Forcibly deallocates a Zone - CAUTION: can make the array unusable!",
                                     deallocateZoneCommandHandler);

}  // namespace
