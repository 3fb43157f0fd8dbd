#ifndef OVU_RECLAIM_BITMAPBLOCKUPDATESMONITOR_H
#define OVU_RECLAIM_BITMAPBLOCKUPDATESMONITOR_H

// The snooping monitor: every host write passes here before the journal sees
// it. A write that touches a metadata record of its LUN's locator table is
// parsed first, so that the partition and volume models describe it before it
// is journalled; then every request's host LBA becomes the internal one.
//
// Lock order: "lCSBBUMLock" first; then either the locator-table locks
// (container shared, then the LUN's table), released before anything else is
// taken, or the extending locks under the write's transaction: the DST
// container, the LUN's DST, the AST, "eAbubContainerLock", an ABUB's own lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <vector>

#include "hostfs/AlignmentManager.h"
#include "hostfs/ApplePartitionMap.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"
#include "include/LbaRange.h"
#include "include/StatusCode.h"
#include "util/CountedPackLoad.h"
#include "util/IOTracker.h"
#include "util/LockObject.h"
#include "util/Statistics.h"

struct ClientRequest;
struct Ext2SuperBlock;
struct Fat32PartitionBootSector;
struct FltRecord;
struct HfsPlusVolumeHeader;
struct NtfsPartitionBootSector;
struct BitmapRecord;
class DataWindow;
class AbubContainer;
class AllocatedSpaceTable;
class AlignmentManager;
class CATManager;
class DeallocatedSpaceTableContainer;
class FilesystemManager;
class FltContainer;
class PartitionManager;
class ScavengerTicker;

// Commits its transaction when the scope ends, by return or by an exception;
// the commit's result is not looked at.
class IOTrackerCommitter
{
public:
    explicit IOTrackerCommitter(IOTracker& iot) : mIot(iot) {}
    ~IOTrackerCommitter() { (void)mIot.commit(); }
    IOTrackerCommitter(const IOTrackerCommitter&) = delete;
    IOTrackerCommitter& operator=(const IOTrackerCommitter&) = delete;

private:
    IOTracker& mIot;
};

class BitmapBlockUpdatesMonitor : public CountedPackLoad
{
public:
    enum AbubStatus : uint32_t { AbubUnchanged = 1, AbubCreated = 2, AbubRemapped = 3 };
    enum PartitionSupportStatus : uint32_t { PartitionSupported = 0, PartitionNotSupported = 1 };

    // Waits for the serialising lock longer than this are reported at once.
    static constexpr uint64_t ReportedLockWaitUs = 0x200000;

    struct Checked
    {
        uint32_t lun;
        uint64_t lba;
        uint32_t length;
    };

    static BitmapBlockUpdatesMonitor* GetInstance();

    BitmapBlockUpdatesMonitor(const BitmapBlockUpdatesMonitor&) = delete;
    BitmapBlockUpdatesMonitor& operator=(const BitmapBlockUpdatesMonitor&) = delete;

    // Rebuilds every LUN's models from what its host wrote on it, then
    // drops the stored update bitmaps no volume claimed. Success when every
    // LUN is unused or one used LUN loaded; else the first failing LUN's status.
    StatusCode LoadDiskPack();

    // After a write is safe (its request's LBA is the internal one): the map
    // blocks of the volumes it rewrote are flagged and committed. Costs one
    // shared look into the locator table when it touches no allocation map.
    void AllocBlockCheck(const ClientRequest& request);

    // True while LoadDiskPack runs: an update bitmap missing from the store
    // then is rebuilt with every bit set.
    bool IsLoadingDiskPack() const { return mLoadingDiskPack.load(std::memory_order_acquire); }
    void setLoadingDiskPackForTest(bool loading) { mLoadingDiskPack.store(loading, std::memory_order_release); }

    // ---- host requests on the top-end thread ----
    // A host write before the journal sees it: its metadata is parsed and its
    // LBA becomes the internal one.
    void PartitionsCheckAndAdjust(ClientRequest& request);
    // The parse alone, for a piece whose caller translates it (the LBA is
    // still the host's).
    void PartitionsCheck(const ClientRequest& request);
    // Any other request: its LBA becomes the internal one. No lock, no stamp.
    void Adjust(ClientRequest& request);
    // ---- end of host requests ----

    // Renumbers what the allocation tracking keeps of a partition: its update
    // bitmap, its locator records and its volume.
    void RemapPartition(uint32_t lun, uint32_t oldPartition, uint32_t newPartition, bool moveHeaders,
                        IOTracker& iot);

    // The figures of the "perf" report; with reset they are cleared and nothing printed.
    void DumpPerfStats(std::ostream& out, bool brief, bool reset);

    // The ticker's tick32 at the latest host write; 0 before the first.
    uint32_t GetLastWriteTick() const { return mLastWriteTick.load(std::memory_order_relaxed); }

    // The serialising lock of every foreground change of the host models.
    LockObject& SerialisingLock() { return lCSBBUMLock; }

    // ---- partition-table parsing ----
    // Under the monitor's lock with the write's transaction: the models
    // follow the table the host wrote.
    enum AlignmentPolicy : uint32_t { AlignmentPolicy_Load = 1, AlignmentPolicy_Store = 2 };

    // Block 0 of the LUN (an MBR, or block 0 of an Apple-partitioned disk).
    void ParseBlock0Update(uint32_t lun, const uint64_t& lba, const unsigned char* data, uint32_t length,
                           IOTracker& iot);
    void ParseMptUpdate(uint32_t lun, const Mpt& newMpt, IOTracker& iot);
    // A known extended boot record.
    void ParseLogicalMptUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba, const unsigned char* data,
                               uint32_t length, IOTracker& iot);
    void AddMpt(uint32_t lun, const Mpt& mpt);
    void RemoveMpt(uint32_t lun, IOTracker& iot);
    void RemoveAllMptPartitions(uint32_t lun, IOTracker& iot);
    void RemoveExtendedPartition(uint32_t lun, uint32_t slot, IOTracker& iot);
    void SetLogicalMptLocation(uint32_t lun, uint32_t partition, uint64_t& base, const MptRecord& rec, IOTracker& iot,
                               bool renumber, AlignmentPolicy policy);
    void UnsetLogicalMptLocation(uint32_t lun, uint32_t partition, IOTracker& iot, bool renumber);
    // before: the LUN's alignment table the host wrote the EBRs under, when
    // it is not the current one.
    void LoadLogicalMpt2(uint32_t lun, uint32_t partition, uint64_t& base, const MptRecord& rec, IOTracker& iot,
                         const std::vector<AlignmentManager::AdjustmentRecord>* before = nullptr);

    // The GPT or the Apple partition map from LBA 1: the written part of the record.
    void ParseApmOrGptUpdate(uint32_t lun, const uint64_t& lba, const uint64_t& numBlocks, const unsigned char* data,
                             uint32_t length, IOTracker& iot);
    void ParseGptUpdate(uint32_t lun, const uint64_t& lba, const uint64_t& numBlocks, const unsigned char* data,
                        uint32_t length, IOTracker& iot);
    void ParseApmUpdate(uint32_t lun, const uint64_t& lba, const uint64_t& numBlocks, const unsigned char* data,
                        uint32_t length, IOTracker& iot);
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
    // ---- end of partition-table parsing ----

    // ---- file-system metadata parsing ----
    void ParsePartitionBootSectorUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                        const unsigned char* data, uint32_t length, IOTracker& iot);
    void ParseVolumeHeaderUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba, const unsigned char* data,
                                 uint32_t length, IOTracker& iot);
    void ParseNtfsBitmapRecordUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                     const unsigned char* data, uint32_t length, IOTracker& iot);
    // The per-format steps; the data is used in place.
    void ParseFat32PartitionBootSectorUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                             const Fat32PartitionBootSector& bs, IOTracker& iot);
    void ParseNtfsPartitionBootSectorUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                            const NtfsPartitionBootSector& bs, IOTracker& iot);
    void ParseHfsPlusVolumeHeaderUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                        const HfsPlusVolumeHeader& header, IOTracker& iot);
    void ParseExt2SuperBlockUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba, const Ext2SuperBlock& sb,
                                   IOTracker& iot);
    AbubStatus SetFatLocation(uint32_t lun, uint32_t partition, const uint64_t& partitionStart,
                              const Fat32PartitionBootSector& bs, IOTracker& iot);
    void SetNtfsBitmapRecordLocation(uint32_t lun, uint32_t partition, IOTracker& iot);
    StatusCode LoadNtfsBitmapRecord(uint32_t lun, uint32_t partition, IOTracker& iot);
    void RemoveVolume(uint32_t lun, uint32_t partition, const uint64_t& partitionStart, const uint64_t& numBlocks,
                      FilesystemManager::FsFormat format, IOTracker& iot);
    // Flag a written piece of an allocation map (range: the written part of
    // one allocation record).
    void ParseFatUpdate(uint32_t lun, uint32_t partition, const LbaRange& range, DataWindow& data, IOTracker& iot);
    void ParseBitmapUpdate(uint32_t lun, uint32_t partition, const LbaRange& range, DataWindow& data,
                           IOTracker& iot);
    // ---- end of file-system metadata parsing ----

    // ---- partitions and volumes at pack load ----
    // R: MptRecord, GptRecord or ApmRecord.
    template <class R>
    PartitionSupportStatus LoadPartition(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot,
                                         bool logical);
    template <class R>
    StatusCode LoadVolume(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot, bool logical);
    template <class R>
    StatusCode LoadHfsPlusVolumeHeader(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot,
                                       bool logical);
    template <class R>
    StatusCode LoadExt2SuperBlock(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot, bool logical);
    // V: HfsPlusVolumeHeader or BitmapRecord. The caller holds the AST's and
    // the update-bitmap container's extending locks.
    template <class V>
    AbubStatus SetBitmapLocation(uint32_t lun, uint32_t partition, const V& volumeRecord, IOTracker& iot);
    // ---- end of partitions and volumes at pack load ----

    // ---- the pack load of each LUN ----
    StatusCode LoadLun(uint32_t lun);
    StatusCode LoadNullLun(uint32_t lun);
    StatusCode LoadMpt(uint32_t lun, const Mpt& mpt, IOTracker& iot);
    StatusCode LoadLogicalMpt(uint32_t lun, uint32_t partition, const uint64_t& base, const MptRecord& rec,
                              IOTracker& iot);
    StatusCode LoadGpt(uint32_t lun, const GptHeader& header, IOTracker& iot);
    StatusCode LoadApm(uint32_t lun, const ApmRecord& record, IOTracker& iot);
    StatusCode LoadFat32Partition(uint32_t lun, uint32_t partition, IOTracker& iot);
    StatusCode LoadFat32PartitionBootSector(uint32_t lun, uint32_t partition, IOTracker& iot);
    StatusCode LoadNtfsPartition(uint32_t lun, uint32_t partition, IOTracker& iot);
    StatusCode LoadNtfsPartitionBootSector(uint32_t lun, uint32_t partition, IOTracker& iot);
    StatusCode SynchroniseMetaData(uint32_t lun, IOTracker& iot);
    // ---- end of the pack load of each LUN ----

    // ---- test hooks ----
    // Each write the top end handed over and each the allocation check got,
    // while recording is on (a lock per write is more than the quick look
    // costs); nothing empties them in service: each keeps at least the last this many.
    static constexpr size_t KeptRecords = 1024;
    void setRecordingWritesForTest(bool on) { mRecordingWrites.store(on, std::memory_order_relaxed); }
    std::vector<Checked> partitionsChecked();
    void clearPartitionsChecked();
    std::vector<Checked> checked();
    void clearChecked();
    // Called before each parser with the role, the partition and the written
    // part of the record (first LBA, blocks) and the bytes it is given.
    struct Dispatch
    {
        uint32_t role;
        uint32_t lun;
        uint32_t partition;
        uint64_t lba;
        uint64_t numBlocks;
        const unsigned char* data;
        uint32_t length;
    };
    void setDispatchHookForTest(std::function<void(const Dispatch&)> hook);
    uint32_t serialisingLockSamples();
    // The report of a wait for the serialising lock, when it is reported.
    static void ReportLockWait(std::ostream& out, const char* task, uint64_t us);
    // For the benchmark's peer: writes are only translated, never looked at.
    void setBypassedForBench(bool bypassed) { mBypassed.store(bypassed, std::memory_order_relaxed); }
    // ---- end of test hooks ----

    // ---- LUN deletion ----
    // The allocation tracking of a deleted LUN is dropped under the deletion's
    // transaction, and its update bitmaps destroyed once it is committed.
    // The calls are also recorded, in order, for the tests.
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

private:
    enum PerfIndex { ParsePerf = 0, LockWaitPerf = 1, SharedLocksPerf = 2, FltLockPerf = 3, NumPerf = 4 };

    // The parsing steps of one GPT entry block and of one APM entry.
    void ParseGptEntryBlock(uint32_t lun, uint64_t lba, const uint8_t* data, IOTracker& iot);
    bool IsUsableGptEntry(uint32_t lun, uint64_t lba, unsigned pos, const GptRecord& e);
    void CompareApmRecord(uint32_t lun, uint32_t n, const ApmRecord& e, IOTracker& iot);
    template <class Source>
    void AddGptFrom(uint32_t lun, const Source& source, const char* end);

    BitmapBlockUpdatesMonitor();
    ~BitmapBlockUpdatesMonitor() = default;

    // The metadata records the write touches, cut to it; none for a LUN
    // without a table.
    std::vector<FltRecord> matchingMetaRecords(uint32_t lun, const LbaRange& written);
    // Steps under the serialising lock: parse each record, then the $Bitmap
    // record of a boot sector written with it.
    void parseRecords(const ClientRequest& request, const std::vector<FltRecord>& records, IOTracker& iot);
    void parseRecord(const ClientRequest& request, const FltRecord& record, IOTracker& iot, bool traceRole = true);
    void followUpBitmapRecord(const ClientRequest& request, uint32_t partition, IOTracker& iot);
    // Blocks of the LUN as a parser reads them: what the write being parsed
    // covers comes from its own data, which is not on the LUN yet.
    StatusCode readLunDuringParse(uint32_t lun, uint64_t lba, uint8_t* data, uint32_t bytes);
    // The part of the write being parsed that covers host blocks [lba, lba +
    // bytes / 512) into data; covered false when it covers none of them.
    StatusCode overlayParsedWrite(uint32_t lun, uint64_t lba, uint8_t* data, uint32_t bytes, bool& covered);
    // One EBR's table against the model's, under the shared-structure locks;
    // before is the alignment table the host wrote the chain under, read the
    // EBRs this walk has read already.
    void parseEbr(uint32_t lun, uint32_t partition, uint64_t lba, const Mpt& nw, IOTracker& iot,
                  const std::vector<AlignmentManager::AdjustmentRecord>& before, std::set<uint64_t>& read);
    // The EBR that a link has just made known as partition's header: the host
    // may have written it before the link, and then no later write of it
    // shows its table.
    void readLinkedEbr(uint32_t lun, uint32_t partition, uint64_t ebr, IOTracker& iot,
                       const std::vector<AlignmentManager::AdjustmentRecord>& before, std::set<uint64_t>& read);
    void dispatch(const ClientRequest& request, const FltRecord& record, const unsigned char* data,
                  uint32_t length, IOTracker& iot);

    // Under mCheckedLock; the older half goes once twice the kept number is
    // reached, so a record costs no shifting per write.
    static void record(std::vector<Checked>& records, const Checked& c)
    {
        if (records.size() >= 2 * KeptRecords)
            records.erase(records.begin(), records.end() - (KeptRecords - 1));
        records.push_back(c);
    }

    // ---- pack load and allocation check helpers ----
    // The allocation records the write touches, cut to it; none for a LUN
    // without a table.
    std::vector<FltRecord> matchingAllocRecords(uint32_t lun, const LbaRange& written);
    // The body of LoadLun under its transaction and the space-table locks.
    StatusCode loadLunUnderLocks(uint32_t lun, IOTracker& iot);
    // A partition's volume once its table entry is in the models.
    template <class R>
    StatusCode loadEntry(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot, bool logical);
    // Something of the LUN's scheme was not modelled: its allocated ranges
    // must stay allocated.
    void schemeLoadedInPart(uint32_t lun, const char* why);
    // The stored alignment ranges that no partition of the load took, kept in force.
    void keepUnclaimedAlignment(uint32_t lun);
    // Whether every entry of the scheme of the LUN being loaded was modelled.
    bool mSchemeLoadedWhole = true;
    // ---- end of pack load and allocation check helpers ----

    FltContainer* mFlts;
    AbubContainer* mAbubs;
    DeallocatedSpaceTableContainer* mDsts;
    CATManager* mCat;
    FilesystemManager* mFilesystems;
    PartitionManager* mPartitions;
    AlignmentManager* mAlignment;
    AllocatedSpaceTable* mAst;
    ScavengerTicker* mTicker;
    std::atomic<uint32_t> mLastWriteTick{0};
    LockObject lCSBBUMLock{"lCSBBUMLock", 5};
    // The write being parsed, set under lCSBBUMLock for the parse.
    const ClientRequest* mParsedWrite = nullptr;
    // Written under lCSBBUMLock, read by the "perf" report.
    PerfAccumulator mPerf[NumPerf];
    std::atomic<bool> mLoadingDiskPack{false};
    std::atomic<bool> mBypassed{false};
    std::atomic<bool> mRecordingWrites{false};

    std::mutex mCheckedLock;
    std::vector<Checked> mChecked;
    std::vector<Checked> mPartitionsChecked;
    std::vector<LunDeleteCall> mLunDeleteCalls;
    std::mutex mHookLock;
    std::function<void(const Dispatch&)> mDispatchHook;
};

#endif
