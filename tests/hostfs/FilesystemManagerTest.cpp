// The registry of host volumes: registration and replacement, removal and
// renumbering, the geometry it answers, the shared parsers it hands out and
// the "filesystems" listing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "VolumeFixtures.h"
#include "hostfs/FilesystemManager.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "util/ConsoleCommand.h"

using fixtures::putBe;
using fixtures::putLe;
using FM = FilesystemManager;

namespace {

using fixtures::fat32;
using fixtures::ntfs;
// logSize is the shift applied to 1024, so 2 gives 4096-byte blocks and 0 gives 1024-byte blocks.
// firstData is 1 only where the tests use 1024-byte blocks, because there the superblock takes up
// block 1 by itself.
Ext2SuperBlock ext2(uint32_t blocks, uint32_t logSize, uint32_t perGroup, uint32_t firstData)
{
    return fixtures::ext2SuperBlock(blocks, logSize, perGroup, firstData);
}

// A header whose catalog file starts with the extent (7, 3).
HfsPlusVolumeHeader hfs(uint32_t blockSize)
{
    // The allocation file gets no extents here, so only the catalog extent written below
    // distinguishes one of these headers from an empty one. HFS+ keeps its fields big-endian,
    // hence putBe.
    HfsPlusVolumeHeader h = fixtures::hfsHeader(1000, {}, blockSize);
    putBe(h.bytes + 288, 7, 4);
    putBe(h.bytes + 292, 3, 4);
    return h;
}

// Group descriptors whose block bitmaps follow the superblock and table copies.
Ext2BitmapLocator::Reader gdtReader()
{
    // The reader ignores where it is asked to read. It zeroes the whole buffer and then sets the
    // first descriptor's block bitmap field to FS block 2, little-endian, so group 0 has its
    // bitmap there and any further group reads as 0.
    return [](uint32_t, uint64_t, uint8_t* data, uint32_t n) {
        std::memset(data, 0, n);
        putLe(data, 2, 4);
        return StatusCode::Success;
    };
}

class FilesystemManagerTest : public ::testing::Test
{
protected:
    // The registry is one object for the whole process, so volumes left by an earlier test would
    // change the counts below. It is emptied before as well as after each test.
    void SetUp() override { clearAll(); }
    void TearDown() override { clearAll(); }
    static void clearAll()
    {
        // Remove with a LUN alone drops that LUN's volumes. A test that registers on LUN 4 or
        // above has to extend this bound, or its volumes leak into the next test.
        for (uint32_t lun = 0; lun < 4; ++lun)
            FM::GetInstance()->Remove(lun);
    }
    FM& fm = *FM::GetInstance();
};

}  // namespace

// The add methods return true when the registry changed, by a new volume or a replacement, and
// false when the same block was already held. The counts show that a replacement does not add a
// second volume under the same key.
TEST_F(FilesystemManagerTest, SameBlockTwiceIsNoChangeAndAnyDifferentByteReplaces)
{
    EXPECT_TRUE(fm.AddNtfsPartitionBootSector(0, 1, ntfs()));
    EXPECT_FALSE(fm.AddNtfsPartitionBootSector(0, 1, ntfs()));
    EXPECT_EQ(FM::GetNumNtfsVolumes(), 1u);

    EXPECT_TRUE(fm.AddHfsPlusVolumeHeader(0, 2, hfs(4096)));
    HfsPlusVolumeHeader other = hfs(4096);
    // Byte 300 lies in the block count of the second catalog extent. One flipped bit is enough for
    // the header to count as a different one.
    other.bytes[300] ^= 1;
    EXPECT_TRUE(fm.AddHfsPlusVolumeHeader(0, 2, other));
    EXPECT_EQ(FM::GetNumHfsPlusVolumes(), 1u);
    // Adding the changed header again is no change, which shows that the replacement was really
    // stored.
    EXPECT_FALSE(fm.AddHfsPlusVolumeHeader(0, 2, other));

    EXPECT_TRUE(fm.AddFat32PartitionBootSector(0, 3, fat32(8, 32, 2, 1000)));
    EXPECT_FALSE(fm.AddFat32PartitionBootSector(0, 3, fat32(8, 32, 2, 1000)));
    EXPECT_EQ(fm.GetNumFat32Volumes(0), 1u);
}

// Unlike the other kinds, an Ext2 superblock is not compared byte for byte: a difference in the
// volume name is ignored, while a new block count replaces the entry.
TEST_F(FilesystemManagerTest, Ext2SuperblockTakesOnlyImportantDifferences)
{
    const Ext2SuperBlock sb = ext2(8192, 2, 8192, 0);
    EXPECT_TRUE(fm.AddExt2SuperBlock(0, 1, 2048, sb, gdtReader()));
    Ext2SuperBlock minor = sb;
    minor.bytes[120] = 'x';  // the volume name
    EXPECT_FALSE(fm.AddExt2SuperBlock(0, 1, 2048, minor, gdtReader()));
    // The refused superblock must not be stored in part either, so the name byte still has its
    // first value.
    EXPECT_EQ(fm.GetExt2SuperBlock(0, 1).bytes[120], 0);

    Ext2SuperBlock grown = ext2(16384, 2, 8192, 0);
    EXPECT_TRUE(fm.AddExt2SuperBlock(0, 1, 2048, grown, gdtReader()));
    EXPECT_EQ(fm.GetExt2SuperBlock(0, 1).GetBlocksCount(), 16384u);
    EXPECT_EQ(fm.GetNumExt2Volumes(0), 1u);
}

// The copy a caller takes without holding the registry: none once the volume
// is gone or is no longer Ext2/3, instead of a fault.
TEST_F(FilesystemManagerTest, Ext2SuperblockCopyOnlyWhileTheVolumeIsThere)
{
    // The copy starts with 4096 blocks, a count that no registered volume has, so the 16384 seen
    // later can only come from the registry.
    Ext2SuperBlock copy = ext2(4096, 2, 4096, 0);
    EXPECT_FALSE(fm.CopyExt2SuperBlock(0, 1, copy));
    EXPECT_TRUE(fm.AddExt2SuperBlock(0, 1, 2048, ext2(16384, 2, 8192, 0), gdtReader()));
    ASSERT_TRUE(fm.CopyExt2SuperBlock(0, 1, copy));
    EXPECT_EQ(copy.GetBlocksCount(), 16384u);
    EXPECT_TRUE(fm.AddFat32PartitionBootSector(0, 3, fat32(8, 32, 2, 1000)));
    // The key exists here but holds a FAT32 volume, so the format is checked as well as the
    // presence.
    EXPECT_FALSE(fm.CopyExt2SuperBlock(0, 3, copy));
    fm.Remove(0, 1);
    EXPECT_FALSE(fm.CopyExt2SuperBlock(0, 1, copy));
}

// Each case registers one volume under the same key, with the partition starting at LBA 2048.
// FAT32 data begins after the reserved blocks and both FATs: 2048 + 32 + 2 * 1000 = 4080. Ext2
// with 1024-byte blocks begins at first data block 1, two host blocks in, so 2050. The others
// begin at the partition start.
TEST_F(FilesystemManagerTest, GeometryOfEachKind)
{
    // The add member is a plain function pointer, so the lambdas cannot capture and receive the
    // registry as an argument.
    struct Case { const char* what; void (*add)(FM&); uint64_t firstCluster; uint32_t clusterBlocks; };
    const Case cases[] = {
        {"FAT32, 32 reserved, 2 FATs of 1000", [](FM& f) { f.AddFat32PartitionBootSector(0, 1, fat32(8, 32, 2, 1000)); },
         4080, 8},
        {"Ext2 4096-byte blocks", [](FM& f) { f.AddExt2SuperBlock(0, 1, 2048, ext2(8192, 2, 8192, 0), gdtReader()); },
         2048, 8},
        {"Ext2 1024-byte blocks", [](FM& f) { f.AddExt2SuperBlock(0, 1, 2048, ext2(8192, 0, 8192, 1), gdtReader()); },
         2050, 2},
        {"HFS+ 512", [](FM& f) { f.AddHfsPlusVolumeHeader(0, 1, hfs(512)); }, 2048, 1},
        {"HFS+ 4096", [](FM& f) { f.AddHfsPlusVolumeHeader(0, 1, hfs(4096)); }, 2048, 8},
        {"NTFS 16", [](FM& f) { f.AddNtfsPartitionBootSector(0, 1, ntfs(16)); }, 2048, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.add(fm);
        EXPECT_EQ(fm.GetFirstCluster(0, 1, 2048), c.firstCluster);
        EXPECT_EQ(fm.GetNumBlocksInCluster(0, 1), c.clusterBlocks);
        // Without this the next case would replace a volume of another kind instead of adding to
        // an empty key, and the queries after the loop would still find one.
        fm.Remove(0, 1);
    }
    // Missing volumes answer 0 rather than reading through nothing.
    EXPECT_EQ(fm.GetFirstCluster(0, 1, 2048), 0u);
    EXPECT_EQ(fm.GetNumBlocksInCluster(0, 1), 0u);
}

TEST_F(FilesystemManagerTest, QueriesOfKeysWithoutAVolume)
{
    EXPECT_EQ(fm.GetVolumeFormat(0, 7), FM::FsFormat_None);
    EXPECT_FALSE(fm.HasVolume(0));
    EXPECT_FALSE(fm.HasVolume(0, 7));
    HfsPlusExtentDescriptor ext[8];
    // A value that is no valid block size, so that the check after the failed query shows the
    // output was left alone.
    unsigned long blockSize = 1;
    EXPECT_EQ(fm.GetCatExtentsAndFsBlockSize(0, 7, ext, blockSize), StatusCode::NotFound);
    EXPECT_EQ(blockSize, 1u);
    fm.AddNtfsPartitionBootSector(0, 7, ntfs());
    // The volume exists now but is NTFS, which has no catalog file, so the answer is the same as
    // for a missing one.
    EXPECT_EQ(fm.GetCatExtentsAndFsBlockSize(0, 7, ext, blockSize), StatusCode::NotFound);
    // The result is in host blocks relative to the partition: MFT cluster 0xC0000 times 8 blocks
    // per cluster. No partition start is passed in, so none can be included.
    EXPECT_EQ(fm.GetBlockOffsetOfMft(0, 7), 0xC0000u * 8);

    fm.AddHfsPlusVolumeHeader(0, 8, hfs(4096));
    EXPECT_EQ(fm.GetCatExtentsAndFsBlockSize(0, 8, ext, blockSize), StatusCode::Success);
    EXPECT_EQ(blockSize, 4096u);
    // The extent fields are stored big-endian and convert on reading, so 7 and 3 come out as
    // written by hfs().
    EXPECT_EQ(uint32_t(ext[0].startBlock), 7u);
    EXPECT_EQ(uint32_t(ext[0].blockCount), 3u);
}

TEST_F(FilesystemManagerTest, FormatPrintsItsTextAndNothingOutOfRange)
{
    const char* texts[] = {"fs format code unused", "fs format none", "NTFS", "HFS+", "FAT32", "Ext2/3",
                           "fs format eor", ""};
    // The position in the array is the enumerator's value, so inserting or reordering enumerators
    // fails here. The loop goes one past the end marker at 6.
    for (uint32_t v = 0; v <= 7; ++v) {
        std::ostringstream os;
        os << FM::FsFormat(v);
        EXPECT_EQ(os.str(), texts[v]) << v;
    }
}

TEST_F(FilesystemManagerTest, RemoveAndRemapKeepEveryParserCounted)
{
    fm.AddNtfsPartitionBootSector(0, 1, ntfs());
    // The cluster size of 16 marks this volume, so that it can be recognised after each
    // renumbering below.
    fm.AddNtfsPartitionBootSector(0, 5, ntfs(16));
    fm.AddNtfsPartitionBootSector(1, 1, ntfs());
    EXPECT_EQ(FM::GetNumNtfsVolumes(), 3u);

    fm.RemapPartition(0, 5, 4);
    EXPECT_EQ(FM::GetNumNtfsVolumes(), 3u);
    EXPECT_FALSE(fm.HasVolume(0, 5));
    // Renumbering carries the volume itself along, not just the key: the marked cluster size now
    // answers under partition 4.
    EXPECT_EQ(fm.GetNumBlocksInCluster(0, 4), 16u);
    fm.RemapPartition(0, 9, 3);  // nothing there
    EXPECT_FALSE(fm.HasVolume(0, 3));

    // Onto a taken key: the volume that was there is destroyed, not lost.
    fm.RemapPartition(0, 4, 1);
    // Three volumes less the one that stood at partition 1. The count would stay at 3 if the
    // replaced one were dropped without being destroyed.
    EXPECT_EQ(FM::GetNumNtfsVolumes(), 2u);
    // 16 shows that the moved volume won over the one that was there before.
    EXPECT_EQ(fm.GetNumBlocksInCluster(0, 1), 16u);

    // Removing by LUN must leave the same partition number on LUN 1 in place.
    fm.Remove(0);
    EXPECT_FALSE(fm.HasVolume(0));
    EXPECT_TRUE(fm.HasVolume(1, 1));
    EXPECT_EQ(FM::GetNumNtfsVolumes(), 1u);
}

TEST_F(FilesystemManagerTest, IsExt2BitmapAnswersFalseWithoutAnExt2Volume)
{
    LbaRange found;
    // LBA 2048 + 800 is FS block 100 with 4096-byte blocks. The same range is asked for with no
    // volume, with an NTFS volume and with an Ext2 volume whose bitmap lies elsewhere.
    EXPECT_FALSE(fm.IsExt2Bitmap(0, 1, LbaRange(2048 + 800, 8), found));
    fm.AddNtfsPartitionBootSector(0, 1, ntfs());
    EXPECT_FALSE(fm.IsExt2Bitmap(0, 1, LbaRange(2048 + 800, 8), found));
    fm.Remove(0, 1);
    // 8192 blocks at 8192 per group make a single group, so there is just one block bitmap to
    // find.
    fm.AddExt2SuperBlock(0, 1, 2048, ext2(8192, 2, 8192, 0), gdtReader());
    // Group 0's bitmap at FS block 2: host LBA 2048 + 16.
    EXPECT_FALSE(fm.IsExt2Bitmap(0, 1, LbaRange(2048 + 800, 8), found));
    EXPECT_TRUE(fm.IsExt2Bitmap(0, 1, LbaRange(2048 + 16, 8), found));
    EXPECT_EQ(found, LbaRange(2048 + 16, 8));
}

// Volumes of one kind share one parser object, which GetParser sets up anew for the volume asked
// for. The returned hold keeps other users out until it is released or destroyed, so the parser's
// state stays that of one volume.
TEST_F(FilesystemManagerTest, GetParserHandsTheSharedParserHeldUntilReleased)
{
    LbaRangesList map1, map2;
    map1.push_back(LbaRange(5000, 4));
    map2.push_back(LbaRange(9000, 2));
    Bbub abub1(0, 1, map1), abub2(0, 2, map2);
    fm.AddNtfsPartitionBootSector(0, 1, ntfs());
    fm.AddNtfsPartitionBootSector(0, 2, ntfs());

    AllocBlockParser* first = nullptr;
    {
        // The inner scope ends this hold before the next request. With it still alive, the request
        // for partition 2 would wait for its own thread.
        FM::ParserHold p = fm.GetParser(0, 1, 2048, abub1, 8);
        ASSERT_TRUE(p);
        // The pointer is kept only to compare identity, and is not used to reach the parser once
        // the hold has ended.
        first = p.get();
    }
    FM::ParserHold p2 = fm.GetParser(0, 2, 4096, abub2, 8);
    ASSERT_TRUE(p2);
    EXPECT_EQ(p2.get(), first);
    // Set up for the second volume: its map's first block holds units 0 on.
    EXPECT_EQ(p2->GetLBAFromBlockAndAun(9000, 1), 4096u + 8);

    // A second user of the same kind waits for the hold.
    std::atomic<bool> got{false};
    std::thread other([&] {
        FM::ParserHold p3 = fm.GetParser(0, 1, 2048, abub1, 8);
        got = bool(p3);
    });
    // This gives the other thread time to reach GetParser. If the hold did not exclude it, got
    // would normally be true by the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    // The release has to come before the join. In the other order this thread would wait for one
    // that is itself waiting for the hold.
    p2.Release();
    other.join();
    EXPECT_TRUE(got.load());

    // No volume: an empty hold, no fault.
    FM::ParserHold none = fm.GetParser(3, 3, 0, abub1, 8);
    EXPECT_FALSE(none);
}

TEST_F(FilesystemManagerTest, FilesystemsCommandListsCountsAndBlocks)
{
    // The sector is kept so that the expected text can use its own stream output, which ties this
    // test to the listing around it and not to the sector's layout.
    const NtfsPartitionBootSector s = ntfs();
    fm.AddNtfsPartitionBootSector(0, 1, s);
    std::ostringstream expected;
    expected << "showing all filesystems\n"
             << "NTFS file systems: 1\nHFS+ file systems: 0\nFAT32 file systems: 0\nEXT2 file systems: 0\n"
             << "lun 0 has 1 NTFS, 0 HFS+, 0 FAT32, 0 EXT2\n"
             << "lun 0 partitionNum 1:\n"
             << s << std::dec << "done\n";
    std::ostringstream out;
    // An awkward stream on purpose: the listing must still print decimal counts with ordinary
    // fill, although the caller has set hex and asterisks.
    out << std::hex << std::setfill('*');
    // argv wants writable characters, so the command word is an array and not a string literal.
    char word[] = "filesystems";
    char* argv[] = {word};
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(1, argv, out), 0);
    // After the console's own banner line.
    const std::string printed = out.str();
    EXPECT_EQ(printed.substr(printed.find('\n') + 1), expected.str());
    // The caller's stream settings survive the listing.
    EXPECT_TRUE(out.flags() & std::ios::hex);
    EXPECT_EQ(out.fill(), '*');
}
