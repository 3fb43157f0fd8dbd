// Binary, counting and mutual-exclusion semaphores, plain and named. Each
// lives in the low arena: records shared with the kernel keep a semaphore's id
// in a 32-bit word.
#include <climits>
#include <new>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

struct ovuSemaphore {
    static constexpr uint32_t kMagic = 0x53454D31;  // "SEM1"
    std::atomic<uint32_t> magic{kMagic};
    SEM_TYPE type;
    int options;
    std::mutex m;
    int count = 0;          // binary: 0/1; counting: the count
    TASK_ID owner = 0;      // mutex
    int recursion = 0;      // mutex
    bool deleted = false;
    int users = 0;          // tasks inside a blocking take; semDelete waits for them to leave
    std::condition_variable drained;
    sim::WaitList waiters;
    std::string name;       // guarded by the name registry's mutex
    std::atomic<void (*)()> giveHook{nullptr};

    ovuSemaphore(SEM_TYPE t, int opts) : type(t), options(opts) { waiters.byPriority = opts & SEM_Q_PRIORITY; }

    bool availableTo(TASK_ID me) const
    {
        if (type == SEM_TYPE_MUTEX) return owner == 0 || owner == me;
        return count > 0;
    }
    void takeBy(TASK_ID me)
    {
        if (type == SEM_TYPE_MUTEX) {
            owner = me;
            ++recursion;
        } else {
            --count;
        }
    }
};

namespace {

sim::NameRegistry<ovuSemaphore>& names()
{
    static auto* n = new sim::NameRegistry<ovuSemaphore>;
    return *n;
}

bool valid(SEM_ID s)
{
    if (!s || s->magic.load(std::memory_order_acquire) != ovuSemaphore::kMagic) {
        errno = S_objLib_OBJ_ID_ERROR;
        return false;
    }
    return true;
}

const int kKnownOptions = SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE |
                          SEM_EVENTSEND_ERR_NOTIFY | SEM_INTERRUPTIBLE | 0x40 | 0x80 | 0x100 | 0x200;

// Creations a test asked to fail, as a board short of memory would.
std::atomic<int> gFailCreates{0};

SEM_ID create(SEM_TYPE type, int options, int initial)
{
    if (options & ~kKnownOptions) {
        errno = S_semLib_INVALID_OPTION;
        return nullptr;
    }
    for (int left = gFailCreates.load(); left > 0;)
        if (gFailCreates.compare_exchange_weak(left, left - 1)) {
            errno = S_memLib_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
    void* mem = ovuMemalign(alignof(ovuSemaphore), sizeof(ovuSemaphore));
    if (!mem) {
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* s = new (mem) ovuSemaphore(type, options);
    s->count = initial;
    return s;
}

void destroy(SEM_ID s)
{
    s->~ovuSemaphore();
    ovuFree(s);
}

}  // namespace

void simFailSemaphoreCreates(int count) { gFailCreates.store(count > 0 ? count : 0); }

SEM_ID semBCreate(int options, SEM_B_STATE initialState)
{
    if (initialState != SEM_EMPTY && initialState != SEM_FULL) {
        errno = S_semLib_INVALID_STATE;
        return nullptr;
    }
    return create(SEM_TYPE_BINARY, options, initialState == SEM_FULL ? 1 : 0);
}

SEM_ID semCCreate(int options, int initialCount)
{
    if (initialCount < 0) {
        errno = S_semLib_INVALID_STATE;
        return nullptr;
    }
    return create(SEM_TYPE_COUNTING, options, initialCount);
}

SEM_ID semMCreate(int options) { return create(SEM_TYPE_MUTEX, options, 0); }

STATUS semTake(SEM_ID sem, int timeout)
{
    sim::checkpoint();
    if (!valid(sem)) return ERROR;
    sim::Tcb* me = sim::self();
    int64_t deadline = sim::deadlineForTicks(timeout);
    STATUS rc = ERROR;
    int err = 0;
    bool taskDeleted = false;
    {
        std::unique_lock<std::mutex> lk(sem->m);
        if (sem->deleted) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        ++sem->users;
        for (;;) {
            if (sem->availableTo(me->id)) {
                sem->takeBy(me->id);
                rc = OK;
                break;
            }
            if (timeout == NO_WAIT) {
                err = S_objLib_OBJ_UNAVAILABLE;
                break;
            }
            sim::WaitResult r = sim::blockOn(lk, sem->waiters, deadline);
            if (r == sim::WaitResult::Signalled) continue;
            if (r == sim::WaitResult::Flushed) {
                rc = OK;
                break;
            }
            if (r == sim::WaitResult::ObjectDeleted) {
                err = S_objLib_OBJ_DELETED;
                break;
            }
            if (r == sim::WaitResult::TaskDeleted) {
                taskDeleted = true;
                break;
            }
            // Timed out: a give that raced with the time-out still counts.
            if (sem->availableTo(me->id)) {
                sem->takeBy(me->id);
                rc = OK;
            } else {
                err = S_objLib_OBJ_TIMEOUT;
            }
            break;
        }
        // A wake-up this task did not use goes on to the next waiter.
        if (rc != OK && !sem->deleted && sem->availableTo(0)) sim::wakeOne(sem->waiters);
        if (--sem->users == 0 && sem->deleted) sem->drained.notify_all();
    }
    if (taskDeleted) sim::parkDeleted();
    sim::checkpoint();
    if (rc != OK) errno = err;
    return rc;
}

STATUS semGive(SEM_ID sem)
{
    sim::checkpoint();
    if (!valid(sem)) return ERROR;
    if (void (*hook)() = sem->giveHook.load(std::memory_order_acquire)) hook();
    std::lock_guard<std::mutex> g(sem->m);
    if (sem->deleted) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    switch (sem->type) {
    case SEM_TYPE_BINARY:
        sem->count = 1;
        break;
    case SEM_TYPE_COUNTING:
        if (sem->count == INT_MAX) {
            errno = S_semLib_INVALID_OPERATION;
            return ERROR;
        }
        ++sem->count;
        break;
    case SEM_TYPE_MUTEX:
        if (sem->owner != sim::self()->id) {
            errno = S_semLib_INVALID_OPERATION;
            return ERROR;
        }
        if (--sem->recursion > 0) return OK;
        sem->owner = 0;
        break;
    }
    sim::wakeOne(sem->waiters);
    return OK;
}

namespace sim {

void setGiveHook(SEM_ID sem, void (*hook)())
{
    if (valid(sem)) sem->giveHook.store(hook, std::memory_order_release);
}

}  // namespace sim

STATUS semFlush(SEM_ID sem)
{
    sim::checkpoint();
    if (!valid(sem)) return ERROR;
    std::lock_guard<std::mutex> g(sem->m);
    if (sem->type == SEM_TYPE_MUTEX) {
        errno = S_semLib_INVALID_OPERATION;
        return ERROR;
    }
    sim::wakeAll(sem->waiters, sim::Wake::Flush);
    return OK;
}

STATUS semDelete(SEM_ID sem)
{
    sim::checkpoint();
    if (!valid(sem)) return ERROR;
    names().forget(sem);
    {
        std::unique_lock<std::mutex> lk(sem->m);
        if (sem->deleted) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        sem->deleted = true;
        sem->magic.store(0, std::memory_order_release);
        sim::wakeAll(sem->waiters, sim::Wake::ObjectDeleted);
        sem->drained.wait(lk, [&] { return sem->users == 0; });
    }
    destroy(sem);
    return OK;
}

STATUS semInfoGet(SEM_ID sem, SEM_INFO* info, TASK_ID* idList, int maxTasks)
{
    if (!valid(sem) || !info) return ERROR;
    std::lock_guard<std::mutex> g(sem->m);
    info->semType = sem->type;
    info->options = sem->options;
    info->numTasks = static_cast<int>(sem->waiters.size());
    if (sem->type == SEM_TYPE_MUTEX)
        info->state.owner = sem->owner;
    else if (sem->type == SEM_TYPE_BINARY)
        info->state.full = sem->count > 0;
    else
        info->state.count = static_cast<unsigned>(sem->count);
    if (idList) {
        int n = 0;
        for (sim::Tcb* t : sem->waiters.tasks) {
            if (n >= maxTasks) break;
            idList[n++] = t->id;
        }
    }
    return OK;
}

SEM_ID semOpen(const char* name, SEM_TYPE type, int initState, int options, int mode, void* context)
{
    return names().open(name, mode, [&]() -> SEM_ID {
        switch (type) {
        case SEM_TYPE_BINARY: return semBCreate(options, static_cast<SEM_B_STATE>(initState));
        case SEM_TYPE_COUNTING: return semCCreate(options, initState);
        case SEM_TYPE_MUTEX: return semMCreate(options);
        }
        errno = S_objLib_OBJ_INVALID_ARGUMENT;
        return nullptr;
    });
}

STATUS semClose(SEM_ID sem) { return valid(sem) ? OK : ERROR; }

STATUS semUnlink(const char* name) { return names().unlink(name); }
