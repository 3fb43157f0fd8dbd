/*
 * Drives the LED policy with slot events, watermark statuses and system states, and compares the
 * slot states, the simulated panel and the host's slot codes with the expected ones. The fixture
 * loads disks in chosen slots, starts the policy and can bring it to a valid set with mounted
 * slots. Slot states are read straight after a call, while the panel is polled, because its LEDs
 * follow later and may blink. The panel table and the whole-pack starts run in child processes,
 * which end with exit code 0 only when they reach their last statement.
 */
#include "system/SystemPolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DiskManagerTestSupport.h"
#include "pack/PackRestartSupport.h"
#include "sim/PanelRecord.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "system/LEDMan.h"

namespace {

using testsupport::childCheck;
using testsupport::waitUntil;
constexpr uint64_t MiB = dmtest::MiB;

SystemPolicy* policy() { return SystemPolicy::GetInstance(); }

// The slots, power and meter as `ovuctl panel` prints them.
std::string panelLeds(const SimPanelView& v)
{
    std::string out;
    for (unsigned s = 0; s < OVU_PANEL_SLOTS; ++s)
        out += "slot " + std::to_string(s) + ": " + v.slots[s] + "\n";
    // The text holds the slots and the power LED; a change of the capacity meter does not show in
    // it and is checked through meterOffs instead.
    return out + "power: " + v.power + "\n";
}

// Builds the expected text with the same formatter as the real one, so a plain string comparison
// is enough. The slots vector is indexed without a check and must have at least OVU_PANEL_SLOTS
// entries.
std::string expectedLeds(const std::vector<std::string>& slots, const std::string& power)
{
    SimPanelView v;
    for (unsigned s = 0; s < OVU_PANEL_SLOTS; ++s)
        v.slots[s] = slots[s];
    v.power = power;
    return panelLeds(v);
}

// Until the panel shows what is expected (a blinking LED shows both colours);
// the last view seen.
std::string awaitPanel(const std::string& expected, double seconds = 30)
{
    // Kept outside the lambda so that a timeout still returns the last mismatching view. The
    // timeout itself reports nothing: the caller has to compare the result and can print both
    // texts.
    std::string seen;
    waitUntil(
        [&] {
            seen = panelLeds(simPanelView());
            return seen == expected;
        },
        seconds);
    return seen;
}

// The number only has meaning as a difference: a caller takes it before and after a step, and a
// larger second value means the meter was darkened in between.
size_t meterOffs() { return simPanelRequests(OVU_IOCTL_CAP_METER_OFF).size(); }

// Disks in chosen slots under a loaded disk manager (no pack: the pack
// manager counts no available disk and names no logical disk), the policy
// manager and the LED manager started on a clock ten times as fast.
class SystemPolicyTest : public dmtest::DiskManagerFixture
{
protected:
    SimOptions options() const override
    {
        SimOptions o;
        o.clockSpeed = 10;
        return o;
    }
    void TearDown() override
    {
        SystemManager::GetInstance()->nightMode = false;
        DiskManagerFixture::TearDown();
    }

    void start(std::initializer_list<std::pair<unsigned, uint64_t>> disks)
    {
        // An empty list starts the policy with no disk loaded. Otherwise the disks are loaded
        // first, so the policy starts with them in place.
        if (disks.size() > 0)
            load(disks);
        // A failure here returns from start() only; the calling test goes on.
        ASSERT_EQ(policy()->Initialize(), StatusCode::Success);
    }
    // A valid disk set with the slots mounted.
    static void validSet(std::initializer_list<uint16_t> mounted)
    {
        // Marks the set as loaded before SystemInitialized, which then moves the policy to
        // SYS_STATE_VALID_DISK_SET, and mounts the slots last. It is static so that the
        // captureless lambdas of the panel table can call it.
        policy()->DiskSetLoaded();
        policy()->SystemInitialized();
        for (uint16_t s : mounted)
            policy()->DiskMounted(s);
    }
};

const std::vector<std::pair<unsigned, uint64_t>> kTwoDisks = {{0, 64 * MiB}, {1, 64 * MiB}};
const std::vector<std::pair<unsigned, uint64_t>> kThreeDisks = {{0, 64 * MiB}, {1, 64 * MiB}, {2, 64 * MiB}};

// One row of the panel table. The steps bring the policy into a starting state, then the meter
// requests are counted, and only then does the last change run, so meterOff speaks of that change
// alone.
struct PanelCase
{
    const char* name;
    std::vector<std::pair<unsigned, uint64_t>> disks;
    std::function<void()> steps;  // after start-up
    std::function<void()> last;   // the change the panel is to show
    std::vector<std::string> slots;
    const char* power;
    bool meterOff;                   // the last step darkened the capacity meter
    // One code for each of the five slots. In the table 0 goes with a dark slot, 1 with red, 2
    // with yellow, 3 with green, 4 with yellow/green and 6 with red/off. Night mode is the
    // exception: a mounted slot is dark on the panel but still reports 3.
    std::vector<uint8_t> codes;      // what the host's slot report reads
};

TEST_F(SystemPolicyTest, ThePanelShowsTheSlotAndArrayStates)
{
    // In this style the child runs the test binary afresh up to its own EXPECT_EXIT, instead of
    // going on from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using SP = SystemPolicy;
    // Returns a step for later use. The status is captured by value because the call that made the
    // step has long returned when the case runs.
    const auto wm = [](uint32_t status) { return [status] { policy()->DiskUtilization(status); }; };
    const auto set01 = [] { validSet({0, 1}); };
    // In these tests 0x8000 starts a rebuild and 0x7FFF ends it; mounted slots blink yellow/green
    // in between.
    const auto rebuilding01 = [] {
        validSet({0, 1});
        policy()->Rebuild(0x8000);
    };
    const uint32_t LOW = SP::WATERMARK_STATUS_LOW, HIGH = SP::WATERMARK_STATUS_HIGH, BAD = SP::WATERMARK_STATUS_BAD;
    // With slots 0 and 1 mounted, the capacity hint falls on slot 2, the first empty one: yellow
    // for LOW alone, red for HIGH, for BAD, or for LOW with BAD. A rebuild changes this: BAD alone
    // gives no hint and LOW with BAD stays yellow, while HIGH is still red. A bad slot removes the
    // hint altogether.
    const std::vector<PanelCase> cases = {
        {"booting", kTwoDisks, [] {}, [] { policy()->SetSysState(SYS_STATE_BOOTING); },
         {"off", "off", "off", "off", "off"}, "yellow/green", true, {0, 0, 0, 0, 0}},
        {"mounted pack", kTwoDisks, [] { policy()->DiskSetLoaded(); },
         [] {
             // These calls stand in the last step, not in the preparation, so that the case also
             // shows that mounting a pack does not darken the meter.
             policy()->SystemInitialized();
             policy()->DiskMounted(0);
             policy()->DiskMounted(1);
         },
         {"green", "green", "off", "off", "off"}, "green", false,
         {3, 3, 0, 0, 0}},
        {"over-temperature", kTwoDisks,
         [] {
             validSet({0, 1});
             // HIGH would light slot 2 red, so the over-temperature state has a hint to override
             // as well as two green slots.
             policy()->DiskUtilization(SP::WATERMARK_STATUS_HIGH);
         },
         [] { policy()->SetLEDOverTemp(true); }, {"off", "off", "off", "off", "off"}, "red", true, {0, 0, 0, 0, 0}},
        {"no pack found, drives present, one bad", kThreeDisks, [] { policy()->help(); },
         [] { policy()->DiskFail(2); }, {"red", "red", "red/off", "red", "red"}, "green", false, {1, 1, 6, 1, 1}},
        {"no pack found, no drive", {}, [] {}, [] { policy()->help(); }, {"red", "off", "off", "off", "off"},
         "green", false, {1, 0, 0, 0, 0}},
        {"HIGH, slots 0 and 1 full, 2 empty", kTwoDisks, set01, wm(HIGH), {"green", "green", "red", "off", "off"},
         "green", false, {3, 3, 1, 0, 0}},
        {"LOW, an empty slot", kTwoDisks, set01, wm(LOW), {"green", "green", "yellow", "off", "off"}, "green", false,
         {3, 3, 2, 0, 0}},
        {"LOW and BAD, an empty slot", kTwoDisks, set01, wm(LOW | BAD), {"green", "green", "red", "off", "off"},
         "green", false, {3, 3, 1, 0, 0}},
        {"BAD alone", kTwoDisks, set01, wm(BAD), {"green", "green", "red", "off", "off"}, "green", false,
         {3, 3, 1, 0, 0}},
        {"a status above 7 gives no hint", kTwoDisks, set01, wm(8 | HIGH), {"green", "green", "off", "off", "off"},
         "green", false, {3, 3, 0, 0, 0}},
        {"a bad slot: no capacity hint", kThreeDisks,
         [] {
             validSet({0, 1, 2});
             // With three slots mounted the hint starts on slot 3. The failure of slot 1 must take
             // it away, which is why slot 3 is expected off.
             policy()->DiskUtilization(SP::WATERMARK_STATUS_HIGH);
         },
         [] { policy()->DiskFail(1); }, {"green", "red/off", "green", "off", "off"}, "green", false, {3, 6, 3, 0, 0}},
        {"rebuilding", kTwoDisks, set01, [] { policy()->Rebuild(0x8000); },
         {"yellow/green", "yellow/green", "off", "off", "off"}, "green", false, {4, 4, 0, 0, 0}},
        {"BAD during a rebuild: no hint", kTwoDisks, rebuilding01, wm(BAD),
         {"yellow/green", "yellow/green", "off", "off", "off"}, "green", false, {4, 4, 0, 0, 0}},
        {"LOW during a rebuild: the empty slot yellow, also with BAD", kTwoDisks, rebuilding01, wm(LOW | BAD),
         {"yellow/green", "yellow/green", "yellow", "off", "off"}, "green", false, {4, 4, 2, 0, 0}},
        {"HIGH during a rebuild: the empty slot still red", kTwoDisks, rebuilding01, wm(HIGH),
         {"yellow/green", "yellow/green", "red", "off", "off"}, "green", false, {4, 4, 1, 0, 0}},
        {"the rebuild ended", kTwoDisks, rebuilding01, [] { policy()->Rebuild(0x7FFF); },
         {"green", "green", "off", "off", "off"}, "green", false, {3, 3, 0, 0, 0}},
        {"standby", kTwoDisks,
         [] {
             validSet({0, 1});
             // The standing hint makes sure that standby darkens an empty slot's red LED too, not
             // just the mounted slots.
             policy()->DiskUtilization(SP::WATERMARK_STATUS_HIGH);
         },
         [] { policy()->SetSysState(SYS_STATE_STANDBY); }, {"off", "off", "off", "off", "off"}, "off", true,
         {0, 0, 0, 0, 0}},
        {"power switch", kTwoDisks, set01, [] { policy()->SetSysState(SYS_STATE_POWER_SWITCH); },
         {"off", "off", "off", "off", "off"}, "0x40/0x43", true, {0, 0, 0, 0, 0}},
        {"night mode: mounted slots dark, the rest unchanged", kThreeDisks,
         [] {
             validSet({0, 1, 2});
             // Set after the mounts and before the failure of slot 2: the two mounted slots go
             // dark, while the bad slot must go on flashing red.
             SystemManager::GetInstance()->nightMode = true;
         },
         [] { policy()->DiskFail(2); }, {"off", "off", "red/off", "off", "off"}, "green", false, {3, 3, 6, 0, 0}},
    };
    for (const PanelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own process, so no slot state, watermark or night mode reaches the
        // next one. Only the way the child ends reaches the parent, so the checks inside use
        // childCheck; a failed EXPECT there would not change the final exit code of 0.
        EXPECT_EXIT(
            {
                for (auto [slot, bytes] : c.disks) {
                    // The images have to exist before restartSim, so that the simulation comes up
                    // with these disks and LoadDiskPack can find them.
                    std::string error;
                    childCheck(sataCreateImage(rootPath(), slot, bytes, error), error);
                }
                restartSim(options());
                if (!c.disks.empty())
                    childCheck(dm->LoadDiskPack(false) == StatusCode::Success, "the disks loaded");
                childCheck(policy()->Initialize() == StatusCode::Success, "the policy manager started");
                c.steps();
                const size_t offs = meterOffs();
                c.last();
                const std::string want = expectedLeds(c.slots, c.power);
                const std::string seen = awaitPanel(want);
                childCheck(seen == want, "the panel shows\n" + seen + "instead of\n" + want);
                childCheck((meterOffs() > offs) == c.meterOff, "the meter as expected");
                uint8_t codes[5] = {};
                policy()->GetSlotLEDColors(codes);
                childCheck(std::vector<uint8_t>(codes, codes + 5) == c.codes, "the host's slot report");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(SystemPolicyTest, IdentifyFlashesEverySlotForTenSecondsOnceAndThenTheBadSlotFlashesRedAgain)
{
    start({{0, 64 * MiB}, {1, 64 * MiB}, {2, 64 * MiB}});
    validSet({0, 1, 2});
    // A bad slot among mounted ones gives the normal picture a blinking LED of its own, so the
    // return from identify mode can be told from a plain all-green panel.
    policy()->DiskFail(1);
    const std::string normal = expectedLeds({"green", "red/off", "green", "off", "off"}, "green");
    const std::string identify = expectedLeds(std::vector<std::string>(5, "red/green"), "green");
    ASSERT_EQ(awaitPanel(normal), normal);

    const SPMM_MSG_t on{SystemPolicy::SPMM_MSG_IDENTIFY, 1};
    // Taken before the message is sent, so the measured time includes the delivery and can't come
    // out shorter than the mode itself.
    const uint64_t first = tick64Get();
    // The request goes through the queue, so the policy's own thread handles it and the test must
    // wait for the effect. NO_WAIT makes a full queue fail here instead of blocking the test.
    ASSERT_EQ(msgQSend(policy()->mMsgQ, reinterpret_cast<const char*>(&on), sizeof on, NO_WAIT, MSG_PRI_NORMAL), OK);
    ASSERT_TRUE(waitUntil([] { return policy()->IdentifyingOVU(); }, 5));
    EXPECT_EQ(awaitPanel(identify), identify);
    // A second request 4 s in neither restarts nor extends the 10 s.
    taskDelay(4 * sysClkRateGet());
    ASSERT_EQ(msgQSend(policy()->mMsgQ, reinterpret_cast<const char*>(&on), sizeof on, NO_WAIT, MSG_PRI_NORMAL), OK);
    ASSERT_TRUE(waitUntil([] { return !policy()->IdentifyingOVU(); }, 20));
    const uint64_t ended = tick64Get() - first;
    EXPECT_GE(ended, uint64_t(10 * sysClkRateGet()));
    // Had the second request restarted the 10 s, the mode would have ended at 4 + 10 = 14 s or
    // later, so an end before 14 s rules that out.
    EXPECT_LT(ended, uint64_t(14 * sysClkRateGet())) << "the second request extended the mode";
    EXPECT_EQ(awaitPanel(normal), normal);

    // "Off" while off changes nothing; an unknown type is dropped.
    const SPMM_MSG_t off{SystemPolicy::SPMM_MSG_IDENTIFY, 0}, other{7, 1};
    // Called directly, the message is handled on the test's thread and the flag can be checked at
    // once. The messages are const objects behind the cast, so ProcessMessage may only read them.
    policy()->ProcessMessage(const_cast<SPMM_MSG_t*>(&off));
    policy()->ProcessMessage(const_cast<SPMM_MSG_t*>(&other));
    EXPECT_FALSE(policy()->IdentifyingOVU());
}

TEST_F(SystemPolicyTest, ResumeShowsThePlainStatesFirstAndTheHintsAtTheNextRecomputation)
{
    start({{0, 64 * MiB}, {1, 64 * MiB}});
    validSet({0, 1});
    // Leaves a HIGH status standing before the standby. It must survive, yet not show as a hint in
    // the first pass after the resume.
    policy()->DiskUtilization(SystemPolicy::WATERMARK_STATUS_HIGH);
    policy()->SetSysState(SYS_STATE_STANDBY);
    ASSERT_EQ(awaitPanel(expectedLeds(std::vector<std::string>(5, "off"), "off")),
              expectedLeds(std::vector<std::string>(5, "off"), "off"));

    policy()->SetSysState(SYS_STATE_RESUME);
    EXPECT_EQ(policy()->SystemState(), SYS_STATE_VALID_DISK_SET) << "resume lasts one recomputation";
    EXPECT_EQ(policy()->LEDState(2), SystemPolicy::LED_STATE_EMPTY) << "no hint in the resume pass";
    EXPECT_EQ(policy()->DiskUtilizationStatus(), SystemPolicy::WATERMARK_STATUS_HIGH) << "kept through standby";
    const std::string resumed = expectedLeds({"green", "green", "off", "off", "off"}, "yellow/green");
    EXPECT_EQ(awaitPanel(resumed), resumed);

    // Nothing new is reported here: the recomputation alone turns the kept HIGH status into a red
    // slot 2 and the power LED from yellow/green to steady green.
    policy()->resumeLEDs();
    const std::string hinted = expectedLeds({"green", "green", "red", "off", "off"}, "green");
    EXPECT_EQ(awaitPanel(hinted), hinted);
}

TEST_F(SystemPolicyTest, SlotEventsUnderAStandingWatermarkStatus)
{
    start({{0, 64 * MiB}, {1, 64 * MiB}, {2, 64 * MiB}});
    // Three disks are loaded but only slot 0 is mounted for the policy, so slot 1 counts as the
    // first empty slot and takes the red hint.
    validSet({0});
    policy()->DiskUtilization(SystemPolicy::WATERMARK_STATUS_HIGH);
    const std::string before = expectedLeds({"green", "red", "off", "off", "off"}, "green");
    ASSERT_EQ(awaitPanel(before), before);

    // The mount changes the slot's state at once, the LEDs at the next status.
    policy()->DiskMounted(1);
    EXPECT_EQ(policy()->SlotStatus(1), SystemPolicy::SLOT_MOUNTED);
    EXPECT_EQ(policy()->LEDState(1), SystemPolicy::LED_STATE_MOUNTED);
    // State and colour differ on purpose at this point: the slot is already mounted but still
    // shows the red of its old hint.
    EXPECT_EQ(policy()->LEDColor(1), SystemPolicy::SLOT_COLOR_RED);
    // The same status again is enough to recompute the LEDs. Slot 1 turns green and the hint moves
    // on to slot 2, now the first empty slot.
    policy()->DiskUtilization(SystemPolicy::WATERMARK_STATUS_HIGH);
    const std::string after = expectedLeds({"green", "green", "red", "off", "off"}, "green");
    EXPECT_EQ(awaitPanel(after), after);

    // A disk mounted during a rebuild rebuilds too; the end clears every slot.
    policy()->Rebuild(0x8000);
    policy()->DiskMounted(2);
    EXPECT_EQ(policy()->SlotStatus(2), SystemPolicy::SLOT_MOUNTED | SystemPolicy::SLOT_REBUILDING);
    policy()->Rebuild(0x7FFF);
    for (uint16_t s = 0; s < 3; ++s)
        EXPECT_EQ(policy()->SlotStatus(s), SystemPolicy::SLOT_MOUNTED) << s;

    // Expunge fails the slot, removal empties it; the unload keeps the set.
    policy()->ExpungeDisk(1);
    // An exact comparison: the failure replaces the mounted flag instead of being added to it.
    EXPECT_EQ(policy()->SlotStatus(1), SystemPolicy::SLOT_BAD_DISK);
    EXPECT_TRUE(policy()->AnyBadSlots());
    policy()->RemoveDisk(1);
    EXPECT_EQ(policy()->SlotStatus(1), 0);
    EXPECT_FALSE(policy()->AnyBadSlots());
    ASSERT_EQ(policy()->UnloadDiskPack(), StatusCode::Success);
    EXPECT_EQ(policy()->DiskUtilizationStatus(), SystemPolicy::WATERMARK_STATUS_NONE);
    // DiskSetLoaded is not called again, so reaching a valid set shows that the unload kept the
    // loaded mark, although it reset the watermark status to none.
    policy()->SystemInitialized();
    EXPECT_EQ(policy()->SystemState(), SYS_STATE_VALID_DISK_SET);
}

TEST_F(SystemPolicyTest, ARebuildWhileBootingMovesToAValidSetAndTheEventsReachTheManager)
{
    // validSet is left out on purpose: the policy has to be still booting when the rebuild event
    // arrives.
    start({{0, 64 * MiB}});
    EventManager::GetInstance()->EnableEventHandling();
    ASSERT_EQ(policy()->SystemState(), SYS_STATE_BOOTING);
    // The layout manager's and the daemon's events, through the event manager.
    ASSERT_EQ(EventManager::GetInstance()->NewEvent(eRebuild, false, 0x8000ul), 1);
    // The event takes effect some time after NewEvent returns, so the test polls for it. The state
    // is then read once without a wait, so the policy must have left booting by the time this flag
    // reads true.
    ASSERT_TRUE(waitUntil([] { return policy()->mRebuildInProgress.load(); }, 10));
    EXPECT_EQ(policy()->SystemState(), SYS_STATE_VALID_DISK_SET);
    ASSERT_EQ(EventManager::GetInstance()->NewEvent(eDUDWMark, false, 0x2ul), 1);
    ASSERT_TRUE(waitUntil([] { return policy()->DiskUtilizationStatus() == 2; }, 10));
    ASSERT_EQ(EventManager::GetInstance()->NewEvent(eRebuild, false, 0x7FFFul), 1);
    EXPECT_TRUE(waitUntil([] { return !policy()->mRebuildInProgress.load(); }, 10));
}

TEST_F(SystemPolicyTest, TheStartSetsTheDiskErrorLimitsAndStartsItsThreads)
{
    // No disk is needed: the limits and the threads come from Initialize alone.
    start({});
    const ErrorLimit& limit = ErrorPolicy::GetInstance()->limit;
    EXPECT_TRUE(limit.blockLimitSet && limit.blockRateLimitSet && limit.shortTimeoutLimitSet);
    EXPECT_EQ(limit.blockLimit, 100u);
    EXPECT_EQ(limit.blockRateCount, 10u);
    EXPECT_EQ(limit.blockRatePeriod, 3600u);
    EXPECT_EQ(limit.shortTimeoutCount, 8u);
    EXPECT_EQ(limit.shortTimeoutPeriod, 28800u);
    // Looking the task up by name ties the reported id to a task that really exists under that
    // name.
    EXPECT_EQ(taskNameToId("tSPMM"), policy()->ThreadId());
    int priority = 0;
    ASSERT_EQ(taskPriorityGet(policy()->ThreadId(), &priority), OK);
    EXPECT_EQ(priority, 120);
    EXPECT_NE(LEDMan::GetInstance()->TaskId(), 0) << "the LED manager started with it";
    // A second start keeps the thread and the queue.
    const int thread = policy()->ThreadId();
    // Senders post straight to this queue, as the identify test does, so a repeated Initialize
    // must not replace it under them.
    MSG_Q_ID queue = policy()->mMsgQ;
    ASSERT_EQ(policy()->Initialize(), StatusCode::Success);
    EXPECT_EQ(policy()->ThreadId(), thread);
    EXPECT_EQ(policy()->mMsgQ, queue);
}

TEST_F(SystemPolicyTest, ListSlotsAndTheDiagnosticsPrintTheDump)
{
    start({{0, 64 * MiB}, {1, 64 * MiB}, {2, 64 * MiB}});
    validSet({0, 1});
    policy()->DiskFail(2);
    // The rebuild starts after slot 2 has failed, so the dump shows both kinds of slot: slot 0 has
    // 0x1 | 0x4 = 0x5, mounted and rebuilding, while the bad slot stays at 0x2.
    policy()->Rebuild(0x8000);
    std::string out;
    ASSERT_EQ(testsupport::runConsoleLine("listSlots ignored arguments", &out), 0);
    const char* const expected[] = {
        "listSlotsCommandHandler:\n\nSystemPolicy : \n=============\n\n",
        "mSystemState:           2\n",
        "mDiskSetLoaded:         1\n",
        "mDiskUtilizationStatus: 0\n",
        "mRebuildInProgress:     1\n",
        "mIdentifyingOVU:        0\n",
        "Slot 0:\n  LEDState:   0x3 ( REBUILDING )\n  SlotStatus: 0x5 ( SLOT_MOUNTED SLOT_REBUILDING )\n",
        "Slot 2:\n  LEDState:   0x2 ( BAD DISK )\n  SlotStatus: 0x2 ( SLOT_BAD_DISK )\n",
        "Slot 3:\n  LEDState:   0x0 ( EMPTY )\n  SlotStatus: 0x0 ( EMPTY/REMOVED )\n",
    };
    // Each piece is searched for on its own, so a failure names the missing piece, and text
    // between the pieces is not checked.
    for (const char* e : expected)
        EXPECT_NE(out.find(e), std::string::npos) << e << "\nin\n" << out;

    policy()->Rebuild(0x7FFF);
    ASSERT_EQ(testsupport::runConsoleLine("listSlots", &out), 0);
    EXPECT_NE(out.find("Slot 1:\n  LEDState:   0x1 ( MOUNTED )\n  SlotStatus: 0x1 ( SLOT_MOUNTED )\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(testsupport::runConsoleLine("state spmm", &out), 0);
    EXPECT_NE(out.find("SYSTEM POLICY MANAGER INFORMATION"), std::string::npos) << out;
    EXPECT_NE(out.find("Slot 4:"), std::string::npos) << out;
    std::ostringstream diags;
    SystemPolicy::SystemPolicyManagerDiags(diags);
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(diags.str().rfind("These are the diags for the SystemPolicyManager\n\n\nSystemPolicy : \n", 0), 0u)
        << diags.str();
}

TEST_F(SystemPolicyTest, ASlotEventUnderThePackManagersHoldDoesNotQueueBehindItsWriter)
{
    start({{0, 64 * MiB}, {1, 64 * MiB}});
    validSet({0, 1});
    // The pack manager empties a slot under a shared hold of its lock while a
    // writer waits for that lock: the LED policy's count must not queue
    // behind the writer, which waits for this very hold.
    ExtendingLockObject& lock = DiskPackManager::GetInstance()->diskInfo.globalDISLock;
    // The test's own thread holds the lock shared for the whole of RemoveDisk, as the pack manager
    // does when it empties a slot.
    lock.LockShared();
    std::atomic<bool> written{false};
    taskSpawnFunction("tDisWriter", 100, 0, 0, [&] {
        lock.LockExclusive();
        written.store(true);
        lock.LockRelease();
    });
    // Without this wait RemoveDisk could run before the writer has queued, and the test would pass
    // without meeting the case it is for.
    ASSERT_TRUE(waitUntil([&] { return lock.waiterCount() == 1; }, 10));
    // If the policy queued behind the writer here, neither could go on: the writer waits for this
    // thread's shared hold, and this thread would wait for the writer. Such a fault shows as a
    // hang, not as a failed check.
    policy()->RemoveDisk(1);
    EXPECT_EQ(policy()->SlotStatus(1), 0);
    lock.LockRelease();
    // Also keeps the local flag alive until the task, which captured it by reference, has stored
    // to it.
    EXPECT_TRUE(waitUntil([&] { return written.load(); }, 10));
}

// ---------------------------------------------------------------------------
// A whole start on five disks, a child process on its own root.

class SystemPolicyPackTest : public packtest::SharedRootTest
{
protected:
    SystemPolicyPackTest() : SharedRootTest("OVU_POLICY_TEST_ROOT", "policy") {}
};

TEST_F(SystemPolicyPackTest, AStartedPackShowsGreenAndTheSmallestReplaceableDiskTakesTheHint)
{
    // Slot 3 holds the smallest disk; every disk may go in a redundant pack.
    createImages({0, 1, 2, 4}, 4ull << 30);
    // 3 GiB against 4 GiB in the other slots. The smallest disk is not in slot 0, because
    // GetSmallestSafeDrive also returns 0 when no disk qualifies. The ull suffix matters, as 4 <<
    // 30 is 2^32 and does not fit a 32-bit int.
    createImages({3}, 3ull << 30);
    // With all five slots mounted there is no empty one to light, so the hint replaces the green
    // of the disk in slot 3: yellow for LOW, red once BAD is added.
    EXPECT_EXIT(
        {
            packtest::bootOnRoot(m_root.c_str(), true);
            childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
            SystemPolicy* p = policy();
            childCheck(p->SystemState() == SYS_STATE_VALID_DISK_SET, "a valid set");
            const std::string green = expectedLeds(std::vector<std::string>(5, "green"), "green");
            const std::string seen = awaitPanel(green);
            childCheck(seen == green, "the started pack shows\n" + seen);
            std::string out;
            childCheck(testsupport::runConsoleLine("listSlots", &out) == 0, "listSlots");
            for (int s = 0; s < 5; ++s)
                childCheck(out.find("Slot " + std::to_string(s) + ":\n  LEDState:   0x1 ( MOUNTED )") !=
                               std::string::npos,
                           "slot mounted in\n" + out);

            childCheck(p->GetSmallestSafeDrive() == 3, "slot 3 the smallest safe drive");
            p->DiskUtilization(SystemPolicy::WATERMARK_STATUS_LOW);
            const std::string low = expectedLeds({"green", "green", "green", "yellow", "green"}, "green");
            childCheck(awaitPanel(low) == low, "LOW: the smallest disk yellow");
            p->DiskUtilization(SystemPolicy::WATERMARK_STATUS_LOW | SystemPolicy::WATERMARK_STATUS_BAD);
            const std::string bad = expectedLeds({"green", "green", "green", "red", "green"}, "green");
            childCheck(awaitPanel(bad) == bad, "LOW and BAD: the smallest disk red");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SystemPolicyPackTest, APackOfOneDiskAsksForASecondInTheFirstEmptySlot)
{
    // The lone disk sits in slot 1, so the first empty slot is the one before it, and a search
    // that began after the disk would light slot 2 instead.
    createImages({1}, 16ull << 30);
    // Slot 0 is red before any watermark is reported. LOW must neither turn it yellow nor light
    // slot 2. The 0 from GetSmallestSafeDrive means here that no disk can go, since slot 0 is
    // empty; the number alone does not tell this from a real answer of slot 0.
    EXPECT_EXIT(
        {
            packtest::bootOnRoot(m_root.c_str(), true);
            childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
            const std::string one = expectedLeds({"red", "green", "off", "off", "off"}, "green");
            childCheck(awaitPanel(one) == one, "one disk: slot 0 red\n" + panelLeds(simPanelView()));
            // With one physical drive the watermark gives no hint of its own.
            policy()->DiskUtilization(SystemPolicy::WATERMARK_STATUS_LOW);
            childCheck(awaitPanel(one) == one, "LOW changes nothing\n" + panelLeds(simPanelView()));
            childCheck(policy()->LEDState(2) == SystemPolicy::LED_STATE_EMPTY, "slot 2 no hint");
            // The only disk cannot go: no slot qualifies.
            childCheck(policy()->GetSmallestSafeDrive() == 0, "slot 0 when every disk is critical");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
