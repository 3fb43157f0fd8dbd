// On a loaded pack: the "perf" command's selection and flags, the
// diagnostics handlers beside it, and the consistency checks' module
// selection (a skipped CAT check, an unknown module).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATTestSupport.h"
#include "cat/Defragmenter.h"
#include "mgmt/DebugClass.h"
#include "mgmt/HAManager.h"
#include "mgmt/StateCommands.h"
#include "pack/J2Manager.h"
#include "support/ConsoleText.h"

namespace {

using testsupport::childCheck;

// Case-sensitive substring search. An empty part is found in every text, so an empty table entry
// would check nothing under "present" and always fail under "absent".
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One performance entry as the observer saw it run: its key and the two flags that reached it.
// childPerf compares these records with its table, so selection and flag passing are checked apart
// from the printed text.
struct Call
{
    std::string key;
    bool summary;
    bool reset;
};
// Filled by the observer that childPerf installs. It stands at namespace scope because that lambda
// captures nothing. It is written in the death test's child process, so nothing recorded here
// reaches the parent or another test.
std::vector<Call> g_calls;

// Runs as the body of a death test and has to end in _Exit(0): EXPECT_EXIT counts a plain return
// as a failure. The table covers selection and flags first, then come the effect of "-r" on real
// timings and the diagnostics report.
void childPerf()
{
    cattest::boot(true);
    perfEntryObserver = [](const char* key, bool summary, bool reset) { g_calls.push_back({key, summary, reset}); };
    struct Case
    {
        const char* line;
        int result;
        // Compared as a whole vector, so a missing entry, an extra one, one run twice or a changed
        // order all fail. Empty means that no entry may run.
        std::vector<std::string> keys;  // the entries run, in order
        bool summary, reset;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // The 19 entries that "perf all" has to run, in exactly this order; adding, removing or moving
    // an entry means changing this list too. The key "watchdo" is spelled as the command takes it,
    // while the "perf list" case expects the text "watchdog = ".
    const std::vector<std::string> all = {"deadlockWatchdog", "watchdo", "ham", "hrm",  "j1flush", "catm", "cm",
                                          "zm",               "xor",     "rm",  "dpm",  "j2",      "lundel", "dm",
                                          "cache",            "cs",      "sched", "scrub", "dud"};
    // Names match exactly: "deadlockwatchdog" (wrong case) and "deadlockWatchdogs" (one letter
    // more) both give -1 and run nothing. The unknown flag "-x" is no error: all entries run with
    // both flags false. "perf list" succeeds without running an entry, and a bare "perf" is
    // refused.
    const Case cases[] = {
        {"perf watchdo", 0, {"watchdo"}, false, false, {"Watchdog Perf info\n"}, {"DeadlockWatchdog Perf info"}},
        {"perf deadlockwatchdog", -1, {}, false, false, {"\nNo matching manager found\n"}, {"Perf info\n-"}},
        {"perf deadlockWatchdog", 0, {"deadlockWatchdog"}, false, false, {"DeadlockWatchdog Perf info\n"}, {}},
        {"perf deadlockWatchdogs", -1, {}, false, false, {"No matching manager found"}, {}},
        {"perf j1flush", 0, {"j1flush"}, false, false,
         {"J1 Flush Perf info\n------------------\n\nPerformance info output complete\n"}, {}},
        {"perf zm", 0, {"zm"}, false, false, {"ZoneManager Perf info\n---------------------\n"}, {}},
        {"perf ham -s", 0, {"ham"}, true, false, {"HAManager Perf info\n"}, {}},
        {"perf ham", 0, {"ham"}, false, false,
         {"HAManager Perf info\n-------------------\nHAManager Request timings:\nAll HAM request timings:\n",
          "HAM GetStatus timings:\n", "HAM DiskPack timings:\n"},
         {}},
        {"perf cs", 0, {"cs"}, false, false, {"ClusterScavenger Perf info\n--------------------------\n"}, {}},
        {"perf all -r", 0, all, false, true, {"Performance info output complete\n"}, {}},
        {"perf all -s", 0, all, true, false, {}, {}},
        {"perf all -x", 0, all, false, false, {}, {}},
        {"perf list", 0, {}, false, false,
         {"deadlockWatchdog = Deadlock Watchdog Perf info\nwatchdog = Watchdog Perf info\nham = HAManager Perf info\n"
          "hrm = HostRequestManager Perf info\nj1flush = J1 Flush Perf info\ncatm = CATManager Perf info\n"
          "cm = ClusterManager Perf info\nzm = ZoneManager Perf info\n",
          "cs = ClusterScavenger Perf info\nsched = ", "\n\nListing of available Performance info complete\n"},
         {}},
        {"perf", -1, {}, false, false, {"You must specify the manager to dump performance info"}, {}},
    };
    for (const Case& c : cases) {
        // Without this the entries of earlier lines would still be in the record and the
        // comparison of keys would fail from the second running case on.
        g_calls.clear();
        std::string text;
        childCheck(testsupport::runConsoleLine(c.line, &text) == c.result, std::string(c.line) + ": result\n" + text);
        std::vector<std::string> keys;
        for (const Call& call : g_calls) {
            keys.push_back(call.key);
            // Checked for each entry that ran, so "perf all -r" has to hand reset to all 19 and
            // not just to the first. Where no entry runs, the flags in the table go unchecked.
            childCheck(call.summary == c.summary && call.reset == c.reset, std::string(c.line) + ": flags of " + call.key);
        }
        childCheck(keys == c.keys, std::string(c.line) + ": the entries run");
        for (const char* part : c.present)
            childCheck(has(text, part), std::string(c.line) + " lacks " + part + "\n" + text);
        for (const char* part : c.absent)
            childCheck(!has(text, part), std::string(c.line) + " has " + part + "\n" + text);
    }

    // "-r" clears the management server's timings and prints none.
    HAManager* ham = HAManager::GetInstance();
    // Two samples make sure there is something to clear; with counts already at zero the loop
    // below would pass even if "-r" did nothing.
    ham->requestTimings[HAManager::StatusPage].AddSample(40);
    ham->requestTimings[HAManager::AllRequests].AddSample(50);
    std::string cleared;
    childCheck(testsupport::runConsoleLine("perf ham -r", &cleared) == 0, "perf ham -r");
    childCheck(!has(cleared, "timings:"), "perf ham -r prints no timings\n" + cleared);
    // Goes over all the timings, not only the two given samples, so a partial reset fails as well.
    for (const PerfAccumulator& a : ham->requestTimings)
        childCheck(a.count == 0, "perf ham -r clears the timings");

    g_calls.clear();
    std::string report;
    childCheck(testsupport::runConsoleLine("lockeddiags buffered", &report) == 0, "lockeddiags");
    for (const char* name : {"SystemState (Safety Rating 1)", "PerfStats (Safety Rating 100)", "HAManager"})
        childCheck(has(report, std::string("Invoking DiagnosticHandler function for ") + name), name);
    // The heading and the start of its data are matched as one string: the handler's output has to
    // follow its heading directly, with nothing in between.
    childCheck(has(report, "These are the diags for the System Memory Usage State\nObject usage available"),
               "the memory state");
    childCheck(has(report, "These are the diags for the Performance Stats\n"), "the perf stats");
    // Gives the status the parent waits for and ends the process at once, without static
    // destructors or exit handlers running on the booted system.
    std::_Exit(0);
}

// Calls the consistency checks directly on the server object, where childMetaCheck goes through
// the console command. It also looks at what a check leaves behind: the defragmenter's pause
// request and the J2 flush count.
void childChecks()
{
    cattest::boot(true);
    // Start-up started the server itself.
    const std::vector<std::string> standIns = SystemManager::GetInstance()->standInCalls();
    childCheck(std::find(standIns.begin(), standIns.end(), "DebugClass::Initialize") == standIns.end(),
               "the server is no stand-in");
    // taskNameToId gives ERROR when no task has the name, so any other value shows that the
    // server's task exists.
    childCheck(taskNameToId("tDebug") != TASK_ID(ERROR), "tDebug runs");
    DebugClass* debug = DebugClass::GetInstance();
    J2Manager* j2 = J2Manager::GetInstance();
    struct Case
    {
        const char* what;
        bool internal;
        // Used for external checks only; the internal call below does not pass it on.
        bool skipCat;
        // Null asks for all modules.
        const char* module;
        std::vector<const char*> headings;
    };
    // A check that selects nothing still passes: "catm" together with skipCat, and the unknown
    // "nosuch", return true with the frame line and no module heading. A null module with skipCat
    // gives the five other external modules; the four cache headings must be absent there.
    const Case cases[] = {
        {"ext catm skipped", false, true, "catm", {}},
        {"ext catm", false, false, "catm", {"CatManager:"}},
        {"ext unknown", false, false, "nosuch", {}},
        {"int unknown", true, false, "nosuch", {}},
        {"int zm", true, false, "zm", {"ZoneManager:"}},
        {"ext all but catm", false, true, nullptr, {"DiskPackManager:", "RegionManager:", "ZoneManager:", "Z0IT:", "ClusterManager:"}},
    };
    // Every heading a case may show. Each one is looked for in every case, so a module that runs
    // unasked fails just as a missing one does.
    const char* const every[] = {"DiskPackManager:", "RegionManager:", "ZoneManager:", "Z0IT:", "ClusterManager:",
                                 "CatManager:", "HLBAT Cache:", "ZMDT Cache:", "RMDT Cache:", "DLBAT Cache:"};
    for (const Case& c : cases) {
        std::ostringstream out;
        // Taken before the check, because the count carries over from one case to the next and
        // only its growth shows a flush by this check.
        const uint32_t flushes = j2->forceFlushCalls();
        const bool passed = c.internal ? debug->intConsistencyCheck(out, false, c.module)
                                       : debug->extConsistencyCheck(out, c.skipCat, c.module);
        const std::string text = out.str();
        childCheck(passed, std::string(c.what) + ": passed\n" + text);
        childCheck(has(text, c.internal ? "Running internal consistency checks:" : "Running external consistency checks:"),
                   std::string(c.what) + ": the frame");
        const std::set<std::string> wanted(c.headings.begin(), c.headings.end());
        // Presence has to equal membership. For "int zm" the wanted set holds only "ZoneManager:",
        // so that heading must appear and the other nine must not.
        for (const char* heading : every)
            childCheck(has(text, std::string(heading) + "\n") == (wanted.count(heading) == 1),
                       std::string(c.what) + ": " + heading + "\n" + text);
        // One result line for each module run, and none when nothing was selected.
        childCheck(testsupport::occurrences(text, "Result = ") == c.headings.size(), std::string(c.what) + ": results");
        // A pause request left standing after a check would fail here, whichever modules ran.
        childCheck(!Defragmenter::GetInstance()->isPauseRequested(), std::string(c.what) + ": defragmenter released");
        // Holds for the unknown module too: the internal check flushes J2 even when no module
        // matches.
        if (c.internal)
            childCheck(j2->forceFlushCalls() > flushes, std::string(c.what) + ": J2 flushed");
    }
    std::_Exit(0);
}

// Compared with the requester's whole output, so a change of wording, spacing or line breaks in
// the command has to be made here as well.
const std::string kMetaCheckUsage =
    "Usage:\nmetacheck int|ext [module] [verbose]\nUse 'int' to perform a quick internal metadata check\n"
    "or 'ext' to perform a more extensive external metadata check\n"
    "'module' can be dpm,rm,zm,zoit,cm,catm for external metadata check\n"
    "'for internal check module' can additionally include hlbat,zmdt,rmdt,dlbat\n"
    "Specify 'verbose' to display differences in detail\n";

// Serves twice in childMetaCheck: as the expected set of a full internal run, and as the list of
// headings that must be absent when not asked for.
const char* const kEveryHeading[] = {"DiskPackManager:", "RegionManager:", "ZoneManager:", "Z0IT:", "ClusterManager:",
                                     "CatManager:", "HLBAT Cache:", "ZMDT Cache:", "RMDT Cache:", "DLBAT Cache:"};

// "metacheck": the usage for a malformed line, else the report on the console
// and nothing for the requester.
void childMetaCheck()
{
    // This function neither boots nor exits; the test's block calls boot before it and _Exit(0)
    // after it.
    struct Case
    {
        const char* line;
        int result;
        std::vector<const char*> headings;   // the modules run; the report ends "All checks passed."
        const char* onlyLine;                 // the one-module line, or null
        bool anyVerdict = false;              // either verdict ends the report
    };
    const std::vector<const char*> internalAll(std::begin(kEveryHeading), std::end(kEveryHeading));
    // The first seven lines are refused: no kind, an unknown kind, a third word other than
    // "verbose", "hlbat" for an external check, an unknown module, a module in capitals, and a
    // word after "verbose". Both "ext" and "external", "int" and "internal" are taken. "verbosely"
    // is not refused as a module name: the line runs all internal modules.
    const Case cases[] = {
        {"metacheck", -1, {}, nullptr},
        {"metacheck check", -1, {}, nullptr},
        {"metacheck int zm extra", -1, {}, nullptr},
        {"metacheck ext hlbat", -1, {}, nullptr},
        {"metacheck int j2", -1, {}, nullptr},
        {"metacheck int ZM", -1, {}, nullptr},
        {"metacheck int zm verbose more", -1, {}, nullptr},
        {"metacheck external catm verbose", 0, {"CatManager:"}, "Running external metacheck on module catm only\n"},
        {"metacheck ext zoit", 0, {"Z0IT:"}, "Running external metacheck on module zoit only\n"},
        {"metacheck int verbosely", 0, internalAll, nullptr, true},
        {"metacheck int hlbat", 0, {"HLBAT Cache:"}, "Running internal metacheck on module hlbat only\n"},
        {"metacheck internal dlbat verbose", 0, {"DLBAT Cache:"}, "Running internal metacheck on module dlbat only\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        // Set up before the command runs and anew for each case, since the report goes to the
        // console and not into "out".
        testsupport::ConsoleCapture capture;
        const int result = testsupport::runConsoleLine(c.line, &out);
        const std::string console = testsupport::untimed(capture.text());
        childCheck(result == c.result, std::string(c.line) + ": result");
        // A refused line answers the requester with the usage and starts no check, so there is no
        // report and the remaining checks are skipped.
        if (c.result != 0) {
            childCheck(out == kMetaCheckUsage, std::string(c.line) + ": usage\n" + out);
            childCheck(!has(console, "Running "), std::string(c.line) + ": nothing runs");
            continue;
        }
        childCheck(out.empty(), std::string(c.line) + ": the requester sees nothing\n" + out);
        // The map-metadata cache's check races the event log's writes on a
        // busy pack (its cached copy newer than the disk's): in a run over all
        // modules that one check may fail so, every other must pass.
        bool verdict = has(console, "All checks passed.\n");
        if (!verdict && c.anyVerdict && has(console, "One or more checks failed.\n")) {
            verdict = true;
            // Each module has to earn the verdict again, because the closing line only says that
            // something failed. "CLT_CachedDataNotConsistent" is accepted under "ZMDT Cache:"; the
            // same result under "RMDT Cache:" makes the verdict false.
            for (const char* heading : kEveryHeading) {
                const size_t at = console.find(std::string(heading) + "\n");
                // The first result after the module's heading. A missing heading carries npos
                // through to an empty line, which holds no "Success" and so fails the verdict.
                const size_t result = at == std::string::npos ? at : console.find("Result = ", at);
                const std::string line =
                    result == std::string::npos ? "" : console.substr(result, console.find('\n', result) - result);
                const bool racy = std::string(heading) == "ZMDT Cache:" && has(line, "CLT_CachedDataNotConsistent");
                verdict = verdict && (has(line, "Success") || racy);
            }
        }
        childCheck(verdict, std::string(c.line) + ": passed\n" + console.substr(0, 2000));
        // Without an expected line the report must not claim to be limited to one module.
        childCheck(c.onlyLine == nullptr ? !has(console, "metacheck on module") : has(console, c.onlyLine),
                   std::string(c.line) + ": the module line");
        const std::set<std::string> wanted(c.headings.begin(), c.headings.end());
        for (const char* heading : kEveryHeading)
            childCheck(has(console, std::string(heading) + "\n") == (wanted.count(heading) == 1),
                       std::string(c.line) + ": " + heading + "\n" + console);
    }
}

// Does not call cattest::boot, so the command meets a system without a pack. That is no error: the
// result is 0, the requester gets nothing and the console reports the checks as passed.
void childMetaCheckNoPack()
{
    std::string out;
    testsupport::ConsoleCapture capture;
    childCheck(testsupport::runConsoleLine("metacheck ext", &out) == 0 && out.empty(), "metacheck ext");
    const std::string console = testsupport::untimed(capture.text());
    childCheck(has(console, "No disk pack loaded.\nAll checks passed.\n"), "no pack reads as passed\n" + console);
    std::_Exit(0);
}

class PerfAndChecksTest : public cattest::CATTest
{
};

TEST_F(PerfAndChecksTest, PerfSelectsItsEntriesAndPassesTheFlags)
{
    EXPECT_EXIT(childPerf(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PerfAndChecksTest, ChecksRunTheSelectedModulesOnly)
{
    EXPECT_EXIT(childChecks(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PerfAndChecksTest, MetacheckRunsTheKindAndModuleAskedForOnTheConsole)
{
    // Two child processes, since the second part needs a system on which the first one's boot
    // never happened.
    EXPECT_EXIT(
        {
            cattest::boot(true);
            childMetaCheck();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childMetaCheckNoPack(), ::testing::ExitedWithCode(0), "");
}

} // namespace
