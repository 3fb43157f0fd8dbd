// The process entry of the array firmware on the platform stand-in.

#include "sim/Nvram.h"
#include "sim/SimControl.h"
#include "system/SerialConsole.h"
#include "system/SystemManager.h"

#include <cstdio>
#include <iostream>

namespace {

// Start-up flags handed to the system manager.
struct BootFlags
{
    bool clearDisk = false;
    bool redirect = false;
    bool noOutput = false;
    bool buttonClear = false;
};

// The stand-in is the board: it must stand before any firmware code runs.
bool startPlatform()
{
    if (!simStart())  // $OVU_ROOT, else ./ovu-root
        return false;
    simNvramInstall();  // the kernel's battery-backed regions
    return true;
}

bool startSystem(const BootFlags& flags)
{
    return SystemManager::GetInstance()->Initialize(flags.clearDisk, flags.redirect, flags.noOutput,
                                                    flags.buttonClear);
}

} // namespace

int main()
{
    if (!startPlatform())
        return 1;

    BootFlags flags;
    if (!startSystem(flags)) {
        std::cout << "SystemManager Initialize failed" << std::endl;
        return 1;
    }

    RunSerialConsole(std::cin, std::cout);
    std::cout.flush();
    return 0;
}
