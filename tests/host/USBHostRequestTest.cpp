/*
 * Drives the USB transport end to end through a simulated host driver: commands enter by a fast or
 * a slow path, the transport's receive threads stage them on the request manager's queues, and the
 * test plays the worker that answers them. startTransport brings up process-wide singletons, so
 * state outlives a test and each fixture puts back the flags it changed. Most checks compare the
 * count of live requests and of freed journal buffers before and after a step, which shows who
 * owns a request at that moment. The usual order is put, staged, answer, awaitAnswer; a held
 * request also needs releaseRequest. Later fixtures add a faulty disk and a transport whose media
 * is not yet published.
 */
#include "host/USBHostRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../disk/DiskManagerTestSupport.h"
#include "buffers/DataStore.h"
#include "host/HRManager.h"
#include "host/HostTransport.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteBufferAllocator.h"
#include "host/WriteJournal.h"
#include "mgmt/HAManager.h"
#include "reclaim/AbubContainer.h"
#include "sim/HostLink.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/TestHost.h"
#include "system/SystemManager.h"

#include "HostRequestTestSupport.h"

namespace {

using testsupport::HostAnswer;
using testsupport::waitUntil;

// This is 4194304 bytes. The malformed-buffer rows compute their addresses from it, so it must
// match the size given to the pool and to SetWPartitionStart.
constexpr uint32_t kPartitionBytes = 4u << 20;
constexpr int kQuiet = 20;  // ticks in which no answer must come

// The fast-path receive thread looks at the media-ready flag only between
// commands; once it has seen it set, it keeps taking commands.
bool gMediaWasReady = false;

// The fields without a parameter, such as dataLen and buffer, stay zero until the caller sets
// them. For management commands the blocks argument carries the CDB length instead of a block
// count.
SimTdCommand tdCommand(uint32_t flags, uint32_t transId, uint64_t lba = 0, uint32_t blocks = 1, uint8_t lun = 0)
{
    SimTdCommand c{};
    c.flags = flags;
    c.transId = transId;
    c.lba = lba;
    c.numBlks = blocks;
    c.lun = lun;
    return c;
}

// Byte i is seed + 7i + i/512, modulo 256. The 7i part repeats every 256 bytes, so the i/512 part
// is what tells blocks apart: with seed 9, block 0 starts with 9 and block 1 with 10. Blocks
// swapped or copied twice therefore show up in a comparison, as long as they are less than 256
// blocks apart.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed)
{
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return v;
}

// A read's answer data as the cache would hand it over: `blocks` blocks of
// blockBytes each, one segment per block.
void fillWindow(ClientRequest& r, const std::vector<uint8_t>& bytes, uint32_t blockBytes)
{
    // The size must be a whole multiple of blockBytes. The division drops a remainder, while the
    // window length below still counts it.
    const uint32_t blocks = static_cast<uint32_t>(bytes.size() / blockBytes);
    DataStore* store = new DataStore(blocks, blockBytes);
    uint32_t at = 0;
    // The store's blocks are filled in list order, so window order equals byte order; 1536 bytes
    // at 512 per block give copies from offsets 0, 512 and 1024.
    for (DataBlock& b : store->mStore) {
        std::memcpy(b.pValue->pBlock, bytes.data() + at, blockBytes);
        at += blockBytes;
    }
    // There is no delete here: the store goes with the window, and the caller must not touch it
    // again.
    r.dataWindow.InitializeAndTransferStore(store, 0, static_cast<uint32_t>(bytes.size()));
}

// Joins the blocks in list order, taking each block's full blockSize, so the result equals the
// written data only when the blocks are completely filled.
std::vector<uint8_t> storeBytes(DataStore& store)
{
    std::vector<uint8_t> out;
    for (DataBlock& b : store.mStore)
        out.insert(out.end(), b.pValue->pBlock, b.pValue->pBlock + b.pValue->blockSize);
    return out;
}

// The pool's counter covers the requests the receive threads hold while they wait as well as
// staged and answered ones. Tests therefore compare it with an earlier reading and not with a
// fixed number.
uint32_t liveRequests() { return ObjectPool<USBHostRequest>::mAllocated.load(); }

// The transport as start-up and a pack load leave it, on a request manager
// initialised once per process: the receive threads waiting, a journal
// partition and its pool published, every LUN synced, the media published
// unless asked not to.
USBTransport* startTransport(bool mediaReady)
{
    // The request manager is a singleton that lives as long as the process, so later tests find it
    // initialised and skip this step.
    HRManager* hrm = HRManager::GetInstance();
    if (!hrm->mInitialised.load()) {
        EXPECT_EQ(hrm->Initialize(), StatusCode::Success);
    }
    // Each receive thread holds a fresh request once it waits for its next command.
    EXPECT_TRUE(waitUntil([] { return liveRequests() >= 2; }, 5));
    // The count shows that the requests exist, not that both threads have reached their wait; the
    // short delay gives them time to get there.
    taskDelay(2);
    USBTransport* t = USBTransport::GetInstance();
    // A restarted stand-in zeroes the driver's regions, the ring's lock with them.
    if (t->sharedResponseQ->lock == 0)
        t->sharedResponseQ->lock = ovuAddr32(semBCreate(SEM_Q_PRIORITY, SEM_FULL));
    // Being static, the partition and the pool over it are created once and shared by all tests of
    // the process. The buffers refer to this memory, so it must not go away between tests.
    static uint8_t* partition = static_cast<uint8_t*>(ovuMemalign(512, kPartitionBytes));
    // A write's buffer goes back to the kernel with its data store, through the journal's pool.
    static WJMemoryPool* pool = new WJMemoryPool(partition, kPartitionBytes);
    WriteJournal::GetInstance()->pWJMemoryPool = pool;
    // The partition has to be known before SetupBuffer runs, and before a test stages write data,
    // because buffer addresses are checked against its bounds.
    WriteBuffer::SetWPartitionStart(partition, kPartitionBytes, 0);
    WriteBuffer::SetupBuffer();
    // An earlier test may have left a LUN with an unflushed write. Syncing it here means that a
    // test which finds a LUN unsynced knows its own write did it.
    for (uint32_t lun = 0; lun < TopEnd::SyncedLuns; ++lun)
        if (!TopEnd::GetInstance()->isSynced(lun))
            TopEnd::GetInstance()->SyncCache(lun, nullptr);
    // While this flag is false, a write is answered DiskNotReady and does not reach the queue.
    hrm->mPackReady = true;
    if (mediaReady) {
        // The flag and its process-wide note are set together, because lowering the flag in
        // TearDown does not undo what the fast-path thread has already seen.
        hrm->setMediaReady(true);
        gMediaWasReady = true;
    }
    TopEnd::GetInstance()->clearOneAtATime();
    return t;
}

// The transport running as start-up leaves it: the request manager (and with
// it the transport and its two receive threads) initialised once per process,
// a journal partition published, a pack ready and the media published.
class USBHostRequestTest : public hosttest::HRManagerFixture
{
protected:
    void SetUp() override
    {
        // The base fixture goes first. The virtual mediaReady() resolves to the derived fixture's
        // answer here, since SetUp runs after construction is complete.
        HRManagerFixture::SetUp();
        t = startTransport(mediaReady());
    }
    void TearDown() override
    {
        // What a test leaves answered is released by the next command; here by hand.
        semTake(t->transportLock, WAIT_FOREVER);
        // The transport lock is held around the clean-up because the receive threads work on the
        // same last-read pointer.
        usbCleanUpLastRead("test");
        semGive(t->transportLock);
        // Undoes what startTransport set, so the next test starts from an unpublished media and
        // the one-at-a-time state.
        hrm()->setMediaReady(false);
        TopEnd::GetInstance()->setOneAtATime();
        HRManagerFixture::TearDown();
    }
    virtual bool mediaReady() const { return true; }

    // The next request the receive threads staged for the top end.
    static USBHostRequest* staged(MSG_Q_ID queue = nullptr, double seconds = 5)
    {
        // A null argument stands for the ordinary request queue, because hrm() cannot be called
        // conveniently as a default argument. The chosen queue also decides which getter takes the
        // request.
        MSG_Q_ID q = queue ? queue : hrm()->mRequestQ;
        // Waiting for a queued message first keeps the getter below from running on an empty
        // queue. On a time-out the caller gets nullptr, which is why each call is followed by a
        // check.
        if (!waitUntil([q] { return msgQNumMsgs(q) > 0; }, seconds))
            return nullptr;
        ClientRequest* r = q == hrm()->mMgmtQ ? hrm()->getMgmtRequest() : hrm()->getRequest();
        // The receive thread goes on to take a fresh request for its next command.
        taskDelay(2);
        // The downcast is unchecked. It holds as long as the USB transport is the source of every
        // request staged in these tests.
        return static_cast<USBHostRequest*>(&HostRequest::fromClientRequest(*r));
    }
    static USBHostRequest* stagedMgmt() { return staged(hrm()->mMgmtQ); }
    // Looks at both queues at this instant and does not wait, so a caller must first know that the
    // command has been handled, for example by having its answer.
    static bool nothingStaged() { return msgQNumMsgs(hrm()->mRequestQ) == 0 && msgQNumMsgs(hrm()->mMgmtQ) == 0; }

    uint32_t stageData(const std::vector<uint8_t>& bytes)
    {
        // With NO_WAIT a lack of buffers shows at once as address 0. EXPECT records the failure
        // but lets the helper return, as a function with a return value cannot use ASSERT.
        const uint32_t b = simHostStageWriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), NO_WAIT);
        EXPECT_NE(b, 0u);
        return b;
    }

    // Block count and dataLen both come from the vector, so they agree: 4096 bytes give 8 blocks
    // and dataLen 4096. A test that wants a mismatch changes one of them afterwards. The size
    // should be a multiple of 512.
    SimTdCommand writeCommand(uint32_t transId, const std::vector<uint8_t>& bytes, uint64_t lba = 64, uint8_t lun = 1)
    {
        SimTdCommand c = tdCommand(TD_FLAG_WRITE, transId, lba, static_cast<uint32_t>(bytes.size() / 512), lun);
        c.dataLen = static_cast<uint32_t>(bytes.size());
        c.buffer = stageData(bytes);
        return c;
    }

    bool put(bool slow, const SimTdCommand& c) { return slow ? host.putSlowPath(c) : host.putFastPath(c); }

    // Answers a staged request as the host I/O path does.
    static void answer(USBHostRequest* r, StatusCode status, bool hold = false)
    {
        // Status and hold flag must be in place before putResponse. Once an answer goes out, a
        // write that is not held can be deleted, and the caller must not use the pointer any more.
        r->status = status;
        if (hold)
            r->flags |= ClientRequest::FLAG_HOLD;
        hrm()->putResponse(*r);
    }

    // True when no answer arrives within kQuiet ticks. An answer that does arrive is consumed, so
    // a later awaitAnswer would not find it.
    bool quiet()
    {
        HostAnswer a;
        return !host.takeAnswer(a, kQuiet);
    }

    // Points at the process-wide transport and does not own it.
    USBTransport* t = nullptr;
    testsupport::TestHost host;
};

// ---------------------------------------------------------------------------
// Writes

TEST_F(USBHostRequestTest, WritesAreStagedOverTheJournalBufferAndAnsweredOnlyByTheWritePath)
{
    const struct
    {
        const char* what;
        bool slow;
        bool oneAtATime;
    } cases[] = {
        {"fast path, asynchronous", false, false},
        {"fast path, synchronous", false, true},
        {"slow path", true, false},
    };
    uint32_t transId = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Forces the one-at-a-time mode for the synchronous row; the mode is global, so it is set
        // in every row and cleared after the loop.
        TopEnd::GetInstance()->setForcedOneAtATime(c.oneAtATime);
        const std::vector<uint8_t> data = pattern(4096, 3);
        // LUN 2 is named explicitly because the sync checks below look at that LUN.
        SimTdCommand cmd = writeCommand(++transId, data, 800, 2);
        // The extra bit has no counterpart in the other tests; here it must come back as
        // FLAG_CMD_0x20 in the staged request.
        cmd.flags |= TD_FLAG_0x20;
        ASSERT_TRUE(put(c.slow, cmd));
        USBHostRequest* r = staged();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->lba, 800u);
        EXPECT_EQ(r->lun, 2u);
        EXPECT_EQ(r->length, 8u);
        EXPECT_EQ(r->requestedLength, 8u);
        EXPECT_EQ(r->transId, transId);
        // The full flag word is compared, so an unexpected extra bit fails too. The two paths
        // differ in FLAG_FAST_PATH alone.
        const uint32_t want = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE | ClientRequest::FLAG_RESPOND |
                              ClientRequest::FLAG_CMD_0x20 | ClientRequest::FLAG_EARLY_READ |
                              ClientRequest::FLAG_HRM_IO | (c.slow ? 0 : ClientRequest::FLAG_FAST_PATH);
        EXPECT_EQ(r->flags, want) << std::hex << r->flags;
        // The data stays where the kernel put it.
        ASSERT_NE(r->writeData, nullptr);
        EXPECT_EQ(r->writeData->GetLength(), 4096u);
        // Compares addresses, not contents: equal pointers prove that the request refers to the
        // kernel's buffer and that no copy was made.
        EXPECT_EQ(r->writeData->mStore.front().pValue->pBlock, simHostWriteBufferData(cmd.buffer));
        EXPECT_EQ(storeBytes(*r->writeData), data);
        EXPECT_FALSE(TopEnd::GetInstance()->isSynced(2)) << "a cache synchronisation must flush after this write";
        EXPECT_TRUE(quiet()) << "answered on arrival";

        // The write path answers once it holds the data, then releases it.
        const uint32_t live = liveRequests();
        const uint32_t freedBefore = simHostLinkState().buffersFreed;
        const uint32_t inUse = WriteJournal::GetInstance()->GetMemoryPool()->blocksInUse();
        EXPECT_GE(inUse, 1u);
        answer(r, StatusCode::Success, true);
        HostAnswer a;
        ASSERT_TRUE(host.awaitAnswer(transId, a));
        EXPECT_EQ(a.slowPath, c.slow);
        EXPECT_EQ(a.response.status, 0u);
        EXPECT_EQ(a.response.error, 0u);
        EXPECT_EQ(liveRequests(), live) << "a held write stays until its release";
        // The hold was the last thing keeping the write alive, so r must not be used after this
        // call.
        hrm()->releaseRequest(*r);
        EXPECT_EQ(liveRequests(), live - 1);
        EXPECT_EQ(simHostLinkState().buffersFreed, freedBefore + 1) << "the journal buffer went back";
        EXPECT_EQ(WriteJournal::GetInstance()->GetMemoryPool()->blocksInUse(), inUse - 1);
        // Marks LUN 2 synced again. Without it the isSynced check of the next row would pass on
        // this row's write.
        TopEnd::GetInstance()->SyncCache(2, nullptr);
    }
    TopEnd::GetInstance()->setForcedOneAtATime(false);
    EXPECT_EQ(host.faults(), 0u);
}

// With the pack not ready the manager refuses the write at once, and the receive thread itself
// must send the answer and give the buffer back, since no worker ever sees the request.
TEST_F(USBHostRequestTest, AWriteRefusedByTheManagerIsAnsweredWithItsStatus)
{
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow path" : "fast path");
        hrm()->mPackReady = false;
        const uint32_t live = liveRequests();
        const uint32_t freedBefore = simHostLinkState().buffersFreed;
        ASSERT_TRUE(put(slow, writeCommand(slow ? 21 : 20, pattern(1024, 1))));
        HostAnswer a;
        ASSERT_TRUE(host.takeAnswer(a));
        EXPECT_EQ(a.response.status, static_cast<uint32_t>(StatusCode(StatusCode::DiskNotReady).value()));
        EXPECT_EQ(a.response.error, TD_RESPONSE_ERROR);
        EXPECT_TRUE(nothingStaged());
        // The answer can arrive before the receive thread has finished with the refused request,
        // so the count is polled instead of read once.
        EXPECT_TRUE(waitUntil([&] { return liveRequests() == live; }, 2)) << "the refused request is gone";
        EXPECT_EQ(simHostLinkState().buffersFreed, freedBefore + 1) << "its journal buffer went back";
        hrm()->mPackReady = true;
    }
}

// ---------------------------------------------------------------------------
// Commands refused at receipt

TEST_F(USBHostRequestTest, MalformedReadsAndWritesAreAnsweredInternalErrorAndNotStaged)
{
    enum Fix { DataLenShort, DataLenLong, BufferOutside, BufferAtFirstBlock, BufferPastEnd, Lun16Write, Lun16Read };
    const struct
    {
        const char* what;
        Fix fix;
        bool bufferReturned;  // the buffer was the kernel's and goes back to it
    } cases[] = {
        {"dataLen below the blocks", DataLenShort, true},
        {"dataLen above the blocks", DataLenLong, true},
        {"buffer outside the partition", BufferOutside, false},
        {"buffer whose header would be the control header", BufferAtFirstBlock, false},
        {"data running past the partition", BufferPastEnd, false},
        {"write for LUN 16", Lun16Write, true},
        {"read for LUN 16", Lun16Read, false},
    };
    uint32_t transId = 300;
    for (bool slow : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(slow ? "slow path: " : "fast path: ") + c.what);
            // Each row starts from a valid write of 4 blocks and 2048 bytes and then breaks one
            // thing, so a refusal can be put down to that change.
            SimTdCommand cmd = writeCommand(++transId, pattern(2048, 5));
            switch (c.fix) {
            // Leaves 1536 bytes for 4 blocks, which need 2048. The next row is the reverse: 3
            // blocks need 1536 bytes, but dataLen says 2048.
            case DataLenShort: cmd.dataLen -= 512; break;
            case DataLenLong: cmd.numBlks -= 1; break;
            case BufferOutside: cmd.buffer = ovuAddr32(WriteBuffer::partition()) + kPartitionBytes + 4096; break;
            // An address inside the partition, one block from its start. The block in front of the
            // data would then be block 0, which is not a write buffer's header.
            case BufferAtFirstBlock: cmd.buffer = ovuAddr32(WriteBuffer::partition()) + 512; break;
            // The start lies within the partition, but 2048 bytes from 1024 bytes before its end
            // run 1024 bytes past it. A check of the start address alone would let this through.
            case BufferPastEnd: cmd.buffer = ovuAddr32(WriteBuffer::partition()) + kPartitionBytes - 1024; break;
            // LUNs run from 0 to 15 here, so 16 is the first one out of range.
            case Lun16Write: cmd.lun = 16; break;
            case Lun16Read: cmd = tdCommand(TD_FLAG_READ, transId, 0, 4, 16); break;
            }
            // Read after the buffer was staged and just before the command goes out, so the
            // difference below is this command's doing.
            const uint32_t freedBefore = simHostLinkState().buffersFreed;
            const uint32_t live = liveRequests();
            ASSERT_TRUE(put(slow, cmd));
            HostAnswer a;
            ASSERT_TRUE(host.awaitAnswer(transId, a));
            EXPECT_EQ(a.response.status, 16u);
            EXPECT_EQ(a.response.error, TD_RESPONSE_ERROR);
            EXPECT_TRUE(a.data.empty());
            EXPECT_TRUE(nothingStaged());
            EXPECT_EQ(simHostLinkState().buffersFreed - freedBefore, c.bufferReturned ? 1u : 0u);
            EXPECT_TRUE(waitUntil([&] { return liveRequests() == live; }, 2));
            // A refused read must not be recorded as the last read. The pointer starts out null
            // because TearDown of the test before cleaned it up.
            EXPECT_EQ(t->lastRead, nullptr);
        }
    }
    EXPECT_EQ(host.faults(), 0u);
}

// Malformed slow-path input cannot be answered: the driver broke the queue's
// protocol, and the process stops with the report.
TEST_F(USBHostRequestTest, MalformedManagementCommandsAreFatal)
{
    // The CDB length travels in the block-count field. 0x40001 is 262145, the number in the
    // expected report. 0xFFFFFF01 is 255 below 2^32, so rounding it up to a multiple of 256 or
    // more gives 0 in 32 bits; the length has to be checked before it is rounded.
    const struct
    {
        const char* what;
        uint32_t flags;
        uint32_t cdbBytes;
        uint32_t dataLen;
        const char* report;
    } cases[] = {
        {"a CDB of 0 bytes", TD_FLAG_MGMT, 0, 16, "Failed to receive management CDB of 0 bytes"},
        {"a CDB of 0 bytes and no payload", TD_FLAG_MGMT | TD_FLAG_NO_PAYLOAD, 0, 0,
         "Failed to receive management CDB of 0 bytes"},
        {"a CDB of 45 bytes", TD_FLAG_MGMT, 45, 16, "Failed to receive management CDB of 45 bytes"},
        {"a payload above the queue's messages", TD_FLAG_MGMT, 12, 0x40001,
         "Failed to receive management payload of 262145 bytes"},
        {"a payload whose rounding would wrap", TD_FLAG_MGMT, 12, 0xFFFFFF01u,
         "Failed to receive management payload of 4294967041 bytes"},
        {"an unrecognised command", TD_FLAG_0x20, 1, 0, "Unknown command type, cmd.flags=0x20"},
    };
    // This style runs the child as a fresh execution of the test program. A plain fork would carry
    // over the calling thread alone, and the receive threads that should report the error would be
    // missing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The report is matched against standard error, so the child points standard output there
        // first. The endless loop keeps the main thread alive until the receive thread ends the
        // process.
        EXPECT_DEATH(
            {
                std::fflush(stdout);
                dup2(2, 1);
                hrmTraceAllError.SetTracing(true);
                SimTdCommand cmd = tdCommand(c.flags, 1, 0, c.cdbBytes);
                cmd.dataLen = c.dataLen;
                // Only the block: the receive thread must stop before it waits for more.
                simHostSendSlow(&cmd, sizeof cmd, 600);
                for (;;)
                    taskDelay(60);
            },
            c.report);
    }
}

// ---------------------------------------------------------------------------
// Reads and the last read

TEST_F(USBHostRequestTest, AReadIsAnsweredWithItsWindowAndStaysUntilTheNextRead)
{
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow path" : "fast path");
        const std::vector<uint8_t> data = pattern(3 * 512, 9);
        ASSERT_TRUE(put(slow, tdCommand(TD_FLAG_READ, 40, 24, 3, 1)));
        USBHostRequest* r = staged();
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->isRead());
        EXPECT_EQ(r->lba, 24u);
        EXPECT_EQ(r->length, 3u);
        EXPECT_EQ(r->requestedLength, 3u);
        // The transport notes the read as the last read on arrival, before any answer, so that an
        // abort can find it.
        EXPECT_EQ(t->lastRead, r);
        fillWindow(*r, data, 512);
        answer(r, StatusCode::Success);
        HostAnswer a;
        ASSERT_TRUE(host.awaitAnswer(40, a));
        EXPECT_EQ(a.response.status, 0u);
        EXPECT_EQ(a.data, data) << "copied out of the scatter-gather list";
        // Three blocks of 512 bytes give one list entry each.
        EXPECT_EQ(t->sgLoc->count, 3u);
        EXPECT_EQ(t->lastRead, r) << "the driver may still move its data";

        // A fast-path write leaves it; the next read (of either path) ends it.
        const uint32_t live = liveRequests();
        // The count was read with the answered read included. The write adds one, its answer
        // removes it again, and the next read adds itself while the old read goes, so the count
        // ends where it began.
        ASSERT_TRUE(host.putFastPath(writeCommand(41, pattern(512, 1))));
        USBHostRequest* w = staged();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(t->lastRead, r);
        EXPECT_EQ(liveRequests(), live + 1);
        answer(w, StatusCode::Success);
        ASSERT_TRUE(host.awaitAnswer(41, a));
        ASSERT_TRUE(put(slow, tdCommand(TD_FLAG_READ, 42, 0, 1, 1)));
        USBHostRequest* next = staged();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(t->lastRead, next);
        EXPECT_EQ(liveRequests(), live) << "the answered read was deleted, the new one lives";
        // Answered without a window, so the host gets a successful answer with no data.
        answer(next, StatusCode::Success);
        ASSERT_TRUE(host.awaitAnswer(42, a));
        EXPECT_TRUE(a.data.empty());
    }
    EXPECT_EQ(host.faults(), 0u);
}

// An answered read can be kept by two things, the last-read pointer and the holder's flag, and it
// goes when both have let go. The test takes them away in both orders: first the holder and then
// the pointer, then the pointer and then the holder.
TEST_F(USBHostRequestTest, AHeldReadReleasedWhileTheLastReadStaysAlive)
{
    ASSERT_TRUE(host.putFastPath(tdCommand(TD_FLAG_READ, 50, 0, 1)));
    USBHostRequest* r = staged();
    ASSERT_NE(r, nullptr);
    fillWindow(*r, pattern(512, 2), 512);
    const uint32_t live = liveRequests();
    answer(r, StatusCode::Success, true);  // answered early, the read thread still has it
    HostAnswer a;
    ASSERT_TRUE(host.awaitAnswer(50, a));
    hrm()->releaseRequest(*r);
    EXPECT_EQ(t->lastRead, r);
    // The release clears the flag but leaves the request, because the last-read pointer still
    // refers to it.
    EXPECT_FALSE(r->isHold());
    EXPECT_EQ(liveRequests(), live);

    // Held when the next read comes: the pointer goes, the holder's release ends it.
    ASSERT_TRUE(host.putFastPath(tdCommand(TD_FLAG_READ, 51, 0, 1)));
    USBHostRequest* r2 = staged();
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(liveRequests(), live) << "the released last read went";
    fillWindow(*r2, pattern(512, 3), 512);
    answer(r2, StatusCode::Success, true);
    ASSERT_TRUE(host.awaitAnswer(51, a));
    ASSERT_TRUE(host.putFastPath(tdCommand(TD_FLAG_READ, 52, 0, 1)));
    USBHostRequest* r3 = staged();
    ASSERT_NE(r3, nullptr);
    EXPECT_EQ(t->lastRead, r3);
    EXPECT_EQ(liveRequests(), live + 1) << "the held one waits for its holder";
    // The pointer has already moved on to the third read, so this release is what deletes the
    // second one, and r2 is invalid afterwards.
    hrm()->releaseRequest(*r2);
    EXPECT_EQ(liveRequests(), live);
    answer(r3, StatusCode::Success);
    ASSERT_TRUE(host.awaitAnswer(52, a));
}

// A slow-path write or management command can arrive while a fast-path read
// is still on its way through the host path: that read is not ended under its
// worker and stays the last read.
TEST_F(USBHostRequestTest, ACommandArrivingBeforeTheLastReadIsAnsweredLeavesIt)
{
    ASSERT_TRUE(host.putFastPath(tdCommand(TD_FLAG_READ, 60, 0, 2)));
    USBHostRequest* r = staged();
    ASSERT_NE(r, nullptr);
    const uint32_t live = liveRequests();
    // The count was taken with the unanswered read in it. One more after this write shows that the
    // read was not deleted.
    ASSERT_TRUE(host.putSlowPath(writeCommand(61, pattern(512, 4))));
    USBHostRequest* w = staged();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(t->lastRead, r) << "an abort still reaches it";
    EXPECT_EQ(liveRequests(), live + 1);
    const std::vector<uint8_t> data = pattern(1024, 6);
    // One block of 1024 bytes this time, so the two sectors form a single segment.
    fillWindow(*r, data, 1024);
    answer(r, StatusCode::Success);
    HostAnswer a;
    ASSERT_TRUE(host.awaitAnswer(60, a));
    EXPECT_EQ(a.data, data);
    EXPECT_EQ(t->lastRead, r);
    answer(w, StatusCode::Success);
    ASSERT_TRUE(host.awaitAnswer(61, a));
    EXPECT_EQ(host.faults(), 0u);
}

// The list takes up to 520 segments. At 520 each segment has its own entry; at 521 the data is
// gathered into one buffer, sgCopy, and the list has a single entry for it. The 1024 row shows the
// same well beyond the limit.
TEST_F(USBHostRequestTest, AWindowOfMoreSegmentsThanTheListHoldsGoesAsOneCopy)
{
    const struct
    {
        uint32_t segments;
        uint32_t listed;
    } cases[] = {{520, 520}, {521, 1}, {1024, 1}};
    uint32_t transId = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segments);
        ASSERT_TRUE(host.putFastPath(tdCommand(TD_FLAG_READ, ++transId, 0, c.segments)));
        USBHostRequest* r = staged();
        ASSERT_NE(r, nullptr);
        const std::vector<uint8_t> data = pattern(c.segments * 512, static_cast<uint8_t>(c.segments));
        fillWindow(*r, data, 512);
        answer(r, StatusCode::Success);
        HostAnswer a;
        ASSERT_TRUE(host.awaitAnswer(transId, a));
        EXPECT_EQ(t->sgLoc->count, c.listed);
        EXPECT_EQ(a.data.size(), data.size());
        EXPECT_TRUE(a.data == data) << "the data in window order";
        // The request can still be read after its answer because it is the last read and stays
        // until the next one.
        EXPECT_EQ(r->sgCopy != nullptr, c.listed == 1);
    }
    EXPECT_EQ(host.faults(), 0u);
}

TEST_F(USBHostRequestTest, AnAbandonedReadSendsNothingWhenItsAnswerComes)
{
    const struct
    {
        const char* what;
        bool abort;  // else the link drops
        bool held;
    } cases[] = {
        {"abort before the answer", true, false},
        {"disconnect before the answer", false, false},
        {"disconnect while its holder has it", false, true},
    };
    uint32_t transId = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TestHost fresh;  // the abandoned read stays unanswered for this host
        // The disconnect rows first bring the link up, so the count of running transports can fall
        // from 1 to 0. The abort row leaves the link alone.
        if (!c.abort) {
            ASSERT_TRUE(fresh.putLinkMessage(true, TD_INTERFACE_USB, 1));
        }
        ASSERT_TRUE(waitUntil([&] { return c.abort || hrm()->mTransportsUp.load() == 1; }, 2));
        ASSERT_TRUE(fresh.putFastPath(tdCommand(TD_FLAG_READ, ++transId, 0, 1)));
        USBHostRequest* r = staged();
        ASSERT_NE(r, nullptr);
        fillWindow(*r, pattern(512, 7), 512);
        HostAnswer a;
        // In this row the answer has gone out before the link drops, so what remains to be checked
        // is that the holder's release deletes the request.
        if (c.held) {
            answer(r, StatusCode::Success, true);
            ASSERT_TRUE(fresh.awaitAnswer(transId, a));
        }
        const uint32_t live = liveRequests();
        if (c.abort) {
            // The id 999 is not the read's own, yet the read is the one abandoned: the abort acts
            // on the last read whatever its id. Nothing waits for an answer to the abort.
            ASSERT_TRUE(simHostPutCommand(tdCommand(TD_FLAG_ABORT, 999)));
        } else {
            ASSERT_TRUE(fresh.putLinkMessage(false, TD_INTERFACE_USB, 2));
        }
        // Both conditions are needed for a disconnect, where the pointer and the link count
        // change. In the abort row the count is 0 from the start.
        ASSERT_TRUE(waitUntil([&] { return t->lastRead == nullptr && hrm()->mTransportsUp.load() == 0; }, 2));
        // The request can still be examined here: it is either unanswered or held, and being
        // abandoned does not delete it.
        EXPECT_TRUE(r->flags & ClientRequest::FLAG_ABANDONED);
        if (c.held) {
            hrm()->releaseRequest(*r);
        } else {
            // The worker answers as usual, unaware that the read was abandoned. The answer is not
            // sent, but it does end the request.
            answer(r, StatusCode::Success);
            EXPECT_FALSE(fresh.takeAnswer(a, kQuiet)) << "an abandoned read is never answered";
        }
        EXPECT_TRUE(waitUntil([&] { return liveRequests() == live - 1; }, 2));
    }
}

// At exit the transport frees a last read the driver is done with, never one
// the host path still works on.
TEST_F(USBHostRequestTest, TheTransportAtExitFreesOnlyAnAnsweredLastRead)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered" : "not answered yet");
        // The child calls the destructor by hand and compares the count around it. It then leaves
        // by _Exit, which skips static destructors, so the transport is not destroyed a second
        // time.
        EXPECT_EXIT(
            {
                testsupport::childCheck(host.putFastPath(tdCommand(TD_FLAG_READ, 90, 0, 1)), "read sent");
                USBHostRequest* r = staged();
                testsupport::childCheck(r != nullptr && t->lastRead == r, "read staged as the last read");
                if (answered) {
                    fillWindow(*r, pattern(512, 3), 512);
                    answer(r, StatusCode::Success);
                    HostAnswer a;
                    testsupport::childCheck(host.awaitAnswer(90, a), "read answered");
                }
                const uint32_t live = liveRequests();
                t->~USBTransport();
                testsupport::childCheck(liveRequests() == (answered ? live - 1 : live), "last read freed only when answered");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A link the kernel connected before this process started can drop without a
// connect counted here: the slow path goes on.
TEST_F(USBHostRequestTest, ADisconnectWithoutAConnectIsIgnored)
{
    ASSERT_EQ(hrm()->mTransportsUp.load(), 0u);
    // Had this disconnect been counted, the count would go 0 - 1 + 1 = 0 after the connect and the
    // wait for 1 would time out. Reaching 1 shows that it was ignored and that the slow path kept
    // reading.
    ASSERT_TRUE(host.putLinkMessage(false, TD_INTERFACE_USB, 95));
    ASSERT_TRUE(host.putLinkMessage(true, TD_INTERFACE_USB, 96));
    ASSERT_TRUE(waitUntil([] { return hrm()->mTransportsUp.load() == 1; }, 2));
    ASSERT_TRUE(host.putLinkMessage(false, TD_INTERFACE_USB, 97));
    EXPECT_TRUE(waitUntil([] { return hrm()->mTransportsUp.load() == 0; }, 2));
}

// ---------------------------------------------------------------------------
// Management

TEST_F(USBHostRequestTest, ManagementCommandsCarryTheirCdbAndPayload)
{
    // Four bytes are given and the other eight are zero, so the CDB length of 12 comes from the
    // array size.
    const uint8_t cdb[12] = {0x12, 1, 2, 3};
    const std::vector<uint8_t> payload = pattern(700, 11);
    const struct
    {
        const char* what;
        bool withPayload;
        size_t replyBytes;
    } cases[] = {
        {"payload, reply data", true, 1024},
        {"no payload, no reply data", false, 0},
    };
    uint32_t transId = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The block-count field holds the CDB length, 12. The dataLen set next is 700 in both
        // rows, so in the second row the flag, not the length, must tell the transport that there
        // is no payload.
        SimTdCommand cmd = tdCommand(TD_FLAG_MGMT | (c.withPayload ? 0 : TD_FLAG_NO_PAYLOAD), ++transId, 0, sizeof cdb);
        cmd.dataLen = static_cast<uint32_t>(payload.size());
        ASSERT_TRUE(host.putSlowPath(cmd, cdb, sizeof cdb, payload.data(), payload.size()));
        USBHostRequest* r = stagedMgmt();
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->isMgmt());
        EXPECT_EQ(r->length, sizeof cdb);
        ASSERT_NE(r->writeData, nullptr);
        // The CDB is the first block of the store and the payload the second; without a payload
        // the CDB stands alone.
        ASSERT_EQ(r->writeData->mStore.size(), c.withPayload ? 2u : 1u);
        EXPECT_EQ(std::memcmp(r->writeData->mStore.front().pValue->pBlock, cdb, sizeof cdb), 0);
        if (c.withPayload) {
            // Compares just the 700 bytes sent, as the block behind them may be larger.
            EXPECT_EQ(std::memcmp(r->writeData->mStore.back().pValue->pBlock, payload.data(), payload.size()), 0);
        }

        const std::vector<uint8_t> reply = pattern(c.replyBytes, 13);
        // With no reply data the window is left unset, and the answer must then report payload 0.
        if (!reply.empty())
            fillWindow(*r, reply, 512);
        r->resid = 4;
        const uint32_t live = liveRequests();
        answer(r, StatusCode::Success);
        HostAnswer a;
        ASSERT_TRUE(host.awaitAnswer(transId, a));
        EXPECT_TRUE(a.slowPath);
        EXPECT_EQ(a.response.payload, reply.empty() ? 0u : 1u);
        EXPECT_EQ(a.response.resid, 4u);
        EXPECT_EQ(a.data, reply);
        // Without data there is nothing left for the driver to fetch, so the request goes with its
        // answer. With data it must outlive the answer while the driver copies, so it takes the
        // place of the last read.
        if (reply.empty()) {
            EXPECT_EQ(liveRequests(), live - 1);
        } else {
            EXPECT_TRUE(r->isRead()) << "a reply with data is promoted to a read";
            EXPECT_EQ(t->lastRead, r);
        }
    }
    // Nothing of the no-payload command was taken for a payload: the next one is whole.
    ASSERT_TRUE(host.putSlowPath(tdCommand(TD_FLAG_SYNC, 99)));
    HostAnswer a;
    ASSERT_TRUE(host.awaitAnswer(99, a));
    EXPECT_EQ(host.faults(), 0u);
}

// ---------------------------------------------------------------------------
// Commands carried out in place

TEST_F(USBHostRequestTest, CacheSynchronisationFlushesOnlyAfterAWriteToItsLun)
{
    // The first checks tell a flush from a skipped one by the printed trace, so tracing must be on
    // before the first command.
    hrmTraceVrbmFlow.SetTracing(true);
    J1Tag* j1 = J1Tag::GetInstance();
    const struct
    {
        const char* what;
        int writeOnPath;  // -1 none, 0 fast, 1 slow
        uint8_t writeLun;
        // The rows build on each other. The fourth skips because the third has just flushed LUN 3,
        // and the fifth leaves LUN 4 unsynced while LUN 3 stays synced, which shows that the state
        // is kept per LUN.
        uint8_t syncLun;
        const char* trace;
        uint32_t status;
    } cases[] = {
        {"no write since the last one", -1, 0, 3, "USBHostRequest::rxCmd: SyncCache - skipping flush", 0},
        {"after a fast-path write", 0, 3, 3, "USBHostRequest::rxCmd: SyncCache - flushing J1 & disks", 0},
        {"after a slow-path write", 1, 3, 3, "USBHostRequest::rxCmd: SyncCache - flushing J1 & disks", 0},
        {"the flush just done", -1, 0, 3, "USBHostRequest::rxCmd: SyncCache - skipping flush", 0},
        {"a write to another LUN", 0, 4, 3, "USBHostRequest::rxCmd: SyncCache - skipping flush", 0},
        {"LUN 16", -1, 0, 16, "SyncCache for lun 16 out of range", 16},
    };
    uint32_t transId = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.writeOnPath >= 0) {
            // Incrementing before use gives the write its own id, which awaitAnswer below must
            // find before the sync is sent.
            ASSERT_TRUE(put(c.writeOnPath == 1, writeCommand(++transId, pattern(512, 1), 0, c.writeLun)));
            USBHostRequest* w = staged();
            ASSERT_NE(w, nullptr);
            answer(w, StatusCode::Success);
            HostAnswer a;
            ASSERT_TRUE(host.awaitAnswer(transId, a));
        }
        const uint32_t flushes = j1->mFlushReasons[J1Tag::SyncCache];
        // Capturing starts before the command is sent, since the receive thread may print at once.
        // It is created per row, so the text of an earlier row cannot satisfy this one.
        testsupport::ConsoleCapture capture;
        ASSERT_TRUE(host.putSlowPath(tdCommand(TD_FLAG_SYNC, ++transId, 0, 0, c.syncLun)));
        HostAnswer a;
        ASSERT_TRUE(host.awaitAnswer(transId, a));
        const std::string text = capture.text();
        EXPECT_NE(text.find(c.trace), std::string::npos) << text;
        EXPECT_EQ(a.response.status, c.status);
        EXPECT_EQ(a.response.error, c.status ? TD_RESPONSE_ERROR : 0u);
        EXPECT_EQ(a.response.payload, 0u);
        EXPECT_EQ(a.response.resid, 0u);
        const bool flushed = std::string(c.trace).find("flushing") != std::string::npos;
        // Checks the trace against the flush counter: it rises by one where the text says flushing
        // and stays put for a skip or a refused LUN.
        EXPECT_EQ(j1->mFlushReasons[J1Tag::SyncCache] - flushes, flushed ? 1u : 0u);
    }
    hrmTraceVrbmFlow.SetTracing(false);
    EXPECT_EQ(host.faults(), 0u);
}

TEST_F(USBHostRequestTest, LoginsLogoutsFlushesAndBadFastPathCommandsGetNoAnswer)
{
    AbubContainer* abub = AbubContainer::GetInstance();
    J1Tag* j1 = J1Tag::GetInstance();
    // The use count and the recorded calls belong to singletons, so both are cleared to make the
    // numbers below independent of earlier tests.
    abub->LunUseReset(5);
    HAManager::HamCache& ham = HAManager::GetInstance()->hamCache;
    ham.clearCalls();
    const struct
    {
        uint32_t flags;
        uint8_t lun;
        // The count goes 1, 2, 1, stays at 1 through three commands for LUNs out of range, falls
        // to 0 at the reset and stays 0 at the last logout instead of going negative.
        int32_t useCount;  // of LUN 5 afterwards
    } steps[] = {
        {TD_FLAG_LOGIN, 5, 1},  {TD_FLAG_LOGIN, 5, 2},    {TD_FLAG_LOGOUT, 5, 1},
        {TD_FLAG_LOGIN, 16, 1}, {TD_FLAG_LOGOUT, 200, 1}, {TD_FLAG_USE_RESET, 16, 1},
        {TD_FLAG_USE_RESET, 5, 0}, {TD_FLAG_LOGOUT, 5, 0},
    };
    uint32_t transId = 600;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << s.flags << " lun " << std::dec << int(s.lun));
        ASSERT_TRUE(host.putSlowPath(tdCommand(s.flags, ++transId, 0, 0, s.lun)));
        // These commands bring no answer, so their effect is polled. Where the count is not meant
        // to change, the wait succeeds at once; the call list at the end covers the logins and
        // logouts out of range.
        EXPECT_TRUE(waitUntil([&] { return abub->lunUseCount(5) == s.useCount; }, 2)) << abub->lunUseCount(5);
    }
    const uint32_t flushes = j1->mFlushReasons[J1Tag::LxRequest];
    ASSERT_TRUE(host.putSlowPath(tdCommand(TD_FLAG_DISCONNECTED, ++transId)));
    EXPECT_TRUE(waitUntil([&] { return j1->mFlushReasons[J1Tag::LxRequest] == flushes + 1; }, 2));
    // A fast-path command that is neither read, write nor abort is dropped.
    const uint32_t live = liveRequests();
    ASSERT_TRUE(simHostPutCommand(tdCommand(TD_FLAG_SYNC | TD_FLAG_0x20, ++transId)));
    // An empty queue means that the command was taken, not that it is finished; the quiet period
    // that follows gives the thread time to act on it.
    EXPECT_TRUE(waitUntil([] { return simHostCommandsQueued() == 0; }, 2));
    EXPECT_TRUE(quiet()) << "logins, logouts, flushes and bad fast-path commands get no answer";
    EXPECT_EQ(liveRequests(), live);
    EXPECT_TRUE(nothingStaged());
    // The management protocol hears of the logins and logouts within range only.
    const std::vector<HAManager::HamCache::Call> calls = ham.calls();
    // Of the eight steps, two logins and two logouts name LUN 5. The logout at count 0 is still
    // reported, while the resets are not.
    ASSERT_EQ(calls.size(), 4u);
    const bool logins[] = {true, true, false, false};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].lun, 5u) << i;
        EXPECT_EQ(calls[i].login, logins[i]) << i;
    }
    EXPECT_FALSE(ham.isLoggedIn(5));
}

// The answer of a cache synchronisation says whether the drives flushed.
class USBHostRequestFlushTest : public dmtest::DiskManagerFixture
{
protected:
    // The host's time-outs are in ticks: real time here.
    SimOptions options() const override { return SimOptions(); }
    void TearDown() override
    {
        HRManager::GetInstance()->setMediaReady(false);
        HRManager::GetInstance()->mPackReady = false;
        DiskManagerFixture::TearDown();
    }
    USBTransport* t = nullptr;
};

TEST_F(USBHostRequestFlushTest, AFailedFlushIsAnsweredWithItsErrorAndFlushedAgainNextTime)
{
    load({{0, dmtest::MiB}});  // restarts the stand-in with the disk in place
    // Must follow load: the restart clears the response ring's lock, and startTransport creates it
    // again.
    t = startTransport(true);
    testsupport::TestHost host;
    HRManager* hrm = HRManager::GetInstance();
    const std::vector<uint8_t> bytes = pattern(512, 1);
    SimTdCommand write = tdCommand(TD_FLAG_WRITE, 1, 0, 1, 0);
    write.dataLen = 512;
    write.buffer = simHostStageWriteData(bytes.data(), 512, NO_WAIT);
    // A host write is needed first, as it marks LUN 0 unsynced. Without it the synchronisation
    // would be skipped and the fault not reached.
    ASSERT_TRUE(host.putFastPath(write));
    ASSERT_TRUE(waitUntil([&] { return msgQNumMsgs(hrm->mRequestQ) > 0; }, 5));
    ClientRequest* w = hrm->getRequest();
    w->status = StatusCode::Success;
    hrm->putResponse(*w);
    HostAnswer a;
    ASSERT_TRUE(host.awaitAnswer(1, a));

    // The drive has something to flush, and fails the flush once.
    DataWindow sector(1, 512, 0, 512);
    // Written straight to the disk manager, since the host write above was answered by hand and
    // did not reach the drive.
    ASSERT_EQ(dm->WriteData(0, sector, 0, 0), StatusCode::Success);
    taskDelay(1);
    addFault(0, resultFault(SATA_OP_FLUSH, 2, 1));
    ASSERT_TRUE(host.putSlowPath(tdCommand(TD_FLAG_SYNC, 2, 0, 0, 0)));
    ASSERT_TRUE(host.awaitAnswer(2, a));
    EXPECT_NE(a.response.status, 0u);
    EXPECT_EQ(a.response.error, TD_RESPONSE_ERROR);
    EXPECT_FALSE(TopEnd::GetInstance()->isSynced(0)) << "the next one must flush";

    // Gives the drive new data to flush without a new host write. The flush counted below
    // therefore comes from the failed attempt having left LUN 0 unsynced.
    ASSERT_EQ(dm->WriteData(0, sector, 0, 0), StatusCode::Success);
    taskDelay(1);
    const uint32_t flushes = J1Tag::GetInstance()->mFlushReasons[J1Tag::SyncCache];
    ASSERT_TRUE(host.putSlowPath(tdCommand(TD_FLAG_SYNC, 3, 0, 0, 0)));
    ASSERT_TRUE(host.awaitAnswer(3, a));
    EXPECT_EQ(a.response.status, 0u);
    EXPECT_EQ(a.response.error, 0u);
    EXPECT_EQ(J1Tag::GetInstance()->mFlushReasons[J1Tag::SyncCache], flushes + 1);
    EXPECT_TRUE(TopEnd::GetInstance()->isSynced(0));
    EXPECT_EQ(host.faults(), 0u);
}

// Before the pack load publishes the media the fast path takes nothing; the
// slow path goes on.
class USBHostRequestBeforeMediaTest : public USBHostRequestTest
{
protected:
    bool mediaReady() const override { return false; }
};

TEST_F(USBHostRequestBeforeMediaTest, FastPathCommandsWaitForTheMedia)
{
    // Once the fast-path thread has seen the media it does not wait again, so the waiting can be
    // observed only in a process where no earlier test published it.
    if (gMediaWasReady)
        GTEST_SKIP() << "the fast path saw the media in an earlier test of this process";
    ASSERT_TRUE(host.putFastPath(writeCommand(700, pattern(512, 1))));
    // The answer to this later command shows that the slow path works while the earlier write is
    // still waiting.
    ASSERT_TRUE(host.putSlowPath(tdCommand(TD_FLAG_SYNC, 701, 0, 0, 0)));
    HostAnswer a;
    ASSERT_TRUE(host.awaitAnswer(701, a));
    // Leaves the fast-path thread time to take the write if it were going to; the command must
    // still be in the queue afterwards.
    taskDelay(20);
    EXPECT_EQ(simHostCommandsQueued(), 1u);
    EXPECT_TRUE(nothingStaged());
    // Publishing the media is the one change made here, so the write staged next must be the one
    // that was waiting, as its id 700 confirms.
    hrm()->setMediaReady(true);
    USBHostRequest* w = staged();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->transId, 700u);
    answer(w, StatusCode::Success);
    ASSERT_TRUE(host.awaitAnswer(700, a));
}

}  // namespace
