// The MBR/EBR sector view: the validity test, type codes, names and the text
// search, on sectors built byte by byte here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>

#include "hostfs/MasterBootRecord.h"

namespace {

using Sector = std::array<unsigned char, 512>;

struct Entry
{
    uint8_t sysId;
    uint32_t first;
    uint32_t count;
};

// A sector with the signature and the given entries, written at 446 + 16n.
Sector sector(std::initializer_list<Entry> entries, bool signature = true)
{
    Sector s{};
    // The filler runs through 0x31 to 0x37, so the boot code is never zero and cannot hold the
    // NTFS message by chance. Bytes 446 to 511 stay zero until the steps below fill them.
    for (size_t i = 0; i < 446; ++i)
        s[i] = static_cast<unsigned char>(0x31 + i % 7);
    unsigned n = 0;
    for (const Entry& e : entries) {
        // Entries go in by position: the third one lands at 446 + 32 = 478. At most four fit,
        // since a fifth would start at 510, on the signature.
        unsigned char* p = s.data() + 446 + 16 * n++;
        p[4] = e.sysId;
        // Shifting the bytes out makes the table little-endian whatever the host's byte order:
        // 2048 (0x800) is stored as 00 08 00 00.
        for (unsigned b = 0; b < 4; ++b) {
            p[8 + b] = static_cast<unsigned char>(e.first >> (8 * b));
            p[12 + b] = static_cast<unsigned char>(e.count >> (8 * b));
        }
    }
    if (signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

MasterBootRecord view(const Sector& s)
{
    MasterBootRecord m;
    // Copying the bytes avoids the alignment and aliasing trouble of a cast. The view is then
    // independent of the array, so a test may change its sector afterwards. The record must be no
    // larger than a sector.
    std::memcpy(&m, s.data(), sizeof m);
    return m;
}

// Holds a slot empty so that later entries keep their slot number. The neighbour rules depend on
// which slots are side by side.
constexpr Entry None{0, 0, 0};

TEST(MasterBootRecordTest, ValidityRules)
{
    struct Case
    {
        const char* what;
        Sector s;
        bool formatted;
    };
    Sector reversed = sector({{0x83, 2048, 100}});
    std::swap(reversed[510], reversed[511]);
    Sector ntfs = sector({{0x83, 2048, 100}});
    std::memcpy(ntfs.data() + 100, "NTLDR is compressed", 19);
    Sector ntfsAtEnd = sector({});
    // The message may reach into the table and up to the signature.
    std::memcpy(ntfsAtEnd.data() + 510 - 19, "NTLDR is compressed", 19);
    // The message lacks its last letter. Its text also forms an entry in slot 3: type 0x69, first
    // block 0x72706D6F, count 0x65737365. These add up to 0xD7E3E0D4, within 32 bits, so the table
    // rules accept it.
    Sector ntfsCut = sector({});
    std::memcpy(ntfsCut.data() + 510 - 18, "NTLDR is compresse", 18);
    // A range ends at first + count: 2048 + 100 = 2148 touches the neighbour at 2148, while a
    // count of 101 overlaps it. 0xFFFFFF00 + 0x100 is exactly 2^32 and still has a last block of
    // 0xFFFFFFFF. In 32 bits that sum would wrap to 0 and seem to lie before the neighbour, hence
    // the row with both. Descending order is refused between adjacent slots but accepted across an
    // empty one.
    const Case cases[] = {
        {"empty table", sector({}), true},
        {"no signature", sector({{0x83, 2048, 100}}, false), false},
        {"signature bytes reversed", reversed, false},
        {"NTFS message in the boot code", ntfs, false},
        {"NTFS message ending before the signature", ntfsAtEnd, false},
        {"part of the NTFS message only", ntfsCut, true},
        {"neighbours touching", sector({{0x83, 2048, 100}, {0x07, 2148, 10}}), true},
        {"neighbours overlapping by one block", sector({{0x83, 2048, 101}, {0x07, 2148, 10}}), false},
        {"descending with an empty slot between", sector({{0x83, 9000, 100}, None, {0x07, 2048, 10}}), true},
        {"descending side by side", sector({None, {0x83, 9000, 100}, {0x07, 2048, 10}}), false},
        {"last block 0xFFFFFFFF", sector({{0x83, 0xFFFFFF00u, 0x100}}), true},
        {"last block one past 32 bits", sector({{0x83, 0xFFFFFF00u, 0x101}}), false},
        {"first block 0 and no blocks", sector({{0x83, 0, 0}}), false},
        {"end at 2^32 before a neighbour", sector({{0x83, 0xFFFFFF00u, 0x100}, {0x07, 0xFFFFFFF0u, 1}}), false},
        {"protective entry", sector({{0xEE, 1, 0xFFFFFFFFu}}), true},
        {"extended entry past 32 bits", sector({{0x05, 2, 0xFFFFFFFFu}}), false},
        // A table may not claim its own block, nor two entries one start.
        {"entry at block 0", sector({{0x83, 0, 2048}}), false},
        {"extended entry at block 0", sector({None, None, {0x0F, 0, 64}}), false},
        {"same first block in slots 0 and 2", sector({{0x83, 4096, 100}, None, {0x07, 4096, 50}}), false},
        {"same first block in slots 0 and 3", sector({{0x83, 4096, 0}, None, None, {0x07, 4096, 50}}), false},
        {"same first block side by side, first empty-sized", sector({{0x83, 4096, 0}, {0x07, 4096, 50}}), false},
        {"distinct first blocks in slots 0 and 2", sector({{0x83, 4096, 100}, None, {0x07, 2048, 50}}), true},
        {"empty entries at block 0 are not compared", sector({{0x83, 2048, 100}, None, None, None}), true},
    };
    // A failed expectation does not stop the loop, so one run reports each wrong row by its text.
    for (const Case& c : cases)
        EXPECT_EQ(view(c.s).IsFormatted(), c.formatted) << c.what;
}

TEST(MasterBootRecordTest, TableCountsAndProtectiveEntry)
{
    const MasterBootRecord empty = view(sector({}));
    EXPECT_EQ(empty.GetNumPartitions(), 0u);
    EXPECT_FALSE(empty.HasGptPartition());

    const MasterBootRecord protective = view(sector({{0xEE, 1, 0xFFFFFFFFu}}));
    EXPECT_TRUE(protective.IsFormatted());
    EXPECT_TRUE(protective.HasGptPartition());
    EXPECT_EQ(protective.GetNumPartitions(), 1u);

    // The empty slot 2 does not end the count, and partition numbers here are slot numbers: the
    // entry after the gap is still number 3.
    const MasterBootRecord m = view(sector({{0x83, 2048, 100}, {0x0F, 4096, 1000}, None, {0x05, 9000, 10}}));
    EXPECT_EQ(m.GetNumPartitions(), 3u);
    EXPECT_FALSE(m.IsExtendedPartition(0));
    EXPECT_TRUE(m.IsExtendedPartition(1));
    EXPECT_FALSE(m.IsPartitionPresent(2));
    EXPECT_TRUE(m.IsExtendedPartition(3));
    EXPECT_EQ(m.GetFirstBlockOfPartition(1), 4096u);
    EXPECT_EQ(m.GetMptRecord(1).GetNumBlocksInPartition(), 1000u);
    EXPECT_EQ(m.GetSysId(3), 0x05);
}

TEST(MasterBootRecordTest, DefaultSectorHasAnEmptyTable)
{
    const MasterBootRecord m;
    const unsigned char* table = reinterpret_cast<const unsigned char*>(&m.GetMpt());
    // The table is four entries of 16 bytes. Looking at the raw bytes also covers the boot flag
    // and CHS fields, which equality leaves out.
    for (unsigned i = 0; i < 64; ++i)
        ASSERT_EQ(table[i], 0) << i;
    EXPECT_EQ(m.GetNumPartitions(), 0u);
    EXPECT_EQ(MptRecord().GetSysId(), 0);
}

TEST(MasterBootRecordTest, EqualityIgnoresBootFlagAndChs)
{
    Sector a = sector({{0x83, 2048, 100}, {0x07, 4096, 10}});
    Sector b = a;
    b[446] = 0x80;        // boot flag
    b[446 + 1] = 0x12;    // first CHS
    b[446 + 16 + 7] = 9;  // last CHS of entry 1
    EXPECT_EQ(view(a).GetMptRecord(0), view(b).GetMptRecord(0));
    EXPECT_EQ(view(a).GetMpt(), view(b).GetMpt());
    // Flips the low bit of entry 1's count, 10 to 11, to show that equality still sees the fields
    // that matter.
    b[446 + 16 + 12] ^= 1;  // a count
    EXPECT_NE(view(a).GetMpt(), view(b).GetMpt());
    EXPECT_NE(MptRecord(0x83, 1, 2), MptRecord(0x07, 1, 2));
}

TEST(MasterBootRecordTest, TypesAndNames)
{
    struct Case
    {
        uint8_t sysId;
        PartitionType type;
        const char* name;
    };
    const Case cases[] = {
        {0x00, PartitionType_None, ""},
        {0x05, PartitionType_Other, "Extended"},
        {0x0F, PartitionType_Other, "Extended"},
        {0x06, PartitionType_WinUnformatted, "Windows unformatted"},
        {0x07, PartitionType_Ntfs, "NTFS"},
        {0x0B, PartitionType_Fat32, "FAT32"},
        {0x0C, PartitionType_Fat32, "FAT32"},
        {0x42, PartitionType_Other, "Dynamic Partitioning scheme"},
        {0x83, PartitionType_LinuxData, "Linux"},
        {0xAF, PartitionType_HfsPlus, "HFS+"},
        {0xEE, PartitionType_Other, "GPT scheme"},
        {0x85, PartitionType_Other, "unknown (133)"},
    };
    for (const Case& c : cases) {
        const MptRecord r(c.sysId, 10, 10);
        std::ostringstream name;
        r.DisplaySysIdXlation(name);
        // The type is printed as an int because a uint8_t would go to the stream as a character.
        EXPECT_EQ(r.GetPartitionType(), c.type) << int(c.sysId);
        EXPECT_EQ(name.str(), c.name) << int(c.sysId);
        EXPECT_EQ(r.IsExtended(), c.sysId == 0x05 || c.sysId == 0x0F) << int(c.sysId);
    }
    // The number of an unknown type follows the stream's base: 133 in decimal, 85 in hex.
    std::ostringstream hexName;
    hexName << std::hex;
    MptRecord(0x85, 1, 1).DisplaySysIdXlation(hexName);
    EXPECT_EQ(hexName.str(), "unknown (85)");
}

TEST(MasterBootRecordTest, EntryDump)
{
    std::ostringstream os;
    MptRecord(0x85, 0x800, 100).Dump(os);
    EXPECT_EQ(os.str(),
              "bootflag                  0           0\n"
              "sys id                 0x85         133    unknown (133)\n"
              "start block           0x800        2048\n"
              "num blocks             0x64         100\n");
    std::ostringstream table;
    // With a single entry in use the dump still goes through to partition 3, so empty slots are
    // listed too.
    view(sector({{0x83, 1, 1}})).Dump(table, false);
    EXPECT_EQ(table.str().rfind("partition 0:\n", 0), 0u);
    EXPECT_NE(table.str().find("partition 3:\n"), std::string::npos);
}

TEST(MasterBootRecordTest, MemStrBounds)
{
    // The array's size includes the terminating zero, so len is 30. The first try matches nine
    // characters from 2 and fails at 11, which is where the real match starts: a search resuming
    // after the mismatch would miss it.
    const char text[] = "xxNTLDR is NTLDR is compressed";
    const unsigned len = sizeof text - 1;
    // After a partial match nine characters long.
    EXPECT_EQ(MemStr(text, "NTLDR is compressed", len), text + 11);
    // Ending on the range's last byte.
    EXPECT_EQ(MemStr(text, "compressed", len), text + len - 10);
    // One byte short of it: no match, and nothing past the range is read.
    EXPECT_EQ(MemStr(text, "compressed", len - 1), nullptr);
    EXPECT_EQ(MemStr(text, "x", 0), nullptr);
    EXPECT_EQ(MemStr(text, "absent", len), nullptr);
}

}  // namespace
