// Tasks on threads: ids, names, recorded priorities, suspension, deletion,
// hooks, the process-wide task lock, the halt, and the blocking machinery that
// the semaphores and message queues share.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace sim {
namespace {

// Lock order: registry -> a task's m. An object's mutex -> a task's m.
struct Registry {
    // Guards the task map, nextId and both hook lists. Hooks are not run under it.
    std::mutex m;
    std::map<TASK_ID, std::shared_ptr<Tcb>> tasks;  // ids only grow, so this is creation order
    TASK_ID nextId = 0x00100001;
    std::vector<TASK_HOOK> createHooks, deleteHooks;
};

Registry& reg()
{
    static Registry* r = new Registry;  // never destroyed: threads may outlive static destruction
    return *r;
}

std::recursive_mutex& rtpLock()
{
    // Recursive, so a task may nest taskRtpLock; each lock needs its own unlock.
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

// How many times this thread holds the task lock. checkpoint reads it to avoid parking a holder,
// and taskRtpUnlock to refuse a thread that holds nothing.
thread_local int tRtpDepth = 0;

std::atomic<bool> gHaltActive{false};
std::atomic<TASK_ID> gHalter{0};
// Grows at each release of a halt. A task parked in one halt compares it with the value it saw on
// entry, so it leaves even if a new halt begins before it wakes.
std::atomic<uint64_t> gHaltEpoch{0};

constexpr size_t kMaxHooks = 16;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kMinThreadStack = 8u << 20;
#else
constexpr size_t kMinThreadStack = 2u << 20;
#endif

// Set once this thread's record is gone: static destructors that run after the
// main thread's thread-locals still make platform calls.
thread_local bool tSelfGone = false;

// Adopted threads leave the registry when they end.
struct SelfRef {
    std::shared_ptr<Tcb> tcb;
    ~SelfRef()
    {
        // Spawned tasks are taken out of the registry by taskMain or taskDelete, so only adopted
        // threads need it here.
        if (tcb && !tcb->spawned) {
            std::lock_guard<std::mutex> g(reg().m);
            reg().tasks.erase(tcb->id);
        }
        // Set before the record is let go, so that a later self() on this thread returns the
        // exiting record instead of adopting the thread again.
        tSelfGone = true;
        tcb.reset();
    }
};
thread_local SelfRef tSelf;

// The record a thread uses after its own is gone; never freed, so calls made
// from exit-time destructors stay valid.
Tcb* exitingTcb()
{
    static Tcb* t = [] {
        auto* x = new Tcb();
        x->id = -2;
        x->name = "tExiting";
        return x;
    }();
    return t;
}

// Must run on the thread that t describes, since it asks for the clock of pthread_self().
void initCpuClock(Tcb& t)
{
    clockid_t c;
    if (pthread_getcpuclockid(pthread_self(), &c) == 0) {
        t.cpuClockId = static_cast<int>(c);
        t.cpuClockValid = true;
    }
}

std::atomic<bool> gIdleClass{true};

// Moves the calling thread into or out of the idle class, so t must be the caller's own record.
// Priority 255 maps to SCHED_IDLE while the idle class is on; 254 and below stay in SCHED_OTHER.
// The class last applied is remembered, which spares a system call at each checkpoint.
void applyPriorityClass(Tcb& t)
{
    int want = gIdleClass.load(std::memory_order_relaxed) && t.priority.load() >= 255 ? 1 : 0;
    if (want == t.appliedPriorityClass) return;
    sched_param sp{};
    sp.sched_priority = 0;
    // Failing to change the class only costs fairness, never correctness.
    pthread_setschedparam(pthread_self(), want ? SCHED_IDLE : SCHED_OTHER, &sp);
    t.appliedPriorityClass = want;
}

// Returns a copy so that hooks run without the registry lock: a hook may call task functions that
// take it, or add and delete hooks.
std::vector<TASK_HOOK> hooksCopy(bool create)
{
    std::lock_guard<std::mutex> g(reg().m);
    return create ? reg().createHooks : reg().deleteHooks;
}

void runDeleteHooks(TASK_ID id)
{
    for (TASK_HOOK h : hooksCopy(false)) h(id);
}

void removeFromRegistry(TASK_ID id)
{
    std::lock_guard<std::mutex> g(reg().m);
    reg().tasks.erase(id);
}

void* taskMain(void* p)
{
    // The thread argument is a heap-allocated shared_ptr, which carries a share of the record
    // across the void pointer. It is this thread's to delete.
    auto* holder = static_cast<std::shared_ptr<Tcb>*>(p);
    // Has to come before anything that calls self(), which would otherwise adopt this thread under
    // a second id.
    tSelf.tcb = *holder;
    delete holder;
    Tcb& t = *tSelf.tcb;
    // top -H, ps -L and a debugger show the task's name (Linux keeps 15 characters).
    pthread_setname_np(pthread_self(), t.name.substr(0, 15).c_str());
    initCpuClock(t);
    applyPriorityClass(t);
    // Create hooks run on the new task itself, before its entry, and not in the spawner.
    for (TASK_HOOK h : hooksCopy(true)) h(t.id);
    // A suspend, halt or delete that arrived while the thread was starting takes effect here,
    // before the task's own code runs.
    checkpoint();
    if (t.body)
        t.body();
    else
        t.entry(t.args[0], t.args[1], t.args[2], t.args[3], t.args[4], t.args[5], t.args[6], t.args[7],
                t.args[8], t.args[9]);
    // Returning from the entry ends the task; a deleted task already ran its hooks.
    if (!t.deleted.exchange(true)) {
        runDeleteHooks(t.id);
        removeFromRegistry(t.id);
    }
    // Others may still hold the record, so what the function captured is released now rather than
    // with the last share.
    t.body = nullptr;
    return nullptr;
}

template <class Pred> void parkWhile(Tcb& t, TaskState st, Pred pred)
{
    // pred is tested with t.m held, and wakers notify under the same mutex, so a change made
    // between the test and the wait is not missed. pred must therefore not lock t.m.
    std::unique_lock<std::mutex> lk(t.m);
    if (!pred()) return;
    int before = t.state.exchange(static_cast<int>(st));
    t.cv.wait(lk, [&] { return !pred(); });
    // The earlier state is put back, since a checkpoint can interrupt a task in a state other than
    // Ready.
    t.state.store(before);
}

}  // namespace

// Gives the caller's record in one of three ways: the shared exiting record once its own is gone,
// the existing record, or a new one that adopts a thread not made by a spawn.
Tcb* self()
{
    if (tSelfGone) return exitingTcb();
    if (tSelf.tcb) return tSelf.tcb.get();
    auto t = std::make_shared<Tcb>();
    {
        std::lock_guard<std::mutex> g(reg().m);
        t->id = reg().nextId++;
        char buf[32];
        // Takes the low 20 bits of the id, so 0x00100001 becomes tAdopted1.
        snprintf(buf, sizeof buf, "tAdopted%d", t->id & 0xFFFFF);
        t->name = buf;
        reg().tasks[t->id] = t;
    }
    initCpuClock(*t);
    tSelf.tcb = t;
    return t.get();
}

std::shared_ptr<Tcb> findTask(TASK_ID id)
{
    if (id == 0) {
        // Called for its side effect: a thread that is not yet known gets adopted, which fills
        // tSelf.
        self();
        return tSelf.tcb;
    }
    std::lock_guard<std::mutex> g(reg().m);
    auto it = reg().tasks.find(id);
    return it == reg().tasks.end() ? nullptr : it->second;
}

// A deleted task's thread is not killed; it sleeps here for good. Its stack is not unwound, so a
// mutex its frames still hold would stay locked. Callers must release theirs first, t.m included,
// which is locked below.
[[noreturn]] void parkDeleted()
{
    Tcb& t = *self();
    t.state = static_cast<int>(TaskState::Suspended);
    std::unique_lock<std::mutex> lk(t.m);
    for (;;) t.cv.wait(lk);
}

// Where a suspend, halt, delete or priority change asked for by another task takes effect. Nothing
// stops a running thread from outside, so a task that makes no platform calls runs on. Call it
// with no mutex held, since it may sleep.
void checkpoint()
{
    Tcb& t = *self();
    // A holder parked here would stop every task that wants the lock, possibly including the one
    // that should wake it.
    if (tRtpDepth > 0) return;  // never park inside the task lock
    if (t.deleted.load(std::memory_order_acquire) && t.spawned) parkDeleted();
    if (gHaltActive.load(std::memory_order_acquire) && gHalter.load() != t.id) {
        uint64_t epoch = gHaltEpoch.load();
        parkWhile(t, TaskState::Suspended, [&] {
            return gHaltActive.load() && gHaltEpoch.load() == epoch && !t.deleted.load();
        });
        // Deletion also ends the halt wait, so the flag is looked at again before going on.
        if (t.deleted.load() && t.spawned) parkDeleted();
    }
    // The atomic is a cheap hint that spares the mutex on most calls; suspendRequested, read under
    // t.m, decides. A resume that came in between has cleared it, and the task does not stop.
    if (t.suspendPending.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lk(t.m);
        if (t.suspendRequested) {
            t.parkedBySuspend = true;
            int before = t.state.exchange(static_cast<int>(TaskState::Suspended));
            t.cv.wait(lk, [&] { return !t.suspendRequested || t.deleted.load(); });
            t.parkedBySuspend = false;
            t.state.store(before);
        }
    }
    if (t.deleted.load() && t.spawned) parkDeleted();
    applyPriorityClass(t);
}

// Queues the caller on wl and sleeps until a waker, the deadline or deletion ends the wait. lk
// holds the object's mutex, which guards wl: it must be locked on entry, is released during the
// sleep and is locked again on return.
WaitResult blockOn(std::unique_lock<std::mutex>& lk, WaitList& wl, int64_t deadline)
{
    Tcb& t = *self();
    {
        std::lock_guard<std::mutex> g(t.m);
        // Cleared while the object's mutex is still held. Wakers need that mutex, so no wake for
        // this wait can come earlier and be wiped out.
        t.wake = Wake::None;
    }
    auto pos = wl.tasks.end();
    if (wl.byPriority) {
        int p = t.priority.load();
        // A smaller number is more urgent. With waiters at 50, 100 and 100, a new 60 goes in
        // before the first 100, while a new 100 goes to the end, so equal priorities keep their
        // order of arrival.
        pos = std::find_if(wl.tasks.begin(), wl.tasks.end(), [p](Tcb* o) { return o->priority.load() > p; });
    }
    t.waitPos = wl.tasks.insert(pos, &t);
    t.waitingOn = &wl;
    t.state = static_cast<int>(TaskState::Pended);
    // A wake may come between this unlock and the sleep below. It leaves its reason in t.wake,
    // which the loop tests before it waits.
    lk.unlock();
    {
        std::unique_lock<std::mutex> tl(t.m);
        for (;;) {
            if (t.wake != Wake::None || (t.deleted.load() && t.spawned)) break;
            if (deadline == kForever) {
                t.cv.wait(tl);
                continue;
            }
            int64_t left = deadline - simNowNs();
            if (left <= 0) break;
            double f = clockFactor();
            // Scaled time is turned into real time: 100 ms left at a factor of 2 is 50 ms of
            // sleep. The extra nanosecond keeps a rounded-down zero from making the loop spin.
            int64_t realLeft = int64_t(double(left) / f) + 1;
            // Bounded slices keep a late clock-speed change from stretching a wait.
            t.cv.wait_for(tl, std::chrono::nanoseconds(std::min<int64_t>(realLeft, 200000000)));
        }
    }
    lk.lock();
    Wake why;
    {
        std::lock_guard<std::mutex> g(t.m);
        // Read only after the object's mutex is back. A waker may have picked this task just after
        // its deadline passed; the wait then counts as signalled, and what was given is not lost.
        why = t.wake;
        t.wake = Wake::None;
    }
    // A waker has already taken the task off the list and cleared waitingOn. Only a timeout or a
    // deletion leaves the entry to be removed here.
    if (t.waitingOn == &wl) {
        wl.tasks.erase(t.waitPos);
        t.waitingOn = nullptr;
    }
    t.state = static_cast<int>(TaskState::Ready);
    switch (why) {
    case Wake::Signal: return WaitResult::Signalled;
    case Wake::Flush: return WaitResult::Flushed;
    case Wake::ObjectDeleted: return WaitResult::ObjectDeleted;
    case Wake::None: break;
    }
    // A deleted task is reported rather than parked, because lk is locked again and parking would
    // leave the object locked for good.
    return t.deleted.load() && t.spawned ? WaitResult::TaskDeleted : WaitResult::TimedOut;
}

static void wakeTask(Tcb* t, Wake why)
{
    // waitingOn belongs to the object's mutex, which the caller must hold; wake belongs to the
    // task's own.
    t->waitingOn = nullptr;
    std::lock_guard<std::mutex> g(t->m);
    t->wake = why;
    t->cv.notify_all();
}

bool wakeOne(WaitList& wl, Wake why)
{
    if (wl.tasks.empty()) return false;
    // blockOn keeps the list in serving order, so the front is the next to wake under either
    // queueing rule.
    Tcb* t = wl.tasks.front();
    wl.tasks.pop_front();
    wakeTask(t, why);
    return true;
}

void wakeAll(WaitList& wl, Wake why)
{
    while (!wl.tasks.empty()) wakeOne(wl, why);
}

static std::vector<std::shared_ptr<Tcb>> allTasks()
{
    // The records are shared out under the registry lock and used after its release, so a task
    // that ends meanwhile keeps a valid record.
    std::lock_guard<std::mutex> g(reg().m);
    std::vector<std::shared_ptr<Tcb>> v;
    for (auto& [id, t] : reg().tasks) v.push_back(t);
    return v;
}

// Makes sleepers work out their remaining time again after a clock change. Each wait tests its own
// condition in a loop, so a wake that changes nothing for a task is harmless.
void wakeAllTasksForClock()
{
    for (auto& t : allTasks()) {
        std::lock_guard<std::mutex> g(t->m);
        t->cv.notify_all();
    }
}

void unhaltTasks()
{
    // The flags change before the wake. Each task's mutex is then taken in turn, so a halted task
    // either sees the new values in its test or is already waiting when notified.
    gHaltEpoch.fetch_add(1);
    gHaltActive.store(false);
    gHalter.store(0);
    wakeAllTasksForClock();
}

}  // namespace sim

using sim::Tcb;

// A task record with the settings common to both ways of spawning.
static std::shared_ptr<Tcb> newTcb(const char* name, int priority, int options, size_t stackSize)
{
    auto t = std::make_shared<Tcb>();
    t->name = name ? name : "";
    t->priority = priority;
    t->options = options;
    t->stackSize = stackSize;
    return t;
}

// Spawns a test asked to fail, as a board out of task memory would.
static std::atomic<int> gFailSpawns{0};

void simFailTaskSpawns(int count) { gFailSpawns.store(count > 0 ? count : 0); }

void simSetIdleClass(bool on) { sim::gIdleClass.store(on); }

static TASK_ID spawnTcb(std::shared_ptr<Tcb> t)
{
    sim::checkpoint();
    if (t->priority < 0 || t->priority > 255) {
        errno = S_taskLib_ILLEGAL_PRIORITY;
        return ERROR;
    }
    // A failed exchange reloads left, so two spawns at once cannot use up the same failure. With a
    // count of 2 the next two spawns with a valid priority fail and the third succeeds.
    for (int left = gFailSpawns.load(); left > 0;)
        if (gFailSpawns.compare_exchange_weak(left, left - 1)) {
            errno = S_memLib_NOT_ENOUGH_MEMORY;
            return ERROR;
        }
    t->spawned = true;
    {
        std::lock_guard<std::mutex> g(sim::reg().m);
        // The record is registered before its thread exists, so the id can already be found when
        // the create hooks run. An empty name is filled in first, since lookups by name see the
        // record once it is in the map.
        t->id = sim::reg().nextId++;
        if (t->name.empty()) {
            char buf[32];
            snprintf(buf, sizeof buf, "t%d", t->id & 0xFFFFF);
            t->name = buf;
        }
        sim::reg().tasks[t->id] = t;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The size asked for is only a lower bound for the thread; the record keeps it unchanged for
    // taskStackSizeGet.
    pthread_attr_setstacksize(&attr, std::max(t->stackSize, sim::kMinThreadStack));
    auto* holder = new std::shared_ptr<Tcb>(t);
    pthread_t th;
    int rc = pthread_create(&th, &attr, sim::taskMain, holder);
    pthread_attr_destroy(&attr);
    // No thread took the holder, so it is freed here and the registration is undone.
    if (rc != 0) {
        delete holder;
        sim::removeFromRegistry(t->id);
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return ERROR;
    }
    // The task may already have ended by now; the local share keeps the record readable.
    return t->id;
}

TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize, FUNCPTR entry,
                  _Vx_usr_arg_t a1, _Vx_usr_arg_t a2, _Vx_usr_arg_t a3, _Vx_usr_arg_t a4,
                  _Vx_usr_arg_t a5, _Vx_usr_arg_t a6, _Vx_usr_arg_t a7, _Vx_usr_arg_t a8,
                  _Vx_usr_arg_t a9, _Vx_usr_arg_t a10)
{
    if (!entry) {
        errno = S_objLib_OBJ_INVALID_ARGUMENT;
        return ERROR;
    }
    auto t = newTcb(name, priority, options, stackSize);
    t->entry = entry;
    _Vx_usr_arg_t a[10] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    std::copy(a, a + 10, t->args);
    return spawnTcb(std::move(t));
}

TASK_ID taskSpawnFunction(const char* name, int priority, int options, size_t stackSize,
                          std::function<void()> body)
{
    if (!body) {
        errno = S_objLib_OBJ_INVALID_ARGUMENT;
        return ERROR;
    }
    auto t = newTcb(name, priority, options, stackSize);
    t->body = std::move(body);
    return spawnTcb(std::move(t));
}

TASK_ID taskIdSelf() { return sim::self()->id; }

STATUS taskIdVerify(TASK_ID tid)
{
    auto t = sim::findTask(tid);
    if (!t || (t->deleted && t->spawned)) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    return OK;
}

// Looks up a task for the calls below and sets errno when there is none. Id 0 means the caller. A
// deleted spawned task counts as gone even while its record can still be found.
static std::shared_ptr<Tcb> liveTask(TASK_ID tid)
{
    auto t = sim::findTask(tid);
    if (!t || (t->deleted.load() && t->spawned)) {
        errno = S_objLib_OBJ_ID_ERROR;
        return nullptr;
    }
    return t;
}

// Names handed out by taskName, each kept once for the whole process: a caller
// may print a name after its task has ended and its record is gone.
static const char* keptName(const std::string& name)
{
    static std::mutex* m = new std::mutex;
    static auto* names = new std::unordered_set<std::string>;  // nodes never move
    std::lock_guard<std::mutex> g(*m);
    return names->insert(name).first->c_str();
}

const char* taskName(TASK_ID tid)
{
    auto t = liveTask(tid);
    return t ? keptName(t->name) : nullptr;
}

TASK_ID taskNameToId(const char* name)
{
    if (!name) return ERROR;
    std::lock_guard<std::mutex> g(sim::reg().m);
    // Ids ascend in the map, so among tasks that share a name the oldest is found.
    for (auto& [id, t] : sim::reg().tasks)
        if (t->name == name && !t->deleted) return id;
    errno = S_taskLib_NAME_NOT_FOUND;
    return ERROR;
}

STATUS taskPrioritySet(TASK_ID tid, int priority)
{
    sim::checkpoint();
    if (priority < 0 || priority > 255) {
        errno = S_taskLib_ILLEGAL_PRIORITY;
        return ERROR;
    }
    auto t = liveTask(tid);
    if (!t) return ERROR;
    t->priority = priority;
    if (t.get() == sim::self()) sim::applyPriorityClass(*t);  // others apply it at their next call
    return OK;
}

STATUS taskPriorityGet(TASK_ID tid, int* pPriority)
{
    auto t = liveTask(tid);
    if (!t || !pPriority) return ERROR;
    *pPriority = t->priority;
    return OK;
}

STATUS taskStackSizeGet(TASK_ID tid, size_t* pStackSize)
{
    auto t = liveTask(tid);
    if (!t || !pStackSize) return ERROR;
    *pStackSize = t->stackSize;
    return OK;
}

int taskOptionsOf(TASK_ID tid)
{
    auto t = liveTask(tid);
    return t ? t->options : -1;
}

// A task suspending itself waits here until it is resumed. For another task only a request is
// left, which it obeys at its next checkpoint, so it may still be running when this returns.
STATUS taskSuspend(TASK_ID tid)
{
    sim::checkpoint();
    auto t = liveTask(tid);
    if (!t) return ERROR;
    Tcb* me = sim::self();
    if (t.get() == me) {
        std::unique_lock<std::mutex> lk(me->m);
        // A task often announces itself and then suspends; without the credit, a resume that came
        // between the two steps would be lost and the task would sleep on.
        if (me->resumeCredit) {  // the resume came first
            me->resumeCredit = false;
            return OK;
        }
        me->selfSuspended = true;
        me->state = static_cast<int>(sim::TaskState::Suspended);
        me->cv.wait(lk, [&] { return !me->selfSuspended || me->deleted.load(); });
        me->state = static_cast<int>(sim::TaskState::Ready);
        // Read under the lock, which must be released before parkDeleted takes it again.
        bool gone = me->deleted.load() && me->spawned;
        lk.unlock();
        if (gone) sim::parkDeleted();
        sim::checkpoint();
        return OK;
    }
    std::lock_guard<std::mutex> g(t->m);
    // A task that suspended itself is already stopped, and adding a request would make it need a
    // second resume.
    if (!t->selfSuspended) {
        t->suspendRequested = true;
        t->suspendPending = true;
    }
    return OK;
}

STATUS taskResume(TASK_ID tid)
{
    sim::checkpoint();
    auto t = liveTask(tid);
    if (!t) return ERROR;
    std::lock_guard<std::mutex> g(t->m);
    if (t->selfSuspended) {
        t->selfSuspended = false;
    } else if (t->suspendRequested) {
        t->suspendRequested = false;
        t->suspendPending = false;
    } else {
        // Neither kind of suspension is in force, so the resume is saved. It is a flag and not a
        // count: two early resumes cancel one later self-suspension.
        t->resumeCredit = true;
    }
    t->cv.notify_all();
    return OK;
}

BOOL taskIsSuspended(TASK_ID tid)
{
    auto t = liveTask(tid);
    if (!t) return FALSE;
    std::lock_guard<std::mutex> g(t->m);
    // A task asked to suspend that has not reached a checkpoint still counts as running. A task
    // parked by a halt counts as suspended through its state.
    return t->selfSuspended || t->parkedBySuspend ||
           t->state.load() == static_cast<int>(sim::TaskState::Suspended);
}

BOOL taskIsReady(TASK_ID tid)
{
    auto t = liveTask(tid);
    return t && t->state.load() == static_cast<int>(sim::TaskState::Ready);
}

BOOL taskIsPended(TASK_ID tid)
{
    auto t = liveTask(tid);
    return t && t->state.load() == static_cast<int>(sim::TaskState::Pended);
}

STATUS taskDelete(TASK_ID tid)
{
    auto t = liveTask(tid);
    if (!t) return ERROR;
    if (t->deleted.exchange(true)) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    // The hooks run on the deleting task's thread, while the id is still registered.
    sim::runDeleteHooks(t->id);
    sim::removeFromRegistry(t->id);
    {
        std::lock_guard<std::mutex> g(t->m);
        // Ends the target's current wait so that it sees the flag and parks. The notify is made
        // under its mutex, so it cannot fall between its test and its sleep.
        t->cv.notify_all();
    }
    if (t.get() == sim::self() && t->spawned) sim::parkDeleted();
    return OK;
}

STATUS taskDelay(int ticks)
{
    sim::checkpoint();
    if (ticks <= 0) {
        std::this_thread::yield();
        return OK;
    }
    Tcb& t = *sim::self();
    // Fixed once, so early wakes and the slices below do not add up to a longer delay.
    int64_t deadline = sim::deadlineForTicks(ticks);
    {
        std::unique_lock<std::mutex> lk(t.m);
        t.state = static_cast<int>(sim::TaskState::Delayed);
        for (;;) {
            if (t.deleted.load() && t.spawned) break;
            int64_t left = deadline - sim::simNowNs();
            if (left <= 0) break;
            int64_t realLeft = int64_t(double(left) / sim::clockFactor()) + 1;
            t.cv.wait_for(lk, std::chrono::nanoseconds(std::min<int64_t>(realLeft, 200000000)));
        }
        t.state = static_cast<int>(sim::TaskState::Ready);
    }
    // A suspend that arrived during the delay takes effect only here. It must follow the block
    // above, because checkpoint may lock t.m itself.
    sim::checkpoint();
    return OK;
}

static STATUS hookAdd(std::vector<TASK_HOOK>& v, TASK_HOOK h)
{
    if (!h) {
        errno = S_objLib_OBJ_INVALID_ARGUMENT;
        return ERROR;
    }
    std::lock_guard<std::mutex> g(sim::reg().m);
    // The same hook may be added more than once; it then runs once per entry, and hookDelete
    // removes the earliest entry only.
    if (v.size() >= sim::kMaxHooks) {
        errno = S_taskLib_ILLEGAL_OPERATION;
        return ERROR;
    }
    v.push_back(h);
    return OK;
}

static STATUS hookDelete(std::vector<TASK_HOOK>& v, TASK_HOOK h)
{
    std::lock_guard<std::mutex> g(sim::reg().m);
    auto it = std::find(v.begin(), v.end(), h);
    if (it == v.end()) {
        errno = S_objLib_OBJ_NOT_FOUND;
        return ERROR;
    }
    v.erase(it);
    return OK;
}

STATUS taskCreateHookAdd(TASK_HOOK hook) { return hookAdd(sim::reg().createHooks, hook); }
STATUS taskCreateHookDelete(TASK_HOOK hook) { return hookDelete(sim::reg().createHooks, hook); }
STATUS taskDeleteHookAdd(TASK_HOOK hook) { return hookAdd(sim::reg().deleteHooks, hook); }
STATUS taskDeleteHookDelete(TASK_HOOK hook) { return hookDelete(sim::reg().deleteHooks, hook); }

// Returns the number of live tasks even when the list is too short: with 5 tasks and room for 3 it
// writes 3 ids and returns 5. A null list just counts.
int taskIdListGet(TASK_ID idList[], int maxTasks)
{
    std::lock_guard<std::mutex> g(sim::reg().m);
    int n = 0;
    for (auto& [id, t] : sim::reg().tasks) {
        if (t->deleted && t->spawned) continue;
        if (idList && n < maxTasks) idList[n] = id;
        ++n;
    }
    return n;
}

STATUS taskRtpLock()
{
    // Any pending suspend or halt is served before the lock is taken, since checkpoint does not
    // park a holder.
    sim::checkpoint();
    sim::rtpLock().lock();
    ++sim::tRtpDepth;
    return OK;
}

STATUS taskRtpUnlock()
{
    // Unlocking a mutex the thread does not own is undefined behaviour, so the per-thread depth is
    // checked first.
    if (sim::tRtpDepth <= 0) {
        errno = S_taskLib_ILLEGAL_OPERATION;
        return ERROR;
    }
    --sim::tRtpDepth;
    sim::rtpLock().unlock();
    return OK;
}

void taskHaltOthers()
{
    // The halter's id is stored before the flag is released, so a checkpoint that sees the flag
    // also sees the id; in the other order the halter could park itself.
    sim::gHalter.store(sim::self()->id);
    sim::gHaltActive.store(true, std::memory_order_release);
}

BOOL taskHaltActive() { return sim::gHaltActive.load(); }

void simUnhaltTasks() { sim::unhaltTasks(); }
