#ifndef OVU_HOST_HRMANAGER_H
#define OVU_HOST_HRMANAGER_H

// The host request manager, as far as the layers below it reach it: the
// device's identity and boot state from the kernel, for the event log's boot
// banner.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"

class HRManager
{
public:
    static HRManager* GetInstance();

    HRManager(const HRManager&) = delete;
    HRManager& operator=(const HRManager&) = delete;

    // Copies the device's serial number text into buffer (at most size bytes,
    // NUL-terminated). InternalError when the kernel gives none (the buffer
    // then holds an empty text); BufferTooSmall for no buffer or a size below 1.
    StatusCode getSerialNumber(char* buffer, int size);
    // Whether the backup battery was on at boot; state is written either way.
    StatusCode getBattBootState(bool& state);

    // ---- host activity ----
    // Grows by one for every host request queued; the zone scrub reads it
    // without a lock to see whether the host is busy.
    std::atomic<uint32_t> IOCount{0};

private:
    HRManager() = default;
    ~HRManager() = default;
};

#endif
