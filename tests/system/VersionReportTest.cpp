/*
 * Runs the "version" and "features" commands through the console and compares their text, line by
 * line, with fixed strings and with the build date and version held by SystemManager. The
 * commands' output is then used as the yardstick for ReportDateAndFeatures, so the start-up report
 * is held to the same text the commands give.
 */
#include "system/VersionReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ConsoleText.h"
#include "system/SystemManager.h"

namespace {

using testsupport::lines;

// A non-zero return is recorded as a failure naming the command, but the text is still handed
// back, so the caller's own checks also run.
std::string run(const std::string& line)
{
    std::string out;
    EXPECT_EQ(testsupport::runConsoleLine(line, &out), 0) << line;
    return out;
}

// The same text whatever follows the word.
TEST(VersionReportTest, VersionAndFeaturesIgnoreTheirArguments)
{
    for (const char* word : {"version", "features"}) {
        SCOPED_TRACE(word);
        const std::string plain = run(word);
        // Two empty outputs would compare equal below, so an empty one ends the test here.
        ASSERT_FALSE(plain.empty());
        for (const char* args : {" x", " 1 2 3", " -r \"two words\""})
            EXPECT_EQ(run(std::string(word) + args), plain) << args;
    }
}

TEST(VersionReportTest, TheBannerNamesTheBuildAndTheVersionKeptForTheSystem)
{
    SystemManager* sm = SystemManager::GetInstance();
    const std::vector<std::string> l = lines(run("version"));
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "VORLIX PLATFORM SOFTWARE BUILD");
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], "Build Date/Time: " + sm->buildDateString);
    EXPECT_EQ(l[3], "Version Number: " + sm->versionString);
    // "Dec 7 2026,09:04:07": single blanks, whatever the day's width.
    const std::string& date = sm->buildDateString;
    // In "Dec 7 2026" index 5 is the blank after the day, while in "Dec 17 2026" it is the 7, so
    // this one character picks the shape to expect.
    const bool oneDigitDay = date[5] == ' ';
    EXPECT_TRUE(testsupport::hasShape(date, oneDigitDay ? "Aaa 9 9999,99:99:99" : "Aaa 99 9999,99:99:99")) << date;
    EXPECT_NE(sm->versionString.find(") NODEBUG BUILD ("), std::string::npos) << sm->versionString;
    EXPECT_EQ(sm->versionString.back(), ')');
}

TEST(VersionReportTest, TheFeatureListHasItsEightyLinesInOrder)
{
    const std::vector<std::string> l = lines(run("features"));
    // Two lines end in an extra line end: the board's part, and the list.
    ASSERT_EQ(l.size(), 82u);
    EXPECT_EQ(l[13], "End of board feature output");
    EXPECT_EQ(l[14], "");
    EXPECT_EQ(l[81], "");
    // Drops the two blank entries at 14 and 81: 14 lines from the front and 66 from the rest make
    // 80. Feature 15 is therefore l[15], and feature 80 is l[80].
    std::vector<std::string> features(l.begin(), l.begin() + 14);
    features.insert(features.end(), l.begin() + 15, l.begin() + 81);
    ASSERT_EQ(features.size(), 80u);
    const struct
    {
        size_t number;  // as the list counts, from 1
        const char* text;
    } checks[] = {
        {1, "Displaying enabled board features:"},
        {2, "Transport fathpath code ENABLED"},
        {13, "Max drives supported : 5"},
        {15, "Custom Windview events disabled"},
        {29, "Lock heirarchy enforcement feature disabled"},
        {46, "RTP Heap usage tripwire set at 0x03c00000 bytes"},
        {47, "Write journal support ENABLED with 10 writer threads and 6 reader threads"},
        {48, "Readahead support enabled with support for 5 streams"},
        {58, "PSRAM battery will POWER OFF in standby"},
        {75, "Write coalescing min request set to 2048KiB"},
        {80, "Defragmenter is ENABLED"},
    };
    for (const auto& c : checks)
        EXPECT_EQ(features[c.number - 1], c.text) << c.number;
    for (const std::string& f : features)
        EXPECT_FALSE(f.empty());
}

// What start-up prints: a blank line, the banner, the list, on the traced console.
TEST(VersionReportTest, TheStartUpReportIsABlankLineTheBannerAndTheList)
{
    testsupport::ConsoleCapture capture;
    SystemManager::GetInstance()->ReportDateAndFeatures();
    // The captured text is taken before the two commands run, so their output can't get into it.
    const std::vector<std::string> l = lines(testsupport::untimed(capture.text()));
    const std::vector<std::string> banner = lines(run("version"));
    const std::vector<std::string> features = lines(run("features"));
    std::vector<std::string> expected = {""};
    expected.insert(expected.end(), banner.begin(), banner.end());
    expected.insert(expected.end(), features.begin(), features.end());
    EXPECT_EQ(l, expected);
}

} // namespace
