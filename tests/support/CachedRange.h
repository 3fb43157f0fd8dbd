// What a range cache keeps of one element, read under the cache's lock.
#pragma once

#include <cstdint>

#include "buffers/CacheRangeTracker.h"

namespace testsupport {

struct CachedSector
{
    bool present = false;  // a range with data holds it
    bool pinned = false;   // the journal holds the data until it is on the disk
    bool dirty = false;    // in a transaction not committed yet
};

inline CachedSector cachedSector(CacheRangeTracker& cache, uint32_t set, uint64_t element)
{
    LockObject::ExclusiveLockInstance hold(&cache.mLock);
    CachedSector out;
    if (set >= cache.mSets.size())
        return out;
    for (auto it = cache.mSets[set].begin(); it != cache.mSets[set].end(); ++it) {
        CacheRangeTracker::CacheRangeObject& cro = **it;
        if (element < cro.GetRangeBase() || element >= cro.GetRangeEnd() || cro.mStore == nullptr)
            continue;
        out.present = true;
        out.pinned = CacheRangeTracker::IsPinned(cro);
        out.dirty = cro.mDirtyCount.load() != 0;
    }
    return out;
}

}  // namespace testsupport
