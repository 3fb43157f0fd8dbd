#pragma once

// The generic write-through range cache from which the host LBA, zone
// metadata, region sector and disk sector caches derive. A cache holds data
// for ranges of elements (sectors, as a rule) inside numbered sets; callers
// lock a range of one set for a transaction, read or change it through the
// window of their CacheTrackerObject, write it through and unlock it. Missing
// data is read by the subclass (ReadRangeNotPresent); the data lives in stores
// drawn from the cache's own MemoryPool, whose LRU evicts clean, unused ranges.
//
// Lock order, outermost first: the tracker lock (mLock), then range locks
// (CacheRangeObject::mLock), then the pool's LRU lock, then the task lock.
// No backing I/O and no pool allocation happen under the tracker lock. Nobody
// waits for a range lock that another task holds while holding the tracker
// lock: such an attempt is undone, the tracker lock given up and the attempt
// repeated once the range is free (SyncOnCROAvailable).

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "include/ObjectPool.h"
#include "include/StatusCode.h"
#include "include/dList.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/LockObject.h"
#include "util/Statistics.h"
#include "util/Trace.h"

class MemoryPool;
class CacheTrackerObject;

class CacheRangeTracker
{
public:
    class CacheRangeObject;

    // Links of a range in its set's splay tree.
    class SplayNode
    {
    public:
        virtual ~SplayNode() = default;

        CacheRangeObject* left = nullptr;
        CacheRangeObject* right = nullptr;
    };

    using CROList = dList<CacheRangeObject>;
    using CROIterator = CROList::iterator;

    // Sets beyond this are refused unless the subclass declares more.
    static constexpr uint32_t kDefaultMaxSets = 65536;

    // Private pool named after the lock with "MemPool" appended.
    CacheRangeTracker(const char* lockName, uint32_t numBlocks, uint32_t blockSize);
    // The pool lies in the named shared-data region.
    CacheRangeTracker(const char* lockName, const char* sharedRegionName, uint32_t numBlocks,
                      uint32_t blockSize);
    virtual ~CacheRangeTracker();

    CacheRangeTracker(const CacheRangeTracker&) = delete;
    CacheRangeTracker& operator=(const CacheRangeTracker&) = delete;

    // --- what a subclass may supply -------------------------------------------
    virtual void ClearStats() {}
    virtual void StatsShow(std::ostream& /*out*/, bool /*brief*/) {}
    virtual std::ostream& Dump(std::ostream& out, bool verbose);
    // Gives cro (a range without data) a store holding its stored range, puts
    // it on the pool's LRU and returns Success; or fails and leaves mStore null.
    // The base class hands out fresh, unread blocks.
    virtual StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                           bool queued);
    // Writes the caller's locked range from the CTO's window to the medium.
    virtual StatusCode WriteBackRange(uint32_t set, uint64_t base, uint32_t length,
                                      CacheTrackerObject& cto, IOTracker& iot);
    virtual uint32_t GetElementSize() { return 512; }
    virtual uint32_t GetBlockSize() { return 512; }
    virtual StatusCode IsSetAndRangeValid(uint32_t set, uint64_t base, uint32_t length);
    virtual const char* CacheName() { return "Base"; }
    virtual uint32_t CacheLockLevel() { return 0; }
    virtual uint32_t CacheSetLockLevel() { return 47; }
    // How many sets the cache has room for: a set number at or above it is
    // refused with CACHE_InvalidSet rather than grown into.
    virtual uint32_t GetMaxSets() { return kDefaultMaxSets; }

    // --- sets -------------------------------------------------------------------
    // The set's list, growing the tables as needed. Under the tracker lock;
    // the set must be below GetMaxSets().
    CROList* FindSet(uint32_t set);
    uint32_t GetNumberOfSets() const { return static_cast<uint32_t>(mSets.size()); }

    // --- locking and lookup -------------------------------------------------
    StatusCode LockRange(uint32_t set, uint64_t base, uint32_t length, CacheTrackerObject*& cto,
                         IOTracker& iot, uint32_t granularity);
    // One attempt of LockRange under the tracker lock; on CACHE_LockInUse
    // inUse designates the range to wait for (SyncOnCROAvailable).
    StatusCode LockRangeHelper(uint32_t set, uint64_t base, uint32_t length,
                               CacheTrackerObject*& cto, IOTracker& iot, CROIterator& inUse,
                               bool shared, uint32_t granularity);
    // Called with the tracker lock held; returns with it released, once the
    // range at `it` is free or gone. The caller starts its operation over.
    void SyncOnCROAvailable(CROIterator& it);
    StatusCode LookupRange(CacheTrackerObject& cto, IOTracker& iot);
    StatusCode LookupRangeQueued(CacheTrackerObject& cto, IOTracker& iot);
    StatusCode LookupRangeInternal(CacheTrackerObject& cto, bool noRead, bool queued,
                                   IOTracker& iot);
    StatusCode LockAndLookupRange(uint32_t set, uint64_t base, uint32_t length,
                                  CacheTrackerObject*& cto, IOTracker& iot, uint32_t granularity);
    StatusCode LockAndLookupRangeNoRead(uint32_t set, uint64_t base, uint32_t length,
                                        CacheTrackerObject*& cto, IOTracker& iot,
                                        uint32_t granularity);
    // Ends the caller's use of the range; the CTO is deleted unless dirty.
    void UnlockRange(CacheTrackerObject& cto);

    // --- update, invalidation and flush -------------------------------------
    StatusCode AddRange(uint32_t set, uint64_t base, uint32_t length, DataStore& data,
                        IOTracker& iot);
    StatusCode InvalidateRange(uint32_t set, uint64_t base, uint32_t length, IOTracker& iot);
    // Under the tracker lock: cuts [base, base + length) out of the ranges
    // from inUse on, then (withData) installs data for it.
    StatusCode ModifyRange(uint32_t set, CacheRangeObject*& root, uint64_t base, uint32_t length,
                           CROIterator& inUse, DataStore& data, bool withData, IOTracker& iot);
    StatusCode WriteRange(CacheTrackerObject& cto, IOTracker& iot);
    void ClearCTO(CacheTrackerObject& cto);
    void ClearSet(uint32_t set);
    void Flush(bool flag);

    // --- diagnostics ----------------------------------------------------------
    static void PerfInfo(std::ostream& out, bool flag, bool reset);
    StatusCode internalConsistencyCheck(std::ostream& out, bool verbose);
    StatusCode dumpSectors(uint32_t set, uint64_t base, uint32_t count, IOTracker& iot,
                           bool invalidateFirst, std::ostream& out);

    // --- splay trees ------------------------------------------------------------
    static void insertAfterSplay(CacheRangeObject*& root, CacheRangeObject* cro);
    static void eraseAndSplay(CacheRangeObject*& root, uint64_t base, uint64_t end);
    // Brings the range holding x, or else the nearest one on the search path,
    // to the root; returns the new root (null for an empty tree).
    static CacheRangeObject* Splay(CacheRangeObject* root, uint64_t x);

    // Ends a range that has left its set's tree and list and whose lock the
    // caller does not hold. A range that a waiter or a journal pin still
    // reaches is only retired (its data dropped); the last of them deletes it.
    static void DestroyCRO(CacheRangeObject* cro);
    // Takes the range off its set (tree and list) and ends it; the caller
    // holds the tracker lock, not the range lock.
    static void RemoveAndDestroy(CacheRangeObject* cro);

    // Whether the range is held against the transaction: extended to another
    // one, or held without a transaction (a maintenance task or a waiter).
    static bool InUseByOther(CacheRangeObject& cro, IOTracker& iot);
    // Whether the range's lock is held at all.
    static bool IsHeld(CacheRangeObject& cro);
    // A journal pin keeps the range's data in memory until it is on disk.
    static bool IsPinned(CacheRangeObject& cro);

    // Whether transaction `id` may change a range created by `creator`: it is
    // not older, counting modulo 2^64.
    static bool NotOlder(uint64_t id, uint64_t creator) { return id - creator < (uint64_t(1) << 63); }

    // For the caches built on this one. Moves total bytes between buf and a
    // locked range's window, first segment first (toWindow picks the
    // direction); every step goes to the trace.
    static void CopyThroughWindow(DataWindow& window, uint8_t* buf, uint32_t total, bool toWindow, Trace& trace);
    // A range without data: blocks of the pool for it, filled by read through
    // a window over its length. On success the range holds them and goes on
    // the LRU list; otherwise they go back to the pool and the range stays
    // without data. CACHE_InvalidLength when the pool could never hold it.
    StatusCode FillRangeFromPool(CacheRangeObject& cro, const std::function<StatusCode(DataWindow&)>& read);

    MemoryPool* mPool;
    // The tracker lock: exclusive, except for a hit, which changes no set
    // but the splay order of its own (under its set's guard).
    LockObject mLock;
    bool mOwnsPool;
    std::deque<CROList> mSets;             // guarded by mLock
    std::deque<CacheRangeObject*> mRoots;  // guarded by mLock; references to them stay valid as they grow

    // Shared by every cache; nothing samples them yet.
    static PerfAccumulator mLookupPerf;
    static PerfAccumulator mLockMultiplePerf;
    static PerfAccumulator mLockPerf;
    static PerfAccumulator mUnlockPerf;
    static PerfAccumulator mAddPerf;
    static PerfAccumulator mInvalidatePerf;

protected:
    // Guards of the sets' splay trees against two hits at once, which hold
    // the tracker lock shared; set n uses guard n % kSetGuards. Taken under
    // the tracker lock and before any range lock; an exclusive holder of
    // the tracker lock needs none.
    static constexpr uint32_t kSetGuards = 64;
    std::mutex mSetGuards[kSetGuards];

    // A range without data for [base, end) in front of `before` (null: at
    // the end of the list). Under the tracker lock.
    CacheRangeObject* MakeGap(uint32_t set, CROList& list, CacheRangeObject*& root,
                              CacheRangeObject* before, uint64_t base, uint64_t end,
                              IOTracker& iot);
    // A range holding data for [base, end) in front of `before`; the caller's
    // reference on data passes to the cache. Under the tracker lock.
    void InstallData(uint32_t set, CROList& list, CacheRangeObject*& root,
                     CacheRangeObject* before, uint64_t base, uint32_t length, DataStore& data,
                     IOTracker& iot);
    // The first range of the list that overlaps [base, end), or null.
    CacheRangeObject* FirstOverlapping(CROList& list, CacheRangeObject*& root, uint64_t base,
                                       uint64_t end);
    void FormatLockName(char* out, size_t len, uint32_t set, uint64_t first, uint64_t last,
                        uint64_t transId);

private:
    // The hit: every element of the range is cached and no range of it is
    // held against iot. Then it locks the ranges under a shared hold of the
    // tracker lock (and the set's guard), so that hits on other sets and
    // other ranges go on meanwhile; false, with nothing held or made, when
    // the range is not such a hit and the exclusive attempt must decide.
    bool LockCachedRange(uint32_t set, uint64_t base, uint32_t length, CacheTrackerObject*& cto,
                         IOTracker& iot);
    // LockRangeHelper; with `finish` false it leaves the window and the LRU
    // to FinishLock, which runs without the tracker lock.
    StatusCode LockAttempt(uint32_t set, uint64_t base, uint32_t length, CacheTrackerObject*& cto,
                           IOTracker& iot, CROIterator& inUse, bool shared, uint32_t granularity,
                           bool finish);
    // The hit's window (when every range has data) and the LRU's most
    // recently used end, for ranges this CTO has locked.
    void FinishLock(CacheTrackerObject& cto);
    // Waits for held ranges and deletes the rest (pinned ones too unless
    // keepPinned); returns with the tracker lock held.
    void DeleteAllRanges(bool keepPinned);
    // AddRange (withData) and InvalidateRange once their request is checked:
    // cuts [base, base + length) out of the set under the tracker lock,
    // waiting for ranges held against iot, then (withData) installs data.
    StatusCode CutRange(uint32_t set, uint64_t base, uint32_t length, DataStore& data,
                        bool withData, IOTracker& iot);
};

// The node a range puts on its pool's LRU: list links, the range's place in
// its set's list (through which the LRU reaches the range) and whether the
// node is on an LRU list now. Guarded by the pool's LRU lock.
class CacheRangeLRUNode : public dNode
{
public:
    CacheRangeLRUNode() = default;
    // A copied range is on no LRU; its place is set by whoever links it.
    CacheRangeLRUNode(const CacheRangeLRUNode&) : dNode() {}
    CacheRangeLRUNode& operator=(const CacheRangeLRUNode&) = delete;

    CacheRangeTracker::CacheRangeObject* GetCRO() const { return *mCRO; }

    CacheRangeTracker::CROIterator mCRO;
    bool active = false;
};

class CacheRangeTracker::CacheRangeObject : public CacheRangeTracker::SplayNode,
                                             public dNode,
                                             public ObjectPool<CacheRangeTracker::CacheRangeObject>
{
public:
    using DL_CRO_NODE = CacheRangeLRUNode;

    // A range without data.
    CacheRangeObject(CROList& list, CacheRangeTracker* tracker, CacheRangeObject*& root,
                     MemoryPool* pool, uint64_t base, uint32_t length, char const* lockName);
    // A range holding store (one reference taken).
    CacheRangeObject(CROList& list, CacheRangeTracker* tracker, CacheRangeObject*& root,
                     MemoryPool* pool, uint64_t base, uint32_t length, DataStore& store,
                     char const* lockName);
    // A copy sharing the store (one more reference), not on the LRU, with a
    // lock of its own, unlocked.
    CacheRangeObject(CacheRangeObject const& other, char const* lockName);
    CacheRangeObject(CacheRangeObject const& other);
    ~CacheRangeObject() override;

    CacheRangeObject& operator=(const CacheRangeObject&) = delete;

    uint64_t GetRangeBase() const { return mRangeBase; }
    uint64_t GetRangeEnd() const { return mRangeBase + mRangeLength; }

    // The journal's pin: one more reference on the store, which makes the
    // range unevictable; paired with AllowEviction.
    void PreventEviction();
    void AllowEviction();
    // A dirty CTO kept for the journal lists the range until the CTO goes.
    void Keep();
    void Unkeep();

    uint64_t mStoredBase;
    uint32_t mStoredLength;
    uint64_t mRangeBase;
    uint32_t mRangeLength;
    std::atomic<uint32_t> mDirtyCount;  // marked by the journal without the tracker lock
    DataStore* mStore;                  // swapped under the task lock
    DL_CRO_NODE mLRUNode;
    MemoryPool* mPool;
    CROList* mList;
    CacheRangeObject*& mRoot;
    CacheRangeTracker* mTracker;
    ExtendingLockObject mLock;
    uint64_t mCreatingTransID;

    // What keeps a range object alive after it has left its set. Changed
    // under the task lock.
    uint32_t mWaitPins;      // tasks inside SyncOnCROAvailable for it
    uint32_t mEvictionPins;  // journal pins (PreventEviction)
    uint32_t mKeptPins;      // kept (dirty) CTOs that list it
    bool mRetired;           // left its set; the last pin deletes it
    // The consistency check's copy: in no set, never to be evicted.
    bool mScratch;

    // Whether a retired range has lost its last tie. Under the task lock.
    bool Untied() const { return mRetired && mWaitPins == 0 && mEvictionPins == 0 && mKeptPins == 0; }

private:
    void InitCommon();
};

std::ostream& operator<<(std::ostream& out, CacheRangeTracker::CacheRangeObject& cro);

// Traces of the cache module, group "cachemanager".
extern Trace CASHTraceVRBHFlow;
extern Trace CASHTraceVRBMFlow;
extern Trace CASHTraceVRBMSplay;
extern Trace CASHTraceVRBLFlow;
extern Trace CASHTraceErrorFlow;

class DiagnosticHandler;
extern DiagnosticHandler CacheManagerDiagnosticsHandler;
void CacheManagerDiags(std::ostream& out);
