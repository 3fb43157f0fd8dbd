// One slot's disk object: sector tests, flush bookkeeping, identity checks and
// the bring-up steps that make a slot bad; and a queue whose worker never ran.
#include "disk/DiskManagerTestSupport.h"

#include "disk/DiskPowerMgr.h"

using namespace dmtest;

namespace {

class DiskObjectTest : public DiskManagerFixture
{
protected:
    void SetUp() override
    {
        DiskManagerFixture::SetUp();
        // Base set-up comes first: it readies the manager that load() uses. The 16 MiB image holds
        // 32768 sectors of 512 bytes, and load() leaves the drive logs empty.
        load({{0, 16 * MiB}});
        disk = dm->GetDiskObject(0);
    }

    void TearDown() override
    {
        // The power manager is one object for the whole process, so a state set by a test would
        // otherwise carry over into the next.
        DiskPowerManager::GetInstance()->SetState(DiskPowerManager::FullPower);
        DiskManagerFixture::TearDown();
    }

    // Borrowed from the manager and fetched anew after each load; the tests never delete it.
    DiskObject* disk = nullptr;
};

struct PieceCase
{
    uint32_t sectors;
    // Sector count of each expected read, in order; together they add up to `sectors`.
    std::vector<uint32_t> reads;
};

TEST_F(DiskObjectTest, SectorTestReadsInPiecesOfEight)
{
    // 20 sectors from LBA 100 give reads at 100, 108 and 116, of 8, 8 and 4 sectors.
    const PieceCase cases[] = {{20, {8, 8, 4}}, {16, {8, 8}}, {3, {3}}, {8, {8}}};
    for (const PieceCase& c : cases) {
        clearLogs();
        EXPECT_TRUE(disk->ReadWriteSectorTest(100, c.sectors)) << c.sectors;
        const std::vector<SataOpRecord> log = transfers(0);
        // Fatal on a mismatch, because the loop below indexes c.reads by the log's length.
        ASSERT_EQ(log.size(), c.reads.size()) << c.sectors;
        uint64_t lba = 100;
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].op, uint32_t(SATA_OP_READ));
            EXPECT_EQ(log[i].lba, lba);
            EXPECT_EQ(log[i].count, c.reads[i]);
            lba += c.reads[i];
        }
    }
}

TEST_F(DiskObjectTest, SectorTestStopsAtTheFirstFailedPiece)
{
    // The fault fires once, so a retry or a second piece would succeed and show up as another
    // logged read.
    addFault(0, resultFault(SATA_OP_READ, SATA_MEDIA_ERROR, 1));
    EXPECT_FALSE(disk->ReadWriteSectorTest(0, 20));
    EXPECT_EQ(transfers(0).size(), 1u);
}

TEST_F(DiskObjectTest, FlushIsQueuedOnlyAfterSomethingWasWritten)
{
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    // 120000 ticks of the simulated clock, which the fixture runs at a hundredfold speed.
    const int wait = 60 * 20 * 100;
    __DiskQReqStruct r{};
    ASSERT_EQ(disk->FlushWriteCacheSync(&r, sem), StatusCode::Success) << "nothing known of this drive's cache";
    ASSERT_EQ(semTake(sem, wait), OK);
    taskDelay(1);
    EXPECT_EQ(disk->FlushWriteCacheSync(&r, sem), StatusCode::DM_DiskAlreadyFlushed);

    // A queued transfer, read or write, makes the next flush needed.
    auto w = window(1, kSector);
    __DiskQReqStruct io{};
    io.buffer = new DiskSGL;
    io.sharedSemaphore = sem;
    taskDelay(1);
    ASSERT_EQ(dm->ReadDataNoWait(0, *w, 0, &io), StatusCode::Success);
    ASSERT_EQ(semTake(sem, wait), OK);
    // Drops the first flush and the read from the log, so that the count below covers the second
    // flush alone.
    clearLogs();
    ASSERT_EQ(disk->FlushWriteCacheSync(&r, sem), StatusCode::Success);
    ASSERT_EQ(semTake(sem, wait), OK);
    EXPECT_EQ(r.status, StatusCode::Success);
    EXPECT_EQ(countOps(0, SATA_OP_FLUSH), 1u);
    // The semaphore has been taken by now, so the request is finished with its scatter list.
    delete static_cast<DiskSGL*>(io.buffer);
    semDelete(sem);
}

TEST_F(DiskObjectTest, IdentityCheckAgainstTheDrive)
{
    EXPECT_TRUE(disk->verifyDiskIdentifier());
    addFault(0, resultFault(SATA_OP_IDENTIFY, SATA_MEDIA_ERROR, 1));
    EXPECT_FALSE(disk->verifyDiskIdentifier());
}

TEST_F(DiskObjectTest, SmartStatusIsNotAskedOfSpunDownDrives)
{
    clearLogs();
    EXPECT_EQ(disk->GetSMARTStatus(), 0);
    // The status is 0 in either power state; only the operation count shows whether the drive was
    // asked.
    EXPECT_EQ(countOps(0, SATA_OP_SMART_STATUS), 1u);
    for (DiskPowerManager::DiskPMStateType s : {DiskPowerManager::Standby, DiskPowerManager::PoweredDown}) {
        DiskPowerManager::GetInstance()->SetState(s);
        clearLogs();
        EXPECT_EQ(disk->GetSMARTStatus(), 0);
        EXPECT_EQ(countOps(0, SATA_OP_SMART_STATUS), 0u);
    }
}

struct BringUpCase
{
    uint32_t op;
    bool initialised;   // the step failed after the object counted as initialised
};

TEST_F(DiskObjectTest, AFailedBringUpStepMakesTheSlotBad)
{
    const BringUpCase cases[] = {
        {SATA_OP_RESET, false},
        {SATA_OP_IDENTIFY, false},
        {SATA_OP_SMART_STATUS, false},
        {SATA_OP_SIZE, true},
    };
    std::string error;
    uint16_t slot = 1;   // a slot of its own for each case
    for (const BringUpCase& c : cases) {
        ASSERT_TRUE(SataDriver::instance().createDisk(slot, 16 * MiB, error)) << error;
        // This fault never runs out, so repeating the step cannot get past it.
        addFault(slot, resultFault(c.op, SATA_MEDIA_ERROR));
        EXPECT_EQ(dm->AddDisk(slot), StatusCode::DiskError) << c.op;
        EXPECT_EQ(dm->GetDiskObject(slot)->GetDiskState(), DiskObject::StateBad) << c.op;
        EXPECT_EQ(dm->GetDiskObject(slot)->IsInitialized(), c.initialised) << c.op;
        EXPECT_FALSE(dm->DriveIsReadyNoLock(slot));
        EXPECT_EQ(SystemPolicy::GetInstance()->DiskFailCalls(slot), 1u);
        ++slot;
    }
}

TEST(DiskQueueWithoutWorker, ShutdownReturnsAtOnceAndHandsBackWhatWaits)
{
    DiskQueue q;
    q.Initialize(1);
    q.DetachWorker();
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct r{};
    r.operation = DQ_FLUSH;
    // Starts as Success, so the time-out status checked at the end must have been written by the
    // shutdown.
    r.status = StatusCode::Success;
    r.partCount = 1;
    r.sharedSemaphore = sem;
    ASSERT_EQ(q.PushToQNoWait(0, &r), 1);
    q.Shutdown();
    // NO_WAIT proves that the request was signalled before Shutdown returned.
    EXPECT_EQ(semTake(sem, NO_WAIT), OK);
    EXPECT_EQ(r.status, StatusCode::DM_DeviceTimeoutFlush);
    semDelete(sem);
}

} // namespace
