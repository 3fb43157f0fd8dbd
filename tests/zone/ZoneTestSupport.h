// What the zone manager's tests share on top of the region tests' pack: the
// manager, its table, and an entry or a region's state looked up as a check.
#pragma once

#include <cstdint>
#include <string>

#include "RegionTestSupport.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace zonetest {

using Entry = ZoneTable::ZoneTableEntry;

inline ZoneManager* zm() { return ZoneManager::GetInstance(); }
inline ZoneTable& table() { return zm()->GetZoneTable(); }

inline Entry rawEntry(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    regiontest::check(table().RawLookupZone(zone, e) == StatusCode::Success,
                      "raw lookup of " + std::to_string(zone));
    return e;
}

inline bool allocated(uint16_t ld, uint32_t region)
{
    IOTracker t(IOTracker::READ_ONLY);
    bool on = false;
    regiontest::check(regiontest::manager()->IsAllocated(ld, region, on, t) == StatusCode::Success,
                      "allocation state");
    return on;
}

// For cases that drive the layout manager themselves: the repair thread goes,
// so a disk that leaves or returns starts no rebuild of its own; the copy
// thread stays for the relayouts the case runs.
inline void stopRepairThread()
{
    LayoutManager* lm = LayoutManager::GetInstance();
    lm->Shutdown();
    lm->m_stop.store(false);
    regiontest::check(lm->CreateLMCopyThreads() == StatusCode::Success, "the copy thread again");
}

}  // namespace zonetest
