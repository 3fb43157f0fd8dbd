/*
 * Answers the power-management system call from one in-memory state that tests can set and read
 * back. The call handler dispatches on the sub-command: it ends the process, fills a byte block
 * for the caller, or counts a notice. The setters change what later blocks contain, and a snapshot
 * function returns a copy of the values and counters. One mutex guards all of it. Installation
 * happens during static initialisation, and a start hook then registers the call again and resets
 * the state on every start.
 */
#include "sim/Pmu.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"
#include "sim/platform.h"

namespace {

std::mutex gLock;
SimPmuState gState;   // guarded by gLock

// The type of `value` decides how many bytes are written, so callers pass fields of the exact
// width. 0x0802 as a uint16_t at offset 30 puts 0x02 in byte 30 and 0x08 in byte 31. Going byte by
// byte also allows odd offsets; nothing here checks the block's end.
template <class T> void put(uint8_t* block, size_t offset, T value)
{
    // Little-endian, as the unit sends it.
    for (size_t i = 0; i < sizeof(T); ++i)
        block[offset + i] = uint8_t(uint64_t(value) >> (8 * i));
}

// Returns 0 when served, or -1 with errno set. `level` is a block address for the three read
// requests and a plain number for the LED level.
long pmuCall(intptr_t subCommand, intptr_t level)
{
    if (subCommand == PMU_CUT_POWER || subCommand == PMU_POWER_OFF)
        sim::endProcess(PMU_POWER_OFF_EXIT_CODE);   // the board goes dark
    // Read before the lock: the clock's call may park the caller.
    const uint64_t now = subCommand == PMU_STANDBY_ENTERED ? tick64Get() : 0;
    std::lock_guard<std::mutex> g(gLock);
    switch (subCommand) {
    case PMU_GET_STATE:
    case PMU_GET_TEMPERATURES:
    case PMU_GET_VERSIONS: {
        // Only null is refused; the caller must provide the full 32, 17 or 12 bytes, since the
        // whole block is cleared before it is filled.
        auto* block = reinterpret_cast<uint8_t*>(level);
        if (!block) {
            errno = EFAULT;
            return -1;
        }
        if (subCommand == PMU_GET_STATE) {
            std::memset(block, 0, PMU_STATE_BLOCK_BYTES);
            put(block, 8, gState.latestBackupTime);
            put(block, 30, gState.stateFlags);
            ++gState.stateReads;
        } else if (subCommand == PMU_GET_TEMPERATURES) {
            const SimPmuTemperatures& t = gState.temperatures;
            std::memset(block, 0, PMU_TEMPERATURE_BLOCK_BYTES);
            put(block, 0, t.samplingPeriodMs);
            block[4] = t.maximum;
            block[5] = t.average;
            block[6] = t.fanSpeed;
            // Eight sensors fill bytes 7 to 14 and two ambient sensors bytes 15 and 16, which ends
            // the 17-byte block exactly.
            std::memcpy(block + 7, t.sensors, PMU_TEMPERATURE_SENSORS);
            std::memcpy(block + 7 + PMU_TEMPERATURE_SENSORS, t.ambient, PMU_AMBIENT_SENSORS);
            ++gState.temperatureReads;
        } else {
            std::memset(block, 0, PMU_VERSION_BLOCK_BYTES);
            // The builds take two bytes each, at 4 and 10. Bytes 0, 3, 6 and 9 belong to no field
            // and stay 0.
            put(block, 1, gState.currentMajor);
            put(block, 2, gState.currentMinor);
            put(block, 4, gState.currentBuild);
            put(block, 7, gState.desiredMajor);
            put(block, 8, gState.desiredMinor);
            put(block, 10, gState.desiredBuild);
        }
        return 0;
    }
    case PMU_EXIT_STANDBY:
        ++gState.exitStandbyNotices;
        return 0;
    case PMU_STANDBY_ENTERED:
        ++gState.standbyNotices;
        gState.lastStandbyNoticeTick = now;
        return 0;
    case PMU_SET_LED_LEVEL:
        // Checked before anything is stored, so a refused level changes neither the brightness nor
        // the call count.
        if (level < PMU_LED_LEVEL_MIN || level > PMU_LED_LEVEL_MAX) {
            errno = EINVAL;
            return -1;
        }
        gState.ledLevel = uint32_t(level);
        ++gState.ledLevelCalls;
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

void registerCall()
{
    simRegisterSyscall(OVU_SYSCALL_PMU, [](intptr_t a, intptr_t b, intptr_t, intptr_t, intptr_t, intptr_t) {
        return pmuCall(a, b);
    });
}

} // namespace

// May be called repeatedly: call_once keeps the start hook from being added twice.
void pmuInstall()
{
    static std::once_flag once;
    std::call_once(once, [] {
        registerCall();
        // A test that replaced the call gets the unit back on the next start.
        simAddStartHook("pmu", [] {
            registerCall();
            simPmuReset();
        });
    });
}

SimPmuState simPmuState()
{
    std::lock_guard<std::mutex> g(gLock);
    return gState;
}

// Puts the counters back to 0 along with the reported values.
void simPmuReset()
{
    std::lock_guard<std::mutex> g(gLock);
    gState = SimPmuState();
}

void simSetPmuState(uint16_t stateFlags, uint32_t latestBackupTime)
{
    std::lock_guard<std::mutex> g(gLock);
    gState.stateFlags = stateFlags;
    gState.latestBackupTime = latestBackupTime;
}

void simSetPmuTemperatures(const SimPmuTemperatures& temperatures)
{
    std::lock_guard<std::mutex> g(gLock);
    gState.temperatures = temperatures;
}

void simSetPmuVersions(int8_t currentMajor, int8_t currentMinor, int16_t currentBuild, int8_t desiredMajor,
                       int8_t desiredMinor, int16_t desiredBuild)
{
    std::lock_guard<std::mutex> g(gLock);
    gState.currentMajor = currentMajor;
    gState.currentMinor = currentMinor;
    gState.currentBuild = currentBuild;
    gState.desiredMajor = desiredMajor;
    gState.desiredMinor = desiredMinor;
    gState.desiredBuild = desiredBuild;
}

namespace {

// Every board has its power-management unit: installed before main.
const bool pmuInstalled = (pmuInstall(), true);

} // namespace
