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

}  // namespace
