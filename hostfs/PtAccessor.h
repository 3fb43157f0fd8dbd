#ifndef OVU_HOSTFS_PTACCESSOR_H
#define OVU_HOSTFS_PTACCESSOR_H

// One model per partition scheme of a LUN: copies of the table records the
// monitor has seen, numbered as the scheme numbers its partitions. The
// accessors do no I/O and take no locks: the partition manager serialises
// every call. Positions passed by callers come from these models; a position
// outside them is a caller's fault and fatal.

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "hostfs/ApplePartitionMap.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"
#include "util/Uncopyable.h"

enum PartitionScheme : uint32_t
{
    PartitionScheme_NoScheme = 1,
    PartitionScheme_Mpt = 2,
    PartitionScheme_Gpt = 3,
    PartitionScheme_Apm = 4,
};

class AbstractPtAccessor : private Uncopyable
{
public:
    virtual ~AbstractPtAccessor() = default;

    virtual PartitionScheme GetScheme() const = 0;
    virtual uint32_t GetNumPartitions() const = 0;
    virtual uint32_t GetNumUserPartitions() const = 0;
    virtual bool IsPartitionPresent(uint32_t partitionNum) const = 0;
    virtual bool IsExtendedPartitionPresent() const = 0;
    virtual uint64_t GetFirstBlockOfPartition(uint32_t partitionNum) const = 0;
    virtual uint64_t GetNumBlocksInPartition(uint32_t partitionNum) const = 0;
    virtual PartitionType GetPartitionType(uint32_t partitionNum) const = 0;
    virtual void Dump(std::ostream& os) const = 0;
};

// A master boot record and the logical tables of its extended partition.
class MptAccessor : public AbstractPtAccessor
{
public:
    // The primary records are added afterwards, one by one.
    explicit MptAccessor(const Mpt& mpt);

    PartitionScheme GetScheme() const override { return PartitionScheme_Mpt; }
    uint32_t GetNumPartitions() const override { return static_cast<uint32_t>(partitionsList.size()); }
    uint32_t GetNumUserPartitions() const override { return currentMpt.GetNumPartitions(); }
    bool IsPartitionPresent(uint32_t partitionNum) const override;
    bool IsExtendedPartitionPresent() const override { return numLogPartitions != 0; }
    uint64_t GetFirstBlockOfPartition(uint32_t partitionNum) const override;
    uint64_t GetNumBlocksInPartition(uint32_t partitionNum) const override;
    PartitionType GetPartitionType(uint32_t partitionNum) const override;
    void Dump(std::ostream& os) const override;

    void AddPriMptRecord(uint32_t priPartitionNum, const MptRecord& record);
    void UpdatePriMptRecord(uint32_t priPartitionNum, const MptRecord& record);
    void RemovePriMptRecord(uint32_t priPartitionNum);
    const MptRecord& GetPriMptRecord(uint32_t priPartitionNum) const;
    uint32_t GetNumPriRecords() const { return static_cast<uint32_t>(priRecordStore.size()); }

    // A position above the count appends.
    void AddLogMpt(const Mpt& mpt, uint32_t mptNum);
    void UpdateLogMpt(const Mpt& mpt, uint32_t mptNum);
    void RemoveLogMpt(uint32_t mptNum);
    const Mpt& GetLogMpt(uint32_t mptNum) const;
    uint32_t GetNumLogMpts() const { return static_cast<uint32_t>(logMptList.size()); }

    const MptRecord& GetMptRecord(uint32_t partitionNum) const;
    void UpdateMpt(const Mpt& mpt);
    const Mpt& GetCurrentMpt() const { return currentMpt; }

    // 0 for a position outside the records held.
    uint64_t GetFirstBlockOfMptPriPartition(uint32_t priPartitionNum) const;
    uint64_t GetFirstBlockOfExtendedPartition() const;
    uint32_t GetExtendedRecordNum() const { return extendedRecordNum; }
    uint32_t GetNumLogPartitions() const { return numLogPartitions; }

    void SetPartitionInfo();

private:
    // Partition n: a primary record, or entry 0 of a logical table.
    struct ListElement
    {
        bool logical;
        uint32_t index;  // into priRecordStore, or into logMptList
    };

    const MptRecord& RecordOf(const ListElement& e) const
    {
        return e.logical ? logMptList[e.index].GetMptRecord(0) : priRecordStore[e.index];
    }

    Mpt currentMpt;
    Mpt previousMpt;
    std::vector<MptRecord> priRecordStore;
    std::vector<Mpt> logMptList;
    uint32_t numLogPartitions = 0;
    uint32_t extendedRecordNum = 0;
    std::vector<ListElement> partitionsList;
};

// A fixed table of slots, each empty or owning a copy of a record; adding at
// an occupied slot moves the run above it up, removing closes the gap.
template <class Record, uint32_t Slots>
class SlotTable
{
public:
    bool IsPresent(uint32_t n) const { return n < Slots && slots[n] != nullptr; }
    const Record& Get(uint32_t n) const { return *slots[n]; }
    Record& Get(uint32_t n) { return *slots[n]; }
    // The first empty slot from n on; Slots when there is none.
    uint32_t FirstEmptyFrom(uint32_t n) const
    {
        while (n < Slots && slots[n] != nullptr)
            ++n;
        return n;
    }
    // A copy into slot n; the records of n to empty - 1 move up one.
    void Insert(uint32_t n, uint32_t empty, const Record& record)
    {
        for (uint32_t p = empty; p > n; --p)
            slots[p] = std::move(slots[p - 1]);
        slots[n] = std::make_unique<Record>(record);
    }
    // Frees slot n; unless keepSlots, the run of records above it moves down one.
    void Remove(uint32_t n, bool keepSlots)
    {
        slots[n].reset();
        if (keepSlots)
            return;
        for (uint32_t p = n + 1; p < Slots && slots[p] != nullptr; ++p)
            slots[p - 1] = std::move(slots[p]);
    }

private:
    std::array<std::unique_ptr<Record>, Slots> slots;
};

class GptAccessor : public AbstractPtAccessor
{
public:
    explicit GptAccessor(const GptHeader& gptHeader);
    // A default header; the record in slot 0.
    explicit GptAccessor(const GptRecord& record);

    PartitionScheme GetScheme() const override { return PartitionScheme_Gpt; }
    uint32_t GetNumPartitions() const override;
    uint32_t GetNumUserPartitions() const override;
    bool IsPartitionPresent(uint32_t partitionNum) const override;
    bool IsExtendedPartitionPresent() const override { return false; }
    uint64_t GetFirstBlockOfPartition(uint32_t partitionNum) const override;
    uint64_t GetNumBlocksInPartition(uint32_t partitionNum) const override;
    PartitionType GetPartitionType(uint32_t partitionNum) const override;
    void Dump(std::ostream& os) const override;

    bool IsGptRecordPresent(uint32_t partitionNum) const;
    void AddGptRecord(uint32_t partitionNum, const GptRecord& record);
    void UpdateGptRecord(uint32_t partitionNum, const GptRecord& record);
    void RemoveGptRecord(uint32_t partitionNum, bool keepSlots);
    const GptRecord& GetGptRecord(uint32_t partitionNum) const;
    void UpdateGptHeader(const GptHeader& gptHeader) { header = gptHeader; }
    const GptHeader& GetGptHeader() const { return header; }
    uint32_t GetNumBlocksInGpt() const;

private:
    GptHeader header;
    SlotTable<GptRecord, GptHeader::ExpectedNumRecords> recordStore;
};

class ApmAccessor : public AbstractPtAccessor
{
public:
    static constexpr uint32_t NullPartitionNum = 0xFFFFFFFF;

    ApmAccessor(uint32_t partitionNum, const ApmRecord& record);

    PartitionScheme GetScheme() const override { return PartitionScheme_Apm; }
    uint32_t GetNumPartitions() const override;
    uint32_t GetNumUserPartitions() const override;
    bool IsPartitionPresent(uint32_t partitionNum) const override;
    bool IsExtendedPartitionPresent() const override { return false; }
    uint64_t GetFirstBlockOfPartition(uint32_t partitionNum) const override;
    uint64_t GetNumBlocksInPartition(uint32_t partitionNum) const override;
    PartitionType GetPartitionType(uint32_t partitionNum) const override;
    void Dump(std::ostream& os) const override;

    bool IsApmRecordPresent(uint32_t partitionNum) const;
    void AddApmRecord(uint32_t partitionNum, const ApmRecord& record);
    void UpdateApmRecord(uint32_t partitionNum, const ApmRecord& record);
    // mapRecordNum stays: it may name a slot that holds another record now.
    void RemoveApmRecord(uint32_t partitionNum);
    const ApmRecord& GetApmRecord(uint32_t partitionNum) const;
    uint32_t GetMapRecordNum() const { return mapRecordNum; }

private:
    uint32_t mapRecordNum = NullPartitionNum;
    SlotTable<ApmRecord, ApmRecord::NumBlocksNormallyInMap> recordStore;
};

#endif
