// The zone relayout through ZoneOne on a pack of five disks, each case in
// children of its own: the layouts exchanged under the table's exclusive
// hold, the completion line, the relayouts that end early (another in
// progress, a ZoneOne entry that cannot be written, a copy that stops) and
// give back every region they took, and whole relayouts of a mirrored zone
// to a five-disk stripe with the host writing through the copy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LayoutTestSupport.h"
#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "ZoneDataTestSupport.h"
#include "ZoneHostWriter.h"
#include "ZoneTestSupport.h"
#include "include/DrivePackInfo.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonetest;
using zonedata::pattern;
using namespace zonewriter;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr unsigned kSlots = 5;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

LayoutManager* lm() { return LayoutManager::GetInstance(); }

// A loaded pack of five disks with the layout manager's threads running.
void boot()
{
    bootLoaded(true);
    check(loadedDisks().size() == kSlots, "five disks");
    settle();
    if (lm()->mqLMCopy == nullptr)
        check(lm()->Initialize() == StatusCode::Success, "layout manager started");
    lm()->clearRestart();
}

uint32_t mirroredZone()
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = zm()->CreateZoneOfType(Entry::Mirrored, zone, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "mirrored zone: " + sc.Dump());
    check(zone == 2, "the first user zone is zone 2");
    return zone;
}

std::map<uint16_t, uint32_t> freeCounts()
{
    std::map<uint16_t, uint32_t> out;
    for (uint16_t ld : loadedDisks())
        out[ld] = freeCount(ld);
    return out;
}

bool zoneOneEmpty()
{
    const Entry e = rawEntry(1);
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i)
        if (e.RegionNumber[i].get() != 0 || e.LogicalDisk[i].get() != 0)
            return false;
    return true;
}

void relayout(uint32_t zone, bool ignoreErrors = false, unsigned priority = 4)
{
    unsigned long z = zone;
    lm()->RelayoutZone(z, ignoreErrors, priority, false);
}

void failNextEntryWrite() { check(zonedatatest::failNextEntryWrite(), "copies 0, 1 and 2 fail"); }

// ---- the exchange ----

Entry syntheticEntry(Entry::RedundancyType type, uint16_t ldBase, uint32_t regionBase)
{
    Entry e;
    e.Redundancy = type;
    e.Flags = Entry::InUse | Entry::InitializationComplete;
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        e.LogicalDisk[i] = static_cast<uint16_t>(ldBase + i % 5);
        e.RegionNumber[i] = regionBase + i;
    }
    return e;
}

void childSwap()
{
    bootLoaded(true);
    const uint32_t src = zonedatatest::enterZone(syntheticEntry(Entry::HStripe5, 0, 1000));
    Entry srcEntry = rawEntry(src);
    srcEntry.LastWrittenTimestamp = 11;
    const uint32_t dest = zonedatatest::enterZone(syntheticEntry(Entry::Mirrored, 5, 2000));
    Entry destEntry = rawEntry(dest);
    destEntry.SetFlag(Entry::RelayoutNeeded, true);
    destEntry.LastWrittenTimestamp = 22;

    Entry a = srcEntry, b = destEntry;
    check(lm()->SwapZoneEntries(a, b) == StatusCode::InternalError, "refused without the table held");
    check(rawEntry(src) == srcEntry || rawEntry(src).Matches(srcEntry), "nothing moved");

    IOTracker t(IOTracker::RW);
    StatusCode sc;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
        sc = lm()->SwapZoneEntries(a, b);
    }
    t.lockRelease();
    check(sc == StatusCode::Success, "swapped: " + sc.Dump());
    // The zone gets the stripe's 30 slots; ZoneOne's side the mirror's 48.
    const Entry live = rawEntry(dest);
    const Entry scratch = rawEntry(src);
    check(live.GetRedundancy() == Entry::HStripe5 && live.GetRegionCount() == 30, "the zone is HStripe5");
    check(scratch.GetRedundancy() == Entry::Mirrored && scratch.GetRegionCount() == 48, "the other side mirrored");
    for (uint32_t i = 0; i < 30; ++i)
        check(live.LogicalDisk[i] == srcEntry.LogicalDisk[i] && live.RegionNumber[i] == srcEntry.RegionNumber[i],
              "zone slot " + std::to_string(i));
    for (uint32_t i = 0; i < 48; ++i)
        check(scratch.LogicalDisk[i] == destEntry.LogicalDisk[i] && scratch.RegionNumber[i] == destEntry.RegionNumber[i],
              "other slot " + std::to_string(i));
    // Slots past a type's count are emptied: none names a region given back.
    check(slotsPastTheCount(live).empty(), "zone slots past 30:" + slotsPastTheCount(live));
    check(slotsPastTheCount(scratch).empty(), "other slots past 48:" + slotsPastTheCount(scratch));
    check(live.ZoneNumber.get() == dest && live.HasFlag(Entry::RelayoutNeeded) && live.LastWrittenTimestamp.get() == 22,
          "number, flags and time stay with the zone");
    check(scratch.ZoneNumber.get() == src && !scratch.HasFlag(Entry::RelayoutNeeded) &&
              scratch.LastWrittenTimestamp.get() == 11,
          "and with the other entry");
    std::_Exit(0);
}

// ---- relayouts that end early ----

// Another relayout in progress: nothing happens and nothing is said. A copy
// that stops (a restart request) empties ZoneOne: the zone keeps its layout
// and data, and every disk gets its regions back.
void childEndsEarly()
{
    boot();
    const uint32_t zone = mirroredZone();
    const std::map<uint32_t, Bytes> model = writePatterns(zone);
    checkPatterns(zone, model, "before");
    const Entry before = rawEntry(zone);
    const std::map<uint16_t, uint32_t> counts = freeCounts();

    lm()->setRelayoutInProgress(true);
    {
        testsupport::ConsoleCapture capture;
        relayout(zone);
        const std::string said = capture.text();
        // Only the relayout's own words count: another task may trace meanwhile.
        check(!has(said, "Zone") && !has(said, "re-layout"), "a second relayout says nothing:\n" + said);
    }
    lm()->setRelayoutInProgress(false);
    check(rawEntry(zone) == before && zoneOneEmpty() && freeCounts() == counts, "and changes nothing");

    lm()->m_restart.store(1);
    testsupport::ConsoleCapture capture;
    relayout(zone, true, 2);
    const std::string text = capture.text();
    lm()->clearRestart();
    check(has(text, "Performing re-layout of Zone 2 (Priority 2/4) IgnoreErrors\n"), "announced:\n" + text);
    check(has(text, "RelayoutZone: CopySectionSet failed - "), "the copy failed:\n" + text);
    check(!has(text, "complete in"), "not completed");
    check(!lm()->relayoutInProgress() && lm()->zoneUnderRelayout() == 1, "flag clear, no zone intercepted");
    check(rawEntry(zone).Matches(before), "the zone keeps its layout");
    check(zoneOneEmpty(), "ZoneOne empty");
    check(freeCounts() == counts, "every region given back");
    checkPatterns(zone, model, "after the stopped copy");
    std::_Exit(0);
}

// A ZoneOne entry that reaches no zone-table copy: the regions chosen for it
// go back at once.
void childZoneOneNotWritten()
{
    boot();
    const uint32_t zone = mirroredZone();
    const Entry before = rawEntry(zone);
    const std::map<uint16_t, uint32_t> counts = freeCounts();
    failNextEntryWrite();
    testsupport::ConsoleCapture capture;
    relayout(zone);
    const std::string text = capture.text();
    check(has(text, "ZoneOne entry update failed - "), "traced:\n" + text);
    check(!has(text, "Performing re-layout"), "no copy");
    check(!lm()->relayoutInProgress(), "flag clear");
    check(rawEntry(zone) == before && zoneOneEmpty(), "neither entry changed");
    check(freeCounts() == counts, "the new regions were given back");
    std::_Exit(0);
}

// ---- whole relayouts ----

std::string console(const std::string& line, int expected = 0)
{
    std::string out;
    const int rc = testsupport::runConsoleLine(line, &out);
    check(rc == expected, "\"" + line + "\" returned " + std::to_string(rc) + ":\n" + out);
    return out;
}

using Placed = std::pair<uint16_t, uint32_t>;
std::vector<Placed> regionsOf(const Entry& e)
{
    std::vector<Placed> out;
    for (uint32_t i = 0; i < e.GetRegionCount(); ++i)
        if (e.RegionNumber[i].get() != 0)
            out.push_back({e.LogicalDisk[i].get(), e.RegionNumber[i].get()});
    return out;
}

void checkFree(const std::vector<Placed>& regions, const std::string& what)
{
    check(!regions.empty(), what + ": some regions");
    for (const auto& [ld, region] : regions)
        check(!allocated(ld, region), what + ": " + std::to_string(ld) + ":" + std::to_string(region) + " free");
}

// The regions of the saved entry (the layout the copy started from) are
// all free again, but the one "relayout" gave up.
void checkOldRegionsFreed(const Entry& old)
{
    for (uint32_t i = 0; i < old.GetRegionCount(); ++i)
        if (old.RegionNumber[i].get() != 0)
            check(!allocated(old.LogicalDisk[i].get(), old.RegionNumber[i].get()),
                  "old region of slot " + std::to_string(i) + " freed");
}

// "relayout 2" on a mirrored zone of two disks among five: the zone becomes
// a five-disk stripe with the host writing and writeVerifyZM running all
// through the copy.
void childWholeRelayout()
{
    boot();
    const uint32_t zone = mirroredZone();
    const std::map<uint32_t, Bytes> model = writePatterns(zone);
    testsupport::ConsoleCapture capture;
    check(console("relayout 2").empty(), "the relayout is asked for");
    check(waitFor([] { return lm()->zoneUnderRelayout() == 2; }, 30), "the copy started");
    Writer writer(zone);
    const uint32_t rs = SystemDrivePackInfo.GetRegionSize();
    const std::string verified = console("writeVerifyZM 2 " + std::to_string(rs * 20) + " 1048576");
    const Entry old = lm()->m_savedEntry;
    check(waitFor([] { return !lm()->relayoutInProgress(); }, 300), "the relayout ended");
    // One more write after the copy, then the writer stops.
    const uint32_t seen = writer.writes();
    check(waitFor([&] { return writer.writes() > seen; }, 30), "the writer goes on");
    writer.stop();
    const std::string text = capture.text();
    check(!has(verified, "Expected="), "writeVerifyZM read back what it wrote:\n" + verified);
    for (const char* line : {"Performing re-layout of Zone 2 (Priority 4/4)\n", "Copying from Disk:Region\n",
                             "to Disk:Region\n", "Relayout of Zone 2 complete in "})
        check(has(text, line), std::string("printed: ") + line + "\n" + text);
    check(!has(text, "failed"), "nothing failed:\n" + text);
    const Entry e = rawEntry(zone);
    check(e.GetRedundancy() == Entry::HStripe5 && e.GetRegionCount() == 30, "the zone is HStripe5");
    for (uint32_t i = 0; i < 30; ++i)
        check(e.RegionNumber[i].get() != 0, "slot " + std::to_string(i) + " placed");
    check(!e.HasFlag(Entry::RelayoutNeeded), "no relayout needed");
    check(slotsPastTheCount(e).empty(), "the mirror's slots past the stripe's 30 emptied:" + slotsPastTheCount(e));
    const std::string dump = console("dumpZoneTableEntry 2");
    check(has(dump, "HStripe5"), "dump:\n" + dump);
    check(zoneOneEmpty() && lm()->zoneUnderRelayout() == 1, "ZoneOne empty");
    checkOldRegionsFreed(old);
    // The whole zone takes the better part of a minute: the console's check
    // covers its first MiBs, the places written are checked one by one.
    ZoneManager::wholeZoneVerifyBytes() = 4u << 20;
    const std::string verify = console("verifyRedundancy 2");
    check(has(verify, "Zone redundancy check passed"), "redundancy:\n" + verify);
    checkPatterns(zone, model, "after the relayout");
    verifyRanges(zone, model, "after the relayout");
    writer.checkModel("after the relayout");
    std::_Exit(0);
}

// "lmKick" during the copy is not queued, and it stops the copy: the zone
// keeps its old layout and its data, ZoneOne is empty.
void childKickStopsTheCopy()
{
    boot();
    const uint32_t zone = mirroredZone();
    const std::map<uint32_t, Bytes> model = writePatterns(zone);
    // Small chunks, one section at a time: the copy is still running when kicked.
    console("lmPriority 1");
    testsupport::ConsoleCapture capture;
    console("relayout 2");
    check(waitFor([] { return lm()->zoneUnderRelayout() == 2; }, 30), "the copy started");
    console("lmKick");
    // The patch's rebuild follows and relays the zone out again, as its
    // region was given up (so the old layout is seen only in passing); what
    // came before it is the stopped relayout.
    check(lm()->waitRepairIdle(900), "the rebuild after it over");
    const std::string all = capture.text();
    const std::string text = all.substr(0, all.find("Performing relayout pass number 1 of 10"));
    check(has(text, "LayoutManager rebuild already in progress, skipping.\n"), "not queued:\n" + text);
    check(has(text, "CopySection aborting since restart requested"), "the copy stopped:\n" + text);
    check(!has(text, "complete in"), "not completed");
    check(zoneOneEmpty(), "ZoneOne empty");
    checkPatterns(zone, model, "after the stopped relayout and the rebuild");
    std::_Exit(0);
}

// The power goes mid-copy; the next start empties ZoneOne and the zone is
// as it was.
void childCutMidCopy()
{
    boot();
    const uint32_t zone = mirroredZone();
    writePatterns(zone);
    settle();
    console("lmPriority 1");
    console("relayout 2");
    check(waitFor([] { return lm()->zoneUnderRelayout() == 2 && lm()->m_copyThreads[0].end.load() != 0; }, 30),
          "the copy started");
    std::ostringstream fresh;
    for (const auto& [ld, region] : regionsOf(rawEntry(1)))
        fresh << ld << " " << region << " ";
    writeNote(note("zoneone.txt"), fresh.str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testsupport::powerCut();
}

void childAfterTheCut()
{
    // The load's repair would relay the zone out (its region was given up):
    // held off, so what the restart left is seen.
    packtest::bootOnRoot(std::getenv(kRootVariable), false,
                         [] { LayoutManager::GetInstance()->setRelayoutInProgress(true); });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    const uint32_t zone = 2;
    const Entry e = rawEntry(zone);
    check(e.GetRedundancy() == Entry::Mirrored, "the old layout");
    check(zoneOneEmpty(), "ZoneOne empty");
    std::istringstream in(readNote(note("zoneone.txt")));
    std::vector<Placed> fresh;
    uint16_t ld = 0;
    uint32_t region = 0;
    while (in >> ld >> region)
        fresh.push_back({ld, region});
    checkFree(fresh, "ZoneOne's regions given back");
    check(recoveryBlockFindings().empty(), "the recovery blocks as the table:\n" + recoveryBlockFindings());
    uint32_t seed = zone * 100;
    const uint32_t rs = SystemDrivePackInfo.GetRegionSize();
    const uint32_t zs = SystemDrivePackInfo.GetZoneSize();
    std::map<uint32_t, Bytes> model;
    for (uint32_t off : {0u, 50u * 4096 + 512, rs - 65536, 7 * rs + 12288, zs - 131072})
        model[off] = pattern(131072, ++seed);
    checkPatterns(zone, model, "after the restart");
    std::_Exit(0);
}

// The power goes as soon as a relayout is over, before the journal has
// reached the disks: the next start has the new layout, and the recovery
// blocks say so.
void childCutAfterTheSwap()
{
    boot();
    const uint32_t zone = mirroredZone();
    writePatterns(zone);
    settle();
    relayout(zone);
    check(rawEntry(zone).GetRedundancy() == Entry::HStripe5, "relaid out");
    testsupport::powerCut();
}

void childAfterTheSwapCut()
{
    packtest::bootOnRoot(std::getenv(kRootVariable), false,
                         [] { LayoutManager::GetInstance()->setRelayoutInProgress(true); });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    const Entry e = rawEntry(2);
    check(e.GetRedundancy() == Entry::HStripe5, "the new layout");
    check(slotsPastTheCount(e).empty(), "no slot past the count:" + slotsPastTheCount(e));
    check(zoneOneEmpty(), "ZoneOne empty");
    check(recoveryBlockFindings().empty(), "the recovery blocks as the table:\n" + recoveryBlockFindings());
    std::_Exit(0);
}

// The live entry cannot be written after the exchange: memory goes back to
// the layout the disks name, and the new regions leave with ZoneOne.
void childLiveEntryNotWritten()
{
    boot();
    const uint32_t zone = mirroredZone();
    const std::map<uint32_t, Bytes> model = writePatterns(zone);
    const Entry before = rawEntry(zone);
    const std::map<uint16_t, uint32_t> counts = freeCounts();
    // The next entry write after the copy has started is the live entry's.
    std::thread arm([] {
        check(waitFor([] { return lm()->zoneUnderRelayout() == 2; }, 60), "the copy started");
        failNextEntryWrite();
    });
    testsupport::ConsoleCapture capture;
    relayout(zone);
    arm.join();
    const std::string text = capture.text();
    check(has(text, "Live Zone ZoneUpdate failed - "), "traced:\n" + text);
    check(!has(text, "complete in"), "not completed");
    check(!lm()->relayoutInProgress() && lm()->zoneUnderRelayout() == 1, "flag clear");
    check(rawEntry(zone).Matches(before), "memory holds the old layout again");
    check(zoneOneEmpty() && freeCounts() == counts, "ZoneOne emptied, the new regions given back");
    checkPatterns(zone, model, "after the failed swap");
    std::_Exit(0);
}

class RelayoutTest : public packtest::SharedRootTest
{
protected:
    RelayoutTest() : SharedRootTest(kRootVariable, "relayout") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, kDiskBytes);
    }
};

}  // namespace

TEST(RelayoutCompletion, TheLineGivesTheDurationInItsLargestUnitAndTheRate)
{
    struct Case
    {
        unsigned long zone;
        uint64_t seconds;
        uint64_t bytes;
        const char* line;
    };
    const Case cases[] = {
        {5, 150, 2ull << 30, "Relayout of Zone 5 complete in 2Mins (13.65MiB/s)"},
        {2, 1, 1ull << 30, "Relayout of Zone 2 complete in 1Secs (1.00GiB/s)"},
        {7, 90000, 1ull << 30, "Relayout of Zone 7 complete in 1Days (11.65KiB/s)"},
        // Within the first second there is no rate.
        {3, 0, 1ull << 30, "Relayout of Zone 3 complete in 0us (0B/s)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LayoutManager::RelayoutCompletionText(c.zone, c.seconds, c.bytes), c.line);
}

TEST_F(RelayoutTest, TheExchangeMovesTypesAndSlotsOnlyUnderTheTableHeldExclusively)
{
    EXPECT_EXIT(childSwap(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayoutTest, ARelayoutThatEndsBeforeTheSwapLeavesTheZoneAndGivesEveryRegionBack)
{
    EXPECT_EXIT(childEndsEarly(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayoutTest, AZoneOneEntryThatCannotBeWrittenGivesItsNewRegionsBack)
{
    EXPECT_EXIT(childZoneOneNotWritten(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayoutTest, AMirroredZoneBecomesAFiveDiskStripeWithTheHostWritingThroughTheCopy)
{
    EXPECT_EXIT(childWholeRelayout(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayoutTest, AKickDuringTheCopyStopsItAndLeavesTheOldLayout)
{
    EXPECT_EXIT(childKickStopsTheCopy(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayoutTest, APowerCutMidCopyRestartsWithTheOldLayoutAndZoneOneFreed)
{
    EXPECT_EXIT(childCutMidCopy(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(childAfterTheCut(), ::testing::ExitedWithCode(0), "Freeing ZoneOne regions");
}

TEST_F(RelayoutTest, APowerCutRightAfterTheSwapRestartsWithTheNewLayoutAndItsRecoveryBlocks)
{
    EXPECT_EXIT(childCutAfterTheSwap(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(childAfterTheSwapCut(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayoutTest, ALiveEntryThatCannotBeWrittenAfterTheSwapPutsTheOldLayoutBack)
{
    EXPECT_EXIT(childLiveEntryNotWritten(), ::testing::ExitedWithCode(0), "");
}
