// The container of update bitmaps over a store held in memory: adds and
// refusals, the pack load's reconciliation with the store, removal under a
// transaction, renumbering, host use and the load budget, and the "abub" and
// "bbub" commands.
#include <gtest/gtest.h>

#include <string>

#include "MemoryAbubStore.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "support/ConsoleText.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

using testsupport::ConsoleCapture;

// A list of one range, so bit i of a bitmap with one bit per block stands for block start + i.
LbaRangesList one(uint64_t start, uint64_t n) { return LbaRangesList(1, LbaRange(start, n)); }

// 1.25 MiB of bits: two fit the budget, three do not.
constexpr uint64_t kBigBits = 10485760;

// The container is a singleton, so bitmaps, use counts and counted bytes would pass from one test
// to the next. The fixture therefore empties it on both sides of each test, while the store itself
// is new each time.
class AbubContainerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The store has to be current before clear(), whose load and removals work on it.
        AbubStore::SetCurrentForTest(&store);
        clear();
    }
    void TearDown() override
    {
        // Cleared while the store is still current; only then is the pointer dropped, because the
        // store is a member and dies with the fixture.
        clear();
        AbubStore::SetCurrentForTest(nullptr);
    }
    void clear()
    {
        for (uint32_t lun = 0; lun < AbubContainer::MaxLuns; ++lun) {
            // The lambda's c hides the member of the same name; both refer to the one container.
            change([lun](AbubContainer& c, IOTracker& iot) { c.RemoveAllAbubs(lun, iot); });
            c.LunUseReset(lun);
        }
        IOTracker iot(IOTracker::RW);
        (void)c.LoadDiskPack();  // forgets what the last test's load found
        (void)c.RemoveUnloadedRecords(iot);
        iot.lockRelease();
    }
    // Under the container's lock for a transaction, as the monitor works.
    template <class F>
    void change(F f)
    {
        // The order matters: the container's lock goes first, then the transaction's locks, and
        // only after that are the bitmaps it removed erased. The erase must get this same tracker,
        // since bitmaps removed under another one stay parked.
        IOTracker iot(IOTracker::RW);
        c.LockExtending(iot);
        f(c, iot);
        c.LockReleaseExtending();
        iot.lockRelease();
        c.LockAndEraseAbubs(iot);
    }
    // Returns 1 for a new bitmap. A refused key and a bitmap found in the store both give 0, so a
    // test that expects 0 needs a second check to tell them apart.
    uint32_t addBbub(uint32_t lun, uint32_t p, uint64_t bits = 1000)
    {
        uint32_t r = 0;
        change([&](AbubContainer& cc, IOTracker& iot) { r = cc.AddBbub(lun, p, one(64, bits), false, iot); });
        return r;
    }
    BitmapBase::OpType kindOf(uint32_t lun, uint32_t p)
    {
        // GetAbub hands out a reference into the container, so the kind is copied out before the
        // shared lock goes.
        c.LockShared();
        const BitmapBase::OpType k = c.GetAbub(lun, p).GetBitmap()->GetOpType();
        c.LockRelease();
        return k;
    }

    MemoryAbubStore store;
    AbubContainer& c = *AbubContainer::GetInstance();
};

TEST_F(AbubContainerTest, ASecondAddForAKeyIsRefusedAndTheFirstStays)
{
    EXPECT_EQ(addBbub(0, 1), 1u);
    ConsoleCapture capture;
    // The second add asks for 5000 blocks, so the count of 1000 read below can only come from the
    // first bitmap.
    EXPECT_EQ(addBbub(0, 1, 5000), 0u);
    EXPECT_NE(capture.text().find("trying to add abub to container where we already have one"), std::string::npos);
    c.LockShared();
    EXPECT_EQ(c.GetAbub(0, 1).GetNumBlocksInRange(), 1000u);
    c.LockRelease();
}

TEST_F(AbubContainerTest, ThePackLoadRemovesRecordsNoVolumeClaimed)
{
    // Records an earlier run left: the container holds none of them.
    uint32_t blockOffset = 0;
    // Written straight to the store, past the container, which is how the records of an earlier
    // run look to a load.
    IOTracker add(IOTracker::RW);
    store.AddAbub(0, 1, 1, blockOffset, add);
    store.AddAbub(0, 2, 1, blockOffset, add);

    ASSERT_EQ(c.LoadDiskPack(), StatusCode::Success);
    // The load lists what the store holds as unclaimed. Each add that finds its record strikes it
    // off, and what is left at the end belongs to no volume.
    EXPECT_EQ(c.unloadedRecordsForTest(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(addBbub(0, 1), 0u);  // found in the store
    EXPECT_EQ(c.unloadedRecordsForTest(), (std::vector<uint32_t>{2}));
    // Starts read-only on purpose: the removal has to turn the tracker into a writing one itself
    // when there is something to remove.
    IOTracker iot(IOTracker::READ_ONLY);
    EXPECT_EQ(c.RemoveUnloadedRecords(iot), StatusCode::Success);
    EXPECT_TRUE(iot.isRW());
    iot.lockRelease();
    EXPECT_TRUE(store.AbubIsInUse(0, 1));
    EXPECT_FALSE(store.AbubIsInUse(0, 2));

    // A removal the store refuses is the result, after every removal was tried.
    store.AddAbub(0, 3, 1, blockOffset, add);
    store.AddAbub(0, 4, 1, blockOffset, add);
    ASSERT_EQ(c.LoadDiskPack(), StatusCode::Success);
    store.failRemove = true;
    IOTracker failing(IOTracker::RW);
    EXPECT_EQ(c.RemoveUnloadedRecords(failing), StatusCode::InternalError);
    failing.lockRelease();
    // Lifted again before TearDown, whose clear() removes records through the same store.
    store.failRemove = false;
}

TEST_F(AbubContainerTest, TheRescanFlagSetsTheBitsOfLunOnesBitmapsFoundInTheStore)
{
    // Receives the block offset the store chose; this test has no use for it.
    uint32_t at = 0;
    IOTracker add(IOTracker::RW);
    store.AddAbub(2, 0, 1, at, add);
    store.AddAbub(1, 0, 1, at, add);
    store.rescanFlag = true;
    ASSERT_EQ(c.LoadDiskPack(), StatusCode::Success);
    // The order of the two adds decides the outcome: LUN 2 is found first and LUN 1 last, and only
    // the bitmap of LUN 1 gets its bits set.
    addBbub(2, 0);
    addBbub(1, 0);  // the last found has LUN 1
    IOTracker iot(IOTracker::RW);
    ConsoleCapture capture;
    // Both records were claimed, so nothing is removed here; the call still acts on the rescan
    // flag and clears it.
    EXPECT_EQ(c.RemoveUnloadedRecords(iot), StatusCode::Success);
    iot.lockRelease();
    const std::string out = capture.text();
    EXPECT_NE(out.find("setting all bits in ABUB lun 1 partition 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("setting all bits in ABUB lun 2"), std::string::npos) << out;
    EXPECT_FALSE(store.rescanFlag);
    c.LockShared();
    // Bit 999 is the last of 1000, so the setting reached the end of the map.
    EXPECT_TRUE(c.GetAbub(1, 0).GetBitmap()->TestBit(999));
    EXPECT_FALSE(c.GetAbub(2, 0).GetBitmap()->TestBit(999));
    c.LockRelease();
}

TEST_F(AbubContainerTest, ARemovedBitmapLivesUntilItsOwnTransactionErasesIt)
{
    addBbub(3, 1);
    // The steps of change() without the erase at the end, so that the state in between can be
    // looked at.
    IOTracker removing(IOTracker::RW);
    c.LockExtending(removing);
    c.RemoveAbub(3, 1, removing);
    c.RemoveAbub(3, 7, removing);  // none there: nothing
    c.LockReleaseExtending();
    removing.lockRelease();
    // Lookup and store forget the bitmap at once; only the object itself is still parked.
    EXPECT_FALSE(c.HasAbub(3, 1));
    EXPECT_FALSE(store.AbubIsInUse(3, 1));
    EXPECT_EQ(c.erasingForTest(), 1u);
    // A different transaction erases nothing, even though the removing one has already released
    // its locks.
    c.LockAndEraseAbubs(IOTracker(IOTracker::RW));
    EXPECT_EQ(c.erasingForTest(), 1u);
    c.LockAndEraseAbubs(removing);
    EXPECT_EQ(c.erasingForTest(), 0u);
}

TEST_F(AbubContainerTest, RenumberingMovesTheEntryEvenWhenTheStoreRefuses)
{
    addBbub(0, 2);
    addBbub(0, 3);
    // On success three things change together: the container's key, the partition the bitmap
    // reports and the store's record.
    change([](AbubContainer& cc, IOTracker& iot) { cc.RemapAbub(0, 2, 1, iot); });
    ASSERT_TRUE(c.HasAbub(0, 1));
    EXPECT_FALSE(c.HasAbub(0, 2));
    c.LockShared();
    EXPECT_EQ(c.GetAbub(0, 1).GetPartition(), 1u);
    c.LockRelease();
    EXPECT_TRUE(store.AbubIsInUse(0, 1));

    store.failRemap = true;
    // With the store refusing, the entry still moves to key 2 while the bitmap goes on reporting
    // partition 3. After a refusal the key and GetPartition() therefore differ.
    change([](AbubContainer& cc, IOTracker& iot) { cc.RemapAbub(0, 3, 2, iot); });
    store.failRemap = false;
    ASSERT_TRUE(c.HasAbub(0, 2));
    EXPECT_FALSE(c.HasAbub(0, 3));
    c.LockShared();
    EXPECT_EQ(c.GetAbub(0, 2).GetPartition(), 3u);
    c.LockRelease();
    // No bitmap at the old number: nothing.
    change([](AbubContainer& cc, IOTracker& iot) { cc.RemapAbub(0, 9, 8, iot); });
    EXPECT_FALSE(c.HasAbub(0, 8));
}

TEST_F(AbubContainerTest, HostLoginsAndLogoutsLoadAndPageTheLunsBitmaps)
{
    addBbub(6, 0, 100000);
    addBbub(6, 1, 100000);
    EXPECT_EQ(kindOf(6, 0), BitmapBase::OpType_Loaded);  // new ones start loaded
    // Two logins and one logout leave a count of 1 and the bitmaps loaded; only the logout that
    // brings the count to 0 pages them.
    c.LunInUse(6);
    c.LunInUse(6);
    c.LunNotInUse(6);
    EXPECT_EQ(c.lunUseCount(6), 1);
    EXPECT_EQ(kindOf(6, 0), BitmapBase::OpType_Loaded);
    c.LunNotInUse(6);
    EXPECT_EQ(kindOf(6, 0), BitmapBase::OpType_Paged);
    EXPECT_EQ(kindOf(6, 1), BitmapBase::OpType_Paged);
    {
        ConsoleCapture capture;
        // One logout too many is reported and the count stays at 0, so the next login counts from
        // 0 and not from -1.
        c.LunNotInUse(6);
        EXPECT_NE(capture.text().find("lunUseStatus gone -ve on lun 6"), std::string::npos);
    }
    EXPECT_EQ(c.lunUseCount(6), 0);
    EXPECT_EQ(kindOf(6, 0), BitmapBase::OpType_Paged);
    // Counted bytes come and go with the loads; a bitmap removed while loaded
    // gives its bytes back.
    c.LunInUse(6);
    EXPECT_EQ(kindOf(6, 1), BitmapBase::OpType_Loaded);
    EXPECT_GT(c.loadedBytesForTest(), 0u);
    change([](AbubContainer& cc, IOTracker& iot) { cc.RemoveAllAbubs(6, iot); });
    EXPECT_EQ(c.loadedBytesForTest(), 0u);
    // Brings the count left by the last login back to 0 without a logout.
    c.LunUseReset(6);
    EXPECT_EQ(c.lunUseCount(6), 0);
}

TEST_F(AbubContainerTest, BitmapsOverTheBudgetWaitUntilAnotherLunIsPaged)
{
    addBbub(4, 0, kBigBits);
    addBbub(4, 1, kBigBits);
    addBbub(5, 0, kBigBits);
    // Paged once, so that every load is counted.
    for (uint32_t lun : {4u, 5u}) {
        c.LunInUse(lun);
        c.LunNotInUse(lun);
    }
    EXPECT_EQ(c.loadedBytesForTest(), 0u);
    // LUN 4 takes 2 x 1.25 = 2.5 MiB of the budget. LUN 5 would bring it to 3.75 MiB, so its
    // bitmap stays paged and waits, although the LUN counts as in use.
    c.LunInUse(4);
    c.LunInUse(5);
    EXPECT_EQ(kindOf(4, 1), BitmapBase::OpType_Loaded);
    EXPECT_EQ(kindOf(5, 0), BitmapBase::OpType_Paged);
    EXPECT_EQ(c.waitingForTest(), 1u);
    std::string dump;
    testsupport::runConsoleLine("abub", &dump);
    EXPECT_NE(dump.find("1 ABUBs waiting to be loaded:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("In use LUNs: 4, 5, "), std::string::npos) << dump;

    // Paging LUN 4 gives its bytes back, and the waiting bitmap is loaded within the same call,
    // without another login on LUN 5.
    c.LunNotInUse(4);
    EXPECT_EQ(c.waitingForTest(), 0u);
    EXPECT_EQ(kindOf(5, 0), BitmapBase::OpType_Loaded);
    EXPECT_EQ(kindOf(4, 0), BitmapBase::OpType_Paged);
    c.LunNotInUse(5);
    EXPECT_EQ(c.loadedBytesForTest(), 0u);
}

TEST_F(AbubContainerTest, TheConsoleCommands)
{
    // The lines run in order on one container: the create for partition 9 makes the bitmap that
    // the later lines dump, set, clear and page.
    struct Case
    {
        const char* line;
        const char* starts;
    } cases[] = {
        {"bbub", "this command is deprecated, use 'ovu abub' instead\n"},
        {"abub create 0 9 1000 fcub", "creating abub at lun 0 partition 9 of size 1000 bits and type fcub\n"},
        {"abub create 0 9 1000 xyz", "abub type xyz not recognised\n"},
        {"abub create 0 8 10 ebub", "no Ext2/3 volume at lun 0 partition 8\n"},
        {"abub 0 9", "Lun 0 partition 9-----\n"},
        {"abub setbits 0 9 0 128", "setting bits 0-127 in abub for lun 0 partition 9\n"},
        {"abub clearbit 0 9 1", "clearing bit 1 in abub for lun 0 partition 9\n"},
        {"abub paged 0 9", "switching bitmap type for lun 0 partition 9\n"},
        {"abub 40 9", "lun 40 partition 9 out of range\n"},
        {"abub frobnicate", "\"ovu abub\" will dump all ABUBs pertaining to real host volumes.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        std::string out;
        // A line with a wrong type or LUN returns 0 as well, so only the text tells the outcomes
        // apart. Just its start is compared, because a dump goes on after it.
        EXPECT_EQ(testsupport::runConsoleLine(k.line, &out), 0);
        EXPECT_EQ(out.compare(0, std::string(k.starts).size(), k.starts), 0) << out;
    }
    c.LockShared();
    ASSERT_TRUE(c.HasAbubNoLock(0, 9));
    const Abub& a = c.GetAbub(0, 9);
    EXPECT_EQ(a.GetBitmap()->GetNumBitsInMap(), 16u);  // 1000 blocks at 64 a bit
    EXPECT_EQ(a.GetBitmap()->GetOpType(), BitmapBase::OpType_Paged);
    // The 128 given to setbits covers blocks: at 64 a bit that is bits 0 and 1, and bit 2 stays
    // clear. The clearbit line then takes bit 1 by its own number.
    EXPECT_TRUE(a.GetBitmap()->TestBit(0) && !a.GetBitmap()->TestBit(1) && !a.GetBitmap()->TestBit(2));
    c.LockRelease();

    // The next load finds no volume for it: its record goes.
    ASSERT_TRUE(store.AbubIsInUse(0, 9));
    // The container still holds the bitmap, but only an add after the load claims a record, so
    // this one counts as unclaimed.
    ASSERT_EQ(c.LoadDiskPack(), StatusCode::Success);
    IOTracker iot(IOTracker::RW);
    EXPECT_EQ(c.RemoveUnloadedRecords(iot), StatusCode::Success);
    iot.lockRelease();
    EXPECT_FALSE(store.AbubIsInUse(0, 9));

    std::string out;
    // The delete takes the entry out of the container even though its record has already gone from
    // the store.
    testsupport::runConsoleLine("abub delete 0 9", &out);
    EXPECT_FALSE(c.HasAbub(0, 9));
}

}  // namespace
