// The volume parsers on a loaded pack with one LUN whose MBR holds one
// partition at 2048: host writes of its boot sector, its volume header and its
// NTFS $Bitmap record, each checked for the volume registered, the partition's
// locator records, its update bitmap, the allocated-space table and the events.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "HostBlocks.h"
#include "MemoryAbubStore.h"
#include "ParsingLun.h"
#include "PartitionTables.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/VolumeFixtures.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"

namespace {

using mapwrite::kLun;
using parsinglun::ast;
using parsinglun::fltRecords;
using testsupport::childCheck;
using testsupport::postedCount;
using Fs = FilesystemManager;
using hostblocks::Block;

BitmapBlockUpdatesMonitor& mon() { return *BitmapBlockUpdatesMonitor::GetInstance(); }
Fs& fsm() { return *Fs::GetInstance(); }
AbubContainer& abubs() { return *AbubContainer::GetInstance(); }

constexpr uint64_t kStart = 2048;
constexpr uint32_t kBlocks = 0x10000;

template <class V>
Block bytesOf(const V& v)
{
    return Block(v.bytes, v.bytes + sizeof v.bytes);
}

// ---- the host's writes ----

// As the top end hands a write over, before the journal sees it.
void hostWrite(uint64_t lba, const Block& b) { (void)ptables::hostWrite(lba, b); }

// The check once the write is safe: the request's LBA is the internal one.
void safeWrite(uint64_t lba, uint32_t blocks)
{
    ptables::hostRequest(lba, Block(size_t(blocks) * 512, 0), [](ClientRequest& r) {
        mon().Adjust(r);
        mon().AllocBlockCheck(r);
    });
}

// What the LUN holds, put there past the monitor.
void putOnLun(uint64_t lba, Block b)
{
    childCheck(LuAccessor(kLun).Write(DataBuffer{uint32_t(b.size()), b.data()}, lba) == StatusCode::Success,
               "block written to the LUN");
}

// The LUN of every case: its MBR written by the host, update bitmaps kept in memory.
MemoryAbubStore& lunWithPartition()
{
    static MemoryAbubStore* store = new MemoryAbubStore;
    parsinglun::freshLun();
    AbubStore::SetCurrentForTest(store);
    hostWrite(0, hostblocks::mbr({MptRecord(0x0C, uint32_t(kStart), kBlocks)}));
    childCheck(PartitionManager::GetInstance()->GetFirstBlockOfPartition(kLun, 0) == kStart, "partition at 2048");
    return *store;
}

// ---- volume blocks ----

// MFT at cluster 0x100 of 8 blocks: 2048 blocks into the partition, so its
// $Bitmap record is at 2048 + 2048 + 12.
Block ntfsBoot(uint64_t mftCluster = 0x100) { return bytesOf(fixtures::ntfs(8, mftCluster)); }
Block fatBoot(unsigned spc = 8, unsigned reserved = 32, uint32_t perFat = 0x80)
{
    return bytesOf(fixtures::fat32(spc, reserved, 2, perFat));
}
// A sector that passes the NTFS test and the FAT32 one, geometry included.
Block bothBoot()
{
    Block b = ntfsBoot();
    const Fat32PartitionBootSector fat = fixtures::fat32();
    std::memcpy(b.data() + 14, fat.bytes + 14, 3);  // reserved sectors and FATs
    std::memcpy(b.data() + 36, fat.bytes + 36, 4);  // sectors per FAT
    std::memcpy(b.data() + 82, "FAT32   ", 8);
    return b;
}
// The $Bitmap record's two blocks with these runs of its data.
Block bitmapRecord(const std::vector<uint8_t>& runs)
{
    Block b = bytesOf(fixtures::RecordBuilder().name().data(runs).r);
    b.resize(1024, 0);
    return b;
}
const std::vector<uint8_t> kOneRun = {0x11, 4, 0x10, 0};                  // clusters 16-19
const std::vector<uint8_t> kTwoRuns = {0x11, 4, 0x10, 0x11, 2, 0x20, 0};  // and 48-49

// ---- what the models hold ----

// "start+n:role " per locator record of partition 0.
std::string records()
{
    std::ostringstream s;
    for (const FltRecord& r : fltRecords())
        if (r.partitionNum == 0)
            s << r.lbaRange.start << "+" << r.lbaRange.numBlocks << ":" << unsigned(r.role) << " ";
    return s.str();
}

// The kind of partition 0's update bitmap and, for a bitmap over ranges, its ranges.
std::string abubOf(uint32_t partition = 0)
{
    abubs().LockShared();
    std::ostringstream s;
    if (abubs().HasAbubNoLock(kLun, partition)) {
        Abub& a = abubs().GetAbub(kLun, partition);
        s << a.GetSubTypeStr();
        if (const Cabub* c = dynamic_cast<const Cabub*>(&a))
            for (const LbaRange& r : c->GetBlock2BitMapping())
                s << " " << r.start << "+" << r.numBlocks;
    }
    abubs().LockRelease();
    return s.str();
}

uint64_t flagsOf(uint32_t partition = 0)
{
    abubs().LockShared();
    uint64_t n = 0;
    if (abubs().HasAbubNoLock(kLun, partition)) {
        std::vector<uint32_t> segments;
        abubs().GetAbub(kLun, partition).GetNumUpdatesInSegments(segments);
        for (uint32_t c : segments)
            n += c;
    }
    abubs().LockRelease();
    return n;
}

const std::string kWatched = "2048+1:4 2050+1:5 ";
const std::string kWholePartition = "2048+65536 ";

struct Step
{
    const char* name;
    uint64_t lba;
    Block data;
    Fs::FsFormat format;
    std::string records;
    std::string abub;
    std::string ast;
    std::vector<std::string> events;  // the volume events it posts, each once
};

void runSteps(const std::vector<Step>& steps)
{
    for (const Step& s : steps) {
        const std::string name = s.name;
        std::vector<size_t> before;
        for (const std::string& e : s.events)
            before.push_back(postedCount(e));
        const size_t volumeEvents = postedCount(" volume ");
        hostWrite(s.lba, s.data);
        childCheck(fsm().GetVolumeFormat(kLun, 0) == s.format, name + ": format");
        childCheck(records() == s.records, name + ": records " + records());
        childCheck(abubOf() == s.abub, name + ": update bitmap " + abubOf());
        childCheck(ast() == s.ast, name + ": AST " + ast());
        for (size_t i = 0; i < s.events.size(); ++i)
            childCheck(postedCount(s.events[i]) == before[i] + 1, name + ": posted " + s.events[i]);
        childCheck(postedCount(" volume ") == volumeEvents + s.events.size(), name + ": no other volume event");
    }
}

// ---- boot sectors ----

void bootSectorChild()
{
    lunWithPartition();
    {
        Fat32PartitionBootSector fat;
        NtfsPartitionBootSector ntfs;
        const Block both = bothBoot();
        std::memcpy(fat.bytes, both.data(), 512);
        std::memcpy(ntfs.bytes, both.data(), 512);
        childCheck(fat.IsVolume() && ntfs.IsFormatted(), "the sector passes both tests");
    }
    putOnLun(4108, bitmapRecord(kOneRun));
    const std::string fat = kWatched + "2080+128:6 ";
    const std::string ntfs = kWatched + "2176+32:9 4108+1:7 ";
    const std::string created = "CS: FAT32 volume created: lun 0 lba 0x800";
    const std::string deleted = "CS: FAT32 volume deleted: lun 0 start 0x800";
    const std::string ntfsCreated = "CS: NTFS volume created: lun 0 lba 0x800";
    const std::string ntfsDeleted = "CS: NTFS volume deleted: lun 0 start 0x800";
    runSteps({
        {"zeroed, no volume", kStart, Block(512, 0), Fs::FsFormat_None, kWatched, "", "", {}},
        {"FAT32 at 2048", kStart, fatBoot(), Fs::FsFormat_Fat32, fat, "Fcub 2080+128", "", {created}},
        {"the same FAT32 again", kStart, fatBoot(), Fs::FsFormat_Fat32, fat, "Fcub 2080+128", "", {}},
        {"FAT32 whose FAT moved", kStart, fatBoot(8, 64), Fs::FsFormat_Fat32, kWatched + "2112+128:6 ",
         "Fcub 2112+128", kWholePartition, {deleted, created}},
        {"NTFS over FAT32", kStart, ntfsBoot(), Fs::FsFormat_Ntfs, ntfs, "Bbub 2176+32", kWholePartition,
         {deleted, ntfsCreated}},
        {"zeroed over NTFS", kStart, Block(512, 0), Fs::FsFormat_None, kWatched, "", kWholePartition, {ntfsDeleted}},
        {"FAT32 of no sectors per cluster", kStart, fatBoot(0), Fs::FsFormat_None, kWatched, "", kWholePartition, {}},
        {"FAT32 of 3 sectors per cluster", kStart, fatBoot(3), Fs::FsFormat_None, kWatched, "", kWholePartition, {}},
        {"FAT32 of no reserved sectors", kStart, fatBoot(8, 0), Fs::FsFormat_None, kWatched, "", kWholePartition, {}},
        {"FAT32 of an empty FAT", kStart, fatBoot(8, 32, 0), Fs::FsFormat_None, kWatched, "", kWholePartition, {}},
        {"FAT32 whose FATs pass the partition's end", kStart, fatBoot(1, 32, 0xFFFFFFFF), Fs::FsFormat_None,
         kWatched, "", kWholePartition, {}},
        {"both signatures", kStart, bothBoot(), Fs::FsFormat_Ntfs, ntfs, "Bbub 2176+32", kWholePartition,
         {ntfsCreated}},
        {"FAT32 of no sectors per cluster over NTFS", kStart, fatBoot(0), Fs::FsFormat_None, kWatched, "",
         kWholePartition, {ntfsDeleted}},
    });
    std::_Exit(0);
}

// ---- the $Bitmap record ----

void bitmapRecordChild()
{
    lunWithPartition();
    // MFT at cluster 0x200: the record at 2048 + 4096 + 12, not yet on the LUN.
    const std::string record = kWatched + "6156+1:7 ";
    Block recordBlock = bitmapRecord(kTwoRuns);
    recordBlock.resize(512);
    runSteps({
        {"NTFS, record not yet written", kStart, ntfsBoot(0x200), Fs::FsFormat_Ntfs, record, "", "", {}},
        {"blank record", 6156, Block(1024, 0), Fs::FsFormat_Ntfs, record, "", "", {}},
        {"record with two runs", 6156, bitmapRecord(kTwoRuns), Fs::FsFormat_Ntfs,
         kWatched + "2176+32:9 2432+16:9 6156+1:7 ", "Bbub 2176+32 2432+16", "",
         {"CS: NTFS volume created: lun 0 lba 0x180c"}},
        {"the same record", 6156, bitmapRecord(kTwoRuns), Fs::FsFormat_Ntfs,
         kWatched + "2176+32:9 2432+16:9 6156+1:7 ", "Bbub 2176+32 2432+16", "", {}},
        {"record with one run", 6156, bitmapRecord(kOneRun), Fs::FsFormat_Ntfs, kWatched + "2176+32:9 6156+1:7 ",
         "Bbub 2176+32", "", {}},
        {"only the record's second block", 6157, Block(512, 0), Fs::FsFormat_Ntfs,
         kWatched + "2176+32:9 6156+1:7 ", "Bbub 2176+32", "", {}},
        {"only the record's block", 6156, recordBlock, Fs::FsFormat_Ntfs, kWatched + "2176+32:9 2432+16:9 6156+1:7 ", "Bbub 2176+32 2432+16", "", {}},
        {"NTFS whose MFT moved", kStart, ntfsBoot(0x300), Fs::FsFormat_Ntfs, kWatched + "8204+1:7 ", "",
         kWholePartition, {"CS: NTFS volume deleted: lun 0 start 0x800"}},
    });
    // At pack load the record found is posted as found.
    putOnLun(8204, bitmapRecord(kOneRun));
    mon().setLoadingDiskPackForTest(true);
    {
        LockObject::ExclusiveLockInstance hold(&mon().SerialisingLock());
        IOTracker iot(IOTracker::READ_ONLY);
        childCheck(mon().LoadNtfsBitmapRecord(kLun, 0, iot) == StatusCode::Success, "record loaded");
        iot.commit();
        abubs().LockAndEraseAbubs(iot);
    }
    mon().setLoadingDiskPackForTest(false);
    childCheck(postedCount("CS: NTFS volume found: lun 0 lba 0x800") == 1, "found posted");
    childCheck(abubOf() == "Bbub 2176+32", "bitmap placed at load: " + abubOf());
    std::_Exit(0);
}

// A record beyond the LUN's end cannot be read: the volume stays, with its
// record, and no bitmap.
void unreadableRecordChild()
{
    lunWithPartition();
    const uint64_t mftCluster = (mapwrite::clt().GetMaxLBA(kLun) + 4096) / 8;
    const std::string traced = fixtures::traced([&] { hostWrite(kStart, ntfsBoot(mftCluster)); });
    childCheck(traced.find("read of bitmap record block failed") != std::string::npos, "the failed read traced");
    childCheck(fsm().GetVolumeFormat(kLun, 0) == Fs::FsFormat_Ntfs, "NTFS registered");
    childCheck(records() == kWatched + std::to_string(kStart + mftCluster * 8 + 12) + "+1:7 ",
               "record entered: " + records());
    childCheck(abubOf().empty(), "no update bitmap");
    std::_Exit(0);
}

// ---- volume headers ----

void volumeHeaderChild()
{
    lunWithPartition();
    const std::string hfs = kWatched + "2176+8:9 ";
    const std::string ext2 = kWatched + "2052+16380:8 ";     // 1 KiB blocks
    const std::string ext2Big = kWatched + "2056+16376:8 ";  // 4 KiB blocks
    const std::string hfsCreated = "CS: HFS+ volume created: lun 0 lba 0x800";
    const std::string ext2Created = "CS: Ext2/3 volume created: lun 0 lba 0x800";
    const std::string ext2Deleted = "CS: Ext2/3 volume deleted: lun 0 start 0x800";
    const Block hfsHeader = bytesOf(fixtures::hfsHeader(8192, {{16, 1}}));
    const Block small = bytesOf(fixtures::ext2SuperBlock(8192, 0, 8192, 1));
    const Block big = bytesOf(fixtures::ext2SuperBlock(2048, 2, 32768, 0));
    runSteps({
        {"HFS+", kStart + 2, hfsHeader, Fs::FsFormat_HfsPlus, hfs, "Bbub 2176+8", "", {hfsCreated}},
        {"blank over HFS+", kStart + 2, Block(512, 0), Fs::FsFormat_None, kWatched, "", kWholePartition,
         {"CS: HFS+ volume deleted: lun 0 start 0x800"}},
        {"HFS+ of block size 0", kStart + 2, bytesOf(fixtures::hfsHeader(8192, {{16, 1}}, 0)), Fs::FsFormat_None,
         kWatched, "", kWholePartition, {}},
        {"Ext2", kStart + 2, small, Fs::FsFormat_Ext2, ext2, "Ebub", kWholePartition, {ext2Created}},
        {"the same Ext2", kStart + 2, small, Fs::FsFormat_Ext2, ext2, "Ebub", kWholePartition, {}},
        {"Ext2 whose descriptors moved", kStart + 2, big, Fs::FsFormat_Ext2, ext2Big, "Ebub", kWholePartition,
         {ext2Deleted, ext2Created}},
        {"Ext2 of no blocks per group over Ext2", kStart + 2, bytesOf(fixtures::ext2SuperBlock(2048, 2, 0, 0)),
         Fs::FsFormat_None, kWatched, "", kWholePartition, {ext2Deleted}},
        {"Ext2 of no blocks per group", kStart + 2, bytesOf(fixtures::ext2SuperBlock(2048, 2, 0, 0)),
         Fs::FsFormat_None, kWatched, "", kWholePartition, {}},
        {"Ext2 larger than its partition", kStart + 2, bytesOf(fixtures::ext2SuperBlock(0xFFFFFFFF, 6, 1, 0)),
         Fs::FsFormat_None, kWatched, "", kWholePartition, {}},
        // Two 1 KiB blocks: the volume ends where its descriptors would start.
        {"Ext2 ending at its descriptors", kStart + 2, bytesOf(fixtures::ext2SuperBlock(2, 0, 8192, 1)),
         Fs::FsFormat_Ext2, kWatched, "Ebub", kWholePartition, {ext2Created}},
        {"FAT32", kStart, fatBoot(), Fs::FsFormat_Fat32, kWatched + "2080+128:6 ", "Fcub 2080+128", kWholePartition,
         {ext2Deleted, "CS: FAT32 volume created: lun 0 lba 0x800"}},
        {"blank header over FAT32", kStart + 2, Block(512, 0), Fs::FsFormat_Fat32, kWatched + "2080+128:6 ",
         "Fcub 2080+128", kWholePartition, {}},
        {"HFS+ over FAT32", kStart + 2, hfsHeader, Fs::FsFormat_HfsPlus, hfs, "Bbub 2176+8", kWholePartition,
         {"CS: FAT32 volume deleted: lun 0 start 0x800", hfsCreated}},
    });
    std::_Exit(0);
}

// ---- flagging written map blocks ----

void flaggingChild()
{
    lunWithPartition();
    hostWrite(kStart, fatBoot());
    childCheck(flagsOf() == 0, "a new volume on space not held as allocated starts unflagged");
    // Only the first FAT is watched: a write of the second flags nothing.
    safeWrite(2080 + 128, 8);
    childCheck(flagsOf() == 0, "a write of FAT 1 flagged nothing");
    safeWrite(2080, 8);
    childCheck(flagsOf() == 1, "a write of FAT 0 flagged its cluster's bit: " + std::to_string(flagsOf()));

    // The FAT32 volume's removal holds the partition as allocated; once that
    // is resolved, the NTFS volume written next starts unflagged too.
    putOnLun(4108, bitmapRecord(kOneRun));
    hostWrite(kStart, Block(512, 0));
    {
        IOTracker iot(IOTracker::RW);
        childCheck(AllocatedSpaceTable::GetInstance()->RemoveAllRanges(kLun, iot) == StatusCode::Success, "AST");
        iot.commit();
    }
    hostWrite(kStart, ntfsBoot());
    childCheck(abubOf() == "Bbub 2176+32", "NTFS bitmap: " + abubOf());
    childCheck(flagsOf() == 0, "unflagged NTFS bitmap");
    safeWrite(2174, 6);
    childCheck(flagsOf() == 4, "the four bitmap blocks written flagged: " + std::to_string(flagsOf()));
    safeWrite(2176 + 32, 8);
    childCheck(flagsOf() == 4, "a write past the bitmap flagged nothing");
    std::_Exit(0);
}

// ---- a superblock written with its group descriptors ----

// As an image copy writes it: one write of the superblock and the descriptor
// block, neither on the LUN yet. 1 KiB blocks, two groups of 8192, both with
// a copy, so each bitmap lies past the copy's 2 blocks.
void superBlockWithDescriptorsChild()
{
    lunWithPartition();
    Block w = bytesOf(fixtures::ext2SuperBlock(16384, 0, 8192, 1));
    w.resize(2048, 0);
    fixtures::putLe(w.data() + 1024, 1 + 2, 4);
    fixtures::putLe(w.data() + 1024 + 32, 8193 + 2, 4);
    hostWrite(kStart + 2, w);
    const Ext2BitmapLocator& l = fsm().GetExt2BitmapLocator(kLun, 0);
    childCheck(l.GetBackupGroups() == std::vector<uint32_t>{0, 1}, "both groups hold a copy");
    childCheck(l.GetLba(0) == kStart + 3 * 2, "group 0's bitmap at block 3: " + std::to_string(l.GetLba(0)));
    childCheck(l.GetLba(2) == kStart + 8195 * 2, "group 1's bitmap at block 8195: " + std::to_string(l.GetLba(2)));
    childCheck(flagsOf() == 0, "the new volume starts unflagged");
    safeWrite(kStart + 3 * 2, 2);
    childCheck(flagsOf() == 2, "a write of group 0's bitmap flagged its two blocks: " + std::to_string(flagsOf()));
    std::_Exit(0);
}

class VolumeParsingTest : public mapwrite::MapWriteTest
{
protected:
    VolumeParsingTest() : MapWriteTest("volparse") {}
};

TEST_F(VolumeParsingTest, BootSectorWritesFollowTheHost)
{
    EXPECT_EXIT(bootSectorChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VolumeParsingTest, BitmapRecordWritesPlaceTheBitmap)
{
    EXPECT_EXIT(bitmapRecordChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VolumeParsingTest, AnUnreadableBitmapRecordLeavesTheVolumeRegistered)
{
    EXPECT_EXIT(unreadableRecordChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VolumeParsingTest, VolumeHeaderWritesFollowTheHost)
{
    EXPECT_EXIT(volumeHeaderChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VolumeParsingTest, WrittenMapBlocksAreFlagged)
{
    EXPECT_EXIT(flaggingChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VolumeParsingTest, ASuperBlockWrittenWithItsDescriptorsFindsItsBitmaps)
{
    EXPECT_EXIT(superBlockWithDescriptorsChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
