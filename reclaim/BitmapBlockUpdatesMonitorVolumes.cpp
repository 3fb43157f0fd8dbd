// The parse of host writes to the volumes' boot sectors, volume headers and
// NTFS $Bitmap records: a recognised volume is registered, its allocation map
// entered in the locator table and given an update bitmap; a volume that
// disappears is forgotten and its whole partition held as allocated.

#include <cstring>

#include "buffers/DataBuffer.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/Ext2.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/Mft.h"
#include "hostfs/PartitionBootSector.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/PartitionParsing.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

using partitionparsing::FltHold;
using partitionparsing::hex;
using partitionparsing::post;
using partitionparsing::trace;

namespace {

using Fs = FilesystemManager;

// The view types are 512 bytes read in place; a copy keeps them aligned and
// within the written bytes.
template <class V>
bool viewOf(const unsigned char* data, uint32_t length, V& view)
{
    // A null pointer or a write shorter than the view is refused and the view is left as it was; a
    // longer write is accepted and its leading bytes are used.
    if (data == nullptr || length < sizeof view.bytes)
        return false;
    std::memcpy(view.bytes, data, sizeof view.bytes);
    return true;
}

// The AST's and the update-bitmap container's extending locks, in that order,
// given back in reverse; they stay held for the transaction until it commits.
class AstAndAbubLocks
{
public:
    // The parsers below build this object after their last possible call of RemoveVolume, because
    // that method takes and gives back the same two locks itself.
    explicit AstAndAbubLocks(IOTracker& iot)
    {
        (void)AllocatedSpaceTable::GetInstance()->LockExtending(iot);
        AbubContainer::GetInstance()->LockExtending(iot);
    }
    ~AstAndAbubLocks()
    {
        AbubContainer::GetInstance()->LockReleaseExtending();
        AllocatedSpaceTable::GetInstance()->LockReleaseExtending();
    }
    // A copy would run the destructor a second time and give back locks that were taken once.
    AstAndAbubLocks(const AstAndAbubLocks&) = delete;
    AstAndAbubLocks& operator=(const AstAndAbubLocks&) = delete;
};

// The start of the partition's first record of the role; false when it has none.
bool firstRecordStart(uint32_t lun, uint32_t partition, FltRecord::Role role, uint64_t& start)
{
    // A shared hold is enough for reading. The start is copied out while the hold lasts, since the
    // iterator must not outlive it; on false the caller's value is left alone.
    FltHold hold(lun, FltHold::Shared);
    if (hold.flt == nullptr)
        return false;
    // The cast to const selects the lookup that yields a const_iterator, which suits a hold that
    // must not change the table.
    const Flt::const_iterator it = static_cast<const Flt*>(hold.flt)->FindFirstByRoleAndPartitionNum(role, partition);
    if (it == hold.flt->End())
        return false;
    start = it->lbaRange.start;
    return true;
}

// Enters the record as the partition's one record of its role: kept when one
// of the same range is there, put in place of one elsewhere.
void placeSoleRecord(uint32_t lun, const FltRecord& record, const char* name)
{
    // The exclusive hold spans lookup, removal and Add, so no other holder sees the partition
    // between its old record and its new one.
    FltHold hold(lun, FltHold::Exclusive);
    if (hold.flt == nullptr)
        return;
    const Flt::iterator it = hold.flt->FindFirstByRoleAndPartitionNum(record.role, record.partitionNum);
    if (it != hold.flt->End()) {
        // An unchanged location, as when the host rewrites the same boot sector, leaves the table
        // untouched.
        if (it->lbaRange == record.lbaRange)
            return;
        trace(csTraceAllError, name, " lun ", lun, " partition ", record.partitionNum, " ", record.role,
              " record moves from LBA ", it->lbaRange.start, " to ", record.lbaRange.start, "\n");
        // The removal has to follow the trace above, which still reads the old range through the
        // iterator.
        hold.flt->RemoveByRoleAndPartition(record.role, record.partitionNum);
    }
    hold.flt->Add(record);
}

// The written piece of an allocation map is flagged in the volume's update
// bitmap; a volume without one is left alone.
void flagMapUpdate(const char* name, uint32_t lun, uint32_t partition, const LbaRange& range, IOTracker& iot)
{
    trace(csTraceVrblFlow, name, " lun ", lun, " partition ", partition, " ", "LBAs ", range.start, "-",
          range.GetEnd(), "\n");
    // HasAbubNoLock takes no lock of its own, so the lock is taken before the test and kept until
    // the flags are set; the bitmap that was found is then still there when it is used.
    AbubContainer* abubs = AbubContainer::GetInstance();
    abubs->LockExtending(iot);
    if (abubs->HasAbubNoLock(lun, partition))
        abubs->GetAbub(lun, partition).FlagUpdatesAtLbaRange(range, iot);
    abubs->LockReleaseExtending();
}

// The $Bitmap record is watched over the block its parser reads: a write of
// that block alone is parsed.
constexpr uint64_t BitmapRecordBlocks = sizeof(BitmapRecord) / 512;

}  // namespace

// The choice rests on what the sector looks like now and which format was recorded before. A
// recognised sector of another format removes the old volume first; one of the same format goes
// straight to its parser, which finds out itself whether the volume has moved. An unrecognised
// sector ends a recorded NTFS or FAT32 volume.
void BitmapBlockUpdatesMonitor::ParsePartitionBootSectorUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                                               const unsigned char* data, uint32_t length,
                                                               IOTracker& iot)
{
    trace(csTraceVrblFlow, "ParsePartitionBootSectorUpdate", " lun ", lun, " partition ", partition, " ", "\n");
    // The same 512 bytes are copied into both views, as either test may have to be run on them.
    NtfsPartitionBootSector ntfs;
    Fat32PartitionBootSector fat;
    if (!viewOf(data, length, ntfs) || !viewOf(data, length, fat))
        return;
    // Read before anything is removed: RemoveVolume deletes the registration, and f then still
    // tells which format was there.
    const Fs::FsFormat f = mFilesystems->GetVolumeFormat(lun, partition);
    // The partition size decides whether a FAT32 sector is accepted. One that does not fit falls
    // through to the later branches, where it ends a recorded FAT32 or NTFS volume.
    const uint64_t numBlocks = mPartitions->GetNumBlocksInPartition(lun, partition);
    // NTFS first: a sector that passes both tests is NTFS.
    if (ntfs.IsFormatted()) {
        // Example: with Ext2 recorded, an NTFS sector first removes the Ext2 volume with its
        // update bitmap and is then parsed as a new volume; with NTFS recorded, nothing is removed
        // at this point.
        if (f != Fs::FsFormat_None && f != Fs::FsFormat_Ntfs)
            RemoveVolume(lun, partition, lba, numBlocks, f, iot);
        ParseNtfsPartitionBootSectorUpdate(lun, partition, lba, ntfs, iot);
    } else if (fat.IsVolume() && fat.FitsPartition(numBlocks)) {
        if (f != Fs::FsFormat_None && f != Fs::FsFormat_Fat32)
            RemoveVolume(lun, partition, lba, numBlocks, f, iot);
        ParseFat32PartitionBootSectorUpdate(lun, partition, lba, fat, iot);
    } else if (f == Fs::FsFormat_Fat32 || f == Fs::FsFormat_Ntfs) {
        // A recorded HFS+ or Ext2 volume does not come here: those are recognised by their header
        // block, which ParseVolumeHeaderUpdate judges.
        trace(csTraceVrblFlow, "boot sector update not formatted but ", f, " previously present\n");
        RemoveVolume(lun, partition, lba, numBlocks, f, iot);
    } else {
        trace(csTraceVrblFlow, "boot sector update is not NTFS or FAT32, ignoring\n");
    }
}

// Works in two steps: a volume whose FAT has moved is removed, then the sector is registered and
// SetFatLocation enters the FAT. After a removal SetFatLocation finds no old record and so makes a
// new bitmap instead of remapping one.
void BitmapBlockUpdatesMonitor::ParseFat32PartitionBootSectorUpdate(uint32_t lun, uint32_t partition,
                                                                    const uint64_t& lba,
                                                                    const Fat32PartitionBootSector& bs,
                                                                    IOTracker& iot)
{
    trace(csTraceVrblFlow, "ParseFat32PartitionBootSectorUpdate", " lun ", lun, " partition ", partition, " ", "\n");
    const uint64_t fat0 = bs.GetFirstLbaOfFat(lba, 0);
    // The second FAT's place is worked out for the trace; the comparison below uses the first FAT.
    const uint64_t fat1 = bs.GetFirstLbaOfFat(lba, 1);
    trace(csTraceVrblFlow, "num FATs ", unsigned(bs.GetNumFats()), " first LBA of FAT 0 ", hex(fat0), " (", fat0,
          ")", " first LBA of FAT 1 ", hex(fat1), " (", fat1, ")", " num blocks in FAT ", bs.GetNumBlocksPerFat(),
          "\n");
    // A reformat that moves the watched FAT starts the volume afresh: its
    // update bitmap described the old FAT.
    uint64_t watched = 0;
    if (mFilesystems->GetVolumeFormat(lun, partition) == Fs::FsFormat_Fat32) {
        // A list of one range, so that it can be compared as a whole with what the lookup returns.
        // A FAT of another length at the same LBA differs too and counts as moved.
        const LbaRangesList now(1, LbaRange(fat0, bs.GetNumBlocksPerFat()));
        LbaRangesList old;
        {
            // The inner block ends the shared hold before RemoveVolume asks for an exclusive one
            // on the same LUN.
            FltHold hold(lun, FltHold::Shared);
            if (hold.flt != nullptr)
                old = hold.flt->FindLBAsByRoleAndPartitionNum(FltRecord::PrimaryFatRole, partition);
        }
        // An empty list means that no FAT was entered for the partition, so there is no old bitmap
        // to drop.
        if (!old.empty() && old != now) {
            watched = old.begin()->start;
            trace(csTraceVrblFlow, "FAT moved from LBA ", watched, ", volume registered afresh\n");
            RemoveVolume(lun, partition, lba, mPartitions->GetNumBlocksInPartition(lun, partition),
                         Fs::FsFormat_Fat32, iot);
        }
    }
    // A refused sector ends the parse before a locator record or a bitmap is made for it.
    if (!mFilesystems->AddFat32PartitionBootSector(lun, partition, bs))
        return;
    AstAndAbubLocks locks(iot);
    // Posted for a new bitmap only: a rewrite of the same boot sector comes back as AbubUnchanged
    // and stays quiet.
    if (SetFatLocation(lun, partition, lba, bs, iot) == AbubCreated)
        post("CS: FAT32 volume created: lun ", lun, " lba ", hex(lba));
}

// The caller must hold the ABUB lock, as HasAbubNoLock does not take it. The result is
// AbubUnchanged when the FAT is where it was, AbubRemapped when an existing bitmap was kept for
// the new range, and AbubCreated when AddFcub made one.
BitmapBlockUpdatesMonitor::AbubStatus BitmapBlockUpdatesMonitor::SetFatLocation(uint32_t lun, uint32_t partition,
                                                                                const uint64_t& partitionStart,
                                                                                const Fat32PartitionBootSector& bs,
                                                                                IOTracker& iot)
{
    const LbaRange fat(bs.GetFirstLbaOfFat(partitionStart, 0), bs.GetNumBlocksPerFat());
    const LbaRangesList now(1, fat);
    LbaRangesList old;
    {
        // The list is copied out under a short shared hold, because placeSoleRecord takes the
        // exclusive hold further down.
        FltHold hold(lun, FltHold::Shared);
        if (hold.flt != nullptr)
            old = hold.flt->FindLBAsByRoleAndPartitionNum(FltRecord::PrimaryFatRole, partition);
    }
    if (old == now) {
        trace(csTraceVrblFlow, "SetFatLocation", " lun ", lun, " partition ", partition, " ",
              "no change in FAT location, no action required\n");
        return AbubUnchanged;
    }
    // Only the first FAT is watched.
    placeSoleRecord(lun, FltRecord(fat, partition, FltRecord::PrimaryFatRole), "SetFatLocation");
    // The partition already had a FAT record elsewhere, so its bitmap is kept and pointed at the
    // new range; without a bitmap there is nothing to remap.
    if (!old.empty()) {
        if (!mAbubs->HasAbubNoLock(lun, partition))
            return AbubUnchanged;
        trace(csTraceVrbmFlow, "SetFatLocation", " lun ", lun, " partition ", partition, " ",
              "updating the ABUB mapping\n");
        // For a bitmap that is not a Cabub the cast gives null and the mapping step is skipped.
        if (Cabub* cabub = dynamic_cast<Cabub*>(&mAbubs->GetAbub(lun, partition)))
            cabub->LockAndUpdateBlock2BitMapping(now, iot);
        return AbubRemapped;
    }
    trace(csTraceVrbmFlow, "SetFatLocation", " lun ", lun, " partition ", partition, " ", "creating new ABUB\n");
    // The AST is addressed by adjusted LBAs, here and in RemoveVolume, so the partition start is
    // converted before its range is looked up.
    const uint64_t a = mAlignment->GetAdjustedLba(lun, partitionStart);
    // A result other than 1 is reported as AbubUnchanged, so that the caller posts no creation.
    return mAbubs->AddFcub(lun, partition, now, bs.GetNumBlocksPerCluster(), mAst->FindRange(lun, a), iot) == 1
               ? AbubCreated
               : AbubUnchanged;
}

// The boot sector tells where the master file table is, not where the allocation map is. So the
// $Bitmap record is first put under watch and then read; the update bitmap is made from it now, or
// later by ParseNtfsBitmapRecordUpdate when the host writes the record.
void BitmapBlockUpdatesMonitor::ParseNtfsPartitionBootSectorUpdate(uint32_t lun, uint32_t partition,
                                                                   const uint64_t& lba,
                                                                   const NtfsPartitionBootSector& bs, IOTracker& iot)
{
    trace(csTraceVrblFlow, "ParseNtfsPartitionBootSectorUpdate", " lun ", lun, " partition ", partition, " ", "\n");
    trace(csTraceVrblFlow, "lun ", lun, " partition ", partition, " incoming partition boot sector format looks ok\n");
    // A reformat that moves the master file table starts the volume afresh:
    // its update bitmap described the old $Bitmap.
    uint64_t watched = 0;
    // The order of the tests matters: firstRecordStart fills watched, which the last comparison
    // reads. With lba 2048 and an MFT offset of 6291456 the table starts at 6293504, and the place
    // of the record is derived from that.
    if (mFilesystems->GetVolumeFormat(lun, partition) == Fs::FsFormat_Ntfs &&
        firstRecordStart(lun, partition, FltRecord::BitmapRecordRole, watched) &&
        watched != Mft::GetStartingBlockOfBitmapRecord(lba + bs.GetStartingBlockForMFT())) {
        trace(csTraceVrblFlow, "MFT moved, $Bitmap record was at LBA ", watched, ", volume registered afresh\n");
        RemoveVolume(lun, partition, lba, mPartitions->GetNumBlocksInPartition(lun, partition), Fs::FsFormat_Ntfs,
                     iot);
    }
    // Registration comes first, because the next two steps ask mFilesystems for the MFT offset
    // instead of taking it from the sector.
    if (!mFilesystems->AddNtfsPartitionBootSector(lun, partition, bs))
        return;
    // The record is watched before it is read, so a host write of it is recognised even when the
    // load below finds nothing usable.
    SetNtfsBitmapRecordLocation(lun, partition, iot);
    AstAndAbubLocks locks(iot);
    // A record not read, or not yet written, is parsed when the host writes it.
    (void)LoadNtfsBitmapRecord(lun, partition, iot);
}

void BitmapBlockUpdatesMonitor::SetNtfsBitmapRecordLocation(uint32_t lun, uint32_t partition, IOTracker&)
{
    // The MFT offset counts from the partition start; adding the partition's first block gives an
    // LBA on the LUN.
    const uint64_t mft =
        mPartitions->GetFirstBlockOfPartition(lun, partition) + mFilesystems->GetBlockOffsetOfMft(lun, partition);
    const uint64_t r = Mft::GetStartingBlockOfBitmapRecord(mft);
    trace(csTraceVrbmFlow, "SetNtfsBitmapRecordLocation", " lun ", lun, " partition ", partition, " ",
          "MFT begins at LBA ", mft, " and the bitmap record starts at ", r, "\n");
    // Called again for the same MFT place this changes nothing; for another place the old record
    // is replaced.
    placeSoleRecord(lun, FltRecord(r, BitmapRecordBlocks, partition, FltRecord::BitmapRecordRole),
                    "SetNtfsBitmapRecordLocation");
}

// Runs under the AST and ABUB locks of its caller, as the other calls of SetBitmapLocation do. The
// record has to be read from the LUN because the write being parsed is the boot sector, not the
// record.
StatusCode BitmapBlockUpdatesMonitor::LoadNtfsBitmapRecord(uint32_t lun, uint32_t partition, IOTracker& iot)
{
    const uint64_t ps = mPartitions->GetFirstBlockOfPartition(lun, partition);
    const uint64_t r = Mft::GetStartingBlockOfBitmapRecord(ps + mFilesystems->GetBlockOffsetOfMft(lun, partition));
    BitmapRecord record;
    const StatusCode rc = readLunDuringParse(lun, r, record.bytes, uint32_t(sizeof record.bytes));
    if (rc != StatusCode::Success) {
        trace(csTraceAllError, "BitmapBlockUpdatesMonitor.cpp", ":", "LoadNtfsBitmapRecord", " lun ", lun,
              " partition ", partition, " ", ": read of bitmap record block failed. status code ", rc, "\n");
        // The caller gets ReadError for whatever code the read gave; the code itself goes to the
        // trace.
        return StatusCode::ReadError;
    }
    // A record without the magic is no error: after a format the boot sector can be written before
    // the record. Success is returned and no bitmap is made yet.
    if (!record.IsBitmapRecord()) {
        trace(csTraceVrbmFlow, "LoadNtfsBitmapRecord", " lun ", lun, " partition ", partition, " ",
              "bitmap record magic is not present\n");
        return StatusCode::Success;
    }
    trace(csTraceVrblFlow, "$bitmap record magic is present (on disk)\n");
    const AbubStatus s = SetBitmapLocation<BitmapRecord>(lun, partition, record, iot);
    // While a disk pack loads, the volume counts as found whatever SetBitmapLocation returned; at
    // other times a notice goes out for a new bitmap only.
    if (IsLoadingDiskPack())
        post("CS: NTFS volume found: lun ", lun, " lba ", hex(ps));
    else if (s == AbubCreated)
        post("CS: NTFS volume created: lun ", lun, " lba ", hex(ps));
    return StatusCode::Success;
}

void BitmapBlockUpdatesMonitor::ParseNtfsBitmapRecordUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                                            const unsigned char* data, uint32_t length,
                                                            IOTracker& iot)
{
    BitmapRecord record;
    // A short write or one without the magic changes nothing: unlike an unrecognised boot sector,
    // it does not remove the volume.
    if (!viewOf(data, length, record) || !record.IsBitmapRecord()) {
        trace(csTraceVrblFlow, "ParseNtfsBitmapRecordUpdate", " lun ", lun, " partition ", partition, " ",
              "bitmap record is blank or otherwise incomplete, ignoring\n");
        return;
    }
    trace(csTraceVrblFlow, "incoming $bitmap format looks ok\n");
    // Taken after the checks, so that an ignored write does not wait for the locks.
    AstAndAbubLocks locks(iot);
    if (SetBitmapLocation<BitmapRecord>(lun, partition, record, iot) == AbubCreated)
        post("CS: NTFS volume created: lun ", lun, " lba ", hex(lba));
}

// The counterpart of ParsePartitionBootSectorUpdate for the two formats known by their header
// block. HFS+ is tested first, so a block that passes both tests is HFS+.
void BitmapBlockUpdatesMonitor::ParseVolumeHeaderUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                                        const unsigned char* data, uint32_t length, IOTracker& iot)
{
    HfsPlusVolumeHeader hfs;
    Ext2SuperBlock ext2;
    if (!viewOf(data, length, hfs) || !viewOf(data, length, ext2))
        return;
    const Fs::FsFormat f = mFilesystems->GetVolumeFormat(lun, partition);
    // RemoveVolume wants the partition start, not the header's LBA: a header at 2050 gives 2048.
    // One offset serves both formats, as the HFS+ header and the Ext2 superblock both lie 1024
    // bytes into the volume.
    const uint64_t ps = lba - HfsPlusVolumeHeader::BlockOffsetIntoVolume;
    const uint64_t numBlocks = mPartitions->GetNumBlocksInPartition(lun, partition);
    if (hfs.IsVolume()) {
        if (f != Fs::FsFormat_None && f != Fs::FsFormat_HfsPlus)
            RemoveVolume(lun, partition, ps, numBlocks, f, iot);
        ParseHfsPlusVolumeHeaderUpdate(lun, partition, lba, hfs, iot);
    } else if (ext2.IsVolume() && ext2.FitsPartition(numBlocks)) {
        if (f != Fs::FsFormat_None && f != Fs::FsFormat_Ext2)
            RemoveVolume(lun, partition, ps, numBlocks, f, iot);
        ParseExt2SuperBlockUpdate(lun, partition, lba, ext2, iot);
    } else if (f == Fs::FsFormat_HfsPlus || f == Fs::FsFormat_Ext2) {
        // A recorded NTFS or FAT32 volume is not ended by an unrecognised header block; its boot
        // sector decides about it.
        trace(csTraceVrblFlow, "vol header update not formatted but ", f, " previously present\n");
        RemoveVolume(lun, partition, ps, numBlocks, f, iot);
    } else {
        trace(csTraceVrblFlow, "vol header update not formatted and no format already known - ignoring\n");
    }
}

// The header itself is handed to SetBitmapLocation, so no second record has to be watched and read
// first, as NTFS needs.
void BitmapBlockUpdatesMonitor::ParseHfsPlusVolumeHeaderUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                                               const HfsPlusVolumeHeader& header, IOTracker& iot)
{
    trace(csTraceVrblFlow, "incoming hfs+ header\n");
    if (!mFilesystems->AddHfsPlusVolumeHeader(lun, partition, header))
        return;
    AstAndAbubLocks locks(iot);
    if (SetBitmapLocation<HfsPlusVolumeHeader>(lun, partition, header, iot) == AbubCreated)
        post("CS: HFS+ volume created: lun ", lun, " lba ", hex(lba - HfsPlusVolumeHeader::BlockOffsetIntoVolume));
}

// Instead of one allocation map, the stretch from the group descriptors to the end of the volume
// is watched under a single record, and the update bitmap is sized by the blocks in a group's
// bitmap.
void BitmapBlockUpdatesMonitor::ParseExt2SuperBlockUpdate(uint32_t lun, uint32_t partition, const uint64_t& lba,
                                                          const Ext2SuperBlock& sb, IOTracker& iot)
{
    trace(csTraceVrblFlow, "looks like an Ext2/3 superblock\n");
    const uint64_t ps = lba - Ext2SuperBlock::BlockOffsetIntoVolume;
    const uint64_t g = sb.GetBlockOffsetOfGdt();
    // A reformat that moves the group descriptors starts the volume afresh:
    // its locator and update bitmap described the old groups.
    uint64_t watched = 0;
    // The watched record starts at the group descriptors, so its start is compared with ps + g:
    // with ps 2048 and g 8 that is 2056, and another value means a new layout.
    if (mFilesystems->GetVolumeFormat(lun, partition) == Fs::FsFormat_Ext2 &&
        firstRecordStart(lun, partition, FltRecord::Ext2VolRole, watched) && watched != ps + g) {
        trace(csTraceVrblFlow, "group descriptors moved from LBA ", watched, ", volume registered afresh\n");
        RemoveVolume(lun, partition, ps, mPartitions->GetNumBlocksInPartition(lun, partition), Fs::FsFormat_Ext2,
                     iot);
    }
    // The group descriptors may come in this very write.
    const auto read = [this](uint32_t l, uint64_t at, uint8_t* d, uint32_t n) {
        return readLunDuringParse(l, at, d, n);
    };
    // The read function lets the registration fetch the descriptors through readLunDuringParse.
    // When it refuses the superblock, neither the record nor the bitmap is made.
    if (!mFilesystems->AddExt2SuperBlock(lun, partition, ps, sb, read))
        return;
    {
        // Lookup and Add share one exclusive hold, so the record cannot be entered twice. The
        // block ends the hold before the AST and ABUB locks are taken.
        FltHold hold(lun, FltHold::Exclusive);
        if (hold.flt != nullptr &&
            hold.flt->FindFirstByRoleAndPartitionNum(FltRecord::Ext2VolRole, partition) == hold.flt->End()) {
            const uint64_t blocks = sb.GetNumBlocksInVolume();
            // With 1000000 blocks, g 8 and ps 2048 the record starts at 2056 and is 999992 blocks
            // long. Without the test the unsigned difference would wrap for a volume no longer
            // than g.
            if (blocks > g)
                hold.flt->Add(FltRecord(ps + g, blocks - g, partition, FltRecord::Ext2VolRole));
            else
                trace(csTraceAllError, "ParseExt2SuperBlockUpdate", " lun ", lun, " partition ", partition, " ",
                      "volume ends at its group descriptors, nothing to watch\n");
        }
    }
    AstAndAbubLocks locks(iot);
    const uint32_t bitmapBlocks = uint32_t(sb.GetNumBlocksInBitmap());
    if (!mAbubs->HasAbubNoLock(lun, partition)) {
        trace(csTraceVrbmFlow, "ParseExt2SuperBlockUpdate", " lun ", lun, " partition ", partition, " ",
              "creating new ABUB\n");
        const uint64_t a = mAlignment->GetAdjustedLba(lun, ps);
        (void)mAbubs->AddEbub(lun, partition, bitmapBlocks, mAst->FindRange(lun, a), iot);
        // Posted whether or not the store took the bitmap.
        post("CS: Ext2/3 volume created: lun ", lun, " lba ", hex(ps));
    } else {
        trace(csTraceVrbmFlow, "ParseExt2SuperBlockUpdate", " lun ", lun, " partition ", partition, " ",
              "updating the ABUB mapping\n");
        // A rewritten superblock keeps the bitmap it has and passes on the bitmap size; a bitmap
        // that is not an Ebub is passed over.
        if (Ebub* ebub = dynamic_cast<Ebub*>(&mAbubs->GetAbub(lun, partition)))
            ebub->LockAndUpdate(bitmapBlocks, iot);
    }
}

// Takes the locator hold, the AST lock and the ABUB lock one after another, giving back each
// before the next. The format comes from the caller because the registration is already deleted
// when the notice is posted.
void BitmapBlockUpdatesMonitor::RemoveVolume(uint32_t lun, uint32_t partition, const uint64_t& partitionStart,
                                             const uint64_t& numBlocks, FilesystemManager::FsFormat format,
                                             IOTracker& iot)
{
    const uint64_t ps = partitionStart;
    trace(csTraceVrbmFlow, "RemoveVolume", " lun ", lun, " partition ", partition, " ", "\n");
    trace(csTraceVrblFlow, "removing ", format, " filesystem at LBA ", ps, " (", hex(ps), ") num blocks ",
          hex(numBlocks), " (", numBlocks, ")", "\n");
    {
        // The partition is watched again for whatever volume comes next.
        FltHold hold(lun, FltHold::Exclusive);
        // Without a locator table for the LUN the remaining steps still run.
        if (hold.flt != nullptr) {
            hold.flt->RemoveByPartition(partition, false);
            // A new volume can show itself in two places, so both are watched, one block each:
            // with ps 2048, block 2048 for NTFS and FAT32 and block 2050 for HFS+ and Ext2.
            hold.flt->Add(FltRecord(ps, 1, partition, FltRecord::PartitionBootSectorRole));
            hold.flt->Add(FltRecord(ps + 2, 1, partition, FltRecord::VolumeHeaderRole));
        }
    }
    // Held as allocated until the next resynchronisation: nothing tells what
    // the host still keeps there.
    (void)mAst->LockExtending(iot);
    (void)mAst->AddRange(lun, mAlignment->GetAdjustedLba(lun, ps), numBlocks, iot);
    mAst->LockReleaseExtending();

    mAbubs->LockExtending(iot);
    // Bitmap and registration go under one hold of the ABUB lock, so another holder of it does not
    // find one without the other.
    mAbubs->RemoveAbub(lun, partition, iot);
    mFilesystems->Remove(lun, partition);
    post("CS: ", format, " volume deleted: lun ", lun, " start ", hex(ps));
    mAbubs->LockReleaseExtending();
}

// The data window is not used: the written range alone tells which part of the map to flag, and
// the old and new contents are not compared here.
void BitmapBlockUpdatesMonitor::ParseFatUpdate(uint32_t lun, uint32_t partition, const LbaRange& range, DataWindow&,
                                               IOTracker& iot)
{
    flagMapUpdate("ParseFatUpdate", lun, partition, range, iot);
}

void BitmapBlockUpdatesMonitor::ParseBitmapUpdate(uint32_t lun, uint32_t partition, const LbaRange& range,
                                                  DataWindow&, IOTracker& iot)
{
    flagMapUpdate("ParseBitmapUpdate", lun, partition, range, iot);
}
