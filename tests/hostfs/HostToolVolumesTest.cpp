// Volumes made by the host's own formatting tools on image files: the
// geometry read here is checked against what the tools' checkers report.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostTools.h"
#include "VolumeFixtures.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/FatBlockParser.h"
#include "hostfs/Mft.h"
#include "hostfs/PartitionBootSector.h"
#include "support/ConsoleText.h"

namespace {

// The length is in bytes and set at run time, unlike Image::read, which takes it from a type.
// Whatever the file does not supply stays zero.
std::vector<uint8_t> readBlocks(const Image& image, uint64_t lba, uint32_t bytes)
{
    std::vector<uint8_t> data(bytes, 0);
    std::ifstream in(image.path(), std::ios::binary);
    in.seekg(std::streamoff(lba * 512));
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(bytes));
    return data;
}

// The pattern needs one capture group, which holds the number. Base 0 also accepts hex with 0x.
// Without a match the result is all ones, which no real sector number equals, so the caller's
// comparison fails.
uint64_t number(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return ~uint64_t(0);
    return std::stoull(m[1], nullptr, 0);
}

// The seeded chains the test writes into the first FAT: runs of busy entries
// (a chain, ended by 0x0FFFFFFF) and of free ones.
std::vector<uint32_t> fatPattern(uint32_t entries, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> fat(entries, 0);
    // The first two entries are reserved and stand for no cluster; being nonzero, they are not
    // taken for free ones.
    fat[0] = 0x0FFFFFF8;
    fat[1] = 0x0FFFFFFF;
    uint32_t e = 2;
    while (e < entries) {
        const uint32_t len = 1 + rng() % 40;
        const bool busy = rng() % 2 == 0;
        // A busy run of three from entry 10 holds 11, 12 and 0x0FFFFFFF. A run cut short by the
        // end of the table keeps a nonzero last entry and so still counts as busy. Two free runs
        // may follow each other and form one longer run.
        for (uint32_t i = 0; i < len && e < entries; ++i, ++e)
            fat[e] = busy ? (i + 1 == len ? 0x0FFFFFFF : e + 1) : 0;
    }
    return fat;
}

TEST(HostToolVolumes, Fat32FirstClusterAndFreeRuns)
{
    if (!haveTool("mkfs.vfat") || !haveTool("fsck.vfat"))
        GTEST_SKIP() << "dosfstools not installed";
    // Clusters of 512 bytes, 4 KiB and 32 KiB; the value also seeds the pattern, so each size gets
    // a different but repeatable FAT.
    for (unsigned spc : {1u, 8u, 64u}) {
        Image image("fat32.img", 200ull << 20);
        ASSERT_EQ(run("mkfs.vfat -F 32 -s " + std::to_string(spc) + " " + image.path()).find("(exit"), std::string::npos);
        const std::string fsck = run("fsck.vfat -v -n " + image.path());
        const auto boot = image.read<Fat32PartitionBootSector>(0);
        ASSERT_TRUE(boot.IsVolume()) << spc;
        EXPECT_EQ(boot.GetNumBlocksPerCluster(), spc);
        EXPECT_EQ(boot.GetBlockOffsetOfFirstCluster(), number(fsck, R"(Data area starts at byte \d+ \(sector (\d+)\))")) << fsck;
        // With a partition start of 0 the result is relative to the volume, as the sectors fsck
        // prints are.
        EXPECT_EQ(boot.GetFirstLbaOfFat(0, 0), number(fsck, R"(First FAT starts at byte \d+ \(sector (\d+)\))"));

        // A volume at LBA 2048 of its LUN, its first FAT filled by the test.
        const uint64_t partitionStart = 2048;
        const uint32_t fatBlocks = boot.GetNumBlocksPerFat();
        // A FAT32 entry takes four bytes, so each 512-byte block holds 128. The pattern stays in
        // memory and reaches the parser through bytes; the image is not changed.
        const std::vector<uint32_t> fat = fatPattern(fatBlocks * 128, spc);
        std::vector<uint8_t> bytes(fat.size() * 4);
        for (size_t i = 0; i < fat.size(); ++i)
            fixtures::putLe(bytes.data() + 4 * i, fat[i], 4);
        Fat32BlockParser parser;
        LbaRangesList map;
        map.push_back(LbaRange(boot.GetFirstLbaOfFat(partitionStart, 0), fatBlocks));
        const uint64_t firstCluster = partitionStart + boot.GetBlockOffsetOfFirstCluster();
        // The parser turns a unit into an LBA from these values, so they are set before the first
        // block is handed over.
        parser.SetParamsForLbaCalculation(firstCluster, map, spc);
        std::set<uint32_t> found;
        for (uint32_t b = 0; b < fatBlocks; ++b) {
            const uint64_t lba = map.begin()->start + b;
            parser.SetAllocBlockAddr(lba, bytes.data() + 512 * b);
            uint32_t unit = 0, start = 0, length = 0;
            while (unit < 128) {
                parser.GetNextFreeUnitRun(unit, 0, 1, 0, 128, 128, start, length);
                // A length of zero says that no free unit is left in this block.
                if (length == 0)
                    break;
                for (uint32_t u = start; u < start + length; ++u) {
                    // Units are numbered within their block, so b * 128 makes them cluster
                    // numbers: unit 5 of block 2 is cluster 261.
                    found.insert(b * 128 + u);
                    // Data clusters are numbered from 2. With 8 blocks per cluster, unit 0 of FAT
                    // block 1 is cluster 128 and lies 126 * 8 = 1008 blocks behind the first
                    // cluster.
                    ASSERT_EQ(parser.GetLBAFromBlockAndAun(lba, u),
                              partitionStart + boot.GetBlockOffsetOfFirstCluster() + uint64_t(spc) * (b * 128 + u - 2));
                }
                // The search goes on behind the run just found; as that run was not empty, the
                // loop moves forward each time.
                unit = start + length;
            }
        }
        std::set<uint32_t> zero;
        for (uint32_t c = 2; c < fat.size(); ++c)
            if (fat[c] == 0)
                zero.insert(c);
        // Comparing clusters instead of runs makes it irrelevant that a free run crossing a block
        // boundary is found in two pieces.
        EXPECT_EQ(found, zero) << spc;
    }
}

struct Ext2Case
{
    const char* tool;
    const char* options;
};

// "Group N: ..." sections of dumpe2fs: the bitmap block, the free count and list.
struct DumpGroup
{
    // Counted in file-system blocks, as dumpe2fs prints it, not in 512-byte blocks.
    uint64_t bitmap = 0;
    uint64_t freeCount = 0;
    std::set<uint64_t> freeBlocks;
};

std::vector<DumpGroup> dumpe2fsGroups(const std::string& text)
{
    std::vector<DumpGroup> groups;
    // The count and list patterns demand leading blanks, which keeps them to the indented lines
    // inside a group. Lines before the first group are skipped in any case, so a group's index in
    // the result is its position in the dump.
    const std::regex bitmap(R"(Block bitmap at (\d+))"), count(R"(^\s+(\d+) free blocks)"), list(R"(^\s+Free blocks: (.*)$)");
    for (const std::string& l : testsupport::lines(text)) {
        std::smatch m;
        if (l.rfind("Group ", 0) == 0)
            groups.emplace_back();
        else if (groups.empty())
            continue;
        else if (std::regex_search(l, m, bitmap))
            groups.back().bitmap = std::stoull(m[1]);
        else if (std::regex_search(l, m, count))
            groups.back().freeCount = std::stoull(m[1]);
        else if (std::regex_search(l, m, list)) {
            std::stringstream ranges(m[1].str());
            std::string r;
            while (std::getline(ranges, r, ',')) {
                // A group without free blocks has an empty list, and stoull would throw on a piece
                // without digits.
                if (r.find_first_of("0123456789") == std::string::npos)
                    continue;
                const size_t dash = r.find('-');
                // stoull skips the blank after a comma and stops at the dash: " 100-103" gives 100
                // here and 103 from the part behind the dash, and both ends belong to the range.
                const uint64_t a = std::stoull(r);
                const uint64_t b = dash == std::string::npos ? a : std::stoull(r.substr(dash + 1));
                for (uint64_t x = a; x <= b; ++x)
                    groups.back().freeBlocks.insert(x);
            }
        }
    }
    return groups;
}

TEST(HostToolVolumes, Ext2BitmapsAndFreeBlocksAsTheToolsReport)
{
    if (!haveTool("mkfs.ext2") || !haveTool("dumpe2fs") || !haveTool("debugfs"))
        GTEST_SKIP() << "e2fsprogs not installed";
    // At 96 MiB, 1 KiB blocks give twelve groups of 8192 and 4 KiB blocks just one, so the last
    // case sets 8192 blocks per group to get three groups with large blocks too.
    const Ext2Case cases[] = {
        {"mkfs.ext2", "-b 1024"}, {"mkfs.ext2", "-b 4096"}, {"mkfs.ext3", "-b 1024"}, {"mkfs.ext3", "-b 4096"},
        {"mkfs.ext2", "-b 4096 -g 8192"},
    };
    for (const Ext2Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.options);
        Image image("ext.img", 96ull << 20);
        ASSERT_EQ(run(std::string(c.tool) + " -q -F " + c.options + " " + image.path()).find("(exit"), std::string::npos);
        // Files written and some removed again, so the maps are not as made.
        const std::string content = image.path() + ".data";
        std::ofstream(content) << std::string(300000, 'x');
        std::string script;
        for (int i = 0; i < 12; ++i)
            script += "write " + content + " f" + std::to_string(i) + "\n";
        // Files 0, 3, 6 and 9 go again, which leaves holes between the eight that stay.
        for (int i = 0; i < 12; i += 3)
            script += "rm f" + std::to_string(i) + "\n";
        const std::string scriptPath = image.path() + ".cmd";
        std::ofstream(scriptPath) << script;
        run("debugfs -w -f " + scriptPath + " " + image.path());
        std::filesystem::remove(content);
        std::filesystem::remove(scriptPath);

        // The dump is taken after the changes, so the tool and the parser describe the same state
        // of the image.
        const std::vector<DumpGroup> groups = dumpe2fsGroups(run("dumpe2fs " + image.path()));
        const auto sb = image.read<Ext2SuperBlock>(Ext2SuperBlock::BlockOffsetIntoVolume);
        ASSERT_TRUE(sb.IsValid());
        ASSERT_EQ(groups.size(), sb.GetNumGroups());
        // The volume lies at LBA 4096 of its LUN.
        const uint64_t volumeStart = 4096;
        // The locator asks for LBAs of the LUN, while the image begins with the volume, so the
        // reader takes volumeStart off again. The image is captured by reference and has to
        // outlive the locator.
        const Ext2BitmapLocator locator(0, volumeStart, sb, [&](uint32_t, uint64_t lba, uint8_t* data, uint32_t n) {
            const std::vector<uint8_t> d = readBlocks(image, lba - volumeStart, n);
            std::copy(d.begin(), d.end(), data);
            return StatusCode::Success;
        });
        const uint32_t bpfs = sb.GetNumBlocksInAllocBlock();
        Ext2BitmapBlockParser parser;
        // Bit 0 of the first bitmap is not always the volume's first block: ext2 starts group 0 at
        // block 1 when blocks are 1 KiB, and at block 0 when they are larger.
        parser.SetParamsForLbaCalculation(volumeStart + sb.GetBlockOffsetOfFirstAllocBlock(), bpfs, locator);
        for (uint32_t g = 0; g < groups.size(); ++g) {
            const uint64_t lba = locator.GetLba(uint64_t(g) * bpfs);
            // The locator is indexed in 512-byte blocks over all bitmaps in group order, and a
            // bitmap fills one file-system block: with 4 KiB blocks, group 1 begins at index 8.
            ASSERT_EQ(lba, volumeStart + groups[g].bitmap * bpfs) << "group " << g;
            LbaRange part;
            EXPECT_TRUE(locator.IsBitmap(LbaRange(lba, 1), part));
            const std::vector<uint8_t> bitmap = readBlocks(image, lba - volumeStart, bpfs * 512);
            parser.SetAllocBlockAddr(lba, bitmap.data());
            std::set<uint64_t> found;
            uint32_t unit = 0, start = 0, length = 0;
            // A 512-byte block holds 4096 bits, so a 4 KiB bitmap has 32768. With 8192 blocks per
            // group only the first quarter stands for blocks, and the comparison below holds only
            // if nothing behind it is reported as free.
            const uint32_t end = bpfs * 4096;
            while (unit < end) {
                parser.GetNextFreeUnitRun(unit, 0, 1, 0, end, end, start, length);
                if (length == 0)
                    break;
                for (uint32_t u = start; u < start + length; ++u) {
                    // The unit counts through the whole bitmap, but the call wants one 512-byte
                    // block and a bit in it: unit 5000 is bit 904 of the second block.
                    const uint64_t at = parser.GetLBAFromBlockAndAun(lba + u / 4096, u % 4096);
                    found.insert((at - volumeStart) / bpfs);
                }
                unit = start + length;
            }
            EXPECT_EQ(found.size(), groups[g].freeCount) << "group " << g;
            EXPECT_EQ(found, groups[g].freeBlocks) << "group " << g;
        }
    }
}

// "0x0  0x807  0x1" rows under "Runlist:" of ntfsinfo.
std::vector<std::pair<uint64_t, uint64_t>> ntfsRuns(const std::string& text)
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // The columns are the run's first cluster within the file, its cluster on the volume and its
    // length; the last two are captured.
    const std::regex row(R"(^\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s*$)");
    // Rows count only directly below a "Runlist:" line; the first line of another form ends the
    // list, so similar rows elsewhere are not taken for runs.
    bool inList = false;
    for (const std::string& l : testsupport::lines(text)) {
        std::smatch m;
        if (l.find("Runlist:") != std::string::npos)
            inList = true;
        else if (inList && std::regex_search(l, m, row))
            runs.emplace_back(std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16));
        else
            inList = false;
    }
    return runs;
}

uint32_t le(const uint8_t* p, unsigned n)
{
    uint32_t v = 0;
    // Goes from the highest byte down, so bytes 07 08 give 0x0807. The result has room for at most
    // four bytes.
    for (unsigned i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// The record with the attribute before the data attribute grown, so that the
// run list ends on byte 511; then protected by the update sequence.
BitmapRecord runListAtSectorEnd(const BitmapRecord& r)
{
    // Bytes 20-21 of the record hold the offset of its first attribute, and each attribute has its
    // type at 0 and its length at 4. The walk relies on the record having a data attribute with
    // another one before it, as that one is stretched below.
    unsigned previous = 0, at = le(r.bytes + 20, 2);
    while (le(r.bytes + at, 4) != 0x80) {
        previous = at;
        at += le(r.bytes + at + 4, 4);
    }
    const unsigned list = at + le(r.bytes + at + 32, 2);
    unsigned end = list;
    // The low half of a run's first byte is the size of its length field, the high half that of
    // its offset field: 0x21 means 1 + 1 + 2 = 4 bytes. A zero byte ends the list, and end is left
    // on it.
    while (r.bytes[end] & 0x0F)
        end += 1 + (r.bytes[end] & 0x0F) + (r.bytes[end] >> 4);
    const unsigned shift = 512 - end;
    // With two bytes or more, both 510 and 511 belong to the run list, so a reader that does not
    // put the saved bytes back gets wrong runs.
    EXPECT_GE(end - list, 2u);
    BitmapRecord m = r;
    std::memset(m.bytes + at, 0, 512 - at);
    std::memcpy(m.bytes + at + shift, r.bytes + at, end - at);
    // Attributes are found by adding up lengths, so the one before has to grow by the same shift
    // to lead to the data attribute's new place.
    fixtures::putLe(m.bytes + previous + 4, le(r.bytes + previous + 4, 4) + shift, 4);
    fixtures::putLe(m.bytes + 24, 1024, 4);
    const unsigned usa = le(m.bytes + 4, 2);
    // The update sequence array starts with the sequence number, followed by the saved last two
    // bytes of each sector. They are saved here before the number overwrites them.
    m.bytes[usa + 2] = m.bytes[510];
    m.bytes[usa + 3] = m.bytes[511];
    m.bytes[510] = r.bytes[usa];
    m.bytes[511] = r.bytes[usa + 1];
    return m;
}

TEST(HostToolVolumes, NtfsBitmapRecordAsTheToolReports)
{
    if (!haveTool("mkntfs") || !haveTool("ntfsinfo"))
        GTEST_SKIP() << "ntfs-3g not installed";
    for (unsigned cluster : {512u, 4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        Image image("ntfs.img", 96ull << 20);
        ASSERT_EQ(run("mkntfs -F -Q -c " + std::to_string(cluster) + " " + image.path()).find("(exit"), std::string::npos);
        const auto boot = image.read<NtfsPartitionBootSector>(0);
        ASSERT_TRUE(boot.IsFormatted());
        const uint32_t spc = boot.GetNumBlocksPerCluster();
        EXPECT_EQ(spc, cluster / 512);
        const auto record = image.read<BitmapRecord>(Mft::GetStartingBlockOfBitmapRecord(boot.GetStartingBlockForMFT()));
        EXPECT_TRUE(record.IsBitmapRecord());
        const uint64_t partitionStart = 2048;
        LbaRangesList want;
        // ntfsinfo counts clusters from the start of the volume: with 4 KiB clusters, a run of one
        // cluster at 0x807 becomes 8 blocks at 2048 + 2055 * 8 = 18488.
        for (const auto& [lcn, length] : ntfsRuns(run("ntfsinfo -v -F '$Bitmap' " + image.path())))
            want.push_back(LbaRange(partitionStart + lcn * spc, length * spc));
        // Without this, a tool output that yields no rows would match a parser that finds no runs.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(record.GetBlocksOfBitmap(spc, partitionStart), want);
        // The same record with its run list moved to end on byte 511, as the
        // host stores it: the sequence number in 510-511, their bytes saved.
        const BitmapRecord moved = runListAtSectorEnd(record);
        // Makes sure the move changed the first sector; otherwise the next check would only repeat
        // the one above.
        EXPECT_NE(std::memcmp(moved.bytes, record.bytes, 512), 0);
        EXPECT_EQ(moved.GetBlocksOfBitmap(spc, partitionStart), want);
    }
}

}  // namespace
