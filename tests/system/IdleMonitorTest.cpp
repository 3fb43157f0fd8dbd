#include "system/IdleMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "platform/OSWrappers.h"
#include "sim/SimControl.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"

namespace {

using testsupport::lines;
using testsupport::waitUntil;

// One idle second of the stand-in counts.
constexpr uint64_t kRate = 60000;
constexpr uint32_t kTicksPerSecond = 60;

class IdleMonitorTest : public testsupport::SimRootTest
{
protected:
    IdleMonitor* idle = IdleMonitor::GetInstance();

    // The idle thread's task, 0 when Initialize failed. On a machine loaded to
    // the full the idle class may get no processor for minutes: the thread
    // runs in the normal class here, at the same priority.
    int startIdleThread()
    {
        simSetIdleClass(false);
        const StatusCode sc = idle->Initialize();
        return sc == StatusCode::Success ? idle->TaskId() : 0;
    }
    void TearDown() override
    {
        simSetIdleClass(true);
        SimRootTest::TearDown();
    }

    // The chart's twenty level rows, 100 first: the 120 sample columns of each.
    std::vector<std::string> chartColumns()
    {
        std::ostringstream out;
        idle->DumpIdleHistory(out);
        std::vector<std::string> rows;
        for (const std::string& line : lines(out.str()))
            if (line.size() > 11 && line[10] == '|' && line[11 + IdleMonitor::HistorySamples] == '|')
                rows.push_back(line.substr(11, IdleMonitor::HistorySamples));
        return rows;
    }
};

// Over an interval of `seconds`, `idleLoops` counted by the idle thread at kRate.
TEST_F(IdleMonitorTest, EachSampleIsTheLoadOfItsIntervalClampedToIdle)
{
    const struct
    {
        const char* name;
        uint32_t seconds;
        uint64_t idleLoops;
        uint8_t load;
    } cases[] = {
        {"fully idle", 30, 30 * kRate, 0},
        {"fully busy", 30, 0, 100},
        {"a quarter idle", 30, 30 * kRate / 4, 75},
        {"more idle loops than the interval holds", 30, 90 * kRate, 0},
        {"an hour, almost busy", 3600, kRate, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t start = 1000;
        idle->Restart(kRate, 5, start);
        idle->RecordIdleHistoryAt(start + c.seconds * kTicksPerSecond, 5 + c.idleLoops);
        EXPECT_EQ(idle->HistorySample(0), c.load);
    }
}

TEST_F(IdleMonitorTest, ASampleInTheTickOfThePreviousOneIsNotTaken)
{
    idle->Restart(kRate, 0, 500);
    idle->RecordIdleHistoryAt(560, 0);  // busy
    idle->RecordIdleHistoryAt(560, kRate);
    EXPECT_EQ(idle->HistorySample(0), 100);
    idle->RecordIdleHistoryAt(620, kRate);  // the idle second, measured from the sample at 560
    EXPECT_EQ(idle->HistorySample(0), 0);
    EXPECT_EQ(idle->HistorySample(1), 100);
}

// The oldest sample is the left-most column; a 121st sample pushes the first out.
TEST_F(IdleMonitorTest, TheChartShowsTheLastHundredAndTwentySamplesOldestFirst)
{
    idle->Restart(kRate, 0, 0);
    uint32_t tick = 0;
    uint64_t count = 0;
    // The first sample busy, then half-busy ones, then fully idle ones.
    auto sample = [&](uint64_t idleLoops) {
        tick += 30 * kTicksPerSecond;
        count += idleLoops;
        idle->RecordIdleHistoryAt(tick, count);
    };
    sample(0);
    for (uint32_t i = 1; i < IdleMonitor::HistorySamples; ++i)
        sample(i < 60 ? 15 * kRate : 30 * kRate);

    std::vector<std::string> rows = chartColumns();
    ASSERT_EQ(rows.size(), 20u);
    // Level 100 (row 0): only the first column; level 50 (row 10): the
    // busy one and the half-busy ones; level 55 (row 9): only the busy one.
    EXPECT_EQ(rows[0], "#" + std::string(119, '-'));
    EXPECT_EQ(rows[10], std::string(60, '#') + std::string(60, '-'));
    EXPECT_EQ(rows[9], "#" + std::string(119, ' '));
    EXPECT_EQ(rows[19], std::string(60, '#') + std::string(60, ' '));

    sample(30 * kRate);
    rows = chartColumns();
    EXPECT_EQ(rows[0], std::string(120, '-'));
    EXPECT_EQ(rows[10], std::string(59, '#') + std::string(61, '-'));
}

TEST_F(IdleMonitorTest, TheChartHasItsLevelsAndFooter)
{
    idle->Restart(kRate, 0, 0);
    std::ostringstream out;
    idle->DumpIdleHistory(out);
    const std::vector<std::string> l = lines(out.str());
    ASSERT_EQ(l.size(), 2u + 20u + 3u + 1u) << out.str();
    EXPECT_EQ(l[0], "Dumping CPU utilization history:");
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], "       100|" + std::string(120, '-') + "|100");
    EXPECT_EQ(l[3], "        95|" + std::string(120, ' ') + "|95");
    EXPECT_EQ(l[21], "         5|" + std::string(120, ' ') + "|5");
    EXPECT_EQ(l[22], "          +" + std::string(120, '-') + "+");
    EXPECT_EQ(l[23].size(), 131u);
    EXPECT_EQ(l[24].substr(0, 14), "       -60mins");
    EXPECT_EQ(l[24].substr(l[24].size() - 3), "Now");
    EXPECT_EQ(l[25], "");
}

// Snapshots hold idle ticks (idle count over loops per tick) and the tick
// counter; the clock is slowed so that no tick passes under a case.
TEST_F(IdleMonitorTest, TheIdleShareNeverExceedsTheTicksElapsedAndIsZeroWithoutAny)
{
    simSetClockSpeed(0.001);
    const uint64_t perTick = kRate / kTicksPerSecond;
    const struct
    {
        const char* name;
        uint32_t ticksBack;
        uint64_t idleTicksSince;
        uint8_t percent;
    } cases[] = {
        {"no tick elapsed", 0, 50, 0},
        {"more idle ticks than elapsed", 1000, 5000, 100},
        {"half idle", 1000, 500, 50},
        {"busy", 1000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        idle->Restart(kRate, 1000 * perTick, 0);
        IdleMonitor::ValueSnapshot s;
        idle->TakeValueSnapshot(s);
        EXPECT_EQ(s.idleTicks, 1000u);
        s.ticksElapsed -= c.ticksBack;
        idle->Restart(kRate, (1000 + c.idleTicksSince) * perTick, 0);
        EXPECT_EQ(idle->GetIdlePercentage(s), c.percent);
    }
    simSetClockSpeed(1.0);
}

TEST_F(IdleMonitorTest, IdleTimeLineGivesIdleSecondsPeriodAndShare)
{
    idle->Restart(kRate, 7 * kRate, 0);
    std::string out;
    ASSERT_EQ(testsupport::runConsoleLine("idleTime", &out), 0);
    EXPECT_TRUE(testsupport::hasShape(out.substr(0, 34), "IdleMonitor reports idle time of 7")) << out;
    EXPECT_NE(out.find(" over a period of "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "%)\n") << out;
}

// No idle thread counts here: the second "cpuLoad" waits is all busy.
TEST_F(IdleMonitorTest, CpuLoadIsTheBusyShareOfTheSecondItWaits)
{
    simSetClockSpeed(30.0);
    idle->Restart(kRate, 0, 0);
    std::string out;
    ASSERT_EQ(testsupport::runConsoleLine("cpuLoad", &out), 0);
    EXPECT_EQ(out, "Current CPU load = 100%\n");
    simSetClockSpeed(1.0);
}

// The stand-in's fast clocks that the start-ups here run at, under every
// build of the tests: one calibrated second must still count enough loops.
// At the fastest the second is half a millisecond long.
TEST_F(IdleMonitorTest, TheCalibrationPassesAtTheClocksStartUpsRunAt)
{
    for (double speed : {1.0, 20.0, 50.0, 2000.0}) {
        SCOPED_TRACE(speed);
        simSetClockSpeed(speed);
        EXPECT_GE(idle->Calibrate(), IdleMonitor::MinLoopsPerSecond);
    }
    simSetClockSpeed(1.0);
}

// A host busy with other work keeps the calibrating task off the processor
// for most of its second: here it is parked for all of it after a few
// thousand loops, which counted at the processor's rate all the same.
TEST_F(IdleMonitorTest, TheCalibrationOfATaskKeptOffTheProcessorStillMeasuresItsRate)
{
    std::atomic<uint64_t> rate{0};
    std::atomic<bool> done{false};
    const TASK_ID calibrating = taskSpawnFunction("tCalibrate", 100, 0, 65536, [&] {
        rate.store(idle->Calibrate());
        done.store(true);
    });
    ASSERT_NE(calibrating, ERROR);
    while (idle->LoopsPerSecond() == 0 && !done.load()) {
    }
    ASSERT_EQ(taskSuspend(calibrating), OK);
    taskDelay(2 * sysClkRateGet());
    ASSERT_FALSE(done.load()) << "the calibration ran on";
    ASSERT_EQ(taskResume(calibrating), OK);
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, 60));
    EXPECT_GE(rate.load(), IdleMonitor::MinLoopsPerSecond);
}

// Over a round of `ticks` the idle thread credits the calibrated loops of the
// round's share that the process left the processor unused; the ticks may
// come faster than real time (a test clock), and a process busy on several
// host processors at once is simply busy.
TEST_F(IdleMonitorTest, ARoundCreditsTheLoopsOfTheProcessorTimeLeftUnused)
{
    const struct
    {
        const char* name;
        uint32_t ticks;
        uint64_t realMicros;
        uint64_t busyMicros;
        uint64_t loops;
    } cases[] = {
        {"idle second", 60, 1000000, 0, kRate},
        {"a quarter busy", 60, 1000000, 250000, kRate * 3 / 4},
        {"busy", 60, 1000000, 1000000, 0},
        {"busy on three processors", 60, 1000000, 3000000, 0},
        {"twenty ticks a real tick, idle", 1200, 1000000, 0, 20 * kRate},
        {"no tick", 0, 1000000, 0, 0},
        {"no real time", 60, 0, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IdleMonitor::IdleLoops(kRate, c.ticks, c.realMicros, c.busyMicros), c.loops) << c.name;
}

// The idle thread sleeps between its rounds: over a few seconds it takes a
// small part of one processor, reports the idle process near all idle, and
// the same process with threads spinning near all busy.
TEST_F(IdleMonitorTest, TheIdleThreadRestsAndCountsOnlyTheProcessorTimeLeftUnused)
{
    const int task = startIdleThread();
    ASSERT_NE(task, 0);
    auto share = [&](const std::function<void()>& during, uint64_t& idleThreadMicros, uint64_t& realMicros) {
        getTimebase();
        const uint64_t perMicro = timebase_us();
        const uint64_t own0 = getOnProcTime(task), real0 = getTimebase();
        IdleMonitor::ValueSnapshot s;
        idle->TakeValueSnapshot(s);
        during();
        const uint8_t percent = idle->GetIdlePercentage(s);
        idleThreadMicros = (getOnProcTime(task) - own0) / perMicro;
        realMicros = (getTimebase() - real0) / perMicro;
        return percent;
    };
    uint64_t idleThreadMicros = 0, realMicros = 0;
    const uint8_t atRest = share([] { taskDelay(3 * sysClkRateGet()); }, idleThreadMicros, realMicros);
    EXPECT_GE(atRest, 50);
    EXPECT_LT(idleThreadMicros * 10, realMicros) << "the idle thread took " << idleThreadMicros << " us of "
                                                 << realMicros;

    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 4; ++i)
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    // What the spinners got of the processors: on a loaded machine it may be
    // less than the idle share below needs.
    auto spinnersMicros = [&spinners] {
        uint64_t micros = 0;
        for (std::thread& t : spinners) {
            clockid_t clock;
            timespec ts{};
            if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0)
                micros += uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
        }
        return micros;
    };
    const uint64_t spun0 = spinnersMicros();
    const uint8_t loaded = share([] { taskDelay(3 * sysClkRateGet()); }, idleThreadMicros, realMicros);
    const uint64_t spun = spinnersMicros() - spun0;
    stop.store(true);
    for (std::thread& t : spinners)
        t.join();
    if (spun * 10 >= realMicros * 6)
        EXPECT_LE(loaded, 50) << "the spinners took " << spun << " us of " << realMicros;
    else
        std::cout << "Idle share under load not checked: the spinners got only " << spun << " us of " << realMicros
                  << std::endl;
}

TEST_F(IdleMonitorTest, ARateOfFiftyThousandPassesAndOneLessReboots)
{
    testsupport::ConsoleCapture capture;
    idle->CheckLoopRate(IdleMonitor::MinLoopsPerSecond);
    EXPECT_NE(capture.text().find("IdleMonitor reports a loop rate of 50000 loops per second"), std::string::npos);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            idle->CheckLoopRate(IdleMonitor::MinLoopsPerSecond - 1);
        },
        ::testing::ExitedWithCode(SystemManager::RestartExitCode),
        "IdleMonitor reports a loop rate of 49999 loops per second(.|\n)*"
        "rebootReason='IdleMonitor reports exceptionally slow rate of 49999 loops per second, possible L1 bug "
        "- rebooting to clear'");
}

TEST_F(IdleMonitorTest, InitializeStartsOneIdleThreadAtTheLowestPriorityThatCounts)
{
    const int task = startIdleThread();
    ASSERT_NE(task, 0);
    EXPECT_EQ(taskNameToId("tIdleMon"), task);
    int priority = 0;
    ASSERT_EQ(taskPriorityGet(task, &priority), OK);
    EXPECT_EQ(priority, IdleMonitor::ThreadPriority);
    EXPECT_GE(idle->LoopsPerSecond(), IdleMonitor::MinLoopsPerSecond);
    EXPECT_TRUE(waitUntil([&] { return idle->IdleCount() > 0; }, 60));

    ASSERT_EQ(idle->Initialize(), StatusCode::Success);
    EXPECT_EQ(idle->TaskId(), task);
}

TEST_F(IdleMonitorTest, AThreadThatCannotBeMadeFailsTheStep)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            simFailTaskSpawns(1);
            testsupport::childCheck(idle->Initialize() == StatusCode::InitFailed, "not InitFailed");
            testsupport::childCheck(idle->TaskId() == 0 && taskNameToId("tIdleMon") == ERROR, "a thread");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "IdleMonitor.cpp: tIdleMon thread created failed");
}

} // namespace
