#pragma once

// Keeps the host's partitions aligned to clusters. Per LUN a table splits the
// host LBA space into contiguous ranges, each with an adjustment added to its
// host LBAs to give the internal LBA the map stores them under; a range starts
// at each partition the host creates, its first block put on a multiple of 8.
// The tables survive restarts in zone-0 entry 2.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <ostream>
#include <vector>

#include "include/LbaRange.h"
#include "include/StatusCode.h"
#include "pack/Zone0InfoTable.h"
#include "util/ExtendingLockObject.h"
#include "util/Uncopyable.h"

class IOTracker;
class ZoneMetaDataTracker;

class AlignmentManager : private Uncopyable
{
public:
    struct AdjustmentRecord
    {
        LbaRange lbaRange;
        uint32_t adjustment = 0;
    };

    class AdjustmentTable
    {
    public:
        enum DefaultRecordPolicy : uint32_t { HoldsDefaultRecord = 0, Empty = 1 };

        explicit AdjustmentTable(DefaultRecordPolicy p) : policy(p) { Reset(); }
        // Back to the default record, or to empty.
        void Reset();

        DefaultRecordPolicy policy;
        // Sorted by start. A vector: at most MaxRecords, and a search over it
        // costs no more than over a plain array.
        std::vector<AdjustmentRecord> records;
    };

    class OnDiskStore
    {
    public:
        struct Signature
        {
            static constexpr char ExpectedSignature[7] = "AM-ODS";
            char text[7] = {};
            bool IsValid() const;
            void Dump(std::ostream& os) const;
        };
        struct OnDiskHeader
        {
            Signature signature;
            uint32_t version = 0;
            void Dump(std::ostream& os) const;
        };

        static constexpr uint32_t SectorBytes = 512;
        static constexpr uint32_t CurrentVersion = 2;
        static constexpr uint32_t Zone0EntryVersion = 1;
        static constexpr uint32_t MaxSupportedLuns = 32;
        static constexpr uint32_t V1Luns = 16;
        static constexpr uint32_t MaxRecordsPerLun = 128;
        static constexpr uint32_t V2TableBytes = 2560;   // 128 records of 20 bytes
        static constexpr uint32_t V1TableBytes = 1536;   // 128 records of 12 bytes
        static constexpr uint32_t RecordBytes = SectorBytes + MaxSupportedLuns * V2TableBytes;  // 82432
        static const unsigned char Zone0Signature[8];  // "TI0Z-MA" and a NUL

        class TableReaderBase
        {
        public:
            TableReaderBase(const Zone0InfoTable::Zone0Entry* descriptor, ZoneMetaDataTracker* cache)
                : mDescriptor(descriptor), mCache(cache)
            {
            }
            virtual ~TableReaderBase() = default;
            // Appends the LUN's stored records to the table.
            virtual StatusCode ReadIntoCache(uint32_t lun, AdjustmentTable& table) const = 0;
            // Replaces the LUN's stored table; does not commit.
            virtual StatusCode WriteToStore(uint32_t lun, const AdjustmentTable& table, IOTracker& iot) const = 0;

        protected:
            StatusCode readSectors(void* buffer, uint32_t sectors, uint32_t byteOffset, IOTracker& iot) const;
            StatusCode writeSectors(void* buffer, uint32_t sectors, uint32_t byteOffset, IOTracker& iot) const;
            // The two layouts differ in the width of their fields only.
            StatusCode readTable(uint32_t lun, AdjustmentTable& table, bool v1) const;
            StatusCode writeTable(uint32_t lun, const AdjustmentTable& table, IOTracker& iot, bool v1) const;

            const Zone0InfoTable::Zone0Entry* mDescriptor;
            ZoneMetaDataTracker* mCache;
        };

        class TableReaderDefault : public TableReaderBase
        {
        public:
            using TableReaderBase::TableReaderBase;
            StatusCode ReadIntoCache(uint32_t lun, AdjustmentTable& table) const override;
            StatusCode WriteToStore(uint32_t lun, const AdjustmentTable& table, IOTracker& iot) const override;
            // Blank tables for every LUN below the LUN count.
            StatusCode InitialiseStore(uint32_t lunCount) const;
        };

        class TableReaderV1 : public TableReaderBase
        {
        public:
            using TableReaderBase::TableReaderBase;
            StatusCode ReadIntoCache(uint32_t lun, AdjustmentTable& table) const override;
            StatusCode WriteToStore(uint32_t lun, const AdjustmentTable& table, IOTracker& iot) const override;
        };

        OnDiskStore() = default;

        StatusCode LoadDiskPack(uint32_t lunCount);
        // LUNs whose stored table the last load could not read.
        uint32_t UnreadTables() const { return mUnreadTables; }
        // The cached record that starts exactly at lba, taken out of the cache.
        bool GetFromCache(uint32_t lun, uint64_t const& lba, AdjustmentRecord& out);
        StatusCode MigrateV1Meta2V2Meta();
        void Dump(std::ostream& os) const;

        // Replaces the LUN's stored table under iot. A LUN the record has no
        // room for is not stored.
        StatusCode WriteToStore(uint32_t lun, const AdjustmentTable& table, IOTracker& iot);
        void ResetCache(uint32_t lun);
        std::vector<AdjustmentRecord> Cached(uint32_t lun) const
        {
            return lun < mCache.size() ? mCache[lun].records : std::vector<AdjustmentRecord>();
        }

    private:
        StatusCode writeHeader(IOTracker& iot);
        StatusCode createNewStore(IOTracker& iot);

        std::vector<AdjustmentTable> mCache;
        alignas(4) unsigned char mHeaderSector[SectorBytes] = {};
        Zone0InfoTable::Zone0Entry mDescriptor{};
        std::unique_ptr<TableReaderBase> mReader;
        uint32_t mLunCount = 0;
        uint32_t mUnreadTables = 0;
        bool mTracedUnstoredLun = false;
    };

    // The highest host LBA any LUN can address; set by LoadDiskPack, read by
    // every translation.
    static std::atomic<uint64_t> MaxAddressableLba;
    static constexpr uint64_t LoadedMaxAddressableLba = 0x7FFFFFFFFull;
    static constexpr uint32_t MaxRecords = OnDiskStore::MaxRecordsPerLun;
    static constexpr uint64_t NoInternalLba = ~0ull;

    static AlignmentManager* GetInstance();

    // The internal LBA of a host block; all ones beyond MaxAddressableLba. A
    // LUN without a table (no pack loaded) maps every LBA to itself.
    uint64_t GetAdjustedLba(uint32_t lun, uint64_t const& lba) const;
    // The same, and the number of blocks from lba on that share its adjustment:
    // a request longer than that must be served in pieces.
    uint64_t GetAdjustedLba(uint32_t lun, uint64_t const& lba, uint64_t& blocksLeft) const;
    // The host LBA of an internal block; lba itself beyond MaxAddressableLba.
    uint64_t GetUnadjustedLba(uint32_t lun, uint64_t const& lba) const;

    void LockAndAddLbaRange(uint32_t lun, uint64_t const& lba, uint64_t const& numBlocks);
    void LoadLbaRange(uint32_t lun, uint64_t const& lba, uint64_t const& numBlocks);
    // The caller holds lAlignmentManager exclusively. False, with a trace and the
    // table unchanged, for a range the table cannot take (at LBA 0, at a record's
    // start, beyond the address space, or past the record limit).
    bool AddLbaRange(uint32_t lun, uint64_t const& lba, uint64_t const& numBlocks);
    void LockAndRemoveLbaRange(uint32_t lun, uint64_t lba);
    StatusCode LockAndRemoveAllRanges(uint32_t lun, IOTracker& iot);
    StatusCode SynchroniseStore(uint32_t lun);
    StatusCode LoadDiskPack();
    // After a failed LoadDiskPack: how many LUNs it left with an empty stored
    // table; 0 when the store itself could not be loaded.
    uint32_t unreadTables() const { return mStore.UnreadTables(); }

    void Dump(std::ostream& os) const;
    void DumpWithoutLock(std::ostream& os, uint32_t lun) const;

    uint32_t lunCount() const { return mLunCount.load(std::memory_order_acquire); }
    // A copy of the LUN's records, for the tests.
    std::vector<AdjustmentRecord> records(uint32_t lun) const;
    // The record of a table (in the order records() gives) that holds lba;
    // null when none does.
    static const AdjustmentRecord* Holding(const std::vector<AdjustmentRecord>& records, uint64_t lba);
    // A copy of the LUN's stored records not yet taken by a load.
    std::vector<AdjustmentRecord> cachedRecords(uint32_t lun) const;

    mutable ExtendingLockObject lAlignmentManager{"lAlignmentManager", 15};

private:
    AlignmentManager() = default;

    // The record holding the host LBA; the LUN's table keeps the invariants.
    const AdjustmentRecord& holding(uint32_t lun, uint64_t lba) const;
    // Inserts at the record holding lba with the given adjustment.
    void insertAt(AdjustmentTable& table, uint64_t lba, uint32_t adjustment);
    // False (traced) when the range cannot be added to the table.
    bool refuses(const AdjustmentTable& table, uint32_t lun, uint64_t lba, const char* caller) const;
    void writeBack(uint32_t lun, IOTracker& iot, const char* caller, const char* what);

    std::vector<AdjustmentTable> mTables;
    // Translations run on every host request: they read the tables under this
    // plain reader lock, which the changes, already under lAlignmentManager,
    // take only while they edit a table in memory.
    mutable std::shared_mutex mTablesGuard;
    std::atomic<uint32_t> mLunCount{0};
    OnDiskStore mStore;
};

void DisplayAlignmentTable(std::ostream& os);
int ShowAlignmentTableCommandHandler(int argc, char** argv, std::ostream& os);
