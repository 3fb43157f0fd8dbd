#include "util/LockObject.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/OSWrappers.h"
#include "util/Assert.h"
#include "util/HexDump.h"

std::atomic<bool> LockObjectBase::bypass{false};
std::atomic<bool> Mutex::init{false};
std::atomic<bool> Binary::init{false};

namespace {

// The semaphore made for each pool slot, by slot index. A slot keeps it while
// its objects come and go, so no lock construction or wait creates one.
SEM_ID* g_mutexSlotSems = nullptr;
SEM_ID* g_binarySlotSems = nullptr;

template <class T>
long slotIndex(const T* object)
{
    const char* base = static_cast<const char*>(ObjectPool<T>::pPoolBase);
    const char* at = reinterpret_cast<const char*>(object);
    const size_t size = ObjectPool<T>::mObjectSize;
    if (base == nullptr || size == 0 || at < base ||
        at >= base + static_cast<size_t>(ObjectPool<T>::mPoolEntries) * size)
        return -1;
    return static_cast<long>((at - base) / size);
}

void fillBinaryPool()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ObjectPool<Binary>::CreatePool(Binary::kPoolEntries, nullptr);
        SEM_ID* sems = new SEM_ID[Binary::kPoolEntries]();
        for (unsigned long i = 0; i < Binary::kPoolEntries; ++i) {
            vxworks_binary_init(&sems[i]);
            vxworks_lock(&sems[i]);  // a slot's semaphore is kept empty
        }
        g_binarySlotSems = sems;
        Binary::init.store(true, std::memory_order_release);
    });
}

void fillMutexPool()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ObjectPool<Mutex>::CreatePool(Mutex::kPoolEntries, nullptr);
        SEM_ID* sems = new SEM_ID[Mutex::kPoolEntries]();
        taskRtpLock();
        for (unsigned long i = 0; i < Mutex::kPoolEntries; ++i)
            vxworks_mutex_init(&sems[i], nullptr);
        g_mutexSlotSems = sems;
        Mutex::init.store(true, std::memory_order_release);
        taskRtpUnlock();
        // Filled with the first lock, so that not even the first wait of the
        // process creates a semaphore.
        fillBinaryPool();
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Mutex

Mutex::Mutex() : m_sem(nullptr)
{
    if (!init.load(std::memory_order_acquire))
        fillMutexPool();
    const long slot = slotIndex(this);
    if (slot >= 0)
        m_sem = g_mutexSlotSems[slot];
    else
        vxworks_mutex_init(&m_sem, nullptr);
}

Mutex::~Mutex()
{
    const long slot = slotIndex(this);
    if (slot < 0) {
        vxworks_destroy(&m_sem);
        return;
    }
    // A slot handed on with its semaphore still owned would come up locked.
    if (vxworks_mutex_getowner(&m_sem) != 0) {
        vxworks_destroy(&m_sem);
        vxworks_mutex_init(&m_sem, nullptr);
        g_mutexSlotSems[slot] = m_sem;
    }
}

Mutex* Mutex::Create()
{
    if (!init.load(std::memory_order_acquire))
        fillMutexPool();
    return new Mutex;
}

int Mutex::lock() { return vxworks_lock(&m_sem); }

int Mutex::unlock() { return vxworks_unlock(&m_sem); }

// ---------------------------------------------------------------------------
// InspectHold

namespace {

// A task that is halted, blocked or delayed sits inside a platform call, and
// while the others are halted it leaves one only into its halt. One that runs
// reaches its next platform call within a few steps and halts there.
bool ownerStopped(TASK_ID owner) { return taskIsReady(owner) == FALSE; }

// While the others are halted: takes the mutex when it is free or ours; false
// once its owner has stopped without giving it back.
bool takeUnlessOwnerStopped(Mutex* mutex)
{
    // Ten seconds of ticks: a task that runs that long while it owns one of
    // these mutexes is lost anyway, and the report must finish.
    constexpr unsigned long kPatienceTicks = 600;
    const unsigned long since = tickGet();
    for (unsigned tries = 0;; ++tries) {
        if (semTake(*mutex->handle(), NO_WAIT) == OK)
            return true;
        const TASK_ID owner = static_cast<TASK_ID>(vxworks_mutex_getowner(mutex->handle()));
        if (owner != 0 && (ownerStopped(owner) || tickGet() - since > kPatienceTicks))
            return false;
        taskDelay(tries < 100 ? 0 : 1);
    }
}

}  // namespace

InspectHold::InspectHold(Mutex* mutex) : m_mutex(mutex), m_taken(true)
{
    // Without a halt (the console's bypass) owners go on and give it back.
    if (taskHaltActive())
        m_taken = takeUnlessOwnerStopped(m_mutex);
    else
        m_mutex->lock();
}

InspectHold::~InspectHold()
{
    if (m_taken)
        m_mutex->unlock();
}

// ---------------------------------------------------------------------------
// Binary

Binary::Binary() : m_sem(nullptr)
{
    if (!init.load(std::memory_order_acquire))
        fillBinaryPool();
    const long slot = slotIndex(this);
    if (slot >= 0) {
        m_sem = g_binarySlotSems[slot];
    } else {
        vxworks_binary_init(&m_sem);
        vxworks_lock(&m_sem);
    }
}

Binary::~Binary()
{
    const long slot = slotIndex(this);
    if (slot < 0) {
        vxworks_destroy(&m_sem);
        return;
    }
    // A waiter takes its wake-up exactly once, so a slot normally comes back
    // empty; should one not, it gets a fresh semaphore rather than a stale give.
    if (vxworks_getsemcount(&m_sem) != 0) {
        vxworks_destroy(&m_sem);
        vxworks_binary_init(&m_sem);
        vxworks_lock(&m_sem);
        g_binarySlotSems[slot] = m_sem;
    }
}

int Binary::take() { return vxworks_lock(&m_sem); }

int Binary::give() { return vxworks_unlock(&m_sem); }

// ---------------------------------------------------------------------------
// Waiter records and their queue

PendingLockObject::PendingLockObject(bool exclusive, uint32_t task)
    : m_wake(new Binary), m_exclusive(exclusive), m_task(task)
{
}

PendingLockObject::PendingLockObject(const PendingLockObject& other)
    : m_wake(new Binary), m_exclusive(other.m_exclusive), m_task(other.m_task)
{
}

PendingLockObject::~PendingLockObject() { delete m_wake; }

void WaiterQueue::push_back(PendingLockObject* rec)
{
    rec->m_next = nullptr;
    rec->m_prev = m_tail;
    if (m_tail != nullptr)
        m_tail->m_next = rec;
    else
        m_head = rec;
    m_tail = rec;
}

void WaiterQueue::remove(PendingLockObject* rec)
{
    if (rec->m_prev != nullptr)
        rec->m_prev->m_next = rec->m_next;
    else if (m_head == rec)
        m_head = rec->m_next;
    else
        return;  // not queued
    if (rec->m_next != nullptr)
        rec->m_next->m_prev = rec->m_prev;
    else
        m_tail = rec->m_prev;
    rec->m_next = rec->m_prev = nullptr;
}

PendingLockObject* WaiterQueue::pop_front()
{
    PendingLockObject* rec = m_head;
    if (rec != nullptr)
        remove(rec);
    return rec;
}

unsigned WaiterQueue::size() const
{
    unsigned n = 0;
    for (PendingLockObject* r = m_head; r != nullptr; r = r->m_next)
        ++n;
    return n;
}

namespace LockWait {

void signal(PendingLockObject* rec)
{
    if (rec->m_signalled)
        return;
    rec->m_signalled = true;
    if (rec->m_wait.exchange(PendingLockObject::kWoken, std::memory_order_acq_rel) == PendingLockObject::kSleeping)
        rec->m_wake->give();
}

namespace {

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// About the time a short hold of a lock lasts; beyond it, sleeping is cheaper.
constexpr auto kSpinTime = std::chrono::microseconds(4);

}  // namespace

int waitTurn(WaiterQueue& queue, Mutex* state, PendingLockObject& rec)
{
    queue.push_back(&rec);
    state->unlock();
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned i = 1; rec.m_wait.load(std::memory_order_acquire) != PendingLockObject::kWoken; ++i) {
        cpuRelax();
        if (i % 16 == 0 && std::chrono::steady_clock::now() > until)
            break;
    }
    int expected = PendingLockObject::kWaiting;
    if (rec.m_wait.compare_exchange_strong(expected, PendingLockObject::kSleeping, std::memory_order_acq_rel)) {
        const int rc = rec.m_wake->take();
        if (rc != 0)
            return rc;
    }
    if (rec.m_lockDeleted)
        return S_objLib_OBJ_DELETED;
    return 0;
}

void wake(PendingLockObject* granted)
{
    while (granted != nullptr) {
        // The record may be gone once its task is woken.
        PendingLockObject* next = granted->m_next;
        granted->m_next = nullptr;
        signal(granted);
        granted = next;
    }
}

void releaseAllDeleted(WaiterQueue& queue)
{
    // The records live on their waiters' stacks: once woken, a waiter may
    // return at any moment, so each record is done with before its wake-up.
    while (PendingLockObject* rec = queue.pop_front()) {
        rec->m_lockDeleted = true;
        signal(rec);
    }
}

const char* taskNameOf(uint32_t task)
{
    const char* name = task == 0 ? nullptr : taskName(static_cast<TASK_ID>(task));
    return name != nullptr ? name : "";
}

unsigned waiterCount(const WaiterQueue& queue, Mutex* state)
{
    InspectHold hold(state);
    return queue.size();
}

}  // namespace LockWait

// ---------------------------------------------------------------------------
// Printing shared by the reader/writer locks

namespace LockPrint {

void heading(std::ostream& out, const char* kind, const void* lock, const std::string& name)
{
    // Addresses are printed whole: on a 64-bit build a 32-bit cut would be ambiguous.
    out << kind << " " << HexPrint(reinterpret_cast<uintptr_t>(lock), sizeof(void*) > 4 ? 3 : 2) << "(" << name
        << "): currently ";
}

void task(std::ostream& out, uint32_t task)
{
    out << "  " << HexPrint(task, 2) << " (" << LockWait::taskNameOf(task) << ")";
}

void exclusiveOwner(std::ostream& out, uint32_t owner)
{
    out << "LOCKED " << "Exclusive" << " by:" << std::endl;
    task(out, owner);
    out << std::endl;
}

void waiters(std::ostream& out, const WaiterQueue& queue, Mutex* state)
{
    InspectHold hold(state);
    out << " There are " << queue.size() << " other tasks blocked on this LockObject" << std::endl;
    for (PendingLockObject* rec = queue.front(); rec != nullptr; rec = rec->m_next)
        out << " Blocked Lock type is " << (rec->m_exclusive ? "Exclusive" : "Shared")
            << ", Blocked ThreadID = " << HexPrint(rec->m_task, 2) << " (" << LockWait::taskNameOf(rec->m_task)
            << ")" << std::endl;
}

}  // namespace LockPrint

// ---------------------------------------------------------------------------
// Registries and their protection lock

LockRegistry<LockObject>& LockObjectRegistry()
{
    static auto* registry = new LockRegistry<LockObject>;
    return *registry;
}

LockRegistry<ExtendingLockObject>& ExtendingLockObjectRegistry()
{
    static auto* registry = new LockRegistry<ExtendingLockObject>;
    return *registry;
}

LockRegistry<ReentrantLockObject>& ReentrantLockObjectRegistry()
{
    static auto* registry = new LockRegistry<ReentrantLockObject>;
    return *registry;
}

LockProtection::LockProtection() : m_mutex(Mutex::Create()) {}

LockProtection::~LockProtection() { delete m_mutex; }

LockProtection* GetProtectionLock()
{
    // Never destroyed: locks with static storage leave their registry at exit.
    static auto* protection = new LockProtection;
    return protection;
}

// ---------------------------------------------------------------------------
// LockObject

LockObject::LockObject(const char* name, unsigned long /*level*/)
    : m_sharedOwnerMutex(nullptr), m_name(name != nullptr ? name : ""), m_stateMutex(nullptr)
{
    m_stateMutex = Mutex::Create();
    m_sharedOwnerMutex = Mutex::Create();
    ProtectionLockHolder protect;
    LockRegistry<LockObject>& registry = LockObjectRegistry();
    registry.push_front(this);
    m_registryPos = registry.begin();
}

LockObject::~LockObject()
{
    {
        ProtectionLockHolder protect;
        LockObjectRegistry().erase(m_registryPos);
    }
    m_stateMutex->lock();
    LockWait::releaseAllDeleted(m_waiters);
    m_stateMutex->unlock();
    delete m_sharedOwnerMutex;
    delete m_stateMutex;
}

void LockObject::LockShared()
{
    if (LockObjectBase::bypass.load(std::memory_order_relaxed))
        return;
    const uint32_t self = static_cast<uint32_t>(taskIdSelf());
    m_stateMutex->lock();
    // Never overtake a queued waiter, even while the lock is held shared.
    if (!m_waiters.empty() || isExclusive()) {
        PendingLockObject rec(false, self);
        // Granted by the releaser, together with the shared run behind us.
        LockWait::waitTurn(m_waiters, m_stateMutex, rec);
        return;
    }
    m_sharedCount.store(m_sharedCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_locked.store(true, std::memory_order_relaxed);
    m_sharedOwnerMutex->lock();
    mSharedOwnerList.push_back(self);
    m_sharedOwnerMutex->unlock();
    m_owner.store(0, std::memory_order_relaxed);
    m_stateMutex->unlock();
}

void LockObject::LockExclusive()
{
    if (LockObjectBase::bypass.load(std::memory_order_relaxed))
        return;
    const uint32_t self = static_cast<uint32_t>(taskIdSelf());
    m_stateMutex->lock();
    // From here on no anonymous hold is given; the last of those held goes
    // through the state mutex and hands the lock on.
    const uint32_t anonymous =
        m_anonymous.fetch_or(kAnonymousClosed, std::memory_order_acq_rel) & ~kAnonymousClosed;
    if (m_locked.load(std::memory_order_relaxed) || anonymous != 0 || !m_waiters.empty()) {
        PendingLockObject rec(true, self);
        // Granted by the releaser: ours once woken.
        LockWait::waitTurn(m_waiters, m_stateMutex, rec);
        return;
    }
    m_locked.store(true, std::memory_order_relaxed);
    m_owner.store(self, std::memory_order_relaxed);
    m_stateMutex->unlock();
}

bool LockObject::TryLockSharedAnonymous()
{
    if (LockObjectBase::bypass.load(std::memory_order_relaxed))
        return false;
    uint32_t v = m_anonymous.load(std::memory_order_relaxed);
    while ((v & kAnonymousClosed) == 0)
        if (m_anonymous.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

void LockObject::LockReleaseAnonymous()
{
    const uint32_t v = m_anonymous.fetch_sub(1, std::memory_order_acq_rel);
    if (v != (kAnonymousClosed | 1))
        return;
    // The last anonymous hold while an exclusive request is on its way.
    PendingLockObject* granted = nullptr;
    m_stateMutex->lock();
    if (!m_locked.load(std::memory_order_relaxed) && anonymousHolds() == 0) {
        if (!m_waiters.empty()) {
            m_locked.store(true, std::memory_order_relaxed);
            granted = handOver();
        }
        else
            reopenAnonymous();
    }
    m_stateMutex->unlock();
    LockWait::wake(granted);
}

bool LockObject::TryLockExclusive()
{
    if (LockObjectBase::bypass.load(std::memory_order_relaxed))
        return true;
    const uint32_t self = static_cast<uint32_t>(taskIdSelf());
    m_stateMutex->lock();
    const uint32_t before = m_anonymous.fetch_or(kAnonymousClosed, std::memory_order_acq_rel);
    const bool free = !m_locked.load(std::memory_order_relaxed) && m_waiters.empty() &&
                      (before & ~kAnonymousClosed) == 0;
    if (free) {
        m_locked.store(true, std::memory_order_relaxed);
        m_owner.store(self, std::memory_order_relaxed);
    } else if ((before & kAnonymousClosed) == 0) {
        // Nobody else asked for it exclusively: as it was.
        reopenAnonymous();
    }
    m_stateMutex->unlock();
    return free;
}

PendingLockObject* LockObject::handOver()
{
    return LockWait::handOver(m_waiters, m_owner, [this](const PendingLockObject& rec) {
        m_sharedCount.store(m_sharedCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        m_sharedOwnerMutex->lock();
        mSharedOwnerList.push_back(rec.m_task);
        m_sharedOwnerMutex->unlock();
    });
}

void LockObject::LockRelease()
{
    if (LockObjectBase::bypass.load(std::memory_order_relaxed))
        return;
    PendingLockObject* granted = nullptr;
    if (isExclusive()) {
        m_stateMutex->lock();
        if (m_waiters.empty()) {
            m_locked.store(false, std::memory_order_relaxed);
            m_owner.store(0, std::memory_order_relaxed);
            reopenAnonymous();
        } else {
            granted = handOver();
        }
        m_stateMutex->unlock();
        LockWait::wake(granted);
        return;
    }

    const uint32_t self = static_cast<uint32_t>(taskIdSelf());
    m_stateMutex->lock();
    m_sharedOwnerMutex->lock();
    auto it = std::find(mSharedOwnerList.rbegin(), mSharedOwnerList.rend(), self);
    const bool found = it != mSharedOwnerList.rend();
    if (found)
        mSharedOwnerList.erase(std::next(it).base());
    m_sharedOwnerMutex->unlock();
    if (!found) {
        m_stateMutex->unlock();
        reportUnaryAssertion("LockObject", __LINE__, "LockRelease", "found");
    }
    const uint16_t count = static_cast<uint16_t>(m_sharedCount.load(std::memory_order_relaxed) - 1);
    m_sharedCount.store(count, std::memory_order_relaxed);
    if (count == 0) {
        if (!m_waiters.empty() && anonymousHolds() == 0) {
            granted = handOver();
        } else {
            // With anonymous holds left, the last of them hands the lock on.
            m_locked.store(false, std::memory_order_relaxed);
            if (m_waiters.empty())
                reopenAnonymous();
        }
    }
    m_stateMutex->unlock();
    LockWait::wake(granted);
}

bool LockObject::OwnsLock() const
{
    if (LockObjectBase::bypass.load(std::memory_order_relaxed))
        return true;
    const uint32_t self = static_cast<uint32_t>(taskIdSelf());
    if (isExclusive())
        return m_owner.load(std::memory_order_relaxed) == self;
    m_sharedOwnerMutex->lock();
    const bool owns = std::find(mSharedOwnerList.begin(), mSharedOwnerList.end(), self) !=
                      mSharedOwnerList.end();
    m_sharedOwnerMutex->unlock();
    return owns;
}

unsigned LockObject::waiterCount() const { return LockWait::waiterCount(m_waiters, m_stateMutex); }

bool LockObject::HoldsAnyLock()
{
    return anyLockHeld(LockObjectRegistry(), [](const LockObject& lock) { return lock.OwnsLock(); });
}

// ---------------------------------------------------------------------------
// Printing

void LockObject::printTo(std::ostream& out)
{
    LockPrint::heading(out, "LockObject", this, m_name);
    const uint32_t anonymous = anonymousHolds();
    if (!m_locked.load(std::memory_order_relaxed) && anonymous == 0) {
        out << "UNLOCKED" << std::endl;
        return;
    }
    if (isExclusive()) {
        LockPrint::exclusiveOwner(out, m_owner.load(std::memory_order_relaxed));
    } else {
        // Anonymous holds count but name no task.
        LockPrint::sharedOwners(out, m_sharedOwnerMutex, mSharedOwnerList,
                                m_sharedCount.load(std::memory_order_relaxed) + anonymous,
                                [&out](uint32_t task) { LockPrint::task(out, task); });
    }
    LockPrint::waiters(out, m_waiters, m_stateMutex);
}

std::ostream& operator<<(std::ostream& out, LockObject& lock)
{
    lock.printTo(out);
    return out;
}

std::ostream& LockObject::Dump(std::ostream& out, bool all)
{
    return dumpRegistry(out, LockObjectRegistry(), "LockObjects", [all](LockObject& lock) {
        return (lock.m_locked.load(std::memory_order_relaxed) || lock.anonymousHolds() != 0) &&
               (all || lock.waiterCount() != 0);
    });
}
