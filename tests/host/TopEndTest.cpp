// The top end: requests taken from the request manager's queue, reads
// answered at once from the host LBA cache and queued for the read threads,
// host read-only writes, the write modes and their console word, cache
// synchronisation, the throughput history and the management thread.
//
// The request handling is driven on the test's own thread (the loop's step
// for one request) against a cache of its own; the thread itself runs in a
// child, since once the pack is loaded it takes every request for good.

#include "host/TopEnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../cat/MapWriteSupport.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataBuffer.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequestTestSupport.h"
#include "host/HostTransport.h"
#include "host/J1Tag.h"
#include "host/LuAccessor.h"
#include "host/WriteJournal.h"
#include "sim/HostLink.h"
#include "mgmt/HAManager.h"
#include "util/EventManager.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "system/SystemManager.h"
#include "util/DiagnosticHandler.h"

// Hands out references and pointers into the top end, not copies, so a test can set this state as
// well as read it. The state belongs to the one instance that GetInstance returns, so what a case
// changes stays for the next one until it is put back.
struct TopEndTestAccess
{
    static HostLbaTracker*& cache(TopEnd& t) { return t.mHostLbaCache; }
    static std::atomic<uint64_t>& bytesRead(TopEnd& t) { return t.mBytesRead; }
    static std::atomic<uint64_t>& bytesWritten(TopEnd& t) { return t.mBytesWritten; }
    static uint32_t& lastSampleTick(TopEnd& t) { return t.mLastSampleTick; }
    static uint32_t& historyIndex(TopEnd& t) { return t.mHistoryIndex; }
    static uint8_t* readHistory(TopEnd& t) { return t.mReadHistory; }
    static uint8_t* writeHistory(TopEnd& t) { return t.mWriteHistory; }
    static bool& demoMode(TopEnd& t) { return t.mDemoMode; }
    static std::atomic<bool>& packLoaded(TopEnd& t) { return t.mPackLoaded; }
};

namespace {

using A = TopEndTestAccess;
using hosttest::RecordingRequest;
using testsupport::childCheck;

// Below 16, so MaplessCache accepts it.
constexpr uint32_t kLun = 0;

// One instance serves every test in the process. Modes, counters and lists left changed by one
// test are therefore seen by the next, which is why many tests here end by putting values back.
TopEnd& top() { return *TopEnd::GetInstance(); }

// A write's data: `sectors` blocks of 512 bytes, each byte fill.
DataStore* filledStore(uint32_t sectors, uint8_t fill)
{
    // The caller gets a bare pointer. The tests here hand it to a request through writeData and
    // then expect the code that handles the request to have set that field to null.
    DataStore* data = new DataStore(sectors, 512);
    for (DataBlock& b : data->mStore)
        std::memset(b.pValue->pBlock, fill, b.pValue->blockSize);
    return data;
}

// The result takes its size from the window, in bytes, and the DataBuffer only wraps the vector's
// own memory, so Read fills the vector in place. The vector must therefore not be resized while
// the buffer is in use.
std::vector<uint8_t> windowBytes(DataWindow& window)
{
    std::vector<uint8_t> out(window.GetLength());
    DataBuffer buffer(uint32_t(out.size()), out.data());
    window.Read(buffer);
    return out;
}

// A cache without a map: LUNs below 16 of any size, others refused.
class MaplessCache : public HostLbaTracker
{
public:
    using HostLbaTracker::HostLbaTracker;
    // Address and length are ignored on purpose: the set number alone decides. Set 15 passes at
    // any address, while set 64, used by the failed read case, gets CACHE_InvalidSet.
    StatusCode IsSetAndRangeValid(uint32_t set, uint64_t, uint32_t) override
    {
        return set < 16 ? StatusCode::Success : StatusCode::CACHE_InvalidSet;
    }
};

class TopEndTest : public hosttest::HRManagerFixture
{
protected:
    void SetUp() override
    {
        // The fixture's threads run while a death test forks: a child of a
        // plain fork can inherit a lock one of them held and wait for good.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        HRManagerFixture::SetUp();
        cache = std::make_unique<MaplessCache>(64);
        // The top end only borrows the cache; the unique_ptr of the fixture keeps ownership.
        // TearDown has to clear this pointer before it destroys the cache, or the top end would be
        // left pointing at freed memory.
        A::cache(top()) = cache.get();
        // Starts each test with the automatic one-at-a-time flag off, whatever an earlier test did
        // to the shared instance.
        top().clearOneAtATime();
    }
    void TearDown() override
    {
        // This order matters. The queue holds plain pointers to the requests, and its reads hold
        // range locks in the cache, so it is drained while both still exist. Then the requests go,
        // then the top end's pointer to the cache, and the cache itself last.
        drainReads();
        requests.clear();
        A::cache(top()) = nullptr;
        cache.reset();
        // The flag is in a shared object. Left on, it would make writes in later tests succeed
        // without being stored.
        SystemManager::GetInstance()->hostReadOnly = false;
        HRManagerFixture::TearDown();
    }

    // A read as the transport stages it; the fixture keeps it until the queue is drained.
    RecordingRequest* read(uint64_t lba, uint32_t length, bool early = true)
    {
        // Each request has its own heap allocation, so the pointer returned here, and the one in
        // the read queue, stay valid when the vector grows.
        requests.push_back(std::make_unique<RecordingRequest>());
        RecordingRequest* r = requests.back().get();
        r->flags = ClientRequest::FLAG_READ | ClientRequest::FLAG_VALID | ClientRequest::FLAG_RESPOND |
                   ClientRequest::FLAG_HRM_IO | (early ? ClientRequest::FLAG_EARLY_READ : 0);
        r->lun = kLun;
        r->lba = lba;
        r->length = length;
        return r;
    }

    // The blocks cached as if read, each byte fill.
    void cacheRange(uint64_t lba, uint32_t sectors, uint8_t fill)
    {
        IOTracker iot(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        // A failed ASSERT returns from this helper only. The failure is recorded, but the calling
        // test goes on with the range not cached.
        ASSERT_EQ(cache->LockAndLookupRangeNoRead(kLun, lba, sectors, cto, iot, 0), StatusCode::Success);
        std::vector<uint8_t> bytes(size_t(sectors) * 512, fill);
        DataBuffer buffer(uint32_t(bytes.size()), bytes.data());
        ASSERT_EQ(cto->mWindow.Write(buffer), StatusCode::Success);
        // The range must be unlocked again because the read under test takes its own lock on the
        // same blocks.
        cache->UnlockRange(*cto);
    }

    // The queued reads, oldest first, with their ids; each range lock let go.
    std::vector<std::pair<ClientRequest*, uint32_t>> drainReads()
    {
        std::vector<std::pair<ClientRequest*, uint32_t>> out;
        for (;;) {
            ClientRequest* r = nullptr;
            _readahead_element e;
            uint32_t id = 0;
            top().PopFromReadQueue(&r, e, &id);
            if (r == nullptr) {
                // An empty queue leaves the id at 0 as well as the request at null.
                EXPECT_EQ(id, 0u);
                break;
            }
            // The semaphore is given once per queued read. Taking it once per popped read keeps
            // its count equal to the queue length; otherwise a later test that expects no read
            // thread to be woken would find a stale count.
            semTake(top().readSemaphore(), NO_WAIT);
            if (r->cacheObject != nullptr && cache) {
                cache->UnlockRange(*r->cacheObject);
                // Cleared so that the same lock can't be released a second time through this
                // request.
                r->cacheObject = nullptr;
            }
            out.emplace_back(r, id);
        }
        EXPECT_EQ(top().readQueueLength(), 0u);
        return out;
    }

    // Declared before the requests, so it outlives them on destruction too: members are destroyed
    // in reverse order, which matches the order TearDown uses.
    std::unique_ptr<MaplessCache> cache;
    std::vector<std::unique_ptr<RecordingRequest>> requests;
};

// ---------------------------------------------------------------------------
// Reads

TEST_F(TopEndTest, ReadsAreAnsweredAtOnceOnlyWhenAllTheirDataIsCachedAndTheyMayBe)
{
    struct Case
    {
        const char* name;
        uint64_t lba;
        uint32_t length;
        bool early;       // the transport's 0x400
        bool answered;    // before any read thread ran
    };
    // Blocks 64..79 are cached.
    const Case cases[] = {
        {"all of it cached", 64, 8, true, true},
        {"the whole cached range", 64, 16, true, true},
        {"one block past the cached range", 72, 9, true, false},
        {"nothing cached", 1000, 8, true, false},
        {"cached, but not to be answered early", 64, 8, false, false},
    };
    // The cached range ends at block 79. The read of 9 blocks from 72 ends at block 80, so eight
    // of its blocks are cached and one is not, and it must get no early answer at all, not a
    // partial one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cached anew for each case, so no case depends on what the one before left in the cache.
        cacheRange(64, 16, 0x5A);
        auto r = read(c.lba, c.length, c.early);
        const uint64_t bytesBefore = top().bytesRead();
        const uint64_t idBefore = r->tracker.getID();
        top().HandleRequest(*r);

        EXPECT_EQ(r->responses, c.answered ? 1 : 0);
        // The hold mark goes with the early answer. It tells whoever serves the read later that
        // the host already has its reply, so a second one is not sent.
        EXPECT_EQ(r->isHold(), c.answered);
        EXPECT_NE(r->tracker.getID(), idBefore) << "a fresh transaction";
        if (c.answered) {
            EXPECT_EQ(r->status, StatusCode::Success);
            EXPECT_EQ(windowBytes(r->dataWindow), std::vector<uint8_t>(size_t(c.length) * 512, 0x5A));
        } else {
            // Without an early answer the window stays empty; filling it is left to the read
            // thread.
            EXPECT_EQ(r->dataWindow.GetLength(), 0u);
        }
        // Bytes are counted when the read is taken, not when it is answered. The 9-block read adds
        // 9 * 512 = 4608 although nothing has been sent for it.
        EXPECT_EQ(top().bytesRead() - bytesBefore, uint64_t(c.length) * 512);
        // Every read reaches a read thread, answered or not, its range locked for it.
        EXPECT_EQ(top().readQueueLength(), 1u);
        EXPECT_NE(r->cacheObject, nullptr);
        // Proves the count by taking it, then gives it back, because drainReads takes one count
        // for each read it pops.
        EXPECT_EQ(semTake(top().readSemaphore(), NO_WAIT), OK) << "given once for the read";
        semGive(top().readSemaphore());
        const auto queued = drainReads();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].first, r);
    }
}

TEST_F(TopEndTest, ReadsQueueInArrivalOrderWithRisingIds)
{
    std::vector<RecordingRequest*> reads;
    // The addresses are neither rising nor falling, so a queue sorted by address would fail the
    // order check. Nothing is cached, so all three simply wait.
    for (uint64_t lba : {800u, 100u, 4000u}) {
        reads.push_back(read(lba, 8));
        top().HandleRequest(*reads.back());
    }
    EXPECT_EQ(top().readQueueLength(), 3u);
    std::ostringstream diag;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(diag, "TopEnd");
    EXPECT_NE(diag.str().find("These are the diags for the TopEnd\nREAD requests on read queue 3\n"),
              std::string::npos)
        << diag.str();

    const auto queued = drainReads();
    ASSERT_EQ(queued.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(queued[i].first, reads[i]) << i;
        // Only the step between neighbours is checked. The first id may have any value, since the
        // instance may have numbered reads for earlier tests.
        if (i > 0) {
            EXPECT_EQ(queued[i].second, queued[i - 1].second + 1) << i;
        }
    }
}

TEST_F(TopEndTest, WithAHundredReadsQueuedACachedReadWaitsForItsThread)
{
    // Queues 99 uncached reads of 8 blocks, with starts 16 blocks apart (10000, 10016 and so on),
    // so no two ranges overlap and none has to wait for another's lock.
    for (uint32_t i = 0; i < TopEnd::EarlyAnswerQueueLimit - 1; ++i)
        top().HandleRequest(*read(10000 + 16 * i, 8));
    cacheRange(64, 8, 0x11);
    auto lastEarly = read(64, 8);
    // The limit is compared with the queue length before this read joins it. With 99 waiting it is
    // still answered early, and then becomes the hundredth entry itself.
    top().HandleRequest(*lastEarly);
    EXPECT_EQ(lastEarly->responses, 1) << "99 queued: still answered";
    ASSERT_EQ(top().readQueueLength(), TopEnd::EarlyAnswerQueueLimit);

    // These blocks are cached too, so a missing answer can only come from the queue length, which
    // is now at the limit.
    cacheRange(128, 8, 0x22);
    auto waits = read(128, 8);
    top().HandleRequest(*waits);
    EXPECT_EQ(waits->responses, 0);
    EXPECT_FALSE(waits->isHold());
    EXPECT_EQ(top().readQueueLength(), TopEnd::EarlyAnswerQueueLimit + 1);
}

TEST_F(TopEndTest, EmptyAndFailedRequestsAreAnsweredAndNotQueued)
{
    struct Case
    {
        const char* name;
        bool write;
        uint32_t lun;
        uint32_t length;
        StatusCode status;
        // Console lines that must appear somewhere in the output of the case. An empty list checks
        // nothing about the output.
        std::vector<const char*> traced;
    };
    const Case cases[] = {
        {"a read of no blocks", false, kLun, 0, StatusCode::Success, {}},
        {"a read of a range the cache refuses", false, 64, 8, StatusCode::CACHE_InvalidSet,
         {"TopEnd:515 failed to lock range StatusCode::CACHE_InvalidSet\n",
          "TopEnd:621 host read failed StatusCode::CACHE_InvalidSet\n"}},
        // Answered as the writers answer a failed write.
        {"a write the journal refuses", true, kLun, 8, StatusCode::WriteError,
         {"TopEnd:597 host write failed StatusCode::InternalError\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRequest* r = read(0, c.length);
        // The helper only builds reads, so the read flag is swapped for the write flag here. No
        // write data is attached.
        if (c.write)
            r->flags = (r->flags & ~ClientRequest::FLAG_READ) | ClientRequest::FLAG_WRITE;
        // LUN 64 is the one that MaplessCache refuses, being above its limit of 16.
        r->lun = c.lun;
        const uint64_t readBefore = top().bytesRead();
        const uint64_t writtenBefore = top().bytesWritten();
        // Must exist before the request is handled, since the lines looked for are printed during
        // the call.
        testsupport::ConsoleCapture capture;
        top().HandleRequest(*r);
        const std::string text = testsupport::untimed(capture.text());
        EXPECT_EQ(r->responses, 1);
        EXPECT_EQ(r->status, c.status);
        EXPECT_FALSE(r->isHold());
        EXPECT_EQ(top().readQueueLength(), 0u);
        EXPECT_EQ(semTake(top().readSemaphore(), NO_WAIT), ERROR) << "no read thread woken";
        // Neither counter may move: a request that fails or covers no blocks adds nothing to the
        // throughput figures.
        EXPECT_EQ(top().bytesRead(), readBefore);
        EXPECT_EQ(top().bytesWritten(), writtenBefore);
        for (const char* line : c.traced)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// One read through the top end and then as a read thread serves it; whether
// it was answered from a read-ahead window (at once, without a range lock).
bool readOnPack(uint64_t lba, uint32_t length, const std::vector<uint8_t>& area)
{
    const std::string name = "read at " + std::to_string(lba) + "+" + std::to_string(length);
    // Lives on this stack frame while the queue holds a pointer to it, so it has to be popped
    // below before the function returns.
    hosttest::RecordingRequest r;
    r.flags = ClientRequest::FLAG_READ | ClientRequest::FLAG_VALID | ClientRequest::FLAG_RESPOND |
              ClientRequest::FLAG_HRM_IO | ClientRequest::FLAG_EARLY_READ;
    r.lun = kLun;
    r.lba = lba;
    r.length = length;
    top().HandleRequest(r);
    // An early answer alone doesn't tell where the data came from, as a cache hit is answered at
    // once too. A hit leaves a locked cache object in the request, while a read-ahead window
    // leaves none.
    const bool fromWindow = r.responses == 1 && r.cacheObject == nullptr;
    ClientRequest* popped = nullptr;
    _readahead_element element;
    uint32_t id = 0;
    top().PopFromReadQueue(&popped, element, &id);
    childCheck(popped == &r, name + ": queued");
    semTake(top().readSemaphore(), NO_WAIT);
    // A held read was answered already and has its data. Any other is served here, on the calling
    // thread, as a read thread would do it.
    if (!r.isHold())
        childCheck(mapwrite::catm().ReadData(r) == StatusCode::Success, name + ": read");
    std::vector<uint8_t> data(r.dataWindow.GetLength());
    DataBuffer buffer(uint32_t(data.size()), data.data());
    r.dataWindow.Read(buffer);
    // The area starts at block 0 of the LUN, so a block number times 512 is directly the offset
    // into it.
    childCheck(data == std::vector<uint8_t>(area.begin() + lba * 512, area.begin() + (lba + length) * 512),
               name + ": its data");
    if (r.cacheObject != nullptr)
        mapwrite::hlbat().UnlockRange(*r.cacheObject);
    r.dataWindow = DataWindow();
    // A zero length means that this read asks for no read-ahead. Otherwise the work is done here
    // before returning, so the window is certainly filled when the next read of the stream comes.
    if (element.length != 0) {
        IOTracker iot(IOTracker::READ_ONLY);
        childCheck(mapwrite::catm().ReadAhead(element, iot) == StatusCode::Success, name + ": read ahead");
        iot.commitIfDirty();
    }
    return fromWindow;
}

void childAReadTheWindowHoldsWholeIsAnsweredFromIt()
{
    mapwrite::bootWithLun(true);
    // The pack load started the read threads: they would take the reads the
    // case pops and serves itself.
    for (uint32_t i = 0; i < Dispatcher::kReadThreads; ++i) {
        const std::string name = "tRPThread" + std::to_string(i);
        const TASK_ID t = taskNameToId(name.c_str());
        // taskNameToId returns ERROR for a name that no task has, and such a thread is skipped.
        if (t != TASK_ID(ERROR))
            taskDelete(t);
    }
    const std::vector<uint8_t> area = mapwrite::pattern(0, 1, 256);
    {
        // DataBuffer takes a writable pointer, so the write gets a copy and the area stays const
        // as the reference for the later comparisons.
        std::vector<uint8_t> copy = area;
        childCheck(LuAccessor(kLun).Write(DataBuffer{uint32_t(copy.size()), copy.data()}, 0) == StatusCode::Success,
                   "the area written");
        IOTracker iot(IOTracker::RW);
        // After the write the blocks could still be in the host cache, and a hit there would be
        // answered early as well. With the range uncached, the read-ahead window is the only
        // source for an early answer.
        childCheck(mapwrite::hlbat().InvalidateRange(kLun, 0, 2048, iot) == StatusCode::Success, "the area uncached");
    }
    top().clearOneAtATime();
    top().LoadDiskPack();
    struct Case
    {
        uint64_t base;     // a stream's first read, 8 blocks; then one of 8 after it
        uint32_t length;   // the third read's, right after those
        bool fromWindow;
    };
    // The second read's element reads ahead the next 136 blocks.
    const Case cases[] = {{64, 8, true}, {1024, 136, true}, {1536, 137, false}};
    // For base 64 the first two reads cover 64..79 and the window holds 80..215, so a read of
    // 80..87 fits. For base 1024 the third read, 1040..1175, fits exactly. For base 1536 the
    // window ends at 1687 but the read ends at 1688, and that one block denies it the early
    // answer. All streams stay inside the 2048-block area and apart from each other.
    for (const Case& c : cases) {
        childCheck(!readOnPack(c.base, 8, area), "a stream's first read");
        childCheck(!readOnPack(c.base + 8, 8, area), "a stream's second read");
        childCheck(readOnPack(c.base + 16, c.length, area) == c.fromWindow,
                   "read of " + std::to_string(c.length) + (c.fromWindow ? " not" : "") + " served from the window");
    }
    // Ends the process at once with the code the parent expects, running no destructors while the
    // system's threads are still active.
    std::_Exit(0);
}

// Needs a whole system on a disk pack, which the child process boots for itself, so it does not
// build on the fixture with the mapless cache.
class TopEndPackTest : public mapwrite::MapWriteTest
{
protected:
    TopEndPackTest() : MapWriteTest("topend") {}
};

TEST_F(TopEndPackTest, AReadTheWindowHoldsWholeIsAnsweredFromIt)
{
    EXPECT_EXIT(childAReadTheWindowHoldsWholeIsAnsweredFromIt(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Writes

TEST_F(TopEndTest, HostReadOnlyAnswersWritesSuccessAndDropsTheirData)
{
    SystemManager::GetInstance()->hostReadOnly = true;
    RecordingRequest w;
    w.flags = ClientRequest::FLAG_WRITE | ClientRequest::FLAG_VALID | ClientRequest::FLAG_RESPOND |
              ClientRequest::FLAG_HRM_IO;
    w.lun = kLun;
    w.lba = 64;
    w.length = 8;
    w.writeData = filledStore(8, 0x33);
    const uint64_t written = top().bytesWritten();
    top().HandleRequest(w);
    EXPECT_EQ(w.responses, 1);
    EXPECT_EQ(w.status, StatusCode::Success);
    // The data must be dropped even though nothing was stored: the host is told Success and will
    // not come back for it.
    EXPECT_EQ(w.writeData, nullptr);
    EXPECT_EQ(top().bytesWritten(), written);
    EXPECT_EQ(J1Tag::GetInstance()->numTagsAllocated(), 0u) << "nothing journalled";

    // A later read of the blocks finds nothing of the write.
    auto r = read(64, 8);
    // This read may be answered early, so an answer here would mean that the write had put its
    // blocks into the cache.
    top().HandleRequest(*r);
    EXPECT_EQ(r->responses, 0);
}

// Every host write is recorded twice by the allocation monitor (on the top
// end and on the write threads) and nothing empties the records in service:
// they must keep only the latest writes, in order.
TEST_F(TopEndTest, TheAllocationMonitorKeepsOnlyTheLatestHostWrites)
{
    BitmapBlockUpdatesMonitor* monitor = BitmapBlockUpdatesMonitor::GetInstance();
    monitor->setRecordingWritesForTest(true);
    monitor->clearPartitionsChecked();
    monitor->clearChecked();
    constexpr size_t kept = BitmapBlockUpdatesMonitor::KeptRecords;
    // Enough writes to exceed the largest allowed list of 2 * kept, with 5 more so that the total
    // is not a multiple of it. Each write uses its number as its address, so a record's address
    // tells which write it was.
    const uint64_t writes = 3 * kept + 5;
    for (uint64_t i = 0; i < writes; ++i) {
        RecordingRequest w;
        w.flags = ClientRequest::FLAG_WRITE | ClientRequest::FLAG_VALID;
        w.lun = kLun;
        w.lba = i;
        w.length = 8;
        // The two checks fill separate lists, one each, so both are called for every write and
        // both lists are examined below.
        monitor->PartitionsCheckAndAdjust(w);
        monitor->AllocBlockCheck(w);
    }
    for (const auto& records : {monitor->partitionsChecked(), monitor->checked()}) {
        ASSERT_GE(records.size(), kept);
        // The list may grow to twice the kept count before older records go, so any size from kept
        // to 2 * kept is right.
        EXPECT_LE(records.size(), 2 * kept);
        // The expected address is counted back from the last write. With exactly kept records the
        // first would be write 2 * kept + 5 and the last 3 * kept + 4.
        for (size_t i = 0; i < records.size(); ++i)
            ASSERT_EQ(records[i].lba, writes - records.size() + i) << "the latest, oldest first";
    }
    monitor->clearPartitionsChecked();
    monitor->clearChecked();
    monitor->setRecordingWritesForTest(false);
}

TEST_F(TopEndTest, ReleasingAWriteAnswersItOnlyWhenNothingAnsweredItBefore)
{
    struct Case
    {
        const char* name;
        bool managed;  // owned by the request manager
        bool held;     // answered already
        int responses;
        int releases;
        bool recorded;
    };
    const Case cases[] = {
        {"answered late, as in synchronous mode", true, false, 1, 1, false},
        {"answered when journalled", true, true, 0, 1, false},
        {"one the manager does not own", false, false, 0, 0, true},
    };
    // A request the manager does not own has nobody to answer, so it is put in the released list
    // instead. That list is emptied for each case so that its size speaks for one request only.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        top().clearReleasedRequests();
        RecordingRequest w;
        w.flags = ClientRequest::FLAG_WRITE | ClientRequest::FLAG_VALID |
                  (c.managed ? ClientRequest::FLAG_RESPOND | ClientRequest::FLAG_HRM_IO : 0) |
                  (c.held ? ClientRequest::FLAG_HOLD : 0);
        // Any status but Success would do here: it shows that the release passes on what the write
        // ended with and doesn't replace it.
        w.status = StatusCode::OutOfSpace;
        top().ReleaseRequest(w);
        EXPECT_EQ(w.responses, c.responses);
        EXPECT_EQ(w.releases, c.releases);
        EXPECT_EQ(w.status, StatusCode::OutOfSpace) << "answered with the write's own status";
        const auto recorded = top().releasedRequests();
        EXPECT_EQ(recorded.size(), c.recorded ? 1u : 0u);
    }
    top().clearReleasedRequests();
}

// A write that tells on which thread it was answered: the top end's (here the
// test's) answers it when journalled, a write thread when its tag is
// released. The write threads run, so counting answers right after the
// journal took the write would race with them.
class ThreadAnsweredWrite : public hosttest::RecordingRequest
{
public:
    // Runs on whichever thread gives the answer, so comparing thread ids sorts the answers by
    // origin. The counters are atomic because write threads raise them while the test's thread
    // reads them.
    void protoResponse() override
    {
        RecordingRequest::protoResponse();
        (std::this_thread::get_id() == mCaller ? answeredHere : answeredElsewhere).fetch_add(1);
    }
    void protoRelease() override
    {
        RecordingRequest::protoRelease();
        // Raised last, so a thread that sees 1 knows the base's own release work is over.
        released.fetch_add(1);
    }

    std::atomic<int> answeredHere{0};
    std::atomic<int> answeredElsewhere{0};
    std::atomic<int> released{0};

private:
    // Taken at construction, so the request must be built on the same thread that passes it to
    // HandleRequest.
    const std::thread::id mCaller = std::this_thread::get_id();
};

// On a loaded pack with the journal up: when each write is answered, by mode
// and size.
void childWritesAreAnsweredWhenTheirModeAndSizeAllow()
{
    // The pack load started the J1, the journal, the top end and the write threads.
    mapwrite::bootWithLun(true);
    WriteJournal& wj = *WriteJournal::GetInstance();
    struct Case
    {
        const char* name;
        bool forced;
        uint32_t sectors;
        bool answeredWhenJournalled;
    };
    const Case cases[] = {
        {"4 KiB, forced synchronous", true, 8, false},
        {"4 KiB, asynchronous once the force is off", false, 8, true},
        {"64 KiB, asynchronous", false, 128, false},
    };
    uint64_t lba = 0;
    for (const Case& c : cases) {
        // The mode is put into a known state first and then the force is set, so that the case's
        // own setting decides when the write is answered.
        top().clearOneAtATime();
        top().setForcedOneAtATime(c.forced);
        std::vector<uint8_t> data(size_t(c.sectors) * 512, 0x6B);
        const uint32_t address = simHostStageWriteData(data.data(), uint32_t(data.size()), 60);
        childCheck(address != 0, std::string(c.name) + ": a journal buffer");
        // Exists for one pass of the loop only. The wait for its release below keeps it alive
        // while the write threads still use it.
        ThreadAnsweredWrite w;
        w.flags = ClientRequest::FLAG_WRITE | ClientRequest::FLAG_VALID | ClientRequest::FLAG_RESPOND |
                  ClientRequest::FLAG_HRM_IO;
        w.lun = kLun;
        w.lba = lba;
        w.length = c.sectors;
        w.writeData = wj.GetMemoryPool()->CreateStore(simHostWriteBufferData(address), uint32_t(data.size()));
        top().HandleRequest(w);
        // The write threads take the set.
        childCheck(testsupport::waitUntil([&] { return w.released.load() == 1; }, 30),
                   std::string(c.name) + ": released");
        childCheck(w.answeredHere.load() + w.answeredElsewhere.load() == 1,
                   std::string(c.name) + ": answered once");
        // Both conditions must hold for an answer at journalling: asynchronous mode and a small
        // write. The 128-sector write is answered by a write thread although the mode is
        // asynchronous.
        childCheck(w.answeredHere.load() == (c.answeredWhenJournalled ? 1 : 0),
                   std::string(c.name) + ": answered when journalled only when it may be");
        childCheck(w.status == StatusCode::Success, std::string(c.name) + ": Success");
        // Steps well past the largest write of 128 sectors, so no case overwrites the blocks of
        // another.
        lba += 1024;
    }
    top().setForcedOneAtATime(false);
    std::_Exit(0);
}

TEST_F(TopEndPackTest, WritesAreAnsweredWhenTheirModeAndSizeAllow)
{
    EXPECT_EXIT(childWritesAreAnsweredWhenTheirModeAndSizeAllow(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Write modes and their console word

TEST_F(TopEndTest, TheConsoleForcesSynchronousModeAndCountsOneAtATimeWrites)
{
    struct Case
    {
        const char* line;
        int result;
        bool forcedAfter;
        const char* text;
    };
    const char* const usage =
        "Usage:\noneatatime on|off|count\nUse 'on' to force system into one-at-a-time mode\n"
        "or 'off' to stop forcing system into one-at-a-time mode\n"
        "or 'count' to print out total and throttled one at a time count\n";
    // Two different values, so the count command can't pass with the figures swapped.
    top().mOneAtATimeWriteCount = 7;
    top().mThrottledWriteCount = 3;
    const Case cases[] = {
        {"oneatatime on", 0, true, "Force system to synchronous one-at-a-time I/O mode\n"},
        {"oneatatime count", 0, true,
         "One at at time Counts:\nTotal One at a time Write Count: 7\nThrottled One at a time Write Count: 3\n"},
        {"oneatatime off", 0, false,
         "Disable force to synchronous one-at-a-time I/O mode\ncurrent state: asynchronous coalesced I/O mode\n"},
        {"oneatatime", -1, false, usage},
        {"oneatatime on off", -1, false, usage},
        {"oneatatime of", -1, false, usage},
    };
    // The order of the cases matters, as the force set by one is still there in the next. "count"
    // must leave it on after "on", and the malformed lines must leave it off after "off".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text;
        EXPECT_EQ(testsupport::runConsoleLine(c.line, &text), c.result);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(top().isForcedOneAtATime(), c.forcedAfter);
    }

    // The state shown after "off" is that of all three flags.
    top().setThrottled(true);
    std::string text;
    EXPECT_EQ(testsupport::runConsoleLine("oneatatime off", &text), 0);
    EXPECT_NE(text.find("current state: synchronous one-at-a-time I/O mode\n"), std::string::npos) << text;
    top().setThrottled(false);
    top().mOneAtATimeWriteCount = 0;
    top().mThrottledWriteCount = 0;
}

TEST_F(TopEndTest, DemoModeKeepsTheAutomaticFlagFromBeingSetAgain)
{
    struct Case
    {
        const char* name;
        bool demo;
        bool setAfterClear;
    };
    const Case cases[] = {{"normal", false, true}, {"demo mode", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        A::demoMode(top()) = c.demo;
        // Clearing works in both modes. Demo mode only makes the later setOneAtATime have no
        // effect, so the system stays asynchronous.
        top().clearOneAtATime();
        EXPECT_TRUE(top().isAsynchronous());
        top().setOneAtATime();
        EXPECT_EQ(top().isAutomaticOneAtATime(), c.setAfterClear);
        EXPECT_EQ(top().isOneAtATime(), c.setAfterClear);
    }
    A::demoMode(top()) = false;
}

// ---------------------------------------------------------------------------
// Cache synchronisation

TEST_F(TopEndTest, ACacheSynchronisationFlushesOnlyAfterAWriteAndAnswersItsStatus)
{
    J1Tag* j1 = J1Tag::GetInstance();
    SEM_ID transportLock = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    ASSERT_NE(transportLock, nullptr);
    // The caller of SyncCache holds this lock, so it is created full and taken here. It is a
    // binary semaphore with no owner, so a further take fails even on the thread that holds it,
    // and the check at the end of each case relies on that.
    ASSERT_EQ(semTake(transportLock, NO_WAIT), OK);
    // The flush and skip lines looked for below are trace output, so tracing has to be on.
    hrmTraceVrbmFlow.SetTracing(true);
    struct Case
    {
        const char* name;
        std::vector<uint32_t> writes;  // LUNs written before
        uint32_t lun;
        StatusCode status;
        bool flushed;
        bool syncedAfter;
        const char* traced;
    };
    const Case cases[] = {
        {"a LUN written since its last one", {3}, 3, StatusCode::Success, true, true,
         "USBHostRequest::rxCmd: SyncCache - flushing J1 & disks\n"},
        {"the same LUN again", {}, 3, StatusCode::Success, false, true,
         "USBHostRequest::rxCmd: SyncCache - skipping flush\n"},
        {"another LUN was written", {5}, 3, StatusCode::Success, false, true,
         "USBHostRequest::rxCmd: SyncCache - skipping flush\n"},
        {"the other LUN", {}, 5, StatusCode::Success, true, true,
         "USBHostRequest::rxCmd: SyncCache - flushing J1 & disks\n"},
        {"a LUN without a flag", {16}, 16, StatusCode::InternalError, false, false, nullptr},
    };
    // The cases build on each other. The first flushes LUN 3 and marks it synced, the second finds
    // it so, the third shows that a write to LUN 5 does not undo that, and the fourth flushes LUN
    // 5 for the write made in the third.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t lun : c.writes)
            top().HostWriteReceived(lun);
        // Flushes are counted as a difference, because the counter belongs to the shared J1Tag and
        // keeps its value from case to case.
        const uint32_t flushes = j1->mFlushReasons[J1Tag::SyncCache];
        testsupport::ConsoleCapture capture;
        EXPECT_EQ(top().SyncCache(c.lun, transportLock), c.status);
        const std::string text = testsupport::untimed(capture.text());
        EXPECT_EQ(j1->mFlushReasons[J1Tag::SyncCache] - flushes, c.flushed ? 1u : 0u);
        EXPECT_EQ(top().isSynced(c.lun), c.syncedAfter);
        if (c.traced) {
            EXPECT_NE(text.find(c.traced), std::string::npos) << text;
        }
        EXPECT_EQ(semTake(transportLock, NO_WAIT), ERROR) << "the caller holds the lock again";
    }
    hrmTraceVrbmFlow.SetTracing(false);
    semGive(transportLock);
    semDelete(transportLock);
}

// ---------------------------------------------------------------------------
// Throughput history

TEST_F(TopEndTest, SamplesAreMiBPerSecondOverTheIntervalAndSaturate)
{
    struct Case
    {
        const char* name;
        uint64_t readBytes;
        uint64_t writtenBytes;
        uint32_t seconds;
        uint8_t readSample;
        uint8_t writeSample;
    };
    // A sample is bytes over 2^20 over seconds: 30 MiB in 30 s gives 1, and 10 MiB gives a third,
    // stored as 0. 9000 MiB gives 300, which does not fit in a byte and is held at 255, while 7650
    // MiB gives exactly 255.
    const Case cases[] = {
        {"30 MiB read and 60 MiB written in 30 s", 30ull << 20, 60ull << 20, 30, 1, 2},
        {"below 1 MiB/s", 10ull << 20, 0, 30, 0, 0},
        {"300 MiB/s is drawn at 255", 9000ull << 20, 255ull * 30 << 20, 30, 255, 255},
    };
    TopEnd& t = top();
    const int rate = sysClkRateGet();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sample that takes the counters at 0, then one that sees the bytes.
        A::bytesRead(t) = 0;
        A::bytesWritten(t) = 0;
        t.RecordThroughputHistory();
        // The index names the slot that the next sample will fill, so it is read between the two
        // calls.
        const uint32_t slot = A::historyIndex(t);
        // Moves the last sample into the past instead of waiting 30 seconds. If fewer ticks than
        // that have passed since the start, the value wraps, but the unsigned difference from the
        // present tick still comes out right.
        A::lastSampleTick(t) = static_cast<uint32_t>(tickGet()) - c.seconds * uint32_t(rate);
        A::bytesRead(t) = c.readBytes;
        A::bytesWritten(t) = c.writtenBytes;
        t.RecordThroughputHistory();
        const uint32_t next = (slot + 1) % TopEnd::HistorySlots;
        // Ticks pass while the case runs: at most one of rounding.
        EXPECT_NEAR(A::readHistory(t)[slot], c.readSample, 1);
        EXPECT_NEAR(A::writeHistory(t)[slot], c.writeSample, 1);
        EXPECT_EQ(A::historyIndex(t), next);
    }
    A::bytesRead(t) = 0;
    A::bytesWritten(t) = 0;
}

TEST_F(TopEndTest, TheChartsStepByAtLeastOneAndScaleToThePeak)
{
    struct Case
    {
        const char* name;
        uint8_t peak;
        uint32_t step;
    };
    // The chart has 20 rows, so a peak of 250 needs 12.5 per row and gets 13, making the top label
    // 260. A peak of 40 fits exactly with 2, and a peak of 7 still gets 1, as a step of 0 would
    // give every row the same label.
    const Case cases[] = {{"all samples below 20", 7, 1}, {"a peak of 250", 250, 13}, {"a peak of 40", 40, 2}};
    TopEnd& t = top();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(A::readHistory(t), 0, TopEnd::HistorySlots);
        std::memset(A::writeHistory(t), 0, TopEnd::HistorySlots);
        // The index is the slot to be written next, so slot 4 holds the newest sample and slot 5,
        // the next to be overwritten, the oldest. A chart drawn in plain array order would put
        // these two in the wrong columns.
        A::historyIndex(t) = 5;
        // The newest sample (just before the index) is the peak; the oldest is 1.
        A::readHistory(t)[4] = c.peak;
        A::readHistory(t)[5] = 1;
        std::ostringstream os;
        t.DumpThroughputHistory(os);
        const std::vector<std::string> rows = testsupport::lines(os.str());
        // Four heading lines, 20 chart rows and three lines for the axis. The fixed row numbers
        // used below depend on this layout, so it is checked with an ASSERT.
        ASSERT_GE(rows.size(), 4u + 20 + 3);
        EXPECT_EQ(rows[0], "Dumping system throughput history:");
        EXPECT_EQ(rows[2], "Read throughput (MiB/s):");
        // In this loop the name top means the label buffer and hides the function top(), so the
        // instance is reached through t.
        char top[16], bottom[16];
        std::snprintf(top, sizeof top, "%10u|", 20 * c.step);
        std::snprintf(bottom, sizeof bottom, "%10u|", c.step);
        const std::string& first = rows[4];
        const std::string& last = rows[23];
        EXPECT_EQ(first.substr(0, 11), top) << first;
        EXPECT_EQ(last.substr(0, 11), bottom) << last;
        // Eleven characters of left label and bar, one column per sample, the right bar and the
        // label again without padding, which for a step of 13 is the three digits of 260.
        EXPECT_EQ(first.size(), 11u + TopEnd::HistorySlots + 1 + std::to_string(20 * c.step).size());
        // Oldest sample first, newest last: the bottom row marks both.
        EXPECT_EQ(last[11], c.step <= 1 ? '#' : ' ') << last;
        EXPECT_EQ(last[11 + TopEnd::HistorySlots - 1], '#') << last;
        EXPECT_EQ(rows[24], "          +" + std::string(TopEnd::HistorySlots, '-') + "+");
        EXPECT_EQ(rows[26].substr(0, 17), "       -60mins   ");
    }
    std::memset(A::readHistory(t), 0, TopEnd::HistorySlots);
    A::historyIndex(t) = 0;
}

// ---------------------------------------------------------------------------
// The thread

void childTheThreadTakesRequestsOnlyOnceThePackIsLoaded()
{
    hosttest::RecordingRequest r;
    r.flags = ClientRequest::FLAG_READ | ClientRequest::FLAG_EARLY_READ;
    r.lun = kLun;
    r.lba = 0;
    // A read of no blocks succeeds without any data, so the case needs only the thread and the
    // queue to get an answer.
    r.length = 0;
    r.requestedLength = 0;
    childCheck(top().Initialize() == StatusCode::Success, "thread started");
    childCheck(taskNameToId("tHRHThread") != ERROR, "thread named");
    int priority = 0;
    taskPriorityGet(taskNameToId("tHRHThread"), &priority);
    childCheck(priority == TopEnd::ThreadPriority, "thread priority");
    childCheck(r.putRequest(), "staged");
    // One second, in ticks: time enough for the thread to take the request if it did not wait for
    // the pack.
    taskDelay(sysClkRateGet());
    // The request must still be in the queue itself. Checking only for a missing answer would not
    // show whether the thread had already taken it.
    childCheck(msgQNumMsgs(HRManager::GetInstance()->mRequestQ) == 1, "still queued before the pack load");
    childCheck(r.responses == 0, "not answered before the pack load");
    top().LoadDiskPack();
    childCheck(testsupport::waitUntil([&] { return r.responses == 1; }, 5), "answered after the pack load");
    childCheck(r.status == StatusCode::Success, "a read of no blocks succeeds");
    // The thread is still running and the request is on this stack, so the child ends here and
    // doesn't return.
    std::_Exit(0);
}

TEST_F(TopEndTest, TheThreadTakesRequestsOnlyOnceThePackIsLoaded)
{
    // With the threadsafe style set in SetUp, the child runs this test again from its start, so
    // the fixture's queue and cache exist there as well.
    EXPECT_EXIT(childTheThreadTakesRequestsOnlyOnceThePackIsLoaded(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Management requests

void childManagementRequestsAreAnsweredByTheirThread()
{
    HAManager* ham = HAManager::GetInstance();
    // The server registers its rebuild handler as it starts.
    EventManager::GetInstance()->Initialize();
    childCheck(ham->Initialize() == StatusCode::Success, "thread started");
    // Starting again must be harmless, and the checks that follow still look for a single task by
    // its name.
    childCheck(ham->Initialize() == StatusCode::Success, "a second start is no error");
    const TASK_ID tid = taskNameToId("tMgmt");
    childCheck(tid != ERROR, "thread named");
    int priority = 0;
    taskPriorityGet(tid, &priority);
    childCheck(priority == 117, "thread priority");
    hosttest::RecordingRequest r;
    r.flags = ClientRequest::FLAG_MGMT;
    r.length = 10;
    // The command block travels as write data, and the request gives its length as 10 bytes of the
    // 512 in the store.
    r.writeData = filledStore(1, 0x12);
    childCheck(r.putMgmtRequest(), "staged");
    childCheck(testsupport::waitUntil([&] { return r.responses == 1; }, 5), "answered");
    childCheck(r.status == StatusCode::UnknownScsiRequest, "a command byte no table lists");
    // Checked after the answer has been seen, so the thread must have let go of the block by then,
    // even for a command it rejects.
    childCheck(r.writeData == nullptr, "its command block dropped");
    std::_Exit(0);
}

TEST_F(TopEndTest, ManagementRequestsAreAnsweredByTheirThread)
{
    EXPECT_EXIT(childManagementRequestsAreAnsweredByTheirThread(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
