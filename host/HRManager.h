#ifndef OVU_HOST_HRMANAGER_H
#define OVU_HOST_HRMANAGER_H

// The host request manager, as far as the layers below it reach it: the
// device's identity and boot state from the kernel, for the event log's boot
// banner; the host write throttle ticks, for the cluster manager.

#include <atomic>
#include <cstdint>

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

    // ---- LUN limits ----
    // The highest LUN number exposed to the host; read without a call. Set
    // by the host side (and by tests) until LUN management sets it.
    uint8_t mMaxLun = 0;
    // ---- end of LUN limits ----

    // Host write throttling, in clock ticks: the delay in force is the larger of
    // the two. Each has one writer: the disk utilisation daemon sets the non-CM
    // ticks, the cluster manager the CM ticks; the host paths read them.
    std::atomic<uint32_t> mNonCMThrottleTicks{0};
    std::atomic<uint32_t> mCMThrottleTicks{0};

    // ---- host activity ----
    // Grows by one for every host request queued; the zone scrub reads it
    // without a lock to see whether the host is busy.
    std::atomic<uint32_t> IOCount{0};

private:
    HRManager() = default;
    ~HRManager() = default;
};

#endif
