#include "pack/ErrorMan.h"

#include "util/Assert.h"

ErrorPolicy* ErrorPolicy::GetInstance()
{
    static ErrorPolicy instance;
    return &instance;
}

void ErrorPolicy::blockError(errorType type, StatusCode status, uint16_t slot, uint64_t lba, uint32_t length,
                             uint32_t timeoutTime, bool deferred)
{
    OVU_ASSERT_OP(slot, <, 5);
    switch (type) {
    case HARD_READ:
    case HARD_WRITE:
    case SOFT_READ:
    case SOFT_WRITE:
    case SHORT_TIMEOUT:
    case FULL_TIMEOUT:
    case RECOVERED_TIMEOUT:
    case DISK_START_FAILURE:
    case SLOT_POWER_CYCLED:
    case SLOT_EXPUNGE:
    case SLOT_EXPUNGE_COMPLETE:
        break;
    default:
        return;
    }
    if (status == StatusCode::DiskNotPresent)
        return;

    std::lock_guard<std::mutex> hold(m_lock);
    if (m_pending.size() >= MaxPendingErrors)
        m_pending.erase(m_pending.begin());
    m_pending.push_back(PendingError{deferred, lba, length, timeoutTime, type, slot, status});
}

std::vector<ErrorPolicy::PendingError> ErrorPolicy::PendingErrors() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pending;
}

void ErrorPolicy::ClearPendingErrors()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_pending.clear();
}
