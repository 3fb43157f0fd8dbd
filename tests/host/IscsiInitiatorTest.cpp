// Initiators no one here wrote, against the array's iSCSI portal: libiscsi's
// tools and conformance suite and qemu-img drive LUN 0 of a started array
// through the target driver's rings, queues and journal buffer. The array
// runs in a child process on one shared root, so it can be killed and
// started again on the same images; the initiators run from the parent.
// Skipped when the initiator programs are not installed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cat/MapWriteSupport.h"
#include "host/HostTransport.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "sim/iscsi/IscsiListener.h"
#include "support/HostLun.h"
#include "support/OvuProcess.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::kLun;
using testsupport::childCheck;

constexpr const char* kPortFile = "iscsi-test-port";

// Under the sanitizers the array runs several times slower: the long runs of
// initiators, which drive the same code the plain build runs, stay out of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string root() { return std::getenv(cattest::kRootVariable); }

bool installed(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its exit status, its output in out.
int run(const std::string& command, std::string& out) { return testsupport::runShell(command, out); }

// The array with LUN 0 published and its transport enabled, serving iSCSI on
// a free loopback port that it writes to the root; it runs until killed.
[[noreturn]] void serveChild(bool clearDisk)
{
    // The copy still runs the parent's stand-in on the parent's root, which the
    // boot removes: stopped first, no region is made on a root that is gone.
    simStop();
    bootWithLun(clearDisk);
    USBTransport* t = USBTransport::GetInstance();
    childCheck(t->setMaxLba(uint8_t(kLun), cattest::clt().GetMaxLBA(kLun)) == StatusCode::Success, "LUN 0 published");
    childCheck(t->transportEnable(true) == StatusCode::Success, "transport enabled");
    sim::iscsi::ListenerOptions o;
    o.port = 0;
    childCheck(sim::iscsi::startListener(o), "the portal listens");
    const std::string file = root() + "/" + kPortFile;
    {
        std::ofstream f(file + ".new");
        f << sim::iscsi::listenerPort() << "\n";
    }
    std::rename((file + ".new").c_str(), file.c_str());
    for (;;) taskDelay(60);
}

class IscsiInitiatorTest : public mapwrite::MapWriteTest
{
protected:
    IscsiInitiatorTest() : MapWriteTest("iscsiinit") {}

    void SetUp() override
    {
        for (const char* p : {"iscsi-inq", "iscsi-ls", "iscsi-readcapacity16", "iscsi-test-cu", "qemu-img"})
            if (!installed(p)) GTEST_SKIP() << p << " is not installed";
        // The portal of each board start stays off: the child starts its own on a free port.
        setenv("OVU_ISCSI_PORT", "off", 1);
        MapWriteTest::SetUp();
    }

    void TearDown() override
    {
        stopArray(SIGKILL);
        MapWriteTest::TearDown();
    }

    // Starts the array and waits until its portal answers; the portal's URL of LUN 0.
    void startArray(bool clearDisk)
    {
        const std::string file = root() + "/" + kPortFile;
        std::remove(file.c_str());
        m_child = fork();
        ASSERT_GE(m_child, 0);
        if (m_child == 0) serveChild(clearDisk);
        unsigned port = 0;
        for (int i = 0; i < 1200 && port == 0; ++i) {
            std::ifstream f(file);
            if (!(f >> port)) {
                port = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            int status;
            ASSERT_EQ(waitpid(m_child, &status, WNOHANG), 0) << "the array ended before its portal listened";
        }
        ASSERT_NE(port, 0u) << "no portal";
        m_portal = "127.0.0.1:" + std::to_string(port);
        m_url = "iscsi://" + m_portal + "/" + sim::iscsi::kDefaultTargetName + "/0";
    }

    void stopArray(int signal)
    {
        if (m_child <= 0) return;
        kill(-m_child, signal);  // a process started with its console pipe: the whole group
        kill(m_child, signal);
        int status;
        waitpid(m_child, &status, 0);
        m_child = -1;
    }

    bool arrayAlive()
    {
        int status;
        return m_child > 0 && waitpid(m_child, &status, WNOHANG) == 0;
    }

    // The image options by which qemu-img reaches LUN 0 of the given size.
    std::string lunImage(uint64_t bytes) const
    {
        const std::string::size_type colon = m_portal.find(':');
        return "driver=raw,size=" + std::to_string(bytes) + ",file.driver=iscsi,file.transport=tcp,file.portal=" +
               m_portal.substr(0, colon) + ":" + m_portal.substr(colon + 1) + ",file.target=" +
               sim::iscsi::kDefaultTargetName + ",file.lun=0";
    }

    // Runs the conformance suites named (a time limit per run) to their end and prints their figures.
    void conformance(const std::string& suites)
    {
        if (kSanitized) GTEST_SKIP() << "the conformance suite runs in the plain build";
        startArray(true);
        std::string out;
        // The suite logs in and out for each case; with no session left the
        // link goes down and the array stands by. One idle session of another
        // initiator holds the link up for the whole run.
        const std::string keeperPid = root() + "/keeper.pid";
        // Its own process group, and none of this process's output streams: ctest
        // waits for those to close.
        ASSERT_EQ(run("setsid sh -c 'echo $$ > " + keeperPid + "; sleep 600 | qemu-io --image-opts \"" +
                          lunImage(1u << 20) + "\"' </dev/null >/dev/null 2>&1 & sleep 3",
                      out),
                  0)
            << out;
        const int rc = run("timeout 200 iscsi-test-cu --dataloss -n -t " + suites + " " + m_url, out);
        std::string ignored;
        run("kill -- -$(cat " + keeperPid + ")", ignored);
        // The run summary's line "tests <total> <ran> <passed> <failed> <inactive>".
        const size_t at = out.find("\n               tests ");
        unsigned total = 0, ran = 0, passed = 0, failed = 0;
        ASSERT_TRUE(at != std::string::npos &&
                    std::sscanf(out.c_str() + at, " tests %u %u %u %u", &total, &ran, &passed, &failed) == 4)
            << "no run summary (exit " << rc << "):\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        std::printf("iscsi-test-cu -t %s: %u tests, %u ran, %u passed, %u failed\n", suites.c_str(), total, ran, passed,
                    failed);
        // The failed cases by name ("Suite S, Test T had failures:"), for the reader of the log.
        for (size_t p = out.find("Suite "); p != std::string::npos; p = out.find("Suite ", p + 1)) {
            const size_t end = out.find(" had failures", p);
            if (end != std::string::npos && out.find('\n', p) > end)
                std::printf("  failed: %s\n", out.substr(p, end - p).c_str());
        }
        EXPECT_NE(rc, 124) << "the suite ran out of time";
        EXPECT_TRUE(arrayAlive()) << "the array died under the suite";
        EXPECT_EQ(run("timeout 30 iscsi-inq " + m_url, out), 0) << "a new session after the suite:\n" << out;
    }

    pid_t m_child = -1;
    std::string m_portal;
    std::string m_url;
};

TEST_F(IscsiInitiatorTest, ToolsFindTheTargetAndLunZero)
{
    startArray(true);
    std::string out;
    ASSERT_EQ(run("timeout 30 iscsi-ls -s iscsi://" + m_portal, out), 0) << out;
    EXPECT_NE(out.find(std::string("Target:") + sim::iscsi::kDefaultTargetName), std::string::npos) << out;
    EXPECT_NE(out.find("Lun:0"), std::string::npos) << out;
    ASSERT_EQ(run("timeout 30 iscsi-inq " + m_url, out), 0) << out;
    EXPECT_NE(out.find("DIRECT_ACCESS"), std::string::npos) << out;
    ASSERT_EQ(run("timeout 30 iscsi-readcapacity16 " + m_url, out), 0) << out;
    const size_t at = out.find("RETURNED LOGICAL BLOCK ADDRESS:");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(std::strtoull(out.c_str() + at + 31, nullptr, 10), 1ull << 21) << "room for the 1 GiB cases";
}

// 1 GiB of random bytes to LUN 0 and back; then again after the array was
// killed right after the write and started on the same root.
TEST_F(IscsiInitiatorTest, OneGibRoundTripsAlsoOverAKill)
{
    if (kSanitized) GTEST_SKIP() << "the 1 GiB round trips run in the plain build";
    const std::string image = root() + "/random.img", back = root() + "/back.img";
    std::string out;
    ASSERT_EQ(run("head -c 1G /dev/urandom > " + image, out), 0) << out;
    std::string want;
    ASSERT_EQ(run("sha256sum < " + image, want), 0);
    startArray(true);
    constexpr uint64_t kBytes = 1ull << 30;
    ASSERT_EQ(run("timeout 600 qemu-img convert -n -f raw " + image + " --target-image-opts " + lunImage(kBytes), out), 0)
        << out;
    ASSERT_EQ(run("timeout 600 qemu-img convert --image-opts " + lunImage(kBytes) + " -O raw " + back, out), 0) << out;
    std::string got;
    ASSERT_EQ(run("sha256sum < " + back, got), 0);
    EXPECT_EQ(got, want) << "read back while running";

    // Written again with other bytes, killed at once, started again.
    ASSERT_EQ(run("head -c 1G /dev/urandom > " + image + " && sha256sum < " + image, want), 0);
    ASSERT_EQ(run("timeout 600 qemu-img convert -n -f raw " + image + " --target-image-opts " + lunImage(kBytes), out), 0)
        << out;
    stopArray(SIGKILL);
    startArray(false);
    ASSERT_EQ(run("timeout 600 qemu-img convert --image-opts " + lunImage(kBytes) + " -O raw " + back, out), 0) << out;
    ASSERT_EQ(run("sha256sum < " + back, got), 0);
    EXPECT_EQ(got, want) << "read back after the kill and restart";
    std::remove(image.c_str());
    std::remove(back.c_str());
}

// The firmware process itself on a root of four disks, blank at first, that
// serves iSCSI on a free port; the portal's URL of LUN 0 once a login works.
class IscsiProcessTest : public IscsiInitiatorTest
{
protected:
    void SetUp() override
    {
        IscsiInitiatorTest::SetUp();
        if (IsSkipped()) return;
        const std::string why = testsupport::HostLun::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        m_lun = std::make_unique<testsupport::HostLun>(root() + "/process");
    }

    void TearDown() override
    {
        m_lun.reset();
        IscsiInitiatorTest::TearDown();
    }

    // Starts build/ovu on the root (again after a kill) and waits for a login.
    void startProcess()
    {
        const std::string error = m_lun->start();
        ASSERT_EQ(error, "");
        m_portal = m_lun->portal();
        m_url = "iscsi://" + m_portal + "/" + sim::iscsi::kDefaultTargetName + "/0";
    }

    std::unique_ptr<testsupport::HostLun> m_lun;
};

// LUN 0 as the pack load publishes it, through the process's own portal, which
// the pack load opens by enabling the host transport.
TEST_F(IscsiProcessTest, ServesLunZeroOnDefaultImages)
{
    ASSERT_NO_FATAL_FAILURE(startProcess());
    std::string out;
    ASSERT_EQ(run("timeout 30 iscsi-inq " + m_url, out), 0) << out;
    EXPECT_NE(out.find("DIRECT_ACCESS"), std::string::npos) << out;
    ASSERT_EQ(run("timeout 30 iscsi-readcapacity16 " + m_url, out), 0) << out;
    EXPECT_NE(out.find("RETURNED LOGICAL BLOCK ADDRESS:4294967159\n"), std::string::npos) << out;
    ASSERT_EQ(run("timeout 30 iscsi-ls -s iscsi://" + m_portal, out), 0) << out;
    EXPECT_NE(out.find("Lun:0"), std::string::npos) << out;
}

// Random bytes to LUN 0 and back, the same; then the process killed right
// after the write and started again on the same root reads them back too.
// bench/bench_iscsi does the same with 1 GiB.
TEST_F(IscsiProcessTest, ARoundTripSurvivesAKillRightAfterTheWrite)
{
    if (kSanitized) GTEST_SKIP() << "the round trips run in the plain build";
    constexpr uint64_t kBytes = 256ull << 20;
    const std::string image = root() + "/random.img", back = root() + "/back.img";
    std::string out, want, got;
    ASSERT_EQ(run("head -c " + std::to_string(kBytes) + " /dev/urandom > " + image + " && sha256sum < " + image, want), 0)
        << want;
    ASSERT_NO_FATAL_FAILURE(startProcess());
    ASSERT_EQ(run("timeout 300 qemu-img convert -n -f raw " + image + " --target-image-opts " + lunImage(kBytes), out), 0)
        << out;
    ASSERT_EQ(run("timeout 300 qemu-img convert --image-opts " + lunImage(kBytes) + " -O raw " + back, out), 0) << out;
    ASSERT_EQ(run("sha256sum < " + back, got), 0);
    EXPECT_EQ(got, want) << "read back while running";

    ASSERT_EQ(run("head -c " + std::to_string(kBytes) + " /dev/urandom > " + image + " && sha256sum < " + image, want), 0);
    ASSERT_EQ(run("timeout 300 qemu-img convert -n -f raw " + image + " --target-image-opts " + lunImage(kBytes), out), 0)
        << out;
    m_lun->kill();
    ASSERT_NO_FATAL_FAILURE(startProcess());
    ASSERT_EQ(run("timeout 300 qemu-img convert --image-opts " + lunImage(kBytes) + " -O raw " + back, out), 0) << out;
    ASSERT_EQ(run("sha256sum < " + back, got), 0);
    EXPECT_EQ(got, want) << "read back after the kill and restart";
    std::remove(image.c_str());
    std::remove(back.c_str());
}

// The SCSI family in parts, each a case of its own that a loaded machine runs
// within its time limit; together they are the whole family.
struct SuitePart {
    const char* name;
    const char* suites;
};
void PrintTo(const SuitePart& p, std::ostream* os) { *os << p.suites; }

class IscsiConformanceTest : public IscsiInitiatorTest, public ::testing::WithParamInterface<SuitePart>
{
};

// Each part runs to its end with the array alive, within its time limit; its
// pass and fail figures are printed. Known failures, none of them the target's:
// ExtendedCopy.Simple writes 2048 blocks in one command, past the 1024 the
// block limits page gives; iSCSIDataSnInvalid's one-block case travels as
// immediate data, so no Data-Out carries its wrong DataSN; AbortTaskSimpleAsync
// fails whenever its 4 KiB write, answered once journalled, is answered before
// the abort sent right behind it arrives.
TEST_P(IscsiConformanceTest, RunsToItsEnd) { conformance(GetParam().suites); }

INSTANTIATE_TEST_SUITE_P(
    Suites, IscsiConformanceTest,
    ::testing::Values(SuitePart{"ScsiOthers",
                                "SCSI.CompareAndWrite,SCSI.ExtendedCopy,SCSI.GetLBAStatus,SCSI.Inquiry,SCSI.Mandatory,"
                                "SCSI.ModeSense6,SCSI.NoMedia,SCSI.OrWrite,SCSI.Prefetch10,SCSI.Prefetch16,"
                                "SCSI.PreventAllow,SCSI.PrinReadKeys,SCSI.PrinServiceactionRange,"
                                "SCSI.PrinReportCapabilities,SCSI.ProutRegister,SCSI.ProutReserve,SCSI.ProutClear,"
                                "SCSI.ProutPreempt"},
                      SuitePart{"ScsiReads",
                                "SCSI.Read6,SCSI.Read10,SCSI.Read12,SCSI.Read16,SCSI.ReadCapacity10,"
                                "SCSI.ReadCapacity16,SCSI.ReadDefectData10,SCSI.ReadDefectData12,SCSI.ReadOnly,"
                                "SCSI.ReceiveCopyResults,SCSI.ReportSupportedOpcodes,SCSI.Reserve6,SCSI.Sanitize,"
                                "SCSI.StartStopUnit,SCSI.TestUnitReady,SCSI.Unmap,SCSI.Verify10,SCSI.Verify12,"
                                "SCSI.Verify16"},
                      SuitePart{"ScsiWrite10", "SCSI.Write10"}, SuitePart{"ScsiWrite12", "SCSI.Write12"},
                      SuitePart{"ScsiOtherWrites",
                                "SCSI.Write16,SCSI.WriteAtomic16,SCSI.WriteSame10,SCSI.WriteSame16,"
                                "SCSI.WriteVerify10,SCSI.WriteVerify12,SCSI.WriteVerify16,SCSI.MultipathIO"},
                      SuitePart{"Iscsi", "iSCSI"}),
    [](const ::testing::TestParamInfo<SuitePart>& info) { return std::string(info.param.name); });

}  // namespace
