/*
 * Passes one token, the right to do background work, among the registered jobs. Constructing a
 * JobControlBlock adds it to the list and waits for the token; pause and resume leave and rejoin
 * the competition, and schedule holds an election at each safe point. An election compares
 * credits, sets onProc under chainLock and wakes the winner through that job's own semaphore.
 * Alongside this, adjustOsPriority fits the platform priorities of the tasks to the classes of the
 * jobs that are active.
 */
#include "system/scheduler/Sched.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "platform/OSWrappers.h"
#include "util/Assert.h"
#include "util/DiagnosticHandler.h"
#include "util/Trace.h"

Trace schedTraceVrbmFlow("Sched", "vrbm", "flow", false);
Trace schedTraceVrbhFlow("Sched", "vrbh", "flow", false);
Trace schedTraceVrblFlow("Sched", "vrbl", "flow", true);
Trace schedTraceAllWarn("Sched", "warn", "flow", true);
Trace schedTraceAllError("Sched", "error", "flow", true);

namespace {

// Reports name this file as the scheduler's source.
constexpr const char* kSource = "sched";

// Platform priorities of the job threads by class, and of a paused thread.
constexpr int kNormalTaskPriority = 123;
// A lower number is more urgent on VxWorks, so 117 runs ahead of 120, and 120 ahead of 123.
constexpr int kElevatedTaskPriority = 120;
constexpr int kCriticalTaskPriority = 117;
constexpr int kPausedTaskPriority = 120;

// Head start of a new job: a NORMAL one enters its first election with 10000 + 1011 = 11011, while
// a job that has just called schedule() has at most 1 + 2011 = 2012.
constexpr uint32_t kRegisteredCredits = 10000;
// Time-base counts of CRITICAL work after which the next CRITICAL turn first sleeps a tick.
constexpr uint32_t kCriticalRunLimit = 2;

DiagnosticHandler schedDiagHandler(Sched::SchedDiags, "Sched", 100);

bool tracing(Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

const char* nameOf(const JobControlBlock* job) { return job ? job->name.c_str() : "NULL"; }

// Never gives 0, because recordSliceOf divides by the result.
uint64_t countsPerMicrosecond()
{
    uint64_t perUs = timebase_us();
    if (perUs == 0) {
        getTimebase();  // the first reading learns the frequency
        perUs = timebase_us();
    }
    return perUs ? perUs : 1;
}

// The largest whole unit of a duration in microseconds: "5Secs", "12ms".
std::string largestUnit(uint64_t us)
{
    // Ordered from large to small, so the first unit that fits is used and the remainder is cut
    // off: 5999999 gives 5Secs, 12345 gives 12ms, and 0 reaches the last row as 0us.
    static const struct {
        uint64_t us;
        const char* unit;
    } units[] = {{86400000000ull, "Days"}, {3600000000ull, "Hrs"}, {60000000ull, "Mins"},
                 {1000000ull, "Secs"},     {1000ull, "ms"},         {1ull, "us"}};
    for (const auto& u : units)
        if (us >= u.us || u.us == 1)
            return std::to_string(us / u.us) + u.unit;
    return "0us";
}

void setTaskPriority(TASK_ID task, int priority) { taskPrioritySet(task, priority); }

} // namespace

// ---------------------------------------------------------------------------
// JobControlBlock

JobControlBlock::JobControlBlock(Priority pri, std::string jobName)
    : name(std::move(jobName)), priority(pri), task(taskIdSelf()), pRunTime(&runTime)
{
    boosted = false;
    resuming = false;
    runTime.Clear();
    vxworks_binary_init(&wake);
    vxworks_lock(&wake);  // the job waits on it until given the processor
    int current = kNormalTaskPriority;
    taskPriorityGet(task, &current);
    taskPriority = current;
    // Comes last: it makes the block visible to other tasks and may sleep on wake, so the
    // semaphore and the fields above must be ready.
    Sched::GetInstance()->insert(this);
}

JobControlBlock::~JobControlBlock()
{
    // Off the list first: once no election can choose this job, no election will give the
    // semaphore destroyed below.
    Sched::GetInstance()->remove(this);
    vxworks_destroy(&wake);
}

void JobControlBlock::schedule() { Sched::GetInstance()->schedule(this); }

void JobControlBlock::pause()
{
    Sched* sched = Sched::GetInstance();
    if (tracing(schedTraceVrbmFlow))
        schedTraceVrbmFlow << "JobControlBlock::pause: on " << name << std::endl;
    JobControlBlock* holder = sched->whoOnProc();
    if (holder != this) {
        if (tracing(schedTraceAllError))
            schedTraceAllError << "JCB::pause: this = " << name << " on proc = " << nameOf(holder) << std::endl;
        holder = sched->whoOnProc();
        if (holder != this)
            reportPtrAssertion(kSource, __LINE__, "pause", "sched.whoOnProc ()", reinterpret_cast<uintptr_t>(holder),
                               OVU_ASSERT_RELATION, "==", "this", reinterpret_cast<uintptr_t>(this));
    }
    {
        LockObject::ExclusiveLockInstance hold(&sched->chainLock);
        sched->recordSliceOf(this);
        // Zero credits mean paused: elections skip the job, and adjustOsPriority below no longer
        // counts it as active.
        credits = 0;
    }
    // Bypasses taskPriority, which keeps the level that resume() puts back.
    setTaskPriority(task, kPausedTaskPriority);
    // With a job above NORMAL out of the way, the boost it caused for ordinary jobs may have to
    // end.
    if (priority.load() > NORMAL)
        sched->adjustOsPriority(nullptr);
    // A null caller does not wait, so this thread goes on to its outside work without the token.
    sched->schedule(nullptr);
}

void JobControlBlock::resume()
{
    Sched* sched = Sched::GetInstance();
    if (tracing(schedTraceVrbmFlow))
        schedTraceVrbmFlow << "JobControlBlock::resume: on " << name << std::endl;
    // Credits are still 0 here; the flag makes adjustOsPriority treat the job as active before
    // schedule() sets them to 1.
    resuming = true;
    setTaskPriority(task, taskPriority.load());
    if (priority.load() > NORMAL || boosted.load())
        sched->adjustOsPriority(this);
    sched->schedule(this);
    resuming = false;
}

JobControlBlock::Priority JobControlBlock::setPri(Priority pri)
{
    const Priority old = priority.load();
    if (pri == old) {
        if (tracing(schedTraceAllWarn))
            schedTraceAllWarn << "JobControlBlock::setPri: WARNING: " << name << " old pri == new pri "
                              << std::dec << static_cast<int>(pri) << std::endl;
        return old;
    }
    if (tracing(schedTraceVrbmFlow))
        schedTraceVrbmFlow << "JobControlBlock::setPri: " << " changing from " << std::dec << static_cast<int>(old)
                           << " to " << static_cast<int>(pri) << " on " << name << std::endl;
    Sched* sched = Sched::GetInstance();
    const uint32_t newWeight = sched->mapExternalPri(pri);  // an unknown class stops here
    priority = pri;
    if (pri == RELAYOUT || pri == ELEVATED)
        setTaskPriority(task, kElevatedTaskPriority);
    else if (pri == CRITICAL)
        setTaskPriority(task, kCriticalTaskPriority);
    weight = newWeight;
    // Named as the subject, the job is visited even while paused, so that taskPriority is right
    // when it resumes.
    sched->adjustOsPriority(this);
    return old;
}

JobControlBlock::Priority JobControlBlock::priFromString(const std::string& s)
{
    static const struct {
        const char* word;
        Priority pri;
    } words[] = {{"MINIMAL", MINIMAL},   {"min", MINIMAL},  {"REDUCED", REDUCED},   {"red", REDUCED},
                 {"RELAYOUT", RELAYOUT}, {"rel", RELAYOUT}, {"NORMAL", NORMAL},     {"nor", NORMAL},
                 {"ELEVATED", ELEVATED}, {"ele", ELEVATED}, {"CRITICAL", CRITICAL}, {"cri", CRITICAL}};
    for (const auto& w : words)
        if (s == w.word)
            return w.pri;
    return NO_PRIORITY;
}

// The known names are padded to eight characters, which keeps the columns of Dump aligned.
std::string JobControlBlock::stringFromPri(Priority p)
{
    switch (p) {
    case MINIMAL:
        return "MINIMAL ";
    case REDUCED:
        return "REDUCED ";
    case NORMAL:
        return "NORMAL  ";
    case RELAYOUT:
        return "RELAYOUT";
    case ELEVATED:
        return "ELEVATED";
    case CRITICAL:
        return "CRITICAL";
    default:
        return "UNKNOWN EXTERNAL PRIORITY ON THREAD!";
    }
}

// ---------------------------------------------------------------------------
// Sched

Sched* Sched::GetInstance()
{
    static Sched instance;
    return &instance;
}

Sched::Sched() : chainLock("lSchedChainList") {}

Sched::~Sched() = default;  // the list's nodes go; the jobs belong to their threads

JobControlBlock* Sched::whoOnProc()
{
    LockObject::SharedLockInstance hold(&chainLock);
    return onProc;
}

void Sched::resumeAllScheduling()
{
    if (!chainLock.OwnsLock())
        reportUnaryAssertion(kSource, __LINE__, "resumeAllScheduling", "chainLock.OwnsLock ()");
    chainLock.LockRelease();
}

// The weight is what a job gains per election, so it sets the share of turns. A NORMAL job that
// has just run stands at 1 + 1011 = 1012; a REDUCED job waiting with 1 credit gets 512 at the
// first election and 1023 at the second, where it wins.
uint32_t Sched::mapExternalPri(JobControlBlock::Priority p)
{
    switch (p) {
    case JobControlBlock::MINIMAL:
        return 1;
    case JobControlBlock::REDUCED:
        return 511;
    case JobControlBlock::NORMAL:
        return 1011;
    case JobControlBlock::RELAYOUT:
        return 511;
    case JobControlBlock::ELEVATED:
        return 1511;
    case JobControlBlock::CRITICAL:
        return 2011;
    default:
        if (tracing(schedTraceAllError))
            schedTraceAllError << "Sched::mapExternalPri: UNKNOWN PRIORITY" << std::endl;
        reportUnaryAssertion(kSource, __LINE__, "mapExternalPri", "false");
    }
}

void Sched::recordSliceOf(JobControlBlock* job)
{
    const uint64_t elapsed = (getOnProcTime(0) - job->sliceStart) / countsPerMicrosecond();
    // Clamped to 32 bits, about 71 minutes, so a longer slice is cut short instead of wrapping to
    // a small value.
    job->runTime.AddSample(static_cast<uint32_t>(std::min<uint64_t>(elapsed, 0xFFFFFFFFu)));
}

void Sched::insert(JobControlBlock* job)
{
    {
        LockObject::ExclusiveLockInstance hold(&chainLock);
        const JobControlBlock::Priority pri = job->priority.load();
        if (pri >= JobControlBlock::MINIMAL && pri <= JobControlBlock::CRITICAL) {
            if (tracing(schedTraceVrbmFlow))
                schedTraceVrbmFlow << "Sched::insert: adding " << job->name << " with priority "
                                   << JobControlBlock::stringFromPri(pri) << std::endl;
        } else if (tracing(schedTraceAllError)) {
            schedTraceAllError << "Sched::insert: adding " << job->name << " with priority "
                               << "UNKNOWN!!" << std::endl;
        }
        // Front insertion keeps the newest first, which is why the strict comparison in the
        // election favours the newer job on a tie.
        anchor.push_front(job);
        job->credits = kRegisteredCredits;
        job->weight = mapExternalPri(pri);
    }
    adjustOsPriority(nullptr);
    bool wait;
    {
        LockObject::ExclusiveLockInstance hold(&chainLock);
        // Chosen meanwhile (onProc is this job): its semaphore has been given,
        // and the take below returns at once.
        wait = onProc != nullptr;
        // Tested and set under one hold, so two jobs registering at once cannot both take an idle
        // processor.
        if (!wait)
            onProc = job;
    }
    if (wait)
        vxworks_lock(&job->wake);
    job->sliceStart = getOnProcTime(0);
}

void Sched::remove(JobControlBlock* job)
{
    if (tracing(schedTraceVrbhFlow))
        schedTraceVrbhFlow << "Sched::remove: removing job " << job->name << " with base/cur pri = " << std::dec
                           << job->weight.load() << "/" << job->credits.load() << std::endl;
    {
        LockObject::ExclusiveLockInstance hold(&chainLock);
        recordSliceOf(job);
        if (job != onProc)
            reportPtrAssertion(kSource, __LINE__, "remove", "job", reinterpret_cast<uintptr_t>(job),
                               OVU_ASSERT_RELATION, "==", "onProc", reinterpret_cast<uintptr_t>(onProc));
        if (anchor.empty())
            reportUnaryAssertion(kSource, __LINE__, "remove", "!anchor.empty ()");
        // onProc still points to this job until schedule(nullptr) below replaces or clears it, so
        // the block must outlive that call.
        anchor.remove(job);
    }
    adjustOsPriority(nullptr);
    schedule(nullptr);
}

// There are three ways in: the holder starts an election and may lose it, a job without the token
// queues for it or takes it when nobody holds it, and a null caller only elects a successor.
void Sched::schedule(JobControlBlock* caller)
{
    if (tracing(schedTraceVrbhFlow))
        schedTraceVrbhFlow << "Sched::schedule: called from " << nameOf(caller) << std::endl;
    chainLock.LockExclusive();
    if (anchor.empty()) {
        onProc = nullptr;
        chainLock.LockRelease();
        return;
    }
    if (caller) {
        // Spends what was saved up; 1 rather than 0, which would mean paused.
        caller->credits = 1;
        if (onProc == caller) {
            recordSliceOf(caller);
        } else if (onProc) {
            // The holder's next election counts this job. A give that comes before the take below
            // is not lost, as the binary semaphore keeps it.
            chainLock.LockRelease();
            vxworks_lock(&caller->wake);
            caller->sliceStart = getOnProcTime(0);
            return;
        } else {
            onProc = caller;
            chainLock.LockRelease();
            caller->sliceStart = getOnProcTime(0);
            handOverStamp = getTimebase();
            return;
        }
    }

    // Every waiting job gains its weight; the richest wins, the newer on a tie.
    JobControlBlock* winner = nullptr;
    uint32_t best = 0;
    for (JobControlBlock* job : anchor) {
        uint32_t c = job->credits.load();
        if (c == 0)
            continue;  // paused
        // Losers keep the sum, so even a MINIMAL job gets a turn: gaining 1 at a time from 1, it
        // has 1013 at the 1012th election and passes a NORMAL job that keeps returning with 1012.
        c += job->weight.load();
        job->credits = c;
        if (!winner || c > best) {
            winner = job;
            best = c;
        }
    }
    if (tracing(schedTraceVrbhFlow))
        schedTraceVrbhFlow << "Sched::schedule: about to schedule " << nameOf(winner) << std::endl;
    // Only paused jobs are left; the next job to call schedule() finds onProc null and takes the
    // processor directly.
    if (!winner) {
        criticalRunTime = 0;
        onProc = nullptr;
        chainLock.LockRelease();
        return;
    }

    // CRITICAL work that keeps the processor lets the rest of the system in for a tick.
    if (caller && caller->priority.load() == JobControlBlock::CRITICAL)
        criticalRunTime += static_cast<uint32_t>(getTimebase() - handOverStamp.load());
    bool breather = false;
    if (winner->priority.load() == JobControlBlock::CRITICAL) {
        // A total of 2 counts still passes; 3 brings the sleep and starts the count again.
        if (criticalRunTime > kCriticalRunLimit) {
            breather = true;
            criticalRunTime = 0;
        }
    } else {
        criticalRunTime = 0;
    }

    // Set before the lock goes, so that a job arriving during the delay or the hand-over sees the
    // processor taken and queues.
    onProc = winner;
    // Sleeping or blocking with chainLock held would stop every other job at its next scheduling
    // point.
    chainLock.LockRelease();
    // The winner has not been woken yet, so its work also waits for this tick.
    if (breather)
        taskDelay(1);
    if (winner == caller) {
        // No semaphore changes hands when the caller keeps the token; a zero delay just lets ready
        // tasks of the same priority run.
        taskDelay(0);
    } else {
        vxworks_unlock(&winner->wake);
        if (!caller)
            return;
        vxworks_lock(&caller->wake);
    }
    caller->sliceStart = getOnProcTime(0);
    handOverStamp = getTimebase();
}

// Works in two passes: the first gives each job the level of its class and finds the highest
// active class, the second lifts ordinary jobs beside an upper one. A shared hold is enough, since
// the list is only read and the job fields written are atomic.
void Sched::adjustOsPriority(JobControlBlock* subject)
{
    LockObject::SharedLockInstance hold(&chainLock);
    unsigned active = 0;
    int highest = -1;
    for (JobControlBlock* job : anchor) {
        const bool isActive = job->credits.load() != 0 || job->resuming.load();
        if (!isActive && job != subject)
            continue;
        const JobControlBlock::Priority pri = job->priority.load();
        if (isActive) {
            ++active;
            highest = std::max(highest, static_cast<int>(pri));
        }
        int mapped;
        const char* as;
        if (pri >= JobControlBlock::MINIMAL && pri <= JobControlBlock::NORMAL) {
            mapped = kNormalTaskPriority;
            as = " to NORMAL";
        } else if (pri == JobControlBlock::RELAYOUT || pri == JobControlBlock::ELEVATED) {
            mapped = kElevatedTaskPriority;
            as = " to ELEVATED";
        } else if (pri == JobControlBlock::CRITICAL) {
            mapped = kCriticalTaskPriority;
            as = " to CRITICAL";
        } else {
            if (tracing(schedTraceAllError))
                schedTraceAllError << "Sched::adjustOsPriority: UNKNOWN PRIORITY" << std::endl;
            reportUnaryAssertion(kSource, __LINE__, "adjustOsPriority", "false");
        }
        if (tracing(schedTraceVrbmFlow))
            schedTraceVrbmFlow << "Sched::adjustOsPriority: " << "setting " << job->name << as << std::endl;
        job->boosted = false;
        if (job->taskPriority.load() != mapped) {
            job->taskPriority = mapped;
            // A paused subject only has its level recorded; resume() applies it to the task.
            if (isActive)
                setTaskPriority(job->task, mapped);
        }
    }

    // Beside elevated work, ordinary jobs run at the elevated priority too, so
    // that the token they hold is not stuck behind it.
    if (highest > JobControlBlock::NORMAL && active > 1) {
        // Example: with an ELEVATED and a NORMAL job active, highest is 4 and active is 2, so the
        // NORMAL task goes from 123 to 120. The lift stops at 120 even beside a CRITICAL job at
        // 117.
        for (JobControlBlock* job : anchor) {
            const bool isActive = job->credits.load() != 0 || job->resuming.load();
            if (!isActive || job->priority.load() > JobControlBlock::NORMAL || job->boosted.load())
                continue;
            if (tracing(schedTraceVrbmFlow))
                schedTraceVrbmFlow << "Sched::adjustOsPriority: " << "boosting " << job->name << " to ELEVATED"
                                   << std::endl;
            job->boosted = true;
            job->taskPriority = kElevatedTaskPriority;
            setTaskPriority(job->task, kElevatedTaskPriority);
        }
    }
}

std::ostream& Sched::Dump(std::ostream& out, bool, bool)
{
    // A stream without a buffer serves only to hold the caller's format settings, put back at the
    // end.
    std::ios saved(nullptr);
    saved.copyfmt(out);
    out << "Thread name       base pri  current pri        external pri       run time  " << std::endl
        << std::string(76, '-') << std::endl;
    LockObject::ExclusiveLockInstance hold(&chainLock);
    if (anchor.empty())
        out << "NO BACKGROUND THREADS" << std::endl;
    for (JobControlBlock* job : anchor) {
        // Read once, so that the number and the label after it agree.
        const uint32_t credits = job->credits.load();
        out << std::left << std::setw(17) << job->name << std::right << ' ' << std::dec << std::setw(8)
            << job->weight.load() << "  " << std::setw(8) << credits;
        if (credits != 0)
            out << (job->boosted.load() ? " (BOOSTED) " : "           ");
        else
            out << (job->resuming.load() ? " (RESUME)  " : " (PAUSED)  ");
        int osPriority = job->taskPriority.load();
        taskPriorityGet(job->task, &osPriority);
        out << JobControlBlock::stringFromPri(job->priority.load()) << " (" << std::setw(3) << osPriority << ") ";
        if (job->runTime.count != 0)
            out << std::setw(10) << largestUnit(job->runTime.total);
        else
            out << "(no samples)";
        if (job == onProc)
            out << "  <== ON PROC";
        out << std::endl;
    }
    out.copyfmt(saved);
    return out;
}

void Sched::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    // Clearing writes the accumulators, so it keeps everybody else out.
    if (reset)
        chainLock.LockExclusive();
    else
        chainLock.LockShared();
    if (anchor.empty()) {
        out << "NO BACKGROUND THREADS" << std::endl;
    } else {
        out << std::endl << "Thread name\t performance counter info " << std::endl
            << std::string(60, '-') << ' ' << std::endl;
        for (JobControlBlock* job : anchor) {
            if (reset) {
                job->runTime.Clear();
            } else {
                out << job->name << '\t';
                job->runTime.Dump(out, !brief, 1);
            }
        }
    }
    chainLock.LockRelease();
}

void Sched::SchedDiags(std::ostream& out)
{
    out << "These are the diags for the background scheduler" << std::endl << std::endl;
    GetInstance()->Dump(out, true, false);
}
