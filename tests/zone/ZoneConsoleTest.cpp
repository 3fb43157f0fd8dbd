// The zone console words and diagnostics on a pack of three disks, each case
// in children of its own: the dump and timings, the contexts of running
// operations, raw locations decoded, the words that inspect and change
// settings, the spoiled primary zone-table copy that the consistency check
// repairs, "loop" only in lab mode, and the throughput measurement.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataTestSupport.h"
#include "ZoneTestSupport.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "sim/SataDriver.h"
#include "sim/SimControl.h"
#include "support/ConsoleText.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "zone/ZoneConsole.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonetest;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs one console line in this process and demands exactly the given return code; a mismatch
// fails the check with the whole output in its message. The returned text is what the command
// wrote to its own stream, so callers still have to test the wording.
std::string console(const std::string& line, int expected)
{
    std::string out;
    const int rc = testsupport::runConsoleLine(line, &out);
    check(rc == expected, "\"" + line + "\" returned " + std::to_string(rc) + ":\n" + out);
    return out;
}

// Goes through the diagnostics manager rather than calling the ZoneManager directly, so the report
// also lists the operation contexts alive at that moment.
std::string diags()
{
    std::ostringstream out;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(out, "ZoneManager");
    return out.str();
}

// DecodeRegion hands back no text but prints to the console, so the capture has to exist before
// the call. The sector counts from the start of the region, 512 bytes each.
std::string decoded(uint16_t ld, uint32_t region, uint32_t sector)
{
    testsupport::ConsoleCapture capture;
    zm()->DecodeRegion(ld, region, sector);
    return capture.text();
}

// Boots nothing on purpose: the manager is asked for its dump before a pack exists. The output is
// compared whole, so any further line printed without a pack fails the case.
void childDumpWithoutPack()
{
    std::ostringstream out;
    zm()->Dump(out, true);
    check(out.str() == "StripingThreshold = " + std::to_string(zm()->stripingThreshold()) +
                           "%\nZM: No DiskPack loaded, so can't dump diags\n",
          "dump: " + out.str());
    check(has(console("corruptZIS", -1), "No disk pack loaded."), "nothing to corrupt");
    // _Exit ends the child at once, without static destructors or exit handlers, and its 0 is the
    // status EXPECT_EXIT waits for in the parent.
    std::_Exit(0);
}

void childDumpTimingsAndContexts()
{
    bootLoaded(true);
    std::ostringstream dump;
    dump << *zm();
    // Kept in a named string because the list below holds only its c_str() pointer, which must
    // stay valid through the loop.
    const std::string threshold = "StripingThreshold = " + std::to_string(zm()->stripingThreshold()) + "%";
    for (const char* line : {threshold.c_str(), "Allocated Zones = ", ", Potential Zones = ",
                             "Degraded Zone count = 0, DoubleDegraded Zone count = 0, SelfMirrored Zone count = ",
                             "Parallel IOs are currently ", "Number of writer threads waiting for missing data = 0",
                             "ZoneTable : ", "TableEntry: Zone=  1"})
        check(has(dump.str(), line), std::string("dump has ") + line + ":\n" + dump.str());

    std::ostringstream perf;
    zm()->PerfInfo(perf, true, false);
    const std::vector<std::string> headings = {
        "Zone allocation timings:",          "Zone deallocation timings:",        "Zone ReadData (userdata) timings:",
        "Zone WriteData (userdata) timings:", "Zone ReadData (metadata) timings:", "Zone WriteData (metadata) timings:",
        "Zone IsCriticalDisk timings:"};
    // Each search starts where the previous heading was found, so a heading that is present but
    // printed too early is reported as missing.
    size_t at = 0;
    for (const std::string& h : headings) {
        at = perf.str().find(h, at);
        check(at != std::string::npos, "timings in order, " + h + ":\n" + perf.str());
    }
    std::ostringstream reset;
    // The two flags are independent: the call above prints without resetting, this one resets
    // without printing. An emptied timing has count 0 and its minimum at the largest 32-bit value.
    zm()->PerfInfo(reset, false, true);
    check(reset.str().empty() && zm()->criticalDiskPerf().count == 0 && zm()->criticalDiskPerf().minimum == ~0u,
          "a reset prints nothing and empties the timings");

    // Without an operation running the handler lists no context of ours;
    // the background threads (the load's repair, the event log) may list theirs.
    std::ostringstream tid;
    // Builds this thread's id in the form the report uses. The " (" after it keeps a shorter id
    // from matching the beginning of a longer one.
    tid << HexPrint(static_cast<uint32_t>(taskIdSelf()), 2);
    const std::string ours = "ThreadId " + tid.str() + " (";
    std::string report = diags();
    check(has(report, "These are the diags for the ZoneManager") && !has(report, ours), "diags: " + report);
    {
        // The contexts register by being constructed and leave by being destroyed, so the report
        // must be taken inside this block. No data is read or written. Zone 9999 is past the
        // table, which makes its context print the failed lookup where zone 0's prints the entry.
        ZMReadDataContext reading(0, 512, 1024);
        ZMWriteDataContext writing(9999, 0, 4096);
        ZMDeallocateContext releasing(7);
        ZMAllocateContext allocating;
        report = diags();
    }
    for (const char* line :
         {"ZoneManager::ReadData() context\nZoneNumber = 0, ZoneOffset = 512, Length = 1024\nTableEntry: Zone=  0",
          "ZoneManager::WriteData() context\nZoneNumber = 9999, ZoneOffset = 0, Length = 4096\nZoneLookup Failed: ",
          "ZoneManager::DeallocateZone() context\nZoneNumber = 7", "ZoneManager::AllocateZone() context"})
        check(has(report, line), std::string("contexts: ") + line + "\n" + report);
    // Taken after the block has closed: the thread's id must have vanished from the report
    // together with the four contexts.
    report = diags();
    check(!has(report, ours), "the contexts end with their operations: " + report);
    std::_Exit(0);
}

void childDecodeRegion()
{
    bootLoaded(true);
    // The number of data sectors in a region, and so also the number of the first sector behind
    // them, where the recovery block begins.
    const uint32_t regionSectors = SystemDrivePackInfo.GetRegionSize() / kSector;
    uint16_t ld = 0;
    uint32_t region = 0;
    // Copies are numbered from 0, so 0 is the primary and 2 the tertiary. The call fills in the
    // disk and region that the decoder is then asked about.
    check(table().getCopyLocation(0, ld, region), "primary copy");
    // Sector 2 times 512 bytes gives the RegionOffset of 1024.
    check(has(decoded(ld, region, 2), "ZM:DecodeRegion: Primary ZIS, RegionOffset=1024"), "primary ZIS");
    check(has(decoded(ld, region, regionSectors), "ZM:DecodeRegion: Primary ZIS, RecoveryBlock"), "its recovery block");
    check(table().getCopyLocation(2, ld, region), "tertiary copy");
    check(has(decoded(ld, region, 0), "ZM:DecodeRegion: Tertiary ZIS, RegionOffset=0"), "tertiary ZIS");

    // Zone 0 is mirrored: slot 0 holds offset 0 on, its mirror the same bytes.
    const Entry zero = rawEntry(0);
    // These receive slot indexes within the entry, not region numbers; the disk and region are
    // then looked up in the entry's arrays.
    uint32_t data = 0;
    uint32_t mirror = 0;
    check(zero.CalculateDataRegion(0, data) == StatusCode::Success &&
              zero.CalculatePrimaryRedundancyRegion(0, mirror) == StatusCode::Success,
          "zone 0's slots");
    // Sector 3 is byte 1536 of the region. As this slot starts at zone offset 0, the zone offset
    // is 1536 too.
    std::string text = decoded(zero.LogicalDisk[data].get(), zero.RegionNumber[data].get(), 3);
    check(has(text, "ZM:DecodeRegion: Primary copy, ZoneNumber=0 ZoneOffset=1536"), "data copy: " + text);
    // One sector into the recovery block. The answer carries the RecoveryBlock mark and
    // ZoneOffset=0, not an offset beyond the region's data.
    text = decoded(zero.LogicalDisk[mirror].get(), zero.RegionNumber[mirror].get(), regionSectors + 1);
    check(has(text, "ZM:DecodeRegion: Secondary copy, ZoneNumber=0 ZoneOffset=0 RecoveryBlock"), "mirror: " + text);

    // Zone 1 is skipped: a region it holds is in use by no zone.
    Entry scratch = rawEntry(1);
    // Entry 1 is rewritten as an ordinary in-use zone whose first slot names a newly allocated
    // region. No other entry names that region, so "not found" can only mean that the search
    // passed over zone 1.
    scratch.Redundancy = Entry::None;
    scratch.Flags = Entry::InUse | Entry::InitializationComplete;
    scratch.LogicalDisk[0] = zero.LogicalDisk[data].get();
    const uint32_t spare = allocateCommitted(scratch.LogicalDisk[0].get(), 1).at(0);
    scratch.RegionNumber[0] = spare;
    zonedatatest::replaceZone(1, scratch);
    text = decoded(scratch.LogicalDisk[0].get(), spare, 0);
    check(has(text, "ZM:DecodeRegion: disk=") &&
              has(text, ", Region=" + std::to_string(spare) + ", RegionOffset=0 : not found in use by any Zone"),
          "zone 1: " + text);
    std::_Exit(0);
}

// A None zone whose second slot is empty, its first slot on zone 0's first region.
uint32_t zoneWithEmptySecondSlot()
{
    // The region is borrowed from zone 0, so two entries now name it. That suits reading alone: a
    // write through the new zone would land in zone 0's data.
    const Entry zero = rawEntry(0);
    Entry e;
    e.Redundancy = Entry::None;
    e.Flags = Entry::InUse | Entry::InitializationComplete;
    e.LogicalDisk[0] = zero.LogicalDisk[0].get();
    e.RegionNumber[0] = zero.RegionNumber[0].get();
    // Gives the number under which the entry went into the table, which the caller needs to
    // address the zone.
    return zonedatatest::enterZone(e);
}

// Many of these words return 0 even when they refuse or find nothing, so both the code and the
// text are checked, and for settings the value as well.
void childConsoleWords()
{
    bootLoaded(true);
    // One sector more than a region holds, used below both as a length and as an offset that must
    // be refused.
    const std::string aboveRegion = std::to_string(SystemDrivePackInfo.GetRegionSize() + 512);

    check(console("dumpZoneTableEntry 5 3", 0).empty(), "first above last dumps nothing");
    check(has(console("dumpZoneTableEntry 0x1", 0), "TableEntry: Zone=  1"), "base prefix");
    check(has(console("dumpZoneTableEntry 0 1", 0), "TableEntry: Zone=  0"), "a range");
    // 0x10 is read as 16, a number the small table does not reach. The failed lookup is reported
    // in the text while the command still returns 0.
    check(has(console("dumpZoneTableEntry 0x10", 0), "Lookup of zone failed"), "past the table");
    check(has(console("dumpZoneTableEntry", -1), "dumpZoneTableEntry <first [last]>"), "usage");
    check(has(console("dumpZoneTableEntry 1 2 3", -1), "dumpZoneTableEntry <first [last]>"), "usage, three");

    // Both ends of the range, 0 and 100, are accepted. 101 also returns 0, so only the unchanged
    // value proves that it was ignored. The last call puts 100 back for the dump check below.
    console("setStripeThreshold 100", 0);
    check(zm()->stripingThreshold() == 100, "100 accepted");
    check(has(console("setStripeThreshold 101", 0), "Invalid threshold value ignored: 101"), "101 ignored");
    check(zm()->stripingThreshold() == 100, "the threshold unchanged");
    console("setStripeThreshold 0", 0);
    check(zm()->stripingThreshold() == 0, "0 accepted");
    console("setStripeThreshold 100", 0);
    check(has(console("setStripeThreshold", -1), "valid syntax: ovu setStripeThreshold threshold -- in percent"),
          "threshold usage");
    std::ostringstream dump;
    zm()->Dump(dump, false);
    check(has(dump.str(), "StripingThreshold = 100%"), "the dump shows it");

    // The first toggle must switch cooperation off, which shows that it is on after boot; the
    // second restores it.
    check(has(console("toggleCoop", 0), "Write thread cooperation is now disabled") && !zm()->coopEnabled(), "off");
    check(has(console("toggleCoop", 0), "Write thread cooperation is now enabled") && zm()->coopEnabled(), "on");

    // The sizes of the raw and diagnostic reads are bounded by the region.
    struct Case
    {
        std::string line;
        int rc;
        const char* text;
    };
    // Lengths of 0 and of more than a region are refused, and so are offsets beyond the region.
    // The offset 4294967296 is 2^32: cut to 32 bits it would become 0 and pass, so RM_BadOffset
    // shows that the full value is checked.
    const std::vector<Case> cases = {
        {"dumpRawZone 0 0", -1, "valid syntax: dumpRawZone <ZoneNumber> <RegionOffset> <ByteLength>"},
        {"dumpRawZone 0 0 0", -1, "Command failed: StatusCode::BadIOLength"},
        {"dumpRawZone 0 0 " + aboveRegion, -1, "Command failed: StatusCode::BadIOLength"},
        {"dumpRawZone 900 0 512", -1, "Command failed: "},
        {"dumpRawZone 0 4294967296 512", -1, "Command failed: StatusCode::RM_BadOffset"},
        {"dumpRawZone 0 " + aboveRegion + " 512", -1, "Command failed: StatusCode::RM_BadOffset"},
        {"ZMReadData 0 0 0 original", -1, "Read failed"},
        {"ZMReadData 0 0 " + aboveRegion + " original", -1, "Read failed"},
    };
    for (const Case& c : cases)
        check(has(console(c.line, c.rc), c.text), c.line);

    {
        // The region contents go to the console, not to the command's own stream, hence the
        // capture around the call. Index 47 present and 48 absent means that zone 0 has 48
        // regions.
        testsupport::ConsoleCapture capture;
        console("dumpRawZone 0 0 512", 0);
        const std::string raw = capture.text();
        check(has(raw, "Reading raw Regions") && has(raw, "Raw data from Region index 47:") &&
                  !has(raw, "Raw data from Region index 48:"),
              "every region of zone 0 dumped");
    }
    const uint32_t broken = zoneWithEmptySecondSlot();
    testsupport::ConsoleCapture capture;
    // The regions are dumped in slot order, so the first one is already printed when the empty
    // second slot stops the command. The error is in the command's output, the dumped bytes in the
    // capture.
    const std::string out = console("dumpRawZone " + std::to_string(broken) + " 512 1024", -1);
    const std::string raw = capture.text();
    check(has(out, "Command failed: StatusCode::ZM_UnusableRegion"), "empty slot: " + out);
    check(has(raw, "Raw data from Region index 0:") && !has(raw, "Raw data from Region index 1:"),
          "the first region is dumped: " + raw);
    std::_Exit(0);
}

// The primary copy is spoiled on the disk only; the consistency check finds
// it and re-creates it, and a restart loads a sound table.
void childCorruptAndRepair()
{
    bootLoaded(true);
    std::ostringstream before;
    // A sound start is proved first; otherwise a failure further down could not be put down to
    // corruptZIS.
    check(table().ConsistencyCheck(0, before, true) == StatusCode::Success, "sound at first: " + before.str());
    check(has(console("corruptZIS", 0), "Primary ZoneTable corruption complete"), "corrupted");
    std::ostringstream spoiled;
    check(table().ConsistencyCheck(0, spoiled, true) != StatusCode::Success, "the check finds it: " + spoiled.str());
    // Copy 1 must still pass, because a repair needs a sound copy to work from.
    check(table().ConsistencyCheck(1, spoiled, true) == StatusCode::Success, "the secondary is untouched");

    std::ostringstream repair;
    // The check returns a failure even though it repairs the copy in the same call: the status
    // tells what was found. Success comes only from the next run, checked at the end.
    check(zm()->externalConsistencyCheck(repair) != StatusCode::Success, "the first check reports the bad copy");
    for (uint32_t copy = 0; copy < ZoneTable::CopyCount; ++copy) {
        std::ostringstream after;
        check(table().ConsistencyCheck(copy, after, true) == StatusCode::Success,
              "copy " + std::to_string(copy) + " repaired: " + after.str());
    }
    std::ostringstream again;
    check(zm()->externalConsistencyCheck(again) == StatusCode::Success, "a second check passes: " + again.str());
    // The next child loads the table from these same images, and _Exit does no finishing work of
    // its own, so settle() has to come before it.
    settle();
    std::_Exit(0);
}

// Boots with false to load the pack as the previous child left it, so it has meaning only after
// childCorruptAndRepair in the same test. It shows that the repair reached the disks and not just
// the table in memory.
void childRestartFindsSoundTable()
{
    bootLoaded(false);
    for (uint32_t copy = 0; copy < ZoneTable::CopyCount; ++copy) {
        std::ostringstream out;
        check(table().ConsistencyCheck(copy, out, true) == StatusCode::Success,
              "copy " + std::to_string(copy) + " after the restart: " + out.str());
    }
    std::_Exit(0);
}

// "loop" never starts outside lab mode, nor on a pack holding data.
void childLoopOutsideLabMode()
{
    bootLoaded(true);
    check(has(console("loop", -1), "loop is only allowed in lab mode"), "refused outside lab mode");
    std::_Exit(0);
}

void childLoopOnPackWithData()
{
    // Lab mode is set in the hook handed to the boot, so the refusal below comes from the pack's
    // content and not from the mode.
    packtest::bootOnRoot(std::getenv(kRootVariable), true, [] { simSetLabMode(true); });
    // One allocated zone is enough for the refusal, although the message speaks of LUNs.
    check(console("alloczones 1", 0).size() > 0, "a zone");
    check(has(console("loop", -1), "loop refused: the pack holds LUNs"), "refused on a pack with data");
    std::_Exit(0);
}

void childLoopInLabMode()
{
    packtest::bootOnRoot(std::getenv(kRootVariable), true, [] { simSetLabMode(true); });
    // Static, so that the flag outlives this function's frame for the detached thread that may
    // write it.
    static std::atomic<bool> returned{false};
    // The command is run directly on a thread of its own because a successful "loop" never comes
    // back: console() would wait for its return code forever, and so would a join.
    std::thread([] {
        std::ostringstream sink;
        ConsoleCommand::ExecuteCommandLine("loop", sink);
        returned = true;
    }).detach();
    // sysClkRateGet() is the number of ticks per second, so this waits two seconds. A refused
    // "loop" returns within that time and sets the flag.
    taskDelay(2 * sysClkRateGet());
    check(!returned.load(), "the loop does not return");
    // Also ends the detached thread, which is still inside the loop.
    std::_Exit(0);
}

// Silent corruption of the sector at offset 0 of the zone's data copy.
void corruptDataSector(uint32_t zone)
{
    // Asks the entry which slot holds zone offset 0 instead of assuming slot 0. Only that copy is
    // changed, so it no longer agrees with the zone's redundancy, and that disagreement is what
    // the verification looks for.
    uint32_t slot = 0;
    check(rawEntry(zone).CalculateDataRegion(0, slot) == StatusCode::Success, "data slot");
    zonedatatest::corruptFirstSector(zone, slot);
}

void childVerifyAndScrubWords()
{
    bootLoaded(true);
    // On a new pack the first zone allocated gets number 2, since 0 and 1 are reserved; the lines
    // below rely on that number.
    console("alloczones 1", 0);
    // The corrupt sector is the zone's first; its first chunks are enough.
    ZoneManager::wholeZoneVerifyBytes() = 4 * ZoneManager::VerifyRequestBytes;
    // Every zone at once is the verification's own case; one zone is enough here.
    check(has(console("verifyRedundancy 2", 0), "Zone redundancy check passed"), "a clean zone passes");
    corruptDataSector(2);
    {
        testsupport::ConsoleCapture capture;
        // A failed verification still returns 0, as the command itself ran. The verdict is in its
        // output, while the place of the mismatch goes to the console and is read from the
        // capture.
        check(has(console("verifyRedundancy 2", 0), "Zone redundancy check failed"), "the corrupt sector is found");
        check(has(capture.text(), "Zone = 2, Buffer ZoneOffset = 0 Position = "), "the mismatch is reported");
    }
    // Wrong arguments, unlike a failed verification, return -1, and the text names the first
    // parameter that was not understood.
    check(has(console("verifyRedundancy 1 2", -1), "Unknown parameter 2"), "two arguments");
    check(has(console("verifyRedundancy zone", -1), "Unknown parameter zone"), "not a number");
    check(has(console("scrubZone", -1), "Missing parameter\n Usage: scrubZone <ZoneNumber>"), "scrub usage");
    check(has(console("scrubZone 1 2", -1), "Unknown parameter 2\n Usage: scrubZone <ZoneNumber>"), "two arguments");
    std::_Exit(0);
}

void childThroughput()
{
    bootLoaded(true);
    // The free count of each disk and the number of zones in use are noted before the measurement.
    // freeBefore runs parallel to disks, which the comparison at the end depends on.
    const std::vector<uint16_t> disks = loadedDisks();
    std::vector<uint32_t> freeBefore;
    for (uint16_t ld : disks)
        freeBefore.push_back(freeCount(ld));
    const uint32_t inUse = table().getInUseCount();

    testsupport::ConsoleCapture capture;
    const std::string out = console("ZMPerf", 0);
    const std::string progress = capture.text();
    check(has(out, "Measuring read/write throughput to all available Zone types:"), out);
    // Three disks: no four-column stripe; the rest fit on 4 GiB disks.
    check(has(out, "Throughput for RedundancyType HStripe4 unavailable, insufficient free space or too few disks\n\n"),
          "HStripe4: " + out);
    // Moves forward through the output to enforce the order of the types. It also keeps "Mirrored"
    // from matching the earlier "Mirrored3" heading, of which it is a prefix.
    size_t at = 0;
    for (const char* type : {"HStripe4", "HStripe3", "Mirrored3", "Mirrored", "SelfMirrored", "None"}) {
        const std::string head = std::string("Throughput for RedundancyType ") + type;
        at = out.find(head, at);
        check(at != std::string::npos, std::string("in order: ") + type + "\n" + out);
        // The heading's line without its newline. If no newline follows, the length becomes very
        // large and substr simply takes the rest.
        const std::string line = out.substr(at, out.find('\n', at) - at);
        check(line == head + " unavailable, insufficient free space or too few disks" || line == head + ":",
              "a block or the unavailable line: " + line);
        // The + 1 steps over the newline, and 11 is the length of "  Write = 9". Only the shape is
        // compared, because the rates differ from run to run.
        if (line == head + ":")
            check(testsupport::hasShape(out.substr(at + line.size() + 1, 11), "  Write = 9") &&
                      has(out.substr(at), "MiB/s (CPU idle time = ") && has(out.substr(at), "   Read = "),
                  std::string("the figures of ") + type + ":\n" + out);
        // Steps off this heading so that the next search cannot find it again.
        ++at;
    }
    // The loop above would also accept a report in which every type is unavailable, so one type
    // must really have been measured.
    check(has(out, "Throughput for RedundancyType Mirrored:\n  Write = "), "a mirrored zone is measured: " + out);
    check(has(progress, "Measuring performance of HStripe3 Zone with 2.00MiB IOs:") &&
              has(progress, "Measuring performance of Mirrored Zone with 2.00MiB IOs:") &&
              has(progress, "Init complete, starting write measurement") && has(progress, "Starting read measurement") &&
              has(progress, "Measurement complete"),
          "the progress lines: " + progress);
    // The measurement makes real zones. Both the table and each disk's free count must be back at
    // their starting values, or regions have leaked.
    check(table().getInUseCount() == inUse, "every test zone is gone again");
    for (size_t i = 0; i < disks.size(); ++i)
        check(freeCount(disks[i]) == freeBefore[i], "the regions went back on disk " + std::to_string(disks[i]));
    std::_Exit(0);
}

// Three disks under a root name of their own. SetUp runs once per test and not once per child, so
// the children of one test share the same images.
class ZoneConsoleTest : public packtest::SharedRootTest
{
protected:
    ZoneConsoleTest() : SharedRootTest(kRootVariable, "zcn") {}

    void SetUp() override
    {
        // The base class prepares the root first; the images are created in it.
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kDiskBytes);
    }
};

// Pure arithmetic that needs no pack, so it uses neither the fixture nor a child process.
TEST(ZoneConsoleArithmeticTest, IOSizesAreWholeStripeLinesAndRatesAreMiBPerSecond)
{
    struct Width
    {
        uint32_t dataWidth;
        uint32_t ioSize;
    };
    // The sizes are the largest multiples of width times 4096 that fit in 2 MiB. Width 3 gives 170
    // times 12288, or 2088960, and width 7 gives 73 times 28672, or 2093056. Width 0 must give 0
    // rather than divide by zero.
    for (const Width& w : std::vector<Width>{{1, 2097152}, {2, 2097152}, {3, 2088960}, {4, 2097152},
                                              {7, 2093056}, {8, 2097152}, {0, 0}})
        EXPECT_EQ(ZoneManager::PerfIOSize(w.dataWidth), w.ioSize) << w.dataWidth;
    // 100 MiB in 2,088,960-byte I/Os: 50 whole ones and 409,600 bytes.
    EXPECT_EQ(104857600u - 50u * 2088960u, 409600u);

    struct Rate
    {
        uint64_t perMicrosecond;
        uint64_t ticks;
        uint32_t mibPerSecond;
    };
    // The rate is that of 100 MiB moved in the given ticks. 300000000 ticks at 3000 per
    // microsecond are 0.1 seconds, hence 1000 MiB/s. Zero ticks count as one, which gives 100
    // times 1000000.
    for (const Rate& r : std::vector<Rate>{{1, 1000000, 100}, {1000, 1000000000, 100}, {1, 2000000, 50},
                                           {3000, 300000000, 1000}, {1, 0, 100000000}})
        EXPECT_EQ(ZoneManager::PerfRate(r.perMicrosecond, r.ticks), r.mibPerSecond) << r.ticks;

    struct Size
    {
        uint64_t bytes;
        const char* text;
    };
    // Two decimals are cut, not rounded: 1048575 bytes are 1023.999 KiB and print as 1023.99KiB,
    // so a value just below 1 MiB never shows as 1024.00KiB. Plain bytes have no decimals.
    for (const Size& z : std::vector<Size>{{2088960, "1.99MiB"}, {2097152, "2.00MiB"}, {1023, "1023B"},
                                           {1536, "1.50KiB"}, {1048575, "1023.99KiB"}, {1034240, "1010.00KiB"}})
        EXPECT_EQ(ZoneManager::PerfSizeText(z.bytes), z.text) << z.bytes;
}

TEST_F(ZoneConsoleTest, WithoutAPackTheDumpSaysSoAndNothingIsCorrupted)
{
    EXPECT_EXIT(childDumpWithoutPack(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneConsoleTest, TheDumpTimingsAndContextsOfRunningOperationsShowTheZoneManagersState)
{
    EXPECT_EXIT(childDumpTimingsAndContexts(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneConsoleTest, ARawLocationIsDecodedIntoZoneTableCopiesAndZoneCopies)
{
    EXPECT_EXIT(childDecodeRegion(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneConsoleTest, TheInspectionWordsCheckTheirArgumentsAndBoundTheirSizes)
{
    EXPECT_EXIT(childConsoleWords(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneConsoleTest, ASpoiledPrimaryCopyIsFoundAndRepairedByTheConsistencyCheck)
{
    // The order matters: the first child spoils and repairs the table, and the second restarts on
    // the images it left.
    EXPECT_EXIT(childCorruptAndRepair(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRestartFindsSoundTable(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneConsoleTest, LoopRunsOnlyInLabModeAndNotOnAPackHoldingData)
{
    // These three do not build on each other. Each boots with true for a new pack, so the zone
    // made by the second cannot make the third one's "loop" refuse.
    EXPECT_EXIT(childLoopOutsideLabMode(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childLoopOnPackWithData(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childLoopInLabMode(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneConsoleTest, TheVerifyWordFindsACorruptSectorAndBothWordsRefuseBadArguments)
{
    EXPECT_EXIT(childVerifyAndScrubWords(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneConsoleTest, ThroughputIsMeasuredForEveryTypeThePackCanHoldAndTheTestZonesGoAway)
{
    EXPECT_EXIT(childThroughput(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
