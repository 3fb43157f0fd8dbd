/*
 * Runs the vxworks_ thread and semaphore wrappers, the timebase and the processor-time counters on
 * the simulated kernel and checks their results. A thread test hands a Seen to the new task, which
 * records its own attributes there and then blocks, so that the test can still look it up by
 * handle before it lets the task end. Tests with a second lock user wait until that task is
 * counted as blocked before they unlock or delete. The time tests share process-wide state such as
 * the tick frequency and the register descriptor, so what one of them changes can reach the next.
 */
#include "platform/OSWrappers.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <thread>

#include "sim/SimControl.h"
#include "support/SimRoot.h"

namespace {

// Polls cond about once a millisecond, up to 5000 times, so a failure takes at least five seconds
// to show. The call after the last sleep decides the result. cond may run many times and must be
// repeatable.
template <class F> bool eventually(F cond)
{
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Shared by the test thread and the task it starts, hence the atomics. The task waits on hold
// inside this object and the destructor deletes that semaphore, so the test gives hold and waits
// for the task to be gone before the object leaves scope.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<intptr_t> a{0}, b{0};
    std::atomic<int> prio{-1};
    std::atomic<size_t> stack{0};
    std::atomic<int> options{0};
    SEM_ID hold = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ~Seen() { semDelete(hold); }
    void record()
    {
        int p;
        size_t s;
        // Id 0 stands for the calling task, so these are the values the new task really runs with.
        taskPriorityGet(0, &p);
        taskStackSizeGet(0, &s);
        prio = p;
        stack = s;
        options = taskOptionsOf(0);
        // Counted last: once the test reads calls as 1, the values stored above are visible to it
        // as well.
        ++calls;
        semTake(hold, WAIT_FOREVER);  // stay alive until the test has looked
    }
};

void entry1(void* arg)
{
    static_cast<Seen*>(arg)->record();
}

// entry2 gets two plain numbers as its arguments, so the Seen reaches it through this global,
// which must be set before the task is spawned.
Seen* gSeen2;
void entry2(void* a, void* b)
{
    gSeen2->a = reinterpret_cast<intptr_t>(a);
    gSeen2->b = reinterpret_cast<intptr_t>(b);
    gSeen2->record();
}

// Takes a Seen pointer and returns int, unlike entry1, to try the create call with a typed entry.
int typedEntry(Seen* s)
{
    s->record();
    return 0;
}

}  // namespace

TEST(OSWrappers, ThreadCreateUsesFloatingPointOptionAndStackSizes)
{
    struct Case {
        const char* what;
        int stack;
        std::function<int(int*, Seen*)> create;
    } cases[] = {
        {"create", 65536, [](int* h, Seen* s) { return vxworks_thread_create(h, "tWrap1", entry1, s, 110); }},
        {"custom", 131072,
         [](int* h, Seen* s) { return vxworks_thread_create_custom(h, "tWrapC", entry1, s, 110, 131072); }},
        {"typed", 65536, [](int* h, Seen* s) { return vxworks_thread_create(h, "tWrapT", typedEntry, s, 110); }},
        {"create_2", 65536,
         [](int* h, Seen* s) {
             gSeen2 = s;
             return vxworks_thread_create_2(h, "tWrap2", entry2, 110, reinterpret_cast<void*>(11),
                                            reinterpret_cast<void*>(22));
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        int handle = 0;
        ASSERT_EQ(c.create(&handle, &seen), 0);
        EXPECT_GT(handle, 0);
        ASSERT_TRUE(eventually([&] { return seen.calls.load() == 1; }));
        EXPECT_EQ(seen.prio.load(), 110);
        EXPECT_EQ(seen.stack.load(), static_cast<size_t>(c.stack));
        // Compares the whole option word, so an additional option bit fails the test too.
        EXPECT_EQ(seen.options.load(), 0x01000000);
        EXPECT_STREQ(taskName(handle), std::string(c.what) == "create"   ? "tWrap1"
                                       : std::string(c.what) == "custom" ? "tWrapC"
                                       : std::string(c.what) == "typed"  ? "tWrapT"
                                                                         : "tWrap2");
        if (std::string(c.what) == "create_2") {
            EXPECT_EQ(seen.a.load(), 11);
            EXPECT_EQ(seen.b.load(), 22);
        }
        // Lets record return, then waits until the id no longer verifies, because seen is
        // destroyed at the end of this pass.
        semGive(seen.hold);
        EXPECT_TRUE(eventually([&] { return taskIdVerify(handle) == ERROR; }));
    }
}

TEST(OSWrappers, FailedSpawnLeavesMinusOneAndReturnsOne)
{
    // Starting from 5 shows that the call itself stores -1. Priority 999 lies outside the 0 to 255
    // that VxWorks accepts.
    int handle = 5;
    EXPECT_EQ(vxworks_thread_create(&handle, "tBad", entry1, nullptr, 999), 1);
    EXPECT_EQ(handle, -1);
    handle = 5;
    EXPECT_EQ(vxworks_thread_create(&handle, "tBad", static_cast<vxworks_thread_entry>(nullptr), nullptr, 100), 1);
    EXPECT_EQ(handle, -1);
}

TEST(OSWrappers, BinarySemaphoreStartsFullWithPriorityQueue)
{
    SEM_ID s = nullptr;
    // The init call reports success as non-zero, while lock, unlock and destroy report it as 0.
    ASSERT_NE(vxworks_binary_init(&s), 0);
    ASSERT_NE(s, nullptr);
    SEM_INFO info;
    ASSERT_EQ(semInfoGet(s, &info), OK);
    EXPECT_EQ(info.semType, SEM_TYPE_BINARY);
    EXPECT_EQ(info.options & SEM_Q_PRIORITY, SEM_Q_PRIORITY);
    EXPECT_EQ(vxworks_getsemcount(&s), 1);
    EXPECT_EQ(vxworks_lock(&s), 0);
    EXPECT_EQ(vxworks_getsemcount(&s), 0);
    EXPECT_EQ(vxworks_unlock(&s), 0);
    EXPECT_EQ(vxworks_destroy(&s), 0);
}

TEST(OSWrappers, MutexIsRecursiveAndReportsOwnerAndWaiters)
{
    SEM_ID m = nullptr;
    ASSERT_NE(vxworks_mutex_init(&m, "lTest"), 0);
    SEM_INFO info;
    ASSERT_EQ(semInfoGet(m, &info), OK);
    EXPECT_EQ(info.semType, SEM_TYPE_MUTEX);
    EXPECT_EQ(info.options, 0x209);
    EXPECT_EQ(vxworks_mutex_getowner(&m), 0);
    // Two locks by one owner need two unlocks: the hold count goes 2, 1, 0, and the waiter may get
    // through only at 0.
    EXPECT_EQ(vxworks_lock(&m), 0);
    EXPECT_EQ(vxworks_lock(&m), 0);  // again, by the owner
    EXPECT_EQ(vxworks_mutex_getowner(&m), taskIdSelf());

    std::atomic<int> got{-1};
    int id = 0;
    ASSERT_EQ(vxworks_thread_spawn(&id, "tLocker", 100, 65536, [&] {
                  got = vxworks_lock(&m);  // returns only once it has the mutex
                  vxworks_unlock(&m);
              }),
              0);
    // Without this wait, got could still be -1 merely because the task had not run yet.
    ASSERT_TRUE(eventually([&] { return vxworks_getnumblockedtasks(&m) == 1; }));
    EXPECT_EQ(got.load(), -1);
    EXPECT_EQ(vxworks_unlock(&m), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(got.load(), -1);  // still held once
    EXPECT_EQ(vxworks_unlock(&m), 0);
    EXPECT_TRUE(eventually([&] { return got.load() == 0; }));
    // The task uses m and got by reference, so it has to be finished before m is destroyed.
    EXPECT_TRUE(eventually([&] { return taskIdVerify(id) == ERROR; }));
    EXPECT_EQ(vxworks_unlock(&m), -1);  // not the owner any more
    EXPECT_EQ(vxworks_destroy(&m), 0);
}

TEST(OSWrappers, LockOnDeletedSemaphoreReturnsTheErrorNumber)
{
    SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    std::atomic<int> rc{-1};
    int id = 0;
    ASSERT_EQ(vxworks_thread_spawn(&id, "tLockDel", 100, 65536, [&] { rc = vxworks_lock(&s); }), 0);
    // The task must already be blocked when the semaphore is deleted; a lock call made after the
    // deletion would be a different case.
    ASSERT_TRUE(eventually([&] { return vxworks_getnumblockedtasks(&s) == 1; }));
    EXPECT_EQ(vxworks_destroy(&s), 0);
    EXPECT_TRUE(eventually([&] { return rc.load() != -1; }));
    EXPECT_EQ(rc.load(), S_objLib_OBJ_DELETED);
}

TEST(OSWrappers, NullHandlesFailAsDocumented)
{
    SEM_ID none = nullptr;
    EXPECT_EQ(vxworks_unlock(&none), -1);
    EXPECT_EQ(vxworks_destroy(&none), -1);
    EXPECT_EQ(vxworks_lock(&none), S_objLib_OBJ_ID_ERROR);
}

// The frequency variable is process-wide, so "before the first reading" is
// checked in a freshly started copy of the test binary.
TEST(OSWrappersTime, TimebaseUsIsZeroUntilFirstReading)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child folds its checks into the exit code. The zero reading is taken before
    // enableOnProcTime, after which 166 is expected.
    EXPECT_EXIT(
        {
            bool zero = timebase_us() == 0;
            bool enabled = enableOnProcTime() == 0;
            exit(zero && enabled && timebase_us() == 166 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OSWrappersTime, DurationsInMicroseconds)
{
    EXPECT_EQ(enableOnProcTime(), 0);
    EXPECT_EQ(timebase_us(), 166u);  // 166,666,666 ticks a second
    uint64_t a = getTimebase();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t b = getTimebase();
    EXPECT_EQ(timebase_us(), 166u);
    // The divisor is the truncated 166, so results come out slightly high: 20 ms is about
    // 3,333,333 ticks, which gives 20,080. Truncation therefore cannot push the value under the
    // lower bound.
    uint64_t us = (b - a) / timebase_us();
    EXPECT_GE(us, 20000u);
    EXPECT_LT(us, 2000000u);
}

TEST(OSWrappersTime, OnProcTimeOfCallerAndOfAnotherTask)
{
    enableOnProcTime();
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int idle = 0;
    ASSERT_EQ(vxworks_thread_spawn(&idle, "tIdleWait", 100, 65536, [go] { semTake(go, WAIT_FOREVER); }), 0);
    // Lets tIdleWait reach its semTake, so that its start-up time falls before the first reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t mine0 = getOnProcTime(0), idle0 = getOnProcTime(idle);
    // Burn 30 ms of this thread's processor time, however busy the machine is.
    auto cpuNs = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    int64_t end = cpuNs() + 30000000;
    volatile unsigned x = 0;
    while (cpuNs() < end) x = x + 1;
    uint64_t mine1 = getOnProcTime(0), mineById = getOnProcTime(taskIdSelf()), idle1 = getOnProcTime(idle);
    EXPECT_GE((mine1 - mine0) / timebase_us(), 30000u);
    // Read after mine1 for the same task, so it may be larger but not smaller.
    EXPECT_GE(mineById, mine1);
    EXPECT_LT((idle1 - idle0) / timebase_us(), 10000u);
    EXPECT_EQ(getOnProcTime(0x7ffffff0), 0u);  // an unknown task reads as 0
    EXPECT_EQ(resetOnProcTime(0), 0);
    EXPECT_LT(getOnProcTime(0), mine1);
    semGive(go);
    semDelete(go);
}

TEST(OSWrappersTime, SecondsSinceStartAreWholeAndTruncated)
{
    testsupport::ScopedSimRoot root;
    EXPECT_EQ(getTimeSecond(), 0u);  // the first second after boot
    simSetClockSpeed(120.0);          // two seconds of ticks in about 17 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint64_t ticks = tick64Get();
    // Read after ticks, so a second may have turned over in between: 216 ticks give 216 / 60 = 3,
    // and s may be 3 or 4.
    uint64_t s = getTimeSecond();
    simSetClockSpeed(1.0);
    EXPECT_GE(s, 2u);
    EXPECT_LE(s, ticks / 60 + 1);
    EXPECT_GE(s, ticks / 60);
}

TEST(OSWrappersTime, RegisterDescriptorCanBeHandedOver)
{
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    int before = getRegisterDeviceFd();
    setRegisterDeviceFd(fd);
    EXPECT_EQ(getRegisterDeviceFd(), fd);
    EXPECT_GT(getTimebase(), 0u);
    setRegisterDeviceFd(-1);  // back to opening it on demand
    int lazy = getRegisterDeviceFd();
    EXPECT_GE(lazy, 0);
    // The descriptor opened on demand is kept, so a second call returns the same one.
    EXPECT_EQ(getRegisterDeviceFd(), lazy);
    EXPECT_GT(getTimebase(), 0u);
    (void)before;
    // The stored descriptor is lazy by now, so closing fd does not close the one in use.
    ovuClose(fd);
}
