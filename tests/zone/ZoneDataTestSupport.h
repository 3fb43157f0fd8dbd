// Zone data tests: bytes in and out of windows, and synthetic zone entries
// entered into the zone table in memory only.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "buffers/BufferTestSupport.h"
#include "buffers/DataWindow.h"
#include "sim/SataDriver.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace zonedatatest {

// Bytes out of a window: buftest::Bytes.
inline std::vector<uint8_t> copyOut(DataWindow& w)
{
    return buftest::Bytes(w);
}

inline std::unique_ptr<DataWindow> windowOf(const std::vector<uint8_t>& bytes)
{
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    auto w = std::make_unique<DataWindow>(n, 0, n);
    DataBuffer buf{n, const_cast<uint8_t*>(bytes.data())};
    w->Write(buf);
    return w;
}

// A synthetic zone entered in the table (memory only); its number.
inline uint32_t enterZone(ZoneTable::ZoneTableEntry e)
{
    IOTracker t(IOTracker::RW);
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
        regiontest::check(table.InsertEntry(e, t) == StatusCode::Success, "entry inserted");
    }
    t.lockRelease();
    return e.ZoneNumber.get();
}

inline void replaceZone(uint32_t zone, ZoneTable::ZoneTableEntry e)
{
    IOTracker t(IOTracker::RW);
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
        e.ZoneNumber = zone;
        regiontest::check(table.UpdateZoneTableEntryInMemory(zone, e) == StatusCode::Success, "entry replaced");
    }
    t.lockRelease();
}

// Silent corruption of the first sector of the region in the zone's slot.
inline void corruptFirstSector(uint32_t zone, uint32_t slot)
{
    ZoneTable::ZoneTableEntry e;
    {
        ExtendingLockObject::SharedLockInstance hold(&ZoneManager::GetInstance()->GetZoneTable().eZoneTableLock);
        regiontest::check(ZoneManager::GetInstance()->GetZoneTable().RawLookupZone(zone, e) == StatusCode::Success,
                          "raw lookup of " + std::to_string(zone));
    }
    uint64_t lba = 0;
    regiontest::check(regiontest::manager()->GetLBA(lba, e.LogicalDisk[slot].get(), e.RegionNumber[slot].get(), 0) ==
                          StatusCode::Success,
                      "LBA");
    SataFault f;
    f.kind = SataFault::Corrupt;
    f.lba = lba;
    f.count = 1;
    std::string error;
    regiontest::check(SataDriver::instance().addFault(regiontest::slotOf(e.LogicalDisk[slot].get()), f, error),
                      "fault added: " + error);
}

// The zone table's copies 0, 1 and 2 all refuse the next entry write.
inline bool failNextEntryWrite()
{
    return testsupport::runConsoleLine("apiError zt enable ZoneTable0.Bad until 1") == 0 &&
           testsupport::runConsoleLine("apiError zt enable ZoneTable1.WriteRangeFail until 2") == 0;
}

}  // namespace zonedatatest
