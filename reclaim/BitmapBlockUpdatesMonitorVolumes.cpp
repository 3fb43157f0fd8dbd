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

void BitmapBlockUpdatesMonitor::ParseFat32PartitionBootSectorUpdate(uint32_t, uint32_t, const uint64_t&,
                                                                    const Fat32PartitionBootSector&, IOTracker&)
{
}

void BitmapBlockUpdatesMonitor::ParseNtfsPartitionBootSectorUpdate(uint32_t, uint32_t, const uint64_t&,
                                                                   const NtfsPartitionBootSector&, IOTracker&)
{
}

void BitmapBlockUpdatesMonitor::ParseHfsPlusVolumeHeaderUpdate(uint32_t, uint32_t, const uint64_t&,
                                                               const HfsPlusVolumeHeader&, IOTracker&)
{
}

void BitmapBlockUpdatesMonitor::ParseExt2SuperBlockUpdate(uint32_t, uint32_t, const uint64_t&, const Ext2SuperBlock&,
                                                          IOTracker&)
{
}

BitmapBlockUpdatesMonitor::AbubStatus BitmapBlockUpdatesMonitor::SetFatLocation(uint32_t, uint32_t, const uint64_t&,
                                                                                const Fat32PartitionBootSector&,
                                                                                IOTracker&)
{
    return NoNewAbub;
}

void BitmapBlockUpdatesMonitor::SetNtfsBitmapRecordLocation(uint32_t, uint32_t, IOTracker&) {}

StatusCode BitmapBlockUpdatesMonitor::LoadNtfsBitmapRecord(uint32_t, uint32_t, IOTracker&)
{
    return StatusCode::Success;
}

void BitmapBlockUpdatesMonitor::RemoveVolume(uint32_t, uint32_t, const uint64_t&, const uint64_t&,
                                             FilesystemManager::FsFormat, IOTracker&)
{
}

void BitmapBlockUpdatesMonitor::ParseFatUpdate(uint32_t, uint32_t, const LbaRange&, DataWindow&, IOTracker&) {}

void BitmapBlockUpdatesMonitor::ParseBitmapUpdate(uint32_t, uint32_t, const LbaRange&, DataWindow&, IOTracker&) {}
