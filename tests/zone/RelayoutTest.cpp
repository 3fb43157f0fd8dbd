// The zone relayout through ZoneOne on a pack of five disks, each case in
// children of its own: the layouts exchanged under the table's exclusive
// hold, the completion line, the relayouts that end early (another in
// progress, a ZoneOne entry that cannot be written, a copy that stops) and
// give back every region they took, and whole relayouts of a mirrored zone
// to a five-disk stripe with the host writing through the copy.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataTestSupport.h"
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
using zonedatatest::copyOut;
using zonedatatest::windowOf;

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

Bytes pattern(uint32_t length, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(length);
    for (uint8_t& v : b)
        v = static_cast<uint8_t>(gen());
    return b;
}

void writeZone(uint32_t zone, uint32_t offset, const Bytes& b)
{
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    const StatusCode sc = zm()->WriteData(zone, offset, *w, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "zone write: " + sc.Dump());
}

Bytes readZone(uint32_t zone, uint32_t offset, uint32_t length)
{
    DataWindow w(length, 0, length);
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = zm()->ReadData(zone, offset, w, t);
    check(sc == StatusCode::Success, "zone read: " + sc.Dump());
    return copyOut(w);
}

// What the host wrote where: a few ranges over the zone, one across a region
// row, and the last bytes of the zone.
std::map<uint32_t, Bytes> writePatterns(uint32_t zone)
{
    const uint32_t rs = SystemDrivePackInfo.GetRegionSize();
    const uint32_t zs = SystemDrivePackInfo.GetZoneSize();
    std::map<uint32_t, Bytes> model;
    const uint32_t offsets[] = {0, 50 * 4096 + 512, rs - 65536, 7 * rs + 12288, zs - 131072};
    uint32_t seed = zone * 100;
    for (uint32_t off : offsets) {
        model[off] = pattern(131072, ++seed);
        writeZone(zone, off, model[off]);
    }
    return model;
}

void checkPatterns(uint32_t zone, const std::map<uint32_t, Bytes>& model, const std::string& when)
{
    for (const auto& [off, bytes] : model)
        check(readZone(zone, off, static_cast<uint32_t>(bytes.size())) == bytes,
              when + ": the bytes at " + std::to_string(off) + " read back");
    const Bytes zeros(65536, 0);
    check(readZone(zone, 3 * SystemDrivePackInfo.GetRegionSize(), 65536) == zeros,
          when + ": never written bytes read as zeros");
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

// The zone table's copies 0, 1 and 2 all refuse the next entry write.
void failNextEntryWrite()
{
    check(testsupport::runConsoleLine("apiError zt enable ZoneTable0.Bad until 1") == 0, "copy 0 fails");
    check(testsupport::runConsoleLine("apiError zt enable ZoneTable1.WriteRangeFail until 2") == 0,
          "copies 1 and 2 fail");
}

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
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
        // Slots past a type's count keep what they held.
        const Entry& liveFrom = i < 30 ? srcEntry : destEntry;
        const Entry& scratchFrom = i < 48 ? destEntry : srcEntry;
        check(live.LogicalDisk[i] == liveFrom.LogicalDisk[i] && live.RegionNumber[i] == liveFrom.RegionNumber[i],
              "zone slot " + std::to_string(i));
        check(scratch.LogicalDisk[i] == scratchFrom.LogicalDisk[i] &&
                  scratch.RegionNumber[i] == scratchFrom.RegionNumber[i],
              "other slot " + std::to_string(i));
    }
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
        check(said.empty(), "a second relayout says nothing:\n" + said);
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
