// The bit stores of the update bitmaps over a store held in memory: geometry,
// set and clear written through to exactly the touched blocks, switching
// kinds, growing and shrinking, and unreadable segments.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "MemoryAbubStore.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "util/IOTracker.h"

namespace {

using OpType = BitmapBase::OpType;
// Tests that loop over this array hold both kinds to identical results, so a behaviour added to
// one kind must also hold for the other.
const OpType kKinds[] = {BitmapBase::OpType_Loaded, BitmapBase::OpType_Paged};
const char* KindName(OpType k) { return k == BitmapBase::OpType_Loaded ? "loaded" : "paged"; }

// The map is declared last so that it is destroyed first, while the store and tracker it was built
// on still exist.
struct Fixture
{
    MemoryAbubStore store;
    BitmapActivityTracker tracker;
    std::unique_ptr<BitmapBase> map;

    // A bitmap of numBits over a zeroed run at offset.
    BitmapBase& make(OpType kind, uint32_t numBits, uint32_t offset = 10)
    {
        // This sizes the per-segment counters to the same bit count as the map, so 20000 bits give
        // three counters.
        tracker.SetNumBitsInBitmap(numBits);
        if (kind == BitmapBase::OpType_Loaded)
            map = std::make_unique<LoadedBitmap>(numBits, store, offset, tracker);
        else
            map = std::make_unique<PagedBitmap>(numBits, store, offset, tracker);
        return *map;
    }
};

}  // namespace

TEST(BitmapStorage, BlocksOfEachSizeAndSetAllWritesExactlyThem)
{
    struct Case { uint32_t bits; uint32_t segments; uint32_t blocks; };
    // A block holds 4096 bits and a segment 8192, both rounded up. 4097 bits need a second block
    // within one segment, 8193 open a second segment with one block, and 20000 take three segments
    // and five blocks.
    const Case cases[] = {{8192, 1, 2}, {4096, 1, 1}, {4097, 1, 2}, {8193, 2, 3}, {20000, 3, 5}};
    for (OpType kind : kKinds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(c.bits));
            Fixture f;
            BitmapBase& m = f.make(kind, c.bits);
            // GetLastSegment gives an index, not a count, hence the added one.
            EXPECT_EQ(m.GetLastSegment() + 1, c.segments);
            EXPECT_EQ(BitmapBase::BlocksOfMap(c.bits), c.blocks);
            IOTracker iot(IOTracker::RW);
            m.SetAllBits(iot);
            std::set<uint32_t> expected;
            for (uint32_t b = 10; b < 10 + c.blocks; ++b)
                expected.insert(b);
            EXPECT_EQ(f.store.writtenBlocks(), expected);
            uint32_t total = 0;
            for (uint32_t s = 0; s < c.segments; ++s)
                total += m.GetNumSetBitsInSegment(s);
            // The sum has to match exactly, so padding in the last block must not be counted: for
            // 20000 bits it is 8192 + 8192 + 3616, not the 20480 that five blocks could hold.
            EXPECT_EQ(total, c.bits);
            // Bits past the end are never set in the image.
            EXPECT_FALSE(f.store.bit(10, c.bits));
        }
}

TEST(BitmapStorage, SetBitsWritesOnlyTheTouchedSegments)
{
    // expectSet is the return value of SetBits, the number of bits newly set; across counts the
    // calls whose range spans two segments.
    struct Case { const char* what; uint32_t offset, count, expectSet; std::vector<uint32_t> counters; uint32_t across;
                  std::set<uint32_t> blocks; };
    // 20000 bits at block 10: segments at blocks 10-11, 12-13, 14 (3616 bits).
    const Case cases[] = {
        {"one bit", 5, 1, 1, {1, 0, 0}, 0, {10, 11}},
        {"8192 across a boundary", 4096, 8192, 8192, {4096, 4096, 0}, 1, {10, 11, 12, 13}},
        {"into the one-block last segment", 16380, 8, 8, {0, 4, 4}, 1, {12, 13, 14}},
        {"8193 refused", 0, 8193, 0, {0, 0, 0}, 0, {}},
        {"0 refused", 0, 0, 0, {0, 0, 0}, 0, {}},
        {"start past the end refused", 20000, 1, 0, {0, 0, 0}, 0, {}},
    };
    for (OpType kind : kKinds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + " " + c.what);
            Fixture f;
            BitmapBase& m = f.make(kind, 20000);
            const std::vector<uint8_t> before = f.store.image;
            // The tracker starts read-only, so the isRW check below shows whether SetBits itself
            // turned it into a writing one; a refused range has to leave it as it was.
            IOTracker iot(IOTracker::READ_ONLY);
            EXPECT_EQ(m.SetBits(c.offset, c.count, iot), c.expectSet);
            EXPECT_EQ(f.tracker.segmentPopulationCounters, c.counters);
            EXPECT_EQ(m.GetNumWritesAcrossSegmentBoundary(), c.across);
            // The unit of writing is a segment, not a block: one bit at 5 writes both 10 and 11.
            // The range 16380 to 16387 puts four bits in segment 1 and four in segment 2, so it
            // writes 12, 13 and the single block 14.
            EXPECT_EQ(f.store.writtenBlocks(), c.blocks);
            EXPECT_EQ(iot.isRW(), c.expectSet != 0);
            // The image differs from before only in the written blocks.
            for (uint32_t b = 0; b < MemoryAbubStore::Blocks; ++b) {
                if (c.blocks.count(b) == 0) {
                    ASSERT_TRUE(std::equal(before.begin() + b * 512, before.begin() + b * 512 + 512,
                                           f.store.image.begin() + b * 512))
                        << "block " << b;
                }
            }
            // The expectSet condition stops the loop for refused ranges, whose bits were never set
            // and could lie past the end of the map.
            for (uint32_t i = c.offset; c.expectSet != 0 && i < c.offset + c.count; ++i)
                ASSERT_TRUE(f.store.bit(10, i)) << i;
        }
}

TEST(BitmapStorage, SettingSetBitsOrClearingClearOnesWritesNothing)
{
    for (OpType kind : kKinds) {
        SCOPED_TRACE(KindName(kind));
        Fixture f;
        BitmapBase& m = f.make(kind, 20000);
        IOTracker rw(IOTracker::READ_ONLY);
        m.SetBits(100, 50, rw);
        f.store.written.clear();
        // A second tracker is needed because the first one has already been through a call that
        // wrote, and could not show that the repeated call leaves it read-only.
        IOTracker iot(IOTracker::READ_ONLY);
        EXPECT_EQ(m.SetBits(100, 50, iot), 0u);
        EXPECT_FALSE(iot.isRW());
        // Bit 99 lies just below the set run of 100 to 149, and 20000 is the first index past the
        // end; both must report that nothing was cleared.
        EXPECT_FALSE(m.ClearBit(99, iot));
        EXPECT_FALSE(m.ClearBit(20000, iot));
        EXPECT_TRUE(f.store.written.empty());
        EXPECT_TRUE(m.ClearBit(100, iot));
        EXPECT_EQ(f.store.writtenBlocks(), (std::set<uint32_t>{10, 11}));
        EXPECT_FALSE(f.store.bit(10, 100));
    }
}

TEST(BitmapStorage, PagedBitmapReachesOtherSegmentsFromThePartialLastOne)
{
    Fixture f;
    // The cast is valid only because make was asked for the paged kind; it gives access to
    // GetLoadedSegment.
    PagedBitmap& m = static_cast<PagedBitmap&>(f.make(BitmapBase::OpType_Paged, 20000));
    IOTracker iot(IOTracker::READ_ONLY);
    // Bit 19000 lies in segment 2, which has one block instead of two. Going from there to bit 3
    // must bring in a full two-block segment, and the clears below make the same trip again.
    m.SetBits(19000, 1, iot);
    EXPECT_EQ(m.GetLoadedSegment(), 2u);
    EXPECT_EQ(m.SetBits(3, 1, iot), 1u);
    EXPECT_EQ(m.GetLoadedSegment(), 0u);
    EXPECT_TRUE(m.ClearBit(19000, iot));
    EXPECT_TRUE(m.ClearBit(3, iot));
    EXPECT_EQ(m.GetNumSetBitsInSegment(2), 0u);
    EXPECT_EQ(m.GetNumSetBitsInSegment(0), 0u);
}

TEST(BitmapStorage, SwitchTypeKeepsEveryBit)
{
    for (OpType kind : kKinds) {
        SCOPED_TRACE(KindName(kind));
        Fixture f;
        // SwitchType leaves m pointing at a bitmap of the other kind, so a plain pointer is used
        // here instead of the fixture's owning one, and whatever m names at the end is deleted.
        BitmapBase* m = kind == BitmapBase::OpType_Loaded
                            ? static_cast<BitmapBase*>(new LoadedBitmap(20000, f.store, 10, f.tracker))
                            : static_cast<BitmapBase*>(new PagedBitmap(20000, f.store, 10, f.tracker));
        IOTracker iot(IOTracker::READ_ONLY);
        // These sit on the edges where a copy could slip: either side of a 32-bit boundary, either
        // side of the first segment boundary, the first bit of the short last segment and the last
        // bit of the map.
        const uint32_t bits[] = {0, 31, 32, 8191, 8192, 12345, 16384, 19999};
        for (uint32_t b : bits)
            m->SetBits(b, 1, iot);
        const uint32_t bytesBefore = m->GetNumBytesLoaded();
        f.store.written.clear();
        BitmapBase::SwitchType(m);
        EXPECT_NE(m->GetOpType(), kind);
        EXPECT_TRUE(f.store.written.empty());
        // The conditionals pick whichever reading, before or after the switch, belongs to the
        // loaded kind, which holds all five blocks. The paged kind reports 1024 bytes, one full
        // segment, even after bit 19999 was set in the 512-byte last one.
        EXPECT_EQ(kind == BitmapBase::OpType_Loaded ? bytesBefore : m->GetNumBytesLoaded(), 5u * 512);
        EXPECT_EQ(kind == BitmapBase::OpType_Loaded ? m->GetNumBytesLoaded() : bytesBefore, 1024u);
        uint32_t count = 0;
        for (uint32_t i = 0; i < 20000; ++i)
            count += m->TestBit(i);
        EXPECT_EQ(count, 8u);
        for (uint32_t b : bits)
            EXPECT_TRUE(m->TestBit(b)) << b;
        delete m;
    }
}

TEST(BitmapStorage, ExtendCarriesBitsToTheNewPlaceAndLeavesTheOldUnwritten)
{
    struct Case { uint32_t from, to; };
    // In turn these grow from a partial last segment, from an exactly full one into a new segment,
    // within one segment from one block to two, and from one block to several segments.
    const Case cases[] = {{20000, 30000}, {8192, 9000}, {4000, 5000}, {4000, 20000}};
    for (OpType kind : kKinds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(c.from) + "->" + std::to_string(c.to));
            Fixture f;
            IOTracker iot(IOTracker::READ_ONLY);
            // Stale bits past the end of a partial last block must not become bits.
            if (c.from % 4096 != 0)
                f.store.image[10 * 512 + (BitmapBase::BlocksOfMap(c.from) * 512) - 1] = 0xFF;
            // The bitmap is made after the stale byte is placed, so it meets that byte when
            // reading. With 4000 bits the byte covers 4088 to 4095, which are past the old end but
            // inside the map once it grows to 5000.
            BitmapBase& fresh = f.make(kind, c.from, 10);
            fresh.SetBits(0, 1, iot);
            fresh.SetBits(c.from - 1, 1, iot);
            f.store.written.clear();
            const uint32_t newOffset = 100;
            EXPECT_EQ(fresh.Extend(newOffset, c.to, iot), StatusCode::Success);
            // Only writes made by Extend are in the log here, and none may fall below the new
            // offset, so the old run stays intact.
            for (uint32_t b : f.store.writtenBlocks())
                EXPECT_GE(b, newOffset);
            EXPECT_EQ(fresh.GetBlockOffsetInStore(), newOffset);
            uint32_t count = 0;
            for (uint32_t i = 0; i < c.to; ++i)
                count += fresh.TestBit(i);
            // Exactly the two bits set above may remain; a higher count would mean that stale bits
            // were taken over.
            EXPECT_EQ(count, 2u);
            EXPECT_TRUE(fresh.TestBit(0));
            EXPECT_TRUE(fresh.TestBit(c.from - 1));
            // Rebuilt from the new place alone, the same bits.
            BitmapActivityTracker t2;
            // This bitmap shares only the store with the extended one, so the bits it finds must
            // really have been written to the new run.
            LoadedBitmap reread(c.to, f.store, newOffset, t2);
            uint32_t again = 0;
            for (uint32_t i = 0; i < c.to; ++i)
                again += reread.TestBit(i);
            EXPECT_EQ(again, 2u);
        }
}

TEST(BitmapStorage, ShrinkOfAPagedBitmapReloadsSegmentZero)
{
    Fixture f;
    PagedBitmap& m = static_cast<PagedBitmap&>(f.make(BitmapBase::OpType_Paged, 30000));
    IOTracker iot(IOTracker::READ_ONLY);
    m.SetBits(8192 + 10, 1, iot);
    m.SetBits(8192 + 5000, 1, iot);
    // Set last so that segment 3, which the shrink removes, is the one in memory.
    m.SetBits(25000, 1, iot);
    EXPECT_EQ(m.GetLoadedSegment(), 3u);
    // The new size of 12192 bits ends 4000 bits into segment 1. The bit at 5000 in that segment
    // drops out and the one at 10 stays, which gives the count of one below.
    m.Shrink(8192 + 4000);
    EXPECT_EQ(m.GetLoadedSegment(), 0u);
    EXPECT_EQ(m.GetLastSegment(), 1u);
    EXPECT_EQ(m.GetNumSetBitsInSegment(1), 1u);
}

TEST(BitmapStorage, SetToMaxFillsEachSegmentsCount)
{
    BitmapActivityTracker t;
    t.SetNumBitsInBitmap(20000);
    t.SetToMax();
    EXPECT_EQ(t.segmentPopulationCounters, (std::vector<uint32_t>{8192, 8192, 3616}));
    // Resizing keeps the count of a segment that survives: the first stays at 8192 without another
    // SetToMax.
    t.SetNumBitsInBitmap(8192);
    EXPECT_EQ(t.segmentPopulationCounters, (std::vector<uint32_t>{8192}));
}

TEST(BitmapStorage, NextSetBitInSegment)
{
    // Both start and pos are relative to the segment, and start itself is included in the search:
    // bit 8192 + 64 is found as 64 in segment 1. A start past the segment's last bit, or a segment
    // past the last, finds nothing.
    struct Case { uint32_t segment, start; bool found; uint32_t pos; };
    // Set: 7, 40, 8191, 8192 + 64, 16384 + 3615 (the last bit of 20000).
    const Case cases[] = {
        {0, 0, true, 7},       {0, 7, true, 7},     {0, 8, true, 40},   {0, 41, true, 8191},
        {1, 0, true, 64},      {1, 65, false, 0},   {2, 0, true, 3615}, {2, 3616, false, 0},
        {3, 0, false, 0},      {0, 8192, false, 0},
    };
    for (OpType kind : kKinds) {
        Fixture f;
        BitmapBase& m = f.make(kind, 20000);
        IOTracker iot(IOTracker::READ_ONLY);
        for (uint32_t b : {7u, 40u, 8191u, 8192u + 64, 16384u + 3615})
            m.SetBits(b, 1, iot);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + " segment " + std::to_string(c.segment) + " from " +
                         std::to_string(c.start));
            uint32_t pos = 12345;
            EXPECT_EQ(m.GetNextSetBitInSegment(c.segment, c.start, pos), c.found);
            if (c.found) {
                EXPECT_EQ(pos, c.pos);
            }
        }
    }
}

TEST(BitmapStorage, UnreadablePagedSegmentIsNeitherUsedNorWrittenBack)
{
    Fixture f;
    PagedBitmap& m = static_cast<PagedBitmap&>(f.make(BitmapBase::OpType_Paged, 20000));
    IOTracker iot(IOTracker::READ_ONLY);
    m.SetBits(8192 + 1, 1, iot);  // segment 1 holds a bit
    m.SetBits(0, 1, iot);         // and segment 0 is loaded now
    // Block 12 is the first of segment 1. With segment 0 in memory, the next access to segment 1
    // has to read it and fails.
    f.store.failReadBlocks = {12};
    f.store.written.clear();
    EXPECT_EQ(m.SetBits(8192 + 2, 1, iot), 0u);
    // After the failed read no segment counts as loaded, so a later access must read again instead
    // of trusting the buffer.
    EXPECT_EQ(m.GetLoadedSegment(), PagedBitmap::NoSegment);
    EXPECT_FALSE(m.ClearBit(8192 + 1, iot));
    EXPECT_EQ(m.GetNumSetBitsInSegment(1), 8192u);  // counted full, so it is walked again
    EXPECT_TRUE(f.store.written.empty());
    f.store.failReadBlocks.clear();
    // Once reads work again the stored state is seen unchanged: the earlier bit is there, and the
    // one refused during the failure was not kept.
    EXPECT_TRUE(m.TestBit(8192 + 1));
    EXPECT_FALSE(m.TestBit(8192 + 2));
}

TEST(BitmapStorage, UnreadableLoadedBitmapCountsEveryBitAsSet)
{
    Fixture f;
    // Set before the bitmap is made, so that its load meets the failure. One bad block is enough
    // for all three segments to count as full.
    f.store.failReadBlocks = {12};
    BitmapBase& m = f.make(BitmapBase::OpType_Loaded, 20000);
    EXPECT_EQ(m.GetNumSetBitsInSegment(0) + m.GetNumSetBitsInSegment(1) + m.GetNumSetBitsInSegment(2), 20000u);
    // A bit set in the stored image survives the next write of its segment.
    f.store.failReadBlocks.clear();
    IOTracker iot(IOTracker::READ_ONLY);
    EXPECT_TRUE(m.ClearBit(8192, iot));
    // Bit 8193 was never set by this test. It reaches the store because clearing 8192 writes the
    // whole segment with the other bits still assumed set, so unknown bits err towards set.
    EXPECT_TRUE(f.store.bit(10, 8193));
}
