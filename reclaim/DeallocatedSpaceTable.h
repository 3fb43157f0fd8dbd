#ifndef OVU_RECLAIM_DEALLOCATEDSPACETABLE_H
#define OVU_RECLAIM_DEALLOCATEDSPACETABLE_H

// The deallocated space tables (DSTs): per LUN, the internal LBA ranges the
// host gave up as a whole (a removed partition, a shrunk partition's tail,
// space moved over from the allocated space table). The cluster scavenger
// frees the clusters behind them and takes the ranges out again. Every change
// is written at once to the LUN's DST in the allocation-tracking store, so
// that freed space is reclaimed across restarts.
//
// A table keeps every range in memory, sorted and merged only where ranges
// overlap or touch: bridging a gap would hand live host blocks to the
// scavenger. The store holds 64 ranges a LUN; past that the 64 lowest are
// stored and a restart forgets the others (space not reclaimed, nothing lost).
//
// Locks, in this order and after the monitor's "lCSBBUMLock" where that is
// held: the container's "eDeallocatedSpaceTableContainerLock", then the LUN's
// "eDstLock<lun>", both exclusive for the writer's transaction, which the
// writer commits; then the allocated space table's "eAstLock". Readers that
// only look hold the container lock shared. A display that asks the lookup
// table which LUNs are used asks before it takes the container lock: a LUN
// deletion holds the lookup table's lock while it takes the container's.

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>

#include "include/LbaRange.h"
#include "include/StatusCode.h"
#include "util/ExtendingLockObject.h"

class ClusterScavenger;
class IOTracker;
class OnDiskStore;

class DeallocatedSpaceTable
{
public:
    static constexpr uint32_t NumRecordsPerLun = 64;

    explicit DeallocatedSpaceTable(uint32_t lun);
    DeallocatedSpaceTable(const DeallocatedSpaceTable&) = delete;
    DeallocatedSpaceTable& operator=(const DeallocatedSpaceTable&) = delete;

    // The list anew: the stored table when the LUN's DST is in use, else an
    // empty table made in use; the latter leaves the table lock held for the
    // caller's transaction. A failed read leaves the table empty.
    void Initialise(IOTracker& iot);
    // The list emptied under the table lock, the store not written.
    void Forget();

    // The changes below are made with the container and table locks held for
    // iot (LockExtending); a failed store write is traced, not returned, and
    // the list keeps the change for the next good write.
    // Inserts (sorted, merged), writes the table and wakes the scavenger.
    void AddLbaRange(const LbaRange& range, IOTracker& iot);
    // Each in list order, then one write and one wake-up.
    void AddLbaRanges(const std::list<LbaRange>& ranges, IOTracker& iot);
    // Cuts the range out: 1 and a write when something was cut, else 2.
    uint32_t RemoveLbaRange(const LbaRange& range, IOTracker& iot);
    // 2 for an empty table; else empties it, writes it, 1.
    uint32_t RemoveAll(IOTracker& iot);

    bool TableIsEmpty() const { return mRanges.empty(); }
    // The lowest range of a table that is not empty.
    LbaRange& GetLbaRange() { return *mRanges.begin(); }
    // The ranges as they stand; the caller holds the container or table lock.
    const LbaRangesList& GetRanges() const { return mRanges; }
    uint32_t GetLun() const { return mLun; }

    // Merges the stored ranges into the list.
    StatusCode ReadFromStore(uint32_t lun, IOTracker& iot);
    // Marks iot read-write and writes the 64 lowest ranges.
    StatusCode WriteToStore(uint32_t lun, IOTracker& iot) const;

    StatusCode LockExtending(IOTracker& iot) { return eDstLock.LockExclusiveExtending(iot); }
    void LockReleaseExtending() { eDstLock.LockReleaseExtending(); }

private:
    void store(IOTracker& iot);

    LbaRangesList mRanges;
    ExtendingLockObject eDstLock;
    uint32_t mLun;
    OnDiskStore* mStore;
    ClusterScavenger* mScavenger;
    // Set once the overflow past the store's 64 has been traced, cleared when
    // the count falls back: each rise past 64 is told once.
    mutable bool mOverflowTold = false;
};

class DeallocatedSpaceTableContainer
{
public:
    static constexpr uint32_t NumSupportedLuns = 16;

    static DeallocatedSpaceTableContainer* GetInstance();

    DeallocatedSpaceTableContainer(const DeallocatedSpaceTableContainer&) = delete;
    DeallocatedSpaceTableContainer& operator=(const DeallocatedSpaceTableContainer&) = delete;

    // Without a lock: tables are only ever added.
    bool HasDeallocatedSpaceTable(uint32_t lun) const { return GetDeallocatedSpaceTable(lun) != nullptr; }
    DeallocatedSpaceTable* GetDeallocatedSpaceTable(uint32_t lun) const
    {
        return lun < NumSupportedLuns ? mTables[lun].load(std::memory_order_acquire) : nullptr;
    }
    // Under the container lock held shared; true for a LUN without a table.
    bool DeallocatedSpaceTableIsEmpty(uint32_t lun);
    // Under the container lock, exclusive for iot: makes the LUN's table (once
    // in the process's life) and initialises it from the store.
    void LockAndAddDeallocatedSpaceTable(uint32_t lun, IOTracker& iot);

    // The tables of LUNs from lun on emptied in memory, their stores left
    // alone: a pack without those LUNs loaded over one that had them.
    void EmptyTablesFrom(uint32_t lun);

    StatusCode LockExtending(IOTracker& iot) { return eDeallocatedSpaceTableContainerLock.LockExclusiveExtending(iot); }
    void LockReleaseExtending() { eDeallocatedSpaceTableContainerLock.LockReleaseExtending(); }
    void LockShared() { eDeallocatedSpaceTableContainerLock.LockShared(); }
    void LockRelease() { eDeallocatedSpaceTableContainerLock.LockRelease(); }

    void DisplayDstDiagnostics(std::ostream& out);

    // For tests: the tasks waiting for the container lock.
    unsigned lockWaiters() const { return eDeallocatedSpaceTableContainerLock.waiterCount(); }

private:
    DeallocatedSpaceTableContainer();
    ~DeallocatedSpaceTableContainer();

    std::array<std::atomic<DeallocatedSpaceTable*>, NumSupportedLuns> mTables{};
    ExtendingLockObject eDeallocatedSpaceTableContainerLock;
    OnDiskStore* mStore;
};

// The "ClusterScavenger" diagnostics' share.
void DisplayDstDiagnostics(std::ostream& out);

#endif
