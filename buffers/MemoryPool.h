#pragma once

// Fixed-size block pools. A pool cuts mNumEntries equal blocks out of one
// buffer, hands them out inside DataStores and takes each block back when the
// last reference to it goes. Every pool carries an LRU of the cached ranges
// whose data lies in its blocks; when a request finds too few free blocks the
// pool asks the LRU to evict ranges nobody else holds, waiting one tick between
// unsuccessful tries.
//
// Lock order: a range cache's tracker lock, then a pool's LRU lock
// (mLRU.mLRULock), then the task lock. mPoolLock is never held while the LRU
// evicts: destroying an evicted range hands its blocks back under mPoolLock.

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "buffers/CacheRangeTracker.h"
#include "buffers/DataStore.h"
#include "include/StatusCode.h"
#include "include/dList.h"
#include "util/ReentrantLockObject.h"
#include "util/Trace.h"

class MemoryPool
{
public:
    static constexpr unsigned long kPoolLockLevel = 43;
    static constexpr unsigned long kLRULockLevel = 44;

    // The cached ranges of one pool, least recently used at the head.
    class LRU
    {
    public:
        LRU();
        ~LRU();

        LRU(const LRU&) = delete;
        LRU& operator=(const LRU&) = delete;

        using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

        // The range (which has a store) goes to the most recently used end.
        void AddToLRU(CacheRangeObject& cro);
        void RemoveFromLRU(CacheRangeObject& cro);
        // Called when a cached range is locked again.
        void MarkMostRecentlyUsed(CacheRangeObject& cro);
        // Evicts least recently used ranges that nobody holds until `count`
        // units (element sizes of the owning cache) are freed;
        // MP_NoFreeEntriesOnLRU when the list is empty or a whole turn finds
        // nothing evictable. Takes the owning cache's tracker lock for the
        // pass, so its caller must not hold it.
        StatusCode FreeLeastRecentlyUsed(uint32_t count, bool evictDirty);
        // Nodes on the list now (under the LRU lock).
        uint32_t Count();

        // Head = least recently used. The nodes are the ranges' mLRUNode
        // (CacheRangeObject::DL_CRO_NODE).
        dList<CacheRangeLRUNode> mLRUList;  // guarded by mLRULock
        ReentrantLockObject mLRULock;       // named "<pool>LRU" once the pool is set up
    };

    // Over a buffer of numBlocks x blockSize bytes that the pool allocates
    // (512-byte aligned) and frees.
    MemoryPool(char const* poolName, uint32_t numBlocks, uint32_t blockSize);
    // Over the caller's buffer, which stays the caller's.
    MemoryPool(char const* poolName, uint8_t* bufferLoc, uint32_t numBlocks, uint32_t blockSize);
    virtual ~MemoryPool();

    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // A new store (one reference, the caller's) of numBlocks blocks; waits
    // until they are free.
    DataStore* GetBlocks(uint32_t numBlocks);
    // Appends numBlocks blocks to store; waits until they are free. Must not
    // be called with the tracker lock of this pool's cache held.
    void GetBlocks(DataStore& store, uint32_t numBlocks);

    // Takes back every block of store, into the pool that owns its first block.
    virtual void ReturnBlocks(DataStore& store);
    // Takes back the block of the last handle on it.
    virtual void ReturnBlock(DataBlock& block);

    uint32_t GetNumEntries() const { return mNumEntries; }
    uint32_t GetAvailableEntries() const { return mAvailableEntries.load(std::memory_order_relaxed); }
    uint32_t GetEntrySize() const { return mEntrySize; }
    uint8_t* GetPoolBase() const { return mPoolBase; }
    std::string GetName() const { return std::string(mPoolLock.GetName()); }

    friend std::ostream& operator<<(std::ostream& os, MemoryPool& pool);

    MemoryPool::LRU mLRU;

protected:
    // Members only, for a pool whose buffer is found later (a shared region).
    MemoryPool(uint32_t numBlocks, uint32_t blockSize);

    void MemoryPoolInit(char const* poolName, uint8_t* bufferLoc, uint32_t numBlocks,
                        uint32_t blockSize);
    // Appends numBlocks blocks of this pool, cut from buffer, to the free store.
    void CutBlocks(uint8_t* buffer, uint32_t numBlocks, uint32_t blockSize);

    uint32_t mNumEntries;
    std::atomic<uint32_t> mAvailableEntries;  // changed under mPoolLock; read bare while waiting
    uint32_t mEntrySize;
    DataStore mFreeStore;             // guarded by mPoolLock; in the order blocks came back
    ReentrantLockObject mPoolLock;    // named after the pool
    uint8_t* mPoolBase;               // null for a shared pool
    bool mOwnsBuffer;                 // the first constructor allocated mPoolBase
};

// Traces of module "memorypool"; only MPTraceError is written to.
extern Trace MPTraceVRBHEntry;
extern Trace MPTraceVRBHExit;
extern Trace MPTraceVRBHAlloc;
extern Trace MPTraceVRBMAlloc;
extern Trace MPTraceVRBHDealloc;
extern Trace MPTraceVRBMDealloc;
extern Trace MPTraceVRBHFlow;
extern Trace MPTraceVRBMFlow;
extern Trace MPTraceVRBLFlow;
extern Trace MPTraceError;
