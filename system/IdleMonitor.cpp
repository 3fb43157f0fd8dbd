#include "system/IdleMonitor.h"

#include <algorithm>
#include <cstdarg>
#include <iomanip>
#include <iostream>
#include <string>

#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/DebugStream.h"
#include "util/DiagnosticHandler.h"
#include "util/Trace.h"

namespace {

constexpr int kStackBytes = 65536;

void debugLine(const char* text, ...) __attribute__((format(printf, 1, 2)));

// A line on the debug output, behind the source file's name.
void debugLine(const char* text, ...)
{
    va_list ap;
    va_start(ap, text);
    dbgVPrintf("IdleMonitor.cpp", true, text, ap);
    va_end(ap);
}

uint32_t ticksNow() { return static_cast<uint32_t>(tickGet()); }
uint64_t ticksPerSecond() { return static_cast<uint64_t>(sysClkRateGet()); }

// The calling task's time on the processor, in microseconds; 0 while the
// time base has not said its frequency or the device keeps no such time.
uint64_t ownProcessorMicros()
{
    const uint64_t perMicro = timebase_us();
    return perMicro == 0 ? 0 : getOnProcTime(0) / perMicro;
}

// What one round of the idle thread compares: the tick counter, real time,
// and the processor time of the process less the idle thread's own.
struct ProcessorSample
{
    uint32_t tick = 0;
    uint64_t realMicros = 0;
    uint64_t busyMicros = 0;
};

ProcessorSample sampleProcessor()
{
    ProcessorSample p;
    p.tick = ticksNow();
    const uint64_t counter = getTimebase();
    const uint64_t perMicro = timebase_us();
    p.realMicros = perMicro == 0 ? 0 : counter / perMicro;
    timespec process{};
    if (ovuClockGettime(OVU_CLOCK_PROCESS_CPUTIME, &process) == 0) {
        const uint64_t all = uint64_t(process.tv_sec) * 1000000u + uint64_t(process.tv_nsec) / 1000u;
        const uint64_t own = ownProcessorMicros();
        p.busyMicros = all > own ? all - own : 0;
    }
    return p;
}

// A round lasts at least a tick and at least kMinRoundMicros of real time, so
// that a fast test clock does not wake the thread thousands of times a second;
// at most kMaxRoundTicks, so that a clock slowed down again is followed soon.
constexpr uint64_t kMinRoundMicros = 10000;
constexpr uint32_t kMaxRoundTicks = 600;

// Both loops bump their counter alike, so that an idle iteration costs what a
// calibration one did.
inline void bump(std::atomic<uint64_t>& counter)
{
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

const char* const kBadCacheBanner[] = {
    "#####     ##    #####            ####     ##     ####   #    #  ######",
    "#    #   #  #   #    #          #    #   #  #   #    #  #    #  #",
    "#    #  #    #  #    #          #       #    #  #       #    #  #",
    "#####   #    #  #    #          #       #    #  #       ######  #####",
    "#    #  ######  #    #          #       ######  #       #    #  #",
    "#    #  #    #  #    #          #       #    #  #       #    #  #",
    "#    #  #    #  #    #          #    #  #    #  #    #  #    #  #",
    "#####   #    #  #####            ####   #    #   ####   #    #  ######",
};

int cpuHistoryCommand(int, char**, std::ostream& out)
{
    IdleMonitor::GetInstance()->DumpIdleHistory(out);
    return 0;
}

int cpuLoadCommand(int, char**, std::ostream& out)
{
    IdleMonitor* monitor = IdleMonitor::GetInstance();
    IdleMonitor::ValueSnapshot s;
    monitor->TakeValueSnapshot(s);
    taskDelay(sysClkRateGet());
    out << "Current CPU load = " << 100 - static_cast<int>(monitor->GetIdlePercentage(s)) << "%" << std::endl;
    return 0;
}

int idleTimeCommand(int, char**, std::ostream& out)
{
    out << *IdleMonitor::GetInstance() << std::endl;
    return 0;
}

void cpuHistoryDiags(std::ostream& out) { IdleMonitor::GetInstance()->DumpIdleHistory(out); }

ConsoleCommand cpuHistoryCmd("cpuHistory", "Dumps the CPU utilization history", cpuHistoryCommand);
ConsoleCommand cpuLoadCmd("cpuLoad", "Dumps the instantaneous CPU utilization", cpuLoadCommand);
ConsoleCommand idleTimeCmd("idleTime", "Dumps the accumulated CPU idle time", idleTimeCommand);
DiagnosticHandler cpuHistoryHandler(cpuHistoryDiags, "CPUHistory", 190);

} // namespace

IdleMonitor* IdleMonitor::GetInstance()
{
    static IdleMonitor* monitor = new IdleMonitor;  // never destroyed: its thread counts until exit
    return monitor;
}

uint64_t IdleMonitor::Calibrate()
{
    loopsPerSecond.store(0, std::memory_order_relaxed);
    getTimebase();  // the frequency the processor times are read with
    const uint32_t t0 = ticksNow();
    const uint32_t end = t0 + static_cast<uint32_t>(ticksPerSecond()) + 1;
    // Counting starts on a tick boundary.
    while (ticksNow() == t0) {
    }
    const uint64_t own0 = getOnProcTime(0);
    // Until the counter reaches end, not only while it differs: the stand-in's
    // scheduler may keep us off the processor across the very tick.
    while (static_cast<int32_t>(ticksNow() - end) < 0)
        bump(loopsPerSecond);
    const uint64_t loops = loopsPerSecond.load(std::memory_order_relaxed);
    // A host busy with other work keeps the task off the processor for part
    // of the second; the loops it did count ran at the processor's rate.
    const uint64_t own = getOnProcTime(0) - own0;
    const uint64_t perSecond = timebase_us() * 1000000u;
    const uint64_t rate = own == 0 || perSecond == 0
                              ? loops
                              : static_cast<uint64_t>(static_cast<unsigned __int128>(loops) * perSecond / own);
    loopsPerSecond.store(rate, std::memory_order_relaxed);
    return rate;
}

void IdleMonitor::CheckLoopRate(uint64_t rate)
{
    coutTrace << "IdleMonitor reports a loop rate of " << rate << " loops per second" << std::endl;
    if (rate >= MinLoopsPerSecond)
        return;
    for (const char* row : kBadCacheBanner)
        coutTrace << row << std::endl;
    const std::string reason = "IdleMonitor reports exceptionally slow rate of " + std::to_string(rate) +
                               " loops per second, possible L1 bug - rebooting to clear";
    SystemManager::GetInstance()->Reboot(reason.c_str());
}

void IdleMonitor::Restart(uint64_t rate, uint64_t count, uint32_t tick)
{
    loopsPerSecond.store(rate, std::memory_order_relaxed);
    idleCount.store(count, std::memory_order_relaxed);
    lastHistoryTick = tick;
    lastHistoryCount = count;
    historyIndex = 0;
    std::fill(std::begin(history), std::end(history), uint8_t(0));
}

StatusCode IdleMonitor::Initialize()
{
    // Once running, the thread counts on: a later call has nothing to measure afresh.
    if (task != 0)
        return StatusCode::Success;
    const uint64_t rate = Calibrate();
    CheckLoopRate(rate);
    if (vxworks_thread_create_custom(&task, "tIdleMon", IdleMonitorThread, static_cast<void*>(this), ThreadPriority,
                                     kStackBytes) != 0) {
        debugLine("tIdleMon thread created failed");
        task = 0;
        return StatusCode::InitFailed;
    }
    // The thread counts from its own start; the history starts from what it
    // has counted by now.
    lastHistoryTick = ticksNow();
    lastHistoryCount = 0;
    historyIndex = 0;
    std::fill(std::begin(history), std::end(history), uint8_t(0));
    return StatusCode::Success;
}

void IdleMonitorThread(void* monitor) { static_cast<IdleMonitor*>(monitor)->IdleLoop(); }

void IdleMonitor::IdleLoop()
{
    idleCount.store(0, std::memory_order_relaxed);
    ProcessorSample last = sampleProcessor();
    uint32_t round = 1;
    for (;;) {
        taskDelay(static_cast<int>(round));
        const ProcessorSample now = sampleProcessor();
        const uint64_t real = now.realMicros - last.realMicros;
        const uint64_t busy = now.busyMicros > last.busyMicros ? now.busyMicros - last.busyMicros : 0;
        const uint64_t loops = IdleLoops(LoopsPerSecond(), now.tick - last.tick, real, busy);
        idleCount.store(idleCount.load(std::memory_order_relaxed) + loops, std::memory_order_relaxed);
        last = now;
        if (real < kMinRoundMicros && round < kMaxRoundTicks)
            round = std::min(2 * round, kMaxRoundTicks);
        else if (real > 4 * kMinRoundMicros && round > 1)
            round /= 2;
    }
}

uint64_t IdleMonitor::IdleLoops(uint64_t rate, uint32_t ticks, uint64_t realMicros, uint64_t busyMicros)
{
    if (realMicros == 0)
        return 0;
    const uint64_t idleMicros = realMicros - std::min(busyMicros, realMicros);
    const unsigned __int128 loops = static_cast<unsigned __int128>(rate) * ticks * idleMicros;
    return static_cast<uint64_t>(loops / (static_cast<unsigned __int128>(ticksPerSecond()) * realMicros));
}

void IdleMonitor::CountUntil(uint32_t target, std::atomic<uint64_t>& counter)
{
    while (ticksNow() != target)
        bump(counter);
}

uint32_t IdleMonitor::idleTicksNow() const
{
    const uint64_t perTick = LoopsPerSecond() / ticksPerSecond();
    return perTick == 0 ? 0 : static_cast<uint32_t>(IdleCount() / perTick);
}

void IdleMonitor::TakeValueSnapshot(ValueSnapshot& s)
{
    s.idleTicks = idleTicksNow();
    s.ticksElapsed = ticksNow();
}

uint8_t IdleMonitor::GetIdlePercentage(ValueSnapshot& s)
{
    const uint32_t idle = idleTicksNow();
    const uint32_t e = ticksNow() - s.ticksElapsed;
    if (e == 0)
        return 0;
    const uint32_t g = std::min(idle - s.idleTicks, e);
    return static_cast<uint8_t>(uint64_t(g) * 100 / e);
}

void IdleMonitor::RecordIdleHistory() { RecordIdleHistoryAt(ticksNow(), IdleCount()); }

void IdleMonitor::RecordIdleHistoryAt(uint32_t now, uint64_t count)
{
    const uint64_t rate = LoopsPerSecond();
    const uint32_t ticks = now - lastHistoryTick;
    if (ticks == 0 || rate == 0)
        return;
    const uint64_t d = count - lastHistoryCount;
    const uint64_t idlePercent = ((100 * d) / rate) * ticksPerSecond() / ticks;
    history[historyIndex] = static_cast<uint8_t>(100 - std::min<uint64_t>(idlePercent, 100));
    lastHistoryTick = now;
    lastHistoryCount = count;
    historyIndex = historyIndex + 1 >= HistorySamples ? 0 : historyIndex + 1;
}

uint8_t IdleMonitor::HistorySample(uint32_t back) const
{
    back %= HistorySamples;
    return history[(historyIndex + HistorySamples - 1 - back) % HistorySamples];
}

void IdleMonitor::DumpIdleHistory(std::ostream& out)
{
    out << "Dumping CPU utilization history:" << std::endl << std::endl;
    const uint32_t start = historyIndex;
    for (int level = 100; level >= 5; level -= 5) {
        std::string row;
        row.reserve(HistorySamples);
        for (uint32_t i = 0; i < HistorySamples; ++i) {
            const uint8_t sample = history[(start + i) % HistorySamples];
            row += sample >= level ? '#' : (level % 25 == 0 ? '-' : ' ');
        }
        out << std::setw(10) << level << "|" << row << "|" << std::dec << level << "\n";
    }
    out << "          +------------------------------------------------------------------------------------------------------------------------+\n";
    out << "          |         |         |         |         |         |         |         |         |         |         |         |         |\n";
    out << "       -60mins   -55mins   -50mins   -45mins   -40mins   -35mins   -30mins   -25mins   -20mins   -15mins"
           "   -10mins    -5mins     Now\n";
    out << std::endl;
}

std::ostream& operator<<(std::ostream& out, IdleMonitor& monitor)
{
    const uint64_t rate = monitor.LoopsPerSecond();
    const uint64_t count = monitor.IdleCount();
    const uint64_t tps = ticksPerSecond();
    const uint64_t ticks = ticksNow();
    const uint64_t idleSeconds = rate == 0 ? 0 : count / rate;
    const uint64_t share = rate == 0 || ticks == 0 ? 0 : (count * tps / rate) * 100 / ticks;
    out << "IdleMonitor reports idle time of " << idleSeconds << " over a period of " << ticks / tps << " ("
        << share << "%)";
    return out;
}
