// The pack load of each LUN's tables and volumes, the resynchronisation of
// its space tables, and the two steps of a LUN's deletion.
//
// The load runs before any host I/O, on the loading thread alone: it takes
// no serialising lock, only the space tables' extending locks under its
// transaction.

#include <cstring>
#include <list>
#include <set>

#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionBootSector.h"
#include "hostfs/PartitionManager.h"
#include "include/AssertReport.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/PartitionParsing.h"
#include "util/IOTracker.h"

using partitionparsing::FltHold;
using partitionparsing::hex;
using partitionparsing::lunsWithBigBlocks;
using partitionparsing::post;
using partitionparsing::SharedStructureLocks;
using partitionparsing::trace;

namespace {

// Length of each block read here and the unit in which a device descriptor's block size is judged;
// the sector types passed to readBlock must be exactly this long.
constexpr uint32_t kSector = 512;

// One block of the LUN at the host's LBA, as the host sees it.
template <class T>
StatusCode readBlock(uint32_t lun, uint64_t lba, T& into)
{
    // The read below writes kSector bytes over the object whatever T is, so a shorter T would be
    // overrun and a longer one left partly unset.
    static_assert(sizeof(T) == kSector);
    return LuAccessor(lun).Read(DataBuffer{kSector, reinterpret_cast<uint8_t*>(&into)}, lba);
}

// A partition that holds no recognised volume is an ordinary result of a load, so the not-found
// status must not count as an error; otherwise one unformatted partition would make
// loadLunUnderLocks return before the space tables are resynchronised.
bool isFailure(StatusCode s) { return s != StatusCode::Success && s != StatusCode::CS_HostMetadataNotFound; }

// An entry must pass all three tests to be loaded as a partition. LoadApm still records a
// formatted entry that fails them in the partition model, and skips only its partition and volume
// load.
bool isApmPartition(const ApmRecord& r) { return r.IsValidEntry() && !r.IsFreeSpace() && !r.HasApmFormat(); }

}  // namespace

// ---- one LUN ----

StatusCode BitmapBlockUpdatesMonitor::LoadNullLun(uint32_t lun)
{
    // Gives the LUN its locator table and deallocated space table without reading a block from it.
    // No scheme is looked for and nothing is resynchronised, and the result is Success whatever
    // the commit returns.
    trace(csTraceVrbmFlow, "LoadNullLun", " lun ", lun, "\n");
    IOTracker iot(IOTracker::READ_ONLY);
    mFlts->LockAndAddFlt(lun);
    mDsts->LockAndAddDeallocatedSpaceTable(lun, iot);
    (void)iot.commit();
    return StatusCode::Success;
}

// Adds the two per-LUN tables first, because loadLunUnderLocks looks the deallocated space table
// up to lock it and the scheme loaders put their records in the locator table. The committer is
// declared after the tracker, so it is destroyed before it.
StatusCode BitmapBlockUpdatesMonitor::LoadLun(uint32_t lun)
{
    // The flag belongs to the LUN being loaded: schemeLoadedInPart clears it and
    // SynchroniseMetaData reads it. Without this reset, one LUN loaded in part would stop the
    // clean-up of each LUN loaded after it.
    mSchemeLoadedWhole = true;
    IOTracker iot(IOTracker::READ_ONLY);
    IOTrackerCommitter committer(iot);
    mFlts->LockAndAddFlt(lun);
    mDsts->LockAndAddDeallocatedSpaceTable(lun, iot);
    // The shared locks are released when this call returns, so the fallback below runs without
    // them. On success SynchroniseMetaData has already kept the unclaimed alignment ranges, which
    // is why only the failing path does it here.
    const StatusCode s = loadLunUnderLocks(lun, iot);
    // A LUN that did not load keeps the adjustments its data was written under.
    if (s != StatusCode::Success)
        keepUnclaimedAlignment(lun);
    return s;
}

// Decides the scheme from block 0 first and block 1 second. An MBR with ordinary partitions
// settles it at once; an empty MBR or one naming a GPT falls through, as the real map may be in
// block 1. A failed read or failed scheme load returns before SynchroniseMetaData, so no allocated
// range is dropped on the strength of a table that was not fully read.
StatusCode BitmapBlockUpdatesMonitor::loadLunUnderLocks(uint32_t lun, IOTracker& iot)
{
    SharedStructureLocks locks(lun, iot);
    // The loaders below add a scheme to the model and do not replace one, so the LUN must come
    // here without any.
    OVU_ASSERT(mPartitions->GetPartitionScheme(lun) == PartitionScheme_NoScheme);

    trace(csTraceVrbmFlow, "loading block 0 of lun ", lun, " to check for MBR\n");
    MasterBootRecord mbr;
    StatusCode rc = readBlock(lun, 0, mbr);
    if (rc != StatusCode::Success) {
        trace(csTraceAllError, "LoadLun", " lun ", lun, " ", ": read of LBA 0 failed. status code ", rc, "\n");
        return StatusCode::ReadError;
    }
    bool mbrSeen = false;
    bool mbrNamesGpt = false;
    if (mbr.IsFormatted()) {
        const Mpt& mpt = mbr.GetMpt();
        if (mpt.GetNumPartitions() == 0) {
            post("CS: MBR with no partitions found on LUN ", lun);
            mbrSeen = true;
        } else if (mpt.HasGptPartition()) {
            trace(csTraceVrbmFlow, "block 0 is an MBR with partitions\n");
            post("CS: MBR with GPT partition found on LUN ", lun);
            mbrSeen = true;
            mbrNamesGpt = true;
        } else {
            trace(csTraceVrbmFlow, "block 0 is an MBR with partitions\n");
            const StatusCode s = LoadMpt(lun, mpt, iot);
            if (s != StatusCode::Success)
                return s;
            (void)SynchroniseMetaData(lun, iot);
            return StatusCode::Success;
        }
    }
    // Block 0 is already in memory, so the same bytes are viewed as a device descriptor without a
    // second read. A descriptor with 512-byte blocks goes on to block 1 below; one with 2048-byte
    // blocks, for example, ends the load here.
    AppleDeviceDescriptor descriptor;
    std::memcpy(static_cast<void*>(&descriptor), &mbr, sizeof descriptor);
    if (descriptor.IsFormatted() && descriptor.GetBlockSize() > kSector) {
        const uint32_t size = descriptor.GetBlockSize();
        ClusterScavenger::GetInstance()->Stop();
        // DeleteLUN takes the LUN out of this set again and resumes the scavenger once the set is
        // empty.
        lunsWithBigBlocks().insert(lun);
        post("CS: found device descriptor with block size ", size, " on lun ", lun, " : disabling scavenger");
        // Marking the load as partial must come before the resynchronisation, which would
        // otherwise drop the allocated ranges of partitions that were not looked at.
        schemeLoadedInPart(lun, "its Apple map of big blocks is not loaded");
        (void)SynchroniseMetaData(lun, iot);
        return StatusCode::Success;
    }

    trace(csTraceVrbmFlow, "loading block 1 of lun ", lun, " to check for APM or GPT\n");
    uint8_t block1[kSector];
    rc = LuAccessor(lun).Read(DataBuffer{kSector, block1}, 1);
    if (rc != StatusCode::Success) {
        trace(csTraceAllError, "LoadLun", " lun ", lun, " ", ": read of LBA 1 failed. status code ", rc, "\n");
        return StatusCode::ReadError;
    }
    ApmRecord apm;
    GptHeader gpt;
    // Both layouts are filled from the one block and each type's own format test then decides. The
    // Apple map is tested first, so it wins if both tests should pass.
    std::memcpy(static_cast<void*>(&apm), block1, kSector);
    std::memcpy(static_cast<void*>(&gpt), block1, kSector);
    StatusCode s = StatusCode::Success;
    if (apm.IsFormatted()) {
        trace(csTraceVrbmFlow, "LoadLun", " lun ", lun, " ", "APM found at block 1\n");
        s = LoadApm(lun, apm, iot);
    } else if (gpt.IsFormatted()) {
        trace(csTraceVrbmFlow, "LoadLun", " lun ", lun, " ", "GPT found at block 1\n");
        s = LoadGpt(lun, gpt, iot);
    } else if (mbrNamesGpt) {
        // The GPT's partitions are unknown, not absent: their space stays allocated.
        schemeLoadedInPart(lun, "its MBR names a GPT that block 1 does not hold");
    } else if (!mbrSeen) {
        // Posted only when block 0 held no MBR either; for an empty MBR the event above has
        // already been posted.
        post("CS: no partitioning scheme found on LUN ", lun);
    }
    if (s != StatusCode::Success)
        return s;
    (void)SynchroniseMetaData(lun, iot);
    return StatusCode::Success;
}

// Loads one entry in two steps: the partition, then the volume inside it if LoadPartition reports
// the partition as supported. An unsupported one counts as Success. The not-found status is handed
// back as it is, so callers must test the result with isFailure and not compare it with Success.
template <class R>
StatusCode BitmapBlockUpdatesMonitor::loadEntry(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot,
                                                bool logical)
{
    if (LoadPartition<R>(lun, partition, record, iot, logical) != PartitionSupported)
        return StatusCode::Success;
    const StatusCode s = LoadVolume<R>(lun, partition, record, iot, logical);
    if (isFailure(s))
        trace(csTraceAllError, "volume load status not good: ", s, "\n");
    return s;
}

// Clears the flag that lets SynchroniseMetaData drop allocated ranges. It may be called several
// times for one LUN; only the first reason is traced, and nothing sets the flag again until the
// next LoadLun.
void BitmapBlockUpdatesMonitor::schemeLoadedInPart(uint32_t lun, const char* why)
{
    if (mSchemeLoadedWhole)
        trace(csTraceAllError, "lun ", lun, ": ", why, ": its allocated ranges stay allocated\n");
    mSchemeLoadedWhole = false;
}

// Hands the cached adjustment records, other than one starting at LBA 0, to LoadLbaRange, the call
// SetLogicalMptLocation also uses during a load. Host data written under such an adjustment is
// then still found at the same place although no partition claimed the range.
void BitmapBlockUpdatesMonitor::keepUnclaimedAlignment(uint32_t lun)
{
    for (const AlignmentManager::AdjustmentRecord& r : mAlignment->cachedRecords(lun)) {
        if (r.lbaRange.start == 0)
            continue;
        trace(csTraceAllError, "lun ", lun, ": stored alignment range at LBA ", r.lbaRange.start,
              " claimed by no partition loaded, kept\n");
        mAlignment->LoadLbaRange(lun, r.lbaRange.start, r.lbaRange.numBlocks);
    }
}

// ---- the schemes ----

StatusCode BitmapBlockUpdatesMonitor::LoadMpt(uint32_t lun, const Mpt& mpt, IOTracker& iot)
{
    // The model needs its scheme before primary records can be added. From here slot counts
    // positions in the host's table and i counts present entries: with slots 0 and 2 in use, their
    // records get i = 0 and i = 1.
    AddMpt(lun, mpt);
    StatusCode result = StatusCode::Success;
    uint32_t i = 0;
    for (unsigned slot = 0; slot < Mpt::NumRecords; ++slot) {
        if (!mpt.IsPartitionPresent(slot))
            continue;
        const MptRecord e = mpt.GetMptRecord(slot);
        // Added before the entry is loaded, because the partition number and, for an extended
        // entry, the start of the extended partition are then asked of the model.
        mPartitions->AddPriMptRecord(lun, i, e);
        StatusCode s;
        // The extended entry's start is already an LBA of the LUN, hence the base of 0. Links
        // further down the chain are counted from the start of the extended partition instead.
        if (e.IsExtended())
            s = LoadLogicalMpt(lun, i, 0, e, iot);
        else
            s = loadEntry<MptRecord>(lun, mPartitions->GetPartitionNumFromMptPri(lun, i), e, iot, false);
        // A failure does not stop the remaining entries from loading; the last one is reported,
        // and makes the caller skip the resynchronisation.
        if (isFailure(s))
            result = s;
        ++i;
    }
    return result;
}

// The chain is followed in a loop, not by recursion: the host controls its
// links, and one back to an EBR already read, one outside the extended
// partition or one the alignment table has no room for ends it.
StatusCode BitmapBlockUpdatesMonitor::LoadLogicalMpt(uint32_t lun, uint32_t partition, const uint64_t& base,
                                                     const MptRecord& rec, IOTracker& iot)
{
    // Works out the extent that links must stay inside. The end starts out equal to the start, so
    // if the model held no extended record the range would be empty and any link would end the
    // chain.
    const uint64_t extStart = mPartitions->GetFirstBlockOfExtendedPartition(lun);
    uint64_t extEnd = extStart;
    for (uint32_t i = 0; i < mPartitions->GetNumMptPriPartitions(lun); ++i)
        if (mPartitions->GetPriMptRecord(lun, i).IsExtended()) {
            extEnd = extStart + mPartitions->GetPriMptRecord(lun, i).GetNumBlocksInPartition();
            break;
        }
    std::set<uint64_t> visited;
    StatusCode volumes = StatusCode::Success;
    uint32_t p = partition;
    uint64_t b = base;
    MptRecord link = rec;
    for (;;) {
        // With the extended partition at 1000, the first pass gives 0 + 1000. A link of 500 then
        // gives 1000 + 500 = 1500, and a link of 900 found in that EBR gives 1900, not 2400.
        const uint64_t ebr = b + link.GetFirstBlockOfPartition();
        trace(csTraceVrbmFlow, "LoadLogicalMpt", " lun ", lun, " partition ", p, " ", " lba ", ebr, "\n");
        visited.insert(ebr);
        // Comes before the read: the block is addressed by the host's LBA, so its stored alignment
        // range has to be in force first. It also adds an empty table for this EBR, which
        // UpdateLogMpt fills below.
        SetLogicalMptLocation(lun, p, b, link, iot, true, AlignmentPolicy_Load);
        MasterBootRecord sector;
        const StatusCode rc = readBlock(lun, ebr, sector);
        if (rc != StatusCode::Success) {
            trace(csTraceAllError, "LoadLogicalMpt", " lun ", lun, " partition ", p, " ", ": read of LBA ", ebr,
                  " failed. status code ", rc, "\n");
            // A read error ends the chain as a failure. An EBR that reads well but is not
            // formatted ends it without one, and the volume status gathered so far is returned.
            return rc;
        }
        if (!sector.IsFormatted()) {
            trace(csTraceVrbmFlow, "LoadLogicalMpt", "header is not formatted\n");
            return volumes;
        }
        trace(csTraceVrbmFlow, "LoadLogicalMpt", "header is formatted\n");
        // The model indexes the chain's tables from 0, so the first logical partition's number is
        // taken off p.
        mPartitions->UpdateLogMpt(lun, sector.GetMpt(), p - mPartitions->GetNumOfFirstLogPartition(lun));
        const MptRecord e0 = sector.GetMptRecord(0);
        const MptRecord e1 = sector.GetMptRecord(1);
        // Entry 0 is normally the logical partition and entry 1 the link, but a link may also sit
        // in entry 0. In that case this EBR has no partition to load.
        if (e0.IsPresent() && !e0.IsExtended()) {
            const StatusCode v = loadEntry<MptRecord>(lun, p, e0, iot, true);
            if (isFailure(v))
                volumes = v;
        }
        // Entries 2 and 3 of an EBR are not read.
        const MptRecord* next = e0.IsPresent() && e0.IsExtended() ? &e0 : e1.IsPresent() ? &e1 : nullptr;
        if (next == nullptr)
            return volumes;
        // The link is placed from the start of the extended partition, not from the EBR that holds
        // it. The room test below wants two free alignment records: with MaxRecords - 2 in use the
        // link is followed, with MaxRecords - 1 the chain is cut.
        const uint64_t at = extStart + next->GetFirstBlockOfPartition();
        const char* why = nullptr;
        if (visited.count(at) != 0)
            why = "links back to an EBR already in the chain";
        else if (at < extStart || at >= extEnd)
            why = "links outside the extended partition";
        else if (mAlignment->records(lun).size() + 2 > AlignmentManager::MaxRecords)
            why = "has no room left in the alignment table";
        if (why != nullptr) {
            trace(csTraceAllError, "LoadLogicalMpt", " lun ", lun, " partition ", p, " ", ": the chain ", why,
                  " at LBA ", at, ", chain ends\n");
            schemeLoadedInPart(lun, "its chain of extended boot records was cut");
            return volumes;
        }
        // Copied by value, since next points at e0 or e1, which cease to exist when this pass
        // ends.
        link = *next;
        b = extStart;
        ++p;
    }
}

StatusCode BitmapBlockUpdatesMonitor::LoadGpt(uint32_t lun, const GptHeader& header, IOTracker& iot)
{
    AddGpt(lun, header);
    // The extra entries are not read, so partitions may exist that the model does not know. The
    // load goes on with those that fit.
    if (header.numRecords > GptHeader::ExpectedNumRecords)
        schemeLoadedInPart(lun, "its GPT has more entries than are modelled");
    StatusCode result = StatusCode::Success;
    const uint32_t blocks = mPartitions->GetNumBlocksInGpt(lun);
    for (uint32_t k = 0; k < blocks; ++k) {
        const uint64_t lba = GptHeader::ExpectedLbaOfFirstRecord + k;
        uint8_t block[kSector];
        const StatusCode rc = LuAccessor(lun).Read(DataBuffer{kSector, block}, lba);
        if (rc != StatusCode::Success) {
            trace(csTraceAllError, "LoadGpt", " lun ", lun, " ", ": read of LBA ", lba, " failed. status code ", rc,
                  "\n");
            // The other entry blocks are still loaded, but the status is no longer Success, so the
            // resynchronisation is skipped and the space of the partitions in the unread block
            // stays allocated.
            result = rc;
            continue;
        }
        for (unsigned pos = 0; pos < GptHeader::RecordsPerBlock; ++pos) {
            GptRecord e;
            std::memcpy(static_cast<void*>(&e), block + pos * sizeof e, sizeof e);
            if (e.IsNullPartition())
                continue;
            if (Trace::IsEnabled() && csTraceVrblFlow.IsTracing()) {
                csTraceVrblFlow << "looks like GPT record at pos " << pos << ", guid ";
                e.DumpGuid(csTraceVrblFlow);
                csTraceVrblFlow << "\n";
            }
            // The same test as for the host's writes of the entries.
            if (!IsUsableGptEntry(lun, lba, pos, e)) {
                schemeLoadedInPart(lun, "a GPT entry lies outside the usable blocks");
                continue;
            }
            // The number comes from the entry's place in the table, not from a count of used
            // entries, so an empty entry leaves a gap and the entries after it keep their numbers.
            const uint32_t p = GptHeader::GetPartitionNum(lba, pos);
            // Recorded before the load, as the volume loaders ask the model for the partition's
            // first block and length.
            mPartitions->AddGptRecord(lun, p, e);
            trace(csTraceVrbmFlow, "partition begins at ", e.GetFirstBlockOfPartition(), " num blocks ",
                  e.GetNumBlocksInPartition(), "\n");
            const StatusCode s = loadEntry<GptRecord>(lun, p, e, iot, false);
            if (isFailure(s))
                result = s;
        }
    }
    return result;
}

StatusCode BitmapBlockUpdatesMonitor::LoadApm(uint32_t lun, const ApmRecord& first, IOTracker& iot)
{
    AddApm(lun, 0, first);
    // The loop below starts at entry 1, so a partition in entry 0 is only noted as missing, which
    // keeps its allocated space.
    if (isApmPartition(first))
        schemeLoadedInPart(lun, "entry 0 of its Apple map is a partition, which the load does not model");
    StatusCode result = StatusCode::Success;
    // The count is the host's own, so the loop bounds it. A map of 70 entries loads entries 1 to
    // 62 and is marked as partial; a map of 63 loads the same entries and is whole.
    const uint32_t n = first.GetBlocksInMap();
    for (uint32_t i = 1; i < n; ++i) {
        // The partition manager holds entries 0 to 62.
        if (i >= ApmRecord::NumBlocksNormallyInMap) {
            trace(csTraceAllError, "LoadApm", " lun ", lun, " ", ": map of ", n, " entries, entries from ", i,
                  " on are skipped\n");
            schemeLoadedInPart(lun, "its Apple map has more entries than are modelled");
            break;
        }
        const uint64_t lba = ApmRecord::GetLba(i);
        ApmRecord e;
        const StatusCode rc = readBlock(lun, lba, e);
        if (rc != StatusCode::Success) {
            trace(csTraceAllError, "LoadApm", " lun ", lun, " ", ": read of LBA ", lba, " failed. status code ", rc,
                  "\n");
            result = rc;
            continue;
        }
        if (!e.IsFormatted())
            continue;
        // Formatted entries that are not partitions, such as free space, are recorded too and only
        // skip the load below.
        mPartitions->AddApmRecord(lun, i, e);
        if (!isApmPartition(e))
            continue;
        const StatusCode s = loadEntry<ApmRecord>(lun, i, e, iot, false);
        if (isFailure(s))
            result = s;
    }
    return result;
}

// ---- the boot sectors ----

namespace {

void traceVolumeAt(const char* name, const char* what, uint32_t lun, uint32_t p)
{
    PartitionManager& pm = *PartitionManager::GetInstance();
    trace(csTraceVrbmFlow, name, " lun ", lun, " partition ", p, " ", what, " partition at lba ",
          pm.GetFirstBlockOfPartition(lun, p), " containing ", pm.GetNumBlocksInPartition(lun, p), " blocks", "\n");
}

// The partition's first block into sector: Success when it was read and
// passes valid, CS_HostMetadataNotFound when it does not, else ReadError.
template <class Sector, class Valid>
StatusCode readBootSector(const char* name, uint32_t lun, uint32_t p, uint64_t ps, Sector& sector, Valid valid)
{
    trace(csTraceVrbmFlow, name, " lun ", lun, " partition ", p, " ", "reading the partition boot sector\n");
    const StatusCode rc = readBlock(lun, ps, sector);
    if (rc != StatusCode::Success) {
        trace(csTraceAllError, "BitmapBlockUpdatesMonitor.cpp", ":", name, " lun ", lun, " partition ", p, " ",
              ": read of boot block for partition failed. status code ", rc, "\n");
        // Callers get one fixed status for a failed read, which isFailure counts as an error,
        // unlike the not-found status returned below for a block that fails its test.
        return StatusCode::ReadError;
    }
    if (!valid(sector)) {
        trace(csTraceVrbmFlow, name, " lun ", lun, " partition ", p, " ",
              "partition boot block does not appear to be valid\n");
        return StatusCode::CS_HostMetadataNotFound;
    }
    return StatusCode::Success;
}

}  // namespace

StatusCode BitmapBlockUpdatesMonitor::LoadFat32Partition(uint32_t lun, uint32_t p, IOTracker& iot)
{
    traceVolumeAt("LoadFat32Partition", "FAT32", lun, p);
    return LoadFat32PartitionBootSector(lun, p, iot);
}

StatusCode BitmapBlockUpdatesMonitor::LoadFat32PartitionBootSector(uint32_t lun, uint32_t p, IOTracker& iot)
{
    const uint64_t ps = mPartitions->GetFirstBlockOfPartition(lun, p);
    Fat32PartitionBootSector sector;
    // A geometry the FAT cannot be placed by, or a FAT past the partition's
    // end, is no volume either.
    const uint64_t n = mPartitions->GetNumBlocksInPartition(lun, p);
    const StatusCode s =
        readBootSector("LoadFat32PartitionBootSector", lun, p, ps, sector,
                       [n](const Fat32PartitionBootSector& b) { return b.IsVolume() && b.FitsPartition(n); });
    if (s != StatusCode::Success)
        return s;
    mFilesystems->AddFat32PartitionBootSector(lun, p, sector);
    // Taken for SetFatLocation and released by hand below, so no return may be put between the
    // two. The boot sector is registered before it.
    mAbubs->LockExtending(iot);
    (void)SetFatLocation(lun, p, ps, sector, iot);
    post("CS: FAT32 volume found: lun ", lun, " lba ", hex(ps));
    mAbubs->LockReleaseExtending();
    return StatusCode::Success;
}

// Runs the boot sector step first, as it registers the sector and sets the bitmap record's
// location. If the sector is unreadable or not formatted, its status is returned and the bitmap
// record is not loaded.
StatusCode BitmapBlockUpdatesMonitor::LoadNtfsPartition(uint32_t lun, uint32_t p, IOTracker& iot)
{
    traceVolumeAt("LoadNtfsPartition", "NTFS", lun, p);
    const StatusCode s = LoadNtfsPartitionBootSector(lun, p, iot);
    if (s != StatusCode::Success)
        return s;
    return LoadNtfsBitmapRecord(lun, p, iot);
}

StatusCode BitmapBlockUpdatesMonitor::LoadNtfsPartitionBootSector(uint32_t lun, uint32_t p, IOTracker& iot)
{
    NtfsPartitionBootSector sector;
    const StatusCode s =
        readBootSector("LoadNtfsPartitionBootSector", lun, p, mPartitions->GetFirstBlockOfPartition(lun, p), sector,
                       [](const NtfsPartitionBootSector& b) { return b.IsFormatted(); });
    if (s != StatusCode::Success)
        return s;
    mFilesystems->AddNtfsPartitionBootSector(lun, p, sector);
    SetNtfsBitmapRecordLocation(lun, p, iot);
    return StatusCode::Success;
}

// ---- resynchronisation ----

StatusCode BitmapBlockUpdatesMonitor::SynchroniseMetaData(uint32_t lun, IOTracker& iot)
{
    StatusCode result = StatusCode::Success;
    // The host's blocks lie where its stored table put them: a stored range
    // that no partition loaded took stays in force rather than move them.
    keepUnclaimedAlignment(lun);
    // Runs once the unclaimed ranges are back in force, so that the stored table is brought in
    // line with all the ranges kept and not with the loaded partitions alone.
    const StatusCode s1 = mAlignment->SynchroniseStore(lun);
    if (s1 != StatusCode::Success)
        result = s1;
    // Space held for a partition the load did not model may still be in use:
    // it is not handed to the scavenger, which frees deallocated space at once.
    if (!mSchemeLoadedWhole) {
        trace(csTraceAllError, "lun ", lun, ": not every entry of its scheme was loaded, allocated ranges kept\n");
        return result;
    }
    // Ranges that the allocated space table gives up are collected here and moved to the
    // deallocated space table, even if the removal reports an error part of the way.
    std::list<LbaRange> gone;
    const StatusCode s2 = mAst->RemoveAllInvalidRanges(lun, iot, gone);
    if (DeallocatedSpaceTable* dst = mDsts->GetDeallocatedSpaceTable(lun))
        dst->AddLbaRanges(gone, iot);
    // An alignment store error met earlier takes precedence over this one.
    if (s2 != StatusCode::Success && result == StatusCode::Success)
        result = s2;
    return result;
}

// ---- LUN deletion ----

void BitmapBlockUpdatesMonitor::DeleteLUN(uint32_t lun, IOTracker& iot)
{
    // First step of a deletion: drops the LUN's model, locator records and space tables under the
    // monitor's serialising lock. CompleteLunDelete is the second step and erases the update
    // bitmaps.
    LockObject::ExclusiveLockInstance serialised(&lCSBBUMLock);
    {
        std::lock_guard<std::mutex> g(mCheckedLock);
        mLunDeleteCalls.push_back({false, lun, iot.getID()});
    }
    mFilesystems->Remove(lun);
    // The model is asked to remove only a scheme it has; a LUN that was not partitioned has none.
    if (mPartitions->GetPartitionScheme(lun) != PartitionScheme_NoScheme)
        mPartitions->Remove(lun);
    // The slots are kept by LUN number outside the partition model, so a new LUN with the same
    // number would otherwise inherit them.
    partitionparsing::untrackedApmSlots(lun).clear();
    {
        // Only the container is locked here, because LockAndReset takes the table's own lock.
        FltHold hold(lun, FltHold::ContainerOnly);
        if (hold.flt != nullptr)
            hold.flt->LockAndReset();
    }
    // A deleted LUN's big blocks no longer hold the scavenger stopped.
    if (lunsWithBigBlocks().erase(lun) == 1 && lunsWithBigBlocks().empty())
        ClusterScavenger::GetInstance()->Resume();

    // The LUN's space tables are emptied, not removed. The locks in their
    // order, held until the deletion commits; a lock not had leaves its table alone.
    const bool container = mDsts->LockExtending(iot) == StatusCode::Success;
    // The table is looked up only with the container's lock held, and is left null if that lock
    // was not had.
    DeallocatedSpaceTable* dst = container ? mDsts->GetDeallocatedSpaceTable(lun) : nullptr;
    const bool dstHeld = dst != nullptr && dst->LockExtending(iot) == StatusCode::Success;
    if (dstHeld)
        (void)dst->RemoveAll(iot);
    const bool astHeld = mAst->LockExtending(iot) == StatusCode::Success;
    if (astHeld)
        (void)mAst->RemoveAllRanges(lun, iot);
    const bool abubsHeld = mAbubs->LockExtending(iot) == StatusCode::Success;
    if (abubsHeld)
        mAbubs->RemoveAllAbubs(lun, iot);
    // The alignment manager has a fixed number of LUNs, so a number past them has no ranges to
    // remove.
    if (lun < mAlignment->lunCount())
        (void)mAlignment->LockAndRemoveAllRanges(lun, iot);
    // Released in the reverse of the order in which they were taken, and each only if it was had.
    if (abubsHeld)
        mAbubs->LockReleaseExtending();
    if (astHeld)
        mAst->LockReleaseExtending();
    if (dstHeld)
        dst->LockReleaseExtending();
    if (container)
        mDsts->LockReleaseExtending();
}

void BitmapBlockUpdatesMonitor::CompleteLunDelete(IOTracker& iot)
{
    {
        std::lock_guard<std::mutex> g(mCheckedLock);
        // No LUN is passed to this step, so the call is recorded with LUN 0 and told apart by its
        // first member, true here and false in DeleteLUN.
        mLunDeleteCalls.push_back({true, 0, iot.getID()});
    }
    mAbubs->LockAndEraseAbubs(iot);
}

std::vector<BitmapBlockUpdatesMonitor::LunDeleteCall> BitmapBlockUpdatesMonitor::lunDeleteCalls()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    // The copy returned is made while the guard is still held, so the caller can read it without
    // the lock.
    return mLunDeleteCalls;
}

void BitmapBlockUpdatesMonitor::clearLunDeleteCalls()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    mLunDeleteCalls.clear();
}
