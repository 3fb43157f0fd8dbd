/*
 * Tests grant order, ownership, the bypass, fatal misuse, the Mutex pool and exclusion under load;
 * the grant order tests run for both LockObject and ExtendingLockObject. Plain holds belong to the
 * task that took them, so LockWorker tasks take and release them. A request expected to block is
 * posted, and waiterCount() tells when it has queued; one expected to finish is run to its end.
 * Before a test claims that nobody else got in, settle() leaves time for a wrong grant to show.
 */
#include "util/LockObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "LockTestSupport.h"
#include "platform/OSWrappers.h"
#include "util/ExtendingLockObject.h"

namespace {

// Who got the lock, in grant order.
class GrantLog
{
public:
    void add(const std::string& who)
    {
        std::lock_guard<std::mutex> g(m_m);
        m_order.push_back(who);
    }
    // Returns a copy made under the mutex, so a test can inspect it while workers go on adding.
    std::vector<std::string> order()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_order;
    }
    size_t size() { return order().size(); }

private:
    std::mutex m_m;
    std::vector<std::string> m_order;
};

struct Request
{
    const char* name;
    bool exclusive;
};

// The plain reader/writer behaviour is the same for both lock classes.
template <class Lock>
class ReaderWriterOrderTest : public ::testing::Test
{
protected:
    Lock lock{"lOrderTest", 0};
    GrantLog log;
    // Declared last and therefore destroyed first, while the lock and the log that the jobs use
    // still exist.
    std::vector<std::unique_ptr<LockWorker>> workers;

    // Queues each request on a task of its own, one after the other, so that
    // their arrival order is the given order.
    void queue(const std::vector<Request>& requests)
    {
        for (const Request& r : requests) {
            auto w = std::make_unique<LockWorker>(r.name);
            // Each request must be seen waiting before the next is posted; that fixes the arrival
            // order. The lock must already be held in a way that blocks every request, since one
            // granted at once would not raise the count and the wait would fail.
            const unsigned before = lock.waiterCount();
            // Copied for the job, which runs on after this loop turn and may outlive the caller's
            // request list.
            std::string who = r.name;
            const bool exclusive = r.exclusive;
            w->post([this, who, exclusive] {
                if (exclusive)
                    lock.LockExclusive();
                else
                    lock.LockShared();
                // Logged with the lock held. The job then ends without releasing, so the hold
                // lasts until release(i) runs on the same worker.
                log.add(who);
            });
            ASSERT_TRUE(eventually([&] { return lock.waiterCount() == before + 1; })) << r.name;
            workers.push_back(std::move(w));
        }
    }

    LockWorker& worker(size_t i) { return *workers[i]; }
    // i is the position in the list given to queue(). The release runs on that worker because a
    // hold can only be dropped by its own task.
    void release(size_t i) { worker(i).run([this] { lock.LockRelease(); }); }
};

using LockTypes = ::testing::Types<LockObject, ExtendingLockObject>;
TYPED_TEST_SUITE(ReaderWriterOrderTest, LockTypes);

// Behind an exclusive holder: S1, S2, X, S3. S1 and S2 share, X follows both,
// S3 waits behind X even though it could have joined the readers.
TYPED_TEST(ReaderWriterOrderTest, QueuedRequestsAreGrantedFirstComeFirstServed)
{
    LockWorker holder("tHolder");
    // In a typed test the fixture is a dependent base class, so its members need this-> to be
    // found.
    holder.run([this] { this->lock.LockExclusive(); });
    this->queue({{"tS1", false}, {"tS2", false}, {"tX", true}, {"tS3", false}});

    holder.run([this] { this->lock.LockRelease(); });
    ASSERT_TRUE(eventually([this] { return this->log.size() == 2; }));
    // The log already has two entries; the pause gives a wrongly admitted X or S3 time to add a
    // third.
    settle();
    auto order = this->log.order();
    ASSERT_EQ(order.size(), 2u) << "only the two readers at the head may run";
    std::sort(order.begin(), order.end());  // S1 wakes S2 before it returns itself
    EXPECT_EQ(order, (std::vector<std::string>{"tS1", "tS2"}));
    EXPECT_EQ(this->lock.waiterCount(), 2u);

    // S2 still holds the lock shared, so the count of shared holds has to reach zero before X may
    // run.
    this->release(0);  // S1
    settle();
    EXPECT_EQ(this->log.size(), 2u) << "X must wait for S2 as well";

    this->release(1);  // S2
    ASSERT_TRUE(eventually([this] { return this->log.size() == 3; }));
    EXPECT_EQ(this->log.order()[2], "tX");
    settle();
    EXPECT_EQ(this->log.size(), 3u) << "S3 must wait for X";

    this->release(2);  // X
    ASSERT_TRUE(eventually([this] { return this->log.size() == 4; }));
    EXPECT_EQ(this->log.order()[3], "tS3");
    this->release(3);
    EXPECT_FALSE(this->lock.isExclusive());
}

// A shared request never overtakes a queued exclusive one, even while the lock
// is only held shared.
TYPED_TEST(ReaderWriterOrderTest, SharedRequestWaitsBehindQueuedExclusive)
{
    LockWorker a("tA");
    a.run([this] { this->lock.LockShared(); });
    this->queue({{"tB", true}, {"tC", false}});
    settle();
    EXPECT_EQ(this->log.size(), 0u);

    a.run([this] { this->lock.LockRelease(); });
    ASSERT_TRUE(eventually([this] { return this->log.size() == 1; }));
    EXPECT_EQ(this->log.order()[0], "tB");
    settle();
    EXPECT_EQ(this->log.size(), 1u);

    this->release(0);
    ASSERT_TRUE(eventually([this] { return this->log.size() == 2; }));
    EXPECT_EQ(this->log.order()[1], "tC");
    this->release(1);
}

TYPED_TEST(ReaderWriterOrderTest, SharedRequestsWithoutWaitersAreGrantedAtOnce)
{
    LockWorker a("tA");
    LockWorker b("tB");
    ASSERT_TRUE(a.run([this] { this->lock.LockShared(); }, 2000));
    // Both tasks hold the lock at this point. The limit of 2000 turns a request that blocks into a
    // failed assertion instead of a hang.
    ASSERT_TRUE(b.run([this] { this->lock.LockShared(); }, 2000));
    a.run([this] { this->lock.LockRelease(); });
    b.run([this] { this->lock.LockRelease(); });
    LockWorker c("tC");
    // An exclusive grant needs every shared hold gone, so this fails if either release was lost.
    ASSERT_TRUE(c.run([this] { this->lock.LockExclusive(); }, 2000)) << "the lock must be free again";
    c.run([this] { this->lock.LockRelease(); });
}

class LockObjectTest : public ::testing::Test
{
protected:
    // The bypass is static, and one test below ends with it set and relies on this reset.
    void TearDown() override { LockObjectBase::bypass = false; }
};

TEST_F(LockObjectTest, SharedTwiceByOneTaskMustBeReleasedTwice)
{
    LockObject lock("lTwice", 0);
    lock.LockShared();
    lock.LockShared();
    std::ostringstream out;
    // The printed number counts holds, not tasks: one task that locked twice shows as 2.
    out << lock;
    EXPECT_NE(out.str().find(" There are 2 active shared locks"), std::string::npos) << out.str();

    lock.LockRelease();
    EXPECT_TRUE(lock.OwnsLock());
    lock.LockRelease();
    EXPECT_FALSE(lock.OwnsLock());

    LockWorker other("tOther");
    // OwnsLock() speaks only for the calling task. An exclusive grant to another task shows that
    // the lock itself has no hold left.
    ASSERT_TRUE(other.run([&] { lock.LockExclusive(); }, 2000));
    other.run([&] { lock.LockRelease(); });
}

TEST_F(LockObjectTest, OwnershipFollowsTheHoldingTask)
{
    LockObject lock("lOwner", 0);
    LockWorker other("tOther");
    lock.LockExclusive();
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_TRUE(lock.isExclusive());
    EXPECT_TRUE(LockObject::HoldsAnyLock());
    // Starts as true so that the check also fails if the job never ran.
    bool otherOwns = true;
    other.run([&] { otherOwns = lock.OwnsLock(); });
    EXPECT_FALSE(otherOwns);
    lock.LockRelease();
    EXPECT_FALSE(lock.OwnsLock());
    EXPECT_FALSE(LockObject::HoldsAnyLock());
}

TEST_F(LockObjectTest, NullNameIsEmpty)
{
    LockObject lock(nullptr, 0);
    EXPECT_STREQ(lock.GetName(), "");
}

TEST_F(LockObjectTest, BypassChangesNothing)
{
    LockObject lock("lBypass", 0);
    LockObjectBase::bypass = true;
    // Without the bypass, asking for a shared hold on top of one's own exclusive hold would not be
    // a plain no-op. Here all three calls return and leave no trace.
    lock.LockExclusive();
    lock.LockShared();
    lock.LockRelease();
    // Under the bypass OwnsLock() says true although nothing is held; the same question gives
    // false once the bypass is off.
    EXPECT_TRUE(lock.OwnsLock());
    LockObjectBase::bypass = false;
    EXPECT_FALSE(lock.isExclusive());
    EXPECT_FALSE(lock.OwnsLock());
    std::ostringstream out;
    out << lock;
    EXPECT_NE(out.str().find("currently UNLOCKED"), std::string::npos);
}

TEST_F(LockObjectTest, ReleaseWithoutHoldIsFatal)
{
    EXPECT_FATAL(
        {
            LockObject lock("lNotHeld", 0);
            lock.LockRelease();
        },
        "Assertion failed: found");
}

TEST_F(LockObjectTest, ReleasingAnotherTasksSharedHoldIsFatal)
{
    // The release looks for a hold of the calling task. The only one belongs to the worker, so
    // nothing is found, even though the lock is held.
    EXPECT_FATAL(
        {
            LockObject lock("lOthers", 0);
            LockWorker other("tOther");
            other.run([&] { lock.LockShared(); });
            lock.LockRelease();
        },
        "Assertion failed: found");
}

// Destroying a lock under a waiter wakes the waiter, which then holds nothing.
TEST_F(LockObjectTest, DestroyedLockWakesItsWaiter)
{
    auto lock = std::make_unique<LockObject>("lDoomed", 0);
    lock->LockExclusive();
    LockWorker waiter("tWaiter");
    waiter.post([&] { lock->LockShared(); });
    ASSERT_TRUE(eventually([&] { return lock->waiterCount() == 1; }));
    // Waits until the task is really pended and not merely counted, so that the lock is destroyed
    // under a sleeping waiter.
    ASSERT_TRUE(eventually([&] { return taskIsPended(waiter.id()) != 0; }));
    lock.reset();
    // LockShared() has to return once the lock is gone. The job touches nothing of the lock
    // afterwards.
    EXPECT_TRUE(waiter.waitIdle(5000));
}

TEST_F(LockObjectTest, MutexesBeyondThePoolComeFromTheHeap)
{
    LockObject first("lFillsThePool", 0);  // the pool is filled by now
    ASSERT_TRUE(Mutex::init.load());
    ASSERT_EQ(ObjectPool<Mutex>::mPoolEntries, Mutex::kPoolEntries);

    std::vector<std::unique_ptr<Mutex>> taken;
    const uint32_t heapBefore = ObjectPool<Mutex>::mAllocFromHeap.load();
    // Empties the free list. Keeping the mutexes in taken matters, because a destroyed one would
    // give its slot back and the loop would not end.
    while (ObjectPool<Mutex>::pStackTop != nullptr)
        taken.emplace_back(new Mutex);
    EXPECT_EQ(ObjectPool<Mutex>::mAllocFromHeap.load(), heapBefore) << "free slots are used first";

    // With no free slot left this one must come from the heap, which raises the counter by exactly
    // one. Its semaphore must differ from those of all the pooled mutexes.
    std::unique_ptr<Mutex> extra(new Mutex);
    EXPECT_EQ(ObjectPool<Mutex>::mAllocFromHeap.load(), heapBefore + 1);
    ASSERT_NE(extra->m_sem, nullptr);
    for (const auto& m : taken)
        ASSERT_NE(m->m_sem, extra->m_sem);
    EXPECT_EQ(extra->lock(), 0);
    EXPECT_EQ(vxworks_mutex_getowner(extra->handle()), taskIdSelf());
    EXPECT_EQ(extra->unlock(), 0);

    // Slots keep their semaphore: a slot handed out again brings it back.
    SEM_ID reused = taken.back()->m_sem;
    // Destroying this mutex returns the only free slot, so the next new has to get that one and
    // the semaphores can be compared.
    taken.pop_back();
    std::unique_ptr<Mutex> again(new Mutex);
    EXPECT_EQ(again->m_sem, reused);
}

// Many tasks hammering one lock: every exclusive holder is alone, every
// shared holder sees no writer. Run under the thread sanitizer too.
TEST_F(LockObjectTest, MixedLoadKeepsExclusionAndTerminates)
{
    LockObject lock("lStress", 0);
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> broken{false};
    std::atomic<int> doneCount{0};
    constexpr int kTasks = 6;
    constexpr int kRounds = 300;
    std::vector<std::unique_ptr<LockWorker>> workers;
    for (int t = 0; t < kTasks; ++t) {
        workers.push_back(std::make_unique<LockWorker>(("tStress" + std::to_string(t)).c_str()));
        workers.back()->post([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Each task asks for the lock exclusively in 100 of its 300 rounds. Adding t
                // shifts the pattern, so in round 0 tasks 0 and 3 write while the other four read.
                if ((i + t) % 3 == 0) {
                    lock.LockExclusive();
                    // Writers raise their own counter before reading the other, and so do readers.
                    // If a writer and a reader ever overlap, at least one of them sees the other.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        broken = true;
                    // Lowered before the release; afterwards the next holder could still see the
                    // old count and report a false overlap.
                    writers.fetch_sub(1);
                    lock.LockRelease();
                } else {
                    lock.LockShared();
                    readers.fetch_add(1);
                    if (writers.load() != 0)
                        broken = true;
                    readers.fetch_sub(1);
                    lock.LockRelease();
                }
            }
            doneCount.fetch_add(1);
        });
    }
    for (auto& w : workers)
        ASSERT_TRUE(w->waitIdle(60000));
    EXPECT_EQ(doneCount.load(), kTasks);
    EXPECT_FALSE(broken.load());
    EXPECT_FALSE(lock.isExclusive());
    EXPECT_EQ(lock.waiterCount(), 0u);
}

// Anonymous shared holds are given only while nobody holds or waits for the
// lock exclusively; an exclusive request waits for those held, and the last
// of them hands the lock on.
TEST_F(LockObjectTest, AnonymousSharedHoldsYieldToExclusiveRequestsInOrder)
{
    LockObject lock("lAnonymous", 0);
    ASSERT_TRUE(lock.TryLockSharedAnonymous());
    ASSERT_TRUE(lock.TryLockSharedAnonymous());
    std::ostringstream out;
    out << lock;
    EXPECT_NE(out.str().find(" There are 2 active shared locks"), std::string::npos) << out.str();
    // An anonymous hold belongs to no task, not even to the one that asked for it.
    EXPECT_FALSE(lock.OwnsLock());
    // A refused try returns at once and does not queue, so it does not hold back later shared
    // requests.
    EXPECT_FALSE(lock.TryLockExclusive());
    ASSERT_TRUE(lock.TryLockSharedAnonymous()) << "a refused exclusive try leaves the way open";
    // Drops the third hold. Two remain, and the writer has to outwait both.
    lock.LockReleaseAnonymous();

    LockWorker writer("tWriter");
    LockWorker reader("tReader");
    std::atomic<int> granted{0};
    writer.post([&] {
        lock.LockExclusive();
        granted = 1;
    });
    ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 1; }));
    EXPECT_FALSE(lock.TryLockSharedAnonymous()) << "must not pass the queued exclusive request";
    // Queued behind the writer, so granted must go from 0 to 1 and only then to 2.
    reader.post([&] {
        lock.LockShared();
        granted = 2;
    });
    ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 2; }));

    lock.LockReleaseAnonymous();
    settle();
    EXPECT_EQ(granted.load(), 0) << "one anonymous hold is left";
    // No task owns this hold, yet dropping the last one must wake the writer just as a plain
    // release would.
    lock.LockReleaseAnonymous();
    ASSERT_TRUE(eventually([&] { return granted.load() == 1; }));
    EXPECT_TRUE(lock.isExclusive());
    EXPECT_FALSE(lock.TryLockSharedAnonymous());

    writer.run([&] { lock.LockRelease(); });
    ASSERT_TRUE(eventually([&] { return granted.load() == 2; }));
    // Only tReader's plain shared hold is left and nobody waits, but the anonymous try is still
    // refused. It works again once the lock is entirely free.
    EXPECT_FALSE(lock.TryLockSharedAnonymous()) << "not before the lock is free";
    reader.run([&] { lock.LockRelease(); });
    ASSERT_TRUE(lock.TryLockSharedAnonymous()) << "free again, with nobody waiting";
    lock.LockReleaseAnonymous();
    // A successful exclusive try gives an ordinary hold of this task, so the plain LockRelease()
    // ends it.
    ASSERT_TRUE(lock.TryLockExclusive());
    lock.LockRelease();

    LockObjectBase::bypass = true;
    EXPECT_FALSE(lock.TryLockSharedAnonymous()) << "under the bypass the plain operations serve";
}

// The same load with anonymous readers beside plain ones and writers.
TEST_F(LockObjectTest, MixedLoadWithAnonymousHoldsKeepsExclusion)
{
    LockObject lock("lAnonymousStress", 0);
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> broken{false};
    constexpr int kTasks = 6;
    constexpr int kRounds = 300;
    std::vector<std::unique_ptr<LockWorker>> workers;
    for (int t = 0; t < kTasks; ++t) {
        workers.push_back(std::make_unique<LockWorker>(("tAnon" + std::to_string(t)).c_str()));
        workers.back()->post([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Kind 0 writes, 1 takes a plain shared hold, and 2 and 3 try an anonymous one.
                // Over 300 rounds each task gets 75 of each.
                const int kind = (i + t) % 4;
                if (kind == 0) {
                    lock.LockExclusive();
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        broken = true;
                    writers.fetch_sub(1);
                    lock.LockRelease();
                    continue;
                }
                // A refused try is normal here, because a writer may be queued. The task then
                // falls back to LockShared(), which waits its turn.
                const bool anonymous = kind != 1 && lock.TryLockSharedAnonymous();
                if (!anonymous)
                    lock.LockShared();
                readers.fetch_add(1);
                if (writers.load() != 0)
                    broken = true;
                readers.fetch_sub(1);
                // The release must match the way the hold was taken: a plain release looks for a
                // hold of this task, and an anonymous hold has none.
                if (anonymous)
                    lock.LockReleaseAnonymous();
                else
                    lock.LockRelease();
            }
        });
    }
    for (auto& w : workers)
        ASSERT_TRUE(w->waitIdle(60000));
    EXPECT_FALSE(broken.load());
    EXPECT_FALSE(lock.isExclusive());
    EXPECT_EQ(lock.waiterCount(), 0u);
    // The try does not wait, so a leftover hold of either sort fails the test at once instead of
    // hanging it.
    ASSERT_TRUE(lock.TryLockExclusive()) << "nothing left held";
    lock.LockRelease();
}

}  // namespace
