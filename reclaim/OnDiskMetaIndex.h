#ifndef OVU_RECLAIM_ONDISKMETAINDEX_H
#define OVU_RECLAIM_ONDISKMETAINDEX_H

// The in-memory image of the two index blocks at the start of the allocation
// tracking store: a packed header (where the space tables and the update
// bitmap area lie, which tables are in use, flags, the scavenger tick) and 32
// records placing each update bitmap in the bitmap area, first fit, sorted by
// first block. The index does no I/O: each change answers a status that tells
// the store whether to write the image back. No lock of its own: the store
// guards it.

#include <cstdint>
#include <iosfwd>
#include <mutex>

class OnDiskIndex
{
public:
    enum ChangeStatus : uint32_t {
        ChangeStatusCodeUnused = 0,
        ChangeStatusRecordChanged = 1,
        ChangeStatusFailed = 2,
        ChangeStatusNoChangeRequired = 3,
    };

    static constexpr uint32_t BlockBytes = 512;
    static constexpr uint32_t ImageBytes = 2 * BlockBytes;
    static constexpr uint32_t NumAbubRecords = 32;
    // A moved bitmap's bits are written in the caller's transaction up to this
    // many blocks, in pieces committed ahead of the new record beyond it.
    static constexpr uint32_t MaxBlocksOfAnOverlappingMove = 512;
    static constexpr uint32_t RecordBytes = 16;
    static constexpr uint32_t CurrentVersion = 5;
    static constexpr uint32_t Unused = 0xFFFFFFFF;
    // Where a fresh index puts things, in blocks from the store's start.
    static constexpr uint32_t FreshFirstAsb = 5;
    static constexpr uint32_t FreshFirstDst = 69;
    static constexpr uint32_t FreshFirstAbub = 133;
    static constexpr uint32_t FreshTableBlocks = 64;

    // Byte offsets of the header fields (packed, little-endian).
    enum HeaderField : uint32_t {
        HdrSignature = 0,
        HdrVersion = 8,
        HdrOffset = 12,
        HdrSize = 16,
        HdrZone = 20,
        HdrReserved = 24,
        HdrFirstAsb = 28,
        HdrAsbBlocks = 32,
        HdrFlags = 36,
        HdrFirstDst = 37,
        HdrDstBlocks = 41,
        HdrDstInUse = 45,
        HdrFirstAbub = 49,
        HdrAbubBlocks = 53,
        HdrAbubCount = 57,
        HdrTick = 61,
        HdrAsbInUse = 65,
        HdrEnd = 69,
    };
    static constexpr uint8_t MigrationFlag = 0x01;
    static constexpr uint8_t Bug3708Flag = 0x02;

    struct Header
    {
        static const char CorrectSignature[8];  // "CS-ODIH" and a NUL
    };

    struct AbubRecord
    {
        uint32_t lun = Unused;
        uint32_t partition = Unused;
        uint32_t first = Unused;
        uint32_t blocks = Unused;
        bool IsUnused() const { return lun == Unused || partition == Unused || first == Unused || blocks == Unused; }
    };

    OnDiskIndex();
    ~OnDiskIndex();
    OnDiskIndex(const OnDiskIndex& other);
    OnDiskIndex& operator=(const OnDiskIndex& other);

    // The image, byte for byte the two index blocks.
    uint8_t* Image() { return mImage; }
    const uint8_t* Image() const { return mImage; }
    uint32_t Field(uint32_t offset) const;
    void SetField(uint32_t offset, uint32_t value);

    // Header and layout.
    void Configure(uint32_t zone, uint32_t offset, uint32_t size);
    bool IsSignatureValid() const;
    uint32_t GetVersion() const { return Field(HdrVersion); }
    void SetVersion(uint32_t v) { SetField(HdrVersion, v); }
    uint32_t GetZoneNumberOfMainData() const { return Field(HdrZone); }
    uint32_t GetZoneOffsetOfMainData() const { return Field(HdrOffset); }
    uint32_t GetSizeOfStore() const { return Field(HdrSize); }
    void SetOffsetAndSizeOfStore(uint32_t offset, uint32_t size);
    static constexpr uint32_t MaxNumSupportedAsbs() { return 32; }
    static constexpr uint32_t MaxNumSupportedDsts() { return 32; }
    uint32_t GetNumBlocksInAsb() const { return Field(HdrAsbBlocks) >> 5; }
    uint32_t GetNumBlocksInDst() const { return Field(HdrDstBlocks) >> 5; }
    ChangeStatus SetNumBlocksInAsb(uint32_t n);
    ChangeStatus SetNumBlocksInDst(uint32_t n);
    ChangeStatus MoveDsts(uint32_t first);
    void MoveAbubStore(uint32_t first) { SetField(HdrFirstAbub, first); }
    // In the zone, as every Get*Location*.
    uint32_t GetOffsetOfAbubStore() const { return Field(HdrOffset) + Field(HdrFirstAbub); }
    uint32_t GetLocationOfAsb(uint32_t lun) const;
    uint32_t GetLocationOfDst(uint32_t lun) const;
    bool AsbIsInUse(uint32_t lun) const;
    bool DstIsInUse(uint32_t lun) const;
    ChangeStatus AddAsb(uint32_t lun);
    ChangeStatus AddDst(uint32_t lun);
    ChangeStatus RemoveDst(uint32_t lun);
    void SetMigrationFlag();
    void ClearMigrationFlag();
    bool IsMigrationInProgress() const;
    // Also drops an odd record count to 0: such a store's records cannot be trusted.
    void SetBug3708Flag();
    void ClearBug3708Flag();
    bool IsBug3708FlagSet() const;
    uint32_t GetTick() const { return Field(HdrTick); }
    void SetTick(uint32_t tick) { SetField(HdrTick, tick); }
    uint32_t GetNumAbubRecords() const { return Field(HdrAbubCount); }

    // Update bitmap records.
    ChangeStatus AddAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& first);
    // A move that finds no room puts the record back where it was: the image
    // is then as before the call. The new run overlaps the old one only when
    // the bits fit in the caller's transaction: pieces written ahead of the
    // new record must leave the old bits whole.
    ChangeStatus ExtendAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& oldFirst,
                            uint32_t& newFirst);
    ChangeStatus RemoveAbub(uint32_t lun, uint32_t partition);
    ChangeStatus RemapAbub(uint32_t lun, uint32_t partition, uint32_t newPartition);
    bool FindAbubRecord(uint32_t lun, uint32_t partition, uint32_t& slot, AbubRecord& record) const;
    bool AbubIsInUse(uint32_t lun, uint32_t partition) const;
    // 1 found, 2 not.
    uint32_t GetLocationOfAbub(uint32_t lun, uint32_t partition, uint32_t& first, uint32_t& blocks) const;
    bool GetNextAbub(uint32_t& slot, uint32_t& lun, uint32_t& partition) const;
    bool GetPrevAbub(uint32_t& slot, uint32_t& lun, uint32_t& partition) const;
    void MoveAbub(uint32_t slot, uint32_t oldFirst, uint32_t newFirst);
    AbubRecord GetRecord(uint32_t slot) const;
    void SetRecord(uint32_t slot, const AbubRecord& r);

    void Dump(std::ostream& out) const;
    // The index the console command shows.
    static void DisplayOnDiskIndex(std::ostream& out);
    // The mutex the console takes around its look at, or edit of, the shown index.
    static void SetConsoleGuard(std::mutex* guard);

private:
    // First fit for a new record; nothing changes on failure.
    ChangeStatus placeAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& first);
    void insertAt(uint32_t slot, const AbubRecord& r);
    void removeAt(uint32_t slot);

    alignas(4) uint8_t mImage[ImageBytes];
};

// "csodi [add lun partition blocks | remove lun partition | extend lun partition blocks]".
int OnDiskIndexCommandHandler(int argc, char** argv, std::ostream& out);

#endif
