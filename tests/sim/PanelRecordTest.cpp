/*
 * Checks how writes to the array's front panel turn into what a user sees, first on request lists
 * built by hand and then on requests sent through ovuIoctl. The first part feeds simPanelViewOf
 * and hands views to the functions that make the text, the SVG and the plain-word meanings. The
 * later tests open the device, issue requests that the simulator records, and look at the record,
 * at the view made from it or at what ovuctlMain prints. The record outlives the descriptor that
 * caused it, so tests that count requests clear it first. The battery test carries state across
 * simulator restarts.
 */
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

// Request code of the boot LED bar, passed to ovuIoctl like the OVU_IOCTL_ codes. Its argument has
// a mask in the upper 16 bits and the new states in the lower 16, with bit n for position n from
// the left. 0x3FF0202 covers all ten positions and lights 1 and 9, while 0x0010000 darkens
// position 0 and leaves the other nine as they were.
constexpr int kBootLeds = 0x5444001A;

// Builds one record entry by hand, so that a case can choose the tick and the outcome. Left out,
// failed stands for a request the panel accepted.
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
    // text is a fragment to be found in the full panel text, so a case lists just the lines it is
    // about. now is the tick at which the view is taken; how far the last two changes lie from it
    // and from one another decides between a blink and a steady colour.
    struct Case
    {
        const char* what;
        std::vector<SimPanelRequest> requests;
        uint64_t now;
        const char* text;
    };
    // A slot word packs five two-bit colours with slot 0 lowest: 0 yellow, 1 red, 2 green, 3 off.
    // From slot 4 down 0x3DF is 11 11 01 11 11, so slot 2 alone is red. A blink is named with the
    // lower code first whatever the order of the writes: 0x43 followed by 0x40 reads 0x40/0x43.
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
    // Timing decides the blink cases. Words written at ticks 100 and 154 still alternate at 180,
    // but at 1000 the last one stands alone; and a change at 2000 does not blink with one made
    // 1900 ticks before it, even when the view is taken one tick later.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = simPanelText(simPanelViewOf(c.requests, c.now, true));
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    // The third argument is the battery state, which the request list does not supply. The cases
    // above pass true; this line shows that the battery line follows the argument.
    EXPECT_NE(simPanelText(simPanelViewOf({}, 0, false)).find("battery: off\n"), std::string::npos);
}

// What a user is told of a slot: its LED read with the disk in it (or not)
// and the other slots and the power LED.
TEST(PanelView, SlotsAndPowerAreTold)
{
    // The view is filled in directly here, without requests. disks tells which slots hold a disk,
    // because the same LED can mean two things: red/off on an occupied slot is a failed disk, on
    // an empty one a missing member.
    struct Case
    {
        const char* what;
        std::vector<const char*> slots;  // five LEDs as the view names them
        const char* power;
        std::vector<bool> disks;
        unsigned slot;
        const char* meaning;
    };
    // Slot 4 is empty in both sets, and pulled2 lacks the disk of slot 2 as well.
    const std::vector<bool> four = {true, true, true, true, false};
    const std::vector<bool> pulled2 = {true, true, false, true, false};
    // A steady colour is judged with its neighbours. Red on slot 1 among green slots asks for a
    // larger disk, red on slot 0 with the others red too means no valid disk set, and red on slot
    // 0 with five empty slots means there is no disk at all. Off splits in the same way: an empty
    // slot, a disk that the pack does not use, or standby when the power LED is dark too.
    const Case cases[] = {
        {"member", {"green", "green", "green", "green", "off"}, "green", four, 0, "healthy member"},
        {"rebuild", {"green", "green", "yellow/green", "green", "off"}, "green", four, 2, "rebuilding"},
        {"failed disk", {"green", "red/off", "green", "green", "off"}, "green", four, 1,
         "replace this disk: it has failed"},
        {"pulled member", {"green", "green", "red/off", "green", "off"}, "green", pulled2, 2,
         "replace this disk: a member is missing, insert a disk"},
        {"room for a disk, soon", {"green", "green", "green", "green", "yellow"}, "green", four, 4,
         "add a disk here soon (capacity low)"},
        {"room for a disk, now", {"green", "green", "green", "green", "red"}, "green", four, 4,
         "add a disk here now (the pack is full or lacks redundancy)"},
        {"a larger disk, now", {"green", "red", "green", "green", "green"}, "green",
         {true, true, true, true, true}, 1, "replace this disk with a larger one now (the pack is full or lacks redundancy)"},
        {"a larger disk, soon", {"yellow", "green", "green", "green", "green"}, "green",
         {true, true, true, true, true}, 0, "replace this disk with a larger one soon (capacity low)"},
        {"no valid disk set", {"red", "red", "red/off", "red", "red"}, "green", four, 0,
         "not usable: the array found no valid disk set"},
        {"no disk at all", {"red", "off", "off", "off", "off"}, "green", {false, false, false, false, false}, 0,
         "not usable: no disk in any slot, add a disk"},
        {"empty", {"green", "green", "green", "green", "off"}, "green", four, 4, "empty"},
        {"a disk not in the pack", {"green", "green", "green", "green", "off"}, "green",
         {true, true, true, true, true}, 4, "not in use: the array has not taken this disk (yet)"},
        {"standby", {"off", "off", "off", "off", "off"}, "off", four, 0, "dark: standby (the disks are spun down)"},
        {"identify", {"red/green", "red/green", "red/green", "red/green", "red/green"}, "green", four, 3,
         "identify (the array shows where it is)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimPanelView v;
        // simPanelSlotMeaning is given a plain bool array. std::vector<bool> packs its elements
        // and has no such array to hand out, so the flags are copied one by one.
        bool disks[OVU_PANEL_SLOTS] = {};
        for (unsigned i = 0; i < OVU_PANEL_SLOTS; ++i) {
            v.slots[i] = c.slots[i];
            disks[i] = c.disks[i];
        }
        v.power = c.power;
        EXPECT_EQ(simPanelSlotMeaning(v, c.slot, disks), c.meaning);
    }
    // Just after a change the view shows both colours: the new one is told.
    SimPanelView changing;
    bool fourIn[OVU_PANEL_SLOTS] = {true, true, true, true, false};
    for (unsigned i = 0; i < OVU_PANEL_SLOTS; ++i)
        changing.slots[i] = changing.slotsLast[i] = i < 4 ? "green" : "off";
    // slotsLast and powerLast hold the newest colour and stay green in this part. The pair
    // green/off is taken for a change in progress and told as that newest colour, while red/off
    // further down is told as it stands although slotsLast[1] still says green.
    changing.slots[1] = "green/off";
    changing.power = "green/off";
    changing.powerLast = "green";
    EXPECT_EQ(simPanelSlotLed(changing, 1), "green");
    EXPECT_EQ(simPanelSlotMeaning(changing, 1, fourIn), "healthy member");
    EXPECT_EQ(simPanelPowerLed(changing), "green");
    changing.slots[1] = "red/off";
    EXPECT_EQ(simPanelSlotLed(changing, 1), "red/off") << "a blink is a pattern";
    SimPanelView v;
    v.power = "green";
    v.meter = 37;
    EXPECT_EQ(simPanelSummary(v), "power LED green: on; capacity meter 37%: the pack is 37% full");
    v.power = "yellow/green";
    // -1 marks a dark meter, as opposed to a percentage such as the 37 above.
    v.meter = -1;
    EXPECT_EQ(simPanelSummary(v), "power LED yellow/green: starting up or resuming; capacity meter dark");
    EXPECT_EQ(simPanelPowerMeaning("red"), "over temperature: the array has stopped");
    // A pair of power codes without colour names has a meaning too. This is the string the view
    // gives when 0x43 and 0x40 are written in turn.
    EXPECT_EQ(simPanelPowerMeaning("0x40/0x43"), "shutting down (power switch)");
}

// Counts fragments of the drawing instead of comparing it whole, so the layout may change while
// the number of lamps, blinks and lit segments may not. Going from 0x3F5 to 0x3FA turns slots 0
// and 1 from red to green within 54 ticks, and the view is taken 6 ticks later, while that still
// counts as a blink.
TEST(PanelView, SvgDrawsEveryLedAndAnimatesTheBlinkingOnes)
{
    const SimPanelView v = simPanelViewOf(
        {req(OVU_IOCTL_SLOT_LEDS, 0x3F5, 100), req(OVU_IOCTL_SLOT_LEDS, 0x3FA, 154), req(OVU_IOCTL_POWER_LED, 2, 100),
         req(OVU_IOCTL_CAP_METER, 42, 100), req(kBootLeds, 0x3FF0003, 100)},
        160, false);
    const std::string svg = simPanelSvg(v);
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test.
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u) << svg;
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    // Counts the occurrences of a fragment. The next search begins one character after the last
    // hit, and an absent fragment gives 0.
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = svg.find(part); at != std::string::npos; at = svg.find(part, at + 1))
            ++n;
        return n;
    };
    // Five slot LEDs and the power LED make six circles. The meter and the boot bar are checked by
    // their fill colours below.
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
    // The LED requests take a pointer and the others take the number itself, so arg and value are
    // separate: for &word the record must hold 0x2AA and not the address. The slot request is
    // given a 32-bit word and the power request a single byte. A null pointer is refused and
    // recorded with value 0.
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
    // Cleared after the open and right before the first case, so that entry i of the record must
    // belong to cases[i].
    simPanelClearRequests();
    const uint64_t before = tick64Get();
    for (const Case& c : cases)
        EXPECT_EQ(ovuIoctl(fd, c.request, c.arg), c.result) << std::hex << c.request;
    // This tenth call must leave no entry; the size check against the nine cases would notice one.
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_TIMEBASE, intptr_t(0)), ERROR);  // not a panel request
    ovuClose(fd);
    const auto got = simPanelRequests();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].request, cases[i].request);
        EXPECT_EQ(got[i].value, cases[i].value);
        // Refused requests are in the record as well, marked as failed.
        EXPECT_EQ(got[i].failed, cases[i].result != OK);
        EXPECT_GE(got[i].tick, before);
        EXPECT_LE(got[i].tick, tick64Get());
    }
    // One power request was accepted and one refused, and the filter returns both.
    EXPECT_EQ(simPanelRequests(OVU_IOCTL_POWER_LED).size(), 2u);
    // The battery was switched on with 1, and the refused 2 after it must not have changed that.
    EXPECT_TRUE(simPanelBattery());
}

// A long run keeps only the latest requests; what older ones lit still shows.
TEST_F(PanelRecordTest, TheViewKeepsWhatFellOutOfTheRecord)
{
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    simPanelClearRequests();
    // The power, meter and boot requests come first, so they are the oldest and the first to be
    // pushed out. The second boot request has a mask of just bit 2, so the expected bar needs both
    // of them applied in order: positions 0 and 1 from the first, position 2 from the second.
    uint8_t power = OVU_LED_GREEN;
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_POWER_LED, &power), OK);
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_CAP_METER, intptr_t(55)), OK);
    ASSERT_EQ(ovuIoctl(fd, kBootLeds, intptr_t(0x3FF0003)), OK);
    ASSERT_EQ(ovuIoctl(fd, kBootLeds, intptr_t(0x0040004)), OK);
    // A slot blinking for hours.
    for (size_t i = 0; i < kSimPanelKeptRequests + 8; ++i) {
        // Even rounds write yellow and odd ones green on slot 0. The loop runs eight rounds past
        // the capacity of the record, so by its end the four requests before it and the first
        // eight slot words have dropped out.
        uint32_t word = i % 2 ? 0x3FE : 0x3FC;
        ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_SLOT_LEDS, &word), OK);
    }
    ovuClose(fd);
    ASSERT_EQ(simPanelRequests().size(), kSimPanelKeptRequests);
    EXPECT_TRUE(simPanelRequests(OVU_IOCTL_POWER_LED).empty());
    // The kept entries are slot words and nothing else by now. simPanelViewOf on them could not
    // know the power colour, the meter or the boot bar, so simPanelView() has to draw on more than
    // the record.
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
    // The fill differs from 0x55, so that wiped memory can be told from memory that was kept.
    ASSERT_TRUE(simFillRegion(kSimNvramPSRAMName, 0xA5));
    // The answer is 1 when the memory was kept and 0 when it was lost. The start value 7 is
    // neither, so a call that leaves the word alone shows up.
    auto battBootWord = [] {
        uint32_t word = 7;
        EXPECT_EQ(ovuSyscall(OVU_SYSCALL_GET_BATT_BOOT_STATE, &word), OK);
        return word;
    };
    // Opens a region that exists already and reads its first byte. If that fails the result is 0,
    // which matches neither 0x55 nor 0xA5, so the caller's comparison fails too.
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

    // The battery is off when this run ends. Both regions must come up as 0x55, although the test
    // filled just one of them.
    restartSim();
    EXPECT_EQ(battBootWord(), 0u);
    EXPECT_EQ(firstByte(kSimNvramPSRAMName), 0x55);
    EXPECT_EQ(firstByte(kSimNvramDRAMSimName), 0x55);
    // The battery is on again without a request for it, and the next restart depends on that.
    EXPECT_TRUE(simPanelBattery());

    // Filled anew because the first restart wiped it. This time the battery is on at the end of
    // the run and the pattern has to survive.
    ASSERT_TRUE(simFillRegion(kSimNvramPSRAMName, 0xA5));
    restartSim();
    EXPECT_EQ(battBootWord(), 1u);
    EXPECT_EQ(firstByte(kSimNvramPSRAMName), 0xA5);

    // Off, then on again before the end: nothing lost.
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_PSRAM_BATTERY, intptr_t(0)), OK);
    // The descriptor dates from before both restarts and still has to be accepted. A wipe tied to
    // switching the battery off, instead of to the end of the run, would lose the pattern here.
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_PSRAM_BATTERY, intptr_t(1)), OK);
    restartSim();
    EXPECT_EQ(battBootWord(), 1u);
    EXPECT_EQ(firstByte(kSimNvramPSRAMName), 0xA5);
    ovuClose(fd);
}

// The tests on this fixture go through ovuctlMain against its root, with simulated disks where the
// slot listing needs them.
class PanelControlTest : public satatest::SataTest
{};

TEST_F(PanelControlTest, OvuctlPrintsThePanelOfTheRunningArray)
{
    // Runs ovuctlMain in this process and returns its exit code. root is a named local because
    // argv stores just a pointer into it, which must stay valid until the call returns. out and
    // err are replaced by each call, also by one that fails.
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
    // The whole output is compared: the panel text followed by the legend. The test sends no meter
    // request, hence the dark meter.
    EXPECT_EQ(out, "slot 0: green\nslot 1: green\nslot 2: green\nslot 3: green\nslot 4: off\npower: green\n"
                   "meter: off\nbattery: on\nboot: [..........]\n" +
                       simPanelLegend());
    EXPECT_NE(out.find("  slot yellow/green  rebuilding\n"), std::string::npos) << out;
    ASSERT_EQ(ovuctl({"panel", "svg"}, out, err), 0) << err;
    EXPECT_EQ(out.rfind("<svg", 0), 0u) << out;
    // An unknown word is a usage error, with exit code 2 and the usage line on the error stream.
    EXPECT_EQ(ovuctl({"panel", "png"}, out, err), 2);
    EXPECT_NE(err.find("usage: panel [svg]"), std::string::npos) << err;
}

// The button as the firmware reads it follows ovuctl's press and release.
TEST_F(PanelControlTest, OvuctlPressesAndReleasesTheButton)
{
    // Reads the button through a descriptor of its own: 1 for pressed, 0 for released, -1 when the
    // request fails. The start value 77 would count as pressed, so a request that succeeds without
    // writing the word fails the release case.
    const auto button = [] {
        const int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
        uint32_t word = 77;
        const int rc = ovuIoctl(fd, OVU_IOCTL_FRONT_BUTTON, &word);
        ovuClose(fd);
        return rc == OK ? int(word != 0) : -1;
    };
    const std::string root = "--root=" + rootPath();
    struct Case {
        const char* word;
        int rc;
        int pressed;
        const char* shown;
    };
    // The cases build on one another. The second press finds the button down and must not toggle
    // it. The refused word hold prints nothing on the output and leaves the button as the release
    // before it did.
    const Case cases[] = {
        {"press", 0, 1, "button: pressed\n"}, {"press", 0, 1, "button: pressed\n"},
        {"release", 0, 0, "button: released\n"}, {"hold", 2, 0, ""},
    };
    for (const Case& c : cases) {
        const char* argv[] = {"ovuctl", root.c_str(), "button", c.word};
        std::ostringstream o, e;
        EXPECT_EQ(ovuctlMain(4, argv, o, e), c.rc) << c.word << ": " << e.str();
        EXPECT_EQ(o.str(), c.shown) << c.word;
        EXPECT_EQ(button(), c.pressed) << c.word;
    }
}

// The slot listing of a running array says per slot what its panel shows, and
// ends with the power LED and the meter.
TEST_F(PanelControlTest, OvuctlSlotsTellsThePanelInWords)
{
    // Slot 2 gets a disk that is then pulled, because a flashing red LED is told as a missing
    // member on a slot without a disk, and as a failed disk otherwise.
    withDisks({{0, 1 << 20}, {1, 1 << 20}, {2, 1 << 20}});
    std::string error;
    ASSERT_TRUE(SataDriver::instance().pullDisk(2, error)) << error;
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    // Slot 0 green, slot 1 rebuilding (yellow and green in turn), slot 2 flashing red.
    const uint32_t firstHalf = 0x3C0 | (OVU_LED_RED << 4) | (OVU_LED_YELLOW << 2) | OVU_LED_GREEN;
    // 0x3C0 sets the fields of slots 3 and 4 to off. With the colour codes put in, the halves are
    // 0x3D2 and 0x3FA: slot 2 goes from red to off, slot 1 from yellow to green, and slot 0 stays
    // green.
    const uint32_t secondHalf = 0x3C0 | (OVU_LED_OFF << 4) | (OVU_LED_GREEN << 2) | OVU_LED_GREEN;
    uint8_t power = OVU_LED_GREEN;
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_POWER_LED, &power), OK);
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_CAP_METER, intptr_t(12)), OK);
    uint32_t word = firstHalf;
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_SLOT_LEDS, &word), OK);
    // A slow blink, so that it still shows as one on a loaded machine.
    taskDelay(240);
    // A blink takes two differing words in the record, so the second half goes out as a request of
    // its own.
    word = secondHalf;
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_SLOT_LEDS, &word), OK);
    ovuClose(fd);
    std::string out, err;
    std::vector<const char*> argv{"ovuctl"};
    const std::string root = "--root=" + rootPath();
    argv.push_back(root.c_str());
    argv.push_back("slots");
    std::ostringstream o, e;
    ASSERT_EQ(ovuctlMain(int(argv.size()), argv.data(), o, e), 0) << e.str();
    out = o.str();
    EXPECT_NE(out.find("slot 0  present  1.00 MiB"), std::string::npos) << out;
    // The panel line of a slot stands before the heading of the next slot. These fragments run on
    // into that heading, which ties the wording to the right slot; for slot 4 the array line takes
    // its place.
    EXPECT_NE(out.find("\n        panel green: healthy member\nslot 1"), std::string::npos) << out;
    EXPECT_NE(out.find("\n        panel yellow/green: rebuilding\nslot 2  empty (disk pulled)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\n        panel red/off: replace this disk: a member is missing, insert a disk\nslot 3  empty"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n        panel off: empty\narray   power LED green: on; capacity meter 12%: the pack is 12% "
                       "full\n"),
              std::string::npos)
        << out;
}

}  // namespace
