// The array's power states on a started array with the map and one LUN:
// standby when the host's last link goes down, resume when one comes up, the
// over-temperature halt, power off and reboot. Every start is a child process
// on one shared root; a restart is a new child on the same images and
// battery-backed files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "disk/DiskPowerMgr.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/TargetDriverFormats.h"
#include "mgmt/HAManager.h"
#include "pack/MissedWrites.h"
#include "sim/HostLink.h"
#include "sim/PanelRecord.h"
#include "sim/Pmu.h"
#include "sim/SataDriver.h"
#include "sim/SimDisks.h"
#include "support/ChildCheck.h"
#include "support/TestHost.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"
#include "zone/StripeLineRecord.h"
#include "zone/UnreadableLines.h"

namespace {

using testsupport::childCheck;
using testsupport::childFail;
using testsupport::postedToEventLog;
using SM = SystemManager;

constexpr int kWait = 200000;  // ticks of the fast clock
constexpr uint32_t kBlocks = 8;  // a write small enough to be answered from J1

std::vector<uint8_t> pattern(uint32_t seed, uint32_t blocks = kBlocks)
{
    std::vector<uint8_t> b(blocks * 512);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 131 + seed * 17 + 7);
    return b;
}

// The host side: its link and LUN 0's writes and reads on the fast path.
class Host
{
public:
    void link(bool up)
    {
        childCheck(m_host.putLinkMessage(up, TD_INTERFACE_USB, ++m_transId, kWait), "link message sent");
        const uint32_t want = up ? 1 : 0;
        childCheck(testsupport::waitUntil([&] { return HRManager::GetInstance()->mTransportsUp.load() == want; }, 20),
                   up ? "link up" : "link down");
    }
    // Sends the write; waits for its answer unless told not to.
    uint32_t write(uint64_t lba, const std::vector<uint8_t>& bytes, bool await = true)
    {
        const SimTdCommand c = testsupport::stagedWrite(lba, bytes, ++m_transId, kWait);
        childCheck(c.buffer != 0 && m_host.putFastPath(c, kWait), "write sent");
        if (await) {
            testsupport::HostAnswer a;
            const bool got = m_host.awaitAnswer(c.transId, a, kWait);
            childCheck(got && a.response.status == 0,
                       "write answered" + (got ? " with status " + std::to_string(a.response.status) : std::string()));
        }
        return c.transId;
    }
    bool answer(uint32_t transId, testsupport::HostAnswer& a, int ticks) { return m_host.awaitAnswer(transId, a, ticks); }
    std::vector<uint8_t> read(uint64_t lba, uint32_t blocks = kBlocks)
    {
        SimTdCommand c{};
        c.flags = TD_FLAG_READ;
        c.lba = lba;
        c.numBlks = blocks;
        c.dataLen = blocks * 512;
        c.transId = ++m_transId;
        childCheck(m_host.putFastPath(c, kWait), "read sent");
        testsupport::HostAnswer a;
        childCheck(m_host.awaitAnswer(c.transId, a, kWait) && a.response.status == 0, "read answered");
        return a.data;
    }

private:
    testsupport::TestHost m_host;
    uint32_t m_transId = 0;
};

void boot(bool clearDisk)
{
    mapwrite::bootWithLun(clearDisk);
    childCheck(SM::GetInstance()->packLoaded.load(), "the pack loaded");
}

bool waitFor(const std::function<bool()>& cond, double seconds = 300) { return testsupport::waitUntil(cond, seconds); }

// The transport changes whose handlers have all run. The standby and resume
// trace their last line after the flags a case waits for, so a case that
// matches that line waits for the handlers to return first.
std::atomic<uint32_t> gTransportChangesHandled{0};

void countTransportChange(EVENT_TYPE, void*, unsigned long, void*)
{
    gTransportChangesHandled.fetch_add(1);
}

// Before the case's first link message.
void watchTransportChanges()
{
    gTransportChangesHandled.store(SM::GetInstance()->transportChangeCount());
    EventManager::GetInstance()->AddHandlerEnd(eSysMgr, nullptr, &countTransportChange);
}

void awaitTransportChangesHandled()
{
    childCheck(testsupport::waitUntil(
                   [] { return gTransportChangesHandled.load() == SM::GetInstance()->transportChangeCount(); }, 120),
               "the transport changes handled");
    std::cout.flush();
    std::fflush(stdout);
}

bool savedStateIs(SM::MountState mount, SM::BatState bat)
{
    SM::MountState m = SM::MOUNT_STATE_INVALID;
    SM::BatState b = SM::BAT_STATE_INVALID;
    SM::GetInstance()->loadSavedState(m, b);
    return m == mount && b == bat;
}

bool slotPowered(unsigned slot) { return SataDriver::instance().status(slot).powered; }

size_t driveStandbys(unsigned slot)
{
    size_t n = 0;
    for (const SataOpRecord& r : SataDriver::instance().operationLog(slot))
        n += r.op == SATA_OP_STANDBY;
    return n;
}

class PowerTest : public mapwrite::MapWriteTest
{
protected:
    PowerTest() : MapWriteTest("power") {}
};

// ---------------------------------------------------------------------------

// The last link down: J1 drained, J2 flushed, the battery off, the disks down;
// a link up brings them back with the battery on. The writes survive both.
TEST_F(PowerTest, TheLastLinkDownStandsByAndALinkUpResumes)
{
    EXPECT_EXIT(
        {
            boot(true);
            watchTransportChanges();
            SataDriver::instance().setOperationLogging(true);
            SM* sm = SM::GetInstance();
            Host host;
            host.link(true);
            host.write(64, pattern(1));
            host.link(false);
            childCheck(waitFor([sm] { return sm->powerState.load() == SM::PowerStandbyComplete; }), "standby complete");
            childCheck(sm->inStandby.load() && sm->hotPlugIgnore(), "in standby, slot events ignored");
            childCheck(J1Tag::GetInstance()->numTagsAllocated() == 0, "J1 drained");
            childCheck(!simPanelBattery(), "battery off");
            childCheck(!slotPowered(0) && !slotPowered(1), "slots off");
            childCheck(driveStandbys(0) == 1, "drive 0 spun down");
            childCheck(simPmuState().standbyNotices == 1, "the PMU told");
            const SimPanelView dark = simPanelView();
            for (unsigned slot = 0; slot < OVU_PANEL_SLOTS; ++slot)
                childCheck(dark.slots[slot] == "off", "slot " + std::to_string(slot) + " dark: " + dark.slots[slot]);
            childCheck(dark.power == "off" && dark.meter == -1, "power LED and meter dark: " + dark.power);

            host.link(true);
            childCheck(waitFor([sm] { return sm->powerState.load() == SM::PowerRunning && !sm->inStandby.load(); }),
                       "resumed");
            childCheck(simPanelBattery(), "battery on");
            childCheck(slotPowered(0) && slotPowered(1), "slots on");
            childCheck(host.read(64) == pattern(1), "the write read back");
            childCheck(savedStateIs(SM::RUNNING, SM::BAT_ON), "RUNNING/ON saved after the resume");
            awaitTransportChangesHandled();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "System standby waiting for J1(.|\n)*System standby has cleaned J1(.|\n)*"
        "TURNING PSRAM BATTERY POWER OFF(.|\n)*Waiting 30 seconds before power down disks(.|\n)*"
        "System standby powering DOWN disks(.|\n)*SYSTEM STANDBY COMPLETE(.|\n)*"
        "TURNING PSRAM BATTERY POWER ON(.|\n)*SYSTEM RESUME COMPLETE");
}

// The records of lost and in-flight lines and of disks that missed writes
// share the battery-backed memory with the journals: a standby with any of
// them in use leaves the battery on.
TEST_F(PowerTest, AStandbyLeavesTheBatteryOnWhileLinesAreRecorded)
{
    struct Case
    {
        enum { Lost, InFlight, Missed } record;
        const char* trace;
    } cases[] = {
        {Case::Lost, "1 unreadable line ranges recorded, leaving battery on"},
        {Case::InFlight, "1 stripe line ranges in flight, leaving battery on"},
        {Case::Missed, "disks marked as having missed writes \\(mask 1\\), leaving battery on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        EXPECT_EXIT(
            {
                boot(true);
                watchTransportChanges();
                SM* sm = SM::GetInstance();
                std::unique_ptr<StripeLineRecord::Hold> inFlight;
                if (c.record == Case::Lost)
                    UnreadableLines::GetInstance()->Record({9, 0, 0, 3 * 4096, 3, 0b1});
                else if (c.record == Case::InFlight)
                    inFlight = std::make_unique<StripeLineRecord::Hold>(9, 0, 3 * 4096);
                else
                    MissedWrites::GetInstance()->Missed(0);
                Host host;
                host.link(true);
                host.link(false);
                childCheck(waitFor([sm] { return sm->powerState.load() == SM::PowerStandbyComplete; }),
                           "standby complete");
                childCheck(simPanelBattery(), "battery on");
                awaitTransportChangesHandled();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), std::string("System standby has cleaned J1(.|\n)*") + c.trace);
    }
}

// A link up during the 30-second wait ends the standby before the disks go:
// they were never down, so nothing wakes them.
TEST_F(PowerTest, ALinkUpDuringTheWaitAbortsWithoutWakingTheDisks)
{
    EXPECT_EXIT(
        {
            boot(true);
            watchTransportChanges();
            SataDriver::instance().setOperationLogging(true);
            SM* sm = SM::GetInstance();
            Host host;
            host.link(true);
            host.link(false);
            childCheck(waitFor([sm] { return sm->inStandby.load(); }), "standing by");
            host.link(true);
            childCheck(waitFor([sm] { return !sm->inStandby.load(); }), "standby ended");
            childCheck(sm->powerState.load() == SM::PowerRunning, "running");
            childCheck(simPanelBattery(), "battery on");
            childCheck(driveStandbys(0) == 0 && slotPowered(0), "the disks never went down");
            childCheck(DiskPowerManager::GetInstance()->GetState() == DiskPowerManager::FullPower, "full power");
            host.write(64, pattern(2));
            childCheck(host.read(64) == pattern(2), "host I/O goes on");
            awaitTransportChangesHandled();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Aborting because a transport came up (.|\n)*SYSTEM STANDBY ABORTED");
}

// Refusals that need no host: each case starts with a loaded pack.
TEST_F(PowerTest, StandbyAndResumeAreRefusedWhereTheyCannotRun)
{
    struct Case
    {
        const char* name;
        int powerState;
        bool inStandby;
        bool standbyResult;
        const char* traced;
    } cases[] = {
        {"over temperature: standby", SM::PowerOverTemp, false, false, "System is in OVERTEMP, ignoring standby"},
        {"over temperature: resume", SM::PowerOverTemp, true, false, "System is in OVERTEMP, ignoring resume"},
        {"resume outside standby", SM::PowerRunning, false, false, "System cannot be resumed, NOT IN STANDBY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                boot(true);
                SM* sm = SM::GetInstance();
                sm->powerState.store(c.powerState);
                sm->inStandby.store(c.inStandby);
                if (std::strstr(c.name, "resume"))
                    sm->resume(false);
                else
                    childCheck(sm->standby(true, true) == c.standbyResult, "standby's result");
                childCheck(sm->powerState.load() == c.powerState, "power state unchanged");
                childCheck(simPanelBattery(), "battery on");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), c.traced);
    }
}

// A non-forced standby gives up while a link is up (a forced one does not);
// the saved state stays RUNNING.
TEST_F(PowerTest, ANonForcedStandbyGivesUpWhileALinkIsUp)
{
    EXPECT_EXIT(
        {
            boot(true);
            SM* sm = SM::GetInstance();
            Host host;
            host.link(true);
            childCheck(!sm->standby(false, false), "aborted");
            childCheck(!sm->inStandby.load() && !sm->forcedStandby.load(), "running, not forced");
            childCheck(savedStateIs(SM::RUNNING, SM::BAT_ON), "RUNNING/ON kept");
            childCheck(sm->standby(false, true), "a forced standby completes");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "System standby ABORTED because transports up(.|\n)*System standby being set into forced shutdown mode"
        "(.|\n)*SYSTEM STANDBY COMPLETE");
}

// Every present disk takes ms longer for each operation op.
void delayDisks(uint32_t op, uint32_t ms)
{
    for (unsigned slot = 0; slot < SATA_SLOTS; ++slot) {
        if (!SataDriver::instance().status(slot).present)
            continue;
        SataFault f;
        f.kind = SataFault::Delay;
        f.op = op;
        f.delayMs = ms;
        std::string error;
        childCheck(SataDriver::instance().addFault(slot, f, error), error);
    }
}

// The child ends as failed when the step has not returned in time.
class Deadline
{
public:
    Deadline(int seconds, std::string what)
        : m_thread([this, seconds, what] {
              std::unique_lock<std::mutex> hold(m_lock);
              if (!m_done.wait_for(hold, std::chrono::seconds(seconds), [this] { return m_over; }))
                  childFail(what);
          })
    {
    }
    ~Deadline()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_over = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_over = false;
    std::thread m_thread;
};

// Over-temperature with writes answered from the J1 whose disk writes hang:
// the map held, or every disk write slower than its time-out (the journal's
// flush then waits behind them too). The halt goes on after a minute whatever
// the writers do and reaches its end; the battery stays on while tags are
// left, and after the cut the writes are there.
TEST_F(PowerTest, AnOverTemperatureHaltEndsWhateverTheWritersDoAndItsWritesSurvive)
{
    struct Case
    {
        const char* name;
        bool holdMap;
        uint32_t writes;
        const char* traced;
    } cases[] = {
        {"map held", true, 4,
         " J1 Tags still remain allocated, proceeding anyways .....(.|\n)*J1 Tags still allocated, leaving battery on"
         "(.|\n)*SYSTEM OVERTEMP SHUTDOWN COMPLETE"},
        {"slow disk writes", false, 3,
         " J1 Tags still remain allocated, proceeding anyways .....(.|\n)*SYSTEM OVERTEMP SHUTDOWN COMPLETE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                boot(true);
                SM* sm = SM::GetInstance();
                Host host;
                host.link(true);
                // The writers cannot put their sets through the map while the case holds its lock.
                std::unique_ptr<LockObject::ExclusiveLockInstance> hold;
                if (c.holdMap)
                    hold.reset(new LockObject::ExclusiveLockInstance(&mapwrite::catm().getLock()));
                else
                    delayDisks(SATA_OP_WRITE, 200000);
                for (uint32_t i = 0; i < c.writes; ++i)
                    host.write(256 + i * 64, pattern(10 + i));
                childCheck(J1Tag::GetInstance()->numTagsAllocated() != 0, "tags held");
                {
                    Deadline deadline(120, "the halt never ended");
                    childCheck(sm->overTempHalt(), "halted");
                }
                childCheck(sm->powerState.load() == SM::PowerOverTemp, "over temperature");
                childCheck(simPanelBattery(), "battery on");
                childCheck(postedToEventLog("******** HALTING SYSTEM DUE TO OVERTEMP CONDITION ********"),
                           "halt posted");
                childCheck(postedToEventLog("Disk temps "), "temperatures posted");
                childCheck(!sm->standby(true, true), "no standby in the halt");
                testsupport::powerCut();
            },
            ::testing::KilledBySignal(SIGKILL), c.traced);
        EXPECT_EXIT(
            {
                boot(false);
                Host host;
                for (uint32_t i = 0; i < c.writes; ++i)
                    childCheck(host.read(256 + i * 64) == pattern(10 + i), "write " + std::to_string(i) + " there");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A forced standby with the host still linked: its battery went off and the
// disks wait for the resume, so a small write sent meanwhile is not answered
// from its safe copy; the resume writes it and answers it, and the power cut
// that follows keeps it.
TEST_F(PowerTest, AWriteAfterAForcedStandbyIsAnsweredOnlyOnceOnDisk)
{
    EXPECT_EXIT(
        {
            boot(true);
            SM* sm = SM::GetInstance();
            Host host;
            host.link(true);
            childCheck(sm->standby(false, true), "standby complete");
            childCheck(!simPanelBattery(), "battery off");
            const uint32_t id = host.write(1024, pattern(30), false);
            testsupport::HostAnswer early;
            childCheck(!host.answer(id, early, 30 * 60), "no answer while the battery is off");
            sm->resume(false);
            childCheck(host.answer(id, early, kWait) && early.response.status == 0, "answered after the resume");
            testsupport::powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "SYSTEM STANDBY COMPLETE(.|\n)*SYSTEM RESUME COMPLETE");
    EXPECT_EXIT(
        {
            boot(false);
            Host host;
            childCheck(host.read(1024) == pattern(30), "the answered write read back");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The power switch: the host link goes before the forced standby drains the
// J1, so no write comes after the drain; the power goes at the end.
TEST_F(PowerTest, ThePowerSwitchDisablesTheTransportBeforeItsStandby)
{
    EXPECT_EXIT(
        {
            boot(true);
            SM* sm = SM::GetInstance();
            Host host;
            host.link(true);
            childCheck(simHostLinkState().transportEnabled, "transport enabled");
            // The standby marks itself forced before it drains.
            std::thread watch([sm] {
                while (!sm->forcedStandby.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::cerr << (simHostLinkState().transportEnabled ? "standby with the transport enabled"
                                                                  : "standby with the transport disabled")
                          << std::endl;
            });
            watch.detach();
            sm->powerSwitchShutdown();
            childFail("the power stayed on");
        },
        ::testing::ExitedWithCode(0),
        "standby with the transport disabled(.|\n)*SYSTEM STANDBY COMPLETE(.|\n)*"
        "System shutdown complete - turning off power");
}

// Power off with a host attached: the forced standby leaves the journals
// clean and the battery off, so the next start finds standby and the battery
// off alike, rebuilds both journals from the memory that lost its power, and
// the host's writes are there.
TEST_F(PowerTest, AShutdownWithAHostAttachedIsCleanAtTheNextStart)
{
    EXPECT_EXIT(
        {
            boot(true);
            Host host;
            host.link(true);
            for (uint32_t i = 0; i < 4; ++i)
                host.write(512 + i * 64, pattern(20 + i));
            SM::GetInstance()->safeShutdown();
            childFail("the power stayed on");
        },
        ::testing::ExitedWithCode(0),
        "SAFE SHUTDOWN OF OVU INITIATED(.|\n)*TURNING PSRAM BATTERY POWER OFF(.|\n)*SYSTEM STANDBY COMPLETE(.|\n)*"
        "Requesting PMU to turn off the system power");
    EXPECT_EXIT(
        {
            boot(false);
            childCheck(!postedToEventLog("MISMATCH"), "battery states agree");
            childCheck(!postedToEventLog("SM: POWER CYCLE WAS NOT DONE FROM STANDBY"), "a clean power off");
            childCheck(SM::GetInstance()->prevShutdownClean.load(), "clean");
            Host host;
            for (uint32_t i = 0; i < 4; ++i)
                childCheck(host.read(512 + i * 64) == pattern(20 + i), "write " + std::to_string(i));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "SM: System was rebooted from standby and battery was apparently OFF");
}

// The host's requests for the next link down: power off, or (after a firmware
// install) a reboot, each through a forced standby.
TEST_F(PowerTest, TheHostsRequestsTurnTheLastLinkDownIntoPowerOffOrReboot)
{
    struct Case
    {
        const char* name;
        bool powerOff;
        int status;
        const char* traced;
    } cases[] = {
        {"power off", true, 0, "SYSTEM SHUTDOWN OF OVU INITIATED(.|\n)*Requesting PMU to turn off the system power"},
        {"reboot", false, SM::RestartExitCode,
         "SAFE REBOOT OF OVU INITIATED(.|\n)*SYSTEM STANDBY COMPLETE(.|\n)*"
         "rebootReason='SM: transports going down. HAM requested safe reboot on standby'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                boot(true);
                Host host;
                host.link(true);
                (c.powerOff ? HAManager::GetInstance()->powerOffOnLinkDown : HAManager::GetInstance()->rebootOnLinkDown)
                    .store(true);
                host.link(false);
                taskDelay(kWait);
                childFail("the link down did nothing");
            },
            ::testing::ExitedWithCode(c.status), c.traced);
    }
}

// A LUN made since the start: the standby reboots once the journals are flushed.
TEST_F(PowerTest, AStandbyWithANewLunReboots)
{
    EXPECT_EXIT(
        {
            boot(true);
            SM* sm = SM::GetInstance();
            sm->lunsChanged.store(true);
            sm->standby(false, false);
            childFail("no reboot");
        },
        ::testing::ExitedWithCode(SM::RestartExitCode),
        "Rebooting because we have a new LUN(.|\n)*rebootReason='New LUN present during standby'");
}

// The stored reason: the local time stamp, then the reason, 255 characters at most.
TEST_F(PowerTest, ARebootStoresItsReasonWithTheTimeCutTo255Characters)
{
    struct Case
    {
        const char* name;
        std::string reason;
        std::string stored;
    } cases[] = {
        {"short", "ovu reboot command", "ovu reboot command"},
        {"250 characters", std::string(250, 'r'), std::string(240, 'r')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                boot(true);
                SM* sm = SM::GetInstance();
                Host host;
                host.link(true);
                host.write(64, pattern(3));
                sm->safeReboot(c.reason.c_str());
            },
            ::testing::ExitedWithCode(SM::RestartExitCode), "REBOOTING ... see you on the other side");
        EXPECT_EXIT(
            {
                // The reason as the restart finds it, before its own start-up replaces it.
                std::string text;
                packtest::withMap = true;
                packtest::bootOnRoot(std::getenv(cattest::kRootVariable), false, [&text] {
                    char kept[256] = {};
                    SM::GetInstance()->GetLastRebootReason(kept, sizeof kept);
                    text = kept;
                });
                mapwrite::clt().lbaLimit[mapwrite::kLun] = mapwrite::clt().GetMaxLBA(mapwrite::kLun) + 128;
                childCheck(text.size() == 15 + c.stored.size(), "length " + std::to_string(text.size()));
                childCheck(text[8] == ' ' && text[11] == ':' && text[14] == ' ', "time stamp: " + text);
                childCheck(text.substr(15) == c.stored, "reason: " + text);
                childCheck(postedToEventLog("RebootReason: " + text.substr(0, 64)), "posted at the start");
                Host host;
                childCheck(host.read(64) == pattern(3), "the write survived");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}


// The daemon marks a crash every 30 s until an orderly reboot has stored its
// own reason; a reboot whose disk flush outlasts that job keeps its reason.
// Reboot is called straight, without the standby before it, so that the
// daemon's passes go on while the flush is held.
TEST_F(PowerTest, ARebootWhoseDiskFlushOutlastsTheCrashMarkKeepsItsReason)
{
    EXPECT_EXIT(
        {
            packtest::withHousekeeping = true;
            boot(true);
            SM* sm = SM::GetInstance();
            auto reason = [sm] {
                char kept[256] = {};
                sm->GetLastRebootReason(kept, sizeof kept);
                return std::string(kept);
            };
            childCheck(waitFor([&] { return reason().find("Unexpected reboot - possible OS crash around ") == 0; }),
                       "the daemon's crash mark: " + reason());
            // Every flush holds the reboot for about 80 s of the fast clock.
            delayDisks(SATA_OP_FLUSH, 4000);
            sm->Reboot("ovu reboot command");
        },
        ::testing::ExitedWithCode(SM::RestartExitCode), "rebootReason='ovu reboot command'");
    EXPECT_EXIT(
        {
            std::string text;
            packtest::withMap = true;
            packtest::bootOnRoot(std::getenv(cattest::kRootVariable), false, [&text] {
                char kept[256] = {};
                SM::GetInstance()->GetLastRebootReason(kept, sizeof kept);
                text = kept;
            });
            mapwrite::clt().lbaLimit[mapwrite::kLun] = mapwrite::clt().GetMaxLBA(mapwrite::kLun) + 128;
            childCheck(text.size() > 15 && text.substr(15) == "ovu reboot command", "reason: " + text);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
