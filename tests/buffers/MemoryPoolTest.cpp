/*
 * Exercises a pool that cuts one buffer into equal blocks and lends them out inside DataStore
 * objects. The tests make small pools, take blocks, and compare the available count, the block
 * addresses or the printed state before and after the blocks come back. A store that GetBlocks
 * returns is given back with DecRef, while a store the caller owns is filled in place and emptied
 * with ReturnBlocks. Blocks must be home before their pool is destroyed, because the destructor
 * asserts that the available count equals the total. The shared-region tests add that contents
 * survive the pool object, and the death tests match the reports of broken contracts.
 */
#include "buffers/MemoryPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "buffers/SharedMemoryPool.h"
#include "sim/SimControl.h"
#include "BufferTestSupport.h"

namespace {

using buftest::BlockData;

// Keeps the store's own order, so a comparison checks both which blocks were handed out and in
// what sequence.
std::vector<uint8_t*> Addresses(DataStore& s)
{
    std::vector<uint8_t*> out;
    for (DataBlock& b : s.mStore)
        out.push_back(b.pValue->pBlock);
    return out;
}

class MemoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override { buftest::EnsurePools(); }
};

TEST_F(MemoryPoolTest, CutsItsBufferIntoNamedBlocks)
{
    MemoryPool pool("TestMemPool", 4, 4096);
    EXPECT_EQ(pool.GetNumEntries(), 4u);
    EXPECT_EQ(pool.GetAvailableEntries(), 4u);
    EXPECT_EQ(pool.GetEntrySize(), 4096u);
    ASSERT_NE(pool.GetPoolBase(), nullptr);
    // With 4096-byte entries an aligned base puts each block on a 512-byte boundary too.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.GetPoolBase()) % 512, 0u);
    EXPECT_EQ(pool.GetName(), "TestMemPool");
    EXPECT_STREQ(pool.mLRU.mLRULock.GetName(), "TestMemPoolLRU");

    DataStore* s = pool.GetBlocks(4);
    EXPECT_EQ(pool.GetAvailableEntries(), 0u);
    EXPECT_EQ(s->GetLength(), 4 * 4096u);
    EXPECT_EQ(s->GetMemoryPool(), &pool);
    // A fresh pool hands its blocks out in address order: base, then base + 4096, + 8192 and +
    // 12288.
    std::vector<uint8_t*> expected;
    for (int i = 0; i < 4; ++i)
        expected.push_back(pool.GetPoolBase() + i * 4096);
    EXPECT_EQ(Addresses(*s), expected);
    for (DataBlock& b : s->mStore) {
        // A count of 1 on a lent block means the free store kept no handle: the handle moved to
        // the caller.
        EXPECT_EQ(b.pValue->mRefCount, 1);
        EXPECT_FALSE(b.pValue->owned);
    }
    s->DecRef();
    EXPECT_EQ(pool.GetAvailableEntries(), 4u);
}

TEST_F(MemoryPoolTest, RequestsForNothingOrEverythingNeverWait)
{
    MemoryPool pool("EdgePool", 3, 512);
    // A request for zero blocks still yields a real store, which has to be released like any
    // other.
    DataStore* none = pool.GetBlocks(0);
    EXPECT_TRUE(none->mStore.empty());
    EXPECT_EQ(none->GetLength(), 0u);
    EXPECT_EQ(pool.GetAvailableEntries(), 3u);
    none->DecRef();

    DataStore store;
    // This form fills a store on the caller's stack, so ReturnBlocks gives the blocks back and
    // leaves the store itself empty and usable.
    pool.GetBlocks(store, 3);
    EXPECT_EQ(pool.GetAvailableEntries(), 0u);
    EXPECT_EQ(store.mStore.size(), 3u);
    pool.ReturnBlocks(store);
    EXPECT_EQ(pool.GetAvailableEntries(), 3u);
    EXPECT_TRUE(store.mStore.empty());
}

// Blocks come back in the order they were returned and go out first-in, first-out.
TEST_F(MemoryPoolTest, FreeBlocksAreReusedInReturnOrder)
{
    MemoryPool pool("OrderPool", 4, 512);
    uint8_t* base = pool.GetPoolBase();
    DataStore* first = pool.GetBlocks(2);  // blocks 0, 1
    first->DecRef();                       // free order now 2, 3, 0, 1
    DataStore* all = pool.GetBlocks(4);
    // With 512-byte blocks these offsets are blocks 2, 3, 0 and 1. A pool that reused the latest
    // return first would start with block 0 or 1.
    EXPECT_EQ(Addresses(*all),
              (std::vector<uint8_t*>{base + 1024, base + 1536, base, base + 512}));
    all->DecRef();
}

TEST_F(MemoryPoolTest, LastHandleOnOneBlockGivesItBack)
{
    MemoryPool pool("HandlePool", 2, 512);
    DataStore* s = pool.GetBlocks(2);
    // The raw pointer adds no reference, so it does not disturb the count checked below. It stays
    // valid because the pool keeps the block alive.
    DataBlock::DataBlockValue* v = s->mStore.front().pValue;
    s->remove(1);  // drops the only handle on the first block
    EXPECT_EQ(pool.GetAvailableEntries(), 1u);
    EXPECT_EQ(v->mRefCount, 1);  // alive, held by the free store alone
    EXPECT_EQ(v->pPool, &pool);
    s->DecRef();
    EXPECT_EQ(pool.GetAvailableEntries(), 2u);

}

TEST_F(MemoryPoolTest, BlocksGoHomeWhicheverPoolIsAsked)
{
    MemoryPool a("PoolA", 3, 512);
    MemoryPool b("PoolB", 1, 512);
    DataStore s;
    a.GetBlocks(s, 3);
    // Pool b is asked, but each block records its own pool in pPool. So a climbs from 0 back to 3
    // and b stays at 1; putting the blocks into b would show 4 there.
    b.ReturnBlocks(s);
    EXPECT_EQ(a.GetAvailableEntries(), 3u);
    EXPECT_EQ(b.GetAvailableEntries(), 1u);
}

TEST_F(MemoryPoolTest, PoolOverCallerBufferLeavesItToTheCaller)
{
    // Declared outside the inner scope so that the pool is destroyed first and the buffer can
    // still be read afterwards.
    std::vector<uint8_t> buffer(3 * 1024, 0xA5);
    {
        MemoryPool pool("CallerPool", buffer.data(), 3, 1024);
        EXPECT_EQ(pool.GetPoolBase(), buffer.data());
        DataStore* s = pool.GetBlocks(1);
        EXPECT_EQ(BlockData(*s, 0), buffer.data());
        BlockData(*s, 0)[0] = 1;
        s->DecRef();
    }
    // Byte 0 holds what was written through the block and byte 1 still holds the fill, so neither
    // the return nor the pool's destruction rewrote them.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0xA5);
}

TEST_F(MemoryPoolTest, StatePrinter)
{
    std::vector<uint8_t> buffer(2 * 512);
    MemoryPool pool("PrintPool", buffer.data(), 2, 512);
    DataStore* s = pool.GetBlocks(1);
    std::ostringstream out;
    out << pool;
    std::ostringstream base;
    // The expected address goes through the same print helper as the pool's, so the test does not
    // depend on how addresses are formatted.
    base << ovu_detail::AddressPrint(buffer.data());
    EXPECT_EQ(out.str(), "MEMORY POOL'S STATE\nTotal pool size: 2 Entry size: 512 Current number "
                         "of unused entries: 1 Pool base address: " +
                             base.str() + "\n");
    s->DecRef();
}

// Blocks already free go to the caller at once; the rest follow as they come back.
TEST_F(MemoryPoolTest, ShortRequestTakesWhatIsFreeAndWaitsForTheRest)
{
    MemoryPool pool("WaitPool", 5, 512);
    DataStore* held = pool.GetBlocks(3);
    std::atomic<bool> done{false};
    // Written by the waiter and read here only after the join, so it needs no lock.
    DataStore got;
    std::thread waiter([&] {
        pool.GetBlocks(got, 5);
        done = true;
    });
    // The deadline ends the polling if the waiter never takes the free blocks; the check after the
    // loop then fails instead of the test hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.GetAvailableEntries() != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.GetAvailableEntries(), 0u);  // the two free ones are taken
    // Gives the waiter time to return too early. It has 2 of its 5 blocks, so it must still be
    // waiting for the 3 held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    // Must come before the join, since the waiter cannot finish until these three blocks are back.
    held->DecRef();
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(got.mStore.size(), 5u);
    EXPECT_EQ(got.GetLength(), 5 * 512u);
    pool.ReturnBlocks(got);
    EXPECT_EQ(pool.GetAvailableEntries(), 5u);
}

// Tasks take, fill and give back blocks of one pool at once; every block
// stays with one task at a time and all come back.
TEST_F(MemoryPoolTest, ConcurrentTakersShareThePool)
{
    // Four tasks holding at most two blocks each need 8 in total, so the pool can serve them all
    // at once.
    MemoryPool pool("BusyPool", 8, 512);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                DataStore* s = pool.GetBlocks(1 + (r + t) % 2);
                // All blocks are filled before any is checked, which leaves time for another task
                // to overwrite a block lent out twice. The marks 1 to 4 tell the tasks apart.
                for (DataBlock& b : s->mStore)
                    std::memset(b.pValue->pBlock, t + 1, 512);
                for (DataBlock& b : s->mStore)
                    if (b.pValue->pBlock[511] != t + 1)
                        ++clashes;
                s->DecRef();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(pool.GetAvailableEntries(), 8u);
}

TEST_F(MemoryPoolTest, SharedPoolRegionOutlivesThePool)
{
    uint8_t* first = nullptr;
    {
        SharedMemoryPool pool("/testpool", "TestSharedPool", 4, 1024);
        ASSERT_NE(pool.GetVirtAddress(), nullptr);
        EXPECT_EQ(pool.GetPoolBase(), nullptr);  // not the pool's to free
        EXPECT_EQ(pool.GetName(), "TestSharedPool");
        EXPECT_STREQ(pool.mLRU.mLRULock.GetName(), "TestSharedPoolLRU");
        DataStore* s = pool.GetBlocks(4);
        first = BlockData(*s, 0);
        EXPECT_EQ(first, pool.GetVirtAddress());
        EXPECT_EQ(BlockData(*s, 3), first + 3 * 1024);
        // Five bytes include the terminator, so the text can be read back as a string.
        std::memcpy(BlockData(*s, 2), "kept", 5);
        s->DecRef();
        std::ostringstream out;
        out << pool;
        EXPECT_NE(out.str().find("Pool base address: 0x00000000"), std::string::npos);
    }
    EXPECT_TRUE(simRegionExists("/testpool"));
    SharedMemoryPool again("/testpool", "TestSharedPool", 4, 1024);
    // Taking all four blocks of a new pool gives them in address order, so index 2 is again the
    // block that was written at offset 2048.
    DataStore* s = again.GetBlocks(4);
    EXPECT_STREQ(reinterpret_cast<char*>(BlockData(*s, 2)), "kept");
    s->DecRef();
}

// The host cache's format buffer sits above the region's cache blocks.
TEST_F(MemoryPoolTest, FormatBufferLiesAboveTheCacheBlocks)
{
    // The last argument reserves bytes at the top of the region, and TopOfRegion returns where
    // such an area starts.
    SharedMemoryPool cache(kReadBufferRegionName, "HLBATMemPool", kReadBufferBlocks,
                           kReadBufferBlockSize, kFormatBufferBytes);
    uint8_t* top = cache.TopOfRegion(kFormatBufferBytes);
    uint8_t* blocksEnd = static_cast<uint8_t*>(cache.GetVirtAddress()) +
                         size_t(kReadBufferBlocks) * kReadBufferBlockSize;
    EXPECT_GE(top, blocksEnd);

    MemoryPool format("FormatMemPool", top, 1, kFormatBufferBytes);
    DataStore* cached = cache.GetBlocks(kReadBufferBlocks);
    // The last cache block is the neighbour of the format buffer. It is written first, so an
    // overlap would turn its final byte from 0x11 into 0x22.
    uint8_t* last = BlockData(*cached, kReadBufferBlocks - 1);
    std::memset(last, 0x11, kReadBufferBlockSize);
    DataStore* fmt = format.GetBlocks(1);
    std::memset(BlockData(*fmt, 0), 0x22, kFormatBufferBytes);
    EXPECT_EQ(last[kReadBufferBlockSize - 1], 0x11);
    fmt->DecRef();
    cached->DecRef();
}

// ---------------------------------------------------------------------------

class MemoryPoolDeathTest : public MemoryPoolTest {
protected:
    void SetUp() override
    {
        MemoryPoolTest::SetUp();
        buftest::UseThreadsafeDeathTests();
    }
};

// The expected texts are regular expressions: parentheses of the message are escaped, and (.|\n)*
// lets a match span several lines.
TEST_F(MemoryPoolDeathTest, BrokenContracts)
{
    EXPECT_REPORT(
        {
            MemoryPool pool("SmallPool", 2, 512);
            pool.GetBlocks(3);
        },
        "Assertion failed: numBlocks \\(3\\) asserted to be  <= mNumEntries \\(2\\)");
    EXPECT_REPORT(
        {
            auto* pool = new MemoryPool("LeakyPool", 2, 512);
            pool->GetBlocks(1);
            delete pool;
        },
        "Assertion failed: mNumEntries \\(2\\) asserted to be  == mAvailableEntries \\(1\\)");
    EXPECT_REPORT({ MemoryPool pool("NoBuffer", nullptr, 1, 512); },
                 "poolName = NoBuffer(.|\n)*Assertion failed: bufferLoc");
    // The region reserves 1024 bytes at its top, so asking for 1025 is one byte too many.
    EXPECT_REPORT(
        {
            SharedMemoryPool pool("/toppool", "TopPool", 1, 512, 1024);
            pool.TopOfRegion(1025);
        },
        "Assertion failed: bytes \\(1025\\) asserted to be  <= mReservedTop \\(1024\\)");
}

// A request that nothing can serve is reported every 600 ticks and becomes
// fatal after 3600; the clock runs fast here.
TEST_F(MemoryPoolDeathTest, ShortageIsReportedThenFatal)
{
    // The only block is held and never returned, so the second request starves. Reports come at
    // attempts 600, 1200 and so on; 3000 is the last multiple of 600 before the fatal 3600, so the
    // pattern covers the first and last report.
    EXPECT_REPORT(
        {
            simSetClockSpeed(2000);
            MemoryPool pool("StarvedPool", 1, 512);
            DataStore* held = pool.GetBlocks(1);
            (void)held;
            pool.GetBlocks(1);
        },
        "MemoryPool cannot service request: reqd=1, avail=0, poolsize=1 \\[StarvedPool\\] "
        "\\(Attempt number 600 thread (.|\n)*Attempt number 3000 (.|\n)*"
        "Assertion failed: mAvailableEntries \\(0\\) asserted to be  >= blocksReqd \\(1\\)");
}

}  // namespace
