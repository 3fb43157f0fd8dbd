// Zone writes through ZoneManager::WriteData: the checks before anything is
// written, and the write dispatcher threads ("tWPThread0".."tWPThread9")
// sharing the partial stripe lines at the ends of their pieces. Each case
// runs in a child on a pack of two disks; zones are built over the first
// region row as the stripe-line tests do.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "include/DrivePackInfo.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTrace.h"
#include "support/ConsoleText.h"

using namespace regiontest;
using namespace zonedatatest;
using namespace zonedata;

namespace {

constexpr const char* kWriteRootVariable = "OVU_ZONE_WRITE_TEST_ROOT";
constexpr uint64_t kWriteDiskBytes = 4ull << 30;

// At real speed the neighbour's 100 ms wait is long enough for a writer
// started a tick later to arrive.
void boot(bool realTime = false)
{
    packtest::bootOnRoot(std::getenv(kWriteRootVariable), true);
    if (realTime)
        simSetClockSpeed(1);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    zm()->setParallelIOsAllowed(true);
    zm()->setCoopEnabled(true);
}

StatusCode writeZone(uint32_t zone, uint32_t offset, const Bytes& b)
{
    // An empty window has no store to copy into.
    std::unique_ptr<DataWindow> w = b.empty() ? std::make_unique<DataWindow>() : windowOf(b);
    IOTracker t(IOTracker::RW);
    const StatusCode sc = zm()->WriteData(zone, offset, *w, t);
    t.lockRelease();
    return sc;
}

StatusCode readZone(uint32_t zone, uint32_t offset, Bytes& out)
{
    DataWindow w(static_cast<uint32_t>(out.size()), 0, static_cast<uint32_t>(out.size()));
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = zm()->ReadData(zone, offset, w, t);
    t.lockRelease();
    if (sc == StatusCode::Success)
        out = copyOut(w);
    return sc;
}

// Runs each body in a task of its own name, all released together, and
// waits for them; a task still running after the time-out is a hang.
void runTasks(const std::vector<std::string>& names, const std::vector<std::function<void()>>& bodies,
              int timeoutSeconds = 120)
{
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    for (size_t i = 0; i < names.size(); ++i) {
        std::function<void()> body = bodies[i];
        const TASK_ID id = taskSpawnFunction(names[i].c_str(), 100, 0, 256 * 1024, [&, body] {
            started.fetch_add(1);
            while (!go.load())
                taskDelay(0);
            body();
            finished.fetch_add(1);
        });
        check(id != TASK_ID(0) && id != TASK_ID(ERROR), "task " + names[i] + " spawned");
    }
    while (started.load() < int(names.size()))
        taskDelay(0);
    go.store(true);
    const int ticks = timeoutSeconds * sysClkRateGet();
    for (int waited = 0; finished.load() < int(names.size()); ++waited) {
        check(waited < ticks, "every task ended within the time-out");
        taskDelay(1);
    }
}

std::string writerName(unsigned n) { return "tWPThread" + std::to_string(n); }

// Two writers on adjacent ranges that start and end inside lines, with
// cooperation on and off, over the same old data: the zones end the same,
// with consistent parity, and the second writer does not wait for ever.
void childTwoWritersCooperateOrNot()
{
    boot(true);
    struct Case
    {
        Entry::RedundancyType type;
        uint32_t split;
        uint32_t end;
    } cases[] = {
        {Entry::HStripe5, 10240, 20480},        // line 16384
        {Entry::HStripe3, 3072, 19968},         // line 8192
        {Entry::DRStripe6, 40448, 100352},      // group 65536
        {Entry::DRStripe5, 50176, 3 * 49152},   // group 49152
    };
    for (const Case& c : cases) {
        const std::string name = "type " + std::to_string(c.type) + ": ";
        const uint32_t span = 4 * unitBytes(shapeOf(c.type));
        const Bytes old = pattern(span, 7);
        const Bytes first = pattern(c.split, 8);
        const Bytes second = pattern(c.end - c.split, 9);
        Bytes images[2];
        for (int coop = 1; coop >= 0; --coop) {
            zm()->setCoopEnabled(coop != 0);
            const TestZone z = makeZone(c.type);
            check(writeZone(z.number, 0, old) == StatusCode::Success, name + "old data");
            StatusCode results[2] = {StatusCode::InternalError, StatusCode::InternalError};
            runTasks({writerName(3), writerName(4)},
                     {[&] { results[0] = writeZone(z.number, 0, first); },
                      [&] {
                          taskDelay(1);
                          results[1] = writeZone(z.number, c.split, second);
                      }});
            check(results[0] == StatusCode::Success && results[1] == StatusCode::Success, name + "both written: " + results[0].Dump() + ", " + results[1].Dump());
            const std::string bad = checkRegions(z, span, images[coop]);
            check(bad.empty(), name + "redundancy: " + bad);
        }
        Bytes model = old;
        std::memcpy(model.data(), first.data(), first.size());
        std::memcpy(model.data() + c.split, second.data(), second.size());
        check(images[1] == model, name + "cooperating writers leave the data written");
        check(images[0] == images[1], name + "the same with cooperation off");
        check(zm()->writersWaiting() == 0, name + "no writer left waiting");
    }
    std::_Exit(0);
}

struct Write
{
    uint32_t offset;
    uint32_t length;
    uint8_t value;
};

// Ten writers and six readers on random ranges of a striped zone. Every read
// succeeds, nobody hangs, and each byte then holds a value written to it; with
// disjoint ranges (adjacent and unaligned, so neighbours share lines) the
// zone matches the model exactly.
void childManyWritersAndReaders(bool disjoint, Entry::RedundancyType type)
{
    boot();
    const std::string name = std::string(disjoint ? "disjoint " : "overlapping ") + std::to_string(type) + ": ";
    const TestZone z = makeZone(type);
    const uint32_t span = 8 * unitBytes(shapeOf(type));
    const Bytes old(span, 0);
    check(writeZone(z.number, 0, old) == StatusCode::Success, name + "old data");

    constexpr unsigned kWriters = 10;
    constexpr unsigned kReaders = 6;
    constexpr unsigned kRounds = 12;
    std::vector<std::vector<Write>> plans(kWriters);
    std::mt19937 gen(disjoint ? 5 : 6);
    if (disjoint) {
        // The span cut at random points into adjacent ranges, dealt round
        // the writers, so that neighbouring ranges belong to different
        // writers and share their partial lines.
        std::vector<uint32_t> cuts{0, span};
        while (cuts.size() < kWriters * kRounds + 1) {
            const uint32_t at = uint32_t(gen() % (span / 512)) * 512;
            if (std::find(cuts.begin(), cuts.end(), at) == cuts.end())
                cuts.push_back(at);
        }
        std::sort(cuts.begin(), cuts.end());
        for (unsigned i = 0; i + 1 < cuts.size(); ++i)
            plans[i % kWriters].push_back({cuts[i], cuts[i + 1] - cuts[i], uint8_t(1 + i % 255)});
    } else {
        for (unsigned w = 0; w < kWriters; ++w)
            for (unsigned r = 0; r < kRounds; ++r) {
                const uint32_t offset = uint32_t(gen() % (span / 512)) * 512;
                const uint32_t length = std::min<uint32_t>(span - offset, 512 * (1 + gen() % 96));
                plans[w].push_back({offset, length, uint8_t(1 + (r * kWriters + w) % 255)});
            }
    }

    std::atomic<unsigned> badWrites{0};
    std::atomic<unsigned> badReads{0};
    std::atomic<bool> writing{true};
    std::atomic<unsigned> writersLeft{kWriters};
    std::vector<std::string> names;
    std::vector<std::function<void()>> bodies;
    for (unsigned w = 0; w < kWriters; ++w) {
        names.push_back(writerName(w));
        bodies.push_back([&, w] {
            for (const Write& wr : plans[w])
                if (writeZone(z.number, wr.offset, Bytes(wr.length, wr.value)) != StatusCode::Success)
                    badWrites.fetch_add(1);
            if (writersLeft.fetch_sub(1) == 1)
                writing.store(false);
        });
    }
    for (unsigned r = 0; r < kReaders; ++r) {
        names.push_back("tZoneReader" + std::to_string(r));
        bodies.push_back([&, r] {
            std::mt19937 g(100 + r);
            while (writing.load()) {
                const uint32_t offset = uint32_t(g() % (span / 512)) * 512;
                Bytes out(std::min<uint32_t>(span - offset, 512 * (1 + g() % 64)));
                if (readZone(z.number, offset, out) != StatusCode::Success)
                    badReads.fetch_add(1);
            }
        });
    }
    runTasks(names, bodies);
    check(badWrites.load() == 0, name + "every write succeeded");
    check(badReads.load() == 0, name + "every read succeeded");
    check(zm()->writersWaiting() == 0, name + "no writer left waiting");

    Bytes got;
    const std::string bad = checkRegions(z, span, got);
    check(bad.empty(), name + "redundancy: " + bad);
    Bytes model(span, 0);
    std::vector<std::set<uint8_t>> allowed(span);
    for (const auto& plan : plans)
        for (const Write& wr : plan) {
            std::memset(&model[wr.offset], wr.value, wr.length);
            for (uint32_t i = 0; i < wr.length; ++i)
                allowed[wr.offset + i].insert(wr.value);
        }
    if (disjoint)
        check(got == model, name + "the zone matches the model");
    for (uint32_t i = 0; i < span; ++i) {
        const bool ok = allowed[i].empty() ? got[i] == 0 : allowed[i].count(got[i]) == 1;
        check(ok, name + "byte " + std::to_string(i) + " holds a value written to it");
    }
    std::_Exit(0);
}


// A writer whose line end a neighbour took and wrote: when the neighbour's
// write of the shared line fails, the owner reports that failure too.
void childNeighbourFailureIsReported()
{
    boot(true);
    const TestZone z = makeZone(Entry::HStripe5);
    const uint32_t line = 4 * kBlock;
    check(writeZone(z.number, 0, Bytes(2 * line, 0)) == StatusCode::Success, "old data");
    // Line 0 loses two data columns: more than single parity covers. Line 1
    // lies past the failing sectors.
    failWrites(z.data[0], SataFault::ALWAYS);
    failWrites(z.data[1], SataFault::ALWAYS);
    StatusCode results[2] = {StatusCode::InternalError, StatusCode::InternalError};
    // The first writer misses the end of line 0 and waits; the second
    // records [10240, 20480), wakes it and waits for the shared line's lock;
    // the first takes [10240, 16384) from it and fails line 0.
    runTasks({writerName(0), writerName(1)},
             {[&] { results[0] = writeZone(z.number, 0, Bytes(10240, 1)); },
              [&] {
                  taskDelay(2);
                  results[1] = writeZone(z.number, 10240, Bytes(10240, 2));
              }});
    check(results[0] == StatusCode::WriteError, "the writer of line 0 fails: " + results[0].Dump());
    check(results[1] == StatusCode::WriteError, "its neighbour, whose data it wrote, fails too: " + results[1].Dump());
    std::_Exit(0);
}

// A lone writer whose range ends inside a line: it pauses for a neighbour
// only while its neighbour wait is on, or its probe says that the data
// missing from the line can still come (asked with the bytes missing before
// and after its piece); otherwise it reads the rest of the line at once.
// Either way the zone holds what was written.
void childLoneWriterWaitsOnlyWhenANeighbourCanCome()
{
    boot(true);
    zoneTraceVRBMFlow.SetTracing(true);
    const uint32_t line = 16384;  // HStripe5
    enum class Ask { Wait, NoWait, ProbeYes, ProbeNo };
    const struct
    {
        const char* name;
        Ask ask;
        bool pauses;
    } cases[] = {
        {"wait on", Ask::Wait, true},
        {"wait off", Ask::NoWait, false},
        {"probe: a neighbour can come", Ask::ProbeYes, true},
        {"probe: none can", Ask::ProbeNo, false},
    };
    uint8_t seed = 4;
    for (const auto& c : cases) {
        const std::string name = std::string(c.name) + ": ";
        const TestZone z = makeZone(Entry::HStripe5);
        const Bytes old = pattern(2 * line, 3);
        check(writeZone(z.number, 0, old) == StatusCode::Success, name + "old data");
        const Bytes part = pattern(line + 4096, seed++);
        StatusCode result = StatusCode::InternalError;
        std::vector<std::pair<uint32_t, uint32_t>> asked;
        std::string text;
        {
            testsupport::ConsoleCapture capture;
            runTasks({writerName(2)}, {[&] {
                         if (c.ask == Ask::Wait || c.ask == Ask::NoWait)
                             zm()->setNeighbourWait(c.ask == Ask::Wait);
                         else
                             zm()->setNeighbourProbe([&](uint32_t before, uint32_t after) {
                                 asked.emplace_back(before, after);
                                 return c.ask == Ask::ProbeYes;
                             });
                         result = writeZone(z.number, 0, part);
                         zm()->setNeighbourWait(true);
                     }});
            text = capture.text();
        }
        check(result == StatusCode::Success, name + "written: " + result.Dump());
        check(testsupport::occurrences(text, "missing data it could not find - pausing") == (c.pauses ? 1u : 0u),
              name + "pauses\n" + text);
        check(testsupport::occurrences(text, "no neighbour can come - not waiting") == (c.pauses ? 0u : 1u),
              name + "skips the pause\n" + text);
        if (c.ask == Ask::ProbeYes || c.ask == Ask::ProbeNo)
            check(asked == std::vector<std::pair<uint32_t, uint32_t>>{{0u, line - 4096}},
                  name + "asked once, for the line's missing end only");
        Bytes model = old;
        std::memcpy(model.data(), part.data(), part.size());
        Bytes image;
        const std::string bad = checkRegions(z, 2 * line, image);
        check(bad.empty(), name + "redundancy: " + bad);
        check(image == model, name + "the line's rest kept");
    }
    zoneTraceVRBMFlow.SetTracing(false);
    std::_Exit(0);
}

// The checks before anything is written, in their order, and the bounds
// without a sum that could wrap.
void childChecksBeforeWriting()
{
    boot();
    uint32_t zone = 0;
    {
        IOTracker t(IOTracker::RW);
        check(zm()->AllocateMirrorZone(zone, t) == StatusCode::Success, "a mirrored zone");
        check(t.commit() == StatusCode::Success, "committed");
    }
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    const Bytes tail = pattern(4096, 3);
    check(writeZone(zone, zoneSize - 4096, tail) == StatusCode::Success, "a write ending at the zone's end");
    Bytes back(4096);
    check(readZone(zone, zoneSize - 4096, back) == StatusCode::Success && back == tail, "read back");
    ZoneTable::ZoneTableEntry e;
    {
        ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
        check(table().LookupZone(zone, e) == StatusCode::Success, "looked up");
    }
    check(e.LastWrittenTimestamp.get() != 0, "the write stamped the zone");

    struct Case
    {
        uint32_t zone;
        uint32_t offset;
        uint32_t length;
        StatusCode expected;
    } cases[] = {
        {zone, zoneSize - 4096, 4097, StatusCode::ZoneOverflow},
        {zone, zoneSize, 512, StatusCode::ZoneOverflow},
        {zone, zoneSize, 0, StatusCode::ZoneOverflow},
        {zone, 0xFFFFF000u, 0x2000, StatusCode::ZoneOverflow},
        {zone + 1000, 0, 512, StatusCode::InvalidZoneNumber},
    };
    for (const Case& c : cases)
        check(writeZone(c.zone, c.offset, Bytes(c.length, 0xEE)) == c.expected,
              "write at " + std::to_string(c.offset) + " of " + std::to_string(c.length));
    table().setReadOnly(true);
    check(writeZone(zone, 0, Bytes(512, 0xEE)) == StatusCode::ReadOnlyMode, "read-only table");
    table().setReadOnly(false);
    check(readZone(zone, zoneSize - 4096, back) == StatusCode::Success && back == tail, "nothing refused was written");
    std::_Exit(0);
}

}  // namespace

class ZoneWriteTest : public packtest::SharedRootTest
{
protected:
    ZoneWriteTest() : SharedRootTest(kWriteRootVariable, "zwr") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kWriteDiskBytes);
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        SharedRootTest::TearDown();
    }
};

TEST_F(ZoneWriteTest, TwoWritersOnAdjacentUnalignedRangesLeaveTheSameZoneWithCooperationOnAndOff)
{
    EXPECT_EXIT(childTwoWritersCooperateOrNot(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneWriteTest, TenWritersAndSixReadersOnOverlappingRangesNeverHangAndLeaveWrittenValues)
{
    EXPECT_EXIT(childManyWritersAndReaders(false, Entry::HStripe5), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneWriteTest, TenWritersOnDisjointAdjacentRangesOfADualParityZoneLeaveWrittenValues)
{
    EXPECT_EXIT(childManyWritersAndReaders(true, Entry::DRStripe6), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneWriteTest, AWriterWhoseDataAFailingNeighbourWroteReportsTheFailure)
{
    EXPECT_EXIT(childNeighbourFailureIsReported(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneWriteTest, ALoneWriterPausesForANeighbourOnlyWhileOneCanCome)
{
    EXPECT_EXIT(childLoneWriterWaitsOnlyWhenANeighbourCanCome(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneWriteTest, ReadOnlyUnknownZoneAndOverflowAreRefusedBeforeAnythingIsWritten)
{
    EXPECT_EXIT(childChecksBeforeWriting(), ::testing::ExitedWithCode(0), "");
}

TEST(ZoneWriterSlot, OnlyTheTenWriteDispatcherNamesHaveASlot)
{
    const struct
    {
        const char* name;
        int slot;
    } cases[] = {{"tWPThread0", 0}, {"tWPThread9", 9}, {"tWPThread", -1}, {"tWPThreadX", -1},
                 {"tWPThread10", -1}, {"tWPThread:", -1}, {"tZoneReader0", -1}, {nullptr, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(ZoneManager::WriterSlotOf(c.name), c.slot) << (c.name ? c.name : "null");
}

TEST(ZoneWriterSlot, TheRedundancyOrderListsNotSetAndRanksLargerValuesZero)
{
    EXPECT_EQ(sizeof ZoneTable::RedundancyOrder, 19u);
    EXPECT_EQ(ZoneTable::RedundancyRank(Entry::RedundancyNotSet), 0);
    EXPECT_EQ(ZoneTable::RedundancyRank(19), 0);
    EXPECT_EQ(ZoneTable::RedundancyRank(0xFFFFFFFFu), 0);
    EXPECT_GT(ZoneTable::RedundancyRank(Entry::HStripe3), ZoneTable::RedundancyRank(Entry::Mirrored3));
}
