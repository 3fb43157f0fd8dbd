#include <gtest/gtest.h>

#include "sim/Pmu.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

using testsupport::SimRootTest;

class PmuTest : public SimRootTest {};

TEST_F(PmuTest, LedLevelsInsideTheRangeAreKeptAndOthersRefused)
{
    const struct
    {
        long level;
        bool accepted;
    } cases[] = {{1, true}, {64, true}, {37, true}, {0, false}, {65, false}, {-1, false}, {1L << 40, false}};
    uint32_t expected = simPmuState().ledLevel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const long rc = ovuSyscall(OVU_SYSCALL_PMU, PMU_SET_LED_LEVEL, c.level);
        if (c.accepted) {
            EXPECT_EQ(rc, 0);
            expected = uint32_t(c.level);
        } else {
            EXPECT_LT(rc, 0);
        }
        EXPECT_EQ(simPmuState().ledLevel, expected);
    }
    EXPECT_EQ(simPmuState().ledLevelCalls, 3u);
}

TEST_F(PmuTest, ExitStandbyNoticesAreCountedAndAStartResetsTheUnit)
{
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_EXIT_STANDBY), 0);
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_EXIT_STANDBY), 0);
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_SET_LED_LEVEL, 5), 0);
    EXPECT_EQ(simPmuState().exitStandbyNotices, 2u);
    // Sub-commands the unit does not serve.
    EXPECT_LT(ovuSyscall(OVU_SYSCALL_PMU, 3), 0);
    EXPECT_LT(ovuSyscall(OVU_SYSCALL_PMU, -7, 10), 0);
    EXPECT_EQ(simPmuState().exitStandbyNotices, 2u);

    restartSim();
    const SimPmuState s = simPmuState();
    EXPECT_EQ(s.ledLevel, PMU_LED_LEVEL_AT_START);
    EXPECT_EQ(s.exitStandbyNotices, 0u);
    EXPECT_EQ(s.ledLevelCalls, 0u);
}
