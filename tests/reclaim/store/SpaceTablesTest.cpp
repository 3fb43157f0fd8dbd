// The space tables over the store: each change of a DST or an AST checked
// against the LUN's two store blocks, the tables made at a LUN's first load and
// read back at the next, a DST of more ranges than its store holds, failing
// table writes, a pack of fewer LUNs loaded over one of more, the console
// words, and a LUN deletion beside a console add on it, a display and a
// partition change on another LUN.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "StoreTestSupport.h"
#include "cat/catlookuptable/LunDelete.h"
#include "host/HRManager.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "support/ConsoleText.h"

namespace {

using namespace storetest;
using Ranges = std::list<LbaRange>;

// The singleton is dereferenced at every call, so the tests hold no pointer of their own to it.
DeallocatedSpaceTableContainer& dsts() { return *DeallocatedSpaceTableContainer::GetInstance(); }
AllocatedSpaceTable& ast() { return *AllocatedSpaceTable::GetInstance(); }
// A running count, so the cases compare it with a value taken just before the change.
uint32_t wakeUps() { return ClusterScavenger::GetInstance()->wakeUpCalls(); }

// The two blocks a table of these ranges is stored as.
std::vector<uint8_t> tableBytes(const Ranges& ranges)
{
    // 1024 bytes are 64 entries of 16, start first and then block count, and entries past the last
    // range stay zero.
    std::vector<uint8_t> b(1024, 0);
    size_t i = 0;
    for (const LbaRange& r : ranges) {
        // A 65th entry would begin at byte 1024, past the buffer. A list of 70 ranges therefore
        // gives the image of its first 64.
        if (i == 64)
            break;
        put64(b, 16 * i, r.start);
        put64(b, 16 * i + 8, r.numBlocks);
        ++i;
    }
    return b;
}

// Two blocks per LUN from block 69: LUN 1 has 71 and 72, LUN 2 has 73 and 74, so one LUN's table
// ends where the next begins.
std::vector<uint8_t> dstBlocks(uint32_t lun) { return storeBlocks(69 + 2 * lun, 2); }
// The same layout from block 5: LUN 2 has blocks 9 and 10.
std::vector<uint8_t> asbBlocks(uint32_t lun) { return storeBlocks(5 + 2 * lun, 2); }

// A copy, so the result compares with a literal Ranges and no longer follows the table.
Ranges listOf(const LbaRangesList& l) { return Ranges(l.begin(), l.end()); }

// Not a plain getter: it adds the table when the LUN has none. A check that a table exists must
// ask HasDeallocatedSpaceTable before it calls this.
DeallocatedSpaceTable& dst(uint32_t lun)
{
    if (!dsts().HasDeallocatedSpaceTable(lun)) {
        IOTracker iot(IOTracker::READ_ONLY);
        dsts().LockAndAddDeallocatedSpaceTable(lun, iot);
        iot.commitIfDirty();
    }
    childCheck(dsts().HasDeallocatedSpaceTable(lun), "a DST for lun " + std::to_string(lun));
    return *dsts().GetDeallocatedSpaceTable(lun);
}

// One change under the container and table locks, committed.
template <typename Change>
void underLocks(uint32_t lun, Change change)
{
    // Fetched before the container lock is taken, because dst() may have to add the table through
    // the container's own locking call.
    DeallocatedSpaceTable& t = dst(lun);
    IOTracker iot(IOTracker::RW);
    // Container first, then the table, released in reverse. The partition thread in deletionChild
    // takes them in the same order; a writer taking them the other way round could deadlock with
    // it.
    dsts().LockExtending(iot);
    t.LockExtending(iot);
    change(t, iot);
    t.LockReleaseExtending();
    dsts().LockReleaseExtending();
    // The commit follows both releases, so the change is committed when underLocks returns and the
    // caller can compare the store blocks straight away.
    iot.commit();
}

// One change of the AST under its lock, committed.
template <typename Change>
void underAstLock(Change change)
{
    IOTracker iot(IOTracker::RW);
    ast().LockExtending(iot);
    change(iot);
    ast().LockReleaseExtending();
    iot.commit();
}

// Half-open form for failure messages; an empty list gives an empty string.
std::string show(const Ranges& r)
{
    std::string s;
    for (const LbaRange& x : r)
        s += "[" + std::to_string(x.start) + "," + std::to_string(x.GetEnd()) + ") ";
    return s;
}

// ---- deallocated space tables ----

void dstCasesChild()
{
    boot(true);
    enum Op { Add, Remove, RemoveAll };
    // Two traces: adding {105, 20} covers 105 to 124 and meets both 100-109 and 120-129, giving
    // {100, 30}. Removing the same range leaves 100-104 and 125-129, that is {100, 5} and {125,
    // 5}.
    const struct
    {
        const char* name;
        Ranges before;
        Op op;
        LbaRange range;
        Ranges after;
        // In these cases 1 goes with a cut that took blocks away and 2 with one that found
        // nothing; adds keep the 0 the variable starts with.
        uint32_t answer;  // of the removals
        // True for every add, even one that leaves the list as it was; a removal writes when it
        // changed something.
        bool written;
        // Adds wake the scavenger, the covered and the empty one included; removals do not.
        bool woken;
    } cases[] = {
        {"touching ranges merge", {{100, 10}}, Add, {110, 10}, {{100, 20}}, 0, true, true},
        {"a covered range still writes and wakes", {{100, 20}}, Add, {105, 3}, {{100, 20}}, 0, true, true},
        {"a gap is never bridged", {{100, 10}}, Add, {111, 9}, {{100, 10}, {111, 9}}, 0, true, true},
        {"an overlap merges both", {{100, 10}, {120, 10}}, Add, {105, 20}, {{100, 30}}, 0, true, true},
        {"an empty range adds nothing", {{100, 10}}, Add, {300, 0}, {{100, 10}}, 0, true, true},
        {"a cut splits", {{100, 20}}, Remove, {104, 2}, {{100, 4}, {106, 14}}, 1, true, false},
        {"a cut over two ranges", {{100, 10}, {120, 10}}, Remove, {105, 20}, {{100, 5}, {125, 5}}, 1, true, false},
        {"a cut of nothing", {{100, 20}}, Remove, {300, 10}, {{100, 20}}, 2, false, false},
        {"emptying an empty table", {}, RemoveAll, {}, {}, 2, false, false},
        {"emptying", {{100, 20}, {300, 5}}, RemoveAll, {}, {}, 1, true, false},
    };
    const uint32_t lun = 3;
    for (const auto& c : cases) {
        // Each case starts by emptying what the case before left on the same LUN, then plants its
        // own list in one call.
        underLocks(lun, [&](DeallocatedSpaceTable& t, IOTracker& iot) {
            t.RemoveAll(iot);
            t.AddLbaRanges(c.before, iot);
        });
        childCheck(listOf(dst(lun).GetRanges()) == c.before, std::string(c.name) + ": set up");
        // Both counters are read after the set-up, whose own writes and wake-ups must not count
        // towards the case.
        const uint64_t writes = ods().zoneWrites();
        const uint32_t wakes = wakeUps();
        uint32_t answer = 0;
        // A separate pass under the locks, so the set-up is already committed and the change
        // tested is the one operation alone.
        underLocks(lun, [&](DeallocatedSpaceTable& t, IOTracker& iot) {
            if (c.op == Add)
                t.AddLbaRange(c.range, iot);
            else if (c.op == Remove)
                answer = t.RemoveLbaRange(c.range, iot);
            else
                answer = t.RemoveAll(iot);
        });
        const Ranges now = listOf(dst(lun).GetRanges());
        childCheck(now == c.after, std::string(c.name) + ": list " + show(now));
        childCheck(answer == c.answer, std::string(c.name) + ": answer " + std::to_string(answer));
        childCheck((ods().zoneWrites() == writes + 1) == c.written, std::string(c.name) + ": written");
        childCheck((wakeUps() == wakes + 1) == c.woken, std::string(c.name) + ": woken");
        // Holds for the cases that write nothing too: their list was stored by the set-up and has
        // not changed.
        childCheck(dstBlocks(lun) == tableBytes(now), std::string(c.name) + ": the store holds the list");
    }
    // _Exit skips static destructors and atexit handlers, and gives the parent the exit code 0 it
    // expects.
    std::_Exit(0);
}

TEST_F(StoreTest, DstChangesAreSortedMergedAndStoredAtOnce)
{
    // The cases run in a child process, so the singletons they fill do not carry over into other
    // tests.
    EXPECT_EXIT(dstCasesChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the allocated space table ----

void astCasesChild()
{
    boot(true);
    enum Op { Add, Remove, Invalid, Mismatching };
    // In the mismatch case the range compared is 100 to 199: {100, 100} equals it and stays, {150,
    // 10} lies inside but differs and goes, {300, 10} lies outside and stays.
    const struct
    {
        const char* name;
        Ranges before;  // planted in the store and read
        Op op;
        // Remove uses the start alone, and Mismatching takes the whole range as the one to compare
        // the list with.
        LbaRange range;
        // Starts that get a valid mark before the operation; a range with no mark at its start
        // counts as invalid.
        std::vector<uint64_t> validStarts;
        Ranges after;
        Ranges removed;
        StatusCode answer;
        bool written;
    } cases[] = {
        {"the same range again", {{100, 10}}, Add, {100, 10}, {}, {{100, 10}}, {}, StatusCode::Success, false},
        {"in start order", {{200, 10}}, Add, {100, 10}, {}, {{100, 10}, {200, 10}}, {}, StatusCode::Success, true},
        {"an overlap is refused", {{100, 10}}, Add, {105, 10}, {}, {{100, 10}}, {}, StatusCode::InternalError, false},
        {"a removal of a start not held still writes", {{100, 10}}, Remove, {500, 0}, {}, {{100, 10}}, {},
         StatusCode::Success, true},
        {"a removal", {{100, 10}, {200, 10}}, Remove, {100, 0}, {}, {{200, 10}}, {}, StatusCode::Success, true},
        {"ranges no mark starts at go", {{100, 10}, {300, 10}}, Invalid, {}, {300}, {{300, 10}}, {{100, 10}},
         StatusCode::Success, true},
        {"no invalid range still writes", {{300, 10}}, Invalid, {}, {300}, {{300, 10}}, {}, StatusCode::Success, true},
        {"only the overlapping mismatch goes", {{100, 100}, {150, 10}, {300, 10}}, Mismatching, {100, 100}, {},
         {{100, 100}, {300, 10}}, {{150, 10}}, StatusCode::Success, true},
        {"nothing to mismatch writes nothing", {}, Mismatching, {100, 100}, {}, {}, {}, StatusCode::Success, false},
    };
    const uint32_t lun = 2;
    // Done by hand and flushed before the first case, since no helper here adds an ASB the way
    // dst() adds a DST.
    childCheck(ods().AddAsb(lun, tx()) == StatusCode::Success, "ASB 2 in use");
    tx.flush();
    for (const auto& c : cases) {
        // Emptied and committed before the planting, so that nothing this call stores can land on
        // the planted blocks afterwards.
        underAstLock([&](IOTracker& iot) { ast().RemoveAllRanges(lun, iot); });
        // Planted past the table, which reads it as it stands (overlaps too).
        plantStoreBlocks(5 + 2 * lun, tableBytes(c.before));
        // Proves that the planted list was taken over unchanged, overlapping ranges included,
        // before the operation is judged.
        childCheck(ast().ReadFromDisk(lun) == StatusCode::Success && ast().GetRanges(lun) == c.before,
                   std::string(c.name) + ": set up");
        IOTracker iot(IOTracker::RW);
        // One hold of the lock covers the marks and the operation, so the marks are still those of
        // this case when it runs.
        ast().LockExtending(iot);
        for (uint64_t s : c.validStarts)
            ast().MarkRangeValid(lun, s, 1);
        // Taken after the planting and the marks, so that the difference below belongs to the
        // operation.
        const uint64_t writes = ods().zoneWrites();
        // Filled by the Invalid and Mismatching operations; for the other two it stays empty, as
        // their cases expect.
        Ranges removed;
        StatusCode answer = StatusCode::Success;
        switch (c.op) {
        case Add:
            answer = ast().AddRange(lun, c.range.start, c.range.numBlocks, iot);
            break;
        case Remove:
            answer = ast().RemoveRange(lun, c.range.start, iot);
            break;
        case Invalid:
            answer = ast().RemoveAllInvalidRanges(lun, iot, removed);
            break;
        case Mismatching:
            answer = ast().RemoveMismatchingRanges(lun, c.range, removed, iot);
            break;
        }
        ast().LockReleaseExtending();
        iot.commit();
        const Ranges now = ast().GetRanges(lun);
        childCheck(now == c.after, std::string(c.name) + ": list " + show(now));
        childCheck(removed == c.removed, std::string(c.name) + ": removed " + show(removed));
        childCheck(answer == c.answer, std::string(c.name) + ": answer");
        childCheck((ods().zoneWrites() == writes + 1) == c.written, std::string(c.name) + ": written");
        // A case that writes nothing must leave the planted blocks as they were, so its store is
        // compared with the list from before.
        childCheck(asbBlocks(lun) == tableBytes(c.written ? now : c.before), std::string(c.name) + ": the store");
    }

    // A 65th range is refused, and the list and the ASB stay.
    uint64_t writes = 0;
    // 64 ranges fill the ASB's 1024 bytes exactly. Unlike a DST, which lists more than it can
    // store, the AST refuses the next one in memory as well.
    underAstLock([&](IOTracker& iot) {
        ast().RemoveAllRanges(lun, iot);
        // Starts 0, 1000 up to 63000 with 8 blocks each, so no add fails for an overlap and the
        // count alone decides the 65th.
        for (uint64_t i = 0; i < 64; ++i)
            childCheck(ast().AddRange(lun, 1000 * i, 8, iot) == StatusCode::Success, "range " + std::to_string(i));
        // Read inside the lock after the 64 adds, so that the check below sees writes of the
        // refused add alone.
        writes = ods().zoneWrites();
        childCheck(ast().AddRange(lun, 1000 * 64, 8, iot) == StatusCode::InternalError, "a 65th refused");
    });
    childCheck(ods().zoneWrites() == writes && ast().GetRanges(lun).size() == 64, "nothing changed");
    childCheck(asbBlocks(lun) == tableBytes(ast().GetRanges(lun)), "64 stored");
    // 63000 is the start of the 64th range and 64000 that of the refused one. LUN 16 finds nothing
    // at start 0, although LUN 2 holds a range there.
    childCheck(ast().FindRange(lun, 63000) && !ast().FindRange(lun, 64000) && !ast().FindRange(16, 0), "found");
    std::_Exit(0);
}

TEST_F(StoreTest, AstChangesKeepTheListSortedApartAndStored)
{
    EXPECT_EXIT(astCasesChild(), ::testing::ExitedWithCode(0), "");
}

// ---- first load and the next ----

void firstLoadChild()
{
    packtest::withDefaultLun = true;
    boot(true);
    // Asked straight after the boot, before anything here could add a table, so what is found was
    // made by the load.
    childCheck(ods().DstIsInUse(0) && ods().AsbIsInUse(0), "LUN 0's tables in use");
    // The order matters: dst(0) would add a missing table itself, so Has... is asked first and &&
    // stops there if it is false.
    childCheck(dsts().HasDeallocatedSpaceTable(0) && dst(0).TableIsEmpty(), "LUN 0's DST empty");
    childCheck(dstBlocks(0) == std::vector<uint8_t>(1024, 0) && asbBlocks(0) == std::vector<uint8_t>(1024, 0),
               "zeroed tables");
    underLocks(0, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({4096, 64}, iot); });
    underAstLock([&](IOTracker& iot) {
        childCheck(ast().AddRange(0, 2048, 16, iot) == StatusCode::Success, "AST range");
        ast().MarkRangeValid(0, 2048, 16);
    });
    // SIGKILL runs no handler and no destructor, so the next child finds just what the commits had
    // already put in the store.
    kill(getpid(), SIGKILL);
    // Reached only if the signal did not end the process; the parent expects a death by SIGKILL,
    // so this exit fails the test.
    std::_Exit(3);
}

void nextLoadChild()
{
    packtest::withDefaultLun = true;
    // Boots on the store the killed child left, where firstLoadChild passes true.
    boot(false);
    // LUN 0 holds no partition table: its AST range, read back, moved to its DST.
    childCheck(listOf(dst(0).GetRanges()) == (Ranges{{2048, 16}, {4096, 64}}), "the DST read back with the range");
    // The mark set by the killed child was in its memory and is gone, so nothing kept {2048, 16}
    // in the AST at this load.
    childCheck(ast().GetRanges(0).empty(), "the AST resynchronised");
    underAstLock([&](IOTracker& t) {
        childCheck(ast().AddRange(0, 2048, 16, t) == StatusCode::Success, "AST range again");
    });
    // Each load judges by its own partitions: no mark of before survives a load.
    ast().MarkRangeValid(0, 2048, 16);
    // Memory and store both hold {2048, 16} at this point, so a load that added to the list
    // without clearing it would show the range twice.
    childCheck(ast().LoadDiskPack() == StatusCode::Success && ast().GetRanges(0) == Ranges{{2048, 16}},
               "loaded again, not doubled");
    IOTracker iot(IOTracker::RW);
    ast().LockExtending(iot);
    Ranges removed;
    // The range was marked valid just before the load. Its removal here shows that the load
    // dropped the mark while it kept the range.
    childCheck(ast().RemoveAllInvalidRanges(0, iot, removed) == StatusCode::Success && removed == Ranges{{2048, 16}},
               "the old mark gone with the load");
    ast().LockReleaseExtending();
    iot.commit();
    std::_Exit(0);
}

TEST_F(StoreTest, ALunGetsZeroedTablesAtItsFirstLoadAndItsRangesBackAtTheNext)
{
    // The order is fixed: the second child reads the store that the first leaves behind.
    EXPECT_EXIT(firstLoadChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(nextLoadChild(), ::testing::ExitedWithCode(0), "");
}

// A table loaded again (another pack, or the same one) holds what its store
// holds, nothing of before.
void reloadChild()
{
    boot(true);
    underLocks(4, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({100, 10}, iot); });
    // In use with other ranges stored: those are read, the old ones gone.
    plantStoreBlocks(69 + 2 * 4, tableBytes({{5000, 8}}));
    IOTracker load(IOTracker::READ_ONLY);
    // Called directly, because dst(4) finds the table already there and would not load it again.
    dsts().LockAndAddDeallocatedSpaceTable(4, load);
    load.commitIfDirty();
    childCheck(listOf(dst(4).GetRanges()) == Ranges{{5000, 8}}, "the stored ranges alone");
    // Not in use: an empty table, in memory and in the store.
    childCheck(ods().RemoveDst(4, tx()) == StatusCode::Success, "DST 4 out of use");
    tx.flush();
    IOTracker fresh(IOTracker::READ_ONLY);
    // The blocks still hold {5000, 8} here, but with the DST out of use they must not be read: the
    // load gives an empty table and zeroes them.
    dsts().LockAndAddDeallocatedSpaceTable(4, fresh);
    fresh.commitIfDirty();
    childCheck(dst(4).TableIsEmpty() && ods().DstIsInUse(4) && dstBlocks(4) == std::vector<uint8_t>(1024, 0),
               "made anew and empty");
    std::_Exit(0);
}

TEST_F(StoreTest, ATableLoadedAgainHoldsWhatItsStoreHolds)
{
    EXPECT_EXIT(reloadChild(), ::testing::ExitedWithCode(0), "");
}

// A pack of fewer LUNs loaded over one of more: the tables past its count
// hold nothing in memory and their stores are left alone; a LUN it has reads
// its store back.
void fewerLunsChild()
{
    boot(true);
    // One LUN on each side of the later count of 3. LUN 1 gets {100, 10} and {1000, 8}, LUN 5 gets
    // {500, 10} and {5000, 8}.
    for (uint32_t lun : {1u, 5u}) {
        underLocks(lun, [lun](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({100 * lun, 10}, iot); });
        underAstLock([&](IOTracker& iot) { ast().AddRange(lun, 1000 * lun, 8, iot); });
    }
    // Copied before the load, as the proof that it did not touch LUN 5's blocks has to compare
    // with them.
    const std::vector<uint8_t> dst5 = dstBlocks(5);
    const std::vector<uint8_t> asb5 = asbBlocks(5);
    CATLookupTable& t = cattest::clt();
    uint8_t count[4];
    // The count is patched in the in-memory record and its old bytes are kept, so that it can be
    // put back after the load. memcpy sets no alignment demand on the offset.
    std::memcpy(count, t.record + CATLookupTable::kOffLunCount, 4);
    const uint32_t three = 3;
    std::memcpy(t.record + CATLookupTable::kOffLunCount, &three, 4);
    childCheck(BitmapBlockUpdatesMonitor::GetInstance()->LoadDiskPack() == StatusCode::Success, "loaded with 3 LUNs");
    std::memcpy(t.record + CATLookupTable::kOffLunCount, count, 4);
    // Read through the container and not through dst(5), which would add an empty table if the
    // load had dropped it and so hide that.
    childCheck(dsts().HasDeallocatedSpaceTable(5) && dsts().GetDeallocatedSpaceTable(5)->TableIsEmpty() &&
                   ast().GetRanges(5).empty(),
               "LUN 5's tables empty");
    childCheck(dstBlocks(5) == dst5 && asbBlocks(5) == asb5, "LUN 5's stores left alone");
    childCheck(listOf(dst(1).GetRanges()) == Ranges{{100, 10}} && ast().GetRanges(1) == Ranges{{1000, 8}},
               "LUN 1's read back");
    std::_Exit(0);
}

TEST_F(StoreTest, APackOfFewerLunsKeepsNoTableOfTheLunsItLacks)
{
    EXPECT_EXIT(fewerLunsChild(), ::testing::ExitedWithCode(0), "");
}

// ---- more ranges than the store holds ----

constexpr uint32_t kMany = 70;

// Ranges of 10 blocks every 20 never touch, so none merge and all 70 stay apart: starts 1000, 1020
// up to 2380.
void manyChild()
{
    boot(true);
    // LUN 2's blocks follow LUN 1's directly. 70 entries take 1120 bytes, so a write without the
    // limit would run 96 bytes into this table.
    underLocks(2, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({7, 3}, iot); });
    const std::vector<uint8_t> next = dstBlocks(2);
    testsupport::ConsoleCapture capture;
    // Added from the top down: the lowest 64 change with every add.
    for (uint32_t i = kMany; i-- > 0;)
        underLocks(1, [i](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({1000 + 20 * i, 10}, iot); });
    const std::string traces = capture.text();
    const Ranges now = listOf(dst(1).GetRanges());
    childCheck(now.size() == kMany, "70 listed");
    childCheck(dstBlocks(1) == tableBytes(now), "the 64 lowest stored");
    childCheck(dstBlocks(2) == next, "the next LUN's table unchanged");
    // The limit is exceeded by six adds, the 65th to the 70th, but the line is traced once, at the
    // crossing.
    childCheck(testsupport::occurrences(traces, "DST of lun 1 holds more than 64 ranges: only 64 stored") == 1,
               "told once: " + traces);
    // Down to 64 and past it again: told again.
    for (uint32_t i = 0; i < kMany - 64; ++i)
        underLocks(1, [i](DeallocatedSpaceTable& t, IOTracker& iot) { t.RemoveLbaRange({1000 + 20 * i, 10}, iot); });
    testsupport::ConsoleCapture again;
    // The six lowest ranges were removed, which left 64. This add makes 65 and is told; the next
    // makes 66 and is not.
    underLocks(1, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({1000, 10}, iot); });
    underLocks(1, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({1020, 10}, iot); });
    childCheck(testsupport::occurrences(again.text(), "holds more than 64 ranges") == 1, "told at the new rise");
    kill(getpid(), SIGKILL);
    std::_Exit(3);
}

void manyRestartChild()
{
    boot(false);
    const Ranges now = listOf(dst(1).GetRanges());
    // 66 ranges were in memory at the kill and the 64 lowest in the store, so the two highest are
    // lost at the restart.
    childCheck(now.size() == 64, "64 after the restart");
    // Holds all 70 starts ever added. With the length of 10 checked as well, a stored range that
    // had swallowed a gap between two others would be caught.
    std::set<uint64_t> starts;
    for (uint32_t i = 0; i < kMany; ++i)
        starts.insert(1000 + 20 * i);
    for (const LbaRange& r : now)
        childCheck(starts.count(r.start) == 1 && r.numBlocks == 10, "an added range, no gap covered: " + show(now));
    childCheck(listOf(dst(2).GetRanges()) == Ranges{{7, 3}}, "the next LUN's range");
    std::_Exit(0);
}

TEST_F(StoreTest, ADstOfMoreRangesThanItsStoreHoldsStoresTheLowest64)
{
    EXPECT_EXIT(manyChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(manyRestartChild(), ::testing::ExitedWithCode(0), "");
}

// ---- failing table writes ----

void failingChild()
{
    boot(true);
    childCheck(ods().AddAsb(1, tx()) == StatusCode::Success, "ASB 1 in use");
    // Called for its side effect: the table is made before the hook is set, so that its making is
    // not among the failing writes.
    dst(1);
    tx.flush();
    // False makes the write at that point fail. The two names pick LUN 1's DST and ASB; every
    // other point goes through.
    ods().setFaultHook([](const char* point) { return std::string(point) != "dst.1" && std::string(point) != "asb.1"; });
    testsupport::ConsoleCapture capture;
    underLocks(1, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({100, 10}, iot); });
    underLocks(1, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({300, 10}, iot); });
    underLocks(1, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.RemoveLbaRange({300, 5}, iot); });
    // The AST hands the failure back to its caller, while the DST failures above are looked for in
    // the traces.
    underAstLock([&](IOTracker& iot) {
        childCheck(ast().AddRange(1, 500, 8, iot) == StatusCode::WriteError, "the AST's write fails");
    });
    const std::string traces = capture.text();
    // A failed write does not undo the change in memory: {300, 10} was added and then lost its
    // first 5 blocks, which leaves {305, 5}.
    childCheck(listOf(dst(1).GetRanges()) == Ranges{{100, 10}, {305, 5}}, "the DST keeps each change");
    childCheck(ast().GetRanges(1) == Ranges{{500, 8}}, "the AST keeps its change");
    childCheck(dstBlocks(1) == std::vector<uint8_t>(1024, 0) && asbBlocks(1) == std::vector<uint8_t>(1024, 0),
               "nothing reached the store");
    const std::string code = "StatusCode::WriteError";
    childCheck(testsupport::occurrences(traces, "error writing Dst to disk at lun 1: code " + code) == 3,
               "each DST write traced with the LUN and the code: " + traces);
    childCheck(testsupport::occurrences(traces, "AST error writing to disk on lun 1, code " + code) == 1,
               "the AST write traced");
    // The next good write stores the whole list.
    ods().setFaultHook(nullptr);
    // Each write stores the full list and not just the change, so one good write makes up for the
    // three that failed.
    underLocks(1, [](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({700, 1}, iot); });
    childCheck(dstBlocks(1) == tableBytes({{100, 10}, {305, 5}, {700, 1}}), "the whole DST stored");
    underAstLock([&](IOTracker& iot) {
        childCheck(ast().AddRange(1, 900, 8, iot) == StatusCode::Success, "the AST's write goes out");
    });
    childCheck(asbBlocks(1) == tableBytes({{500, 8}, {900, 8}}), "the whole AST stored");
    std::_Exit(0);
}

TEST_F(StoreTest, FailingTableWritesAreTracedAndTheNextGoodWriteStoresTheWholeList)
{
    EXPECT_EXIT(failingChild(), ::testing::ExitedWithCode(0), "");
}

// ---- console words ----

void consoleChild()
{
    packtest::withDefaultLun = true;
    boot(true);
    // Gives LUN 3 an empty table for the add of zero blocks below. LUN 20 gets none and is
    // answered as not present.
    dst(3);
    const char* help = "ovu dst shows all current DSTs\novu dst help shows this\n"
                       "ovu dst add <lun> <lba> <numblocks>\novu dst rm <lun> <lba> <numblocks>\n";
    // The lines run in order on the same tables, so each output builds on those before. 0x6e is
    // 110 and octal 012 is 10, so the second add touches 100-109 and the list becomes {100, 20}.
    // 4294967296 is one more than 32 bits hold and gets the help.
    const struct
    {
        // An unknown word such as ADD gives 0 and prints nothing, while wrong or missing arguments
        // give -1 and the help.
        const char* line;
        int result;
        // The last block shown is start plus count minus one, so zero blocks at 1000 print as
        // 1000-999.
        std::string output;
    } cases[] = {
        {"dst add 0 100 10", 0, "adding lba range 100-109 to lun 0\nDST:\nLBA 100 numBlocks 10\n"},
        {"dst add 0 0x6e 012", 0, "adding lba range 110-119 to lun 0\nDST:\nLBA 100 numBlocks 20\n"},
        {"dst rm 0 104 2", 0,
         "removing lba range 104-105 to lun 0\nDST:\nLBA 100 numBlocks 4\nLBA 106 numBlocks 14\n"},
        {"dst add 3 1000 0", 0, "adding lba range 1000-999 to lun 3\nDST:\n"},
        {"dst add 20 0 8", -1, "lun 20 not present\n"},
        {"dst help", 0, help},
        {"dst add 0 100", -1, help},
        {"dst rm 0 100 ten", -1, help},
        {"dst add 0 100 4294967296", -1, help},
        {"dst ADD 0 100 10", 0, ""},
        {"dst", 0, "showing DSTs for all active LUNs\nLun 0\nLBA 100 numBlocks 4\nLBA 106 numBlocks 14\ndone\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        const int result = testsupport::runConsoleLine(c.line, &out);
        childCheck(result == c.result && out == c.output, std::string(c.line) + ":\n" + out);
    }
    underAstLock([&](IOTracker& iot) {
        // Added in descending order, so the ascending output shows that the list itself is sorted.
        ast().AddRange(0, 200, 10, iot);
        ast().AddRange(0, 100, 10, iot);
    });
    std::string out;
    childCheck(testsupport::runConsoleLine("ast", &out) == 0 &&
                   out == "displaying AST:\nAST for LUN 0\nlba 100 num blocks 10\nlba 200 num blocks 10\ndone\n",
               "ast:\n" + out);
    std::_Exit(0);
}

TEST_F(StoreTest, TheDstAndAstWordsShowAndEditTheTables)
{
    EXPECT_EXIT(consoleChild(), ::testing::ExitedWithCode(0), "");
}

// ---- a LUN deletion beside other writers ----

// The deletion of LUN 1 is held at its DST write, inside the lookup table's
// lock and the tables' locks, until a console add on LUN 1 and a partition
// change on LUN 2 both wait; a display of the tables runs beside them. Then it
// commits. The add lands after the emptying, the change beside it, the display
// after the deletion, and none deadlocks.
void deletionChild()
{
    boot(true);
    HRManager::GetInstance()->mMaxLun = 15;
    for (uint32_t l = 0; l <= 2; ++l) {
        unsigned long lun = 0;
        IOTracker iot(IOTracker::RW);
        // The number a new LUN gets comes back in lun and must follow the loop. LUN 1 is created
        // with 101, the value deleteLun is given below.
        childCheck(cattest::clt().createLun(lun, 0x7FFFFFFF, uint16_t(100 + l), iot) == StatusCode::Success &&
                       lun == l,
                   "LUN " + std::to_string(l) + " created");
        iot.commit();
    }
    for (uint32_t lun : {1u, 2u}) {
        underLocks(lun, [lun](DeallocatedSpaceTable& t, IOTracker& iot) { t.AddLbaRange({100 * lun, 50}, iot); });
        underAstLock([&](IOTracker& iot) { ast().AddRange(lun, 1000 * lun, 8, iot); });
    }
    std::mutex m;
    std::condition_variable cv;
    // Both flags are read and changed under m: held says the deletion has reached its write,
    // release lets it go on.
    bool held = false;
    bool release = false;
    // Only the deletion writes LUN 1's DST before the release: the first such write is its.
    ods().setFaultHook([&](const char* point) {
        std::unique_lock<std::mutex> g(m);
        // The held test stops just the first write at this point; the console add writes the same
        // DST later and must pass.
        if (std::string(point) == "dst.1" && !held) {
            held = true;
            cv.notify_all();
            // The wait gives m up, so other threads can go through the hook while the deletion
            // stands here.
            cv.wait(g, [&] { return release; });
        }
        // No write is failed: the hook only delays one.
        return true;
    });
    // Starts as an error, so a deletion that never set it cannot pass for a success.
    StatusCode deleted = StatusCode::InternalError;
    std::thread deletion([&] { deleted = LunDelete::GetInstance()->deleteLun(1, 101); });
    {
        // The other threads start only once the deletion stands at its write, otherwise they might
        // get the locks first. The predicate covers a notification sent before this wait.
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return held; });
    }
    // Each string is written by one thread and read after that thread is joined, so it needs no
    // lock.
    std::string added;
    std::string shown;
    std::thread console([&] { testsupport::runConsoleLine("dst add 1 5000 8", &added); });
    std::thread display([&] { testsupport::runConsoleLine("dst", &shown); });
    // The AST lock is taken inside the container and table locks, and all three go into one
    // tracker that is committed once at the end.
    std::thread partition([&] {
        IOTracker iot(IOTracker::RW);
        dsts().LockExtending(iot);
        // Taken from the container while its lock is held; dst() goes through the container's own
        // locking call when it has to add a table.
        DeallocatedSpaceTable& t = *dsts().GetDeallocatedSpaceTable(2);
        t.LockExtending(iot);
        // Cuts 210-219 out of {200, 50}, leaving {200, 10} and {220, 30}; the same blocks then go
        // into the AST.
        t.RemoveLbaRange({210, 10}, iot);
        ast().LockExtending(iot);
        ast().AddRange(2, 210, 10, iot);
        ast().LockReleaseExtending();
        t.AddLbaRange({900, 4}, iot);
        t.LockReleaseExtending();
        dsts().LockReleaseExtending();
        iot.commit();
    });
    // Both wait for the container the deletion holds (a minute at most, as a failure guard).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dsts().lockWaiters() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // If the minute passes with fewer than two waiters, the test ends here with a message instead
    // of hanging.
    childCheck(dsts().lockWaiters() == 2, "the add and the change wait for the deletion");
    {
        // Set under m, so the change cannot fall between the deletion's test of the flag and its
        // sleep, where the notification would be lost.
        std::unique_lock<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    // All four are joined before their results are read and before the locals they hold by
    // reference go away.
    deletion.join();
    console.join();
    display.join();
    partition.join();
    // The hook refers to locals of this function, so it is taken out once no thread can still be
    // inside it.
    ods().setFaultHook(nullptr);
    childCheck(deleted == StatusCode::Success, "LUN 1 deleted");
    // rfind with position 0 tests for a prefix. The size test guards the subtraction, which would
    // wrap round on a shorter text.
    childCheck(shown.rfind("showing DSTs for all active LUNs\n", 0) == 0 && shown.find("Lun 2\n") != std::string::npos &&
                   shown.find("Lun 1\n") == std::string::npos && shown.size() >= 5 &&
                   shown.compare(shown.size() - 5, 5, "done\n") == 0,
               "the display, LUN 1 gone: " + shown);
    childCheck(added.find("adding lba range 5000-5007 to lun 1\nDST:\nLBA 5000 numBlocks 8\n") != std::string::npos,
               "the add's lines: " + added);
    // Had the add run first, the emptying would have taken it too; had the emptying not run, {100,
    // 50} would still be listed.
    childCheck(listOf(dst(1).GetRanges()) == Ranges{{5000, 8}},
               "the add after the emptying: " + show(listOf(dst(1).GetRanges())));
    childCheck(ast().GetRanges(1).empty(), "LUN 1's AST emptied");
    childCheck(listOf(dst(2).GetRanges()) == Ranges{{200, 10}, {220, 30}, {900, 4}}, "LUN 2's change");
    // {210, 10} comes from the partition change and {2000, 8} from the set-up, untouched by the
    // deletion of LUN 1.
    childCheck(ast().GetRanges(2) == Ranges{{210, 10}, {2000, 8}}, "LUN 2's AST");
    // Both LUNs are compared, so a write of one that landed in the other's blocks, or an older
    // list stored last, would show.
    for (uint32_t lun : {1u, 2u}) {
        childCheck(dstBlocks(lun) == tableBytes(listOf(dst(lun).GetRanges())), "DST stored " + std::to_string(lun));
        childCheck(asbBlocks(lun) == tableBytes(ast().GetRanges(lun)), "ASB stored " + std::to_string(lun));
    }
    std::_Exit(0);
}

TEST_F(StoreTest, ALunDeletionEmptiesItsTablesBesideAnAddOnItAndAChangeOnAnotherLun)
{
    EXPECT_EXIT(deletionChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
