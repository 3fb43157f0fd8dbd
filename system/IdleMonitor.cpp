#include "system/IdleMonitor.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <string>

#include "include/AssertReport.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/Trace.h"

namespace {

constexpr int kStackBytes = 65536;

uint32_t ticksNow() { return static_cast<uint32_t>(tickGet()); }
uint64_t ticksPerSecond() { return static_cast<uint64_t>(sysClkRateGet()); }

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
    const uint32_t t0 = ticksNow();
    const uint32_t end = t0 + static_cast<uint32_t>(ticksPerSecond()) + 1;
    // Counting starts on a tick boundary.
    while (ticksNow() == t0) {
    }
    // Until the counter reaches end, not only while it differs: the stand-in's
    // scheduler may keep us off the processor across the very tick.
    while (static_cast<int32_t>(ticksNow() - end) < 0)
        bump(loopsPerSecond);
    return loopsPerSecond.load(std::memory_order_relaxed);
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
    const uint64_t rate = Calibrate();
    CheckLoopRate(rate);
    if (task == 0 &&
        vxworks_thread_create_custom(&task, "tIdleMon", IdleMonitorThread, static_cast<void*>(this), ThreadPriority,
                                     kStackBytes) != 0) {
        std::cerr << ovuSourceFile(__FILE__) << ": " << "tIdleMon thread created failed" << std::endl;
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
    for (;;) {
        loopTarget.store(0u - 1u, std::memory_order_relaxed);
        const uint32_t target = loopTarget.load(std::memory_order_relaxed);
        while (ticksNow() != target)
            bump(idleCount);
    }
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
