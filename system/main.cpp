// The process entry of the array firmware on the platform stand-in.

#include "sim/Nvram.h"
#include "sim/SimControl.h"
#include "system/SerialConsole.h"
#include "system/SystemManager.h"
#include "host/Dispatcher.h"
#include "cat/Defragmenter.h"
#include "zone/DataScrubber.h"
#include "zone/LayoutManager.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

const char USAGE[] =
    "usage: ovu [--root DIR] [--help]\n"
    "  --root DIR   the stand-in's root folder (over $OVU_ROOT; else ./ovu-root)\n"
    "  --help       this text\n"
    "The console is standard input and output; end of input ends the process.\n";

// Start-up flags handed to the system manager.
struct BootFlags
{
    bool clearDisk = false;
    bool redirect = false;
    bool noOutput = false;
    bool buttonClear = false;
};

// What the command line asked for: run (with a root, empty for the default),
// or leave at once with an exit status.
struct Arguments
{
    std::string root;
    bool leave = false;
    int status = 0;
};

Arguments parseArguments(int argc, char** argv)
{
    Arguments a;
    auto usageError = [&](const std::string& why) {
        std::cerr << "ovu: " << why << "\n" << USAGE;
        a.leave = true;
        a.status = 2;
        return a;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            a.leave = true;
            return a;
        }
        if (arg == "--root") {
            if (i + 1 >= argc || !*argv[i + 1])
                return usageError("--root needs a folder");
            a.root = argv[++i];
        } else if (arg.rfind("--root=", 0) == 0 && arg.size() > 7) {
            a.root = arg.substr(7);
        } else {
            return usageError("unknown argument '" + arg + "'");
        }
    }
    return a;
}

// The stand-in is the board: it must stand before any firmware code runs. The
// root is this process's alone while it runs.
bool startPlatform(const std::string& root)
{
    std::string error;
    if (!simLockRoot(root, error)) {
        std::cerr << "ovu: " << error << std::endl;
        return false;
    }
    if (!simStart(root.c_str()))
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

int main(int argc, char** argv)
{
    const Arguments args = parseArguments(argc, argv);
    if (args.leave)
        return args.status;
    if (!startPlatform(args.root.empty() ? simDefaultRoot() : args.root))
        return 1;

    BootFlags flags;
    if (!startSystem(flags)) {
        std::cout << "SystemManager Initialize failed" << std::endl;
        return 1;
    }

    RunSerialConsole(std::cin, std::cout);
    // Journalled host writes reach the disks before anything stops.
    SystemManager::GetInstance()->drainHostWrites();
    // Its threads go while they wait: the top end, J1 and journal are torn
    // down at exit under them otherwise, and woken readers print into a
    // trace that is going too.
    Dispatcher::GetInstance()->Shutdown();
    // A scrub reads zones and hands repairs on: it stops before either goes.
    DataScrubber::GetInstance()->Shutdown();
    // No repair or copy may be under way while the managers go.
    LayoutManager::GetInstance()->Shutdown();
    // Nor a defragmenter batch while the map is unloaded under it.
    Defragmenter::GetInstance()->PauseDefragmenter();
    if (SystemManager::GetInstance()->packLoaded.load())
        SystemManager::GetInstance()->unloadMap();
    std::cout.flush();
    return 0;
}
