#include "pack/DiskPackManager.h"

#include <string>

DiskPackManager* DiskPackManager::GetInstance()
{
    static DiskPackManager instance;
    return &instance;
}

DiskPackManager::DiskPackManager()
{
    // Point n fails the DIS write of logical disk n; disks 16 and up have none.
    for (unsigned long ld = 0; ld < 16; ++ld) {
        const std::string name = "updateDis." + std::to_string(ld);
        const std::string description = "Cause DIS write to fail LD " + std::to_string(ld);
        mDISErrorInjection.declareIOInjectionPoint(name.c_str(), ld, description.c_str());
    }
}
