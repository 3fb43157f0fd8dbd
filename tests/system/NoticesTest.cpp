// The system console's commands, the fan and ambient histories and their
// plots, and the notices a pulled and reinserted disk posts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pack/PackRestartSupport.h"
#include "platform/OSWrappers.h"
#include "sim/HostLink.h"
#include "sim/PanelRecord.h"
#include "sim/Pmu.h"
#include "sim/SataDriver.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"

namespace {

using testsupport::hasShape;
using testsupport::lines;
using testsupport::runConsoleLine;

// The PMU's state block as a test gives it whole (the stand-in fills only some
// of its fields); a start puts the stand-in's own call back.
uint8_t gPmuState[32];

void put(uint8_t* block, size_t offset, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        block[offset + i] = uint8_t(value >> (8 * i));
}

void fakePmuState()
{
    simRegisterSyscall(OVU_SYSCALL_PMU, [](intptr_t sub, intptr_t buffer, intptr_t, intptr_t, intptr_t, intptr_t) {
        if (sub != SystemManager::PmuGetState)
            return -1L;
        std::memcpy(reinterpret_cast<uint8_t*>(buffer), gPmuState, sizeof gPmuState);
        return 0L;
    });
}

void setFanAndAmbient(uint8_t fan, uint8_t ambient0, uint8_t ambient1)
{
    SimPmuTemperatures t;
    t.fanSpeed = fan;
    t.ambient[0] = ambient0;
    t.ambient[1] = ambient1;
    simSetPmuTemperatures(t);
}

class NoticesTest : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        // The night-mode toggle posts an event.
        static std::once_flag once;
        std::call_once(once, [] { EventManager::GetInstance()->Initialize(); });
        std::memset(gPmuState, 0, sizeof gPmuState);
        clearHistories();
    }
    void TearDown() override
    {
        clearHistories();
        SystemManager* sm = SystemManager::GetInstance();
        sm->diskReadOnly = false;
        sm->allowBgThreads = true;
        sm->nightMode.store(false);
        SimRootTest::TearDown();
    }
    static void clearHistories()
    {
        SystemManager* sm = SystemManager::GetInstance();
        std::memset(sm->fanSpeedHistory, 0, sizeof sm->fanSpeedHistory);
        std::memset(sm->ambientTempHistory, 0, sizeof sm->ambientTempHistory);
        sm->fanSpeedHistoryIndex = 0;
        sm->ambientTempHistoryIndex = 0;
    }
};

std::string fanPlot()
{
    std::ostringstream out;
    SystemManager::GetInstance()->DumpFanSpeedHistory(out);
    return out.str();
}

// The plot's row of that level, without its label and its closing "|level".
std::string row(const std::string& plot, unsigned level)
{
    char label[16];
    std::snprintf(label, sizeof label, "%10u|", level);
    for (const std::string& l : lines(plot))
        if (l.rfind(label, 0) == 0 && l.size() == 10 + 1 + 120 + 1 + std::to_string(level).size())
            return l.substr(11, 120);
    return "(no row " + std::to_string(level) + ")";
}

std::vector<unsigned> rowLevels(const std::string& plot)
{
    std::vector<unsigned> levels;
    for (const std::string& l : lines(plot))
        if (l.size() > 11 && l[10] == '|' && l.find_first_not_of(' ') < 10)
            levels.push_back(unsigned(std::stoul(l.substr(0, 10))));
    return levels;
}

// Levels from `top` down by `step` to `bottom`.
std::vector<unsigned> levels(unsigned top, unsigned bottom, unsigned step = 1)
{
    std::vector<unsigned> v;
    for (unsigned l = top; l >= bottom; l -= step) {
        v.push_back(l);
        if (l < bottom + step)
            break;
    }
    return v;
}

TEST_F(NoticesTest, HistoryPlots)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> recorded;   // fan speeds, oldest first
        const char* limits;
        std::vector<unsigned> rowLevels;   // top to bottom
        std::vector<std::pair<unsigned, std::string>> rows;
    };
    const std::string dashes(120, '-');
    const std::string blanks(120, ' ');
    const std::string full(120, '#');
    std::vector<uint8_t> oneTwentyOne;
    for (unsigned i = 1; i <= 121; ++i)
        oneTwentyOne.push_back(uint8_t(i));
    const std::vector<uint8_t> fifties(60, 50);
    const Case cases[] = {
        {"nothing recorded", {}, "Minimum=0  Maximum=0", levels(20, 1),
         {{20, dashes}, {19, blanks}, {10, dashes}, {5, blanks}, {1, blanks}}},
        // The 121st sample overwrites the first: the plot starts at the second.
        {"a ring written 121 times", oneTwentyOne, "Minimum=2  Maximum=121", levels(122, 2, 6),
         {{2, full}, {62, std::string(60, ' ') + std::string(60, '#')}, {122, blanks}}},
        // Zeros count for the maximum only; the lowest row has no grid.
        {"half the ring at 50", fifties, "Minimum=50  Maximum=50", levels(70, 50),
         {{70, dashes}, {60, dashes}, {51, blanks}, {50, std::string(60, ' ') + std::string(60, '#')}}},
    };
    for (const Case& c : cases) {
        clearHistories();
        for (uint8_t speed : c.recorded) {
            setFanAndAmbient(speed, 0, 0);
            SystemManager::GetInstance()->RecordFanSpeedHistory();
        }
        const std::string plot = fanPlot();
        const std::vector<std::string> l = lines(plot);
        ASSERT_GE(l.size(), 6u) << c.name;
        EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 6),
                  (std::vector<std::string>{"Dumping system fan speed history:", "", c.limits, "",
                                            "System fan speed Plot:", ""}))
            << c.name;
        EXPECT_EQ(rowLevels(plot), c.rowLevels) << c.name;
        for (const auto& [level, text] : c.rows)
            EXPECT_EQ(row(plot, level), text) << c.name << ", level " << level;
    }
}

TEST_F(NoticesTest, HistoryPlotEndsWithItsTimeAxis)
{
    const std::vector<std::string> l = lines(fanPlot());
    ASSERT_GE(l.size(), 4u);
    std::string ticks = std::string(10, ' ') + "|";
    for (int i = 0; i < 12; ++i)
        ticks += std::string(9, ' ') + "|";
    EXPECT_EQ(std::vector<std::string>(l.end() - 4, l.end()),
              (std::vector<std::string>{
                  std::string(10, ' ') + "+" + std::string(120, '-') + "+", ticks,
                  "      -600mins  -550mins  -500mins  -450mins  -400mins  -350mins  -300mins  -250mins  -200mins  "
                  "-150mins  -100mins   -50mins     Now",
                  ""}));
}

TEST_F(NoticesTest, AmbientSampleIsTheSensorsAverageAndAFailedReadRecordsNothing)
{
    SystemManager* sm = SystemManager::GetInstance();
    setFanAndAmbient(90, 41, 44);
    sm->RecordAmbientTempHistory();
    EXPECT_EQ(sm->ambientTempHistory[0], 42) << "rounded down";
    EXPECT_EQ(sm->ambientTempHistoryIndex, 1u);

    simFailSyscall(OVU_SYSCALL_PMU, 2);
    sm->RecordAmbientTempHistory();
    sm->RecordFanSpeedHistory();
    EXPECT_EQ(sm->ambientTempHistoryIndex, 1u);
    EXPECT_EQ(sm->fanSpeedHistoryIndex, 0u);

    std::string text;
    ASSERT_EQ(runConsoleLine("ambientTempHistory", &text), 0);
    EXPECT_EQ(lines(text).at(0), "Dumping system ambient temperature history:");
    EXPECT_EQ(lines(text).at(2), "Minimum=42  Maximum=42");
    EXPECT_EQ(lines(text).at(4), "System ambient temperature Plot:");
}

TEST_F(NoticesTest, UptimeLine)
{
    std::string text;
    ASSERT_EQ(runConsoleLine("uptime", &text), 0);
    const std::string up = SystemManager::GetInstance()->getUptimeString();
    ASSERT_EQ(lines(text).size(), 1u) << text;
    const std::string line = lines(text)[0];
    EXPECT_TRUE(hasShape(line.substr(0, 24), "9999-99-99,99:99:99: up ")) << line;
    // The clock may pass a second between the two readings.
    EXPECT_TRUE(line.substr(24) == up || line.substr(24).find("secs") != std::string::npos || up.empty()) << line;
}

TEST_F(NoticesTest, ConsoleUsageAndSwitches)
{
    struct Case
    {
        const char* line;
        int result;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {"readonly", 0, {"Disk readonly mode is currently disabled"}},
        {"readonly on", 0, {"Disk readonly mode is now enabled"}},
        {"readonly", 0, {"Disk readonly mode is currently enabled"}},
        {"readonly On", -1, {"Bad args"}},
        {"readonly on off", -1, {"Wrong number of args"}},
        {"readonly off", 0, {"Disk readonly mode is now disabled"}},
        {"psramBattery", -1, {"Error: Invalid argc: usage: psramBattery on|off"}},
        {"psramBattery of", -1, {"Error: Invalid args: usage: psramBattery on|off"}},
        {"standby now", -1, {"Error: Invalid args: usage: standby [force]"}},
        {"shutdown", -1, {"Append the word \"confirm\" to shutdown the array"}},
        {"shutdown now", -1, {"Append the word \"confirm\" to shutdown the array"}},
        {"insertDisk", -1, {"Error: Invalid argc "}},
        {"insertDisk 5", -1, {"insertDiskCommandHandler: Disk = 5", "Got Disk 5", "Error: Disk 5 greater than 4"}},
        {"removeDisk 65538", 0, {"removeDiskCommandHandler: Disk = 65538", "Got Disk 2", "No disk pack loaded."}},
        {"insertDisk 2", 0, {"insertDiskCommandHandler: Disk = 2", "Got Disk 2", "No disk pack loaded."}},
        {"expungeDisk 9", -1, {"expungeDiskCommandHandler: Disk = 9", "Got Disk 9", "Error: Disk 9 greater than 4"}},
        {"setPackName",
         -1,
         {"Error: Invalid argc, must provide the name ", "\te.g. ovu setPackName \"Zenta disk pack\"",
          "  DON'T FORGET THE QUOTES  "}},
        {"injectError 3", -1, {"Error: Invalid argc: usage: injectError physDisk read|write|spill"}},
        {"injectError 7 read", -1, {"Got Disk 7", "Error: Disk 7 greater than 4"}},
        {"injectError 2 erase", -1, {"Got Disk 2", "Error: Invalid argc: usage: injectError physDisk read|write"}},
        {"enableBgThreads", 0, {"Background threads can now be resumed"}},
        {"toggleNightMode", 0, {"NightMode was effectively DISABLED", "NightMode is now effectively ENABLED"}},
        {"toggleNightMode", 0, {"NightMode was effectively ENABLED", "NightMode is now effectively DISABLED"}},
    };
    SystemManager* sm = SystemManager::GetInstance();
    sm->allowBgThreads = false;
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(runConsoleLine(c.line, &text), c.result) << c.line;
        EXPECT_EQ(lines(text), c.output) << c.line;
    }
    EXPECT_FALSE(sm->diskReadOnly);
    EXPECT_TRUE(sm->allowBgThreads);
}

TEST_F(NoticesTest, PsramBatteryComparesOnlyTheWordsStart)
{
    ASSERT_EQ(runConsoleLine("psramBattery offline"), 0);
    EXPECT_FALSE(simPanelBattery());
    ASSERT_EQ(runConsoleLine("psramBattery onion"), 0);
    EXPECT_TRUE(simPanelBattery());
}

TEST_F(NoticesTest, ShowKernelInfoListsNoMoreEntriesThanTheBlockHolds)
{
    SimInterfaceInfo info;
    info.version = 3;
    info.count = 40;   // more entries than 392 bytes hold
    info.present = 0x0013;
    info.active = 0x0001;
    for (uint16_t i = 0; i < 40; ++i)
        info.entries.push_back({uint16_t(i == 1 ? 0 : 60 + i), (uint64_t(i) << 32) | 0xABCD});
    simHostLinkSetInterfaceInfo(info);
    std::string text;
    ASSERT_EQ(runConsoleLine("showKernelInfo", &text), 0);
    const std::vector<std::string> l = lines(text);
    ASSERT_EQ(l.size(), 2u + 31u + 1u) << text;
    EXPECT_EQ(l[0], "/nKernel Information version 3 [length = 40]");
    EXPECT_EQ(l[1], "    Interfaces = 0x0013, Active = 0x0001");
    EXPECT_EQ(l[2], "    Parameter[0]: Type = 60, value = 0x000000000000abcd");
    EXPECT_EQ(l[3], "    Parameter[2]: Type = 62, value = 0x000000020000abcd") << "type 0 is no entry";
    EXPECT_EQ(l[32], "    Parameter[31]: Type = 91, value = 0x0000001f0000abcd");
    EXPECT_EQ(l[33], "");

    simFailSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, 1);
    EXPECT_EQ(runConsoleLine("showKernelInfo", &text), 16);
    EXPECT_EQ(text, "");
}

TEST_F(NoticesTest, ShowPmuStateAndTemps)
{
    fakePmuState();
    put(gPmuState, 0, 1440 + 2 * 60 + 3, 4);   // 1 day, 2 hours, 3 minutes
    gPmuState[4] = 7;
    gPmuState[5] = 25;
    put(gPmuState, 6, 11, 2);
    put(gPmuState, 8, 600 + 10 + 5, 4);   // 1 h, 1 min, 30 s
    put(gPmuState, 12, 25, 4);
    put(gPmuState, 16, 36000, 4);
    put(gPmuState, 20, 4, 2);
    put(gPmuState, 22, 3, 2);
    put(gPmuState, 24, 1, 2);
    put(gPmuState, 26, 0x10, 2);
    put(gPmuState, 28, 12, 2);
    put(gPmuState, 30, (8 << 8) | 0x02 | 0x10, 2);
    std::string text;
    ASSERT_EQ(runConsoleLine("showPMUState", &text), 0);
    EXPECT_EQ(lines(text), (std::vector<std::string>{
                               "PMU state machine current state is 'NORMAL' [0x08]",
                               "PMU reports the DRAM data was VALID at bootup [0x12]",
                               "Accumulated Up-time = 1 days: 2 hours: 3 minutes: 7.025 seconds",
                               "  (11 Active cycles, 12 Power cycles)",
                               "  Latest battery backup time      = 01:01:30 (hh:mm:ss)",
                               "  Longest battery backup time     = 00:02:30 (hh:mm:ss)",
                               "  Accumulated battery backup time = 60:00:00 (hh:mm:ss)",
                               "  (4 Backup cycles, 3 Completed cycles, 1 Failed cycles, 16 Backup flags)",
                           }));
    put(gPmuState, 30, 13 << 8, 2);
    ASSERT_EQ(runConsoleLine("showPMUState", &text), 0);
    EXPECT_EQ(lines(text).at(0), "PMU state machine current state is 'UNKNOWN' [0x0d]");
    EXPECT_EQ(lines(text).at(1), "PMU reports the DRAM data was INVALID at bootup [0x0]");

    restartSim();   // the stand-in's unit again
    SimPmuTemperatures t;
    t.samplingPeriodMs = 2000;
    t.maximum = 51;
    t.average = 40;
    t.fanSpeed = 7;
    for (int s = 0; s < 8; ++s)
        t.sensors[s] = uint8_t(30 + s);
    t.ambient[0] = 22;
    t.ambient[1] = 23;
    simSetPmuTemperatures(t);
    ASSERT_EQ(runConsoleLine("showPMUTemps", &text), 0);
    EXPECT_EQ(text, "PMU Maximum temp = 51 C, Average temp = 40 C, Fan speed = 7, Sampling period = 2000 msec\n"
                    "  Slot 0: 30 C, Slot 1: 31 C, Slot 2: 32 C, Slot 3: 33 C, \n"
                    "  Slot 4: 34 C, Slot 5: 35 C, Slot 6: 36 C, Slot 7: 37 C, \n"
                    "  Ambient sensor 0 temp = 22 C, Ambient sensor 1 temp = 23 C\n");

    simFailSyscall(OVU_SYSCALL_PMU, 2);
    EXPECT_EQ(runConsoleLine("showPMUTemps", &text), -1);
    EXPECT_EQ(text, "**SystemManager**: Get PMU temps syscall failed\n");
    EXPECT_EQ(runConsoleLine("showPMUState", &text), 0);
    EXPECT_EQ(text, "**SystemManager**: Get PMU state syscall failed\n");
}

TEST_F(NoticesTest, PmuStateAboveThirteenIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fakePmuState();
            put(gPmuState, 30, 14 << 8, 2);
            runConsoleLine("showPMUState");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "");
}

// ---- a disk pulled and put back on a running pack ----

constexpr const char* kRootVariable = "OVU_NOTICES_TEST_ROOT";
constexpr uint64_t kDiskBytes = 4ull << 30;

using testsupport::childCheck;
using testsupport::waitUntil;

// Every text posted to the system event log that holds one of the parts, in order.
std::vector<std::string> postedOf(std::initializer_list<const char*> parts)
{
    testsupport::PostedTexts& p = testsupport::PostedTexts::get();
    std::lock_guard<std::mutex> hold(p.lock);
    std::vector<std::string> out;
    for (const std::string& t : p.texts)
        for (const char* part : parts)
            if (t.find(part) != std::string::npos) {
                out.push_back(t);
                break;
            }
    return out;
}

[[noreturn]] void pullAndReinsertChild()
{
    packtest::bootOnRoot(std::getenv(kRootVariable), true);
    childCheck(runConsoleLine("insertDisk 5") == -1, "slot 5 refused");
    std::string capacity;
    childCheck(runConsoleLine("capacity", &capacity) == 0 && lines(capacity).size() == 4 &&
                   lines(capacity)[0].rfind("User Capacity Free         = ", 0) == 0,
               "the capacity lines: " + capacity);
    std::string error;
    childCheck(SataDriver::instance().pullDisk(1, error), error);
    childCheck(waitUntil([] { return testsupport::postedToEventLog("SM: remove physical disk 1 (logical disk 1)"); },
                         30),
               "the removal is posted");
    childCheck(SataDriver::instance().insertDisk(1, error), error);
    // The capacity line follows the notice that it is posted after.
    childCheck(waitUntil([] { return testsupport::postedCount("Capacity: Free=") >= 2; }, 60),
               "the addition is posted");
    const std::vector<std::string> posts = postedOf({"SM: ", "Capacity: "});
    size_t removed = posts.size(), added = posts.size();
    for (size_t i = 0; i < posts.size(); ++i) {
        if (posts[i].rfind("SM: remove physical disk 1 ", 0) == 0)
            removed = i;
        if (posts[i].rfind("SM: add physical disk 1 ", 0) == 0)
            added = i;
    }
    std::string all;
    for (const std::string& p : posts)
        all += p + "\n";
    childCheck(removed < added && added + 1 < posts.size(), "the order of the notices:\n" + all);
    childCheck(posts[removed + 1].rfind("Capacity: Free=", 0) == 0, "a capacity line after the removal:\n" + all);
    childCheck(posts[added + 1].rfind("Capacity: Free=", 0) == 0, "a capacity line after the addition:\n" + all);
    std::_Exit(0);
}

class NoticesPackTest : public packtest::SharedRootTest
{
protected:
    NoticesPackTest() : SharedRootTest(kRootVariable, "notices") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kDiskBytes);
    }
};

TEST_F(NoticesPackTest, APulledAndReinsertedDiskPostsItsNoticesWithCapacityLines)
{
    EXPECT_EXIT(pullAndReinsertChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
