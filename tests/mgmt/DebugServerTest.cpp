// The debug request server through its two named queues, each case a child
// process that starts its own server: replies and their pieces, the output
// modes, unknown requests, the argument limits, standby's lock bypass, a
// reply or request queue deleted under the server, and the command-line parser.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DiskManager.h"
#include "mgmt/DebugClass.h"
#include "mgmt/DebugMessages.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"

namespace {

using namespace debugmsg;
using testsupport::childCheck;

// Writes until the command's whole output, the registry's line included, is
// argv[1] bytes long; 0 empties the collected output.
int emitBytesHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2)
        return -1;
    const long target = std::atol(argv[1]);
    if (target == 0) {
        auto* collected = dynamic_cast<std::stringbuf*>(out.rdbuf());
        if (collected == nullptr)
            return -1;
        collected->str("");
        return 0;
    }
    const long written = static_cast<long>(out.tellp());
    for (long i = written; i < target; ++i)
        out.put(static_cast<char>('a' + i % 26));
    return 0;
}

int countArgsHandler(int argc, char** argv, std::ostream& out)
{
    out << "argc=" << argc << " last=" << std::strlen(argv[argc - 1]) << "\n";
    return 0;
}

int bypassProbeHandler(int, char** argv, std::ostream& out)
{
    out << argv[0] << " bypass=" << (LockObjectBase::bypass.load() ? 1 : 0) << "\n";
    return 0;
}

std::atomic<int> g_marks{0};
int markHandler(int, char**, std::ostream& out)
{
    out << "marked\n";
    g_marks.fetch_add(1);
    return 0;
}

ConsoleCommand emitBytesCommand("emitBytes", "test: output of the given length", emitBytesHandler);
ConsoleCommand countArgsCommand("countArgs", "test: counts its words", countArgsHandler);
ConsoleCommand bypassProbeCommand("bypassProbe", "test: shows the lock bypass", bypassProbeHandler);
ConsoleCommand markCommand("markRun", "test: counts its runs", markHandler);

struct Reply
{
    uint32_t moreFollows;
    uint32_t errorFlag;
    std::string data;
};

// A client of the server as any task would be: the queues opened by name.
struct Client
{
    MSG_Q_ID requests = msgQOpen(RequestQueue, QueueDepth, sizeof(DebugRequest), MSG_Q_FIFO, OM_CREATE);
    MSG_Q_ID replies = msgQOpen(ReplyQueue, QueueDepth, sizeof(DebugReply), MSG_Q_FIFO, OM_CREATE);

    void send(uint32_t type, uint32_t mode, const std::string& line = "")
    {
        DebugRequest r{};
        r.requestType = type;
        r.outputMode = mode;
        std::memcpy(r.commandLine, line.data(), std::min(line.size(), sizeof r.commandLine));
        childCheck(msgQSend(requests, reinterpret_cast<const char*>(&r), sizeof r, 60 * sysClkRateGet(),
                            MSG_PRI_NORMAL) == OK,
                   "request sent");
    }
    // The replies of one output, up to the one with moreFollows 0.
    std::vector<Reply> collect()
    {
        std::vector<Reply> got;
        DebugReply r{};
        do {
            const long n = msgQReceive(replies, reinterpret_cast<char*>(&r), sizeof r, 120 * sysClkRateGet());
            childCheck(n == long(sizeof r), "a whole reply");
            got.push_back({r.moreFollows, r.errorFlag, std::string(r.data, r.length)});
        } while (r.moreFollows != 0);
        return got;
    }
    std::string text(uint32_t type, uint32_t mode, const std::string& line = "")
    {
        send(type, mode, line);
        std::string all;
        for (const Reply& r : collect())
            all += r.data;
        return all;
    }
    // The server waits for the next request and nothing is queued.
    bool idle() const
    {
        const TASK_ID server = taskNameToId("tDebug");
        return msgQNumMsgs(requests) == 0 && server != TASK_ID(ERROR) && taskIsPended(server);
    }
};

void startServer()
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    DebugClass::GetInstance()->Initialize();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void childReplies()
{
    startServer();
    Client c;
    struct Case
    {
        long bytes;
        std::vector<std::pair<uint32_t, size_t>> pieces;  // moreFollows, length
    };
    const Case cases[] = {
        {0, {{0, 0}}},
        {20480, {{0, 20480}}},
        {20481, {{1, 20480}, {0, 1}}},
        {40961, {{1, 20480}, {1, 20480}, {0, 1}}},
    };
    for (const Case& k : cases) {
        const std::string what = std::to_string(k.bytes) + " bytes";
        c.send(CommandLineRequest, AsReplies, "emitBytes " + std::to_string(k.bytes));
        const std::vector<Reply> got = c.collect();
        childCheck(got.size() == k.pieces.size(), what + ": " + std::to_string(got.size()) + " replies");
        for (size_t i = 0; i < got.size(); ++i)
            childCheck(got[i].moreFollows == k.pieces[i].first && got[i].data.size() == k.pieces[i].second &&
                           got[i].errorFlag == 0,
                       what + ": piece " + std::to_string(i));
        childCheck(k.bytes == 0 || has(got[0].data, "Executing command 'emitBytes'"), what + ": the command ran");
    }
    childCheck(c.text(7, AsReplies) == "Unknown debug message request 7\n", "type 7");
    childCheck(c.text(0, AsReplies) == "Unknown debug message request 0\n", "type 0");

    // The limits of the line: 99 words run, 100 do not parse; the last byte
    // of a full line is cut.
    std::string words = "countArgs";
    for (int i = 1; i < 99; ++i)
        words += " w";
    childCheck(has(c.text(CommandLineRequest, AsReplies, words), "argc=99 last=1\n"), "99 words");
    const std::string refused = c.text(CommandLineRequest, AsReplies, words + " w");
    childCheck(has(refused, "An error occurred parsing the command line\n") && !has(refused, "argc="), "100 words");
    const std::string full = "countArgs " + std::string(CommandLineBytes - 10, 'x');
    childCheck(full.size() == CommandLineBytes, "a line of 258 bytes");
    childCheck(has(c.text(CommandLineRequest, AsReplies, full), "argc=2 last=247\n"), "cut to 257 characters");
    childCheck(has(c.text(CommandLineRequest, AsReplies, "countArgs \"two words\""), "argc=2 last=9\n"), "quoted");
    childCheck(has(c.text(CommandLineRequest, AsReplies, "countArgs \"open"),
                   "An error occurred parsing the command line\n"),
               "an open quote");

    // The registry reports the empty and the unknown command; the server adds its line.
    for (const char* line : {"", "noSuchCommand"})
        childCheck(has(c.text(CommandLineRequest, AsReplies, line), "An error occurred executing the specified command\n"),
                   std::string("the command '") + line + "'");
    std::_Exit(0);
}

void childModes()
{
    startServer();
    Client c;
    struct Case
    {
        uint32_t mode;
        bool replies;
        bool console;
    };
    const Case cases[] = {{ToConsoleAfter, false, true}, {AsReplies, true, false}, {ToConsoleLive, false, true},
                          {3, false, false},           {99, false, false}};
    for (const Case& k : cases) {
        const std::string what = "mode " + std::to_string(k.mode);
        const int marks = g_marks.load();
        std::string console;
        {
            testsupport::ConsoleCapture capture;
            c.send(CommandLineRequest, k.mode, "markRun");
            childCheck(testsupport::waitUntil([&] { return g_marks.load() == marks + 1; }, 60), what + ": ran");
            if (k.replies) {
                const std::vector<Reply> got = c.collect();
                childCheck(got.size() == 1 && has(got[0].data, "marked\n"), what + ": the reply");
            }
            childCheck(testsupport::waitUntil([&] { return c.idle(); }, 60), what + ": back to the queue");
            console = capture.text();
        }
        childCheck(has(console, "marked\n") == k.console, what + ": on the console: " + console);
        childCheck(msgQNumMsgs(c.replies) == 0, what + ": no reply left");
        // Nothing of it comes later either: the next reply is the next request's.
        childCheck(c.text(5, AsReplies) == "Unknown debug message request 5\n", what + ": the next answer");
    }
    std::_Exit(0);
}

// In standby the commands run with the lock bypass on, all but "resume".
void childStandby()
{
    startServer();
    auto& registry = ConsoleCommandRegistry();
    registry.erase(std::remove_if(registry.begin(), registry.end(),
                                  [](const ConsoleCommand* cmd) { return cmd->Word() == "resume"; }),
                   registry.end());
    static ConsoleCommand resumeProbe("resume", "test: shows the lock bypass", bypassProbeHandler);
    Client c;
    SystemManager::GetInstance()->inStandby.store(true);
    childCheck(has(c.text(CommandLineRequest, AsReplies, "resume"), "resume bypass=0\n"), "resume");
    childCheck(has(c.text(CommandLineRequest, AsReplies, "bypassProbe"), "bypassProbe bypass=1\n"), "other command");
    childCheck(!LockObjectBase::bypass.load(), "cleared after the command");

    // Another task keeps the disk manager's lock, as a standby does: the
    // dump, which takes it, still answers.
    DiskManager::GetInstance();
    static ReentrantLockObject* dmLock = nullptr;
    {
        ProtectionLockHolder protect;
        for (ReentrantLockObject* lock : ReentrantLockObjectRegistry())
            if (std::strcmp(lock->GetName(), "rDMLock") == 0)
                dmLock = lock;
    }
    childCheck(dmLock != nullptr, "the disk manager's lock");
    static SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const TASK_ID holder = taskSpawnFunction("tDmHolder", 100, 0, 65536, [] {
        ReentrantLockObject::LockInstance hold(dmLock);
        semTake(release, WAIT_FOREVER);
    });
    childCheck(testsupport::waitUntil([&] { return dmLock->owner() == uint32_t(holder); }, 60), "the lock held");
    const std::string state = c.text(CommandLineRequest, AsReplies, "state dm");
    childCheck(has(state, "DISK MANAGER INFORMATION\n") && has(state, "State output complete"), "state dm:\n" + state);
    childCheck(dmLock->owner() == uint32_t(holder), "still held by the other task");
    semGive(release);
    childCheck(testsupport::waitUntil([&] { return dmLock->owner() == 0; }, 60), "given back");
    SystemManager::GetInstance()->inStandby.store(false);
    childCheck(has(c.text(CommandLineRequest, AsReplies, "bypassProbe"), "bypassProbe bypass=0\n"), "running");
    std::_Exit(0);
}

// The reply queue deleted while the server waits to send: the failure is
// printed and later outputs go to the console.
void childDeletedReplyQueue()
{
    startServer();
    Client c;
    testsupport::ConsoleCapture capture;
    c.send(CommandLineRequest, AsReplies, "emitBytes 20481");
    const TASK_ID server = taskNameToId("tDebug");
    childCheck(testsupport::waitUntil([&] { return msgQNumMsgs(c.replies) == 1 && taskIsPended(server); }, 60),
               "the second piece waits");
    childCheck(msgQDelete(c.replies) == OK, "deleted");
    c.send(9, AsReplies);
    childCheck(testsupport::waitUntil([&] { return c.idle(); }, 60), "served");
    const std::string console = capture.text();
    childCheck(has(console, "Debug: DebugInterface: failed to write msgQOut "), "the failure:\n" + console);
    childCheck(has(console, "Unknown debug message request 9\n"), "on the console:\n" + console);
    std::_Exit(0);
}

// The request queue deleted while the server waits on it: the failed receive
// is printed once and the server serves the queue made anew by name.
void childDeletedRequestQueue()
{
    startServer();
    Client c;
    childCheck(testsupport::waitUntil([&] { return c.idle(); }, 60), "waiting");
    testsupport::ConsoleCapture capture;
    childCheck(msgQDelete(c.requests) == OK, "deleted");
    c.requests = msgQOpen(RequestQueue, QueueDepth, sizeof(DebugRequest), MSG_Q_FIFO, OM_CREATE);
    childCheck(c.requests != nullptr, "opened again");
    childCheck(c.text(8, AsReplies) == "Unknown debug message request 8\n", "served after the deletion");
    childCheck(testsupport::waitUntil([&] { return c.idle(); }, 60), "waiting again");
    const std::string console = capture.text();
    childCheck(testsupport::occurrences(console, "Debug: DebugInterface: failed to read msgQIn ") == 1,
               "the failure once:\n" + console);
    childCheck(!has(console, "failed to open msgQIn"), "the queue opened:\n" + console);
    std::_Exit(0);
}

// Each case's child is a fresh copy of this binary: a forked child would
// inherit the stand-in's locks from threads it does not have.
class DebugServerTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DebugServerTest, RepliesAndTheirPiecesUnknownRequestsAndTheLine)
{
    EXPECT_EXIT(childReplies(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugServerTest, EachOutputModeDeliversWhereItSays)
{
    EXPECT_EXIT(childModes(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugServerTest, InStandbyAllButResumeRunWithTheLockBypass)
{
    EXPECT_EXIT(childStandby(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugServerTest, AFailedReplySendTurnsLaterOutputToTheConsole)
{
    EXPECT_EXIT(childDeletedReplyQueue(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugServerTest, ADeletedRequestQueueIsOpenedAgainAndServed)
{
    EXPECT_EXIT(childDeletedRequestQueue(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugServerTest, InitializeListsItselfAndTheTasksThatFollow)
{
    EXPECT_EXIT(
        {
            startServer();
            const TASK_ID worker = taskSpawnFunction("tListed", 100, 0, 65536, [] {
                for (;;)
                    taskDelay(10);
            });
            const auto listed = [](TASK_ID tid) {
                const std::vector<TASK_ID> tasks = DebugClass::GetInstance()->RecordedTasks();
                return std::count(tasks.begin(), tasks.end(), tid);
            };
            // A create hook runs in the new task, before its entry.
            childCheck(testsupport::waitUntil([&] { return listed(worker) == 1; }, 60), "a later task listed");
            const std::vector<TASK_ID> tasks = DebugClass::GetInstance()->RecordedTasks();
            childCheck(!tasks.empty() && tasks.front() == taskIdSelf(), "the initialising task first");
            childCheck(listed(taskNameToId("tDebug")) == 1, "tDebug listed");
            taskDelete(worker);
            const std::vector<TASK_ID> after = DebugClass::GetInstance()->RecordedTasks();
            childCheck(std::count(after.begin(), after.end(), worker) == 0, "a deleted task gone");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ParseCommandLineTest, SplitsAsTheConsoleServerDoes)
{
    struct Case
    {
        const char* line;
        bool parsed;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", true, {}},
        {"   ", true, {}},
        {"state  dm ", true, {"state", "dm"}},
        {"a\tb c", true, {"a\tb", "c"}},                 // tabs are ordinary
        {"one \"two three\"", true, {"one", "two three"}},
        {"ab\"cd\"", true, {"cd"}},                       // what stood before the quote is dropped
        {"\"ab\"cd", true, {"ab", "cd"}},                 // the closing quote ends the word
        {"x \"\" y", true, {"x", "", "y"}},
        {"a\\\"b\"", true, {"b"}},                        // no escape
        {"a \"open", false, {"a", "open"}},              // stored, then refused
        {"a \"", false, {"a", ""}},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        char* argv[100] = {};
        int argc = -1;
        const bool parsed = parseCommandLine(line.data(), argc, argv);
        std::vector<std::string> words(argv, argv + std::max(argc, 0));
        for (int i = 0; i < argc; ++i)
            delete[] argv[i];
        EXPECT_EQ(parsed, c.parsed) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(ParseCommandLineTest, TakesNinetyNineWordsAndRefusesTheHundredth)
{
    for (int count : {99, 100, 101}) {
        std::string line;
        for (int i = 0; i < count; ++i)
            line += "w ";
        char* argv[100] = {};
        int argc = 0;
        const bool parsed = parseCommandLine(line.data(), argc, argv);
        for (int i = 0; i < argc; ++i)
            delete[] argv[i];
        EXPECT_EQ(parsed, count == 99) << count;
        EXPECT_EQ(argc, std::min(count, 100)) << count;
    }
}

} // namespace
