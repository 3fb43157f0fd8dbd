#pragma once

// A DataStore is a reference-counted, ordered list of DataBlocks whose
// concatenation is one buffer's content. Stores are shared by counting
// references to the store, never by copying data; blocks move between stores
// and pools by relinking list nodes.

#include <atomic>
#include <cstdint>
#include <list>
#include <ostream>

#include "buffers/DataBlock.h"
#include "include/ObjectPool.h"

class MemoryPool;

class DataStore : public ObjectPool<DataStore>
{
public:
    using BlockList = std::list<DataBlock>;

    DataStore();
    // numBlocks owned blocks of blockSize bytes each.
    DataStore(uint32_t numBlocks, uint32_t blockSize);
    // ceil(length / 32 KiB) slot blocks (uncached slots when the flag is set);
    // the length is `length` exactly, so the last block may be partly counted.
    DataStore(uint32_t length, bool& uncached);
    // One block over the caller's buffer.
    DataStore(uint8_t* buffer, uint32_t length);
    // One block over buffer that belongs to pool: it goes back there with the store.
    DataStore(uint8_t* buffer, uint32_t length, MemoryPool* pool);
    virtual ~DataStore();

    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    void IncRef();
    // Drops a reference; the last one deletes the store.
    void DecRef();

    // Appends a copy of the handle (one reference more on its value).
    void add(DataBlock& block);
    // Inserts a copy of the handle before `where`.
    void insert(BlockList::iterator where, DataBlock& block);
    // Splices every block of src onto the end; src is left empty.
    void move(DataStore& src);
    // Moves the first min(n, blocks of src) blocks of src before `where`.
    void move(DataStore& src, uint32_t n, BlockList::iterator where);

    // The contiguous piece that starts at byte `offset`: (null, 0) past the blocks.
    void begin(uint32_t offset, uint8_t*& data, uint32_t& len);

    MemoryPool* GetMemoryPool();
    uint32_t GetLength() const { return mStoreLength; }

    // Consistency and bulk helpers.
    void Validate();
    void remove(uint32_t n);
    void removeBytes(uint32_t numBytes);
    void moveBytes(DataStore& src, uint32_t numBytes);
    void addBlocks(uint32_t numBlocks, uint32_t blockSize);

    BlockList mStore;
    // Both counts change under the process task lock; printers and the
    // assertion in IncRef read them without it.
    std::atomic<int32_t> mLRUCount;
    std::atomic<int32_t> mRefCount;
    uint32_t mStoreLength;
};

// The one empty store; its empty block list marks the end of an empty window's segments.
extern DataStore nullStore;

std::ostream& operator<<(std::ostream& os, DataStore& store);
