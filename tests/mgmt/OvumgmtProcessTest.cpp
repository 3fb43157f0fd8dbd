// The host tool ovumgmt against the firmware process on a root of its own:
// pages and commands over iSCSI on loopback, as a host's management
// application reaches the array.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/SataImage.h"
#include "support/OvuProcess.h"
#include "support/SimRoot.h"

namespace {


class OvumgmtProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::filesystem::path ovu = testsupport::ovuBinary();
        m_ovu = ovu.string();
        m_tool = (ovu.parent_path() / "ovumgmt").string();
        if (access(m_ovu.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << m_ovu;
        if (access(m_tool.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << m_tool << " (libiscsi-dev missing)";
        m_root = testsupport::makeTempDir("ovumgmt");
        for (unsigned slot : {0u, 1u}) {
            std::string error;
            ASSERT_TRUE(sataCreateImage(m_root, slot, 8ull << 30, error)) << error;
        }
        const std::string start =
            viaLauncher() ? "OVU_RUN_NO_BUILD=1 OVU_BINARY=" + testsupport::quoted(m_ovu) + " OVU_ROOT=" + m_root + " " +
                                testsupport::quoted(std::filesystem::path(OVU_SOURCE_ROOT) / "tools" / "run")
                          : testsupport::quoted(m_ovu) + " --root " + m_root;
        m_child = fork();
        ASSERT_GE(m_child, 0);
        if (m_child == 0) {
            // The console reads standard input: a pipe nobody writes keeps it
            // up. The exit status of the run lands in ROOT.rc.
            setpgid(0, 0);
            setenv("OVU_ISCSI_PORT", "0", 1);
            execl("/bin/sh", "sh", "-c",
                  ("sleep 100000 | { " + start + " >>" + m_root + ".log 2>&1; echo $? >" + m_root + ".rc; }").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    void TearDown() override
    {
        if (m_child > 0) {
            kill(-m_child, SIGKILL);
            kill(m_child, SIGKILL);
            int status = 0;
            waitpid(m_child, &status, 0);
        }
        // The launcher starts the array in a session of its own: found by the root it was given.
        if (viaLauncher()) {
            const std::vector<pid_t> arrays = arraysOnRoot();
            for (pid_t pid : arrays)
                kill(pid, SIGKILL);
            // Not our children: gone once their /proc entries are (or show a
            // zombie); the root goes only after, so that no write lands in a
            // removed tree.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (pid_t pid : arrays)
                while (running(pid) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!m_root.empty()) {
            testsupport::removeTree(m_root);
            std::remove((m_root + ".rc").c_str());
        }
    }

    virtual bool viaLauncher() const { return false; }

    // The process has a /proc entry and is no zombie.
    static bool running(pid_t pid)
    {
        const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    }

    // The processes whose environment names this test's root.
    std::vector<pid_t> arraysOnRoot() const
    {
        std::vector<pid_t> found;
        const std::string want = "OVU_ROOT=" + m_root;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::istringstream env(testsupport::readFile(e.path() / "environ"));
            for (std::string entry; std::getline(env, entry, '\0');)
                if (entry == want) {
                    found.push_back(pid_t(std::stol(name)));
                    break;
                }
        }
        return found;
    }

    std::string log() const { return testsupport::readFile(m_root + ".log"); }
    std::string logTail() const
    {
        const std::string text = log();
        return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    }

    // Where text stands in the log at or after from, waiting for it at most
    // `seconds`; npos when it did not come.
    size_t waitForLog(const std::string& text, size_t from, int seconds) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const size_t at = log().find(text, from);
            if (at != std::string::npos || std::chrono::steady_clock::now() > deadline)
                return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The run's exit status once it has ended, waiting at most `seconds`; -1 when it runs on.
    int waitForExit(int seconds) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string rc = testsupport::readFile(m_root + ".rc");
            if (!rc.empty() && rc.back() == '\n')
                return std::stoi(rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    int portalPort() const { return std::atoi(testsupport::readFile(m_root + "/kernel/iscsi-port").c_str()); }

    int tool(const std::string& words, std::string& out, long seconds = 60)
    {
        return testsupport::runShell("timeout " + std::to_string(seconds) + " " + m_tool + " --root " + m_root + " " +
                                         words,
                                     out);
    }

    // Until the pack has loaded there is no portal, or no LUN behind it: one
    // deadline in all, each try cut to the time left.
    int firstAnswer(const std::string& words, std::string& out)
    {
        int rc = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const long left =
                std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            rc = tool(words, out, left);
            if (rc == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return rc;
    }

    std::string m_ovu, m_tool, m_root;
    pid_t m_child = -1;
};

TEST_F(OvumgmtProcessTest, PagesAndRefusalsReachTheHost)
{
    std::string out;
    ASSERT_EQ(firstAnswer("page 6", out), 0) << out << testsupport::readFile(m_root + ".log").substr(0, 4000);
    EXPECT_EQ(out, "page: PROTOCOL_VERSION (0x06)\nversion: 0.11\n");

    struct Case {
        const char* words;
        int rc;
        const char* text;
    };
    const Case cases[] = {
        {"raw 5A0000060000000400", 0, "0000: 7a 06 00 02 00 0b\n"},
        {"raw EA120000000000000000", 1, "status 18 (UnknownScsiRequest)\n"},
        {"page config", 0, "slots: 5\n"},
        {"page 3", 0, "slot 4: off not in pack\n"},
        {"page 9", 0, "alwaysOn"},
        {"select 0x30 yellow 80", 0, "done\n"},
        {"page options", 0, "yellow: 80.00%\n"},
        {"select 0x0D 5 Photos", 1, "status 32 (InvalidLun)\n"},
        {"disk remove 5", 0, "result: 1 (bad slot or no pack)\n"},
        {"page 0xE2", 2, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool(c.words, out), c.rc) << c.words << ": " << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.words << ": " << out;
    }
}

// The operations and the data store as the host tool sends them, replies decoded.
TEST_F(OvumgmtProcessTest, OperationsAndTheDataStoreReachTheArray)
{
    std::string out;
    ASSERT_EQ(firstAnswer("op getdim", out), 0) << out << testsupport::readFile(m_root + ".log").substr(0, 4000);
    EXPECT_EQ(out, "dim level: 60\n");

    const std::string file = m_root + "/sectors.bin";
    {
        std::string bytes(512, '\x40');
        bytes += std::string(512, '\x41');
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    struct Case {
        std::string words;
        int rc;
        std::string text;  // found in the output
    };
    const std::string row40 = "0000: 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40\n";
    const Case cases[] = {
        {"op setdim 25", 0, "status: done\n"},
        {"op 0x21", 0, "dim level: 25\n"},
        {"op createlun 1073741824", 0, "status: done\n"},
        {"op nextlunid", 0, "unique LUN id: "},
        {"gui write 3 " + file, 0, "written: 2 sectors\n"},
        {"gui read 3 2", 0, row40},
        {"gui read 3 2", 0, "0200: 41 41 41 41"},
        {"gui read 4 1", 0, "0000: 41 41 41 41"},
        {"gui read 127 2", 1, "status 12 (BadCommand)\n"},
        {"op createlun 100", 1, "status "},
        {"op 0x80", 0, "status: done\n"},
        {"op teleport", 2, ""},
        {"op getdim 1", 2, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool(c.words, out), c.rc) << c.words << ": " << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.words << ": " << out;
    }
}

// Standby completes after its answer takes the link down, as the log shows.
TEST_F(OvumgmtProcessTest, StandbyCompletesAfterTheAnswer)
{
    std::string out;
    ASSERT_EQ(firstAnswer("op standby", out), 0) << out << testsupport::readFile(m_root + ".log").substr(0, 4000);
    EXPECT_EQ(out, "status: done\n");
    bool logged = false;
    for (int i = 0; i < 480 && !logged; ++i) {
        logged = testsupport::readFile(m_root + ".log").find("***** SYSTEM STANDBY COMPLETE *****") != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(logged) << testsupport::readFile(m_root + ".log");
}

// Power-off waits for the host link: the end of the session that asked for it
// ends the run with status 0.
TEST_F(OvumgmtProcessTest, PowerOffEndsTheRunWhenTheSessionEnds)
{
    std::string out;
    ASSERT_EQ(firstAnswer("op poweroff", out), 0) << out << logTail();
    EXPECT_EQ(out, "status: done\n");
    EXPECT_EQ(waitForExit(240), 0) << logTail();
    EXPECT_NE(log().find("Requesting PMU to turn off the system power"), std::string::npos) << logTail();
}

// The array as its launcher runs it: operations whose answer is followed by
// a reboot, and the start after it.
class OvumgmtLauncherTest : public OvumgmtProcessTest
{
protected:
    bool viaLauncher() const override { return true; }

    // Sends words once the array answers; then the texts in order, each
    // within `seconds` of the one before, and the array answering again.
    void answeredThenRebooted(const std::string& words, const std::vector<std::string>& texts, int seconds = 180)
    {
        std::string out;
        ASSERT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
        size_t at = log().size();
        ASSERT_EQ(tool(words, out), 0) << words << ": " << out << logTail();
        EXPECT_EQ(out, "status: done\n") << words;
        for (const std::string& text : texts) {
            at = waitForLog(text, at, seconds);
            ASSERT_NE(at, std::string::npos) << words << ": no '" << text << "' in\n" << logTail();
        }
    }
};

constexpr const char* kRestarted = "exited with 75 (board restart): starting it again";

// Ids 1 and 3 reboot a second after their answer; the launcher starts the
// array again. A factory reset reboots too, and its next start clears the pack.
TEST_F(OvumgmtLauncherTest, ShutdownAndFactoryResetRebootAfterTheAnswer)
{
    struct Case {
        const char* words;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"op shutdown", {"HAManager::Reboot called.", "REBOOTING ... see you on the other side", kRestarted,
                         "RebootReason: ", "HAM initiated reboot"}},
        {"op 3", {"HAManager::Reboot called.", kRestarted, "HAM initiated reboot"}},
        {"op factoryreset", {"rebootReason='Software initiated cleardisk'", kRestarted,
                             "FormatOnStart file exists.  Will do ClearDisk."}},
    };
    for (const Case& c : cases)
        answeredThenRebooted(c.words, c.texts);
    std::string out;
    EXPECT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
    EXPECT_FALSE(std::filesystem::exists(m_root + "/rfa/FormatOnStart")) << "the marker is taken";
}

// A LUN created with the link flag: the answer, then the array drops the host
// link (before the reboot the new LUN asks for), and after the next load the
// host sees the LUN. Then the read-only setting reboots at the session's end.
TEST_F(OvumgmtLauncherTest, ACreatedLunDropsTheLinkAndIsListedAfterTheNextLoad)
{
    std::string found;
    if (testsupport::runShell("command -v iscsi-ls", found) != 0) GTEST_SKIP() << "no iscsi-ls (libiscsi-bin)";
    std::string out;
    ASSERT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
    // A connection of our own, open while the LUN is made: the dropped link takes it.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(portalPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const size_t from = log().size();
    ASSERT_EQ(tool("op createlun 1073741824 1", out), 0) << out;
    EXPECT_EQ(out, "status: done\n");
    pollfd p{sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 120000), 1) << "the link stayed up\n" << logTail();
    char byte;
    EXPECT_LE(recv(sock, &byte, 1, 0), 0);
    // The link's own drop is logged before the reboot; a drop by the reboot
    // comes after its line or not at all.
    const size_t reboot = waitForLog("System reboot initiated by RTP", from, 180);
    ASSERT_NE(reboot, std::string::npos) << logTail();
    EXPECT_LT(log().find("iSCSI Stack Disconnected", from), reboot) << "dropped by the reboot only\n" << logTail();
    close(sock);
    ASSERT_NE(waitForLog(kRestarted, from, 180), std::string::npos) << logTail();
    ASSERT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
    EXPECT_EQ(testsupport::runShell("timeout 60 iscsi-ls -s iscsi://127.0.0.1:" + std::to_string(portalPort()), out), 0)
        << out;
    EXPECT_NE(out.find("Lun:1 "), std::string::npos) << out;

    answeredThenRebooted("op flashconfig readonly 1",
                         {"rebootReason='SM: transports going down. HAM requested safe reboot on standby'", kRestarted});
}

}  // namespace
