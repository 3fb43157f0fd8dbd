// The developers' console words: the platform report, SMART, slot power
// cycling, spin-down, the storage logic's switches, event logging, a crash on
// request, partition tables and file systems made without a host, and the
// processor's speed, counters and caches. Each handler keeps
// no state between calls.

#include "mgmt/DebugCommands.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <ostream>

#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "disk/DiskPowerMgr.h"
#include "hostfs/PartitionTable.h"
#include "include/AssertReport.h"
#include "include/HexPrint.h"
#include "mgmt/AsyncWorker.h"
#include "mgmt/HAManager.h"
#include "pack/ErrorMan.h"
#include "pack/Memcpy32.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

Trace defaultTraceVRBHFlow("default", "vrbh", "flow", false);
Trace defaultTraceVRBMFlow("default", "vrbm", "flow", false);
Trace defaultTraceVRBLFlow("default", "vrbl", "flow", false);

void printByteRate(std::ostream& out, uint64_t bytesPerSecond)
{
    out << ByteCountPrint(bytesPerSecond, false) << "/s";
}

void* (*speedBufferAllocator)(size_t bytes) = [](size_t bytes) { return std::aligned_alloc(32, bytes); };

namespace {

constexpr uint32_t kSlots = 5;
// The priority a drive command runs at (a larger number is a lower priority).
constexpr int kDriveCommandPriority = 123;

bool packLoaded(std::ostream& out)
{
    if (SystemManager::GetInstance()->packLoaded.load())
        return true;
    out << "No disk pack loaded." << std::endl;
    return false;
}

// A slot number as strtoul reads it; a minus sign gives a large value and so
// an invalid slot.
bool slotArgument(const char* word, uint32_t& slot, std::ostream& out)
{
    const unsigned long value = std::strtoul(word, nullptr, 10);
    if (value >= kSlots) {
        out << "drive number is invalid" << std::endl;
        return false;
    }
    slot = uint32_t(value);
    return true;
}

// ---------------------------------------------------------------------------
// Drives and switches.

int reportPlatformCommandHandler(int, char**, std::ostream& out)
{
    const char* name = "UNKNOWN";
    HAManager::GetInstance()->GetPlatformName(&name);
    out << "This is a " << name << " platform" << std::endl;
    return 0;
}

int getSMARTStatus(int argc, char** argv, std::ostream&)
{
    int verbosity = argc > 1 ? int(std::strtoul(argv[1], nullptr, 10)) : 0;
    if (verbosity < 0)
        verbosity = 2;
    DiskManager::GetInstance()->DumpSMARTStatus(verbosity);
    return 0;
}

int slotPowerCycleUsage(std::ostream& out)
{
    out << "usage: SlotPowerCycle <slot_number> [epm]" << std::endl
        << "  specifying 'epm' reports to EPM" << std::endl;
    return -1;
}

int slotPowerCycle(int argc, char** argv, std::ostream& out)
{
    if (argc < 2 || argc > 3)
        return slotPowerCycleUsage(out);
    uint32_t slot = 0;
    if (!slotArgument(argv[1], slot, out))
        return -1;
    if (argc == 3) {
        if (std::strncmp(argv[2], "epm", 3) != 0)
            return slotPowerCycleUsage(out);
        // As if the drive had timed out.
        ErrorPolicy::GetInstance()->blockError(ErrorPolicy::SLOT_POWER_CYCLED, StatusCode::DM_DeviceTimeout,
                                               uint16_t(slot), 0, 0, 0, false);
    }
    TaskPriorityScope priority(kDriveCommandPriority);
    DiskManager::GetInstance()->SlotPowerCycleAsync(slot);
    return 0;
}

int runSMARTTest(int argc, char** argv, std::ostream& out)
{
    if (argc != 2) {
        out << "usage: SMART-Test  [slot_number]" << std::endl;
        return -1;
    }
    uint32_t slot = 0;
    if (!slotArgument(argv[1], slot, out))
        return -1;
    TaskPriorityScope priority(kDriveCommandPriority);
    DiskManager* dm = DiskManager::GetInstance();
    ReentrantLockObject::LockInstance held(&dm->GetDMLock());
    // An empty slot has no drive to test.
    if (DiskObject* disk = dm->GetDiskObject(uint16_t(slot)))
        disk->RunSMARTTestWithResults();
    return 0;
}

int SetSpinDownTime(int argc, char** argv, std::ostream& out)
{
    if (argc == 1) {
        const uint64_t ticks = DiskPowerManager::GetInstance()->GetTimeToStandby();
        out << "Current disk idle spindown time = " << ticks / uint64_t(sysClkRateGet()) << " seconds" << std::endl;
        return 0;
    }
    if (argc == 2) {
        HAManager::GetInstance()->SetSpindownTime(uint32_t(std::strtoul(argv[1], nullptr, 10)));
        return 0;
    }
    out << "usage: SpinDownTime [time_secs] : Where a value of zero disables spindown" << std::endl;
    return -1;
}

int redModeSlowdownCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (!packLoaded(out))
        return -1;
    if (argc != 2) {
        out << "usage: redmodeslowdown on|off" << std::endl;
        return -1;
    }
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    if (std::strncmp(argv[1], "on", 2) == 0) {
        out << "Enabling red-mode slowdown" << std::endl;
        dud->mbDisableRedModeSlowdown.store(false);
    }
    if (std::strncmp(argv[1], "off", 3) == 0) {
        out << "Disabling red-mode slowdown" << std::endl;
        dud->mbDisableRedModeSlowdown.store(true);
    }
    return 0;
}

int UseSelfMirroredHandler(int argc, char** argv, std::ostream& out)
{
    if (!packLoaded(out))
        return -1;
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    if (argc == 1) {
        const bool on = (table.getOptions() & ZoneTable::SelfMirroringOption) != 0;
        out << "Use of self-mirrored Zones is currently " << (on ? "enabled" : "disabled") << std::endl;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "on") == 0) {
        table.SetUseSelfmirrored(true);
        return 0;
    }
    out << "usage: useSelfMirrored [on]" << std::endl;
    return -1;
}

int WVCommandhandler(int argc, char** argv, std::ostream& out)
{
    if (argc == 2 && std::strncmp(argv[1], "start", 5) == 0) {
        SystemManager::GetInstance()->ControlWvLogging(1);
        out << "Windview logging started" << std::endl;
        return 0;
    }
    if (argc != 2 || std::strncmp(argv[1], "stop", 4) == 0) {
        SystemManager::GetInstance()->ControlWvLogging(0);
        out << "Windview logging stopped" << std::endl;
        return 0;
    }
    out << "Usage:\n"
        << "wv start|stop\n"
        << "Use 'start' to start WindView event logging" << std::endl
        << "or 'stop' to stop WindView event logging" << std::endl;
    return -1;
}

int crashCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc == 2 && std::strncmp(argv[1], "confirm", 7) == 0) {
        out << "Performing a deliberate assert to crash the system" << std::endl;
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "crashCommandHandler", "false");
    }
    out << "Append the word \"confirm\" to deliberately crash the system" << std::endl;
    return -1;
}

// ---------------------------------------------------------------------------
// Partition tables and file systems made without a host.

int wrongFormatParameters(std::ostream& out)
{
    out << "Wrong number of parameters: specify LUN number to format" << std::endl;
    return -1;
}

// The management protocol's format, through the worker: the status word is
// taken in one step, so no second format can start beside it.
int formatOnWorker(uint32_t lun, std::ostream& out)
{
    int status = 0;
    tMgmtAsyncWorker.GetFormatCommandStatus(status);
    if (status == AsyncWorker::kFormatPending) {
        out << "Format fat32 process is ongoing." << std::endl;
        return -1;
    }
    switch (tMgmtAsyncWorker.trySubmitFormat(lun, 1, 0, "")) {
    case AsyncWorker::Submission::Accepted:
        break;
    case AsyncWorker::Submission::Pending:
        out << "Format fat32 process is ongoing." << std::endl;
        return -1;
    case AsyncWorker::Submission::NotQueued:   // the status is back to 0
        out << "Format as FAT32 failed" << std::endl;
        return -1;
    }
    for (tMgmtAsyncWorker.GetFormatCommandStatus(status); status == AsyncWorker::kFormatPending;
         tMgmtAsyncWorker.GetFormatCommandStatus(status)) {
        std::printf(".");
        std::fflush(stdout);
        taskDelay(sysClkRateGet());
    }
    if (status != 0) {
        out << "Format as FAT32 failed" << std::endl;
        return -1;
    }
    out << "Format as FAT32 complete" << std::endl;
    return 0;
}

int formatFAT32CommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc < 2 || argc > 3)
        return wrongFormatParameters(out);
    const uint32_t lun = uint32_t(std::strtoul(argv[1], nullptr, 10));
    if (argc == 2)
        return formatOnWorker(lun, out);
    const char* style = argv[2];
    if (std::strcmp(style, "linux") == 0) {
        out << "emulating Linux style\n";
        if (CreateLinuxPartitionTable(lun) != StatusCode::Success) {
            out << "Creation of Linux fdisk partition table failed" << std::endl;
            return -1;
        }
        if (CreateMkDosFsImage(lun) != StatusCode::Success) {
            out << "Format as mkdosfs FAT32 failed" << std::endl;
            return -1;
        }
        out << "format as linux image complete\n";
        return 0;
    }
    if (std::strcmp(style, "2k3") == 0) {
        out << "emulating Win2k3 style\n";
        if (Create32GPartitionTable(lun) != StatusCode::Success) {
            out << "Creation of partition table with 32G partition failed\n";
            return -1;
        }
        if (Create32GFat32Image(lun) != StatusCode::Success) {
            out << "Format as Win2k3 32G FAT32 failed\n";
            return -1;
        }
        out << "format as Win2k3 image complete\n";
        return 0;
    }
    // "self" is what no style word means; asked for by name it is refused.
    if (std::strcmp(style, "self") == 0)
        return wrongFormatParameters(out);
    out << "unknown style specifier\n";
    return -1;
}

// The stream's format as the handler found it, put back on every return.
class FormatStateKept
{
public:
    explicit FormatStateKept(std::ostream& out)
        : m_out(out), m_flags(out.flags()), m_width(out.width()), m_precision(out.precision()), m_fill(out.fill())
    {
    }
    ~FormatStateKept()
    {
        m_out.flags(m_flags);
        m_out.width(m_width);
        m_out.precision(m_precision);
        m_out.fill(m_fill);
    }
    FormatStateKept(const FormatStateKept&) = delete;
    FormatStateKept& operator=(const FormatStateKept&) = delete;

private:
    std::ostream& m_out;
    std::ios::fmtflags m_flags;
    std::streamsize m_width;
    std::streamsize m_precision;
    char m_fill;
};

int createPartitionGPTCommandHandler(int argc, char** argv, std::ostream& out)
{
    FormatStateKept kept(out);
    if (argc < 2 || argc > 3 || argv[1][0] == '?' || (argv[1][0] == '-' && argv[1][1] == '?')) {
        out << "Invalid arguments: specify LUN number to format" << std::endl
            << "Usage: createGPT lun [OS]" << std::endl
            << "OS may be windows, linux, mac. Default is windows" << std::endl;
        return -1;
    }
    if (argv[1][0] < '0' || argv[1][0] > '9') {
        out << "Must specify a LUN" << std::endl;
        return -1;
    }
    const uint32_t lun = uint32_t(std::strtoul(argv[1], nullptr, 10));
    const char* word = argc == 3 ? argv[2] : "windows";
    // Any other word lays out a Windows table, and is still the word named.
    WhichOS os = WhichOS_Windows;
    if (std::strcmp(word, "linux") == 0)
        os = WhichOS_Linux;
    else if (std::strcmp(word, "mac") == 0)
        os = WhichOS_Mac;
    const bool made = CreatePartitionGPT(lun, os) == StatusCode::Success;
    out << "Creation of " << word << " GPT partition table " << (made ? "completed" : "failed") << std::endl;
    return made ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The processor: timings, counters and the control register's cache bits.

uint64_t elapsedUs(uint64_t start, uint64_t end)
{
    return (end - start) / timebase_us();
}

uint64_t elapsedPs(uint64_t start, uint64_t end)
{
    return (end - start) * 1000000 / timebase_us();
}

// One line of a timing: the microseconds and the picoseconds per unit.
void timingLine(const char* label, uint64_t start, uint64_t end, uint64_t units)
{
    coutTrace << label << " = " << elapsedUs(start, end) << "us " << elapsedPs(start, end) / units << "ps each"
              << std::endl;
}

struct SpeedBlock
{
    const char* prefix;
    uint32_t bufferBytes;
    uint32_t passes;
};

const SpeedBlock kSpeedBlocks[] = {
    {"L1 (2K) memory", 2048, 1000000},
    {"L2 (128K) memory", 131072, 10000},
    {"16MB memory", 16777216, 100},
};

// The word count is read again on every pass, and every access is made.
void readPass(const volatile uint32_t* b, const volatile uint32_t& words)
{
    for (uint32_t i = words; i > 0; --i)
        (void)b[i - 1];
}

void writePass(volatile uint32_t* b, const volatile uint32_t& words)
{
    for (uint32_t i = words; i > 0; --i)
        b[i - 1] = i;
}

void memoryTest(const SpeedBlock& block, const char* what, uint64_t bytes, uint64_t start, uint64_t end)
{
    coutTrace << block.prefix << what << " = " << elapsedUs(start, end) << "us "
              << elapsedPs(start, end) / (uint64_t(block.passes) * block.bufferBytes) << "ps each" << std::endl;
    // A run too quick to measure counts as one microsecond.
    const uint64_t us = elapsedUs(start, end) == 0 ? 1 : elapsedUs(start, end);
    coutTrace << "... memory access speed = ";
    printByteRate(coutTrace, bytes / us * 1000000);
    coutTrace << std::endl;
}

void speedBlock(const SpeedBlock& block)
{
    const uint64_t n = uint64_t(block.passes) * block.bufferBytes;
    auto* a = static_cast<uint32_t*>(speedBufferAllocator(block.bufferBytes));
    auto* b = a == nullptr ? nullptr : static_cast<uint32_t*>(speedBufferAllocator(block.bufferBytes));
    if (b == nullptr) {
        std::free(a);
        coutTrace << block.prefix << " test skipped: its buffers could not be allocated" << std::endl;
        return;
    }
    volatile uint32_t words = block.bufferBytes / 4;

    uint64_t start = getTimebase();
    for (uint32_t p = 0; p < block.passes; ++p)
        readPass(b, words);
    memoryTest(block, " read execution time (per dword)", n, start, getTimebase());

    start = getTimebase();
    for (uint32_t p = 0; p < block.passes; ++p)
        writePass(b, words);
    memoryTest(block, " pre-read then write execution time (per dword)", n, start, getTimebase());

    start = getTimebase();
    for (uint32_t p = 0; p < block.passes; ++p)
        writePass(a, words);
    memoryTest(block, " write execution time (per dword)", n, start, getTimebase());

    start = getTimebase();
    for (uint32_t p = 0; p < block.passes; ++p)
        memcpy32(a, b, block.bufferBytes);
    memoryTest(block, " copy execution time (per dword)", 2 * n, start, getTimebase());

    std::free(a);
    std::free(b);
}

int SpeedCommandhandler(int, char**, std::ostream&)
{
    coutTrace << "Speed command run - please wait while tests execute..." << std::endl
              << "CPU code speed test" << std::endl
              << "-------------------" << std::endl;
    constexpr uint64_t kLoops = 1000000000;
    uint64_t start = getTimebase();
    for (uint64_t i = 0; i < kLoops; ++i)
        asm volatile("" : "+r"(i));   // every iteration runs
    timingLine("for loop execution time", start, getTimebase(), kLoops);

    coutTrace << "Data access speed test" << std::endl << "----------------------" << std::endl;
    for (const SpeedBlock& block : kSpeedBlocks) {
        speedBlock(block);
        if (&block != &kSpeedBlocks[2])
            coutTrace << std::endl;
    }
    return 0;
}

struct PerfEvent
{
    uint32_t control;
    const char* name;
};

const PerfEvent kPerfEvents[] = {
    {3, "Cycle count"},
    {0x41, "Retired instructions"},
    {5, "DCache Read Hit"},
    {9, "DCache Read Miss"},
};

int CPUPerfCommandhandler(int, char**, std::ostream&)
{
    coutTrace << "Initializing CPU performance registers" << std::endl;
    for (const PerfEvent& event : kPerfEvents) {
        for (unsigned n = 0; n < 4; ++n)
            cpuPerfControlWrite(n, 0);
        for (unsigned n = 0; n < 4; ++n)
            cpuPerfCountWriteLow(n, 0);
        cpuPerfControlWrite(0, event.control);
        taskDelay(60);
        const uint64_t low = cpuPerfCountRead(0, false);
        const uint64_t high = cpuPerfCountRead(0, true);
        coutTrace << "CPU perf counter0 (" << event.name << ") = " << HexPrint(high << 32 | low, 3) << std::endl;
    }
    return 0;
}

uint32_t showControlRegister()
{
    coutTrace << "Reading control register c1" << std::endl;
    const uint32_t c1 = cpuControlRegisterRead();
    coutTrace << "Control register c1 = " << HexPrint(c1, 2) << std::endl;
    return c1;
}

int CacheCommandhandler(int, char**, std::ostream&)
{
    showControlRegister();
    return 0;
}

// Inverts one bit of c1, reporting before and after; no cache maintenance.
int toggleControlBit(uint32_t bit, const char* name, int delayTicks)
{
    const uint32_t c1 = showControlRegister();
    coutTrace << name << " currently " << ((c1 & bit) != 0 ? "enabled" : "disabled") << std::endl
              << "Toggling " << name << " setting" << std::endl;
    if (delayTicks > 0)
        taskDelay(delayTicks);
    cpuControlRegisterWrite(c1 ^ bit);
    coutTrace << "Control register c1 = " << HexPrint(cpuControlRegisterRead(), 2) << std::endl;
    return 0;
}

int IcacheCommandhandler(int, char**, std::ostream&) { return toggleControlBit(1u << 12, "icache", 0); }
int DcacheCommandhandler(int, char**, std::ostream&) { return toggleControlBit(1u << 2, "dcache", 120); }
int dStreamCommandhandler(int, char**, std::ostream&) { return toggleControlBit(1u << 28, "dstream", 0); }
int cacheReplacementCommandhandler(int, char**, std::ostream&)
{
    return toggleControlBit(1u << 14, "cacheReplacement", 0);
}

int DhrystoneCommandhandler(int, char**, std::ostream&)
{
    coutTrace << "Dhrystone command run - please wait while tests execute..." << std::endl;
    dhrymain();
    return 0;
}

// ---------------------------------------------------------------------------
// The registrations, in this order; "metacheck", "state", "perf", "dumplba"
// and "dumpclt" stand with the code they run.

ConsoleCommand speedCommand("speed", "Runs various cpu/memory speed tests", SpeedCommandhandler);
ConsoleCommand cacheCommand("cache", "Displays the cache status on the Marvell cpu", CacheCommandhandler);
ConsoleCommand icacheCommand("icache", "Toggles the icache status on the Marvell cpu", IcacheCommandhandler);
ConsoleCommand dcacheCommand("dcache", "Toggles the dcache status on the Marvell cpu", DcacheCommandhandler);
ConsoleCommand dStreamCommand("dStream", "Toggles the dcache streaming status on the Marvell cpu",
                              dStreamCommandhandler);
ConsoleCommand cacheReplacementCommand("cacheReplacement",
                                       "Toggles the dcache cache line replacement policy on the Marvell cpu",
                                       cacheReplacementCommandhandler);
ConsoleCommand CPUPerfCommand("cpuperf", "Displays the specified CPU performance counter on the Marvell cpu",
                              CPUPerfCommandhandler);
ConsoleCommand dhrystoneCommand("dhrystone", "Runs the dhrystone cpu benchmark", DhrystoneCommandhandler);
ConsoleCommand formatFAT32Command("formatFAT32", "Create a partition on the specified lun and format as FAT32",
                                  formatFAT32CommandHandler);
ConsoleCommand crashCommand("crash", "Use \"crash confirm\" to deliberate;y crash the system", crashCommandHandler);
ConsoleCommand createPartitionGPTCommand("createGPT", "Create a GPT partition on the specified lun",
                                         createPartitionGPTCommandHandler);
ConsoleCommand WVCommand("wv", "start or stop Windview logging", WVCommandhandler);
ConsoleCommand redModeCommand("redmodeslowdown", "enable/disable red-mode slowdown", redModeSlowdownCommandHandler);
ConsoleCommand standbyTimeCommand("SpinDownTime", "SpinDownTime [time_secs]", SetSpinDownTime);
ConsoleCommand runSMARTTestCommand("SMART-Test", "SMART-Test ", runSMARTTest);
ConsoleCommand slotPowerCycleCommand("SlotPowerCycle", "SlotPowerCycle ", slotPowerCycle);
ConsoleCommand getSMARTStatusCommand("SmartStatus", "SmartStatus [Verbosity: 0, 1 or 2]", getSMARTStatus);
ConsoleCommand useSelfMirroredCommand("useSelfMirrored", "useSelfMirrored [on]", UseSelfMirroredHandler);
ConsoleCommand reportPlatform("platform", "Report the hardware platform", reportPlatformCommandHandler);

} // namespace
