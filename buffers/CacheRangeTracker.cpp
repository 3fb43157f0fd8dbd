/*
 * Caches elements, per set, as disjoint ranges that each have a lock and, once filled, a data
 * store. Ranges join and leave a set's base-ordered list and its splay tree together, under the
 * exclusive tracker lock. A request locks the ranges it covers, making empty ones for the gaps; a
 * lookup then fills those and joins the data into a window, and unlocking gives the ranges back.
 * Adding and invalidating cut existing ranges instead. When a range is busy, the tracker lock is
 * released, the range waited for and the attempt begun afresh.
 */
#include "buffers/CacheRangeTracker.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "buffers/CacheContexts.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/MemoryPool.h"
#include "buffers/SharedMemoryPool.h"
#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "sim/platform.h"
#include "util/Assert.h"

namespace {

// The module name error lines and reports carry.
constexpr const char* kFile = "CacheManager";

// While the bypass is on, ranges do not count as in use, and the code that deletes ranges leaves
// held ones in place rather than waiting for them.
bool bypassed() { return LockObjectBase::bypass.load(std::memory_order_relaxed); }

// Gap ends are lengthened by a granularity; near the top of the element
// space they stop at the largest element number instead of wrapping.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

uint64_t RoundUp(uint64_t x, uint64_t g)
{
    // With g = 8, 13 has remainder 5 and becomes 16, while 16 stays as it is. g must not be zero;
    // LockAttempt calls this only for a granularity above 0.
    const uint64_t r = x % g;
    return r == 0 ? x : SaturatingAdd(x, g - r);
}

// A gap lengthened into a further chunk of the CAT lookup table is cut back to
// that chunk's start, so one backing read never spans more chunks than asked.
uint64_t CutToChunk(uint64_t end, uint64_t gapEnd, uint64_t spc)
{
    // Both ends are exclusive, so the last elements, end - 1 and gapEnd - 1, are compared. With
    // chunks of 6, end 5 and gapEnd 8 fall in chunks 0 and 1, and the gap is cut to 6.
    if ((end - 1) / spc != (gapEnd - 1) / spc)
        return (gapEnd / spc) * spc;
    return gapEnd;
}

CacheRangeTracker::CacheRangeObject* Next(CacheRangeTracker::CacheRangeObject* c)
{
    return static_cast<CacheRangeTracker::CacheRangeObject*>(c->dNext);
}

void InsertBefore(CacheRangeTracker::CROList& list, CacheRangeTracker::CacheRangeObject* before,
                  CacheRangeTracker::CacheRangeObject* cro)
{
    // The list is ordered by base, and before is the first range above the new one. Null means
    // there is none, so the new range goes last.
    if (before != nullptr)
        list.insertAfter(before->dPrev, cro);
    else
        list.append(cro);
}

std::string PoolName(const char* lockName)
{
    return std::string(lockName != nullptr ? lockName : "") + "MemPool";
}

void MarkMostRecentlyUsedIfCached(MemoryPool& pool, CacheRangeTracker::CacheRangeObject& cro)
{
    // Test and move share one hold of the LRU lock, as the range could leave the LRU between them.
    // A range without an active node has no place to move.
    ReentrantLockObject::LockInstance hold(&pool.mLRU.mLRULock);
    if (cro.mLRUNode.active)
        pool.mLRU.MarkMostRecentlyUsed(cro);
}

// Says whether the range was on the LRU.
bool RemoveFromLRUIfCached(MemoryPool& pool, CacheRangeTracker::CacheRangeObject& cro)
{
    ReentrantLockObject::LockInstance hold(&pool.mLRU.mLRULock);
    // A range may be taken off from several places, so finding it gone already is normal and
    // changes nothing.
    if (!cro.mLRUNode.active)
        return false;
    pool.mLRU.RemoveFromLRU(cro);
    return true;
}

// The store pointer changes under the task lock; its reference is dropped
// outside it, as nothing may block while holding it.
void DropStore(CacheRangeTracker::CacheRangeObject& cro)
{
    taskRtpLock();
    DataStore* store = cro.mStore;
    cro.mStore = nullptr;
    taskRtpUnlock();
    if (store != nullptr)
        store->DecRef();
}

// Fresh, unread blocks for a range without data, which then goes on the LRU.
void GiveFreshBlocks(MemoryPool& pool, CacheRangeTracker::CacheRangeObject& cro)
{
    // Asks for as many blocks as the range has elements. The store is set before the range goes on
    // the LRU, so a range found there has data to give up.
    DataStore* store = pool.GetBlocks(cro.mStoredLength);
    taskRtpLock();
    cro.mStore = store;
    taskRtpUnlock();
    pool.mLRU.AddToLRU(cro);
}

// Puts the part of cro's data from cur on (at most remaining elements) into
// the window, if it has data; cur and remaining move past that part anyway.
void AddPane(DataWindow& window, CacheRangeTracker::CacheRangeObject& cro, uint64_t& cur,
             uint32_t& remaining, uint32_t elementSize)
{
    // cur must lie inside cro. For a range ending at 50, with cur 40 and 25 elements remaining, n
    // is min(25, 10) = 10; the next range then goes on at 50 with 15.
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(remaining, cro.GetRangeEnd() - cur));
    // The offset counts from mStoredBase, not mRangeBase, because a range that was cut still
    // points at the whole store it was given. Stored from 0 and cut to begin at 60, it reads from
    // element 60 of the store.
    if (cro.mStore != nullptr)
        window.add(*cro.mStore, static_cast<uint32_t>((cur - cro.mStoredBase) * elementSize),
                   n * elementSize);
    cur += n;
    remaining -= n;
}

// What every request on a range is checked for before anything is locked.
StatusCode CheckRequest(CacheRangeTracker& tracker, uint32_t set, uint64_t base, uint32_t length)
{
    // An empty range would have end equal to base, while the code behind this check uses end - 1
    // for lock names and chunk numbers.
    if (length == 0)
        return StatusCode::CACHE_InvalidLength;
    const StatusCode status = tracker.IsSetAndRangeValid(set, base, length);
    if (status != StatusCode::Success)
        return status;
    // The upper limit is tested here as well, since the base class's IsSetAndRangeValid looks only
    // at the range and ignores the set.
    if (set >= tracker.GetMaxSets())
        return StatusCode::CACHE_InvalidSet;
    return StatusCode::Success;
}

// The names the error traces of LockAndLookupRange and its NoRead twin give
// the operation and its two steps.
struct LookupTraceNames
{
    const char* operation;
    const char* lockStep;
    const char* lookupStep;
};

// Leaves the range locked only on Success. A failed lock step has nothing to undo; a failed lookup
// gives the ranges back and nulls cto, so the caller must unlock only after Success.
StatusCode LockThenLookup(CacheRangeTracker& tracker, uint32_t set, uint64_t base, uint32_t length,
                          CacheTrackerObject*& cto, IOTracker& iot, uint32_t granularity,
                          bool noRead, const LookupTraceNames& names)
{
    StatusCode result = tracker.IsSetAndRangeValid(set, base, length);
    if (result != StatusCode::Success)
        return result;
    result = tracker.LockRange(set, base, length, cto, iot, granularity);
    if (result != StatusCode::Success) {
        tracef(CASHTraceErrorFlow, "%s:%u ", kFile, static_cast<unsigned>(__LINE__));
        tracef(CASHTraceErrorFlow, "%s: %s failed to lock (%s)\n", names.operation, names.lockStep,
               result.Dump().c_str());
        return result;
    }
    result = tracker.LookupRangeInternal(*cto, noRead, false, iot);
    if (result != StatusCode::Success) {
        tracef(CASHTraceErrorFlow, "%s:%u ", kFile, static_cast<unsigned>(__LINE__));
        tracef(CASHTraceErrorFlow, "%s: %s failed (%s) - unlocking\n", names.operation,
               names.lookupStep, result.Dump().c_str());
        tracker.UnlockRange(*cto);
        cto = nullptr;
        return result;
    }
    return StatusCode::Success;
}

}  // namespace

// ---------------------------------------------------------------------------
// Range objects

CacheRangeTracker::CacheRangeObject::CacheRangeObject(CROList& list, CacheRangeTracker* tracker,
                                                      CacheRangeObject*& root, MemoryPool* pool,
                                                      uint64_t base, uint32_t length,
                                                      char const* lockName)
    : mStoredBase(base),
      mStoredLength(length),
      mRangeBase(base),
      mRangeLength(length),
      mDirtyCount(0),
      mStore(nullptr),
      mPool(pool),
      mList(&list),
      mRoot(root),
      mTracker(tracker),
      mLock(lockName, 0),
      mCreatingTransID(0)
{
    InitCommon();
}

CacheRangeTracker::CacheRangeObject::CacheRangeObject(CROList& list, CacheRangeTracker* tracker,
                                                      CacheRangeObject*& root, MemoryPool* pool,
                                                      uint64_t base, uint32_t length,
                                                      DataStore& store, char const* lockName)
    : CacheRangeObject(list, tracker, root, pool, base, length, lockName)
{
    // The delegated constructor leaves mStore null. The range takes a reference of its own here,
    // which DropStore later gives back.
    mStore = &store;
    store.IncRef();
}

// Copies the extent, data and owner but not the state of use: the copy has a new lock that nobody
// holds, no links in tree or list, and no pins. It shares the store through its own reference.
// ModifyRange uses this to split a range in two.
CacheRangeTracker::CacheRangeObject::CacheRangeObject(CacheRangeObject const& other,
                                                      char const* lockName)
    : SplayNode(),
      dNode(),
      ObjectPool<CacheRangeObject>(),
      mStoredBase(other.mStoredBase),
      mStoredLength(other.mStoredLength),
      mRangeBase(other.mRangeBase),
      mRangeLength(other.mRangeLength),
      mDirtyCount(other.mDirtyCount.load(std::memory_order_relaxed)),
      mStore(other.mStore),
      mPool(other.mPool),
      mList(other.mList),
      mRoot(other.mRoot),
      mTracker(other.mTracker),
      mLock(lockName != nullptr ? lockName : other.mLock.GetName(), 0),
      mCreatingTransID(other.mCreatingTransID)
{
    if (mStore != nullptr)
        mStore->IncRef();
    InitCommon();
}

CacheRangeTracker::CacheRangeObject::CacheRangeObject(CacheRangeObject const& other)
    : CacheRangeObject(other, nullptr)
{
}

void CacheRangeTracker::CacheRangeObject::InitCommon()
{
    left = nullptr;
    right = nullptr;
    mWaitPins = 0;
    mEvictionPins = 0;
    mKeptPins = 0;
    mRetired = false;
    mScratch = false;
}

CacheRangeTracker::CacheRangeObject::~CacheRangeObject()
{
    // The range leaves the LRU before its store goes, so the LRU cannot come upon a range that is
    // half torn down. Without a pool there is no LRU to leave.
    if (mPool != nullptr)
        RemoveFromLRUIfCached(*mPool, *this);
    DropStore(*this);
    // mLock goes last: a task still queued on it learns LockHasBeenDeleted.
}

void CacheRangeTracker::CacheRangeObject::PreventEviction()
{
    CROContext context("CRO::PreventEviction", *this, mTracker);
    // The task lock makes the test of mStore and the added reference one step, so DropStore cannot
    // take the store away in between. The extra reference is what makes ClearCTO see the data as
    // in use.
    taskRtpLock();
    ++mEvictionPins;
    if (mStore != nullptr)
        mStore->mRefCount.store(mStore->mRefCount.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
    taskRtpUnlock();
}

void CacheRangeTracker::CacheRangeObject::AllowEviction()
{
    bool last = false;
    DataStore* store = nullptr;
    {
        // The context refers to this range, so its scope has to end before the range may be
        // deleted below.
        CROContext context("CRO::AllowEviction", *this, mTracker);
        taskRtpLock();
        // Undoes one PreventEviction: one pin and, if the range has data, one reference. When no
        // pin is left, no reference is dropped either.
        if (mEvictionPins > 0) {
            --mEvictionPins;
            store = mStore;
        }
        // Counting down and testing are one step under the task lock, so two tasks dropping the
        // last two pins cannot both take theirs for the last and delete the range twice.
        last = Untied();
        taskRtpUnlock();
    }
    if (store != nullptr)
        store->DecRef();
    // Cut away while pinned: the set no longer knows it, the pin was its last tie.
    if (last)
        delete this;
}

// Keeps the range object alive but not its data, as no reference to the store is taken. DestroyCRO
// only retires a kept range, and the Unkeep that drops the last tie deletes it.
void CacheRangeTracker::CacheRangeObject::Keep()
{
    taskRtpLock();
    ++mKeptPins;
    taskRtpUnlock();
}

void CacheRangeTracker::CacheRangeObject::Unkeep()
{
    taskRtpLock();
    if (mKeptPins > 0)
        --mKeptPins;
    const bool last = Untied();
    taskRtpUnlock();
    if (last)
        delete this;
}

// ---------------------------------------------------------------------------
// Construction and destruction

CacheRangeTracker::CacheRangeTracker(const char* lockName, uint32_t numBlocks, uint32_t blockSize)
    : mPool(nullptr), mLock(lockName, 0), mOwnsPool(true)
{
    mPool = new MemoryPool(PoolName(lockName).c_str(), numBlocks, blockSize);
}

CacheRangeTracker::CacheRangeTracker(const char* lockName, const char* sharedRegionName,
                                     uint32_t numBlocks, uint32_t blockSize)
    : mPool(nullptr), mLock(lockName, 0), mOwnsPool(true)
{
    mPool =
        new SharedMemoryPool(sharedRegionName, PoolName(lockName).c_str(), numBlocks, blockSize);
}

CacheRangeTracker::~CacheRangeTracker()
{
    // Leaves the tracker lock held.
    DeleteAllRanges(false);
    mSets.clear();
    mRoots.clear();
    // The pool goes after the ranges, because deleting a range uses the pool's LRU and returns its
    // store. A pool the tracker does not own is left to its owner.
    if (mOwnsPool)
        delete mPool;
    mPool = nullptr;
    mLock.LockRelease();
}

// Deletes the ranges of all sets, waiting for held ones; keepPinned spares those with eviction
// pins. It returns inside the exclusive hold of its last round, so that the caller can clear the
// emptied sets before anyone adds a range, and the caller must release the lock.
void CacheRangeTracker::DeleteAllRanges(bool keepPinned)
{
    // Under the bypass nobody's hold can be waited for: held ranges stay.
    auto stays = [keepPinned](CacheRangeObject& c) {
        return (keepPinned && IsPinned(c)) || (bypassed() && IsHeld(c));
    };
    for (;;) {
        // Each round begins again at the first set: the wait gave up the tracker lock, so ranges
        // may have appeared in sets already emptied.
        mLock.LockExclusive();
        bool waited = false;
        for (uint32_t set = 0; set < mSets.size() && !waited; ++set) {
            CROList& list = mSets[set];
            // First every range of the set free, then all of them go at once,
            // so the set stays consistent while we wait for a later one.
            for (CacheRangeObject* c = list.first(); c != nullptr; c = Next(c)) {
                if (stays(*c) || !IsHeld(*c))
                    continue;
                CROIterator it(c, &list);
                SyncOnCROAvailable(it);
                waited = true;
                break;
            }
            if (waited)
                break;
            // If nothing stays, the tree is dropped whole by nulling the root after the loop,
            // which saves a splay for each range.
            bool keepSome = false;
            for (CacheRangeObject* c = list.first(); c != nullptr; c = Next(c))
                if (stays(*c))
                    keepSome = true;
            for (CacheRangeObject* c = list.first(); c != nullptr;) {
                CacheRangeObject* next = Next(c);
                if (!stays(*c)) {
                    if (c->mLock.LockExclusive() == StatusCode::Success)
                        c->mLock.LockRelease();
                    // With some ranges staying, the tree has to lose the others one by one, and
                    // before DestroyCRO, which may free the node.
                    if (keepSome)
                        eraseAndSplay(mRoots[set], c->GetRangeBase(), c->GetRangeEnd());
                    list.unlink(c);
                    DestroyCRO(c);
                }
                c = next;
            }
            if (!keepSome)
                mRoots[set] = nullptr;
        }
        if (!waited)
            return;
    }
}

// ---------------------------------------------------------------------------
// Virtual operations of the base class

StatusCode CacheRangeTracker::ReadRangeNotPresent(uint32_t /*set*/, CacheRangeObject& cro,
                                                  IOTracker& /*iot*/, bool /*queued*/)
{
    CROContext context("ReadRangeNotPresent(base)", cro, this);
    // An override has to leave the range in the same state on Success: with a store set and on the
    // LRU. FillRangeFromPool does this for caches that read from a back end.
    GiveFreshBlocks(*mPool, cro);
    return StatusCode::Success;
}

StatusCode CacheRangeTracker::WriteBackRange(uint32_t /*set*/, uint64_t /*base*/,
                                             uint32_t /*length*/, CacheTrackerObject& cto,
                                             IOTracker& /*iot*/)
{
    CTOContext context("WriteBackRange(base)", cto, this);
    return StatusCode::Success;
}

StatusCode CacheRangeTracker::IsSetAndRangeValid(uint32_t /*set*/, uint64_t base, uint32_t length)
{
    // base + length must not wrap: with base UINT64_MAX - 3, a length of 4 is more than the 3 left
    // and is refused. Lengths with the top bit set, 2^31 and up, are refused too.
    if (length > UINT64_MAX - base || (length & 0x80000000u) != 0)
        return StatusCode::CACHE_InvalidRange;
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Sets and splay trees

CacheRangeTracker::CROList* CacheRangeTracker::FindSet(uint32_t set)
{
    if (mSets.empty()) {
        mSets.emplace_back();
        mRoots.push_back(nullptr);
    }
    // Both arrays grow in step, so mRoots[set] exists whenever mSets[set] does; asking for set 3
    // at the start makes four of each. As it may add sets, this needs the exclusive tracker lock.
    // LockCachedRange has only the shared one and tests the size instead.
    while (mSets.size() <= set) {
        mSets.emplace_back();
        mRoots.push_back(nullptr);
    }
    return &mSets[set];
}

// Brings the range holding x to the top and returns it. If no range holds x, the result is the
// nearest one below or above, so callers must check which they got. Comparing whole ranges works
// because those of one set do not overlap. The caller must store the result as the new root.
CacheRangeTracker::CacheRangeObject* CacheRangeTracker::Splay(CacheRangeObject* t, uint64_t x)
{
    if (t == nullptr)
        return nullptr;
    // Top-down: nodes passed on the way are hung into a left tree (below x)
    // and a right tree (above x), reassembled around the last node reached.
    CacheRangeObject* leftTree = nullptr;
    CacheRangeObject* rightTree = nullptr;
    CacheRangeObject** leftHook = &leftTree;    // right link of the left tree's greatest
    CacheRangeObject** rightHook = &rightTree;  // left link of the right tree's least
    for (;;) {
        if (x < t->mRangeBase) {
            if (t->left == nullptr)
                break;
            // x lies two steps down on the same side. Rotating before the link is what shortens
            // long paths, and so keeps the average cost of many lookups low.
            if (x < t->left->mRangeBase) {
                CacheRangeObject* y = t->left;
                t->left = y->right;
                y->right = t;
                t = y;
                if (t->left == nullptr)
                    break;
            }
            *rightHook = t;
            rightHook = &t->left;
            t = t->left;
        } else if (x >= t->GetRangeEnd()) {
            if (t->right == nullptr)
                break;
            if (x >= t->right->GetRangeEnd()) {
                CacheRangeObject* y = t->right;
                t->right = y->left;
                y->left = t;
                t = y;
                if (t->right == nullptr)
                    break;
            }
            *leftHook = t;
            leftHook = &t->right;
            t = t->right;
        } else {
            break;
        }
    }
    *leftHook = t->left;
    *rightHook = t->right;
    // The last node's own subtrees were hung on the two hooks just above, so its links may now be
    // overwritten. If no node was passed on one side, that hook still points at the side tree's
    // own pointer, and the subtree simply comes back to where it was.
    t->left = leftTree;
    t->right = rightTree;
    return t;
}

void CacheRangeTracker::insertAfterSplay(CacheRangeObject*& root, CacheRangeObject* cro)
{
    if (root == nullptr) {
        cro->left = nullptr;
        cro->right = nullptr;
        root = cro;
        return;
    }
    root = Splay(root, cro->mRangeBase);
    // The splay has made the root a neighbour of the new range, so splitting at the root is
    // enough. Inserting [10, 20) with [30, 40) at the root, the new range takes over the root's
    // left subtree and the old root becomes its right child.
    if (cro->GetRangeEnd() <= root->mRangeBase) {
        cro->left = root->left;
        cro->right = root;
        root->left = nullptr;
    } else if (cro->mRangeBase >= root->GetRangeEnd()) {
        cro->right = root->right;
        cro->left = root;
        root->right = nullptr;
    } else {
        tracef(CASHTraceErrorFlow, "%s:%u ", kFile, static_cast<unsigned>(__LINE__));
        tracef(CASHTraceErrorFlow,
               "inserting range that already exists [0x%16.16llx-0x%16.16llx IOT 0x%8.8lx) over node "
               "%8.8lx [0x%16.16llx-0x%16.16llx IOT 0x%8.8lx)\n",
               static_cast<unsigned long long>(cro->mRangeBase),
               static_cast<unsigned long long>(cro->GetRangeEnd()),
               static_cast<unsigned long>(cro->mCreatingTransID & 0xFFFFFFFFu),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(root)),
               static_cast<unsigned long long>(root->mRangeBase),
               static_cast<unsigned long long>(root->GetRangeEnd()),
               static_cast<unsigned long>(root->mCreatingTransID & 0xFFFFFFFFu));
        reportUnaryAssertion(kFile, __LINE__, "insertAfterSplay", "false");
    }
    root = cro;
}

void CacheRangeTracker::eraseAndSplay(CacheRangeObject*& root, uint64_t base, uint64_t end)
{
    if (root == nullptr)
        return;
    // Both ends must match, so callers pass the extent the range has now, after any cut. A range
    // already at the root needs no splay.
    if (!(root->mRangeBase == base && root->GetRangeEnd() == end)) {
        root = Splay(root, base);
        if (!(root->mRangeBase == base && root->GetRangeEnd() == end)) {
            tracef(CASHTraceErrorFlow, "%s:%u ", kFile, static_cast<unsigned>(__LINE__));
            tracef(CASHTraceErrorFlow,
                   "couldn't find range to delete [0x%16.16llx-0x%16.16llx) instead found %8.8lx "
                   "[0x%16.16llx-0x%16.16llx IOT 0x%8.8lx)\n",
                   static_cast<unsigned long long>(base), static_cast<unsigned long long>(end),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(root)),
                   static_cast<unsigned long long>(root->mRangeBase),
                   static_cast<unsigned long long>(root->GetRangeEnd()),
                   static_cast<unsigned long>(root->mCreatingTransID & 0xFFFFFFFFu));
            reportUnaryAssertion(kFile, __LINE__, "eraseAndSplay", "false");
        }
    }
    CacheRangeObject* gone = root;
    if (gone->left == nullptr) {
        root = gone->right;
    } else {
        // Every range on the left lies below base: the greatest rises, without a right child.
        CacheRangeObject* top = Splay(gone->left, base);
        top->right = gone->right;
        root = top;
    }
    gone->left = nullptr;
    gone->right = nullptr;
}

// ---------------------------------------------------------------------------
// Helpers

bool CacheRangeTracker::InUseByOther(CacheRangeObject& cro, IOTracker& iot)
{
    if (bypassed())
        return false;
    const ExtendingLockObject& lock = cro.mLock;
    // A lock tied to a transaction is in use unless that transaction is the caller's own, which
    // lets a transaction come back to ranges it already holds.
    if (lock.getTransID() != 0)
        return !lock.OwnsLock(iot);
    // Held without a transaction: a maintenance task or a waiter. Waiting for
    // it under the tracker lock could deadlock (the holder may need the tracker
    // lock to evict), so it counts as in use like another transaction's hold.
    return lock.isExclusive() || lock.getSharedCount() != 0;
}

bool CacheRangeTracker::IsHeld(CacheRangeObject& cro)
{
    return cro.mLock.isExclusive() || cro.mLock.getSharedCount() != 0;
}

bool CacheRangeTracker::IsPinned(CacheRangeObject& cro)
{
    taskRtpLock();
    const bool pinned = cro.mEvictionPins != 0;
    taskRtpUnlock();
    return pinned;
}

void CacheRangeTracker::DestroyCRO(CacheRangeObject* cro)
{
    // Still extended to a transaction, it would be reached again at commit.
    if (!bypassed() && cro->mLock.isExtended())
        reportUnaryAssertion(kFile, __LINE__, "DestroyCRO", "!cro->mLock.isExtended()");
    // Off the LRU before anyone else may delete it.
    if (cro->mPool != nullptr)
        RemoveFromLRUIfCached(*cro->mPool, *cro);
    taskRtpLock();
    // Under the bypass a held range may still be listed by its holder's CTO:
    // better kept for good than freed under it.
    const bool reached = cro->mWaitPins != 0 || cro->mEvictionPins != 0 ||
                         cro->mKeptPins != 0 || (bypassed() && IsHeld(*cro));
    // The mark is set in the same hold of the task lock as the test. A task dropping its pin
    // therefore either is counted here, and finds the mark later, or is gone already, and the
    // range is deleted below.
    if (reached)
        cro->mRetired = true;
    taskRtpUnlock();
    if (!reached)
        delete cro;
}

void CacheRangeTracker::RemoveAndDestroy(CacheRangeObject* cro)
{
    // Tree and list must let go of the range first, as DestroyCRO may free it.
    eraseAndSplay(cro->mRoot, cro->GetRangeBase(), cro->GetRangeEnd());
    cro->mList->unlink(cro);
    DestroyCRO(cro);
}

void CacheRangeTracker::FormatLockName(char* out, size_t len, uint32_t set, uint64_t first,
                                       uint64_t last, uint64_t transId)
{
    std::snprintf(out, len, "%s %lu 0x%16.16llx - 0x%16.16llx (0x%16.16llx)", CacheName(),
                  static_cast<unsigned long>(set), static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(last), static_cast<unsigned long long>(transId));
}

CacheRangeTracker::CacheRangeObject* CacheRangeTracker::MakeGap(uint32_t set, CROList& list,
                                                                CacheRangeObject*& root,
                                                                CacheRangeObject* before,
                                                                uint64_t base, uint64_t end,
                                                                IOTracker& iot)
{
    char name[160];
    FormatLockName(name, sizeof(name), set, base, end - 1, iot.getID());
    CacheRangeObject* gap = new CacheRangeObject(list, this, root, mPool, base,
                                                 static_cast<uint32_t>(end - base), name);
    // ModifyRange compares this id with its own transaction's to decide whether a cut may touch
    // the range. The gap has no data yet, so it is not put on the LRU; whoever fills it does that.
    gap->mCreatingTransID = iot.getID();
    insertAfterSplay(root, gap);
    InsertBefore(list, before, gap);
    gap->mLRUNode.mCRO = CROIterator(gap, &list);
    return gap;
}

void CacheRangeTracker::InstallData(uint32_t set, CROList& list, CacheRangeObject*& root,
                                    CacheRangeObject* before, uint64_t base, uint32_t length,
                                    DataStore& data, IOTracker& iot)
{
    char name[160];
    FormatLockName(name, sizeof(name), set, base, base + length - 1, iot.getID());
    CacheRangeObject* cro = new CacheRangeObject(list, this, root, mPool, base, length, data, name);
    // The constructor has added the range's reference already, so the count cannot reach zero in
    // this step.
    data.DecRef();  // the caller's reference is now the range's
    cro->mCreatingTransID = iot.getID();
    insertAfterSplay(root, cro);
    InsertBefore(list, before, cro);
    cro->mLRUNode.mCRO = CROIterator(cro, &list);
    mPool->mLRU.AddToLRU(*cro);
}

CacheRangeTracker::CacheRangeObject* CacheRangeTracker::FirstOverlapping(CROList& list,
                                                                         CacheRangeObject*& root,
                                                                         uint64_t base, uint64_t end)
{
    if (list.empty())
        return nullptr;
    // The splay ends at the range holding base or at a neighbour. If that lies below, its
    // successor may still overlap: for [10, 20) and a root [2, 5), the walk goes on to [15, 30)
    // and returns it.
    root = Splay(root, base);
    for (CacheRangeObject* c = root; c != nullptr; c = Next(c)) {
        if (c->mRangeBase >= end)
            return nullptr;
        if (base < c->GetRangeEnd())
            return c;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Locking and lookup

bool CacheRangeTracker::LockCachedRange(uint32_t set, uint64_t base, uint32_t length,
                                        CacheTrackerObject*& cto, IOTracker& iot)
{
    // The fast path serves requests whose data is all cached and free, under the shared tracker
    // lock. It answers false for everything else, invalid requests included, and leaves cto
    // untouched, so LockRange can go through the full attempt and report the proper status.
    if (bypassed() || CheckRequest(*this, set, base, length) != StatusCode::Success)
        return false;
    const uint64_t end = base + length;
    CacheTrackerObject* mine = new CacheTrackerObject(set, base, length, iot);
    bool hit = false;
    if (mLock.TryLockSharedAnonymous()) {
        if (set < mSets.size() && !mSets[set].empty()) {
            CRTRangeContext context("LockRange", set, base, length, nullptr, this, iot);
            // A splay reshapes the tree even for a lookup, and the tracker lock is only shared
            // here, so the guard keeps other tasks on this path out of the set. Sets with the same
            // remainder share a guard.
            std::lock_guard<std::mutex> guard(mSetGuards[set % kSetGuards]);
            CacheRangeObject*& root = mRoots[set];
            root = Splay(root, base);
            CacheRangeObject* c = root;
            // The splay leaves the range holding base at the root, or a
            // neighbour: then base is not cached.
            hit = c->mRangeBase <= base && base < c->GetRangeEnd();
            while (hit) {
                // Only the exclusive attempt may wait for a range or undo.
                if (InUseByOther(*c, iot)) {
                    hit = false;
                    break;
                }
                c->mLock.LockExclusiveExtending(iot);
                mine->AddRange(*c);
                // Its data is dropped only under its lock, which is ours now.
                if (c->mStore == nullptr) {
                    hit = false;
                    break;
                }
                if (c->GetRangeEnd() >= end)
                    break;
                CacheRangeObject* next = Next(c);
                // The next range must begin exactly where this one ends. For a request [0, 20), a
                // range [0, 10) followed by [12, 30) is a miss, and the exclusive attempt makes
                // the gap [10, 12).
                hit = next != nullptr && next->mRangeBase == c->GetRangeEnd();
                c = next;
            }
            if (!hit) {
                // The object is done with after DeleteCTO. Nulling the pointer turns the delete
                // below into a no-op; that one is for misses that did not get as far as the set's
                // ranges.
                mine->DeleteCTO();
                mine = nullptr;
            }
        }
        mLock.LockReleaseAnonymous();
    }
    if (!hit) {
        delete mine;
        return false;
    }
    cto = mine;
    FinishLock(*cto);
    return true;
}

StatusCode CacheRangeTracker::LockRange(uint32_t set, uint64_t base, uint32_t length,
                                        CacheTrackerObject*& cto, IOTracker& iot,
                                        uint32_t granularity)
{
    if (LockCachedRange(set, base, length, cto, iot))
        return StatusCode::Success;
    for (;;) {
        // Taken anew each round, as SyncOnCROAvailable gives the lock up before it waits. The
        // failed attempt has already dropped its cto, so the wait is not made while holding part
        // of the request.
        mLock.LockExclusive();
        CROIterator inUse;
        const StatusCode status =
            LockAttempt(set, base, length, cto, iot, inUse, false, granularity, false);
        if (status == StatusCode::CACHE_LockInUse) {
            SyncOnCROAvailable(inUse);
            continue;
        }
        mLock.LockRelease();
        // Our range locks keep the ranges and their data as they are: the
        // window and the LRU need not hold up other users of the cache.
        if (status == StatusCode::Success)
            FinishLock(*cto);
        return status;
    }
}

void CacheRangeTracker::FinishLock(CacheTrackerObject& cto)
{
    bool complete = true;
    for (CacheRangeObject* c : cto.mCROs) {
        if (c->mStore == nullptr)
            complete = false;
        MarkMostRecentlyUsedIfCached(*mPool, *c);
    }
    // The window is built only if every range has data. LookupRangeInternal takes a window that is
    // not empty for a finished hit, so a partly built one would make it skip the ranges still to
    // be read.
    if (!complete)
        return;
    const uint32_t elementSize = GetElementSize();
    uint64_t cur = cto.mBase;
    uint32_t remaining = cto.mLen;
    for (CacheRangeObject* c : cto.mCROs)
        AddPane(cto.mWindow, *c, cur, remaining, elementSize);
}

StatusCode CacheRangeTracker::LockRangeHelper(uint32_t set, uint64_t base, uint32_t length,
                                              CacheTrackerObject*& cto, IOTracker& iot,
                                              CROIterator& inUse, bool shared,
                                              uint32_t granularity)
{
    // Makes one attempt without waiting; the caller must hold the tracker lock exclusively. On
    // CACHE_LockInUse, cto is null and inUse names the range to wait for. Unlike the attempts
    // LockRange makes, this one also builds the window and updates the LRU order before it
    // returns.
    return LockAttempt(set, base, length, cto, iot, inUse, shared, granularity, true);
}

StatusCode CacheRangeTracker::LockAttempt(uint32_t set, uint64_t base, uint32_t length,
                                          CacheTrackerObject*& cto, IOTracker& iot,
                                          CROIterator& inUse, bool shared, uint32_t granularity,
                                          bool finish)
{
    CATManager::GetInstance();
    uint64_t spc = CATLookupTable::numberOfSectorsPerChunk.load(std::memory_order_relaxed);
    // CutToChunk divides by this value, so it must not be zero.
    if (spc == 0)
        spc = 1;
    const uint64_t g = granularity;

    const StatusCode status = CheckRequest(*this, set, base, length);
    if (status != StatusCode::Success)
        return status;
    const uint64_t end = base + length;

    CRTRangeContext context("LockRange", set, base, length, nullptr, this, iot);
    cto = new CacheTrackerObject(set, base, length, iot);
    cto->mShared = shared;

    CROList& list = *FindSet(set);
    CacheRangeObject*& root = mRoots[set];
    CacheRangeObject* c = nullptr;
    if (!list.empty()) {
        // The walk starts at the range holding base or at a neighbour; one that ends at or below
        // base matches neither test in the loop and is passed over.
        root = Splay(root, base);
        c = root;
    }
    CacheRangeObject* first = nullptr;
    for (; c != nullptr; c = Next(c)) {
        if (c->mRangeBase < end && base < c->GetRangeEnd()) {
            first = c;
            break;
        }
        if (c->mRangeBase >= end) {
            uint64_t gapEnd = end;
            if (g > 0) {
                // A request ending at 5 with granularity 8 gets a gap up to 8, or only up to 6 if
                // the next range starts there. Requests for the extra elements can then hit.
                gapEnd = RoundUp(end, g);
                if (gapEnd >= c->mRangeBase)
                    gapEnd = c->mRangeBase;
                else
                    gapEnd = CutToChunk(end, gapEnd, spc);
            }
            first = MakeGap(set, list, root, c, base, gapEnd, iot);
            break;
        }
    }
    // Reached with a null first when no range lies at or above base, or when the first overlapping
    // range starts later: for a request [10, 20) and a first range [15, 30), the gap made is [10,
    // 15).
    if (first == nullptr || first->mRangeBase > base) {
        // Never lengthened: it ends where the next range (or the request) does.
        first = MakeGap(set, list, root, first, base, first != nullptr ? first->mRangeBase : end,
                        iot);
    }

    const uint32_t elementSize = GetElementSize();
    bool prebuild = finish;
    uint64_t cur = base;
    uint32_t remaining = length;
    // Goes through the request from left to right. Each range is locked and added to cto; a hole
    // behind it is closed with a new gap, which becomes c and is locked in the next round.
    for (c = first; c != nullptr && c->mRangeBase < end;) {
        // A shared request also gives way to tasks waiting for the range, so that a stream of
        // readers cannot keep a waiter out.
        const bool busy =
            shared ? !bypassed() && (c->mLock.waiterCount() != 0 || c->mLock.isExclusive())
                   : InUseByOther(*c, iot);
        if (busy) {
            // Gaps made so far stay in the set without data, and the next attempt finds them there
            // instead of making them again.
            cto->DeleteCTO();
            cto = nullptr;
            inUse = CROIterator(c, &list);
            return StatusCode::CACHE_LockInUse;
        }
        if (shared)
            c->mLock.LockShared();
        else
            c->mLock.LockExclusiveExtending(iot);
        cto->AddRange(*c);

        if (prebuild) {
            if (c->mStore != nullptr) {
                AddPane(cto->mWindow, *c, cur, remaining, elementSize);
            } else {
                // One range without data spoils the window for the whole request, so the panes
                // collected so far go and none are added later; the lookup builds it from the
                // start.
                cto->ClearWindow();
                prebuild = false;
            }
        }
        if (finish)
            MarkMostRecentlyUsedIfCached(*mPool, *c);

        CacheRangeObject* next = Next(c);
        const uint64_t gapEnd = next != nullptr ? std::min(end, next->mRangeBase) : end;
        if (c->GetRangeEnd() < gapEnd) {
            uint64_t tailEnd = gapEnd;
            // Only a hole that reaches the request's end is lengthened. With end 5 and granularity
            // 8, the gap runs up to a next range that starts at 13 or before; otherwise it ends at
            // 5 + 7 = 12, unless CutToChunk shortens it.
            if (g > 0 && gapEnd == end) {
                if (next != nullptr && next->mRangeBase <= SaturatingAdd(end, g))
                    tailEnd = next->mRangeBase;
                else
                    tailEnd = CutToChunk(end, SaturatingAdd(end, g - 1), spc);
            }
            c = MakeGap(set, list, root, next, c->GetRangeEnd(), tailEnd, iot);
            cto->ClearWindow();
            prebuild = false;
        } else {
            c = next;
        }
    }
    return StatusCode::Success;
}

// Waits until the range can be locked and lets it go at once, as getting the lock only tells that
// the holder has finished. Entered with the tracker lock held and left without it, so the caller
// must lock again and look everything up anew.
void CacheRangeTracker::SyncOnCROAvailable(CROIterator& it)
{
    CacheRangeObject* cro = *it;
    // The pin keeps the range object alive until we are done with its lock,
    // whoever cuts it away meanwhile; the task lock cannot serve for that, as
    // nothing may block while holding it.
    taskRtpLock();
    ++cro->mWaitPins;
    taskRtpUnlock();
    mLock.LockRelease();

    if (cro->mLock.LockExclusive() == StatusCode::Success)
        cro->mLock.LockRelease();

    taskRtpLock();
    --cro->mWaitPins;
    const bool last = cro->Untied();
    taskRtpUnlock();
    if (last)
        delete cro;
}

StatusCode CacheRangeTracker::LookupRange(CacheTrackerObject& cto, IOTracker& iot)
{
    return LookupRangeInternal(cto, false, false, iot);
}

StatusCode CacheRangeTracker::LookupRangeQueued(CacheTrackerObject& cto, IOTracker& iot)
{
    return LookupRangeInternal(cto, false, true, iot);
}

StatusCode CacheRangeTracker::LookupRangeInternal(CacheTrackerObject& cto, bool noRead,
                                                  bool queued, IOTracker& iot)
{
    // A hit was completed while locking: nothing to do, nothing to show.
    if (cto.mWindow.GetLength() != 0)
        return StatusCode::Success;
    StatusCode result = StatusCode::Success;
    CTOContext context("LookupRange", cto, this);

    const uint32_t elementSize = GetElementSize();
    uint64_t cur = cto.mBase;
    uint32_t remaining = cto.mLen;
    for (CacheRangeObject* c : cto.mCROs) {
        if (remaining == 0)
            break;
        if (c->mStore == nullptr) {
            if (noRead) {
                GiveFreshBlocks(*mPool, *c);
            } else {
                const StatusCode status = ReadRangeNotPresent(cto.mSet, *c, iot, queued);
                // A failed read does not end the loop: the first failure is kept as the result and
                // the other ranges are still read. AddPane moves past the part without data, so
                // later ranges are still matched with the right elements.
                if (status != StatusCode::Success && result == StatusCode::Success)
                    result = status;
            }
        }
        AddPane(cto.mWindow, *c, cur, remaining, elementSize);
    }
    return result;
}

StatusCode CacheRangeTracker::LockAndLookupRange(uint32_t set, uint64_t base, uint32_t length,
                                                 CacheTrackerObject*& cto, IOTracker& iot,
                                                 uint32_t granularity)
{
    return LockThenLookup(*this, set, base, length, cto, iot, granularity, false,
                          {"LockAndLookupRange", "LookupRange", "LookupRange"});
}

StatusCode CacheRangeTracker::LockAndLookupRangeNoRead(uint32_t set, uint64_t base,
                                                       uint32_t length, CacheTrackerObject*& cto,
                                                       IOTracker& iot, uint32_t granularity)
{
    return LockThenLookup(*this, set, base, length, cto, iot, granularity, true,
                          {"LockAndLookupRangeNoRead", "LockRange", "LookupRangeNoRead"});
}

void CacheRangeTracker::UnlockRange(CacheTrackerObject& cto)
{
    bool clean;
    {
        CTOContext context("UnlockRange", cto, this);
        // The panes go before the ranges are given back, since others may drop the data once the
        // locks are free. The inner scope also ends the context, which refers to cto, before cto
        // is deleted.
        cto.ClearWindow();
        clean = cto.ClearCleanCROs();
    }
    // A dirty CTO now belongs to the journal that marked it.
    if (clean)
        delete &cto;
}

// ---------------------------------------------------------------------------
// Update, invalidation and flush

StatusCode CacheRangeTracker::ModifyRange(uint32_t set, CacheRangeObject*& root, uint64_t base,
                                          uint32_t length, CROIterator& inUse, DataStore& data,
                                          bool withData, IOTracker& iot)
{
    // Cuts [base, end) out of the set's ranges, with the tracker lock held exclusively; on entry
    // inUse names the first overlapping range. If a range turns out to be in use, inUse names that
    // one and the cuts made so far stay. CutRange searches again after the wait and goes on with
    // what is left.
    const uint64_t end = base + length;
    const uint64_t id = iot.getID();
    CROList& list = mSets[set];
    // Dirty marks do not protect a range from a cut: what is not newer than
    // the transaction goes, or an overlapping range would be installed.
    auto mayChange = [id](CacheRangeObject* x) { return NotOlder(id, x->mCreatingTransID); };
    // Our hold, and whether the range was the transaction's already (then it
    // stays so, e.g. dirty until commit); otherwise the extension is undone too.
    auto take = [&iot, id](CacheRangeObject* x) {
        const bool mine = x->mLock.getTransID() == id;
        x->mLock.LockExclusiveExtending(iot);
        return mine;
    };
    auto release = [&iot](CacheRangeObject* x, bool mine) {
        if (!mine)
            x->mLock.UnextendLock(iot);
        x->mLock.LockReleaseExtending();
    };
    auto deleteRange = [&iot](CacheRangeObject* x) {
        // The extension is undone even if the range was the transaction's own before, because
        // DestroyCRO asserts that the lock is no longer extended.
        x->mLock.UnextendLock(iot);
        x->mLock.LockReleaseExtending();
        RemoveAndDestroy(x);
    };

    CacheRangeObject* c = *inUse;
    if (InUseByOther(*c, iot))
        return StatusCode::CACHE_LockInUse;
    bool mine = take(c);

    CacheRangeObject* next;
    // The request lies strictly inside c, which is split: cutting [40, 60) from [0, 100) leaves c
    // as [0, 40) and a new tail [60, 100). Both refer to the same store and keep the same
    // mStoredBase, so AddPane still finds the right bytes for each.
    if (c->mRangeBase < base && c->GetRangeEnd() > end) {
        next = Next(c);
        if (mayChange(c)) {
            char name[160];
            FormatLockName(name, sizeof(name), set, base, end - 1, id);
            CacheRangeObject* tail = new CacheRangeObject(*c, name);
            tail->mRangeBase = end;
            tail->mRangeLength = static_cast<uint32_t>(c->GetRangeEnd() - end);
            // c shrinks after the tail's length was taken from c's old end, and before the tail
            // goes into the tree, where it must not overlap c.
            c->mRangeLength = static_cast<uint32_t>(base - c->mRangeBase);
            insertAfterSplay(root, tail);
            list.insertAfter(c, tail);
            tail->mLRUNode.mCRO = CROIterator(tail, &list);
            // Only a range with data goes on the LRU. The copy did not take over c's entry there,
            // so the tail needs its own.
            if (tail->mStore != nullptr)
                mPool->mLRU.AddToLRU(*tail);
            next = tail;
        }
        release(c, mine);
    } else if (c->GetRangeEnd() <= end) {
        next = Next(c);
        if (mayChange(c)) {
            // c ends within the request. If it starts there too, it goes whole; otherwise it keeps
            // its head, as [30, 50) cut by [40, 60) becomes [30, 40).
            if (c->mRangeBase >= base) {
                deleteRange(c);
            } else {
                c->mRangeLength = static_cast<uint32_t>(base - c->mRangeBase);
                release(c, mine);
            }
        } else {
            release(c, mine);
        }
    } else {
        release(c, mine);
        // c starts at or after base and reaches past end, so the loop below handles it like a
        // following range and trims its front.
        next = c;
    }

    CacheRangeObject* insertBefore = nullptr;
    for (CacheRangeObject* n = next; n != nullptr;) {
        // A range ending exactly at end is left to the code below, which also moves insertBefore
        // past it if it is deleted.
        if (n->GetRangeEnd() < end) {
            if (InUseByOther(*n, iot)) {
                inUse = CROIterator(n, &list);
                return StatusCode::CACHE_LockInUse;
            }
            mine = take(n);
            // The successor is read first, as deleteRange may free n.
            CacheRangeObject* after = Next(n);
            if (mayChange(n))
                deleteRange(n);
            else
                release(n, mine);
            n = after;
            continue;
        }
        insertBefore = n;
        if (n->mRangeBase < end && mayChange(n)) {
            if (InUseByOther(*n, iot)) {
                inUse = CROIterator(n, &list);
                return StatusCode::CACHE_LockInUse;
            }
            mine = take(n);
            if (n->mRangeBase >= base && n->GetRangeEnd() <= end) {
                insertBefore = Next(n);
                deleteRange(n);
            } else {
                // The length is set first because GetRangeEnd depends on the base. Cutting [40,
                // 60) from [50, 80) gives length 80 - 60 = 20 and then base 60. The range keeps
                // its place in list and tree, since its order among the others does not change.
                n->mRangeLength = static_cast<uint32_t>(n->GetRangeEnd() - end);
                n->mRangeBase = end;
                release(n, mine);
            }
        }
        break;
    }

    if (withData)
        InstallData(set, list, root, insertBefore, base, length, data, iot);
    return StatusCode::Success;
}

StatusCode CacheRangeTracker::CutRange(uint32_t set, uint64_t base, uint32_t length,
                                       DataStore& data, bool withData, IOTracker& iot)
{
    const uint64_t end = base + length;
    StatusCode status = StatusCode::Success;
    mLock.LockExclusive();
    // Adding: newer than every cached range, so the cut below may take them
    // all. Invalidating keeps its id across waits: ranges added by newer
    // transactions survive.
    if (withData)
        iot.renewID();
    for (;;) {
        CROList& list = *FindSet(set);
        CacheRangeObject*& root = mRoots[set];
        // Searched anew each round, as ranges may have come or gone while the tracker lock was
        // free. Cuts made in an earlier round no longer overlap and are not found again.
        CacheRangeObject* first = FirstOverlapping(list, root, base, end);
        if (first == nullptr) {
            // Nothing (left) to cut, also when what we waited for went meanwhile.
            if (withData) {
                // For a new range [10, 20), a root [25, 30) is itself the range above; a root [2,
                // 5) lies below, so its successor is taken. In an empty set this stays null and
                // the new range is appended.
                CacheRangeObject* before = nullptr;
                if (!list.empty()) {
                    // The root is now the nearest range below or above R.
                    before = root->mRangeBase >= end ? root : Next(root);
                }
                InstallData(set, list, root, before, base, length, data, iot);
            }
            status = StatusCode::Success;
            break;
        }
        CROIterator it(first, &list);
        status = ModifyRange(set, root, base, length, it, data, withData, iot);
        if (status != StatusCode::CACHE_LockInUse)
            break;
        SyncOnCROAvailable(it);
        // The wait gave up the tracker lock. When adding, the transaction also takes a new id, or
        // ranges cached in the meantime would count as newer, survive the cut and overlap the new
        // one.
        mLock.LockExclusive();
        if (withData)
            iot.renewID();
    }
    mLock.LockRelease();
    return status;
}

StatusCode CacheRangeTracker::AddRange(uint32_t set, uint64_t base, uint32_t length,
                                       DataStore& data, IOTracker& iot)
{
    // The caller's reference to data passes to the cached range only on Success. When one of these
    // checks refuses the request, the reference is still the caller's to drop.
    const StatusCode status = CheckRequest(*this, set, base, length);
    if (status != StatusCode::Success)
        return status;
    // Every later pane over the range reads these bytes.
    if (data.GetLength() < static_cast<uint64_t>(length) * GetElementSize())
        return StatusCode::CACHE_InvalidLength;

    CRTRangeContext context("AddRange", set, base, length, &data, this, iot);
    return CutRange(set, base, length, data, true, iot);
}

StatusCode CacheRangeTracker::InvalidateRange(uint32_t set, uint64_t base, uint32_t length,
                                              IOTracker& iot)
{
    const StatusCode status = CheckRequest(*this, set, base, length);
    if (status != StatusCode::Success)
        return status;

    CRTRangeContext context("InvalidateRange", set, base, length, nullptr, this, iot);
    // With withData false nothing is installed, so nullStore merely fills the parameter.
    return CutRange(set, base, length, nullStore, false, iot);
}

StatusCode CacheRangeTracker::WriteRange(CacheTrackerObject& cto, IOTracker& iot)
{
    CTOContext context("WriteRange", cto, this);
    const StatusCode status = WriteBackRange(cto.mSet, cto.mBase, cto.mLen, cto, iot);
    // After a failed write-back the cached copy may differ from the back end, so ClearCTO drops
    // what it can and a later lookup reads again. The ranges stay locked, and the caller still has
    // to unlock them.
    if (status != StatusCode::Success)
        ClearCTO(cto);
    return status;
}

void CacheRangeTracker::ClearCTO(CacheTrackerObject& cto)
{
    // The window goes first, as its panes point into stores that may be dropped below.
    cto.ClearWindow();
    for (CacheRangeObject* c : cto.mCROs) {
        taskRtpLock();
        // More references than the LRU accounts for mean that someone else uses the data, for
        // instance through PreventEviction. With 2 references and an LRU count of 1, the range is
        // skipped and keeps its data.
        const bool shared = c->mStore != nullptr &&
                            c->mStore->mRefCount.load(std::memory_order_relaxed) !=
                                c->mStore->mLRUCount.load(std::memory_order_relaxed);
        taskRtpUnlock();
        if (shared) {
            if (Trace::IsEnabled() && coutTrace.IsTracing())
                coutTrace << "ClearCTO: Skipping a non-evictable CRO" << std::endl;
            continue;
        }
        // The store is dropped only if this call took the range off the LRU. A range that was not
        // on it is left as it is.
        if (RemoveFromLRUIfCached(*mPool, *c))
            DropStore(*c);
    }
}

void CacheRangeTracker::ClearSet(uint32_t set)
{
    if (set >= GetMaxSets())
        return;
    for (;;) {
        // Each pass walks the list from its start, because waiting and pausing both give up the
        // tracker lock, and the remembered next range may be gone by then.
        mLock.LockExclusive();
        CROList& list = *FindSet(set);
        uint32_t deleted = 0;
        bool again = false;
        for (CacheRangeObject* c = list.first(); c != nullptr;) {
            CacheRangeObject* next = Next(c);
            // Pinned data is not on disk yet: the set keeps it.
            if (IsPinned(*c)) {
                c = next;
                continue;
            }
            if (IsHeld(*c)) {
                if (bypassed()) {
                    c = next;
                    continue;
                }
                CROIterator it(c, &list);
                SyncOnCROAvailable(it);
                again = true;
                break;
            }
            if (c->mLock.LockExclusive() == StatusCode::Success)
                c->mLock.LockRelease();
            RemoveAndDestroy(c);
            c = next;
            // A set with 50 free ranges takes three passes of 20, 20 and 10. With exactly 20, a
            // second pass finds nothing to delete and ends the loop.
            if (++deleted == 20) {
                // Others get the cache, and the processor, between passes.
                mLock.LockRelease();
                taskDelay(1);
                again = true;
                break;
            }
        }
        if (!again) {
            mLock.LockRelease();
            return;
        }
    }
}

void CacheRangeTracker::Flush(bool /*flag*/)
{
    // Leaves the tracker lock held.
    DeleteAllRanges(true);
    bool empty = true;
    for (CROList& list : mSets)
        if (!list.empty())
            empty = false;
    // The arrays go only if every set is empty. Ranges that stayed, pinned or held under the
    // bypass, still refer to their set's list and root.
    if (empty) {
        mSets.clear();
        mRoots.clear();
    }
    mLock.LockRelease();
}
