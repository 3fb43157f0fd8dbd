#include "cat/Defragmenter.h"

#include "cat/ClusterManager.h"
#include "host/HRManager.h"

Defragmenter* Defragmenter::GetInstance()
{
    static Defragmenter instance;
    return &instance;
}

Defragmenter::Defragmenter()
    : mClusterManager(ClusterManager::GetInstance()), mHRManager(HRManager::GetInstance())
{
}
