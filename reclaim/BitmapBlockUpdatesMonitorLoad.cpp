// The partitions of a LUN's tables and their volumes at pack load, and the
// placing of an NTFS or HFS+ volume's allocation bitmap.

#include "reclaim/BitmapBlockUpdatesMonitor.h"

#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/Mft.h"

template <class R>
BitmapBlockUpdatesMonitor::PartitionSupportStatus BitmapBlockUpdatesMonitor::LoadPartition(uint32_t, uint32_t,
                                                                                           const R&, IOTracker&, bool)
{
    return PartitionNotSupported;
}

template <class R>
StatusCode BitmapBlockUpdatesMonitor::LoadVolume(uint32_t, uint32_t, const R&, IOTracker&, bool)
{
    return StatusCode::CS_HostMetadataNotFound;
}

template <class R>
StatusCode BitmapBlockUpdatesMonitor::LoadHfsPlusVolumeHeader(uint32_t, uint32_t, const R&, IOTracker&, bool)
{
    return StatusCode::CS_HostMetadataNotFound;
}

template <class R>
StatusCode BitmapBlockUpdatesMonitor::LoadExt2SuperBlock(uint32_t, uint32_t, const R&, IOTracker&, bool)
{
    return StatusCode::CS_HostMetadataNotFound;
}

template <class V>
BitmapBlockUpdatesMonitor::AbubStatus BitmapBlockUpdatesMonitor::SetBitmapLocation(uint32_t, uint32_t, const V&,
                                                                                   IOTracker&)
{
    return NoNewAbub;
}

#define OVU_LOAD_INSTANCES(R)                                                                                      \
    template BitmapBlockUpdatesMonitor::PartitionSupportStatus BitmapBlockUpdatesMonitor::LoadPartition<R>(       \
        uint32_t, uint32_t, const R&, IOTracker&, bool);                                                           \
    template StatusCode BitmapBlockUpdatesMonitor::LoadVolume<R>(uint32_t, uint32_t, const R&, IOTracker&, bool); \
    template StatusCode BitmapBlockUpdatesMonitor::LoadHfsPlusVolumeHeader<R>(uint32_t, uint32_t, const R&,       \
                                                                              IOTracker&, bool);                   \
    template StatusCode BitmapBlockUpdatesMonitor::LoadExt2SuperBlock<R>(uint32_t, uint32_t, const R&, IOTracker&, \
                                                                         bool);
OVU_LOAD_INSTANCES(MptRecord)
OVU_LOAD_INSTANCES(GptRecord)
OVU_LOAD_INSTANCES(ApmRecord)
#undef OVU_LOAD_INSTANCES

template BitmapBlockUpdatesMonitor::AbubStatus BitmapBlockUpdatesMonitor::SetBitmapLocation<HfsPlusVolumeHeader>(
    uint32_t, uint32_t, const HfsPlusVolumeHeader&, IOTracker&);
template BitmapBlockUpdatesMonitor::AbubStatus BitmapBlockUpdatesMonitor::SetBitmapLocation<BitmapRecord>(
    uint32_t, uint32_t, const BitmapRecord&, IOTracker&);
