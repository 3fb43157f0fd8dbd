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

#include "support/ConsoleText.h"

namespace fs = std::filesystem;

namespace {

using testsupport::lines;

// $OVU_BINARY, else "ovu" in the parent of this test binary's folder (build/tests -> build).
fs::path ovuBinary()
{
    if (const char* env = std::getenv("OVU_BINARY"))
        return env;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return self.parent_path().parent_path() / "ovu";
}

std::string quoted(const fs::path& p)
{
    std::string s = "'";
    for (char c : p.string())
        s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    }
    void TearDown() override
    {
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    // Feeds `script` to a fresh process on a root of its own; returns its exit status.
    int run(const std::string& script)
    {
        const fs::path in = m_dir / "stdin.txt";
        const fs::path out = m_dir / "stdout.txt";
        {
            std::ofstream f(in, std::ios::binary);
            f << script;
        }
        const std::string cmd = "cd " + quoted(m_dir) + " && OVU_ROOT=" + quoted(m_dir / "root") + " " +
                                quoted(m_binary) + " < " + quoted(in) + " > " + quoted(out) +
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
    for (auto it = begin + 1; it != end; ++it)
        if (!it->empty() && *it->begin() != ' ') // help texts may run on to indented lines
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
    const std::string R = quoted(root), C = quoted(ctl), D = quoted(m_dir);
    const std::string script =
        "set -u\n"
        "cd " + D + "\n" +
        C + " --root " + R + " disk create 0 64M >/dev/null || exit 11\n" +
        C + " --root " + R + " disk create 1 64M >/dev/null || exit 12\n"
        "mkfifo console\n"
        "OVU_ROOT=" + R + " " + quoted(m_binary) + " < console > ovu.out 2>&1 &\n"
        "ovu=$!\n"
        "exec 3> console\n"  // holds the console open while the tool works
        "for i in $(seq 200); do [ -S " + R + "/control.sock ] && break; sleep 0.05; done\n" +
        C + " --root " + R + " disk pull 1 > pull.txt 2>&1; echo $? > pull.rc\n" +
        C + " --root " + R + " slots > pulled.txt 2>&1\n" +
        C + " --root " + R + " disk insert 1 > insert.txt 2>&1; echo $? > insert.rc\n" +
        C + " --root " + R + " slots > inserted.txt 2>&1\n" +
        C + " --root " + R + " disk fail 0 dead > fail.txt 2>&1; echo $? > fail.rc\n" +
        C + " --root " + R + " slots > failed.txt 2>&1\n" +
        C + " --root " + R + " disk pull 7 > bad.txt 2>&1; echo $? > bad.rc\n"
        "exec 3>&-\n"
        "wait $ovu; echo $? > ovu.rc\n";
    {
        std::ofstream f(m_dir / "script.sh", std::ios::binary);
        f << script;
    }
    ASSERT_EQ(std::system(("bash " + quoted(m_dir / "script.sh")).c_str()), 0);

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
