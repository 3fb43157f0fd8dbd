// The board's power-management unit as the firmware reaches it through system
// call 0x1A54 (first argument: the sub-command). The stand-in serves two of
// these and keeps what they did where tests and status views can read it:
//   0           cut the power: the process ends with status 0
//   1           the system entered standby (counted)
//   2           the disks are back at full power (the exit-standby notice)
//   3, block    the unit's state: fills the 32-byte state block (StateFlags at 30)
//   4, block    the temperatures: fills the 17-byte temperature block
//   5, block    the unit's firmware versions: fills the 12-byte version block
//   6           power off: the process ends with status 0
//   7, level    the front-panel LED brightness, 1 to 64; other levels are refused
// Any other sub-command, and a refused level, answer a negative result.
// Ending the process flushes the standard streams and runs the exit hook of
// simSetFatalExitHook; the battery-backed memory keeps what the battery switch
// (sim/PanelRecord.h) lets it keep.
#pragma once

#include <cstdint>

constexpr int PMU_CUT_POWER = 0;
constexpr int PMU_STANDBY_ENTERED = 1;
constexpr int PMU_EXIT_STANDBY = 2;
constexpr int PMU_GET_STATE = 3;
constexpr int PMU_GET_TEMPERATURES = 4;
constexpr int PMU_GET_VERSIONS = 5;
constexpr int PMU_POWER_OFF = 6;
constexpr int PMU_POWER_OFF_EXIT_CODE = 0;
constexpr uint32_t PMU_STATE_BLOCK_BYTES = 32;
constexpr uint32_t PMU_TEMPERATURE_BLOCK_BYTES = 17;
constexpr uint32_t PMU_VERSION_BLOCK_BYTES = 12;
constexpr unsigned PMU_TEMPERATURE_SENSORS = 8;   // printed as the slots' temperatures
constexpr unsigned PMU_AMBIENT_SENSORS = 2;
// StateFlags bits.
constexpr uint16_t PMU_BATTERY_FAILED = 0x01;
constexpr uint16_t PMU_DRAM_VALID = 0x02;
constexpr uint16_t PMU_BATTERY_DEPLETED = 0x04;
constexpr uint16_t PMU_AC_POWER_FAILURE = 0x10;
constexpr uint16_t PMU_POWER_SWITCH_SHUTDOWN = 0x20;
// The state machine state NORMAL, in the high byte of StateFlags.
constexpr uint16_t PMU_STATE_NORMAL = 8 << 8;
constexpr int PMU_SET_LED_LEVEL = 7;
constexpr long PMU_LED_LEVEL_MIN = 1;
constexpr long PMU_LED_LEVEL_MAX = 64;
// The brightness the unit starts with, before the firmware sets one.
constexpr uint32_t PMU_LED_LEVEL_AT_START = 64;

// What sub-command 4 reports: degrees Celsius, the fan's speed byte and the
// sampling period (offset 0 u32 ms; 4 maximum; 5 average; 6 fan; 7..14 the
// sensors; 15, 16 the ambient sensors).
struct SimPmuTemperatures
{
    uint32_t samplingPeriodMs = 1000;
    uint8_t maximum = 35;
    uint8_t average = 33;
    uint8_t fanSpeed = 40;
    uint8_t sensors[PMU_TEMPERATURE_SENSORS] = {33, 33, 33, 33, 35, 33, 33, 33};
    uint8_t ambient[PMU_AMBIENT_SENSORS] = {25, 26};
};

struct SimPmuState
{
    uint32_t ledLevel = PMU_LED_LEVEL_AT_START;
    uint32_t ledLevelCalls = 0;        // accepted LED level calls
    uint32_t exitStandbyNotices = 0;
    uint32_t standbyNotices = 0;       // sub-command 1
    uint64_t lastStandbyNoticeTick = 0;
    SimPmuTemperatures temperatures;
    uint32_t temperatureReads = 0;
    // What sub-command 3 reports (tests set them; a start resets them).
    uint16_t stateFlags = PMU_STATE_NORMAL | PMU_DRAM_VALID;
    uint32_t latestBackupTime = 0;   // tenths of a minute
    // What sub-command 5 reports: current and desired firmware versions.
    int8_t currentMajor = 1, currentMinor = 0;
    int16_t currentBuild = 0;
    int8_t desiredMajor = 1, desiredMinor = 0;
    int16_t desiredBuild = 0;
    uint32_t stateReads = 0;
};

// Registers system call 0x1A54 and a start hook that resets the unit on every
// simStart (a board restart); runs by itself before main.
void pmuInstall();

SimPmuState simPmuState();
void simPmuReset();
// What the unit reports to sub-commands 3 and 5 until the next start.
void simSetPmuState(uint16_t stateFlags, uint32_t latestBackupTime = 0);
// What sub-command 4 reports until the next start.
void simSetPmuTemperatures(const SimPmuTemperatures& temperatures);
void simSetPmuVersions(int8_t currentMajor, int8_t currentMinor, int16_t currentBuild, int8_t desiredMajor,
                       int8_t desiredMinor, int16_t desiredBuild);
