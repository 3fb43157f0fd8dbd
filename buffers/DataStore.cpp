/*
 * Keeps a buffer's content as a list of blocks, together with a byte length and a reference count.
 * A new store starts with one reference, which belongs to its creator; IncRef and DecRef change
 * the count under the task lock, and the DecRef that finds the count at 1 deletes the store.
 * Methods that add, move or remove blocks adjust the length in the same call. Moves splice list
 * nodes, so the data bytes stay where they are.
 */
#include "buffers/DataStore.h"

#include "buffers/DataBufferAssert.h"
#include "buffers/MemoryBlock.h"
#include "buffers/MemoryPool.h"
#include "util/HexDump.h"

DataStore nullStore;

DataStore::DataStore() : mLRUCount(0), mRefCount(1), mStoreLength(0) {}

DataStore::DataStore(uint32_t numBlocks, uint32_t blockSize)
    : mLRUCount(0), mRefCount(1), mStoreLength(0)
{
    addBlocks(numBlocks, blockSize);
}

DataStore::DataStore(uint32_t length, bool& uncached) : mLRUCount(0), mRefCount(1), mStoreLength(0)
{
    // Rounds up, in 64 bits so that a length near the 32-bit limit does not wrap. With 32768-byte
    // blocks, a length of 40000 gives 72767 / 32768 = 2 blocks, while mStoreLength stays 40000.
    const uint32_t blocks = static_cast<uint32_t>(
        (static_cast<uint64_t>(length) + kMemoryBlockDataBytes - 1) / kMemoryBlockDataBytes);
    for (uint32_t i = 0; i < blocks; ++i)
        mStore.emplace_back(new DataBlock::DataBlockValue(kMemoryBlockDataBytes, uncached));
    mStoreLength = length;
}

DataStore::DataStore(uint8_t* buffer, uint32_t length) : DataStore(buffer, length, nullptr) {}

DataStore::DataStore(uint8_t* buffer, uint32_t length, MemoryPool* pool)
    : mLRUCount(0), mRefCount(1), mStoreLength(length)
{
    mStore.emplace_back(new DataBlock::DataBlockValue(buffer, length, pool));
}

DataStore::~DataStore()
{
    OVU_BUF_ASSERT_SOP(OVU_DATABUFFER_FILE, "mLRUCount", mLRUCount.load(), ==, "0", 0);
    // The expected count is 1, not 0, because DecRef deletes the store without storing a zero
    // first.
    OVU_BUF_ASSERT_SOP(OVU_DATABUFFER_FILE, "mRefCount", mRefCount.load(), ==, "1", 1);
    if (!mStore.empty()) {
        // The front block alone decides which pool gets the blocks back. This has to happen before
        // the list is cleared, since the pool is handed the store itself.
        MemoryPool* pool = mStore.front().pValue->pPool;
        if (pool != nullptr)
            pool->ReturnBlocks(*this);
    }
    mStore.clear();  // front to back, as std::list destroys
}

void DataStore::IncRef()
{
    // A caller must already hold a reference: a count of 0 or less means that the store has no
    // holder left.
    OVU_BUF_ASSERT_SOP(OVU_DATABUFFER_FILE, "mRefCount", mRefCount.load(std::memory_order_relaxed),
                       >, "0", 0);
    taskRtpLock();
    // The task lock makes this load and store one step. The atomic type serves the readers that
    // look at the count without the lock.
    mRefCount.store(mRefCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    taskRtpUnlock();
}

void DataStore::DecRef()
{
    taskRtpLock();
    const int32_t refs = mRefCount.load(std::memory_order_relaxed);
    const int32_t lru = mLRUCount.load(std::memory_order_relaxed);
    // References have to outnumber mLRUCount by at least one: 3 against 2 passes, 2 against 2 is
    // reported and the count stays as it was.
    if (refs <= 0 || refs < lru + 1) {
        // Report outside the task lock: the report halts the other tasks.
        taskRtpUnlock();
        OVU_BUF_ASSERT_SOP(OVU_DATABUFFER_FILE, "mRefCount", refs, >, "0", 0);
        OVU_BUF_ASSERT_SOP(OVU_DATABUFFER_FILE, "mRefCount", refs, >=, "mLRUCount + 1", lru + 1);
        return;
    }
    if (refs == 1) {
        // The test and the deletion decision are one step under the lock, so
        // two tasks dropping the last two references never both delete.
        taskRtpUnlock();
        // Requires a store made with new. No member may be touched after this line, hence the
        // immediate return.
        delete this;
        return;
    }
    mRefCount.store(refs - 1, std::memory_order_relaxed);
    taskRtpUnlock();
}

void DataStore::add(DataBlock& block)
{
    mStore.push_back(block);
    mStoreLength += block.pValue->blockSize;
}

void DataStore::insert(BlockList::iterator where, DataBlock& block)
{
    mStore.insert(where, block);
    mStoreLength += block.pValue->blockSize;
}

void DataStore::move(DataStore& src)
{
    // src has to be another store, because splicing a whole list into itself is undefined. Its
    // length is zeroed to match its emptied list.
    mStore.splice(mStore.end(), src.mStore);
    mStoreLength += src.mStoreLength;
    src.mStoreLength = 0;
}

void DataStore::move(DataStore& src, uint32_t n, BlockList::iterator where)
{
    for (uint32_t i = 0; i < n && !src.mStore.empty(); ++i) {
        // The size is read before the splice, since afterwards the front of src is a different
        // block. Inserting before the same `where` in turn keeps the blocks in their order.
        const uint32_t size = src.mStore.front().pValue->blockSize;
        mStore.splice(where, src.mStore, src.mStore.begin());
        mStoreLength += size;
        src.mStoreLength -= size;
    }
}

void DataStore::begin(uint32_t offset, uint8_t*& data, uint32_t& len)
{
    uint64_t start = 0;
    for (DataBlock& block : mStore) {
        // With blocks of 100 and 50 bytes, offset 120 skips the first (100 is not above 120) and
        // gives byte 20 of the second with a length of 30. Offset 100 gives the start of the
        // second block.
        const uint64_t end = start + block.pValue->blockSize;
        if (end > offset) {
            data = block.pValue->pBlock + (offset - start);
            len = static_cast<uint32_t>(end - offset);
            return;
        }
        start = end;
    }
    data = nullptr;
    len = 0;
}

MemoryPool* DataStore::GetMemoryPool()
{
    return mStore.empty() ? nullptr : mStore.front().pValue->pPool;
}

void DataStore::Validate()
{
    // Summed in 64 bits, so a total beyond 32 bits shows up as a mismatch instead of wrapping.
    uint64_t totalLength = 0;
    for (DataBlock& block : mStore)
        totalLength += block.pValue->blockSize;
    OVU_BUF_ASSERT_OP(OVU_DATABUFFER_FILE, "mStoreLength", mStoreLength, ==, "totalLength",
                      totalLength);
}

void DataStore::remove(uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        // n must not exceed the number of blocks; front() and pop_front() need a list that is not
        // empty.
        OVU_BUF_ASSERT_OP(OVU_DATABUFFER_FILE, "mStore.empty()", mStore.empty(), !=, "true", true);
        mStoreLength -= mStore.front().pValue->blockSize;
        mStore.pop_front();
    }
}

void DataStore::removeBytes(uint32_t numBytes)
{
    uint64_t bytesRemoved = 0;
    while (bytesRemoved < numBytes && !mStore.empty()) {
        const uint32_t size = mStore.front().pValue->blockSize;
        bytesRemoved += size;
        mStoreLength -= size;
        mStore.pop_front();
        // Blocks go whole, so numBytes has to fall on a block boundary: with 100-byte blocks, 150
        // removes two of them and fails here with 200. A store that runs out earlier ends the loop
        // without a report.
        OVU_BUF_ASSERT_OP(OVU_DATABUFFER_FILE, "bytesRemoved", bytesRemoved, <=, "numBytes",
                          numBytes);
    }
}

void DataStore::moveBytes(DataStore& src, uint32_t numBytes)
{
    uint64_t bytesMoved = 0;
    while (bytesMoved < numBytes && !src.mStore.empty()) {
        const uint32_t size = src.mStore.front().pValue->blockSize;
        mStore.splice(mStore.end(), src.mStore, src.mStore.begin());
        mStoreLength += size;
        src.mStoreLength -= size;
        bytesMoved += size;
        // The same boundary rule as in removeBytes, applied to the blocks of src.
        OVU_BUF_ASSERT_OP(OVU_DATABUFFER_FILE, "bytesMoved", bytesMoved, <=, "numBytes", numBytes);
    }
}

void DataStore::addBlocks(uint32_t numBlocks, uint32_t blockSize)
{
    for (uint32_t i = 0; i < numBlocks; ++i)
        mStore.emplace_back(new DataBlock::DataBlockValue(blockSize, false));
    mStoreLength += numBlocks * blockSize;
}

std::ostream& operator<<(std::ostream& os, DataStore& store)
{
    os << "DS: " << ovu_detail::AddressPrint(&store) << " refCount: " << store.mRefCount.load()
       << " LRU count: " << store.mLRUCount.load() << " storeLength: " << store.mStoreLength
       << std::endl;
    os << "List of DataBlocks in DataStore:" << std::endl;
    for (DataBlock& block : store.mStore)
        os << block;
    return os;
}
