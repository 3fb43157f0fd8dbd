/*
 * Checks a window that views a run of bytes spread over one or more stores. A window holds a list
 * of panes, each an offset and length in one store that it keeps alive with a reference, and its
 * iterator hands out contiguous segments, split where a pane or a block ends. The tests crop,
 * copy, append, read, write and compare windows over known stores, then check panes, segments,
 * contents and reference counts. Stores that are local objects or fixture members must outlive the
 * windows on them, as a store's destructor asserts that only its own reference is left.
 */
#include "buffers/DataWindow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "BufferTestSupport.h"

namespace {

using buftest::BlockData;
using buftest::Bytes;
using buftest::Panes;
using buftest::PaneView;
using buftest::Segment;
using buftest::Segments;

class DataWindowTest : public ::testing::Test {
protected:
    void SetUp() override { buftest::EnsurePools(); }
};

// Fills a window with the bytes 0, 1, 2, ... (mod 251) by window offset.
void FillCounting(DataWindow& w)
{
    // 251 doesn't divide the block sizes, so the pattern doesn't restart at block boundaries:
    // offset 512 holds 512 - 502 = 10. Swapped or shifted blocks would therefore show up in a
    // comparison.
    std::vector<uint8_t> bytes(w.GetLength());
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i % 251);
    DataBuffer buf{static_cast<uint32_t>(bytes.size()), bytes.data()};
    w.Write(buf);
}

TEST_F(DataWindowTest, WalksATwoBlockStoreSegmentBySegment)
{
    bool uncached = false;
    DataStore store(65536, uncached);
    const uint32_t panesBefore = ObjectPool<DataWindow::DataPane>::mAllocated;
    {
        // The window covers store bytes 1000 to 39999. The first block gives 32768 - 1000 = 31768
        // of them and the second the remaining 7232.
        DataWindow w(store, 1000, 39000);
        EXPECT_EQ(store.mRefCount, 2);
        EXPECT_EQ(w.GetLength(), 39000u);
        EXPECT_EQ(w.GetNumPanes(), 1u);

        uint8_t* data = nullptr;
        uint32_t len = 0;
        DataWindow::iterator it = w.begin(data, len);
        EXPECT_EQ(data, BlockData(store, 0) + 1000);
        EXPECT_EQ(len, 31768u);
        EXPECT_NE(it, w.end());
        it.GetNext(data, len);
        EXPECT_EQ(data, BlockData(store, 1));
        EXPECT_EQ(len, 7232u);
        EXPECT_NE(it, w.end());
        // Stepping off the last segment changes only the iterator. A loop must compare it with
        // end() and not wait for len to become 0.
        it.GetNext(data, len);
        EXPECT_EQ(it, w.end());
        EXPECT_EQ(data, BlockData(store, 1));  // left as they were
        EXPECT_EQ(len, 7232u);
    }
    EXPECT_EQ(store.mRefCount, 1);
    EXPECT_EQ(ObjectPool<DataWindow::DataPane>::mAllocated, panesBefore);
}

TEST_F(DataWindowTest, EmptyWindowHasNoSegments)
{
    DataWindow w;
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t len = 7;
    DataWindow::iterator it = w.begin(data, len);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(it, w.end());
    EXPECT_EQ(w.GetLength(), 0u);
}

// Windows that make their own store take it with them.
TEST_F(DataWindowTest, OwnStoresGoWithTheWindow)
{
    const uint32_t storesBefore = ObjectPool<DataStore>::mAllocated;
    const uint32_t slotsBefore = ObjectPool<MemoryBlock>::mAllocated;
    {
        // 70000 bytes need 3 slots, but the viewed bytes 100 to 60099 end inside the second one,
        // so there are only 2 segments.
        DataWindow a(70000, 100, 60000);
        EXPECT_EQ(ObjectPool<MemoryBlock>::mAllocated, slotsBefore + 3);
        EXPECT_EQ(Segments(a).size(), 2u);
        DataWindow b(4, 4096, 0, 16384);
        EXPECT_EQ(Segments(b).size(), 4u);
        EXPECT_EQ(ObjectPool<DataStore>::mAllocated, storesBefore + 2);
        EXPECT_EQ(a.GetPanes().first()->pStore->mRefCount, 1);
        DataWindow c(a);
        EXPECT_EQ(a.GetPanes().first()->pStore->mRefCount, 2);
    }
    EXPECT_EQ(ObjectPool<DataStore>::mAllocated, storesBefore);
    EXPECT_EQ(ObjectPool<MemoryBlock>::mAllocated, slotsBefore);
}

// Three stores, one pane each: [A 0,4096) [B 512,8704) [C 100,612).
class ThreePaneWindow : public DataWindowTest {
protected:
    void SetUp() override
    {
        DataWindowTest::SetUp();
        // The order of the calls sets the window offsets: a covers 0 to 4095, b 4096 to 12287 and
        // c 12288 to 12799, 12800 bytes in all.
        w.add(a, 0, 4096).add(b, 512, 8192).add(c, 100, 512);
    }
    DataStore a{1u, 4096u};
    // The pane on b crosses the edge between its two blocks at 4608, which splits it into two
    // segments of 4096 bytes.
    DataStore b{2u, 4608u};
    DataStore c{1u, 1024u};
    // Declared after the stores so that it is destroyed first and drops its references before
    // their destructors check the counts.
    DataWindow w;
};

TEST_F(ThreePaneWindow, SubWindowsViewTheRightBytes)
{
    // Panes are expected as store, offset in the store and length. For 4000+200, a has 96 bytes
    // left and the other 104 come from the start of b's pane at 512; the last byte, 12799, lies at
    // 100 + 511 = 611 in c.
    struct Case {
        uint32_t offset, length;
        std::vector<PaneView> panes;
    } cases[] = {
        {0, 12800, {{&a, 0, 4096}, {&b, 512, 8192}, {&c, 100, 512}}},
        {0, 100, {{&a, 0, 100}}},
        {4096, 10, {{&b, 512, 10}}},  // a pane boundary starts in the next pane
        {4000, 200, {{&a, 4000, 96}, {&b, 512, 104}}},
        {4000, 8800, {{&a, 4000, 96}, {&b, 512, 8192}, {&c, 100, 512}}},
        {12799, 1, {{&c, 611, 1}}},
        {5000, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.offset << "+" << k.length);
        DataWindow sub(w, k.offset, k.length);
        EXPECT_EQ(Panes(sub), k.panes);
        EXPECT_EQ(sub.GetLength(), k.length);
        EXPECT_EQ(sub.GetNumPanes(), k.panes.size());
    }
    EXPECT_EQ(b.mRefCount, 2);  // every sub-window has gone again
    DataWindow whole(w, 0, w.GetLength());
    EXPECT_EQ(Segments(whole), Segments(w));
}

TEST_F(ThreePaneWindow, SegmentsFollowBlocksInsidePanes)
{
    const std::vector<Segment> expected = {
        {BlockData(a, 0), 4096},
        {BlockData(b, 0) + 512, 4096},
        {BlockData(b, 1), 4096},
        {BlockData(c, 0) + 100, 512},
    };
    EXPECT_EQ(Segments(w), expected);
}

TEST_F(ThreePaneWindow, CropFrontMovesAndCutsPanes)
{
    // n is the request and moved is what cropFront returns, which is capped at the 12800 bytes
    // available. For 5000, dest gets all of a and 904 bytes of b, so the rest of b starts at 512 +
    // 904 = 1416 with 7288 bytes.
    struct Case {
        uint32_t n;
        uint32_t moved;
        std::vector<PaneView> dest, rest;
    } cases[] = {
        {0, 0, {}, {{&a, 0, 4096}, {&b, 512, 8192}, {&c, 100, 512}}},
        {4096, 4096, {{&a, 0, 4096}}, {{&b, 512, 8192}, {&c, 100, 512}}},
        {5000, 5000, {{&a, 0, 4096}, {&b, 512, 904}}, {{&b, 1416, 7288}, {&c, 100, 512}}},
        {100000, 12800, {{&a, 0, 4096}, {&b, 512, 8192}, {&c, 100, 512}}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.n);
        DataWindow src(w);
        DataWindow dest;
        // dest isn't empty at the start, so the checks also prove that cropped panes are added
        // behind what it already holds.
        dest.add(c, 0, 4);
        std::vector<PaneView> expectDest = {{&c, 0, 4}};
        expectDest.insert(expectDest.end(), k.dest.begin(), k.dest.end());
        EXPECT_EQ(src.cropFront(dest, k.n), k.moved);
        EXPECT_EQ(Panes(dest), expectDest);
        EXPECT_EQ(Panes(src), k.rest);
        EXPECT_EQ(dest.GetLength(), 4 + k.moved);
        EXPECT_EQ(src.GetLength(), 12800 - k.moved);
        EXPECT_EQ(dest.GetNumPanes(), expectDest.size());
        EXPECT_EQ(src.GetNumPanes(), k.rest.size());
    }
    DataWindow empty, dest;
    EXPECT_EQ(empty.cropFront(dest, 10), 0u);
}

TEST_F(ThreePaneWindow, CropThatCutsAPaneSharesItsStore)
{
    FillCounting(w);
    const std::vector<uint8_t> before = Bytes(w);
    DataWindow front;
    EXPECT_EQ(b.mRefCount, 2);
    // 6000 is 1904 bytes into b's pane, so the cut leaves a pane on b in each window and the count
    // grows by one.
    w.cropFront(front, 6000);
    EXPECT_EQ(b.mRefCount, 3);  // both windows view b
    std::vector<uint8_t> joined = Bytes(front);
    const std::vector<uint8_t> rest = Bytes(w);
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined, before);
}

TEST_F(ThreePaneWindow, CopyFrontToEnd)
{
    DataWindow dst;
    EXPECT_EQ(dst.copyFrontToEnd(w, 5000), StatusCode::Success);
    EXPECT_EQ(Panes(dst), (std::vector<PaneView>{{&a, 0, 4096}, {&b, 512, 904}}));
    EXPECT_EQ(dst.GetLength(), 5000u);

    DataWindow exact;
    EXPECT_EQ(exact.copyFrontToEnd(w, 4096), StatusCode::Success);
    EXPECT_EQ(Panes(exact), (std::vector<PaneView>{{&a, 0, 4096}}));

    testing::internal::CaptureStdout();
    DataWindow over;
    // 20000 is more than the 12800 bytes in w. The call fails only after copying the panes there
    // are, so a caller can't treat the target as unchanged on InternalError.
    EXPECT_EQ(over.copyFrontToEnd(w, 20000), StatusCode::InternalError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DataWindow::copyFrontToEnd complete pane copy failed - ran out of panes\n");
    EXPECT_EQ(Panes(over), Panes(w));  // what was copied stays
    EXPECT_EQ(over.GetLength(), 12800u);

    DataWindow none, into;
    EXPECT_EQ(into.copyFrontToEnd(none, 0), StatusCode::Success);
    testing::internal::CaptureStdout();
    EXPECT_EQ(into.copyFrontToEnd(none, 1), StatusCode::InternalError);
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
}

TEST_F(ThreePaneWindow, CopyEndToFront)
{
    DataWindow dst;
    dst.add(a, 0, 8);
    EXPECT_EQ(dst.copyEndToFront(w, 12800), StatusCode::Success);
    EXPECT_EQ(Panes(dst), (std::vector<PaneView>{
                              {&a, 0, 4096}, {&b, 512, 8192}, {&c, 100, 512}, {&a, 0, 8}}));
    EXPECT_EQ(dst.GetLength(), 12808u);
    EXPECT_EQ(dst.GetNumPanes(), 4u);

    DataWindow tail;
    EXPECT_EQ(tail.copyEndToFront(w, 1000), StatusCode::Success);
    // Counting from the end, c gives its 512 bytes and b the last 488 of its pane, which ends at
    // 8704. The pieces keep their order.
    EXPECT_EQ(Panes(tail), (std::vector<PaneView>{{&b, 8704 - 488, 488}, {&c, 100, 512}}));

    testing::internal::CaptureStdout();
    DataWindow over;
    EXPECT_EQ(over.copyEndToFront(w, 12801), StatusCode::InternalError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DataWindow::copyEndToFront complete pane copy failed - ran out of panes\n");
    EXPECT_EQ(Panes(over), Panes(w));
}

// Adding or copying a window onto itself works from what it held before.
TEST_F(ThreePaneWindow, SelfAppendEnds)
{
    // Source and target are the same list here. The walk has to end after the three panes present
    // at the call, or it would chase the ones it adds.
    w.add(w);
    EXPECT_EQ(w.GetNumPanes(), 6u);
    EXPECT_EQ(w.GetLength(), 25600u);
    EXPECT_EQ(w.copyFrontToEnd(w, 4096), StatusCode::Success);
    EXPECT_EQ(w.GetNumPanes(), 7u);
    EXPECT_EQ(Panes(w).back(), (PaneView{&a, 0, 4096}));
}

TEST_F(ThreePaneWindow, CopiesAndAssignmentShareStores)
{
    DataWindow copy(w);
    EXPECT_EQ(Panes(copy), Panes(w));
    EXPECT_EQ(a.mRefCount, 3);
    DataWindow other(c, 0, 1024);
    other = w;
    EXPECT_EQ(Panes(other), Panes(w));
    EXPECT_EQ(other.GetLength(), w.GetLength());
    EXPECT_EQ(c.mRefCount, 4);  // other's own pane on c went
    other = other;
    EXPECT_EQ(Panes(other), Panes(w));
    EXPECT_EQ(a.mRefCount, 4);
}

TEST_F(DataWindowTest, TransferredStoreIsHeldByThePaneAlone)
{
    const uint32_t storesBefore = ObjectPool<DataStore>::mAllocated;
    {
        DataStore kept(1u, 512u);  // outlives the window that views it
        DataWindow w(1u, 512u, 0, 512);
        DataStore* store = new DataStore(2u, 512u);
        // The pointer form takes over the caller's reference, so the count stays 1 and the test
        // must not call DecRef on store. The window's earlier pane is released, which deletes its
        // store.
        w.InitializeAndTransferStore(store, 512, 512);
        EXPECT_EQ(store->mRefCount, 1);
        EXPECT_EQ(w.GetNumPanes(), 1u);
        EXPECT_EQ(w.GetLength(), 512u);
        EXPECT_EQ(Panes(w), (std::vector<PaneView>{{store, 512, 512}}));
        EXPECT_EQ(ObjectPool<DataStore>::mAllocated, storesBefore + 1);  // the window's first store went

        // The reference form adds a reference of its own instead, giving 2. Replacing the
        // transferred store drops its last reference and deletes it; kept isn't in the pool count
        // because it is a local object.
        w.InitializeAndTransferStore(kept, 0, 512);
        EXPECT_EQ(kept.mRefCount, 2);
        EXPECT_EQ(ObjectPool<DataStore>::mAllocated, storesBefore);
    }
}

TEST_F(ThreePaneWindow, ReadAndWriteCrossSegments)
{
    std::vector<uint8_t> in(12800);
    std::iota(in.begin(), in.end(), 0);
    DataBuffer src{static_cast<uint32_t>(in.size()), in.data()};
    EXPECT_EQ(w.Write(src), StatusCode::Success);
    EXPECT_EQ(BlockData(b, 1)[0], in[4096 + 4096]);
    EXPECT_EQ(BlockData(c, 0)[100], in[12288]);

    std::vector<uint8_t> out(20000, 0xEE);
    DataBuffer dst{static_cast<uint32_t>(out.size()), out.data()};
    EXPECT_EQ(w.Read(dst), StatusCode::Success);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_EQ(out[12800], 0xEE);  // only the window's length is copied

    std::vector<uint8_t> part(10, 0xEE);
    DataBuffer small{10, part.data()};
    w.Read(small, 0, 6);
    EXPECT_EQ(part[5], in[5]);
    EXPECT_EQ(part[6], 0xEE);

    DataStore blockStore(1u, 512u);
    DataBlock& block = blockStore.mStore.front();
    w.Read(block);
    EXPECT_EQ(0, std::memcmp(block.pValue->pBlock, in.data(), 512));
}

TEST_F(ThreePaneWindow, FillsAndWindowCopies)
{
    w.PatternFill(0xDEADBEEF);
    for (const Segment& s : Segments(w))
        for (uint32_t i = 0; i < s.len; i += 4) {
            uint32_t v;
            std::memcpy(&v, s.data + i, 4);
            ASSERT_EQ(v, 0xDEADBEEFu);
        }
    DataWindow other(12800, 0, 12800);
    other.Write(w);
    EXPECT_EQ(Bytes(other), Bytes(w));
    // Offset 99 is the byte just before c's pane, so it shows whether ZeroInit stays inside the
    // window.
    BlockData(c, 0)[99] = 0x77;
    w.ZeroInit();
    EXPECT_EQ(Bytes(w), std::vector<uint8_t>(12800, 0));
    EXPECT_EQ(BlockData(c, 0)[99], 0x77);  // outside the window
}

// The reference differs only in its 600th word; however the two windows are
// cut into segments, the offset reported is that word's.
TEST_F(DataWindowTest, CompareContentsReportsTheFirstDifferingWord)
{
    const uint32_t kLength = 8192;
    struct Split {
        // Both lists add up to 8192. Where they differ, segments of the two windows end at
        // different offsets and the compare must carry its position across both.
        std::vector<uint32_t> mine, theirs;  // block sizes of the two stores
    } splits[] = {
        {{8192}, {8192}},
        {{512, 7680}, {4096, 4096}},
        {{2048, 2048, 4096}, {512, 512, 7168}},
        {{1024, 1024, 1024, 1024, 4096}, {8192}},
    };
    for (const Split& s : splits) {
        DataStore mine, theirs;
        for (uint32_t size : s.mine)
            mine.addBlocks(1, size);
        for (uint32_t size : s.theirs)
            theirs.addBlocks(1, size);
        DataWindow x(mine, 0, kLength), y(theirs, 0, kLength);
        FillCounting(x);
        FillCounting(y);
        EXPECT_EQ(x.CompareContents(y), StatusCode::Success);

        std::vector<uint8_t> bytes = Bytes(y);
        // Byte 2398 is inside the word that starts at 2396; the report gives the start of the
        // word, not the byte.
        bytes[599 * 4 + 2] ^= 0xFF;
        DataBuffer buf{kLength, bytes.data()};
        y.Write(buf);
        testing::internal::CaptureStdout();
        EXPECT_EQ(x.CompareContents(y), StatusCode::InternalError);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Compare error, window offset = 2396\n"), std::string::npos) << out;
        EXPECT_NE(out.find("This Window contents:\n"), std::string::npos);
        EXPECT_NE(out.find("Reference Window contents:\n"), std::string::npos);
    }
}

TEST_F(DataWindowTest, DeathOnBrokenBounds)
{
    buftest::UseThreadsafeDeathTests();
    EXPECT_REPORT(
        {
            DataStore s(1u, 512u);
            DataWindow w(s, 256, 512);
        },
        "Assertion failed: store.GetLength\\(\\) \\(512\\) asserted to be  >= offset \\+ length "
        "\\(768\\)");
    EXPECT_REPORT(
        {
            DataWindow w(1024, 0, 1024);
            DataWindow sub(w, 1000, 25);
        },
        "Assertion failed: window.GetLength\\(\\) \\(1024\\) asserted to be  >= offset \\+ "
        "length \\(1025\\)");
    EXPECT_REPORT({ DataWindow w(1024u, 0, 1025); }, "Assertion failed: size \\(1024\\)");
    EXPECT_REPORT({ DataWindow w(2u, 512u, 1, 1024); },
                  "Assertion failed: numBlocks \\* blockSize \\(1024\\)");
    // Inside EXPECT_REPORT the comma in buf{4, b} would split the macro's arguments, since braces
    // don't shield commas as parentheses do. The lambda keeps that line outside the macro.
    auto readAtAnOffset = [] {
        DataWindow w(1024, 0, 1024);
        uint8_t b[4];
        DataBuffer buf{4, b};
        w.Read(buf, 4, 4);
    };
    // The 4 bytes at offset 4 would fit in the window, so this is not a bounds failure; Read
    // refuses any offset but 0.
    EXPECT_REPORT(readAtAnOffset(), "Assertion failed: offset \\(4\\) asserted to be  == 0");
    auto compareUnequalLengths = [] {
        DataWindow x(1024, 0, 1024);
        DataWindow y(1024, 0, 512);
        x.CompareContents(y);
    };
    EXPECT_REPORT(compareUnequalLengths(),
                  "Assertion failed: this->GetLength\\(\\) \\(1024\\) asserted to be  == length \\(512\\)");
}

}  // namespace
