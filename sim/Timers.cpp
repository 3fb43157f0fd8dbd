// One-shot timers. Their functions are called on one task of the stand-in,
// which sleeps on the tick clock until the nearest expiry, so the timers follow
// the clock's speed the way every other wait does.
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace {

constexpr size_t kMaxTimers = 1024;
constexpr int64_t kNsPerSecond = 1000000000LL;
constexpr int kServicePriority = 50;
constexpr size_t kServiceStack = 64 * 1024;

struct Timer {
    int clockId = OVU_CLOCK_REALTIME;
    ovuSigevent event{};
    OVU_TIMER_FUNC routine = nullptr;
    _Vx_usr_arg_t arg = 0;
    bool armed = false;
    // Compared with simNowNs(), whichever clock the timer was created on.
    int64_t deadline = 0;   // scaled nanoseconds of the tick clock
};

struct Service {
    std::mutex m;
    std::map<OVU_TIMER_ID, Timer> timers;   // guarded by m
    OVU_TIMER_ID nextId = 1;                // guarded by m
    // Separate from m: it covers the creation of the service task and the wake semaphore, not the
    // timers.
    std::mutex startLock;
    SEM_ID wake = nullptr;                  // guarded by startLock; set once the task runs
};

Service& svc()
{
    static Service* s = new Service;   // never destroyed: the task may wait on it until exit
    return *s;
}

int fail(int err)
{
    errno = err;
    return -1;
}

// Makes the service task look at the timers again. Before the first timer there is no semaphore
// and nothing to wake.
void wakeService()
{
    SEM_ID w;
    {
        std::lock_guard<std::mutex> g(svc().startLock);
        w = svc().wake;
    }
    if (w)
        semGive(w);
}

// Each pass collects the due timers, runs their routines and sleeps until the next expiry. The
// semaphore is binary and keeps a give made during the scan, so a timer armed meanwhile ends the
// next sleep at once.
void serviceLoop(SEM_ID wake)
{
    Service& s = svc();
    for (;;) {
        // Copies of what a call needs. The routines run without m, so they may arm, cancel or
        // delete timers, their own included.
        struct Due {
            OVU_TIMER_ID id;
            OVU_TIMER_FUNC routine;
            _Vx_usr_arg_t arg;
        };
        std::vector<Due> due;
        int64_t next = sim::kForever;
        const int64_t now = sim::simNowNs();
        {
            std::lock_guard<std::mutex> g(s.m);
            for (auto& [id, t] : s.timers) {
                if (!t.armed)
                    continue;
                if (t.deadline <= now) {
                    // Disarmed before its routine runs, so the timer fires once and the routine
                    // can arm it again without having that undone.
                    t.armed = false;
                    due.push_back({id, t.routine, t.arg});
                } else {
                    next = std::min(next, t.deadline);
                }
            }
        }
        for (const Due& d : due)
            if (d.routine)
                d.routine(d.id, d.arg);
        // The routines took time and may have armed timers, so now and next are stale; scan again
        // before sleeping.
        if (!due.empty())
            continue;
        int ticks = WAIT_FOREVER;
        if (next != sim::kForever) {
            // Rounded up to whole ticks: 2.1 ticks left means a sleep of 3. Rounding down would
            // wake the task before the expiry. A wait beyond INT32_MAX ticks is cut short, and the
            // next pass works out the rest.
            const int64_t wait = (next - now + sim::kNsPerTick - 1) / sim::kNsPerTick;
            ticks = int(std::clamp<int64_t>(wait, 1, INT32_MAX));
        }
        semTake(wake, ticks);
    }
}

// The service task, made with the first timer.
bool serviceRunning()
{
    Service& s = svc();
    // Held throughout, so two first creators at once end up with one service task.
    std::lock_guard<std::mutex> g(s.startLock);
    if (s.wake)
        return true;
    SEM_ID wake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!wake)
        return false;
    s.wake = wake;
    if (taskSpawnFunction("tTimerSvc", kServicePriority, 0, kServiceStack, [wake] { serviceLoop(wake); }) == ERROR) {
        // Undone on failure, so the next create tries again instead of relying on a task that does
        // not exist.
        s.wake = nullptr;
        semDelete(wake);
        return false;
    }
    return true;
}

// The timer of that id; the caller holds svc().m. Null (errno EINVAL) when there is none.
Timer* timerOf(OVU_TIMER_ID id)
{
    // The pointer returned is good only while m stays held, since ovuTimerDelete can erase the
    // entry as soon as it is released.
    auto it = svc().timers.find(id);
    if (it == svc().timers.end()) {
        errno = EINVAL;
        return nullptr;
    }
    return &it->second;
}

bool validTime(const timespec& t) { return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < kNsPerSecond; }
bool zeroTime(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

timespec toTimespec(int64_t ns)
{
    timespec t{};
    // 1500000000 ns becomes 1 s and 500000000 ns.
    t.tv_sec = ns / kNsPerSecond;
    t.tv_nsec = ns % kNsPerSecond;
    return t;
}

// What is left of an armed timer; zero when it is not armed.
ovuItimerspec left(const Timer& t, int64_t now)
{
    // An armed timer reports at least 1 ns, even past its deadline while the service has yet to
    // collect it, because zero would read as not armed.
    ovuItimerspec v{};
    if (t.armed)
        v.it_value = toTimespec(std::max<int64_t>(t.deadline - now, 1));
    return v;
}

// A start is a board restart: no timer of the last run goes off in this one.
const bool installed = (simAddStartHook("timers",
                                        [] {
                                            {
                                                std::lock_guard<std::mutex> g(svc().m);
                                                for (auto& entry : svc().timers)
                                                    entry.second.armed = false;
                                            }
                                            // Called after m is released; the service gives up its
                                            // sleep towards an expiry that no longer counts. The
                                            // timers keep their ids and routines.
                                            wakeService();
                                        }),
                        true);

}  // namespace

int ovuTimerCreate(int clockId, const ovuSigevent* event, OVU_TIMER_ID* pTimer)
{
    sim::checkpoint();
    if (!pTimer || (clockId != OVU_CLOCK_REALTIME && clockId != OVU_CLOCK_MONOTONIC))
        return fail(EINVAL);
    // Done before m is taken, because it may create and spawn the service task, which takes m
    // itself.
    if (!serviceRunning())
        return fail(EAGAIN);
    std::lock_guard<std::mutex> g(svc().m);
    if (svc().timers.size() >= kMaxTimers)
        return fail(EAGAIN);
    Timer t;
    t.clockId = clockId;
    if (event)
        t.event = *event;
    // Ids count up, so deleting a timer does not free its id for the next one.
    const OVU_TIMER_ID id = svc().nextId++;
    svc().timers.emplace(id, t);
    *pTimer = id;
    return 0;
}

int ovuTimerConnect(OVU_TIMER_ID timer, OVU_TIMER_FUNC routine, _Vx_usr_arg_t arg)
{
    sim::checkpoint();
    std::lock_guard<std::mutex> g(svc().m);
    Timer* t = timerOf(timer);
    if (!t)
        return -1;
    // A null routine is accepted: the timer still expires and disarms, but nothing is called.
    t->routine = routine;
    t->arg = arg;
    return 0;
}

int ovuTimerSettime(OVU_TIMER_ID timer, int flags, const ovuItimerspec* value, ovuItimerspec* oldValue)
{
    sim::checkpoint();
    // The interval must be zero, since these timers are one-shot.
    if (!value || (flags & ~OVU_TIMER_ABSTIME) || !validTime(value->it_value) || !validTime(value->it_interval) ||
        !zeroTime(value->it_interval))
        return fail(EINVAL);
    const int64_t now = sim::simNowNs();
    {
        std::lock_guard<std::mutex> g(svc().m);
        Timer* found = timerOf(timer);
        if (!found)
            return -1;
        Timer& t = *found;
        // Taken before the timer changes, so it describes the setting being replaced.
        if (oldValue)
            *oldValue = left(t, now);
        const int64_t asked = int64_t(value->it_value.tv_sec) * kNsPerSecond + value->it_value.tv_nsec;
        // A zero value disarms, also with OVU_TIMER_ABSTIME. The service is not woken; at the old
        // expiry it finds nothing due and sleeps again.
        if (asked == 0) {
            t.armed = false;
            return 0;
        }
        int64_t delay = asked;
        if (flags & OVU_TIMER_ABSTIME) {
            timespec clockNow{};
            ovuClockGettime(t.clockId, &clockNow);
            // An absolute time becomes a delay on the timer's own clock: 12 s asked at 10 s gives
            // 2 s. The conversion is made once, so setting that clock later does not move the
            // expiry.
            delay = asked - (int64_t(clockNow.tv_sec) * kNsPerSecond + clockNow.tv_nsec);
        }
        // An absolute time already past gives a negative delay; it is raised to zero, and the
        // timer is due at once.
        t.deadline = now + std::max<int64_t>(delay, 0);
        t.armed = true;
    }
    // The new deadline may be nearer than the one the service sleeps towards.
    wakeService();
    return 0;
}

int ovuTimerGettime(OVU_TIMER_ID timer, ovuItimerspec* value)
{
    sim::checkpoint();
    if (!value)
        return fail(EINVAL);
    const int64_t now = sim::simNowNs();
    std::lock_guard<std::mutex> g(svc().m);
    const Timer* t = timerOf(timer);
    if (!t)
        return -1;
    *value = left(*t, now);
    return 0;
}

int ovuTimerCancel(OVU_TIMER_ID timer)
{
    sim::checkpoint();
    std::lock_guard<std::mutex> g(svc().m);
    Timer* t = timerOf(timer);
    if (!t)
        return -1;
    // The timer keeps its routine and can be armed again. A call the service has already collected
    // still goes ahead.
    t->armed = false;
    return 0;
}

int ovuTimerDelete(OVU_TIMER_ID timer)
{
    sim::checkpoint();
    std::lock_guard<std::mutex> g(svc().m);
    if (svc().timers.erase(timer) == 0)
        return fail(EINVAL);
    return 0;
}

unsigned simTimersArmed()
{
    // Counts timers that have not yet expired or been collected; one whose routine is running is
    // no longer armed unless it was armed again.
    std::lock_guard<std::mutex> g(svc().m);
    return unsigned(std::count_if(svc().timers.begin(), svc().timers.end(),
                                  [](const auto& entry) { return entry.second.armed; }));
}
