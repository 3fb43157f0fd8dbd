// The section copy of a relayout: chunk sizes, the copy of sections chunk by
// chunk into ZoneOne (directly and as sets through the copy thread), the
// unreadable sector marked unreadable, a host read answered while a chunk's
// sectors are retried, the restart request, the changed source
// entry and the chunk whose destination cache entries stay in use; and the
// write path's two hooks: the wait of a write that touches the chunk in copy
// and the mirroring of host writes into ZoneOne below m_patched_offset. The
// pack cases run in children on two disks; zones are built over the first
// region row as the zone data tests do, and ZoneOne is given the regions of
// such a zone.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "include/DrivePackInfo.h"
#include "pack/J2Manager.h"
#include "sim/SataDefs.h"
#include "sim/platform.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonedatatest;
using namespace zonedata;

namespace {

constexpr const char* kCopyRootVariable = "OVU_LAYOUT_COPY_TEST_ROOT";
constexpr uint32_t kZoneOne = 1;

LayoutManager* lm() { return LayoutManager::GetInstance(); }

Entry entryOf(uint32_t zone)
{
    Entry e;
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    check(ZoneManager::lookupWide(table(), zone, e) == StatusCode::Success, "lookup of " + std::to_string(zone));
    return e;
}

void boot()
{
    packtest::bootOnRoot(std::getenv(kCopyRootVariable), true);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    zm()->setParallelIOsAllowed(true);
    if (lm()->mqLMCopy == nullptr)
        check(lm()->Initialize() == StatusCode::Success, "the layout manager's threads");
}

// ZoneOne over fresh regions of the type; the zone the regions were placed
// for stays in the table beside it.
TestZone makeZoneOne(Entry::RedundancyType type)
{
    TestZone z = makeZone(type);
    replaceZone(kZoneOne, entryOf(z.number));
    z.number = kZoneOne;
    return z;
}

StatusCode writeZone(uint32_t zone, uint32_t offset, const Bytes& b)
{
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    const StatusCode sc = zm()->WriteData(zone, offset, *w, t);
    t.lockRelease();
    return sc;
}

Bytes readZone(uint32_t zone, uint32_t offset, uint32_t length)
{
    DataWindow w(length, 0, length);
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = zm()->ReadData(zone, offset, w, t);
    t.lockRelease();
    check(sc == StatusCode::Success, "read of zone " + std::to_string(zone) + ": " + sc.Dump());
    return copyOut(w);
}

// The source zone under relayout into ZoneOne, as the relayout leaves it
// before it copies.
void startRelayout(uint32_t source, uint32_t patchedOffset = LayoutManager::NoPatchedOffset)
{
    lm()->m_savedEntry = entryOf(source);
    lm()->m_patched_offset.store(patchedOffset);
    lm()->m_zoneUnderRelayout.store(source);
    lm()->setRelayoutInProgress(true);
    lm()->clearRestart();
}

void endRelayout()
{
    lm()->setRelayoutInProgress(false);
    lm()->m_zoneUnderRelayout.store(LayoutManager::NoZoneUnderRelayout);
    lm()->m_patched_offset.store(LayoutManager::NoPatchedOffset);
}

StatusCode copySection(uint32_t source, uint32_t offset, uint32_t length, unsigned priority, bool retryBySector = false)
{
    return lm()->CopySection(source, kZoneOne, offset, length, 0, retryBySector, priority);
}

// A task of its own for a body that may block; done tells when it returned.
struct Background
{
    std::atomic<bool> done{false};
    void start(const char* name, std::function<void()> body)
    {
        const TASK_ID id = taskSpawnFunction(name, 100, 0, 256 * 1024, [this, body] {
            body();
            done.store(true);
        });
        check(id != TASK_ID(0) && id != TASK_ID(ERROR), std::string("task ") + name + " spawned");
    }
    // Whether it returned within the ticks.
    bool waitDone(int ticks)
    {
        for (int i = 0; i < ticks && !done.load(); ++i)
            taskDelay(1);
        return done.load();
    }
};

// ---- copies of whole sections ----

// Sections that end in a shorter chunk, at priority 1 and 4, from a mirrored
// zone into a striped ZoneOne: the bytes arrive and the parity is whole.
void childSectionsArriveWithTheirParity()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    const TestZone one = makeZoneOne(Entry::HStripe5);
    const uint32_t length = 2 * 1392640 + 40960;
    const Bytes data = pattern(length + 16384, 7);
    check(writeZone(source.number, 0, data) == StatusCode::Success, "source written");
    startRelayout(source.number);
    for (unsigned priority : {1u, 4u}) {
        check(writeZone(kZoneOne, 0, Bytes(length + 16384, 0)) == StatusCode::Success, "ZoneOne cleared");
        const StatusCode sc = copySection(source.number, 0, length, priority);
        check(sc == StatusCode::Success, "priority " + std::to_string(priority) + ": " + sc.Dump());
        Bytes copied;
        const std::string fault = checkRegions(one, length + 16384, copied);
        check(fault.empty(), "ZoneOne's parity: " + fault);
        check(Bytes(copied.begin(), copied.begin() + length) == Bytes(data.begin(), data.begin() + length),
              "the section arrived");
        check(Bytes(copied.begin() + length, copied.end()) == Bytes(16384, 0), "nothing past the section");
    }
    // A section of nothing copies nothing and succeeds.
    check(copySection(source.number, 0, 0, 4) == StatusCode::Success, "empty section");
    endRelayout();
    std::_Exit(0);
}

// An unreadable sector (both mirror copies) is marked unreadable in ZoneOne
// with retryBySector and the copy succeeds: the sector answers a medium error
// until rewritten, its neighbours read their data. Without retryBySector the
// section fails.
void childUnreadableSectorIsMarkedUnreadable()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    makeZoneOne(Entry::Mirrored);
    const uint32_t length = 256 * 1024;
    const uint32_t bad = 70 * 1024;
    const Bytes data = pattern(length, 11);
    check(writeZone(source.number, 0, data) == StatusCode::Success, "source written");
    for (const Placed& copy : source.data)
        failTransfers(SATA_OP_READ, copy, SataFault::ALWAYS, bad, 1);
    const Entry original = entryOf(source.number);
    startRelayout(source.number);

    check(writeZone(kZoneOne, 0, Bytes(length, 0xEE)) == StatusCode::Success, "ZoneOne filled");
    const StatusCode failed = copySection(source.number, 0, length, 1, false);
    check(failed != StatusCode::Success && failed != StatusCode::LastStatusCode,
          "without retryBySector the read's failure: " + failed.Dump());
    // The failed read gave the data copy's region up for a patch, which
    // asked for a restart: the zone as it was.
    replaceZone(source.number, original);
    startRelayout(source.number);

    testsupport::ConsoleCapture capture;
    check(copySection(source.number, 0, length, 1, true) == StatusCode::Success, "with retryBySector");
    const std::string text = capture.text();
    check(text.find("CopySection trying again one sector at a time") != std::string::npos, "retry traced");
    check(testsupport::occurrences(text, "replacing with zeros") == 1, "one sector replaced: " + text);
    check(text.find("zone 1 bytes at 0x00011800+0x00000200 could not be copied") != std::string::npos,
          "zone and bytes named: " + text);

    auto readBack = [](uint32_t offset, uint32_t len, Bytes& out) {
        DataWindow w(len, 0, len);
        IOTracker t(IOTracker::READ_ONLY);
        const StatusCode sc = zm()->ReadData(kZoneOne, offset, w, t);
        t.lockRelease();
        out = copyOut(w);
        return sc;
    };
    Bytes got;
    for (uint32_t at : {bad, bad - 512 + 1, bad + 511}) {
        const StatusCode sc = readBack(at - at % 512, at % 512 == 0 ? 512 : 1024, got);
        check(sc == StatusCode::MediaError, "a read touching the sector at " + std::to_string(at) + ": " + sc.Dump());
    }
    check(readZone(kZoneOne, 0, bad) == Bytes(data.begin(), data.begin() + bad), "the data before the sector");
    check(readZone(kZoneOne, bad + 512, length - bad - 512) == Bytes(data.begin() + bad + 512, data.end()),
          "the data after the sector");

    const Bytes fresh = pattern(512, 23);
    check(writeZone(kZoneOne, bad, fresh) == StatusCode::Success, "the sector rewritten");
    check(readZone(kZoneOne, bad, 512) == fresh, "the rewritten sector reads");
    endRelayout();
    std::_Exit(0);
}

// Two columns unreadable in the first line and every read of a third slow:
// the chunk is retried one sector at a time. A host read of the same chunk,
// arriving after the retry started, is answered while the retry goes on,
// not after the whole chunk; the lost sectors are still marked unreadable.
void childReadIsAnsweredDuringTheSectorRetry()
{
    boot();
    const TestZone source = makeZone(Entry::HStripe5);
    makeZoneOne(Entry::HStripe5);
    const uint32_t line = 4 * Entry::BlockSize;
    const uint32_t lines = 4;
    const uint32_t length = lines * line;  // one chunk at priority 1
    const Bytes data = pattern(length, 13);
    check(writeZone(source.number, 0, data) == StatusCode::Success, "source written");
    failTransfers(SATA_OP_READ, source.data[0], SataFault::ALWAYS, 0, 1);
    failTransfers(SATA_OP_READ, source.data[1], SataFault::ALWAYS, 0, 1);
    delayTransfers(SATA_OP_READ, source.data[2], 100, SataFault::ALWAYS, 0, 1u << 20);
    startRelayout(source.number);

    testsupport::ConsoleCapture capture;
    std::atomic<int> result{-1};
    Background copy;
    copy.start("tCopyUnderTest", [&] { result.store(int(copySection(source.number, 0, length, 1, true).code())); });
    taskDelay(120);
    check(!copy.done.load(), "the copy is under way");

    // The last line's data reads whole; its read waits for one piece of the
    // retry at most, far less than the whole chunk's sectors take.
    const unsigned long asked = tickGet();
    const Bytes got = readZone(source.number, length - 4096, 4096);
    const unsigned long waited = tickGet() - asked;
    check(got == Bytes(data.end() - 4096, data.end()), "the read's data");
    check(!copy.done.load(), "answered before the copy ended, after " + std::to_string(waited) + " ticks");
    check(copy.waitDone(60 * 60 * 60), "the copy ended");
    check(StatusCode(static_cast<StatusCode::Code>(result.load())) == StatusCode::Success, "copy succeeded");
    check(capture.text().find("CopySection trying again one sector at a time") != std::string::npos, "retried");

    DataWindow w(512, 0, 512);
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode lost = zm()->ReadData(kZoneOne, 0, w, t);
    t.lockRelease();
    check(lost == StatusCode::MediaError, "the lost sector answers a medium error: " + lost.Dump());
    check(readZone(kZoneOne, line, length - line) == Bytes(data.begin() + line, data.end()), "the other lines copied");
    endRelayout();
    std::_Exit(0);
}

// A changed source entry ends the copy with InvalidZoneNumber before any
// write; one that differs only in its last-write time does not.
void childChangedSourceEntryStopsTheCopy()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    makeZoneOne(Entry::Mirrored);
    check(writeZone(source.number, 0, pattern(65536, 3)) == StatusCode::Success, "source written");
    check(writeZone(kZoneOne, 0, Bytes(65536, 0xEE)) == StatusCode::Success, "ZoneOne filled");
    startRelayout(source.number);

    Entry changed = entryOf(source.number);
    changed.RegionNumber[0] = changed.RegionNumber[0].get() + 1;
    lm()->m_savedEntry = changed;
    check(copySection(source.number, 0, 65536, 4) == StatusCode::InvalidZoneNumber, "changed entry refused");
    check(readZone(kZoneOne, 0, 65536) == Bytes(65536, 0xEE), "nothing copied");

    Entry stamped = entryOf(source.number);
    stamped.LastWrittenTimestamp = stamped.LastWrittenTimestamp.get() + 1000;
    lm()->m_savedEntry = stamped;
    check(copySection(source.number, 0, 65536, 4) == StatusCode::Success, "only the time differs");
    check(readZone(kZoneOne, 0, 65536) == pattern(65536, 3), "copied");

    // A section of a zone that is gone.
    lm()->m_savedEntry = entryOf(source.number);
    check(lm()->CopySection(source.number, 999999, 0, 65536, 0, false, 4) != StatusCode::Success,
          "unknown destination");
    endRelayout();
    std::_Exit(0);
}

// ---- restart requests ----

// Before the first chunk: nothing is written. While a chunk is in copy
// (its writes slowed down): that chunk is finished, no other.
void childRestartStopsTheCopy()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    const TestZone one = makeZoneOne(Entry::Mirrored);
    const uint32_t chunk = 348160;  // priority 1, Mirrored
    const uint32_t length = 3 * chunk;
    const Bytes data = pattern(length, 5);
    check(writeZone(source.number, 0, data) == StatusCode::Success, "source written");
    check(writeZone(kZoneOne, 0, Bytes(length, 0xEE)) == StatusCode::Success, "ZoneOne filled");
    startRelayout(source.number);

    lm()->m_restart.store(1);
    {
        testsupport::ConsoleCapture capture;
        check(copySection(source.number, 0, length, 1) == StatusCode::LM_LayoutAborted, "aborted at once");
        check(capture.text().find("CopySection aborting since restart requested") != std::string::npos, "traced");
    }
    check(readZone(kZoneOne, 0, length) == Bytes(length, 0xEE), "nothing copied");

    // The first chunk's writes are slow, so the request arrives while that
    // chunk is in copy.
    lm()->clearRestart();
    for (const Placed& p : one.data)
        delayTransfers(SATA_OP_WRITE, p, 1000, 1);
    LMCopyThreadRecord& record = lm()->m_copyThreads[0];
    record.start.store(0xFFFFFFFFu);
    std::atomic<int> result{0};
    Background copy;
    copy.start("tCopyUnderTest", [&] { result.store(int(copySection(source.number, 0, length, 1).code())); });
    for (int i = 0; i < 60000 && record.start.load() != 0; ++i)
        taskDelay(1);
    check(record.start.load() == 0 && record.end.load() == chunk, "the first chunk is in copy");
    lm()->m_restart.store(1);
    check(copy.waitDone(6000), "the copy ended");
    check(StatusCode(static_cast<StatusCode::Code>(result.load())) == StatusCode::LM_LayoutAborted, "aborted");
    const Bytes after = readZone(kZoneOne, 0, length);
    check(Bytes(after.begin(), after.begin() + chunk) == Bytes(data.begin(), data.begin() + chunk),
          "the chunk in copy finished");
    check(Bytes(after.begin() + chunk, after.end()) == Bytes(length - chunk, 0xEE), "no later chunk");
    lm()->clearRestart();
    endRelayout();
    std::_Exit(0);
}

// A destination whose cached sectors stay referenced: the chunk is retried a
// bounded number of times and the section fails with InternalError, or with
// LM_LayoutAborted once a restart is asked for.
void childBusyDestinationIsRetriedABoundedNumberOfTimes()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    const TestZone one = makeZoneOne(Entry::Mirrored);
    check(writeZone(source.number, 0, pattern(65536, 9)) == StatusCode::Success, "source written");
    startRelayout(source.number);

    // References to the cached sectors the destination's stripe lock keys,
    // as a reader of the cache still holding its window would keep them
    // (whichever copy keys the lock: both are held).
    std::vector<DataWindow> pinned;
    for (const Placed& p : one.data) {
        IOTracker t(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        check(cache().LockAndLookupRange(p.ld, element(p.region, 0), 128, cto, t, 0) == StatusCode::Success,
              "the sectors cached");
        pinned.push_back(cto->mWindow);
        cache().UnlockRange(*cto);
    }
    {
        testsupport::ConsoleCapture capture;
        check(copySection(source.number, 0, 65536, 4) == StatusCode::InternalError, "gave up");
        check(capture.text().find("still in use after 100 retries") != std::string::npos, "traced");
    }

    std::atomic<int> result{0};
    Background copy;
    copy.start("tCopyUnderTest", [&] { result.store(int(copySection(source.number, 0, 65536, 4).code())); });
    taskDelay(2);
    lm()->m_restart.store(1);
    check(copy.waitDone(6000), "the copy ended");
    check(StatusCode(static_cast<StatusCode::Code>(result.load())) == StatusCode::LM_LayoutAborted, "aborted");
    lm()->clearRestart();

    pinned.clear();
    check(copySection(source.number, 0, 65536, 4) == StatusCode::Success, "free again");
    check(readZone(kZoneOne, 0, 65536) == pattern(65536, 9), "copied");
    endRelayout();
    std::_Exit(0);
}

// ---- sets through the copy thread ----

std::vector<std::string> setEvents(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : testsupport::lines(text)) {
        if (line.find("CopySectionSet: Enqueued") != std::string::npos)
            out.push_back("E");
        else if (line.find("CopySectionSet: Request completed") != std::string::npos)
            out.push_back("C");
    }
    return out;
}

// 24 sections: at priority 4 all are queued before the first wait, at 1
// (and at 4 under the override 2) one at a time; each set succeeds and
// copies every section.
void childSetsQueueByPriority()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    makeZoneOne(Entry::Mirrored);
    constexpr unsigned kSections = 24;
    constexpr uint32_t kLength = 32768;
    const Bytes data = pattern(kSections * kLength, 13);
    check(writeZone(source.number, 0, data) == StatusCode::Success, "source written");
    startRelayout(source.number);
    lmTraceVRBHFlow.SetTracing(true);

    const struct
    {
        unsigned priority;
        uint32_t override;
        bool queuedAtOnce;
    } cases[] = {{4, 0, true}, {1, 0, false}, {4, 2, false}};
    for (const auto& c : cases) {
        const std::string name = "priority " + std::to_string(c.priority) + " override " + std::to_string(c.override);
        check(writeZone(kZoneOne, 0, Bytes(data.size(), 0)) == StatusCode::Success, "ZoneOne cleared");
        LayoutManager::setPriorityOverride(c.override);
        std::vector<unsigned long> offsets;
        for (unsigned i = 0; i < kSections; ++i)
            offsets.push_back(i * kLength);
        testsupport::ConsoleCapture capture;
        const StatusCode sc =
            lm()->CopySectionSet(source.number, kZoneOne, kSections, offsets.data(), kLength, false, c.priority);
        const std::string text = capture.text();
        check(sc == StatusCode::Success, name + ": " + sc.Dump());
        std::vector<std::string> expected;
        for (unsigned i = 0; i < kSections; ++i) {
            expected.push_back("E");
            if (!c.queuedAtOnce)
                expected.push_back("C");
        }
        if (c.queuedAtOnce)
            expected.insert(expected.end(), kSections, "C");
        check(setEvents(text) == expected, name + ": the order of sends and completions");
        check(testsupport::occurrences(text, "LM priority override in operation - priority fixed at ") ==
                  (c.override ? 1u : 0u),
              name + ": override line");
        check(readZone(kZoneOne, 0, static_cast<uint32_t>(data.size())) == data, name + ": every section copied");
    }
    LayoutManager::setPriorityOverride(0);
    lmTraceVRBHFlow.SetTracing(false);
    endRelayout();
    std::_Exit(0);
}

// Two failed sections: both traced, the set ends with the later one's status
// and the sections between and after are still copied. A set larger than the
// queue is refused before anything is sent.
void childFailedSectionsOfASet()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    makeZoneOne(Entry::Mirrored);
    constexpr uint32_t kLength = 32768;
    const Bytes data = pattern(4 * kLength, 17);
    check(writeZone(source.number, 0, data) == StatusCode::Success, "source written");
    check(writeZone(kZoneOne, 0, Bytes(4 * kLength, 0)) == StatusCode::Success, "ZoneOne cleared");
    for (const Placed& copy : source.data)
        failTransfers(SATA_OP_READ, copy, SataFault::ALWAYS, kLength, 1);
    // A first failed read gives the data copy's region up; the set's read
    // then finds the zone degraded and asks for no restart. A relayout is
    // in progress before that read, so the repair thread takes up no patch
    // of the zone beside the set; the set's starts from the degraded entry.
    startRelayout(source.number);
    {
        DataWindow w(kLength, 0, kLength);
        IOTracker t(IOTracker::READ_ONLY);
        check(zm()->ReadData(source.number, kLength, w, t) != StatusCode::Success, "the sector unreadable");
        t.lockRelease();
    }
    startRelayout(source.number);

    const uint64_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    std::vector<unsigned long> offsets = {0, kLength, 2 * kLength, static_cast<unsigned long>(zoneSize)};
    testsupport::ConsoleCapture capture;
    const StatusCode sc = lm()->CopySectionSet(source.number, kZoneOne, 4, offsets.data(), kLength, false, 4);
    const std::string text = capture.text();
    check(sc == StatusCode::ZoneOverflow, "the later failure: " + sc.Dump());
    check(testsupport::occurrences(text, "CopySectionSet: one or more section copies failed - ") == 2,
          "both failures traced");
    const Bytes after = readZone(kZoneOne, 0, 4 * kLength);
    check(Bytes(after.begin() + 2 * kLength, after.begin() + 3 * kLength) ==
              Bytes(data.begin() + 2 * kLength, data.begin() + 3 * kLength),
          "the section after a failed one copied");

    std::vector<unsigned long> many(73, 0);
    check(lm()->CopySectionSet(source.number, kZoneOne, 73, many.data(), kLength, false, 4) ==
              StatusCode::BadIOLength,
          "73 sections refused");
    endRelayout();
    std::_Exit(0);
}

// ---- the write path's hooks ----

// Host writes to the zone under relayout are mirrored into ZoneOne below
// m_patched_offset only; writes to other zones and to ZoneOne itself never.
void childWritesAreMirroredBelowThePatchedOffset()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    const TestZone other = makeZone(Entry::Mirrored);
    makeZoneOne(Entry::Mirrored);
    constexpr uint32_t P = 256 * 1024;
    constexpr uint32_t kSpan = 512 * 1024;
    const struct
    {
        const char* name;
        uint32_t zone;  // 0: the zone under relayout
        uint32_t offset;
        uint32_t length;
        uint32_t mirrored;  // bytes of the write that reach ZoneOne
    } cases[] = {
        {"below", 0, P - 16384, 8192, 8192},
        {"ending at P", 0, P - 8192, 8192, 8192},
        {"across P", 0, P - 4096, 8192, 4096},
        {"at P", 0, P, 8192, 0},
        {"past P", 0, P + 65536, 4096, 0},
        {"another zone", 1, 0, 8192, 0},
    };
    for (const auto& c : cases) {
        const uint32_t zone = c.zone == 0 ? source.number : other.number;
        check(writeZone(kZoneOne, 0, Bytes(kSpan, 0xEE)) == StatusCode::Success, "ZoneOne filled");
        startRelayout(source.number, P);
        const Bytes b = pattern(c.length, c.offset + c.length);
        check(writeZone(zone, c.offset, b) == StatusCode::Success, std::string(c.name) + ": written");
        endRelayout();
        Bytes expected(kSpan, 0xEE);
        std::copy(b.begin(), b.begin() + c.mirrored, expected.begin() + c.offset);
        check(readZone(kZoneOne, 0, kSpan) == expected, std::string(c.name) + ": mirrored bytes");
    }
    // Patch in progress: the mirror is taken under rLMUpdateLock, and the
    // check of the mirrored data agrees.
    startRelayout(source.number);
    lm()->setPatchInProgress(true);
    const Bytes b = pattern(8192, 99);
    check(writeZone(source.number, 4096, b) == StatusCode::Success, "written during a patch");
    lm()->setPatchInProgress(false);
    check(readZone(kZoneOne, 4096, 8192) == b, "mirrored during a patch");
    {
        std::unique_ptr<DataWindow> w = windowOf(b);
        IOTracker t(IOTracker::READ_ONLY);
        ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock, t);
        check(lm()->VerifyRepairData(source.number, 4096, *w, t) == StatusCode::Success, "verify agrees");
        std::unique_ptr<DataWindow> other8 = windowOf(pattern(8192, 98));
        check(lm()->VerifyRepairData(source.number, 4096, *other8, t) != StatusCode::Success, "verify differs");
        check(lm()->VerifyRepairData(other.number, 4096, *other8, t) == StatusCode::Success, "other zone unchecked");
    }
    endRelayout();
    std::_Exit(0);
}

// A write [o, o + L) waits for the chunk in copy [S, E) when it reaches into
// it or ends exactly at S; one that ends a byte earlier or starts at E does
// not. The test holds lLMRepairLock as the copy would.
void childWritesWaitForTheChunkTheyTouch()
{
    boot();
    const TestZone source = makeZone(Entry::Mirrored);
    constexpr uint32_t S = 1 << 20;
    constexpr uint32_t E = S + 348160;
    const struct
    {
        const char* name;
        uint32_t zone;  // 0: the zone under relayout
        uint32_t offset;
        uint32_t length;
        bool waits;
    } cases[] = {
        {"ends a byte before S", 0, S - 4097, 4096, false},
        {"ends at S", 0, S - 4096, 4096, true},
        {"starts at S", 0, S, 4096, true},
        {"inside", 0, S + 8192, 4096, true},
        {"across E", 0, E - 2048, 4096, true},
        {"starts at E", 0, E, 4096, false},
        {"covers the chunk", 0, S - 4096, E - S + 8192, true},
        {"another zone", 1, S, 4096, false},
        {"ZoneOne", 2, S, 4096, false},
    };
    startRelayout(source.number);
    LMCopyThreadRecord& record = lm()->m_copyThreads[0];
    for (const auto& c : cases) {
        const uint32_t zone = c.zone == 0 ? source.number : c.zone == 1 ? source.number + 1 : kZoneOne;
        record.start.store(S);
        record.end.store(E);
        record.lLMRepairLock.LockExclusive();
        Background writer;
        writer.start("tOverlapWriter", [&, zone] {
            DataWindow w(c.length, 0, c.length);
            lm()->AvoidRepairOverlap(zone, c.offset, w);
        });
        const bool returned = writer.waitDone(c.waits ? 30 : 6000);
        record.lLMRepairLock.LockRelease();
        check(returned != c.waits, std::string(c.name) + (c.waits ? ": waited" : ": did not wait"));
        check(writer.waitDone(6000), std::string(c.name) + ": returned after the chunk");
    }
    // No relayout: nothing waits.
    endRelayout();
    record.lLMRepairLock.LockExclusive();
    Background writer;
    writer.start("tOverlapWriter", [&] {
        DataWindow w(4096, 0, 4096);
        lm()->AvoidRepairOverlap(source.number, S, w);
    });
    const bool returned = writer.waitDone(6000);
    record.lLMRepairLock.LockRelease();
    check(returned, "no relayout, no wait");
    std::_Exit(0);
}

}  // namespace

TEST(LayoutCopyChunk, TheChunkIsAWholeNumberOfTheDestinationsUnits)
{
    const struct
    {
        Entry::RedundancyType type;
        unsigned priority;
        uint32_t bytes;
    } cases[] = {
        {Entry::Mirrored, 4, 1396736},   {Entry::HStripe9, 4, 1376256},  {Entry::DRStripe10, 4, 1310720},
        {Entry::Mirrored, 1, 348160},    {Entry::DRStripe10, 1, 327680}, {Entry::HStripe5, 4, 1392640},
        {Entry::HStripe3, 2, 696320},    {Entry::DRStripe5, 3, 1032192}, {Entry::None, 1, 348160},
        {Entry::SelfMirrored, 1, 348160}, {Entry::Mirrored3, 2, 696320},
        // Nothing at priority 0 and when priority x 1 MiB leaves 32 bits.
        {Entry::Mirrored, 0, 0},         {Entry::Mirrored, 4096, 0},     {Entry::RedundancyNotSet, 4, 0},
    };
    for (const auto& c : cases) {
        Entry e;
        e.Redundancy = c.type;
        EXPECT_EQ(LayoutManager::CopyChunkSize(e, c.priority), c.bytes)
            << "type " << unsigned(c.type) << " priority " << c.priority;
    }
}

class LayoutCopyTest : public packtest::SharedRootTest
{
protected:
    LayoutCopyTest() : SharedRootTest(kCopyRootVariable, "lmc") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kDiskBytes);
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        SharedRootTest::TearDown();
    }
};

TEST_F(LayoutCopyTest, SectionsEndingInAShorterChunkArriveInAStripedZoneOneWithItsParity)
{
    EXPECT_EXIT(childSectionsArriveWithTheirParity(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, AnUnreadableSectorIsMarkedUnreadableWithRetryBySectorAndFailsTheSectionWithout)
{
    EXPECT_EXIT(childUnreadableSectorIsMarkedUnreadable(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, AReadOfTheChunkIsAnsweredWhileItsSectorsAreRetried)
{
    EXPECT_EXIT(childReadIsAnsweredDuringTheSectorRetry(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, AChangedSourceEntryStopsTheCopyButALastWriteTimeDoesNot)
{
    EXPECT_EXIT(childChangedSourceEntryStopsTheCopy(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, ARestartRequestStopsTheCopyBeforeAnyIOOrAfterTheChunkInCopy)
{
    EXPECT_EXIT(childRestartStopsTheCopy(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, AChunkWhoseDestinationStaysInUseIsRetriedABoundedNumberOfTimes)
{
    EXPECT_EXIT(childBusyDestinationIsRetriedABoundedNumberOfTimes(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, SetsAreQueuedAtOnceFromPriorityFourAndOneAtATimeBelowOrUnderTheOverride)
{
    EXPECT_EXIT(childSetsQueueByPriority(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, ASetReportsTheLaterOfTwoFailedSectionsAndRefusesMoreThanTheQueueHolds)
{
    EXPECT_EXIT(childFailedSectionsOfASet(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, HostWritesAreMirroredIntoZoneOneBelowThePatchedOffsetOnly)
{
    EXPECT_EXIT(childWritesAreMirroredBelowThePatchedOffset(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LayoutCopyTest, AWriteWaitsForTheChunkItTouchesOrEndsAt)
{
    EXPECT_EXIT(childWritesWaitForTheChunkTheyTouch(), ::testing::ExitedWithCode(0), "");
}
