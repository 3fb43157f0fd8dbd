// The stripe geometry of every redundancy type: its columns, the padding of
// the dual-parity stripes, the span of a line and a parity group, and where a
// zone offset lands in its column's region, against the figures the layout
// is defined by.

#include "zone/StripeGeometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "buffers/BufferTestSupport.h"
#include "buffers/DataWindow.h"
#include "zone/ZoneTable.h"
#include "ZoneDataTestSupport.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
constexpr uint32_t kBlock = 4096;
// A region size that is not a multiple of every super-stripe line.
constexpr uint64_t kRS = 257 * 4096;

TEST(StripeGeometryTest, ColumnsPaddingsAndLinesOfEveryType)
{
    struct Case
    {
        uint32_t type;
        bool supported, striped, dual;
        uint32_t w, d, parity, copies;
        uint32_t W, zeroColumns, groupLines;
        uint64_t superStripeLine;
        uint32_t lockEntries;
        uint64_t boundary;
    };
    const Case cases[] = {
        {Entry::None, true, false, false, 0, 1, 0, 1, 0, 0, 1, 0, 0, kRS},
        {Entry::SelfMirrored, true, false, false, 1, 1, 0, 2, 1, 0, 1, 0, 0, kRS},
        {Entry::Mirrored, true, false, false, 2, 1, 0, 2, 2, 0, 1, 0, 2, kRS},
        {Entry::Mirrored3, true, false, false, 3, 1, 0, 3, 3, 0, 1, 0, 3, kRS},
        {Entry::HStripe3, true, true, false, 3, 2, 1, 1, 3, 0, 1, 0, 3, 2 * kRS},
        {Entry::HStripe4, true, true, false, 4, 3, 1, 1, 4, 0, 1, 0, 4, 3 * kRS},
        {Entry::HStripe5, true, true, false, 5, 4, 1, 1, 5, 0, 1, 0, 5, 4 * kRS},
        {Entry::HStripe7, true, true, false, 7, 6, 1, 1, 7, 0, 1, 0, 7, 6 * kRS},
        {Entry::HStripe9, true, true, false, 9, 8, 1, 1, 9, 0, 1, 0, 9, 8 * kRS},
        // Super-stripe lines of d x (W - 2) blocks; B rounded down to whole ones.
        {Entry::DRStripe4, true, true, true, 4, 2, 2, 1, 4, 0, 2, 16384, 4, 2097152},
        {Entry::DRStripe5, true, true, true, 5, 3, 2, 1, 6, 1, 4, 49152, 5, 3145728},
        {Entry::DRStripe6, true, true, true, 6, 4, 2, 1, 6, 0, 4, 65536, 6, 4194304},
        {Entry::DRStripe8, true, true, true, 8, 6, 2, 1, 8, 0, 6, 147456, 8, 6193152},
        {Entry::DRStripe10, true, true, true, 10, 8, 2, 1, 12, 2, 10, 327680, 10, 8192000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type);
        Entry e;
        e.Redundancy = c.type;
        const StripeGeometry& g = e.Geometry();
        EXPECT_EQ(&g, &StripeGeometry::Of(c.type));
        EXPECT_EQ(g.supported, c.supported);
        EXPECT_EQ(g.striped, c.striped);
        EXPECT_EQ(g.dual, c.dual);
        EXPECT_EQ(g.width, c.w);
        EXPECT_EQ(g.dataColumns, c.d);
        EXPECT_EQ(g.parityColumns(), c.parity);
        EXPECT_EQ(g.copies, c.copies);
        EXPECT_EQ(g.paddedWidth, c.W);
        EXPECT_EQ(g.zeroColumns(), c.zeroColumns);
        EXPECT_EQ(g.groupLines, c.groupLines);
        EXPECT_EQ(g.lineBytes(), uint64_t(c.d) * kBlock);
        EXPECT_EQ(g.superStripeLine(), c.superStripeLine);
        EXPECT_EQ(g.unitBytes(), c.dual ? c.superStripeLine : uint64_t(c.d) * kBlock);
        EXPECT_EQ(g.lockEntries, c.lockEntries);
        EXPECT_EQ(g.regionBoundary(kRS), c.boundary);
        if (c.striped) {
            // w columns of data and parity, and for dual parity a prime p = W - 1.
            EXPECT_EQ(g.dataColumns + g.parityColumns(), c.w);
            if (c.dual) {
                const uint32_t p = g.paddedWidth - 1;
                for (uint32_t f = 2; f * f <= p; ++f)
                    EXPECT_NE(p % f, 0u) << "p = " << p;
                EXPECT_EQ(&StripeGeometry::DualParity(c.w), &g);
            }
        }
    }
    for (uint32_t type : {3u, 4u, 5u, 6u, 18u, 200u}) {
        const StripeGeometry& g = StripeGeometry::Of(type);
        EXPECT_FALSE(g.supported) << type;
        EXPECT_EQ(g.width, 0u) << type;
        EXPECT_EQ(g.dataColumns, 0u) << type;
        EXPECT_EQ(g.lockEntries, 0u) << type;
        EXPECT_EQ(g.regionBoundary(kRS), 0u) << type;
    }
    for (uint32_t w : {3u, 7u, 9u, 12u})
        EXPECT_FALSE(StripeGeometry::DualParity(w).supported) << w;
}

// Block l of column c in region row r holds the zone bytes r x B + l x Lb +
// c x 4096 onwards, at region offset l x 4096.
TEST(StripeGeometryTest, EveryOffsetLandsInItsColumnAtItsLine)
{
    for (uint32_t type = Entry::HStripe3; type <= Entry::DRStripe10; ++type) {
        const StripeGeometry& g = StripeGeometry::Of(type);
        if (!g.striped)
            continue;
        SCOPED_TRACE(::testing::Message() << "type " << type);
        const uint64_t B = g.regionBoundary(kRS);
        const uint64_t Lb = uint64_t(g.dataColumns) * kBlock;
        for (uint64_t r : {0u, 1u, 23u})
            for (uint64_t l : {uint64_t(0), uint64_t(1), B / Lb - 1})
                for (uint32_t c = 0; c < g.dataColumns; ++c)
                    for (uint32_t byte : {0u, 511u, 4095u}) {
                        const uint64_t o = r * B + l * Lb + uint64_t(c) * kBlock + byte;
                        EXPECT_EQ(g.column(o), c) << o;
                        EXPECT_EQ(g.regionOffset(o, B), l * kBlock + byte) << o;
                    }
    }
    // HStripe4: 3 x RS + 20480 is row 1, column 2, region offset 4096.
    const StripeGeometry& h4 = StripeGeometry::Of(Entry::HStripe4);
    const uint64_t rs = 1 << 20;
    const uint64_t o = 3 * rs + 20480;
    EXPECT_EQ(o / h4.regionBoundary(rs), 1u);
    EXPECT_EQ(h4.column(o), 2u);
    EXPECT_EQ(h4.regionOffset(o, h4.regionBoundary(rs)), 4096u);
    // A mirror copy holds its region's bytes in order.
    const StripeGeometry& m = StripeGeometry::Of(Entry::Mirrored);
    EXPECT_EQ(m.regionOffset(5 * rs + 12345, m.regionBoundary(rs)), 12345u);
    // The rebuild handed a single-parity width sees the same stripe.
    const StripeGeometry single = StripeGeometry::SingleParity(5);
    EXPECT_EQ(single.dataColumns, 4u);
    EXPECT_EQ(single.regionBoundary(kRS), 4 * kRS);
    EXPECT_EQ(single.regionOffset(4 * kRS + 3 * 16384 + 4096 + 7, 4 * kRS), 3u * 4096 + 7);
}

// A range from inside a line to inside a later one: the head blocks of the
// later columns come from the first line, those of the earlier columns from
// the next, and each column's views hold its bytes in zone order.
TEST(StripeGeometryTest, DealingAWindowGivesEachColumnItsBlocksInOrder)
{
    buftest::EnsurePools();
    for (uint32_t type : {uint32_t(Entry::HStripe3), uint32_t(Entry::HStripe9), uint32_t(Entry::DRStripe5)}) {
        const StripeGeometry& g = StripeGeometry::Of(type);
        SCOPED_TRACE(::testing::Message() << "type " << type);
        const uint64_t Lb = g.lineBytes();
        struct Range
        {
            uint64_t o, n;
        };
        const Range ranges[] = {{0, 3 * Lb}, {Lb + kBlock + 512, 2 * Lb + 5120}, {2 * kBlock + 100, 300},
                                {Lb - 512, 1024}};
        for (const Range& range : ranges) {
            std::vector<uint8_t> bytes(range.n);
            for (uint64_t i = 0; i < range.n; ++i)
                bytes[i] = static_cast<uint8_t>((range.o + i) * 131 / 7);
            auto window = zonedatatest::windowOf(bytes);
            std::vector<DataWindow> columns(g.dataColumns);
            uint64_t first[StripeGeometry::MaxDataColumns] = {};
            g.dealColumns(*window, range.o, columns, first);
            const uint64_t end = range.o + range.n;
            for (uint32_t c = 0; c < g.dataColumns; ++c) {
                std::vector<uint8_t> expected;
                uint64_t firstByte = UINT64_MAX;
                for (uint64_t line = range.o / Lb * Lb; line < end; line += Lb) {
                    const uint64_t from = std::max(range.o, line + c * kBlock);
                    const uint64_t to = std::min(end, line + (c + 1) * kBlock);
                    for (uint64_t z = from; z < to; ++z) {
                        expected.push_back(bytes[z - range.o]);
                        firstByte = std::min(firstByte, z);
                    }
                }
                EXPECT_EQ(buftest::Bytes(columns[c]), expected) << "column " << c << " of " << range.o;
                if (!expected.empty()) {
                    EXPECT_EQ(first[c], firstByte) << "column " << c << " of " << range.o;
                }
            }
        }
    }
}

}  // namespace
