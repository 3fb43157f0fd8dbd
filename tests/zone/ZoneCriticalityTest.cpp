// Which disks the pack cannot lose and which zones have lost redundancy, the
// taking of a failed region out of its zone, and disk errors turned into
// table repairs and patches, on a pack of three disks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataTestSupport.h"
#include "buffers/DataWindow.h"
#include "sim/SataDriver.h"
#include "zone/LayoutManager.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

// Runs every case in a child process that boots a pack of three disks, allocates zones through the
// console, and leaves with exit code 0 when its checks are done. The fixture prepares the root
// directory and the disk images in the parent; the child finds them through the environment. The
// cases either rewrite zone entries in memory and ask the zone manager for its verdict, or provoke
// a failure and look at the table, the allocation state and the posted messages afterwards. The
// pack is a set of process-wide singletons, so a child per case keeps one case's damage from
// reaching the next.
constexpr const char* kZoneRootVariable = "OVU_ZONE_CRIT_TEST_ROOT";
// 10 GiB. The ull suffix is needed: 10 << 30 does not fit a 32-bit int.
constexpr uint64_t kBigDiskBytes = 10ull << 30;

ZoneManager* zm() { return ZoneManager::GetInstance(); }
ZoneTable& table() { return zm()->GetZoneTable(); }

// The zones allocated follow zone 1, which is in use as well: bootZones(1) adds zone 2 and
// bootZones(3) adds zones 2 to 4. The cases rely on these numbers.
void bootZones(uint32_t zones)
{
    packtest::bootOnRoot(std::getenv(kZoneRootVariable), true);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    // The cases look at the hand-over of failed regions alone: no repair acts on it.
    LayoutManager::GetInstance()->Shutdown();
    check(loadedDisks() == std::vector<uint16_t>{0, 1, 2}, "logical disks 0, 1 and 2");
    std::string out;
    const std::string line = "alloczones " + std::to_string(zones);
    check(testsupport::runConsoleLine(line.c_str(), &out) == 0, "alloczones: " + out);
}

// Returns a copy taken under the shared table lock, so an entry read before a failure can still be
// compared with the table after it. A zone that is not in use fails the check.
Entry lookup(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    check(table().LookupZone(zone, e) == StatusCode::Success, "zone " + std::to_string(zone) + " in use");
    return e;
}

// The entry in memory only: what the scans read.
void putInMemory(uint32_t zone, const Entry& e) { zonedatatest::replaceZone(zone, e); }

// Bit n stands for logical disk n, so 0b110 means that disks 1 and 2 cannot be lost. Each disk is
// asked about separately.
uint32_t criticalBitmap()
{
    IOTracker t(IOTracker::READ_ONLY);
    uint32_t bits = 0;
    for (uint16_t ld : {0, 1, 2})
        if (zm()->IsCriticalDisk(ld, true, t))
            bits |= 1u << ld;
    return bits;
}

bool allocated(uint16_t ld, uint32_t region)
{
    IOTracker t(IOTracker::READ_ONLY);
    bool on = false;
    check(manager()->IsAllocated(ld, region, on, t) == StatusCode::Success, "allocation state");
    return on;
}

uint32_t availableCount(uint16_t ld)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint32_t n = 0;
    check(manager()->GetAvailableRegionCount(ld, n, t) == StatusCode::Success, "available count");
    return n;
}

// The tracker is read-only and is not committed here, yet the callers see the changed entry in
// their next lookup.
StatusCode mark(uint32_t zone, uint32_t offset, uint32_t copy)
{
    IOTracker t(IOTracker::READ_ONLY);
    return zm()->MarkRegionUnusable(zone, offset, copy, t);
}

// Copy 0 gives the data region's slot; any other value gives the primary redundancy's, so this
// cannot locate a second redundancy copy. ZM_UnusableRegion passes too, since a slot may be
// located after its region has been taken out.
uint32_t slotOf(const Entry& e, uint32_t offset, uint32_t copy)
{
    uint32_t slot = 0;
    const StatusCode sc = copy == 0 ? e.CalculateDataRegion(offset, slot) : e.CalculatePrimaryRedundancyRegion(offset, slot);
    check(sc == StatusCode::Success || sc == StatusCode::ZM_UnusableRegion, "slot located");
    return slot;
}

// A zone of the given type over the disks of its slot groups, some slots empty.
struct CriticalCase
{
    const char* what;
    Entry::RedundancyType type;
    // Zone 2 in all rows but the last, which uses zone 1 because its entry must not affect the
    // answer.
    uint32_t zone;
    // The logical disk of each group of slots (24 a group for the mirrored
    // types, 12 a column for HStripe3).
    std::vector<uint16_t> groups;
    // Slot indexes, not rows. In a mirrored type slot 24 is row 0 of the second copy, and slot 49
    // is row 1 of the third.
    std::vector<uint32_t> emptySlots;
    // The expected criticalBitmap() with this entry in the table.
    uint32_t critical;
};

void childCriticalityTable()
{
    bootZones(1);
    const Entry original = lookup(2);
    check(criticalBitmap() == 0, "an intact pack has no critical disk");
    IOTracker t(IOTracker::READ_ONLY);
    check(!zm()->DegradedZones(t) && !zm()->IsDoubleDegraded(t), "nothing degraded");

    // A disk is critical when a row would lose its data without it. In the stripe, losing slot 0
    // on disk 0 leaves row 0 with slots 12 and 24, on disks 1 and 2, both needed: 0b110. With
    // three copies, losing 24 and 48 leaves row 0 only slot 0 on disk 0. Losing 24 and 49 instead
    // leaves two copies in row 0 (slots 0, 48) and two in row 1 (slots 1, 25), so no disk is
    // critical.
    const CriticalCase cases[] = {
        {"stripe intact", Entry::HStripe3, 2, {0, 1, 2}, {}, 0},
        {"stripe column lost in row 0", Entry::HStripe3, 2, {0, 1, 2}, {0}, 0b110},
        {"mirror copy lost", Entry::Mirrored, 2, {0, 1}, {24}, 0b001},
        {"three copies, one lost", Entry::Mirrored3, 2, {0, 1, 2}, {24}, 0},
        {"three copies, two lost in one row", Entry::Mirrored3, 2, {0, 1, 2}, {24, 48}, 0b001},
        {"three copies, two lost in different rows", Entry::Mirrored3, 2, {0, 1, 2}, {24, 49}, 0},
        {"self mirrored", Entry::SelfMirrored, 2, {2, 2}, {}, 0b100},
        {"no redundancy", Entry::None, 2, {1}, {}, 0b010},
        {"zone one never counts", Entry::SelfMirrored, 1, {2, 2}, {}, 0},
    };
    const Entry one = lookup(1);
    for (const CriticalCase& c : cases) {
        // Starting from the zone's real entry keeps the fields the case does not set, such as its
        // flags.
        Entry e = c.zone == 1 ? one : original;
        e.Redundancy = c.type;
        const uint32_t per = c.type == Entry::HStripe3 ? 12 : 24;
        for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
            const uint32_t g = i / per;
            e.LogicalDisk[i] = g < c.groups.size() ? c.groups[g] : 0;
            // Region number 0 marks an empty slot, so the made-up numbers start at 100. Slot 24 of
            // the stripe is in group 24 / 12 = 2 and becomes disk 2, region 124. Slots past the
            // last group are left empty.
            e.RegionNumber[i] = g < c.groups.size() ? 100 + i : 0;
        }
        for (uint32_t s : c.emptySlots)
            e.RegionNumber[s] = 0;
        putInMemory(c.zone, e);
        check(criticalBitmap() == c.critical,
              std::string(c.what) + ": critical " + std::to_string(criticalBitmap()));
        // Degraded and critical are separate answers: the self-mirrored and unprotected rows have
        // critical disks but no empty slot, and three copies with one lost is degraded without a
        // critical disk.
        const bool degraded = !c.emptySlots.empty();
        check(zm()->DegradedZones(t) == degraded, std::string(c.what) + ": degraded scan");
        uint32_t z = c.zone;
        check(zm()->IsDegraded(z, t) == (degraded && c.zone != 1), std::string(c.what) + ": IsDegraded");
        // Put back before the next row, because the scans cover the whole table and a leftover
        // entry would add its own critical disks. The override checks after the loop also need an
        // intact table.
        putInMemory(c.zone, c.zone == 1 ? one : original);
    }

    // The test-only override is consulted first and adds to the table's answer.
    zm()->setCriticalDisks(1u << 1);
    check(criticalBitmap() == 0b010, "override");
    zm()->setCriticalDisks(0);
    check(criticalBitmap() == 0, "override cleared");
    check(!zm()->AllOtherDisksCritical(0, t), "never with three disks");
    // Ends the child at once, without static destructors or exit handlers; the parent's
    // EXPECT_EXIT looks for this code.
    std::_Exit(0);
}

void childDegradedCounts()
{
    bootZones(3);
    IOTracker t(IOTracker::READ_ONLY);
    // Starts at a wrong value, so that the zero checked next has to come from the call.
    uint32_t count = 99;
    check(zm()->GetDegradedZoneCount(count, t) == StatusCode::Success && count == 0, "none degraded");
    // Zone 3, between them, stays intact, so a count of 2 shows that zones are judged one by one.
    for (uint32_t zone : {2u, 4u}) {
        Entry e = lookup(zone);
        e.RegionNumber[5] = 0;
        putInMemory(zone, e);
    }
    check(zm()->GetDegradedZoneCount(count, t) == StatusCode::Success && count == 2, "two degraded");
    check(zm()->DegradedZones(t), "degraded scan");
    // Dual redundancy is not asked for: nothing is double degraded.
    check(zm()->GetDoubleDegradedZoneCount(count, t) == StatusCode::Success && count == 0, "none double");
    check(!zm()->IsDoubleDegraded(t), "no double");
    zm()->setDualRedundancyOption(true);
    // Single-parity zones short of a second copy, and two of them losing a region.
    check(zm()->GetDoubleDegradedZoneCount(count, t) == StatusCode::Success && count == 2,
          "double degraded with dual redundancy asked: " + std::to_string(count));
    check(zm()->IsDoubleDegraded(t), "double");
    // Switched off first, so that the override alone accounts for the next answer.
    zm()->setDualRedundancyOption(false);
    zm()->setDoubleDegraded(true);
    check(zm()->IsDoubleDegraded(t), "override");
    zm()->setDoubleDegraded(false);
    uint32_t unused = 40;
    check(!zm()->IsDegraded(unused, t), "a zone not in the table");
    std::_Exit(0);
}

// The refusals come first, while the zone is still whole, and the message count at the end covers
// them too: one message in all, from the one mark that succeeded.
void childMarkRegionUnusable()
{
    bootZones(2);
    const Entry before = lookup(2);
    const uint32_t slot = slotOf(before, 0, 0);
    const uint16_t ld = before.LogicalDisk[slot];
    const uint32_t region = before.RegionNumber[slot];
    // Read after the zone has its regions, so the later drop by one comes from the marking and not
    // from the allocation.
    const uint32_t avail = availableCount(ld);

    check(mark(2, 0, 3) == StatusCode::InternalError, "unknown copy");
    check(mark(2, 0, 2) == StatusCode::InternalError, "single parity has no second copy");
    check(mark(40, 0, 0) == StatusCode::InvalidZoneNumber, "a zone not in use");
    table().setReadOnly(true);
    check(mark(2, 0, 0) == StatusCode::ReadOnlyMode, "read-only table");
    table().setReadOnly(false);

    check(mark(2, 0, 0) == StatusCode::Success, "marked");
    const Entry after = lookup(2);
    check(after.RegionNumber[slot] == 0 && after.LogicalDisk[slot] == ld, "slot emptied, disk kept");
    const std::string text = "ZM: Marking region " + std::to_string(slot) + "(" + std::to_string(ld) + ":" +
                             std::to_string(region) + ") unusable in zone 2 (offset 0x00000000 copy #0";
    check(testsupport::postedCount(text) == 1, "posted once: " + text);
    // A region that failed I/O is never handed out again.
    check(allocated(ld, region), "the failed region stays allocated");
    check(availableCount(ld) == avail - 1, "one more bad region");
    // The map is recomputed from the table with the region gone: the other
    // columns of the row are now critical.
    const uint32_t others = 0b111 & ~(1u << ld);
    // The cached map is read, not computed here, so the marking itself must have refreshed it.
    check(DiskPackManager::GetInstance()->getCachedCriticalDiskBitmap() == others,
          "critical map " + std::to_string(DiskPackManager::GetInstance()->getCachedCriticalDiskBitmap()));

    check(mark(2, 0, 0) == StatusCode::InternalError, "already unusable");
    check(mark(2, 0, 1) == StatusCode::InternalError, "the row is already degraded");
    // The slot is worked out from the old entry, which still has both regions in place.
    check(lookup(2).RegionNumber[slotOf(before, 0, 1)] != 0, "the parity stays");
    check(testsupport::postedCount("ZM: Marking region ") == 1, "refusals post nothing");

    // The last good copy of a self-mirrored zone is kept.
    Entry self = lookup(3);
    self.Redundancy = Entry::SelfMirrored;
    // Slots 0 to 23 are the first copy and 24 to 47 the second, all on disk 1. With slot 24 empty,
    // region 200 in slot 0 is all that is left of row 0.
    for (uint32_t i = 0; i < 48; ++i) {
        self.LogicalDisk[i] = 1;
        self.RegionNumber[i] = i == 24 ? 0 : 200 + i;
    }
    putInMemory(3, self);
    check(mark(3, 0, 0) == StatusCode::InternalError, "the last copy of a self-mirrored row");
    check(lookup(3).RegionNumber[0] == 200, "kept");
    std::_Exit(0);
}

void childOutOfBandError()
{
    bootZones(2);
    const Entry before = lookup(3);
    const uint32_t offset = 4096;
    const uint32_t slot = slotOf(before, offset, 1);
    const uint16_t ld = before.LogicalDisk[slot];
    const uint32_t region = before.RegionNumber[slot];

    // A region no zone uses changes nothing.
    const Entry two = lookup(2);
    // Region 0xFFFF stands for one that no zone holds. The entries are compared whole, so a change
    // to any compared field would show.
    zm()->outOfBandError(ld, 0xFFFF, ErrorPolicy::HARD_READ, StatusCode::MediaError);
    check(lookup(2) == two && lookup(3) == before, "no zone changed");

    zm()->outOfBandError(ld, region, ErrorPolicy::HARD_READ, StatusCode::MediaError);
    check(lookup(3).RegionNumber[slot] == 0, "the region is taken out of its zone for a patch");
    // The error names only a disk and a region, so the zone and copy have to be found from the
    // table. The message gives offset 0 although the slot was located from offset 4096: both lie
    // in the same row of regions.
    check(testsupport::postedCount(" unusable in zone 3 (offset 0x00000000 copy #1") == 1, "posted");

    // A table copy's region: that copy alone is re-created elsewhere.
    uint16_t copyLd[3];
    uint32_t copyRegion[3];
    for (uint32_t c = 0; c < 3; ++c)
        check(table().getCopyLocation(c, copyLd[c], copyRegion[c]), "copy location");
    zm()->outOfBandError(copyLd[1], copyRegion[1], ErrorPolicy::HARD_WRITE, StatusCode::MediaError);
    uint16_t nowLd[3];
    uint32_t nowRegion[3];
    for (uint32_t c = 0; c < 3; ++c)
        check(table().getCopyLocation(c, nowLd[c], nowRegion[c]), "copy location");
    check(nowLd[0] == copyLd[0] && nowRegion[0] == copyRegion[0] && nowLd[2] == copyLd[2] &&
              nowRegion[2] == copyRegion[2],
          "copies 0 and 2 stay");
    // A new region on the same disk counts as a move too.
    check(nowLd[1] != copyLd[1] || nowRegion[1] != copyRegion[1], "copy 1 moved");
    check(allocated(copyLd[1], copyRegion[1]), "the failed copy's region stays allocated");
    std::_Exit(0);
}

// One media error on a data column's first sectors, once, as the disk
// console's "fail SLOT result 2 op read lba START COUNT once" sets it.
void childMediaErrorReadAround()
{
    bootZones(1);
    // bootZones shut the layout manager down; it is reset here because this case reads the patches
    // it has queued.
    LayoutManager::GetInstance()->reset();
    const Entry before = lookup(2);
    const uint32_t slot = slotOf(before, 0, 0);
    const uint16_t ld = before.LogicalDisk[slot];
    const uint32_t region = before.RegionNumber[slot];
    // Faults are set by physical slot, while the zone entry names a logical disk, so the number
    // has to be translated.
    uint16_t diskSlot = 0;
    {
        IOTracker t(IOTracker::READ_ONLY);
        check(DiskPackManager::GetInstance()->getSlotNum(ld, diskSlot, t) == StatusCode::Success, "slot");
    }
    SataFault fault;
    fault.op = SATA_OP_READ;
    fault.hasRange = true;
    // The range covers only the start of this one region, so the reads of the other columns needed
    // for the rebuild do not meet the fault.
    fault.lba = RegionManager::calcOnDiskLBA(manager()->FindLogicalDisk(ld), region, 0);
    fault.count = 8;
    fault.result = SATA_MEDIA_ERROR;
    // Twice: the parallel column read meets it first and falls back to the
    // serial read, which must fail too for the region to be given up.
    fault.remaining = 2;
    std::string error;
    check(SataDriver::instance().addFault(diskSlot, fault, error), error);

    // Blank regions: the zeros of the data column come back from parity.
    DataWindow w(1, 4096, 0, 4096);
    {
        IOTracker t(IOTracker::READ_ONLY);
        check(zm()->ReadData(2, 0, w, t) == StatusCode::Success, "read around the failed column");
    }
    check(zonedatatest::copyOut(w) == std::vector<uint8_t>(4096, 0), "the column's bytes");
    check(lookup(2).RegionNumber[slot] == 0, "the failed region is out of its zone");
    // The request holds zone, zone offset and data copy. Comparing the whole list also shows that
    // two failed reads of one region queue a single patch.
    check(LayoutManager::GetInstance()->patchRequests() ==
              std::vector<LayoutManager::PatchRequest>{LayoutManager::PatchRequest{2, 0, 0}},
          "one patch queued");
    check(testsupport::postedCount("ZM: Marking region " + std::to_string(slot) + "(" + std::to_string(ld) + ":" +
                                   std::to_string(region) + ") unusable in zone 2 (offset 0x00000000 copy #0") == 1,
          "posted once");
    check(allocated(ld, region), "the failed region stays allocated");
    std::_Exit(0);
}

class ZoneCriticalityTest : public packtest::SharedRootTest
{
protected:
    ZoneCriticalityTest() : SharedRootTest(kZoneRootVariable, "zcr") {}

    void SetUp() override
    {
        // The base class goes first: the images and the exported path below depend on its root
        // directory.
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kBigDiskBytes);
        // Set in the parent before the test body runs, so the child process inherits it.
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        SharedRootTest::TearDown();
    }
};

TEST_F(ZoneCriticalityTest, CriticalDisksFollowTheZonesThatCannotLoseThemPerRedundancyType)
{
    // The empty pattern matches whatever the child prints, so the exit code alone decides.
    EXPECT_EXIT(childCriticalityTable(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneCriticalityTest, DegradedAndDoubleDegradedZonesAreCounted)
{
    EXPECT_EXIT(childDegradedCounts(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneCriticalityTest, AFailedRegionLeavesItsZoneOnlyWhileTheZoneCanBearIt)
{
    EXPECT_EXIT(childMarkRegionUnusable(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneCriticalityTest, ADiskErrorPatchesTheZoneRegionOrRecreatesTheTableCopyItHit)
{
    EXPECT_EXIT(childOutOfBandError(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneCriticalityTest, AMediaErrorIsReadAroundAndItsRegionTakenOutOfTheZoneForAPatch)
{
    EXPECT_EXIT(childMediaErrorReadAround(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
