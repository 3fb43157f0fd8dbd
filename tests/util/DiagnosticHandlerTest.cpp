/*
 * Checks the diagnostic report: which handlers run, in what order and layout, and what happens
 * when several tasks use the report at once. Handlers and contexts register themselves when
 * constructed and leave when destroyed, so each test sets up its scene with local objects and
 * compares text taken from a string stream or from captured stdout. Tests with more than one task
 * run LockWorker threads and steer them with global atomic flags: the flags are reset first, the
 * test waits until the other task has reached a known point, and only then lets it go on. Text
 * written by a worker is read only after waitIdle.
 */
#include "util/DiagnosticHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LockTestSupport.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"

namespace {

void dumpA(std::ostream& out) { out << "dump of tdA" << std::endl; }
void dumpB(std::ostream& out) { out << "dump of tdB" << std::endl; }
void dumpHigh(std::ostream& out) { out << "dump of tdHigh" << std::endl; }
void dumpZero(std::ostream& out) { out << "dump of tdZero" << std::endl; }
// Leaves hex and the '#' fill set on the stream, while setw lasts for one value only. 255 comes
// out as "####ff".
void dumpHex(std::ostream& out) { out << std::hex << std::setfill('#') << std::setw(6) << 255 << std::endl; }

// Runs a console command and returns what it wrote to its own stream; what it wrote to stdout goes
// to toConsole. The words are taken by value because argv needs writable character pointers, which
// stay valid only while these strings live.
std::string runCommand(std::vector<std::string> words, int& rc, std::string* toConsole = nullptr)
{
    std::vector<char*> argv;
    // Must iterate by reference: pointers into per-iteration copies would dangle.
    for (std::string& w : words)
        argv.push_back(w.data());
    std::ostringstream out;
    testing::internal::CaptureStdout();
    rc = ConsoleCommand::ExecuteCommand(static_cast<int>(argv.size()), argv.data(), out);
    // Text still buffered in cout would otherwise miss the capture.
    std::cout.flush();
    const std::string console = testing::internal::GetCapturedStdout();
    if (toConsole != nullptr)
        *toConsole = console;
    return out.str();
}

// A missing text gives npos, the largest size_t, so it compares as coming after everything that
// was found.
size_t at(const std::string& text, const std::string& what) { return text.find(what); }

// "Tue Dec 15 17:11:26 2026"
bool isConsoleDate(const std::string& d)
{
    // Checks the shape only. In the example above, blanks are at 3, 7, 10 and 19, colons at 13 and
    // 16, and the last digit of the year at 23. The length test comes first, so those indexes are
    // in range.
    if (d.size() != 24)
        return false;
    for (size_t i : {3u, 7u, 10u, 19u})
        if (d[i] != ' ')
            return false;
    return d[13] == ':' && d[16] == ':' && std::isdigit(static_cast<unsigned char>(d[23]));
}

// The text between `after` and the next line end.
std::string restOfLine(const std::string& text, const std::string& after)
{
    const size_t from = text.find(after);
    if (from == std::string::npos)
        return "";
    const size_t start = from + after.size();
    // Without a further line end, npos minus start is still larger than what remains, and substr
    // cuts it to the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

const std::string kBlockStars = std::string(95, '*') + "\n";

// Has the worker write the named handler's report into `report`.
void postReport(LockWorker& worker, const char* name, std::string& report)
{
    // Returns before the report is written. The name pointer is copied but report is captured by
    // reference, so it has to outlive the job and must not be read until the worker is idle.
    worker.post([name, &report] {
        std::ostringstream out;
        DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(out, name);
        report = out.str();
    });
}

// A context that says what it is doing.
class TestContext : public DiagnosticContext
{
public:
    // Registers with the handler from the constructing thread, and that thread's id and name are
    // what the listing shows for this context.
    TestContext(DiagnosticHandler& handler, const char* what) : m_what(what)
    {
        handler.RegisterContext(this);
        m_handler = &handler;
    }
    // Ends the context while m_what and this DisplayContext override still exist; in the base
    // destructor a virtual call would no longer reach them.
    ~TestContext() override { EndContext(); }
    // std::hex stays set on the stream afterwards, which HandlerFormatDoesNotLeak uses.
    void DisplayContext(std::ostream& out) override { out << std::hex << "doing " << m_what << std::endl; }

private:
    const char* m_what;
};

// Ratings 180, 50, 50 and 0 give the order tdHigh, tdB, tdA: the higher rating goes first, and
// between the two 50s the one registered later. tdZero is left out.
TEST(DiagnosticHandlerTest, FullReportRunsHandlersByRatingNewestFirst)
{
    DiagnosticHandler a(dumpA, "tdA", 50);
    DiagnosticHandler b(dumpB, "tdB", 50);
    DiagnosticHandler high(dumpHigh, "tdHigh", 180);
    DiagnosticHandler zero(dumpZero, "tdZero", 0);
    std::ostringstream out;
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(out);
    const std::string s = out.str();
    // Needed before the order checks, since a missing tdA would be npos and still compare greater
    // than tdB's position.
    ASSERT_NE(at(s, "dump of tdA"), std::string::npos);
    EXPECT_LT(at(s, "dump of tdHigh"), at(s, "dump of tdB"));
    EXPECT_LT(at(s, "dump of tdB"), at(s, "dump of tdA"));
    EXPECT_EQ(at(s, "dump of tdZero"), std::string::npos) << "rating 0 is never in the full report";
    const std::string head = kBlockStars + "Invoking DiagnosticHandler function for tdHigh (Safety Rating 180) @ ";
    EXPECT_TRUE(isConsoleDate(restOfLine(s, head))) << s;
    const std::string dashes(30, '-');
    EXPECT_NE(at(s, "\ndump of tdHigh\n" + dashes + "\nNo DiagnosticContexts present\n" + dashes + "\n"),
              std::string::npos);
    const std::string tail = std::string(67, '*') + "\nDiagnostics Complete @ ";
    EXPECT_TRUE(isConsoleDate(restOfLine(s, tail))) << s;
    // Skips the closing text and the 24 characters of the date, leaving just the line end.
    EXPECT_EQ(s.substr(s.find(tail) + tail.size() + 24), "\n") << "the last line of the report";
    EXPECT_FALSE(DiagnosticsManager::GetInstance()->isRunning());
}

TEST(DiagnosticHandlerTest, SingleHandlerByNameIncludingRatingZero)
{
    DiagnosticHandler zero(dumpZero, "tdZero", 0);
    std::ostringstream out;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(out, "tdZero");
    const std::string s = out.str();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(s.rfind(kBlockStars + "Invoking DiagnosticHandler function for tdZero (Safety Rating 0) @ ", 0), 0u)
        << s;
    EXPECT_NE(at(s, "dump of tdZero\n"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - kBlockStars.size()), kBlockStars);

    // An unknown name writes nothing at all, not even the line of stars.
    std::ostringstream none;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(none, "tdNobodyHasThisName");
    EXPECT_EQ(none.str(), "");
}

TEST(DiagnosticHandlerTest, ContextsAreListedUnderTheirHandlerWhileTheyLive)
{
    DiagnosticHandler h(dumpA, "tdWithContexts", 60);
    {
        TestContext first(h, "first");
        TestContext second(h, "second");
        std::ostringstream out;
        DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(out, "tdWithContexts");
        const std::string s = out.str();
        std::ostringstream tid;
        tid << HexPrint(static_cast<uint32_t>(taskIdSelf()), 2);
        // Both contexts were made on the test's own thread, so the same line precedes each of
        // them.
        const std::string line = "ThreadId " + tid.str() + " (" + taskName(0) + "): \n";
        EXPECT_NE(at(s, "Displaying DiagnosticContexts:\n" + line + "doing second\n" + line + "doing first\n"),
                  std::string::npos)
            << s;
    }
    // Both contexts ended with the scope above, while the handler is still registered.
    std::ostringstream after;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(after, "tdWithContexts");
    EXPECT_NE(at(after.str(), "No DiagnosticContexts present"), std::string::npos);
}

// The display sets g_displaying, the test sets g_displayMayEnd. They are atomic because the report
// runs on another thread.
std::atomic<bool> g_displaying{false};
std::atomic<bool> g_displayMayEnd{false};

// A context whose display waits until the test lets it end.
class SlowContext : public TestContext
{
public:
    using TestContext::TestContext;
    void DisplayContext(std::ostream& out) override
    {
        g_displaying = true;
        while (!g_displayMayEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        TestContext::DisplayContext(out);
    }
};

// Contexts of every task are listed, newest first; a task that ends its
// context while they are listed waits for the listing.
TEST(DiagnosticHandlerTest, ContextsOfAllTasksAreListedAndEndOnlyAfterTheListing)
{
    g_displaying = false;
    g_displayMayEnd = false;
    DiagnosticHandler h(dumpA, "tdTasksContexts", 60);
    LockWorker worker("tCtxWorker");
    std::unique_ptr<TestContext> workers;
    // Constructed on the worker so that the context belongs to that task and not to the test's.
    ASSERT_TRUE(worker.run([&] { workers = std::make_unique<TestContext>(h, "the worker's"); }));
    // Registered last and therefore listed first: the listing halts here before it gets to the
    // worker's context, which has to stay alive until then.
    SlowContext mine(h, "mine");

    LockWorker reporter("tReporter");
    std::string report;
    postReport(reporter, "tdTasksContexts", report);
    ASSERT_TRUE(eventually([] { return g_displaying.load(); }));
    worker.post([&] { workers.reset(); });
    // Gives the worker time to reach the end of its context, so that a missing wait would show up
    // as an idle worker.
    settle();
    EXPECT_FALSE(worker.idle()) << "a context ended while it was being listed";
    g_displayMayEnd = true;
    ASSERT_TRUE(reporter.waitIdle());
    ASSERT_TRUE(worker.waitIdle());
    std::ostringstream tid;
    tid << HexPrint(static_cast<uint32_t>(worker.id()), 2);
    EXPECT_LT(at(report, "doing mine\n"), at(report, "ThreadId " + tid.str() + " (tCtxWorker): \ndoing the worker's\n"))
        << report;
    // The order check alone would also pass with the worker's text missing, because npos is
    // greater than any position.
    EXPECT_NE(at(report, "doing the worker's\n"), std::string::npos) << report;
}

// Both reports go to one stream. The first handler changes base and fill, and the context in the
// second sets hex again, yet the caller's own 255 must still print in decimal; with hex left on,
// the text would end in "ff".
TEST(DiagnosticHandlerTest, HandlerFormatDoesNotLeak)
{
    DiagnosticHandler hex(dumpHex, "tdHex", 60);
    DiagnosticHandler h(dumpA, "tdFormatCtx", 60);
    TestContext ctx(h, "hexing");
    std::ostringstream out;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(out, "tdHex");
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(out, "tdFormatCtx");
    out << 255;
    const std::string s = out.str();
    EXPECT_NE(at(s, "###ff\n"), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 3), "255");
    EXPECT_NE(at(s, "(Safety Rating 60)"), std::string::npos) << "the rating is decimal after a hex dump";
}

// A handler that leaves goes out of the list; the report never reaches it.
TEST(DiagnosticHandlerTest, DestroyedHandlerLeavesTheList)
{
    auto gone = std::make_unique<DiagnosticHandler>(dumpB, "tdGone", 50);
    gone.reset();
    std::ostringstream out;
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(out);
    EXPECT_EQ(at(out.str(), "tdGone"), std::string::npos);
    std::ostringstream list;
    DiagnosticsManager::GetInstance()->ListDiagnostics(list);
    EXPECT_EQ(at(list.str(), "tdGone"), std::string::npos);
}

// Shared by the tests that use blocking(). Each resets both flags first, because a g_mayLeave left
// true would let the handler return at once.
std::atomic<bool> g_inHandler{false};
std::atomic<bool> g_mayLeave{false};
std::string g_nested;

// Asks for a full and a single report from inside a running one. The answers are kept in a global
// because a handler is handed nothing but the stream.
void reentering(std::ostream& out)
{
    std::ostringstream nested;
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(nested);
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(nested, "tdA");
    g_nested = nested.str();
}

// Keeps a report in progress until the test sets g_mayLeave.
void blocking(std::ostream& out)
{
    g_inHandler = true;
    while (!g_mayLeave)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(DiagnosticHandlerTest, ReportIsNotReentered)
{
    g_inHandler = false;
    g_mayLeave = false;
    g_nested.clear();
    {
        DiagnosticHandler h(reentering, "tdReenter", 60);
        std::ostringstream out;
        DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(out, "tdReenter");
        // One refusal for each of the two calls. No tdA is registered here, and an unknown name
        // alone would write nothing, so the second line shows that the refusal comes before the
        // lookup.
        EXPECT_EQ(g_nested, "Diagnostics re-entered, aborting\nDiagnostics re-entered, aborting\n");
    }
    // A second task asking while a report runs is turned away too.
    DiagnosticHandler slow(blocking, "tdSlow", 60);
    LockWorker reporter("tReporter");
    reporter.post([] {
        std::ostringstream out;
        DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(out, "tdSlow");
    });
    // Until the handler has been entered, the report may not have started and the checks below
    // would prove nothing.
    ASSERT_TRUE(eventually([] { return g_inHandler.load(); }));
    EXPECT_TRUE(DiagnosticsManager::GetInstance()->isRunning());
    std::ostringstream second;
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(second);
    EXPECT_EQ(second.str(), "Diagnostics re-entered, aborting\n");
    g_mayLeave = true;
    ASSERT_TRUE(reporter.waitIdle());
    EXPECT_FALSE(DiagnosticsManager::GetInstance()->isRunning());
}

LockObject g_handlerLock("lDiagHandlerTest");
std::atomic<bool> g_lockingEntered{false};

// Raises the flag before asking for the lock, so the test can see that the handler was entered
// even while it is blocked.
void locking(std::ostream& out)
{
    g_lockingEntered = true;
    g_handlerLock.LockExclusive();
    g_handlerLock.LockRelease();
    out << "took the lock" << std::endl;
}

// The list is not held while a handler runs: a handler waiting for a lock
// whose holder registers a handler meanwhile does not deadlock the two.
TEST(DiagnosticHandlerTest, HandlerMayWaitForATaskThatRegistersAHandler)
{
    g_lockingEntered = false;
    DiagnosticHandler h(locking, "tdTakesALock", 60);
    LockWorker holder("tHolder");
    LockWorker reporter("tReporter");
    // The lock is taken on the holder's thread, which keeps it after this job ends; the handler
    // blocks on it until the holder's next job releases it.
    ASSERT_TRUE(holder.run([] { g_handlerLock.LockExclusive(); }));
    std::string report;
    postReport(reporter, "tdTakesALock", report);
    ASSERT_TRUE(eventually([] { return g_lockingEntered.load(); }));
    settle();  // the handler now waits for the lock

    std::unique_ptr<DiagnosticHandler> late;
    std::atomic<bool> registered{false};
    // Registers while still holding the lock the handler wants. If registering had to wait for the
    // handler, neither task could go on.
    holder.post([&] {
        late = std::make_unique<DiagnosticHandler>(dumpB, "tdLate", 60);
        registered = true;
        // When the wait below runs out, the test releases the lock itself, so by then the holder
        // may no longer own it.
        if (g_handlerLock.OwnsLock())
            g_handlerLock.LockRelease();
    });
    const bool ok = eventually([&] { return registered.load(); }, 3000);
    EXPECT_TRUE(ok) << "registering waited for the report's handler";
    if (!ok)
        g_handlerLock.LockRelease();  // hands the lock to the handler, so that both can end
    ASSERT_TRUE(reporter.waitIdle());
    ASSERT_TRUE(holder.waitIdle());
    EXPECT_NE(at(report, "took the lock\n"), std::string::npos) << report;
    late.reset();
}

// A handler that goes away while its block is written waits for the block.
TEST(DiagnosticHandlerTest, HandlerLeavesOnlyAfterItsBlock)
{
    g_inHandler = false;
    g_mayLeave = false;
    auto slow = std::make_unique<DiagnosticHandler>(blocking, "tdLeaving", 60);
    LockWorker reporter("tReporter");
    LockWorker owner("tOwner");
    std::string report;
    postReport(reporter, "tdLeaving", report);
    ASSERT_TRUE(eventually([] { return g_inHandler.load(); }));
    // Destroys the handler from a third thread while the reporter is inside it.
    owner.post([&slow] { slow.reset(); });
    settle();
    // Looks at idle() and not at the pointer, because unique_ptr's reset clears the pointer before
    // it runs the destructor.
    EXPECT_FALSE(owner.idle()) << "the handler went while its block was written";
    g_mayLeave = true;
    ASSERT_TRUE(reporter.waitIdle());
    ASSERT_TRUE(owner.waitIdle());
    EXPECT_EQ(slow, nullptr);
}

// 201 is the first value over the limit. The parentheses are escaped because the text is a
// pattern, and the double space before <= is part of the expected message.
TEST(DiagnosticHandlerTest, RatingAbove200IsFatal)
{
    EXPECT_FATAL(DiagnosticHandler bad(dumpA, "tdBad", 201), "m_safety \\(201\\) asserted to be  <= 200");
}

// Unlike the full report, the list also includes a handler with rating 0, and it goes by
// registration alone: tdListB comes first as the newer one despite its lower rating.
TEST(DiagnosticHandlerTest, ListDiagsListsNewestFirstOnTheConsole)
{
    DiagnosticHandler a(dumpA, "tdListA", 50);
    DiagnosticHandler b(dumpB, "tdListB", 0);
    int rc = -1;
    std::string console;
    const std::string out = runCommand({"listdiags"}, rc, &console);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.find("List of all"), std::string::npos) << "listed on the console, not the command's stream";
    const size_t head = at(console, "List of all registered diagnostic handlers:" + std::string(43, '-') + "\n");
    ASSERT_NE(head, std::string::npos) << console;
    EXPECT_LT(head, at(console, "tdListB\n"));
    EXPECT_LT(at(console, "tdListB\n"), at(console, "tdListA\n"));
    EXPECT_LT(at(console, "tdListA\n"), at(console, "LockObject\n")) << "static handlers were registered earlier";
    EXPECT_NE(at(console, "List of Diagnostics Complete\n"), std::string::npos);
}

// The LockObject handler, rated 70, has to appear between tdHigh at 180 and tdA at 50, so handlers
// registered elsewhere are sorted in with the test's own. The word "buffered" sends the output to
// the command's stream; without it everything goes to stdout.
TEST(DiagnosticHandlerTest, LockedDiagsRunsEveryHandlerInRatingOrder)
{
    DiagnosticHandler a(dumpA, "tdA", 50);
    DiagnosticHandler high(dumpHigh, "tdHigh", 180);
    int rc = -1;
    std::string console;
    const std::string buffered = runCommand({"lockeddiags", "buffered"}, rc, &console);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(at(console, "dump of tdA"), std::string::npos) << "buffered goes to the command's stream";
    // The event log comes first with its own end line, and the handlers' blocks follow under the
    // second heading.
    const size_t log = at(buffered, "\n----------------------- EVENT LOG -----------------------\n\n");
    const size_t logEnd = at(buffered, "\n------------------- EVENT LOG END -----------------------\n");
    const size_t diags = at(buffered, "\n-------------------- LOCKED DIAGS -----------------------\n\n");
    ASSERT_NE(log, std::string::npos) << buffered;
    EXPECT_LT(log, logEnd);
    EXPECT_LT(logEnd, diags);
    EXPECT_LT(diags, at(buffered, "dump of tdHigh"));
    EXPECT_LT(at(buffered, "dump of tdHigh"), at(buffered, "for LockObject (Safety Rating 70)"));
    EXPECT_LT(at(buffered, "for LockObject (Safety Rating 70)"), at(buffered, "dump of tdA"));
    EXPECT_LT(at(buffered, "Diagnostics Complete @ "),
              at(buffered, "All Perf stats reset\n\n------------------- LOCKED DIAGS END --------------------\n"));

    const std::string unbuffered = runCommand({"lockeddiags"}, rc, &console);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(unbuffered.find("dump of tdA"), std::string::npos);
    EXPECT_NE(at(console, "dump of tdA"), std::string::npos);
}

// A handler's name as the argument gives just its block, from one line of stars to the other,
// without the event log and headings of the full command.
TEST(DiagnosticHandlerTest, LockedDiagsWithANameWritesOnlyThatBlock)
{
    DiagnosticHandler a(dumpA, "tdOnlyMe", 50);
    int rc = -1;
    std::string console;
    runCommand({"lockeddiags", "tdOnlyMe"}, rc, &console);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(console.rfind(kBlockStars + "Invoking DiagnosticHandler function for tdOnlyMe", 0), 0u) << console;
    EXPECT_EQ(console.substr(console.size() - kBlockStars.size()), kBlockStars);
    EXPECT_EQ(at(console, "LOCKED DIAGS"), std::string::npos);

    // An unknown name is no error for the command: it returns 0 and prints nothing.
    runCommand({"lockeddiags", "tdNoSuchHandler"}, rc, &console);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(console, "");
}

}  // namespace
