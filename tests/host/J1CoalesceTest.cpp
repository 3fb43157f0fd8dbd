// The writer side of the J1: which queued streams a write thread gathers into
// one post-write set, when the writers are woken, and what each drive flush
// counts, times and frees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../disk/DiskManagerTestSupport.h"
#include "buffers/DataStore.h"
#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "platform/nvram.h"
#include "sim/Nvram.h"
#include "system/SystemManager.h"
#include "support/ConsoleText.h"

namespace {

struct Write
{
    uint32_t lun;
    uint64_t lba;
    uint32_t length;  // sectors
    bool safe = false;
};

// Entries of one gathered set: LBAs of the stream heads, in order.
using Set = std::vector<uint64_t>;

class J1CoalesceTest : public dmtest::DiskManagerFixture
{
protected:
    void SetUp() override
    {
        DiskManagerFixture::SetUp();
        startJ1();
        TopEnd::GetInstance()->setOneAtATime();
    }

    // The battery-backed regions of the stand-in as it runs now, and an empty J1 on them.
    void startJ1()
    {
        ASSERT_TRUE(simNvramCreate());
        ASSERT_EQ(nvram::GetInstance()->Initialize(false), StatusCode::Success);
        ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
        ASSERT_NO_FATAL_FAILURE(loadEmpty());
    }

    // The areas mapped again and emptied: what they held is the journal's to
    // replay, and the cases start from none.
    void loadEmpty()
    {
        ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
        J1Tag::resetTagCache(j1->pTagHeader, J1Tag::MAX_TAGS);
        j1->resetSafeArea();
    }

    // Disks in the slots: the stand-in starts again, and the J1 with it.
    void loadDisks(std::initializer_list<std::pair<unsigned, uint64_t>> disks)
    {
        load(disks);
        startJ1();
    }

    void TearDown() override
    {
        for (DataStore* store : stores_)
            store->DecRef();
        stores_.clear();
        j1->mLoaded = 0;
        j1->pTagHeader = nullptr;
        j1->pPsramTagHeader = nullptr;
        ovuFree(j1->pSafeTagHeader);
        j1->pSafeTagHeader = nullptr;
        TopEnd::GetInstance()->clearReleasedRequests();
        TopEnd::GetInstance()->setOneAtATime();
        SystemManager::GetInstance()->packLoaded = false;
        DiskManagerFixture::TearDown();
    }

    // Journals a host write as the write journal does: a safe tag first for a small one.
    WJTAG* journal(const Write& w)
    {
        auto r = std::make_unique<ClientRequest>();
        r->lun = w.lun;
        r->lba = w.lba;
        r->length = w.length;
        r->status = StatusCode::Success;
        r->flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
        r->writeData = new DataStore(1, w.length * 512);
        stores_.push_back(r->writeData);
        WJTAG* safe = w.safe ? j1->SetupPsramTag(*r, ++transCount_) : nullptr;
        if (w.safe && safe == nullptr)
            ADD_FAILURE() << "no safe tag";
        WJTAG* tag = j1->SetupTag(*r, transCount_, safe);
        requests_.push_back(std::move(r));
        return tag;
    }

    // A write that a later one of the same range replaces: the replacement
    // drops a reference that the host's request keeps here.
    WJTAG* journalReplaced(const Write& w)
    {
        WJTAG* t = journal(w);
        requests_.back()->writeData->IncRef();
        return t;
    }
    // The next set, with the writers woken first so that no wait is counted.
    Set coalesce(PostWriteElem& pwe, uint32_t minSectors)
    {
        j1->WakeWorker(true);
        j1->Coalesce(pwe, minSectors);
        Set s;
        for (uint32_t i = 0; i < pwe.numTags; ++i)
            s.push_back(pwe.entries[i].lba);
        return s;
    }

    // A sector written to slots 0 and 1, so that the next flush reaches both drives.
    void writtenOnBothDisks()
    {
        auto data = window(1, dmtest::kSector);
        ASSERT_EQ(dm->WriteData(0, *data, 0, 0), StatusCode::Success);
        ASSERT_EQ(dm->WriteData(1, *data, 0, 0), StatusCode::Success);
        taskDelay(1);
    }

    // What the clean-up of a written set does to one stream head.
    void releaseWritten(WJTAG* head)
    {
        j1->lTagListMutex.LockExclusive();
        j1->UnhookTag(j1->pTagHeader, head);
        j1->lTagListMutex.LockRelease();
        j1->ReleaseTag(head);
    }

    static bool workerGiven()
    {
        return semTake(J1Tag::GetInstance()->mWorkerSem, NO_WAIT) == OK;
    }

    static std::string stateJ1()
    {
        std::ostringstream out;
        J1Tag::GetInstance()->Dump(out, false);
        return out.str();
    }

    J1Tag* j1 = J1Tag::GetInstance();
    std::vector<std::unique_ptr<ClientRequest>> requests_;
    std::vector<DataStore*> stores_;
    uint32_t transCount_ = 0;
};

// The coalescing rules, one queue per case; sets are gathered until the queue is empty.
TEST_F(J1CoalesceTest, SetsFollowTheCoalescingRules)
{
    struct Case
    {
        const char* name;
        std::vector<Write> writes;
        uint32_t minSectors;
        uint32_t maxSets;
        std::vector<Set> sets;
    };
    std::vector<Write> manyStreams;
    Set first64;
    for (uint64_t i = 0; i < 65; ++i) {
        manyStreams.push_back({0, 16 * i, 8});
        if (i < 64)
            first64.push_back(16 * i);
    }
    const Case cases[] = {
        {"separate clusters share a set", {{0, 0, 8}, {0, 16, 8}}, 4096, 8, {{0, 16}}},
        // The longer stream is queued first.
        {"one cluster twice closes the set", {{0, 0, 3}, {0, 4, 4}}, 4096, 8, {{4}, {0}}},
        {"a next range ending where an entry's cluster begins closes it", {{0, 8, 8}, {0, 0, 4}}, 4096, 8,
         {{8}, {0}}},
        {"a next range beginning in the cluster after an entry joins it", {{0, 8, 8}, {0, 17, 3}}, 4096, 8,
         {{8, 17}}},
        {"other LUNs never conflict", {{0, 0, 8}, {1, 0, 8}, {2, 4, 4}}, 4096, 8, {{0, 0, 4}}},
        {"minSectors 0 makes each stream a set", {{0, 0, 8}, {0, 16, 8}, {0, 32, 8}}, 0, 8, {{0}, {16}, {32}}},
        {"the minimum closes the set", {{0, 0, 1000}, {0, 2000, 1000}, {0, 4000, 1000}, {0, 6000, 1000},
                                        {0, 8000, 1000}, {0, 10000, 1000}},
         4096, 0, {{0, 2000, 4000, 6000, 8000}, {10000}}},
        {"the configured limit closes the set", {{0, 0, 8}, {0, 16, 8}, {0, 32, 8}}, 4096, 2, {{0, 16}, {32}}},
        {"without a limit a set closes at 64", manyStreams, 4096, 0, {first64, {1024}}},
        {"a long first stream is alone", {{0, 0, 8}, {1, 0, 1024}}, 4096, 8, {{0}, {0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
        ASSERT_NO_FATAL_FAILURE(loadEmpty());
        j1->mMaxSets = c.maxSets;
        for (const Write& w : c.writes)
            ASSERT_NE(journal(w), nullptr);
        std::vector<Set> got;
        while (j1->mNumTags != 0 && got.size() < c.sets.size() + 2) {
            PostWriteElem pwe;
            got.push_back(coalesce(pwe, c.minSectors));
        }
        EXPECT_EQ(got, c.sets);
        EXPECT_EQ(j1->mNumStreams, 0u);
        EXPECT_EQ(j1->mUsedCapacity, 0u);
        EXPECT_EQ(j1->pTagHeader->tagNextProcess.get(), 0u);
    }
}

// A set names its streams' heads and counts their tags; every tag taken is IN_PROCESS.
TEST_F(J1CoalesceTest, SetCarriesItsStreamsAndMarksTheirTags)
{
    WJTAG* head = journal({0, 0, 8});
    journal({0, 8, 8});  // continues the first stream
    WJTAG* other = journal({1, 64, 16, true});
    WJTAG* left = journal({0, 4, 2});  // same cluster as the first stream: stays queued
    ASSERT_NE(left, nullptr);
    PostWriteElem pwe;
    const Set set = coalesce(pwe, 4096);
    ASSERT_EQ(set.size(), 2u) << stateJ1();
    EXPECT_EQ(pwe.tags, 3u);
    EXPECT_EQ(pwe.totalLength, 32u);
    EXPECT_EQ(pwe.firstTag, set[0] == 0 ? head : other);
    for (uint32_t i = 0; i < pwe.numTags; ++i) {
        const WJTAG* h = pwe.entries[i].lun == 0 ? head : other;
        EXPECT_EQ(pwe.entries[i].length, h->streamLength.get());
        EXPECT_EQ(pwe.entries[i].request, j1->requestOf(h));
        EXPECT_EQ(pwe.entries[i].iot, j1->iotOf(h));
    }
    EXPECT_EQ(pwe.iot, pwe.entries[1].iot);
    for (WJTAG* t = head; t != nullptr; t = j1->normalTag(t->chainNext))
        EXPECT_TRUE(t->flags & WJTAG::IN_PROCESS);
    EXPECT_FALSE(left->flags & WJTAG::IN_PROCESS);
    EXPECT_EQ(j1->pTagHeader->tagNextProcess.get(), ovuAddr32(left));
    const std::string state = stateJ1();
    EXPECT_NE(state.find("mNumTags = 1"), std::string::npos) << state;
    EXPECT_NE(state.find(" mNumStreams = 1"), std::string::npos) << state;

    std::ostringstream printed;
    printed << pwe;
    EXPECT_NE(printed.str().find(" numTags = 2 totalLength = 16384 IOT for this set = "), std::string::npos)
        << printed.str();
    EXPECT_NE(printed.str().find("TAG# 1 LUN = "), std::string::npos) << printed.str();
}

// A zone writer waits for a neighbour to fill a partial stripe line only
// while the J1 holds a write next to its set's data, within the sectors the
// line misses before or after it (the set's data runs over whole clusters).
// The set's own stream never counts; a write in another writer's set does.
TEST_F(J1CoalesceTest, OnlyAWriteNextToTheSetCanFillItsPartialLines)
{
    struct Case
    {
        const char* name;
        std::vector<Write> others;
        bool othersInASet;
        uint32_t before;
        uint32_t after;
        bool holds;
    };
    // The set: LBA 66 for 4 sectors, over the cluster 64-71.
    const Case cases[] = {
        {"nothing else in the J1", {}, false, 24, 24, false},
        {"an unrelated write", {{0, 4096, 8}}, false, 24, 24, false},
        {"a write right behind", {{0, 72, 8}}, false, 0, 24, true},
        {"a write right behind, only the front missing", {{0, 72, 8}}, false, 24, 0, false},
        {"a write in the same cluster behind", {{0, 70, 2}}, false, 0, 8, true},
        {"a write right in front", {{0, 56, 8}}, false, 8, 0, true},
        {"a write in front beyond the line's gap", {{0, 16, 8}}, false, 24, 0, false},
        {"a write behind beyond the line's gap", {{0, 104, 8}}, false, 0, 24, false},
        {"the same place on another LUN", {{1, 72, 8}}, false, 24, 24, false},
        {"a write right behind in another writer's set", {{0, 72, 8}}, true, 0, 8, true},
        {"nothing missing from the line", {{0, 72, 8}}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
        ASSERT_NO_FATAL_FAILURE(loadEmpty());
        ASSERT_NE(journal({0, 66, 4}), nullptr);
        PostWriteElem set;
        ASSERT_EQ(coalesce(set, 0), Set{66});
        for (const Write& w : c.others)
            ASSERT_NE(journal(w), nullptr);
        PostWriteElem other;
        if (c.othersInASet) {
            ASSERT_EQ(coalesce(other, 4096).size(), c.others.size());
        }
        EXPECT_EQ(j1->HoldsWriteNextTo(set, c.before, c.after), c.holds) << stateJ1();
    }
}

// When the writers are woken at once, and when a waiting writer is left to its time-out.
TEST_F(J1CoalesceTest, WakeWorkerGivesOnlyWhenTheQueueIsUrgent)
{
    struct Case
    {
        const char* name;
        bool force;
        bool synchronous;
        uint32_t waitPeriods;
        std::vector<Write> writes;
        bool given;
    };
    std::vector<Write> sixteen;
    for (uint64_t i = 0; i < 16; ++i)
        sixteen.push_back({0, 64 * i, 8, true});
    const Case cases[] = {
        {"a small queue of safe writes waits", false, false, 5, {{0, 0, 8, true}}, false},
        {"forced", true, false, 5, {{0, 0, 8, true}}, true},
        {"synchronous mode", false, true, 5, {{0, 0, 8, true}}, true},
        {"while drained", false, false, 0, {{0, 0, 8, true}}, true},
        {"more than 15 streams", false, false, 5, sixteen, true},
        {"more than 2 MiB queued", false, false, 5, {{0, 0, 4096}, {0, 8192, 16}}, true},
        // Answered only once on disk: such a write must not wait for company.
        {"a queued write without safe twin", false, false, 5, {{0, 0, 8, true}, {0, 64, 8}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
        ASSERT_NO_FATAL_FAILURE(loadEmpty());
        for (const Write& w : c.writes)
            ASSERT_NE(journal(w), nullptr);
        if (c.synchronous)
            TopEnd::GetInstance()->setOneAtATime();
        else
            TopEnd::GetInstance()->clearOneAtATime();
        j1->mWaitPeriods = c.waitPeriods;
        while (workerGiven()) {
        }
        j1->WakeWorker(c.force);
        EXPECT_EQ(workerGiven(), c.given);
        j1->mWaitPeriods = 5;
    }
}

// A write without safe twin is counted while queued and no longer once taken,
// so that the writers go back to waiting for company.
TEST_F(J1CoalesceTest, UnsafeWriteIsCoalescedWithoutWaitPeriods)
{
    TopEnd::GetInstance()->clearOneAtATime();
    journal({0, 0, 8, true});
    journal({0, 64, 8});
    EXPECT_EQ(j1->mNumUnsafeTags, 1u);
    PostWriteElem pwe;
    j1->WakeWorker(false);
    j1->Coalesce(pwe, 4096);
    EXPECT_EQ(pwe.numTags, 2u);
    EXPECT_EQ(j1->mNumUnsafeTags, 0u);
    journal({0, 256, 8, true});
    while (workerGiven()) {
    }
    j1->WakeWorker(false);
    EXPECT_FALSE(workerGiven());
}

TEST_F(J1CoalesceTest, MaxSetsCommand)
{
    struct Case
    {
        const char* line;
        int rc;
        const char* text;
        uint32_t maxSets;
    };
    SystemManager::GetInstance()->packLoaded = true;
    j1->mMaxSets = 8;
    const Case cases[] = {
        {"maxsets", 0, "current maxsets = 8 MAX_SETS=64\n", 8},
        {"maxsets 65", 0, "set size too large\n", 8},
        {"maxsets 12", 0, "maxSets set to 12\n", 12},
        {"maxsets 0", 0, "maxSets set to 0\n", 0},
        {"maxsets 1 2", -1, "usage: maxsets <numSets>\n", 0},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(testsupport::runConsoleLine(c.line, &out), c.rc) << c.line;
        EXPECT_EQ(out, c.text) << c.line;
        EXPECT_EQ(j1->mMaxSets, c.maxSets) << c.line;
    }
    SystemManager::GetInstance()->packLoaded = false;
    std::string out;
    EXPECT_EQ(testsupport::runConsoleLine("maxsets 4", &out), -1);
    EXPECT_EQ(out, "No disk pack loaded.\n");
    EXPECT_EQ(j1->mMaxSets, 0u);
    j1->mMaxSets = 8;
}

// An empty J1 is flushed at once: one flush of the written drive, one count
// of the reason, one sample in the flush timings.
TEST_F(J1CoalesceTest, WaitForJ1EmptyOnAnEmptyJ1FlushesAtOnce)
{
    loadDisks({{0, dmtest::MiB}});
    auto data = window(1, dmtest::kSector);
    ASSERT_EQ(dm->WriteData(0, *data, 0, 0), StatusCode::Success);
    taskDelay(1);
    clearLogs();
    HRManager* hrm = HRManager::GetInstance();
    hrm->j1FlushPerfAccumulator.Clear();
    EXPECT_EQ(j1->WaitForJ1Empty(J1Tag::SyncCache), StatusCode::Success);
    EXPECT_EQ(countOps(0, SATA_OP_FLUSH), 1u);
    EXPECT_EQ(j1->mFlushReasons[J1Tag::SyncCache], 1u);
    for (uint32_t r = 0; r < J1Tag::NumFlushReasons; ++r) {
        if (r != J1Tag::SyncCache) {
            EXPECT_EQ(j1->mFlushReasons[r], 0u) << r;
        }
    }
    EXPECT_EQ(j1->mWaitPeriods, 5u);
    EXPECT_EQ(hrm->j1FlushPerfAccumulator.count, 1u);
    std::ostringstream perf;
    hrm->PerfInfo(perf, true, false);
    const std::string text = perf.str();
    const size_t at = text.find("J1 Flush timings:\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("Samples=       1", at), std::string::npos) << text;

    j1->SetFlushReason(J1Tag::J1_FLUSH_REASON(7));  // only traced
    EXPECT_EQ(j1->mFlushReasons[J1Tag::SyncCache], 1u);
}

// Safe tags whose writes are done wait for a good flush; one failing on a
// slot keeps them, the next good one frees them, whichever path flushes.
TEST_F(J1CoalesceTest, AwaitingSafeTagsGoOnlyWithAGoodFlush)
{
    loadDisks({{0, dmtest::MiB}, {1, dmtest::MiB}});
    struct Case
    {
        const char* name;
        bool drain;
    };
    for (const Case c : {Case{"FlushDisks", false}, Case{"WaitForJ1Empty", true}}) {
        SCOPED_TRACE(c.name);
        startJ1();
        for (uint64_t lba : {0, 64, 128})
            ASSERT_NE(journal({0, lba, 8, true}), nullptr);
        PostWriteElem pwe;
        ASSERT_EQ(coalesce(pwe, 4096).size(), 3u);
        // As the set's clean-up does; a drain waits for every normal tag, so
        // only a plain flush leaves the last write in the J1.
        const uint32_t done = c.drain ? 3 : 2;
        std::vector<WJTAG*> heads;
        for (WJTAG* t = pwe.firstTag; t != nullptr; t = j1->normalTag(t->next))
            heads.push_back(t);
        ASSERT_EQ(heads.size(), 3u);
        for (uint32_t i = 0; i < done; ++i)
            releaseWritten(heads[i]);
        ASSERT_EQ(j1->mAwaitingFlush, done);
        const J1Tag::J1_FLUSH_REASON reason = c.drain ? J1Tag::LunDelete : J1Tag::LxRequest;
        auto flush = [&] { return c.drain ? j1->WaitForJ1Empty(reason) : j1->FlushDisks(reason); };

        writtenOnBothDisks();
        addFault(1, resultFault(SATA_OP_FLUSH, 2, 1));
        EXPECT_NE(flush(), StatusCode::Success);
        EXPECT_EQ(j1->mAwaitingFlush, done);
        EXPECT_EQ(j1->pSafeTagHeader->numAllocated.get(), 3u);
        writtenOnBothDisks();
        EXPECT_EQ(flush(), StatusCode::Success);
        EXPECT_EQ(j1->mAwaitingFlush, 0u);
        EXPECT_EQ(j1->pSafeTagHeader->numAllocated.get(), 3u - done);
        EXPECT_EQ(j1->mFlushReasons[reason], 2u);
    }
}

}  // namespace

namespace {

// Whether slot's one-shot flush delay has fired: the flush is at the drive.
bool flushDelayFired(unsigned slot)
{
    for (const SataFault& f : SataDriver::instance().status(slot).faults)
        if (f.kind == SataFault::Delay && f.op == SATA_OP_FLUSH && f.remaining > 0)
            return false;
    return true;
}

// A drive flush frees only the safe tags whose twins were released before it
// was issued: one released while both drives hold the flush for 1.5 s, or
// after it, waits for the next flush; a flush failing on one slot frees none.
// Each path that flushes for the J1 keeps the rule.
TEST_F(J1CoalesceTest, AFlushFreesOnlySafeTagsReleasedBeforeItWasIssued)
{
    loadDisks({{0, dmtest::MiB}, {1, dmtest::MiB}});
    auto awaiting = [&](WJTAG* safeTag) { return bool(safeTag->flags & WJTAG::AWAITING_FLUSH); };
    auto allocated = [&](WJTAG* safe) {
        const uint32_t slot = uint32_t((reinterpret_cast<uint8_t*>(safe) - reinterpret_cast<uint8_t*>(j1->pSafeTagHeader) -
                                        sizeof(_wjtagheader)) / sizeof(WJTAG));
        return (j1->pSafeTagHeader->allocBitmap[slot / 32] & (1u << (slot % 32))) != 0;
    };
    enum Path { Plain, Drain, Forced };
    struct Case
    {
        const char* name;
        Path path;
        bool failOnSlot1;
    };
    const Case cases[] = {
        {"FlushDisks", Plain, false},
        {"WaitForJ1Empty", Drain, false},
        {"the flush thread's flush of a full safe area", Forced, false},
        {"FlushDisks failing on slot 1", Plain, true},
        {"WaitForJ1Empty failing on slot 1", Drain, true},
        {"the flush thread's flush failing on slot 1", Forced, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startJ1();
        // Three written writes: one released before the flush, one while
        // the drives hold it, one after it returned. A drain waits for every
        // normal tag, so there the last two are journalled when released.
        WJTAG* tags[3] = {};
        WJTAG* safe[3] = {};
        auto journalled = [&](uint32_t i) {
            tags[i] = journal({0, 64 * i, 8, true});
            safe[i] = tags[i] != nullptr ? ovuPtr32As<WJTAG>(tags[i]->safeTag) : nullptr;
        };
        const uint32_t early = c.path == Drain ? 1 : 3;
        for (uint32_t i = 0; i < early; ++i)
            journalled(i);
        PostWriteElem pwe;
        ASSERT_EQ(coalesce(pwe, 4096).size(), early);
        auto writtenAndReleased = [&](uint32_t i) {
            if (i >= early) {
                journalled(i);
                PostWriteElem own;
                coalesce(own, 4096);
            }
            releaseWritten(tags[i]);
        };
        // The forced flush comes only with every safe slot taken.
        if (c.path == Forced)
            while (j1->AllocatePsramTag() != nullptr) {
            }
        writtenAndReleased(0);
        writtenOnBothDisks();
        SataFault hold;
        hold.kind = SataFault::Delay;
        hold.op = SATA_OP_FLUSH;
        hold.delayMs = 1500;
        hold.remaining = 1;
        addFault(0, hold);
        addFault(1, hold);
        if (c.failOnSlot1)
            addFault(1, resultFault(SATA_OP_FLUSH, 2, 1));
        std::thread during([&] {
            while (!flushDelayFired(0))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            writtenAndReleased(1);
        });
        WJTAG* reused = nullptr;
        StatusCode rc = StatusCode::Success;
        if (c.path == Plain) {
            rc = j1->FlushDisks(J1Tag::LxRequest);
        } else if (c.path == Drain) {
            rc = j1->WaitForJ1Empty(J1Tag::SyncCache);
        } else {
            // The caller, the top end, goes on without a safe tag; the flush
            // thread flushes.
            const uint32_t forced = j1->mForcedFlushes;
            ClientRequest r;
            r.lun = 0;
            r.lba = 4096;
            r.length = 8;
            EXPECT_EQ(j1->SetupPsramTag(r, ++transCount_), nullptr);
            // The drives hold the flush for 1.5 s of real time.
            for (int i = 0; i < 12000 && j1->mForcedFlushes.load() == forced; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(j1->mForcedFlushes.load(), forced + 1);
            reused = allocated(safe[0]) ? nullptr : j1->SetupPsramTag(r, ++transCount_);
            rc = reused != nullptr ? StatusCode::Success : StatusCode::DiskError;
        }
        during.join();
        ASSERT_NE(tags[1], nullptr);
        EXPECT_EQ(rc == StatusCode::Success, !c.failOnSlot1) << rc;
        if (c.path == Forced && !c.failOnSlot1)
            EXPECT_EQ(reused, safe[0]) << "the slot freed by the flush taken again";
        else
            EXPECT_NE(allocated(safe[0]), !c.failOnSlot1) << "released before the flush";
        writtenAndReleased(2);
        EXPECT_TRUE(allocated(safe[1]) && awaiting(safe[1])) << "released during the flush";
        EXPECT_TRUE(allocated(safe[2]) && awaiting(safe[2])) << "released after the flush";
        EXPECT_EQ(j1->mAwaitingFlush, c.failOnSlot1 ? 3u : 2u);
        // The next good flush frees them.
        writtenOnBothDisks();
        EXPECT_EQ(j1->FlushDisks(J1Tag::LxRequest), StatusCode::Success);
        for (uint32_t i = reused != nullptr ? 1 : 0; i < 3; ++i)
            EXPECT_FALSE(allocated(safe[i])) << i;
        EXPECT_EQ(j1->mAwaitingFlush, 0u);
        std::string error;
        for (unsigned slot : {0u, 1u})
            ASSERT_TRUE(simDiskClearFaults(rootPath(), slot, error)) << error;
    }
}

// The J1 running empty flushes the drives only when it wrote a set since the
// last flush that succeeded began, or a safe tag still waits for one.
TEST_F(J1CoalesceTest, ADrainWithNothingWrittenSinceTheLastFlushIssuesNone)
{
    loadDisks({{0, dmtest::MiB}, {1, dmtest::MiB}});
    enum Since { Nothing, ASet, AnAwaitingSafeTag, AFailedFlush };
    struct Case
    {
        const char* name;
        Since since;
        bool flushes;
    };
    const Case cases[] = {
        {"nothing written", Nothing, false},
        {"a set written", ASet, true},
        {"a safe tag awaiting", AnAwaitingSafeTag, true},
        {"the last flush failed", AFailedFlush, true},
    };
    auto flushesOfAll = [&] { return dm->GetTiming(DiskManager::FlushDriveCacheTiming).count; };
    for (const Case& c : cases) {
        for (const bool wait : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (wait ? ", WaitForJ1Empty" : ", the J1 running empty"));
            startJ1();
            writtenOnBothDisks();
            j1->NoteSetWritten();
            if (c.since == AFailedFlush)
                addFault(1, resultFault(SATA_OP_FLUSH, 2, 1));
            ASSERT_EQ(j1->FlushDisks(J1Tag::LxRequest) == StatusCode::Success, c.since != AFailedFlush);
            if (c.since == ASet) {
                writtenOnBothDisks();
                j1->NoteSetWritten();
            } else if (c.since == AnAwaitingSafeTag) {
                WJTAG* t = journal({0, 0, 8, true});
                PostWriteElem pwe;
                ASSERT_EQ(coalesce(pwe, 4096).size(), 1u);
                releaseWritten(t);
            } else if (c.since == AFailedFlush) {
                writtenOnBothDisks();
            }
            clearLogs();
            const uint32_t before = flushesOfAll();
            const uint32_t counted = j1->mFlushReasons[J1Tag::J1Empty];
            EXPECT_EQ(wait ? j1->WaitForJ1Empty(J1Tag::J1Empty) : j1->FlushDisks(J1Tag::J1Empty),
                      StatusCode::Success);
            EXPECT_EQ(flushesOfAll() - before, c.flushes ? 1u : 0u);
            if (c.since != AnAwaitingSafeTag) {
                EXPECT_EQ(countOps(0, SATA_OP_FLUSH), c.flushes ? 1u : 0u);
            }
            EXPECT_EQ(j1->mAwaitingFlush, 0u);
            EXPECT_EQ(j1->mFlushReasons[J1Tag::J1Empty], counted + 1) << "counted either way";
            // A host's cache synchronisation flushes whatever the drives hold.
            const uint32_t synced = flushesOfAll();
            EXPECT_EQ(j1->WaitForJ1Empty(J1Tag::SyncCache), StatusCode::Success);
            EXPECT_EQ(flushesOfAll() - synced, 1u);
        }
    }
}

// A drain waits for the writes filed before it, not for those filed while it
// waits: a J1 that other hosts keep busy need not run empty first.
TEST_F(J1CoalesceTest, ADrainWaitsOnlyForTheWritesFiledBeforeIt)
{
    loadDisks({{0, dmtest::MiB}});
    WJTAG* before = journal({0, 0, 8, false});
    PostWriteElem pwe;
    ASSERT_EQ(coalesce(pwe, 4096).size(), 1u);
    while (workerGiven()) {
    }
    auto drained = std::async(std::launch::async, [&] { return j1->WaitForJ1Empty(J1Tag::SyncCache); });
    // The drain wakes the writers once it has noted the tags it waits for.
    for (int i = 0; i < 12000 && !workerGiven(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WJTAG* after = journal({0, 64, 8, false});
    EXPECT_NE(drained.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
        << "returned before the earlier write was done";
    releaseWritten(before);
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(drained.get(), StatusCode::Success);
    EXPECT_EQ(j1->numTagsAllocated(), 1u) << "the later write is still journalled";
    PostWriteElem rest;
    EXPECT_EQ(coalesce(rest, 4096).size(), 1u);
    ASSERT_NE(after, nullptr);
    releaseWritten(after);
    EXPECT_EQ(j1->numTagsAllocated(), 0u);
}

// A pack load drops the tags a drain waits for without freeing them.
TEST_F(J1CoalesceTest, ADrainEndsWhenAPackLoadDropsTheTagsItWaitsFor)
{
    loadDisks({{0, dmtest::MiB}});
    ASSERT_NE(journal({0, 0, 8, false}), nullptr);
    while (workerGiven()) {
    }
    auto drained = std::async(std::launch::async, [&] { return j1->WaitForJ1Empty(J1Tag::SyncCache); });
    for (int i = 0; i < 12000 && !workerGiven(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NO_FATAL_FAILURE(loadEmpty());
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(drained.get(), StatusCode::Success);
}

// A write of the same range filed while the drain waits stands in for the
// one waited for, whose data it holds: the drain waits for it in turn.
TEST_F(J1CoalesceTest, ADrainWaitsForTheReplacementOfAWriteItWaitsFor)
{
    loadDisks({{0, dmtest::MiB}});
    ASSERT_NE(journalReplaced({0, 0, 8, true}), nullptr);
    while (workerGiven()) {
    }
    auto drained = std::async(std::launch::async, [&] { return j1->WaitForJ1Empty(J1Tag::SyncCache); });
    for (int i = 0; i < 12000 && !workerGiven(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WJTAG* replacement = journal({0, 0, 8, true});
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(j1->numTagsAllocated(), 1u) << "the first write was replaced";
    EXPECT_NE(drained.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
        << "returned before the replacement was written";
    PostWriteElem pwe;
    ASSERT_EQ(coalesce(pwe, 4096).size(), 1u);
    releaseWritten(replacement);
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(drained.get(), StatusCode::Success);
}

// A host rewriting one block all along: the drain follows the replacements
// of what it waits for, not every write filed since.
TEST_F(J1CoalesceTest, ADrainEndsWhileOneBlockIsRewrittenAllAlong)
{
    loadDisks({{0, dmtest::MiB}});
    ASSERT_NE(journalReplaced({0, 0, 8, true}), nullptr);
    while (workerGiven()) {
    }
    std::atomic<bool> drainDone{false};
    std::atomic<bool> stopped{false};
    std::thread host([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The first rewrite stands in for the write the drain waits for.
        bool ok = journal({0, 0, 8, true}) != nullptr;
        while (ok && !drainDone.load() && std::chrono::steady_clock::now() < until) {
            PostWriteElem pwe;
            if (coalesce(pwe, 4096).size() != 1u)
                break;
            // Rewritten twice while the set is at the disks: the second
            // replaces the first.
            ok = journalReplaced({0, 0, 8, true}) != nullptr && journal({0, 0, 8, true}) != nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            releaseWritten(pwe.firstTag);
            j1->FreeFlushedTags(j1->StartFlush());
        }
        stopped.store(!drainDone.load());
        // What is left is written, so that a drain still waiting ends.
        PostWriteElem rest;
        if (ok && stopped.load() && coalesce(rest, 4096).size() == 1u)
            releaseWritten(rest.firstTag);
    });
    const StatusCode rc = j1->WaitForJ1Empty(J1Tag::SyncCache);
    drainDone.store(true);
    host.join();
    EXPECT_EQ(rc, StatusCode::Success);
    EXPECT_FALSE(stopped.load()) << "the drain waited until the rewrites stopped";
}

}  // namespace
