#ifndef OVU_SYSTEM_CALSERV_H
#define OVU_SYSTEM_CALSERV_H

// The calendar service: the array's wall time and a small set of persistent
// alarms, each under its owner's 32-bit source code. An alarm survives power
// cycles in the "CALENDAR" record of zone 0 (entry 9). When one falls due the
// service posts eCalendar (datum 0); every handler of that type asks
// isAlarmExpired for its own source, which consumes the alarm (a one-shot one
// is deleted, a repeating one re-armed).
//
// The service has no thread: its time moves only when updateTime is called
// (the utilisation daemon's loop every getSecondsPerIncrement() seconds, the
// standby path, the host's set-clock request), so alarms have that resolution.
// At pack load the saved time is restored and the system clock, when behind,
// is set forward to it, so time never runs backwards across boots.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "include/StatusCode.h"
#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"

class IOTracker;

class CalServ : public ManagerBase
{
public:
    enum alarmType : uint32_t {
        ONE_SHOT = 0,   // deleted when found expired
        REPEATING = 1,  // re-armed for another duration when found expired
        TRACKED = 2     // never reported expired; may be queried
    };

    // Six 32-bit fields, as the record keeps four of them.
    struct ovuAlarm {
        int32_t start;      // when it was (re-)armed, seconds
        int32_t expiry;     // start + duration
        uint32_t duration;  // seconds
        int32_t delivery;   // when it was posted as due; 0 while not yet posted
        alarmType type;
        uint32_t source;    // the owner's code, unique among the alarms
    };

    // The record: entry 9 of the zone-0 info table, 4096 bytes, version 1.
    static constexpr unsigned long kEntryId = 9;
    static constexpr uint32_t kRecordVersion = 1;
    static constexpr uint32_t kRecordBytes = 4096;
    static constexpr uint32_t kRecordSectors = kRecordBytes / 512;
    // 16 header bytes, then 16 per alarm: 255 fill the record.
    static constexpr uint32_t kMaxSavedAlarms = 255;
    // A posted alarm its owner has not consumed after this long is consumed for it.
    static constexpr long kStaleSeconds = 300;
    // Shorter durations are below the calendar's resolution.
    static constexpr uint32_t kAccuracySeconds = 600;
    // A clock change larger than this (365 days) re-bases the alarms.
    static constexpr long kWarpSeconds = 31536000;

    static CalServ* GetInstance();

    // Reads the clock into the calendar; InitFailed when it cannot be read.
    StatusCode Initialize() override;
    // Restores the saved time and alarms; the later of the saved and the
    // system time wins, the system clock being set forward when behind.
    StatusCode LoadDiskPack() override;
    // Saves the current time and alarms; saving stops until the next load.
    StatusCode UnloadDiskPack() override;

    // Sets the real-time clock to t seconds; InternalError when it cannot.
    StatusCode setTime(long t) const;
    // The period at which the calendar wants updateTime: 300 s for the first
    // 1200 s of uptime after the first call, then 1800 s.
    uint32_t getSecondsPerIncrement();
    // The real-time clock's seconds; t = 0 and InternalError when it cannot be read.
    StatusCode getTime(long& t) const;

    // Advances the calendar to `now`, posts the first alarm when due, consumes
    // a posted one its owner left over kStaleSeconds, and saves.
    void updateTime(long now, bool checkWarp);

    // An alarm from now (the real-time clock) for `duration` seconds. BadAlarm
    // when the source has one already (which stays as it was); InternalError
    // when the clock cannot be read.
    StatusCode registerAlarm(uint32_t source, alarmType type, uint32_t duration);
    // Deletes the source's alarm; BadAlarm when there is none.
    StatusCode cancelAlarm(uint32_t source);
    // remaining = expiry - the calendar's time, negative when overdue; BadAlarm when none.
    StatusCode queryAlarm(uint32_t source, long& remaining) const;
    // True when the source's alarm has expired by the calendar's time: a
    // one-shot one is then deleted, a repeating one re-armed. False when
    // missing, not yet due or tracked.
    bool isAlarmExpired(uint32_t source);

    void Dump(std::ostream& out, bool verbose) const;
    static void calServDiags(std::ostream& out);

    // For the tests: forgets every alarm and the loaded pack, as a fresh process has neither.
    void clearAlarms();

    friend std::ostream& operator<<(std::ostream& out, const CalServ& cal);

private:
    CalServ();
    ~CalServ() override;

    // Each asserts that the caller holds eCalLock exclusively.
    bool saveState(IOTracker& tracker);
    void loadSavedState(IOTracker& tracker);
    StatusCode updateTimeNoLock(long now, bool checkWarp);
    void checkAndDispatchAlarms();
    void assertExclusive(const char* function) const;

    std::vector<ovuAlarm>::iterator find(uint32_t source);
    std::vector<ovuAlarm>::const_iterator find(uint32_t source) const;
    void sortAlarms();

    std::vector<ovuAlarm> alarms;
    int32_t wallTime = 0;
    bool initialised = false;
    bool packLoaded = false;
    uint8_t* zone0Buffer = nullptr;
    mutable ExtendingLockObject eCalLock;
};

std::ostream& operator<<(std::ostream& out, const CalServ::ovuAlarm& alarm);

#endif
