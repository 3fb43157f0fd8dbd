#include "platform/FlashConfigData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimControl.h"
#include "support/SimRoot.h"
#include "util/ConsoleCommand.h"

namespace {

namespace fs = std::filesystem;

FlashConfigData* store() { return FlashConfigData::GetInstance(); }

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test starts from a root without a settings file and a store that has
// forgotten whatever an earlier test left in it.
class FlashConfigDataTest : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        ASSERT_EQ(store()->DeleteConfigFile(), StatusCode::Success);
    }

    std::string filePath() const { return rootPath() + "/rfa/FlashConfigData"; }
    std::string fileText() const { return slurp(filePath()); }
    void writeFile(const std::string& text) const
    {
        std::ofstream(filePath(), std::ios::binary | std::ios::trunc) << text;
    }
    // What another writer does: new text, a modification time the store has not seen.
    void replaceFile(const std::string& text) const
    {
        writeFile(text);
        fs::last_write_time(filePath(), fs::last_write_time(filePath()) + std::chrono::seconds(10));
    }
    // A new file the store reads afresh, as a new process would on first use.
    void loadFile(const std::string& text)
    {
        writeFile(text);
        quiet([] { store()->ReadConfigData(); });
    }

    // Runs f with the store's messages on the standard output caught; returns them.
    template <class F> static std::string quiet(F f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    struct Console {
        int rc;
        std::string out;
    };
    static Console console(const char* line)
    {
        std::ostringstream out;
        int rc = 0;
        quiet([&] { rc = ConsoleCommand::ExecuteCommandLine(line, out); });
        // The registry announces each command it runs; the rest is the command's own.
        std::string text = out.str();
        const std::string banner = "Executing command 'flash' @ ";
        EXPECT_EQ(text.compare(0, banner.size(), banner), 0) << text;
        return {rc, text.substr(text.find('\n') + 1)};
    }

    static StatusCode get(const char* name, unsigned long& v)
    {
        StatusCode rc;
        quiet([&] { rc = store()->GetValueUint32(name, v); });
        return rc;
    }
    static StatusCode set(const char* name, unsigned long v)
    {
        StatusCode rc;
        quiet([&] { rc = store()->SetValueUint32(name, v); });
        return rc;
    }
};

TEST(FlashParseString, SplitsLinesByTheFileRules)
{
    struct Case {
        const char* line;
        bool entry;
        const char* name;
        const char* value;
    } cases[] = {
        {"readonly 1", true, "readonly", "1"},
        {"   readonly 1", true, "readonly", "1"},
        {"readonly", true, "readonly", ""},
        {"readonly  7", true, "readonly", " 7"},
        {"readonly 7 8\r", true, "readonly", "7 8\r"},
        {"  # not a comment", true, "#", "not a comment"},
        {"# readonly 1", false, "", ""},
        {"", false, "", ""},
        {"    ", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string line = c.line, name = "?", value = "?";
        EXPECT_EQ(ParseString(line.data(), name, value), c.entry) << '"' << c.line << '"';
        if (c.entry) {
            EXPECT_EQ(name, c.name) << '"' << c.line << '"';
            EXPECT_EQ(value, c.value) << '"' << c.line << '"';
        }
    }
}

TEST_F(FlashConfigDataTest, ValueTextsReadAsUnsigned32BitNumbers)
{
    struct Case {
        const char* line;
        unsigned long value;
    } cases[] = {
        {"readonly 1", 1},
        {"readonly  7", 7},
        {"readonly 7x", 7},
        {"readonly x", 0},
        {"readonly", 0},
        {"readonly 00", 0},
        {"readonly -1", 4294967295ul},
        {"readonly -2147483648", 2147483648ul},
        {"readonly 4294967295", 4294967295ul},
        {"readonly 99999999999", 4294967295ul},
        {"readonly 12\r", 12},
    };
    for (const Case& c : cases) {
        loadFile(std::string(c.line) + "\n");
        unsigned long v = 12345;
        EXPECT_EQ(get("readonly", v), StatusCode::Success) << c.line;
        EXPECT_EQ(v, c.value) << c.line;
    }
}

TEST_F(FlashConfigDataTest, CommentsBlanksAndDuplicates)
{
    loadFile("# settings\nreadonly 1\n\n   demomode 3\nreadonly 2\nnohost 4");  // no line end after the last
    unsigned long v = 0;
    EXPECT_EQ(get("readonly", v), StatusCode::Success);
    EXPECT_EQ(v, 1u);  // the first of two
    EXPECT_EQ(get("demomode", v), StatusCode::Success);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(get("nohost", v), StatusCode::Success);
    EXPECT_EQ(v, 4u);
    v = 77;
    EXPECT_EQ(get("READONLY", v), StatusCode::DiskNotPresent);  // names are case-sensitive
    EXPECT_EQ(get("readonl", v), StatusCode::DiskNotPresent);
    EXPECT_EQ(v, 77u);

    std::ostringstream shown;
    EXPECT_EQ(store()->DisplayConfigData(shown), StatusCode::Success);
    EXPECT_EQ(shown.str(),
              "Flash Configuration Values\n\nreadonly: 1\ndemomode: 3\nreadonly: 2\nnohost: 4\n\n");

    EXPECT_EQ(set("readonly", 5), StatusCode::Success);  // the first one changes, both stay
    EXPECT_EQ(fileText(), "readonly 5\ndemomode 3\nreadonly 2\nnohost 4\n");
}

TEST_F(FlashConfigDataTest, SetWritesSigned32BitTextAndOnlyWhenTheTextChanges)
{
    std::string out = quiet([] { EXPECT_EQ(store()->SetValueUint32("maxlunsize", 4294967295ul), StatusCode::Success); });
    EXPECT_NE(out.find("WriteConfigData: FlashConfigData is updated.\n"), std::string::npos) << out;
    EXPECT_EQ(fileText(), "maxlunsize -1\n");
    unsigned long v = 0;
    EXPECT_EQ(get("maxlunsize", v), StatusCode::Success);
    EXPECT_EQ(v, 4294967295ul);

    out = quiet([] { EXPECT_EQ(store()->SetValueUint32("maxlunsize", 4294967295ul), StatusCode::Success); });
    EXPECT_EQ(out.find("updated"), std::string::npos) << out;  // same text: nothing written

    loadFile("readonly 00\n");
    out = quiet([] { EXPECT_EQ(store()->SetValueUint32("readonly", 0), StatusCode::Success); });
    EXPECT_NE(out.find("updated"), std::string::npos) << out;  // "00" is not "0"
    EXPECT_EQ(fileText(), "readonly 0\n");
}

TEST_F(FlashConfigDataTest, MissingFileFailsTheFirstLookupThenReadsAsAbsent)
{
    unsigned long v = 9;
    std::string out = quiet([&] { EXPECT_EQ(store()->GetValueUint32("readonly", v), StatusCode::InternalError); });
    EXPECT_NE(out.find("Unable to open the FlashConfigFile: /RFA/FlashConfigData\n"), std::string::npos) << out;
    EXPECT_EQ(get("readonly", v), StatusCode::DiskNotPresent);
    EXPECT_EQ(v, 9u);

    EXPECT_EQ(set("readonly", 1), StatusCode::Success);  // a set on a missing file creates it
    EXPECT_EQ(fileText(), "readonly 1\n");
}

TEST_F(FlashConfigDataTest, EmptyFileGivesNoEntries)
{
    writeFile("");
    std::string out = quiet([] { EXPECT_EQ(store()->ReadConfigData(), StatusCode::Success); });
    EXPECT_NE(out.find("Unable to read any data from FlashConfigFile: /RFA/FlashConfigData\n"), std::string::npos);
    unsigned long v = 0;
    EXPECT_EQ(get("readonly", v), StatusCode::DiskNotPresent);
}

// The whole file counts: nothing past some buffer size is dropped, on reading or on the next write.
TEST_F(FlashConfigDataTest, LongFileIsReadWhole)
{
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += "setting" + std::to_string(i) + " " + std::to_string(i * 7) + "\n";
    ASSERT_GT(text.size(), 4096u * 2);
    loadFile(text);
    unsigned long v = 0;
    EXPECT_EQ(get("setting999", v), StatusCode::Success);
    EXPECT_EQ(v, 999u * 7);
    EXPECT_EQ(set("setting0", 1), StatusCode::Success);
    EXPECT_EQ(fileText(), "setting0 1\n" + text.substr(text.find('\n') + 1));
}

TEST_F(FlashConfigDataTest, SetReadsAFileChangedByAnotherWriterFirst)
{
    loadFile("readonly 1\n");
    replaceFile("readonly 1\ndemomode 1\n");
    EXPECT_EQ(set("nohost", 1), StatusCode::Success);
    EXPECT_EQ(fileText(), "readonly 1\ndemomode 1\nnohost 1\n");
}

// A file that is there but cannot be read must not be replaced by one built
// from the empty table the failed read left.
TEST_F(FlashConfigDataTest, FailedReReadAbortsTheSetAndKeepsTheFile)
{
    loadFile("readonly 1\ndemomode 1\n");
    fs::remove(filePath());
    fs::create_symlink("FlashConfigData", filePath());  // opens with ELOOP, not as absent
    std::string out = quiet([] { EXPECT_NE(store()->SetValueUint32("nohost", 1), StatusCode::Success); });
    EXPECT_TRUE(fs::is_symlink(filePath())) << out;

    fs::remove(filePath());
    fs::create_directory(filePath());  // opens, but every read fails
    out = quiet([] { EXPECT_EQ(store()->SetValueUint32("nohost", 1), StatusCode::FLASH_ReadFail); });
    EXPECT_NE(out.find("Error reading data from FlashConfigFile: /RFA/FlashConfigData, "), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(filePath()));
    unsigned long v = 0;
    quiet([&] { EXPECT_EQ(store()->ReadConfigData(), StatusCode::FLASH_ReadFail); });
    EXPECT_EQ(get("readonly", v), StatusCode::DiskNotPresent);

    // Once the file reads again, a set starts from what it holds.
    fs::remove(filePath());
    writeFile("readonly 1\ndemomode 1\n");
    EXPECT_EQ(set("nohost", 1), StatusCode::Success);
    EXPECT_EQ(fileText(), "readonly 1\ndemomode 1\nnohost 1\n");
}

TEST_F(FlashConfigDataTest, FailedWriteIsReportedAndTheOldFileStays)
{
    loadFile("readonly 0\n");
    fs::create_directory(rootPath() + "/rfa/FlashConfigData.tmp");  // nowhere to write the new file
    std::string out = quiet([] { EXPECT_EQ(store()->SetValueUint32("readonly", 1), StatusCode::FLASH_WriteFail); });
    EXPECT_NE(out.find("Unable to open the FlashConfigFile for write: /RFA/FlashConfigData\n"), std::string::npos)
        << out;
    EXPECT_EQ(fileText(), "readonly 0\n");

    Console c = console("flash set readonly 2");
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.out, "Unable to set Flash value readonly to 2: StatusCode::FLASH_WriteFail\n");
    EXPECT_EQ(fileText(), "readonly 0\n");
}

// Names that the file could not give back as they were are refused.
TEST_F(FlashConfigDataTest, NamesThatDoNotSurviveTheFileAreRefused)
{
    for (const char* name : {"", "read only", "readonly\ndemomode", "x\r", "#readonly"})
        EXPECT_EQ(set(name, 1), StatusCode::BadCommand) << '"' << name << '"';
    EXPECT_EQ(set(nullptr, 1), StatusCode::BadCommand);
    EXPECT_FALSE(fs::exists(filePath()));
    Console c = console("flash set \"read only\" 1");
    EXPECT_EQ(c.rc, -1);
    EXPECT_NE(c.out.find("StatusCode::BadCommand"), std::string::npos) << c.out;
}

TEST_F(FlashConfigDataTest, DeleteDropsEntriesAndFile)
{
    loadFile("readonly 1\n");
    EXPECT_EQ(store()->DeleteConfigFile(), StatusCode::Success);
    EXPECT_FALSE(fs::exists(filePath()));
    EXPECT_EQ(store()->DeleteConfigFile(), StatusCode::Success);  // nothing to delete is no error
    unsigned long v = 5;
    EXPECT_EQ(get("readonly", v), StatusCode::InternalError);  // read again, and missing
    EXPECT_EQ(v, 5u);
}

TEST_F(FlashConfigDataTest, ConsoleSetAndGetSurviveARestart)
{
    Console c = console("flash set readonly 1");
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.out, "Set Flash value readonly to 1\n");
    c = console("flash get readonly");
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.out, "Flash value readonly: 1\n");

    restartSim();
    quiet([] { store()->ReadConfigData(); });  // as a new process does on first use
    c = console("flash get readonly");
    EXPECT_EQ(c.out, "Flash value readonly: 1\n");
    EXPECT_EQ(fileText(), "readonly 1\n");
}

TEST_F(FlashConfigDataTest, ConsoleForms)
{
    const std::string usage = "flash [dump | set | get | list] <name> <val> \n\n";
    struct Case {
        const char* line;
        int rc;
        std::string out;
    } cases[] = {
        {"flash", -1, usage},
        {"flash get a b c d", -1, usage},
        {"flash bogus", -1, "\ncommand not understood\n" + usage},
        {"flash get", -1, "\ncommand not understood\n" + usage},
        {"flash set demomode", -1, "\ncommand not understood\n" + usage},
        {"flash du", -1, "\ncommand not understood\n" + usage},
        {"flash get nothere", 0, "Flash value nothere not known\n"},
        {"flash sets demomode 3", 0, "Set Flash value demomode to 3\n"},
        {"flash getx demomode", 0, "Flash value demomode: 3\n"},
        {"flash set demomode -1", 0, "Set Flash value demomode to -1\n"},
        {"flash get demomode", 0, "Flash value demomode: 4294967295\n"},
        {"flash dumpall", 0, "Flash Configuration Values\n\ndemomode: -1\n\n"},
    };
    for (const Case& k : cases) {
        Console c = console(k.line);
        EXPECT_EQ(c.rc, k.rc) << k.line;
        EXPECT_EQ(c.out, k.out) << k.line;
    }

    Console list = console("flash list");
    EXPECT_EQ(list.rc, 0);
    EXPECT_EQ(list.out.rfind("scalefactor <val> - sets the total capacity scaling factor when used with demomode\n", 0),
              0u);
    const std::string tail = "gt2tbsupport <0|1> - enable/disable >2TB support\n\n";
    ASSERT_GE(list.out.size(), tail.size());
    EXPECT_EQ(list.out.substr(list.out.size() - tail.size()), tail);
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 15);
}

// ---------------------------------------------------------------------------
// A power cut during a write: a child process keeps rewriting the file until it
// is killed; the file must then hold every setting, old or new, never a part.

constexpr const char* kKillRootVariable = "OVU_FLASH_KILL_ROOT";
constexpr int kKillKeys = 150;

std::string keyName(int i) { return "setting" + std::to_string(i); }

TEST(FlashConfigDataKillChild, DISABLED_Writer)
{
    const char* root = std::getenv(kKillRootVariable);
    if (!root)
        GTEST_SKIP();
    testsupport::removeTree(testsupport::processRoot());
    ASSERT_TRUE(simStart(root));
    for (unsigned long i = 1;; ++i)
        store()->SetValueUint32(keyName(static_cast<int>(i % kKillKeys)).c_str(), i);
}

TEST_F(FlashConfigDataTest, KillDuringWriteLeavesOldOrNewFile)
{
    std::string initial;
    for (int i = 0; i < kKillKeys; ++i)
        initial += keyName(i) + " 0\n";
    writeFile(initial);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    setenv(kKillRootVariable, rootPath().c_str(), 1);
    int changed = 0;
    // A loaded machine may start the writer late: rounds go on, each waiting
    // longer, until it has written once.
    for (int round = 0; round < 8 || (changed == 0 && round < 24); ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/proc/self/exe", "writer", "--gtest_filter=FlashConfigDataKillChild.DISABLED_Writer",
                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            _exit(127);
        }
        const int late = round < 8 ? 0 : 500 * (round - 7);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200 + late));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

        const std::string text = fileText();
        if (text != initial)
            ++changed;
        std::istringstream in(text);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            const std::string prefix = keyName(n) + " ";
            ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << "round " << round << " line " << n << ": " << line;
            const std::string value = line.substr(prefix.size());
            ASSERT_FALSE(value.empty()) << "round " << round << " line " << n;
            ASSERT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << line;
            ++n;
        }
        ASSERT_EQ(n, kKillKeys) << "round " << round;
        ASSERT_EQ(text.back(), '\n') << "round " << round;
    }
    unsetenv(kKillRootVariable);
    EXPECT_GT(changed, 0) << "the writer never got to write";
}

} // namespace
