#include "sim/PanelRecord.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/ControlClient.h"
#include "sim/Nvram.h"
#include "sim/SataTestSupport.h"
#include "sim/SimControl.h"
#include "support/SimRoot.h"

namespace {

constexpr int kBootLeds = 0x5444001A;

SimPanelRequest req(int request, uint32_t value, uint64_t tick, bool failed = false)
{
    SimPanelRequest r;
    r.request = request;
    r.value = value;
    r.tick = tick;
    r.failed = failed;
    return r;
}

// What the panel shows, from requests made up here, at a given tick.
TEST(PanelView, ShowsTheLastWritesAndBlinksWhileTheyAlternate)
{
    struct Case
    {
        const char* what;
        std::vector<SimPanelRequest> requests;
        uint64_t now;
        const char* text;
    };
    const Case cases[] = {
        {"nothing written yet", {}, 10,
         "slot 0: off\nslot 1: off\nslot 2: off\nslot 3: off\nslot 4: off\npower: off\nmeter: off\n"
         "battery: on\nboot: [..........]\n"},
        {"one steady word", {req(OVU_IOCTL_SLOT_LEDS, 0x3DF, 100)}, 1000,
         "slot 0: off\nslot 1: off\nslot 2: red\nslot 3: off\nslot 4: off\n"},
        {"mounted slots 0-3", {req(OVU_IOCTL_SLOT_LEDS, 0x3AA, 100)}, 200,
         "slot 0: green\nslot 1: green\nslot 2: green\nslot 3: green\nslot 4: off\n"},
        {"alternating words", {req(OVU_IOCTL_SLOT_LEDS, 0x3FC, 100), req(OVU_IOCTL_SLOT_LEDS, 0x3FE, 154)}, 180,
         "slot 0: yellow/green\nslot 1: off\n"},
        {"identify: every slot red and green in turn",
         {req(OVU_IOCTL_SLOT_LEDS, 0x155, 100), req(OVU_IOCTL_SLOT_LEDS, 0x2AA, 154),
          req(OVU_IOCTL_SLOT_LEDS, 0x155, 208)},
         230, "slot 0: red/green\nslot 1: red/green\nslot 2: red/green\nslot 3: red/green\nslot 4: red/green\n"},
        {"the writes stopped long ago", {req(OVU_IOCTL_SLOT_LEDS, 0x3FC, 100), req(OVU_IOCTL_SLOT_LEDS, 0x3FE, 154)},
         1000, "slot 0: green\n"},
        {"two changes far apart", {req(OVU_IOCTL_SLOT_LEDS, 0x3FD, 100), req(OVU_IOCTL_SLOT_LEDS, 0x3FE, 2000)}, 2001,
         "slot 0: green\n"},
        {"a refused word shows nothing",
         {req(OVU_IOCTL_SLOT_LEDS, 0x3FE, 100), req(OVU_IOCTL_SLOT_LEDS, 0x3FD, 154, true)}, 160, "slot 0: green\n"},
        {"power steady", {req(OVU_IOCTL_POWER_LED, OVU_LED_GREEN, 5)}, 900, "power: green\n"},
        {"power of the power switch",
         {req(OVU_IOCTL_POWER_LED, 0x43, 100), req(OVU_IOCTL_POWER_LED, 0x40, 154)}, 170, "power: 0x40/0x43\n"},
        {"meter", {req(OVU_IOCTL_CAP_METER, 55, 5)}, 10, "meter: 55%\n"},
        {"meter at 0 is dark", {req(OVU_IOCTL_CAP_METER, 55, 5), req(OVU_IOCTL_CAP_METER, 0, 6)}, 10, "meter: off\n"},
        {"meter turned off", {req(OVU_IOCTL_CAP_METER, 55, 5), req(OVU_IOCTL_CAP_METER_OFF, 0, 6)}, 10,
         "meter: off\n"},
        {"boot bar", {req(kBootLeds, 0x3FF0001, 1), req(kBootLeds, 0x3FF0003, 2), req(kBootLeds, 0x3FF0202, 3)}, 4,
         "boot: [.*.......*]\n"},
        {"boot bar: only the masked positions change", {req(kBootLeds, 0x3FF03FF, 1), req(kBootLeds, 0x0010000, 2)}, 4,
         "boot: [.*********]\n"},
        {"boot bar cleared", {req(kBootLeds, 0x3FF0007, 1), req(kBootLeds, 0x3FF0000, 2)}, 4, "boot: [..........]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = simPanelText(simPanelViewOf(c.requests, c.now, true));
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    EXPECT_NE(simPanelText(simPanelViewOf({}, 0, false)).find("battery: off\n"), std::string::npos);
}

TEST(PanelView, SvgDrawsEveryLedAndAnimatesTheBlinkingOnes)
{
    const SimPanelView v = simPanelViewOf(
        {req(OVU_IOCTL_SLOT_LEDS, 0x3F5, 100), req(OVU_IOCTL_SLOT_LEDS, 0x3FA, 154), req(OVU_IOCTL_POWER_LED, 2, 100),
         req(OVU_IOCTL_CAP_METER, 42, 100), req(kBootLeds, 0x3FF0003, 100)},
        160, false);
    const std::string svg = simPanelSvg(v);
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u) << svg;
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = svg.find(part); at != std::string::npos; at = svg.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("<circle"), 6u);
    EXPECT_EQ(count("<animate"), 2u);  // slots 0 and 1 blink red and green
    EXPECT_EQ(count("fill=\"#20a0e0\""), 4u);  // 42 %: four meter segments
    EXPECT_EQ(count("fill=\"#ffa000\""), 2u);  // two boot LEDs
    EXPECT_NE(svg.find("battery: off"), std::string::npos);
}

using PanelRecordTest = testsupport::SimRootTest;

// Every panel request is kept with its value and time, whoever serves it.
TEST_F(PanelRecordTest, RequestsAreRecordedWithValueAndTime)
{
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t word = 0x2AA;
    uint8_t power = 0x43;
    struct Case
    {
        int request;
        intptr_t arg;
        uint32_t value;
        int result;
    };
    const Case cases[] = {
        {OVU_IOCTL_SLOT_LEDS, reinterpret_cast<intptr_t>(&word), 0x2AA, OK},
        {OVU_IOCTL_POWER_LED, reinterpret_cast<intptr_t>(&power), 0x43, OK},
        {OVU_IOCTL_CAP_METER, 73, 73, OK},
        {OVU_IOCTL_CAP_METER_OFF, 0, 0, OK},
        {OVU_IOCTL_POWER_SWITCH_NOTICE, 4, 4, OK},
        {OVU_IOCTL_PSRAM_BATTERY, 1, 1, OK},
        {OVU_IOCTL_SLOT_LEDS, 0, 0, ERROR},  // no word to read
        {OVU_IOCTL_POWER_LED, 0, 0, ERROR},
        {OVU_IOCTL_PSRAM_BATTERY, 2, 2, ERROR},  // neither on nor off
    };
    simPanelClearRequests();
    const uint64_t before = tick64Get();
    for (const Case& c : cases)
        EXPECT_EQ(ovuIoctl(fd, c.request, c.arg), c.result) << std::hex << c.request;
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_TIMEBASE, intptr_t(0)), ERROR);  // not a panel request
    ovuClose(fd);
    const auto got = simPanelRequests();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].request, cases[i].request);
        EXPECT_EQ(got[i].value, cases[i].value);
        EXPECT_EQ(got[i].failed, cases[i].result != OK);
        EXPECT_GE(got[i].tick, before);
        EXPECT_LE(got[i].tick, tick64Get());
    }
    EXPECT_EQ(simPanelRequests(OVU_IOCTL_POWER_LED).size(), 2u);
    EXPECT_TRUE(simPanelBattery());
}

// A long run keeps only the latest requests; what older ones lit still shows.
TEST_F(PanelRecordTest, TheViewKeepsWhatFellOutOfTheRecord)
{
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    simPanelClearRequests();
    uint8_t power = OVU_LED_GREEN;
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_POWER_LED, &power), OK);
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_CAP_METER, intptr_t(55)), OK);
    ASSERT_EQ(ovuIoctl(fd, kBootLeds, intptr_t(0x3FF0003)), OK);
    ASSERT_EQ(ovuIoctl(fd, kBootLeds, intptr_t(0x0040004)), OK);
    // A slot blinking for hours.
    for (size_t i = 0; i < kSimPanelKeptRequests + 8; ++i) {
        uint32_t word = i % 2 ? 0x3FE : 0x3FC;
        ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_SLOT_LEDS, &word), OK);
    }
    ovuClose(fd);
    ASSERT_EQ(simPanelRequests().size(), kSimPanelKeptRequests);
    EXPECT_TRUE(simPanelRequests(OVU_IOCTL_POWER_LED).empty());
    const std::string text = simPanelText(simPanelView());
    EXPECT_NE(text.find("power: green\nmeter: 55%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("boot: [***.......]\n"), std::string::npos) << text;
}

// A run that ends with the battery off leaves the battery-backed memory
// without power: the next start finds 0x55 and is told so; the board powers
// the battery again, so the start after that finds the memory as it was.
TEST_F(PanelRecordTest, BatteryOffAtTheEndOfARunWipesTheMemoryAtTheNextStart)
{
    ASSERT_TRUE(simNvramCreate());  // the kernel makes them before the firmware starts
    ASSERT_TRUE(simFillRegion(kSimNvramPSRAMName, 0xA5));
    auto battBootWord = [] {
        uint32_t word = 7;
        EXPECT_EQ(ovuSyscall(OVU_SYSCALL_GET_BATT_BOOT_STATE, &word), OK);
        return word;
    };
    auto firstByte = [](const char* region) {
        void* p = nullptr;
        SD_ID id = sdOpen(region, 0, 0, 0, 0, 0, &p);
        EXPECT_NE(id, nullptr);
        return id && p ? *static_cast<uint8_t*>(p) : uint8_t(0);
    };
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_PSRAM_BATTERY, intptr_t(0)), OK);
    EXPECT_FALSE(simPanelBattery());
    EXPECT_NE(simPanelText(simPanelView()).find("battery: off\n"), std::string::npos);

    restartSim();
    EXPECT_EQ(battBootWord(), 0u);
    EXPECT_EQ(firstByte(kSimNvramPSRAMName), 0x55);
    EXPECT_EQ(firstByte(kSimNvramDRAMSimName), 0x55);
    EXPECT_TRUE(simPanelBattery());

    ASSERT_TRUE(simFillRegion(kSimNvramPSRAMName, 0xA5));
    restartSim();
    EXPECT_EQ(battBootWord(), 1u);
    EXPECT_EQ(firstByte(kSimNvramPSRAMName), 0xA5);

    // Off, then on again before the end: nothing lost.
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_PSRAM_BATTERY, intptr_t(0)), OK);
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_PSRAM_BATTERY, intptr_t(1)), OK);
    restartSim();
    EXPECT_EQ(battBootWord(), 1u);
    EXPECT_EQ(firstByte(kSimNvramPSRAMName), 0xA5);
    ovuClose(fd);
}

class PanelControlTest : public satatest::SataTest
{};

TEST_F(PanelControlTest, OvuctlPrintsThePanelOfTheRunningArray)
{
    auto ovuctl = [&](std::vector<const char*> words, std::string& out, std::string& err) {
        const std::string root = "--root=" + rootPath();
        std::vector<const char*> argv{"ovuctl", root.c_str()};
        argv.insert(argv.end(), words.begin(), words.end());
        std::ostringstream o, e;
        const int rc = ovuctlMain(int(argv.size()), argv.data(), o, e);
        out = o.str();
        err = e.str();
        return rc;
    };
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t word = 0x3AA;
    uint8_t power = OVU_LED_GREEN;
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_SLOT_LEDS, &word), OK);
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_POWER_LED, &power), OK);
    ovuClose(fd);
    std::string out, err;
    ASSERT_EQ(ovuctl({"panel"}, out, err), 0) << err;
    EXPECT_EQ(out, "slot 0: green\nslot 1: green\nslot 2: green\nslot 3: green\nslot 4: off\npower: green\n"
                   "meter: off\nbattery: on\nboot: [..........]\n");
    ASSERT_EQ(ovuctl({"panel", "svg"}, out, err), 0) << err;
    EXPECT_EQ(out.rfind("<svg", 0), 0u) << out;
    EXPECT_EQ(ovuctl({"panel", "png"}, out, err), 2);
    EXPECT_NE(err.find("usage: panel [svg]"), std::string::npos) << err;
}

}  // namespace
