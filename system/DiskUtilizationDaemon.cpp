#include "system/DiskUtilizationDaemon.h"

#include <sstream>

#include "pack/EventLogManager.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

DiskUtilizationDaemon* DiskUtilizationDaemon::GetInstance()
{
    static DiskUtilizationDaemon instance;
    return &instance;
}

void DiskUtilizationDaemon::DUDUpdate(bool)
{
    mUpdates.fetch_add(1);
    if (mFixed.load() || !SystemManager::GetInstance()->packLoaded.load())
        return;
    // A count that cannot be read keeps its last value.
    IOTracker iot(IOTracker::READ_ONLY);
    ZoneManager* zm = ZoneManager::GetInstance();
    unsigned long potential = 0;
    unsigned long allocated = 0;
    unsigned long free = 0;
    if (zm->GetZoneCounts(potential, allocated, iot) == StatusCode::Success) {
        mLastPotentialZones.store(potential);
        mAllocatedZones.store(allocated);
    }
    if (zm->GetPhysicalFreeZoneCount(free, iot) == StatusCode::Success)
        mLastFreeZones.store(free);
}

void DiskUtilizationDaemon::GetCachedZoneCounts(unsigned long& potential, unsigned long& allocated,
                                                unsigned long& free)
{
    potential = mLastPotentialZones.load();
    allocated = mAllocatedZones.load();
    free = mLastFreeZones.load();
}

void DiskUtilizationDaemon::PostEventCapacity()
{
    DUDUpdate(false);
    mCapacityPosts.fetch_add(1);
    unsigned long potential = 0;
    unsigned long allocated = 0;
    unsigned long free = 0;
    GetCachedZoneCounts(potential, allocated, free);
    std::ostringstream text;
    text << "Capacity: Zones potential=" << potential << ", allocated=" << allocated << ", free=" << free;
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.str().c_str());
}

void DiskUtilizationDaemon::setFixedCounts(unsigned long potential, unsigned long allocated, unsigned long free)
{
    mLastPotentialZones.store(potential);
    mAllocatedZones.store(allocated);
    mLastFreeZones.store(free);
    mFixed.store(true);
}

void DiskUtilizationDaemon::clearFixedCounts()
{
    mFixed.store(false);
}
