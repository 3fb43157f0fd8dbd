// The update bitmaps of the host volumes' allocation maps.

#include "reclaim/AllocBlockUpdatesBitmap.h"

#include <algorithm>
#include <cstdio>

#include "hostfs/FilesystemManager.h"
#include "platform/OSWrappers.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "sim/platform.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

bool Tracing(Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// LUN 3, partition 2 gives "eAbubLock3:2". Two 32-bit numbers of 10 digits each make at most 30
// characters and the terminator, so 48 bytes cannot truncate the name.
std::string LockName(uint32_t lun, uint32_t partition)
{
    char name[48];
    std::snprintf(name, sizeof name, "eAbubLock%lu:%u", static_cast<unsigned long>(lun), partition);
    return name;
}

using Exclusive = ExtendingLockObject::ExclusiveLockInstance;
using ExtendingExclusive = ExtendingLockObject::ExtendingExclusiveLockInstance;

}  // namespace

// ---- Abub ----

Abub::Abub(uint32_t l, uint32_t p)
    : lock(LockName(l, p).c_str()),
      scavenger(*ClusterScavenger::GetInstance()),
      lun(l),
      partition(p),
      store(AbubStore::Current()),
      creationStamp(getTimebase())
{
}

// The bitmap is owned here. Destroy leaves the pointer null, and deleting null does nothing.
Abub::~Abub() { delete bitmap; }

// Binds the object to its stored run, or has the store make one. A record found in the store keeps
// its bits and answers 0. For a new record the bits start clear, or all set when the caller asks
// for that or a pack load is under way; 2 tells the caller that the load alone was the reason.
uint32_t Abub::Initialise(BitmapBase::OpType opType, bool flagAll, IOTracker& iot)
{
    const uint32_t bits = BitsOfMap();
    // The container sizes the counters first; a caller that did not is not left without.
    activityTracker.SetNumBitsInBitmap(bits);
    if (store.AbubIsInUse(lun, partition)) {
        uint32_t offset = 0, blocks = 0;
        store.GetLocationOfAbub(lun, partition, offset, blocks);
        Exclusive hold(&lock);
        // A run shorter than the map (an extension that failed before the
        // restart) bounds the bits: none may be written past it.
        const uint32_t usable = std::min(bits, blocks * BitmapBase::BitsPerBlock);
        if (usable != bits)
            activityTracker.SetNumBitsInBitmap(usable);
        delete bitmap;
        bitmap = opType == BitmapBase::OpType_Paged
                     ? static_cast<BitmapBase*>(new PagedBitmap(usable, store, offset, activityTracker))
                     : static_cast<BitmapBase*>(new LoadedBitmap(usable, store, offset, activityTracker));
        // The counters are taken from the bits themselves, so work still flagged in the store
        // before a restart is counted again.
        for (uint32_t s = 0; s < activityTracker.segmentPopulationCounters.size(); ++s)
            activityTracker.segmentPopulationCounters[s] = bitmap->GetNumSetBitsInSegment(s);
        // The short run gets another chance to grow at once. The answer can be dropped: on refusal
        // the bitmap simply stays at the usable size set above.
        if (usable != bits)
            (void)ExtendToMap("abub", iot);
        if (Tracing(csTraceVrbhFlow))
            csTraceVrbhFlow << "Initialise" << " abub found on disk for lun " << lun << " partition " << partition
                            << std::endl;
        return 0;
    }
    if (Tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "Initialise" << " abub not found on disk for lun " << lun << " partition " << partition
                        << std::endl;
    iot.setRW();
    ExtendingExclusive hold(&lock, iot);
    uint32_t offset = 0;
    const StatusCode rc = store.AddAbub(lun, partition, BitmapBase::BlocksOfMap(bits), offset, iot);
    if (rc != StatusCode::Success) {
        if (Tracing(csTraceAllError))
            csTraceAllError << "error adding abub to disk at lun " << lun << " partition " << partition
                            << " : code " << rc << std::endl;
        // No bitmap was made, so the pointer keeps its former value. The methods below test it for
        // null before they use it.
        return 1;
    }
    delete bitmap;
    bitmap = opType == BitmapBase::OpType_Paged
                 ? static_cast<BitmapBase*>(new PagedBitmap(bits, store, offset, activityTracker))
                 : static_cast<BitmapBase*>(new LoadedBitmap(bits, store, offset, activityTracker));
    // During a pack load, a volume without a record may have had updates that nobody noted.
    // Setting every bit costs extra checks, while leaving them clear would lose those updates.
    const bool loading = BitmapBlockUpdatesMonitor::GetInstance()->IsLoadingDiskPack();
    if (flagAll || loading) {
        if (!flagAll && Tracing(csTraceAllError))
            csTraceAllError << "detecting possible ODS corruption on lun " << lun << " partition " << partition
                            << ", addressing\n";
        bitmap->SetAllBits(iot);
        activityTracker.SetToMax();
        scavenger.WakeUp();
        return flagAll ? 1 : 2;
    }
    bitmap->ClearAllBits(iot);
    return 1;
}

// Gives the run back to the store and drops the bits, but leaves the object alive: the extending
// lock is bound to iot until that commits, so the object may not be deleted before then. With the
// bitmap null, later flag calls return without effect.
void Abub::Destroy(IOTracker& iot)
{
    if (store.AbubIsInUse(lun, partition)) {
        ExtendingExclusive hold(&lock, iot);
        iot.setRW();
        (void)store.RemoveAbub(lun, partition, iot);
    }
    delete bitmap;
    bitmap = nullptr;
}

void Abub::Remap(uint32_t newPartition, IOTracker& iot)
{
    ExtendingExclusive hold(&lock, iot);
    iot.setRW();
    const StatusCode rc = store.RemapAbub(lun, partition, newPartition, iot);
    // The partition changes only once the store has moved the record, so the object and its record
    // keep naming the same key. After a failure the old key stays valid for both.
    if (rc == StatusCode::Success) {
        partition = newPartition;
        return;
    }
    if (Tracing(csTraceAllError))
        csTraceAllError << "error while trying to remap the abub at lun " << lun << " partition " << partition
                        << " to lun " << lun << " partition " << newPartition << ": code " << rc << std::endl;
}

// Sets the bits that cover a host write and wakes the scavenger. The range is turned into an
// offset in the map, then into a first and a last bit, each cut to what the map and the bitmap
// hold.
void Abub::FlagUpdatesAtLbaRange(const LbaRange& range, IOTracker& iot)
{
    if (range.numBlocks == 0)
        return;  // its last block would be the one before it
    ExtendingExclusive hold(&lock, iot);
    // A write over the block under check makes the result of that check stale. Resetting to 0,
    // which means no block is being checked, lets HasBlockChanged notice it.
    if (blockBeingChecked != 0 && range.Overlaps(LbaRange(blockBeingChecked, 1)))
        blockBeingChecked = 0;
    const uint32_t offset = GetOffsetInRangeFromLba(range.start);
    // Outside the bits held: a map that grew while the store could not give
    // the bitmap room. The next mapping update tries again.
    if (offset == LbaRangesList::LbaNotInThisRange || bitmap == nullptr ||
        Block2Bit(offset) >= bitmap->GetNumBitsInMap()) {
        if (Tracing(csTraceAllError))
            csTraceAllError << "FlagUpdatesAtLbaRange" << " lbaRange 0x" << std::hex << range.start << std::dec
                            << " outside the bits of lun " << lun << " partition " << partition << std::endl;
        return;
    }
    const uint32_t firstBit = Block2Bit(offset);
    // A run reaching past the map's last block covers up to the map's end.
    const uint64_t blocks = std::min<uint64_t>(range.numBlocks, uint64_t(GetNumBlocksInRange()) - offset);
    const uint32_t lastBitOfRun = Block2Bit(uint32_t(offset + blocks - 1));
    // The second bound matters when the map has more blocks than the bitmap has bits. Where a bit
    // stands for one block, a 20-block write at offset 90 of a 100-block map is first cut to 10
    // blocks, giving bits 90 to 99; a bitmap of just 96 bits cuts that to 6.
    const uint32_t numBits =
        std::min(lastBitOfRun - firstBit + 1, bitmap->GetNumBitsInMap() - firstBit);
    if (Tracing(csTraceVrbhFlow))
        csTraceVrbhFlow << "FlagUpdatesAtLbaRange" << " lbaRange " << range.start << "-" << range.GetLastBlock()
                        << " bits " << firstBit << "-" << firstBit + numBits - 1 << "\n";
    uint32_t set = 0;
    // The bit store takes at most a segment's worth of bits per call.
    for (uint32_t done = 0; done < numBits;) {
        const uint32_t n = std::min(numBits - done, BitmapBase::BitsPerSegment);
        set += bitmap->SetBits(firstBit + done, n, iot);
        done += n;
    }
    if (set > 0)
        scavenger.WakeUp();
}

// Tells the checker whether a write hit its block since it was handed out. A true answer also arms
// the block again, so each write is reported once and the checker can read the block anew and ask
// again.
bool Abub::HasBlockChanged(uint64_t& lba)
{
    if (lba == blockBeingChecked)
        return false;
    blockBeingChecked = lba;
    return true;
}

// Finds the next set bit of a segment and makes its block the one being checked. foundPos counts
// from the segment's start, so position 5 in segment 2 is bit 2 * NumBitsPerSegment + 5 of the
// map. On false, lba and numBlocks are left alone.
bool Abub::GetNextSetFlag(uint32_t segment, uint32_t startPos, uint32_t& foundPos, uint64_t& lba, uint32_t& numBlocks)
{
    if (bitmap == nullptr || !bitmap->GetNextSetBitInSegment(segment, startPos, foundPos))
        return false;
    const uint64_t found = GetLbaFromOffsetInRange(Bit2Block(segment * NumBitsPerSegment + foundPos));
    // Address 0 is taken as the mark for no block being checked, so a real block may never map to
    // it.
    OVU_ASSERT_OP(found, !=, 0);
    OVU_ASSERT_OP(found, !=, LbaRangesList::BlockNotInThisRange);
    lba = found;
    blockBeingChecked = found;
    numBlocks = 1;
    return true;
}

// Gives the address that belongs to the bit after pos, whether that bit is set or not. After a
// segment's last position it moves on to the next segment's first bit.
bool Abub::GetNextFlag(uint32_t segment, uint32_t pos, uint64_t& lba) const
{
    // Added up in 64 bits so that the sum cannot wrap before it is compared with the map's size.
    const uint64_t next = uint64_t(segment) * NumBitsPerSegment + pos + 1;
    if (bitmap == nullptr || next >= bitmap->GetNumBitsInMap())
        return false;
    const uint64_t lbaOfNext = GetLbaFromOffsetInRange(Bit2Block(uint32_t(next)));
    OVU_ASSERT_OP(lbaOfNext, !=, 0);
    OVU_ASSERT_OP(lbaOfNext, !=, LbaRangesList::BlockNotInThisRange);
    lba = lbaOfNext;
    return true;
}

// Ends a check. A changed block keeps its bit and will be found again; an unchanged one has its
// bit cleared, and the transaction is committed here. On the early return iot is neither marked
// for writing nor committed.
void Abub::BlocksAreDone(const LbaRange& range, bool changed, IOTracker& iot)
{
    blockBeingChecked = 0;
    if (changed || bitmap == nullptr)
        return;
    const uint32_t blockOffset = GetOffsetInRangeFromLba(range.start);
    OVU_ASSERT_OP(blockOffset, !=, LbaRangesList::LbaNotInThisRange);
    const uint32_t bit = Block2Bit(blockOffset);
    iot.setRW();
    (void)ClearFlag(bit, iot);
    (void)iot.commit();
}

bool Abub::ClearFlag(uint32_t bit, IOTracker& iot)
{
    if (bitmap == nullptr || !bitmap->ClearBit(bit, iot))
        return false;
    const uint32_t s = bit / NumBitsPerSegment;
    // The counters are unsigned, so one already at 0 is left there: a decrement would wrap it to a
    // huge count.
    if (s < activityTracker.segmentPopulationCounters.size() && activityTracker.segmentPopulationCounters[s] > 0)
        --activityTracker.segmentPopulationCounters[s];
    return true;
}

void Abub::SetAllFlags(IOTracker& iot)
{
    if (Tracing(csTraceVrbhFlow))
        csTraceVrbhFlow << "ABUB " << "SetAllFlags" << std::endl;
    ExtendingExclusive hold(&lock, iot);
    // Tested under the lock. Bits and counters change together below, so that the counts match the
    // bits once the lock is free.
    if (bitmap == nullptr)
        return;
    bitmap->SetAllBits(iot);
    activityTracker.SetToMax();
    scavenger.WakeUp();
}

void Abub::ClearAllFlags(IOTracker& iot)
{
    if (Tracing(csTraceVrbhFlow))
        csTraceVrbhFlow << "ABUB " << "ClearAllFlags" << std::endl;
    ExtendingExclusive hold(&lock, iot);
    if (bitmap == nullptr)
        return;
    bitmap->ClearAllBits(iot);
    activityTracker.Clear();
}

// Answers how many bytes of bit memory were given up: 4096 held before and 512 after make 3584. A
// missing or already paged bitmap answers 0, so a repeated call frees nothing twice in the
// caller's sum.
int32_t Abub::MakeBitmapPaged()
{
    if (bitmap == nullptr)
        return 0;
    if (bitmap->GetOpType() == BitmapBase::OpType_Paged) {
        if (Tracing(csTraceAllError))
            csTraceAllError << "MakeBitmapPaged" << " called on Paged ABUB (LUN " << lun << " partition " << partition
                            << ")\n";
        return 0;
    }
    if (Tracing(csTraceAllError))
        csTraceAllError << "unloading ABUB: LUN " << lun << " partition " << partition << "\n";
    Exclusive hold(&lock);
    const int32_t before = int32_t(bitmap->GetNumBytesLoaded());
    BitmapBase::SwitchType(bitmap);
    return before - int32_t(bitmap->GetNumBytesLoaded());
}

// The mirror of MakeBitmapPaged: the answer is the memory gained, after minus before, and 0 when
// nothing was switched.
int32_t Abub::MakeBitmapLoaded()
{
    if (bitmap == nullptr)
        return 0;
    if (bitmap->GetOpType() == BitmapBase::OpType_Loaded) {
        if (Tracing(csTraceAllError))
            csTraceAllError << "MakeBitmapLoaded" << " called on Loaded ABUB (LUN " << lun << " partition "
                            << partition << ")\n";
        return 0;
    }
    if (Tracing(csTraceAllError))
        csTraceAllError << "loading ABUB: LUN " << lun << " partition " << partition << "\n";
    Exclusive hold(&lock);
    const int32_t before = int32_t(bitmap->GetNumBytesLoaded());
    BitmapBase::SwitchType(bitmap);
    return int32_t(bitmap->GetNumBytesLoaded()) - before;
}

void Abub::LockExtending(IOTracker& iot) { (void)lock.LockExclusiveExtending(iot); }

void Abub::LockReleaseExtending() { lock.LockReleaseExtending(); }

void Abub::GetNumUpdatesInSegments(std::vector<uint32_t>& out) const { out = activityTracker.segmentPopulationCounters; }

// Grows the stored run, the bitmap and the counters, in that order, to the size of the current
// map. The caller holds the lock and has put the new mapping in place, since the size is measured
// from it. True also when there was nothing to grow; false means that the store refused and the
// bitmap is as it was, so the caller must go back to its old mapping.
bool Abub::ExtendToMap(const char* what, IOTracker& iot)
{
    const uint32_t bits = BitsOfMap();
    if (bitmap == nullptr || bits <= bitmap->GetNumBitsInMap())
        return true;
    uint32_t offset = 0;
    const StatusCode rc = store.ExtendAbub(lun, partition, BitmapBase::BlocksOfMap(bits), offset, iot);
    if (rc != StatusCode::Success) {
        if (Tracing(csTraceAllError))
            csTraceAllError << "error extending " << what << " on lun " << lun << " partition " << partition
                            << " status " << rc << std::endl;
        return false;
    }
    // The store has the new run now: the bitmap takes it whatever Extend answers.
    const StatusCode ext = bitmap->Extend(offset, bits, iot);
    if (ext != StatusCode::Success && Tracing(csTraceAllError))
        csTraceAllError << "error carrying " << what << " to its new run on lun " << lun << " partition "
                        << partition << " status " << ext << std::endl;
    // Done even when Extend reported an error, because the bitmap is on the new run either way and
    // the counters must have one entry for each of its segments.
    activityTracker.SetNumBitsInBitmap(bits);
    return true;
}

// Cuts the bitmap and the counters to a smaller map. The store is not asked for anything, so its
// run may stay longer than the map; Initialise copes by taking the smaller of the two sizes.
void Abub::ShrinkToMap()
{
    const uint32_t bits = BitsOfMap();
    if (bitmap == nullptr || bits >= bitmap->GetNumBitsInMap())
        return;
    bitmap->Shrink(bits);
    activityTracker.SetNumBitsInBitmap(bits);
    // The cut may fall inside the last remaining segment and take set bits with it, so that one is
    // counted anew. The segments before it are whole and their counts still hold.
    if (!activityTracker.segmentPopulationCounters.empty())
        activityTracker.segmentPopulationCounters.back() =
            bitmap->GetNumSetBitsInSegment(uint32_t(activityTracker.segmentPopulationCounters.size() - 1));
}

void Abub::Validate(std::ostream& out, bool verbose) const
{
    const uint32_t expected = bitmap == nullptr ? 0 : BitmapBase::SegmentsOfMap(bitmap->GetNumBitsInMap());
    const size_t reported = activityTracker.segmentPopulationCounters.size();
    if (expected != reported)
        out << "ERROR: mismatch between expected num segments " << expected
            << " and num segments reported by tracker " << reported << std::endl;
    if (verbose) {
        out << " bit count by segment (by tracker): ";
        for (uint32_t c : activityTracker.segmentPopulationCounters)
            out << c << " ";
        out << std::endl;
    }
}

// Compares a segment's set bits as counted by the bitmap, by the store and by the tracker. Two
// comparisons are enough: if core equals disk and disk equals the tracker, all three agree. A
// segment beyond the tracker's list counts as 0.
void Abub::ValidateSegment(uint32_t segment, std::ostream& out, IOTracker& iot) const
{
    const uint32_t core = bitmap == nullptr ? 0 : bitmap->GetNumSetBitsInSegment(segment);
    const uint32_t disk = store.GetAbubSegmentCount(lun, partition, segment, iot);
    const uint32_t counted = segment < activityTracker.segmentPopulationCounters.size()
                                 ? activityTracker.segmentPopulationCounters[segment]
                                 : 0;
    if (core != disk || disk != counted) {
        // Task id 0 means the calling task. Its name may come back null, which must not be
        // streamed as a string.
        const char* task = taskName(0);
        out << "ValidateSegment" << " on thread " << (task == nullptr ? "" : task)
            << " found disparity between counts for segment " << segment << ": core " << core << " disk " << disk
            << " tracker " << counted << std::endl;
    }
}

void Abub::Dump(std::ostream& out) const
{
    // Decimal is set first because the stream may arrive in hex, and set again after the hex
    // number so that later output is not affected.
    out << "object type " << GetSubTypeStr() << "\n"
        << "bitmap:\n"
        << " blocks (sectors) in host bitmap: " << std::dec << activityTracker.numBitsInBitmap << " (0x" << std::hex
        << activityTracker.numBitsInBitmap << std::dec << ")" << std::endl;
    Validate(out, true);
    if (bitmap != nullptr)
        bitmap->Dump(out);
}

void Abub::DumpMini(std::ostream& out) const
{
    // One KiB is 8192 bits. The division rounds down: 20000 bits show as 2 KiB, and fewer than
    // 8192 show as 0.
    out << "LUN " << lun << " partition " << partition << " size " << activityTracker.numBitsInBitmap / 8192 << " KiB"
        << std::endl;
}

// ---- Cabub ----

Cabub::Cabub(uint32_t l, uint32_t p, const LbaRangesList& ranges) : Abub(l, p) { UpdateBlock2BitMapping(ranges); }

void Cabub::Dump(std::ostream& out) const
{
    Abub::Dump(out);
    out << "block to bit map:\n" << block2BitMap;
}

// Works on the same range list as GetOffsetInRangeFromLba, in the opposite direction. Changing the
// list therefore changes what each bit stands for, which is why it is swapped under the lock.
uint64_t Cabub::GetLbaFromOffsetInRange(const uint32_t& offset) const
{
    return block2BitMap.GetLBAFromPositionInRange(offset);
}

uint32_t Cabub::GetOffsetInRangeFromLba(const uint64_t& lba) const
{
    return block2BitMap.GetPositionOfLbaInOverallRange(lba);
}

uint32_t Cabub::GetNumBlocksInRange() const { return uint32_t(block2BitMap.GetTotalLogicalBlocksInOverallRange()); }

// Takes over the new ranges pair by pair and says how the map changed. Growth outweighs shrinking:
// going from 100 and 50 blocks to 80 and 90 sets both flags and answers Extended. The caller holds
// the lock, except in the constructor, where nobody else can know the object yet.
Cabub::UpdateType Cabub::UpdateBlock2BitMapping(const LbaRangesList& ranges)
{
    bool extended = false, shrunk = false;
    auto cur = block2BitMap.begin();
    auto next = ranges.begin();
    for (; cur != block2BitMap.end() && next != ranges.end(); ++cur, ++next) {
        // A range that merely moved sets no flag. Its bits keep their positions and stand for the
        // new addresses from now on.
        cur->start = next->start;
        if (next->numBlocks < cur->numBlocks)
            shrunk = true;
        else if (next->numBlocks > cur->numBlocks)
            extended = true;
        cur->numBlocks = next->numBlocks;
    }
    for (; next != ranges.end(); ++next) {
        block2BitMap.push_back(*next);
        extended = true;
    }
    // cur stops short of the end only when the new list has fewer ranges; the surplus at the tail
    // goes.
    if (cur != block2BitMap.end()) {
        block2BitMap.erase(cur, block2BitMap.end());
        shrunk = true;
    }
    return extended ? UpdateType_Extended : shrunk ? UpdateType_Shrunk : UpdateType_SameSize;
}

void Cabub::LockAndUpdateBlock2BitMapping(const LbaRangesList& ranges, IOTracker& iot)
{
    Exclusive hold(&lock);
    // A full copy, because the update below overwrites the mapping in place and a refused
    // extension needs it back.
    const LbaRangesList old = block2BitMap;
    const UpdateType type = UpdateBlock2BitMapping(ranges);
    if (type == UpdateType_Extended) {
        // No room in the store: the old mapping stays with the old bits, so no
        // bit lies outside the stored run, and the next update tries again.
        if (!ExtendToMap("Cabub", iot))
            block2BitMap = old;
    } else if (type == UpdateType_Shrunk) {
        ShrinkToMap();
    }
}

// ---- Bbub ----

void Bbub::BlocksAreDone(const LbaRange& range, bool changed, IOTracker& iot)
{
    // The caller must report the block that was handed out last. If a write reset it meanwhile,
    // HasBlockChanged has to arm it again before this call.
    OVU_ASSERT_OP(range.start, ==, blockBeingChecked);
    Abub::BlocksAreDone(range, changed, iot);
}

// ---- Fcub ----

Fcub::Fcub(uint32_t l, uint32_t p, uint32_t b, const LbaRangesList& ranges) : Cabub(l, p, ranges), blocksPerBit(b)
{
    // The container refuses a FAT of 0 sectors per cluster before it gets here.
    OVU_ASSERT_OP(blocksPerBit, !=, 0);
    // The methods that look for the end of the map read just the first range, so there must be
    // exactly one.
    OVU_ASSERT_OP(block2BitMap.size(), ==, 1);
    if (Tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "instantiating FCUB, cluster size " << blocksPerBit << " blocks\n";
}

// Blocks to check per step, fewer for larger clusters: 8 blocks per cluster give 4096 / 128 = 32,
// 32 give 8, 64 give 4, and 256 or more give 1. Below 8, b / 8 is 0 and would divide by zero,
// hence the early return.
uint32_t Fcub::UnitOfWork(uint32_t b)
{
    if (b < 8)
        return 0;
    return std::max(1u, 4096 / ((b / 8) * 128));
}

// The last cluster may be cut off by the end of the map. With 32 blocks per bit and an end of
// 1000, address 990 gives 10 blocks, and 1000 or beyond gives 0.
uint32_t Fcub::GetNumBlocksInCluster(const uint64_t& lba) const
{
    const uint64_t end = block2BitMap.empty() ? 0 : block2BitMap.begin()->GetEnd();
    return lba >= end ? 0 : uint32_t(std::min<uint64_t>(blocksPerBit, end - lba));
}

// A bit covers a whole cluster here, so a write anywhere in the active one spoils its check, not
// just a write to the block at hand. The inner scope ends its guard before the base method makes
// its own.
void Fcub::FlagUpdatesAtLbaRange(const LbaRange& range, IOTracker& iot)
{
    if (Tracing(csTraceVrbhFlow))
        csTraceVrbhFlow << "FlagUpdatesAtLbaRange" << std::endl;
    {
        ExtendingExclusive hold(&lock, iot);
        if (activeCluster.numBlocks != 0 && range.Overlaps(activeCluster)) {
            blockBeingChecked = 0;
            // The cluster will be checked again from its start, so changes seen in earlier steps
            // no longer count.
            changedInCluster = false;
        }
    }
    Abub::FlagUpdatesAtLbaRange(range, iot);
}

bool Fcub::HasBlockChanged(uint64_t& lba)
{
    if (lba == blockBeingChecked)
        return false;
    // Sends the checker back to the cluster's first block, by changing its lba, since the steps
    // already done may be stale. activeCluster survives the reset in FlagUpdatesAtLbaRange for
    // this purpose.
    lba = activeCluster.start;
    blockBeingChecked = activeCluster.start;
    return true;
}

// Hands out a cluster in steps. With no block being checked, it finds the next set bit and opens
// its cluster; otherwise it returns the next step of the open one, ignores segment and startPos,
// and leaves foundPos alone, as the bit is still the same.
bool Fcub::GetNextSetFlag(uint32_t segment, uint32_t startPos, uint32_t& foundPos, uint64_t& lba,
                          uint32_t& numBlocks)
{
    if (Tracing(csTraceVrbhFlow))
        csTraceVrbhFlow << "GetNextSetFlag" << " segment " << segment << " bit offset " << startPos << std::endl;
    if (blockBeingChecked == 0) {
        if (Tracing(csTraceVrbhFlow))
            csTraceVrbhFlow << "no active cluster found, getting new bit/cluster\n";
        if (!Abub::GetNextSetFlag(segment, startPos, foundPos, lba, numBlocks))
            return false;
        activeCluster = LbaRange(lba, GetNumBlocksInCluster(lba));
        if (Tracing(csTraceVrbhFlow))
            csTraceVrbhFlow << "setting active cluster: start " << activeCluster.start << " num blocks "
                            << activeCluster.numBlocks << "\n";
        unitOfWork = UnitOfWork(blocksPerBit);
        if (Tracing(csTraceVrbhFlow))
            csTraceVrbhFlow << "unit of work calculated to be " << unitOfWork << "\n";
        // A small cluster can be shorter than the unit: 8 blocks per cluster have a unit of 32, so
        // a single step of 8 covers it.
        numBlocks = uint32_t(std::min<uint64_t>(activeCluster.numBlocks, unitOfWork));
        changedInCluster = false;
        return true;
    }
    if (Tracing(csTraceVrbhFlow))
        csTraceVrbhFlow << "active cluster found: returning " << blockBeingChecked << "\n";
    lba = blockBeingChecked;
    numBlocks = uint32_t(std::min<uint64_t>(activeCluster.GetEnd() - blockBeingChecked, unitOfWork));
    return true;
}

bool Fcub::GetNextFlag(uint32_t segment, uint32_t pos, uint64_t& lba) const
{
    if (blockBeingChecked == 0)
        return Abub::GetNextFlag(segment, pos, lba);
    const uint64_t end = block2BitMap.empty() ? 0 : block2BitMap.begin()->GetEnd();
    // Inside a cluster the next address is one unit further on, given only if a full unit fits
    // there before the map ends. With a unit of 8 and an end of 1000, 984 leads to 992, while 992
    // answers false.
    if (blockBeingChecked + 2 * uint64_t(unitOfWork) > end)
        return false;
    lba = blockBeingChecked + unitOfWork;
    return true;
}

// Gathers the results of the steps and lets the base method settle the bit after the last one. A
// 32-block cluster at 1000 with a unit of 8 moves on to 1008, 1016 and 1024; the step ending at
// 1032 closes it.
void Fcub::BlocksAreDone(const LbaRange& range, bool changed, IOTracker& iot)
{
    OVU_ASSERT_OP(range.start, ==, blockBeingChecked);
    // One changed step is enough to keep the bit of the whole cluster.
    changedInCluster = changedInCluster || changed;
    if (range.GetEnd() == activeCluster.GetEnd()) {
        if (Tracing(csTraceVrbhFlow))
            csTraceVrbhFlow << "end of cluster, calling Abub::BlocksAreDone and clearing state\n";
        // Copied before the reset, since the base method needs the cluster's start to find the
        // bit.
        const LbaRange whole = activeCluster;
        const bool wasChanged = changedInCluster;
        activeCluster.Reset();
        changedInCluster = false;
        Abub::BlocksAreDone(whole, wasChanged, iot);
        return;
    }
    if (Tracing(csTraceVrbhFlow))
        csTraceVrbhFlow << "incrementing blockBeingChecked by " << unitOfWork << "\n";
    const uint32_t numBlocksToCheck = unitOfWork;
    // Every step but the last must be a full unit, or the next one would start at the wrong block.
    OVU_ASSERT_OP(numBlocksToCheck, ==, range.numBlocks);
    blockBeingChecked += range.numBlocks;
}

// ---- Ebub ----

Ebub::Ebub(uint32_t l, uint32_t p, const uint32_t& n)
    : Abub(l, p), locator(FilesystemManager::GetInstance()->GetExt2BitmapLocator(l, p)), numBlocks(n)
{
}

uint64_t Ebub::GetLbaFromOffsetInRange(const uint32_t& offset) const
{
    const uint64_t lba = locator.GetLba(offset);
    // The locator has its own mark for no address; the base class tests for the range list's mark,
    // so one is turned into the other.
    return lba == Ext2BitmapLocator::NoLba ? LbaRangesList::BlockNotInThisRange : lba;
}

uint32_t Ebub::GetOffsetInRangeFromLba(const uint64_t& lba) const
{
    const uint64_t offset = locator.GetBlockOffset(lba);
    // An offset past numBlocks counts as outside too: after a refused growth the locator can know
    // more blocks than the bitmap has bits for.
    return offset == Ext2BitmapLocator::NoLba || offset >= numBlocks ? LbaRangesList::LbaNotInThisRange
                                                                     : uint32_t(offset);
}

void Ebub::BlocksAreDone(const LbaRange& range, bool changed, IOTracker& iot)
{
    OVU_ASSERT_OP(range.start, ==, blockBeingChecked);
    Abub::BlocksAreDone(range, changed, iot);
}

void Ebub::LockAndUpdate(uint32_t newNumBlocks, IOTracker& iot)
{
    Exclusive hold(&lock);
    const uint32_t old = numBlocks;
    // Set before ExtendToMap, which measures the map by it. The new locator stays even if the
    // growth is refused; the old size then bounds the offsets it may give.
    numBlocks = newNumBlocks;
    locator = FilesystemManager::GetInstance()->GetExt2BitmapLocator(lun, partition);
    // Refused by the store: the old size stays, and the next update tries again.
    if (newNumBlocks > old && !ExtendToMap("ebub", iot))
        numBlocks = old;
}
