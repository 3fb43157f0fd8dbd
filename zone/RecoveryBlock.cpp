// Recovery blocks: writing, reading and invalidating them, the owner record
// they carry, the recovery generation, and the console's raw scan for them.

#include "zone/RecoveryBlock.h"

#include <cstring>
#include <iostream>

#include "platform/CRC.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"

uint32_t RecoveryBlock::computeCRC() const
{
    RecoveryBlock copy;
    std::memcpy(static_cast<void*>(&copy), this, sizeof copy);
    copy.crc = 0;
    return GetCRC(&copy, sizeof copy);
}

uint64_t RegionManager::recoveryBlockLBA(const LogicalDiskMap* map, uint32_t region)
{
    const rMMDHeader& h = map->metaData->header;
    return uint64_t(region) * (uint64_t(uint32_t(h.regionSize)) + uint32_t(h.regionPadding)) +
           uint32_t(h.regionSize);
}

StatusCode RegionManager::WriteRecoveryBlock(uint16_t, uint32_t, RecoveryBlock::_RegionType,
                                             RecoveryBlock::_ZISRecovery*, RecoveryBlock::_RISRecovery*, IOTracker&)
{
    return StatusCode::InternalError;
}

StatusCode RegionManager::ReadRecoveryBlock(uint16_t, uint32_t, RecoveryBlock&, IOTracker&)
{
    return StatusCode::InternalError;
}

StatusCode RegionManager::InvalidateRecoveryBlock(uint16_t, uint32_t, IOTracker&) { return StatusCode::InternalError; }

StatusCode RegionManager::SetZoneOwnership(uint16_t, uint32_t, RecoveryBlock::_ZISRecovery::_ZoneOwnership&,
                                           IOTracker&)
{
    return StatusCode::InternalError;
}

StatusCode RegionManager::GetZoneOwnership(uint16_t, uint32_t, RecoveryBlock::_ZISRecovery::_ZoneOwnership&,
                                           IOTracker&)
{
    return StatusCode::InternalError;
}

void RegionManager::IncrementRecoveryGeneration(IOTracker&) {}

StatusCode RegionManager::FindRecoveryBlocks(uint32_t regionSize) { return FindRecoveryBlocks(regionSize, std::cout); }

StatusCode RegionManager::FindRecoveryBlocks(uint32_t, std::ostream&) { return StatusCode::InternalError; }

int RegionManager::findRecoveryBlocksCommandHandler(int, char**, std::ostream&) { return -1; }
