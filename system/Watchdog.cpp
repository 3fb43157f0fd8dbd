#include "system/Watchdog.h"

Watchdog* Watchdog::GetInstance()
{
    static Watchdog* dog = new Watchdog;  // never destroyed: asked until exit
    return dog;
}

DeadlockWatchdog* DeadlockWatchdog::GetInstance()
{
    static DeadlockWatchdog* dog = new DeadlockWatchdog;
    return dog;
}
