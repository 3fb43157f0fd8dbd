// The HFS+ volume header: signature, block-size refusal and the allocation
// file's extents as host LBA ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "VolumeFixtures.h"
#include "hostfs/HfsPlusVolumeHeader.h"

using fixtures::putBe;

namespace {

// Extents count allocation blocks from the partition start. With 4096-byte blocks, extent (1, 4)
// becomes LBA 409640 + 1 * 8 = 409648 with a length of 4 * 8 = 32.
constexpr uint64_t PartitionStart = 409640;

HfsPlusVolumeHeader header(uint32_t total, std::vector<std::pair<uint32_t, uint32_t>> extents, uint32_t blockSize = 4096)
{
    return fixtures::hfsHeader(total, std::move(extents), blockSize);
}

TEST(HfsPlusVolumeHeader, SignatureAloneMakesItFormatted)
{
    // The signatures are two bare characters without a terminator, so they are copied and printed
    // one by one and not as strings. H+ and HX both count, and case matters.
    struct Case { const char sig[2]; bool formatted; } cases[] = {
        {{'H', '+'}, true}, {{'H', 'X'}, true}, {{'h', '+'}, false}, {{'H', 'F'}, false}, {{0, 0}, false},
    };
    for (const Case& c : cases) {
        HfsPlusVolumeHeader h = header(100, {}, 3);  // version and block size play no part
        std::memcpy(h.bytes, c.sig, 2);
        EXPECT_EQ(h.IsFormatted(), c.formatted) << c.sig[0] << c.sig[1];
    }
}

TEST(HfsPlusVolumeHeader, BlockSizeThatIsNoPowerOfTwoFromHalfAKilobyteIsRefused)
{
    struct Case { uint32_t size; bool volume; } cases[] = {
        {512, true}, {4096, true}, {65536, true}, {0, false}, {256, false}, {1000, false}, {4097, false}, {6144, false},
    };
    // IsFormatted goes by the signature and accepts all of these. IsVolume also wants a power of
    // two of at least 512, and it traces the block size exactly when it refuses.
    for (const Case& c : cases) {
        const HfsPlusVolumeHeader h = header(100, {{1, 4}}, c.size);
        bool volume = false;
        const std::string trace = fixtures::traced([&] { volume = h.IsVolume(); });
        EXPECT_EQ(volume, c.volume) << c.size;
        EXPECT_TRUE(h.IsFormatted());
        EXPECT_EQ(trace.find("block size") != std::string::npos, !c.volume) << trace;
    }
}

TEST(HfsPlusVolumeHeader, AllocationFileExtentsBecomeRangesInExtentOrder)
{
    // One 4096-byte bitmap block covers 32768 allocation blocks, so the four of the first extent
    // cover 131072. That is enough for 100000 blocks, and the second extent is ignored, but not
    // for 200000. Extents 1-4 and 3-6 overlap and void the whole result, while 1-4 and 5-8 only
    // touch and stay two separate ranges. An empty extent is passed over without ending the list.
    struct Case { const char* what; uint32_t total; std::vector<std::pair<uint32_t, uint32_t>> extents;
                  std::vector<LbaRange> ranges; const char* trace; } cases[] = {
        {"one extent", 100000, {{1, 4}}, {{409648, 32}}, ""},
        {"second not needed", 100000, {{1, 4}, {50000, 4}}, {{409648, 32}}, " ignoring HFS+ bitmap extent 1 alloc block c350"},
        {"both needed", 200000, {{1, 4}, {50000, 4}}, {{409648, 32}, {809640, 32}}, ""},
        {"overlap", 10000000, {{1, 4}, {3, 4}}, {}, "found overlapping bitmap extents: extent 1 is LBAs 0x64040-0x6405f: extent 0 is LBAs 409648-409679"},
        {"touching", 10000000, {{1, 4}, {5, 4}}, {{409648, 32}, {409680, 32}}, ""},
        {"higher first", 10000000, {{5, 4}, {1, 4}}, {{409680, 32}, {409648, 32}}, ""},
        {"empty between", 10000000, {{1, 4}, {0, 0}, {9, 4}}, {{409648, 32}, {409712, 32}}, ""},
    };
    for (const Case& c : cases) {
        const HfsPlusVolumeHeader h = header(c.total, c.extents);
        LbaRangesList got;
        const std::string trace = fixtures::traced([&] { got = h.GetBlocksOfBitmap(99, PartitionStart); });
        LbaRangesList want;
        for (const LbaRange& r : c.ranges)
            want.push_back(r);
        // The order is part of the comparison: ranges follow the extents and are neither sorted by
        // LBA nor merged, since bitmap positions are counted along the extents.
        EXPECT_EQ(got, want) << c.what << ": " << got;
        EXPECT_NE(trace.find(c.trace), std::string::npos) << c.what << ": " << trace;
    }
}

TEST(HfsPlusVolumeHeader, PartitionStartZeroGivesNoRanges)
{
    const HfsPlusVolumeHeader h = header(100000, {{1, 4}});
    LbaRangesList got;
    // A start of 0 is refused with a trace and not used as an offset, because the ranges would
    // then be relative to the partition and not host LBAs.
    const std::string trace = fixtures::traced([&] { got = h.GetBlocksOfAllocationBitmap(0); });
    EXPECT_TRUE(got.empty());
    EXPECT_NE(trace.find("partition start 0"), std::string::npos);
}

TEST(HfsPlusVolumeHeader, EqualityAndDumps)
{
    HfsPlusVolumeHeader a = header(100000, {{1, 4}}), b = a;
    EXPECT_TRUE(a == b);
    b.bytes[48] ^= 1;  // modification date
    EXPECT_FALSE(a == b);
    std::ostringstream os;
    os << a;
    EXPECT_NE(os.str().find("HFS+\nsignature                          H+\n"), std::string::npos) << os.str();
    EXPECT_NE(os.str().find("4096\n"), std::string::npos);
    HfsPlusExtentDescriptor cat[8];
    // Offset 288 is where the catalog file's first extent begins. GetCatExtents fills the caller's
    // array, which must have room for the eight extents a fork holds in the header.
    putBe(a.bytes + 288, 77, 4);
    a.GetCatExtents(cat);
    EXPECT_EQ(cat[0].startBlock, 77u);
}

}  // namespace
