// The rebuild end to end, each case in children of its own on a fast clock:
// a kick on a healthy pack, a disk pulled under a writer (single and dual
// redundancy), the disk put back while that rebuild runs, a pack grown from
// one disk to three, and the red-capacity stop; beside them the duration
// text and a departure while no pack is loaded.

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zone/LayoutTestSupport.h"
#include "zone/RegionTestSupport.h"
#include "zone/ZoneDataSupport.h"
#include "zone/ZoneTestSupport.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "sim/SataDriver.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonetest;
using layouttest::readZone;
using layouttest::rebuildEvents;
using layouttest::writeZone;
using zonedata::pattern;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kChunk = 65536;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

LayoutManager* lm() { return LayoutManager::GetInstance(); }

void boot(size_t disks)
{
    bootLoaded(true);
    check(loadedDisks().size() == disks, "the pack's disks");
    settle();
    EventManager::GetInstance()->AddHandlerEnd(eRebuild, nullptr, layouttest::noteRebuild);
    rebuildEvents();
}

uint32_t newZone(Entry::RedundancyType type)
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = zm()->CreateZoneOfType(type, zone, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success,
          "a zone of type " + std::to_string(type) + ": " + sc.Dump());
    return zone;
}

// Until the rebuild a disk's arrival or departure started has posted its
// end `count` times, and the repair thread is idle again.
void awaitRebuilds(size_t count)
{
    check(testsupport::waitUntil([&] { return testsupport::postedCount("LM: rebuild completed in ") >= count; }, 900),
          "the rebuild ended");
    check(lm()->waitRepairIdle(900), "the repair thread idle");
}

uint16_t slotOfDisk(uint16_t ld)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint16_t slot = 0;
    check(DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) == StatusCode::Success, "slot of the disk");
    return slot;
}

std::vector<uint16_t> missingDisks()
{
    IOTracker t(IOTracker::READ_ONLY);
    std::vector<uint16_t> missing;
    DiskPackManager::GetInstance()->getMissingDiskList(missing, t);
    return missing;
}

// The host's writes and what they left: 64 KiB chunks on 64 KiB boundaries,
// so no two overlap and the last one written to a place is its content.
class Writer
{
public:
    void write(uint32_t zone, uint32_t offset, uint32_t seed)
    {
        Bytes b = pattern(kChunk, seed);
        writeZone(zone, offset, b);
        std::lock_guard<std::mutex> hold(m_lock);
        m_model[{zone, offset}] = std::move(b);
    }

    // Writes spread over the whole of each zone until stop().
    void start(std::vector<uint32_t> zones)
    {
        m_thread = std::thread([this, zones] {
            const uint32_t places = SystemDrivePackInfo.GetZoneSize() / kChunk;
            for (uint32_t i = 0; !m_stop.load(); ++i) {
                write(zones[i % zones.size()], ((i * 7919u + 13u) % places) * kChunk, 1000 + i);
                m_writes.fetch_add(1);
            }
        });
    }

    uint32_t stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_writes.load();
    }

    void verify(const std::string& when)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const auto& [place, bytes] : m_model)
            check(readZone(place.first, place.second, kChunk) == bytes,
                  when + ": zone " + std::to_string(place.first) + " at " + std::to_string(place.second));
    }

private:
    std::mutex m_lock;
    std::map<std::pair<uint32_t, uint32_t>, Bytes> m_model;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_writes{0};
};

// Every in-use zone is clear of ld, its redundancy agrees with its data, and
// the logical disk is gone from the pack.
void checkRepairedWithout(uint16_t ld, const std::vector<uint32_t>& zones)
{
    // ZoneOne's emptied slots name disk 0.
    for (uint32_t z = 0; z < table().getEntryCount(); ++z) {
        if (z == 1)
            continue;
        const Entry e = rawEntry(z);
        check(!e.HasFlag(Entry::InUse) || !e.UsesDisk(ld), "zone " + std::to_string(z) + " left the disk");
    }
    for (uint16_t m : missingDisks())
        check(m != ld, "logical disk " + std::to_string(ld) + " deleted");
    for (uint32_t z : zones) {
        std::string out;
        check(testsupport::runConsoleLine("verifyRedundancy " + std::to_string(z), &out) == 0 &&
                  has(out, "Zone redundancy check passed"),
              "verifyRedundancy " + std::to_string(z) + ": " + out);
    }
}

// The datum 0x8000 came and the last one is 0x7FFF.
void checkStartedThenEnded(const std::vector<unsigned long>& events)
{
    size_t started = events.size();
    std::string seen;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i] == 0x8000 && started == events.size())
            started = i;
        seen += " " + std::to_string(events[i]);
    }
    check(started < events.size() && events.back() == 0x7FFF, "eRebuild 0x8000 then 0x7FFF, seen:" + seen);
}

// ---- the children ----

void childKickOnAHealthyPack()
{
    boot(3);
    testsupport::ConsoleCapture capture;
    check(testsupport::runConsoleLine("lmKick") == 0 && lm()->waitRepairIdle(900), "lmKick");
    const std::string text = testsupport::untimed(capture.text());
    for (const char* line : {"Performing relayout pass number 1 of 10\n",
                             "No changes required to reach optimum efficiency\n", "LM::Rebuild completed\n"})
        check(has(text, line), std::string(line) + text);
    check(!has(text, "Performing relayout pass number 2") && !has(text, "LEDS"), "one quiet pass:\n" + text);
    const std::vector<unsigned long> events = rebuildEvents(1);
    check(!events.empty() && events.back() == 0x7FFF, "the end posted");
    for (unsigned long e : events)
        check(e == 0x7FFF, "no start posted");
    check(!testsupport::postedToEventLog("LM: Degraded relayout finished"), "no degraded relayout");
    std::_Exit(0);
}

// A disk zone 0 does not use.
uint16_t diskBesideZoneZero(const Entry& e)
{
    const Entry zero = rawEntry(0);
    for (uint32_t i = 0; i < e.GetRegionCount(); ++i)
        if (!zero.UsesDisk(e.LogicalDisk[i].get()))
            return e.LogicalDisk[i].get();
    childFail("every disk of the zone holds zone 0");
}

// One of five disks goes while the host writes: the four-column zone on it
// is patched onto the fifth disk (dual: its diagonal column too), and nothing
// the host wrote is lost. Four columns are the best four disks allow, so no
// relayout follows.
void childPullUnderAWriter(bool dual)
{
    boot(5);
    if (dual) {
        zm()->setDualRedundancyOption(true);
        check(lm()->waitRepairIdle(900), "the upgrade to dual redundancy over");
        // The upgrade's own events may still be on their way.
        layouttest::drainRebuildEvents();
    }
    const uint32_t zone = newZone(dual ? Entry::DRStripe4 : Entry::HStripe4);
    const Entry before = rawEntry(zone);
    uint16_t ld = diskBesideZoneZero(before);
    if (dual) {
        // The disk of a diagonal column.
        const uint32_t rows = before.GetRegionCount() / before.GetStripeWidth();
        for (uint32_t row = 0; row < rows; ++row) {
            const uint16_t d = before.LogicalDisk[(before.GetStripeWidth() - 1) * rows + row].get();
            if (!rawEntry(0).UsesDisk(d)) {
                ld = d;
                break;
            }
        }
    }

    Writer writer;
    for (uint32_t i = 0; i < 8; ++i)
        writer.write(zone, i * 5 * kChunk, i);
    settle();
    testsupport::ConsoleCapture capture;
    writer.start({zone});
    std::string error;
    check(SataDriver::instance().pullDisk(slotOfDisk(ld), error), error);
    awaitRebuilds(1);
    const uint32_t writes = writer.stop();
    const std::string text = testsupport::untimed(capture.text());
    check(writes > 0, "the host wrote during the rebuild");

    const std::string n = std::to_string(ld);
    const std::string z = std::to_string(zone);
    const std::vector<std::string> inOrder = {"LogicalDisk " + n + " has been removed, rebuilding initiated\n",
                                              "LayoutManager starting LEDS flashing\n",
                                              "Zone " + z + " is degraded - patching (Userdata phase)\n",
                                              "Patching of Zone " + z + " complete in ",
                                              "LayoutManager stopping LEDS from flashing\n", "Rebuilding completed in "};
    size_t at = 0;
    for (const std::string& line : inOrder) {
        at = text.find(line, at);
        check(at != std::string::npos, "in order: " + line + "\n" + text);
    }
    check(!has(text, "Performing re-layout of Zone " + z), "patched, not relaid out:\n" + text);
    // Dual: zone 0's upgrade may come first and announce the call.
    check(testsupport::postedToEventLog(dual ? std::string("LM: Relayout initiated as Zone ")
                                             : "LM: Relayout initiated as Zone " + z + " uses a missing disk") &&
              testsupport::postedToEventLog("LM: Degraded relayout finished"),
          "the repair logged:\n" + text);
    check(rawEntry(zone).GetRedundancy() == before.GetRedundancy(), "the zone keeps its type");
    // The removal posts a start, the repair its own start and its end.
    checkStartedThenEnded(layouttest::postedRebuildEvents());
    checkRepairedWithout(ld, {zone});
    writer.verify("after the rebuild");
    std::_Exit(0);
}

// A mirror that stays a mirror: nothing relays it out once it is whole.
uint32_t mirrorOnlyZone()
{
    const uint32_t zone = newZone(Entry::Mirrored);
    Entry e = rawEntry(zone);
    e.SetFlag(Entry::MirrorOnly, true);
    zonedatatest::replaceZone(zone, e);
    return zone;
}

// The disk comes back while the first patch waits: the zones not written
// since its last flush are resynced onto it, the one written meanwhile is patched.
void childPutBackDuringTheRebuild()
{
    boot(5);
    std::vector<uint32_t> all;
    for (int i = 0; i < 3; ++i)
        all.push_back(mirrorOnlyZone());
    // A disk under two or more of them, beside zone 0; those zones in order.
    uint16_t ld = 24;
    std::vector<uint32_t> zones;
    for (uint16_t d : loadedDisks()) {
        std::vector<uint32_t> on;
        for (uint32_t z : all)
            if (rawEntry(z).UsesDisk(d))
                on.push_back(z);
        if (on.size() >= 2 && !rawEntry(0).UsesDisk(d)) {
            ld = d;
            zones = on;
            break;
        }
    }
    check(ld != 24, "a disk under two zones beside zone 0");
    Writer writer;
    for (uint32_t z : all)
        writer.write(z, 2 * kChunk, z);
    settle();
    taskDelay(2 * sysClkRateGet());
    DiskPackManager::GetInstance()->flushDisks();
    const uint16_t slot = slotOfDisk(ld);

    testsupport::ConsoleCapture capture;
    // Each rebuilt chunk takes the patch lock: the first patch (of the
    // highest zone) waits here.
    lm()->rLMUpdateLock.Lock();
    std::string error;
    check(SataDriver::instance().pullDisk(slot, error), error);
    check(testsupport::waitUntil([] { return lm()->patchInProgress(); }, 300), "a patch started");
    writer.write(zones.front(), 7 * kChunk, 77);
    check(SataDriver::instance().insertDisk(slot, error), error);
    check(testsupport::waitUntil(
              [&] { return testsupport::postedToEventLog("SM: add physical disk " + std::to_string(slot)); }, 300),
          "the disk came back");
    lm()->rLMUpdateLock.LockRelease();
    awaitRebuilds(1);
    const std::string text = testsupport::untimed(capture.text());

    for (size_t i = 1; i < zones.size(); ++i)
        check(has(text, "Zone " + std::to_string(zones[i]) + " is degraded - doing fast resync\n"),
              "zone " + std::to_string(zones[i]) + " resynced:\n" + text);
    const std::string written = std::to_string(zones.front());
    check(has(text, "Zone " + written + " is degraded - patching (") &&
              has(text, "Patching of Zone " + written + " complete in ") &&
              !has(text, "Zone " + written + " is degraded - doing fast resync"),
          "the zone written meanwhile patched:\n" + text);
    check(testsupport::postedCount("LM: " + std::to_string(zones.size() - 1) +
                                   " Zones were repaired using fast resync") == 1,
          "the resyncs logged");
    checkRepairedWithout(ld, zones);
    writer.verify("after the return");
    std::_Exit(0);
}

// One disk, then a second and a third: the self-mirrored zone becomes a
// mirror, the mirror a three-disk stripe, the data stays.
void childGrowFromOneDisk()
{
    boot(1);
    const uint32_t zone = newZone(Entry::SelfMirrored);
    Writer writer;
    for (uint32_t i = 0; i < 6; ++i)
        writer.write(zone, i * 11 * kChunk, i);
    settle();
    const std::string name = std::to_string(zone);
    const struct Step
    {
        unsigned slot;
        const char* line;
        Entry::RedundancyType after;
    } steps[] = {{1, " is self-mirrored - rebuilding\n", Entry::Mirrored}, {2, " is inefficient - rebuilding\n", Entry::HStripe3}};
    size_t rebuilds = 0;
    for (const Step& s : steps) {
        testsupport::ConsoleCapture capture;
        std::string error;
        check(SataDriver::instance().createDisk(s.slot, 2 * kDiskBytes, error), error);
        awaitRebuilds(++rebuilds);
        const std::string text = testsupport::untimed(capture.text());
        check(has(text, "Zone " + name + s.line), "zone " + name + s.line + text);
        check(rawEntry(zone).GetRedundancy() == s.after, "the zone's new type: " + std::to_string(s.after));
        writer.verify("after disk " + std::to_string(s.slot));
    }
    check(testsupport::postedToEventLog("LM: SelfMirrored relayout finished"), "the self-mirrored relayout logged");
    std::_Exit(0);
}

// Red from the start: the scan ends at once and deletes no disk; only the
// recounted figures conclude red.
void childRedCapacity()
{
    boot(3);
    stopRepairThread();
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    const uint16_t ld = loadedDisks().back();
    std::string error;
    check(SataDriver::instance().pullDisk(slotOfDisk(ld), error), error);
    check(testsupport::waitUntil([&] { return !missingDisks().empty(); }, 300), "the disk left");
    // The removal's own start of the flashing comes from the system manager's
    // thread, some time after the disk left.
    check(testsupport::waitUntil(
              [] {
                  const std::vector<unsigned long> seen = rebuildEvents();
                  return std::find(seen.begin(), seen.end(), 0x8000ul) != seen.end();
              },
              600),
          "the removal's rebuild start posted");
    layouttest::drainRebuildEvents();

    dud->setFixedCounts(100, 100, 0);
    check(lm()->CapacityIsRed(), "red on fixed counts");
    {
        testsupport::ConsoleCapture capture;
        lm()->RebuildDegraded();
        const std::string text = capture.text();
        check(!has(text, "is degraded") && !has(text, "LEDS"), "nothing repaired:\n" + text);
    }
    // The event thread may lag a fast clock: collect until the end is seen.
    std::vector<unsigned long> ended;
    check(testsupport::waitUntil(
              [&] {
                  for (unsigned long e : rebuildEvents())
                      ended.push_back(e);
                  return !ended.empty();
              },
              600),
          "the end posted");
    std::string seen;
    for (unsigned long e : ended)
        seen += " " + std::to_string(e);
    check(ended == std::vector<unsigned long>{0x7FFF}, "only the end posted:" + seen);
    check(missingDisks() == std::vector<uint16_t>{ld}, "the missing disk kept");

    // The cached counts say red, the recount does not.
    dud->clearFixedCounts();
    check(!lm()->CapacityIsRed(), "a recount clears red");
    std::_Exit(0);
}

// The self-test that pulls each disk of a zone of every single-parity type
// in turn: on five disks only the seven-column type cannot be made.
void childRelayoutTestOnFiveDisks()
{
    boot(5);
    ZoneManager::SelfTestSettings& st = ZoneManager::selfTestSettings();
    st.powerOnPacingMs = 50;
    st.layoutPollMs = 10;
    st.patternBytes = 4u << 20;
    // A returning disk rejoins after the hot-plug debounce and its load
    // (about 9 s; past 30 s on a machine loaded twice over); a pulled one
    // leaves the pack a moment after its power goes (over 3 s loaded), and a
    // zone freed before that writes its table to the missing disk and fails.
    st.powerOnSettleMs = 60000;
    st.powerOffSettleMs = 30000;
    std::string out;
    testsupport::ConsoleCapture capture;
    const int rc = testsupport::runConsoleLine("testRelayoutSR", &out);
    // The self-test's own steps, shown when a verdict is not the one expected.
    const std::string shown = capture.text() + out;
    check(rc == -1, "the test fails: " + shown);
    for (const char* type : {"Mirrored", "HStripe3", "HStripe5"})
        check(!has(out, std::string("Relayout test for RedundancyType ") + type + " FAILED"), type + ("\n" + shown));
    check(has(out, "Relayout test for RedundancyType HStripe7 FAILED"), "seven disks:\n" + shown);
    std::_Exit(0);
}

class RebuildTest : public packtest::SharedRootTest
{
protected:
    explicit RebuildTest(std::vector<unsigned> slots = {0u, 1u, 2u, 3u, 4u})
        : SharedRootTest(kRootVariable, "rebuild"), m_slots(std::move(slots))
    {
    }
    void SetUp() override
    {
        SharedRootTest::SetUp();
        for (unsigned s : m_slots)
            createImages({s}, m_slots.size() == 1 ? 2 * kDiskBytes : kDiskBytes);
    }
    std::vector<unsigned> m_slots;
};

class RebuildThreeDiskTest : public RebuildTest
{
protected:
    RebuildThreeDiskTest() : RebuildTest({0u, 1u, 2u}) {}
};

class RebuildOneDiskTest : public RebuildTest
{
protected:
    RebuildOneDiskTest() : RebuildTest({0u}) {}
};

}  // namespace

TEST(RebuildDuration, TheFirstNonZeroUnitIsPrinted)
{
    const struct
    {
        uint64_t microseconds;
        const char* text;
    } cases[] = {
        {0, "0us"},
        {59'000'000, "59Secs"},
        {90'000'000, "1Mins"},
        {(2 * 3600 + 10 * 60) * 1'000'000ull, "2Hrs"},
        {3 * 86'400'000'000ull + 5, "3Days"},
        {1500, "1ms"},
        {7, "7us"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LayoutManager::DurationText(c.microseconds), c.text) << c.microseconds;
}

TEST(RebuildDeparture, WithoutAPackOnlyTheLineIsPrinted)
{
    SystemManager* sm = SystemManager::GetInstance();
    const bool was = sm->packLoaded.load();
    sm->packLoaded.store(false);
    const uint32_t posts = DiskUtilizationDaemon::GetInstance()->capacityPosts();
    const size_t logged = testsupport::postedCount("LM: rebuild");
    testsupport::ConsoleCapture capture;
    unsigned short ld = 3;
    LayoutManager::GetInstance()->LogicalDiskRemoved(ld);
    LayoutManager::GetInstance()->LogicalDiskAdded(ld);
    const std::string text = testsupport::untimed(capture.text());
    sm->packLoaded.store(was);
    EXPECT_EQ(text, "LogicalDisk 3 has been removed but Diskpack not yet loaded - not rebuilding\n"
                    "LogicalDisk 3 has been added but Diskpack not yet loaded - not rebuilding\n");
    EXPECT_EQ(DiskUtilizationDaemon::GetInstance()->capacityPosts(), posts);
    EXPECT_EQ(testsupport::postedCount("LM: rebuild"), logged);
}

TEST_F(RebuildThreeDiskTest, AKickOnAHealthyPackChangesNothing)
{
    EXPECT_EXIT(childKickOnAHealthyPack(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RebuildTest, ADiskPulledUnderAWriterIsPatchedOutOfEveryZone)
{
    EXPECT_EXIT(childPullUnderAWriter(false), ::testing::ExitedWithCode(0), "");
}

TEST_F(RebuildTest, ADiskPulledUnderAWriterIsPatchedOutOfEveryDualRedundantZone)
{
    EXPECT_EXIT(childPullUnderAWriter(true), ::testing::ExitedWithCode(0), "");
}

TEST_F(RebuildTest, ADiskPutBackDuringTheRebuildResyncsTheZonesNotWrittenMeanwhile)
{
    EXPECT_EXIT(childPutBackDuringTheRebuild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RebuildOneDiskTest, APackGrowsFromOneDiskToThreeWithItsDataUnchanged)
{
    EXPECT_EXIT(childGrowFromOneDisk(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RebuildThreeDiskTest, RedCapacityStopsTheDegradedScanBeforeItsFirstPass)
{
    EXPECT_EXIT(childRedCapacity(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RebuildTest, TheRelayoutSelfTestFailsOnlyTheTypeFiveDisksCannotHold)
{
    EXPECT_EXIT(childRelayoutTestOnFiveDisks(), ::testing::ExitedWithCode(0), "");
}
