#ifndef OVU_ZONE_ZONETABLE_H
#define OVU_ZONE_ZONETABLE_H

// The zone table. So far its entry: the 456-byte record of one zone (the same
// bytes in memory and in the table copies on disk) and the geometry every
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
#include <type_traits>
#include <vector>

#include "include/EndianTypes.h"
#include "include/StatusCode.h"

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
        static constexpr uint32_t BlockSize = 4096;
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

        // Widths and counts; 0 for a type that is not supported.
        uint32_t GetStripeWidth() const;
        uint32_t GetStripeDataWidth() const;
        uint32_t GetRegionCount() const;
        // One read, write or stripe lock never crosses a multiple of this span.
        uint32_t GetRegionBoundary() const;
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
    static constexpr uint8_t RedundancyOrder[18] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 3, 13, 14, 15, 16, 17};
    // The rank of any type value; 0 for one the table does not list.
    static uint8_t RedundancyRank(uint32_t type) { return type < sizeof RedundancyOrder ? RedundancyOrder[type] : 0; }
};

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
