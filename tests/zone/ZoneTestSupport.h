// What the zone manager's tests share on top of the region tests' pack: the
// manager, its table, and an entry or a region's state looked up as a check.
#pragma once

#include <cstdint>
#include <sstream>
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

// The consistency check's findings on the recovery blocks of the regions the
// primary table copy names, one line each ("RecoveryBlock for LD:..."), but
// for the region size, which cases that use the regions as shorter ones
// change behind the blocks.
inline std::string recoveryBlockFindings()
{
    std::ostringstream out;
    {
        ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
        table().ConsistencyCheck(0, out, false);
    }
    // A pack without blocks, or a check that stops before the records, looks
    // at no block: that is a finding too.
    if (!regiontest::manager()->recoverySpace())
        return "the pack keeps no recovery blocks\n";
    if (out.str().find("Checking ZoneTable copy #0") == std::string::npos)
        return "the check did not reach the records:\n" + out.str();
    std::string found;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
        if (line.find("RecoveryBlock for LD:") != std::string::npos && line.find(" reports RegionSize ") == std::string::npos)
            found += line + "\n";
    return found;
}

// The slots of e past its type's count that are not empty, as "slot ld:region".
inline std::string slotsPastTheCount(const Entry& e)
{
    std::string found;
    for (uint32_t i = e.GetRegionCount(); i < Entry::MaxSlots; ++i)
        if (e.LogicalDisk[i].get() != 0 || e.RegionNumber[i].get() != 0)
            found += " " + std::to_string(i) + " " + std::to_string(e.LogicalDisk[i].get()) + ":" +
                     std::to_string(e.RegionNumber[i].get());
    return found;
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
