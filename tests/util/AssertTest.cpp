#include "util/Assert.h"

#include "mgmt/DebugClass.h"
#include "sim/SimControl.h"
#include "util/DiagnosticHandler.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

std::filesystem::path freshRoot(const char* tag)
{
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("ovu-" + std::string(tag) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::remove_all(dir);
    return dir;
}

std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const std::string kStars(63, '*');
const std::string kLongStars(101, '*');

// Each report runs in a child process of its own (the report ends it), on a
// root of its own, with its standard output caught in a file of that root.
class AssertReportTest : public ::testing::Test {
protected:
    // The child runs this again (the death tests re-run the binary): it takes
    // the parent's root from the environment.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = std::getenv(kRootVariable)) {
            m_root = inherited;
            m_inChild = true;
            return;
        }
        m_root = freshRoot("assert");
        std::filesystem::create_directories(m_root);
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        std::filesystem::remove_all(m_root);
    }

    static constexpr const char* kRootVariable = "OVU_ASSERT_TEST_ROOT";

    // In the child: the stand-in up and stdout into <root>/report.txt.
    void childSetUp(bool secondary = false)
    {
        if (!simStart(m_root.c_str()))
            std::_Exit(2);
        if (!std::freopen((m_root / "report.txt").c_str(), "w", stdout))
            std::_Exit(3);
        if (secondary)
            DiagnosticsManager::GetInstance()->m_running = true;
    }

    std::string report() const { return slurp(m_root / "report.txt"); }

    // What the report left with the kernel for the next start.
    std::string storedReason() const
    {
        const bool wasRunning = simRunning();
        if (wasRunning)
            simStop();
        EXPECT_TRUE(simStart(m_root.c_str()));
        std::string reason = simLastRebootReason();
        simStop();
        return reason;
    }

    std::filesystem::path m_root;
    // A death test's child runs the test again up to its own case: a test
    // with several cases checks each result in the parent only.
    bool m_inChild = false;
};

// A macro check that fails; its line is part of the report and the reason.
int g_two = 2;
constexpr int kFailUnaryLine = __LINE__ + 3;
void failUnary()
{
    OVU_ASSERT(g_two + 1 == 4);
}

// "20261215 17:45 ": the local date and time the reason was stored.
const char* const kReasonStamp = "[0-9]{8} [0-9]{2}:[0-9]{2} ";

const char* const kEdr = "EDR: fatal error kind 0x101 at util/Assert.cpp:[0-9]+";

TEST_F(AssertReportTest, UnaryReportEndsTheProcessAndKeepsTheReason)
{
    EXPECT_EXIT(
        {
            childSetUp();
            failUnary();
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr);
    const int line = kFailUnaryLine;

    const std::string out = report();
    const std::string header = kStars + "\n" + kStars + "\nAssertion failed: g_two + 1 == 4\n" +
                               "  Failed at:\n  File       : tests/util/AssertTest.cpp\n" +
                               "  Line number: " + std::to_string(line) + "\n";
    EXPECT_EQ(count(out, header), 2u) << out;  // before and after the diagnostics
    EXPECT_THAT(out, ::testing::ContainsRegex(
                         "  Function   : failUnary\n  Thread     : 0x[0-9a-f]{8,} \\([^)]*\\)\n"
                         "  OVU version: [^\n]+\n  Build date : [^\n]+\n  Uptime     : [^\n]*\n"
                         "  Time now   : [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                         "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n"
                         "  TimeZone   : \\+0h0m\n\\*{63}\n\\*{63}\n"));
    EXPECT_NE(out.find("\nIf there is no output beyond this point, try doing 'rtpc <rtpId>'\n"
                       "If this doesn't complete, you will need to see what threads are blocking\n"
                       "this thread using 'tw "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Secondary ASSERT"), std::string::npos);

    const std::string reason = storedReason();
    EXPECT_THAT(reason, ::testing::MatchesRegex(kReasonStamp +
                                                std::string("Assert@tests/util/AssertTest\\.cpp:") +
                                                std::to_string(line) + " 'g_two \\+ 1 == 4'"));
}

TEST_F(AssertReportTest, BinaryReportShowsBothSides)
{
    EXPECT_EXIT(
        {
            childSetUp();
            reportBinaryAssertion("Region.cpp", 77, "Check", "count", 5, OVU_ASSERT_RELATION,
                                  ">=", "limit", 3);
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr);

    const std::string out = report();
    EXPECT_EQ(count(out, "Assertion failed: count (5) asserted to be  >= limit (3)\n"), 2u) << out;
    EXPECT_NE(out.find("  File       : Region.cpp\n  Line number: 77\n  Function   : Check\n"),
              std::string::npos);
    const std::string reason = storedReason();
    EXPECT_THAT(reason, ::testing::MatchesRegex(kReasonStamp + std::string("Assert@Region\\.cpp:77 5 >= 3")));
}

TEST_F(AssertReportTest, PointerReportPrintsHex)
{
    EXPECT_EXIT(
        {
            childSetUp();
            int* p = nullptr;
            OVU_ASSERT_PTR(p, !=, nullptr);
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr);

    const std::string out = report();
    EXPECT_EQ(count(out, "Assertion failed: p (0x00000000) asserted to be  != nullptr (0x00000000)\n"),
              2u)
        << out;
    EXPECT_NE(out.find("  Function   : TestBody\n"), std::string::npos);
    const std::string reason = storedReason();
    EXPECT_THAT(reason, ::testing::MatchesRegex(
                            kReasonStamp +
                            std::string("Assert@tests/util/AssertTest\\.cpp:[0-9]+ 0x00000000 != 0x00000000")));
}

TEST_F(AssertReportTest, LongReasonIsCut)
{
    const std::string longExpression(400, 'e');
    EXPECT_EXIT(
        {
            childSetUp();
            reportUnaryAssertion("f.cpp", 1, "fn", longExpression.c_str());
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr);

    // The whole expression in the report, 240 characters of reason after the stamp.
    EXPECT_EQ(count(report(), "Assertion failed: " + longExpression + "\n"), 2u);
    const std::string reason = storedReason();
    ASSERT_EQ(reason.size(), 255u) << reason;
    EXPECT_EQ(reason.substr(15), ("Assert@f.cpp:1 '" + longExpression).substr(0, 240));
}

TEST_F(AssertReportTest, SecondaryAssertionPrintsBanner)
{
    EXPECT_EXIT(
        {
            childSetUp(true);
            reportUnaryAssertion("d.cpp", 9, "dump", "pass");
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr);

    const std::string out = report();
    const std::string banner = kLongStars + "\n" + kLongStars +
                               "\n*** Secondary ASSERT failure generating diags - scroll up to start "
                               "of diags see original failure. ***\n" +
                               kLongStars + "\n" + kLongStars + "\n";
    EXPECT_EQ(count(out, banner), 1u) << out;
    // The banner follows the second header block.
    EXPECT_LT(out.rfind("  Failed at:"), out.find(banner));
    EXPECT_THAT(storedReason(),
                ::testing::MatchesRegex(kReasonStamp + std::string("Assert@d\\.cpp:9 'pass'")));
}

// A check failing inside the report's own diagnostics: its report hands back
// to the first one, which completes its steps and alone ends the process.
TEST_F(AssertReportTest, NestedReportReturnsToTheFirstOne)
{
    EXPECT_EXIT(
        {
            childSetUp();
            new DiagnosticHandler(
                [](std::ostream& out) {
                    out << "nester: before" << std::endl;
                    reportUnaryAssertion("inner.cpp", 7, "innerDump", "nested");
                    out << "nester: went on" << std::endl;
                },
                "Nester", 200);
            reportUnaryAssertion("outer.cpp", 3, "outer", "first");
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr);

    const std::string out = report();
    const std::string banner = kLongStars + "\n" + kLongStars +
                               "\n*** Secondary ASSERT failure generating diags - scroll up to start "
                               "of diags see original failure. ***\n";
    EXPECT_EQ(count(out, "Assertion failed: first\n"), 2u) << out;
    EXPECT_EQ(count(out, "Assertion failed: nested\n"), 2u) << out;
    EXPECT_EQ(count(out, banner), 1u) << out;
    EXPECT_EQ(count(out, "Diagnostics re-entered, aborting\n"), 1u) << out;
    EXPECT_EQ(out.find("nester: went on"), std::string::npos) << "the failed check's caller does not go on";
    // Nested header twice, its banner, then the first report's closing header.
    const size_t nestedEnd = out.rfind("Assertion failed: nested\n");
    const size_t bannerAt = out.find(banner);
    const size_t firstClosing = out.rfind("Assertion failed: first\n");
    EXPECT_LT(out.find("nester: before"), out.find("Assertion failed: nested\n"));
    EXPECT_LT(nestedEnd, bannerAt);
    EXPECT_LT(bannerAt, firstClosing);
    EXPECT_EQ(out.find("Assertion failed", firstClosing + 1), std::string::npos) << out;
    // Each report stores its reason as it goes; the nested one came last.
    EXPECT_THAT(storedReason(), ::testing::MatchesRegex(kReasonStamp + std::string("Assert@inner\\.cpp:7 'nested'")));
}

// "Time now" and the reason's stamp come from the platform's clock, which the
// firmware may set apart from the machine's.
TEST_F(AssertReportTest, TimesComeFromThePlatformClock)
{
    EXPECT_EXIT(
        {
            childSetUp();
            setenv("TZ", "UTC0", 1);
            tzset();
            struct timespec set = {};
            set.tv_sec = 1930367160;  // 2031-03-04 05:06:00 UTC
            if (ovuClockSettime(OVU_CLOCK_REALTIME, &set) != 0)
                std::_Exit(4);
            reportUnaryAssertion("clock.cpp", 5, "tick", "late");
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr);

    const std::string out = report();
    EXPECT_EQ(count(out, "  Time now   : Tue Mar  4 05:06:"), 2u) << out;
    EXPECT_THAT(storedReason(), ::testing::MatchesRegex("20310304 05:06 Assert@clock\\.cpp:5 'late'"));
}

TEST_F(AssertReportTest, ReportHaltsOtherTasksAndBypassesLocks)
{
    EXPECT_EXIT(
        {
            childSetUp();
            // The task list starts with the debug server's start-up.
            DebugClass::GetInstance()->Initialize();
            const TASK_ID worker = taskSpawnFunction("tWorker", 100, 0, 65536, [] {
                for (;;)
                    taskDelay(1);
            });
            taskDelay(2);
            // Printed by the child once the report has halted everything.
            DiagnosticHandler* probe = new DiagnosticHandler(
                [](std::ostream& out) {
                    out << "probe: halted=" << (taskHaltActive() ? 1 : 0)
                        << " bypass=" << (LockObjectBase::bypass.load() ? 1 : 0) << std::endl;
                },
                "AssertProbe", 200);
            (void)probe;
            (void)worker;
            reportUnaryAssertion("h.cpp", 3, "halt", "0");
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr);

    const std::string out = report();
    EXPECT_NE(out.find("Suspending task 0x"), std::string::npos) << out;
    EXPECT_THAT(out, ::testing::ContainsRegex("\nSuspending task 0x[0-9a-f]{8} \\(tWorker\\)\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("NOT Suspending task 0x[0-9a-f]{8} "));
    EXPECT_NE(out.find("probe: halted=1 bypass=1\n"), std::string::npos) << out;
}

// Three tasks loop on two locks, a fourth makes and drops locks, while a fifth
// asserts. Halted tasks stop at the entry of a platform call, also while they
// own one of a lock's mutexes or the registries' protection; the report's lock
// dump must finish all the same.
TEST_F(AssertReportTest, ReportFinishesWhileOtherTasksLoopOnLocks)
{
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        EXPECT_EXIT(
            {
                childSetUp();
                alarm(10);  // a hung report fails the run instead of the whole test
                static LockObject* busy = new LockObject("rBusy");
                static ExtendingLockObject* busyExtending = new ExtendingLockObject("eBusy");
                for (const char* name : {"tLoop1", "tLoop2", "tLoop3"})
                    taskSpawnFunction(name, 100, 0, 65536, [] {
                        for (;;) {
                            busy->LockShared();
                            busy->LockRelease();
                            busyExtending->LockShared();
                            busyExtending->LockRelease();
                        }
                    });
                // And one that keeps the registries changing under their protection lock.
                taskSpawnFunction("tChurn", 100, 0, 65536, [] {
                    for (;;)
                        LockObject churn("rChurn");
                });
                taskDelay(2);
                reportUnaryAssertion("busy.cpp", 12, "busy", "0");
            },
            ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), kEdr)
            << "run " << run;
        if (m_inChild)
            continue;
        const std::string out = report();
        ASSERT_EQ(count(out, "Assertion failed: 0\n"), 2u) << "run " << run << "\n" << out;
        // The lock dump ran to its end (the loops' lock is shown when held).
        ASSERT_NE(out.find(" ExtendingLockObjects\n"), std::string::npos) << out;
        ASSERT_NE(out.find("Diagnostics Complete @ "), std::string::npos) << out;
        ASSERT_THAT(storedReason(), ::testing::MatchesRegex(kReasonStamp + std::string("Assert@busy\\.cpp:12 '0'")))
            << "run " << run;
        std::filesystem::remove(m_root / "report.txt");
    }
}

// Lab mode is asked once per process, so each case runs in a child of its own.
class LabModeTest : public AssertReportTest {};

TEST_F(LabModeTest, AnswerIsCachedForTheRun)
{
    for (bool on : {false, true}) {
        EXPECT_EXIT(
            {
                SimOptions options;
                options.labMode = on;
                if (!simStart(m_root.c_str(), options))
                    std::_Exit(2);
                const int first = InLabMode();
                simSetLabMode(!on);
                const int second = InLabMode();
                std::_Exit((first != 0) == on && second == first ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "lab mode " << on;
    }
}

TEST_F(LabModeTest, FailedSystemCallCountsAsOffAndIsNotRetried)
{
    EXPECT_EXIT(
        {
            childSetUp();
            simUnregisterSyscall(OVU_SYSCALL_LAB_MODE);
            const int first = InLabMode();
            static int calls = 0;
            simRegisterSyscall(OVU_SYSCALL_LAB_MODE,
                               [](intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
                                   ++calls;
                                   return 0;
                               });
            const int second = InLabMode();
            std::fflush(stdout);
            std::_Exit(first == 0 && second == 0 && calls == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(count(report(),
                    "util/Assert.cpp: InLabMode - failed to get current LabMode state via syscall\n"),
              1u)
        << report();
}

} // namespace
