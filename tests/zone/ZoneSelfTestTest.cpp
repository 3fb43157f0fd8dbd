// The zone self-tests, each case in children of its own, on packs of three
// disks (five for the dual-parity data test) with the waits shortened and
// the pattern cut to the first megabytes of a zone: the words' arguments and
// refusals, the pattern and its miscompare reports, the partial stripe-line
// write, the write/read passes, and a relayout test that pulls each disk of
// its zone in turn.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataTestSupport.h"
#include "ZoneTestSupport.h"
#include "sim/SataDriver.h"
#include "support/ConsoleText.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonetest;

namespace {

constexpr uint32_t kPatternBytes = 4u << 20;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using testsupport::occurrences;

std::string console(const std::string& line, int expected)
{
    std::string out;
    const int rc = testsupport::runConsoleLine(line, &out);
    check(rc == expected, "\"" + line + "\" returned " + std::to_string(rc) + ":\n" + out);
    return out;
}

// Waits of a few ticks and a short pattern keep each case affordable.
void shortenSelfTests()
{
    ZoneManager::SelfTestSettings& s = ZoneManager::selfTestSettings();
    s.powerOnSettleMs = 300;
    s.powerOffSettleMs = 200;
    s.patchPowerOffSettleMs = 100;
    s.powerOnPacingMs = 50;
    s.layoutPollMs = 10;
    s.patternBytes = kPatternBytes;
}

void boot()
{
    bootLoaded(true);
    shortenSelfTests();
}

std::vector<uint32_t> freeCounts()
{
    std::vector<uint32_t> counts;
    for (uint16_t ld : loadedDisks())
        counts.push_back(freeCount(ld));
    return counts;
}

// A disk powered on is back in the pack (as a new, empty logical disk) only
// after the hot-plug debounce (5 s) and its load; a three-disk pack does not
// survive the next pull before that. On a loaded machine the rejoin takes
// 8-12 s of the fast clock, so the wait is longer than the firmware's own.
// A pulled disk leaves the pack a moment after its power goes (over 3 s of
// that clock on a loaded machine); a zone freed before that writes its table
// to the missing disk and fails.
void awaitPullsAndRejoins()
{
    ZoneManager::selfTestSettings().powerOnSettleMs = 30000;
    ZoneManager::selfTestSettings().powerOffSettleMs = 30000;
}

uint32_t newZone(Entry::RedundancyType type)
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    check(zm()->CreateZoneOfType(type, zone, t) == StatusCode::Success, "a zone of the type");
    check(t.commit() == StatusCode::Success, "committed");
    return zone;
}

bool slotPowered(unsigned slot)
{
    uint32_t installed = 0;
    uint32_t powered = 0;
    SataDriver::instance().slotBitmaps(installed, powered);
    return (powered >> slot) & 1;
}

// Silent corruption of the sector of zone offset 0 in every copy of a mirrored zone.
void corruptEveryCopyAtZero(uint32_t zone)
{
    const Entry e = rawEntry(zone);
    uint32_t slots[2] = {};
    check(e.CalculateDataRegion(0, slots[0]) == StatusCode::Success &&
              e.CalculatePrimaryRedundancyRegion(0, slots[1]) == StatusCode::Success,
          "both copies");
    for (uint32_t slot : slots)
        zonedatatest::corruptFirstSector(zone, slot);
}

void childArgumentsAndRefusals()
{
    boot();
    for (const char* line : {"writeVerifyZM", "writeVerifyZM 2 0", "writeVerifyZM two 0 65536", "writeVerifyZM 2 0x 1",
                             "writeVerifyZM 2 0 -1", "writeVerifyZM 2 0 0x100000000"})
        check(has(console(line, -1), "writeVerifyZMCommandHandler called with invalid parameters ...\n"
                                     "valid syntax: writeVerifyZM <ZoneNumber> <ZoneOffset> <ByteLength, multiple "
                                     "of 65536>"),
              line);
    check(has(console("writeVerifyZM 900 0 65536", -1), "Data write failed"), "a zone not in use");

    // Without dual redundancy every width fails at once.
    const std::string dr = console("performRelayoutsDR", -1);
    check(has(dr, "Performs relayouts for all available DRStripe disk combinations:\n"), dr);
    for (const char* width : {"8", "6", "5", "4", "3"})
        check(has(dr, std::string("Relayout test for stripe width ") + width + " FAILED"), dr);
    const std::string line20(20, '*');
    check(has(dr, line20 + "\nRelayout test FAILED\n" + line20 + "\n"), "the verdict: " + dr);

    // Three disks hold no five-column dual-parity zone.
    const uint32_t inUse = table().getInUseCount();
    const std::string data = console("testZoneData", -1);
    const std::string line21(21, '*');
    check(has(data, "Testing Zone data integrity for all available Zone types:\n"
                    "Zone data test for RedundancyType DRStripe5 FAILED\n" +
                        line21 + "\nZone data test FAILED\n" + line21 + "\n"),
          data);
    check(table().getInUseCount() == inUse, "no zone left behind");
    std::_Exit(0);
}

// The pattern verifies, the zone goes again; a changed word stops the verify
// with its expected value (its own zone offset) or is only reported.
void childPatternAndMiscompare()
{
    boot();
    const uint32_t inUse = table().getInUseCount();
    const std::vector<uint32_t> before = freeCounts();
    {
        testsupport::ConsoleCapture capture;
        check(zm()->TestZoneData(Entry::HStripe3, 3) == StatusCode::Success, "the data test passes");
        const std::string text = testsupport::untimed(capture.text());
        for (const char* line : {"TableEntry: Zone=", "Init complete, writing pattern\n", "Verifying data is still OK\n",
                                 "Compare OK - deallocating test Zone\n", "Test complete\n"})
            check(has(text, line), std::string(line) + ":\n" + text);
    }
    check(table().getInUseCount() == inUse && freeCounts() == before, "the test zone and its regions are gone");

    const uint32_t zone = newZone(Entry::Mirrored);
    check(zm()->WriteTestPattern(zone, 2u << 20, "write failed ") == StatusCode::Success, "pattern written");
    // One word of the sector at 3 MiB + 512, in the second chunk, changed.
    const uint32_t sectorAt = (3u << 20) + 512;
    std::vector<uint8_t> sector(512);
    for (uint32_t k = 0; k < 128; ++k)
        put32(sector, 4 * k, sectorAt + 4 * k);
    put32(sector, 12, 0xDEADBEEF);
    {
        auto w = zonedatatest::windowOf(sector);
        IOTracker t(IOTracker::READ_ONLY);
        check(zm()->WriteData(zone, sectorAt, *w, t) == StatusCode::Success, "the changed word written");
    }
    {
        testsupport::ConsoleCapture capture;
        uint32_t miscompares = 0;
        check(zm()->VerifyTestPattern(zone, 2u << 20, true, true, "read failed ", miscompares) ==
                  StatusCode::InternalError,
              "a miscompare stops the verify");
        const std::string text = testsupport::untimed(capture.text());
        const std::string line67(67, '*');
        check(has(text, line67 + "\nMiscompare - Expected: 0x0030020c Read: 0xdeadbeef\n" + line67 +
                            "\nBuffer base ZoneOffset=2097152, bufferOffset=1049100, miscompare ZoneOffset=3146252\n"),
              text);
        check(miscompares == 1, "one");
    }
    check(rawEntry(zone).HasFlag(Entry::InUse), "the zone stays for inspection");
    {
        testsupport::ConsoleCapture capture;
        uint32_t miscompares = 0;
        check(zm()->VerifyTestPattern(zone, 2u << 20, false, false, "read failed ", miscompares) ==
                  StatusCode::Success,
              "reported only");
        const std::string text = testsupport::untimed(capture.text());
        check(miscompares == 1 && occurrences(text, "Miscompare - Expected: 0x0030020c Read: 0xdeadbeef\n") == 1 &&
                  !has(text, "*****"),
              text);
    }
    std::_Exit(0);
}

// "writeVerifyZM" writes and reads whole 64 KiB chunks of 64-bit word
// indices; miscompares are reported and do not fail it.
void childWriteVerifyZM()
{
    boot();
    console("alloczones 1", 0);
    {
        testsupport::ConsoleCapture capture;
        check(console("writeVerifyZM 2 0 100000", 0).empty(), "a clean pass prints nothing");
        const std::string text = testsupport::untimed(capture.text());
        check(has(text, "Writing test pattern\nOffset = 0\n") &&
                  has(text, "Reading and verifying test pattern\nOffset = 0\n"),
              text);
    }
    // The second chunk runs past offset + length, to 131072.
    std::vector<uint8_t> bytes;
    {
        DataWindow w(512, 0, 512);
        IOTracker t(IOTracker::READ_ONLY);
        check(zm()->ReadData(2, 131072 - 512, w, t) == StatusCode::Success, "the chunk's last sector read");
        bytes = zonedatatest::copyOut(w);
    }
    check(get32(bytes, 504) == 131064 / 8 && get32(bytes, 508) == 0, "word 16383 holds its index");

    corruptEveryCopyAtZero(2);
    const std::string out = console("writeVerifyZM 2 0 65536", 0);
    check(has(out, "Expected=0,actual=") && has(out, "Expected=63,actual="), "the spoiled words: " + out);
    std::_Exit(0);
}

void childPartialRead()
{
    boot();
    const uint32_t inUse = table().getInUseCount();
    const std::vector<uint32_t> before = freeCounts();
    testsupport::ConsoleCapture capture;
    check(console("partialReadTest", 0).empty(), "nothing on the console stream");
    const std::string text = testsupport::untimed(capture.text());
    size_t at = 0;
    for (const char* line : {"Inserting ZoneTableEntry\n", "Created Zone ", "Marking first Region in Zone bad\n",
                             "TableEntry: Zone=", "Writing to end of stripe line\n",
                             "Compare OK - deallocating test Zone\n", "Test complete\n"}) {
        at = text.find(line, at);
        check(at != std::string::npos, std::string("in order: ") + line + "\n" + text);
    }
    check(table().getInUseCount() == inUse, "the zone is gone");
    // The unusable region stays allocated: it failed and is not handed out.
    const std::vector<uint32_t> after = freeCounts();
    uint32_t kept = 0;
    for (size_t i = 0; i < before.size(); ++i)
        kept += before[i] - after[i];
    check(kept <= 1, "at most the unusable region is kept");
    std::_Exit(0);
}

void childWriteReadPasses()
{
    boot();
    ZoneManager::selfTestSettings().writeReadPasses = 2;
    const uint32_t inUse = table().getInUseCount();
    testsupport::ConsoleCapture capture;
    check(console("writeReadTest", 0).empty(), "nothing on the console stream");
    const std::string text = testsupport::untimed(capture.text());
    check(has(text, "Starting read verify\nYou need to remove the disk in slot ") &&
              occurrences(text, "Verifying data is still OK\n") == 2 && !has(text, "Miscompare") &&
              has(text, "Test complete\n"),
          text);
    check(table().getInUseCount() == inUse, "the zone is gone");
    std::_Exit(0);
}

// Every position of a mirrored zone pulled in turn: the pattern reads back
// from the other copy, the disk comes back, and the zones from 2 up are gone first.
void childRelayoutSR()
{
    boot();
    awaitPullsAndRejoins();
    console("alloczones 1", 0);
    check(rawEntry(2).HasFlag(Entry::InUse), "zone 2");
    testsupport::ConsoleCapture capture;
    const StatusCode sc = zm()->TestRelayoutSR(Entry::Mirrored, 2);
    const std::string text = testsupport::untimed(capture.text());
    check(sc == StatusCode::Success, "the relayout test passes: " + text);
    size_t at = 0;
    for (const char* line :
         {"Deallocating all non-essential Zones to speed up relayout\nDeallocating Zone 2\n",
          "Powering off test disk: Position=0 LD=", "Waiting for relayout to finish\n",
          // The rebuild's own lines come between.
          "Verifying data is still OK\n",
          "Compare OK - deallocating test Zone\n", "Powering back on test disk, LD=",
          "Powering off test disk: Position=1 LD=", "Powering back on test disk, LD=", "Test complete\n"}) {
        at = text.find(line, at);
        check(at != std::string::npos, std::string("in order: ") + line + "\n" + text);
    }
    for (unsigned slot = 0; slot < 3; ++slot)
        check(slotPowered(slot), "slot " + std::to_string(slot) + " back on");
    std::_Exit(0);
}

void childZoneDataOnFiveDisks()
{
    boot();
    zm()->setDualRedundancyOption(true);
    const uint32_t inUse = table().getInUseCount();
    const std::string line21(21, '*');
    check(has(console("testZoneData", 0), "Testing Zone data integrity for all available Zone types:\n" + line21 +
                                               "\nZone data test PASSED\n" + line21 + "\n"),
          "passed");
    check(table().getInUseCount() == inUse, "the zone is gone");
    std::_Exit(0);
}

class ZoneSelfTestTest : public packtest::SharedRootTest
{
protected:
    ZoneSelfTestTest() : SharedRootTest(kRootVariable, "zst") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kDiskBytes);
    }
};

class ZoneSelfTestFiveDiskTest : public packtest::SharedRootTest
{
protected:
    ZoneSelfTestFiveDiskTest() : SharedRootTest(kRootVariable, "zs5") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, kDiskBytes);
    }
};

TEST_F(ZoneSelfTestTest, TheWordsRefuseBadArgumentsAndFailWhatThePackCannotHold)
{
    EXPECT_EXIT(childArgumentsAndRefusals(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneSelfTestTest, ThePatternVerifiesAndAChangedWordIsReportedWithItsOwnOffset)
{
    EXPECT_EXIT(childPatternAndMiscompare(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneSelfTestTest, WriteVerifyChecksWholeChunksAndOnlyReportsMiscompares)
{
    EXPECT_EXIT(childWriteVerifyZM(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneSelfTestTest, APartialStripeLineIsWrittenIntoAZoneWithAnUnusableRegion)
{
    EXPECT_EXIT(childPartialRead(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneSelfTestTest, TheWriteReadPassesVerifyAMirroredZone)
{
    EXPECT_EXIT(childWriteReadPasses(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneSelfTestTest, AMirroredZoneVerifiesWithEachOfItsDisksPulled)
{
    EXPECT_EXIT(childRelayoutSR(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneSelfTestFiveDiskTest, TheDualParityDataTestPasses)
{
    EXPECT_EXIT(childZoneDataOnFiveDisks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
