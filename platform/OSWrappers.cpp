/*
 * Turns C++ callables into platform tasks, wraps semaphore handles, and reads time and per-task
 * processor time through a register device. The thread creators bind entry and arguments into one
 * function object, which passes through a single spawn routine to a trampoline in the new task.
 * The timing calls share one request path and one descriptor, opened on demand. The time-base
 * frequency is a by-product of successful requests, so converting ticks to microseconds needs an
 * earlier reading.
 */
#include "platform/OSWrappers.h"

#include <atomic>

namespace {

// The one piece of state: the time base's frequency, as the device last said.
std::atomic<uint32_t> gTimebaseFrequency{0};
// Shared by all tasks; a negative value means that no descriptor has been set or opened yet.
std::atomic<int> gRegisterFd{-1};

// Runs in the new task and owns the function object, which it frees once the body returns. Only
// the first of the ten arguments carries anything.
int trampoline(_Vx_usr_arg_t body, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
               _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t)
{
    auto* fn = reinterpret_cast<std::function<void()>*>(body);
    (*fn)();
    delete fn;
    return 0;
}

// Returns the device's result; the block is left as the device wrote it.
int timebaseRequest(TimebaseRequestBlock& b)
{
    int fd = getRegisterDeviceFd();
    if (fd < 0) return ERROR;
    return ovuIoctl(fd, OVU_IOCTL_TIMEBASE, &b);
}

}  // namespace

int vxworks_thread_spawn(int* taskHandle, const char* name, int priority, int stackSize,
                         std::function<void()> body)
{
    // On the heap because the caller may have left this function before the task starts to run.
    auto* fn = new std::function<void()>(std::move(body));
    TASK_ID id = taskSpawn(name, priority, VX_FP_TASK, stackSize > 0 ? static_cast<size_t>(stackSize) : 0,
                           trampoline, reinterpret_cast<_Vx_usr_arg_t>(fn));
    // Without a task the trampoline will not run, so the object is freed here. After a successful
    // spawn it must not be touched, as the task may already have finished and deleted it.
    if (id == ERROR) delete fn;
    // Written only after the spawn, so a new task of higher priority may run before its creator's
    // handle is filled in. The body should not depend on it.
    if (taskHandle) *taskHandle = id;
    return id == ERROR ? 1 : 0;
}

int vxworks_thread_create(int* taskHandle, const char* name, vxworks_thread_entry entry, void* arg,
                          int priority)
{
    // Refused here, since a null entry would otherwise be called inside the new task, where the
    // creator could not learn of it.
    if (!entry) {
        if (taskHandle) *taskHandle = ERROR;
        return 1;
    }
    // The pointer is copied, not what it points to; that must live as long as the task uses it.
    return vxworks_thread_spawn(taskHandle, name, priority, VXWORKS_THREAD_STACK, [entry, arg] { entry(arg); });
}

int vxworks_thread_create_2(int* taskHandle, const char* name, vxworks_thread_entry_2 entry, int priority,
                            void* arg1, void* arg2)
{
    if (!entry) {
        if (taskHandle) *taskHandle = ERROR;
        return 1;
    }
    return vxworks_thread_spawn(taskHandle, name, priority, VXWORKS_THREAD_STACK,
                                [entry, arg1, arg2] { entry(arg1, arg2); });
}

int vxworks_thread_create_custom(int* taskHandle, const char* name, vxworks_thread_entry entry, void* arg,
                                 int priority, int stackSize)
{
    if (!entry) {
        if (taskHandle) *taskHandle = ERROR;
        return 1;
    }
    return vxworks_thread_spawn(taskHandle, name, priority, stackSize, [entry, arg] { entry(arg); });
}

int vxworks_thread_create_4(int* taskHandle, const char* name, vxworks_thread_entry_4 entry, int priority,
                            void* arg1, void* arg2, void* arg3, void* arg4)
{
    if (!entry) {
        if (taskHandle) *taskHandle = ERROR;
        return 1;
    }
    return vxworks_thread_spawn(taskHandle, name, priority, VXWORKS_THREAD_STACK,
                                [=] { entry(arg1, arg2, arg3, arg4); });
}

int vxworks_thread_create_5(int* taskHandle, const char* name, vxworks_thread_entry_5 entry, int priority,
                            void* arg1, void* arg2, void* arg3, void* arg4, void* arg5)
{
    if (!entry) {
        if (taskHandle) *taskHandle = ERROR;
        return 1;
    }
    return vxworks_thread_spawn(taskHandle, name, priority, VXWORKS_THREAD_STACK,
                                [=] { entry(arg1, arg2, arg3, arg4, arg5); });
}

int vxworks_thread_create_6(int* taskHandle, const char* name, vxworks_thread_entry_6 entry, int priority,
                            void* arg1, void* arg2, void* arg3, void* arg4, void* arg5, void* arg6)
{
    if (!entry) {
        if (taskHandle) *taskHandle = ERROR;
        return 1;
    }
    return vxworks_thread_spawn(taskHandle, name, priority, VXWORKS_THREAD_STACK,
                                [=] { entry(arg1, arg2, arg3, arg4, arg5, arg6); });
}

int vxworks_binary_init(SEM_ID* sem)
{
    // Created full, so the first lock succeeds without waiting.
    SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    if (sem) *sem = s;
    return s != nullptr;
}

int vxworks_mutex_init(SEM_ID* sem, const char* name)
{
    // Inversion safety lends the owner the priority of its highest waiter, and the platform allows
    // it only with a priority-ordered queue.
    SEM_ID s = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | 0x200);
    if (sem) *sem = s;
    return s != nullptr;
}

int vxworks_lock(SEM_ID* sem)
{
    if (!sem) return S_objLib_OBJ_ID_ERROR;
    if (semTake(*sem, WAIT_FOREVER) == OK) return 0;
    // The fallback keeps a failed take from returning 0, which callers read as success, when errno
    // was not set.
    return errno ? errno : S_objLib_OBJ_ID_ERROR;
}

int vxworks_unlock(SEM_ID* sem) { return sem ? semGive(*sem) : ERROR; }

int vxworks_destroy(SEM_ID* sem) { return sem ? semDelete(*sem) : ERROR; }

int vxworks_getsemcount(SEM_ID* sem)
{
    SEM_INFO info;
    // A null pointer or a failed query also gives 0, so callers cannot tell it from an empty
    // semaphore. The count may have changed by the time it is used.
    if (!sem || semInfoGet(*sem, &info) != OK) return 0;
    return info.state.value;
}

int vxworks_getnumblockedtasks(SEM_ID* sem)
{
    SEM_INFO info;
    if (!sem || semInfoGet(*sem, &info) != OK) return 0;
    return info.numTasks;
}

int vxworks_mutex_getowner(SEM_ID* sem)
{
    SEM_INFO info;
    if (!sem || semInfoGet(*sem, &info) != OK) return 0;
    return info.state.owner;
}

uint64_t getTimebase()
{
    TimebaseRequestBlock b{};
    b.subCommand = 0;
    if (timebaseRequest(b) != OK) return 0;  // frequency kept as it was
    // Relaxed order is enough, because the frequency stands alone and no other data is published
    // through it.
    gTimebaseFrequency.store(b.frequency, std::memory_order_relaxed);
    return b.value;
}

// Whole division: 33333333 ticks per second gives 33, and anything below 1000000 gives 0. Callers
// divide by this, so a successful getTimebase or enableOnProcTime must come first.
uint64_t timebase_us() { return gTimebaseFrequency.load(std::memory_order_relaxed) / 1000000u; }

uint64_t getTimeSecond()
{
    // Keeps the process's other tasks from running between the two readings, so that ticks and
    // rate belong together.
    taskRtpLock();
    uint64_t ticks = tick64Get();
    int rate = sysClkRateGet();
    taskRtpUnlock();
    // Part seconds are dropped: 150 ticks at a rate of 60 give 2. A rate of 0 or less gives 0
    // instead of a division by zero.
    return rate > 0 ? ticks / static_cast<uint64_t>(rate) : 0;
}

uint64_t getOnProcTime(int task)
{
    TimebaseRequestBlock b{};
    b.subCommand = 4;
    // Zero is resolved to the caller's own id here, so the device receives an explicit task.
    b.taskId = static_cast<uint32_t>(task == 0 ? taskIdSelf() : task);
    if (timebaseRequest(b) != OK) return 0;
    return b.value;
}

int enableOnProcTime()
{
    TimebaseRequestBlock b{};
    b.subCommand = 1;
    int rc = timebaseRequest(b);
    // Stored only on success; a failed request leaves the last known frequency in place.
    if (rc == OK) gTimebaseFrequency.store(b.frequency, std::memory_order_relaxed);
    return rc;
}

int disableOnProcTime()
{
    TimebaseRequestBlock b{};
    b.subCommand = 2;
    return timebaseRequest(b);
}

int resetOnProcTime(int task)
{
    TimebaseRequestBlock b{};
    b.subCommand = 3;
    b.taskId = static_cast<uint32_t>(task == 0 ? taskIdSelf() : task);
    return timebaseRequest(b);
}

// With a descriptor set here before the first request, getRegisterDeviceFd does not open one
// itself.
void setRegisterDeviceFd(int fd) { gRegisterFd.store(fd); }

int getRegisterDeviceFd()
{
    int fd = gRegisterFd.load();
    if (fd >= 0) return fd;
    int opened = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    // Nothing is stored on failure, so the next call tries the open again.
    if (opened < 0) return -1;
    int expected = -1;
    // Two tasks may both see -1 and open the device, but only one exchange succeeds. The loser's
    // expected then holds the winner's descriptor, so both return the same one.
    if (!gRegisterFd.compare_exchange_strong(expected, opened)) {
        ovuClose(opened);  // another task got there first
        return expected;
    }
    return opened;
}
