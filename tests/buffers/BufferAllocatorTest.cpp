/*
 * Exercises the allocator through its two calls alone: blocks are drawn, freed in various ways and
 * drawn again, and the addresses or the count show which ones were available. The pools are small
 * enough to be drained completely, which a null result marks. The last case does this from several
 * threads at once.
 */
#include "buffers/BufferAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(BufferAllocatorTest, HandsOutEveryBlockOnceThenRefuses)
{
    BufferAllocator alloc(8, 4096);
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 8; ++i) {
        auto* p = static_cast<uint8_t*>(alloc.GetBlock());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
        blocks.push_back(p);
    }
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(blocks[i], blocks[0] + i * 4096);  // block 0 first, in slab order
    EXPECT_EQ(alloc.GetBlock(), nullptr);
    EXPECT_EQ(alloc.GetBlock(), nullptr);
}

TEST(BufferAllocatorTest, AnAddressInsideABlockGivesThatBlockBack)
{
    BufferAllocator alloc(8, 4096);
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 8; ++i)
        blocks.push_back(static_cast<uint8_t*>(alloc.GetBlock()));
    // 1234 bytes into block 3, short of its 4096, so the address must be traced back to that
    // block's start.
    alloc.FreeBlock(blocks[3] + 1234);
    EXPECT_EQ(alloc.GetBlock(), blocks[3]);
    EXPECT_EQ(alloc.GetBlock(), nullptr);

    // The block given back last goes out first.
    alloc.FreeBlock(blocks[1]);
    alloc.FreeBlock(blocks[6]);
    EXPECT_EQ(alloc.GetBlock(), blocks[6]);
    EXPECT_EQ(alloc.GetBlock(), blocks[1]);
}

TEST(BufferAllocatorTest, ForeignStaleAndDoubledFreesAreIgnored)
{
    BufferAllocator alloc(4, 512);
    auto* a = static_cast<uint8_t*>(alloc.GetBlock());
    auto* b = static_cast<uint8_t*>(alloc.GetBlock());
    alloc.FreeBlock(nullptr);
    alloc.FreeBlock(a - 1);
    alloc.FreeBlock(a + 4 * 512);  // just past the slab
    uint8_t other[16];
    alloc.FreeBlock(other);
    alloc.FreeBlock(b);
    alloc.FreeBlock(b);            // second time: not in use any more
    alloc.FreeBlock(a + 2 * 512);  // never handed out

    std::set<void*> got;
    for (void* p; (p = alloc.GetBlock()) != nullptr;)
        got.insert(p);
    // a is still out; the other three come back once each.
    EXPECT_EQ(got, (std::set<void*>{b, a + 2 * 512, a + 3 * 512}));
}

TEST(BufferAllocatorTest, BlocksReturnedInAnyOrderAreAllObtainableAgain)
{
    BufferAllocator alloc(8, 4096);
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i)
        blocks.push_back(alloc.GetBlock());
    const int order[] = {5, 0, 7, 2, 1, 6, 3, 4};
    for (int i : order)
        alloc.FreeBlock(blocks[i]);
    std::vector<void*> again;
    for (void* p; (p = alloc.GetBlock()) != nullptr;)
        again.push_back(p);
    // The order of reuse is not under test, so both lists are sorted; a duplicate or a missing
    // block would still show.
    std::sort(blocks.begin(), blocks.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, blocks);
}

// Either a zero count or a zero size leaves nothing to hand out, and a free on such an allocator
// must simply return.
TEST(BufferAllocatorTest, NoBlocksWithoutCountOrSize)
{
    BufferAllocator none(0, 4096);
    EXPECT_EQ(none.GetBlock(), nullptr);
    BufferAllocator empty(4, 0);
    EXPECT_EQ(empty.GetBlock(), nullptr);
    int x;
    empty.FreeBlock(&x);
}

// Tasks of one disk take and give back blocks at once; no block is ever
// held by two of them.
TEST(BufferAllocatorTest, ConcurrentTasksNeverShareABlock)
{
    BufferAllocator alloc(8, 4096);
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop variable changes while the threads run; the rest
        // outlives them through the join.
        threads.emplace_back([&, t] {
            for (int r = 0; r < 500; ++r) {
                auto* p = static_cast<uint8_t*>(alloc.GetBlock());
                if (p == nullptr)
                    continue;
                // Each thread fills its whole block with its own number, so a second holder could
                // show as a foreign byte at either end.
                std::memset(p, t, 4096);
                if (p[4095] != t || p[0] != t)
                    ++clashes;
                alloc.FreeBlock(p);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(clashes, 0);
    // All 8 must be obtainable again: fewer would mean that a block was lost between the threads.
    int n = 0;
    while (alloc.GetBlock() != nullptr)
        ++n;
    EXPECT_EQ(n, 8);
}

}  // namespace
