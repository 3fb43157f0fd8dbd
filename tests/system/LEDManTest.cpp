#include "system/LEDMan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "sim/PanelRecord.h"
#include "sim/SimControl.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"

namespace {

using testsupport::waitUntil;

constexpr int32_t kPeriod = LEDMan::kFlashingPeriod;
// Scheduling may make a blink step late, never early: on a loaded machine any
// one step may come late, but not every one of them.
constexpr uint64_t kLateTicks = 30;

std::vector<SimPanelRequest> written(int request)
{
    std::vector<SimPanelRequest> out;
    for (const SimPanelRequest& r : simPanelRequests(request))
        if (!r.failed)
            out.push_back(r);
    return out;
}

std::string dump()
{
    std::ostringstream out;
    LEDMan::GetInstance()->Dump(out, true);
    return out.str();
}

// A fresh root at ten times the clock, an initialised LED manager whose
// thread has finished whatever an earlier test left it doing, and an empty
// record of panel requests.
class LEDManTest : public testsupport::SimRootTest
{
protected:
    SimOptions options() const override
    {
        SimOptions o;
        o.clockSpeed = 10;
        return o;
    }
    void SetUp() override
    {
        SimRootTest::SetUp();
        ASSERT_EQ(led->Initialize(), StatusCode::Success);
        settle();
    }
    // Nothing left blinking for the tests that follow.
    void TearDown() override
    {
        led->Initialize();
        phases(1);
        SimRootTest::TearDown();
    }
    // After Initialize: waits for the thread to finish a blink an earlier
    // case left it in, by the event and not by time. Two steady changes wake
    // it; once it has written the dark word and waits again, every give is
    // used and it waits for good. The record is then emptied.
    void settle()
    {
        simPanelClearRequests();
        led->SetSlotLed(0, OVU_LED_RED, OVU_LED_RED);
        led->SetSlotLed(0, OVU_LED_OFF, OVU_LED_OFF);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto w = written(OVU_IOCTL_SLOT_LEDS);
                return !w.empty() && w.back().value == LEDMan::kAllSlotsOff && taskIsPended(led->TaskId());
            },
            60));
        simPanelClearRequests();
    }
    // Lets the thread run for n blink phases.
    static void phases(int n) { taskDelay(n * kPeriod + 10); }

    // Waits for at least n writes of the request.
    static std::vector<SimPanelRequest> awaitWrites(int request, size_t n)
    {
        EXPECT_TRUE(waitUntil([&] { return written(request).size() >= n; }, 60)) << "fewer than " << n << " writes";
        return written(request);
    }

    // The values alternate a, b, a, ... one blink period apart: no step
    // early, and the quickest step on time.
    static void expectBlinking(const std::vector<SimPanelRequest>& w, uint32_t a, uint32_t b)
    {
        uint64_t quickest = UINT64_MAX;
        for (size_t i = 0; i < w.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(w[i].value, i % 2 ? b : a);
            if (i > 0) {
                const uint64_t gap = w[i].tick - w[i - 1].tick;
                EXPECT_GE(gap, uint64_t(kPeriod - 1));
                quickest = std::min(quickest, gap);
            }
        }
        if (w.size() > 1) {
            EXPECT_LE(quickest, kPeriod + kLateTicks);
        }
    }

    LEDMan* led = LEDMan::GetInstance();
};

TEST_F(LEDManTest, InitializeStartsOneThreadAndWritesNothing)
{
    const int id = led->TaskId();
    ASSERT_NE(id, 0);
    EXPECT_EQ(taskNameToId("tLEDMan"), id);
    int priority = -1;
    ASSERT_EQ(taskPriorityGet(id, &priority), OK);
    EXPECT_EQ(priority, LEDMan::kThreadPriority);
    EXPECT_TRUE(led->HasWakeSemaphore());

    ASSERT_EQ(led->Initialize(), StatusCode::Success);
    EXPECT_EQ(led->TaskId(), id);  // a second thread would write the panel twice
    int named = 0;
    std::vector<TASK_ID> ids(taskIdListGet(nullptr, 0) + 16);
    ids.resize(size_t(taskIdListGet(ids.data(), int(ids.size()))));
    for (TASK_ID t : ids)
        if (const char* n = taskName(t); n && std::string(n) == "tLEDMan" && taskIdVerify(t) == OK)
            ++named;
    EXPECT_EQ(named, 1);
    phases(2);
    EXPECT_TRUE(simPanelRequests().empty());
    EXPECT_NE(dump().find("slotsColor1: 3ff\nslotsColor2: 3ff\npowerColor1: ff\npowerColor2: ff\n"
                          "mFlashingPeriod: ffffffff\nledBlinkState: 1\n"),
              std::string::npos)
        << dump();
}

// A steady slot colour is written once, and the thread then sleeps; the same
// call again changes nothing and wakes no one.
TEST_F(LEDManTest, ASteadySlotColourIsWrittenOnce)
{
    struct Case
    {
        uint8_t slot, color1, color2;
        uint32_t word;
        const char* panel;
    };
    const Case cases[] = {
        {2, OVU_LED_RED, OVU_LED_RED, 0x3DF, "slot 2: red"},
        {0, OVU_LED_GREEN, OVU_LED_GREEN, 0x3FE, "slot 0: green"},
        {4, OVU_LED_YELLOW, OVU_LED_YELLOW, 0x0FF, "slot 4: yellow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.slot));
        ASSERT_EQ(led->Initialize(), StatusCode::Success);
        settle();
        led->SetSlotLed(c.slot, c.color1, c.color2);
        awaitWrites(OVU_IOCTL_SLOT_LEDS, 1);
        led->SetSlotLed(c.slot, c.color1, c.color2);
        phases(3);
        const auto w = written(OVU_IOCTL_SLOT_LEDS);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].value, c.word);
        EXPECT_TRUE(written(OVU_IOCTL_POWER_LED).empty());  // no power colour set yet
        std::ostringstream want;
        want << std::hex << "slotsColor1: " << c.word << "\nslotsColor2: " << c.word << "\n";
        EXPECT_NE(dump().find(want.str()), std::string::npos) << dump();
        EXPECT_NE(dump().find("mFlashingPeriod: ffffffff\n"), std::string::npos) << dump();
        const std::string panel = simPanelText(simPanelView());
        EXPECT_NE(panel.find(std::string(c.panel) + "\n"), std::string::npos) << panel;
    }
}

TEST_F(LEDManTest, TwoSlotColoursAlternateEveryPeriodStartingWithTheFirst)
{
    led->SetSlotLed(0, OVU_LED_YELLOW, OVU_LED_GREEN);
    const auto w = awaitWrites(OVU_IOCTL_SLOT_LEDS, 5);
    expectBlinking(w, 0x3FC, 0x3FE);
    EXPECT_NE(simPanelText(simPanelView()).find("slot 0: yellow/green\n"), std::string::npos);

    // Steady again: one last write, then quiet.
    led->SetSlotLed(0, OVU_LED_OFF, OVU_LED_OFF);
    ASSERT_TRUE(waitUntil([] { return written(OVU_IOCTL_SLOT_LEDS).back().value == 0x3FF; }, 60));
    const size_t stopped = written(OVU_IOCTL_SLOT_LEDS).size();
    phases(3);
    EXPECT_EQ(written(OVU_IOCTL_SLOT_LEDS).size(), stopped);
    EXPECT_NE(simPanelText(simPanelView()).find("slot 0: off\n"), std::string::npos);
}

TEST_F(LEDManTest, SlotsOrCodesOutOfRangeChangeNothing)
{
    struct Case
    {
        uint8_t slot, color1, color2;
    };
    const Case cases[] = {{5, 1, 1}, {255, 2, 2}, {0, 4, 1}, {1, 1, 7}, {4, 0xFF, 0xFF}};
    const std::string before = dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.slot));
        led->SetSlotLed(c.slot, c.color1, c.color2);
    }
    phases(2);
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(simPanelRequests().empty());
}

// A steady power colour shows at once (the thread is woken for it), and only
// changes of the value reach the device.
TEST_F(LEDManTest, PowerColourSteadyBlinkingAndBackToSteady)
{
    led->SetPowerLed(OVU_LED_GREEN, OVU_LED_GREEN);
    auto p = awaitWrites(OVU_IOCTL_POWER_LED, 1);
    EXPECT_EQ(p[0].value, OVU_LED_GREEN);
    const size_t slotWrites = awaitWrites(OVU_IOCTL_SLOT_LEDS, 1).size();
    led->SetPowerLed(OVU_LED_GREEN, OVU_LED_GREEN);  // the same pair: no wake-up
    phases(2);
    EXPECT_EQ(written(OVU_IOCTL_POWER_LED).size(), 1u);
    EXPECT_EQ(written(OVU_IOCTL_SLOT_LEDS).size(), slotWrites);

    // (2, 0): phase 1 is already showing, so the first write is phase 2's.
    led->SetPowerLed(OVU_LED_GREEN, OVU_LED_YELLOW);
    p = awaitWrites(OVU_IOCTL_POWER_LED, 5);
    p.erase(p.begin());
    expectBlinking(p, OVU_LED_YELLOW, OVU_LED_GREEN);
    EXPECT_NE(simPanelText(simPanelView()).find("power: yellow/green\n"), std::string::npos);

    // With the slots steady a steady pair ends the blinking at the next wake-up.
    led->SetPowerLed(OVU_LED_RED, OVU_LED_RED);
    ASSERT_TRUE(waitUntil([] { return written(OVU_IOCTL_POWER_LED).back().value == OVU_LED_RED; }, 60));
    const size_t stopped = written(OVU_IOCTL_POWER_LED).size();
    const size_t slotsStopped = written(OVU_IOCTL_SLOT_LEDS).size();
    phases(3);
    EXPECT_EQ(written(OVU_IOCTL_POWER_LED).size(), stopped);
    EXPECT_EQ(written(OVU_IOCTL_SLOT_LEDS).size(), slotsStopped);
    EXPECT_NE(dump().find("powerColor1: 1\npowerColor2: 1\nmFlashingPeriod: ffffffff\n"), std::string::npos)
        << dump();
}

// The power switch's values are the device's to light: they pass as they are.
TEST_F(LEDManTest, PowerSwitchValuesReachTheDeviceAsTheyAre)
{
    led->SetPowerLed(0x43, 0x40);
    const auto p = awaitWrites(OVU_IOCTL_POWER_LED, 4);
    expectBlinking(p, 0x43, 0x40);
    EXPECT_NE(simPanelText(simPanelView()).find("power: 0x40/0x43\n"), std::string::npos);
}

TEST_F(LEDManTest, CapMeterOffDarkensTheMeter)
{
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_CAP_METER, intptr_t(55)), OK);
    ovuClose(fd);
    EXPECT_NE(simPanelText(simPanelView()).find("meter: 55%\n"), std::string::npos);
    led->capMeterOff();
    const auto off = written(OVU_IOCTL_CAP_METER_OFF);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].value, 0u);
    EXPECT_NE(simPanelText(simPanelView()).find("meter: off\n"), std::string::npos);
}

TEST_F(LEDManTest, ConsoleCommandPrintsTheState)
{
    led->SetSlotLed(1, OVU_LED_RED, OVU_LED_OFF);
    awaitWrites(OVU_IOCTL_SLOT_LEDS, 1);
    std::string out;
    ASSERT_EQ(testsupport::runConsoleLine("ledman", &out), 0);
    EXPECT_NE(out.find("showLEDCommandHandler:\n\nLEDMan : \n=============\n\nslotsColor1: 3f7\nslotsColor2: 3ff\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("mFlashingPeriod: 36\n"), std::string::npos) << out;  // 54, still in hexadecimal
}

// Start-up faults, each in a process of its own (the manager is one per
// process): the manager answers as it should and never runs a thread that
// cannot wait.
TEST(LEDManStartDeathTest, FailedCreationsLeaveNoSpinningThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum Fault { NoSemaphore, NoThread, NoDevice };
    struct Case
    {
        Fault fault;
        StatusCode result;
        const char* trace;
        bool thread;
    };
    const Case cases[] = {
        {NoSemaphore, StatusCode::Success, "LEDMain: init failed.\n", false},
        {NoThread, StatusCode::Success, "LEDMain: init failed.  Thread not created.\n", false},
        {NoDevice, StatusCode::DDM_OpenLEDPortFailed, "ERROR: Open LED port failed\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        auto child = [&c] {
            using testsupport::childCheck;
            simSetClockSpeed(10);
            if (c.fault == NoSemaphore)
                simFailSemaphoreCreates(1);
            else if (c.fault == NoThread)
                simFailTaskSpawns(1);
            else
                simFailDeviceOpens(OVU_REGISTER_DEVICE, 1);
            LEDMan* led = LEDMan::GetInstance();
            testsupport::ConsoleCapture console;
            const StatusCode rc = led->Initialize();
            const std::string text = console.text();
            childCheck(rc == c.result, "Initialize answered " + std::string(rc.Dump()));
            childCheck(text.find(c.trace) != std::string::npos, "no trace '" + std::string(c.trace) + "' in: " + text);
            childCheck((led->TaskId() != 0) == c.thread, "thread " + std::to_string(led->TaskId()));
            childCheck(led->HasWakeSemaphore() == (c.fault != NoSemaphore), "semaphore");
            childCheck((taskNameToId("tLEDMan") != ERROR) == c.thread, "task list");
            // Changes are kept, and nothing reaches the panel without a thread and a device.
            led->SetSlotLed(2, OVU_LED_RED, OVU_LED_RED);
            led->SetPowerLed(OVU_LED_RED, OVU_LED_GREEN);
            taskDelay(3 * kPeriod);
            childCheck(simPanelRequests().empty(), "a panel request was made");
            std::ostringstream out;
            led->Dump(out, false);
            childCheck(out.str().find("slotsColor1: 3df\n") != std::string::npos, out.str());
            std::_Exit(0);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
