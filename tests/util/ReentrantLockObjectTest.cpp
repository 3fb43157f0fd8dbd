#include "util/ReentrantLockObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LockTestSupport.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/ExtendingLockObject.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"

namespace {

std::string hex8(uint32_t v)
{
    std::ostringstream s;
    s << HexPrint(v, 2);
    return s.str();
}

int dumpLock(std::vector<std::string> words, std::string& printed)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    std::ostringstream out;
    const int rc = ConsoleCommand::ExecuteCommand(static_cast<int>(argv.size()), argv.data(), out);
    // Past the console's own "Executing command" line.
    printed = out.str();
    printed.erase(0, printed.find('\n') + 1);
    return rc;
}

// Addresses differ from run to run: "0x7f12..." reads "0x#".
std::string maskAddresses(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == 'x' && i > 0 && text[i - 1] == '0') {
            out += '#';
            while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])))
                ++i;
        }
    }
    return out;
}

class ReentrantLockObjectTest : public ::testing::Test
{
protected:
    void TearDown() override { LockObjectBase::bypass = false; }
};

TEST_F(ReentrantLockObjectTest, OwnerMayTakeItAgainAndMustGiveItBackAsOften)
{
    ReentrantLockObject lock("rTwice", 0);
    lock.Lock();
    lock.Lock();
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_TRUE(ReentrantLockObject::HoldsAnyLock());

    std::atomic<bool> got{false};
    LockWorker other("tOther");
    other.post([&] {
        ReentrantLockObject::LockInstance hold(&lock);
        got = true;
    });
    ASSERT_TRUE(eventually([&] { return lock.blockedTasks() == 1; }));
    lock.LockRelease();
    settle();
    EXPECT_FALSE(got.load());
    lock.LockRelease();
    ASSERT_TRUE(other.waitIdle());
    EXPECT_TRUE(got.load());
    EXPECT_EQ(lock.owner(), 0u);
}

TEST_F(ReentrantLockObjectTest, GuardUnderBypassNeitherTakesNorGives)
{
    ReentrantLockObject lock("rBypass", 0);
    LockObjectBase::bypass = true;
    {
        ReentrantLockObject::LockInstance hold(&lock);
        EXPECT_EQ(lock.owner(), 0u);
        EXPECT_TRUE(lock.OwnsLock());
    }
    LockObjectBase::bypass = false;
    EXPECT_FALSE(lock.OwnsLock());
}

TEST_F(ReentrantLockObjectTest, SetNameAndNullName)
{
    ReentrantLockObject lock(nullptr, 0);
    EXPECT_STREQ(lock.GetName(), "");
    lock.SetName("rRenamed");
    EXPECT_STREQ(lock.GetName(), "rRenamed");
    lock.SetName(nullptr);
    EXPECT_STREQ(lock.GetName(), "");
}

TEST_F(ReentrantLockObjectTest, PrintedForms)
{
    ReentrantLockObject lock("rPrinted", 0);
    std::ostringstream free;
    free << lock;
    EXPECT_EQ(maskAddresses(free.str()), "ReentrantLockObject 0x#(rPrinted): currently UNLOCKED\n");
    lock.Lock();
    std::ostringstream held;
    held << lock;
    EXPECT_NE(held.str().find("): currently LOCKED by " + hex8(taskIdSelf()) + " (" + taskName(0) + ")\n"),
              std::string::npos)
        << held.str();
    EXPECT_NE(held.str().find(" There are 0 other tasks blocked on this LockObject\n"), std::string::npos);
    lock.LockRelease();
}

TEST_F(ReentrantLockObjectTest, ExclusiveLockObjectPrintsOwnerAndWaiters)
{
    LockObject lock("lPrintedX", 0);
    lock.LockExclusive();
    LockWorker waiter("tBlockedOne");
    waiter.post([&] {
        lock.LockShared();
        lock.LockRelease();
    });
    ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 1; }));
    std::ostringstream out;
    out << lock;
    const std::string expected = "): currently LOCKED Exclusive by:\n  " + hex8(taskIdSelf()) + " (" + taskName(0) +
                                 ")\n There are 1 other tasks blocked on this LockObject\n Blocked Lock type is "
                                 "Shared, Blocked ThreadID = " +
                                 hex8(waiter.id()) + " (tBlockedOne)\n";
    EXPECT_NE(out.str().find(expected), std::string::npos) << out.str();
    lock.LockRelease();
    ASSERT_TRUE(waiter.waitIdle());
}

// Two tasks share the lock: one twice for a transaction, one without one.
TEST_F(ReentrantLockObjectTest, ExtendingLockPrintsEachSharedOwner)
{
    ExtendingLockObject lock("ePrinted", 0);
    IOTracker t(IOTracker::READ_ONLY);
    LockWorker a("tSharerA");
    LockWorker b("tSharerB");
    a.run([&] {
        lock.LockShared(t);
        lock.LockShared(t);
    });
    b.run([&] { lock.LockShared(); });
    std::ostringstream out;
    out << lock;
    const std::string s = out.str();
    EXPECT_NE(s.find("  " + hex8(a.id()) + " (tSharerA) for TransID " +
                     std::to_string(static_cast<uint32_t>(t.getID())) + " locked 2 times\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("  " + hex8(b.id()) + " (tSharerB) - not associated with a transaction\n"), std::string::npos)
        << s;
    EXPECT_NE(s.find(" There are 3 active shared locks\n Lock is not currently extended\n"), std::string::npos) << s;
    EXPECT_LT(s.find("tSharerB"), s.find("tSharerA")) << "newest first";
    a.run([&] {
        lock.LockRelease(t);
        lock.LockRelease(t);
    });
    b.run([&] { lock.LockRelease(); });
}

TEST_F(ReentrantLockObjectTest, ExtendedLockPrintsItsTransaction)
{
    ExtendingLockObject lock("eExtendedPrint", 0);
    IOTracker t(IOTracker::RW);
    lock.LockExclusiveExtending(t);
    std::ostringstream out;
    out << lock;
    std::ostringstream id;
    id << HexPrint(t.getID(), 3);
    EXPECT_NE(out.str().find(" Lock is currently extended for TransID " + id.str() +
                             "\n Lock has 1 current explicit user locks\n"),
              std::string::npos)
        << out.str();
    lock.LockReleaseExtending();
    t.lockRelease();
}

TEST_F(ReentrantLockObjectTest, RegistryDumpPrintsOnlyWhatWasAskedButCountsAll)
{
    LockObject held("lHeldNoWaiters", 0);
    held.LockExclusive();
    size_t registered;
    {
        ProtectionLockHolder p;
        registered = LockObjectRegistry().size();
    }
    std::ostringstream some;
    LockObject::Dump(some, false);
    EXPECT_EQ(some.str().find("lHeldNoWaiters"), std::string::npos);
    EXPECT_NE(some.str().find("There are a total of " + std::to_string(registered) + " LockObjects\n"),
              std::string::npos)
        << some.str();
    std::ostringstream all;
    LockObject::Dump(all, true);
    EXPECT_NE(all.str().find("(lHeldNoWaiters): currently LOCKED Exclusive"), std::string::npos);
    held.LockRelease();

    std::ostringstream diags;
    LockObjectDiags(diags);
    const std::string d = diags.str();
    EXPECT_EQ(d.rfind("These are the diags for the LockObjects\n", 0), 0u);
    const size_t lo = d.find(" LockObjects\n\n");
    const size_t ro = d.find(" ReentrantLockObjects\n\n");
    const size_t eo = d.find(" ExtendingLockObjects\n");
    EXPECT_TRUE(lo != std::string::npos && ro != std::string::npos && eo != std::string::npos && lo < ro && ro < eo)
        << d;
}

TEST_F(ReentrantLockObjectTest, DumpLockFindsALockByName)
{
    LockObject plain("lDumpMe", 0);
    std::string printed;
    EXPECT_EQ(dumpLock({"dumpLock", "lDumpMe"}, printed), 0);
    EXPECT_EQ(maskAddresses(printed), "Match found - dumping lock:\nLockObject 0x#(lDumpMe): currently UNLOCKED\n");

    EXPECT_EQ(dumpLock({"dumpLock", "noSuchLockAnywhere"}, printed), 0);
    EXPECT_EQ(printed, "No lock matching the name 'noSuchLockAnywhere' was found\n");

    EXPECT_EQ(dumpLock({"dumpLock"}, printed), -1);
    EXPECT_EQ(printed, "Syntax is: ovu dumpLock <lock name>\n");
}

// Same name in several classes: reentrant first, then plain, then extending.
TEST_F(ReentrantLockObjectTest, DumpLockPrefersReentrantThenPlainThenExtending)
{
    struct Case
    {
        bool reentrant, plain, extending;
        const char* expectedClass;
    };
    const Case cases[] = {
        {true, true, true, "ReentrantLockObject "},
        {false, true, true, "LockObject "},
        {false, false, true, "ExtendingLockObject "},
        {true, false, true, "ReentrantLockObject "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedClass);
        std::unique_ptr<ReentrantLockObject> r(c.reentrant ? new ReentrantLockObject("xShared", 0) : nullptr);
        std::unique_ptr<LockObject> p(c.plain ? new LockObject("xShared", 0) : nullptr);
        std::unique_ptr<ExtendingLockObject> e(c.extending ? new ExtendingLockObject("xShared", 0) : nullptr);
        std::string printed;
        ASSERT_EQ(dumpLock({"dumpLock", "xShared"}, printed), 0);
        EXPECT_EQ(printed.rfind(std::string("Match found - dumping lock:\n") + c.expectedClass, 0), 0u) << printed;
    }
}

TEST_F(ReentrantLockObjectTest, LockDiagnosticsAreRegistered)
{
    testing::internal::CaptureStdout();
    std::ostringstream unused;
    char w0[] = "lockeddiags";
    char w1[] = "LockObject";
    char* argv[] = {w0, w1, nullptr};
    EXPECT_EQ(DiagsCommandHandler(2, argv, unused), 0);
    std::cout.flush();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Invoking DiagnosticHandler function for LockObject (Safety Rating 70) @ "),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("These are the diags for the LockObjects"), std::string::npos);
}

}  // namespace
