/*
 * Checks the two watchdogs: the one whose passes must not lie more than five seconds apart, and
 * the deadlock one, where a monitor judges how long ago the probe last ran. Thresholds are tested
 * by handing chosen times to EndPass and Judge, and then again by really suspending the thread or
 * holding a lock. Cases that end the process run in a child, where the exit code and error output
 * are matched. The watchdogs, the SystemManager flags and the clock speed are shared by the whole
 * process, so a test that changes a flag or the speed in the parent puts it back.
 */
#include "system/Watchdog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <unistd.h>

#include "cat/CATManager.h"
#include "sim/SimControl.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"

namespace {

using testsupport::occurrences;
using testsupport::waitUntil;

constexpr const char* kAlert = "** WATCHDOG ALERT **";
constexpr const char* kWarning = "** DEADLOCK WATCHDOG WARNING **";
constexpr const char* kFailure = "** DEADLOCK WATCHDOG FAILURE **";

class WatchdogTest : public testsupport::SimRootTest
{
protected:
    // The "threadsafe" style starts the test program afresh for each death test instead of
    // carrying on from a bare fork, which matters because watchdog threads are already running by
    // then.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SimRootTest::SetUp();
    }
    // Fetched while the fixture is being constructed, so before SetUp runs.
    Watchdog* dog = Watchdog::GetInstance();
};

TEST_F(WatchdogTest, BothWatchdogsStartTheirThreadsOnceAtTheirPriorities)
{
    DeadlockWatchdog* deadlock = DeadlockWatchdog::GetInstance();
    EXPECT_EQ(deadlock->Initialize(), StatusCode::Success);
    const struct
    {
        const char* name;
        int task;
        int priority;
    } threads[] = {{"tWatchdog", dog->TaskId(), 120},
                   {"tDeadlockWD", deadlock->ProbeTaskId(), 120},
                   {"tDeadlockWDm", deadlock->MonitorTaskId(), 89}};
    for (const auto& t : threads) {
        SCOPED_TRACE(t.name);
        // In VxWorks calls an id of 0 means the calling task, so going on would read the priority
        // of the test's own task.
        ASSERT_NE(t.task, 0);
        EXPECT_EQ(taskNameToId(t.name), t.task);
        // Lower numbers are more urgent in VxWorks, so the monitor at 89 can run ahead of the
        // probe at 120. The start value of -1 matches none of the expected priorities.
        int priority = -1;
        ASSERT_EQ(taskPriorityGet(t.task, &priority), OK);
        EXPECT_EQ(priority, t.priority);
    }
    // Asking for the instance again must give the task id read into the table earlier, not a
    // second thread.
    EXPECT_EQ(Watchdog::GetInstance()->TaskId(), threads[0].task);
}

// The passes' check on its own, with the thread held so that only the
// case's passes count: five seconds since the last pass is normal, six is not.
TEST_F(WatchdogTest, APassMoreThanFiveSecondsAfterTheLastRaisesOneAlert)
{
    ASSERT_EQ(taskSuspend(dog->TaskId()), OK);
    ASSERT_TRUE(waitUntil([&] { return taskIsSuspended(dog->TaskId()) != 0; }, 5));
    // Each gap counts from the time the case before it left behind. The text uses whole minutes
    // for long gaps: 600 / 60 gives "10Mins", while 6 stays in seconds.
    const struct
    {
        uint32_t gap;
        const char* says;  // null: no alert
    } cases[] = {{1, nullptr}, {5, nullptr}, {6, "Watchdog has not run for 6Secs"},
                 {600, "Watchdog has not run for 10Mins"}, {0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        const uint32_t last = dog->LastRunTime();
        testsupport::ConsoleCapture capture;
        dog->EndPass(last + c.gap, getTimebase());
        const std::string out = capture.text();
        EXPECT_EQ(dog->LastRunTime(), last + c.gap);
        EXPECT_EQ(occurrences(out, kAlert), c.says ? 1u : 0u) << out;
        if (c.says) {
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
            EXPECT_NE(out.find("system/Watchdog.cpp:"), std::string::npos) << out;
        }
    }
    std::ostringstream perf;
    dog->PerfInfo(perf, true, false);
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the text begins with the heading.
    EXPECT_EQ(perf.str().rfind("Watchdog timings:\n", 0), 0u) << perf.str();
    EXPECT_NE(perf.str().find("Samples="), std::string::npos) << perf.str();
    // The cases moved the last run time 1 + 5 + 6 + 600 = 612 seconds ahead. This pass sets it to
    // the present before the thread resumes and measures from it.
    dog->EndPass(static_cast<uint32_t>(getTimeSecond()), getTimebase());
    ASSERT_EQ(taskResume(dog->TaskId()), OK);
}

// The debug console's "perf" reaches both: "deadlockWatchdog" as the whole
// word, the other by its first seven letters.
TEST_F(WatchdogTest, PerfReachesBothTimingsByTheirWords)
{
    SystemManager::GetInstance()->packLoaded.store(true);
    // "watchdo" is exactly seven letters and matches, while "watch" is too short. One letter too
    // many, as in "deadlockWatchdogs", already misses.
    const struct
    {
        const char* line;
        const char* shows;  // null: nothing matches
    } cases[] = {
        {"perf watchdog", "Watchdog Perf info\n------------------\nWatchdog timings:\n"},
        {"perf watchdo", "Watchdog Perf info\n"},
        {"perf deadlockWatchdog", "DeadlockWatchdog Perf info\n--------------------------\nDeadlockWatchdog timings:\n"},
        {"perf deadlockWatchdogs", nullptr},
        {"perf watch", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        const int rc = testsupport::runConsoleLine(c.line, &out);
        EXPECT_EQ(rc, c.shows ? 0 : -1) << out;
        if (c.shows)
            EXPECT_EQ(out.rfind(c.shows, 0), 0u) << out;
        else
            EXPECT_NE(out.find("No matching manager found"), std::string::npos) << out;
    }
    std::string list;
    testsupport::runConsoleLine("perf list", &list);
    // Both entries are searched for as one string, so they must stand next to each other and in
    // this order.
    EXPECT_NE(list.find("deadlockWatchdog = Deadlock Watchdog Perf info\nwatchdog = Watchdog Perf info\n"),
              std::string::npos)
        << list;
    SystemManager::GetInstance()->packLoaded.store(false);
}

// The gap made by the test: the stand-in's priorities starve nothing.
TEST_F(WatchdogTest, TheThreadHeldOffForLongerThanFiveSecondsAlertsOnce)
{
    simSetClockSpeed(2.0);
    // Both holds keep well clear of the five-second limit, so the thread's own timing between
    // passes can't tip a case over.
    const struct
    {
        unsigned heldSeconds;
        size_t alerts;
    } cases[] = {{2, 0}, {9, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heldSeconds);
        testsupport::ConsoleCapture capture;
        ASSERT_EQ(taskSuspend(dog->TaskId()), OK);
        taskDelay(static_cast<int>(c.heldSeconds) * sysClkRateGet());
        ASSERT_EQ(taskResume(dog->TaskId()), OK);
        // Gives the resumed thread three seconds to make its late pass and print, and later passes
        // in that time must not add a second alert.
        taskDelay(3 * sysClkRateGet());
        const std::string out = capture.text();
        EXPECT_EQ(occurrences(out, kAlert), c.alerts) << out;
    }
    simSetClockSpeed(1.0);
}

// The monitor's judgement at a stand-in time: warnings past two minutes,
// nothing while the system stands by (the count then starts afresh).
TEST_F(WatchdogTest, TheMonitorWarnsPastTwoMinutesAndNeverInStandby)
{
    DeadlockWatchdog* deadlock = DeadlockWatchdog::GetInstance();
    SystemManager* sm = SystemManager::GetInstance();
    // Minutes are rounded down, so 121 seconds reads as "2Mins". At 240 there is still only a
    // warning; the stop needs 241, which the next test covers.
    const struct
    {
        uint32_t delta;
        bool standby;
        const char* says;  // null: no warning
    } cases[] = {{120, false, nullptr},
                 {121, false, "DeadlockWatchdog has not run for 2Mins"},
                 {240, false, "DeadlockWatchdog has not run for 4Mins"},
                 {100000, true, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        sm->inStandby.store(c.standby);
        const uint32_t last = deadlock->LastRunTime();
        testsupport::ConsoleCapture capture;
        deadlock->Judge(last + c.delta);
        const std::string out = capture.text();
        // Cleared straight after the judgement, because the flag is shared with the monitor's own
        // task.
        sm->inStandby.store(false);
        EXPECT_EQ(occurrences(out, kWarning), c.says ? 1u : 0u) << out;
        EXPECT_EQ(out.find(kFailure), std::string::npos) << out;
        if (c.says) {
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
            EXPECT_NE(out.find("Listing all tasks which are ready to run"), std::string::npos) << out;
            EXPECT_NE(out.find("Dumping the current contended LockObject state:"), std::string::npos) << out;
        }
        // A warning leaves the last run time alone, so the overdue time keeps growing towards the
        // stop; standby moves it up to the judged time.
        EXPECT_EQ(deadlock->LastRunTime(), c.standby ? last + c.delta : last);
    }
}

TEST_F(WatchdogTest, TheMonitorStopsTheSystemPastFourMinutes)
{
    // The pattern is matched against the child's error output only, so standard output is pointed
    // there first. The (.|\n)* pieces let other lines stand between the expected ones.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            DeadlockWatchdog* deadlock = DeadlockWatchdog::GetInstance();
            deadlock->Judge(deadlock->LastRunTime() + 241);
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE),
        "DEADLOCK WATCHDOG FAILURE \\*\\*(.|\n)*DeadlockWatchdog has not run for 4Mins(.|\n)*"
        "currentTime - lastRunTime(.|\n)*DeadlockWatchdog::thresholdInSeconds");
}

// "causeLongCATM" holds the CAT manager's lock for six minutes (at a fast
// clock): the probe is stuck, the monitor warns and then stops the system;
// in standby it says nothing and the command comes back.
TEST_F(WatchdogTest, AHeldCatLockWarnsThenStopsTheSystemButNotInStandby)
{
    // Runs only in the child, and both ways through it end the process. The standby flag is set
    // before the lock is held, so the monitor sees it for the whole hold.
    auto run = [](bool standby) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        // At this speed the six-minute hold takes about 3.6 real seconds.
        simSetClockSpeed(100.0);
        SystemManager::GetInstance()->inStandby.store(standby);
        DeadlockWatchdog::GetInstance();
        if (!standby)
            testsupport::runConsoleLine("causeLongCATM");  // ends in the assertion
        testsupport::ConsoleCapture capture;
        testsupport::runConsoleLine("causeLongCATM");
        const std::string out = capture.text();
        testsupport::childCheck(out.find(kWarning) == std::string::npos, "a warning in standby:\n" + out);
        // This line is what the standby case matches, as proof that the command returned. _Exit
        // then ends the child without running destructors while other tasks are still going.
        std::cerr << "causeLongCATM came back" << std::endl;
        std::_Exit(0);
    };
    // The pieces must come in this order: a warning at three minutes, the task list, the held lock
    // and the stuck probe, and only then the failure.
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE),
                "DEADLOCK WATCHDOG WARNING \\*\\*(.|\n)*has not run for 3Mins(.|\n)*"
                "Listing all tasks which are ready to run(.|\n)*lCATMLock(.|\n)*tDeadlockWD(.|\n)*"
                "DEADLOCK WATCHDOG FAILURE(.|\n)*asserted to be  <= DeadlockWatchdog::thresholdInSeconds");
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "causeLongCATM came back");
}

} // namespace
