#include "mgmt/StateCommands.h"

#include <cstring>
#include <string>

#include "buffers/CacheRangeTracker.h"
#include "buffers/XORPerf.h"
#include "cat/ClusterManager.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "system/SystemManager.h"
#include "system/scheduler/Sched.h"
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
    {"cm", nullptr, "CLUSTER MANAGER INFORMATION", "cm = CLUSTER MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { ClusterManager::GetInstance()->Dump(out, verbose); }},
};

struct PerfEntry
{
    const char* key;
    const char* heading;
    const char* listLine;
    void (*perf)(std::ostream& out, bool summary, bool reset);
};

// In the order the report prints them.
const PerfEntry kPerfEntries[] = {
    {"cm", "ClusterManager Perf info", "cm = ClusterManager Perf info",
     [](std::ostream& o, bool s, bool r) { ClusterManager::GetInstance()->PerfInfo(o, s, r); }},
    {"xor", "XOR Perf info", "xor = XOR Perf info", [](std::ostream& o, bool s, bool r) { XORPerfInfo(o, s, r); }},
    {"rm", "RegionManager Perf info", "rm = RegionManager Perf info",
     [](std::ostream& o, bool s, bool r) { RegionManager::GetInstance()->PerfInfo(o, s, r); }},
    {"dpm", "DiskPackManager Perf info", "dpm = DiskPackManager Perf info",
     [](std::ostream& o, bool s, bool r) { DiskPackManager::GetInstance()->PerfInfo(o, s, r); }},
    {"j2", "J2Manager Perf info", "j2 = J2Manager Perf info",
     [](std::ostream& o, bool s, bool r) { J2Manager::GetInstance()->PerfInfo(o, s, r); }},
    {"dm", "DiskManager Perf info", "dm = DiskManager Perf info",
     [](std::ostream& o, bool s, bool r) { DiskManager::GetInstance()->PerfInfo(o, s, r); }},
    {"cache", "CacheManager Perf info", "cache = CacheManager Perf info",
     [](std::ostream& o, bool s, bool r) { CacheRangeTracker::PerfInfo(o, s, r); }},
    {"sched", "Background Task Scheduler Perf info", "sched = Background Task Scheduler Perf info",
     [](std::ostream& o, bool s, bool r) { Sched::GetInstance()->PerfInfo(o, s, r); }},
};

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

ConsoleCommand stateCommand("state", "Displays the internal state for the specified manager class",
                            StateCommandHandler);
ConsoleCommand perfCommand("perf", "Displays the performance results for the specified manager class",
                           PerfCommandHandler);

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

int PerfCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (!SystemManager::GetInstance()->packLoaded.load()) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    if (argc != 2 && argc != 3) {
        out << "You must specify the manager to dump performance info, or \"all\" for all managers\n"
            << "\t or use \"list\" for a list of available managers.\n"
            << "\tOptionally append \"-r\" to reset the performance info"
            << " or \"-s\" for summary info" << std::endl;
        return -1;
    }
    const bool reset = argc == 3 && startsWith(argv[2], "-r");
    const bool summary = argc == 3 && startsWith(argv[2], "-s");
    const char* which = argv[1];
    if (startsWith(which, "list")) {
        for (const PerfEntry& e : kPerfEntries)
            out << e.listLine << std::endl;
        out << std::endl << "Listing of available Performance info complete" << std::endl;
        return 0;
    }
    const bool all = startsWith(which, "all");
    bool matched = false;
    for (const PerfEntry& e : kPerfEntries) {
        if (!all && !startsWith(which, e.key))
            continue;
        matched = true;
        out << e.heading << std::endl << std::string(std::strlen(e.heading), '-') << std::endl;
        e.perf(out, summary, reset);
    }
    out << std::endl;
    if (!matched) {
        out << "No matching manager found" << std::endl;
        return -1;
    }
    out << "Performance info output complete" << std::endl;
    return 0;
}
