#include "system/IdleMonitor.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "platform/OSWrappers.h"

IdleMonitor* IdleMonitor::GetInstance()
{
    static IdleMonitor* monitor = new IdleMonitor;  // never destroyed: asked until exit
    return monitor;
}

IdleMonitor::ValueSnapshot IdleMonitor::now()
{
    const uint64_t ticks = getTimebase();
    const uint64_t perMicrosecond = std::max<uint64_t>(timebase_us(), 1);
    const uint64_t processors = std::max<unsigned>(std::thread::hardware_concurrency(), 1u);
    ValueSnapshot s;
    // The time every processor had, less what this process used of it.
    s.elapsed = ticks / perMicrosecond;
    const uint64_t busy = static_cast<uint64_t>(std::clock()) * 1000000ull / CLOCKS_PER_SEC / processors;
    s.idle = s.elapsed > busy ? s.elapsed - busy : 0;
    return s;
}

void IdleMonitor::TakeValueSnapshot(ValueSnapshot& s) { s = now(); }

uint8_t IdleMonitor::GetIdlePercentage(ValueSnapshot& s)
{
    const ValueSnapshot n = now();
    const uint64_t e = n.elapsed - s.elapsed;
    if (e == 0)
        return 100;
    const uint64_t g = std::min<uint64_t>(n.idle > s.idle ? n.idle - s.idle : 0, e);
    return static_cast<uint8_t>(g * 100 / e);
}
