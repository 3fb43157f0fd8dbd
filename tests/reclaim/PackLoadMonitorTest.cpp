// The monitor's pack load from what the host left on its LUNs, the check of
// allocation-map writes once they are safe, and a LUN's deletion. Each case
// puts host blocks on LUN 0 as the host path would (parse, write, check) or
// straight onto the LUN, loads the pack's models and compares them as text.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "hostfs/VolumeFixtures.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AbubStore.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "support/ChildCheck.h"
#include "HostBlocks.h"
#include "PartitionTables.h"
#include "util/IOTracker.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::kLun;
using testsupport::childCheck;
using testsupport::postedCount;

using hostblocks::Block;
using hostblocks::descriptor;
using hostblocks::gptBlock;
using hostblocks::mbr;

// A valid, allocated map entry.
Block apmEntry(const char* type, uint32_t start, uint32_t count, uint32_t mapBlocks)
{
    // Every entry of a map is built with the same mapBlocks, the number of entries in the whole
    // map, so the cases pass one value for all of them: 2 for the two-entry disk, 70 for the long
    // map.
    return hostblocks::apmBlock(hostblocks::apm(type, start, count, 3, mapBlocks));
}

BitmapBlockUpdatesMonitor& mon() { return *BitmapBlockUpdatesMonitor::GetInstance(); }
PartitionManager& pm() { return *PartitionManager::GetInstance(); }
AlignmentManager& am() { return *AlignmentManager::GetInstance(); }
AllocatedSpaceTable& astOf() { return *AllocatedSpaceTable::GetInstance(); }
AbubContainer& abubs() { return *AbubContainer::GetInstance(); }

template <class T>
Block blockOf(const T& t)
{
    // The copy below takes exactly 512 bytes, so a structure of another size would be cut short or
    // read past its end; this stops it at compile time.
    static_assert(sizeof(T) == 512);
    Block b(512);
    std::memcpy(b.data(), &t, 512);
    return b;
}

// The header is built over a zeroed entry array, whatever entries a case then puts at LBA 2 and 3;
// the cases expect those entries to be loaded all the same.
Block gptHeader(uint64_t lastLba, uint32_t numRecords = GptHeader::ExpectedNumRecords)
{
    Block entries(GptHeader::ExpectedNumRecords * sizeof(GptRecord), 0);
    GptHeader h(LE64(lastLba), entries.data(), entries.size());
    // Set after the constructor has run, so a count such as 200 reaches the LUN without the
    // constructor having seen it.
    h.numRecords = LE32(numRecords);
    return blockOf(h);
}

// Both ends are inclusive, as GPT stores them: 2048 to 6143 is a partition of 4096 blocks, and an
// entry whose last LBA lies below its first is one the load has to ignore.
GptRecord gptData(uint64_t first, uint64_t last)
{
    return GptRecord(GptRecord::CommonDataGuid, LE64(first), LE64(last), u"part");
}

// The type byte alone makes no volume. In the extended-partition case the entries say NTFS and
// FAT32 while the boot sectors are zero, and each partition is expected with format 1 instead of 2
// or 4.
constexpr uint8_t kNtfs = 0x07;
constexpr uint8_t kFat32 = 0x0C;
// In an EBR, a link counts from the start of the extended partition and a logical entry from its
// own EBR. With the extended partition at 8192, a link of 4096 leads to the EBR at 12288, whose
// entry at 1024 gives the partition at 13312. The looping case repeats the link of 4096 in the EBR
// at 12288, which leads back to itself.
constexpr uint8_t kExtended = 0x05;

// The volumes of the cases: a FAT32 one whose first FAT is 64 blocks at +32,
// an NTFS one whose MFT is at +32 and whose $Bitmap has two runs, at +128
// (16 blocks) and at +160 (8 blocks).
constexpr uint32_t kFatBlocks = 64;
// With 32 reserved blocks and FATs of 64, the second FAT starts at +96. For a volume at 2048 that
// is 2080 for the first and 2144 for the second.
Block fatBoot() { return blockOf(fixtures::fat32(8, 32, 2, kFatBlocks)); }
// Clusters are 8 blocks and the MFT starts at cluster 4, hence +32. $Bitmap is MFT record 6 and a
// record takes two blocks, so its record lies at +44: 2092 for a volume at 2048, 8236 for one at
// 8192.
Block ntfsBoot() { return blockOf(fixtures::ntfs(8, 4)); }
// Both blocks of the MFT record, as the host writes it.
Block bitmapRecord()
{
    // A run list stores each start relative to the run before it, so the second run is given as 4
    // clusters past the first: 128 + 4 * 8 = 160.
    Block b = blockOf(fixtures::RecordBuilder().name().data({0x11, 0x02, 0x10, 0x11, 0x01, 0x04, 0}).protect().r);
    // blockOf gives one block only; the second half of the 1024-byte record is filled with zeros.
    b.resize(1024, 0);
    return b;
}

// ---- host blocks onto LUN 0 ----

// Straight onto the LUN, under the alignment table as it stands.
void put(uint64_t lba, const Block& b, uint32_t lun = kLun)
{
    // The block comes in as const, and the buffer is given a writable pointer, so it points into a
    // copy that lives until the write returns.
    Block copy = b;
    childCheck(LuAccessor(lun).Write(DataBuffer{uint32_t(copy.size()), copy.data()}, lba) == StatusCode::Success,
               "blocks at " + std::to_string(lba) + " written");
}

// As the host path does: parsed before it is journalled, written at its
// internal LBA, checked once it is safe (the check reads no data).
void hostWrite(uint64_t lba, const Block& b) { ptables::safeHostWrite(lba, b); }

// ---- what the models hold ----

std::string flt(uint32_t lun = kLun)
{
    // Writes each record as start+blocks:role/partition, with L for a record of the LUN itself. By
    // where they appear in the cases, role 3 is an EBR, 4 a partition's first block, 5 the block
    // at +2, 6 a FAT, 7 the $Bitmap MFT record and 9 a piece of the bitmap. So "2080+64:6/0 " is
    // the FAT of partition 0.
    std::ostringstream s;
    FltContainer* c = FltContainer::GetInstance();
    // The container's lock is taken before the table's and given back after it, so the table
    // cannot go away while its records are read.
    c->LockShared();
    if (Flt* f = c->GetFlt(lun)) {
        f->LockShared();
        for (const FltRecord& r : f->Records()) {
            s << r.lbaRange.start << "+" << r.lbaRange.numBlocks << ":" << unsigned(r.role) << "/";
            if (r.partitionNum == FltRecord::LunLevelPartition)
                s << "L ";
            else
                s << r.partitionNum << " ";
        }
        f->LockRelease();
    } else {
        s << "none";
    }
    c->LockRelease();
    return s.str();
}

std::string partitions()
{
    std::ostringstream s;
    const PartitionScheme scheme = pm().GetPartitionScheme(kLun);
    s << "scheme " << unsigned(scheme) << ": ";
    // GPT partitions keep the number of their table entry, so there may be gaps and all 128
    // numbers are tried. The other schemes number what they found without gaps: an empty MBR slot
    // 0 before a FAT32 entry still gives partition 0.
    const uint32_t n = scheme == PartitionScheme_Gpt ? 128 : pm().GetNumPartitions(kLun);
    for (uint32_t p = 0; p < n; ++p)
        if (pm().IsPartitionPresent(kLun, p))
            s << p << ":" << pm().GetFirstBlockOfPartition(kLun, p) << "+" << pm().GetNumBlocksInPartition(kLun, p)
              << "/" << unsigned(FilesystemManager::GetInstance()->GetVolumeFormat(kLun, p)) << " ";
    return s.str();
}

std::string ranges(const std::list<LbaRange>& list)
{
    std::ostringstream s;
    for (const LbaRange& r : list)
        s << r.start << "+" << r.numBlocks << " ";
    return s.str();
}
std::string ast() { return ranges(astOf().GetRanges(kLun)); }
std::string dst()
{
    DeallocatedSpaceTable* t = DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(kLun);
    // "none" means there is no table at all; a table without ranges gives an empty string, and the
    // cases tell the two apart.
    if (t == nullptr)
        return "none";
    const auto r = t->GetRanges();
    return ranges({r.begin(), r.end()});
}
std::string alignment()
{
    std::ostringstream s;
    const std::vector<AlignmentManager::AdjustmentRecord> rs = am().records(kLun);
    // Starts at record 1, so a table to which no range was added gives an empty string, as the
    // check after a deletion expects. "63:1 " reads as host LBA 63 moved by one block.
    for (size_t i = 1; i < rs.size(); ++i)
        s << rs[i].lbaRange.start << ":" << rs[i].adjustment << " ";
    return s.str();
}

// Everything of LUN 0, as one text.
std::string models()
{
    // The update bitmaps are not part of this text; a case that depends on them must look at them
    // separately.
    return "partitions " + partitions() + "\nflt " + flt() + "\nalignment " + alignment() + "\nAST " + ast() +
           "\nDST " + dst() + "\n";
}

// The host LBAs whose flags are set in the volume's update bitmap; "none"
// when it has none.
std::string flagged(uint32_t p)
{
    std::ostringstream s;
    abubs().LockShared();
    if (!abubs().HasAbubNoLock(kLun, p)) {
        s << "none";
    } else {
        // The reference is used only while the container's shared lock is held, which both
        // branches give back at the end.
        Abub& a = abubs().GetAbub(kLun, p);
        const BitmapBase* bits = a.GetBitmap();
        const uint32_t n = a.NumBlocks2NumBits(a.GetNumBlocksInRange());
        // One bit may stand for several blocks and a bitmap may lie in several pieces. Collecting
        // the LBAs in a sorted set without duplicates lets the loop below join neighbours into
        // runs.
        std::set<uint64_t> lbas;
        for (uint32_t bit = 0; bits != nullptr && bit < n; ++bit)
            if (bits->TestBit(bit))
                for (uint32_t k = 0; k < a.NumBits2NumBlocks(1); ++k)
                    lbas.insert(a.GetLbaFromOffsetInRange(a.Bit2Block(bit) + k));
        // Runs, "first-last".
        for (auto it = lbas.begin(); it != lbas.end();) {
            uint64_t first = *it, last = *it;
            // This inner loop moves the iterator on, which is why the outer one has no increment.
            // It stops at the first gap, so 8330 to 8335 and 8352 to 8359 come out as two runs.
            while (++it != lbas.end() && *it == last + 1)
                last = *it;
            s << first << "-" << last << " ";
        }
    }
    abubs().LockRelease();
    return s.str();
}

// flagged() reports whatever is set, also by earlier writes, so this must run before each write
// whose own flags are to be seen. A partition without an update bitmap is left alone.
void clearFlags(uint32_t p)
{
    IOTracker iot(IOTracker::READ_ONLY);
    abubs().LockExtending(iot);
    if (abubs().HasAbubNoLock(kLun, p))
        abubs().GetAbub(kLun, p).ClearAllFlags(iot);
    abubs().LockReleaseExtending();
    (void)iot.commit();
}

// ---- a fresh LUN 0 ----

// Every trace of an earlier case gone from LUN 0: blocks, alignment and
// space tables, stored update bitmaps.
void wipeLun(const std::vector<uint64_t>& lbas)
{
    // The zeros are written before the alignment reset below, so they go through the alignment
    // table the last case left.
    for (uint64_t lba : lbas)
        put(lba, Block(512, 0));
    // One transaction covers all three tables and is committed once at the end. The partition
    // model and the locator table are not touched here: the load that follows has to rebuild them
    // from the blocks.
    IOTracker iot(IOTracker::RW);
    childCheck(am().LockAndRemoveAllRanges(kLun, iot) == StatusCode::Success, "alignment reset");
    astOf().LockExtending(iot);
    (void)astOf().RemoveAllRanges(kLun, iot);
    astOf().LockReleaseExtending();
    // A LUN may have no deallocated-space table, and then there is nothing to empty.
    if (DeallocatedSpaceTable* t = DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(kLun))
        t->RemoveAll(iot);
    iot.commit();
}

void addAstRange(uint64_t start, uint64_t n)
{
    IOTracker iot(IOTracker::RW);
    astOf().LockExtending(iot);
    childCheck(astOf().AddRange(kLun, start, n, iot) == StatusCode::Success, "AST range added");
    astOf().LockReleaseExtending();
    iot.commit();
}

void boot()
{
    bootWithLun(true);
    // The cases read the deallocated ranges the scavenger would free.
    ClusterScavenger::GetInstance()->Stop();
    // This load already posts its events and fills the models, so a case that counts events must
    // take its starting count after boot().
    childCheck(mon().LoadDiskPack() == StatusCode::Success, "the first load");
}

// The monitor, the containers and the managers are single instances per process. Each test
// therefore runs its body in a child process through EXPECT_EXIT, and nothing it changes in them
// reaches the next test.
class PackLoadMonitorTest : public mapwrite::MapWriteTest
{
protected:
    PackLoadMonitorTest() : MapWriteTest("packload") {}
};

// ---- the load of one LUN's blocks ----

struct LoadCase
{
    const char* name;
    std::vector<std::pair<uint64_t, Block>> blocks;  // straight onto the LUN
    // This and the texts below are in the form the functions above write, trailing space included,
    // because they are compared for equality.
    std::string partitions;
    std::string flt;
    std::string ast;  // after the load; the AST held 2048+4096 and 1000000+8 before
    std::string dst;
    std::vector<std::string> events;  // posted once each by the load
    uint64_t storedAlignment;         // a range stored at this LBA before the load; 0 for none
    const char* alignment;            // the alignment table after the load; nullptr when not compared
};

void loadCasesChild()
{
    boot();
    // The LUN's own size goes into the GPT headers, and last + 5 makes an entry that ends past the
    // LUN whatever that size is.
    const uint64_t last = CATManager::GetInstance()->getCATLookupTable().GetMaxLBA(kLun);
    // The expected space tables follow one pattern. Where the partition table was read whole, or
    // there was none, an allocated range no partition claims moves to the DST, even if a volume's
    // geometry was refused. Where part of it could not be used, as with a looping EBR chain,
    // ignored GPT entries, large Apple blocks or a missing GPT header, both ranges stay in the AST
    // and the DST stays empty: an unclaimed range may then belong to a partition that was not
    // read, and moving it would let its blocks be freed.
    const std::vector<LoadCase> cases = {
        {"zeroed blocks 0 and 1",
         {},
         "scheme 1: ",
         "0+1:1/L 1+63:2/L ",
         "",
         "2048+4096 1000000+8 ",
         {"CS: no partitioning scheme found on LUN 0"},
         0,
         nullptr},
        {"an empty slot 0 before FAT32 at 2048",
         {{0, mbr({MptRecord(), MptRecord(kFat32, 2048, 4096)})}, {2048, fatBoot()}},
         "scheme 2: 0:2048+4096/4 ",
         "0+1:1/L 1+62:2/L 2048+1:4/0 2050+1:5/0 2080+64:6/0 ",
         "2048+4096 ",
         "1000000+8 ",
         {"CS: MBR partitioning scheme found on LUN 0", "CS: FAT32 volume found: lun 0 lba 0x800"},
         0,
         nullptr},
        {"FAT32 with a geometry of 0 sectors per cluster",
         {{0, mbr({MptRecord(kFat32, 2048, 4096)})}, {2048, blockOf(fixtures::fat32(0, 32, 2, kFatBlocks))}},
         "scheme 2: 0:2048+4096/1 ",
         "0+1:1/L 1+62:2/L 2048+1:4/0 2050+1:5/0 ",
         "2048+4096 ",
         "1000000+8 ",
         {},
         0,
         nullptr},
        {"FAT32 whose FATs pass the partition's end",
         {{0, mbr({MptRecord(kFat32, 2048, 4096)})}, {2048, blockOf(fixtures::fat32(1, 32, 2, 0xFFFFFFFF))}},
         "scheme 2: 0:2048+4096/1 ",
         "0+1:1/L 1+62:2/L 2048+1:4/0 2050+1:5/0 ",
         "2048+4096 ",
         "1000000+8 ",
         {},
         0,
         nullptr},
        {"Ext2 larger than its partition",
         {{0, mbr({MptRecord(0x83, 2048, 4096)})}, {2050, blockOf(fixtures::ext2SuperBlock(0xFFFFFFFF, 6, 1, 0))}},
         "scheme 2: 0:2048+4096/1 ",
         "0+1:1/L 1+62:2/L 2048+1:4/0 2050+1:5/0 ",
         "2048+4096 ",
         "1000000+8 ",
         {},
         0,
         nullptr},
        {"NTFS without its $Bitmap record",
         {{0, mbr({MptRecord(kNtfs, 2048, 4096)})}, {2048, ntfsBoot()}},
         "scheme 2: 0:2048+4096/2 ",
         "0+1:1/L 1+62:2/L 2048+1:4/0 2050+1:5/0 2092+1:7/0 ",
         "2048+4096 ",
         "1000000+8 ",
         {},
         0,
         nullptr},
        {"NTFS with its $Bitmap record",
         {{0, mbr({MptRecord(kNtfs, 2048, 4096)})}, {2048, ntfsBoot()}, {2092, bitmapRecord()}},
         "scheme 2: 0:2048+4096/2 ",
         "0+1:1/L 1+62:2/L 2048+1:4/0 2050+1:5/0 2092+1:7/0 2176+16:9/0 2208+8:9/0 ",
         "2048+4096 ",
         "1000000+8 ",
         {"CS: NTFS volume found: lun 0 lba 0x800"},
         0,
         nullptr},
        {"an extended partition of two logical ones after a primary",
         {{0, mbr({MptRecord(kNtfs, 2048, 4096), MptRecord(kExtended, 8192, 8192)})},
          {8192, mbr({MptRecord(kFat32, 2048, 1024), MptRecord(kExtended, 4096, 4096)})},
          {12288, mbr({MptRecord(kNtfs, 1024, 1024)})}},
         "scheme 2: 0:2048+4096/1 1:10240+1024/1 2:13312+1024/1 ",
         "0+1:1/L 1+62:2/L 2048+1:4/0 2050+1:5/0 8192+1:3/1 10240+1:4/1 10242+1:5/1 12288+1:3/2 "
         "13312+1:4/2 13314+1:5/2 ",
         "2048+4096 ",
         "1000000+8 ",
         {},
         0,
         nullptr},
        {"an EBR chain linked back to an EBR of the chain",
         {{0, mbr({MptRecord(kExtended, 8192, 8192)})},
          {8192, mbr({MptRecord(kFat32, 2048, 1024), MptRecord(kExtended, 4096, 4096)})},
          {12288, mbr({MptRecord(kNtfs, 1024, 1024), MptRecord(kExtended, 4096, 4096)})}},
         "scheme 2: 0:10240+1024/1 1:13312+1024/1 ",
         "0+1:1/L 1+62:2/L 8192+1:3/0 10240+1:4/0 10242+1:5/0 12288+1:3/1 13312+1:4/1 13314+1:5/1 ",
         "2048+4096 1000000+8 ",
         "",
         {},
         0,
         nullptr},
        {"a protective MBR and a GPT with entries out of range",
         {{0, mbr({MptRecord(MptRecord::SysIdGptProtective, 1, 0xFFFFFFFF)})},
          {1, gptHeader(last)},
          {2, gptBlock({gptData(2048, 6143), gptData(40000, 30000), gptData(20, 100), gptData(8192, 8192)})},
          {3, gptBlock({gptData(9000, last + 5)})}},
         "scheme 3: 0:2048+4096/1 ",
         "0+1:1/L 1+33:2/L 2048+1:4/0 2050+1:5/0 ",
         "2048+4096 1000000+8 ",
         "",
         {"CS: MBR with GPT partition found on LUN 0", "CS: GPT partitioning scheme found on LUN 0",
          "CS: ignoring partition record 1 of LBA 0x2 on LUN 0", "CS: ignoring partition record 2 of LBA 0x2 on LUN 0",
          "CS: ignoring partition record 3 of LBA 0x2 on LUN 0", "CS: ignoring partition record 0 of LBA 0x3 on LUN 0",
          "CS: record has start LBA 0x9c40 end LBA 0x7530 type "},
         0,
         nullptr},
        {"an Apple disk of 2048-byte blocks",
         {{0, descriptor(2048)}, {1, apmEntry("Apple_partition_map", 1, 63, 2)}, {2, apmEntry("Apple_HFS", 64, 4096, 2)}},
         "scheme 1: ",
         "0+1:1/L 1+63:2/L ",
         "2048+4096 1000000+8 ",
         "",
         {"CS: found device descriptor with block size 2048 on lun 0 : disabling scavenger"},
         0,
         nullptr},
        {"an Apple map of 70 entries",
         {{1, apmEntry("Apple_partition_map", 1, 63, 70)}, {2, apmEntry("Apple_HFS", 2048, 4096, 70)}},
         "scheme 4: 0:1+63/1 1:2048+4096/1 ",
         "0+1:1/L 1+63:2/L 2048+1:4/1 2050+1:5/1 ",
         "2048+4096 1000000+8 ",
         "",
         {"CS: APM partitioning scheme found on LUN 0"},
         0,
         nullptr},
        {"a protective MBR and no GPT header",
         {{0, mbr({MptRecord(MptRecord::SysIdGptProtective, 1, 0xFFFFFFFF)})}},
         "scheme 1: ",
         "0+1:1/L 1+63:2/L ",
         "2048+4096 1000000+8 ",
         "",
         {"CS: MBR with GPT partition found on LUN 0"},
         0,
         nullptr},
        {"a GPT header of more than 128 entries",
         {{0, mbr({MptRecord(MptRecord::SysIdGptProtective, 1, 0xFFFFFFFF)})},
          {1, gptHeader(last, 200)},
          {2, gptBlock({gptData(2048, 6143)})}},
         "scheme 3: 0:2048+4096/1 ",
         "0+1:1/L 1+33:2/L 2048+1:4/0 2050+1:5/0 ",
         "2048+4096 1000000+8 ",
         "",
         {"CS: GPT partitioning scheme found on LUN 0"},
         0,
         nullptr},
        {"a stored range at 63 that no partition claims",
         {},
         "scheme 1: ",
         "0+1:1/L 1+63:2/L ",
         "",
         "2048+4096 1000000+8 ",
         {"CS: no partitioning scheme found on LUN 0"},
         63,
         "63:1 "},
    };
    const std::vector<uint64_t> touched = {0, 1, 2, 3, 2048, 2092, 8192, 12288};
    // The scavenger stays stopped exactly while the last load found big blocks.
    ClusterScavenger& scavenger = *ClusterScavenger::GetInstance();
    const auto stopped = [&] { return scavenger.stopCalls() - scavenger.resumeCalls(); };
    // Taken after boot(), which has itself stopped the scavenger once, so the checks below compare
    // with this count and not with zero.
    const uint32_t running = stopped();
    for (const LoadCase& c : cases) {
        const std::string name = c.name;
        // The wipe has to come first, since it would also remove the two ranges and the stored
        // alignment that the case starts with.
        wipeLun(touched);
        addAstRange(2048, 4096);
        addAstRange(1000000, 8);
        // Stored before the blocks are put, so they are written under the same alignment the load
        // will find.
        if (c.storedAlignment != 0)
            am().LockAndAddLbaRange(kLun, c.storedAlignment, 4096);
        for (const auto& [lba, b] : c.blocks)
            put(lba, b);
        // postedCount covers the whole process and several cases expect the same text, so only the
        // growth since this point says anything about this load.
        std::vector<size_t> before;
        for (const std::string& e : c.events)
            before.push_back(postedCount(e));
        const uint32_t stops = scavenger.stopCalls();
        childCheck(mon().LoadDiskPack() == StatusCode::Success, name + ": loaded");
        childCheck(partitions() == c.partitions, name + ": partitions " + partitions() + " flt " + flt());
        childCheck(flt() == c.flt, name + ": flt " + flt());
        childCheck(ast() == c.ast, name + ": AST " + ast());
        childCheck(dst() == c.dst, name + ": DST " + dst());
        childCheck(c.alignment == nullptr || alignment() == c.alignment, name + ": alignment " + alignment());
        for (size_t i = 0; i < c.events.size(); ++i)
            childCheck(postedCount(c.events[i]) >= before[i] + 1, name + ": posted " + c.events[i]);
        // The case is recognised by its name, so renaming it in the table means changing this
        // string as well.
        const bool big = name == "an Apple disk of 2048-byte blocks";
        childCheck(scavenger.stopCalls() == stops + (big ? 1 : 0),
                   name + ": the scavenger stopped " + (big ? "once" : "never"));
        // A second load in the process finds the same, from nothing of the first.
        childCheck(mon().LoadDiskPack() == StatusCode::Success, name + ": loaded again");
        // The first load's resynchronisation already moved what it moves.
        childCheck(partitions() == c.partitions && flt() == c.flt, name + ": the same again: " + models());
        childCheck(c.alignment == nullptr || alignment() == c.alignment, name + ": alignment again " + alignment());
        // The large-block case has now loaded twice but must stand at one stop more than at the
        // start, so its second load may not add another. The case after it must be back at the
        // starting count, so its load has to resume what the earlier one stopped.
        childCheck(stopped() == running + (big ? 1 : 0), name + ": stops less resumes " + std::to_string(stopped()));
    }
    // Leaves the child without running static destructors or exit handlers; the parent test takes
    // code 0 as a pass.
    std::_Exit(0);
}

TEST_F(PackLoadMonitorTest, EachLunIsLoadedFromItsOwnBlocks)
{
    EXPECT_EXIT(loadCasesChild(), ::testing::ExitedWithCode(0), "");
}

// LUNs 0 and 2 used, 1 never: LUN 1 gets its empty tables and nothing read.
void usedAndNullChild()
{
    boot();
    CATLookupTable& t = CATManager::GetInstance()->getCATLookupTable();
    // LUNs 1 and 2 are changed directly in the lookup table below, so they must exist in it.
    childCheck(t.GetLunCount() >= 3, "three LUNs counted");
    // A zone count of 0 is what makes a LUN count as never used; a count of 1 makes LUN 2 a used
    // one.
    t.SetLunZoneCount(1, 0);
    t.SetLunZoneCount(2, 1);
    // LUN 2 takes both of LUN 0's limits, so that reading its first blocks is within range.
    t.SetMaxLBA(2, t.GetMaxLBA(kLun));
    t.lbaLimit[2] = t.lbaLimit[kLun];
    // The load in boot() has posted these events before, so the checks below compare with counts
    // taken here.
    const size_t l0 = postedCount("CS: no partitioning scheme found on LUN 0");
    const size_t l1 = postedCount("CS: no partitioning scheme found on LUN 1");
    const size_t l2 = postedCount("CS: no partitioning scheme found on LUN 2");
    childCheck(mon().LoadDiskPack() == StatusCode::Success, "loaded");
    childCheck(postedCount("CS: no partitioning scheme found on LUN 0") == l0 + 1 &&
                   postedCount("CS: no partitioning scheme found on LUN 2") == l2 + 1,
               "LUNs 0 and 2 read");
    childCheck(postedCount("CS: no partitioning scheme found on LUN 1") == l1, "LUN 1 not read");
    // The same records that an unpartitioned LUN gets, although the missing event shows that
    // nothing was read.
    childCheck(flt(1) == "0+1:1/L 1+63:2/L ", "LUN 1's locator table: " + flt(1));
    childCheck(DeallocatedSpaceTableContainer::GetInstance()->HasDeallocatedSpaceTable(1), "LUN 1's DST");
    std::_Exit(0);
}

TEST_F(PackLoadMonitorTest, AUsedLunIsReadAndANeverUsedOneOnlyGetsItsTables)
{
    EXPECT_EXIT(usedAndNullChild(), ::testing::ExitedWithCode(0), "");
}

// The only used LUN fails to load (its EBR lies past its end): the load
// returns that LUN's status and its allocated space is not resynchronised.
void failedLunChild()
{
    boot();
    const uint64_t last = CATManager::GetInstance()->getCATLookupTable().GetMaxLBA(kLun);
    // An MBR entry holds a 32-bit start LBA. Only on a LUN that ends below 0xFFFFF000 can the EBR
    // lie past the end, and otherwise the load would not fail.
    childCheck(last < 0xFFFFF000u, "a LUN smaller than 2 TiB");
    put(0, mbr({MptRecord(kExtended, 0xFFFFF000u, 4096)}));
    // No partition claims this range. After a load that succeeded it would move to the DST, so
    // finding it still in the AST shows that the step was left out.
    addAstRange(1000000, 8);
    const StatusCode rc = mon().LoadDiskPack();
    std::ostringstream code;
    code << rc;
    // The status for missing host metadata is ruled out too, so that the LUN's real failure cannot
    // be hidden behind it.
    childCheck(rc != StatusCode::Success && rc != StatusCode::CS_HostMetadataNotFound,
               "the LUN's failure returned: " + code.str());
    childCheck(ast() == "1000000+8 " && dst().empty(), "no resynchronisation: AST " + ast() + " DST " + dst());
    std::_Exit(0);
}

TEST_F(PackLoadMonitorTest, ALoadWithNoUsedLunLoadedReturnsTheFailure)
{
    EXPECT_EXIT(failedLunChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the check of writes once they are safe ----

// FAT32 at 2048 (FAT 0 at 2080, 64 blocks; FAT 1 at 2144) and NTFS at 8192
// ($Bitmap at 8320+16 and 8352+8), written by the host; then writes of the
// maps, each against the flags it sets (a FAT bit stands for 8 FAT blocks).
void checkChild()
{
    boot();
    // The order of these writes matters, as each is parsed against the locator records the one
    // before it made: the MBR has the two boot sectors watched, and the NTFS boot sector has the
    // record at 8236 watched. A load, by contrast, finds all the blocks already in place.
    hostWrite(0, mbr({MptRecord(kFat32, 2048, 4096), MptRecord(kNtfs, 8192, 4096)}));
    hostWrite(2048, fatBoot());
    hostWrite(8192, ntfsBoot());
    hostWrite(8236, bitmapRecord());
    childCheck(flt() == "0+1:1/L 1+62:2/L 2048+1:4/0 2050+1:5/0 2080+64:6/0 8192+1:4/1 8194+1:5/1 8236+1:7/1 "
                        "8320+16:9/1 8352+8:9/1 ",
               "the host's volumes: " + flt());
    struct Case
    {
        const char* name;
        uint64_t lba;
        uint32_t blocks;
        // Flags are rounded out to whole bits counted from the FAT's start. A write of 2100 to
        // 2102 begins 20 blocks into the FAT, in the third group of 8, and so shows as 2096-2103.
        // The second FAT is not tracked, so a write that runs on into it marks only the last group
        // of the first.
        std::string fat;   // flags of partition 0 after the write
        // A $Bitmap flag is exact to the block. Blocks 8330 to 8359 meet the first piece in
        // 8330-8335 and the second in 8352-8359, and the gap between them marks nothing.
        std::string ntfs;  // of partition 1
    } cases[] = {
        {"the middle of FAT 0", 2100, 3, "2096-2103 ", ""},
        {"FAT 1", 2144, 8, "", ""},
        {"across the end of FAT 0", 2140, 8, "2136-2143 ", ""},
        {"across both $Bitmap pieces", 8330, 30, "", "8330-8335 8352-8359 "},
        {"between the pieces", 8336, 16, "", ""},
        {"beyond every map", 100000, 64, "", ""},
    };
    for (const Case& c : cases) {
        clearFlags(0);
        clearFlags(1);
        hostWrite(c.lba, Block(c.blocks * 512, 0x5A));
        // Both volumes are checked after each write, so a write to one map that marked the other
        // would show as well.
        childCheck(flagged(0) == c.fat, std::string(c.name) + ": FAT flags " + flagged(0));
        childCheck(flagged(1) == c.ntfs, std::string(c.name) + ": $Bitmap flags " + flagged(1));
    }
    std::_Exit(0);
}

TEST_F(PackLoadMonitorTest, AWriteOfAMapFlagsExactlyTheMapBlocksItCovers)
{
    EXPECT_EXIT(checkChild(), ::testing::ExitedWithCode(0), "");
}

// On a LUN whose volume starts at 63 the check matches a write by its host
// LBA, though the request carries the internal one.
void alignedChild()
{
    boot();
    hostWrite(0, mbr({MptRecord(kFat32, 63, 4096)}));
    // Without a shift the host LBA and the internal one would be equal, and the case could not
    // tell which of them was matched.
    childCheck(am().GetAdjustedLba(kLun, 63) != 63, "the partition at 63 is moved: " + alignment());
    hostWrite(63, fatBoot());
    clearFlags(0);
    // Host LBA 105 is block 10 of the FAT that starts at 95. It falls in the second group of 8,
    // which covers 103 to 110.
    hostWrite(63 + 32 + 10, Block(512, 1));
    childCheck(flagged(0) == "103-110 ", "the written FAT block's bit flagged: " + flagged(0));
    std::_Exit(0);
}

TEST_F(PackLoadMonitorTest, AnAlignedWriteIsMatchedByItsHostLba)
{
    EXPECT_EXIT(alignedChild(), ::testing::ExitedWithCode(0), "");
}

// ---- deletion ----

void deleteChild()
{
    boot();
    hostWrite(0, mbr({MptRecord(kFat32, 2048, 4096), MptRecord(kNtfs, 8192, 4096)}));
    hostWrite(2048, fatBoot());
    hostWrite(8192, ntfsBoot());
    hostWrite(8236, bitmapRecord());
    // Gives the allocated-space table something to lose, so that finding it empty after the
    // deletion means something.
    addAstRange(100000, 8);
    childCheck(abubs().HasAbub(kLun, 0) && abubs().HasAbub(kLun, 1), "two update bitmaps: " + flt());
    AbubStore& store = AbubStore::Current();
    // The same transaction serves the whole deletion: DeleteLUN works under it, the commit ends
    // that step, and CompleteLunDelete is called only after that.
    IOTracker iot(IOTracker::RW);
    mon().DeleteLUN(kLun, iot);
    // The deletion's locks are held until it commits: only lock-free looks till then.
    childCheck(flt() == "0+1:1/L 1+63:2/L ", "only the LUN's own records left: " + flt());
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_NoScheme, "no scheme");
    childCheck(FilesystemManager::GetInstance()->GetNumVolumes(kLun, FilesystemManager::FsFormat_Fat32) == 0 &&
                   FilesystemManager::GetInstance()->GetNumVolumes(kLun, FilesystemManager::FsFormat_Ntfs) == 0,
               "no volume");
    // The locked HasAbub is not used here because the deletion still holds its locks.
    childCheck(!abubs().HasAbubNoLock(kLun, 0) && !abubs().HasAbubNoLock(kLun, 1),
               "the update bitmaps out of the container");
    iot.commit();
    // These texts are read only after the commit, since building them can need locks the deletion
    // held until then.
    childCheck(ast().empty() && dst().empty() && alignment().empty(), "space and alignment tables empty");
    // The bitmaps left the container with DeleteLUN but still exist in a list of their own.
    // CompleteLunDelete is what destroys them and removes their store records.
    childCheck(abubs().erasingForTest() == 2, "both update bitmaps kept until the deletion completes");
    mon().CompleteLunDelete(iot);
    childCheck(abubs().erasingForTest() == 0, "both destroyed");
    childCheck(!store.AbubIsInUse(kLun, 0) && !store.AbubIsInUse(kLun, 1), "their store records gone");
    std::_Exit(0);
}

TEST_F(PackLoadMonitorTest, ADeletedLunKeepsOnlyItsOwnRecords)
{
    EXPECT_EXIT(deleteChild(), ::testing::ExitedWithCode(0), "");
}

// ---- a restart ----

std::string keptFile() { return std::string(std::getenv(cattest::kRootVariable)) + "/models"; }

void beforeRestartChild()
{
    boot();
    // A partition at 63 is moved by the alignment table, so the restart also has to bring back an
    // adjustment other than zero.
    hostWrite(0, mbr({MptRecord(kFat32, 63, 4096), MptRecord(kNtfs, 8192, 4096)}));
    hostWrite(63, fatBoot());
    hostWrite(8192, ntfsBoot());
    hostWrite(8236, bitmapRecord());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream could still hold the text in its buffer when the kill comes, and the text would be
    // lost.
    std::ofstream(keptFile()) << models();
    // SIGKILL cannot be caught, so no shutdown code runs and the next child finds only what was
    // stored up to here.
    kill(getpid(), SIGKILL);
    std::_Exit(3);
}

void afterRestartChild()
{
    // Here false keeps what the first child left on the LUN and in the store. boot() would start
    // afresh, so it is not used, and the models are compared without a further load by the test.
    bootWithLun(false);
    std::ifstream in(keptFile());
    std::stringstream kept;
    kept << in.rdbuf();
    childCheck(models() == kept.str(), "the same models after the restart:\n" + models() + "before:\n" + kept.str());
    // Checked on their own because the compared text does not cover the update bitmaps.
    childCheck(abubs().HasAbub(kLun, 0) && abubs().HasAbub(kLun, 1), "both update bitmaps loaded");
    std::_Exit(0);
}

TEST_F(PackLoadMonitorTest, ARestartRebuildsTheSameModels)
{
    // The second child reads the LUN and the text file the first one left, so the two must stay in
    // this order within one test.
    EXPECT_EXIT(beforeRestartChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterRestartChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
