// The write journal on a loaded pack with one LUN: which writes get a safe
// copy in PSRAM and which are answered before their disk write, what a refused
// write leaves behind, the drive flush when the J1 runs empty, the safe buffer
// stack and the journal buffer pool. The write threads' part is played by the
// case: it takes the sets, locks and writes them and hands them back. Every
// case is a child process on one shared root.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../cat/MapWriteSupport.h"
#include "JournalTestSupport.h"
#include "buffers/DataStore.h"
#include "cat/CATManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "platform/nvram.h"
#include "sim/HostLink.h"
#include "system/SystemManager.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::catm;
using mapwrite::hlbat;
using mapwrite::kLun;
using testsupport::childCheck;

using journaltest::bytesFor;
using journaltest::j1;
using journaltest::readBack;
using journaltest::wj;

// A write as the transport hands it over: its data in a journal buffer the
// kernel allocated, wrapped by the journal's pool.
struct HostWrite
{
    ClientRequest request;
    std::vector<uint8_t> data;
};

std::unique_ptr<HostWrite> hostWrite(uint64_t lba, uint32_t sectors, uint8_t round = 1)
{
    auto w = std::make_unique<HostWrite>();
    w->data = bytesFor(lba, sectors, round);
    const uint32_t address = simHostStageWriteData(w->data.data(), uint32_t(w->data.size()), 60);
    childCheck(address != 0, "a journal buffer");
    ClientRequest& r = w->request;
    r.flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
    r.lun = kLun;
    r.lba = lba;
    r.length = sectors;
    r.writeData = wj().GetMemoryPool()->CreateStore(simHostWriteBufferData(address), uint32_t(w->data.size()));
    return w;
}

uint32_t transCount = 0;

StatusCode journal(HostWrite& w) { return wj().ProcessHostWrite(w.request, ++transCount); }

// Whether the array's own write threads take the sets; otherwise the case does.
bool writeThreadsRun() { return taskNameToId("tWPThread0") != ERROR; }

// The journal up on the loaded pack, as the pack load brings it up (where the
// pack load does not yet).
void bootJournal()
{
    bootWithLun(true);
    if (!j1().mLoaded) {
        childCheck(j1().Initialize(false) == StatusCode::Success, "J1 initialised");
        childCheck(j1().LoadDiskPack() == StatusCode::Success, "J1 loaded");
        childCheck(wj().Initialize() == StatusCode::Success, "journal initialised");
        childCheck(wj().LoadDiskPack() == StatusCode::Success, "journal loaded");
        childCheck(wj().LoadDiskPack2() == StatusCode::Success, "journal second phase");
    }
    childCheck(wj().GetMemoryPool() != nullptr, "the journal buffer pool");
    childCheck(wj().pHostLbaCacheTracker == &hlbat(), "the journal writes into the host LBA cache");
    // Sets are taken without waiting for company.
    j1().mWaitPeriods = 0;
    TopEnd::GetInstance()->clearReleasedRequests();
}

// Safe writes of an asynchronous array wait for company for ever: nothing
// takes them until writeAllSets.
void holdSafeWrites() { j1().mWaitPeriods = 0xFFFFFFFFu; }

// What a write thread does with the next set, the set written whole.
void writeOneSet()
{
    PostWriteElem pwe;
    childCheck(wj().PostWriteRequest(pwe, 4096) == StatusCode::Success, "a set");
    childCheck(hlbat().LockRangeMultiple(pwe, 3) == StatusCode::Success, "the set's ranges locked");
    childCheck(catm().WriteData(pwe) == StatusCode::Success, "the set written");
    childCheck(wj().PostWriteComplete(pwe) == StatusCode::Success, "the set completed");
}

// Every queued write written, by the write threads or by the case, until
// `left` tags are allocated (ones the case holds outside the lists).
void writeAllSets(uint32_t left = 0)
{
    j1().mWaitPeriods = 0;
    if (writeThreadsRun()) {
        j1().WakeWorker(true);
        // The write threads change the count under the list lock.
        auto queued = [] {
            LockObject::ExclusiveLockInstance list(&j1().lTagListMutex);
            return j1().mNumTags;
        };
        for (int i = 0; i < 6000 && !(queued() == 0 && j1().numTagsAllocated() == left); ++i)
            taskDelay(1);
    } else {
        for (int guard = 0; j1().mNumTags != 0 && guard < 100; ++guard)
            writeOneSet();
    }
    childCheck(j1().mNumTags == 0 && j1().numTagsAllocated() == left, "every queued write written");
}

// The J1's drive flushes when it ran empty reach `count` (they follow the
// release of the last tag).
bool emptyFlushesReach(uint32_t count)
{
    for (int i = 0; i < 6000 && j1().mFlushReasons[J1Tag::J1Empty] < count; ++i)
        taskDelay(1);
    return j1().mFlushReasons[J1Tag::J1Empty] == count;
}

bool released(const ClientRequest& r)
{
    for (const TopEnd::Released& x : TopEnd::GetInstance()->releasedRequests())
        if (x.request == &r)
            return true;
    return false;
}

// The newest safe tag of the image.
WJTAG* newestSafeTag() { return j1().imageFromPsram(j1().pSafeTagHeader->newestTag); }

class WriteJournalTest : public mapwrite::MapWriteTest
{
protected:
    WriteJournalTest() : MapWriteTest("wj") {}
};

// ---------------------------------------------------------------------------

void smallWritesAloneAreCopiedToPsramAndAnsweredEarlyChild()
{
    bootJournal();
    struct Case
    {
        uint32_t sectors;
        bool asynchronous;
        bool safe;
        bool early;
    };
    const Case cases[] = {
        {1, true, true, true},   {8, true, true, true},    {9, true, false, false}, {128, true, false, false},
        {8, false, true, false}, {9, false, false, false}, {1, false, true, false},
    };
    uint64_t lba = 64;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.sectors) + " sectors " + (c.asynchronous ? "async" : "sync");
        if (c.asynchronous)
            TopEnd::GetInstance()->clearOneAtATime();
        else
            TopEnd::GetInstance()->setOneAtATime();
        TopEnd::GetInstance()->clearReleasedRequests();
        // Only the safe writes of an asynchronous array can be held back to be looked at.
        const bool held = c.safe && c.asynchronous;
        if (held)
            holdSafeWrites();
        const uint32_t flushes = j1().mFlushReasons[J1Tag::J1Empty];
        auto w = hostWrite(lba, c.sectors);
        childCheck(journal(*w) == StatusCode::Success, name + ": journalled");
        childCheck(w->request.isHold() == c.early, name + ": answered before the disk write only when safe and async");
        if (held) {
            childCheck(w->request.status == StatusCode::Success, name + ": status set before filing");
            childCheck(j1().pSafeTagHeader->numAllocated == 1 && wj().freeSafeBuffers() == 255,
                       name + ": a safe tag and its buffer");
            WJTAG* s = newestSafeTag();
            childCheck(s->marker == WJTAG::MARKER && j1().psramTwin(s)->marker == WJTAG::MARKER,
                       name + ": marker in both copies");
            childCheck(s->buffer != 0 && j1().psramTwin(s)->buffer == s->buffer, name + ": buffer in both copies");
            childCheck(std::memcmp(ovuPtr32(s->buffer), w->data.data(), w->data.size()) == 0,
                       name + ": the data in the safe buffer");
            childCheck(!released(w->request), name + ": not released before its disk write");
        } else if (!writeThreadsRun()) {
            childCheck(j1().pSafeTagHeader->numAllocated == (c.safe ? 1u : 0u), name + ": safe tag");
            childCheck(!released(w->request), name + ": not released before its disk write");
        }
        writeAllSets();
        childCheck(released(w->request), name + ": released once on disk");
        childCheck(w->request.status == StatusCode::Success, name + ": written");
        childCheck(readBack(lba, c.sectors) == w->data, name + ": on disk");
        // Every set ran the J1 empty: the flush frees the safe copies.
        childCheck(emptyFlushesReach(flushes + 1), name + ": the drives flushed");
        childCheck(j1().pSafeTagHeader->numAllocated == 0 && wj().freeSafeBuffers() == WriteJournal::NUM_SAFE_BUFFERS,
                   name + ": safe tag and buffer free after the flush");
        lba += 1024;
        w->request.writeData->DecRef();
    }
    std::_Exit(0);
}

TEST_F(WriteJournalTest, SmallWritesAloneAreCopiedToPsramAndAnsweredEarly)
{
    EXPECT_EXIT(smallWritesAloneAreCopiedToPsramAndAnsweredEarlyChild(), ::testing::ExitedWithCode(0), "");
}

void aSmallWriteWithoutAFreeSafeTagWaitsForItsDiskWriteChild()
{
    bootJournal();
    TopEnd::GetInstance()->clearOneAtATime();
    for (uint32_t i = 0; i < J1Tag::MAX_SAFE_TAGS; ++i)
        childCheck(j1().AllocatePsramTag() != nullptr, "safe area filled");
    const uint32_t noTags = j1().mNoTags;
    auto w = hostWrite(64, 8);
    childCheck(journal(*w) == StatusCode::Success, "journalled");
    childCheck(!w->request.isHold(), "not answered before its disk write");
    childCheck(j1().mNoTags == noTags + 1, "no safe tag counted");
    childCheck(wj().freeSafeBuffers() == WriteJournal::NUM_SAFE_BUFFERS, "no safe buffer taken");
    writeAllSets();
    childCheck(released(w->request) && w->request.status == StatusCode::Success, "released once on disk");
    childCheck(readBack(64, 8) == w->data, "on disk");
    w->request.writeData->DecRef();
    std::_Exit(0);
}

TEST_F(WriteJournalTest, ASmallWriteWithoutAFreeSafeTagWaitsForItsDiskWrite)
{
    EXPECT_EXIT(aSmallWriteWithoutAFreeSafeTagWaitsForItsDiskWriteChild(), ::testing::ExitedWithCode(0), "");
}

void aWriteTheCacheRefusesLeavesNothingInTheJ1Child()
{
    bootJournal();
    TopEnd::GetInstance()->clearOneAtATime();
    const uint64_t beyond = mapwrite::clt().GetMaxLBA(kLun) + 4096;
    for (uint32_t sectors : {8u, 64u}) {
        const std::string name = std::to_string(sectors) + " sectors";
        const uint32_t noTags = j1().mNoTags;
        auto w = hostWrite(beyond, sectors);
        const StatusCode rc = journal(*w);
        childCheck(rc != StatusCode::Success, name + ": refused");
        childCheck(!w->request.isHold(), name + ": not answered");
        childCheck(w->request.writeData->mRefCount.load() == 1, name + ": only the caller's reference left");
        childCheck(j1().mNoTags == noTags, name + ": no safe tag shortage counted");
        childCheck(j1().pSafeTagHeader->numAllocated == 0 && j1().pPsramTagHeader->numAllocated == 0 &&
                       j1().pSafeTagHeader->oldestTag == 0 && j1().pSafeTagHeader->newestTag == 0,
                   name + ": the safe tag given back");
        childCheck(wj().freeSafeBuffers() == WriteJournal::NUM_SAFE_BUFFERS, name + ": the safe buffer given back");
        childCheck(j1().numTagsAllocated() == 0 && j1().mNumTags == 0 && j1().mNumUnsafeTags == 0,
                   name + ": no tag");
        w->request.writeData->DecRef();
    }
    std::_Exit(0);
}

TEST_F(WriteJournalTest, AWriteTheCacheRefusesLeavesNothingInTheJ1)
{
    EXPECT_EXIT(aWriteTheCacheRefusesLeavesNothingInTheJ1Child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WriteJournalTest, AHostWriteWhileTheJournalIsReplayedIsFatal)
{
    EXPECT_DEATH(
        {
            std::fflush(stdout);
            dup2(2, 1);
            bootJournal();
            wj().mReplaying = 1;
            auto w = hostWrite(64, 8);
            journal(*w);
            std::_Exit(0);
        },
        "!mReplaying");
}

void theDrivesAreFlushedOnceWhenTheJ1RunsEmptyChild()
{
    bootJournal();
    TopEnd::GetInstance()->clearOneAtATime();
    // A tag outside the lists keeps the J1 from running empty.
    WJTAG* keep = j1().AllocateTag();
    childCheck(keep != nullptr, "a tag held");
    const uint32_t flushes = j1().mFlushReasons[J1Tag::J1Empty];
    auto a = hostWrite(64, 8);
    childCheck(journal(*a) == StatusCode::Success, "journalled");
    writeAllSets(1);
    childCheck(released(a->request), "written and released");
    childCheck(j1().mFlushReasons[J1Tag::J1Empty] == flushes, "no flush while a tag is left");
    childCheck(j1().mAwaitingFlush == 1 && j1().pSafeTagHeader->numAllocated == 1, "its safe copy waits");
    j1().FreeTag(keep);
    auto b = hostWrite(4096, 8);
    childCheck(journal(*b) == StatusCode::Success, "journalled");
    writeAllSets();
    childCheck(emptyFlushesReach(flushes + 1), "one flush once the J1 is empty");
    childCheck(j1().mAwaitingFlush == 0 && j1().pSafeTagHeader->numAllocated == 0, "both safe tags freed");
    childCheck(wj().freeSafeBuffers() == WriteJournal::NUM_SAFE_BUFFERS, "both safe buffers back");
    a->request.writeData->DecRef();
    b->request.writeData->DecRef();
    std::_Exit(0);
}

TEST_F(WriteJournalTest, TheDrivesAreFlushedOnceWhenTheJ1RunsEmpty)
{
    EXPECT_EXIT(theDrivesAreFlushedOnceWhenTheJ1RunsEmptyChild(), ::testing::ExitedWithCode(0), "");
}

void safeBuffersComeBackOnceAndInAddressOrderChild()
{
    bootJournal();
    uint8_t* area = nvram::GetInstance()->GetBuffer(NVRAM_ID_WJ_SECONDARY);
    LockObject::ExclusiveLockInstance list(&j1().lTagListMutex);
    void* first = wj().TakeSafeMemBuffer();
    void* second = wj().TakeSafeMemBuffer();
    childCheck(first == area && second == area + 4096, "handed out in address order");
    struct Case
    {
        const char* name;
        void* buffer;
        uint32_t freeAfter;
    };
    const Case cases[] = {
        {"a taken buffer", second, 255},
        {"the same again", second, 255},
        {"inside a buffer", area + 100, 255},
        {"outside the area", area + WriteJournal::SAFE_AREA_BYTES, 255},
        {"null", nullptr, 255},
        {"the other taken one", first, 256},
        {"one more than was taken", area + 8192, 256},
    };
    for (const Case& c : cases) {
        wj().FreeSafeMemBuffer(c.buffer);
        childCheck(wj().freeSafeBuffers() == c.freeAfter, c.name);
    }
    childCheck(wj().TakeSafeMemBuffer() == first, "the last given back is taken next");
    for (uint32_t i = 1; i < WriteJournal::NUM_SAFE_BUFFERS; ++i)
        childCheck(wj().TakeSafeMemBuffer() != nullptr, "all 256");
    childCheck(wj().TakeSafeMemBuffer() == nullptr, "then none");
    std::_Exit(0);
}

TEST_F(WriteJournalTest, SafeBuffersComeBackOnceAndInAddressOrder)
{
    EXPECT_EXIT(safeBuffersComeBackOnceAndInAddressOrderChild(), ::testing::ExitedWithCode(0), "");
}

void journalBuffersGoBackToTheKernelWithTheirLastReferenceChild()
{
    bootJournal();
    TopEnd::GetInstance()->clearOneAtATime();
    WJMemoryPool& pool = *wj().GetMemoryPool();
    auto report = [] {
        std::ostringstream out;
        j1().Dump(out, false);
        return out.str();
    };
    const uint32_t freed = simHostLinkState().buffersFreed;
    auto a = hostWrite(64, 8);
    auto b = hostWrite(4096, 64);
    childCheck(pool.blocksInUse() == 2, "one block per transported write");
    childCheck(report().find("WRITE JOURNAL MEMORY POOL'S STATE\n---------------------------------\n"
                             "Num blocks in use: 2\n") != std::string::npos,
               "the J1 report ends with the pool");
    // The small write alone, held back: the write threads run and would
    // otherwise write it (with the big one, which is never held) before the
    // journal's hold on its data is looked at.
    holdSafeWrites();
    childCheck(journal(*a) == StatusCode::Success, "journalled");
    a->request.writeData->DecRef();  // the transport's reference: the J1 holds the data on
    childCheck(pool.blocksInUse() == 2 && simHostLinkState().buffersFreed == freed, "held by the J1");
    childCheck(journal(*b) == StatusCode::Success, "journalled");
    writeAllSets();
    childCheck(released(a->request) && released(b->request), "both written and released");
    childCheck(pool.blocksInUse() == 1 && simHostLinkState().buffersFreed == freed + 1,
               "handed back once written and unreferenced");
    b->request.writeData->DecRef();
    childCheck(pool.blocksInUse() == 0 && simHostLinkState().buffersFreed == freed + 2, "both handed back");
    childCheck(readBack(64, 8) == a->data && readBack(4096, 64) == b->data, "both on disk");
    std::_Exit(0);
}

TEST_F(WriteJournalTest, JournalBuffersGoBackToTheKernelWithTheirLastReference)
{
    EXPECT_EXIT(journalBuffersGoBackToTheKernelWithTheirLastReferenceChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
