// The per-LUN model: pack loads, scheme creation and removal, the generic
// queries and the "partitions" command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "hostfs/PartitionManager.h"
#include "PartitionFixtures.h"
#include "support/ConsoleText.h"

namespace {

using fixtures::apm;
using fixtures::table;

// One instance serves the whole process, so what a test adds stays until a load or a removal drops
// it.
PartitionManager& pm() { return *PartitionManager::GetInstance(); }


// P0, P1 (extended) with `logical` logical tables, P2 on lun.
void addMbr(uint32_t lun, unsigned logical)
{
    // The extended partition begins where P0 ends, 2048 + 8192 = 10240, and runs to 75776, short
    // of P2 at 77824. No two primaries overlap.
    const MptRecord p0(0x07, 2048, 8192), p1(0x05, 10240, 65536), p2(0x83, 77824, 16384);
    pm().AddMpt(lun, table({p0, p1, p2}));
    // The records are added beside the table, slot by slot. The partition count follows these, not
    // the table: MbrNumberingAndTotals replaces the table with a one-entry one and still counts
    // five.
    pm().AddPriMptRecord(lun, 0, p0);
    pm().AddPriMptRecord(lun, 1, p1);
    pm().AddPriMptRecord(lun, 2, p2);
    // Logical table k holds a data partition of 100 + k blocks, so a test can tell them apart by
    // size, and a link 10240 * (k + 1) blocks into the extended partition, where table k + 1 lies.
    for (unsigned k = 0; k < logical; ++k)
        pm().AddLogMpt(lun, table({MptRecord(0x83, 2048, 100 + k), MptRecord(0x05, 10240 * (k + 1), 4096)}), k);
}


class PartitionManagerTest : public ::testing::Test
{
protected:
    // Four empty LUNs, 0 to 3, for each test. The assertion keeps the test body from running on a
    // failed load.
    void SetUp() override { ASSERT_EQ(pm().LoadLuns(4), StatusCode::Success); }
    // Loading no LUNs empties the shared instance, so nothing leaks into the next test.
    void TearDown() override { pm().LoadLuns(0); }
};

TEST_F(PartitionManagerTest, FreshLoadKnowsNoScheme)
{
    // LUNs 0 and 3 are loaded but empty, 4 and 1000 lie past the pack. Both kinds must give the
    // same empty answers rather than fail.
    for (uint32_t lun : {0u, 3u, 4u, 1000u}) {
        EXPECT_EQ(pm().GetPartitionScheme(lun), PartitionScheme_NoScheme) << lun;
        EXPECT_EQ(pm().GetNumPartitions(lun), 0u) << lun;
        EXPECT_EQ(pm().GetNumUserPartitions(lun), 0u) << lun;
        EXPECT_EQ(pm().GetPartitionType(lun, 0), PartitionType_None) << lun;
        EXPECT_FALSE(pm().IsPartitionPresent(lun, 0)) << lun;
        EXPECT_FALSE(pm().IsExtendedPartitionPresent(lun)) << lun;
        EXPECT_EQ(pm().GetFirstBlockOfPartition(lun, 0), 0u) << lun;
        EXPECT_EQ(pm().GetNumBlocksInPartition(lun, 0), 0u) << lun;
        EXPECT_FALSE(pm().IsApmRecordPresent(lun, 0)) << lun;
    }
    EXPECT_EQ(pm().GetNumPartitions(), 0u);
}

TEST_F(PartitionManagerTest, SecondPackLoadStartsFromNothing)
{
    addMbr(0, 3);
    pm().AddGpt(2, GptHeader());
    // Three logical partitions with P0 and P2 make five, and a default GPT header counts as 128.
    ASSERT_EQ(pm().GetNumPartitions(), 5u + 128u);
    // Another load in this process, after an unload or a failed later step.
    ASSERT_EQ(pm().LoadLuns(4), StatusCode::Success);
    EXPECT_EQ(pm().GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_EQ(pm().GetPartitionScheme(2), PartitionScheme_NoScheme);
    EXPECT_EQ(pm().GetNumPartitions(), 0u);
    // The LUNs load again as the first time.
    addMbr(0, 1);
    pm().AddGpt(2, GptHeader());
    EXPECT_EQ(pm().GetNumPartitions(0), 3u);
    // A smaller pack: the LUNs past it are gone.
    ASSERT_EQ(pm().LoadLuns(1), StatusCode::Success);
    // LUN 2 is now outside the pack and LUN 0 inside it, but both have lost their tables.
    EXPECT_EQ(pm().GetPartitionScheme(2), PartitionScheme_NoScheme);
    EXPECT_EQ(pm().GetPartitionScheme(0), PartitionScheme_NoScheme);
}

TEST_F(PartitionManagerTest, PackLoadDropsWhatTheLastLeft)
{
    addMbr(1, 2);
    pm().AddApm(3, 0, apm("Apple_partition_map", 1, 63, 3, 2));
    // No pack in this process: a load of no LUNs, all that was known gone.
    ASSERT_EQ(pm().LoadDiskPack(), StatusCode::Success);
    EXPECT_EQ(pm().GetNumPartitions(), 0u);
    EXPECT_EQ(pm().GetPartitionScheme(1), PartitionScheme_NoScheme);
    std::ostringstream os;
    pm().Dump(os);
    // The whole text is compared, so a section left over for LUN 1 or 3 would show.
    EXPECT_EQ(os.str(), "host partition data\ntotal number of partitions known 0\n");
}

TEST_F(PartitionManagerTest, TotalOverTheLuns)
{
    addMbr(0, 1);
    addMbr(1, 1);
    pm().AddGpt(3, GptHeader());
    EXPECT_EQ(pm().GetNumPartitions(0), 3u);
    EXPECT_EQ(pm().GetNumPartitions(1), 3u);
    // Two MBR LUNs of three numbered partitions and a GPT with no formatted header.
    EXPECT_EQ(pm().GetNumPartitions(), 3u + 3u + 128u);
    // Record queries on LUNs of another scheme, one with the largest possible index, must answer
    // false.
    EXPECT_FALSE(pm().IsApmRecordPresent(0, 0xFFFFFFFFu));
    EXPECT_FALSE(pm().IsApmRecordPresent(3, 63));
}

TEST_F(PartitionManagerTest, MbrNumberingAndTotals)
{
    // Numbers run P0, then the logical partitions in place of the extended one, then P2: 0, 1 to
    // 3, and 4. The extended slot itself maps to 1, the number of its first logical partition.
    addMbr(0, 3);
    addMbr(1, 1);
    pm().AddGpt(3, GptHeader());
    EXPECT_EQ(pm().GetPartitionScheme(0), PartitionScheme_Mpt);
    EXPECT_EQ(pm().GetNumPartitions(0), 5u);
    EXPECT_EQ(pm().GetNumPartitions(), 5u + 3u + 128u);
    // This count does not grow with the logical tables: it is 3 here with three of them and also 3
    // in PartitionsCommand with one.
    EXPECT_EQ(pm().GetNumUserPartitions(0), 3u);
    EXPECT_EQ(pm().GetPartitionNumFromMptPri(0, 0), 0u);
    EXPECT_EQ(pm().GetPartitionNumFromMptPri(0, 1), 1u);
    EXPECT_EQ(pm().GetPartitionNumFromMptPri(0, 2), 4u);
    EXPECT_EQ(pm().GetNumOfFirstLogPartition(0), 1u);
    EXPECT_EQ(pm().GetNumLogPartitions(0), 3u);
    EXPECT_EQ(pm().GetNumLogMpts(0), 3u);
    EXPECT_TRUE(pm().IsLogMptPresent(0, 2));
    EXPECT_FALSE(pm().IsLogMptPresent(0, 3));
    EXPECT_EQ(pm().GetFirstBlockOfExtendedPartition(0), 10240u);
    EXPECT_EQ(pm().GetFirstBlockOfMptPriPartition(0, 2), 77824u);
    EXPECT_EQ(pm().GetNumMptPriPartitions(0), 3u);
    EXPECT_TRUE(pm().IsMptPriPartitionPresent(0, 2));
    EXPECT_FALSE(pm().IsMptPriPartitionPresent(0, 3));
    // Number 3 is logical table 2. Its table lies 20480 blocks into the extended partition at
    // 10240, and its data 2048 further, at 32768.
    EXPECT_EQ(pm().GetFirstBlockOfPartition(0, 3), 10240u + 20480u + 2048u);
    EXPECT_EQ(pm().GetNumBlocksInPartition(0, 3), 102u);
    EXPECT_EQ(pm().GetPartitionType(0, 4), PartitionType_LinuxData);
    EXPECT_TRUE(pm().IsExtendedPartitionPresent(0));
    EXPECT_EQ(pm().GetMptRecord(0, 4), MptRecord(0x83, 77824, 16384));
    EXPECT_EQ(pm().GetPriMptRecord(0, 1).GetSysId(), 0x05);

    pm().UpdateMpt(0, table({MptRecord(0x07, 2048, 8192)}));
    EXPECT_EQ(pm().GetMpt(0).GetNumPartitions(), 1u);
    EXPECT_EQ(pm().GetNumPartitions(0), 5u);

    // Taking out the extended record takes its three logical partitions along, so five become two.
    pm().RemovePriMptRecord(0, 1);
    EXPECT_EQ(pm().GetNumPartitions(0), 2u);
    EXPECT_EQ(pm().GetPartitionNumFromMptPri(0, 1), 1u);

    pm().RemoveMpt(0);
    pm().Remove(1);
    pm().Remove(2);  // nothing there
    EXPECT_EQ(pm().GetNumPartitions(), 128u);
}

TEST_F(PartitionManagerTest, GptAndApmLuns)
{
    // The range is inclusive: 40 to 139 is 100 blocks. The array of 128 entries of 128 bytes fills
    // 32 blocks.
    pm().AddGpt(0, GptRecord(GptRecord::CommonDataGuid, 40, 139, u"a"));
    EXPECT_EQ(pm().GetNumBlocksInGpt(0), 32u);
    EXPECT_EQ(pm().GetFirstBlockOfPartition(0, 0), 40u);
    // Adding at an occupied number pushes the old record up: the Linux data entry is now number 1.
    pm().AddGptRecord(0, 0, GptRecord(GptRecord::HfsPlusGuid, 200, 299, nullptr));
    EXPECT_EQ(pm().GetPartitionType(0, 0), PartitionType_HfsPlus);
    EXPECT_EQ(pm().GetPartitionType(0, 1), PartitionType_LinuxData);
    // This removal empties slot 0 without moving slot 1, whose record still starts at 40.
    pm().RemoveGptRecord(0, 0, true);
    EXPECT_FALSE(pm().IsPartitionPresent(0, 0));
    EXPECT_EQ(pm().GetGptRecord(0, 1).GetFirstBlockOfPartition(), 40u);
    pm().UpdateGptRecord(0, 1, GptRecord(GptRecord::CommonDataGuid, 50, 59, nullptr));
    EXPECT_EQ(pm().GetNumBlocksInPartition(0, 1), 10u);
    std::vector<unsigned char> entries(16384, 0);
    pm().UpdateGptHeader(0, GptHeader(0x3FFFFF, entries.data(), entries.size()));
    // The backup header and 32 array blocks take the LUN's last 33 blocks: 0x3FFFFF - 33 =
    // 0x3FFFDE.
    EXPECT_EQ(pm().GetGptHeader(0).GetLastUsableLba(), 0x3FFFDEu);
    EXPECT_FALSE(pm().IsApmRecordPresent(0, 1000));

    // Entry 1 arrives before entry 0. The map's size is taken from entry 0, so it reads 0 until
    // that entry is added.
    pm().AddApm(1, 1, apm("Apple_HFS", 100, 1000));
    EXPECT_EQ(pm().GetPartitionScheme(1), PartitionScheme_Apm);
    EXPECT_EQ(pm().GetNumBlocksInApm(1), 0u);
    EXPECT_TRUE(pm().IsApmRecordPresent(1, 1));
    EXPECT_FALSE(pm().IsApmRecordPresent(1, 0));
    pm().AddApmRecord(1, 0, apm("Apple_partition_map", 1, 63, 3, 2));
    EXPECT_EQ(pm().GetNumBlocksInApm(1), 63u);
    EXPECT_EQ(pm().GetNumPartitions(1), 2u);
    pm().UpdateApmRecord(1, 1, apm("Apple_HFSX", 100, 2000));
    EXPECT_EQ(pm().GetApmRecord(1, 1).GetNumBlocksInPartition(), 2000u);
    // Removing the map entry leaves its number naming the HFS entry moved down.
    pm().RemoveApmRecord(1, 0);
    EXPECT_EQ(pm().GetNumBlocksInApm(1), 2000u);
    pm().RemoveApmRecord(1, 0);
    EXPECT_EQ(pm().GetNumBlocksInApm(1), 0u);
    pm().RemoveApm(1);
    pm().RemoveGpt(0);
    EXPECT_EQ(pm().GetNumPartitions(), 0u);
}

TEST_F(PartitionManagerTest, PartitionsCommand)
{
    pm().LoadLuns(0);
    std::string out;
    ASSERT_EQ(testsupport::runConsoleLine("partitions", &out), 0);
    EXPECT_EQ(out, "showing all partition tables\nhost partition data\ntotal number of partitions known 0\ndone\n");

    pm().LoadLuns(4);
    addMbr(2, 1);
    std::ostringstream os;
    os << std::hex;
    DisplayPartitions(os);
    const std::string text = os.str();
    EXPECT_EQ(text.rfind("showing all partition tables\nhost partition data\n"
                         "total number of partitions known 3\nlun 2\nnumber of user partitions 3\n"
                         "partition scheme is MBR",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.substr(text.size() - 5), "done\n");
    os.str("");
    // The command must leave the caller's stream in hex, so 10 still prints as "a".
    os << 10;
    EXPECT_EQ(os.str(), "a");
}

// A reader on another thread meets whole accessors only, while the monitor's
// side creates and deletes them.
TEST_F(PartitionManagerTest, QueriesDuringChanges)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const uint32_t n = pm().GetNumPartitions(0);
            // The reader may come between two calls of addMbr, so any count up to 3 is right, as
            // is the GPT's 128. Other values would mean a half-built accessor.
            EXPECT_TRUE(n <= 3 || n == 128) << n;
            // These results are not checked, since they depend on timing. The calls are there to
            // meet the changes on the other thread.
            pm().GetNumPartitions();
            pm().IsPartitionPresent(0, 1);
            pm().GetPartitionType(0, 1);
            pm().GetNumUserPartitions(0);
            reads.fetch_add(1);
        }
    });
    // Until the reader has met many changes, within a bound.
    for (int i = 0; i < 300 || (i < 200000 && reads.load() < 2000); ++i) {
        // Each round ends with the LUN empty, so both schemes are created afresh every time.
        addMbr(0, 1);
        pm().Remove(0);
        pm().AddGpt(0, GptHeader());
        pm().RemoveGpt(0);
    }
    // The flag must be set before the join, or the reader would loop forever and the join never
    // return.
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
