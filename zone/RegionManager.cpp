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
