#ifndef OVU_ZONE_REGIONMANAGER_H
#define OVU_ZONE_REGIONMANAGER_H

// The region manager singleton. So far only what the foundation reaches: its
// error-injection table, for the console's "rm" module.

#include "util/ManagerBase.h"

class RegionManager : public ManagerBase
{
public:
    static RegionManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

private:
    RegionManager() = default;
    ~RegionManager() override = default;
};

#endif
