// What the region and zone patch tests share: the shorter regions they use
// the pack's regions as (two whole 1 MiB chunks and a shorter one, a whole
// number of every dual-parity column share), and an entry looked up.
#pragma once

#include <cstdint>
#include <string>

#include "zone/RegionTestSupport.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace patchtest {

constexpr uint32_t kChunk = 1048576;
constexpr uint32_t kRegion = 2 * kChunk + 688128;

inline LayoutManager* lm() { return LayoutManager::GetInstance(); }

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline ZoneTable::ZoneTableEntry entryOf(uint32_t zone)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    ZoneTable::ZoneTableEntry e;
    ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
    regiontest::check(ZoneManager::lookupWide(table, zone, e) == StatusCode::Success,
                      "lookup of " + std::to_string(zone));
    return e;
}

}  // namespace patchtest
