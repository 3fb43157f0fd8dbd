// Recovery blocks on real disk images: where a block lands and what its bytes
// say, the owner record and the generation, an invalidated block, the
// refusals, and the console's scan of the raw disks with and without a
// region size.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "pack/DIS.h"
#include "platform/CRC.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "sim/SataFaults.h"
#include "support/ConsoleText.h"
#include "zone/RecoveryBlock.h"
#include "zone/ZoneTable.h"

using namespace regiontest;

namespace {

using Bytes = std::vector<uint8_t>;
using Owner = RecoveryBlock::_ZISRecovery::_ZoneOwnership;
using Entry = ZoneTable::ZoneTableEntry;

// The scan without a size looks at the first twentieth of each disk only:
// on the test disks it reaches past region 3's block, not region 4's.
constexpr uint64_t kScanDiskBytes = kDiskBytes;
// The first region past its reach.
constexpr uint32_t kFar = 4;
// Distance in sectors from the start of one region to the start of the next. A region's data is
// 87360 sectors (44728320 bytes of 512) and 8 sectors of padding follow it, so the span is 87368.
constexpr uint64_t kSpan = kRegionSectors + kPadding;
// The block takes the first padding sector, directly behind the region's data. Region 1 gives
// 87368 + 87360 = 174728, region 3 gives 349464 and region 4 gives 436832.
constexpr uint64_t blockLBA(uint32_t region) { return region * kSpan + kRegionSectors; }
// The expected console text below spells this LBA out as a literal, so a change of region size or
// padding has to stop here first.
static_assert(blockLBA(1) == 174728);
static_assert(blockLBA(3) < kScanDiskBytes / kSector / 20 && blockLBA(kFar) > kScanDiskBytes / kSector / 20);

// With 16 MiB regions the sized scan looks at LBA 32768 + k * 32769: one of
// them far beyond the first twentieth, and the sector after it.
constexpr uint32_t kSizedScanBytes = 0x1000000;
// This is LBA 1998908, inside the data of region 22. The child allocates regions 1 to 5 only, so
// planting there overwrites none of the blocks the parent checks later.
constexpr uint64_t kPlantedLBA = 32768 + 60ull * 32769;

// Reads the recovery block's fields, which are stored low byte first. It works byte by byte, so it
// also serves the flags word at offset 118, which is not on a four-byte boundary.
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
// For the metadata header's generation, which is stored high byte first, unlike the fields of a
// recovery block.
uint64_t be64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

// The CRC of the block's checked bytes with the CRC word taken as zero.
uint32_t blockCRC(const uint8_t* sector)
{
    // Works on a copy, so the caller's sector keeps its stored CRC for the comparison. For an
    // invalidated block, whose CRC word is already zero, the result is the value the scan prints
    // as "actual".
    Bytes b(sector, sector + RecoveryBlock::CheckedBytes);
    std::memset(b.data() + 4, 0, 4);
    return GetCRC(b.data(), uint32_t(b.size()));
}

// Lowercase digits with no prefix and no leading zeros, to match how the scan prints a checksum:
// 0x0012ab comes out as "12ab".
std::string hex(uint32_t v)
{
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// Builds the record handed to WriteRecoveryBlock. With no owner given it carries a default one,
// which the parent expects to find on disk as zeros.
RecoveryBlock::_ZISRecovery zoneRecord(uint32_t zone, uint16_t slot, uint32_t flags, uint32_t redundancy,
                                       Owner owner = Owner())
{
    RecoveryBlock::_ZISRecovery z;
    z.owner = owner;
    z.zoneNumber = zone;
    z.arrayIndex = slot;
    z.zoneFlags = flags;
    z.redundancyType = redundancy;
    z.recoveryGeneration = 0xDEAD;  // the writer's own generation replaces it
    return z;
}

// Sets three fields and leaves the rest as the default constructor made them. The parent checks
// that the remaining owner bytes, 56 to 111 of the sector, are zero on disk.
Owner owner(uint32_t kind, uint32_t index, uint32_t lun)
{
    Owner o;
    o.ownerKind = kind;
    o.index = index;
    o.lun = lun;
    return o;
}

// Takes regions 1 to count of a logical disk and insists on exactly that order, because the cases
// below address their regions by fixed numbers. The commit comes last, after the numbers have been
// checked.
void allocateFirstRegions(uint16_t ld, uint16_t count)
{
    IOTracker t(IOTracker::RW);
    std::vector<uint32_t> regions(count);
    check(manager()->AllocateRegions(ld, count, regions.data(), false, t) == StatusCode::Success,
          "regions allocated");
    for (uint16_t i = 0; i < count; ++i)
        check(regions[i] == i + 1u, "region " + std::to_string(i + 1) + " handed out first");
    check(t.commit() == StatusCode::Success, "committed");
}

// A new pack keeps no recovery blocks until its next start: the first start
// lays the pack out and lets the journal spill, the cases run on the second.
void childCreatePack()
{
    // This runs in the child process of a death test, so nothing kept in memory reaches the parent
    // or the next child. Only the disk images and the note survive it.
    bootLoaded(true);
    settle();
    // Per logical disk, in order: its slot and its two metadata LBAs.
    std::string layout;
    // One line per disk, as "slot lba0 lba1". RecoveryBlockTest::layout() reads the three numbers
    // back in this order, so the two must change together.
    for (uint16_t ld : loadedDisks()) {
        uint32_t lba0 = 0, lba1 = 0;
        IOTracker ro(IOTracker::READ_ONLY);
        check(DiskPackManager::GetInstance()->getRMLBA(ld, lba0, lba1, ro) == StatusCode::Success, "metadata LBAs");
        layout += std::to_string(slotOf(ld)) + " " + std::to_string(lba0) + " " + std::to_string(lba1) + "\n";
    }
    writeNote(note("layout"), layout);
    // Leaves at once without running static destructors or exit handlers. The parent accepts exit
    // code 0 only.
    std::_Exit(0);
}

// What the scan prints for the zone block of ld 0, region 1.
std::string zoneBlockReport(const std::string& packId)
{
    // The calculated region number is 2 although the block belongs to region 1. It is what the LBA
    // divided by the region's own sectors gives, padding not counted: 174728 / 87360 = 2.
    return "FindRecoveryBlocks: Found possible RecoveryBlock on LD#0 at LBA 174728\n"
           "FindRecoveryBlocks: Checksum validation PASSED\n"
           "Found RecoveryBlock version 1\n"
           "RecoveryBlock : \n"
           " DiskPackID                : " + packId + "\n"
           " LogicalDisk               : 0\n"
           " RegionSize                : 44728320\n"
           " RegionNumber(calculated)  : 2\n"
           " Region Type               : ZONE\n"
           "  ZoneNumber               : 7\n"
           "  ArrayIndex               : 3\n"
           "  ZoneFlags                : not decoded yet\n"
           "  RedundancyType           : Mirrored\n"
           "  RecoveryGen#             : 0\n"
           "  ZoneOwner                : CATM\n"
           "   CATM Blob : Index#      : 4\n"
           "   CATM Blob : LUN#        : 2\n"
           "\n";
}

// ld 0: region 1 a zone block whose owner is then set, region 4 a zone-table
// copy, region 5 a zone block written after the generation was raised; ld 1:
// region 1 written and invalidated. Then the refusals and both scans.
void childBlocksAndScans()
{
    bootLoaded(false);
    // Without recovery space the block operations answer InternalError, as childWithoutPadding
    // shows, so this is settled before anything else is tried.
    check(manager()->recoverySpace(), "the pack keeps recovery blocks");
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 2 && lds[0] == 0 && lds[1] == 1, "logical disks 0 and 1");
    // Five regions on ld 0, of which 1, 4 and 5 get blocks. Region 1 is within reach of the scan
    // without a size, while 4 and 5 lie beyond it.
    allocateFirstRegions(0, kFar + 1);
    allocateFirstRegions(1, 1);
    {
        IOTracker t(IOTracker::RW);
        // Written with a default owner on purpose: SetZoneOwnership then has to change the owner
        // inside a block already there and leave it with a valid CRC, which both the scan and the
        // parent check.
        auto z = zoneRecord(7, 3, Entry::InUse | Entry::MirrorOnly | Entry::InitializationComplete, Entry::Mirrored);
        check(manager()->WriteRecoveryBlock(0, 1, RecoveryBlock::ZONE, &z, nullptr, t) == StatusCode::Success,
              "zone block written");
        Owner catm = owner(Owner::CATM, 4, 2);
        check(manager()->SetZoneOwnership(0, 1, catm, t) == StatusCode::Success, "owner set");
        // Starts out with values that differ from the owner just set, so a read that succeeds
        // without filling it in fails the comparison.
        Owner back = owner(Owner::CM, 9, 9);
        check(manager()->GetZoneOwnership(0, 1, back, t) == StatusCode::Success &&
                  std::memcmp(&back, &catm, sizeof back) == 0,
              "owner read back");
        // A zone-table copy block has no zone record to pass. The parent expects zeros in its zone
        // fields, apart from a redundancy of 18.
        check(manager()->WriteRecoveryBlock(0, kFar, RecoveryBlock::ZIS, nullptr, nullptr, t) == StatusCode::Success,
              "zone-table copy block written");
        check(manager()->recoveryGeneration() == 0, "generation 0 at first");
        // The place of this call decides what the blocks carry: those of regions 1 and 4 on ld 0
        // were written before it and hold generation 0, the two written after it hold 1.
        manager()->IncrementRecoveryGeneration(t);
        check(manager()->recoveryGeneration() == 1, "generation raised");
        auto z3 = zoneRecord(9, 30, 0x80000004u, Entry::DRStripe10, owner(Owner::Z0IT, 5, 0));
        check(manager()->WriteRecoveryBlock(0, kFar + 1, RecoveryBlock::ZONE, &z3, nullptr, t) == StatusCode::Success,
              "second zone block written");
        auto z1 = zoneRecord(7, 27, Entry::InUse, Entry::Mirrored);
        check(manager()->WriteRecoveryBlock(1, 1, RecoveryBlock::ZONE, &z1, nullptr, t) == StatusCode::Success &&
                  manager()->InvalidateRecoveryBlock(1, 1, t) == StatusCode::Success,
              "written and invalidated");
        RecoveryBlock b;
        check(manager()->ReadRecoveryBlock(1, 1, b, t) == StatusCode::Success, "read back");
        // Invalidating clears the CRC word alone. The signature stays, so the scan still finds the
        // block and reports it as failing its checksum, and the array index 27 shows that the
        // record is still there.
        check(b.signature.get() == RecoveryBlock::Signature && b.crc.get() == 0 && b.zis.arrayIndex.get() == 27,
              "an invalidated block keeps all but its CRC");
        check(t.commit() == StatusCode::Success, "committed");
    }
    settle();

    // Refusals of every single-block operation.
    struct Refusal
    {
        const char* what;
        uint16_t ld;
        uint32_t region;
        bool readOnly;
        StatusCode expected;
        StatusCode expectedRead;
    };
    // The valid regions run from 1 to kRegions - 2, and the rows test just outside both ends.
    // Read-only mode is the one row where reading a block and the other operations expect
    // different results.
    const Refusal refusals[] = {
        {"a disk not loaded", 9, 1, false, StatusCode::DiskNotPresent, StatusCode::DiskNotPresent},
        {"region 0", 0, 0, false, StatusCode::RM_RegionNumberInvalid, StatusCode::RM_RegionNumberInvalid},
        {"past the last region", 0, kRegions, false, StatusCode::RM_RegionNumberInvalid,
         StatusCode::RM_RegionNumberInvalid},
        {"the partial last region", 0, kRegions - 1, false, StatusCode::RM_RegionNumberInvalid,
         StatusCode::RM_RegionNumberInvalid},
        {"read-only mode", 0, 1, true, StatusCode::ReadOnlyMode, StatusCode::Success},
    };
    for (const Refusal& r : refusals) {
        const std::string what = r.what;
        // Set anew for each row and put back to read-write before the commit at the end of the
        // row, so the read-only case cannot affect what follows.
        manager()->setReadWriteMode(!r.readOnly);
        IOTracker t(IOTracker::RW);
        // Zone 1 differs from the zone 7 already in region 1 of ld 0. If the read-only row let
        // this write through, the scan's expected text and the parent's byte checks would both
        // fail.
        auto z = zoneRecord(1, 1, 0, Entry::None);
        Owner o = owner(Owner::CM, 0, 0);
        RecoveryBlock b;
        check(manager()->WriteRecoveryBlock(r.ld, r.region, RecoveryBlock::ZONE, &z, nullptr, t) == r.expected,
              what + ": write");
        check(manager()->InvalidateRecoveryBlock(r.ld, r.region, t) == r.expected, what + ": invalidate");
        check(manager()->SetZoneOwnership(r.ld, r.region, o, t) == r.expected, what + ": set owner");
        // Asking for the owner is refused in read-only mode just like the writes, although it
        // changes nothing. ReadRecoveryBlock is the call that still works there.
        check(manager()->GetZoneOwnership(r.ld, r.region, o, t) == r.expected, what + ": get owner");
        check(manager()->ReadRecoveryBlock(r.ld, r.region, b, t) == r.expectedRead, what + ": read");
        manager()->setReadWriteMode(true);
        check(t.commitIfDirty() == StatusCode::Success, what + ": only the holds to let go");
    }

    IOTracker ro(IOTracker::READ_ONLY);
    std::ostringstream id;
    // The pack's id is not known beforehand, so it is streamed into text here and compared with
    // what the scan prints.
    id << DiskPackManager::GetInstance()->getDiskPackId(ro);
    {
        DataWindow w(1, kSector, 0, kSector);
        uint64_t at = blockLBA(1);
        // Reads the invalidated block of ld 1 past the recovery block calls, to work out the CRC
        // that the scan should report as the actual one.
        check(DiskPackManager::GetInstance()->readData(1, w, at, ro) == StatusCode::Success, "raw read");
        uint8_t* data = nullptr;
        uint32_t len = 0;
        w.begin(data, len);
        std::string text;
        check(testsupport::runConsoleLine("findRecoveryBlocks", &text) == 0, "the scan succeeds");
        const std::string expected = "FindRecoveryBlocks: Searching for RecoveryBlocks on LD#0\n" +
                                     zoneBlockReport(id.str()) +
                                     "FindRecoveryBlocks: Searching for RecoveryBlocks on LD#1\n"
                                     "FindRecoveryBlocks: Found possible RecoveryBlock on LD#1 at LBA 174728\n"
                                     "FindRecoveryBlocks: Checksum validation FAILED (expected = 0, actual = " +
                                     hex(blockCRC(data)) + ")\n" +
                                     "Found RecoveryBlock version 1\n";
        // Only the start of the output is compared; what follows the failed block's version line
        // is left open. The text does pin that ld 0 yields region 1's block alone, since the
        // blocks of regions 4 and 5 would have to appear before the LD#1 line.
        check(text.rfind(expected, 0) == 0, "the scan without a size:\n" + text + "\nexpected to start with\n" +
                                                expected);
    }

    // Copies of the zone-table block where the sized scan looks and in the
    // sector after, which it passes over.
    {
        DataWindow w(1, kSector, 0, kSector);
        uint64_t at = blockLBA(kFar);
        check(DiskPackManager::GetInstance()->readData(0, w, at, ro) == StatusCode::Success, "raw read");
        IOTracker rw(IOTracker::RW);
        // The same valid sector goes to both places, so only its position can explain why the
        // first copy is reported and the second is not.
        for (uint64_t to : {kPlantedLBA, kPlantedLBA + 1}) {
            at = to;
            check(DiskPackManager::GetInstance()->writeData(0, w, at, rw) == StatusCode::Success, "planted");
        }
        std::string text;
        check(testsupport::runConsoleLine("findRecoveryBlocks " + std::to_string(kSizedScanBytes), &text) == 0,
              "the sized scan succeeds");
        // The region number follows from where the copy lies, not from the region it was written
        // for: 1998908 / 87360 = 22, though the sector came from region 4. A ZIS block prints none
        // of the zone lines.
        const std::string expected = "Limiting search to the end of Regions of size 16777216\n"
                                     "FindRecoveryBlocks: Searching for RecoveryBlocks on LD#0\n"
                                     "FindRecoveryBlocks: Found possible RecoveryBlock on LD#0 at LBA " +
                                     std::to_string(kPlantedLBA) +
                                     "\n"
                                     "FindRecoveryBlocks: Checksum validation PASSED\n"
                                     "Found RecoveryBlock version 1\n"
                                     "RecoveryBlock : \n"
                                     " DiskPackID                : " + id.str() + "\n" +
                                     " LogicalDisk               : 0\n"
                                     " RegionSize                : 44728320\n"
                                     " RegionNumber(calculated)  : 22\n"
                                     " Region Type               : ZIS\n"
                                     "\n"
                                     "FindRecoveryBlocks: Searching for RecoveryBlocks on LD#1\n";
        // Compared in full, unlike the scan before. A report of the second copy, of the real
        // blocks at their own LBAs or of anything on ld 1 would make it fail.
        check(text == expected, "the sized scan:\n" + text + "\nexpected\n" + expected);
        check(testsupport::runConsoleLine("findRecoveryBlocks 0x1000000", &text) == 0 &&
                  text.find("at LBA " + std::to_string(kPlantedLBA)) != std::string::npos,
              "a hexadecimal size");
        // The leading 16 must not be taken as the size: the whole argument has to be a number, and
        // a refusal returns -1.
        check(testsupport::runConsoleLine("findRecoveryBlocks 16M", &text) == -1 &&
                  text.find("bad region size") != std::string::npos,
              "a size that is no number is refused");
    }

    // A block that cannot be read is neither rewritten nor handed back.
    {
        // Makes reads of a single sector, the block of region 10 at LBA 961040, end in a media
        // error. Writes are not affected, so a blind rewrite would go through and show up in the
        // log.
        SataFault f;
        f.kind = SataFault::Result;
        f.op = SATA_OP_READ;
        f.hasRange = true;
        f.lba = blockLBA(10);
        f.count = 1;
        f.result = SATA_MEDIA_ERROR;
        std::string error;
        check(SataDriver::instance().addFault(slotOf(0), f, error), "fault added: " + error);
        // Switched on before the failing calls, so that any write they cause is recorded.
        SataDriver::instance().setOperationLogging(true);
        IOTracker t(IOTracker::RW);
        Owner o = owner(Owner::CM, 0, 0);
        RecoveryBlock b;
        // Setting the owner and invalidating change part of an existing block, so they depend on
        // reading it first. Which error comes back is left open; only success is wrong.
        check(manager()->SetZoneOwnership(0, 10, o, t) != StatusCode::Success, "set owner fails");
        check(manager()->InvalidateRecoveryBlock(0, 10, t) != StatusCode::Success, "invalidate fails");
        check(manager()->GetZoneOwnership(0, 10, o, t) != StatusCode::Success, "get owner fails");
        check(manager()->ReadRecoveryBlock(0, 10, b, t) != StatusCode::Success, "read fails");
        check(t.commitIfDirty() == StatusCode::Success, "nothing to commit");
        settle();
        // A write counts as a hit when its range covers the block's sector, not just when it
        // starts there. One at LBA 961038 with 4 sectors spans 961038 to 961041 and would be
        // caught.
        for (const SataOpRecord& op : SataDriver::instance().operationLog(slotOf(0)))
            check(!(op.op == SATA_OP_WRITE && op.lba <= blockLBA(10) && blockLBA(10) < op.lba + op.count),
                  "the unreadable block was not written");
    }
    std::_Exit(0);
}

// The parent's view of a pack that childCreatePack laid out.
class RecoveryBlockTest : public RegionPackTest
{
protected:
    explicit RecoveryBlockTest(uint64_t diskBytes = kScanDiskBytes) : RegionPackTest(diskBytes) {}

    struct Disk
    {
        unsigned slot = 9;
        uint32_t mdLBA[2] = {};
    };
    // The logical disks in order, from the first child's note.
    std::vector<Disk> layout() const
    {
        // A missing or empty note gives an empty list, and reading stops at the first incomplete
        // line. The tests therefore check the number of disks before they index into it.
        std::istringstream in(readNote(note("layout")));
        std::vector<Disk> disks;
        Disk d;
        while (in >> d.slot >> d.mdLBA[0] >> d.mdLBA[1])
            disks.push_back(d);
        return disks;
    }
};

// The first child creates the pack, the second writes the blocks and runs the scans, and the
// parent then reads the image files itself. It decodes them by fixed offsets without using
// RecoveryBlock, so a change of the on-disk layout shows up here even if writer and reader still
// agree.
TEST_F(RecoveryBlockTest, BlocksLandAfterTheirRegionsDataAndTheScanReportsThem)
{
    EXPECT_EXIT(childCreatePack(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childBlocksAndScans(), ::testing::ExitedWithCode(0), "");

    const std::vector<Disk> disks = layout();
    ASSERT_EQ(disks.size(), 2u) << "the child's note";
    const unsigned slot0 = disks[0].slot;
    const unsigned slot1 = disks[1].slot;

    struct Expected
    {
        const char* what;
        unsigned slot;
        uint32_t region;
        bool invalidated;
        uint32_t type;
        uint32_t ownerKind, ownerIndex, ownerLun;
        uint32_t zone;
        uint16_t arrayIndex;
        uint32_t flags;
        uint32_t redundancy;
        uint64_t generation;
    };
    // Type, owner kind, flags and redundancy are plain numbers rather than the enumerators the
    // child used, so renumbering an enumerator fails the test. The 0x15 of the first row is InUse,
    // MirrorOnly and InitializationComplete together.
    const Expected blocks[] = {
        {"a zone block with its owner", slot0, 1, false, 1, 2, 4, 2, 7, 3, 0x15, 2, 0},
        {"a zone-table copy", slot0, kFar, false, 0, 0, 0, 0, 0, 0, 0, 18, 0},
        {"a zone block of the next generation", slot0, kFar + 1, false, 1, 1, 5, 0, 9, 30, 0x80000004u, 17, 1},
        {"an invalidated block", slot1, 1, true, 1, 0, 0, 0, 7, 27, 0x04, 2, 1},
    };
    for (const Expected& e : blocks) {
        SCOPED_TRACE(e.what);
        const Bytes s = readImage(e.slot, blockLBA(e.region), kSector);
        EXPECT_EQ(Bytes(s.begin(), s.begin() + 4), (Bytes{0x4F, 0x43, 0x45, 0x52}));
        // The CRC is computed afresh from the sector as it lies on disk. For the first row this
        // also covers the rewrite made when the owner was set.
        EXPECT_EQ(le32(&s[4]), e.invalidated ? 0u : blockCRC(s.data()));
        EXPECT_EQ(le32(&s[8]), 1u);
        EXPECT_EQ(le32(&s[12]), 0u);
        EXPECT_NE(le32(&s[16]) | le32(&s[20]), 0u) << "the pack's id";
        EXPECT_EQ(le32(&s[24]), e.slot == slot0 ? 0u : 1u);
        EXPECT_EQ(le32(&s[28]), kRegionBytes);
        EXPECT_EQ(le32(&s[32]), e.type);
        EXPECT_EQ(le32(&s[36]) | le32(&s[40]), 0u);
        EXPECT_EQ(le32(&s[44]), e.ownerKind);
        EXPECT_EQ(le32(&s[48]), e.ownerIndex);
        EXPECT_EQ(le32(&s[52]), e.ownerLun);
        // The rest of the owner record. The assertion ends the test at the first wrong byte
        // instead of reporting up to 56 of them.
        for (size_t i = 56; i < 112; ++i)
            ASSERT_EQ(s[i], 0) << "owner byte " << i;
        EXPECT_EQ(le32(&s[112]), e.zone);
        // The array index takes two bytes, which puts the four-byte flags at offset 118 and two
        // zero bytes after them, at 122 and 123.
        EXPECT_EQ(uint32_t(s[116] | s[117] << 8), e.arrayIndex);
        EXPECT_EQ(le32(&s[118]), e.flags) << "the flags, unaligned";
        EXPECT_EQ(s[122] | s[123], 0);
        EXPECT_EQ(le32(&s[124]), e.redundancy);
        // Eight bytes, low byte first, so the loop runs from the last byte down to the first.
        uint64_t generation = 0;
        for (int i = 7; i >= 0; --i)
            generation = generation << 8 | s[128 + i];
        EXPECT_EQ(generation, e.generation);
        // The fields end at byte 136, and the rest of the sector has to be zero.
        EXPECT_EQ(Bytes(s.begin() + 136, s.end()), Bytes(kSector - 136, 0));
        // The sectors around it are the region's data and the rest of the padding.
        EXPECT_EQ(readImage(e.slot, blockLBA(e.region) - 1, kSector), Bytes(kSector, 0));
        EXPECT_EQ(readImage(e.slot, blockLBA(e.region) + 1, kSector), Bytes(kSector, 0));
    }
    // The raised generation is in both metadata headers of every disk.
    for (const Disk& d : disks)
        for (uint32_t at : d.mdLBA) {
            // The header keeps its generation at offset 124, high byte first, so it is read with
            // be64 and not like the block's own copy above.
            const Bytes h = readImage(d.slot, at, kSector);
            EXPECT_EQ(be64(&h[124]), 1u) << "slot " << d.slot << " header at " << at;
        }
}

// Runs on the pack after the parent has edited the metadata headers of logical disk 1.
void childWithoutPadding()
{
    bootLoaded(false);
    check(!manager()->recoverySpace(), "no recovery space");
    IOTracker t(IOTracker::RW);
    Owner o = owner(Owner::Z0IT, 0, 0);
    RecoveryBlock b;
    // Only ld 1 lost its padding, yet ld 0 has to refuse as well: one disk without room turns
    // recovery blocks off for the whole pack.
    for (uint16_t ld : {0, 1}) {
        const std::string on = " on ld " + std::to_string(ld);
        check(manager()->WriteRecoveryBlock(ld, 1, RecoveryBlock::ZIS, nullptr, nullptr, t) ==
                  StatusCode::InternalError,
              "write" + on);
        check(manager()->SetZoneOwnership(ld, 1, o, t) == StatusCode::InternalError, "set owner" + on);
        check(manager()->GetZoneOwnership(ld, 1, o, t) == StatusCode::InternalError, "get owner" + on);
        check(manager()->InvalidateRecoveryBlock(ld, 1, t) == StatusCode::InternalError, "invalidate" + on);
        check(manager()->ReadRecoveryBlock(ld, 1, b, t) == StatusCode::InternalError, "read" + on);
    }
    check(t.commitIfDirty() == StatusCode::Success, "the holds let go");
    std::_Exit(0);
}

// States its own disk size, so that changing kScanDiskBytes to suit the scan leaves this test's
// disks as they are.
class RecoveryBlockPaddingTest : public RecoveryBlockTest
{
protected:
    RecoveryBlockPaddingTest() : RecoveryBlockTest(kDiskBytes) {}
};

// The headers are edited between the two children, while no process has the pack loaded. The
// second child then starts from the changed images.
TEST_F(RecoveryBlockPaddingTest, APackWithoutPaddingHasNoRecoveryBlocks)
{
    EXPECT_EXIT(childCreatePack(), ::testing::ExitedWithCode(0), "");
    const std::vector<Disk> disks = layout();
    ASSERT_FALSE(disks.empty()) << "the child's note";
    // Logical disk 1 loses its padding, which moves its regions; zone 0 is
    // read from its first copy, on logical disk 0, which stays where it is.
    ASSERT_EQ(disks.size(), 2u);
    const unsigned slot = disks[1].slot;
    // Both copies of the header get the same change, so neither one still states the old padding.
    for (uint32_t at : disks[1].mdLBA) {
        Bytes h = readImage(slot, at, kSector);
        std::memset(&h[120], 0, 4);  // padding, little-endian
        // The CRC covers the whole sector with its own word taken as zero. It therefore has to be
        // cleared after the padding is changed and before GetCRC runs, or the header would not
        // match its checksum.
        std::memset(&h[112], 0, 4);
        const uint32_t crc = GetCRC(h.data(), kSector);
        // Stored high byte first: a CRC of 0x12345678 becomes the bytes 12 34 56 78 at offsets 112
        // to 115.
        for (int i = 0; i < 4; ++i)
            h[112 + i] = uint8_t(crc >> (24 - 8 * i));
        // Opened for reading as well as writing, because a stream opened for output alone would
        // empty the image. It closes at the end of each pass, so the bytes are in the file before
        // the next child starts.
        std::fstream out(image(slot), std::ios::in | std::ios::out | std::ios::binary);
        // Widened to 64 bits before multiplying, since the byte offset of a high LBA does not fit
        // in 32 bits.
        out.seekp(static_cast<std::streamoff>(uint64_t(at) * kSector));
        out.write(reinterpret_cast<const char*>(h.data()), kSector);
        ASSERT_TRUE(out.good());
    }
    EXPECT_EXIT(childWithoutPadding(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
