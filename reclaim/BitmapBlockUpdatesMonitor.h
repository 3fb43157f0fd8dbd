#ifndef OVU_RECLAIM_BITMAPBLOCKUPDATESMONITOR_H
#define OVU_RECLAIM_BITMAPBLOCKUPDATESMONITOR_H

// Stand-in: reclaim/BitmapBlockUpdatesMonitor
// The allocation monitor as the host write path reaches it: each host write
// on disk is handed over so that the allocation tracking can follow it. Until
// the tracking runs, the monitor only records the writes it was given.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "include/StatusCode.h"
#include "util/CountedPackLoad.h"

#include "hostfs/ApplePartitionMap.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"

struct ClientRequest;
class IOTracker;

class BitmapBlockUpdatesMonitor : public CountedPackLoad
{
public:
    struct Checked
    {
        uint32_t lun;
        uint64_t lba;
        uint32_t length;
    };

    static BitmapBlockUpdatesMonitor* GetInstance();

    BitmapBlockUpdatesMonitor(const BitmapBlockUpdatesMonitor&) = delete;
    BitmapBlockUpdatesMonitor& operator=(const BitmapBlockUpdatesMonitor&) = delete;

    // Loads the alignment tables and makes each LUN's store match its table.
    StatusCode LoadDiskPack();

    void AllocBlockCheck(const ClientRequest& request);

    // True while LoadDiskPack runs: an update bitmap missing from the store
    // then is rebuilt with every bit set.
    bool IsLoadingDiskPack() const { return mLoadingDiskPack.load(std::memory_order_acquire); }
    void setLoadingDiskPackForTest(bool loading) { mLoadingDiskPack.store(loading, std::memory_order_release); }

    // ---- host requests on the top-end thread ----
    // A host write before the journal sees it: its LBA becomes the internal
    // one. No metadata is parsed yet; the write is only recorded.
    void PartitionsCheckAndAdjust(ClientRequest& request);
    // The check alone, for a piece its caller has translated already.
    void PartitionsCheck(const ClientRequest& request);
    // Any other request: its LBA becomes the internal one.
    void Adjust(ClientRequest& request);
    std::vector<Checked> partitionsChecked();
    void clearPartitionsChecked();
    // ---- end of host requests ----

    std::vector<Checked> checked();
    void clearChecked();

    // Every host write passes here and nothing empties the records in
    // service: each record keeps at least the last this many.
    static constexpr size_t KeptRecords = 1024;

    // ---- LUN deletion ----
    // The allocation tracking of a deleted LUN is dropped under the deletion's
    // transaction, and completed once it is committed. Until the tracking runs
    // the calls are only recorded, in order.
    struct LunDeleteCall
    {
        bool complete;   // CompleteLunDelete; else DeleteLUN
        uint32_t lun;    // DeleteLUN's
        uint64_t transaction;
    };
    void DeleteLUN(uint32_t lun, IOTracker& iot);
    void CompleteLunDelete(IOTracker& iot);
    std::vector<LunDeleteCall> lunDeleteCalls();
    void clearLunDeleteCalls();
    // ---- end of LUN deletion ----

    // ---- partition-table parsing ----
    // Under the monitor's lock with the write's transaction: the models
    // follow the table the host wrote.
    enum AlignmentPolicy : uint32_t { AlignmentPolicy_Load = 1, AlignmentPolicy_Store = 2 };

    void ParseBlock0Update(uint32_t lun, uint64_t& lba, const uint8_t* data, uint32_t length, IOTracker& iot);
    void ParseMptUpdate(uint32_t lun, const Mpt& newMpt, IOTracker& iot);
    void ParseLogicalMptUpdate(uint32_t lun, uint32_t partition, uint64_t& lba, const uint8_t* data, IOTracker& iot);
    void AddMpt(uint32_t lun, const Mpt& mpt);
    void RemoveMpt(uint32_t lun, IOTracker& iot);
    void RemoveAllMptPartitions(uint32_t lun, IOTracker& iot);
    void RemoveExtendedPartition(uint32_t lun, uint32_t slot, IOTracker& iot);
    void SetLogicalMptLocation(uint32_t lun, uint32_t partition, uint64_t& base, const MptRecord& rec, IOTracker& iot,
                               bool renumber, AlignmentPolicy policy);
    void UnsetLogicalMptLocation(uint32_t lun, uint32_t partition, IOTracker& iot, bool renumber);
    void LoadLogicalMpt2(uint32_t lun, uint32_t partition, uint64_t& base, const MptRecord& rec, IOTracker& iot);

    void ParseApmOrGptUpdate(uint32_t lun, uint64_t& lba, uint64_t& count, const uint8_t* data, uint32_t length,
                             IOTracker& iot);
    void ParseGptUpdate(uint32_t lun, uint64_t& lba, uint64_t& count, const uint8_t* data, uint32_t length,
                        IOTracker& iot);
    void ParseApmUpdate(uint32_t lun, uint64_t& lba, uint64_t& count, const uint8_t* data, uint32_t length,
                        IOTracker& iot);
    void AddGpt(uint32_t lun, const GptHeader& header);
    void AddGpt(uint32_t lun, const GptRecord& record);
    void RemoveGpt(uint32_t lun, IOTracker& iot);
    void AddApm(uint32_t lun, uint32_t n, const ApmRecord& record);
    void RemoveApm(uint32_t lun, IOTracker& iot);
    void RemoveAllApmPartitions(uint32_t lun, IOTracker& iot);

    // One partition starts, stops or changes size (MptRecord, GptRecord,
    // ApmRecord; no resize for ApmRecord).
    template <class R>
    void AddPartition(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot, bool logical);
    template <class R>
    void RemovePartition(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot, bool logical);
    template <class R>
    void ShrinkPartition(uint32_t lun, const R& oldRecord, const R& newRecord, IOTracker& iot);
    template <class R>
    void ExpandPartition(uint32_t lun, const R& oldRecord, const R& newRecord, IOTracker& iot);
    // Everything kept for the old partition number goes to the new one.
    void RemapPartition(uint32_t lun, uint32_t oldPartition, uint32_t newPartition, bool moveHeaders, IOTracker& iot);
    // ---- end of partition-table parsing ----

private:
    // The parsing steps of one GPT entry block and of one APM entry.
    void ParseGptEntryBlock(uint32_t lun, uint64_t lba, const uint8_t* data, IOTracker& iot);
    bool IsUsableGptEntry(uint32_t lun, uint64_t lba, unsigned pos, const GptRecord& e);
    void CompareApmRecord(uint32_t lun, uint32_t n, const ApmRecord& e, IOTracker& iot);
    template <class Source>
    void AddGptFrom(uint32_t lun, const Source& source, const char* end);

    BitmapBlockUpdatesMonitor() = default;
    ~BitmapBlockUpdatesMonitor() = default;

    // Under mCheckedLock; the older half goes once twice the kept number is
    // reached, so a record costs no shifting per write.
    static void record(std::vector<Checked>& records, const Checked& c)
    {
        if (records.size() >= 2 * KeptRecords)
            records.erase(records.begin(), records.end() - (KeptRecords - 1));
        records.push_back(c);
    }

    std::atomic<bool> mLoadingDiskPack{false};
    std::mutex mCheckedLock;
    std::vector<Checked> mChecked;
    std::vector<LunDeleteCall> mLunDeleteCalls;
    std::vector<Checked> mPartitionsChecked;  // under mCheckedLock
};

#endif
