// Host writes of block 0 and of extended boot records: the MBR model follows
// the table the host wrote, and the partition members keep the locator
// table, the alignment table, the space tables and the update bitmaps in step.

#include <iomanip>
#include <map>
#include <set>
#include <vector>

#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/ApplePartitionMap.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "include/AssertReport.h"
#include "pack/EventLogManager.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/PartitionParsing.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"

using partitionparsing::FltHold;
using partitionparsing::hex;
using partitionparsing::lunsWithBigBlocks;
using partitionparsing::post;
using partitionparsing::SharedStructureLocks;
using partitionparsing::trace;

// ---- what the parsers share ----

namespace partitionparsing {

// Uses a stream of its own, so that the hex setting does not carry over into the trace or event
// being built. 2048 gives 0x800.
std::string hex(uint64_t value)
{
    std::ostringstream s;
    s << "0x" << std::hex << value;
    return s.str();
}

// The event is dropped without notice while the system has no event log.
void postEvent(const std::string& text)
{
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

// LUNs whose device descriptor named blocks larger than 512 bytes. The set is allocated once and
// not destroyed, so it can still be used while static objects are torn down at exit. It carries no
// lock of its own.
std::set<uint32_t>& lunsWithBigBlocks()
{
    static std::set<uint32_t>* luns = new std::set<uint32_t>;
    return *luns;
}

// Holds the container's lock for the life of the object, so the table that flt points to cannot be
// taken away meanwhile. The mode only decides the table's own lock. flt is null if the LUN has no
// table, and callers must test it.
FltHold::FltHold(uint32_t lun, Mode mode) : mMode(mode)
{
    FltContainer* c = FltContainer::GetInstance();
    c->LockShared();
    if (c->HasFlt(lun)) {
        flt = c->GetFlt(lun);
        if (mode == Exclusive)
            flt->LockExclusive();
        else if (mode == Shared)
            flt->LockShared();
    }
}

// Undoes the constructor in reverse order. The table's lock is skipped for ContainerOnly and for a
// missing table, as it was not taken then; the container's lock is released in each case.
FltHold::~FltHold()
{
    if (flt != nullptr && mMode != ContainerOnly)
        flt->LockRelease();
    FltContainer::GetInstance()->LockRelease();
}

// Asking for a LUN that has no entry yet creates an empty set. The reference stays good when other
// LUNs are added, because a std::map does not move its elements.
std::set<uint32_t>& untrackedApmSlots(uint32_t lun)
{
    static auto* slots = new std::map<uint32_t, std::set<uint32_t>>;
    return (*slots)[lun];
}

// Carries a slot's mark along when the slot is renumbered. With slot 5 marked, moving 5 to 4
// leaves 4 marked; moving 6, which is unmarked, to 5 clears any mark on 5, so the arriving slot
// does not take on the state of the one it replaces.
void moveUntrackedApmSlot(uint32_t lun, uint32_t from, uint32_t to)
{
    std::set<uint32_t>& s = untrackedApmSlots(lun);
    const bool untracked = s.erase(from) == 1;
    if (untracked)
        s.insert(to);
    else
        s.erase(to);
}

// Removes locator records that are still tied to a partition number once the scheme has been
// dropped. Records at LUN level stay, among them the one covering the partition map area.
void dropPartitionRecords(uint32_t lun)
{
    FltHold hold(lun, FltHold::Exclusive);
    if (hold.flt == nullptr)
        return;
    // The numbers are gathered first because RemoveByPartition changes the very records being
    // looped over.
    std::set<uint32_t> left;
    for (const FltRecord& r : hold.flt->Records())
        if (r.partitionNum != FltRecord::LunLevelPartition)
            left.insert(r.partitionNum);
    for (uint32_t p : left) {
        trace(csTraceAllError, "lun ", lun, ": locator records of partition ", p,
              " left behind by its scheme, removed\n");
        // Passing true takes the partition's header record too. RemovePartition passes false,
        // since there the chain still links the EBR.
        hold.flt->RemoveByPartition(p, true);
    }
}

// Takes the locks of the structures a partition change touches, in one fixed order: table
// container, this LUN's table, allocated space, update bitmaps. DeleteLUN uses the same order, and
// code taking several of them must keep to it or two threads could each wait for the other.
SharedStructureLocks::SharedStructureLocks(uint32_t lun, IOTracker& iot)
{
    DeallocatedSpaceTableContainer* dsts = DeallocatedSpaceTableContainer::GetInstance();
    dsts->LockExtending(iot);
    // Looked up under the container's lock and remembered, so the destructor releases the same
    // table that was locked. A LUN without one simply has no second lock.
    mDst = dsts->GetDeallocatedSpaceTable(lun);
    if (mDst != nullptr)
        mDst->LockExtending(iot);
    AllocatedSpaceTable::GetInstance()->LockExtending(iot);
    AbubContainer::GetInstance()->LockExtending(iot);
}

SharedStructureLocks::~SharedStructureLocks()
{
    AbubContainer::GetInstance()->LockReleaseExtending();
    AllocatedSpaceTable::GetInstance()->LockReleaseExtending();
    if (mDst != nullptr)
        mDst->LockReleaseExtending();
    DeallocatedSpaceTableContainer::GetInstance()->LockReleaseExtending();
}

// Overloaded for the three record types so that the partition templates can put the type into
// their event texts without knowing which scheme they serve.
std::string typeText(const MptRecord& r)
{
    std::ostringstream s;
    r.DisplaySysIdXlation(s);
    return s.str();
}

std::string typeText(const GptRecord& r)
{
    std::ostringstream s;
    r.DisplayPartitionType(s);
    return s.str();
}

std::string typeText(const ApmRecord& r)
{
    std::ostringstream s;
    r.DisplayPartitionType(s);
    return s.str();
}

// Turns a record's start into an LBA of the LUN. A logical partition's start counts from its EBR,
// whose address is in the locator table: an EBR at 1500 and a start of 63 give 1563. Without a
// header record the model's address serves for space tracking only, and if the model lacks the
// partition too, the caller must do nothing.
FirstLba firstLbaOfPartition(Flt* flt, uint32_t lun, uint32_t partition, uint64_t recordFirst, bool logical,
                             uint64_t& first)
{
    first = recordFirst;
    if (!logical)
        return FirstLba::Placeable;
    if (flt != nullptr) {
        auto it = flt->FindFirstByRoleAndPartitionNum(FltRecord::LogPartitionHeaderRole, partition);
        if (it != flt->End()) {
            first += it->lbaRange.start;
            return FirstLba::Placeable;
        }
    }
    // The model's lock is taken under the table's and never the other way.
    PartitionManager& model = *PartitionManager::GetInstance();
    if (model.IsPartitionPresent(lun, partition)) {
        first = model.GetFirstBlockOfPartition(lun, partition);
        trace(csTraceAllError, "lun ", lun, ": no header record for logical partition ", partition,
              ", its space is tracked, its volume is not watched\n");
        return FirstLba::Unplaceable;
    }
    trace(csTraceAllError, "lun ", lun, ": no header record for logical partition ", partition, ", not tracked\n");
    return FirstLba::Unknown;
}

// Both bounds are excluded: the type must lie strictly between the unused code and the end marker.
void checkPartitionType(PartitionType t)
{
    const bool partitionType = t > PartitionType_CodeUnused && t < PartitionType_EOR;
    OVU_ASSERT(partitionType);
}

// Tells whether an LBA lies before the end of the LUN-level map record. If that record is missing
// the answer is also true, so the callers then leave the address unwatched.
bool insideLunRecords(Flt& flt, uint64_t lba)
{
    auto it = flt.FindFirstByRoleAndPartitionNum(FltRecord::ApmOrGptRole, FltRecord::LunLevelPartition);
    return it == flt.End() || lba < it->lbaRange.GetEnd();
}

// Watches two blocks of a volume, the first and the third: a partition at 2048 gives records at
// 2048 and 2050. Testing the first is enough, as the other lies further from the map area. Either
// both records are added or neither.
bool addVolumeRecords(Flt& flt, uint32_t lun, uint32_t partition, uint64_t p)
{
    if (insideLunRecords(flt, p)) {
        trace(csTraceAllError, "lun ", lun, ": partition at LBA ", p,
              " lies in the partition-map area, its volume is not watched\n");
        return false;
    }
    flt.Add(FltRecord(p, 1, partition, FltRecord::PartitionBootSectorRole));
    flt.Add(FltRecord(p + 2, 1, partition, FltRecord::VolumeHeaderRole));
    return true;
}

}  // namespace partitionparsing

namespace {

using partitionparsing::checkPartitionType;
using partitionparsing::FirstLba;
using partitionparsing::firstLbaOfPartition;
using partitionparsing::isMetaPartitionType;
using partitionparsing::insideLunRecords;
using partitionparsing::typeText;

PartitionManager& pm() { return *PartitionManager::GetInstance(); }
AlignmentManager& am() { return *AlignmentManager::GetInstance(); }

// One past the last block of the LUN's extended partition (its start when
// the table holds none).
uint64_t extendedEnd(uint32_t lun)
{
    // If no record is extended, the start is returned, giving an empty range that no link can lie
    // inside.
    const uint64_t start = pm().GetFirstBlockOfExtendedPartition(lun);
    for (uint32_t i = 0; i < pm().GetNumMptPriPartitions(lun); ++i)
        if (pm().GetPriMptRecord(lun, i).IsExtended())
            return start + pm().GetPriMptRecord(lun, i).GetNumBlocksInPartition();
    return start;
}

// May return null for a LUN that has no such table, so each caller tests the result.
DeallocatedSpaceTable* dstOf(uint32_t lun)
{
    return DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(lun);
}


// The first block after the record's extent; 32 bits for an MBR entry, whose
// own rules keep it from wrapping.
uint64_t endOf(const MptRecord& r) { return uint32_t(r.GetFirstBlockOfPartition() + r.GetNumBlocksInPartition()); }
template <class R>
uint64_t endOf(const R& r)
{
    // Widened to 64 bits before the addition, so that extents past the 32-bit range do not wrap.
    return uint64_t(r.GetFirstBlockOfPartition()) + r.GetNumBlocksInPartition();
}

// The last block itself, not the one after it: a record at 2048 with 1000 blocks gives 3047.
uint32_t lastOf(const MptRecord& r) { return r.GetFirstBlockOfPartition() + r.GetNumBlocksInPartition() - 1; }

// Where the host's last write of an EBR lies: under `before`, the LUN's
// alignment table as it stood before the block-0 write being parsed changed
// it (the host wrote its EBRs under that table), or the current one when none
// is given.
uint64_t storedAt(uint32_t lun, uint64_t ebr, const std::vector<AlignmentManager::AdjustmentRecord>* before)
{
    // An earlier record that holds the address decides: an EBR at 1000 with an adjustment of 5 was
    // written at 1005. An address that no earlier record holds is looked up in the current table.
    if (before != nullptr)
        if (const AlignmentManager::AdjustmentRecord* r = AlignmentManager::Holding(*before, ebr))
            return ebr + r->adjustment;
    return am().GetAdjustedLba(lun, ebr);
}

// Primary-table trace lines: " slot ", the slot, " num ", the number and the entry.
struct Slot
{
    uint32_t slot;
    uint32_t num;
    const MptRecord* entry;
};
std::ostream& operator<<(std::ostream& os, const Slot& s)
{
    // Sets decimal output because another part of a trace line may have switched the stream to
    // hex, as SetLogicalMptLocation does.
    os << std::dec << " slot " << s.slot << " num " << s.num;
    if (s.entry != nullptr)
        os << " LBAs " << s.entry->GetFirstBlockOfPartition() << "-" << lastOf(*s.entry) << " id "
           << unsigned(s.entry->GetSysId());
    return os;
}

}  // namespace

// ---- partition members ----

template <class R>
void BitmapBlockUpdatesMonitor::AddPartition(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot,
                                             bool logical)
{
    // Works in three stages: watch records in the locator table, then an alignment range, then the
    // move of the space from the deallocated to the allocated table. It expects the space tables
    // to be locked already, and for a logical partition it needs the EBR's header record in place.
    uint64_t p = 0;
    const uint64_t n = record.GetNumBlocksInPartition();
    const PartitionType t = record.GetPartitionType();
    {
        // The hold ends with this block, so the locator table is no longer locked when the
        // alignment and space tables are changed.
        FltHold hold(lun, FltHold::Exclusive);
        const FirstLba at =
            firstLbaOfPartition(hold.flt, lun, partition, record.GetFirstBlockOfPartition(), logical, p);
        if (at == FirstLba::Unknown)
            return;
        trace(csTraceVrbmFlow, "adding partition at LBA ", p, " num blocks ", n, " type ", unsigned(t), "\n");
        checkPartitionType(t);
        // Volume records need a sure address, so a partition found only through the model skips
        // them but still has its space tracked below.
        if (at == FirstLba::Placeable && isMetaPartitionType(t) && hold.flt != nullptr)
            partitionparsing::addVolumeRecords(*hold.flt, lun, partition, p);
    }
    am().LockAndAddLbaRange(lun, p, n);
    // After the add: the new record's adjustment counts.
    const uint64_t a = am().GetAdjustedLba(lun, p);
    if (DeallocatedSpaceTable* dst = dstOf(lun)) {
        AllocatedSpaceTable* ast = AllocatedSpaceTable::GetInstance();
        // The range becomes allocated only if the deallocated table reports 1 for its removal and
        // no allocated range starts at that place yet, which avoids a second entry for the same
        // space.
        if (dst->RemoveLbaRange(LbaRange(a, n), iot) == 1 && !ast->FindRange(lun, a)) {
            trace(csTraceVrbmFlow, " LBA ", p, " found and removed from DST for lun ", lun, "\n");
            ast->AddRange(lun, a, n, iot);
        }
    }
    post("CS: partition created: lun ", lun, " start ", hex(p), " (", hex(a), ")", " len ", hex(n), " ",
         typeText(record));
}

template <class R>
void BitmapBlockUpdatesMonitor::RemovePartition(uint32_t lun, uint32_t partition, const R& record, IOTracker& iot,
                                                bool logical)
{
    // Mirrors AddPartition. For a logical partition the header record must still exist, so callers
    // remove the partition before they unset its EBR; if the place is unknown, no table is
    // touched.
    uint64_t p = 0;
    const uint64_t n = record.GetNumBlocksInPartition();
    const PartitionType t = record.GetPartitionType();
    {
        FltHold hold(lun, FltHold::Exclusive);
        if (firstLbaOfPartition(hold.flt, lun, partition, record.GetFirstBlockOfPartition(), logical, p) ==
            FirstLba::Unknown)
            return;
        trace(csTraceVrbmFlow, "removing partition at LBA ", p, " num blocks ", n, " type ", unsigned(t), "\n");
        checkPartitionType(t);
        // The partition's own extended boot record stays: the chain still links it.
        if (isMetaPartitionType(t) && hold.flt != nullptr)
            hold.flt->RemoveByPartition(partition, false);
    }
    // Before the alignment record goes, which gives the range its place.
    const uint64_t a = am().GetAdjustedLba(lun, p);
    am().LockAndRemoveLbaRange(lun, p);
    FilesystemManager::GetInstance()->Remove(lun, partition);
    AllocatedSpaceTable::GetInstance()->RemoveRange(lun, a, iot);
    // The transaction must be marked as writing before the freed range is added to the deallocated
    // space table.
    iot.setRW();
    if (DeallocatedSpaceTable* dst = dstOf(lun))
        dst->AddLbaRange(LbaRange(a, n), iot);
    // The partition's update bitmap goes with it, since there is no longer a volume whose blocks
    // it could describe.
    AbubContainer::GetInstance()->RemoveAbub(lun, partition, iot);
    post("CS: partition deleted: lun ", lun, " start ", hex(p), " len ", hex(n), " ", typeText(record));
}

template <class R>
void BitmapBlockUpdatesMonitor::ShrinkPartition(uint32_t lun, const R& oldRecord, const R& newRecord, IOTracker& iot)
{
    // Hands over the tail that was cut off. With a start of 2048 and a length going from 1000 to
    // 600, the 400 blocks from 2648 become deallocated. The new end must lie below the old one, or
    // the unsigned difference would wrap.
    const uint64_t oldEnd = endOf(oldRecord);
    const uint64_t newEnd = endOf(newRecord);
    iot.setRW();
    if (DeallocatedSpaceTable* dst = dstOf(lun))
        dst->AddLbaRange(LbaRange(am().GetAdjustedLba(lun, newEnd), oldEnd - newEnd), iot);
    post("CS: partition shrunk: lun ", lun, " start ", hex(oldRecord.GetFirstBlockOfPartition()), " old len ",
         hex(oldRecord.GetNumBlocksInPartition()), " new len ", hex(newRecord.GetNumBlocksInPartition()), " ",
         typeText(oldRecord));
}

template <class R>
void BitmapBlockUpdatesMonitor::ExpandPartition(uint32_t lun, const R& oldRecord, const R& newRecord, IOTracker& iot)
{
    // The counterpart of the shrink: when a partition at 2048 grows from 600 to 1000 blocks, the
    // 400 blocks from 2648 leave the deallocated table, so that the scavenger does not free space
    // now in use. The new end must be the higher one.
    const uint64_t oldEnd = endOf(oldRecord);
    const uint64_t newEnd = endOf(newRecord);
    if (DeallocatedSpaceTable* dst = dstOf(lun))
        dst->RemoveLbaRange(LbaRange(am().GetAdjustedLba(lun, oldEnd), newEnd - oldEnd), iot);
    post("CS: partition extended: lun ", lun, " start ", hex(oldRecord.GetFirstBlockOfPartition()), " old len ",
         hex(oldRecord.GetNumBlocksInPartition()), " new len ", hex(newRecord.GetNumBlocksInPartition()), " ",
         typeText(oldRecord));
}

// The template bodies are only in this source, so the instantiations that others link against have
// to be listed here.
template void BitmapBlockUpdatesMonitor::AddPartition<MptRecord>(uint32_t, uint32_t, const MptRecord&, IOTracker&,
                                                                 bool);
template void BitmapBlockUpdatesMonitor::AddPartition<GptRecord>(uint32_t, uint32_t, const GptRecord&, IOTracker&,
                                                                 bool);
template void BitmapBlockUpdatesMonitor::AddPartition<ApmRecord>(uint32_t, uint32_t, const ApmRecord&, IOTracker&,
                                                                 bool);
template void BitmapBlockUpdatesMonitor::RemovePartition<MptRecord>(uint32_t, uint32_t, const MptRecord&,
                                                                    IOTracker&, bool);
template void BitmapBlockUpdatesMonitor::RemovePartition<GptRecord>(uint32_t, uint32_t, const GptRecord&,
                                                                    IOTracker&, bool);
template void BitmapBlockUpdatesMonitor::RemovePartition<ApmRecord>(uint32_t, uint32_t, const ApmRecord&,
                                                                    IOTracker&, bool);
// Shrinking and expanding are instantiated for MBR and GPT records only; a call with an Apple map
// record would not link.
template void BitmapBlockUpdatesMonitor::ShrinkPartition<MptRecord>(uint32_t, const MptRecord&, const MptRecord&,
                                                                    IOTracker&);
template void BitmapBlockUpdatesMonitor::ShrinkPartition<GptRecord>(uint32_t, const GptRecord&, const GptRecord&,
                                                                    IOTracker&);
template void BitmapBlockUpdatesMonitor::ExpandPartition<MptRecord>(uint32_t, const MptRecord&, const MptRecord&,
                                                                    IOTracker&);
template void BitmapBlockUpdatesMonitor::ExpandPartition<GptRecord>(uint32_t, const GptRecord&, const GptRecord&,
                                                                    IOTracker&);

// ---- block 0 ----

void BitmapBlockUpdatesMonitor::ParseBlock0Update(uint32_t lun, const uint64_t& lba, const unsigned char* data,
                                                  uint32_t length, IOTracker& iot)
{
    (void)lba;
    // A table can be compared only as a whole, so a shorter write is left unparsed and the model
    // stays as it was.
    if (length < MasterBootRecord::SectorBytes) {
        trace(csTraceAllError, "lun ", lun, ": block 0 written in pieces, not parsed\n");
        return;
    }
    MasterBootRecord mbr;
    std::memcpy(static_cast<void*>(&mbr), data, sizeof mbr);
    // The MBR test comes first and ends the parse, so a block passing it is not examined as a
    // device descriptor.
    if (mbr.IsFormatted()) {
        trace(csTraceVrblFlow, "lun ", lun, " incoming block 0 looks like MBR format\n");
        ParseMptUpdate(lun, mbr.GetMpt(), iot);
        return;
    }
    AppleDeviceDescriptor descriptor;
    std::memcpy(static_cast<void*>(&descriptor), data, sizeof descriptor);
    const bool isDescriptor = descriptor.IsFormatted();
    const uint32_t blockSize = isDescriptor ? descriptor.GetBlockSize() : 0;
    // The scavenger is stopped before this transaction takes the space tables'
    // locks, which it keeps until it commits: a scavenger step waiting for them
    // could never reach the stop point.
    const bool stopScavenger = isDescriptor && blockSize > 512 && lunsWithBigBlocks().insert(lun).second;
    if (stopScavenger)
        ClusterScavenger::GetInstance()->Stop();
    // Of the schemes, only the MBR one depends on block 0 being an MBR. A GPT or an Apple map held
    // in the model is left alone by this write.
    if (pm().GetPartitionScheme(lun) == PartitionScheme_Mpt) {
        trace(csTraceVrblFlow, "current scheme is MPT, block 0 overwritten with non-MBR, deleting MPT\n");
        // Held only for the removal; this transaction needs the shared structures for nothing else
        // when block 0 is not an MBR.
        SharedStructureLocks locks(lun, iot);
        RemoveMpt(lun, iot);
    }
    if (!isDescriptor) {
        trace(csTraceVrblFlow, "lun ", lun, ": incoming block 0 is neither MBR nor Apple Device Descriptor\n");
        return;
    }
    trace(csTraceVrblFlow, "lun ", lun, ": incoming block 0 looks like an Apple Device Descriptor\n", "BlockSize: ",
          blockSize, "\n");
    if (stopScavenger)
        post("CS: ", "lun ", lun, " received device descriptor with block size ", blockSize, " : disabling scavenger");
}


// ---- the primary table ----

void BitmapBlockUpdatesMonitor::ParseMptUpdate(uint32_t lun, const Mpt& newMpt, IOTracker& iot)
{
    // Brings the model in line with the host's new table in two phases. The first settles the
    // scheme, dropping an Apple map or GPT that the new table replaces. The second walks new
    // entries and held records side by side and turns the differences into added, removed, resized
    // or renumbered partitions. The local scheme variable is changed as old schemes are dropped.
    PartitionScheme scheme = pm().GetPartitionScheme(lun);
    const bool empty = newMpt.GetNumPartitions() == 0;
    const bool protective = newMpt.HasGptPartition();
    // Hosts may rewrite the same table; that costs no lock and no change.
    if (scheme == PartitionScheme_Mpt && newMpt == pm().GetMpt(lun)) {
        trace(csTraceVrbmFlow, "current scheme MPT, received MPT is the same, early exit\n");
        return;
    }
    const auto line = [lun](auto&&... parts) {
        trace(csTraceVrbmFlow, "ParseMptUpdate", " lun ", lun, " ", std::forward<decltype(parts)>(parts)...);
    };
    if (scheme == PartitionScheme_NoScheme && (empty || protective)) {
        line(empty ? "no current scheme and empty MPT, early exit\n"
                   : "no current scheme, received MPT with GPT partition, early exit\n");
        return;
    }
    // An empty or protective MBR can stand beside a GPT, so the GPT is kept. Only an MBR with real
    // partitions goes on to replace it.
    if (scheme == PartitionScheme_Gpt) {
        if (empty) {
            post("CS: incoming MBR with no partitions, current scheme GPT, on LUN ", lun);
            return;
        }
        if (protective) {
            line("current scheme GPT, received MPT with GPT partition, ignoring\n");
            return;
        }
    }

    SharedStructureLocks locks(lun, iot);
    // Copied before anything below changes the alignment table. The host wrote its EBRs under
    // these records, and storedAt needs them to find those blocks.
    const std::vector<AlignmentManager::AdjustmentRecord> before = am().records(lun);
    // The Apple map is dropped whatever the new table holds. The empty and protective checks that
    // follow serve this path, since a LUN that had no scheme to begin with has already returned
    // above for both.
    if (scheme == PartitionScheme_Apm) {
        line("current scheme is APM, received MPT, must be changing partition scheme\n");
        line("discarding APM\n");
        RemoveApm(lun, iot);
        scheme = PartitionScheme_NoScheme;
    }
    if (scheme == PartitionScheme_NoScheme) {
        if (empty) {
            line("no current scheme and empty MPT, ignoring\n");
            return;
        }
        if (protective) {
            line("no current scheme, received MPT with GPT partition, ignoring\n");
            return;
        }
        line("no current scheme, received MPT with non-GPT partition, must be true MPT\n");
        // Creates the scheme with an empty table; the host's table is put in by UpdateMpt below,
        // and the loop then finds its entries as new.
        AddMpt(lun, Mpt());
    } else if (scheme == PartitionScheme_Gpt) {
        line("current scheme GPT, received MPT with non-GPT partition\n");
        line("must be changing partition scheme from GPT to MPT\n");
        RemoveGpt(lun, iot);
        AddMpt(lun, Mpt());
    }
    // Replaces the table kept for the equality test at the top. The primary records are held apart
    // from it and are changed one by one in the loop, so they still show the old state here.
    pm().UpdateMpt(lun, newMpt);

    // Present entries are packed to the front: entries in slots 0 and 3 land in slots[0] and
    // slots[1]. The held primary records have no gaps either, so the same index can be compared on
    // both sides.
    MptRecord slots[Mpt::NumRecords];
    uint32_t present = 0;
    for (unsigned n = 0; n < Mpt::NumRecords; ++n)
        if (newMpt.IsPartitionPresent(n))
            slots[present++] = newMpt.GetMptRecord(n);

    // Both are asked of the model at each use and must not be stored, because adding, removing and
    // splicing shift the numbers while the loop runs.
    const auto number = [lun](uint32_t i) { return pm().GetPartitionNumFromMptPri(lun, i); };
    const auto hasPri = [lun](uint32_t i) { return i < pm().GetNumMptPriPartitions(lun); };
    // A protective entry keeps its primary record but is never a partition.
    const auto addEntry = [&](uint32_t i, uint32_t p, const MptRecord& e) {
        // The base is 0 because this entry's start is an LBA of the LUN. The EBR's location is set
        // first, and then the chain is read from where the host wrote it under the earlier
        // alignment records.
        if (e.IsExtended()) {
            uint64_t base = 0;
            SetLogicalMptLocation(lun, i, base, e, iot, true, AlignmentPolicy_Store);
            LoadLogicalMpt2(lun, i, base, e, iot, &before);
        } else if (e.GetSysId() != MptRecord::SysIdGptProtective) {
            AddPartition<MptRecord>(lun, p, e, iot, false);
        }
    };
    const auto removeEntry = [&](uint32_t i, uint32_t p, const MptRecord& e) {
        // The chain removal takes the index of the primary record, not a partition number, and
        // does its own renumbering.
        if (e.IsExtended())
            RemoveExtendedPartition(lun, i, iot);
        else if (e.GetSysId() != MptRecord::SysIdGptProtective)
            RemovePartition<MptRecord>(lun, p, e, iot, false);
    };
    // Goes upwards so that each number moves into one just vacated: with four partitions and p =
    // 1, first 2 becomes 1, then 3 becomes 2.
    const auto renumberDownFrom = [&](uint32_t p) {
        for (uint32_t q = p + 1; q < pm().GetNumPartitions(lun); ++q)
            RemapPartition(lun, q, q - 1, true, iot);
    };

    // One pass handles one difference between slots[i] and held record i. Some branches step i
    // back to compare the same slot again; each has removed a held record first, so the loop still
    // ends.
    for (uint32_t i = 0; i < Mpt::NumRecords; ++i) {
        const bool isNew = slots[i].IsPresent();
        const bool isOld = hasPri(i);
        if (!isNew && !isOld)
            continue;
        const MptRecord nw = slots[i];
        if (isNew && !isOld) {
            // Must come before the number is asked, which is derived from the held records.
            pm().AddPriMptRecord(lun, i, nw);
            const uint32_t p = number(i);
            line("adding partition", Slot{i, p, &nw}, " to the end\n");
            addEntry(i, p, nw);
            continue;
        }
        const MptRecord old = pm().GetPriMptRecord(lun, i);
        const uint32_t p = number(i);
        if (!isNew) {
            line("removing partition:", Slot{i, p, &old}, " from the end\n");
            removeEntry(i, p, old);
            pm().RemovePriMptRecord(lun, i);
            // At i = 0 the unsigned index wraps and the loop's increment brings it back to 0, so
            // the slot is visited again.
            --i;  // the records after it moved down into this slot
            continue;
        }
        if (std::memcmp(&nw, &old, sizeof nw) == 0)
            continue;
        // Equal starts mean the same partition, changed in type or in length. Partitions are told
        // apart by their first block, not by their slot.
        if (nw.GetFirstBlockOfPartition() == old.GetFirstBlockOfPartition()) {
            if (lastOf(nw) == lastOf(old)) {
                if (nw.GetSysId() != old.GetSysId()) {
                    line("change in sys id: ", " slot ", i, " old id ", unsigned(old.GetSysId()), " new id ",
                         unsigned(nw.GetSysId()), "\n");
                    // Into or out of protective: the extent stops or starts being a partition.
                    const bool across = (old.GetSysId() == MptRecord::SysIdGptProtective) !=
                                        (nw.GetSysId() == MptRecord::SysIdGptProtective);
                    // The removal works from the old record and the addition from the new one,
                    // with the held record updated between them, so that the chain loader finds
                    // the right one in the model.
                    if (across)
                        removeEntry(i, p, old);
                    pm().UpdatePriMptRecord(lun, i, nw);
                    if (across)
                        addEntry(i, p, nw);
                }
                // A difference in other bytes alone, such as a flag, changes neither the
                // partitions nor the held record.
                continue;
            }
            const bool grows = lastOf(nw) > lastOf(old);
            line(grows ? "expanding partition:" : "shrinking partition:", Slot{i, p, &nw}, " current end ",
                 lastOf(old), " new end ", lastOf(nw), "\n");
            // A protective entry has no space of its own in the tables, so only its held record
            // follows the new length.
            if (old.GetSysId() != MptRecord::SysIdGptProtective) {
                if (grows)
                    ExpandPartition<MptRecord>(lun, old, nw, iot);
                else
                    ShrinkPartition<MptRecord>(lun, old, nw, iot);
            }
            pm().UpdatePriMptRecord(lun, i, nw);
            continue;
        }
        if (i + 1 < Mpt::NumRecords && slots[i + 1].IsPresent() &&
            old.GetFirstBlockOfPartition() == slots[i + 1].GetFirstBlockOfPartition()) {
            // The held record reappears one slot later, so the new entry was put in before it.
            // With records at 2048 and 90000 and new entries at 2048, 50000 and 90000, the second
            // pass finds 90000 in the next slot.
            line("partition inserted before end:", Slot{i, p, &nw}, "\n");
            // Goes downwards so that no number is overwritten: with three partitions and p = 1,
            // first 2 becomes 3, then 1 becomes 2, which leaves 1 free for the new entry.
            for (uint32_t q = pm().GetNumPartitions(lun); q-- > p;)
                RemapPartition(lun, q, q + 1, true, iot);
            pm().AddPriMptRecord(lun, i, nw);
            addEntry(i, p, nw);
            continue;
        }
        if (hasPri(i + 1) && pm().GetPriMptRecord(lun, i + 1).GetFirstBlockOfPartition() ==
                                 nw.GetFirstBlockOfPartition()) {
            // The next held record equals the new entry, so this one was deleted. With records at
            // 2048, 50000 and 90000 and new entries at 2048 and 90000, the second pass removes
            // 50000.
            line("partition removed before end:", Slot{i, p, &old}, "\n");
            removeEntry(i, p, old);
            // Removing an extended partition renumbers as each of its EBRs is unset, so doing it
            // here as well would shift the numbers twice.
            if (!old.IsExtended())
                renumberDownFrom(p);
            pm().RemovePriMptRecord(lun, i);
            // The slot now holds the record the new entry equals; compare again.
            --i;
            continue;
        }
        // No neighbour matches, so held records from this slot on that start at or before the new
        // entry's last block give way to it. A new entry from 2048 to 10000 removes records at
        // 4096 and 8192 and leaves one at 20000. The index stays put, as each removal moves the
        // next record down.
        while (hasPri(i) && pm().GetPriMptRecord(lun, i).GetFirstBlockOfPartition() <= lastOf(nw)) {
            const MptRecord gone = pm().GetPriMptRecord(lun, i);
            const uint32_t q = number(i);
            line("partition obsolete:", Slot{i, q, &gone}, "\n");
            if (gone.IsExtended()) {
                RemoveExtendedPartition(lun, i, iot);
            } else {
                removeEntry(i, q, gone);
                renumberDownFrom(q);
            }
            pm().RemovePriMptRecord(lun, i);
        }
        pm().AddPriMptRecord(lun, i, nw);
        addEntry(i, number(i), nw);
    }
}

void BitmapBlockUpdatesMonitor::AddMpt(uint32_t lun, const Mpt& mpt)
{
    trace(csTraceVrblFlow, "MPT is being added\n");
    // The same method serves the pack load and host writes; the wording tells whether the scheme
    // was already on the LUN or has just been written.
    post("CS: MBR partitioning scheme ", IsLoadingDiskPack() ? "found" : "created", " on LUN ", lun);
    pm().AddMpt(lun, mpt);
    FltHold hold(lun, FltHold::ContainerOnly);
    // The LUN-level record then ends one block earlier. insideLunRecords tests against that end,
    // so a partition or EBR starting on the block given up can be watched under an MBR scheme.
    trace(csTraceVrblFlow, "reducing the APM range in FLT from 63 to 62\n");
    if (hold.flt != nullptr)
        hold.flt->LockAndModifyApmOrGptRecord(63, 62);
}

void BitmapBlockUpdatesMonitor::RemoveMpt(uint32_t lun, IOTracker& iot)
{
    trace(csTraceVrblFlow, "MPT is being deleted\n");
    // The partitions go first, while the model can still give their numbers and places. Only then
    // is the model removed, followed by leftover locator records, and last the map record gets
    // back the block that AddMpt took from it.
    RemoveAllMptPartitions(lun, iot);
    pm().RemoveMpt(lun);
    partitionparsing::dropPartitionRecords(lun);
    FltHold hold(lun, FltHold::ContainerOnly);
    trace(csTraceVrblFlow, "expanding the APM range in FLT back from 62 to 63\n");
    if (hold.flt != nullptr)
        hold.flt->LockAndModifyApmOrGptRecord(62, 63);
}

void BitmapBlockUpdatesMonitor::RemoveAllMptPartitions(uint32_t lun, IOTracker& iot)
{
    // Runs from the last record to the first, so that removing one does not shift the index or
    // number of those still to come.
    for (uint32_t i = pm().GetNumMptPriPartitions(lun); i-- > 0;) {
        const MptRecord e = pm().GetPriMptRecord(lun, i);
        if (e.IsExtended())
            RemoveExtendedPartition(lun, i, iot);
        else if (e.GetSysId() != MptRecord::SysIdGptProtective)
            RemovePartition<MptRecord>(lun, pm().GetPartitionNumFromMptPri(lun, i), e, iot, false);
        pm().RemovePriMptRecord(lun, i);
    }
}

// ---- the chain of extended boot records ----

void BitmapBlockUpdatesMonitor::RemoveExtendedPartition(uint32_t lun, uint32_t i, IOTracker& iot)
{
    const uint32_t tables = pm().GetNumLogMpts(lun);
    if (tables == 0 || !pm().GetLogMpt(lun, 0).IsPartitionPresent(0)) {
        UnsetLogicalMptLocation(lun, i, iot, true);
        return;
    }
    // Takes the chain from its tail, so numbers below i + k are not disturbed. Within a step the
    // partition goes before its header, because RemovePartition needs the header record to place
    // it, and the table goes before the header is unset, because the renumbering there counts the
    // partitions left.
    for (uint32_t k = tables; k-- > 0;) {
        const MptRecord e = pm().GetLogMpt(lun, k).GetMptRecord(0);
        if (e.IsPresent() && !e.IsExtended())
            RemovePartition<MptRecord>(lun, i + k, e, iot, true);
        pm().RemoveLogMpt(lun, k);
        UnsetLogicalMptLocation(lun, i + k, iot, true);
    }
}

// Makes the EBR at base plus the record's start known as the header of partition p: an empty table
// in the model, a locator record, a one-block alignment range, and the block taken out of the
// deallocated space. Base is 0 for the extended entry itself and the start of the extended
// partition for a link. What the EBR holds is left to the caller.
void BitmapBlockUpdatesMonitor::SetLogicalMptLocation(uint32_t lun, uint32_t p, uint64_t& base, const MptRecord& rec,
                                                      IOTracker& iot, bool renumber, AlignmentPolicy policy)
{
    pm().AddLogMpt(lun, Mpt(), p - pm().GetNumOfFirstLogPartition(lun));
    if (renumber) {
        // The count already includes the table just added, so the highest number to move is n - 2.
        // With n = 4 and p = 1, first 2 becomes 3, then 1 becomes 2, and 1 is free for the new
        // header.
        const uint32_t n = pm().GetNumPartitions(lun);
        for (uint32_t q = n - 1; q-- > p;)
            RemapPartition(lun, q, q + 1, true, iot);
    }
    const uint64_t ebr = base + rec.GetFirstBlockOfPartition();
    {
        FltHold hold(lun, FltHold::Exclusive);
        trace(csTraceVrblFlow, "adding extended partition / log drive at LBA ", std::dec, ebr, " (", std::hex,
              std::showbase, ebr, std::noshowbase, std::dec, ")\n");
        // Only the watching is given up for such an EBR; its alignment range and its space are
        // still dealt with below.
        if (hold.flt != nullptr && insideLunRecords(*hold.flt, ebr))
            trace(csTraceAllError, "lun ", lun, ": EBR at LBA ", ebr, " lies in the partition-map area, not watched\n");
        else if (hold.flt != nullptr)
            hold.flt->Add(FltRecord(ebr, 1, p, FltRecord::LogPartitionHeaderRole));
    }
    // On a pack load the stored adjustment has to be taken up again, as the host's data already
    // lies there. On a host write the range is a new one.
    if (policy == AlignmentPolicy_Load)
        am().LoadLbaRange(lun, ebr, 1);
    else
        am().LockAndAddLbaRange(lun, ebr, 1);
    // Done after the alignment range is in place, since the range can change the adjusted address.
    // An EBR left in the deallocated table could be freed by the scavenger.
    if (DeallocatedSpaceTable* dst = dstOf(lun))
        dst->RemoveLbaRange(LbaRange(am().GetAdjustedLba(lun, ebr), 1), iot);
}

void BitmapBlockUpdatesMonitor::UnsetLogicalMptLocation(uint32_t lun, uint32_t p, IOTracker& iot, bool renumber)
{
    bool found = false;
    uint64_t ebr = 0;
    {
        FltHold hold(lun, FltHold::Exclusive);
        if (hold.flt != nullptr) {
            // The address is read before the record is removed, as this record is the only place
            // the method gets it from and the alignment range is removed by it.
            auto it = hold.flt->FindFirstByRoleAndPartitionNum(FltRecord::LogPartitionHeaderRole, p);
            if (it != hold.flt->End()) {
                found = true;
                ebr = it->lbaRange.start;
            }
            hold.flt->RemoveByRoleAndPartition(FltRecord::LogPartitionHeaderRole, p);
        }
    }
    // The callers that drop a table do so beforehand, so the count is already one lower and the
    // bound includes it: with three left and p = 1, 2 becomes 1 and 3 becomes 2. This is done even
    // if no header record was found.
    if (renumber)
        for (uint32_t q = p + 1; q <= pm().GetNumPartitions(lun); ++q)
            RemapPartition(lun, q, q - 1, true, iot);
    if (!found)
        return;
    if (DeallocatedSpaceTable* dst = dstOf(lun))
        dst->RemoveLbaRange(LbaRange(am().GetAdjustedLba(lun, ebr), 8), iot);
    am().LockAndRemoveLbaRange(lun, ebr);
}

// The chain is walked in a loop: the host controls its links, and a link back
// to an EBR already read, or one outside the extended partition, must end it.
void BitmapBlockUpdatesMonitor::LoadLogicalMpt2(uint32_t lun, uint32_t p, uint64_t& base, const MptRecord& rec,
                                                IOTracker& iot,
                                                const std::vector<AlignmentManager::AdjustmentRecord>* before)
{
    // Follows the chain after a host write, in the way LoadLogicalMpt does for a pack load. The
    // caller has already set the first EBR's location. Each block is read where the host put it,
    // and those that a new alignment range has moved are written back at the end.
    const uint64_t extStart = pm().GetFirstBlockOfExtendedPartition(lun);
    const uint64_t extEnd = extendedEnd(lun);
    std::set<uint64_t> visited;
    struct Read
    {
        uint64_t lba;
        uint64_t at;  // where the host's write of it lies
        uint32_t p;
        MasterBootRecord sector;
    };
    // The sectors are kept until the whole chain has been read, so that no write back can fall on
    // an EBR still to be read.
    std::vector<Read> chain;
    uint64_t ebr = base + rec.GetFirstBlockOfPartition();
    for (;;) {
        trace(csTraceVrbmFlow, "LoadLogicalMpt2", " lun ", lun, " partition ", p, " ", " loading lba ", ebr, "\n");
        visited.insert(ebr);
        Read r{ebr, storedAt(lun, ebr, before), p, MasterBootRecord()};
        // The address is already adjusted, so the read must be raw; an ordinary read would apply
        // the alignment table a second time.
        const StatusCode rc = LuAccessor(lun).ReadRaw(DataBuffer{512, reinterpret_cast<uint8_t*>(&r.sector)}, r.at);
        if (rc != StatusCode::Success) {
            trace(csTraceAllError, "LoadLogicalMpt2", " lun ", lun, " partition ", p, " ", " : read of LBA ", ebr,
                  " failed. status code ", rc, "\n");
            // Leaves the loop and not the method, so that the EBRs read before this one still get
            // written back. The other ends of the chain do the same.
            break;
        }
        if (!r.sector.IsFormatted())
            break;
        // Fills the empty table that SetLogicalMptLocation added for this EBR.
        pm().UpdateLogMpt(lun, r.sector.GetMpt(), p - pm().GetNumOfFirstLogPartition(lun));
        const MptRecord& e0 = r.sector.GetMptRecord(0);
        const MptRecord& e1 = r.sector.GetMptRecord(1);
        if (e0.IsPresent() && !e0.IsExtended())
            AddPartition<MptRecord>(lun, p, e0, iot, true);
        // Only formatted sectors are kept, so a block that holds no table is not written back.
        chain.push_back(r);
        const MptRecord* link = e0.IsPresent() && e0.IsExtended() ? &e0 : e1.IsPresent() ? &e1 : nullptr;
        if (link == nullptr)
            break;
        // Links count from the start of the extended partition: with it at 1000, a link of 500
        // leads to 1500 whichever EBR holds it.
        const uint64_t next = extStart + link->GetFirstBlockOfPartition();
        if (visited.count(next) != 0) {
            trace(csTraceAllError, "LoadLogicalMpt2", " lun ", lun, " partition ", p, " ",
                  " : link back to the EBR at LBA ", next, " already in the chain, chain ends\n");
            break;
        }
        if (next < extStart || next >= extEnd) {
            trace(csTraceAllError, "LoadLogicalMpt2", " lun ", lun, " partition ", p, " ", " : link to LBA ", next,
                  " outside the extended partition, chain ends\n");
            break;
        }
        // Each further EBR can take two alignment records, one for its own block and one for its
        // partition, so the link is followed only if both fit.
        if (am().records(lun).size() + 2 > AlignmentManager::MaxRecords) {
            trace(csTraceAllError, "LoadLogicalMpt2", " lun ", lun, " partition ", p, " ",
                  " : no room in the alignment table for the EBR at LBA ", next, ", chain ends\n");
            break;
        }
        // A separate variable, as the parameter is a reference to a non-constant value and cannot
        // take extStart directly.
        uint64_t linkBase = extStart;
        SetLogicalMptLocation(lun, p + 1, linkBase, *link, iot, true, AlignmentPolicy_Store);
        ++p;
        ebr = next;
    }
    // Innermost first, as each EBR's own alignment range may have moved it.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // The current table still leads to the place the block was read from, so nothing moved and
        // no write is needed.
        if (am().GetAdjustedLba(lun, it->lba) == it->at)
            continue;
        trace(csTraceVrbmFlow, "writing back the header\n");
        // Given the host's LBA and not the raw address, so the block lands where the host's next
        // read will look for it.
        const StatusCode rc = LuAccessor(lun).Write(DataBuffer{512, reinterpret_cast<uint8_t*>(&it->sector)}, it->lba);
        if (rc != StatusCode::Success)
            trace(csTraceAllError, "LoadLogicalMpt2", " lun ", lun, " partition ", it->p, " ",
                  " : write back of log partition header failed, code ", rc, "\n");
    }
}

// Entry point for a host write of an EBR that heads partition p. It only checks that a whole,
// formatted sector arrived and that the LUN still has an extended partition; the comparison is
// left to parseEbr, with the shared locks held for all of it.
void BitmapBlockUpdatesMonitor::ParseLogicalMptUpdate(uint32_t lun, uint32_t p, const uint64_t& lba,
                                                      const unsigned char* data, uint32_t length, IOTracker& iot)
{
    trace(csTraceVrbmFlow, "ParseLogicalMptUpdate", " lun ", lun, " part ", p, " LBA ", lba, "\n");
    if (length < MasterBootRecord::SectorBytes) {
        trace(csTraceAllError, "lun ", lun, ": EBR at LBA ", lba, " written in pieces, not parsed\n");
        return;
    }
    MasterBootRecord sector;
    std::memcpy(static_cast<void*>(&sector), data, sizeof sector);
    if (!sector.IsFormatted()) {
        trace(csTraceVrbmFlow, "header not formatted\n");
        return;
    }
    if (pm().GetPartitionScheme(lun) != PartitionScheme_Mpt || !pm().IsExtendedPartitionPresent(lun)) {
        trace(csTraceVrbmFlow, "no extended partition, ignoring\n");
        return;
    }
    SharedStructureLocks locks(lun, iot);
    // The EBR just written counts as read, so a link leading back to it is not followed.
    std::set<uint64_t> read{lba};
    parseEbr(lun, p, lba, sector.GetMpt(), iot, am().records(lun), read);
}

// Compares an EBR's new table with the held one in three stages: entry 0, normally the partition;
// entry 1, normally the link; then the EBRs that became known on the way. The second stage has to
// allow for what the first already did, as one host action often changes both entries.
void BitmapBlockUpdatesMonitor::parseEbr(uint32_t lun, uint32_t p, uint64_t lba, const Mpt& nw, IOTracker& iot,
                                         const std::vector<AlignmentManager::AdjustmentRecord>& before,
                                         std::set<uint64_t>& read)
{
    const uint32_t k = p - pm().GetNumOfFirstLogPartition(lun);
    const uint64_t ext = pm().GetFirstBlockOfExtendedPartition(lun);
    const bool held = pm().IsLogMptPresent(lun, k);
    // Taken by value before the model is updated. If no table was held, an empty one stands in, so
    // that each present entry counts as new.
    const Mpt old = held ? pm().GetLogMpt(lun, k) : Mpt();
    // Also ends the recursion through readLinkedEbr at an EBR whose table is already known.
    if (held && old == nw) {
        trace(csTraceVrbmFlow, "no change exiting\n");
        return;
    }
    if (held) {
        trace(csTraceVrbmFlow, "updating partition mgr with revised mpt\n");
        pm().UpdateLogMpt(lun, nw, k);
    } else {
        trace(csTraceVrbmFlow, "adding new log mpt to partition mgr\n");
        pm().AddLogMpt(lun, nw, k);
    }

    // Table k + 1 may be missing where the host's chain is shorter: those rows do nothing.
    const auto hasNext = [&] { return pm().IsLogMptPresent(lun, k + 1); };
    const auto nextEntry0 = [&] { return pm().GetLogMpt(lun, k + 1).GetMptRecord(0); };
    // Removes the next partition, its table and its header, in that order: the partition is placed
    // by its header record, and the renumbering in UnsetLogicalMptLocation expects the table to be
    // gone. The result is false if there was nothing to drop, which also stops the loop that
    // clears the rest of the chain.
    const auto dropNext = [&] {
        if (!hasNext())
            return false;
        const MptRecord e = nextEntry0();
        if (e.IsPresent() && !e.IsExtended())
            RemovePartition<MptRecord>(lun, p + 1, e, iot, true);
        pm().RemoveLogMpt(lun, k + 1);
        UnsetLogicalMptLocation(lun, p + 1, iot, true);
        return true;
    };
    // EBRs made known here and the partitions they head, read once the whole
    // table has been compared; only a present link is followed.
    std::vector<std::pair<uint64_t, uint32_t>> linked;
    const auto spliceNext = [&](bool renumber) {
        uint64_t b = ext;
        // Callers pass renumber as false when they have already moved the later partitions up
        // themselves.
        SetLogicalMptLocation(lun, p + 1, b, nw.GetMptRecord(1), iot, renumber, AlignmentPolicy_Store);
        if (nw.GetMptRecord(1).IsPresent())
            linked.emplace_back(ext + nw.GetMptRecord(1).GetFirstBlockOfPartition(), p + 1);
    };
    const auto line = [](const char* text) { trace(csTraceVrbmFlow, text); };
    const auto supported = [](uint8_t id) { return id == 0x07 || id == 0x0B || id == 0x0C || id == 0xAF; };

    const MptRecord& n0 = nw.GetMptRecord(0);
    const MptRecord& o0 = old.GetMptRecord(0);
    const MptRecord& n1 = nw.GetMptRecord(1);
    const MptRecord& o1 = old.GetMptRecord(1);
    if (!n0.IsPresent()) {
        if (o0.IsPresent() && o0.IsExtended()) {
            line("removed extended partition from rec 0, deleting the next partition\n");
            dropNext();
        } else if (o0.IsPresent()) {
            line("removed partition from rec 0, deleting partition\n");
            RemovePartition<MptRecord>(lun, p, o0, iot, true);
        }
    } else if (!o0.IsPresent()) {
        if (n0.IsExtended()) {
            line("new extended partition found at rec 0\n");
            spliceNext(true);
        } else if (FltContainer::GetInstance()->IsLbaInFlt(lun, p, lba + n0.GetFirstBlockOfPartition(),
                                                            FltRecord::PartitionBootSectorRole)) {
            // The locator table already has a boot sector record for this partition at the EBR's
            // address plus the entry's start, for example 1500 + 63 = 1563. Adding the partition
            // again would double its records.
            line("rec 0 is new but we already knew about the partition\n");
        } else {
            line("new partition found at rec 0, adding\n");
            AddPartition<MptRecord>(lun, p, n0, iot, true);
        }
    } else if (std::memcmp(&n0, &o0, sizeof n0) == 0) {
        // unchanged
    } else if (n0.IsExtended() && o0.IsExtended()) {
        if (n0.GetFirstBlockOfPartition() < o0.GetFirstBlockOfPartition()) {
            line("new extended partition record\n");
            spliceNext(true);
        } else if (n0.GetFirstBlockOfPartition() > o0.GetFirstBlockOfPartition()) {
            dropNext();
        }
    } else if (n0.IsExtended()) {
        // Only the partition is removed here; the second stage sees that the old entry 1 now
        // stands in entry 0 and leaves the chain alone.
        line("looks like the partition at rec 0 got deleted, rec 1 moved to rec 0\n");
        RemovePartition<MptRecord>(lun, p, o0, iot, true);
    } else if (o0.IsExtended()) {
        // The link itself is unchanged, which the second stage recognises, so only the new
        // partition has to be added.
        line("the extended partition at rec 0 moved to rec 1, adding new partition at 0\n");
        AddPartition<MptRecord>(lun, p, n0, iot, true);
    } else if (n0.GetFirstBlockOfPartition() > o0.GetFirstBlockOfPartition() && hasNext() &&
               uint64_t(n0.GetFirstBlockOfPartition()) ==
                   uint64_t(o1.GetFirstBlockOfPartition()) + nextEntry0().GetFirstBlockOfPartition()) {
        // With an old link of 500 and a next partition 63 blocks after its EBR, a new entry 0
        // starting at 563 is that next partition, now headed by this EBR.
        line("partition at rec 0 got deleted, rec 0 now points to the next partition\n");
        // The number p must be free before p + 1 can take it. The next EBR's header is unset
        // without renumbering, because the moves below do that explicitly and upwards, each into a
        // number just vacated.
        RemovePartition<MptRecord>(lun, p, o0, iot, true);
        UnsetLogicalMptLocation(lun, p + 1, iot, false);
        RemapPartition(lun, p + 1, p, true, iot);
        for (uint32_t q = p + 2; q <= pm().GetNumPartitions(lun); ++q)
            RemapPartition(lun, q, q - 1, true, iot);
    } else if (n0.GetFirstBlockOfPartition() < o0.GetFirstBlockOfPartition()) {
        line("rec 0 points at a new partition, expecting a new header for the old one\n");
        // Later partitions move up from the highest number down: with four partitions and p = 1, 3
        // becomes 4, 2 becomes 3, and then 1 becomes 2 below.
        for (uint32_t q = pm().GetNumPartitions(lun); q-- > p + 1;)
            RemapPartition(lun, q, q + 1, true, iot);
        // False is passed here, unlike in the other renumberings: this EBR goes on heading p, and
        // AddPartition below needs its header record to place the new partition. The old partition
        // gets the EBR spliced in next as its header.
        RemapPartition(lun, p, p + 1, false, iot);
        spliceNext(false);
        AddPartition<MptRecord>(lun, p, n0, iot, true);
    } else if (n0.GetFirstBlockOfPartition() == o0.GetFirstBlockOfPartition() && n0.GetSysId() != o0.GetSysId() &&
               supported(n0.GetSysId()) && supported(o0.GetSysId())) {
        trace(csTraceVrbmFlow, "ParseLogicalMptUpdate", " lun ", lun, " ", "change between two supported formats ",
              unsigned(o0.GetSysId()), " to ", unsigned(n0.GetSysId()), "\n");
        // Removed and added again, so that the records and the update bitmap kept for the old type
        // do not outlive it. The space passes through the deallocated table and is taken back by
        // the addition.
        RemovePartition<MptRecord>(lun, p, o0, iot, true);
        AddPartition<MptRecord>(lun, p, n0, iot, true);
    }

    // Means something only when entry 1 is present, and is used only in the branches where it is.
    const uint64_t hdr = ext + n1.GetFirstBlockOfPartition();
    // Evaluated when called and not beforehand, since the first stage may just have spliced in
    // this very header; the link must then not be spliced a second time.
    const auto headerKnown = [&] {
        return FltContainer::GetInstance()->IsLbaInFlt(lun, p + 1, hdr, FltRecord::LogPartitionHeaderRole);
    };
    if (!n1.IsPresent() && !o1.IsPresent()) {
        // nothing linked before or now
    } else if (!n1.IsPresent()) {
        if (std::memcmp(&n0, &o1, sizeof n0) == 0) {
            // The link lives on in entry 0, so the chain behind it must not be torn down.
            line("rec 1 moved to rec 0, no action\n");
        } else {
            trace(csTraceVrbmFlow, "all MPTs beyond ", k, " have been deleted\n");
            // Each call drops the table right after this one and the rest move down, so the loop
            // ends when this table is the last, or when there is no next table to drop.
            while (pm().GetNumLogMpts(lun) > k + 1 && dropNext()) {
            }
        }
    } else if (!o1.IsPresent()) {
        if (std::memcmp(&n1, &o0, sizeof n1) == 0) {
            line("rec 0 moved to rec 1, no action\n");
        } else if (!headerKnown()) {
            line("new logical header\n");
            spliceNext(true);
        } else {
            line("rec 1 is new but defines a log header we already know about\n");
        }
    } else if (std::memcmp(&n1, &o1, sizeof n1) == 0) {
        // the same link
    } else if (n1.GetFirstBlockOfPartition() < o1.GetFirstBlockOfPartition()) {
        // A lower start means that an EBR was put in ahead of the one linked before, which stays
        // in the chain behind it.
        if (!headerKnown()) {
            line("new logical header being spliced in\n");
            spliceNext(true);
        } else {
            line("rec 1 has changed but now defines a log header we already know about\n");
        }
    } else if (n1.GetFirstBlockOfPartition() > o1.GetFirstBlockOfPartition()) {
        // A higher start skips the old next EBR: a link going from 500 to 900 leaves the EBR at
        // 500 out of the chain.
        line("middle MPT in chain has been deleted\n");
        if (hasNext() && uint64_t(n0.GetFirstBlockOfPartition()) ==
                             uint64_t(o1.GetFirstBlockOfPartition()) + nextEntry0().GetFirstBlockOfPartition()) {
            line("this is cos vista deleted log drive 0, just remove the logMpt\n");
            // The first stage has already unset the next header and renumbered in this case, so
            // only the table is left; dropNext would remove a partition that lives on as p.
            pm().RemoveLogMpt(lun, k + 1);
        } else {
            dropNext();
        }
    }
    // Waits until both entries are dealt with, since reading an EBR changes the tables and numbers
    // behind this one, which the comparison above relies on.
    for (const auto& [ebr, headed] : linked)
        readLinkedEbr(lun, headed, ebr, iot, before, read);
}

// A host writes a chain's blocks in an order of its own: a new EBR written
// before the link to it was a block nobody watched, and the partitions and
// links it holds would stay unknown, their blocks left in the DST.
// Only an EBR inside the extended partition that heads this partition alone
// is read: a link back to an EBR of another partition (a cycle the host made)
// would parse that one's table as this partition's.
void BitmapBlockUpdatesMonitor::readLinkedEbr(uint32_t lun, uint32_t p, uint64_t ebr, IOTracker& iot,
                                              const std::vector<AlignmentManager::AdjustmentRecord>& before,
                                              std::set<uint64_t>& read)
{
    // The set is shared by the whole parse, so each EBR is read at most once and the mutual
    // recursion with parseEbr ends even if the links form a loop.
    if (!read.insert(ebr).second)
        return;
    const uint64_t extStart = pm().GetFirstBlockOfExtendedPartition(lun);
    const uint64_t extEnd = extendedEnd(lun);
    if (ebr < extStart || ebr >= extEnd) {
        trace(csTraceAllError, "lun ", lun, ": link to LBA ", ebr, " outside the extended partition, not read\n");
        return;
    }
    bool ours = false;
    bool others = false;
    {
        // A shared hold suffices, as the records are only read, and it ends before any block is
        // read or a table changed.
        FltHold hold(lun, FltHold::Shared);
        if (hold.flt == nullptr)
            return;
        // All header records are searched, because the same block may be recorded as the header of
        // more than one partition number.
        for (const FltRecord& r : hold.flt->Records())
            if (r.role == FltRecord::LogPartitionHeaderRole && r.lbaRange.start == ebr)
                (r.partitionNum == p ? ours : others) = true;
    }
    if (!ours || others) {
        if (others)
            trace(csTraceAllError, "lun ", lun, ": the EBR at LBA ", ebr,
                  " heads another partition of the chain already, not read\n");
        return;
    }
    MasterBootRecord sector;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&sector);
    // The address comes from the table as it stood before this parse, as splicing the EBR in has
    // since given it an alignment range of its own.
    const uint64_t at = storedAt(lun, ebr, &before);
    bool inWrite = false;
    // The EBR may be part of the same host write that is being parsed. Its bytes are then taken
    // from that write, and both the raw read and the write back below are skipped.
    const StatusCode copied = overlayParsedWrite(lun, ebr, bytes, MasterBootRecord::SectorBytes, inWrite);
    if (copied != StatusCode::Success) {
        trace(csTraceAllError, "lun ", lun, ": copy of the EBR at LBA ", ebr, " from the host's write failed, code ",
              copied, "\n");
        return;
    }
    if (!inWrite) {
        const StatusCode rc = LuAccessor(lun).ReadRaw(DataBuffer{MasterBootRecord::SectorBytes, bytes}, at);
        if (rc != StatusCode::Success) {
            trace(csTraceAllError, "lun ", lun, ": read of the EBR at LBA ", ebr, " failed, code ", rc, "\n");
            return;
        }
    }
    // Not written yet: its own write shows its table.
    if (!sector.IsFormatted())
        return;
    // Leaves room for two records, the same margin that the chain loaders require before they
    // follow a link.
    if (am().records(lun).size() + 2 > AlignmentManager::MaxRecords) {
        trace(csTraceAllError, "lun ", lun, ": no room in the alignment table for the EBR at LBA ", ebr,
              ", not read\n");
        return;
    }
    trace(csTraceVrbmFlow, "ParseLogicalMptUpdate", " lun ", lun, " part ", p, " LBA ", ebr,
          " written before the link to it\n");
    // Where the new alignment range moved it, the host must find it again.
    if (!inWrite && am().GetAdjustedLba(lun, ebr) != at) {
        // Written by the host's LBA, which now resolves to the new place, while the bytes were
        // read from the old one. A failure is only traced, and the table is still parsed.
        const StatusCode rc = LuAccessor(lun).Write(DataBuffer{MasterBootRecord::SectorBytes, bytes}, ebr);
        if (rc != StatusCode::Success)
            trace(csTraceAllError, "lun ", lun, ": write back of the EBR at LBA ", ebr, " failed, code ", rc, "\n");
    }
    // Passes on the same earlier records and the same set, so that EBRs deeper in the chain are
    // also looked for where the host wrote them and none is read twice.
    parseEbr(lun, p, ebr, sector.GetMpt(), iot, before, read);
}
