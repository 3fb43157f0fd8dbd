// The array as its launcher tools/run starts it: the front panel of the
// four-disk array, the slot states on the console, and a reboot that the
// launcher turns into a fresh start on the same root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "support/ConsoleText.h"
#include "support/OvuProcess.h"

namespace fs = std::filesystem;

namespace {

using testsupport::lines;
using testsupport::readFile;

class PanelProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_binary = testsupport::ovuBinary();
        m_ctl = m_binary.parent_path() / "ovuctl";
        if (m_binary.empty() || !fs::exists(m_binary) || !fs::exists(m_ctl))
            GTEST_SKIP() << "no ovu and ovuctl at '" << m_binary.string() << "' (set OVU_BINARY)";
        m_run = fs::path(OVU_SOURCE_ROOT) / "tools" / "run";
        std::random_device rd;
        m_dir = fs::temp_directory_path() / ("ovu-panel-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    // Runs a shell script in the test's folder; its exit status.
    int bash(const std::string& script)
    {
        {
            std::ofstream f(m_dir / "script.sh", std::ios::binary);
            f << "set -u\ncd " << testsupport::quoted(m_dir) << "\n" << script;
        }
        const int rc = std::system(("bash " + testsupport::quoted(m_dir / "script.sh")).c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    fs::path m_binary, m_ctl, m_run, m_dir;
};

// The lines after "Slot N:" up to the next slot, of the last slot listing.
std::vector<std::string> slotLines(const std::string& out, unsigned slot)
{
    const std::vector<std::string> all = lines(out);
    std::vector<std::string> found;
    const std::string head = "Slot " + std::to_string(slot) + ":";
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].find(head) == std::string::npos)
            continue;
        found.clear();
        for (size_t j = i + 1; j < all.size() && j <= i + 2; ++j)
            found.push_back(all[j]);
    }
    return found;
}

TEST_F(PanelProcessTest, TheLaunchersArrayShowsItsDisksAndRestartsAfterAReboot)
{
    // The launcher works from the source tree: the root's path is absolute.
    const std::string R = testsupport::quoted(m_dir / "root");
    const std::string C = testsupport::quoted(m_ctl) + " --root " + R;
    // A step that waits for a file to hold a text, at most `tenths` tenths of a second.
    const auto waitFor = [](const std::string& text, const std::string& file, int tenths) {
        return "for i in $(seq " + std::to_string(tenths) + "); do grep -qF -- " + testsupport::quoted(text) + " " + file +
               " && break; sleep 0.1; done\n";
    };
    const std::string script =
        "mkfifo console\n"
        "OVU_RUN_NO_BUILD=1 OVU_UNPACED_BOOT_BAR=1 OVU_BINARY=" + testsupport::quoted(m_binary) + " OVU_ROOT=" + R + " " +
        testsupport::quoted(m_run) + " < console > run.out 2>&1 &\n"
        "run=$!\n"
        "exec 3> console\n"
        // Start-up on blank disks is done once the slots of the pack and the
        // power LED light up and stay lit (a change shows both colours for a while).
        "for i in $(seq 3000); do " + C + " panel > panel.txt 2>&1;"
        " grep -qx 'slot 3: green' panel.txt && grep -qx 'power: green' panel.txt && break;"
        " kill -0 $run 2>/dev/null || break; sleep 0.1; done\n"
        "echo listSlots >&3\n" +
        waitFor("Slot 4:", "run.out", 300) +
        "sleep 0.5\n"
        "echo 'reboot confirm' >&3\n" +
        waitFor("exited with 75", "run.out", 600) +
        waitFor("RebootReason: ", "run.out", 3000) +
        "exec 3>&-\n"
        "wait $run; echo $? > run.rc\n";
    const int rc = bash(script);
    const std::string out = readFile(m_dir / "run.out");
    ASSERT_EQ(rc, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    const std::string panel = readFile(m_dir / "panel.txt");

    EXPECT_EQ(panel.substr(0, panel.find("meter:")),
              "slot 0: green\nslot 1: green\nslot 2: green\nslot 3: green\nslot 4: off\npower: green\n")
        << panel << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_NE(panel.find("battery: on\n"), std::string::npos) << panel;

    for (unsigned slot = 0; slot < 5; ++slot) {
        SCOPED_TRACE(slot);
        const std::vector<std::string> state = slotLines(out, slot);
        ASSERT_FALSE(state.empty()) << "no listing of the slot";
        EXPECT_NE(state[0].find(slot < 4 ? "( MOUNTED )" : "( EMPTY )"), std::string::npos) << state[0];
    }

    EXPECT_NE(out.find("Performing a clean shutdown and reboot of the array"), std::string::npos);
    const size_t restart = out.find("exited with 75 (board restart): starting it again");
    ASSERT_NE(restart, std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    // The second start posts what the first one stored: "YYYYMMDD HH:MM ovu reboot command".
    const size_t posted = out.find("RebootReason: ", restart);
    ASSERT_NE(posted, std::string::npos);
    const std::string reason = out.substr(posted + 14, out.find('\n', posted) - posted - 14);
    EXPECT_TRUE(testsupport::hasShape(reason, "99999999 99:99 ovu reboot command")) << reason;
    EXPECT_EQ(readFile(m_dir / "run.rc"), "0\n") << "the end of input ends the second run";
}

// The management tool's slot switch on the launcher's array: the slot page
// lists the pack's four disks, a removed slot goes dark on the panel and in
// the console's listing, and an inserted one comes back.
TEST_F(PanelProcessTest, TheHostsSlotSwitchShowsOnThePanelAndTheConsole)
{
    const fs::path mgmt = m_binary.parent_path() / "ovumgmt";
    if (!fs::exists(mgmt))
        GTEST_SKIP() << "no " << mgmt.string() << " (libiscsi-dev missing)";
    const std::string R = testsupport::quoted(m_dir / "root");
    const std::string C = testsupport::quoted(m_ctl) + " --root " + R;
    const std::string M = "timeout 60 " + testsupport::quoted(mgmt) + " --root " + R;
    // Waits until the panel shows `line` (at most a minute), then has the
    // console list the slots and keeps that listing in slots-TAG.txt.
    const auto panelThenSlots = [&](const std::string& line, const std::string& tag) {
        return "for i in $(seq 600); do " + C + " panel > panel-" + tag + ".txt 2>&1; grep -qx '" + line +
               "' panel-" + tag + ".txt && break; sleep 0.1; done\n"
               "n=$(wc -c < run.out)\n"
               "echo listSlots >&3\n"
               "for i in $(seq 300); do tail -c +$((n + 1)) run.out > slots-" + tag + ".txt;"
               " grep -q 'Slot 4:' slots-" + tag + ".txt && break; sleep 0.1; done\n"
               "sleep 0.3; tail -c +$((n + 1)) run.out > slots-" + tag + ".txt\n";
    };
    const std::string script =
        "mkfifo console\n"
        "OVU_RUN_NO_BUILD=1 OVU_UNPACED_BOOT_BAR=1 OVU_ISCSI_PORT=0 OVU_BINARY=" + testsupport::quoted(m_binary) +
        " OVU_ROOT=" + R + " " + testsupport::quoted(m_run) + " < console > run.out 2>&1 &\n"
        "run=$!\n"
        "exec 3> console\n"
        "for i in $(seq 3000); do " + C + " panel > panel.txt 2>&1;"
        " grep -qx 'slot 3: green' panel.txt && grep -qx 'power: green' panel.txt && break;"
        " kill -0 $run 2>/dev/null || break; sleep 0.1; done\n"
        "for i in $(seq 600); do " + M + " page 3 > page3.txt 2>&1 && break; sleep 0.2; done\n" +
        M + " disk remove 3 > remove.txt 2>&1; echo \"rc $?\" >> remove.txt\n" +
        panelThenSlots("slot 3: off", "removed") +
        M + " disk insert 3 > insert.txt 2>&1; echo \"rc $?\" >> insert.txt\n" +
        panelThenSlots("slot 3: green", "inserted") +
        "exec 3>&-\n"
        "wait $run\n";
    const int rc = bash(script);
    const std::string out = readFile(m_dir / "run.out");
    ASSERT_EQ(rc, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);

    const std::string page3 = readFile(m_dir / "page3.txt");
    for (unsigned slot = 0; slot < 4; ++slot)
        EXPECT_NE(page3.find("slot " + std::to_string(slot) + ": "), std::string::npos) << page3;
    EXPECT_NE(page3.find("slot 4: off not in pack\n"), std::string::npos) << page3;
    for (const char* file : {"remove.txt", "insert.txt"}) {
        const std::string answer = readFile(m_dir / file);
        EXPECT_NE(answer.find("result: 0"), std::string::npos) << file << ": " << answer;
        EXPECT_NE(answer.find("rc 0\n"), std::string::npos) << file << ": " << answer;
    }

    // The inserted disk is mounted at once; its LED state may still show the
    // rebuild that brings it up to date.
    struct Case {
        const char* tag;
        const char* panelLine;
        const char* slotState;
    };
    const Case cases[] = {{"removed", "slot 3: off", "( EMPTY )"}, {"inserted", "slot 3: green", "SLOT_MOUNTED"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string panel = readFile(m_dir / (std::string("panel-") + c.tag + ".txt"));
        EXPECT_NE(panel.find(std::string(c.panelLine) + "\n"), std::string::npos) << panel;
        const std::string listing = readFile(m_dir / (std::string("slots-") + c.tag + ".txt"));
        const std::vector<std::string> state = slotLines(listing, 3);
        ASSERT_EQ(state.size(), 2u) << "no listing of slot 3 in\n" << listing;
        EXPECT_NE((state[0] + state[1]).find(c.slotState), std::string::npos) << listing;
    }
}

// Ctrl-C at the launcher (INT), or a kill of it (TERM), is the user's stop:
// the launcher ends the console input and the array stops cleanly, where the
// same signal sent to the firmware itself would be fatal to it.
TEST_F(PanelProcessTest, TheLauncherTurnsItsSignalsIntoACleanStop)
{
    const std::string R = testsupport::quoted(m_dir / "root");
    std::string script = "mkfifo console\nexec 3<> console\n";
    for (const char* sig : {"INT", "TERM"}) {
        const std::string out = std::string("run-") + sig + ".out";
        // A launcher started in the background would ignore INT; the terminal's does not.
        script += "OVU_RUN_NO_BUILD=1 OVU_UNPACED_BOOT_BAR=1 OVU_BINARY=" + testsupport::quoted(m_binary) +
                  " OVU_ROOT=" + R + " env --default-signal=INT " + testsupport::quoted(m_run) + " < console > " +
                  out + " 2>&1 &\n"
                  "run=$!\n"
                  "for i in $(seq 1200); do grep -q '^ovu: serving' " + out + " && break;"
                  " kill -0 $run 2>/dev/null || break; sleep 0.1; done\n"
                  "kill -" + sig + " $run\n"
                  "wait $run; echo $? > " + sig + ".rc\n";
    }
    script += "exec 3>&-\n";
    ASSERT_EQ(bash(script), 0);
    for (const char* sig : {"INT", "TERM"}) {
        SCOPED_TRACE(sig);
        const std::string out = readFile(m_dir / (std::string("run-") + sig + ".out"));
        EXPECT_EQ(readFile(m_dir / (std::string(sig) + ".rc")), "0\n") << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        EXPECT_NE(out.find("\novu: serving LUN 0 "), std::string::npos) << out.substr(0, 4000);
        EXPECT_EQ(out.find("Signal = SIG"), std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    }
    // The second start reports the first one's clean stop.
    const std::string second = readFile(m_dir / "run-TERM.out");
    EXPECT_NE(second.find("RebootReason: Power switch shutdown request completed\n"), std::string::npos)
        << second.substr(0, 4000);
}

} // namespace
