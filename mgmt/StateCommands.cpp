#include "mgmt/StateCommands.h"

#include <cstring>
#include <ostream>
#include <string>

#include "buffers/CacheRangeTracker.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/MemoryBlock.h"
#include "buffers/XORPerf.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "cat/catlookuptable/LunDelete.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "disk/targetDrive.h"
#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/J1Tag.h"
#include "host/USBHostRequest.h"
#include "include/DrivePackInfo.h"
#include "include/ObjectPool.h"
#include "mgmt/HAManager.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "pack/J2Manager.h"
#include "reclaim/ClusterScavenger.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "system/CalServ.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "system/Watchdog.h"
#include "system/scheduler/Sched.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"
#include "zone/DataScrubber.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"

namespace {

// A cache that start-up has not made yet prints its heading only.
void dumpCache(CacheRangeTracker* cache, std::ostream& out, bool verbose)
{
    if (cache != nullptr)
        cache->Dump(out, verbose);
}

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
    {"dud", nullptr, "DISK UTILIZATION MANAGER INFORMATION", "dud = DISK UTILIZATION MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { DiskUtilizationDaemon::GetInstance()->Dump(out, verbose); }},
    {"rm", nullptr, "REGION MANAGER INFORMATION", "rm = REGION MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { RegionManager::GetInstance()->Dump(out, verbose); }, true},
    {"zm", nullptr, "ZONE MANAGER INFORMATION", "zm = ZONE MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { ZoneManager::GetInstance()->Dump(out, verbose); }, true},
    {"z0it", nullptr, "ZONE 0 INFORMATION TABLE", "z0it = ZONE 0 INFORMATION TABLE",
     [](std::ostream& out, bool verbose) { Zone0InfoTable::GetInstance()->Dump(out, verbose); }},
    {"cm", nullptr, "CLUSTER MANAGER INFORMATION", "cm = CLUSTER MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { ClusterManager::GetInstance()->Dump(out, verbose); }},
    {"catm", nullptr, "CAT MANAGER INFORMATION", "catm = CAT MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { CATManager::GetInstance()->Dump(out, verbose); }},
    {"defrag", nullptr, "DEFRAGMENTER INFORMATION", "defrag = DEFRAGMENTER INFORMATION",
     [](std::ostream& out, bool verbose) { Defragmenter::GetInstance()->Dump(out, verbose); }, true},
    {"j1", nullptr, "J1 MANAGER INFORMATION", "j1 = J1 MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { J1Tag::GetInstance()->Dump(out, verbose); }},
    {"hlbat", nullptr, "HOST LBA CACHE TRACKER INFORMATION", "hlbat = HOST LBA CACHE TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) { dumpCache(SystemManager::GetInstance()->pHostLbaCacheTracker, out, verbose); }},
    {"zmdt", nullptr, "ZONE METADATA TRACKER INFORMATION", "zmdt = ZONE METADATA TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) { dumpCache(SystemManager::GetInstance()->pZoneMetaDataTracker, out, verbose); }},
    {"rmdt", nullptr, "REGION METADATA TRACKER INFORMATION", "rmdt = REGION METADATA TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) {
         dumpCache(SystemManager::GetInstance()->pRegionMetaDataTracker, out, verbose);
     }},
    {"dlbat", nullptr, "DISK LBA CACHE TRACKER INFORMATION", "dlbat = DISK LBA CACHE TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) {
         dumpCache(SystemManager::GetInstance()->pDiskLBAMetaDataTracker, out, verbose);
     }},
    {"j2", nullptr, "J2 MANAGER INFORMATION", "j2 = J2 MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { J2Manager::GetInstance()->Dump(out, verbose); }},
    {"error", nullptr, "ERROR POLICY MANAGER INFORMATION", "error = ERROR POLICY MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { ErrorPolicy::GetInstance()->Dump(out, verbose, false); }},
    {"hrm", nullptr, "HOST REQUEST MANAGER INFORMATION", "hrm = HOST REQUEST MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { HRManager::GetInstance()->Dump(out, verbose); }},
    {"locks", nullptr, "LockObject INFORMATION", "locks = LockObject INFORMATION",
     [](std::ostream& out, bool verbose) {
         LockObject::Dump(out, verbose) << std::endl;
         ExtendingLockObject::Dump(out, verbose) << std::endl;
         ReentrantLockObject::Dump(out, verbose);
     }},
    {"sched", nullptr, "Scheduler INFORMATION", "sched = Background scheduler INFORMATION",
     [](std::ostream& out, bool verbose) { Sched::GetInstance()->Dump(out, verbose, false); }},
    {"mem", nullptr, "Memory Usage INFORMATION", "mem = General memory usage INFORMATION", SystemDump},
    {"lm", nullptr, "LAYOUT MANAGER INFORMATION", "lm = LAYOUT MANAGER INFORMATION",
     [](std::ostream& out, bool) { out << *LayoutManager::GetInstance(); }},
    {"ham", nullptr, "HOST ACCESS MANAGER INFORMATION", "ham = HOST ACCESS MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { HAManager::GetInstance()->Dump(out, verbose); }},
    {"spmm", nullptr, "SYSTEM POLICY MANAGER INFORMATION", "spmm = SYSTEM POLICY MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { SystemPolicy::GetInstance()->Dump(out, verbose); }},
    {"cal", nullptr, "CALENDAR SERVER INFORMATION", "cal = CALENDAR SERVER INFORMATION",
     [](std::ostream& out, bool verbose) { CalServ::GetInstance()->Dump(out, verbose); }},
    {"scrub", nullptr, "DATA SCRUBBER INFORMATION", "scrub = DATA SCRUBBER INFORMATION",
     [](std::ostream& out, bool verbose) { DataScrubber::GetInstance()->Dump(out, verbose); }},
    {"cs", nullptr, "CLUSTER SCAVENGER INFORMATION", "cs = CLUSTER SCAVENGER INFORMATION",
     [](std::ostream& out, bool) { ClusterScavengerDiags(out); }},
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
    {"ham", "HAManager Perf info", "ham = HAManager Perf info",
     [](std::ostream& o, bool s, bool r) { HAManager::GetInstance()->PerfInfo(o, s, r); }},
    {"hrm", "HostRequestManager Perf info", "hrm = HostRequestManager Perf info",
     [](std::ostream& o, bool s, bool r) { HRManager::GetInstance()->PerfInfo(o, s, r); }},
    // The J1 flushes keep no figures of their own.
    {"j1flush", "J1 Flush Perf info", "j1flush = J1 Flush Perf info", [](std::ostream&, bool, bool) {}},
    {"catm", "CATManager Perf info", "catm = CATManager Perf info",
     [](std::ostream& o, bool s, bool r) { CATManager::GetInstance()->PerfInfo(o, s, r); }},
    {"cm", "ClusterManager Perf info", "cm = ClusterManager Perf info",
     [](std::ostream& o, bool s, bool r) { ClusterManager::GetInstance()->PerfInfo(o, s, r); }},
    {"zm", "ZoneManager Perf info", "zm = ZoneManager Perf info",
     [](std::ostream& o, bool s, bool r) { ZoneManager::GetInstance()->PerfInfo(o, s, r); }},
    {"xor", "XOR Perf info", "xor = XOR Perf info", [](std::ostream& o, bool s, bool r) { XORPerfInfo(o, s, r); }},
    {"rm", "RegionManager Perf info", "rm = RegionManager Perf info",
     [](std::ostream& o, bool s, bool r) { RegionManager::GetInstance()->PerfInfo(o, s, r); }},
    {"dpm", "DiskPackManager Perf info", "dpm = DiskPackManager Perf info",
     [](std::ostream& o, bool s, bool r) { DiskPackManager::GetInstance()->PerfInfo(o, s, r); }},
    {"j2", "J2Manager Perf info", "j2 = J2Manager Perf info",
     [](std::ostream& o, bool s, bool r) { J2Manager::GetInstance()->PerfInfo(o, s, r); }},
    // The deleted-LUN clean-up.
    {"lundel", "LUN delete Perf info", "lundel = LUN delete Perf info",
     [](std::ostream& o, bool s, bool r) { LunDelete::GetInstance()->PerfInfo(o, s, r); }},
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
    // The utilisation daemon's passes.
    {"dud", "Disk Utilization Daemon Perf info", "dud = Disk Utilization Daemon perf info",
     [](std::ostream& o, bool s, bool r) { DiskUtilizationDaemon::GetInstance()->PerfInfo(o, s, r); }},
};

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

DiagnosticHandler systemStateDiagnostics(SystemStateDiags, "SystemState", 1);
ConsoleCommand stateCommand("state", "Displays the internal state for the specified manager class",
                            StateCommandHandler);
ConsoleCommand perfCommand("perf", "Displays the performance results for the specified manager class",
                           PerfCommandHandler);
DiagnosticHandler perfStatsDiagnostics(PerfStatsDiags, "PerfStats", 100);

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
        [&](const PerfEntry& e) {
            if (perfEntryObserver != nullptr)
                perfEntryObserver(e.key, summary, reset);
            e.perf(out, summary, reset);
        });
}

void (*perfEntryObserver)(const char* key, bool summary, bool reset) = nullptr;

namespace {

template <class T>
void dumpPool(std::ostream& out, const char* heading)
{
    out << heading << std::endl;
    ObjectPool<T>::DumpPoolInfo(out);
}

} // namespace

void SystemDump(std::ostream& out, bool)
{
    out << "Object usage available in DEBUG builds only" << std::endl;
    out << std::endl << "RTP HEAP STATS" << std::endl << std::endl;
    MEM_PART_STATS heap{};
    memInfoGet(&heap);
    out << std::dec << "Number free bytes =  " << heap.numBytesFree << " Number of free blocks =  " << heap.numBlocksFree
        << std::endl
        << "Number alloc bytes = " << heap.numBytesAlloc << " Number of alloc blocks = " << heap.numBlocksAlloc
        << std::endl
        << "Max block size that is free = " << heap.maxBlockSizeFree
        << " Max allocated bytes = " << heap.maxBytesAlloc << std::endl
        << std::endl;
    dumpPool<CacheRangeTracker::CacheRangeObject>(out, "CRO ObjectPool");
    dumpPool<CacheTrackerObject>(out, "CTO ObjectPool");
    dumpPool<Mutex>(out, "Mutex ObjectPool");
    dumpPool<Binary>(out, "Binary ObjectPool");
    dumpPool<USBHostRequest>(out, "USBHostRequest ObjectPool");
    dumpPool<DataStore>(out, "DataStore ObjectPool");
    dumpPool<DataWindow::DataPane>(out, "DataPane ObjectPool");
    dumpPool<DiskSGL>(out, "DataSGL ObjectPool");
    dumpPool<clidTracker::elem>(out, "J2 clidtracker ObjectPool");
    dumpPool<J2subTran>(out, "J2subTran ObjectPool");
    dumpPool<J2set>(out, "J2set ObjectPool");
    dumpPool<J2io::elem>(out, "J2io ObjectPool");
    dumpPool<MemoryBlock>(out, "MemoryBlock ObjectPool");
    dumpPool<MemoryBlockUncached>(out, "MemoryBlockUncached ObjectPool");
    dumpPool<WriteCATEntries>(out, "WriteCATEntries ObjectPool");
}

void SystemStateDiags(std::ostream& out)
{
    out << "These are the diags for the System Memory Usage State" << std::endl;
    SystemDump(out, true);
}

void PerfStatsDiags(std::ostream& out)
{
    out << "These are the diags for the Performance Stats" << std::endl;
    char perf[] = "perf";
    char all[] = "all";
    char* argv[] = {perf, all, nullptr};
    PerfCommandHandler(2, argv, out);
}
