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

// The ranges of a CTO, ascending. Most CTOs hold one or two ranges: those
// live in the CTO itself, so that a hit allocates nothing for them.
class CTORanges
{
public:
    using CacheRangeObject = CacheRangeTracker::CacheRangeObject;
    static constexpr size_t kInline = 4;

    CTORanges() = default;
    CTORanges(const CTORanges&) = delete;
    CTORanges& operator=(const CTORanges&) = delete;

    void push_back(CacheRangeObject* cro)
    {
        if (m_more.empty() && m_count < kInline) {
            m_inline[m_count++] = cro;
            return;
        }
        if (m_more.empty())
            m_more.assign(m_inline, m_inline + m_count);
        m_more.push_back(cro);
        ++m_count;
    }
    void clear()
    {
        m_more.clear();
        m_count = 0;
    }
    // Takes over `ranges`, handing this one's ranges back in it.
    void swap(std::vector<CacheRangeObject*>& ranges)
    {
        std::vector<CacheRangeObject*> mine(begin(), end());
        clear();
        for (CacheRangeObject* cro : ranges)
            push_back(cro);
        ranges.swap(mine);
    }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    CacheRangeObject* operator[](size_t i) const { return begin()[i]; }
    CacheRangeObject* const* begin() const { return m_more.empty() ? m_inline : m_more.data(); }
    CacheRangeObject* const* end() const { return begin() + m_count; }

private:
    CacheRangeObject* m_inline[kInline] = {};
    std::vector<CacheRangeObject*> m_more;  // all of them, once there are more than kInline
    size_t m_count = 0;
};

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
    CTORanges mCROs;  // ascending; this CTO holds their range locks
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
