// The system-level information pages: configuration, capacity, system,
// protocol version, firmware and interface. Every page is framed as
// 7A, code, body length (big-endian), body; bytes without a value are zero.

#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/HostRequest.h"
#include "include/DrivePackInfo.h"
#include "include/EndianTypes.h"
#include "include/SystemState.h"
#include "mgmt/HAMPageBytes.h"
#include "mgmt/HAManager.h"
#include "mgmt/HAMTraces.h"
#include "pack/DiskPackManager.h"
#include "platform/FlashConfigData.h"
#include "sim/platform.h"
#include "system/DiskUtilizationDaemon.h"
#include "util/HexDump.h"

namespace {

constexpr uint8_t kFirmwareMajor = 5;
constexpr uint8_t kFirmwareMinor = 41;
constexpr uint16_t kFirmwareBuild = 62910;
constexpr uint8_t kProtocolMajor = 0;
constexpr uint8_t kProtocolMinor = 11;
constexpr uint32_t kInterfaceRecordBytes = 392;
constexpr uint32_t kInterfaceParameters = 32;

void tracePage(const uint8_t* page, uint32_t size)
{
    if (hostAppTraceVRBHData.IsTracing())
        byteDump(page, size, hostAppTraceVRBHData);
}

uint32_t setting(const char* name, uint32_t byDefault)
{
    uint32_t value = byDefault;
    FlashConfigData::GetInstance()->GetValueUint32(name, value);
    return value;
}

} // namespace

using namespace hampage;

StatusCode HAManager::GetConfigInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 28;
    uint8_t* page = framePage(*this, request, 0x01, kSize);
    uint32_t platform = 0;
    if (ovuSyscall(OVU_SYSCALL_GET_PLATFORM, &platform) != OK) {
        std::printf("HAM: GetConfigInfo could not get our platform as syscall failed\n");
        return StatusCode::BadCommand;
    }
    page[4] = 5;
    page[5] = uint8_t(platform);
    page[6] = uint8_t(SystemState::GetInstance()->getMaxLuns());
    if (packLoaded.load() && SystemDrivePackInfo.mMaxDefaultLBASet)
        put64(page + 7, SystemDrivePackInfo.GetMaxDefaultLBA() + 1);
    put32(page + 16, setting(FlashConfigData::DemoMode, 0));
    put32(page + 20, setting(FlashConfigData::ScaleFactor, 1));
    put32(page + 24, setting(FlashConfigData::ReadOnly, 0));
    tracePage(page, kSize);
    return StatusCode::Success;
}

StatusCode HAManager::GetCapacityInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 36;
    uint8_t* page = framePage(*this, request, 0x02, kSize);
    uint64_t freeBytes = 0, usedBytes = 0, unprotected = 0;
    if (packLoaded.load() &&
        DiskUtilizationDaemon::GetInstance()->GetArrayCapacityInfo(freeBytes, usedBytes, unprotected) ==
            StatusCode::Success) {
        put64(page + 4, freeBytes);
        put64(page + 12, usedBytes);
        put64(page + 20, freeBytes + usedBytes);
        put64(page + 28, unprotected);
    }
    tracePage(page, kSize);
    return StatusCode::Success;
}

StatusCode HAManager::GetSystemInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 42;
    uint8_t* page = framePage(*this, request, 0x05, kSize);
    struct timespec now {};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    put32(page + 4, uint32_t(now.tv_sec + now.tv_nsec / 1000000000));
    page[8] = 0x08;
    page[9] = 0x00;
    char name[33] = {};
    if (DiskPackManager::GetInstance()->getDiskPackName(name, 32) != StatusCode::Success) {
        std::memset(name, 0, sizeof name);
        std::memcpy(name, defaultSystemName, strnlen(defaultSystemName, 32));
    }
    std::memcpy(page + 10, name, 32);
    tracePage(page, kSize);
    return StatusCode::Success;
}

StatusCode HAManager::GetProtocolVersion(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 6;
    uint8_t* page = framePage(*this, request, 0x06, kSize);
    page[4] = kProtocolMajor;
    page[5] = kProtocolMinor;
    tracePage(page, kSize);
    return StatusCode::Success;
}

StatusCode HAManager::GetFirmwareInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 314;
    uint8_t* page = framePage(*this, request, 0x08, kSize);
    page[4] = kFirmwareMajor;
    page[5] = kFirmwareMinor;
    put16(page + 6, kFirmwareBuild);
    const std::string& built = SystemState::GetInstance()->buildDateString;
    std::memcpy(page + 10, built.data(), std::min<size_t>(built.size(), 32));
    std::memcpy(page + 42, "ArmMarvell      ", 16);
    std::memcpy(page + 58, "2.1.5", 5);
    static constexpr uint8_t kFixed[4] = {0x00, 0x5F, 0xFD, 0xFF};
    std::memcpy(page + 186, kFixed, 4);
    put32(page + 190, demoMode);
    put32(page + 194, scaleFactor);
    put32(page + 198, readOnly);
    tracePage(page, kSize);
    return StatusCode::Success;
}

StatusCode HAManager::GetInterfaceInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 331;
    uint8_t record[kInterfaceRecordBytes] = {};
    if (ovuSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, record) != 0) {
        std::printf("HAM: Get interface info syscall failed.\n");
        return StatusCode::InternalError;
    }
    uint8_t* page = framePage(*this, request, 0x82, kSize);
    const uint16_t count = std::min<uint16_t>(le16(record + 2), kInterfaceParameters);
    page[4] = record[0];
    put16(page + 5, count);
    put16(page + 7, le16(record + 4));
    put16(page + 9, le16(record + 6));
    for (uint32_t i = 0; i < count; ++i) {
        put16(page + 11 + 10 * i, le16(record + 8 + 12 * i));
        put64(page + 13 + 10 * i, le64(record + 12 + 12 * i));
    }
    tracePage(page, kSize);
    return StatusCode::Success;
}
