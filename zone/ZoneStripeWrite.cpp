// Stripe-line writes: one piece of zone data laid onto the zone's regions
// with its mirror copies or parity.

#include "zone/ZoneManager.h"

#include "buffers/DataWindow.h"
#include "util/IOTracker.h"

void ZoneManager::WriteRegionData(unsigned long, unsigned long, DataWindow&, IOTracker&, unsigned int& failures)
{
    failures += 100;
}

StatusCode ZoneManager::ReadPartialLine(DataWindow&, unsigned long, unsigned long, unsigned long,
                                        ZoneTable::ZoneTableEntry&, unsigned int, unsigned long, IOTracker&) const
{
    return StatusCode::InternalError;
}

StatusCode ZoneManager::ReadPartialLineDR(DataWindow&, unsigned long, unsigned long, unsigned long,
                                          ZoneTable::ZoneTableEntry&, unsigned int, unsigned long, IOTracker&) const
{
    return StatusCode::InternalError;
}
