#include "disk/DiskQueueTestSupport.h"

#include <algorithm>

#include <gmock/gmock.h>

#include <cstdlib>

using dqtest::CoutCapture;
using dqtest::DiskQueueFixture;
using dqtest::TestRequest;

namespace {

constexpr const char* kChildVariable = "OVU_DQ_FATAL_CHILD";

class DiskQueueErrorTest : public DiskQueueFixture
{
protected:
    // With lba given, only a command touching that sector fails.
    void inject(uint32_t op, uint32_t result, int64_t times = 1, int64_t lba = -1)
    {
        SataFault f;
        f.kind = SataFault::Result;
        f.op = op;
        f.result = result;
        f.remaining = times;
        if (lba >= 0) {
            f.hasRange = true;
            f.lba = uint64_t(lba);
            f.count = 1;
        }
        std::string error;
        ASSERT_TRUE(SataDriver::instance().addFault(kSlot, f, error)) << error;
    }

    static uint32_t sataOp(uint8_t queueOp)
    {
        switch (queueOp) {
        case DQ_WRITE_SGL: return SATA_OP_WRITE;
        case DQ_FLUSH: return SATA_OP_FLUSH;
        default: return SATA_OP_READ;
        }
    }
};

// Each driver result, produced by the stand-in on the command of one queued
// request: the request's status, the error trace, and the error-policy
// report, event-log entry and power cycle that only a channel failure makes.
TEST_F(DiskQueueErrorTest, EachDriverResultGivesItsStatusAndActions)
{
    struct Case
    {
        uint8_t op;
        uint32_t result;
        StatusCode status;
        const char* trace;   // after "DiskQueue:<line> DQ 1"; null: no trace at all
    };
    const Case cases[] = {
        {DQ_READ_SGL, 1, StatusCode::DiskError, nullptr},
        {DQ_READ_SGL, 2, StatusCode::DM_MediaError, ": driver reports MediaError"},
        {DQ_READ_SGL, 3, StatusCode::DiskNotPresent, ": driver reports channel_failed"},
        {DQ_READ_SGL, 4, StatusCode::DM_RecoveredChannel, nullptr},
        {DQ_READ_SGL, 5, StatusCode::DM_DeviceTimeout, ": driver reports Channel_timeout, Returning DeviceTimeout"},
        {DQ_READ_SGL, 6, StatusCode::DM_DeviceTimeout, ": driver reports Access_timeout, Returning DeviceTimeout"},
        {DQ_READ_SGL, 7, StatusCode::DiskNotPresent, ": Driver returns : Disk Not Present "},
        {DQ_READ_SGL, 8, StatusCode::DM_RecoveredError, nullptr},
        {DQ_READ_SGL, 11, StatusCode::DiskError, ": Driver returns : Command Bad LBA Address"},
        {DQ_WRITE_SGL, 11, StatusCode::DiskError, ": Driver returns : Command Bad LBA Address"},
        {DQ_READ_SGL, 14, StatusCode::DM_DriveStartFailure, nullptr},
        {DQ_READ_SGL, 15, StatusCode::DiskError, nullptr},
        {DQ_READ_SGL, 0xFFFF, StatusCode::DiskError, nullptr},
        {DQ_WRITE_SGL, 2, StatusCode::DM_MediaError, ": driver reports MediaError"},
        {DQ_WRITE_SGL, 8, StatusCode::DM_RecoveredError, nullptr},
        {DQ_WRITE_SGL, 3, StatusCode::DiskNotPresent, ": driver reports channel_failed"},
        {DQ_FLUSH, 1, StatusCode::DiskError, " DQ::FlushWriteCache Failed "},
        {DQ_FLUSH, 2, StatusCode::DM_MediaError, ": driver reports MediaError"},
        {DQ_FLUSH, 6, StatusCode::DM_DeviceTimeout, ": driver reports Access_timeout, Returning DeviceTimeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("operation " + std::to_string(c.op) + ", driver result " + std::to_string(c.result));
        TearDown();
        SetUp();
        inject(sataOp(c.op), c.result);
        startWorker();
        TestRequest& t = request(c.op, 500, 8, tick64Get());
        std::string traces;
        {
            CoutCapture capture;
            ASSERT_EQ(queue_->PushToQNoWait(c.op == DQ_READ_SGL ? 1 : 0, &t.r), 1);
            ASSERT_TRUE(awaitDone(1));
            traces = capture.text();
        }
        EXPECT_EQ(t.r.status, c.status);
        if (c.trace)
            EXPECT_THAT(traces, ::testing::ContainsRegex("DiskQueue:[0-9]+ DQ 1" + std::string(c.trace)));
        else
            EXPECT_EQ(traces, "");

        const auto reports = ErrorPolicy::GetInstance()->PendingErrors();
        const auto events = eventLog_->PendingRecords();
        size_t switchedOff = 0;
        for (const SataOpRecord& r : SataDriver::instance().operationLog(kSlot))
            switchedOff += r.op == SATA_OP_SLOT_POWER && r.count == 0;
        const bool powered = SataDriver::instance().status(kSlot).powered;
        if (c.result == 3) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].type, ErrorPolicy::SLOT_POWER_CYCLED);
            EXPECT_EQ(reports[0].status, StatusCode::DM_DeviceTimeout);
            EXPECT_EQ(reports[0].slot, kSlot);
            EXPECT_EQ(reports[0].LBA, 500u);
            EXPECT_EQ(reports[0].length, 8u);
            EXPECT_FALSE(reports[0].deferred);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_STREQ(events[0].text,
                         "DQ::DiskErrHandler: SATA driver reports disk 1:  channel_failed, doing power cycle");
            // The cycle's first half, done at once on the queue's thread.
            EXPECT_EQ(switchedOff, 1u);
            EXPECT_FALSE(powered);
        } else {
            EXPECT_TRUE(reports.empty());
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(switchedOff, 0u);
            EXPECT_TRUE(powered);
        }
    }
}

// Four large reads on the drive together, each answered channel_failed: one
// power cycle, one report and one event; the others are the same drive gone.
TEST_F(DiskQueueErrorTest, ABatchOnAFailedChannelPowerCyclesOnce)
{
    inject(SATA_OP_READ, SATA_CHANNEL_FAILED, 4);
    std::vector<TestRequest*> reads;
    for (uint64_t lba : {0u, 1000u, 2000u, 3000u}) {
        reads.push_back(&request(DQ_READ_SGL, lba, DiskQueue::MinSectorsInFlight, tick64Get()));
        ASSERT_EQ(queue_->PushToQNoWait(1, &reads.back()->r), 1);
    }
    {
        CoutCapture capture;
        startWorker();
        ASSERT_TRUE(awaitDone(4));
    }
    for (const TestRequest* t : reads)
        EXPECT_EQ(t->r.status, StatusCode::DiskNotPresent) << "read at " << t->r.LBA;
    EXPECT_EQ(ErrorPolicy::GetInstance()->PendingErrors().size(), 1u);
    EXPECT_EQ(eventLog_->PendingRecords().size(), 1u);
}

TEST_F(DiskQueueErrorTest, DirectFlushRecordKeepsNoStaleStatus)
{
    // The disk object's own flush hands a record that starts as LastStatusCode.
    const std::pair<int, StatusCode> cases[] = {
        {1, StatusCode::DiskError},
        {-1, StatusCode::DiskError},
        {99, StatusCode::DiskError},
        {4, StatusCode::DM_RecoveredChannel},
        {8, StatusCode::DM_RecoveredError},
        {7, StatusCode::DiskNotPresent},
    };
    for (auto [result, status] : cases) {
        SCOPED_TRACE(result);
        __DiskQReqStruct r{};
        r.operation = DQ_FLUSH;
        r.status = StatusCode::LastStatusCode;
        r.timeout = 20;
        queue_->DiskErrHandler(&r, result);
        EXPECT_EQ(r.status, status);
    }
}

TEST_F(DiskQueueErrorTest, TimeoutOnTheFirstRequestFailsEveryQueuedOneUnexecuted)
{
    // The first request's sectors only: the others may reach the drive
    // beside it.
    inject(SATA_OP_READ, SATA_ACCESS_TIMEOUT, 1, 1000);
    for (int i = 0; i < 5; ++i) {
        TestRequest& t = request(DQ_READ_SGL, 1000 * uint64_t(i + 1), DiskQueue::MinSectorsInFlight, base_);
        ASSERT_EQ(queue_->PushToQNoWait(1, &t.r), 1);
    }
    startWorker();
    ASSERT_TRUE(awaitDone(5));
    EXPECT_EQ(requests_[0].r.status, StatusCode::DM_DeviceTimeout);
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(requests_[i].r.status, StatusCode::DM_DeviceTimeoutFlush) << i;
    // Beside the first, only the reads in flight with it reached the drive;
    // they are failed with the rest.
    const std::vector<std::string> log = renderedLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "R1000"), log.end());
    EXPECT_LT(log.size(), 5u);
    EXPECT_EQ(queue_->GetDiskQueueDepth(), 0);

    // The queue works on afterwards.
    TestRequest& next = request(DQ_READ_SGL, 7000, 8, tick64Get());
    ASSERT_EQ(queue_->PushToQNoWait(1, &next.r), 1);
    ASSERT_TRUE(awaitDone(1));
    EXPECT_EQ(next.r.status, StatusCode::Success);
}

// Spin-up and reset do not go through the driver-result mapping.
TEST_F(DiskQueueErrorTest, SpinUpAndResetFailures)
{
    struct Case
    {
        const char* name;
        uint8_t op;
        uint32_t faultOp;
        uint32_t result;
        StatusCode status;
        bool startFailureReport;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"spin-up refused", DQ_SPINUP, SATA_OP_IDLE, SATA_START_FAILURE, StatusCode::DiskError, true, {"S"}},
        {"spin-up of an absent disk", DQ_SPINUP, SATA_OP_IDLE, SATA_NOT_PRESENT, StatusCode::DiskNotPresent, false,
         {"S"}},
        {"spin-up whose pilot read fails", DQ_SPINUP, SATA_OP_READ, SATA_MEDIA_ERROR, StatusCode::DiskError, false,
         {"S", "R0"}},
        {"reset refused", DQ_RESET, SATA_OP_RESET, SATA_MEDIA_ERROR, StatusCode::DiskError, false, {"X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        inject(c.faultOp, c.result);
        startWorker();
        TestRequest& t = request(c.op, 0, 0, tick64Get());
        ASSERT_EQ(queue_->PushToQNoWait(0, &t.r), 1);
        ASSERT_TRUE(awaitDone(1));
        EXPECT_EQ(t.r.status, c.status);
        EXPECT_EQ(renderedLog(), c.log);
        const auto reports = ErrorPolicy::GetInstance()->PendingErrors();
        if (c.startFailureReport) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].type, ErrorPolicy::DISK_START_FAILURE);
            EXPECT_EQ(reports[0].status, StatusCode::DiskError);
            EXPECT_EQ(reports[0].LBA, 0u);
            EXPECT_EQ(reports[0].length, 1u);
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

// Results that only a programming or controller fault explains stop the
// system from the queue's thread. A bad LBA is not one of them: the address
// may come from records read off a disk shorter than they say.
TEST_F(DiskQueueErrorTest, ControllerFaultResultsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The report ends each child before it can remove its stand-in roots, so
    // the children make them in a folder of ours (they inherit TMPDIR).
    const bool child = std::getenv(kChildVariable) != nullptr;
    std::string box;
    std::string savedTmp;
    const char* tmp = std::getenv("TMPDIR");
    if (!child) {
        savedTmp = tmp ? tmp : "";
        box = testsupport::makeTempDir("dqfatal");
        setenv(kChildVariable, "1", 1);
        setenv("TMPDIR", box.c_str(), 1);
    }
    const std::pair<uint32_t, const char*> cases[] = {
        {SATA_ADAPTER_ERROR, "DQ 1: Adapter Error returned, Rebooting OVU -1"},
        {SATA_BAD_PARAMETERS, "DQ 1: Driver returns : Command Bad Params"},
        {SATA_BAD_ALIGNMENT, "DQ 1: Driver returns : Command Bad Buffer Alignment"},
        {SATA_BAD_ADDRESS, "DQ 1: Driver returns : Command Bad Buffer Address"},
    };
    for (auto [result, text] : cases) {
        SCOPED_TRACE(result);
        EXPECT_EXIT(
            {
                // The traces and the report go to the standard error here, where
                // the death test reads them.
                std::cout.rdbuf(std::cerr.rdbuf());
                inject(SATA_OP_READ, result);
                startWorker();
                TestRequest& t = request(DQ_READ_SGL, 64, 8, tick64Get());
                queue_->PushToQNoWait(1, &t.r);
                awaitDone(1);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), text);
    }
    if (!child) {
        unsetenv(kChildVariable);
        if (savedTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmp.c_str(), 1);
        testsupport::removeTree(box);
    }
}

} // namespace
