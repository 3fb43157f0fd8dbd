// Management commands through the stand-in's SCSI target against a started
// array, as an iSCSI session hands them in: the answer's bytes are the reply
// window less its residual, and a refusal carries the server's status in the
// sense data's INFORMATION field.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "host/HostTransport.h"
#include "mgmt/HAManager.h"
#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/iscsi/ScsiTarget.h"
#include "sim/iscsi/ScsiTask.h"
#include "support/ScsiTaskRun.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::kLun;
using testsupport::childCheck;
using namespace sim::iscsi;
using Bytes = std::vector<uint8_t>;

bool run(ScsiTask t, ScsiResult& out) { return testsupport::runScsiTask(std::move(t), out); }

ScsiTask command(const Bytes& cdb, uint32_t expected, bool read)
{
    ScsiTask t;
    t.session = 1;
    t.lun = uint16_t(kLun);
    std::copy(cdb.begin(), cdb.end(), t.cdb);
    t.cdbLength = uint8_t(cdb.size());
    t.expectedLength = expected;
    t.read = read;
    return t;
}

uint32_t information(const ScsiResult& r)
{
    if (r.sense.size() < 7 || !(r.sense[0] & 0x80))
        return 0xFFFFFFFF;
    return uint32_t(r.sense[3]) << 24 | uint32_t(r.sense[4]) << 16 | uint32_t(r.sense[5]) << 8 | r.sense[6];
}

void childManagementOverTheTarget()
{
    bootWithLun(true);
    childCheck(USBTransport::GetInstance()->setMaxLba(uint8_t(kLun), cattest::clt().GetMaxLBA(kLun)) ==
                   StatusCode::Success,
               "LUN 0 published");
    simSetClockSpeed(1);
    simScsiTarget().sessionStarted(1);

    struct Case {
        const char* what;
        Bytes cdb;
        uint32_t expected;
        uint8_t status;
        Bytes data;          // the whole answer, when good
        uint8_t senseKey;    // when refused
        uint32_t info;       // INFORMATION of a refusal by the server; 0xFFFFFFFF: none
        int failSyscall = 0; // a system call that fails once during the case
    };
    const Case cases[] = {
        {"protocol version", {0x5A, 0, 0, 0x06, 0, 0, 0, 0x04, 0, 0}, 1024, kScsiGood,
         {0x7A, 0x06, 0x00, 0x02, 0x00, 0x0B}, 0, 0},
        {"protocol version cut to the expected length", {0x5A, 0, 0, 0x06, 0, 0, 0, 0x04, 0, 0}, 4, kScsiGood,
         {0x7A, 0x06, 0x00, 0x02}, 0, 0},
        {"vendor unique 0x12", {0xEA, 0x12, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kScsiCheckCondition, {}, 0x04, 18},
        {"a page the server refuses", {0x5A, 0, 0, 0x01, 0, 0, 0, 0x04, 0, 0}, 1024, kScsiCheckCondition, {}, 0x04,
         uint32_t(StatusCode::BadCommand), OVU_SYSCALL_GET_PLATFORM},
        {"a vendor-unique block of 6 bytes", {0xEA, 0x12, 0, 0, 0, 0}, 0, kScsiCheckCondition, {}, 0x05,
         0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        ScsiResult r;
        if (c.failSyscall != 0)
            simFailSyscall(c.failSyscall, 1);
        childCheck(run(command(c.cdb, c.expected, c.expected != 0), r), what + ": answered");
        childCheck(r.status == c.status, what + ": status");
        if (c.status == kScsiGood) {
            childCheck(r.dataIn == c.data, what + ": the bytes");
        } else {
            childCheck(r.sense.size() >= 18 && (r.sense[2] & 0x0F) == c.senseKey && r.dataIn.empty(),
                       what + ": sense key");
            childCheck(information(r) == c.info, what + ": INFORMATION");
        }
    }
    std::_Exit(0);
}

class HAManagerTargetTest : public mapwrite::MapWriteTest
{
protected:
    HAManagerTargetTest() : MapWriteTest("hamtarget") {}
};

TEST_F(HAManagerTargetTest, ManagementAnswersReachTheInitiatorFramed)
{
    EXPECT_EXIT(childManagementOverTheTarget(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
