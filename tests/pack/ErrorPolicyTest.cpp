// The disk error policy on a loaded pack: reports made by reads that the
// stand-in's faults fail, their processing on the "eEPMDefer" thread, the
// decisions taken and the saved error list across a restart. Every case runs
// its starts as child processes on one root shared through the environment,
// so a restart is a new child on the same disks.

#include "pack/ErrorMan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "disk/DiskManager.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorListFormat.h"
#include "pack/PackRestartSupport.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "sim/SataDefs.h"
#include "sim/SataFaults.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "sim/SimDisks.h"
#include "support/ChildCheck.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

namespace {

// Sparse 1 GiB disks: 24 whole regions of the default size each, enough for
// errors in more than ten distinct regions of one disk.
// Room for the zone table and zones 0 and 1 (sparse images).
constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr const char* kRootVariable = "OVU_EPM_TEST_ROOT";
// A region on disk is its data followed by the padding of a new disk.
constexpr uint64_t kRegionSpan = rm::DefaultRegionBytes / rm::SectorBytes + rm::NewDiskPadding;
// Past region 0, which the disk pack manager's first range shares.
constexpr uint32_t kFirstRegion = 1;

using Action = ErrorPolicy::Action;

// ---------------------------------------------------------------------------
// In the child.

using testsupport::childCheck;
using testsupport::childFail;
void check(bool ok, const std::string& why) { childCheck(ok, why); }
bool posted(const std::string& text) { return testsupport::postedToEventLog(text); }

const char* root() { return std::getenv(kRootVariable); }

// The whole start-up on the shared root, the pack's cold start included.
void boot(double clockSpeed = 1.0)
{
    // The layout manager's rebuilds would move zones off the disks the
    // cases fail and delete them: held off, the policy's view stays.
    packtest::bootOnRoot(
        root(), false, [] { LayoutManager::GetInstance()->setRelayoutInProgress(true); }, clockSpeed);
    check(DiskPackManager::GetInstance()->diskPackLoaded.load(), "pack loaded");
    check(ErrorPolicy::GetInstance()->packLoaded(), "policy loaded");
}

ErrorPolicy* epm() { return ErrorPolicy::GetInstance(); }

void waitFor(const std::function<bool()>& done, const std::string& what, int ticks = 1000)
{
    for (int i = 0; i < ticks; ++i) {
        if (done())
            return;
        taskDelay(1);
    }
    childFail("timed out waiting for " + what);
}

// Until every queued report has been processed and its run has ended.
void drain()
{
    waitFor([] { return epm()->idle(); }, "the processing run");
}

const DiskIdentifier& idOf(uint16_t slot)
{
    const DiskIdentifier* id = DiskManager::GetInstance()->GetDiskWWN(slot);
    check(id != nullptr, "a disk in slot " + std::to_string(slot));
    return *id;
}

uint16_t ldOf(uint16_t slot)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint16_t ld = 0;
    check(DiskPackManager::GetInstance()->getLdNum(slot, ld, t) == StatusCode::Success, "ld of the slot");
    return ld;
}

bool memberIn(uint16_t slot)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint16_t ld = 0;
    return DiskPackManager::GetInstance()->getLdNum(slot, ld, t) == StatusCode::Success;
}

// A power cycle lets the disk go and takes it back as an addition; until it
// is a member again, reports about it find no logical disk. The slot stays
// off for a while and the disk spins up again, so this takes seconds.
void waitBack(uint16_t slot)
{
    waitFor(
        [slot] {
            bool added = false;
            for (const auto& h : DiskPackManager::GetInstance()->hotPlugHistory())
                if (h.first == slot)
                    added = h.second == DiskPackManager::ADD;
            return added && memberIn(slot) && DiskManager::GetInstance()->GetDiskWWN(slot) != nullptr;
        },
        "slot " + std::to_string(slot) + " back in the pack", 120 * sysClkRateGet());
    // The addition is recorded as it starts; its end is when it lets the lock go.
    LockObject::ExclusiveLockInstance done(&DiskPackManager::GetInstance()->lDPMhotPlug);
}

// One read of the sector fails once with the driver's result.
StatusCode failedRead(uint16_t slot, uint64_t lba, uint32_t result)
{
    SataFault f;
    f.kind = SataFault::Result;
    f.op = SATA_OP_READ;
    f.hasRange = true;
    f.lba = lba;
    f.count = 1;
    f.result = result;
    f.remaining = 1;
    std::string error;
    check(simDiskFail(root(), slot, f, error), error);
    auto* buf = static_cast<uint8_t*>(ovuMemalign(512, 512));
    const StatusCode rc = DiskManager::GetInstance()->ReadData(slot, buf, lba, 1);
    ovuFree(buf);
    return rc;
}

uint64_t regionLba(uint32_t region) { return uint64_t(region) * kRegionSpan + 17; }

ErrorPolicy::TrackerCounts counts(uint16_t slot)
{
    ErrorPolicy::TrackerCounts c{};
    check(epm()->trackerCounts(idOf(slot), c), "a tracker for slot " + std::to_string(slot));
    return c;
}

// What the policy took in and decided since the last clears, for a failure's message.
std::string history()
{
    std::ostringstream o;
    o << "reports:";
    for (const ErrorPolicy::PendingError& e : epm()->PendingErrors())
        o << " [type " << int(e.type) << " slot " << e.slot << " " << e.status << "]";
    o << " actions:";
    for (const Action& a : epm()->Actions())
        o << " [kind " << int(a.kind) << " slot " << a.slot << " ld " << a.ld << " " << a.reason << "]";
    return o.str();
}

std::vector<Action> actionsOf(Action::Kind kind)
{
    std::vector<Action> out;
    for (const Action& a : epm()->Actions())
        if (a.kind == kind)
            out.push_back(a);
    return out;
}

using testsupport::postedCount;

bool expungeAsked(uint16_t slot, const std::string& reason)
{
    for (const std::pair<uint16_t, std::string>& r : DiskPackManager::GetInstance()->expungeRequests())
        if (r.first == slot && r.second == reason)
            return true;
    return false;
}

std::string idText(uint16_t slot)
{
    std::ostringstream os;
    os << idOf(slot);
    return os.str();
}


// ---------------------------------------------------------------------------
// The saved error list, in the child.

Zone0InfoTable::Zone0Entry* listEntry() { return Zone0InfoTable::GetInstance()->GetEntry(epmlist::RecordId); }

// A first tracker makes the save create entry 8.
void makeListEntry()
{
    failedRead(0, regionLba(kFirstRegion), SATA_MEDIA_ERROR);
    drain();
}

std::vector<uint8_t> readRecord()
{
    std::vector<uint8_t> record(epmlist::RecordBytes, 0xEE);
    IOTracker t(IOTracker::READ_ONLY);
    check(SystemManager::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(
              record.data(), epmlist::RecordSectors, 0, listEntry()->startOffset, t) == StatusCode::Success,
          "record read");
    return record;
}

void writeRecord(const std::vector<uint8_t>& record)
{
    IOTracker t(IOTracker::RW);
    check(SystemManager::GetInstance()->pZoneMetaDataTracker->WriteThroughCache(
              const_cast<uint8_t*>(record.data()), epmlist::RecordSectors, 0, listEntry()->startOffset, t) ==
              StatusCode::Success,
          "record write");
    t.commit();
}

// A record of the given entries: block errors i + 1 and flags 0 for entry i.
std::vector<uint8_t> makeRecord(uint16_t marker, const std::vector<DiskIdentifier>& ids, uint16_t count)
{
    std::vector<uint8_t> record(epmlist::RecordBytes, 0);
    auto* h = reinterpret_cast<epmlist::Header*>(record.data());
    h->marker = marker;
    h->count = count;
    auto* e = reinterpret_cast<epmlist::Entry*>(record.data() + sizeof(epmlist::Header));
    for (size_t i = 0; i < ids.size(); ++i) {
        e[i].diskId = ids[i];
        e[i].blockErrors = uint32_t(i + 1);
        e[i].lastFullTimeout = 1700000000 + uint32_t(i);
    }
    return record;
}

DiskIdentifier absentDisk(unsigned n)
{
    DiskIdentifier id;
    id.Initialise("GONE MODEL", "R1", "ABSENT-" + std::to_string(n));
    return id;
}

// The entries of the record as written, in order.
std::vector<epmlist::Entry> recordEntries()
{
    const std::vector<uint8_t> record = readRecord();
    const auto* h = reinterpret_cast<const epmlist::Header*>(record.data());
    check(h->marker == epmlist::Marker, "written with marker 0xED04");
    const auto* e = reinterpret_cast<const epmlist::Entry*>(record.data() + sizeof(epmlist::Header));
    return std::vector<epmlist::Entry>(e, e + h->count);
}

// The saved fields of the tracker of the disk in the slot, as one line.
std::string savedFields(uint16_t slot)
{
    const ErrorPolicy::TrackerCounts c = counts(slot);
    std::ostringstream os;
    os << c.blockErrors << " " << c.shortTimeoutsTotal << " " << c.blockDuplicates << " " << c.recoveredTimeouts
       << " " << c.fullTimeouts << " " << c.lastFullTimeout << " " << c.startFailures << " " << c.lastStartFailure
       << " " << c.flags;
    return os.str();
}

// ---------------------------------------------------------------------------
// In the parent.

class ErrorPolicyTest : public packtest::SharedRootTest
{
protected:
    ErrorPolicyTest() : SharedRootTest(kRootVariable, "epm") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0, 1, 2}, kDiskBytes);
    }
};

TEST_F(ErrorPolicyTest, MediaErrorsInTenRegionsWithinAnHourExpungeTheDiskForItsErrorRate)
{
    EXPECT_EXIT(
        {
            boot();
            const uint16_t ld = ldOf(0);
            for (uint32_t r = 0; r < 9; ++r)
                check(failedRead(0, regionLba(kFirstRegion + r), SATA_MEDIA_ERROR) == StatusCode::DM_MediaError,
                      "a media error");
            drain();
            check(counts(0).blockErrors == 9 && counts(0).recentRegions == 9, "nine regions counted");
            check(!posted("EPM: HARD RATE LIMIT"), "not yet at the rate limit");
            check(actionsOf(Action::ExpungeLogical).empty(), "no expunge yet");

            // A soft error is not counted; a region already in the list is a
            // duplicate, counted but no new region.
            check(failedRead(0, regionLba(kFirstRegion + 20), SATA_ERROR_RECOVERED) == StatusCode::Success,
                  "a recovered read");
            failedRead(0, regionLba(kFirstRegion + 8), SATA_MEDIA_ERROR);
            drain();
            ErrorPolicy::TrackerCounts c = counts(0);
            check(c.blockErrors == 10 && c.blockDuplicates == 1 && c.recentRegions == 9, "soft not counted");
            check(!posted("EPM: HARD RATE LIMIT"), "a duplicate does not reach the rate limit");

            failedRead(0, regionLba(kFirstRegion + 9), SATA_MEDIA_ERROR);
            drain();
            check(posted("EPM: HARD RATE LIMIT on " + idText(0) + " err=10 lim=10 av rate="), "rate limit posted");
            check(posted("s / block"), "rate text");
            std::vector<Action> ex = actionsOf(Action::ExpungeLogical);
            check(ex.size() == 1 && ex[0].ld == ld && ex[0].reason == "HARD ERROR RATE", "expunged for its rate");
            check(actionsOf(Action::PowerCycle).empty(), "no power cycle");

            uint16_t n = 0;
            check(epm()->GetErrorCount(0, n) == StatusCode::Success && n == 11, "error count of the slot");
            check(epm()->GetErrorCount(3, n) == StatusCode::DiskNotPresent && n == 0, "no tracker in slot 3");

            // Once the expunge has taken the disk out of the pack, a later
            // report finds no logical disk: dropped, nothing counted or asked.
            // The flag is the pack's report of the expunge, not the decision's.
            waitFor([] { return !memberIn(0); }, "the expunge", 60 * sysClkRateGet());
            drain();
            check(epm()->isDiskExpunged(0), "the expunge report set the flag");
            failedRead(0, regionLba(kFirstRegion + 10), SATA_MEDIA_ERROR);
            drain();
            c = counts(0);
            check(c.blockErrors == 11 && c.recentRegions == 10, "a removed disk's report not counted");
            check(postedCount("EPM: HARD RATE LIMIT on ") == 1 && actionsOf(Action::ExpungeLogical).size() == 1,
                  "and asks nothing more");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "DISK .* SEEMS TO HAVE BEEN REMOVED");
}

// An hour passes in a tenth of a second of the stand-in's fast clock.
TEST_F(ErrorPolicyTest, HardErrorsSpreadOverMoreThanAnHourStayBelowTheRateLimit)
{
    EXPECT_EXIT(
        {
            boot();
            for (uint32_t r = 0; r < 9; ++r)
                failedRead(0, regionLba(kFirstRegion + r), SATA_MEDIA_ERROR);
            drain();
            const uint32_t before = epmNow();
            simSetClockSpeed(40000);
            while (epmNow() - before <= 3600)
                usleep(5000);
            simSetClockSpeed(1);
            failedRead(0, regionLba(kFirstRegion + 9), SATA_MEDIA_ERROR);
            drain();
            check(counts(0).blockErrors == 10 && counts(0).recentRegions == 1, "the older regions pruned");
            check(!posted("EPM: HARD RATE LIMIT"), "below the rate limit");
            check(actionsOf(Action::ExpungeLogical).empty(), "no expunge");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrorPolicyTest, TheFirstFullTimeoutPowerCyclesTheSlotAndTheSecondExpungesTheDisk)
{
    EXPECT_EXIT(
        {
            boot();
            DiskPackManager::GetInstance()->clearHotPlugHistory();
            check(failedRead(1, regionLba(kFirstRegion), SATA_ACCESS_TIMEOUT) == StatusCode::DM_DeviceTimeout,
                  "a full time-out");
            drain();
            std::vector<Action> pc = actionsOf(Action::PowerCycle);
            check(pc.size() == 1 && pc[0].slot == 1, "slot 1 power-cycled");
            check(posted("EPM::trackAndDispatchError: power cycling slot 1"), "power cycle posted");
            check(actionsOf(Action::ExpungeLogical).empty(), "no expunge at the first");

            // The pack lets the disk go as a power cycle and takes it back as an addition.
            waitBack(1);
            const auto history = DiskPackManager::GetInstance()->hotPlugHistory();
            check(history.size() >= 2 && history[0] == std::make_pair(uint16_t(1), DiskPackManager::POWER_CYCLE) &&
                      history.back() == std::make_pair(uint16_t(1), DiskPackManager::ADD),
                  "a hot power cycle, then the addition");
            const uint16_t ld = ldOf(1);
            // A disk just back may still be settling in; the read is tried
            // again until it reaches the drive and times out.
            StatusCode second = StatusCode::Success;
            for (int tries = 0; tries < 20 && second != StatusCode::DM_DeviceTimeout; ++tries) {
                if (tries > 0)
                    taskDelay(int(sysClkRateGet()));
                second = failedRead(1, regionLba(kFirstRegion + 1), SATA_ACCESS_TIMEOUT);
            }
            check(second == StatusCode::DM_DeviceTimeout, "a second full time-out");
            // The queue's thread may report it just after the read returned.
            waitFor([] { return counts(1).fullTimeouts == 2; }, "two full time-outs", 60 * sysClkRateGet());
            drain();
            std::vector<Action> ex = actionsOf(Action::ExpungeLogical);
            check(ex.size() == 1 && ex[0].ld == ld && ex[0].reason == "FULL TIMEOUTS", "expunged at the second");
            check(actionsOf(Action::PowerCycle).size() == 1, "no second power cycle");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrorPolicyTest, StartFailuresPowerCycleEachSlotOnceInSlotOrderThenExpungeNewestReportFirst)
{
    EXPECT_EXIT(
        {
            boot();
            EventManager::GetInstance()->DisableEventHandling();
            failedRead(2, regionLba(kFirstRegion), SATA_START_FAILURE);
            failedRead(0, regionLba(kFirstRegion), SATA_START_FAILURE);
            failedRead(2, regionLba(kFirstRegion), SATA_ACCESS_TIMEOUT);
            check(epm()->queuedErrors() == 3, "held back");
            EventManager::GetInstance()->EnableEventHandling();
            drain();
            std::vector<Action> pc = actionsOf(Action::PowerCycle);
            check(pc.size() == 2 && pc[0].slot == 0 && pc[1].slot == 2, "slots 0 and 2, once each, in order");
            check(epm()->Actions().back().kind == Action::PowerCycle, "after every other decision");

            // A second start failure within 7 days expunges the physical disk;
            // reports queued together are worked newest first.
            waitBack(0);
            waitBack(2);
            EventManager::GetInstance()->DisableEventHandling();
            failedRead(0, regionLba(kFirstRegion), SATA_START_FAILURE);
            failedRead(2, regionLba(kFirstRegion), SATA_START_FAILURE);
            EventManager::GetInstance()->EnableEventHandling();
            drain();
            std::vector<Action> ex = actionsOf(Action::ExpungePhysical);
            check(ex.size() == 2 && ex[0].slot == 2 && ex[1].slot == 0 && ex[1].reason == "START FAILURES",
                  "physical expunges, newest report first");
            check(expungeAsked(0, "START FAILURES"), "the pack manager was asked");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrorPolicyTest, ExpungeReportsSetAndClearTheFlagAndASecondPowerCycleExpunges)
{
    EXPECT_EXIT(
        {
            boot();
            const size_t before = epm()->trackerCount();
            epm()->blockError(ErrorPolicy::SLOT_EXPUNGE, StatusCode::Success, 4, 0, 0, 0, false);
            check(epm()->trackerCount() == before && !epm()->isDiskExpunged(4), "an empty slot sets nothing");

            epm()->blockError(ErrorPolicy::SLOT_EXPUNGE, StatusCode::Success, 0, 0, 0, 0, false);
            check(epm()->isDiskExpunged(0), "flag set at intake");
            epm()->blockError(ErrorPolicy::SLOT_EXPUNGE_COMPLETE, StatusCode::Success, 0, 0, 0, 0, false);
            check(!epm()->isDiskExpunged(0), "flag cleared at intake");
            check(posted("EPM::tad: EXPUNGE COMPLETE ON SLOT 0 CLEARING PERISTENT FLAG"), "clearing posted");

            const uint16_t ld = ldOf(1);
            epm()->blockError(ErrorPolicy::SLOT_POWER_CYCLED, StatusCode::DM_DeviceTimeout, 1, 0, 0, 0, false);
            drain();
            check(!epm()->isDiskExpunged(1) && actionsOf(Action::ExpungeLogical).empty(), "one power cycle");
            epm()->blockError(ErrorPolicy::SLOT_POWER_CYCLED, StatusCode::DM_DeviceTimeout, 1, 0, 0, 0, false);
            drain();
            check(epm()->isDiskExpunged(1), "expunged flag at the second");
            check(posted("EPM::tad: POWER CYCLE LIMIT ON SLOT 1/LD #" + std::to_string(ld) + ", EXPUNGING"),
                  "limit posted");
            std::vector<Action> ex = actionsOf(Action::ExpungeLogical);
            check(ex.size() == 1 && ex[0].ld == ld && ex[0].reason == "SLOT POWER CYCLE", "expunged");

            // A report with DiskNotPresent is dropped.
            epm()->blockError(ErrorPolicy::HARD_READ, StatusCode::DiskNotPresent, 2, 0, 1, 0, false);
            check(epm()->queuedErrors() == 0, "nothing queued");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrorPolicyTest, APowerCycleOfACriticalDiskRebootsTheArray)
{
    EXPECT_EXIT(
        {
            boot();
            ZoneManager::GetInstance()->setCriticalDisks(1u << ldOf(2));
            epm()->blockError(ErrorPolicy::SLOT_POWER_CYCLED, StatusCode::DM_DeviceTimeout, 2, 0, 0, 0, false);
            taskDelay(600);
            childFail("no reboot");
        },
        ::testing::ExitedWithCode(SystemManager::RestartExitCode),
        "Loaded diskpack has become non-viable. Reporter is EPM SLOT POWER");
}

// Owners as the region manager gives them: bit 1 the zones, 2 its own
// metadata, 4 the disk pack manager's.
struct DispatchCase
{
    const char* what;
    uint64_t lba;
    uint32_t region;
    uint8_t owner;
};

// The LBAs are the disk's own: its last DIS range and its second metadata
// copy where the pack recorded them, and a region handed out for zone data.
// Region 0 holds DIS range 0 and the first metadata copy, so both own it; the
// second copy shares its region with the middle DIS range the same way.
std::vector<DispatchCase> dispatchCases(uint16_t ld)
{
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    IOTracker q(IOTracker::READ_ONLY);
    uint32_t md[2] = {};
    check(dpm->getRMLBA(ld, md[0], md[1], q) == StatusCode::Success, "metadata LBAs");
    uint32_t last = 0;
    uint32_t count = 0;
    check(dpm->getDPMMetaDataLBA(ld, uint16_t(dpm->getDPMMetaDataCount(ld) - 1), last, count, q) ==
              StatusCode::Success,
          "the last DIS range");
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    check(RegionManager::GetInstance()->AllocateRegions(ld, 1, &zone, false, t) == StatusCode::Success,
          "a zone region");
    check(t.commit() == StatusCode::Success, "committed");
    return {
        {"DIS range 0", 5, 0, 4 | 2},
        {"region metadata", md[1], uint32_t(md[1] / kRegionSpan), 2 | 4},
        {"the last DIS range", last, uint32_t(last / kRegionSpan), 4},
        {"zone data", regionLba(zone), zone, 1},
    };
}

TEST_F(ErrorPolicyTest, DeferredErrorsGoToTheOwnersOfTheRegion)
{
    EXPECT_EXIT(
        {
            boot();
            const uint16_t ld = ldOf(0);
            const std::vector<DispatchCase> cases = dispatchCases(ld);
            for (const DispatchCase& c : cases) {
                epm()->ClearActions();
                // A flushed request is not counted but still handed over.
                epm()->blockError(ErrorPolicy::HARD_WRITE, StatusCode::DM_DeviceTimeoutFlush, 0, c.lba, 1, 0, true);
                drain();
                std::vector<Action> d = actionsOf(Action::Dispatch);
                check(d.size() == 1 && d[0].ld == ld && d[0].owner == c.owner && d[0].region == c.region,
                      std::string("dispatched: ") + c.what + " to " +
                          (d.empty() ? std::string("none") : std::to_string(d[0].owner)) + " of region " +
                          (d.empty() ? std::string("-") : std::to_string(d[0].region)));
            }
            check(counts(0).blockErrors == 0, "flushed requests are not counted");

            // The first full time-out is the power cycle's, not the owner's; the second goes to the owner.
            const uint64_t zoneLba = cases.back().lba;
            epm()->ClearActions();
            epm()->blockError(ErrorPolicy::FULL_TIMEOUT, StatusCode::DM_DeviceTimeout, 0, zoneLba, 1, 0, true);
            drain();
            check(actionsOf(Action::Dispatch).empty(), "first full time-out kept");
            waitBack(0);
            epm()->blockError(ErrorPolicy::FULL_TIMEOUT, StatusCode::DM_DeviceTimeout, 0, zoneLba, 1, 0, true);
            drain();
            check(actionsOf(Action::Dispatch).size() == 1, "second handed over; " + history());
            // Handed over before the expunge is asked for: a quick expunge takes the region's owners away.
            const std::vector<Action> all = epm()->Actions();
            check(all.size() >= 2 && all[all.size() - 2].kind == Action::Dispatch &&
                      all.back().kind == Action::ExpungeLogical && all.back().reason == "FULL TIMEOUTS",
                  "handed over, then expunged; " + history());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The policy's event can be lost to a full queue; a later report must post it again.
TEST_F(ErrorPolicyTest, AReportAfterALostEventPostsItAgain)
{
    EXPECT_EXIT(
        {
            boot();
            EventManager* em = EventManager::GetInstance();
            em->DisableEventHandling();
            // Full, once the event thread holds the first at the gate.
            for (int round = 0; round < 2; ++round) {
                while (em->NewEvent(eEPMDefer, true, 0ul) != 0) {
                }
                taskDelay(6);
            }
            const uint32_t dropped = em->DroppedEvents(eEPMDefer);
            failedRead(0, regionLba(kFirstRegion), SATA_MEDIA_ERROR);
            failedRead(0, regionLba(kFirstRegion + 1), SATA_MEDIA_ERROR);
            check(em->DroppedEvents(eEPMDefer) == dropped + 2, "each report tried to post");
            em->EnableEventHandling();
            drain();
            failedRead(0, regionLba(kFirstRegion + 2), SATA_MEDIA_ERROR);
            drain();
            check(counts(0).blockErrors == 3, "every report processed");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Children of the saved-list cases.

void restartFirstStart()
{
    boot();
    // One processing run on this task, its save included.
    EventManager::GetInstance()->DisableEventHandling();
    failedRead(0, regionLba(kFirstRegion), SATA_MEDIA_ERROR);
    failedRead(0, regionLba(kFirstRegion + 1), SATA_MEDIA_ERROR);
    failedRead(0, regionLba(kFirstRegion + 1), SATA_MEDIA_ERROR);
    failedRead(0, regionLba(kFirstRegion + 2), SATA_ACCESS_TIMEOUT);
    failedRead(0, regionLba(kFirstRegion + 3), SATA_START_FAILURE);
    epm()->blockError(ErrorPolicy::RECOVERED_TIMEOUT, StatusCode::DM_RecoveredTimeout, 0, 99, 1, 25000, false);
    epm()->blockError(ErrorPolicy::SHORT_TIMEOUT, StatusCode::DM_DeviceTimeout, 0, 99, 1, 0, false);
    epm()->blockError(ErrorPolicy::SHORT_TIMEOUT, StatusCode::DM_DeviceTimeout, 0, 99, 1, 0, false);
    epm()->blockError(ErrorPolicy::SLOT_POWER_CYCLED, StatusCode::DM_DeviceTimeout, 1, 0, 0, 0, false);
    epm()->blockError(ErrorPolicy::SLOT_POWER_CYCLED, StatusCode::DM_DeviceTimeout, 1, 0, 0, 0, false);
    epm()->trackAndDispatchError();
    const ErrorPolicy::TrackerCounts c = counts(0);
    check(c.blockErrors == 3 && c.blockDuplicates == 1 && c.fullTimeouts == 1 && c.startFailures == 1 &&
              c.recoveredTimeouts == 1 && c.shortTimeouts == 2 && c.windowStart != 0,
          "counted");
    check(c.lastFullTimeout > 1600000000 && c.lastStartFailure > 1600000000, "real-time clock seconds");
    check(epm()->isDiskExpunged(1), "slot 1 expunged for its power cycles");
    check(recordEntries().size() == 2, "two trackers saved");
    std::ofstream(std::string(root()) + "/saved.txt") << savedFields(0) << "\n" << savedFields(1) << "\n";
    std::_Exit(0);
}

void restartSecondStart()
{
    boot();
    std::ifstream in(std::string(root()) + "/saved.txt");
    std::string line0, line1;
    std::getline(in, line0);
    std::getline(in, line1);
    check(savedFields(0) == line0, "slot 0: " + savedFields(0) + " after, " + line0 + " before");
    check(savedFields(1) == line1, "slot 1: " + savedFields(1) + " after, " + line1 + " before");
    for (uint16_t slot : {uint16_t(0), uint16_t(1)}) {
        const ErrorPolicy::TrackerCounts c = counts(slot);
        check(c.shortTimeouts == 0 && c.windowStart == 0 && c.recentRegions == 0, "window and regions");
    }
    // The flagged disk is on its way out of the pack by now; the other one
    // is tracked in the slot where it is.
    check(counts(0).slot == 0, "the slot where the disk is now");
    check(expungeAsked(1, "EPM TRACKED EXPUNGE"), "the flagged disk is expunged again");
    check(!expungeAsked(0, "EPM TRACKED EXPUNGE"), "only that one");
    std::_Exit(0);
}

void readAsWrittenChild()
{
    boot();
    makeListEntry();
    check(std::memcmp(listEntry()->userSignature, "EPM-Z0IT", 8) == 0 && listEntry()->version == 2 &&
              listEntry()->length == epmlist::RecordBytes,
          "entry 8 made by the first save");
    const std::vector<DiskIdentifier> ids = {idOf(2), absentDisk(1)};
    struct Case
    {
        const char* what;
        uint16_t marker;
        uint16_t count;
        size_t trackers;
    };
    const Case cases[] = {
        {"current marker", 0xED04, 2, 2},
        {"older marker", 0xED03, 2, 2},
        {"unknown marker", 0xED05, 2, 0},
        {"count past the record", 0xED04, 100, 0},
        {"largest count", 0xED04, 99, 99},
    };
    for (const Case& k : cases) {
        check(epm()->UnloadDiskPack() == StatusCode::Success, "unloaded");
        writeRecord(makeRecord(k.marker, ids, k.count));
        check(epm()->loadErrorList() == StatusCode::Success, k.what);
        // The 97 blank entries of the largest count are one disk, merged.
        const size_t want = k.trackers == 99 ? 3 : k.trackers;
        check(epm()->trackerCount() == want, std::string("trackers: ") + k.what);
    }

    // An entry of an absent disk; one of a disk already tracked is merged into it.
    epm()->UnloadDiskPack();
    writeRecord(makeRecord(0xED04, ids, 2));
    epm()->blockError(ErrorPolicy::HARD_READ, StatusCode::DM_MediaError, 2, regionLba(kFirstRegion), 1, 0,
                      false);
    check(epm()->LoadDiskPack() == StatusCode::Success, "loaded");
    check(counts(2).blockErrors == 2 && counts(2).lastFullTimeout == 1700000000, "merged");
    ErrorPolicy::TrackerCounts gone{};
    check(epm()->trackerCounts(absentDisk(1), gone) && gone.slot == ErrorTracker::NotPresent, "slot 5");
    std::ostringstream dump;
    epm()->Dump(dump, true, false);
    const std::string d = dump.str();
    check(d.find("Limits are SET. Metadata sig is 0xed04\n") != std::string::npos, "limits heading");
    check(d.find("Block Rate Limit\t\t: 10 / 1Hrs\n") != std::string::npos, "block rate line");
    check(d.find("Short timeout Limit\t\t: 8 / 8Hrs\n") != std::string::npos, "short time-out line");
    check(d.find("Error counts (historical included)") != std::string::npos, "loaded");
    check(d.find("  => slot\t\t\t: [NOT PHYSICALLY PRESENT]") != std::string::npos, "absent disk");
    check(d.find("  => SHORT timeout rate\t\t: 0/s") != std::string::npos, "no window");
    check(d.find("nothing tracked on:\n-------------------\n0 => ") != std::string::npos, "untracked");
    std::_Exit(0);
}

void cutChild()
{
    boot();
    makeListEntry();
    std::vector<DiskIdentifier> ids = {idOf(0), idOf(1), idOf(2)};
    for (unsigned n = 0; n < 9; ++n)
        ids.push_back(absentDisk(n));
    epm()->UnloadDiskPack();
    writeRecord(makeRecord(0xED04, ids, 12));
    check(epm()->LoadDiskPack() == StatusCode::Success, "loaded");
    check(epm()->trackerCount() == 10, "cut to ten");
    const std::vector<epmlist::Entry> saved = recordEntries();
    check(saved.size() == 10, "ten saved");
    for (size_t i = 0; i < 3; ++i)
        check(saved[i].diskId == ids[i], "present disks first");
    // Loaded newest first, the last entries are examined first: they go.
    ErrorPolicy::TrackerCounts c{};
    check(!epm()->trackerCounts(absentDisk(8), c) && !epm()->trackerCounts(absentDisk(7), c), "dropped");
    check(epm()->trackerCounts(absentDisk(0), c) && c.slot == ErrorTracker::NotPresent, "kept absent");
    std::_Exit(0);
}

void recreateChild()
{
    boot();
    Zone0InfoTable* table = Zone0InfoTable::GetInstance();
    for (const auto& [version, length] : {std::pair<unsigned long, unsigned long>{2, 4096}, {1, 16384}}) {
        IOTracker t(IOTracker::RW);
        table->EraseEntry(epmlist::RecordId, t);
        table->CreateEntry(epmlist::RecordId, version, length, epmlist::Signature, t);
        t.commit();
        epm()->UnloadDiskPack();
        check(epm()->LoadDiskPack() == StatusCode::Success, "loaded");
        check(epm()->trackerCount() == 0, "nothing loaded from it");
        epm()->blockError(ErrorPolicy::HARD_READ, StatusCode::DM_MediaError, 0, regionLba(kFirstRegion), 1,
                          0, false);
        drain();
        check(listEntry()->version == 2 && listEntry()->length == epmlist::RecordBytes, "made afresh");
        check(recordEntries().size() == 1, "saved whole");
    }
    std::_Exit(0);
}

TEST_F(ErrorPolicyTest, CountsAndFlagsOutliveARestartAndAnExpungedDiskIsExpungedAgain)
{
    EXPECT_EXIT(restartFirstStart(), ::testing::ExitedWithCode(0), "");

    EXPECT_EXIT(restartSecondStart(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrorPolicyTest, TheSavedListIsReadAsWrittenAndRefusedWhenItCannotBeTrusted)
{
    EXPECT_EXIT(readAsWrittenChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrorPolicyTest, TheSaveKeepsTenTrackersPresentDisksFirst)
{
    EXPECT_EXIT(cutChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrorPolicyTest, AnEntryTooShortOrOfAnotherVersionIsMadeAfreshBeforeTheSave)
{
    EXPECT_EXIT(recreateChild(), ::testing::ExitedWithCode(0), "");
}

} // namespace
