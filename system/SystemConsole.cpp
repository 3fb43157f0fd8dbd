// The system's own console commands (standby, resume, shutdown, slot power,
// read-only mode, error injection, PMU and kernel information), the uptime,
// and the fan-speed and ambient-temperature histories with their text plots.

#include "system/SystemManager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "disk/DiskManager.h"
#include "disk/targetDrive.h"
#include "include/AssertReport.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "platform/OSWrappers.h"
#include "sim/PanelDefs.h"
#include "sim/platform.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

constexpr uint16_t kHighestSlot = 4;

template <class T> T readLE(const uint8_t* p)
{
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return static_cast<T>(v);
}

void trace(const std::string& text)
{
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        coutTrace << text << std::endl;
}

// Offsets of the PMU's temperature block.
constexpr size_t kTempPeriod = 0;
constexpr size_t kTempMax = 4;
constexpr size_t kTempAverage = 5;
constexpr size_t kTempFan = 6;
constexpr size_t kTempSlots = 7;
constexpr size_t kTempAmbient = 15;

// The PMU's temperature block; false when the call failed. Large enough for
// whatever the unit fills.
bool readPmuTemps(uint8_t (&block)[64])
{
    std::memset(block, 0, sizeof block);
    return ovuSyscall(OVU_SYSCALL_PMU, SystemManager::PmuGetTemps, block) >= 0;
}

void recordSample(uint8_t* ring, uint32_t& index, uint8_t sample)
{
    ring[index % SystemManager::HistorySamples] = sample;
    index = (index + 1) % SystemManager::HistorySamples;
}

struct PlotTexts
{
    const char* heading;
    const char* plotName;
};

// One history as a text plot, oldest sample (the one at the index) on the left.
void plotHistory(std::ostream& out, const uint8_t* ring, uint32_t index, const PlotTexts& texts)
{
    constexpr uint32_t n = SystemManager::HistorySamples;
    uint32_t maximum = 0;
    uint32_t minimum = 1000;
    for (uint32_t i = 0; i < n; ++i) {
        maximum = std::max<uint32_t>(maximum, ring[i]);
        if (ring[i] != 0)
            minimum = std::min<uint32_t>(minimum, ring[i]);
    }
    uint32_t base = minimum;
    uint32_t step = 1;
    if (maximum < minimum)
        base = maximum;
    else
        step = std::max<uint32_t>(1, (maximum - minimum + 19) / 20);

    out << texts.heading << "\n\n";
    out << "Minimum=" << base << "  Maximum=" << maximum << "\n\n";
    out << texts.plotName << "\n\n";
    char label[16];
    for (uint32_t row = 21; row >= 1; --row) {
        const uint32_t level = base + (row - 1) * step;
        if (level == 0)
            break;
        const bool grid = row >= 5 && level % 10 == 0;
        std::snprintf(label, sizeof label, "%10u", level);
        out << label << '|';
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t sample = ring[(index + i) % n];
            out << (sample >= level ? '#' : grid ? '-' : ' ');
        }
        out << '|' << level << '\n';
    }
    out << std::string(10, ' ') << '+' << std::string(n, '-') << "+\n";
    out << std::string(10, ' ') << '|';
    for (int i = 0; i < 12; ++i)
        out << std::string(9, ' ') << '|';
    out << '\n';
    out << "      -600mins  -550mins  -500mins  -450mins  -400mins  -350mins  -300mins  -250mins  -200mins  "
           "-150mins  -100mins   -50mins     Now\n";
    out << '\n';
}

const PlotTexts kFanTexts{"Dumping system fan speed history:", "System fan speed Plot:"};
const PlotTexts kAmbientTexts{"Dumping system ambient temperature history:", "System ambient temperature Plot:"};

} // namespace

// ---- histories ----

void SystemManager::RecordFanSpeedHistory()
{
    uint8_t block[64];
    if (!readPmuTemps(block))
        return;
    recordSample(fanSpeedHistory, fanSpeedHistoryIndex, block[kTempFan]);
}

void SystemManager::RecordAmbientTempHistory()
{
    uint8_t block[64];
    if (!readPmuTemps(block))
        return;
    const unsigned average = (unsigned(block[kTempAmbient]) + block[kTempAmbient + 1]) / 2;
    recordSample(ambientTempHistory, ambientTempHistoryIndex, uint8_t(average));
}

void SystemManager::DumpFanSpeedHistory(std::ostream& out) const
{
    plotHistory(out, fanSpeedHistory, fanSpeedHistoryIndex, kFanTexts);
}

void SystemManager::DumpAmbientTempHistory(std::ostream& out) const
{
    plotHistory(out, ambientTempHistory, ambientTempHistoryIndex, kAmbientTexts);
}

void SystemManager::fanSpeedHistoryDiags(std::ostream& out)
{
    GetInstance()->DumpFanSpeedHistory(out);
}

void SystemManager::ambientTempHistoryDiags(std::ostream& out)
{
    GetInstance()->DumpAmbientTempHistory(out);
}

void SystemManager::uptime(std::ostream& out)
{
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%F,%T: ", &local);
    out << stamp << "up " << getUptimeString() << std::endl;
}

namespace {

DiagnosticHandler fanSpeedHistoryDiagnostics(SystemManager::fanSpeedHistoryDiags, "FanSpeedHistory", 179);
DiagnosticHandler ambientTempHistoryDiagnostics(SystemManager::ambientTempHistoryDiags, "AmbientTempHistory", 178);

// ---- console commands ----

const char* effectiveNight() { return SystemManager::GetInstance()->getNightMode() ? "ENABLED" : "DISABLED"; }

int toggleNightModeCommandHandler(int, char**, std::ostream& out)
{
    out << "NightMode was effectively " << effectiveNight() << std::endl;
    SystemManager::GetInstance()->toggleNightMode();
    out << "NightMode is now effectively " << effectiveNight() << std::endl;
    return 0;
}

int fanSpeedHistoryCommandHandler(int, char**, std::ostream& out)
{
    SystemManager::GetInstance()->DumpFanSpeedHistory(out);
    return 0;
}

int ambientTempHistoryCommandHandler(int, char**, std::ostream& out)
{
    SystemManager::GetInstance()->DumpAmbientTempHistory(out);
    return 0;
}

int shutdownCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc == 2 && std::strncmp(argv[1], "confirm", 7) == 0) {
        SystemManager::GetInstance()->safeShutdown();
        return 0;
    }
    out << "Append the word \"confirm\" to shutdown the array" << std::endl;
    return -1;
}

int resumeCommandHandler(int, char**, std::ostream&)
{
    SystemManager::GetInstance()->resume(false);
    return 0;
}

int standbyCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc > 1 && std::strncmp(argv[1], "force", 5) != 0) {
        out << "Error: Invalid args: usage: standby [force]" << std::endl;
        return -1;
    }
    if (SystemManager::GetInstance()->standby(true, argc > 1)) {
        out << "system standby succeeded" << std::endl;
        return 0;
    }
    out << "system standby aborted" << std::endl;
    return -1;
}

int uptimeCommandHandler(int, char**, std::ostream& out)
{
    SystemManager::GetInstance()->uptime(out);
    return 0;
}

// Acts whatever the journals hold: the operator owns this switch.
int psramBatteryCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2) {
        out << "Error: Invalid argc: usage: psramBattery on|off" << std::endl;
        return -1;
    }
    const int fd = SystemManager::GetInstance()->registerFd;
    if (std::strncmp(argv[1], "on", 2) == 0) {
        trace("*** TURNING PSRAM BATTERY POWER ON ***");
        ovuIoctl(fd, OVU_IOCTL_PSRAM_BATTERY, intptr_t(1));
        return 0;
    }
    if (std::strncmp(argv[1], "off", 3) == 0) {
        trace("*** TURNING PSRAM BATTERY POWER OFF ***");
        ovuIoctl(fd, OVU_IOCTL_PSRAM_BATTERY, intptr_t(0));
        return 0;
    }
    out << "Error: Invalid args: usage: psramBattery on|off" << std::endl;
    return -1;
}

// Decimal, cut to 16 bits, as the slot commands take it.
uint16_t slotNumber(const char* text) { return uint16_t(std::strtoul(text, nullptr, 10)); }

// The slot's number printed, and refused above the last slot.
bool checkSlot(uint16_t slot, std::ostream& out)
{
    out << "Got Disk " << slot << std::endl;
    if (slot > kHighestSlot) {
        out << "Error: Disk " << slot << " greater than " << kHighestSlot << std::endl;
        return false;
    }
    return true;
}

uint32_t logicalDiskCount()
{
    IOTracker iot(IOTracker::READ_ONLY);
    return DiskPackManager::GetInstance()->getNumberOfLogicalDisks(iot);
}

enum class SlotAction { Insert, Remove, Expunge };

// The slot's power switched, or its disk expunged; the pack's membership then
// changes through the hot-plug path, which posts the notices.
int slotCommand(SlotAction action, const char* name, int argc, char** argv, std::ostream& out)
{
    if (argc < 2) {
        out << "Error: Invalid argc " << std::endl;
        return -1;
    }
    out << name << "CommandHandler: Disk = " << argv[1] << std::endl;
    const uint16_t slot = slotNumber(argv[1]);
    if (!checkSlot(slot, out))
        return -1;
    if (!SystemManager::GetInstance()->packLoaded.load()) {
        out << "No disk pack loaded." << std::endl;
        return 0;
    }
    out << "Current disk count = " << logicalDiskCount() << std::endl;
    switch (action) {
    case SlotAction::Insert: {
        out << "Adding Disk: " << slot << "..." << std::endl;
        const bool ok = SlotPowerSwitch(slot, 1) == 0;
        out << ">>>> SM::insertDiskCommand: "
            << (ok ? "insertDisk command Occurred" : "PowerUpDrive: Power-Up command Failed with Error") << std::endl;
        out << ". Added Disk: " << slot << std::endl;
        break;
    }
    case SlotAction::Remove: {
        out << "Removing Disk: " << slot << " ..." << std::endl;
        const bool ok = SlotPowerSwitch(slot, 0) == 0;
        out << ">>>> SM::removeDiskCommand: "
            << (ok ? "removeDisk command Occurred" : "PowerDownDrive: Power-down command Failed with Error")
            << std::endl;
        out << ". Removed Disk: " << slot << std::endl;
        break;
    }
    case SlotAction::Expunge:
        out << "Expunging Disk: " << slot << " ..." << std::endl;
        DiskPackManager::GetInstance()->expungePhysicalDisk(slot, "COMMAND LINE EXPUNGE");
        out << ". Expunged Disk: " << slot << std::endl;
        break;
    }
    return 0;
}

int insertDiskCommandHandler(int argc, char** argv, std::ostream& out)
{
    return slotCommand(SlotAction::Insert, "insertDisk", argc, argv, out);
}

int removeDiskCommandHandler(int argc, char** argv, std::ostream& out)
{
    return slotCommand(SlotAction::Remove, "removeDisk", argc, argv, out);
}

int expungeDiskCommandHandler(int argc, char** argv, std::ostream& out)
{
    return slotCommand(SlotAction::Expunge, "expungeDisk", argc, argv, out);
}

int setPackNameCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2) {
        out << "Error: Invalid argc, must provide the name " << std::endl;
        out << "\te.g. ovu setPackName \"Zenta disk pack\"" << std::endl;
        out << "  DON'T FORGET THE QUOTES  " << std::endl;
        return -1;
    }
    const StatusCode rc = DiskPackManager::GetInstance()->setDiskPackName(argv[1]);
    out << "Set pack name returned completed with status " << rc << std::endl;
    return 0;
}

// "injectError <slot> read|write": the next read or write of that slot fails.
// "injectError <slot> spill": one merged write of that journalette's next spill fails.
int injectErrorCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc < 3) {
        out << "Error: Invalid argc: usage: injectError physDisk read|write|spill" << std::endl;
        return -1;
    }
    const uint16_t slot = slotNumber(argv[1]);
    if (!checkSlot(slot, out))
        return -1;
    const char* kind = argv[2];
    if (std::strncmp(kind, "spill", 5) == 0) {
        out << "Injecting journal spill error disk " << slot << std::endl;
        J2Manager::GetInstance()->armSpillErrorInjection(slot);
        return 0;
    }
    const bool read = std::strncmp(kind, "read", 4) == 0;
    if (!read && std::strncmp(kind, "write", 5) != 0) {
        out << "Error: Invalid argc: usage: injectError physDisk read|write" << std::endl;
        return -1;
    }
    out << "Current disk count = " << logicalDiskCount() << std::endl;
    out << "Injecting " << (read ? "READ " : "WRITE ") << "error into disk " << slot << std::endl;
    if (read)
        DiskManager::GetInstance()->SetOneShotReadError(slot);
    else
        DiskManager::GetInstance()->SetOneShotWriteError(slot);
    return 0;
}

int enableBgThreadsCommandHandler(int, char**, std::ostream& out)
{
    SystemManager::GetInstance()->allowBgThreads = true;
    out << "Background threads can now be resumed" << std::endl;
    return 0;
}

// Acts whatever the journals hold: the operator owns this switch.
int readonlyCommandHandler(int argc, char** argv, std::ostream& out)
{
    SystemManager* sm = SystemManager::GetInstance();
    if (argc == 1) {
        out << "Disk readonly mode is currently " << (sm->diskReadOnly ? "enabled" : "disabled") << std::endl;
        return 0;
    }
    if (argc > 2) {
        out << "Wrong number of args" << std::endl;
        return -1;
    }
    if (std::strcmp(argv[1], "on") != 0 && std::strcmp(argv[1], "off") != 0) {
        out << "Bad args" << std::endl;
        return -1;
    }
    sm->diskReadOnly = std::strcmp(argv[1], "on") == 0;
    out << "Disk readonly mode is now " << (sm->diskReadOnly ? "enabled" : "disabled") << std::endl;
    return 0;
}

const char* const kPmuStateNames[] = {"POWER_OFF",    "IN_ACTIVE", "POWER_GOOD", "BACK_UP",  "POWER_VALID",
                                      "BACK_UP_WAIT", "BACK_UP_DELAY", "SHUTDOWN_WAIT", "NORMAL", "PROTECTED",
                                      "SILENCE",      "PAUSED",    "POWER_OFF_WAIT", "UNKNOWN"};

// A backup time in tenths of a minute as hh:mm:ss.
std::string backupTime(uint32_t value)
{
    char text[48];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u (hh:mm:ss)", value / 600, (value / 10) % 60, (value % 10) * 6);
    return text;
}

void printFormatted(std::ostream& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void printFormatted(std::ostream& out, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    out << text;
}

int showPMUStateCommandHandler(int, char**, std::ostream& out)
{
    uint8_t block[32] = {};
    if (ovuSyscall(OVU_SYSCALL_PMU, SystemManager::PmuGetState, block) < 0) {
        printFormatted(out, "%s: ", "**SystemManager**");
        out << "Get PMU state syscall failed\n" << std::flush;
        return 0;
    }
    struct
    {
        uint16_t StateFlags;
    } pmuState{readLE<uint16_t>(block + 30)};
    OVU_ASSERT_OP(pmuState.StateFlags >> 8, <=, 13);
    const uint32_t minutes = readLE<uint32_t>(block + 0);
    printFormatted(out, "PMU state machine current state is '%s' [0x%02x]\n", kPmuStateNames[pmuState.StateFlags >> 8],
                   unsigned(pmuState.StateFlags >> 8));
    printFormatted(out, "PMU reports the DRAM data was %sVALID at bootup [0x%x]\n",
                   (pmuState.StateFlags & 0x02) ? "" : "IN", unsigned(pmuState.StateFlags & 0xFF));
    printFormatted(out, "Accumulated Up-time = %d days: %d hours: %d minutes: %d.%03d seconds\n", int(minutes / 1440),
                   int((minutes / 60) % 24), int(minutes % 60), int(block[4]), int(block[5]));
    printFormatted(out, "  (%d Active cycles, %d Power cycles)\n", int(readLE<uint16_t>(block + 6)),
                   int(readLE<uint16_t>(block + 28)));
    out << "  Latest battery backup time      = " << backupTime(readLE<uint32_t>(block + 8)) << '\n';
    out << "  Longest battery backup time     = " << backupTime(readLE<uint32_t>(block + 12)) << '\n';
    out << "  Accumulated battery backup time = " << backupTime(readLE<uint32_t>(block + 16)) << '\n';
    printFormatted(out, "  (%d Backup cycles, %d Completed cycles, %d Failed cycles, %d Backup flags)\n",
                   int(readLE<uint16_t>(block + 20)), int(readLE<uint16_t>(block + 22)),
                   int(readLE<uint16_t>(block + 24)), int(readLE<uint16_t>(block + 26)));
    out << std::flush;
    return 0;
}

int showPMUTempsCommandHandler(int, char**, std::ostream& out)
{
    uint8_t block[64];
    if (!readPmuTemps(block)) {
        printFormatted(out, "%s: ", "**SystemManager**");
        out << "Get PMU temps syscall failed\n" << std::flush;
        return -1;
    }
    printFormatted(out, "PMU Maximum temp = %d C, Average temp = %d C, Fan speed = %d, Sampling period = %d msec\n  ",
                   int(block[kTempMax]), int(block[kTempAverage]), int(block[kTempFan]),
                   int(readLE<uint32_t>(block + kTempPeriod)));
    for (int s = 0; s < 8; ++s) {
        printFormatted(out, "Slot %d: %d C, ", s, int(block[kTempSlots + s]));
        if (s == 3)
            out << "\n  ";
    }
    printFormatted(out, "\n  Ambient sensor 0 temp = %d C, Ambient sensor 1 temp = %d C\n", int(block[kTempAmbient]),
                   int(block[kTempAmbient + 1]));
    out << std::flush;
    return 0;
}

// The kernel's interface block: a header and at most as many 12-byte entries
// as the block holds, whatever count the kernel reports.
constexpr size_t kInterfaceBlockBytes = 392;
constexpr size_t kInterfaceEntryBytes = 12;
constexpr size_t kInterfaceEntries = (kInterfaceBlockBytes - 8) / kInterfaceEntryBytes;

int showKernelInfoCommandHandler(int, char**, std::ostream& out)
{
    uint8_t block[kInterfaceBlockBytes] = {};
    if (ovuSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, block) < 0) {
        trace("HAM: Get interface info syscall failed.");
        return 16;
    }
    const unsigned count = readLE<uint16_t>(block + 2);
    printFormatted(out, "/nKernel Information version %d [length = %d]\n", int(block[0]), int(count));
    printFormatted(out, "    Interfaces = 0x%04x, Active = 0x%04x\n", unsigned(readLE<uint16_t>(block + 4)),
                   unsigned(readLE<uint16_t>(block + 6)));
    const size_t entries = std::min<size_t>(count, kInterfaceEntries);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* entry = block + 8 + kInterfaceEntryBytes * i;
        const unsigned type = readLE<uint16_t>(entry);
        if (type == 0)
            continue;
        const uint64_t value = readLE<uint64_t>(entry + 4);
        printFormatted(out, "    Parameter[%d]: Type = %d, value = 0x%08lx%08lx\n", int(i), int(type),
                       static_cast<unsigned long>(value >> 32), static_cast<unsigned long>(value & 0xFFFFFFFFu));
    }
    out << '\n' << std::flush;
    return 0;
}

ConsoleCommand toggleNightModeCommand("toggleNightMode", "Toggles NightMode for the slot and capacity LEDs",
                                      toggleNightModeCommandHandler);
ConsoleCommand fanSpeedHistoryCommand("fanSpeedHistory", "Dumps the system fan speed history",
                                      fanSpeedHistoryCommandHandler);
ConsoleCommand ambientTempHistoryCommand("ambientTempHistory", "Dumps the system ambient temperature history",
                                         ambientTempHistoryCommandHandler);
ConsoleCommand shutdownCommand("shutdown",
                               "Use \"shutdown confirm\" to perform a clean shutdown and power off of the array",
                               shutdownCommandHandler);
ConsoleCommand resumeCommand("resume", "Resume the system", resumeCommandHandler);
ConsoleCommand standbyCommand("standby", "Standby the system", standbyCommandHandler);
ConsoleCommand uptimeCommand("uptime", "Display the system uptime", uptimeCommandHandler);
ConsoleCommand psramBatteryCommand("psramBattery", "Control PSRAM battery power", psramBatteryCommandHandler);
ConsoleCommand insertDiskCommand("insertDisk", "Insert a disk", insertDiskCommandHandler);
ConsoleCommand removeDiskCommand("removeDisk", "Remove a disk", removeDiskCommandHandler);
ConsoleCommand expungeDiskCommand("expungeDisk", "PERMANENTLY remove disk and prevent use in other packs",
                                  expungeDiskCommandHandler);
ConsoleCommand setPackNameCommand("setPackName", "Set the name of the disk pack", setPackNameCommandHandler);
ConsoleCommand injectErrorCommand("injectError", "Inject a read / write error", injectErrorCommandHandler);
ConsoleCommand enableBgThreadsCommand("enableBgThreads", "allow disabled background threads to be resumed",
                                      enableBgThreadsCommandHandler);
ConsoleCommand readonlyCommand("readonly",
                               "Controls the disk readonly state - if enabled all disk writes are discarded",
                               readonlyCommandHandler);
ConsoleCommand showPMUStateCommand("showPMUState", "Show the current PMU state", showPMUStateCommandHandler);
ConsoleCommand showPMUTempsCommand("showPMUTemps", "Show the current PMU temperatures", showPMUTempsCommandHandler);
ConsoleCommand showKernelInfoCommand("showKernelInfo", "Show the current Kernel interface info",
                                     showKernelInfoCommandHandler);

} // namespace
