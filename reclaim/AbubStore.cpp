/*
 * Forwards the update bitmaps' store calls to the OnDiskStore singleton, behind an interface that
 * a test can replace. Current hands out one shared forwarding object unless a replacement pointer
 * is set, and SetCurrentForTest sets or clears that pointer. The forwarder holds no state and asks
 * for the singleton anew on each call, so statuses and output arguments pass through as the
 * singleton gives them, except in the location lookup.
 */
#include "reclaim/AbubStore.h"

#include <atomic>

#include "reclaim/OnDiskStore.h"
#include "util/IOTracker.h"

namespace {

// The CS store's update-bitmap records and blocks.
class CsAbubStore : public AbubStore
{
public:
    StatusCode AddAbub(uint32_t lun, uint32_t partition, uint32_t numBlocks, uint32_t& blockOffset,
                       IOTracker& iot) override
    {
        return OnDiskStore::GetInstance()->AddAbub(lun, partition, numBlocks, blockOffset, iot);
    }
    StatusCode ExtendAbub(uint32_t lun, uint32_t partition, uint32_t numBlocks, uint32_t& blockOffset,
                          IOTracker& iot) override
    {
        return OnDiskStore::GetInstance()->ExtendAbub(lun, partition, numBlocks, blockOffset, iot);
    }
    StatusCode RemoveAbub(uint32_t lun, uint32_t partition, IOTracker& iot) override
    {
        return OnDiskStore::GetInstance()->RemoveAbub(lun, partition, iot);
    }
    StatusCode RemapAbub(uint32_t lun, uint32_t oldPartition, uint32_t newPartition, IOTracker& iot) override
    {
        return OnDiskStore::GetInstance()->RemapAbub(lun, oldPartition, newPartition, iot);
    }
    void GetLocationOfAbub(uint32_t lun, uint32_t partition, uint32_t& blockOffset, uint32_t& numBlocks) const override
    {
        // Both outputs are zeroed first because the lookup's status is dropped: when it writes
        // nothing, the caller reads a run of 0 blocks and not leftover values.
        blockOffset = 0;
        numBlocks = 0;
        (void)OnDiskStore::GetInstance()->GetLocationOfAbub(lun, partition, blockOffset, numBlocks);
    }
    bool AbubIsInUse(uint32_t lun, uint32_t partition) const override
    {
        return OnDiskStore::GetInstance()->AbubIsInUse(lun, partition);
    }
    StatusCode ReadAbubFromStore(uint32_t block, uint32_t* words, const uint32_t& numBlocks,
                                 IOTracker& iot) const override
    {
        return OnDiskStore::GetInstance()->ReadAbubFromStore(block, words, numBlocks, iot);
    }
    StatusCode WriteAbubSegmentsToStore(uint32_t block, const uint32_t* words, const uint32_t& numBlocks,
                                        IOTracker& iot) override
    {
        return OnDiskStore::GetInstance()->WriteAbubSegmentsToStore(block, words, numBlocks, iot);
    }
    uint32_t GetAbubSegmentCount(uint32_t lun, uint32_t partition, uint32_t segment, IOTracker& iot) const override
    {
        return OnDiskStore::GetInstance()->GetAbubSegmentCount(lun, partition, segment, iot);
    }
    bool GetNextAbub(uint32_t& index, uint32_t& lun, uint32_t& partition) const override
    {
        return OnDiskStore::GetInstance()->GetNextAbub(index, lun, partition);
    }
    bool IsBug3708FlagSet() const override { return OnDiskStore::GetInstance()->IsBug3708FlagSet(); }
    StatusCode ClearBug3708Flag(IOTracker& iot) override { return OnDiskStore::GetInstance()->ClearBug3708Flag(iot); }
};

// Null stands for the live store. The pointer does not own what it points to, so a test store must
// outlive its use here.
std::atomic<AbubStore*> testStore{nullptr};

}  // namespace

AbubStore& AbubStore::Current()
{
    static CsAbubStore live;
    // Acquire pairs with the release in SetCurrentForTest, so a thread that sees the pointer also
    // sees the store built before it was set.
    AbubStore* s = testStore.load(std::memory_order_acquire);
    return s != nullptr ? *s : live;
}

void AbubStore::SetCurrentForTest(AbubStore* store) { testStore.store(store, std::memory_order_release); }
