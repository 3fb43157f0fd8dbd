#ifndef OVU_HOSTFS_PARTITIONMANAGER_H
#define OVU_HOSTFS_PARTITIONMANAGER_H

// The model of the partition tables the host has written on its LUNs: one
// accessor per LUN that has a scheme, asked by (LUN, partition number). The
// snooping monitor is its only writer; it does no I/O.
//
// "lPartitionMLock" is taken for one operation at a time and nothing else is
// taken under it: exclusively by every scheme creation, removal and
// scheme-specific operation, shared by the generic queries, which return
// values so that a reader on another thread never meets a deleted accessor.
// The references the scheme-specific reads return stay valid until the next
// change of the same LUN; the monitor's own lock orders those.

#include <cstdint>
#include <ostream>
#include <vector>

#include "hostfs/PtAccessor.h"
#include "include/StatusCode.h"
#include "util/LockObject.h"
#include "util/Uncopyable.h"

class PartitionManager : private Uncopyable
{
public:
    static PartitionManager* GetInstance();

    // One empty slot per LUN of the pack; whatever an earlier load left is deleted.
    StatusCode LoadDiskPack();
    // The same for lunCount LUNs.
    StatusCode LoadLuns(uint32_t lunCount);

    // ---- schemes: created on a LUN that has none, removed ----
    void AddMpt(uint32_t lun, const Mpt& mpt);
    void AddGpt(uint32_t lun, const GptHeader& header);
    void AddGpt(uint32_t lun, const GptRecord& record);
    void AddApm(uint32_t lun, uint32_t n, const ApmRecord& record);
    void Remove(uint32_t lun);
    void RemoveMpt(uint32_t lun);
    void RemoveGpt(uint32_t lun);
    void RemoveApm(uint32_t lun);

    // ---- generic queries; a LUN without accessor, or outside the store,
    // answers as having no scheme ----
    PartitionScheme GetPartitionScheme(uint32_t lun);
    uint32_t GetNumPartitions(uint32_t lun);
    uint32_t GetNumPartitions();
    uint32_t GetNumUserPartitions(uint32_t lun);
    bool IsPartitionPresent(uint32_t lun, uint32_t partitionNum);
    bool IsExtendedPartitionPresent(uint32_t lun);
    // An MBR partition must be present.
    uint64_t GetFirstBlockOfPartition(uint32_t lun, uint32_t partitionNum);
    uint64_t GetNumBlocksInPartition(uint32_t lun, uint32_t partitionNum);
    PartitionType GetPartitionType(uint32_t lun, uint32_t partitionNum);
    bool IsApmRecordPresent(uint32_t lun, uint32_t n);

    // ---- MBR ----
    const Mpt& GetMpt(uint32_t lun);
    void UpdateMpt(uint32_t lun, const Mpt& mpt);
    uint32_t GetNumMptPriPartitions(uint32_t lun);
    bool IsMptPriPartitionPresent(uint32_t lun, uint32_t n);
    const MptRecord& GetPriMptRecord(uint32_t lun, uint32_t n);
    uint64_t GetFirstBlockOfMptPriPartition(uint32_t lun, uint32_t n);
    uint32_t GetPartitionNumFromMptPri(uint32_t lun, uint32_t n);
    void AddPriMptRecord(uint32_t lun, uint32_t n, const MptRecord& record);
    void UpdatePriMptRecord(uint32_t lun, uint32_t n, const MptRecord& record);
    void RemovePriMptRecord(uint32_t lun, uint32_t n);
    uint32_t GetNumLogMpts(uint32_t lun);
    bool IsLogMptPresent(uint32_t lun, uint32_t mptNum);
    const Mpt& GetLogMpt(uint32_t lun, uint32_t mptNum);
    void AddLogMpt(uint32_t lun, const Mpt& mpt, uint32_t mptNum);
    void UpdateLogMpt(uint32_t lun, const Mpt& mpt, uint32_t mptNum);
    void RemoveLogMpt(uint32_t lun, uint32_t mptNum);
    uint32_t GetNumOfFirstLogPartition(uint32_t lun);
    uint32_t GetNumLogPartitions(uint32_t lun);
    uint64_t GetFirstBlockOfExtendedPartition(uint32_t lun);
    const MptRecord& GetMptRecord(uint32_t lun, uint32_t partitionNum);

    // ---- GPT ----
    const GptHeader& GetGptHeader(uint32_t lun);
    void UpdateGptHeader(uint32_t lun, const GptHeader& header);
    uint32_t GetNumBlocksInGpt(uint32_t lun);
    const GptRecord& GetGptRecord(uint32_t lun, uint32_t n);
    void AddGptRecord(uint32_t lun, uint32_t n, const GptRecord& record);
    void UpdateGptRecord(uint32_t lun, uint32_t n, const GptRecord& record);
    void RemoveGptRecord(uint32_t lun, uint32_t n, bool keepSlots);

    // ---- APM ----
    const ApmRecord& GetApmRecord(uint32_t lun, uint32_t n);
    void AddApmRecord(uint32_t lun, uint32_t n, const ApmRecord& record);
    void UpdateApmRecord(uint32_t lun, uint32_t n, const ApmRecord& record);
    void RemoveApmRecord(uint32_t lun, uint32_t n);
    uint32_t GetNumBlocksInApm(uint32_t lun);

    void Dump(std::ostream& os);

private:
    PartitionManager();
    ~PartitionManager();

    // Under the lock: the LUN's accessor of that scheme (asserted).
    MptAccessor& Mbr(uint32_t lun);
    GptAccessor& Gpt(uint32_t lun);
    ApmAccessor& Apm(uint32_t lun);
    // Under the lock: the LUN's slot, which must be empty (asserted).
    AbstractPtAccessor*& EmptySlot(uint32_t lun);
    void Clear();
    // Under the lock: the accessor or null, for a LUN of any number.
    const AbstractPtAccessor* Find(uint32_t lun) const
    {
        return lun < store.size() ? store[lun] : nullptr;
    }
    uint32_t NumPartitionsLocked() const;

    std::vector<AbstractPtAccessor*> store;  // by LUN, owned; guarded by lock
    LockObject lock;
};

// "showing all partition tables", the manager's dump, "done".
void DisplayPartitions(std::ostream& os);
int ShowPartitionsCommandHandler(int argc, char** argv, std::ostream& os);

#endif
