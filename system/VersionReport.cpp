#include "system/VersionReport.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "disk/DiskManager.h"
#include "host/Dispatcher.h"
#include "host/HostLbaTracker.h"
#include "sim/platform.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr int kVersionBuild = 0;
constexpr const char* kVersionRelease = "dev";

#if defined(__clang__)
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "c++";
#endif

// The numbers the feature list names are those the rest of the system uses.
constexpr int kMaxDrives = DiskManager::NumSlots;
constexpr unsigned kHeapTripwireBytes = 0x3C00000;
constexpr uint32_t kWriterThreads = Dispatcher::kWriteThreads;
constexpr uint32_t kReaderThreads = Dispatcher::kReadThreads;
constexpr uint32_t kReadAheadStreams = HostLbaTracker::kStreamSlots;
constexpr int kCoalescingMinKiB = 2048;

ConsoleCommand versionCommand("version", "Display the version & build information", ReportDate);
ConsoleCommand featuresCommand("features", "Display the features that are enabled/disabled", ReportFeatures);

} // namespace

std::string firmwareBuildDate()
{
    // The compiler pads a one-digit day with a blank: "Mar  5 2026".
    char month[4] = {};
    int day = 0;
    int year = 0;
    std::sscanf(__DATE__, "%3s %d %d", month, &day, &year);
    std::ostringstream os;
    os << month << ' ' << day << ' ' << year << ',' << __TIME__;
    return os.str();
}

std::string firmwareVersion()
{
    std::ostringstream os;
    os << kVersionMajor << '.' << kVersionMinor << '.' << kVersionBuild << '(' << kVersionRelease << ')'
       << " NODEBUG BUILD" << ' ' << '(' << kCompiler << ')' << ' ' << '(' << sysModel() << ')';
    return os.str();
}

void SystemManager::ReportDateAndFeatures()
{
    buildDateString = firmwareBuildDate();
    versionString = firmwareVersion();
    coutTrace << std::endl;
    ReportDate(0, nullptr, coutTrace);
    ReportFeatures(0, nullptr, coutTrace);
}

int ReportDate(int, char**, std::ostream& out)
{
    const SystemManager* sm = SystemManager::GetInstance();
    out << "VORLIX PLATFORM SOFTWARE BUILD" << std::endl << std::endl;
    out << "Build Date/Time: " << sm->buildDateString << std::endl;
    out << "Version Number: " << sm->versionString << std::endl;
    return 0;
}

int ReportFeatures(int, char**, std::ostream& out)
{
    std::ostringstream tripwire;
    tripwire << "0x" << std::hex << std::setw(8) << std::setfill('0') << kHeapTripwireBytes;
    const std::string lines[] = {
        "Displaying enabled board features:",
        "Transport fathpath code ENABLED",
        "Diagnostics log code ENABLED",
        "TDFeaturelib code ENABLED",
        "Flash image code ENABLED",
        "Disk presence detect ENABLED",
        "PMU ENABLED",
        "RealTimeClock ENABLED",
        "MV78X00 CPU ENABLED",
        "Shutdown LED ENABLED",
        "LED dimming ENABLED",
        "ESATA ENABLED",
        "Max drives supported : " + std::to_string(kMaxDrives),
        "End of board feature output\n",
        "Custom Windview events disabled",
        "Clear disk on reboot in demomode is ENABLED",
        "Reduced Region Size feature disabled",
        "Cluster Scavenger feature ENABLED",
        "J1 disk flushing feature disabled",
        "Reduced Thresholds feature disabled",
        "Striping feature ENABLED",
        "Stats Gathering feature disabled",
        "Capacity Console Display feature disabled",
        "Read-after-write verify feature disabled",
        "Verify redundancy after writes feature disabled",
        "Always Zero Init new Zones feature disabled",
        "Async ClusterManager bitmap parsing feature ENABLED",
        "Extending lock support feature ENABLED",
        "Lock heirarchy enforcement feature disabled",
        "One I/O at a time feature is disabled",
        "Diags bypass locks feature is ENABLED",
        "J2 parallel spill feature is ENABLED",
        "J2 journal is fully ENABLED",
        "J2 journal is using DMA from NVRAM",
        "J2 journal is using OPTIMISED spill",
        "J2 journal is MIRRORED in PSRAM",
        "J1 <=4K packets copied to PSRAM ENABLED",
        "J1 <=4K packets are written from DRAM on replay",
        "J1 replay tagging is disabled",
        "HRM is dropping HLBAT locks",
        "ZoneManager MirrorOnly Zone pool is disabled",
        "ZoneManager prefer Mirrored Zones is disabled",
        "Parallel Disk IOs are ENABLED",
        "ZoneManager Mirrored3 Metadata Zones is disabled",
        "ErrorInjection is ENABLED",
        "RTP Heap usage tripwire set at " + tripwire.str() + " bytes",
        "Write journal support ENABLED with " + std::to_string(kWriterThreads) + " writer threads and " +
            std::to_string(kReaderThreads) + " reader threads",
        "Readahead support enabled with support for " + std::to_string(kReadAheadStreams) + " streams",
        "System standby is ENABLED",
        "Event log recording ENABLED",
        "Data Compactor disabled",
        "SMART monitoring ENABLED",
        "SMART testing disabled",
        "Data Scrubber ENABLED",
        "Data Scrubber scrubbing METADATA and USERDATA",
        "Calendar Server ENABLED",
        "Auto format LUNs as FAT32 disabled",
        "PSRAM battery will POWER OFF in standby",
        "Spin on bad J2 signature is disabled",
        "Scheduler watchdog is ENABLED",
        "Scheduler watchdog monitor is disabled",
        "Lock duration monitor is disabled",
        "64-bit Cache support",
        "64-bit Host LBA support",
        "On-Proc monitor is ENABLED",
        "ReadAhead ZM queuing is ENABLED",
        "Read Prioritization queuing is ENABLED",
        "ClientRequest diags contexts are disabled",
        "Multi I/O issue transport is disabled",
        "Use of Dual Disk Redundancy by default is disabled",
        "Prefer diagonal parity for recovery is disabled",
        "Use of Zone Patching is ENABLED",
        "Use of DRStripe relayout readahead is ENABLED",
        "Use of fast Mirrored Zone reads is ENABLED",
        "Write coalescing min request set to " + std::to_string(kCoalescingMinKiB) + "KiB",
        "Use of small Regions for Demo Mode is disabled",
        "Automatic LUN management is ENABLED",
        "Reboot after LUN change is ENABLED",
        "CM will create small pool packs",
        "Defragmenter is ENABLED\n",
    };
    for (const std::string& line : lines)
        out << line << std::endl;
    return 0;
}
