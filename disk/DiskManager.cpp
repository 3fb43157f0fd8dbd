#include "disk/DiskManager.h"

DiskManager* DiskManager::GetInstance()
{
    static DiskManager instance;
    return &instance;
}

void DiskManager::FlushAllDisksBypassQueue()
{
    // No disk objects exist until the disk manager is initialised.
    if (!m_initialized)
        return;
}
