#ifndef OVU_ZONE_RECOVERYBLOCK_H
#define OVU_ZONE_RECOVERYBLOCK_H

// The per-region recovery block, as far as the managers above the region
// layer name it: the owner record of a zone.

#include <cstdint>

struct RecoveryBlock
{
    struct _ZISRecovery
    {
        // 68 bytes: who owns the zone that uses the region.
        struct _ZoneOwnership
        {
            enum OwnerKind : uint32_t { None = 0, Z0IT = 1, CATM = 2, CM = 3 };

            uint32_t ownerKind = None;
            uint32_t index = 0;        // the owner's blob (Z0IT, CATM)
            uint32_t lun = 0;          // CATM
            uint8_t reserved[56] = {};
        };
        static_assert(sizeof(_ZoneOwnership) == 68, "the owner record is 68 bytes");
    };
};

#endif
