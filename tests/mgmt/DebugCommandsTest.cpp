// The developers' console words: their registrations, the drive and switch
// commands over a loaded pack and the stand-in's records, the crash on
// request, and the processor's timings, counters and cache bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATTestSupport.h"
#include "hostfs/HostLunSupport.h"
#include "disk/DiskPowerMgr.h"
#include "host/LuAccessor.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionTable.h"
#include "include/HexPrint.h"
#include "mgmt/AsyncWorker.h"
#include "mgmt/DebugCommands.h"
#include "pack/ErrorMan.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/ConsoleText.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using testsupport::childCheck;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Scans the registry for the first matching word. The fallback text makes an unregistered word
// show up as a plain mismatch in the caller.
std::string helpOf(const char* word)
{
    for (const ConsoleCommand* c : ConsoleCommandRegistry())
        if (c->Word() == word)
            return c->Help();
    return "(not registered)";
}

TEST(DebugCommandsTest, TheDevelopersWordsAreRegisteredWithTheirHelpTexts)
{
    // The texts are compared character for character, trailing spaces included, so a changed help
    // text needs its row changed too.
    const std::pair<const char*, const char*> rows[] = {
        {"speed", "Runs various cpu/memory speed tests"},
        {"cache", "Displays the cache status on the Marvell cpu"},
        {"icache", "Toggles the icache status on the Marvell cpu"},
        {"dcache", "Toggles the dcache status on the Marvell cpu"},
        {"dStream", "Toggles the dcache streaming status on the Marvell cpu"},
        {"cacheReplacement", "Toggles the dcache cache line replacement policy on the Marvell cpu"},
        {"cpuperf", "Displays the specified CPU performance counter on the Marvell cpu"},
        {"dhrystone", "Runs the dhrystone cpu benchmark"},
        {"formatFAT32", "Create a partition on the specified lun and format as FAT32"},
        {"crash", "Use \"crash confirm\" to deliberate;y crash the system"},
        {"createGPT", "Create a GPT partition on the specified lun"},
        {"metacheck", "Initiates a consistency check on the metadata, either int(ernal) or ext(ernal)"},
        {"wv", "start or stop Windview logging"},
        {"state", "Displays the internal state for the specified manager class"},
        {"perf", "Displays the performance results for the specified manager class"},
        {"redmodeslowdown", "enable/disable red-mode slowdown"},
        {"SpinDownTime", "SpinDownTime [time_secs]"},
        {"SMART-Test", "SMART-Test "},
        {"SlotPowerCycle", "SlotPowerCycle "},
        {"SmartStatus", "SmartStatus [Verbosity: 0, 1 or 2]"},
        {"useSelfMirrored", "useSelfMirrored [on]"},
        {"dumplba", "read designated LUN, LBA and numBlocks"},
        {"dumpclt", "read designated CLT entries from LUN, LBA and numClusters"},
        {"platform", "Report the hardware platform"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(helpOf(row.first), row.second) << row.first;
}

// ---------------------------------------------------------------------------
// The processor's commands: all to the console, nothing to the requester.

struct ConsoleRun
{
    int result;
    std::string out;       // what the requester gets
    std::string console;   // what the console shows
};

// The capture has to exist before the line runs. Keeping the requester's text apart from the
// console's lets a test show that a command writes to one and leaves the other empty.
ConsoleRun runOnConsole(const std::string& line)
{
    ConsoleRun run;
    testsupport::ConsoleCapture capture;
    run.result = testsupport::runConsoleLine(line, &run.out);
    run.console = testsupport::untimed(capture.text());
    return run;
}

TEST(DebugCommandsTest, RatesArePrintedInBinaryUnitsWithTheFractionCut)
{
    // The fraction is truncated to two digits: 2^31 - 1 bytes is just under 2 GiB and gives 1.99,
    // where rounding would give 2.00. In the same way 1025 / 1024 is 1.0009 and gives 1.00.
    const std::pair<uint64_t, const char*> cases[] = {
        {512, "512B/s"},
        {1023, "1023B/s"},
        {1024, "1.00KiB/s"},
        {1025, "1.00KiB/s"},
        {1536, "1.50KiB/s"},
        {1048576ull * 3 + 524288, "3.50MiB/s"},
        {(1ull << 30) * 2 - 1, "1.99GiB/s"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // With hex left on, 512 would come out as 200; the function has to print decimal and still
        // hand the stream back in hex.
        out << std::hex;
        printByteRate(out, c.first);
        EXPECT_EQ(out.str(), c.second) << c.first;
        EXPECT_TRUE(out.flags() & std::ios::hex) << "the stream's format is kept";
    }
}

TEST(DebugCommandsTest, EachCacheToggleInvertsItsBitAndASecondRunRestoresIt)
{
    struct Toggle
    {
        const char* word;
        const char* name;
        // Mask of the toggled bit within control register c1.
        uint32_t bit;
    };
    const Toggle toggles[] = {
        {"icache", "icache", 1u << 12},
        {"dcache", "dcache", 1u << 2},
        {"dStream", "dstream", 1u << 28},
        {"cacheReplacement", "cacheReplacement", 1u << 14},
    };
    for (const Toggle& t : toggles) {
        // The expected text is derived from the register as found, so the test does not assume
        // which caches are on at the start.
        const uint32_t before = cpuControlRegisterRead();
        const bool wasOn = (before & t.bit) != 0;
        for (int round = 0; round < 2; ++round) {
            // The state the command should report before it toggles. If bit 12 is set at first,
            // round 0 says "enabled" and clears it, then round 1 says "disabled" and sets it
            // again.
            const bool on = round == 0 ? wasOn : !wasOn;
            const ConsoleRun run = runOnConsole(std::string(t.word) + " ignored words");
            EXPECT_EQ(run.result, 0) << t.word;
            EXPECT_EQ(run.out, "") << t.word;
            std::ostringstream lines;
            const uint32_t shown = round == 0 ? before : before ^ t.bit;
            lines << "Reading control register c1\nControl register c1 = " << HexPrint(shown, 2) << "\n"
                  << t.name << " currently " << (on ? "enabled" : "disabled") << "\nToggling " << t.name
                  << " setting\nControl register c1 = " << HexPrint(round == 0 ? before ^ t.bit : before, 2) << "\n";
            // The lines are matched as one string, so their order and adjacency count, while other
            // console text before or after is tolerated.
            EXPECT_TRUE(has(run.console, lines.str())) << t.word << " round " << round << "\n" << run.console;
        }
        EXPECT_EQ(cpuControlRegisterRead(), before) << t.word << ": c1 as it was";
    }
    // Bits outside the four stay as they are.
    const uint32_t c1 = cpuControlRegisterRead();
    // Writing the complement asks for all 32 bits to flip; the next check shows that just bits 2,
    // 12, 14 and 28 follow.
    cpuControlRegisterWrite(~c1);
    EXPECT_EQ(cpuControlRegisterRead(), c1 ^ ((1u << 2) | (1u << 12) | (1u << 14) | (1u << 28)));
    // Puts the register back, because the expected text for "cache" below is built from c1.
    cpuControlRegisterWrite(c1);

    const ConsoleRun cache = runOnConsole("cache with words");
    std::ostringstream shown;
    shown << "Reading control register c1\nControl register c1 = " << HexPrint(c1, 2) << "\n";
    EXPECT_EQ(cache.result, 0);
    EXPECT_EQ(cache.out, "");
    EXPECT_TRUE(has(cache.console, shown.str())) << cache.console;
}

TEST(DebugCommandsTest, CpuperfSamplesFourEventsOnCounterZero)
{
    const ConsoleRun run = runOnConsole("cpuperf");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    const char* const names[] = {"Cycle count", "Retired instructions", "DCache Read Hit", "DCache Read Miss"};
    std::vector<std::string> counts;
    for (const std::string& line : testsupport::lines(run.console)) {
        // Selects result lines by prefix and by ") = 0x", so the initialisation message and other
        // output do not upset the count of four.
        const size_t at = line.find(") = 0x");
        if (line.rfind("CPU perf counter0 (", 0) == 0 && at != std::string::npos)
            counts.push_back(line);
    }
    ASSERT_EQ(counts.size(), 4u) << run.console;
    EXPECT_TRUE(has(run.console, "Initializing CPU performance registers\n")) << run.console;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(counts[i].substr(0, counts[i].find(" = ")), std::string("CPU perf counter0 (") + names[i] + ")");
        // Parsing begins at "0x", which base 16 accepts as a prefix. The cycle count varies
        // between runs, so it gets a lower bound instead of an exact value.
        const uint64_t value = std::stoull(counts[i].substr(counts[i].find("0x")), nullptr, 16);
        // The stand-in counts time-base cycles only: 60 ticks of them, and 0 for the rest.
        if (i == 0)
            EXPECT_GT(value, uint64_t(OVU_TIMEBASE_FREQUENCY) / 2) << counts[i];
        else
            EXPECT_EQ(value, 0u) << counts[i];
    }
}

TEST(DebugCommandsTest, DhrystonePrintsItsRatesOrThatTheRunWasTooShort)
{
    const ConsoleRun run = runOnConsole("dhrystone");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(has(run.console, "Dhrystone command run - please wait while tests execute...\n\n"
                                 "Dhrystone Benchmark, Version 2.1 (Language: C)\n\n"
                                 "Execution starts, 4000000 runs through Dhrystone\nExecution ends\n\n"))
        << run.console;
    // Whether the run is long enough to measure depends on the host's speed, so both outcomes are
    // accepted, but each must come with its own text.
    const bool tooSmall = has(run.console, "Please increase number of runs from 4000000\n\n");
    if (tooSmall) {
        EXPECT_TRUE(testsupport::occurrences(run.console, " us) too small to obtain meaningful results\n") == 1)
            << run.console;
        EXPECT_FALSE(has(run.console, "Dhrystones per Second")) << run.console;
    } else {
        // Labels alone are checked, since the figures after them change from run to run.
        for (const char* part : {"Register option selected?  NO\n", "Total runtime:                              ",
                                 "Microseconds for one run through Dhrystone: ",
                                 "Dhrystones per Second:                      "})
            EXPECT_TRUE(has(run.console, part)) << part << "\n" << run.console;
    }
}

// A block whose buffers cannot be had is skipped; the next one runs.
TEST(DebugCommandsTest, SpeedTimesEachBlockAndSkipsOneWithoutBuffers)
{
    // The allocator is a global function pointer, so it is saved here and put back as soon as the
    // command returns; otherwise later runs would inherit the failing one.
    void* (*const saved)(size_t) = speedBufferAllocator;
    // 131072 is 128 * 1024, the request of the L2 block, and is the one size refused. Other sizes
    // get real memory aligned to 32 bytes, as aligned_alloc expects sizes that are multiples of
    // the alignment.
    speedBufferAllocator = [](size_t bytes) -> void* {
        return bytes == 131072 ? nullptr : std::aligned_alloc(32, bytes);
    };
    const ConsoleRun run = runOnConsole("speed");
    speedBufferAllocator = saved;
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    const std::string& c = run.console;
    EXPECT_TRUE(has(c, "Speed command run - please wait while tests execute...\nCPU code speed test\n"
                       "-------------------\nfor loop execution time = "))
        << c;
    EXPECT_TRUE(has(c, "Data access speed test\n----------------------\nL1 (2K) memory read execution time")) << c;
    // The 16MB heading straight after the skip message shows that a failed allocation ends its own
    // block, not the whole command.
    EXPECT_TRUE(has(c, "\n\nL2 (128K) memory test skipped: its buffers could not be allocated\n\n16MB memory read"))
        << c;
    for (const char* block : {"L1 (2K) memory", "16MB memory"}) {
        // Each label is joined to its block name, so "L1 (2K) memory write" is not also found
        // inside the "pre-read then write" line and each count stays at one.
        for (const char* test :
             {" read execution time (per dword) = ", " pre-read then write execution time (per dword) = ",
              " write execution time (per dword) = ", " copy execution time (per dword) = "})
            EXPECT_EQ(testsupport::occurrences(c, std::string(block) + test), 1u) << block << test << "\n" << c;
    }
    // Two blocks that ran times four tests each gives eight; the skipped block adds none.
    EXPECT_EQ(testsupport::occurrences(c, "... memory access speed = "), 8u) << c;
    for (const std::string& line : testsupport::lines(c)) {
        if (line.rfind("... memory access speed = ", 0) == 0) {
            // The speed itself varies, so just the unit at the end is checked. The matched prefix
            // guarantees the line is longer than two characters.
            EXPECT_EQ(line.substr(line.size() - 2), "/s") << line;
        }
    }
    EXPECT_FALSE(has(c, "L2 (128K) memory read")) << c;
}

// ---------------------------------------------------------------------------
// The drive and switch commands on a loaded pack.

class DebugCommandsPackTest : public packtest::SharedRootTest
{
protected:
    DebugCommandsPackTest() : SharedRootTest(cattest::kRootVariable, "dbgcmd") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        // Three images leave slot 4 within the valid range but empty, which one of the SMART-Test
        // lines relies on.
        createImages({0, 1, 2}, cattest::kDiskBytes);
    }
};

struct LineCase
{
    const char* line;
    int result;
    std::string out;   // the requester's text, exactly
};

// Lines run in order within one process, so one can set what the next reports. Failures go through
// childCheck because expectations recorded in a death test's child do not reach the parent, which
// sees its exit status and error stream.
void runCases(const std::vector<LineCase>& cases)
{
    for (const LineCase& c : cases) {
        std::string text;
        const int result = testsupport::runConsoleLine(c.line, &text);
        childCheck(result == c.result && text == c.out,
                   std::string(c.line) + ": " + std::to_string(result) + "\n" + text);
    }
}

const std::string kPowerCycleUsage = "usage: SlotPowerCycle <slot_number> [epm]\n  specifying 'epm' reports to EPM\n";

// Counts the power operations in one slot's log. The result means something only with operation
// logging on, and covers what was logged since the last clear.
size_t slotPowerCommands(unsigned slot)
{
    size_t n = 0;
    for (const SataOpRecord& r : SataDriver::instance().operationLog(slot))
        n += r.op == SATA_OP_SLOT_POWER ? 1 : 0;
    return n;
}

// Runs as the child of a death test, so the booted system and every switch changed here vanish
// with the process. The steps share that state, and several depend on values left by earlier ones.
void driveAndSwitchChild()
{
    cattest::boot(true);
    // Logging is on and the logs are emptied after the boot, so the slot counts below start from
    // zero and cover just the command lines.
    SataDriver::instance().setOperationLogging(true);
    for (unsigned slot = 0; slot < 5; ++slot)
        SataDriver::instance().clearOperationLog(slot);
    ErrorPolicy* epm = ErrorPolicy::GetInstance();
    // Drops whatever the boot may have left pending, so that the checks below see errors from
    // these commands alone.
    epm->ClearPendingErrors();

    // Slots run from 0 to 4, so 5 is the first invalid number. "ep" is too short to count as the
    // "epm" word and gets the usage text, as does a word too many.
    runCases({
        {"platform", 0, "This is a Vorlix platform\n"},
        {"platform with words", 0, "This is a Vorlix platform\n"},
        {"SlotPowerCycle", -1, kPowerCycleUsage},
        {"SlotPowerCycle 1 epm extra", -1, kPowerCycleUsage},
        {"SlotPowerCycle 5", -1, "drive number is invalid\n"},
        {"SlotPowerCycle -1", -1, "drive number is invalid\n"},
        {"SlotPowerCycle 2 ep", -1, kPowerCycleUsage},
        {"SMART-Test", -1, "usage: SMART-Test  [slot_number]\n"},
        {"SMART-Test 7", -1, "drive number is invalid\n"},
        {"SMART-Test 1", 0, ""},
        {"SMART-Test 4", 0, ""},   // an empty slot
        {"SmartStatus -1", 0, ""},
        {"SmartStatus 7", 0, ""},
    });
    childCheck(epm->PendingErrors().empty(), "refused lines report nothing");
    for (unsigned slot = 0; slot < 5; ++slot)
        childCheck(slotPowerCommands(slot) == 0, "refused lines cycle nothing");

    int priority = 0;
    // The priority is read on both sides of the command, because a cycle that left the calling
    // task at another priority would go on affecting it afterwards.
    taskPriorityGet(taskIdSelf(), &priority);
    // "epmx" is accepted where "ep" was refused: the word has to begin with "epm", and what
    // follows is ignored.
    runCases({{"SlotPowerCycle 2 epmx", 0, ""}});
    int after = 0;
    taskPriorityGet(taskIdSelf(), &after);
    childCheck(after == priority, "the caller's priority given back");
    const std::vector<ErrorPolicy::PendingError> errors = epm->PendingErrors();
    childCheck(errors.size() == 1 && errors[0].type == ErrorPolicy::SLOT_POWER_CYCLED && errors[0].slot == 2 &&
                   errors[0].status == StatusCode::DM_DeviceTimeout && errors[0].LBA == 0 && errors[0].length == 0 &&
                   !errors[0].deferred,
               "a type-10 time-out of slot 2 reported");
    // At least one, because a cycle may log more than one power operation; slot 1 shows that a
    // neighbour stays untouched.
    childCheck(slotPowerCommands(2) >= 1 && slotPowerCommands(1) == 0, "slot 2's power cycled, no other");

    // At 60 ticks a second, 35791395 s is 2147483700 ticks, just past 2^31, and 71582789 s is
    // 4294967340, just past 2^32. The query must still give back the seconds as typed, so a value
    // wrapped to 32 bits would show. Each query depends on the line before it.
    runCases({
        {"SpinDownTime 0", 0, ""},
        {"SpinDownTime", 0, "Current disk idle spindown time = 0 seconds\n"},
        // In ticks these pass 2^31 and 2^32.
        {"SpinDownTime 35791395", 0, ""},
        {"SpinDownTime", 0, "Current disk idle spindown time = 35791395 seconds\n"},
        {"SpinDownTime 71582789", 0, ""},
        {"SpinDownTime", 0, "Current disk idle spindown time = 71582789 seconds\n"},
        {"SpinDownTime 4294967295", 0, ""},
        {"SpinDownTime", 0, "Current disk idle spindown time = 4294967295 seconds\n"},
        {"SpinDownTime 120", 0, ""},
        {"SpinDownTime", 0, "Current disk idle spindown time = 120 seconds\n"},
        {"SpinDownTime 1 2", -1, "usage: SpinDownTime [time_secs] : Where a value of zero disables spindown\n"},
    });
    // Depends on 120 being the last time accepted above; the usage line after it must not have
    // changed the setting. At 60 ticks a second that is 7200 ticks.
    childCheck(DiskPowerManager::GetInstance()->GetTimeToStandby() == 120u * uint32_t(sysClkRateGet()),
               "the idle time kept in ticks");

    // Recording must begin before the first "wv" line, or the list compared below would lack its
    // call.
    simRecordSyscall(OVU_SYSCALL_WV_LOGGING, true);
    const std::string wvUsage = "Usage:\nwv start|stop\nUse 'start' to start WindView event logging\n"
                                "or 'stop' to stop WindView event logging\n";
    // A single word that begins with "start" starts logging, so "starting" does too. No word at
    // all stops it, and so does "start now" with its second word, while an unknown single word is
    // refused.
    runCases({
        {"wv start", 0, "Windview logging started\n"},
        {"wv", 0, "Windview logging stopped\n"},
        {"wv starting", 0, "Windview logging started\n"},
        {"wv stop", 0, "Windview logging stopped\n"},
        {"wv start now", 0, "Windview logging stopped\n"},
        {"wv pause", -1, wvUsage},
    });
    std::vector<intptr_t> wv;
    for (const SimSyscallCall& call : simSyscallCalls(OVU_SYSCALL_WV_LOGGING))
        wv.push_back(call.args[0]);
    // One entry for each of the five accepted lines, 1 for start and 0 for stop; "wv pause" adds
    // none.
    childCheck(wv == std::vector<intptr_t>({1, 0, 1, 0, 0}), "logging switched as asked, nothing for the usage");

    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    runCases({{"redmodeslowdown off", 0, "Disabling red-mode slowdown\n"}});
    // The flag disables the slowdown, so its sense is the reverse of the word: "off" makes it true
    // and "on" makes it false.
    childCheck(dud->mbDisableRedModeSlowdown.load(), "off sets the switch");
    // An unknown word returns 0 without any text, unlike a missing word, which gets the usage and
    // -1. The flag was true before both, so either one clearing it would show below.
    runCases({{"redmodeslowdown sideways", 0, ""}, {"redmodeslowdown", -1, "usage: redmodeslowdown on|off\n"}});
    childCheck(dud->mbDisableRedModeSlowdown.load(), "another word changes nothing");
    runCases({{"redmodeslowdown on", 0, "Enabling red-mode slowdown\n"}});
    childCheck(!dud->mbDisableRedModeSlowdown.load(), "on clears the switch");

    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    childCheck((table.getOptions() & ZoneTable::SelfMirroringOption) == 0, "self-mirroring off at first");
    // The word is case-sensitive, so "ON" is refused. The refused lines come before the accepted
    // one, and the last query shows that the state changed.
    runCases({
        {"useSelfMirrored", 0, "Use of self-mirrored Zones is currently disabled\n"},
        {"useSelfMirrored ON", -1, "usage: useSelfMirrored [on]\n"},
        {"useSelfMirrored on extra", -1, "usage: useSelfMirrored [on]\n"},
        {"useSelfMirrored on", 0, ""},
        {"useSelfMirrored", 0, "Use of self-mirrored Zones is currently enabled\n"},
    });
    childCheck((table.getOptions() & ZoneTable::SelfMirroringOption) != 0, "the flag set");

    // Both lines must return for the child to get any further; a crash here would end it with a
    // code other than the 0 the parent expects.
    runCases({{"crash", -1, "Append the word \"confirm\" to deliberately crash the system\n"},
              {"crash now", -1, "Append the word \"confirm\" to deliberately crash the system\n"}});
    // Ends the child with the expected code at once, without running static destructors or exit
    // handlers on the booted system.
    std::_Exit(0);
}

TEST_F(DebugCommandsPackTest, DriveAndSwitchCommandsDoWhatTheyReport)
{
    EXPECT_EXIT(driveAndSwitchChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugCommandsPackTest, CommandsThatNeedThePackRefuseWithoutOne)
{
    // This child does not boot, so no pack is loaded. A bare "redmodeslowdown" gives the pack
    // message and not its usage, which shows that the pack is checked before the words are.
    EXPECT_EXIT(
        {
            childCheck(!SystemManager::GetInstance()->packLoaded.load(), "no pack");
            runCases({
                {"redmodeslowdown on", -1, "No disk pack loaded.\n"},
                {"redmodeslowdown", -1, "No disk pack loaded.\n"},
                {"useSelfMirrored", -1, "No disk pack loaded.\n"},
                {"useSelfMirrored on", -1, "No disk pack loaded.\n"},
            });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugCommandsPackTest, CrashConfirmedEndsInTheFatalReport)
{
    // The word needs just to begin with "confirm". The final _Exit(0) is reached only if the
    // command returns, and its code then fails the test; the pattern also ties the assertion to
    // the handler's name.
    EXPECT_EXIT(
        {
            cattest::boot(true);
            testsupport::ConsoleCapture capture;   // spilled to the error stream by the fatal report
            testsupport::runConsoleLine("crash confirmed");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "Assertion failed: false.*Function   : crashCommandHandler");
}

// ---------------------------------------------------------------------------
// Partition tables and file systems made from the console, on a LUN of the map.

class PartitionCommandsTest : public packtest::SharedRootTest
{
protected:
    PartitionCommandsTest() : SharedRootTest(cattest::kRootVariable, "dbgfmt") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0, 1}, mapwrite::kDiskBytes);
    }
};

// Reads one 512-byte block through the LUN, not from the disk images. A failed read is reported
// with its LBA, so callers can use the bytes without a check of their own.
std::vector<uint8_t> readLun(uint64_t lba)
{
    std::vector<uint8_t> out(512);
    childCheck(LuAccessor(mapwrite::kLun).Read(DataBuffer{512, out.data()}, lba) == StatusCode::Success,
               "LBA " + std::to_string(lba) + " read");
    return out;
}

std::vector<uint8_t> block0() { return readLun(0); }

// Block 0 ends 55 AA, as "dumplba" shows it; the partition model has the
// partition at 63, whose boot sector is a FAT32 one, and the file-system
// model the volume.
void checkFat32Layout(const std::string& what)
{
    const std::vector<uint8_t> mbr = block0();
    childCheck(mbr[510] == 0x55 && mbr[511] == 0xAA, what + ": the MBR's signature");
    std::ostringstream dump;
    byteDump(mbr.data(), mbr.size(), dump);
    std::string text;
    // The expected dump is built from the bytes just read, then looked for within the command's
    // reply, which may hold more text around it.
    childCheck(testsupport::runConsoleLine("dumplba 0 0", &text) == 0 && has(text, dump.str()),
               what + ": dumplba shows block 0\n" + text);
    // There is no reboot between the format and these queries, so the models have to reflect the
    // table just written and not an earlier one.
    PartitionManager& pm = *PartitionManager::GetInstance();
    childCheck(pm.GetNumPartitions(mapwrite::kLun) == 1 && pm.GetFirstBlockOfPartition(mapwrite::kLun, 0) == 63,
               what + ": the partition model has the partition at 63");
    const std::vector<uint8_t> boot = readLun(63);
    // Bytes 82 to 89 of a FAT32 boot sector hold the file-system type, eight characters padded
    // with spaces, which is why the literal ends in three of them.
    childCheck(std::string(boot.begin() + 82, boot.begin() + 90) == "FAT32   " && boot[510] == 0x55 &&
                   boot[511] == 0xAA,
               what + ": a FAT32 boot sector at 63");
    childCheck(FilesystemManager::GetInstance()->GetNumFat32Volumes(mapwrite::kLun) == 1 &&
                   FilesystemManager::GetInstance()->IsFat32Volume(mapwrite::kLun, 0),
               what + ": the file-system model has the FAT32 volume");
}

// Runs a table creator with a failure index too high to be reached and returns how many writes it
// made. Writes are numbered from 0, so that count is also the index of the first write after the
// table.
uint32_t writesOf(StatusCode (*creator)(uint32_t))
{
    setFormatWriteProbe(UINT32_MAX, StatusCode::Success, true);
    creator(mapwrite::kLun);
    const uint32_t n = uint32_t(formatWrites().size());
    clearFormatWriteProbe();
    return n;
}

// Flattens each recorded call to "writer:lun:OS", so a whole sequence can be compared in one step;
// "gpt:0:2" is a GPT on LUN 0 with OS 2.
std::vector<std::string> writerCalls()
{
    std::vector<std::string> calls;
    for (const FormatWriterCall& w : formatWriterCalls())
        calls.push_back(std::string(w.writer) + ":" + std::to_string(w.lun) + ":" + std::to_string(w.whichOS));
    return calls;
}

// Also runs in a death test's child. It goes from refused lines, while the LUN is still blank,
// through injected write failures and real formats to scripted writer results, and the order
// matters because the first check expects block 0 untouched.
void partitionCommandsChild()
{
    // Room for the fixed Linux image's 2 TiB partition; the self-made
    // FAT32 of such a LUN is the large layout.
    hostlun::lunOf(0x100000100);
    const std::string wrongCount = "Wrong number of parameters: specify LUN number to format\n";
    const std::string gptUsage = "Invalid arguments: specify LUN number to format\nUsage: createGPT lun [OS]\n"
                                 "OS may be windows, linux, mac. Default is windows\n";
    // "self" is rejected as a wrong count, though "linux" in the same place is a style. Styles are
    // case-sensitive, and for createGPT a LUN that does not begin with a digit gets its own
    // message.
    runCases({
        {"formatFAT32", -1, wrongCount},
        {"formatFAT32 0 linux extra", -1, wrongCount},
        {"formatFAT32 0 self", -1, wrongCount},
        {"formatFAT32 0 Linux", -1, "unknown style specifier\n"},
        {"formatFAT32 0 \"\"", -1, "unknown style specifier\n"},
        {"createGPT", -1, gptUsage},
        {"createGPT 0 linux more", -1, gptUsage},
        {"createGPT ?", -1, gptUsage},
        {"createGPT -?x", -1, gptUsage},
        {"createGPT x1", -1, "Must specify a LUN\n"},
        {"createGPT -1", -1, "Must specify a LUN\n"},
    });
    // Block 0 of the new LUN reads as zeros, so any table written by a refused line would show
    // here.
    childCheck(formatWriterCalls().empty() && block0() == std::vector<uint8_t>(512, 0), "refused lines write nothing");

    // The counts are measured instead of written down, so the failure cases below keep hitting the
    // right write if a table comes to need more or fewer of them.
    const uint32_t linuxTableWrites = writesOf(CreateLinuxPartitionTable);
    const uint32_t win2k3TableWrites = writesOf(Create32GPartitionTable);
    childCheck(linuxTableWrites > 0 && win2k3TableWrites > 0, "the tables are written");
    struct Failure
    {
        const char* line;
        uint32_t failFrom;
        std::string out;
    };
    // An index of 0 fails the first write of the table. The table's own count fails the write
    // right after it, the first of the file system, so the message must change to the format's.
    const Failure failures[] = {
        {"formatFAT32 0 linux", 0, "emulating Linux style\nCreation of Linux fdisk partition table failed\n"},
        {"formatFAT32 0 linux", linuxTableWrites, "emulating Linux style\nFormat as mkdosfs FAT32 failed\n"},
        {"formatFAT32 0 2k3", 0, "emulating Win2k3 style\nCreation of partition table with 32G partition failed\n"},
        {"formatFAT32 0 2k3", win2k3TableWrites, "emulating Win2k3 style\nFormat as Win2k3 32G FAT32 failed\n"},
    };
    for (const Failure& f : failures) {
        setFormatWriteProbe(f.failFrom, StatusCode::DM_DeviceTimeout);
        runCases({{f.line, -1, f.out}});
        // A failed table stops the style: nothing of the file system follows.
        childCheck(formatWrites().size() == f.failFrom + 1, std::string(f.line) + ": stops at the failed write");
        clearFormatWriteProbe();
    }

    // With the probe cleared these formats really write, and each layout is checked before the
    // next one replaces it.
    runCases({{"formatFAT32 0 linux", 0, "emulating Linux style\nformat as linux image complete\n"}});
    checkFat32Layout("linux");
    runCases({{"formatFAT32 0 2k3", 0, "emulating Win2k3 style\nformat as Win2k3 image complete\n"}});
    checkFat32Layout("2k3");
    // Without a style word the work goes through the asynchronous worker, so its status is read as
    // well as the command's reply.
    runCases({{"formatFAT32 0", 0, "Format as FAT32 complete\n"}});
    int status = -1;
    tMgmtAsyncWorker.GetFormatCommandStatus(status);
    childCheck(status == 0, "the worker's status left at 0");
    checkFat32Layout("self");

    // A management format under way: refused, no job sent.
    setFormatWriterResults(StatusCode::Success, StatusCode::Success, StatusCode::Success);
    // The pending state is set by hand with no job behind it. The command has to refuse on that
    // value alone and leave it in place.
    tMgmtAsyncWorker.SetFormatCommandStatus(AsyncWorker::kFormatPending);
    runCases({{"formatFAT32 0", -1, "Format fat32 process is ongoing.\n"}});
    tMgmtAsyncWorker.GetFormatCommandStatus(status);
    childCheck(status == AsyncWorker::kFormatPending && formatWriterCalls().empty(), "the running format kept");
    // Back to idle, or the lines below would be refused as a format still running instead of
    // reaching the failures they are about.
    tMgmtAsyncWorker.SetFormatCommandStatus(0);
    // The worker's failures, and a job that cannot be queued.
    setFormatWriterResults(StatusCode::DM_DeviceTimeout, StatusCode::Success, StatusCode::Success);
    runCases({{"formatFAT32 0", -1, "Format as FAT32 failed\n"}});
    tMgmtAsyncWorker.GetFormatCommandStatus(status);
    childCheck(status == AsyncWorker::kMbrFailed, "the worker's 2 left");
    // The scripted results are, in order, for the partition table, the GPT and the FAT32 format.
    // The first one failing left kMbrFailed above, and the third one failing leaves kFormatFailed
    // here.
    setFormatWriterResults(StatusCode::Success, StatusCode::Success, StatusCode::DM_DeviceTimeout);
    runCases({{"formatFAT32 0", -1, "Format as FAT32 failed\n"}});
    tMgmtAsyncWorker.GetFormatCommandStatus(status);
    childCheck(status == AsyncWorker::kFormatFailed, "the worker's 8 left");
    const MSG_Q_ID queue = tMgmtAsyncWorker.queue();
    // Without a queue the job cannot be handed over, so the command has to report the failure
    // itself. The queue is put back straight after the line.
    tMgmtAsyncWorker.setQueueForTest(nullptr);
    runCases({{"formatFAT32 0", -1, "Format as FAT32 failed\n"}});
    tMgmtAsyncWorker.setQueueForTest(queue);
    tMgmtAsyncWorker.GetFormatCommandStatus(status);
    childCheck(status == 0, "a job not queued leaves the status at 0, not 16");

    // The OS word picks the table; another word makes a Windows one and is named.
    setFormatWriterResults(StatusCode::Success, StatusCode::Success, StatusCode::Success);
    // "linux" and "mac" are matched exactly: "Linux" and "solaris" get the Windows table, yet the
    // reply repeats the word as typed. The LUN is taken from the leading digits, so "1x" means LUN
    // 1.
    runCases({
        {"createGPT 0", 0, "Creation of windows GPT partition table completed\n"},
        {"createGPT 0 linux", 0, "Creation of linux GPT partition table completed\n"},
        {"createGPT 0 mac", 0, "Creation of mac GPT partition table completed\n"},
        {"createGPT 0x solaris", 0, "Creation of solaris GPT partition table completed\n"},
        {"createGPT 1x Linux", 0, "Creation of Linux GPT partition table completed\n"},
    });
    // One entry for each line above, in order, with OS 0 for windows, 1 for linux and 2 for mac;
    // both unmatched words end in 0.
    childCheck(writerCalls() == std::vector<std::string>({"gpt:0:0", "gpt:0:1", "gpt:0:2", "gpt:0:0", "gpt:1:0"}),
               "the tables asked for");
    setFormatWriterResults(StatusCode::Success, StatusCode::DM_DeviceTimeout, StatusCode::Success);
    runCases({{"createGPT 0 mac", -1, "Creation of mac GPT partition table failed\n"}});
    // Drops the scripted results, so the next line runs the real writer and block 0 holds
    // something to inspect.
    clearFormatWriterResults();
    runCases({{"createGPT 0 linux", 0, "Creation of linux GPT partition table completed\n"}});
    const std::vector<uint8_t> pmbr = block0();
    // The first partition entry starts at byte 446 and its type is four bytes in, at 450; 0xEE is
    // the type that marks a disk as GPT.
    childCheck(pmbr[450] == 0xEE && pmbr[510] == 0x55 && pmbr[511] == 0xAA, "a protective MBR written");
    std::_Exit(0);
}

TEST_F(PartitionCommandsTest, FormatFAT32AndCreateGPTLayOutTheLunInEachStyle)
{
    EXPECT_EXIT(partitionCommandsChild(), ::testing::ExitedWithCode(0), "");
}

} // namespace
