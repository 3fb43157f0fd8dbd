// The rebuild of one region slot into a new region, as a zone patch gives it
// in ZoneOne's entry: from the next mirror copy, from the XOR of the row and,
// for the last column of dual parity, from the diagonal over the data and
// row parity. The zones are built over their first region row on five
// disks; the pack's regions are used as shorter ones (a region of two MiB
// and a part), so a region is three chunks, the last shorter.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PatchTestSupport.h"
#include "zone/RegionTestSupport.h"
#include "zone/ZoneDataSupport.h"
#include "zone/ZoneGeometry.h"
#include "include/DrivePackInfo.h"
#include "sim/SataDefs.h"
#include "sim/platform.h"
#include "support/ConsoleText.h"
#include "util/Assert.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonedatatest;
using namespace zonedata;
using namespace patchtest;

namespace {

void boot()
{
    bootLoaded(true);
    check(loadedDisks().size() == 5, "five disks");
    // Nothing but the test rebuilds.
    lm()->Shutdown();
    lm()->reset();
    zm()->setParallelIOsAllowed(true);
}

void writeZone(uint32_t zone, uint32_t offset, const Bytes& b)
{
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    const StatusCode sc = zm()->WriteData(zone, offset, *w, t);
    t.lockRelease();
    check(sc == StatusCode::Success, "zone write: " + sc.Dump());
}

// The zone's first region row written with a pattern.
void fillFirstRow(const TestZone& z, uint32_t seed)
{
    const Entry e = entryOf(z.number);
    writeZone(z.number, 0, pattern(e.GetRegionBoundary(), seed));
}

// ZoneOne's entry for a patch of slot: the zone's, with a fresh region there
// whose bytes are all 0xEE.
struct Target
{
    Entry entry;
    Placed fresh;
};

Target targetFor(uint32_t zone, uint32_t slot)
{
    Target t{entryOf(zone), allocateOne(slot + 3)};
    t.entry.LogicalDisk[slot] = t.fresh.ld;
    t.entry.RegionNumber[slot] = t.fresh.region;
    regionWrite(t.fresh.ld, t.fresh.region, 0, kRegion / kSector + 16, 0xEE);
    return t;
}

// The live entry saved as the zone patch saves it.
void arm(uint32_t zone, uint32_t patchedOffset)
{
    lm()->m_savedEntry = entryOf(zone);
    lm()->m_patched_offset.store(patchedOffset);
    lm()->clearRestart();
}

StatusCode patch(uint32_t zone, Target& t, uint32_t slot, uint32_t zoneOffset = 0)
{
    return lm()->PatchRegion(zone, t.entry, slot, zoneOffset);
}

Placed placed(const Entry& e, uint32_t slot) { return {e.LogicalDisk[slot].get(), e.RegionNumber[slot].get()}; }

struct Case
{
    const char* name;
    Entry::RedundancyType type;
    uint32_t slot;
};

// ---- rebuilds ----

// Every path rebuilds the whole region, the shorter last chunk included,
// to the bytes the lost region held; parity paths leave m_patched_offset at
// the end of the row, the copy path leaves it alone.
void childEveryPathRebuildsTheRegion()
{
    boot();
    zonetest::Geometry geometry(24 * kRegion, kRegion);
    const Case cases[] = {
        {"mirrored copy 0 from copy 1", Entry::Mirrored, 0},
        {"mirrored copy 1 from copy 0", Entry::Mirrored, 24},
        {"three-way copy 2 from copy 0", Entry::Mirrored3, 48},
        {"hstripe3 data", Entry::HStripe3, 12},
        {"hstripe5 parity", Entry::HStripe5, 24},
        {"drstripe4 data", Entry::DRStripe4, 0},
        {"drstripe4 diagonal", Entry::DRStripe4, 36},
        {"drstripe5 data", Entry::DRStripe5, 8},
        {"drstripe5 row parity", Entry::DRStripe5, 24},
        {"drstripe5 diagonal", Entry::DRStripe5, 32},
    };
    uint32_t seed = 0;
    for (const Case& c : cases) {
        const TestZone z = makeZone(c.type);
        fillFirstRow(z, ++seed);
        const Entry live = entryOf(z.number);
        Target t = targetFor(z.number, c.slot);
        arm(z.number, LayoutManager::NoPatchedOffset);
        const bool copy = c.type == Entry::Mirrored || c.type == Entry::Mirrored3;
        if (!copy)
            lm()->m_patched_offset.store(0);
        const StatusCode sc = patch(z.number, t, c.slot);
        check(sc == StatusCode::Success, std::string(c.name) + ": " + sc.Dump());
        check(readRaw(t.fresh, 0, kRegion) == readRaw(placed(live, c.slot), 0, kRegion),
              std::string(c.name) + ": the region's bytes rebuilt");
        const uint32_t expected = copy ? LayoutManager::NoPatchedOffset : live.GetStripeDataWidth() * kRegion;
        check(lm()->patchedOffset() == expected,
              std::string(c.name) + ": m_patched_offset " + std::to_string(lm()->patchedOffset()));
        check(entryOf(z.number) == live, std::string(c.name) + ": the live entry unchanged");
    }
    std::_Exit(0);
}

// ---- rebuilds that end early ----

struct Outcome
{
    std::atomic<int> code{int(StatusCode::LastStatusCode)};
    StatusCode get() const { return StatusCode(static_cast<StatusCode::Code>(code.load())); }
};

void childRebuildsThatEndEarly()
{
    boot();
    zonetest::Geometry geometry(24 * kRegion, kRegion);
    const TestZone z = makeZone(Entry::HStripe3);
    fillFirstRow(z, 40);
    const Entry live = entryOf(z.number);
    const uint32_t slot = 12;  // the second data column
    const Bytes lost = readRaw(placed(live, slot), 0, kRegion);
    const Bytes untouched(kRegion, 0xEE);
    auto firstChunkOnly = [&](const Placed& p, const std::string& what) {
        const Bytes now = readRaw(p, 0, kRegion);
        check(Bytes(now.begin(), now.begin() + kChunk) == Bytes(lost.begin(), lost.begin() + kChunk),
              what + ": the first chunk rebuilt");
        check(Bytes(now.begin() + kChunk, now.end()) == Bytes(untouched.begin() + kChunk, untouched.end()),
              what + ": no later chunk");
    };

    // A restart asked for before the first chunk: nothing written.
    {
        Target t = targetFor(z.number, slot);
        arm(z.number, 0);
        lm()->m_restart.store(1);
        testsupport::ConsoleCapture capture;
        check(patch(z.number, t, slot) == StatusCode::LM_LayoutAborted, "aborted at once");
        const std::string said = capture.text();
        check(has(said, "PatchRegion aborting since restart requested"), "traced:\n" + said);
        check(readRaw(t.fresh, 0, kRegion) == untouched, "nothing written");
        check(lm()->patchedOffset() == 0, "m_patched_offset not moved");
    }

    // A restart asked for while the first chunk is written: that chunk is
    // finished, m_patched_offset stays at its end.
    {
        Target t = targetFor(z.number, slot);
        arm(z.number, 0);
        LMCopyThreadRecord& section = lm()->m_copyThreads[0];
        section.end.store(0);
        delayTransfers(SATA_OP_WRITE, t.fresh, 500, 1);
        Outcome result;
        std::atomic<bool> done{false};
        const TASK_ID id = taskSpawnFunction("tPatchUnderTest", 100, 0, 256 * 1024, [&] {
            result.code.store(int(patch(z.number, t, slot).code()));
            done.store(true);
        });
        check(id != TASK_ID(0) && id != TASK_ID(ERROR), "the rebuild's task");
        for (int i = 0; i < 60000 && section.end.load() == 0; ++i)
            taskDelay(1);
        lm()->m_restart.store(1);
        for (int i = 0; i < 60000 && !done.load(); ++i)
            taskDelay(1);
        check(done.load(), "the rebuild ended");
        lm()->clearRestart();
        check(result.get() == StatusCode::LM_LayoutAborted, "aborted: " + result.get().Dump());
        check(lm()->patchedOffset() == 2 * kChunk, "m_patched_offset at the chunk's end");
        firstChunkOnly(t.fresh, "restart");
    }

    // A source that cannot be read in the second chunk: its status, the first
    // chunk written.
    {
        Target t = targetFor(z.number, slot);
        arm(z.number, 0);
        failTransfers(SATA_OP_READ, placed(live, 0), SataFault::ALWAYS, kChunk, 8);
        testsupport::ConsoleCapture capture;
        const StatusCode sc = patch(z.number, t, slot);
        check(sc != StatusCode::Success, "the read's failure");
        const std::string said = capture.text();
        check(has(said, "Error during Parallel LM::PatchRegion read"), "traced:\n" + said);
        firstChunkOnly(t.fresh, "read failure");
        std::string error;
        check(SataDriver::instance().clearFaults(slotOf(live.LogicalDisk[0].get()), error), "faults cleared");
    }

    // The live entry no longer the one saved: nothing written.
    {
        Target t = targetFor(z.number, slot);
        arm(z.number, 0);
        Entry changed = live;
        changed.RegionNumber[0] = changed.RegionNumber[0].get() + 1;
        lm()->m_savedEntry = changed;
        check(patch(z.number, t, slot) == StatusCode::InvalidZoneNumber, "changed entry refused");
        check(readRaw(t.fresh, 0, kRegion) == untouched, "nothing written");
    }
    std::_Exit(0);
}

// Types the paths do not serve: the non-redundant ones end the rebuild as a
// restart would, stripes wider than five columns with InternalError before
// any I/O, and a dual-parity region whose last bytes make no column share
// with InternalError once the whole shares are written.
void childTypesAndSizesThePathsDoNotServe()
{
    boot();
    {
        zonetest::Geometry geometry(24 * kRegion, kRegion);
        if (!InLabMode()) {
            const TestZone z = makeZone(Entry::None);
            Target t = targetFor(z.number, 0);
            arm(z.number, 0);
            testsupport::ConsoleCapture capture;
            check(patch(z.number, t, 0) == StatusCode::LM_LayoutAborted, "no redundancy: aborted");
            check(has(capture.text(), "FAILURE: Unsupported Zone type - patch failed"), "traced");
        }
        for (const Case& c : {Case{"hstripe7", Entry::HStripe7, 4}, Case{"drstripe6", Entry::DRStripe6, 4}}) {
            const TestZone z = makeZone(c.type);
            Target t = targetFor(z.number, c.slot);
            arm(z.number, 0);
            LMCopyThreadRecord& section = lm()->m_copyThreads[0];
            section.end.store(7);
            check(patch(z.number, t, c.slot) == StatusCode::InternalError, std::string(c.name) + ": refused");
            check(section.end.load() == 7 && lm()->patchedOffset() == 0, std::string(c.name) + ": no chunk begun");
            check(readRaw(t.fresh, 0, kRegion) == Bytes(kRegion, 0xEE), std::string(c.name) + ": nothing written");
        }
    }
    // 8 KiB past the last whole 16 KiB share of DRStripe5.
    const uint32_t odd = kRegion + 8192;
    zonetest::Geometry geometry(24 * odd, odd);
    const TestZone z = makeZone(Entry::DRStripe5);
    fillFirstRow(z, 50);
    const Entry live = entryOf(z.number);
    Target t = targetFor(z.number, 0);
    arm(z.number, 0);
    // The bytes past the last whole share belong to no stripe line: the
    // rebuild ends there.
    check(patch(z.number, t, 0) == StatusCode::Success, "the whole shares rebuilt, the remainder left");
    check(readRaw(t.fresh, 0, kRegion) == readRaw(placed(live, 0), 0, kRegion), "the whole shares rebuilt");
    std::_Exit(0);
}

class RegionPatchTest : public packtest::SharedRootTest
{
protected:
    RegionPatchTest() : SharedRootTest(kRootVariable, "rpatch") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, kDiskBytes);
    }
};

TEST_F(RegionPatchTest, EveryPathRebuildsTheWholeRegionToTheBytesItHeld)
{
    EXPECT_EXIT(childEveryPathRebuildsTheRegion(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionPatchTest, ARestartAFailedReadOrAChangedEntryEndsTheRebuildKeepingTheChunksWritten)
{
    EXPECT_EXIT(childRebuildsThatEndEarly(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionPatchTest, TypesAndRegionSizesThePathsCannotServeEndTheRebuildWithoutLooping)
{
    EXPECT_EXIT(childTypesAndSizesThePathsDoNotServe(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
