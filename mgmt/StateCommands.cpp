#include "mgmt/StateCommands.h"

#include <cstring>
#include <string>

#include "buffers/CacheRangeTracker.h"
#include "buffers/XORPerf.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "cat/catlookuptable/LunDelete.h"
#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/J1Tag.h"
#include "mgmt/HAManager.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "reclaim/ClusterScavenger.h"
#include "system/CalServ.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "system/Watchdog.h"
#include "system/scheduler/Sched.h"
#include "util/ConsoleCommand.h"
#include "zone/DataScrubber.h"
#include "zone/LayoutManager.h"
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
    {"catm", nullptr, "CAT MANAGER INFORMATION", "catm = CAT MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { CATManager::GetInstance()->Dump(out, verbose); }},
    {"hrm", nullptr, "HOST REQUEST MANAGER INFORMATION", "hrm = HOST REQUEST MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { HRManager::GetInstance()->Dump(out, verbose); }},
    {"j1", nullptr, "J1 MANAGER INFORMATION", "j1 = J1 MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { J1Tag::GetInstance()->Dump(out, verbose); }},
    {"hlbat", nullptr, "HOST LBA CACHE TRACKER INFORMATION", "hlbat = HOST LBA CACHE TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) {
         if (HostLbaTracker* cache = SystemManager::GetInstance()->pHostLbaCacheTracker)
             cache->Dump(out, verbose);
     }},
    {"lm", nullptr, "LAYOUT MANAGER INFORMATION", "lm = LAYOUT MANAGER INFORMATION",
     [](std::ostream& out, bool) { out << *LayoutManager::GetInstance(); }},
    {"defrag", nullptr, "DEFRAGMENTER INFORMATION", "defrag = DEFRAGMENTER INFORMATION",
     [](std::ostream& out, bool verbose) { Defragmenter::GetInstance()->Dump(out, verbose); }},
    {"spmm", nullptr, "SYSTEM POLICY MANAGER INFORMATION", "spmm = SYSTEM POLICY MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { SystemPolicy::GetInstance()->Dump(out, verbose); }},
    {"cal", nullptr, "CALENDAR SERVER INFORMATION", "cal = CALENDAR SERVER INFORMATION",
     [](std::ostream& out, bool verbose) { CalServ::GetInstance()->Dump(out, verbose); }},
    {"scrub", nullptr, "DATA SCRUBBER INFORMATION", "scrub = DATA SCRUBBER INFORMATION",
     [](std::ostream& out, bool verbose) { DataScrubber::GetInstance()->Dump(out, verbose); }},
};

struct PerfEntry
{
    const char* key;
    const char* heading;
    const char* listLine;
    void (*perf)(std::ostream& out, bool summary, bool reset);
    bool exact = false;  // the whole argument
};

// In the order the report prints them.
const PerfEntry kPerfEntries[] = {
    {"deadlockWatchdog", "DeadlockWatchdog Perf info", "deadlockWatchdog = Deadlock Watchdog Perf info",
     [](std::ostream& o, bool s, bool r) { DeadlockWatchdog::GetInstance()->PerfInfo(o, s, r); }, true},
    // "watchdog", as far as its first seven letters.
    {"watchdo", "Watchdog Perf info", "watchdog = Watchdog Perf info",
     [](std::ostream& o, bool s, bool r) { Watchdog::GetInstance()->PerfInfo(o, s, r); }},
    {"hrm", "HostRequestManager Perf info", "hrm = HostRequestManager Perf info",
     [](std::ostream& o, bool s, bool r) { HRManager::GetInstance()->PerfInfo(o, s, r); }},
    {"cm", "ClusterManager Perf info", "cm = ClusterManager Perf info",
     [](std::ostream& o, bool s, bool r) { ClusterManager::GetInstance()->PerfInfo(o, s, r); }},
    {"catm", "CATManager Perf info", "catm = CATManager Perf info",
     [](std::ostream& o, bool s, bool r) { CATManager::GetInstance()->PerfInfo(o, s, r); }},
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
    {"cs", "ClusterScavenger Perf info", "cs = ClusterScavenger Perf info",
     [](std::ostream& o, bool s, bool r) { ClusterScavenger::PerfInfo(o, s, r); }},
    {"sched", "Background Task Scheduler Perf info", "sched = Background Task Scheduler Perf info",
     [](std::ostream& o, bool s, bool r) { Sched::GetInstance()->PerfInfo(o, s, r); }},
    {"scrub", "Data Scrubber Perf info", "scrub = Data Scrubber Perf info",
     [](std::ostream& o, bool s, bool r) { DataScrubber::GetInstance()->PerfInfo(o, s, r); }},
    // The deleted-LUN clean-up.
    {"lundel", "LUN delete Perf info", "lundel = LUN delete Perf info",
     [](std::ostream& o, bool s, bool r) { LunDelete::GetInstance()->PerfInfo(o, s, r); }},
    // The utilisation daemon's passes.
    {"dud", "Disk Utilization Daemon Perf info", "dud = Disk Utilization Daemon perf info",
     [](std::ostream& o, bool s, bool r) { DiskUtilizationDaemon::GetInstance()->PerfInfo(o, s, r); }},
    {"ham", "HAManager Perf info", "ham = HAManager Perf info",
     [](std::ostream& o, bool s, bool r) { HAManager::GetInstance()->PerfInfo(o, s, r); }},
};

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The help line names the words a user may give, from the same table.
template <class Entry, size_t N>
std::string helpWithWords(const char* text, const char* command, const Entry (&entries)[N], const char* option)
{
    std::string help = std::string(text) + " (" + command + " list, " + command + " all, or " + command + " ";
    for (size_t i = 0; i < N; ++i) {
        const std::string line = entries[i].listLine;
        help += (i ? "|" : "") + line.substr(0, line.find(" = "));
    }
    return help + " [" + option + "])";
}

ConsoleCommand stateCommand("state",
                            helpWithWords("Displays the internal state for the specified manager class", "state",
                                          kStateEntries, "verbose")
                                .c_str(),
                            StateCommandHandler);
ConsoleCommand perfCommand("perf",
                           helpWithWords("Displays the performance results for the specified manager class", "perf",
                                         kPerfEntries, "-r|-s")
                               .c_str(),
                           PerfCommandHandler);

} // namespace

namespace {

// The frame both commands share: "list", "all" or the entries that match,
// each under its heading and a rule, then the closing line.
template <class Entry, size_t N, class Matches, class Run>
int selectAndRun(const Entry (&entries)[N], const char* which, const char* listClosing, const char* closing,
                 std::ostream& out, Matches matches, Run run)
{
    if (startsWith(which, "list")) {
        for (const Entry& e : entries)
            out << e.listLine << std::endl;
        out << std::endl << listClosing << std::endl;
        return 0;
    }
    const bool all = startsWith(which, "all");
    bool matched = false;
    for (const Entry& e : entries) {
        if (!all && !matches(e))
            continue;
        matched = true;
        out << e.heading << std::endl << std::string(std::strlen(e.heading), '-') << std::endl;
        run(e);
    }
    out << std::endl;
    if (!matched) {
        out << "No matching manager found" << std::endl;
        for (const Entry& e : entries)
            out << e.listLine << std::endl;
        return -1;
    }
    out << closing << std::endl;
    return 0;
}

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
    return selectAndRun(
        kStateEntries, which, "Available state listing complete", "State output complete", out,
        [&](const StateEntry& e) {
            const bool keyed = e.exact ? std::strcmp(which, e.key) == 0 : startsWith(which, e.key);
            return keyed || (e.alias && startsWith(which, e.alias));
        },
        [&](const StateEntry& e) { e.dump(out, verbose); });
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
    return selectAndRun(
        kPerfEntries, which, "Listing of available Performance info complete", "Performance info output complete",
        out, [&](const PerfEntry& e) { return e.exact ? std::strcmp(which, e.key) == 0 : startsWith(which, e.key); },
        [&](const PerfEntry& e) { e.perf(out, summary, reset); });
}
