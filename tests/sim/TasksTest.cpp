/*
 * Tests tasks that run as operating system threads: spawning, names, priorities, suspension,
 * deletion, hooks, the recursive lock and halting. A test usually spawns a task with a lambda that
 * reports through atomics or semaphores, then polls with eventually until the state it expects is
 * reached. Suspending, deleting or halting a running task takes effect when that task next makes a
 * call into the task layer, so the looping tasks here call taskDelay in each round. Lambdas often
 * capture locals by reference, which ties the life of those locals to the end of the task.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

namespace {

// Polls (in real time) until cond holds; false after about five seconds.
template <class F> bool eventually(F cond)
{
    // The condition is tested once more after the last sleep, so a change during that final
    // millisecond still counts.
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

std::atomic<intptr_t> gArgSum{0};

int sumArgs(_Vx_usr_arg_t a1, _Vx_usr_arg_t a2, _Vx_usr_arg_t a3, _Vx_usr_arg_t a4, _Vx_usr_arg_t a5,
            _Vx_usr_arg_t a6, _Vx_usr_arg_t a7, _Vx_usr_arg_t a8, _Vx_usr_arg_t a9, _Vx_usr_arg_t a10)
{
    // Place weights show which argument arrived where: 1 + 2*10 + 3*100 + 4*1000 = 4321, while
    // swapping the second and third would give 4231. The fourth to ninth are passed as 0, so a
    // stray value there changes the sum too.
    gArgSum = a1 + a2 * 10 + a3 * 100 + a4 + a5 + a6 + a7 + a8 + a9 + a10 * 1000;
    return 0;
}

}  // namespace

TEST(Tasks, SpawnPassesArgumentsAndRecordsAttributes)
{
    gArgSum = 0;
    TASK_ID id = taskSpawn("tArgs", 120, VX_FP_TASK, 131072, sumArgs, 1, 2, 3, 0, 0, 0, 0, 0, 0, 4);
    ASSERT_NE(id, ERROR);
    EXPECT_TRUE(eventually([] { return gArgSum.load() == 4321; }));
    EXPECT_TRUE(eventually([&] { return taskIdVerify(id) == ERROR; }));  // gone once its entry returned
}

TEST(Tasks, NamePriorityStackAndOptionsAreRecorded)
{
    // The task waits on this semaphore so that it is still alive while its attributes are read;
    // giving it lets the task end.
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    TASK_ID id = taskSpawnFunction("tRecorded", 117, VX_FP_TASK, 65536, [go] { semTake(go, WAIT_FOREVER); });
    ASSERT_NE(id, ERROR);
    EXPECT_STREQ(taskName(id), "tRecorded");
    EXPECT_EQ(taskNameToId("tRecorded"), id);
    int prio = -1;
    EXPECT_EQ(taskPriorityGet(id, &prio), OK);
    EXPECT_EQ(prio, 117);
    EXPECT_EQ(taskPrioritySet(id, 90), OK);
    EXPECT_EQ(taskPriorityGet(id, &prio), OK);
    EXPECT_EQ(prio, 90);
    // Priority 255 is accepted elsewhere in these tests, so 256 is the first value past the range.
    EXPECT_EQ(taskPrioritySet(id, 256), ERROR);
    EXPECT_EQ(errno, S_taskLib_ILLEGAL_PRIORITY);
    size_t stack = 0;
    EXPECT_EQ(taskStackSizeGet(id, &stack), OK);
    EXPECT_EQ(stack, 65536u);
    EXPECT_EQ(taskOptionsOf(id), VX_FP_TASK);
    TASK_ID ids[64];
    int n = taskIdListGet(ids, 64);
    // The count is limited to 64 so that the search stays inside the array even if more tasks are
    // reported.
    EXPECT_NE(std::find(ids, ids + std::min(n, 64), id), ids + std::min(n, 64));
    // The pointer is taken while the task lives and read again after its record is gone.
    const char* name = taskName(id);
    semGive(go);
    EXPECT_TRUE(eventually([&] { return taskIdVerify(id) == ERROR; }));
    semDelete(go);
    // The record is freed once the thread is gone; others take its memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // These names have nine characters, as tRecorded does, so a name stored in reused memory would
    // probably be overwritten by one of them.
    for (const char* other : {"tOverwrit", "tReplaced", "tSomebody"}) {
        TASK_ID o = taskSpawnFunction(other, 117, 0, 65536, [] {});
        EXPECT_TRUE(eventually([&] { return taskIdVerify(o) == ERROR; }));
    }
    EXPECT_STREQ(name, "tRecorded") << "a name stays readable after its task has ended";
}

// The OS thread carries the task's name, cut to what Linux keeps.
TEST(Tasks, ThreadIsNamedAfterItsTask)
{
    struct Case {
        const char* task;
        const char* thread;
    };
    // Linux keeps 15 characters and a terminator: the second name just fits, and the third loses
    // everything after its fifteenth character.
    for (const Case& c : {Case{"tShort", "tShort"}, Case{"tFifteenCharsXY", "tFifteenCharsXY"},
                          Case{"tMuchLongerThanFifteen", "tMuchLongerThan"}}) {
        std::mutex m;
        std::string seen;
        bool done = false;
        TASK_ID id = taskSpawnFunction(c.task, 120, 0, 65536, [&] {
            // Sixteen bytes is the smallest buffer that pthread_getname_np accepts on Linux.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard<std::mutex> g(m);
            seen = name;
            // The flag is set under the same mutex as the name, so a reader that sees it also sees
            // the finished name.
            done = true;
        });
        ASSERT_NE(id, ERROR);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(m);
            return done;
        }));
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(seen, c.thread) << c.task;
    }
}

TEST(Tasks, BadSpawnsFail)
{
    EXPECT_EQ(taskSpawn("tNull", 100, 0, 65536, nullptr), ERROR);
    EXPECT_EQ(taskSpawnFunction("tPrio", 300, 0, 65536, [] {}), ERROR);
    EXPECT_EQ(errno, S_taskLib_ILLEGAL_PRIORITY);
    EXPECT_EQ(taskName(0x7ffffff0), nullptr);
    EXPECT_EQ(taskIdVerify(0x7ffffff0), ERROR);
}

TEST(Tasks, CallingThreadIsAdoptedAsTask)
{
    // The test's own thread was not made by taskSpawn; its first call gives it an id, which later
    // calls must repeat.
    TASK_ID me = taskIdSelf();
    EXPECT_GT(me, 0);
    EXPECT_EQ(taskIdSelf(), me);
    EXPECT_EQ(taskIdVerify(me), OK);
    EXPECT_NE(taskName(0), nullptr);
    EXPECT_STREQ(taskName(0), taskName(me));
}

TEST(Tasks, IdlePriorityRunsInIdleClass)
{
    // The value -1 is no scheduling policy, so it marks that the task has not reported yet.
    std::atomic<int> policy{-1};
    TASK_ID id = taskSpawnFunction("tIdle", 255, 0, 65536, [&] {
        sched_param sp;
        int pol;
        pthread_getschedparam(pthread_self(), &pol, &sp);
        policy = pol;
    });
    ASSERT_NE(id, ERROR);
    EXPECT_TRUE(eventually([&] { return policy.load() != -1; }));
    EXPECT_EQ(policy.load(), SCHED_IDLE);
}

TEST(Tasks, ResumeBeforeSuspendIsNotLost)
{
    SEM_ID ready = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID resumed = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    TASK_ID id = taskSpawnFunction("tSticky", 100, 0, 65536, [&] {
        semGive(ready);
        semTake(go, WAIT_FOREVER);  // the resume arrives while we are here
        taskSuspend(0);             // so this must return at once
        semGive(resumed);
    });
    // The order is forced: the task is known to be running, the resume is given, and only then may
    // it go on to taskSuspend. If the resume were forgotten, the task would stay suspended.
    ASSERT_EQ(semTake(ready, WAIT_FOREVER), OK);
    EXPECT_EQ(taskResume(id), OK);
    semGive(go);
    // The timeout of 300 ticks is five seconds at 60 ticks a second, so a lost resume fails the
    // test and does not hang it.
    EXPECT_EQ(semTake(resumed, 5 * 60), OK);
    // The task must be gone before its semaphores are deleted.
    EXPECT_TRUE(eventually([&] { return taskIdVerify(id) == ERROR; }));
    semDelete(ready);
    semDelete(resumed);
    semDelete(go);
}

TEST(Tasks, SelfSuspendBlocksUntilResumed)
{
    std::atomic<bool> after{false};
    TASK_ID id = taskSpawnFunction("tSusp", 100, 0, 65536, [&] {
        taskSuspend(0);
        after = true;
    });
    ASSERT_TRUE(eventually([&] { return taskIsSuspended(id) == TRUE; }));
    // The pause gives a suspend that returned too early time to set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(after.load());
    EXPECT_EQ(taskResume(id), OK);
    EXPECT_TRUE(eventually([&] { return after.load(); }));
}

TEST(Tasks, SuspendingAnotherTaskParksItAtItsNextCall)
{
    std::atomic<int> loops{0};
    std::atomic<bool> stop{false};
    TASK_ID id = taskSpawnFunction("tLoop", 100, 0, 65536, [&] {
        while (!stop) {
            taskDelay(0);
            ++loops;
        }
    });
    ASSERT_TRUE(eventually([&] { return loops.load() > 0; }));
    ASSERT_EQ(taskSuspend(id), OK);
    ASSERT_TRUE(eventually([&] { return taskIsSuspended(id) == TRUE; }));
    int frozen = loops.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // One more round is allowed, since a task marked as suspended between two calls can still
    // count once before it parks.
    EXPECT_LE(loops.load(), frozen + 1);
    EXPECT_EQ(taskResume(id), OK);
    // Going past frozen + 1 proves a real resume, because the allowed extra round alone cannot
    // reach it.
    EXPECT_TRUE(eventually([&] { return loops.load() > frozen + 1; }));
    // The stop flag comes after the resume, as a parked task does not get round to reading it.
    stop = true;
    EXPECT_TRUE(eventually([&] { return taskIdVerify(id) == ERROR; }));
}

TEST(Tasks, DelayOfTicksElapses)
{
    uint64_t t0 = tick64Get();
    EXPECT_EQ(taskDelay(6), OK);
    EXPECT_GE(tick64Get() - t0, 6u);
    EXPECT_EQ(taskDelay(0), OK);  // a yield
}

namespace {
// Hooks can run in different tasks, so this mutex guards both sets below.
std::mutex gHookMutex;
std::set<TASK_ID> gCreated, gDeleted;
int recordCreate(TASK_ID id)
{
    std::lock_guard<std::mutex> g(gHookMutex);
    gCreated.insert(id);
    return 0;
}
int recordDelete(TASK_ID id)
{
    std::lock_guard<std::mutex> g(gHookMutex);
    gDeleted.insert(id);
    return 0;
}
bool hooksSaw(std::set<TASK_ID>& s, TASK_ID id)
{
    std::lock_guard<std::mutex> g(gHookMutex);
    return s.count(id) > 0;
}
}  // namespace

TEST(Tasks, HooksSeeCreationAndBothKindsOfEnd)
{
    ASSERT_EQ(taskCreateHookAdd(recordCreate), OK);
    ASSERT_EQ(taskDeleteHookAdd(recordDelete), OK);
    TASK_ID ended = taskSpawnFunction("tEnds", 100, 0, 65536, [] {});
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    TASK_ID blocked = taskSpawnFunction("tBlocked", 100, 0, 65536, [never] { semTake(never, WAIT_FOREVER); });
    EXPECT_TRUE(eventually([&] { return hooksSaw(gCreated, ended) && hooksSaw(gCreated, blocked); }));
    EXPECT_TRUE(eventually([&] { return hooksSaw(gDeleted, ended); }));
    // The delete must meet a task that is already waiting on the semaphore, which is the second
    // kind of end being tested.
    ASSERT_TRUE(eventually([&] { return taskIsPended(blocked) == TRUE; }));
    EXPECT_FALSE(hooksSaw(gDeleted, blocked));
    EXPECT_EQ(taskDelete(blocked), OK);
    EXPECT_TRUE(hooksSaw(gDeleted, blocked));  // at once, in the deleting task
    EXPECT_EQ(taskIdVerify(blocked), ERROR);
    EXPECT_EQ(taskDelete(blocked), ERROR);
    SEM_INFO info;
    // The deleted thread leaves the semaphore's queue in its own time, so the test waits for zero
    // waiters before deleting the semaphore.
    ASSERT_TRUE(eventually([&] { return semInfoGet(never, &info) == OK && info.numTasks == 0; }));
    EXPECT_EQ(semDelete(never), OK);
    EXPECT_EQ(taskCreateHookDelete(recordCreate), OK);
    EXPECT_EQ(taskDeleteHookDelete(recordDelete), OK);
    // Removing the hook a second time fails because it is no longer registered.
    EXPECT_EQ(taskDeleteHookDelete(recordDelete), ERROR);
}

TEST(Tasks, DeletedRunningTaskStopsAtItsNextBlockingCall)
{
    std::atomic<int> loops{0};
    TASK_ID id = taskSpawnFunction("tDelLoop", 100, 0, 65536, [&] {
        for (;;) {
            taskDelay(1);
            ++loops;
        }
    });
    ASSERT_TRUE(eventually([&] { return loops.load() > 0; }));
    EXPECT_EQ(taskDelete(id), OK);
    // The first pause lets the task reach its next taskDelay and stop there; equal counts across
    // the second pause show that it has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int after = loops.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(loops.load(), after);
}

TEST(Tasks, RtpLockIsRecursiveAndExcludesOthers)
{
    std::atomic<bool> inside{false};
    // Each lock needs its own unlock: after two locks, the first unlock leaves the lock held, the
    // second frees it for the other task, and a third fails.
    ASSERT_EQ(taskRtpLock(), OK);
    ASSERT_EQ(taskRtpLock(), OK);
    TASK_ID id = taskSpawnFunction("tRtp", 100, 0, 65536, [&] {
        taskRtpLock();
        inside = true;
        taskRtpUnlock();
    });
    ASSERT_NE(id, ERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(inside.load());
    EXPECT_EQ(taskRtpUnlock(), OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(inside.load());  // still held once
    EXPECT_EQ(taskRtpUnlock(), OK);
    EXPECT_TRUE(eventually([&] { return inside.load(); }));
    EXPECT_EQ(taskRtpUnlock(), ERROR);  // not held
}

TEST(Tasks, HaltParksEveryOtherTaskButTheCaller)
{
    std::atomic<int> loops{0};
    std::atomic<bool> stop{false};
    TASK_ID id = taskSpawnFunction("tHalted", 100, 0, 65536, [&] {
        while (!stop) {
            tickGet();
            ++loops;
            taskDelay(0);
        }
    });
    ASSERT_TRUE(eventually([&] { return loops.load() > 0; }));
    taskHaltOthers();
    EXPECT_TRUE(taskHaltActive());
    ASSERT_TRUE(eventually([&] { return taskIsSuspended(id) == TRUE; }));
    int frozen = loops.load();
    // The halting task can still use the delay call, the same call at which the other task is
    // parked.
    EXPECT_EQ(taskDelay(2), OK);  // the halting task runs on
    EXPECT_LE(loops.load(), frozen + 1);
    // Halted tasks have to be released before stop is set, or the loop could not see the flag and
    // end.
    simUnhaltTasks();
    EXPECT_TRUE(eventually([&] { return loops.load() > frozen + 1; }));
    stop = true;
    EXPECT_TRUE(eventually([&] { return taskIdVerify(id) == ERROR; }));
}
