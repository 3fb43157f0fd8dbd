// Host writes from block 1 on: GPT headers and entry blocks, Apple partition
// map entries. The LUN's scheme is created, replaced or dropped, and each
// entry compared with the model becomes partitions added, removed, resized
// or renumbered.

#include <algorithm>
#include <cstring>
#include <optional>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/PartitionManager.h"
#include "include/AssertReport.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/PartitionParsing.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"

using partitionparsing::FltHold;
using partitionparsing::hex;
using partitionparsing::lunsWithBigBlocks;
using partitionparsing::post;
using partitionparsing::SharedStructureLocks;
using partitionparsing::trace;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kGptSlots = GptHeader::ExpectedNumRecords;
constexpr uint32_t kApmSlots = ApmRecord::NumBlocksNormallyInMap;
// The GPT's watched blocks: the header and the 32 entry blocks, LBAs 1 to 33.
constexpr uint64_t kLastGptLba = GptHeader::ExpectedLbaOfFirstRecord + GptHeader::NumBlocksInTable - 1;

PartitionManager& pm() { return *PartitionManager::GetInstance(); }

template <class T>
T blockAt(const uint8_t* data)
{
    // Copied rather than cast, because the data pointer need not be aligned for T. The caller must
    // have sizeof(T) bytes behind it, which the parsers ensure by asking for a whole sector before
    // they read.
    T t;
    std::memcpy(static_cast<void*>(&t), data, sizeof t);
    return t;
}

// Whether slot n's partition is still tracked: a blank block over it took
// it away already, and it is not removed a second time.
bool tracked(uint32_t lun, uint32_t n) { return partitionparsing::untrackedApmSlots(lun).count(n) == 0; }

// Whether a held GPT partition other than `except` starts at `first`: two
// partitions at one start would share one alignment record.
bool gptStartTaken(uint32_t lun, uint64_t first, uint32_t except)
{
    for (uint32_t q = 0; q < kGptSlots; ++q)
        if (q != except && pm().IsPartitionPresent(lun, q) && pm().GetGptRecord(lun, q).GetFirstBlockOfPartition() == first) {
            trace(csTraceAllError, "lun ", lun, ": partition ", q, " already starts at LBA ", first,
                  ", entry ", except, " ignored\n");
            return true;
        }
    return false;
}

// An APM entry that is a partition of its own (not free space, not the map).
bool isApmPartition(const ApmRecord& r) { return r.IsValidEntry() && !r.IsFreeSpace() && !r.HasApmFormat(); }

// A free-space entry in place of the tail of `held`; every other byte zero.
ApmRecord freeSpaceEntry(const ApmRecord& held, uint64_t start, uint64_t count)
{
    // Serves to put the start, the count and the free-space type into the form of an on-disk
    // entry; these three fields are then copied into the zeroed one.
    const ApmRecord f(start, static_cast<unsigned long>(count));
    ApmRecord r{};
    r.signature[0] = ApmRecord::ExpectedSignature[0];
    r.signature[1] = ApmRecord::ExpectedSignature[1];
    r.blocksInMap = held.GetBlocksInMap();
    r.physicalStart = f.physicalStart;
    r.numBlocks = f.numBlocks;
    std::memcpy(r.type, f.type, sizeof r.type);
    return r;
}

// The first slot from `from` on that holds no GPT entry; kGptSlots when none.
uint32_t firstFreeGptSlot(uint32_t lun, uint32_t from)
{
    while (from < kGptSlots && pm().IsPartitionPresent(lun, from))
        ++from;
    return from;
}

uint32_t firstFreeApmSlot(uint32_t lun, uint32_t from)
{
    // From slot 0 the result is the length of the unbroken run of records at the start of the map,
    // which CompareApmRecord uses as its count. kApmSlots means that no slot is free.
    while (from < kApmSlots && pm().IsApmRecordPresent(lun, from))
        ++from;
    return from;
}

void kindLine(const GptRecord& e)
{
    trace(csTraceVrblFlow,
          e.IsHfsPlusPartition() ? "HFS+" : e.IsCommonDataPartition() ? "NTFS/FAT32/Linux" : "unsupported",
          " partition begins at ", e.GetFirstBlockOfPartition(), " num blocks ", e.GetNumBlocksInPartition(), "\n");
}

// The last block of the LUN as the map records it; all ones when that does
// not fit in 32 bits.
uint64_t lastBlockOfLun(uint32_t lun)
{
    // The cap matches the 32-bit numbers of a map entry, whose computed last block ParseApmUpdate
    // compares with this value.
    const uint64_t max = CATManager::GetInstance()->getCATLookupTable().GetMaxLBA(lun);
    return max > 0xFFFFFFFFull ? 0xFFFFFFFFull : max;
}

}  // namespace

void BitmapBlockUpdatesMonitor::ParseApmOrGptUpdate(uint32_t lun, const uint64_t& lba, const uint64_t& count,
                                                       const unsigned char* data, uint32_t length, IOTracker& iot)
{
    // The signature test below reads a whole sector, so a shorter run is dropped here.
    if (length < kSector || count == 0)
        return;
    // The first block's signature decides for the whole write, whatever the current scheme. This
    // is how an Apple map can replace a GPT.
    if (blockAt<ApmRecord>(data).IsFormatted()) {
        ParseApmUpdate(lun, lba, count, data, length, iot);
        return;
    }
    // This is a diagnostic alone: whatever it finds, the write goes on to be parsed below.
    if (lba == 32 && count == 1) {
        for (unsigned pos = 0; pos < GptHeader::RecordsPerBlock; ++pos) {
            const GptRecord e = blockAt<GptRecord>(data + pos * sizeof(GptRecord));
            if (!e.IsNullPartition() && !e.IsCommonDataPartition() && !e.IsHfsPlusPartition() &&
                !e.IsSystemPartition()) {
                trace(csTraceAllError,
                      "single block write to LBA 32, with unknown partition type - is this a misrouted mgmt I/O?\n");
                if (Trace::IsEnabled() && csTraceAllError.IsTracing()) {
                    byteDump(data, kSector, csTraceAllError);
                    csTraceAllError << "\n\n";
                }
                break;
            }
        }
    }
    uint32_t first;
    // Copied because the pointer may not be aligned. Zero stands for a blank header or map entry,
    // or for an unused first GPT entry, and does not tell which, so the current scheme picks the
    // parser.
    std::memcpy(&first, data, sizeof first);
    const PartitionScheme scheme = pm().GetPartitionScheme(lun);
    if (first == 0) {
        if (scheme == PartitionScheme_Apm)
            ParseApmUpdate(lun, lba, count, data, length, iot);
        else if (scheme == PartitionScheme_Gpt)
            ParseGptUpdate(lun, lba, count, data, length, iot);
        // With an MBR scheme or none there is nothing a blank block could remove.
        return;
    }
    // Anything else goes to the GPT parser, even when it is no GPT at all: overwriting block 1
    // with foreign data must still drop the scheme held there.
    ParseGptUpdate(lun, lba, count, data, length, iot);
}

// ---- GPT ----

void BitmapBlockUpdatesMonitor::ParseGptUpdate(uint32_t lun, const uint64_t& lba, const uint64_t& count,
                                                  const unsigned char* data, uint32_t length, IOTracker& iot)
{
    // Filled at the first block that lies within the table, then kept to the end of the write. A
    // write that is ignored from its first block takes no locks.
    std::optional<SharedStructureLocks> locks;
    for (uint64_t l = lba, c = count; length >= kSector && c != 0; ++l, --c, data += kSector, length -= kSector) {
        trace(csTraceVrblFlow, "ParseGptUpdate", " lun ", lun, " lba ", l, " num blocks ", c, " datalen ", length,
              "\n");
        // Read again for each block, since the one before may have changed it. In a write of
        // blocks 1 and 2, the header can create the GPT that the entries of block 2 are then added
        // to.
        PartitionScheme scheme = pm().GetPartitionScheme(lun);
        if (scheme != PartitionScheme_Gpt && l > kLastGptLba) {
            trace(csTraceVrbmFlow, "received write to lba ", l, " while no scheme, ignoring\n");
            return;
        }
        // Here the GPT's own size sets the limit: with 32 entry blocks starting at LBA 2 the last
        // one is 2 + 32 - 1 = 33. All later blocks of the write lie further out, so the parse
        // ends.
        if (scheme == PartitionScheme_Gpt &&
            l > GptHeader::ExpectedLbaOfFirstRecord + pm().GetNumBlocksInGpt(lun) - 1) {
            trace(csTraceVrbmFlow, "lba ", l, " is not in GPT, ignoring\n");
            return;
        }
        if (!locks)
            locks.emplace(lun, iot);
        if (l == 1) {
            const GptHeader header = blockAt<GptHeader>(data);
            if (!header.IsFormatted()) {
                trace(csTraceVrbmFlow, "LBA 1 update is NOT in GPT (or APM) format\n");
                // A block 1 that is no header means the scheme based on it is gone. An MBR scheme
                // stays, because it does not depend on block 1. The rest of the write is not
                // looked at in either case.
                switch (scheme) {
                case PartitionScheme_Gpt:
                    trace(csTraceVrbmFlow, "current scheme is GPT, deleting\n");
                    RemoveGpt(lun, iot);
                    break;
                case PartitionScheme_Mpt: trace(csTraceVrbmFlow, "current scheme is MPT, ignoring\n"); break;
                case PartitionScheme_Apm:
                    trace(csTraceVrbmFlow, "current scheme is APM, deleting\n");
                    RemoveApm(lun, iot);
                    break;
                default: trace(csTraceVrbmFlow, "no current scheme, ignoring\n"); break;
                }
                return;
            }
            trace(csTraceVrbmFlow, "looks like a GPT header\n");
            switch (scheme) {
            case PartitionScheme_Gpt:
                trace(csTraceVrbmFlow, "current scheme is GPT, received new GPT header, updating\n");
                // Replaces the header alone. The entries are left as they are until their own
                // blocks are parsed, but the new usable range already applies to those.
                pm().UpdateGptHeader(lun, header);
                break;
            case PartitionScheme_Mpt:
                trace(csTraceVrbmFlow, "current scheme is MPT, received GPT header, changing to GPT\n");
                // The old scheme's partitions are removed while its model still describes them,
                // and the GPT is created after that.
                RemoveMpt(lun, iot);
                AddGpt(lun, header);
                break;
            case PartitionScheme_Apm:
                trace(csTraceVrbmFlow, "current scheme is APM, received GPT header, changing to GPT\n");
                RemoveApm(lun, iot);
                AddGpt(lun, header);
                break;
            default:
                trace(csTraceVrbmFlow, "no current scheme, receiving GPT header, creating GPT\n");
                AddGpt(lun, header);
                break;
            }
            continue;
        }
        // Without a GPT, an entry block counts only if it is the first one and opens with an EFI
        // system or Windows reserved partition. This lets a table be recognised when its entries
        // are written before its header.
        const GptRecord lead = blockAt<GptRecord>(data);
        const bool startsGpt = l == GptHeader::ExpectedLbaOfFirstRecord &&
                               (lead.IsEfiSysPartition() || lead.IsWindowsReservedPartition());
        if (scheme != PartitionScheme_Gpt && !startsGpt)
            continue;
        trace(csTraceVrbmFlow, "GPT record update lun ", lun, " lba ", l, "\n");
        ParseGptEntryBlock(lun, l, data, iot);
    }
}

// An entry whose extent the table cannot hold is left out, as at the load:
// inside the header and entry blocks, ending before it starts, or past the
// last usable LBA or the LUN's last block (the header is the host's, and a
// GPT made from an entry has none).
bool BitmapBlockUpdatesMonitor::IsUsableGptEntry(uint32_t lun, uint64_t lba, unsigned pos, const GptRecord& e)
{
    // The limits start from the fixed layout and the LUN's size, and a formatted header can narrow
    // them but not widen them. With a last block of 1999 and a last usable LBA of 999, an entry
    // from 500 to 1200 is refused.
    uint64_t lowest = GptHeader::FirstUsableLba;
    uint64_t highest = CATManager::GetInstance()->getCATLookupTable().GetMaxLBA(lun);
    if (pm().GetPartitionScheme(lun) == PartitionScheme_Gpt) {
        const GptHeader& h = pm().GetGptHeader(lun);
        if (h.IsFormatted()) {
            lowest = std::max(lowest, h.GetFirstUsableLba());
            highest = std::min(highest, h.GetLastUsableLba());
        }
    }
    const uint64_t first = e.GetFirstBlockOfPartition();
    const uint64_t last = e.GetLastBlockOfPartition();
    if (first >= lowest && last <= highest && first < last)
        return true;
    post("CS: ignoring partition record ", pos, " of LBA ", hex(lba), " on LUN ", lun);
    std::ostringstream type;
    e.DisplayPartitionType(type);
    post("CS: record has start LBA ", hex(first), " end LBA ", hex(last), " type ", type.str());
    return false;
}

void BitmapBlockUpdatesMonitor::ParseGptEntryBlock(uint32_t lun, uint64_t lba, const uint8_t* data, IOTracker& iot)
{
    for (unsigned pos = 0; pos < GptHeader::RecordsPerBlock; ++pos) {
        const GptRecord e = blockAt<GptRecord>(data + pos * sizeof(GptRecord));
        // With four entries to a block and the first block at LBA 2, position 1 of LBA 3 is slot
        // 5.
        const uint32_t p = GptHeader::GetPartitionNum(lba, pos);
        // Read again for each entry: slot 0 may create the GPT, and the other entries of the same
        // block are then added to it in the usual way.
        const PartitionScheme scheme = pm().GetPartitionScheme(lun);
        const bool held = scheme == PartitionScheme_Gpt && pm().IsPartitionPresent(lun, p);
        if (e.IsNullPartition()) {
            // Blank entries over empty slots are the normal case, as most of a table is unused.
            if (!held)
                continue;
            trace(csTraceVrbmFlow, "removing GPT record at p ", p, "\n");
            const GptRecord old = pm().GetGptRecord(lun, p);
            // Losing the system partition is taken as the end of the whole table. The return
            // matters, because the remaining entries of the block no longer have a GPT to be
            // compared with.
            if (old.IsSystemPartition()) {
                RemoveGpt(lun, iot);
                return;
            }
            // The partition goes first and its record second. Nothing is renumbered, so the
            // entries above p keep their numbers and slot p stays empty.
            RemovePartition<GptRecord>(lun, p, old, iot, false);
            pm().RemoveGptRecord(lun, p, true);
            continue;
        }
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing()) {
            csTraceVrbmFlow << "looks like GPT record at pos " << pos << ", type ";
            e.DisplayPartitionType(csTraceVrbmFlow);
            csTraceVrbmFlow << "\n";
        }
        // Entries do not displace another scheme; that takes a GPT header in block 1, which
        // removes the old scheme first.
        if (scheme == PartitionScheme_Mpt || scheme == PartitionScheme_Apm)
            continue;
        // Checked before anything changes, so an unusable entry over a held one leaves the held
        // partition as it was.
        if (!IsUsableGptEntry(lun, lba, pos, e))
            continue;
        if (scheme != PartitionScheme_Gpt) {
            // A GPT made from an entry holds it in slot 0: a later entry of
            // the block cannot start it.
            if (p != 0)
                continue;
            trace(csTraceVrbmFlow, "no current scheme, receiving GPT record, creating GPT\n");
            // The GPT is created with this entry already in it, so no AddGptRecord follows. The
            // partition is added once the model holds its record.
            AddGpt(lun, e);
            kindLine(e);
            AddPartition<GptRecord>(lun, p, e, iot, false);
            continue;
        }
        if (!held) {
            if (gptStartTaken(lun, e.GetFirstBlockOfPartition(), p))
                continue;
            // The record enters the model before the partition is added, the same order as in the
            // other branches that add one.
            pm().AddGptRecord(lun, p, e);
            kindLine(e);
            AddPartition<GptRecord>(lun, p, e, iot, false);
            continue;
        }
        // This is a copy, so the old extent is still at hand after the model has been updated or
        // shifted.
        const GptRecord old = pm().GetGptRecord(lun, p);
        // Hosts tend to rewrite whole table blocks for a change in one entry, so most comparisons
        // end here.
        if (old == e) {
            trace(csTraceVrbmFlow, "GPT record is unchanged, ignoring\n");
            continue;
        }
        // The same start is taken as the same partition, so it is resized and keeps its tracking.
        // An entry at 2048 that goes from 1000 to 600 blocks is shrunk, not removed and added
        // again.
        if (old.GetFirstBlockOfPartition() == e.GetFirstBlockOfPartition()) {
            if (e.GetNumBlocksInPartition() < old.GetNumBlocksInPartition()) {
                trace(csTraceVrbmFlow, "partition has been shrunk\n");
                ShrinkPartition<GptRecord>(lun, old, e, iot);
            } else if (e.GetNumBlocksInPartition() > old.GetNumBlocksInPartition()) {
                trace(csTraceVrbmFlow, "partition has been extended\n");
                ExpandPartition<GptRecord>(lun, old, e, iot);
            } else {
                trace(csTraceVrbmFlow, "current partition has changed -\n", "changed in a way we werent expecting\n",
                      "old:\n");
                if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
                    old.Dump(csTraceVrbmFlow);
                trace(csTraceVrbmFlow, "new:\n");
                if (Trace::IsEnabled() && csTraceVrblFlow.IsTracing())
                    e.Dump(csTraceVrblFlow);
            }
            // Reached for an equal size as well, so a change of name or attributes still gets into
            // the model.
            pm().UpdateGptRecord(lun, p, e);
            continue;
        }
        // Only the run of held entries above p moves with a shift; an entry
        // past the first free slot keeps its number.
        if (p + 1 < kGptSlots && pm().IsPartitionPresent(lun, p + 1) && pm().GetGptRecord(lun, p + 1) == e) {
            // Take A, B and C in slots 0 to 2, and a host that deletes A by writing B, C and a
            // blank. At slot 0 the new entry equals the one held in slot 1, so A is removed and
            // the others move down. Slots 1 and 2 then match what is held.
            trace(csTraceVrbmFlow, "removing GPT record at p ", p, " and shuffling any others down\n");
            RemovePartition<GptRecord>(lun, p, old, iot, false);
            // Found before the record is removed, as the removal changes where the run ends.
            const uint32_t end = firstFreeGptSlot(lun, p + 1);
            // Going upwards, each entry moves into the number just given up by the one below; p
            // itself was freed by the removal above.
            for (uint32_t q = p + 1; q < end; ++q)
                RemapPartition(lun, q, q - 1, true, iot);
            pm().RemoveGptRecord(lun, p, false);
            continue;
        }
        if (gptStartTaken(lun, e.GetFirstBlockOfPartition(), p))
            continue;
        // Slot p is held, so the result is above p, and it marks the end of the run that has to
        // move up.
        const uint32_t free = firstFreeGptSlot(lun, p);
        if (free == kGptSlots) {
            // No slot to shift into: the new entry takes p's place.
            trace(csTraceVrbmFlow, "GPT full from p ", p, ", replacing the record\n");
            // Nothing is renumbered here, so the old partition must be gone before the new one
            // takes over its number.
            RemovePartition<GptRecord>(lun, p, old, iot, false);
            pm().UpdateGptRecord(lun, p, e);
        } else {
            trace(csTraceVrbmFlow, "adding GPT record at p ", p, " and shuffling any others up\n");
            // Going downwards, the topmost entry moves into the free slot first and no number is
            // used twice. With p at 1 and slot 3 free, 2 becomes 3 and 1 becomes 2, which leaves 1
            // for the new entry.
            for (uint32_t q = free; q-- > p;)
                RemapPartition(lun, q, q + 1, true, iot);
            pm().AddGptRecord(lun, p, e);
        }
        kindLine(e);
        // Last in both branches: the slot's number is free and the model already holds the new
        // record.
        AddPartition<GptRecord>(lun, p, e, iot, false);
    }
}

template <class Source>
void BitmapBlockUpdatesMonitor::AddGptFrom(uint32_t lun, const Source& source, const char* end)
{
    // The source is either a header or a first entry, whichever the host wrote first. The calling
    // parser has already removed any other scheme.
    trace(csTraceVrblFlow, "GPT is being added\n");
    post("CS: GPT partitioning scheme ", IsLoadingDiskPack() ? "found" : "created", " on LUN ", lun);
    pm().AddGpt(lun, source);
    {
        // Held in a block of its own, so it ends before the scavenger is resumed. A LUN without a
        // locator table leaves the pointer null, and there is no range to change.
        FltHold hold(lun, FltHold::ContainerOnly);
        trace(csTraceVrblFlow, "reducing the APM range in FLT from 63 to ", kLastGptLba, "\n");
        if (hold.flt != nullptr)
            hold.flt->LockAndModifyApmOrGptRecord(63, kLastGptLba);
    }
    // The erase returns 1 if this LUN was one of those holding the scavenger back. With two such
    // LUNs, the first to get a GPT leaves the set non-empty and the scavenger paused; the second
    // resumes it.
    if (lunsWithBigBlocks().erase(lun) == 1 && lunsWithBigBlocks().empty()) {
        ClusterScavenger::GetInstance()->Resume();
        post("CS: ", "lun ", lun, " received GPT in place of unsupported APM : reenabling scavenger", end);
    }
}

void BitmapBlockUpdatesMonitor::AddGpt(uint32_t lun, const GptHeader& header) { AddGptFrom(lun, header, "\n"); }

void BitmapBlockUpdatesMonitor::AddGpt(uint32_t lun, const GptRecord& record) { AddGptFrom(lun, record, ""); }

void BitmapBlockUpdatesMonitor::RemoveGpt(uint32_t lun, IOTracker& iot)
{
    trace(csTraceVrblFlow, "GPT is being deleted\n");
    // The records stay in place during the loop, so each partition is removed with its extent
    // still readable. The model is dropped afterwards.
    for (uint32_t p = 0; p < pm().GetNumPartitions(lun); ++p)
        if (pm().IsPartitionPresent(lun, p)) {
            const GptRecord e = pm().GetGptRecord(lun, p);
            RemovePartition<GptRecord>(lun, p, e, iot, false);
        }
    pm().RemoveGpt(lun);
    partitionparsing::dropPartitionRecords(lun);
    // Reverses the change made in AddGptFrom. An Apple map can reach further than a GPT, so with
    // the GPT gone writes up to block 63 must be matched again.
    FltHold hold(lun, FltHold::ContainerOnly);
    trace(csTraceVrblFlow, "expanding the APM range in FLT back to 63\n");
    if (hold.flt != nullptr)
        hold.flt->LockAndModifyApmOrGptRecord(kLastGptLba, 63);
}

// ---- Apple partition map ----

void BitmapBlockUpdatesMonitor::ParseApmUpdate(uint32_t lun, const uint64_t& lba, const uint64_t& count,
                                                  const unsigned char* data, uint32_t length, IOTracker& iot)
{
    // Taken at the first block that falls within the map, as in ParseGptUpdate.
    std::optional<SharedStructureLocks> locks;
    for (uint64_t l = lba, c = count; length >= kSector && c != 0; ++l, --c, data += kSector, length -= kSector) {
        trace(csTraceVrblFlow, "ParseApmUpdate", " lun ", lun, " lba ", l, " num blocks ", c, " datalen ", length,
              "\n");
        PartitionScheme scheme = pm().GetPartitionScheme(lun);
        if (scheme == PartitionScheme_Apm) {
            // The map states its own size, which comes from the host. Zero counts as a full map,
            // and a larger value is cut so that no slot number goes past the model's last one.
            uint64_t extent = pm().GetNumBlocksInApm(lun);
            if (extent == 0)
                extent = kApmSlots;
            if (extent > kApmSlots) {
                trace(csTraceVrbmFlow, "map of ", extent, " blocks cut to ", kApmSlots, "\n");
                extent = kApmSlots;
            }
            if (l > extent) {
                trace(csTraceVrbmFlow, "lba ", l, " is not in APM, ignoring\n");
                return;
            }
        }
        // This limit holds without an Apple scheme too. Block 0 must not get through, since the
        // map starts at block 1, which is slot 0.
        if (l == 0 || l > kApmSlots) {
            trace(csTraceVrbmFlow, "lba ", l, " is not in APM, ignoring\n");
            return;
        }
        if (!locks)
            locks.emplace(lun, iot);
        const uint32_t n = ApmRecord::GetPartitionNum(l);
        const ApmRecord e = blockAt<ApmRecord>(data);
        // A block without the signature ends the parse of this write, whether or not it replaced a
        // held entry.
        if (!e.IsFormatted()) {
            if (scheme == PartitionScheme_Apm && pm().IsApmRecordPresent(lun, n)) {
                // The first entry carries the scheme: a blank there drops the whole map, while a
                // blank further on takes away just that partition.
                if (l == 1) {
                    trace(csTraceVrbmFlow, "current scheme APM, received blank block write to 1st record of map ", l,
                          ", deleting scheme\n");
                    RemoveApm(lun, iot);
                } else {
                    trace(csTraceVrbmFlow, "received blank block write in place of defined partition ", n, " at lba ",
                          l, " deleting\n");
                    const ApmRecord held = pm().GetApmRecord(lun, n);
                    if (isApmPartition(held) && tracked(lun, n)) {
                        RemovePartition<ApmRecord>(lun, n, held, iot, false);
                        // The record stays in its slot so that the others keep their numbers. The
                        // mark tells later removals, including that of the whole map, that this
                        // partition has already been taken away.
                        partitionparsing::untrackedApmSlots(lun).insert(n);
                    }
                }
            }
            return;
        }
        trace(csTraceVrbmFlow, "apm record is formatted ", "\n", "num blocks in map is ", e.GetBlocksInMap(), "\n",
              "this record shows partition ", n, " at LBA ", e.GetFirstBlockOfPartition(), " num blocks ",
              e.GetNumBlocksInPartition(), "\n");
        if (e.IsValidEntry() && e.IsPartitionAllocated())
            trace(csTraceVrbmFlow, "partition is valid and allocated, ", e.IsPartitionInUse() ? "and " : "but not ",
                  "in use\n");
        if (e.HasApmFormat())
            trace(csTraceVrbmFlow, "this is the partition map itself\n");
        if (e.HasHfsFormat())
            trace(csTraceVrbmFlow, "this is an HFS volume\n");
        switch (scheme) {
        case PartitionScheme_Apm:
            trace(csTraceVrbmFlow, "current scheme APM, received partition record update\n");
            // The entry may belong to a partition held in another slot, so it is matched by
            // address there rather than with slot n alone.
            CompareApmRecord(lun, n, e, iot);
            break;
        case PartitionScheme_Gpt:
            trace(csTraceVrbmFlow, "current scheme is GPT, received APM, changing to APM\n");
            // The GPT's partitions are removed before the map is created, so the LUN is not left
            // with two schemes at once.
            RemoveGpt(lun, iot);
            AddApm(lun, n, e);
            break;
        case PartitionScheme_Mpt:
            trace(csTraceVrbmFlow, "current scheme is MPT, received APM, changing to APM\n");
            RemoveMpt(lun, iot);
            AddApm(lun, n, e);
            break;
        default:
            trace(csTraceVrbmFlow, "no current scheme, receiving APM, creating\n");
            // Creates the map with this entry in slot n. Blocks that follow in the same write then
            // find the Apple scheme and are compared with it.
            AddApm(lun, n, e);
            if (isApmPartition(e))
                AddPartition<ApmRecord>(lun, n, e, iot, false);
            break;
        }
        // The blocks after an entry that ends at the LUN's last block lie beyond the map.
        if (uint64_t(e.GetFirstBlockOfPartition()) + e.GetNumBlocksInPartition() - 1 == lastBlockOfLun(lun) &&
            e.GetNumBlocksInPartition() != 0) {
            // On a LUN whose last block is 999, an entry of 100 blocks at 900 gives 900 + 100 - 1
            // = 999. The sum is made in 64 bits so that it cannot wrap, and an entry of zero
            // blocks does not end the map.
            trace(csTraceVrbmFlow, "entry ", n, " ends at the LUN's last block, the map ends here\n");
            return;
        }
    }
}

void BitmapBlockUpdatesMonitor::CompareApmRecord(uint32_t lun, uint32_t n, const ApmRecord& e, IOTracker& iot)
{
    // Finds the held entries that start inside the new one, then removes them, trims them to free
    // space or recognises one as the same partition. If none is the same, the new entry is
    // inserted by its start. Slot n is merely where the search for a place begins.
    const uint64_t s = e.GetFirstBlockOfPartition();
    // One past the last block, in 64 bits.
    const uint64_t end = s + e.GetNumBlocksInPartition();
    const uint32_t count = firstFreeApmSlot(lun, 0);
    uint32_t f = 0;
    // With entries held at 1, 64, 200 and 500, a new one of 300 blocks at 64 ends at 364. The
    // first match is then f = 1 and the scan below stops at m = 3, so slots 1 and 2 are examined.
    // Without a match both are equal to count.
    while (f < count) {
        const uint64_t first = pm().GetApmRecord(lun, f).GetFirstBlockOfPartition();
        if (first >= s && first < end)
            break;
        ++f;
    }
    uint32_t m = f;
    while (m < count && pm().GetApmRecord(lun, m).GetFirstBlockOfPartition() < end)
        ++m;
    trace(csTraceVrbmFlow, "new partition record ", n, " overlaps with ", m == f ? "no " : "", "existing partitions\n");
    if (m != f)
        trace(csTraceVrbmFlow, "first matching record ", f, " number matching ", m - f, " num records ", count, "\n");

    // Every slot shift of the model is followed by the same renumbering, so
    // that what is kept per partition number stays with its entry.
    uint32_t matched = kApmSlots;
    // Walked from the top down, so closing the gap of a removed entry shifts slots already dealt
    // with and leaves the lower ones still to come where they are.
    for (uint32_t i = m; i-- > f;) {
        trace(csTraceVrbmFlow, "checking record ", i, "\n");
        const ApmRecord held = pm().GetApmRecord(lun, i);
        const uint64_t heldEnd = uint64_t(held.GetFirstBlockOfPartition()) + held.GetNumBlocksInPartition();
        // The start and the type make it the same partition; the size may differ. A new free-space
        // entry does not match, so it replaces what was there.
        if (held.GetFirstBlockOfPartition() == s && std::memcmp(held.type, e.type, sizeof held.type) == 0 &&
            !e.IsFreeSpace()) {
            trace(csTraceVrbmFlow, "new partition at ", n, " looks like old partition ", i, " LBA ", s, "\n");
            if (held.GetNumBlocksInPartition() != e.GetNumBlocksInPartition())
                trace(csTraceVrbmFlow, "partition has changed size: old ", held.GetNumBlocksInPartition(), " new ",
                      e.GetNumBlocksInPartition(), "\n");
            matched = i;
            continue;
        }
        if (!held.IsFreeSpace()) {
            trace(csTraceVrbmFlow, "destroying old partition\n");
            if (isApmPartition(held) && tracked(lun, i))
                RemovePartition<ApmRecord>(lun, i, held, iot, false);
        }
        // The mark belongs to the entry that leaves. Left behind, it would make a later partition
        // in this slot look already removed.
        partitionparsing::untrackedApmSlots(lun).erase(i);
        if (heldEnd > end) {
            // Its tail stays free space in its own slot: each overlapped entry
            // that ends after the new one keeps its place, none is lost.
            trace(csTraceVrbmFlow, "creating tmp record\n");
            // With the new entry ending at 364, a held one of 300 blocks at 200 ends at 500 and
            // becomes 136 free blocks at 364. No slot is given up, so nothing is renumbered.
            pm().UpdateApmRecord(lun, i, freeSpaceEntry(held, end, heldEnd - end));
            continue;
        }
        // Looked up before the removal, while the run still has its old end.
        const uint32_t free = firstFreeApmSlot(lun, i + 1);
        pm().RemoveApmRecord(lun, i);
        // The removal moves every record above i down by one slot, and the remembered match has to
        // follow it.
        if (matched != kApmSlots && matched > i)
            --matched;
        for (uint32_t q = i + 1; q < free; ++q)
            RemapPartition(lun, q, q - 1, true, iot);
    }
    if (matched != kApmSlots) {
        // The same partition: it keeps its tracking; a size change is only traced.
        pm().UpdateApmRecord(lun, matched, e);
        return;
    }

    uint32_t at = n;
    // Entries with a lower start are passed over, so the new one lands behind them. If n is 2 and
    // slots 2 and 3 start below s, it goes to slot 4.
    while (at < kApmSlots && pm().IsApmRecordPresent(lun, at) &&
           pm().GetApmRecord(lun, at).GetFirstBlockOfPartition() < s) {
        ++at;
        trace(csTraceVrbmFlow, "adjusting insert point for new record, now ", at, "\n");
    }
    if (at == kApmSlots) {
        trace(csTraceAllError, "ParseApmUpdate", " lun ", lun, " no place in the map for entry ", n, "\n");
        return;
    }
    trace(csTraceVrbmFlow, "inserting record at # ", at, "\n");
    // If `at` itself is empty this returns `at`, and the shift further down has nothing to move.
    const uint32_t free = firstFreeApmSlot(lun, at);
    // A kept partition at the same start would share its alignment record.
    if (isApmPartition(e))
        for (uint32_t q = 0; q < kApmSlots && pm().IsApmRecordPresent(lun, q); ++q) {
            const ApmRecord held = pm().GetApmRecord(lun, q);
            // In a full map slot `at` is about to be replaced, so its own start does not count as
            // taken. In any other case that entry is kept and does count.
            if ((q != at || free != kApmSlots) && isApmPartition(held) && tracked(lun, q) &&
                held.GetFirstBlockOfPartition() == s) {
                trace(csTraceAllError, "ParseApmUpdate", " lun ", lun, ": partition ", q, " already starts at LBA ",
                      s, ", entry ", n, " ignored\n");
                return;
            }
        }
    if (free == kApmSlots) {
        // A full map: the new entry takes the place of entry `at`, nothing is renumbered.
        const ApmRecord old = pm().GetApmRecord(lun, at);
        // Removed before the record is overwritten, and skipped if a blank block took the
        // partition away earlier.
        if (isApmPartition(old) && tracked(lun, at))
            RemovePartition<ApmRecord>(lun, at, old, iot, false);
        partitionparsing::untrackedApmSlots(lun).erase(at);
        pm().UpdateApmRecord(lun, at, e);
    } else {
        // Downwards from the free slot, so that each entry moves into a number already vacated,
        // and `at` is empty for the insertion.
        for (uint32_t q = free; q-- > at;)
            RemapPartition(lun, q, q + 1, true, iot);
        pm().AddApmRecord(lun, at, e);
    }
    if (isApmPartition(e)) {
        trace(csTraceVrbmFlow, "adding partition ", at, "\n");
        // Uses the slot the entry ended up in, which can be higher than the n it was written to.
        // Free space and the map's own entry are held as records but not tracked as partitions.
        AddPartition<ApmRecord>(lun, at, e, iot, false);
    }
}

void BitmapBlockUpdatesMonitor::AddApm(uint32_t lun, uint32_t n, const ApmRecord& record)
{
    trace(csTraceVrblFlow, "APM is being added\n");
    post("CS: APM partitioning scheme ", IsLoadingDiskPack() ? "found" : "created", " on LUN ", lun);
    // The marks are kept by slot number, so any left from an earlier map would hide partitions of
    // this one.
    partitionparsing::untrackedApmSlots(lun).clear();
    pm().AddApm(lun, n, record);
}

void BitmapBlockUpdatesMonitor::RemoveApm(uint32_t lun, IOTracker& iot)
{
    trace(csTraceVrblFlow, "APM is being deleted\n");
    // The order matters: removing the partitions needs both the records and the marks, so the map
    // is dropped and the marks cleared after it.
    RemoveAllApmPartitions(lun, iot);
    pm().RemoveApm(lun);
    partitionparsing::untrackedApmSlots(lun).clear();
    partitionparsing::dropPartitionRecords(lun);
}

void BitmapBlockUpdatesMonitor::RemoveAllApmPartitions(uint32_t lun, IOTracker& iot)
{
    // Limited to the slots the model has, whatever the partition count says. The records are not
    // touched; RemoveApm drops them with the map.
    const uint32_t n = std::min<uint32_t>(pm().GetNumPartitions(lun), kApmSlots);
    for (uint32_t p = 0; p < n; ++p) {
        if (!pm().IsApmRecordPresent(lun, p))
            continue;
        const ApmRecord e = pm().GetApmRecord(lun, p);
        // Skips free space, the map's own entry, and partitions that a blank block has already
        // removed.
        if (isApmPartition(e) && tracked(lun, p))
            RemovePartition<ApmRecord>(lun, p, e, iot, false);
    }
}
