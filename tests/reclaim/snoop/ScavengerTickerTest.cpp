// The scavenger's age clock on a loaded pack: how host writes, idle spells
// and the host link move tick32 and tick8, that each change of tick8 reaches
// the store's header and survives a kill, that the task ticks at the tick
// clock's pace, and that an unload during a step waits for the step.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "host/HostRequest.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ScavengerTicker.h"
#include "reclaim/store/StoreTestSupport.h"
#include "sim/SimControl.h"

namespace {

using storetest::boot;
using storetest::childCheck;
using storetest::le32;
using storetest::ods;
using storetest::storeBlocks;

ScavengerTicker& ticker() { return *ScavengerTicker::GetInstance(); }

// A host write beside every metadata record: stamps the last-write tick only.
void hostWrite()
{
    ClientRequest w;
    w.lun = 0;
    w.lba = 100000;
    w.length = 8;
    BitmapBlockUpdatesMonitor::GetInstance()->PartitionsCheckAndAdjust(w);
}

// Steps of the clock, a write before every `every`-th (0: none).
void steps(uint32_t n, uint32_t every)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (every != 0 && i % every == 0)
            hostWrite();
        ticker().IncreaseTick32();
    }
}

// Active steps until tick32 is one past a multiple of 60: the next 40 raise no tick8.
void alignPhase()
{
    while (ticker().tick32() % ScavengerTicker::Tick32sPerTick8 != 1) {
        hostWrite();
        ticker().IncreaseTick32();
    }
}

// A booted pack whose ticker task is stopped, so that the steps are the test's.
void bootStopped(bool clear)
{
    boot(clear);
    childCheck(ticker().isRunning(), "the pack load started the ticker");
    childCheck(ticker().UnloadDiskPack() == StatusCode::Success && !ticker().isRunning(), "the ticker stops");
}

void clockChild()
{
    bootStopped(true);
    struct Case
    {
        const char* name;
        uint8_t tick8Before;
        bool linkUp;
        uint32_t steps;
        uint32_t writeEvery;
        int tick8Rise;  // mod 256
        const char* status;
        bool tick32Moves;
        bool aligned;  // started one past a multiple of 60
    } cases[] = {
        {"an hour without a write since the link came up", 10, true, 240, 0, 0, "not used since cxn", false, false},
        {"an hour of a write every minute", 10, true, 240, 4, 4, "active", true, false},
        {"an hour with the link down", 10, false, 240, 4, 0, "not used since cxn", false, false},
        {"one write, then 41 idle steps", 10, true, 41, 41, 5, "not used in 10 mins", true, true},
        {"idle at 253 wraps to 2", 253, true, 41, 41, 5, "not used in 10 mins", true, true},
    };
    for (const Case& c : cases) {
        ticker().HostLinkHasComeUp();
        if (c.aligned)
            alignPhase();
        ticker().setTick8(c.tick8Before);
        if (!c.linkUp)
            ticker().HostLinkHasGoneDown();
        const uint32_t tick32 = ticker().tick32();
        steps(c.steps, c.writeEvery);
        const std::string name = c.name;
        childCheck(ticker().tick8() == uint8_t(c.tick8Before + c.tick8Rise),
                   name + ": tick8 " + std::to_string(ticker().tick8()));
        childCheck(ticker().GetWritePathRecordedStatusStr() == c.status,
                   name + ": " + ticker().GetWritePathRecordedStatusStr());
        childCheck((ticker().tick32() != tick32) == c.tick32Moves, name + ": tick32");
        if (c.tick8Rise != 0)
            childCheck(le32(storeBlocks(0, 1), 61) == ticker().tick8(), name + ": the header holds tick8");
    }
    // Idle, then a write: active again on the next step, tick32 from where it froze.
    const uint32_t frozen = ticker().tick32();
    steps(100, 0);
    childCheck(ticker().tick32() == frozen, "frozen while idle");
    hostWrite();
    ticker().IncreaseTick32();
    childCheck(ticker().GetWritePathRecordedStatusStr() == "active" && ticker().tick32() == frozen + 1,
               "the next write restarts the count");
    // 60 active steps: tick8 once, whatever the phase.
    const uint8_t before = ticker().tick8();
    steps(60, 1);
    childCheck(ticker().tick8() == uint8_t(before + 1), "60 active steps raise tick8 by one");

    // The tick of before a kill is the clock's after the restart.
    ticker().HostLinkHasComeUp();
    alignPhase();
    ticker().setTick8(0);
    steps(41, 41);
    childCheck(ticker().tick8() == 5 && le32(storeBlocks(0, 1), 61) == 5, "tick8 5 in the header");
    kill(getpid(), SIGKILL);
    std::_Exit(3);
}

void clockRestartChild(uint8_t expected)
{
    boot(false);
    childCheck(ticker().tick8() == expected, "tick8 read back: " + std::to_string(ticker().tick8()));
    childCheck(ticker().GetWritePathRecordedStatusStr() == "not used since cxn", "not used since the link came up");
    // A stored value above 255 gives its low byte.
    childCheck(ods().SetTick(0x1FE) == StatusCode::Success, "tick stored");
    childCheck(ticker().UnloadDiskPack() == StatusCode::Success, "stopped");
    childCheck(ticker().LoadDiskPack() == StatusCode::Success && ticker().tick8() == 0xFE, "the low byte");
    std::_Exit(0);
}

class ScavengerTickerTest : public storetest::StoreTest
{
};

TEST_F(ScavengerTickerTest, TheAgeClockFollowsWritesIdlenessAndTheLinkAndSurvivesAKill)
{
    EXPECT_EXIT(clockChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(clockRestartChild(5), ::testing::ExitedWithCode(0), "");
}

// Waits for cond, a generous guard against a lost wake-up only.
template <class Cond>
bool waitFor(Cond cond)
{
    for (int i = 0; i < 120000 && !cond(); ++i)
        usleep(1000);
    return cond();
}

std::atomic<bool> inStep{false};
std::atomic<bool> stepLeft{false};
std::atomic<bool> unloadReturned{false};
std::atomic<bool> unloadReturnedInStep{false};

// The step waits inside until the stop has been asked for; the unload must
// not have returned while it is still inside.
void heldStep()
{
    if (stepLeft.load())
        return;
    inStep.store(true);
    waitFor([] { return ticker().stopRequested(); });
    unloadReturnedInStep.store(unloadReturned.load());
    stepLeft.store(true);
}

void taskChild()
{
    boot(true);
    simSetClockSpeed(200);  // a step every 75 ms
    ticker().HostLinkHasComeUp();
    const uint64_t start = ticker().steps();
    childCheck(waitFor([start] { return ticker().steps() >= start + 20; }), "the task steps at the clock's pace");

    // An unload in the middle of a step returns once the step has left, and the task is gone.
    hostWrite();
    ticker().setStepHookForTest(heldStep);
    childCheck(waitFor([] { return inStep.load(); }), "a step began");
    childCheck(ticker().UnloadDiskPack() == StatusCode::Success, "unloaded");
    unloadReturned.store(true);
    childCheck(stepLeft.load() && !unloadReturnedInStep.load(), "the unload waited for the step");
    childCheck(!ticker().isRunning() && waitFor([] { return taskNameToId("tScvTicker") == TASK_ID(ERROR); }),
               "no task left");
    ticker().setStepHookForTest(nullptr);
    // Nothing the step used stays held: the store takes a tick, the ticker starts again.
    childCheck(ods().SetTick(7) == StatusCode::Success, "the store is free");
    childCheck(ticker().LoadDiskPack() == StatusCode::Success && ticker().tick8() == 7, "loaded again");
    const uint64_t again = ticker().steps();
    childCheck(waitFor([again] { return ticker().steps() > again; }), "the new task steps");
    childCheck(ticker().UnloadDiskPack() == StatusCode::Success && ticker().UnloadDiskPack() == StatusCode::Success,
               "a second unload finds nothing to stop");
    simSetClockSpeed(1);
    std::_Exit(0);
}

TEST_F(ScavengerTickerTest, TheTaskTicksAtTheClocksPaceAndAnUnloadWaitsForItsStep)
{
    EXPECT_EXIT(taskChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
