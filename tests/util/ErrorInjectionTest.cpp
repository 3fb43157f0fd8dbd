/*
 * Exercises the ErrorInjection tables of API and IO points, first on private tables and then on
 * the ones the managers own. A test declares points by number, arms them with console words
 * through enable(), then hits them with apiHit or ioHit, which turn a hit into 'X' or '.' so that
 * a firing mode reads as one string. The later tests send whole console lines through console()
 * and check the answer, the table behind it or the operation that then fails. The managers' tables
 * live as long as the process, so a point armed there is used up or disabled again before its test
 * ends.
 */
#include "util/ErrorInjection/ErrorInjection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "disk/DiskManager.h"
#include "pack/DiskPackManager.h"
#include "support/ConsoleText.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "util/LockTestSupport.h"
#include "zone/RegionManager.h"
#include "system/SystemManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"

namespace {

// Runs words through a table's console back end, as "apiError m ..." would.
StatusCode enable(ErrorInjection& t, bool api, std::vector<std::string> words, std::string* output = nullptr)
{
    // The pointers go into the strings' own buffers, which is why words is taken by value: the
    // copy is writable and lives until the call has returned.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    // The closing null is not part of the count passed below, as with main's argv: {"enable", "p"}
    // gives a count of 2 and three pointers.
    argv.push_back(nullptr);
    std::ostringstream out;
    // This word comes back as the module name in the expected messages, as in "Enabling tm API
    // injection point p!".
    char module[] = "tm";
    StatusCode sc = api ? t.enableAPIInjectionPoint(module, static_cast<int>(words.size()), argv.data(), out)
                        : t.enableIOInjectionPoint(module, static_cast<int>(words.size()), argv.data(), out);
    // Replaces what the string held, so a test can pass the same string to several calls and see
    // just the last answer.
    if (output)
        *output = out.str();
    return sc;
}

// Runs a console line through the registry; the output without the
// registry's own "Executing command" line.
int console(const std::string& line, std::string* output = nullptr)
{
    return testsupport::runConsoleLine(line, output);
}

// Catches what the traces write to the console for as long as it lives.
class ConsoleCapture
{
public:
    ConsoleCapture() : m_saved(std::cout.rdbuf(m_sink.rdbuf())) {}
    // Puts the old buffer back before m_sink is destroyed; otherwise std::cout would go on writing
    // into a dead buffer.
    ~ConsoleCapture() { std::cout.rdbuf(m_saved); }
    std::string text() const { return m_sink.str(); }

private:
    // Must stay declared before m_saved: members are built in declaration order, and the
    // initializer of m_saved already hands m_sink's buffer to std::cout.
    std::ostringstream m_sink;
    std::streambuf* m_saved;
};

// One hit: 'X' when the point fired, '.' when not.
char apiHit(ErrorInjection& t, unsigned long num)
{
    // Starts as true so that a '.' proves the call itself cleared the flag. A call that left it
    // alone would read as a firing and then fail the check of the code.
    bool fired = true;
    StatusCode sc = t.apiErrorInject(num, StatusCode::DiskError, fired);
    if (fired) {
        EXPECT_EQ(sc, StatusCode::DiskError);
    }
    return fired ? 'X' : '.';
}

char ioHit(ErrorInjection& t, unsigned long num)
{
    // A new tracker for each hit, because a mark stays on the tracker after it has been read. With
    // one shared tracker, the hits after the first firing would read 'X' as well.
    IOTracker tracker(IOTracker::RW);
    t.ioErrorInject(num, tracker);
    return tracker.injectError() ? 'X' : '.';
}

// Hits point 0 n times in a row and gives one character per hit, in order: "..X" means that the
// third hit fired. A test that needs another point calls apiHit or ioHit itself.
std::string hits(ErrorInjection& t, bool api, int n)
{
    std::string pattern;
    for (int i = 0; i < n; ++i)
        pattern += api ? apiHit(t, 0) : ioHit(t, 0);
    return pattern;
}

// One row of the mode table. The api flag picks the kind of point that is declared, the console
// back end that arms it and the way it is hit.
struct FiringCase {
    const char* label;
    bool api;
    std::vector<std::string> words;  // after "enable p"
    const char* pattern;             // ten hits
};

class ErrorInjectionFiring : public ::testing::TestWithParam<FiringCase> {};

TEST_P(ErrorInjectionFiring, FiresAsItsModeAndCountSay)
{
    const FiringCase& c = GetParam();
    ErrorInjection t;
    if (c.api)
        t.declareAPIInjectionPoint("p", 0, "point p");
    else
        t.declareIOInjectionPoint("p", 0, "point p");
    // These three hits must not use up any of the later pattern: the Until3 rows still expect
    // their three firings after the point is enabled.
    EXPECT_EQ(hits(t, c.api, 3), "...") << "dormant until enabled";
    if (c.api) {
        // Checked apart from apiHit, which looks at the returned code just when the point fired.
        bool fired = true;
        EXPECT_EQ(t.apiErrorInject(0, StatusCode::DiskError, fired), StatusCode::Success)
            << "a dormant point answers Success";
        EXPECT_FALSE(fired);
    }

    std::vector<std::string> words = {"enable", "p"};
    // The row's words follow the point's name, so {"each", "3"} runs as "enable p each 3" and an
    // empty row as plain "enable p".
    words.insert(words.end(), c.words.begin(), c.words.end());
    ASSERT_EQ(enable(t, c.api, words), StatusCode::Success);
    EXPECT_EQ(hits(t, c.api, 10), c.pattern);
}

// With "each 3" hits 3, 6 and 9 fire, for both kinds. "after 3" differs by kind: an API point
// again fires on 3, 6 and 9, an IO point on hit 3 alone. "until 3" fires on the first three hits.
// A control word without a number counts as 1, and so does a count of 0. The labels become test
// names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Modes, ErrorInjectionFiring,
    ::testing::Values(
        FiringCase{"ApiDefaults", true, {}, "XXXXXXXXXX"},
        FiringCase{"ApiEach3", true, {"each", "3"}, "..X..X..X."},
        FiringCase{"ApiAfter3", true, {"after", "3"}, "..X..X..X."},
        FiringCase{"ApiUntil3", true, {"until", "3"}, "XXX......."},
        FiringCase{"ApiCount0IsCount1", true, {"each", "0"}, "XXXXXXXXXX"},
        FiringCase{"ApiControlAloneCountsOne", true, {"until"}, "X........."},
        FiringCase{"IoDefaults", false, {}, "XXXXXXXXXX"},
        FiringCase{"IoEach3", false, {"each", "3"}, "..X..X..X."},
        FiringCase{"IoAfter3", false, {"after", "3"}, "..X......."},
        FiringCase{"IoUntil3", false, {"until", "3"}, "XXX......."},
        FiringCase{"IoCount0IsCount1", false, {"after", "0"}, "X........."}),
    [](const ::testing::TestParamInfo<FiringCase>& info) { return std::string(info.param.label); });

// "disable" has two forms. With nothing after the point's name it stops the point at once; with a
// further word it leaves the point live for a number of firings. That word is a mere placeholder
// ("whatever" and "x" do equally well), and the number behind it is the limit.
TEST(ErrorInjection, DisableWithACountLetsThatManyMoreFire)
{
    for (bool api : {true, false}) {
        ErrorInjection t;
        if (api)
            t.declareAPIInjectionPoint("p", 0, "point p");
        else
            t.declareIOInjectionPoint("p", 0, "point p");
        ASSERT_EQ(enable(t, api, {"enable", "p"}), StatusCode::Success);
        EXPECT_EQ(hits(t, api, 2), "XX");
        std::string out;
        ASSERT_EQ(enable(t, api, {"disable", "p", "whatever", "2"}, &out), StatusCode::Success);
        EXPECT_EQ(out, "Disabling tminjection point p after 2 firings!\n");
        // Five hits cover both sides of the limit: the two firings still granted, then three hits
        // with none.
        EXPECT_EQ(hits(t, api, 5), "XX...") << (api ? "API" : "IO");

        // Arms the point again, as its firings have run out, so that the next form of "disable"
        // also starts from an enabled point.
        ASSERT_EQ(enable(t, api, {"enable", "p"}), StatusCode::Success);
        ASSERT_EQ(enable(t, api, {"disable", "p", "x"}, &out), StatusCode::Success);
        EXPECT_EQ(out, "Disabling tminjection point p after 1 firings!\n") << "a missing count is 1";
        EXPECT_EQ(hits(t, api, 3), "X..");

        ASSERT_EQ(enable(t, api, {"enable", "p"}), StatusCode::Success);
        ASSERT_EQ(enable(t, api, {"disable", "p"}, &out), StatusCode::Success);
        EXPECT_EQ(out, "Disabling tm injection point p!\n");
        EXPECT_EQ(hits(t, api, 3), "...");
    }
}

TEST(ErrorInjection, ReenablingContinuesTheCycle)
{
    ErrorInjection t;
    t.declareAPIInjectionPoint("p", 0, "point p");
    ASSERT_EQ(enable(t, true, {"enable", "p", "each", "3"}), StatusCode::Success);
    EXPECT_EQ(hits(t, true, 2), "..");
    ASSERT_EQ(enable(t, true, {"disable", "p"}), StatusCode::Success);
    EXPECT_EQ(hits(t, true, 2), "..") << "a disabled point counts nothing";
    // Enabling does not restart the count. Two hits were counted before the point was disabled, so
    // the four below are numbers 3 to 6, of which 3 and 6 fire: "X..X". A fresh count would give
    // "..X.".
    ASSERT_EQ(enable(t, true, {"enable", "p", "each", "3"}), StatusCode::Success);
    EXPECT_EQ(hits(t, true, 4), "X..X");
}

TEST(ErrorInjection, UnknownControlLeavesThePointDisabled)
{
    for (bool api : {true, false}) {
        ErrorInjection t;
        if (api)
            t.declareAPIInjectionPoint("p", 0, "point p");
        else
            t.declareIOInjectionPoint("p", 0, "point p");
        // Armed first, so that the dots at the end can come only from the refused command: an
        // unknown control switches a live point off and does not just leave it as it was.
        ASSERT_EQ(enable(t, api, {"enable", "p"}), StatusCode::Success);
        std::string out;
        // Control words are matched with case, so "Each" is unknown although "each" is valid. The
        // two back ends word the refusal differently: the IO text ends in "<count>".
        EXPECT_EQ(enable(t, api, {"enable", "p", "Each", "2"}, &out), StatusCode::InternalError);
        EXPECT_EQ(out, api ? "Unknown injection point control, use [each|after|until]\n"
                           : "Unknown injection point control, use [each|after|until] <count>\n");
        EXPECT_EQ(hits(t, api, 3), "...");
    }
}

TEST(ErrorInjection, BadNumbersAreRefusedAndChangeNothing)
{
    ErrorInjection t;
    t.declareAPIInjectionPoint("p", 0, "point p");
    // The whole word has to be an unsigned 32-bit number. "3x" has a letter left over, "-1" has a
    // sign, and 4294967296 is one more than the largest value, 4294967295, which the last line of
    // the test accepts.
    for (const char* bad : {"3x", "-1", "4294967296", ""}) {
        std::string out;
        EXPECT_EQ(enable(t, true, {"enable", "p", "each", bad}, &out), StatusCode::InternalError) << bad;
        EXPECT_NE(out.find("Invalid number: "), std::string::npos) << out;
    }
    // The word after the count is the extra info, and it is held to the same rule: "1z" fails the
    // command although the count before it is good.
    EXPECT_EQ(enable(t, true, {"enable", "p", "each", "1", "1z"}), StatusCode::InternalError);
    EXPECT_EQ(enable(t, true, {"disable", "p", "w", "two"}), StatusCode::InternalError);
    // The point was dormant before the refused commands and still is. Had "each 1" been applied
    // before the word behind it was checked, both hits would fire.
    EXPECT_EQ(hits(t, true, 2), "..");
    EXPECT_EQ(enable(t, true, {"enable", "p", "each", "4294967295"}), StatusCode::Success);
}

TEST(ErrorInjection, IoFiringMarksTheTrackerAndTraces)
{
    ErrorInjection t;
    t.declareIOInjectionPoint("io.first", 0, "first writes fail");
    t.declareIOInjectionPoint("io.second", 1, "second writes fail");
    // Only the second point is armed, so hitting point 0 first shows that a dormant neighbour
    // leaves the tracker unmarked.
    ASSERT_EQ(enable(t, false, {"enable", "io.second"}), StatusCode::Success);

    IOTracker tracker(IOTracker::RW);
    std::string traced;
    {
        ConsoleCapture capture;
        t.ioErrorInject(0, tracker);
        EXPECT_FALSE(tracker.injectError());
        t.ioErrorInject(1, tracker);
        // Copied out inside the scope, because the captured text is gone once the capture is
        // destroyed and the console is back.
        traced = capture.text();
    }
    EXPECT_TRUE(tracker.injectError()) << "marked even though no write followed";
    EXPECT_NE(traced.find("Injecting IO Error: io.second second writes fail\n"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("io.first"), std::string::npos);

    IOTracker copy(tracker);
    EXPECT_TRUE(copy.injectError()) << "the copy takes the mark over";
}

TEST(ErrorInjection, ListingsShowEachPointAndItsState)
{
    ErrorInjection t;
    t.declareAPIInjectionPoint("a.0", 0, "first");
    t.declareAPIInjectionPoint("a.1", 1, "second");
    t.declareAPIInjectionPoint("a.2", 2, "third");
    t.declareIOInjectionPoint("i.0", 0, "io first");
    t.declareIOInjectionPoint("i.1", 1, "io second");
    // The words after the name are mode, count and extra info, so "until 5 7" is listed as "fires
    // until 5" with "Extra info: 7". A point without a firing limit is listed with 4294967295
    // firings.
    ASSERT_EQ(enable(t, true, {"enable", "a.1", "until", "5", "7"}), StatusCode::Success);
    ASSERT_EQ(enable(t, true, {"enable", "a.2"}), StatusCode::Success);
    // The counted "disable" leaves a.2 listed as enabled and only lowers its firings to 3. Its
    // mode reads "each 1", which is what "enable" without a control word sets.
    ASSERT_EQ(enable(t, true, {"disable", "a.2", "w", "3"}), StatusCode::Success);
    ASSERT_EQ(enable(t, false, {"enable", "i.1", "after", "2"}), StatusCode::Success);

    std::string api;
    ASSERT_EQ(enable(t, true, {"list"}, &api), StatusCode::Success);
    EXPECT_EQ(api,
              "tm API Injection Points:\n"
              "===============================\n"
              "0 a.0 first\n"
              "1 a.1 second enabled; fires until 5; for 4294967295 firings. Extra info: 7\n"
              "2 a.2 third enabled; fires each 1; for 3 firings.\n"
              "===============================\n\n");

    std::string io;
    ASSERT_EQ(enable(t, false, {"list"}, &io), StatusCode::Success);
    // The IO listing has an empty line after each point, which the API listing has not. In both, a
    // dormant point shows just its number, name and description.
    EXPECT_EQ(io,
              "tm IO Injection Points:\n"
              "===============================\n"
              "0 i.0 io first\n\n"
              "1 i.1 io second enabled; fires after 2; for 4294967295 firings.\n\n"
              "===============================\n\n");
}

// One command for a back end, with the code it returns and its complete answer. The text is
// compared whole, so a change of a single blank or newline in a message fails the row.
struct BackEndCase {
    bool api;
    std::vector<std::string> words;
    StatusCode result;
    const char* output;
};

TEST(ErrorInjection, BackEndMessages)
{
    // Commands and point names are matched with case: "P" is not found although "p" is declared,
    // and "Enable" is no command. A missing point name brings the syntax text, while an unknown
    // one is named in the answer.
    const std::vector<BackEndCase> cases = {
        {false, {}, StatusCode::InternalError, "Invalid IO Injection Point command for module: tm\n"},
        {true, {}, StatusCode::InternalError, "Invalid API Injection Point command for module: tm\n"},
        {false, {"enable"}, StatusCode::InternalError,
         "Invalid IO Injection Point enable command for module: tm\n"
         "Syntax is: ovu ioError tm enable [[each | after | until] <count>\n"},
        {true, {"disable"}, StatusCode::InternalError,
         "Invalid API Injection Point disable command for module: tm\n"
         "Syntax is: ovu apiError tm disable [[each | after | until] <count>\n"},
        {false, {"enable", "nope"}, StatusCode::InternalError, "Error, tm IO injection point nope not found!\n"},
        {true, {"enable", "P"}, StatusCode::InternalError, "Error, tm API injection point P not found!\n"},
        {true, {"disable", "nope"}, StatusCode::InternalError, "Error, tm API injection point nope not found!\n"},
        {false, {"disable", "nope", "w", "2"}, StatusCode::InternalError,
         "Error, tm IO injection point nope not found!\n"},
        {true, {"enable", "p", "after", "2"}, StatusCode::Success, "Enabling tm API injection point p!\n"},
        {false, {"enable", "p"}, StatusCode::Success, "Enabling tm IO injection point p!\n"},
        {true, {"frob"}, StatusCode::InternalError,
         "Invalid API Injection command. Use {list | enable <point-name> | disable <point-name> }.\n"},
        {false, {"Enable", "p"}, StatusCode::InternalError,
         "Invalid IO Injection command. Use {list | enable <point-name> | disable <point-name> }.\n"},
    };
    for (const BackEndCase& c : cases) {
        // A new table for each row keeps one row's arming out of the next. The name p is declared
        // on both sides, as API and IO points have separate lists and may share names.
        ErrorInjection t;
        t.declareAPIInjectionPoint("p", 0, "api p");
        t.declareIOInjectionPoint("p", 0, "io p");
        std::string out;
        // The label spells out the row's command, for example "api enable P", so that a failure
        // names its row.
        std::string label = c.api ? "api" : "io";
        for (const std::string& w : c.words)
            label += " " + w;
        EXPECT_EQ(enable(t, c.api, c.words, &out), c.result) << label;
        EXPECT_EQ(out, c.output) << label;
    }
}

TEST(ErrorInjection, FiringAnswersTheCallersCodeAndNamesThePoint)
{
    ErrorInjection t;
    t.declareAPIInjectionPoint("p", 0, "point p");
    ASSERT_EQ(enable(t, true, {"enable", "p"}), StatusCode::Success);
    bool fired = false;
    // The code is the caller's choice on each hit: the one passed in comes back, NotExecuted here
    // and DiskError in apiHit.
    EXPECT_EQ(t.apiErrorInject(0, StatusCode::NotExecuted, fired), StatusCode::NotExecuted);
    EXPECT_TRUE(fired);
    std::string name, description;
    t.apiErrorName(0, name, description);
    EXPECT_EQ(name, "p");
    EXPECT_EQ(description, "point p");
    // Compares addresses, so the table must hand out the shared trace object itself and not an
    // equal copy.
    EXPECT_TRUE(&t.getTrace() == &injectionTrace);
}

TEST(ErrorInjection, ProgrammingErrorsAreFatal)
{
    // Points are declared in number order from 0: the next number must equal the count so far, so
    // 1 is refused on an empty table. The expected text is a regular expression, in which " +"
    // stands for one or more blanks and the brackets are escaped.
    EXPECT_FATAL(
        {
            ErrorInjection t;
            t.declareAPIInjectionPoint("a", 1, "skips 0");
        },
        "Assertion failed: num \\(1\\) asserted to be +== apiInjectionPoints.size\\(\\) \\(0\\)");
    // A correct number is not enough, as a name may occur only once among the IO points; the
    // console finds points by name.
    EXPECT_FATAL(
        {
            ErrorInjection t;
            t.declareIOInjectionPoint("a", 0, "one");
            t.declareIOInjectionPoint("a", 1, "again");
        },
        "Assertion failed: ioInjectionPoints\\[i\\]->name != name");
    // One declared point makes 0 the only valid number, so hitting 1 stops the program and is not
    // taken for a dormant point.
    EXPECT_FATAL(
        {
            ErrorInjection t;
            t.declareAPIInjectionPoint("a", 0, "one");
            bool fired;
            t.apiErrorInject(1, StatusCode::DiskError, fired);
        },
        "Assertion failed: num \\(1\\) asserted to be +< apiInjectionPoints.size\\(\\) \\(1\\)");
    // Asking an empty table for a name is fatal too. Only the path of the header is matched here,
    // not the text of the assertion.
    EXPECT_FATAL(
        {
            ErrorInjection t;
            std::string n;
            std::string d;
            t.apiErrorName(0, n, d);
        },
        "util/ErrorInjection/ErrorInjection.h");
}

TEST(ErrorInjection, HitsAndConsoleChangesMayOverlap)
{
    // A disk task counts hits while the console arms and disarms the point.
    ErrorInjection t;
    t.declareAPIInjectionPoint("p", 0, "point p");
    t.declareIOInjectionPoint("q", 0, "point q");
    std::atomic<bool> stop{false};
    // The results are dropped because the pattern depends on timing. What still counts is apiHit's
    // own check, that a firing brings the caller's code, and that the commands below succeed in
    // the meantime.
    std::thread hitter([&] {
        while (!stop.load()) {
            apiHit(t, 0);
            ioHit(t, 0);
        }
    });
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(enable(t, true, {"enable", "p", "each", "2"}), StatusCode::Success);
        EXPECT_EQ(enable(t, false, {"enable", "q", "until", "3"}), StatusCode::Success);
        std::ostringstream listing;
        t.listAPIInjectionPoints("tm", listing);
        EXPECT_EQ(enable(t, true, {"disable", "p"}), StatusCode::Success);
        EXPECT_EQ(enable(t, false, {"disable", "q", "w", "1"}), StatusCode::Success);
    }
    stop.store(true);
    // The thread uses t and stop by reference, so it has to be joined before they go out of scope,
    // and stop has to be set first or the join would wait forever.
    hitter.join();
}

// ---------------------------------------------------------------------------
// The console commands, on the managers' own tables.

struct CommandCase {
    const char* line;
    int result;
    const char* output;
};

TEST(ErrorInjectionCommands, ModuleWordsAndUsage)
{
    // The commands answer 0 for success and -1 for failure. They know different modules: clt and
    // catm belong to apiError alone, and zt is refused by ioError and absent from both lists,
    // though apiError takes it, as the next test shows. A module word without a command is a usage
    // error, and module words are matched with case.
    const std::vector<CommandCase> cases = {
        {"ioError", -1, "ioErrorInjectCommand called with invalid parameters ...\n"},
        {"apiError", -1, "apiErrorInjectCommand called with invalid parameters ...\n"},
        {"ioError list", 0, "ioError injection modules are: rm zm dpm dis dm cm\n"},
        {"apiError list", 0, "apiError injection modules are: rm zm dpm dis dm cm clt catm\n"},
        {"ioError zm", -1, "ioErrorInjectCommand called with invalid parameters ...\n"},
        {"apiError List", -1, "apiErrorInjectCommand called with invalid parameters ...\n"},
        {"ioError zt list", -1, "Error: Unknown manager: zt\n"},
        {"ioError clt list", -1, "Error: Unknown manager: clt\n"},
        {"ioError catm list", -1, "Error: Unknown manager: catm\n"},
        {"apiError RM list", -1, "Error: Unknown manager: RM\n"},
        {"apiError zm enable", -1,
         "Invalid API Injection Point enable command for module: zm\n"
         "Syntax is: ovu apiError zm enable [[each | after | until] <count>\n"},
        {"apiError zm disable LoadDiskPack.Nope", -1, "Error, zm API injection point LoadDiskPack.Nope not found!\n"},
        {"ioError dis enable updateDis.16", -1, "Error, dis IO injection point updateDis.16 not found!\n"},
    };
    for (const CommandCase& c : cases) {
        std::string out;
        EXPECT_EQ(console(c.line, &out), c.result) << c.line;
        EXPECT_EQ(out, c.output) << c.line;
    }
}

TEST(ErrorInjectionCommands, EachModuleWordListsItsOwnTable)
{
    struct Table {
        const char* word;
        ErrorInjection* table;
        bool api;
    };
    // Pairs each module word with the table its manager hands out. The words zt, clt and catm
    // appear only with the API, because ioError refuses them.
    const std::vector<Table> tables = {
        {"rm", &RegionManager::GetInstance()->getErrorInjection(), true},
        {"zm", &ZoneManager::GetInstance()->getErrorInjection(), true},
        {"zt", &ZoneManager::GetInstance()->getZoneTableErrorInjection(), true},
        {"dpm", &DiskPackManager::GetInstance()->getErrorInjection(), true},
        {"dis", &DiskPackManager::GetInstance()->getDISErrorInjection(), true},
        {"dm", &DiskManager::GetInstance()->getErrorInjection(), true},
        {"cm", &ClusterManager::GetInstance()->getErrorInjection(), true},
        {"clt", &CATManager::GetInstance()->getCATLookupTable().getErrorInjection(), true},
        {"catm", &CATManager::GetInstance()->getErrorInjection(), true},
        {"rm", &RegionManager::GetInstance()->getErrorInjection(), false},
        {"zm", &ZoneManager::GetInstance()->getErrorInjection(), false},
        {"dpm", &DiskPackManager::GetInstance()->getErrorInjection(), false},
        {"dis", &DiskPackManager::GetInstance()->getDISErrorInjection(), false},
        {"dm", &DiskManager::GetInstance()->getErrorInjection(), false},
        {"cm", &ClusterManager::GetInstance()->getErrorInjection(), false},
    };
    for (const Table& t : tables) {
        const std::string line = std::string(t.api ? "apiError " : "ioError ") + t.word + " list";
        std::string viaConsole;
        ASSERT_EQ(console(line, &viaConsole), 0) << line;
        // The table's own listing is the reference, so points can be added to a manager without a
        // change here.
        std::ostringstream direct;
        if (t.api)
            t.table->listAPIInjectionPoints(t.word, direct);
        else
            t.table->listIOInjectionPoints(t.word, direct);
        EXPECT_EQ(viaConsole, direct.str()) << line;
        // Searching backwards from position 0 can match only at the start of the text, so this
        // checks that the answer begins with the heading for this word and kind.
        EXPECT_EQ(viaConsole.rfind(std::string(t.word) + (t.api ? " API" : " IO") + " Injection Points:\n", 0), 0u)
            << viaConsole;
    }
}

TEST(ErrorInjectionCommands, DeclaredTablesOfTheStubs)
{
    std::string out;
    ASSERT_EQ(console("ioError dis list", &out), 0);
    // The newlines around the text pin the complete line, which also means that the point has to
    // be dormant here: an armed one would show its state after the description.
    EXPECT_NE(out.find("\n0 updateDis.0 Cause DIS write to fail LD 0\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n15 updateDis.15 Cause DIS write to fail LD 15\n\n"), std::string::npos) << out;
    EXPECT_EQ(DiskPackManager::GetInstance()->getDISErrorInjection().ioPointCount(), 16u);

    ErrorInjection& zt = ZoneManager::GetInstance()->getZoneTableErrorInjection();
    // An ASSERT, because the lines below ask for names up to number 6 and a number out of range
    // would end the whole test program.
    ASSERT_EQ(zt.apiPointCount(), 7u);
    std::string name, description;
    zt.apiErrorName(0, name, description);
    EXPECT_EQ(name, "ZoneTable0.WriteFail");
    zt.apiErrorName(2, name, description);
    EXPECT_EQ(name, "ZoneTable0.Bad");
    EXPECT_EQ(description, "Forces the primary ZIS to be relocated");
    zt.apiErrorName(6, name, description);
    EXPECT_EQ(name, "ZoneTable2.WriteFail");
}

TEST(ErrorInjectionCommands, ZoneTablePointsAreReachedThroughTheZoneManager)
{
    ErrorInjection& zt = ZoneManager::GetInstance()->getZoneTableErrorInjection();
    std::string out;
    ASSERT_EQ(console("apiError zt enable ZoneTable0.Bad until 2", &out), 0);
    EXPECT_EQ(out, "Enabling zt API injection point ZoneTable0.Bad!\n");
    EXPECT_EQ(apiHit(zt, 2), 'X');
    EXPECT_EQ(apiHit(zt, 3), '.') << "only the named point";
    // ZoneTable0.Bad is number 2 in this table. The hit on 3 in between does not touch its count,
    // so this is its second hit and still fires under "until 2"; the third does not, and the point
    // is used up for later tests.
    EXPECT_EQ(apiHit(zt, 2), 'X');
    EXPECT_EQ(apiHit(zt, 2), '.');
}

TEST(ErrorInjectionCommands, ArmedZoneManagerLoadFailsWithItsCode)
{
    // The load takes the system manager's region sector cache before anything else.
    SystemManager* sm = SystemManager::GetInstance();
    // Only made when there is none yet. It is left in place afterwards, since the system manager
    // is shared by the whole process.
    if (!sm->pRegionMetaDataTracker)
        sm->pRegionMetaDataTracker = new RegionMetaDataTracker;
    ZoneManager* zm = ZoneManager::GetInstance();
    ASSERT_EQ(console("apiError zm enable LoadDiskPack.BadMetadata until 2"), 0);
    const std::string injected =
        "Injecting API Error: LoadDiskPack.BadMetadata LDP fails with BadMetadata with StatusCode StatusCode::BadMetadata\n";
    // Loads 0 and 1 use up the two firings of "until 2". Load 2 passes the same point without one,
    // which ties the earlier failures to the injection and not to the state of the manager.
    for (int load = 0; load < 3; ++load) {
        std::string traced;
        StatusCode sc;
        {
            ConsoleCapture capture;
            sc = zm->LoadDiskPack();
            traced = capture.text();
        }
        if (load < 2) {
            EXPECT_EQ(sc, StatusCode::BadMetadata) << load;
            EXPECT_NE(traced.find(injected), std::string::npos) << load << traced;
        } else {
            // Past the point the load goes on to the zone table, which no pack holds here.
            EXPECT_EQ(traced.find(injected), std::string::npos) << traced;
            EXPECT_NE(traced.find("ZoneTable read-only status is false"), std::string::npos) << traced;
        }
    }
    EXPECT_FALSE(zm->packLoaded());
}

TEST(ErrorInjectionCommands, FailuresOfTheBackEndFailTheCommand)
{
    std::string out;
    // The back end's InternalError reaches the console as -1, with the back end's message as the
    // only output.
    EXPECT_EQ(console("ioError dis enable updateDis.3 sometimes", &out), -1);
    EXPECT_EQ(out, "Unknown injection point control, use [each|after|until] <count>\n");
    EXPECT_EQ(console("apiError zm frob", &out), -1);
    EXPECT_EQ(console("ioError dis enable updateDis.3 each 2", &out), 0);
    EXPECT_EQ(out, "Enabling dis IO injection point updateDis.3!\n");
    ErrorInjection& dis = DiskPackManager::GetInstance()->getDISErrorInjection();
    std::string pattern;
    // "each 2" counts the hits on updateDis.3 alone: the first gives '.', the second 'X', and
    // point 2 is dormant, so the pattern is ".X.".
    for (unsigned long point : {3, 3, 2})
        pattern += ioHit(dis, point);
    EXPECT_EQ(pattern, ".X.");
    // Disarmed again because this table belongs to the manager and outlives the test.
    EXPECT_EQ(console("ioError dis disable updateDis.3", &out), 0);
    EXPECT_EQ(out, "Disabling dis injection point updateDis.3!\n");
}

} // namespace
