#include "util/Statistics.h"

#include <gtest/gtest.h>

#include "support/ConsoleText.h"

#include <cstdint>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

#include "platform/OSWrappers.h"
#include "sim/platform.h"

namespace {

std::string printed(const TimeDumper& t)
{
    std::ostringstream os;
    os << t;
    return os.str();
}

std::string printedSize(uint64_t bytes)
{
    std::ostringstream os;
    SizeDumper(bytes).dump(os, 2);
    return os.str();
}

TimeDumper withUnits(uint64_t us, uint32_t units)
{
    TimeDumper t(us);
    t.units = units;
    return t;
}

TEST(StatisticsTest, TimeDumperForms)
{
    const struct {
        uint64_t us;
        uint32_t units;
        const char* text;
    } cases[] = {
        {0, 1, "0us"},
        {999, 1, "999us"},
        {1000, 1, "1ms"},
        {1001, 1, "1ms"},
        {1001, 2, "1ms:1us"},
        {1000, 3, "1ms"},
        {90000000, 1, "1Mins"},
        {90000000, 2, "1Mins:30Secs"},
        {3600000000ull + 5000000, 2, "1Hrs:5Secs"},
        {86400000000ull, 1, "1Days"},
        {86400000000ull + 3600000000ull + 60000000 + 1000000 + 1000 + 1, 6, "1Days:1Hrs:1Mins:1Secs:1ms:1us"},
        {86400000000ull + 7, 2, "1Days:7us"},
        {5000, 0, "5ms"},
        {~0ull, 1, "213503982Days"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printed(withUnits(c.us, c.units)), c.text) << c.us << " units " << c.units;
    EXPECT_EQ(TimeDumper(0).units, 1u);
}

TEST(StatisticsTest, SizeDumperForms)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00KiB"},
        {1536, "1.50KiB"},
        {4095, "3.99KiB"},
        {1048575, "1023.99KiB"},
        {1048576, "1.00MiB"},
        {3ull << 39, "1.50TiB"},
        {1ull << 60, "1.00XiB"},
        // The fraction of the top unit does not fit 64 bits once scaled.
        {(1ull << 60) + (1ull << 59), "1.50XiB"},
        {~0ull, "15.99XiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printedSize(c.bytes), c.text) << c.bytes;
}

TEST(StatisticsTest, PrintersLeaveTheStreamFormatAsFound)
{
    // The width set for the printed value pads its first number and is restored
    // afterwards, like the rest of the format state.
    std::ostringstream t;
    t << std::hex << std::setfill('*') << std::left << std::setprecision(3);
    t << std::setw(6) << withUnits(3600000000ull + 5000000, 2);
    EXPECT_EQ(t.str(), "1*****Hrs:5Secs");
    EXPECT_EQ(t.width(), 6);
    EXPECT_EQ(t.fill(), '*');
    EXPECT_EQ(t.precision(), 3);
    EXPECT_EQ(t.flags() & (std::ios::basefield | std::ios::adjustfield), std::ios::hex | std::ios::left);

    std::ostringstream s;
    s << std::hex << std::setfill('*');
    SizeDumper(1536).dump(s, 2);
    s << 255;
    EXPECT_EQ(s.str(), "1.50KiBff");
    EXPECT_EQ(s.fill(), '*');
}

TEST(StatisticsTest, BucketsOfEachAccumulator)
{
    PerfAccumulator p;
    for (uint32_t us : {0u, 1u, 2u, 3u, 4u, 0xFFFFFFFFu})
        p.AddSample(us);
    EXPECT_EQ(p.buckets[0], 2u);
    EXPECT_EQ(p.buckets[1], 2u);
    EXPECT_EQ(p.buckets[2], 1u);
    EXPECT_EQ(p.buckets[31], 1u);
    EXPECT_EQ(p.count, 6u);
    EXPECT_EQ(p.total, 10ull + 0xFFFFFFFFull);
    EXPECT_EQ(p.minimum, 0u);
    EXPECT_EQ(p.maximum, 0xFFFFFFFFu);

    DataAccumulator d;
    d.AddSample(1ull << 40); // limited to 32 bits
    d.AddSample(8);
    EXPECT_EQ(d.buckets[31], 1u);
    EXPECT_EQ(d.buckets[3], 1u);
    EXPECT_EQ(d.maximum, 0xFFFFFFFFull);
    EXPECT_EQ(d.minimum, 8u);
    EXPECT_EQ(d.total, 0xFFFFFFFFull + 8);

    LinearAccumulator one(1);
    one.AddSample(5);
    one.AddSample(31);
    one.AddSample(1000);
    EXPECT_EQ(one.buckets[5], 1u);
    EXPECT_EQ(one.buckets[31], 2u);

    LinearAccumulator four(4);
    four.AddSample(7);
    four.AddSample(1ull << 40); // full value kept in the figures
    EXPECT_EQ(four.buckets[1], 1u);
    EXPECT_EQ(four.buckets[31], 1u);
    EXPECT_EQ(four.maximum, 1ull << 40);
    EXPECT_EQ(four.total, (1ull << 40) + 7);
    four.Clear();
    EXPECT_EQ(four.scaleFactor, 4u);
    EXPECT_EQ(four.count, 0u);
    EXPECT_EQ(four.minimum, ~0ull);
    EXPECT_EQ(four.buckets[1], 0u);

    p.Clear();
    EXPECT_EQ(p.minimum, 0xFFFFFFFFu);
    EXPECT_EQ(p.maximum, 0u);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.buckets[31], 0u);
}

const char* const kAxis = "          +--------------------------------\n"
                          "           |   |   |   |   |   |   |   |  \n";

TEST(StatisticsTest, PerfAccumulatorDump)
{
    PerfAccumulator empty;
    std::ostringstream e;
    empty.Dump(e, true, 1);
    EXPECT_EQ(e.str(), "(no samples)\n\n");

    PerfAccumulator p;
    p.AddSample(1000);
    p.AddSample(3000);
    std::ostringstream brief;
    p.Dump(brief, false, 1);
    // A field's width also pads the label after it.
    EXPECT_EQ(brief.str(), " Samples=       2 Total=         4ms      Min=     1ms   Av=     2ms  Max=     3ms\n\n");

    PerfAccumulator h;
    for (uint32_t us : {0u, 1u, 2u, 3u, 0xFFFFFFFFu})
        h.AddSample(us);
    std::ostringstream full;
    h.Dump(full, true, 3);
    EXPECT_EQ(full.str(), std::string(" Samples=       5 Total=         1Hrs:11Mins:34Secs      Min=     0us   Av=    "
                                      "14Mins  Max=     1Hrs:11Mins:34Secs\n"
                                      "\n"
                                      "         2|##                              \n"
                                      "         1|##                             #\n") +
                              kAxis + "          1us 16u 256u 4m 65ms 1s 16s 268s\n\n");
}

TEST(StatisticsTest, DataAccumulatorDump)
{
    DataAccumulator d;
    d.AddSample(1);
    d.AddSample(3);
    std::ostringstream os;
    os << std::hex;
    d.Dump(os, true);
    EXPECT_EQ(os.str(), std::string(" Samples=       2 Total=         2.00KiB      Min=   512B   Av=     1.00KiB  Max=  "
                                    "   1.50KiB\n"
                                    "\n"
                                    "         1|##                              \n") +
                            kAxis +
                            "           1  16  256  4K 65K  1M 16M 268M\n"
                            "                       Sectors\n"
                            "\n"
                            "\n");
}

TEST(StatisticsTest, LinearAccumulatorDump)
{
    LinearAccumulator l(1);
    l.AddSample(5);
    l.AddSample(40);
    std::ostringstream os;
    l.Dump(os, true);
    EXPECT_EQ(os.str(), std::string(" Samples=       2 Total=        45 Min=     5 Av=    22 Max=    40\n"
                                    "\n"
                                    "         1|     #                         #\n") +
                            kAxis +
                            "           0   4   8  12  16  20  24  30  \n"
                            "                 Scale factor = 1\n"
                            "\n"
                            "\n");
    std::ostringstream brief;
    l.Dump(brief, false);
    EXPECT_EQ(brief.str(), " Samples=       2 Total=        45 Min=     5 Av=    22 Max=    40\n\n");
}

TEST(StatisticsTest, HistogramHalvesTheLevelPerRow)
{
    LinearAccumulator l(1);
    for (int i = 0; i < 5; ++i)
        l.AddSample(0);
    l.AddSample(1);
    l.AddSample(1);
    l.AddSample(2);
    std::ostringstream os;
    l.Dump(os, true);
    const std::string text = os.str();
    EXPECT_NE(text.find("\n         5|#                               \n"
                        "         2|##                              \n"
                        "         1|###                             \n          +"),
              std::string::npos)
        << text;
}

// ---- Stats ----

struct StatsClock : ::testing::Test {
    void SetUp() override { ASSERT_EQ(ovuClockGettime(OVU_CLOCK_REALTIME, &saved), 0); }
    void TearDown() override { ovuClockSettime(OVU_CLOCK_REALTIME, &saved); }
    void setNow(time_t t)
    {
        struct timespec ts = {};
        ts.tv_sec = t;
        ASSERT_EQ(ovuClockSettime(OVU_CLOCK_REALTIME, &ts), 0);
    }
    struct timespec saved = {};
};

std::string ctimeOf(time_t t)
{
    char buf[32];
    return ctime_r(&t, buf);
}

TEST_F(StatsClock, RatesSinceCleared)
{
    setNow(1700000000);
    Stats s;
    EXPECT_EQ(PrintStatsRates(s, 1000000), "");
    setNow(1700000010);
    EXPECT_EQ(PrintStatsRates(s, 15360), "1.50KiB/s");
    EXPECT_EQ(PrintStatsRates(s, 50), "5B/s");
    s.clear();
    EXPECT_EQ(PrintStatsRates(s, 15360), "");
}

TEST_F(StatsClock, TimesPrintedInCtimeForm)
{
    setNow(1700000000);
    Stats s;
    setNow(1700003600);
    std::ostringstream os;
    PrintStatsTimes(os, s);
    const std::string text = os.str();
    const std::string cleared = "Stats cleared @ " + ctimeOf(1700000000) + "\n";
    ASSERT_GE(text.size(), cleared.size());
    EXPECT_EQ(text.substr(text.size() - cleared.size()), cleared);
    EXPECT_EQ(text.rfind("\nCurrent time: ", 0), 0u);
    EXPECT_NE(text.find(ctimeOf(1700003600).substr(0, 11)), std::string::npos);
}

// ---- samplers ----

using testsupport::ConsoleCapture;   // what coutTrace writes to the console

TEST(StatisticsTest, SamplerReportsADurationAboveItsLimit)
{
    PerfAccumulator acc;
    ManualPerfSamplerLimitForced sampler(&acc, "Long test op detected, duration = ", 8000000);
    getTimebase();
    const uint64_t perUs = timebase_us();
    ASSERT_NE(perUs, 0u);
    std::string line;
    {
        ConsoleCapture capture;
        sampler.start = getTimebase() - 9500000 * perUs;
        sampler.stop();
        line = capture.text();
    }
    EXPECT_EQ(acc.count, 1u);
    EXPECT_GE(acc.total, 9500000u);
    EXPECT_EQ(acc.buckets[23], 1u); // 2^23 <= 9.5 s < 2^24 us
    const char* name = taskName(taskIdSelf());
    const std::string expect = std::string("(") + (name ? name : "") + ") Long test op detected, duration = 9Secs\n";
    ASSERT_GE(line.size(), expect.size()) << line;
    EXPECT_EQ(line.substr(line.size() - expect.size()), expect);
}

TEST(StatisticsTest, SamplerWithinItsLimitOnlyCounts)
{
    PerfAccumulator acc;
    std::string line;
    {
        ConsoleCapture capture;
        {
            PerfSamplerLimitForced sampler(&acc, "never = ", 0xFFFFFFFFu);
        }
        line = capture.text();
    }
    EXPECT_EQ(acc.count, 1u);
    EXPECT_EQ(line, "");
}

} // namespace
