#include "host/HRManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/SimControl.h"
#include "support/SimRoot.h"

namespace {

TEST(HRManagerTest, SerialNumberIsTheKernelsCutToTheBuffer)
{
    testsupport::ScopedSimRoot root;
    // A new root gets a serial of its own, kept across restarts.
    const std::string made = simSerialNumber();
    ASSERT_EQ(made.size(), 16u);
    EXPECT_EQ(made[7], '5');
    root.restart();
    EXPECT_EQ(simSerialNumber(), made);

    simSetSerialNumber("OVSIM0051234ABCD");
    struct Case
    {
        int size;
        const char* text;
    };
    for (const Case c : {Case{256, "OVSIM0051234ABCD"}, Case{17, "OVSIM0051234ABCD"}, Case{16, "OVSIM0051234ABC"},
                         Case{1, ""}}) {
        SCOPED_TRACE(c.size);
        char buffer[300];
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(HRManager::GetInstance()->getSerialNumber(buffer, c.size), StatusCode::Success);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.size], 'Z') << "nothing written past the buffer";
    }

    char buffer[32] = "old";
    EXPECT_EQ(HRManager::GetInstance()->getSerialNumber(buffer, 0), StatusCode::BufferTooSmall);
    simSetSerialNumber("");
    EXPECT_EQ(HRManager::GetInstance()->getSerialNumber(buffer, sizeof buffer), StatusCode::InternalError);
    EXPECT_STREQ(buffer, "");
}

TEST(HRManagerTest, BatteryBootStateIsTheKernels)
{
    testsupport::ScopedSimRoot root;
    for (bool on : {true, false}) {
        simSetBattBootState(on);
        bool state = !on;
        EXPECT_EQ(HRManager::GetInstance()->getBattBootState(state), StatusCode::Success);
        EXPECT_EQ(state, on);
    }
    root.restart();
    bool state = false;
    HRManager::GetInstance()->getBattBootState(state);
    EXPECT_TRUE(state) << "on at every start";
}

}  // namespace
