// The debug menu of the firmware process: "ovu -d" with its choices on
// standard input, answered by the process's own debug request server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/OvuProcess.h"
#include "support/SimRoot.h"

namespace {

class DebugMenuProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_ovu = testsupport::ovuBinary().string();
        if (access(m_ovu.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no " << m_ovu;
        m_dir = testsupport::makeTempDir("debugmenu");
        setenv("OVU_UNPACED_BOOT_BAR", "1", 1);
    }

    // The process's output with `input` as its standard input; its status in status.
    std::string run(const std::string& input, int& status)
    {
        {
            std::ofstream f(m_dir + "/stdin.txt", std::ios::binary);
            f << input;
        }
        std::string out;
        status = testsupport::runShell("cd " + testsupport::quoted(m_dir) + " && " + testsupport::quoted(m_ovu) +
                                           " -d --root " + testsupport::quoted(m_dir + "/root") + " < stdin.txt",
                                       out);
        return out;
    }

    std::string m_ovu;
    std::string m_dir;
};

size_t at(const std::string& text, const std::string& part, size_t from)
{
    const size_t i = text.find(part, from);
    EXPECT_NE(i, std::string::npos) << "no '" << part << "' after " << from << " in\n" << text;
    return i == std::string::npos ? text.size() : i + part.size();
}

TEST_F(DebugMenuProcessTest, NumberedChoicesAreAnsweredAsUnknownAndTheDiskPromptRepeats)
{
    int status = -1;
    const std::string out = run("2\n14\n9\n3\n", status);
    EXPECT_EQ(status, 0) << out;
    size_t i = at(out, "Debug menu\n\n 0.  Set debug level mask\n", 0);
    i = at(out, "12.  External Consistency Checker\n14.  Add Disk\n15.  Remove Disk\n: ", i);
    i = at(out, "reqSent\n", i);
    i = at(out, "rx\n", i);
    i = at(out, "Unknown debug message request 2\n", i);
    i = at(out, "diskId [0-3]: Got Disk 9\n", i);
    i = at(out, "diskId [0-3]: Got Disk 3\n", i);
    i = at(out, "reqSent\nrx\nUnknown debug message request 14\n", i);
    // The serial console did not take the input.
    EXPECT_EQ(out.find("Command '2' not found"), std::string::npos) << out;
}

TEST_F(DebugMenuProcessTest, ChoiceThirteenSendsAnEmptyCommandLine)
{
    int status = -1;
    const std::string out = run("13\n", status);
    EXPECT_EQ(status, 0) << out;
    size_t i = at(out, "reqSent\n", 0);
    i = at(out, "rx\n", i);
    at(out, "An error occurred executing the specified command\n", i);
    EXPECT_NE(out.find("ConsoleCommand: Command string empty"), std::string::npos) << out;
}

} // namespace
