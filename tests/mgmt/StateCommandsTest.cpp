// The "state" console command's frame: usage, list, selection and the
// closing lines around the dumps of the managers it reaches.

#include "mgmt/StateCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ConsoleText.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"

namespace {

// The rows run in order in one process and load no disk pack, so the "not loaded" answers of the
// perf and pack manager rows hold only while the test program has none loaded. A result of -1 goes
// with a missing or unknown key and with perf lacking a pack; a listing or a dump gives 0.
TEST(StateCommandTest, SelectsDumpsByTheirKeys)
{
    struct Case
    {
        const char* line;
        int result;
        // Each part is searched for by itself, anywhere in the output, so the order of the parts
        // is not checked. A part that spans lines does fix their order and what stands between
        // them, which is why a title is given together with its underline.
        std::vector<const char*> present;
        // These texts show that a key selected nothing else. If "state rmdt" also dumped the
        // region manager, its present text would still be found, and "RegionManager : " here is
        // what fails the row.
        std::vector<const char*> absent;
    };
    // The listing row excludes "-----" because dumps underline their titles and the listing has
    // bare "key = title" lines. An unknown key gets the refusal followed by that same listing, but
    // not the closing line of a dump. A word after "list" changes nothing.
    const Case cases[] = {
        {"state", -1, {"You must specify the manager to dump, or \"all\" for all managers\n\t or use \"list\""}, {}},
        {"state list", 0,
         {"pack = SYSTEM DRIVE PACK INFORMATION\ndm = DISK MANAGER INFORMATION\n"
          "dpm = DISK PACK MANAGER INFORMATION\ndud = DISK UTILIZATION MANAGER INFORMATION\n"
          "rm = REGION MANAGER INFORMATION\nzm = ZONE MANAGER INFORMATION\nz0it = ZONE 0 INFORMATION TABLE\n"
          "cm = CLUSTER MANAGER INFORMATION\ncatm = CAT MANAGER INFORMATION\n"
          "defrag = DEFRAGMENTER INFORMATION\nj1 = J1 MANAGER INFORMATION\n"
          "hlbat = HOST LBA CACHE TRACKER INFORMATION\nzmdt = ZONE METADATA TRACKER INFORMATION\n"
          "rmdt = REGION METADATA TRACKER INFORMATION\ndlbat = DISK LBA CACHE TRACKER INFORMATION\n"
          "j2 = J2 MANAGER INFORMATION\nerror = ERROR POLICY MANAGER INFORMATION\n"
          "hrm = HOST REQUEST MANAGER INFORMATION\nlocks = LockObject INFORMATION\n"
          "sched = Background scheduler INFORMATION\nmem = General memory usage INFORMATION\n"
          "lm = LAYOUT MANAGER INFORMATION\nham = HOST ACCESS MANAGER INFORMATION\n"
          "spmm = SYSTEM POLICY MANAGER INFORMATION\n"
          "cal = CALENDAR SERVER INFORMATION\n"
          "scrub = DATA SCRUBBER INFORMATION\ncs = CLUSTER SCAVENGER INFORMATION\n\n"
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
        // "rm" and "zm" are whole words: "rmdt" and "zmdt" are the caches alone.
        {"state rmdt", 0, {"REGION METADATA TRACKER INFORMATION\n-----"}, {"RegionManager : ", "REGION MANAGER"}},
        {"state zmdt", 0, {"ZONE METADATA TRACKER INFORMATION\n-----"}, {"ZONE MANAGER"}},
        {"state zm", 0, {"ZONE MANAGER INFORMATION\n-----"}, {"ZONE METADATA"}},
        {"state rmx", -1, {"\nNo matching manager found\n"}, {"RegionManager : "}},
        {"state defragx", -1, {"\nNo matching manager found\n"}, {"DEFRAGMENTER INFORMATION\n-"}},
        {"state mem", 0,
         {"Memory Usage INFORMATION\n------------------------\nObject usage available in DEBUG builds only\n\n"
          "RTP HEAP STATS\n\nNumber free bytes =  ",
          "\nCRO ObjectPool\nObjectPool Info: mPoolEntries: ", "\nWriteCATEntries ObjectPool\nObjectPool Info: "},
         {}},
        {"state locks", 0, {"LockObject INFORMATION\n----------------------\n", "State output complete"}, {}},
        {"state cs", 0,
         {"CLUSTER SCAVENGER INFORMATION\n-----------------------------\n", "These are the diags for the ClusterScavenger"},
         {"paused"}},
        {"state ham verbose", 0, {"HOST ACCESS MANAGER INFORMATION\n", "HAM cache\n"}, {}},
        {"state list extra", 0, {"Available state listing complete\n"}, {"-----"}},
        {"perf list", -1, {"No disk pack loaded.\n"}, {"perf info", "You must"}},
        {"perf", -1, {"No disk pack loaded.\n"}, {"You must"}},
    };
    for (const Case& c : cases) {
        // A fresh string for each row, so what one command printed can neither satisfy nor break
        // the checks of the next.
        std::string text;
        // The checks do not stop the test: a wrong row is reported with its console line and the
        // later rows still run.
        EXPECT_EQ(testsupport::runConsoleLine(c.line, &text), c.result) << c.line;
        // A failure prints the whole output after the part that is lacking, since a changed space
        // or newline inside a part is enough to miss it.
        for (const char* part : c.present)
            EXPECT_NE(text.find(part), std::string::npos) << c.line << " lacks " << part << "\n" << text;
        for (const char* part : c.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << c.line << " has " << part << "\n" << text;
    }
}

} // namespace
