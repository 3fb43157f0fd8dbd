#ifndef OVU_SYSTEM_WATCHDOG_H
#define OVU_SYSTEM_WATCHDOG_H

// The watchdogs of stuck threads and held locks, as far as start-up reaches
// them: their singletons. Until they watch anything they do nothing.

#include "include/StatusCode.h"

class Watchdog
{
public:
    static Watchdog* GetInstance();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    Watchdog() = default;
};

class DeadlockWatchdog
{
public:
    static DeadlockWatchdog* GetInstance();
    DeadlockWatchdog(const DeadlockWatchdog&) = delete;
    DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

    StatusCode Initialize() { return StatusCode::Success; }

private:
    DeadlockWatchdog() = default;
};

#endif
