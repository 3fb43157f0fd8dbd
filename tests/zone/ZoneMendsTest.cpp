// Zone table writes that fail part-way: what a failed write leaves in memory,
// in the region manager and in the caller's stripe-lock pointer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "include/DrivePackInfo.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

// Each scenario boots a loaded pack in a death-test child process, provokes a failing zone write
// or a refused lock, and compares the state before and after. The child ends with _Exit(0), and
// the parent test judges only that exit code, so the zone manager singleton booted in one scenario
// never reaches another. The helpers read state under their own locks and trackers, while
// inTransaction runs the changing operations. Baselines have to be taken after the setup and
// before the failure is provoked.
constexpr uint64_t kBigDiskBytes = 10ull << 30;

ZoneManager* zm() { return ZoneManager::GetInstance(); }
ZoneTable& table() { return zm()->GetZoneTable(); }

// Returns a copy, so callers can go on using the entry after the shared table lock is released and
// even after the table's entry has changed.
Entry rawEntry(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    check(table().RawLookupZone(zone, e) == StatusCode::Success, "raw lookup of " + std::to_string(zone));
    return e;
}

bool allocated(uint16_t ld, uint32_t region)
{
    IOTracker t(IOTracker::READ_ONLY);
    bool on = false;
    check(manager()->IsAllocated(ld, region, on, t) == StatusCode::Success, "allocation state");
    return on;
}

// One count per loaded disk, in the order of loadedDisks. Comparing two such vectors also catches
// regions that moved between disks, which an equal total would hide.
std::vector<uint32_t> freeCounts()
{
    std::vector<uint32_t> counts;
    for (uint16_t ld : loadedDisks()) {
        IOTracker t(IOTracker::READ_ONLY);
        uint32_t n = 0;
        check(manager()->GetFreeRegionCount(ld, n, t) == StatusCode::Success, "free count");
        counts.push_back(n);
    }
    return counts;
}

// Commits whatever op dirtied even when op failed, so later checks see the state the failed
// operation really left. The commit's own status is dropped; callers get op's.
template <class Operation>
StatusCode inTransaction(Operation op)
{
    IOTracker t(IOTracker::RW);
    const StatusCode sc = op(t);
    (void)t.commitIfDirty();
    return sc;
}

uint32_t allocateZone()
{
    uint32_t zone = 0;
    const StatusCode sc = inTransaction([&zone](IOTracker& t) { return zm()->AllocateZone(zone, t); });
    check(sc == StatusCode::Success, "AllocateZone: " + sc.Dump());
    return zone;
}

// The next `writes` entry writes reach no copy of the table.
void noCopyTakes(unsigned writes)
{
    const std::string n = std::to_string(writes);
    check(testsupport::runConsoleLine("apiError zt enable ZoneTable0.Bad until " + n) == 0, "arm the primary");
    // This point is armed for twice the count: one entry write arms 1 and 2, three arm 3 and 6.
    check(testsupport::runConsoleLine("apiError zt enable ZoneTable1.WriteRangeFail until " + std::to_string(2 * writes)) == 0,
          "arm the others");
}

// A new zone whose entry reaches no copy gives its regions back and leaves
// no entry in use, whether the entry was added or an unused one was reused.
void childFailedCreationGivesBack()
{
    bootLoaded(true);
    const std::vector<uint32_t> before = freeCounts();
    const uint32_t entries = table().getEntryCount();
    const uint32_t inUse = table().getInUseCount();

    // Armed only after the baselines are read and directly before the call, because the failures
    // are limited to a number of writes.
    noCopyTakes(1);
    uint32_t zone = 0;
    StatusCode sc = inTransaction([&zone](IOTracker& t) { return zm()->AllocateMirrorZone(zone, t); });
    check(sc != StatusCode::Success, "the mirror zone's write failed: " + sc.Dump());
    check(freeCounts() == before, "the placed regions went back");
    check(table().getInUseCount() == inUse, "no entry left in use");
    // The bound is the current entry count, so an entry added by the failed attempt is visited.
    // Entries that existed before are skipped by the first condition: with 2 before and 3 now,
    // only number 2 is looked up.
    for (uint32_t z = 0; z < table().getEntryCount(); ++z)
        check(z < entries || !rawEntry(z).HasFlag(Entry::InUse), "the added entry is not in use");

    // An unused entry reused by all three attempts.
    const uint32_t spare = allocateZone();
    check(inTransaction([spare](IOTracker& t) { return zm()->DeallocateZone(spare, t); }) == StatusCode::Success,
          "released");
    // A fresh baseline, taken once the spare zone has returned its regions. The earlier one
    // belongs to the first half.
    const std::vector<uint32_t> freed = freeCounts();
    // Three failing writes, one for each attempt; with fewer armed, a later attempt could succeed.
    noCopyTakes(3);
    sc = inTransaction([&zone](IOTracker& t) { return zm()->AllocateZone(zone, t); });
    check(sc != StatusCode::Success, "every attempt's write failed: " + sc.Dump());
    check(freeCounts() == freed, "no attempt kept its regions");
    const Entry e = rawEntry(spare);
    check(!e.HasFlag(Entry::InUse) && !e.HasRegions(), "the reused entry unused and empty");
    std::_Exit(0);
}

// Emptying ZoneOne when its emptied entry cannot be written frees nothing:
// the entry still names its regions.
void childFailedZoneOneEmptyKeepsRegions()
{
    bootLoaded(true);
    const uint32_t zone = allocateZone();
    // This snapshot remains the record of the regions after the zone's own entry is emptied, and
    // the loops below rely on it.
    const Entry z = rawEntry(zone);
    // ZoneOne takes over the zone's regions, the zone's entry goes.
    {
        Entry e = rawEntry(1);
        IOTracker t(IOTracker::RW);
        // The exclusive lock covers both updates and the commit. The block must end before the
        // steps below, which take the table lock again through rawEntry.
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
        uint32_t one = 1;
        e.Redundancy = z.GetRedundancy();
        for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
            e.LogicalDisk[i] = z.LogicalDisk[i].get();
            e.RegionNumber[i] = z.RegionNumber[i].get();
        }
        // Zone 1 is written before the old entry is emptied, so some entry names the regions at
        // every moment. Both updates share one tracker and are committed together.
        check(table().UpdateZoneTableEntry(one, e, t) == StatusCode::Success, "zone 1 written");
        uint32_t gone = zone;
        Entry empty;
        empty.ZoneNumber = zone;
        check(table().UpdateZoneTableEntry(gone, empty, t) == StatusCode::Success, "the zone's entry emptied");
        check(t.commitIfDirty() == StatusCode::Success, "committed");
    }
    const std::vector<uint32_t> before = freeCounts();
    // Read-only mode makes the entry write fail with ReadOnlyMode. It is switched off again right
    // after the call, since the later EmptyZoneOne has to write.
    table().setReadOnly(true);
    const StatusCode sc = inTransaction([](IOTracker& t) { return zm()->EmptyZoneOne(t); });
    table().setReadOnly(false);
    check(sc == StatusCode::ReadOnlyMode, "the write's status: " + sc.Dump());
    check(freeCounts() == before, "no region given back");
    check(rawEntry(1).HasRegions(), "ZoneOne still names its regions");
    for (uint32_t i = 0; i < z.GetRegionCount() && i < Entry::MaxSlots; ++i)
        check(allocated(z.LogicalDisk[i].get(), z.RegionNumber[i].get()), "every region still allocated");

    // The same call with writing allowed: the entry kept by the failed attempt is still enough to
    // find and free every region.
    check(inTransaction([](IOTracker& t) { return zm()->EmptyZoneOne(t); }) == StatusCode::Success, "emptied");
    check(!rawEntry(1).HasRegions(), "ZoneOne holds nothing");
    for (uint32_t i = 0; i < z.GetRegionCount() && i < Entry::MaxSlots; ++i)
        check(!allocated(z.LogicalDisk[i].get(), z.RegionNumber[i].get()), "every region given back");
    std::_Exit(0);
}

// A refused stripe lock leaves either nothing or its own array in the
// caller's pointer, never what the caller had there.
void childRefusedLockLeavesDeletable()
{
    bootLoaded(true);
    const uint32_t zone = allocateZone();
    const uint64_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    struct Refusal
    {
        const char* name;
        unsigned long zone;
        unsigned long offset;
        unsigned long length;
    };
    // The second request starts 512 before the zone's end and asks for 1024, so it runs 512 past
    // it.
    const Refusal refusals[] = {
        {"no such zone", 5000, 0, 512},
        {"past the zone's end", zone, static_cast<unsigned long>(zoneSize - 512), 1024},
    };
    for (const Refusal& r : refusals) {
        IOTracker t(IOTracker::READ_ONLY);
        // A stack array serves as a recognisable old value. It must never reach delete[], so the
        // check that the pointer was replaced comes before the delete, which accepts null as well
        // as a heap array.
        CacheTrackerObject* mark[1] = {};
        CacheTrackerObject** locks = mark;
        check(zm()->LockStripe(r.zone, r.offset, r.length, locks, t) != StatusCode::Success,
              std::string(r.name) + ": refused");
        check(locks != mark, std::string(r.name) + ": the caller's value replaced");
        delete[] locks;
    }
    std::_Exit(0);
}

class ZoneMendsTest : public packtest::SharedRootTest
{
protected:
    ZoneMendsTest() : SharedRootTest(kRootVariable, "zmd") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        // Three images of 10 GiB each, created before the child boots the pack from them.
        createImages({0u, 1u, 2u}, kBigDiskBytes);
    }
};

}  // namespace

TEST_F(ZoneMendsTest, ANewZoneWhoseEntryReachesNoCopyGivesItsRegionsBack)
{
    EXPECT_EXIT(childFailedCreationGivesBack(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneMendsTest, ZoneOneKeepsItsRegionsWhenItsEmptiedEntryCannotBeWritten)
{
    EXPECT_EXIT(childFailedZoneOneEmptyKeepsRegions(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneMendsTest, ARefusedStripeLockLeavesAValueTheCallerCanDelete)
{
    EXPECT_EXIT(childRefusedLockLeavesDeletable(), ::testing::ExitedWithCode(0), "");
}
