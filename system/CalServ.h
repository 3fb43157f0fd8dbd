#ifndef OVU_SYSTEM_CALSERV_H
#define OVU_SYSTEM_CALSERV_H

// The calendar service, as the background schedules (scrubs, defragmenter) use
// it: the wall clock in seconds and a set of alarms, each under its owner's
// 32-bit source code. When an alarm falls due the service posts eCalendar
// (datum 0); every handler of that type asks isAlarmExpired for its own source,
// which consumes the alarm.
//
// This is a stand-in: the alarms live in memory only (a restart or a new pack
// starts without any), and the clock is the platform's real-time clock, which
// tests may set forward (ovuClockSettime) to make alarms fall due. A task of its
// own looks for due alarms once a second of the tick clock; dispatchDueAlarms
// does the same look at once.

#include <cstdint>
#include <mutex>
#include <vector>

#include "include/StatusCode.h"

class CalServ
{
public:
    enum alarmType {
        ONE_SHOT = 0,   // deleted when found expired
        REPEATING = 1,  // re-armed for another duration when found expired
        TRACKED = 2     // never reported expired; may be queried
    };

    // An owner that does not consume its posted alarm within this many seconds
    // gets eCalendar again.
    static constexpr long kRepostSeconds = 300;

    static CalServ* GetInstance();

    CalServ(const CalServ&) = delete;
    CalServ& operator=(const CalServ&) = delete;

    // Starts the task that posts due alarms; a repeated call changes nothing.
    StatusCode Initialize();

    // The wall clock in seconds; t = 0 and InternalError when it cannot be read.
    StatusCode getTime(long& t) const;

    // Records an alarm that expires durationSeconds from now. BadAlarm when the
    // source has one already (which stays as it was); InternalError when the
    // clock cannot be read.
    StatusCode registerAlarm(unsigned long source, alarmType type, unsigned long durationSeconds);

    // remaining = expiry - now, negative when overdue; BadAlarm when the source has none.
    StatusCode queryAlarm(unsigned long source, long& remaining) const;

    // True when the source's alarm has expired: a one-shot alarm is then
    // deleted, a repeating one re-armed. False when missing, not yet due or tracked.
    bool isAlarmExpired(unsigned long source);

    // Deletes the source's alarm; BadAlarm when there is none.
    StatusCode cancelAlarm(unsigned long source);

    // Posts eCalendar when an alarm is due that was not posted yet (or was
    // posted over kRepostSeconds ago and is still there). True when it posted.
    bool dispatchDueAlarms();

    // Forgets every alarm, as a pack without a calendar record has none.
    void clearAlarms();

private:
    struct ovuAlarm {
        long start;
        long expiry;
        unsigned long duration;
        long delivery;  // when it was posted as due; 0 while not yet posted
        alarmType type;
        unsigned long source;
    };

    CalServ() = default;

    static void pollTask(CalServ* self);
    std::vector<ovuAlarm>::iterator find(unsigned long source);
    std::vector<ovuAlarm>::const_iterator find(unsigned long source) const;

    // Guards m_alarms. Nothing is called with it held.
    mutable std::mutex m_lock;
    std::vector<ovuAlarm> m_alarms;
    int m_task = -1;
    bool m_initialised = false;
};

#endif
