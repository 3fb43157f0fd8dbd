// Apple partition map records built here byte by byte (big-endian): the
// signatures, status bits, type classification and the free-space builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "hostfs/ApplePartitionMap.h"
#include "support/ConsoleText.h"

namespace {

// Stores the most significant byte first whatever the host's byte order: 64 becomes 00 00 00 40.
void putBe32(unsigned char* p, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A map entry as a host writes it; type may fill the whole field.
ApmRecord entry(const char* type, uint32_t start, uint32_t count, uint32_t status = 3, uint32_t mapBlocks = 63,
                const char* name = "disk")
{
    // Bytes not set below keep this pattern, so a method that counts on zeros in unused fields, or
    // reads past a field, gives a wrong result.
    unsigned char s[512];
    for (unsigned i = 0; i < 512; ++i)
        s[i] = static_cast<unsigned char>(i * 7);
    std::memcpy(s, "PM\0\0", 4);
    putBe32(s + 4, mapBlocks);
    putBe32(s + 8, start);
    putBe32(s + 12, count);
    // Clears the name and type fields, 32 bytes each, so shorter strings end in zeros. The name is
    // copied at its full length and must fit in 32 characters.
    std::memset(s + 16, 0, 64);
    std::memcpy(s + 16, name, std::strlen(name));
    // A type of 32 characters leaves no terminator. The byte after it, at 80, is 80 * 7 mod 256 =
    // 48, a printable '0', so reading too far would show up in the printed type.
    std::memcpy(s + 48, type, std::min<size_t>(std::strlen(type), 32));
    putBe32(s + 88, status);
    ApmRecord r;
    std::memcpy(&r, s, sizeof r);
    return r;
}

TEST(ApplePartitionMapTest, Signatures)
{
    struct Case
    {
        const char* bytes;
        bool descriptor;
        bool entry;
    };
    // Both signatures depend on case and byte order, and neither record accepts the other's.
    const Case cases[] = {{"ER", true, false}, {"er", false, false}, {"RE", false, false},
                          {"PM", false, true}, {"pm", false, false}, {"\0\0", false, false}};
    for (const Case& c : cases) {
        unsigned char block[512];
        // The rest of the block is filler, so the first two bytes alone must decide.
        std::memset(block, 0xA5, sizeof block);
        std::memcpy(block, c.bytes, 2);
        AppleDeviceDescriptor d;
        ApmRecord r;
        std::memcpy(&d, block, 512);
        std::memcpy(&r, block, 512);
        EXPECT_EQ(d.IsFormatted(), c.descriptor) << c.bytes;
        EXPECT_EQ(r.IsFormatted(), c.entry) << c.bytes;
    }
}

TEST(ApplePartitionMapTest, StatusBits)
{
    struct Case
    {
        uint32_t status;
        bool valid, allocated, inUse;
    };
    // 0x03000000 is 3 with its bytes reversed; that it sets no flag shows that the field is read
    // as big-endian. 0x37 has further bits set, which must not disturb the three tested.
    const Case cases[] = {{0x00000003, true, true, false}, {0x03000000, false, false, false},
                          {0x00000004, false, false, true}, {0x00000037, true, true, true}};
    for (const Case& c : cases) {
        const ApmRecord r = entry("Apple_HFS", 64, 100, c.status);
        EXPECT_EQ(r.IsValidEntry(), c.valid) << std::hex << c.status;
        EXPECT_EQ(r.IsPartitionAllocated(), c.allocated) << std::hex << c.status;
        EXPECT_EQ(r.IsPartitionInUse(), c.inUse) << std::hex << c.status;
    }
}

TEST(ApplePartitionMapTest, TypeClassification)
{
    // A null printed means that the display text is not checked for that type.
    struct Case
    {
        const char* type;
        PartitionType code;
        bool system, free, map;
        const char* printed;
    };
    // The table keeps a pointer into this string, so it has to outlive the loop.
    const std::string full32(32, 'A');
    // Names have to match in full and in case: Apple_HFSplus and Apple_hfs are not HFS+, and
    // Apple_free is not free space. HFS and HFSX share one type code and differ only in the text
    // displayed.
    const Case cases[] = {
        {"Apple_HFS", PartitionType_HfsPlus, false, false, false, "HFS+"},
        {"Apple_HFSX", PartitionType_HfsPlus, false, false, false, "HFSX"},
        {"Apple_HFSplus", PartitionType_Other, false, false, false, "unknown or system type (Apple_HFSplus)"},
        {"Apple_hfs", PartitionType_Other, false, false, false, "unknown or system type (Apple_hfs)"},
        {"Apple_Free", PartitionType_Other, true, true, false, "unknown or system type (Apple_Free)"},
        {"Apple_free", PartitionType_Other, false, false, false, "unknown or system type (Apple_free)"},
        {"Apple_partition_map", PartitionType_Other, true, false, true,
         "unknown or system type (Apple_partition_map)"},
        {"Apple_Driver43", PartitionType_Other, true, false, false, nullptr},
        {"Apple_Driver_ATA", PartitionType_Other, true, false, false, nullptr},
        {"Apple_FWDriver", PartitionType_Other, true, false, false, nullptr},
        {"Apple_Driver_IOKit", PartitionType_Other, true, false, false, nullptr},
        {"Apple_Patches", PartitionType_Other, true, false, false, nullptr},
        {"Apple_Boot", PartitionType_Other, true, false, false, nullptr},
        {"Apple_UNIX_SVR2", PartitionType_Other, false, false, false, nullptr},
        {full32.c_str(), PartitionType_Other, false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        const ApmRecord r = entry(c.type, 64, 100);
        EXPECT_EQ(r.GetPartitionType(), c.code) << c.type;
        EXPECT_EQ(r.IsSystemPartition(), c.system) << c.type;
        EXPECT_EQ(r.IsFreeSpace(), c.free) << c.type;
        EXPECT_EQ(r.HasApmFormat(), c.map) << c.type;
        if (c.printed) {
            std::ostringstream os;
            r.DisplayPartitionType(os);
            EXPECT_EQ(os.str(), c.printed);
        }
    }
    // All 32 characters are the type, and nothing past the field is read.
    const ApmRecord r = entry(full32.c_str(), 1, 1);
    EXPECT_TRUE(r.HasType(full32.c_str()));
    // The first 31 characters agree, but a prefix must not count as a match.
    EXPECT_FALSE(r.HasType(full32.substr(0, 31).c_str()));
    std::ostringstream os;
    r.DisplayPartitionType(os);
    EXPECT_EQ(os.str(), "unknown or system type (" + full32 + ")");
}

TEST(ApplePartitionMapTest, NumbersAndFreeSpaceBuilder)
{
    // Map entries start at block 1, after the device descriptor in block 0, so entry n is in block
    // n + 1 and the second call is the inverse, 63 - 1 = 62.
    EXPECT_EQ(ApmRecord::GetLba(0), 1u);
    EXPECT_EQ(ApmRecord::GetPartitionNum(63), 62u);

    // The constructor takes a 64-bit start but the field has 32 bits, so only the low half, 64, is
    // kept.
    const ApmRecord r((1ull << 32) + 64, 1000);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&r);
    EXPECT_EQ(r.GetFirstBlockOfPartition(), 64u);
    // Bytes 8-11 are the start block in big-endian order: 0, 0, 0, 64.
    EXPECT_EQ(raw[8], 0);
    EXPECT_EQ(raw[11], 64);
    EXPECT_EQ(r.GetNumBlocksInPartition(), 1000u);
    EXPECT_TRUE(r.IsFreeSpace());
    EXPECT_EQ(std::string(r.type), "Apple_Free");
}

TEST(ApplePartitionMapTest, EqualityStopsAtThePadding)
{
    const ApmRecord a = entry("Apple_HFS", 64, 100);
    ApmRecord b = a;
    // The first and last padding bytes are changed, so a comparison reaching into either end of
    // the padding would fail.
    b.padding[0] ^= 1;
    b.padding[375] ^= 1;
    EXPECT_EQ(a, b);
    // The same one-bit change in the boot code has to make the records differ.
    b.bootCode[43] ^= 1;
    EXPECT_NE(a, b);
}

TEST(ApplePartitionMapTest, Dump)
{
    std::ostringstream os;
    // The stream is left in hex on purpose: Dump still has to print 64 and 100 in decimal.
    os << std::hex;
    entry("Apple_HFS", 64, 100, 3, 3, "Untitled").Dump(os);
    const auto lines = testsupport::lines(os.str());
    ASSERT_EQ(lines.size(), 9u);
    // Values are right-aligned to column 63, so each one begins at 63 minus its length:
    // "Untitled", 8 characters, at 55 and "100" at 60.
    for (const std::string& l : lines)
        EXPECT_EQ(l.size(), 63u) << l;
    EXPECT_EQ(lines[0].substr(0, 10), "signature ");
    EXPECT_EQ(lines[0].substr(61), "PM");
    EXPECT_EQ(lines[2].substr(61), "64");
    EXPECT_EQ(lines[3].substr(60), "100");
    EXPECT_EQ(lines[4].substr(55), "Untitled");
    EXPECT_EQ(lines[5].substr(54), "Apple_HFS");
    EXPECT_EQ(lines[6].back(), '1');
    EXPECT_EQ(lines[8].back(), '0');
    // This empties the text but keeps the format flags, so 255 printing as ff shows that Dump put
    // the caller's hex setting back.
    os.str("");
    os << 255;
    EXPECT_EQ(os.str(), "ff");
}

}  // namespace
