/*
 * Exercises the controls around the simulated board: its root folder, boot count, reboot reason,
 * syscall table, start hooks and fatal error exit. Most tests run on a root that the fixture has
 * already started once, and call restartSim to see what a new start keeps or reads again. The
 * system calls go through ovuSyscall, and their effect is then read back with the matching sim
 * functions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

using testsupport::SimRootTest;

class SimControl : public SimRootTest {};

TEST_F(SimControl, RootGetsItsFoldersAndCountsBoots)
{
    for (const char* sub : {"disks", "nvram", "rfa", "kernel"}) {
        struct stat st;
        EXPECT_EQ(stat((rootPath() + "/" + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    }
    EXPECT_EQ(simRootPath(), rootPath());
    // The fixture's own start is the first boot, so one restart brings the count to 2.
    EXPECT_EQ(simBootCount(), 1u);
    restartSim();
    EXPECT_EQ(simBootCount(), 2u);
}

TEST_F(SimControl, StartMakesAMissingNestedRoot)
{
    // Three folder levels are missing here, so the start has to create the parents as well as the
    // root.
    std::string nested = rootPath() + "/a/b/root";
    ASSERT_TRUE(simStart(nested.c_str()));
    struct stat st;
    EXPECT_EQ(stat((nested + "/kernel").c_str(), &st), 0);
    EXPECT_EQ(simRootPath(), nested);
    restartSim();
}

TEST_F(SimControl, RebootReasonIsKeptForTheNextStart)
{
    EXPECT_EQ(simLastRebootReason(), "");
    char reason[256] = {};
    strcpy(reason, "Assertion failed: x at Foo.cpp:12");
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_SET_REBOOT_REASON, reason), 0);
    // The stored reason changes at once, while simLastRebootReason keeps the value read at the
    // last start.
    EXPECT_EQ(simStoredRebootReason(), reason);
    EXPECT_EQ(simLastRebootReason(), "");  // not until the next start
    restartSim();
    EXPECT_EQ(simLastRebootReason(), reason);
    restartSim();
    EXPECT_EQ(simLastRebootReason(), reason);  // kept until replaced

    std::string longText(400, 'r');  // at most 255 characters are kept
    simSetLastRebootReason(longText.c_str());
    restartSim();
    EXPECT_EQ(simLastRebootReason(), longText.substr(0, 255));
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_SET_REBOOT_REASON, nullptr), -1);
}

TEST_F(SimControl, LabModeAndViewerLoggingCalls)
{
    // Starting from 99 shows that the 0 was written by the call and was not there before.
    uint32_t word = 99;
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_LAB_MODE, &word), 0);
    EXPECT_EQ(word, 0u);  // off unless set
    simSetLabMode(true);
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_LAB_MODE, &word), 0);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_LAB_MODE, nullptr), -1);

    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_WV_LOGGING, 1u), 0);
    EXPECT_TRUE(simWvLogging());
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_WV_LOGGING, 0u), 0);
    EXPECT_FALSE(simWvLogging());
}

TEST_F(SimControl, SyscallTableTakesRegistrationsAndRefusesUnknownNumbers)
{
    EXPECT_EQ(ovuSyscall(0x1AFF, 1, 2), -1);
    EXPECT_EQ(errno, S_syscall_UNKNOWN);
    // The handler weights its arguments by place, so 1, 2, 3 gives 123 and a swapped or lost
    // argument changes the result.
    simRegisterSyscall(0x1AFF, [](intptr_t a, intptr_t b, intptr_t c, intptr_t, intptr_t, intptr_t) -> long {
        return a * 100 + b * 10 + c;
    });
    EXPECT_EQ(ovuSyscall(0x1AFF, 1, 2, 3), 123);
    EXPECT_EQ(ovuSyscall(0x1AFF, 4), 400);  // missing arguments are 0
    simUnregisterSyscall(0x1AFF);
    EXPECT_EQ(ovuSyscall(0x1AFF), -1);
}

TEST_F(SimControl, StartHooksRunOnEveryStart)
{
    // The hook captures nothing, so what it records has to live in statics.
    static int runs = 0;
    static std::string seenRoot;
    simAddStartHook("test", [] {
        ++runs;
        seenRoot = simRootPath();
    });
    restartSim();
    // One run means that adding a hook does not call it; it first runs at the next start.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seenRoot, rootPath());
}

TEST(SimControlDeath, EdrErrorInjectEndsTheProcess)
{
    // The threadsafe style runs the test program anew for the child, which avoids forking while
    // other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(edrErrorInject(EDR_KIND_FATAL_ASSERT, "Assert.cpp", 42, nullptr, nullptr, nullptr),
                ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "kind 0x101 at Assert.cpp:42");
    char regs[64];
    regs[0] = 1;
    EXPECT_EQ(saveRegs(regs, sizeof regs), ERROR);
    // The call reports ERROR and still clears the first byte, so the old value 1 must be gone.
    EXPECT_EQ(regs[0], 0);
}
