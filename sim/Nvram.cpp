// The kernel's battery-backed regions on the stand-in.
#include "sim/Nvram.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/SimControl.h"

namespace {
bool createOne(const char* name, size_t size)
{
    if (simCreateRegion(name, size)) return true;
    fprintf(stderr, "sim: cannot create the battery-backed region %s: %s\n", simRegionPath(name).c_str(),
            strerror(errno));
    return false;
}
}  // namespace

bool simNvramCreate()
{
    if (!simRunning()) return false;
    bool a = createOne(kSimNvramDRAMSimName, kSimNvramDRAMSimSize);
    bool b = createOne(kSimNvramPSRAMName, kSimNvramPSRAMSize);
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
