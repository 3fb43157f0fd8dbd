// The per-scheme accessors: MBR numbering and EBR arithmetic, GPT and APM slot
// shifts, and the answers for absent partitions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "hostfs/PtAccessor.h"
#include "PartitionFixtures.h"
#include "support/ConsoleText.h"

namespace {

using fixtures::apm;
using fixtures::table;


// An EBR's table: the logical partition relative to its EBR, the link to the
// next EBR relative to the extended partition.
Mpt ebr(uint8_t sysId, uint32_t start, uint32_t count, uint32_t link = 0)
{
    return table({MptRecord(sysId, start, count), link ? MptRecord(0x05, link, 4096) : MptRecord()});
}

// P0 (NTFS), P1 (extended at 10240), P2 (Linux) and `logical` logical tables.
std::unique_ptr<MptAccessor> mbr(unsigned logical)
{
    const MptRecord p0(0x07, 2048, 8192), p1(0x0F, 10240, 65536), p2(0x83, 77824, 16384);
    auto made = std::make_unique<MptAccessor>(table({p0, p1, p2}));
    MptAccessor& a = *made;
    a.AddPriMptRecord(0, p0);
    a.AddPriMptRecord(1, p1);
    a.AddPriMptRecord(2, p2);
    for (unsigned k = 0; k < logical; ++k)
        a.AddLogMpt(ebr(0x83, 2048, 1000 + k, k + 1 < logical ? 10240 * (k + 1) : 0), k);
    return made;
}

TEST(MptAccessorTest, NewAccessorCountsTheTableOnly)
{
    const MptAccessor a(table({MptRecord(0x07, 2048, 10), MptRecord(), MptRecord(0xEE, 1, 100)}));
    EXPECT_EQ(a.GetNumPartitions(), 0u);
    EXPECT_EQ(a.GetNumUserPartitions(), 2u);
    EXPECT_FALSE(a.IsPartitionPresent(0));
    EXPECT_EQ(a.GetPartitionType(0), PartitionType_None);
    EXPECT_FALSE(a.IsExtendedPartitionPresent());
}

TEST(MptAccessorTest, LogicalPartitionsTakeTheExtendedPlace)
{
    const auto owned = mbr(3);
    MptAccessor& a = *owned;
    struct Expect
    {
        uint64_t first;
        uint64_t count;
        PartitionType type;
    };
    // Logical k: extended start + previous link + its own start.
    const Expect expected[] = {{2048, 8192, PartitionType_Ntfs},
                               {10240 + 2048, 1000, PartitionType_LinuxData},
                               {10240 + 10240 + 2048, 1001, PartitionType_LinuxData},
                               {10240 + 20480 + 2048, 1002, PartitionType_LinuxData},
                               {77824, 16384, PartitionType_LinuxData}};
    ASSERT_EQ(a.GetNumPartitions(), 5u);
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_TRUE(a.IsPartitionPresent(n)) << n;
        EXPECT_EQ(a.GetFirstBlockOfPartition(n), expected[n].first) << n;
        EXPECT_EQ(a.GetNumBlocksInPartition(n), expected[n].count) << n;
        EXPECT_EQ(a.GetPartitionType(n), expected[n].type) << n;
    }
    EXPECT_TRUE(a.IsExtendedPartitionPresent());
    EXPECT_EQ(a.GetNumLogPartitions(), 3u);
    EXPECT_EQ(a.GetExtendedRecordNum(), 1u);
    EXPECT_EQ(a.GetFirstBlockOfExtendedPartition(), 10240u);
    EXPECT_EQ(a.GetFirstBlockOfMptPriPartition(2), 77824u);
    EXPECT_EQ(&a.GetMptRecord(2), &a.GetLogMpt(1).GetMptRecord(0));
    EXPECT_FALSE(a.IsPartitionPresent(5));
    EXPECT_EQ(a.GetPartitionType(5), PartitionType_None);

    // Without the extended record the chain goes and P2 moves down.
    a.RemovePriMptRecord(1);
    EXPECT_EQ(a.GetNumPartitions(), 2u);
    EXPECT_EQ(a.GetNumLogMpts(), 0u);
    EXPECT_FALSE(a.IsExtendedPartitionPresent());
    EXPECT_EQ(a.GetFirstBlockOfPartition(1), 77824u);
}

TEST(MptAccessorTest, ChainChangesAndEdgeAnswers)
{
    const auto owned = mbr(2);
    MptAccessor& a = *owned;
    // A table added while no extended record is held is dropped.
    MptAccessor noExt(table({MptRecord(0x07, 2048, 10)}));
    noExt.AddPriMptRecord(0, MptRecord(0x07, 2048, 10));
    noExt.AddLogMpt(ebr(0x83, 2048, 1), 0);
    EXPECT_EQ(noExt.GetNumLogMpts(), 0u);
    EXPECT_EQ(noExt.GetNumPartitions(), 1u);

    // An EBR whose entry 0 is empty still takes a number.
    a.AddLogMpt(ebr(0x00, 0, 0), 1);
    ASSERT_EQ(a.GetNumPartitions(), 5u);
    EXPECT_FALSE(a.IsPartitionPresent(2));
    EXPECT_EQ(a.GetPartitionType(2), PartitionType_None);
    EXPECT_EQ(a.GetNumBlocksInPartition(3), 1001u);

    // A position past the count appends.
    a.AddLogMpt(ebr(0x83, 2048, 7), 99);
    EXPECT_EQ(a.GetNumLogMpts(), 4u);
    EXPECT_EQ(a.GetLogMpt(3).GetMptRecord(0).GetNumBlocksInPartition(), 7u);
    a.UpdateLogMpt(ebr(0x0B, 4096, 9), 3);
    EXPECT_EQ(a.GetPartitionType(4), PartitionType_Fat32);
    a.RemoveLogMpt(1);
    EXPECT_EQ(a.GetNumLogMpts(), 3u);
    EXPECT_TRUE(a.IsPartitionPresent(2));

    // Outside the records held the primary starts answer 0.
    EXPECT_EQ(a.GetFirstBlockOfMptPriPartition(3), 0u);
    EXPECT_EQ(a.GetFirstBlockOfMptPriPartition(0xFFFFFFFFu), 0u);
    MptAccessor empty(table({}));
    EXPECT_EQ(empty.GetFirstBlockOfExtendedPartition(), 0u);

    // The table is replaced without renumbering.
    const Mpt before = a.GetCurrentMpt();
    a.UpdateMpt(table({MptRecord(0x83, 1, 1)}));
    EXPECT_EQ(a.GetNumUserPartitions(), 1u);
    EXPECT_EQ(a.GetNumPartitions(), 5u);
    std::ostringstream os;
    a.Dump(os);
    EXPECT_NE(os.str().find("prev MBR ---------------------\npartition 0:\n"), std::string::npos);
    (void)before;
}

TEST(MptAccessorTest, SecondExtendedRecordStaysInsideTheChain)
{
    // The chain is numbered once per extended record; each number's start
    // comes from its own table.
    MptAccessor a(table({}));
    a.AddPriMptRecord(0, MptRecord(0x05, 10240, 4096));
    a.AddPriMptRecord(1, MptRecord(0x0F, 20480, 4096));
    a.AddLogMpt(ebr(0x83, 2048, 100, 4096), 0);
    a.AddLogMpt(ebr(0x83, 2048, 200), 1);
    ASSERT_EQ(a.GetNumPartitions(), 4u);
    EXPECT_EQ(a.GetExtendedRecordNum(), 1u);
    const uint64_t expected[] = {20480 + 2048, 20480 + 4096 + 2048, 20480 + 2048, 20480 + 4096 + 2048};
    for (uint32_t n = 0; n < 4; ++n)
        EXPECT_EQ(a.GetFirstBlockOfPartition(n), expected[n]) << n;
}

TEST(MptAccessorTest, Dump)
{
    const auto owned = mbr(1);
    const MptAccessor& a = *owned;
    std::ostringstream os;
    os << std::hex << std::setfill('#');
    a.Dump(os);
    const std::string out = os.str();
    for (const char* part : {"partition scheme is MBR -------------------------------\n",
                             "listing all partitions -------------\npartition 0 is primary\n",
                             "partition 1 is logical\n", "partition 2 is primary\n",
                             "listing pri partitions --------------\npri partition 0\n",
                             "listing by table -------------------\ncurr/latest MBR --------------\n",
                             "logical partitions tables\nlogical 0 --------------\n"})
        EXPECT_NE(out.find(part), std::string::npos) << part;
    os.str("");
    os << 255 << std::setw(4) << 1;
    EXPECT_EQ(os.str(), "ff###1");
}

GptRecord gpt(uint64_t first)
{
    return GptRecord(GptRecord::CommonDataGuid, first, first + 99, u"p");
}

// The first LBA of every occupied slot, 0 for an empty one.
std::vector<uint64_t> starts(const GptAccessor& a)
{
    std::vector<uint64_t> v;
    for (uint32_t n = 0; n < 128; ++n)
        v.push_back(a.IsGptRecordPresent(n) ? a.GetGptRecord(n).GetFirstBlockOfPartition() : 0);
    return v;
}

TEST(GptAccessorTest, SlotShifts)
{
    GptAccessor a{GptHeader()};
    for (uint32_t n = 5; n <= 7; ++n)
        a.AddGptRecord(n, gpt(n * 1000));
    a.AddGptRecord(10, gpt(10000));
    a.AddGptRecord(5, gpt(1));
    auto s = starts(a);
    EXPECT_EQ(s[5], 1u);
    EXPECT_EQ(s[6], 5000u);
    EXPECT_EQ(s[8], 7000u);
    EXPECT_EQ(s[9], 0u);
    EXPECT_EQ(s[10], 10000u);

    a.RemoveGptRecord(5, false);
    s = starts(a);
    EXPECT_EQ(s[5], 5000u);
    EXPECT_EQ(s[7], 7000u);
    EXPECT_EQ(s[8], 0u);
    EXPECT_EQ(s[10], 10000u);

    a.RemoveGptRecord(6, true);
    s = starts(a);
    EXPECT_EQ(s[5], 5000u);
    EXPECT_EQ(s[6], 0u);
    EXPECT_EQ(s[7], 7000u);

    // The top of the table: 121..127 move to 120..126, nothing read past 127.
    GptAccessor top{GptHeader()};
    for (uint32_t n = 120; n < 128; ++n)
        top.AddGptRecord(n, gpt(n));
    top.RemoveGptRecord(120, false);
    s = starts(top);
    for (uint32_t n = 120; n < 127; ++n)
        EXPECT_EQ(s[n], n + 1) << n;
    EXPECT_EQ(s[127], 0u);
    // Adding at 120 with one free slot at the top moves the run up again.
    top.AddGptRecord(120, gpt(5));
    s = starts(top);
    EXPECT_EQ(s[120], 5u);
    EXPECT_EQ(s[127], 127u);
}

TEST(GptAccessorTest, PresenceCountsAndHeader)
{
    GptRecord blank = gpt(40);
    std::memset(&blank.type, 0, 16);
    GptAccessor a(blank);
    EXPECT_TRUE(a.IsGptRecordPresent(0));
    EXPECT_FALSE(a.IsPartitionPresent(0));
    EXPECT_EQ(a.GetNumUserPartitions(), 0u);
    EXPECT_EQ(a.GetNumPartitions(), 128u);
    EXPECT_EQ(a.GetNumBlocksInGpt(), 32u);
    EXPECT_EQ(a.GetFirstBlockOfPartition(0), 0u);
    EXPECT_EQ(a.GetPartitionType(0), PartitionType_None);

    a.AddGptRecord(1, gpt(40));
    a.AddGptRecord(2, GptRecord(GptRecord::EfiSysGuid, 200, 299, nullptr));
    a.AddGptRecord(3, GptRecord(GptRecord::HfsPlusGuid, 300, 399, nullptr));
    EXPECT_EQ(a.GetNumUserPartitions(), 2u);
    EXPECT_TRUE(a.IsPartitionPresent(2));
    EXPECT_EQ(a.GetFirstBlockOfPartition(3), 300u);
    EXPECT_EQ(a.GetNumBlocksInPartition(3), 100u);
    EXPECT_EQ(a.GetPartitionType(3), PartitionType_HfsPlus);
    // Past the table: absent, never a fault.
    EXPECT_FALSE(a.IsPartitionPresent(128));
    EXPECT_EQ(a.GetNumBlocksInPartition(200), 0u);
    EXPECT_EQ(a.GetPartitionType(0xFFFFFFFFu), PartitionType_None);

    GptRecord moved = gpt(1000);
    a.UpdateGptRecord(1, moved);
    EXPECT_EQ(a.GetGptRecord(1), moved);

    std::vector<unsigned char> entries(16384, 0);
    const GptHeader h(0x3FFFFF, entries.data(), entries.size());
    a.UpdateGptHeader(h);
    EXPECT_EQ(std::memcmp(&a.GetGptHeader(), &h, 512), 0);
    EXPECT_EQ(a.GetNumPartitions(), 128u);

    std::ostringstream os;
    a.Dump(os);
    EXPECT_EQ(os.str().rfind("partition scheme is GPT ---------------------\nheader ---\n", 0), 0u);
    EXPECT_NE(os.str().find("partition 0 ---\n"), std::string::npos);
    EXPECT_NE(os.str().find("partition 3 ---\n"), std::string::npos);
    EXPECT_EQ(os.str().find("partition 4 ---\n"), std::string::npos);
}


TEST(ApmAccessorTest, SlotsCountsAndMapEntry)
{
    ApmAccessor a(1, apm("Apple_HFS", 200, 1000));
    EXPECT_EQ(a.GetMapRecordNum(), ApmAccessor::NullPartitionNum);
    // The map count is read from slot 0 only.
    EXPECT_EQ(a.GetNumPartitions(), 0u);
    a.AddApmRecord(0, apm("Apple_partition_map", 1, 63, 3, 3));
    EXPECT_EQ(a.GetMapRecordNum(), 0u);
    EXPECT_EQ(a.GetNumPartitions(), 3u);
    EXPECT_EQ(a.GetFirstBlockOfPartition(1), 200u);
    a.AddApmRecord(2, apm("Apple_HFSX", 2000, 500, 0));  // valid bit clear
    EXPECT_FALSE(a.IsPartitionPresent(2));
    EXPECT_EQ(a.GetFirstBlockOfPartition(2), 2000u);
    EXPECT_EQ(a.GetNumBlocksInPartition(2), 500u);
    EXPECT_EQ(a.GetPartitionType(2), PartitionType_HfsPlus);
    EXPECT_TRUE(a.IsPartitionPresent(1));
    EXPECT_EQ(a.GetNumUserPartitions(), 1u);  // the map is a system entry, slot 2 not valid
    EXPECT_FALSE(a.IsPartitionPresent(63));
    EXPECT_EQ(a.GetFirstBlockOfPartition(100), 0u);

    // Adding at an occupied slot moves the run; removing closes the gap.
    a.AddApmRecord(1, apm("Apple_Free", 150, 50));
    EXPECT_EQ(a.GetFirstBlockOfPartition(2), 200u);
    EXPECT_EQ(a.GetFirstBlockOfPartition(3), 2000u);
    a.RemoveApmRecord(0);
    EXPECT_EQ(a.GetFirstBlockOfPartition(0), 150u);
    EXPECT_FALSE(a.IsApmRecordPresent(3));
    // The map entry's number is not moved by the removal.
    EXPECT_EQ(a.GetMapRecordNum(), 0u);
    EXPECT_EQ(a.GetNumPartitions(), 0u);

    a.UpdateApmRecord(2, apm("Apple_partition_map", 1, 63, 3, 3));
    EXPECT_EQ(a.GetMapRecordNum(), 2u);

    // The top of the map: slots up to 62.
    ApmAccessor top(62, apm("Apple_HFS", 1, 1));
    EXPECT_TRUE(top.IsApmRecordPresent(62));
    top.RemoveApmRecord(62);
    EXPECT_FALSE(top.IsApmRecordPresent(62));

    std::ostringstream os;
    a.Dump(os);
    EXPECT_EQ(os.str().rfind("partition scheme is APM ------------\napm partition 0 ---\n", 0), 0u);
}

}  // namespace
