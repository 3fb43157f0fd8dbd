#pragma once

// The locator table of a LUN: the host LBAs that hold partition-table and
// file-system metadata. Every host write is matched against it before it is
// journalled (metadata records) and once it is safe (allocation records). It
// lives in memory only and is rebuilt from the LUN at every pack load.
//
// Lock order: "lCSFLTContainerLock" (the map of tables), then a table's own
// unnamed lock; "lFilesystemsManagerLock" may follow through the Ext2 lookup.
// Both are released before any other lock of the allocation tracking is taken.

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <unordered_map>

#include "include/LbaRange.h"
#include "util/LockObject.h"

struct FltRecord
{
    enum Role : uint32_t {
        Unassigned = 0,
        Block0Role = 1,
        ApmOrGptRole = 2,
        LogPartitionHeaderRole = 3,
        PartitionBootSectorRole = 4,
        VolumeHeaderRole = 5,
        PrimaryFatRole = 6,
        BitmapRecordRole = 7,
        Ext2VolRole = 8,
        BitmapBlockRole = 9,
    };

    // The partition number of the two records that belong to the LUN itself.
    static constexpr uint32_t LunLevelPartition = 0xFFFFFFFFu;

    FltRecord(const LbaRange& range, unsigned int partition, Role r)
        : lbaRange(range), partitionNum(partition), role(r), isAlloc(IsAllocRole(r))
    {
    }
    FltRecord(const uint64_t& start, const uint64_t& numBlocks, unsigned int partition, Role r)
        : FltRecord(LbaRange(start, numBlocks), partition, r)
    {
    }

    static constexpr bool IsAllocRole(Role r) { return r == PrimaryFatRole || r == Ext2VolRole || r == BitmapBlockRole; }

    LbaRange lbaRange;
    uint32_t partitionNum;
    Role role;
    bool isAlloc;
};

inline bool IsAllocRecord(const FltRecord& r) { return r.isAlloc; }
inline bool IsMetaRecord(const FltRecord& r) { return !r.isAlloc; }

std::ostream& operator<<(std::ostream& os, FltRecord::Role role);
std::ostream& operator<<(std::ostream& os, const FltRecord& r);

using FltRecordList = std::list<FltRecord>;

class Flt
{
public:
    using iterator = FltRecordList::iterator;
    using const_iterator = FltRecordList::const_iterator;

    explicit Flt(unsigned long lun);
    Flt(const Flt&) = delete;
    Flt& operator=(const Flt&) = delete;

    // Back to the two LUN-level records; takes the table's lock.
    void LockAndReset();

    // The caller holds the table's lock exclusively for these.
    // A record with a range identical to one present is ignored; one that
    // overlaps a record and reaches past every record cannot be placed in
    // order and is refused with a trace.
    void Add(const FltRecord& record);
    void Remove(iterator it);
    void RemoveByRoleAndPartition(FltRecord::Role role, unsigned int partitionNum);
    // With all false the partition's extended boot records stay.
    void RemoveByPartition(unsigned int partitionNum, bool all);
    void RemapByPartition(unsigned int oldPartitionNum, unsigned int newPartitionNum, bool moveHeaders);

    // The caller holds the table's lock (shared at least) for these; the
    // iterators are good while it is held, the lists for ever.
    iterator FindFirstByRoleAndPartitionNum(FltRecord::Role role, unsigned int partitionNum);
    const_iterator FindFirstByRoleAndPartitionNum(FltRecord::Role role, unsigned int partitionNum) const;
    const_iterator FindPartitionLowerBound(unsigned int partitionNum) const;
    // The partition's first unbroken run of records of the role.
    LbaRangesList FindLBAsByRoleAndPartitionNum(FltRecord::Role role, unsigned int partitionNum) const;
    // Copies of the records overlapping the range, each cut to it.
    FltRecordList FindAllMatchingMetaRecords(const LbaRange& range) const;
    // The same for allocation records; Ext2 volume records become the block
    // bitmap the range hits, or are dropped.
    FltRecordList FindAllMatchingAllocRecords(const LbaRange& range) const;
    void ReplaceExt2VolRecords(FltRecordList& records) const;

    // Resizes the LUN-level partition-table record; takes the table's lock.
    void LockAndModifyApmOrGptRecord(unsigned long oldNumBlocks, unsigned long newNumBlocks);

    iterator End() { return records.end(); }
    const_iterator End() const { return records.end(); }

    void LockShared() const { lock.LockShared(); }
    void LockExclusive() const { lock.LockExclusive(); }
    void LockRelease() const { lock.LockRelease(); }
    // The hot path's short shared look: see LockObject::TryLockSharedAnonymous.
    bool TryLockSharedAnonymous() const { return lock.TryLockSharedAnonymous(); }
    void LockReleaseAnonymous() const { lock.LockReleaseAnonymous(); }

    uint64_t HighestLbaInTable() const { return highestLbaInTable; }
    uint64_t HighestLbaOfMetaRecord() const { return highestLbaOfMetaRecord; }
    uint64_t HighestLbaOfAllocRecord() const { return highestLbaOfAllocRecord; }
    uint32_t Lun() const { return lun; }
    // A copy of the records; the caller holds the lock.
    FltRecordList Records() const { return records; }

    friend std::ostream& operator<<(std::ostream& os, const Flt& flt);

private:
    // Records of one partition, found by binary search on the partition
    // numbers compared as signed values (the LUN-level records sort first).
    std::pair<iterator, iterator> partitionRun(unsigned int partitionNum);
    std::pair<const_iterator, const_iterator> partitionRun(unsigned int partitionNum) const;
    FltRecordList findMatching(const LbaRange& range, bool alloc) const;
    void resetRecords();

    FltRecordList records;
    uint64_t highestLbaInTable = 0;
    uint64_t highestLbaOfMetaRecord = 0;
    uint64_t highestLbaOfAllocRecord = 0;
    mutable LockObject lock{nullptr};
    const uint32_t lun;
};

class FltContainer
{
public:
    // The first call registers the "flt" and "blt" console commands.
    static FltContainer* GetInstance();

    // A fresh table for the LUN, replacing the one it had.
    void LockAndAddFlt(unsigned long lun);
    // The caller holds "lCSFLTContainerLock" for these two.
    bool HasFlt(unsigned long lun) const;
    Flt* GetFlt(unsigned long lun);
    // Whether the partition's first record of the role starts at lba.
    bool IsLbaInFlt(unsigned long lun, unsigned int partitionNum, const uint64_t& lba, FltRecord::Role role) const;

    void LockShared() const { lock.LockShared(); }
    void LockRelease() const { lock.LockRelease(); }
    bool TryLockSharedAnonymous() const { return lock.TryLockSharedAnonymous(); }
    void LockReleaseAnonymous() const { lock.LockReleaseAnonymous(); }

private:
    FltContainer() = default;

    std::unordered_map<uint32_t, std::unique_ptr<Flt>> flts;
    mutable LockObject lock{"lCSFLTContainerLock"};
};

// "showing FLTs for all active LUNs", each used LUN's table, "done".
void DisplayFltDiagnostics(std::ostream& out);
