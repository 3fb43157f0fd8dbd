// The relayout and rebalance policies: the priority rule, the imbalance and
// red-capacity tests on their own, the efficiency check of single zones on a
// five-disk pack, the flagged scan that runs once, the full-disk census and
// candidate, the efficiency scan meeting a degraded zone, the rebalance that
// stops when a relayout changes nothing, and a pack grown from one disk to
// three, whose zones go from self-mirrored to mirrored to a three-disk stripe.
// The scans are called straight, without the repair thread's rebuild.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zone/LayoutTestSupport.h"
#include "zone/RegionTestSupport.h"
#include "zone/ZoneDataSupport.h"
#include "zone/ZoneDataTestSupport.h"
#include "zone/ZoneTestSupport.h"
#include "include/DrivePackInfo.h"
#include "sim/SataDriver.h"
#include "system/DiskUtilizationDaemon.h"
#include "support/ConsoleText.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "zone/DiskSelection.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonetest;
using layouttest::noteRebuild;
using layouttest::readZone;
using layouttest::rebuildEvents;
using layouttest::writeZone;

namespace {

using Bytes = std::vector<uint8_t>;

LayoutManager* lm() { return LayoutManager::GetInstance(); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A loaded pack whose only layout-manager thread is the copy thread: the
// scans run on the test's thread, and no request starts a rebuild beside them.
void bootForScans()
{
    bootLoaded(true);
    settle();
    lm()->Shutdown();
    check(lm()->CreateLMCopyThreads() == StatusCode::Success, "the copy thread");
    lm()->clearRestart();
    EventManager::GetInstance()->AddHandlerStart(eRebuild, nullptr, &noteRebuild);
}

// An entry in use whose columns lie on the given disks (0, 1, 2 ... unless
// named), over region numbers no disk has: it is only looked at.
Entry syntheticEntry(Entry::RedundancyType type, uint32_t flags, uint32_t regionBase,
                     const std::vector<uint16_t>& columnDisks = {})
{
    Entry e;
    e.Redundancy = type;
    e.Flags = Entry::InUse | Entry::InitializationComplete | flags;
    uint32_t columns = 0, perColumn = 0;
    check(ZoneManager::ZoneLayout(type, ZoneManager::RegionsPerCopy(), columns, perColumn), "a layout");
    for (uint32_t i = 0; i < columns * perColumn; ++i) {
        const uint32_t column = i / perColumn;
        e.LogicalDisk[i] = static_cast<uint16_t>(column < columnDisks.size() ? columnDisks[column] : column);
        e.RegionNumber[i] = regionBase + i;
    }
    return e;
}

// Allocates regions of ld until it has `free` left.
void leaveFree(uint16_t ld, uint32_t free)
{
    const uint32_t now = freeCount(ld);
    check(now >= free, "disk " + std::to_string(ld) + " has " + std::to_string(now));
    if (now > free)
        allocateCommitted(ld, static_cast<uint16_t>(now - free));
}

// ---- one zone's efficiency check, five disks ----

void childCheckZone()
{
    bootForScans();
    struct Case
    {
        const char* name;
        Entry::RedundancyType type;
        uint32_t flags;
        bool dual;
        bool relayout;
        const char* line;  // the reason printed, "" for none
    };
    const Case cases[] = {
        {"a mirrored zone on five disks", Entry::Mirrored, 0, false, true, "Better Zone type available"},
        {"a five-disk stripe", Entry::HStripe5, 0, false, false, ""},
        {"a mirror-only stripe", Entry::HStripe5, Entry::MirrorOnly, false, true, "MirrorOnly Zone currently Striped"},
        {"a mirror-only mirror", Entry::Mirrored, Entry::MirrorOnly, false, false, ""},
        // Nothing better than Mirrored for a mirror-only zone, and still the
        // third copy goes without dual redundancy.
        {"a mirror-only three-way mirror", Entry::Mirrored3, Entry::MirrorOnly | Entry::Metadata, false, true,
         "DualRedundant Zone needs downgrading"},
        {"a mirror-only metadata mirror", Entry::Mirrored, Entry::MirrorOnly | Entry::Metadata, false, false, ""},
        {"a dual-parity stripe without dual redundancy", Entry::DRStripe5, 0, false, true,
         "DualRedundant Zone needs downgrading"},
        {"a single-parity stripe with dual redundancy", Entry::HStripe5, 0, true, true, "Better Zone type available"},
        {"a dual-parity stripe with dual redundancy", Entry::DRStripe5, 0, true, false, ""},
        {"a mirror-only three-way mirror with dual redundancy", Entry::Mirrored3, Entry::MirrorOnly, true, false, ""},
    };
    uint32_t base = 5000;
    for (const Case& c : cases) {
        zm()->setDualRedundancyOption(c.dual);
        const uint32_t zone = zonedatatest::enterZone(syntheticEntry(c.type, c.flags, base += 100));
        bool relayout = !c.relayout;
        testsupport::ConsoleCapture capture;
        const StatusCode sc = lm()->CheckZoneForRelayout(zone, relayout);
        const std::string text = capture.text();
        check(sc == StatusCode::Success, std::string(c.name) + ": " + sc.Dump());
        check(relayout == c.relayout, std::string(c.name) + ": relayout " + (relayout ? "asked" : "not asked"));
        if (*c.line != '\0')
            check(has(text, std::string("CheckZoneForRelayout: ") + c.line + "\n"), std::string(c.name) + ":\n" + text);
        else
            check(!has(text, "CheckZoneForRelayout:"), std::string(c.name) + " gives no reason:\n" + text);
    }
    zm()->setDualRedundancyOption(false);

    // Zones that are no candidates at all.
    const uint32_t free = zonedatatest::enterZone(syntheticEntry(Entry::Mirrored, 0, base += 100));
    {
        Entry e = rawEntry(free);
        e.SetFlag(Entry::InUse, false);
        zonedatatest::replaceZone(free, e);
    }
    for (unsigned long zone : {1ul, static_cast<unsigned long>(free), 1000000ul}) {
        bool relayout = true;
        check(lm()->CheckZoneForRelayout(zone, relayout) == StatusCode::Success && !relayout,
              "zone " + std::to_string(zone) + " is not looked at");
    }
    std::_Exit(0);
}

// ---- the full-disk scan, three disks ----

void childDiskFull()
{
    bootForScans();
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 3, "three disks");
    const auto scan = [](bool expected, std::string& console) {
        std::ostringstream os;
        testsupport::ConsoleCapture capture;
        check(lm()->RelayoutDiskFull(os) == expected, std::string("the scan's result ") + (expected ? "true" : "false"));
        console = capture.text();
        return os.str();
    };
    std::string console;
    // A fresh pack already holds as many zones as it could.
    std::string text = scan(false, console);
    check(text == "Starting DiskFull relayout scan\nDiskFull relayout aborted - already at optimal Zone layout\n",
          "optimal:\n" + text);

    // Regions in use outside zones, but every disk with room.
    for (uint16_t ld : lds)
        allocateCommitted(ld, 40);
    text = scan(false, console);
    check(text == "Starting DiskFull relayout scan\nNo full disks detected, aborting RelayoutDiskFull\n",
          "no full disk:\n" + text);

    // 48 free regions make a full disk that does not score; 40 score.
    leaveFree(lds[0], 48);
    leaveFree(lds[1], 40);
    leaveFree(lds[2], 40);
    // On all three, but the disk with 48 does not add to its score.
    const uint32_t onAll = zonedatatest::enterZone(syntheticEntry(Entry::Mirrored3, 0, 8900, lds));
    const uint32_t twoFull = zonedatatest::enterZone(syntheticEntry(Entry::Mirrored, 0, 9000, {lds[1], lds[2]}));
    zonedatatest::enterZone(syntheticEntry(Entry::Mirrored, 0, 9100, {lds[0], lds[2]}));
    const uint32_t alsoTwo = zonedatatest::enterZone(syntheticEntry(Entry::Mirrored, 0, 9200, {lds[2], lds[1]}));
    zonedatatest::enterZone(syntheticEntry(Entry::HStripe3, 0, 9300, lds));
    // The chosen zone's relayout ends before its copy: ZoneOne's entry cannot be written.
    check(zonedatatest::failNextEntryWrite(), "entry writes fail");
    text = scan(true, console);
    for (unsigned n = 1; n <= 3; ++n)
        check(has(text, "LogicalDisk " + std::to_string(lds[n - 1]) + " is full, fullDisk count is now " +
                            std::to_string(n) + "\n"),
              "census:\n" + text);
    // Equal scores: the higher zone number, met first, stays the candidate.
    const std::string best = "Zone " + std::to_string(alsoTwo) + " is best candidate so far, using 2 full disks\n";
    check(has(text, best) && text.find("is best candidate") == text.rfind("is best candidate"),
          "one candidate:\n" + text);
    check(!has(text, "Zone " + std::to_string(twoFull) + " is best") &&
              !has(text, "Zone " + std::to_string(onAll) + " is best"),
          "not the lower zones:\n" + text);
    check(has(console, "Zone " + std::to_string(alsoTwo) + " is inefficient and uses 2 full disks - rebuilding\n"),
          "relaid out:\n" + console);
    check(has(console, "ZoneOne entry update failed"), "the relayout began:\n" + console);
    std::_Exit(0);
}

// ---- a degraded zone in the efficiency scan ----

// Red capacity and a degraded zone: the scan gives way to the repairs with a
// restart. Below red the zone is only checked.
void childDegradedZone()
{
    bootForScans();
    check(loadedDisks().size() == 2, "two disks");
    std::string error;
    check(SataDriver::instance().pullDisk(1, error), error);
    check(testsupport::waitUntil([] { return testsupport::postedToEventLog("SM: remove physical disk 1 "); }, 300),
          "the disk left");
    // The removal's own rebuild runs these scans too: it is over before the cases.
    check(lm()->waitRepairIdle(900), "the removal's rebuild over");
    uint32_t zero = 0;
    {
        IOTracker t(IOTracker::READ_ONLY);
        check(zm()->IsDegraded(zero, t), "zone 0 is degraded");
    }
    struct Case
    {
        unsigned long potential, allocated, free;
        bool red;
    };
    const Case cases[] = {{100, 50, 40, false}, {100, 100, 0, true}};
    for (const Case& c : cases) {
        DiskUtilizationDaemon::GetInstance()->setFixedCounts(c.potential, c.allocated, c.free);
        // A request queued meanwhile by the removal's later notices also sets
        // the restart flag: a scan that set it itself sets it on every try.
        bool restart = true;
        for (int attempt = 0; attempt < 3 && restart != c.red; ++attempt) {
            check(lm()->waitRepairIdle(900), "the layout manager idle");
            lm()->clearRestart();
            std::ostringstream os;
            testsupport::ConsoleCapture capture;
            check(!lm()->RelayoutEfficiency(os), "nothing relaid out");
            const std::string text = capture.text();
            const std::string why = c.red ? "red:\n" : "below red:\n";
            check(has(text, "Efficiency Relayout loop aborting since degraded Zone 0 found\n") == c.red, why + text);
            restart = lm()->restartRequested();
        }
        check(restart == c.red, std::string(c.red ? "red" : "below red") + ": the restart flag");
    }
    std::_Exit(0);
}

// ---- the flagged scan ----

// Only the flagged zone is relaid out (here its relayout ends early, as
// ZoneOne's entry cannot be written); zone 1 is never looked at.
void childFlaggedZone()
{
    bootForScans();
    // The load's rebuild ran the process's one flagged scan.
    LayoutManager::s_flaggedScanDone.store(0);
    zonedatatest::enterZone(syntheticEntry(Entry::Mirrored, 0, 9000));
    const uint32_t flagged = zonedatatest::enterZone(syntheticEntry(Entry::Mirrored, Entry::RelayoutNeeded, 9100));
    zonedatatest::enterZone(syntheticEntry(Entry::Mirrored, 0, 9200));
    check(zonedatatest::failNextEntryWrite(), "entry writes fail");
    std::ostringstream os;
    testsupport::ConsoleCapture capture;
    lm()->RelayoutFlagged(os);
    const std::string text = capture.text();
    check(os.str() == "Starting flagged zone scan\n", "the scan:\n" + os.str());
    check(has(text, "ZoneOne entry update failed"), "zone " + std::to_string(flagged) + " relaid out:\n" + text);
    check(!has(text, "Performing re-layout"), "no other zone:\n" + text);
    std::_Exit(0);
}

void childFlaggedOnce()
{
    std::ostringstream first, second;
    lm()->RelayoutFlagged(first);
    lm()->RelayoutFlagged(second);
    check(first.str() == "Starting flagged zone scan\n", "the first scan:\n" + first.str());
    check(second.str().empty(), "no second scan:\n" + second.str());
    std::_Exit(0);
}

// A restart request ends the scan, which still counts as the one scan.
void childFlaggedRestart()
{
    lm()->m_restart.store(1);
    std::ostringstream first, second;
    lm()->RelayoutFlagged(first);
    lm()->clearRestart();
    lm()->RelayoutFlagged(second);
    check(second.str().empty(), "no second scan:\n" + second.str());
    std::_Exit(0);
}

// ---- the rebalance ----

// The pack's second disk has far fewer free regions than the first, and a
// zone lies only on it. A relayout that cannot run (another is in progress)
// leaves the zone as it was: the rebalance stops instead of choosing it for
// ever.
void childRebalanceStops()
{
    bootForScans();
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 2, "two disks");
    allocateCommitted(lds[1], 100);
    Entry e = syntheticEntry(Entry::Mirrored, 0, 9000);
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i)
        e.LogicalDisk[i] = lds[1];
    const uint32_t zone = zonedatatest::enterZone(e);
    const Entry before = rawEntry(zone);

    lm()->setRelayoutInProgress(true);
    testsupport::ConsoleCapture capture;
    lm()->RebalanceDisks();
    const std::string text = capture.text();
    lm()->setRelayoutInProgress(false);
    check(has(text, "Rebalancing free Regions between disks\n"), "the rebalance began:\n" + text);
    check(rawEntry(zone) == before, "the zone is unchanged");

    // As many free regions on each disk: nothing is said.
    const uint32_t excess = freeCount(lds[0]) - freeCount(lds[1]);
    allocateCommitted(lds[0], static_cast<uint16_t>(excess));
    check(freeCount(lds[0]) == freeCount(lds[1]), "balanced");
    testsupport::ConsoleCapture quiet;
    lm()->RebalanceDisks();
    const std::string none = quiet.text();
    check(!has(none, "Rebalancing"), "no rebalance:\n" + none);
    std::_Exit(0);
}

// ---- one disk, then two, then three ----

constexpr uint64_t kGrowDiskBytes = 16ull << 30;

void addDisk(unsigned slot)
{
    std::string error;
    check(SataDriver::instance().createDisk(slot, kGrowDiskBytes, error), error);
    const std::string added = "SM: add physical disk " + std::to_string(slot) + " ";
    check(testsupport::waitUntil([&] { return testsupport::postedToEventLog(added); }, 300), "disk joined");
    settle();
    // The request the arrival made finds no repair thread; its restart flag
    // would stop the scan at once.
    lm()->clearRestart();
}

Entry::RedundancyType typeOf(uint32_t zone) { return rawEntry(zone).GetRedundancy(); }

void childGrow()
{
    bootForScans();
    check(loadedDisks().size() == 1, "one disk");
    uint32_t zone = 0;
    {
        IOTracker t(IOTracker::RW);
        const StatusCode sc = zm()->AllocateZone(zone, t);
        check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "a zone: " + sc.Dump());
    }
    check(typeOf(0) == Entry::SelfMirrored && typeOf(zone) == Entry::SelfMirrored, "self-mirrored zones");
    const uint32_t rs = SystemDrivePackInfo.GetRegionSize();
    std::map<uint32_t, Bytes> model;
    uint32_t seed = 7;
    for (uint32_t off : {0u, rs - 8192, 11 * rs + 4096, SystemDrivePackInfo.GetZoneSize() - 65536}) {
        model[off] = zonedata::pattern(65536, ++seed);
        writeZone(zone, off, model[off]);
    }
    const auto dataKept = [&](const std::string& when) {
        for (const auto& [off, bytes] : model)
            check(readZone(zone, off, static_cast<uint32_t>(bytes.size())) == bytes,
                  when + ": the bytes at " + std::to_string(off));
    };

    // One disk allows nothing better, and nothing is announced.
    {
        testsupport::ConsoleCapture capture;
        lm()->RelayoutSelfMirrored();
        const std::string text = capture.text();
        check(!has(text, "self-mirrored"), "one disk:\n" + text);
        check(rebuildEvents().empty(), "no event on one disk");
    }

    addDisk(1);
    {
        testsupport::ConsoleCapture capture;
        lm()->RelayoutSelfMirrored();
        const std::string text = capture.text();
        for (const std::string& line :
             {std::string("Zone 0 is self-mirrored - rebuilding\n"),
              "Zone " + std::to_string(zone) + " is self-mirrored - rebuilding\n",
              std::string("LayoutManager starting LEDS flashing\n"),
              std::string("LayoutManager stopping LEDS from flashing\n")})
            check(has(text, line), "printed " + line + text);
        check(typeOf(0) == Entry::Mirrored && typeOf(zone) == Entry::Mirrored, "both zones mirrored");
        check(testsupport::postedToEventLog("LM: Relayout initiated as Zone 0 is SelfMirrored"), "begin logged");
        check(testsupport::postedToEventLog("LM: SelfMirrored relayout finished"), "end logged");
        check(layouttest::postedRebuildEvents() == std::vector<unsigned long>{0x8000, 0x7FFF}, "started and ended");
        dataKept("mirrored");
    }
    // Nothing left to do: still the end of a rebuild, and nothing more.
    {
        testsupport::ConsoleCapture capture;
        lm()->RelayoutSelfMirrored();
        const std::string text = capture.text();
        check(!has(text, "self-mirrored") && !has(text, "LEDS"), "nothing to do:\n" + text);
        check(layouttest::postedRebuildEvents() == std::vector<unsigned long>{0x7FFF}, "ended only");
    }

    addDisk(2);
    {
        std::ostringstream os;
        testsupport::ConsoleCapture capture;
        const bool relaid = lm()->RelayoutEfficiency(os);
        const std::string text = capture.text();
        check(relaid, "a zone relaid out");
        check(os.str() == "Starting efficiency scan\n", "the scan's own line:\n" + os.str());
        check(has(text, "Zone " + std::to_string(zone) + " is inefficient - rebuilding\n"), "printed:\n" + text);
        check(!has(text, "Zone 0 is inefficient"), "metadata stays mirrored:\n" + text);
        check(typeOf(zone) == Entry::HStripe3 && typeOf(0) == Entry::Mirrored, "a three-disk stripe");
        dataKept("striped");
    }
    std::_Exit(0);
}

class LayoutPolicyTest : public packtest::SharedRootTest
{
protected:
    LayoutPolicyTest() : SharedRootTest(kRootVariable, "lmpolicy") {}
    void disks(std::initializer_list<unsigned> slots, uint64_t bytes = kDiskBytes) { createImages(slots, bytes); }
};

}  // namespace

TEST(LayoutPolicy, ThePriorityRisesWithTheShareOfZonesNeitherAllocatedNorFree)
{
    struct Case
    {
        bool read;
        unsigned long physicalFree, allocated, potential;
        unsigned int priority;
    };
    const Case cases[] = {
        // Counts that cannot be read, or few free zones: the highest priority.
        {false, 21, 100, 122, 4},
        {true, 20, 100, 122, 4},
        {true, 20, 0, 1000, 4},
        {true, 0, 0, 0, 4},
        // More free and allocated than potential.
        {true, 21, 102, 122, 1},
        // L = (P - (F + A)) * 100 / P.
        {true, 21, 101, 122, 1},  // L 0 (F + A = P)
        {true, 21, 100, 122, 1},  // L 0
        {true, 21, 100, 124, 2},  // L 2
        {true, 21, 100, 126, 3},  // L 3
        {true, 21, 100, 127, 4},  // L 4
        {true, 21, 100, 128, 4},  // L 5
        {true, 21, 100, 130, 4},  // L 6
        {true, 21, 0, 10000, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LayoutManager::RelayoutPriorityRule(c.read, c.physicalFree, c.allocated, c.potential), c.priority)
            << (c.read ? "" : "unread ") << "F " << c.physicalFree << " A " << c.allocated << " P " << c.potential;
}

TEST(LayoutPolicy, TheDisksAreImbalancedWhenOneHoldsMoreThanHalfOfAllFreeRegions)
{
    struct Case
    {
        std::vector<uint64_t> free;  // most free first
        uint64_t leastAvailable;
        bool imbalanced;
    };
    const Case cases[] = {
        {{100, 90}, 114, true},   // 100 > 190 / 2
        {{95, 95}, 119, false},   // 95 is not above 95
        {{100, 90}, 113, false},  // fewer than 24 regions in use on the least free disk
        {{61, 36}, 60, true},     // 97 free in all
        {{60, 36}, 60, false},    // 96 are not enough
        {{100, 50, 40}, 64, true},
        {{90, 60, 40}, 64, false},
        {{500}, 600, false},      // one disk
        {{}, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<FreeRegions> disks;
        uint16_t ld = 0;
        for (uint64_t n : c.free)
            disks.push_back(FreeRegions{ld++, n});
        EXPECT_EQ(LayoutManager::DisksImbalanced(disks, c.leastAvailable), c.imbalanced)
            << ::testing::PrintToString(c.free) << " available " << c.leastAvailable;
    }
}

TEST(LayoutPolicy, CapacityIsRedWhenTheAllocatedZonesReachThePotentialOnesAndTheWatermark)
{
    struct Case
    {
        uint32_t potential, allocated, watermark;
        bool red;
    };
    const Case cases[] = {
        {100, 100, 9500, true},
        {100, 150, 9500, true},
        {100, 99, 9500, false},
        {100, 99, 0, false},       // allocated below potential is never red
        {100, 150, 20000, false},  // 150 % is below a 200 % watermark
        {100, 200, 20000, true},
        // No potential zones: the share is 0.
        {0, 0, 9500, false},
        {0, 5, 9500, false},
        {0, 0, 99, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LayoutManager::RedCapacityTest(c.potential, c.allocated, c.watermark), c.red)
            << "P " << c.potential << " A " << c.allocated << " W " << c.watermark;
}

TEST(LayoutPolicy, TheFlaggedScanRunsOncePerProcess)
{
    EXPECT_EXIT(childFlaggedOnce(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childFlaggedRestart(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutPolicyTest, TheFlaggedScanRelaysOutOnlyTheFlaggedZones)
{
    disks({0, 1, 2});
    EXPECT_EXIT(childFlaggedZone(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutPolicyTest, TheFullDiskScanRelaysOutTheZoneOnMostFullDisks)
{
    disks({0, 1, 2}, 8ull << 30);
    EXPECT_EXIT(childDiskFull(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutPolicyTest, AZoneIsRelaidOutForABetterTypeAStripedMirrorOnlyZoneOrAThirdCopyNotWanted)
{
    disks({0, 1, 2, 3, 4});
    EXPECT_EXIT(childCheckZone(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutPolicyTest, ADegradedZoneEndsTheEfficiencyScanWithARestartWhenCapacityIsRed)
{
    disks({0, 1});
    EXPECT_EXIT(childDegradedZone(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutPolicyTest, TheRebalanceStopsWhenARelayoutLeftTheZoneAsItWas)
{
    disks({0, 1}, 8ull << 30);
    EXPECT_EXIT(childRebalanceStops(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutPolicyTest, APackGrownFromOneDiskToThreeGoesFromSelfMirroredToMirroredToAStripe)
{
    disks({0}, kGrowDiskBytes);
    EXPECT_EXIT(childGrow(), ::testing::ExitedWithCode(0), "");
}
