// The host tool ovumgmt against the firmware process on a root of its own:
// pages and commands over iSCSI on loopback, as a host's management
// application reaches the array.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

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
        m_child = fork();
        ASSERT_GE(m_child, 0);
        if (m_child == 0) {
            // The console reads standard input: a pipe nobody writes keeps it up.
            setpgid(0, 0);
            setenv("OVU_ISCSI_PORT", "0", 1);
            execl("/bin/sh", "sh", "-c",
                  ("sleep 100000 | exec " + testsupport::quoted(m_ovu) + " --root " + m_root + " >>" + m_root +
                   ".log 2>&1")
                      .c_str(),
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
        if (!m_root.empty()) testsupport::removeTree(m_root);
    }

    int tool(const std::string& words, std::string& out, long seconds = 60)
    {
        return testsupport::runShell("timeout " + std::to_string(seconds) + " " + m_tool + " --root " + m_root + " " +
                                         words,
                                     out);
    }

    std::string m_ovu, m_tool, m_root;
    pid_t m_child = -1;
};

TEST_F(OvumgmtProcessTest, PagesAndRefusalsReachTheHost)
{
    // Until the pack has loaded there is no portal, or no LUN behind it.
    std::string out;
    int rc = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        const long left =
            std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        rc = tool("page 6", out, left);
        if (rc == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(rc, 0) << out << testsupport::readFile(m_root + ".log").substr(0, 4000);
    EXPECT_EQ(out, "page: PROTOCOL_VERSION (0x06)\nversion: 0.11\n");

    struct Case {
        const char* words;
        int rc;
        const char* text;
    };
    const Case cases[] = {
        {"raw 5A0000060000000400", 0, "0000: 7a 06 00 02 00 0b\n"},
        {"raw EA120000000000000000", 1, "status 18 (UnknownScsiRequest)\n"},
        {"raw 5A0000030000000400", 1, "status 17 (UnknownMgmtSubpage)\n"},
        {"page config", 0, "slots: 5\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool(c.words, out), c.rc) << c.words << ": " << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.words << ": " << out;
    }
}

}  // namespace
