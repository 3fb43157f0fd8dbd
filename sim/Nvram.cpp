// The kernel's battery-backed regions on the stand-in.
#include "sim/Nvram.h"

#include <atomic>

#include "sim/SimControl.h"

bool simNvramCreate()
{
    if (!simRunning()) return false;
    bool a = simCreateRegion(kSimNvramDRAMSimName, kSimNvramDRAMSimSize);
    bool b = simCreateRegion(kSimNvramPSRAMName, kSimNvramPSRAMSize);
    return a && b;
}

void simNvramInstall()
{
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true)) simAddStartHook("nvram", [] { simNvramCreate(); });
    if (simRunning()) simNvramCreate();
}

namespace {
bool fillBoth(uint8_t value)
{
    bool a = simFillRegion(kSimNvramDRAMSimName, value);
    bool b = simFillRegion(kSimNvramPSRAMName, value);
    return a && b;
}
}  // namespace

bool simNvramWipe() { return fillBoth(0x55); }

bool simNvramClear() { return fillBoth(0); }
