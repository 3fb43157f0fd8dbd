// Partition tables made by the host's own tools on image files, read into the
// manager block by block; and a GPT built here, checked by the host's tool.
// Each case skips itself where its tool is not installed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HostTools.h"
#include "hostfs/PartitionManager.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"

namespace {

// The rest of the first line of text that holds key, after the key; "" when none does.
std::string after(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    // When no newline follows the key, find gives npos, and npos - from is still at least as long
    // as what remains, so substr runs to the end of the text.
    return text.substr(from, text.find('\n', from) - from);
}

// The MBR of block 0 and the EBR chain of its extended partition, as the pack
// load reads them: the primaries in table order, then one table per EBR.
// ebrs gets the block of each EBR.
void loadMbr(const Image& image, uint32_t lun, std::vector<uint64_t>& ebrs)
{
    PartitionManager& pm = *PartitionManager::GetInstance();
    const auto mbr = image.read<MasterBootRecord>(0);
    ASSERT_TRUE(mbr.IsFormatted());
    pm.AddMpt(lun, mbr.GetMpt());
    uint32_t held = 0;
    uint64_t extendedStart = 0;
    for (unsigned n = 0; n < Mpt::NumRecords; ++n) {
        if (!mbr.IsPartitionPresent(n))
            continue;
        if (mbr.IsExtendedPartition(n))
            extendedStart = mbr.GetFirstBlockOfPartition(n);
        // The extended entry is handed over like the others, so held counts used slots and an
        // empty slot leaves no gap: slots 0, 1 and 3 in use would become records 0, 1 and 2.
        pm.AddPriMptRecord(lun, held++, mbr.GetMptRecord(n));
    }
    // Zero doubles as "no extended entry found", since block 0 holds the MBR itself and cannot
    // start a partition.
    ASSERT_NE(extendedStart, 0u);
    uint64_t ebrLba = extendedStart;
    // The bound ends a chain that links back to itself; 64 tables without a last one reach the
    // FAIL below.
    for (uint32_t k = 0; k < 64; ++k) {
        const auto ebr = image.read<MasterBootRecord>(ebrLba);
        ASSERT_TRUE(ebr.IsFormatted()) << "EBR at " << ebrLba;
        ebrs.push_back(ebrLba);
        pm.AddLogMpt(lun, ebr.GetMpt(), k);
        // Entry 0 of an EBR describes its logical partition and entry 1 links to the next EBR, so
        // a table without that link is the last.
        if (!ebr.IsExtendedPartition(1))
            return;
        // Links count from the start of the extended partition, not from the EBR that holds them:
        // with the extended partition at 10240, a link of 10240 leads to block 20480 from
        // whichever EBR it is read.
        ebrLba = extendedStart + ebr.GetFirstBlockOfPartition(1);
    }
    FAIL() << "EBR chain too long";
}

class HostToolTablesTest : public ::testing::Test
{
protected:
    // The manager is reached through GetInstance and outlives a case, so each case loads two LUNs
    // for itself: the MBR case uses LUN 1, the GPT read-back LUN 0.
    void SetUp() override { PartitionManager::GetInstance()->LoadLuns(2); }
    void TearDown() override { PartitionManager::GetInstance()->LoadLuns(0); }
};

TEST_F(HostToolTablesTest, SfdiskChainNumbersAsTheHostDoes)
{
    if (!haveTool("sfdisk"))
        GTEST_SKIP() << "sfdisk (package fdisk) is not installed";
    Image image("mbr.img", 64ull << 20);
    const std::string& p = image.path();
    // P0, P1 extended with three logical partitions, P2 in slot 2.
    const std::string script = "label: dos\nunit: sectors\n\n" + p + "1 : start=2048, size=8192, type=83\n" + p +
                               "2 : start=10240, size=65536, type=5\n" + p +
                               "3 : start=77824, size=16384, type=7\n" + p +
                               "5 : start=12288, size=8192, type=83\n" + p +
                               "6 : start=22528, size=6144, type=c\n" + p +
                               "7 : start=32768, size=16384, type=7\n";
    ASSERT_EQ(sfdisk(p, script), "");
    const auto tool = sfdiskDump(run("sfdisk -d '" + p + "'"));
    // Six lines against the manager's five partitions below: sfdisk lists the extended partition
    // as number 2, and hostNumber leaves it out.
    ASSERT_EQ(tool.size(), 6u);

    std::vector<uint64_t> ebrs;
    ASSERT_NO_FATAL_FAILURE(loadMbr(image, 1, ebrs));
    ASSERT_EQ(ebrs.size(), 3u);
    PartitionManager& pm = *PartitionManager::GetInstance();
    // Our numbers 0, 1-3, 4 are the host's 1, 5-7, 3.
    const int hostNumber[] = {1, 5, 6, 7, 3};
    ASSERT_EQ(pm.GetNumPartitions(1), 5u);
    for (uint32_t n = 0; n < 5; ++n) {
        const ToolPartition& t = tool.at(hostNumber[n]);
        EXPECT_EQ(pm.GetFirstBlockOfPartition(1, n), t.start) << n;
        EXPECT_EQ(pm.GetNumBlocksInPartition(1, n), t.size) << n;
    }
    EXPECT_EQ(pm.GetPartitionType(1, 2), PartitionType_Fat32);
    EXPECT_EQ(pm.GetPartitionType(1, 4), PartitionType_Ntfs);

    std::string out;
    ASSERT_EQ(testsupport::runConsoleLine("partitions", &out), 0);
    const auto lines = testsupport::lines(out);
    std::vector<std::string> kinds;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "listing pri partitions --------------")
            break;
        // "partition N is primary", then the entry: boot flag, sys id, start, count.
        const auto w = words(lines[i]);
        if (w.size() != 4 || w[0] != "partition" || w[2] != "is")
            continue;
        const uint32_t n = uint32_t(std::stoul(w[1]));
        // kinds grows by one per accepted entry, so its size is the number expected next; a gap, a
        // repeat or a wrong order in the listing stops the case here.
        ASSERT_EQ(n, kinds.size());
        kinds.push_back(w[3]);
        ASSERT_LT(i + 4, lines.size());
        const auto start = words(lines[i + 3]);
        const auto count = words(lines[i + 4]);
        // Four words each: two of label, then the value in hex and again in decimal. The count is
        // checked in both forms, the start in decimal.
        ASSERT_EQ(start.size(), 4u) << lines[i + 3];
        ASSERT_EQ(count.size(), 4u) << lines[i + 4];
        ASSERT_EQ(start[0] + " " + start[1], "start block");
        ASSERT_EQ(count[0] + " " + count[1], "num blocks");
        EXPECT_EQ(std::stoull(count[3]), tool.at(hostNumber[n]).size) << n;
        EXPECT_EQ(std::stoull(count[2], nullptr, 16), tool.at(hostNumber[n]).size) << n;
        // A logical entry holds its start relative to its own EBR.
        const uint64_t ebr = n >= 1 && n <= 3 ? ebrs[n - 1] : 0;
        // For partition 1 the EBR is the extended partition's first block, 10240, so the listing
        // has to show 2048 to give the host's 12288. Primaries add 0, as their starts are already
        // absolute.
        EXPECT_EQ(std::stoull(start[3]) + ebr, tool.at(hostNumber[n]).start) << n;
    }
    // The extended partition has no entry of its own here; its three logical partitions stand
    // between the two primaries.
    EXPECT_EQ(kinds, (std::vector<std::string>{"primary", "logical", "logical", "logical", "primary"})) << out;
    EXPECT_NE(out.find("lun 1\nnumber of user partitions 3\n"), std::string::npos) << out;
}

std::string upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string text(const Guid& g)
{
    std::ostringstream s;
    s << g;
    // sgdisk prints GUIDs in capitals, so ours are raised to the same case before they are
    // compared as text.
    return upper(s.str());
}

TEST_F(HostToolTablesTest, BuiltGptPassesSgdiskVerify)
{
    if (!haveTool("sgdisk"))
        GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
    // The image holds 0x400000 blocks, 2 GiB, with the secondary header in the last one.
    constexpr uint64_t lastLba = 0x3FFFFF;
    Image image("gpt.img", (lastLba + 1) * 512);

    MasterBootRecord protective;
    std::memset(static_cast<void*>(&protective), 0, sizeof protective);
    // The protective entry starts at block 1 and counts lastLba blocks, so it covers the whole
    // image except the MBR's own block.
    protective.GetMptRecord(0) = MptRecord(MptRecord::SysIdGptProtective, 1, uint32_t(lastLba));
    protective.signature[0] = 0x55;
    protective.signature[1] = 0xAA;
    ASSERT_TRUE(protective.IsFormatted());

    std::vector<unsigned char> entries(GptHeader::ExpectedNumRecords * sizeof(GptRecord), 0);
    const GptRecord entry(GptRecord::CommonDataGuid, 40, 40 + 2 * 2048 - 1, u"basic data");
    // The entry goes into the array before the header is built from it, because a GPT header
    // carries a checksum of the entries; an entry added later would not match it.
    ASSERT_EQ(entry.BuildGuidSector(entries.data(), 128), StatusCode::Success);
    const GptHeader primary(lastLba, entries.data(), entries.size());
    GptHeader secondary;
    secondary.ConstructSecondaryHeader(primary);
    unsigned char sector[512];

    image.write(0, &protective, 512);
    ASSERT_EQ(primary.BuildHeaderSector(sector, sizeof sector), StatusCode::Success);
    image.write(1, sector, 512);
    image.write(2, entries.data(), entries.size());
    // The second copy of the array lies right below the secondary header: 128 entries of 128 bytes
    // fill 32 blocks, lastLba - 32 to lastLba - 1.
    image.write(lastLba - 32, entries.data(), entries.size());
    ASSERT_EQ(secondary.BuildHeaderSector(sector, sizeof sector), StatusCode::Success);
    image.write(lastLba, sector, 512);

    const std::string verify = run("sgdisk -v '" + image.path() + "'");
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    const std::string listing = run("sgdisk -p '" + image.path() + "'");
    bool listed = false;
    // Start 40 plus 4096 blocks, 2 MiB, ends at 4135. The line is compared word by word, so column
    // widths do not matter, and the name counts as two words.
    for (const std::string& l : testsupport::lines(listing))
        listed = listed || words(l) == std::vector<std::string>{"1", "40", "4135", "2.0", "MiB", "0700", "basic", "data"};
    EXPECT_TRUE(listed) << listing;
    EXPECT_NE(listing.find("Disk identifier (GUID): " + text(primary.diskGuid)), std::string::npos) << listing;
}

TEST_F(HostToolTablesTest, SgdiskTableReadBackMatchesItsInfo)
{
    if (!haveTool("sgdisk"))
        GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
    Image image("sg.img", 64ull << 20);
    const std::string made = run("sgdisk -n 1:2048:+8M -t 1:0700 -c 1:'data one' -n 2:0:+4M -t 2:af00 -c 2:mac "
                                 "-n 3:0:+1M -t 3:ef00 '" + image.path() + "'");
    ASSERT_EQ(made.find("(exit"), std::string::npos) << made;

    PartitionManager& pm = *PartitionManager::GetInstance();
    const auto header = image.read<GptHeader>(1);
    ASSERT_TRUE(header.IsFormatted());
    // The header goes in first: the loop below asks the manager how many blocks of entries the
    // LUN's GPT has.
    pm.AddGpt(0, header);
    struct Block
    {
        GptRecord records[4];
    };
    // The entry array starts at block 2, behind the MBR and the header. Its blocks are handed over
    // one at a time, four entries each, with unused entries skipped.
    for (uint64_t lba = 2; lba < 2 + pm.GetNumBlocksInGpt(0); ++lba) {
        const Block b = image.read<Block>(lba);
        for (unsigned n = 0; n < 4; ++n)
            if (!b.records[n].IsNullPartition())
                pm.AddGptRecord(0, GptHeader::GetPartitionNum(lba, n), b.records[n]);
    }
    EXPECT_EQ(pm.GetNumUserPartitions(0), 2u);  // the EFI system partition is not the user's

    const PartitionType types[] = {PartitionType_LinuxData, PartitionType_HfsPlus, PartitionType_Other};
    for (uint32_t n = 0; n < 3; ++n) {
        // sgdisk counts partitions from 1 and the manager from 0.
        const std::string info = run("sgdisk -i " + std::to_string(n + 1) + " '" + image.path() + "'");
        // The tool puts a description behind the type GUID, so only the 36 characters of the GUID
        // are kept.
        const std::string code = after(info, "Partition GUID code: ").substr(0, 36);
        const std::string unique = after(info, "Partition unique GUID: ");
        const std::string first = after(info, "First sector: ");
        const std::string size = after(info, "Partition size: ");
        const std::string quoted = after(info, "Partition name: '");
        ASSERT_EQ(code.size(), 36u) << info;
        ASSERT_EQ(unique.size(), 36u) << info;
        ASSERT_FALSE(first.empty() || size.empty() || quoted.empty()) << info;
        // Cutting at the last quote drops the closing one and would keep a quote inside the name.
        const std::string name = quoted.substr(0, quoted.rfind('\''));

        ASSERT_TRUE(pm.IsPartitionPresent(0, n)) << n;
        const GptRecord& r = pm.GetGptRecord(0, n);
        EXPECT_EQ(text(r.type), code) << n;
        EXPECT_EQ(text(r.unique), unique) << n;
        EXPECT_EQ(pm.GetFirstBlockOfPartition(0, n), std::stoull(first)) << n;
        // stoull stops at the first character that is not a digit, so the words behind the number
        // are ignored; the 8 MiB partition has to give 16384 blocks.
        EXPECT_EQ(pm.GetNumBlocksInPartition(0, n), std::stoull(size)) << n;
        EXPECT_EQ(pm.GetPartitionType(0, n), types[n]) << n;
        std::string ours;
        for (unsigned i = 0; i < GptRecord::NameUnits && r.GetNameUnit(i) != 0; ++i)
            ours += char(r.GetNameUnit(i));
        // Narrowing each name unit to char loses nothing here, as the names given to sgdisk are
        // plain ASCII.
        EXPECT_EQ(ours, name) << n;
    }
}

}  // namespace
