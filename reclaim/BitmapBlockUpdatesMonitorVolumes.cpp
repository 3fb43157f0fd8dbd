// The parse of host writes to the volumes' boot sectors, volume headers and
// NTFS $Bitmap records.

#include "reclaim/BitmapBlockUpdatesMonitor.h"

void BitmapBlockUpdatesMonitor::ParsePartitionBootSectorUpdate(uint32_t, uint32_t, const uint64_t&,
                                                               const unsigned char*, uint32_t, IOTracker&)
{
}

void BitmapBlockUpdatesMonitor::ParseVolumeHeaderUpdate(uint32_t, uint32_t, const uint64_t&, const unsigned char*,
                                                        uint32_t, IOTracker&)
{
}

void BitmapBlockUpdatesMonitor::ParseNtfsBitmapRecordUpdate(uint32_t, uint32_t, const uint64_t&,
                                                            const unsigned char*, uint32_t, IOTracker&)
{
}
