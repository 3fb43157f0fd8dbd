// The pack load as the system manager runs it: the saved mount state in zone
// 0 across power cuts, the read-only look at a pack, the pack-load alarm, and
// a host write that survives a kill. Every start is a child process on one
// shared root; a restart is a new child on the same images.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "cat/MapWriteSupport.h"
#include "host/TargetDriverFormats.h"
#include "pack/Zone0InfoTable.h"
#include "sim/HostLink.h"
#include "sim/SimDisks.h"
#include "support/ChildCheck.h"
#include "support/TestHost.h"
#include "mgmt/HAManager.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/OnDiskStore.h"
#include "reclaim/ScavengerTicker.h"
#include "system/CalServ.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

namespace {

using testsupport::childCheck;
using testsupport::postedToEventLog;
using SM = SystemManager;

constexpr int kWait = 200000;  // ticks of the fast clock

// The variable must be set before this runs: getenv returns null for a missing one, and a
// std::string cannot be built from null.
std::string root() { return std::getenv(cattest::kRootVariable); }

// Runs inside the child process of a death test, since it brings up the whole system there. With
// clearDisk true the start begins on a fresh pack; with false it takes up the images the previous
// child left. beforeStartUp is handed to the start-up so that a test can set simulated hardware or
// start a watching thread ahead of the load. clockSpeed is a multiple of real time, so 20 lets
// twenty simulated seconds pass in one real second.
void boot(bool clearDisk, const std::function<void()>& beforeStartUp = {}, double clockSpeed = 20)
{
    // Both switches are globals that must be set before bootOnRoot. They are set on each call
    // because every start is a new process, which inherits only what the parent had.
    packtest::withMap = true;
    packtest::withCalendarUpdates = true;
    packtest::bootOnRoot(root().c_str(), clearDisk, beforeStartUp, clockSpeed);
    // Callers rely on this check: after boot returns they use the managers directly, without
    // testing again that a pack is there.
    childCheck(SM::GetInstance()->packLoaded.load(), "the pack loaded");
}

// Record 11's four words written past the system manager.
void writeSavedWords(uint32_t entry, uint32_t version, uint32_t mount, uint32_t bat)
{
    // The buffer has the full length of the saved state, so everything from byte 16 on is written
    // as zero and nothing of the earlier record is left behind the four words.
    std::vector<uint8_t> record(SM::SavedStateBytes, 0);
    cattest::put32(record, 0, entry);
    cattest::put32(record, 4, version);
    cattest::put32(record, 8, mount);
    cattest::put32(record, 12, bat);
    cattest::writeRecord(Zone0InfoTable::SystemManagerId, record);
}

// Stands in the case table as the step that leaves no record at all. It must run after the load,
// because a completed load leaves a saved state itself and would make the entry again.
void eraseSavedState()
{
    IOTracker t(IOTracker::RW);
    childCheck(Zone0InfoTable::GetInstance()->EraseEntry(Zone0InfoTable::SystemManagerId, t) == StatusCode::Success,
               "entry 11 erased");
    t.commit();
}

class PackLoadTest : public mapwrite::MapWriteTest
{
protected:
    PackLoadTest() : MapWriteTest("packload") {}
};

// ---------------------------------------------------------------------------

struct SavedStateCase
{
    // Shown through SCOPED_TRACE, so a failure in either of a case's two child processes names the
    // case it belongs to.
    const char* name;
    // In the first start, after its load: what the power cut leaves in record 11.
    std::function<void()> leave;
    // The battery the power-management unit reports at the second start.
    bool batteryOn;
    // Of the state posts, those the second start makes.
    std::vector<std::string> posted;
    // In the table this is true for a saved BOOTING or IN_STANDBY and false for RUNNING and for a
    // state that was missing or not accepted. An interrupted load therefore counts as clean,
    // although it is posted as an incomplete boot.
    bool prevShutdownClean;
    // Traced at the second start (matched in the child's output).
    const char* traced;
};

constexpr const char* kCycle = "SM: POWER CYCLE WAS NOT DONE FROM STANDBY";
constexpr const char* kUnknown = "SM: UNKNOWN SYSTEM STATE, POSSIBLE CLEARDISK?";

// Each text is checked both for presence and for absence, so a post that a case does not list
// fails it. An entry has to be a substring of the longer text in the table: the MISMATCH entry,
// for example, covers both the "battery was OFF" and the "battery was ON" variants. A new state
// post needs an entry here, or its unwanted appearance goes unnoticed.
const char* const kStatePosts[] = {
    "SM: POWER CYCLE WAS NOT DONE FROM STANDBY",
    "SM: previous BOOT was INCOMPLETE",
    "SM: UNKNOWN SYSTEM STATE, POSSIBLE CLEARDISK?",
    "SM: WARNING: uC and SM battery state MISMATCH",
    "SM::loadSavedState: FAILURE: Zone0 content weird",
};

// The second child of a case: it starts on the images the first one left, compares the event log
// with the case, then reads back the saved state. It never returns; reaching the end with exit
// code 0 is what the parent counts as success.
void savedStateSecondStart(const SavedStateCase& c)
{
    // The battery report has to be in place before the load, which compares it with the saved
    // battery word. Set after boot, it would come too late for the mismatch post.
    boot(false, [&c] { simSetBattBootState(c.batteryOn); });
    SM* sm = SM::GetInstance();
    // With the case "running with the battery on, the unit says off", want comes out true for the
    // power-cycle and MISMATCH texts and false for the other three, so those three must not have
    // been posted.
    for (const char* text : kStatePosts) {
        bool want = false;
        for (const std::string& p : c.posted)
            want = want || p.find(text) != std::string::npos;
        childCheck(postedToEventLog(text) == want, std::string(want ? "missing: " : "posted: ") + text);
    }
    // The loop above compares only the short forms. This one looks for the full text, including
    // values such as "sig = 0x2a, ver = 0x1".
    for (const std::string& p : c.posted)
        childCheck(postedToEventLog(p), "posted exactly: " + p);
    childCheck(sm->prevShutdownClean.load() == c.prevShutdownClean, "prevShutdownClean");
    // A completed load leaves RUNNING with the battery on, whatever was there.
    SM::MountState mount = SM::MOUNT_STATE_INVALID;
    // Both variables start as INVALID so that a loadSavedState which leaves them untouched cannot
    // pass the check below.
    SM::BatState bat = SM::BAT_STATE_INVALID;
    sm->loadSavedState(mount, bat);
    childCheck(mount == SM::RUNNING && bat == SM::BAT_ON, "RUNNING/ON after the load");
    // _Exit ends the process without running destructors or exit handlers, which would otherwise
    // tear down objects that the system's threads are still using.
    std::_Exit(0);
}

// Each case takes two processes: one loads a fresh pack, leaves a chosen record and is killed; the
// next loads the same images and checks what it reports.
TEST_F(PackLoadTest, TheSavedStateOfTheLastRunIsReportedAtTheNextLoad)
{
    // An empty leave function keeps the RUNNING and ON words that the first load stored, which is
    // the plain power cut. The other cases overwrite or erase the record. The expected texts
    // follow from the words written: 42 appears as sig = 0x2a, while a good first word of 11 with
    // version 0x1F appears as sig = 0xb, ver = 0x1f. A mount word of 9 passes both of those
    // checks, so only the unknown-state text is expected for it.
    const SavedStateCase cases[] = {
        {"power cut while running", {}, true, {kCycle}, false, ""},
        {"power cut during a load", [] { writeSavedWords(11, 1, SM::BOOTING, SM::BAT_ON); }, true,
         {"SM: previous BOOT was INCOMPLETE"}, true, ""},
        {"rebooted from standby", [] { writeSavedWords(11, 1, SM::IN_STANDBY, SM::BAT_ON); }, true, {}, true,
         "SM: System was rebooted from standby and battery was apparently ON"},
        {"standby with the battery off, the unit says on",
         [] { writeSavedWords(11, 1, SM::IN_STANDBY, SM::BAT_OFF); }, true,
         {"SM: WARNING: uC and SM battery state MISMATCH. SM thinks battery was OFF"}, true,
         "battery was apparently OFF"},
        {"running with the battery on, the unit says off", {}, false,
         {kCycle, "SM: WARNING: uC and SM battery state MISMATCH. SM thinks battery was ON"}, false, ""},
        {"no record", eraseSavedState, true, {kUnknown}, false, "SM: No Z0it!"},
        {"first word not 11", [] { writeSavedWords(42, 1, SM::RUNNING, SM::BAT_ON); }, true,
         {"SM::loadSavedState: FAILURE: Zone0 content weird, sig = 0x2a, ver = 0x1", kUnknown}, false, ""},
        {"second word not 1", [] { writeSavedWords(11, 0x1F, SM::RUNNING, SM::BAT_ON); }, true,
         {"SM::loadSavedState: FAILURE: Zone0 content weird, sig = 0xb, ver = 0x1f", kUnknown}, false, ""},
        {"a mount word past the known ones", [] { writeSavedWords(11, 1, 9, SM::BAT_ON); }, true,
         {kUnknown}, false, ""},
    };
    // The cases share one root but do not depend on their order, as each begins with a start that
    // clears the disks.
    for (const SavedStateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is changed only after boot, since the load ends by storing RUNNING and ON and
        // would overwrite an earlier change. settle comes between the change and the power cut.
        // The child must die by SIGKILL: a failed check that ends it in another way fails the case
        // here, before the second start is judged.
        EXPECT_EXIT(
            {
                boot(true);
                if (c.leave)
                    c.leave();
                regiontest::settle();
                testsupport::powerCut();
            },
            ::testing::KilledBySignal(SIGKILL), "");
        // traced is used as a regular expression on the child's error output, so a text with
        // special characters would need them escaped.
        EXPECT_EXIT(savedStateSecondStart(c), ::testing::ExitedWithCode(0), c.traced);
    }
}

// Here the unknown-state post is the expected result, as a cleared pack has no entry 11 yet. The
// load then has to create it: 4096 bytes, of which the first 16 hold the four words and the rest
// is zero.
TEST_F(PackLoadTest, AFreshPackStartsWithoutAStateAndCreatesItsRecord)
{
    // The load counters must be exactly 1, which catches a manager that is skipped as well as one
    // loaded twice. The last call repeats the second stage on the loaded pack and must be refused.
    EXPECT_EXIT(
        {
            boot(true);
            childCheck(postedToEventLog("SM: UNKNOWN SYSTEM STATE, POSSIBLE CLEARDISK?"), "unknown state posted");
            childCheck(postedToEventLog("Z0IT: creating entry 11 for SM-Z0IT"), "the entry made");
            const Zone0InfoTable::Zone0Entry* e = Zone0InfoTable::GetInstance()->GetEntry(11);
            childCheck(e->version == 1 && e->length == 4096 && std::memcmp(e->userSignature, "SM-Z0IT", 8) == 0,
                       "entry 11 as made");
            const std::vector<uint8_t> words = cattest::readRecord(11);
            childCheck(cattest::le32(words, 0) == 11 && cattest::le32(words, 4) == 1 &&
                           cattest::le32(words, 8) == SM::RUNNING && cattest::le32(words, 12) == SM::BAT_ON,
                       "11, 1, RUNNING, ON");
            for (size_t i = 16; i < words.size(); ++i)
                childCheck(words[i] == 0, "the rest zero");
            childCheck(SystemPolicy::GetInstance()->DiskSetIsLoaded(), "the policy manager knows the set");
            childCheck(SystemPolicy::GetInstance()->SystemState() == SYS_STATE_VALID_DISK_SET,
                       "a valid disk set at the end of start-up");
            childCheck(OnDiskStore::GetInstance()->loadCalls() == 1 && ScavengerTicker::GetInstance()->loadCalls() == 1 &&
                           ClusterScavenger::GetInstance()->loadCalls() == 1 &&
                           BitmapBlockUpdatesMonitor::GetInstance()->loadCalls() == 1 &&
                           HAManager::GetInstance()->loadCalls() == 1 && HAManager::GetInstance()->packLoaded.load(),
                       "the reclaim side and the host management loaded once");
            childCheck(DiskUtilizationDaemon::GetInstance()->diskPackLoaded(), "the daemon loaded");
            childCheck(SystemPolicy::GetInstance()->SlotStatus(0) & SystemPolicy::SLOT_MOUNTED, "slot 0 mounted");
            childCheck(simHostLinkState().transportEnabled, "the transport enabled");
            long left = 0;
            childCheck(CalServ::GetInstance()->queryAlarm(SM::PackLoadAlarmSource, left) == StatusCode::BadAlarm,
                       "no pack-load alarm left");
            // A second stage over a loaded pack changes nothing.
            childCheck(!SM::GetInstance()->secondStageLoadDiskPack2(), "no second load");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "SM: No Z0it!");
}

// The second stage loads every manager in its fixed order, each with its
// "called" line and its checkpoint or "passed" line.
TEST_F(PackLoadTest, TheSecondStageLoadsTheManagersInTheirOrder)
{
    // The strings are pieces of a regular expression, not plain text. The bracket after "passed"
    // is escaped because it would otherwise open a character class. Some managers are matched by
    // their "passed" line alone, J1Tag for example, and DiskLog by its "called" line alone. A
    // manager added to or moved in the load order needs the same change here.
    const char* const lines[] = {
        "RegionManager LoadDiskPack called", "RegionManager LoadDiskPack passed\t\\[", "RMDT flushed\t\\[",
        "ZoneManager LoadDiskPack called", "ZoneManager LoadDiskPack passed\t\\[", "ZMDT flushed\t\\[",
        "Zone0InfoTable LoadDiskPack called", "Zone0InfoTable LoadDiskPack passed\t\\[",
        "CalServ LoadDiskPack called", "CalServ LoadDiskPack passed\t\\[",
        "EventLogManager LoadDiskPack called", "EventLogManager LoadDiskPack passed\t\\[",
        "DiskLog LoadDiskPack called", "EPM LoadDiskPack called", "EPM LoadDiskPack passed\t\\[",
        "ClusterManager LoadDiskPack called", "ClusterManager LoadDiskPack passed\t\\[", "HLBAT flushed\t\\[",
        "CatManager LoadDiskPack called", "CatManager LoadDiskPack passed\t\\[", "J1Tag LoadDiskPack passed\t\\[",
        "WriteJournal LoadDiskPack called", "WriteJournal LoadDiskPack passed\t\\[",
        "CS OnDiskStore LoadDiskPack called", "CS OnDiskStore LoadDiskPack passed\t\\[",
        "Scavenger Ticker LoadDiskPack passed\t\\[", "BitmapBlockUpdatesMonitor LoadDiskPack passed\t\\[",
        "Cluster Scavenger LoadDiskPack passed\t\\[", "Defragmenter LoadDiskPack called",
        "Defragmenter LoadDiskPack passed\t\\[", "SystemPolicy LoadDiskPack called",
        "SystemPolicy LoadDiskPack passed\t\\[", "HostAppManager LoadDiskPack passed\t\\[",
        "HRManager LoadDiskPack called", "HRManager LoadDiskPack passed\t\\[",
        "DiskUtilizationDaemon LoadDiskPack called", "DiskUtilizationDaemon LoadDiskPack passed\n",
        "DataScrubber LoadDiskPack called", "DataScrubber LoadDiskPack passed\n",
    };
    std::string order;
    // The pieces are joined with ".*", giving "A.*B.*C": the order is fixed, but other output may
    // stand between two lines. This depends on "." matching line breaks too, as it does in POSIX
    // extended expressions.
    for (const char* line : lines)
        order += std::string(order.empty() ? "" : ".*") + line;
    // There is nothing to check inside the child; the pattern is matched against its output after
    // it has exited.
    EXPECT_EXIT(
        {
            boot(true);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), order);
}

// A saved-state record found shorter than the state is made again at its
// full length; the write never reaches the entry placed after it.
TEST_F(PackLoadTest, AShortSavedStateRecordIsMadeAgainNotOverrun)
{
    // The full record is replaced by a 512-byte one, and a neighbour takes the space that was
    // freed behind it. With the 4096-byte entry of a fresh pack, the neighbour gets 3584 bytes
    // starting at offset 512 of the old place. A save of the full length at the old place would
    // run over the neighbour's 0xA5 pattern. The check on zone and offset comes first, because
    // without adjacent entries the test would prove nothing. Entry 11 is looked up again after
    // saveState, as it has been made anew by then.
    EXPECT_EXIT(
        {
            boot(true);
            Zone0InfoTable* table = Zone0InfoTable::GetInstance();
            constexpr unsigned long kNeighbour = 18;
            {
                IOTracker t(IOTracker::RW);
                childCheck(table->EraseEntry(SM::SavedStateEntry, t) == StatusCode::Success, "entry 11 erased");
                table->CreateEntry(SM::SavedStateEntry, SM::SavedStateVersion, 512,
                                   reinterpret_cast<const unsigned char*>("SM-Z0IT"), t);
                // Into the rest of the place the full record had.
                table->CreateEntry(kNeighbour, 1, SM::SavedStateBytes - 512,
                                   reinterpret_cast<const unsigned char*>("NEIGHBR"), t);
                t.commit();
            }
            const Zone0InfoTable::Zone0Entry* shortRecord = table->GetEntry(SM::SavedStateEntry);
            const Zone0InfoTable::Zone0Entry* neighbour = table->GetEntry(kNeighbour);
            childCheck(shortRecord->length == 512 && neighbour->zone == shortRecord->zone &&
                           neighbour->startOffset == shortRecord->startOffset + 512,
                       "the neighbour placed right after the short record");
            std::vector<uint8_t> pattern(SM::SavedStateBytes - 512, 0xA5);
            cattest::writeRecord(kNeighbour, pattern);

            SM::GetInstance()->saveState(SM::IN_STANDBY, SM::BAT_OFF);

            childCheck(cattest::readRecord(kNeighbour) == pattern, "the neighbour intact");
            const Zone0InfoTable::Zone0Entry* e = table->GetEntry(SM::SavedStateEntry);
            childCheck(e->length == SM::SavedStateBytes, "entry 11 at its full length");
            SM::MountState mount = SM::MOUNT_STATE_INVALID;
            SM::BatState bat = SM::BAT_STATE_INVALID;
            SM::GetInstance()->loadSavedState(mount, bat);
            childCheck(mount == SM::IN_STANDBY && bat == SM::BAT_OFF, "the state saved");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------

// The cold start of a pack that exists looks at it read-only first.
TEST_F(PackLoadTest, AReadOnlyLookNeedsNoPackAndOnlyOneAtATime)
{
    // This child only prepares the images: the read-only look happens in the cold start of a pack
    // that already exists, so the child under test has to be a second start.
    EXPECT_EXIT(
        {
            boot(true);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The loaded state is taken apart by hand so that the look can be repeated. packLoaded goes
    // false first, then two daemon passes must end: with a count of 7 the wait is for 9, because
    // pass 8 may have begun while the pack still counted as loaded. Zones are unloaded before
    // regions, the reverse of the load order. The expected output shows the same pattern for the
    // look itself: regions then zones on loading, zones then regions on unloading.
    EXPECT_EXIT(
        {
            boot(false);
            SM* sm = SM::GetInstance();
            childCheck(!sm->readOnlyPackLoaded.load(), "the look ended before the load");
            childCheck(sm->LoadDiskPackReadOnly() == StatusCode::InternalError, "not over a loaded pack");
            childCheck(sm->UnloadDiskPackReadOnly() == StatusCode::InternalError, "nor its unload");
            // The pack's region and zone views go, the pack record stays: as
            // the cold start has it before its look. A daemon pass that began
            // with the pack loaded reads the zones: it ends first.
            sm->packLoaded.store(false);
            DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
            const uint32_t passes = dud->passCount();
            for (int i = 0; i < 60000 && dud->passCount() < passes + 2; ++i)
                taskDelay(1);
            childCheck(dud->passCount() >= passes + 2, "the daemon's pass ended");
            childCheck(ZoneManager::GetInstance()->UnloadDiskPack() == StatusCode::Success, "zones unloaded");
            childCheck(RegionManager::GetInstance()->UnloadDiskPack() == StatusCode::Success, "regions unloaded");
            childCheck(sm->UnloadDiskPackReadOnly() == StatusCode::DiskPackNotLoaded, "nothing to unload");
            childCheck(sm->LoadDiskPackReadOnly() == StatusCode::Success, "a read-only look");
            childCheck(sm->readOnlyPackLoaded.load(), "read-only loaded");
            childCheck(sm->LoadDiskPackReadOnly() == StatusCode::InternalError, "only one look at a time");
            childCheck(!sm->secondStageLoadDiskPack2(), "no full load over a read-only one");
            childCheck(sm->UnloadDiskPackReadOnly() == StatusCode::Success, "the look ended");
            childCheck(!sm->readOnlyPackLoaded.load(), "no longer loaded");
            childCheck(sm->UnloadDiskPackReadOnly() == StatusCode::DiskPackNotLoaded, "twice");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "RegionManager LoadDiskPackReadOnly passed.*ZoneManager LoadDiskPackReadOnly passed.*ZoneManager "
        "UnloadDiskPackReadOnly called.*RegionManager UnloadDiskPackReadOnly called");
}

// The counterpart of the power-cut cases: the record is left by the real unload and not written by
// the test, so it covers the saving and the reading side together.
TEST_F(PackLoadTest, TheTearDownSavesStandbySoTheNextLoadFindsAStandby)
{
    // The child exits normally after the unload. What it hands to the next start is on the disk
    // images alone, as the memory of the process is gone.
    EXPECT_EXIT(
        {
            boot(true);
            childCheck(SM::GetInstance()->UnloadDiskPack(), "the pack unloaded");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "UnloadDiskPack completed");
    // The power-cycle post must be absent and the standby text must be traced. Together they tell
    // a recognised standby from a record that was not understood, which would also lack the
    // power-cycle post.
    EXPECT_EXIT(
        {
            boot(false);
            childCheck(!postedToEventLog("SM: POWER CYCLE WAS NOT DONE FROM STANDBY"), "not a power cut");
            childCheck(SM::GetInstance()->prevShutdownClean.load(), "a clean shutdown");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "SM: System was rebooted from standby and battery was apparently ON");
}

// ---------------------------------------------------------------------------

// Every command of the pack's two disks takes ms milliseconds from now on.
void delayDisks(uint32_t ms)
{
    // The fault is set on disks in use, so it can be called from a second thread while a load is
    // under way. It stays in force until the faults are cleared or the process ends.
    SataFault f;
    f.kind = SataFault::Delay;
    f.delayMs = ms;
    std::string error;
    for (unsigned slot : {0u, 1u})
        childCheck(simDiskFail(root(), slot, f, error), error);
}

// Once the pack-load alarm is armed every disk command takes a real second,
// at a clock that runs a hundred times real time: the load outlasts its ten
// minutes and the alarm ends it.
TEST_F(PackLoadTest, ALoadHeldPastTenMinutesEndsInTheAlarm)
{
    // Ten minutes at a hundred times real time are about six real seconds, so a handful of
    // one-second commands in a row is enough to outlast the alarm. The child may end by a signal
    // or by a non-zero code; only a normal exit with 0 is refused, because that means boot
    // returned and the load was not stopped.
    EXPECT_EXIT(
        {
            boot(
                true,
                [] {
                    // The thread has to run beside boot, which does not return in the expected
                    // outcome. It is detached because nobody is left to join it.
                    std::thread([] {
                        long left = 0;
                        // The query succeeds once the alarm is registered. Slowing the disks
                        // earlier would stretch start-up steps that the alarm does not cover yet.
                        while (CalServ::GetInstance()->queryAlarm(SM::PackLoadAlarmSource, left) != StatusCode::Success)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        delayDisks(1000);
                    }).detach();
                },
                100);
            std::_Exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
        "LOAD DISK PACK HAS TAKEN TOO LONG");
}

// The wall clock set forward by a day while the pack loads (as the calendar's
// load does with a clock found behind the saved time) brings the pack-load
// alarm due at once: the load, held up a little after that, still completes,
// its alarm armed again for the rest of its time.
TEST_F(PackLoadTest, AClockSetForwardDuringTheLoadDoesNotEndIt)
{
    // The watching thread holds a reference to rearmed. That stays valid although the thread is
    // detached, because the child leaves through _Exit and the variable's scope is never left
    // before that.
    EXPECT_EXIT(
        {
            std::atomic<bool> rearmed{false};
            boot(true, [&rearmed] {
                std::thread([&rearmed] {
                    // The calendar's own load adjusts its time, so the jump has to wait until that
                    // has finished; made earlier, it could be undone or mixed up with that
                    // adjustment.
                    while (!postedToEventLog("CAL::LoadDiskPack: sys and cal time now in sync"))
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    // Slower commands keep the load running long enough for the alarm to be taken
                    // and armed again while the thread is still watching.
                    delayDisks(200);
                    CalServ* cal = CalServ::GetInstance();
                    long now = 0;
                    childCheck(cal->getTime(now) == StatusCode::Success, "the time");
                    const timespec ahead{now + 86400, 0};
                    // The system clock and the calendar are moved by the same 86400 seconds. With
                    // only the calendar ahead, the daemon's next update from the clock could put
                    // the time back before the alarm is taken.
                    ovuClockSettime(OVU_CLOCK_REALTIME, &ahead);
                    cal->updateTime(now + 86400, false);
                    // Due a day ago until it is taken and armed again.
                    for (int i = 0; i < 5000 && !rearmed.load(); ++i) {
                        long left = 0;
                        // Both limits matter. An alarm with 590 seconds left stands at about
                        // -85810 after the jump, so a positive value shows that it has been armed
                        // again. A value below the full PackLoadAlarmSeconds shows that it was
                        // armed for the remaining time and not for a whole new period.
                        if (cal->queryAlarm(SM::PackLoadAlarmSource, left) == StatusCode::Success && left > 0 &&
                            left < long(SM::PackLoadAlarmSeconds))
                            rearmed.store(true);
                        else
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    // The delay is removed whether or not the new alarm was seen, so that the load
                    // can finish at normal speed. The verdict is left to the check of rearmed
                    // after boot.
                    std::string error;
                    for (unsigned slot : {0u, 1u})
                        childCheck(simDiskClearFaults(root(), slot, error), error);
                }).detach();
            });
            childCheck(rearmed.load(), "the alarm armed again during the load");
            long left = 0;
            childCheck(CalServ::GetInstance()->queryAlarm(SM::PackLoadAlarmSource, left) == StatusCode::BadAlarm,
                       "no pack-load alarm left");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same alarm source that ends a hanging load must do no more than post a message once the pack
// is loaded. The exit code 0 shows that the process survived it.
TEST_F(PackLoadTest, AnAlarmAfterTheLoadIsOnlyReported)
{
    // The test arms the alarm itself, since a completed load leaves none. The calendar is then
    // moved one second past the alarm's time, so the alarm is due at once. Two daemon passes are
    // awaited because the first one counted may have read the switch while it was still on.
    EXPECT_EXIT(
        {
            boot(true);
            // The daemon's own update would put the time back before the alarm is taken.
            DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
            dud->mCalendarUpdatesOn.store(false);
            // A pass that read the switch before it went off ends first.
            const uint32_t passes = dud->passCount();
            childCheck(testsupport::waitUntil([&] { return dud->passCount() >= passes + 2; }, 600), "a pass after");
            CalServ* cal = CalServ::GetInstance();
            childCheck(cal->registerAlarm(SM::PackLoadAlarmSource, CalServ::ONE_SHOT, SM::PackLoadAlarmSeconds) ==
                           StatusCode::Success,
                       "an alarm of the load's source");
            long now = 0;
            childCheck(cal->getTime(now) == StatusCode::Success, "the time");
            cal->updateTime(now + long(SM::PackLoadAlarmSeconds) + 1, false);
            childCheck(testsupport::waitUntil([] { return postedToEventLog("SM::ALARM: PACK LOADED, MUST HAVE BEEN "
                                                                            "AN EARLIER LOAD FAILURE"); },
                                              30),
                       "reported");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The calendar has no clock of its own: the utilisation daemon's thread moves
// its time on, before a pack loads as after.
TEST_F(PackLoadTest, TheDaemonsThreadMovesTheCalendarOn)
{
    // The update counter is read before the wait, so an increase can only come from updates made
    // after that point. Both conditions are needed: the alarm shows that the time moved, the
    // counter that the daemon's thread moved it.
    EXPECT_EXIT(
        {
            boot(true, {}, 100);
            DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
            CalServ* cal = CalServ::GetInstance();
            childCheck(cal->registerAlarm(0x54455354, CalServ::ONE_SHOT, CalServ::kAccuracySeconds) ==
                           StatusCode::Success,
                       "an alarm");
            const uint32_t updates = dud->calendarUpdates();
            childCheck(testsupport::waitUntil(
                           [cal] {
                               // Starts at 1 so that a query which succeeds without setting the
                               // value does not count as a due alarm. A due alarm is expected to
                               // stay listed with zero or less left.
                               long left = 1;
                               return cal->queryAlarm(0x54455354, left) == StatusCode::Success && left <= 0;
                           },
                           2400),
                       "the calendar's time moved past the alarm");
            // A late first pass may move it past the alarm on its own.
            childCheck(testsupport::waitUntil([&] { return dud->calendarUpdates() > updates; }, 60),
                       "the daemon's update moved it");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------

// A write above 4 KiB is answered once on disk; a kill right after its answer
// loses nothing, and the restart says the power went while running.
TEST_F(PackLoadTest, AHostWriteReadsBackAfterAKill)
{
    constexpr uint64_t kLba = 4096;
    // 128 blocks of 512 bytes make 65536 bytes, well above the 4 KiB limit named above.
    constexpr uint32_t kBlocks = 128;
    // The bytes are computed and not stored: the writer and the reader are separate processes, and
    // the reader has to build the expected data by itself.
    auto data = [] {
        std::vector<uint8_t> b(kBlocks * 512);
        // The cast keeps the low eight bits, so the sequence starts 7, 138, 13: for i = 2 the sum
        // is 269, and 269 - 256 = 13.
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t(i * 131 + 7);
        return b;
    };
    // The data is staged before the command is sent, as the command carries the buffer address
    // that staging returns; zero there counts as a failure. The kill follows the answer directly,
    // without a settle in between, because waiting would give the system time to store data it had
    // already answered for.
    EXPECT_EXIT(
        {
            mapwrite::bootWithLun(true);
            testsupport::TestHost host;
            const std::vector<uint8_t> bytes = data();
            SimTdCommand c{};
            c.flags = TD_FLAG_WRITE;
            c.lba = kLba;
            c.numBlks = kBlocks;
            c.dataLen = uint32_t(bytes.size());
            c.buffer = simHostStageWriteData(bytes.data(), c.dataLen, kWait);
            c.transId = 1;
            childCheck(c.buffer != 0 && host.putFastPath(c, kWait), "write sent");
            testsupport::HostAnswer a;
            childCheck(host.awaitAnswer(1, a, kWait) && a.response.status == 0, "write answered");
            testsupport::powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // The second start must not clear the disks, or there would be nothing to read. The read
    // covers the same address and length as the write and uses its own transId, by which its
    // answer is awaited.
    EXPECT_EXIT(
        {
            mapwrite::bootWithLun(false);
            childCheck(postedToEventLog("SM: POWER CYCLE WAS NOT DONE FROM STANDBY"), "the kill reported");
            testsupport::TestHost host;
            SimTdCommand c{};
            c.flags = TD_FLAG_READ;
            c.lba = kLba;
            c.numBlks = kBlocks;
            c.dataLen = kBlocks * 512;
            c.transId = 2;
            childCheck(host.putFastPath(c, kWait), "read sent");
            testsupport::HostAnswer a;
            childCheck(host.awaitAnswer(2, a, kWait) && a.response.status == 0, "read answered");
            childCheck(a.data == data(), "the write read back");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
