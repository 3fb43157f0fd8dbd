// The system and disk event logs. Posting and the console run in this process
// on logs that never see a pack; everything that needs a loaded pack runs in
// child processes (fresh copies of this binary) on one root shared through the
// environment, so a restart is a new child on the same disks.

#include "pack/EventLogManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "platform/FlashConfigData.h"
#include "pack/J2Manager.h"
#include "pack/PackRestartSupport.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"

namespace {

using testsupport::childCheck;
using testsupport::childFail;
using testsupport::lines;
using testsupport::runConsoleLine;

constexpr const char* kRootVariable = "OVU_ELM_TEST_ROOT";
// Room for the zone table and zones 0 and 1 (sparse images).
constexpr uint64_t kDiskBytes = 4ull << 30;

std::string textOf(const EventLogManager::Record& r) { return std::string(r.text, strnlen(r.text, sizeof r.text)); }

std::vector<std::string> texts(const std::vector<EventLogManager::Record>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(textOf(r));
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Posting and the console, on logs of this process that no pack has loaded.

TEST(EventLogPosting, TextsLongerThanARecordAreCutTo119Characters)
{
    struct Case
    {
        size_t length;
        size_t kept;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{119, 119}, Case{120, 119}, Case{200, 119}}) {
        SCOPED_TRACE(c.length);
        EventLogManager log;
        std::string text;
        for (size_t i = 0; i < c.length; ++i)
            text += static_cast<char>('a' + i % 26);
        ASSERT_EQ(log.PostEvent(text.c_str()), StatusCode::Success);
        const auto pending = log.PendingRecords();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(textOf(pending[0]), text.substr(0, c.kept));
        // The rest of the field is NUL, so the record reads the same from any copy.
        for (size_t i = c.kept; i < sizeof pending[0].text; ++i)
            ASSERT_EQ(pending[0].text[i], '\0') << i;
        EXPECT_NE(pending[0].time.get(), 0u);
    }
}

TEST(EventLogPosting, ThePendingListKeepsTheNewest1599AndCountsWhatItDrops)
{
    EventLogManager log;
    for (int i = 0; i < 1700; ++i)
        log.PostEvent(("r" + std::to_string(i)).c_str());
    const auto pending = texts(log.PendingRecords());
    ASSERT_EQ(pending.size(), 1599u);
    EXPECT_EQ(pending.front(), "r101");
    EXPECT_EQ(pending.back(), "r1699");
    EXPECT_EQ(log.DroppedPendingRecords(), 101u);
}

class EventLogConsole : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SystemManager* sm = SystemManager::GetInstance();
        m_savedSystem = sm->pEventLog;
        m_savedDisk = sm->pDiskLog;
        sm->pEventLog = &m_system;
        sm->pDiskLog = &m_disk;
    }
    void TearDown() override
    {
        SystemManager* sm = SystemManager::GetInstance();
        sm->pEventLog = m_savedSystem;
        sm->pDiskLog = m_savedDisk;
    }

    EventLogManager m_system;
    EventLogManager m_disk;
    EventLogManager* m_savedSystem = nullptr;
    EventLogManager* m_savedDisk = nullptr;
};

TEST_F(EventLogConsole, PostJoinsTheWordsAndTheLogShowsWhatWaitsForAPack)
{
    std::string out;
    ASSERT_EQ(runConsoleLine("eventpost a b c", &out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(runConsoleLine("disklogpost d  e", &out), 0);
    // The console names every command it runs in the system log, too.
    const auto system = texts(m_system.PendingRecords());
    EXPECT_EQ(std::count(system.begin(), system.end(), "a b c"), 1) << ::testing::PrintToString(system);
    EXPECT_EQ(texts(m_disk.PendingRecords()), std::vector<std::string>{"d e"});

    ASSERT_EQ(runConsoleLine("eventlog", &out), 0);
    const auto shown = lines(out);
    ASSERT_GE(shown.size(), 6u) << out;
    EXPECT_TRUE(testsupport::hasShape(shown[0], "zenta Event Log Generated on Aaa Aaa 99 99:99:99 9999")) << shown[0];
    EXPECT_EQ(shown[1], std::string(37, '='));
    EXPECT_EQ(shown[2], "DISK PACK NOT LOADED");
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                            [](const std::string& l) {
                                return testsupport::hasShape(l, "Aaa Aaa 99 99:99:99 9999: a b c");
                            }),
              1)
        << out;
    EXPECT_TRUE(contains(shown[shown.size() - 3], ": OVU: executing command 'disklogpost d e '")) << out;
    EXPECT_EQ(shown[shown.size() - 2], std::string(37, '='));
    EXPECT_EQ(shown.back().rfind("zenta Event Log Generated on ", 0), 0u);

    ASSERT_EQ(runConsoleLine("disklog", &out), 0);
    EXPECT_TRUE(contains(out, ": d e\n")) << out;
    EXPECT_FALSE(contains(out, "a b c")) << out;

    // Neither log has a pack: clearing changes nothing.
    ASSERT_EQ(runConsoleLine("eventclear", &out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(runConsoleLine("disklogclear", &out), 0);
    EXPECT_EQ(texts(m_disk.PendingRecords()), std::vector<std::string>{"d e"});
}

TEST_F(EventLogConsole, ShowingRefusesOtherWordsWithItsUsage)
{
    struct Case
    {
        const char* line;
        const char* usage;
    };
    for (const Case c : {Case{"eventlog cache flash", "eventlog [cache|flash]\n"},
                         Case{"eventlog pack", "eventlog [cache|flash]\n"},
                         Case{"disklog flash cache", "disklog [cache|flash]\n"},
                         Case{"disklog x", "disklog [cache|flash]\n"}}) {
        SCOPED_TRACE(c.line);
        std::string out;
        EXPECT_EQ(runConsoleLine(c.line, &out), -1);
        EXPECT_EQ(out, c.usage);
    }
    // An empty log shows only its frame; the copies of a log not yet started nothing.
    std::string out;
    ASSERT_EQ(runConsoleLine("disklog", &out), 0);
    EXPECT_EQ(lines(out).size(), 4u) << out;
    for (const char* line : {"eventlog cache", "eventlog flash", "cachedlog"}) {
        ASSERT_EQ(runConsoleLine(line, &out), 0);
        EXPECT_EQ(out, "") << line;
    }
}

// ---------------------------------------------------------------------------
// In the child.

void check(bool ok, const std::string& why) { childCheck(ok, why); }

// The whole start-up on the shared root, the pack's cold start included.
void boot(const std::function<void()>& beforeStartUp = nullptr)
{
    packtest::bootOnRoot(std::getenv(kRootVariable), false, beforeStartUp);
}

EventLogManager& systemLog() { return *SystemManager::GetInstance()->pEventLog; }
EventLogManager& diskLog() { return *SystemManager::GetInstance()->pDiskLog; }

// Until the record with the text has been written (it is in the memory ring then).
void waitWritten(EventLogManager& log, const std::string& text)
{
    for (int i = 0; i < 3000; ++i) {
        for (const auto& r : log.CachedRecords())
            if (textOf(r) == text)
                return;
        usleep(2000);
    }
    childFail("never written: " + text);
}

// The texts of the pack log in order: the dump's lines between its frames,
// without their time stamps.
std::vector<std::string> packLog(EventLogManager& log)
{
    std::ostringstream out;
    log.DumpLog(out, false);
    std::vector<std::string> shown = lines(out.str());
    std::vector<std::string> records;
    // A stamp is "Aaa Aaa 99 99:99:99 9999: "; a text with a line end of its
    // own goes on in a line without one.
    for (size_t i = 2; i + 2 < shown.size(); ++i) {
        const std::string& line = shown[i];
        const bool stamped = line.size() >= 26 && line[24] == ':' && line[25] == ' ';
        records.push_back(stamped ? line.substr(26) : line);
    }
    return records;
}

bool has(const std::vector<std::string>& records, const std::string& text)
{
    for (const auto& r : records)
        if (r == text)
            return true;
    return false;
}

bool posted(const std::string& text) { return testsupport::postedToEventLog(text); }

struct FlashCopy
{
    long size = -1;
    uint32_t cursor = 0;
    std::vector<std::string> slots;
};

FlashCopy readFlash(const std::string& root)
{
    FlashCopy f;
    std::ifstream in(root + "/rfa/eventLog", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && data.empty())
        return f;
    f.size = static_cast<long>(data.size());
    if (data.size() < 4)
        return f;
    std::memcpy(&f.cursor, data.data(), 4);
    for (size_t at = 4; at + 124 <= data.size(); at += 124)
        f.slots.emplace_back(data.data() + at + 4, strnlen(data.data() + at + 4, 120));
    return f;
}

// Once the journal has written the log out, every sector of it comes from the
// disks, the first read of each disk delayMs late.
void slowReadsFromTheDisks(uint32_t delayMs)
{
    for (int i = 0; i < 6000 && !J2Manager::GetInstance()->journalsClean(); ++i)
        taskDelay(6);
    check(J2Manager::GetInstance()->journalsClean(), "the journal wrote the log out");
    SystemManager::GetInstance()->pZoneMetaDataTracker->Flush(true);
    SataFault slow;
    slow.kind = SataFault::Delay;
    slow.op = SATA_OP_READ;
    slow.delayMs = delayMs;
    slow.remaining = 1;
    std::string error;
    for (unsigned slot : {0u, 1u, 2u})
        check(SataDriver::instance().addFault(slot, slow, error), "delay fault: " + error);
}

void clearDiskFaults()
{
    std::string error;
    for (unsigned slot : {0u, 1u, 2u})
        SataDriver::instance().clearFaults(slot, error);
}

// ---------------------------------------------------------------------------
// In the parent.

class EventLogPackTest : public packtest::SharedRootTest
{
protected:
    EventLogPackTest() : SharedRootTest(kRootVariable, "elm") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0, 1, 2}, kDiskBytes);
    }
};

TEST_F(EventLogPackTest, APostedTextIsInThePackLogAndStillThereAfterARestart)
{
    const std::string longText(200, 'x');
    EXPECT_EXIT(
        {
            boot();
            const std::string root = std::getenv(kRootVariable);
            check(systemLog().IsDiskPackLoaded() && diskLog().IsDiskPackLoaded(), "both logs loaded");
            // Made new at this load: its size, and a slot for every record copied so far.
            const FlashCopy made = readFlash(root);
            check(made.size == 24804, "flash copy of 24804 bytes, not " + std::to_string(made.size));
            check(made.cursor < 200, "cursor within the slots");

            check(runConsoleLine("eventpost a b c") == 0, "eventpost");
            waitWritten(systemLog(), "a b c");
            systemLog().PostEvent(longText.c_str());
            waitWritten(systemLog(), longText.substr(0, 119));
            check(runConsoleLine("disklogpost hello disk") == 0, "disklogpost");
            waitWritten(diskLog(), "hello disk");

            const auto log = packLog(systemLog());
            check(has(log, "a b c"), "a b c in the pack log");
            check(has(log, longText.substr(0, 119)) && !has(log, longText.substr(0, 120)), "cut to 119");
            check(!has(log, "hello disk"), "the disk log's text stays in the disk log");
            check(has(packLog(diskLog()), "hello disk"), "hello disk in the disk log");
            // The banner and the cold start's texts waited for the pack and came first.
            check(!log.empty() && log[0].empty() && log[1] == "SYSTEM BOOTING:", "banner first");

            // The flash cursor moved on by one slot per record, the record in the slot it left.
            const FlashCopy before = readFlash(root);
            systemLog().PostEvent("one more");
            waitWritten(systemLog(), "one more");
            const FlashCopy after = readFlash(root);
            check(after.size == 24804, "still 24804 bytes");
            check(after.cursor == (before.cursor + 1) % 200, "cursor advanced by one");
            check(after.slots[before.cursor] == "one more", "record in the slot the cursor left");

            std::string out;
            runConsoleLine("disklog flash", &out);
            check(out == "No flash copy of this event log\n", "the disk log has no flash copy: " + out);

            // A record stamped before its predecessor is marked in the dump.
            timespec now{};
            ovuClockGettime(OVU_CLOCK_REALTIME, &now);
            timespec earlier = now;
            earlier.tv_sec -= 3600;
            ovuClockSettime(OVU_CLOCK_REALTIME, &earlier);
            systemLog().PostEvent("an hour earlier");
            ovuClockSettime(OVU_CLOCK_REALTIME, &now);
            waitWritten(systemLog(), "an hour earlier");
            const auto marked = packLog(systemLog());
            check(marked.size() >= 2 && marked[marked.size() - 2] ==
                                            std::string(26, ' ') + "**** TIMESTAMP RESET BEFORE PREVIOUS TIMESTAMP ****",
                  "timestamp reset line");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EXIT(
        {
            boot();
            std::string out;
            check(runConsoleLine("eventlog", &out) == 0, "eventlog");
            check(contains(out, ": a b c\n"), "a b c after the restart: " + out);
            check(runConsoleLine("disklog", &out) == 0, "disklog");
            check(contains(out, ": hello disk\n"), "hello disk after the restart");
            // The memory ring is filled from the pack at load.
            check(runConsoleLine("eventlog cache", &out) == 0 && contains(out, ": a b c\n"), "in the memory ring");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EXIT(
        {
            // Asked for by the setting, the cold start prints the log of the
            // pack it is about to load, from the disks, and writes nothing.
            std::ostringstream printed;
            std::streambuf* console = std::cout.rdbuf(printed.rdbuf());
            boot([] { FlashConfigData::GetInstance()->SetValueUint32("displayelm", 1); });
            std::cout.rdbuf(console);
            check(contains(printed.str(), ": a b c\n"), "the read-only display shows the pack log");
            check(systemLog().IsDiskPackLoaded() && has(packLog(systemLog()), "a b c"), "then the pack loads");

            // Clearing empties the pack log but not the memory ring.
            std::string out;
            check(runConsoleLine("eventclear", &out) == 0 && out.empty(), "eventclear prints nothing");
            check(packLog(systemLog()).empty(), "the pack log is empty");
            check(runConsoleLine("eventlog cache", &out) == 0 && contains(out, ": a b c\n"), "memory ring kept");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EventLogPackTest, TheRingKeepsTheNewest1599Records)
{
    EXPECT_EXIT(
        {
            boot();
            const std::string root = std::getenv(kRootVariable);
            for (int i = 0; i < 1700; ++i)
                systemLog().PostEvent(("r" + std::to_string(i)).c_str());
            waitWritten(systemLog(), "r1699");
            const auto log = packLog(systemLog());
            check(log.size() == 1599, "1599 records, not " + std::to_string(log.size()));
            check(log.front() == "r101" && log.back() == "r1699", "the newest: " + log.front() + " to " + log.back());
            for (size_t i = 0; i < log.size(); ++i)
                check(log[i] == "r" + std::to_string(101 + i), "in posting order at " + std::to_string(i));

            // The flash copy has wrapped: its newest slot sits just before the cursor.
            const FlashCopy flash = readFlash(root);
            check(flash.size == 24804 && flash.cursor < 200, "flash copy intact");
            check(flash.slots[(flash.cursor + 199) % 200] == "r1699", "newest copied record before the cursor");
            check(flash.slots[flash.cursor] == "r1500", "oldest copied record at the cursor");

            // The memory ring holds the newest 200.
            const auto cached = texts(systemLog().CachedRecords());
            check(cached.size() == 200 && cached.front() == "r1500" && cached.back() == "r1699", "memory ring");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A post never waits for a dump that reads the pack: the disks' own threads
// post while they handle a request that a dump may be waiting for.
TEST_F(EventLogPackTest, APostDoesNotWaitForADumpReadingThePack)
{
    EXPECT_EXIT(
        {
            boot();
            systemLog().PostEvent("before the dump");
            waitWritten(systemLog(), "before the dump");
            slowReadsFromTheDisks(1500);

            std::atomic<bool> dumped{false};
            SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
            taskSpawnFunction("tDumper", 100, 0, 65536, [&] {
                std::ostringstream out;
                systemLog().DumpLog(out, false);
                dumped = true;
                semGive(done);
            });
            taskDelay(6);  // the dump is waiting for its first read by now
            systemLog().PostEvent("during the dump");
            check(!dumped.load(), "the post returned while the dump still read");
            check(semTake(done, 1200 * sysClkRateGet()) == OK, "the dump ended");
            clearDiskFaults();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The event thread may run ProcessEvents at any time (an eELMPost event left
// from before an unload): a reload must not let it write before the header is
// read back, or it appends at slot 0 of an empty header over the oldest record.
TEST_F(EventLogPackTest, AReloadWritesNothingBeforeItsHeaderIsRead)
{
    EXPECT_EXIT(
        {
            boot();
            EventLogManager& log = systemLog();
            log.PostEvent("before the reload");
            waitWritten(log, "before the reload");
            const auto before = packLog(log);
            check(log.UnloadDiskPack() == StatusCode::Success, "unload");
            log.PostEvent("waited for the reload");
            // The header comes slowly from the disks, so the reload takes its time.
            slowReadsFromTheDisks(300);

            std::atomic<bool> stop{false};
            SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
            taskSpawnFunction("tStaleELM", 100, 0, 65536, [&] {
                while (!stop.load())
                    log.ProcessEvents();
                semGive(done);
            });
            const StatusCode rc = log.LoadDiskPack(false);
            stop = true;
            check(semTake(done, 600 * sysClkRateGet()) == OK, "the writer stopped");
            check(rc == StatusCode::Success, "reload");
            clearDiskFaults();

            const auto after = packLog(log);
            check(after.size() == before.size() + 1, "one record more: " + std::to_string(after.size()));
            check(std::equal(before.begin(), before.end(), after.begin()), "the older records kept in place");
            check(after.back() == "waited for the reload", "the waiting text last: " + after.back());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A header as it might be found on the pack.
struct HeaderCase
{
    const char* name;
    std::function<void(eventlog::SectionHeader&)> damage;
    bool fixCrc;              // the damage is written with a matching CRC
    const char* reason;       // as the rebuild names it; null: the header is used
};

StatusCode rewriteHeader(EventLogManager& log, const HeaderCase& c)
{
    ZoneMetaDataTracker* zmdt = SystemManager::GetInstance()->pZoneMetaDataTracker;
    eventlog::SectionHeader header{};
    IOTracker iot(IOTracker::RW);
    StatusCode rc = zmdt->ReadThroughCache(&header, 1, log.zone(), log.startOffset(), iot);
    if (rc == StatusCode::Success) {
        c.damage(header);
        if (c.fixCrc) {
            header.crc = 0;
            header.crc = GetCRC(&header, sizeof header);
        }
        rc = zmdt->WriteThroughCache(&header, 1, log.zone(), log.startOffset(), iot);
    }
    iot.commit();
    return rc;
}

eventlog::SectionHeader readHeader(EventLogManager& log)
{
    eventlog::SectionHeader header{};
    IOTracker iot(IOTracker::READ_ONLY);
    check(SystemManager::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(&header, 1, log.zone(),
                                                                                 log.startOffset(), iot) ==
              StatusCode::Success,
          "header read");
    return header;
}

TEST_F(EventLogPackTest, AHeaderThatCannotBeTrustedIsRebuiltEmpty)
{
    using eventlog::SectionHeader;
    const std::vector<HeaderCase> cases = {
        {"CRC", [](SectionHeader& h) { h.crc = h.crc + 1; }, false, "StatusCode::BadMetadataCRC"},
        {"signature", [](SectionHeader& h) { h.signature[0] = 'X'; }, true, "StatusCode::CorruptedZone0Entry"},
        {"write index", [](SectionHeader& h) { h.writeIndex = 1600; }, true, "StatusCode::CorruptedZone0Entry"},
        {"oldest index", [](SectionHeader& h) { h.oldestIndex = 70000; }, true, "StatusCode::CorruptedZone0Entry"},
        {"ring offset", [](SectionHeader& h) { h.ringOffset = 0; }, true, "StatusCode::CorruptedZone0Entry"},
        {"capacity", [](SectionHeader& h) { h.capacity = 1601; }, true, "StatusCode::CorruptedZone0Entry"},
        {"record size", [](SectionHeader& h) { h.recordSize = 120; }, true, "StatusCode::CorruptedZone0Entry"},
        // An older header has no CRC: it is upgraded and keeps its records.
        {"version 1", [](SectionHeader& h) { h.version = 1; h.crc = 0x12345678; }, false, nullptr},
    };
    EXPECT_EXIT(
        {
            boot();
            EventLogManager& log = systemLog();
            for (const HeaderCase& c : cases) {
                log.PostEvent("kept until the header goes");
                waitWritten(log, "kept until the header goes");
                check(log.UnloadDiskPack() == StatusCode::Success, "unload");
                check(rewriteHeader(log, c) == StatusCode::Success, std::string("damage ") + c.name);
                log.PostEvent(c.name);  // waits for the load
                check(log.LoadDiskPack(false) == StatusCode::Success, std::string("load with ") + c.name);
                const auto after = packLog(log);
                const SectionHeader header = readHeader(log);
                check(header.version == 2 && header.crc == [&] {
                    SectionHeader copy = header;
                    copy.crc = 0;
                    return GetCRC(&copy, sizeof copy);
                }(), std::string("a sound header again after ") + c.name);
                if (!c.reason) {
                    check(has(after, "kept until the header goes"), std::string("records kept with ") + c.name);
                    check(posted("ELM: update version number from 1 to 2"), "upgrade posted");
                    check(has(after, c.name), "the pending text written");
                    continue;
                }
                const std::string recreated = std::string("ELM: Corrupted ELM Header - recreated (error : ") + c.reason + ")";
                check(!has(after, "kept until the header goes"), std::string("emptied with ") + c.name);
                // The pending text first, then the rebuild's own two records.
                check(after.size() == 3 && after[0] == c.name && after[1] == recreated &&
                          after[2].rfind("ELM: created metadata in zone 0 offset 0x", 0) == 0,
                      std::string("rebuilt log with ") + c.name + ": " + (after.empty() ? "" : after[0]));
            }

            // A read-only load reports the damage and writes nothing.
            log.UnloadDiskPack();
            check(rewriteHeader(log, cases[0]) == StatusCode::Success, "damage for the read-only load");
            const SectionHeader damaged = readHeader(log);
            check(log.LoadDiskPack(true) == StatusCode::BadMetadataCRC, "read-only load refuses the CRC");
            const SectionHeader still = readHeader(log);
            check(std::memcmp(&damaged, &still, sizeof still) == 0, "nothing written");
            check(!log.IsDiskPackLoaded(), "not loaded");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EventLogPackTest, ASectionOfAnUnknownVersionIsMadeAgainWhereItCannotReachANeighbour)
{
    EXPECT_EXIT(
        {
            boot();
            EventLogManager& log = systemLog();
            Zone0InfoTable* table = Zone0InfoTable::GetInstance();
            check(log.UnloadDiskPack() == StatusCode::Success, "unload");
            // The entry shrinks to one block of an unknown version, and a
            // neighbour record takes the space right behind it.
            Zone0InfoTable::Zone0Entry* entry = table->GetEntry(Zone0InfoTable::EventLogId);
            const uint32_t start = entry->startOffset;
            entry->length = 4096;
            entry->version = 7;
            std::vector<uint8_t> mark(512, 0xA5);
            {
                IOTracker iot(IOTracker::RW);
                table->WriteZ0IT(iot);
                const auto* sig = reinterpret_cast<const unsigned char*>("NEIGHBOR");
                Zone0InfoTable::Zone0Entry* neighbour = table->CreateEntry(17, 1, 4096, sig, iot);
                check(neighbour->startOffset == start + 4096, "the neighbour right behind the shrunk entry");
                check(SystemManager::GetInstance()->pZoneMetaDataTracker->WriteThroughCache(
                          mark.data(), 1, 0, neighbour->startOffset, iot) == StatusCode::Success,
                      "neighbour written");
                iot.commit();
            }
            check(log.LoadDiskPack(false) == StatusCode::Success, "load");
            entry = table->GetEntry(Zone0InfoTable::EventLogId);
            check(entry->version == 2 && entry->length == 199168, "a whole section of our version");
            const Zone0InfoTable::Zone0Entry* neighbour = table->GetEntry(17);
            check(entry->startOffset >= neighbour->startOffset + neighbour->length ||
                      entry->startOffset + entry->length <= neighbour->startOffset,
                  "apart from the neighbour");
            std::vector<uint8_t> back(512, 0);
            IOTracker iot(IOTracker::READ_ONLY);
            check(SystemManager::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(
                      back.data(), 1, 0, neighbour->startOffset, iot) == StatusCode::Success &&
                      back == mark,
                  "the neighbour's record intact");
            log.PostEvent("in the new section");
            waitWritten(log, "in the new section");
            check(has(packLog(log), "in the new section"), "the log works in its new place");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

struct BannerCase
{
    const char* serial;
    bool battery;
    const char* boot;  // the banner's second text, up to the version
    bool mismatch;
};

TEST_F(EventLogPackTest, TheBootBannerNamesPlatformSerialAndBattery)
{
    for (const BannerCase& c : {BannerCase{"OVSIM0051234", true, "ELM: Boot Vorlix OVSIM0051234, bat ON, ver: ", false},
                                BannerCase{"OVSIM00A1234", false, "ELM: Boot Vorlix OVSIM00A1234, bat OFF, ver: ", false},
                                BannerCase{"OVSIM0071234", true, "ELM: Boot Vorlix OVSIM0071234, bat ON, ver: ", true},
                                BannerCase{"", true, "ELM: Boot Vorlix [ NO SERIAL ], bat ON, ver: ", true}}) {
        SCOPED_TRACE(c.serial);
        EXPECT_EXIT(
            {
                boot([&] {
                    simSetSerialNumber(c.serial);
                    simSetBattBootState(c.battery);
                });
                check(posted("\nSYSTEM BOOTING:"), "booting line");
                check(posted(std::string(c.boot) + SystemManager::GetInstance()->versionString), c.boot);
                check(posted("ELM: PLATFORM AND SERIAL NUMBER MISMATCH") == c.mismatch, "mismatch line");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
