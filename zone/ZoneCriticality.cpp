// Which disks the pack cannot lose, which zones have lost redundancy, and the
// taking of one failed region out of its zone so that it can be patched.

#include <algorithm>
#include <climits>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);
// Each table walk below passes over zone 1: the criticality test, the in-use check, scanZones and
// the out-of-band search. MarkRegionUnusable makes no such exception for the zone it is given.
constexpr uint32_t kZoneOne = 1;

#define ZK_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)
#define ZK_VERBOSE(format, ...) \
    tracef(zoneTraceVRBHFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

const char* statusName(StatusCode sc)
{
    const char* name = StatusCode::Name(sc.value());
    // The fallback word matters because callers hand the result straight to a %s format, where a
    // null pointer is undefined behaviour.
    return name != nullptr ? name : "unknown";
}

bool errorTracing() { return Trace::IsEnabled() && zoneTraceErrorFlow.IsTracing(); }

std::vector<uint16_t> missingList(IOTracker& t)
{
    std::vector<uint16_t> missing;
    DiskPackManager::GetInstance()->getMissingDiskList(missing, t);
    return missing;
}

std::vector<uint16_t> availableList(IOTracker& t)
{
    std::vector<uint16_t> lds;
    DiskPackManager::GetInstance()->getAvailableDiskList(lds, t);
    return lds;
}

// A shared hold of the table for one zone, unless the task holds it already
// (the critical-map update runs inside zone-table changes).
class ZoneHold
{
public:
    // Ownership is read once, here, and remembered in m_taken. Asking again in the destructor
    // would not do: the task owns the lock by then in either case, and a nested hold would release
    // the lock of its outer owner.
    ZoneHold(ExtendingLockObject& lock, IOTracker& t) : m_lock(lock), m_t(t), m_taken(!lock.OwnsLock())
    {
        if (m_taken)
            m_lock.LockShared(m_t);
    }
    ~ZoneHold()
    {
        if (m_taken)
            m_lock.LockRelease(m_t);
    }
    ZoneHold(const ZoneHold&) = delete;
    ZoneHold& operator=(const ZoneHold&) = delete;

private:
    ExtendingLockObject& m_lock;
    IOTracker& m_t;
    bool m_taken;
};

// True when the disk backs one of the slots of a self-mirrored zone. The count is capped at
// MaxSlots, so the loop stays inside LogicalDisk whatever count the entry reports.
bool selfMirroredOn(const Entry& e, uint16_t disk)
{
    if (e.GetRedundancy() != Entry::SelfMirrored)
        return false;
    const uint32_t c = std::min(e.GetRegionCount(), Entry::MaxSlots);
    for (uint32_t i = 0; i < c; ++i)
        if (e.LogicalDisk[i] == disk)
            return true;
    return false;
}

// Copy 0 is the data, 1 the primary and 2 the secondary redundancy. A false result has two
// meanings, told apart by known: it is false for a copy number above 2, and true when the copy has
// no slot at this offset. Callers index the entry with slot after a true result, so the MaxSlots
// bound must stay part of it.
bool slotOf(const Entry& e, uint32_t offset, uint32_t dataCopy, uint32_t& slot, bool& known)
{
    known = true;
    StatusCode sc;
    switch (dataCopy) {
    case 0:
        sc = e.CalculateDataRegion(offset, slot);
        break;
    case 1:
        sc = e.CalculatePrimaryRedundancyRegion(offset, slot);
        break;
    case 2:
        sc = e.CalculateSecondaryRedundancyRegion(offset, slot);
        break;
    default:
        known = false;
        return false;
    }
    // An empty slot is still located; its emptiness is judged by the caller.
    return (sc == StatusCode::Success || sc == StatusCode::ZM_UnusableRegion) && slot < Entry::MaxSlots;
}

}  // namespace

bool ZoneManager::IsCriticalDisk(uint16_t disk, bool verbose, IOTracker& t)
{
    // A set bit settles the answer, while a clear bit only leads on to the full test below. The
    // shift binds tighter than the &, so disk 5 tests bit 5. Disks from 32 up skip the map and are
    // always computed.
    if (disk < 32 && (m_critical.load() >> disk & 1) != 0)
        return true;
    PerfSamplerLimitForced timing(&m_criticalDiskPerf, nullptr, UINT32_MAX);
    const bool say = verbose && errorTracing();
    // Taken once, so that the table copies and the zones are judged against the same set of
    // missing disks even if the walk takes long.
    const std::vector<uint16_t> missing = missingList(t);
    ExtendingLockObject& lock = mZoneTable.eZoneTableLock;
    uint32_t entries = 0;
    {
        // Covers the zone count and the copy locations together. The block ends before the zone
        // walk, which takes and drops the table zone by zone instead of keeping it throughout.
        ZoneHold hold(lock, t);
        entries = mZoneTable.getEntryCount();
        uint16_t ld[ZoneTable::CopyCount];
        uint32_t region[ZoneTable::CopyCount];
        for (uint32_t c = 0; c < ZoneTable::CopyCount; ++c)
            mZoneTable.getCopyLocation(c, ld[c], region[c]);
        for (uint32_t c = 0; c < ZoneTable::CopyCount; ++c) {
            if (ld[c] != disk)
                continue;
            // Counts the other table copies that sit on missing disks. With copies on disks 1, 4
            // and 6 and disks 4 and 6 missing, disk 1 gets lost = 2 and is critical; with only
            // disk 4 missing it gets 1 and the zones decide.
            uint32_t lost = 0;
            for (uint32_t o = 0; o < ZoneTable::CopyCount; ++o)
                if (o != c)
                    lost += static_cast<uint32_t>(std::count(missing.begin(), missing.end(), ld[o]));
            if (lost >= 2) {
                if (say)
                    ZK_ERROR("LogicalDisk %u is deemed Critical as it contains the only remaining ZoneTable\n",
                             unsigned(disk));
                return true;
            }
        }
    }
    for (uint32_t zone = 0; zone < entries; ++zone) {
        if (zone == kZoneOne)
            continue;
        // The yield comes before the hold, so the walk itself does not keep the table locked
        // across it. A caller that already owned the lock still does.
        taskDelay(0);
        ZoneHold hold(lock, t);
        uint32_t z = zone;
        if (mZoneTable.CheckZoneValid(z) != StatusCode::Success)
            continue;
        Entry e;
        const StatusCode sc = mZoneTable.LookupZone(z, e);
        // An entry that cannot be looked up says nothing about this disk: it is traced even when
        // verbose is false, and the walk goes on to the next zone.
        if (sc != StatusCode::Success) {
            ZK_ERROR("Error during Zone lookup for Zone %u - %s\n", zone, statusName(sc));
            continue;
        }
        const char* why = nullptr;
        // A self-mirrored zone makes its disk critical whatever else is missing, so it is tested
        // first. Other zones count only if DiskIsCritical says so for the current missing list.
        if (selfMirroredOn(e, disk))
            why = "SelfMirrored";
        else if (e.DiskIsCritical(disk, missing))
            why = "Degraded";
        if (why == nullptr)
            continue;
        if (say) {
            ZK_ERROR("LogicalDisk %u is deemed Critical since it contains %s Zones\n", unsigned(disk), why);
            std::ostringstream text;
            text << e;
            ZK_ERROR("%s\n", text.str().c_str());
        }
        return true;
    }
    return false;
}

// Can be true only with exactly five available disks and a given disk that is not critical itself.
// With disks 0 to 4 available and disk 2 given, disks 0, 1, 3 and 4 must each be critical. The
// first one that is not ends the loop, which matters because each test may walk the whole table.
bool ZoneManager::AllOtherDisksCritical(uint16_t disk, IOTracker& t)
{
    const std::vector<uint16_t> lds = availableList(t);
    if (lds.size() != 5 || IsCriticalDisk(disk, false, t))
        return false;
    for (uint16_t ld : lds)
        if (ld != disk && !IsCriticalDisk(ld, false, t))
            return false;
    return true;
}

// Asks whether the slot's critical disk leaves no other disk to turn to. Disks already holding a
// slot of the zone are ruled out as they stand; a remaining disk gives false if it is not
// critical. With disks 0 to 4 available, the zone on 0 to 3 and the slot on critical disk 0, the
// answer hangs on disk 4 alone.
bool ZoneManager::AllSlotsWouldBeCritical(Entry& entry, uint32_t slot, IOTracker& t)
{
    if (slot >= Entry::MaxSlots)
        return false;
    const uint16_t d = entry.LogicalDisk[slot];
    if (!IsCriticalDisk(d, false, t))
        return false;
    const std::vector<uint16_t> lds = availableList(t);
    if (lds.size() != 5)
        return false;
    const uint32_t c = std::min(entry.GetRegionCount(), Entry::MaxSlots);
    for (uint16_t ld : lds) {
        if (ld == d)
            continue;
        bool held = false;
        for (uint32_t i = 0; i < c && !held; ++i)
            held = entry.LogicalDisk[i] == ld;
        // The held test stands first so that the costly criticality test is run only for disks
        // outside the zone.
        if (!held && !IsCriticalDisk(ld, false, t))
            return false;
    }
    return true;
}

// Takes no lock of its own, so the caller must hold the table, as DeleteUnusedDisks does. A disk
// is in use if it carries a copy of the zone table or if a zone that can be looked up uses it.
bool ZoneManager::CheckDiskInUse(uint16_t disk)
{
    for (uint32_t c = 0; c < ZoneTable::CopyCount; ++c) {
        uint16_t ld = 0;
        uint32_t region = 0;
        if (mZoneTable.getCopyLocation(c, ld, region) && ld == disk)
            return true;
    }
    const uint32_t entries = mZoneTable.getEntryCount();
    for (uint32_t zone = 0; zone < entries; ++zone) {
        if (zone == kZoneOne)
            continue;
        taskDelay(0);
        uint32_t z = zone;
        Entry e;
        if (mZoneTable.CheckZoneValid(z) != StatusCode::Success || mZoneTable.LookupZone(z, e) != StatusCode::Success)
            continue;
        if (e.UsesDisk(disk))
            return true;
    }
    return false;
}

namespace {

// The shared walk of the four scans: match(entry) per zone in use but zone 1;
// visit returns false to end the scan. A failed lookup goes to failed, which
// returns false to end it too.
template <class Match, class Visit, class Failed>
void scanZones(ZoneTable& table, IOTracker& t, Match match, Visit visit, Failed failed)
{
    const uint32_t entries = table.getEntryCount();
    for (uint32_t zone = 0; zone < entries; ++zone) {
        if (zone == kZoneOne)
            continue;
        taskDelay(0);
        // One hold per zone, covering the lookup, match and visit. Other tasks may change the
        // table between two zones, so a scan result is not a picture of one single moment.
        ZoneHold hold(table.eZoneTableLock, t);
        uint32_t z = zone;
        if (table.CheckZoneValid(z) != StatusCode::Success)
            continue;
        Entry e;
        const StatusCode sc = table.LookupZone(z, e);
        if (sc != StatusCode::Success) {
            ZK_ERROR("Error during Zone lookup for Zone %u - %s\n", zone, statusName(sc));
            if (!failed(sc))
                return;
            continue;
        }
        // The visitor runs only for a matching entry; its false result leaves the function, and
        // the hold's destructor releases the table on the way out.
        if (match(e) && !visit())
            return;
    }
}

}  // namespace

bool ZoneManager::DegradedZones(IOTracker& t)
{
    const std::vector<uint16_t> missing = missingList(t);
    const bool dual = DualRedundancyEnabled(t);
    bool found = false;
    // The visitor's expression sets found and returns false in one go, so the scan stops at the
    // first degraded zone. Failed lookups return true and are passed over.
    scanZones(
        mZoneTable, t, [&](const Entry& e) { return e.IsDegraded(missing, dual); },
        [&] { return !(found = true); }, [](StatusCode) { return true; });
    return found;
}

bool ZoneManager::IsDoubleDegraded(IOTracker& t)
{
    // A set flag is enough to answer yes. A clear flag is not taken as a no: the table is scanned.
    if (m_doubleDegraded.load())
        return true;
    const std::vector<uint16_t> missing = missingList(t);
    const bool dual = DualRedundancyEnabled(t);
    bool found = false;
    scanZones(
        mZoneTable, t, [&](const Entry& e) { return e.IsDoubleDegraded(missing, dual); },
        [&] { return !(found = true); }, [](StatusCode) { return true; });
    return found;
}

namespace {

// The counting form of the scans: a failed lookup ends the count with its status.
template <class Match>
StatusCode countZones(ZoneTable& table, IOTracker& t, Match match, uint32_t& count)
{
    // The count is reset first and then grows as the scan runs, so after a failure it holds the
    // matches found so far. With matches in zones 0 and 2 and a failed lookup in zone 3, the
    // caller gets 2 together with the error, and must check the status before using the number.
    count = 0;
    StatusCode result = StatusCode::Success;
    scanZones(
        table, t, match,
        [&] {
            ++count;
            return true;
        },
        [&](StatusCode sc) {
            result = sc;
            return false;
        });
    return result;
}

}  // namespace

// Unlike DegradedZones, which skips an entry it cannot look up, this stops there and returns the
// error, so a Success count covers the whole walk.
StatusCode ZoneManager::GetDegradedZoneCount(uint32_t& count, IOTracker& t)
{
    const std::vector<uint16_t> missing = missingList(t);
    const bool dual = DualRedundancyEnabled(t);
    return countZones(mZoneTable, t, [&](const Entry& e) { return e.IsDegraded(missing, dual); }, count);
}

StatusCode ZoneManager::GetDoubleDegradedZoneCount(uint32_t& count, IOTracker& t)
{
    const std::vector<uint16_t> missing = missingList(t);
    const bool dual = DualRedundancyEnabled(t);
    return countZones(mZoneTable, t, [&](const Entry& e) { return e.IsDoubleDegraded(missing, dual); }, count);
}

// Works on its own copy of the entry, so the table is released before the missing list is fetched.
// A false result also covers a failed lookup and a zone not in use.
bool ZoneManager::IsDegraded(uint32_t& zone, IOTracker& t)
{
    Entry e;
    {
        ZoneHold hold(mZoneTable.eZoneTableLock, t);
        const StatusCode sc = mZoneTable.RawLookupZone(zone, e);
        if (sc != StatusCode::Success) {
            ZK_ERROR("Error during Zone raw lookup for Zone %u - %s\n", zone, statusName(sc));
            return false;
        }
    }
    // The raw lookup is not preceded by CheckZoneValid as in the scans, so the in-use flag is
    // tested here.
    if (!e.HasFlag(Entry::InUse))
        return false;
    return e.IsDegraded(missingList(t), DualRedundancyEnabled(t));
}

StatusCode ZoneManager::MarkRegionUnusable(uint32_t zone, uint32_t zoneOffset, uint32_t dataCopy, IOTracker& t)
{
    if (mZoneTable.isReadOnly()) {
        ZK_ERROR("MarkRegionUnusable: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    ExtendingLockObject& tableLock = mZoneTable.eZoneTableLock;
    Entry e;
    uint32_t slot = 0;
    {
        ZoneHold hold(tableLock, t);
        uint32_t z = zone;
        const StatusCode sc = mZoneTable.LookupZone(z, e);
        if (sc != StatusCode::Success) {
            ZK_ERROR("MarkRegionUnusable: ZoneLookup Failed - %s\n", statusName(sc));
            return sc;
        }
    }
    bool known = true;
    // Only an unknown copy number is refused at this point, before a lock or transaction is set
    // up. A known copy without a slot passes on to markRegionUnusableLocked, which traces it with
    // the zone and offset.
    if (!slotOf(e, zoneOffset, dataCopy, slot, known) && !known) {
        ZK_ERROR("MarkRegionUnusable: unknown dataCopy %u\n", dataCopy);
        return StatusCode::InternalError;
    }

    // The caller's transaction when it already owns the table; otherwise one
    // of our own, committed before we return.
    const bool useCallers = t.isRW() && tableLock.isExclusive() && tableLock.OwnsLock();
    IOTracker own(IOTracker::RW);
    IOTracker& w = useCallers ? t : own;
    StatusCode result;
    {
        // A task that reads under a shared hold cannot take the table
        // exclusively; lMarkRegionUnusableLock still serialises the change.
        std::optional<ExtendingLockObject::ExtendingExclusiveLockInstance> exclusive;
        // Three cases arise. An exclusive owner with a read-write tracker lends both, and nothing
        // is taken here. A task holding nothing gets its own transaction and the exclusive lock. A
        // task with any other hold gets its own transaction and only the serialising lock below.
        if (!useCallers && !tableLock.OwnsLock())
            exclusive.emplace(&tableLock, w);
        LockObject::ExclusiveLockInstance serial(&mZoneTable.lMarkRegionUnusableLock);
        result = markRegionUnusableLocked(zone, zoneOffset, dataCopy, w);
    }
    // With the caller's transaction nothing is committed here; the change becomes final when the
    // caller commits.
    if (!useCallers)
        own.commit();
    return result;
}

// Does the marking for MarkRegionUnusable, under the locks taken there. The entry is looked up
// afresh because the table was released after the first lookup and may have changed. The refusals
// come before the first change, so a refused request leaves the entry as it was.
StatusCode ZoneManager::markRegionUnusableLocked(uint32_t zone, uint32_t zoneOffset, uint32_t dataCopy,
                                                 IOTracker& t)
{
    Entry e;
    uint32_t z = zone;
    StatusCode sc = mZoneTable.LookupZone(z, e);
    if (sc != StatusCode::Success) {
        ZK_ERROR("MarkRegionUnusable: ZoneLookup Failed - %s\n", statusName(sc));
        return sc;
    }
    uint32_t slot = 0;
    bool known = true;
    if (!slotOf(e, zoneOffset, dataCopy, slot, known)) {
        if (!known)
            ZK_ERROR("MarkRegionUnusable: unknown dataCopy %u\n", dataCopy);
        else
            ZK_ERROR("MarkRegionUnusable: Zone %u, ZoneOffset %u copy #%u has no region\n", zone, zoneOffset,
                     dataCopy);
        return StatusCode::InternalError;
    }
    // Region number 0 marks an empty slot. Refusing it here keeps a second report of the same
    // region from raising the disk's bad-region count again.
    if (e.RegionNumber[slot] == 0) {
        ZK_VERBOSE("MarkRegionUnusable: Zone %lu, ZoneOffset %lu copy #%u is already marked as unusable\n",
                   static_cast<unsigned long>(zone), static_cast<unsigned long>(zoneOffset), dataCopy);
        return StatusCode::InternalError;
    }
    // A dual-redundancy zone may lose one region more than others. A degraded count of 1 lets a
    // dual zone go on, since 1 is below 2, but refuses a zone with single redundancy.
    const uint32_t tolerance = e.DualRedundancy() ? 2 : 1;
    if (e.IsDegradedRegion(zoneOffset, dataCopy, missingList(t)) >= tolerance) {
        ZK_ERROR("MarkRegionUnusable: Zone %lu, ZoneOffset %lu copy #%u, unable to mark as unusable as already "
                 "degraded\n",
                 static_cast<unsigned long>(zone), static_cast<unsigned long>(zoneOffset), dataCopy);
        return StatusCode::InternalError;
    }
    // Stands last among the checks because it may walk the whole table for several disks.
    if (AllSlotsWouldBeCritical(e, slot, t)) {
        ZK_ERROR("MarkRegionUnusable: Zone %lu, ZoneOffset %lu copy #%u, unable to mark as unusable as all disks "
                 "would be Critical\n",
                 static_cast<unsigned long>(zone), static_cast<unsigned long>(zoneOffset), dataCopy);
        return StatusCode::InternalError;
    }

    ZK_ERROR("MarkRegionUnusable: Zone %lu, ZoneOffset %lu copy #%u is marked as unusable\n",
             static_cast<unsigned long>(zone), static_cast<unsigned long>(zoneOffset), dataCopy);
    // Both values are saved before the slot is cleared, as the event text, the recovery block and
    // the bad-region count still need them.
    const uint16_t disk = e.LogicalDisk[slot];
    const uint32_t region = e.RegionNumber[slot];
    std::ostringstream text;
    text << "ZM: Marking region " << slot << "(" << disk << ":" << region << ") unusable in zone " << zone
         << " (offset " << HexPrint(zoneOffset, 2) << " copy #" << dataCopy;
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.str().c_str());

    RegionManager* rm = RegionManager::GetInstance();
    if (rm->recoverySpace())
        rm->InvalidateRecoveryBlock(disk, region, t);
    // The region failed I/O: it leaves the zone but stays allocated, so that
    // it is never handed out again.
    e.RegionNumber[slot] = 0;
    // If the update fails, the critical disk map and the bad-region count are left alone, as they
    // must follow what the table holds.
    sc = mZoneTable.UpdateZoneTableEntry(z, e, t);
    if (sc != StatusCode::Success) {
        ZK_ERROR("MarkRegionUnusable: UpdateZoneTableEntry Failed - %s\n", statusName(sc));
        return sc;
    }
    // Only now does the table show the lost region the map is computed from.
    DiskPackManager::GetInstance()->updateCriticalDiskMap(t);
    rm->IncrementBadRegionCount(disk, t);
    return StatusCode::Success;
}

// Finds what a failed region was used for. If it held a copy of the zone table, the table is
// repaired and the search ends; otherwise the zones are searched and a background patch is started
// for the first place that uses the region. The type and status serve only the closing trace.
void ZoneManager::outOfBandError(uint16_t disk, uint32_t region, ErrorPolicy::errorType type, StatusCode status)
{
    ExtendingLockObject& tableLock = mZoneTable.eZoneTableLock;
    // One flag per table copy, passed on to the repair. With copies at 1:10, 2:11 and 3:12 and an
    // error on 2:11, the flags become true, false, true.
    bool good[ZoneTable::CopyCount] = {true, true, true};
    bool isCopy = false;
    {
        // This shared hold must end before the repair asks for the table exclusively, hence the
        // inner block.
        ExtendingLockObject::SharedLockInstance hold(&tableLock);
        for (uint32_t c = 0; c < ZoneTable::CopyCount; ++c) {
            uint16_t ld = 0;
            uint32_t r = 0;
            if (mZoneTable.getCopyLocation(c, ld, r) && ld == disk && r == region) {
                good[c] = false;
                isCopy = true;
            }
        }
    }
    if (isCopy) {
        // The old region failed I/O: the repair leaves it allocated.
        IOTracker t(IOTracker::RW);
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&tableLock, t);
            mZoneTable.RepairZoneTable(good[0], good[1], good[2], t);
        }
        t.commit();
        return;
    }

    IOTracker t(IOTracker::RW);
    uint32_t entries = 0;
    {
        ExtendingLockObject::SharedLockInstance hold(&tableLock);
        entries = mZoneTable.getEntryCount();
    }
    const uint64_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    for (uint32_t zone = 0; zone < entries; ++zone) {
        if (zone == kZoneOne)
            continue;
        taskDelay(0);
        Entry e;
        {
            ExtendingLockObject::SharedLockInstance hold(&tableLock);
            uint32_t z = zone;
            if (mZoneTable.LookupZone(z, e) != StatusCode::Success)
                continue;
        }
        // Copy numbers run from 0, so a dual-redundancy zone is searched for copies 0 to 2 and
        // others for 0 and 1.
        const uint32_t copies = e.DualRedundancy() ? 3 : 2;
        // The offset is kept in 64 bits so that adding the last delta cannot wrap around and
        // restart the walk; slotOf gets it as 32 bits.
        for (uint64_t offset = 0; offset < zoneSize;) {
            const auto o = static_cast<uint32_t>(offset);
            for (uint32_t copy = 0; copy < copies; ++copy) {
                uint32_t slot = 0;
                bool known = true;
                if (!slotOf(e, o, copy, slot, known) || e.LogicalDisk[slot] != disk || e.RegionNumber[slot] != region)
                    continue;
                ZK_ERROR("ZM:outOfBandError: Disk=%u, Region=%u found in ZoneNumber=%u, ZoneOffset=%u, dataCopy=%u\n",
                         unsigned(disk), region, zone, o, copy);
                {
                    // The search ran on a copy of the entry under short shared holds. Starting the
                    // patch takes the table exclusively, within the transaction committed just
                    // below.
                    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&tableLock, t);
                    LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, o, copy, t);
                }
                t.commit();
                return;
            }
            const uint32_t delta = e.NextRegionDelta(o);
            // A zero delta ends this zone; without the test the offset would stand still and the
            // loop would not finish.
            if (delta == 0)
                break;
            offset += delta;
        }
    }
    ZK_ERROR("ZM:outOfBandError: disk=%u, Region=%u, type=%u, status=%s : not found in use by any Zone\n",
             unsigned(disk), region, unsigned(type), statusName(status));
}

// Deletes missing disks that hold neither a table copy nor a zone. Each disk gets a transaction of
// its own, so one deletion is committed before the next disk is looked at.
void ZoneManager::DeleteUnusedDisks()
{
    std::vector<uint16_t> missing;
    {
        IOTracker ro(IOTracker::READ_ONLY);
        missing = missingList(ro);
    }
    for (uint16_t disk : missing) {
        bool inUse;
        {
            ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
            inUse = CheckDiskInUse(disk);
        }
        if (inUse)
            continue;
        // The tracker may be absent. Where there is one, its set for the disk is cleared before
        // the disk itself is deleted.
        if (pRegionMetaDataTracker != nullptr)
            pRegionMetaDataTracker->ClearSet(disk);
        IOTracker t(IOTracker::RW);
        DiskPackManager::GetInstance()->deleteLogicalDisk(disk, t);
        t.commit();
    }
}

// Needs no missing list, because a self-mirrored zone counts whether or not other disks are
// present. Ends at the first match.
bool ZoneManager::HasSelfMirroredZoneOnDisk(uint16_t disk, IOTracker& t)
{
    bool found = false;
    scanZones(
        mZoneTable, t, [&](const Entry& e) { return selfMirroredOn(e, disk); }, [&] { return !(found = true); },
        [](StatusCode) { return true; });
    return found;
}
