/*
 * Cuts one buffer into equal blocks, lends them out in stores and takes them back, evicting cached
 * ranges when too few are free. Free blocks sit in mFreeStore, and once the pool is built
 * mAvailableEntries changes together with it under mPoolLock. GetBlocks takes what is free, then
 * alternates between LRU eviction and short waits until the request is complete; ReturnBlocks and
 * ReturnBlock refill the free store. The LRU has its own lock and keeps ranges ordered from the
 * oldest at the front to the newest at the back.
 */
#include "buffers/MemoryPool.h"

#include <algorithm>
#include <string>

#include "buffers/DataBufferAssert.h"
#include "sim/platform.h"

Trace MPTraceVRBHEntry("memorypool", "vrbh", "entry", false);
Trace MPTraceVRBHExit("memorypool", "vrbh", "entry", false);
Trace MPTraceVRBHAlloc("memorypool", "vrbh", "alloc", false);
Trace MPTraceVRBMAlloc("memorypool", "vrbh", "alloc", false);
Trace MPTraceVRBHDealloc("memorypool", "vrbh", "dealloc", false);
Trace MPTraceVRBMDealloc("memorypool", "vrbh", "dealloc", false);
Trace MPTraceVRBHFlow("memorypool", "vrbh", "flow", false);
Trace MPTraceVRBMFlow("memorypool", "vrbm", "flow", false);
Trace MPTraceVRBLFlow("memorypool", "vrbl", "flow", false);
Trace MPTraceError("memorypool", "error", "flow", true);

namespace {
// A shortage is reported every 10 s of waiting and turns fatal after a minute.
constexpr uint32_t kReportEveryAttempts = 600;
// A multiple of the report interval (3600 = 6 * 600), so with tracing on the sixth report comes
// out just before the fatal check.
constexpr uint32_t kFatalEveryAttempts = 3600;

uint8_t* AllocatePoolBuffer(uint32_t numBlocks, uint32_t blockSize)
{
    // Widened before the multiplication: 131072 blocks of 32768 bytes make 2^32 bytes, which would
    // wrap to 0 in 32 bits. An empty pool still asks for 512 bytes, so MemoryPoolInit has a buffer
    // to check.
    const size_t bytes = static_cast<size_t>(numBlocks) * blockSize;
    return static_cast<uint8_t*>(ovuMemalign(512, bytes == 0 ? 512 : bytes));
}
}

// ---------------------------------------------------------------------------
// LRU

MemoryPool::LRU::LRU() : mLRULock(nullptr, kLRULockLevel) {}

MemoryPool::LRU::~LRU() = default;

namespace {

// Store counters change under the task lock (see DataStore).
void AdjustLRUCount(DataStore& store, int32_t delta)
{
    // The load and the store are separate steps, so it is the task lock, not the atomic, that
    // keeps a concurrent change from being lost.
    taskRtpLock();
    store.mLRUCount.store(store.mLRUCount.load(std::memory_order_relaxed) + delta,
                          std::memory_order_relaxed);
    taskRtpUnlock();
}

// Nobody but LRU lists holds the range's data, nobody holds its lock, and it
// is a member of its set (not retired, not the consistency check's copy).
bool Evictable(CacheRangeTracker::CacheRangeObject& cro, bool evictDirty)
{
    if (LockObjectBase::bypass.load(std::memory_order_relaxed))
        return false;
    if (cro.mScratch || cro.mRetired || cro.mStore == nullptr)
        return false;
    // GetBlocks evicts with evictDirty false, so a range with dirty data stays cached even when
    // the pool runs short.
    if (cro.mDirtyCount.load(std::memory_order_relaxed) != 0 && !evictDirty)
        return false;
    if (cro.mLock.isExclusive() || cro.mLock.getSharedCount() != 0)
        return false;
    // Both counters are read under one hold of the lock, so they describe the same moment. A store
    // with 2 references and an LRU count of 1 has a user outside the lists and stays; with 2 and 2
    // it may go.
    taskRtpLock();
    const bool unshared = cro.mStore->mRefCount.load(std::memory_order_relaxed) ==
                          cro.mStore->mLRUCount.load(std::memory_order_relaxed);
    taskRtpUnlock();
    return unshared;
}

}  // namespace

// The range must have a store and must not be listed yet. It enters at the newest end, and its
// store's LRU count rises with it, which is what lets Evictable tell list holds from other users.
void MemoryPool::LRU::AddToLRU(CacheRangeObject& cro)
{
    ReentrantLockObject::LockInstance hold(&mLRULock);
    if (cro.mLRUNode.active)
        OVU_BUF_ASSERT_OP(OVU_MEMORYPOOL_FILE, "cro.mLRUNode.active", cro.mLRUNode.active, ==,
                          "false", false);
    if (cro.mStore == nullptr)
        OVU_BUF_ASSERT_PTR(OVU_MEMORYPOOL_FILE, "cro.mStore", cro.mStore, !=, "__null", nullptr);
    mLRUList.append(&cro.mLRUNode);
    cro.mLRUNode.active = true;
    AdjustLRUCount(*cro.mStore, +1);
}

// The count is lowered through cro.mStore, so the store must still be attached when a range leaves
// the list.
void MemoryPool::LRU::RemoveFromLRU(CacheRangeObject& cro)
{
    ReentrantLockObject::LockInstance hold(&mLRULock);
    if (!cro.mLRUNode.active)
        OVU_BUF_ASSERT(OVU_MEMORYPOOL_FILE, "cro.mLRUNode.active", cro.mLRUNode.active);
    AdjustLRUCount(*cro.mStore, -1);
    cro.mLRUNode.active = false;
    mLRUList.unlink(&cro.mLRUNode);
}

// Only the position changes; the range stays a member, so the store's LRU count is left alone.
void MemoryPool::LRU::MarkMostRecentlyUsed(CacheRangeObject& cro)
{
    ReentrantLockObject::LockInstance hold(&mLRULock);
    if (!cro.mLRUNode.active)
        OVU_BUF_ASSERT(OVU_MEMORYPOOL_FILE, "cro.mLRUNode.active", cro.mLRUNode.active);
    mLRUList.unlink(&cro.mLRUNode);
    mLRUList.append(&cro.mLRUNode);
}

// Walks the whole list under the lock, so the cost grows with the list, and the result may be out
// of date once the lock is released.
uint32_t MemoryPool::LRU::Count()
{
    ReentrantLockObject::LockInstance hold(&mLRULock);
    uint32_t n = 0;
    for (auto it = mLRUList.begin(); it != mLRUList.end(); ++it)
        ++n;
    return n;
}

// Evicts from the oldest end until at least count units are freed. MP_NoFreeEntriesOnLRU does not
// mean that nothing happened: ranges evicted earlier in the same pass stay evicted.
StatusCode MemoryPool::LRU::FreeLeastRecentlyUsed(uint32_t count, bool evictDirty)
{
    mLRULock.Lock();
    if (mLRUList.empty()) {
        mLRULock.LockRelease();
        return StatusCode::MP_NoFreeEntriesOnLRU;
    }
    // Every range of one LRU belongs to the cache that owns the pool.
    CacheRangeTracker* tracker = mLRUList.first()->GetCRO()->mTracker;
    // Released before the tracker lock is taken, because the loop below nests the two the other
    // way round: tracker lock outside, LRU lock inside.
    mLRULock.LockRelease();

    // The tracker lock for the whole pass: ranges leave their sets under it.
    LockObject::ExclusiveLockInstance trackerHold(&tracker->mLock);
    const uint32_t unit = tracker->GetElementSize();
    uint32_t freed = 0;
    for (;;) {
        mLRULock.Lock();
        CacheRangeLRUNode* node = mLRUList.first();
        if (node == nullptr) {
            mLRULock.LockRelease();
            return StatusCode::MP_NoFreeEntriesOnLRU;
        }
        mLRUList.unlink(node);
        CacheRangeLRUNode* const first = node;
        // Meeting the first node again means every range was looked at and none qualified. With A,
        // B, C all in use, each is moved to the back in turn until A comes up again; it is
        // appended once more and the list ends as B, C, A.
        while (!Evictable(*node->GetCRO(), evictDirty)) {
            // Looked at: it goes to the most recently used end.
            mLRUList.append(node);
            node = mLRUList.first();
            mLRUList.unlink(node);
            if (node == first) {
                mLRUList.append(node);
                mLRULock.LockRelease();
                return StatusCode::MP_NoFreeEntriesOnLRU;
            }
        }
        CacheRangeObject* victim = node->GetCRO();
        node->active = false;
        // Worked out while the victim still exists, as it is destroyed below. A store of 131072
        // bytes with a unit of 32768 counts as 4, so a request for 3 can free more than it asked
        // for.
        freed += victim->mStore->mStoreLength / unit;
        AdjustLRUCount(*victim->mStore, -1);
        mLRULock.LockRelease();

        // Only a task waiting to see it free can hold it now, and briefly.
        if (victim->mLock.LockExclusive() == StatusCode::Success)
            victim->mLock.LockRelease();
        // The range leaves its tree and its list before it is destroyed, since both steps read the
        // root, the bounds and the list pointer from the victim itself.
        CacheRangeTracker::eraseAndSplay(victim->mRoot, victim->GetRangeBase(),
                                         victim->GetRangeEnd());
        victim->mList->unlink(victim);
        CacheRangeTracker::DestroyCRO(victim);
        if (freed >= count)
            return StatusCode::Success;
    }
}

// ---------------------------------------------------------------------------
// Construction and destruction

MemoryPool::MemoryPool(uint32_t numBlocks, uint32_t blockSize)
    : mNumEntries(numBlocks),
      mAvailableEntries(0),
      mEntrySize(blockSize),
      mPoolLock(nullptr, kPoolLockLevel),
      mPoolBase(nullptr),
      mOwnsBuffer(false)
{
}

MemoryPool::MemoryPool(char const* poolName, uint32_t numBlocks, uint32_t blockSize)
    : mNumEntries(numBlocks),
      mAvailableEntries(0),
      mEntrySize(blockSize),
      mPoolLock(poolName, kPoolLockLevel),
      mPoolBase(AllocatePoolBuffer(numBlocks, blockSize)),
      mOwnsBuffer(true)
{
    MemoryPoolInit(poolName, mPoolBase, numBlocks, blockSize);
}

// The pool works in the caller's buffer and does not free it, so the buffer has to outlive the
// pool.
MemoryPool::MemoryPool(char const* poolName, uint8_t* bufferLoc, uint32_t numBlocks,
                       uint32_t blockSize)
    : mNumEntries(numBlocks),
      mAvailableEntries(0),
      mEntrySize(blockSize),
      mPoolLock(poolName, kPoolLockLevel),
      mPoolBase(bufferLoc),
      mOwnsBuffer(false)
{
    MemoryPoolInit(poolName, bufferLoc, numBlocks, blockSize);
}

void MemoryPool::MemoryPoolInit(char const* poolName, uint8_t* bufferLoc, uint32_t numBlocks,
                                uint32_t blockSize)
{
    if (bufferLoc == nullptr) {
        coutTrace << "poolName = " << (poolName != nullptr ? poolName : "") << std::endl;
        OVU_BUF_ASSERT_PTR(OVU_MEMORYPOOL_FILE, "bufferLoc", bufferLoc, !=, "__null", nullptr);
    }
    CutBlocks(bufferLoc, numBlocks, blockSize);
    mAvailableEntries.store(numBlocks, std::memory_order_relaxed);
    // The LRU is constructed with an unnamed lock, so it gets its name here: a pool called "Data"
    // has an LRU lock called "DataLRU".
    mLRU.mLRULock.SetName((std::string(poolName != nullptr ? poolName : "") + "LRU").c_str());
}

void MemoryPool::CutBlocks(uint8_t* buffer, uint32_t numBlocks, uint32_t blockSize)
{
    for (uint32_t i = 0; i < numBlocks; ++i) {
        // The free store's handle holds the only reference to the new value.
        mFreeStore.mStore.emplace_back(new DataBlock::DataBlockValue(
            buffer + static_cast<size_t>(i) * blockSize, blockSize, this));
        mFreeStore.mStoreLength += blockSize;
    }
}

MemoryPool::~MemoryPool()
{
    // Each block must be home before the pool goes; one still held by a store, a cached range's
    // included, makes the counts differ.
    OVU_BUF_ASSERT_OP(OVU_MEMORYPOOL_FILE, "mNumEntries", mNumEntries, ==, "mAvailableEntries",
                      mAvailableEntries.load());
    {
        ReentrantLockObject::LockInstance hold(&mPoolLock);
        // Detached, the values are deleted with the free store instead of
        // coming back here.
        for (DataBlock& block : mFreeStore.mStore)
            block.pValue->pPool = nullptr;
        if (mOwnsBuffer)
            ovuFree(mPoolBase);
        mPoolBase = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Hand-out and return

DataStore* MemoryPool::GetBlocks(uint32_t numBlocks)
{
    DataStore* store = new DataStore();
    GetBlocks(*store, numBlocks);
    return store;
}

// Appends numBlocks blocks to store and returns only when all of them are there. A request above
// mNumEntries could never be met, hence the check up front.
void MemoryPool::GetBlocks(DataStore& store, uint32_t numBlocks)
{
    const uint32_t blocksReqd = numBlocks;
    OVU_BUF_ASSERT_OP(OVU_MEMORYPOOL_FILE, "numBlocks", numBlocks, <=, "mNumEntries", mNumEntries);
    if (numBlocks == 0)
        return;

    mPoolLock.Lock();
    const uint32_t take = std::min(numBlocks, mAvailableEntries.load(std::memory_order_relaxed));
    store.move(mFreeStore, take, store.mStore.end());
    mAvailableEntries.fetch_sub(take, std::memory_order_relaxed);
    uint32_t remaining = numBlocks - take;
    if (remaining == 0) {
        mPoolLock.LockRelease();
        return;
    }

    // What was free stays in the caller's store while we wait for the rest.
    uint32_t attempts = 0;
    for (;;) {
        if (remaining <= mAvailableEntries.load(std::memory_order_relaxed)) {
            store.move(mFreeStore, remaining, store.mStore.end());
            mAvailableEntries.fetch_sub(remaining, std::memory_order_relaxed);
            mPoolLock.LockRelease();
            return;
        }
        // ReturnBlocks and ReturnBlock need this lock, so holding it through the eviction and the
        // delay would keep other tasks from giving blocks back.
        mPoolLock.LockRelease();

        StatusCode status = mLRU.FreeLeastRecentlyUsed(remaining, false);
        // Only passes that fail to free enough count as attempts and cost a delay; after a
        // successful one the free count is tried again at once.
        if (status != StatusCode::Success) {
            taskDelay(1);
            ++attempts;
            const uint32_t avail = mAvailableEntries.load(std::memory_order_relaxed);
            if (attempts % kReportEveryAttempts == 0 && Trace::IsEnabled() &&
                MPTraceError.IsTracing()) {
                const char* task = taskName(0);
                MPTraceError << "MemoryPool cannot service request: reqd=" << remaining
                             << ", avail=" << avail << ", poolsize=" << mNumEntries << " ["
                             << GetName() << "]" << " (Attempt number " << attempts
                             << " thread " << (task != nullptr ? task : "") << ")" << std::endl;
            }
            // Blocks that arrived during the delay can still save the request. Otherwise the
            // assertion is bound to fail, as remaining is at most blocksReqd: with 10 asked for, 4
            // taken at the start and 5 available, 6 > 5 leads to the check 5 >= 10.
            if (attempts % kFatalEveryAttempts == 0 && remaining > avail) {
                OVU_BUF_ASSERT_OP(OVU_MEMORYPOOL_FILE, "mAvailableEntries", avail, >=,
                                  "blocksReqd", blocksReqd);
            }
        }
        // Another task may have taken the freed blocks in the meantime, so the loop compares the
        // count again under the lock.
        mPoolLock.Lock();
    }
}

void MemoryPool::ReturnBlocks(DataStore& store)
{
    // The blocks go home to the pool that owns them, whichever pool was asked.
    MemoryPool* owner = store.GetMemoryPool();
    if (owner == nullptr)
        return;
    ReentrantLockObject::LockInstance hold(&owner->mPoolLock);
    // Counted before the move takes the blocks out of the store.
    const uint32_t count = static_cast<uint32_t>(store.mStore.size());
    owner->mFreeStore.move(store);
    owner->mAvailableEntries.fetch_add(count, std::memory_order_relaxed);
}

// Puts the block on this pool's own free store without consulting its pPool, unlike ReturnBlocks,
// which looks up the owner. The reset to 1 also cancels the caller's reference, so the caller must
// not release it again.
void MemoryPool::ReturnBlock(DataBlock& block)
{
    ReentrantLockObject::LockInstance hold(&mPoolLock);
    mFreeStore.add(block);                // a second reference, the free store's
    block.pValue->mRefCount = 1;          // ... which is now the only one
    mAvailableEntries.fetch_add(1, std::memory_order_relaxed);
}

// Takes no pool lock, so the number of unused entries is a snapshot that may already have changed.
std::ostream& operator<<(std::ostream& os, MemoryPool& pool)
{
    os << "MEMORY POOL'S STATE" << std::endl;
    os << "Total pool size: " << pool.mNumEntries << " Entry size: " << pool.mEntrySize
       << " Current number of unused entries: " << pool.mAvailableEntries.load()
       << " Pool base address: " << ovu_detail::AddressPrint(pool.mPoolBase) << std::endl;
    return os;
}
