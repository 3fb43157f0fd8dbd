// Thin wrappers over the platform's tasks and semaphores, and the time base.
// The rest of the system creates its threads and semaphores only through these.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include "sim/platform.h"

// ---------------------------------------------------------------------------
// Threads. Every task gets the floating-point option and the caller's priority
// (0 highest, 255 lowest). The id lands in *taskHandle (-1 when the spawn
// failed). Result: 0 on success, 1 on failure.

typedef void (*vxworks_thread_entry)(void*);
typedef void (*vxworks_thread_entry_2)(void*, void*);
typedef void (*vxworks_thread_entry_4)(void*, void*, void*, void*);
typedef void (*vxworks_thread_entry_5)(void*, void*, void*, void*, void*);
typedef void (*vxworks_thread_entry_6)(void*, void*, void*, void*, void*, void*);

constexpr int VXWORKS_THREAD_STACK = 65536;

int vxworks_thread_create(int* taskHandle, const char* name, vxworks_thread_entry entry, void* arg,
                          int priority);
int vxworks_thread_create_2(int* taskHandle, const char* name, vxworks_thread_entry_2 entry,
                            int priority, void* arg1, void* arg2);
int vxworks_thread_create_custom(int* taskHandle, const char* name, vxworks_thread_entry entry,
                                 void* arg, int priority, int stackSize);
int vxworks_thread_create_4(int* taskHandle, const char* name, vxworks_thread_entry_4 entry,
                            int priority, void* arg1, void* arg2, void* arg3, void* arg4);
int vxworks_thread_create_5(int* taskHandle, const char* name, vxworks_thread_entry_5 entry,
                            int priority, void* arg1, void* arg2, void* arg3, void* arg4, void* arg5);
int vxworks_thread_create_6(int* taskHandle, const char* name, vxworks_thread_entry_6 entry,
                            int priority, void* arg1, void* arg2, void* arg3, void* arg4, void* arg5,
                            void* arg6);

// The common spawn under the wrappers: a task whose entry runs body.
int vxworks_thread_spawn(int* taskHandle, const char* name, int priority, int stackSize,
                         std::function<void()> body);

// Typed entries (an object pointer, an integer...) without casting the function.
template <class R, class T>
int vxworks_thread_create(int* taskHandle, const char* name, R (*entry)(T),
                          std::type_identity_t<T> arg, int priority)
{
    return vxworks_thread_spawn(taskHandle, name, priority, VXWORKS_THREAD_STACK,
                                [entry, arg] { entry(arg); });
}
template <class R, class T>
int vxworks_thread_create_custom(int* taskHandle, const char* name, R (*entry)(T),
                                 std::type_identity_t<T> arg, int priority, int stackSize)
{
    return vxworks_thread_spawn(taskHandle, name, priority, stackSize, [entry, arg] { entry(arg); });
}
template <class R, class T1, class T2>
int vxworks_thread_create_2(int* taskHandle, const char* name, R (*entry)(T1, T2), int priority,
                            std::type_identity_t<T1> arg1, std::type_identity_t<T2> arg2)
{
    return vxworks_thread_spawn(taskHandle, name, priority, VXWORKS_THREAD_STACK,
                                [entry, arg1, arg2] { entry(arg1, arg2); });
}

// Runs the calling task at another priority until it goes out of scope (a
// larger number is a lower priority).
class TaskPriorityScope
{
public:
    explicit TaskPriorityScope(int priority)
    {
        taskPriorityGet(taskIdSelf(), &m_saved);
        taskPrioritySet(taskIdSelf(), priority);
    }
    ~TaskPriorityScope() { taskPrioritySet(taskIdSelf(), m_saved); }
    TaskPriorityScope(const TaskPriorityScope&) = delete;
    TaskPriorityScope& operator=(const TaskPriorityScope&) = delete;

private:
    int m_saved = 0;
};

// ---------------------------------------------------------------------------
// Semaphores. Each takes a pointer to the caller's handle variable.
// Creation reports success with a nonzero result (the thread wrappers use 0).

int vxworks_binary_init(SEM_ID* sem);                     // full, priority-ordered waiters
int vxworks_mutex_init(SEM_ID* sem, const char* name);    // recursive for its owner
int vxworks_lock(SEM_ID* sem);        // waits for ever; 0, or the platform's error number
int vxworks_unlock(SEM_ID* sem);      // 0, or -1
int vxworks_destroy(SEM_ID* sem);     // 0, or -1
int vxworks_getsemcount(SEM_ID* sem); // count of a counting semaphore, full flag of a binary one
int vxworks_getnumblockedtasks(SEM_ID* sem);
int vxworks_mutex_getowner(SEM_ID* sem);  // owning task id, 0 when free

// ---------------------------------------------------------------------------
// Time. Durations are the difference of two getTimebase() readings divided by
// timebase_us(), in microseconds.

uint64_t getTimebase();          // the time-base counter; also stores the frequency
uint64_t timebase_us();          // counter ticks per microsecond, 0 before the first reading
uint64_t getTimeSecond();        // whole seconds since the kernel started
uint64_t getOnProcTime(int task);  // on-processor time of a task (0: caller), in counter ticks
int enableOnProcTime();          // turns per-task on-processor time on; the device's result
int disableOnProcTime();         // sub-command 2; the device's result
int resetOnProcTime(int task);   // sub-command 3 (0: caller); the device's result

// The register device's descriptor: system start-up opens it once and hands
// it over here; when nothing was handed over, the first request opens it.
void setRegisterDeviceFd(int fd);
int getRegisterDeviceFd();       // opens the device when no descriptor is set; -1 when that fails
