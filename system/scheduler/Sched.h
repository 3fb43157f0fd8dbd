#ifndef OVU_SYSTEM_SCHEDULER_SCHED_H
#define OVU_SYSTEM_SCHEDULER_SCHED_H

// The background-job scheduler. Background threads that compete with host I/O
// each hold a JobControlBlock; the scheduler hands one token, the processor,
// from job to job, so that exactly one of them does background work at a time
// while every other waits on its own semaphore. Who gets the token next is
// decided by weighted credits, so a job's share of turns follows its class.
//
// A job thread: construct the block (returns holding the processor); then, in
// its loop, pause(), wait for work, resume(), and do the work, calling
// schedule() between units of it; the destructor runs when the loop ends,
// with the processor held.

#include <atomic>
#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include "sim/platform.h"
#include "util/LockObject.h"
#include "util/Statistics.h"

class JobControlBlock
{
public:
    enum Priority
    {
        MINIMAL = 0,
        REDUCED = 1,
        NORMAL = 2,
        RELAYOUT = 3,  // weighs as REDUCED, runs at the elevated task priority
        ELEVATED = 4,
        CRITICAL = 5,
        NO_PRIORITY = 6  // what an unknown word names
    };

    // Registers with the scheduler; returns once this job holds the processor.
    JobControlBlock(Priority pri, std::string name);
    // Leaves the scheduler; the job must hold the processor.
    virtual ~JobControlBlock();

    JobControlBlock(const JobControlBlock&) = delete;
    JobControlBlock& operator=(const JobControlBlock&) = delete;

    // A safe point: another job may run now; returns holding the processor.
    void schedule();
    // Gives the processor up while the thread waits for outside work (its task
    // then runs at priority 120). The job must hold the processor.
    void pause();
    // Asks for the processor again; returns holding it.
    void resume();
    // From any task; returns the previous priority.
    Priority setPri(Priority pri);

    // The accepted words are exact: "MINIMAL" or "min", "REDUCED" or "red" and
    // so on; anything else gives NO_PRIORITY.
    static Priority priFromString(const std::string& s);
    static std::string stringFromPri(Priority p);

    // Single words, read by the scheduler beside the job's own task and the
    // tasks that change its priority.
    std::string name;
    std::atomic<uint32_t> weight{0};       // of its priority ("base pri")
    std::atomic<uint32_t> credits{0};      // "current pri"; 0 while paused
    std::atomic<bool> boosted{false};      // raised to 120 beside an elevated job
    std::atomic<bool> resuming{false};     // inside resume()
    std::atomic<int> taskPriority{0};      // the platform priority the scheduler wants
    std::atomic<Priority> priority;
    SEM_ID wake = nullptr;                 // the job waits here for the processor
    TASK_ID task;                          // the task that constructed the block
    // Processor time of each slice, in microseconds. Changed and read under the chain lock.
    PerfAccumulator runTime;
    PerfAccumulator* pRunTime;
    uint64_t sliceStart = 0;               // on-processor time of the task at the slice's start; own task only
};

class Sched
{
public:
    static Sched* GetInstance();
    virtual ~Sched();

    Sched(const Sched&) = delete;
    Sched& operator=(const Sched&) = delete;

    void insert(JobControlBlock* job);
    void remove(JobControlBlock* job);
    // caller null: hand the processor on without waiting for it again.
    void schedule(JobControlBlock* caller);
    void adjustOsPriority(JobControlBlock* subject);
    uint32_t mapExternalPri(JobControlBlock::Priority p);
    JobControlBlock* whoOnProc();

    // Holding chainLock exclusively stops every job at its next scheduling
    // point; this releases such a hold, which the calling task must own.
    void resumeAllScheduling();

    // Console views. Dump's flags have no effect.
    std::ostream& Dump(std::ostream& out, bool verbose = false, bool brief = false);
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    // The "Sched" diagnostic handler.
    static void SchedDiags(std::ostream& out);

    JobControlBlock* onProc = nullptr;          // guarded by chainLock
    std::list<JobControlBlock*> anchor;         // registered jobs, newest first; guarded by chainLock
    LockObject chainLock;                       // "lSchedChainList"
    uint32_t criticalRunTime = 0;               // time-base counts CRITICAL jobs held the processor; chainLock
    std::atomic<uint64_t> handOverStamp{0};     // time base when the processor last changed hands or was kept

    // Adds the job's slice, from its slice start to now, to its run time. Called
    // on the job's own task with chainLock held exclusively.
    void recordSliceOf(JobControlBlock* job);

private:
    Sched();
};

#endif
