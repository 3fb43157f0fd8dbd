// The partitions of a LUN's tables and their volumes at pack load, and the
// placing of an NTFS or HFS+ volume's allocation bitmap.

#include "reclaim/BitmapBlockUpdatesMonitor.h"

#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/Mft.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/PartitionParsing.h"

using partitionparsing::FltHold;
using partitionparsing::trace;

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

// Places the bitmap in the locator table and gives the volume its update
// bitmap, or remaps the one it has. The container lock stays held until the
// table is updated so that no reader sees the partition between two maps.
template <class V>
BitmapBlockUpdatesMonitor::AbubStatus BitmapBlockUpdatesMonitor::SetBitmapLocation(uint32_t lun, uint32_t partition,
                                                                                   const V& volumeRecord,
                                                                                   IOTracker& iot)
{
    const uint64_t p = mPartitions->GetFirstBlockOfPartition(lun, partition);
    const uint32_t c = mFilesystems->GetNumBlocksInCluster(lun, partition);
    const LbaRangesList newList = volumeRecord.GetBlocksOfBitmap(c, p);

    LbaRangesList oldList;
    {
        FltHold hold(lun, FltHold::ContainerOnly);
        if (hold.flt == nullptr) {
            trace(csTraceAllError, "lun ", lun, ": no locator table, bitmap of partition ", partition,
                  " not placed\n");
            return NoNewAbub;
        }
        hold.flt->LockShared();
        oldList = hold.flt->FindLBAsByRoleAndPartitionNum(FltRecord::BitmapBlockRole, partition);
        hold.flt->LockRelease();
        if (newList == oldList) {
            trace(csTraceVrbmFlow, "no change in the bitmap\n");
            return NoNewAbub;
        }
        // An unreadable map keeps the last good one.
        if (newList.empty())
            return NoNewAbub;
        trace(csTraceVrbmFlow, "updating the FLT:\n", "cluster bitmap is at:\n");
        hold.flt->LockExclusive();
        hold.flt->RemoveByRoleAndPartition(FltRecord::BitmapBlockRole, partition);
        for (const LbaRange& r : newList) {
            trace(csTraceVrbmFlow, "LBA ", r.start, " numBlocks ", r.numBlocks, "\n");
            hold.flt->Add(FltRecord(r, partition, FltRecord::BitmapBlockRole));
        }
        hold.flt->LockRelease();
    }

    if (!oldList.empty()) {
        if (!mAbubs->HasAbubNoLock(lun, partition))
            return NoNewAbub;
        auto* cabub = dynamic_cast<Cabub*>(&mAbubs->GetAbub(lun, partition));
        if (cabub == nullptr) {
            // A FAT or Ext2/3 bitmap under the key: the volume changed kind
            // without its removal, and its bits cannot take a bitmap's map.
            trace(csTraceAllError, "lun ", lun, " partition ", partition,
                  ": update bitmap is not a bitmap file's, mapping left\n");
            return NoNewAbub;
        }
        trace(csTraceVrbmFlow, "updating the ABUB mapping\n");
        cabub->LockAndUpdateBlock2BitMapping(newList, iot);
        return AbubMappingUpdated;
    }
    trace(csTraceVrbmFlow, "creating new ABUB\n");
    const bool inAst = mAst->FindRange(lun, mAlignment->GetAdjustedLba(lun, p));
    return mAbubs->AddBbub(lun, partition, newList, inAst, iot) == 1 ? NewAbubCreated : NoNewAbub;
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
