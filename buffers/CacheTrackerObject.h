#pragma once

// A caller's lock on one range of one set of a range cache, bound to a
// transaction, with the window through which the caller reads and changes the
// cached data. Made by CacheRangeTracker::LockRange, ended by UnlockRange; a
// CTO marked dirty by the journal outlives the unlock and belongs to the
// journal until its AllowEviction.

#include <cstdint>
#include <ostream>
#include <vector>

#include "buffers/CacheRangeTracker.h"
#include "buffers/DataWindow.h"
#include "include/ObjectPool.h"

class IOTracker;

class CacheTrackerObject : public ObjectPool<CacheTrackerObject>
{
public:
    using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

    CacheTrackerObject(uint32_t set, uint64_t base, uint32_t length, IOTracker& iot);
    virtual ~CacheTrackerObject();

    CacheTrackerObject(const CacheTrackerObject&) = delete;
    CacheTrackerObject& operator=(const CacheTrackerObject&) = delete;

    // Appends a range whose lock this CTO now holds.
    void AddRange(CacheRangeObject& cro);
    // Undoes a failed locking attempt: releases every lock and deletes the CTO.
    void DeleteCTO();
    // The release step of an unlock; true when the CTO is clean (and may go).
    bool ClearCleanCROs();

    // The journal's marks and pins.
    void MarkRangeDirty();
    void MarkRangeClean();
    void PreventEviction();
    // At the last one the CTO is deleted.
    void AllowEviction();
    bool AllEvictable();

    // Empties the window (its panes go, with their store references).
    void ClearWindow() { mWindow = DataWindow(); }

    DataWindow mWindow;
    std::vector<CacheRangeObject*> mCROs;  // ascending; this CTO holds their range locks
    uint64_t mBase;
    uint32_t mLen;
    uint32_t mSet;
    IOTracker* mIOT;
    uint32_t mEvictionLocks;
    bool mDirty;
    bool mDeleted;
    // Locked shared, without a transaction (several ranges under one hold of
    // the tracker lock); released plainly.
    bool mShared;
    // Kept for the journal at an unlock while dirty: its ranges are tied to it
    // (CacheRangeObject::Keep) until it goes.
    bool mKept;

private:
    // Lets go of the ties of a kept CTO to its ranges.
    void Unkeep();
    // Gives up this CTO's hold on a range it locked.
    void ReleaseHold(CacheRangeObject& cro);
};

std::ostream& operator<<(std::ostream& out, CacheTrackerObject& cto);
