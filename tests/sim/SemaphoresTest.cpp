/*
 * Tests the simulation's VxWorks-style semaphores: binary, counting, mutex and named, covering
 * their error codes, timeouts, wake-up order and deletion. Blocking cases spawn real tasks that
 * report through atomics or a second semaphore. Before a test gives, flushes or deletes, it polls
 * with eventually() and blockedOn() until the expected number of tasks is pending, because
 * otherwise the call could run before the take it is meant to release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sim/SimControl.h"
#include "sim/platform.h"

namespace {

// Polls about once a millisecond of host time, for at least 5 seconds, and tests once more after
// the last sleep. The condition is evaluated many times, so it must have no side effects. The
// simulated clock speed does not alter this wait.
template <class F> bool eventually(F cond)
{
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Returns -1 when the query fails, which matches no expected count, so a bad semaphore cannot pass
// for one without waiters.
int blockedOn(SEM_ID s)
{
    SEM_INFO info;
    return semInfoGet(s, &info) == OK ? info.numTasks : -1;
}

}  // namespace

TEST(Semaphores, NoWaitTakeOfEachKind)
{
    // The semaphores are created while the table is initialised, and each is deleted at the end of
    // its own round. For "counting 3", three takes succeed, the fourth fails, and one give then
    // allows exactly one more take.
    struct Case {
        const char* what;
        SEM_ID sem;
        int takesBeforeEmpty;
    } cases[] = {
        {"full binary", semBCreate(SEM_Q_FIFO, SEM_FULL), 1},
        {"empty binary", semBCreate(SEM_Q_PRIORITY, SEM_EMPTY), 0},
        {"counting 3", semCCreate(SEM_Q_FIFO, 3), 3},
        {"counting 0", semCCreate(SEM_Q_FIFO, 0), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.sem, nullptr);
        for (int i = 0; i < c.takesBeforeEmpty; ++i) EXPECT_EQ(semTake(c.sem, NO_WAIT), OK);
        EXPECT_EQ(semTake(c.sem, NO_WAIT), ERROR);
        // With NO_WAIT an empty semaphore reports "unavailable"; the timeout error is for takes
        // that actually waited.
        EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
        EXPECT_EQ(semGive(c.sem), OK);
        EXPECT_EQ(semTake(c.sem, NO_WAIT), OK);
        EXPECT_EQ(semDelete(c.sem), OK);
    }
}

TEST(Semaphores, BadArgumentsAreRefused)
{
    EXPECT_EQ(semBCreate(SEM_Q_FIFO, static_cast<SEM_B_STATE>(7)), nullptr);
    EXPECT_EQ(semCCreate(SEM_Q_FIFO, -1), nullptr);
    EXPECT_EQ(semTake(nullptr, NO_WAIT), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
    EXPECT_EQ(semGive(nullptr), ERROR);
    EXPECT_EQ(semDelete(nullptr), ERROR);
}

TEST(Semaphores, TimeoutInTicksElapses)
{
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // Read before the take, so the measured span covers the whole wait and cannot come out short.
    uint64_t t0 = tick64Get();
    EXPECT_EQ(semTake(s, 6), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
    EXPECT_GE(tick64Get() - t0, 6u);
    // A waiter that timed out must also have left the pend queue.
    EXPECT_EQ(blockedOn(s), 0);
    semDelete(s);
}

TEST(Semaphores, SpedUpClockShortensTimeouts)
{
    simSetClockSpeed(600.0);  // 600 ticks (10 s of firmware time) pass in about 17 ms
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(semTake(s, 600), ERROR);
    auto took = std::chrono::steady_clock::now() - t0;
    // The speed is a setting of the simulation rather than of this semaphore, so it is put back
    // before anything else is checked.
    simSetClockSpeed(1.0);
    // At normal speed the wait would last 10 seconds, so a limit of 5 still proves the speed-up
    // while leaving room for a loaded host.
    EXPECT_LT(took, std::chrono::seconds(5));
    semDelete(s);
}

TEST(Semaphores, GiveWakesWaiter)
{
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // Starts at 1, which is neither OK nor ERROR, so the test can tell a take that has not
    // returned from one that has.
    std::atomic<int> rc{1};
    TASK_ID id = taskSpawnFunction("tWaiter", 100, 0, 65536, [&] { rc = semTake(s, WAIT_FOREVER); });
    ASSERT_NE(id, ERROR);
    ASSERT_TRUE(eventually([&] { return blockedOn(s) == 1; }));
    EXPECT_EQ(rc.load(), 1);
    EXPECT_EQ(semGive(s), OK);
    EXPECT_TRUE(eventually([&] { return rc.load() == OK; }));
    // The id stops verifying once the task has ended. Waiting for that also keeps rc and s,
    // captured by reference, alive for as long as the task may use them.
    EXPECT_TRUE(eventually([&] { return taskIdVerify(id) == ERROR; }));
    semDelete(s);
}

TEST(Semaphores, DeleteWakesEveryWaiterWithError)
{
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    constexpr int kWaiters = 3;
    std::atomic<int> woke{0}, deletedErr{0};
    for (int i = 0; i < kWaiters; ++i)
        ASSERT_NE(taskSpawnFunction("tDelWait", 100, 0, 65536,
                                    [&] {
                                        if (semTake(s, WAIT_FOREVER) == ERROR && errno == S_objLib_OBJ_DELETED)
                                            ++deletedErr;
                                        // Counted last, so once woke reaches kWaiters every
                                        // increment of deletedErr has already been made.
                                        ++woke;
                                    }),
                  ERROR);
    ASSERT_TRUE(eventually([&] { return blockedOn(s) == kWaiters; }));
    EXPECT_EQ(semDelete(s), OK);
    EXPECT_TRUE(eventually([&] { return woke.load() == kWaiters; }));
    EXPECT_EQ(deletedErr.load(), kWaiters);
}

TEST(Semaphores, FlushReleasesAllWaitersWithoutChangingState)
{
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> ok{0};
    for (int i = 0; i < 2; ++i)
        taskSpawnFunction("tFlush", 100, 0, 65536, [&] {
            // A flushed waiter gets OK just as if the semaphore had been given, yet nothing is
            // left to take afterwards.
            if (semTake(s, WAIT_FOREVER) == OK) ++ok;
        });
    ASSERT_TRUE(eventually([&] { return blockedOn(s) == 2; }));
    EXPECT_EQ(semFlush(s), OK);
    EXPECT_TRUE(eventually([&] { return ok.load() == 2; }));
    EXPECT_EQ(semTake(s, NO_WAIT), ERROR);  // still empty
    // A mutex has an owner and cannot be flushed, so the call must be refused.
    SEM_ID m = semMCreate(SEM_Q_PRIORITY);
    EXPECT_EQ(semFlush(m), ERROR);
    semDelete(m);
    semDelete(s);
}

TEST(Semaphores, MutexIsRecursiveForItsOwnerOnly)
{
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | 0x200);
    ASSERT_NE(m, nullptr);
    SEM_INFO info;
    ASSERT_EQ(semInfoGet(m, &info), OK);
    EXPECT_EQ(info.semType, SEM_TYPE_MUTEX);
    EXPECT_EQ(info.state.owner, 0);
    EXPECT_EQ(semTake(m, WAIT_FOREVER), OK);
    EXPECT_EQ(semTake(m, NO_WAIT), OK);  // again, by its owner
    ASSERT_EQ(semInfoGet(m, &info), OK);
    EXPECT_EQ(info.state.owner, taskIdSelf());

    std::atomic<int> otherTake{1}, otherGive{1};
    TASK_ID id = taskSpawnFunction("tOther", 100, 0, 65536, [&] {
        // The give is stored before the take, so when the test sees otherTake change from 1,
        // otherGive is set too.
        otherGive = semGive(m);            // not the owner
        otherTake = semTake(m, NO_WAIT);   // held by the test
    });
    ASSERT_NE(id, ERROR);
    ASSERT_TRUE(eventually([&] { return otherTake.load() != 1; }));
    EXPECT_EQ(otherGive.load(), ERROR);
    EXPECT_EQ(otherTake.load(), ERROR);

    // Ownership ends only when gives match takes: after two takes, the first give leaves the test
    // as owner and the second sets the owner back to 0. A third give has no owner behind it and
    // fails.
    EXPECT_EQ(semGive(m), OK);
    ASSERT_EQ(semInfoGet(m, &info), OK);
    EXPECT_EQ(info.state.owner, taskIdSelf());  // taken twice, given once
    EXPECT_EQ(semGive(m), OK);
    ASSERT_EQ(semInfoGet(m, &info), OK);
    EXPECT_EQ(info.state.owner, 0);
    EXPECT_EQ(semGive(m), ERROR);
    EXPECT_EQ(errno, S_semLib_INVALID_OPERATION);
    semDelete(m);
}

TEST(Semaphores, InfoReportsCountAndFullFlag)
{
    SEM_ID c = semCCreate(SEM_Q_FIFO, 5);
    SEM_ID b = semBCreate(SEM_Q_FIFO, SEM_FULL);
    SEM_INFO info;
    ASSERT_EQ(semInfoGet(c, &info), OK);
    // The state member to read depends on the kind: count for counting semaphores, full for binary
    // ones, owner for mutexes.
    EXPECT_EQ(info.state.count, 5u);
    EXPECT_EQ(info.semType, SEM_TYPE_COUNTING);
    ASSERT_EQ(semInfoGet(b, &info), OK);
    EXPECT_EQ(info.state.full, TRUE);
    semTake(b, NO_WAIT);
    ASSERT_EQ(semInfoGet(b, &info), OK);
    EXPECT_EQ(info.state.full, FALSE);
    semDelete(c);
    semDelete(b);
}

TEST(Semaphores, PriorityQueueServesHighestPriorityFirst)
{
    SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
    std::mutex m;
    std::vector<int> order;
    // A lower number is a higher priority. The tasks are queued one at a time in this order, so a
    // first-in-first-out queue would give 150, 90, 120 instead of the expected 90, 120, 150.
    int prios[] = {150, 90, 120};
    for (int i = 0; i < 3; ++i) {
        int p = prios[i];
        // p is captured by value because it goes out of scope at the end of the loop round, while
        // the task is still waiting.
        taskSpawnFunction("tPrioQ", p, 0, 65536, [&, p] {
            semTake(s, WAIT_FOREVER);
            {
                std::lock_guard<std::mutex> g(m);
                order.push_back(p);
            }
            semGive(done);
        });
        ASSERT_TRUE(eventually([&] { return blockedOn(s) == i + 1; }));
    }
    for (int i = 0; i < 3; ++i) {
        semGive(s);
        // One task is released at a time and must record itself before the next give; otherwise
        // two woken tasks could race to push and blur the order. The limit is 300 ticks, 5 seconds
        // at normal speed.
        ASSERT_EQ(semTake(done, 5 * 60), OK);
    }
    EXPECT_EQ(order, (std::vector<int>{90, 120, 150}));
    semDelete(s);
    semDelete(done);
}

TEST(Semaphores, MutexKeepsCounterConsistentUnderContention)
{
    SEM_ID m = semMCreate(SEM_Q_FIFO);
    SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
    // A plain long on purpose: with no atomicity of its own, updates could be lost if the mutex
    // ever let two tasks in. The full total is 6 * 2000 = 12000.
    long counter = 0;  // guarded by m
    constexpr int kTasks = 6, kRounds = 2000;
    for (int t = 0; t < kTasks; ++t)
        taskSpawnFunction("tCount", 100, 0, 65536, [&] {
            for (int i = 0; i < kRounds; ++i) {
                semTake(m, WAIT_FOREVER);
                ++counter;
                semGive(m);
            }
            semGive(done);
        });
    // Each task gives done after its last use of m, so after six takes the mutex can be deleted
    // without a task still needing it.
    for (int t = 0; t < kTasks; ++t) ASSERT_EQ(semTake(done, 60 * 60), OK);
    semTake(m, WAIT_FOREVER);
    EXPECT_EQ(counter, long(kTasks) * kRounds);
    semGive(m);
    semDelete(m);
    semDelete(done);
}

TEST(Semaphores, NamedOnesAreFoundByNameUntilUnlinkedOrDeleted)
{
    // Without OM_CREATE, opening only looks the name up, so the type and state passed here create
    // nothing.
    EXPECT_EQ(semOpen("/tNamedA", SEM_TYPE_BINARY, SEM_FULL, 0, 0), nullptr);
    EXPECT_EQ(errno, S_objLib_OBJ_NOT_FOUND);
    SEM_ID a = semOpen("/tNamedA", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, OM_CREATE);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(ovuInLowArena(a)) << "its id fits a 32-bit word";
    // The id must survive a round trip through a 32-bit address and come back as the same pointer.
    EXPECT_EQ(ovuPtr32As<ovuSemaphore>(ovuAddr32(a)), a);
    EXPECT_EQ(semOpen("/tNamedA", SEM_TYPE_BINARY, SEM_FULL, 0, OM_CREATE), a) << "the state it was made with stays";
    // The second open asked for SEM_FULL, but the failing take shows the existing semaphore is
    // still empty.
    EXPECT_EQ(semTake(a, NO_WAIT), ERROR);
    EXPECT_EQ(semOpen("/tNamedA", SEM_TYPE_BINARY, SEM_FULL, 0, OM_CREATE | OM_EXCL), nullptr);
    EXPECT_EQ(errno, S_objLib_OBJ_NAME_CLASH);
    EXPECT_EQ(semClose(a), OK);
    // Closing does not remove the name; the same semaphore is found again.
    EXPECT_EQ(semOpen("/tNamedA", SEM_TYPE_BINARY, 0, 0, 0), a);

    SEM_ID c = semOpen("/tNamedC", SEM_TYPE_COUNTING, 2, 0, OM_CREATE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(semTake(c, NO_WAIT), OK);
    EXPECT_EQ(semTake(c, NO_WAIT), OK);
    EXPECT_EQ(semTake(c, NO_WAIT), ERROR);
    EXPECT_EQ(semOpen("", SEM_TYPE_BINARY, 0, 0, OM_CREATE), nullptr);

    // Unlinked, the semaphore lives on under no name; deleted, its name goes with it.
    EXPECT_EQ(semUnlink("/tNamedA"), OK);
    EXPECT_EQ(semUnlink("/tNamedA"), ERROR);
    EXPECT_EQ(semGive(a), OK);
    // The name is free after the unlink, so this creates a second semaphore while the first
    // remains usable through its id.
    SEM_ID again = semOpen("/tNamedA", SEM_TYPE_BINARY, SEM_FULL, 0, OM_CREATE);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, a);
    EXPECT_EQ(semDelete(a), OK);
    EXPECT_EQ(semDelete(again), OK);
    EXPECT_EQ(semOpen("/tNamedA", SEM_TYPE_BINARY, 0, 0, 0), nullptr);
    EXPECT_EQ(semDelete(c), OK);
    EXPECT_EQ(semOpen("/tNamedC", SEM_TYPE_COUNTING, 0, 0, 0), nullptr);
}
