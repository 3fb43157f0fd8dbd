// The update bitmaps over a store held in memory: creation and finding in
// the store, flagging host writes, the scavenger's walk of the bits, FAT
// units, mapping updates and the store's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "MemoryAbubStore.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/VolumeFixtures.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "util/IOTracker.h"

namespace {

// Bits number the blocks through the ranges in the order given: with 100 blocks at 1000 and 100 at
// 5000, LBA 5010 is bit 110.
LbaRangesList Ranges(std::initializer_list<LbaRange> rs)
{
    LbaRangesList l;
    for (const LbaRange& r : rs)
        l.push_back(r);
    return l;
}

// A transaction whose extended locks go when it ends, as a commit would.
struct Txn
{
    IOTracker iot{IOTracker::RW};
    // Runs on every way out of a scope, including a failed ASSERT.
    ~Txn() { iot.lockRelease(); }
};

// Each test gets an empty store, but the scavenger and the monitor are singletons shared by all
// tests. Wake-ups are therefore compared as differences, and TearDown puts the monitor's loading
// flag back. The usual walk is GetNextSetFlag for a set bit, HasBlockChanged once the block was
// read, then BlocksAreDone with that answer.
class AbubTest : public ::testing::Test
{
protected:
    void SetUp() override { AbubStore::SetCurrentForTest(&store); }
    void TearDown() override
    {
        AbubStore::SetCurrentForTest(nullptr);
        BitmapBlockUpdatesMonitor::GetInstance()->setLoadingDiskPackForTest(false);
    }

    // The container's steps before an ABUB is used.
    template <class T>
    uint32_t init(T& abub, BitmapBase::OpType kind = BitmapBase::OpType_Loaded, bool flagAll = false)
    {
        // Initialise gives 0 when the bits were found in the store, 1 for a new bitmap and 2 for
        // one that had to be made while the pack loads without flagAll. A store without room also
        // gives 1, so HasBitmap() has to be asked separately.
        Txn t;
        return abub.Initialise(kind, flagAll, t.iot);
    }
    // Each flagging is a transaction of its own, like a separate host write.
    static void flag(Abub& abub, const LbaRange& r)
    {
        Txn t;
        abub.FlagUpdatesAtLbaRange(r, t.iot);
    }
    // A changed of true means the host wrote the block during the walk, and the bit is then kept.
    static void done(Abub& abub, const LbaRange& r, bool changed)
    {
        Txn t;
        abub.BlocksAreDone(r, changed, t.iot);
    }
    // Counts bit by bit through TestBit, which makes it an independent check on the segment
    // counters.
    static uint32_t setBits(const Abub& abub)
    {
        uint32_t n = 0;
        for (uint32_t i = 0; i < abub.GetBitmap()->GetNumBitsInMap(); ++i)
            n += abub.GetBitmap()->TestBit(i);
        return n;
    }

    MemoryAbubStore store;
    ClusterScavenger& scavenger = *ClusterScavenger::GetInstance();
};

}  // namespace

TEST_F(AbubTest, InitialiseCreatesOrFindsTheStoredBits)
{
    // A bitmap missing while the pack loads starts with all 20000 bits set even without flagAll,
    // and any start with set bits wakes the scavenger once.
    struct Case { const char* what; bool flagAll; bool loading; uint32_t result; uint32_t setCount; uint32_t wakeUps; };
    const Case cases[] = {
        {"new, clear", false, false, 1, 0, 0},
        {"new, all flagged", true, false, 1, 20000, 1},
        {"new while the pack loads", false, true, 2, 20000, 1},
        {"new with flagAll while the pack loads", true, true, 1, 20000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the second case would find the first one's record, and Initialise would
        // return 0.
        store.runs.clear();
        BitmapBlockUpdatesMonitor::GetInstance()->setLoadingDiskPackForTest(c.loading);
        Bbub abub(0, 1, Ranges({LbaRange(1000, 20000)}));
        const uint32_t wakes = scavenger.wakeUpCalls();
        EXPECT_EQ(init(abub, BitmapBase::OpType_Loaded, c.flagAll), c.result);
        EXPECT_EQ(setBits(abub), c.setCount);
        EXPECT_EQ(scavenger.wakeUpCalls() - wakes, c.wakeUps);
        ASSERT_TRUE(store.AbubIsInUse(0, 1));
        // A block of 512 bytes holds 4096 bits, so 20000 bits need 4.9 blocks, rounded up to 5.
        EXPECT_EQ(store.runs[1].blocks, 5u);
        // The checks write what they find to the stream, so an empty string means bits and
        // counters agree. Segments hold 8192 bits, which makes three of them for 20000.
        std::ostringstream v;
        Txn t;
        abub.Validate(v, false);
        for (uint32_t s = 0; s < 3; ++s)
            abub.ValidateSegment(s, v, t.iot);
        EXPECT_EQ(v.str(), "");
    }
    BitmapBlockUpdatesMonitor::GetInstance()->setLoadingDiskPackForTest(false);

    // Found again: the bits and the counters come from the store.
    Bbub again(0, 1, Ranges({LbaRange(1000, 20000)}));
    // The last case left its record in the store with every bit set. The counters are rebuilt from
    // those bits: 8192 + 8192 + 3616 = 20000.
    EXPECT_EQ(init(again, BitmapBase::OpType_Paged), 0u);
    EXPECT_EQ(again.GetActivityTracker().segmentPopulationCounters, (std::vector<uint32_t>{8192, 8192, 3616}));
}

TEST_F(AbubTest, StoreWithoutRoomLeavesNoBitmapAndNothingFaults)
{
    store.failAdd = true;
    Bbub abub(0, 1, Ranges({LbaRange(1000, 64)}));
    // The result is the same as for a bitmap that was created; only HasBitmap() shows that there
    // is none. Flagging and walking must then do nothing instead of reaching for it.
    EXPECT_EQ(init(abub), 1u);
    EXPECT_FALSE(abub.HasBitmap());
    flag(abub, LbaRange(1000, 4));
    uint32_t found = 0, n = 0;
    uint64_t lba = 0;
    EXPECT_FALSE(abub.GetNextSetFlag(0, 0, found, lba, n));
    EXPECT_TRUE(store.written.empty());
}

TEST_F(AbubTest, HostWriteDuringTheWalkKeepsTheBitForAnotherPass)
{
    // Bits 0 to 99 are the first range and 100 to 199 the second.
    Bbub abub(0, 1, Ranges({LbaRange(1000, 100), LbaRange(5000, 100)}));
    init(abub);
    const uint32_t wakes = scavenger.wakeUpCalls();
    flag(abub, LbaRange(5010, 2));
    // One wake-up for the write, not one for each bit.
    EXPECT_EQ(scavenger.wakeUpCalls(), wakes + 1);
    EXPECT_EQ(abub.GetActivityTracker().segmentPopulationCounters[0], 2u);
    flag(abub, LbaRange(5010, 2));  // nothing new: no wake-up
    EXPECT_EQ(scavenger.wakeUpCalls(), wakes + 1);

    uint32_t pos = 0, n = 0;
    uint64_t lba = 0;
    ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
    EXPECT_EQ(pos, 110u);
    EXPECT_EQ(lba, 5010u);
    EXPECT_EQ(n, 1u);
    // Nothing was written since the walk handed the block out, so the answer is no.
    EXPECT_FALSE(abub.HasBlockChanged(lba));
    // Covers bits 109 to 112. Bit 110 is already set, so the bitmap alone can't show this write;
    // the change has to be noted apart from it.
    flag(abub, LbaRange(5009, 4));  // the host rewrites the block meanwhile
    EXPECT_TRUE(abub.HasBlockChanged(lba));
    // Clearing the bit here would lose the second write, because the walk may have read the block
    // before it came.
    done(abub, LbaRange(lba, 1), true);
    EXPECT_TRUE(abub.GetBitmap()->TestBit(110));

    ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
    // The search starts from the front again and now meets bit 109, set by the wider write, before
    // 110.
    EXPECT_EQ(pos, 109u);
    EXPECT_FALSE(abub.HasBlockChanged(lba));
    done(abub, LbaRange(lba, 1), false);
    EXPECT_FALSE(abub.GetBitmap()->TestBit(109));
    // Four bits were set, 109 to 112, and one has been cleared.
    EXPECT_EQ(abub.GetActivityTracker().segmentPopulationCounters[0], 3u);

    // A bit already clear moves no counter.
    ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
    done(abub, LbaRange(lba, 1), false);
    // Taken after the first clearing, so the repeated one below has to leave it as it is. A
    // counter that moved for a bit already clear would drift away from the bits.
    const uint32_t left = abub.GetActivityTracker().segmentPopulationCounters[0];
    abub.HasBlockChanged(lba);
    done(abub, LbaRange(lba, 1), false);
    EXPECT_EQ(abub.GetActivityTracker().segmentPopulationCounters[0], left);

    uint64_t next = 0;
    // Gives the block after bit 99 whether its bit is set or not: bit 100 is clear, yet LBA 5000
    // comes back. After bit 199, the last, there is no next one.
    EXPECT_TRUE(abub.GetNextFlag(0, 99, next));
    EXPECT_EQ(next, 5000u);
    EXPECT_FALSE(abub.GetNextFlag(0, 199, next));
}

TEST_F(AbubTest, FlaggingAWideWriteSetsEveryBitOfIt)
{
    // More blocks than one segment's worth of bits, past the map's end too.
    Bbub abub(0, 1, Ranges({LbaRange(1000, 20000)}));
    init(abub);
    // Starts at bit 100 and runs 5100 blocks past the end of the map. The part outside is dropped,
    // so 19900 bits are set and the first segment counts 8192 - 100 = 8092.
    flag(abub, LbaRange(1000 + 100, 25000));
    EXPECT_EQ(setBits(abub), 20000u - 100);
    EXPECT_EQ(abub.GetActivityTracker().segmentPopulationCounters, (std::vector<uint32_t>{8092, 8192, 3616}));
}

TEST_F(AbubTest, FatUnitsOfWork)
{
    struct Case { uint32_t blocksPerBit, unit; };
    // From 8 blocks per bit up the unit is 256 divided by that number, and never less than 1: 64
    // gives 4, and 512 still gives 1. Below 8 the result is 0.
    const Case cases[] = {{1, 0}, {2, 0}, {4, 0}, {8, 32}, {16, 16}, {32, 8}, {64, 4}, {128, 2}, {256, 1}, {512, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(Fcub::UnitOfWork(c.blocksPerBit), c.unit) << c.blocksPerBit;
}

TEST_F(AbubTest, AnEmptyRangeFlagsNothing)
{
    struct Case { uint32_t blocksPerBit; uint64_t lba; };  // 0: one bit per block
    // LBA 10005 is not at the start of a 64-block bit. Rounding an empty range out to whole bits
    // would set bit 0 there, which is the case these rows guard.
    const Case cases[] = {{0, 10000}, {0, 10005}, {64, 10000}, {64, 10005}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blocksPerBit) + " at " + std::to_string(c.lba));
        std::unique_ptr<Abub> abub;
        if (c.blocksPerBit == 0)
            abub = std::make_unique<Bbub>(0, 1, Ranges({LbaRange(10000, 640)}));
        else
            abub = std::make_unique<Fcub>(0, 1, c.blocksPerBit, Ranges({LbaRange(10000, 640)}));
        init(*abub);
        flag(*abub, LbaRange(c.lba, 0));
        EXPECT_EQ(setBits(*abub), 0u);
        Txn t;
        // The record outlives the bitmap object, so it is removed here to let the next case create
        // a new one.
        EXPECT_EQ(store.RemoveAbub(0, 1, t.iot), StatusCode::Success);
    }
}

TEST_F(AbubTest, FatClusterIsClearedOnlyByAWalkToItsEnd)
{
    // 64 FAT blocks per bit: 16 units of 4 blocks.
    Fcub abub(0, 1, 64, Ranges({LbaRange(10000, 64 * 10)}));
    init(abub);
    // Block 64 x 3 + 5 = 197 of the map falls into bit 3.
    flag(abub, LbaRange(10000 + 64 * 3 + 5, 1));
    uint32_t pos = 0, n = 0;
    uint64_t lba = 0;
    ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(abub.GetUnitOfWork(), 4u);
    const uint64_t clusterStart = 10000 + 64 * 3;
    // The walk begins at the start of the cluster and not at the block written, since a bit says
    // only that something in its 64 blocks changed.
    EXPECT_EQ(lba, clusterStart);
    EXPECT_EQ(n, 4u);

    // Half the cluster, then a host write into it.
    for (int unit = 0; unit < 8; ++unit) {
        // The place inside the cluster is kept in the bitmap object, so the same arguments give
        // the next unit each time. Asking alone doesn't move it: nine calls in a row of eight
        // finished units lead to the ninth unit, at 8 x 4 = 32 blocks in.
        ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
        EXPECT_FALSE(abub.HasBlockChanged(lba));
        done(abub, LbaRange(lba, n), false);
        EXPECT_TRUE(abub.GetBitmap()->TestBit(3));
    }
    ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
    EXPECT_EQ(lba, clusterStart + 32);
    // Block 50 lies outside the unit being read, blocks 32 to 35, but in the same cluster, and
    // that is enough to count as changed.
    flag(abub, LbaRange(clusterStart + 50, 1));  // while the unit is read
    EXPECT_TRUE(abub.HasBlockChanged(lba));
    // HasBlockChanged takes the address by reference and sets it back to the start of the cluster.
    // The units already done no longer count, and the walk has to begin again.
    EXPECT_EQ(lba, clusterStart);

    // The whole cluster from its start: cleared by the 16th unit only.
    for (int unit = 0; unit < 16; ++unit) {
        ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
        EXPECT_EQ(lba, clusterStart + 4 * unit);
        EXPECT_FALSE(abub.HasBlockChanged(lba));
        // Tested before the unit is reported done, so the bit is seen to hold through all 16
        // units, the last included.
        EXPECT_TRUE(abub.GetBitmap()->TestBit(3)) << unit;
        done(abub, LbaRange(lba, n), false);
    }
    EXPECT_FALSE(abub.GetBitmap()->TestBit(3));
    EXPECT_EQ(abub.GetActivityTracker().segmentPopulationCounters[0], 0u);
}

TEST_F(AbubTest, EightBlockFatClusterIsOneUnitAndTheLastMayBeShort)
{
    // 35 blocks at 8 a bit make 5 bits, the last of which covers only 3 blocks.
    Fcub abub(0, 1, 8, Ranges({LbaRange(10000, 8 * 4 + 3)}));
    EXPECT_EQ(abub.GetNumBlocksInRange(), 35u);
    init(abub);
    flag(abub, LbaRange(10000, 35));
    uint32_t pos = 0, n = 0;
    uint64_t lba = 0;
    for (uint32_t bit = 0; bit < 5; ++bit) {
        ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
        EXPECT_EQ(pos, bit);
        // UnitOfWork(8) is 32, more than the cluster holds, so the length is cut to the cluster's
        // 8 blocks and for the last bit to the end of the range. Reading on would leave the
        // volume's blocks.
        EXPECT_EQ(n, bit < 4 ? 8u : 3u);
        EXPECT_FALSE(abub.HasBlockChanged(lba));
        done(abub, LbaRange(lba, n), false);
    }
    EXPECT_FALSE(abub.GetNextSetFlag(0, 0, pos, lba, n));
}

TEST_F(AbubTest, MappingUpdateTypes)
{
    const LbaRangesList base = Ranges({LbaRange(100, 10), LbaRange(200, 10)});
    struct Case { const char* what; LbaRangesList next; Cabub::UpdateType type; };
    // The expected types follow the total number of blocks, 20 in the base: moved starts keep 20,
    // lengths of 12 and 9 make 21 and count as extended, 10 and 9 make 19 and count as shrunk.
    const Case cases[] = {
        {"same", base, Cabub::UpdateType_SameSize},
        {"starts moved", Ranges({LbaRange(300, 10), LbaRange(400, 10)}), Cabub::UpdateType_SameSize},
        {"one more range", Ranges({LbaRange(100, 10), LbaRange(200, 10), LbaRange(300, 1)}), Cabub::UpdateType_Extended},
        {"last shorter", Ranges({LbaRange(100, 10), LbaRange(200, 9)}), Cabub::UpdateType_Shrunk},
        {"one longer, one shorter", Ranges({LbaRange(100, 12), LbaRange(200, 9)}), Cabub::UpdateType_Extended},
        {"one range fewer", Ranges({LbaRange(100, 10)}), Cabub::UpdateType_Shrunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bbub abub(0, 1, base);
        EXPECT_EQ(abub.UpdateBlock2BitMapping(c.next), c.type);
        // The new ranges are taken over whatever the type, here without any bitmap created.
        EXPECT_EQ(abub.GetBlock2BitMapping(), c.next);
    }
}

TEST_F(AbubTest, GrownMapGetsItsBitsOrKeepsTheOldMappingUntilTheStoreHasRoom)
{
    // 5000 bits take 2 blocks; the 9000 bits of the grown map take 3.
    Bbub abub(0, 1, Ranges({LbaRange(1000, 5000)}));
    init(abub, BitmapBase::OpType_Paged);
    flag(abub, LbaRange(1000 + 4999, 1));
    // Another bitmap right after this one: growing must move.
    uint32_t otherAt = 0;
    Txn t0;
    ASSERT_EQ(store.AddAbub(0, 2, 4, otherAt, t0.iot), StatusCode::Success);
    // A copy of the neighbour's blocks, compared after the refused growth and again after the
    // move. Growing in place would write over them.
    const std::vector<uint8_t> otherBefore(store.image.begin() + otherAt * 512, store.image.begin() + (otherAt + 4) * 512);

    const LbaRangesList grown = Ranges({LbaRange(1000, 5000), LbaRange(9000, 4000)});
    store.failExtend = true;
    store.written.clear();
    {
        Txn t;
        abub.LockAndUpdateBlock2BitMapping(grown, t.iot);
    }
    // Bits and mapping stay at the old size together. A new mapping over the old bits would send
    // LBA 9000 to bit 5000, which the run was not made for.
    EXPECT_EQ(abub.GetBitmap()->GetNumBitsInMap(), 5000u);
    EXPECT_EQ(abub.GetBlock2BitMapping(), Ranges({LbaRange(1000, 5000)}));
    flag(abub, LbaRange(9000, 10));  // outside the bits held: traced, nothing written
    EXPECT_TRUE(store.written.empty());
    EXPECT_TRUE(std::equal(otherBefore.begin(), otherBefore.end(), store.image.begin() + otherAt * 512));

    store.failExtend = false;
    {
        Txn t;
        abub.LockAndUpdateBlock2BitMapping(grown, t.iot);
    }
    EXPECT_EQ(abub.GetBitmap()->GetNumBitsInMap(), 9000u);
    EXPECT_NE(abub.GetBitmap()->GetBlockOffsetInStore(), 0u);
    // 9000 bits reach into a second segment of 8192, so the counters had to grow with the map.
    EXPECT_EQ(abub.GetActivityTracker().segmentPopulationCounters.size(), 2u);
    EXPECT_TRUE(abub.GetBitmap()->TestBit(4999));
    flag(abub, LbaRange(9000, 10));
    // Bit 4999, carried over by the move, and the ten new ones.
    EXPECT_EQ(setBits(abub), 11u);
    EXPECT_TRUE(std::equal(otherBefore.begin(), otherBefore.end(), store.image.begin() + otherAt * 512));

    // Shrunk: the counters follow; the store keeps its run.
    {
        Txn t;
        abub.LockAndUpdateBlock2BitMapping(Ranges({LbaRange(1000, 5000)}), t.iot);
    }
    // Back at 5000 bits only one segment is left, and it counts bit 4999 alone; the ten bits past
    // the new end are no longer counted.
    EXPECT_EQ(abub.GetActivityTracker().segmentPopulationCounters, (std::vector<uint32_t>{1}));
}

TEST_F(AbubTest, RemapRefusedKeepsThePartition)
{
    Bbub abub(0, 1, Ranges({LbaRange(1000, 64)}));
    init(abub);
    store.failRemap = true;
    {
        Txn t;
        // The partition changes only if the store renames the record, so the bitmap keeps naming
        // the record that exists.
        abub.Remap(4, t.iot);
    }
    EXPECT_EQ(abub.GetPartition(), 1u);
    store.failRemap = false;
    {
        Txn t;
        abub.Remap(4, t.iot);
    }
    EXPECT_EQ(abub.GetPartition(), 4u);
    EXPECT_TRUE(store.AbubIsInUse(0, 4));
    {
        Txn t;
        // Takes away both the store's record and the bits in memory.
        abub.Destroy(t.iot);
    }
    EXPECT_FALSE(store.AbubIsInUse(0, 4));
    EXPECT_FALSE(abub.HasBitmap());
}

TEST_F(AbubTest, LoadingAndPagingReportTheMemoryMoved)
{
    Bbub abub(0, 1, Ranges({LbaRange(1000, 20000)}));
    init(abub, BitmapBase::OpType_Loaded);
    flag(abub, LbaRange(1000 + 12345, 1));
    // Already loaded, so no bytes moved. Reporting 0 for a repeated switch keeps a caller that
    // adds these numbers up from counting them twice.
    EXPECT_EQ(abub.MakeBitmapLoaded(), 0);
    // All 5 blocks, 2560 bytes, less 1024, the size of one segment of 8192 bits: 1536 bytes. Both
    // directions give it as a positive number, so the caller has to know the sign.
    EXPECT_EQ(abub.MakeBitmapPaged(), 5 * 512 - 1024);
    EXPECT_EQ(abub.MakeBitmapPaged(), 0);
    EXPECT_EQ(abub.MakeBitmapLoaded(), 5 * 512 - 1024);
    // Bit 12345 lies in the second segment and has come through both switches.
    EXPECT_TRUE(abub.GetBitmap()->TestBit(12345));
    EXPECT_EQ(setBits(abub), 1u);
}

TEST_F(AbubTest, Ext2BitmapsAreFoundThroughTheVolumesLocator)
{
    // 4096-byte blocks, 8192 per group; groups 0 and 1 hold backups (2 blocks).
    const Ext2BitmapLocator::Reader gdt = [](uint32_t, uint64_t, uint8_t* data, uint32_t n) {
        std::memset(data, 0, n);
        fixtures::putLe(data, 2, 4);
        fixtures::putLe(data + 32, 8192 + 2, 4);
        fixtures::putLe(data + 64, 16384, 4);
        return StatusCode::Success;
    };
    FilesystemManager& fm = *FilesystemManager::GetInstance();
    ASSERT_TRUE(fm.AddExt2SuperBlock(0, 1, 2048, fixtures::ext2SuperBlock(16384, 2, 8192, 0), gdt));
    // Two groups with one bitmap block of 4096 bytes each, which is 8 disk blocks per group and 16
    // bits in all.
    Ebub abub(0, 1, 16);
    init(abub);
    // The volume starts at LBA 2048 and a filesystem block is 8 disk blocks, so this is 2048 +
    // 8194 x 8 = 67600. Its fourth block is bit 8 + 3 = 11.
    const uint64_t group1Bitmap = 2048 + uint64_t(8192 + 2) * 8;
    flag(abub, LbaRange(group1Bitmap + 3, 1));
    uint32_t pos = 0, n = 0;
    uint64_t lba = 0;
    ASSERT_TRUE(abub.GetNextSetFlag(0, 0, pos, lba, n));
    EXPECT_EQ(pos, 11u);
    EXPECT_EQ(lba, group1Bitmap + 3);
    EXPECT_FALSE(abub.HasBlockChanged(lba));
    done(abub, LbaRange(lba, 1), false);
    EXPECT_EQ(setBits(abub), 0u);

    // A third group: the bitmap grows and its blocks can be flagged.
    ASSERT_TRUE(fm.AddExt2SuperBlock(0, 1, 2048, fixtures::ext2SuperBlock(24576, 2, 8192, 0), gdt));
    {
        Txn t;
        abub.LockAndUpdate(24, t.iot);
    }
    EXPECT_EQ(abub.GetBitmap()->GetNumBitsInMap(), 24u);
    // The last disk block of group 2's bitmap: 16 + 7 gives bit 23, the last of 24.
    flag(abub, LbaRange(2048 + uint64_t(16384) * 8 + 7, 1));
    EXPECT_TRUE(abub.GetBitmap()->TestBit(23));
    // The filesystem manager is shared with other tests, so the volume must not stay in it.
    fm.Remove(0);
}

TEST_F(AbubTest, StoredRunShorterThanTheMapBoundsTheBitsUntilItCanGrow)
{
    // The map grew while the store had no room; then a restart.
    uint32_t at = 0;
    {
        Txn t;
        // One block, enough for 4096 bits, under a map of 9000.
        ASSERT_EQ(store.AddAbub(0, 1, 1, at, t.iot), StatusCode::Success);
    }
    store.failExtend = true;
    Bbub abub(0, 1, Ranges({LbaRange(1000, 9000)}));
    EXPECT_EQ(init(abub), 0u);
    // The bits are held to what the stored run can take. Bit 5000 would otherwise be written into
    // blocks past the run, which may belong to another bitmap.
    EXPECT_EQ(abub.GetBitmap()->GetNumBitsInMap(), 4096u);
    store.written.clear();
    flag(abub, LbaRange(1000 + 5000, 1));  // past the run: nothing written
    EXPECT_TRUE(store.written.empty());

    store.failExtend = false;
    // A second object on the same record, as after another start. This time Initialise lengthens
    // the run to 3 blocks, and the whole map gets its bits.
    Bbub again(0, 1, Ranges({LbaRange(1000, 9000)}));
    EXPECT_EQ(init(again), 0u);
    EXPECT_EQ(again.GetBitmap()->GetNumBitsInMap(), 9000u);
    EXPECT_EQ(store.runs[1].blocks, 3u);
    flag(again, LbaRange(1000 + 5000, 1));
    EXPECT_TRUE(again.GetBitmap()->TestBit(5000));
}

TEST_F(AbubTest, UnreadableSegmentDuringAMoveGoesAsAllOnesAndTheBitmapTakesTheNewRun)
{
    Bbub abub(0, 1, Ranges({LbaRange(1000, 20000)}));
    init(abub, BitmapBase::OpType_Paged);
    // One bit in each of the three segments, so each can be followed through the move.
    for (uint32_t b : {0u, 8192u + 5, 19999u})
        flag(abub, LbaRange(1000 + b, 1));
    const uint32_t oldAt = abub.GetBitmap()->GetBlockOffsetInStore();
    uint32_t otherAt = 0;
    {
        Txn t;
        ASSERT_EQ(store.AddAbub(0, 2, 4, otherAt, t.iot), StatusCode::Success);  // growing must move
    }
    // A segment of 8192 bits takes two blocks, so segment 1 begins two blocks into the run.
    store.failReadBlocks = {oldAt + 2};  // segment 1 of the old run
    {
        Txn t;
        abub.LockAndUpdateBlock2BitMapping(Ranges({LbaRange(1000, 20000), LbaRange(30000, 10000)}), t.iot);
    }
    store.failReadBlocks.clear();
    const BitmapBase& m = *abub.GetBitmap();
    EXPECT_EQ(m.GetNumBitsInMap(), 30000u);
    EXPECT_NE(m.GetBlockOffsetInStore(), oldAt);
    // The bitmap and the store's record must name the same run; otherwise later writes would land
    // in blocks the store may give away.
    EXPECT_EQ(m.GetBlockOffsetInStore(), store.runs[1].offset);
    EXPECT_TRUE(m.TestBit(0));
    EXPECT_TRUE(m.TestBit(19999));
    // The first bit of the added range starts clear; only the segment that couldn't be read is
    // filled with ones.
    EXPECT_FALSE(m.TestBit(20000));
    // What the lost segment held is unknown. A bit set without need costs one look at a block,
    // while a missing one would lose a host write, so all 8192 are set.
    for (uint32_t i = 8192; i < 16384; ++i)
        ASSERT_TRUE(m.TestBit(i)) << i;
    EXPECT_EQ(abub.GetActivityTracker().segmentPopulationCounters[1], 8192u);

    // The freed old run goes to another bitmap; this one's writes stay in its own run.
    uint32_t thirdAt = 0;
    {
        Txn t;
        ASSERT_EQ(store.AddAbub(0, 3, 5, thirdAt, t.iot), StatusCode::Success);
    }
    // Five blocks fit just into the freed run, so a bitmap still writing to its old place would
    // now damage this one.
    ASSERT_EQ(thirdAt, oldAt);
    store.written.clear();
    flag(abub, LbaRange(1000 + 1, 1));
    // The last block of the grown map, bit 29999. With bit 1 above, the writes fall at both ends
    // of the new run.
    flag(abub, LbaRange(30000 + 9999, 1));
    // A variable because HasBlockChanged takes the address by reference and may change it.
    uint64_t lba = 1000;
    (void)abub.HasBlockChanged(lba);  // the walk looks at the block
    done(abub, LbaRange(lba, 1), false);
    EXPECT_FALSE(abub.GetBitmap()->TestBit(0));
    // Covers the two flaggings and the clearing of bit 0: every block written lies within the run
    // the store now records.
    for (uint32_t b : store.writtenBlocks()) {
        EXPECT_GE(b, store.runs[1].offset);
        EXPECT_LT(b, store.runs[1].offset + store.runs[1].blocks);
    }
}
