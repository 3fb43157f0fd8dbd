/*
 * Brings the zone table of a disk pack into use and takes it out again, and answers or changes
 * per-zone facts such as flags, owners and flushes. A load runs in a fixed order: read the table,
 * create zones 0 and 1 if the pack has none, empty zone 1, mark old stripe zones for relayout,
 * then make interrupted stripe lines consistent. A read-only load stops after the first step. The
 * state shared by the methods is mZoneTable, guarded by its eZoneTableLock: lookups take it shared
 * and changes take it exclusive. Changes to the pack go through a read-write IOTracker, either the
 * caller's or a local one that is committed here.
 */
#include "zone/ZoneManager.h"

#include <ostream>
#include <string>
#include <vector>

#include "buffers/DataWindow.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneTrace.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

// The format argument must be a string literal, because the "%s:%u " prefix is joined to it at
// compile time. As this is a macro, __LINE__ is the line of the call, and ## drops the comma when
// no further arguments are given.
#define ZM_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

}  // namespace

// The instance is built on the first call, so its constructor must not depend on Initialize having
// run.
ZoneManager* ZoneManager::GetInstance()
{
    static ZoneManager instance;
    return &instance;
}

ZoneManager::ZoneManager()
{
    // One zeroed window is kept for the life of the manager and freed in the destructor.
    m_zeroed_window = new DataWindow(1, ZeroedWindowBytes, 0, ZeroedWindowBytes);
    m_zeroed_window->ZeroInit();

    // Injection points are addressed by number: LoadDiskPack asks for point 0, so that number and
    // the one declared here must stay the same.
    mErrorInjection.declareAPIInjectionPoint("LoadDiskPack.BadMetadata", 0, "LDP fails with BadMetadata");
    mErrorInjection.declareAPIInjectionPoint("LockStripe.LockFail", ApiLockStripeFail,
                                             "The region sector cache refuses a stripe lock");
}

// Either handle of a slot may still be null, when Initialize did not run or returned early, hence
// the test before each release.
ZoneManager::~ZoneManager()
{
    delete m_zeroed_window;
    for (WriterWaiter& w : m_writerWaiters) {
        if (w.sem)
            semDelete(w.sem);
        if (w.mutex)
            vxworks_destroy(&w.mutex);
    }
}

// Can be called again: handles that already exist are kept and only missing ones are created,
// while the per-slot flags and the waiter count start afresh. After a failure the slots already
// set up keep their handles, which a later call reuses or the destructor frees.
StatusCode ZoneManager::Initialize()
{
    m_parallelIOsAllowed.store(true);
    StripingThreshold.store(50);
    for (unsigned n = 0; n < WriterSlots; ++n) {
        // The binary semaphore is created empty, so the first take on it blocks until somebody
        // gives it; several waiters would be released by priority.
        WriterWaiter& w = m_writerWaiters[n];
        w.recorded = false;
        if (!w.sem)
            w.sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
        if (!w.sem) {
            ZM_ERROR("ZoneManager: Semaphore init failed\n");
            return StatusCode::InitFailed;
        }
        if (!w.mutex) {
            const std::string name = "ZM_mutex_" + std::to_string(n);
            vxworks_mutex_init(&w.mutex, name.c_str());
        }
        // The outcome of the mutex creation is read from the handle itself: still null means that
        // it failed.
        if (!w.mutex) {
            ZM_ERROR("ZoneManager: Mutex init failed\n");
            return StatusCode::InitFailed;
        }
    }
    m_waitingWriters.store(0);
    return StatusCode::Success;
}

// Any early return leaves m_packLoaded as it was, so the flag is raised only once the table is
// usable. The region metadata tracker must already be set in SystemState, since it is asserted
// here before anything is read.
StatusCode ZoneManager::LoadDiskPack()
{
    pRegionMetaDataTracker = SystemState::GetInstance()->pRegionMetaDataTracker;
    OVU_ASSERT_PTR(pRegionMetaDataTracker, !=, nullptr);

    // The separate flag tells an injected error from an ordinary status, and the load ends before
    // the pack is touched.
    bool fired = false;
    StatusCode sc = mErrorInjection.apiErrorInject(0, StatusCode::BadMetadata, fired);
    if (fired) {
        std::string name;
        std::string description;
        mErrorInjection.apiErrorName(0, name, description);
        mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description
                                   << " with StatusCode " << sc << std::endl;
        return sc;
    }

    IOTracker iot(IOTracker::READ_ONLY);
    {
        // The exclusive lock covers both the load and the test of zone 0, so nobody sees a table
        // that is half loaded. It is released at the end of the block because createReservedZones
        // takes the same lock itself.
        ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
        sc = mZoneTable.LoadZoneTable(iot);
        if (sc != StatusCode::Success)
            return sc;
        uint32_t zero = 0;
        sc = mZoneTable.CheckZoneValid(zero);
    }
    // An invalid zone 0 means that the pack has no zones yet. The answer is saved now because sc
    // is overwritten below, and ResyncLinesInFlight needs to know whether its records belong to a
    // table that was just made.
    const bool tableMade = sc != StatusCode::Success;
    if (sc != StatusCode::Success) {
        // Creating the reserved zones would write to the pack, so a read-only load can only report
        // the missing zone 0.
        if (mZoneTable.isReadOnly()) {
            ZM_ERROR("Unable to load disk pack and read-only mode enabled\n");
            return sc;
        }
        sc = createReservedZones();
        if (sc != StatusCode::Success)
            return sc;
    }

    // Everything in this block may write to the pack and is skipped for a read-only load.
    if (!mZoneTable.isReadOnly()) {
        uint32_t one = 1;
        ZoneTable::ZoneTableEntry entry;
        {
            ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
            sc = mZoneTable.LookupZone(one, entry);
        }
        if (sc != StatusCode::Success) {
            ZM_ERROR("ZoneOne lookup failed - %s\n", sc.Dump().c_str());
            return sc;
        }
        // A relayout or patch that was cut short leaves its regions in zone 1.
        if (entry.HasRegions()) {
            // Zone 1 must be emptied before the resync below, which skips lines of zone 1 on the
            // ground that they hold nothing.
            sc = freeZoneOneRegions();
            if (sc != StatusCode::Success)
                return sc;
        }
        if (DiskPackManager::GetInstance()->isDRStrip5FixNeeded())
            scanDRStripe5Zones();
        // Before anything reads through the redundancy or writes a partial
        // line from it (the write journal's replay included).
        ResyncLinesInFlight(tableMade);
        m_packLoaded.store(true);
    }
    unsigned long potential = 0;
    GetPotentialZoneCount(potential, iot);
    m_packLoaded.store(true);
    return StatusCode::Success;
}

// Creates zone 0, then zone 1, and relies on the allocator handing out numbers in that order. With
// zone 0 missing, the zone 1 step is not reached.
StatusCode ZoneManager::createReservedZones()
{
    // Each zone in a transaction of its own, under the table's lock until it
    // commits; it must come out with its reserved number.
    auto create = [this](uint32_t expected, const auto& allocate, const auto& then) {
        // The tracker is declared outside the locked block because the lock is tied to it and has
        // to outlast that block, up to the commit.
        IOTracker rw(IOTracker::RW);
        uint32_t zone = expected;
        StatusCode sc;
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, rw);
            sc = allocate(zone, rw);
            // Other code addresses these zones by the fixed numbers 0 and 1. If the allocator
            // returned 2 where 1 was expected, the step fails with InitFailed and the follow-up
            // action does not run.
            if (sc == StatusCode::Success && zone != expected)
                sc = StatusCode::InitFailed;
            if (sc == StatusCode::Success)
                sc = then(rw);
        }
        rw.commit();
        return sc;
    };
    coutTrace << "Creating ZoneZero" << std::endl;
    // The zeroed window is written in the same transaction as the allocation, so zone 0 is not
    // committed first and filled later.
    StatusCode sc = create(
        0, [this](uint32_t& zone, IOTracker& rw) { return AllocateMetadataZone(zone, rw); },
        [this](IOTracker& rw) {
            DataWindow zeros(1, 512, 0, 512);
            zeros.ZeroInit();
            return WriteData(0, 0, zeros, rw);
        });
    if (sc != StatusCode::Success)
        return sc;
    coutTrace << "Creating ZoneOne" << std::endl;
    return create(
        1, [this](uint32_t& zone, IOTracker& rw) { return AllocateZone(zone, rw); },
        [](IOTracker&) { return StatusCode::Success; });
}

// Uses a transaction of its own, so the regions are given back by a commit before the load goes
// on.
StatusCode ZoneManager::freeZoneOneRegions()
{
    coutTrace << "Freeing ZoneOne regions" << std::endl;
    IOTracker rw(IOTracker::RW);
    const StatusCode sc = EmptyZoneOne(rw);
    rw.commit();
    return sc;
}

// Works in two stages: flag the DRStripe5 zones in memory, then write the table copies in one
// transaction. Running it again is harmless, as zones that already carry RelayoutNeeded are passed
// over.
void ZoneManager::scanDRStripe5Zones()
{
    using Entry = ZoneTable::ZoneTableEntry;
    ZM_ERROR("Start the Scan for DRStrip5 zones\n");
    const bool verbose = Trace::IsEnabled() && zoneTraceDRStripe5Repair.IsTracing();
    uint32_t count = 0;
    {
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
        count = mZoneTable.getEntryCount();
    }
    // Zones 0 and 1 are reserved and not examined: a count of 5 visits zones 2, 3 and 4, and a
    // count of 2 visits none.
    for (uint32_t z = 2; z < count; ++z) {
        if (verbose)
            zoneTraceDRStripe5Repair << "Going through the zone " << z << std::endl;
        Entry entry;
        StatusCode sc;
        {
            ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
            sc = mZoneTable.LookupZone(z, entry);
        }
        if (sc != StatusCode::Success) {
            if (verbose)
                zoneTraceDRStripe5Repair << "DRStripe5 patching update: Skipping unused Zone " << z << std::endl;
            continue;
        }
        if (entry.GetRedundancy() != Entry::DRStripe5)
            continue;
        if (entry.HasFlag(Entry::RelayoutNeeded)) {
            if (verbose)
                zoneTraceDRStripe5Repair << "Flag is already set for zone " << z << " .Skip" << std::endl;
            continue;
        }
        ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
        entry.SetFlag(Entry::RelayoutNeeded, true);
        // Only the table in memory changes here; the flags reach the disks with the WriteZoneTable
        // calls after the loop.
        sc = mZoneTable.UpdateZoneTableEntryInMemory(z, entry);
        if (sc != StatusCode::Success)
            ZM_ERROR("ZM: SetRelayoutNeeded of Zone failed %s\n", sc.Dump().c_str());
    }

    if (verbose)
        zoneTraceDRStripe5Repair << "Let's commit the changes we have so far: " << std::endl;
    // The layout number says the scan is done: a copy that did not take the
    // flags keeps it unset, so the next load scans again.
    bool written = true;
    IOTracker rw(IOTracker::RW);
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
        // A failed write clears written but does not end the loop, so the remaining copies still
        // get the flags.
        for (uint32_t copy = 0; copy < ZoneTable::CopyCount; ++copy) {
            if (mZoneTable.WriteZoneTable(copy, rw) != StatusCode::Success)
                written = false;
            if (mZoneTable.WriteZIS(false, rw) != StatusCode::Success)
                written = false;
        }
    }
    rw.commit();
    if (verbose)
        zoneTraceDRStripe5Repair << "DRStripe5 flag update commit complete." << std::endl;
    if (!written) {
        ZM_ERROR("DRStripe5 flags not on every copy; the scan runs again at the next load\n");
        return;
    }
    DiskPackManager::GetInstance()->updateDiskPackLayoutNumber();
    if (verbose)
        zoneTraceDRStripe5Repair << "Scan for DRStrip5 zones is now done." << std::endl;
}

// The flag has to be set before the load, which tests it to decide whether it may write. It stays
// set until UnloadDiskPack clears it.
StatusCode ZoneManager::LoadDiskPackReadOnly()
{
    mZoneTable.setReadOnly(true);
    return LoadDiskPack();
}

// The loaded and read-only marks and the zone size are reset even if unloading the table fails;
// the caller still gets that status.
StatusCode ZoneManager::UnloadDiskPack()
{
    ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
    const StatusCode sc = mZoneTable.UnloadZoneTable();
    m_packLoaded.store(false);
    mZoneTable.setReadOnly(false);
    SystemDrivePackInfo.UnsetZoneSize();
    return sc;
}

StatusCode ZoneManager::CheckZoneValid(unsigned long& zone, IOTracker& iot)
{
    // Tested before the cast, since 0x100000000 would be cut to 0 and pass for zone 0.
    if (zone > UINT32_MAX)
        return StatusCode::InvalidZoneNumber;
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    uint32_t z = static_cast<uint32_t>(zone);
    return mZoneTable.CheckZoneValid(z);
}

// Leaves out preinitialized zones, and zone 1 while it has no regions. With 10 zones in use, 2 of
// them preinitialized and zone 1 empty, the count is 10 - 2 - 1 = 7. The comparison comes first
// because the unsigned subtraction would wrap to a huge number.
StatusCode ZoneManager::GetAllocatedZoneCount(unsigned long& count) const
{
    const uint32_t inUse = mZoneTable.getInUseCount();
    const uint32_t preinitialized = mZoneTable.getPreinitializedCount();
    const uint32_t emptyOne = mZoneTable.ZoneOneHasRegions() ? 0 : 1;
    // Before a pack is loaded there is no zone 1 to leave out.
    count = inUse > preinitialized + emptyOne ? inUse - preinitialized - emptyOne : 0;
    return StatusCode::Success;
}

StatusCode ZoneManager::CanUseStripedZones(bool& allowed, IOTracker&)
{
    allowed = true;
    return StatusCode::Success;
}

// Checks each copy, then has the table repaired if one is bad, telling RepairZoneTable which
// copies were good. The status returned is the first fault found, even after a repair, so a caller
// must not read a failure as "still damaged".
StatusCode ZoneManager::checkZoneTableCopies(std::ostream& os, bool flag)
{
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
    bool good[ZoneTable::CopyCount];
    StatusCode result = StatusCode::Success;
    for (uint32_t copy = 0; copy < ZoneTable::CopyCount; ++copy) {
        const StatusCode sc = mZoneTable.ConsistencyCheck(copy, os, flag);
        // A copy on an absent disk counts as good: it cannot be checked, and alone it must not
        // start a repair.
        good[copy] = sc == StatusCode::Success || sc == StatusCode::DiskNotPresent;
        if (!good[copy] && result == StatusCode::Success)
            result = sc;
    }
    if (result != StatusCode::Success) {
        ZM_ERROR("One or more copies of the ZIS are bad, repairing\n");
        IOTracker rw(IOTracker::RW);
        mZoneTable.RepairZoneTable(good[0], good[1], good[2], rw);
        rw.commit();
    }
    return result;
}

StatusCode ZoneManager::externalConsistencyCheck(std::ostream& os) { return checkZoneTableCopies(os, true); }

// The argument is inverted on the way: true here reaches ConsistencyCheck as false.
StatusCode ZoneManager::internalConsistencyCheck(std::ostream& os, bool b) { return checkZoneTableCopies(os, !b); }

// Reaches the injection points of the zone table, which are kept apart from those in
// mErrorInjection.
StatusCode ZoneManager::enableZoneTableAPIInjectionPoint(char* module, int argc, char** argv, std::ostream& out)
{
    return mZoneTable.getErrorInjection().enableAPIInjectionPoint(module, argc, argv, out);
}

bool ZoneManager::DualRedundancyEnabled(IOTracker& iot)
{
    // The disk count is asked only when the option is set.
    return (mZoneTable.getOptions() & ZoneTable::DualRedundancyOption) != 0 &&
           DiskPackManager::GetInstance()->getNumberOfAvailableDisks(iot) > 2;
}

// Reading, changing and storing the options under one exclusive lock keeps a concurrent change
// from being lost. The other option bits are preserved.
void ZoneManager::setDualRedundancyOption(bool on)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
    const uint16_t options = mZoneTable.getOptions();
    mZoneTable.setOptions(on ? uint16_t(options | ZoneTable::DualRedundancyOption)
                             : uint16_t(options & ~ZoneTable::DualRedundancyOption));
}

// Flushes each logical disk that holds a region of the zone once: regions on disks 3, 5 and 3 give
// a flush of disk 3, then of disk 5. The first failure ends the call, leaving higher-numbered
// disks unflushed.
StatusCode ZoneManager::FlushZone(unsigned long zone, IOTracker& iot) const
{
    using Entry = ZoneTable::ZoneTableEntry;
    // The method is const, but taking the lock changes the lock object, so constness is cast away
    // for it alone.
    ExtendingLockObject* lock = const_cast<ExtendingLockObject*>(&mZoneTable.eZoneTableLock);
    Entry entry;
    StatusCode sc = StatusCode::InvalidZoneNumber;
    if (zone <= UINT32_MAX) {
        ExtendingLockObject::SharedLockInstance hold(lock, iot);
        uint32_t z = static_cast<uint32_t>(zone);
        sc = mZoneTable.LookupZone(z, entry);
    }
    if (sc != StatusCode::Success) {
        if (Trace::IsEnabled() && zoneTraceErrorFlow.IsTracing())
            zoneTraceErrorFlow << kSourceName << ":" << __LINE__ << " FlushZone: LookupZone failed " << sc << std::endl;
        return sc;
    }
    bool used[DiskPackManager::MaxLogicalDisks] = {};
    const uint32_t slots = entry.GetRegionCount();
    // The slot count comes from the table entry, so it is also bounded by the array size; disk
    // numbers beyond the used array are ignored rather than written outside it.
    for (uint32_t i = 0; i < slots && i < Entry::MaxSlots; ++i)
        if (entry.LogicalDisk[i].get() < DiskPackManager::MaxLogicalDisks)
            used[entry.LogicalDisk[i].get()] = true;
    const bool verbose = Trace::IsEnabled() && zoneTraceVRBHFlow.IsTracing();
    for (uint16_t ld = 0; ld < DiskPackManager::MaxLogicalDisks; ++ld) {
        if (!used[ld])
            continue;
        if (verbose)
            zoneTraceVRBHFlow << "FlushZone: Calling RegionManager flush for LogicalDisk " << ld << std::endl;
        sc = RegionManager::GetInstance()->Flush(ld, iot);
        if (sc != StatusCode::Success) {
            if (Trace::IsEnabled() && zoneTraceErrorFlow.IsTracing())
                zoneTraceErrorFlow << kSourceName << ":" << __LINE__ << " FlushZone: RegionManager flush for LogicalDisk "
                                   << ld << " failed " << sc << std::endl;
            return sc;
        }
    }
    return StatusCode::Success;
}

// The zone numbers of the table are 32-bit; a wider number is no zone.
StatusCode ZoneManager::lookupWide(ZoneTable& table, unsigned long zone, ZoneTable::ZoneTableEntry& entry)
{
    // No lock is taken here; the caller must already hold the table's lock.
    if (zone > UINT32_MAX)
        return StatusCode::InvalidZoneNumber;
    uint32_t z = static_cast<uint32_t>(zone);
    return table.LookupZone(z, entry);
}

// The lookup fills an entry owned by the caller, which can go on reading it after this returns;
// changing it does not change the table.
StatusCode ZoneManager::lookupShared(unsigned long zone, ZoneTable::ZoneTableEntry& entry, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    return lookupWide(mZoneTable, zone, entry);
}

// Does nothing and reports success when the region manager has no recovery space. Otherwise every
// region of the zone is tried even after a failure, and the last failure is returned: if slots 1
// and 3 fail, the caller sees the status of slot 3.
StatusCode ZoneManager::SetZoneOwnership(unsigned long zone, RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                         IOTracker& iot)
{
    RegionManager* rm = RegionManager::GetInstance();
    if (!rm->recoverySpace())
        return StatusCode::Success;
    ZoneTable::ZoneTableEntry entry;
    StatusCode sc = lookupShared(zone, entry, iot);
    if (sc != StatusCode::Success) {
        ZM_ERROR("Unable to get ZoneTableEntry - %s\n", sc.Dump().c_str());
        return sc;
    }
    StatusCode result = StatusCode::Success;
    const uint32_t slots = entry.GetRegionCount();
    for (uint32_t i = 0; i < slots && i < ZoneTable::ZoneTableEntry::MaxSlots; ++i) {
        // Region number 0 marks a slot without a region.
        if (entry.RegionNumber[i].get() == 0)
            continue;
        const StatusCode one = rm->SetZoneOwnership(entry.LogicalDisk[i].get(), entry.RegionNumber[i].get(), owner, iot);
        // A missing disk's regions get their owner when the disk is rebuilt.
        if (one != StatusCode::Success && one != StatusCode::DiskNotPresent) {
            ZM_ERROR("Unable to SetZoneOwnership for Zone %lu - %s\n", zone, one.Dump().c_str());
            result = one;
        }
    }
    return result;
}

// A failed lookup also gives false, so a caller cannot tell an unknown zone from a flag that is
// off, except by the trace.
bool ZoneManager::hasZoneFlag(unsigned long& zone, IOTracker& iot, ZoneTable::ZoneTableEntry::ZoneFlags flag)
{
    ZoneTable::ZoneTableEntry entry;
    StatusCode sc = lookupShared(zone, entry, iot);
    if (sc != StatusCode::Success) {
        ZM_ERROR("Error during Zone lookup for Zone %lu - %s\n", zone, sc.Dump().c_str());
        return false;
    }
    return entry.HasFlag(flag);
}

// The exclusive lock spans lookup, change and update, so two callers setting different flags of
// one zone cannot overwrite each other. Failures are only traced, with the failure text naming the
// operation; the caller gets no status.
void ZoneManager::setZoneFlag(unsigned long& zone, IOTracker& iot, ZoneTable::ZoneTableEntry::ZoneFlags flag, bool on,
                              const char* failure)
{
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    ZoneTable::ZoneTableEntry entry;
    // For a number above 32 bits this value is cut short, but it is not used then: the next line
    // yields InvalidZoneNumber and the method returns.
    uint32_t z = static_cast<uint32_t>(zone);
    const StatusCode found = zone <= UINT32_MAX ? mZoneTable.LookupZone(z, entry) : StatusCode::InvalidZoneNumber;
    if (found != StatusCode::Success) {
        ZM_ERROR("Error during Zone lookup for Zone %lu - %s\n", zone, found.Dump().c_str());
        return;
    }
    // The previous value is remembered so that a failed update can be followed by one that puts
    // the flag back, rather than simply inverting it: the flag may already have had the requested
    // value.
    const bool old = entry.HasFlag(flag);
    entry.SetFlag(flag, on);
    const StatusCode sc = mZoneTable.UpdateZoneTableEntry(z, entry, iot);
    if (sc != StatusCode::Success) {
        tracef(zoneTraceErrorFlow, "%s:%u %s - %s\n", kSourceName, unsigned(__LINE__), failure, sc.Dump().c_str());
        entry.SetFlag(flag, old);
        mZoneTable.UpdateZoneTableEntry(z, entry, iot);
    }
}

bool ZoneManager::IsMetadata(unsigned long& zone, IOTracker& iot)
{
    return hasZoneFlag(zone, iot, ZoneTable::ZoneTableEntry::Metadata);
}

bool ZoneManager::IsMirrorOnly(unsigned long& zone, IOTracker& iot)
{
    return hasZoneFlag(zone, iot, ZoneTable::ZoneTableEntry::MirrorOnly);
}

void ZoneManager::SetMetadata(unsigned long& zone, IOTracker& iot, bool on)
{
    setZoneFlag(zone, iot, ZoneTable::ZoneTableEntry::Metadata, on, "ZM: SetMetadata of Zone failed");
}

void ZoneManager::SetMirrorOnly(unsigned long& zone, IOTracker& iot, bool on)
{
    setZoneFlag(zone, iot, ZoneTable::ZoneTableEntry::MirrorOnly, on, "SetMirror: SetMirrorOnly of new Zone failed");
}
