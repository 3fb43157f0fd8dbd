#ifndef OVU_PACK_DISKPACKMANAGER_H
#define OVU_PACK_DISKPACKMANAGER_H

// The disk pack manager singleton. So far only what the foundation reaches:
// its own error-injection table ("dpm") and that of the disk information store
// it holds ("dis": one I/O point per logical disk 0 to 15 whose DIS write fails).

#include "util/ManagerBase.h"

class DiskPackManager : public ManagerBase
{
public:
    static DiskPackManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    ErrorInjection& getDISErrorInjection() { return mDISErrorInjection; }

private:
    DiskPackManager();
    ~DiskPackManager() override = default;

    // The disk information store's points, until the store itself is here.
    ErrorInjection mDISErrorInjection;
};

#endif
