#ifndef OVU_ZONE_RECOVERYBLOCK_H
#define OVU_ZONE_RECOVERYBLOCK_H

// The recovery block of a region: one 512-byte "RECO" sector in the first
// padding sector after the region's data, naming what the region holds (a
// zone-table copy, or a zone slot with the zone's owner). The blocks let the
// pack be traced from its regions alone. Little-endian; the CRC covers the
// 136 bytes of this record, the rest of the sector is zero.

#include <cstdint>

#include "include/EndianTypes.h"

struct RecoveryBlock
{
    static constexpr uint32_t Signature = 0x5245434F;  // bytes 4F 43 45 52
    static constexpr uint32_t CurrentVersion = 1;
    // The bytes the CRC covers and ReadRecoveryBlock hands back.
    static constexpr uint32_t CheckedBytes = 136;
    // The redundancy word of a block without a zone record.
    static constexpr uint32_t RedundancyNotSet = 18;

    enum _RegionType : uint32_t { ZIS = 0, ZONE = 1, RIS = 2 };

    // Recognised by the scan only: nothing writes this type.
    struct _RISRecovery
    {
        LE32 nextMetadataRegion;
        LE32 nextUserdataRegion;
    };
    static_assert(sizeof(_RISRecovery) == 8);

    // The zone record of a zone region, 92 bytes (block bytes 44-135).
    struct _ZISRecovery
    {
        // 68 bytes: who owns the zone that uses the region.
        struct _ZoneOwnership
        {
            enum OwnerKind : uint32_t { None = 0, Z0IT = 1, CATM = 2, CM = 3 };

            LE32 ownerKind = None;
            LE32 index = 0;  // the owner's blob (Z0IT, CATM)
            LE32 lun = 0;    // CATM
            uint8_t reserved[56] = {};
        };
        static_assert(sizeof(_ZoneOwnership) == 68, "the owner record is 68 bytes");

        _ZoneOwnership owner;               // block 44
        LE32 zoneNumber = 0;                // block 112
        LE16 arrayIndex = 0;                // block 116: the region's slot in the zone
        LE32 zoneFlags = 0;                 // block 118, unaligned
        uint8_t reserved122[2] = {};        // block 122
        LE32 redundancyType = RedundancyNotSet;  // block 124
        LE64 recoveryGeneration = 0;        // block 128: set by the writer
    };
    static_assert(sizeof(_ZISRecovery) == 92, "the zone record is 92 bytes");

    LE32 signature = 0;       // 0
    LE32 crc = 0;             // 4: 0 marks an invalidated block
    LE32 version = 0;         // 8
    LE32 reserved12 = 0;      // 12
    LE32 packId[2] = {0, 0};  // 16
    LE32 logicalDisk = 0;     // 24
    LE32 regionSize = 0;      // 28, bytes
    LE32 regionType = 0;      // 32, a _RegionType
    _RISRecovery ris{};       // 36
    _ZISRecovery zis;         // 44

    // The CRC of the 136 bytes with the CRC field taken as zero.
    uint32_t computeCRC() const;
    bool crcMatches() const { return crc.get() == computeCRC(); }
};
static_assert(sizeof(RecoveryBlock) == RecoveryBlock::CheckedBytes, "the checked part is 136 bytes");

#endif
