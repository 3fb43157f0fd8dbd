#include "hostfs/AlignmentManager.h"

AlignmentManager* AlignmentManager::GetInstance()
{
    static AlignmentManager instance;
    return &instance;
}

uint64_t AlignmentManager::GetAdjustedLba(uint32_t /*lun*/, uint64_t const& lba) const
{
    return lba;
}
