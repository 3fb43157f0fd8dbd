// Runs the firmware process build/ovu with a console script on its standard input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/SimControl.h"
#include "sim/platform.h"
#include "system/SystemManager.h"
#include "support/ConsoleText.h"
#include "support/OvuProcess.h"

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testsupport::lines;

using testsupport::ovuBinary;
using testsupport::quoted;
using testsupport::readFile;

class OvuProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_binary = ovuBinary();
        if (m_binary.empty() || !fs::exists(m_binary))
            GTEST_SKIP() << "no ovu binary at '" << m_binary.string() << "' (set OVU_BINARY)";
        std::random_device rd;
        m_dir = fs::temp_directory_path() / ("ovu-proc-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(m_dir);
        // Every start here would otherwise wait out the boot bar's pacing.
        setenv("OVU_UNPACED_BOOT_BAR", "1", 1);
    }
    void TearDown() override
    {
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    // Feeds `script` to a fresh process on a root of its own (with the
    // command-line arguments `args`, already quoted); returns its exit status.
    int run(const std::string& script, const std::string& args = "")
    {
        const fs::path in = m_dir / "stdin.txt";
        const fs::path out = m_dir / "stdout.txt";
        {
            std::ofstream f(in, std::ios::binary);
            f << script;
        }
        const std::string cmd = "cd " + quoted(m_dir) + " && OVU_ROOT=" + quoted(m_dir / "root") + " " +
                                quoted(m_binary) + " " + args + " < " + quoted(in) + " > " + quoted(out) +
                                " 2>&1; echo \"exit=$?\" >> " + quoted(out);
        if (std::system(cmd.c_str()) != 0)
            return -1000;
        std::string text = readFile(out);
        const size_t mark = text.rfind("exit=");
        if (mark == std::string::npos)
            return -1001;
        m_output = text.substr(0, mark);
        return std::atoi(text.c_str() + mark + 5);
    }

    // Runs a shell script in the test's folder; true when it ended with status 0.
    bool bash(const std::string& script)
    {
        {
            std::ofstream f(m_dir / "script.sh", std::ios::binary);
            f << "set -u\ncd " << quoted(m_dir) << "\n" << script;
        }
        return std::system(("bash " + quoted(m_dir / "script.sh")).c_str()) == 0;
    }

    // Shell lines that start the array on the (quoted) root in the background,
    // its output in ovu.out and its pid in $ovu; descriptor 3 holds its
    // console open until the script closes it.
    std::string backgroundArray(const std::string& root) const
    {
        return "mkfifo console\n"
               "OVU_ROOT=" + root + " " + quoted(m_binary) + " < console > ovu.out 2>&1 &\n"
               "ovu=$!\n"
               "exec 3> console\n";
    }

    fs::path m_binary;
    fs::path m_dir;
    std::string m_output;
};

TEST_F(OvuProcessTest, HelpListsTheRegisteredCommandsSorted)
{
    ASSERT_EQ(run("help\n"), 0) << m_output;
    std::vector<std::string> out = lines(m_output);
    auto begin = std::find(out.begin(), out.end(), "Commands defined:");
    auto end = std::find(out.begin(), out.end(), "End of command list");
    ASSERT_NE(begin, out.end()) << m_output;
    ASSERT_NE(end, out.end()) << m_output;
    ASSERT_NE(begin, out.begin());
    EXPECT_EQ(begin[-1].rfind("Executing command 'help' @ ", 0), 0u) << begin[-1];

    std::vector<std::string> words;
    // Only a command's own line has " : ": help texts may run on to indented
    // lines, and another task's output may break one in two.
    for (auto it = begin + 1; it != end; ++it)
        if (!it->empty() && *it->begin() != ' ' && *it->begin() != '\t' && it->find(" : ") != std::string::npos)
            words.push_back(it->substr(0, it->find(" : ")));
    EXPECT_NE(std::find(words.begin(), words.end(), "help"), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), "apropos"), words.end());
    auto low = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (size_t i = 1; i < words.size(); ++i)
        EXPECT_LE(low(words[i - 1]), low(words[i]));
}

TEST_F(OvuProcessTest, ConsoleSurvivesBadLinesAndEndsCleanlyAtEndOfInput)
{
    const std::string script = "\n"
                               "    \n"
                               "nosuchcommand a b\n"
                               "apropos\n" +
                               std::string(200000, 'z') + "\n" +
                               "apropos \"unterminated\n"
                               "apropos help";  // no line end on the last line
    ASSERT_EQ(run(script), 0) << m_output;
    EXPECT_NE(m_output.find("Command 'nosuchcommand' not found\n"), std::string::npos) << m_output;
    EXPECT_NE(m_output.find("Syntax: apropos <search term>\n"), std::string::npos);
    EXPECT_NE(m_output.find("Command line too long (at most 1024 characters): not executed\n"),
              std::string::npos);
    EXPECT_NE(m_output.find("Unterminated quote in command line: not executed\n"), std::string::npos);
    EXPECT_NE(m_output.find("Commands matching 'help':\n"), std::string::npos);
    EXPECT_NE(m_output.find("ConsoleCommand: Command string empty\n"), std::string::npos);
}

TEST_F(OvuProcessTest, EmptyInputEndsWithStatusZero)
{
    EXPECT_EQ(run(""), 0) << m_output;
    EXPECT_TRUE(fs::is_directory(m_dir / "root")) << "the stand-in root is created";
    // The read threads are gone before the top end is torn down at exit: woken
    // by its semaphore's deletion they would run on into the ending process.
    EXPECT_EQ(m_output.find("wait semaphore deleted"), std::string::npos) << m_output;
}

} // namespace

// The control tool drives a running array from outside: a pulled disk is gone
// from the running process's slots and comes back when it is inserted.
TEST_F(OvuProcessTest, ControlToolPullsAndInsertsADiskOfARunningArray)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl);
    const std::string script =
        C + " --root " + R + " disk create 0 64M >/dev/null || exit 11\n" +
        C + " --root " + R + " disk create 1 64M >/dev/null || exit 12\n" +
        backgroundArray(R) +
        "for i in $(seq 200); do [ -S " + R + "/control.sock ] && break; sleep 0.05; done\n" +
        C + " --root " + R + " disk pull 1 > pull.txt 2>&1; echo $? > pull.rc\n" +
        C + " --root " + R + " slots > pulled.txt 2>&1\n" +
        C + " --root " + R + " disk insert 1 > insert.txt 2>&1; echo $? > insert.rc\n" +
        // The pull switched the slot off: the array powers it up again a second after the insertion.
        "for i in $(seq 100); do " + C + " --root " + R + " slots > inserted.txt 2>&1;"
        " grep -q '^slot 1 .*present' inserted.txt && break; sleep 0.1; done\n" +
        C + " --root " + R + " disk fail 0 dead > fail.txt 2>&1; echo $? > fail.rc\n" +
        C + " --root " + R + " slots > failed.txt 2>&1\n" +
        C + " --root " + R + " disk pull 7 > bad.txt 2>&1; echo $? > bad.rc\n"
        "exec 3>&-\n"
        "wait $ovu; echo $? > ovu.rc\n";
    ASSERT_TRUE(bash(script));

    auto lineOf = [&](const char* file, const std::string& prefix) {
        for (const std::string& l : lines(readFile(m_dir / file)))
            if (l.rfind(prefix, 0) == 0)
                return l;
        return std::string();
    };
    EXPECT_EQ(std::atoi(readFile(m_dir / "pull.rc").c_str()), 0) << readFile(m_dir / "pull.txt");
    EXPECT_EQ(std::atoi(readFile(m_dir / "insert.rc").c_str()), 0) << readFile(m_dir / "insert.txt");
    EXPECT_NE(lineOf("pulled.txt", "slot 1 ").find("empty"), std::string::npos) << readFile(m_dir / "pulled.txt");
    EXPECT_NE(lineOf("pulled.txt", "slot 0 ").find("present"), std::string::npos);
    EXPECT_NE(lineOf("inserted.txt", "slot 1 ").find("present"), std::string::npos)
        << readFile(m_dir / "inserted.txt");
    // Faults live in the running stand-in only: this one went through its control socket.
    EXPECT_EQ(std::atoi(readFile(m_dir / "fail.rc").c_str()), 0) << readFile(m_dir / "fail.txt");
    EXPECT_NE(lineOf("failed.txt", "slot 0 ").find("fault dead"), std::string::npos)
        << readFile(m_dir / "failed.txt");
    EXPECT_NE(std::atoi(readFile(m_dir / "bad.rc").c_str()), 0);
    EXPECT_NE(readFile(m_dir / "bad.txt").find("no such slot"), std::string::npos) << readFile(m_dir / "bad.txt");
    EXPECT_EQ(std::atoi(readFile(m_dir / "ovu.rc").c_str()), 0) << readFile(m_dir / "ovu.out");
}

// A disk pulled from a running array with a loaded pack leaves it (its slot
// switched off); the rebuild moves its zones and deletes its logical disk.
// Pushed back in it is powered up, debounced and joins again under the freed
// number, in a record written anew on its image (a higher iteration).
TEST_F(OvuProcessTest, APulledDiskOfARunningPackLeavesItAndRejoinsWhenPushedBack)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl);
    // Disks with room for the new pack's default LUN and its CAT zones besides.
    const std::string script =
        "for s in 0 1 2; do " + C + " --root " + R + " disk create $s 16G >/dev/null || exit 11; done\n" +
        backgroundArray(R) +
        // $2: tries of 50 ms, 30 s by default.
        "waitfor() { for i in $(seq ${2:-600}); do grep -q \"$1\" ovu.out && return 0; sleep 0.05; done; return 1; }\n"
        // The disk's record: its logical-disk number and the iteration of its last write.
        "ld() { od -An -tx1 -j 308 -N2 " + R + "/disks/slot1.img | tr -d ' '; }\n"
        "iteration() { od -An -tu4 -j 320 -N4 " + R + "/disks/slot1.img | tr -d ' '; }\n"
        "waitfor 'diskPackLoadStatus: StatusCode::Success' || exit 12\n"
        // The load's repair first: a removal during one of its relayouts only
        // restarts it and starts no rebuild of its own.
        "waitfor 'LM::Rebuild completed' || exit 18\n" +
        C + " --root " + R + " disk pull 1 > pull.txt 2>&1 || exit 13\n"
        "waitfor 'WAS NOT CRITICAL' || exit 14\n" +
        C + " --root " + R + " slots > pulled.txt 2>&1\n"
        // The rebuild the removal starts is over before the disk comes back
        // (bounded below the case's own time limit, so a miss is told).
        "waitfor 'Rebuilding completed in ' 3000 || exit 17\n"
        "before=$(iteration)\n" +
        C + " --root " + R + " disk insert 1 > insert.txt 2>&1 || exit 15\n"
        "waitfor 'SM: AddDisk' || exit 16\n" +
        C + " --root " + R + " slots > inserted.txt 2>&1\n"
        // The record reaches the image once the journal spills.
        "for i in $(seq 200); do [ \"$(ld)\" = 0100 ] && [ \"$(iteration)\" -gt \"$before\" ] && break; sleep 0.05; done\n"
        "ld > ld.txt\n"
        "[ \"$(iteration)\" -gt \"$before\" ] && echo rewritten > rewritten.txt\n"
        "exec 3>&-\n"
        "wait $ovu; echo $? > ovu.rc\n";
    const bool ran = bash(script);
    const std::string out = readFile(m_dir / "ovu.out");
    ASSERT_TRUE(ran) << out;
    auto lineOf = [&](const char* file, const std::string& prefix) {
        for (const std::string& l : lines(readFile(m_dir / file)))
            if (l.rfind(prefix, 0) == 0)
                return l;
        return std::string();
    };
    EXPECT_NE(lineOf("pulled.txt", "slot 1 ").find("disk pulled"), std::string::npos)
        << readFile(m_dir / "pulled.txt");
    EXPECT_NE(lineOf("inserted.txt", "slot 1 ").find("present"), std::string::npos)
        << readFile(m_dir / "inserted.txt");
    for (const char* text : {"-------------- CALLING SYSTEM_REMOVE_DISK_EVENT for physical disk 1",
                             "DPM::hotplug: DISK REMOVED FROM SLOT 1 LD #1 WAS NOT CRITICAL.",
                             "LogicalDisk 1 has been removed, rebuilding initiated",
                             "DPM::deleteLogicalDisk: LD #1 REMOVED from disk pack",
                             "DPM::addLogicalDisk: Assigning LD #1 to (size: 16.00GiB) slot 1",
                             // Only a slot left without power reports the insertion as a disk change.
                             "-------------- DELAYING BSP_EVENT_DISK_CHANGE_DETECTED for physical disk 1",
                             "-------------- Powering up physical disk 1",
                             "-------------- DEBOUNCING SYSTEM_ADD_DISK_EVENT for physical disk 1",
                             "-------------- CALLING SYSTEM_ADD_DISK_EVENT for physical disk 1"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    EXPECT_EQ(readFile(m_dir / "ld.txt"), "0100\n") << "logical disk 1 on the image";
    EXPECT_EQ(readFile(m_dir / "rewritten.txt"), "rewritten\n") << "the record written again";
    EXPECT_EQ(std::atoi(readFile(m_dir / "ovu.rc").c_str()), 0) << out;
}

// A member pulled from a running pack: the slot listing tells the rebuild
// that follows in words; `disk replace` then puts a new blank disk in its
// slot, which the array takes and rebuilds onto.
TEST_F(OvuProcessTest, AReplacedDiskIsTakenAndRebuiltOnto)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl) + " --root " + R;
    const std::string script =
        "for s in 0 1 2; do " + C + " disk create $s 16G >/dev/null || exit 11; done\n" +
        backgroundArray(R) +
        "waitfor() { for i in $(seq ${2:-600}); do grep -q \"$1\" ovu.out && return 0; sleep 0.05; done; return 1; }\n"
        "waitfor 'LM::Rebuild completed' 1200 || exit 12\n" +
        C + " disk pull 1 > pull.txt 2>&1 || exit 14\n"
        "for i in $(seq 3000); do " + C + " slots >> pulled.txt 2>&1;"
        " grep -q 'Rebuilding completed in ' ovu.out && break; sleep 0.05; done\n"
        "grep -q 'Rebuilding completed in ' ovu.out || exit 15\n" +
        C + " slots > rebuilt.txt 2>&1\n" +
        C + " disk replace 1 16G > replace.txt 2>&1 || exit 16\n"
        "waitfor 'LogicalDisk 1 has been added, rebuilding initiated' 1200 || exit 17\n"
        "for i in $(seq 3000); do [ $(grep -c 'Rebuilding completed in ' ovu.out) -ge 2 ] && break; sleep 0.05; done\n" +
        C + " slots > replaced.txt 2>&1\n"
        "exec 3>&-\n"
        "wait $ovu; echo $? > ovu.rc\n";
    const bool ran = bash(script);
    const std::string out = readFile(m_dir / "ovu.out");
    ASSERT_TRUE(ran) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    const std::string pulled = readFile(m_dir / "pulled.txt");
    EXPECT_NE(pulled.find("slot 1  empty (disk pulled)"), std::string::npos) << pulled.substr(0, 2000);
    // The rebuild may end before the first listing: then only its finished
    // state is seen. The console's line above shows that it ran.
    const std::string rebuilt = readFile(m_dir / "rebuilt.txt");
    EXPECT_TRUE(pulled.find("        panel yellow/green: rebuilding\n") != std::string::npos ||
                rebuilt.find("        panel green: healthy member\n") != std::string::npos)
        << pulled.substr(0, 2000) << rebuilt;
    EXPECT_NE(rebuilt.find("slot 1  empty (disk pulled)"), std::string::npos) << rebuilt;
    EXPECT_EQ(rebuilt.find("rebuilding"), std::string::npos) << rebuilt;
    const std::string replace = readFile(m_dir / "replace.txt");
    EXPECT_NE(replace.find("slot 1: the old disk's image is kept as " + (root / "disks").string() + "/replaced-slot1-"),
              std::string::npos)
        << replace;
    for (const char* text : {"DPM::addLogicalDisk: Assigning LD #1 to (size: 16.00GiB) slot 1",
                             "LogicalDisk 1 has been added, rebuilding initiated"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    EXPECT_EQ(testsupport::occurrences(out, "Rebuilding completed in "), 2u) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    const std::string replaced = readFile(m_dir / "replaced.txt");
    EXPECT_NE(replaced.find("slot 1  present  16.00 GiB"), std::string::npos) << replaced;
    EXPECT_EQ(std::atoi(readFile(m_dir / "ovu.rc").c_str()), 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}

TEST_F(OvuProcessTest, CommandLineTakesARootAndHelpAndRefusesTheRest)
{
    struct Case { const char* args; int status; const char* output; };
    const Case cases[] = {
        {"--help", 0, "usage: ovu [--root DIR] [--help]"},
        {"-h", 0, "usage: ovu [--root DIR] [--help]"},
        {"--root", 2, "ovu: --root needs a folder\nusage: ovu"},
        {"-x", 1, " [-c(leardisk) -d(ebugInterface) -r(edirect output disable) -n(o output) -f(actroyReset) "
                  "-w(ipe disks)\n"},
        {"--bogus", 1, " [-c(leardisk) -d(ebugInterface)"},
        {"-W", 0, "USE STANDANLONE WIPEDISK PROGRAM\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run("", c.args), c.status) << m_output;
        EXPECT_NE(m_output.find(c.output), std::string::npos) << m_output;
        EXPECT_FALSE(fs::exists(m_dir / "root")) << "nothing starts";
    }
    // Asked for the usage, it prints that alone: no trace of the start-up before it.
    for (const std::string& args : std::vector<std::string>{"--help", "-d -h", "--root " + quoted(m_dir / "elsewhere") + " --help"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run("", args), 0) << m_output;
        EXPECT_EQ(m_output.rfind("usage: ovu [--root DIR] [--help]", 0), 0u) << m_output;
        EXPECT_EQ(m_output.find("Trace created"), std::string::npos) << m_output;
    }
    // A folder named like the option is a folder.
    EXPECT_EQ(run("", "--root --help"), 0) << m_output;
    EXPECT_NE(m_output.find("Trace created enabled: "), std::string::npos) << m_output;
    EXPECT_TRUE(fs::is_directory(m_dir / "--help" / "nvram"));
    fs::remove_all(m_dir / "--help");
    // The usage names the program as it was started.
    EXPECT_EQ(run("", "-x"), 1);
    EXPECT_NE(m_output.find("usage: " + m_binary.string() + " [-c(leardisk)"), std::string::npos) << m_output;
    // --root goes over $OVU_ROOT.
    EXPECT_EQ(run("", "--root " + quoted(m_dir / "given")), 0) << m_output;
    EXPECT_TRUE(fs::is_directory(m_dir / "given" / "nvram"));
    EXPECT_FALSE(fs::exists(m_dir / "root"));
}

TEST_F(OvuProcessTest, AFailedStartUpStepSaysWhy)
{
    // The battery-backed memory's file cannot be one: a folder is in its place.
    fs::create_directories(m_dir / "root" / "nvram" / "nvramDRAMSim.region");
    EXPECT_EQ(run(""), OVU_EDR_EXIT_CODE) << m_output;
    EXPECT_NE(m_output.find("NVRAM Initialize failed: /nvramDRAMSim: Is a directory\n"), std::string::npos)
        << m_output;
    EXPECT_NE(m_output.find("SystemManager Initialize failed - rebooting\n"), std::string::npos) << m_output;
    EXPECT_EQ(m_output.find("J2 Initialize"), std::string::npos) << "start-up stops at the failed step";
}

// A fresh root: the console's checkpoint is the first on the bar, then every
// manager's step in its fixed order, each moving the bar on.
TEST_F(OvuProcessTest, AFreshRootStartsEveryManagerInOrder)
{
    ASSERT_EQ(run(""), 0) << m_output;
    const std::vector<std::string> out = lines(m_output);
    std::vector<std::string> passed;
    std::string firstBar;
    for (const std::string& line : out) {
        const size_t bar = line.find("\t[");
        if (bar == std::string::npos)
            continue;
        if (firstBar.empty())
            firstBar = line;
        const size_t at = line.find(" Initialize passed\t[");
        if (at != std::string::npos)
            passed.push_back(line.substr(0, at));
    }
    EXPECT_EQ(firstBar, "Console configured\t[*.........]") << m_output;
    const std::vector<std::string> order = {
        "IdleMonitor", "EventLogManager", "NVRAM", "J2", "HRManager", "EPM", "DiskManager", "DiskPackManager",
        "RegionManager", "ZoneManager", "LayoutManager", "Zone0InfoTable", "Calendar Server", "ClusterManager",
        "CatManager", "DeadlockWatchdog", "Host App Manager", "DiskUtilizationDaemon", "J1tag", "TopEnd",
        "Writejournal", "Dispatcher", "DataScrubber"};
    EXPECT_EQ(passed, order) << m_output;
    EXPECT_NE(m_output.find("Output redirected to stdout & log\n"), std::string::npos);
    // No disks: nothing loads, the host link comes up all the same and the bar goes dark.
    EXPECT_NE(m_output.find("DISK PACK FAILED TO LOAD! USB IS UP BUT YOU CAN'T WRITE UNTIL PROBLEMS RECTIFIED!"),
              std::string::npos)
        << m_output;
}

// Right after the console's checkpoint: a blank line, the version banner and
// the feature list, before any manager starts.
TEST_F(OvuProcessTest, StartUpReportsTheVersionAndFeaturesAfterTheConsoleIsConfigured)
{
    ASSERT_EQ(run(""), 0) << m_output;
    const std::vector<std::string> out = lines(testsupport::untimed(m_output));
    const auto console = std::find(out.begin(), out.end(), "Console configured\t[*.........]");
    ASSERT_NE(console, out.end()) << m_output;
    ASSERT_GT(out.end() - console, 90) << m_output;
    EXPECT_EQ(console[1], "");
    EXPECT_EQ(console[2], "VORLIX PLATFORM SOFTWARE BUILD");
    EXPECT_EQ(console[4].rfind("Build Date/Time: ", 0), 0u) << console[4];
    EXPECT_EQ(console[5].rfind("Version Number: ", 0), 0u) << console[5];
    EXPECT_EQ(console[6], "Displaying enabled board features:");
    const auto last = std::find(console, out.end(), "Defragmenter is ENABLED");
    ASSERT_NE(last, out.end());
    EXPECT_EQ(last - console, 6 + 80);
    const auto signals = std::find_if(out.begin(), out.end(),
                                      [](const std::string& l) { return l.rfind("After signals\t[", 0) == 0; });
    ASSERT_NE(signals, out.end()) << m_output;
    EXPECT_LT(last, signals);
}

// The disks tools/run gives a new root: a new pack, whose state the first
// start cannot know; the second start finds the first ended without standby.
TEST_F(OvuProcessTest, TheDisksOfANewRootBecomeAPackWithAnUnknownSavedState)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const std::string R = quoted(m_dir / "root"), C = quoted(ctl);
    ASSERT_TRUE(bash(C + " --root " + R + " disk create 0 8G >/dev/null && " + C + " --root " + R +
                     " disk create 1 8G >/dev/null && " + C + " --root " + R + " disk create 2 16G >/dev/null && " +
                     C + " --root " + R + " disk create 3 16G >/dev/null\n"));
    ASSERT_EQ(run(""), 0) << m_output;
    const size_t console = m_output.find("Console configured\t[*.........]\n");
    ASSERT_NE(console, std::string::npos) << m_output;
    EXPECT_LT(console, m_output.find(" Initialize passed\t[")) << m_output;
    EXPECT_NE(m_output.find("SM: UNKNOWN SYSTEM STATE, POSSIBLE CLEARDISK?"), std::string::npos) << m_output;
    EXPECT_EQ(m_output.find("DISK PACK FAILED TO LOAD"), std::string::npos) << m_output;
    ASSERT_EQ(run(""), 0) << m_output;
    EXPECT_EQ(m_output.find("SM: UNKNOWN SYSTEM STATE"), std::string::npos) << m_output;
    EXPECT_EQ(m_output.find("DISK PACK FAILED TO LOAD"), std::string::npos) << m_output;
}

// The diagnostic log gets the output, with the terminal (the default), alone (-n), or not at all (-r).
TEST_F(OvuProcessTest, TheDiagnosticLogTakesTheOutputAsAsked)
{
    struct Case { const char* args; bool log; bool terminal; };
    const Case cases[] = {{"", true, true}, {"-n", true, false}, {"-R", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove_all(m_dir / "root");
        ASSERT_EQ(run("help\n", c.args), 0) << m_output;
        const std::string log = readFile(m_dir / "root" / "kernel" / "diagLog");
        EXPECT_EQ(log.find("Console configured\t[*.........]\n") != std::string::npos, c.log) << log;
        EXPECT_EQ(log.find("reboot") != std::string::npos, c.log) << "the console's answers too";
        // The drivers' debug lines too, from start-up to the exit.
        EXPECT_EQ(log.find("\nSetupHotPlug\n") != std::string::npos, c.log) << log;
        EXPECT_EQ(log.find("\nShutdownHotPlug\n") != std::string::npos, c.log) << log;
        EXPECT_EQ(m_output.find("\nSetupHotPlug\n") != std::string::npos, c.terminal) << m_output;
        EXPECT_EQ(m_output.find("Console configured\t[*.........]\n") != std::string::npos, c.terminal)
            << m_output;
        // What came before the log took the streams stays on the terminal only.
        EXPECT_NE(m_output.find("ClearDisk(final) = 0\n"), std::string::npos) << m_output;
    }
}

TEST_F(OvuProcessTest, RebootAsksForConfirmationThenRestartsWithItsReason)
{
    ASSERT_EQ(run("reboot\nreboot now\n"), 0) << m_output;
    EXPECT_EQ(testsupport::occurrences(m_output, "Append the word \"confirm\" to reboot the array\n"), 2u) << m_output;
    EXPECT_EQ(run("reboot confirmed\nhelp\n"), SystemManager::RestartExitCode) << m_output;
    EXPECT_NE(m_output.find("Performing a clean shutdown and reboot of the array\n"), std::string::npos) << m_output;
    EXPECT_NE(readFile(m_dir / "root" / "kernel" / "lastRebootReason").find("ovu reboot command"), std::string::npos);
    // The next start reports it.
    ASSERT_EQ(run(""), 0) << m_output;
    EXPECT_NE(m_output.find("RebootReason: "), std::string::npos) << m_output;
    EXPECT_NE(m_output.find("ovu reboot command"), std::string::npos) << m_output;
}

// An ending signal goes the assertion path, naming the signal.
TEST_F(OvuProcessTest, AnEndingSignalIsFatal)
{
    ASSERT_TRUE(bash(backgroundArray(quoted(m_dir / "root")) +
                     "for i in $(seq 1 600); do grep -q 'Cache init complete' ovu.out && break; sleep 0.1; done\n"
                     "kill -TERM $ovu\n"
                     "wait $ovu; echo $? > ovu.rc\n"
                     "exec 3>&-\n"));
    const std::string out = readFile(m_dir / "ovu.out");
    EXPECT_EQ(std::atoi(readFile(m_dir / "ovu.rc").c_str()), OVU_EDR_EXIT_CODE) << out;
    EXPECT_NE(out.find("Signal = SIGTERM\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Assertion failed: signal"), std::string::npos) << out;
}

// A second ovu on a root in use goes at once and leaves the first running; the
// control tool's changes go through the running one.
TEST_F(OvuProcessTest, ASecondProcessOnARootInUseIsRefused)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl), O = quoted(m_binary);
    ASSERT_TRUE(bash(C + " --root " + R + " disk create 0 64M >/dev/null || exit 11\n"
                     "mkfifo console\n"
                     "OVU_ROOT=" + R + " " + O + " < console > first.out 2>&1 &\n"
                     "first=$!\n"
                     "echo $first > first.pid\n"
                     "exec 3> console\n"
                     // Started up: its console answers.
                     "echo help >&3\n"
                     "for i in $(seq 400); do grep -q 'End of command list' first.out && break; sleep 0.05; done\n"
                     "find " + R + " -printf '%p %s\\n' | sort > before.txt\n"
                     "cp " + R + "/ovu.lock lock.before\n" +
                     O + " --root " + R + " < /dev/null > second.out 2>&1; echo $? > second.rc\n"
                     "find " + R + " -printf '%p %s\\n' | sort > after.txt\n" +
                     C + " --root " + R + " disk create 1 64M > create.txt 2>&1; echo $? > create.rc\n" +
                     C + " --root " + R + " slots > slots.txt 2>&1\n"
                     "exec 3>&-\n"
                     "wait $first; echo $? > first.rc\n"));
    const std::string pid = std::to_string(std::atoi(readFile(m_dir / "first.pid").c_str()));
    EXPECT_EQ(std::atoi(readFile(m_dir / "second.rc").c_str()), 1) << readFile(m_dir / "second.out");
    EXPECT_NE(readFile(m_dir / "second.out").find("root " + root.string() + " is in use by process " + pid + "\n"),
              std::string::npos)
        << readFile(m_dir / "second.out");
    EXPECT_EQ(readFile(m_dir / "after.txt"), readFile(m_dir / "before.txt"));
    EXPECT_EQ(readFile(m_dir / "lock.before"), pid + "\n");

    EXPECT_EQ(std::atoi(readFile(m_dir / "create.rc").c_str()), 0) << readFile(m_dir / "create.txt");
    EXPECT_NE(readFile(m_dir / "slots.txt").find("slot 1  present  64.00 MiB"), std::string::npos)
        << readFile(m_dir / "slots.txt");
    EXPECT_EQ(std::atoi(readFile(m_dir / "first.rc").c_str()), 0) << readFile(m_dir / "first.out");
}

// A root whose owner does not serve it: neither ovu nor the control tool's
// changes touch it.
TEST_F(OvuProcessTest, ARootHeldByAnotherProcessIsLeftAlone)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "held";
    std::string error;
    int lock = simRootLockTake(root.string(), error);
    ASSERT_GE(lock, 0) << error;
    const std::string R = quoted(root), C = quoted(ctl);
    const bool ran = bash(quoted(m_binary) + " --root " + R + " < /dev/null > ovu.out 2>&1; echo $? > ovu.rc\n" +
                          C + " --root " + R + " disk create 0 64M > create.txt 2>&1; echo $? > create.rc\n" +
                          C + " --root " + R + " disk pull 0 > pull.txt 2>&1; echo $? > pull.rc\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root))
        names.push_back(e.path().filename().string());
    const std::string lockText = readFile(root / "ovu.lock");
    simRootLockRelease(lock);
    ASSERT_TRUE(ran);

    const std::string inUse = "root " + root.string() + " is in use by process " + std::to_string(::getpid()) + "\n";
    for (const char* step : {"ovu", "create", "pull"}) {
        SCOPED_TRACE(step);
        const std::string out = readFile(m_dir / (std::string(step) + (step[0] == 'o' ? ".out" : ".txt")));
        EXPECT_EQ(std::atoi(readFile(m_dir / (std::string(step) + ".rc")).c_str()), 1) << out;
        EXPECT_NE(out.find(inUse), std::string::npos) << out;
    }
    EXPECT_EQ(names, std::vector<std::string>{"ovu.lock"});
    EXPECT_EQ(lockText, std::to_string(::getpid()) + "\n");

    // Once let go, the root is the tool's to change.
    ASSERT_TRUE(bash(C + " --root " + R + " disk create 0 64M > create.txt 2>&1"));
}

// Blank disks become a pack at the first start; the same images load that pack
// at the next, once the journal has written the records out (its idle spill
// comes 2 to 4 s after the last commit). The console stays open until every
// copy is on the images: a loaded machine may start up slower than any fixed wait.
TEST_F(OvuProcessTest, BlankDisksBecomeAPackThatTheNextStartLoads)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl), O = quoted(m_binary);
    ASSERT_TRUE(bash("for s in 0 1 2; do " + C + " --root " + R + " disk create $s 4G >/dev/null || exit 11; done\n" +
                     "spilled() { for s in 0 1 2; do for l in 0 4193280 8388480; do\n"  // the record copies of a 4 GiB image
                     "  [ \"$(od -An -tx1 -j $((l * 512 + 108)) -N4 " + R + "/disks/slot$s.img | tr -d ' ')\" = efbeedfe ]"
                     " || return 1; done; done; }\n"
                     "{ for i in $(seq 2400); do spilled && break; sleep 0.05; done; } | OVU_ROOT=" + R + " " + O +
                     " > first.out 2>&1 || exit 12\n" +
                     "sleep 1 | OVU_ROOT=" + R + " " + O + " > second.out 2>&1 || exit 13\n"));
    const std::string first = readFile(m_dir / "first.out");
    const std::string second = readFile(m_dir / "second.out");
    EXPECT_NE(first.find(">>>> DPM::chooseCandidatePack: clearDisk is FALSE"), std::string::npos) << first;
    EXPECT_EQ(first.find("DPM::understandLayout:"), std::string::npos) << "a new pack needs no layout check";
    EXPECT_NE(second.find("DPM::understandLayout: disk pack layout 0/30 is UNDERSTOOD"), std::string::npos)
        << second;
    EXPECT_NE(second.find("PACK IS VIABLE"), std::string::npos) << second;
    EXPECT_NE(second.find(">>>> DiskPackManager::diskPackLoadStatus: StatusCode::Success"), std::string::npos);

    // Each image carries the same pack record in its three copies.
    std::string packId;
    // 4 GiB images leave room for the zone table and zones 0 and 1; only the
    // record sectors are read.
    constexpr uint64_t kImageBytes = 4ull << 30;
    for (int slot = 0; slot < 3; ++slot) {
        const fs::path image = root / "disks" / ("slot" + std::to_string(slot) + ".img");
        ASSERT_EQ(fs::file_size(image), kImageBytes);
        constexpr size_t kSectors = kImageBytes / 512;
        for (size_t sector : {size_t(0), (kSectors / 2) / 26880 * 26880, kSectors - 128}) {
            std::string s(512, '\0');
            std::ifstream in(image, std::ios::binary);
            in.seekg(std::streamoff(sector * 512));
            in.read(s.data(), 512);
            EXPECT_EQ(s.substr(108, 4), std::string("\xEF\xBE\xED\xFE", 4)) << slot << "/" << sector;
            EXPECT_EQ(s.substr(112, 4), std::string("\x13\0\0\0", 4)) << "version 19";
            if (packId.empty())
                packId = s.substr(124, 8);
            EXPECT_EQ(s.substr(124, 8), packId);
        }
    }
    EXPECT_NE(packId, std::string(8, '\0'));
}

// A text posted to the system event log is written to the pack and shown by
// the next start on the same root. The first run's console stays open until
// the text is in the log's memory copy, which it reaches once written.
TEST_F(OvuProcessTest, APostedEventIsInTheLogOfTheNextStart)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl), O = quoted(m_binary);
    ASSERT_TRUE(bash("for s in 0 1 2; do " + C + " --root " + R + " disk create $s 4G >/dev/null || exit 11; done\n" +
                     "{ echo 'eventpost a b c'; for i in $(seq 1200); do\n"
                     "  grep -q ': a b c$' first.out 2>/dev/null && break; echo 'eventlog cache'; sleep 0.05; done; }"
                     " | OVU_ROOT=" + R + " " + O + " > first.out 2>&1 || exit 12\n" +
                     "echo eventlog | OVU_ROOT=" + R + " " + O + " > second.out 2>&1 || exit 13\n"));
    const std::string second = readFile(m_dir / "second.out");
    const size_t shown = second.find("zenta Event Log Generated on ");
    ASSERT_NE(shown, std::string::npos) << second;
    EXPECT_NE(second.find(": a b c\n", shown), std::string::npos) << second;
    EXPECT_EQ(fs::file_size(root / "rfa" / "eventLog"), 24804u);
}

// The cluster manager over two starts of a new pack: its first zone and
// where zone bitmaps lie, a gigabyte allocated from the console and found
// again after the restart, refused console words that change nothing, and
// the external check catching a cluster bit cleared behind its back.
TEST_F(OvuProcessTest, ClusterManagerConsoleOverARestart)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl);
    // Disks with room for the new pack's default LUN and its CAT zones besides.
    const std::string script =
        "for s in 0 1 2; do " + C + " --root " + R + " disk create $s 16G >/dev/null || exit 11; done\n" +
        "waitfor() { for i in $(seq 2400); do grep -q -- \"$1\" ovu.out && return 0; sleep 0.05; done; return 1; }\n" +
        backgroundArray(R) +
        "waitfor 'Done CM Bitmap Background Scan' || exit 12\n"
        "printf 'state cm\\ngetBitmapLocation 5\\ngetBitmapLocation 32000\\ngetClusterState 7 0\\n"
        "allocclusters 1 GiB\\n' >&3\n"
        "waitfor 'Allocated 262144 clusters successfully' || exit 13\n"
        "exec 3>&-\n"
        "wait $ovu || exit 13\n"
        "mv ovu.out first.out; rm console\n" +
        backgroundArray(R) +
        "waitfor 'Done CM Bitmap Background Scan' || exit 15\n"
        // No entry names the clusters taken: the load gives them back, and they are taken again.
        "waitfor 'CATM: Freed 262144 orphaned clusters' || exit 19\n"
        "printf 'allocclusters 1 GiB\\n' >&3\n"
        "waitfor 'Allocated 262144 clusters successfully' || exit 20\n"
        // The counts are compared once the whole first scan has ended.
        "for i in $(seq 100); do printf 'state cm verbose\\n' >&3; sleep 0.2;"
        " grep -q 'Clusters Allocated = 262144' ovu.out && break; done\n"
        "zone=$(grep -o 'Zone [0-9]* used by ClusterManager' ovu.out | head -1 | cut -d' ' -f2)\n"
        "[ -n \"$zone\" ] || exit 16\n"
        "printf 'metacheck ext\\ngetClusterState %s 1 2\\nperf cm\\nmark1\\nstate cm\\nmark2\\n' $zone >&3\n"
        // From the last cluster the words accept to one past the zone's own bitmap.
        "bits=$(( $(grep -o 'clusterBitmapSize      = [0-9]*' ovu.out | head -1 | cut -d= -f2) * 8 ))\n"
        "printf 'cmFragment 0\\naddRun 31999 1 2\\naddRun %s 9 2\\naddRun %s 1 99999999\\n"
        "allocclusters 4294967296\\nallocclusters 16384 GiB\\nclearClusterState %s 99999\\n"
        "getClusterState %s 80640 %s\\n' $zone $zone $zone $zone $((bits - 80640 + 1)) >&3\n"
        "echo $bits > bits.txt\n"
        "printf 'mark3\\nstate cm\\nmark4\\n' >&3\n"
        "waitfor mark4 || exit 17\n"
        "printf 'clearClusterState %s 1\\nmetacheck ext\\n' $zone >&3\n"
        "waitfor 'One or more checks failed!' || exit 18\n"
        "exec 3>&-\n"
        "wait $ovu; echo $? > ovu.rc\n";
    const bool ran = bash(script);
    // The pack's own threads print while the console answers.
    const std::string first = testsupport::untangled(readFile(m_dir / "first.out"));
    const std::string second = testsupport::untangled(readFile(m_dir / "ovu.out"));
    ASSERT_TRUE(ran) << first << "\n-----\n" << second;

    EXPECT_NE(first.find("Zones in use by the ClusterManager = 1\n"), std::string::npos) << first;
    EXPECT_NE(first.find("The cluster bitmap for zone 5 resides at zone:offset 0\t:"), std::string::npos) << first;
    EXPECT_NE(first.find("Unable to get cluster bitmap location: StatusCode::InvalidZoneNumber\n"), std::string::npos);
    EXPECT_NE(first.find("Invalid zone or cluster number value ignored: 7\n"), std::string::npos);
    EXPECT_NE(first.find("Request to allocate 1GiB of clusters\n"), std::string::npos);

    // Zone 5's bitmap lies 5 bitmaps past zone 0's.
    auto numberAfter = [](const std::string& text, const std::string& label) -> long long {
        const size_t at = text.find(label);
        return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + label.size());
    };
    const long long bitmapSize = numberAfter(first, "clusterBitmapSize      = ");
    const long long segment0 = numberAfter(first, "                  : 0/");
    EXPECT_GT(bitmapSize, 0) << first;
    EXPECT_EQ(numberAfter(first, "resides at zone:offset 0\t:"), segment0 + 5 * bitmapSize);

    EXPECT_NE(second.find("Total counts:  Clusters Allocated = 262144 "), std::string::npos) << second;
    const size_t passed = second.find("All checks passed OK.");
    EXPECT_NE(passed, std::string::npos) << second;
    EXPECT_NE(second.find(" cluster 1(0x1)  is allocated.\n"), std::string::npos) << second;
    EXPECT_NE(second.find(" cluster 2(0x2)  is allocated.\n"), std::string::npos);
    EXPECT_NE(second.find("ClusterManager Perf info\n------------------------\nCluster allocation timings:\n"),
              std::string::npos);
    EXPECT_NE(second.find("Evict Zone Clusters from pool timings:\n"), std::string::npos);
    EXPECT_NE(second.find("\nPerformance info output complete\n"), std::string::npos);

    // The refused words answer with their usage and leave the state as it was.
    for (const char* text : {"Missing run length\n", "Usage: addRun <ZoneNumber> <first Cluster> <last Cluster>\n",
                             "allocclusters <amount> [GiB]\n", "Invalid zone or cluster number value ignored: "})
        EXPECT_NE(second.find(text), std::string::npos) << text;
    // The list of states ends with the zone's own bitmap.
    const std::string bits = std::to_string(std::atoll(readFile(m_dir / "bits.txt").c_str()));
    EXPECT_NE(second.find(" cluster " + bits + ": StatusCode::CM_InvalidCluster\n"), std::string::npos) << bits;
    EXPECT_EQ(second.find(" cluster " + bits + "(0x"), std::string::npos);
    EXPECT_EQ(second.find("Adding run to free Cluster pool:"), std::string::npos);
    EXPECT_EQ(second.find("Setting max ClusterRun length to "), std::string::npos);
    auto between = [&](const char* from, const char* to) {
        const size_t a = second.find(std::string("Command '") + from + "' not found");
        const size_t b = second.find(std::string("Command '") + to + "' not found");
        if (a == std::string::npos || b == std::string::npos || b < a)
            return std::string("<missing>");
        std::string dump = second.substr(a, b - a);
        // The command lines carry the time of day.
        dump = dump.substr(dump.find('\n') + 1);
        return dump.substr(dump.find("CLUSTER MANAGER INFORMATION"));
    };
    EXPECT_EQ(between("mark1", "mark2"), between("mark3", "mark4"));

    const size_t mismatch = second.find("**** Mismatch detected: Unallocated Cluster count = ");
    EXPECT_NE(mismatch, std::string::npos) << second;
    EXPECT_GT(mismatch, passed);
    EXPECT_NE(second.find("One or more checks failed!", mismatch), std::string::npos);
    EXPECT_EQ(std::atoi(readFile(m_dir / "ovu.rc").c_str()), 0) << second;
}

// The end of input as both scrubs start: the process still ends cleanly, and
// the next start resumes the scrub its checkpoint records (and ends cleanly
// again while that runs).
TEST_F(OvuProcessTest, EndOfInputDuringAScrubEndsCleanlyAndTheNextStartResumesIt)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl), O = quoted(m_binary);
    const std::string script =
        "for s in 0 1 2; do " + C + " --root " + R + " disk create $s 4G >/dev/null || exit 11; done\n" +
        "waitfor() { for i in $(seq 1200); do grep -q -- \"$1\" ovu.out && return 0; sleep 0.05; done; return 1; }\n" +
        backgroundArray(R) +
        "waitfor 'diskPackLoadStatus: StatusCode::Success' || exit 12\n"
        "printf 'dataScrub meta\\ndataScrub user\\n' >&3\n"
        "waitfor 'SCRUB:: STARTING NEW METADATA SCRUB' || exit 13\n"
        "exec 3>&-\n"
        "wait $ovu; echo $? > first.rc\n"
        "mv ovu.out first.out\n"
        "sleep 0.3 | OVU_ROOT=" + R + " " + O + " > second.out 2>&1; echo $? > second.rc\n";
    const bool ran = bash(script);
    const std::string first = readFile(m_dir / "first.out");
    const std::string second = readFile(m_dir / "second.out");
    ASSERT_TRUE(ran) << first;
    EXPECT_EQ(std::atoi(readFile(m_dir / "first.rc").c_str()), 0) << first;
    EXPECT_EQ(first.find("Assertion failed"), std::string::npos) << first;
    EXPECT_NE(second.find("SCRUB::LoadDiskPack: interrupted metadata scrub recorded at ZoneNumber "),
              std::string::npos)
        << second;
    EXPECT_EQ(std::atoi(readFile(m_dir / "second.rc").c_str()), 0) << second;
    EXPECT_EQ(second.find("Assertion failed"), std::string::npos) << second;
}

// The end of input after an over-temperature halt ends the run: the halt
// keeps the managers' locks, so nothing is stopped or unloaded under them.
TEST_F(OvuProcessTest, EndOfInputAfterAnOverTemperatureHaltEndsTheRun)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const std::string R = quoted(m_dir / "root"), C = quoted(ctl);
    const std::string script =
        "for s in 0 1 2; do " + C + " --root " + R + " disk create $s 4G >/dev/null || exit 11; done\n" +
        "waitfor() { for i in $(seq 1200); do grep -q -- \"$1\" ovu.out && return 0; sleep 0.05; done; return 1; }\n" +
        backgroundArray(R) +
        "waitfor 'diskPackLoadStatus: StatusCode::Success' || exit 12\n"
        "echo setOvertemp >&3\n"
        "waitfor 'SYSTEM OVERTEMP SHUTDOWN COMPLETE' || exit 13\n"
        "exec 3>&-\n"
        "for i in $(seq 600); do kill -0 $ovu 2>/dev/null || break; sleep 0.1; done\n"
        "kill -0 $ovu 2>/dev/null && { kill -9 $ovu; exit 14; }\n"
        "wait $ovu; echo $? > ovu.rc\n";
    const bool ran = bash(script);
    const std::string out = readFile(m_dir / "ovu.out");
    ASSERT_TRUE(ran) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_EQ(std::atoi(readFile(m_dir / "ovu.rc").c_str()), 0) << out;
    EXPECT_EQ(out.find("Assertion failed"), std::string::npos) << out;
}

// A fresh pack has no saved state; a kill while it runs is found by the next start.
// A running array: its ready line names the port it got (any free one
// asked), its tasks' threads carry their names, and a clean end of its input
// leaves an orderly reboot reason for the next start.
TEST_F(OvuProcessTest, TheArraySaysWhereItServesNamesItsThreadsAndEndsInOrder)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl), O = quoted(m_binary);
    ASSERT_TRUE(bash("for s in 0 1; do " + C + " --root " + R + " disk create $s 4G >/dev/null || exit 11; done\n"
                     "export OVU_ISCSI_PORT=0\n" +
                     backgroundArray(R) +
                     "for i in $(seq 1 1200); do grep -q '^ovu: serving' ovu.out && break; sleep 0.1; done\n"
                     "ps -L -o comm= -p $ovu > threads.txt\n"
                     "cp " + R + "/kernel/iscsi-port port.txt\n"
                     "exec 3>&-\n"
                     "wait $ovu; echo $? > ovu.rc\n"
                     "echo | OVU_ROOT=" + R + " " + O + " > second.out 2>&1 || exit 13\n"));
    const std::string first = readFile(m_dir / "ovu.out");
    EXPECT_EQ(readFile(m_dir / "ovu.rc"), "0\n") << first;
    std::string port = readFile(m_dir / "port.txt");
    ASSERT_FALSE(port.empty());
    port.pop_back();
    EXPECT_NE(port, "0");
    EXPECT_NE(first.find("\novu: serving LUN 0 (2.00 TiB) at iscsi://127.0.0.1:" + port +
                         "/iqn.2026-01.org.ovu:array\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(testsupport::occurrences(first, "ovu: serving"), 1u) << first;
    const std::vector<std::string> threads = lines(readFile(m_dir / "threads.txt"));
    for (const char* task : {"tSerialConsole", "tDUD"})
        EXPECT_NE(std::find(threads.begin(), threads.end(), task), threads.end()) << task << "\n"
                                                                                 << readFile(m_dir / "threads.txt");
    const std::string second = readFile(m_dir / "second.out");
    EXPECT_NE(second.find("RebootReason: Power switch shutdown request completed\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("Unexpected reboot - possible OS crash"), std::string::npos) << second;
}

// Standard input that cannot be read (here a directory) ends the console
// too, but is no user's stop: the next start does not call it orderly.
TEST_F(OvuProcessTest, AFailedConsoleReadIsNoOrderlyShutdown)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl), O = quoted(m_binary);
    ASSERT_TRUE(bash("for s in 0 1; do " + C + " --root " + R + " disk create $s 4G >/dev/null || exit 11; done\n"
                     "mkdir unreadable\n"
                     "OVU_ROOT=" + R + " " + O + " < unreadable > first.out 2>&1\n"
                     "echo | OVU_ROOT=" + R + " " + O + " > second.out 2>&1 || exit 13\n"));
    const std::string first = readFile(m_dir / "first.out");
    const std::string second = readFile(m_dir / "second.out");
    EXPECT_NE(first.find("console: reading standard input failed: Is a directory\n"), std::string::npos) << first;
    EXPECT_NE(second.find("RebootReason: "), std::string::npos) << second;
    EXPECT_EQ(second.find("RebootReason: Power switch shutdown request completed\n"), std::string::npos) << second;
}

TEST_F(OvuProcessTest, AKillWhileRunningIsReportedByTheNextStart)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl), O = quoted(m_binary);
    ASSERT_TRUE(bash("for s in 0 1; do " + C + " --root " + R + " disk create $s 4G >/dev/null || exit 11; done\n" +
                     backgroundArray(R) +
                     "for i in $(seq 1 1200); do grep -q 'Dimming LEDs to level' ovu.out && break; sleep 0.1; done\n"
                     "kill -KILL $ovu; wait $ovu\n"
                     "exec 3>&-\n"
                     "echo | OVU_ROOT=" + R + " " + O + " > second.out 2>&1 || exit 13\n"));
    const std::string first = readFile(m_dir / "ovu.out");
    const std::string second = readFile(m_dir / "second.out");
    EXPECT_NE(first.find("SM: UNKNOWN SYSTEM STATE, POSSIBLE CLEARDISK?"), std::string::npos) << first;
    EXPECT_EQ(first.find("SM: POWER CYCLE WAS NOT DONE FROM STANDBY"), std::string::npos) << first;
    EXPECT_NE(second.find("SM: POWER CYCLE WAS NOT DONE FROM STANDBY"), std::string::npos) << second;
    EXPECT_EQ(second.find("SM: UNKNOWN SYSTEM STATE"), std::string::npos) << second;
}

// The deallocated space table of LUN 0 edited from the console, then a kill:
// after the restart the console and the store's dump both show the table as
// the edits left it.
TEST_F(OvuProcessTest, DstEditsSurviveAKill)
{
    const fs::path ctl = m_binary.parent_path() / "ovuctl";
    if (!fs::exists(ctl))
        GTEST_SKIP() << "no ovuctl beside " << m_binary.string();
    const fs::path root = m_dir / "root";
    const std::string R = quoted(root), C = quoted(ctl);
    const std::string script =
        "for s in 0 1 2; do " + C + " --root " + R + " disk create $s 16G >/dev/null || exit 11; done\n" +
        "waitfor() { for i in $(seq 2400); do grep -q -- \"$1\" ovu.out && return 0; sleep 0.05; done; return 1; }\n" +
        backgroundArray(R) +
        "waitfor 'diskPackLoadStatus: StatusCode::Success' || exit 12\n"
        "printf 'dst add 0 100 10\\ndst add 0 110 10\\ndst rm 0 104 2\\nmark1\\n' >&3\n"
        "waitfor \"Command 'mark1' not found\" || exit 13\n"
        "kill -9 $ovu; wait $ovu\n"
        "exec 3>&-\n"
        "mv ovu.out first.out; rm console\n" +
        backgroundArray(R) +
        "waitfor 'diskPackLoadStatus: StatusCode::Success' || exit 14\n"
        "printf 'dst\\ncsods\\nmark2\\n' >&3\n"
        "waitfor \"Command 'mark2' not found\" || exit 15\n"
        "exec 3>&-\n"
        "wait $ovu; echo $? > ovu.rc\n";
    const bool ran = bash(script);
    const std::string first = testsupport::untangled(readFile(m_dir / "first.out"));
    const std::string second = testsupport::untangled(readFile(m_dir / "ovu.out"));
    ASSERT_TRUE(ran) << first << "\n-----\n" << second;
    for (const char* part : {"adding lba range 100-109 to lun 0\nDST:\nLBA 100 numBlocks 10\n",
                             "adding lba range 110-119 to lun 0\nDST:\nLBA 100 numBlocks 20\n",
                             "removing lba range 104-105 to lun 0\nDST:\nLBA 100 numBlocks 4\nLBA 106 numBlocks 14\n"})
        EXPECT_NE(first.find(part), std::string::npos) << part << "\n-----\n" << first;
    EXPECT_NE(second.find("showing DSTs for all active LUNs\nLun 0\nLBA 100 numBlocks 4\nLBA 106 numBlocks 14\n"
                          "done\n"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("reading DST 0 from disk\nlba 100 num blocks 4\nlba 106 num blocks 14\n"), std::string::npos)
        << second;
    EXPECT_EQ(std::atoi(readFile(m_dir / "ovu.rc").c_str()), 0) << second;
}
