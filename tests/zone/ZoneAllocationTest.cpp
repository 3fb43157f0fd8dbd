// Zones entering and leaving the table on a pack of three disks: allocation
// from the console kept over a restart, release and reuse of the number, and
// the regions given back when a layout is replaced.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneTestSupport.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonetest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

// Room for the reserved zones, ten three-column zones of 12 regions a disk
// and the reserve of 24 regions on each disk.
constexpr uint64_t kBigDiskBytes = 10ull << 30;

bool lookup(uint32_t zone, Entry& e)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    return table().LookupZone(zone, e) == StatusCode::Success;
}

using Slot = std::pair<uint16_t, uint32_t>;
std::vector<Slot> slots(const Entry& e)
{
    std::vector<Slot> out;
    for (uint32_t i = 0; i < e.GetRegionCount() && i < Entry::MaxSlots; ++i)
        out.emplace_back(e.LogicalDisk[i].get(), e.RegionNumber[i].get());
    return out;
}

// Type, flags and slots of an entry, as one line.
std::string describe(const Entry& e)
{
    std::ostringstream s;
    s << e.GetRedundancy() << " " << std::hex << e.Flags.get() << std::dec;
    for (const Slot& sl : slots(e))
        s << " " << sl.first << ":" << sl.second;
    return s.str();
}

std::string zonesLine(uint32_t first, uint32_t last)
{
    std::string s;
    for (uint32_t z = first; z <= last; ++z) {
        Entry e;
        check(lookup(z, e), "zone " + std::to_string(z) + " in use");
        s += describe(e) + "\n";
    }
    return s;
}

uint32_t freeCount(uint16_t ld)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint32_t n = 0;
    check(manager()->GetFreeRegionCount(ld, n, t) == StatusCode::Success, "free count");
    return n;
}
std::vector<uint32_t> freeCounts()
{
    std::vector<uint32_t> counts;
    for (uint16_t ld : loadedDisks())
        counts.push_back(freeCount(ld));
    return counts;
}

uint32_t allocateZone()
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = zm()->AllocateZone(zone, t);
    const StatusCode committed = t.commitIfDirty();
    check(committed == StatusCode::Success, "committed: " + committed.Dump() + " after " + sc.Dump());
    check(sc == StatusCode::Success, "AllocateZone: " + sc.Dump());
    return zone;
}

// ZoneOne made to hold the given regions in its first slots, under a layout
// of the given type: what a relayout or patch leaves there.
void setZoneOne(Entry::RedundancyType type, const std::vector<Slot>& held)
{
    IOTracker t(IOTracker::RW);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
    uint32_t one = 1;
    Entry e;
    check(table().LookupZone(one, e) == StatusCode::Success, "zone 1 in use");
    e.Redundancy = type;
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        e.LogicalDisk[i] = i < held.size() ? held[i].first : 0;
        e.RegionNumber[i] = i < held.size() ? held[i].second : 0;
    }
    check(table().UpdateZoneTableEntry(one, e, t) == StatusCode::Success, "zone 1 written");
    check(t.commitIfDirty() == StatusCode::Success, "committed");
}

template <class Operation>
StatusCode inTransaction(Operation op)
{
    IOTracker t(IOTracker::RW);
    const StatusCode sc = op(t);
    const StatusCode committed = t.commitIfDirty();
    check(committed == StatusCode::Success, "committed: " + committed.Dump() + " after " + sc.Dump());
    return sc;
}

StatusCode freeUnique(uint32_t zone)
{
    return inTransaction([zone](IOTracker& t) {
        uint32_t z = zone;
        return zm()->FreeUniqueRegions(z, t);
    });
}

// Each column of the three-column stripe on one disk, the three on distinct disks.
void checkStripe3(uint32_t zone)
{
    Entry e;
    check(lookup(zone, e), "zone " + std::to_string(zone) + " in use");
    check(e.GetRedundancy() == Entry::HStripe3, "zone " + std::to_string(zone) + " is HStripe3: " + describe(e));
    check(e.Flags.get() == (Entry::InUse | Entry::InitializationComplete), "flags: " + describe(e));
    check(e.Reserved448.get() == 0 && e.Reserved452.get() == 4096, "reserved words");
    check(e.GetRegionCount() == 36, "36 regions");
    std::set<uint16_t> disks;
    for (uint32_t c = 0; c < 3; ++c) {
        const uint16_t ld = e.LogicalDisk[c * 12].get();
        for (uint32_t i = c * 12; i < c * 12 + 12; ++i) {
            check(e.LogicalDisk[i].get() == ld, "a column on one disk: " + describe(e));
            check(e.RegionNumber[i].get() != 0 && allocated(ld, e.RegionNumber[i].get()), "an allocated region");
        }
        disks.insert(ld);
    }
    check(disks.size() == 3, "columns on distinct disks: " + describe(e));
}

void childAllocateTen()
{
    bootLoaded(true);
    check(loadedDisks().size() == 3, "three logical disks");
    std::string out;
    check(testsupport::runConsoleLine("alloczones 10", &out) == 0, "alloczones: " + out);
    check(out.find("Request to allocate 10 Zones") != std::string::npos &&
              out.find("Allocated 10 Zones successfully") != std::string::npos,
          "the command's report: " + out);
    for (uint32_t z = 2; z <= 11; ++z)
        checkStripe3(z);
    check(table().getEntryCount() == 12, "twelve entries");
    writeNote(note("zones"), zonesLine(2, 11));
    settle();
    std::_Exit(0);
}

void childRestartReleaseReuse()
{
    bootLoaded(false);
    const std::string before = readNote(note("zones"));
    check(zonesLine(2, 11) == before, "the restart finds the same zones:\n" + zonesLine(2, 11) + "against\n" + before);

    Entry five;
    check(lookup(5, five), "zone 5");
    std::string out;
    check(testsupport::runConsoleLine("deallocateZone 5", &out) == 0 &&
              out.find("Zone deallocate passed") != std::string::npos,
          "deallocateZone: " + out);
    const Entry gone = rawEntry(5);
    check(!gone.HasFlag(Entry::InUse) && !gone.HasRegions() && gone.Reserved452.get() == 0,
          "entry 5 not in use and empty: " + describe(gone));
    for (const Slot& sl : slots(five))
        check(!allocated(sl.first, sl.second), "zone 5's regions free again");

    check(testsupport::runConsoleLine("alloczones 1", &out) == 0, "alloczones 1: " + out);
    checkStripe3(5);
    check(table().getEntryCount() == 12, "the number was reused, the table did not grow");
    std::_Exit(0);
}

// A placement whose last column fails leaves every disk's free count as it
// was, on each of the three attempts; a failing second column twice lets the
// third attempt through.
void childPlacementFailures()
{
    bootLoaded(true);
    const std::vector<uint32_t> before = freeCounts();
    const uint32_t entries = table().getEntryCount();
    check(testsupport::runConsoleLine("apiError rm enable rm.AllocateRegions_1 each 3") == 0, "point enabled");
    StatusCode sc = inTransaction([](IOTracker& t) {
        uint32_t zone = 0;
        return zm()->AllocateZone(zone, t);
    });
    check(sc == StatusCode::RM_NotEnoughFree, "the third column's failure: " + sc.Dump());
    check(freeCounts() == before, "nothing of the earlier columns kept");
    check(table().getEntryCount() == entries, "no entry made");
    check(testsupport::runConsoleLine("apiError rm disable rm.AllocateRegions_1") == 0, "point disabled");

    check(testsupport::runConsoleLine("apiError rm enable rm.AllocateRegions_1 each 2") == 0, "point enabled");
    check(testsupport::runConsoleLine("apiError rm disable rm.AllocateRegions_1 each 2") == 0, "two firings left");
    std::string traced;
    {
        testsupport::ConsoleCapture capture;
        const uint32_t zone = allocateZone();
        traced = capture.text();
        checkStripe3(zone);
    }
    check(traced.find("AllocateZone: Allocation passed on attempt number 3") != std::string::npos,
          "the third attempt passed: " + traced);
    std::_Exit(0);
}

// Releasing a zone whose emptied entry cannot be written gives nothing back:
// the entry still names its regions.
void childFailedReleaseKeepsRegions()
{
    bootLoaded(true);
    const uint32_t zone = allocateZone();
    Entry e;
    check(lookup(zone, e), "the zone in use");
    const std::vector<uint32_t> before = freeCounts();
    table().setReadOnly(true);
    const StatusCode sc = inTransaction([zone](IOTracker& t) { return zm()->DeallocateZone(zone, t); });
    table().setReadOnly(false);
    check(sc == StatusCode::ReadOnlyMode, "the write's status: " + sc.Dump());
    Entry still;
    check(lookup(zone, still) && describe(still) == describe(e), "the entry as it was: " + describe(still));
    check(freeCounts() == before, "no region given back");
    for (const Slot& sl : slots(e))
        check(allocated(sl.first, sl.second), "every region still allocated");

    const StatusCode reserved = inTransaction([](IOTracker& t) { return zm()->DeallocateZone(1, t); });
    check(reserved == StatusCode::InvalidZoneNumber, "zone 1 is never released: " + reserved.Dump());
    std::_Exit(0);
}

// Regions that ZoneOne shares with a zone stay with ZoneOne when the zone is
// released or its unique regions go back, but only while the two have the
// same region count.
void childSharedWithZoneOne()
{
    bootLoaded(true);
    const uint32_t a = allocateZone();
    const uint32_t b = allocateZone();
    const uint32_t c = allocateZone();
    const uint32_t d = allocateZone();
    Entry ea, eb, ec, ed;
    check(lookup(a, ea) && lookup(b, eb) && lookup(c, ec) && lookup(d, ed), "four zones");
    const std::vector<Slot> sa = slots(ea), sb = slots(eb), sc = slots(ec), sd = slots(ed);

    // Same count: the two shared regions stay, the rest go, the entry empties.
    setZoneOne(Entry::HStripe3, {sa[0], sa[13]});
    check(inTransaction([a](IOTracker& t) { return zm()->DeallocateZone(a, t); }) == StatusCode::Success,
          "zone released");
    for (size_t i = 0; i < sa.size(); ++i)
        check(allocated(sa[i].first, sa[i].second) == (i == 0 || i == 13),
              "slot " + std::to_string(i) + " of the released zone");
    const Entry gone = rawEntry(a);
    check(!gone.HasFlag(Entry::InUse) && !gone.HasRegions(), "released entry empty: " + describe(gone));
    check(inTransaction([](IOTracker& t) { return zm()->EmptyZoneOne(t); }) == StatusCode::Success,
          "ZoneOne emptied");
    check(!allocated(sa[0].first, sa[0].second) && !allocated(sa[13].first, sa[13].second),
          "ZoneOne's last holds given back");
    check(!rawEntry(1).HasRegions(), "ZoneOne holds nothing");

    // Another count: every region of the zone goes, ZoneOne's hold or not.
    setZoneOne(Entry::Mirrored, {sb[0]});
    check(inTransaction([b](IOTracker& t) {
              uint32_t zone = b;
              uint32_t keep = 1;
              return zm()->FreeNonMatchingRegions(zone, keep, t);
          }) == StatusCode::Success,
          "FreeNonMatchingRegions");
    for (const Slot& sl : sb)
        check(!allocated(sl.first, sl.second), "every region of the other-count zone given back");
    Entry still;
    check(lookup(b, still) && describe(still) == describe(eb), "its entry unchanged");

    // FreeUniqueRegions likewise compares only zones of the same count.
    setZoneOne(Entry::HStripe3, {sc[0]});
    check(freeUnique(c) == StatusCode::Success, "FreeUniqueRegions, same count");
    for (size_t i = 0; i < sc.size(); ++i)
        check(allocated(sc[i].first, sc[i].second) == (i == 0), "slot " + std::to_string(i) + " of the same-count zone");
    setZoneOne(Entry::Mirrored, {sd[0]});
    check(freeUnique(d) == StatusCode::Success, "FreeUniqueRegions, other count");
    for (const Slot& sl : sd)
        check(!allocated(sl.first, sl.second), "every region of the other-count zone given back");

    const StatusCode missing = freeUnique(a);
    check(missing == StatusCode::InvalidZoneNumber, "a zone not in use: " + missing.Dump());
    std::_Exit(0);
}

// The console words' refusals, and the amount read with its base prefix.
void childConsoleWords()
{
    bootLoaded(true);
    struct Case
    {
        const char* line;
        int result;
        const char* says;
    };
    const Case cases[] = {
        {"alloczones", -1, "alloczones <amount>"},
        {"alloczones 1 2", -1, "alloczones <amount>"},
        {"alloczones 4x", -1, "alloczones <amount>"},
        {"alloczones 0", -1, "You must specify more than zero Zones to allocate"},
        {"deallocateZone", -1, "Missing Zone number"},
        {"deallocateZone 5 6", -1, "Unknown parameter 6"},
        {"deallocateZone 5x", -1, "Bad Zone number 5x"},
        {"deallocateZone 0", 0, "Zone deallocate failed"},
        {"deallocateZone 1", 0, "Zone deallocate failed"},
        {"deallocateZone 7", 0, "Zone deallocate failed"},
    };
    const uint32_t entries = table().getEntryCount();
    for (const Case& c : cases) {
        std::string out;
        const int rc = testsupport::runConsoleLine(c.line, &out);
        check(rc == c.result && out.find(c.says) != std::string::npos,
              std::string(c.line) + " answers " + std::to_string(rc) + ": " + out);
    }
    check(table().getEntryCount() == entries, "the refusals made no zone");
    std::string out;
    check(testsupport::runConsoleLine("alloczones 0x3", &out) == 0 &&
              out.find("Allocated 3 Zones successfully") != std::string::npos,
          "a hexadecimal amount: " + out);
    check(table().getEntryCount() == entries + 3, "three zones more");
    std::_Exit(0);
}

// Writes entry zone as given (in use or not) under a transaction of its own.
void writeEntry(uint32_t zone, Entry e)
{
    IOTracker t(IOTracker::RW);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
    check(table().UpdateZoneTableEntry(zone, e, t) == StatusCode::Success, "entry written");
    check(t.commitIfDirty() == StatusCode::Success, "committed");
}

// Preinitialized entries go first, the highest number first, keeping their
// layout; then entries not in use, whose leftover regions go back before the
// new layout is placed.
void childReusePaths()
{
    bootLoaded(true);
    const uint32_t low = allocateZone();
    const uint32_t high = allocateZone();
    const uint32_t spare = allocateZone();
    const uint32_t unused = 0x40 | Entry::Initializing | Entry::Preinitialized | Entry::InUse | Entry::Metadata;
    for (uint32_t z : {low, high}) {
        Entry e = rawEntry(z);
        e.Flags = unused;
        e.Reserved452 = 0;
        writeEntry(z, e);
    }
    const Entry before = rawEntry(high);
    check(allocateZone() == high, "the highest preinitialized entry");
    const Entry taken = rawEntry(high);
    check(taken.Flags.get() == (Entry::InUse | Entry::Initializing), "flags: " + describe(taken));
    check(taken.Redundancy.get() == before.Redundancy.get() && slots(taken) == slots(before), "layout kept");
    check(taken.Reserved448.get() == 0 && taken.Reserved452.get() == 4096, "reserved words");
    check(allocateZone() == low, "then the lower one");

    check(inTransaction([spare](IOTracker& t) { return zm()->DeallocateZone(spare, t); }) == StatusCode::Success,
          "spare released");
    const uint16_t ld = loadedDisks()[0];
    uint32_t leftover[2] = {0, 0};
    check(inTransaction([&](IOTracker& t) { return manager()->AllocateRegions(ld, 2, leftover, false, t); }) ==
              StatusCode::Success,
          "two regions");
    Entry stale = rawEntry(spare);
    stale.Redundancy = Entry::HStripe3;
    stale.LogicalDisk[0] = ld;
    stale.RegionNumber[0] = leftover[0];
    stale.LogicalDisk[1] = ld;
    stale.RegionNumber[1] = leftover[1];
    writeEntry(spare, stale);
    check(allocateZone() == spare, "the entry not in use");
    checkStripe3(spare);
    const std::vector<Slot> now = slots(rawEntry(spare));
    for (uint32_t r : leftover)
        check(allocated(ld, r) == (std::find(now.begin(), now.end(), Slot(ld, r)) != now.end()),
              "a leftover region is free unless the new layout took it again");
    std::_Exit(0);
}

// Passes what the console is given on to `to`, and notes once it has held `cue`.
class CueTee : public std::streambuf
{
public:
    CueTee(std::streambuf* to, std::string cue) : m_to(to), m_cue(std::move(cue)) {}
    bool seen() const { return m_seen.load(); }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_tail.append(s, size_t(n));
        if (m_tail.find(m_cue) != std::string::npos)
            m_seen.store(true);
        if (m_tail.size() > m_cue.size())
            m_tail.erase(0, m_tail.size() - m_cue.size());
        return m_to->sputn(s, n);
    }
    int sync() override { return m_to->pubsync(); }

private:
    std::streambuf* m_to;
    std::string m_cue;
    std::mutex m_lock;
    std::string m_tail;  // enough of the text for a cue split between writes
    std::atomic<bool> m_seen{false};
};

// A pack with no room for a zone only because ZoneOne holds a relayout's new
// layout: allocation waits for the relayout to give regions back rather than
// fail. With ZoneOne empty a full pack answers OutOfSpace without a wait.
void childWaitsForTheRegionsZoneOneHolds()
{
    bootLoaded(true);
    stopRepairThread();
    std::vector<uint32_t> zones;
    StatusCode full = StatusCode::Success;
    std::string traced;
    {
        testsupport::ConsoleCapture capture;
        for (int i = 0; i < 64 && full == StatusCode::Success; ++i) {
            uint32_t zone = 0;
            full = inTransaction([&zone](IOTracker& t) { return zm()->AllocateZone(zone, t); });
            if (full == StatusCode::Success)
                zones.push_back(zone);
        }
        traced = capture.text();
    }
    check(full == StatusCode::OutOfSpace && !zones.empty(), "the pack fills up: " + full.Dump());
    check(traced.find("waiting") == std::string::npos, "no wait while ZoneOne is empty: " + traced);

    // The last zone's layout moves to ZoneOne, as a relayout holds its new
    // layout there while it copies; the entry it leaves is free for reuse.
    const uint32_t last = zones.back();
    const Entry moved = rawEntry(last);
    setZoneOne(moved.GetRedundancy(), slots(moved));
    Entry emptied = rawEntry(last);
    emptied.Flags = 0;
    emptied.Reserved452 = 0;
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        emptied.LogicalDisk[i] = 0;
        emptied.RegionNumber[i] = 0;
    }
    writeEntry(last, emptied);

    // The relayout ends only once the allocation is seen waiting for it (or
    // has returned without a wait, which the checks below report).
    const char* waiting = "while ZoneOne holds a relayout's regions - waiting";
    CueTee tee(std::cout.rdbuf(), waiting);
    std::atomic<bool> allocated{false};
    std::atomic<bool> ended{false};
    std::thread relayoutEnd([&ended, &allocated, &tee] {
        testsupport::waitUntil([&] { return tee.seen() || allocated.load(); }, 120);
        const StatusCode sc = inTransaction([](IOTracker& t) { return zm()->EmptyZoneOne(t); });
        ended.store(sc == StatusCode::Success);
    });
    uint32_t zone = 0;
    StatusCode sc = StatusCode::Success;
    {
        testsupport::ConsoleCapture capture;
        std::streambuf* const console = std::cout.rdbuf(&tee);
        sc = inTransaction([&zone](IOTracker& t) { return zm()->AllocateZone(zone, t); });
        allocated.store(true);
        relayoutEnd.join();
        std::cout.rdbuf(console);
        traced = capture.text();
    }
    check(ended.load(), "ZoneOne emptied");
    check(sc == StatusCode::Success, "allocation waited for the relayout: " + sc.Dump() + "\n" + traced);
    check(zone == last, "the freed entry reused: " + std::to_string(zone));
    check(traced.find(waiting) != std::string::npos, "the wait traced: " + traced);
    check(traced.find("Allocation failed after") == std::string::npos, "no failed attempt: " + traced);
    std::_Exit(0);
}

// Three disks on the region tests' root.
class ZoneAllocationTest : public packtest::SharedRootTest
{
protected:
    ZoneAllocationTest() : SharedRootTest(kRootVariable, "zal") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kBigDiskBytes);
    }
};

TEST_F(ZoneAllocationTest, TenZonesOnThreeDisksAreStripedOverDistinctDisksKeptOverARestartAndAReleasedNumberIsReused)
{
    EXPECT_EXIT(childAllocateTen(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRestartReleaseReuse(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneAllocationTest, APlacementThatFailsPartWayKeepsNoRegionAndAllocationTriesThreeTimes)
{
    EXPECT_EXIT(childPlacementFailures(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneAllocationTest, AFullPackWaitsForTheRegionsARelayoutHoldsInZoneOneButAnswersOutOfSpaceWhenZoneOneIsEmpty)
{
    EXPECT_EXIT(childWaitsForTheRegionsZoneOneHolds(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneAllocationTest, AReleaseWhoseEntryWriteFailsGivesNothingBackAndReportsTheWrite)
{
    EXPECT_EXIT(childFailedReleaseKeepsRegions(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneAllocationTest, RegionsSharedWithZoneOneStayOnlyWhenTheRegionCountsMatch)
{
    EXPECT_EXIT(childSharedWithZoneOne(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneAllocationTest, TheConsoleWordsRefuseBadArgumentsAndReadTheAmountWithItsBase)
{
    EXPECT_EXIT(childConsoleWords(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneAllocationTest, PreinitializedEntriesGoFirstThenEntriesNotInUseWhoseLeftoverRegionsGoBack)
{
    EXPECT_EXIT(childReusePaths(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
