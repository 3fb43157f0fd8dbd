// The board's power-management unit as the firmware reaches it through system
// call 0x1A54 (first argument: the sub-command). The stand-in serves two of
// them and keeps what they did where tests and status views can read it:
//   2           the disks are back at full power (the exit-standby notice)
//   7, level    the front-panel LED brightness, 1 to 64; other levels are refused
// Any other sub-command, and a refused level, answer a negative result.
#pragma once

#include <cstdint>

constexpr int PMU_EXIT_STANDBY = 2;
constexpr int PMU_SET_LED_LEVEL = 7;
constexpr long PMU_LED_LEVEL_MIN = 1;
constexpr long PMU_LED_LEVEL_MAX = 64;
// The brightness the unit starts with, before the firmware sets one.
constexpr uint32_t PMU_LED_LEVEL_AT_START = 64;

struct SimPmuState
{
    uint32_t ledLevel = PMU_LED_LEVEL_AT_START;
    uint32_t ledLevelCalls = 0;        // accepted LED level calls
    uint32_t exitStandbyNotices = 0;
};

// Registers system call 0x1A54 and a start hook that resets the unit on every
// simStart (a board restart); runs by itself before main.
void pmuInstall();

SimPmuState simPmuState();
void simPmuReset();
