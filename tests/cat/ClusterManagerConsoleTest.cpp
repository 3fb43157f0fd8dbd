// The cluster manager's console words and the console frames that reach it
// ("state cm", "perf", "metacheck"), as far as they answer without a pack.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ConsoleText.h"
#include "util/ConsoleCommand.h"

namespace {

struct ConsoleCase
{
    const char* line;
    int result;
    std::vector<const char*> present;
    std::vector<const char*> absent;
};

void runCases(const std::vector<ConsoleCase>& cases)
{
    for (const ConsoleCase& c : cases) {
        std::string text;
        testsupport::ConsoleCapture console;
        EXPECT_EQ(testsupport::runConsoleLine(c.line, &text), c.result) << c.line;
        text += console.text();
        for (const char* part : c.present)
            EXPECT_NE(text.find(part), std::string::npos) << c.line << " lacks " << part << "\n" << text;
        for (const char* part : c.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << c.line << " has " << part << "\n" << text;
    }
}

TEST(ClusterManagerConsoleTest, EachWordIsRegisteredOnce)
{
    for (const char* word : {"allocclusters", "cmparse", "cmFragment", "addRun", "getBitmapLocation",
                             "getClusterState", "clearClusterState", "addCMZone", "metacheck", "perf", "state"}) {
        const auto& registry = ConsoleCommandRegistry();
        const auto n = std::count_if(registry.begin(), registry.end(),
                                     [&](const ConsoleCommand* c) { return c->Word() == word; });
        EXPECT_EQ(n, 1) << word;
    }
}

// Bad words are refused with the usage line and -1 before anything is
// looked at; with no pack the rest says so or finds nothing.
TEST(ClusterManagerConsoleTest, RefusesBadInputWithItsUsage)
{
    const char* stateUsage = "getClusterStateCommand called with invalid parameters ...\n"
                             "valid syntax: ovu getClusterState zone cluster [count]\n";
    const char* clearUsage = "clearClusterStateCommand called with invalid parameters ...\n"
                             "valid syntax: ovu setClusterState <zone> <cluster>\n";
    const char* runUsage = "Usage: addRun <ZoneNumber> <first Cluster> <last Cluster>\n";
    runCases({
        {"getClusterState", -1, {stateUsage}, {}},
        {"getClusterState 7", -1, {stateUsage}, {}},
        {"getClusterState 7 1 2 3", -1, {stateUsage}, {}},
        {"getClusterState 7 x1", -1, {stateUsage}, {}},
        {"getClusterState 7 0", 0, {"Invalid zone or cluster number value ignored: 7\n"}, {"Zone 7 cluster"}},
        {"getClusterState 0x7 80641", 0, {"Invalid zone or cluster number value ignored: 0x7\n"}, {}},
        {"getClusterState 7 1 0", 0, {}, {"Zone 7", "Unable"}},
        // No zone is ours while no zone bitmap is held: the failed call is shown and ends the list.
        {"getClusterState 5 1 3", 0,
         {"Unable to get the state of zone 5 cluster 1: StatusCode::CM_InvalidZoneNumber\n"}, {"cluster 2"}},
        {"getBitmapLocation", -1,
         {"getBitmapLocationCommand called with invalid parameters ...\nvalid syntax: ovu getBitmapLocation zone\n"},
         {}},
        {"getBitmapLocation 32000", 0, {"Unable to get cluster bitmap location: StatusCode::InvalidZoneNumber\n"}, {}},
        {"cmFragment", -1, {"Missing run length\n"}, {"Setting"}},
        {"cmFragment 0", -1, {"Missing run length\n"}, {"Setting"}},
        {"cmFragment 4 4", -1, {"Missing run length\n"}, {"Setting"}},
        {"cmFragment 4294967296", -1, {"Missing run length\n"}, {"Setting"}},
        {"allocclusters", -1, {"allocclusters <amount> [GiB]\n"}, {"Request"}},
        {"allocclusters 0", -1, {"You must specify more than zero clusters to allocate\n"}, {"Request"}},
        {"allocclusters 1 MiB", -1, {"Invalid last parameter - must be blank or 'GiB'\n"}, {"Request"}},
        {"allocclusters 4294967296", -1, {"allocclusters <amount> [GiB]\n"}, {"Request"}},
        {"allocclusters 16384 GiB", -1, {"allocclusters <amount> [GiB]\n"}, {"Request"}},
        {"addRun 5 1", -1, {runUsage}, {"Adding"}},
        {"addRun 5 9 2", -1, {runUsage}, {"Adding"}},
        {"addRun 5 1 99999999", -1, {runUsage}, {"Adding"}},
        {"clearClusterState 5", -1, {clearUsage}, {}},
        {"clearClusterState 5 0", 0, {"Invalid zone or cluster number value ignored: 5\n"}, {"no longer"}},
        {"clearClusterState 5 80641", 0, {"Invalid zone or cluster number value ignored: 5\n"}, {"no longer"}},
        {"clearClusterState 5 1", -1, {clearUsage}, {"no longer"}},  // no zone has a bitmap here
    });
}

TEST(ClusterManagerConsoleTest, FramesWithoutAPack)
{
    const char* metaUsage = "Usage:\nmetacheck int|ext [module] [verbose]\n";
    runCases({
        {"state cm", 0,
         {"CLUSTER MANAGER INFORMATION\n---------------------------\n",
          "ClusterManager state unavailable - DiskPack not loaded\n"},
         {"Count of ClusterRuns"}},
        {"state list", 0, {"cm = CLUSTER MANAGER INFORMATION\n"}, {}},
        {"perf cm", -1, {"No disk pack loaded.\n"}, {"ClusterManager Perf info"}},
        {"perf", -1, {"No disk pack loaded.\n"}, {"You must specify"}},
        {"metacheck", -1, {metaUsage}, {}},
        {"metacheck fast", -1, {metaUsage}, {}},
        {"metacheck ext hlbat", -1, {metaUsage}, {}},
        {"metacheck int zm extra", -1, {metaUsage}, {}},
        {"metacheck int zm verbose extra", -1, {metaUsage}, {}},
        {"metacheck ext cm", 0, {"Running external metacheck on module cm only\n", "No disk pack loaded.\n",
                                 "All checks passed.\n"},
         {}},
        {"metacheck int verbosely", 0, {"No disk pack loaded.\n", "All checks passed.\n"}, {"module"}},
    });
}

} // namespace
