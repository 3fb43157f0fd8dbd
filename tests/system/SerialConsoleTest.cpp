/*
 * Feeds whole input streams to RunSerialConsole and checks which command lines reach a registered
 * handler and what is written back. Each test registers zz_console through a local object, and the
 * handler appends its arguments to g_lines, which the tests share and therefore clear before each
 * run.
 */
#include "system/SerialConsole.h"

#include "util/ConsoleCommand.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_lines;

int recordLine(int argc, char** argv, std::ostream& out)
{
    std::string joined;
    // Joining starts at 1 because argv[0] is the command name: "zz_console two three" is recorded
    // as "two three".
    for (int i = 1; i < argc; ++i)
        joined += (i > 1 ? " " : "") + std::string(argv[i]);
    g_lines.push_back(joined);
    return 0;
}

TEST(SerialConsoleTest, RunsEveryLineUntilTheEndOfInput)
{
    ConsoleCommand cmd("zz_console", "test", recordLine);
    g_lines.clear();
    // The last line has no line end and still runs.
    std::istringstream in("zz_console one\n\n   \nzz_console two three\r\nzz_console last");
    std::ostringstream out;
    RunSerialConsole(in, out);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"one", "two three", "last"}));
}

TEST(SerialConsoleTest, OverLongLinesAreRefusedAndTheNextLineRuns)
{
    ConsoleCommand cmd("zz_console", "test", recordLine);
    g_lines.clear();
    const std::string refusal = "Command line too long (at most 1024 characters): not executed\n";
    for (size_t extra : {1u, 2u, 5000u, 100000u}) {
        SCOPED_TRACE(extra);
        g_lines.clear();
        // The command name and its space take 11 characters, so the line is MaxLineLength + extra
        // long. With a limit of 1024, an extra of 1 gives 1025, the shortest line that is refused.
        const std::string huge = "zz_console " + std::string(ConsoleCommand::MaxLineLength - 11 + extra, 'x');
        std::istringstream in(huge + "\nzz_console after\n");
        std::ostringstream out;
        RunSerialConsole(in, out);
        EXPECT_EQ(g_lines, (std::vector<std::string>{"after"}));
        EXPECT_EQ(out.str().substr(0, refusal.size()), refusal);
    }

    // Exactly the longest line, with or without a carriage return, runs.
    for (const char* end : {"\n", "\r\n"}) {
        g_lines.clear();
        const std::string longest = "zz_console " + std::string(ConsoleCommand::MaxLineLength - 11, 'y');
        std::istringstream in(longest + end);
        std::ostringstream out;
        RunSerialConsole(in, out);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].size(), ConsoleCommand::MaxLineLength - 11);
    }
}

} // namespace
