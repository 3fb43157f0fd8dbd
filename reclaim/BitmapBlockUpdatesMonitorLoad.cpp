// The partitions of a LUN's tables and their volumes at pack load, and the
// placing of an NTFS or HFS+ volume's allocation bitmap.

#include "reclaim/BitmapBlockUpdatesMonitor.h"

#include <cstring>
#include <list>
#include <type_traits>

#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/Ext2.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/Mft.h"
#include "hostfs/PartitionBootSector.h"
#include "hostfs/PartitionManager.h"
#include "include/AssertReport.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/PartitionParsing.h"

using partitionparsing::checkPartitionType;
using partitionparsing::FirstLba;
using partitionparsing::firstLbaOfPartition;
using partitionparsing::FltHold;
using partitionparsing::hex;
using partitionparsing::isMetaPartitionType;
using partitionparsing::post;
using partitionparsing::trace;
using partitionparsing::typeText;

namespace {

// The partition's first host LBA, under the locator-table locks for the
// lookup alone: they are never held across a read of the LUN.
template <class R>
bool firstLba(uint32_t lun, uint32_t partition, const R& record, bool logical, uint64_t& p)
{
    FltHold hold(lun, FltHold::Exclusive);
    return firstLbaOfPartition(hold.flt, lun, partition, record.GetFirstBlockOfPartition(), logical, p) ==
           FirstLba::Placeable;
}

// One 512-byte block of the LUN at a host LBA into the block type T.
template <class T>
StatusCode readBlock(uint32_t lun, uint64_t lba, T& block)
{
    static_assert(sizeof(T) == 512 && std::is_trivially_copyable_v<T>);
    return LuAccessor(lun).Read(DataBuffer{512, reinterpret_cast<uint8_t*>(&block)}, lba);
}

// Block P + 2 of the partition, where both the HFS+ header and the Ext2/3
// superblock lie, for the loader of `format`; `block` names it in the traces.
struct VolumeBlock
{
    const char* format;
    const char* reading;
    const char* block;
};
constexpr VolumeBlock kHfsHeader{"HFS+", "reading the volume header\n", "vol header"};
constexpr VolumeBlock kExt2SuperBlock{"Ext2/3", "reading the superblock\n", "superblock"};

template <class R, class T>
StatusCode readVolumeBlock(uint32_t lun, uint32_t partition, const R& record, bool logical, const VolumeBlock& v,
                           uint64_t& p, T& block)
{
    static_assert(HfsPlusVolumeHeader::BlockOffsetIntoVolume == Ext2SuperBlock::BlockOffsetIntoVolume);
    if (!firstLba(lun, partition, record, logical, p))
        return StatusCode::CS_HostMetadataNotFound;
    trace(csTraceVrbmFlow, v.format, " partition at lba ", p, " containing ", record.GetNumBlocksInPartition(),
          " blocks\n", v.reading);
    const StatusCode rc = readBlock(lun, p + Ext2SuperBlock::BlockOffsetIntoVolume, block);
    if (rc == StatusCode::Success)
        return rc;
    trace(csTraceAllError, "lun ", lun, ": read of ", v.block, " for partition ", partition, " failed. status code ",
          rc, "\n");
    return StatusCode::ReadError;
}

void traceMove(uint32_t lun, uint64_t first, uint64_t end)
{
    trace(csTraceVrbmFlow, "lun ", lun, " moving range from AST to DST: ", first, "-", end - 1, "\n");
}

}  // namespace

template <class R>
BitmapBlockUpdatesMonitor::PartitionSupportStatus BitmapBlockUpdatesMonitor::LoadPartition(uint32_t lun,
                                                                                           uint32_t partition,
                                                                                           const R& record,
                                                                                           IOTracker& iot,
                                                                                           bool logical)
{
    PartitionSupportStatus answer = PartitionNotSupported;
    uint64_t p = 0;
    const uint64_t n = record.GetNumBlocksInPartition();
    {
        FltHold hold(lun, FltHold::Exclusive);
        const FirstLba at =
            firstLbaOfPartition(hold.flt, lun, partition, record.GetFirstBlockOfPartition(), logical, p);
        if (at == FirstLba::Unknown)
            return PartitionNotSupported;
        if (at == FirstLba::Unplaceable)
            schemeLoadedInPart(lun, "a logical partition's extended boot record is not in the locator table");
        post("CS: ", typeText(record), " partition found: LUN ", lun, " at LBA ", hex(p), " blocks ", hex(n));
        const PartitionType t = record.GetPartitionType();
        trace(csTraceVrbmFlow, "adding partition at LBA ", p, " num blocks ", n, " type ", unsigned(t), "\n");
        checkPartitionType(t);
        // A partition whose records cannot be placed is not watched, and so
        // no volume is looked for in it either.
        if (at == FirstLba::Placeable && isMetaPartitionType(t) && hold.flt != nullptr &&
            partitionparsing::addVolumeRecords(*hold.flt, lun, partition, p))
            answer = PartitionSupported;
    }

    mAlignment->LoadLbaRange(lun, p, n);
    const uint64_t a = mAlignment->GetAdjustedLba(lun, p);
    const LbaRange s(a, n);
    DeallocatedSpaceTable* dst = mDsts->GetDeallocatedSpaceTable(lun);

    // What the AST holds across the partition's edges is stale: the pieces
    // outside it are deallocated, the piece inside belongs to the partition.
    std::list<LbaRange> removed;
    (void)mAst->RemoveMismatchingRanges(lun, s, removed, iot);
    for (const LbaRange& m : removed) {
        if (m.start < a) {
            traceMove(lun, m.start, a);
            if (dst != nullptr)
                dst->AddLbaRange(LbaRange(m.start, a - m.start), iot);
        }
        if (m.GetEnd() > s.GetEnd()) {
            traceMove(lun, s.GetEnd(), m.GetEnd());
            if (dst != nullptr)
                dst->AddLbaRange(LbaRange(s.GetEnd(), m.GetEnd() - s.GetEnd()), iot);
        }
    }

    const bool inAst = mAst->FindRange(lun, a);
    if (inAst) {
        trace(csTraceVrbmFlow, " LBA ", p, " found in ASB for lun ", lun, "\n");
        mAst->MarkRangeValid(lun, a, n);
    }
    // A partition re-made over space not yet reclaimed: its volume is
    // examined block by block once the host formats it.
    if (dst != nullptr && dst->RemoveLbaRange(s, iot) == 1 && !inAst) {
        trace(csTraceVrbmFlow, " LBA ", p, " found and removed from DST for lun ", lun, "\n");
        const StatusCode rc = mAst->AddRange(lun, a, n, iot);
        if (rc == StatusCode::Success)
            mAst->MarkRangeValid(lun, a, n);
        else
            trace(csTraceAllError, " error loading partition, trying to update ASB for lun ", lun, " code ", rc,
                  "\n");
    }
    return answer;
}

template <class R>
StatusCode BitmapBlockUpdatesMonitor::LoadVolume(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot,
                                                 bool logical)
{
    trace(csTraceVrbmFlow, "reading the partition boot sector\n");
    uint64_t p = 0;
    if (!firstLba(lun, partition, record, logical, p))
        return StatusCode::CS_HostMetadataNotFound;

    // Both boot-sector kinds are views of the same 512 bytes.
    NtfsPartitionBootSector bs;
    StatusCode rc = readBlock(lun, p, bs);
    if (rc != StatusCode::Success) {
        trace(csTraceAllError, "lun ", lun, " partition ", partition,
              ": read of boot block for partition failed. status code ", rc, "\n");
        return StatusCode::ReadError;
    }
    if (bs.IsOemLabelValid()) {
        trace(csTraceVrbmFlow, " volume looks like NTFS\n");
        return LoadNtfsPartition(lun, partition, iot);
    }
    Fat32PartitionBootSector fat;
    std::memcpy(fat.bytes, bs.bytes, sizeof fat.bytes);
    if (fat.IsFatTypeValid()) {
        trace(csTraceVrbmFlow, " volume looks like FAT32\n");
        return LoadFat32Partition(lun, partition, iot);
    }

    trace(csTraceVrbmFlow, "boot sector neither NTFS nor FAT32, trying the volume header\n");
    HfsPlusVolumeHeader header;
    rc = readBlock(lun, p + HfsPlusVolumeHeader::BlockOffsetIntoVolume, header);
    if (rc != StatusCode::Success) {
        trace(csTraceAllError, "lun ", lun, " partition ", partition,
              ": read of boot block for partition failed. status code ", rc, "\n");
        return StatusCode::ReadError;
    }
    if (header.IsFormatted()) {
        trace(csTraceVrbmFlow, " volume looks like HFS+\n");
        return LoadHfsPlusVolumeHeader(lun, partition, record, iot, logical);
    }
    Ext2SuperBlock sb;
    std::memcpy(sb.bytes, header.bytes, sizeof sb.bytes);
    if (sb.IsFormatted()) {
        trace(csTraceVrbmFlow, " volume looks like Ext2/3\n");
        return LoadExt2SuperBlock(lun, partition, record, iot, logical);
    }
    return StatusCode::CS_HostMetadataNotFound;
}

template <class R>
StatusCode BitmapBlockUpdatesMonitor::LoadHfsPlusVolumeHeader(uint32_t lun, uint32_t partition, const R& record,
                                                              IOTracker& iot, bool logical)
{
    uint64_t p = 0;
    HfsPlusVolumeHeader header;
    const StatusCode rc = readVolumeBlock(lun, partition, record, logical, kHfsHeader, p, header);
    if (rc != StatusCode::Success)
        return rc;
    // A header whose allocation block the parsers cannot divide by is no
    // volume: the partition stays watched for the host's next write of it.
    if (!header.IsVolume()) {
        trace(csTraceVrbmFlow, "volume header does not appear to be valid\n");
        return StatusCode::Success;
    }
    (void)mFilesystems->AddHfsPlusVolumeHeader(lun, partition, header);
    (void)SetBitmapLocation<HfsPlusVolumeHeader>(lun, partition, header, iot);
    post("CS: HFS+ volume found: lun ", lun, " lba ", hex(p));
    return StatusCode::Success;
}

template <class R>
StatusCode BitmapBlockUpdatesMonitor::LoadExt2SuperBlock(uint32_t lun, uint32_t partition, const R& record,
                                                         IOTracker& iot, bool logical)
{
    uint64_t p = 0;
    Ext2SuperBlock sb;
    const StatusCode rc = readVolumeBlock(lun, partition, record, logical, kExt2SuperBlock, p, sb);
    if (rc != StatusCode::Success)
        return rc;
    // A geometry the bitmap helpers would divide by zero with, or a volume
    // larger than its partition, is no volume.
    if (!sb.IsVolume() || !sb.FitsPartition(mPartitions->GetNumBlocksInPartition(lun, partition))) {
        trace(csTraceVrbmFlow, "superblock does not appear to be valid\n");
        return StatusCode::Success;
    }
    trace(csTraceVrbmFlow, "superblock looks good\n");
    (void)mFilesystems->AddExt2SuperBlock(lun, partition, p, sb);
    {
        FltHold hold(lun, FltHold::Exclusive);
        if (hold.flt != nullptr) {
            const auto volRecordIter = hold.flt->FindFirstByRoleAndPartitionNum(FltRecord::Ext2VolRole, partition);
            OVU_ASSERT(volRecordIter == hold.flt->End());
            const uint64_t g = sb.GetBlockOffsetOfGdt();
            const uint64_t v = sb.GetNumBlocksInVolume();
            if (v > g)
                hold.flt->Add(FltRecord(p + g, v - g, partition, FltRecord::Ext2VolRole));
        }
    }
    trace(csTraceVrbmFlow, "creating new ABUB\n");
    const bool inAst = mAst->FindRange(lun, mAlignment->GetAdjustedLba(lun, p));
    (void)mAbubs->AddEbub(lun, partition, uint32_t(sb.GetNumBlocksInBitmap()), inAst, iot);
    post("CS: Ext2/3 volume found: lun ", lun, " lba ", hex(p));
    return StatusCode::Success;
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
            return AbubUnchanged;
        }
        hold.flt->LockShared();
        oldList = hold.flt->FindLBAsByRoleAndPartitionNum(FltRecord::BitmapBlockRole, partition);
        hold.flt->LockRelease();
        if (newList == oldList) {
            trace(csTraceVrbmFlow, "no change in the bitmap\n");
            return AbubUnchanged;
        }
        // An unreadable map keeps the last good one.
        if (newList.empty())
            return AbubUnchanged;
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
            return AbubUnchanged;
        auto* cabub = dynamic_cast<Cabub*>(&mAbubs->GetAbub(lun, partition));
        if (cabub == nullptr) {
            // A FAT or Ext2/3 bitmap under the key: the volume changed kind
            // without its removal, and its bits cannot take a bitmap's map.
            trace(csTraceAllError, "lun ", lun, " partition ", partition,
                  ": update bitmap is not a bitmap file's, mapping left\n");
            return AbubUnchanged;
        }
        trace(csTraceVrbmFlow, "updating the ABUB mapping\n");
        cabub->LockAndUpdateBlock2BitMapping(newList, iot);
        return AbubRemapped;
    }
    trace(csTraceVrbmFlow, "creating new ABUB\n");
    const bool inAst = mAst->FindRange(lun, mAlignment->GetAdjustedLba(lun, p));
    return mAbubs->AddBbub(lun, partition, newList, inAst, iot) == 1 ? AbubCreated : AbubUnchanged;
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
