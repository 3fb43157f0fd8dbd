// The store on a loaded pack: the fresh store and a quiet second load, the
// tick across a kill, the table codecs, the in-use bits, the update bitmaps'
// records and segments, the dump, the loads that refuse or start afresh, and
// the tick written beside record changes on other threads.

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "StoreTestSupport.h"
#include "support/ConsoleText.h"

namespace {

using namespace storetest;
using Ranges = OnDiskStore::RangeList;

// The pack load makes each LUN's space tables in use (the lookup table's 16 LUNs);
// a load of the store alone leaves a fresh index without tables.
constexpr uint32_t kLoadedLunTables = 0xFFFF;

// Takes the first two blocks of the store, header and slots. The offset is the start of entry 7 in
// blocks, and tables is the mask expected in both in-use words, bytes 45 and 65. The checks run in
// a child process, where a failed gtest expectation would not reach the parent, so they go through
// childCheck.
void checkFreshIndex(const std::vector<uint8_t>& b, uint32_t offset, uint32_t tables = 0)
{
    childCheck(std::memcmp(b.data(), "CS-ODIH", 8) == 0, "the index signature");
    const struct
    {
        uint32_t at;
        uint32_t value;
    } fields[] = {{8, 5},  {12, offset}, {16, 8192}, {20, 0},    {24, 4}, {28, 5}, {32, 64}, {37, 69},
                  {41, 64}, {45, tables}, {49, 133}, {53, 8059}, {57, 0}, {61, 0}, {65, tables}};
    for (const auto& f : fields)
        childCheck(le32(b, f.at) == f.value, "header byte " + std::to_string(f.at) + " is " + std::to_string(f.value) +
                                                 ", not " + std::to_string(le32(b, f.at)));
    childCheck(b[36] == 0, "no flags");
    for (size_t i = 512; i < 1024; ++i)
        childCheck(b[i] == 0xFF, "record slots free");
}

void freshChild()
{
    boot(true);
    // A copy of the entry, so the offset compared below is the one from the first load.
    // startOffset is in bytes and the header's offset in blocks, hence the division by 512.
    const Zone0InfoTable::Zone0Entry e = *z0it().GetEntry(Zone0InfoTable::AllocationStoreId);
    childCheck(isStoreEntry(e), "entry 7 made for the store");
    checkFreshIndex(storeBlocks(0, 2), e.startOffset / 512, kLoadedLunTables);
    // The write counter is compared before and after rather than with a fixed number, so the
    // writes that made the store do not matter.
    const uint64_t writes = ods().zoneWrites();
    childCheck(reload() == StatusCode::Success, "a second load");
    childCheck(ods().zoneWrites() == writes, "no store write by the second load");
    // Exit code 0 is what the parent waits for, so it must be reached only after every check.
    // _Exit runs no destructors or exit handlers.
    std::_Exit(0);
}

// Runs in a new process on the pack that freshChild left. The counters start from zero there, so
// they cover this boot alone.
void restartChild()
{
    boot(false);
    childCheck(ods().loadCalls() == 1, "one load");
    childCheck(ods().zoneWrites() == 0, "no store write at a restart");
    checkFreshIndex(storeBlocks(0, 2), z0it().GetEntry(7)->startOffset / 512, kLoadedLunTables);
    std::_Exit(0);
}

TEST_F(StoreTest, APackWithoutTheEntryGetsAFreshStoreThatLaterLoadsOnlyRead)
{
    // The order matters: the first child clears the pack and makes the store, the second boots
    // without clearing and reads it.
    EXPECT_EXIT(freshChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(restartChild(), ::testing::ExitedWithCode(0), "");
}

void tickChild()
{
    boot(true);
    childCheck(ods().SetTick(200) == StatusCode::Success, "tick stored");
    // Read from the store's first block and not from the index in memory, so it shows that SetTick
    // had written the header by the time it returned.
    childCheck(le32(storeBlocks(0, 1), 61) == 200, "tick in the header");
    // SIGKILL cannot be caught, so no handler or destructor gets a chance to write the tick late.
    // Should the process live on, the exit code 3 fails the parent's check for the signal.
    kill(getpid(), SIGKILL);
    std::_Exit(3);
}

void tickRestartChild()
{
    boot(false);
    childCheck(ods().GetTick() == 200, "the tick of before the kill");
    std::_Exit(0);
}

TEST_F(StoreTest, TheTickSurvivesAKill)
{
    EXPECT_EXIT(tickChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(tickRestartChild(), ::testing::ExitedWithCode(0), "");
}

// Range i starts at base + 1000 * i and is 8 + i blocks long: 8 at the base, 9 at base + 1000. No
// two lengths are equal, so swapped entries show, and with the 64 or 65 asked for here the ranges
// stay apart.
Ranges rangesOf(uint32_t n, uint64_t base)
{
    Ranges r;
    for (uint32_t i = 0; i < n; ++i)
        r.emplace_back(base + 1000 * i, 8 + i);
    return r;
}

void tablesChild()
{
    boot(true);
    // 64 ranges fill both blocks.
    childCheck(ods().AddDst(2, tx()) == StatusCode::Success, "DST 2 in use");
    // An entry is 16 bytes, so 64 of them take 1024 bytes, the two blocks of a table. Starts from
    // 1 << 40 do not fit in 32 bits, so a start cut short would be noticed.
    const Ranges full = rangesOf(64, 1ull << 40);
    childCheck(ods().WriteDstToStore(2, full, tx()) == StatusCode::Success, "64 ranges written");
    // DST n is at 69 + 2 * n, so that of LUN 2 is at block 73. Each entry is a 64-bit start
    // followed by a 64-bit count.
    const std::vector<uint8_t> table = storeBlocks(69 + 4, 2);
    for (uint32_t i = 0; i < 64; ++i)
        childCheck(le64(table, 16 * i + 8) != 0 && le64(table, 16 * i) == (1ull << 40) + 1000 * i, "entry filled");
    Ranges back;
    childCheck(ods().ReadDstFromStore(2, back, tx()) == StatusCode::Success && back == full, "read back the same");
    // A 65th is refused and the table left as it was.
    childCheck(ods().WriteDstToStore(2, rangesOf(65, 0), tx()) == StatusCode::InternalError, "65 refused");
    childCheck(storeBlocks(69 + 4, 2) == table, "table unchanged");

    // A zero entry in the middle is skipped, the ranges after it kept.
    std::vector<uint8_t> planted(1024, 0);
    const uint64_t starts[] = {100, 0, 300, 400};
    const uint64_t counts[] = {10, 0, 30, 40};
    for (int i = 0; i < 4; ++i) {
        put64(planted, 16 * i, starts[i]);
        put64(planted, 16 * i + 8, counts[i]);
    }
    // ASB n is at 5 + 2 * n, block 11 for LUN 3. The bytes are planted directly, since a table
    // with a hole is not what the write call is given elsewhere in this test.
    plantStoreBlocks(5 + 2 * 3, planted);
    // The list still holds the 64 ranges read before. Emptying it makes the result the same
    // whether the read appends or replaces.
    back.clear();
    childCheck(ods().ReadAsbFromStore(3, back, tx()) == StatusCode::Success, "ASB read");
    childCheck(back == Ranges{{100, 10}, {300, 30}, {400, 40}}, "zero entry skipped");

    // The older form's {1000, 8}, in the unused blocks 2-4.
    std::vector<uint8_t> v2(512, 0);
    // Start and count are 32-bit values at bytes 8 and 12. In the 64-bit form those eight bytes
    // together would be the count of a single entry, so the two forms need separate readers.
    put32(v2, 8, 1000);
    put32(v2, 12, 8);
    plantStoreBlocks(2, v2);
    OnDiskStore::TableV2Reader reader(&zmdt(), 0);
    back.clear();
    // This reader takes a block number within the zone, while plantStoreBlocks counts from the
    // start of the store, so the entry's own start is added to the 2.
    childCheck(reader.ReadTableFromStore(z0it().GetEntry(7)->startOffset / 512 + 2, back, tx()) == StatusCode::Success &&
                   back == Ranges{{1000, 8}},
               "the 32-bit entry read as {1000, 8}");

    // Marking in use rewrites the index and zeroes the table, bit set or not.
    uint64_t writes = ods().zoneWrites();
    // LUN 2 was already in use and held 64 ranges, yet both the index and the table are written
    // and the ranges are gone. Calling AddDst again is therefore not harmless: it empties the
    // table.
    childCheck(ods().AddDst(2, tx()) == StatusCode::Success && ods().zoneWrites() == writes + 2, "index and table");
    childCheck(storeBlocks(69 + 4, 2) == std::vector<uint8_t>(1024, 0), "table zeroed");
    childCheck(le32(storeBlocks(0, 1), 45) == kLoadedLunTables, "DST bit 2 on disk");
    writes = ods().zoneWrites();
    // The loaded tables cover LUNs 0 to 15, so bit 20 is clear already. The index is still written
    // once, and removal leaves the table blocks alone.
    childCheck(ods().RemoveDst(20, tx()) == StatusCode::Success && ods().zoneWrites() == writes + 1,
               "index written for a LUN without a DST");
    childCheck(ods().RemoveDst(2, tx()) == StatusCode::Success && !ods().DstIsInUse(2), "DST 2 out of use");
    // LUN 2 is bit 2, value 4, so the word goes from 0xFFFF to 0xFFFB and the other LUNs keep
    // their tables.
    childCheck(le32(storeBlocks(0, 1), 45) == (kLoadedLunTables & ~4u), "bit cleared on disk");

    // LUN 32 and above have no table.
    writes = ods().zoneWrites();
    // The number has to be checked before a location is worked out from it. ASB 32 would be at 5 +
    // 64 = 69, which is DST 0, and DST 32 at 69 + 64 = 133, the first block of the update bitmaps.
    for (uint32_t lun : {32u, 40u}) {
        childCheck(ods().AddDst(lun, tx()) == StatusCode::InternalError, "no DST for LUN 32+");
        childCheck(ods().AddAsb(lun, tx()) == StatusCode::InternalError, "no ASB for LUN 32+");
        childCheck(ods().WriteAsbToStore(lun, full, tx()) == StatusCode::InternalError, "no ASB write for LUN 32+");
        childCheck(ods().ReadDstFromStore(lun, back, tx()) == StatusCode::InternalError, "no DST read for LUN 32+");
        childCheck(!ods().DstIsInUse(lun) && !ods().AsbIsInUse(lun), "never in use");
    }
    childCheck(ods().zoneWrites() == writes, "nothing written for LUN 32+");
    std::_Exit(0);
}

TEST_F(StoreTest, TablesKeepUpTo64RangesSkipZeroEntriesAndEndAtLun31)
{
    EXPECT_EXIT(tablesChild(), ::testing::ExitedWithCode(0), "");
}

void abubChild()
{
    boot(true);
    uint32_t first = 0;
    childCheck(ods().AddAbub(0, 1, 5, first, tx()) == StatusCode::Success && first == 133, "first ABUB at 133");
    childCheck(ods().AddAbub(0, 2, 4, first, tx()) == StatusCode::Success && first == 138, "second at 138");
    // Segments of 5 blocks: two of two blocks and a last one of one block.
    std::vector<uint32_t> ones(5 * 128, 0xFFFFFFFF);
    const uint32_t five = 5;
    childCheck(ods().WriteAbubSegmentsToStore(133, ones.data(), five, tx()) == StatusCode::Success, "5 blocks of ones");
    // A full segment is 2 * 512 * 8 = 8192 bits. Five blocks leave one for the last segment, which
    // can hold 4096.
    const uint32_t counts[] = {8192, 8192, 4096};
    for (uint32_t k = 0; k < 3; ++k)
        childCheck(ods().GetAbubSegmentCount(0, 1, k, tx()) == counts[k], "segment count " + std::to_string(k));
    // This bitmap starts at 138, right behind the five blocks of ones, so a count of 0 shows that
    // the write ended at 137.
    childCheck(ods().GetAbubSegmentCount(0, 2, 0, tx()) == 0, "the other ABUB is clear");
    std::vector<uint32_t> back(5 * 128, 0);
    childCheck(ods().ReadAbubFromStore(133, back.data(), five, tx()) == StatusCode::Success && back == ones, "read back");
    // Outside the store: refused, nothing written.
    uint64_t writes = ods().zoneWrites();
    const uint32_t two = 2;
    // The store's last block is 8191, so two blocks from there end one past it. In the next check
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a test of the sum alone would let it through.
    childCheck(ods().WriteAbubSegmentsToStore(8191, ones.data(), two, tx()) == StatusCode::InternalError, "past the end");
    childCheck(ods().ReadAbubFromStore(0xFFFFFFFF, back.data(), two, tx()) == StatusCode::InternalError, "wrapped");
    childCheck(ods().zoneWrites() == writes, "nothing written");

    // Refusals write nothing: a missing record, no room to move.
    childCheck(ods().RemoveAbub(3, 3, tx()) == StatusCode::Success && ods().zoneWrites() == writes, "remove missing");
    childCheck(ods().RemapAbub(3, 3, 4, tx()) == StatusCode::InternalError && ods().zoneWrites() == writes,
               "remap missing");
    // The two bitmaps take 5 + 4 = 9 blocks, so this record fills 142..8191 and leaves nothing
    // free.
    childCheck(ods().AddAbub(0, 3, 8059 - 9, first, tx()) == StatusCode::Success, "the rest of the area");
    writes = ods().zoneWrites();
    const OnDiskIndex before = ods().GetIndexCopy();
    // A marker that is no result of the call: it has to survive a refusal, so the output is set on
    // success alone.
    uint32_t moved = 77;
    childCheck(ods().ExtendAbub(0, 1, 6, moved, tx()) == StatusCode::InternalError && moved == 77, "no room to move");
    childCheck(std::memcmp(before.Image(), ods().GetIndexCopy().Image(), 1024) == 0, "image as it was");
    childCheck(ods().zoneWrites() == writes, "no write");
    childCheck(ods().RemoveAbub(0, 3, tx()) == StatusCode::Success, "room for blocks");
    // Partitions 4 to 33 are 30 records, and with the two of LUN 0 they use all 32 slots. Each
    // takes one block, so the area has plenty of room and the refusal below is about slots.
    for (uint32_t p = 4; p < 34; ++p)
        childCheck(ods().AddAbub(1, p, 1, first, tx()) == StatusCode::Success, "record " + std::to_string(p));
    writes = ods().zoneWrites();
    childCheck(ods().AddAbub(2, 0, 1, first, tx()) == StatusCode::InternalError && ods().zoneWrites() == writes,
               "a full index refuses and writes nothing");
    childCheck(ods().RemoveAbub(1, 4, tx()) == StatusCode::Success, "room for a record again");
    // The record cannot grow in place because the next one starts at 138. Blocks 142..171 held the
    // one-block records, and the single block freed at 142 is too small, so first fit finds six
    // blocks from 172.
    childCheck(ods().ExtendAbub(0, 1, 6, moved, tx()) == StatusCode::Success, "moved");
    childCheck(ods().RemapAbub(0, 2, 9, tx()) == StatusCode::Success, "remapped");
    childCheck(ods().ClearBug3708Flag(tx()) == StatusCode::Success, "flag cleared");
    std::_Exit(0);
}

void abubRestartChild()
{
    boot(false);
    uint32_t first = 0;
    uint32_t blocks = 0;
    // Checks the new length and that the record left 133, but not the exact new place, which
    // depends on the records added before the move.
    childCheck(ods().GetLocationOfAbub(0, 1, first, blocks) == 1 && blocks == 6 && first != 133, "moved ABUB");
    childCheck(ods().GetLocationOfAbub(0, 9, first, blocks) == 1 && first == 138 && blocks == 4, "remapped ABUB");
    childCheck(!ods().AbubIsInUse(0, 2) && !ods().AbubIsInUse(0, 3), "gone");
    const OnDiskIndex index = ods().GetIndexCopy();
    for (uint32_t i = 1; i < index.GetNumAbubRecords(); ++i)
        childCheck(index.GetRecord(i - 1).first + index.GetRecord(i - 1).blocks <= index.GetRecord(i).first,
                   "sorted, apart");
    std::_Exit(0);
}

TEST_F(StoreTest, UpdateBitmapRecordsAndSegmentsPersistAndRefusalsWriteNothing)
{
    EXPECT_EXIT(abubChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(abubRestartChild(), ::testing::ExitedWithCode(0), "");
}

void dumpChild()
{
    // Has to be set before the boot, which loads the pack with it.
    packtest::withDefaultLun = true;
    boot(true);
    childCheck(CATManager::GetInstance()->getCATLookupTable().GetLunCount() >= 1, "a LUN");
    // Comes before the write, because taking a DST into use zeroes its table.
    childCheck(ods().AddDst(0, tx()) == StatusCode::Success, "DST 0");
    childCheck(ods().WriteDstToStore(0, Ranges{{4096, 64}}, tx()) == StatusCode::Success, "DST written");
    childCheck(ods().WriteAsbToStore(0, Ranges{{2048, 16}}, tx()) == StatusCode::Success, "ASB written");
    uint32_t first = 0;
    childCheck(ods().AddAbub(0, 1, 3, first, tx()) == StatusCode::Success, "ABUB of 3 blocks");
    std::vector<uint32_t> words(3 * 128, 0);
    // Little-endian, so the dump shows the bytes as 01 02 03 04. They have 1 + 1 + 2 + 1 = 5 bits
    // set, the count expected for segment 0 further down.
    words[0] = 0x04030201;
    const uint32_t three = 3;
    childCheck(ods().WriteAbubSegmentsToStore(first, words.data(), three, tx()) == StatusCode::Success, "bits");
    tx.flush();
    std::string text;
    childCheck(testsupport::runConsoleLine("csods", &text) == 0, "csods ran");
    for (const char* part : {"dumping out the AST\nreading ASB 0 from disk\nlba 2048 num blocks 16\n",
                             "dumping out the DSTs\nreading DST 0 from disk\nlba 4096 num blocks 64\n",
                             "dumping out the ABUBs\nreading ABUB of lun 0 partition 1 from disk\n"
                             "dumping the 3 blocks of ABUB, as segments\nsegment 0:\nall values in hex\n"
                             "00000000: 01 02 03 04 00 ",
                             "\nlast block\nall values in hex\n"})
        childCheck(text.find(part) != std::string::npos, std::string("the dump holds: ") + part + "\n---\n" + text);
    // Two blocks form segment 0 and the third is printed under its own heading without a segment
    // number.
    childCheck(text.find("segment 1:") == std::string::npos, "3 blocks: one segment and a last block");
    // The rows are 16 bytes, and 0x3f0 is 1008, the last row of 1024 bytes. A dump of a single
    // block would end at 0x1f0.
    childCheck(text.find("000003f0:") != std::string::npos, "a segment of 1024 bytes");
    // The last segment is one block: the next bitmap's bits are not counted in it.
    uint32_t next = 0;
    childCheck(ods().AddAbub(0, 2, 2, next, tx()) == StatusCode::Success && next == first + 3, "next ABUB after it");
    const std::vector<uint32_t> ones(2 * 128, ~0u);
    const uint32_t two = 2;
    // Ones directly behind the first bitmap make an overlong read visible: counting two blocks for
    // its last segment would give 4096 instead of 0.
    childCheck(ods().WriteAbubSegmentsToStore(next, ones.data(), two, tx()) == StatusCode::Success, "next all ones");
    childCheck(ods().GetAbubSegmentCount(0, 1, 0, tx()) == 5, "segment 0 counted");
    childCheck(ods().GetAbubSegmentCount(0, 1, 1, tx()) == 0, "the one-block last segment alone");
    // Three blocks have segments 0 and 1. A higher number gives a count of 0 rather than the bits
    // of whatever lies behind.
    childCheck(ods().GetAbubSegmentCount(0, 1, 2, tx()) == 0, "past the bitmap");
    childCheck(ods().GetAbubSegmentCount(0, 2, 0, tx()) == 2 * 4096, "the next one's bits");
    std::_Exit(0);
}

TEST_F(StoreTest, TheDumpShowsTablesAndSegmentsOfAWrittenStore)
{
    EXPECT_EXIT(dumpChild(), ::testing::ExitedWithCode(0), "");
}

void refusalsChild()
{
    boot(true);
    const std::vector<uint8_t> good = storeBlocks(0, 2);
    // The current version is 5. A newer one, 6, is refused as well as the old 1 and the 0, and the
    // blocks must stay as planted so that nothing is lost by the attempt.
    for (uint32_t version : {1u, 6u, 0u}) {
        std::vector<uint8_t> b = good;
        put32(b, 8, version);
        plantStoreBlocks(0, b);
        childCheck(reload() == StatusCode::BadMetadata, "version " + std::to_string(version) + " refused");
        childCheck(storeBlocks(0, 2) == b, "and left as it was");
    }
    // A corrupt index signature: a fresh index, the old records abandoned.
    plantStoreBlocks(0, good);
    childCheck(reload() == StatusCode::Success, "good again");
    uint32_t first = 0;
    // One record and one DST bit, so that an index which is really new can be told from the old
    // one still in use.
    childCheck(ods().AddAbub(0, 1, 9, first, tx()) == StatusCode::Success && ods().AddDst(1, tx()) == StatusCode::Success,
               "something stored");
    // The first letter, the last letter and the ending zero. Unlike an unknown version, a wrong
    // signature does not fail the load: the index is written anew and what it listed is given up.
    for (int byte : {0, 6, 7}) {
        std::vector<uint8_t> b = storeBlocks(0, 2);
        b[byte] ^= 0x41;
        plantStoreBlocks(0, b);
        childCheck(reload() == StatusCode::Success, "loaded afresh");
        checkFreshIndex(storeBlocks(0, 2), z0it().GetEntry(7)->startOffset / 512);
        childCheck(!ods().AbubIsInUse(0, 1) && !ods().DstIsInUse(1), "nothing of the old index");
    }
    // An entry whose signature differs in its first byte is made anew.
    z0it().GetEntry(7)->userSignature[0] = 'X';
    childCheck(reload() == StatusCode::Success, "loaded with a new entry");
    childCheck(isStoreEntry(*z0it().GetEntry(7)), "entry 7 ours again");
    // The entry is looked up again after the reload, because the remade one need not start where
    // the old one did.
    checkFreshIndex(storeBlocks(0, 2), z0it().GetEntry(7)->startOffset / 512);
    const uint64_t writes = ods().zoneWrites();
    // The fresh entry and index must be accepted by the next load, or each load would start the
    // store afresh and lose its content.
    childCheck(reload() == StatusCode::Success && ods().zoneWrites() == writes, "then recognised");
    std::_Exit(0);
}

TEST_F(StoreTest, UnknownVersionsFailTheLoadAndAnUnrecognisedIndexStartsAfresh)
{
    EXPECT_EXIT(refusalsChild(), ::testing::ExitedWithCode(0), "");
}

// A recognised index whose header or records place things outside entry 7
// fails the load like an unknown version: nothing is written over zone 0.
void corruptHeaderChild()
{
    boot(true);
    uint32_t first = 0;
    childCheck(ods().AddAbub(0, 1, 10, first, tx()) == StatusCode::Success, "a record");
    const std::vector<uint8_t> good = storeBlocks(0, 2);
    const uint32_t entryBlock = z0it().GetEntry(7)->startOffset / 512;
    // The zone is taken from the header, so zone + 1 differs from it whatever zone the store is
    // in.
    const uint32_t zone = le32(good, 20);
    // Most values miss by one: the offsets are a block off either way, the bitmap area would end
    // at 133 + 8060 = 8193, and 33 records exceed the 32 slots. The DST area's 0xFFFFFFFF wraps
    // when 69 is added, giving 68, so a check of the plain 32-bit sum would pass it. Bytes 512 + 8
    // and 512 + 12 are slot 0's first block and length.
    const struct
    {
        const char* name;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"another zone", 20, zone + 1},
        {"offset before the entry", 12, entryBlock - 1},
        {"offset past the entry", 12, entryBlock + 1},
        {"size past the entry", 16, 8193},
        {"bitmap area past the size", 53, 8060},
        {"DST area past the size", 41, 0xFFFFFFFF},
        {"33 records", 57, 33},
        {"a record before the area", 512 + 8, 132},
        {"a record past the area", 512 + 12, 8060},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = good;
        put32(b, c.at, c.value);
        plantStoreBlocks(0, b);
        // Taken after the planting, so the count covers the reload alone.
        const uint64_t writes = ods().zoneWrites();
        childCheck(reload() == StatusCode::BadMetadata, std::string(c.name) + ": refused");
        childCheck(ods().zoneWrites() == writes && storeBlocks(0, 2) == b, std::string(c.name) + ": left as it was");
    }
    // The record is found again once the good image is back, so the refused loads did no harm to
    // the store.
    plantStoreBlocks(0, good);
    childCheck(reload() == StatusCode::Success && ods().AbubIsInUse(0, 1), "good again");
    std::_Exit(0);
}

TEST_F(StoreTest, AnIndexPlacingTheStoreOutsideItsEntryFailsTheLoad)
{
    EXPECT_EXIT(corruptHeaderChild(), ::testing::ExitedWithCode(0), "");
}

// The ticker's writes beside record changes on two other threads: every write
// carries a whole image, so the reloaded index is sound and holds the last tick.
void racingChild()
{
    boot(true);
    // The variable sets the length of the run. Text that is no number gives 0 with atoi, and then
    // only the final tick is written.
    const int rounds = std::getenv("OVU_STORE_RACE_ROUNDS") ? std::atoi(std::getenv("OVU_STORE_RACE_ROUNDS")) : 60;
    std::atomic<bool> failed{false};
    std::thread ticker([&] {
        for (int i = 0; i < rounds * 2; ++i)
            if (ods().SetTick(uint32_t(i % 256)) != StatusCode::Success)
                failed = true;
        // Written after the loop, so 201 is the last tick whatever the number of rounds. With 60
        // rounds the loop itself writes 0 to 119.
        if (ods().SetTick(201) != StatusCode::Success)
            failed = true;
    });
    // Each thread keeps to its own LUN, so nobody else can add or remove its records between the
    // question whether one is in use and the change that follows.
    auto changer = [&](uint32_t lun) {
        for (int i = 0; i < rounds; ++i) {
            IOTracker iot(IOTracker::RW);
            uint32_t first = 0;
            const uint32_t p = uint32_t(i % 4);
            // Rounds 0 to 3 add partitions 0 to 3, round 4 extends partition 0 to 7 blocks, and
            // round 6 removes partition 2. The results are not checked, because the test judges
            // the index that is left, not each change.
            if (!ods().AbubIsInUse(lun, p))
                ods().AddAbub(lun, p, 2 + uint32_t(i % 7), first, iot);
            else if (i % 3 == 0)
                ods().RemoveAbub(lun, p, iot);
            else
                ods().ExtendAbub(lun, p, 3 + uint32_t(i % 11), first, iot);
            // More of the store under the same transaction while the ticker
            // waits for the index blocks this one holds.
            uint32_t blocks = 0;
            // The location is asked for again because after a removal there is none. A record is
            // added with at least 2 blocks, so the one block written here stays within it.
            if (ods().GetLocationOfAbub(lun, p, first, blocks) == 1) {
                const std::vector<uint32_t> words(128, uint32_t(i));
                const uint32_t one = 1;
                if (ods().WriteAbubSegmentsToStore(first, words.data(), one, iot) != StatusCode::Success)
                    failed = true;
            }
            // Ends the round's transaction, so that the ticker and the other thread can get at the
            // index blocks it held.
            iot.commit();
        }
    };
    std::thread a(changer, 1);
    std::thread b(changer, 2);
    // All three threads must be done before the flag and the index are read, or a later change
    // could make the copy differ from the disk.
    ticker.join();
    a.join();
    b.join();
    childCheck(!failed, "every tick written");
    // Copied before the reload replaces the index in memory. Equality with the image read back
    // shows that the last write carried every thread's changes and not an older image.
    const OnDiskIndex written = ods().GetIndexCopy();
    childCheck(reload() == StatusCode::Success, "reloaded");
    const OnDiskIndex index = ods().GetIndexCopy();
    childCheck(std::memcmp(written.Image(), index.Image(), 1024) == 0, "the image on disk is the last one");
    childCheck(index.GetTick() == 201, "the last tick");
    for (uint32_t i = 0; i < index.GetNumAbubRecords(); ++i) {
        const OnDiskIndex::AbubRecord r = index.GetRecord(i);
        // The area is blocks 133 to 8191, so a run may end at 8192 but not beyond it.
        childCheck(r.first >= 133 && r.first + r.blocks <= 8192, "inside the area");
        if (i > 0)
            childCheck(index.GetRecord(i - 1).first + index.GetRecord(i - 1).blocks <= r.first, "sorted, apart");
    }
    std::_Exit(0);
}

TEST_F(StoreTest, TheTickWrittenBesideRecordChangesLeavesASoundIndex)
{
    EXPECT_EXIT(racingChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
