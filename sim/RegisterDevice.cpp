// The register device's time-base request: a free-running counter at the
// board's time-base frequency, and per-task on-processor time from each
// thread's CPU clock. It measures real time: the test clock speed-up does not
// apply, because these readings time the code itself.
#include <time.h>

#include "sim/SimInternal.h"

namespace sim {
namespace {

std::atomic<bool> gOnProcEnabled{true};

uint64_t nsToTicks(uint64_t ns)
{
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * OVU_TIMEBASE_FREQUENCY / 1000000000u);
}

int64_t cpuNs(Tcb& t, bool& ok)
{
    ok = true;
    if (!t.cpuClockValid.load()) return 0;  // spawned but not yet running: no time used
    ok = false;
    timespec ts;
    if (clock_gettime(static_cast<clockid_t>(t.cpuClockId), &ts) != 0) return 0;
    ok = true;
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

uint64_t timebaseCounter() { return nsToTicks(static_cast<uint64_t>(realNowNs())); }

uint64_t onProcTimeTicks(Tcb& t, bool& ok)
{
    int64_t ns = cpuNs(t, ok) - t.cpuBaselineNs.load();
    return ok && ns > 0 ? nsToTicks(static_cast<uint64_t>(ns)) : 0;
}

void resetOnProcTime(Tcb& t)
{
    bool ok;
    int64_t ns = cpuNs(t, ok);
    if (ok) t.cpuBaselineNs.store(ns);
}

int timebaseIoctl(int fd, intptr_t arg)
{
    auto* b = reinterpret_cast<TimebaseRequestBlock*>(arg);
    if (!b) {
        errno = EFAULT;
        return ERROR;
    }
    switch (b->subCommand) {
    case 0:
        b->value = timebaseCounter();
        b->frequency = OVU_TIMEBASE_FREQUENCY;
        return OK;
    case 1:
        gOnProcEnabled = true;
        b->frequency = OVU_TIMEBASE_FREQUENCY;
        return OK;
    case 2:
        gOnProcEnabled = false;
        return OK;
    case 3:
    case 4: {
        auto t = findTask(static_cast<TASK_ID>(b->taskId));
        if (!t || (t->deleted.load() && t->spawned)) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        if (b->subCommand == 3) {
            resetOnProcTime(*t);
            return OK;
        }
        bool ok = true;
        b->value = gOnProcEnabled ? onProcTimeTicks(*t, ok) : 0;
        if (!ok) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        return OK;
    }
    default:
        errno = EINVAL;
        return ERROR;
    }
}

}  // namespace sim
