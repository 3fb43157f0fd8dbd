// Work on the pack when the host's last link goes down: a console check of
// the zones keeps the array from standby until it ends, and a scrub is told
// to pause for the standby and to go on after it. Each start is a child
// process on the map's root with LUN 0.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "host/HRManager.h"
#include "host/TargetDriverFormats.h"
#include "sim/SataDriver.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/TestHost.h"
#include "system/SystemManager.h"
#include "zone/DataScrubber.h"
#include "zone/ZoneManager.h"

namespace {

using testsupport::childCheck;
using testsupport::postedToEventLog;
using SM = SystemManager;

constexpr int kWait = 200000;  // ticks of the fast clock

class Link
{
public:
    void set(bool up)
    {
        childCheck(m_host.putLinkMessage(up, TD_INTERFACE_USB, ++m_transId, kWait), "link message sent");
        const uint32_t want = up ? 1 : 0;
        childCheck(testsupport::waitUntil([&] { return HRManager::GetInstance()->mTransportsUp.load() == want; }, 20),
                   up ? "link up" : "link down");
    }

    // LUN 0's blocks at lba written and answered.
    void write(uint64_t lba, uint32_t blocks)
    {
        std::vector<uint8_t> bytes(blocks * 512);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 131 + 7);
        const SimTdCommand c = testsupport::stagedWrite(lba, bytes, ++m_transId, kWait);
        childCheck(c.buffer != 0 && m_host.putFastPath(c, kWait), "write sent");
        testsupport::HostAnswer a;
        childCheck(m_host.awaitAnswer(c.transId, a, kWait) && a.response.status == 0, "write answered");
    }

private:
    testsupport::TestHost m_host;
    uint32_t m_transId = 0;
};

// The next `times` reads of each disk take `ms` each.
void slowReads(uint32_t ms, int64_t times)
{
    for (unsigned slot = 0; slot < 2; ++slot) {
        SataFault f;
        f.kind = SataFault::Delay;
        f.op = SATA_OP_READ;
        f.delayMs = ms;
        f.remaining = times;
        std::string error;
        childCheck(SataDriver::instance().addFault(slot, f, error), error);
    }
}

void clearFaults()
{
    for (unsigned slot = 0; slot < 2; ++slot) {
        std::string error;
        SataDriver::instance().clearFaults(slot, error);
    }
}

bool waitFor(const std::function<bool()>& cond, double seconds = 300) { return testsupport::waitUntil(cond, seconds); }

class StandbyWorkTest : public mapwrite::MapWriteTest
{
protected:
    StandbyWorkTest() : MapWriteTest("sbwork") {}
};

// The check's reads are slowed until the standby is seen waiting for it, so
// that it outlasts the standby's first steps however loaded the machine; the
// standby's own few disk commands queue behind one read at most: the standby
// waits for the check at its step for the layout, saying so, and stands by
// once it has ended.
TEST_F(StandbyWorkTest, AConsoleZoneCheckKeepsTheArrayFromStandbyWhileItRuns)
{
    EXPECT_EXIT(
        {
            mapwrite::bootWithLun(true);
            SM* sm = SM::GetInstance();
            Link link;
            link.set(true);
            ZoneManager::wholeZoneVerifyBytes() = 1000 * ZoneManager::VerifyRequestBytes;
            slowReads(100, SataFault::ALWAYS);
            std::atomic<bool> done{false};
            std::atomic<bool> standbyBeforeTheEnd{false};
            std::string said;
            taskSpawnFunction("tZoneCheck", 100, 0, 65536, [&] {
                testsupport::runConsoleLine("verifyRedundancy 0", &said);
                standbyBeforeTheEnd.store(sm->inStandby.load());
                done.store(true);
            });
            const char* waiting = "SM::standby: waiting for the console's zone check to complete";
            link.set(false);
            childCheck(waitFor([&] { return done.load() || sm->inStandby.load() || postedToEventLog(waiting); }),
                       "the standby moved");
            childCheck(!done.load() && postedToEventLog(waiting), "the standby waits for the check, saying so");
            clearFaults();
            childCheck(waitFor([&] { return done.load(); }), "the check ended");
            childCheck(!standbyBeforeTheEnd.load(), "the array stood by under the check");
            childCheck(said.find("Zone redundancy check") != std::string::npos, "the check's result: " + said);
            childCheck(waitFor([sm] { return sm->powerState.load() == SM::PowerStandbyComplete; }),
                       "standby after the check");
            link.set(true);
            childCheck(waitFor([sm] { return sm->powerState.load() == SM::PowerRunning && !sm->inStandby.load(); }),
                       "resumed");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A userdata scrub slowed by its reads is in progress when the link goes
// down: the standby's log says it pauses, the resume's that it goes on.
TEST_F(StandbyWorkTest, AScrubPausesForTheStandbyAndResumesAfterIt)
{
    EXPECT_EXIT(
        {
            mapwrite::bootWithLun(true);
            SM* sm = SM::GetInstance();
            DataScrubber* ds = DataScrubber::GetInstance();
            Link link;
            link.set(true);
            link.write(64, 64);  // a userdata zone to scrub
            // The first region of each zone, read slowly.
            ZoneManager::scrubSlotLimit() = 1;
            slowReads(50, SataFault::ALWAYS);
            childCheck(testsupport::runConsoleLine("dataScrub user") == 0, "dataScrub user");
            childCheck(waitFor([ds] { return ds->userScrubInProgress() && ds->userCurrentZone() >= 2; }),
                       "the scrub runs");
            link.set(false);
            childCheck(waitFor([sm] { return sm->powerState.load() == SM::PowerStandbyComplete; }), "standby");
            childCheck(ds->userScrubInProgress(), "the scrub is still in progress");
            const std::string zone = std::to_string(ds->userCurrentZone());
            childCheck(postedToEventLog("SCRUB:: PAUSING USERDATA SCRUB at Zone " + zone), "the pause said");
            childCheck(!postedToEventLog("SCRUB:: RESUMING USERDATA SCRUB"), "no resume yet");
            clearFaults();
            link.set(true);
            childCheck(waitFor([sm] { return sm->powerState.load() == SM::PowerRunning && !sm->inStandby.load(); }),
                       "resumed");
            childCheck(postedToEventLog("SCRUB:: RESUMING USERDATA SCRUB at Zone " + zone), "the resume said");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
