// The process entry's decisions and start-up's boot bar, reboot reason and
// power-unit checks, in-process (start-ups in children of their own).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/FlashConfigData.h"
#include "sim/BootPanel.h"
#include "sim/Nvram.h"
#include "sim/Pmu.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "support/SlowCalibration.h"
#include "system/BootStrap.h"
#include "system/SystemManager.h"

namespace {

using testsupport::childCheck;
using testsupport::postedToEventLog;

// Runs each command line through parseBootOptions with fresh streams and compares each option, the
// exit status and the two texts. The out text must match exactly, while the err text is matched as
// a prefix, so a row with an empty err does not check that nothing was printed there.
TEST(BootOptionsTest, LettersInEitherCaseAndTheUsageForOthers)
{
    struct Case
    {
        std::vector<std::string> words;
        bool clear, debug, factory, noOutput, redirect, leave;
        int status;
        const char* out;
        const char* err;
    };
    // The rows fix the parsing order as well as the letters. "-dn" shows that letters can share
    // one dash, "word" is stepped over, and "--" ends the options so the "-c" after it is ignored.
    // "-w" leaves at once, so the "-c" behind it never sets clear. "-cx" has handled its "c"
    // before "x" is refused, so clear stays true although the status is 1. The redirect option
    // starts true and "-r" turns it off.
    const Case cases[] = {
        {{}, false, false, false, false, true, false, 0, "", ""},
        {{"-c"}, true, false, false, false, true, false, 0, "Using -c : cleardisk\n", ""},
        {{"-C"}, true, false, false, false, true, false, 0, "Using -c : cleardisk\n", ""},
        {{"-dn", "-R"}, false, true, false, true, false, false, 0, "", ""},
        {{"-D", "-N", "-r", "-F"}, false, true, true, true, false, false, 0, "", ""},
        {{"word", "-f"}, false, false, true, false, true, false, 0, "", ""},
        {{"--", "-c"}, false, false, false, false, true, false, 0, "", ""},
        {{"-w", "-c"}, false, false, false, false, true, true, 0, "USE STANDANLONE WIPEDISK PROGRAM\n", ""},
        {{"-W"}, false, false, false, false, true, true, 0, "USE STANDANLONE WIPEDISK PROGRAM\n", ""},
        {{"-x"}, false, false, false, false, true, true, 1, "",
         "usage: ovu [-c(leardisk) -d(ebugInterface) -r(edirect output disable) -n(o output) -f(actroyReset) "
         "-w(ipe disks)\n"},
        {{"-cx"}, true, false, false, false, true, true, 1, "Using -c : cleardisk\n", "usage: ovu ["},
        {{"--bogus"}, false, false, false, false, true, true, 1, "", "usage: ovu ["},
    };
    for (const Case& c : cases) {
        std::string all;
        for (const std::string& w : c.words)
            all += w + " ";
        // The joined words name the row in a failure report, since the expectations below are the
        // same lines for each row.
        SCOPED_TRACE(all);
        std::ostringstream out, err;
        const BootOptions o = parseBootOptions("ovu", c.words, out, err);
        EXPECT_EQ(o.clearRequest, c.clear);
        EXPECT_EQ(o.debug, c.debug);
        EXPECT_EQ(o.factoryReset, c.factory);
        EXPECT_EQ(o.noOutput, c.noOutput);
        EXPECT_EQ(o.redirect, c.redirect);
        EXPECT_EQ(o.leave, c.leave);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(out.str(), c.out);
        // rfind with position 0 can match only at the start of the text, which lets later rows
        // give just the opening words of the usage.
        EXPECT_EQ(err.str().rfind(c.err, 0), 0u) << err.str();
    }
}

// Gives the two clear-request tests a simulated unit of their own, with flash settings that can be
// read back key by key.
class ClearDecisionTest : public testsupport::SimRootTest
{
protected:
    SimOptions options() const override
    {
        // The stable-button read may take up to a hundred samples, so at normal speed the waiting
        // would add up over the rows.
        SimOptions o;
        o.clockSpeed = 50;  // the button is sampled once a tick
        return o;
    }
    // The status of the read is ignored on purpose: a key with no value leaves v at 9999, which is
    // the marker the table calls `unset`. No row may therefore use 9999 as a real setting.
    static unsigned long flash(const char* key)
    {
        unsigned long v = 9999;
        FlashConfigData::GetInstance()->GetValueUint32(key, v);
        return v;
    }
};

// Every source of the clear request, and what each leaves in the flash settings.
TEST_F(ClearDecisionTest, SourcesCombineAsTheUnitExpects)
{
    // Must equal the starting value in flash() above, or absent keys would no longer compare
    // equal.
    constexpr unsigned long unset = 9999;
    struct Case
    {
        // One row holds the inputs first (option, factory reset, marker file, flash values, button
        // words, serial number), then the expected flags, the flash values left behind, and
        // console lines that must appear.
        const char* what;
        bool optionClear, factoryReset, marker;
        long demoMode, flashClear, maxLun;  // -1: not set
        // Words handed out for successive button reads. An empty list reads as released, {1} as
        // held down, and {1, 0} keeps changing.
        std::vector<uint32_t> button;
        const char* serial;
        bool clearDisk, buttonClear, formatOnStart;
        unsigned long demoAfter, clearAfter, maxLunAfter, scaleAfter;
        std::vector<const char*> says;
    };
    // A button press acts in two ways. Without demo mode it requests this clear and sets the
    // stored MaxLUN size to 0; with demo mode at 1 it leaves MaxLUN at 7 and sets the ClearDisk
    // flag to 1, so later starts clear too. Demo mode without that flag is switched off instead:
    // demo, clear and MaxLUN become 0 and the scale factor 1. A PXR serial number cancels the
    // button but not the command-line option, and factory reset removes the stored settings
    // altogether.
    const Case cases[] = {
        {"nothing", false, false, false, -1, -1, 7, {}, "OVSIM0051", false, false, false, unset, unset, 7, unset,
         {"DISK_CLEAR button: 0", "FlashConfigData: ClearDisk = 0", "ClearDisk(final) = 0"}},
        {"option", true, false, false, -1, -1, 7, {}, "OVSIM0051", true, false, false, unset, unset, 7, unset,
         {"ClearDisk(final) = 1"}},
        {"factory reset", false, true, false, 0, -1, 7, {}, "OVSIM0051", true, false, false, unset, unset, unset,
         unset, {"ClearDisk(final) = 1"}},
        {"marker file", false, false, true, -1, -1, 7, {}, "OVSIM0051", true, false, true, unset, unset, 7, unset,
         {"FormatOnStart file exists.  Will do ClearDisk.", "ClearDisk(final) = 1"}},
        {"flash flag", false, false, false, -1, 1, 7, {}, "OVSIM0051", true, false, false, unset, 1, 7, unset,
         {"ClearDisk flag is set in flash.  Will do ClearDisk automatically without button being pressed!!!"}},
        {"button", false, false, false, -1, -1, 7, {1}, "OVSIM0051", true, true, false, unset, unset, 0, unset,
         {"DISK_CLEAR button: 1", "  Clearing any prior MaxLUN size from flash", "ClearDisk(final) = 1"}},
        {"button on a PXR unit", false, false, false, -1, -1, 7, {1}, "OVPXR0051", false, false, false, unset, unset,
         7, unset, {"Found Unit with PXR SN#...Skipping button cleardisk", "ClearDisk(final) = 0"}},
        {"button on a PXR unit, option", true, false, false, -1, -1, 7, {1}, "OVPXR0051", true, false, false, unset,
         unset, 7, unset, {"Found Unit with PXR SN#...Skipping button cleardisk", "ClearDisk(final) = 1"}},
        {"button in demo mode", false, false, false, 1, 0, 7, {1}, "OVSIM0051", true, true, false, 1, 1, 7, unset,
         {"  ClearDisk will be set from now on, even after reboots!!!", "ClearDisk(final) = 1"}},
        {"button in demo mode, flag set", false, false, false, 1, 1, 7, {1}, "OVSIM0051", true, true, false, 1, 1, 7,
         unset, {"ClearDisk(final) = 1"}},
        {"demo mode without the flag", false, false, false, 1, 0, 7, {}, "OVSIM0051", false, false, false, 0, 0, 0, 1,
         {" Demo mode is set but clear disk is not set in flash. Clear settings", "ClearDisk(final) = 0"}},
        {"button that never settles", false, false, false, -1, -1, 7, {1, 0}, "OVSIM0051", false, false, false,
         unset, unset, 7, unset, {"DISK_CLEAR button: 0", "ClearDisk(final) = 0"}},
        {"button pressed after settling released", false, false, false, -1, -1, 7, {0, 0, 0, 0, 0, 0, 0, 1},
         "OVSIM0051", false, false, false, unset, unset, 7, unset, {"DISK_CLEAR button: 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts the simulator again, so button words, serial number and files of the row
        // before do not carry over.
        restartSim(options());
        FlashConfigData* fc = FlashConfigData::GetInstance();
        // The file is deleted before the settings are read again, so the object in memory drops
        // its old values too. Without the second step a key set by an earlier row could still
        // answer and an expected `unset` would fail.
        fc->DeleteConfigFile();
        fc->ReadConfigData();
        // A negative value writes nothing, which keeps "absent" distinct from "stored as 0". The
        // demo rows depend on this: flashClear 0 is a stored flag, -1 is no flag.
        const auto set = [&](const char* key, long v) {
            if (v >= 0) {
                ASSERT_EQ(fc->SetValueUint32(key, static_cast<unsigned long>(v)), StatusCode::Success);
            }
        };
        set(FlashConfigData::DemoMode, c.demoMode);
        set(FlashConfigData::ClearDisk, c.flashClear);
        set(FlashConfigData::MaxLunSize, c.maxLun);
        // Only the existence of the file matters here, so it is created empty and closed at once,
        // before decideBoot looks for it.
        if (c.marker) {
            const int fd = ovuOpen("/RFA/FormatOnStart", OVU_O_CREAT | OVU_O_WRONLY);
            ASSERT_GE(fd, 0);
            ovuClose(fd);
        }
        simSetSerialNumber(c.serial);
        simSetDiskClearButtonWords(c.button);
        BootOptions o;
        o.clearRequest = c.optionClear;
        o.factoryReset = c.factoryReset;
        std::ostringstream out;
        // Everything the decision reads must be in place by now: settings, marker, serial number
        // and button words. The console text goes to `out` for the checks below.
        const BootFlags f = decideBoot(o, out);
        EXPECT_EQ(f.clearDisk, c.clearDisk) << out.str();
        EXPECT_EQ(f.buttonClear, c.buttonClear);
        EXPECT_EQ(f.formatOnStart, c.formatOnStart);
        EXPECT_EQ(flash(FlashConfigData::DemoMode), c.demoAfter);
        EXPECT_EQ(flash(FlashConfigData::ClearDisk), c.clearAfter);
        EXPECT_EQ(flash(FlashConfigData::MaxLunSize), c.maxLunAfter);
        EXPECT_EQ(flash(FlashConfigData::ScaleFactor), c.scaleAfter);
        // Holds for rows without a marker as well, because asking the size of a file that does not
        // exist gives ERROR too.
        EXPECT_EQ(ovuFileSize("/RFA/FormatOnStart"), ERROR) << "the marker is consumed";
        // The added line end makes each text match up to the end of its line, so "ClearDisk(final)
        // = 1" cannot be satisfied by a longer value that starts the same way.
        for (const char* text : c.says)
            EXPECT_NE(out.str().find(std::string(text) + "\n"), std::string::npos) << text << "\n" << out.str();
    }
}

// The read returns the value once it has been the same six times in a row. If that has not
// happened after a hundred reads it gives 0, which counts as not pressed.
TEST_F(ClearDecisionTest, StableButtonTakesSixEqualReadsOrGivesUpAfterAHundred)
{
    struct Case
    {
        std::vector<uint32_t> words;
        int result;
        uint32_t reads;
    };
    // The counts fit a comparison that starts from 0. With no words the first six zeros settle it.
    // With {5} the first read differs from 0 and six equal ones follow, giving 7. In the third row
    // one 0 and one differing 3 come before six equal reads, giving 8. For {1, 0} the hundred
    // reads mean the words repeat from the start; a held last word would have settled after 8.
    const Case cases[] = {
        {{}, 0, 6},
        {{5}, 5, 7},
        {{0, 3, 3, 3, 3, 3, 3, 3, 3}, 3, 8},
        {{1, 0}, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        simSetDiskClearButtonWords(c.words);
        EXPECT_EQ(GetStableDiskClearButtonStatus(), c.result);
        EXPECT_EQ(simDiskClearButtonReads(), c.reads);
    }
}

// The ten-position bar: a light travels up to the lowest free position and
// stays there; the 57th passed checkpoint is refused, a failed one clears all.
TEST(BootBarTest, LightsTravelAndStackUntilTheBarIsFull)
{
    SystemManager* sm = SystemManager::GetInstance();
    // Checkpoints are refused once a pack is loaded, so the flag is cleared for the test. Its old
    // value is kept, as the SystemManager is shared by the process, and put back at the end.
    const bool loaded = sm->packLoaded.exchange(false);
    // A failed checkpoint sets the bar back to empty, which gives the count below a known start
    // whatever ran earlier in the process.
    sm->bootCheckpoint("reset", true);
    EXPECT_EQ(sm->bootLedWord(), 0x3FF0000u);
    struct Case
    {
        int number;
        const char* bar;
        uint32_t word;
    };
    // The first light needs 10 steps to reach the last position, the next 9, then 8 and so on, so
    // 10 + 9 + ... + 1 = 55 steps fill the bar. Step 11 starts the second light and step 19 parks
    // it beside the first; step 54 has the ninth light in place and 55 adds the tenth. Step 56 is
    // still accepted with the bar full. The leftmost position is bit 0 of the word, so step 10
    // gives 0x200 in the low ten bits.
    const Case cases[] = {
        {1, "[*.........]", 0x3FF0001}, {2, "[.*........]", 0x3FF0002},  {10, "[.........*]", 0x3FF0200},
        {11, "[*........*]", 0x3FF0201}, {19, "[........**]", 0x3FF0300}, {20, "[*.......**]", 0x3FF0301},
        {54, "[.*********]", 0x3FF03FE}, {55, "[**********]", 0x3FF03FF}, {56, "[**********]", 0x3FF03FF},
    };
    std::string out;
    {
        // The text is copied out inside the block, while the capture still exists, and the
        // expectations come after it so that their own messages are not captured.
        testsupport::ConsoleCapture capture;
        for (int i = 1; i <= 57; ++i)
            sm->bootCheckpoint("step " + std::to_string(i), false);
        out = capture.text();
    }
    // The tab and the line end around the bar tie it to its own step, so "step 1" cannot be
    // matched by the line of "step 10".
    for (const Case& c : cases)
        EXPECT_NE(out.find("step " + std::to_string(c.number) + "\t" + c.bar + "\n"), std::string::npos)
            << c.number << "\n" << out;
    // The refused step is reported by name but prints no bar line, and the lights keep the full
    // pattern of step 56.
    EXPECT_EQ(out.find("step 57\t"), std::string::npos) << "the 57th is refused";
    EXPECT_NE(out.find("Too many boot checkpoints called."), std::string::npos) << out;
    EXPECT_NE(out.find("\tWhat = [step 57]"), std::string::npos) << out;
    EXPECT_EQ(sm->bootLedWord(), 0x3FF03FFu);
    EXPECT_EQ(simBootPanel().leds, 0x3FFu);

    {
        testsupport::ConsoleCapture capture;
        // The failed checkpoint prints its text without a bar and empties the lights. The next
        // passed one starts over at the first position, which shows that the count was cleared
        // along with the lights.
        sm->bootCheckpoint("Load failure, clearing LEDs", true);
        sm->bootCheckpoint("again", false);
        out = capture.text();
    }
    EXPECT_NE(out.find("Load failure, clearing LEDs\n"), std::string::npos) << out;
    EXPECT_NE(out.find("again\t[*.........]\n"), std::string::npos) << out;
    EXPECT_EQ(simBootPanel().leds, 0x1u);

    // With a pack loaded the call must report itself and print no bar line.
    sm->packLoaded.store(true);
    {
        testsupport::ConsoleCapture capture;
        sm->bootCheckpoint("late", false);
        out = capture.text();
    }
    EXPECT_EQ(out.find("late\t"), std::string::npos);
    EXPECT_NE(out.find("Boot checkpoint called after pack load"), std::string::npos) << out;
    // Later tests in this process see the flag as it was before.
    sm->packLoaded.store(loaded);
}

// The length given to GetLastRebootReason includes the terminating zero. A length of 5 therefore
// yields four characters, "0123", 11 is just enough for the ten digits, and 1 leaves room for the
// terminator alone.
TEST(RebootReasonTest, TheKeptReasonReadsBackCutToTheBuffer)
{
    SystemManager* sm = SystemManager::GetInstance();
    sm->SetLastRebootReason("0123456789");
    struct Case
    {
        unsigned len;
        const char* text;
    };
    const Case cases[] = {{1, ""}, {5, "0123"}, {11, "0123456789"}, {300, "0123456789"}};
    for (const Case& c : cases) {
        char buf[300];
        // Filled with a non-zero byte so that the terminator found by the comparison must have
        // been written by the call, not left over in the buffer.
        std::memset(buf, 'x', sizeof buf);
        sm->GetLastRebootReason(buf, c.len);
        EXPECT_STREQ(buf, c.text) << c.len;
    }
    // The next request for the reason fails once. The caller still gets a readable, terminated
    // text instead of the stored digits.
    simFailSyscall(OVU_SYSCALL_GET_REBOOT_REASON, 1);
    char buf[64];
    sm->GetLastRebootReason(buf, sizeof buf);
    EXPECT_STREQ(buf, "System call error - unable to retrieve");
}

// Start-up in a child of its own (a fresh process: start-up runs once per
// process) on a fresh root with no disks and the unit's state as given.
struct PmuCase
{
    // The row's name, the state the unit reports, and the texts the event log must and must not
    // hold after start-up.
    const char* what;
    uint16_t flags;
    // Counted in tenths of a minute, as the rows show: 7530 is 753 minutes and prints as 012:33,
    // while 45 is 4.5 minutes and is cut to 000:04.
    uint32_t backupTime;
    bool versionsDiffer;
    // Null means the test stores no reason of its own before start-up.
    const char* previousReason;
    std::vector<const char*> posted;
    std::vector<const char*> notPosted;
};

// Does not return: a failed check ends the process through childCheck, and success ends it with
// status 0, which is what the parent expects.
[[noreturn]] void pmuChild(const PmuCase& c)
{
    // The lambda is called on the spot to build the options. The root object comes first because
    // the calls below set up the simulated unit that it starts.
    testsupport::ScopedSimRoot root([] {
        SimOptions o;
        o.clockSpeed = 50;
        return o;
    }());
    simNvramInstall();
    // The unit's state, its versions and the previous reason must be set before Initialize, which
    // reads them once during start-up.
    simSetPmuState(c.flags, c.backupTime);
    // The first triple is the version that is running: 1, 2, 3 appears as "1.002.00003" in the
    // expected message. Only the last number of the two triples differs.
    if (c.versionsDiffer)
        simSetPmuVersions(1, 2, 3, 1, 2, 4);
    if (c.previousReason)
        simSetLastRebootReason(c.previousReason);
    testsupport::calibrateIdleMonitorSlowly();
    childCheck(SystemManager::GetInstance()->Initialize(false, false, false, false), "start-up failed");
    for (const char* text : c.posted)
        childCheck(postedToEventLog(text), std::string("not posted: ") + text);
    for (const char* text : c.notPosted)
        childCheck(!postedToEventLog(text), std::string("posted: ") + text);
    // Start-up posts the old reason and then stores this text in its place. If the unit dies
    // before another reason is stored, the next start reports a crash during start-up rather than
    // repeating the old reason.
    childCheck(simStoredRebootReason() == "Unexpected reboot - possible OS crash during bootup",
               "stored reason: " + simStoredRebootReason());
    // Comparing the whole list checks the number of writes as well as the value: a second reset to
    // 0 would fail here.
    childCheck(simBootPanel().bootCounterSets == std::vector<uint32_t>{0}, "the boot counter is reset once");
    // Ends at once without exit handlers or destructors of statics, since tasks begun by start-up
    // may still be using them.
    std::_Exit(0);
}

TEST(PmuStartUpTest, TheUnitsStateGivesTheRebootReasonAndBatteryAlerts)
{
    // In this style the child runs the test program afresh up to the statement under test, instead
    // of continuing from a fork of a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 0x10 and 0x20 flags choose the reason: 0x0810 reports the power failure, 0x0820 the
    // switch, and with both, 0x0830, the power failure is reported and the switch is not
    // mentioned. With neither, the stored reason is posted unchanged. The remaining rows cover the
    // battery alerts and the notice about differing versions.
    const PmuCase cases[] = {
        {"AC power failure", 0x0810, 0, false, nullptr, {"RebootReason: PMU reports AC Power Failure"}, {}},
        {"power switch", 0x0820, 0, false, nullptr, {"RebootReason: PMU reports Power Switch Shutdown"}, {}},
        {"AC power failure and switch", 0x0830, 0, false, nullptr, {"RebootReason: PMU reports AC Power Failure"},
         {"Power Switch Shutdown"}},
        {"neither", 0x0802, 0, false, "20261227 10:00 earlier reason", {"RebootReason: 20261227 10:00 earlier reason"},
         {"PMU reports", "SM: FAILURE", "reprogram"}},
        {"battery depleted", 0x0806, 7530, false, nullptr,
         {"SM: FAILURE: DRAM backup battery depleted after 012:33 (hhh:mm)"}, {"battery failed"}},
        {"battery failed", 0x0801, 45, false, nullptr, {"SM: FAILURE: DRAM backup battery failed after 000:04 (hhh:mm)"},
         {}},
        {"versions differ", 0x0802, 0, true, nullptr, {"SM: PMU reprogram skipped - still running ver 1.002.00003"},
         {}},
    };
    for (const PmuCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(pmuChild(c), ::testing::ExitedWithCode(0), "");
    }
}

// Replaces the power-unit call with one that fails at the given call number, counted over all its
// sub-functions, and then starts the unit through the boot strap.
[[noreturn]] void failedPmuChild(int failingCall)
{
    testsupport::ScopedSimRoot root;
    simNvramInstall();
    // Captured by reference in the handler. That holds because this function never returns, so the
    // counter lives as long as the process.
    int calls = 0;
    simRegisterSyscall(OVU_SYSCALL_PMU, [&calls, failingCall](intptr_t sub, intptr_t buf, intptr_t, intptr_t,
                                                             intptr_t, intptr_t) -> long {
        // Calls other than the chosen one succeed with a zeroed answer, 32 bytes for sub-function
        // 3 and 12 for the others, so start-up gets as far as the call under test.
        if (++calls == failingCall)
            return -1;
        std::memset(reinterpret_cast<void*>(buf), 0, sub == 3 ? 32 : 12);
        return 0;
    });
    std::istringstream in;
    std::ostringstream out;
    BootFlags flags;
    flags.redirect = false;
    handleNewBootStrap(flags, in, out);
    // Reached only if start-up survived the failure. Status 0 then differs from the one the parent
    // expects, so the test fails.
    std::_Exit(0);
}

// A failed call fails start-up, which ends in the assertion path's status.
TEST(PmuStartUpTest, AFailedCallFailsStartUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        int call;
        const char* text;
    };
    // The numbers follow the order in which start-up asks: state, versions, then the state a
    // second time. A change of that order in start-up shows up here.
    const Case cases[] = {
        {1, "Get PMU state syscall failed"},
        {2, "Get PMU versions syscall failed"},
        {3, "Get PMU state syscall failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // A death test matches its pattern against the error stream, so the child first sends its
        // standard output there too. The pattern needs both messages in order, with any lines
        // between them.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                failedPmuChild(c.call);
            },
            ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE),
            std::string("\\*\\*SystemManager\\*\\*: ") + c.text + "(.|\n)*SystemManager Initialize failed - rebooting");
    }
}

// Runs the whole boot strap with a clear requested and a console that is given one line, then
// checks the traces it left in the log, the panel and the calling task.
[[noreturn]] void bootStrapChild()
{
    testsupport::ScopedSimRoot root([] {
        SimOptions o;
        o.clockSpeed = 50;
        return o;
    }());
    simNvramInstall();
    testsupport::calibrateIdleMonitorSlowly();
    BootFlags flags;
    flags.clearDisk = true;
    flags.formatOnStart = true;
    flags.redirect = false;
    // Without the word "confirm" the command answers with a prompt instead of rebooting, so the
    // console lives on to meet the end of its input and handleNewBootStrap can return.
    std::istringstream in("reboot\n");
    std::ostringstream out;
    handleNewBootStrap(flags, in, out);
    // Returned: the console's input ended.
    childCheck(out.str().find("Append the word \"confirm\" to reboot the array") != std::string::npos,
               "the console ran: " + out.str());
    childCheck(postedToEventLog("STANDALONE: software cleardisk DISCARDED because no disks available to load"),
               "no discard posted");
    const SimBootPanel panel = simBootPanel();
    childCheck(panel.flashImageDuplicates == 1, "flash image copies: " + std::to_string(panel.flashImageDuplicates));
    // The expected flashing is four rounds of two words. 0x3FF000F lights the four positions at
    // one end of the bar and 0x3FF03C0 the four at the other. The comparison starts at the third
    // recorded word, past the two checkpoints.
    std::vector<uint32_t> flashes;
    for (int i = 0; i < 8; ++i)
        flashes.push_back(i % 2 == 0 ? 0x3FF000F : 0x3FF03C0);
    childCheck(panel.ledWords.size() > 8 && std::equal(flashes.begin(), flashes.end(), panel.ledWords.begin() + 2),
               "the clear flashes the bar after the first two checkpoints");
    // The boot strap ran on this very task, so the priority it left the task with can still be
    // read after the return.
    int priority = 0;
    taskPriorityGet(taskIdSelf(), &priority);
    childCheck(priority == 123, "parked at " + std::to_string(priority));
    std::_Exit(0);
}

// The boot strap after start-up: the clear's notice, the flash image copy,
// then the console until its input ends.
TEST(BootStrapTest, RunsTheConsoleAsATaskUntilItsInputEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(bootStrapChild(), ::testing::ExitedWithCode(0), "");
}

// The bit flips the mode instead of setting it, so the expected state is carried from row to row:
// 0x20 changes it and 0x21 later changes it back. 0x1F and 0xFFDF hold the neighbouring bits
// without 0x20 and must change nothing.
TEST(SpecialPurposeBitsTest, OnlyTheNightBitTogglesNightMode)
{
    SystemManager* sm = SystemManager::GetInstance();
    const bool before = sm->nightMode.load();
    const struct
    {
        unsigned long bits;
        bool toggles;
    } cases[] = {{0x20, true}, {0x1F, false}, {0xFFDF, false}, {0x21, true}, {0, false}};
    bool night = before;
    for (const auto& c : cases) {
        sm->processSpecialPurposeBits(c.bits);
        if (c.toggles)
            night = !night;
        EXPECT_EQ(sm->nightMode.load(), night) << std::hex << c.bits;
    }
    // The mode belongs to the shared SystemManager, so it is put back for the tests that follow.
    sm->nightMode.store(before);
}

} // namespace
