#include "mgmt/StateCommands.h"

#include <cstring>
#include <string>

#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "util/ConsoleCommand.h"
#include "zone/RegionManager.h"

namespace {

struct StateEntry
{
    const char* key;
    const char* alias;   // a second key, or null
    const char* heading;
    const char* listLine;
    void (*dump)(std::ostream& out, bool verbose);
    bool exact = false;  // the whole argument, so that "rmdt" is not "rm"
};

const StateEntry kStateEntries[] = {
    {"pack", nullptr, "SYSTEM DRIVE PACK INFORMATION", "pack = SYSTEM DRIVE PACK INFORMATION",
     [](std::ostream& out, bool) { SystemDrivePackInfo.Dump(out); }},
    {"dm", nullptr, "DISK MANAGER INFORMATION", "dm = DISK MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { DiskManager::GetInstance()->Dump(out, verbose); }},
    {"dpm", "dsm", "DISK PACK MANAGER INFORMATION", "dpm = DISK PACK MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { DiskPackManager::GetInstance()->Dump(out, verbose); }},
    {"rm", nullptr, "REGION MANAGER INFORMATION", "rm = REGION MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { RegionManager::GetInstance()->Dump(out, verbose); }, true},
};

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

ConsoleCommand stateCommand("state", "Displays the internal state for the specified manager class",
                            StateCommandHandler);

} // namespace

int StateCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2 && argc != 3) {
        out << "You must specify the manager to dump, or \"all\" for all managers\n"
            << "\t or use \"list\" for a list of available managers.\n"
            << "\tOptionally append \"verbose\" to show extended state info" << std::endl;
        return -1;
    }
    const bool verbose = argc == 3 && startsWith(argv[2], "verbose");
    const char* which = argv[1];
    if (startsWith(which, "list")) {
        for (const StateEntry& e : kStateEntries)
            out << e.listLine << std::endl;
        out << std::endl << "Available state listing complete" << std::endl;
        return 0;
    }
    const bool all = startsWith(which, "all");
    bool matched = false;
    for (const StateEntry& e : kStateEntries) {
        const bool keyed = e.exact ? std::strcmp(which, e.key) == 0 : startsWith(which, e.key);
        if (!all && !keyed && !(e.alias && startsWith(which, e.alias)))
            continue;
        matched = true;
        out << e.heading << std::endl << std::string(std::strlen(e.heading), '-') << std::endl;
        e.dump(out, verbose);
    }
    out << std::endl;
    if (!matched) {
        out << "No matching manager found" << std::endl;
        return -1;
    }
    out << "State output complete" << std::endl;
    return 0;
}

int PerfCommandHandler(int /*argc*/, char** /*argv*/, std::ostream& /*out*/)
{
    // No manager keeps performance accumulators yet: nothing to print or reset.
    return 0;
}
