// The layout manager's requests, repair thread and console words. The request
// cases run on a loaded pack of three disks with the threads stopped and a
// queue of the test's own, so that every message sent can be read back; the
// thread cases run the real threads on such a pack.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "LayoutTestSupport.h"
#include "RegionTestSupport.h"
#include "ZoneTestSupport.h"
#include "sim/SataDriver.h"
#include "support/ConsoleText.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/DiagnosticHandler.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"

using namespace regiontest;
using namespace zonetest;
using layouttest::noteRebuild;
using layouttest::rebuildEvents;

namespace {

LayoutManager* lm() { return LayoutManager::GetInstance(); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint32_t newZone()
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = zm()->AllocateZone(zone, t);
    check(t.commitIfDirty() == StatusCode::Success && sc == StatusCode::Success, "AllocateZone: " + sc.Dump());
    return zone;
}

std::vector<LMRequestMessage> drain(MSG_Q_ID q)
{
    std::vector<LMRequestMessage> out;
    for (;;) {
        LMRequestMessage m;
        std::memset(&m, 0xEE, sizeof m);
        const long got = msgQReceive(q, reinterpret_cast<char*>(&m), sizeof m, NO_WAIT);
        if (got < 0)
            return out;
        check(got == 40, "every message is 40 bytes");
        out.push_back(m);
    }
}

// A patch relays the whole zone out, which takes longer than one wait.
bool waitRelayoutOver()
{
    // A zone's relayout under a sanitizer on a loaded machine takes minutes of the test clock.
    bool idle = false;
    for (int i = 0; i < 30 && !idle; ++i)
        idle = lm()->waitRepairIdle();
    return idle;
}

void setPackLoaded(bool on) { SystemManager::GetInstance()->packLoaded.store(on); }

// The requests on their own: lines, the restart flag and what reaches mqLM.
void childRequests()
{
    bootLoaded(true);
    lm()->Shutdown();
    lm()->reset();
    lm()->mqLM = msgQCreate(LayoutManager::RequestQueueDepth, LayoutManager::RequestQueueMessageMax, MSG_Q_PRIORITY);
    check(lm()->mqLM != nullptr, "a queue");
    EventManager::GetInstance()->AddHandlerEnd(eRebuild, nullptr, noteRebuild);
    rebuildEvents(1);  // the end of the load's repair, unless it came before the handler
    const uint32_t zoneA = newZone(), zoneB = newZone(), zoneC = newZone();

    auto patch = [](uint32_t zone) {
        return [zone] {
            IOTracker t(IOTracker::RW);
            lm()->InitiateBackgroundPatch(zone, 0, 0, t);
            t.commitIfDirty();
        };
    };
    struct Case
    {
        const char* name;
        std::function<void()> request;
        bool packLoaded;
        bool relayout;
        std::vector<const char*> lines;
        std::vector<const char*> absent;
        int type;  // of the one message sent, -1 for none
        bool restart;
        std::vector<unsigned long> events;
    };
    const char* skipRelayout = "LayoutManager rebuild already in progress, skipping.";
    const char* skipPack = "Skipping LayoutManager rebuild since no disk pack loaded.";
    const Case cases[] = {
        {"add", [] { lm()->InitiateAddDisk(3); }, true, false,
         {"Requesting restart of relayout due to InitiateAddDisk()"}, {skipRelayout, skipPack}, 0, true, {}},
        {"remove", [] { lm()->InitiateRemoveDisk(4); }, true, false,
         {"Requesting restart of relayout due to InitiateRemoveDisk()"}, {skipPack}, 1, true, {0x8000}},
        {"repair", [] { lm()->InitiateBackgroundRepair(); }, true, false,
         {"Requesting restart of relayout due to InitiateBackgroundRepair()"}, {}, 2, true, {}},
        {"patch", patch(zoneA), true, false, {"Requesting restart of relayout due to InitiateBackgroundPatch()"}, {},
         3, true, {}},
        // One patch waits at most: the second only asks for the restart.
        {"second patch", patch(zoneB), true, false,
         {"Requesting restart of relayout due to InitiateBackgroundPatch()"}, {}, -1, true, {}},
        {"add in a relayout", [] { lm()->InitiateAddDisk(3); }, true, true, {skipRelayout}, {}, -1, true, {}},
        {"repair in a relayout", [] { lm()->InitiateBackgroundRepair(); }, true, true, {skipRelayout}, {}, -1, true,
         {}},
        {"remove without a pack", [] { lm()->InitiateRemoveDisk(4); }, false, false, {skipPack}, {skipRelayout}, -1,
         true, {0x8000}},
        {"repair without a pack", [] { lm()->InitiateBackgroundRepair(); }, false, false, {skipPack}, {}, -1, true,
         {}},
        // The region of a zone that cannot give it up stays, and nothing restarts.
        {"patch of no zone", patch(99999), true, false, {}, {"Requesting restart"}, -1, false, {}},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.name) + ": ";
        setPackLoaded(c.packLoaded);
        lm()->setRelayoutInProgress(c.relayout);
        lm()->clearRestart();
        testsupport::ConsoleCapture capture;
        c.request();
        const std::string said = capture.text();
        lm()->setRelayoutInProgress(false);
        setPackLoaded(true);
        for (const char* line : c.lines)
            check(has(said, line), name + "says " + line + ":\n" + said);
        for (const char* line : c.absent)
            check(!has(said, line), name + "does not say " + line + ":\n" + said);
        check(lm()->restartRequested() == c.restart, name + "the restart flag");
        const std::vector<LMRequestMessage> sent = drain(lm()->mqLM);
        check(sent.size() == (c.type < 0 ? 0u : 1u), name + std::to_string(sent.size()) + " messages");
        if (c.type >= 0)
            check(sent[0].type == uint32_t(c.type), name + "type " + std::to_string(sent[0].type));
        if (c.type == 0 || c.type == 1)
            check(sent[0].logicalDisk == (c.type == 0 ? 3 : 4), name + "the logical disk");
        if (c.type == 3)
            check(sent[0].zone == zoneA && sent[0].zoneOffset == 0 && sent[0].dataCopy == 0, name + "the patch");
        check(rebuildEvents(c.events.size()) == c.events, name + "the eRebuild events");
    }
    // The region went in both patches, and only in those.
    const std::vector<LayoutManager::PatchRequest> patched = lm()->patchRequests();
    check(patched.size() == 2 && patched[0].zone == zoneA && patched[1].zone == zoneB, "the regions given up");
    check(rawEntry(zoneA).HasUnusableRegions() && rawEntry(zoneB).HasUnusableRegions() &&
              !rawEntry(zoneC).HasUnusableRegions(),
          "the patched zones lost their region");

    // A full queue drops the request; the restart flag still stands.
    for (int i = 0; i < 17; ++i)
        lm()->InitiateBackgroundRepair();
    check(msgQNumMsgs(lm()->mqLM) == 16, "sixteen wait, the seventeenth is lost");
    check(lm()->restartRequested(), "the restart flag");
    // A patch lost to the full queue does not hold back the next one.
    lm()->reset();
    patch(zoneC)();
    check(rawEntry(zoneC).HasUnusableRegions() && drain(lm()->mqLM).size() == 16, "the patch lost");
    const uint32_t zoneD = newZone();
    patch(zoneD)();
    const std::vector<LMRequestMessage> sent = drain(lm()->mqLM);
    check(sent.size() == 1 && sent[0].type == 3 && sent[0].zone == zoneD, "the next patch queued");
    std::_Exit(0);
}

// The report goes to the console.
std::string diags()
{
    testsupport::ConsoleCapture capture;
    check(testsupport::runConsoleLine("lockeddiags LayoutManager") == 0, "lockeddiags");
    return capture.text();
}

// The threads: each request is served, the quiet check runs only with a
// pack, an unknown message is traced, and the object dumps its state.
void childRepairThread()
{
    bootLoaded(true);
    EventManager::GetInstance()->AddHandlerEnd(eRebuild, nullptr, noteRebuild);
    check(lm()->repairRuns() >= 1, "the pack load's repair ran");
    check(lm()->patchedOffset() == LayoutManager::NoPatchedOffset, "no patched offset");

    // The new quiet time holds from the next wait on.
    lm()->setQuietSeconds(1);
    uint32_t runs = lm()->repairRuns();
    check(testsupport::runConsoleLine("lmKick") == 0 && lm()->waitRepairIdle(), "lmKick");
    check(lm()->repairRuns() > runs, "lmKick ran a rebuild");
    runs = lm()->repairRuns();
    for (int i = 0; i < 60 && lm()->repairRuns() < runs + 2; ++i)
        taskDelay(sysClkRateGet());
    check(lm()->repairRuns() >= runs + 2, "quiet checks ran: " + std::to_string(lm()->repairRuns() - runs));
    setPackLoaded(false);
    taskDelay(sysClkRateGet() / 2);
    runs = lm()->repairRuns();
    taskDelay(3 * sysClkRateGet());
    check(lm()->repairRuns() == runs, "no quiet check without a pack");
    check(!lm()->running(), "the rebuilds are over");
    setPackLoaded(true);
    lm()->setQuietSeconds(600);
    check(lm()->waitRepairIdle(), "idle again");
    rebuildEvents();

    {
        testsupport::ConsoleCapture capture;
        LMRequestMessage m{};
        m.type = 9;
        msgQSend(lm()->mqLM, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL);
        check(lm()->waitRepairIdle(), "the unknown message taken");
        const std::string said = capture.text();
        check(has(said, "Unknown message (9) received in LayoutManager repair thread"), "traced:\n" + said);
    }

    // A pulled disk and its return (no zone is degraded yet) reach the layout manager.
    {
        testsupport::ConsoleCapture capture;
        std::string error;
        check(SataDriver::instance().setSlotPower(2, false, error), "slot 2 off: " + error);
        for (int i = 0; i < 300 && loadedDisks().size() > 2; ++i)
            taskDelay(sysClkRateGet());
        taskDelay(sysClkRateGet());
        check(SataDriver::instance().setSlotPower(2, true, error), "slot 2 on: " + error);
        // The return is debounced first.
        // The add is posted, the layout manager told, then the slot marked mounted.
        auto mounted = [] { return (SystemPolicy::GetInstance()->SlotStatus(2) & SystemPolicy::SLOT_MOUNTED) != 0; };
        for (int i = 0; i < 300 && !(testsupport::postedToEventLog("SM: add physical disk 2") && mounted()); ++i)
            taskDelay(sysClkRateGet());
        const std::string said = capture.text();
        check(has(said, "Requesting restart of relayout due to InitiateRemoveDisk()"), "the removal:\n" + said);
        check(has(said, "Requesting restart of relayout due to InitiateAddDisk()"), "the return:\n" + said);
    }

    // The rebuilds of the disk's departure and return are over first.
    check(waitRelayoutOver(), "the disk's rebuilds over");
    // Their events may still be on their way.
    layouttest::drainRebuildEvents();

    // A background patch: the rebuild announced, the pending flag taken down.
    const uint32_t zone = newZone();
    runs = lm()->repairRuns();
    check(testsupport::runConsoleLine("relayout " + std::to_string(zone)) == 0, "relayout");
    check(waitRelayoutOver(), "the relayout over");
    check(lm()->repairRuns() == runs + 1, "one patch served");
    check(!lm()->patchRequests().empty() && lm()->patchRequests().back() == LayoutManager::PatchRequest{zone, 0, 0},
          "the region at offset 0 given up");
    const std::vector<unsigned long> events = layouttest::postedRebuildEvents();
    check(!events.empty() && events.front() == 0x8000, "the patch announced a rebuild");
    // The next patch is queued again.
    {
        const uint32_t other = newZone();
        runs = lm()->repairRuns();
        check(testsupport::runConsoleLine("relayout " + std::to_string(other)) == 0 && waitRelayoutOver(),
              "relayout of another zone");
        check(lm()->repairRuns() == runs + 1, "the second patch served too");
    }

    std::string text = diags();
    for (const char* line : {"These are the diags for the LayoutManager", "The LayoutManager is currently idle",
                             "A Zone relayout is not in progress", "m_patched_offset = 0xffffffff"})
        check(has(text, line), std::string("diags say ") + line + ":\n" + text);
    lm()->setRelayoutInProgress(true);
    lm()->m_zoneUnderRelayout.store(2);
    {
        std::string said;
        check(testsupport::runConsoleLine("lmKick", &said) == 0, "lmKick in a relayout");
        text = diags();
        std::ostringstream state;
        state << *lm();
        lm()->setRelayoutInProgress(false);
        lm()->m_zoneUnderRelayout.store(LayoutManager::NoZoneUnderRelayout);
        check(has(text, "A Zone relayout is in progress") && has(text, "Currently performing relayout of Zone 2"),
              "diags in a relayout:\n" + text);
        check(state.str() == "The LayoutManager is currently idle\nA Zone relayout is in progress\n"
                             "Currently performing relayout of Zone 2\nm_patched_offset = 0xffffffff\n",
              "the state:\n" + state.str());
    }

    // The threads end and start again.
    lm()->Shutdown();
    check(lm()->mqLM == nullptr && lm()->mqLMCopy == nullptr && lm()->repairIdle(), "both threads gone");
    check(lm()->Initialize() == StatusCode::Success, "a second start");
    runs = lm()->repairRuns();
    lm()->InitiateBackgroundRepair();
    check(lm()->waitRepairIdle() && lm()->repairRuns() == runs + 1, "served after the restart");
    lm()->Shutdown();
    std::_Exit(0);
}

class LayoutManagerTest : public packtest::SharedRootTest
{
protected:
    LayoutManagerTest() : SharedRootTest(kRootVariable, "lm") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        // Room for four zones beside the pack's own.
        createImages({0u, 1u, 2u}, 2 * kDiskBytes);
    }
};

TEST_F(LayoutManagerTest, RequestsRestartAndAreQueuedOnlyWithAPackAndNoRelayout)
{
    EXPECT_EXIT(childRequests(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutManagerTest, TheRepairThreadServesRequestsAndChecksQuietly)
{
    EXPECT_EXIT(childRepairThread(), ::testing::ExitedWithCode(0), "");
}

TEST(LayoutManagerConsoleTest, WordsCheckTheirArguments)
{
    struct Case
    {
        const char* line;
        int result;
        const char* says;
        uint32_t priority;  // the override afterwards
    };
    const Case cases[] = {
        {"relayout", -1, "Syntax: relayout <ZoneNumber>", 0},
        {"relayout zone", -1, "Syntax: relayout <ZoneNumber>", 0},
        {"relayout 3 4", -1, "Syntax: relayout <ZoneNumber>", 0},
        {"lmPriority", -1, "Syntax: lmPriority <priority>", 0},
        {"lmPriority 3", 0, "", 3},
        {"lmPriority 5", -1, "Syntax: lmPriority <priority>", 3},
        {"lmPriority 4294967296", -1, "Syntax: lmPriority <priority>", 3},
        {"lmPriority -1", -1, "Syntax: lmPriority <priority>", 3},
        {"lmPriority two", -1, "Syntax: lmPriority <priority>", 3},
        {"lmPriority 1 2", -1, "Syntax: lmPriority <priority>", 3},
        {"lmPriority 4", 0, "", 4},
        {"lmPriority 0", 0, "", 0},
    };
    for (const Case& c : cases) {
        std::string said;
        EXPECT_EQ(testsupport::runConsoleLine(c.line, &said), c.result) << c.line;
        EXPECT_TRUE(has(said, c.says)) << c.line << ": " << said;
        EXPECT_EQ(LayoutManager::priorityOverride(), c.priority) << c.line;
    }
}

}  // namespace
