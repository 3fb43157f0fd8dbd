#pragma once

// The lock family's common ground and its reader/writer lock.
//
// Lock order, outermost first: the protection lock (registries), a lock's
// state mutex, then its shared-owner mutex. No task blocks on a waiter's
// Binary while it holds a mutex of the lock.

#include <atomic>
#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "include/ObjectPool.h"
#include "sim/platform.h"

// Process-wide switch: while set, every lock operation of the family returns at
// once and every OwnsLock answers true. The assertion report sets it once the
// other tasks are halted, the console passthrough around one standby command.
class LockObjectBase
{
public:
    static std::atomic<bool> bypass;
};

// Holder of one mutual-exclusion semaphore (priority inheritance). Pool slots
// keep the semaphore made for them when the pool was filled, so constructing a
// lock normally creates no kernel object; heap Mutexes make and free their own.
class Mutex : public ObjectPool<Mutex>
{
public:
    static constexpr unsigned long kPoolEntries = 13000;

    Mutex();
    virtual ~Mutex();

    // Fills the pool first, so that even the first Mutex of the process takes
    // a slot (and its ready-made semaphore).
    static Mutex* Create();

    int lock();    // waits for ever; 0 or the platform's error number
    int unlock();  // 0 or -1
    SEM_ID* handle() { return &m_sem; }

    // True once the pool has been filled and its semaphores made.
    static std::atomic<bool> init;

    SEM_ID m_sem;
};

// A hold of one of the lock family's own mutexes (state, shared-owner,
// protection) for a printer or a registry walk. Normally it takes the mutex.
// While the other tasks are halted (a fatal report) one of them may own it for
// good: tasks halt at the entry of a platform call, also between taking such a
// mutex and giving it back. Then the hold waits until that owner has stopped and
// goes on without the mutex; what the mutex guards stays as the owner left it.
class InspectHold
{
public:
    explicit InspectHold(Mutex* mutex);
    ~InspectHold();
    InspectHold(const InspectHold&) = delete;
    InspectHold& operator=(const InspectHold&) = delete;

private:
    Mutex* m_mutex;
    bool m_taken;
};

// Holder of one binary semaphore that parks one waiting task; a new Binary is
// empty, so its next take blocks until somebody gives it. Slots of the Binary
// pool keep their semaphore while it is left empty, so a wait normally creates
// no kernel object either.
class Binary : public ObjectPool<Binary>
{
public:
    static constexpr unsigned long kPoolEntries = 1024;

    Binary();
    virtual ~Binary();

    int take();  // 0, or the platform's error number (object deleted...)
    int give();
    SEM_ID* handle() { return &m_sem; }

    static std::atomic<bool> init;

    SEM_ID m_sem;
};

// Waiter record. A waiter keeps its record on its own stack and links it into
// the lock's queue; the record owns the Binary it sleeps on.
class PendingLockObject
{
public:
    PendingLockObject(bool exclusive, uint32_t task);
    PendingLockObject(const PendingLockObject& other);  // a new Binary, not a shared one
    PendingLockObject& operator=(const PendingLockObject&) = delete;
    ~PendingLockObject();

    Binary* m_wake;
    bool m_exclusive;
    uint32_t m_task;
    uint64_t m_transaction = 0;  // a shared request's transaction (extending lock)

    // Set under the owning lock's state mutex. A record is woken at most once;
    // a lock destroyed under its waiters marks them so that they touch it no more.
    bool m_signalled = false;
    bool m_lockDeleted = false;

    // The hand-over: a waiter spins a little before it sleeps on m_wake, so
    // a lock passed on quickly costs no sleep; only a sleeper is given m_wake.
    static constexpr int kWaiting = 0, kSleeping = 1, kWoken = 2;
    std::atomic<int> m_wait{kWaiting};

    // Queue links (the owning lock's waiter queue).
    PendingLockObject* m_next = nullptr;
    PendingLockObject* m_prev = nullptr;
};

// Arrival-ordered queue of waiter records (first = longest waiting). Guarded by
// the owning lock's state mutex.
class WaiterQueue
{
public:
    bool empty() const { return m_head == nullptr; }
    PendingLockObject* front() const { return m_head; }
    void push_back(PendingLockObject* rec);
    void remove(PendingLockObject* rec);
    PendingLockObject* pop_front();
    unsigned size() const;

private:
    PendingLockObject* m_head = nullptr;
    PendingLockObject* m_tail = nullptr;
};

// Waiting and waking, shared by the reader/writer locks.
namespace LockWait {
// Wakes the record's task, unless it has been woken already. The record must
// not be touched afterwards: its task may have returned.
void signal(PendingLockObject* rec);
// Queues rec, gives the state mutex and waits until woken. The releaser that
// wakes a waiter has unqueued its record and granted it the lock already, so
// the waiter returns holding it, without the state mutex (no second wait on
// that). Returns 0, or the platform's error (or S_objLib_OBJ_DELETED) when
// the lock went away meanwhile; the lock must not be touched then.
int waitTurn(WaiterQueue& queue, Mutex* state, PendingLockObject& rec);
// For a lock's destructor, under its state mutex: every waiter wakes and
// learns that the lock is gone.
void releaseAllDeleted(WaiterQueue& queue);
// The task's name, or "" when the platform no longer knows it.
const char* taskNameOf(uint32_t task);
// Number of queued waiters, under the state mutex.
unsigned waiterCount(const WaiterQueue& queue, Mutex* state);
// Under the state mutex of a lock free of holders, with waiters queued: grants
// it to the first waiter (owner set) or to the run of shared requests at the
// head (grantShared(record) for each). Returns their records, in queue order,
// for wake() once the state mutex is given back: nobody waits on the state
// mutex while a sleeper is woken.
template <class GrantShared>
PendingLockObject* handOver(WaiterQueue& queue, std::atomic<uint32_t>& owner, GrantShared grantShared)
{
    PendingLockObject* first = queue.pop_front();
    if (first->m_exclusive) {
        // Stays locked: the waiter owns it from now on.
        owner.store(first->m_task, std::memory_order_relaxed);
        return first;
    }
    owner.store(0, std::memory_order_relaxed);
    PendingLockObject* last = first;
    for (;;) {
        grantShared(*last);
        if (queue.empty() || queue.front()->m_exclusive)
            return first;
        PendingLockObject* rec = queue.pop_front();
        last->m_next = rec;
        last = rec;
    }
}
// Wakes the records handOver returned.
void wake(PendingLockObject* granted);
}  // namespace LockWait

// The printing shared by the reader/writer locks' dumps.
namespace LockPrint {
// "KIND ADDRESS(NAME): currently ".
void heading(std::ostream& out, const char* kind, const void* lock, const std::string& name);
// The exclusive owner's line, after "LOCKED Exclusive by:".
void exclusiveOwner(std::ostream& out, uint32_t owner);
// "  TASKID (NAME)", no line end.
void task(std::ostream& out, uint32_t task);
// The waiter count and a line for each waiter, under the state mutex.
void waiters(std::ostream& out, const WaiterQueue& queue, Mutex* state);
// "LOCKED Shared by:", a line for each owner, newest first (printOwner writes
// it without its line end), then the count of shared holds.
template <class Owners, class PrintOwner>
void sharedOwners(std::ostream& out, Mutex* ownerMutex, const Owners& owners, unsigned holds, PrintOwner printOwner)
{
    out << "LOCKED " << "Shared" << " by:" << std::endl;
    {
        InspectHold hold(ownerMutex);
        for (auto it = owners.rbegin(); it != owners.rend(); ++it) {
            printOwner(*it);
            out << std::endl;
        }
    }
    out << " There are " << holds << " active shared locks" << std::endl;
}
}  // namespace LockPrint

class LockObject;
class ExtendingLockObject;
class ReentrantLockObject;

// Registries of every live lock, newest first. Accessed only under the
// protection lock; created on first use and kept for the whole process.
template <class T>
using LockRegistry = std::list<T*>;

LockRegistry<LockObject>& LockObjectRegistry();
LockRegistry<ExtendingLockObject>& ExtendingLockObjectRegistry();
LockRegistry<ReentrantLockObject>& ReentrantLockObjectRegistry();

// The registries' protection lock, taken directly through its Mutex.
class LockProtection
{
public:
    LockProtection();
    virtual ~LockProtection();

    void Lock() { m_mutex->lock(); }
    void Unlock() { m_mutex->unlock(); }

    Mutex* m_mutex;
};

LockProtection* GetProtectionLock();

// Scoped hold of the protection lock (an InspectHold: a report's registry dump
// must not wait for a halted task that owns it).
class ProtectionLockHolder
{
public:
    ProtectionLockHolder() : m_hold(GetProtectionLock()->m_mutex) {}
    ProtectionLockHolder(const ProtectionLockHolder&) = delete;
    ProtectionLockHolder& operator=(const ProtectionLockHolder&) = delete;

private:
    InspectHold m_hold;
};

// Whether `held` is true for any lock of the registry, under the protection lock.
template <class T, class Held>
bool anyLockHeld(LockRegistry<T>& registry, Held held)
{
    ProtectionLockHolder protect;
    for (T* lock : registry)
        if (held(*lock))
            return true;
    return false;
}

// Prints every lock of the registry that `shown` picks, under the protection
// lock, then "There are a total of N KINDs".
template <class T, class Shown>
std::ostream& dumpRegistry(std::ostream& out, LockRegistry<T>& registry, const char* kinds, Shown shown)
{
    unsigned long total = 0;
    {
        ProtectionLockHolder protect;
        for (T* lock : registry) {
            ++total;
            if (shown(*lock))
                out << *lock;
        }
    }
    out << "There are a total of " << total << " " << kinds << std::endl;
    return out;
}

// Named reader/writer lock; waiters are served strictly first come, first
// served: a shared request never overtakes a queued waiter. Not re-entrant.
class LockObject
{
public:
    LockObject(const char* name, unsigned long level = 0);
    ~LockObject();
    LockObject(const LockObject&) = delete;
    LockObject& operator=(const LockObject&) = delete;

    void LockShared();
    void LockExclusive();
    // Exclusive at once or not at all: false while anyone holds or waits for it.
    bool TryLockExclusive();
    void LockRelease();

    // A shared hold that names no owner, for a hot path's short reads: taken
    // without the state mutex while nobody holds or waits for the lock
    // exclusively, so that such holds do not queue behind each other. False
    // when it cannot be had so (the caller then takes the lock as usual).
    // Given back with LockReleaseAnonymous only. OwnsLock does not see it.
    bool TryLockSharedAnonymous();
    void LockReleaseAnonymous();

    bool OwnsLock() const;
    bool isExclusive() const
    {
        return m_locked.load(std::memory_order_relaxed) && m_sharedCount.load(std::memory_order_relaxed) == 0;
    }

    const char* GetName() const { return m_name.c_str(); }

    // True when the calling task holds any registered LockObject.
    static bool HoldsAnyLock();

    // Prints the held locks (all of them, or only those with waiters) and the total.
    static std::ostream& Dump(std::ostream& out, bool all);

    friend std::ostream& operator<<(std::ostream& out, LockObject& lock);

    class ExclusiveLockInstance
    {
    public:
        explicit ExclusiveLockInstance(LockObject* lock) : m_lock(lock) { m_lock->LockExclusive(); }
        ~ExclusiveLockInstance() { m_lock->LockRelease(); }
        ExclusiveLockInstance(const ExclusiveLockInstance&) = delete;
        ExclusiveLockInstance& operator=(const ExclusiveLockInstance&) = delete;

    private:
        LockObject* m_lock;
    };

    class SharedLockInstance
    {
    public:
        explicit SharedLockInstance(LockObject* lock) : m_lock(lock) { m_lock->LockShared(); }
        ~SharedLockInstance() { m_lock->LockRelease(); }
        SharedLockInstance(const SharedLockInstance&) = delete;
        SharedLockInstance& operator=(const SharedLockInstance&) = delete;

    private:
        LockObject* m_lock;
    };

    // Number of queued waiters (under the state mutex).
    unsigned waiterCount() const;

private:
    void printTo(std::ostream& out);
    // Under the state mutex, the lock being free of holders: grants it to the
    // first waiter, or to the run of shared requests at the queue's head;
    // returns them for LockWait::wake.
    PendingLockObject* handOver();

    // The anonymous shared holds (low bits) and whether new ones are refused
    // (kAnonymousClosed): set under the state mutex by every exclusive
    // request, cleared under it once the lock is free with nobody waiting.
    static constexpr uint32_t kAnonymousClosed = 0x80000000u;
    std::atomic<uint32_t> m_anonymous{0};
    uint32_t anonymousHolds() const { return m_anonymous.load(std::memory_order_acquire) & ~kAnonymousClosed; }
    // Under the state mutex, the lock free of holders and waiters.
    void reopenAnonymous() { m_anonymous.fetch_and(~kAnonymousClosed, std::memory_order_acq_rel); }

    // Written under the state mutex; read without it by OwnsLock.
    std::atomic<uint32_t> m_owner{0};
    std::atomic<bool> m_locked{false};
    std::atomic<uint16_t> m_sharedCount{0};
    WaiterQueue m_waiters;                    // guarded by m_stateMutex
    std::vector<uint32_t> mSharedOwnerList;   // newest at the back; guarded by m_sharedOwnerMutex
    Mutex* m_sharedOwnerMutex;
    LockRegistry<LockObject>::iterator m_registryPos;
    std::string m_name;
    Mutex* m_stateMutex;
};
