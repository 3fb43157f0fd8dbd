/*
 * Writes to traces both directly and through the console commands, then compares the text they
 * kept and the text the commands printed. A trace passes output on only when its own state and the
 * process-wide switch are both on, and the tests vary the two separately. gtest builds a new
 * fixture for each test, so the states of its four traces start afresh, while the global switch
 * and the process's own traces carry over and have to be put back. Console patterns can reach
 * those other traces too, so the tests use group names of their own.
 */
#include "util/Trace.h"

#include "util/ConsoleCommand.h"
#include "support/ConsoleText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::lines;

// Runs one console line; `output` gets what the command wrote.
int run(const std::string& line, std::string& output) { return testsupport::runConsoleLine(line, &output); }

// A trace whose complete lines land in a string instead of on the console.
class CapturedTrace : public Trace {
public:
    CapturedTrace(const char* group, const char* name, const char* type, bool on)
        : Trace(group, name, type, on)
    {
    }
    // The base class asks for its target through this virtual, so finished lines reach m_sink
    // while an unfinished one stays in the line buffer of Trace.
    std::ostream& getOutputStream() override { return m_sink; }
    std::string text() const { return m_sink.str(); }
    void reset() { m_sink.str(std::string()); }

private:
    std::ostringstream m_sink;
};

// "2026-12-15,17:45:34.07: ": the date, the time and its hundredths.
// Counts how often it is formatted.
struct Counted {
    // A pointer, so that the count can rise through the const reference that operator<< takes and
    // outlives the temporary.
    int* calls;
};
std::ostream& operator<<(std::ostream& o, const Counted& c)
{
    ++*c.calls;
    return o << "x";
}

// The stamp is 24 characters long: 10 for the date, 1 comma, 8 for the time, 3 for the dot and
// hundredths, 2 for the colon and space. The tests drop it with substr(24), so a change of format
// has to change that number as well.
const char* const kStamp = "^[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}: ";

// Traces of groups no module uses, so that the process's own traces stay out
// of the way; the global switch is back on after every test.
class TraceTest : public ::testing::Test {
protected:
    void TearDown() override { Trace::SetEnabled(true); }

    // Only flowA starts switched off. The groups ttzone and TTZone differ in case alone, which
    // separates the case-blind sorting from the case-sensitive pattern match.
    CapturedTrace flowA{"ttdm", "vrbl", "tflow", false};
    CapturedTrace readA{"ttdm", "vrbm", "tread", true};
    CapturedTrace flowB{"ttzone", "error", "tflow", true};
    CapturedTrace dataB{"TTZone", "info", "tdata", true};
};

TEST_F(TraceTest, LinesCarryOneStampEach)
{
    readA << "first " << 1 << " part";
    EXPECT_EQ(readA.text(), "") << "a line without its end stays in the line buffer";
    readA << " and the rest" << std::endl;
    readA << "second line\n";

    const auto out = lines(readA.text());
    // ASSERT rather than EXPECT, because out[0] and out[1] are read below and must exist.
    ASSERT_EQ(out.size(), 2u);
    for (const std::string& l : out)
        EXPECT_THAT(l, ::testing::ContainsRegex(kStamp));
    EXPECT_EQ(out[0].substr(24), "first 1 part and the rest");
    EXPECT_EQ(out[1].substr(24), "second line");
}

TEST_F(TraceTest, OffTraceRefusesBeforeFormatting)
{
    int formatted = 0;
    EXPECT_FALSE(flowA.IsTracing());
    // The refusal has to come before the argument's own operator<< runs; otherwise the counter
    // would rise although no text came out.
    flowA << Counted{&formatted} << std::string("y") << '\n';
    tracef(flowA, "%s\n", "never");
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(flowA.text(), "");

    flowA.SetTracing(true);
    flowA << Counted{&formatted} << std::string("y") << '\n';
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(lines(flowA.text()).size(), 1u);
    EXPECT_EQ(lines(flowA.text())[0].substr(24), "xy");
}

TEST_F(TraceTest, GlobalSwitchSilencesWithoutChangingStates)
{
    Trace::SetEnabled(false);
    readA << "dropped" << std::endl;
    tracef(flowB, "dropped %d\n", 2);
    // IsTracing gives the trace's own state and ignores the global switch, so it stays true here
    // while output is dropped.
    EXPECT_TRUE(readA.IsTracing());
    EXPECT_FALSE(flowA.IsTracing());
    EXPECT_EQ(readA.text() + flowB.text(), "");

    Trace::SetEnabled(true);
    readA << "kept" << std::endl;
    flowA << "still off" << std::endl;
    ASSERT_EQ(lines(readA.text()).size(), 1u);
    EXPECT_EQ(lines(readA.text())[0].substr(24), "kept");
    EXPECT_EQ(flowA.text(), "");
}

TEST_F(TraceTest, TracefCutsAt4095Characters)
{
    // With its newline the text is 5001 characters. The cut keeps the first 4095, all of them
    // letters, so the newline is lost and the line stays pending.
    const std::string longText(5000, 'a');
    tracef(readA, "%s\n", longText.c_str());
    readA << std::endl;  // the cut text has no line end of its own
    const auto out = lines(readA.text());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(24), std::string(4095, 'a'));

    // Without emptying the sink, index 0 below would still be the long line.
    readA.reset();
    tracef(readA, "%d-%s\n", 7, "x");
    EXPECT_EQ(lines(readA.text())[0].substr(24), "7-x");
}

TEST_F(TraceTest, TracingCommand)
{
    struct Case {
        const char* line;
        int rc;
        const char* output;
        bool enabledAfter;
    };
    // The rows depend on their order, as each starts from the switch the row before left. "onward"
    // and "offish" count as on and off, so the beginning of the word decides. The two failing rows
    // leave the switch off, as "offish" set it.
    const Case cases[] = {
        {"tracing", 0, "Debug tracing is globally enabled\n", true},
        {"tracing off", 0, "Debug tracing is now globally disabled\n", false},
        {"tracing", 0, "Debug tracing is globally disabled\n", false},
        {"tracing onward", 0, "Debug tracing is now globally enabled\n", true},
        {"tracing offish", 0, "Debug tracing is now globally disabled\n", false},
        {"tracing maybe", -1, "Unknown parameter maybe\n", false},
        {"tracing on now", -1, "Too many parameters\n", false},
        {"tracing on", 0, "Debug tracing is now globally enabled\n", true},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.line, out), c.rc) << c.line;
        EXPECT_EQ(out, c.output) << c.line;
        EXPECT_EQ(Trace::IsEnabled(), c.enabledAfter) << c.line;
    }
}

TEST_F(TraceTest, TracingOffSilencesEveryTrace)
{
    std::string out;
    ASSERT_EQ(run("tracing off", out), 0);
    readA << "a" << std::endl;
    flowB << "b" << std::endl;
    dataB << "c" << std::endl;
    EXPECT_EQ(readA.text() + flowB.text() + dataB.text(), "");
}

TEST_F(TraceTest, TraceCommandSwitchesMatchingTraces)
{
    // The same string serves several commands, and each comparison expects the latest command's
    // text alone.
    std::string out;
    // An empty field matches anything, so this pattern selects by group only.
    EXPECT_EQ(run("trace ttdm:: off", out), 0);
    EXPECT_EQ(out, "ttdm:vrbl:tflow is disabled\nttdm:vrbm:tread is disabled\n");
    EXPECT_FALSE(readA.IsTracing());

    // flowB was on already and is still reported: the command prints the resulting state of each
    // match, not just the changes.
    EXPECT_EQ(run("trace ::tflow onward", out), 0);
    EXPECT_EQ(out, "ttdm:vrbl:tflow is enabled\nttzone:error:tflow is enabled\n");
    EXPECT_TRUE(flowA.IsTracing());

    EXPECT_EQ(run("trace ttdm:vrbl: toggle", out), 0);
    EXPECT_EQ(out, "ttdm:vrbl:tflow is disabled\n");
    EXPECT_EQ(run("trace ttdm:vrbl: toggle", out), 0);
    EXPECT_EQ(out, "ttdm:vrbl:tflow is enabled\n");

    // Reporting only: the states stay as they are.
    EXPECT_EQ(run("trace ttzone:error:tflow", out), 0);
    EXPECT_EQ(out, "ttzone:error:tflow is enabled\n");
}

TEST_F(TraceTest, TraceCommandToggleAllRestoresOnSecondRun)
{
    std::string first, second;
    // All three fields are empty, so the process's own traces flip as well, coutTrace among them.
    // The second run is needed to put those back for later tests.
    EXPECT_EQ(run("trace :: toggle", first), 0);
    EXPECT_FALSE(readA.IsTracing());
    EXPECT_TRUE(flowA.IsTracing());
    EXPECT_NE(first.find("ttdm:vrbl:tflow is enabled\n"), std::string::npos);
    EXPECT_NE(first.find("std:cout:data is disabled\n"), std::string::npos);
    EXPECT_EQ(run("trace :: toggle", second), 0);
    EXPECT_TRUE(readA.IsTracing());
    EXPECT_FALSE(flowA.IsTracing());
    EXPECT_TRUE(coutTrace.IsTracing());
    EXPECT_EQ(lines(first).size(), lines(second).size());
}

TEST_F(TraceTest, TraceCommandErrors)
{
    const std::string usage = "Too many or too few parameters\ntrace list - list all traces\n"
                              "trace <GroupName:TraceName:TraceType> on|off|toggle\n";
    const std::string colon = "Missing colon, use format GroupName:TraceName:TraceType (where the "
                              "colons are required even if a given field is empty)\n";
    struct Case {
        const char* line;
        std::string output;
    };
    // The rows show which complaint wins. A wrong word count comes before the colon check, and
    // "ttdm:vrbl on" fails for its single colon although its action is valid. "DM" does not find
    // ttdm, so a field must match as a whole.
    const Case cases[] = {
        {"trace", usage},
        {"trace ttdm:: on now", usage},
        {"trace ttdm:vrbl", colon},
        {"trace ttdm:vrbl on", colon},
        {"trace DM:: on", "No matching streams found\n"},
        {"trace TTDM:: on", "No matching streams found\n"},
        {"trace ttdm:vrbl:tflow:more", "No matching streams found\n"},
        {"trace ttdm:: x", "Unknown parameter x\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.line, out), -1) << c.line;
        EXPECT_EQ(out, c.output) << c.line;
    }
    // Neither the case-sensitive miss nor the bad action changed anything.
    EXPECT_FALSE(flowA.IsTracing());
    EXPECT_TRUE(readA.IsTracing());
}

TEST_F(TraceTest, TypeFieldTakesTheRestOfThePattern)
{
    // The pattern splits at its first two colons only: group "ttodd", name "n", and "c:d" left
    // whole as the type.
    CapturedTrace odd("ttodd", "n", "c:d", true);
    std::string out;
    EXPECT_EQ(run("trace ttodd:n:c:d off", out), 0);
    EXPECT_EQ(out, "ttodd:n:c:d is disabled\n");
    EXPECT_FALSE(odd.IsTracing());
}

TEST_F(TraceTest, ListingSortsGroupsCaseInsensitively)
{
    std::string listed, viaTrace;
    EXPECT_EQ(run("listTraces", listed), 0);
    // "listing" is taken as "list", and it has no colon, so it must be recognised before the
    // pattern check.
    EXPECT_EQ(run("trace listing", viaTrace), 0);
    // Within a group the order after a sort is not fixed.
    auto sortedLines = [](const std::string& text) {
        auto l = lines(text);
        std::sort(l.begin(), l.end());
        return l;
    };
    EXPECT_EQ(sortedLines(listed), sortedLines(viaTrace));

    const auto out = lines(listed);
    // Two heading lines, the fixture's four traces and the closing line make 7; the process's own
    // traces may add more.
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ(out[0], "Debug tracing is globally enabled");
    EXPECT_EQ(out[1], "Traces defined:");
    EXPECT_EQ(out.back(), "End of Traces list");
    std::vector<std::string> groups;
    // Starts after the two headings and stops before the closing line.
    for (size_t i = 2; i + 1 < out.size(); ++i) {
        const std::string& l = out[i];
        ASSERT_THAT(l, ::testing::MatchesRegex("[^:]*:[^:]*:.* is (enabled|disabled)"));
        std::string g = l.substr(0, l.find(':'));
        for (char& ch : g)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        groups.push_back(g);
    }
    // Equal neighbours count as sorted, so ttzone and TTZone may come in either order.
    EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
    EXPECT_NE(listed.find("TTZone:info:tdata is enabled\n"), std::string::npos);
    EXPECT_NE(listed.find("ttdm:vrbl:tflow is disabled\n"), std::string::npos);

    // The walk of "trace" follows the sorted order.
    std::string walked;
    EXPECT_EQ(run("trace ::tflow", walked), 0);
    EXPECT_EQ(walked, "ttdm:vrbl:tflow is disabled\nttzone:error:tflow is enabled\n");
}

TEST_F(TraceTest, ComparerLooksAtGroupOnly)
{
    // Sorting needs a strict ordering: for equal groups the comparer must say false both ways
    // round, or std::sort has undefined behaviour.
    TraceComparer less;
    EXPECT_TRUE(less(&readA, &flowB));     // ttdm < ttzone
    EXPECT_FALSE(less(&flowB, &dataB));    // ttzone == TTZone
    EXPECT_FALSE(less(&dataB, &flowB));
    EXPECT_FALSE(less(&flowA, &readA));    // same group, names not compared
}

TEST_F(TraceTest, CommandsAreRegisteredWithTheirHelp)
{
    struct Case {
        const char* word;
        const char* help;
    };
    const Case cases[] = {
        {"listTraces", "Lists all registered debug traces"},
        {"trace", "Displays/sets status of individual/group traces.\n                  For an "
                  "individual stream use the form \"group:name:type\""},
        {"tracing", "Displays/sets status of debug tracing globally"},
    };
    for (const Case& c : cases) {
        const ConsoleCommand* found = nullptr;
        for (const ConsoleCommand* cmd : ConsoleCommandRegistry())
            if (cmd->Word() == c.word)
                found = cmd;
        // Ends the test when the word is not registered, since found is dereferenced next.
        ASSERT_NE(found, nullptr) << c.word;
        EXPECT_EQ(found->Help(), c.help);
    }
}

TEST_F(TraceTest, DestroyedTraceLeavesTheRegistry)
{
    std::string out;
    {
        CapturedTrace temp("tttemp", "a", "b", false);
        EXPECT_EQ(run("trace tttemp::", out), 0);
        temp << "partial";
    }
    // The pattern that returned 0 inside the block now fails, because no trace of group tttemp is
    // left to match.
    EXPECT_EQ(run("trace tttemp::", out), -1);
}

// Whole lines from several tasks never mix, whatever the switching does.
TEST_F(TraceTest, ConcurrentWritersKeepLinesWhole)
{
    // Writers 0 and 2 use tracef, 1 and 3 use operator<<. The pattern below allows one digit for
    // the writer, so more than ten would need it changed.
    constexpr int kWriters = 4;
    constexpr int kLines = 300;
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        while (!stop.load()) {
            readA.SetTracing(!readA.IsTracing());
            std::this_thread::yield();
        }
        readA.SetTracing(true);
    });
    std::vector<std::thread> writers;
    // w is copied into each lambda because the loop goes on changing it while the threads run.
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) {
                // One insertion per line: lines of several insertions may
                // interleave at insertion boundaries.
                if (w % 2 == 0) {
                    tracef(readA, "writer %d line %d end\n", w, i);
                } else if (Trace::IsEnabled() && readA.IsTracing()) {
                    const std::string line =
                        "writer " + std::to_string(w) + " line " + std::to_string(i) + " end\n";
                    readA << line;
                }
            }
        });
    for (std::thread& t : writers)
        t.join();
    // Stopped only after the writers are joined, so the switching lasts as long as the writing.
    // Joining the toggler too leaves no other thread at work on readA when its text is read.
    stop = true;
    toggler.join();

    // Anchored at both ends, so a line with another writer's text inside it fails. How many lines
    // arrive depends on the toggling, so no count is checked.
    const std::string whole = std::string(kStamp) + "writer [0-9] line [0-9]+ end$";
    for (const std::string& l : lines(readA.text()))
        EXPECT_THAT(l, ::testing::ContainsRegex(whole));
}

} // namespace
