#ifndef OVU_RECLAIM_ONDISKSTORE_H
#define OVU_RECLAIM_ONDISKSTORE_H

// The allocation-tracking store: zone-0 entry 7, 4 MiB. Its two-block index
// says where the per-LUN deallocated space tables (DSTs) and allocated space
// blocks (ASBs) lie and places each update bitmap (ABUB) in the bitmap area;
// it also keeps the scavenger's 8-bit tick. The store is the only code that
// reads or writes the entry, all through the zone metadata cache, in whole
// blocks. At pack load it finds the store, migrates an older one, or makes it
// fresh.
//
// One mutex guards the index image: taken after every caller's own lock and
// never held while waiting for another caller's, around each change of the
// image; its write-back goes out from a copy taken with the change, so no
// write carries a half-edited image, and the newest image is the last written.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "include/LbaRange.h"
#include "include/StatusCode.h"
#include "pack/Zone0InfoTable.h"
#include "reclaim/OnDiskMetaIndex.h"
#include "util/ExtendingLockObject.h"

class IOTracker;
class ZoneMetaDataTracker;

class OnDiskStore
{
public:
    using RangeList = std::list<LbaRange>;

    static constexpr uint32_t BlockBytes = 512;
    static constexpr uint32_t NumRecordsPerLun = 64;
    static constexpr uint32_t StoreBytes = 0x400000;
    static constexpr uint32_t Zone0EntryVersion = 1;
    static constexpr uint32_t TempBytes = 0x80000;
    static constexpr uint32_t TempEntryVersion = 0;
    static constexpr uint32_t MigrationPieceBytes = 0x10000;
    static const unsigned char Zone0Signature[8];      // 0 "TI0Z-SC"
    static const unsigned char TempZone0Signature[8];  // "CS-TMP" 0 0

    // The codec of one space table; a table's position is its first block in the zone.
    class TableReaderBase
    {
    public:
        TableReaderBase(ZoneMetaDataTracker* cache, uint32_t zone) : mCache(cache), mZone(zone) {}
        virtual ~TableReaderBase() = default;
        virtual StatusCode WriteTableToStore(uint32_t position, const RangeList& ranges, IOTracker& iot) = 0;
        // Appends the table's ranges to the list; a failed read leaves it as it was.
        virtual StatusCode ReadTableFromStore(uint32_t position, RangeList& ranges, IOTracker& iot) = 0;
        virtual StatusCode ResetTableInStore(uint32_t position, IOTracker& iot) = 0;
        uint32_t Zone() const { return mZone; }

    protected:
        ZoneMetaDataTracker* mCache;
        uint32_t mZone;
    };

    // Two blocks of 64 {u64 start, u64 blocks}.
    class TableDefaultReader : public TableReaderBase
    {
    public:
        using TableReaderBase::TableReaderBase;
        StatusCode WriteTableToStore(uint32_t position, const RangeList& ranges, IOTracker& iot) override;
        StatusCode ReadTableFromStore(uint32_t position, RangeList& ranges, IOTracker& iot) override;
        StatusCode ResetTableInStore(uint32_t position, IOTracker& iot) override;
    };

    // The older form: one block of 64 {u32 start, u32 blocks}; read by the migration.
    class TableV2Reader : public TableReaderBase
    {
    public:
        using TableReaderBase::TableReaderBase;
        StatusCode WriteTableToStore(uint32_t position, const RangeList& ranges, IOTracker& iot) override;
        StatusCode ReadTableFromStore(uint32_t position, RangeList& ranges, IOTracker& iot) override;
        StatusCode ResetTableInStore(uint32_t position, IOTracker& iot) override;
    };

    static OnDiskStore* GetInstance();

    OnDiskStore(const OnDiskStore&) = delete;
    OnDiskStore& operator=(const OnDiskStore&) = delete;

    StatusCode LoadDiskPack();
    StatusCode UnloadDiskPack() { return StatusCode::Success; }

    uint32_t GetTick() const;
    StatusCode SetTick(uint32_t tick);

    StatusCode ReadDstFromStore(uint32_t lun, RangeList& ranges, IOTracker& iot);
    StatusCode ReadAsbFromStore(uint32_t lun, RangeList& ranges, IOTracker& iot);
    StatusCode WriteDstToStore(uint32_t lun, const RangeList& ranges, IOTracker& iot);
    StatusCode WriteAsbToStore(uint32_t lun, const RangeList& ranges, IOTracker& iot);
    StatusCode AddDst(uint32_t lun, IOTracker& iot);
    StatusCode AddAsb(uint32_t lun, IOTracker& iot);
    StatusCode RemoveDst(uint32_t lun, IOTracker& iot);

    StatusCode AddAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& first, IOTracker& iot);
    StatusCode ExtendAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& newFirst, IOTracker& iot);
    StatusCode RemapAbub(uint32_t lun, uint32_t partition, uint32_t newPartition, IOTracker& iot);
    StatusCode RemoveAbub(uint32_t lun, uint32_t partition, IOTracker& iot);
    // 1 found, 2 not.
    uint32_t GetLocationOfAbub(uint32_t lun, uint32_t partition, uint32_t& first, uint32_t& blocks) const;
    // first in blocks from the store's start.
    StatusCode WriteAbubSegmentsToStore(uint32_t first, const uint32_t* data, const uint32_t& blocks, IOTracker& iot);
    StatusCode ReadAbubFromStore(uint32_t first, uint32_t* data, const uint32_t& blocks, IOTracker& iot) const;
    // Set bits of one segment; 0 after a read error.
    uint32_t GetAbubSegmentCount(uint32_t lun, uint32_t partition, uint32_t segment, IOTracker& iot) const;
    StatusCode ClearBug3708Flag(IOTracker& iot);

    // The index's answers, under the store's mutex.
    bool AbubIsInUse(uint32_t lun, uint32_t partition) const;
    bool GetNextAbub(uint32_t& slot, uint32_t& lun, uint32_t& partition) const;
    bool IsBug3708FlagSet() const;
    bool AsbIsInUse(uint32_t lun) const;
    bool DstIsInUse(uint32_t lun) const;
    // A copy of the image as it stands.
    OnDiskIndex GetIndexCopy() const;
    // The image itself: for the pack load's task while nothing else changes it.
    const OnDiskIndex& GetIndex() const { return mIndex; }
    const Zone0InfoTable::Zone0Entry& GetEntry() const { return mEntry; }

    void Dump(std::ostream& out);

    // Test hooks. Zone writes the store made (index, tables, bitmaps, migration).
    uint64_t zoneWrites() const { return mZoneWrites.load(std::memory_order_relaxed); }
    uint32_t loadCalls() const { return mLoads.load(std::memory_order_relaxed); }
    // A fault point: called with a migration write's name ("v2.abub.<slot>",
    // "v2.abub.header", "v2.dst.<n>", "v2.dst.header", "v2.asb.<n>",
    // "v2.asb.header", "v5.entry19", "v5.backup.<k>", "v5.erase7", "v5.header",
    // "v5.commit", "v5.restore.<k>", "v5.clearflag", "v5.erase19") or a space
    // table's write or reset ("dst.<lun>", "asb.<lun>") just before it; false
    // fails that write with WriteError. A test may end the process there.
    using FaultHook = std::function<bool(const char* point)>;
    void setFaultHook(FaultHook hook);

private:
    OnDiskStore();
    ~OnDiskStore();

    ZoneMetaDataTracker* cache() const;
    bool faultAt(const char* point) const;
    bool tableFault(bool dst, uint32_t lun) const;
    // Both index blocks (or the header block only) from the image; the caller holds mMutex.
    StatusCode writeIndexLocked(IOTracker& iot, uint32_t blocks = 2);
    // Both index blocks from the image just edited under hold; the mutex is
    // let go during the write.
    StatusCode writeBack(std::unique_lock<std::mutex>& hold, IOTracker& iot);
    StatusCode writeBlocks(uint32_t zone, uint32_t block, const void* data, uint32_t blocks, IOTracker& iot);
    StatusCode readBlocks(uint32_t zone, uint32_t block, void* data, uint32_t blocks, IOTracker& iot) const;
    StatusCode addTable(bool dst, uint32_t lun, IOTracker& iot);
    StatusCode tableIo(bool dst, bool write, uint32_t lun, RangeList* in, const RangeList* out, IOTracker& iot);
    // A run of the store's blocks as the zone holds it; false outside the store.
    bool segmentPlace(uint32_t first, uint32_t blocks, uint32_t& zone, uint32_t& block) const;
    StatusCode loadLocked(IOTracker& iot);
    bool headerFitsEntry() const;
    // The 512 KiB copy in committed pieces of 64 KiB from block (in the zone) on.
    StatusCode copyPieces(const std::vector<uint8_t>& data, uint32_t zone, uint32_t block, const char* name);
    StatusCode MigrateV2Meta2V3Meta();
    StatusCode MigrateToV5Meta();
    StatusCode moveV2Tables(bool dst);

    std::unique_ptr<TableReaderBase> mReader;
    Zone0InfoTable* mZone0;
    Zone0InfoTable::Zone0Entry mEntry{};
    OnDiskIndex mIndex;
    ExtendingLockObject eCSDiskStoreLock;
    mutable std::mutex mMutex;
    // Under mMutex: the edits of the image, and the newest of them in the cache.
    uint64_t mImageVersion = 0;
    uint64_t mWrittenVersion = 0;
    std::atomic<uint64_t> mZoneWrites{0};
    std::atomic<uint32_t> mLoads{0};
    mutable std::mutex mHookMutex;
    FaultHook mFaultHook;
};

#endif
