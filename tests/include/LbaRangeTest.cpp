/*
 * Checks block ranges, written as a start and a count, and the sorted list built from them.
 * Hand-worked tables fix the results of comparing, merging, inserting, cutting and translating
 * between a block address and its position among the covered blocks. Lists are built through
 * listOf and turned into text through show, so an expected result reads as half-open intervals. A
 * randomised test then runs the same insert and erase calls against a bitmap, which catches
 * combinations that the tables don't name.
 */
#include "include/LbaRange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using R = LbaRange;

// Appends in the given order through push_back, not insert, so a table states the exact starting
// list without relying on the merging under test. Cases must therefore give their ranges in
// ascending order.
LbaRangesList listOf(std::initializer_list<R> ranges)
{
    LbaRangesList l;
    for (const R& r : ranges)
        l.push_back(r);
    return l;
}

// Prints the exclusive end, not the count, so R(10, 5) reads [10,15) and an empty R(20, 0) still
// shows up as [20,20). Exactly one '[' is written per range, which the erase test uses to count
// ranges.
std::string show(const LbaRangesList& l)
{
    std::ostringstream os;
    for (const R& r : l)
        os << "[" << r.start << "," << r.start + r.numBlocks << ")";
    return os.str();
}

// ---- LbaRange ----

TEST(LbaRangeTest, Relations)
{
    const struct {
        // The flags describe a relative to b. The before flag holds when a's exclusive end is not
        // past b's start: 0 + 10 <= 10 makes touching ranges ordered, and 5 + 0 <= 5 makes an
        // empty range come before its own equal.
        R a, b;
        bool overlaps, subset, superset, before;
    } cases[] = {
        {R(0, 10), R(10, 10), false, false, false, true},   // touching
        {R(0, 10), R(9, 10), true, false, false, false},
        {R(10, 10), R(0, 10), false, false, false, false},
        {R(0, 10), R(0, 10), true, false, false, false},    // equal: neither subset nor superset
        {R(2, 3), R(0, 10), true, true, false, false},
        {R(0, 10), R(0, 5), true, false, true, false},
        {R(5, 0), R(0, 10), true, true, false, false},      // empty inside
        {R(5, 0), R(5, 0), false, false, false, true},      // two empty ranges never overlap
        {R(0, 5), R(6, 1), false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << c.b);
        EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps);
        // Overlap has to be symmetric, so one expected value serves both directions.
        EXPECT_EQ(c.b.Overlaps(c.a), c.overlaps);
        EXPECT_EQ(c.a.IsSubset(c.b), c.subset);
        EXPECT_EQ(c.a.IsSuperset(c.b), c.superset);
        // With the operands swapped, superset must give the same answer as subset did, including
        // false for equal ranges.
        EXPECT_EQ(c.b.IsSuperset(c.a), c.subset);
        EXPECT_EQ(c.a < c.b, c.before);
    }
}

TEST(LbaRangeTest, MergeCoversTheGap)
{
    R a(20, 10);
    // Merge yields the smallest range enclosing both: the lowest start is 0 and the highest end is
    // 20 + 10 = 30, so blocks 10 to 19 are included although neither operand held them.
    a.Merge(R(0, 10));
    EXPECT_EQ(a, R(0, 30));
    R b(0, 100);
    b.Merge(R(10, 5));
    EXPECT_EQ(b, R(0, 100));
    // The last block is inclusive: 5 + 10 - 1 = 14.
    EXPECT_EQ(R(5, 10).GetLastBlock(), 14u);
}

TEST(LbaRangeTest, PackedAndNarrowForms)
{
    // Each byte of the two values is different, so a swapped field, a wrong byte order or padding
    // between the fields would show in the comparison. The expected bytes hold start first, then
    // the count, both with the low byte first.
    const R r(0x0102030405060708ull, 0x1112131415161718ull);
    const PackedLbaRange p = r;
    const unsigned char expect[16] = {8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(std::memcmp(&p, expect, 16), 0);

    LbaRange32 n;
    // The largest start that fits in 32 bits must pass the narrowing assignment and widen back
    // unchanged.
    n = R(0xFFFFFFFFull, 7);
    EXPECT_EQ(n.start, 0xFFFFFFFFu);
    EXPECT_EQ(n.numBlocks, 7u);
    EXPECT_EQ(R(n), R(0xFFFFFFFFull, 7));
    n.Reset();
    EXPECT_EQ(n.start, 0u);
    EXPECT_EQ(n.numBlocks, 0u);
}

TEST(LbaRangeTest, Printing)
{
    std::ostringstream os;
    // The stream is set to hex, yet the numbers must come out in decimal; 100 would otherwise
    // print as 64.
    os << std::hex << R(100, 20);
    EXPECT_EQ(os.str(), "start block 100 num blocks 20\n");

    std::ostringstream ls;
    ls << std::hex << listOf({R(16, 1), R(200, 300)});
    EXPECT_EQ(ls.str(), "LBA 16 numBlocks 1\nLBA 200 numBlocks 300\n");
    std::ostringstream empty;
    empty << LbaRangesList();
    EXPECT_EQ(empty.str(), "");
}

using LbaRangeDeathTest = ::testing::Test;

TEST(LbaRangeDeathTest, NarrowingAWideRangeIsFatal)
{
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork. Inside each statement, stdout is flushed before descriptor 1 is pointed at
    // descriptor 2, so the assertion text reaches the stream that gets matched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LbaRange32 n;
    // The report goes to standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            std::fflush(stdout);
            dup2(2, 1);
            n = R(1ull << 32, 1);
        },
        "Assertion failed: GetHlbaAsUintX\\(rhs.start >> 32\\) \\(1\\) asserted to be  == 0 \\(0\\)");
    // The start is 0 here and passes its own check, so only the count can trigger the assertion.
    EXPECT_DEATH(
        {
            std::fflush(stdout);
            dup2(2, 1);
            n = R(0, 1ull << 32);
        },
        "Assertion failed: GetHlbaAsUintX\\(rhs.numBlocks >> 32\\)");
}

// ---- LbaRangesList ----

TEST(LbaRangesListTest, InsertKeepsTheListSortedAndCoalesced)
{
    // Ranges that overlap or merely touch become one, while a single free block keeps them apart:
    // [0,30) and [31,35) stay separate because block 30 is uncovered. In "spans several" the
    // insert covers [3,30), which overlaps three ranges and touches [30,35), so four ranges
    // collapse into [0,35). An empty range vanishes inside or at the end of an existing one, but
    // is kept as [20,20) when it lies apart.
    const struct {
        const char* name;
        LbaRangesList before;
        R inserted;
        const char* after;
    } cases[] = {
        {"into empty", {}, R(5, 5), "[5,10)"},
        {"equal range", listOf({R(0, 10)}), R(0, 10), "[0,10)"},
        {"fills a gap", listOf({R(0, 10), R(20, 10), R(40, 10)}), R(10, 10), "[0,30)[40,50)"},
        {"one-block gap", listOf({R(0, 30)}), R(31, 4), "[0,30)[31,35)"},
        {"touches the left", listOf({R(0, 10), R(50, 10)}), R(10, 5), "[0,15)[50,60)"},
        {"touches the right", listOf({R(0, 10), R(50, 10)}), R(45, 5), "[0,10)[45,60)"},
        {"before all", listOf({R(10, 10)}), R(0, 5), "[0,5)[10,20)"},
        {"after all", listOf({R(10, 10)}), R(30, 5), "[10,20)[30,35)"},
        {"spans several", listOf({R(0, 5), R(10, 5), R(20, 5), R(30, 5), R(50, 5)}), R(3, 27),
         "[0,35)[50,55)"},
        {"inside one", listOf({R(0, 100)}), R(10, 5), "[0,100)"},
        {"empty inside", listOf({R(0, 10)}), R(5, 0), "[0,10)"},
        {"empty at the end", listOf({R(0, 10)}), R(10, 0), "[0,10)"},
        {"empty elsewhere", listOf({R(0, 10)}), R(20, 0), "[0,10)[20,20)"},
    };
    for (const auto& c : cases) {
        LbaRangesList l = c.before;
        l.insert(c.inserted);
        EXPECT_EQ(show(l), c.after) << c.name;
    }
}

TEST(LbaRangesListTest, EraseCutsBlocksOut)
{
    const struct {
        const char* name;
        LbaRangesList before;
        R erased;
        int hint; // index of the hint, -1 for the null hint
        // True in the cases where the list changes. That includes an empty range strictly inside
        // another, which removes no block but splits [10,20) at 15 into two touching ranges; at
        // the range's start it changes nothing and gives false.
        bool result;
        const char* after;
    } cases[] = {
        {"overlaps two", listOf({R(10, 10), R(22, 8)}), R(15, 10), -1, true, "[10,15)[25,30)"},
        {"middle splits", listOf({R(10, 10)}), R(12, 2), -1, true, "[10,12)[14,20)"},
        {"exact", listOf({R(0, 10), R(20, 10)}), R(20, 10), -1, true, "[0,10)"},
        {"front", listOf({R(0, 10)}), R(0, 4), -1, true, "[4,10)"},
        {"back", listOf({R(0, 10)}), R(6, 4), -1, true, "[0,6)"},
        {"covers several", listOf({R(0, 5), R(10, 5), R(20, 5), R(40, 5)}), R(0, 25), -1, true, "[40,45)"},
        {"covers several with margins", listOf({R(0, 5), R(10, 5), R(20, 5), R(40, 5)}), R(2, 20), -1, true,
         "[0,2)[22,25)[40,45)"},
        {"in a gap", listOf({R(0, 10), R(20, 10)}), R(12, 5), -1, false, "[0,10)[20,30)"},
        {"in a gap with hint", listOf({R(0, 10), R(20, 10)}), R(12, 5), 1, false, "[0,10)[20,30)"},
        {"beyond the end", listOf({R(0, 10)}), R(50, 5), -1, false, "[0,10)"},
        {"empty list", {}, R(0, 5), -1, false, ""},
        {"hint past the range", listOf({R(0, 10), R(20, 10), R(40, 10)}), R(2, 3), 2, true,
         "[0,2)[5,10)[20,30)[40,50)"},
        {"hint at the range", listOf({R(0, 10), R(20, 10), R(40, 10)}), R(20, 30), 1, true, "[0,10)"},
        {"empty range strictly inside", listOf({R(10, 10)}), R(15, 0), -1, true, "[10,15)[15,20)"},
        {"empty range at the start", listOf({R(10, 10)}), R(10, 0), -1, false, "[10,20)"},
    };
    for (const auto& c : cases) {
        LbaRangesList l = c.before;
        // A default-constructed iterator serves as the null hint. A real hint must point into l,
        // the working copy, and not into c.before. A hint beyond the affected range must not hide
        // it: with index 2 at [40,50), cutting [2,5) still splits [0,10).
        LbaRangesList::iterator hint;
        if (c.hint >= 0) {
            hint = l.begin();
            for (int i = 0; i < c.hint; ++i)
                ++hint;
        }
        EXPECT_EQ(l.erase(c.erased, hint), c.result) << c.name;
        EXPECT_EQ(show(l), c.after) << c.name;
        // Compares size() with the number of intervals expected in the text, so a stored count
        // that drifts from the actual ranges is noticed.
        EXPECT_EQ(l.size(), static_cast<unsigned>(std::count(c.after, c.after + std::strlen(c.after), '[')))
            << c.name;
    }
}

TEST(LbaRangesListTest, EraseOverThousandsOfRanges)
{
    // A cut that spans every range must not need a stack frame per range.
    LbaRangesList l;
    // Builds [0,2), [4,6) and so on, up to [399996,399998).
    for (uint64_t i = 0; i < 100000; ++i)
        l.push_back(R(i * 4, 2));
    // The cut covers [1,400001), past the last range, so block 0 alone survives.
    EXPECT_TRUE(l.erase(R(1, 100000 * 4)));
    EXPECT_EQ(show(l), "[0,1)");
}

// Random inserts and cuts over a small address space, checked block by block
// against a plain bitmap.
TEST(LbaRangesListTest, AgreesWithABitmapModel)
{
    // The generator's sequence is fixed by the standard, so a given seed replays the same steps
    // and a failing round can be repeated.
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    constexpr unsigned kSpace = 200;
    for (int round = 0; round < 50; ++round) {
        LbaRangesList l;
        // The highest block touched is 199 + 20 - 1 = 218, so 240 entries keep both the writes and
        // the lookup at the list's exclusive end within bounds.
        std::vector<bool> model(kSpace + 40, false);
        for (int step = 0; step < 60; ++step) {
            const uint64_t start = rng() % kSpace;
            // The count is at least 1: empty ranges can stay in a list or split one, which a
            // bitmap can't represent.
            const uint64_t count = 1 + rng() % 20;
            const bool cut = rng() % 3 == 0;
            if (cut) {
                l.erase(R(start, count));
            } else {
                l.insert(R(start, count));
            }
            for (uint64_t b = start; b < start + count; ++b)
                model[b] = !cut;

            // Rebuilds the bitmap from the list itself, so the comparison depends on which blocks
            // are covered and not on how they are divided into ranges.
            std::vector<bool> seen(model.size(), false);
            uint64_t lastEnd = 0;
            bool firstRange = true;
            for (const R& r : l) {
                ASSERT_GT(r.numBlocks, 0u) << show(l);
                // Sorted and apart; a cut may leave neighbours that touch.
                ASSERT_TRUE(firstRange || r.start >= lastEnd) << show(l);
                for (uint64_t b = r.start; b < r.start + r.numBlocks; ++b)
                    seen[b] = true;
                lastEnd = r.start + r.numBlocks;
                firstRange = false;
            }
            ASSERT_EQ(seen, model) << "round " << round << " step " << step << " " << show(l);

            // Counts covered blocks below b, which is exactly the position the list should report
            // for b.
            uint32_t position = 0;
            for (uint64_t b = 0; b < model.size(); ++b) {
                if (model[b]) {
                    ASSERT_EQ(l.GetPositionOfLbaInOverallRange(b), position) << b;
                    ASSERT_EQ(l.GetLBAFromPositionInRange(position), b);
                    // The block just past the last range is a special case that yields the total.
                    // The emptiness check matters because lastEnd is still 0 for an empty list,
                    // where block 0 must be reported as not found.
                    ++position;
                } else if (!l.empty() && b == lastEnd) {
                    ASSERT_EQ(l.GetPositionOfLbaInOverallRange(b), l.GetTotalLogicalBlocksInOverallRange()) << b;
                } else {
                    ASSERT_EQ(l.GetPositionOfLbaInOverallRange(b), LbaRangesList::LbaNotInThisRange) << b;
                }
            }
            ASSERT_EQ(l.GetTotalLogicalBlocksInOverallRange(), position);
        }
    }
}

TEST(LbaRangesListTest, IteratorErasesAndCounts)
{
    // The filling constructor keeps duplicates as they are; merging belongs to insert.
    LbaRangesList l(3, R(7, 1));
    EXPECT_EQ(l.size(), 3u);
    EXPECT_EQ(show(l), "[7,8)[7,8)[7,8)");
    // Erasing at end() is accepted here and leaves the list alone.
    l.erase(l.end());
    EXPECT_EQ(l.size(), 3u);
    l.erase(l.begin());
    EXPECT_EQ(l.size(), 2u);
    l.erase(l.begin(), l.end());
    EXPECT_TRUE(l.empty());
    l.push_back(R(1, 1));
    l.clear();
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.begin(), l.end());
}

TEST(LbaRangesListTest, CopyAndMoveKeepTheRanges)
{
    LbaRangesList a = listOf({R(0, 5), R(10, 5)});
    LbaRangesList b(a);
    // Fills the gap in the copy alone. If the two lists shared nodes, a would change as well.
    b.insert(R(5, 5));
    EXPECT_EQ(show(a), "[0,5)[10,15)");
    EXPECT_EQ(show(b), "[0,15)");
    LbaRangesList c(std::move(b));
    EXPECT_EQ(show(c), "[0,15)");
    // A moved-from list must be empty and usable, since b is assigned to and inserted into again
    // below.
    EXPECT_TRUE(b.empty());
    b = c;
    c = std::move(a);
    EXPECT_EQ(show(b), "[0,15)");
    EXPECT_EQ(show(c), "[0,5)[10,15)");
    b.insert(R(100, 1));
    EXPECT_EQ(b.size(), 2u);
}

TEST(LbaRangesListTest, Positions)
{
    const LbaRangesList l = listOf({R(100, 10), R(200, 5)});
    EXPECT_EQ(l.GetTotalLogicalBlocksInOverallRange(), 15u);

    const struct {
        // Positions run on across the gap: 0 to 9 are blocks 100 to 109, and 10 to 14 are 200 to
        // 204, so 14 gives 200 + (14 - 10). The value 1 << 40 has only zeros in its low 32 bits,
        // so cutting it to 32 bits would wrongly find block 100.
        unsigned long position;
        uint64_t lba;
    } forward[] = {{0, 100}, {9, 109}, {10, 200}, {14, 204}, {15, LbaRangesList::BlockNotInThisRange},
                   {1ul << 40, LbaRangesList::BlockNotInThisRange}};
    for (const auto& c : forward)
        EXPECT_EQ(l.GetLBAFromPositionInRange(c.position), c.lba) << c.position;

    const struct {
        unsigned long long lba;
        uint32_t position;
    } backward[] = {
        {100, 0},
        {109, 9},
        {200, 10},
        {204, 14},
        {99, LbaRangesList::LbaNotInThisRange},  // before the first range
        {110, LbaRangesList::LbaNotInThisRange}, // exclusive end of a range
        {150, LbaRangesList::LbaNotInThisRange}, // in the gap
        {205, 15},                               // exclusive end of the last range: the total
        {206, LbaRangesList::LbaNotInThisRange},
        {1000, LbaRangesList::LbaNotInThisRange},
    };
    for (const auto& c : backward)
        EXPECT_EQ(l.GetPositionOfLbaInOverallRange(c.lba), c.position) << c.lba;

    // The two translations must be inverses over all 15 valid positions.
    for (uint32_t p = 0; p < 15; ++p)
        EXPECT_EQ(l.GetPositionOfLbaInOverallRange(l.GetLBAFromPositionInRange(p)), p);

    const LbaRangesList none;
    EXPECT_EQ(none.GetLBAFromPositionInRange(0), LbaRangesList::BlockNotInThisRange);
    EXPECT_EQ(none.GetPositionOfLbaInOverallRange(0), LbaRangesList::LbaNotInThisRange);
    EXPECT_EQ(LbaRangesList::LbaNotInThisRange, 0xFFFFFFFFu);
}

TEST(LbaRangesListTest, ListComparisons)
{
    // Order is decided by the first range that differs, here 10 against 20, and a list that is a
    // prefix of another sorts before it.
    const LbaRangesList a = listOf({R(0, 5), R(10, 5)});
    const LbaRangesList same = listOf({R(0, 5), R(10, 5)});
    const LbaRangesList later = listOf({R(0, 5), R(20, 5)});
    const LbaRangesList prefix = listOf({R(0, 5)});
    EXPECT_TRUE(a == same);
    EXPECT_FALSE(a != same);
    EXPECT_TRUE(a != later);
    EXPECT_TRUE(a < later);
    EXPECT_TRUE(later > a);
    EXPECT_TRUE(prefix < a);
    EXPECT_TRUE(a <= same && a >= same);
    EXPECT_FALSE(a == prefix);
}

} // namespace
