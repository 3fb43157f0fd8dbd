// The Ext2/3 superblock's geometry and refusal, and the block-bitmap locator
// over descriptor tables held in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "VolumeFixtures.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"

using fixtures::putLe;

namespace {

using fixtures::ext2SuperBlock;

// A LUN that holds only a descriptor table written at gdtLba.
struct GdtDisk
{
    // Keyed by absolute byte address, LBA * 512 plus the offset in the block. Bytes never written
    // read as zero.
    std::map<uint64_t, uint8_t> bytes;
    // A read fails when it starts at one of these LBAs; a longer read that merely passes over one
    // succeeds.
    std::vector<uint64_t> failing;

    // Writes one 32-byte descriptor per group, sixteen to a block, but sets just its first four
    // bytes: the little-endian FS block number of that group's block bitmap.
    void put(uint64_t gdtLba, const std::vector<uint32_t>& bitmaps)
    {
        for (unsigned g = 0; g < bitmaps.size(); ++g) {
            uint8_t d[4];
            putLe(d, bitmaps[g], 4);
            for (unsigned i = 0; i < 4; ++i)
                bytes[gdtLba * 512 + 32 * g + i] = d[i];
        }
    }
    // The returned function keeps a pointer to this disk, so the disk must outlive every locator
    // that may still read through it. The LUN number is ignored.
    Ext2BitmapLocator::Reader reader()
    {
        return [this](uint32_t, uint64_t lba, uint8_t* data, uint32_t n) {
            for (uint64_t f : failing)
                if (f == lba)
                    return StatusCode::ReadError;
            for (uint32_t i = 0; i < n; ++i) {
                const auto it = bytes.find(lba * 512 + i);
                data[i] = it == bytes.end() ? 0 : it->second;
            }
            return StatusCode::Success;
        };
    }
};

// The descriptor bitmaps of a volume laid out as mkfs does: a copy in the given groups.
std::vector<uint32_t> layout(uint32_t groups, uint32_t firstData, uint32_t perGroup, uint32_t overhead,
                             const std::vector<uint32_t>& copies)
{
    std::vector<uint32_t> b;
    for (uint32_t g = 0; g < groups; ++g) {
        const bool copy = std::find(copies.begin(), copies.end(), g) != copies.end();
        // A group's bitmap comes first in the group unless a copy of the superblock and descriptor
        // table stands before it. With 32768 blocks per group and overhead 2, group 1 with a copy
        // has its bitmap at 32770 and group 2 without one at 65536.
        b.push_back(firstData + g * perGroup + (copy ? overhead : 0));
    }
    return b;
}

TEST(Ext2SuperBlock, Geometry)
{
    // The GDT size is in 512-byte blocks, the overhead in FS blocks. For 129 groups of 1 KiB
    // blocks the table has 129 * 32 = 4128 bytes, which rounds up to 9 blocks or 5 FS blocks; the
    // superblock makes the overhead 1 + 5. With 128 groups the table fits 8 blocks exactly.
    // Reserved descriptor blocks count as overhead too: 1 + 1 + 255 = 257. With a first data block
    // of 1, 98305 blocks make 12 full groups and not 13.
    struct Case { uint32_t blocks, logSize, perGroup, firstData; uint16_t reserved;
                  uint32_t bpfs, groups; uint64_t gdt; uint32_t gdtBlocks, overhead; } cases[] = {
        {100000, 2, 32768, 0, 0, 8, 4, 8, 1, 2},
        {98305, 0, 8192, 1, 0, 2, 12, 4, 1, 2},
        {129 * 8192, 0, 8192, 0, 0, 2, 129, 2, 9, 1 + 5},
        {128 * 8192, 0, 8192, 0, 0, 2, 128, 2, 8, 1 + 4},
        {20 * 32768, 2, 32768, 0, 255, 8, 20, 8, 2, 257},
        {0xFFFFFFFF, 0, 1, 0, 0, 2, 0xFFFFFFFF, 2, 0x10000000, 1 + 0x8000000},  // the table's size in 64 bits
    };
    for (const Case& c : cases) {
        const Ext2SuperBlock s = ext2SuperBlock(c.blocks, c.logSize, c.perGroup, c.firstData, c.reserved);
        // An assertion that ends the test, so the geometry is asked only of a superblock that
        // passed the check.
        ASSERT_TRUE(s.IsValid());
        EXPECT_EQ(s.GetNumBlocksInAllocBlock(), c.bpfs) << c.blocks;
        EXPECT_EQ(s.GetNumGroups(), c.groups) << c.blocks;
        EXPECT_EQ(s.GetBlockOffsetOfGdt(), c.gdt) << c.blocks;
        EXPECT_EQ(s.GetNumBlocksInGdt(), c.gdtBlocks) << c.blocks;
        EXPECT_EQ(s.GetNumAllocBlocksInBackupSpace(), c.overhead) << c.blocks;
        // There is one bitmap FS block per group. The cast keeps the product in 64 bits, which the
        // last row needs: 2 * 0xFFFFFFFF.
        EXPECT_EQ(s.GetNumBlocksInBitmap(), uint64_t(c.bpfs) * c.groups);
        EXPECT_EQ(s.GetBlockOffsetOfFirstAllocBlock(), uint64_t(c.bpfs) * c.firstData);
    }
}

TEST(Ext2SuperBlock, GeometryThatDividesByZeroIsNotExt2)
{
    // The log size is accepted up to 6, that is 1024 << 6 = 64 KiB. The row with one block and
    // first data block 1 has nothing left to divide into groups. One bitmap block has 8 bits per
    // byte, so the group limit is 8192 for 1 KiB blocks, 32768 for 4 KiB and 524288 for 64 KiB;
    // one more is refused.
    struct Case { uint32_t blocks, logSize, perGroup, firstData; bool valid; } cases[] = {
        {1000, 0, 8192, 1, true}, {1000, 6, 8192, 0, true},  {1000, 0, 0, 1, false},   {1000, 22, 8192, 0, false},
        {1000, 7, 8192, 0, false}, {1000, 0x116, 8192, 0, false}, {1, 0, 8192, 1, false}, {0, 2, 32768, 0, false},
        // Blocks per group up to what one bitmap block describes.
        {1000, 0, 8193, 1, false}, {1000, 2, 32769, 0, false}, {1000, 6, 524289, 0, false},
        {1000, 6, 524288, 0, true}, {1000, 0, 1, 1, true},
    };
    for (const Case& c : cases) {
        const Ext2SuperBlock s = ext2SuperBlock(c.blocks, c.logSize, c.perGroup, c.firstData);
        bool valid = false;
        const std::string trace = fixtures::traced([&] { valid = s.IsValid(); });
        EXPECT_EQ(valid, c.valid) << c.blocks << " " << c.logSize << " " << c.perGroup;
        EXPECT_EQ(trace.find("superblock refused") != std::string::npos, !c.valid);
    }
    // A volume is the magic and a geometry that passes.
    Ext2SuperBlock noMagic = ext2SuperBlock(1000, 0, 8192, 1);
    // Bytes 56-57 hold the magic, and clearing one of them is enough to lose it. IsFormatted looks
    // at the magic without judging the geometry, as the zero group size below shows; IsVolume
    // wants both.
    noMagic.bytes[57] = 0;
    EXPECT_TRUE(ext2SuperBlock(1000, 0, 8192, 1).IsVolume());
    EXPECT_FALSE(noMagic.IsFormatted());
    EXPECT_FALSE(noMagic.IsVolume());
    EXPECT_TRUE(ext2SuperBlock(1000, 0, 0, 1).IsFormatted());
    (void)fixtures::traced([] { EXPECT_FALSE(ext2SuperBlock(1000, 0, 0, 1).IsVolume()); });
    // A refused superblock leaves a locator without geometry: it reports no
    // bitmap and no LBA, and its parser finds nothing free.
    for (const Ext2SuperBlock& refused : {ext2SuperBlock(1000, 0, 0, 1), ext2SuperBlock(1000, 22, 8192, 0)}) {
        GdtDisk disk;
        // Building a locator from a refused superblock is allowed, and callers learn about it from
        // IsValid or from the NoLba answers.
        const Ext2BitmapLocator locator(0, 2048, refused, disk.reader());
        EXPECT_FALSE(locator.IsValid());
        LbaRange r;
        EXPECT_FALSE(locator.IsBitmap(LbaRange(2048, 100), r));
        EXPECT_EQ(locator.GetLba(17), Ext2BitmapLocator::NoLba);
        EXPECT_EQ(locator.GetBlockOffset(4096), Ext2BitmapLocator::NoLba);
        Ext2BitmapBlockParser parser;
        parser.SetParamsForLbaCalculation(2048, 2, locator);
        // An Ext2 bitmap of zeros would normally mean that every block is free. The parser must
        // not believe it without geometry: it reports a run of length 0 and answers 1, in use, for
        // a single bit.
        const std::vector<uint8_t> bitmap(512, 0);
        parser.SetAllocBlockAddr(4096, bitmap.data());
        // The length starts at 7 so that the 0 expected below proves the call wrote it.
        uint32_t start = 0, length = 7;
        parser.GetNextFreeUnitRun(0, 0, 1, 0, 4096, 4096, start, length);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(parser.GetValueOfBitInBlock(3), 1u);
        EXPECT_EQ(parser.GetLBAFromBlockAndAun(4096, 3), Ext2BitmapLocator::NoLba);
    }
}

TEST(Ext2SuperBlock, NamesDifferencesAndDump)
{
    Ext2SuperBlock a = ext2SuperBlock(100000, 2, 32768, 0), b = a;
    // Sixteen characters fill the name field with no NUL at the end, so the reader has to stop at
    // the field's size. Since b was copied before this, the two superblocks now differ in name as
    // well.
    std::memcpy(a.bytes + 120, "abcdefghijklmnop", 16);
    EXPECT_EQ(a.GetVolumeName(), "abcdefghijklmnop");
    // Neither the name nor the mount count is an important difference, though plain equality sees
    // both.
    b.bytes[52] = 9;  // mount count
    EXPECT_FALSE(a.HasImportantDifferences(b));
    EXPECT_FALSE(a == b);
    // Bytes 206-207 hold the number of reserved descriptor blocks, which is part of the overhead
    // and so moves the bitmaps of groups with a copy. That makes it an important difference.
    b.bytes[206] = 1;
    EXPECT_TRUE(a.HasImportantDifferences(b));
    std::ostringstream os;
    // The block count must appear in decimal although the stream is set to hex.
    os << std::hex << a;
    EXPECT_NE(os.str().find("Linux"), std::string::npos);
    EXPECT_NE(os.str().find("      100000\n"), std::string::npos) << os.str();
}

TEST(Ext2BitmapLocator, BackupGroupsComeFromTheDescriptors)
{
    // With 4 KiB blocks the descriptor table starts in FS block 1, 8 blocks after the partition's
    // start at 1000.
    const Ext2SuperBlock s = ext2SuperBlock(8 * 32768, 2, 32768, 0);  // overhead 2
    GdtDisk disk;
    // Copies are expected in groups 0 and 1 and in powers of 3, 5 and 7, here 0, 1, 3, 5 and 7.
    // Group 3's bitmap stands at the group's first block, so the descriptor overrules the
    // calculation and the disagreement is traced.
    disk.put(1000 + 8, layout(8, 0, 32768, 2, {0, 1, 5, 7}));  // group 3 without its copy
    Ext2BitmapLocator locator;
    // The constructor does the reading and the tracing, so it has to run inside the traced call;
    // the default-made locator outside receives the result.
    const std::string trace = fixtures::traced([&] { locator = Ext2BitmapLocator(0, 1000, s, disk.reader()); });
    EXPECT_EQ(locator.GetBackupGroups(), (std::vector<uint32_t>{0, 1, 5, 7}));
    EXPECT_FALSE(locator.BlockGroupHasBackup(3));
    // A group number beyond the volume's 8 groups simply has no copy.
    EXPECT_FALSE(locator.BlockGroupHasBackup(100));
    EXPECT_NE(trace.find("calculation says there should be a superblock copy at group 3"), std::string::npos);
    EXPECT_NE(trace.find("found 4 copies"), std::string::npos);
    std::ostringstream os;
    locator.Dump(os);
    EXPECT_EQ(os.str(), "there are 4 copies of the superblock and GDT\nblock groups: 0 1 5 7 \n");
}

TEST(Ext2BitmapLocator, FailedPieceKeepsTheGroupsFound)
{
    // 200 groups: the table is 13 blocks, read as pieces at +0 and +8.
    const Ext2SuperBlock s = ext2SuperBlock(200 * 8192, 0, 8192, 1);
    const uint32_t overhead = s.GetNumAllocBlocksInBackupSpace();
    GdtDisk disk;
    // A piece of 8 blocks holds 128 descriptors, so groups 0-127 come from the first piece and
    // group 129 from the second.
    disk.put(100 + 4, layout(200, 1, 8192, overhead, {0, 1, 3, 5, 7, 9, 25, 27, 49, 125, 129}));
    // The second piece starts at LBA 100 + 4 + 8 = 112. Its failure costs group 129 and nothing
    // found before it.
    disk.failing.push_back(100 + 4 + 8);
    Ext2BitmapLocator locator;
    const std::string trace = fixtures::traced([&] { locator = Ext2BitmapLocator(0, 100, s, disk.reader()); });
    EXPECT_EQ(locator.GetBackupGroups(), (std::vector<uint32_t>{0, 1, 3, 5, 7, 9, 25, 27, 49, 125}));
    EXPECT_NE(trace.find("error loading GDT at LBA 112"), std::string::npos) << trace;
}

TEST(Ext2BitmapLocator, DescriptorsEndAtTheGroupCount)
{
    // 3 groups: the one piece read also holds 125 slots past the table, here
    // not zero (what follows the table on the disk).
    struct Case { uint32_t blocks; unsigned reads; } cases[] = {{3 * 8192, 1}, {200 * 8192, 2}, {16 * 8192 + 1, 1}};
    for (const Case& c : cases) {
        const Ext2SuperBlock s = ext2SuperBlock(c.blocks, 0, 8192, 0);
        const uint32_t groups = s.GetNumGroups();
        GdtDisk disk;
        std::vector<uint32_t> bitmaps = layout(groups, 0, 8192, s.GetNumAllocBlocksInBackupSpace(), {0, 1});
        // Fills the table up to a whole number of 128-descriptor pieces plus one more piece with
        // the block number 77. A loop that ran past the group count would meet these and trace an
        // unexpected location.
        bitmaps.resize(((groups + 127) / 128) * 128 + 128, 77);
        disk.put(s.GetBlockOffsetOfGdt(), bitmaps);
        unsigned reads = 0;
        const auto reader = disk.reader();
        Ext2BitmapLocator locator;
        const std::string trace = fixtures::traced([&] {
            // Wraps the disk's reader to count the calls. Two reads for 200 groups show that
            // nothing is fetched beyond the piece holding the last descriptor.
            locator = Ext2BitmapLocator(0, 0, s, [&](uint32_t lun, uint64_t lba, uint8_t* d, uint32_t n) {
                ++reads;
                return reader(lun, lba, d, n);
            });
        });
        EXPECT_EQ(reads, c.reads) << c.blocks;
        EXPECT_EQ(locator.GetBackupGroups(), (std::vector<uint32_t>{0, 1})) << c.blocks;
        EXPECT_EQ(trace.find("bitmap not at an expected location"), std::string::npos) << c.blocks << trace;
    }
}

TEST(Ext2BitmapLocator, LbaOfAnIndex)
{
    // An index counts 512-byte bitmap blocks across the groups, 8 to a group here. Index 17 is
    // group 2, block 1; group 2 has a copy, so its bitmap is FS block 65536 + 2. Index 8 opens
    // group 1, which has none and starts with its bitmap at 32768.
    const Ext2SuperBlock s = ext2SuperBlock(8 * 32768, 2, 32768, 0);
    GdtDisk disk;
    disk.put(5000 + 8, layout(8, 0, 32768, 2, {0, 2}));
    const Ext2BitmapLocator locator(0, 5000, s, disk.reader());
    EXPECT_EQ(locator.GetLba(17), 5000u + 8 * 65538 + 1);
    EXPECT_EQ(locator.GetLba(3), 5000u + 8 * 2 + 3);
    EXPECT_EQ(locator.GetLba(8), 5000u + 8 * 32768);
    // GetBlockOffset undoes GetLba. 63 is the last index of the 8 groups, 8 * 8 - 1.
    for (unsigned long index : {0ul, 7ul, 17ul, 63ul})
        EXPECT_EQ(locator.GetBlockOffset(locator.GetLba(index)), index);
}

TEST(Ext2BitmapLocator, IsBitmapReportsTheFirstBitmapTouched)
{
    const Ext2SuperBlock s = ext2SuperBlock(8 * 32768, 2, 32768, 0);
    GdtDisk disk;
    disk.put(8, layout(8, 0, 32768, 2, {0, 1, 3, 5, 7}));
    const Ext2BitmapLocator locator(0, 0, s, disk.reader());
    // Group 5 has a copy, so its bitmap is two FS blocks into the group and 8 disk blocks long. A
    // 20-block write starting 3 blocks earlier is reported as those 8 blocks alone.
    const uint64_t group5 = 8ull * (5 * 32768 + 2);
    struct Case { LbaRange range; bool is; LbaRange part; } cases[] = {
        {{group5 + 3, 1}, true, {group5 + 3, 1}},
        {{group5 - 3, 20}, true, {group5, 8}},
        {{group5 - 1, 2}, false, {}},
        {{group5, 0}, false, {}},
        {{8ull * 2 * 32768, 8}, true, {8ull * 2 * 32768, 8}},  // group 2, no copy
    };
    for (const Case& c : cases) {
        // Starts with a recognisable value, because the output range must stay untouched when the
        // answer is no.
        LbaRange part(7, 7);
        EXPECT_EQ(locator.IsBitmap(c.range, part), c.is) << c.range;
        EXPECT_EQ(part, c.is ? c.part : LbaRange(7, 7)) << c.range;
    }
    // 1 KiB blocks: group 1 without a copy has its bitmap in FS block 8193.
    const Ext2SuperBlock small = ext2SuperBlock(4 * 8192 + 1, 0, 8192, 1);
    GdtDisk smallDisk;
    smallDisk.put(4, layout(4, 1, 8192, small.GetNumAllocBlocksInBackupSpace(), {0}));
    const Ext2BitmapLocator smallLocator(0, 0, small, smallDisk.reader());
    LbaRange part;
    EXPECT_TRUE(smallLocator.IsBitmap(LbaRange(2 * 8193, 2), part));
    EXPECT_EQ(part, LbaRange(2 * 8193, 2));
}

}  // namespace
