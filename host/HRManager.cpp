#include "host/HRManager.h"

#include "sim/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The kernel always fills a buffer of this size.
constexpr size_t kSerialBufferSize = 256;

} // namespace

HRManager* HRManager::GetInstance()
{
    static HRManager instance;
    return &instance;
}

StatusCode HRManager::getSerialNumber(char* buffer, int size)
{
    if (!buffer || size < 1)
        return StatusCode::BufferTooSmall;
    char serial[kSerialBufferSize] = {};
    const long rc = ovuSyscall(OVU_SYSCALL_GET_SERIAL_NUMBER, serial);
    const size_t n = std::min(static_cast<size_t>(size), kSerialBufferSize);
    std::memcpy(buffer, serial, n);
    buffer[n - 1] = '\0';
    return rc == 0 ? StatusCode::Success : StatusCode::InternalError;
}

StatusCode HRManager::getBattBootState(bool& state)
{
    uint32_t word = 0;
    const long rc = ovuSyscall(OVU_SYSCALL_GET_BATT_BOOT_STATE, &word);
    state = word == 1;
    return rc == 0 ? StatusCode::Success : StatusCode::InternalError;
}
