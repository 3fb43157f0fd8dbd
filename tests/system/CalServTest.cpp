#include "system/CalServ.h"

#include <gtest/gtest.h>

#include "sim/platform.h"

namespace {

TEST(CalServ, GetTimeReadsThePlatformClock)
{
    long t = 0;
    ASSERT_EQ(CalServ::GetInstance()->getTime(t), StatusCode::Success);
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    EXPECT_NEAR(double(t), double(now.tv_sec), 2.0);
}

}  // namespace
