// The idle monitor's calibration counts loops for one second of the tick
// clock: at the fast clocks of the tests' starts, and under the sanitizers,
// that second is too short for the count its check asks for. A start at a
// fast clock calibrates first at a slow one; start-up's own step then finds
// the monitor running.
#pragma once

#include "sim/SimControl.h"
#include "system/IdleMonitor.h"

namespace testsupport {

constexpr double kCalibrationClockSpeed = 2.0;

inline void calibrateIdleMonitorSlowly()
{
    const double speed = simClockSpeed();
    if (speed <= kCalibrationClockSpeed)
        return;
    simSetClockSpeed(kCalibrationClockSpeed);
    IdleMonitor::GetInstance()->Initialize();
    simSetClockSpeed(speed);
}

}  // namespace testsupport
