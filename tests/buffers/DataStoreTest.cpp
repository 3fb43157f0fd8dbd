/*
 * Checks a reference-counted store of data blocks: how its constructors cut a length, a block
 * count or a caller's buffer into blocks, and how blocks are later found, shared, moved and
 * dropped. The fixture sets up the pools first. The tests then read counters directly: mRefCount
 * on stores and block values, and mAllocated on the object pools, which must return to its earlier
 * value once a pooled object is gone. The last tests break a contract on purpose and match the
 * text of the resulting assertion.
 */
#include "buffers/DataStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "buffers/MemoryBlock.h"
#include "BufferTestSupport.h"

namespace {

using buftest::BlockData;

class DataStoreTest : public ::testing::Test {
protected:
    void SetUp() override { buftest::EnsurePools(); }
};

// One request for a store by length. blocks is the length divided by 32768, rounded up: 40000
// needs 2 slots, since one is too small, and 0 needs none.
struct SlotCase {
    bool uncached;
    uint32_t length;
    size_t blocks;
};

TEST_F(DataStoreTest, LengthStoresTakeWholeSlotsAndCountTheLengthExactly)
{
    const SlotCase cases[] = {
        {false, 40000, 2}, {true, 40000, 2}, {false, 32768, 1}, {true, 1, 1},
        {false, 0, 0},     {true, 0, 0},     {false, 6 * 32768, 6},  // past the 4 pool slots
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "uncached " << c.uncached << " length " << c.length);
        const uint32_t cachedBefore = ObjectPool<MemoryBlock>::mAllocated;
        const uint32_t uncachedBefore = ObjectPool<MemoryBlockUncached>::mAllocated;
        {
            bool uncached = c.uncached;
            DataStore s(c.length, uncached);
            // The length is the one asked for, not the capacity: 40000 stays 40000 although two
            // slots hold 65536 bytes.
            EXPECT_EQ(s.GetLength(), c.length);
            ASSERT_EQ(s.mStore.size(), c.blocks);
            for (DataBlock& b : s.mStore) {
                const DataBlock::DataBlockValue& v = *b.pValue;
                EXPECT_EQ(v.blockSize, 32768u);
                EXPECT_TRUE(v.owned);
                EXPECT_EQ(v.pPool, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(v.pBlock) % 32, 0u);
                if (c.uncached) {
                    ASSERT_NE(v.pUncachedBlock, nullptr);
                    EXPECT_EQ(v.pMemoryBlock, nullptr);
                    // The data lies wholly inside its slot, after the link word.
                    EXPECT_GE(v.pBlock, reinterpret_cast<uint8_t*>(v.pUncachedBlock) + sizeof(void*));
                    EXPECT_LE(v.pBlock + 32768, v.pUncachedBlock->End());
                } else {
                    ASSERT_NE(v.pMemoryBlock, nullptr);
                    EXPECT_EQ(v.pUncachedBlock, nullptr);
                    EXPECT_GE(v.pBlock, reinterpret_cast<uint8_t*>(v.pMemoryBlock) + sizeof(void*));
                    EXPECT_LE(v.pBlock + 32768, v.pMemoryBlock->End());
                }
            }
            EXPECT_EQ(s.GetMemoryPool(), nullptr);
            EXPECT_EQ(ObjectPool<MemoryBlock>::mAllocated - cachedBefore, c.uncached ? 0 : c.blocks);
            EXPECT_EQ(ObjectPool<MemoryBlockUncached>::mAllocated - uncachedBefore,
                      c.uncached ? c.blocks : 0);
        }
        // The inner scope has ended, so the store's destructor must have given back its slots,
        // including those of the six-block case that go beyond the pool.
        EXPECT_EQ(ObjectPool<MemoryBlock>::mAllocated, cachedBefore);
        EXPECT_EQ(ObjectPool<MemoryBlockUncached>::mAllocated, uncachedBefore);
    }
}

// A slot may sit at any 8-byte boundary (heap fallback, a handed-in region):
// its 32 KiB of data must still end inside it.
TEST_F(DataStoreTest, SlotDataFitsAtEveryPlacement)
{
    // 64 spare bytes cover the worst case: rounding up to a 32-byte boundary costs at most 31 and
    // the largest shift is 24, together 55.
    std::vector<uint8_t> room(sizeof(MemoryBlock) + 64);
    const uintptr_t base = (reinterpret_cast<uintptr_t>(room.data()) + 31) & ~uintptr_t(31);
    for (uintptr_t shift = 0; shift < 32; shift += 8) {
        auto* slot = ::new (reinterpret_cast<void*>(base + shift)) MemoryBlock;
        uint8_t* start = reinterpret_cast<uint8_t*>(slot);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(slot->Data()) % 32, 0u) << shift;
        EXPECT_GE(slot->Data(), start + sizeof(void*)) << shift;
        EXPECT_LE(slot->Data() + kMemoryBlockDataBytes, start + sizeof(MemoryBlock)) << shift;
        slot->~MemoryBlock();
    }
}

TEST_F(DataStoreTest, BlockCountStores)
{
    // A literal 0 would also convert to a null pointer and so compete with the constructor that
    // wraps a caller's buffer; a typed variable can only mean a block count.
    const uint32_t zero = 0;
    DataStore none(zero, 4096u);
    EXPECT_EQ(none.GetLength(), 0u);
    EXPECT_TRUE(none.mStore.empty());
    EXPECT_EQ(none.GetMemoryPool(), nullptr);

    DataStore three(3u, 1024u);
    EXPECT_EQ(three.GetLength(), 3072u);
    ASSERT_EQ(three.mStore.size(), 3u);
    for (DataBlock& b : three.mStore) {
        EXPECT_EQ(b.pValue->blockSize, 1024u);
        EXPECT_EQ(b.pValue->pMemoryBlock, nullptr);  // only 32 KiB blocks take slots
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.pValue->pBlock) % 32, 0u);
    }
    three.addBlocks(2, 512);
    EXPECT_EQ(three.GetLength(), 4096u);
    EXPECT_EQ(three.mStore.size(), 5u);
    three.Validate();
}

TEST_F(DataStoreTest, BeginFindsThePieceHoldingAnOffset)
{
    bool uncached = false;
    DataStore s(65536, uncached);
    uint8_t* b0 = BlockData(s, 0);
    uint8_t* b1 = BlockData(s, 1);
    // Each row gives an offset, the address expected for it and the bytes left in that block from
    // there: 100 leaves 32768 - 100 = 32668. Offset 65536 equals the length, so it is already past
    // the end and yields null and 0.
    struct Case {
        uint32_t offset;
        uint8_t* data;
        uint32_t len;
    } cases[] = {
        {0, b0, 32768},     {100, b0 + 100, 32668}, {32767, b0 + 32767, 1},
        {32768, b1, 32768}, {65535, b1 + 32767, 1}, {65536, nullptr, 0},
        {1u << 31, nullptr, 0},
    };
    for (const Case& c : cases) {
        // Starting values that no row expects show that begin writes both outputs even when the
        // offset is out of range.
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        uint32_t len = 99;
        s.begin(c.offset, data, len);
        EXPECT_EQ(data, c.data) << c.offset;
        EXPECT_EQ(len, c.len) << c.offset;
    }
    DataStore empty;
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t len = 99;
    empty.begin(0, data, len);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(DataStoreTest, CallerBufferIsWrappedNotOwned)
{
    alignas(32) static uint8_t buffer[4096];
    {
        DataStore s(buffer, sizeof(buffer));
        ASSERT_EQ(s.mStore.size(), 1u);
        const DataBlock::DataBlockValue& v = *s.mStore.front().pValue;
        EXPECT_EQ(v.pBlock, buffer);
        EXPECT_FALSE(v.owned);
        EXPECT_EQ(v.pPool, nullptr);
        EXPECT_EQ(s.GetLength(), 4096u);
        // Written through the store and read back from the array after the store is gone, which
        // proves that the store worked on the array and not on a copy.
        BlockData(s, 0)[7] = 0x5A;
    }
    EXPECT_EQ(buffer[7], 0x5A);  // the memory is still the caller's
}

TEST_F(DataStoreTest, AddSharesTheBlockValue)
{
    DataStore a(1u, 512u);
    DataBlock::DataBlockValue* v = a.mStore.front().pValue;
    {
        DataStore b;
        b.add(a.mStore.front());
        EXPECT_EQ(v->mRefCount, 2);
        EXPECT_EQ(b.GetLength(), 512u);
        // The same block may be in one store twice. Each entry holds a reference and counts
        // towards the length, so b has 2 * 512 bytes while the value has three holders, one of
        // them in a.
        b.insert(b.mStore.begin(), a.mStore.front());
        EXPECT_EQ(v->mRefCount, 3);
        EXPECT_EQ(b.GetLength(), 1024u);
    }
    EXPECT_EQ(v->mRefCount, 1);
}

TEST_F(DataStoreTest, MoveRelinksBlocksWithoutTouchingCounts)
{
    DataStore src(3u, 512u);
    // The value pointers are noted before the moves so that the later checks can prove identity
    // and order: entries change stores, but the block values must be the same ones, with a count
    // still at 1.
    std::vector<DataBlock::DataBlockValue*> values;
    for (DataBlock& b : src.mStore)
        values.push_back(b.pValue);

    DataStore dst(1u, 1024u);
    DataStore empty;
    dst.move(empty);
    EXPECT_EQ(dst.GetLength(), 1024u);
    EXPECT_EQ(dst.mStore.size(), 1u);

    dst.move(src, 0, dst.mStore.end());
    EXPECT_EQ(src.mStore.size(), 3u);

    // The first two go in front of dst's own block, in order.
    dst.move(src, 2, dst.mStore.begin());
    EXPECT_EQ(dst.GetLength(), 2048u);
    EXPECT_EQ(src.GetLength(), 512u);
    auto it = dst.mStore.begin();
    EXPECT_EQ(it->pValue, values[0]);
    EXPECT_EQ((++it)->pValue, values[1]);

    // Asking for more than src has moves what it has.
    dst.move(src, 5, dst.mStore.end());
    EXPECT_TRUE(src.mStore.empty());
    EXPECT_EQ(src.GetLength(), 0u);
    EXPECT_EQ(dst.mStore.back().pValue, values[2]);
    for (auto* v : values)
        EXPECT_EQ(v->mRefCount, 1);
    dst.Validate();

    DataStore all;
    all.move(dst);
    EXPECT_EQ(all.GetLength(), 2560u);
    EXPECT_EQ(dst.GetLength(), 0u);
    EXPECT_TRUE(dst.mStore.empty());
}

TEST_F(DataStoreTest, BulkHelpersMoveAndDropWholeBlocks)
{
    DataStore s(4u, 512u);
    s.remove(1);
    EXPECT_EQ(s.GetLength(), 1536u);
    s.removeBytes(1024);
    EXPECT_EQ(s.GetLength(), 512u);
    EXPECT_EQ(s.mStore.size(), 1u);

    DataStore src(3u, 1024u);
    s.moveBytes(src, 2048);
    EXPECT_EQ(s.GetLength(), 2560u);
    EXPECT_EQ(src.GetLength(), 1024u);
    s.Validate();
    src.Validate();
}

TEST_F(DataStoreTest, LastDecRefDeletesAPooledStore)
{
    const uint32_t before = ObjectPool<DataStore>::mAllocated;
    // A new store starts with one reference, its creator's. It is made with new because the last
    // DecRef deletes it, after which s must not be used; only the pool counter can still be
    // checked.
    DataStore* s = new DataStore(2u, 512u);
    EXPECT_EQ(ObjectPool<DataStore>::mAllocated, before + 1);
    s->IncRef();
    EXPECT_EQ(s->mRefCount, 2);
    s->DecRef();
    EXPECT_EQ(s->mRefCount, 1);
    EXPECT_EQ(ObjectPool<DataStore>::mAllocated, before + 1);
    s->DecRef();
    EXPECT_EQ(ObjectPool<DataStore>::mAllocated, before);
}

// Many tasks taking and dropping references: the count never tears and the
// store goes exactly once, with its last reference.
TEST_F(DataStoreTest, ConcurrentReferencesBalance)
{
    const uint32_t before = ObjectPool<DataStore>::mAllocated;
    DataStore* s = new DataStore(1u, 512u);
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    // Taken before any thread starts, so the count begins at 7 and can't reach zero while a thread
    // is still in its loop.
    for (int i = 0; i < kThreads; ++i)
        s->IncRef();  // one reference per thread, dropped by that thread at its end
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([s] {
            for (int r = 0; r < kRounds; ++r) {
                s->IncRef();
                s->DecRef();
            }
            s->DecRef();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(s->mRefCount, 1);
    s->DecRef();
    EXPECT_EQ(ObjectPool<DataStore>::mAllocated, before);
}

TEST_F(DataStoreTest, StorePrinterListsEveryBlock)
{
    DataStore s(2u, 512u);
    s.IncRef();
    std::ostringstream out;
    out << s;
    const std::string text = out.str();
    EXPECT_NE(text.find("refCount: 2 LRU count: 0 storeLength: 1024\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nList of DataBlocks in DataStore:\n"), std::string::npos);
    size_t lines = 0;
    for (size_t at = text.find("DB: block 0x"); at != std::string::npos;
         at = text.find("DB: block 0x", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
    EXPECT_NE(text.find(" len = 512 pData = 0x"), std::string::npos);
    EXPECT_NE(text.find(" owned = 1 refCount = 1\n"), std::string::npos);
    // The destructor asserts that the count is 1, so the extra reference has to go before s leaves
    // scope.
    s.mRefCount = 1;
}

// ---------------------------------------------------------------------------
// Broken contracts end in the fatal report.

class DataStoreDeathTest : public DataStoreTest {
protected:
    void SetUp() override
    {
        DataStoreTest::SetUp();
        buftest::UseThreadsafeDeathTests();
    }
};

TEST_F(DataStoreDeathTest, BlockSizeMustBeAMultipleOf512)
{
    // 1000 leaves a remainder of 488 when divided by 512. The doubled backslashes are needed
    // because the expected text is a regular expression, in which bare parentheses would form
    // groups.
    EXPECT_REPORT({ DataStore s(1u, 1000u); }, "Assertion failed: blockSize % \\(1 << \\(9\\)\\)");
    alignas(32) static uint8_t buffer[1024];
    EXPECT_REPORT({ DataStore s(buffer, 1000); }, "Assertion failed: blockSize % \\(1 << \\(9\\)\\)");
    EXPECT_REPORT({ DataStore s(nullptr, 1024); }, "Assertion failed: pBlock != NULL");
}

// A store must hold one reference more than its LRU count when DecRef is called. Here 1 is less
// than 1 + 1, and the message shows the count as it was before being lowered.
TEST_F(DataStoreDeathTest, DecRefOfAStoreStillOnAnLRU)
{
    EXPECT_REPORT(
        {
            DataStore* s = new DataStore(1u, 512u);
            s->mLRUCount = 1;
            s->DecRef();
        },
        "Assertion failed: mRefCount \\(1\\) asserted to be  >= mLRUCount \\+ 1 \\(2\\)");
}

TEST_F(DataStoreDeathTest, DestroyingAStoreThatIsStillReferenced)
{
    EXPECT_REPORT(
        {
            DataStore s;
            s.IncRef();
        },
        "Assertion failed: mRefCount \\(2\\) asserted to be  == 1");
}

TEST_F(DataStoreDeathTest, ValidateCatchesALengthThatIsNotTheBlocks)
{
    // The recorded length is overwritten, so it disagrees with the sum over the blocks, 2 * 512 =
    // 1024, which Validate works out itself.
    EXPECT_REPORT(
        {
            DataStore s(2u, 512u);
            s.mStoreLength = 1000;
            s.Validate();
        },
        "Assertion failed: mStoreLength \\(1000\\) asserted to be  == totalLength \\(1024\\)");
    EXPECT_REPORT(
        {
            DataStore s;
            s.remove(1);
        },
        "Assertion failed: mStore.empty\\(\\)");
}

}  // namespace
