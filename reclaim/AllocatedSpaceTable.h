#ifndef OVU_RECLAIM_ALLOCATEDSPACETABLE_H
#define OVU_RECLAIM_ALLOCATEDSPACETABLE_H

// The allocated space table (AST): per LUN, internal LBA ranges that must
// count as in use although nothing proves it yet (a partition whose file
// system has not been read, a volume that vanished). A file system found in
// such a range starts with every bit of its update bitmap set. Each LUN's
// ranges are stored as its ASB in the allocation-tracking store; valid marks,
// made while a pack loads, say which ranges a partition still matches.
//
// Each list is sorted by start, without overlaps and without merging, at most
// 64 ranges: an add that would break that is refused with InternalError.
//
// Lock: "eAstLock", one for all LUNs, taken exclusively for the writer's
// transaction (LockExtending) by every caller of the changing operations,
// which take no lock themselves; in the lock order after the DST container
// and the LUN's DST, before the update bitmaps' container. Dump and the "ast"
// console word read without it.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <list>

#include "include/LbaRange.h"
#include "include/StatusCode.h"
#include "util/ExtendingLockObject.h"

class IOTracker;
class OnDiskStore;

class AllocatedSpaceTable
{
public:
    static constexpr uint32_t NumSupportedLuns = 16;
    static constexpr uint32_t NumRecordsPerLun = 64;

    static AllocatedSpaceTable* GetInstance();

    AllocatedSpaceTable(const AllocatedSpaceTable&) = delete;
    AllocatedSpaceTable& operator=(const AllocatedSpaceTable&) = delete;

    // Every list and valid mark emptied; then for each LUN of the lookup
    // table its ASB read or, when not in use, made in use and empty.
    StatusCode LoadDiskPack();

    // Inserts in start order and writes the ASB; the same range again is
    // Success without a write; a 65th range or one overlapping another is
    // refused with InternalError, nothing changed.
    StatusCode AddRange(uint32_t lun, const uint64_t& start, const uint64_t& numBlocks, IOTracker& iot);
    // Removes the range starting at start, if any, and writes the ASB in any case.
    StatusCode RemoveRange(uint32_t lun, const uint64_t& start, IOTracker& iot);
    StatusCode RemoveAllRanges(uint32_t lun, IOTracker& iot);
    bool FindRange(uint32_t lun, uint64_t start) const;
    void MarkRangeValid(uint32_t lun, const uint64_t& start, const uint64_t& numBlocks);
    // Removes every range no valid mark starts at (lengths not compared),
    // appending each to removed; writes the ASB in any case.
    StatusCode RemoveAllInvalidRanges(uint32_t lun, IOTracker& iot, std::list<LbaRange>& removed);
    // Removes every range overlapping range without being equal to it; writes
    // the ASB only when something went.
    StatusCode RemoveMismatchingRanges(uint32_t lun, const LbaRange& range, std::list<LbaRange>& removed,
                                       IOTracker& iot);

    // Appends the stored ranges, under a read-only transaction of its own.
    StatusCode ReadFromDisk(uint32_t lun);
    StatusCode WriteToDisk(uint32_t lun, IOTracker& iot) const;

    StatusCode LockExtending(IOTracker& iot) { return eAstLock.LockExclusiveExtending(iot); }
    void LockReleaseExtending() { eAstLock.LockReleaseExtending(); }

    // The LUN's ranges; the caller holds "eAstLock" or the process is quiet.
    const std::list<LbaRange>& GetRanges(uint32_t lun) const { return mRanges.at(lun); }

    void Dump(std::ostream& out) const;

private:
    AllocatedSpaceTable();
    ~AllocatedSpaceTable() = default;

    std::array<std::list<LbaRange>, NumSupportedLuns> mRanges;
    std::array<std::list<LbaRange>, NumSupportedLuns> mValid;
    OnDiskStore* mStore;
    ExtendingLockObject eAstLock;
};

// The "ClusterScavenger" diagnostics' share.
void DisplayAstDiagnostics(std::ostream& out);

#endif
