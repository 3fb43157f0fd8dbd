#include <ostream>

#include "buffers/DataWindow.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

StatusCode ZoneManager::ReadData(uint32_t zone, uint32_t byteOffset, DataWindow& window, IOTracker& iot)
{
    if (zone == 0)
        return readZone0StandIn(zone, byteOffset, window, iot);
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    return ReadDataNoLock(zone, byteOffset, window, iot, nullptr);
}

StatusCode ZoneManager::ReadDataNoLock(unsigned long, unsigned long, DataWindow&, IOTracker&, CacheTrackerObject***)
{
    return StatusCode::FunctionNotImplemented;
}

StatusCode ZoneManager::ReadOriginalData(unsigned long&, unsigned long&, DataWindow&, IOTracker&)
{
    return StatusCode::FunctionNotImplemented;
}

StatusCode ZoneManager::ReadDataDirect(unsigned long, unsigned long, DataWindow&, IOTracker&, bool)
{
    return StatusCode::FunctionNotImplemented;
}

int ZoneManager::ZMReadDataCommandHandler(int, char**, std::ostream&)
{
    return -1;
}
