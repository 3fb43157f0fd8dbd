/*
 * Checks the tick clock, task delays and the settable real-time clock against the host's own
 * clocks. The tick clock runs at 60 a second times a speed factor that a case may change while it
 * runs. Lower bounds are kept loose and upper ones wide, because a host sleep may last longer than
 * asked.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

using testsupport::SimRootTest;

class Clock : public SimRootTest {};

TEST_F(Clock, SixtyTicksASecondFromTheStart)
{
    EXPECT_EQ(sysClkRateGet(), 60);
    EXPECT_LT(tick64Get(), 60u);  // the clock starts at the stand-in's start
    uint64_t t0 = tick64Get();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t d = tick64Get() - t0;
    // 100 ms is 6 ticks; 5 leaves room for a start partway through a tick.
    EXPECT_GE(d, 5u);
    // A tick may pass between the two reads, hence the allowance of one.
    EXPECT_EQ(static_cast<uint64_t>(tickGet()) >= tick64Get() - 1, true);
}

TEST_F(Clock, SpeedFactorRunsTicksFasterAndKeepsThemMonotonic)
{
    uint64_t before = tick64Get();
    simSetClockSpeed(3600.0);  // an hour a second
    EXPECT_EQ(simClockSpeed(), 3600.0);
    EXPECT_GE(tick64Get(), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t fast = tick64Get();
    // At 3600 times, 216000 ticks pass in a real second and 10800 in 50 ms; the expression comes
    // to 5400.
    EXPECT_GE(fast - before, 60u * 60 * 3600 / 1000 * 50 / 60 / 2);  // at least half of 3 min of ticks
    simSetClockSpeed(1.0);
    // Slowing down must keep the ticks gained at the higher speed.
    EXPECT_GE(tick64Get(), fast);
    simSetClockSpeed(0);  // refused
    EXPECT_EQ(simClockSpeed(), 1.0);
}

TEST_F(Clock, DelayFollowsSpeedChangeDuringTheWait)
{
    std::atomic<bool> done{false};
    taskSpawnFunction("tLongDelay", 100, 0, 65536, [&] {
        taskDelay(60 * 60 * 24);  // a day
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    // The task is already waiting, so its delay must notice the new speed. 86400 ticks at 60
    // million a second take about 1.5 ms; the loop below allows some 5 s.
    simSetClockSpeed(1e6);
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    simSetClockSpeed(1.0);
    EXPECT_TRUE(done.load());
}

TEST_F(Clock, RealTimeClockCanBeSetWithoutTouchingTheMachine)
{
    timespec host, sim;
    clock_gettime(CLOCK_REALTIME, &host);
    ASSERT_EQ(ovuClockGettime(OVU_CLOCK_REALTIME, &sim), 0);
    EXPECT_LT(std::llabs(static_cast<long long>(sim.tv_sec - host.tv_sec)), 5);

    timespec set{1000000000, 500000000};  // 2001
    ASSERT_EQ(ovuClockSettime(OVU_CLOCK_REALTIME, &set), 0);
    ASSERT_EQ(ovuClockGettime(OVU_CLOCK_REALTIME, &sim), 0);
    EXPECT_GE(sim.tv_sec, 1000000000);
    EXPECT_LT(sim.tv_sec, 1000000005);
    clock_gettime(CLOCK_REALTIME, &host);
    EXPECT_GT(host.tv_sec, 1600000000);  // the machine's clock is untouched

    // Nanoseconds must stay below 1000000000, so this is refused.
    timespec bad{0, 2000000000};
    EXPECT_EQ(ovuClockSettime(OVU_CLOCK_REALTIME, &bad), -1);
    EXPECT_EQ(ovuClockSettime(OVU_CLOCK_MONOTONIC, &set), -1);
    EXPECT_EQ(ovuClockGettime(99, &sim), -1);
    timespec m1, m2;
    ovuClockGettime(OVU_CLOCK_MONOTONIC, &m1);
    ovuClockGettime(OVU_CLOCK_MONOTONIC, &m2);
    EXPECT_TRUE(m2.tv_sec > m1.tv_sec || (m2.tv_sec == m1.tv_sec && m2.tv_nsec >= m1.tv_nsec));
}

namespace {
int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec; }
}  // namespace

// The host kernel's count for the whole process: another thread's time on the
// processor shows in it, and the test clock's speed-up does not.
TEST_F(Clock, TheProcessClockCountsEveryThreadsProcessorTimeInRealTime)
{
    simSetClockSpeed(1000.0);
    timespec p0, p1, bad{1, 0};
    ASSERT_EQ(ovuClockGettime(OVU_CLOCK_PROCESS_CPUTIME, &p0), 0);
    int64_t spun = 0;
    std::thread([&] {
        timespec own;
        // Loops on the thread's own processor time, so a busy host cannot cut the 50 ms short.
        // Scaled by 1000 that would read as 50 s, beyond the 10 s limit below.
        do {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
        } while (ns(own) < 50000000);
        spun = ns(own);
    }).join();
    ASSERT_EQ(ovuClockGettime(OVU_CLOCK_PROCESS_CPUTIME, &p1), 0);
    simSetClockSpeed(1.0);
    EXPECT_GE(ns(p1) - ns(p0), spun);
    EXPECT_LT(ns(p1) - ns(p0), 10 * 1000000000LL) << "sped up like the tick clock";
    EXPECT_EQ(ovuClockSettime(OVU_CLOCK_PROCESS_CPUTIME, &bad), -1);
}
