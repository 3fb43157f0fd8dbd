// The locator table: its default records and listing, the lookups by written
// range and by partition, adds, removals, renumbering and resizing, the
// container's start check and the "flt" and "blt" commands.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "VolumeFixtures.h"
#include "cat/MapWriteSupport.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "support/ConsoleText.h"
#include "util/ConsoleCommand.h"
#include "support/OvuProcess.h"

namespace {

using R = FltRecord;
constexpr uint32_t kLun = 3;
// The partition number of records that belong to the whole LUN. Read as a signed number it is -1,
// as the listings print it.
constexpr uint32_t kLunLevel = FltRecord::LunLevelPartition;

std::string text(const Flt& flt)
{
    std::ostringstream s;
    s << flt;
    return s.str();
}

// "start+length:partition:role" per record, for short comparisons.
std::string brief(const FltRecordList& list)
{
    std::ostringstream s;
    // The cast to a signed type turns the LUN-level partition into -1. Roles appear as numbers: 1
    // Block0, 2 ApmOrGpt, 3 LogPartitionHeader, 4 PartitionBootSector, 5 VolumeHeader, 6
    // PrimaryFat, 7 BitmapRecord, 8 Ext2Vol, 9 BitmapBlock.
    for (const FltRecord& r : list)
        s << r.lbaRange.start << "+" << r.lbaRange.numBlocks << ":" << static_cast<int32_t>(r.partitionNum) << ":"
          << static_cast<uint32_t>(r.role) << " ";
    return s.str();
}

// Plain ranges carry no partition or role, so this form prints start and length alone.
std::string brief(const LbaRangesList& list)
{
    std::ostringstream s;
    for (const LbaRange& r : list)
        s << r.start << "+" << r.numBlocks << " ";
    return s.str();
}

// A LUN with two partitions: 0 at 64 (boot sector, header, FAT) and 1 at
// 1000 (boot sector, bitmap blocks interrupted by its $Bitmap record).
void addPartitions(Flt& flt)
{
    // Takes and releases the table's lock itself, so the tests call it before they lock. The FAT
    // and bitmap blocks are allocation records, the other four are metadata; the two kinds have
    // separate lookups and separate highest LBAs.
    flt.LockExclusive();
    flt.Add(R(64, 1, 0, R::PartitionBootSectorRole));
    flt.Add(R(66, 1, 0, R::VolumeHeaderRole));
    flt.Add(R(100, 50, 0, R::PrimaryFatRole));
    flt.Add(R(1000, 1, 1, R::PartitionBootSectorRole));
    flt.Add(R(1100, 10, 1, R::BitmapBlockRole));
    flt.Add(R(1200, 2, 1, R::BitmapRecordRole));
    flt.Add(R(1300, 10, 1, R::BitmapBlockRole));
    flt.LockRelease();
}

TEST(FilesystemLocatorTableTest, AFreshTableHoldsTheTwoLunRecords)
{
    Flt flt(kLun);
    // Counts and LBAs are in hex: the second record covers blocks 1 to 63, so the highest LBA is
    // 3f. The 0 for allocation means that there is no such record yet.
    const std::string expected =
        "LBA          0 blocks            1 partition -1 Block0Role              \n"
        "LBA          1 blocks           3f partition -1 ApmOrGptRole            \n"
        "Highest LBA in table 3f highest meta record 3f highest alloc record 0\n";
    EXPECT_EQ(text(flt), expected);
    EXPECT_TRUE(IsMetaRecord(flt.Records().front()));

    // A reset after changes gives the same table back.
    addPartitions(flt);
    // Takes the lock on its own, like the other calls named LockAnd, so it is called with no lock
    // held.
    flt.LockAndReset();
    EXPECT_EQ(text(flt), expected);

    std::ostringstream roles;
    // The value 10 is past the last role in use and must print a placeholder padded to the same
    // width, so the columns of the listing stay aligned.
    roles << R::Ext2VolRole << "|" << R::BitmapBlockRole << "|" << static_cast<R::Role>(10) << "|";
    EXPECT_EQ(roles.str(), "Ext2/3 Vol Role         |BitmapBlock             |unrecognised            |");
    // The constructor derives the kind from the role. The $Bitmap's MFT record is metadata; it
    // tells where the bitmap lies and holds no allocation bits itself.
    EXPECT_TRUE(R(0, 1, 0, R::PrimaryFatRole).isAlloc && R(0, 1, 0, R::Ext2VolRole).isAlloc &&
                R(0, 1, 0, R::BitmapBlockRole).isAlloc && !R(0, 1, 0, R::BitmapRecordRole).isAlloc);
}

TEST(FilesystemLocatorTableTest, WrittenRangesFindTheRecordsTheyTouchCutToTheWrite)
{
    Flt flt(kLun);
    addPartitions(flt);
    // Results are cut at both ends. The write 1105+200 covers 1105-1304, so it gets the last 5
    // blocks of the record at 1100 and the first 5 of the one at 1300, passing over the metadata
    // record between them. The two rows above the highest LBA of their kind find nothing, although
    // 1202 is still below the table's last record.
    struct Case
    {
        const char* name;
        LbaRange write;
        bool alloc;
        std::string expected;
    } cases[] = {
        {"0-99 on the LUN records and the first partition", LbaRange(0, 100), false,
         "0+1:-1:1 1+63:-1:2 64+1:0:4 66+1:0:5 "},
        {"inside the partition-table area", LbaRange(2, 32), false, "2+32:-1:2 "},
        {"the middle of the FAT", LbaRange(110, 5), true, "110+5:0:6 "},
        {"a FAT lookup ignores metadata", LbaRange(60, 50), true, "100+10:0:6 "},
        {"across a record that interrupts the bitmap", LbaRange(1105, 200), true, "1105+5:1:9 1300+5:1:9 "},
        {"the $Bitmap record's second block", LbaRange(1201, 4), false, "1201+1:1:7 "},
        {"between records", LbaRange(150, 800), false, ""},
        {"above every metadata record", LbaRange(1202, 1), false, ""},
        {"above every allocation record", LbaRange(1310, 100), true, ""},
        {"no blocks", LbaRange(0, 0), false, ""},
    };
    // A shared lock is enough for lookups; the tests that add or remove records take it
    // exclusively.
    flt.LockShared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(brief(c.alloc ? flt.FindAllMatchingAllocRecords(c.write) : flt.FindAllMatchingMetaRecords(c.write)),
                  c.expected);
    }
    flt.LockRelease();
    // The table keeps its whole ranges.
    EXPECT_EQ(brief(flt.Records()), "0+1:-1:1 1+63:-1:2 64+1:0:4 66+1:0:5 100+50:0:6 1000+1:1:4 1100+10:1:9 "
                                    "1200+2:1:7 1300+10:1:9 ");
}

TEST(FilesystemLocatorTableTest, AddsKeepTheOrderAndTheHighestLbas)
{
    // Starts from the two LUN records, so the first add below repeats the range 1+63 and is
    // dropped. Had it been taken, the allocation maximum would be 63 instead of 0.
    Flt flt(kLun);
    flt.LockExclusive();
    // An identical range is ignored whatever its role and partition.
    flt.Add(R(1, 63, 5, R::BitmapBlockRole));
    EXPECT_EQ(brief(flt.Records()), "0+1:-1:1 1+63:-1:2 ");
    EXPECT_EQ(flt.HighestLbaOfAllocRecord(), 0u);

    // Added in descending order to show that the table sorts by start. The highest LBA is the last
    // block of a record, 500 + 10 - 1 = 509, and is kept for the table and for each kind
    // separately.
    flt.Add(R(500, 10, 0, R::BitmapBlockRole));
    flt.Add(R(200, 1, 0, R::PartitionBootSectorRole));
    EXPECT_EQ(brief(flt.Records()), "0+1:-1:1 1+63:-1:2 200+1:0:4 500+10:0:9 ");
    EXPECT_EQ(flt.HighestLbaInTable(), 509u);
    EXPECT_EQ(flt.HighestLbaOfMetaRecord(), 200u);
    EXPECT_EQ(flt.HighestLbaOfAllocRecord(), 509u);

    // Overlapping a record inside the table: placed before it.
    flt.Add(R(505, 2, 0, R::BitmapRecordRole));
    // The record at 505 now stands before the one at 500, so starts need not rise where records
    // overlap.
    EXPECT_EQ(brief(flt.Records()), "0+1:-1:1 1+63:-1:2 200+1:0:4 505+2:0:7 500+10:0:9 ");
    // Overlapping one and reaching past the table: refused, nothing moves.
    flt.Add(R(508, 10, 0, R::BitmapBlockRole));
    EXPECT_EQ(brief(flt.Records()), "0+1:-1:1 1+63:-1:2 200+1:0:4 505+2:0:7 500+10:0:9 ");
    // Block 517, the refused record's end, must not have leaked into the maximum.
    EXPECT_EQ(flt.HighestLbaInTable(), 509u);
    flt.LockRelease();
}

TEST(FilesystemLocatorTableTest, RemovalsHandTheHighestLbasToTheRecordsBefore)
{
    Flt flt(kLun);
    addPartitions(flt);
    // The removals build on each other: each step looks at the maxima that the previous one left,
    // so their order matters.
    flt.LockExclusive();
    // The last record: the one before it is highest; allocation moves back too.
    flt.Remove(std::prev(flt.End()));
    // The record 1200+2 is now last, which gives 1201, while the allocation maximum falls back to
    // 1100 + 10 - 1 = 1109. The two come from different records.
    EXPECT_EQ(flt.HighestLbaInTable(), 1201u);
    EXPECT_EQ(flt.HighestLbaOfAllocRecord(), 1109u);
    // Partition 1's metadata records: the first partition's header is highest.
    flt.RemoveByRoleAndPartition(R::BitmapRecordRole, 1);
    flt.RemoveByRoleAndPartition(R::PartitionBootSectorRole, 1);
    // Both metadata records of partition 1 are gone, so the maximum drops to partition 0's header
    // at 66. The table's own maximum stays with the bitmap record that is left.
    EXPECT_EQ(flt.HighestLbaOfMetaRecord(), 66u);
    EXPECT_EQ(flt.HighestLbaInTable(), 1109u);
    // The last allocation records: none is left, nothing matches.
    flt.RemoveByPartition(1, true);
    flt.RemoveByRoleAndPartition(R::PrimaryFatRole, 0);
    // With no allocation record left the maximum returns to 0, as in a fresh table.
    EXPECT_EQ(flt.HighestLbaOfAllocRecord(), 0u);
    EXPECT_EQ(flt.HighestLbaInTable(), 66u);
    EXPECT_TRUE(flt.FindAllMatchingAllocRecords(LbaRange(1, 2000)).empty());
    // A role or partition without records removes nothing.
    flt.RemoveByRoleAndPartition(R::BitmapBlockRole, 7);
    flt.RemoveByPartition(9, true);
    // Removing the end position must do nothing, so a caller can pass on the result of a lookup
    // that found no record.
    flt.Remove(flt.End());
    EXPECT_EQ(brief(flt.Records()), "0+1:-1:1 1+63:-1:2 64+1:0:4 66+1:0:5 ");
    flt.LockRelease();
}

TEST(FilesystemLocatorTableTest, PartitionLookupsRemovalsAndRenumbering)
{
    // Partitions 1 and 2 are logical ones: each has an extended boot record, held as
    // LogPartitionHeaderRole, one block before its boot sector.
    Flt flt(kLun);
    flt.LockExclusive();
    flt.Add(R(64, 1, 0, R::PartitionBootSectorRole));
    flt.Add(R(2000, 1, 1, R::LogPartitionHeaderRole));
    flt.Add(R(2001, 1, 1, R::PartitionBootSectorRole));
    flt.Add(R(2003, 1, 1, R::VolumeHeaderRole));
    flt.Add(R(3000, 1, 2, R::LogPartitionHeaderRole));
    flt.Add(R(3001, 1, 2, R::PartitionBootSectorRole));
    flt.LockRelease();

    flt.LockShared();
    EXPECT_EQ(flt.FindFirstByRoleAndPartitionNum(R::VolumeHeaderRole, 1)->lbaRange.start, 2003u);
    EXPECT_EQ(flt.FindFirstByRoleAndPartitionNum(R::ApmOrGptRole, kLunLevel)->lbaRange.start, 1u);
    // A failed lookup gives the end position, so callers must compare with End before they use the
    // result.
    EXPECT_TRUE(flt.FindFirstByRoleAndPartitionNum(R::VolumeHeaderRole, 2) == flt.End());
    // The lower bound is the first record of the partition, here its extended boot record and not
    // its boot sector.
    EXPECT_EQ(flt.FindPartitionLowerBound(2)->lbaRange.start, 3000u);
    EXPECT_TRUE(flt.FindPartitionLowerBound(5) == flt.End());
    flt.LockRelease();

    // The flag means something different for each operation. For a removal it also takes the
    // extended boot record; for a renumbering it also moves that record to the new number.
    struct Case
    {
        const char* name;
        bool remap;
        uint32_t partition;
        bool flag;  // all, or moveHeaders
        std::string expected;
    } cases[] = {
        {"removal keeps the extended boot record", false, 1, false,
         "0+1:-1:1 1+63:-1:2 64+1:0:4 2000+1:1:3 3000+1:2:3 3001+1:2:4 "},
        {"full removal", false, 1, true, "0+1:-1:1 1+63:-1:2 64+1:0:4 3000+1:2:3 3001+1:2:4 "},
        {"renumbering leaves the extended boot record", true, 2, false,
         "0+1:-1:1 1+63:-1:2 64+1:0:4 2000+1:1:3 2001+1:1:4 2003+1:1:5 3000+1:2:3 3001+1:1:4 "},
        {"renumbering moves it too", true, 2, true,
         "0+1:-1:1 1+63:-1:2 64+1:0:4 2000+1:1:3 2001+1:1:4 2003+1:1:5 3000+1:1:3 3001+1:1:4 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table per row, so no case sees what another changed. It already holds the two
        // LUN records, and adding those again from the source table is ignored as an identical
        // range.
        Flt copy(kLun);
        copy.LockExclusive();
        for (const FltRecord& r : flt.Records())
            copy.Add(r);
        // Partition 2 becomes 1 while the old partition 1 is still in the table, so afterwards
        // both sets of records carry the number 1; the renumbering does not remove anything.
        if (c.remap)
            copy.RemapByPartition(c.partition, c.partition - 1, c.flag);
        else
            copy.RemoveByPartition(c.partition, c.flag);
        EXPECT_EQ(brief(copy.Records()), c.expected);
        copy.LockRelease();
    }
}

TEST(FilesystemLocatorTableTest, ARunOfRangesStopsAtTheFirstOtherRole)
{
    Flt flt(kLun);
    addPartitions(flt);
    flt.LockShared();
    // The $Bitmap record at 1200 lies between the two bitmap records, so the run ends there and
    // 1300+10 is not returned. A caller that needs the blocks beyond such a gap has to use another
    // lookup.
    EXPECT_EQ(brief(flt.FindLBAsByRoleAndPartitionNum(R::BitmapBlockRole, 1)), "1100+10 ");
    EXPECT_EQ(brief(flt.FindLBAsByRoleAndPartitionNum(R::PrimaryFatRole, 0)), "100+50 ");
    // Partition 0 exists but has no bitmap record, and partition 4 has no records; both give an
    // empty list.
    EXPECT_EQ(brief(flt.FindLBAsByRoleAndPartitionNum(R::BitmapBlockRole, 0)), "");
    EXPECT_EQ(brief(flt.FindLBAsByRoleAndPartitionNum(R::BitmapBlockRole, 4)), "");
    flt.LockRelease();
}

TEST(FilesystemLocatorTableTest, AnExt2VolumeRecordGivesTheBlockBitmapAWriteHits)
{
    // An Ext2/3 volume at 2048 whose group 0 has its block bitmap at FS block 2 (host LBA 2064).
    FilesystemManager& fm = *FilesystemManager::GetInstance();
    // The manager is shared by the whole process, so the LUN is cleared before and after to keep
    // this test apart from others.
    fm.Remove(kLun);
    // 8192 blocks at 8192 per group make a single group. The reader answers every request with
    // zeros and a 2 in front, so descriptor 0 names FS block 2 as the bitmap: 2048 + 2 * 8 = 2064.
    fm.AddExt2SuperBlock(kLun, 0, 2048, fixtures::ext2SuperBlock(8192, 2, 8192, 0),
                         [](uint32_t, uint64_t, uint8_t* data, uint32_t n) {
                             std::memset(data, 0, n);
                             fixtures::putLe(data, 2, 4);
                             return StatusCode::Success;
                         });
    Flt flt(kLun);
    flt.LockExclusive();
    // The record covers the volume and not its bitmap. Where the bitmap lies comes from the
    // superblock given to the manager, so that has to be added before the lookup.
    flt.Add(R(2048 + 8, 64000, 0, R::Ext2VolRole));
    flt.LockRelease();
    flt.LockShared();
    // The bitmap covers 2064-2071 and the write 2060-2069, so 6 blocks are common. The result
    // carries the bitmap block role 9 although the table holds role 8. The second write is inside
    // the volume but off the bitmap and gives nothing.
    EXPECT_EQ(brief(flt.FindAllMatchingAllocRecords(LbaRange(2060, 10))), "2064+6:0:9 ");  // the bitmap's written part
    EXPECT_EQ(brief(flt.FindAllMatchingAllocRecords(LbaRange(2048 + 800, 8))), "");
    flt.LockRelease();
    EXPECT_EQ(brief(flt.Records()), "0+1:-1:1 1+63:-1:2 2056+64000:0:8 ");
    fm.Remove(kLun);
}

TEST(FilesystemLocatorTableTest, ThePartitionTableRecordResizes)
{
    Flt flt(kLun);
    // The first argument is the length the caller believes the record has now, the second is the
    // new one. Both maxima shrink with the record.
    flt.LockAndModifyApmOrGptRecord(63, 32);
    EXPECT_EQ(brief(flt.Records()), "0+1:-1:1 1+32:-1:2 ");
    EXPECT_EQ(flt.HighestLbaInTable(), 32u);
    EXPECT_EQ(flt.HighestLbaOfMetaRecord(), 32u);
    flt.LockShared();
    EXPECT_TRUE(flt.FindAllMatchingMetaRecords(LbaRange(40, 1)).empty());
    // The write covers 2-33 and the record now ends at 32, which leaves 31 blocks.
    EXPECT_EQ(brief(flt.FindAllMatchingMetaRecords(LbaRange(2, 32))), "2+31:-1:2 ");
    flt.LockRelease();
    flt.LockAndModifyApmOrGptRecord(32, 63);
    EXPECT_EQ(flt.HighestLbaOfMetaRecord(), 63u);

    // This style runs the test binary again for the child instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death tests match against standard error, so the child sends its standard output there
    // first. The record holds 63 blocks and the caller claims 62, which ends the process with a
    // message naming oldVal.
    EXPECT_DEATH(
        {
            std::fflush(stdout);
            dup2(2, 1);
            Flt other(kLun);
            other.LockAndModifyApmOrGptRecord(62, 63);
        },
        "oldVal");
}

TEST(FilesystemLocatorTableTest, TheContainerAnswersWhereARecordStarts)
{
    // The container is one per process. A LUN without a table gets the answer no instead of an
    // error.
    FltContainer* c = FltContainer::GetInstance();
    EXPECT_FALSE(c->IsLbaInFlt(40, 0, 64, R::PartitionBootSectorRole));  // no table
    c->LockAndAddFlt(kLun);
    // The container's lock is held while the pointer to the table is in use, and the table's own
    // lock is taken inside it. They are released in the opposite order, before the calls below
    // that are made without a lock.
    c->LockShared();
    Flt* flt = c->GetFlt(kLun);
    ASSERT_TRUE(c->HasFlt(kLun) && flt != nullptr);
    flt->LockExclusive();
    flt->Add(R(64, 2, 0, R::BitmapRecordRole));
    flt->LockRelease();
    c->LockRelease();
    EXPECT_TRUE(c->IsLbaInFlt(kLun, 0, 64, R::BitmapRecordRole));
    // Block 65 belongs to the two-block record at 64, yet the answer is no: the LBA must be the
    // record's first, and the partition and role must match as well.
    EXPECT_FALSE(c->IsLbaInFlt(kLun, 0, 65, R::BitmapRecordRole));
    EXPECT_FALSE(c->IsLbaInFlt(kLun, 1, 64, R::BitmapRecordRole));
    EXPECT_FALSE(c->IsLbaInFlt(kLun, 0, 64, R::VolumeHeaderRole));
    // A new table replaces the old one.
    c->LockAndAddFlt(kLun);
    // The replacement starts with the two LUN records, so what was added to the old table is gone.
    EXPECT_FALSE(c->IsLbaInFlt(kLun, 0, 64, R::BitmapRecordRole));
}

TEST(FilesystemLocatorTableTest, TheConsoleCommands)
{
    // Called for its side effect, so that the container exists before the commands run.
    FltContainer::GetInstance();
    std::string out;
    EXPECT_EQ(testsupport::runConsoleLine("blt", &out), 0);
    EXPECT_EQ(out, "this command is deprecated, please use 'ovu flt' instead\n");
    // No pack: no LUN is listed.
    EXPECT_EQ(testsupport::runConsoleLine("flt", &out), 0);
    EXPECT_EQ(out, "showing FLTs for all active LUNs\ndone\n");
}

// A fresh process: the command is there before anything asked for the manager.
void filesystemsRegisteredChild()
{
    bool found = false;
    // Searches the registry without creating the manager, which would defeat the check. The exit
    // code carries the answer to the parent: 0 for found, 1 for missing.
    for (const ConsoleCommand* c : ConsoleCommandRegistry())
        found = found || c->Word() == "filesystems";
    std::_Exit(found ? 0 : 1);
}

TEST(FilesystemLocatorTableTest, TheFilesystemsCommandIsRegisteredAtStartUp)
{
    // The child has to start as a new process. After a plain fork it would inherit a manager that
    // earlier tests had already created.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(filesystemsRegisteredChild(), ::testing::ExitedWithCode(0), "");
}

void fltOnALoadedLunChild()
{
    // Boots with a LUN first, so that the command has an active one to list; the table is then
    // added by hand.
    mapwrite::bootWithLun(true);
    FltContainer::GetInstance()->LockAndAddFlt(mapwrite::kLun);
    std::string out;
    testsupport::childCheck(testsupport::runConsoleLine("flt", &out) == 0, "flt runs");
    // In contrast to the run without a pack, the LUN gets a heading and its table in the fresh
    // state. The message includes the real output to help when the comparison fails.
    testsupport::childCheck(
        out == "showing FLTs for all active LUNs\nLun 0\n"
               "LBA          0 blocks            1 partition -1 Block0Role              \n"
               "LBA          1 blocks           3f partition -1 ApmOrGptRole            \n"
               "Highest LBA in table 3f highest meta record 3f highest alloc record 0\ndone\n",
        "flt lists the used LUN: " + out);
    std::_Exit(0);
}

class FltOnAPackTest : public mapwrite::MapWriteTest
{
protected:
    FltOnAPackTest() : MapWriteTest("flt") {}
};

TEST_F(FltOnAPackTest, FltListsAUsedLun)
{
    // The boot happens in a child process, so the loaded LUN and its table do not stay behind for
    // other tests.
    EXPECT_EXIT(fltOnALoadedLunChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
