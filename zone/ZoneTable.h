#ifndef OVU_ZONE_ZONETABLE_H
#define OVU_ZONE_ZONETABLE_H

// The zone table: the map from zone number to entry, kept on the pack in three
// copies (primary, secondary, tertiary ZIS), each in a region of its own: a
// 4096-byte header block at byte 0 and the entry records from the table
// offset on. The entry is the 456-byte record of one zone (the same bytes in
// memory and in the version-9 copies on disk) and carries the geometry every
// reader, writer, rebuilder and placer of zone data works from.
//
// A zone is ZoneSize bytes of data (24 regions' worth) over up to 72 region
// slots. Mirrored types keep whole copies in slot groups of 24; striped types
// deal 4096-byte blocks to their data columns in turn, column c owning slots
// c*k .. c*k+k-1 (k = 24/d, one slot per region row), then P and, for the
// dual-parity types, Q columns of k slots each.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "include/EndianTypes.h"
#include "include/StatusCode.h"
#include "util/ErrorInjection/ErrorInjection.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "zone/StripeGeometry.h"

class CacheTrackerObject;
class DiskPackId;
class IOTracker;

class ZoneTable
{
public:
    class ZoneTableEntry
    {
    public:
        enum RedundancyType : uint32_t {
            None = 0,
            SelfMirrored = 1,
            Mirrored = 2,
            // 3 to 6 are layouts no longer supported.
            HStripe3 = 7,
            HStripe4 = 8,
            HStripe5 = 9,
            HStripe7 = 10,
            HStripe9 = 11,
            Mirrored3 = 12,
            DRStripe4 = 13,
            DRStripe5 = 14,
            DRStripe6 = 15,
            DRStripe8 = 16,
            DRStripe10 = 17,
            RedundancyNotSet = 18,
        };

        // The named bits of the flag word; 0x40 and bits 8-31 have no name and
        // are carried as they are.
        enum ZoneFlags : uint32_t {
            MirrorOnly = 0x01,
            Metadata = 0x02,
            InUse = 0x04,
            Preinitialized = 0x08,
            InitializationComplete = 0x10,
            Initializing = 0x20,
            RelayoutNeeded = 0x80,
        };

        static constexpr uint32_t MaxSlots = 72;
        // Zone data per region row of a non-striped type, in regions.
        static constexpr uint32_t RegionsPerCopy = 24;
        // The striped types' unit of dealing data out to the columns.
        static constexpr uint32_t BlockSize = StripeGeometry::BlockSize;
        static constexpr size_t RecordSize = 456;

        ZoneTableEntry();
        ZoneTableEntry(const ZoneTableEntry&) = default;
        ZoneTableEntry& operator=(const ZoneTableEntry&) = default;

        bool operator==(const ZoneTableEntry& other) const;
        // Equal but for the time of the last write.
        bool Matches(const ZoneTableEntry& other) const;

        RedundancyType GetRedundancy() const { return static_cast<RedundancyType>(Redundancy.get()); }
        bool HasFlag(ZoneFlags f) const { return (Flags.get() & f) != 0; }
        void SetFlag(ZoneFlags f, bool on) { Flags = on ? (Flags.get() | f) : (Flags.get() & ~uint32_t(f)); }

        bool DualRedundancy() const;
        bool HasRegions() const;
        bool HasUnusableRegions() const;
        bool CanPatch() const;

        // How the type lays data and redundancy over a region row.
        const StripeGeometry& Geometry() const { return StripeGeometry::Of(Redundancy); }
        // Widths and counts; 0 for a type that is not supported.
        uint32_t GetStripeWidth() const;
        uint32_t GetStripeDataWidth() const;
        uint32_t GetRegionCount() const;
        // One read, write or stripe lock never crosses a multiple of this span.
        uint32_t GetRegionBoundary() const;
        // The zone bytes the type can place: the zone size but for the
        // dual-parity types whose column region holds no whole number of
        // super-stripe lines; an offset past it is ZoneOverflow.
        uint32_t GetStoredBytes() const;
        // Non-zero for the dual-parity stripes only.
        uint32_t GetSuperStripeLineSize() const;
        void GetRegionsPerLogicalDisk(uint32_t (&count)[24]) const;

        // The slot of the data, the first redundant copy (mirror copy or P) and
        // the second (third mirror or Q) of a zone offset. ZM_UnusableRegion
        // still stores the slot, so the caller can rebuild it; BadMetadata when
        // the type has no such copy; ZoneOverflow for an offset past the zone.
        StatusCode CalculateDataRegion(uint32_t offset, uint32_t& slot) const;
        StatusCode CalculatePrimaryRedundancyRegion(uint32_t offset, uint32_t& slot) const;
        StatusCode CalculateSecondaryRedundancyRegion(uint32_t offset, uint32_t& slot) const;
        // The step of a walk over the zone's regions: from offset 0, adding
        // this until ZoneSize visits every region, data slots once each.
        uint32_t NextRegionDelta(uint32_t offset) const;

        bool UsesDisk(uint16_t ld) const;

        // Every region of the first GetRegionCount() slots back to the region
        // manager, one call a slot, all attempted; Success or the last
        // failure. The entry itself does not change.
        StatusCode FreeAllRegions(IOTracker& iot) const;

        // The degradation tests. Each form without a list asks the disk pack
        // for its missing logical disks (and the zone manager whether dual
        // redundancy is in force); a scan over many zones may ask once and pass
        // the answers to the other form.
        bool UsesMissingDisk() const;
        bool UsesMissingDisk(const std::vector<uint16_t>& missing) const;
        // How many of the other regions of the offset's region row are lost;
        // 100 for an unknown copy number.
        uint32_t IsDegradedRegion(uint32_t offset, uint32_t dataCopy) const;
        uint32_t IsDegradedRegion(uint32_t offset, uint32_t dataCopy, const std::vector<uint16_t>& missing) const;
        bool IsDegraded() const;
        bool IsDegraded(const std::vector<uint16_t>& missing, bool dualInForce) const;
        bool IsDoubleDegraded() const;
        bool IsDoubleDegraded(const std::vector<uint16_t>& missing, bool dualInForce) const;
        // Would the zone lose data with ld?
        bool DiskIsCritical(uint16_t ld) const;
        bool DiskIsCritical(uint16_t ld, const std::vector<uint16_t>& missing) const;

        static std::ostream& DecodeRedundancyType(std::ostream& out, const RedundancyType& type);

        // The record, little-endian, as the table copies hold it.
        LE32 ZoneNumber;
        LE32 Redundancy;
        LE16 LogicalDisk[MaxSlots];
        LE32 RegionNumber[MaxSlots];
        LE32 Flags;
        // Seconds of the last write; only meaningful while the table is loaded.
        LE32 LastWrittenTimestamp;
        LE32 Reserved448;
        LE32 Reserved452;

    private:
        // n = ZoneSize / RegionSize; 24 on every pack.
        static uint32_t regionsPerZone();
        // Slots per column in the row tests of the degradation checks.
        uint32_t rowSlots() const;
        // The first GetRegionCount() slots, never more than the record holds.
        uint32_t usedSlots() const;
        // The slot of copy 0 (data), 1 or 2 of the offset.
        StatusCode locate(uint32_t offset, uint32_t copy, uint32_t& slot) const;
        // The same; true when the slot is placed, whether or not it holds a region.
        bool copySlot(uint32_t offset, uint32_t copy, uint32_t& slot, StatusCode& sc) const;
        StatusCode checkSlot(uint32_t slot) const;
    };

    // The types ranked from least to most protective, indexed by type.
    // RedundancyNotSet (18) is listed and ranks 0, like any value past it.
    static constexpr uint8_t RedundancyOrder[19] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 3, 13, 14, 15, 16, 17, 0};
    // The rank of any type value; 0 for one the table does not list.
    static uint8_t RedundancyRank(uint32_t type) { return type < sizeof RedundancyOrder ? RedundancyOrder[type] : 0; }

    // ---- the copies on disk ----

    // The version-9 ZIS header, little-endian, at byte 0 of its copy's
    // 4096-byte header block (the rest of the block zero). Older versions are
    // read from the raw block.
    struct ZoneInfoStructureHeader
    {
        LE32 Signature1;
        LE32 Signature2;
        LE32 CRC;  // over Length bytes with this field 0; 0 means not checked
        LE32 Length;
        LE32 Version;
        LE32 Generation;
        LE16 Options;
        LE16 PrimaryLogicalDisk;
        LE16 SecondaryLogicalDisk;
        LE16 TertiaryLogicalDisk;
        LE32 PrimaryRegion;
        LE32 SecondaryRegion;
        LE32 TertiaryRegion;
        LE32 TableOffset;
        LE32 EntryCount;
        LE32 ZoneSize;
    };

    static constexpr uint32_t ZISSignature1 = 0x5461626C;
    static constexpr uint32_t ZISSignature2 = 0x5A6F6E65;
    static constexpr uint32_t ZISCurrentVersion = 9;
    static constexpr uint32_t ZISOldestVersion = 2;
    static constexpr uint32_t ZISHeaderLength = 56;
    static constexpr uint32_t ZISBlockBytes = 4096;
    static constexpr uint32_t DefaultTableOffset = 4096;
    static constexpr uint32_t CopyCount = 3;
    // The option word.
    static constexpr uint16_t SelfMirroringOption = 0x8000;
    static constexpr uint16_t DualRedundancyOption = 0x4000;
    // Record bytes of a table of this version; 0 for an unknown version.
    static uint32_t RecordSizeOfVersion(uint32_t version);

    // The fields of a header of any version read from its block; false for
    // a version this system cannot read.
    struct ZISFields
    {
        uint32_t version = 0;
        uint32_t generation = 0;  // 1 for versions 2-4
        uint16_t options = 0;
        uint16_t ld[3] = {0, 0, 0};
        uint32_t region[3] = {0, 0, 0};
        bool hasTertiary = false;  // versions 7 on
        uint32_t tableOffset = 0;
        uint32_t entryCount = 0;
        uint32_t zoneSize = 0;
    };
    static bool ParseZIS(const uint8_t* block, ZISFields& out);

    // The API injection points, in declaration order.
    enum ApiPoint : uint32_t
    {
        ApiZIS0WriteFail = 0,
        ApiZIS1WriteFail = 1,
        ApiZIS0Bad = 2,
        ApiZIS1Bad = 3,
        ApiZIS0WriteRangeFail = 4,
        ApiZIS1WriteRangeFail = 5,
        ApiZIS2WriteFail = 6,
    };

    ZoneTable();
    ~ZoneTable() = default;
    ZoneTable(const ZoneTable&) = delete;
    ZoneTable& operator=(const ZoneTable&) = delete;

    // Guards the entries and the header state. Lookups and queries hold it
    // shared, changes exclusive or extending-exclusive for the caller's
    // tracker. Before lMarkRegionUnusableLock, the stripe locks and RMldMapLock.
    ExtendingLockObject eZoneTableLock;
    // Serialises the marking of regions unusable.
    LockObject lMarkRegionUnusableLock;

    // ---- header and lookups (ZoneTable.cpp); callers hold eZoneTableLock ----

    // Signatures and CRC of the header at the start of a 4096-byte block.
    static bool ValidateZIS(ZoneInfoStructureHeader* header);
    StatusCode CheckZoneValid(uint32_t& zone) const;
    bool compareZoneFlags(const uint32_t& zone, const ZoneTableEntry::ZoneFlags& flags) const;
    bool ZoneOneHasRegions() const;
    // Entry zone whether in use or not.
    StatusCode RawLookupZone(uint32_t zone, ZoneTableEntry& out) const;
    // An in-use entry only.
    StatusCode LookupZone(uint32_t& zone, ZoneTableEntry& out) const;
    // The in-memory entry's time of last write, for writers holding
    // eZoneTableLock shared, and for a holder of it exclusive that marks a
    // zone as written without writing the table (the resync of a returning
    // disk); lookups copy entries under the same small lock.
    void StampLastWritten(uint32_t zone, uint32_t seconds);
    // Memory only; the counts follow the flags.
    StatusCode UpdateZoneTableEntryInMemory(uint32_t& zone, ZoneTableEntry& e);
    // Gives e a zone number (never one in use) and stores it in memory; the
    // caller writes it with UpdateZoneTableEntry.
    StatusCode InsertEntry(ZoneTableEntry& e, IOTracker& iot);
    // Appends e, whose number must be the entry count (loading).
    StatusCode AddEntry(ZoneTableEntry& e);
    // Empties the table and the ZIS state, then applies "ddrmode" and "demomode".
    StatusCode UnloadZoneTable();

    // ---- persistence (ZoneTable.cpp) ----
    StatusCode ReadZISGeneration(uint16_t ld, uint32_t region, uint32_t offset, uint32_t& generation,
                                 IOTracker& iot);
    // A new header with the next generation into all three copies; with
    // updateLocations the disk pack's records of the locations follow.
    StatusCode WriteZIS(bool updateLocations, IOTracker& iot);
    StatusCode ReadZISAndTable(uint16_t ld, uint32_t region, uint32_t offset, IOTracker& iot);
    // The pack load: the newest copy, checked and repaired; a new pack's three
    // empty copies while the disks are being cleared.
    StatusCode LoadZoneTable(IOTracker& iot);
    // Console diagnostic: every available disk scanned raw for ZIS headers.
    StatusCode FindZIS();
    // Tests may narrow FindZIS's scan of each disk to the sectors [first, end)
    // (end 0: the whole disk).
    struct SectorRange
    {
        uint64_t first = 0;
        uint64_t end = 0;
    };
    static SectorRange& findZisSectorRange();

    // ---- updates and repair (ZoneTableUpdate.cpp); callers hold
    // eZoneTableLock extending-exclusive for iot ----

    // Every entry into copy dataCopy (0, 1, 2), then a flush of its disk.
    StatusCode WriteZoneTable(uint32_t dataCopy, IOTracker& iot);
    // e into memory, its record into every copy, its regions' recovery
    // blocks, then the headers with a new generation.
    StatusCode UpdateZoneTableEntry(uint32_t& zone, ZoneTableEntry& e, IOTracker& iot);
    // Re-creates every copy whose flag is false on a new region; sets the
    // flag of each copy it re-creates.
    StatusCode RepairZoneTable(bool& primaryGood, bool& secondaryGood, bool& tertiaryGood, IOTracker& iot);
    std::ostream& Dump(std::ostream& out, bool verbose) const;

    // ---- protection and redundancy modes (ZoneTableProtection.cpp) ----
    // Re-creates the copies on missing disks, separates copies that share a
    // disk while there are disks enough, and moves copies off disks below the
    // reserve of free regions (not while the layout manager relays out or
    // patches). With null iot each query and each change has a transaction of
    // its own, every change under eZoneTableLock; with a caller's transaction
    // everything runs in it and nothing is locked or committed here. The
    // status of the last move tried; Success when none was.
    StatusCode ZoneTableProtected(IOTracker* iot);
    // The option bits, recorded in the three headers; a failed write is not
    // reported (the next header write records them). Dual redundancy also
    // asks the layout manager for a rebuild. Self-mirroring cannot be
    // switched off.
    void SetDualRedundancyMode(bool on);
    void SetUseSelfmirrored(bool enabled);

    // ---- consistency check (ZoneTableCheck.cpp) ----
    // Copy 0, 1 or 2 re-read and compared with memory; Success when it agrees.
    StatusCode ConsistencyCheck(unsigned int copy, std::ostream& out, bool skipRecoveryBlocks);

    // The generation vote of the load among the usable copies: those not of
    // the newest generation lose their usable flag.
    static void voteOnGenerations(bool (&usable)[CopyCount], const uint32_t (&generation)[CopyCount]);
    // The regions of entry e of zone that another zone in use holds (only the
    // scratch zone, 1, shares any): their recovery blocks are that zone's.
    std::set<std::pair<uint16_t, uint32_t>> regionsHeldElsewhere(uint32_t zone, const ZoneTableEntry& e) const;
    static constexpr uint32_t ScratchZone = 1;
    // Tells the console and the event log what became of a copy the load found stale.
    void reportStaleCopy(uint32_t copy, uint32_t generation, bool rewritten, StatusCode rc) const;

    // ---- state ----
    bool isReadOnly() const { return mReadOnly; }
    void setReadOnly(bool on) { mReadOnly = on; }
    uint32_t getEntryCount() const { return mEntryCount; }
    uint32_t getInUseCount() const { return mInUseCount; }
    uint32_t getPreinitializedCount() const { return mPreinitializedCount; }
    uint16_t getOptions() const { return mOptions; }
    void setOptions(uint16_t options) { mOptions = options; }
    uint32_t getVersion() const { return mVersion; }
    uint32_t getGeneration() const { return mGeneration; }
    uint32_t getTableOffset() const { return mTableOffset; }
    // Copy 0, 1 or 2; false for any other.
    bool getCopyLocation(uint32_t copy, uint16_t& ld, uint32_t& region) const;
    bool isCopyStale(uint32_t copy) const { return copy < CopyCount && mStale[copy]; }
    // The most entries a copy's region holds, so that each record's two-sector
    // patch window lies inside the region.
    uint32_t maxEntries() const;
    ErrorInjection& getErrorInjection() { return mErrorInjection; }

private:
    struct CopyLocation
    {
        uint16_t ld = 0;
        uint32_t region = 0;
    };

    // Locks and looks up sectors (at most 8, inside the region) at a byte
    // offset of a region in the region sector cache.
    static StatusCode lockCached(uint16_t ld, uint32_t region, uint32_t byteOffset, uint32_t sectors,
                                 CacheTrackerObject*& cto, IOTracker& iot);
    static void unlockCached(CacheTrackerObject& cto);
    // Drops the cached sectors of [start, start + bytes) of a region written past the cache.
    void dropCached(uint16_t ld, uint32_t region, uint64_t start, uint32_t bytes, IOTracker& iot);
    // A copy's header block read, validated and parsed, with the traces of a failure.
    static StatusCode readHeader(uint16_t ld, uint32_t region, uint32_t offset, ZISFields& f, IOTracker& iot);
    // The same sectors copied out into buffer, and unlocked.
    static StatusCode readCached(uint16_t ld, uint32_t region, uint32_t byteOffset, uint32_t sectors, uint8_t* buffer,
                                 IOTracker& iot);
    static void printFoundZIS(std::ostream& out, uint8_t* block, uint64_t sector);
    // Consults an API point; true when it fired, with the injected code in sc.
    bool apiPointFires(uint32_t num, StatusCode defaultCode, StatusCode& sc, bool inLine);
    // The in-use and preinitialized counts as entry zone becomes e.
    void adjustCounts(const ZoneTableEntry& old, const ZoneTableEntry& e, bool countPreinitialized);
    // Takes the header fields of its version into the table's state.
    void takeHeader(const ZISFields& fields);
    // One record of the given version into an entry.
    static ZoneTableEntry convertRecord(const uint8_t* record, uint32_t version);
    // Creation of a new pack's three empty copies.
    StatusCode createCopies();
    // Re-creates one copy during RepairZoneTable: Success, or the status
    // that ends the repair; good tells whether the copy is current now.
    StatusCode recreateCopy(uint32_t copy, bool& good, bool& passEnds, IOTracker& iot);

    // ---- protection (ZoneTableProtection.cpp) ----
    // Moves copy (1 or 2 for a shared disk, any for the reserve) in one
    // change: RepairZoneTable with only that copy bad, then the old region
    // given back. The status of the repair, or of the release after it.
    StatusCode moveCopy(uint32_t copy, bool forReserve, IOTracker* iot);

    // ---- consistency check (ZoneTableCheck.cpp) ----
    // Compares the recovery block of the record's region in slot with the
    // record and reports each difference; never fails the check.
    void checkRecoveryBlock(std::ostream& out, uint32_t zone, uint32_t slot, const ZoneTableEntry& record,
                            const DiskPackId& packId, IOTracker& iot) const;

    bool mReadOnly = false;
    ErrorInjection mErrorInjection;
    std::vector<ZoneTableEntry> mEntries;
    mutable std::mutex mStampLock;
    uint32_t mEntryCount = 0;
    uint32_t mInUseCount = 0;
    uint32_t mPreinitializedCount = 0;
    CopyLocation mCopies[CopyCount];
    uint32_t mTableOffset = 0;
    uint16_t mOptions = 0;
    uint32_t mVersion = 0;
    uint32_t mGeneration = 0;
    // A copy that missed an entry update: its header keeps its generation
    // until it is re-created, so that no load takes it for current.
    bool mStale[CopyCount] = {false, false, false};
};

static_assert(sizeof(ZoneTable::ZoneInfoStructureHeader) == ZoneTable::ZISHeaderLength, "the ZIS header is 56 bytes");
static_assert(offsetof(ZoneTable::ZoneInfoStructureHeader, Options) == 24);
static_assert(offsetof(ZoneTable::ZoneInfoStructureHeader, PrimaryRegion) == 32);
static_assert(offsetof(ZoneTable::ZoneInfoStructureHeader, ZoneSize) == 52);

static_assert(sizeof(ZoneTable::ZoneTableEntry) == ZoneTable::ZoneTableEntry::RecordSize, "the zone entry is 456 bytes");
static_assert(offsetof(ZoneTable::ZoneTableEntry, ZoneNumber) == 0);
static_assert(offsetof(ZoneTable::ZoneTableEntry, Redundancy) == 4);
static_assert(offsetof(ZoneTable::ZoneTableEntry, LogicalDisk) == 8);
static_assert(offsetof(ZoneTable::ZoneTableEntry, RegionNumber) == 152);
static_assert(offsetof(ZoneTable::ZoneTableEntry, Flags) == 440);
static_assert(offsetof(ZoneTable::ZoneTableEntry, LastWrittenTimestamp) == 444);
static_assert(offsetof(ZoneTable::ZoneTableEntry, Reserved448) == 448);
static_assert(offsetof(ZoneTable::ZoneTableEntry, Reserved452) == 452);
static_assert(std::is_trivially_copyable_v<ZoneTable::ZoneTableEntry>);

std::ostream& operator<<(std::ostream& out, const ZoneTable::ZoneTableEntry& entry);

#endif
