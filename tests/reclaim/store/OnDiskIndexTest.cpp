// The index image on its own: the fresh header, the in-use bits, first-fit
// placement, growth in place and by a move, removal, the flags, iteration,
// and the console word that edits the shown image.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "reclaim/OnDiskMetaIndex.h"
#include "support/ConsoleText.h"

namespace {

using Rec = OnDiskIndex::AbubRecord;

constexpr uint32_t kArea = 133;
// The area starts at block 133, after the 5 blocks before the first table and two table areas of
// 64 blocks each, and runs to the end of the 8192-block store: 8192 - 133 = 8059.
constexpr uint32_t kAreaBlocks = 8059;

// The three arguments come back in the header: the zone at byte 20, the store's offset in it at
// byte 12 and the size in blocks at byte 16.
OnDiskIndex freshIndex()
{
    OnDiskIndex index;
    index.Configure(0, 0x1000, 8192);
    return index;
}

// An index holding these records, placed first fit in order.
void place(OnDiskIndex& index, const std::vector<Rec>& records)
{
    // SetRecord and the raised count bypass AddAbub, so nothing searches for a gap or checks for
    // overlap here. The first blocks are taken as given, and the caller must list records in
    // rising order and apart.
    for (const Rec& r : records) {
        // The slot numbered by the count is the first unused one. The count must rise after each
        // store, or the next record would overwrite this one.
        index.SetRecord(index.GetNumAbubRecords(), r);
        index.SetField(OnDiskIndex::HdrAbubCount, index.GetNumAbubRecords() + 1);
    }
}

// Follows the header's count, in slot order, so it shows how insertions and removals shifted the
// slots.
std::vector<Rec> records(const OnDiskIndex& index)
{
    std::vector<Rec> out;
    for (uint32_t i = 0; i < index.GetNumAbubRecords(); ++i)
        out.push_back(index.GetRecord(i));
    return out;
}

bool same(const Rec& a, const Rec& b)
{
    return a.lun == b.lun && a.partition == b.partition && a.first == b.first && a.blocks == b.blocks;
}

// The slots fill the second 512-byte block of the image, 32 of 16 bytes, so the whole image is
// 1024 bytes. Slot 2 starts at byte 512 + 32 = 544. A slot without a record is 0xFF in every byte,
// not zero.
bool slotIsFree(const OnDiskIndex& index, uint32_t slot)
{
    const uint8_t* p = index.Image() + 512 + 16 * slot;
    for (int i = 0; i < 16; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

TEST(OnDiskIndexTest, AFreshIndexHoldsTheHeaderOfTheCurrentLayoutAndNoRecords)
{
    const OnDiskIndex index = freshIndex();
    EXPECT_TRUE(index.IsSignatureValid());
    EXPECT_EQ(0, std::memcmp(index.Image(), "CS-ODIH", 8));
    // Each value is a 32-bit field at that byte of the header. The flags take the single byte 36,
    // which is why the fields after it sit at the odd offsets 37, 41 and so on.
    const struct
    {
        uint32_t at;
        uint32_t value;
    } fields[] = {{8, 5},  {12, 0x1000}, {16, 8192}, {20, 0},    {24, 4}, {28, 5},  {32, 64}, {37, 69},
                  {41, 64}, {45, 0},     {49, 133},  {53, 8059}, {57, 0}, {61, 0}, {65, 0}};
    for (const auto& f : fields)
        EXPECT_EQ(f.value, index.Field(f.at)) << "header byte " << f.at;
    EXPECT_EQ(0, index.Image()[36]);
    // The last field starts at byte 65 and is four bytes long, so the header's content ends at 69.
    for (uint32_t i = 69; i < 512; ++i)
        ASSERT_EQ(0, index.Image()[i]) << "header byte " << i;
    for (uint32_t slot = 0; slot < 32; ++slot)
        EXPECT_TRUE(slotIsFree(index, slot)) << "slot " << slot;
    // Each LUN's table has two blocks, and the locations count from the start of the zone. ASB 3
    // is at 5 + 6 = 11 within the store; DST 31 is at 69 + 62 = 131 and ends right before the
    // bitmap area at 133.
    EXPECT_EQ(0x1000u + 5 + 3 * 2, index.GetLocationOfAsb(3));
    EXPECT_EQ(0x1000u + 69 + 31 * 2, index.GetLocationOfDst(31));
    EXPECT_EQ(0x1000u + 133, index.GetOffsetOfAbubStore());
}

TEST(OnDiskIndexTest, ASignatureCountsOnlyWhenItsFirstEightBytesMatch)
{
    // The eighth byte is the zero that ends the seven letters, and it counts as part of the
    // signature: turned into 0x20, it makes the index unrecognised like any wrong letter.
    for (int byte = 0; byte < 8; ++byte) {
        OnDiskIndex index = freshIndex();
        index.Image()[byte] ^= 0x20;
        EXPECT_FALSE(index.IsSignatureValid()) << "byte " << byte;
    }
    OnDiskIndex index = freshIndex();
    // Byte 9 belongs to the version field at byte 8, so a strange version does not make the
    // signature invalid. The two are judged apart.
    index.Image()[9] = 0x77;  // past the signature
    EXPECT_TRUE(index.IsSignatureValid());
}

TEST(OnDiskIndexTest, InUseBitsAnswerWhetherTheyChangedAndNeverCoverLun32)
{
    OnDiskIndex index = freshIndex();
    // The answer tells a change from a request that was already met. Setting a set bit or clearing
    // a clear one is no failure.
    EXPECT_EQ(OnDiskIndex::ChangeStatusRecordChanged, index.AddDst(3));
    EXPECT_EQ(OnDiskIndex::ChangeStatusNoChangeRequired, index.AddDst(3));
    EXPECT_EQ(OnDiskIndex::ChangeStatusNoChangeRequired, index.RemoveDst(4));
    EXPECT_EQ(OnDiskIndex::ChangeStatusRecordChanged, index.RemoveDst(3));
    EXPECT_EQ(OnDiskIndex::ChangeStatusRecordChanged, index.AddAsb(31));
    EXPECT_TRUE(index.AsbIsInUse(31));
    // LUN n is bit n of the word, so LUN 31 is the top bit, 1 << 31.
    EXPECT_EQ(0x80000000u, index.Field(65));
    // The bit words have 32 bits, and a shift by 32 or more is undefined in C++, so these LUNs
    // have to be turned away by their number and not by the outcome of a shift.
    for (uint32_t lun : {32u, 33u, 0xFFFFFFFFu}) {
        EXPECT_NE(OnDiskIndex::ChangeStatusRecordChanged, index.AddDst(lun));
        EXPECT_NE(OnDiskIndex::ChangeStatusRecordChanged, index.AddAsb(lun));
        EXPECT_FALSE(index.DstIsInUse(lun));
        EXPECT_FALSE(index.AsbIsInUse(lun));
    }
    // With every bit set, a lookup of LUN 32 that wrapped round to bit 0 would answer true.
    // Against an empty word the same mistake would go unseen.
    index.SetField(45, 0xFFFFFFFF);
    EXPECT_TRUE(index.DstIsInUse(31));
    EXPECT_FALSE(index.DstIsInUse(32));
}

TEST(OnDiskIndexTest, NewRecordsTakeTheFirstGapThatHoldsThem)
{
    // The gap between 133..142 and 150..159 is blocks 143..149, seven in all: a request for 7
    // lands there and takes slot 1, while 8 must go behind the last record, at 160. A record of
    // kAreaBlocks - 4 blocks leaves exactly 4 at the end, so 4 fit at 8188 and 5 do not.
    const struct
    {
        const char* name;
        std::vector<Rec> before;
        uint32_t blocks;
        OnDiskIndex::ChangeStatus status;
        uint32_t first;
        uint32_t slot;
    } cases[] = {
        {"gap between two", {{0, 1, 133, 10}, {0, 2, 150, 10}}, 7, OnDiskIndex::ChangeStatusRecordChanged, 143, 1},
        {"too big for the gap", {{0, 1, 133, 10}, {0, 2, 150, 10}}, 8, OnDiskIndex::ChangeStatusRecordChanged, 160, 2},
        {"gap before the first", {{0, 1, 140, 10}}, 7, OnDiskIndex::ChangeStatusRecordChanged, 133, 0},
        {"empty index", {}, 5, OnDiskIndex::ChangeStatusRecordChanged, 133, 0},
        {"the whole area", {}, kAreaBlocks, OnDiskIndex::ChangeStatusRecordChanged, 133, 0},
        {"more than the area", {}, kAreaBlocks + 1, OnDiskIndex::ChangeStatusFailed, 0, 0},
        {"no room after the last", {{0, 1, 133, kAreaBlocks - 4}}, 5, OnDiskIndex::ChangeStatusFailed, 0, 0},
        {"the last blocks exactly", {{0, 1, 133, kAreaBlocks - 4}}, 4, OnDiskIndex::ChangeStatusRecordChanged,
         133 + kAreaBlocks - 4, 1},
    };
    for (const auto& c : cases) {
        OnDiskIndex index = freshIndex();
        place(index, c.before);
        // Header and slots together, so that a refusal which had already shifted a slot or raised
        // the count would show.
        const std::vector<uint8_t> image(index.Image(), index.Image() + 1024);
        uint32_t first = 0;
        EXPECT_EQ(c.status, index.AddAbub(7, 9, c.blocks, first)) << c.name;
        if (c.status != OnDiskIndex::ChangeStatusRecordChanged) {
            EXPECT_EQ(0, std::memcmp(image.data(), index.Image(), 1024)) << c.name << ": the image unchanged";
            continue;
        }
        EXPECT_EQ(c.first, first) << c.name;
        EXPECT_EQ(c.before.size() + 1, index.GetNumAbubRecords()) << c.name;
        EXPECT_TRUE(same(Rec{7, 9, c.first, c.blocks}, index.GetRecord(c.slot))) << c.name;
        const std::vector<Rec> after = records(index);
        // Slots stay ordered by first block and no two runs overlap. Finding gaps by walking the
        // slots depends on this, so an insertion in the middle has to move the later records up.
        for (size_t i = 1; i < after.size(); ++i)
            EXPECT_LE(after[i - 1].first + after[i - 1].blocks, after[i].first) << c.name << ": sorted, no overlap";
    }
}

TEST(OnDiskIndexTest, AFullIndexRefusesANewRecordWhateverTheSpace)
{
    OnDiskIndex index = freshIndex();
    // The records are one block each and take 32 of the 8059 blocks, so the refusal below can only
    // come from the lack of a slot.
    for (uint32_t i = 0; i < 32; ++i) {
        uint32_t first = 0;
        ASSERT_EQ(OnDiskIndex::ChangeStatusRecordChanged, index.AddAbub(0, i, 1, first));
    }
    uint32_t first = 0;
    EXPECT_EQ(OnDiskIndex::ChangeStatusFailed, index.AddAbub(1, 0, 1, first));
    EXPECT_EQ(32u, index.GetNumAbubRecords());
}

TEST(OnDiskIndexTest, GrowingARecordKeepsItInPlaceWhenItCanAndMovesItOtherwise)
{
    // The blocks asked for are the record's new total length, not an increase: 10 grown to 17
    // keeps 133 and ends at 149, right before the next record at 150. When the neighbour starts at
    // 143, a length of 12 fits only behind it, at 153.
    const struct
    {
        const char* name;
        std::vector<Rec> before;
        uint32_t partition;  // of LUN 0
        uint32_t blocks;
        OnDiskIndex::ChangeStatus status;
        uint32_t oldFirst, newFirst;
        std::vector<Rec> after;
    } cases[] = {
        {"last, up to the area's end", {{0, 1, 133, 10}}, 1, kAreaBlocks, OnDiskIndex::ChangeStatusRecordChanged, 133,
         133, {{0, 1, 133, kAreaBlocks}}},
        {"last, one block past the end", {{0, 1, 133, 10}}, 1, kAreaBlocks + 1, OnDiskIndex::ChangeStatusFailed, 133,
         133, {{0, 1, 133, 10}}},
        {"into the free space before the next", {{0, 1, 133, 10}, {0, 2, 150, 10}}, 1, 17,
         OnDiskIndex::ChangeStatusRecordChanged, 133, 133, {{0, 1, 133, 17}, {0, 2, 150, 10}}},
        {"the neighbour right after it", {{0, 1, 133, 10}, {0, 2, 143, 10}}, 1, 12,
         OnDiskIndex::ChangeStatusRecordChanged, 133, 153, {{0, 2, 143, 10}, {0, 1, 153, 12}}},
        // A move never takes the old run's blocks while another place holds it...
        {"a free gap before it, merged only without the old record", {{0, 1, 143, 10}, {0, 2, 153, 10}}, 1, 15,
         OnDiskIndex::ChangeStatusRecordChanged, 143, 163, {{0, 2, 153, 10}, {0, 1, 163, 15}}},
        // ...and over it only when the bits go in the caller's one transaction.
        {"only over the old run, small", {{0, 1, 143, 10}, {0, 2, 153, kAreaBlocks - 20}}, 1, 15,
         OnDiskIndex::ChangeStatusRecordChanged, 143, 133, {{0, 1, 133, 15}, {0, 2, 153, kAreaBlocks - 20}}},
        {"only over the old run, past one transaction", {{0, 1, 733, 1000}, {0, 2, 1733, kAreaBlocks - 1600}}, 1,
         1500, OnDiskIndex::ChangeStatusFailed, 733, 0, {{0, 1, 733, 1000}, {0, 2, 1733, kAreaBlocks - 1600}}},
    };
    // In the free gap case, 133..142 and the old run 143..152 would together hold 15 blocks, yet
    // the record goes to 163 because the old run still counts as taken. When the area behind is
    // full, the same 15 blocks go to 133, over the old run. The 1500-block case would fit into
    // 133..1732 in the same way and is refused for its size.
    for (const auto& c : cases) {
        OnDiskIndex index = freshIndex();
        place(index, c.before);
        uint32_t oldFirst = 0;
        uint32_t newFirst = 0;
        EXPECT_EQ(c.status, index.ExtendAbub(0, c.partition, c.blocks, oldFirst, newFirst)) << c.name;
        EXPECT_EQ(c.oldFirst, oldFirst) << c.name;
        // After a failure newFirst is no location: one refused case gives the old 133, another
        // gives 0. Only the status tells whether the record moved.
        EXPECT_EQ(c.newFirst, newFirst) << c.name;
        const std::vector<Rec> after = records(index);
        // Stops the test on a wrong count, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(c.after.size(), after.size()) << c.name;
        for (size_t i = 0; i < after.size(); ++i)
            EXPECT_TRUE(same(c.after[i], after[i])) << c.name << ": slot " << i;
    }
}

// With no room for the moved record, a later write of the index must not
// carry its removal: the image is left byte for byte as it was.
TEST(OnDiskIndexTest, AMoveThatFindsNoRoomLeavesTheImageAsItWas)
{
    OnDiskIndex index = freshIndex();
    // The second record runs from 143 to 8181, leaving 10 blocks behind it. The first record's own
    // 10 blocks do not help either, so 20 fit nowhere.
    place(index, {{0, 1, 133, 10}, {0, 2, 143, kAreaBlocks - 20}});
    // A tick other than zero makes this header differ from a fresh one, so an image rebuilt
    // instead of restored would fail the comparison.
    index.SetTick(77);
    const std::vector<uint8_t> image(index.Image(), index.Image() + 1024);
    uint32_t oldFirst = 0;
    uint32_t newFirst = 0;
    EXPECT_EQ(OnDiskIndex::ChangeStatusFailed, index.ExtendAbub(0, 1, 20, oldFirst, newFirst));
    EXPECT_EQ(0, std::memcmp(image.data(), index.Image(), 1024));
    EXPECT_TRUE(index.AbubIsInUse(0, 1));
    // A record that is not there is refused, not a crash.
    EXPECT_EQ(OnDiskIndex::ChangeStatusFailed, index.ExtendAbub(5, 5, 20, oldFirst, newFirst));
    EXPECT_EQ(0, std::memcmp(image.data(), index.Image(), 1024));
}

TEST(OnDiskIndexTest, RemovingARecordClosesTheGapInTheSlots)
{
    OnDiskIndex index = freshIndex();
    place(index, {{0, 1, 133, 10}, {0, 2, 150, 10}, {0, 3, 170, 10}});
    // The record of partition 3 moves down from slot 2 to slot 1 and keeps its blocks at 170.
    // Removal closes gaps among the slots, not among the blocks.
    EXPECT_EQ(OnDiskIndex::ChangeStatusRecordChanged, index.RemoveAbub(0, 2));
    ASSERT_EQ(2u, index.GetNumAbubRecords());
    EXPECT_TRUE(same(Rec{0, 1, 133, 10}, index.GetRecord(0)));
    EXPECT_TRUE(same(Rec{0, 3, 170, 10}, index.GetRecord(1)));
    EXPECT_TRUE(slotIsFree(index, 2));
    EXPECT_EQ(OnDiskIndex::ChangeStatusNoChangeRequired, index.RemoveAbub(0, 2));

    // The last of 32 records, whose slot has no next one.
    OnDiskIndex full = freshIndex();
    for (uint32_t i = 0; i < 32; ++i) {
        uint32_t first = 0;
        ASSERT_EQ(OnDiskIndex::ChangeStatusRecordChanged, full.AddAbub(0, i, 2, first));
    }
    // Slot 31 ends the image at byte 1024, so a removal that copied the following slot down would
    // read past it here.
    EXPECT_EQ(OnDiskIndex::ChangeStatusRecordChanged, full.RemoveAbub(0, 31));
    EXPECT_EQ(31u, full.GetNumAbubRecords());
    EXPECT_TRUE(slotIsFree(full, 31));
    EXPECT_EQ(OnDiskIndex::ChangeStatusRecordChanged, full.RemoveAbub(0, 0));
    // Record i was placed at 133 + 2 * i, so partition 1 at 135 now heads the list. After two
    // removals 30 records are left, and slot 30 has to be free as well.
    EXPECT_TRUE(same(Rec{0, 1, 135, 2}, full.GetRecord(0)));
    EXPECT_TRUE(slotIsFree(full, 30));
}

TEST(OnDiskIndexTest, RemapRenamesTheRecordInPlaceAndRefusesAMissingOne)
{
    OnDiskIndex index = freshIndex();
    EXPECT_EQ(OnDiskIndex::ChangeStatusFailed, index.RemapAbub(0, 1, 2));
    place(index, {{0, 1, 133, 10}});
    EXPECT_EQ(OnDiskIndex::ChangeStatusRecordChanged, index.RemapAbub(0, 1, 4));
    EXPECT_TRUE(same(Rec{0, 4, 133, 10}, index.GetRecord(0)));
    uint32_t first = 0;
    uint32_t blocks = 0;
    // The lookup answers 2 for a record that is not there and 1 for one that is. It is not a
    // boolean: both answers are nonzero, so callers must compare with 1.
    EXPECT_EQ(2u, index.GetLocationOfAbub(0, 1, first, blocks));
    EXPECT_EQ(1u, index.GetLocationOfAbub(0, 4, first, blocks));
    EXPECT_EQ(133u, first);
    EXPECT_EQ(10u, blocks);
}

TEST(OnDiskIndexTest, TheRescanFlagDropsAnOddRecordCountOnly)
{
    // Zero and two records are kept, three are dropped to none. Zero is even and goes through the
    // same path without harm to the count.
    for (uint32_t count : {0u, 2u, 3u}) {
        OnDiskIndex index = freshIndex();
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t first = 0;
            index.AddAbub(0, i, 4, first);
        }
        index.SetBug3708Flag();
        EXPECT_TRUE(index.IsBug3708FlagSet());
        EXPECT_EQ(count % 2 ? 0u : count, index.GetNumAbubRecords()) << count << " records";
        EXPECT_FALSE(index.IsMigrationInProgress());
        index.ClearBug3708Flag();
        EXPECT_FALSE(index.IsBug3708FlagSet());
    }
    OnDiskIndex index = freshIndex();
    index.SetMigrationFlag();
    // Migration is bit 0 of the flags byte and the rescan flag is bit 1: 1, then 1 | 2 = 3, then 2
    // once migration is cleared. Setting or clearing one must leave the other as it was.
    EXPECT_EQ(1, index.Image()[36]);
    index.SetBug3708Flag();
    EXPECT_EQ(3, index.Image()[36]);
    index.ClearMigrationFlag();
    EXPECT_EQ(2, index.Image()[36]);
}

TEST(OnDiskIndexTest, IterationWalksTheRecordsInUseAndStopsAtAnUnusedOne)
{
    OnDiskIndex index = freshIndex();
    // The start value 0xFFFFFFFF stands before slot 0; the call moves the slot on and fills in the
    // record's LUN and partition.
    uint32_t slot = 0xFFFFFFFF;
    uint32_t lun = 0;
    uint32_t partition = 0;
    EXPECT_FALSE(index.GetNextAbub(slot, lun, partition));
    place(index, {{1, 1, 133, 10}, {2, 5, 150, 10}});
    std::vector<uint32_t> seen;
    for (slot = 0xFFFFFFFF; index.GetNextAbub(slot, lun, partition);)
        seen.push_back(lun * 100 + partition);
    EXPECT_EQ((std::vector<uint32_t>{101, 205}), seen);
    // The assignment yields slot itself, so the call starts from slot 1 and writes 0 back into it.
    EXPECT_TRUE(index.GetPrevAbub(slot = 1, lun, partition));
    EXPECT_EQ(0u, slot);
    EXPECT_EQ(1u, lun);
    EXPECT_FALSE(index.GetPrevAbub(slot, lun, partition));
    // A count that runs past the records in use.
    index.SetField(OnDiskIndex::HdrAbubCount, 3);
    seen.clear();
    for (slot = 0xFFFFFFFF; index.GetNextAbub(slot, lun, partition);)
        seen.push_back(lun * 100 + partition);
    EXPECT_EQ(2u, seen.size());
}

// The console edits the shown image only; each line as the word prints it.
TEST(OnDiskIndexTest, TheConsoleWordAddsExtendsAndRemovesOnTheShownImage)
{
    OnDiskIndex index;  // the newest index is the one shown
    index.Configure(0, 0x1000, 8192);
    auto run = [](const std::string& line) {
        std::string text;
        testsupport::runConsoleLine(line, &text);
        return text;
    };
    // The printed status is the change status as a number: 1 for a changed record, 2 for a
    // failure, 3 for no change needed.
    EXPECT_EQ("added abub of 10 blocks @ lun 0 partitionNum 1: offset 133 status 1\n", run("csodi add 0 1 10"));
    EXPECT_EQ("added abub of 10 blocks @ lun 0 partitionNum 2: offset 143 status 1\n", run("csodi add 0 2 0xa"));
    // Numbers are read with C prefixes: 0xa above is 10, and 014 is octal for 12. Blocks 143..152
    // belong to partition 2, so the grown record moves to 153.
    EXPECT_EQ("extended abub of 12 blocks @ lun 0 partitionNum 1: old offset 133 new offset 153 status 1\n",
              run("csodi extend 0 1 014"));
    EXPECT_EQ("added abub of 9000 blocks @ lun 0 partitionNum 3: offset 0 status 2\n", run("csodi add 0 3 9000"));
    EXPECT_EQ("removed abub @ lun 0 partitionNum 2: status 1\n", run("csodi remove 0 2"));
    EXPECT_EQ("removed abub @ lun 0 partitionNum 2: status 3\n", run("csodi remove 0 2"));
    // An unknown verb, a missing argument, a word that is no number, a negative number, one above
    // 32 bits and one argument too many are all rejected before the image is touched, as the
    // single record checked further down confirms.
    for (const char* bad : {"csodi frob", "csodi add 0 1", "csodi add 0 1 x", "csodi remove 0 -1",
                            "csodi add 0 1 99999999999", "csodi extend 9 9 9 9"})
        EXPECT_EQ("huh?\n", run(bad)) << bad;
    // Well formed, so it reaches the index and reports status 2 for the missing record instead of
    // the complaint about the syntax.
    EXPECT_EQ("extended abub of 9 blocks @ lun 9 partitionNum 9: old offset 0 new offset 0 status 2\n",
              run("csodi extend 9 9 9"));
    ASSERT_EQ(1u, index.GetNumAbubRecords());
    EXPECT_TRUE(same(Rec{0, 1, 153, 12}, index.GetRecord(0)));

    const std::string dump = run("csodi");
    const std::vector<std::string> lines = testsupport::lines(dump);
    ASSERT_GE(lines.size(), 19u);
    EXPECT_EQ("Dumping OnDiskIndex record --", lines[0]);
    EXPECT_EQ("signature:                                   CS-ODIH", lines[2]);
    EXPECT_EQ("offset of metadata in zone:                   0x1000", lines[5]);
    EXPECT_EQ("num blocks for ABUBs:                           8059", lines[12]);
    EXPECT_EQ("num in-use ABUB records:                           1", lines[13]);
    EXPECT_EQ("listing active ABUBs:", lines[16]);
    // The block is printed in hex and the length in decimal: 0x99 is 153, the place the record
    // moved to.
    EXPECT_EQ("ABUB   0 is lun   0 partition  1 at block       99 num blocks       12", lines[17]);
    EXPECT_EQ("end of list", lines[18]);
}

}  // namespace
