// An update bitmap in the CS store of a real pack: a set of bits changes only
// the blocks that hold them, and after a restart on the same disks the bits,
// the bitmap's record and the scavenger's tick read back as written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "pack/PackRestartSupport.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/OnDiskStore.h"
#include "support/ChildCheck.h"
#include "util/IOTracker.h"

namespace {

constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr const char* kRootVariable = "OVU_ABUB_RESTART_ROOT";
constexpr uint32_t kTick = 0x5A17C3E1;

using testsupport::childCheck;

LbaRangesList MapRanges()
{
    LbaRangesList l;
    l.push_back(LbaRange(1000, 12000));
    l.push_back(LbaRange(40000, 8000));
    return l;
}

// The store's blocks from first on, read through the store.
std::vector<uint32_t> ReadBlocks(uint32_t first, uint32_t blocks)
{
    std::vector<uint32_t> words(size_t(blocks) * 128);
    IOTracker iot(IOTracker::READ_ONLY);
    childCheck(OnDiskStore::GetInstance()->ReadAbubFromStore(first, words.data(), blocks, iot) == StatusCode::Success,
               "store read");
    return words;
}

class AbubRestartTest : public packtest::SharedRootTest
{
protected:
    AbubRestartTest() : SharedRootTest(kRootVariable, "abub") {}
    std::string file(const char* name) const { return m_root + "/" + name; }
};

// The first start: a new bitmap, three bits set, the tick stored.
void FirstStart()
{
    // The bitmap belongs to no volume: the load keeps its record all the same.
    AbubContainer::setLeaveStoreForTest(true);
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(kRootVariable), false);
    OnDiskStore* store = OnDiskStore::GetInstance();
    Bbub abub(0, 1, MapRanges());
    {
        IOTracker iot(IOTracker::RW);
        childCheck(abub.Initialise(BitmapBase::OpType_Paged, false, iot) == 1, "created");
        iot.commit();
    }
    uint32_t first = 0, blocks = 0;
    childCheck(store->GetLocationOfAbub(0, 1, first, blocks) == 1, "record");
    childCheck(blocks == 5, "20000 bits take 5 blocks");
    // The run and a margin around it: only segment 1's two blocks change.
    const uint32_t from = first >= 4 ? first - 4 : 0;
    const std::vector<uint32_t> before = ReadBlocks(from, blocks + 8);
    {
        IOTracker iot(IOTracker::RW);
        abub.FlagUpdatesAtLbaRange(LbaRange(1000 + 9000, 3), iot);
        iot.commit();
    }
    const std::vector<uint32_t> after = ReadBlocks(from, blocks + 8);
    for (uint32_t b = 0; b < blocks + 8; ++b) {
        const bool touched = from + b == first + 2 || from + b == first + 3;
        const bool same = std::equal(before.begin() + b * 128, before.begin() + b * 128 + 128,
                                     after.begin() + b * 128);
        if (from + b == first + 2)
            childCheck(!same, "segment 1's first block changed");
        else if (!touched)
            childCheck(same, "block " + std::to_string(from + b) + " unchanged");
    }
    childCheck(store->SetTick(kTick) == StatusCode::Success, "tick stored");
    std::ofstream(std::string(std::getenv(kRootVariable)) + "/record.txt") << first << " " << blocks;
    std::_Exit(0);
}

// The restart: everything read back.
void Restart(uint32_t first, uint32_t blocks)
{
    // The bitmap belongs to no volume: the load keeps its record all the same.
    AbubContainer::setLeaveStoreForTest(true);
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(kRootVariable), false);
    OnDiskStore* store = OnDiskStore::GetInstance();
    childCheck(store->GetTick() == kTick, "tick read back");
    childCheck(store->AbubIsInUse(0, 1), "record kept");
    uint32_t at = 0, n = 0;
    store->GetLocationOfAbub(0, 1, at, n);
    childCheck(at == first && n == blocks, "same run");
    Bbub abub(0, 1, MapRanges());
    IOTracker iot(IOTracker::RW);
    childCheck(abub.Initialise(BitmapBase::OpType_Loaded, false, iot) == 0, "found in the store");
    iot.lockRelease();
    uint32_t set = 0;
    for (uint32_t i = 0; i < 20000; ++i)
        set += abub.GetBitmap()->TestBit(i);
    childCheck(set == 3, "three bits");
    for (uint32_t i = 9000; i < 9003; ++i)
        childCheck(abub.GetBitmap()->TestBit(i), "bit " + std::to_string(i));
    childCheck(abub.GetActivityTracker().segmentPopulationCounters == std::vector<uint32_t>({0, 3, 0}),
               "counters recounted");
    std::_Exit(0);
}

// Runs fn in one transaction on a task of its own, which must end in time.
template <class Fn>
void inOneTransaction(const char* what, Fn fn)
{
    std::promise<void> finished;
    std::future<void> ended = finished.get_future();
    std::thread([fn, done = std::move(finished)]() mutable {
        IOTracker t(IOTracker::RW);
        fn(t);
        t.commit();
        done.set_value();
    }).detach();
    childCheck(ended.wait_for(std::chrono::seconds(120)) == std::future_status::ready,
               std::string(what) + " in one transaction ends");
}

// A bitmap of 1 MiB: more blocks than the journal takes in one transaction.
void LargeBitmap()
{
    // The bitmap belongs to no volume: the load keeps its record all the same.
    AbubContainer::setLeaveStoreForTest(true);
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(kRootVariable), false);
    constexpr uint32_t kBlocks = 8u << 20;
    LbaRangesList map;
    map.push_back(LbaRange(4096, kBlocks));
    Bbub abub(0, 2, map);
    {
        IOTracker iot(IOTracker::RW);
        childCheck(abub.Initialise(BitmapBase::OpType_Loaded, true, iot) == 1 && abub.HasBitmap(), "created");
        iot.commit();
    }
    for (BitmapBase::OpType kind : {BitmapBase::OpType_Loaded, BitmapBase::OpType_Paged}) {
        if (kind == BitmapBase::OpType_Paged)
            abub.MakeBitmapPaged();
        IOTracker iot(IOTracker::RW);
        abub.ClearAllFlags(iot);
        abub.FlagUpdatesAtLbaRange(LbaRange(4096 + kBlocks - 1, 1), iot);
        iot.commit();
        std::vector<uint32_t> counts;
        abub.GetNumUpdatesInSegments(counts);
        childCheck(counts.size() == 1024 && counts.back() == 1, "one bit left");
        // The other order in one transaction: the pieces of the whole-bitmap
        // writes must not wait for the segment this transaction wrote first.
        inOneTransaction("flag, then set and clear all", [&abub](IOTracker& t) {
            abub.FlagUpdatesAtLbaRange(LbaRange(4096, 1), t);
            abub.SetAllFlags(t);
            abub.FlagUpdatesAtLbaRange(LbaRange(4096 + kBlocks - 1, 1), t);
            abub.ClearAllFlags(t);
            abub.FlagUpdatesAtLbaRange(LbaRange(4096 + kBlocks - 1, 1), t);
        });
        abub.GetNumUpdatesInSegments(counts);
        childCheck(counts.back() == 1 && abub.GetBitmap()->GetNumSetBitsInSegment(0) == 0, "cleared but the last");
    }
    // Grown in place or moved: the bits go along.
    LbaRangesList grown = map;
    grown.push_back(LbaRange(20000000, 8192));
    {
        IOTracker iot(IOTracker::RW);
        abub.LockAndUpdateBlock2BitMapping(grown, iot);
        iot.commit();
    }
    childCheck(abub.GetBitmap()->GetNumBitsInMap() == kBlocks + 8192, "grown");
    childCheck(abub.GetBitmap()->TestBit(kBlocks - 1), "bit carried");
    std::_Exit(0);
}

}  // namespace

TEST_F(AbubRestartTest, LargeBitmapIsWrittenInTransactionsTheJournalTakes)
{
    createImages({0, 1, 2}, kDiskBytes);
    EXPECT_EXIT(LargeBitmap(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AbubRestartTest, BitsRecordAndTickReadBackAfterARestart)
{
    createImages({0, 1, 2}, kDiskBytes);
    EXPECT_EXIT(FirstStart(), ::testing::ExitedWithCode(0), "");

    uint32_t first = 0, blocks = 0;
    std::ifstream(file("record.txt")) >> first >> blocks;
    ASSERT_EQ(blocks, 5u);

    EXPECT_EXIT(Restart(first, blocks), ::testing::ExitedWithCode(0), "");
}
