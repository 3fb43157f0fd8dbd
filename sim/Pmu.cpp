#include "sim/Pmu.h"

#include <cerrno>
#include <mutex>

#include "sim/SimControl.h"
#include "sim/platform.h"

namespace {

std::mutex gLock;
SimPmuState gState;   // guarded by gLock

long pmuCall(intptr_t subCommand, intptr_t level)
{
    std::lock_guard<std::mutex> g(gLock);
    switch (subCommand) {
    case PMU_EXIT_STANDBY:
        ++gState.exitStandbyNotices;
        return 0;
    case PMU_SET_LED_LEVEL:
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

void simPmuReset()
{
    std::lock_guard<std::mutex> g(gLock);
    gState = SimPmuState();
}

namespace {

// Every board has its power-management unit: installed before main.
const bool pmuInstalled = (pmuInstall(), true);

} // namespace
