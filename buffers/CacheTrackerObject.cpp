#include "buffers/CacheTrackerObject.h"

#include "buffers/CacheContexts.h"
#include "buffers/MemoryPool.h"
#include "sim/platform.h"
#include "util/IOTracker.h"

CacheTrackerObject::CacheTrackerObject(uint32_t set, uint64_t base, uint32_t length,
                                       IOTracker& iot)
    : mBase(base),
      mLen(length),
      mSet(set),
      mIOT(&iot),
      mEvictionLocks(0),
      mDirty(false),
      mDeleted(false),
      mShared(false),
      mKept(false)
{
}

CacheTrackerObject::~CacheTrackerObject()
{
    if (mKept)
        Unkeep();
    else
        ClearCleanCROs();
    mDeleted = true;
    mCROs.clear();
}

void CacheTrackerObject::AddRange(CacheRangeObject& cro) { mCROs.push_back(&cro); }

void CacheTrackerObject::ReleaseHold(CacheRangeObject& cro)
{
    if (mShared) {
        cro.mLock.LockRelease();
        return;
    }
    // A range dirty for this transaction (through another of its CTOs) stays
    // held by it until it commits: only this CTO's hold goes.
    if (cro.mDirtyCount.load(std::memory_order_relaxed) == 0)
        cro.mLock.UnextendLock(*mIOT);
    cro.mLock.LockReleaseExtending();
}

void CacheTrackerObject::DeleteCTO()
{
    // Gaps made by the failed attempt stay in the set, unlocked and empty.
    for (CacheRangeObject* cro : mCROs)
        ReleaseHold(*cro);
    mCROs.clear();
    delete this;
}

bool CacheTrackerObject::ClearCleanCROs()
{
    std::vector<CacheRangeObject*> kept;
    for (CacheRangeObject* cro : mCROs) {
        const bool dirty = cro->mDirtyCount.load(std::memory_order_relaxed) != 0;
        if (mDirty && dirty) {
            // Held for the transaction until it commits; the journal keeps this
            // CTO, and a cut must not free the range under it.
            if (mShared)
                cro->mLock.LockRelease();
            else
                cro->mLock.LockReleaseExtending();
            if (!mKept)
                cro->Keep();
            kept.push_back(cro);
            continue;
        }
        if (cro->mStore != nullptr || dirty) {
            ReleaseHold(*cro);
            continue;
        }
        // A gap that got no data goes, under the tracker lock; but not while
        // another CTO of the transaction (or another shared holder) still lists it.
        CacheRangeTracker* tracker = cro->mTracker;
        const bool mine = tracker->mLock.OwnsLock();
        if (!mine)
            tracker->mLock.LockExclusive();
        const bool lastHold = mShared || cro->mLock.getUserHolds() <= 1;
        ReleaseHold(*cro);
        // A retired gap (cut away under the bypass) is in no set any more.
        if (lastHold && !(mShared && CacheRangeTracker::IsHeld(*cro)) && cro->mStore == nullptr &&
            !cro->mRetired)
            tracker->RemoveAndDestroy(cro);
        if (!mine)
            tracker->mLock.LockRelease();
    }
    if (!kept.empty())
        mKept = true;
    mCROs.swap(kept);
    return !mDirty;
}

void CacheTrackerObject::Unkeep()
{
    std::vector<CacheRangeObject*> ranges;
    mCROs.swap(ranges);
    mKept = false;
    for (CacheRangeObject* cro : ranges)
        cro->Unkeep();
}

void CacheTrackerObject::MarkRangeDirty()
{
    CTO2Context context("CTO::MarkRangeDirty", *this);
    for (CacheRangeObject* cro : mCROs)
        cro->mDirtyCount.fetch_add(1, std::memory_order_relaxed);
    mDirty = true;
}

void CacheTrackerObject::MarkRangeClean()
{
    CTO2Context context("CTO::MarkRangeClean", *this);
    for (CacheRangeObject* cro : mCROs) {
        CROContext croContext("CRO::MarkRangeClean", *cro, cro->mTracker);
        uint32_t count = cro->mDirtyCount.load(std::memory_order_relaxed);
        while (count != 0 &&
               !cro->mDirtyCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
        }
    }
    mDirty = false;
}

void CacheTrackerObject::PreventEviction()
{
    CTO2Context context("CTO::PreventEviction", *this);
    for (CacheRangeObject* cro : mCROs)
        cro->PreventEviction();
    // Two spill workers may pin and release one entry at once.
    taskRtpLock();
    ++mEvictionLocks;
    taskRtpUnlock();
}

void CacheTrackerObject::AllowEviction()
{
    bool last;
    {
        CTO2Context context("CTO::AllowEviction", *this);
        for (CacheRangeObject* cro : mCROs)
            cro->AllowEviction();
        taskRtpLock();
        if (mEvictionLocks > 0)
            --mEvictionLocks;
        last = mEvictionLocks == 0;
        taskRtpUnlock();
        if (last) {
            if (mKept)
                Unkeep();
            mCROs.clear();
        }
    }
    if (last)
        delete this;
}

bool CacheTrackerObject::AllEvictable()
{
    bool evictable = true;
    taskRtpLock();
    for (CacheRangeObject* cro : mCROs) {
        DataStore* store = cro->mStore;
        if (store != nullptr && store->mRefCount.load(std::memory_order_relaxed) !=
                                    store->mLRUCount.load(std::memory_order_relaxed)) {
            evictable = false;
            break;
        }
    }
    taskRtpUnlock();
    return evictable;
}
