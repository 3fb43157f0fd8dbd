#include "pack/EventLogManager.h"

#include "sim/platform.h"

#include <algorithm>
#include <cstring>
#include "util/Trace.h"

StatusCode EventLogManager::PostEvent(const char* text)
{
    Record rec{};
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    rec.time = now.tv_sec;
    if (text)
        std::memcpy(rec.text, text, std::min(std::strlen(text), MaxTextLength));

    std::lock_guard<std::mutex> hold(m_lock);
    if (m_pending.size() >= MaxPendingRecords)
        m_pending.erase(m_pending.begin());
    m_pending.push_back(rec);
    return StatusCode::Success;
}

std::vector<EventLogManager::Record> EventLogManager::PendingRecords() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pending;
}

void EventLogManager::DisplayEventLogReadOnly() const
{
    coutTrace << "Can't load Z0IT, so can't display event log" << std::endl;
}
