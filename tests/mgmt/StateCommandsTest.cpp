// The "state" console command's frame: usage, list, selection and the
// closing lines around the dumps of the managers it reaches.

#include "mgmt/StateCommands.h"

#include <gtest/gtest.h>

#include <string>

#include "support/ConsoleText.h"
#include "util/ConsoleCommand.h"

namespace {

TEST(StateCommandTest, SelectsDumpsByTheirKeys)
{
    struct Case
    {
        const char* line;
        int result;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {"state", -1, {"You must specify the manager to dump, or \"all\" for all managers\n\t or use \"list\""}, {}},
        {"state list", 0,
         {"pack = SYSTEM DRIVE PACK INFORMATION\ndm = DISK MANAGER INFORMATION\n"
          "dpm = DISK PACK MANAGER INFORMATION\nrm = REGION MANAGER INFORMATION\ncm = CLUSTER MANAGER INFORMATION\n"
          "catm = CAT MANAGER INFORMATION\n"
          "hrm = HOST REQUEST MANAGER INFORMATION\nj1 = J1 MANAGER INFORMATION\n"
          "hlbat = HOST LBA CACHE TRACKER INFORMATION\nlm = LAYOUT MANAGER INFORMATION\n"
          "defrag = DEFRAGMENTER INFORMATION\n"
          "spmm = SYSTEM POLICY MANAGER INFORMATION\n"
          "cal = CALENDAR SERVER INFORMATION\n"
          "scrub = DATA SCRUBBER INFORMATION\n\n"
          "Available state listing complete\n"},
         {"-----"}},
        {"state pack", 0, {"SYSTEM DRIVE PACK INFORMATION\n-----------------------------\n", " MAX_DEFAULT_LBA : NOT SET",
                           "\nState output complete\n"},
         {"DISK PACK MANAGER"}},
        {"state dsm", 0, {"DISK PACK MANAGER INFORMATION\n", "DISK PACK IS NOT LOADED, DPM HAS NO STATE\n"}, {"DiskManager : "}},
        {"state all verbose", 0,
         {"SYSTEM DRIVE PACK INFORMATION\n", "DISK MANAGER INFORMATION\n-----", "DiskManager : \n",
          "DISK PACK MANAGER INFORMATION\n", "State output complete\n"},
         {}},
        {"state nothing", -1, {"\nNo matching manager found\npack = SYSTEM DRIVE PACK INFORMATION\n",
                                "scrub = DATA SCRUBBER INFORMATION\n"}, {"State output complete"}},
        {"state rm", 0, {"REGION MANAGER INFORMATION\n--------------------------\n\nRegionManager : \n", "RegionAllocates: "},
         {"DISK PACK MANAGER"}},
        {"state rmdt", -1, {"\nNo matching manager found\n"}, {"RegionManager : "}},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(testsupport::runConsoleLine(c.line, &text), c.result) << c.line;
        for (const char* part : c.present)
            EXPECT_NE(text.find(part), std::string::npos) << c.line << " lacks " << part << "\n" << text;
        for (const char* part : c.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << c.line << " has " << part << "\n" << text;
    }
}

// The help lines name the words each command knows.
TEST(StateCommandTest, HelpNamesTheManagerWords)
{
    std::string state, perf;
    for (const ConsoleCommand* c : ConsoleCommandRegistry()) {
        if (c->Word() == "state")
            state = c->Help();
        if (c->Word() == "perf")
            perf = c->Help();
    }
    EXPECT_EQ(state, "Displays the internal state for the specified manager class (state list, state all, or state "
                     "pack|dm|dpm|rm|cm|catm|hrm|j1|hlbat|lm|defrag|spmm|cal|scrub [verbose])");
    EXPECT_EQ(perf.rfind("Displays the performance results for the specified manager class (perf list, perf all, or "
                         "perf deadlockWatchdog|watchdog|hrm|",
                         0),
              0u)
        << perf;
    EXPECT_NE(perf.find("|lundel|dud|ham [-r|-s])"), std::string::npos) << perf;
}

} // namespace
