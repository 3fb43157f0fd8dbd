// The disk manager's slots: pack load and unload, the membership queries, bad
// disks, hot add and removal, and the error funnel.
#include "disk/DiskManagerTestSupport.h"

#include "pack/J2Manager.h"

using namespace dmtest;

namespace {

// The drive pads its identity texts with blanks.
std::string trimmed(std::string s)
{
    // The test for empty comes first because back() needs at least one character; a text of blanks
    // alone ends up empty. Only trailing blanks go, those inside the text stay.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

TEST_F(DiskManagerFixture, LoadShowsTheImagesPresentAndReadyWithTheirSizesAndSerials)
{
    // The counter is compared as a difference, so calls made before this test do not matter.
    const uint32_t startSoft = J2Manager::GetInstance()->startSoftCalls();
    load({{0, 64 * MiB}, {2, 32 * MiB}});
    EXPECT_EQ(J2Manager::GetInstance()->startSoftCalls(), startSoft + 1);

    const std::map<uint16_t, const DiskIdentifier*> map = dm->GetDiskWWNMap();
    EXPECT_EQ(map.size(), 2u);
    // Runs past slot 4, the last one the disk manager serves, so the slots above it have to answer
    // false as well.
    for (uint16_t slot = 0; slot < 8; ++slot) {
        const bool inUse = slot == 0 || slot == 2;
        EXPECT_EQ(dm->DriveIsPresent(slot), inUse) << slot;
        EXPECT_EQ(dm->DriveIsReadyNoLock(slot), inUse) << slot;
        if (!inUse)
            continue;
        const SataSlotStatus s = SataDriver::instance().status(slot);
        EXPECT_EQ(dm->GetDriveCapacity(slot), s.bytes / kSector);
        const DiskIdentifier* id = dm->GetDiskWWN(slot);
        EXPECT_EQ(trimmed(id->GetSerialNumString()), s.identity.serial) << slot;
        EXPECT_EQ(trimmed(id->GetModelString()), s.identity.model) << slot;
        // Compares pointers, not contents: the map and GetDiskWWN must hand out the same identity
        // object.
        EXPECT_EQ(map.at(slot), id);
        EXPECT_EQ(dm->GetDiskObject(slot)->GetDiskState(), DiskObject::StateInService);
    }
    EXPECT_EQ(dm->GetNumberOfPhysicalDrives(), 2u);
    EXPECT_EQ(dm->GetReadyCount(), 2u);
    EXPECT_EQ(dm->GetNumberOfBadDrives(), 0u);
}

TEST_F(DiskManagerFixture, LoadOnlyOnceUntilUnloaded)
{
    withDisks({{1, 16 * MiB}});
    // An unload with nothing loaded is refused just like a second load, so callers have to keep
    // the two in strict turns.
    EXPECT_EQ(dm->UnloadDiskPack(), StatusCode::InitFailed);
    ASSERT_EQ(dm->LoadDiskPack(false), StatusCode::Success);
    EXPECT_EQ(dm->LoadDiskPack(false), StatusCode::InitFailed);
    EXPECT_TRUE(dm->DriveIsReadyNoLock(1)) << "the refused load changed nothing";

    ASSERT_EQ(dm->UnloadDiskPack(), StatusCode::Success);
    EXPECT_FALSE(dm->DriveIsPresent(1));
    EXPECT_FALSE(dm->DriveIsReadyNoLock(1));
    EXPECT_TRUE(dm->GetDiskWWNMap().empty());
    // The unload must release the disk's queue along with its identity, and the load that follows
    // has to bring the same slot up again.
    EXPECT_FALSE(dm->GetDiskObject(1)->HasQueue());

    ASSERT_EQ(dm->LoadDiskPack(false), StatusCode::Success);
    EXPECT_TRUE(dm->DriveIsReadyNoLock(1));
}

// No disks is a valid pack state: the load succeeds with nothing ready and still starts the
// journal manager once.
TEST_F(DiskManagerFixture, LoadWithoutDisksSucceedsEmpty)
{
    withDisks({});
    const uint32_t startSoft = J2Manager::GetInstance()->startSoftCalls();
    ASSERT_EQ(dm->LoadDiskPack(false), StatusCode::Success);
    EXPECT_EQ(dm->GetNumberOfPhysicalDrives(), 0u);
    EXPECT_EQ(dm->GetReadyCount(), 0u);
    EXPECT_TRUE(dm->GetDiskWWNMap().empty());
    EXPECT_EQ(J2Manager::GetInstance()->startSoftCalls(), startSoft + 1);
}

TEST_F(DiskManagerFixture, ASlotWhoseSizeQueryAlwaysFailsBecomesABadDisk)
{
    withDisks({{0, 16 * MiB}, {2, 16 * MiB}});
    // The fault is set before the load, so every size query of the bring-up meets it.
    addFault(2, resultFault(SATA_OP_SIZE, SATA_MEDIA_ERROR));
    ASSERT_EQ(dm->LoadDiskPack(false), StatusCode::Success) << "a bad slot does not fail the load";

    // A bad disk stays present, since it is physically there, but it is not ready and is left out
    // of the identity map. Code that walks the map therefore does not meet it.
    EXPECT_TRUE(dm->DriveIsPresent(2));
    EXPECT_FALSE(dm->DriveIsReadyNoLock(2));
    EXPECT_EQ(dm->GetDiskObject(2)->GetDiskState(), DiskObject::StateBad);
    EXPECT_EQ(dm->GetDiskWWNMap().count(2), 0u);
    // Once for the failed bring-up, once more for the disk test it then fails.
    EXPECT_EQ(SystemPolicy::GetInstance()->DiskFailCalls(2), 2u);
    EXPECT_EQ(dm->GetNumberOfBadDrives(), 1u);
    EXPECT_TRUE(dm->DriveIsReadyNoLock(0));
    EXPECT_EQ(SystemPolicy::GetInstance()->DiskFailCalls(0), 0u);

    // The bad slot keeps its state through the unload.
    ASSERT_EQ(dm->UnloadDiskPack(), StatusCode::Success);
    EXPECT_EQ(dm->GetDiskObject(2)->GetDiskState(), DiskObject::StateBad);
}

TEST_F(DiskManagerFixture, QualificationRestsOnTheFirstSectorTestAlone)
{
    const uint64_t sectors = 16 * MiB / kSector;
    struct Case
    {
        // A 16 MiB disk has 32768 sectors, so the faults lie at 16384 in the middle, at 32748 near
        // the end and at 0. Only the last one may keep the disk from becoming ready.
        uint64_t lba;   // where reads always fail
        bool ready;
    } cases[] = {{sectors / 2, true}, {sectors - 20, true}, {0, false}};
    // Each case takes a fresh slot, 1 to 3, because a disk marked bad keeps that state through an
    // unload and commands logged for a slot would add up.
    uint16_t slot = 1;
    for (const Case& c : cases) {
        withDisks({{slot, 16 * MiB}});
        SataFault f = resultFault(SATA_OP_READ, SATA_MEDIA_ERROR);
        // Confines the fault to the two sectors from f.lba on, so reads elsewhere on the disk
        // still succeed.
        f.hasRange = true;
        f.lba = c.lba;
        f.count = 2;
        addFault(slot, f);
        ASSERT_EQ(dm->LoadDiskPack(false), StatusCode::Success);
        EXPECT_EQ(dm->DriveIsReadyNoLock(slot), c.ready) << c.lba;
        // All three tests run on every attempt; a failed first one costs a
        // reset and a second attempt.
        EXPECT_EQ(transfers(slot).size(), c.ready ? 3u : 6u) << c.lba;
        EXPECT_EQ(dm->GetDiskObject(slot)->GetDiskState(), c.ready ? DiskObject::StateInService : DiskObject::StateBad);
        ASSERT_EQ(dm->UnloadDiskPack(), StatusCode::Success);
        ++slot;
    }
}

// A disk smaller than the bring-up's reads, at the load or hot-added: no
// command reaches past its end, the load goes on, and the pack refuses a disk
// too small for its records (posted, slot bad) instead of reading them.
TEST_F(DiskManagerFixture, TinyDisksAreNeverReadPastTheirEnd)
{
    struct Case
    {
        const char* name;
        uint64_t bytes;
        bool hotAdd;
        bool ready;
        bool packRefuses;
    };
    // The pack's size check shows on the hot-add path only: 1 KiB is ready after a load but
    // refused when hot-added. The single sector fails earlier, in the disk's own self test, so the
    // pack posts nothing about it. The last two rows sit one sector below the limit and exactly on
    // it.
    const Case cases[] = {
        {"one sector at the load", 512, false, false, false},
        {"1 KiB at the load", 1024, false, true, false},
        {"1 KiB hot-added", 1024, true, false, true},
        {"64 KiB hot-added", 64 * 1024, true, false, true},
        {"just below the smallest a pack uses", DiskPackManager::MinDiskSectors * kSector - kSector, true, false,
         true},
        {"the smallest a pack uses", DiskPackManager::MinDiskSectors * kSector, true, true, false},
    };
    const unsigned slot = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share slot 3, so the whole fixture is rebuilt for each; otherwise the state,
        // log and posted messages of the previous disk would carry over.
        TearDown();
        SetUp();
        if (c.hotAdd) {
            load({{0, 64 * MiB}});
            std::string error;
            // Created after the load, so the pack first learns of this disk through AddDisk.
            ASSERT_TRUE(SataDriver::instance().createDisk(slot, c.bytes, error)) << error;
            EXPECT_EQ(dm->AddDisk(slot), c.ready ? StatusCode::Success : StatusCode::DiskError);
        } else {
            withDisks({{0, 64 * MiB}, {slot, c.bytes}});
            ASSERT_EQ(dm->LoadDiskPack(false), StatusCode::Success);
        }
        EXPECT_EQ(dm->DriveIsReadyNoLock(slot), c.ready);
        EXPECT_TRUE(dm->DriveIsReadyNoLock(0));
        for (const SataOpRecord& r : SataDriver::instance().operationLog(slot)) {
            EXPECT_NE(r.result, uint32_t(SATA_BAD_LBA)) << "LBA " << r.lba << " count " << r.count;
            if (r.op == SATA_OP_READ || r.op == SATA_OP_WRITE) {
                // The end of the transfer may equal the disk's size but not pass it: with 1024
                // bytes, LBA 0 count 2 is allowed and LBA 1 count 2 is not.
                EXPECT_LE(r.lba + r.count, c.bytes / kSector) << "LBA " << r.lba << " count " << r.count;
            }
        }
        EXPECT_EQ(posted("is smaller than a pack can use"), c.packRefuses);
        // The text names one sector, so it can be expected for the 512-byte case only.
        EXPECT_EQ(posted("DM: disk in slot 3 (1 sectors) failed its self test"), c.bytes == 512);
        EXPECT_EQ(SystemPolicy::GetInstance()->DiskFailCalls(slot) != 0, !c.ready);
    }
}

TEST_F(DiskManagerFixture, HotAddAndRemoveOfADisk)
{
    load({{0, 16 * MiB}});
    std::string error;
    ASSERT_TRUE(SataDriver::instance().createDisk(3, 64 * MiB, error)) << error;
    // Taken after the load, so the check below counts one call for the add and one for the
    // removal.
    const uint32_t j2 = J2Manager::GetInstance()->hotPlugCalls();

    ASSERT_EQ(dm->AddDisk(3), StatusCode::Success);
    EXPECT_TRUE(dm->DriveIsPresent(3));
    EXPECT_TRUE(dm->DriveIsReadyNoLock(3));
    EXPECT_EQ(dm->GetReadyCount(), 2u);
    EXPECT_EQ(dm->GetDiskWWNMap().count(3), 1u);
    EXPECT_EQ(dm->GetDriveCapacity(3), 64 * MiB / kSector);

    // The drive is pulled before the manager is told, the order in which a real removal happens.
    ASSERT_TRUE(SataDriver::instance().pullDisk(3, error)) << error;
    ASSERT_EQ(dm->RemoveDisk(3), StatusCode::Success);
    EXPECT_FALSE(dm->DriveIsPresent(3));
    EXPECT_FALSE(dm->DriveIsReadyNoLock(3));
    EXPECT_EQ(dm->GetReadyCount(), 1u);
    // A removal returns the slot to untested, unlike an unload, which leaves a bad slot bad. That
    // is what lets a disk inserted later start afresh.
    EXPECT_EQ(dm->GetDiskObject(3)->GetDiskState(), DiskObject::StateNotTested);
    EXPECT_FALSE(dm->GetDiskObject(3)->HasQueue());
    EXPECT_EQ(J2Manager::GetInstance()->hotPlugCalls(), j2 + 2);
    // Read before the second insertion, which would add a third entry.
    const auto history = DiskPackManager::GetInstance()->hotPlugHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0], std::make_pair(uint16_t(3), DiskPackManager::ADD));
    EXPECT_EQ(history[1], std::make_pair(uint16_t(3), DiskPackManager::REMOVE));

    // The slot comes back into service when a disk is inserted again.
    ASSERT_TRUE(SataDriver::instance().insertDisk(3, error)) << error;
    ASSERT_EQ(dm->AddDisk(3), StatusCode::Success);
    EXPECT_TRUE(dm->DriveIsReadyNoLock(3));
}

TEST_F(DiskManagerFixture, HotPlugEventDatumCarriesSlotAndOperation)
{
    load({{0, 16 * MiB}});
    std::string error;
    ASSERT_TRUE(SataDriver::instance().createDisk(4, 64 * MiB, error)) << error;
    // The datum holds the operation in its upper part and the slot in the low 16 bits: 1 adds and
    // 2 removes, so 65540 means add slot 4 and 131076 means remove slot 4. The handler has done
    // its work by the time it returns, as the checks follow at once.
    DiskManager::DoHotPlugDisk(eHotplugDisk, dm, (1ul << 16) | 4, nullptr);
    EXPECT_TRUE(dm->DriveIsReadyNoLock(4));
    ASSERT_TRUE(SataDriver::instance().pullDisk(4, error)) << error;
    DiskManager::DoHotPlugDisk(eHotplugDisk, dm, (2ul << 16) | 4, nullptr);
    EXPECT_FALSE(dm->DriveIsPresent(4));
}

TEST_F(DiskManagerFixture, HotAddOfAnEmptySlotChangesNothing)
{
    load({{0, 16 * MiB}});
    // The same status as for a disk that fails, but without its effects: no failure is recorded
    // for the slot and the pack manager is not told, because there is no disk to blame.
    EXPECT_EQ(dm->AddDisk(1), StatusCode::DiskError);
    EXPECT_FALSE(dm->DriveIsPresent(1));
    EXPECT_EQ(dm->GetReadyCount(), 1u);
    EXPECT_EQ(SystemPolicy::GetInstance()->DiskFailCalls(1), 0u);
    EXPECT_TRUE(DiskPackManager::GetInstance()->hotPlugHistory().empty());
}

TEST_F(DiskManagerFixture, HotAddOfADiskThePackRefusesMarksItBad)
{
    load({{0, 16 * MiB}});
    std::string error;
    ASSERT_TRUE(SataDriver::instance().createDisk(1, 16 * MiB, error)) << error;
    // Lets the disk pass its own bring-up and fail only at the pack's decision, which marks the
    // slot bad and records one failure.
    DiskPackManager::GetInstance()->setDiskUsable(1, false);
    EXPECT_EQ(dm->AddDisk(1), StatusCode::DiskError);
    EXPECT_TRUE(dm->DriveIsPresent(1));
    EXPECT_FALSE(dm->DriveIsReadyNoLock(1));
    EXPECT_EQ(dm->GetDiskObject(1)->GetDiskState(), DiskObject::StateBad);
    EXPECT_EQ(SystemPolicy::GetInstance()->DiskFailCalls(1), 1u);

    // Removing the bad disk leaves the ready count alone.
    ASSERT_TRUE(SataDriver::instance().pullDisk(1, error)) << error;
    EXPECT_EQ(dm->RemoveDisk(1), StatusCode::Success);
    // The refused disk was never counted as ready. Lowering the count on its removal would give 0
    // while slot 0 is still in service.
    EXPECT_EQ(dm->GetReadyCount(), 1u);
    EXPECT_EQ(dm->GetDiskObject(1)->GetDiskState(), DiskObject::StateNotTested);
}

TEST_F(DiskManagerFixture, RemovalOfAHotAddedDiskWithoutSizeReturnsAtOnce)
{
    // Its bring-up fails after the queue was made, and no request thread was
    // ever started for it: the removal must not wait for one.
    load({{0, 16 * MiB}});
    std::string error;
    ASSERT_TRUE(SataDriver::instance().createDisk(2, 16 * MiB, error)) << error;
    addFault(2, resultFault(SATA_OP_SIZE, SATA_MEDIA_ERROR));
    EXPECT_EQ(dm->AddDisk(2), StatusCode::DiskError);
    EXPECT_EQ(dm->GetDiskObject(2)->GetDiskState(), DiskObject::StateBad);
    // The disk object counts as initialized although its bring-up failed, so this flag alone does
    // not show that a request thread is running.
    EXPECT_TRUE(dm->GetDiskObject(2)->IsInitialized());

    ASSERT_TRUE(SataDriver::instance().pullDisk(2, error)) << error;
    EXPECT_EQ(dm->RemoveDisk(2), StatusCode::Success);
    // The queue made before the failure still has to be released by the removal.
    EXPECT_FALSE(dm->GetDiskObject(2)->HasQueue());
    EXPECT_FALSE(dm->DriveIsPresent(2));
}

TEST_F(DiskManagerFixture, RemovalOfASlotThatNeverBecameReady)
{
    load({{0, 16 * MiB}});
    // Sets status bits for a slot that holds no disk, so the removal has something to clear
    // although it answers DiskNotPresent.
    SystemPolicy::GetInstance()->DiskFail(3);
    EXPECT_EQ(dm->RemoveDisk(3), StatusCode::DiskNotPresent);
    EXPECT_EQ(SystemPolicy::GetInstance()->SlotStatus(3), 0u) << "the slot's status bits are cleared";
    EXPECT_EQ(dm->GetDiskObject(3)->GetDiskState(), DiskObject::StateNotTested);
}

TEST_F(DiskManagerFixture, QueriesOfSlotsAboveFourAnswerNotPresent)
{
    load({{0, 16 * MiB}});
    // Slot 5 is the first one past the end and 7 lies further out; both the locking and the
    // lock-free queries have to check the range themselves.
    EXPECT_FALSE(dm->DriveIsPresent(7));
    EXPECT_FALSE(dm->DriveIsReadyNoLock(7));
    EXPECT_FALSE(dm->DriveIsReady(5));
}

// One row of the error table: the status and operation that go in, whether an error report is made
// and of which type, and the status handed back. When reported is false the type is not looked at,
// and HARD_READ merely fills the field.
struct FunnelCase
{
    StatusCode in;
    int op;
    bool reported;
    ErrorPolicy::errorType type;
    StatusCode out;
};

TEST_F(DiskManagerFixture, ErrorFunnelReportsAndMapsByOperation)
{
    load({{0, 16 * MiB}});
    // The operation picks the kind of report: a media error is a hard read for 4 and a hard write
    // for 1, a recovered error a soft read for 2. With 6 neither is reported, though a device
    // timeout is. Recovered errors come back as Success, but a recovered timeout keeps its status,
    // and a start failure turns into DiskNotPresent.
    const FunnelCase cases[] = {
        {StatusCode::DM_QueueTimeout, 2, false, ErrorPolicy::HARD_READ, StatusCode::DM_DeviceTimeoutFlush},
        {StatusCode::DM_DeviceTimeout, 6, true, ErrorPolicy::FULL_TIMEOUT, StatusCode::DM_DeviceTimeout},
        {StatusCode::DM_RecoveredError, 2, true, ErrorPolicy::SOFT_READ, StatusCode::Success},
        {StatusCode::DM_RecoveredChannel, 3, true, ErrorPolicy::SOFT_WRITE, StatusCode::Success},
        {StatusCode::DM_RecoveredError, 6, false, ErrorPolicy::HARD_READ, StatusCode::Success},
        {StatusCode::DM_RecoveredTimeout, 1, true, ErrorPolicy::RECOVERED_TIMEOUT, StatusCode::DM_RecoveredTimeout},
        {StatusCode::DM_MediaError, 4, true, ErrorPolicy::HARD_READ, StatusCode::DM_MediaError},
        {StatusCode::DM_MediaError, 1, true, ErrorPolicy::HARD_WRITE, StatusCode::DM_MediaError},
        {StatusCode::DM_MediaError, 6, false, ErrorPolicy::HARD_READ, StatusCode::DM_MediaError},
        {StatusCode::DM_DriveStartFailure, 2, true, ErrorPolicy::DISK_START_FAILURE, StatusCode::DiskNotPresent},
        {StatusCode::DiskError, 2, false, ErrorPolicy::HARD_READ, StatusCode::DiskError},
    };
    for (const FunnelCase& c : cases) {
        // Reports pile up until cleared, so without this the count of one below would hold for the
        // first reported row only.
        ErrorPolicy::GetInstance()->ClearPendingErrors();
        EXPECT_EQ(dm->DiskErrorHandler(0, c.op, 77, c.in), c.out) << c.in << " op " << c.op;
        const auto r = reports();
        // Stops the test on a wrong count, since the checks below read r[0], which does not exist
        // in an empty list.
        ASSERT_EQ(r.size(), c.reported ? 1u : 0u) << c.in << " op " << c.op;
        if (c.reported) {
            EXPECT_EQ(r[0].type, c.type) << c.in << " op " << c.op;
            EXPECT_EQ(r[0].LBA, 77u);
            EXPECT_EQ(r[0].length, 1u);
            // The report carries the status as it came in, not the mapped one: a recovered error
            // is logged as such even though the caller sees Success.
            EXPECT_EQ(r[0].status, c.in);
        }
    }
}

} // namespace
