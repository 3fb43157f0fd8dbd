#ifndef OVU_RECLAIM_ABUBSTORE_H
#define OVU_RECLAIM_ABUBSTORE_H

// What the update bitmaps use of the CS store: their runs of blocks in its
// data area, their records in its index, and the blocks themselves. The live
// one goes to OnDiskStore; tests put a store of their own in its place.

#include <cstdint>

#include "include/StatusCode.h"

class IOTracker;

class AbubStore
{
public:
    virtual ~AbubStore() = default;

    virtual StatusCode AddAbub(uint32_t lun, uint32_t partition, uint32_t numBlocks, uint32_t& blockOffset,
                               IOTracker& iot) = 0;
    virtual StatusCode ExtendAbub(uint32_t lun, uint32_t partition, uint32_t numBlocks, uint32_t& blockOffset,
                                  IOTracker& iot) = 0;
    virtual StatusCode RemoveAbub(uint32_t lun, uint32_t partition, IOTracker& iot) = 0;
    virtual StatusCode RemapAbub(uint32_t lun, uint32_t oldPartition, uint32_t newPartition, IOTracker& iot) = 0;
    virtual void GetLocationOfAbub(uint32_t lun, uint32_t partition, uint32_t& blockOffset,
                                   uint32_t& numBlocks) const = 0;
    virtual bool AbubIsInUse(uint32_t lun, uint32_t partition) const = 0;
    virtual StatusCode ReadAbubFromStore(uint32_t block, uint32_t* words, const uint32_t& numBlocks,
                                         IOTracker& iot) const = 0;
    virtual StatusCode WriteAbubSegmentsToStore(uint32_t block, const uint32_t* words, const uint32_t& numBlocks,
                                                IOTracker& iot) = 0;
    virtual uint32_t GetAbubSegmentCount(uint32_t lun, uint32_t partition, uint32_t segment, IOTracker& iot) const = 0;
    // The records in index order, for the container's pack load: index starts
    // at all ones; false after the last record.
    virtual bool GetNextAbub(uint32_t& index, uint32_t& lun, uint32_t& partition) const = 0;
    // The index's rescan flag, and its clearing under the caller's transaction.
    virtual bool IsBug3708FlagSet() const = 0;
    virtual StatusCode ClearBug3708Flag(IOTracker& iot) = 0;

    // The store new update bitmaps bind to: the CS store, unless a test set another.
    static AbubStore& Current();
    // nullptr puts the CS store back.
    static void SetCurrentForTest(AbubStore* store);
};

#endif
