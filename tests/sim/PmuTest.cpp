#include <gtest/gtest.h>

#include <cstring>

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
    EXPECT_LT(ovuSyscall(OVU_SYSCALL_PMU, 4), 0);
    EXPECT_LT(ovuSyscall(OVU_SYSCALL_PMU, -7, 10), 0);
    EXPECT_EQ(simPmuState().exitStandbyNotices, 2u);

    restartSim();
    const SimPmuState s = simPmuState();
    EXPECT_EQ(s.ledLevel, PMU_LED_LEVEL_AT_START);
    EXPECT_EQ(s.exitStandbyNotices, 0u);
    EXPECT_EQ(s.ledLevelCalls, 0u);
}

// The state and version blocks as the firmware decodes them: little-endian
// words at their offsets, nothing else set.
TEST_F(PmuTest, StateAndVersionBlocksCarryWhatTheTestSet)
{
    uint8_t state[PMU_STATE_BLOCK_BYTES + 4];
    std::memset(state, 0xEE, sizeof state);
    simSetPmuState(PMU_STATE_NORMAL | PMU_AC_POWER_FAILURE | PMU_BATTERY_DEPLETED, 0x01020304);
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_GET_STATE, state), 0);
    EXPECT_EQ(state[8], 0x04);
    EXPECT_EQ(state[11], 0x01);
    EXPECT_EQ(state[30], 0x14);
    EXPECT_EQ(state[31], 0x08);
    EXPECT_EQ(state[0], 0);
    EXPECT_EQ(state[PMU_STATE_BLOCK_BYTES], 0xEE) << "nothing past the block";

    uint8_t versions[PMU_VERSION_BLOCK_BYTES + 4];
    std::memset(versions, 0xEE, sizeof versions);
    simSetPmuVersions(2, -1, 300, 3, 4, -2);
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_GET_VERSIONS, versions), 0);
    const uint8_t expected[PMU_VERSION_BLOCK_BYTES] = {0, 2, 0xFF, 0, 0x2C, 0x01, 0, 3, 4, 0, 0xFE, 0xFF};
    for (uint32_t i = 0; i < PMU_VERSION_BLOCK_BYTES; ++i)
        EXPECT_EQ(versions[i], expected[i]) << i;
    EXPECT_EQ(versions[PMU_VERSION_BLOCK_BYTES], 0xEE);

    EXPECT_LT(ovuSyscall(OVU_SYSCALL_PMU, PMU_GET_STATE, nullptr), 0) << "no block";
    restartSim();
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_GET_STATE, state), 0);
    EXPECT_EQ(state[30] | state[31] << 8, PMU_STATE_NORMAL | PMU_DRAM_VALID) << "a start resets the unit";
}
