#include "system/BootStrap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <ostream>

#include "cat/Defragmenter.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "include/AssertReport.h"
#include "mgmt/DebugClass.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "platform/FlashConfigData.h"
#include "sim/platform.h"
#include "system/SerialConsole.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/DataScrubber.h"
#include "zone/LayoutManager.h"

namespace {

constexpr const char* kFormatOnStart = "/RFA/FormatOnStart";
constexpr size_t kSerialBytes = 14;
constexpr int kParkedPriority = 123;
constexpr int kConsolePriority = 200;
constexpr int kStableReads = 6;
constexpr int kMaxButtonReads = 100;

unsigned long flashValue(const char* key, unsigned long byDefault)
{
    unsigned long value = byDefault;
    FlashConfigData::GetInstance()->GetValueUint32(key, value);
    return value;
}

void setFlash(const char* key, unsigned long value)
{
    FlashConfigData::GetInstance()->SetValueUint32(key, value);
}

} // namespace

BootOptions parseBootOptions(const std::string& program, const std::vector<std::string>& words, std::ostream& out,
                             std::ostream& err)
{
    BootOptions o;
    for (const std::string& word : words) {
        if (word == "--")
            break;
        if (word.size() < 2 || word[0] != '-')
            continue;
        for (size_t i = 1; i < word.size(); ++i) {
            switch (word[i]) {
            case 'c':
            case 'C':
                out << "Using -c : cleardisk" << std::endl;
                o.clearRequest = true;
                break;
            case 'd':
            case 'D':
                o.debug = true;
                break;
            case 'f':
            case 'F':
                o.factoryReset = true;
                break;
            case 'n':
            case 'N':
                o.noOutput = true;
                break;
            case 'r':
            case 'R':
                o.redirect = false;
                break;
            case 'w':
            case 'W':
                out << "USE STANDANLONE WIPEDISK PROGRAM" << std::endl;
                o.leave = true;
                o.status = 0;
                return o;
            default:
                err << "usage: " << program
                    << " [-c(leardisk) -d(ebugInterface) -r(edirect output disable) -n(o output) -f(actroyReset) "
                       "-w(ipe disks)\n"
                    << std::flush;
                o.leave = true;
                o.status = 1;
                return o;
            }
        }
    }
    return o;
}

int GetStableDiskClearButtonStatus()
{
    const int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    if (fd < 0) {
        std::printf("Unable to open OVU Driver\n");
        return 0;
    }
    uint32_t previous = 0;
    uint32_t word = 0;
    int run = 0;
    int reads = 0;
    while (run < kStableReads && reads < kMaxButtonReads) {
        word = 0;
        ovuIoctl(fd, OVU_IOCTL_DISK_CLEAR_BUTTON, &word);
        ++reads;
        if (word == previous) {
            ++run;
        } else {
            previous = word;
            run = 0;
        }
        taskDelay(1);
    }
    ovuClose(fd);
    if (run < kStableReads) {
        std::printf("DISK_CLEAR button not stable.\n");
        return 0;
    }
    return int(word);
}

BootFlags decideBoot(const BootOptions& options, std::ostream& out)
{
    BootFlags f;
    f.debug = options.debug;
    f.redirect = options.redirect;
    f.noOutput = options.noOutput;
    bool requested = options.clearRequest;

    if (options.factoryReset) {
        coutTrace << "<=====================================> Performing Factory Reset" << std::endl;
        FlashConfigData::GetInstance()->DeleteConfigFile();
        requested = true;
    }
    const int marker = ovuOpen(kFormatOnStart, OVU_O_RDONLY);
    if (marker >= 0) {
        ovuClose(marker);
        out << "FormatOnStart file exists.  Will do ClearDisk." << std::endl;
        ovuRemove(kFormatOnStart);
        f.formatOnStart = true;
        requested = true;
    }

    const unsigned long demoMode = flashValue(FlashConfigData::DemoMode, 0);
    out << "FlashConfigData: DemoMode = " << demoMode << std::endl;
    const unsigned long flashClear = flashValue(FlashConfigData::ClearDisk, 0);

    const int button = GetStableDiskClearButtonStatus();
    out << "DISK_CLEAR button: " << button << std::endl;

    char serial[kSerialBytes] = {};
    if (HRManager::GetInstance()->getSerialNumber(serial, int(sizeof serial)) != StatusCode::Success) {
        static const char noSerial[] = "[ NO SERIAL ]";
        static_assert(sizeof noSerial <= kSerialBytes);
        std::memcpy(serial, noSerial, sizeof noSerial);
    }
    serial[kSerialBytes - 1] = '\0';
    out << "Serial Number: " << serial << std::endl;

    bool pressed = button != 0;
    if (pressed && std::strstr(serial, "PXR")) {
        out << "Found Unit with PXR SN#...Skipping button cleardisk" << std::endl;
        pressed = false;
    }
    if (pressed) {
        if (demoMode != 1) {
            out << "  Clearing any prior MaxLUN size from flash" << std::endl;
            setFlash(FlashConfigData::MaxLunSize, 0);
        } else if (flashClear == 0) {
            out << "  ClearDisk not set yet.  Write ClearDisk flag into flash." << std::endl;
            out << "  ClearDisk will be set from now on, even after reboots!!!" << std::endl;
            setFlash(FlashConfigData::ClearDisk, 1);
        }
        f.clearDisk = true;
        f.buttonClear = true;
    } else {
        if (demoMode != 0 && flashClear != 1) {
            out << " Demo mode is set but clear disk is not set in flash. Clear settings" << std::endl;
            setFlash(FlashConfigData::DemoMode, 0);
            setFlash(FlashConfigData::ScaleFactor, 1);
            setFlash(FlashConfigData::ClearDisk, 0);
            setFlash(FlashConfigData::MaxLunSize, 0);
        }
        if (requested) {
            f.clearDisk = true;
        } else {
            const unsigned long again = flashValue(FlashConfigData::ClearDisk, 0);
            out << "FlashConfigData: ClearDisk = " << again << std::endl;
            if (again != 0) {
                out << "ClearDisk flag is set in flash.  Will do ClearDisk automatically without button being "
                       "pressed!!!"
                    << std::endl;
                f.clearDisk = true;
            }
        }
    }
    out << "ClearDisk(final) = " << (f.clearDisk ? 1 : 0) << std::endl;
    out.flush();
    return f;
}

namespace {

// The end of the console's input ends the run: the journalled host writes
// reach the disks and the managers stop in an order that leaves none of
// them working on another that is going.
void orderlyStop()
{
    SystemManager* sm = SystemManager::GetInstance();
    // A standby or an over-temperature halt has put everything it could on
    // disk and keeps the managers' locks: nothing may be destroyed under them.
    if (sm->finishStandbyForStop()) {
        std::cout.flush();
        std::fflush(stdout);
        std::_Exit(0);
    }
    sm->drainHostWrites();
    // Its threads go while they wait: the top end, J1 and journal are torn
    // down at exit under them otherwise, and woken readers print into a
    // trace that is going too.
    Dispatcher::GetInstance()->Shutdown();
    // Nor a J1 flush once the drives and the journal go.
    J1Tag::GetInstance()->Shutdown();
    // A scrub reads zones and hands repairs on: it stops before either goes.
    DataScrubber::GetInstance()->Shutdown();
    // No repair or copy may be under way while the managers go.
    LayoutManager::GetInstance()->Shutdown();
    // Nor a defragmenter batch while the map is unloaded under it.
    Defragmenter::GetInstance()->PauseDefragmenter();
    if (sm->packLoaded.load())
        sm->unloadMap();
    std::cout.flush();
}

} // namespace

void handleNewBootStrap(const BootFlags& flags, std::istream& in, std::ostream& out)
{
    SystemManager* sm = SystemManager::GetInstance();
    const bool pass = sm->Initialize(flags.clearDisk, flags.redirect, flags.noOutput, flags.buttonClear);
    if (!pass) {
        coutTrace << "SystemManager Initialize failed - rebooting" << std::endl;
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "handleNewBootStrap", "pass");
    }
    if (flags.formatOnStart && sm->pEventLog) {
        uint32_t disks = 0;
        {
            IOTracker iot(IOTracker::READ_ONLY);
            disks = DiskPackManager::GetInstance()->getNumberOfAvailableDisks(iot);
        }
        sm->pEventLog->PostEvent(disks > 0 ? "STANDALONE: diskpack cleared at software request"
                                           : "STANDALONE: software cleardisk DISCARDED because no disks available to load");
    }
    taskPrioritySet(taskIdSelf(), kParkedPriority);
    sm->DupFlashImage();

    // The serial console in place of the board's shell, or with -d the debug
    // menu, which then owns the input: a task of its own that ends the run at
    // the end of its input.
    SEM_ID ended = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const bool menu = flags.debug;
    taskSpawnFunction(menu ? "tDebugViewer" : "tSerialConsole", kConsolePriority, 0, 256 * 1024,
                      [&in, &out, ended, menu] {
                          if (menu)
                              DebugViewerMain(in, out);
                          else
                              RunSerialConsole(in, out);
                          orderlyStop();
                          semGive(ended);
                      });
    // Parked: woken each minute, or when the console's input has ended.
    while (semTake(ended, 60 * sysClkRateGet()) != OK) {
    }
}

void cplusplusterm()
{
    std::cout << "cplusplusterm: global exception handler called" << std::endl;
    reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "cplusplusterm", "0");
}

namespace {

int rebootCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc == 2 && std::strncmp(argv[1], "confirm", 7) == 0) {
        out << "Performing a clean shutdown and reboot of the array" << std::endl;
        std::cout << "Calling safeReboot" << std::endl;
        SystemManager::GetInstance()->safeReboot("ovu reboot command");
    }
    out << "Append the word \"confirm\" to reboot the array" << std::endl;
    return -1;
}

ConsoleCommand rebootCommand("reboot", "Use \"reboot confirm\" to perform a clean shutdown and reboot of the array",
                             rebootCommandHandler);

} // namespace
