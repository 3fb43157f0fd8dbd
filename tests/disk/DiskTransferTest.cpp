// The disk manager's transfers: windows to scatter-gather lists, the blocking,
// queued, parallel and fastest-copy paths, injected errors, and the flushes.
#include "disk/DiskManagerTestSupport.h"

#include "pack/J2Manager.h"
#include "support/ConsoleText.h"
#include "util/IOTracker.h"

using namespace dmtest;

namespace {

// Twenty seconds of real time at the fixture's clock speed.
constexpr int kWait = 60 * 20 * 100;

// The tests run against three loaded disks of 16 MiB in slots 0, 2 and 4. Slots 1 and 3 stay empty
// and serve as the absent disks, and slot 5 is the first number refused as out of range. Faults
// come in by two routes: console commands, which fail a transfer inside the manager so that no
// command reaches the drive, and addFault, which makes the simulated drive itself answer badly or
// late.
class DiskTransferTest : public DiskManagerFixture
{
protected:
    void SetUp() override
    {
        DiskManagerFixture::SetUp();
        load({{0, 16 * MiB}, {2, 16 * MiB}, {4, 16 * MiB}});
    }

    // gtest runs this even when a failed ASSERT left the test early, so a point armed by such a
    // test does not stay armed for the next one.
    void TearDown() override
    {
        disarmAll();
        DiskManagerFixture::TearDown();
    }

    // Switches off every combination of the groups below and a slot, for example "apiError dm
    // disable ReadData.RT.4". The answers are ignored, so callers need not know which points were
    // armed. A test that arms a point of a new group needs that group added here.
    static void disarmAll()
    {
        for (const char* group : {"WriteData.", "ReadData.", "WriteData.FT.", "ReadData.FT.", "WriteData.RT.",
                                  "ReadData.RT.", "Flush.Error."})
            for (int slot = 0; slot < DiskManager::NumSlots; ++slot)
                testsupport::runConsoleLine(std::string("apiError dm disable ") + group + std::to_string(slot));
    }

    // Writes the window at lba of the slot through the data write.
    void put(uint16_t slot, DataWindow& w, uint64_t lba)
    {
        // ASSERT in a helper returns from the helper only. The test body goes on after a failed
        // write, and its own checks then fail too.
        ASSERT_EQ(dm->WriteData(slot, w, lba, 0u), StatusCode::Success);
    }

    // A queue request with a list from the pool and completion on sem.
    static __DiskQReqStruct queued(SEM_ID sem)
    {
        // The braces zero the fields that are not set below. The list and the semaphore stay the
        // caller's: the list is deleted through r.buffer, and only once no queued transfer can
        // still use it.
        __DiskQReqStruct r{};
        r.buffer = new DiskSGL;
        r.sharedSemaphore = sem;
        return r;
    }

    // Plain tracker for the reads, with no flag or injected error set. Tests that need those build
    // a tracker of their own.
    IOTracker iot{IOTracker::READ_ONLY};
};

TEST_F(DiskTransferTest, WindowWriteAndReadRoundTrip)
{
    // Four segments of 4096 bytes make 16384 bytes, which is 32 sectors of 512. That is the count
    // read back from the disk below.
    auto out = window(4, 4096, 7);
    put(2, *out, 1000);
    EXPECT_EQ(onDisk(2, 1000, 32), bytes(*out));
    auto in = window(4, 4096);
    // Only the difference is checked, so reads timed before this point do not matter.
    const auto readsBefore = dm->GetTiming(DiskManager::ReadDataTiming).count;
    ASSERT_EQ(dm->ReadData(2, *in, 1000, iot), StatusCode::Success);
    EXPECT_EQ(bytes(*in), bytes(*out));
    EXPECT_EQ(dm->GetTiming(DiskManager::ReadDataTiming).count, readsBefore + 1);
}

TEST_F(DiskTransferTest, FlatBufferWriteAndRead)
{
    // The overloads without a window take a bare pointer and a sector count, so the memory has to
    // be a low buffer that the driver can reach.
    satatest::LowBuffer out(8 * kSector), in(8 * kSector);
    for (size_t i = 0; i < out.size(); ++i)
        out.data()[i] = uint8_t(i * 13);
    ASSERT_EQ(dm->WriteData(0, out.data(), 50, 8), StatusCode::Success);
    ASSERT_EQ(dm->ReadData(0, in.data(), 50, 8), StatusCode::Success);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), out.size()), 0);
    // A count of zero is an error here, not a transfer that trivially succeeds.
    EXPECT_EQ(dm->ReadData(0, in.data(), 50, 0), StatusCode::BadIOLength);
    EXPECT_EQ(dm->WriteData(0, out.data(), 50, 0), StatusCode::BadIOLength);
}

// One command takes at most 320 segments. The blocking calls cut a longer window into several
// commands, while the queued calls have a single request with a single list and must refuse it.
TEST_F(DiskTransferTest, WindowOfMoreThan320SegmentsIsSplitOnlyWhenBlocking)
{
    // The write goes through the blocking path too, so it also has to cope with 321 segments. Its
    // commands are then cleared from the log, which leaves just those of the read.
    auto out = window(321, kSector, 3);
    put(4, *out, 5000);
    clearLogs();

    auto in = window(321, kSector);
    ASSERT_EQ(dm->ReadData(4, *in, 5000, iot), StatusCode::Success);
    const std::vector<SataOpRecord> log = transfers(4);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].lba, 5000u);
    EXPECT_EQ(log[0].count, 320u);
    // Each segment is one sector, so the second command starts at 5000 + 320 = 5320 and carries
    // the one sector left over.
    EXPECT_EQ(log[1].lba, 5320u);
    EXPECT_EQ(log[1].count, 1u);
    EXPECT_EQ(bytes(*in), bytes(*out));

    clearLogs();
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct r = queued(sem);
    EXPECT_EQ(dm->ReadDataNoWait(4, *in, 5000, &r), StatusCode::DM_SGLTooLong);
    EXPECT_EQ(dm->WriteDataNoWait(4, *in, 5000, &r), StatusCode::DM_SGLTooLong);
    EXPECT_TRUE(transfers(4).empty());
    // A refused request never completes, so a caller that waited on the semaphore after this error
    // would wait in vain. The list was not taken over either and is deleted below.
    EXPECT_EQ(semTake(sem, NO_WAIT), ERROR) << "nothing was queued";
    delete static_cast<DiskSGL*>(r.buffer);
    semDelete(sem);
}

TEST_F(DiskTransferTest, SegmentsThatAreNotWholeSectorsAreRefused)
{
    // Two panes of 700 and 324 bytes: 1024 bytes, but neither a whole sector.
    DataStore* a = new DataStore(1, 4096);
    DataWindow w(*a, 0, 700);
    w.add(*a, 1000, 324);
    // Gives up the test's own reference. From here on the store lives only as long as the window's
    // panes hold it.
    a->DecRef();
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct r = queued(sem);
    EXPECT_EQ(dm->ReadData(0, w, 0, iot), StatusCode::BadIOLength);
    EXPECT_EQ(dm->WriteData(0, w, 0, 0u), StatusCode::BadIOLength);
    EXPECT_EQ(dm->ReadDataNoWait(0, w, 0, &r), StatusCode::BadIOLength);
    EXPECT_EQ(dm->WriteDataNoWait(0, w, 0, &r), StatusCode::BadIOLength);
    // The length is checked before anything is sent: no part of the window reaches the drive, not
    // even its first segment.
    EXPECT_TRUE(transfers(0).empty());
    delete static_cast<DiskSGL*>(r.buffer);
    semDelete(sem);

    // A window without panes has no odd segment to object to, yet it gets the same answer as one
    // with a bad length.
    DataWindow empty;
    EXPECT_EQ(dm->ReadData(0, empty, 0, iot), StatusCode::BadIOLength);
    EXPECT_EQ(dm->WriteData(0, empty, 0, 0u), StatusCode::BadIOLength);
}

TEST_F(DiskTransferTest, OutOfRangeSlotsAreRefusedBeforeAnyInjectionPoint)
{
    // Point 10 is what slot 5's read point would be without the check first.
    ASSERT_EQ(testsupport::runConsoleLine("apiError dm enable WriteData.FT.0"), 0);
    auto w = window(1, kSector);
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct r = queued(sem);
    // The data read of slot 5 goes first because its index is the one that would land on the armed
    // point.
    EXPECT_EQ(dm->ReadData(5, *w, 0, iot), StatusCode::InternalError);
    EXPECT_EQ(dm->ReadDataNoWait(5, *w, 0, &r), StatusCode::InternalError);
    EXPECT_EQ(dm->WriteData(9, *w, 0, 0u), StatusCode::InternalError);
    EXPECT_EQ(dm->WriteDataNoWait(9, *w, 0, &r), StatusCode::InternalError);
    // This overload with a tracker is the metadata write, a separate entry that needs its own
    // range check.
    EXPECT_EQ(dm->WriteData(5, *w, 0, iot, 0u), StatusCode::InternalError);
    // Slot 0 is valid, so this write gets as far as the injection point. Its timeout shows that
    // the point was really armed during the refusals above.
    EXPECT_EQ(dm->WriteData(0, *w, 0, 0u), StatusCode::DM_DeviceTimeout) << "the point was still armed";
    delete static_cast<DiskSGL*>(r.buffer);
    semDelete(sem);
}

// One row of the table: the point to arm, then the transfer to try and the status it should give.
// The slot is that of the transfer and may differ from the one in the point's name.
struct InjectionCase
{
    const char* point;
    bool write;
    uint16_t slot;
    StatusCode expected;
};

TEST_F(DiskTransferTest, InjectionPointsFailOnlyTheirSlotAndPath)
{
    // The first three rows arm the same point and vary the transfer: the read of slot 2 fails,
    // while a read of slot 0 and a write to slot 2 pass. The later rows cover the other kinds of
    // failure and their status codes.
    const InjectionCase cases[] = {
        {"ReadData.2", false, 2, StatusCode::DM_MediaError},
        {"ReadData.2", false, 0, StatusCode::Success},
        {"ReadData.2", true, 2, StatusCode::Success},
        {"WriteData.FT.0", true, 0, StatusCode::DM_DeviceTimeout},
        {"WriteData.FT.0", true, 4, StatusCode::Success},
        {"ReadData.RT.4", false, 4, StatusCode::DM_RecoveredTimeout},
    };
    for (const InjectionCase& c : cases) {
        ASSERT_EQ(testsupport::runConsoleLine(std::string("apiError dm enable ") + c.point), 0);
        // Reports and logs are cleared for each row, so what the checks find belongs to that row
        // alone.
        ErrorPolicy::GetInstance()->ClearPendingErrors();
        clearLogs();
        auto w = window(2, kSector);
        const StatusCode rc = c.write ? dm->WriteData(c.slot, *w, 10, 0u) : dm->ReadData(c.slot, *w, 10, iot);
        EXPECT_EQ(rc, c.expected) << c.point << " slot " << c.slot;
        // Compares two truths: the log is empty exactly when the call failed. A successful row
        // must therefore show a command, and a failed one must show none.
        EXPECT_EQ(transfers(c.slot).empty(), rc != StatusCode::Success) << "an injected failure reaches no drive";
        EXPECT_TRUE(reports().empty()) << "an injected failure is not reported";
        // Without this the point of one row would still be armed in the next, where it could fail
        // a transfer that should pass.
        disarmAll();
    }
}

// Unlike the apiError points, this error leaves a HARD_READ report, as a real media error would.
// It waits for the named slot, strikes once and is then gone.
TEST_F(DiskTransferTest, InjectErrorFailsTheNextReadOnceWithOneHardReadReport)
{
    auto out = window(2, kSector, 9);
    put(2, *out, 300);
    std::string text;
    ASSERT_EQ(testsupport::runConsoleLine("injectError 2 read", &text), 0);
    EXPECT_EQ(testsupport::lines(text), (std::vector<std::string>{"Got Disk 2", "Current disk count = 0",
                                                                  "Injecting READ error into disk 2"}));

    auto in = window(2, kSector);
    // Comes before the read of slot 2 to show that a transfer on another slot does not use up the
    // pending error.
    EXPECT_EQ(dm->ReadData(0, *in, 300, iot), StatusCode::Success) << "another slot reads as usual";
    ErrorPolicy::GetInstance()->ClearPendingErrors();
    clearLogs();
    EXPECT_EQ(dm->ReadData(2, *in, 300, iot), StatusCode::DM_MediaError);
    const auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, ErrorPolicy::HARD_READ);
    EXPECT_EQ(r[0].slot, 2u);
    EXPECT_EQ(r[0].LBA, 300u);
    EXPECT_TRUE(transfers(2).empty());

    // The same read now reaches the disk and returns the data written at the start. The report
    // count staying at one shows that the success adds nothing.
    EXPECT_EQ(dm->ReadData(2, *in, 300, iot), StatusCode::Success);
    EXPECT_EQ(bytes(*in), bytes(*out));
    EXPECT_EQ(reports().size(), 1u);
}

// The write side differs from the read side in one point: the failure is returned but not
// reported.
TEST_F(DiskTransferTest, InjectErrorFailsTheNextWriteOnceWithoutReport)
{
    ASSERT_EQ(testsupport::runConsoleLine("injectError 4 write"), 0);
    auto out = window(1, kSector, 1);
    EXPECT_EQ(dm->WriteData(4, *out, 8, 0u), StatusCode::DM_MediaError);
    EXPECT_TRUE(transfers(4).empty());
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(dm->WriteData(4, *out, 8, 0u), StatusCode::Success);
    EXPECT_EQ(onDisk(4, 8, 1), bytes(*out));
}

TEST_F(DiskTransferTest, InjectErrorRefusesBadArguments)
{
    // The slot comes first; the old order names no kind.
    for (const char* line : {"injectError", "injectError 1", "injectError 5 read", "injectError 65541 write",
                             "injectError 1 erase", "injectError read 1", "injectError 5 spill"}) {
        // The list mixes a missing kind, slots out of range, unknown kinds and swapped arguments.
        // 65541 is 65536 + 5, so it must be refused as a whole number too large for a slot.
        EXPECT_EQ(testsupport::runConsoleLine(line), -1) << line;
    }
    // A refused command must leave nothing pending, or some later transfer would fail for no
    // visible reason.
    EXPECT_FALSE(dm->OneShotReadErrorPending());
    EXPECT_FALSE(dm->OneShotWriteErrorPending());
}

// The drive did the write but needed a recovery. The caller sees plain success, and the recovery
// shows only in the report, whose length is in sectors: 3 for three one-sector segments.
TEST_F(DiskTransferTest, RecoveredWriteCountsAsSuccessWithOneSoftWriteReport)
{
    addFault(0, resultFault(SATA_OP_WRITE, SATA_CHANNEL_RECOVERED, 1));
    auto out = window(3, kSector, 5);
    EXPECT_EQ(dm->WriteData(0, *out, 64, 0u), StatusCode::Success);
    const auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, ErrorPolicy::SOFT_WRITE);
    EXPECT_EQ(r[0].status, StatusCode::DM_RecoveredChannel);
    EXPECT_EQ(r[0].length, 3u);
}

// Follows the write overload that takes a tracker. The tracker decides the path: the journal flag
// sends the write to J2Manager, an injected error fails it at once, and otherwise it goes to the
// drive. Read-only mode overrides the journal path.
TEST_F(DiskTransferTest, MetadataWritePathsByTrackerAndMode)
{
    auto out = window(1, kSector, 2);
    IOTracker journalled(IOTracker::RW);
    // The flag is added to those already set. The cast is there because the OR of two small
    // integers is an int.
    journalled.setFlags(uint8_t(journalled.getFlags() | IOTracker::IOT_JOURNAL));
    const uint32_t j2 = J2Manager::GetInstance()->writeDataCalls();
    EXPECT_EQ(dm->WriteData(0, *out, 0, journalled, 0u), StatusCode::DiskNotPresent) << "no journalette bound";
    // The call count rises although the write failed, which proves that the journal was asked and
    // that the error came from there.
    EXPECT_EQ(J2Manager::GetInstance()->writeDataCalls(), j2 + 1);

    IOTracker injected(IOTracker::RW);
    injected.setInjectError();
    // The tracker's error is MediaError, not the DM_MediaError that a failing drive gives further
    // down, so the two can be told apart. It applies to reads and writes alike.
    EXPECT_EQ(dm->WriteData(0, *out, 0, injected, 0u), StatusCode::MediaError);
    EXPECT_EQ(dm->ReadData(0, *out, 0, injected), StatusCode::MediaError);
    EXPECT_TRUE(transfers(0).empty());

    // A drive failure of the plain write is mapped and reported.
    addFault(0, resultFault(SATA_OP_WRITE, SATA_MEDIA_ERROR, 1));
    IOTracker plain(IOTracker::RW);
    EXPECT_EQ(dm->WriteData(0, *out, 0, plain, 0u), StatusCode::DM_MediaError);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].type, ErrorPolicy::HARD_WRITE);

    SystemManager::GetInstance()->diskReadOnly = true;
    clearLogs();
    // The write that failed above with DiskNotPresent now succeeds, because read-only mode drops
    // it before the journal is asked.
    EXPECT_EQ(dm->WriteData(0, *out, 0, journalled, 0u), StatusCode::Success);
    EXPECT_EQ(J2Manager::GetInstance()->writeDataCalls(), j2 + 1) << "nothing journalled in read-only mode";
    _IORequest req{0, 0, 0, 0, 0, out.get(), StatusCode::Success};
    EXPECT_EQ(dm->ParallelDiskWrite(&req, 1), StatusCode::Success);
    EXPECT_TRUE(transfers(0).empty()) << "nothing written in read-only mode";
}

// A queued transfer answers twice: the call says whether the request was accepted, and the
// request's status, valid once the semaphore is given, says how the transfer went.
TEST_F(DiskTransferTest, NoWaitTransfersQueueAndCompleteThroughTheRequest)
{
    auto out = window(2, 4096, 4);
    auto in = window(2, 4096);
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct w = queued(sem);
    ASSERT_EQ(dm->WriteDataNoWait(2, *out, 40, &w), StatusCode::Success);
    ASSERT_EQ(semTake(sem, kWait), OK);
    EXPECT_EQ(w.status, StatusCode::Success);
    __DiskQReqStruct r = queued(sem);
    ASSERT_EQ(dm->ReadDataNoWait(2, *in, 40, &r), StatusCode::Success);
    ASSERT_EQ(semTake(sem, kWait), OK);
    EXPECT_EQ(r.status, StatusCode::Success);
    EXPECT_EQ(bytes(*in), bytes(*out));

    // A drive failure travels in the request, not in the enqueue's answer.
    addFault(2, resultFault(SATA_OP_READ, SATA_MEDIA_ERROR, 1));
    // The request and its list are used again, which is allowed only because the previous transfer
    // has completed.
    EXPECT_EQ(dm->ReadDataNoWait(2, *in, 40, &r), StatusCode::Success);
    ASSERT_EQ(semTake(sem, kWait), OK);
    EXPECT_EQ(r.status, StatusCode::DM_MediaError);
    EXPECT_TRUE(reports().empty()) << "the queued paths report nothing themselves";

    // Refusals come back directly from the call, so there is no semaphore to take for this one or
    // for the two below.
    EXPECT_EQ(dm->ReadDataNoWait(1, *in, 40, &r), StatusCode::DiskNotPresent) << "no disk in slot 1";
    __DiskQReqStruct bare{};
    // A request with neither list nor semaphore is rejected, since the transfer could be neither
    // described nor announced.
    EXPECT_EQ(dm->ReadDataNoWait(2, *in, 40, &bare), StatusCode::InternalError);
    EXPECT_EQ(dm->WriteDataNoWait(2, *in, 40, &bare), StatusCode::InternalError);
    delete static_cast<DiskSGL*>(w.buffer);
    delete static_cast<DiskSGL*>(r.buffer);
    semDelete(sem);
}

TEST_F(DiskTransferTest, ParallelTransfersReachEveryReadyDisk)
{
    const uint16_t slots[3] = {0, 2, 4};
    std::unique_ptr<DataWindow> out[3], in[3];
    _IORequest writes[3], reads[3];
    for (int i = 0; i < 3; ++i) {
        // The seeds are 0, 20 and 40, so the data of one disk cannot pass for that of another in
        // the comparisons below.
        out[i] = window(8, 4096, uint8_t(20 * i));
        in[i] = window(8, 4096);
        // The second field is the slot and the fifth the start sector. The last must start as
        // Success, because a request that already carries an error is skipped.
        writes[i] = {uint16_t(i), slots[i], 0, 0, 200, out[i].get(), StatusCode::Success};
        reads[i] = {uint16_t(i), slots[i], 0, 0, 200, in[i].get(), StatusCode::Success};
    }
    ASSERT_EQ(dm->ParallelDiskWrite(writes, 3), StatusCode::Success);
    ASSERT_EQ(dm->ParallelDiskRead(reads, 3), StatusCode::Success);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i].status, StatusCode::Success);
        EXPECT_EQ(bytes(*in[i]), bytes(*out[i])) << i;
        // Eight segments of 4096 bytes are 64 sectors. Looking at each disk directly rules out a
        // write and a read that went to the same wrong place.
        EXPECT_EQ(onDisk(slots[i], 200, 64), bytes(*out[i])) << i;
    }
    // Three reads issued together count as one timed operation.
    EXPECT_EQ(dm->GetTiming(DiskManager::ParallelReadTiming).count, 1u);
}

// One call meets four different fates, and each request keeps its own status. The return value is
// a summary, so a caller must look at the requests to learn which of them failed.
TEST_F(DiskTransferTest, ParallelReadOutcomesPerRequest)
{
    auto a = window(1, kSector), b = window(1, kSector), c = window(1, kSector), d = window(1, kSector);
    addFault(4, resultFault(SATA_OP_READ, SATA_MEDIA_ERROR, 1));
    _IORequest req[4] = {
        {0, 0, 0, 0, 1, a.get(), StatusCode::Success},
        {1, 1, 0, 0, 1, b.get(), StatusCode::Success},      // no disk
        {2, 4, 0, 0, 1, c.get(), StatusCode::Success},      // media error
        {3, 2, 0, 0, 1, d.get(), StatusCode::ReadError},    // already failed
    };
    // Request 1 fails with DiskNotPresent and request 2 with a media error. The call returns the
    // latter.
    EXPECT_EQ(dm->ParallelDiskRead(req, 4), StatusCode::DM_MediaError) << "the mapped error comes last";
    EXPECT_EQ(req[0].status, StatusCode::Success);
    EXPECT_EQ(req[1].status, StatusCode::DiskNotPresent);
    EXPECT_EQ(req[2].status, StatusCode::DM_MediaError);
    EXPECT_EQ(req[3].status, StatusCode::ReadError);
    EXPECT_TRUE(transfers(2).empty()) << "the failed request is skipped";
    const auto r = reports();
    // Only the drive's own failure is reported. The missing disk and the request that had failed
    // before leave no report.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, ErrorPolicy::HARD_READ);
    EXPECT_EQ(r[0].slot, 4u);
}

TEST_F(DiskTransferTest, ParallelEdgeCounts)
{
    auto a = window(1, kSector);
    // Six entries, so that the refused count of 6 still describes a real array.
    _IORequest req[6];
    for (_IORequest& r : req)
        r = {0, 0, 0, 0, 0, a.get(), StatusCode::ReadError};
    EXPECT_EQ(dm->ParallelDiskRead(req, 0), StatusCode::InternalError);
    EXPECT_EQ(dm->ParallelDiskRead(req, 6), StatusCode::InternalError);
    // A count of 5 is accepted where 6 is not, but with nothing left to do the answer is
    // NotExecuted rather than Success.
    EXPECT_EQ(dm->ParallelDiskRead(req, 5), StatusCode::NotExecuted) << "every request had already failed";
    EXPECT_TRUE(transfers(0).empty());
}

TEST_F(DiskTransferTest, ParallelReadAfterInjectErrorFailsThatSlotOnce)
{
    ASSERT_EQ(testsupport::runConsoleLine("injectError 2 read"), 0);
    auto a = window(1, kSector), b = window(1, kSector);
    _IORequest req[2] = {{0, 0, 0, 0, 1, a.get(), StatusCode::Success}, {1, 2, 0, 0, 1, b.get(), StatusCode::Success}};
    EXPECT_EQ(dm->ParallelDiskRead(req, 2), StatusCode::DM_MediaError);
    EXPECT_EQ(req[0].status, StatusCode::Success);
    EXPECT_EQ(req[1].status, StatusCode::DM_MediaError);
    EXPECT_FALSE(dm->OneShotReadErrorPending());
    // The status has to be set back by hand. Left at the error, the request would be skipped as
    // already failed and the retry would prove nothing.
    req[1].status = StatusCode::Success;
    EXPECT_EQ(dm->ParallelDiskRead(req, 2), StatusCode::Success);
}

TEST_F(DiskTransferTest, FastestReadTakesTheCopyWithTheShortestQueue)
{
    auto out = window(1, kSector, 6);
    // All three disks get the same sector, as copies would. The log is cleared afterwards because
    // these writes count as transfers too.
    for (uint16_t slot : {0, 2, 4})
        put(slot, *out, 77);
    clearLogs();

    // Slot 0's drive holds its commands: one in the drive and two waiting.
    SataFault delay;
    delay.kind = SataFault::Delay;
    delay.op = SATA_OP_READ;
    delay.delayMs = 300;
    // No range is set, so the next three reads of slot 0 are each held for 300 ms, one for each
    // request queued below.
    delay.remaining = 3;
    addFault(0, delay);
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    std::unique_ptr<DataWindow> held[3];
    __DiskQReqStruct r[3];
    for (int i = 0; i < 3; ++i) {
        held[i] = window(1, kSector);
        r[i] = queued(sem);
        ASSERT_EQ(dm->ReadDataNoWait(0, *held[i], 0, &r[i]), StatusCode::Success);
    }
    // Until the worker has taken the first; the drive holds it for 300 ms, so a
    // loaded machine may take its time to get there.
    for (int i = 0; i < 10000 && dm->GetDiskObject(0)->GetDiskQueueDepth() != 2; ++i)
        taskDelay(1);
    // Three requests less the one in the drive leaves a depth of 2, against 0 for slots 2 and 4.
    // If this did not hold, the choice below would not be tested.
    ASSERT_EQ(dm->GetDiskObject(0)->GetDiskQueueDepth(), 2);

    auto c0 = window(1, kSector), c1 = window(1, kSector), c2 = window(1, kSector);
    _IORequest copies[3] = {{0, 0, 0, 0, 77, c0.get(), StatusCode::Success},
                            {1, 2, 0, 0, 77, c1.get(), StatusCode::Success},
                            {2, 4, 0, 0, 77, c2.get(), StatusCode::Success}};
    // Slot 0 loses with its queue of 2, and slots 2 and 4 tie at 0, so the copy in slot 2 is read.
    // Only that copy's window is filled, which is why c1 alone is compared.
    EXPECT_EQ(dm->FastestDiskRead(copies, 3, iot), StatusCode::Success);
    EXPECT_EQ(bytes(*c1), bytes(*out));
    EXPECT_EQ(transfers(2).size(), 1u);
    EXPECT_TRUE(transfers(4).empty()) << "ties keep the earlier copy";

    for (int i = 0; i < 3; ++i) {
        // Each completion is awaited before the lists are freed, as the requests still in the
        // queue point to them.
        ASSERT_EQ(semTake(sem, kWait), OK);
        delete static_cast<DiskSGL*>(r[i].buffer);
    }
    semDelete(sem);
}

TEST_F(DiskTransferTest, FastestReadWithoutAReadyCopy)
{
    auto a = window(1, kSector), b = window(1, kSector);
    _IORequest absent[2] = {{0, 1, 0, 0, 0, a.get(), StatusCode::Success}, {1, 3, 0, 0, 0, b.get(), StatusCode::Success}};
    // With no disk behind either copy, the call fails and also marks each request, so the caller
    // can see that both were tried.
    EXPECT_EQ(dm->FastestDiskRead(absent, 2, iot), StatusCode::DiskNotPresent);
    EXPECT_EQ(absent[0].status, StatusCode::DiskNotPresent);
    EXPECT_EQ(absent[1].status, StatusCode::DiskNotPresent);

    _IORequest failed[2] = {{0, 0, 0, 0, 0, a.get(), StatusCode::ReadError}, {1, 2, 0, 0, 0, b.get(), StatusCode::ReadError}};
    // Success here does not mean that data was read. Both requests came in as failed and no
    // command was sent, so a caller has to look at their statuses as well.
    EXPECT_EQ(dm->FastestDiskRead(failed, 2, iot), StatusCode::Success) << "the caller supplies the failure";
    EXPECT_EQ(dm->FastestDiskRead(failed, 0, iot), StatusCode::InternalError);
    EXPECT_TRUE(transfers(0).empty());
    EXPECT_TRUE(transfers(2).empty());
}

TEST_F(DiskTransferTest, FlushesOfOneAndOfAllDrives)
{
    EXPECT_EQ(dm->Flush(2), StatusCode::Success);
    EXPECT_EQ(countOps(2, SATA_OP_FLUSH), 1u);

    ASSERT_EQ(testsupport::runConsoleLine("apiError dm enable Flush.Error.2"), 0);
    // The injected error stops the flush before the drive, so the count stays at the one flush
    // sent above.
    EXPECT_EQ(dm->Flush(2), StatusCode::DiskError);
    EXPECT_EQ(countOps(2, SATA_OP_FLUSH), 1u);

    // Written drives are flushed once; a second flush finds nothing new.
    auto out = window(1, kSector);
    put(0, *out, 0);
    put(4, *out, 0);
    // Lets a tick pass, so that the writes and the flush do not fall in the same one.
    taskDelay(1);
    clearLogs();
    EXPECT_EQ(dm->FlushAllDrives(), StatusCode::Success);
    EXPECT_EQ(countOps(0, SATA_OP_FLUSH), 1u);
    EXPECT_EQ(countOps(4, SATA_OP_FLUSH), 1u);
    taskDelay(1);
    EXPECT_EQ(dm->FlushAllDrives(), StatusCode::Success);
    // The log was not cleared in between, so a count still at 1 means that the second call sent
    // nothing.
    EXPECT_EQ(countOps(0, SATA_OP_FLUSH), 1u);
    EXPECT_EQ(countOps(4, SATA_OP_FLUSH), 1u);
    // Both calls to FlushAllDrives are timed, even the one that found nothing to flush. The
    // single-drive flushes at the start are not part of this count.
    EXPECT_EQ(dm->GetTiming(DiskManager::FlushDriveCacheTiming).count, 2u);
}

TEST_F(DiskTransferTest, FlushFailureOfAllDrivesIsReportedNotReturned)
{
    auto out = window(1, kSector);
    put(0, *out, 0);
    taskDelay(1);
    addFault(0, resultFault(SATA_OP_FLUSH, SATA_ACCESS_TIMEOUT, 1));
    // Starts from a value that no flush here should leave behind. The drive's result arrives
    // through this pointer, since the return value stays Success even when a drive fails.
    StatusCode driveStatus = StatusCode::LastStatusCode;
    EXPECT_EQ(dm->FlushAllDrives(&driveStatus), StatusCode::Success);
    EXPECT_NE(driveStatus, StatusCode::Success);
    const auto r = reports();
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r.back().type, ErrorPolicy::FULL_TIMEOUT);
    EXPECT_EQ(r.back().slot, 0u);

    // The next flush of a written drive goes through, and says so.
    put(0, *out, 0);
    taskDelay(1);
    // The pointer is overwritten on success too, so the failure left from the first call does not
    // linger.
    EXPECT_EQ(dm->FlushAllDrives(&driveStatus), StatusCode::Success);
    EXPECT_EQ(driveStatus, StatusCode::Success);
}

// A failed flush must leave the drive marked as still needing one. Otherwise the next call would
// skip it and written data could stay in the cache unnoticed.
TEST_F(DiskTransferTest, AFailedFlushIsNotTakenForOneThatSucceeded)
{
    auto out = window(1, kSector);
    put(0, *out, 0);
    taskDelay(1);
    addFault(0, resultFault(SATA_OP_FLUSH, SATA_ACCESS_TIMEOUT, 1));
    StatusCode driveStatus = StatusCode::LastStatusCode;
    EXPECT_EQ(dm->FlushAllDrives(&driveStatus), StatusCode::Success);
    ASSERT_NE(driveStatus, StatusCode::Success);

    // Nothing written since, yet the drive's cache was never flushed.
    taskDelay(1);
    clearLogs();
    EXPECT_EQ(dm->FlushAllDrives(&driveStatus), StatusCode::Success);
    EXPECT_EQ(driveStatus, StatusCode::Success);
    // Exactly one flush since the log was cleared shows that the retry really went to the drive
    // and was not answered from memory.
    EXPECT_EQ(countOps(0, SATA_OP_FLUSH), 1u);
}

// The second caller must not be told that the cache is flushed while the first flush is still
// running, as it might then rely on data that has not reached the disk.
TEST_F(DiskTransferTest, AFlushAskedForWhileAnotherIsInFlightWaitsForIt)
{
    auto out = window(1, kSector);
    put(0, *out, 0);
    taskDelay(1);
    SataFault delay;
    delay.kind = SataFault::Delay;
    delay.op = SATA_OP_FLUSH;
    // Holds the first flush in the drive long enough for the second request to arrive meanwhile.
    delay.delayMs = 300;
    delay.remaining = 1;
    addFault(0, delay);
    DiskObject* disk = dm->GetDiskObject(0);
    SEM_ID semA = semCCreate(SEM_Q_PRIORITY, 0);
    SEM_ID semB = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct a{};
    __DiskQReqStruct b{};
    ASSERT_EQ(disk->FlushWriteCacheSync(&a, semA), StatusCode::Success);
    taskDelay(1);
    // Two answers are valid. Success means that a second flush was queued and semB will be given;
    // DM_DiskAlreadyFlushed means that none was, so waiting on semB would only run into the
    // timeout.
    const StatusCode second = disk->FlushWriteCacheSync(&b, semB);
    if (second == StatusCode::Success) {
        ASSERT_EQ(semTake(semB, kWait), OK);
        EXPECT_EQ(b.status, StatusCode::Success);
    } else {
        EXPECT_EQ(second, StatusCode::DM_DiskAlreadyFlushed);
    }
    // Either way the first flush is over by the time the second answers.
    const bool firstOver = semTake(semA, NO_WAIT) == OK;
    EXPECT_TRUE(firstOver) << "answered before the flush in flight ended";
    // Even when the check has failed, the first flush has to end before this function does,
    // because its request lives on this stack and its semaphore is deleted below.
    if (!firstOver)
        semTake(semA, kWait);
    EXPECT_EQ(a.status, StatusCode::Success);
    semDelete(semA);
    semDelete(semB);
}

// This test writes nothing itself, yet each loaded disk gets a flush, so the bypass does not
// depend on a write having come before. After the unload the same call must send none.
TEST_F(DiskTransferTest, BypassFlushReachesEveryDiskWhileLoaded)
{
    dm->FlushAllDisksBypassQueue();
    for (unsigned slot : {0u, 2u, 4u})
        EXPECT_EQ(countOps(slot, SATA_OP_FLUSH), 1u) << slot;
    ASSERT_EQ(dm->UnloadDiskPack(), StatusCode::Success);
    // Clears the flushes of the first call and any that the unload caused, so the zero counts
    // speak for the second call alone.
    clearLogs();
    dm->FlushAllDisksBypassQueue();
    for (unsigned slot : {0u, 2u, 4u})
        EXPECT_EQ(countOps(slot, SATA_OP_FLUSH), 0u) << slot;
}

} // namespace
