#include "system/CalServ.h"

#include <algorithm>

#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "util/EventManager.h"

namespace {
constexpr int kPollPriority = 250;
}

CalServ* CalServ::GetInstance()
{
    static CalServ* service = new CalServ;  // never destroyed: handlers ask it until exit
    return service;
}

StatusCode CalServ::Initialize()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_initialised)
            return StatusCode::Success;
        m_initialised = true;
    }
    if (vxworks_thread_create(&m_task, "tCalendar", &CalServ::pollTask, this, kPollPriority) != 0) {
        std::lock_guard<std::mutex> g(m_lock);
        m_initialised = false;
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

void CalServ::pollTask(CalServ* self)
{
    for (;;) {
        taskDelay(sysClkRateGet());
        self->dispatchDueAlarms();
    }
}

StatusCode CalServ::getTime(long& t) const
{
    timespec now{};
    if (ovuClockGettime(OVU_CLOCK_REALTIME, &now) != 0) {
        t = 0;
        return StatusCode::InternalError;
    }
    t = static_cast<long>(now.tv_sec);
    return StatusCode::Success;
}

std::vector<CalServ::ovuAlarm>::iterator CalServ::find(unsigned long source)
{
    return std::find_if(m_alarms.begin(), m_alarms.end(), [source](const ovuAlarm& a) { return a.source == source; });
}

std::vector<CalServ::ovuAlarm>::const_iterator CalServ::find(unsigned long source) const
{
    return std::find_if(m_alarms.begin(), m_alarms.end(), [source](const ovuAlarm& a) { return a.source == source; });
}

StatusCode CalServ::registerAlarm(unsigned long source, alarmType type, unsigned long durationSeconds)
{
    long now = 0;
    if (getTime(now) != StatusCode::Success)
        return StatusCode::InternalError;
    std::lock_guard<std::mutex> g(m_lock);
    if (find(source) != m_alarms.end())
        return StatusCode::BadAlarm;
    m_alarms.push_back({now, now + static_cast<long>(durationSeconds), durationSeconds, 0, type, source});
    return StatusCode::Success;
}

StatusCode CalServ::queryAlarm(unsigned long source, long& remaining) const
{
    long now = 0;
    getTime(now);
    std::lock_guard<std::mutex> g(m_lock);
    auto it = find(source);
    if (it == m_alarms.end())
        return StatusCode::BadAlarm;
    remaining = it->expiry - now;
    return StatusCode::Success;
}

bool CalServ::isAlarmExpired(unsigned long source)
{
    long now = 0;
    getTime(now);
    std::lock_guard<std::mutex> g(m_lock);
    auto it = find(source);
    if (it == m_alarms.end() || it->type == TRACKED || it->expiry > now)
        return false;
    if (it->type == ONE_SHOT) {
        m_alarms.erase(it);
        return true;
    }
    if (it->type == REPEATING) {
        it->start = now;
        it->expiry = now + static_cast<long>(it->duration);
        it->delivery = 0;
        return true;
    }
    return false;
}

StatusCode CalServ::cancelAlarm(unsigned long source)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = find(source);
    if (it == m_alarms.end())
        return StatusCode::BadAlarm;
    m_alarms.erase(it);
    return StatusCode::Success;
}

bool CalServ::dispatchDueAlarms()
{
    long now = 0;
    if (getTime(now) != StatusCode::Success)
        return false;
    bool post = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (ovuAlarm& a : m_alarms) {
            if (a.type == TRACKED || a.expiry > now)
                continue;
            // A clock set back leaves a delivery in the future: post again.
            if (a.delivery != 0 && now - a.delivery <= kRepostSeconds && now >= a.delivery)
                continue;
            a.delivery = now;
            post = true;
        }
    }
    // One event covers every alarm due: each handler asks for its own.
    return post && EventManager::GetInstance()->NewEvent(eCalendar, true, 0ul) == 1;
}

void CalServ::clearAlarms()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_alarms.clear();
}
