// FAT32 and NTFS boot sectors: the validity tests, the FAT geometry and the
// refusal of geometry that cannot be divided by.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "VolumeFixtures.h"
#include "hostfs/PartitionBootSector.h"

using fixtures::putLe;

namespace {

using fixtures::fat32;
using fixtures::ntfs;

// The eight characters at byte 82 are compared exactly: trailing blanks count, a NUL is not a
// blank, and lower case does not match.
TEST(Fat32BootSector, TypeTextAloneMakesTheSectorValid)
{
    struct Case { const char* text; bool valid; } cases[] = {
        {"FAT32   ", true}, {"FAT32\0  ", false}, {"FAT3 2  ", false}, {"FAT32  x", false}, {"fat32   ", false},
        {"FAT16   ", false},
    };
    for (const Case& c : cases) {
        Fat32PartitionBootSector s = fat32();
        // The fixed length of 8 matters for the row with an embedded NUL: a string copy would stop
        // there and leave the blanks after it uncopied.
        std::memcpy(s.bytes + 82, c.text, 8);
        EXPECT_EQ(s.IsFatTypeValid(), c.valid) << c.text;
    }
    // No 0x55 0xAA is needed.
    EXPECT_TRUE(fat32().IsFatTypeValid());
    EXPECT_NE(fat32().bytes[510], 0x55);
}

TEST(Fat32BootSector, GeometryPlacesTheFatsAndTheFirstCluster)
{
    // The arguments are blocks per cluster, reserved blocks, number of FATs and blocks per FAT.
    // The second FAT starts at 0x20 + 0x3BF1 = 0x3C11, and the first cluster follows both FATs at
    // 0x20 + 2 * 0x3BF1 = 0x7802. The FAT positions include the partition's start 2048, the
    // cluster offset does not.
    const Fat32PartitionBootSector s = fat32(8, 32, 2, 0x3BF1);
    EXPECT_EQ(s.GetFirstLbaOfFat(2048, 0), 2048u + 32);
    EXPECT_EQ(s.GetFirstLbaOfFat(2048, 1), 2048u + 0x3C11);
    EXPECT_EQ(s.GetBlockOffsetOfFirstCluster(), 0x7802u);
    EXPECT_EQ(s.GetNumBlocksPerCluster(), 8);
    EXPECT_EQ(s.GetNumFats(), 2);
    EXPECT_EQ(s.GetNumBlocksPerFat(), 0x3BF1u);
    // The sum is an LBA: it does not wrap at 2^32.
    EXPECT_EQ(fat32(8, 0xFFFF, 255, 0x02000000).GetBlockOffsetOfFirstCluster(), 0xFFFFu + 255ull * 0x02000000);
}

TEST(Fat32BootSector, GeometryThatDividesByZeroIsNotAVolume)
{
    // Blocks per cluster must be a power of two, which rules out 0, 3 and 12. Reserved blocks and
    // blocks per FAT must not be zero.
    struct Case { unsigned spc, reserved; uint32_t perFat; bool valid; } cases[] = {
        {1, 32, 100, true},  {64, 32, 100, true}, {128, 32, 100, true}, {0, 32, 100, false},
        {3, 32, 100, false}, {12, 32, 100, false}, {8, 0, 100, false},  {8, 32, 0, false},
    };
    for (const Case& c : cases) {
        const Fat32PartitionBootSector s = fat32(c.spc, c.reserved, 2, c.perFat);
        std::string trace;
        bool valid = false;
        trace = fixtures::traced([&] { valid = s.IsVolume(); });
        EXPECT_EQ(valid, c.valid) << c.spc << " " << c.reserved << " " << c.perFat;
        // The type text still matches in the refused rows, so a caller that needs usable geometry
        // has to ask IsVolume.
        EXPECT_TRUE(s.IsFatTypeValid());
        EXPECT_EQ(trace.find("FAT32 boot sector refused") != std::string::npos, !c.valid) << trace;
    }
}

TEST(NtfsBootSector, FormattedNeedsIdSignatureAndMftBlock)
{
    // Each row changes one thing in a good sector, so a refusal can be traced to that change. The
    // lambdas capture nothing and therefore convert to plain function pointers. The last flag
    // defaults to false: a zero in the sectors-per-cluster byte is refused without the message,
    // while 3 and 0xF7, which are not powers of two, are refused with it.
    struct Case { const char* what; void (*change)(NtfsPartitionBootSector&); bool formatted;
                  bool clusterTraced = false; } cases[] = {
        {"as made", [](NtfsPartitionBootSector&) {}, true},
        {"mft cluster 0", [](NtfsPartitionBootSector& s) { putLe(s.bytes + 48, 0, 8); }, false},
        {"sectors per cluster 0", [](NtfsPartitionBootSector& s) { s.bytes[13] = 0; }, false},
        {"no 0x55", [](NtfsPartitionBootSector& s) { s.bytes[510] = 0; }, false},
        {"no 0xAA", [](NtfsPartitionBootSector& s) { s.bytes[511] = 0; }, false},
        {"oem id lower case", [](NtfsPartitionBootSector& s) { s.bytes[3] = 'n'; }, false},
        {"oem id with NUL", [](NtfsPartitionBootSector& s) { s.bytes[10] = 0; }, false},
        {"sectors per cluster 128", [](NtfsPartitionBootSector& s) { s.bytes[13] = 128; }, true},
        {"sectors per cluster 1", [](NtfsPartitionBootSector& s) { s.bytes[13] = 1; }, true},
        {"sectors per cluster 3", [](NtfsPartitionBootSector& s) { s.bytes[13] = 3; }, false, true},
        {"sectors per cluster 0xF7", [](NtfsPartitionBootSector& s) { s.bytes[13] = 0xF7; }, false, true},
    };
    for (const Case& c : cases) {
        NtfsPartitionBootSector s = ntfs();
        c.change(s);
        bool formatted = false;
        const std::string trace = fixtures::traced([&] { formatted = s.IsFormatted(); });
        EXPECT_EQ(formatted, c.formatted) << c.what;
        EXPECT_EQ(trace.find("NTFS boot sector refused: sectors per cluster") != std::string::npos, c.clusterTraced)
            << c.what << ": " << trace;
    }
    // The MFT's first cluster is turned into blocks: 0xC0000 * 8 = 0x600000, counted from the
    // partition's start.
    EXPECT_EQ(ntfs(8, 0xC0000).GetStartingBlockForMFT(), 0x600000u);
}

TEST(NtfsBootSector, BootMessageCountsOnlyWhollyInsideTheSector)
{
    const char* text = "NTLDR is compressed";
    // The text has 19 characters, so the copy below covers bytes 493-511. It overwrites the 0x55
    // 0xAA signature too, which shows that the message search does not depend on it.
    const unsigned n = unsigned(std::strlen(text));
    NtfsPartitionBootSector s = ntfs();
    EXPECT_FALSE(s.AreWarningMsgsPresent());
    std::memcpy(s.bytes + 512 - n, text, n);  // ends on byte 511
    EXPECT_TRUE(s.AreWarningMsgsPresent());
    NtfsPartitionBootSector cut = ntfs();
    // Starting one byte later leaves room for 18 characters. The search must stop at the sector's
    // end and not take this part as a match.
    std::memcpy(cut.bytes + 512 - n + 1, text, n - 1);  // would run past the end
    EXPECT_FALSE(cut.AreWarningMsgsPresent());
}

TEST(BootSectors, EqualOnlyWhenAllBytesAre)
{
    Fat32PartitionBootSector a = fat32(), b = fat32();
    EXPECT_TRUE(a == b);
    // Equality covers the boot code as well as the geometry fields, so a change in either makes
    // the sectors differ. The exclusive-or guarantees a different byte whatever the fixture put
    // there.
    b.bytes[300] ^= 1;  // boot code
    EXPECT_FALSE(a == b);
    NtfsPartitionBootSector c = ntfs(), d = ntfs();
    EXPECT_TRUE(c == d);
    d.bytes[90] ^= 1;
    EXPECT_FALSE(c == d);
}

TEST(BootSectors, DumpsPrintTheGeometry)
{
    std::ostringstream os;
    // The stream is set to hex on purpose: the cluster size 64 * 512 = 32768 must still come out
    // in decimal, and the caller's hex setting must be back in place afterwards.
    os << std::hex << fat32(64);
    EXPECT_NE(os.str().find("FAT32\n"), std::string::npos);
    EXPECT_NE(os.str().find("32768 bytes\n"), std::string::npos);
    EXPECT_EQ(os.flags() & std::ios::basefield, std::ios::hex);
    std::ostringstream on;
    NtfsPartitionBootSector n = ntfs(8);
    // Bytes 72-79 hold the volume serial number. It is printed in hex although this stream is left
    // at its decimal default.
    putLe(n.bytes + 72, 0xABCDEF, 8);
    on << n;
    EXPECT_NE(on.str().find("4096\n"), std::string::npos);
    EXPECT_NE(on.str().find("abcdef\n"), std::string::npos);
}

}  // namespace
