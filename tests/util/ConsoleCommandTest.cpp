/*
 * Tests the console command registry: how commands are listed and searched, how a line is split
 * into words, and how the matching handler is run and logged. Commands register themselves on
 * construction and leave on destruction, so the tests create them as locals next to whatever is
 * already linked in. runLine() goes through the line splitter, run() hands over ready words, and
 * both leave the output in m_out. Handlers report back through two globals, and the fixture swaps
 * in its own event log and debug file and puts the old ones back afterwards.
 */
#include "util/ConsoleCommand.h"

#include "pack/EventLogManager.h"
#include "system/SystemManager.h"
#include "util/DebugStream.h"
#include "support/ConsoleText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::hasShape;
using testsupport::lines;

// What the last run of the recording handler saw.
std::vector<std::string> g_seenArgs;
// Returned by recordingHandler, so a test can check that a handler's result reaches the caller
// unchanged.
int g_handlerResult = 0;

int recordingHandler(int argc, char** argv, std::ostream& out)
{
    // Copies the words into strings, because the argv pointers may not outlive the call. The
    // command word itself is the first entry.
    g_seenArgs.assign(argv, argv + argc);
    out << "ran\n";
    return g_handlerResult;
}

// Registers a command of its own on first use, as a function-local static does.
int registeringHandler(int, char**, std::ostream& out)
{
    // Built on the first call and kept until the process ends, so "zz_late" can still be in the
    // registry when later tests run. Listings are therefore compared with the live registry, not
    // with a fixed text.
    static ConsoleCommand late("zz_late", "registered by a running handler", recordingHandler);
    out << "registered\n";
    return 0;
}

// Differs from secondHandler only in its output, which shows which of two commands with the same
// word was run.
int firstHandler(int, char**, std::ostream& out)
{
    out << "first\n";
    return 0;
}

int secondHandler(int, char**, std::ostream& out)
{
    out << "second\n";
    return 0;
}

std::string lowered(std::string s)
{
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which a plain char can hold.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The word of a listing line: everything before the first " : ".
std::string wordOf(const std::string& line)
{
    // A line without the separator comes back whole, since substr() takes npos as "to the end".
    return line.substr(0, line.find(" : "));
}

// Runs with a log of its own on the system manager, and the debug file caught,
// so that postings and the empty-command message can be read back.
class ConsoleCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The system manager is a singleton shared with other tests, so the fields changed here
        // are saved first or set to a known value.
        m_sm = SystemManager::GetInstance();
        m_savedLog = m_sm->pEventLog;
        m_sm->pEventLog = &m_log;
        m_sm->inStandby = false;
        m_savedDbg = dbgStream;
        m_dbg = std::tmpfile();
        ASSERT_NE(m_dbg, nullptr);
        dbgStream = m_dbg;
        // These globals outlive a test, so words left by an earlier one could otherwise satisfy a
        // check.
        g_seenArgs.clear();
        g_handlerResult = 0;
    }

    void TearDown() override
    {
        // The manager must stop pointing at m_log before the fixture, and the log with it, is
        // destroyed. In the same way dbgStream is put back before its file is closed.
        m_sm->pEventLog = m_savedLog;
        m_sm->inStandby = false;
        dbgStream = m_savedDbg;
        std::fclose(m_dbg);
    }

    std::string dbgText()
    {
        // The file was last written to, and C requires a flush or a reposition before the same
        // stream may be read. Rewinding also means the text holds everything written since SetUp.
        std::fflush(m_dbg);
        std::rewind(m_dbg);
        std::string text;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), m_dbg)) > 0)
            text.append(buffer, n);
        return text;
    }

    std::vector<std::string> postedTexts() const
    {
        std::vector<std::string> texts;
        // Reads m_log itself, not the manager's pointer, so it also works while a test has set
        // that pointer to null.
        for (const EventLogManager::Record& r : m_log.PendingRecords())
            texts.emplace_back(r.text);
        return texts;
    }

    int runLine(const char* line)
    {
        // Empties the stream first, so m_out holds the output of the latest run alone.
        m_out.str("");
        return ConsoleCommand::ExecuteCommandLine(line, m_out);
    }

    int run(std::vector<std::string> words)
    {
        // The pointers lead into words, which is taken by value to give the handler writable
        // characters. The closing null follows the convention of main() and is not counted in
        // argc.
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        m_out.str("");
        return ConsoleCommand::ExecuteCommand(static_cast<int>(words.size()), argv.data(), m_out);
    }

    // Output after the announcement line.
    std::string body() const
    {
        // The announcement carries the current time, so tests that compare exact text look at what
        // follows it. Output without a newline gives an empty body.
        const std::string text = m_out.str();
        size_t nl = text.find('\n');
        return nl == std::string::npos ? std::string() : text.substr(nl + 1);
    }

    SystemManager* m_sm = nullptr;
    EventLogManager* m_savedLog = nullptr;
    // GoogleTest builds a new fixture object for each test, so each one starts with a log of its
    // own.
    EventLogManager m_log;
    FILE* m_savedDbg = nullptr;
    FILE* m_dbg = nullptr;
    std::ostringstream m_out;
};

TEST_F(ConsoleCommandTest, RegistryIsSortedCaseInsensitivelyAtEveryRegistration)
{
    // Created out of order on purpose: alpha has to be placed before Zeta, and Beta between the
    // two.
    auto zeta = std::make_unique<ConsoleCommand>("Zeta", "last", recordingHandler);
    auto alpha = std::make_unique<ConsoleCommand>("alpha", "first", recordingHandler);
    auto beta = std::make_unique<ConsoleCommand>("Beta", "middle", recordingHandler);

    std::vector<std::string> words;
    for (const ConsoleCommand* c : ConsoleCommandRegistry())
        words.push_back(c->Word());
    // The registry also holds built-in commands, so the test compares relative positions, not
    // fixed indexes.
    auto pos = [&](const char* w) { return std::find(words.begin(), words.end(), w) - words.begin(); };
    EXPECT_LT(pos("alpha"), pos("Beta"));
    EXPECT_LT(pos("Beta"), pos("Zeta"));

    // Both sides are lowered because plain strcmp() would put "Zeta" before "alpha", as upper-case
    // letters have the smaller codes.
    for (size_t i = 1; i < words.size(); ++i)
        EXPECT_LE(std::strcmp(lowered(words[i - 1]).c_str(), lowered(words[i]).c_str()), 0)
            << words[i - 1] << " before " << words[i];
}

// The listing of every registry entry in order (a help text may span lines).
std::string fullListing(const char* head, const char* tail)
{
    // Builds the expected text from the registry at the time of the call, so commands that other
    // code has linked in are covered too.
    std::string text = std::string(head) + "\n";
    for (const ConsoleCommand* c : ConsoleCommandRegistry()) {
        text += c->Word() + " : ";
        // The guard keeps the unsigned subtraction from wrapping for words over 20 characters. A
        // 4-letter word such as "help" gets 16 blanks.
        if (c->Word().size() < 20)
            text += std::string(20 - c->Word().size(), ' ');
        text += c->Help() + "\n";
    }
    return text + tail + "\n";
}

TEST_F(ConsoleCommandTest, HelpListsEveryCommandInRegistryOrderWhateverItsArguments)
{
    ConsoleCommand zeta("Zeta", "zeta help", recordingHandler);
    ConsoleCommand alpha("alpha", "alpha help", recordingHandler);

    // Extra words after help must neither cause an error nor change the listing.
    for (std::vector<std::string> words : {std::vector<std::string>{"help"},
                                           std::vector<std::string>{"help", "me", "please"}}) {
        ASSERT_EQ(run(words), 0);
        EXPECT_EQ(body(), fullListing("Commands defined:", "End of command list"));
    }
    EXPECT_NE(body().find("help : "), std::string::npos);
    EXPECT_NE(body().find("apropos : "), std::string::npos);
    // The leading newline ties each match to the start of a line. Zeta was registered first, so
    // the order seen here comes from the sorting.
    EXPECT_LT(body().find("\nalpha : "), body().find("\nZeta : "));
}

// The padding puts help text behind 23 characters: 1 + 3 + 19 for "x", and 20 + 3 + 0 for the
// 20-letter word. The 21-letter word gets no padding and pushes its help text one column to the
// right.
TEST_F(ConsoleCommandTest, ListingAlignsHelpTextAfterWordsUpToTwentyCharacters)
{
    struct Case
    {
        const char* word;
        const char* expected;
    };
    const Case cases[] = {
        {"x", "x :                    h1"},
        {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs :  h19"},
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst : h20"},
        {"abcdefghijklmnopqrstu", "abcdefghijklmnopqrstu : h21"},
    };
    std::vector<std::unique_ptr<ConsoleCommand>> cmds;
    for (const Case& c : cases) {
        // The help text carries the word's length, so a failing row is easy to tell from the
        // others.
        std::string help = "h" + std::to_string(std::strlen(c.word));
        cmds.push_back(std::make_unique<ConsoleCommand>(c.word, help.c_str(), recordingHandler));
    }
    std::ostringstream out;
    ConsoleCommand::ListCommands(out);
    std::vector<std::string> listed = lines(out.str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_NE(std::find(listed.begin(), listed.end(), c.expected), listed.end());
    }
}

TEST_F(ConsoleCommandTest, AproposMatchesWordOrHelpTextCaseInsensitively)
{
    // One command matches by its word, one by its help text in mixed case, and one not at all,
    // while the search term is given in upper case.
    ConsoleCommand byWord("zzDumpLockTable", "shows a table", recordingHandler);
    ConsoleCommand byHelp("zzShowThing", "prints every BlOcKeD thing", recordingHandler);
    ConsoleCommand neither("zzOther", "nothing to see", recordingHandler);

    ASSERT_EQ(run({"apropos", "LOCK"}), 0);
    std::vector<std::string> out = lines(body());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.front(), "Commands matching 'LOCK':");
    EXPECT_EQ(out.back(), "End of matching command list");
    std::vector<std::string> words;
    // Skips the heading and the closing line, which are not commands.
    for (size_t i = 1; i + 1 < out.size(); ++i)
        words.push_back(wordOf(out[i]));
    EXPECT_NE(std::find(words.begin(), words.end(), "zzDumpLockTable"), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), "zzShowThing"), words.end());
    EXPECT_EQ(std::find(words.begin(), words.end(), "zzOther"), words.end());
    for (const std::string& line : std::vector<std::string>(out.begin() + 1, out.end() - 1))
        EXPECT_NE(lowered(line).find("lock"), std::string::npos) << line;
    // Listed unchanged, not lowered.
    EXPECT_NE(body().find("zzShowThing : "), std::string::npos);
    EXPECT_NE(body().find("prints every BlOcKeD thing"), std::string::npos);
}

TEST_F(ConsoleCommandTest, AproposWithAnEmptyTermListsEveryCommand)
{
    // The pair of quotes makes an argument without characters. It counts as the one search term,
    // so there is no syntax error, and it is contained in any text.
    ASSERT_EQ(runLine("apropos \"\""), 0);
    EXPECT_EQ(body(), fullListing("Commands matching '':", "End of matching command list"));
}

TEST_F(ConsoleCommandTest, UsageErrorPrintsTheSyntaxLineAndFails)
{
    // Too few and too many arguments are treated alike. The command has been found and announced
    // by then, which is why the syntax line is looked for in body().
    for (const char* line : {"apropos", "apropos two words"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(runLine(line), -1);
        EXPECT_EQ(body(), "Syntax: apropos <search term>\n");
    }
}

TEST_F(ConsoleCommandTest, OnlyTheExactWordIsFound)
{
    ConsoleCommand cmd("zz_exact", "a command", recordingHandler);
    // Covers prefixes, longer words and other letter case. The lookup is case-sensitive although
    // the sorting is not.
    for (const char* word : {"nosuch", "HELP", "Help", "hel", "helpx", "zz_exac", "zz_exact2", "ZZ_EXACT"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(run({word}), -1);
        // Compares the whole output: a word that is not found gets no announcement line, and as
        // checked below nothing is posted.
        EXPECT_EQ(m_out.str(), std::string("Command '") + word + "' not found\n");
    }
    EXPECT_TRUE(g_seenArgs.empty());
    EXPECT_TRUE(postedTexts().empty());
}

TEST_F(ConsoleCommandTest, FoundCommandIsAnnouncedThenRunWithTheSameWords)
{
    ConsoleCommand cmd("zz_echo", "echoes", recordingHandler);
    for (int result : {0, -1, 7}) {
        g_handlerResult = result;
        // "b c" must arrive as one word, since ExecuteCommand() takes words that are already split
        // and does not split them again.
        EXPECT_EQ(run({"zz_echo", "a", "b c"}), result);
        EXPECT_EQ(g_seenArgs, (std::vector<std::string>{"zz_echo", "a", "b c"}));
        const std::string text = m_out.str();
        // The time differs from run to run, so its shape is compared and not its value.
        EXPECT_TRUE(hasShape(text, "Executing command 'zz_echo' @ Aaa Aaa 99 99:99:99 9999\nran\n")) << text;
    }
}

TEST_F(ConsoleCommandTest, CommandLinesArePostedToTheSystemLogExceptTheExemptWords)
{
    struct Case
    {
        const char* word;
        bool posted;
    };
    // The rows show that exemption goes by the beginning of the word and by exact case: "eventzz"
    // is exempt, while "evenzz" and "Eventzz" are posted.
    const Case cases[] = {
        // Words of their own: the real commands of these names may be linked in too.
        {"eventzz", false},      {"eventlogzz", false}, {"lockeddiagszz", false}, {"helpzz", false},
        {"evenzz", true},        {"lockeddiagzz", true}, {"Eventzz", true},        {"helzz", true}, {"zz_posted", true},
    };
    std::vector<std::unique_ptr<ConsoleCommand>> cmds;
    for (const Case& c : cases)
        cmds.push_back(std::make_unique<ConsoleCommand>(c.word, "test", recordingHandler));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Records pile up in m_log over the loop, so each row is judged by the growth in their
        // number.
        const size_t before = postedTexts().size();
        EXPECT_EQ(run({c.word, "one", "two"}), 0);
        EXPECT_EQ(body(), "ran\n");  // announced and run either way
        std::vector<std::string> posted = postedTexts();
        if (c.posted) {
            ASSERT_EQ(posted.size(), before + 1);
            // Each word is followed by a blank in the posted text, the last one too, hence the
            // blank before the closing quote.
            EXPECT_EQ(posted.back(), std::string("OVU: executing command '") + c.word + " one two '");
        } else {
            EXPECT_EQ(posted.size(), before);
        }
    }

    EXPECT_EQ(run({"help"}), 0);
    EXPECT_EQ(run({"apropos", "x"}), 0);
    std::vector<std::string> posted = postedTexts();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), "OVU: executing command 'apropos x '");
}

TEST_F(ConsoleCommandTest, NothingIsPostedInStandbyOrWithoutALog)
{
    ConsoleCommand cmd("zz_quiet", "test", recordingHandler);

    // Standby holds back the posting but not the command, which still runs and prints.
    m_sm->inStandby = true;
    EXPECT_EQ(run({"zz_quiet"}), 0);
    EXPECT_EQ(body(), "ran\n");
    EXPECT_TRUE(postedTexts().empty());

    m_sm->inStandby = false;
    m_sm->pEventLog = nullptr;  // a command line before start-up made the log
    EXPECT_EQ(run({"zz_quiet"}), 0);
    EXPECT_EQ(body(), "ran\n");
    m_sm->pEventLog = &m_log;
    EXPECT_TRUE(postedTexts().empty());
}

TEST_F(ConsoleCommandTest, PostedCommandLineIsCutToTheRecordText)
{
    // The full text would be 32 characters of opening, up to and including the blank after
    // zz_long, plus the 300 of the argument. The cut falls inside the argument, so the closing
    // quote is missing from the record.
    ConsoleCommand cmd("zz_long", "test", recordingHandler);
    const std::string arg(300, 'a');
    EXPECT_EQ(run({"zz_long", arg}), 0);
    std::vector<std::string> posted = postedTexts();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], ("OVU: executing command 'zz_long " + arg).substr(0, EventLogManager::MaxTextLength));
}

TEST_F(ConsoleCommandTest, EmptyCommandGoesToTheDebugFileOnly)
{
    m_out.str("");
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(0, nullptr, m_out), -1);
    // A count of 1 with a null word must be handled like a count of 0, so the message is expected
    // twice in the debug file.
    char* nullWord[] = {nullptr};
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(1, nullWord, m_out), -1);
    EXPECT_EQ(m_out.str(), "");
    EXPECT_EQ(dbgText(), "ConsoleCommand: Command string empty\nConsoleCommand: Command string empty\n");
}

TEST_F(ConsoleCommandTest, EmptyAndBlankLinesRunNothing)
{
    for (const char* line : {"", " ", "   \t  ", "\n", "\r\n", " \r\n"}) {
        // PrintToString() shows tabs and line ends as escapes, which keeps these otherwise
        // invisible lines apart in a failure report.
        SCOPED_TRACE(testing::PrintToString(line));
        EXPECT_EQ(runLine(line), -1);
        EXPECT_EQ(m_out.str(), "");
    }
    EXPECT_EQ(ConsoleCommand::ExecuteCommandLine(nullptr, m_out), -1);
    EXPECT_NE(dbgText().find("ConsoleCommand: Command string empty\n"), std::string::npos);
    EXPECT_TRUE(postedTexts().empty());
}

TEST_F(ConsoleCommandTest, LinesAreSplitIntoBlankSeparatedWordsWithQuotes)
{
    ConsoleCommand cmd("zz_split", "test", recordingHandler);
    struct Case
    {
        const char* line;
        std::vector<std::string> words;
    };
    // Blanks inside quotes belong to the word, and an empty pair of quotes still counts as a word.
    // Unlike in a shell, a quote in the middle ends the word before it, so x"y z" gives two words.
    // A line end is treated as a blank.
    const Case cases[] = {
        {"zz_split", {"zz_split"}},
        {"  zz_split   a\tb  ", {"zz_split", "a", "b"}},
        {"zz_split \"a b\" c", {"zz_split", "a b", "c"}},
        {"zz_split \"\"", {"zz_split", ""}},
        {"zz_split x\"y z\"", {"zz_split", "x", "y z"}},
        {"zz_split a\r\n", {"zz_split", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_seenArgs.clear();
        EXPECT_EQ(runLine(c.line), 0);
        EXPECT_EQ(g_seenArgs, c.words);
    }
}

TEST_F(ConsoleCommandTest, MalformedLinesAreRefusedWithAMessage)
{
    ConsoleCommand cmd("zz_refuse", "test", recordingHandler);
    std::string tooMany = "zz_refuse";
    // Starts at 1 because the command word already counts, which gives 99 words here and 100 after
    // one more is added.
    for (int i = 1; i < ConsoleCommand::MaxWords; ++i)
        tooMany += " w";
    const std::string maxWords = tooMany;  // exactly MaxWords words
    tooMany += " w";

    struct Case
    {
        std::string line;
        const char* message;
    };
    // The last row is 10 + 1024 = 1034 characters long, over the limit of 1024.
    const Case cases[] = {
        {"zz_refuse \"open", "Unterminated quote in command line: not executed\n"},
        {tooMany, "Too many words in command line (100, at most 99): not executed\n"},
        {"zz_refuse " + std::string(ConsoleCommand::MaxLineLength, 'x'),
         "Command line too long (at most 1024 characters): not executed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        EXPECT_EQ(runLine(c.line.c_str()), -1);
        EXPECT_EQ(m_out.str(), c.message);
    }
    // A refusal has to come before anything is run or posted, so no part of a bad line takes
    // effect.
    EXPECT_TRUE(g_seenArgs.empty());
    EXPECT_TRUE(postedTexts().empty());

    EXPECT_EQ(runLine(maxWords.c_str()), 0);
    EXPECT_EQ(g_seenArgs.size(), static_cast<size_t>(ConsoleCommand::MaxWords));

    // The longest accepted line still runs.
    const std::string longest = "zz_refuse " + std::string(ConsoleCommand::MaxLineLength - 10, 'x');
    g_seenArgs.clear();
    // The 10 characters of "zz_refuse " and 1014 of argument make exactly 1024, the largest length
    // allowed.
    EXPECT_EQ(runLine(longest.c_str()), 0);
    ASSERT_EQ(g_seenArgs.size(), 2u);
    EXPECT_EQ(g_seenArgs[1].size(), ConsoleCommand::MaxLineLength - 10);
}

TEST_F(ConsoleCommandTest, DuplicateWordsAreBothListedAndTheFirstRegisteredRuns)
{
    // Held by pointers so that the first can be destroyed on its own while the second stays
    // registered.
    auto first = std::make_unique<ConsoleCommand>("zz_dup", "first copy", firstHandler);
    auto second = std::make_unique<ConsoleCommand>("zz_dup", "second copy", secondHandler);

    std::ostringstream listing;
    ConsoleCommand::ListCommands(listing);
    EXPECT_NE(listing.str().find("first copy"), std::string::npos);
    EXPECT_NE(listing.str().find("second copy"), std::string::npos);

    EXPECT_EQ(run({"zz_dup"}), 0);
    EXPECT_EQ(body(), "first\n");

    const size_t size = ConsoleCommandRegistry().size();
    // Removal must take out this very object, not some entry with the same word; the second copy
    // then answers to "zz_dup".
    first.reset();
    EXPECT_EQ(ConsoleCommandRegistry().size(), size - 1);
    EXPECT_EQ(run({"zz_dup"}), 0);
    EXPECT_EQ(body(), "second\n");

    second.reset();
    EXPECT_EQ(run({"zz_dup"}), -1);
}

TEST_F(ConsoleCommandTest, DestroyedCommandLeavesTheOthersInOrder)
{
    // Copies the pointers, because the registry itself changes below. Comparing pointers checks
    // both the identity and the order of the remaining commands.
    std::vector<const ConsoleCommand*> before(ConsoleCommandRegistry().begin(), ConsoleCommandRegistry().end());
    {
        ConsoleCommand temp("mm_temporary", "test", recordingHandler);
        EXPECT_EQ(ConsoleCommandRegistry().size(), before.size() + 1);
    }
    std::vector<const ConsoleCommand*> after(ConsoleCommandRegistry().begin(), ConsoleCommandRegistry().end());
    EXPECT_EQ(after, before);
}

TEST_F(ConsoleCommandTest, AHandlerMayRegisterACommandWhileItRuns)
{
    ConsoleCommand cmd("zz_registering", "test", registeringHandler);
    // The handler changes the registry in the middle of ExecuteCommand(), so a lock held across
    // the handler call could block the registration, and the lookup's position in the list must
    // not be relied on afterwards.
    EXPECT_EQ(run({"zz_registering"}), 0);
    EXPECT_EQ(body(), "registered\n");
    EXPECT_EQ(run({"zz_late", "x"}), 0);
    EXPECT_EQ(g_seenArgs, (std::vector<std::string>{"zz_late", "x"}));
}

TEST_F(ConsoleCommandTest, CommandsComeAndGoWhileLinesRun)
{
    ConsoleCommand cmd("zz_steady", "test", firstHandler);
    // Adds and removes two commands 300 times while this thread looks up, lists and searches the
    // same registry.
    std::thread churn([] {
        for (int i = 0; i < 300; ++i) {
            ConsoleCommand a("zz_churn_a", "churn", secondHandler);
            ConsoleCommand b("ZZ_churn_b", "churn", secondHandler);
        }
    });
    for (int i = 0; i < 300; ++i) {
        std::ostringstream out;
        // The steady command must be found in each round. What the listings contain depends on
        // timing, so their text is not compared inside the loop.
        EXPECT_EQ(ConsoleCommand::ExecuteCommandLine("zz_steady", out), 0);
        ConsoleCommand::ListCommands(out);
        ConsoleCommand::Apropos("churn", out);
    }
    // After the join both churn commands of the last round are destroyed, so the search must come
    // back with just its heading and closing line.
    churn.join();
    std::ostringstream out;
    ConsoleCommand::Apropos("churn", out);
    EXPECT_EQ(out.str(), "Commands matching 'churn':\nEnd of matching command list\n");
}

} // namespace
