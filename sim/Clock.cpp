// The tick clock (60 ticks a second, sped up by a factor for tests) and the
// virtual real-time clock.
#include <time.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace sim {
namespace {

// Scaled time = simBase + (real - realBase) * factor. Readers go through a
// sequence lock so that tickGet stays cheap on hot paths.
struct ClockState {
    std::mutex writer;
    std::atomic<uint64_t> seq{0};
    std::atomic<int64_t> realBase{0};
    std::atomic<int64_t> simBase{0};
    std::atomic<double> factor{1.0};
    std::atomic<int64_t> rtcBaseNs{0};  // virtual real time = rtcBase + scaled time
};

int64_t hostNs(clockid_t c)
{
    timespec ts;
    clock_gettime(c, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

ClockState& clk()
{
    static ClockState* s = [] {
        auto* c = new ClockState;
        c->realBase = hostNs(CLOCK_MONOTONIC);
        c->rtcBaseNs = hostNs(CLOCK_REALTIME);
        return c;
    }();
    return *s;
}

int64_t scaled(int64_t real, int64_t realBase, int64_t simBase, double f)
{
    return simBase + int64_t(double(real - realBase) * f);
}

}  // namespace

int64_t realNowNs() { return hostNs(CLOCK_MONOTONIC); }

int64_t simNowNs()
{
    ClockState& c = clk();
    for (;;) {
        uint64_t s1 = c.seq.load(std::memory_order_acquire);
        if (s1 & 1) continue;
        int64_t rb = c.realBase.load(std::memory_order_acquire);
        int64_t sb = c.simBase.load(std::memory_order_acquire);
        double f = c.factor.load(std::memory_order_acquire);
        if (c.seq.load(std::memory_order_acquire) != s1) continue;
        return scaled(realNowNs(), rb, sb, f);
    }
}

double clockFactor() { return clk().factor.load(std::memory_order_acquire); }

static void rebase(int64_t newSim, double newFactor)
{
    ClockState& c = clk();
    c.seq.fetch_add(1, std::memory_order_acq_rel);
    c.realBase.store(realNowNs(), std::memory_order_release);
    c.simBase.store(newSim, std::memory_order_release);
    c.factor.store(newFactor, std::memory_order_release);
    c.seq.fetch_add(1, std::memory_order_acq_rel);
}

void clockRestart()
{
    ClockState& c = clk();
    std::lock_guard<std::mutex> g(c.writer);
    rebase(0, c.factor.load());
    c.rtcBaseNs.store(hostNs(CLOCK_REALTIME));
}

int64_t deadlineForTicks(int ticks)
{
    if (ticks == WAIT_FOREVER || ticks < 0) return kForever;
    return simNowNs() + int64_t(ticks) * kNsPerTick;
}

}  // namespace sim

void simSetClockSpeed(double factor)
{
    if (!(factor > 0) || !std::isfinite(factor)) return;
    sim::ClockState& c = sim::clk();
    {
        std::lock_guard<std::mutex> g(c.writer);
        sim::rebase(sim::simNowNs(), factor);
    }
    sim::wakeAllTasksForClock();
}

double simClockSpeed() { return sim::clockFactor(); }

unsigned long tickGet()
{
    sim::checkpoint();
    return static_cast<unsigned long>(sim::simNowNs() / sim::kNsPerTick);
}

uint64_t tick64Get()
{
    sim::checkpoint();
    return static_cast<uint64_t>(sim::simNowNs() / sim::kNsPerTick);
}

int sysClkRateGet() { return 60; }

int ovuClockGettime(int clockId, struct timespec* ts)
{
    if (!ts) {
        errno = EINVAL;
        return -1;
    }
    int64_t ns;
    if (clockId == OVU_CLOCK_REALTIME)
        ns = sim::clk().rtcBaseNs.load() + sim::simNowNs();
    else if (clockId == OVU_CLOCK_MONOTONIC)
        ns = sim::simNowNs();
    else if (clockId == OVU_CLOCK_PROCESS_CPUTIME)
        ns = sim::hostNs(CLOCK_PROCESS_CPUTIME_ID);
    else {
        errno = EINVAL;
        return -1;
    }
    ts->tv_sec = ns / 1000000000LL;
    ts->tv_nsec = ns % 1000000000LL;
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000LL;
        ts->tv_sec -= 1;
    }
    return 0;
}

int ovuClockSettime(int clockId, const struct timespec* ts)
{
    if (clockId != OVU_CLOCK_REALTIME || !ts || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    int64_t want = int64_t(ts->tv_sec) * 1000000000LL + ts->tv_nsec;
    sim::clk().rtcBaseNs.store(want - sim::simNowNs());
    return 0;
}
