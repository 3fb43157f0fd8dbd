// Placeholder of the zone relayout and the resync of a returning disk until
// LayoutManagerRelayout.cpp and LayoutManagerResync.cpp replace this file:
// a relayout or a resync changes nothing.

#include "zone/LayoutManager.h"

void LayoutManager::RelayoutZone(unsigned long&, bool, unsigned int, bool) {}

StatusCode LayoutManager::SwapZoneEntries(ZoneTable::ZoneTableEntry&, ZoneTable::ZoneTableEntry&)
{
    return StatusCode::InternalError;
}

void LayoutManager::ResyncZone(unsigned long, unsigned short, unsigned short, unsigned long) {}
