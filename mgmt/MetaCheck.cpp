// The managers' consistency checks and the "metacheck" console command that
// runs them.

#include <cstring>
#include <ostream>
#include <string>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "host/HostLbaTracker.h"
#include "mgmt/DebugClass.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "pack/Zone0InfoTable.h"
#include "platform/OSWrappers.h"
#include "pack/ZoneMetaDataTracker.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"

namespace {

const char kStars[] = "************************************";

void failureBanner()
{
    coutTrace << "_  _ ____ ___ ____ ____ _  _ ____ ____ _  _    ____ ____ _ _    ____ ___  " << std::endl
              << "|\\/| |___  |  |__| |    |__| |___ |    |_/     |___ |__| | |    |___ |  \\ " << std::endl
              << "|  | |___  |  |  | |___ |  | |___ |___ | \\_    |    |  | | |___ |___ |__/ " << std::endl;
}

struct CheckStep
{
    const char* key;
    const char* heading;
    StatusCode (*run)(std::ostream& out, bool verbose);
};

StatusCode runCache(CacheRangeTracker* cache, std::ostream& out, bool verbose)
{
    // A cache that start-up has not made yet has nothing to compare.
    return cache != nullptr ? cache->internalConsistencyCheck(out, verbose) : StatusCode::Success;
}

template <class Manager>
StatusCode external(std::ostream& out, bool)
{
    return Manager::GetInstance()->externalConsistencyCheck(out);
}

template <class Manager>
StatusCode internal(std::ostream& out, bool)
{
    return Manager::GetInstance()->internalConsistencyCheck(out);
}

template <class Tracker, Tracker* SystemState::*cache>
StatusCode cacheCheck(std::ostream& out, bool verbose)
{
    return runCache(SystemManager::GetInstance()->*cache, out, verbose);
}

const CheckStep kExternal[] = {
    {"dpm", "DiskPackManager:", external<DiskPackManager>},
    {"rm", "RegionManager:", external<RegionManager>},
    {"zm", "ZoneManager:", external<ZoneManager>},
    {"zoit", "Z0IT:", external<Zone0InfoTable>},
    {"cm", "ClusterManager:", external<ClusterManager>},
    {"catm", "CatManager:", external<CATManager>},
};

const CheckStep kInternal[] = {
    {"dpm", "DiskPackManager:", internal<DiskPackManager>},
    {"rm", "RegionManager:", internal<RegionManager>},
    {"zm", "ZoneManager:",
     [](std::ostream& o, bool v) { return ZoneManager::GetInstance()->internalConsistencyCheck(o, v); }},
    {"zoit", "Z0IT:", internal<Zone0InfoTable>},
    {"cm", "ClusterManager:", internal<ClusterManager>},
    {"catm", "CatManager:", internal<CATManager>},
    {"hlbat", "HLBAT Cache:", cacheCheck<HostLbaTracker, &SystemManager::pHostLbaCacheTracker>},
    // What the checks left in the journal goes to the disks here, whichever
    // module was asked for.
    {"j2", nullptr,
     [](std::ostream&, bool) {
         J2Manager::GetInstance()->forceFlush(false);
         return StatusCode(StatusCode::Success);
     }},
    {"zmdt", "ZMDT Cache:", cacheCheck<ZoneMetaDataTracker, &SystemManager::pZoneMetaDataTracker>},
    {"rmdt", "RMDT Cache:", cacheCheck<RegionMetaDataTracker, &SystemManager::pRegionMetaDataTracker>},
    {"dlbat", "DLBAT Cache:", cacheCheck<DiskLBAMetaDataTracker, &SystemManager::pDiskLBAMetaDataTracker>},
};

template <size_t N>
bool runSteps(const CheckStep (&steps)[N], std::ostream& out, bool verbose, const char* module,
              bool (*skip)(const CheckStep&))
{
    bool passed = true;
    for (const CheckStep& step : steps) {
        if (step.heading == nullptr) {
            step.run(out, verbose);
            continue;
        }
        if (module != nullptr && std::strcmp(module, step.key) != 0)
            continue;
        if (skip != nullptr && skip(step))
            continue;
        out << step.heading << std::endl << std::string(std::strlen(step.heading), '-') << std::endl;
        const StatusCode result = step.run(out, verbose);
        out << "Result = " << result << std::endl << std::endl;
        if (result != StatusCode::Success)
            passed = false;
    }
    return passed;
}

bool noPack(std::ostream& out)
{
    if (SystemManager::GetInstance()->packLoaded.load())
        return false;
    out << "No disk pack loaded." << std::endl;
    return true;
}

thread_local bool t_skipCat = false;

// The checks read the map while nothing moves its clusters: the defragmenter
// is paused for them.
using DefragmenterHeld = DefragmenterPauseHold;

} // namespace

bool DebugClass::extConsistencyCheck(std::ostream& out, bool skipCatCheck, const char* module)
{
    if (noPack(out))
        return true;
    out << kStars << std::endl << "Running external consistency checks:" << std::endl;
    t_skipCat = skipCatCheck;
    bool passed;
    {
        DefragmenterHeld held;
        passed = runSteps(kExternal, out, false, module, [](const CheckStep& s) {
            return t_skipCat && std::strcmp(s.key, "catm") == 0;
        });
    }
    out << "External consistency checks complete" << std::endl << kStars << std::endl;
    if (!passed)
        failureBanner();
    return passed;
}

bool DebugClass::intConsistencyCheck(std::ostream& out, bool verbose, const char* module)
{
    if (noPack(out))
        return true;
    out << kStars << std::endl << "Running internal consistency checks:" << std::endl;
    bool passed;
    {
        DefragmenterHeld held;
        passed = runSteps(kInternal, out, verbose, module, nullptr);
    }
    out << "Internal consistency checks complete" << std::endl << kStars << std::endl;
    if (!passed)
        failureBanner();
    return passed;
}

namespace {

bool isKey(const char* word, bool internal)
{
    for (const CheckStep& s : kExternal)
        if (std::strcmp(word, s.key) == 0)
            return true;
    if (internal) {
        // The journal's flush is a step of its own, not a module to choose.
        for (const CheckStep& s : kInternal)
            if (s.heading != nullptr && std::strcmp(word, s.key) == 0)
                return true;
    }
    return false;
}

int metaCheckUsage(std::ostream& out)
{
    out << "Usage:\n"
        << "metacheck int|ext [module] [verbose]\n"
        << "Use 'int' to perform a quick internal metadata check\n"
        << "or 'ext' to perform a more extensive external metadata check\n"
        << "'module' can be dpm,rm,zm,zoit,cm,catm for external metadata check\n"
        << "'for internal check module' can additionally include hlbat,zmdt,rmdt,dlbat\n"
        << "Specify 'verbose' to display differences in detail\n";
    return -1;
}

bool isVerbose(const char* word) { return std::strncmp(word, "verbose", 7) == 0; }

int MetaCheckCommandhandler(int argc, char** argv, std::ostream& out)
{
    if (argc < 2 || argc > 4)
        return metaCheckUsage(out);
    const bool internal = std::strncmp(argv[1], "int", 3) == 0;
    if (!internal && std::strncmp(argv[1], "ext", 3) != 0)
        return metaCheckUsage(out);
    bool verbose = false;
    const char* module = nullptr;
    if (argc == 3) {
        if (isVerbose(argv[2]))
            verbose = true;
        else if (isKey(argv[2], internal))
            module = argv[2];
        else
            return metaCheckUsage(out);
    } else if (argc == 4) {
        if (!isVerbose(argv[3]) || !isKey(argv[2], internal))
            return metaCheckUsage(out);
        verbose = true;
        module = argv[2];
    }
    if (module != nullptr)
        coutTrace << "Running " << (internal ? "internal " : "external ") << "metacheck on module " << module
                  << " only" << std::endl;

    // The report stays on the console, whoever asked.
    std::ostream report(coutTrace.rdbuf());
    report.copyfmt(coutTrace);
    bool passed;
    if (internal) {
        passed = DebugClass::GetInstance()->intConsistencyCheck(report, verbose, module);
    } else {
        TaskPriorityScope priority(120);
        passed = DebugClass::GetInstance()->extConsistencyCheck(report, false, module);
    }
    report << (passed ? "All checks passed." : "One or more checks failed.") << std::endl;
    return 0;
}

ConsoleCommand MetaCheckCommand("metacheck",
                                "Initiates a consistency check on the metadata, either int(ernal) or ext(ernal)",
                                MetaCheckCommandhandler);

} // namespace
