#ifndef OVU_CAT_CLUSTERMANAGER_H
#define OVU_CAT_CLUSTERMANAGER_H

// The cluster manager singleton. So far only what the foundation reaches: its
// error-injection table, for the console's "cm" module.

#include "util/ManagerBase.h"

class ClusterManager : public ManagerBase
{
public:
    static ClusterManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

private:
    ClusterManager() = default;
    ~ClusterManager() override = default;
};

#endif
