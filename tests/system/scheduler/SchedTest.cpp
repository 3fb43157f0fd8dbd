/*
 * Tests the job scheduler by running jobs as tasks on the simulated platform and checking who
 * holds its one processor, with what credits and task priority. A JobControlBlock registers itself
 * in its constructor and leaves the list in its destructor, so scope decides when a job exists.
 * JobThread runs a job body in a task of its own, and Signal objects fix the order of steps
 * between those tasks and the test thread. The jobs meet in one Sched singleton, so the fixture
 * checks after its tests that nothing is still registered there.
 */
#include "system/scheduler/Sched.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/SimControl.h"
#include "support/SimRoot.h"
#include "util/DiagnosticHandler.h"

namespace {

using Pri = JobControlBlock::Priority;

// A hang guard, not a measure: no test here waits this long unless it is broken.
constexpr int kGuardTicks = 60 * 60 * 30;

// A binary semaphore for the tests' own hand-offs between threads.
class Signal
{
public:
    // Created empty, so wait() blocks until give() has been called. A give() that comes first is
    // kept, but two gives before a wait count as one, so separate hand-offs need separate Signals.
    Signal() : m_sem(semBCreate(SEM_Q_FIFO, SEM_EMPTY)) {}
    ~Signal() { semDelete(m_sem); }
    void give() { semGive(m_sem); }
    // False means the guard time ran out, which lets a caller end the test with ASSERT_TRUE
    // instead of hanging.
    bool wait() { return semTake(m_sem, kGuardTicks) == OK; }

private:
    SEM_ID m_sem;
};

// A task that runs body and says when it has ended.
class JobThread
{
public:
    explicit JobThread(const char* name, std::function<void()> body)
    {
        // The task gets its own copy of body but only a pointer to this object, so the JobThread
        // has to stay alive until join() has returned. m_done is built before this line runs and
        // is ready even if the task ends before the constructor does.
        m_id = taskSpawnFunction(name, 100, VX_FP_TASK, 65536, [this, body] {
            // A JobControlBlock local to body is destroyed before m_done is given, so once join()
            // returns the job is also out of the scheduler's list.
            body();
            m_done.give();
        });
    }
    TASK_ID id() const { return m_id; }
    bool join() { return m_done.wait(); }

private:
    Signal m_done;
    TASK_ID m_id;
};

size_t registeredJobs()
{
    Sched* s = Sched::GetInstance();
    // Other tasks add and remove jobs meanwhile; the shared lock keeps the list still while its
    // size is read.
    LockObject::SharedLockInstance hold(&s->chainLock);
    return s->anchor.size();
}

// Waits (ticks at a time) until n jobs are registered.
bool waitForJobs(size_t n)
{
    for (int i = 0; i < kGuardTicks; ++i) {
        if (registeredJobs() == n)
            return true;
        // Sleeping a tick between two looks lets the task that is still registering get on.
        taskDelay(1);
    }
    return false;
}

std::string dumpText()
{
    std::ostringstream out;
    Sched::GetInstance()->Dump(out, false, false);
    return out.str();
}

// The dump's line of the job with this name.
std::string dumpLineOf(const std::string& name)
{
    // The blank added to the name makes the match cover the whole word: "Boost" would not find the
    // line of "BoostNormal".
    std::istringstream in(dumpText());
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + " ") == 0)
            return line;
    return "";
}

int taskPriorityOf(TASK_ID t)
{
    // A lookup that leaves p alone yields -1, which is none of the expected priorities. Passing 0
    // as the task asks VxWorks about the calling task, and a lower number there means a more
    // urgent task.
    int p = -1;
    taskPriorityGet(t, &p);
    return p;
}

// Every test leaves the scheduler as it found it: empty, nobody on the processor.
class SchedTest : public testsupport::SimRootTest
{
protected:
    SimOptions options() const override
    {
        SimOptions o;
        o.clockSpeed = 50;  // CRITICAL turns sleep whole ticks
        return o;
    }
    void TearDown() override
    {
        // GoogleTest calls this after the test body has returned, when its local JobControlBlocks
        // are already destroyed, so a count above 0 means a job was not taken out of the list.
        EXPECT_EQ(registeredJobs(), 0u);
        EXPECT_EQ(Sched::GetInstance()->whoOnProc(), nullptr);
        SimRootTest::TearDown();
    }
};

// A job that yields starts again at 1 plus its weight, while a waiting one keeps adding its
// weight. After JobB's first yield it holds 1012 and JobA 1012 + 1011 = 2023, so the turn goes
// back to JobA. The log must therefore be "AB" twenty times.
TEST_F(SchedTest, FirstJobTakesTheProcessorAndTwoNormalJobsAlternate)
{
    constexpr int kTurns = 20;
    std::string log;  // written only by the holder of the processor
    std::atomic<bool> firstHeldAtOnce{false};
    Signal aRegistered;

    JobThread a("tJobA", [&] {
        JobControlBlock job(JobControlBlock::NORMAL, "JobA");
        // Read straight after the constructor with no other job registered, so it shows that
        // registration alone gives a lone job the processor.
        firstHeldAtOnce = Sched::GetInstance()->whoOnProc() == &job;
        aRegistered.give();
        // The second job is registered (and waiting) before the first gives a turn away.
        waitForJobs(2);
        for (int i = 0; i < kTurns; ++i) {
            log += 'A';
            job.schedule();
        }
    });
    // Starting JobB only now settles which job is first; with both tasks started together the log
    // could begin with B.
    ASSERT_TRUE(aRegistered.wait());
    JobThread b("tJobB", [&] {
        // The constructor comes back only when this job has been given the processor, so the write
        // to log below cannot collide with JobA's.
        JobControlBlock job(JobControlBlock::NORMAL, "JobB");
        for (int i = 0; i < kTurns; ++i) {
            log += 'B';
            job.schedule();
        }
    });
    ASSERT_TRUE(a.join());
    ASSERT_TRUE(b.join());

    EXPECT_TRUE(firstHeldAtOnce);
    std::string expected;
    for (int i = 0; i < kTurns; ++i)
        expected += "AB";
    EXPECT_EQ(log, expected);
}

// A MINIMAL job gains 1 a decision, a NORMAL one that just yielded holds 1 + 1011:
// the MINIMAL job ties after 1011 decisions and, being newer, wins the tie.
TEST_F(SchedTest, NormalAgainstMinimalRunsInTheRatioOfTheirWeights)
{
    constexpr int kMinimalTurns = 4;
    std::vector<char> log;  // written only by the holder of the processor
    std::atomic<bool> stop{false};
    Signal nRegistered;

    JobThread n("tJobN", [&] {
        JobControlBlock job(JobControlBlock::NORMAL, "Normal");
        nRegistered.give();
        waitForJobs(2);
        while (!stop) {
            log.push_back('N');
            job.schedule();
        }
    });
    ASSERT_TRUE(nRegistered.wait());
    JobThread m("tJobM", [&] {
        JobControlBlock job(JobControlBlock::MINIMAL, "Minimal");
        // The loop is left before a fourth schedule(), so this job still holds the processor when
        // it sets stop. The NORMAL job then wakes to find stop true and logs nothing after the
        // last M.
        for (int i = 0;; ++i) {
            log.push_back('M');
            if (i + 1 == kMinimalTurns)
                break;
            job.schedule();
        }
        stop = true;  // the NORMAL job sees it when our removal hands it the processor
    });
    ASSERT_TRUE(n.join());
    ASSERT_TRUE(m.join());

    // Registration's 10000 credits give the new MINIMAL job the first turn away.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], 'N');
    EXPECT_EQ(log[1], 'M');
    std::vector<int> normalRuns;  // NORMAL turns between two MINIMAL ones
    int run = 0;
    // Counting starts behind the opening N and M, and a run is stored when the next M closes it,
    // so 4 MINIMAL turns give 3 runs.
    for (size_t i = 2; i < log.size(); ++i) {
        if (log[i] == 'M') {
            normalRuns.push_back(run);
            run = 0;
        } else {
            ++run;
        }
    }
    // The first of the 1011 decisions is the MINIMAL job's own yield, which lifts it from 1 to 2.
    // The other 1010 each end a NORMAL turn, and the last of them brings it to 1012, level with
    // the NORMAL job.
    EXPECT_EQ(normalRuns, std::vector<int>(kMinimalTurns - 1, 1010));
}

// Uses the test thread itself as the job's task. Pausing the sole job empties the processor and
// moves the task from 123 to 120; resume() finds the processor free, so it returns with the job
// holding it and back at 123.
TEST_F(SchedTest, WithEveryJobPausedNobodyHoldsTheProcessorAndResumeTakesIt)
{
    Sched* sched = Sched::GetInstance();
    JobControlBlock job(JobControlBlock::NORMAL, "Pauser");
    EXPECT_EQ(sched->whoOnProc(), &job);
    job.pause();
    EXPECT_EQ(sched->whoOnProc(), nullptr);
    // A pause drops the credits the job had, including the 10000 from registration, so after
    // resume() it stands at 1.
    EXPECT_EQ(job.credits.load(), 0u);
    EXPECT_EQ(taskPriorityOf(0), 120);
    EXPECT_NE(dumpLineOf("Pauser").find(" (PAUSED)  "), std::string::npos) << dumpText();
    job.resume();
    EXPECT_EQ(sched->whoOnProc(), &job);
    EXPECT_EQ(job.credits.load(), 1u);
    EXPECT_FALSE(job.resuming.load());
    EXPECT_EQ(taskPriorityOf(0), 123);
}

// The NORMAL job holds the processor while a RELAYOUT job waits behind it, which lifts the holder
// from 123 to 120. The boost must end when the RELAYOUT job pauses, although that job stays
// registered.
TEST_F(SchedTest, OrdinaryJobIsBoostedBesideRelayoutAndReturnsWhenItPauses)
{
    Signal nRegistered, nGo, nBack, nFinish, rRunning, rGo, rEnd;
    std::atomic<TASK_ID> nTask{0};

    JobThread n("tBoostN", [&] {
        JobControlBlock job(JobControlBlock::NORMAL, "BoostNormal");
        // Stored before nRegistered is given, so the test thread reads a valid id once its wait
        // returns.
        nTask = taskIdSelf();
        nRegistered.give();
        nGo.wait();
        job.schedule();  // to the relayout job, until it pauses
        nBack.give();
        nFinish.wait();
    });
    ASSERT_TRUE(nRegistered.wait());
    EXPECT_EQ(taskPriorityOf(nTask), 123);

    JobThread r("tBoostR", [&] {
        JobControlBlock job(JobControlBlock::RELAYOUT, "BoostRelayout");
        rRunning.give();
        rGo.wait();
        job.pause();
        rEnd.wait();
        job.resume();  // nobody holds the processor by then
    });
    // The newcomer's constructor is still waiting for the processor, so rRunning cannot arrive
    // before nGo lets the NORMAL job yield. Counting registrations is the way to see it at this
    // point.
    ASSERT_TRUE(waitForJobs(2));
    // The newcomer's registration adjusts the others once it is in the list.
    for (int i = 0; i < kGuardTicks && taskPriorityOf(nTask) != 120; ++i)
        taskDelay(1);
    EXPECT_EQ(taskPriorityOf(nTask), 120);
    EXPECT_NE(dumpLineOf("BoostNormal").find(" (BOOSTED) "), std::string::npos) << dumpText();

    nGo.give();
    ASSERT_TRUE(rRunning.wait());
    EXPECT_EQ(taskPriorityOf(r.id()), 120);
    rGo.give();
    ASSERT_TRUE(nBack.wait());
    EXPECT_EQ(taskPriorityOf(nTask), 123);
    EXPECT_EQ(dumpLineOf("BoostNormal").find("BOOSTED"), std::string::npos) << dumpText();
    EXPECT_NE(dumpLineOf("BoostRelayout").find(" (PAUSED)  "), std::string::npos) << dumpText();

    // The NORMAL job has to be gone before rEnd is given. Its removal leaves just a paused job and
    // so an empty processor, which resume() can take at once.
    nFinish.give();
    ASSERT_TRUE(n.join());
    EXPECT_EQ(Sched::GetInstance()->whoOnProc(), nullptr);
    rEnd.give();
    ASSERT_TRUE(r.join());
}

// With no other job registered, schedule() picks the caller again. A CRITICAL job must then still
// sleep, so the tick counter has to move by at least 1 in each turn.
TEST_F(SchedTest, CriticalJobThatYieldsToItselfSleepsATick)
{
    JobControlBlock job(JobControlBlock::CRITICAL, "Critical");
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = tick64Get();
        job.schedule();
        EXPECT_GE(tick64Get() - before, 1u) << "turn " << i;
        EXPECT_EQ(Sched::GetInstance()->whoOnProc(), &job);
    }
}

TEST_F(SchedTest, SetPriChangesClassWeightAndTaskPriorityButNotCredits)
{
    JobControlBlock job(JobControlBlock::NORMAL, "Changer");
    // One yield replaces the registration credits by 1 + 1011 = 1012, the value that has to
    // survive the priority changes below.
    job.schedule();
    const uint32_t credits = job.credits.load();

    // Setting the priority a job already has changes nothing but warns on standard output, so the
    // capture is wrapped around this one call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(job.setPri(JobControlBlock::NORMAL), JobControlBlock::NORMAL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "JobControlBlock::setPri: WARNING: Changer old pri == new pri 2"),
              std::string::npos);

    // The rows form a chain: each previous is the row before it, starting from NORMAL, so a row
    // cannot be moved or inserted alone. RELAYOUT and REDUCED share the weight 511 but differ in
    // task priority, 120 against 123.
    struct Case {
        Pri to;
        Pri previous;
        uint32_t weight;
        int taskPriority;
    } cases[] = {
        {JobControlBlock::ELEVATED, JobControlBlock::NORMAL, 1511, 120},
        {JobControlBlock::CRITICAL, JobControlBlock::ELEVATED, 2011, 117},
        {JobControlBlock::RELAYOUT, JobControlBlock::CRITICAL, 511, 120},
        {JobControlBlock::MINIMAL, JobControlBlock::RELAYOUT, 1, 123},
        {JobControlBlock::REDUCED, JobControlBlock::MINIMAL, 511, 123},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(job.setPri(c.to), c.previous);
        EXPECT_EQ(job.priority.load(), c.to);
        EXPECT_EQ(job.weight.load(), c.weight);
        EXPECT_EQ(job.credits.load(), credits);
        EXPECT_EQ(taskPriorityOf(0), c.taskPriority) << JobControlBlock::stringFromPri(c.to);
    }
}

// A priority is accepted as its full upper-case name or its three-letter lower-case short form.
// Other spellings, such as "Normal", "no" or a name with a trailing blank, give NO_PRIORITY.
TEST(SchedNames, WordsAndTextsOfThePriorities)
{
    struct Case {
        const char* word;
        Pri pri;
    } words[] = {
        {"MINIMAL", JobControlBlock::MINIMAL},   {"min", JobControlBlock::MINIMAL},
        {"REDUCED", JobControlBlock::REDUCED},   {"red", JobControlBlock::REDUCED},
        {"NORMAL", JobControlBlock::NORMAL},     {"nor", JobControlBlock::NORMAL},
        {"RELAYOUT", JobControlBlock::RELAYOUT}, {"rel", JobControlBlock::RELAYOUT},
        {"ELEVATED", JobControlBlock::ELEVATED}, {"ele", JobControlBlock::ELEVATED},
        {"CRITICAL", JobControlBlock::CRITICAL}, {"cri", JobControlBlock::CRITICAL},
        {"Normal", JobControlBlock::NO_PRIORITY}, {"no", JobControlBlock::NO_PRIORITY},
        {"", JobControlBlock::NO_PRIORITY},      {"normal ", JobControlBlock::NO_PRIORITY},
    };
    for (const Case& c : words)
        EXPECT_EQ(JobControlBlock::priFromString(c.word), c.pri) << '"' << c.word << '"';

    // The texts are padded to eight characters, which keeps the dump's columns in line.
    struct Text {
        Pri pri;
        const char* text;
        uint32_t weight;
    } texts[] = {
        {JobControlBlock::MINIMAL, "MINIMAL ", 1},     {JobControlBlock::REDUCED, "REDUCED ", 511},
        {JobControlBlock::NORMAL, "NORMAL  ", 1011},   {JobControlBlock::RELAYOUT, "RELAYOUT", 511},
        {JobControlBlock::ELEVATED, "ELEVATED", 1511}, {JobControlBlock::CRITICAL, "CRITICAL", 2011},
    };
    for (const Text& t : texts) {
        EXPECT_EQ(JobControlBlock::stringFromPri(t.pri), t.text);
        EXPECT_EQ(Sched::GetInstance()->mapExternalPri(t.pri), t.weight);
    }
    EXPECT_EQ(JobControlBlock::stringFromPri(JobControlBlock::NO_PRIORITY), "UNKNOWN EXTERNAL PRIORITY ON THREAD!");
}

TEST_F(SchedTest, DumpPerfInfoAndDiagnosticsShowTheJobs)
{
    const std::string header = "Thread name       base pri  current pri        external pri       run time  \n" +
                               std::string(76, '-') + "\n";
    EXPECT_EQ(dumpText(), header + "NO BACKGROUND THREADS\n");
    std::ostringstream none;
    Sched::GetInstance()->PerfInfo(none, true, false);
    EXPECT_EQ(none.str(), "NO BACKGROUND THREADS\n");

    {
        // Lives in an inner block so that the checks above see an empty scheduler and the job is
        // unregistered at the closing brace.
        JobControlBlock job(JobControlBlock::NORMAL, "DumpJob");
        EXPECT_EQ(dumpText(), header + "DumpJob               1011     10000           NORMAL   (123) (no samples)"
                                       "  <== ON PROC\n");
        job.schedule();  // one slice on the books, credits 1 + 1011
        const std::string line = dumpLineOf("DumpJob");
        // The first 55 characters hold the name, weight, credits and priority text, which are
        // known in advance. The measured run time follows them and differs between runs, so it is
        // checked by pattern only.
        EXPECT_EQ(line.substr(0, 55), "DumpJob               1011      1012           NORMAL  ");
        EXPECT_EQ(line.find("(no samples)"), std::string::npos) << line;
        EXPECT_NE(line.find("us  <== ON PROC"), std::string::npos) << line;  // a slice of microseconds

        std::ostringstream perf;
        Sched::GetInstance()->PerfInfo(perf, true, false);
        // rfind() with position 0 can match only at the start, so a result of 0 means the output
        // begins with this text.
        EXPECT_EQ(perf.str().rfind("\nThread name\t performance counter info \n" + std::string(60, '-') + " \n"
                                   "DumpJob\t", 0),
                  0u)
            << perf.str();
        std::ostringstream reset;
        // The last argument clears the samples after a report, so the dump goes back to "(no
        // samples)".
        Sched::GetInstance()->PerfInfo(reset, true, true);
        EXPECT_EQ(job.runTime.count, 0u);
        EXPECT_NE(dumpLineOf("DumpJob").find("(no samples)"), std::string::npos);

        std::ostringstream diags;
        DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(diags, "Sched");
        EXPECT_NE(diags.str().find("These are the diags for the background scheduler\n\n" + header), std::string::npos)
            << diags.str();
    }
}

// A job that does not hold the processor cannot give it up: a fatal report.
TEST(SchedDeath, PausingWithoutTheProcessorIsFatal)
{
    // The "threadsafe" style starts the test binary afresh for the child instead of just forking a
    // process that may have other threads. In the child the first pause() succeeds and empties the
    // processor, so the second finds nobody on it and ends the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testsupport::removeTree(testsupport::processRoot());  // the report ends this copy early
            dup2(2, 1);  // the report goes to the standard output
            JobControlBlock job(JobControlBlock::NORMAL, "PausedTwice");
            job.pause();
            job.pause();
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "JCB::pause: this = PausedTwice on proc = NULL(.|\n)*"
                                                      "sched\\.whoOnProc \\(\\)");
}

} // namespace
