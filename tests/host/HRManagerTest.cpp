/*
 * Checks HRManager through its public calls, its fields and its printed text, with the simulated
 * kernel supplying the values and recording the system calls. The first two tests need just a
 * simulated root of their own, while the rest run on a fixture that supplies the manager and
 * lowers its pack flag before the test body. The manager is reached as a singleton, so a test that
 * plants a pointer, a call recording or a LUN limit takes it back before it ends. Link changes are
 * followed from the manager into SystemManager and the host LBA tracker.
 */
#include "host/HRManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>

#include "host/HostLbaTracker.h"
#include "host/HostRequestTestSupport.h"
#include "sim/SimControl.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "util/DiagnosticHandler.h"

namespace {

TEST(HRManagerTest, SerialNumberIsTheKernelsCutToTheBuffer)
{
    testsupport::ScopedSimRoot root;
    // A new root gets a serial of its own, kept across restarts.
    const std::string made = simSerialNumber();
    ASSERT_EQ(made.size(), 16u);
    // Position 7 counts from zero: in the serial set below, OVSIM0051234ABCD, it is the 5 after
    // the two zeros.
    EXPECT_EQ(made[7], '5');
    root.restart();
    EXPECT_EQ(simSerialNumber(), made);

    simSetSerialNumber("OVSIM0051234ABCD");
    struct Case
    {
        int size;
        const char* text;
    };
    // Sixteen characters need 17 bytes with the terminator, so 17 is the smallest size that
    // returns the serial whole. At 16 the final D is dropped, and the call still reports Success.
    for (const Case c : {Case{256, "OVSIM0051234ABCD"}, Case{17, "OVSIM0051234ABCD"}, Case{16, "OVSIM0051234ABC"},
                         Case{1, ""}}) {
        SCOPED_TRACE(c.size);
        char buffer[300];
        // The array is longer than the largest size tried, so buffer[c.size] is a valid element
        // and keeps its Z unless the call writes one byte too far.
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(HRManager::GetInstance()->getSerialNumber(buffer, c.size), StatusCode::Success);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.size], 'Z') << "nothing written past the buffer";
    }

    char buffer[32] = "old";
    // A size of zero has no room even for a terminator, so it is an error and not a shortened
    // Success.
    EXPECT_EQ(HRManager::GetInstance()->getSerialNumber(buffer, 0), StatusCode::BufferTooSmall);
    simSetSerialNumber("");
    EXPECT_EQ(HRManager::GetInstance()->getSerialNumber(buffer, sizeof buffer), StatusCode::InternalError);
    EXPECT_STREQ(buffer, "");
}

TEST(HRManagerTest, BatteryBootStateIsTheKernels)
{
    testsupport::ScopedSimRoot root;
    // Off comes last, so the restart below begins from off and has to bring the state back to on.
    for (bool on : {true, false}) {
        simSetBattBootState(on);
        // Starting from the opposite value makes a call that returns Success without writing its
        // result fail the next check.
        bool state = !on;
        EXPECT_EQ(HRManager::GetInstance()->getBattBootState(state), StatusCode::Success);
        EXPECT_EQ(state, on);
    }
    root.restart();
    bool state = false;
    HRManager::GetInstance()->getBattBootState(state);
    EXPECT_TRUE(state) << "on at every start";
}

class HRManagerStateTest : public hosttest::HRManagerFixture
{
protected:
    void SetUp() override
    {
        HRManagerFixture::SetUp();
        // Cleared after the base setup, so whatever that leaves in the flag, the tests of this
        // class begin with the pack not ready.
        hrm()->mPackReady = false;
    }
};

TEST_F(HRManagerStateTest, StateShowsTheManagerBeforeThePackLoad)
{
    std::string text;
    ASSERT_EQ(testsupport::runConsoleLine("state hrm", &text), 0);
    // The pieces are searched for separately, and those for the down queue and the I/O count stop
    // before the value, which is not fixed here.
    for (const char* line :
         {"HOST REQUEST MANAGER INFORMATION\n", "\nHRM Status\n==========\nDrive pack is NOT READY\n",
          "HRM initialised TRUE\nHRM noSpace is FALSE\n\ndown queue\t= 0x", "up queue\t= 0x0\n",
          "HRM-up ID\t= 0x0\nTask pri\t= 100\nTask stack\t= 65536\nMSG Q depth\t= 300\nMGMT Q depth\t= 10\n"
          "MSG Q timeout\t= -1\nRegistered Transports\t= 1\nTransports up\t= 0\n",
          "Non-CM ThrottleTicks  = 0\nCM ThrottleTicks      = 0\nOverall ThrottleTicks = 0\n", "Max LUN\t\t= 0\n",
          "I/O Count\t= "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    // Differing values show how the two combine: 5 and 7 give an overall 7, the larger one and not
    // the sum. Throttling also turns the noSpace line from FALSE to TRUE.
    hrm()->mNonCMThrottleTicks = 5;
    hrm()->mCMThrottleTicks = 7;
    std::ostringstream os;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(os, "HRM");
    const std::string diags = os.str();
    for (const char* line : {"These are the diags for the HRM\n\n\nHRM Status\n", "HRM noSpace is TRUE\n",
                             "Non-CM ThrottleTicks  = 5\n", "CM ThrottleTicks      = 7\n",
                             "Overall ThrottleTicks = 7\n"})
        EXPECT_NE(diags.find(line), std::string::npos) << line << "\n" << diags;
}

TEST_F(HRManagerStateTest, ASecondInitializeFailsAndChangesNothing)
{
    const MSG_Q_ID down = hrm()->mRequestQ;
    const MSG_Q_ID mgmt = hrm()->mMgmtQ;
    // Without these two checks, the comparisons after the second call could pass with null on both
    // sides.
    ASSERT_NE(down, nullptr);
    ASSERT_NE(mgmt, nullptr);
    testsupport::ConsoleCapture capture;
    EXPECT_EQ(hrm()->Initialize(), StatusCode::InitFailed);
    EXPECT_NE(capture.text().find("iosched: HRManager::initialize: ERROR called > 1 times!\n"), std::string::npos);
    EXPECT_EQ(hrm()->mRequestQ, down);
    EXPECT_EQ(hrm()->mMgmtQ, mgmt);
    EXPECT_EQ(hrm()->numberOfTransports(), 1u);
}

TEST_F(HRManagerStateTest, LinkChangesAreCountedAndPassedToTheSystemManager)
{
    SystemManager* sm = SystemManager::GetInstance();
    HostLbaTracker cache(4);
    sm->pHostLbaCacheTracker = &cache;
    // Changes counted earlier stay in the SystemManager's record, so the two made here are looked
    // up at before and before + 1.
    const uint32_t before = sm->transportChangeCount();
    hrm()->transportChange(HRManager::TRANSPORT_UP);
    EXPECT_EQ(hrm()->mTransportsUp.load(), 1u);
    EXPECT_EQ(cache.readAheadInvalidations(), 0u);
    hrm()->transportChange(HRManager::TRANSPORT_DOWN);
    EXPECT_EQ(hrm()->mTransportsUp.load(), 0u);
    EXPECT_EQ(cache.readAheadInvalidations(), 1u) << "the windows dropped with the link";
    // The tracker is a local of this test, so the singleton must let go of it before the test
    // returns. The checks since it was planted are EXPECTs, which carry on after a failure; an
    // ASSERT there could return with the pointer still set.
    sm->pHostLbaCacheTracker = nullptr;
    ASSERT_EQ(sm->transportChangeCount(), before + 2);
    EXPECT_EQ(sm->transportChangeAt(before), HRManager::TRANSPORT_UP);
    EXPECT_EQ(sm->transportChangeAt(before + 1), HRManager::TRANSPORT_DOWN);

    // More links up than transports, or a link down that was never up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        int ups;
        HRManager::transportState last;
        const char* report;
    };
    // With one transport registered, the first link up takes the count from 0 to 1 and the second
    // is stopped because 1 is not below 1. A link down at count 0 is stopped before the count
    // could wrap below zero.
    for (const Case c : {Case{1, HRManager::TRANSPORT_UP, "transportsUp \\(1\\) asserted to be  < numberOfTransports \\(\\) \\(1\\)"},
                         Case{0, HRManager::TRANSPORT_DOWN, "transportsUp \\(0\\) asserted to be  > 0"}}) {
        // The death test matches its pattern against standard error, so the child sends standard
        // output there too, after flushing what was already buffered. The changes happen in the
        // child and leave this process's count at 0.
        EXPECT_DEATH(
            {
                std::fflush(stdout);
                dup2(2, 1);
                for (int i = 0; i < c.ups; ++i)
                    hrm()->transportChange(HRManager::TRANSPORT_UP);
                hrm()->transportChange(c.last);
            },
            c.report);
    }
}

TEST_F(HRManagerStateTest, PackLoadPublishesTheLunsAndSetsTheReadyFlags)
{
    for (int number : {OVU_SYSCALL_SET_MAX_LUN, OVU_SYSCALL_SET_MAX_LBA, OVU_SYSCALL_RTP_STATE})
        simRecordSyscall(number, true);
    // Drops calls recorded before this point, so the counts below belong to this load alone.
    simClearSyscallCalls();
    hrm()->mMaxLun = 2;
    EXPECT_EQ(hrm()->LoadDiskPack(), StatusCode::Success);
    EXPECT_TRUE(hrm()->isPackReady());
    EXPECT_TRUE(hrm()->isMediaReady());
    // Every LUN from 0 to the highest is declared, then the media made visible.
    const std::vector<SimSyscallCall> luns = simSyscallCalls(OVU_SYSCALL_SET_MAX_LUN);
    ASSERT_EQ(luns.size(), 3u);
    for (intptr_t i = 0; i < 3; ++i)
        EXPECT_EQ(luns[i].args[0], i);
    EXPECT_EQ(simSyscallCalls(OVU_SYSCALL_SET_MAX_LBA).size(), 3u);
    std::vector<SimSyscallCall> media = simSyscallCalls(OVU_SYSCALL_RTP_STATE);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].args[0], 3);

    simClearSyscallCalls();
    EXPECT_EQ(hrm()->UnloadDiskPack(), StatusCode::Success);
    EXPECT_FALSE(hrm()->isPackReady());
    EXPECT_FALSE(hrm()->isMediaReady());
    media = simSyscallCalls(OVU_SYSCALL_RTP_STATE);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].args[0], 4);

    // Media that cannot be made visible leave the pack not ready, the media flag set.
    simFailSyscall(OVU_SYSCALL_RTP_STATE, 1);
    EXPECT_EQ(hrm()->LoadDiskPack(), StatusCode::InternalError);
    EXPECT_FALSE(hrm()->isPackReady());
    // The failed load does not take the media flag back, so isMediaReady alone does not tell that
    // a load succeeded.
    EXPECT_TRUE(hrm()->isMediaReady());

    for (int number : {OVU_SYSCALL_SET_MAX_LUN, OVU_SYSCALL_SET_MAX_LBA, OVU_SYSCALL_RTP_STATE})
        simRecordSyscall(number, false);
    hrm()->mMaxLun = 0;
    // Lowers the media flag that the failed load left set.
    hrm()->UnloadDiskPack();
}

TEST_F(HRManagerStateTest, PerfInfoPrintsAndClearsTheFiveTimings)
{
    // Two of the five timings get a sample, yet all five titles are expected, so a timing without
    // samples is printed as well.
    hrm()->readClientReqPerfAccumulator.AddSample(40);
    hrm()->j1FlushPerfAccumulator.AddSample(7);
    std::ostringstream os;
    hrm()->PerfInfo(os, false, false);
    const std::string text = os.str();
    size_t at = 0;
    for (const char* title : {"HRM Write (->J1) ClientRequest timings:\n", "HRM Write (->disk) ClientRequest timings:\n",
                              "HRM Read ClientRequest timings:\n", "HRM Mgmt ClientRequest timings:\n",
                              "J1 Flush timings:\n"}) {
        const size_t found = text.find(title, at);
        EXPECT_NE(found, std::string::npos) << title << " in order\n" << text;
        // The next search starts at the title just found, so a title printed too early is missed
        // and fails. A missing title leaves the position alone, and the later ones are still
        // checked.
        at = found == std::string::npos ? at : found;
    }
    std::ostringstream cleared;
    // With the last argument true the call prints nothing and resets the timings: the count
    // returns to 0, and the minimum goes from 7 to the largest 32-bit value.
    hrm()->PerfInfo(cleared, false, true);
    EXPECT_EQ(cleared.str(), "");
    EXPECT_EQ(hrm()->readClientReqPerfAccumulator.count, 0u);
    EXPECT_EQ(hrm()->j1FlushPerfAccumulator.minimum, 0xFFFFFFFFu);
}

}  // namespace
