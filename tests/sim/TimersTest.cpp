/*
 * Tests the timer calls against the simulated clock, which counts 60 ticks a second and is sped up
 * here so that seconds pass quickly. A test makes a timer with the fixture, arms it through arm,
 * and waits while the connected function adds entries to gExpiries. Those entries come from the
 * timer service's task, so both sides reach the list through gLock. The checks then compare the
 * order, tick and argument of the entries with what was armed. The fixture empties the list before
 * each test, deletes the timers afterwards and sets the speed back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

using testsupport::SimRootTest;

namespace {

// One call of a timer's function: which timer, its argument, the tick at that moment and the task
// that ran it.
struct Expiry {
    OVU_TIMER_ID timer;
    _Vx_usr_arg_t arg;
    uint64_t tick;
    TASK_ID task;
};

std::mutex gLock;
std::vector<Expiry> gExpiries;   // guarded by gLock

void record(OVU_TIMER_ID timer, _Vx_usr_arg_t arg)
{
    // The tick is read before taking the lock, so waiting for the lock does not make an expiry
    // look later.
    const Expiry e{timer, arg, tick64Get(), taskIdSelf()};
    std::lock_guard<std::mutex> g(gLock);
    gExpiries.push_back(e);
}

std::vector<Expiry> expiries()
{
    std::lock_guard<std::mutex> g(gLock);
    // Callers get a copy, so they can index and loop over it while the service task adds more.
    return gExpiries;
}

ovuItimerspec after(time_t sec, long nsec = 0)
{
    ovuItimerspec v{};
    // The value starts zeroed, so it_interval stays 0 and the timer is one-shot; the service
    // refuses a periodic one.
    v.it_value.tv_sec = sec;
    v.it_value.tv_nsec = nsec;
    return v;
}

int arm(OVU_TIMER_ID t, int flags, time_t sec, long nsec = 0, ovuItimerspec* old = nullptr)
{
    const ovuItimerspec v = after(sec, nsec);
    return ovuTimerSettime(t, flags, &v, old);
}

// Waits (in ticks of the stand-in's clock) until `count` expiries were seen.
bool waitForExpiries(size_t count, int ticks)
{
    // Each round delays one tick, so a limit of 60 * 20 is 1200 ticks, or twenty seconds of
    // simulated time.
    for (int i = 0; i < ticks; ++i) {
        if (expiries().size() >= count)
            return true;
        taskDelay(1);
    }
    return expiries().size() >= count;
}

class TimersTest : public SimRootTest {
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        std::lock_guard<std::mutex> g(gLock);
        gExpiries.clear();
    }
    void TearDown() override
    {
        // A test may already have deleted one of these timers; the result is ignored, so deleting
        // it again here does no harm.
        for (OVU_TIMER_ID t : made)
            ovuTimerDelete(t);
        simSetClockSpeed(1.0);
        SimRootTest::TearDown();
    }
    // Returns a timer that is created and connected but not armed, and notes it for deletion in
    // TearDown.
    OVU_TIMER_ID make(OVU_TIMER_FUNC fn = record, _Vx_usr_arg_t arg = 0)
    {
        OVU_TIMER_ID t = 0;
        const ovuSigevent ev{OVU_SIGEV_SIGNAL, 14, 1};
        EXPECT_EQ(ovuTimerCreate(OVU_CLOCK_REALTIME, &ev, &t), 0);
        EXPECT_EQ(ovuTimerConnect(t, fn, arg), 0);
        made.push_back(t);
        return t;
    }
    std::vector<OVU_TIMER_ID> made;
};

TEST_F(TimersTest, AOneShotTimerCallsItsFunctionOnceOnAnotherTaskAfterItsDelay)
{
    simSetClockSpeed(20.0);
    const OVU_TIMER_ID t = make(record, 0x5A);
    const uint64_t armedAt = tick64Get();
    ASSERT_EQ(arm(t, 0, 10, 0), 0);
    EXPECT_EQ(simTimersArmed(), 1u);
    ovuItimerspec left{};
    ASSERT_EQ(ovuTimerGettime(t, &left), 0);
    // The simulated clock runs on between the two calls, so the time left is checked as a range,
    // from 5 to 10 seconds.
    EXPECT_GE(left.it_value.tv_sec, 5);
    EXPECT_LE(left.it_value.tv_sec, 10);

    ASSERT_TRUE(waitForExpiries(1, 60 * 20));
    const Expiry e = expiries()[0];
    EXPECT_EQ(e.timer, t);
    EXPECT_EQ(e.arg, 0x5A);
    EXPECT_NE(e.task, taskIdSelf());
    EXPECT_STREQ(taskName(e.task), "tTimerSvc");
    // Ten seconds at 60 ticks each are 600 ticks; the wait may run longer but must not be shorter.
    EXPECT_GE(e.tick, armedAt + 600) << "not before its ten seconds";
    // Loose: a loaded machine wakes the service late.
    EXPECT_LE(e.tick, armedAt + 600 + 300);

    // Two more simulated seconds give a wrong second expiry time to show up.
    taskDelay(120);
    EXPECT_EQ(expiries().size(), 1u) << "one shot";
    EXPECT_EQ(simTimersArmed(), 0u);
    ASSERT_EQ(ovuTimerGettime(t, &left), 0);
    EXPECT_EQ(left.it_value.tv_sec, 0);
    EXPECT_EQ(left.it_value.tv_nsec, 0);
}

TEST_F(TimersTest, ArmingAgainCancellingAndDisarmingChangeTheNextExpiry)
{
    simSetClockSpeed(20.0);
    const OVU_TIMER_ID early = make(record, 1);
    const OVU_TIMER_ID late = make(record, 2);
    const OVU_TIMER_ID cancelled = make(record, 3);
    ASSERT_EQ(arm(late, 0, 4, 0), 0);
    // This timer is armed for 30 seconds first, so it would come after the 4-second one if arming
    // it again did not replace that time.
    ASSERT_EQ(arm(early, 0, 30, 0), 0);
    // Arming again replaces the first expiry, and tells what was left of it.
    ovuItimerspec old{};
    ASSERT_EQ(arm(early, 0, 1, 0, &old), 0);
    EXPECT_GT(old.it_value.tv_sec, 20);
    ASSERT_EQ(arm(cancelled, 0, 1, 500000000), 0);
    ASSERT_EQ(ovuTimerCancel(cancelled), 0);
    // A zero value disarms as well.
    const OVU_TIMER_ID disarmed = make(record, 4);
    ASSERT_EQ(arm(disarmed, 0, 1, 0), 0);
    ASSERT_EQ(arm(disarmed, 0, 0, 0, &old), 0);
    EXPECT_TRUE(old.it_value.tv_sec > 0 || old.it_value.tv_nsec > 0);

    ASSERT_TRUE(waitForExpiries(2, 60 * 20));
    // By now the cancelled timer's 1.5 seconds and the disarmed one's 1 second have passed, so an
    // expiry they should not have made would be in the list.
    taskDelay(60);
    const auto seen = expiries();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].arg, 1) << "the re-armed timer goes first";
    EXPECT_EQ(seen[1].arg, 2);
}

TEST_F(TimersTest, AnAbsoluteTimeOfTheClockAndOneInThePast)
{
    simSetClockSpeed(20.0);
    const OVU_TIMER_ID future = make(record, 1);
    const OVU_TIMER_ID past = make(record, 2);
    // The tick is read before the clock, so start + 180 is a sound lower limit for a time three
    // seconds after now.
    const uint64_t start = tick64Get();
    timespec now{};
    ASSERT_EQ(ovuClockGettime(OVU_CLOCK_REALTIME, &now), 0);
    ASSERT_EQ(arm(future, OVU_TIMER_ABSTIME, now.tv_sec + 3, now.tv_nsec), 0);
    // The past timer is armed second and must still come first, which shows that the order follows
    // expiry times and not arming order.
    ASSERT_EQ(arm(past, OVU_TIMER_ABSTIME, now.tv_sec - 100, 0), 0);
    ASSERT_TRUE(waitForExpiries(2, 60 * 20));
    const auto seen = expiries();
    EXPECT_EQ(seen[0].arg, 2) << "a time gone by expires at once";
    EXPECT_EQ(seen[1].arg, 1);
    EXPECT_GE(seen[1].tick, start + 180) << "not before its three seconds";
}

// A function may arm its own timer again (the call comes outside the timers' lock).
void rearmOnce(OVU_TIMER_ID timer, _Vx_usr_arg_t arg)
{
    record(timer, arg);
    // The entry is recorded first, so the size is 1 on the first call and 2 on the second, which
    // ends the chain. The copy from expiries releases gLock before the timer is armed.
    if (expiries().size() == 1)
        arm(timer, 0, 0, 100000000);
}

TEST_F(TimersTest, AFunctionMayArmItsTimerAgain)
{
    simSetClockSpeed(10.0);
    const OVU_TIMER_ID t = make(rearmOnce, 7);
    ASSERT_EQ(arm(t, 0, 0, 200000000), 0);
    ASSERT_TRUE(waitForExpiries(2, 60 * 10));
    // Thirty ticks is five times the 0.1-second delay of the second arming, enough for an unwanted
    // third call to appear.
    taskDelay(30);
    EXPECT_EQ(expiries().size(), 2u);
}

TEST_F(TimersTest, ABoardStartDisarmsEveryTimerAndKeepsTheirIds)
{
    const OVU_TIMER_ID t = make(record, 9);
    // Long enough for the restart to come first on a loaded machine; the
    // restarted clock counts from 0 again, so its old expiry would come within it.
    ASSERT_EQ(arm(t, 0, 2, 0), 0);
    restartSim();
    EXPECT_EQ(simTimersArmed(), 0u);
    simSetClockSpeed(20.0);
    // Waiting 180 ticks covers the 120 ticks of the old two-second setting, so an expiry that
    // outlived the restart would be seen.
    taskDelay(60 * 3);
    EXPECT_TRUE(expiries().empty());
    // The id from before the restart is used again without a new create or connect.
    ASSERT_EQ(arm(t, 0, 0, 100000000), 0);
    EXPECT_TRUE(waitForExpiries(1, 60));
}

TEST_F(TimersTest, BadCallsAreRefused)
{
    const OVU_TIMER_ID t = make();
    OVU_TIMER_ID gone = make();
    ASSERT_EQ(ovuTimerDelete(gone), 0);
    ovuItimerspec periodic = after(1);
    periodic.it_interval.tv_sec = 1;
    // The largest valid nanosecond value is 999999999, so this is the first one past it.
    const ovuItimerspec badNanos = after(1, 1000000000);
    const ovuItimerspec negative = after(-1);
    OVU_TIMER_ID id = 0;
    ovuItimerspec out{};
    // The calls run while the array is filled, in the order written, and the loop below only
    // compares their results.
    const struct {
        const char* what;
        int rc;
    } cases[] = {
        {"no id to fill", ovuTimerCreate(OVU_CLOCK_REALTIME, nullptr, nullptr)},
        {"unknown clock", ovuTimerCreate(7, nullptr, &id)},
        {"a periodic timer", ovuTimerSettime(t, 0, &periodic, nullptr)},
        {"nanoseconds past a second", ovuTimerSettime(t, 0, &badNanos, nullptr)},
        {"a negative time", ovuTimerSettime(t, 0, &negative, nullptr)},
        {"an unknown flag", arm(t, 2, 1, 0)},
        {"no value", ovuTimerSettime(t, 0, nullptr, nullptr)},
        {"no value to fill", ovuTimerGettime(t, nullptr)},
        {"a deleted timer armed", arm(gone, 0, 1, 0)},
        {"a deleted timer connected", ovuTimerConnect(gone, record, 0)},
        {"a deleted timer read", ovuTimerGettime(gone, &out)},
        {"a deleted timer cancelled", ovuTimerCancel(gone)},
        {"a deleted timer deleted", ovuTimerDelete(gone)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, -1);
    }
    // A refused call must not leave a timer armed behind its error.
    EXPECT_EQ(simTimersArmed(), 0u);
    // The monotonic clock is a timer's clock too.
    EXPECT_EQ(ovuTimerCreate(OVU_CLOCK_MONOTONIC, nullptr, &id), 0);
    EXPECT_EQ(ovuTimerDelete(id), 0);
}

} // namespace
