#include "zone/RegionManager.h"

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
