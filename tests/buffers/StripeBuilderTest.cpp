#include "buffers/DataWindow.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "BufferTestSupport.h"

namespace {

using buftest::Bytes;
using buftest::Panes;
using buftest::PaneView;

constexpr uint32_t kUnit = 4096;

class StripeBuilderTest : public ::testing::Test {
protected:
    void SetUp() override { buftest::EnsurePools(); }
};

TEST_F(StripeBuilderTest, DealsUnitsCyclicallyFromTheFirstOutput)
{
    DataStore units(5u, kUnit);  // A0 .. A4, one block each
    DataWindow w(units, 0, 5 * kUnit);
    std::vector<DataWindow> out(3);
    w.buildStripeWindows(0, kUnit, 5, out, 3, 1);
    EXPECT_EQ(Panes(out[1]), (std::vector<PaneView>{{&units, 0, kUnit}, {&units, 3 * kUnit, kUnit}}));
    EXPECT_EQ(Panes(out[2]),
              (std::vector<PaneView>{{&units, kUnit, kUnit}, {&units, 4 * kUnit, kUnit}}));
    EXPECT_EQ(Panes(out[0]), (std::vector<PaneView>{{&units, 2 * kUnit, kUnit}}));
    EXPECT_EQ(units.mRefCount, 1 + 1 + 5);
}

TEST_F(StripeBuilderTest, NoUnitsAppendNothing)
{
    DataStore s(1u, kUnit);
    DataWindow w(s, 0, kUnit);
    std::vector<DataWindow> out(2);
    w.buildStripeWindows(512, 1024, 0, out, 2, 1);
    EXPECT_EQ(out[0].GetNumPanes(), 0u);
    EXPECT_EQ(out[1].GetNumPanes(), 0u);
}

TEST_F(StripeBuilderTest, UnitsSplitAtSourcePaneBoundariesAndSkipLandsOnTheNextPane)
{
    DataStore a(1u, 4096u), b(1u, 8192u);
    DataWindow w;
    w.add(a, 0, 3072).add(b, 1024, 6144);
    struct Case {
        uint32_t skip;
        std::vector<std::vector<PaneView>> out;
    } cases[] = {
        // unit 0 crosses from a into b
        {0, {{{&a, 0, 2048}, {&b, 2048, 2048}}, {{&a, 2048, 1024}, {&b, 1024, 1024}}}},
        // skip of exactly the first pane starts at b's first viewed byte
        {3072, {{{&b, 1024, 2048}, {&b, 5120, 2048}}, {{&b, 3072, 2048}}}},
        {1000, {{{&a, 1000, 2048}, {&b, 3048, 2048}}, {{&a, 3048, 24}, {&b, 1024, 2024}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        std::vector<DataWindow> out(2);
        w.buildStripeWindows(c.skip, 2048, 3, out, 2, 0);
        EXPECT_EQ(Panes(out[0]), c.out[0]);
        EXPECT_EQ(Panes(out[1]), c.out[1]);
    }
}

// Columns built of 4096-byte lines, one store per column so that a pane tells
// its column and line.
class Columns {
public:
    Columns(uint32_t n, uint32_t lines, uint32_t seed)
    {
        std::mt19937 rng(seed);
        for (uint32_t c = 0; c < n; ++c) {
            stores.push_back(std::make_unique<DataStore>(lines, kUnit));
            windows.push_back(std::make_unique<DataWindow>(*stores.back(), 0, lines * kUnit));
            std::vector<uint8_t> bytes(lines * kUnit);
            for (auto& x : bytes)
                x = static_cast<uint8_t>(rng());
            DataBuffer buf{static_cast<uint32_t>(bytes.size()), bytes.data()};
            windows.back()->Write(buf);
            data.push_back(bytes);
        }
        for (auto& w : windows)
            pointers.push_back(w.get());
    }
    PaneView Cell(uint32_t column, uint32_t line) const
    {
        return {stores[column].get(), line * kUnit, kUnit};
    }

    std::vector<std::unique_ptr<DataStore>> stores;
    std::vector<std::unique_ptr<DataWindow>> windows;
    std::vector<DataWindow*> pointers;
    std::vector<std::vector<uint8_t>> data;
};

TEST_F(StripeBuilderTest, DiagonalWindowsOfThreeColumns)
{
    Columns cols(3, 4, 1);  // D0, D1 and P
    std::vector<DataWindow> dest(2);
    DataWindow* d[] = {&dest[0], &dest[1]};
    DataWindow::buildXOR2DWindows(kUnit, cols.pointers.data(), d, 3);
    EXPECT_EQ(Panes(dest[0]), (std::vector<PaneView>{cols.Cell(0, 0), cols.Cell(1, 0),
                                                      cols.Cell(0, 2), cols.Cell(1, 2)}));
    EXPECT_EQ(Panes(dest[1]), (std::vector<PaneView>{cols.Cell(1, 1), cols.Cell(2, 1),
                                                      cols.Cell(1, 3), cols.Cell(2, 3)}));

    // XOR of the two targets: D0[0]^D1[1], D1[0]^P[1], D0[2]^D1[3], D1[2]^P[3].
    const std::vector<uint8_t> x = Bytes(dest[0]), y = Bytes(dest[1]);
    const std::pair<int, int> cells[4][2] = {{{0, 0}, {1, 1}}, {{1, 0}, {2, 1}},
                                             {{0, 2}, {1, 3}}, {{1, 2}, {2, 3}}};
    for (int blk = 0; blk < 4; ++blk)
        for (uint32_t i = 0; i < kUnit; ++i) {
            const auto [c1, l1] = cells[blk][0];
            const auto [c2, l2] = cells[blk][1];
            const uint8_t want = cols.data[c1][l1 * kUnit + i] ^ cols.data[c2][l2 * kUnit + i];
            ASSERT_EQ(x[blk * kUnit + i] ^ y[blk * kUnit + i], want) << blk << " " << i;
        }
}

// Against the layout rule: target t holds, for each line L = t (mod N-1) in
// order, columns t, t+1, ..., t+N-2 (mod N) of that line.
TEST_F(StripeBuilderTest, DiagonalLayoutTable)
{
    struct Case {
        uint32_t n, lines;
    } cases[] = {{2, 3}, {3, 4}, {3, 5}, {5, 4}, {5, 8}, {7, 6}, {7, 9}, {11, 10}, {16, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "N " << c.n << " R " << c.lines);
        Columns cols(c.n, c.lines, c.n * 100 + c.lines);
        const uint32_t m = c.n - 1;
        std::vector<DataWindow> dest(m);
        std::vector<DataWindow*> d;
        for (auto& w : dest)
            d.push_back(&w);
        DataWindow::buildXOR2DWindows(kUnit, cols.pointers.data(), d.data(), c.n);
        for (uint32_t t = 0; t < m; ++t) {
            std::vector<PaneView> expected;
            for (uint32_t line = t; line < c.lines; line += m)
                for (uint32_t q = 0; q + 1 < c.n; ++q)
                    expected.push_back(cols.Cell((t + q) % c.n, line));
            EXPECT_EQ(Panes(dest[t]), expected) << "target " << t;
        }
    }
}

TEST_F(StripeBuilderTest, EdgeShapes)
{
    {
        // N = 2: every line to dest[0], and only source 0's block.
        Columns cols(2, 3, 7);
        DataWindow dest;
        DataWindow* d[] = {&dest};
        DataWindow::buildXOR2DWindows(kUnit, cols.pointers.data(), d, 2);
        EXPECT_EQ(Bytes(dest), cols.data[0]);
    }
    {
        // N = 5, R = 4: dest[2] is columns 2, 3, 4, 0 of line 2.
        Columns cols(5, 4, 9);
        std::vector<DataWindow> dest(4);
        DataWindow* d[] = {&dest[0], &dest[1], &dest[2], &dest[3]};
        DataWindow::buildXOR2DWindows(kUnit, cols.pointers.data(), d, 5);
        EXPECT_EQ(Panes(dest[2]), (std::vector<PaneView>{cols.Cell(2, 2), cols.Cell(3, 2),
                                                          cols.Cell(4, 2), cols.Cell(0, 2)}));
    }
    {
        // R not a multiple of m: the first R mod m targets are a line longer.
        Columns cols(5, 6, 11);
        std::vector<DataWindow> dest(4);
        DataWindow* d[] = {&dest[0], &dest[1], &dest[2], &dest[3]};
        DataWindow::buildXOR2DWindows(kUnit, cols.pointers.data(), d, 5);
        EXPECT_EQ(dest[0].GetLength(), 2 * 4 * kUnit);
        EXPECT_EQ(dest[1].GetLength(), 2 * 4 * kUnit);
        EXPECT_EQ(dest[2].GetLength(), 4 * kUnit);
        EXPECT_EQ(dest[3].GetLength(), 4 * kUnit);
    }
}

// Sources made of panes that do not line up with the stripe blocks: each
// block still arrives whole, in as many panes as it crosses.
TEST_F(StripeBuilderTest, DiagonalBlocksCrossSourcePanes)
{
    const uint32_t n = 3, lines = 4;
    Columns cols(n, lines, 5);
    std::vector<std::unique_ptr<DataWindow>> cut;
    std::vector<DataWindow*> src;
    for (uint32_t c = 0; c < n; ++c) {
        cut.push_back(std::make_unique<DataWindow>());
        DataWindow& w = *cut.back();
        w.add(*cols.stores[c], 0, 1000).add(*cols.stores[c], 1000, lines * kUnit - 1000);
        src.push_back(&w);
    }
    std::vector<DataWindow> dest(2);
    DataWindow* d[] = {&dest[0], &dest[1]};
    DataWindow::buildXOR2DWindows(kUnit, src.data(), d, n);
    EXPECT_EQ(dest[0].GetNumPanes(), 6u);  // line 0 of D0 and of D1 in two pieces each
    std::vector<uint8_t> expected;
    for (auto [c, l] : {std::pair{0, 0}, {1, 0}, {0, 2}, {1, 2}})
        expected.insert(expected.end(), cols.data[c].begin() + l * kUnit,
                        cols.data[c].begin() + (l + 1) * kUnit);
    EXPECT_EQ(Bytes(dest[0]), expected);
}

}  // namespace
