// The first block of MFT record 6: the $Bitmap test and the run list, also
// where a run reaches the update-sequence bytes at 510-511.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "VolumeFixtures.h"
#include "hostfs/Mft.h"

using fixtures::putLe;

namespace {

using fixtures::FirstAttribute;
using fixtures::RecordBuilder;

// Each run is three bytes: header 0x11 announces one length byte and one offset byte, then come
// length 1 and offset 2. Offsets add up, so from partition start 100 with one block per cluster
// the ranges start at 102, 104, 106 and so on.
std::vector<uint8_t> runsOf(unsigned count)
{
    std::vector<uint8_t> runs;
    for (unsigned i = 0; i < count; ++i)
        runs.insert(runs.end(), {0x11, 0x01, 0x02});  // 1 cluster, 2 after the previous
    // A zero header byte ends a run list.
    runs.push_back(0);
    return runs;
}

// The name attribute is looked for among the first three attributes, so two others before it are
// accepted and three are not. The name is compared with regard to letter case and as a prefix,
// which is why "$Bitmapx" passes and "$BitMap" fails.
TEST(BitmapRecord, FileNameDecidesWhetherTheBlockIsTheBitmap)
{
    struct Case { const char* what; RecordBuilder b; bool is; const char* trace; } cases[] = {
        {"first attribute", RecordBuilder().name(), true, ""},
        {"third attribute", RecordBuilder().other().other().name(), true, ""},
        {"fourth attribute", RecordBuilder().other().other().other().name(), false, "failed to find the Filename"},
        {"letter case", RecordBuilder().name("$BitMap"), false, "failed to match"},
        {"longer name", RecordBuilder().name("$Bitmapx"), true, ""},
        {"short value", RecordBuilder().name("$Bitmap", 68), false, "not long enough"},
    };
    for (Case& c : cases) {
        bool is = false;
        const std::string trace = fixtures::traced([&] { is = c.b.r.IsBitmapRecord(); });
        EXPECT_EQ(is, c.is) << c.what;
        // An empty expected trace is found at position 0 of any string, so the accepting rows put
        // no condition on what was traced.
        EXPECT_NE(trace.find(c.trace), std::string::npos) << c.what << ": " << trace;
    }
    RecordBuilder noMagic = RecordBuilder().name();
    noMagic.r.bytes[0] = 'B';
    // A record without its magic is turned away silently, unlike the refusals above, which each
    // leave a message.
    const std::string trace = fixtures::traced([&] { EXPECT_FALSE(noMagic.r.IsBitmapRecord()); });
    EXPECT_EQ(trace, "");
}

TEST(BitmapRecord, RunListGivesOneRangePerRun)
{
    // First row: header 0x21 means one length byte and two offset bytes, so 0x20 clusters at
    // cluster 0x4000. With 8 blocks per cluster that is 32 * 8 = 256 blocks at 2048 + 16384 * 8 =
    // 133120. Offsets are signed and relative to the previous run: 0xF0 is -16, giving cluster
    // 0x4000 - 16. In the last row 0x02000000 clusters of 128 blocks make exactly 2^32 blocks, so
    // the product needs 64 bits.
    struct Case { const char* what; std::vector<uint8_t> runs; uint32_t clusterBlocks; uint64_t start;
                  std::vector<LbaRange> ranges; } cases[] = {
        {"one run", {0x21, 0x20, 0x00, 0x40, 0}, 8, 2048, {{133120, 256}}},
        {"negative offset", {0x21, 0x20, 0x00, 0x40, 0x11, 0x04, 0xF0, 0}, 8, 2048,
         {{133120, 256}, {2048 + 8 * (0x4000 - 16), 32}}},
        {"adjacent runs stay apart", {0x11, 0x04, 0x10, 0x11, 0x04, 0x04, 0}, 1, 0, {{16, 4}, {20, 4}}},
        {"no offset bytes", {0x11, 0x04, 0x10, 0x01, 0x02, 0}, 1, 0, {{16, 4}, {16, 2}}},
        {"length of 5 bytes keeps the low 4", {0x15, 0x01, 0, 0, 0, 0x01, 0}, 1, 0, {{0, 1}}},
        {"empty list", {0}, 8, 2048, {}},
        {"run length in blocks past 2^32", {0x14, 0, 0, 0, 0x02, 0x10, 0}, 128, 0, {{16 * 128, 1ull << 32}}},
    };
    for (const Case& c : cases) {
        RecordBuilder b = RecordBuilder().name().data(c.runs);
        const LbaRangesList got = b.r.GetBlocksOfBitmap(c.clusterBlocks, c.start);
        LbaRangesList want;
        for (const LbaRange& r : c.ranges)
            want.push_back(r);
        EXPECT_EQ(got, want) << c.what << ": " << got;
    }
}

TEST(BitmapRecord, AtMostTwentyRunsWithTheTraceFromTwenty)
{
    // Twenty is the limit and also the first count that leaves the trace: 20 runs are returned in
    // full but still reported, and 25 are cut to the first 20.
    struct Case { unsigned runs, ranges; bool trace; } cases[] = {{19, 19, false}, {20, 20, true}, {25, 20, true}};
    for (const Case& c : cases) {
        RecordBuilder b = RecordBuilder().name().data(runsOf(c.runs));
        LbaRangesList got;
        const std::string trace = fixtures::traced([&] { got = b.r.GetBlocksOfBitmap(1, 100); });
        EXPECT_EQ(got.size(), c.ranges) << c.runs;
        EXPECT_EQ(trace.find("> 20 clusters") != std::string::npos, c.trace) << c.runs;
        EXPECT_EQ(got.begin()->start, 102u);
    }
}

TEST(BitmapRecord, DataAttributeMustBeAmongTheFirstEight)
{
    // One name, six others and the data attribute make eight; the next record has one more in
    // between, which puts its data attribute ninth and out of reach.
    RecordBuilder eighth = RecordBuilder().name().other().other().other().other().other().other().data({0x11, 4, 8, 0});
    EXPECT_EQ(eighth.r.GetBlocksOfBitmap(1, 0).size(), 1u);
    RecordBuilder ninth = RecordBuilder().name().other().other().other().other().other().other().other().data({0x11, 4, 8, 0});
    LbaRangesList got;
    const std::string trace = fixtures::traced([&] { got = ninth.r.GetBlocksOfBitmap(1, 0); });
    EXPECT_TRUE(got.empty());
    EXPECT_NE(trace.find("failed to find the Data attribute"), std::string::npos);
    // An attribute that starts beyond the used part is not taken.
    RecordBuilder unused = RecordBuilder().name().data({0x11, 4, 8, 0});
    // Bytes 24-27 hold the used size of the record. The name attribute is 112 bytes long, so this
    // value ends the used part exactly where the data attribute starts, although its bytes are
    // still there.
    putLe(unused.r.bytes + 24, FirstAttribute + 112, 4);
    EXPECT_TRUE(unused.r.GetBlocksOfBitmap(1, 0).empty());
}

// The update-sequence number stands in bytes 510-511 on the disk; a run
// through them is read with the bytes the array saved.
TEST(BitmapRecord, RunThroughTheSequenceBytesReadsTheSavedBytes)
{
    // Four runs of 4 bytes end at 507, so the fifth covers bytes 508-511.
    const unsigned listOffset = 508 - (FirstAttribute + 112) - 4 * 4;
    // The list starts at record byte 492, so the four 4-byte runs fill 492-507.
    std::vector<uint8_t> runs;
    for (unsigned i = 0; i < 4; ++i)
        runs.insert(runs.end(), {0x21, 0x01, 0x10, 0x00});  // 1 cluster, 16 on
    runs.insert(runs.end(), {0x21, 0x03, 0x20, 0x01});      // bytes 508-511: 0x20 0x01 in 510-511
    LbaRangesList want;
    // The offset 0x0010 is added to the previous start, hence steps of 16. The fifth run adds
    // 0x0120 = 288 to 64 and starts at 352.
    for (uint64_t start : {16, 32, 48, 64})
        want.push_back(LbaRange(start, 1));
    want.push_back(LbaRange(64 + 0x120, 3));

    // Protecting the record moves the real bytes 0x20 0x01 into the array and puts the sequence
    // number in their place. Read without restoring them, the fifth offset would be 0x0505 and the
    // run would start at 64 + 1285 = 1349.
    RecordBuilder onDisk = RecordBuilder().name().data(runs, listOffset).protect(0x0505);
    EXPECT_EQ(onDisk.r.bytes[510], 0x05);
    EXPECT_EQ(onDisk.r.GetBlocksOfBitmap(1, 0), want);

    // Without a usable array the list ends before that run.
    RecordBuilder noArray = onDisk;
    // Bytes 6-7 count the array's entries, the sequence number included. A count of 1 leaves no
    // entry with saved bytes.
    putLe(noArray.r.bytes + 6, 1, 2);
    EXPECT_EQ(noArray.r.GetBlocksOfBitmap(1, 0).size(), 4u);
    RecordBuilder arrayOutside = onDisk;
    // Bytes 4-5 give the array's offset. At 508 its first saved entry would fall on bytes 510-511,
    // the very bytes it has to restore.
    putLe(arrayOutside.r.bytes + 4, 508, 2);
    EXPECT_EQ(arrayOutside.r.GetBlocksOfBitmap(1, 0).size(), 4u);
}

TEST(Mft, RecordsLieTwoBlocksApart)
{
    // A record takes 1024 bytes, two blocks. The bitmap's record 6 is therefore 12 blocks after
    // the table's start, and the volume's record 3 is 6 blocks after it.
    EXPECT_EQ(Mft::GetStartingBlockOfBitmapRecord(1000), 1012u);
    EXPECT_EQ(Mft::GetStartingBlockOfVolumeRecord(1000), 1006u);
}

}  // namespace
