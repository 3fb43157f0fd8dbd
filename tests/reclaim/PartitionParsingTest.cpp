// The partition-table parsers on a loaded pack with one LUN: block 0 as MBR,
// foreign block or Apple device descriptor; the chain of extended boot
// records; GPT headers and entry blocks; Apple map entries. Each case writes
// blocks in turn and checks the partition model, the locator table, the
// alignment table, the space tables and the events posted.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PartitionTables.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "host/HostRequest.h"

namespace {

using namespace ptables;

// ---- block 0 and the primary table ----

struct Step
{
    const char* name;
    Block block0;
    Expect after;
    std::vector<std::string> events;  // posted by this step, once each
};

void runSteps(const std::vector<Step>& steps)
{
    for (const Step& s : steps) {
        std::vector<size_t> before;
        for (const std::string& e : s.events)
            before.push_back(postedCount(e));
        block0(s.block0);
        expect(s.name, s.after);
        for (size_t i = 0; i < s.events.size(); ++i)
            childCheck(postedCount(s.events[i]) == before[i] + 1, std::string(s.name) + ": posted " + s.events[i]);
    }
}

void primaryTableChild()
{
    freshLun();
    const MptRecord a(kNtfs, 63, 1000);
    const MptRecord b(kFat32, 2048, 4096);
    const MptRecord c(kLinux, 8192, 800);
    MptRecord flagged = b;
    flagged.bootFlag = 0x80;
    runSteps({
        {"empty table, no scheme", mbr({}), {"", "", "", 63}, {}},
        {"FAT32 at 2048", mbr({b}), {"0:2048+4096 ", "2048:0 ", "", 62},
         {"CS: MBR partitioning scheme created on LUN 0", "CS: partition created: lun 0 start 0x800 (0x800)"}},
        {"the same MBR", mbr({b}), {"0:2048+4096 ", "2048:0 ", "", 62}, {}},
        {"boot flag only", mbr({flagged}), {"0:2048+4096 ", "2048:0 ", "", 62}, {}},
        {"insert before in slot 0", mbr({a, b}), {"0:63+1000 1:2048+4096 ", "63:0 2048:0 ", "", 62},
         {"CS: partition created: lun 0 start 0x3f"}},
        {"delete slot 0", mbr({b}), {"0:2048+4096 ", "2048:0 ", "63+1000 ", 62},
         {"CS: partition deleted: lun 0 start 0x3f len 0x3e8"}},
        {"three entries", mbr({a, b, c}), {"0:63+1000 1:2048+4096 2:8192+800 ", "63:0 2048:0 8192:0 ", "", 62}, {}},
        {"the last two deleted at once", mbr({a}), {"0:63+1000 ", "63:0 ", "2048+4096 8192+800 ", 62}, {}},
        {"three again", mbr({a, b, c}), {"0:63+1000 1:2048+4096 2:8192+800 ", "63:0 2048:0 8192:0 ", "", 62}, {}},
        {"slot 0 of three deleted", mbr({b, c}), {"0:2048+4096 1:8192+800 ", "2048:0 8192:0 ", "63+1000 ", 62}, {}},
        {"shrunk", mbr({b, MptRecord(kLinux, 8192, 500)}),
         {"0:2048+4096 1:8192+500 ", "2048:0 8192:0 ", "63+1000 8692+300 ", 62},
         {"CS: partition shrunk: lun 0 start 0x2000 old len 0x320 new len 0x1f4"}},
        {"zeroed block 0", Block(512, 0), {"", "", "63+1000 2048+4096 8192+800 ", 63}, {}},
    });
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_NoScheme, "no scheme after a zeroed block 0");
    // A partition made again over space not yet reclaimed is held in the AST.
    block0(mbr({a}));
    childCheck(ast() == "64+1000 ", "AST: " + ast());
    std::_Exit(0);
}

class PartitionParsingTest : public mapwrite::MapWriteTest
{
protected:
    PartitionParsingTest() : MapWriteTest("ptparse") {}
};

TEST_F(PartitionParsingTest, PrimaryTableWritesFollowTheHost)
{
    EXPECT_EXIT(primaryTableChild(), ::testing::ExitedWithCode(0), "");
}

// The boot flag of a rewritten entry does not reach the model's record.
void bootFlagChild()
{
    freshLun();
    block0(mbr({MptRecord(kNtfs, 63, 1000)}));
    MptRecord flagged(kNtfs, 63, 1000);
    flagged.bootFlag = 0x80;
    block0(mbr({flagged}));
    childCheck(pm().GetPriMptRecord(kLun, 0).bootFlag == 0, "the primary record kept its boot flag");
    childCheck(flt() == "0+1:1/L 1+62:2/L 63+1:4/0 65+1:5/0 ", "boot sector and volume header records: " + flt());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, OnlyTheBootFlagChangedLeavesTheRecord)
{
    EXPECT_EXIT(bootFlagChild(), ::testing::ExitedWithCode(0), "");
}

// A protective entry keeps its primary record but is no partition: nothing
// of it is aligned, and the GPT that follows keeps its own adjustments.
void protectiveEntryChild()
{
    freshLun();
    block0(mbr({MptRecord(kNtfs, 63, 1000)}));
    block0(mbr({MptRecord(MptRecord::SysIdGptProtective, 1, 0x1FFFFF)}));
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_Mpt, "still MBR");
    childCheck(alignment().empty(), "no alignment for a protective entry: " + alignment());
    area(1, gptHeader());
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_Gpt, "GPT from the header");
    childCheck(alignment().empty(), "nothing left of the MBR: " + alignment());
    area(2, gptBlock({data(63, 1062)}));
    childCheck(alignment() == "63:1 ", "the GPT partition's own adjustment: " + alignment());
    // A protective MBR under GPT is ignored, an empty one only posted.
    const size_t posted = postedCount("CS: incoming MBR with no partitions, current scheme GPT, on LUN 0");
    block0(mbr({MptRecord(MptRecord::SysIdGptProtective, 1, 0x1FFFFF)}));
    block0(mbr({}));
    childCheck(postedCount("CS: incoming MBR with no partitions, current scheme GPT, on LUN 0") == posted + 1,
               "the empty MBR posted");
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_Gpt && partitions() == "0:63+1000 ",
               "the GPT stays: " + partitions());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, AProtectiveEntryIsNeverAPartition)
{
    EXPECT_EXIT(protectiveEntryChild(), ::testing::ExitedWithCode(0), "");
}

// A type change into or out of protective over the same extent ends or
// starts the partition: its alignment record and its space go with it.
void protectiveTypeChangeChild()
{
    freshLun();
    runSteps({
        {"NTFS at 63", mbr({MptRecord(kNtfs, 63, 1000)}), {"0:63+1000 ", "63:1 ", "", 62}, {}},
        {"made protective", mbr({MptRecord(MptRecord::SysIdGptProtective, 63, 1000)}),
         {"0:63+1000 ", "", "64+1000 ", 62}, {"CS: partition deleted: lun 0 start 0x3f len 0x3e8"}},
        {"NTFS again", mbr({MptRecord(kNtfs, 63, 1000)}), {"0:63+1000 ", "63:1 ", "", 62},
         {"CS: partition created: lun 0 start 0x3f"}},
    });
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, ATypeChangeAcrossProtectiveRemovesOrAddsThePartition)
{
    EXPECT_EXIT(protectiveTypeChangeChild(), ::testing::ExitedWithCode(0), "");
}

// A device descriptor with big blocks stops the scavenger once per LUN; a
// GPT on that LUN resumes it.
void bigBlocksChild()
{
    freshLun();
    ClusterScavenger* cs = ClusterScavenger::GetInstance();
    const uint32_t stops = cs->stopCalls();
    const uint32_t resumes = cs->resumeCalls();
    const std::string text = "CS: lun 0 received device descriptor with block size 2048 : disabling scavenger";
    block0(descriptor(512));
    childCheck(cs->stopCalls() == stops, "512-byte blocks stop nothing");
    block0(descriptor(2048));
    block0(descriptor(2048));
    childCheck(cs->stopCalls() == stops + 1 && postedCount(text) == 1, "stopped once, posted once");
    // A deleted LUN no longer holds the scavenger stopped, and is counted afresh after.
    IOTracker iot(IOTracker::RW);
    mon().DeleteLUN(kLun, iot);
    iot.commit();
    childCheck(cs->resumeCalls() == resumes + 1, "the deletion resumes it");
    block0(descriptor(2048));
    childCheck(cs->stopCalls() == stops + 2, "the LUN's big blocks stop it once more");
    area(1, gptHeader());
    childCheck(cs->resumeCalls() == resumes + 2, "a GPT resumes it");
    childCheck(postedCount("CS: lun 0 received GPT in place of unsupported APM : reenabling scavenger") == 1,
               "the resume posted");
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, BigBlocksStopTheScavengerOnce)
{
    EXPECT_EXIT(bigBlocksChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the chain of extended boot records ----

Block ebr(std::initializer_list<MptRecord> entries) { return mbr(entries); }

// The starts of the alignment records, each checked to land on a multiple of 8.
std::string alignedStarts()
{
    std::ostringstream s;
    const std::vector<AlignmentManager::AdjustmentRecord> rs = am().records(kLun);
    for (size_t i = 1; i < rs.size(); ++i) {
        childCheck((rs[i].lbaRange.start + rs[i].adjustment) % 8 == 0, "aligned: " + alignment());
        s << rs[i].lbaRange.start << " ";
    }
    return s.str();
}

Block readBack(uint64_t lba)
{
    Block b(512);
    childCheck(LuAccessor(kLun).Read(DataBuffer{512, b.data()}, lba) == StatusCode::Success, "read back");
    return b;
}

// P0 at 63, an extended partition of three logical partitions, P2: numbered
// 0, 1-3, 4, each start aligned. The EBRs were written after P0 shifted
// their blocks: they are read where they lie and written back where their
// own alignment puts them.
void ebrChainChild()
{
    freshLun();
    const uint32_t ext = 10000;
    block0(mbr({MptRecord(kNtfs, 63, 9000)}));
    const Block e0 = ebr({MptRecord(kNtfs, 63, 937), MptRecord(kExt, 1000, 1000)});
    const Block e1 = ebr({MptRecord(kNtfs, 63, 937), MptRecord(kExt, 2000, 1000)});
    const Block e2 = ebr({MptRecord(kLinux, 63, 937)});
    putOnLun(ext, e0);
    putOnLun(ext + 1000, e1);
    putOnLun(ext + 2000, e2);
    block0(mbr({MptRecord(kNtfs, 63, 9000), MptRecord(kExt, ext, 3000), MptRecord(kFat32, 20480, 4096)}));
    childCheck(partitions() == "0:63+9000 1:10063+937 2:11063+937 3:12063+937 4:20480+4096 ",
               "numbered as the host numbers them: " + partitions());
    childCheck(alignedStarts() == "63 10000 10063 11000 11063 12000 12063 20480 ", "alignment: " + alignment());
    childCheck(readBack(ext) == e0 && readBack(ext + 1000) == e1 && readBack(ext + 2000) == e2,
               "the host reads its EBRs back");
    std::ostringstream headers;
    for (const FltRecord& r : fltRecords())
        if (r.role == FltRecord::LogPartitionHeaderRole)
            headers << r.lbaRange.start << "/" << r.partitionNum << " ";
    childCheck(headers.str() == "10000/1 11000/2 12000/3 ", "one header record per EBR: " + headers.str());

    // The host deletes the middle logical partition: its EBR's predecessor links past it.
    ebrWrite(1, ext, ebr({MptRecord(kNtfs, 63, 937), MptRecord(kExt, 2000, 1000)}));
    childCheck(partitions() == "0:63+9000 1:10063+937 2:12063+937 3:20480+4096 ", "middle one gone: " + partitions());
    childCheck(postedCount("CS: partition deleted: lun 0 start 0x2b37") == 1, "its deletion posted");
    // Zeroed block 0: every partition and every EBR goes.
    block0(Block(512, 0));
    childCheck(partitions().empty() && alignment().empty(), "all gone: " + alignment());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, TheEbrChainIsFollowedAndNumbered)
{
    EXPECT_EXIT(ebrChainChild(), ::testing::ExitedWithCode(0), "");
}

// A chain whose link leads back to an EBR already read, or out of the
// extended partition, ends there; the array stays up.
void cyclicChainChild()
{
    freshLun();
    const uint32_t ext = 10000;
    putOnLun(ext, ebr({MptRecord(kNtfs, 63, 937), MptRecord(kExt, 1000, 1000)}));
    putOnLun(ext + 1000, ebr({MptRecord(kNtfs, 63, 937), MptRecord(kExt, 2000, 1000)}));
    putOnLun(ext + 2000, ebr({MptRecord(kNtfs, 63, 937), MptRecord(kExt, 1000, 1000)}));  // back to the second
    block0(mbr({MptRecord(kExt, ext, 3000)}));
    childCheck(partitions() == "0:10063+937 1:11063+937 2:12063+937 ",
               "the cycle ends at the third EBR: " + partitions());
    // Written under the table as it stands now, as a host writes it.
    putOnLun(30000, ebr({MptRecord(kNtfs, 63, 937), MptRecord(kExt, 50000, 1000)}));  // out of the partition
    block0(mbr({MptRecord(kExt, 30000, 3000)}));
    childCheck(partitions() == "0:30063+937 ", "the outward link ends the chain: " + partitions());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, ACyclicChainEnds)
{
    EXPECT_EXIT(cyclicChainChild(), ::testing::ExitedWithCode(0), "");
}

// ---- GPT ----

void gptChild()
{
    freshLun();
    area(1, gptHeader());
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_Gpt && apmOrGptBlocks() == 33,
               "a GPT watches LBAs 1 to 33");
    childCheck(postedCount("CS: GPT partitioning scheme created on LUN 0") == 1, "created");
    Block blocks;
    const GptRecord p0 = efi(40, 1063);
    const GptRecord p1 = data(1064, 3047);
    const GptRecord p2 = data(4096, 8191);
    const Block b2 = gptBlock({p0, p1, p2});
    blocks.insert(blocks.end(), b2.begin(), b2.end());
    area(2, blocks);
    childCheck(partitions() == "0:40+1024 1:1064+1984 2:4096+4096 ", "three entries: " + partitions());
    childCheck(alignment() == "40:0 1064:0 4096:0 ", "alignment: " + alignment());

    GptRecord grown = p2;
    grown.lastLba = 9191;
    struct Case
    {
        const char* name;
        uint64_t lba;
        Block block;
        std::string partitions;
        std::string dst;
    };
    const Case cases[] = {
        {"the same block again", 2, b2, "0:40+1024 1:1064+1984 2:4096+4096 ", ""},
        {"entry 2 extended", 2, gptBlock({p0, p1, grown}),
         "0:40+1024 1:1064+1984 2:4096+5096 ", ""},
        {"entry 2 shrunk", 2, gptBlock({p0, p1, p2}),
         "0:40+1024 1:1064+1984 2:4096+4096 ", "8192+1000 "},
        {"the middle entry deleted, the third moved down", 2, gptBlock({p0, p2}),
         "0:40+1024 1:4096+4096 ", "1064+1984 8192+1000 "},
        {"entries 124 to 127 are watched", 33, gptBlock({data(20000, 20999)}),
         "0:40+1024 1:4096+4096 124:20000+1000 ", "1064+1984 8192+1000 "},
        {"an entry inside the table is ignored", 3, gptBlock({data(20, 999)}),
         "0:40+1024 1:4096+4096 124:20000+1000 ", "1064+1984 8192+1000 "},
        {"an entry ending before it starts is ignored", 3, gptBlock({data(30000, 29000)}),
         "0:40+1024 1:4096+4096 124:20000+1000 ", "1064+1984 8192+1000 "},
        {"an entry past the last usable LBA is ignored", 3, gptBlock({data(30000, kLastLba)}),
         "0:40+1024 1:4096+4096 124:20000+1000 ", "1064+1984 8192+1000 "},
        {"entry 124 cleared", 33, gptBlock({}), "0:40+1024 1:4096+4096 ", "1064+1984 8192+1000 20000+1000 "},
    };
    for (const Case& c : cases) {
        area(c.lba, c.block);
        childCheck(partitions() == c.partitions, std::string(c.name) + ": " + partitions());
        childCheck(dst() == c.dst, std::string(c.name) + ": DST " + dst());
    }
    childCheck(postedCount("CS: ignoring partition record 0 of LBA 0x3 on LUN 0") == 3, "three entries ignored");
    childCheck(postedCount("CS: record has start LBA 0x14 end LBA 0x3e7") == 1, "the first one described");

    // The EFI entry cleared: the whole GPT goes.
    area(2, gptBlock({none(), p2}));
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_NoScheme && apmOrGptBlocks() == 63,
               "no scheme after the EFI entry went");
    childCheck(alignment().empty(), "no alignment left: " + alignment());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, GptWritesFollowTheHost)
{
    EXPECT_EXIT(gptChild(), ::testing::ExitedWithCode(0), "");
}

// A header with a bad signature drops every GPT partition; an insertion into
// a table full from its slot replaces the entry there.
void gptHeaderAndFullTableChild()
{
    freshLun();
    area(1, gptHeader());
    // Entries 0 to 127 all held, each 16 blocks from LBA 64.
    Block blocks;
    for (uint32_t b = 0; b < 32; ++b) {
        std::vector<GptRecord> es;
        const uint64_t base = 64 + uint64_t(b) * 64;
        const Block one = gptBlock({data(base, base + 15), data(base + 16, base + 31), data(base + 32, base + 47),
                                    data(base + 48, base + 63)});
        blocks.insert(blocks.end(), one.begin(), one.end());
    }
    area(2, blocks);
    childCheck(pm().GetNumUserPartitions(kLun) == 128, "128 partitions");
    // A new entry in slot 1, no free slot above it: it takes slot 1's place.
    area(2, gptBlock({data(64, 79), data(100000, 100015), data(96, 111), data(112, 127)}));
    childCheck(pm().GetNumUserPartitions(kLun) == 128, "still 128");
    childCheck(pm().GetFirstBlockOfPartition(kLun, 1) == 100000 && pm().GetFirstBlockOfPartition(kLun, 2) == 96,
               "slot 1 replaced, nothing renumbered");
    childCheck(dst() == "80+16 ", "the old slot 1 is reclaimable: " + dst());

    Block bad = gptHeader();
    bad[0] = 'X';
    area(1, bad);
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_NoScheme && apmOrGptBlocks() == 63,
               "a bad signature drops the GPT");
    childCheck(alignment().empty(), "no alignment left: " + alignment());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, ABadHeaderAndAFullTable)
{
    EXPECT_EXIT(gptHeaderAndFullTableChild(), ::testing::ExitedWithCode(0), "");
}

// Without a scheme an entry block at LBA 2 creates the GPT only when its
// first entry is an EFI system or reserved partition.
void gptFromEntriesChild()
{
    freshLun();
    area(2, gptBlock({data(40, 1063)}));
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_NoScheme, "a data entry first: skipped");
    area(2, gptBlock({efi(40, 1063), data(1064, 2087)}));
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_Gpt && partitions() == "0:40+1024 1:1064+1024 ",
               "created from the entries: " + partitions());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, AnEntryBlockCreatesTheGptOnlyAfterASystemEntry)
{
    EXPECT_EXIT(gptFromEntriesChild(), ::testing::ExitedWithCode(0), "");
}

// A GPT made from an entry has no header to bound its entries: the LUN's
// last block does. An entry at a held partition's start is refused, in a free
// slot and in a held one alike.
void gptEntryBoundsChild()
{
    freshLun();
    const uint64_t maxLba = CATManager::GetInstance()->getCATLookupTable().GetMaxLBA(kLun);
    const std::string ignored = "CS: ignoring partition record 1 of LBA 0x2 on LUN 0";
    area(2, gptBlock({efi(40, 1063), data(1064, ~0ull - 1)}));
    childCheck(partitions() == "0:40+1024 " && postedCount(ignored) == 1, "an entry near 2^64: " + partitions());
    childCheck(postedCount("CS: record has start LBA 0x428 end LBA 0xfffffffffffffffe") == 1, "described");
    area(2, gptBlock({efi(40, 1063), data(1064, maxLba + 1)}));
    childCheck(partitions() == "0:40+1024 " && postedCount(ignored) == 2, "one past the LUN: " + partitions());
    area(2, gptBlock({efi(40, 1063), data(1064, maxLba)}));
    childCheck(partitions() == "0:40+1024 1:1064+" + std::to_string(maxLba - 1063) + " ",
               "up to the LUN's last block: " + partitions());
    area(2, gptBlock({efi(40, 1063), data(1064, 2087)}));
    childCheck(dst() == "2088+" + std::to_string(maxLba - 2087) + " ", "shrunk: " + dst());
    IOTracker iot(IOTracker::RW);
    DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(kLun)->RemoveAll(iot);
    iot.commit();

    const struct
    {
        const char* name;
        Block block;
    } sameStart[] = {
        {"in a free slot", gptBlock({efi(40, 1063), data(1064, 2087), data(40, 500)})},
        {"in a held slot", gptBlock({efi(40, 1063), data(40, 500), data(1064, 2087)})},
    };
    for (const auto& c : sameStart) {
        area(2, c.block);
        childCheck(partitions() == "0:40+1024 1:1064+1024 ", std::string(c.name) + ": " + partitions());
        childCheck(alignment() == "40:0 1064:0 ", std::string(c.name) + ": alignment " + alignment());
    }
    // Entry 1 cleared: only its own extent is handed back, entry 0 keeps its alignment.
    area(2, gptBlock({efi(40, 1063)}));
    childCheck(partitions() == "0:40+1024 " && alignment() == "40:0 " && dst() == "1064+1024 ",
               "entry 1 removed alone: " + dst());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, GptEntriesStayOnTheLunAndStartApart)
{
    EXPECT_EXIT(gptEntryBoundsChild(), ::testing::ExitedWithCode(0), "");
}

// ---- Apple partition map ----

void apmChild()
{
    freshLun();
    Block map = apmBlock(apm(ApmRecord::ApmPartitionType, 1, 63, 3, 4));
    const Block hfs = apmBlock(apm(ApmRecord::HfsPartitionType, 64, 1000, 3, 4));
    map.insert(map.end(), hfs.begin(), hfs.end());
    area(1, map);
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_Apm && apmOrGptBlocks() == 63, "APM created");
    childCheck(alignment() == "64:0 ", "the HFS entry is partition 1: " + alignment());
    childCheck(postedCount("CS: partition created: lun 0 start 0x40") == 1, "created once");

    area(3, apmBlock(apm(ApmRecord::HfsPartitionType, 2048, 4096, 3, 4)));
    area(4, apmBlock(apm(ApmRecord::HfsPartitionType, 8192, 1000, 3, 4)));
    childCheck(alignment() == "64:0 2048:0 8192:0 ", "three HFS partitions: " + alignment());
    // The same first block and type, a new size: traced only.
    area(2, apmBlock(apm(ApmRecord::HfsPartitionType, 64, 1500, 3, 4)));
    childCheck(alignment() == "64:0 2048:0 8192:0 " && dst().empty(), "a size change keeps the partition");
    childCheck(pm().GetNumBlocksInPartition(kLun, 1) == 1500, "the model holds the new size");
    // A blank block over entry 3: its partition goes, its entry stays.
    area(4, Block(512, 0));
    childCheck(alignment() == "64:0 2048:0 " && dst() == "8192+1000 ", "entry 3 untracked: " + dst());
    childCheck(pm().IsApmRecordPresent(kLun, 3), "its entry stays in the model");
    area(4, Block(512, 0));
    childCheck(postedCount("CS: partition deleted: lun 0 start 0x2000") == 1, "not removed twice");
    // An empty entry at partition 2's start is no partition of its own.
    area(5, apmBlock(apm(ApmRecord::HfsPartitionType, 2048, 0, 3, 5)));
    childCheck(alignment() == "64:0 2048:0 " && postedCount("CS: partition created: lun 0 start 0x800") == 1,
               "one partition at 2048: " + alignment());
    // A blank block at LBA 1: the whole map goes.
    area(1, Block(512, 0));
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_NoScheme && alignment().empty(), "APM dropped");
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, ApmWritesFollowTheHost)
{
    EXPECT_EXIT(apmChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// ---- a seeded fuzz of the partition-table blocks ----

MptRecord randomEntry(std::mt19937& r)
{
    static const uint8_t ids[] = {0x00, 0x07, 0x0B, 0x0C, 0x05, 0x0F, 0x83, 0xAF, 0xEE, 0x42};
    const uint32_t first = 1 + r() % 200000;
    return MptRecord(ids[r() % std::size(ids)], first, 1 + r() % 60000);
}

Block randomTable(std::mt19937& r)
{
    const unsigned n = r() % 5;
    std::vector<MptRecord> es;
    uint32_t at = 1 + r() % 100;
    for (unsigned i = 0; i < n; ++i) {
        MptRecord e = randomEntry(r);
        // Mostly ordered, as a table the MBR's own rules accept.
        if (r() % 4 != 0) {
            e.firstBlock = at;
            at += uint32_t(e.GetNumBlocksInPartition()) + r() % 3000;
        }
        es.push_back(e);
    }
    Block b = mbr({});
    for (unsigned i = 0; i < es.size(); ++i)
        std::memcpy(b.data() + MasterBootRecord::BootCodeBytes + 16 * i, &es[i], 16);
    return b;
}

GptRecord randomGpt(std::mt19937& r)
{
    static const Guid* types[] = {&GptRecord::CommonDataGuid, &GptRecord::EfiSysGuid, &GptRecord::HfsPlusGuid,
                                  &GptRecord::WindowsReservedGuid, &GptRecord::WindowsLdmDataGuid};
    if (r() % 3 == 0)
        return none();
    const uint64_t first = r() % 300000;
    return gpt(*types[r() % std::size(types)], first, first + r() % 60000 - (r() % 8 == 0 ? 70000 : 0));
}

ApmRecord randomApm(std::mt19937& r)
{
    static const char* types[] = {ApmRecord::ApmPartitionType, ApmRecord::HfsPartitionType,
                                  ApmRecord::FreeSpacePartitionType,
                                  ApmRecord::AppleDriver43PartitionType, ApmRecord::HfsxPartitionType};
    return apm(types[r() % std::size(types)], uint32_t(r() % 300000), 1 + r() % 60000, r() % 8,
                         uint32_t(r() % 80));
}

Block randomBytes(std::mt19937& r)
{
    Block b(512);
    for (uint8_t& x : b)
        x = uint8_t(r());
    return b;
}

// The role-2 record as the dispatch clips a write to it.
void areaClipped(uint64_t lba, const Block& b)
{
    const uint64_t last = apmOrGptBlocks();
    if (lba > last)
        return;
    const uint64_t blocks = std::min<uint64_t>(b.size() / 512, last - lba + 1);
    area(lba, Block(b.begin(), b.begin() + blocks * 512));
}

void fuzzChild()
{
    freshLun();
    std::mt19937 r(20261228);
    for (int i = 0; i < 10000; ++i) {
        const unsigned kind = r() % 6;
        switch (kind) {
        case 0:
            block0(r() % 8 == 0    ? descriptor(uint16_t(512 << (r() % 4)))
                   : r() % 10 == 0 ? Block(512, 0)
                                   : randomTable(r));
            break;
        case 1: {
            Block h = r() % 3 == 0 ? randomBytes(r) : gptHeader();
            if (r() % 4 == 0)
                h = apmBlock(randomApm(r));
            areaClipped(1, h);
            break;
        }
        case 2: {
            Block b;
            const unsigned blocks = 1 + r() % 3;
            for (unsigned k = 0; k < blocks; ++k) {
                const Block one = gptBlock({randomGpt(r), randomGpt(r), randomGpt(r), randomGpt(r)});
                b.insert(b.end(), one.begin(), one.end());
            }
            areaClipped(2 + r() % 32, b);
            break;
        }
        case 3: areaClipped(1 + r() % 63, r() % 5 == 0 ? Block(512, 0) : apmBlock(randomApm(r))); break;
        default: {
            std::vector<FltRecord> headers;
            for (const FltRecord& f : fltRecords())
                if (f.role == FltRecord::LogPartitionHeaderRole)
                    headers.push_back(f);
            if (headers.empty()) {
                const uint64_t lba = 1000 + r() % 100000;
                putOnLun(lba, r() % 2 ? randomTable(r) : randomBytes(r));
                break;
            }
            const FltRecord& h = headers[r() % headers.size()];
            ebrWrite(h.partitionNum, h.lbaRange.start, r() % 6 == 0 ? randomBytes(r) : randomTable(r));
            break;
        }
        }
        const PartitionScheme s = pm().GetPartitionScheme(kLun);
        const uint64_t want = s == PartitionScheme_Gpt ? 33 : s == PartitionScheme_Mpt ? 62 : 63;
        childCheck(apmOrGptBlocks() == want, "write " + std::to_string(i) + " of kind " + std::to_string(kind) +
                                                 ": the partition-map record fits scheme " + std::to_string(s) + ": " +
                                                 flt());
        (void)partitions();
    }
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, TenThousandRandomTableWritesLeaveTheArrayUp)
{
    EXPECT_EXIT(fuzzChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A chain longer than the alignment table can hold ends, traced, while two
// more records still fit.
void longChainChild()
{
    freshLun();
    const uint32_t ext = 10000;
    const uint32_t ebrs = 100;
    for (uint32_t k = 0; k < ebrs; ++k)
        putOnLun(ext + 1000 * k, ebr({MptRecord(kNtfs, 63, 900), MptRecord(kExt, 1000 * (k + 1), 1000)}));
    block0(mbr({MptRecord(kExt, ext, 1000 * ebrs)}));
    const size_t records = am().records(kLun).size();
    childCheck(records <= AlignmentManager::MaxRecords && records + 2 > AlignmentManager::MaxRecords,
               "the walk stops with the table nearly full: " + std::to_string(records));
    const uint32_t n = pm().GetNumPartitions(kLun);
    childCheck(n > 50 && n < ebrs, "partitions " + std::to_string(n));
    for (uint32_t p = 0; p + 1 < n; ++p)
        childCheck(pm().GetFirstBlockOfPartition(kLun, p) == ext + 1000 * p + 63, "partition " + std::to_string(p));
    block0(Block(512, 0));
    childCheck(partitions().empty() && alignment().empty(), "all gone: " + alignment());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, AChainLongerThanTheAlignmentTableEnds)
{
    EXPECT_EXIT(longChainChild(), ::testing::ExitedWithCode(0), "");
}

// A new entry in a map full from its slot takes that slot's place: the old
// partition goes, nothing is renumbered.
void fullMapChild()
{
    freshLun();
    Block map = apmBlock(apm(ApmRecord::ApmPartitionType, 1, 63, 3, 63));
    for (uint32_t n = 1; n < ApmRecord::NumBlocksNormallyInMap; ++n) {
        const Block e = apmBlock(apm(ApmRecord::HfsPartitionType, 100 * (n + 1), 50, 3, 63));
        map.insert(map.end(), e.begin(), e.end());
    }
    area(1, map);
    childCheck(pm().GetNumUserPartitions(kLun) == 62, "62 partitions");
    area(3, apmBlock(apm(ApmRecord::HfsPartitionType, 250, 10, 3, 63)));
    childCheck(pm().GetFirstBlockOfPartition(kLun, 2) == 250 && pm().GetFirstBlockOfPartition(kLun, 3) == 400,
               "entry 2 replaced, entry 3 kept its number");
    childCheck(dst() == "304+50 ", "the old entry 2 (adjustment 4) is reclaimable: " + dst());
    childCheck(pm().GetNumUserPartitions(kLun) == 62, "still 62");
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, AFullMapTakesANewEntryInPlace)
{
    EXPECT_EXIT(fullMapChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// An insertion shifts only the run of held entries up to the first free
// slot: an entry past the gap keeps its number and its locator records.
void gptShiftChild()
{
    freshLun();
    area(1, gptHeader());
    const GptRecord p0 = efi(40, 1063);
    const GptRecord p1 = data(3000, 3999);
    const GptRecord p5 = data(20000, 20999);
    area(2, gptBlock({p0, p1}));
    area(3, gptBlock({none(), p5}));
    childCheck(partitions() == "0:40+1024 1:3000+1000 5:20000+1000 ", "held: " + partitions());
    area(2, gptBlock({p0, data(1064, 2087), p1}));
    childCheck(partitions() == "0:40+1024 1:1064+1024 2:3000+1000 5:20000+1000 ", "inserted: " + partitions());
    FltContainer* c = FltContainer::GetInstance();
    childCheck(c->IsLbaInFlt(kLun, 5, 20000, FltRecord::PartitionBootSectorRole), "entry 5 keeps its records");
    childCheck(c->IsLbaInFlt(kLun, 2, 3000, FltRecord::PartitionBootSectorRole),
               "the shifted entry's records follow it");
    childCheck(c->IsLbaInFlt(kLun, 1, 1064, FltRecord::PartitionBootSectorRole), "the new entry's records");
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, AGptInsertionRenumbersOnlyTheShiftedRun)
{
    EXPECT_EXIT(gptShiftChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A protective MBR, the GPT header and the whole entry array in one write:
// the GPT comes from the header and its entries up to LBA 33 are read.
void hostGptWriteChild()
{
    freshLun();
    Block image = mbr({MptRecord(MptRecord::SysIdGptProtective, 1, 0x1FFFFF)});
    const Block h = gptHeader();
    image.insert(image.end(), h.begin(), h.end());
    for (uint64_t lba = 2; lba <= 33; ++lba) {
        const Block b = lba == 2    ? gptBlock({efi(40, 1063), data(1064, 3047)})
                        : lba == 33 ? gptBlock({none(), none(), none(), data(20001, 21000)})
                                    : gptBlock({});
        image.insert(image.end(), b.begin(), b.end());
    }
    childCheck(hostWrite(0, image) == 0, "LBA 0 stays");
    childCheck(pm().GetPartitionScheme(kLun) == PartitionScheme_Gpt, "GPT from the header");
    childCheck(partitions() == "0:40+1024 1:1064+1984 127:20001+1000 ", "entries read: " + partitions());
    childCheck(hostWrite(20001, Block(4096, 1)) == am().GetAdjustedLba(kLun, 20001) &&
                   (am().GetAdjustedLba(kLun, 20001)) % 8 == 0,
               "a write into entry 127's partition lands aligned");
    // Entry 127 deleted by a later single-block write of LBA 33.
    hostWrite(33, gptBlock({}));
    childCheck(partitions() == "0:40+1024 1:1064+1984 ", "entry 127 gone: " + partitions());
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, HostWritesOfAGptReachTheParsers)
{
    EXPECT_EXIT(hostGptWriteChild(), ::testing::ExitedWithCode(0), "");
}

// An MBR written by the host: the partition it creates moves the host's later
// writes into it to their aligned place.
void hostMbrWriteChild()
{
    freshLun();
    childCheck(hostWrite(63, Block(512, 2)) == 63, "before the MBR, LBA 63 is itself");
    hostWrite(0, mbr({MptRecord(kNtfs, 63, 1000)}));
    childCheck(partitions() == "0:63+1000 ", "partition created: " + partitions());
    childCheck(hostWrite(63, Block(512, 3)) == 64, "LBA 63 now lands on 64");
    std::_Exit(0);
}

TEST_F(PartitionParsingTest, HostWritesOfAnMbrReachTheParsers)
{
    EXPECT_EXIT(hostMbrWriteChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
