// Stripe lines whose redundancy is kept true on a pack of five disks: a power
// cut with a line half written leaves its parity matching its data columns at
// the next load; the user-data scrub finds a row or diagonal parity that
// disagrees with the data and rewrites it, over every user zone it goes
// through; and lines whose redundancy a double fault took answer a medium
// error, never a rebuild from parity that no longer matches, until rewritten
// whole. Each case in children on one root; the layouts are checked by the
// tests' own parity check on the raw regions.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LayoutTestSupport.h"
#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "ZoneDataTestSupport.h"
#include "disk/DiskPowerMgr.h"
#include "include/HexPrint.h"
#include "sim/SataDriver.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "util/IOTracker.h"
#include "zone/DataScrubber.h"
#include "pack/DiskPackManager.h"
#include "platform/nvram.h"
#include "zone/StripeLineRecord.h"
#include "zone/StripeLineRecordFormat.h"
#include "zone/UnreadableLines.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

using namespace zonedata;
using layouttest::writeZone;
using testsupport::postedCount;
using testsupport::postedToEventLog;
using testsupport::waitUntil;

namespace {

constexpr unsigned kSlots = 5;

// Rebuilds held back: nothing relays the zones out under the case.
void boot(bool clearDisk)
{
    bootLoaded(clearDisk, true);
    check(loadedDisks().size() == kSlots, "five disks");
    zm()->setParallelIOsAllowed(true);
}

Entry entryOf(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    check(table().RawLookupZone(zone, e) == StatusCode::Success, "zone looked up");
    return e;
}

// The first region row of a striped zone, as the checker sees it.
TestZone rowOf(uint32_t zone)
{
    const Entry e = entryOf(zone);
    TestZone z;
    z.number = zone;
    z.shape = shapeOf(static_cast<Entry::RedundancyType>(e.GetRedundancy()));
    const uint32_t k = Entry::RegionsPerCopy / z.shape.dataColumns;
    for (uint32_t c = 0; c < z.shape.dataColumns; ++c)
        z.data.push_back({e.LogicalDisk[c * k], e.RegionNumber[c * k]});
    for (uint32_t c = 0; c < z.shape.parityColumns; ++c)
        z.parity.push_back({e.LogicalDisk[(z.shape.dataColumns + c) * k], e.RegionNumber[(z.shape.dataColumns + c) * k]});
    return z;
}

uint32_t zoneOfType(Entry::RedundancyType type)
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = zm()->CreateZoneOfType(type, zone, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "zone created: " + sc.Dump());
    return zone;
}

void writeRaw(const Placed& p, uint32_t offset, const Bytes& b)
{
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    check(manager()->WriteData(p.ld, p.region, offset, *w, t) == StatusCode::Success, "raw write");
    t.lockRelease();
}

// ---- a power cut with a stripe line half written ----

uint32_t spanOf(const TestZone& z) { return 2 * unitBytes(z.shape); }

// Two units written, then written again with column 1's first block held
// up on its disk: the power goes once the line's parity is down.
void childCutMidLine(Entry::RedundancyType type)
{
    boot(true);
    const uint32_t zone = zoneOfType(type);
    writeNote(note("zone.txt"), std::to_string(zone));
    const TestZone z = rowOf(zone);
    const uint32_t span = spanOf(z);
    writeZone(zone, 0, pattern(span, 1));
    settle();
    const Bytes oldP = readRaw(z.parity[0], 0, kBlock);
    delayTransfers(SATA_OP_WRITE, z.data[1], 30000, 1);
    std::thread([zone, span] { writeZone(zone, 0, pattern(span, 2)); }).detach();
    check(waitUntil([&] { return readRaw(z.parity[0], 0, kBlock) != oldP; }, 120), "the parity went down first");
    check(StripeLineRecord::GetInstance()->slotsInUse() != 0, "the line is named in flight");
    testsupport::powerCut();
}

void childAfterTheCut()
{
    boot(false);
    const uint32_t zone = static_cast<uint32_t>(std::stoul(readNote(note("zone.txt"))));
    const TestZone z = rowOf(zone);
    const uint32_t span = spanOf(z);
    Bytes got;
    const std::string bad = checkRegions(z, span, got);
    check(bad.empty(), "the line's redundancy after the cut: " + bad);
    // The hole was there: the parity went down, column 1's block did not
    // (the other columns may or may not have), and the load found the
    // parity not matching.
    check(got != pattern(span, 2), "column 1 was not written");
    check(postedToEventLog("in flight at a power cut made consistent"), "the repair is in the event log");
    check(StripeLineRecord::GetInstance()->pending().empty() && StripeLineRecord::GetInstance()->slotsInUse() == 0,
          "nothing is left in flight");
    std::_Exit(0);
}

// ---- parity that disagrees with the data, found by the user-data scrub ----

void childScrubRepairsParity()
{
    ZoneManager::scrubSlotLimit() = 1;
    boot(true);
    DiskPowerManager::GetInstance()->SetTimeToStandby(0);
    // A row parity block and a diagonal parity block that do not match the
    // data (what a rebuild from them would hand out as good data), and a
    // mirrored zone beside them.
    struct Planted
    {
        Entry::RedundancyType type;
        size_t parityColumn;
        uint32_t regionOffset;
    } planted[] = {{Entry::HStripe4, 0, kBlock}, {Entry::DRStripe5, 1, 0}};
    std::vector<TestZone> striped;
    std::vector<uint32_t> zones;
    for (const Planted& p : planted) {
        const uint32_t zone = zoneOfType(p.type);
        striped.push_back(rowOf(zone));
        zones.push_back(zone);
        writeZone(zone, 0, pattern(4 * unitBytes(striped.back().shape), zone));
        writeRaw(striped.back().parity[p.parityColumn], p.regionOffset, pattern(kBlock, 99));
        Bytes got;
        check(!checkRegions(striped.back(), 4 * unitBytes(striped.back().shape), got).empty(), "mismatch planted");
    }
    zones.push_back(zoneOfType(Entry::Mirrored));
    writeZone(zones.back(), 0, pattern(1u << 20, 7));
    settle();

    testsupport::ConsoleCapture capture;
    scrubTraceVrbvlFlow.SetTracing(true);
    check(testsupport::runConsoleLine("dataScrub user") == 0, "dataScrub user");
    check(waitUntil([] { return DataScrubber::GetInstance()->finishedScrubs() >= 1; }, 3000), "the scrub finished");
    const std::string text = capture.text();

    for (const TestZone& z : striped) {
        Bytes got;
        const std::string bad = checkRegions(z, 4 * unitBytes(z.shape), got);
        check(bad.empty(), "zone " + std::to_string(z.number) + " after the scrub: " + bad);
        check(got == pattern(4 * unitBytes(z.shape), z.number), "its data kept");
    }
    check(postedCount("not matching its data, rewritten") == 2, "each mismatch in the event log");
    const uint32_t announced = table().getEntryCount() - 1;
    check(postedToEventLog("SCRUB:: STARTING NEW USERDATA SCRUB of " + std::to_string(announced) + " Zones"),
          "the zones announced");
    for (uint32_t zone : zones) {
        check(zone <= announced, "zone within the announced ones");
        check(text.find("DataScrubber: Scrubbing userdata Zone " + std::to_string(zone) + "\n") != std::string::npos,
              "zone " + std::to_string(zone) + " scrubbed\n" + text);
    }
    check(postedToEventLog("SCRUB::scrub finished. Scrubbed " + std::to_string(zones.size()) + " userdata Zones"),
          "every user zone counted");
    std::string dump;
    {
        testsupport::ConsoleCapture diags;
        testsupport::runConsoleLine("lockeddiags DataScrubber", &dump);
        dump += diags.text();
    }
    check(dump.find("  Total Errors found     : 2\n") != std::string::npos, "two errors\n" + dump);
    std::_Exit(0);
}

// ---- a double fault: a degraded single-parity line whose write fails ----

StatusCode readAt(uint32_t zone, uint32_t offset, uint32_t length, Bytes& out)
{
    DataWindow w(length, 0, length);
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = zm()->ReadData(zone, offset, w, t);
    out = copyOut(w);
    return sc;
}

StatusCode writeAt(uint32_t zone, uint32_t offset, const Bytes& b)
{
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    const StatusCode sc = zm()->WriteData(zone, offset, *w, t);
    t.commitIfDirty();
    return sc;
}

struct Read
{
    uint32_t offset;
    uint32_t length;
    bool readable;
};

struct DoubleFault
{
    Entry::RedundancyType type;
    std::vector<size_t> failing;  // data columns whose writes fail
    std::vector<Read> reads;
};

// Column 0's disk is gone and writes of the failing columns fail; a write of
// column 1's first block then leaves its unit (a line, or a dual-parity
// group) with more columns lost than parity. The lost columns answer a
// medium error; the rest reads as written; a write of a lost block makes
// that block good, a whole write of the unit all of it.
void childDoubleFault(const DoubleFault& f)
{
    boot(true);
    const uint32_t zone = zoneOfType(f.type);
    const TestZone z = rowOf(zone);
    const uint32_t unit = unitBytes(z.shape);
    const Bytes old = pattern(2 * unit, 1);
    writeZone(zone, 0, old);
    settle();
    powerOff(slotOf(z.data[0].ld));
    awaitRemoval(z.data[0].ld);
    for (size_t c : f.failing)
        failTransfers(SATA_OP_WRITE, z.data[c], SataFault::ALWAYS, 0, 64);
    check(writeAt(zone, kBlock, pattern(kBlock, 2)) == StatusCode::WriteError, "the write fails");

    for (const Read& r : f.reads) {
        Bytes got;
        const StatusCode sc = readAt(zone, r.offset, r.length, got);
        const std::string name = "read at " + std::to_string(r.offset) + "+" + std::to_string(r.length) + ": ";
        if (!r.readable) {
            check(sc == StatusCode::MediaError, name + "answers " + sc.Dump());
            continue;
        }
        check(sc == StatusCode::Success, name + sc.Dump());
        check(got == Bytes(old.begin() + r.offset, old.begin() + r.offset + r.length), name + "the data written");
    }
    std::ostringstream lines;
    lines << "ZM: zone " << zone << " lines at 0x00000000+" << HexPrint(unit, 2) << " lost their redundancy";
    check(postedToEventLog(lines.str()), "the event log names the zone and lines");

    // As a bad sector: a write of a lost block makes it readable, the
    // other lost blocks stay as they are.
    for (size_t c : f.failing) {
        std::string error;
        check(SataDriver::instance().clearFaults(slotOf(z.data[c].ld), error), "faults cleared: " + error);
    }
    const Bytes block = pattern(kBlock, 3);
    check(writeAt(zone, kBlock, block) == StatusCode::Success, "a lost block rewritten");
    Bytes got;
    check(readAt(zone, kBlock, kBlock, got) == StatusCode::Success && got == block, "the block reads again");
    check(readAt(zone, 0, kBlock, got) == StatusCode::MediaError, "column 0 is still lost");

    const Bytes fresh = pattern(unit, 4);
    check(writeAt(zone, 0, fresh) == StatusCode::Success, "the whole unit written");
    check(readAt(zone, 0, unit, got) == StatusCode::Success && got == fresh, "the unit reads again");
    std::_Exit(0);
}

const DoubleFault kDoubleFaults[] = {
    {Entry::HStripe4, {1},
     {
         {0, kBlock, false},           // the missing column: only garbage could be rebuilt
         {kBlock, kBlock, false},      // the column whose write failed
         {512, 1024, false},           // part of a block
         {0, 6 * kBlock, false},       // a read that covers them
         {2 * kBlock, kBlock, true},   // the column that took the write
         {3 * kBlock, 3 * kBlock, true},  // the next line, untouched
     }},
    // Two columns beside the missing one: more than both parities.
    {Entry::DRStripe5, {1, 2},
     {
         {0, kBlock, false},
         {kBlock + 512, 512, false},
         {9 * kBlock, kBlock, false},  // column 0 of the group's last line
         {12 * kBlock, 12 * kBlock, true},  // the next group
     }},
};

// The marks themselves: which blocks a range names, what a rewrite leaves,
// and that they outlive a power cut.
void childMarksAcrossACut()
{
    boot(true);
    UnreadableLines* marks = UnreadableLines::GetInstance();
    // Zone 9, lines of 3 blocks from 0x30000, columns 0 and 2, 8 lines.
    const uint32_t lineBytes = 3 * kBlock;
    marks->Record({9, 0x30000, 0x30000, 0x30000 + 8 * lineBytes, 3, 0b101});
    marks->Rewritten(9, 0x30000 + 2 * lineBytes, 2 * lineBytes);
    // A sector a copy into zone 1 could not read, moved with zone 1's
    // layout to zone 7 in place of zone 7's own marks.
    marks->Record({1, 0, 0x11800, 0x11A00, 1, 1});
    marks->Record({7, 0, 0x40000, 0x41000, 1, 1});
    marks->MoveZone(1, 7);
    testsupport::powerCut();
}

void childMarksAfterTheCut()
{
    boot(false);
    UnreadableLines* marks = UnreadableLines::GetInstance();
    const uint32_t lineBytes = 3 * kBlock;
    const uint32_t base = 0x30000;
    struct Case
    {
        uint32_t zone;
        uint64_t offset;
        uint64_t length;
        bool unreadable;
    } cases[] = {
        {9, base, 1, true},                                     // column 0
        {9, base + kBlock, kBlock, false},                      // column 1 is good
        {9, base + 2 * kBlock + 4095, 1, true},                 // column 2's last byte
        {9, base + kBlock, 2 * kBlock, true},                   // reaches column 2
        {9, base + 2 * lineBytes, 2 * lineBytes, false},        // rewritten
        {9, base + 4 * lineBytes, 1, true},                     // after the rewrite
        {9, base + 7 * lineBytes + kBlock, kBlock, false},      // column 1 of the last line
        {9, base + 8 * lineBytes, lineBytes, false},            // past the lines
        {9, 0, base, false},                                    // before them
        {8, base, lineBytes, false},                            // another zone
        {7, 0x11800, 512, true},                                // the moved sector
        {7, 0x11000, 0x800, false},                             // its neighbours
        {7, 0x11A00, 0x600, false},
        {1, 0x11800, 512, false},                               // gone from zone 1
        {7, 0x40000, 0x1000, false},                            // zone 7's old mark replaced
    };
    for (const Case& c : cases)
        check(marks->Overlaps(c.zone, c.offset, c.length) == c.unreadable,
              "zone " + std::to_string(c.zone) + " at " + std::to_string(c.offset) + "+" + std::to_string(c.length));
    check(marks->ranges().size() == 3, "the rewrite split the range in two, and the moved sector");
    std::_Exit(0);
}

// The marks belong to the pack they were made on: a pack made anew on the
// root, or a record whose pack id is another's, finds none of them.
struct OtherPack
{
    bool newPack;    // else the record's pack id is changed under the marks
    const char* what;
};

void childMarksThenCut(const OtherPack& c)
{
    boot(true);
    UnreadableLines::GetInstance()->Record({9, 0x30000, 0x30000, 0x30000 + 3 * 3 * kBlock, 3, 0b1});
    if (!c.newPack) {
        auto* h = reinterpret_cast<StripeLineRecordHeader*>(nvram::GetInstance()->GetBuffer(NVRAM_ID_UNREADABLE_LINES));
        StoreRecordWord(h->packId[0], LoadRecordWord(h->packId[0]) ^ 1);
    }
    testsupport::powerCut();
}

void childNoMarksOfAnotherPack(const OtherPack& c)
{
    boot(c.newPack);
    check(UnreadableLines::GetInstance()->ranges().empty(), "no marks of another pack");
    check(!UnreadableLines::GetInstance()->Overlaps(9, 0x30000, kBlock), "the blocks read");

    // The lines in flight likewise: kept for this pack, dropped for another
    // or a zone table just made.
    DiskPackId id;
    {
        IOTracker t(IOTracker::READ_ONLY);
        id = DiskPackManager::GetInstance()->getDiskPackId(t);
    }
    const uint64_t pack = uint64_t(id.word[1]) << 32 | id.word[0];
    StripeLineRecord* record = StripeLineRecord::GetInstance();
    struct Load
    {
        uint64_t pack;
        bool fresh;
        size_t pending;
    } loads[] = {{pack, false, 1}, {pack ^ (uint64_t(1) << 32), false, 0}, {pack, true, 0}};
    for (const Load& l : loads) {
        // Left held: the next load takes the slot up as a cut would.
        new StripeLineRecord::Hold(9, 0, 3 * kBlock);
        check(record->Attach(l.pack, l.fresh), "the record taken up");
        check(record->pending().size() == l.pending,
              "lines in flight kept: " + std::to_string(record->pending().size()));
    }
    std::_Exit(0);
}

constexpr OtherPack kOtherPacks[] = {
    {true, "a new pack on the root"},
    {false, "the record's pack id another's"},
};

// Every slot in use: a merge or a split that finds no slot leaves the old
// slot stored, so the cut leaves the blocks unreadable still.
constexpr uint32_t kFullZone = 100;
constexpr uint32_t kFullLine = 3 * kBlock;

void childFullRecordThenCut()
{
    boot(true);
    UnreadableLines* marks = UnreadableLines::GetInstance();
    // One line each, a line apart: none merges with another.
    for (uint32_t i = 0; i < UNREADABLE_LINE_RECORD_SLOTS; ++i)
        marks->Record({kFullZone, 2 * i * kFullLine, 2 * i * kFullLine, (2 * i + 1) * kFullLine, 3, 0b111});
    check(marks->slotsInUse() == UNREADABLE_LINE_RECORD_SLOTS, "every slot in use");
    marks->Record({kFullZone, kFullLine, kFullLine, 2 * kFullLine, 3, 0b111});  // merges with the first
    marks->Rewritten(kFullZone, 4 * kFullLine + kBlock, kBlock);                  // splits the third
    check(!marks->Overlaps(kFullZone, 4 * kFullLine + kBlock, kBlock), "the rewritten block reads");
    check(marks->Overlaps(kFullZone, kFullLine, 1) && marks->Overlaps(kFullZone, 4 * kFullLine, 1),
          "the merged and split ranges held");
    testsupport::powerCut();
}

void childFullRecordAfterTheCut()
{
    boot(false);
    UnreadableLines* marks = UnreadableLines::GetInstance();
    check(marks->Overlaps(kFullZone, 0, 1), "the merged range's old slot kept");
    check(marks->Overlaps(kFullZone, 4 * kFullLine, 1) && marks->Overlaps(kFullZone, 4 * kFullLine + 2 * kBlock, 1),
          "the split range's old slot kept");
    check(marks->Overlaps(kFullZone, 2 * (UNREADABLE_LINE_RECORD_SLOTS - 1) * kFullLine, 1), "the last range kept");
    std::_Exit(0);
}

class StripeLineRedundancyTest : public packtest::SharedRootTest
{
protected:
    StripeLineRedundancyTest() : SharedRootTest(kRootVariable, "stripelines") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, kDiskBytes);
    }
};

}  // namespace

TEST_F(StripeLineRedundancyTest, APowerCutWithALineHalfWrittenLeavesItsParityMatchingItsData)
{
    for (Entry::RedundancyType type : {Entry::HStripe4, Entry::DRStripe5}) {
        SCOPED_TRACE("type " + std::to_string(type));
        EXPECT_EXIT(childCutMidLine(type), ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EXIT(childAfterTheCut(), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(StripeLineRedundancyTest, TheUserScrubRewritesRowAndDiagonalParityThatDisagreesWithTheData)
{
    EXPECT_EXIT(childScrubRepairsParity(), ::testing::ExitedWithCode(0), "");
}

TEST_F(StripeLineRedundancyTest, LostBlocksOfLinesADoubleFaultLeftWithoutRedundancyAnswerAMediumErrorUntilRewritten)
{
    for (const DoubleFault& f : kDoubleFaults) {
        SCOPED_TRACE("type " + std::to_string(f.type));
        EXPECT_EXIT(childDoubleFault(f), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(StripeLineRedundancyTest, UnreadableLinesKeepTheirColumnsAndOutliveAPowerCut)
{
    EXPECT_EXIT(childMarksAcrossACut(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(childMarksAfterTheCut(), ::testing::ExitedWithCode(0), "");
}

TEST_F(StripeLineRedundancyTest, TheRecordsOfLinesAreDroppedForAnotherPackOrANewZoneTable)
{
    for (const OtherPack& c : kOtherPacks) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(childMarksThenCut(c), ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EXIT(childNoMarksOfAnotherPack(c), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(StripeLineRedundancyTest, AFullRecordOfUnreadableLinesKeepsItsOldSlotsAcrossACut)
{
    EXPECT_EXIT(childFullRecordThenCut(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(childFullRecordAfterTheCut(), ::testing::ExitedWithCode(0), "");
}
