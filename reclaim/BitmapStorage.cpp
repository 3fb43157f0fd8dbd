// The bit stores of the update bitmaps: all bits in memory, or one segment
// at a time, written through to the CS store on every change.

#include <algorithm>
#include <bit>
#include <cstring>

#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

// Asked before the error lines below are built, so that nothing is formatted while tracing is off.
bool TracingErrors() { return Trace::IsEnabled() && csTraceAllError.IsTracing(); }

// The word is i / 32 and the bit i % 32, lowest bit first: bit 70 is bit 6 of word 2. Neither
// helper checks the range; the callers do.
bool GetBit(const uint32_t* w, uint32_t i) { return (w[i >> 5] >> (i & 31)) & 1; }
void PutBit(uint32_t* w, uint32_t i, bool v)
{
    if (v)
        w[i >> 5] |= 1u << (i & 31);
    else
        w[i >> 5] &= ~(1u << (i & 31));
}

// Set bits among the first numBits of w: whole words, then the tail bit by bit.
uint32_t PopCount(const uint32_t* w, uint32_t numBits)
{
    // With 70 bits, words 0 and 1 are counted whole and bits 64 to 69 one by one, so whatever
    // stands in the rest of word 2 is not counted.
    uint32_t n = 0;
    const uint32_t full = numBits / 32;
    for (uint32_t i = 0; i < full; ++i)
        n += uint32_t(std::popcount(w[i]));
    for (uint32_t i = full * 32; i < numBits; ++i)
        n += GetBit(w, i);
    return n;
}

}  // namespace

// ---- activity tracker ----

void BitmapActivityTracker::SetNumBitsInBitmap(uint32_t numBits)
{
    // The same size is a no-op only once the counters exist; an empty vector is still filled.
    if (numBits == numBitsInBitmap && !segmentPopulationCounters.empty())
        return;
    numBitsInBitmap = numBits;
    // The resize keeps the counts of segments that remain, starts new ones at 0 and drops those
    // past the new end.
    segmentPopulationCounters.resize(BitmapBase::SegmentsOfMap(numBits), 0);
}

void BitmapActivityTracker::SetToMax()
{
    // The last segment may be short and gets what is left over: a map of two and a half segments
    // gives full, full, half. With no counters the loop does not run.
    const size_t n = segmentPopulationCounters.size();
    for (size_t s = 0; s < n; ++s)
        segmentPopulationCounters[s] =
            s + 1 < n ? BitmapBase::BitsPerSegment : numBitsInBitmap - uint32_t(s) * BitmapBase::BitsPerSegment;
}

// ---- common ----

BitmapBase::BitmapBase(uint32_t numBits, AbubStore& s, uint32_t blockOffset, BitmapActivityTracker& t)
    : numBitsInMap(0), lastSegment(0), store(s), blockOffsetInStore(blockOffset), tracker(t)
{
    SetGeometry(numBits);
}

void BitmapBase::SetGeometry(uint32_t numBits)
{
    numBitsInMap = numBits;
    // Subtracting 1 first keeps an exactly full segment the last one: BitsPerSegment bits give 0,
    // one bit more gives 1. An empty map also gives 0, so code that walks up to lastSegment has to
    // test for the empty map itself.
    lastSegment = numBits == 0 ? 0 : (numBits - 1) / BitsPerSegment;
}

uint32_t BitmapBase::BitsInSegment(uint32_t s) const
{
    if (s < lastSegment)
        return BitsPerSegment;
    if (s > lastSegment)
        return 0;
    // The remainder, from 1 to BitsPerSegment bits, or 0 for an empty map.
    return numBitsInMap - lastSegment * BitsPerSegment;
}

StatusCode BitmapBase::LoadSegments(uint32_t segmentNum, uint32_t numBlocks, uint32_t* w) const
{
    // Reads run in a read-only tracker of their own, since the const methods that lead here have
    // no transaction to pass.
    IOTracker iot(IOTracker::READ_ONLY);
    // A segment takes two store blocks, so with the map at block 10 segment 3 starts at block 16.
    // StoreSegments uses the same rule, and the two must agree.
    const uint32_t block = blockOffsetInStore + 2 * segmentNum;
    const StatusCode rc = store.ReadAbubFromStore(block, w, numBlocks, iot);
    if (rc != StatusCode::Success && TracingErrors())
        csTraceAllError << "BitmapBase::" << "LoadSegments" << " offset " << block << ": code " << rc << std::endl;
    return rc;
}

StatusCode BitmapBase::StoreSegments(uint32_t segmentNum, uint32_t numBlocks, const uint32_t* w, uint32_t blockOffset,
                                     IOTracker& iot)
{
    // The offset is a parameter instead of the member, so that PagedBitmap::Extend can write to
    // the new place while blockOffsetInStore still names the old one for reading.
    const uint32_t block = blockOffset + 2 * segmentNum;
    const StatusCode rc = store.WriteAbubSegmentsToStore(block, w, numBlocks, iot);
    if (rc != StatusCode::Success && TracingErrors())
        csTraceAllError << "BitmapBase::" << "StoreSegments" << " offset " << block << ": code " << rc << std::endl;
    return rc;
}

StatusCode BitmapBase::StoreRun(uint32_t segmentNum, uint32_t numBlocks, const uint32_t* w, uint32_t blockOffset,
                                IOTracker& iot, bool own)
{
    // Without own the whole run is one write in the caller's transaction and is committed by the
    // caller.
    if (!own)
        return StoreSegments(segmentNum, numBlocks, w, blockOffset, iot);
    StatusCode rc = StatusCode::Success;
    // Writes the run in pieces, each committed before the next starts. A piece at done = 64
    // belongs 32 segments further on and 64 * WordsPerBlock words into w; the halving needs pieces
    // that start on a segment boundary, that is, an even BlocksPerOwnTransaction.
    for (uint32_t done = 0; done < numBlocks; done += BlocksPerOwnTransaction) {
        const uint32_t n = std::min(BlocksPerOwnTransaction, numBlocks - done);
        IOTracker piece(IOTracker::RW);
        StatusCode r = StoreSegments(segmentNum + done / 2, n, w + size_t(done) * WordsPerBlock, blockOffset, piece);
        // The piece is committed even when its write failed. The write's error goes before the
        // commit's, the first error of the run is the one returned, and later pieces are still
        // tried.
        const StatusCode c = piece.commit();
        if (r == StatusCode::Success)
            r = c;
        if (rc == StatusCode::Success)
            rc = r;
    }
    return rc;
}

// Pieces written in transactions of their own on this task wait for the
// caller's: a cache range it wrote stays held until it commits. So what the
// caller wrote goes first.
StatusCode BitmapBase::CommitBeforePieces(IOTracker& iot)
{
    // A failure is traced and returned; the two SetAllBits callers go on with their pieces
    // regardless.
    const StatusCode rc = iot.commitIfDirty();
    if (rc != StatusCode::Success && TracingErrors())
        csTraceAllError << "BitmapBase::" << "CommitBeforePieces" << ": code " << rc << std::endl;
    return rc;
}

bool BitmapBase::RefuseClearBit(uint32_t bitOffset) const
{
    // True means refuse: the caller returns at once without touching a word.
    if (bitOffset < numBitsInMap)
        return false;
    if (TracingErrors())
        csTraceAllError << "ClearBit" << " illegal args: bitOffset " << bitOffset << std::endl;
    return true;
}

bool BitmapBase::RefuseSetBits(uint32_t bitOffset, uint32_t numBitsToSet) const
{
    // A run of 1 to BitsPerSegment bits touches at most two segments. Only its start is compared
    // with the map size here; SetBits asserts the rest bit by bit.
    if (numBitsToSet != 0 && numBitsToSet <= BitsPerSegment && bitOffset < numBitsInMap)
        return false;
    if (TracingErrors())
        csTraceAllError << "SetBits" << " illegal args: bifOffset " << bitOffset << " numBitsToSet " << numBitsToSet
                        << std::endl;
    return true;
}

void BitmapBase::CountSetBit(uint32_t bitOffset)
{
    // Called for a bit that goes from 0 to 1, so setting the same bit twice counts once. The
    // tracker is sized separately from the bitmap, hence the test before the counter is touched.
    const uint32_t s = bitOffset / BitsPerSegment;
    if (s < tracker.segmentPopulationCounters.size())
        ++tracker.segmentPopulationCounters[s];
}

bool BitmapBase::GetNextSetBitInSegment(uint32_t segmentNum, uint32_t startPosInSegment, uint32_t& foundPos) const
{
    // Positions are relative to the segment, both the start given and the position returned.
    if (segmentNum > lastSegment || startPosInSegment >= BitsPerSegment) {
        if (TracingErrors())
            csTraceAllError << "GetNextSetBitInSegment" << " illegal args: segmentNum " << segmentNum
                            << " startPosInSeg " << startPosInSegment << "\n";
        return false;
    }
    // The last segment can be shorter than BitsPerSegment, so its start is checked against its
    // real size. For an empty map this refuses any start in segment 0.
    if (segmentNum == lastSegment && startPosInSegment >= BitsInSegment(segmentNum)) {
        if (TracingErrors())
            csTraceAllError << "GetNextSetBitInSegment" << "illegal args: startPosInSeg " << startPosInSegment << "\n";
        return false;
    }
    uint32_t numBits = 0;
    // For the paged kind this may load the segment in place of the one held. A segment that cannot
    // be read gives null and is reported as having no set bit.
    const uint32_t* w = GetBounds(segmentNum, numBits);
    if (w == nullptr)
        return false;
    // A word at a time: the bits below the start are masked off the first one.
    uint32_t i = startPosInSegment;
    while (i < numBits) {
        // With a start of 37, word 1 is taken and its lowest 5 bits are masked off. Later rounds
        // start on a word boundary, where the mask keeps the whole word.
        uint32_t word = w[i >> 5] & (~0u << (i & 31));
        if (word != 0) {
            // The word's first bit plus the lowest set bit in it: word 1 with bit 9 lowest gives
            // 32 + 9 = 41.
            const uint32_t pos = (i & ~31u) + uint32_t(std::countr_zero(word));
            // Bits past the end of the map have no meaning. If the lowest set bit already lies
            // there, the others in the word do too, and no later word belongs to the segment.
            if (pos >= numBits)
                return false;
            OVU_ASSERT(pos < BitsPerSegment);
            foundPos = pos;
            return true;
        }
        // On to the next word boundary, from 37 to 64 and not to 69, which would skip bits.
        i = (i & ~31u) + 32;
    }
    return false;
}

void BitmapBase::Dump(std::ostream& os) const
{
    // Widened to 64 bits before 7 is added, so the rounding up cannot wrap; 9 bits are shown as 2
    // bytes.
    const uint64_t bytes = (uint64_t(numBitsInMap) + 7) / 8;
    os << std::dec << " Num bits in map " << numBitsInMap << "\n"
       << " Size " << bytes << " bytes (" << (bytes + 1023) / 1024 << " KiB)\n"
       << " Last segment " << lastSegment << "\n";
}

void BitmapBase::SwitchType(BitmapBase*& bitmap)
{
    // The new object takes size, store, offset and tracker from the old one and reads its bits
    // back from the store. That works because both kinds write changes through as they are made.
    BitmapBase* other = bitmap->GetOpType() == OpType_Paged ? static_cast<BitmapBase*>(new LoadedBitmap(*bitmap))
                                                            : static_cast<BitmapBase*>(new PagedBitmap(*bitmap));
    // The old object is deleted after the new one is complete, so an exception from the
    // constructor leaves the caller's pointer valid.
    delete bitmap;
    bitmap = other;
}

// ---- loaded ----

LoadedBitmap::LoadedBitmap(uint32_t numBits, AbubStore& s, uint32_t blockOffset, BitmapActivityTracker& t)
    : BitmapBase(numBits, s, blockOffset, t)
{
    ReadAll();
}

LoadedBitmap::LoadedBitmap(const BitmapBase& other)
    : BitmapBase(other.GetNumBitsInMap(), other.GetStore(), other.GetBlockOffsetInStore(), other.GetTracker())
{
    // Read from the store, not copied from the other object, which may be paged and hold one
    // segment.
    ReadAll();
}

// Bits that could not be read count as set: their map blocks are looked at
// again, and no stored bit is lost by a later write of its segment.
void LoadedBitmap::ReadAll()
{
    // The words cover whole store blocks, so there can be bits past numBitsInMap; they start as 0.
    // An empty map has no words and is not read.
    words.assign(size_t(BlocksOfMap(numBitsInMap)) * WordsPerBlock, 0);
    if (!words.empty() && LoadSegments(0, BlocksOfMap(numBitsInMap), words.data()) != StatusCode::Success) {
        // A failed read may have filled part of the buffer, so it is cleared before the map's bits
        // are set; the bits past the end stay 0.
        std::fill(words.begin(), words.end(), 0);
        std::fill(words.begin(), words.begin() + numBitsInMap / 32, ~0u);
        for (uint32_t i = numBitsInMap / 32 * 32; i < numBitsInMap; ++i)
            PutBit(words.data(), i, true);
    }
}

StatusCode LoadedBitmap::Extend(uint32_t newBlockOffset, uint32_t newNumBits, IOTracker& iot)
{
    // Needed for the clearing below, as SetGeometry overwrites it. With 100 bits in use, growing
    // to 5000 clears bit 100 up to the end of the words held or bit 4999, whichever comes first.
    const uint32_t oldBits = numBitsInMap;
    // The old tail's meaningless bits are cleared: they become real bits now.
    for (uint32_t i = oldBits; i < std::min<uint32_t>(newNumBits, uint32_t(words.size() * 32)); ++i)
        PutBit(words.data(), i, false);
    SetGeometry(newNumBits);
    blockOffsetInStore = newBlockOffset;
    // Old words keep their place and added ones are 0. The whole map is then written at the new
    // offset, so it does not matter whether the store moved the record.
    words.resize(size_t(BlocksOfMap(newNumBits)) * WordsPerBlock, 0);
    iot.setRW();
    return StoreRun(0, BlocksOfMap(newNumBits), words.data(), blockOffsetInStore, iot, WritesOwnTransactions());
}

// The words stay as they are and nothing is written. Bits past the new end may therefore still be
// 1, which is why Extend clears from the old size onward.
void LoadedBitmap::Shrink(uint32_t newNumBits) { SetGeometry(newNumBits); }

uint32_t LoadedBitmap::GetNumSetBitsInSegment(uint32_t segment) const
{
    // Past the last segment there are no words to point at, so this test must come before the
    // pointer is formed.
    if (segment > lastSegment)
        return 0;
    return PopCount(words.data() + segment * WordsPerSegment, BitsInSegment(segment));
}

bool LoadedBitmap::TestBit(uint32_t bitOffset) const { return bitOffset < numBitsInMap && GetBit(words.data(), bitOffset); }

const uint32_t* LoadedBitmap::GetBounds(uint32_t segment, uint32_t& numBits) const
{
    // Set even when null is returned, and then 0. The pointer leads into words and is void once
    // Extend resizes them.
    numBits = BitsInSegment(segment);
    return segment > lastSegment ? nullptr : words.data() + segment * WordsPerSegment;
}

uint32_t LoadedBitmap::SetBits(uint32_t bitOffset, uint32_t numBitsToSet, IOTracker& iot)
{
    if (RefuseSetBits(bitOffset, numBitsToSet))
        return 0;
    const uint32_t first = bitOffset / BitsPerSegment;
    const uint32_t last = (bitOffset + numBitsToSet - 1) / BitsPerSegment;
    // Counted from the range alone, before it is known whether a bit changes.
    if (last != first)
        ++numWritesAcrossSegmentBoundary;
    uint32_t count = 0;
    for (uint32_t i = 0; i < numBitsToSet; ++i) {
        OVU_ASSERT_OP(bitOffset + i, <, numBitsInMap);
        // A bit already set is passed over, so the result is the number of bits gained, not the
        // length of the run.
        if (!GetBit(words.data(), bitOffset + i)) {
            PutBit(words.data(), bitOffset + i, true);
            CountSetBit(bitOffset + i);
            ++count;
        }
    }
    // When no bit changed the store is not written and the transaction is not made read-write.
    if (count > 0) {
        iot.setRW();
        // The touched segments lie next to each other in memory and in the store, so one write
        // covers them. The blocks are added up per segment because the last may take fewer than
        // two.
        uint32_t blocks = 0;
        for (uint32_t s = first; s <= last; ++s)
            blocks += BlocksOfSegment(s);
        (void)StoreSegments(first, blocks, words.data() + first * WordsPerSegment, blockOffsetInStore, iot);
    }
    return count;
}

bool LoadedBitmap::ClearBit(uint32_t bitOffset, IOTracker& iot)
{
    if (RefuseClearBit(bitOffset))
        return false;
    // A bit already clear needs no write; true is returned only when the bit was set before.
    if (!GetBit(words.data(), bitOffset))
        return false;
    PutBit(words.data(), bitOffset, false);
    const uint32_t s = bitOffset / BitsPerSegment;
    (void)StoreSegments(s, BlocksOfSegment(s), words.data() + s * WordsPerSegment, blockOffsetInStore, iot);
    return true;
}

void LoadedBitmap::SetAllBits(bool value, IOTracker& iot)
{
    // Whole words are filled at once and the tail is set bit by bit, so bits past the end of the
    // map keep their value.
    const uint32_t full = numBitsInMap / 32;
    std::fill(words.begin(), words.begin() + full, value ? ~0u : 0u);
    for (uint32_t i = full * 32; i < numBitsInMap; ++i)
        PutBit(words.data(), i, value);
    if (words.empty())
        return;
    if (WritesOwnTransactions())
        (void)CommitBeforePieces(iot);
    (void)StoreRun(0, BlocksOfMap(numBitsInMap), words.data(), blockOffsetInStore, iot, WritesOwnTransactions());
}

void LoadedBitmap::Dump(std::ostream& os) const
{
    BitmapBase::Dump(os);
    os << " Op Type Loaded\n"
       << " Block Offset in Store 0x" << std::hex << blockOffsetInStore << std::dec << "\n"
       << " Num writes across segment boundary " << numWritesAcrossSegmentBoundary << "\n";
}

// ---- paged ----

PagedBitmap::PagedBitmap(uint32_t numBits, AbubStore& s, uint32_t blockOffset, BitmapActivityTracker& t)
    : BitmapBase(numBits, s, blockOffset, t)
{
    // The buffer holds one segment, and reserving it now spares a reallocation at a segment
    // change. For an empty map the load that follows is refused and no segment is held.
    words.reserve(WordsPerSegment);
    (void)LoadSegment(0);
}

PagedBitmap::PagedBitmap(const BitmapBase& other)
    : BitmapBase(other.GetNumBitsInMap(), other.GetStore(), other.GetBlockOffsetInStore(), other.GetTracker())
{
    words.reserve(WordsPerSegment);
    (void)LoadSegment(0);
}

StatusCode PagedBitmap::LoadSegment(uint32_t segment) const
{
    // The segment held needs no read. Replacing it needs no write first, as changes are stored
    // when they are made.
    if (segment == loadedSegment)
        return StatusCode::Success;
    // Refusing also gives up the segment held. The empty map needs its own test, since segment 0
    // is not past lastSegment there.
    if (segment > lastSegment || numBitsInMap == 0) {
        loadedSegment = NoSegment;
        return StatusCode::InternalError;
    }
    // Cleared first because the last segment may fill less than the buffer. This const method
    // changes words, cacheBits and loadedSegment, so even TestBit or a count can replace what a
    // pointer from GetBounds shows.
    words.assign(WordsPerSegment, 0);
    cacheBits = BitsInSegment(segment);
    const StatusCode rc = LoadSegments(segment, BlocksOfSegment(segment), words.data());
    // After a failed read no segment counts as held, so half-read words are not taken for its bits
    // and the next call reads again.
    loadedSegment = rc == StatusCode::Success ? segment : NoSegment;
    return rc;
}

StatusCode PagedBitmap::WriteLoaded(uint32_t blockOffset, IOTracker& iot, bool own)
{
    // A segment must be held. The block count follows the current geometry, so Extend changes the
    // geometry before it writes the grown tail.
    return StoreRun(loadedSegment, BlocksOfSegment(loadedSegment), words.data(), blockOffset, iot, own);
}

// Loads the segment or, unreadable, takes it as all ones (as the loaded kind
// does): the store has already moved or grown the record, so the segment must
// still reach its new place and no stored bit may be lost.
StatusCode PagedBitmap::LoadOrFillSegment(uint32_t segment)
{
    const StatusCode rc = LoadSegment(segment);
    if (rc == StatusCode::Success)
        return rc;
    words.assign(WordsPerSegment, 0);
    cacheBits = BitsInSegment(segment);
    std::fill(words.begin(), words.begin() + cacheBits / 32, ~0u);
    for (uint32_t i = cacheBits / 32 * 32; i < cacheBits; ++i)
        PutBit(words.data(), i, true);
    // Marked as held although it was not read, so that WriteLoaded can store it. Its counter is
    // set to full to agree with the bits.
    loadedSegment = segment;
    if (segment < tracker.segmentPopulationCounters.size())
        tracker.segmentPopulationCounters[segment] = cacheBits;
    // The read's error is returned even though the words are filled: Extend goes on writing and
    // still reports the error at its end.
    return rc;
}

StatusCode PagedBitmap::Extend(uint32_t newBlockOffset, uint32_t newNumBits, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    // Keeps the first error while the remaining segments are still written.
    auto keep = [&rc](StatusCode r) {
        if (rc == StatusCode::Success)
            rc = r;
    };
    iot.setRW();
    // Taken from the new size, as the members still hold the old one, and used for all writes of
    // this call.
    const bool own = BlocksOfMap(newNumBits) > MaxBlocksInCallersTransaction;
    const uint32_t oldBits = numBitsInMap;
    const uint32_t oldLast = lastSegment;
    // Two and a half old segments give fullOld 2, a partial tail in segment 2 and new segments
    // from 3. Exactly two give fullOld 2, no partial tail and new segments from 2.
    const bool partialTail = oldBits % BitsPerSegment != 0;
    const uint32_t fullOld = oldBits / BitsPerSegment;
    // Full segments are copied only when the record has moved. The member offset still names the
    // old place, so each one is read there and written to the new one.
    if (newBlockOffset != blockOffsetInStore) {
        for (uint32_t s = 0; s < fullOld; ++s) {
            keep(LoadOrFillSegment(s));
            keep(StoreRun(s, 2, words.data(), newBlockOffset, iot, own));
        }
    }
    if (oldBits != 0 && partialTail) {
        // The tail must be loaded under the old geometry and offset. Only then are both switched,
        // the bits it gains cleared and the segment written at its new place.
        keep(LoadOrFillSegment(oldLast));
        SetGeometry(newNumBits);
        blockOffsetInStore = newBlockOffset;
        const uint32_t bits = BitsInSegment(oldLast);
        for (uint32_t i = cacheBits; i < bits; ++i)
            PutBit(words.data(), i, false);
        cacheBits = bits;
        keep(WriteLoaded(blockOffsetInStore, iot, own));
    } else {
        SetGeometry(newNumBits);
        blockOffsetInStore = newBlockOffset;
        // The segment held is full or absent here; its size is taken again from the new geometry.
        if (loadedSegment != NoSegment)
            cacheBits = BitsInSegment(loadedSegment);
    }
    const uint32_t firstNew = oldBits == 0 ? 0 : (partialTail ? oldLast + 1 : fullOld);
    // The test of newNumBits is needed because lastSegment is 0 for an empty map too. New segments
    // are made in memory as zeros and written without a read.
    for (uint32_t s = firstNew; s <= lastSegment && newNumBits != 0; ++s) {
        words.assign(WordsPerSegment, 0);
        loadedSegment = s;
        cacheBits = BitsInSegment(s);
        keep(WriteLoaded(blockOffsetInStore, iot, own));
    }
    return rc;
}

void PagedBitmap::Shrink(uint32_t newNumBits)
{
    SetGeometry(newNumBits);
    // A segment at or past the new last one has lost bits or is gone, so it is given up and
    // segment 0 loaded instead. Shrinking from three segments to two with segment 1 held does
    // this.
    if (loadedSegment != NoSegment && loadedSegment >= lastSegment && loadedSegment != 0) {
        loadedSegment = NoSegment;
        (void)LoadSegment(0);
    } else if (loadedSegment == 0 && lastSegment == 0) {
        // Segment 0 stays held and its size is cut to the new end, so that counts and searches
        // stop there.
        cacheBits = std::min(cacheBits, BitsInSegment(0));
    }
}

uint32_t PagedBitmap::GetNumSetBitsInSegment(uint32_t segment) const
{
    // Unreadable: counted full, so the walk comes back to it (as the loaded kind does).
    if (LoadSegment(segment) != StatusCode::Success)
        return BitsInSegment(segment);
    // Counts the words just loaded. A segment past the end does not get this far: its load fails
    // and BitsInSegment gives 0.
    return PopCount(words.data(), cacheBits);
}

bool PagedBitmap::TestBit(uint32_t bitOffset) const
{
    // The range is tested first, so an offset past the end does not disturb the segment held. An
    // unreadable segment answers false.
    if (bitOffset >= numBitsInMap || LoadSegment(bitOffset / BitsPerSegment) != StatusCode::Success)
        return false;
    return GetBit(words.data(), bitOffset % BitsPerSegment);
}

const uint32_t* PagedBitmap::GetBounds(uint32_t segment, uint32_t& numBits) const
{
    // On null, numBits is left as the caller set it. Otherwise the pointer shows the one buffer
    // and holds until another segment is loaded.
    if (LoadSegment(segment) != StatusCode::Success)
        return nullptr;
    numBits = cacheBits;
    return words.data();
}

uint32_t PagedBitmap::SetBits(uint32_t bitOffset, uint32_t numBitsToSet, IOTracker& iot)
{
    if (RefuseSetBits(bitOffset, numBitsToSet))
        return 0;
    // One past the last bit, which is why last is computed from end - 1: a run that ends exactly
    // at a boundary stays in its segment.
    const uint32_t end = bitOffset + numBitsToSet;
    const uint32_t first = bitOffset / BitsPerSegment;
    const uint32_t last = (end - 1) / BitsPerSegment;
    if (last != first)
        ++numWritesAcrossSegmentBoundary;
    uint32_t count = 0;
    // One segment fits in the buffer, so a run across a boundary is set and stored in two rounds.
    // An unreadable segment is skipped and the other is still done.
    for (uint32_t s = first; s <= last; ++s) {
        if (LoadSegment(s) != StatusCode::Success) {
            // Unreadable: nothing of it is written back, and the flag is lost.
            if (TracingErrors())
                csTraceAllError << "SetBits" << " dropped bits " << std::max(bitOffset, s * BitsPerSegment) << "-"
                                << std::min(end, (s + 1) * BitsPerSegment) - 1 << ": segment " << s << " unreadable"
                                << std::endl;
            continue;
        }
        // The run is cut to this segment: from its own start to the boundary in the first round,
        // from the boundary to its end in the second.
        const uint32_t from = std::max(bitOffset, s * BitsPerSegment);
        const uint32_t to = std::min(end, (s + 1) * BitsPerSegment);
        uint32_t gained = 0;
        for (uint32_t i = from; i < to; ++i) {
            OVU_ASSERT_OP(i, <, numBitsInMap);
            // The buffer is indexed within the segment, while CountSetBit takes the offset in the
            // whole map.
            if (!GetBit(words.data(), i % BitsPerSegment)) {
                PutBit(words.data(), i % BitsPerSegment, true);
                CountSetBit(i);
                ++gained;
            }
        }
        // A segment that gained nothing is not written, even when the other one was.
        if (gained > 0) {
            iot.setRW();
            (void)WriteLoaded(blockOffsetInStore, iot, false);
        }
        count += gained;
    }
    return count;
}

bool PagedBitmap::ClearBit(uint32_t bitOffset, IOTracker& iot)
{
    if (RefuseClearBit(bitOffset))
        return false;
    // An unreadable segment is left alone and false returned, the same answer as for a bit that
    // was already clear.
    if (LoadSegment(bitOffset / BitsPerSegment) != StatusCode::Success)
        return false;
    const uint32_t i = bitOffset % BitsPerSegment;
    if (!GetBit(words.data(), i))
        return false;
    PutBit(words.data(), i, false);
    (void)WriteLoaded(blockOffsetInStore, iot, false);
    return true;
}

void PagedBitmap::SetAllBits(bool value, IOTracker& iot)
{
    // Needed because lastSegment is 0 for an empty map, and the loop below would run once.
    if (numBitsInMap == 0)
        return;
    // No segment is read first: every bit of each one is written.
    const bool own = WritesOwnTransactions();
    if (own)
        (void)CommitBeforePieces(iot);
    for (uint32_t s = 0; s <= lastSegment; ++s) {
        // The words are rebuilt for each segment and whatever was held is dropped. After the loop
        // the last segment is the one held.
        words.assign(WordsPerSegment, 0);
        cacheBits = BitsInSegment(s);
        loadedSegment = s;
        const uint32_t full = cacheBits / 32;
        std::fill(words.begin(), words.begin() + full, value ? ~0u : 0u);
        for (uint32_t i = full * 32; i < cacheBits; ++i)
            PutBit(words.data(), i, value);
        (void)WriteLoaded(blockOffsetInStore, iot, own);
    }
}

void PagedBitmap::Dump(std::ostream& os) const
{
    BitmapBase::Dump(os);
    os << " Loaded segment " << loadedSegment << "\n"
       << " Op Type Paged\n"
       << " Block Offset in Store 0x" << std::hex << blockOffsetInStore << std::dec << "\n"
       << " Num writes across segment boundary " << numWritesAcrossSegmentBoundary << "\n";
}
