/*
 * Checks the ids, flags, holder count and commit results of IOTracker, and above all when the
 * extending locks taken under a tracker are let go. The fixture supplies two such locks and sets
 * the journal state. extendBoth() locks and releases both under a tracker, after which they stay
 * held until a commit, lockRelease() or, for a read-only tracker, its destruction. Journal state,
 * the lock bypass and the id counter are shared by the whole process, so tests that change them
 * must put them back.
 */
#include "util/IOTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "LockTestSupport.h"
#include "pack/J2Manager.h"
#include "util/ExtendingLockObject.h"

namespace {

class IOTrackerTest : public ::testing::Test
{
protected:
    void SetUp() override { setJournal(false, false); }
    void TearDown() override
    {
        // The flag is static; left set, it would turn the lock calls of later tests into no-ops.
        LockObjectBase::bypass = false;
        setJournal(false, false);
    }
    static void setJournal(bool loaded, bool readOnly)
    {
        J2Manager::GetInstance()->setPackLoaded(loaded);
        J2Manager::GetInstance()->setReadOnly(readOnly);
    }

    // As fixture members the locks outlive the trackers local to a test body, whose destructors
    // may still release them.
    ExtendingLockObject a{"eLockA", 0};
    ExtendingLockObject b{"eLockB", 0};

    // The two releases do not free the locks. Both stay exclusive and extended, listed in the
    // tracker with a at the front, until the tracker lets them go.
    void extendBoth(IOTracker& t)
    {
        a.LockExclusiveExtending(t);
        b.LockExclusiveExtending(t);
        a.LockReleaseExtending();
        b.LockReleaseExtending();
    }
    bool bothFree() const { return !a.isExclusive() && !b.isExclusive(); }
};

// Ids are process-wide, so the first trackers of a process are looked at in
// a process of their own.
TEST_F(IOTrackerTest, FirstIdsOfAProcessStartAtTwo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
    // The child reports through its exit code, because a failed EXPECT there would not reach the
    // parent. The expected ids are 2 for the first tracker, 3 after its renewal and 4 for the
    // second. _Exit ends the child without running the trackers' destructors.
    EXPECT_EXIT(
        {
            IOTracker first(IOTracker::RW);
            const uint64_t id1 = first.getID();
            first.renewID();
            const uint64_t renewed = first.getID();
            IOTracker second(IOTracker::READ_ONLY);
            std::_Exit(id1 == 2 && renewed == 3 && second.getID() == 4 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(IOTrackerTest, WrappedCounterSkipsZero)
{
    taskRtpLock();
    const uint64_t saved = IOTracker::iotGlobalId;
    // The next increment wraps to 0, which is not a valid id, so the tracker must get 1.
    IOTracker::iotGlobalId = UINT64_MAX;
    taskRtpUnlock();
    IOTracker t(IOTracker::RW);
    EXPECT_EQ(t.getID(), 1u);
    taskRtpLock();
    // Without this, later trackers in the process would count up from 1 again and repeat ids
    // already given out.
    IOTracker::iotGlobalId = saved;
    taskRtpUnlock();
}

TEST_F(IOTrackerTest, RenewGivesAFreshIdAndKeepsTheRest)
{
    IOTracker t(IOTracker::RW);
    const uint64_t before = t.getID();
    t.renewID();
    EXPECT_GT(t.getID(), before);
    EXPECT_TRUE(t.isRW());
    uint32_t renewer = 0;
    LockWorker other("tRenewer");
    other.run([&] {
        t.renewID();
        renewer = static_cast<uint32_t>(taskIdSelf());
    });
    // Renewing also records the calling task as the creating one, here the worker instead of the
    // task that built t.
    EXPECT_EQ(t.getCreatingTask(), renewer);
}

// The copy alone carries an injected error; bit 7 is never copied.
TEST_F(IOTrackerTest, CopyFlags)
{
    struct Case
    {
        uint8_t original;
        uint8_t copy;
        // Copying can change its source: in the second row the injected error moves to the copy,
        // and the original is left with IOT_RW alone.
        uint8_t originalAfter;
    };
    const Case cases[] = {
        {IOTracker::IOT_RW, IOTracker::IOT_RW, IOTracker::IOT_RW},
        {IOTracker::IOT_RW | IOTracker::IOT_INJECT_ERROR, IOTracker::IOT_RW | IOTracker::IOT_INJECT_ERROR,
         IOTracker::IOT_RW},
        {IOTracker::IOT_JOURNAL | IOTracker::IOT_NOT_COPIED, IOTracker::IOT_JOURNAL,
         IOTracker::IOT_JOURNAL | IOTracker::IOT_NOT_COPIED},
    };
    for (const Case& c : cases) {
        // Without the cast a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.original));
        IOTracker t(IOTracker::READ_ONLY);
        t.setFlags(c.original);
        IOTracker copy(t);
        EXPECT_EQ(copy.getFlags(), c.copy);
        EXPECT_EQ(t.getFlags(), c.originalAfter);
        EXPECT_EQ(copy.getID(), t.getID());
        EXPECT_EQ(copy.getCreatingTask(), t.getCreatingTask());
        t.setFlags(0);
    }
}

TEST_F(IOTrackerTest, CopySharesTheTransaction)
{
    IOTracker t(IOTracker::RW);
    {
        IOTracker copy(t);
        EXPECT_EQ(t.getHolders(), 2u);
        // Compares pointers: both trackers must use one and the same list. That is why a lock
        // taken through the copy can still be released through t after the copy is gone.
        EXPECT_EQ(copy.getLockObjects(), t.getLockObjects());
        a.LockExclusiveExtending(copy);
        a.LockReleaseExtending();
    }
    EXPECT_EQ(t.getHolders(), 1u);
    EXPECT_TRUE(a.isExtended()) << "destroying a copy releases nothing";
    t.lockRelease();
    EXPECT_TRUE(bothFree());
}

TEST_F(IOTrackerTest, ReadOnlyTrackerReleasesItsLocksInOrderWhenDestroyed)
{
    auto t = std::make_unique<IOTracker>(IOTracker::READ_ONLY);
    extendBoth(*t);
    ASSERT_EQ(t->getLockObjects()->front(), &a);
    t.reset();
    EXPECT_TRUE(bothFree());
    EXPECT_FALSE(a.isExtended());
    EXPECT_FALSE(b.isExtended());
}

TEST_F(IOTrackerTest, RWTrackerDestroyedWithLocksIsFatal)
{
    // The tracker goes out of scope with a still extended, which trips the assertion. An RW
    // tracker has to be committed or released first. The pattern is a regular expression, hence
    // the escaped parentheses.
    EXPECT_FATAL(
        {
            IOTracker t(IOTracker::RW);
            a.LockExclusiveExtending(t);
        },
        "mLockObjectList->empty\\(\\)");
}

// What commit() returns and whether the locks are let go, for each state of
// the journal.
TEST_F(IOTrackerTest, CommitInEveryJournalState)
{
    struct Case
    {
        const char* what;
        bool loaded;
        bool readOnly;
        IOTracker::iotType type;
        // Without a pack the commit gives up before a request is counted. With one, the request
        // counts whatever the result. A missing set is an error only for an RW tracker on writable
        // disks.
        StatusCode result;
        uint32_t commitRequests;
    };
    const Case cases[] = {
        {"no pack", false, false, IOTracker::RW, StatusCode::DiskPackNotLoaded, 0},
        {"read-only disks", true, true, IOTracker::RW, StatusCode::Success, 1},
        {"no set, RW", true, false, IOTracker::RW, StatusCode::UnknownTransaction, 1},
        {"no set, read-only tracker", true, false, IOTracker::READ_ONLY, StatusCode::Success, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setJournal(c.loaded, c.readOnly);
        IOTracker t(c.type);
        extendBoth(t);
        EXPECT_EQ(t.commit(), c.result);
        EXPECT_EQ(t.getCommitRequests(), c.commitRequests);
        // The list must be empty before the iteration ends, since destroying an RW tracker that
        // still has locks is fatal.
        EXPECT_TRUE(t.getLockObjects()->empty());
        EXPECT_TRUE(bothFree()) << "the locks must not outlive a failed commit";
    }
}

TEST_F(IOTrackerTest, CommitIfDirtyOnACleanTrackerOnlyReleases)
{
    setJournal(true, false);
    IOTracker t(IOTracker::RW);
    extendBoth(t);
    // No set was attached, so the tracker is clean and this succeeds, although commit() in the
    // same state returns UnknownTransaction.
    EXPECT_EQ(t.commitIfDirty(), StatusCode::Success);
    EXPECT_EQ(t.getCommitRequests(), 0u) << "the journal is not asked";
    EXPECT_TRUE(bothFree());
}

TEST_F(IOTrackerTest, CommitIfDirtyOnADirtyTrackerCommits)
{
    setJournal(true, false);
    IOTracker t(IOTracker::RW);
    // The journal's set is opaque here; any non-null one makes the tracker dirty.
    t.setJ2Set(reinterpret_cast<J2set*>(&t));
    extendBoth(t);
    EXPECT_EQ(t.commitIfDirty(), StatusCode::UnknownTransaction);
    EXPECT_EQ(t.getCommitRequests(), 1u);
    EXPECT_TRUE(bothFree());
    // Takes the made-up pointer away before t is destroyed, so that its destructor does not meet
    // it as a real set.
    t.setJ2Set(nullptr);
}

// Under the bypass a commit of a lock changes nothing; releasing and ending
// a read-only tracker must still come to an end.
TEST_F(IOTrackerTest, BypassDoesNotHangReleaseOrDestruction)
{
    IOTracker t(IOTracker::RW);
    extendBoth(t);
    LockObjectBase::bypass = true;
    t.lockRelease();
    // Releasing under the bypass returns but takes nothing off the list, so both locks are still
    // there for the real release at the end.
    EXPECT_EQ(t.getLockObjects()->size(), 2u);
    {
        auto ro = std::make_unique<IOTracker>(IOTracker::READ_ONLY);
        ExtendingLockObject c("eLockC", 0);
        // The bypass is lifted while c is taken; under it the call would do nothing and ro would
        // end with no lock to get stuck on.
        LockObjectBase::bypass = false;
        c.LockExclusiveExtending(*ro);
        c.LockReleaseExtending();
        LockObjectBase::bypass = true;
        ro.reset();  // terminates
        LockObjectBase::bypass = false;
        EXPECT_TRUE(c.isExtended());
        // c still carries the ended transaction; destroy it unheld of shared owners.
    }
    // The release must now take effect, or t would be destroyed with two locks listed, which is
    // fatal.
    LockObjectBase::bypass = false;
    t.lockRelease();
    EXPECT_TRUE(bothFree());
}

// Copies made and dropped on several tasks at once keep the holders exact.
TEST_F(IOTrackerTest, ConcurrentCopiesKeepTheHoldersCount)
{
    IOTracker t(IOTracker::RW);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&t] {
            for (int n = 0; n < 2000; ++n) {
                // Copying a copy must raise the same count. The four tasks make 16000 copies in
                // all, and a single lost update would leave a count other than 1.
                IOTracker copy(t);
                IOTracker copy2(copy);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(t.getHolders(), 1u);
}

TEST_F(IOTrackerTest, IdsAreUniqueAcrossTasks)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 1000;
    // Sized before the threads start and not resized later. Each thread appends only to its own
    // inner vector, so no lock is needed.
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&ids, i] {
            for (int n = 0; n < kEach; ++n) {
                IOTracker t(IOTracker::READ_ONLY);
                ids[i].push_back(t.getID());
            }
        });
    for (auto& th : threads)
        th.join();
    std::vector<uint64_t> all;
    for (auto& v : ids)
        all.insert(all.end(), v.begin(), v.end());
    // Sorting brings equal ids together, which lets adjacent_find detect a duplicate among all
    // 4000.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
}

}  // namespace
