#ifndef OVU_RECLAIM_ONDISKSTORE_H
#define OVU_RECLAIM_ONDISKSTORE_H

// Stand-in: reclaim/OnDiskStore
// The allocation-tracking store, as far as the pack load reaches it: until the
// store keeps its records, its loads are only counted.

#include "util/CountedPackLoad.h"

class OnDiskStore : public CountedPackLoad
{
public:
    static OnDiskStore* GetInstance();

    OnDiskStore(const OnDiskStore&) = delete;
    OnDiskStore& operator=(const OnDiskStore&) = delete;

private:
    OnDiskStore() = default;
    ~OnDiskStore() = default;
};

#endif
