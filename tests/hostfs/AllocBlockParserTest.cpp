// Free-run search and unit addressing of the NTFS, HFS+, Ext2/3 and FAT32
// allocation-map parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "VolumeFixtures.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/FatBlockParser.h"
#include "util/LockTestSupport.h"

using fixtures::putLe;

namespace {

// Result of one search; when nothing fits, length is 0 and start is the end unit the caller
// passed.
struct FoundRun
{
    uint32_t start, length;
};

FoundRun search(const BitmapBlockParser& p, uint32_t start, uint32_t align, uint32_t upc, uint32_t head, uint32_t max,
           uint32_t end)
{
    // Both fields start at 99, which no case expects, so a search that leaves an output unset
    // fails the comparison.
    FoundRun r{99, 99};
    p.GetNextFreeUnitRun(start, align, upc, head, max, end, r.start, r.length);
    return r;
}

TEST(BitmapBlockParser, BitOrders)
{
    // Only the first byte is non-zero, and only its top bit. HFS+ counts from the top bit, so that
    // is unit 0; NTFS counts from the lowest, so it is unit 7.
    uint8_t block[512] = {0x80};
    NtfsBitmapBlockParser ntfs;
    HfsPlusBitmapBlockParser hfs;
    ntfs.SetAllocBlockAddr(0, block);
    hfs.SetAllocBlockAddr(0, block);
    for (uint32_t n = 0; n < 8; ++n) {
        EXPECT_EQ(hfs.GetValueOfBitInBlock(n), n == 0 ? 1u : 0u) << n;
        EXPECT_EQ(ntfs.GetValueOfBitInBlock(n), n == 7 ? 1u : 0u) << n;
    }
    EXPECT_EQ(ntfs.GetNextBusyBit(0), 7u);
    // With no busy bit left, the answer is the number of bits in the block, 512 * 8 = 4096.
    EXPECT_EQ(ntfs.GetNextBusyBit(8), 4096u);
    EXPECT_EQ(ntfs.GetNumAllocUnitsInBlock(), 4096u);
}

TEST(BitmapBlockParser, FreeRunSearch)
{
    // A run is head units plus whole multiples of upc. With bytes 0x00, 0xF8, units 0-10 are free:
    // 1 + 2 * 4 = 9 fit, and a third cluster would need 13. In the short run, align 3 leaves units
    // 3-7, five units where eight are needed, so nothing is found.
    struct Case { const char* what; std::vector<uint8_t> bytes; uint32_t start, align, upc, head, max; FoundRun want; } cases[] = {
        {"all busy", {}, 0, 0, 8, 0, 128, {4096, 0}},
        {"short run passed over", {0x00}, 0, 3, 8, 0, 128, {4096, 0}},
        {"run cut to a cluster", {0x00, 0x00}, 0, 3, 8, 0, 128, {3, 8}},
        {"head unit and two clusters", {0x00, 0xF8}, 0, 0, 4, 1, 128, {0, 9}},  // 11 free
        {"run of max units whole", {0x00, 0x00, 0x00}, 0, 0, 4, 1, 17, {0, 17}},
        {"start inside a byte tries itself", {0x00, 0x00}, 5, 3, 8, 0, 128, {5, 8}},
        {"start inside a byte, then aligned bytes", {0x1F, 0x00, 0x00}, 5, 3, 8, 0, 128, {5, 16}},
        {"busy words skipped", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 0, 0, 8, 0, 128, {64, 16}},
        {"end unit cuts the run", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, 8, 0, 4096, {0, 64}},
    };
    for (const Case& c : cases) {
        uint8_t block[512];
        // Whatever a case does not list is busy, so its free run cannot go on past the bytes
        // given.
        std::memset(block, 0xFF, sizeof block);
        if (!c.bytes.empty())
            std::memcpy(block, c.bytes.data(), c.bytes.size());
        NtfsBitmapBlockParser p;
        p.SetAllocBlockAddr(0, block);
        // The bound is chosen by the case's label, so the label here and the one in the table must
        // stay the same.
        const uint32_t end = std::strcmp(c.what, "end unit cuts the run") == 0 ? 64 : 4096;
        const FoundRun got = search(p, c.start, c.align, c.upc, c.head, c.max, end);
        // A wanted start of 4096 stands for "none found", which the search reports as its end
        // unit.
        EXPECT_EQ(got.start, c.want.start == 4096 ? end : c.want.start) << c.what;
        EXPECT_EQ(got.length, c.want.length) << c.what;
    }
}

TEST(BitmapBlockParser, RunsOfOneState)
{
    uint8_t block[512];
    std::memset(block, 0xFF, sizeof block);
    // Bytes 8-44 are 37 * 8 = 296 free units, and the low four bits of byte 45 add units 360-363.
    std::memset(block + 8, 0, 37);
    block[45] = 0xF0;  // 300 free units from 64
    NtfsBitmapBlockParser p;
    p.SetAllocBlockAddr(0, block);
    std::vector<uint32_t> lengths;
    uint32_t unit = 64, length = 0, busy = 0;
    // One call reports at most 128 units, so the 300 free units take three calls, and the caller
    // has to add length to unit between them. Unit 364 is the first busy one.
    do {
        p.GetNextAuRun(unit, length, busy);
        EXPECT_EQ(busy, 0u);
        lengths.push_back(length);
        unit += length;
    } while (unit < 364);
    EXPECT_EQ(lengths, (std::vector<uint32_t>{128, 128, 44}));
    p.GetNextAuRun(unit, length, busy);
    EXPECT_EQ(busy, 1u);
    std::ostringstream os;
    p.ListFreeBits(os);
    EXPECT_NE(os.str().find("bit 64\nbit 65\n"), std::string::npos);
    EXPECT_NE(os.str().find("bit 363\nend of ListFreeBits\n"), std::string::npos);
}

TEST(BitmapBlockParser, UnitLbaFollowsThePositionInTheMap)
{
    NtfsBitmapBlockParser p;
    LbaRangesList map;
    // Map positions follow the order of the list, not the block numbers: blocks 1000 and 1001 are
    // positions 0 and 1, and 500-502 are positions 2-4. Block 500 therefore begins at unit 2 *
    // 4096 = 8192.
    map.push_back(LbaRange(1000, 2));
    map.push_back(LbaRange(500, 3));
    p.SetParamsForLbaCalculation(2048, map, 8);
    EXPECT_EQ(p.GetLBAFromBlockAndAun(500, 5), 2048u + 8 * (8192 + 5));
    EXPECT_EQ(p.GetFirstLBAFromBlock(1000), 2048u);
    EXPECT_EQ(p.GetLBAFromBlockAndAun(1001, 1), 2048u + 8 * 4097);
    // Block 999 is in neither range, so it has no position and the lookup must stop at the
    // assertion.
    EXPECT_FATAL(p.GetLBAFromBlockAndAun(999, 0), "Assertion failed: blockPositionInAllocMap");
}

// A group of 8192 blocks of 4 KiB: its bitmap holds 32768 bits, of which the
// last 24576 are padding.
struct PaddedExt2
{
    Ext2SuperBlock sb;
    Ext2BitmapLocator locator;
    Ext2BitmapBlockParser parser;

    PaddedExt2()
    {
        std::memset(sb.bytes, 0, sizeof sb.bytes);
        putLe(sb.bytes + 4, 4 * 8192, 4);
        // The block size is 1024 << 2 = 4096 bytes, so one bitmap covers eight 512-byte host
        // blocks.
        putLe(sb.bytes + 24, 2, 4);
        putLe(sb.bytes + 32, 8192, 4);
        // Descriptors all zero: no backup groups found, bitmaps at the group starts.
        locator = Ext2BitmapLocator(0, 0, sb, [](uint32_t, uint64_t, uint8_t* d, uint32_t n) {
            std::memset(d, 0, n);
            return StatusCode::Success;
        });
        parser.SetParamsForLbaCalculation(8 * 0, 8, locator);
    }
};

TEST(Ext2BitmapBlockParser, UnitsMapExactlyPerGroup)
{
    PaddedExt2 v;
    // Replaces the zero partition start set by the constructor, so that a start left out of the
    // sum would show.
    v.parser.SetParamsForLbaCalculation(4096, 8, v.locator);
    // Group 1's bitmap is FS block 8192: host blocks 65536-65543.
    EXPECT_EQ(v.locator.GetBlockOffset(65536), 8u);
    // The group's first unit is 8192, although its bitmap is at map position 8: padded groups
    // cannot be addressed as position * 4096, which would give 32768.
    EXPECT_EQ(v.parser.GetLBAFromBlockAndAun(65536, 0), 4096u + 8 * 8192);
    EXPECT_EQ(v.parser.GetLBAFromBlockAndAun(65537, 5), 4096u + 8 * (8192 + 4096 + 5));
    // Addressing does not refuse padding: bit 8199 of group 0 is past the group's 8192 units, yet
    // it is mapped by plain arithmetic.
    EXPECT_EQ(v.parser.GetLBAFromBlockAndAun(2, 7), 4096u + 8 * (2 * 4096 + 7));

    // The usual layout maps as bit n = first data block + n.
    Ext2SuperBlock usual = v.sb;
    // With 32768 blocks in a group the 4 KiB bitmap is full and has no padding. Host block 8 *
    // 32768 + 3 is then map position 11, and its bit 9 is unit 11 * 4096 + 9.
    putLe(usual.bytes + 32, 32768, 4);
    const Ext2BitmapLocator l2(0, 0, usual, [](uint32_t, uint64_t, uint8_t* d, uint32_t n) {
        std::memset(d, 0, n);
        return StatusCode::Success;
    });
    Ext2BitmapBlockParser p2;
    p2.SetParamsForLbaCalculation(4096, 8, l2);
    EXPECT_EQ(p2.GetLBAFromBlockAndAun(8 * 32768 + 3, 9), 4096u + 8 * (4096ull * (8 + 3) + 9));
}

TEST(Ext2BitmapBlockParser, PaddingIsNeverFree)
{
    PaddedExt2 v;
    std::vector<uint8_t> bitmap(8 * 512, 0);  // the whole FS block, all free as mkfs leaves only the padding set
    v.parser.SetAllocBlockAddr(0, bitmap.data());
    // Units 0-8191 of the first two host blocks are the group; 8192 on are padding.
    FoundRun r{};
    // The limit of 1 << 20 is above the 32768 bits of the buffer, so only the padding can end the
    // run.
    v.parser.GetNextFreeUnitRun(0, 0, 1, 0, 1u << 20, 8 * 4096, r.start, r.length);
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.length, 8192u);
    // From unit 8192 to the end there is nothing but padding, so the search comes back empty
    // although the bits are zero.
    v.parser.GetNextFreeUnitRun(8192, 0, 1, 0, 1u << 20, 8 * 4096, r.start, r.length);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.start, 8u * 4096);
    // Host block 2 of the bitmap is padding only.
    v.parser.SetAllocBlockAddr(2, bitmap.data());
    // The buffer is the same zero bytes; the block address given to SetAllocBlockAddr alone tells
    // the parser that these bits are 8192-12287 of the group.
    v.parser.GetNextFreeUnitRun(0, 0, 1, 0, 128, 4096, r.start, r.length);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(v.parser.GetValueOfBitInBlock(0), 1u);
    uint32_t unit = 0, length = 0, busy = 0;
    v.parser.GetNextAuRun(unit, length, busy);
    EXPECT_EQ(busy, 1u);
    // A buffer of two groups' bitmaps: the run ends at the padding, then the next group.
    PaddedExt2 two;
    std::vector<uint8_t> both(16 * 512, 0);
    two.parser.SetAllocBlockAddr(0, both.data());
    // From unit 100 the group has 8192 - 100 = 8092 units left; the run must not join the next
    // group's across the padding.
    two.parser.GetNextFreeUnitRun(100, 0, 1, 0, 1u << 20, 16 * 4096, r.start, r.length);
    EXPECT_EQ(r.start, 100u);
    EXPECT_EQ(r.length, 8092u);
    two.parser.GetNextFreeUnitRun(8192, 0, 1, 0, 1u << 20, 16 * 4096, r.start, r.length);
    EXPECT_EQ(r.start, 8u * 4096);
    EXPECT_EQ(r.length, 8192u);
}

struct Fat
{
    uint8_t sectors[2][512];
    Fat32BlockParser parser;

    Fat()
    {
        // Entries not set by a test read 0xABABABAB, which is not zero and so counts as busy.
        std::memset(sectors, 0xAB, sizeof sectors);
        LbaRangesList map;
        map.push_back(LbaRange(32, 0x3BF1));
        parser.SetParamsForLbaCalculation(0x7802 + 2048, map, 8);
    }
    // Writes entry n of one sector; n must be 0-127, as a sector holds 512 / 4 entries.
    void entry(unsigned sector, unsigned n, uint32_t value) { putLe(sectors[sector] + 4 * n, value, 4); }
};

TEST(Fat32BlockParser, FirstSectorStartsAtClusterTwo)
{
    Fat f;
    f.entry(0, 0, 0);
    f.entry(0, 1, 0);
    f.entry(0, 2, 0);
    f.entry(0, 3, 0);
    // If the reserved bits were masked off, this entry would be zero and the run below would be 3
    // long instead of 2.
    f.entry(0, 4, 0x10000000);  // reserved bits only: busy
    f.parser.SetAllocBlockAddr(32, f.sectors[0]);
    EXPECT_EQ(f.parser.GetFirstLBAFromBlock(32), 0x7802u + 2048);
    // Block 33 begins with entry 128, and cluster 2 is the first in the data area, hence 128 - 2 =
    // 126 clusters.
    EXPECT_EQ(f.parser.GetFirstLBAFromBlock(33), 0x7802u + 2048 + 8 * 126);
    FoundRun r{};
    // Entries 0 and 1 are zero here but stand for no cluster, so the search has to begin at 2.
    f.parser.GetNextFreeUnitRun(0, 0, 1, 0, 128, 128, r.start, r.length);
    EXPECT_EQ(r.start, 2u);
    EXPECT_EQ(r.length, 2u);
    uint32_t unit = 0, length = 0, busy = 0;
    // The call moves unit itself from 0 to 2; callers must use the value it leaves, not the one
    // they passed.
    f.parser.GetNextAuRun(unit, length, busy);
    EXPECT_EQ(unit, 2u);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(busy, 0u);
    unit = 4;
    f.parser.GetNextAuRun(unit, length, busy);
    EXPECT_EQ(busy, 1u);
    EXPECT_EQ(length, 124u);  // to entry 127
    // Entry 1 has no cluster and would come out below the data area, so it has to assert.
    EXPECT_FATAL(f.parser.GetLBAFromBlockAndAun(32, 1), "Assertion failed: unitPositionInAllocMap");
}

TEST(Fat32BlockParser, FreeRunSearch)
{
    // With head 1 and upc 1 a run needs two entries, so single free ones are passed over. The cap
    // is head + max: 1 + 3 = 4 of the six free. The search begins at start + align, 4 + 3 = 7,
    // which leaves entries 7-10.
    struct Case { const char* what; std::vector<unsigned> free; uint32_t start, align, upc, head, max; FoundRun want; } cases[] = {
        {"isolated entries", {10, 12, 14, 16}, 0, 0, 1, 1, 128, {128, 0}},
        {"pair", {10, 12, 20, 21}, 0, 0, 1, 1, 128, {20, 2}},
        {"count capped at head plus max", {5, 6, 7, 8, 9, 10}, 0, 0, 1, 1, 3, {5, 4}},
        {"start plus offset", {5, 6, 7, 8, 9, 10}, 4, 3, 1, 0, 128, {7, 4}},
        {"none", {}, 0, 0, 1, 0, 128, {128, 0}},
    };
    for (const Case& c : cases) {
        Fat f;
        for (unsigned n : c.free)
            f.entry(1, n, 0);
        // The second sector is used because its entries 0 and 1 are ordinary clusters, 128 and
        // 129.
        f.parser.SetAllocBlockAddr(33, f.sectors[1]);
        FoundRun r{};
        f.parser.GetNextFreeUnitRun(c.start, c.align, c.upc, c.head, c.max, 128, r.start, r.length);
        EXPECT_EQ(r.start, c.want.start) << c.what;
        EXPECT_EQ(r.length, c.want.length) << c.what;
    }
    Fat f;
    // Block 34 is the third sector of the FAT, so its entry 5 is cluster 2 * 128 + 5 = 261; the
    // buffer's contents play no part in the address.
    f.parser.SetAllocBlockAddr(34, f.sectors[1]);
    EXPECT_EQ(f.parser.GetLBAFromBlockAndAun(34, 5), 0x7802u + 2048 + 8 * (256 + 5 - 2));
}

}  // namespace
