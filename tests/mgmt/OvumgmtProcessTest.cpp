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
        beforeStart();
        start();
    }

    // Starts the array on the root (again after a kill).
    void start()
    {
        // The earlier run's shell and its console pipe go first.
        if (m_child > 0) {
            kill(-m_child, SIGKILL);
            int status = 0;
            waitpid(m_child, &status, 0);
        }
        std::remove((m_root + ".rc").c_str());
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
            if (labMode())
                setenv("OVU_LAB_MODE", "1", 1);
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
    virtual bool labMode() const { return false; }
    virtual void beforeStart() {}

    // The firmware processes running on this root (not the launcher's shell).
    std::vector<pid_t> ovuProcesses() const
    {
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string cmd = testsupport::readFile(e.path() / "cmdline");
            if (cmd.rfind(m_ovu + '\0', 0) == 0 && cmd.find(std::string("--root") + '\0' + m_root + '\0') !=
                                                         std::string::npos)
                found.push_back(pid_t(std::stol(name)));
        }
        return found;
    }

    void writeFile(const std::string& path, const std::string& bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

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


// An image file as the host sends it: total length, a header with the
// version 2.5 and the platform name, then data bytes.
std::string imageFile(const std::string& platform, size_t dataBytes)
{
    const uint32_t header = 64;
    std::string b(4 + header + dataBytes, '\0');
    const auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + size_t(i)] = char(v >> (24 - 8 * i));
    };
    put(0, uint32_t(header + dataBytes));
    put(4, header);
    put(16, 0x00020005);
    b.replace(20, platform.size(), platform);
    for (size_t i = 0; i < dataBytes; ++i)
        b[4 + header + i] = char(i * 13 + 1);
    return b;
}

// Another platform's image is refused and the flash keeps its image; a
// killed upload leaves it byte for byte; diagnostics come as the files are.
TEST_F(OvumgmtProcessTest, FirmwareRefusalsAKilledUploadAndTheDiagnostics)
{
    const std::string old = imageFile("Vorlix", 5000).substr(4);
    writeFile(m_root + "/rfa/fl0", old);
    writeFile(m_root + "/rfa/TDCrashDiag", std::string(3000, 'C') + "crash diagnostics end\n");
    std::string out;
    ASSERT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
    const std::string other = m_root + "/other.img";
    writeFile(other, imageFile("Sarn", 100000));
    EXPECT_EQ(tool("firmware install " + other, out), 1) << out;
    EXPECT_NE(out.find("status 12 (BadCommand)"), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile(m_root + "/rfa/fl0"), old);

    // Diagnostics, plain and scrambled: the format line, the crash file, then
    // the console log as far as it had come.
    const std::string crash = testsupport::readFile(m_root + "/rfa/TDCrashDiag");
    for (const char* setting : {"0", "1"}) {
        ASSERT_EQ(tool(std::string("op flashconfig encryptdiag ") + setting, out), 0) << out;
        const std::string file = m_root + "/diags.bin";
        ASSERT_EQ(tool("diags " + file + (setting[0] == '1' ? " --plain" : ""), out), 0) << out;
        const std::string stream = testsupport::readFile(file);
        const std::string header = "Merivanthold " + std::string(setting[0] == '1' ? "Encrypted Data File Format: v2\n"
                                                                                   : "Unencrypted Data File Format\n");
        ASSERT_EQ(stream.substr(0, header.size() + crash.size()), header + crash) << setting;
        const std::string rest = stream.substr(header.size() + crash.size());
        EXPECT_GT(rest.size(), 100u);
        EXPECT_EQ(testsupport::readFile(m_root + "/kernel/diagLog").substr(0, rest.size()), rest) << setting;
        if (setting[0] == '1') {
            ASSERT_EQ(tool("diags " + file, out), 0) << out;
            EXPECT_EQ(testsupport::readFile(file).find("crash diagnostics end"), std::string::npos);
        }
    }

    // The header and one piece go, then the power: the image stays as it was.
    const std::string image = imageFile("Vorlix", 100000);
    writeFile(m_root + "/head.bin", image.substr(0, 68));
    writeFile(m_root + "/piece.bin", image.substr(68, 32768));
    EXPECT_EQ(tool("raw EA1000702A0020004400 --in " + m_root + "/head.bin", out), 0) << out;
    EXPECT_EQ(tool("raw EA1000702A0000800000 --in " + m_root + "/piece.bin", out), 0) << out;
    EXPECT_TRUE(std::filesystem::exists(m_root + "/rfa/fl0.staging"));
    const std::vector<pid_t> arrays = ovuProcesses();
    ASSERT_EQ(arrays.size(), 1u);
    kill(arrays[0], SIGKILL);
    EXPECT_NE(waitForExit(60), -1);
    EXPECT_EQ(testsupport::readFile(m_root + "/rfa/fl0"), old);
    start();
    ASSERT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
    EXPECT_EQ(testsupport::readFile(m_root + "/rfa/fl0"), old);
    EXPECT_FALSE(std::filesystem::exists(m_root + "/rfa/fl0.staging"));
    EXPECT_EQ(tool("firmware status", out), 0) << out;
    EXPECT_EQ(out, "status: not complete\n");
}

// Host commands outside the lab are refused.
TEST_F(OvumgmtProcessTest, HostCommandsAreRefusedOutsideTheLab)
{
    std::string out;
    ASSERT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
    EXPECT_EQ(tool("run \"state dm\"", out), 1) << out;
    EXPECT_EQ(out, "status 16 (InternalError)\n");
    // Locked diagnostics are for every array; plain with "encryptdiag" 0.
    ASSERT_EQ(tool("op flashconfig encryptdiag 0", out), 0) << out;
    EXPECT_EQ(tool("lockeddiags", out), 0) << out;
    EXPECT_NE(out.find("Executing command 'lockeddiags'"), std::string::npos) << out.substr(0, 2000);
}

// A lab array: host commands only with the setting; a secret set through
// one shows nowhere.
class OvumgmtLabTest : public OvumgmtProcessTest
{
protected:
    bool labMode() const override { return true; }
};

TEST_F(OvumgmtLabTest, HostCommandsRunWithTheSettingAndSecretsStayHidden)
{
    std::string out;
    ASSERT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
    EXPECT_EQ(tool("run \"state dm\"", out), 1) << out;
    EXPECT_EQ(out, "status 16 (InternalError)\n");
    ASSERT_EQ(testsupport::runShell(testsupport::quoted(std::filesystem::path(m_ovu).parent_path() / "ovuctl") +
                                        " --root " + m_root + " button press",
                                    out),
              0)
        << out;
    ASSERT_EQ(tool("op flashconfig allowhostcommand 1", out), 0) << out;
    EXPECT_EQ(tool("run \"state dm\"", out), 0) << out;
    EXPECT_NE(out.find("Executing command 'state'"), std::string::npos) << out;
    EXPECT_GT(out.size(), 200u) << out;

    ASSERT_EQ(tool("run \"tracing on\"", out), 0) << out;
    ASSERT_EQ(tool("run \"trace hostappmanager:: on\"", out), 0) << out;
    ASSERT_EQ(tool("run \"setCHAPPassword 3 S3cret\"", out), 0) << out;
    EXPECT_EQ(out.find("S3cret"), std::string::npos) << out;
    std::string all = out;
    ASSERT_EQ(tool("run eventlog", out), 0) << out;
    all += out;
    EXPECT_NE(out.find("setCHAPPassword 3 [secret]"), std::string::npos) << out;
    ASSERT_EQ(tool("op flashconfig encryptdiag 0", out), 0) << out;
    ASSERT_EQ(tool("diags " + m_root + "/diags.bin", out), 0) << out;
    all += testsupport::readFile(m_root + "/diags.bin");
    ASSERT_EQ(tool("lockeddiags", out), 0) << out;
    all += out + log() + testsupport::readFile(m_root + "/kernel/diagLog");
    EXPECT_EQ(all.find("S3cret"), std::string::npos);
    EXPECT_NE(log().find("[secret]"), std::string::npos) << logTail();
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


// A "Vorlix" image in 32 KiB pieces: complete, named on the status page,
// and the array reboots into it when the session ends.
TEST_F(OvumgmtLauncherTest, AnInstalledImageIsActiveAfterTheReboot)
{
    std::string out;
    ASSERT_EQ(firstAnswer("page 6", out), 0) << out << logTail();
    const std::string image = imageFile("Vorlix", 300000);
    writeFile(m_root + "/new.img", image);
    const size_t from = log().size();
    ASSERT_EQ(tool("firmware install " + m_root + "/new.img", out), 0) << out << logTail();
    EXPECT_NE(out.find("sent: 300068 bytes in 11 requests\nstatus: complete"), std::string::npos) << out;
    EXPECT_NE(out.find("firmwareInstalled"), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile(m_root + "/rfa/fl0"), image.substr(4));
    ASSERT_NE(waitForLog("HAM requested safe reboot on standby", from, 180), std::string::npos) << logTail();
    ASSERT_NE(waitForLog(kRestarted, from, 180), std::string::npos) << logTail();
    ASSERT_EQ(testsupport::runShell(testsupport::quoted(std::filesystem::path(m_ovu).parent_path() / "ovuctl") +
                                        " --root " + m_root + " firmware",
                                    out),
              0)
        << out;
    EXPECT_EQ(out, "platform: Vorlix\nversion: 2.5\nheader: 64 bytes\nimage: 300000 bytes\n");
    ASSERT_EQ(firstAnswer("firmware status", out), 0) << out << logTail();
    EXPECT_EQ(out, "status: not complete\n");
}

}  // namespace
