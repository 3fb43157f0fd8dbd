// Management commands from an iSCSI session against a started array: the
// process answers each, so the target driver's one reply list is free again
// and the reads of every other session go on.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "host/HostTransport.h"
#include "sim/SimControl.h"
#include "sim/iscsi/ScsiTarget.h"
#include "sim/iscsi/ScsiTask.h"
#include "support/ScsiTaskRun.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::kLun;
using testsupport::childCheck;
using namespace sim::iscsi;

// Runs a task to its answer as a session does; false when none came.
bool run(ScsiTask t, ScsiResult& out) { return testsupport::runScsiTask(std::move(t), out); }

ScsiTask command(uint32_t session, std::vector<uint8_t> cdb, uint32_t expected, bool read, bool write)
{
    ScsiTask t;
    t.session = session;
    t.lun = uint16_t(kLun);
    std::copy(cdb.begin(), cdb.end(), t.cdb);
    t.cdbLength = uint8_t(cdb.size());
    t.expectedLength = expected;
    t.read = read;
    t.write = write;
    if (write)
        t.dataOut.assign(expected, 0);
    return t;
}

void childReadsGoOnAfterManagementCommands()
{
    bootWithLun(true);
    childCheck(USBTransport::GetInstance()->setMaxLba(uint8_t(kLun), cattest::clt().GetMaxLBA(kLun)) ==
                   StatusCode::Success,
               "LUN 0 published");
    // The driver's bounds on the real clock, as an array runs.
    simSetClockSpeed(1);
    ScsiTaskHandler& target = simScsiTarget();
    target.sessionStarted(1);
    target.sessionStarted(2);
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t expected;
        bool read, write;
        bool answered;  // a page the server has: its 42 bytes, else refused
    };
    const Case cases[] = {
        {"unknown system operation", {0xEA, 0x10, 0, 0x19, 0, 0, 0, 0, 0, 0}, 0, false, false, false},
        {"mode select of a management page", {0x55, 0x10, 0, 0x0A, 0, 0, 0, 0, 16, 0}, 16, false, true, false},
        {"mode sense of a management page", {0x5A, 0, 0, 0x05, 0, 0, 0, 4, 0, 0}, 1024, true, false, true},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        const ScsiTargetCounters before = simScsiTargetCounters();
        ScsiResult m;
        childCheck(run(command(1, c.cdb, c.expected, c.read, c.write), m), what + " answered");
        if (c.answered)
            childCheck(m.status == kScsiGood && m.dataIn.size() == 42, what + ": the page's bytes");
        else
            childCheck(m.status == kScsiCheckCondition && m.dataIn.empty(), what + ": refused, no page yet");
        ScsiResult r;
        childCheck(run(command(2, {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096, true, false), r), what + ": read answered");
        childCheck(r.status == kScsiGood && r.dataIn.size() == 4096, what + ": the read of the other session");
        childCheck(simScsiTargetCounters().replyWaitsExpired == before.replyWaitsExpired,
                   what + ": no read waited out the list");
    }
    std::_Exit(0);
}

class ManagementCommandTest : public mapwrite::MapWriteTest
{
protected:
    ManagementCommandTest() : MapWriteTest("mgmtcmd") {}
};

TEST_F(ManagementCommandTest, ReadsOfOtherSessionsGoOnAfterEachManagementCommand)
{
    EXPECT_EXIT(childReadsGoOnAfterManagementCommands(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
