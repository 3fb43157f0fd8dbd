// The data scrubber on a five-disk pack: its alarms on a new pack, the console
// command and the dump, a scrub's checkpoint over a restart and its resume
// after a power cut, a read error found and repaired, and the calendar
// starting the user-data scrub.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "ZoneDataSupport.h"
#include "disk/DiskPowerMgr.h"
#include "include/DrivePackInfo.h"
#include "pack/J2Manager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "sim/SataDriver.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/CalServ.h"
#include "util/Trace.h"
#include "host/HRManager.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"
#include "zone/DataScrubber.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"

using namespace zonedata;
using testsupport::ConsoleCapture;
using testsupport::postedToEventLog;
using testsupport::runConsoleLine;
using testsupport::waitUntil;

namespace {

constexpr unsigned kSlots = 5;
constexpr const char* kScrubRootVariable = "OVU_SCRUB_TEST_ROOT";

DataScrubber* scrubber() { return DataScrubber::GetInstance(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The start-up on the shared root; the scrubs read one region slot per zone
// unless a case asks for more, and the drives never spin down.
void bootScrub(bool clearDisk, double clockSpeed = 20, const std::function<void()>& before = nullptr)
{
    // Before the start-up: a resumed scrub starts with the pack load.
    ZoneManager::scrubSlotLimit() = 1;
    packtest::bootOnRoot(std::getenv(kScrubRootVariable), clearDisk, before, clockSpeed);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    DiskPowerManager::GetInstance()->SetTimeToStandby(0);
}

// Until the scrubber has finished n scrubs since start.
void waitFinished(uint32_t n, double limit = 600)
{
    check(waitUntil([n] { return scrubber()->finishedScrubs() >= n; }, limit),
          "scrub " + std::to_string(n) + " did not finish");
}

std::string console(const std::string& line, int expect = 0)
{
    std::string out;
    ConsoleCapture capture;
    const int rc = runConsoleLine(line, &out);
    out += capture.text();
    check(rc == expect, line + " returned " + std::to_string(rc) + "\n" + out);
    return out;
}

// Every disk's reads take ms longer, so that a scrub lasts; and back to normal.
void slowAllReads(uint32_t ms)
{
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        SataFault f;
        f.kind = SataFault::Delay;
        f.op = SATA_OP_READ;
        f.delayMs = ms;
        std::string error;
        check(SataDriver::instance().addFault(slot, f, error), error);
    }
}

void clearAllFaults()
{
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        std::string error;
        SataDriver::instance().clearFaults(slot, error);
    }
}

// A user-data zone (mirrored over two disks) with a pattern in its first MiB.
uint32_t userZone(Bytes& bytes)
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = zm()->AllocateMirrorZone(zone, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "zone allocated: " + sc.Dump());
    bytes = pattern(1u << 20, zone);
    std::unique_ptr<DataWindow> w = windowOf(bytes);
    IOTracker wt(IOTracker::RW);
    check(zm()->WriteData(zone, 0, *w, wt) == StatusCode::Success, "pattern written");
    check(wt.commitIfDirty() == StatusCode::Success, "committed");
    return zone;
}

Entry entryOf(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    check(table().RawLookupZone(zone, e) == StatusCode::Success, "zone looked up");
    return e;
}

// The calendar moved to the clock, as the utilisation daemon moves it: its
// alarms fall due and are answered in seconds from its own time.
long calendarNow()
{
    DiskUtilizationDaemon::GetInstance()->mCalendarUpdatesOn.store(false);
    long now = 0;
    CalServ::GetInstance()->getTime(now);
    CalServ::GetInstance()->updateTime(now, false);
    return now;
}

long expectedDuration(long now, long days) { return DataScrubber::secondsToNextNoon(now) + days * 86400; }

// The alarm's remaining seconds lie within what its registration between
// `before` and now allows.
void checkAlarm(unsigned long source, long registeredBefore, long days, const char* what)
{
    const long now = calendarNow();
    long remaining = 0;
    check(CalServ::GetInstance()->queryAlarm(source, remaining) == StatusCode::Success, std::string(what) + " exists");
    // Registered at r in [before, now]: r + N(r) is the same noon for every r
    // of one day, so only a noon passed during the start moves it by a day.
    const long due = registeredBefore + expectedDuration(registeredBefore, days);
    const long off = remaining - (due - now);
    check(std::labs(off) <= 2 || std::labs(off - 86400) <= 2,
          std::string(what) + ": " + std::to_string(remaining) + " s left, expected " + std::to_string(due - now));
}

// The checkpoint as it stands on the disks, after the journal has spilled.
scrubrecord::Record recordOnDisk()
{
    settle();
    const Zone0InfoTable::Zone0Entry* e = Zone0InfoTable::GetInstance()->GetEntry(scrubrecord::EntryId);
    check(std::memcmp(e->userSignature, "SCRUBBER", 8) == 0, "entry 10 is SCRUBBER");
    check(e->version == 2 && e->length == 4096, "entry version 2, 4096 bytes");
    DataWindow w(scrubrecord::Bytes, 0, scrubrecord::Bytes);
    IOTracker t(IOTracker::READ_ONLY);
    check(zm()->ReadData(e->zone, e->startOffset, w, t) == StatusCode::Success, "record read");
    const Bytes b = copyOut(w);
    scrubrecord::Record r;
    std::memcpy(&r, b.data(), sizeof r);
    for (size_t i = sizeof r; i < b.size(); ++i)
        check(b[i] == 0, "byte " + std::to_string(i) + " of the record is 0");
    return r;
}

// ---- a new pack, the console and the dump ----

void childNewPackAndConsole()
{
    long before = 0;
    CalServ::GetInstance()->getTime(before);
    bootScrub(true);
    checkAlarm(DataScrubber::MetadataAlarm, before, 30, "metadata alarm");
    checkAlarm(DataScrubber::UserdataAlarm, before, 7, "userdata alarm");
    const Zone0InfoTable::Zone0Entry* e = Zone0InfoTable::GetInstance()->GetEntry(scrubrecord::EntryId);
    check(std::memcmp(e->userSignature, "SCRUBBER", 8) != 0, "no checkpoint before the first scrub");

    std::string out = console("lockeddiags DataScrubber");
    check(contains(out, "These are the diags for the Data Scrubber"), "diags title\n" + out);
    check(contains(out, "  Number of scrubs       : 0\n"), "no scrubs\n" + out);
    check(contains(out, "  Average errors / scrub : 0\n"), "average 0 before any scrub\n" + out);
    check(contains(out, "NO SCRUB IN PROGRESS"), "idle\n" + out);
    out = console("state scrub");
    check(contains(out, "DATA SCRUBBER INFORMATION\n-------------------------"), "state title\n" + out);

    for (const char* line : {"dataScrub both", "dataScrub", "dataScrub user meta"}) {
        out = console(line);
        check(contains(out, "dataScrub <user|meta>"), std::string(line) + ": usage\n" + out);
    }
    check(scrubber()->finishedScrubs() == 0, "a usage line starts nothing");

    // No user-data zone: nothing scrubbed and a rate of 0, not a division by zero.
    console("dataScrub user");
    waitFinished(1);
    check(postedToEventLog("SCRUB:: STARTING NEW USERDATA SCRUB of "), "user scrub started");
    check(postedToEventLog("SCRUB::scrub finished. Scrubbed 0 userdata Zones in "), "0 userdata zones");
    check(postedToEventLog(" at a rate of 0 seconds per Zone"), "rate 0");

    // A metadata scrub slowed down by the disks, so the second command finds it running.
    slowAllReads(20);
    // One capture over the whole scrub: traces and the console's lines alike.
    ConsoleCapture scrubText;
    std::string dump;
    check(runConsoleLine("dataScrub meta") == 0, "dataScrub meta returns 0");
    check(waitUntil([] { return scrubber()->metaScrubInProgress(); }, 30), "metadata scrub running");
    check(runConsoleLine("dataScrub meta") == 0, "a second dataScrub meta returns 0");
    runConsoleLine("state scrub", &dump);
    clearAllFaults();
    waitFinished(2);
    const std::string text = scrubText.text();
    check(contains(text, "** METADATA SCRUB ALREADY IN PROGRESS **"), "already running\n" + text);
    check(contains(dump, "Metadata scrub in progress\n  Total Zones (approx)  : "), "dump of the running scrub\n" + dump);
    check(contains(text, "DataScrubber: Running external metacheck"), "metacheck line\n" + text);
    check(contains(text, "Running external consistency checks:"), "the checks ran\n" + text);
    check(postedToEventLog("SCRUB:: STARTING NEW METADATA SCRUB"), "metadata scrub started");
    check(postedToEventLog(" metadata Zones in "), "metadata scrub finished");
    check(!postedToEventLog("SCRUB::scrub finished. Scrubbed 0 metadata Zones"), "zone 0 at least is metadata");
    check(scrubber()->finishedScrubs() == 2, "one metadata scrub for two commands");
    out = console("perf scrub");
    check(contains(out, "Data Scrubber Perf info") && contains(out, "SCRUB: per Zone timings:"), "perf\n" + out);

    const scrubrecord::Record r = recordOnDisk();
    check(r.entryNumber == 10 && r.version == 2, "record head");
    check(r.numberOfScrubs == 2 && r.totalErrors == 0, "two scrubs, no errors");
    check(r.metaInProgress == 0 && r.metaCurrentZone == 0 && r.userInProgress == 0 && r.userCurrentZone == 0,
          "a finished scrub records nothing in progress");
    std::_Exit(0);
}

// The counts come back with the next start, and nothing is resumed.
void childRestartKeepsTheCounts()
{
    bootScrub(false);
    check(scrubber()->numberOfScrubs() == 2, "scrub count restored: " + std::to_string(scrubber()->numberOfScrubs()));
    check(!scrubber()->metaScrubInProgress() && !scrubber()->userScrubInProgress(), "nothing to resume");
    std::_Exit(0);
}

// ---- power cut during a user-data scrub, and its resume ----

std::string noteFile() { return std::string(std::getenv(kScrubRootVariable)) + "/scrub-zones"; }

void childCutDuringUserScrub()
{
    bootScrub(true);
    Bytes bytes;
    std::vector<uint32_t> zones;
    for (int i = 0; i < 5; ++i)
        zones.push_back(userZone(bytes));
    settle();
    // The fourth zone's reads crawl: the cut comes while it is scrubbed.
    const Entry e = entryOf(zones[3]);
    delayTransfers(SATA_OP_READ, {e.LogicalDisk[0], e.RegionNumber[0]}, 200, SataFault::ALWAYS, 0,
                   SystemDrivePackInfo.GetRegionSize() / 512);
    {
        std::ofstream note(noteFile());
        for (uint32_t z : zones)
            note << z << "\n";
    }
    console("dataScrub user");
    check(waitUntil([&] { return scrubber()->userCurrentZone() == zones[3]; }, 600), "the scrub reached zone 4");
    // The cut comes once the checkpoint naming zone 4 is on the disks.
    auto recorded = [] {
        const Zone0InfoTable::Zone0Entry* e = Zone0InfoTable::GetInstance()->GetEntry(scrubrecord::EntryId);
        scrubrecord::Record r{};
        Bytes b(scrubrecord::Bytes, 0);
        IOTracker t(IOTracker::READ_ONLY);
        if (SystemManager::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(
                b.data(), scrubrecord::Sectors, e->zone, e->startOffset, t) == StatusCode::Success)
            std::memcpy(&r, b.data(), sizeof r);
        return r.userCurrentZone;
    };
    check(waitUntil([&] { return recorded() == zones[3]; }, 600), "checkpoint of zone 4");
    settle();
    testsupport::powerCut();
}

std::unique_ptr<ConsoleCapture> gBootText;

void childResumeUserScrub()
{
    std::vector<uint32_t> zones;
    {
        std::ifstream note(noteFile());
        for (uint32_t z; note >> z;)
            zones.push_back(z);
    }
    check(zones.size() == 5, "zones noted");
    bootScrub(false, 20, [] {
        // The load would relay out the mirrored zones on five disks, minutes
        // of copying that the resumed scrub does not need.
        LayoutManager::GetInstance()->setRelayoutInProgress(true);
        scrubTraceVrbvlFlow.SetTracing(true);
        gBootText = std::make_unique<ConsoleCapture>();
    });
    const bool finished = waitUntil([] { return scrubber()->finishedScrubs() >= 1; }, 600);
    const std::string text = gBootText->text();
    check(finished, "the resumed scrub did not finish\n" + text);
    // The cut came after zone 3 was checkpointed and before zone 4 was.
    const std::string z = std::to_string(zones[3]);
    check(contains(text, "SCRUB::LoadDiskPack: interrupted userdata scrub recorded at ZoneNumber " + z),
          "recorded zone\n" + text);
    check(postedToEventLog("SCRUB:: RESUMING USERDATA SCRUB at Zone " + z + " of "), "resumed at the zone");
    for (int i = 0; i < 3; ++i)
        check(!contains(text, "DataScrubber: Scrubbing userdata Zone " + std::to_string(zones[i]) + "\n"),
              "zone " + std::to_string(zones[i]) + " read again\n" + text);
    for (int i = 3; i < 5; ++i)
        check(contains(text, "DataScrubber: Scrubbing userdata Zone " + std::to_string(zones[i]) + "\n"),
              "zone " + std::to_string(zones[i]) + " scrubbed\n" + text);
    check(postedToEventLog("SCRUB::scrub finished. Scrubbed 2 userdata Zones in "), "the rest scrubbed");
    check(scrubber()->numberOfScrubs() == 2, "a resumed scrub counts as a scrub");
    std::_Exit(0);
}

// ---- a read error found by the user-data scrub ----

void childReadErrorIsCountedAndRepaired()
{
    bootScrub(true);
    ZoneManager::scrubSlotLimit() = 2;
    Bytes bytes;
    const uint32_t zone = userZone(bytes);
    settle();
    const Entry before = entryOf(zone);
    const Placed bad{before.LogicalDisk[0], before.RegionNumber[0]};
    failTransfers(SATA_OP_READ, bad, SataFault::ALWAYS, 0, 8);
    console("dataScrub user");
    waitFinished(1);
    const std::string out = console("lockeddiags DataScrubber");
    check(contains(out, "  Total Errors found     : 1\n"), "one error\n" + out);
    check(postedToEventLog("SCRUB::scrub finished. Scrubbed 1 userdata Zones in "), "one zone scrubbed");
    auto usesBad = [&] {
        const Entry e = entryOf(zone);
        for (uint32_t i = 0; i < e.GetRegionCount() && i < Entry::MaxSlots; ++i)
            if (e.LogicalDisk[i] == bad.ld && e.RegionNumber[i] == bad.region)
                return true;
        return false;
    };
    check(waitUntil([&] { return !usesBad(); }, 120), "the zone was laid out off the bad region");
    check(waitUntil([] { return LayoutManager::GetInstance()->repairIdle(); }, 600), "repair idle");
    DataWindow w(uint32_t(bytes.size()), 0, uint32_t(bytes.size()));
    IOTracker t(IOTracker::READ_ONLY);
    check(zm()->ReadData(zone, 0, w, t) == StatusCode::Success, "zone read back");
    check(copyOut(w) == bytes, "data unchanged");
    std::_Exit(0);
}

// ---- the calendar starts the user-data scrub ----

void moveClock(long seconds)
{
    DiskUtilizationDaemon::GetInstance()->mCalendarUpdatesOn.store(false);
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    now.tv_sec += seconds;
    ovuClockSettime(OVU_CLOCK_REALTIME, &now);
}

void childAlarmStartsTheUserScrub()
{
    bootScrub(true);
    calendarNow();
    long remaining = 0;
    check(CalServ::GetInstance()->queryAlarm(DataScrubber::UserdataAlarm, remaining) == StatusCode::Success,
          "user alarm");
    long metaBefore = 0;
    CalServ::GetInstance()->queryAlarm(DataScrubber::MetadataAlarm, metaBefore);
    moveClock(remaining + 5);
    const long moved = calendarNow();
    waitFinished(1);
    check(postedToEventLog("SCRUB:: STARTING NEW USERDATA SCRUB of "), "the alarm started the user scrub");
    checkAlarm(DataScrubber::UserdataAlarm, moved, 120, "next userdata alarm");
    long metaAfter = 0;
    check(CalServ::GetInstance()->queryAlarm(DataScrubber::MetadataAlarm, metaAfter) == StatusCode::Success,
          "metadata alarm kept");
    check(metaAfter < metaBefore && metaAfter > 0, "the metadata alarm is still the first one");
    check(!scrubber()->metaScrubInProgress() && scrubber()->finishedScrubs() == 1, "no metadata scrub");
    std::_Exit(0);
}

// ---- the host back-off while a rebuild runs ----

void childRebuildHoldsTheUserScrubBack()
{
    bootScrub(true, 60);
    Bytes bytes;
    userZone(bytes);
    SystemPolicy* policy = SystemPolicy::GetInstance();
    EventManager::GetInstance()->NewEvent(eRebuild, false, 0x8000ul);
    check(waitUntil([&] { return policy->mRebuildInProgress.load(); }, 600), "eRebuild 0x8000 sets the flag");
    console("dataScrub user");
    check(waitUntil([] { return scrubber()->userScrubInProgress(); }, 600), "user scrub started");
    // Neither the host's first requests nor its idleness let it go on while the rebuild runs.
    taskDelay(20 * sysClkRateGet());
    HRManager::GetInstance()->IOCount.fetch_add(10);
    taskDelay(70 * sysClkRateGet());
    check(scrubber()->finishedScrubs() == 0, "the scrub waited for the rebuild");
    const std::string again = console("dataScrub user");
    check(contains(again, "** USERDATA SCRUB ALREADY IN PROGRESS **"), "already running\n" + again);
    EventManager::GetInstance()->NewEvent(eRebuild, false, 0x7FFFul);
    check(waitUntil([&] { return !policy->mRebuildInProgress.load(); }, 600), "eRebuild 0x7FFF clears the flag");
    // At this clock 600 s are 10 s: too few for a sanitized scrub on a loaded machine.
    waitFinished(1, 3600);
    check(postedToEventLog("SCRUB::scrub finished. Scrubbed 1 userdata Zones in "), "the zone scrubbed after it");
    std::_Exit(0);
}

// ---- the metadata alarm while its scrub runs ----

void childMetadataAlarmWhileScrubbing()
{
    bootScrub(true);
    slowAllReads(30);
    console("dataScrub meta");
    check(waitUntil([] { return scrubber()->metaScrubInProgress(); }, 30), "metadata scrub running");
    calendarNow();
    long meta = 0;
    CalServ::GetInstance()->queryAlarm(DataScrubber::MetadataAlarm, meta);
    // Both alarms due at once.
    moveClock(meta + 5);
    const long moved = calendarNow();
    check(waitUntil([] {
              long r = 0;
              return CalServ::GetInstance()->queryAlarm(DataScrubber::MetadataAlarm, r) == StatusCode::Success &&
                     r > 0;
          }, 10),
          "metadata alarm set again");
    checkAlarm(DataScrubber::MetadataAlarm, moved, 7, "metadata alarm a week on");
    // The userdata alarm, due with it and the one posted, is not left behind.
    check(waitUntil([] {
              long r = 0;
              return CalServ::GetInstance()->queryAlarm(DataScrubber::UserdataAlarm, r) == StatusCode::Success &&
                     r > 0;
          }, 10),
          "userdata alarm set again");
    checkAlarm(DataScrubber::UserdataAlarm, moved, 120, "userdata alarm 120 days on");
    clearAllFaults();
    waitFinished(2);
    check(postedToEventLog("SCRUB:: STARTING NEW USERDATA SCRUB of "), "the alarm started the user scrub");
    // Nothing is left posted for the calendar to discard as stale.
    moveClock(CalServ::kStaleSeconds + 1);
    calendarNow();
    long user = 0;
    check(CalServ::GetInstance()->queryAlarm(DataScrubber::UserdataAlarm, user) == StatusCode::Success && user > 0,
          "the userdata alarm stays set");
    std::_Exit(0);
}

// ---- checkpoints of other versions and shapes ----

struct SavedRecord
{
    const char* name;
    uint32_t entryNumber;
    uint32_t version;
    const char* expectedText;  // in the start-up's traces, or null
    const char* expectedPost;  // in the event log, or null
    bool metaResumed;
};

const SavedRecord kSavedRecords[] = {
    // Version 1 has no userdata fields: bytes 24 to 31 are not read.
    {"version 1", 10, 1, "SCRUB::LoadDiskPack: interrupted metadata scrub recorded at ZoneNumber 2",
     "SCRUB:: RESUMING METADATA SCRUB", true},
    {"another entry number", 11, 2, nullptr, "SCRUB::loadDiskPack: Zone0 content weird, sig = 0xb, ver = 0x2", false},
    {"version 3", 10, 3, nullptr, "SCRUB::loadDiskPack: Zone0 content weird, sig = 0xa, ver = 0x3", false},
};

// Writes record i: both scrubs recorded in progress, at zone 2 and 3.
void writeRecord(const SavedRecord& c)
{
    IOTracker t(IOTracker::RW);
    Zone0InfoTable& z0 = *Zone0InfoTable::GetInstance();
    const Zone0InfoTable::Zone0Entry* e =
        z0.CreateEntry(scrubrecord::EntryId, scrubrecord::Version, scrubrecord::Bytes, scrubrecord::Signature, t);
    check(e != nullptr, "entry 10");
    Bytes b(scrubrecord::Bytes, 0);
    scrubrecord::Record r{};
    r.entryNumber = c.entryNumber;
    r.version = c.version;
    r.totalErrors = 7;
    r.numberOfScrubs = 40;
    r.metaInProgress = 1;
    r.metaCurrentZone = 2;
    r.userInProgress = 1;
    r.userCurrentZone = 3;
    std::memcpy(b.data(), &r, sizeof r);
    check(SystemManager::GetInstance()->pZoneMetaDataTracker->WriteThroughCache(
              b.data(), scrubrecord::Sectors, e->zone, e->startOffset, t) == StatusCode::Success,
          "record written");
    check(t.commit() == StatusCode::Success, "committed");
    settle();
}

// Start i checks the record start i - 1 wrote and writes the next one.
void childSavedRecord(size_t i)
{
    bootScrub(i == 0, 20, [] { gBootText = std::make_unique<ConsoleCapture>(); });
    if (i > 0) {
        const SavedRecord& c = kSavedRecords[i - 1];
        if (c.metaResumed)
            waitFinished(1);
        const std::string text = gBootText->text();
        gBootText.reset();
        if (c.expectedText)
            check(contains(text, c.expectedText), std::string(c.name) + ": trace\n" + text);
        if (c.expectedPost)
            check(postedToEventLog(c.expectedPost), std::string(c.name) + ": event log");
        check(!contains(text, "interrupted userdata scrub"), std::string(c.name) + ": no userdata resume\n" + text);
        check(!scrubber()->userScrubInProgress(), std::string(c.name) + ": no user scrub");
        check(c.metaResumed == (scrubber()->finishedScrubs() == 1), std::string(c.name) + ": metadata resume");
        if (c.metaResumed)
            check(scrubber()->numberOfScrubs() == 41 && scrubber()->totalErrors() == 7,
                  std::string(c.name) + ": counts taken over");
    } else {
        gBootText.reset();
    }
    if (i < std::size(kSavedRecords))
        writeRecord(kSavedRecords[i]);
    std::_Exit(0);
}

class DataScrubberTest : public packtest::SharedRootTest
{
protected:
    DataScrubberTest() : SharedRootTest(kScrubRootVariable, "scrub") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, kDiskBytes);
    }
};

TEST(DataScrubberSchedule, NextNoonAndHostBackOff)
{
    struct Noon
    {
        long now;
        long toNoon;
    };
    const Noon noons[] = {
        {0, 43200}, {43199, 1}, {43200, 86400}, {43201, 86399}, {86400 + 43200 - 10, 10}, {1800000000, 14400},
    };
    for (const Noon& c : noons)
        EXPECT_EQ(DataScrubber::secondsToNextNoon(c.now), c.toNoon) << c.now;

    struct BackOff
    {
        uint32_t spinDown;
        uint32_t period;
    };
    const BackOff backOffs[] = {{0, 0}, {899, 0}, {900, 120}, {1799, 120}, {1800, 240}};
    for (const BackOff& c : backOffs)
        EXPECT_EQ(DataScrubber::backOffSeconds(c.spinDown), c.period) << c.spinDown;
}

TEST_F(DataScrubberTest, ANewPackHasBothAlarmsAndTheConsoleStartsAndReportsScrubs)
{
    EXPECT_EXIT(childNewPackAndConsole(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRestartKeepsTheCounts(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DataScrubberTest, AUserScrubCutByThePowerResumesAtItsZone)
{
    EXPECT_EXIT(childCutDuringUserScrub(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(childResumeUserScrub(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DataScrubberTest, AReadErrorIsCountedAndTheZoneLaidOutOffTheRegion)
{
    EXPECT_EXIT(childReadErrorIsCountedAndRepaired(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DataScrubberTest, ARebuildHoldsTheUserScrubUntilItEndsAndTheHostIsIdle)
{
    EXPECT_EXIT(childRebuildHoldsTheUserScrubBack(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DataScrubberTest, TheMetadataAlarmDuringItsScrubMovesAWeekAndTheDueUserAlarmStillStartsItsScrub)
{
    EXPECT_EXIT(childMetadataAlarmWhileScrubbing(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DataScrubberTest, OlderAndMalformedCheckpointsResumeOnlyWhatTheyHold)
{
    for (size_t i = 0; i <= std::size(kSavedRecords); ++i)
        EXPECT_EXIT(childSavedRecord(i), ::testing::ExitedWithCode(0), "") << "start " << i;
}

TEST_F(DataScrubberTest, TheUserAlarmStartsTheScrubAndIsSetAgain)
{
    EXPECT_EXIT(childAlarmStartsTheUserScrub(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
