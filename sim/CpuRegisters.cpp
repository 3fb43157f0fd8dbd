// The processor's control register c1 and its four performance counters, as
// the console's cache and counter commands see them. A start is a reset.

#include <cstdint>
#include <mutex>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"
#include "sim/platform.h"

namespace {

// MMU, data and instruction caches on, as the boot loader leaves them.
constexpr uint32_t kControlReset = 0x0005107D;
// What a write changes: data cache, instruction cache, replacement policy,
// data cache streaming. The others stay at their reset value.
constexpr uint32_t kControlWritable = (1u << 2) | (1u << 12) | (1u << 14) | (1u << 28);
// The one event the stand-in can observe: a cycle of the time base.
constexpr uint32_t kCycleEvent = 3;
constexpr unsigned kCounters = 4;

struct Counter
{
    uint32_t control = 0;
    uint64_t count = 0;     // at `since`
    uint64_t since = 0;     // time base when count was last set
};

struct Cpu
{
    std::mutex m;
    uint32_t control = kControlReset;
    Counter counters[kCounters];
};

Cpu& cpu()
{
    static Cpu c;
    return c;
}

uint64_t current(const Counter& c, uint64_t now)
{
    return c.control == kCycleEvent ? c.count + (now - c.since) : c.count;
}

// Brings the count up to now, so that a new setting starts from it.
void settle(Counter& c)
{
    const uint64_t now = sim::timebaseCounter();
    c.count = current(c, now);
    c.since = now;
}

const bool installed = (simAddStartHook("cpu",
                                        [] {
                                            std::lock_guard<std::mutex> g(cpu().m);
                                            cpu().control = kControlReset;
                                            for (Counter& c : cpu().counters)
                                                c = Counter();
                                        }),
                        true);

} // namespace

uint32_t cpuControlRegisterRead()
{
    std::lock_guard<std::mutex> g(cpu().m);
    return cpu().control;
}

void cpuControlRegisterWrite(uint32_t value)
{
    std::lock_guard<std::mutex> g(cpu().m);
    cpu().control = (kControlReset & ~kControlWritable) | (value & kControlWritable);
}

void cpuPerfControlWrite(unsigned counter, uint32_t control)
{
    if (counter >= kCounters)
        return;
    std::lock_guard<std::mutex> g(cpu().m);
    Counter& c = cpu().counters[counter];
    settle(c);
    c.control = control;
}

void cpuPerfCountWriteLow(unsigned counter, uint32_t low)
{
    if (counter >= kCounters)
        return;
    std::lock_guard<std::mutex> g(cpu().m);
    Counter& c = cpu().counters[counter];
    settle(c);
    c.count = (c.count & ~uint64_t(0xFFFFFFFFu)) | low;
}

uint32_t cpuPerfCountRead(unsigned counter, bool high)
{
    if (counter >= kCounters)
        return 0;
    std::lock_guard<std::mutex> g(cpu().m);
    const uint64_t v = current(cpu().counters[counter], sim::timebaseCounter());
    return high ? uint32_t(v >> 32) : uint32_t(v);
}
