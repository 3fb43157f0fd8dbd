// The calendar's clock and its alarms: registration, the time moving on,
// dispatch as eCalendar and consumption by the owners.

#include "system/CalServ.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <new>
#include <sstream>

#include "disk/DiskPowerMgr.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "system/CalServTrace.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"

// Keeps the calendar's time and its alarm list, and moves both on when a caller asks. Registration
// stamps an alarm from the real-time clock, but expiry is judged against wallTime, which
// updateTime brings forward. The first due alarm is then posted and stays in the list until
// isAlarmExpired or cancelAlarm takes it out or re-arms it. After Initialize the list and wallTime
// are guarded by eCalLock; helpers that assert exclusive ownership leave the locking to their
// callers. Changes are made in memory first and then handed to saveState, whose true result tells
// the caller to commit the tracker.
Trace calTraceErrorFlow("cal", "error", "flow", true);
Trace calTraceInfoFlow("cal", "info", "flow", true);
Trace calTraceVrbmFlow("cal", "vrbm", "flow", false);
Trace calTraceVrbhFlow("cal", "vrbh", "flow", false);

namespace calserv {

std::string dateOf(long t)
{
    std::string text = ctimeText(static_cast<time_t>(t));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string spanOf(long seconds)
{
    // The span is passed as an unsigned count scaled by a million, so the sign is taken off here
    // and put back as text: -90 becomes 90000000 with "-" printed in front.
    TimeDumper span(static_cast<uint64_t>(std::labs(seconds)) * 1000000ull);
    span.units = 6;
    std::ostringstream text;
    text << (seconds < 0 ? "-" : "") << span;
    return text.str();
}

void postEvent(const std::string& text)
{
    // Without an event log the text is dropped, so callers need no check of their own.
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

}  // namespace calserv

using calserv::dateOf;
using calserv::postEvent;
using calserv::spanOf;

CalServ* CalServ::GetInstance()
{
    static CalServ* service = new CalServ;  // never destroyed: event handlers ask it until exit
    return service;
}

CalServ::CalServ() : eCalLock("eCalLock") {}

CalServ::~CalServ() { delete[] zone0Buffer; }

// The caller passes its own __func__, so a report names the method entered without the lock, while
// the file and line are those of the check here.
void CalServ::assertExclusive(const char* function) const
{
    if (!eCalLock.OwnsLock())
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, function, "calLock.OwnsLock ()");
    if (!eCalLock.isExclusive())
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, function, "calLock.isExclusive ()");
}

StatusCode CalServ::Initialize()
{
    long now = 0;
    if (getTime(now) != StatusCode::Success) {
        CAL_ERROR("CAL::Initialize: CAN'T READ WALL CLOCK");
        return StatusCode::InitFailed;
    }
    wallTime = static_cast<int32_t>(now);
    CAL_TRACE(calTraceInfoFlow, "CAL::Initialize: read wall clock of " << dateOf(now));
    // The record buffer is allocated once and reused by every save and load, which is why those
    // run only under the exclusive lock. A repeated Initialize keeps the buffer it has; nothrow
    // turns a failed allocation into the null tested below.
    if (zone0Buffer == nullptr)
        zone0Buffer = new (std::nothrow) uint8_t[kRecordBytes];
    if (zone0Buffer == nullptr) {
        CAL_ERROR("CAL::Initialize: CAN'T MALLOC ZONE0 BUFFER");
        return StatusCode::InitFailed;
    }
    // Set last, so a failed clock read or allocation on the first start leaves it false, which
    // LoadDiskPack and UnloadDiskPack assert on and Dump reports.
    initialised = true;
    return StatusCode::Success;
}

StatusCode CalServ::getTime(long& t) const
{
    // Takes no lock and leaves wallTime alone, so it can be called with eCalLock held, as
    // registerAlarm and the alarm printer do.
    timespec now{};
    if (ovuClockGettime(OVU_CLOCK_REALTIME, &now) != 0) {
        t = 0;
        CAL_ERROR("CAL::getTime: CAN'T READ WALL CLOCK");
        return StatusCode::InternalError;
    }
    t = static_cast<long>(now.tv_sec);
    return StatusCode::Success;
}

StatusCode CalServ::setTime(long t) const
{
    // Only the system clock changes, to the start of second t. The calendar's own wallTime follows
    // when updateTime is next called.
    const timespec to{static_cast<time_t>(t), 0};
    if (ovuClockSettime(OVU_CLOCK_REALTIME, &to) != 0) {
        CAL_ERROR("CAL::setTime: CAN'T SET WALL CLOCK");
        return StatusCode::InternalError;
    }
    CAL_TRACE(calTraceInfoFlow, "CAL::setTime: set wall clock to " << dateOf(t));
    return StatusCode::Success;
}

uint32_t CalServ::getSecondsPerIncrement()
{
    // Fixed by the first call, whoever makes it. If that comes at second 40, calls up to second
    // 1240 get 300 and those from 1241 on get 1800.
    static const uint64_t firstCall = getTimeSecond();
    return getTimeSecond() - firstCall <= 1200 ? 300 : 1800;
}

std::vector<CalServ::ovuAlarm>::iterator CalServ::find(uint32_t source)
{
    return std::find_if(alarms.begin(), alarms.end(), [source](const ovuAlarm& a) { return a.source == source; });
}

std::vector<CalServ::ovuAlarm>::const_iterator CalServ::find(uint32_t source) const
{
    return std::find_if(alarms.begin(), alarms.end(), [source](const ovuAlarm& a) { return a.source == source; });
}

void CalServ::sortAlarms()
{
    // Earliest expiry first: checkAndDispatchAlarms and the stale check in updateTime look at the
    // front alone, and saveState relies on the order when it has to leave alarms out.
    std::sort(alarms.begin(), alarms.end(), [](const ovuAlarm& a, const ovuAlarm& b) { return a.expiry < b.expiry; });
}

StatusCode CalServ::registerAlarm(uint32_t source, alarmType type, uint32_t duration)
{
    if (duration < kAccuracySeconds)
        CAL_TRACE(calTraceInfoFlow, "CAL::registerAlarm: duration of " << spanOf(duration)
                                                                       << " is short. Calendar has accuracy of +/- 10 mins");
    // Held from the duplicate check to the save, so two registrations of one source cannot both
    // find it free.
    ExtendingLockObject::ExclusiveLockInstance hold(&eCalLock);
    if (find(source) != alarms.end()) {
        std::ostringstream text;
        text << "CAL::registerAlarm: alarm exists source = 0x" << std::hex << source;
        postEvent(text.str());
        return StatusCode::BadAlarm;
    }
    // The start is the real clock and not wallTime, which may lag by a whole update period. With
    // wallTime 10000, a clock of 11000 and a duration of 600, expiry is 11600, and the alarm falls
    // due at the first update that brings wallTime to 11600 or later.
    long now = 0;
    if (getTime(now) != StatusCode::Success) {
        postEvent("CAL::registerAlarm: FAILED TO READ CLOCK");
        return StatusCode::InternalError;
    }
    const int32_t start = static_cast<int32_t>(now);
    alarms.push_back({start, static_cast<int32_t>(start + int64_t(duration)), duration, 0, type, source});
    // Traced before the sort, while back() is still the alarm just added.
    CAL_TRACE(calTraceInfoFlow, "CAL::registerAlarm: added" << std::endl << alarms.back());
    // Only the first alarm is looked at: kept in order here, as the save that
    // also sorts them is skipped while the disks are not at full power.
    sortAlarms();
    IOTracker tracker(IOTracker::RW);
    if (saveState(tracker))
        tracker.commit();
    return StatusCode::Success;
}

StatusCode CalServ::cancelAlarm(uint32_t source)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&eCalLock);
    auto it = find(source);
    if (it == alarms.end()) {
        CAL_TRACE(calTraceVrbmFlow, "CAL::cancelAlarm: Can't find source = 0x" << std::hex << source << std::dec);
        return StatusCode::BadAlarm;
    }
    // Erasing keeps the others in order. If the alarm was already posted, its owner's later
    // isAlarmExpired finds nothing and returns false.
    alarms.erase(it);
    IOTracker tracker(IOTracker::RW);
    if (saveState(tracker))
        tracker.commit();
    return StatusCode::Success;
}

StatusCode CalServ::queryAlarm(uint32_t source, long& remaining) const
{
    ExtendingLockObject::SharedLockInstance hold(&eCalLock);
    auto it = find(source);
    if (it == alarms.end()) {
        CAL_TRACE(calTraceVrbmFlow, "CAL::queryAlarm: Can't find source = 0x" << std::hex << source << std::dec);
        return StatusCode::BadAlarm;
    }
    // Measured from wallTime, so the answer changes only when the calendar is moved on. Expiry
    // 5000 at wallTime 5300 gives -300. When the source is unknown, remaining is left untouched.
    remaining = long(it->expiry) - long(wallTime);
    CAL_TRACE(calTraceVrbmFlow, "CAL::queryAlarm: source = 0x" << std::hex << source << std::dec << " has "
                                                               << spanOf(remaining) << " remaining");
    return StatusCode::Success;
}

bool CalServ::isAlarmExpired(uint32_t source)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&eCalLock);
    auto it = find(source);
    if (it == alarms.end()) {
        CAL_TRACE(calTraceVrbmFlow, "CAL::isAlarmExpired: Can't find source = 0x" << std::hex << source << std::dec);
        return false;
    }
    CAL_TRACE(calTraceVrbmFlow, "CAL::isAlarmExpired: check" << std::endl << *it);
    // Delivery is not looked at: an owner that polls may consume its alarm before it was ever
    // posted. An expiry equal to wallTime counts as expired.
    if (it->type == TRACKED || it->expiry > wallTime)
        return false;
    if (it->type == ONE_SHOT) {
        CAL_TRACE(calTraceVrbmFlow, "CAL::isAlarmExpired: deleting alarm with source = 0x" << std::hex << source
                                                                                          << std::dec);
        alarms.erase(it);
    } else if (it->type == REPEATING) {
        // The next period runs from now and not from the old expiry, so missed periods fold into
        // one. With duration 3600, expiry 10000 and wallTime 20000, true is returned once and the
        // next expiry is 23600. Delivery goes back to 0, or the alarm would not be posted again.
        it->start = wallTime;
        it->expiry = static_cast<int32_t>(wallTime + int64_t(it->duration));
        it->delivery = 0;
        CAL_TRACE(calTraceVrbmFlow, "CAL::isAlarmExpired: priming repeating alarm with source 0x"
                                        << std::hex << source << std::dec << " for expiration at "
                                        << dateOf(it->expiry));
    } else {
        // Reached by a type outside the enumeration, which a loaded record can carry because its
        // type field is cast unchecked.
        return false;
    }
    IOTracker tracker(IOTracker::RW);
    if (saveState(tracker))
        tracker.commit();
    return true;
}

void CalServ::updateTime(long now, bool checkWarp)
{
    bool stale = false;
    uint32_t staleSource = 0;
    {
        // The inner scope ends the lock before isAlarmExpired takes it again. Only the source code
        // is carried out of it, as saveState sorts the list and others may change it once the lock
        // is free.
        ExtendingLockObject::ExclusiveLockInstance hold(&eCalLock);
        if (updateTimeNoLock(now, checkWarp) != StatusCode::Success) {
            CAL_TRACE(calTraceInfoFlow, "CAL::updateTime: failed to update");
            return;
        }
        checkAndDispatchAlarms();
        // An alarm posted just above has a delivery equal to now and is not stale yet. One
        // delivered at 1000 is still left to its owner at 1300 and is picked up here from 1301 on.
        if (!alarms.empty() && alarms.front().delivery != 0 && now - alarms.front().delivery > kStaleSeconds) {
            CAL_TRACE(calTraceInfoFlow, "Cal: discarding stale alarm: " << std::endl << alarms.front());
            stale = true;
            staleSource = alarms.front().source;
        }
        // The periodic save is left out at Idle although saveState would accept that state;
        // registering, cancelling or consuming an alarm still writes then.
        const int power = DiskPowerManager::GetInstance()->GetState();
        if (power == DiskPowerManager::Idle) {
            CAL_TRACE(calTraceVrbmFlow, "CAL::updateTime:saveState: skipping because disk power state is " << power);
        } else {
            IOTracker tracker(IOTracker::RW);
            if (saveState(tracker))
                tracker.commit();
        }
    }
    // Consumed as its owner would have, which takes the lock again.
    if (stale)
        isAlarmExpired(staleSource);
}

StatusCode CalServ::updateTimeNoLock(long now, bool checkWarp)
{
    assertExclusive(__func__);
    const long delta = now - long(wallTime);
    CAL_TRACE(calTraceVrbhFlow, "CAL::updateTimeNoLock: clock delta " << spanOf(delta));
    // Without the re-basing a big jump would expire every alarm at once, or put them all off by
    // the jump when it goes backwards. Take wallTime 1000, start 400, duration 3600 and now
    // 40000000: elapsed is 600, start becomes 39999400 and expiry 40003000, so 3000 seconds remain
    // as before. A change of exactly kWarpSeconds is not a warp.
    if (checkWarp && std::labs(delta) > kWarpSeconds) {
        CAL_TRACE(calTraceInfoFlow, "CAL::updateTimeNoLock: clock warp, re-computing alarms");
        for (ovuAlarm& a : alarms) {
            // Each alarm keeps the time it has already run.
            const long elapsed = long(wallTime) - long(a.start);
            CAL_TRACE(calTraceVrbmFlow, "OLD: elapsed = " << spanOf(elapsed) << std::endl << a);
            a.start = static_cast<int32_t>(now - elapsed);
            a.expiry = static_cast<int32_t>(a.start + int64_t(a.duration));
            a.delivery = 0;
            CAL_TRACE(calTraceVrbmFlow, "NEW: " << std::endl << a);
        }
    }
    // Must follow the loop, which needs the old wallTime to work out the elapsed times.
    wallTime = static_cast<int32_t>(now);
    return StatusCode::Success;
}

void CalServ::checkAndDispatchAlarms()
{
    assertExclusive(__func__);
    // Only the first: the next is posted once this one is consumed or discarded.
    if (alarms.empty())
        return;
    ovuAlarm& first = alarms.front();
    // A non-zero delivery means the event is already out; without this test each update would post
    // it again until the owner answered.
    if (first.expiry > wallTime || first.delivery != 0)
        return;
    first.delivery = wallTime;
    CAL_TRACE(calTraceInfoFlow, "CAL::checkAndDispatchAlarms: posting ALARM because of " << std::endl << first);
    // The event does not say which source is due, so each owner has to ask isAlarmExpired about
    // its own.
    EventManager::GetInstance()->NewEvent(eCalendar, true, 0ul);
}

void CalServ::clearAlarms()
{
    ExtendingLockObject::ExclusiveLockInstance hold(&eCalLock);
    alarms.clear();
    // With the pack marked as not loaded saveState refuses, so the emptied list does not overwrite
    // the record.
    packLoaded = false;
}
