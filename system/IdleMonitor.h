#ifndef OVU_SYSTEM_IDLEMONITOR_H
#define OVU_SYSTEM_IDLEMONITOR_H

// The processor idle monitor, as far as the zone manager's throughput
// measurement asks it: the share of the time between a snapshot and now in
// which the processors had nothing of ours to run. The stand-in derives it from
// the process's processor time against the time base over all processors.

#include <cstdint>

#include "include/StatusCode.h"

class IdleMonitor
{
public:
    // Kept by the caller; microseconds.
    struct ValueSnapshot
    {
        uint64_t idle = 0;
        uint64_t elapsed = 0;
    };

    static IdleMonitor* GetInstance();
    virtual ~IdleMonitor() = default;

    // Start-up's step; the monitor's own thread does not exist yet, so it does nothing.
    StatusCode Initialize() { return StatusCode::Success; }

    void TakeValueSnapshot(ValueSnapshot& s);
    // 0 to 100: the idle share since s was taken.
    uint8_t GetIdlePercentage(ValueSnapshot& s);

private:
    IdleMonitor() = default;
    ValueSnapshot now();
};

#endif
