#ifndef OVU_PACK_ERRORMAN_H
#define OVU_PACK_ERRORMAN_H

// The disk error policy, as far as the disk layer reaches it so far: the
// intake of error reports. The reports wait in memory until the deferred
// processing (counting per disk, limits, power cycles, expunges) exists.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "include/StatusCode.h"
#include "util/ManagerBase.h"

class ErrorPolicy : public ManagerBase
{
public:
    enum errorType : uint32_t
    {
        HARD_READ = 0,
        HARD_WRITE = 1,
        SOFT_READ = 2,
        SOFT_WRITE = 3,
        SHORT_TIMEOUT = 4,
        FULL_TIMEOUT = 5,
        RECOVERED_TIMEOUT = 6,
        DISK_START_FAILURE = 7,
        SLOT_POWER_CYCLED = 10,
        SLOT_EXPUNGE = 11,
        SLOT_EXPUNGE_COMPLETE = 12,
    };

    // One queued report.
    struct PendingError
    {
        bool deferred;
        uint64_t LBA;
        uint32_t length;
        uint32_t timeoutTime;   // milliseconds
        errorType type;
        uint16_t slot;
        StatusCode status;
    };

    // Most reports kept waiting; the oldest give way.
    static constexpr size_t MaxPendingErrors = 256;

    static ErrorPolicy* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    // The intake: queues the report and returns; any task. A slot above 4 is
    // a fault of the reporter (assertion); types 8, 9 and unknown ones are
    // refused; a disk that is not present has nothing to count against.
    void blockError(errorType type, StatusCode status, uint16_t slot, uint64_t lba, uint32_t length,
                    uint32_t timeoutTime, bool deferred);

    // The reports still waiting, oldest first.
    std::vector<PendingError> PendingErrors() const;
    void ClearPendingErrors();

private:
    ErrorPolicy() = default;
    ~ErrorPolicy() override = default;

    mutable std::mutex m_lock;   // guards m_pending
    std::vector<PendingError> m_pending;
};

#endif
