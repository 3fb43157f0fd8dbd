// The partitions and volumes of a LUN at pack load, and the host's partition
// changes at run time: tables written through the parsers, volume blocks put
// on the LUN, then the monitor's own pack load; each case checks the locator
// table, the registry, the update bitmaps, the space tables and the events.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "PartitionTables.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/VolumeFixtures.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/PartitionParsing.h"

namespace {

using namespace ptables;

FilesystemManager& fsm() { return *FilesystemManager::GetInstance(); }

template <class T>
void putBlock(uint64_t lba, const T& block)
{
    Block b(512);
    std::memcpy(b.data(), &block, 512);
    putOnLun(lba, b);
}

// An ext3 volume of `blocks` 512-byte blocks at p: 4 KiB blocks, one group,
// its block bitmap in FS block 2.
void putExt3(uint64_t p, uint32_t blocks)
{
    putBlock(p + 2, fixtures::ext2SuperBlock(blocks / 8, 2, 32768, 0));
    Block gd(512, 0);
    gd[0] = 2;
    putOnLun(p + 8, gd);
}

// A table block as the host writes it: parsed, then on the LUN.
void tableWrite(uint64_t lba, const Block& b)
{
    if (lba == 0)
        block0(b);
    else
        area(lba, b);
    putOnLun(lba, b);
}

// The monitor's load of the pack, as at a restart.
void reload()
{
    childCheck(mon().LoadDiskPack() == StatusCode::Success, "pack loaded");
}

// Under the space tables' locks, as the parsers hold them.
void withTables(const std::function<void(IOTracker&)>& f)
{
    LockObject::ExclusiveLockInstance hold(&mon().SerialisingLock());
    IOTracker iot(IOTracker::RW);
    {
        partitionparsing::SharedStructureLocks locks(kLun, iot);
        f(iot);
    }
    iot.commit();
}

DeallocatedSpaceTable& dstTable() { return *DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(kLun); }

void setSpace(const std::vector<LbaRange>& astRanges, const std::vector<LbaRange>& dstRanges)
{
    withTables([&](IOTracker& iot) {
        AllocatedSpaceTable* a = AllocatedSpaceTable::GetInstance();
        childCheck(a->RemoveAllRanges(kLun, iot) == StatusCode::Success, "AST emptied");
        dstTable().RemoveAll(iot);
        for (const LbaRange& r : astRanges)
            childCheck(a->AddRange(kLun, r.start, r.numBlocks, iot) == StatusCode::Success, "AST range added");
        for (const LbaRange& r : dstRanges)
            dstTable().AddLbaRange(r, iot);
    });
}

// Set flags of the partition's update bitmap against its bits; -1 without one.
int64_t setFlags(uint32_t partition, uint32_t* bits = nullptr)
{
    AbubContainer* c = AbubContainer::GetInstance();
    c->LockShared();
    int64_t set = -1;
    if (c->HasAbubNoLock(kLun, partition)) {
        Abub& a = c->GetAbub(kLun, partition);
        std::vector<uint32_t> counts;
        a.GetNumUpdatesInSegments(counts);
        set = std::accumulate(counts.begin(), counts.end(), int64_t(0));
        if (bits != nullptr)
            *bits = a.NumBlocks2NumBits(a.GetNumBlocksInRange());
    }
    c->LockRelease();
    return set;
}

bool hasAbub(uint32_t partition) { return setFlags(partition) >= 0; }

// The records of one partition, as flt() writes them.
std::string fltOf(uint32_t partition)
{
    std::string out;
    for (const FltRecord& r : fltRecords())
        if (r.partitionNum == partition)
            out += std::to_string(r.lbaRange.start) + "+" + std::to_string(r.lbaRange.numBlocks) + ":" +
                   std::to_string(unsigned(r.role)) + " ";
    return out;
}

// ---- a GPT LUN at pack load ----

// An EFI system partition, an ext3, an HFS+, an Ext2 superblock of zero
// blocks per group and an empty partition: every partition posts its find
// and is aligned; the volumes are placed as their format says; the EFI
// partition and the bad superblock leave no volume behind.
void gptLoadChild()
{
    freshLun();
    tableWrite(1, gptHeader());
    tableWrite(2, gptBlock({efi(40, 1063), data(2048, 3047), gpt(GptRecord::HfsPlusGuid, 4096, 5095), data(8192, 9191)}));
    tableWrite(3, gptBlock({data(12288, 13287)}));
    putExt3(2048, 1000);
    putBlock(4098, fixtures::hfsHeader(125, {{1, 1}}));
    putBlock(8194, fixtures::ext2SuperBlock(125, 2, 0, 0));
    reload();

    for (const char* e : {" partition found: LUN 0 at LBA 0x28 blocks 0x400",
                          " partition found: LUN 0 at LBA 0x800 blocks 0x3e8",
                          " partition found: LUN 0 at LBA 0x1000 blocks 0x3e8",
                          " partition found: LUN 0 at LBA 0x2000 blocks 0x3e8",
                          " partition found: LUN 0 at LBA 0x3000 blocks 0x3e8"})
        childCheck(postedCount(e) == 1, std::string("posted once: ") + e);
    childCheck(postedCount("CS: Ext2/3 volume found: lun 0 lba 0x800") == 1, "the ext3 volume posted");
    childCheck(postedCount("CS: HFS+ volume found: lun 0 lba 0x1000") == 1, "the HFS+ volume posted");
    childCheck(alignment() == "40:0 2048:0 4096:0 8192:0 12288:0 ", "every partition aligned: " + alignment());

    struct Row
    {
        uint32_t partition;
        std::string records;
        FilesystemManager::FsFormat format;
        bool abub;
    };
    const Row rows[] = {
        {0, "", FilesystemManager::FsFormat_CodeUnused, false},
        {1, "2048+1:4 2050+1:5 2056+992:8 ", FilesystemManager::FsFormat_Ext2, true},
        {2, "4096+1:4 4098+1:5 4104+8:9 ", FilesystemManager::FsFormat_HfsPlus, true},
        {3, "8192+1:4 8194+1:5 ", FilesystemManager::FsFormat_CodeUnused, false},
        {4, "12288+1:4 12290+1:5 ", FilesystemManager::FsFormat_CodeUnused, false},
    };
    for (const Row& r : rows) {
        const std::string where = "partition " + std::to_string(r.partition);
        childCheck(fltOf(r.partition) == r.records, where + " records: " + fltOf(r.partition));
        childCheck(fsm().HasVolume(kLun, r.partition) == (r.format != FilesystemManager::FsFormat_CodeUnused) &&
                       (!fsm().HasVolume(kLun, r.partition) || fsm().GetVolumeFormat(kLun, r.partition) == r.format),
                   where + " volume");
        childCheck(hasAbub(r.partition) == r.abub, where + " update bitmap");
    }
    std::_Exit(0);
}

class PartitionLoad : public mapwrite::MapWriteTest
{
protected:
    PartitionLoad() : MapWriteTest("ptload") {}
};

TEST_F(PartitionLoad, AGptLunLoadsEachPartitionAndItsVolume)
{
    EXPECT_EXIT(gptLoadChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the space tables at load ----

// One basic-data partition at 2048 (no adjustment), 1000 blocks; the AST and
// DST as the store held them before the load, and as the load leaves them
// (after the ranges no partition claimed went to the DST).
void reconciliationChild()
{
    freshLun();
    tableWrite(1, gptHeader());
    tableWrite(2, gptBlock({efi(40, 1063), data(2048, 3047)}));
    struct Case
    {
        const char* name;
        std::vector<LbaRange> ast, dst;
        std::string astAfter, dstAfter;
    };
    const Case cases[] = {
        {"an equal AST range stays; the DST's piece inside goes", {{2048, 1000}}, {{2100, 50}}, "2048+1000 ", ""},
        {"an AST range from before: its head is deallocated, the rest dropped", {{1100, 1400}}, {}, "",
         "1100+948 "},
        {"the same with a DST piece inside: the partition enters the AST", {{1100, 1400}}, {{2900, 200}},
         "2048+1000 ", "1100+948 3048+52 "},
        {"an AST range past the end: its tail is deallocated", {{2048, 2000}}, {}, "", "3048+1000 "},
        {"DST over the start, nothing in the AST: the AST gains the partition", {}, {{1500, 1000}}, "2048+1000 ",
         "1500+548 "},
        {"an AST range no partition matches moves to the DST", {{20000, 100}}, {}, "", "20000+100 "},
        {"nothing held: nothing changes", {}, {}, "", ""},
    };
    for (const Case& c : cases) {
        setSpace(c.ast, c.dst);
        reload();
        childCheck(ast() == c.astAfter, std::string(c.name) + ": AST " + ast());
        childCheck(dst() == c.dstAfter, std::string(c.name) + ": DST " + dst());
    }
    std::_Exit(0);
}

TEST_F(PartitionLoad, TheSpaceTablesFollowThePartitionsAtLoad)
{
    EXPECT_EXIT(reconciliationChild(), ::testing::ExitedWithCode(0), "");
}

// A logical partition whose entry says 63, in the EBR at LBA 500: its boot
// sector is read at 563 and its superblock at 565.
void logicalChild()
{
    freshLun();
    putOnLun(500, mbr({MptRecord(kLinux, 63, 1000)}));
    tableWrite(0, mbr({MptRecord(kExt, 500, 4000)}));
    childCheck(partitions() == "0:563+1000 ", "the logical partition: " + partitions());

    putBlock(563, fixtures::fat32(8, 32, 2, 16));
    reload();
    childCheck(postedCount("CS: FAT32 volume found: lun 0 lba 0x233") == 1, "FAT32 boot sector read at 563");
    childCheck(fltOf(0).find("595+16:6 ") != std::string::npos, "its FAT after 32 reserved: " + fltOf(0));

    putOnLun(563, Block(512, 0));
    putExt3(563, 1000);
    reload();
    childCheck(postedCount("CS: Ext2/3 volume found: lun 0 lba 0x233") == 1, "superblock read at 565");
    childCheck(fltOf(0) == "500+1:3 563+1:4 565+1:5 571+992:8 ", "its records: " + fltOf(0));
    std::_Exit(0);
}

TEST_F(PartitionLoad, ALogicalEntryCountsFromItsExtendedBootRecord)
{
    EXPECT_EXIT(logicalChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the host's partition changes ----

// A GPT: a Windows reserved entry gets no volume records but the rest; a new
// partition over DST space enters the AST unless a range starts there; a
// removal hands the whole range to the DST, merged, with its AST range and
// its update bitmap gone.
void gptChangesChild()
{
    freshLun();
    // The case reads the deallocated ranges the scavenger would free.
    ClusterScavenger::GetInstance()->Stop();
    tableWrite(1, gptHeader());
    const GptRecord p0 = efi(40, 1063);
    const GptRecord p1 = data(2048, 3047);
    const GptRecord reserved = gpt(GptRecord::WindowsReservedGuid, 4096, 5095);
    const GptRecord p3 = gpt(GptRecord::HfsPlusGuid, 8192, 9191);
    tableWrite(2, gptBlock({p0, p1}));

    tableWrite(2, gptBlock({p0, p1, reserved}));
    childCheck(fltOf(2).empty(), "no records for a reserved partition: " + fltOf(2));
    childCheck(alignment() == "40:0 2048:0 4096:0 ", "but its alignment record: " + alignment());
    childCheck(postedCount("CS: partition created: lun 0 start 0x1000 (0x1000) len 0x3e8") == 1, "its creation");

    struct Case
    {
        const char* name;
        std::vector<LbaRange> ast, dst;
        std::string astAfter, dstAfter;
    };
    const Case cases[] = {
        {"over space no DST holds", {}, {}, "", ""},
        {"over DST space", {}, {{8000, 500}}, "8192+1000 ", "8000+192 "},
        {"over DST space with an AST range at its start", {{8192, 500}}, {{8192, 1000}}, "8192+500 ", ""},
    };
    for (const Case& c : cases) {
        setSpace(c.ast, c.dst);
        tableWrite(2, gptBlock({p0, p1, reserved, p3}));
        childCheck(ast() == c.astAfter, std::string(c.name) + ": AST " + ast());
        childCheck(dst() == c.dstAfter, std::string(c.name) + ": DST " + dst());
        childCheck(fltOf(3) == "8192+1:4 8194+1:5 ", std::string(c.name) + ": records " + fltOf(3));
        tableWrite(2, gptBlock({p0, p1, reserved}));
    }

    // An HFS+ volume on partition 3, then the partition removed next to DST space.
    tableWrite(2, gptBlock({p0, p1, reserved, p3}));
    putBlock(8194, fixtures::hfsHeader(125, {{1, 1}}));
    Block header(512);
    std::memcpy(header.data(), fixtures::hfsHeader(125, {{1, 1}}).bytes, 512);
    hostWrite(8194, header);
    childCheck(hasAbub(3) && fsm().HasVolume(kLun, 3), "the HFS+ volume is tracked");
    setSpace({{8192, 1000}}, {{9192, 8}});
    const size_t deletions = postedCount("CS: partition deleted: lun 0 start 0x2000 len 0x3e8");
    tableWrite(2, gptBlock({p0, p1, reserved}));
    childCheck(dst() == "8192+1008 ", "one merged DST range: " + dst());
    childCheck(ast().empty() && !hasAbub(3) && !fsm().HasVolume(kLun, 3) && fltOf(3).empty(),
               "nothing of it left: AST " + ast() + " records " + fltOf(3));
    childCheck(postedCount("CS: partition deleted: lun 0 start 0x2000 len 0x3e8") == deletions + 1,
               "its deletion");

    // A shrink and a removal leave their transaction read-write.
    const GptRecord held = pm().GetGptRecord(kLun, 1);
    GptRecord small = held;
    small.lastLba = 2647;
    struct Op
    {
        const char* name;
        std::function<void(IOTracker&)> run;
    };
    const Op ops[] = {
        {"shrink", [&](IOTracker& iot) { mon().ShrinkPartition<GptRecord>(kLun, held, small, iot); }},
        {"remove", [&](IOTracker& iot) { mon().RemovePartition<GptRecord>(kLun, 2, reserved, iot, false); }},
    };
    for (const Op& op : ops) {
        LockObject::ExclusiveLockInstance hold(&mon().SerialisingLock());
        IOTracker iot(IOTracker::READ_ONLY);
        {
            partitionparsing::SharedStructureLocks locks(kLun, iot);
            op.run(iot);
        }
        childCheck(iot.isRW(), std::string(op.name) + ": read-write");
        iot.commit();
    }
    std::_Exit(0);
}

TEST_F(PartitionLoad, GptChangesMoveSpaceBetweenTheTables)
{
    EXPECT_EXIT(gptChangesChild(), ::testing::ExitedWithCode(0), "");
}

// An MBR partition at 63 (adjusted by one) shrunk and grown back; a logical
// partition removed; a partition re-made over DST space, formatted, loaded.
void mbrChangesChild()
{
    freshLun();
    tableWrite(0, mbr({MptRecord(kLinux, 63, 1000)}));
    tableWrite(0, mbr({MptRecord(kLinux, 63, 600)}));
    childCheck(dst() == "664+400 ", "the tail from the adjusted LBA of P + 600: " + dst());
    childCheck(fltOf(0) == "63+1:4 65+1:5 ", "the records at P and P + 2 stay: " + fltOf(0));
    childCheck(postedCount("CS: partition shrunk: lun 0 start 0x3f old len 0x3e8 new len 0x258") == 1, "posted");
    tableWrite(0, mbr({MptRecord(kLinux, 63, 1000)}));
    childCheck(dst().empty() && ast().empty(), "grown back: DST " + dst() + " AST " + ast());
    childCheck(postedCount("CS: partition extended: lun 0 start 0x3f old len 0x258 new len 0x3e8") == 1, "posted");

    // A logical partition removed: its EBR's record stays.
    putOnLun(5000, mbr({MptRecord(kLinux, 63, 1000)}));
    tableWrite(0, mbr({MptRecord(kLinux, 63, 1000), MptRecord(kExt, 5000, 4000)}));
    childCheck(partitions() == "0:63+1000 1:5063+1000 ", "with the logical one: " + partitions());
    ebrWrite(1, 5000, mbr({}));
    putOnLun(5000, mbr({}));
    childCheck(fltOf(1) == "5000+1:3 ", "the EBR's record alone: " + fltOf(1));

    // Deleted and made again in two writes, the scavenger stopped: the AST
    // holds it, its new volume's bitmap starts with every flag set, and the
    // next load keeps it while an unclaimed AST range goes to the DST.
    ClusterScavenger::GetInstance()->Stop();
    tableWrite(0, mbr({}));
    tableWrite(0, mbr({MptRecord(kLinux, 63, 1000)}));
    childCheck(ast() == "64+1000 " && dst().find("64+") == std::string::npos,
               "re-made over DST space: AST " + ast() + " DST " + dst());
    putExt3(63, 1000);
    Block sb(512);
    std::memcpy(sb.data(), fixtures::ext2SuperBlock(125, 2, 32768, 0).bytes, 512);
    hostWrite(65, sb);
    uint32_t bits = 0;
    const int64_t set = setFlags(0, &bits);
    childCheck(set > 0 && set == bits, "every flag set: " + std::to_string(set) + " of " + std::to_string(bits));
    withTables([](IOTracker& iot) { AllocatedSpaceTable::GetInstance()->AddRange(kLun, 30000, 100, iot); });
    reload();
    childCheck(ast() == "64+1000 ", "the partition's range kept valid: " + ast());
    childCheck(dst().find("30000+100 ") != std::string::npos, "the unclaimed range deallocated: " + dst());
    std::_Exit(0);
}

TEST_F(PartitionLoad, MbrChangesMoveSpaceBetweenTheTables)
{
    EXPECT_EXIT(mbrChangesChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// ---- what a partition's first blocks make of it ----

// One GPT partition per case, each 1000 blocks from 2048 x (k + 1): the
// boot sector decides first, NTFS before FAT32; only when it is neither is
// block P + 2 read, for HFS+ and then Ext2/3; a geometry the parsers cannot
// divide by leaves no volume and the partition watched.
void probeChild()
{
    using F = FilesystemManager::FsFormat;
    struct Case
    {
        const char* name;
        Block boot;
        Block header;
        F format;
    };
    const auto bytesOf = [](const auto& b) {
        Block out(512);
        std::memcpy(out.data(), &b, 512);
        return out;
    };
    Block both = bytesOf(fixtures::ntfs(8, 16));
    std::memcpy(both.data() + 82, "FAT32   ", 8);
    Block unsigned0 = bytesOf(fixtures::ntfs(8, 16));
    unsigned0[510] = unsigned0[511] = 0;
    const Block ext3 = bytesOf(fixtures::ext2SuperBlock(125, 2, 32768, 0));
    const Block zero(512, 0);
    const Case cases[] = {
        {"NTFS id and FAT32 text: NTFS", both, zero, F::FsFormat_Ntfs},
        {"an NTFS id the NTFS loader refuses: P + 2 not read", unsigned0, ext3, F::FsFormat_CodeUnused},
        {"FAT32", bytesOf(fixtures::fat32(8, 32, 2, 16)), ext3, F::FsFormat_Fat32},
        {"FAT32 of zero sectors per cluster", bytesOf(fixtures::fat32(0, 32, 2, 16)), zero, F::FsFormat_CodeUnused},
        {"HFS+ at P + 2", zero, bytesOf(fixtures::hfsHeader(125, {{1, 1}})), F::FsFormat_HfsPlus},
        {"HFS+ of block size 0", zero, bytesOf(fixtures::hfsHeader(125, {{1, 1}}, 0)), F::FsFormat_CodeUnused},
        {"Ext2/3 at P + 2", zero, ext3, F::FsFormat_Ext2},
        {"nothing", zero, zero, F::FsFormat_CodeUnused},
    };
    freshLun();
    tableWrite(1, gptHeader());
    std::vector<GptRecord> entries{efi(40, 1063)};
    for (size_t k = 0; k < std::size(cases); ++k)
        entries.push_back(data(2048 * (k + 1), 2048 * (k + 1) + 999));
    for (size_t b = 0; b * 4 < entries.size(); ++b) {
        Block block(512, 0);
        for (size_t i = b * 4; i < std::min(entries.size(), b * 4 + 4); ++i)
            std::memcpy(block.data() + 128 * (i - b * 4), &entries[i], sizeof(GptRecord));
        tableWrite(2 + b, block);
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
        const uint64_t p = 2048 * (k + 1);
        putOnLun(p, cases[k].boot);
        putOnLun(p + 2, cases[k].header);
        if (cases[k].format == F::FsFormat_Ext2)
            putExt3(p, 1000);
    }
    reload();
    for (size_t k = 0; k < std::size(cases); ++k) {
        const uint32_t partition = uint32_t(k + 1);
        const F got = fsm().HasVolume(kLun, partition) ? fsm().GetVolumeFormat(kLun, partition) : F::FsFormat_CodeUnused;
        childCheck(got == cases[k].format, std::string(cases[k].name) + ": format " + std::to_string(unsigned(got)));
        childCheck(fltOf(partition).find(":4 ") != std::string::npos && fltOf(partition).find(":5 ") != std::string::npos,
                   std::string(cases[k].name) + ": still watched " + fltOf(partition));
    }
    std::_Exit(0);
}

TEST_F(PartitionLoad, ThePartitionsFirstBlocksNameItsFormat)
{
    EXPECT_EXIT(probeChild(), ::testing::ExitedWithCode(0), "");
}

// ---- placing an HFS+ bitmap ----

// The allocation file of a registered HFS+ volume, placed again: unchanged,
// moved with an update bitmap, moved without one, unreadable.
void bitmapPlacingChild()
{
    using M = BitmapBlockUpdatesMonitor;
    freshLun();
    tableWrite(1, gptHeader());
    tableWrite(2, gptBlock({efi(40, 1063), gpt(GptRecord::HfsPlusGuid, 4096, 5095)}));
    const HfsPlusVolumeHeader first = fixtures::hfsHeader(125, {{1, 1}});
    putBlock(4098, first);
    reload();
    childCheck(hasAbub(1) && fltOf(1) == "4096+1:4 4098+1:5 4104+8:9 ", "placed at load: " + fltOf(1));

    const auto place = [](const HfsPlusVolumeHeader& h) {
        M::AbubStatus s = M::AbubUnchanged;
        withTables([&](IOTracker& iot) { s = mon().SetBitmapLocation<HfsPlusVolumeHeader>(kLun, 1, h, iot); });
        return s;
    };
    const auto dropAbub = [] {
        withTables([](IOTracker& iot) { AbubContainer::GetInstance()->RemoveAbub(kLun, 1, iot); });
    };
    struct Case
    {
        const char* name;
        HfsPlusVolumeHeader header;
        bool withoutAbub;
        M::AbubStatus status;
        std::string records;
    };
    const Case cases[] = {
        {"unchanged", first, false, M::AbubUnchanged, "4096+1:4 4098+1:5 4104+8:9 "},
        {"moved, with an update bitmap", fixtures::hfsHeader(125, {{2, 1}}), false, M::AbubRemapped,
         "4096+1:4 4098+1:5 4112+8:9 "},
        {"empty: the records stay", fixtures::hfsHeader(125, {}), false, M::AbubUnchanged, "4096+1:4 4098+1:5 4112+8:9 "},
        {"moved, no update bitmap", fixtures::hfsHeader(125, {{3, 1}}), true, M::AbubUnchanged,
         "4096+1:4 4098+1:5 4120+8:9 "},
    };
    for (const Case& c : cases) {
        if (c.withoutAbub)
            dropAbub();
        const M::AbubStatus s = place(c.header);
        childCheck(s == c.status, std::string(c.name) + ": status " + std::to_string(unsigned(s)));
        childCheck(fltOf(1) == c.records, std::string(c.name) + ": records " + fltOf(1));
        if (s == M::AbubRemapped) {
            AbubContainer::GetInstance()->LockShared();
            const LbaRangesList map =
                static_cast<Cabub&>(AbubContainer::GetInstance()->GetAbub(kLun, 1)).GetBlock2BitMapping();
            AbubContainer::GetInstance()->LockRelease();
            childCheck(map.size() == 1 && map.begin()->start == 4112, std::string(c.name) + ": the bits follow");
        }
    }
    childCheck(!hasAbub(1), "no update bitmap made for a volume that had bitmap records");
    std::_Exit(0);
}

TEST_F(PartitionLoad, AnHfsBitmapIsPlacedAgainOnlyWhenItMoved)
{
    EXPECT_EXIT(bitmapPlacingChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Entries the locator table cannot take: a primary partition inside the
// partition-map area and an EBR there, whose logical entry then has no
// record to count from. The load skips what it cannot place, reads no
// volume there, and keeps the LUN's allocated ranges.
void mapAreaChild()
{
    freshLun();
    putOnLun(40, mbr({MptRecord(kLinux, 63, 1000)}));
    tableWrite(0, mbr({MptRecord(kLinux, 10, 20), MptRecord(kExt, 40, 3000)}));
    putExt3(10, 16);
    withTables([](IOTracker& iot) { AllocatedSpaceTable::GetInstance()->AddRange(kLun, 50000, 100, iot); });
    reload();
    childCheck(pm().GetNumPartitions(kLun) == 2, "both in the model: " + partitions());
    childCheck(fltOf(0).empty() && !fsm().HasVolume(kLun, 0), "nothing of the primary: " + fltOf(0));
    childCheck(fltOf(1).empty() && !fsm().HasVolume(kLun, 1), "nothing of the logical one: " + fltOf(1));
    childCheck(ast().find("50000+100 ") != std::string::npos, "the allocated range kept: " + ast());
    std::_Exit(0);
}

// Whether the DST holds none of the logical partition at 40 + 63 (from the
// partition model, its EBR has no record).
bool dstClearOfLogical()
{
    const uint64_t a = am().GetAdjustedLba(kLun, pm().GetFirstBlockOfPartition(kLun, 0));
    for (const LbaRange& r : dstTable().GetRanges())
        if (r.start < a + 1000 && a < r.GetEnd())
            return false;
    return true;
}

// The same logical entry made over space a deleted partition left in the
// DST: its range still leaves the DST, at the host's write and at a load,
// or the scavenger would free a live partition's blocks.
void mapAreaOverFreedSpaceChild()
{
    freshLun();
    tableWrite(0, mbr({MptRecord(kLinux, 100, 1900)}));
    tableWrite(0, mbr({}));
    childCheck(dst() == "104+1900 ", "the deleted partition in the DST: " + dst());
    putOnLun(40, mbr({MptRecord(kLinux, 63, 1000)}));
    tableWrite(0, mbr({MptRecord(kExt, 40, 3000)}));
    childCheck(partitions() == "0:103+1000 ", "the logical one in the model: " + partitions());
    childCheck(dstClearOfLogical(), "cut out of the DST at the write: " + dst());
    // The freed space back in the DST, as a write before the mend left it.
    setSpace({}, {LbaRange(104, 1900)});
    reload();
    childCheck(fltOf(0).empty() && !fsm().HasVolume(kLun, 0), "its volume not watched: " + fltOf(0));
    childCheck(dstClearOfLogical(), "cut out of the DST at the load: " + dst());
    std::_Exit(0);
}

TEST_F(PartitionLoad, EntriesInsideThePartitionMapAreaAreSkipped)
{
    EXPECT_EXIT(mapAreaChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(mapAreaOverFreedSpaceChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
