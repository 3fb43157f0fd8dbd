// The hot-plug monitor on its own: each case runs in a child process (the
// monitor and its thread live once per process) with the event manager's
// threads and a recorder in place of the disk manager's handler. The clock
// runs fast; times below are in the stand-in's seconds.

#include "disk/DiskHotPlug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "disk/DiskPowerMgr.h"
#include "disk/targetDrive.h"
#include "pack/ErrorMan.h"
#include "sim/SataTestSupport.h"
#include "support/ChildCheck.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"

namespace {

using testsupport::childCheck;

constexpr uint64_t kDiskBytes = 16ull << 20;
constexpr unsigned long kAdd = 1ul << 16;
constexpr unsigned long kRemove = 2ul << 16;
// Posted straight to the queue to fill it; no slot has this number.
constexpr unsigned long kFiller = 0xFFFF;

struct Seen
{
    unsigned long datum;
    unsigned long tick;
};

std::mutex gLock;
std::vector<Seen> gSeen;          // guarded by gLock
std::atomic<bool> gBlocked{false};
std::atomic<bool> gHolding{false};

// In place of the disk manager: holds the event thread while blocked.
void recordEvent(EVENT_TYPE, void*, unsigned long datum, void*)
{
    gHolding = gBlocked.load();
    while (gBlocked.load())
        taskDelay(1);
    gHolding = false;
    std::lock_guard<std::mutex> hold(gLock);
    gSeen.push_back({datum, tickGet()});
}

std::vector<Seen> seenFor(unsigned long datum)
{
    std::lock_guard<std::mutex> hold(gLock);
    std::vector<Seen> out;
    for (const Seen& s : gSeen)
        if (s.datum == datum)
            out.push_back(s);
    return out;
}

unsigned long secs(double s) { return static_cast<unsigned long>(s * sysClkRateGet()); }

void post(uint32_t code, unsigned slot)
{
    uint32_t adapter = 0, drive = 0;
    SataDriver::slotAddress(slot, adapter, drive);
    SataDriver::instance().postHotPlug(code, adapter, drive);
}

// Waits until the condition holds, at most `limit` seconds; the tick it held at.
unsigned long waitFor(const std::function<bool()>& cond, double limit)
{
    const unsigned long end = tickGet() + secs(limit);
    while (!cond() && tickGet() < end)
        taskDelay(1);
    return tickGet();
}

bool powered(unsigned slot) { return SataDriver::instance().status(slot).powered; }

// The disk leaves the slot; the driver reports the removal.
void pull(unsigned slot)
{
    std::string error;
    childCheck(SataDriver::instance().pullDisk(slot, error), error);
}

class DiskHotPlugTest : public satatest::SataTest
{
protected:
    SimOptions options() const override
    {
        SimOptions o;
        o.clockSpeed = 4;
        return o;
    }

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SataTest::SetUp();
    }

    // In the child: disks in slots 1, 3 and 4, the driver's slot map, the
    // event threads with the recorder, then `beforeStart` and the monitor.
    void start(const std::function<void()>& beforeStart = nullptr, bool expectRunning = true)
    {
        dup2(STDERR_FILENO, STDOUT_FILENO);   // printed messages where the parent reads them
        withDisks({{1, kDiskBytes}, {3, kDiskBytes}, {4, kDiskBytes}});
        InitDrives();
        EventManager* events = EventManager::GetInstance();
        events->Initialize();
        events->EnableEventHandling();
        events->AddHandlerEnd(eHotplugDisk, nullptr, &recordEvent);
        if (beforeStart)
            beforeStart();
        childCheck(DiskHotPlug::GetInstance()->Initialize() == expectRunning, "monitor start");
    }
};

// One add for slot 3, about five seconds after the first of two insert
// messages two seconds apart; a removal meanwhile is ignored. A removal of an
// idle slot goes at once and switches the slot off.
TEST_F(DiskHotPlugTest, InsertionsAreDebouncedAndRemovalsGoAtOnce)
{
    EXPECT_EXIT(
        {
            start();
            const unsigned long t0 = tickGet();
            post(SATA_HP_DISK_INSERTED, 3);
            taskDelay(int(secs(2)));
            post(SATA_HP_DISK_INSERTED, 3);
            post(SATA_HP_DISK_REMOVED, 3);
            pull(4);
            waitFor([] { return !seenFor(3 | kAdd).empty(); }, 12);
            taskDelay(int(secs(3)));   // room for a second add, which must not come
            const std::vector<Seen> adds = seenFor(3 | kAdd);
            childCheck(adds.size() == 1, "one add for slot 3");
            childCheck(adds[0].tick - t0 >= secs(5), "not before five seconds");
            childCheck(adds[0].tick - t0 < secs(7), "counted from the first message");
            childCheck(seenFor(3 | kRemove).empty() && powered(3), "the removal while debouncing is ignored");
            childCheck(seenFor(4 | kRemove).size() == 1, "removal of slot 4 posted");
            childCheck(!powered(4), "slot 4 switched off");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Slots 1 and 4 hold disks without power: a disk change powers slot 1 a
// second later and slot 4 eight seconds after it; a second change message
// meanwhile moves nothing.
TEST_F(DiskHotPlugTest, ADiskChangePowersTheSlotsUpOneByOne)
{
    EXPECT_EXIT(
        {
            start([] {
                std::string error;
                childCheck(SataDriver::instance().setSlotPower(1, false, error), error);
                childCheck(SataDriver::instance().setSlotPower(4, false, error), error);
            });
            // A change in the very tick of the start would power up at once.
            taskDelay(int(secs(0.5)));
            const unsigned long t0 = tickGet();
            post(SATA_HP_DISK_CHANGE, 0);
            const unsigned long up1 = waitFor([] { return powered(1); }, 5);
            childCheck(powered(1) && !powered(4), "slot 1 first");
            post(SATA_HP_DISK_CHANGE, 0);
            const unsigned long up4 = waitFor([] { return powered(4); }, 15);
            childCheck(powered(4), "slot 4 powered");
            // The upper bounds leave room for a loaded machine: a slot put back
            // another eight seconds by the second message would come at 17 s.
            childCheck(up1 - t0 >= secs(1) && up1 - t0 < secs(5), "slot 1 a second after the message");
            childCheck(up4 - up1 >= secs(7.5) && up4 - t0 < secs(14), "slot 4 eight seconds after slot 1");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A steady stream of messages, each within the receive time-out of the one
// before, still lets the check run: the insertion is added while the stream goes on.
TEST_F(DiskHotPlugTest, TheCheckRunsWhileMessagesKeepComing)
{
    EXPECT_EXIT(
        {
            start();
            post(SATA_HP_DISK_INSERTED, 3);
            const unsigned long end = tickGet() + secs(12);
            while (tickGet() < end) {
                post(7, 0);
                taskDelay(int(secs(0.25)));
            }
            const unsigned long streamEnd = tickGet();
            waitFor([] { return !seenFor(3 | kAdd).empty(); }, 5);
            const std::vector<Seen> adds = seenFor(3 | kAdd);
            childCheck(adds.size() == 1, "one add for slot 3");
            childCheck(adds[0].tick < streamEnd, "added while the messages kept coming");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Codes without an action of their own are printed and dropped; a start
// failure goes to the error policy.
TEST_F(DiskHotPlugTest, UnknownUnmappedAndStartFailureMessages)
{
    EXPECT_EXIT(
        {
            start();
            SataDriver::instance().postHotPlug(7, 0, 1);
            SataDriver::instance().postHotPlug(SATA_HP_DISK_INSERTED, 9, 9);
            post(SATA_HP_START_FAILURE, 4);
            waitFor([] { return !ErrorPolicy::GetInstance()->PendingErrors().empty(); }, 5);
            const auto reports = ErrorPolicy::GetInstance()->PendingErrors();
            childCheck(reports.size() == 1 && reports[0].type == ErrorPolicy::DISK_START_FAILURE &&
                           reports[0].slot == 4 && reports[0].status == StatusCode::DiskError &&
                           reports[0].length == 1,
                       "start failure reported");
            taskDelay(int(secs(6)));
            childCheck(seenFor(3 | kAdd).empty(), "nothing added");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Unknown hotplug message code: 7(.|\n)*"
        "DiskHotPlug::MainLoop, Mapping of adapterID 9 driveID 9 to DriveNumber failed(.|\n)*"
        "Drive 4 Start Failure reported");
}

// Over-temperature halts the array: slots off, hot plug ignored from then on,
// and the monitor handles no further message.
TEST_F(DiskHotPlugTest, OverTemperatureHaltsAndLaterInsertionsAreIgnored)
{
    EXPECT_EXIT(
        {
            start();
            SystemManager* sm = SystemManager::GetInstance();
            post(SATA_HP_OVER_TEMP, 0);
            // The slots go off last.
            waitFor([] { return DiskPowerManager::GetInstance()->GetState() == DiskPowerManager::PoweredDown; }, 5);
            childCheck(sm->powerState.load() == SystemManager::PowerOverTemp, "over-temperature state");
            childCheck(sm->hotPlugIgnore(), "slot events ignored");
            childCheck(DiskPowerManager::GetInstance()->GetState() == DiskPowerManager::PoweredDown, "slots off");
            childCheck(SystemPolicy::GetInstance()->OverTemp(), "over-temperature LEDs");
            // The halt switches the slots off one by one.
            waitFor([] { return !powered(1) && !powered(3) && !powered(4); }, 5);
            childCheck(!powered(4), "slots switched off");
            post(SATA_HP_DISK_INSERTED, 3);
            post(SATA_HP_DISK_REMOVED, 4);
            taskDelay(int(secs(8)));
            childCheck(seenFor(3 | kAdd).empty(), "no add");
            childCheck(seenFor(4 | kRemove).empty(), "no removal");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "SYSTEM SHUTTING DOWN, Please Reboot");
}

// The power switch: disks flushed and switched off, then the power goes (the
// process ends without a restart).
TEST_F(DiskHotPlugTest, ThePowerSwitchShutsTheArrayDown)
{
    EXPECT_EXIT(
        {
            start();
            post(SATA_HP_POWER_SWITCH, 0);
            taskDelay(int(secs(300)));
            testsupport::childFail("still running");
        },
        ::testing::ExitedWithCode(0), "System shutdown complete - turning off power");
}

TEST_F(DiskHotPlugTest, AnOverTemperatureLeftFromBeforeTheStartKeepsTheMonitorDown)
{
    EXPECT_EXIT(
        {
            start([] { post(SATA_HP_OVER_TEMP, 0); }, false);
            childCheck(taskNameToId("tHotPlug") == TASK_ID(ERROR), "no monitor thread");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// An add or remove the full event queue drops stays pending and is posted
// again once the queue has room.
TEST_F(DiskHotPlugTest, EventsLostToAFullQueueArePostedAgain)
{
    EXPECT_EXIT(
        {
            start();
            EventManager* events = EventManager::GetInstance();
            gBlocked = true;
            events->NewEvent(eHotplugDisk, true, kFiller);
            waitFor([] { return gHolding.load(); }, 5);
            while (events->NewEvent(eHotplugDisk, true, kFiller) != 0) {
            }
            const uint32_t droppedBefore = events->DroppedEvents(eHotplugDisk);
            pull(4);
            post(SATA_HP_DISK_INSERTED, 3);
            waitFor([&] { return events->DroppedEvents(eHotplugDisk) >= droppedBefore + 3; }, 10);
            childCheck(events->DroppedEvents(eHotplugDisk) >= droppedBefore + 3, "both dropped, then again");
            childCheck(!powered(4), "slot 4 switched off at once");
            gBlocked = false;
            waitFor([] { return !seenFor(4 | kRemove).empty() && !seenFor(3 | kAdd).empty(); }, 10);
            taskDelay(int(secs(2)));
            childCheck(seenFor(4 | kRemove).size() == 1, "the removal arrives once");
            childCheck(seenFor(3 | kAdd).size() == 1, "the add arrives once");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
