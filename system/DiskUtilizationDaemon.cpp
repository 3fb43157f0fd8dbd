#include "system/DiskUtilizationDaemon.h"

DiskUtilizationDaemon* DiskUtilizationDaemon::GetInstance()
{
    static DiskUtilizationDaemon instance;
    return &instance;
}

void DiskUtilizationDaemon::DUDUpdate(bool)
{
    mUpdates.fetch_add(1);
}
