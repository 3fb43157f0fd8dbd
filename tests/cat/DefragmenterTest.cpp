// The defragmenter's policy choice, back-off, console word, reports, state
// dump, its zone-0 record "Defrager" and its calendar alarm.

#include "cat/Defragmenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CATTestSupport.h"
#include "host/HRManager.h"
#include "mgmt/HAManager.h"
#include "reclaim/ClusterScavenger.h"
#include "sim/SimControl.h"
#include "support/ConsoleText.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/CalServ.h"
#include "util/EventManager.h"

// Reaches the fields the console and the thread set, to stage each case.
class DefragmenterTestAccess
{
public:
    // The defragmenter is one object shared by the whole process, so what a case sets would leak
    // into the next one without this. MaxZone and the scan position are not cleared here; a case
    // that depends on them sets them itself.
    static void reset()
    {
        Defragmenter& d = *Defragmenter::GetInstance();
        d.mPauseFlag = false;
        d.mForcedFlag = false;
        d.mPeriodicDefrag = false;
        d.mRemainingAttempts = 0;
        d.mState = DefragmenterIdle;
        d.mPolicy = Defragmenter::PolicyNone;
        d.mTargetCompactionZoneCount = 0;
        d.mRunStats = DefragRunStats{};
        d.mLoadStats = DefragLoadStats{};
        // The back-off takes a changed request count for host I/O. Taking over the current count
        // makes requests counted by earlier cases look old, so that only an increment after
        // reset() counts as activity.
        d.mLastHostRequests = HRManager::GetInstance()->IOCount.load();
    }
    static void setState(DefragmenterState s) { Defragmenter::GetInstance()->mState = s; }
    static void setPolicy(Defragmenter::Policy p) { Defragmenter::GetInstance()->mPolicy = p; }
    static void setForced(bool on) { Defragmenter::GetInstance()->mForcedFlag = on; }
    static void setPause(bool on) { Defragmenter::GetInstance()->mPauseFlag = on; }
    static void setPosition(uint32_t lun, uint64_t hlba)
    {
        Defragmenter::GetInstance()->mScanLun = lun;
        Defragmenter::GetInstance()->mCurrentHLBA = hlba;
    }
    static void setPeriodic(bool on) { Defragmenter::GetInstance()->mPeriodicDefrag = on; }
    static void setRunStats(const DefragRunStats& s) { Defragmenter::GetInstance()->mRunStats = s; }
    static void setLoadStats(const DefragLoadStats& s) { Defragmenter::GetInstance()->mLoadStats = s; }
    static void setMaxZone(uint32_t z) { Defragmenter::GetInstance()->MaxZone = z; }
};

namespace {

using Access = DefragmenterTestAccess;
using P = Defragmenter::Policy;

std::string dump()
{
    std::ostringstream out;
    Defragmenter::GetInstance()->Dump(out, false);
    return out.str();
}

// The command's output is the return value and its status goes to rc, which may be left null when
// a case looks only at the text.
std::string console(const std::string& line, int* rc = nullptr)
{
    std::string out;
    const int r = testsupport::runConsoleLine(line, &out);
    if (rc)
        *rc = r;
    return out;
}

// ---- the policy choice ----

TEST(DefragmenterPolicy, ChoosesThePolicyAndTargetInUnsignedArithmetic)
{
    // The zones available to the map are potential - (allocated - cmZones). In the first row that
    // is 100 - (96 - 90) = 94, and the forced target 89 stays below it. In the second row minZones
    // is 95, and the larger number wins. Where the map fills its share, the best-effort target is
    // the midpoint of minZones and the available zones: (10 + 94) / 2 = 52 and (10 + 26) / 2 = 18.
    const struct
    {
        const char* name;
        Defragmenter::PolicyInputs in;
        // The spread rule needs more than 20 zones and more than 150 % of minZones at once. With
        // minZones 10 the limit is 15, so 21 zones qualify while 20 do not, although 20 is above
        // 15 too. With minZones 30 the limit is 45, and exactly 45 zones is still within it.
        P policy;
        uint32_t target;
        // False means that the choice leaves MaxZone as it is, so the target of 0 in those rows is
        // not a zone limit to apply.
        bool setMaxZone;
    } cases[] = {
        // canReclaim, minZones, allocated, potential, cmZones, current, periodic
        {"nearly full: forced, potential less other zones wins", {true, 10, 96, 100, 90, P::PolicyNone, false},
         P::PolicyForcedCompaction, 89, true},
        {"nearly full: forced, minZones wins", {true, 95, 96, 100, 90, P::PolicyNone, false},
         P::PolicyForcedCompaction, 95, true},
        {"forced beats the periodic pass", {true, 10, 96, 100, 90, P::PolicyNone, true},
         P::PolicyForcedCompaction, 89, true},
        {"nearly full but nothing to reclaim", {false, 10, 96, 100, 90, P::PolicyNone, false},
         P::PolicyBestEffortCompaction, 52, true},
        {"exactly 95 % is not forced", {true, 10, 95, 100, 20, P::PolicyNone, false}, P::PolicyNone, 0, false},
        {"periodic pass", {true, 10, 30, 100, 20, P::PolicyNone, true}, P::PolicyDefragment, 0, false},
        // avail = 26 (potential 32, other zones 6)
        {"best effort keeps its lower mark", {true, 10, 26, 32, 20, P::PolicyBestEffortCompaction, false},
         P::PolicyBestEffortCompaction, 18, true},
        {"other policies use the higher mark", {true, 10, 26, 32, 20, P::PolicyNone, false}, P::PolicyNone, 0,
         false},
        {"20 zones are never too spread out", {true, 10, 21, 100, 20, P::PolicyNone, false}, P::PolicyNone, 0,
         false},
        {"21 zones above 150 % are", {true, 10, 22, 100, 21, P::PolicyNone, false}, P::PolicyBestEffortCompaction,
         13, true},
        {"within 150 % of the minimum", {true, 30, 46, 100, 45, P::PolicyNone, false}, P::PolicyNone, 0, false},
    };
    for (const auto& c : cases) {
        const Defragmenter::PolicyChoice got = Defragmenter::ChoosePolicy(c.in);
        EXPECT_EQ(got.policy, c.policy) << c.name;
        EXPECT_EQ(got.target, c.target) << c.name;
        EXPECT_EQ(got.setMaxZone, c.setMaxZone) << c.name;
        // Only the defragment policy asks for MaxZone to be cleared, since it works on the whole
        // map and not on the zones above a limit. This ties the flag to the policy, so the table
        // needs no column for it.
        EXPECT_EQ(got.clearMaxZone, c.policy == P::PolicyDefragment) << c.name;
    }
}

// The number is printed as a signed value, so 0xFFFFFFFF reads -1. The names for 0 to 3 matter
// beyond the text, because the policy is stored by number in the zone-0 record.
TEST(DefragmenterPolicy, NamesEachPolicyAndAnUnknownOneBySignedValue)
{
    const struct
    {
        uint32_t value;
        const char* text;
    } cases[] = {
        {0, "PolicyNone"},
        {1, "PolicyForcedCompaction"},
        {2, "PolicyDefragment"},
        {3, "PolicyBestEffortCompaction"},
        {4, "Unknown Policy: 4"},
        {0xFFFFFFFF, "Unknown Policy: -1"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        Defragmenter::PolicyDecoder(P(c.value), out);
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(DefragmenterPolicy, WithoutAPackNothingIsChosenAndMaxZoneStays)
{
    // A best-effort policy, a zone limit and a periodic request are all staged, so the test fails
    // if any of them carries through SelectPolicy(). The periodic flag alone would lead to
    // PolicyDefragment if a pack were there.
    Access::reset();
    Access::setPolicy(P::PolicyBestEffortCompaction);
    Access::setMaxZone(77);
    Access::setPeriodic(true);
    Defragmenter::GetInstance()->SelectPolicy();
    EXPECT_EQ(Defragmenter::GetInstance()->getPolicy(), P::PolicyNone);
    EXPECT_EQ(Defragmenter::GetInstance()->maxZone(), 77u);
    // The staged periodic flag would otherwise stay set in the shared object for the tests that
    // follow.
    Access::reset();
}

// ---- the schedule ----

TEST(DefragmenterSchedule, TheNextNoonIsStrictlyAfterNowAndAtMostADayAway)
{
    // Noon is second 43200 of the day. One second before midnight, 86399, the next noon is at
    // 86400 + 43200 = 129600, which is 43201 away. At noon itself the answer is a full day and not
    // 0, so an alarm armed at noon cannot be due at once.
    const struct
    {
        int64_t now;
        int64_t toNoon;
    } cases[] = {
        {43200, 86400},                   // exactly noon: the next day's
        {43199, 1},
        {0, 43200},                       // midnight
        {86399, 43201},
        {20 * 86400 + 43201, 86399},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Defragmenter::SecondsToNoon(c.now), c.toNoon) << c.now;
}

// ---- back-off ----

class DefragmenterBackOff : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The simulated clock is sped up so that the waits inside the back-off cost little real
        // time. The old speed is kept because the setting is process-wide and TearDown has to give
        // it back.
        m_speed = simClockSpeed();
        simSetClockSpeed(200);
        Access::reset();
    }
    void TearDown() override
    {
        quiet();
        Access::reset();
        simSetClockSpeed(m_speed);
    }
    // Ends the two activities that last until someone stops them. Host I/O needs no such step: it
    // shows as a change of the request count, and one check uses that change up.
    static void quiet()
    {
        HAManager::GetInstance()->mRebuildInProgress = false;
        ClusterScavenger::GetInstance()->setPausedForTest(true);
    }
    double m_speed = 1;
};

TEST_F(DefragmenterBackOff, WaitsWhileTheArrayIsBusyUnlessForcedOrPaused)
{
    // A forced compaction ignores host I/O and the scavenger but still waits for a degraded
    // relayout. The forced flag and the pause flag skip the wait whatever the activity, so those
    // rows switch on all three at once.
    const struct
    {
        const char* name;
        bool rebuild, hostIO, scavengerBusy;
        P policy;
        bool forcedFlag, pauseFlag;
        bool waits;
    } cases[] = {
        {"quiet", false, false, false, P::PolicyBestEffortCompaction, false, false, false},
        {"host I/O", false, true, false, P::PolicyBestEffortCompaction, false, false, true},
        {"host I/O in a forced compaction", false, true, false, P::PolicyForcedCompaction, false, false, false},
        {"scavenger running", false, false, true, P::PolicyDefragment, false, false, true},
        {"scavenger running in a forced compaction", false, false, true, P::PolicyForcedCompaction, false, false,
         false},
        {"degraded relayout", true, false, false, P::PolicyDefragment, false, false, true},
        {"degraded relayout in a forced compaction", true, false, false, P::PolicyForcedCompaction, false, false,
         true},
        {"forced flag", true, true, true, P::PolicyDefragment, true, false, false},
        {"pause flag", true, true, true, P::PolicyDefragment, false, true, false},
    };
    Defragmenter& d = *Defragmenter::GetInstance();
    for (const auto& c : cases) {
        // reset() has to come before the activity is staged: it takes over the current request
        // count, and an increment made earlier would be swallowed by it.
        Access::reset();
        Access::setPolicy(c.policy);
        Access::setForced(c.forcedFlag);
        Access::setPause(c.pauseFlag);
        // Starting from Scanning makes a BackedOff state seen below the work of this check, and
        // lets the end of the loop see that the state was put back.
        Access::setState(DefragmenterScanning);
        HAManager::GetInstance()->mRebuildInProgress = c.rebuild;
        ClusterScavenger::GetInstance()->setPausedForTest(!c.scavengerBusy);
        if (c.hostIO)
            HRManager::GetInstance()->IOCount.fetch_add(1);

        // The check adds its waits to the caller's total, 5 for each, and does not overwrite it.
        // Starting at 3 shows this: one wait gives 8, two give 13, and (delay - 3) % 5 is 0 either
        // way.
        unsigned long delay = 3;
        std::atomic<bool> done{false};
        // A rebuild or a running scavenger would hold the check for as long as it lasts, so it
        // runs on a thread of its own while this one ends the activity. The delay is captured by
        // reference and may be read only after the join.
        std::thread t([&] {
            d.DelayScanningCheck(delay);
            done = true;
        });
        // One back-off seen, the activity goes: the check ends after it.
        testsupport::waitUntil([&] { return done.load() || d.getState() == DefragmenterBackedOff; }, 60);
        quiet();
        t.join();
        EXPECT_EQ(delay > 3, c.waits) << c.name;
        EXPECT_EQ((delay - 3) % 5, 0u) << c.name;
        // The counter goes up once for a call that waited, however many waits of 5 it took. The
        // same event is counted in the statistics of the run and in those since boot.
        EXPECT_EQ(d.runStats().timesWorkDelayed, c.waits ? 1u : 0u) << c.name;
        EXPECT_EQ(d.loadStats().timesWorkDelayed, c.waits ? 1u : 0u) << c.name;
        if (c.waits) {
            EXPECT_EQ(d.getState(), DefragmenterScanning) << c.name;
            // The back-off re-chose the policy: no pack, no policy.
            EXPECT_EQ(d.getPolicy(), P::PolicyNone) << c.name;
        }
    }
}

TEST_F(DefragmenterBackOff, HostIOWaitsOnceForEachChangeOfTheRequestCount)
{
    Defragmenter& d = *Defragmenter::GetInstance();
    Access::setPolicy(P::PolicyDefragment);
    // Seven requests arrive but cost a single wait, since the check compares the count with the
    // one it last saw and not by how much it grew. The second check finds the count unchanged and
    // adds nothing, so the delay stays at 5.
    HRManager::GetInstance()->IOCount.fetch_add(7);
    unsigned long delay = 0;
    d.DelayScanningCheck(delay);
    EXPECT_EQ(delay, 5u);
    d.DelayScanningCheck(delay);
    EXPECT_EQ(delay, 5u);
    EXPECT_EQ(d.runStats().timesWorkDelayed, 1u);
}

// ---- console word ----

class DefragmenterConsole : public ::testing::Test
{
protected:
    void SetUp() override { Access::reset(); }
    void TearDown() override { Access::reset(); }
};

TEST_F(DefragmenterConsole, RefusesAnythingButOneExactWord)
{
    // The lines cover a missing word, a word too many, wrong case and an unknown word. "pause now"
    // and "Pause" come close to a valid command, which is why the pause flag is checked after each
    // line.
    for (const char* line : {"defragmenter", "defragmenter pause now", "defragmenter Pause", "defragmenter DEFRAG",
                             "defragmenter stop"}) {
        int rc = 0;
        const std::string out = console(line, &rc);
        EXPECT_EQ(rc, -1) << line;
        EXPECT_EQ(out,
                  "defragmenter called with invalid parameters ...\n"
                  "valid syntax: ovu defragmenter pause|resume|defrag\n")
            << line;
        EXPECT_FALSE(Defragmenter::GetInstance()->isPauseRequested()) << line;
    }
}

TEST_F(DefragmenterConsole, SetsTheFlagsOfEachWord)
{
    Defragmenter& d = *Defragmenter::GetInstance();
    // The steps build on each other without a reset between them. "forced" sets both the forced
    // and the periodic flag, the next "defrag" clears forced again, and pause and resume change
    // only the pause flag, so the periodic request and its 4 attempts outlive a pause.
    const struct
    {
        const char* line;
        bool periodic, forced, pause;
        uint32_t attempts;
    } steps[] = {
        {"defragmenter forced", true, true, false, 4},
        {"defragmenter defrag", true, false, false, 4},
        {"defragmenter defrag", true, false, false, 4},
        {"defragmenter pause", true, false, true, 4},
        {"defragmenter resume", true, false, false, 4},
    };
    for (const auto& s : steps) {
        // The start value is one that the command does not return, so the 0 expected below must
        // have been written by it.
        int rc = -5;
        EXPECT_EQ(console(s.line, &rc), "") << s.line;
        EXPECT_EQ(rc, 0) << s.line;
        EXPECT_EQ(d.isPeriodic(), s.periodic) << s.line;
        EXPECT_EQ(d.isForced(), s.forced) << s.line;
        EXPECT_EQ(d.isPauseRequested(), s.pause) << s.line;
        EXPECT_EQ(d.remainingAttempts(), s.attempts) << s.line;
    }
}

TEST_F(DefragmenterConsole, AbortWithoutAThreadReturnsAtOnceAndForgetsThePosition)
{
    Defragmenter& d = *Defragmenter::GetInstance();
    // With a thread running the abort would have something to wait for. The task id of 0 is what
    // makes the immediate return the expected result here.
    ASSERT_EQ(d.taskId(), 0) << "this process runs no tDefrag";
    Access::setPosition(4, 0x5000);
    d.AbortAndPauseDefragmenter();
    EXPECT_TRUE(d.isPauseRequested());
    EXPECT_EQ(d.scanLun(), 0u);
    EXPECT_EQ(d.currentHLBA(), 0u);
}

// ---- reports ----

TEST(DefragmenterReports, SizesPrintInBinaryUnitsWithTwoDecimals)
{
    // Below 1024 a size is printed as whole bytes, above it with two decimals: 1536 / 1024 = 1.50.
    // The last row is 4.5 times 2^60 and checks that sizes near the top of 64 bits do not overflow
    // on the way.
    const struct
    {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0B"},
        {512, "512B"},
        {1023, "1023B"},
        {1536, "1.50KiB"},
        {16842752, "16.06MiB"},  // a full batch of 4,112 clusters
        {(1ull << 62) + (1ull << 59), "4.50XiB"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // The stream arrives in hex mode, yet the digits must come out in decimal and the caller
        // must get its hex mode back. The same stream may go on to print addresses after a size.
        out << std::hex;
        Defragmenter::PrintSize(out, c.bytes);
        EXPECT_EQ(out.str(), c.text);
        EXPECT_TRUE(out.flags() & std::ios::hex) << "format settings restored";
    }
}

TEST(DefragmenterReports, TheRunReportLeavesTheBackOffOutAndNeverDividesByZero)
{
    // First row: 45 - 10 = 35 seconds of work, and 4112 clusters of 4 KiB are 16448 KiB, so 16448
    // / 35 = 469.94 KiB/s. The 256 moved clusters give 1024 / 35 = 29.257, printed as 29.25: the
    // decimals are cut off, not rounded. One cluster in 7200 seconds is less than a byte a second
    // and prints as 0B/s.
    const struct
    {
        uint64_t elapsed, delay, moved, scanned;
        const char* text;
    } cases[] = {
        {45, 10, 256, 4112,
         "Defrag: Scanned 4112 (16.06MiB = 469.94KiB/s) and moved 256 (1.00MiB = 29.25KiB/s) Clusters in 35Secs "
         "(45Secs)"},
        {7200, 0, 0, 1, "Defrag: Scanned 1 (4.00KiB = 0B/s) and moved 0 (0B = 0B/s) Clusters in 2Hrs (2Hrs)"},
        {0, 0, 3, 3, "Defrag: Scanned 3 (12.00KiB = 0B/s) and moved 3 (12.00KiB = 0B/s) Clusters in 0us (0us)"},
        // Back-offs that outlast the seconds counted leave no work time.
        {4, 5, 1, 2, "Defrag: Scanned 2 (8.00KiB = 0B/s) and moved 1 (4.00KiB = 0B/s) Clusters in 0us (4Secs)"},
        {90061, 61, 0, 0, "Defrag: Scanned 0 (0B = 0B/s) and moved 0 (0B = 0B/s) Clusters in 1Days (1Days)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Defragmenter::WorkDoneText(c.elapsed, c.delay, c.moved, c.scanned), c.text);
}

TEST_F(DefragmenterConsole, TheDumpShowsThePositionOnlyWhileWorking)
{
    Access::setPolicy(P::PolicyBestEffortCompaction);
    Access::setMaxZone(12);
    Access::setPosition(2, 4096);
    // The members are clusters scanned, clusters moved, source runs, destination runs and times
    // delayed. Nine source runs that became 3 destination runs give the 6 printed as fragmentation
    // removed.
    Access::setRunStats({100, 20, 9, 3, 2});
    // Same order as the run statistics, with the times started at the end. Here 5 source runs
    // became 8 destination runs, so the line changes its wording to fragmentation introduced and
    // prints 8 - 5 = 3 instead of a wrapped negative number.
    Access::setLoadStats({500, 40, 5, 8, 6, 7});
    const std::string idle = dump();
    EXPECT_EQ(idle,
              "Defragmenter is:  Idle\n"
              "\n"
              "Stats for most recent run:\n"
              " Times work delayed           = 2\n"
              " Source runs found            = 9\n"
              " Destination runs created     = 3\n"
              " Fragmentation removed        = 6\n"
              " Clusters scanned             = 100\n"
              " Clusters moved               = 20\n"
              " Truncated relocations        = 0\n"
              " Target compaction Zone count = 0\n"
              "\n"
              "Stats since boot:\n"
              " Times started to work        = 7\n"
              " Times work delayed           = 6\n"
              " Source runs found            = 5\n"
              " Destination runs created     = 8\n"
              " Fragmentation introduced     = 3\n"
              " Clusters scanned             = 500\n"
              " Clusters moved               = 40\n"
              "\n"
              "Periodic Defrag flag : FALSE\n"
              "Pause flag           : FALSE\n"
              "Forced defrag flag   : FALSE\n"
              "\n");

    // The policy, zone limit and position lines appear in the three working states only. A value
    // outside the enum prints its number and counts as not working.
    const struct
    {
        DefragmenterState state;
        const char* line;
        bool working;
    } states[] = {
        {DefragmenterPaused, "Defragmenter is:  Paused\n", false},
        {DefragmenterScanning, "Defragmenter is:  Scanning for Clusters to relocate\n", true},
        {DefragmenterRelocating, "Defragmenter is:  Relocating clusters\n", true},
        {DefragmenterBackedOff, "Defragmenter is:  BackedOff by system/host activity\n", true},
        {DefragmenterState(9), "Defragmenter is:  Unknown state: 9\n", false},
    };
    const std::string working = "  Operating with a defrag policy of PolicyBestEffortCompaction\n"
                                "  Currently scanning for Clusters in Zones above 12\n"
                                "  Scanning LUN 2 from currentHLBA 4096\n";
    for (const auto& s : states) {
        Access::setState(s.state);
        const std::string text = dump();
        // rfind with position 0 can match only at the start, so this asks whether the dump begins
        // with the line.
        EXPECT_EQ(text.rfind(s.line, 0), 0u) << text;
        EXPECT_EQ(text.find(working) != std::string::npos, s.working) << text;
    }

    Access::setPeriodic(true);
    // The test access has no setter for the remaining attempts, so the console word supplies the 4
    // shown below. The pause flag is set afterwards, as a case of its own on top of the periodic
    // request.
    console("defragmenter defrag");
    Access::setPause(true);
    const std::string flags = dump();
    EXPECT_NE(flags.find("Periodic Defrag flag : TRUE (Remaining attempts = 4 of 4)\n"
                         "Pause flag           : TRUE\n"
                         "Forced defrag flag   : FALSE\n"),
              std::string::npos)
        << flags;

    // The diagnostics page must hold the same text as the dump under its own heading. Comparing
    // with the earlier dump works because no defragmenter thread runs in this process to change
    // the state in between.
    std::ostringstream diags;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(diags, "Defragmenter");
    EXPECT_NE(diags.str().find("These are the diags for the Defragmenter\n\n" + flags + "\n"), std::string::npos)
        << diags.str();
}

TEST(DefragmenterReports, TheContextsShowWhatTheThreadWorksOn)
{
    std::ostringstream out;
    {
        // The numbers fit together as in a real scan, at 8 sectors to a cluster: a run of 32896
        // sectors is 4112 clusters, and entry 17 of a run that starts at 8192 lies at 8192 + 17 *
        // 8 = 8328.
        DefragmenterScanContext scan(40, 8192, 32896);
        DefragmenterRelocContext reloc(17, 300, 3, 8328);
        scan.DisplayContext(out);
        reloc.DisplayContext(out);
    }
    EXPECT_EQ(out.str(),
              "Defragmenter::ScanCATEntries() context\n"
              "  MaxZone allowed during compaction = 40\n"
              "  startLBA for this active run      = 8192\n"
              "  runLength for this active run     = 32896 Sectors\n"
              "\n"
              "Defragmenter::RelocateClusterRuns() context\n"
              "  Start Offset in CATEntries = 17\n"
              "  Run length                 = 300 CATEntries\n"
              "  LUN                        = 3\n"
              "  startLBA for this run      = 8328\n"
              "\n");
}

// ---- the record, the pack load and the alarm (each start a child process) ----

using namespace cattest;

// The index of the defragmenter's record in the zone-0 table. The record uses 40 bytes: signature
// at 0, CRC at 8, length at 12, version at 16, LUN at 20, HLBA at 24 (8 bytes), policy at 32,
// periodic flag at 36, and the rest reserved.
constexpr unsigned long kEntry = 16;

// The standard CRC-32 (reflected 0xEDB88320, inverted in and out), bit by
// bit, apart from the code under test.
uint32_t crc32(const uint8_t* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is folded in only for a set bit, without a branch.
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The CRC field lies inside the range it covers and counts as 0 while the sum is formed. The
// record is taken by value so that the caller's copy keeps its CRC. The length must not exceed the
// vector's size, since crc32() reads that many bytes.
uint32_t recordCRC(std::vector<uint8_t> r, uint32_t length)
{
    put32(r, 8, 0);
    return crc32(r.data(), length);
}

long nowSeconds()
{
    long t = 0;
    CalServ::GetInstance()->getTime(t);
    return t;
}

// The calendar moved to the clock, as the utilisation daemon moves it.
long calendarNow()
{
    // The daemon is stopped from moving the calendar, which leaves the test as the only one that
    // does. Alarms then fall due at a known step of the case.
    DiskUtilizationDaemon::GetInstance()->mCalendarUpdatesOn.store(false);
    const long t = nowSeconds();
    CalServ::GetInstance()->updateTime(t, false);
    return t;
}

// The source's expiry: the calendar answers in seconds from its own time.
long expiryOf(unsigned long source)
{
    // The calendar has to be moved first. The remaining seconds count from the calendar's own
    // time, so if it lagged behind the clock, t + remaining would come out too late by that lag.
    const long t = calendarNow();
    long remaining = 0;
    childCheck(CalServ::GetInstance()->queryAlarm(source, remaining) == StatusCode::Success, "alarm armed");
    return t + remaining;
}

// The defragmenter loads with the map.
class DefragmenterRecord : public CATTest
{
protected:
    void SetUp() override
    {
        CATTest::SetUp();
        // The flag is a process-wide global that the boot reads. It is set before the test body
        // starts its child, so the child has it too, and TearDown clears it for the fixtures that
        // boot without the map.
        packtest::withMap = true;
    }
    void TearDown() override
    {
        packtest::withMap = false;
        CATTest::TearDown();
    }
};

void newPackChild()
{
    // The capture is created from the callback during the boot and owned out here, so that its
    // text can still be read when the boot has returned.
    std::unique_ptr<testsupport::ConsoleCapture> capture;
    packtest::bootOnRoot(std::getenv(kRootVariable), true,
                         [&] { capture = std::make_unique<testsupport::ConsoleCapture>(); });
    const std::string out = capture->text();
    // Start-up does not test the defragmenter's Initialize: no line of its own.
    for (const char* line : {"tDefrag thread created\n", "Defragmenter LoadDiskPack called\n",
                             "Defragmenter: J2 payload size = 607104\n", "Defragmenter LoadDiskPack passed\t["})
        childCheck(out.find(line) != std::string::npos, std::string("start-up says ") + line + out);
    childCheck(out.find("Defragmenter Initialize") == std::string::npos, "no start-up step line: " + out);
    childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    const Entry* e = z0it().GetEntry(kEntry);
    childCheck(e->length == 16384 && e->version == 1 && std::memcmp(e->userSignature, "Defrager", 8) == 0,
               "entry 16");
    childCheck(testsupport::postedToEventLog("Defrag: Successfully created Zone0 entry for the Defragmenter."),
               "creation posted");
    // The next child starts from the disks this one leaves behind, so the writes are settled
    // before the process ends. _Exit then leaves without destructors or exit handlers, which would
    // meet tasks that are still running.
    settle();
    std::_Exit(0);
}

void recordOnDiskChild()
{
    boot(false);
    // A fresh process: the cache reads the disks.
    const std::vector<uint8_t> r = readRecord(kEntry, 512);
    childCheck(std::memcmp(r.data(), "Defrager", 8) == 0, "signature");
    childCheck(le32(r, 12) == 40 && le32(r, 16) == 1, "length and version");
    childCheck(le32(r, 8) == recordCRC(r, 40), "standard CRC-32 over 40 bytes");
    // Bytes 20 to 39 hold everything after the version, so a single loop covers the scan position,
    // the policy, the periodic flag and the reserved bytes of a fresh record.
    for (size_t at = 20; at < 40; ++at)
        childCheck(r[at] == 0, "LUN 0, HLBA 0, PolicyNone, no periodic pass, reserved 0 at " + std::to_string(at));
    childCheck(!testsupport::postedToEventLog("Defrag: Successfully created Zone0 entry"), "not created again");
    std::_Exit(0);
}

TEST_F(DefragmenterRecord, ANewPackGetsTheRecordThatARestartFinds)
{
    // The order matters: the second child boots without making a new pack and reads what the first
    // one wrote. Separate processes make sure that nothing is answered from memory.
    EXPECT_EXIT(newPackChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(recordOnDiskChild(), ::testing::ExitedWithCode(0), "");
}

void checksChild()
{
    boot(true);
    Defragmenter& d = *Defragmenter::GetInstance();
    const std::vector<uint8_t> good = readRecord(kEntry, 512);
    // Writes a record, loads it and puts the good one back on disk, so each case starts from the
    // same record. Only the disk is restored: the fields that a successful load set stay in the
    // defragmenter and can be checked afterwards.
    auto loadWith = [&](std::vector<uint8_t> r) {
        writeRecord(kEntry, r);
        const StatusCode rc = d.LoadDiskPack();
        // Refused records stay on disk as they were.
        if (rc != StatusCode::Success)
            childCheck(readRecord(kEntry, 512) == r, "the refused record is left as it was");
        std::vector<uint8_t> back = good;
        writeRecord(kEntry, back);
        return rc;
    };
    // One bit is flipped in each byte, bit 5 for byte 13 for example. The CRC field itself, bytes
    // 8 to 11, is left out. A damaged signature breaks the CRC as well, so the BadSignature
    // expected for bytes 0 to 7 also fixes the order: the signature is tested before the CRC.
    for (uint32_t at = 0; at < 40; ++at) {
        if (at >= 8 && at < 12)
            continue;
        std::vector<uint8_t> r = good;
        r[at] ^= uint8_t(1u << (at % 8));
        const StatusCode want = at < 8 ? StatusCode::BadSignature : StatusCode::BadMetadataCRC;
        childCheck(loadWith(r) == want, "a flipped bit at " + std::to_string(at));
    }
    // A wrong version is reported as such only when the CRC holds, so the CRC is tested before the
    // version. A length other than 40 is refused even with a matching CRC. The length 0xFFFFFFF0
    // must be refused before it serves as a range, since summing that many bytes would run far
    // past the 512 read. Byte 40 lies outside the record, so changing it does no harm.
    const struct
    {
        const char* name;
        uint32_t offset, value;
        uint32_t crcLength;  // the CRC made good again over this many bytes; 0: left
        StatusCode expected;
    } cases[] = {
        {"version 2 with a good CRC", 16, 2, 40, StatusCode::BadMetadata},
        {"length 41 with a CRC over 41 bytes", 12, 41, 41, StatusCode::BadMetadataCRC},
        {"length 8 with a CRC over 8 bytes", 12, 8, 8, StatusCode::BadMetadataCRC},
        {"length past the sector", 12, 0xFFFFFFF0u, 0, StatusCode::BadMetadataCRC},
        {"a bit past the record", 40, 0xFFFFFFFFu, 0, StatusCode::Success},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> r = good;
        put32(r, c.offset, c.value);
        if (c.crcLength)
            put32(r, 8, recordCRC(r, c.crcLength));
        childCheck(loadWith(r) == c.expected, c.name);
    }

    // A record with the periodic pass set gives it all its attempts.
    std::vector<uint8_t> r = good;
    // LUN 5, HLBA 0x9000, policy 3 (best effort) and the periodic flag. The upper half of the HLBA
    // at 28 is still 0 from the good record. The attempts are not stored, so a load with the flag
    // set starts again with all 4.
    put32(r, 20, 5);
    put32(r, 24, 0x9000);
    put32(r, 32, 3);
    r[36] = 1;
    put32(r, 8, recordCRC(r, 40));
    childCheck(loadWith(r) == StatusCode::Success, "periodic record loads");
    childCheck(d.isPeriodic() && d.remainingAttempts() == 4, "periodic with 4 attempts");
    childCheck(d.scanLun() == 5 && d.currentHLBA() == 0x9000 && d.getPolicy() == Defragmenter::PolicyBestEffortCompaction,
               "position and policy");

    // Damaged on disk, the next start stops its pack load.
    std::vector<uint8_t> bad = good;
    // Byte 30 belongs to the HLBA and the CRC is not made good again, so the next start meets a
    // CRC error.
    bad[30] ^= 4;
    writeRecord(kEntry, bad);
    settle();
    std::_Exit(0);
}

void damagedRestartChild()
{
    packtest::bootOnRoot(std::getenv(kRootVariable), false);
    childCheck(!SystemManager::GetInstance()->packLoaded.load(), "the pack load stopped");
    std::_Exit(0);
}

// The second child depends on the damaged record that the first one leaves on disk as its last
// step.
TEST_F(DefragmenterRecord, TheLoadRefusesADamagedRecordAndLeavesIt)
{
    EXPECT_EXIT(checksChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(damagedRestartChild(), ::testing::ExitedWithCode(0), "");
}

void saveChild()
{
    // Paused before start-up, so that the thread changes nothing.
    packtest::bootOnRoot(std::getenv(kRootVariable), true, "defragmenter pause");
    childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    // The HLBA needs more than 32 bits, so a save or load that kept only the lower half would
    // bring back 0x23456789 and fail in the next child.
    Access::setPosition(7, 0x123456789ull);
    Access::setPolicy(Defragmenter::PolicyBestEffortCompaction);
    Access::setPeriodic(true);
    IOTracker rw(IOTracker::RW);
    // SaveState() puts its write into the caller's transaction, and the commit that follows
    // belongs to the caller.
    Defragmenter::GetInstance()->SaveState(rw);
    rw.commit();
    settle();
    std::_Exit(0);
}

void resumeChild()
{
    // The pause is asked for at this start as well. Otherwise the thread could move the scan
    // position on before it is compared with the saved one.
    packtest::bootOnRoot(std::getenv(kRootVariable), false, "defragmenter pause");
    childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    const Defragmenter& d = *Defragmenter::GetInstance();
    childCheck(d.scanLun() == 7 && d.currentHLBA() == 0x123456789ull, "scan position");
    childCheck(d.isPeriodic() && d.remainingAttempts() == 4, "periodic flag with 4 attempts");
    childCheck(d.getPolicy() == Defragmenter::PolicyBestEffortCompaction, "policy");
    const std::vector<uint8_t> r = readRecord(kEntry, 512);
    childCheck(le32(r, 8) == recordCRC(r, 40), "standard CRC-32");
    std::_Exit(0);
}

TEST_F(DefragmenterRecord, TheScanPositionAndPeriodicFlagSurviveARestart)
{
    EXPECT_EXIT(saveChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(resumeChild(), ::testing::ExitedWithCode(0), "");
}

// Changes the clock only. The calendar stays where it was until calendarNow() moves it, so a case
// can set a time first and choose when the alarms see it.
void setClock(long seconds)
{
    DiskUtilizationDaemon::GetInstance()->mCalendarUpdatesOn.store(false);
    timespec ts{seconds, 0};
    childCheck(ovuClockSettime(OVU_CLOCK_REALTIME, &ts) == 0, "clock set");
}

void alarmChild()
{
    // Start-up at noon: the first alarm is due at the noon after the next.
    constexpr long kNoon = 20000L * 86400 + 43200;
    packtest::bootOnRoot(std::getenv(kRootVariable), true, [] { setClock(kNoon); });
    childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    CalServ& cal = *CalServ::GetInstance();
    Defragmenter& d = *Defragmenter::GetInstance();
    long remaining = 0;
    const long expiry = expiryOf(Defragmenter::kAlarmSource);
    // At noon the next noon is 86400 seconds away, and the first alarm adds one more day: 86400 +
    // 86400 = 172800.
    childCheck(expiry == kNoon + 172800, "due 2 days after a noon start: " + std::to_string(expiry - kNoon));

    // A pending alarm is not armed again.
    childCheck(d.LoadDiskPack() == StatusCode::Success, "reload");
    childCheck(expiryOf(Defragmenter::kAlarmSource) == expiry, "the same alarm");

    // Fired: the periodic pass with all its attempts, forced cleared, the next in 30 days.
    DefragmenterTestAccess::setForced(true);
    // One second past the due time. Setting the clock fires nothing yet; moving the calendar does,
    // and the flags are then set on another task, which is why they are waited for.
    setClock(expiry + 1);
    calendarNow();
    childCheck(testsupport::waitUntil([&] { return d.isPeriodic(); }, 30), "the alarm set the periodic flag");
    childCheck(d.remainingAttempts() == 4 && !d.isForced(), "4 attempts, not forced");
    // The alarm is armed again after it has fired, so for a moment the query may find none. It is
    // repeated until it succeeds, and only then is the new expiry taken.
    childCheck(testsupport::waitUntil(
                   [&] { return cal.queryAlarm(Defragmenter::kAlarmSource, remaining) == StatusCode::Success; }, 30),
               "re-armed");
    const long next = expiryOf(Defragmenter::kAlarmSource);
    // The old expiry is itself a noon. At expiry + 1 the next noon is 86399 seconds away, which is
    // expiry + 86400, and the 30 days of 2592000 seconds are added to that.
    childCheck(next == expiry + 86400 + 2592000, "30 days after the next noon: " + std::to_string(next - expiry));

    // Another owner's alarm leaves the flags alone.
    DefragmenterTestAccess::setPeriodic(false);
    childCheck(cal.registerAlarm(0x11111111, CalServ::ONE_SHOT, 1) == StatusCode::Success, "other alarm");
    // A hundred seconds before the defragmenter's own alarm, the other one is long due while its
    // own is not. A periodic flag set now could only come from reacting to the wrong source.
    setClock(next - 100);
    calendarNow();
    // Nothing can be polled for when the expected result is that nothing happens, so the alarm
    // gets one second's worth of ticks to arrive before the flag is checked.
    taskDelay(sysClkRateGet());
    childCheck(!d.isPeriodic(), "not ours");

    // The rebuild flag follows eRebuild.
    EventManager::GetInstance()->NewEvent(eRebuild, false, 0x8000ul);
    childCheck(testsupport::waitUntil([] { return HAManager::GetInstance()->mRebuildInProgress.load(); }, 30),
               "rebuild started");
    EventManager::GetInstance()->NewEvent(eRebuild, false, 0x7FFFul);
    childCheck(testsupport::waitUntil([] { return !HAManager::GetInstance()->mRebuildInProgress.load(); }, 30),
               "rebuild ended");
    std::_Exit(0);
}

TEST_F(DefragmenterRecord, TheAlarmIsArmedForNoonAndFiringAsksForAPeriodicPass)
{
    EXPECT_EXIT(alarmChild(), ::testing::ExitedWithCode(0), "");
}

void withoutTheMapChild()
{
    // The lower layers' packs start without the map, and so without the defragmenter.
    packtest::withMap = false;
    boot(true);
    childCheck(z0it().GetEntry(kEntry)->length == 0, "no entry 16 without the map");
    // The block of 4096 bytes is read before and after the save and compared as a whole. The save
    // has no entry to tell it where to write, and a write to offset 0 by mistake would show up
    // here as a damaged table.
    std::vector<uint8_t> before(4096);
    IOTracker ro(IOTracker::READ_ONLY);
    childCheck(zmdt().ReadThroughCache(before.data(), 8, 0, 0, ro) == StatusCode::Success, "table block read");
    IOTracker rw(IOTracker::RW);
    Defragmenter::GetInstance()->SaveState(rw);
    rw.commit();
    std::vector<uint8_t> after(4096);
    IOTracker ro2(IOTracker::READ_ONLY);
    childCheck(zmdt().ReadThroughCache(after.data(), 8, 0, 0, ro2) == StatusCode::Success, "table block read");
    childCheck(before == after, "a save without a record place writes nothing");
    childCheck(testsupport::postedToEventLog("FATAL: Failed to write Zone0 info for the Defragmenter"),
               "the failed save is reported");
    std::_Exit(0);
}

TEST_F(DefragmenterRecord, WithoutTheMapThereIsNoRecordAndNothingIsSaved)
{
    EXPECT_EXIT(withoutTheMapChild(), ::testing::ExitedWithCode(0), "");
}

void consoleChild()
{
    boot(true);
    std::string out;
    // The checks pause the defragmenter while they run and put its flag back.
    testsupport::runConsoleLine("metacheck ext", &out);
    childCheck(!Defragmenter::GetInstance()->isPauseRequested(), "metacheck resumed it");
    childCheck(testsupport::runConsoleLine("defragmenter pause", &out) == 0 && out.empty(), "pause");
    testsupport::runConsoleLine("metacheck int", &out);
    childCheck(Defragmenter::GetInstance()->isPauseRequested(), "metacheck left the console's pause");
    // The state is read once, without waiting, because the pause command is expected to return
    // only after the thread has stopped. A relocation still under way at this point would make the
    // test fail.
    childCheck(Defragmenter::GetInstance()->getState() == DefragmenterPaused, "pause waited for the thread");
    testsupport::runConsoleLine("state defrag", &out);
    childCheck(out.find("DEFRAGMENTER INFORMATION") != std::string::npos, "heading: " + out);
    childCheck(out.find("Defragmenter is:  Paused\n") != std::string::npos, "paused: " + out);
    // The count runs while the thread is paused. With no runs at all the average length must come
    // out as 0B, not as a division by zero.
    childCheck(testsupport::runConsoleLine("defragmenter count", &out) == 0, "count");
    childCheck(out ==
                   "Current number of discrete contiguous runs of host HLBA data = 0  ClusterRuns=0  Average "
                   "ClusterRunLength=0B\n",
               "an empty map counts nothing: " + out);
    childCheck(testsupport::runConsoleLine("defragmenter resume", &out) == 0, "resume");
    // Unlike pause, resume does not wait for the thread, so the change of state has to be polled
    // for.
    childCheck(testsupport::waitUntil(
                   [] { return Defragmenter::GetInstance()->getState() != DefragmenterPaused; }, 120),
               "the thread goes on");
    std::_Exit(0);
}

TEST_F(DefragmenterRecord, PauseWaitsForTheThreadAndTheStateShowsIt)
{
    EXPECT_EXIT(consoleChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
