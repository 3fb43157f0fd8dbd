/*
 * Checks SystemManager's uptime text, stored reboot reason, flags, identity texts, start-up and
 * reboot. Apart from the uptime formatter, which needs no fixture, the tests act on the shared
 * SystemManager instance and read the effect back from the simulated kernel, from the captured
 * console or from the instance itself.
 */
#include "system/SystemManager.h"
#include "host/HRManager.h"
#include "system/DiskUtilizationDaemon.h"
#include "sim/Nvram.h"

#include "sim/SimControl.h"
#include "support/SimRoot.h"
#include "support/ConsoleText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using testsupport::hasShape;

// A fresh stand-in root for each test, so stored kernel state starts empty.
using SystemManagerTest = testsupport::SimRootTest;

TEST(SystemManagerUptime, LeavesOutLeadingZeroUnitsOnly)
{
    struct Case
    {
        uint64_t seconds;
        const char* text;
    };
    // Once a unit is non-zero, every smaller one is printed even when it is zero: 86400 + 5 gives
    // "1 days, 0 hrs, 0 mins, 5 secs". For 0 even the seconds count as a leading zero, so the text
    // is empty.
    const Case cases[] = {
        {0, ""},
        {1, "1 secs"},
        {59, "59 secs"},
        {60, "1 mins, 0 secs"},
        {3600, "1 hrs, 0 mins, 0 secs"},
        {3661, "1 hrs, 1 mins, 1 secs"},
        {86400, "1 days, 0 hrs, 0 mins, 0 secs"},
        {2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2 days, 3 hrs, 4 mins, 5 secs"},
        {86400 + 5, "1 days, 0 hrs, 0 mins, 5 secs"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemManager::FormatUptime(c.seconds), c.text) << c.seconds;
}

TEST_F(SystemManagerTest, RebootReasonIsCutTo255Characters)
{
    SystemManager* sm = SystemManager::GetInstance();
    sm->SetLastRebootReason("short reason");
    EXPECT_EQ(simStoredRebootReason(), "short reason");

    // Of the 400 characters the last 145 are dropped. The earlier short reason also shows that a
    // new reason replaces the stored one.
    const std::string longReason(400, 'r');
    sm->SetLastRebootReason(longReason.c_str());
    EXPECT_EQ(simStoredRebootReason(), longReason.substr(0, 255));
}

TEST_F(SystemManagerTest, ControlWvLoggingReachesTheKernel)
{
    SystemManager* sm = SystemManager::GetInstance();
    EXPECT_EQ(sm->ControlWvLogging(1), 0);
    EXPECT_TRUE(simWvLogging());
    EXPECT_EQ(sm->ControlWvLogging(0), 0);
    EXPECT_FALSE(simWvLogging());
}

TEST_F(SystemManagerTest, StandbyFlagIsTheNegationOfHotPlugAllowed)
{
    SystemManager* sm = SystemManager::GetInstance();
    sm->inStandby = true;
    EXPECT_FALSE(sm->hotPlugAllowed());
    sm->inStandby = false;
    EXPECT_TRUE(sm->hotPlugAllowed());
}

TEST_F(SystemManagerTest, IdentityTextsAreFilled)
{
    SystemManager* sm = SystemManager::GetInstance();
    // Two shapes are accepted because the day of the month has one or two digits.
    EXPECT_TRUE(hasShape(sm->buildDateString, "Aaa 9 9999,99:99:99") ||
                hasShape(sm->buildDateString, "Aaa 99 9999,99:99:99"))
        << sm->buildDateString;
    const std::string& v = sm->versionString;
    // The empty check must come first, since v[0] is read next; the cast keeps isdigit defined for
    // characters with a negative value.
    EXPECT_TRUE(!v.empty() && std::isdigit(static_cast<unsigned char>(v[0]))) << v;
    EXPECT_NE(v.find(") NODEBUG BUILD ("), std::string::npos) << v;
    EXPECT_EQ(v.back(), ')') << v;
}

TEST_F(SystemManagerTest, InitializeCreatesTheSystemEventLog)
{
    simNvramInstall();  // the kernel's battery-backed regions, as the process entry has them
    SystemManager* sm = SystemManager::GetInstance();
    testsupport::ConsoleCapture capture;
    EXPECT_TRUE(sm->Initialize(false, false, false, false));
    const std::string out = capture.text();
    EXPECT_NE(sm->pEventLog, nullptr);
    // The host request manager starts right after the J2 journal.
    const size_t j2 = out.find("J2 Initialize passed\t[");
    ASSERT_NE(j2, std::string::npos) << out;
    // The first line end after the J2 text must be the one that begins the HRManager line. Any
    // line printed between the two would make the positions differ.
    EXPECT_EQ(out.find("\nHRManager Initialize passed\t[", j2), out.find('\n', j2)) << out;
    EXPECT_TRUE(HRManager::GetInstance()->mInitialised.load());
    EXPECT_EQ(sm->pHRManager, HRManager::GetInstance());
}

TEST_F(SystemManagerTest, NightModeDarkensOnlyWhileNoWatermarkIsCrossed)
{
    SystemManager* sm = SystemManager::GetInstance();
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    struct Case
    {
        bool night;
        uint32_t watermarks;
        bool dark;
    };
    // Each watermark bit alone is enough to keep the LEDs lit: night mode with LOW set gives
    // false, night mode with 0 gives true.
    for (const Case c : {Case{false, 0, false}, Case{true, 0, true},
                         Case{true, DiskUtilizationDaemon::WATERMARK_STATUS_LOW, false},
                         Case{true, DiskUtilizationDaemon::WATERMARK_STATUS_BAD, false},
                         Case{false, DiskUtilizationDaemon::WATERMARK_STATUS_HIGH, false}}) {
        sm->nightMode = c.night;
        dud->mWatermarkStatus = c.watermarks;
        EXPECT_EQ(sm->getNightMode(), c.dark) << c.night << " " << c.watermarks;
    }
    // Both values sit on shared instances, not in the fixture, so the test puts them back itself.
    sm->nightMode = false;
    dud->mWatermarkStatus = 0;
}

using SystemManagerDeathTest = SystemManagerTest;

TEST_F(SystemManagerDeathTest, RebootStoresTheStampedReasonAndExitsForARestart)
{
    // Reboot ends the process, so it runs in a child; the parent can then restart on the same root
    // and read the reason the child left there.
    EXPECT_EXIT(SystemManager::GetInstance()->Reboot("unit test reboot"),
                ::testing::ExitedWithCode(SystemManager::RestartExitCode), "");

    // The next start of the board reads what the reboot stored.
    restartSim();
    EXPECT_TRUE(hasShape(simLastRebootReason(), "99999999 99:99 unit test reboot")) << simLastRebootReason();
}

} // namespace
