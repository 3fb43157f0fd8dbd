// Shared internals of the stand-in (not for the firmware or tests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/platform.h"

namespace sim {

// ---- clock (Clock.cpp)
int64_t simNowNs();                   // scaled nanoseconds since the clock's start
int64_t realNowNs();                  // host monotonic nanoseconds
double clockFactor();
void clockRestart();                  // tick 0 now, virtual real-time clock = host time
constexpr int64_t kNsPerTick = 1000000000LL / 60;
constexpr int64_t kForever = INT64_MAX;
// Deadline in scaled nanoseconds for a time-out in ticks (WAIT_FOREVER: kForever).
int64_t deadlineForTicks(int ticks);

// ---- tasks and waiting (Tasks.cpp)
enum class Wake { None, Signal, Flush, ObjectDeleted };
enum class WaitResult { Signalled, Flushed, ObjectDeleted, TimedOut, TaskDeleted };
enum class TaskState { Ready, Pended, Delayed, Suspended };

struct Tcb;

// Tasks waiting on one object, guarded by that object's mutex.
struct WaitList {
    std::list<Tcb*> tasks;
    bool byPriority = false;
    size_t size() const { return tasks.size(); }
    bool empty() const { return tasks.empty(); }
};

struct Tcb {
    TASK_ID id = 0;
    std::string name;
    std::atomic<int> priority{100};
    int appliedPriorityClass = 0;     // 0 normal, 1 idle; touched by the task itself only
    size_t stackSize = 0;
    int options = 0;
    bool spawned = false;

    std::mutex m;                      // guards the fields below and is the cv's mutex
    std::condition_variable cv;
    Wake wake = Wake::None;            // set by a waker holding the object's mutex and m
    bool resumeCredit = false;
    bool selfSuspended = false;
    bool suspendRequested = false;
    std::atomic<bool> suspendPending{false};  // mirrors suspendRequested for the lock-free fast path
    bool parkedBySuspend = false;

    std::atomic<bool> deleted{false};
    std::atomic<int> state{static_cast<int>(TaskState::Ready)};

    // Membership in a WaitList, guarded by the object's mutex.
    WaitList* waitingOn = nullptr;
    std::list<Tcb*>::iterator waitPos;

    // On-processor time (the thread's CPU clock).
    std::atomic<bool> cpuClockValid{false};
    int cpuClockId = 0;                // clockid_t
    std::atomic<int64_t> cpuBaselineNs{0};

    // Spawn data.
    FUNCPTR entry = nullptr;
    _Vx_usr_arg_t args[10] = {};
    std::function<void()> body;
};

Tcb* self();                          // the calling thread's task (adopted on first use)
std::shared_ptr<Tcb> findTask(TASK_ID id);   // 0 means the caller
// Called at the entry of platform calls: parks the caller for a halt, a pending
// suspend or its deletion; applies a priority-class change.
void checkpoint();
[[noreturn]] void parkDeleted();
// Blocks the caller on wl until woken, the deadline (scaled ns) passes or the
// task is deleted. lk holds the object's mutex and is held again on return.
WaitResult blockOn(std::unique_lock<std::mutex>& lk, WaitList& wl, int64_t deadline);
// Wake the first waiter / every waiter with a reason. Caller holds the object's mutex.
bool wakeOne(WaitList& wl, Wake why = Wake::Signal);
void wakeAll(WaitList& wl, Wake why);
void wakeAllTasksForClock();          // waiters recompute their deadlines
void unhaltTasks();

// ---- named objects (MsgQueues.cpp, Semaphores.cpp)
// The names of one kind of object ("/name" -> object). T keeps its own name in
// a `std::string name` member, guarded by the registry's mutex (empty once unlinked).
template <class T> class NameRegistry {
public:
    // The named object; when absent and mode has OM_CREATE, the one make()
    // returns (null: its errno stands). OM_CREATE|OM_EXCL fails when it exists.
    template <class Make> T* open(const char* name, int mode, Make make)
    {
        if (!name || !*name) {
            errno = S_objLib_OBJ_INVALID_ARGUMENT;
            return nullptr;
        }
        std::lock_guard<std::mutex> g(m_);
        auto it = objects_.find(name);
        if (it != objects_.end()) {
            if ((mode & OM_CREATE) && (mode & OM_EXCL)) {
                errno = S_objLib_OBJ_NAME_CLASH;
                return nullptr;
            }
            return it->second;
        }
        if (!(mode & OM_CREATE)) {
            errno = S_objLib_OBJ_NOT_FOUND;
            return nullptr;
        }
        T* made = make();
        if (!made) return nullptr;
        made->name = name;
        objects_[name] = made;
        return made;
    }
    // Removes the name; the object lives on.
    STATUS unlink(const char* name)
    {
        if (!name) {
            errno = S_objLib_OBJ_INVALID_ARGUMENT;
            return ERROR;
        }
        std::lock_guard<std::mutex> g(m_);
        auto it = objects_.find(name);
        if (it == objects_.end()) {
            errno = S_objLib_OBJ_NOT_FOUND;
            return ERROR;
        }
        it->second->name.clear();
        objects_.erase(it);
        return OK;
    }
    // An object being deleted takes its name with it.
    void forget(T* object)
    {
        std::lock_guard<std::mutex> g(m_);
        if (object->name.empty()) return;
        auto it = objects_.find(object->name);
        if (it != objects_.end() && it->second == object) objects_.erase(it);
        object->name.clear();
    }

private:
    std::mutex m_;
    std::map<std::string, T*> objects_;
};

// ---- root and kernel state (SimControl.cpp)
bool started();
const std::string& root();
bool warnIfNotStarted(const char* what);   // true (with one message) when not started
bool writeFileAtomic(const std::string& path, const std::string& data);
bool readFile(const std::string& path, std::string& data);

// ---- shared-data regions (SharedData.cpp)
void regionsStart();   // loads the table of the new root
void regionsStop();    // unmaps everything
// Gives the region's backing file exactly size bytes, as the board makes the
// regions it owns before the firmware starts.
bool regionSetSize(const char* regionName, size_t size);
// Whether [address, address + length) lies inside one mapped region.
bool regionMapped(uint64_t address, uint64_t length);

// ---- devices (Devices.cpp)
void closeAllFileFds();

// ---- register device (RegisterDevice.cpp)
int timebaseIoctl(int fd, intptr_t arg);
uint64_t timebaseCounter();
uint64_t onProcTimeTicks(Tcb& t, bool& ok);
void resetOnProcTime(Tcb& t);

// Ends the process with `status` as the board would stop: the standard streams
// flushed, the exit hook run, no static destructors (SimControl.cpp).
[[noreturn]] void endProcess(int status);
// The same without the flushes, for a process whose other tasks are halted.
[[noreturn]] void exitNow(int status);

// ---- console input (ConsoleInput.cpp)
// The orderly reason a clean end of the console's input leaves for the next start.
constexpr const char* kCleanEndReason = "Power switch shutdown request completed";
// Standard input as std::cin of the process that owns its root; stores the
// orderly reason when the input ends; a failed read stores none, also at the stop.
void installConsoleInput();
void storeCleanEndReason();

// ---- system calls (Syscalls.cpp)
void syscallsStart();  // loads the previous run's reboot reason

// Runs hook on the giver's thread before each give of sem, as a driver task of
// higher priority would run before the giver went on (the host target driver).
void setGiveHook(SEM_ID sem, void (*hook)());

}  // namespace sim
