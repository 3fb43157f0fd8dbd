#include "system/CalServ.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "sim/platform.h"
#include "util/EventManager.h"

namespace {

constexpr unsigned long kA = 0x41414141;
constexpr unsigned long kB = 0x42424242;

// Moves the platform's real-time clock by the given seconds.
void moveClock(long seconds)
{
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    now.tv_sec += seconds;
    ovuClockSettime(OVU_CLOCK_REALTIME, &now);
}

class CalServTest : public ::testing::Test
{
protected:
    void SetUp() override { cal->clearAlarms(); }
    void TearDown() override { cal->clearAlarms(); }
    CalServ* cal = CalServ::GetInstance();
};

TEST_F(CalServTest, GetTimeReadsThePlatformClock)
{
    long t = 0;
    ASSERT_EQ(cal->getTime(t), StatusCode::Success);
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    EXPECT_NEAR(double(t), double(now.tv_sec), 2.0);
}

TEST_F(CalServTest, ADuplicateSourceIsRefusedAndKeepsTheFirstAlarm)
{
    ASSERT_EQ(cal->registerAlarm(kA, CalServ::ONE_SHOT, 1000), StatusCode::Success);
    EXPECT_EQ(cal->registerAlarm(kA, CalServ::ONE_SHOT, 5000), StatusCode::BadAlarm);
    long remaining = 0;
    ASSERT_EQ(cal->queryAlarm(kA, remaining), StatusCode::Success);
    EXPECT_GE(remaining, 998);
    EXPECT_LE(remaining, 1000);
    EXPECT_EQ(cal->queryAlarm(kB, remaining), StatusCode::BadAlarm);
}

TEST_F(CalServTest, AOneShotAlarmExpiresOnceWhenTheClockPassesIt)
{
    ASSERT_EQ(cal->registerAlarm(kA, CalServ::ONE_SHOT, 86400), StatusCode::Success);
    EXPECT_FALSE(cal->isAlarmExpired(kA));
    EXPECT_FALSE(cal->isAlarmExpired(kB));  // none at all
    moveClock(86400 + 10);
    long remaining = 0;
    ASSERT_EQ(cal->queryAlarm(kA, remaining), StatusCode::Success);
    EXPECT_LT(remaining, 0);  // overdue
    EXPECT_TRUE(cal->isAlarmExpired(kA));
    EXPECT_FALSE(cal->isAlarmExpired(kA));  // consumed
    EXPECT_EQ(cal->queryAlarm(kA, remaining), StatusCode::BadAlarm);
    // The source may register again once its alarm is gone.
    EXPECT_EQ(cal->registerAlarm(kA, CalServ::ONE_SHOT, 60), StatusCode::Success);
}

TEST_F(CalServTest, RepeatingAlarmsRearmAndTrackedOnesNeverExpire)
{
    ASSERT_EQ(cal->registerAlarm(kA, CalServ::REPEATING, 100), StatusCode::Success);
    ASSERT_EQ(cal->registerAlarm(kB, CalServ::TRACKED, 100), StatusCode::Success);
    moveClock(200);
    EXPECT_TRUE(cal->isAlarmExpired(kA));
    EXPECT_FALSE(cal->isAlarmExpired(kB));
    long remaining = 0;
    ASSERT_EQ(cal->queryAlarm(kA, remaining), StatusCode::Success);
    EXPECT_GT(remaining, 90);
    EXPECT_EQ(cal->queryAlarm(kB, remaining), StatusCode::Success);
    EXPECT_EQ(cal->cancelAlarm(kB), StatusCode::Success);
    EXPECT_EQ(cal->cancelAlarm(kB), StatusCode::BadAlarm);
}

std::atomic<int> gCalendarEvents{0};
std::atomic<int> gConsumed{0};

void countCalendar(EVENT_TYPE, void*, unsigned long, void*)
{
    ++gCalendarEvents;
    if (CalServ::GetInstance()->isAlarmExpired(kA))
        ++gConsumed;
}

template <class Pred> bool waitFor(Pred pred)
{
    for (int i = 0; i < 500 && !pred(); ++i)
        taskDelay(1);
    return pred();
}

TEST_F(CalServTest, ADueAlarmIsPostedAsACalendarEventUntilItsOwnerConsumesIt)
{
    EventManager* em = EventManager::GetInstance();
    em->Initialize();
    em->EnableEventHandling();
    static const bool registered = (em->AddHandlerEnd(eCalendar, nullptr, &countCalendar), true);
    (void)registered;
    gCalendarEvents = 0;
    gConsumed = 0;

    ASSERT_EQ(cal->registerAlarm(kB, CalServ::ONE_SHOT, 3600), StatusCode::Success);
    EXPECT_FALSE(cal->dispatchDueAlarms());  // nothing due
    moveClock(3601);
    // kB has no owner here: it is posted once, then again only after a while.
    EXPECT_TRUE(cal->dispatchDueAlarms());
    EXPECT_FALSE(cal->dispatchDueAlarms());
    ASSERT_TRUE(waitFor([] { return gCalendarEvents.load() >= 1; }));
    moveClock(CalServ::kRepostSeconds + 1);
    EXPECT_TRUE(cal->dispatchDueAlarms());
    ASSERT_TRUE(cal->cancelAlarm(kB) == StatusCode::Success);

    // The service's own task posts a due alarm without being asked.
    ASSERT_EQ(cal->Initialize(), StatusCode::Success);
    ASSERT_EQ(cal->registerAlarm(kA, CalServ::ONE_SHOT, 600), StatusCode::Success);
    moveClock(601);
    EXPECT_TRUE(waitFor([] { return gConsumed.load() == 1; }));
    long remaining = 0;
    EXPECT_EQ(cal->queryAlarm(kA, remaining), StatusCode::BadAlarm);
}

}  // namespace
