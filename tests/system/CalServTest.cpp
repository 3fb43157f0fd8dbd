// The calendar: its time, its alarms and their dispatch in this process (no
// pack: nothing is saved), then its zone-0 record over real pack loads, each
// start a child process on one root, so that a restart finds the images and
// battery-backed files an earlier start left.

#include "system/CalServ.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "disk/DiskPowerMgr.h"
#include "pack/PackRestartSupport.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "system/SystemManager.h"
#include "util/DiagnosticHandler.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"

namespace {

using testsupport::childCheck;
using testsupport::postedToEventLog;

// Alarm sources are four letters packed into a word. The calendar's dump prints them from the low
// byte up, so 0x534D4C44 appears as "D L M S"; kA reads the same both ways.
constexpr uint32_t kA = 0x41414141;
constexpr uint32_t kB = 0x42424242;
constexpr uint32_t kSMLD = 0x534D4C44;

CalServ* cal() { return CalServ::GetInstance(); }

long clockNow()
{
    long t = 0;
    cal()->getTime(t);
    return t;
}

// Moves the clock alone. Alarms keep being answered on the calendar's own time until updateTime is
// called.
void setClock(long seconds)
{
    const timespec ts{seconds, 0};
    ovuClockSettime(OVU_CLOCK_REALTIME, &ts);
}

// Seconds left on the calendar's time, negative once the alarm is overdue. A source that is not
// registered records a test failure and gives 0, so exists() is the one to use when absence is a
// valid answer.
long remainingOf(uint32_t source)
{
    long r = 0;
    EXPECT_EQ(cal()->queryAlarm(source, r), StatusCode::Success) << std::hex << source;
    return r;
}

bool exists(uint32_t source)
{
    long r = 0;
    return cal()->queryAlarm(source, r) == StatusCode::Success;
}

// What the calendar wrote to the console while `step` ran.
template <class Step> std::string tracesOf(Step step)
{
    testsupport::ConsoleCapture capture;
    step();
    return capture.text();
}

// eCalendar as an owner sees it: each event is counted and the sources in
// `consume` are asked for, as their owners' handlers would.
struct Owners
{
    // Guards the two lists, which the test's task and the task that runs the handler both use. The
    // event count is atomic because the waiting loops read it without the lock.
    std::mutex lock;
    std::vector<uint32_t> consume;
    std::vector<uint32_t> consumed;
    std::atomic<int> events{0};

    static Owners& get()
    {
        static Owners* owners = new Owners;  // the handler may run until exit
        return *owners;
    }
    // Asking isAlarmExpired is itself what consumes an alarm that is due, so listing a source in
    // `consume` decides whether a posted alarm is taken or left pending.
    static void handler(EVENT_TYPE, void*, unsigned long, void*)
    {
        Owners& o = get();
        std::lock_guard<std::mutex> hold(o.lock);
        for (uint32_t s : o.consume)
            if (CalServ::GetInstance()->isAlarmExpired(s))
                o.consumed.push_back(s);
        // Counted after the sources were asked for, so a test that sees the new count knows the
        // handler has finished consuming.
        ++o.events;
    }
    // Changes the lists and the count under the lock, so a handler in progress is either counted
    // before the reset or sees the new sources, never a mixture.
    void reset(std::vector<uint32_t> sources)
    {
        std::lock_guard<std::mutex> hold(lock);
        consume = std::move(sources);
        consumed.clear();
        events = 0;
    }
    std::vector<uint32_t> taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return consumed;
    }
};

// In a process whose start-up did not start the event manager.
void watchCalendarEvents()
{
    // The static makes this run once per process. Adding the handler again for each test would
    // count a single event several times.
    static const bool added = [] {
        EventManager* em = EventManager::GetInstance();
        em->Initialize();
        em->EnableEventHandling();
        em->AddHandlerEnd(eCalendar, nullptr, &Owners::handler);
        return true;
    }();
    (void)added;
}

template <class Pred> bool waitFor(Pred pred)
{
    // Waits for at most 6000 ticks. The condition is asked once more at the end, so one that comes
    // true during the last delay still counts.
    for (int i = 0; i < 6000 && !pred(); ++i)
        taskDelay(1);
    return pred();
}

// ---------------------------------------------------------------------------
// In this process, with no pack loaded.

class CalServAlarms : public ::testing::Test
{
protected:
    // The order matters: old alarms go first, then the handler is in place, then events still
    // queued from an earlier case are given time to drain, and only then are the counts cleared
    // and the calendar set to t0.
    void SetUp() override
    {
        cal()->clearAlarms();
        ASSERT_EQ(cal()->Initialize(), StatusCode::Success);
        watchCalendarEvents();
        // What an earlier case posted is handled before this one counts.
        taskDelay(sysClkRateGet() / 4);
        Owners::get().reset({});
        t0 = clockNow();
        cal()->updateTime(t0, false);
    }
    void TearDown() override { cal()->clearAlarms(); }

    // Registered, and the calendar's time put at t0: the remaining time is
    // then the duration plus the second the clock may have moved on.
    void add(uint32_t source, CalServ::alarmType type, uint32_t duration)
    {
        ASSERT_EQ(cal()->registerAlarm(source, type, duration), StatusCode::Success);
        cal()->updateTime(t0, false);
    }
    // The calendar's time moved on, and the posted events handled.
    void at(long t)
    {
        // updateTime posts the event, and the handler runs in another task, so a few ticks are
        // given up for it. Tests that need the event for certain use waitFor as well.
        cal()->updateTime(t, false);
        taskDelay(2);
    }

    // The calendar time each test counts from, so moments can be written as t0 plus seconds.
    long t0 = 0;
};

TEST_F(CalServAlarms, ADuplicateSourceIsRefusedAndShortDurationsWarn)
{
    add(kA, CalServ::ONE_SHOT, 1000);
    EXPECT_EQ(cal()->registerAlarm(kA, CalServ::REPEATING, 5000), StatusCode::BadAlarm);
    // About 1000 seconds remain, not 5000, which shows that the refused registration did not
    // replace the duration of the first.
    const long r = remainingOf(kA);
    EXPECT_GE(r, 1000);
    EXPECT_LE(r, 1002);
    EXPECT_EQ(cal()->cancelAlarm(kA), StatusCode::Success);
    // The second cancel finds nothing, so a successful cancel must have removed the alarm.
    EXPECT_EQ(cal()->cancelAlarm(kA), StatusCode::BadAlarm);

    struct Case
    {
        uint32_t duration;
        bool warns;
    };
    // The limit is ten minutes: 599 seconds warns, 600 does not. The warning does not refuse the
    // alarm, as both the registration and the later cancel must succeed.
    for (const Case& c : {Case{599, true}, Case{600, false}, Case{1, true}}) {
        const std::string out = tracesOf([&] { ASSERT_EQ(cal()->registerAlarm(kB, CalServ::ONE_SHOT, c.duration), StatusCode::Success); });
        EXPECT_EQ(out.find("is short. Calendar has accuracy of +/- 10 mins") != std::string::npos, c.warns)
            << c.duration << "\n" << out;
        ASSERT_EQ(cal()->cancelAlarm(kB), StatusCode::Success);
    }
    // 599 seconds is 9 * 60 + 59, shown as "9Mins:59Secs".
    const std::string out = tracesOf([&] { cal()->registerAlarm(kB, CalServ::ONE_SHOT, 599); });
    EXPECT_NE(out.find("CAL::registerAlarm: duration of 9Mins:59Secs is short."), std::string::npos) << out;
}

TEST_F(CalServAlarms, AlarmsAreAnsweredOnTheCalendarsTimeNotTheClocks)
{
    add(kA, CalServ::ONE_SHOT, 1000);
    const long r = remainingOf(kA);
    // The clock moving changes nothing until the calendar is moved.
    setClock(clockNow() + 5000);
    EXPECT_EQ(remainingOf(kA), r);
    EXPECT_FALSE(cal()->isAlarmExpired(kA));
    cal()->updateTime(t0 + 1500, false);
    // With about 1000 seconds left at t0, moving the calendar by 1500 leaves about -500.
    EXPECT_EQ(remainingOf(kA), r - 1500);  // overdue: negative
    EXPECT_LT(remainingOf(kA), 0);
    long none = 0;
    EXPECT_EQ(cal()->queryAlarm(kB, none), StatusCode::BadAlarm);
    // An unknown source is answered with "not expired" instead of an error, which lets an owner
    // ask without knowing whether its alarm exists.
    EXPECT_FALSE(cal()->isAlarmExpired(kB));
}

// Shows what asking does to an alarm that is due. A one-shot is reported and deleted, a repeating
// one is reported and started again, and a tracked one is neither reported nor removed.
TEST_F(CalServAlarms, EachTypeIsConsumedItsOwnWay)
{
    struct Case
    {
        CalServ::alarmType type;
        bool expired;  // what its owner is told once it is due
        bool kept;
    };
    const Case cases[] = {
        {CalServ::ONE_SHOT, true, false},
        {CalServ::REPEATING, true, true},
        {CalServ::TRACKED, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        cal()->clearAlarms();
        cal()->updateTime(t0, false);
        add(kA, c.type, 3600);
        EXPECT_FALSE(cal()->isAlarmExpired(kA)) << "not due yet";
        // Exactly the moment at which no time remains. The one-shot and repeating rows must
        // already report expiry there, so the limit itself counts as due.
        const long due = t0 + remainingOf(kA);
        cal()->updateTime(due, false);
        EXPECT_EQ(cal()->isAlarmExpired(kA), c.expired);
        EXPECT_EQ(exists(kA), c.kept);
        if (c.type == CalServ::REPEATING) {
            // The new period starts at the calendar's time when the alarm was consumed, so the
            // full 3600 seconds remain and a second question at the same moment gets "no".
            EXPECT_EQ(remainingOf(kA), 3600) << "re-armed from the calendar's time";
            EXPECT_FALSE(cal()->isAlarmExpired(kA));
        }
    }
}

TEST_F(CalServAlarms, OnlyTheFirstAlarmIsPostedUntilItIsConsumed)
{
    add(kA, CalServ::ONE_SHOT, 1000);
    add(kB, CalServ::ONE_SHOT, 2000);
    Owners& owners = Owners::get();
    // One second before the first alarm can be due, since its start may lie slightly after t0 but
    // not before it.
    std::string out = tracesOf([&] { at(t0 + 999); });
    EXPECT_EQ(out.find("posting ALARM"), std::string::npos) << out;
    EXPECT_EQ(owners.events.load(), 0);

    // Both due: one event, for the first; nobody consumes it.
    out = tracesOf([&] { at(t0 + 2500); });
    EXPECT_NE(out.find("CAL::checkAndDispatchAlarms: posting ALARM because of"), std::string::npos) << out;
    EXPECT_NE(out.find("\tsource\t\t:0x41414141 [A A A A ]"), std::string::npos) << out;
    ASSERT_TRUE(waitFor([&] { return owners.events.load() == 1; }));
    // The first alarm is still pending, so a later update neither posts it again nor posts the
    // second one, although that is overdue too.
    out = tracesOf([&] { at(t0 + 2600); });
    EXPECT_EQ(out.find("posting ALARM"), std::string::npos) << "posted once\n" << out;

    // Its owner consumes it at the next event; then the second is posted.
    owners.reset({kA, kB});
    // The test takes the first alarm itself, which frees the calendar to post the second at the
    // next update. The handler then finds kA gone and takes kB alone.
    EXPECT_TRUE(cal()->isAlarmExpired(kA));
    out = tracesOf([&] { at(t0 + 2700); });
    EXPECT_NE(out.find("\tsource\t\t:0x42424242"), std::string::npos) << out;
    ASSERT_TRUE(waitFor([&] { return owners.taken().size() == 1; }));
    EXPECT_EQ(owners.taken(), std::vector<uint32_t>{kB});
    EXPECT_FALSE(exists(kA));
    EXPECT_FALSE(exists(kB));
}

TEST_F(CalServAlarms, AnAlarmRegisteredLaterButDueSoonerIsPostedFirstWithoutASave)
{
    // No pack: nothing is saved, and the save is what used to sort them.
    add(kA, CalServ::ONE_SHOT, 2000);
    add(kB, CalServ::ONE_SHOT, 1000);
    Owners& owners = Owners::get();
    owners.reset({kB});
    // At t0 + 1500 only the alarm registered second is due. If the alarms stood in the order of
    // registration, the first, due at 2000, would hide it and nothing would be posted.
    const std::string out = tracesOf([&] { at(t0 + 1500); });
    EXPECT_NE(out.find("\tsource\t\t:0x42424242"), std::string::npos) << out;
    ASSERT_TRUE(waitFor([&] { return owners.taken().size() == 1; }));
    EXPECT_EQ(owners.taken(), std::vector<uint32_t>{kB});
    EXPECT_TRUE(exists(kA));
}

// A posted alarm that nobody takes would block the ones behind it. Once it has been pending longer
// than kStaleSeconds the calendar consumes it by the rule of its type, and `kept` says whether it
// still exists afterwards.
TEST_F(CalServAlarms, APostedAlarmItsOwnerLeavesIsConsumedAfterFiveMinutes)
{
    struct Case
    {
        CalServ::alarmType type;
        bool kept;
    };
    for (const Case& c : {Case{CalServ::ONE_SHOT, false}, Case{CalServ::REPEATING, true}, Case{CalServ::TRACKED, true}}) {
        SCOPED_TRACE(c.type);
        cal()->clearAlarms();
        cal()->updateTime(t0, false);
        add(kA, c.type, 1000);
        add(kB, CalServ::ONE_SHOT, 1200);
        const long posted = t0 + remainingOf(kA);
        at(posted);
        // The limit is exclusive: at exactly kStaleSeconds the alarm still waits, and one second
        // later it is discarded.
        at(posted + CalServ::kStaleSeconds);  // not yet stale
        EXPECT_TRUE(exists(kA));
        const std::string out = tracesOf([&] { at(posted + CalServ::kStaleSeconds + 1); });
        EXPECT_NE(out.find("Cal: discarding stale alarm: "), std::string::npos) << out;
        EXPECT_EQ(exists(kA), c.kept);
        if (c.type == CalServ::REPEATING) {
            // Discarding starts the repeating alarm again from the calendar's time, just as its
            // owner's question would have done.
            EXPECT_EQ(remainingOf(kA), 1000);
        }
        // A deleted one lets the later one be posted; a tracked one stays
        // posted and holds it back.
        const std::string next = tracesOf([&] { at(posted + CalServ::kStaleSeconds + 2); });
        if (c.type != CalServ::REPEATING) {
            EXPECT_EQ(next.find("\tsource\t\t:0x42424242") != std::string::npos, c.type == CalServ::ONE_SHOT) << next;
        }
    }
}

TEST_F(CalServAlarms, AClockJumpOfMoreThanAYearRebasesTheAlarms)
{
    struct Case
    {
        long jump;
        bool checkWarp;
        bool rebased;
    };
    // The limit is exclusive in both directions: a jump of exactly kWarpSeconds is taken as time
    // passing, one second more as a clock that was changed. With checkWarp false even three times
    // the limit moves nothing.
    const Case cases[] = {
        {CalServ::kWarpSeconds, true, false},
        {CalServ::kWarpSeconds + 1, true, true},
        {-(CalServ::kWarpSeconds + 1), true, true},
        {-CalServ::kWarpSeconds, true, false},
        {3 * CalServ::kWarpSeconds, false, false},
        {3600, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jump);
        cal()->clearAlarms();
        cal()->updateTime(t0, false);
        // Long enough that the alarm has a large remaining time to compare. An ordinary jump may
        // still take it below zero.
        add(kA, CalServ::ONE_SHOT, 40000000);
        const long before = remainingOf(kA);
        cal()->updateTime(t0 + c.jump, c.checkWarp);
        // Re-based: the time it has run is kept; otherwise its absolute time is.
        EXPECT_EQ(remainingOf(kA), c.rebased ? before : before - c.jump);
    }
}

TEST_F(CalServAlarms, TheIncrementLengthensAfterTwentyMinutesOfUptime)
{
    // Read before the first question about the increment, because the twenty minutes start to
    // count from there.
    const uint64_t first = getTimeSecond();
    const uint32_t start = cal()->getSecondsPerIncrement();
    // The answer depends on how long ago the process first asked, so the test can run only when
    // the short increment of 300 seconds is still in force.
    if (start != 300)
        GTEST_SKIP() << "an earlier case in this process asked first";
    const double speed = simClockSpeed();
    // Speeds the simulated clock up for the wait of 1201 seconds. The loop takes steps of 30
    // seconds and stops after 100 of them, so a clock that stands still cannot hang the test. The
    // old speed is put back before the check.
    simSetClockSpeed(2000);
    for (int i = 0; i < 100 && getTimeSecond() <= first + 1201; ++i)
        taskDelay(sysClkRateGet() * 30);
    simSetClockSpeed(speed);
    EXPECT_EQ(cal()->getSecondsPerIncrement(), 1800u);
}

TEST(CalServDump, ShowsWhatItHasBeforeThePack)
{
    // A fresh process: nothing initialised the calendar yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first dump comes before Initialize and must be the panic text alone. After Initialize,
    // but with no pack, the diagnostics print their heading and a notice in place of the alarm
    // list. Both are compared in full.
    EXPECT_EXIT(
        {
            std::ostringstream before;
            cal()->Dump(before, true);
            childCheck(before.str() == "WTF! YOU'VE PANICKED BEFORE THE DAWN OF TIME!\n", before.str());
            cal()->Initialize();
            std::ostringstream out;
            CalServ::calServDiags(out);
            childCheck(out.str() == "These are the diags for the Calendar Server\n\nNO ALARMS UNTIL PACK LOADED\n",
                       out.str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// On a pack, in child processes.

constexpr const char* kRootVariable = "OVU_CAL_TEST_ROOT";
// Four GiB for each disk image.
constexpr uint64_t kDiskBytes = 4ull << 30;
// A file in the shared root through which one child process hands times to the next, as nothing in
// memory survives between them.
constexpr const char* kNote = "/calendar-note";

// Starts the unit on the root named by the environment variable and insists on a loaded pack. The
// optional step is for state that must be set before start-up sees it, such as the clock.
void boot(bool clearDisk, const std::function<void()>& beforeStartUp = {})
{
    packtest::withCalendarUpdates = true;
    packtest::bootOnRoot(std::getenv(kRootVariable), clearDisk, beforeStartUp);
    childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
}

// Saves need the disks at full power; the power monitor may have let them idle.
void calendarAt(long t)
{
    DiskPowerManager::GetInstance()->SetState(DiskPowerManager::FullPower);
    cal()->updateTime(t, false);
}

// Gives back the time it set, so the caller can compare it with what the calendar writes in its
// record.
long calendarNow()
{
    const long t = clockNow();
    calendarAt(t);
    return t;
}

std::string dump()
{
    std::ostringstream out;
    cal()->Dump(out, true);
    return out.str();
}

// Whether the calendar has posted the alarm of `source`: its delivery time is set.
bool delivered(uint32_t source)
{
    // Works on the dump's text. It finds the line of the source, then looks backwards for the
    // nearest delivery time, which is printed earlier in the same alarm's block. A delivery time
    // of zero prints as a date in 1970, so any other year means the alarm was posted. A source
    // that is not listed counts as not delivered.
    const std::string text = dump();
    std::ostringstream head;
    head << "\tsource\t\t:0x" << std::hex << source;
    const size_t at = text.find(head.str());
    const size_t line = at == std::string::npos ? at : text.rfind("\tdeliveryTime\t:", at);
    if (line == std::string::npos)
        return false;
    const size_t end = text.find('\n', line);
    return text.substr(line, end - line).find("1970") == std::string::npos;
}

size_t alarmCount()
{
    const std::string d = dump();
    const size_t at = d.find("There are ");
    childCheck(at != std::string::npos, "a loaded calendar's dump\n" + d);
    // The count starts right after the ten characters of "There are ", and the conversion stops at
    // the first character that is not a digit.
    return std::stoul(d.substr(at + 10));
}

const Zone0InfoTable::Zone0Entry& entry()
{
    return *Zone0InfoTable::GetInstance()->GetEntry(CalServ::kEntryId);
}

// Reads the calendar's record where the zone-0 table places it, so the tests see the bytes as
// saved rather than the alarms in memory.
std::vector<uint8_t> readRecord()
{
    std::vector<uint8_t> b(CalServ::kRecordBytes);
    IOTracker ro(IOTracker::READ_ONLY);
    childCheck(SystemManager::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(
                   b.data(), CalServ::kRecordSectors, entry().zone, entry().startOffset, ro) == StatusCode::Success,
               "record read");
    return b;
}

// Puts a made-up record in the place of the saved one. Both the write and the commit of its
// tracker must succeed before a load is tried on it.
void writeRecord(std::vector<uint8_t> b)
{
    IOTracker rw(IOTracker::RW);
    childCheck(SystemManager::GetInstance()->pZoneMetaDataTracker->WriteThroughCache(
                   b.data(), CalServ::kRecordSectors, entry().zone, entry().startOffset, rw) == StatusCode::Success,
               "record written");
    childCheck(rw.commit() == StatusCode::Success, "record committed");
}

uint32_t word(const std::vector<uint8_t>& b, size_t at)
{
    // Copied byte by byte, since the offset into the vector need not suit a direct 32-bit access.
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void putWord(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A record as the calendar writes it: {start, duration, type, source} each.
std::vector<uint8_t> record(uint32_t wallTime, const std::vector<std::vector<uint32_t>>& alarms, uint32_t count,
                            uint32_t sig = 9, uint32_t ver = 1)
{
    // The header is four words: entry number, version, time and count, at offsets 0, 4, 8 and 12.
    // Alarms of 16 bytes follow from offset 16, and the rest stays zero. The count is passed apart
    // from the list so that a record can claim more alarms than it holds, and the loop stops at
    // the end of the buffer.
    std::vector<uint8_t> b(CalServ::kRecordBytes, 0);
    putWord(b, 0, sig);
    putWord(b, 4, ver);
    putWord(b, 8, wallTime);
    putWord(b, 12, count);
    for (size_t i = 0; i < alarms.size() && 16 + 16 * i < b.size(); ++i)
        for (size_t f = 0; f < 4; ++f)
            putWord(b, 16 + 16 * i + 4 * f, alarms[i][f]);
    return b;
}

void note(const std::string& text)
{
    std::ofstream(std::string(std::getenv(kRootVariable)) + kNote) << text;
}

// Reads the first line only, so a note with several numbers must keep them on one line.
std::string noted()
{
    std::ifstream in(std::string(std::getenv(kRootVariable)) + kNote);
    std::string text;
    std::getline(in, text);
    return text;
}

// Each test gets one root with two disk images, and its child processes start on it one after the
// other.
class CalServPack : public packtest::SharedRootTest
{
protected:
    CalServPack() : SharedRootTest(kRootVariable, "cal") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kDiskBytes);
    }
};

// The alarms, sorted by expiry in the record, outlive a power cut; a posted
// one is posted again after the load, its delivery not being kept.
void savedChild()
{
    boot(true);
    const long t = calendarNow();
    // B is registered before A although it expires a day later, so a record in the order of
    // registration would fail the sorting check below.
    childCheck(cal()->registerAlarm(kB, CalServ::REPEATING, 2 * 86400) == StatusCode::Success, "B");
    childCheck(cal()->registerAlarm(kA, CalServ::ONE_SHOT, 86400) == StatusCode::Success, "A");
    childCheck(cal()->registerAlarm(0x54545454, CalServ::TRACKED, 90 * 86400) == StatusCode::Success, "T");
    // Sets the calendar back to the exact second t, which the header's time is compared with.
    calendarAt(t);

    childCheck(std::memcmp(entry().userSignature, "CALENDAR", 8) == 0 && entry().version == 1 &&
                   entry().length == 4096,
               "entry 9 is CALENDAR, version 1, 4096 bytes");
    const std::vector<uint8_t> b = readRecord();
    childCheck(word(b, 0) == 9 && word(b, 4) == 1 && long(int32_t(word(b, 8))) == t, "header: 9, 1, the time");
    // The count may be above three, since the loaded unit can have alarms of its own. It must
    // equal the number in the dump.
    const uint32_t n = word(b, 12);
    childCheck(n == alarmCount() && n >= 3, "every alarm saved: " + std::to_string(n));
    long lastExpiry = 0;
    int mine = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = 16 + 16 * i;
        // An alarm stores its start and its duration, so its expiry is their sum. Equal expiries
        // are allowed.
        const long expiry = long(int32_t(word(b, at))) + word(b, at + 4);
        childCheck(expiry >= lastExpiry, "sorted by expiry at " + std::to_string(i));
        lastExpiry = expiry;
        const uint32_t source = word(b, at + 12);
        const uint32_t type = word(b, at + 8);
        // Each of the three adds one only if its type, and for A and B its duration too, is as
        // registered, so a total of 3 proves that none is missing or changed.
        if (source == kA)
            mine += type == CalServ::ONE_SHOT && word(b, at + 4) == 86400;
        if (source == kB)
            mine += type == CalServ::REPEATING && word(b, at + 4) == 2 * 86400;
        if (source == 0x54545454)
            mine += type == CalServ::TRACKED;
    }
    childCheck(mine == 3, "the three alarms as registered");
    for (size_t i = 16 + 16 * n; i < b.size(); ++i)
        childCheck(b[i] == 0, "zero after the alarms at " + std::to_string(i));

    // A falls due and is posted; nobody consumes it before the power goes.
    const long expiryA = t + remainingOf(kA);
    // The absolute expiry times are noted, because the next process starts at another moment and
    // remaining times could not be compared.
    note(std::to_string(expiryA) + " " + std::to_string(t + remainingOf(kB)));
    calendarAt(expiryA + 1);
    // The process must die here by SIGKILL, with no orderly unload that could save the calendar in
    // a better state.
    testsupport::powerCut();
}

void restartedChild()
{
    boot(false);
    // Added directly, as the start-up in boot() has already started the event manager. No sources
    // are set to be consumed, so the handler only counts and A stays pending for the check below.
    EventManager::GetInstance()->AddHandlerEnd(eCalendar, nullptr, &Owners::handler);
    std::istringstream in(noted());
    long expiryA = 0, expiryB = 0;
    in >> expiryA >> expiryB;
    const long t = calendarNow();
    // Remaining time plus the calendar's time gives the absolute expiry, which must be the same as
    // before the power cut.
    childCheck(t + remainingOf(kA) == expiryA && t + remainingOf(kB) == expiryB, "the alarms' times kept");
    childCheck(exists(0x54545454), "the tracked alarm kept");
    // Posted again: delivery is not saved.
    // Posted to us, or before our handler came (the daemon's first update
    // may come first): delivery is not saved, so a delivery time is a post.
    childCheck(testsupport::waitUntil([] { return Owners::get().events.load() >= 1 || delivered(kA); }, 600),
               "A posted again after the load");
    // This question also consumes A, as it is a one-shot.
    childCheck(cal()->isAlarmExpired(kA), "A due");

    // Unloaded, the calendar saves its time once more and then no longer.
    childCheck(cal()->UnloadDiskPack() == StatusCode::Success, "unloaded");
    childCheck(dump() == "NO ALARMS UNTIL PACK LOADED\n", dump());
    // The record is read after the unload, which may still write it, and before the new
    // registration. Equal bytes afterwards show that registering no longer saves.
    const std::vector<uint8_t> before = readRecord();
    childCheck(cal()->registerAlarm(0x55555555, CalServ::ONE_SHOT, 86400) == StatusCode::Success, "registered");
    childCheck(readRecord() == before, "no save without a loaded pack");
    std::_Exit(0);
}

TEST_F(CalServPack, AlarmsAreSavedSortedAndOutliveAPowerCut)
{
    // The two children share the root: the first leaves its record through a power cut, and the
    // second starts from what it left.
    EXPECT_EXIT(savedChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(restartedChild(), ::testing::ExitedWithCode(0), "");
}

// The saved time against the clock of the next start.
void clockChild(long clockAtStart)
{
    // The clock is set before start-up, so the load meets a clock that disagrees with the saved
    // time.
    boot(false, [clockAtStart] { setClock(clockAtStart); });
    const long saved = std::stol(noted());
    const long now = clockNow();
    // Whichever was later wins: a clock behind the saved time is moved up to it, and a clock ahead
    // of it is kept.
    childCheck(now >= saved && now >= clockAtStart, "the later of the two clocks: " + std::to_string(now - saved));
    childCheck(postedToEventLog("CAL::LoadDiskPack: sys and cal time now in sync at "), "in sync posted");
    calendarAt(now);
    // The new time becomes the saved time for the next row, so the rows build on each other.
    note(std::to_string(now));
    std::_Exit(0);
}

TEST_F(CalServPack, TheClockIsNeverBehindTheSavedTime)
{
    // This first start clears the disks and leaves a saved time close to the present for the first
    // row.
    EXPECT_EXIT(
        {
            boot(true);
            note(std::to_string(calendarNow()));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    struct Case
    {
        long clockAtStart;
        const char* trace;
    };
    const long now = time(nullptr);
    // The order counts. The first clock, in 2001, lies behind the saved time. The second runs 400
    // days ahead and is saved as the new time, so the third, three years in the past, is behind
    // again. The pattern leaves out the time of day.
    const Case cases[] = {
        {1000000000, "CAL::LDP: sys time is behind cal time, sys is Sun Sep  9 .*2001"},  // an early date
        {now + 400 * 86400, "CAL::LDP: sys time is ahead of cal time, cal is "},
        {now - 3 * 365 * 86400, "CAL::LDP: sys time is behind cal time, sys is "},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(clockChild(c.clockAtStart), ::testing::ExitedWithCode(0), c.trace) << c.clockAtStart;
}

void tooManyChild()
{
    boot(true);
    calendarNow();
    // The loaded unit may already have alarms, so the loop adds just enough to reach 256.
    const size_t had = alarmCount();
    for (uint32_t i = 0; had + i < 256; ++i)
        childCheck(cal()->registerAlarm(0x10000000 + i, CalServ::ONE_SHOT, 86400 + i) == StatusCode::Success,
                   "alarm " + std::to_string(i));
    childCheck(alarmCount() == 256, "256 in memory");
    // A 4096-byte record has room for (4096 - 16) / 16 = 255 alarms after its header. The 256th
    // stays in memory but is left out of the save, with a notice in the event log.
    childCheck(postedToEventLog("CAL::saveState: TOO MANY ALARMS, NOT SAVING 1 ALARMS"), "the one not saved posted");
    childCheck(word(readRecord(), 12) == 255, "255 saved");
    // Memory is emptied first, so the alarms counted after the load can have come only from the
    // record.
    cal()->clearAlarms();
    childCheck(cal()->LoadDiskPack() == StatusCode::Success, "loaded again");
    childCheck(alarmCount() == 255, "255 loaded");
    std::_Exit(0);
}

TEST_F(CalServPack, TwoHundredFiftySixAlarmsSaveTwoHundredFiftyFive)
{
    EXPECT_EXIT(tooManyChild(), ::testing::ExitedWithCode(0), "");
}

// Records a load must read with care, each loaded afresh over the same pack.
void damagedChild()
{
    boot(true);
    const long t = calendarNow();
    const uint32_t old = uint32_t(t - 7200);  // saved two hours ago
    // Exactly as many alarms as the record holds, each with its own source, so a load that drops
    // or repeats one changes the count.
    std::vector<std::vector<uint32_t>> full;
    for (uint32_t i = 0; i < 255; ++i)
        full.push_back({old, 86400 + i, CalServ::ONE_SHOT, 0x20000000 + i});
    struct Case
    {
        // The bytes to load, whether a pack-load alarm is already registered, and what the load
        // must give: the number of alarms and, if not null, a posted text.
        const char* name;
        std::vector<uint8_t> bytes;
        bool registerPackLoadAlarm;  // as the pack load has before the calendar loads
        size_t alarms;
        const char* posted;  // or null
    };
    // A count of 256 or 100000 must be cut to the 255 alarms that fit, and a wrong entry number or
    // version rejects the record with a notice. Where a source occurs twice, or is already
    // registered when the load begins, the earlier one stands. In the last row the saved pack-load
    // alarm was due 7200 - 600 = 6600 seconds ago and would fire at once if it were taken over.
    const Case cases[] = {
        {"a count past what the record holds", record(old, full, 100000), false, 255, nullptr},
        {"a count of 256", record(old, full, 256), false, 255, nullptr},
        {"another entry number", record(old, full, 1, 7), false, 0,
         "CAL::loadSavedState: Zone0 content weird, sig = 0x7, ver = 0x1"},
        {"another version", record(old, full, 1, 9, 2), false, 0,
         "CAL::loadSavedState: Zone0 content weird, sig = 0x9, ver = 0x2"},
        {"a source twice", record(old, {{old, 900, 0, kA}, {old, 99999, 1, kA}}, 2), false, 1, nullptr},
        // A load the power cut short saved its watchdog: it must not fire in this one.
        {"a saved pack-load alarm", record(old, {{old, 600, 0, kSMLD}, {old, 86400, 0, kA}}, 2), true, 2, nullptr},
    };
    for (const Case& c : cases) {
        writeRecord(c.bytes);
        // Cleared after the record is written and before the load. The pack-load alarm is
        // registered after the clearing, or it would be lost.
        cal()->clearAlarms();
        if (c.registerPackLoadAlarm)
            childCheck(cal()->registerAlarm(kSMLD, CalServ::ONE_SHOT, 600) == StatusCode::Success, c.name);
        childCheck(cal()->LoadDiskPack() == StatusCode::Success, c.name);
        childCheck(alarmCount() == c.alarms, std::string(c.name) + ": " + std::to_string(alarmCount()));
        if (c.posted)
            childCheck(postedToEventLog(c.posted), std::string(c.name) + ": posted " + c.posted);
        if (c.registerPackLoadAlarm) {
            const long r = remainingOf(kSMLD);
            childCheck(r > 0 && r <= 600, std::string(c.name) + ": the registered one stands, " + std::to_string(r));
            // An update followed by a second of waiting gives an overdue alarm the chance to fire,
            // so the missing notice means something.
            calendarNow();
            taskDelay(sysClkRateGet());
            childCheck(!postedToEventLog("SM::ALARM: PACK LOADED, MUST HAVE BEEN AN EARLIER LOAD FAILURE"),
                       "no pack-load alarm fired");
            // Cancels until none is left, so even a second alarm with the same source would not
            // reach the next step.
            while (cal()->cancelAlarm(kSMLD) != StatusCode::BadAlarm) {
            }
        }
        // The first copy ran for 900 seconds from two hours ago and stands at about -6300. The
        // second copy, with 99999 seconds, would still be far above zero.
        if (std::string(c.name) == "a source twice")
            childCheck(remainingOf(kA) < 0, "the first copy of the source kept");
    }
    // An entry of another version holds nothing for this calendar.
    Zone0InfoTable::GetInstance()->GetEntry(CalServ::kEntryId)->version = 2;
    // The record's own header is still valid at this point, so an empty calendar can come only
    // from the version in the table entry. The load itself reports success.
    cal()->clearAlarms();
    childCheck(cal()->LoadDiskPack() == StatusCode::Success && alarmCount() == 0, "entry version 2: nothing loaded");
    std::_Exit(0);
}

TEST_F(CalServPack, DamagedRecordsLoadNoMoreThanTheyHoldAndNoStaleWatchdog)
{
    // The pattern also requires the trace of a load of 255 alarms, on top of the checks made in
    // the child.
    EXPECT_EXIT(damagedChild(), ::testing::ExitedWithCode(0), "CalServ::loadSavedState: loaded 255 alarms");
}

void dumpChild()
{
    boot(true);
    const long t = calendarNow();
    // The first alarm started 100 seconds ago and ran for 50, so it must show as expired and
    // pending. The others take the remaining types, and type 7 must show as UNKNOWN. The last
    // source has a zero top byte: it prints as 0x414243, with an empty place after its three
    // letters.
    writeRecord(record(uint32_t(t), {{uint32_t(t - 100), 50, 0, kSMLD}, {uint32_t(t), 3600, 1, kA},
                                     {uint32_t(t), 7200, 2, kB}, {uint32_t(t), 9000, 7, 0x00414243}},
                       4));
    // The alarms from start-up are dropped before the load, so the dump must count exactly the
    // four in the record.
    cal()->clearAlarms();
    childCheck(cal()->LoadDiskPack() == StatusCode::Success, "loaded");
    std::string out;
    childCheck(testsupport::runConsoleLine("state cal", &out) == 0, "state cal");
    // The parts span several lines where the order of the fields within one alarm matters, which
    // ties a type to its source.
    for (const char* part :
         {"CALENDAR SERVER INFORMATION", "There are 4 alarms at ", "ALARMS\n------\n\tstartTime\t:",
          "\tremaining\t:EXPIRED & PENDING DELIVERY\n\tsource\t\t:0x534d4c44 [D L M S ]\n\ttype\t\t:ONE SHOT\n\n",
          "\tduration\t:1Hrs\n", "\tsource\t\t:0x41414141 [A A A A ]\n\ttype\t\t:REPEATING\n",
          "\ttype\t\t:TRACKED\n", "\tsource\t\t:0x414243 [C B A  ]\n\ttype\t\t:UNKNOWN\n"})
        childCheck(out.find(part) != std::string::npos, std::string("state cal shows ") + part + "\n" + out);
    // The same list must also be reachable through the diagnostics manager under the name
    // "CalServ", with its heading in front.
    std::ostringstream diags;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(diags, "CalServ");
    childCheck(diags.str().find("These are the diags for the Calendar Server\n\nThere are 4 alarms at ") !=
                   std::string::npos,
               "diags\n" + diags.str());
    std::_Exit(0);
}

TEST_F(CalServPack, TheDumpShowsEveryAlarm)
{
    EXPECT_EXIT(dumpChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
