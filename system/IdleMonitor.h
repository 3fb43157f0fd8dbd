#ifndef OVU_SYSTEM_IDLEMONITOR_H
#define OVU_SYSTEM_IDLEMONITOR_H

// How busy the processor is, measured from the inside: a thread at the lowest
// priority counts loop iterations whenever nothing else wants the processor,
// and a calibration early in start-up says how many iterations one idle
// second is worth. From that: idle time since start, the idle share between
// two calls, and an hour's load history in 120 samples.
//
// On the stand-in the process shares the host's processors with everything
// else the host runs, and a thread that counted for ever would keep one of
// them busy. There the idle thread sleeps between rounds and credits, each
// round, the loops the calibrated rate gives for the part of the round in
// which the process used no processor (the host kernel's count of the
// process's processor time); the calibration counts its loops against its
// own processor time, so that a host busy with other work does not make the
// processor look slow.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "include/StatusCode.h"

class IdleMonitor
{
public:
    // Kept by the caller: idle ticks so far, and the tick counter.
    struct ValueSnapshot
    {
        uint32_t idleTicks = 0;
        uint32_t ticksElapsed = 0;
    };

    static constexpr uint64_t MinLoopsPerSecond = 50000;
    static constexpr uint32_t HistorySamples = 120;
    static constexpr int ThreadPriority = 255;

    static IdleMonitor* GetInstance();
    virtual ~IdleMonitor() = default;
    IdleMonitor(const IdleMonitor&) = delete;
    IdleMonitor& operator=(const IdleMonitor&) = delete;

    // Calibrates (one second of the tick clock), checks the rate, starts
    // "tIdleMon" and clears the history. InitFailed when the thread could
    // not be made; a rate below MinLoopsPerSecond reboots. Once the thread
    // runs, a later call does nothing.
    StatusCode Initialize();

    void TakeValueSnapshot(ValueSnapshot& s);
    // 0 to 100: the idle share of the ticks since s was taken; 0 when no
    // tick has passed.
    uint8_t GetIdlePercentage(ValueSnapshot& s);

    // One load sample of the interval since the previous one; none when no
    // tick has passed.
    void RecordIdleHistory();
    // The same at tick now with the idle count given.
    void RecordIdleHistoryAt(uint32_t now, uint64_t count);
    // The chart of the 120 samples, oldest on the left.
    void DumpIdleHistory(std::ostream& out);
    friend std::ostream& operator<<(std::ostream& out, IdleMonitor& monitor);

    // Counts calibration loops for one second of the tick clock; the rate
    // is that of the loops over the calibrating task's own processor time.
    uint64_t Calibrate();
    // Prints the rate; one below MinLoopsPerSecond is a faulty processor
    // cache and reboots.
    void CheckLoopRate(uint64_t loopsPerSecond);
    // The counts a measurement starts from, and an empty history: the last
    // step of Initialize (tests give stand-in counts).
    void Restart(uint64_t loopsPerSecond, uint64_t idleCount, uint32_t tick);

    int TaskId() const { return task; }
    uint64_t LoopsPerSecond() const { return loopsPerSecond.load(std::memory_order_relaxed); }
    uint64_t IdleCount() const { return idleCount.load(std::memory_order_relaxed); }
    // The sample i places before the newest (0: the newest).
    uint8_t HistorySample(uint32_t back) const;

    // The idle thread's body: credits idle loops for ever.
    void IdleLoop();
    // The loops the idle thread counts over `ticks` at the rate given, while
    // the process keeps the processor busy for busyMicros of realMicros.
    static uint64_t IdleLoops(uint64_t loopsPerSecond, uint32_t ticks, uint64_t realMicros, uint64_t busyMicros);
    // The device's idle loop, whose iterations the calibration's match in
    // cost: counts into counter until the tick counter shows target.
    static void CountUntil(uint32_t target, std::atomic<uint64_t>& counter);

private:
    IdleMonitor() = default;
    uint32_t idleTicksNow() const;

    int task = 0;
    std::atomic<uint64_t> loopsPerSecond{0};
    // Written only by the idle thread; read whole by any other. A cache
    // line of its own: its stores never slow a reader of the fields beside it.
    alignas(64) std::atomic<uint64_t> idleCount{0};
    char idleCountLine[64 - sizeof(std::atomic<uint64_t>)] = {};
    // The history, written only by the utilisation daemon's thread.
    uint32_t lastHistoryTick = 0;
    uint64_t lastHistoryCount = 0;
    uint32_t historyIndex = 0;
    uint8_t history[HistorySamples] = {};
};

// The idle thread's entry.
void IdleMonitorThread(void* monitor);

#endif
