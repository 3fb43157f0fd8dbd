/*
 * Checks the simulated PMU through ovuSyscall: which values it accepts, the exact bytes of the
 * blocks it fills in, and how the process ends when the power goes. The tests set values with the
 * simSet functions or by a call, then compare the returned block or the counters in simPmuState().
 * restartSim() puts the unit back to its start values, and three of the tests end by checking
 * that.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/Pmu.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

using testsupport::SimRootTest;

class PmuTest : public SimRootTest {};

TEST_F(PmuTest, LedLevelsInsideTheRangeAreKeptAndOthersRefused)
{
    // Accepted levels run from 1 to 64. A refusal must leave the last accepted level in place, so
    // the four refused values are compared with 37, and the call counter ends at 3 after seven
    // calls.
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
    EXPECT_LT(ovuSyscall(OVU_SYSCALL_PMU, -7, 10), 0);
    EXPECT_LT(ovuSyscall(OVU_SYSCALL_PMU, 8), 0);
    EXPECT_EQ(simPmuState().exitStandbyNotices, 2u);
    // The standby notice, counted with the time of the last one.
    taskDelay(2);
    // The delay above has moved the clock past zero, so a tick that was left unset cannot pass for
    // a fresh one.
    const uint64_t before = tick64Get();
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_STANDBY_ENTERED), 0);
    EXPECT_EQ(simPmuState().standbyNotices, 1u);
    EXPECT_GE(simPmuState().lastStandbyNoticeTick, before);

    restartSim();
    const SimPmuState s = simPmuState();
    EXPECT_EQ(s.ledLevel, PMU_LED_LEVEL_AT_START);
    EXPECT_EQ(s.exitStandbyNotices, 0u);
    EXPECT_EQ(s.ledLevelCalls, 0u);
    EXPECT_EQ(s.standbyNotices, 0u);
}

// The state and version blocks as the firmware decodes them: little-endian
// words at their offsets, nothing else set.
TEST_F(PmuTest, StateAndVersionBlocksCarryWhatTheTestSet)
{
    // Four spare bytes follow the block and the whole buffer starts as 0xEE. A byte that the call
    // leaves alone keeps that value, which shows a write past the end as well as a byte of the
    // block that was not cleared.
    uint8_t state[PMU_STATE_BLOCK_BYTES + 4];
    std::memset(state, 0xEE, sizeof state);
    // 0x01020304 must land at offset 8 as 04 03 02 01, and the flags make up the 16-bit word
    // 0x0814 at offset 30.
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
    // 300 is 0x012C and is stored as 2C 01 at offset 4. -2 becomes FE FF at offset 10, while -1
    // takes a single byte, FF at offset 2.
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

TEST_F(PmuTest, TheTemperatureBlockCarriesWhatTheTestSet)
{
    uint8_t block[PMU_TEMPERATURE_BLOCK_BYTES + 4];
    std::memset(block, 0xEE, sizeof block);
    SimPmuTemperatures t;
    t.samplingPeriodMs = 0x00010203;
    t.maximum = 56;
    t.average = 41;
    t.fanSpeed = 200;
    for (unsigned i = 0; i < PMU_TEMPERATURE_SENSORS; ++i)
        t.sensors[i] = uint8_t(30 + i);
    t.ambient[0] = 21;
    t.ambient[1] = 24;
    simSetPmuTemperatures(t);
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_GET_TEMPERATURES, block), 0);
    // The four bytes of the period come first, then maximum, average and fan speed at offsets 4 to
    // 6, eight sensors from 7 on, and the two ambient values at 15 and 16.
    const uint8_t expected[PMU_TEMPERATURE_BLOCK_BYTES] = {0x03, 0x02, 0x01, 0x00, 56, 41, 200, 30, 31,
                                                           32,   33,   34,   35,   36, 37, 21,  24};
    for (uint32_t i = 0; i < PMU_TEMPERATURE_BLOCK_BYTES; ++i)
        EXPECT_EQ(block[i], expected[i]) << i;
    EXPECT_EQ(block[PMU_TEMPERATURE_BLOCK_BYTES], 0xEE) << "nothing past the block";
    EXPECT_EQ(simPmuState().temperatureReads, 1u);
    EXPECT_LT(ovuSyscall(OVU_SYSCALL_PMU, PMU_GET_TEMPERATURES, nullptr), 0) << "no block";

    restartSim();
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_PMU, PMU_GET_TEMPERATURES, block), 0);
    EXPECT_EQ(block[4], SimPmuTemperatures().maximum) << "a start resets the unit";
}

// Cutting the power and powering off end the process as a board that goes
// dark; a restart of the board ends it with the launcher's restart status.
TEST(BoardPowerDeath, PowerOffAndRestartEndTheProcess)
{
    // In this style the child is a new run of the test program and not a bare fork, which matters
    // once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct
    {
        const char* what;
        int number;
        int subCommand;
        int status;
    } cases[] = {
        {"cut power", OVU_SYSCALL_PMU, PMU_CUT_POWER, 0},
        {"power off", OVU_SYSCALL_PMU, PMU_POWER_OFF, 0},
        {"restart", OVU_SYSCALL_RESTART, 0, OVU_RESTART_EXIT_CODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The call is expected not to return. If it does, the child ends with 99 as the mark of
        // that.
        EXPECT_EXIT(
            {
                ovuSyscall(c.number, c.subCommand);
                std::_Exit(99);
            },
            ::testing::ExitedWithCode(c.status), "");
    }
}
