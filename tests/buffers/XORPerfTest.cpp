/*
 * Checks the XOR benchmark's report text, its rate arithmetic, its console command, its failure
 * path and its timing statistics. The expected texts go straight to the report function, while the
 * benchmark tests capture stdout, split it into lines without time stamps and search those for
 * whole report titles. Reports travel by the console trace, whereas the command's heading goes to
 * the stream passed in, so the tests look at both. The engine's handler and the sample accumulator
 * are shared between tests, which is why the fixture reinstalls the engine after each one.
 */
#include "buffers/XORPerf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "BufferTestSupport.h"
#include "sim/SimControl.h"
#include "sim/XorEngine.h"
#include "util/ConsoleCommand.h"

namespace {

class XORPerfTest : public ::testing::Test {
protected:
    void SetUp() override { buftest::EnsurePools(); }
    // Runs even when a test stops at a failed ASSERT, so the failing handler registered by one
    // test does not need undoing there.
    void TearDown() override { xorEngineInstall(); }
};

// The console's lines without their trace time stamps ("2026-01-02,03:04:05.06: ").
std::vector<std::string> Lines(const std::string& console)
{
    std::vector<std::string> out;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        // The colons inside the time have no space after them, so the first ": " ends the stamp.
        // An unstamped "2D XOR ..." line also begins with a digit, but survives whole because it
        // holds no ": ".
        const size_t stamp = line.find(": ");
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
            stamp != std::string::npos)
            line = line.substr(stamp + 2);
        out.push_back(line);
    }
    return out;
}

bool Digits(const std::string& s)
{
    // The empty check matters because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "<prefix><digits><one of suffixes>"
bool NumberLine(const std::string& line, const std::string& prefix,
                std::initializer_list<const char*> suffixes)
{
    if (line.rfind(prefix, 0) != 0)
        return false;
    for (const char* suffix : suffixes) {
        const std::string sfx = suffix;
        // The strict comparison leaves room for at least one digit and keeps the unsigned
        // subtractions below from wrapping. With prefix "Total run time = " and suffix "Secs",
        // "10Secs" leaves "10" and passes; "1.5Secs" fails on the point.
        if (line.size() > prefix.size() + sfx.size() &&
            line.compare(line.size() - sfx.size(), sfx.size(), sfx) == 0 &&
            Digits(line.substr(prefix.size(), line.size() - prefix.size() - sfx.size())))
            return true;
    }
    return false;
}

// The report that starts with title: its time and rate lines, in MiB/s.
void ExpectReport(const std::vector<std::string>& lines, const std::string& title,
                  const std::string& rate)
{
    // Compares whole lines, so a "2D XOR ..." title is never taken for the plain one. The ASSERTs
    // leave only this helper; the caller carries on with its next check.
    const auto at = std::find(lines.begin(), lines.end(), title);
    ASSERT_NE(at, lines.end()) << title;
    ASSERT_EQ(std::count(lines.begin(), lines.end(), title), 1) << title;
    // The title and the two lines after it must exist before at[1] and at[2] are read.
    ASSERT_GE(lines.end() - at, 3) << title;
    EXPECT_TRUE(NumberLine(at[1], "Total run time = ", {"Days", "Hrs", "Mins", "Secs", "ms", "us"}))
        << at[1];
    EXPECT_TRUE(NumberLine(at[2], rate, {"MiB/s"})) << at[2];
}

size_t Containing(const std::vector<std::string>& lines, const std::string& what)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(what) != std::string::npos;
    }));
}

TEST_F(XORPerfTest, ReportLinesAndRate)
{
    // Rates count source bytes: 50000 XORs of 4 buffers of 32768 bytes are 6250 MiB, so 10 s gives
    // 625 MiB/s. Fractions are cut off, not rounded, and the rate uses the full elapsed time, not
    // the printed one: 3 buffers are 4687.5 MiB, which over 3.4 s is 1378.67, printed as 1378
    // beside "3Secs".
    const struct {
        bool twoD;
        uint32_t n;
        uint64_t elapsedUs;
        const char* text;
    } cases[] = {
        {false, 4, 10000000,
         "XOR test results for 50000 XORs of 4 source buffers of 32768 bytes each:\n"
         "Total run time = 10Secs\n"
         "XOR rate = 625MiB/s\n"},
        {false, 2, 999,
         "XOR test results for 50000 XORs of 2 source buffers of 32768 bytes each:\n"
         "Total run time = 999us\n"
         "XOR rate = 3128128MiB/s\n"},
        {true, 4, 60000000,
         "2D XOR test results for 50000 2D XORs of 4 source buffers of 32768 bytes each:\n"
         "Total run time = 1Mins\n"
         "2D XOR rate = 104MiB/s\n"},
        {true, 3, 3400000,
         "2D XOR test results for 50000 2D XORs of 3 source buffers of 32768 bytes each:\n"
         "Total run time = 3Secs\n"
         "2D XOR rate = 1378MiB/s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xorPerfReport(c.twoD, c.n, kXorPerfRepetitions, c.elapsedUs), c.text);
    }
    // A run too short for the time base reports rather than divides by zero.
    EXPECT_EQ(xorPerfRate(2, 1, 0), 62500u);
}

// The command's 200000 operations take a minute under ThreadSanitizer; there the
// benchmarks run with fewer repetitions below.
#if defined(__SANITIZE_THREAD__)
constexpr bool kFullRunIsSlow = true;
#else
constexpr bool kFullRunIsSlow = false;
#endif

TEST_F(XORPerfTest, BenchmarksReportInMiBPerSecond)
{
    std::ostringstream out;
    // Capture has to start before the benchmarks print, and must be ended by GetCapturedStdout
    // before another capture can begin.
    testing::internal::CaptureStdout();
    measureXORPerf(3, out, 100);
    measureXOR2DPerf(4, out, 100);
    const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out.str(), "") << "reports go to the console trace";
    ExpectReport(lines, "XOR test results for 100 XORs of 3 source buffers of 32768 bytes each:",
                 "XOR rate = ");
    ExpectReport(lines,
                 "2D XOR test results for 100 2D XORs of 4 source buffers of 32768 bytes each:",
                 "2D XOR rate = ");
}

TEST_F(XORPerfTest, CommandPrintsItsFourReportsWhateverItsArguments)
{
    if (kFullRunIsSlow)
        GTEST_SKIP() << "too slow under ThreadSanitizer";
    // One run, with arguments that the command does not look at.
    {
        const char* line = "xorPerf -r 7 extra";
        std::ostringstream out;
        testing::internal::CaptureStdout();
        const int rc = ConsoleCommand::ExecuteCommandLine(line, out);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        const std::string heading = "\nXOR speed test\n--------------\n";
        // Guards the subtraction below, which would wrap for shorter output and make substr throw.
        // Only the tail is compared, so text ahead of the heading is accepted.
        ASSERT_GE(out.str().size(), heading.size());
        EXPECT_EQ(out.str().substr(out.str().size() - heading.size()), heading) << out.str();
        const std::vector<std::string> lines = Lines(console);
        for (uint32_t n : {2u, 3u, 4u})
            ExpectReport(lines,
                         "XOR test results for 50000 XORs of " + std::to_string(n) +
                             " source buffers of 32768 bytes each:",
                         "XOR rate = ");
        ExpectReport(lines,
                     "2D XOR test results for 50000 2D XORs of 4 source buffers of 32768 bytes "
                     "each:",
                     "2D XOR rate = ");
        // Three plain reports and one 2D report; a further benchmark under another title would
        // show up here.
        EXPECT_EQ(Containing(lines, "rate = "), 4u) << console;
    }
}

TEST_F(XORPerfTest, FailingEngineEndsEachBenchmarkWithItsLine)
{
    // Captures nothing, so it can convert to a plain function pointer. It refuses whatever it is
    // given.
    const auto refuse = [](intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        return kXorBadCount;
    };
    simRegisterSyscall(kXorChainedSyscall, refuse);
    std::ostringstream out;
    testing::internal::CaptureStdout();
    // A null argv works because the handler does not look at its arguments. The return value stays
    // 0 although the benchmarks fail; the failure shows only in the console text.
    const int rc = xorPerfCommandHandler(1, nullptr, out);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    const std::vector<std::string> lines = Lines(console);
    // One line for each plain benchmark, with 2, 3 and 4 sources. Matching whole lines keeps the
    // 2D failure out of this count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "XOR test failed, error = StatusCode::InternalError"),
              3)
        << console;
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "2D XOR test failed, error = StatusCode::InternalError"),
              1);
    EXPECT_EQ(Containing(lines, "rate = "), 0u);
}

TEST_F(XORPerfTest, TimingsPrintEmptyAndResetPrintsNothing)
{
    // Gives the reset something to clear, so the zero count below proves that it worked.
    xorPerfAccumulator.AddSample(5);
    std::ostringstream reset;
    XORPerfInfo(reset, false, true);
    EXPECT_EQ(reset.str(), "");
    EXPECT_EQ(xorPerfAccumulator.count, 0u);
    EXPECT_EQ(xorPerfAccumulator.minimum, 0xFFFFFFFFu);

    // Relies on the reset above having emptied the shared accumulator; with no samples, the
    // summary and full forms print the same text.
    for (bool summary : {false, true}) {
        std::ostringstream out;
        XORPerfInfo(out, summary, false);
        EXPECT_EQ(out.str(), "XOR timings:\n(no samples)\n\n");
    }
}

}  // namespace
