// The pack load of each LUN's tables and volumes, the resynchronisation of
// its space tables, and the two steps of a LUN's deletion.

#include "reclaim/BitmapBlockUpdatesMonitor.h"

StatusCode BitmapBlockUpdatesMonitor::LoadLun(uint32_t) { return StatusCode::Success; }

StatusCode BitmapBlockUpdatesMonitor::LoadNullLun(uint32_t) { return StatusCode::Success; }

StatusCode BitmapBlockUpdatesMonitor::LoadMpt(uint32_t, const Mpt&, IOTracker&) { return StatusCode::Success; }

StatusCode BitmapBlockUpdatesMonitor::LoadLogicalMpt(uint32_t, uint32_t, const uint64_t&, const MptRecord&,
                                                     IOTracker&)
{
    return StatusCode::Success;
}

StatusCode BitmapBlockUpdatesMonitor::LoadGpt(uint32_t, const GptHeader&, IOTracker&) { return StatusCode::Success; }

StatusCode BitmapBlockUpdatesMonitor::LoadApm(uint32_t, const ApmRecord&, IOTracker&) { return StatusCode::Success; }

StatusCode BitmapBlockUpdatesMonitor::LoadFat32Partition(uint32_t, uint32_t, IOTracker&)
{
    return StatusCode::CS_HostMetadataNotFound;
}

StatusCode BitmapBlockUpdatesMonitor::LoadFat32PartitionBootSector(uint32_t, uint32_t, IOTracker&)
{
    return StatusCode::CS_HostMetadataNotFound;
}

StatusCode BitmapBlockUpdatesMonitor::LoadNtfsPartition(uint32_t, uint32_t, IOTracker&)
{
    return StatusCode::CS_HostMetadataNotFound;
}

StatusCode BitmapBlockUpdatesMonitor::LoadNtfsPartitionBootSector(uint32_t, uint32_t, IOTracker&)
{
    return StatusCode::CS_HostMetadataNotFound;
}

StatusCode BitmapBlockUpdatesMonitor::SynchroniseMetaData(uint32_t, IOTracker&) { return StatusCode::Success; }
