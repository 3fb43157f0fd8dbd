// The zone manager's pack load on a pack of three disks: a new pack's zone
// table with zones 0 and 1 kept over a restart, zone 1's leftover regions
// given back at load, the zone flags set and read through the table, and the
// scan that marks dual-parity zones for relayout.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneTestSupport.h"
#include "pack/DiskPackManager.h"
#include "sim/SataDriver.h"
#include "sim/SataFaults.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonetest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

// Runs the zone manager in child processes, one boot per child, and checks the zone table each
// boot leaves. The children of one test share the disk images under its root, so a child that
// boots without clearing sees what the previous one stored. Values that must cross a boot, such as
// zone and region numbers, travel in note files. Children whose table changes are looked at after
// a restart call settle() before they leave. A child leaves through std::_Exit(0), and the parent
// test asks for that exit code, so the children must run in the order their test lists them.
constexpr const char* kZoneRootVariable = "OVU_ZONE_MANAGER_TEST_ROOT";

// The root variable must be set before this is called, since a std::string cannot be built from a
// null getenv result.
std::string zoneNote(const char* name) { return std::string(std::getenv(kZoneRootVariable)) + "/" + name; }

// The start-up's console lines reach the child's standard error, where the
// death test's pattern finds them.
// holdRebuilds: no rebuild is queued (the load's included), for synthetic
// zones a rebuild would relay out.
void bootZones(bool clearDisk, bool holdRebuilds = false)
{
    packtest::bootOnRoot(std::getenv(kZoneRootVariable), clearDisk, [holdRebuilds] {
        if (holdRebuilds)
            LayoutManager::GetInstance()->setRelayoutInProgress(true);
    });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
}

// The text serves both as a failure message and as a value compared across boots. A used slot is
// written as slot=disk:region, so slot 3 on disk 2 with region 17 gives " 3=2:17"; a slot whose
// region number is 0 is left out.
std::string describe(const Entry& e)
{
    std::ostringstream s;
    // std::hex stays in force on a stream, so std::dec has to follow or the slot, disk and region
    // numbers would come out in hex as well.
    s << e.GetRedundancy() << " " << std::hex << e.Flags.get() << std::dec;
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i)
        if (e.RegionNumber[i].get() != 0)
            s << " " << i << "=" << e.LogicalDisk[i].get() << ":" << e.RegionNumber[i].get();
    return s.str();
}

// Zone 0 mirrored metadata on two disks, each copy's 24 regions on one disk;
// zone 1 in use without a region.
void checkReservedZones()
{
    const Entry zero = rawEntry(0);
    check(zero.GetRedundancy() == Entry::Mirrored, "zone 0 mirrored: " + describe(zero));
    check(zero.Flags.get() == (Entry::InUse | Entry::InitializationComplete | Entry::Metadata | Entry::MirrorOnly),
          "zone 0's flags: " + describe(zero));
    check(zero.GetRegionCount() == 48, "48 regions");
    std::set<uint16_t> disks;
    // Copy 0 takes slots 0 to 23 and copy 1 takes slots 24 to 47. The first slot of each copy
    // names the disk that its other 23 slots must match.
    for (uint32_t copy = 0; copy < 2; ++copy) {
        const uint16_t ld = zero.LogicalDisk[copy * 24].get();
        for (uint32_t i = copy * 24; i < copy * 24 + 24; ++i)
            check(zero.LogicalDisk[i].get() == ld && zero.RegionNumber[i].get() != 0 &&
                      allocated(ld, zero.RegionNumber[i].get()),
                  "a copy's regions allocated on one disk: " + describe(zero));
        disks.insert(ld);
    }
    // A set keeps equal disk numbers once, so if both copies sat on the same disk its size would
    // be 1.
    check(disks.size() == 2, "the copies on two disks: " + describe(zero));
    for (uint32_t i = 48; i < Entry::MaxSlots; ++i)
        check(zero.RegionNumber[i].get() == 0, "no third copy");

    const Entry one = rawEntry(1);
    check(one.HasFlag(Entry::InUse) && !one.HasRegions(), "zone 1 in use and empty: " + describe(one));
    // Disk numbers are checked along with region numbers, so a slot that kept its disk after
    // losing its region is caught too.
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i)
        check(one.LogicalDisk[i].get() == 0 && one.RegionNumber[i].get() == 0, "zone 1's slots empty");
    check(table().getEntryCount() == 2, "two entries");
}

void childNewPack()
{
    bootZones(true);
    checkReservedZones();
    check(zm()->packLoaded(), "pack loaded");

    IOTracker t(IOTracker::READ_ONLY);
    struct Valid
    {
        // Wider than 32 bits on purpose: 0x100000000 cut down to 32 bits would be 0, a valid zone,
        // so the last row passes only if the whole number is looked at.
        unsigned long zone;
        StatusCode status;
    } valid[] = {{0, StatusCode::Success},
                 {1, StatusCode::Success},
                 {2, StatusCode::InvalidZoneNumber},
                 {0x100000000ul, StatusCode::InvalidZoneNumber}};
    for (Valid& v : valid)
        check(zm()->CheckZoneValid(v.zone, t) == v.status, "CheckZoneValid " + std::to_string(v.zone));
    // Starts at a wrong value, so a call that reports success without filling in the count fails
    // the check. The expected 1 is zone 0 alone.
    unsigned long count = 99;
    check(zm()->GetAllocatedZoneCount(count) == StatusCode::Success && count == 1, "zone 1 without regions not counted");
    // childRestart compares this text with its own, so zone 0 must keep the very same disks and
    // regions, not just an equally valid layout.
    writeNote(zoneNote("zone0"), describe(rawEntry(0)));
    settle();
    std::_Exit(0);
}

void childRestart()
{
    bootZones(false);
    checkReservedZones();
    check(describe(rawEntry(0)) == readNote(zoneNote("zone0")), "zone 0 as it was made");
    std::_Exit(0);
}

// A relayout cut short leaves regions in zone 1; the next load gives back the
// ones no other zone holds and empties the entry.
void childLeaveRegionsInZoneOne()
{
    // Builds the leftover state by hand: two regions are allocated on one disk and entered in
    // slots 0 and 1 of zone 1, whose other slots are still empty from the new pack.
    bootZones(true);
    const uint16_t ld = loadedDisks().front();
    uint32_t regions[2] = {};
    IOTracker t(IOTracker::RW);
    {
        // Allocation and entry update happen under one exclusive hold of the table lock and go
        // through one tracker. The commit comes after the block has released that hold.
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
        check(manager()->AllocateRegions(ld, 2, regions, false, t) == StatusCode::Success, "two regions");
        uint32_t one = 1;
        Entry e;
        check(table().RawLookupZone(one, e) == StatusCode::Success, "zone 1");
        e.Redundancy = Entry::Mirrored;
        for (uint32_t i = 0; i < 2; ++i) {
            e.LogicalDisk[i] = ld;
            e.RegionNumber[i] = regions[i];
        }
        check(table().UpdateZoneTableEntry(one, e, t) == StatusCode::Success, "zone 1 written");
    }
    check(t.commitIfDirty() == StatusCode::Success, "committed");
    // Disk first, then the two regions, separated by spaces; childZoneOneFreedAtLoad extracts them
    // in this order.
    writeNote(zoneNote("held"), std::to_string(ld) + " " + std::to_string(regions[0]) + " " + std::to_string(regions[1]));
    settle();
    std::_Exit(0);
}

void childZoneOneFreedAtLoad()
{
    // This load is the step under test. The checks below look at both sides of it: the regions are
    // no longer allocated, and the entry has lost them but is still in use.
    bootZones(false);
    std::istringstream held(readNote(zoneNote("held")));
    uint16_t ld = 0;
    uint32_t a = 0, b = 0;
    held >> ld >> a >> b;
    check(!allocated(ld, a) && !allocated(ld, b), "zone 1's regions given back");
    check(!rawEntry(1).HasRegions() && rawEntry(1).HasFlag(Entry::InUse), "zone 1 empty and in use");
    std::_Exit(0);
}

// Each flag setter changes only its flag of a user zone and persists it; a
// write the table refuses leaves the old value. (Zone 0's flags are set again
// by the zone-0 info table at every load.)
struct FlagCase
{
    const char* name;
    // Setter and getter take the zone number by non-const reference, so callers need a variable
    // and cannot pass a literal.
    void (ZoneManager::*set)(unsigned long&, IOTracker&, bool);
    bool (ZoneManager::*get)(unsigned long&, IOTracker&);
    Entry::ZoneFlags flag;
    // Text looked for on the console when the table refuses the write; the setter returns nothing,
    // so its failure shows only there.
    const char* failure;
};
const FlagCase kFlagCases[] = {
    {"Metadata", &ZoneManager::SetMetadata, &ZoneManager::IsMetadata, Entry::Metadata,
     "ZM: SetMetadata of Zone failed - StatusCode::ReadOnlyMode"},
    {"MirrorOnly", &ZoneManager::SetMirrorOnly, &ZoneManager::IsMirrorOnly, Entry::MirrorOnly,
     "SetMirror: SetMirrorOnly of new Zone failed - StatusCode::ReadOnlyMode"},
};

void childFlags()
{
    bootZones(true);
    uint32_t allocated = 0;
    {
        IOTracker t(IOTracker::RW);
        check(zm()->AllocateZone(allocated, t) == StatusCode::Success, "a user zone");
        check(t.commitIfDirty() == StatusCode::Success, "committed");
    }
    unsigned long zone = allocated;
    // Each pass sets the flag for real, then tries to clear it while the table is read-only. Both
    // flags therefore end up set, which is what childFlagsKept expects after the restart.
    for (const FlagCase& c : kFlagCases) {
        {
            IOTracker t(IOTracker::READ_ONLY);
            check(!(zm()->*c.get)(zone, t), std::string(c.name) + " clear on a new zone");
        }
        const uint32_t before = rawEntry(allocated).Flags.get();
        IOTracker t(IOTracker::RW);
        (zm()->*c.set)(zone, t, true);
        check(t.commitIfDirty() == StatusCode::Success, "committed");
        // The whole flag word is compared, so a setter that touched another bit fails. On the
        // second pass the old value already contains Metadata, which shows that setting MirrorOnly
        // leaves it alone.
        check(rawEntry(allocated).Flags.get() == (before | uint32_t(c.flag)), std::string(c.name) + " alone set");

        std::string traced;
        {
            // The capture has to be alive before the setter prints, and its text is taken before
            // the block ends. Read-only mode is also switched off inside the block, because the
            // next pass needs a write that succeeds.
            testsupport::ConsoleCapture capture;
            table().setReadOnly(true);
            IOTracker r(IOTracker::RW);
            (zm()->*c.set)(zone, r, false);
            r.commitIfDirty();
            table().setReadOnly(false);
            traced = capture.text();
        }
        check(traced.find(c.failure) != std::string::npos, "the failure traced: " + traced);
        IOTracker q(IOTracker::READ_ONLY);
        // The refused call asked for false, so a getter that still answers true shows that the
        // value in memory was not changed ahead of the failed write.
        check((zm()->*c.get)(zone, q), std::string(c.name) + " still set after the refused write");
    }
    IOTracker q(IOTracker::READ_ONLY);
    unsigned long one = 1, missing = 70;
    check(!zm()->IsMetadata(one, q) && !zm()->IsMirrorOnly(one, q), "zone 1 is neither");
    check(!zm()->IsMetadata(missing, q) && !zm()->IsMirrorOnly(missing, q), "a zone not in the table is neither");
    writeNote(zoneNote("flags"), std::to_string(allocated));
    settle();
    std::_Exit(0);
}

void childFlagsKept()
{
    bootZones(false);
    IOTracker q(IOTracker::READ_ONLY);
    unsigned long zone = std::stoul(readNote(zoneNote("flags")));
    check(zm()->IsMetadata(zone, q) && zm()->IsMirrorOnly(zone, q),
          "both flags kept over the restart: " + describe(rawEntry(uint32_t(zone))));
    std::_Exit(0);
}

// Entries of each kind the scan tells apart, written to the table; their numbers.
struct ScanZones
{
    // Named for the state expected after the scan: this zone goes in as DRStripe5 without
    // RelayoutNeeded and should come out with it. The mirrored zone goes in without the flag too
    // and should stay that way.
    uint32_t marked;
    uint32_t alreadyMarked;
    uint32_t mirrored;
};

ScanZones addScanZones()
{
    ScanZones z{};
    IOTracker t(IOTracker::RW);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
        // The entry's zone number is read back after InsertEntry and then used for the write to
        // the table. No region is ever assigned, which is why the callers boot with rebuilds held.
        auto add = [&](Entry::RedundancyType type, bool relayout) {
            Entry e;
            e.Redundancy = type;
            e.SetFlag(Entry::InUse, true);
            e.SetFlag(Entry::InitializationComplete, true);
            e.SetFlag(Entry::RelayoutNeeded, relayout);
            check(table().InsertEntry(e, t) == StatusCode::Success, "inserted");
            uint32_t n = e.ZoneNumber.get();
            check(table().UpdateZoneTableEntry(n, e, t) == StatusCode::Success, "written");
            return n;
        };
        z.marked = add(Entry::DRStripe5, false);
        z.alreadyMarked = add(Entry::DRStripe5, true);
        z.mirrored = add(Entry::Mirrored, false);
    }
    check(t.commitIfDirty() == StatusCode::Success, "committed");
    return z;
}

// The load again on the running system, with the layout that asks for the scan.
std::string reloadWithScan()
{
    // Has to be set before LoadDiskPack, which decides during the load whether to scan. The
    // capture also starts before the load, so the caller can search the returned text for the
    // scan's messages.
    DiskPackManager::GetInstance()->diskInfo.globalDis.layout = 25;
    testsupport::ConsoleCapture capture;
    const StatusCode sc = zm()->LoadDiskPack();
    check(sc == StatusCode::Success, "reload: " + sc.Dump());
    return capture.text();
}

void childScanPrepare()
{
    // Rebuilds are held from the boot on, because one of the zones added next already asks for a
    // relayout and has no regions to move.
    bootZones(true, true);
    const ScanZones z = addScanZones();
    writeNote(zoneNote("scan"), std::to_string(z.marked) + " " + std::to_string(z.alreadyMarked) + " " +
                                    std::to_string(z.mirrored));
    settle();
    std::_Exit(0);
}

ScanZones scanZones()
{
    // Reads the numbers in the order written by childScanPrepare and childRewriteBetweenPatches; a
    // change to the note's format has to be made in all three places.
    std::istringstream n(readNote(zoneNote("scan")));
    ScanZones z{};
    n >> z.marked >> z.alreadyMarked >> z.mirrored;
    return z;
}

void childScan()
{
    bootZones(false, true);
    const ScanZones z = scanZones();
    // The boot above has already loaded the pack once; the scan runs in this second load, within
    // the same process.
    const std::string out = reloadWithScan();
    check(out.find("Start the Scan for DRStrip5 zones") != std::string::npos, "the scan ran: " + out);
    check(rawEntry(z.marked).HasFlag(Entry::RelayoutNeeded), "the DRStripe5 zone marked");
    check(rawEntry(z.alreadyMarked).HasFlag(Entry::RelayoutNeeded), "the marked one stays marked");
    check(!rawEntry(z.mirrored).HasFlag(Entry::RelayoutNeeded), "other types untouched");
    check(!rawEntry(0).HasFlag(Entry::RelayoutNeeded) && !rawEntry(1).HasFlag(Entry::RelayoutNeeded),
          "the reserved zones skipped");
    check(!DiskPackManager::GetInstance()->isDRStrip5FixNeeded(), "the layout number moved on");
    {
        // Writes another zone's entry back unchanged after the scan. childScanKept then shows that
        // the scan's mark survives a later entry update as well as the restart.
        Entry e = rawEntry(z.alreadyMarked);
        IOTracker t(IOTracker::RW);
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
            uint32_t n = z.alreadyMarked;
            check(table().UpdateZoneTableEntry(n, e, t) == StatusCode::Success, "neighbour rewritten");
        }
        check(t.commitIfDirty() == StatusCode::Success, "committed");
    }
    settle();
    std::_Exit(0);
}

void childScanKept()
{
    // Held: the marked zones have no regions, a relayout would only read errors.
    bootZones(false, true);
    const ScanZones z = scanZones();
    // This is a new process, so the flag can only have come from what the earlier child stored on
    // the disks.
    check(rawEntry(z.marked).HasFlag(Entry::RelayoutNeeded), "the mark reached the table copies");
    check(!rawEntry(z.mirrored).HasFlag(Entry::RelayoutNeeded), "the other zone unmarked");
    check(!DiskPackManager::GetInstance()->isDRStrip5FixNeeded(), "no scan needed any more");
    std::_Exit(0);
}

// A journalled patch, a whole-table rewrite right after it and a patch right
// after the rewrite: each reaches the disk, whatever the spill order.
void updateAndCommit(uint32_t zone, bool mark)
{
    // Starts from the current entry, so RelayoutNeeded is the only thing that changes. The read
    // comes before the exclusive hold because rawEntry takes the table lock itself.
    Entry e = rawEntry(zone);
    e.SetFlag(Entry::RelayoutNeeded, mark);
    IOTracker t(IOTracker::RW);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
        check(table().UpdateZoneTableEntry(zone, e, t) == StatusCode::Success, "patched");
    }
    check(t.commitIfDirty() == StatusCode::Success, "committed");
}

void childRewriteBetweenPatches()
{
    // Held: the zones have no regions, a rebuild would relay them out.
    bootZones(true, true);
    const ScanZones z = addScanZones();
    writeNote(zoneNote("scan"), std::to_string(z.marked) + " " + std::to_string(z.alreadyMarked) + " " +
                                    std::to_string(z.mirrored));
    // First of three writes, each flipping a flag from what addScanZones stored: mirrored goes
    // from clear to set, marked from clear to set, and alreadyMarked from set to clear. A write
    // that is lost leaves its zone's old value for childRewriteKept to find.
    updateAndCommit(z.mirrored, true);
    // The entry is read before the table is held: the read takes it shared.
    uint32_t n = z.marked;
    Entry e = rawEntry(n);
    e.SetFlag(Entry::RelayoutNeeded, true);
    IOTracker t(IOTracker::RW);
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&table().eZoneTableLock);
        // Changes memory only, so this mark reaches the disks through the whole-table writes below
        // and not through a patch of its own.
        check(table().UpdateZoneTableEntryInMemory(n, e) == StatusCode::Success, "marked in memory");
        for (uint32_t copy = 0; copy < ZoneTable::CopyCount; ++copy)
            check(table().WriteZoneTable(copy, t) == StatusCode::Success, "copy rewritten");
    }
    t.commit();
    // The rewrite above stored this zone with its flag still set. If that rewrite took effect
    // after this patch, the flag would be back after the restart.
    updateAndCommit(z.alreadyMarked, false);
    settle();
    std::_Exit(0);
}

void childRewriteKept()
{
    bootZones(false, true);
    const ScanZones z = scanZones();
    check(rawEntry(z.mirrored).HasFlag(Entry::RelayoutNeeded), "the patch before the rewrite kept");
    check(rawEntry(z.marked).HasFlag(Entry::RelayoutNeeded), "the rewrite kept");
    check(!rawEntry(z.alreadyMarked).HasFlag(Entry::RelayoutNeeded), "the patch after the rewrite kept");
    std::_Exit(0);
}

// When the table copies cannot all be rewritten, the layout number stays, so
// the next load scans again.
void childScanWriteFails()
{
    bootZones(false, true);
    const ScanZones z = scanZones();
    uint16_t ld = 0;
    uint32_t region = 0;
    // The fault is added only after the boot, so the first load works normally and just the reload
    // meets it. The copy's disk is turned into a slot because faults are added per slot.
    check(table().getCopyLocation(0, ld, region), "the primary copy's place");
    uint16_t slot = 0;
    {
        IOTracker t(IOTracker::READ_ONLY);
        check(DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) == StatusCode::Success, "its slot");
    }
    SataFault fault;
    fault.op = SATA_OP_WRITE;
    fault.hasRange = true;
    fault.lba = RegionManager::calcOnDiskLBA(manager()->FindLogicalDisk(ld), region, 0);
    // Covers the whole region that holds copy 0, so a table write fails wherever in the region it
    // lands.
    fault.count = kRegionSectors;
    fault.result = SATA_MEDIA_ERROR;
    std::string error;
    check(SataDriver::instance().addFault(slot, fault, error), error);
    const std::string out = reloadWithScan();
    // The failed write does not undo the mark in memory; what must not happen is the layout number
    // moving on, since that would end the scanning with a copy left unwritten.
    check(rawEntry(z.marked).HasFlag(Entry::RelayoutNeeded), "the zone marked in memory");
    check(DiskPackManager::GetInstance()->isDRStrip5FixNeeded(), "the layout number kept for another scan: " + out);
    check(out.find("the scan runs again at the next load") != std::string::npos, "said so: " + out);
    std::_Exit(0);
}

class ZoneManagerTest : public packtest::SharedRootTest
{
protected:
    ZoneManagerTest() : SharedRootTest(kZoneRootVariable, "zmg") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kDiskBytes);
        // Points the second variable at the same root, so helpers that read either one find this
        // test's images. The children inherit it through the environment.
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        SharedRootTest::TearDown();
    }
};

TEST_F(ZoneManagerTest, ANewPackGetsMirroredMetadataZoneZeroAndAnEmptyZoneOneKeptOverARestart)
{
    // The pattern also fixes the order: zone 0 is created before zone 1, with any output, line
    // breaks included, in between. An empty pattern, as in the next line, accepts any output and
    // leaves only the exit code to count.
    EXPECT_EXIT(childNewPack(), ::testing::ExitedWithCode(0), "Creating ZoneZero(.|\n)*Creating ZoneOne");
    EXPECT_EXIT(childRestart(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneManagerTest, RegionsLeftInZoneOneAreGivenBackAtLoad)
{
    EXPECT_EXIT(childLeaveRegionsInZoneOne(), ::testing::ExitedWithCode(0), "");
    // Requiring the message shows that the load itself found the leftover regions and freed them.
    EXPECT_EXIT(childZoneOneFreedAtLoad(), ::testing::ExitedWithCode(0), "Freeing ZoneOne regions");
}

TEST_F(ZoneManagerTest, FlagChangesPersistAndARefusedWriteKeepsTheOldValue)
{
    EXPECT_EXIT(childFlags(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childFlagsKept(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneManagerTest, TheDualParityScanMarksOnlyUnmarkedDRStripe5ZonesAndMovesTheLayoutOn)
{
    EXPECT_EXIT(childScanPrepare(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childScan(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childScanKept(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneManagerTest, ATableRewriteBetweenJournalledPatchesKeepsAllThreeOverARestart)
{
    EXPECT_EXIT(childRewriteBetweenPatches(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRewriteKept(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneManagerTest, AScanWhoseTableRewriteFailsKeepsTheLayoutNumber)
{
    // Prepares its own zones, since SetUp creates the images for each test and nothing carries
    // over from the previous scan test.
    EXPECT_EXIT(childScanPrepare(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childScanWriteFails(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
