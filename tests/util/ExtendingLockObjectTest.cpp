/*
 * Tests a lock whose exclusive hold can be extended to a transaction, so that it outlasts the
 * caller's own releases until the IOTracker commits. The lock keeps a count of explicit holds and
 * the transaction's id, while the tracker keeps a list of the locks extended to it; most tests
 * check that both sides agree after each step. Blocking is tested with LockWorker tasks: the test
 * waits until the worker is counted as a waiter, checks that it has not got the lock, then
 * releases and waits for it to finish.
 */
#include "util/ExtendingLockObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

#include "LockTestSupport.h"
#include "pack/J2Manager.h"
#include "util/IOTracker.h"

namespace {

class ExtendingLockObjectTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The bypass flag applies to every lock and the pack state to the whole process, so both
        // are reset here, even after a test that stopped halfway.
        LockObjectBase::bypass = false;
        J2Manager::GetInstance()->setPackLoaded(false);
    }

    ExtendingLockObject lock{"eTestLock", 0};
};

TEST_F(ExtendingLockObjectTest, ExtendedHoldOutlivesItsExplicitHoldsUntilCommit)
{
    IOTracker t(IOTracker::RW);
    EXPECT_EQ(lock.LockExclusiveExtending(t), StatusCode::Success);
    EXPECT_EQ(lock.LockExclusiveExtending(t), StatusCode::Success);
    EXPECT_EQ(lock.getUserHolds(), 2u);
    ASSERT_EQ(t.getLockObjects()->size(), 1u) << "listed once however often it is taken";
    // The two releases take the explicit holds from 2 to 0, yet the lock stays exclusive, because
    // the transaction holds it until CommitExtendedLock.
    lock.LockReleaseExtending();
    lock.LockReleaseExtending();
    EXPECT_TRUE(lock.isExclusive());
    EXPECT_TRUE(lock.isExtended());
    EXPECT_EQ(lock.getUserHolds(), 0u);
    EXPECT_EQ(lock.getTransID(), t.getID());

    std::atomic<bool> got{false};
    LockWorker waiter("tWaiter");
    // Another task has to ask, and the request is posted without waiting for its end, since it
    // blocks until this task commits further down.
    waiter.post([&] {
        lock.LockExclusive();
        got = true;
        lock.LockRelease();
    });
    ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 1; }));
    settle();
    EXPECT_FALSE(got.load());

    lock.CommitExtendedLock(t);
    EXPECT_TRUE(t.getLockObjects()->empty());
    EXPECT_FALSE(lock.isExtended());
    ASSERT_TRUE(waiter.waitIdle());
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(lock.isExclusive());
}

// Another transaction, shared or exclusive, waits for the first one's commit.
TEST_F(ExtendingLockObjectTest, ExtendedLockBlocksOtherTransactionsUntilCommit)
{
    J2Manager::GetInstance()->setPackLoaded(true);
    for (bool otherExclusive : {true, false}) {
        SCOPED_TRACE(otherExclusive ? "exclusive" : "shared");
        IOTracker t(IOTracker::RW);
        {
            // The braces end the scoped hold before the check, so that only the extension can
            // still keep the lock.
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&lock, t);
        }
        ASSERT_TRUE(lock.isExtended()) << "the scope's end does not release it";

        std::atomic<bool> got{false};
        LockWorker other("tOtherTrans");
        other.post([&] {
            IOTracker u(IOTracker::RW);
            if (otherExclusive) {
                ExtendingLockObject::ExtendingExclusiveLockInstance hold(&lock, u);
                got = true;
            } else {
                ExtendingLockObject::SharedLockInstance hold(&lock, u);
                got = true;
            }
            // In the exclusive round the worker has extended the lock to u, so u has to commit as
            // well; otherwise the lock would still be held at the checks below and in the next
            // round.
            u.commit();
        });
        ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 1; }));
        settle();
        EXPECT_FALSE(got.load());

        // The code speaks only for the journal. The extended lock is released all the same, and
        // the waiting task depends on that.
        EXPECT_EQ(t.commit(), StatusCode::UnknownTransaction) << "the journal opened no set";
        ASSERT_TRUE(other.waitIdle());
        EXPECT_TRUE(got.load());
        EXPECT_FALSE(lock.isExclusive());
        EXPECT_FALSE(lock.isExtended());
    }
}

TEST_F(ExtendingLockObjectTest, SharedForTheExtendingTransactionRecordsNothing)
{
    IOTracker t(IOTracker::RW);
    lock.LockExclusiveExtending(t);
    lock.LockShared(t);
    // The transaction already holds the lock exclusively, so its shared request adds no record.
    // The matching LockRelease(t) must then leave the exclusive hold alone.
    EXPECT_EQ(lock.getSharedCount(), 0u);
    EXPECT_TRUE(lock.OwnsLock(t));
    lock.LockRelease(t);
    EXPECT_TRUE(lock.isExclusive());
    EXPECT_TRUE(lock.isExtended());
    lock.LockReleaseExtending();
    // With the explicit hold given back, the extension is all that is left, and ending it through
    // the tracker frees the lock.
    t.lockRelease();
    EXPECT_FALSE(lock.isExclusive());
}

// Re-entry within a transaction does not queue behind a waiting writer.
TEST_F(ExtendingLockObjectTest, TransactionSharedHoldIsReentrantPastWaiters)
{
    IOTracker t(IOTracker::READ_ONLY);
    lock.LockShared(t);
    std::atomic<bool> got{false};
    LockWorker writer("tWriter");
    writer.post([&] {
        lock.LockExclusive();
        got = true;
        lock.LockRelease();
    });
    ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 1; }));

    lock.LockShared(t);  // would deadlock if it queued
    EXPECT_EQ(lock.getSharedCount(), 2u);
    std::ostringstream out;
    out << lock;
    EXPECT_NE(out.str().find(" locked 2 times"), std::string::npos) << out.str();

    lock.LockRelease(t);
    // One of the two shared holds is still there after the first release, so the writer has to go
    // on waiting; the second release lets it in.
    settle();
    EXPECT_FALSE(got.load());
    lock.LockRelease(t);
    ASSERT_TRUE(writer.waitIdle());
    EXPECT_TRUE(got.load());
}

TEST_F(ExtendingLockObjectTest, DumpListsSharedOwnersNewestFirst)
{
    IOTracker t(IOTracker::READ_ONLY);
    lock.LockShared();
    // This task now holds the lock twice, once plainly and once for t. The two are separate
    // records, which is why the end of the test releases each by its own form.
    lock.LockShared(t);
    std::ostringstream out;
    out << lock;
    const std::string text = out.str();
    const size_t plain = text.find(" - not associated with a transaction\n");
    const size_t forTransaction =
        text.find(" for TransID " + std::to_string(static_cast<uint32_t>(t.getID())) + " locked 1 times\n");
    ASSERT_NE(plain, std::string::npos) << text;
    ASSERT_NE(forTransaction, std::string::npos) << text;
    EXPECT_LT(forTransaction, plain) << text;
    EXPECT_EQ(text.rfind("ExtendingLockObject ", 0), 0u) << text;
    EXPECT_NE(text.find("(eTestLock): currently LOCKED Shared by:\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" There are 2 active shared locks\n Lock is not currently extended\n"
                        " There are 0 other tasks blocked on this LockObject\n"),
              std::string::npos)
        << text;
    lock.LockRelease(t);
    lock.LockRelease();
}

TEST_F(ExtendingLockObjectTest, CommitWhileTheUserStillHoldsLeavesAPlainHold)
{
    IOTracker t(IOTracker::RW);
    lock.LockExclusiveExtending(t);
    // The transaction ends before the caller's release here. That takes away the extension but not
    // the explicit hold, so the lock stays exclusive until the caller gives it back.
    t.lockRelease();
    EXPECT_TRUE(lock.isExclusive());
    EXPECT_FALSE(lock.isExtended());
    EXPECT_EQ(lock.getUserHolds(), 1u);
    lock.LockReleaseExtending();
    EXPECT_FALSE(lock.isExclusive());
}

TEST_F(ExtendingLockObjectTest, UnextendOnlyWithExactlyOneExplicitHold)
{
    IOTracker t(IOTracker::RW);
    lock.LockExclusiveExtending(t);
    lock.LockExclusiveExtending(t);
    // UnextendLock turns an extended hold into an ordinary one, and only when the explicit count
    // is exactly 1. With 2 it changes neither the lock nor the tracker's list.
    lock.UnextendLock(t);
    EXPECT_TRUE(lock.isExtended()) << "two explicit holds: nothing changes";
    EXPECT_EQ(t.getLockObjects()->size(), 1u);

    lock.LockReleaseExtending();
    // One explicit hold is left now, so the lock leaves the tracker's list and its transaction id
    // goes back to 0, while the caller keeps the lock.
    lock.UnextendLock(t);
    EXPECT_FALSE(lock.isExtended());
    EXPECT_EQ(lock.getTransID(), 0u);
    EXPECT_TRUE(t.getLockObjects()->empty());
    EXPECT_TRUE(lock.isExclusive());
    lock.LockReleaseExtending();
    EXPECT_FALSE(lock.isExclusive()) << "now an ordinary hold, released at once";
}

TEST_F(ExtendingLockObjectTest, LocksAreCommittedInTheOrderTheyWereExtended)
{
    ExtendingLockObject second("eSecond", 0);
    IOTracker t(IOTracker::RW);
    lock.LockExclusiveExtending(t);
    second.LockExclusiveExtending(t);
    lock.LockReleaseExtending();
    second.LockReleaseExtending();
    ASSERT_EQ(t.getLockObjects()->size(), 2u);
    // The order matters because CommitExtendedLock accepts only the lock at the front of the list;
    // MisuseIsFatal shows what happens to one out of turn.
    EXPECT_EQ(t.getLockObjects()->front(), &lock);
    EXPECT_EQ(t.getLockObjects()->back(), &second);
    t.lockRelease();
    EXPECT_FALSE(lock.isExclusive());
    EXPECT_FALSE(second.isExclusive());
}

TEST_F(ExtendingLockObjectTest, TransactionReleaseWithoutRecord)
{
    IOTracker t(IOTracker::READ_ONLY);
    // Nobody holds it: silently nothing.
    lock.LockRelease(t);
    EXPECT_FALSE(lock.isExclusive());

    LockWorker other("tReader");
    // The lock is now in use, but by another task and with no record for t. The release below then
    // prints a message and leaves that task's hold in place.
    other.run([&] { lock.LockShared(); });
    testing::internal::CaptureStdout();
    lock.LockRelease(t);
    // Pushes out text still buffered in std::cout before the captured output is read.
    std::cout.flush();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("LockObject::LockRelease(IOTracker) - shared lock not found"), std::string::npos);
    EXPECT_EQ(lock.getSharedCount(), 1u);
    other.run([&] { lock.LockRelease(); });
    EXPECT_FALSE(lock.isExclusive());
}

TEST_F(ExtendingLockObjectTest, OwnershipForATransaction)
{
    IOTracker t(IOTracker::RW);
    IOTracker u(IOTracker::RW);
    lock.LockExclusive();
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_FALSE(lock.OwnsLock(t)) << "a plain exclusive hold is no hold for a transaction";
    lock.LockRelease();

    // A shared hold taken for t counts for t and for the calling task, but not for another
    // transaction in the same task.
    lock.LockShared(t);
    EXPECT_TRUE(lock.OwnsLock(t));
    EXPECT_FALSE(lock.OwnsLock(u));
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_TRUE(ExtendingLockObject::HoldsAnyLock());
    lock.LockRelease(t);
    EXPECT_FALSE(lock.OwnsLock());
}

// A lock destroyed under a waiting exclusive request: the request fails, and
// the extending form extends nothing to its transaction.
TEST_F(ExtendingLockObjectTest, DestroyedLockFailsItsExclusiveWaiters)
{
    for (bool extending : {false, true}) {
        SCOPED_TRACE(extending ? "LockExclusiveExtending" : "LockExclusive");
        auto doomed = std::make_unique<ExtendingLockObject>("eDoomed", 0);
        doomed->LockExclusive();
        StatusCode result = StatusCode::Success;
        // Not a value the waiter could report, so the 0 checked below proves that it ran to its
        // end and found nothing on its tracker's list.
        size_t listed = 99;
        LockWorker waiter("tWaiter");
        waiter.post([&] {
            IOTracker u(IOTracker::RW);
            result = extending ? doomed->LockExclusiveExtending(u) : doomed->LockExclusive();
            listed = u.getLockObjects()->size();
        });
        ASSERT_TRUE(eventually([&] { return doomed->waiterCount() == 1; }));
        // Being counted as a waiter is not yet being asleep, so the lock is destroyed only once
        // the task is really blocked on it.
        ASSERT_TRUE(eventually([&] { return taskIsPended(waiter.id()) != 0; }));
        // Destroys the lock while this task still holds it. That is allowed for an exclusive hold,
        // whereas a shared one is fatal, as the last case of MisuseIsFatal shows.
        doomed.reset();
        ASSERT_TRUE(waiter.waitIdle());
        EXPECT_EQ(result, StatusCode::LockHasBeenDeleted);
        EXPECT_EQ(listed, 0u);
    }
}

TEST_F(ExtendingLockObjectTest, BypassTouchesNothing)
{
    IOTracker t(IOTracker::RW);
    // With the flag set, the calls report success and record nothing, and OwnsLock says yes
    // without any hold.
    LockObjectBase::bypass = true;
    EXPECT_EQ(lock.LockExclusive(), StatusCode::Success);
    EXPECT_EQ(lock.LockExclusiveExtending(t), StatusCode::Success);
    lock.LockShared(t);
    lock.LockReleaseExtending();
    EXPECT_TRUE(lock.OwnsLock(t));
    // Switched off before the checks, so that they see the real state of the lock.
    LockObjectBase::bypass = false;
    EXPECT_FALSE(lock.isExclusive());
    EXPECT_EQ(lock.getSharedCount(), 0u);
    EXPECT_TRUE(t.getLockObjects()->empty());
}

TEST_F(ExtendingLockObjectTest, CopyHasItsOwnIdentity)
{
    lock.LockShared();
    size_t before;
    {
        // The registry is shared by all these locks, so its size is read under the protection
        // lock, which is held no longer than that.
        ProtectionLockHolder p;
        before = ExtendingLockObjectRegistry().size();
    }
    {
        ExtendingLockObject copy(lock);
        {
            ProtectionLockHolder p;
            // The copy enters itself in the registry as a lock of its own, so the size grows by
            // one.
            EXPECT_EQ(ExtendingLockObjectRegistry().size(), before + 1);
        }
        EXPECT_STREQ(copy.GetName(), "eTestLock");
        EXPECT_EQ(copy.getSharedCount(), 1u);
        // Also needed because destroying a lock that still has shared owners is fatal, and the
        // copy ends with this block.
        copy.LockRelease();  // the copy's own shared record
        EXPECT_EQ(lock.getSharedCount(), 1u) << "the original keeps its state";
    }
    lock.LockRelease();
    ExtendingLockObject assigned("eOther", 0);
    assigned = lock;
    EXPECT_STREQ(assigned.GetName(), "eTestLock");
    EXPECT_FALSE(assigned.isExclusive());
}

TEST_F(ExtendingLockObjectTest, MisuseIsFatal)
{
    EXPECT_FATAL(
        {
            IOTracker t(IOTracker::RW);
            IOTracker u(IOTracker::RW);
            lock.LockExclusiveExtending(t);
            lock.CommitExtendedLock(u);
        },
        "iot.getID\\(\\).*==.*mTransID");
    // Both locks belong to t, but second was extended last and so is not at the front of the list
    // when it is committed.
    EXPECT_FATAL(
        {
            ExtendingLockObject second("eSecond", 0);
            IOTracker t(IOTracker::RW);
            lock.LockExclusiveExtending(t);
            second.LockExclusiveExtending(t);
            second.CommitExtendedLock(t);
        },
        "iot.getLockObjects\\(\\)->front\\(\\)");
    // Without any hold the release stops at the check for an exclusive hold and does not reach the
    // count of explicit holds.
    EXPECT_FATAL(lock.LockReleaseExtending(), "this->isExclusive\\(\\)");
    // A hold given back with none left, extended or plain.
    EXPECT_FATAL(
        {
            IOTracker t(IOTracker::RW);
            lock.LockExclusiveExtending(t);
            lock.LockReleaseExtending();
            lock.LockReleaseExtending();
        },
        "Assertion failed: m_userHolds \\(0\\) asserted to be  > 0 \\(0\\)");
    // A plain LockExclusive passes the check for an exclusive hold but is not counted in
    // m_userHolds, so the extending release finds 0. Each kind of hold needs its own release.
    EXPECT_FATAL(
        {
            lock.LockExclusive();
            lock.LockReleaseExtending();
        },
        "Assertion failed: m_userHolds \\(0\\) asserted to be  > 0");
    // A plain release without a hold is fatal, unlike LockRelease(t), which does nothing on a free
    // lock.
    EXPECT_FATAL(lock.LockRelease(), "Assertion failed: found");
    EXPECT_FATAL(
        {
            auto* held = new ExtendingLockObject("eHeldShared", 0);
            held->LockShared();
            delete held;
        },
        "mSharedOwnerList.empty\\(\\)");
}

}  // namespace
