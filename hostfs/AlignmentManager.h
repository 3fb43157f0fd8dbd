#pragma once

// Stand-in: hostfs/AlignmentManager
// Keeps the host's partitions aligned to clusters by shifting their blocks
// inside the LUN. This form knows no partitions yet: every host LBA is its
// own internal LBA.

#include <cstdint>

class AlignmentManager
{
public:
    static AlignmentManager* GetInstance();

    // The internal LBA of a host block.
    uint64_t GetAdjustedLba(uint32_t lun, uint64_t const& lba) const;
};
