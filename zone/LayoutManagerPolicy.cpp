// The scans a rebuild pass runs after the degraded zones: which zones to lay
// out again (flagged, self-mirrored, inefficient, on full disks) and the
// rebalance of free regions between the disks, each with the relayout
// priority it asks for. All run on the repair thread, yield once per zone and
// stop on a restart request.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "include/AssertReport.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/EventManager.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/DiskSelection.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
// The scans over the zone table in this file pass over this zone, and CheckZoneForRelayout answers
// no for it. The rebalance has no such test and works on whatever zone the selection returns.
constexpr uint32_t kZoneOne = 1;
// The self-mirrored scan gives up after this many passes that each changed a zone.
constexpr unsigned kMaxSelfMirroredPasses = 3;
// A disk-full census count (free + reserve) below this is a full disk, and
// below the second one it scores.
constexpr uint64_t kFullDiskCount = 73;
// Both limits are strict: a disk with a count of 72 is full but adds nothing to a zone's score,
// while one with 71 does both.
constexpr uint64_t kScoredDiskCount = 72;
// The rebalance wants more than this many free regions in all.
constexpr uint64_t kMinRebalanceTotal = 96;

// Redundancy types are compared by this rank rather than by their enum values; a higher rank
// counts as the better layout.
uint8_t rank(uint32_t type) { return ZoneTable::RedundancyRank(type); }

// Some text for the system event log.
void postToEventLog(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

// The free array the rebalance measures: each available disk's free count,
// most free first. False when a count cannot be read.
bool measureFree(std::vector<FreeRegions>& disks, IOTracker& t)
{
    // The list is emptied first and filled step by step, so after a false answer it may be empty
    // or partly filled and must not be used.
    disks.clear();
    std::vector<uint16_t> lds;
    if (DiskPackManager::GetInstance()->getAvailableDiskList(lds, t) != StatusCode::Success)
        return false;
    for (uint16_t ld : lds) {
        uint32_t free = 0;
        // One unreadable count fails the whole measurement, because a list with a disk left out
        // would give a wrong total and perhaps a wrong first or last disk.
        if (RegionManager::GetInstance()->GetFreeRegionCount(ld, free, t) != StatusCode::Success)
            return false;
        disks.push_back(FreeRegions{ld, free});
    }
    // RebalanceDisks and DisksImbalanced take the first element as the disk with most free regions
    // and the last as the one with least.
    SortFreeRegions(disks);
    return true;
}

// A safe point for the repair thread's job; a scan run by another task (a
// test, the console) paces no job.
void yieldRepair(LayoutManager& lm)
{
    // The pointer is loaded once, so the test and the call see the same job. The scans call this
    // outside their table lock scopes, so no shared lock is held across the yield.
    JobControlBlock* job = lm.m_repairJob.load();
    if (job != nullptr && job->task == taskIdSelf())
        job->schedule();
}

// The relayout priority for the pack as it is now, traced under the scan's
// name unless that is null.
unsigned int priorityNow(const char* scan)
{
    IOTracker t(IOTracker::READ_ONLY);
    ZoneManager* zm = ZoneManager::GetInstance();
    unsigned long potential = 0, allocated = 0, physicalFree = 0;
    // If either count fails, read is false and the rule answers 4 without looking at the numbers,
    // which may then still be zero.
    const bool read = zm->GetPhysicalFreeZoneCount(physicalFree, t) == StatusCode::Success &&
                      zm->GetZoneCounts(potential, allocated, t) == StatusCode::Success;
    const unsigned int priority = LayoutManager::RelayoutPriorityRule(read, physicalFree, allocated, potential);
    if (!read || scan == nullptr)
        return priority;
    tracef(lmTraceVRBHFlow, "%s: physicalFreeZones=%lu, allocatedZones=%lu, potentialZones=%lu\n", scan,
           physicalFree, allocated, potential);
    // These two conditions repeat the branches of RelayoutPriorityRule so that the trace explains
    // the result. A change to the limits there has to be made here as well.
    if (physicalFree > 20 && physicalFree + allocated > potential)
        tracef(lmTraceVRBHFlow, "%s: capped priority at 1\n", scan);
    else if (physicalFree > 20 && priority < 4)
        tracef(lmTraceVRBHFlow, "%s: calculated priority = %u\n", scan, priority);
    return priority;
}

// A degraded zone while capacity is red ends the efficiency and full-disk
// scans: repairs come first, and they need the free space.
bool degradedWhenRed(LayoutManager& lm, uint32_t zone)
{
    bool degraded = false;
    {
        IOTracker t(IOTracker::READ_ONLY);
        degraded = ZoneManager::GetInstance()->IsDegraded(zone, t);
    }
    // The refresh makes the daemon recount, so it runs only for a zone already found degraded, not
    // once for every zone of a scan.
    return degraded && lm.RefreshedCapacityIsRed();
}

}  // namespace

// Static, so it is shared by all instances: once a flagged scan has ended, or was cut short by a
// restart, RelayoutFlagged returns at once while this is set.
std::atomic<uint8_t> LayoutManager::s_flaggedScanDone{0};

// The result lies between 1 and 4 and grows with the share of potential zones that are neither
// allocated nor physically free. With potential 1000, allocated 940 and physicalFree 30 the gap is
// 30 zones, the share 3 percent, and the priority 3 * 4 / 5 + 1 = 3.
unsigned int LayoutManager::RelayoutPriorityRule(bool countsRead, unsigned long physicalFree,
                                                 unsigned long allocated, unsigned long potential)
{
    // Unknown counts and a pack with 20 or fewer free zones both get the highest number the rule
    // can give.
    if (!countsRead || physicalFree <= 20)
        return 4;
    // This test has to come before the subtraction below, which is unsigned and would wrap to a
    // huge gap. When the sum equals potential the share is 0, which also gives 1.
    if (physicalFree + allocated > potential)
        return 1;
    // potential > 20 here, so no division by zero.
    const unsigned long share = (potential - (physicalFree + allocated)) * 100 / potential;
    // This also keeps the result within range: a share of 10 put through the formula below would
    // give 9.
    if (share >= 5)
        return 4;
    // Integer division makes the steps uneven: shares 0 and 1 give 1, then 2 gives 2, 3 gives 3
    // and 4 gives 4.
    return static_cast<unsigned int>(share * 4 / 5 + 1);
}

// The list must be sorted with most free first, and leastFreeAvailable must belong to its last
// disk. Free counts of 80, 20 and 10 make a total of 110; 80 is more than 55, so the disks are
// imbalanced, provided the last disk has at least 10 plus the reserve available.
bool LayoutManager::DisksImbalanced(const std::vector<FreeRegions>& sorted, uint64_t leastFreeAvailable)
{
    // There is nothing to move between fewer than two disks, and the return also keeps front() and
    // back() away from an empty list.
    if (sorted.size() < 2)
        return false;
    uint64_t total = 0;
    for (const FreeRegions& d : sorted)
        total += d.freeCount;
    // The least free disk must have room in use to give away.
    if (leastFreeAvailable < sorted.back().freeCount + ZoneManager::ReservedRegions)
        return false;
    // The first disk must hold more than half of all free regions. With just two disks any
    // difference is enough once the total passes the minimum: 55 and 54 give 109, half of that is
    // 54, and 55 is more.
    return total > kMinRebalanceTotal && sorted.front().freeCount > total / 2;
}

// The watermark is divided by 100 before it is compared with the percentage. With potential 200,
// allocated 200 and a watermark of 8500, the ratio 100 reaches 85 and capacity is red; with
// allocated 199 the first test fails whatever the watermark is.
bool LayoutManager::RedCapacityTest(uint32_t potential, uint32_t allocated, uint32_t highWatermark)
{
    // A potential of 0 would divide by zero. The ratio is then 0 and the first test holds for any
    // allocated count, so the answer is red only for a watermark below 100.
    const uint32_t ratio = potential == 0 ? 0 : allocated * 100u / potential;
    return allocated >= potential && ratio >= highWatermark / 100u;
}

// Walks the table once from the highest zone number down and asks for a relayout of each zone
// whose RelayoutNeeded flag is set. Later calls do nothing while s_flaggedScanDone is set.
void LayoutManager::RelayoutFlagged(std::ostream& os)
{
    if (s_flaggedScanDone.load() != 0)
        return;
    os << "Starting flagged zone scan" << std::endl;
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    uint32_t count = 0;
    {
        // The lock covers just the reading of the count, so zones added to the end of the table
        // during the scan are not visited.
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
        count = table.getEntryCount();
    }
    // The decrement sits in the condition, so the body sees count - 1 down to 0, the unsigned
    // index never wraps inside it, and an empty table gives no iterations.
    for (uint32_t z = count; z-- > 0;) {
        if (restartRequested()) {
            LM_ERROR("Flagged Relayout loop aborting since restart requested\n");
            // An aborted scan counts as done too, so the pass that follows the restart goes
            // straight on to the degraded zones.
            s_flaggedScanDone.store(1);
            return;
        }
        if (relayoutInProgress() || z == kZoneOne)
            continue;
        bool flagged = false;
        {
            // The shared lock is held for the flag test alone and is released before the yield and
            // the relayout.
            ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
            flagged = table.compareZoneFlags(z, Entry::RelayoutNeeded);
        }
        if (!flagged)
            continue;
        yieldRepair(*this);
        unsigned long zone = z;
        // Priority 1 is the lowest number that RelayoutPriorityRule gives; a flagged zone does not
        // consult the pack's free space.
        RelayoutZone(zone, false, 1, false);
    }
    s_flaggedScanDone.store(1);
}

// Repeats a walk over the table, rebuilding each self-mirrored zone, until a walk changes nothing,
// a zone stays self-mirrored after its relayout, a restart is requested or the pass limit is met.
void LayoutManager::RelayoutSelfMirrored()
{
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    {
        IOTracker t(IOTracker::READ_ONLY);
        // With a single disk there is no second one to hold a copy, so the scan leaves before any
        // event is posted, RebuildEnded included.
        if (DiskPackManager::GetInstance()->getNumberOfAvailableDisks(t) == 1)
            return;
    }
    bool announced = false;
    bool changed = true;
    unsigned passes = 0;
    while (!restartRequested() && changed) {
        // The counter goes up before the test, so passes 1 to 3 run and the fourth attempt ends
        // the scan.
        if (++passes > kMaxSelfMirroredPasses) {
            LM_ERROR("Max passes reached in RelayoutSelfMirrored, aborting\n");
            break;
        }
        changed = false;
        // The loop has no bound of its own: the end of the table is tested below under the lock,
        // for each zone, so the walk follows a table that grows or shrinks meanwhile.
        for (uint32_t z = 0;; ++z) {
            if (z == kZoneOne)
                continue;
            yieldRepair(*this);
            if (restartRequested()) {
                LM_ERROR("RelayoutSelfMirrored loop aborting since restart requested\n");
                // This leaves only the inner loop; the outer condition then sees the same restart
                // request and ends the scan.
                break;
            }
            Entry::RedundancyType best = Entry::RedundancyNotSet;
            {
                IOTracker t(IOTracker::READ_ONLY);
                // Asked anew for each zone, because a relayout can use up the space that made a
                // better type possible. When self-mirrored is the best on offer, going on would
                // rebuild zones into what they already are.
                if (zm->CalcBestRedundancy(best, t, true, false) != StatusCode::Success ||
                    best == Entry::SelfMirrored)
                    break;
            }
            bool selfMirrored = false;
            {
                ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
                if (z >= table.getEntryCount())
                    break;
                uint32_t number = z;
                Entry e;
                selfMirrored = table.CheckZoneValid(number) == StatusCode::Success &&
                               table.LookupZone(number, e) == StatusCode::Success &&
                               e.GetRedundancy() == Entry::SelfMirrored;
            }
            if (!selfMirrored)
                continue;
            coutTrace << "Zone " << z << " is self-mirrored - rebuilding" << std::endl;
            // The event log text and the RebuildStarted event go out once per call, for the first
            // zone found, however many zones and passes follow.
            if (!announced) {
                announced = true;
                postToEventLog("LM: Relayout initiated as Zone " + std::to_string(z) + " is SelfMirrored");
                coutTrace << "LayoutManager starting LEDS flashing" << std::endl;
                EventManager::GetInstance()->NewEvent(eRebuild, false, RebuildStarted);
            }
            unsigned long zone = z;
            RelayoutZone(zone, false, 4, false);
            // Starts as true and becomes false only when the zone can be looked up and has another
            // type, so a failed lookup counts as no progress.
            bool still = true;
            {
                ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
                uint32_t number = z;
                Entry e;
                still = table.LookupZone(number, e) != StatusCode::Success ||
                        e.GetRedundancy() == Entry::SelfMirrored;
            }
            if (still) {
                // Clearing the flag ends the outer loop as well, even if earlier zones of this
                // walk were changed. Otherwise the next walk would meet the same stubborn zone
                // again.
                changed = false;
                break;
            }
            changed = true;
        }
    }
    // Posted whether or not this call posted RebuildStarted; only the texts and the map update
    // below depend on announced.
    EventManager::GetInstance()->NewEvent(eRebuild, false, RebuildEnded);
    if (announced) {
        postToEventLog("LM: SelfMirrored relayout finished");
        coutTrace << "LayoutManager stopping LEDS from flashing" << std::endl;
        // The tracker is read-write so that whatever the map update changes can be committed
        // before it goes out of scope. The commit status is dropped on purpose by the cast.
        IOTracker t(IOTracker::RW);
        DiskPackManager::GetInstance()->updateCriticalDiskMap(t);
        (void)t.commitIfDirty();
    }
}

// Decides whether the zone should be laid out again by comparing its type with the best type the
// disks could give it now. An error status means the question could not be answered, and relayout
// is then still false.
StatusCode LayoutManager::CheckZoneForRelayout(unsigned long zone, bool& relayout)
{
    tracef(lmTraceVRBHFlow, "CheckZoneForRelayout entered for Zone: %lu\n", zone);
    relayout = false;
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    if (zone == kZoneOne)
        return StatusCode::Success;
    Entry e;
    {
        // The entry is copied out under the lock, and the rest of the method judges that copy, so
        // the zone may have changed by the time the caller acts.
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
        // A zone past the end or no longer valid is reported as success with no relayout, so a
        // scan working from an older count simply moves on.
        if (zone >= table.getEntryCount())
            return StatusCode::Success;
        uint32_t number = static_cast<uint32_t>(zone);
        if (table.CheckZoneValid(number) != StatusCode::Success || table.LookupZone(number, e) != StatusCode::Success)
            return StatusCode::Success;
    }

    // What each disk could offer the zone: its free regions and the zone's own.
    IOTracker t(IOTracker::READ_ONLY);
    std::vector<uint16_t> lds;
    StatusCode sc = DiskPackManager::GetInstance()->getAvailableDiskList(lds, t);
    if (sc != StatusCode::Success) {
        LM_ERROR("SelectZoneToRelayout failed to get available disk list - %s\n", sc.Dump().c_str());
        return sc;
    }
    // The array has one slot for each of disks 0 to 23, which is why the index is checked when the
    // slots are added in below.
    uint32_t own[24] = {};
    e.GetRegionsPerLogicalDisk(own);
    std::vector<FreeRegions> disks;
    for (uint16_t ld : lds) {
        uint32_t free = 0;
        sc = RegionManager::GetInstance()->GetFreeRegionCount(ld, free, t);
        if (sc != StatusCode::Success) {
            LM_ERROR("SelectZoneToRelayout failed to get region count for LD: %u - %s\n", unsigned(ld),
                     sc.Dump().c_str());
            return sc;
        }
        // A disk with 3 free regions and 5 held by this zone counts as 8. Without the zone's own
        // share, a zone on nearly full disks would seem unable to have even its present type. The
        // sum is made in 64 bits.
        disks.push_back(FreeRegions{ld, uint64_t(free) + (ld < 24 ? own[ld] : 0)});
    }
    SortFreeRegions(disks);

    bool striped = false;
    sc = zm->CanUseStripedZones(striped, t);
    if (sc != StatusCode::Success) {
        LM_ERROR("CalcBestRedundancy : Error calling CanUseStripedZones, StatusCode = %s\n", sc.Dump().c_str());
        return sc;
    }
    Entry::RedundancyType best = Entry::RedundancyNotSet;
    sc = zm->CalcBestRedundancyUsingArray(disks, best, t, striped, false, e.HasFlag(Entry::Metadata));
    // Returned without a log line because OutOfSpace arrives this way too, and RelayoutEfficiency
    // treats it as a reason to skip just this zone.
    if (sc != StatusCode::Success)
        return sc;
    const Entry::RedundancyType type = e.GetRedundancy();
    tracef(lmTraceVRBHFlow, "Best currently available redundancy level for zone %lu is %u\n", zone, unsigned(best));
    tracef(lmTraceVRBHFlow, "Zone %lu current redundancy level is %u\n", zone, unsigned(type));

    const bool dual = zm->DualRedundancyEnabled(t);
    const bool mirrorOnly = e.HasFlag(Entry::MirrorOnly);
    // A mirror-only zone is measured against mirrored types only. Without this cap a properly
    // mirrored zone would rank below a striped best type and be marked for relayout on every scan.
    if (mirrorOnly && rank(best) > rank(Entry::Mirrored3))
        best = dual ? Entry::Mirrored3 : Entry::Mirrored;

    // The comparison is strict, so a zone that already has a type of the best rank is left alone
    // and repeated scans can come to rest.
    if (rank(type) < rank(best)) {
        relayout = true;
        coutTrace << "CheckZoneForRelayout: Better Zone type available" << std::endl;
    } else if (mirrorOnly && rank(type) > rank(Entry::Mirrored3) && rank(best) >= rank(Entry::Mirrored)) {
        // Reached only when no better type is on offer. The rank test on best makes sure at least
        // Mirrored can be had before the zone gives up its striped layout.
        relayout = true;
        coutTrace << "CheckZoneForRelayout: MirrorOnly Zone currently Striped" << std::endl;
    } else if (!dual && (type == Entry::Mirrored3 || rank(type) >= rank(Entry::DRStripe4))) {
        // With dual redundancy switched off, a zone of type Mirrored3 or ranked at or above
        // DRStripe4 is laid out again even though its rank is not below the best.
        relayout = true;
        coutTrace << "CheckZoneForRelayout: DualRedundant Zone needs downgrading" << std::endl;
    }
    return StatusCode::Success;
}

// Judges each zone with CheckZoneForRelayout and rebuilds it at once when a better layout is
// possible. The answer is true when a relayout was asked for or a restart stopped the scan.
bool LayoutManager::RelayoutEfficiency(std::ostream& os)
{
    os << "Starting efficiency scan" << std::endl;
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    uint32_t count = 0;
    {
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
        count = table.getEntryCount();
    }
    bool relaidOut = false;
    for (uint32_t z = count; z-- > 0;) {
        yieldRepair(*this);
        if (restartRequested()) {
            LM_ERROR("Efficiency Relayout loop aborting since restart requested\n");
            return true;
        }
        if (relayoutInProgress() || z == kZoneOne)
            continue;
        if (degradedWhenRed(*this, z)) {
            LM_ERROR("Efficiency Relayout loop aborting since degraded Zone %lu found\n", static_cast<unsigned long>(z));
            // The restart sends Rebuild back to the degraded scan. If that scan had already
            // stopped because capacity was red, it would stop again, and asking for a restart each
            // time would make the rebuild circle without end.
            if (!m_degradedStoppedRed.load())
                m_restart.store(1);
            return relaidOut;
        }
        bool relayout = false;
        const StatusCode sc = CheckZoneForRelayout(z, relayout);
        // Lack of space concerns this zone's needs, so the scan goes on to the next one; other
        // errors end the scan below.
        if (sc == StatusCode::OutOfSpace)
            continue;
        if (sc != StatusCode::Success) {
            // The running flag stays: it covers the whole rebuild.
            LM_ERROR("Skipping Relayout of Zone %u as return status was: %s\n", unsigned(z), sc.Dump().c_str());
            return relaidOut;
        }
        if (!relayout)
            continue;
        coutTrace << "Zone " << z << " is inefficient - rebuilding" << std::endl;
        // Worked out for each zone, since every relayout may change the free and allocated counts.
        const unsigned int priority = priorityNow("Rebuild");
        unsigned long zone = z;
        RelayoutZone(zone, false, priority, false);
        relaidOut = true;
    }
    return relaidOut;
}

// Rebuilds at most one zone per call: among the zones that could have a better type, the one using
// the most full disks. A true answer asks the caller for another pass, in which a new census picks
// the next zone.
bool LayoutManager::RelayoutDiskFull(std::ostream& os)
{
    os << "Starting DiskFull relayout scan" << std::endl;
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();

    // The census counts the per-disk reserve as usable.
    std::vector<FreeRegions> disks;
    unsigned long potential = 0, allocated = 0, free = 0;
    {
        IOTracker t(IOTracker::READ_ONLY);
        disks = BuildFreeRegions(t);
        for (FreeRegions& d : disks)
            d.freeCount += ZoneManager::ReservedRegions;
        SortFreeRegions(disks);
        StatusCode sc = zm->GetZoneCounts(potential, allocated, t);
        if (sc != StatusCode::Success) {
            LM_ERROR("unable to get Zone counts, status was: %s\n", sc.Dump().c_str());
            return false;
        }
        sc = zm->GetFreeZoneCount(free, t);
        if (sc != StatusCode::Success) {
            LM_ERROR("unable to get free Zone count, status was: %s\n", sc.Dump().c_str());
            return false;
        }
    }
    // When allocated and free zones together already reach the potential, a relayout has nothing
    // to gain. With potential 100 and allocated 60, 40 free zones stop the scan here, while 30
    // leave 10 zones to win back.
    if (potential <= allocated + free) {
        os << "DiskFull relayout aborted - already at optimal Zone layout" << std::endl;
        return false;
    }
    unsigned fullDisks = 0;
    // The increment of fullDisks is part of the output expression, so removing or skipping the
    // message would also lose the count that the next test needs.
    for (const FreeRegions& d : disks)
        if (d.freeCount < kFullDiskCount)
            os << "LogicalDisk " << d.logicalDisk << " is full, fullDisk count is now " << ++fullDisks << std::endl;
    if (fullDisks == 0) {
        os << "No full disks detected, aborting RelayoutDiskFull" << std::endl;
        return false;
    }

    uint32_t count = 0;
    {
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
        count = table.getEntryCount();
    }
    // The answer when no candidate is found. An early stop sets it to true, because an unfinished
    // scan cannot say that the layout is optimal.
    bool result = false;
    unsigned bestScore = 0;
    uint32_t candidate = 0;
    bool haveCandidate = false;
    for (uint32_t z = count; z-- > 0;) {
        yieldRepair(*this);
        if (restartRequested()) {
            tracef(lmTraceVRBLFlow, "DiskFull Relayout loop aborting since restart requested\n");
            result = true;
            break;
        }
        // A repair under way ends this scan, where the efficiency scan only skips the zone: the
        // choice of the best candidate needs all zones compared against one census.
        if (relayoutInProgress()) {
            tracef(lmTraceVRBLFlow, "Skipping Relayout of Zone %u as a repair is already in progress\n", unsigned(z));
            result = true;
            break;
        }
        if (z == kZoneOne)
            continue;
        Entry e;
        {
            ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
            const StatusCode sc = table.RawLookupZone(z, e);
            if (sc != StatusCode::Success) {
                LM_ERROR("Zone lookup failed - %s\n", sc.Dump().c_str());
                return false;
            }
        }
        // The raw lookup is used without a validity check, so entries that are not in use have to
        // be dropped here.
        if (!e.HasFlag(Entry::InUse))
            continue;
        if (degradedWhenRed(*this, z)) {
            tracef(lmTraceVRBLFlow, "DiskFull Relayout loop aborting since degraded Zone %lu found\n",
                   static_cast<unsigned long>(z));
            if (!m_degradedStoppedRed.load())
                m_restart.store(1);
            result = true;
            break;
        }
        Entry::RedundancyType best = Entry::RedundancyNotSet;
        {
            IOTracker t(IOTracker::READ_ONLY);
            bool striped = false;
            StatusCode sc = zm->CanUseStripedZones(striped, t);
            if (sc != StatusCode::Success) {
                LM_ERROR("RelayoutDiskFull: Error calling CanUseStripedZones, StatusCode = %s\n", sc.Dump().c_str());
                return false;
            }
            // All zones are judged against the one census taken above, reserve included. The
            // zone's own regions are not added, unlike in CheckZoneForRelayout.
            sc = zm->CalcBestRedundancyUsingArray(disks, best, t, striped, false, e.HasFlag(Entry::Metadata));
            // The scan ends with false, and a candidate found earlier in the walk is dropped as
            // well.
            if (sc == StatusCode::OutOfSpace) {
                tracef(lmTraceVRBLFlow, "Redundancy type selection failed, StatusCode = %s\n", sc.Dump().c_str());
                return false;
            }
            if (sc != StatusCode::Success) {
                LM_ERROR("Redundancy type selection failed, StatusCode = %s\n", sc.Dump().c_str());
                return false;
            }
        }
        if (e.HasFlag(Entry::MirrorOnly) && rank(best) > rank(Entry::Mirrored))
            best = Entry::Mirrored;
        // A zone that would not gain in rank is no candidate, however many full disks it uses.
        if (rank(e.GetRedundancy()) >= rank(best))
            continue;
        // The full disks the zone uses, from the fullest up to the first disk
        // that is not full or that the zone does not use.
        unsigned score = 0;
        // The list has most free first, so walking it backwards starts at the fullest disk. With
        // counts 10, 40 and 71 from that end, a zone using the first and third scores 1, since the
        // walk stops at the second.
        for (auto d = disks.rbegin(); d != disks.rend(); ++d) {
            if (d->freeCount >= kScoredDiskCount || !e.UsesDisk(d->logicalDisk))
                break;
            ++score;
        }
        // On equal scores the zone met first is kept, which is the one with the higher number. A
        // score of 0 never passes, so a candidate uses at least the fullest disk.
        if (score > bestScore) {
            os << "Zone " << z << " is best candidate so far, using " << score << " full disks" << std::endl;
            bestScore = score;
            candidate = z;
            haveCandidate = true;
        }
    }
    if (!haveCandidate)
        return result;
    coutTrace << "Zone " << candidate << " is inefficient and uses " << bestScore << " full disks - rebuilding"
              << std::endl;
    const unsigned int priority = priorityNow(nullptr);
    unsigned long zone = candidate;
    RelayoutZone(zone, false, priority, true);
    return true;
}

// Moves free space by laying out, one at a time, zones that use the disk with least free regions
// but not the one with most, and measures the disks again after each. It stops when the balance is
// good enough, no zone fits or a relayout has no effect.
void LayoutManager::RebalanceDisks()
{
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    // A fresh tracker is made for each call, and the test is repeated after every relayout because
    // disks can leave while one runs.
    const auto noDisks = [dpm] {
        IOTracker t(IOTracker::READ_ONLY);
        if (dpm->getNumberOfLogicalDisks(t) != 0)
            return false;
        tracef(lmTraceVRBLFlow, "No disks available - exiting RebalanceDisks\n");
        return true;
    };
    // The free array, and whether it still asks for a rebalance.
    std::vector<FreeRegions> disks;
    // Refills the captured list on each call, so the loop below works with the latest measurement.
    // The order of the conditions matters: back() may be used only once the list is known to be
    // filled.
    const auto imbalanced = [&disks] {
        IOTracker t(IOTracker::READ_ONLY);
        uint32_t available = 0;
        return measureFree(disks, t) && !disks.empty() &&
               RegionManager::GetInstance()->GetAvailableRegionCount(disks.back().logicalDisk, available, t) ==
                   StatusCode::Success &&
               DisksImbalanced(disks, available);
    };
    if (noDisks() || !imbalanced())
        return;

    bool first = true;
    while (!restartRequested()) {
        uint16_t leastFree = disks.back().logicalDisk;
        uint16_t mostFree = disks.front().logicalDisk;
        uint32_t z = 0;
        StatusCode sc;
        Entry before;
        {
            // One hold covers both the selection and the copy of the entry, so the copy shows the
            // zone as it was when chosen.
            ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
            sc = zm->SelectZoneUsingDiskWithExclusion(leastFree, mostFree, z);
            if (sc == StatusCode::Success)
                sc = table.RawLookupZone(z, before);
        }
        if (sc != StatusCode::Success) {
            tracef(lmTraceVRBLFlow, "Unable to achieve free space balance over the available disks\n");
            return;
        }
        if (first)
            coutTrace << "Rebalancing free Regions between disks" << std::endl;
        first = false;
        const unsigned int priority = priorityNow("Rebalance");
        unsigned long zone = z;
        RelayoutZone(zone, false, priority, false);
        if (restartRequested())
            break;
        // A relayout that changed nothing would find the same zone again and
        // again: the rebalance goes no further this time.
        Entry after;
        {
            ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
            sc = table.RawLookupZone(z, after);
        }
        if (sc != StatusCode::Success || after.Matches(before)) {
            tracef(lmTraceVRBLFlow, "Rebalance: relayout of Zone %u changed nothing, stopping\n", unsigned(z));
            return;
        }
        if (noDisks() || !imbalanced())
            return;
    }
    // Reached only on a restart request; the other ways out of the loop return directly.
    LM_ERROR("Rebalancing Relayout loop aborting since restart requested\n");
}
