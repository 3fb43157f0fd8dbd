// The disk power manager on the stand-in's fast clock: idle and standby after
// the quiet times, the staggered spin-up of the next transfer, slot power
// cycles, the system's standby and resume, and its console commands.
#include "disk/DiskManagerTestSupport.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include "disk/DiskPowerMgr.h"
#include "platform/FlashConfigData.h"
#include "sim/HostLink.h"
#include "sim/Pmu.h"
#include "sim/SimControl.h"
#include "support/ConsoleText.h"

using namespace dmtest;

namespace {

constexpr uint64_t kIdleTicks = DiskPowerManager::IdleTicks;
constexpr uint32_t kRate = 60;
// Drive commands of a state change are 100 ms apart.
constexpr uint64_t kModeStepTicks = kRate / 10;

class DiskPowerMgrTest : public DiskManagerFixture
{
protected:
    SimOptions options() const override
    {
        SimOptions o;
        o.clockSpeed = 200;
        return o;
    }

    void SetUp() override
    {
        DiskManagerFixture::SetUp();
        dpm->SetState(DiskPowerManager::FullPower);
        dpm->SetTimeToStandby(DiskPowerManager::DefaultStandbySeconds);
        simHostLinkSetInterfaces(0, {});
        sm->powerState = SystemManager::PowerRunning;
        sm->inStandby = false;
    }

    void TearDown() override
    {
        // The monitor runs on for the rest of the process: leave it nothing to do.
        if (dm->IsLoaded())
            dm->UnloadDiskPack();
        dpm->SetTimeToStandby(DiskPowerManager::DefaultStandbySeconds);
        dpm->SetState(DiskPowerManager::FullPower);
        simHostLinkSetInterfaces(0, {});
        sm->powerState = SystemManager::PowerRunning;
        sm->inStandby = false;
        DiskManagerFixture::TearDown();
    }

    // Waits up to `ticks` of the stand-in's clock for the condition.
    template <class Condition>
    static bool waitFor(Condition condition, uint64_t ticks)
    {
        const uint64_t end = tick64Get() + ticks;
        while (!condition()) {
            if (tick64Get() > end)
                return false;
            taskDelay(1);
        }
        return true;
    }

    // A monitor already running waits out a time-out counted on the clock of
    // the stand-in's previous start; a power cycle of an empty slot has it
    // start a fresh one at once.
    void startMonitor(uint32_t emptySlot)
    {
        dpm->ResumeMonitor();
        ASSERT_EQ(dpm->SlotPowerCycleAsync(emptySlot), StatusCode::Success);
    }

    uint64_t lastIOTick(std::initializer_list<uint16_t> slots) const
    {
        uint64_t latest = 0;
        for (uint16_t s : slots)
            latest = std::max(latest, dm->GetDiskObject(s)->LastIOTick());
        return latest;
    }

    // The slot's drive commands of one operation, oldest first.
    static std::vector<SataOpRecord> ops(unsigned slot, uint32_t op)
    {
        std::vector<SataOpRecord> out;
        for (const SataOpRecord& r : SataDriver::instance().operationLog(slot))
            if (r.op == op)
                out.push_back(r);
        return out;
    }

    DiskPowerManager* dpm = DiskPowerManager::GetInstance();
    SystemManager* sm = SystemManager::GetInstance();
};

// Slots 0, 1 and 3 hold disks: the idle and standby commands of the monitor
// go to those three, 100 ms apart per slot, empty ones included; the next
// read spins them up with the waits after the first, second and third valid
// disk, and the panel comes back to the configured brightness.
TEST_F(DiskPowerMgrTest, QuietDrivesGoIdleThenSpinDownAndTheNextReadSpinsThemUpStaggered)
{
    load({{0, 16 * MiB}, {1, 16 * MiB}, {3, 16 * MiB}});
    ASSERT_EQ(FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::LedDimmingLevel, 42), StatusCode::Success);
    const uint64_t standbySeconds = 120;
    dpm->SetTimeToStandby(uint32_t(standbySeconds));
    const uint64_t quietSince = lastIOTick({0, 1, 3});
    ASSERT_NE(quietSince, 0u);
    startMonitor(4);

    ASSERT_TRUE(waitFor([&] { return dpm->GetState() == DiskPowerManager::Standby; }, 400 * kRate));
    // The standby commands are sent after the state is set.
    ASSERT_TRUE(waitFor([&] { return ops(3, SATA_OP_STANDBY).size() == 1; }, 100 * kRate));

    const struct
    {
        uint32_t op;
        uint64_t after;   // ticks since the last I/O, at the earliest
    } phases[] = {{SATA_OP_IDLE, kIdleTicks}, {SATA_OP_STANDBY, standbySeconds * kRate}};
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.op);
        uint64_t at[5] = {};
        for (unsigned s : {0u, 1u, 3u}) {
            const std::vector<SataOpRecord> sent = ops(s, phase.op);
            ASSERT_EQ(sent.size(), 1u) << "slot " << s;
            EXPECT_EQ(sent[0].result, 0u);
            at[s] = sent[0].tick;
            EXPECT_GE(at[s], quietSince + phase.after) << "slot " << s;
        }
        EXPECT_GE(at[1] - at[0], kModeStepTicks);
        // Slot 2 is empty but still has its wait.
        EXPECT_GE(at[3] - at[1], 2 * kModeStepTicks);
        for (unsigned s : {2u, 4u})
            EXPECT_TRUE(ops(s, phase.op).empty()) << "slot " << s;
    }
    EXPECT_EQ(SataDriver::instance().status(0).powerMode, uint32_t(SATA_OP_STANDBY));
    EXPECT_EQ(simPmuState().ledLevel, DiskPowerManager::StandbyLedLevel);
    const uint32_t noticesBefore = simPmuState().exitStandbyNotices;

    // The real clock for the stagger, so that one wait is told from the next
    // even on a loaded machine.
    simSetClockSpeed(1);
    satatest::LowBuffer buffer(kSector);
    testing::internal::CaptureStdout();
    const StatusCode read = dm->ReadData(1, buffer.data(), 0, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    simSetClockSpeed(200);
    ASSERT_EQ(read, StatusCode::Success);
    EXPECT_EQ(dpm->GetState(), DiskPowerManager::FullPower);

    uint64_t spunUp[5] = {};
    for (unsigned s : {0u, 1u, 3u}) {
        const std::vector<SataOpRecord> spin = ops(s, SATA_OP_IDLE);
        ASSERT_EQ(spin.size(), 2u) << "slot " << s;   // the idle entry, then the spin-up
        spunUp[s] = spin[1].tick;
        EXPECT_EQ(SataDriver::instance().status(s).powerMode, 0u) << "slot " << s;
    }
    // Each slot's worker sends its command a little after the request was
    // queued: a gap may come up short by that much, never by a whole step.
    const uint64_t first = 1000 * kRate / 1000, second = 1600 * kRate / 1000, third = 2600 * kRate / 1000;
    const uint64_t workerLag = 18;
    EXPECT_GE(spunUp[1] - spunUp[0], first - workerLag);
    EXPECT_LT(spunUp[1] - spunUp[0], second);
    EXPECT_GE(spunUp[3] - spunUp[1], second - workerLag);
    EXPECT_LT(spunUp[3] - spunUp[1], third);
    EXPECT_THAT(printed, testing::HasSubstr("Slot 2, no valid disk detected, not waiting.\n"));
    EXPECT_THAT(printed, testing::HasSubstr("Slot 4, no valid disk detected, not waiting.\n"));
    EXPECT_THAT(printed, testing::HasSubstr(
                             "Slot 3, valid disk detected. Delay for 2600ms before spinning up the next slot\n"));

    EXPECT_EQ(simPmuState().ledLevel, 42u);
    EXPECT_GT(simPmuState().exitStandbyNotices, noticesBefore);
}

// Idle comes regardless, standby only with a spin-down time and the host link
// known to be down.
TEST_F(DiskPowerMgrTest, DrivesStayIdleWithoutASpinDownTimeOrWithTheHostLinkUp)
{
    const struct
    {
        uint32_t standbySeconds;
        bool linkUp;
        bool tableFails;  // the kernel cannot tell: a host may be there
    } cases[] = {{0, false, false}, {60, true, false}, {60, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.standbySeconds) + (c.linkUp ? " link up" : " link down") +
                     (c.tableFails ? ", no interface table" : ""));
        TearDown();
        SetUp();
        load({{2, 16 * MiB}});
        dpm->SetTimeToStandby(c.standbySeconds);
        if (c.tableFails)
            simFailSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, -1);
        // The kernel's interface table: an eSATA link that is up, or none.
        simHostLinkSetInterfaces(c.linkUp ? 1 : 0, c.linkUp ? std::vector<uint16_t>{kSimInterfaceEsataUp}
                                                            : std::vector<uint16_t>{});
        startMonitor(0);
        ASSERT_TRUE(waitFor([&] { return ops(2, SATA_OP_IDLE).size() == 1; }, 200 * kRate));
        // Well past any spin-down time and several monitor rounds.
        taskDelay(200 * kRate);
        EXPECT_EQ(dpm->GetState(), DiskPowerManager::Idle);
        EXPECT_TRUE(ops(2, SATA_OP_STANDBY).empty());
        EXPECT_EQ(SataDriver::instance().status(2).powerMode, uint32_t(SATA_OP_IDLE));
        simFailSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, 0);
    }
}

// A disk queue asks from its own thread: nothing may wait there, however many
// requests arrive before the monitor gets to them. Every slot is switched off
// at once and on again once, at a monitor time-out 10 s or more later.
TEST_F(DiskPowerMgrTest, PowerCycleRequestsNeverWaitAndJoinPerSlot)
{
    load({{2, 16 * MiB}});
    // Slow enough that all requests fall within one monitor round.
    simSetClockSpeed(20);
    // Read before each request: the monitor may take the last one, and start
    // its time-out, before this task reads the clock again.
    uint64_t lastRequest = 0;
    for (int round = 0; round < 10; ++round)
        for (uint32_t slot = 0; slot < DiskPowerManager::NumSlots; ++slot) {
            lastRequest = tick64Get();
            ASSERT_EQ(dpm->SlotPowerCycleAsync(slot), StatusCode::Success) << "slot " << slot;
        }
    EXPECT_EQ(dpm->SlotPowerCycleAsync(5), StatusCode::DiskNotPresent);
    for (unsigned s = 0; s < SATA_SLOTS; ++s)
        EXPECT_FALSE(SataDriver::instance().status(s).powered) << "slot " << s;

    dpm->ResumeMonitor();
    for (unsigned s = 0; s < SATA_SLOTS; ++s)
        ASSERT_TRUE(waitFor([&] { return SataDriver::instance().status(s).powered; }, 40 * kRate)) << "slot " << s;
    // Two more monitor rounds: a second power-on would show.
    taskDelay(25 * kRate);
    for (unsigned s = 0; s < SATA_SLOTS; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        std::vector<SataOpRecord> on, off;
        for (const SataOpRecord& r : ops(s, SATA_OP_SLOT_POWER))
            (r.count ? on : off).push_back(r);
        EXPECT_EQ(off.size(), 10u);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_GE(on[0].tick, lastRequest + 10 * kRate);
    }
}

// A drive that refuses its power mode is a start failure for the error
// policy, unless the driver says it is not there; the other slots still get
// theirs.
TEST_F(DiskPowerMgrTest, ARefusedPowerModeIsReportedAndTheOtherSlotsStillGetTheirs)
{
    const struct
    {
        DiskPowerManager::DiskPMStateType state;
        uint32_t op;
        uint32_t result;
        bool reported;
    } cases[] = {
        {DiskPowerManager::Idle, SATA_OP_IDLE, SATA_MEDIA_ERROR, true},
        {DiskPowerManager::Standby, SATA_OP_STANDBY, SATA_ACCESS_TIMEOUT, true},
        {DiskPowerManager::Idle, SATA_OP_IDLE, SATA_NOT_PRESENT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + ", driver result " + std::to_string(c.result));
        TearDown();
        SetUp();
        load({{0, 16 * MiB}, {1, 16 * MiB}});
        addFault(0, resultFault(c.op, c.result, 1));
        dpm->SetSystemState(c.state);
        EXPECT_EQ(dpm->GetState(), c.state);
        const std::vector<SataOpRecord> other = ops(1, c.op);
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(other[0].result, 0u);
        const auto r = reports();
        if (c.reported) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].type, ErrorPolicy::DISK_START_FAILURE);
            EXPECT_EQ(r[0].status, StatusCode::DiskError);
            EXPECT_EQ(r[0].slot, 0u);
            EXPECT_EQ(r[0].LBA, 0u);
            EXPECT_EQ(r[0].length, 1u);
            EXPECT_FALSE(r[0].deferred);
        } else {
            EXPECT_TRUE(r.empty());
        }
    }
}

TEST_F(DiskPowerMgrTest, WakeUpGivesTheTransferTimeoutExceptDuringTheOverTemperatureHalt)
{
    const struct
    {
        DiskPowerManager::DiskPMStateType before;
        int powerState;
        uint32_t timeout;
        DiskPowerManager::DiskPMStateType after;
    } cases[] = {
        {DiskPowerManager::FullPower, SystemManager::PowerRunning, 20, DiskPowerManager::FullPower},
        {DiskPowerManager::Idle, SystemManager::PowerRunning, 20, DiskPowerManager::FullPower},
        {DiskPowerManager::Waking, SystemManager::PowerRunning, 20, DiskPowerManager::Waking},
        {DiskPowerManager::NotStarted, SystemManager::PowerRunning, 20, DiskPowerManager::NotStarted},
        {DiskPowerManager::Standby, SystemManager::PowerOverTemp, 0, DiskPowerManager::Standby},
        {DiskPowerManager::PoweredDown, SystemManager::PowerOverTemp, 0, DiskPowerManager::PoweredDown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " power state " + std::to_string(c.powerState));
        dpm->SetState(c.before);
        sm->powerState = c.powerState;
        EXPECT_EQ(dpm->WakeupSystem(-1), c.timeout);
        EXPECT_EQ(dpm->GetState(), c.after);
    }
}

// The system's standby spins the drives down and switches every slot off; the
// wake-up of the resume powers the slots with disks back up and restores the
// panel. (The resume itself then asks whether the pack changed: see below.)
TEST_F(DiskPowerMgrTest, SystemStandbyCutsTheSlotsAndTheWakeUpBringsTheDisksBack)
{
    load({{0, 16 * MiB}, {4, 16 * MiB}});
    ASSERT_TRUE(sm->standby(true, true));
    EXPECT_TRUE(sm->inStandby.load());
    EXPECT_EQ(sm->powerState.load(), SystemManager::PowerStandbyComplete);
    EXPECT_EQ(dpm->GetState(), DiskPowerManager::PoweredDown);
    for (unsigned s = 0; s < SATA_SLOTS; ++s)
        EXPECT_FALSE(SataDriver::instance().status(s).powered) << "slot " << s;
    EXPECT_EQ(ops(0, SATA_OP_STANDBY).size(), 1u);
    EXPECT_EQ(simPmuState().ledLevel, DiskPowerManager::StandbyLedLevel);
    EXPECT_FALSE(sm->standby(true, true));

    dpm->WakeupSystem(-1);
    EXPECT_EQ(dpm->GetState(), DiskPowerManager::FullPower);
    for (unsigned s : {0u, 4u})
        EXPECT_TRUE(SataDriver::instance().status(s).powered) << "slot " << s;
    // Empty slots are not powered again: nothing there needs it.
    for (unsigned s : {1u, 2u, 3u})
        EXPECT_FALSE(SataDriver::instance().status(s).powered) << "slot " << s;
    uint32_t configured = DiskPowerManager::DefaultLedLevel;
    FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::LedDimmingLevel, configured);
    EXPECT_EQ(simPmuState().ledLevel, configured);
    EXPECT_TRUE(dm->DriveIsReady(0));
    EXPECT_TRUE(dm->DriveIsReady(4));
}

// A resume with nothing to resume leaves everything as it is.
TEST_F(DiskPowerMgrTest, AResumeOutsideStandbyChangesNothing)
{
    load({{0, 16 * MiB}});
    sm->resume(false);
    EXPECT_EQ(dpm->GetState(), DiskPowerManager::FullPower);
    EXPECT_EQ(sm->powerState.load(), SystemManager::PowerRunning);
}

// Without a loaded pack there is nothing the disks could still be known to
// hold: the resume restarts the array so that it looks at them afresh.
TEST_F(DiskPowerMgrTest, AResumeWithoutALoadedPackReboots)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            load({{0, 16 * MiB}, {4, 16 * MiB}});
            if (!sm->standby(true, true))
                std::_Exit(1);
            sm->resume(false);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(SystemManager::RestartExitCode),
        "rebootReason='[^']*Diskpack change detected during resume'");
}

// A disk pulled while its slot had no power is gone at the resume: the array
// reboots rather than run on without it.
TEST_F(DiskPowerMgrTest, ADiskGoneDuringStandbyRebootsTheArrayAtTheResume)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            load({{0, 16 * MiB}, {2, 16 * MiB}});
            if (!sm->standby(true, true))
                std::_Exit(1);
            std::string error;
            if (!simDiskPull(rootPath(), 2, error))
                std::_Exit(2);
            sm->resume(false);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(SystemManager::RestartExitCode),
        "rebootReason='DM:PowerupDrives: disk in slot 2 REMOVED'");
}

// ---------------------------------------------------------------------------
// Console commands (the two loops are never started here: they do not end).

class DiskPowerCommandTest : public testsupport::SimRootTest
{
};

TEST_F(DiskPowerCommandTest, LedLevelPassesTheLevelOnAndReportsTheUnitsRefusal)
{
    const struct
    {
        const char* line;
        bool accepted;
        const char* output;
    } cases[] = {
        {"ledLevel 42", true, "Set LEDs to level 42\n"},
        {"ledLevel 1", true, "Set LEDs to level 1\n"},
        {"ledLevel 64", true, "Set LEDs to level 64\n"},
        {"ledLevel 0", false, "PMU set LED level syscall failed\n"},
        {"ledLevel 65", false, "PMU set LED level syscall failed\n"},
        {"ledLevel -3", false, "PMU set LED level syscall failed\n"},
        {"ledLevel dim", false, "PMU set LED level syscall failed\n"},
    };
    uint32_t level = simPmuState().ledLevel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        const int rc = testsupport::runConsoleLine(c.line, &out);
        EXPECT_EQ(out, c.output);
        if (c.accepted) {
            EXPECT_EQ(rc, 0);
            level = uint32_t(std::stoul(std::string(c.line).substr(9)));
        } else {
            EXPECT_LT(rc, 0);
        }
        EXPECT_EQ(simPmuState().ledLevel, level);
    }
    for (const char* line : {"ledLevel", "ledLevel 3 4"}) {
        SCOPED_TRACE(line);
        testing::internal::CaptureStdout();
        EXPECT_EQ(testsupport::runConsoleLine(line), -1);
        EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("Usage: ledLevel <1-64>"));
        EXPECT_EQ(simPmuState().ledLevel, level);
    }
}

TEST_F(DiskPowerCommandTest, CycleDiskRefusesAMissingOrImpossibleSlot)
{
    SataDriver::instance().setOperationLogging(true);
    for (const char* line : {"cycleDisk", "cycleDisk 5", "cycleDisk 99", "cycleDisk -1", "cycleDisk two",
                             "cycleDisk 1 2", "cycleDisk 0x2"}) {
        SCOPED_TRACE(line);
        testing::internal::CaptureStdout();
        EXPECT_EQ(testsupport::runConsoleLine(line), -1);
        EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("cycleDisk <slot number>"));
    }
    for (unsigned s = 0; s < SATA_SLOTS; ++s) {
        EXPECT_TRUE(SataDriver::instance().operationLog(s).empty()) << "slot " << s;
        EXPECT_TRUE(SataDriver::instance().status(s).powered) << "slot " << s;
    }
    SataDriver::instance().setOperationLogging(false);
}

} // namespace
