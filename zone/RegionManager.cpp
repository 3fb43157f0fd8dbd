#include "zone/RegionManager.h"

#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "util/IOTracker.h"

RegionManager* RegionManager::GetInstance()
{
    static RegionManager instance;
    return &instance;
}

StatusCode RegionManager::CreateDisk(uint16_t, uint32_t& rmLba0, uint32_t& rmLba1, uint32_t, bool&)
{
    const StatusCode sc = m_createResult.load();
    if (sc == StatusCode::Success) {
        rmLba0 = StandInMetaDataLBA0;
        rmLba1 = StandInMetaDataLBA1;
    }
    return sc;
}

StatusCode RegionManager::LoadDisk(uint16_t) { return m_loadResult.load(); }

StatusCode RegionManager::CheckRMMetaData(uint16_t ld, uint32_t& value)
{
    value = 0;
    return ld < 32 && (m_checkFails.load() >> ld & 1) != 0 ? StatusCode::DiskError : StatusCode::Success;
}

uint32_t RegionManager::regionSectors() const
{
    if (SystemDrivePackInfo.mRegionSet && SystemDrivePackInfo.mRegionSize >= 512)
        return SystemDrivePackInfo.mRegionSize / 512;
    return StandInRegionSectors;
}

StatusCode RegionManager::getRegionNumber(uint16_t ld, uint64_t lba, uint32_t& region, uint32_t& offset,
                                          IOTracker* iot)
{
    IOTracker own(IOTracker::READ_ONLY);
    uint64_t capacity = 0;
    const StatusCode rc = DiskPackManager::GetInstance()->getCapacity(ld, &capacity, iot ? *iot : own);
    if (rc != StatusCode::Success)
        return StatusCode::DiskNotPresent;
    if (lba >= capacity)
        return StatusCode::RM_RegionNumberInvalid;
    const uint32_t size = regionSectors();
    region = static_cast<uint32_t>(lba / size);
    offset = static_cast<uint32_t>(lba % size);
    return StatusCode::Success;
}

StatusCode RegionManager::getRegionOwner(uint16_t ld, uint32_t region, uint8_t& owner)
{
    owner = 0;
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    IOTracker iot(IOTracker::READ_ONLY);
    uint32_t rmLba[2] = {0, 0};
    if (dpm->getRMLBA(ld, rmLba[0], rmLba[1], iot) != StatusCode::Success)
        return StatusCode::DiskNotPresent;
    const uint64_t size = regionSectors();
    const uint64_t first = uint64_t(region) * size;
    const uint64_t last = first + size - 1;
    auto overlaps = [&](uint64_t lba, uint64_t count) { return count > 0 && lba <= last && lba + count - 1 >= first; };
    for (uint16_t copy = 0; copy < dpm->getDPMMetaDataCount(ld); ++copy) {
        uint32_t lba = 0;
        uint32_t count = 0;
        if (dpm->getDPMMetaDataLBA(ld, copy, lba, count, iot) != StatusCode::Success)
            return StatusCode::RM_NoDPMMetaData;
        if (overlaps(lba, count))
            owner |= OwnerDiskPack;
    }
    for (uint32_t lba : rmLba)
        if (overlaps(lba, 1))
            owner |= OwnerRegionMetaData;
    if (owner == 0)
        owner = OwnerZone;
    return StatusCode::Success;
}
