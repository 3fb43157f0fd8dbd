// The management server's console commands for developers and support.

#include "mgmt/HAManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>

#include "include/DiagScramble.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAMUploads.h"
#include "mgmt/LunInfoManager.h"
#include "platform/FlashConfigData.h"
#include "sim/platform.h"
#include "util/ConsoleCommand.h"

namespace {

unsigned long decimal(const char* text) { return std::strtoul(text, nullptr, 10); }

int TimeCommandHandler(int, char**, std::ostream& out)
{
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    const time_t seconds = now.tv_sec;
    char text[32] = {};
    ctime_r(&seconds, text);
    out << "Current time: " << text;
    return 0;
}

int setRequestDelayCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc < 2)
        return 0;
    const unsigned long delay = decimal(argv[1]);
    out << "Setting Request Delay = " << delay << std::endl;
    HAManager::GetInstance()->requestDelay.store(uint32_t(delay));
    return 0;
}

int SetIPCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 6) {
        out << "Unknown parameters: Usage = setIP <interface#> <1st octet> <2nd> <3rd> <4th octet>" << std::endl;
        return -1;
    }
    const unsigned long interface = decimal(argv[1]);
    // Not range-checked: a value above 255 spills into the next octet.
    const unsigned long address = (decimal(argv[2]) << 24) + (decimal(argv[3]) << 16) + (decimal(argv[4]) << 8) +
                                  decimal(argv[5]);
    const char* key = interface == 0   ? FlashConfigData::NetConfigIPAddr0
                      : interface == 1 ? FlashConfigData::NetConfigIPAddr1
                                       : nullptr;
    if (key == nullptr) {
        out << "Interface# must be 0 or 1" << std::endl;
        return -1;
    }
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    flash.SetValueUint32(FlashConfigData::NetConfigUseDefault, 0ul);
    flash.SetValueUint32(key, address & 0xFFFFFFFFul);
    out << "IP address set for Interface# " << interface << ", reboot for it to take effect" << std::endl;
    return 0;
}

int setCHAPPasswordCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc < 3) {
        out << "setCHAPPasswordCommand called with invalid parameters" << std::endl;
        out << "valid syntax: setCHAPPassword <lun> <CHAP password>" << std::endl;
        return -1;
    }
    const unsigned long lun = decimal(argv[1]);
    if (lun == 0 || lun >= 16) {
        HAM_ERROR("SetCHAPPassword: Supplied LUN %lu out of bounds - rejecting", lun);
        return int(StatusCode::InvalidLun);
    }
    tracef(hostAppTraceVRBLFlow, "SetCHAPPassword: Supplied CHAP password for LUN %lu\n", lun);
    LunInfoManager& lim = LunInfoManager::GetInstance();
    LunInfoRecord record{};
    const StatusCode read = lim.ReadRecord(uint16_t(lun), record);
    if (read != StatusCode::Success) {
        HAM_ERROR("SetCHAPPassword: unable to read LunInfoManger record for LUN %lu Status=%s", lun,
                  read.Dump().c_str());
        return -1;
    }
    std::memset(record.chapPassword, 0, sizeof record.chapPassword);
    std::strncpy(record.chapPassword, argv[2], sizeof record.chapPassword - 1);
    const StatusCode written = lim.WriteRecord(uint16_t(lun), record);
    std::memset(record.chapPassword, 0, sizeof record.chapPassword);
    if (written != StatusCode::Success) {
        HAM_ERROR("SetCHAPPassword: unable to write updated LunInfoManger record for LUN %lu Status=%s", lun,
                  written.Dump().c_str());
        return -1;
    }
    tracef(hostAppTraceVRBLFlow, "SetCHAPPassword successful\n");
    return 0;
}

constexpr uint32_t kPrnEntries = 0xA00000;

int TestPRNCommandHandler(int, char**, std::ostream&)
{
    // A copy of its own: the scrambler's shared state is not touched.
    const diagscramble::Key key = diagkey::current();
    uint32_t state = key.seed;
    uint8_t base[8];
    for (unsigned i = 0; i < 8; ++i) {
        state = diagscramble::next(state, key);
        base[i] = uint8_t(state >> 24);
        std::printf("Base[%u] = %x\n", i, unsigned(base[i]));
    }
    uint32_t counter = 8;
    unsigned matches = 0;
    while (counter < kPrnEntries) {
        state = diagscramble::next(state, key);
        if (uint8_t(state >> 24) == base[matches]) {
            ++matches;
            if (matches == 8) {
                std::printf("FAIL: Set of %u matches found at entry %u\n", matches, counter);
                break;
            }
            if (matches > 2)
                std::printf("Set of %u matches found at entry %u\n", matches, counter);
        } else {
            matches = 0;
        }
        ++counter;
    }
    std::printf("Test run complete to %u entries\n", counter);
    std::fflush(stdout);
    return 0;
}

ConsoleCommand timeCommand("time", "Display current time", TimeCommandHandler);
ConsoleCommand requestDelayCommand("setRequestDelay", "Set request delay in seconds", setRequestDelayCommandHandler);
ConsoleCommand setIPCommand("setIP",
                            "<interface#> <1st octet> <2nd> <3rd> <4th octet> Set the IP address for an interface",
                            SetIPCommandHandler);
ConsoleCommand chapCommand("setCHAPPassword", "Set the chap password for the iSCSI target hosting the specified LUN",
                           setCHAPPasswordCommandHandler, 2);
ConsoleCommand testPRNCommand("testPRN", "Tests the Pseudo Random Number generator for repeating patterns",
                              TestPRNCommandHandler);

} // namespace
