// Read-ahead of the host LBA cache: which elements the streams get, how host
// reads are served from the windows, what drops a window, the console's view
// of it, and what a failed zone read of an element leaves behind.
//
// The decisions run on a cache of its own without a pack: an element then
// ends at once, its range refused, which is all the decisions need. Windows
// need data, so those cases run in a child on a loaded pack.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../cat/MapWriteSupport.h"
#include "buffers/CacheTrackerObject.h"
#include "cat/CATManager.h"
#include "host/HostLbaTracker.h"
#include "host/LuAccessor.h"
#include "sim/SataDriver.h"
#include "support/ConsoleText.h"
#include "system/SystemManager.h"

namespace {

using testsupport::childCheck;

// One step of a stream in the decision table: the host's read and the element expected in answer.
// All positions and lengths are in 512-byte sectors.
struct Read
{
    uint32_t lun;
    uint64_t lba;
    uint32_t length;
    // The element the read hands out; length 0: none.
    uint64_t start;
    uint32_t sectors;
};

// Prints the first sector and the length, so [80+136] covers sectors 80 to 215.
std::string elementText(const _readahead_element& e)
{
    return "[" + std::to_string(e.lba) + "+" + std::to_string(e.length) + "]";
}

// The console's word, run against the given cache as the system's one.
std::string console(HostLbaTracker* cache, const std::string& line, int* result = nullptr)
{
    // The console word works on the system's cache, so the pointer is exchanged for the call and
    // put back afterwards. Nothing else may use the system's cache meanwhile. A null cache is
    // allowed and stands for a system that has none yet.
    SystemManager* sm = SystemManager::GetInstance();
    HostLbaTracker* saved = sm->pHostLbaCacheTracker;
    sm->pHostLbaCacheTracker = cache;
    std::string text;
    const int rc = testsupport::runConsoleLine(line, &text);
    sm->pHostLbaCacheTracker = saved;
    if (result != nullptr)
        *result = rc;
    return text;
}

// ---------------------------------------------------------------------------
// Decisions

class ReadAheadDecisionTest : public ::testing::Test
{
protected:
    void SetUp() override { cache = std::make_unique<HostLbaTracker>(16); }

    // With finish set the element is run at once and no longer counts as active. Without that, a
    // series of reads would stop getting elements after five, whatever its stream allowed.
    _readahead_element read(uint32_t lun, uint64_t lba, uint32_t length, bool finish = true)
    {
        _readahead_element e;
        EXPECT_EQ(cache->CalculateRequiredReadahead(lun, lba, length, e), StatusCode::Success);
        if (finish && e.length != 0) {
            IOTracker iot(IOTracker::READ_ONLY);
            cache->ReadAheadRange(e, iot);
        }
        return e;
    }

    std::unique_ptr<HostLbaTracker> cache;
};

TEST_F(ReadAheadDecisionTest, StreamsGetElementsAsTheirReadsAndWindowsAllow)
{
    // In the first case the length is 128 times the multiplier plus 8: 136, 264, 520 and on to
    // 4104, where it stops growing. Each element starts where the last ended, as in 80 + 136 =
    // 216. The last one ends at 12296, which is 12160 sectors past the host at 136, so nothing
    // more is given. In the window case the start is 8256, and 8256 + 16384 = 24640 leaves 4072
    // sectors from 20568.
    struct Case
    {
        const char* name;
        std::vector<Read> reads;
    };
    const Case cases[] = {
        {"8-sector reads on cluster boundaries grow by doubling, each a cluster longer",
         {{0, 64, 8, 0, 0},
          {0, 72, 8, 80, 136},
          {0, 80, 8, 216, 264},
          {0, 88, 8, 480, 520},
          {0, 96, 8, 1000, 1032},
          {0, 104, 8, 2032, 2056},
          {0, 112, 8, 4088, 4104},
          {0, 120, 8, 8192, 4104},
          // More than 8192 sectors ahead of the host.
          {0, 128, 8, 0, 0}}},
        {"a read at 63 starts nothing", {{0, 55, 8, 0, 0}, {0, 63, 8, 0, 0}}},
        {"a read at 64 can", {{0, 56, 8, 0, 0}, {0, 64, 8, 72, 136}}},
        {"a stream's first read starts nothing", {{0, 4096, 8, 0, 0}}},
        {"another LUN's read is another stream", {{0, 64, 8, 0, 0}, {1, 72, 8, 0, 0}, {1, 80, 8, 88, 136}}},
        {"a read past the read-ahead end is another stream", {{0, 64, 8, 0, 0}, {0, 200, 8, 0, 0}}},
        {"reads longer than 128 sectors read ahead their length",
         {{0, 64, 256, 0, 0}, {0, 320, 256, 576, 264}, {0, 576, 256, 840, 520}}},
        {"the window stops 16384 sectors from its start, and below 128 sectors there is no element",
         {{0, 64, 4096, 0, 0},
          {0, 4160, 4096, 8256, 4104},
          {0, 8256, 4096, 12360, 4104},
          {0, 12352, 4096, 16464, 4104},
          {0, 16448, 4096, 20568, 4072},
          {0, 20544, 4096, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Streams live in the cache's slots, so each case gets a new cache; a leftover stream
        // could otherwise claim the next case's first read.
        cache = std::make_unique<HostLbaTracker>(16);
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const Read& r = c.reads[i];
            const _readahead_element e = read(r.lun, r.lba, r.length);
            // Where no element is due just the length is checked, since the other fields mean
            // nothing then.
            if (r.sectors == 0) {
                EXPECT_EQ(e.length, 0u) << "read " << i << " got " << elementText(e);
            } else {
                EXPECT_EQ(e.lun, r.lun) << "read " << i;
                EXPECT_EQ(e.lba, r.start) << "read " << i;
                EXPECT_EQ(e.length, r.sectors) << "read " << i;
            }
        }
        // Elements whose range was refused must be counted down as well, or the cache would run
        // out of its five.
        EXPECT_EQ(cache->mActiveReadAheads.load(), 0u);
    }
}

TEST_F(ReadAheadDecisionTest, NoSixthElementIsHandedOutUntilOneOfFiveFinishes)
{
    std::vector<_readahead_element> running;
    // Six reads give five elements, because the first read of a stream gets none. They are kept
    // without being run, so all five stay active.
    for (uint64_t lba = 64; lba <= 104; lba += 8) {
        const _readahead_element e = read(0, lba, 8, false);
        if (e.length != 0)
            running.push_back(e);
    }
    ASSERT_EQ(running.size(), 5u);
    EXPECT_NE(console(cache.get(), "readaheadwindow").find("Threads actively doing readahead: 5"), std::string::npos);
    // The sixth element would start at 4088, but the limit on running elements comes first and the
    // read leaves empty-handed.
    EXPECT_EQ(read(0, 112, 8).length, 0u);

    IOTracker iot(IOTracker::READ_ONLY);
    // The return value is the element's full length although no pack is loaded and its range was
    // refused: it tells that the element was dealt with, not that data arrived.
    EXPECT_EQ(cache->ReadAheadRange(running[0], iot), running[0].length);
    const _readahead_element next = read(0, 120, 8);
    // The five elements end at 2032 + 2056 = 4088 and the next one starts right there, so the read
    // that was turned down left no gap in the stream.
    EXPECT_EQ(next.lba, 4088u);
    EXPECT_EQ(next.length, 4104u);
}

TEST_F(ReadAheadDecisionTest, TheConsoleWordPrintsClearsAndInvalidates)
{
    // A new stream, then a read jump: one window each.
    read(0, 64, 8);
    read(0, 72, 8);
    std::string text = console(cache.get(), "readaheadwindow");
    // The numbers follow from the two reads: 0x48 to 0x50 is the last read, sectors 72 to 79, and
    // 0xd8 is 216, the end of the element 80+136. The multiplier has doubled for the next one. The
    // window has a start but its end is 0, since no data joined it.
    for (const char* line :
         {"READAHEAD STREAM SLOTS\n\nNumber of readahead slots 5 Readahead threshold 2 Min readahead sectors 128\n"
          " Max readahead sectors 4096\n Readahead low watermark 8192 sectors Threads actively doing readahead: 0\n",
          "New Windows Started Total 2\nDue to new streams 1\nDue to read jumps 1\n"
          "Due to out of order read aheads 0\nDue to write invalidates 0\n",
          "Slot 0 lun 0\n Range 0x0000000000000048-0x0000000000000050\n lookup to 0x00000000000000d8\n"
          " Number of accesses 2\n Multiplier 2\n Window Range 0x0000000000000050-0x0000000000000000\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    // All slots are printed, the unused ones too.
    EXPECT_EQ(testsupport::occurrences(text, "Slot "), 5u);

    int rc = 0;
    text = console(cache.get(), "readaheadwindow clearstats", &rc);
    EXPECT_EQ(rc, 0);
    // The text must begin with the old counts: they are printed before they are cleared, so
    // clearing does not lose them.
    EXPECT_EQ(text.find("HOST READ AHEAD WINDOW STATS: Before Clear\n\nNew Windows Started Total 2\n"), 0u) << text;
    EXPECT_NE(text.find("Wait for Readahead 0(worked= 0)\nCropped front of window 0\n"), std::string::npos) << text;
    text = console(cache.get(), "readaheadwindow");
    EXPECT_NE(text.find("New Windows Started Total 0\nDue to new streams 0\nDue to read jumps 0\n"), std::string::npos);

    // Invalidation takes a new generation for every slot.
    const uint32_t before = CacheAccessInfo::windowGenNumId.load();
    console(cache.get(), "readaheadwindow invalidate", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(CacheAccessInfo::windowGenNumId.load(), before + 5);
    // No window existed: nothing counted.
    EXPECT_NE(console(cache.get(), "readaheadwindow").find("Due to write invalidates 0\n"), std::string::npos);

    const std::string usage =
        "Usage:\nreadaheadwindow [clearstats | invalidate]\n"
        "Use 'clearstats' to clear the count of why new read ahead windows were created\n"
        "Use 'invalidate' to invalidate all the current read ahead windows\n";
    // An abbreviation, an unknown word and a surplus argument are all answered with the usage text
    // and -1.
    for (const char* line : {"readaheadwindow clear", "readaheadwindow stats", "readaheadwindow clearstats now"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(console(cache.get(), line, &rc), usage);
        EXPECT_EQ(rc, -1);
    }
    // Only the first ten characters count.
    console(cache.get(), "readaheadwindow clearstatsplease", &rc);
    EXPECT_EQ(rc, 0);
    // Before the system has a cache there is nothing to do.
    EXPECT_EQ(console(nullptr, "readaheadwindow bogus", &rc), "");
    EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// Windows over a loaded pack

using mapwrite::catm;
using mapwrite::kLun;

// 8192 sectors are 4 MiB, or 1024 clusters of 8 sectors. Tests that compare data have to stay
// below this bound, except where zeros are expected.
constexpr uint64_t kWrittenSectors = 8192;

HostLbaTracker& hlbat() { return *SystemManager::GetInstance()->pHostLbaCacheTracker; }

// The host data of sectors [lba, lba + sectors) as written by writeArea().
std::vector<uint8_t> expected(uint64_t lba, uint32_t sectors)
{
    // The pattern is made once per process and shared by the writing and the checking side, so
    // both agree on every byte. The range must end within kWrittenSectors, as the iterators are
    // not checked.
    static const std::vector<uint8_t> area = mapwrite::pattern(0, 1, uint32_t(kWrittenSectors / 8));
    return std::vector<uint8_t>(area.begin() + lba * 512, area.begin() + (lba + sectors) * 512);
}

// The LUN's first kWrittenSectors sectors written through the map, and
// nothing of them left in the cache.
void writeArea()
{
    // In pieces a single in-place write takes.
    constexpr uint32_t kPiece = 2048;
    LuAccessor lu(kLun);
    // The area divides into four pieces without a remainder.
    for (uint64_t lba = 0; lba < kWrittenSectors; lba += kPiece) {
        std::vector<uint8_t> bytes = expected(lba, kPiece);
        childCheck(lu.Write(DataBuffer{uint32_t(bytes.size()), bytes.data()}, lba) == StatusCode::Success,
                   "the area written");
    }
    IOTracker iot(IOTracker::RW);
    // The test drops what the writes left in the cache because reads that found it there would not
    // show whether read-ahead had fetched it.
    childCheck(hlbat().InvalidateRange(kLun, 0, uint32_t(kWrittenSectors), iot) == StatusCode::Success,
               "the area dropped from the cache");
}

// With a result pointer the cache is called directly and the count it returns is passed back;
// without one the element goes through the map's ReadAhead, the way a read thread takes. The
// element is taken by reference, so a caller who needs the decision afterwards should pass a copy.
void runElement(_readahead_element& e, uint32_t* result = nullptr)
{
    IOTracker iot(IOTracker::READ_ONLY);
    if (result != nullptr)
        *result = hlbat().ReadAheadRange(e, iot);
    else
        childCheck(catm().ReadAhead(e, iot) == StatusCode::Success, "read-ahead ran");
    iot.commitIfDirty();
}

// What one host read gave: the bytes, where they came from, and the element decided on for the
// stream. A length of 0 in the element means none.
struct HostRead
{
    std::vector<uint8_t> data;
    bool fromWindow = false;
    StatusCode status;
    _readahead_element element;
};

// A host read as the top end and a read thread make it: from a window when
// one holds all of it, else through the cache; then the read-ahead decision
// and, unless held back, the element.
HostRead hostRead(uint64_t lba, uint32_t sectors, bool runIt = true)
{
    HostLbaTracker& cache = hlbat();
    HostRead r;
    // The buffer starts as zeros, so a read that fails compares unequal to the written pattern
    // unless the status is checked first.
    r.data.assign(size_t(sectors) * 512, 0);
    DataWindow out;
    cache.FindAvailableReadahead(out, kLun, lba, sectors);
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    // The window's length is in bytes while the read is in sectors, hence the factor 512.
    if (out.GetLength() == sectors * 512) {
        r.fromWindow = true;
        r.status = StatusCode::Success;
        CacheRangeTracker::CopyThroughWindow(out, r.data.data(), uint32_t(r.data.size()), false, HLBATraceError);
    } else {
        childCheck(out.GetLength() == 0, "a window gives all of a read or nothing");
        // On success the range comes back locked and its data may be copied until UnlockRange
        // below. On the window path cto stays null and there is nothing to unlock.
        r.status = cache.LockAndLookupRange(kLun, lba, sectors, cto, iot, 0);
        if (r.status == StatusCode::Success)
            CacheRangeTracker::CopyThroughWindow(cto->mWindow, r.data.data(), uint32_t(r.data.size()), false,
                                                 HLBATraceError);
    }
    // The decision is made for every read, from a window or not, since it is what moves the stream
    // along in its slot.
    cache.CalculateRequiredReadahead(kLun, lba, sectors, r.element);
    if (cto != nullptr)
        cache.UnlockRange(*cto);
    iot.commitIfDirty();
    // By now the read's own range is unlocked and its tracker settled. With runIt false the
    // element counts as active until the test runs it.
    if (runIt && r.element.length != 0)
        runElement(r.element);
    return r;
}

std::string stats() { return console(&hlbat(), "readaheadwindow"); }

// The count after one of the statistics' labels.
uint32_t counter(const std::string& label)
{
    const std::string text = stats();
    const size_t at = text.find(label);
    // Without this check a misspelt label would turn npos into an offset and the conversion would
    // read a number from somewhere else.
    childCheck(at != std::string::npos, "\"" + label + "\" in the statistics");
    // The conversion stops at the first character that is no digit, so the label has to reach
    // right up to the number.
    return uint32_t(std::stoul(text.substr(at + label.size())));
}

std::string at(uint64_t lba) { return "read at " + std::to_string(lba); }

class ReadAheadWindowTest : public mapwrite::MapWriteTest
{
protected:
    ReadAheadWindowTest() : MapWriteTest("readahead") {}
};

TEST_F(ReadAheadWindowTest, SequentialReadsAreServedFromTheWindowsWithTheirOwnData)
{
    // The pack is started in a child so that its threads and singletons end with the test.
    EXPECT_EXIT(
        {
            mapwrite::bootWithLun(true);
            writeArea();
            uint64_t lba = 64;
            for (int i = 0; i < 300; ++i, lba += 8) {
                // 300 reads of 8 sectors move from 64 to 2464, which takes the stream over the
                // ends of several elements (216, 480, 1000, 2032) and so checks that the joined
                // pieces follow on without a seam.
                const HostRead r = hostRead(lba, 8);
                childCheck(r.status == StatusCode::Success && r.data == expected(lba, 8), at(lba) + ": its data");
                // The second read's element is the first that is read ahead.
                childCheck(r.fromWindow == (i >= 2), at(lba) + (r.fromWindow ? " from" : " not from") + " a window");
            }
            childCheck(counter("Cropped front of window ") == 0, "nothing skipped");
            // A read further on in the window drops what it skips.
            lba += 64;
            const HostRead skip = hostRead(lba, 16);
            childCheck(skip.fromWindow && skip.data == expected(lba, 16), "the skipping read from the window");
            childCheck(counter("Cropped front of window ") == 1, "one front cropped");
            lba += 16;
            const HostRead next = hostRead(lba, 8);
            childCheck(next.fromWindow && next.data == expected(lba, 8), "the stream goes on from the window");
            childCheck(counter("Threads actively doing readahead: ") == 0, "no element left running");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A stream from `base` whose second read's element has become its window:
// [base + 16, base + 152).
void streamWithWindow(uint64_t base)
{
    hostRead(base, 8);
    // Its element is run inside hostRead, so when this returns the window can serve reads.
    const HostRead second = hostRead(base + 8, 8);
    childCheck(second.element.lba == base + 16 && second.element.length == 136, "the stream's first element");
}

void childHostWritesDropOnlyTheWindowsTheyOverlap()
{
    mapwrite::bootWithLun(true);
    writeArea();
    struct Case
    {
        const char* name;
        uint32_t lun;
        int64_t from;  // relative to the window's start
        uint32_t length;
        bool drops;
    };
    // The window is [ws, ws + 136).
    const Case cases[] = {
        {"another LUN", 1, 0, 8, false},
        {"ending at the window's start", 0, -8, 8, false},
        {"starting at the window's end", 0, 136, 8, false},
        {"over the window's first sector", 0, -8, 9, true},
        {"the window's last sector", 0, 135, 1, true},
        {"inside", 0, 8, 8, true},
    };
    uint64_t base = 64;
    uint32_t drops = 0;
    // Each case takes a stream 1024 sectors further on. Its elements reach at most base + 416, so
    // a window left by one case can't serve the reads of the next.
    for (const Case& c : cases) {
        streamWithWindow(base);
        const uint64_t ws = base + 16;
        // The offset may be negative, so the sum is formed in signed arithmetic. An offset of -8
        // with length 8 ends exactly at the window's start and must keep it; length 9 takes in one
        // sector and drops it.
        childCheck(hlbat().CheckAndInvalidateReadAheadWindow(c.lun, uint64_t(int64_t(ws) + c.from), c.length) ==
                       StatusCode::Success,
                   c.name);
        // The flag adds 0 or 1. The counter runs on through all cases, so it is compared with the
        // running sum.
        drops += c.drops;
        childCheck(counter("Due to write invalidates ") == drops, std::string(c.name) + ": write invalidates");
        // Whether the window survived is seen from where the next read is served, and the data has
        // to be right in both cases.
        const HostRead r = hostRead(ws, 8);
        childCheck(r.fromWindow == !c.drops, std::string(c.name) + ": the window " + (c.drops ? "kept" : "dropped"));
        childCheck(r.data == expected(ws, 8), std::string(c.name) + ": the data");
        base += 1024;
    }
    // A transport going down drops every window, and counts those that existed.
    streamWithWindow(base);
    uint32_t windows = 0;
    // Slots without a window are passed over, because an invalidation counts the windows that
    // existed and not the slots.
    for (const CacheAccessInfo& slot : hlbat().mSlots)
        windows += slot.completeWindow != nullptr;
    // The last stream's, and the one the write past its end kept.
    childCheck(windows == 2, "two windows");
    hlbat().InvalidateReadAheadWindows();
    childCheck(counter("Due to write invalidates ") == drops + windows, "each window invalidated");
    childCheck(!hostRead(base + 16, 8).fromWindow, "nothing served after the invalidation");
    std::_Exit(0);
}

TEST_F(ReadAheadWindowTest, HostWritesDropOnlyTheWindowsTheyOverlap)
{
    EXPECT_EXIT(childHostWritesDropOnlyTheWindowsTheyOverlap(), ::testing::ExitedWithCode(0), "");
}

void childAFragmentedWindowIsDroppedAndItsDataStillReadsThroughTheCache()
{
    mapwrite::bootWithLun(true);
    writeArea();
    hostRead(64, 2048);
    // The element is held back so that the cache can be prepared before it runs. It starts at 2112
    // + 2048 = 4160 and is 2048 + 8 sectors long, 257 clusters.
    const HostRead second = hostRead(2112, 2048, false);
    const _readahead_element e = second.element;
    childCheck(e.lba == 4160 && e.length == 2056, "a 257-cluster element");
    // Every other cluster of its range cached already: its window is
    // a pane per piece.
    for (uint64_t lba = e.lba; lba < e.lba + e.length; lba += 16) {
        IOTracker iot(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        childCheck(hlbat().LockAndLookupRange(kLun, lba, 8, cto, iot, 0) == StatusCode::Success, "cached");
        // Unlocked again at once: the data stays cached, but the element must be able to lock the
        // same range.
        hlbat().UnlockRange(*cto);
    }
    // A copy is run, since the checks below still need the original start.
    _readahead_element run = e;
    runElement(run);
    childCheck(counter("Due to fragmented windows ") == 1, "the window dropped for its panes");
    // 64 sectors take in eight clusters, both those cached beforehand and those the element
    // brought, so losing the window must not have cost either kind its data.
    const HostRead r = hostRead(e.lba, 64);
    childCheck(!r.fromWindow && r.data == expected(e.lba, 64), "the data read through the cache");
    std::_Exit(0);
}

TEST_F(ReadAheadWindowTest, AFragmentedWindowIsDroppedAndItsDataStillReadsThroughTheCache)
{
    EXPECT_EXIT(childAFragmentedWindowIsDroppedAndItsDataStillReadsThroughTheCache(), ::testing::ExitedWithCode(0), "");
}

void childAnElementOutOfTurnResetsTheWindowAndOnesOfAnOldWindowAddNothing()
{
    mapwrite::bootWithLun(true);
    writeArea();
    hostRead(64, 8);
    // Both elements are held back. They belong to one window, shown by the equal wgn, and the
    // operation numbers 1 and 2 give the order in which they must join it.
    _readahead_element first = hostRead(72, 8, false).element;
    _readahead_element second = hostRead(80, 8, false).element;
    childCheck(first.operation == 1 && second.operation == 2 && first.wgn == second.wgn, "two elements");
    // The second never gets its turn.
    uint32_t done = 0;
    // Running the second while the first has not run leaves it waiting for a turn that does not
    // come. It gives up, the window is reset, and the full length is still returned.
    runElement(second, &done);
    childCheck(done == second.length, "the second ran");
    childCheck(counter("Due to out of order read aheads ") == 1, "its window reset");
    // The first's window is gone with its generation.
    runElement(first, &done);
    // Zero tells this outcome from the one above: the reset gave the slot a new generation, so the
    // old element matches no slot and does nothing.
    childCheck(done == 0, "the first finds no slot");
    // An element that finds no slot has to be counted down too, or each one would take a place
    // from the five for good.
    childCheck(counter("Threads actively doing readahead: ") == 0, "both counted as finished");
    const HostRead r = hostRead(88, 8);
    childCheck(!r.fromWindow && r.data == expected(88, 8), "read through the cache");
    std::_Exit(0);
}

TEST_F(ReadAheadWindowTest, AnElementOutOfTurnResetsTheWindowAndOnesOfAnOldWindowAddNothing)
{
    EXPECT_EXIT(childAnElementOutOfTurnResetsTheWindowAndOnesOfAnOldWindowAddNothing(), ::testing::ExitedWithCode(0), "");
}

void childElementsRunningTogetherJoinTheirWindowInOrder()
{
    mapwrite::bootWithLun(true);
    writeArea();
    std::vector<_readahead_element> elements;
    // As in the decision tests, six reads give five elements; together they cover sectors 80 to
    // 4087.
    for (uint64_t lba = 64; lba <= 104; lba += 8) {
        const HostRead r = hostRead(lba, 8, false);
        childCheck(r.data == expected(lba, 8), at(lba));
        if (r.element.length != 0)
            elements.push_back(r.element);
    }
    childCheck(elements.size() == 5, "five elements");
    // The last first: the others' units are queued behind its own.
    std::vector<std::thread> threads;
    // The loop runs downwards with an unsigned index, testing before it decrements, so it ends
    // after element 0. The index is captured by value because it changes while the threads start;
    // the vector is captured by reference and must not change until they are joined.
    for (size_t i = elements.size(); i-- > 0;)
        threads.emplace_back([&elements, i] { runElement(elements[i]); });
    for (std::thread& t : threads)
        t.join();
    // Read after the joins, so an element still counted here would have been leaked and not merely
    // be late.
    childCheck(counter("Threads actively doing readahead: ") == 0, "all finished");
    uint32_t fromWindow = 0;
    for (uint64_t lba = 112; lba < 4088; lba += 64) {
        // No further elements are run, so a window found here comes from the five threads alone.
        const HostRead r = hostRead(lba, 64, false);
        childCheck(r.status == StatusCode::Success && r.data == expected(lba, 64), at(lba));
        fromWindow += r.fromWindow;
    }
    // Unless one waited too long for its turn, every read is served.
    childCheck(fromWindow > 0 || counter("Due to out of order read aheads ") > 0, "served from the window");
    std::_Exit(0);
}

TEST_F(ReadAheadWindowTest, ElementsRunningTogetherJoinTheirWindowInOrder)
{
    EXPECT_EXIT(childElementsRunningTogetherJoinTheirWindowInOrder(), ::testing::ExitedWithCode(0), "");
}

void childAReadAheadWhoseZoneReadFailsNeverHandsOutItsData()
{
    mapwrite::bootWithLun(true);
    writeArea();
    hostRead(64, 8);
    hostRead(72, 8);
    // This read is still served by the first element's window, and its own element is held back so
    // that it runs with the disks failing.
    const HostRead third = hostRead(80, 8, false);
    childCheck(third.fromWindow, "the first element's window serves");
    _readahead_element e = third.element;
    childCheck(e.lba == 216 && e.length == 264, "the next element");

    // Every copy of every read fails while the element runs.
    SataFault fault;
    fault.op = SATA_OP_READ;
    fault.result = SATA_MEDIA_ERROR;
    std::string error;
    // Both slots get the fault; with one disk still readable its copy could supply the data.
    for (unsigned slot : {0u, 1u})
        childCheck(SataDriver::instance().addFault(slot, fault, error), error);
    uint32_t done = 0;
    runElement(e, &done);
    // The full length is returned although the disk reads failed, so this value can't be used to
    // tell whether data arrived.
    childCheck(done == e.length, "the element ran");
    DataWindow out;
    // The range is probed straight through the window lookup first, because a full host read would
    // go on to the cache and hide the answer.
    hlbat().FindAvailableReadahead(out, kLun, 216, 8);
    childCheck(out.GetLength() == 0, "its data is in no window");
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    const StatusCode rc = hlbat().LockAndLookupRange(kLun, 216, 8, cto, iot, 0);
    // Success here would mean that the failed read had left its buffers in the cache as if they
    // held the data. The faults are still set, so a true second read has to fail.
    childCheck(rc != StatusCode::Success, "the range is read again, and fails: " + rc.Dump());
    iot.commitIfDirty();

    for (unsigned slot : {0u, 1u})
        childCheck(SataDriver::instance().clearFaults(slot, error), error);
    // Both sectors lie in the failed element, 216 to 479, one at its start and one well inside.
    // They read correctly now, so the failure left no lasting mark on the range.
    for (uint64_t lba : {216ull, 400ull}) {
        const HostRead r = hostRead(lba, 8, false);
        childCheck(r.status == StatusCode::Success && r.data == expected(lba, 8), at(lba) + " once the disks read");
    }
    std::_Exit(0);
}

TEST_F(ReadAheadWindowTest, AReadAheadWhoseZoneReadFailsNeverHandsOutItsData)
{
    EXPECT_EXIT(childAReadAheadWhoseZoneReadFailsNeverHandsOutItsData(), ::testing::ExitedWithCode(0), "");
}

void childAnElementPastTheLunsEndIsDroppedQuietly()
{
    mapwrite::bootWithLun(true);
    // The last cluster a range may reach, then the stream's second read.
    const uint64_t limit = (mapwrite::clt().GetMaxLBA(kLun) + 128 + 7) / 8 * 8;
    hostRead(limit - 16, 8);
    HostRead second = hostRead(limit - 8, 8, false);
    // Nothing was written to this LUN, so zeros are the right answer rather than the pattern.
    childCheck(second.status == StatusCode::Success && second.data == std::vector<uint8_t>(8 * 512, 0),
               "the LUN's last sectors read as zeros");
    // The decision does not look at the LUN's size: the element starts exactly at the limit, and
    // its range is refused when it runs.
    childCheck(second.element.lba == limit && second.element.length == 136, "an element past the end");
    uint32_t done = 0;
    std::string text;
    {
        // The capture covers the run of the element alone, and the text is copied out before it
        // ends.
        testsupport::ConsoleCapture capture;
        runElement(second.element, &done);
        text = capture.text();
    }
    // A refused range returns the full 136 as well, so a stream that reaches the end of its LUN
    // looks to the caller like one that was read ahead.
    childCheck(done == 136, "the element ran");
    childCheck(text.find("Readahead LockAndLookupRange error") == std::string::npos, "no error traced: " + text);
    childCheck(counter("Threads actively doing readahead: ") == 0, "counted as finished");
    std::_Exit(0);
}

TEST_F(ReadAheadWindowTest, AnElementPastTheLunsEndIsDroppedQuietly)
{
    EXPECT_EXIT(childAnElementPastTheLunsEndIsDroppedQuietly(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
