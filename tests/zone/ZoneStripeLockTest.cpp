// Stripe locks on a loaded pack: which sectors of which region each type
// keys, rows locked one after another and released, overlapping lines that
// wait for each other and disjoint ones that do not, and a failure part-way
// through a run of rows that leaves nothing locked. The zones are entries in
// memory only: a stripe lock never touches the regions it names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "include/DrivePackInfo.h"
#include "support/CommitOrder.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

// Room for the reserved zones on two disks.
class ZoneStripeLockTest : public RegionPackTest
{
protected:
    ZoneStripeLockTest() : RegionPackTest(10ull << 30) {}
};

constexpr uint64_t kRS = kRegionBytes;

ZoneManager* zm() { return ZoneManager::GetInstance(); }
ZoneTable& table() { return zm()->GetZoneTable(); }

// Slot i on logical disk i % 2 and a region of its own: no two slots of
// any zones share a key. The regions lie far past the disks' end, since the
// pack's own metadata zones lock their real regions' sectors at any time.
uint32_t addZone(Entry::RedundancyType type)
{
    static uint32_t nextRegion = 100000;
    IOTracker t(IOTracker::RW);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
    Entry e;
    e.Redundancy = type;
    e.Flags = Entry::InUse | Entry::InitializationComplete;
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        e.LogicalDisk[i] = static_cast<uint16_t>(i % 2);
        e.RegionNumber[i] = nextRegion + i;
    }
    nextRegion += Entry::MaxSlots;
    check(table().InsertEntry(e, t) == StatusCode::Success, "entry stored");
    check(t.commitIfDirty() == StatusCode::Success, "committed");
    return e.ZoneNumber.get();
}

Entry entryOf(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    check(table().LookupZone(zone, e) == StatusCode::Success, "zone in use");
    return e;
}

struct Key
{
    uint32_t set;
    uint64_t base;
    uint32_t count;
    bool operator==(const Key&) const = default;
};
std::string show(const Key& k)
{
    return "set " + std::to_string(k.set) + " base " + std::to_string(k.base) + " count " + std::to_string(k.count);
}

// The lock the caller should get: bytes [first, last) of the region in the
// slot that holds copy (0 data, 1 parity) of the zone offset.
Key expected(uint32_t zone, uint64_t offset, int copy, uint64_t first, uint64_t last)
{
    const Entry e = entryOf(zone);
    uint32_t slot = 0;
    if (copy == 0)
        (void)e.CalculateDataRegion(static_cast<uint32_t>(offset), slot);
    else
        (void)e.CalculatePrimaryRedundancyRegion(static_cast<uint32_t>(offset), slot);
    const uint64_t base = uint64_t(e.RegionNumber[slot].get()) * kRS;
    return Key{e.LogicalDisk[slot].get(), (base + first) / kSector,
               static_cast<uint32_t>((base + last) / kSector - (base + first) / kSector)};
}

Key keyOf(CacheTrackerObject** locks)
{
    check(locks != nullptr && locks[0] != nullptr, "entry 0 holds the lock");
    return Key{locks[0]->mSet, locks[0]->mBase, locks[0]->mLen};
}

// Locks and unlocks the range on a task of its own, under its own tracker;
// true when that was done without waiting for anyone.
bool locksFreely(uint32_t zone, uint64_t offset, uint64_t length)
{
    struct State
    {
        SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        StatusCode locked = StatusCode::Success;
        StatusCode unlocked = StatusCode::Success;
    };
    auto state = std::make_shared<State>();
    taskSpawnFunction("tStripeOther", 100, 0, 65536, [state, zone, offset, length] {
        IOTracker t(IOTracker::READ_ONLY);
        const uint32_t rows = ZoneManager::StripeRowCount(entryOf(zone).GetRegionBoundary(), offset, length);
        std::vector<CacheTrackerObject**> held(rows, nullptr);
        state->locked = zm()->LockStripes(zone, offset, length, held.data(), t);
        if (state->locked == StatusCode::Success)
            state->unlocked = zm()->UnlockStripes(zone, offset, length, held.data(), t);
        semGive(state->done);
    });
    // Ample for a lock that waits for nothing, on the fast clock of a loaded
    // machine; only a lock that does wait ever uses it up.
    const bool ended = semTake(state->done, 300 * sysClkRateGet()) == OK;
    if (ended) {
        check(state->locked == StatusCode::Success, "locked: " + state->locked.Dump());
        check(state->unlocked == StatusCode::Success, "unlocked: " + state->unlocked.Dump());
        semDelete(state->done);
    }
    return ended;
}

struct KeyCase
{
    const char* name;
    Entry::RedundancyType type;
    uint64_t offset;
    uint64_t length;
    int copy;
    uint64_t first;
    uint64_t last;
};

void childKeys()
{
    bootLoaded(true);
    // d data columns and line L = d x 4096; the dual-parity types lock whole
    // super-stripe lines of k lines.
    const KeyCase cases[] = {
        {"mirrored bytes", Entry::Mirrored, 4096, 4096, 0, 4096, 8192},
        {"mirrored, one sector", Entry::Mirrored3, 512, 512, 0, 512, 1024},
        {"mirrored, second row", Entry::Mirrored, kRS + 512, 1024, 0, 512, 1536},
        {"mirrored, up to the row's end", Entry::Mirrored, kRS - 4096, 4096, 0, kRS - 4096, kRS},
        {"stripe, parity blocks 1 to 4", Entry::HStripe5, 16384, 100 * 512, 1, 4096, 20480},
        {"stripe, part of one line", Entry::HStripe3, 8192 + 512, 512, 1, 4096, 8192},
        {"stripe, last line of the row", Entry::HStripe5, 4 * kRS - 16384, 16384, 1, kRS - 4096, kRS},
        {"dual parity, first super line", Entry::DRStripe4, 0, 100, 1, 0, 8192},
        {"dual parity, second super line", Entry::DRStripe5, 49152, 512, 1, 12288, 24576},
        {"dual parity, third super line", Entry::DRStripe5, 2 * 49152, 512, 1, 24576, 49152},
        {"dual parity, two super lines", Entry::DRStripe6, 65536 - 512, 1024, 1, 0, 32768},
        {"dual parity, ten-column", Entry::DRStripe10, 327680, 4096, 1, 32768, 65536},
    };
    for (const KeyCase& c : cases) {
        const uint32_t zone = addZone(c.type);
        IOTracker t(IOTracker::READ_ONLY);
        CacheTrackerObject** locks = nullptr;
        const StatusCode sc = zm()->LockStripe(zone, c.offset, c.length, locks, t);
        check(sc == StatusCode::Success, std::string(c.name) + ": " + sc.Dump());
        const Key want = expected(zone, c.offset, c.copy, c.first, c.last);
        check(keyOf(locks) == want, std::string(c.name) + ": " + show(keyOf(locks)) + " against " + show(want));
        for (uint32_t i = 1; i < entryOf(zone).GetStripeWidth(); ++i)
            check(locks[i] == nullptr, std::string(c.name) + ": only entry 0 is used");
        check(zm()->UnlockStripe(zone, locks, t) == StatusCode::Success, std::string(c.name) + ": unlocked");
        check(locksFreely(zone, c.offset, c.length), std::string(c.name) + ": released");
    }

    // No lock at all for the unprotected and self-mirrored types; the array
    // pointer is left alone.
    for (Entry::RedundancyType type : {Entry::None, Entry::SelfMirrored}) {
        const uint32_t zone = addZone(type);
        IOTracker t(IOTracker::READ_ONLY);
        CacheTrackerObject* mark[1] = {};
        CacheTrackerObject** locks = mark;
        check(zm()->LockStripe(zone, 0, 4096, locks, t) == StatusCode::Success && locks == mark, "no array");
        check(zm()->UnlockStripe(zone, locks, t) == StatusCode::Success, "nothing to unlock");
    }
    std::_Exit(0);
}

void childRefusals()
{
    bootLoaded(true);
    const uint64_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    const uint32_t mirrored = addZone(Entry::Mirrored);
    const uint32_t retired = addZone(static_cast<Entry::RedundancyType>(4));
    IOTracker t(IOTracker::READ_ONLY);
    CacheTrackerObject** locks = nullptr;
    CacheTrackerObject** rows[3] = {};
    struct Refusal
    {
        const char* name;
        std::function<StatusCode()> call;
        StatusCode want;
    };
    const Refusal refusals[] = {
        {"no such zone", [&] { return zm()->LockStripe(5000, 0, 512, locks, t); }, StatusCode::InvalidZoneNumber},
        {"a retired type", [&] { return zm()->LockStripe(retired, 0, 512, locks, t); },
         StatusCode::UnsupportedZoneType},
        {"a retired type, unlock", [&] { return zm()->UnlockStripe(retired, locks, t); },
         StatusCode::UnsupportedZoneType},
        {"rows past the zone's end", [&] { return zm()->LockStripes(mirrored, zoneSize - 512, 1024, rows, t); },
         StatusCode::ZoneOverflow},
        // The sum of the two would wrap in 32 bits and look inside the zone.
        {"an offset past the zone", [&] { return zm()->LockStripes(mirrored, 0xFFFFFE00ul, 1024, rows, t); },
         StatusCode::ZoneOverflow},
        {"an unlock past the zone", [&] { return zm()->UnlockStripes(mirrored, 0xFFFFFE00ul, 1024, rows, t); },
         StatusCode::ZoneOverflow},
        {"one row's lock across a row", [&] { return zm()->LockStripe(mirrored, kRS - 512, 1024, locks, t); },
         StatusCode::BadIOLength},
        {"no whole sector", [&] { return zm()->LockStripe(mirrored, 512, 0, locks, t); },
         StatusCode::CACHE_InvalidLength},
    };
    for (const Refusal& r : refusals) {
        const StatusCode sc = r.call();
        check(sc == r.want, std::string(r.name) + ": " + sc.Dump());
        delete[] locks;
        locks = nullptr;
    }
    check(rows[0] == nullptr && rows[1] == nullptr, "the refused runs locked no row");
    check(locksFreely(mirrored, 0, 1024) && locksFreely(mirrored, kRS - 512, 1024), "nothing stays locked");
    std::_Exit(0);
}

void childRows()
{
    bootLoaded(true);
    const uint32_t zone = addZone(Entry::Mirrored);
    // The end of row 0, all of row 1 and the start of row 2.
    const uint64_t offset = kRS - 1024;
    const uint64_t length = kRS + 2048;
    check(ZoneManager::StripeRowCount(static_cast<uint32_t>(kRS), offset, length) == 3, "three rows");
    IOTracker t(IOTracker::READ_ONLY);
    CacheTrackerObject** rows[3] = {};
    check(zm()->LockStripes(zone, offset, length, rows, t) == StatusCode::Success, "three rows locked");
    const Key want[3] = {expected(zone, offset, 0, kRS - 1024, kRS), expected(zone, kRS, 0, 0, kRS),
                         expected(zone, 2 * kRS, 0, 0, 1024)};
    for (int i = 0; i < 3; ++i)
        check(keyOf(rows[i]) == want[i], "row " + std::to_string(i) + ": " + show(keyOf(rows[i])));

    // Each row's lines wait while the run is held; other lines of the same
    // regions, and a zero length, do not.
    check(locksFreely(zone, kRS - 2048, 1024), "the line before the run");
    check(locksFreely(zone, 2 * kRS + 1024, 512), "the line after the run");
    check(locksFreely(zone, kRS, 0), "a zero length locks nothing");
    for (uint64_t at : {kRS - 512, kRS + kRS / 2, 2 * kRS}) {
        const testsupport::CommitOrder order = testsupport::waitsForCommit(
            "tStripeRow", [zone, at] { check(locksFreely(zone, at, 512), "locked once the run was released"); },
            [&] { return zm()->UnlockStripes(zone, offset, length, rows, t); });
        check(order.waited, "a line of the run waits while it is held: " + std::to_string(at));
        check(order.endedAfterCommit, "and goes on once the run is released");
        check(zm()->LockStripes(zone, offset, length, rows, t) == StatusCode::Success, "locked again");
    }
    check(zm()->UnlockStripes(zone, offset, length, rows, t) == StatusCode::Success, "released");
    check(locksFreely(zone, offset, length), "the whole run is free");
    std::_Exit(0);
}

void childWaits()
{
    bootLoaded(true);
    const uint32_t stripe = addZone(Entry::HStripe5);
    const uint32_t dual = addZone(Entry::DRStripe5);
    const uint32_t other = addZone(Entry::HStripe5);
    struct WaitCase
    {
        const char* name;
        uint32_t zone;
        uint64_t offset;
        uint64_t length;
        uint32_t otherZone;
        uint64_t otherOffset;
        bool waits;
    };
    // Lines 1 to 4 of the stripe keep parity blocks 1 to 4; a dual-parity
    // lock takes the whole super-stripe line of 4 lines (49152 bytes).
    const WaitCase cases[] = {
        {"the same stripe line", stripe, 16384, 51200, stripe, 32768, true},
        {"the next stripe line", stripe, 16384, 51200, stripe, 81920, false},
        {"the line before", stripe, 16384, 51200, stripe, 0, false},
        {"the same line of another zone", stripe, 16384, 51200, other, 16384, false},
        {"another line of the same super line", dual, 0, 512, dual, 40960, true},
        {"the next super line", dual, 0, 512, dual, 49152, false},
    };
    for (const WaitCase& c : cases) {
        IOTracker t(IOTracker::READ_ONLY);
        CacheTrackerObject** locks = nullptr;
        check(zm()->LockStripe(c.zone, c.offset, c.length, locks, t) == StatusCode::Success,
              std::string(c.name) + ": locked");
        const testsupport::CommitOrder order = testsupport::waitsForCommit(
            "tStripeWait",
            [&c] { check(locksFreely(c.otherZone, c.otherOffset, 512), std::string(c.name) + ": locked"); },
            [&] { return zm()->UnlockStripe(c.zone, locks, t); });
        check(order.waited == c.waits, std::string(c.name) + (c.waits ? ": waits" : ": does not wait"));
    }
    std::_Exit(0);
}

bool inject(const std::string& words)
{
    return testsupport::setApiInjection(zm()->getErrorInjection(), "zm", words);
}

// The cache refuses the second row: the first is given back, and nothing of
// the run is left for the caller to release.
void childPartWayFailure()
{
    bootLoaded(true);
    for (Entry::RedundancyType type : {Entry::Mirrored, Entry::HStripe3}) {
        const uint32_t zone = addZone(type);
        const uint64_t B = entryOf(zone).GetRegionBoundary();
        const uint64_t offset = B - 4096;
        const uint64_t length = B + 8192;
        check(inject("enable LockStripe.LockFail after 2"), "injection on");
        {
            IOTracker t(IOTracker::RW);
            CacheTrackerObject** rows[3] = {};
            const StatusCode sc = zm()->LockStripes(zone, offset, length, rows, t);
            check(inject("disable LockStripe.LockFail"), "injection off");
            check(sc == StatusCode::CACHE_InvalidRange, "the second row fails: " + sc.Dump());
            check(rows[0] == nullptr && rows[1] == nullptr && rows[2] == nullptr, "no row left to the caller");
            // Still inside the failed transaction.
            check(locksFreely(zone, offset, 4096), "the first row is free again");
            check(t.commitIfDirty() == StatusCode::Success, "committed");
        }
        check(locksFreely(zone, offset, length), "the whole run locks afterwards");
    }
    std::_Exit(0);
}

}  // namespace

TEST_F(ZoneStripeLockTest, EachTypeLocksItsKeyingRegionsSectorsOfTheLine)
{
    EXPECT_EXIT(childKeys(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeLockTest, BadZonesTypesAndRangesAreRefusedBeforeAnyLock)
{
    EXPECT_EXIT(childRefusals(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeLockTest, ARunOfRowsLocksEachRowInOrderAndReleasesThemAll)
{
    EXPECT_EXIT(childRows(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeLockTest, OverlappingLinesWaitAndDisjointOnesDoNot)
{
    EXPECT_EXIT(childWaits(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeLockTest, AFailurePartWayReleasesTheRowsAlreadyLocked)
{
    EXPECT_EXIT(childPartWayFailure(), ::testing::ExitedWithCode(0), "");
}
