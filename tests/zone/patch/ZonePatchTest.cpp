// The patch of a zone that lost one of five disks: the slots on that disk
// get new regions on one disk the zone does not use, rebuilt in ZoneOne
// while the host keeps writing, and the entries are exchanged; zones that
// cannot be patched are relaid out, and a restart request empties ZoneOne
// without a relayout. The pack's regions are used as shorter ones (two MiB
// and a part), so whole zones are rebuilt in moments.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PatchTestSupport.h"
#include "zone/RegionTestSupport.h"
#include "zone/ZoneDataSupport.h"
#include "zone/ZoneGeometry.h"
#include "zone/ZoneHostWriter.h"
#include "zone/ZoneTestSupport.h"
#include "include/DrivePackInfo.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonedata;
using namespace patchtest;
using namespace zonewriter;

namespace {

// Five disks, the shorter regions, and no repair thread until the test
// has pulled its disk (the thread would rebuild the pack itself).
void boot(bool dual)
{
    bootLoaded(true);
    check(loadedDisks().size() == 5, "five disks");
    lm()->Shutdown();
    lm()->reset();
    zm()->setDualRedundancyOption(dual);
    zm()->setParallelIOsAllowed(true);
    settle();
}

// The copy thread, for the relayouts a patch falls back to.
void startLayoutManager()
{
    lm()->setQuietSeconds(100000);
    check(lm()->Initialize() == StatusCode::Success, "layout manager started");
    lm()->clearRestart();
}

uint32_t zoneOfType(Entry::RedundancyType type)
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = zm()->CreateZoneOfType(type, zone, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "zone of the type: " + sc.Dump());
    return zone;
}

std::set<uint16_t> disksOf(const Entry& e)
{
    std::set<uint16_t> out;
    for (uint32_t i = 0; i < e.GetRegionCount(); ++i)
        out.insert(e.LogicalDisk[i].get());
    return out;
}

// The disk gone from the pack and the system's removal handled: its request
// to the layout manager (dropped while the thread is down) has set the
// restart flag, which is cleared so the patch under test is not stopped.
void pull(uint16_t ld)
{
    lm()->clearRestart();
    powerOff(slotOf(ld));
    awaitRemoval(ld);
    check(waitFor([] { return lm()->restartRequested(); }, 30), "the removal reached the layout manager");
    lm()->clearRestart();
}

bool zoneOneEmpty()
{
    const Entry e = entryOf(1);
    for (uint32_t i = 0; i < Entry::MaxSlots; ++i)
        if (e.RegionNumber[i].get() != 0 || e.LogicalDisk[i].get() != 0)
            return false;
    return true;
}

std::string patchZone(uint32_t zone)
{
    testsupport::ConsoleCapture capture;
    unsigned long z = zone;
    lm()->setPatchInProgress(true);
    lm()->PatchZone(z, false);
    lm()->setPatchInProgress(false);
    return capture.text();
}

struct Case
{
    const char* name;
    Entry::RedundancyType type;
    bool dual;
    uint32_t pulledSlot;  // the region slot whose disk is pulled
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ---- patches ----

void childPatchedUnderHostWrites(const Case& c)
{
    boot(c.dual);
    zonetest::Geometry geometry(24 * kRegion, kRegion);
    const uint32_t zone = zoneOfType(c.type);
    const std::map<uint32_t, Bytes> model = writePatterns(zone);
    const Entry before = entryOf(zone);
    check(before.GetRedundancy() == c.type, std::string(c.name) + ": the type");
    const uint16_t lost = before.LogicalDisk[c.pulledSlot].get();
    const std::set<uint16_t> used = disksOf(before);
    pull(lost);
    startLayoutManager();

    std::string text;
    {
        Writer writer(zone);
        check(waitFor([&] { return writer.writes() > 3; }, 30), "the writer started");
        text = patchZone(zone);
        const uint32_t seen = writer.writes();
        check(waitFor([&] { return writer.writes() > seen; }, 30), "the writer goes on");
        writer.stop();
        writer.checkModel(std::string(c.name) + ": after the patch");
    }
    for (const char* line : {"Patching Zone 2\n", "Patching from Disk:Region\n", "to Disk:Region\n",
                             "Patching of Zone 2 complete in "})
        check(has(text, line), std::string(c.name) + ": printed " + line + "\n" + text);
    for (const char* line : {"Performing re-layout", "aborting", "ZoneUpdate failed", "FreeNonMatchingRegions"})
        check(!has(text, line), std::string(c.name) + ": patched without " + line + ":\n" + text);

    const Entry after = entryOf(zone);
    check(after.GetRedundancy() == c.type && !after.UsesDisk(lost), std::string(c.name) + ": no region on the lost disk");
    std::set<uint16_t> replacements;
    for (uint32_t i = 0; i < before.GetRegionCount(); ++i) {
        if (before.LogicalDisk[i].get() == lost) {
            replacements.insert(after.LogicalDisk[i].get());
            check(after.RegionNumber[i].get() != 0, std::string(c.name) + ": slot placed");
        } else {
            check(after.LogicalDisk[i] == before.LogicalDisk[i] && after.RegionNumber[i] == before.RegionNumber[i],
                  std::string(c.name) + ": slot " + std::to_string(i) + " stays where it was");
        }
    }
    check(replacements.size() == 1 && !used.count(*replacements.begin()),
          std::string(c.name) + ": one disk the zone did not use takes every replaced slot");
    check(zoneOneEmpty() && !lm()->relayoutInProgress() && lm()->zoneUnderRelayout() == 1,
          std::string(c.name) + ": ZoneOne empty, nothing in progress");
    checkPatterns(zone, model, std::string(c.name) + ": after the patch");
    verifyRanges(zone, model, std::string(c.name) + ": after the patch");
    ZoneManager::wholeZoneVerifyBytes() = 24 * kRegion;
    std::string verify;
    check(testsupport::runConsoleLine("verifyRedundancy 2", &verify) == 0 &&
              has(verify, "Zone redundancy check passed"),
          std::string(c.name) + ": the whole zone's redundancy:\n" + verify);
    std::_Exit(0);
}

// ---- zones that are relaid out instead, and a patch stopped by a restart ----

// A zone that does not use the lost disk has nothing to patch, candidates
// one region short of the patch's reserve are no candidates, and a stripe
// over all five disks has no disk left for its replacements: each is relaid
// out.
void childZonesThatAreRelaidOut()
{
    boot(false);
    zonetest::Geometry geometry(24 * kRegion, kRegion);
    const uint32_t wide = zoneOfType(Entry::HStripe5);
    const uint32_t narrow = zoneOfType(Entry::HStripe3);
    const std::map<uint32_t, Bytes> wideModel = writePatterns(wide);
    const std::map<uint32_t, Bytes> narrowModel = writePatterns(narrow);
    const Entry narrowEntry = entryOf(narrow);
    const uint16_t lost = narrowEntry.LogicalDisk[0].get();
    pull(lost);
    startLayoutManager();

    const uint32_t spare = zoneOfType(Entry::Mirrored);
    const std::string noneText = patchZone(spare);
    check(has(noneText, "Zone " + std::to_string(spare) + " is not using a missing disk") &&
              has(noneText, "Performing re-layout of Zone " + std::to_string(spare)),
          "nothing to patch: relaid out:\n" + noneText);

    // Each candidate of the narrow zone keeps 12 + 23 free regions.
    const std::set<uint16_t> used = disksOf(narrowEntry);
    for (uint16_t ld : loadedDisks()) {
        if (used.count(ld))
            continue;
        const uint32_t extra = freeCount(ld) - (12 + 23);
        std::vector<uint32_t> regions(extra);
        IOTracker t(IOTracker::RW);
        check(manager()->AllocateRegions(ld, static_cast<uint16_t>(extra), regions.data(), false, t) ==
                      StatusCode::Success &&
                  t.commit() == StatusCode::Success,
              "candidate filled");
    }
    const std::string shortText = patchZone(narrow);
    check(!has(shortText, "Patching Zone") && has(shortText, "Performing re-layout of Zone " + std::to_string(narrow)),
          "short of the reserve: relaid out:\n" + shortText);
    check(!entryOf(narrow).UsesDisk(lost), "the narrow zone left the lost disk");
    checkPatterns(narrow, narrowModel, "the narrow zone");

    const std::string wideText = patchZone(wide);
    check(!has(wideText, "Patching Zone") && has(wideText, "Performing re-layout of Zone " + std::to_string(wide)),
          "no disk left: relaid out:\n" + wideText);
    check(!entryOf(wide).UsesDisk(lost), "the wide zone left the lost disk");
    checkPatterns(wide, wideModel, "the wide zone");

    check(zoneOneEmpty() && !lm()->relayoutInProgress(), "ZoneOne empty");
    std::_Exit(0);
}

// Another relayout in progress: nothing happens. A restart request during the
// region rebuilds: ZoneOne is emptied, its new regions given back, the zone
// keeps its degraded layout and is not relaid out. A failure after the
// exchange undoes nothing.
void childRestartEmptiesZoneOneWithoutARelayout()
{
    boot(false);
    zonetest::Geometry geometry(24 * kRegion, kRegion);
    const uint32_t zone = zoneOfType(Entry::HStripe3);
    const std::map<uint32_t, Bytes> model = writePatterns(zone);
    const Entry before = entryOf(zone);
    pull(before.LogicalDisk[0].get());
    startLayoutManager();

    lm()->setRelayoutInProgress(true);
    const std::string busy = patchZone(zone);
    lm()->setRelayoutInProgress(false);
    // The pull's own handling may still trace (e.g. "LD #1 CRITICAL"): only the patch must say nothing.
    check(!has(busy, "Zone") && !has(busy, "Patch") && !has(busy, "re-layout") && entryOf(zone) == before,
          "a second layout change says and does nothing:\n" + busy);

    // The regions ZoneOne has that the zone has not: the new ones.
    std::vector<std::pair<uint16_t, uint32_t>> fresh;
    std::thread restart([&] {
        check(waitFor([&] { return lm()->zoneUnderRelayout() == zone; }, 60), "the rebuild started");
        const Entry one = entryOf(1);
        for (uint32_t i = 0; i < before.GetRegionCount(); ++i)
            if (one.RegionNumber[i] != before.RegionNumber[i] || one.LogicalDisk[i] != before.LogicalDisk[i])
                fresh.push_back({one.LogicalDisk[i].get(), one.RegionNumber[i].get()});
        lm()->m_restart.store(1);
    });
    const std::string text = patchZone(zone);
    restart.join();
    lm()->clearRestart();
    check(has(text, "Patching Zone 2\n") && has(text, "PatchRegion failed - aborting patch - "), "stopped:\n" + text);
    check(!has(text, "Performing re-layout") && !has(text, "complete in"), "not relaid out:\n" + text);
    check(entryOf(zone).Matches(before) && zoneOneEmpty() && !lm()->relayoutInProgress(),
          "the zone as it was, ZoneOne empty");
    check(fresh.size() == 12, "a new region for each row: " + std::to_string(fresh.size()));
    for (const auto& [ld, region] : fresh)
        check(!zonetest::allocated(ld, region), "new region " + std::to_string(ld) + ":" + std::to_string(region) +
                                                    " given back");
    checkPatterns(zone, model, "after the stopped patch");

    // The live entry cannot be written after the exchange: nothing is undone
    // and nothing relaid out; ZoneOne keeps what it holds for the next pass.
    // The stopped patch left its zone under relayout (inert with the flag clear).
    lm()->m_zoneUnderRelayout.store(LayoutManager::NoZoneUnderRelayout);
    std::thread arm([&] {
        check(waitFor([&] { return lm()->zoneUnderRelayout() == zone; }, 60), "the second rebuild started");
        // Between two chunks, so the exchange cannot come first.
        lm()->rLMUpdateLock.Lock();
        check(failNextEntryWrite(), "copies 0, 1 and 2 fail");
        lm()->rLMUpdateLock.LockRelease();
    });
    const std::string failed = patchZone(zone);
    arm.join();
    check(has(failed, "Live Zone ZoneUpdate failed - "), "traced:\n" + failed);
    check(!has(failed, "complete in") && !has(failed, "Performing re-layout"), "no completion, no relayout");
    check(!zoneOneEmpty() && !lm()->relayoutInProgress(), "ZoneOne left as it was, the flag clear");
    checkPatterns(zone, model, "after the failed exchange");
    std::_Exit(0);
}

// ---- recovery blocks ----

// A new pack keeps no recovery blocks until it is loaded again: the zone is
// made first (in the pack's own geometry, which its headers keep), and
// patched after a restart.
void childMirroredZoneForARestart()
{
    boot(false);
    check(zoneOfType(Entry::Mirrored) == 2, "the first user zone is zone 2");
    settle();
    std::_Exit(0);
}

// While ZoneOne holds the zone's regions beside the new ones, and after the
// exchange, the blocks of the regions the zone keeps name the zone: after a
// patch stopped by a restart request (the state a cut during the rebuild
// leaves to the next load) and after a whole patch.
void childPatchAfterARestartKeepsTheRecoveryBlocks()
{
    packtest::bootOnRoot(std::getenv(kRootVariable), false, [] { lm()->setRelayoutInProgress(true); });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    lm()->Shutdown();
    lm()->reset();
    zonetest::Geometry geometry(24 * kRegion, kRegion);
    const uint32_t zone = 2;
    check(zonetest::recoveryBlockFindings().empty(), "the blocks as the table at first:\n" +
                                                         zonetest::recoveryBlockFindings());
    pull(entryOf(zone).LogicalDisk[24].get());
    startLayoutManager();

    std::thread restart([&] {
        check(waitFor([&] { return lm()->zoneUnderRelayout() == zone; }, 60), "the rebuild started");
        lm()->m_restart.store(1);
    });
    const std::string stopped = patchZone(zone);
    restart.join();
    lm()->clearRestart();
    lm()->m_zoneUnderRelayout.store(LayoutManager::NoZoneUnderRelayout);
    check(has(stopped, "PatchRegion failed - aborting patch - ") && zoneOneEmpty(), "stopped:\n" + stopped);
    check(zonetest::recoveryBlockFindings().empty(), "the blocks as the table after the stopped patch:\n" +
                                                         zonetest::recoveryBlockFindings());

    const std::string text = patchZone(zone);
    check(has(text, "Patching of Zone 2 complete in "), "patched:\n" + text);
    check(zonetest::recoveryBlockFindings().empty(), "the blocks as the table after the patch:\n" +
                                                         zonetest::recoveryBlockFindings());
    std::_Exit(0);
}

// ---- a region size whose column share is no whole number of lines ----

// At 1000 sectors a dual-parity zone holds fewer bytes than the zone size.
// A pull is mended by a patch where a disk is left (a four-column stripe)
// and by a relayout where none is (a five-column one), and every stored
// byte reads back after it.
void childPullAtARegionSizeShortOfWholeLines(Entry::RedundancyType type, const char* done)
{
    boot(true);
    const uint32_t rs = 1000 * 512;
    zonetest::Geometry geometry(24 * rs, rs);
    const uint32_t zone = zoneOfType(type);
    const Entry before = entryOf(zone);
    const uint32_t stored = before.GetStoredBytes();
    const std::string name = "type " + std::to_string(type);
    check(before.GetRedundancy() == type && stored < 24 * rs, name + ": holds less than the zone size");
    const Bytes model = pattern(stored, type);
    for (uint32_t at = 0; at < stored; at += kChunk)
        writeZone(zone, at, Bytes(model.begin() + at, model.begin() + std::min(stored, at + kChunk)));
    pull(before.LogicalDisk[0].get());
    startLayoutManager();

    const std::string text = patchZone(zone);
    check(has(text, std::string(done) + " of Zone " + std::to_string(zone) + " complete in "),
          name + ": mended:\n" + text);
    for (const char* line : {"unusable Region", "CopySectionSet failed", "aborting"})
        check(!has(text, line), name + ": mended without " + line + ":\n" + text);
    const Entry after = entryOf(zone);
    check(!after.UsesDisk(before.LogicalDisk[0].get()), name + ": no region on the lost disk");
    const uint32_t kept = std::min(stored, after.GetStoredBytes());
    for (uint32_t at = 0; at < kept; at += kChunk) {
        const uint32_t n = std::min(kChunk, kept - at);
        check(readZone(zone, at, n) == Bytes(model.begin() + at, model.begin() + at + n),
              name + ": the bytes at " + std::to_string(at) + " read back");
    }
    std::_Exit(0);
}

const Case kCases[] = {
    {"mirrored", Entry::Mirrored, false, 24},
    {"hstripe3", Entry::HStripe3, false, 0},
    {"drstripe4_diagonal", Entry::DRStripe4, true, 36},
};

class ZonePatchTest : public packtest::SharedRootTest
{
protected:
    ZonePatchTest() : SharedRootTest(kRootVariable, "zpatch") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, kDiskBytes);
    }
};

class ZonePatchTypesTest : public ZonePatchTest, public ::testing::WithParamInterface<Case>
{
};

TEST_P(ZonePatchTypesTest, TheLostDisksSlotsMoveToOneOtherDiskWithTheHostWriting)
{
    EXPECT_EXIT(childPatchedUnderHostWrites(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Types, ZonePatchTypesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(ZonePatchTest, ZonesWithoutARoomyOtherDiskOrWithoutTheLostDiskAreRelaidOut)
{
    EXPECT_EXIT(childZonesThatAreRelaidOut(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZonePatchTest, TheRecoveryBlocksOfTheRegionsTheZoneKeepsNameItDuringAndAfterThePatch)
{
    EXPECT_EXIT(childMirroredZoneForARestart(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childPatchAfterARestartKeepsTheRecoveryBlocks(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZonePatchTest, ARestartDuringTheRebuildEmptiesZoneOneAndAFailureAfterTheExchangeUndoesNothing)
{
    EXPECT_EXIT(childRestartEmptiesZoneOneWithoutARelayout(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZonePatchTest, APullIsMendedAtARegionSizeWhoseColumnShareIsNoWholeNumberOfLines)
{
    EXPECT_EXIT(childPullAtARegionSizeShortOfWholeLines(Entry::DRStripe4, "Patching"), ::testing::ExitedWithCode(0),
                "");
    EXPECT_EXIT(childPullAtARegionSizeShortOfWholeLines(Entry::DRStripe5, "Relayout"), ::testing::ExitedWithCode(0),
                "");
}

}  // namespace
