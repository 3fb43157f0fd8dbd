// The parse of host writes to the LUN's partition tables.

#include "reclaim/BitmapBlockUpdatesMonitor.h"

void BitmapBlockUpdatesMonitor::ParseBlock0Update(uint32_t, const uint64_t&, const unsigned char*, uint32_t,
                                                  IOTracker&)
{
}

void BitmapBlockUpdatesMonitor::ParseApmOrGptUpdate(uint32_t, const uint64_t&, const uint64_t&, const unsigned char*,
                                                    uint32_t, IOTracker&)
{
}

void BitmapBlockUpdatesMonitor::ParseLogicalMptUpdate(uint32_t, uint32_t, const uint64_t&, const unsigned char*,
                                                      uint32_t, IOTracker&)
{
}
