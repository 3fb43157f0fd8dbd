// The J1 write tags: areas, safe tags, streams, the masks of stale safe
// sectors and the release of written sets.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "platform/nvram.h"
#include "sim/Nvram.h"
#include "system/SystemManager.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"

namespace {

// One write of a case. `lba` and `length` count 512-byte sectors; `safe` asks for a twin in the
// safe area besides the normal tag.
struct Write
{
    uint32_t lun;
    uint64_t lba;
    uint32_t length;
    bool safe;
};

// Drives the J1Tag singleton directly, its fields included. The singleton outlives a case, so
// SetUp and TearDown bring it up and take it apart by hand around each one. The flush thread runs
// beside the test, which is why some cases have to wait for it.
class J1TagTest : public testsupport::SimRootTest
{
protected:
    // The order matters: the simulated NVRAM has to exist before the nvram layer opens it, and J1
    // maps its areas from that layer. Releases recorded by an earlier case are dropped, because
    // the cases count them.
    void SetUp() override
    {
        SimRootTest::SetUp();
        ASSERT_TRUE(simNvramCreate());
        ASSERT_EQ(nvram::GetInstance()->Initialize(false), StatusCode::Success);
        j1 = J1Tag::GetInstance();
        ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
        ASSERT_NO_FATAL_FAILURE(loadEmpty());
        TopEnd::GetInstance()->clearReleasedRequests();
        // The safe buffer stack, which flushed safe tags give their buffers back to.
        ASSERT_EQ(WriteJournal::GetInstance()->LoadDiskPack(), StatusCode::Success);
    }

    // The areas mapped again and emptied, as a pack load leaves them once the
    // journal has replayed what they held.
    void loadEmpty()
    {
        ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
        J1Tag::resetTagCache(j1->pTagHeader, J1Tag::MAX_TAGS);
        j1->resetSafeArea();
    }

    // The image of the safe tags is freed, while the other two headers are only forgotten, as they
    // point into the NVRAM areas. The requests go after the tags that refer to them, and the
    // simulated root goes last.
    void TearDown() override
    {
        j1->mLoaded = 0;
        j1->pTagHeader = nullptr;
        j1->pPsramTagHeader = nullptr;
        ovuFree(j1->pSafeTagHeader);
        j1->pSafeTagHeader = nullptr;
        for (SEM_ID* s : {&j1->mTagSpaceSem, &j1->mTagUsedSem, &j1->mWorkerSem}) {
            semDelete(*s);
            *s = nullptr;
        }
        requests.clear();
        SimRootTest::TearDown();
    }

    // Each request has its own heap allocation, so its address holds while the vector grows; the
    // tags keep referring to it until their set is released.
    ClientRequest& request(uint32_t lun, uint64_t lba, uint32_t length)
    {
        requests.push_back(std::make_unique<ClientRequest>());
        ClientRequest& r = *requests.back();
        r.flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
        r.lun = lun;
        r.lba = lba;
        r.length = length;
        r.status = StatusCode::Success;
        return r;
    }

    // Files one write the way a caller does: first the safe tag with its buffer, then the normal
    // tag, which is handed the safe one. Both carry the same transaction number. If no safe tag
    // comes back, the failure is recorded and the write is still filed, without a twin.
    WJTAG* write(const Write& w)
    {
        ClientRequest& r = request(w.lun, w.lba, w.length);
        // The number goes up here only for a safe write; the else branch below does it for the
        // others, so each write gets exactly one new number.
        WJTAG* safe = w.safe ? j1->SetupPsramTag(r, ++transCount) : nullptr;
        if (w.safe) {
            EXPECT_NE(safe, nullptr);
            if (safe != nullptr) {
                // The buffer is set under the tag list lock because the flush thread may be
                // working on the safe tags at the same time.
                LockObject::ExclusiveLockInstance list(&j1->lTagListMutex);
                safe->buffer = ovuAddr32(WriteJournal::GetInstance()->TakeSafeMemBuffer());
            }
        } else {
            ++transCount;
        }
        return j1->SetupTag(r, transCount, safe);
    }

    // The flush thread's flushes reach `count` and it is back waiting.
    bool flushThreadDone(uint32_t count)
    {
        // Polls for at most 6000 ticks, so a flush that never comes fails the case instead of
        // hanging it.
        for (int i = 0; i < 6000 && j1->mForcedFlushes.load() < count; ++i)
            taskDelay(1);
        // Equality, not "at least": one flush too many fails the case just as a missing one does.
        return j1->mForcedFlushes.load() == count;
    }

    // What Coalesce does to the next k streams, without the set.
    void takeStreams(uint32_t k)
    {
        // Takes streams off the unprocessed part of the list. They stay linked from `oldestTag`;
        // only `tagNextProcess` moves past them, and their tags, capacity and stream count leave
        // the counters.
        _wjtagheader* h = j1->pTagHeader;
        // Zero ends the list, so asking for more streams than are waiting takes just those there
        // are.
        for (uint32_t i = 0; i < k && h->tagNextProcess != 0; ++i) {
            WJTAG* s = j1->normalTag(h->tagNextProcess);
            j1->mNumTags -= s->streamTags;
            j1->mNumStreams -= 1;
            // `streamLength` is in sectors and the capacity in bytes.
            j1->mUsedCapacity -= s->streamLength * 512;
            // `chainNext` links the writes merged into one stream, `next` links the stream heads.
            // The flag goes on each write of the chain, not just on its head.
            for (WJTAG* t = s; t != nullptr; t = t->chainNext ? j1->normalTag(t->chainNext) : nullptr)
                t->flags = t->flags | WJTAG::IN_PROCESS;
            h->tagNextProcess = s->next;
        }
    }

    // A set of the streams from head on, as Coalesce would leave it.
    PostWriteElem setOf(WJTAG* head, uint32_t streams)
    {
        // In a set, `numTags` counts streams and `tags` counts the writes in them: a stream of
        // three writes followed by one of a single write gives `numTags` 2 and `tags` 4.
        PostWriteElem pwe;
        pwe.firstTag = head;
        for (WJTAG* s = head; s != nullptr && pwe.numTags < streams;
             s = s->next ? j1->normalTag(s->next) : nullptr) {
            pwe.tags += s->streamTags;
            pwe.numTags++;
        }
        return pwe;
    }

    // Reads the number that follows a label in the report text.
    uint32_t stateValue(const std::string& text, const std::string& label)
    {
        const auto at = text.find(label);
        EXPECT_NE(at, std::string::npos) << label << " in " << text;
        // std::stoul stops at the first character after the digits, so the rest of the report does
        // no harm. A missing label yields ~0u, which shows up as a plain mismatch rather than an
        // exception.
        return at == std::string::npos ? ~0u : uint32_t(std::stoul(text.substr(at + label.size())));
    }

    // The path of the first region file whose name contains `name`, or an empty string if there is
    // none, which the caller has to check.
    std::string regionFile(const char* name)
    {
        for (auto& e : std::filesystem::directory_iterator(rootPath() + "/nvram"))
            if (e.path().filename().string().find(name) != std::string::npos)
                return e.path().string();
        return {};
    }

    J1Tag* j1 = nullptr;
    uint32_t transCount = 0;
    std::vector<std::unique_ptr<ClientRequest>> requests;
};

// Reads the headers from the region files instead of through the mapped pointers, so it proves
// that they reach the backing store.
TEST_F(J1TagTest, LoadWritesBothHeadersIntoTheRegionFiles)
{
    struct Case
    {
        uint32_t id;
        const char* file;
        uint32_t region;
        uint32_t maxTags;
    } cases[] = {
        {NVRAM_ID_J1_HEADER_NORMAL, "nvramDRAMSim", 0, 4096},
        {NVRAM_ID_J1_HEADER_SAFE, "nvramPSRAM", 1, 256},
    };
    for (const Case& c : cases) {
        const std::string path = regionFile(c.file);
        ASSERT_FALSE(path.empty()) << c.file;
        // The distance of the area from the start of its region is also its offset in the region's
        // file.
        const auto offset = nvram::GetInstance()->GetBuffer(c.id) - GetNVRAMRegionStart(c.region);
        std::ifstream in(path, std::ios::binary);
        in.seekg(offset);
        _wjtagheader h;
        in.read(reinterpret_cast<char*>(&h), sizeof h);
        ASSERT_TRUE(in.good()) << path;
        EXPECT_EQ(uint32_t(h.signature), 0x01BADF0Du) << c.file;
        EXPECT_EQ(uint32_t(h.version), 0x00010000u) << c.file;
        EXPECT_EQ(uint32_t(h.maxTags), c.maxTags) << c.file;
        EXPECT_EQ(uint32_t(h.numAllocated), 0u) << c.file;
    }
    // The image of the safe area in memory has to agree with the header in the region.
    EXPECT_EQ(j1->pSafeTagHeader->maxTags, 256u);
}

// Each case files its writes in order (after taking `taken` streams into a
// set following the first `takeAfter` writes) and reads the counters back
// through "state j1".
TEST_F(J1TagTest, StreamsThroughTheStateReport)
{
    // Two merged writes count as 2 tags in 1 stream. An identical range with a safe twin replaces
    // what it covers, leaving 1 tag in 1 stream. For the stream of two, sectors 0-3 and 4-7 are
    // replaced by 0-7 and the duplicate count goes up once, not once per tag. In the partial
    // overlap case, sectors 8-19 continue 0-7 but also overlap 16-23, so the write becomes a
    // stream of its own.
    struct Case
    {
        const char* name;
        std::vector<Write> writes;
        uint32_t takeAfter;  // writes filed before the first streams are taken
        uint32_t taken;
        uint32_t numTags, numStreams, dup;
    } cases[] = {
        {"post-extend", {{0, 0, 8, false}, {0, 8, 8, false}}, 0, 0, 2, 1, 0},
        {"pre-extend", {{0, 8, 8, false}, {0, 0, 8, false}}, 0, 0, 2, 1, 0},
        {"merge up to 4096 sectors", {{0, 0, 2048, false}, {0, 2048, 2048, false}}, 0, 0, 2, 1, 0},
        {"beyond 4096 sectors a new stream", {{0, 0, 2048, false}, {0, 2048, 2049, false}}, 0, 0, 2, 2, 0},
        {"other LUN never merges", {{0, 0, 8, false}, {1, 8, 8, false}}, 0, 0, 2, 2, 0},
        {"behind an IN_PROCESS stream", {{0, 0, 8, false}, {0, 8, 8, false}}, 1, 1, 1, 1, 0},
        {"partial overlap beats contiguity",
         {{0, 0, 8, false}, {0, 16, 8, false}, {0, 8, 12, false}}, 0, 0, 3, 3, 0},
        {"identical range with safe twin replaces", {{0, 0, 8, true}, {0, 0, 8, true}}, 0, 0, 1, 1, 1},
        {"identical stream of two replaced", {{0, 0, 4, false}, {0, 4, 4, false}, {0, 0, 8, true}}, 0, 0, 1, 1, 1},
        {"identical range without safe twin is its own stream", {{0, 0, 8, true}, {0, 0, 8, false}}, 0, 0, 2, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(loadEmpty());
        // Set back here so that the expected count covers this case's replacements alone.
        j1->mDup = 0;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            // The streams are taken just before the write with index `takeAfter`. In the
            // IN_PROCESS case the first write has left the counters by then, so the second one,
            // though contiguous, is the only one counted.
            if (i == c.takeAfter && c.taken != 0)
                takeStreams(c.taken);
            ASSERT_NE(write(c.writes[i]), nullptr);
        }
        std::string text;
        ASSERT_EQ(testsupport::runConsoleLine("state j1", &text), 0);
        EXPECT_EQ(stateValue(text, "mNumTags = "), c.numTags) << text;
        EXPECT_EQ(stateValue(text, " mNumStreams = "), c.numStreams) << text;
        EXPECT_EQ(stateValue(text, " mDup = "), c.dup) << text;
    }
}

// The first two writes form one stream over sectors 0-7, and the third covers exactly that range.
TEST_F(J1TagTest, ReplacedWritesAreAnsweredAndTheNewTagCarriesDup)
{
    write({0, 0, 4, false});
    write({0, 4, 4, false});
    WJTAG* t = write({0, 0, 8, true});
    EXPECT_TRUE(t->flags & WJTAG::DUP);
    // Both replaced writes are answered without ever having been written out, since the new write
    // holds the newer data for their sectors.
    EXPECT_EQ(TopEnd::GetInstance()->releasedRequests().size(), 2u);
    // The replaced tags gave their slots back, and the capacity below counts the 8 sectors once,
    // not twice.
    EXPECT_EQ(j1->pTagHeader->numAllocated, 1u);
    EXPECT_EQ(j1->pTagHeader->tagNextProcess, ovuAddr32(t));
    EXPECT_EQ(j1->mUsedCapacity, 8u * 512);
}

// A long stream may overtake shorter ones, but not a longer one, one it continues or one it
// overlaps. In the overlap case, sectors 996-1059 include the older 1000-1007; written first, the
// new data would be overwritten by the old.
TEST_F(J1TagTest, LongerStreamMovesAheadOfShorterOnes)
{
    struct Case
    {
        const char* name;
        std::vector<Write> before;
        Write moved;
        bool first;  // the new stream is the next to be processed
    } cases[] = {
        {"ahead of three 8-sector streams",
         {{0, 100, 8, false}, {0, 200, 8, false}, {0, 300, 8, false}}, {0, 1000, 64, false}, true},
        {"behind a longer stream", {{0, 100, 128, false}, {0, 300, 8, false}}, {0, 1000, 64, false}, false},
        {"behind a stream it continues", {{0, 100, 8, false}, {0, 300, 8, false}}, {0, 308, 64, true}, false},
        {"behind an older write it overlaps", {{0, 100, 8, false}, {0, 1000, 8, false}}, {0, 996, 64, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(loadEmpty());
        std::vector<WJTAG*> heads;
        for (const Write& w : c.before)
            heads.push_back(write(w));
        WJTAG* t = write(c.moved);
        ASSERT_NE(t, nullptr);
        // The list holds 32-bit addresses, so the tag pointer is converted before it is compared.
        const bool first = j1->pTagHeader->tagNextProcess == ovuAddr32(t);
        EXPECT_EQ(first, c.first);
        if (c.first) {
            // Nothing has been taken for processing here, so the next stream to process is also
            // the oldest in the list.
            EXPECT_EQ(j1->pTagHeader->oldestTag, ovuAddr32(t));
        }
        // The list stays whole: every head once, oldest to newest.
        uint32_t n = 0;
        // The bound of 16 ends the walk even if a wrong link closes the list into a ring; the
        // count then differs from `mNumStreams`.
        for (uint32_t a = j1->pTagHeader->oldestTag; a != 0 && n < 16; a = j1->normalTag(a)->next)
            ++n;
        EXPECT_EQ(n, j1->mNumStreams);
    }
}

// With no slot free, AllocateTag blocks its caller until FreeTag hands one back.
TEST_F(J1TagTest, FullAreaWaitsAndThenGetsTheFreedSlot)
{
    std::vector<WJTAG*> tags;
    for (uint32_t i = 0; i < J1Tag::MAX_TAGS; ++i)
        tags.push_back(j1->AllocateTag());
    ASSERT_EQ(j1->numTagsAllocated(), 4096u);
    // Atomic, because the waiting thread stores it while the test reads it.
    std::atomic<WJTAG*> got{nullptr};
    std::thread waiter([&] { got = j1->AllocateTag(); });
    // Gives the waiter time to run into the full area before the check that it got nothing.
    taskDelay(6);
    EXPECT_EQ(got.load(), nullptr);
    j1->FreeTag(tags[1234]);
    waiter.join();
    // The freed slot is the only one available, so the waiter must come back with that very tag.
    EXPECT_EQ(got.load(), tags[1234]);
    EXPECT_EQ(j1->numTagsAllocated(), 4096u);
}

// Unlike AllocateTag, SetupPsramTag does not wait when its area is full: it returns null and
// counts the miss in `mNoTags`.
TEST_F(J1TagTest, NoSafeTagWhenAllAreInUseAndNoneAwaitsAFlush)
{
    // These tags are allocated directly and are not marked AWAITING_FLUSH, so a flush would have
    // nothing to free.
    for (uint32_t i = 0; i < J1Tag::MAX_SAFE_TAGS; ++i)
        ASSERT_NE(j1->AllocatePsramTag(), nullptr);
    j1->mNoTags = 0;
    ClientRequest& r = request(0, 0, 8);
    EXPECT_EQ(j1->SetupPsramTag(r, 1), nullptr);
    EXPECT_EQ(j1->mNoTags, 1u);
    EXPECT_EQ(j1->mForcedFlushes, 0u);
    // Freeing outside the slots frees nothing.
    j1->FreeTag(reinterpret_cast<WJTAG*>(j1->pTagHeader));
    // The header's address lies in the area but is not a tag slot, so the count stays at 256.
    EXPECT_EQ(j1->pSafeTagHeader->numAllocated, 256u);
}

// Follows a safe tag to its end: Destroy marks it as awaiting a flush, and FreeFlushedTags then
// frees the tag and its buffer.
TEST_F(J1TagTest, FlushedSafeTagsAreFreedWithTheirBuffers)
{
    WJTAG* a = write({0, 0, 8, true});
    WJTAG* b = write({0, 100, 8, true});
    // Looked up before Destroy, which releases the normal tag that holds this address.
    WJTAG* safeA = ovuPtr32As<WJTAG>(a->safeTag);
    takeStreams(1);
    PostWriteElem pwe = setOf(a, 1);
    j1->Destroy(pwe);
    EXPECT_TRUE(safeA->flags & WJTAG::AWAITING_FLUSH);
    // The mark has to be in both copies, the image in memory and the twin in PSRAM.
    EXPECT_TRUE(j1->psramTwin(safeA)->flags & WJTAG::AWAITING_FLUSH);
    EXPECT_EQ(j1->mAwaitingFlush, 1u);
    // Counted after Destroy, so the gain of one below comes from FreeFlushedTags alone.
    const uint32_t freeBuffers = WriteJournal::GetInstance()->freeSafeBuffers();
    j1->FreeFlushedTags(j1->StartFlush());
    EXPECT_EQ(j1->mAwaitingFlush, 0u);
    EXPECT_EQ(WriteJournal::GetInstance()->freeSafeBuffers(), freeBuffers + 1);
    EXPECT_EQ(j1->pSafeTagHeader->numAllocated, 1u);
    EXPECT_EQ(j1->pPsramTagHeader->numAllocated, 1u);
    // The links in the image hold PSRAM addresses, not image addresses. The second write's tag is
    // therefore converted before the comparison, and the two headers can be compared directly.
    EXPECT_EQ(j1->pSafeTagHeader->oldestTag, j1->psramFromImage(ovuPtr32As<WJTAG>(b->safeTag)));
    EXPECT_EQ(j1->pPsramTagHeader->oldestTag, j1->pSafeTagHeader->oldestTag);
}

TEST_F(J1TagTest, AFlushBegunBeforeAPackLoadFreesNoneOfTheLoadedTags)
{
    WJTAG* a = write({0, 0, 8, true});
    write({0, 100, 8, true});
    takeStreams(1);
    PostWriteElem pwe = setOf(a, 1);
    j1->Destroy(pwe);
    // The start is held across the load, so FreeFlushedTags is handed one from before the areas
    // were mapped again.
    const J1Tag::FlushStart started = j1->StartFlush();
    // The areas are mapped again: the image's tags wait for their replay.
    ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
    // The load brings back both tags, including the one that was awaiting a flush.
    ASSERT_EQ(j1->pSafeTagHeader->numAllocated, 2u);
    j1->FreeFlushedTags(started);
    EXPECT_EQ(j1->pSafeTagHeader->numAllocated, 2u);
    EXPECT_EQ(j1->pPsramTagHeader->numAllocated, 2u);
}

// A written write masks the sectors it overlaps in older safe tags of its
// LUN, so that their replay cannot undo it: a write without safe twin, and a
// small one whose own safe tag may be freed first (its set ran ahead of the
// older one's); a safe area kept for a later load is left as it was.
TEST_F(J1TagTest, WrittenWriteMasksOlderSafeSectors)
{
    // Bit i of the mask stands for sector i of the small write. With the small write on sectors
    // 16-23, a write from 20 on covers its sectors 4-7, giving 0xF0; one on 21-22 covers sectors 5
    // and 6, giving 0x60.
    struct Case
    {
        const char* name;
        Write small;       // the safe write
        bool smallFirst;   // filed before the big write (older id)
        Write big;         // the other write, the only one written
        uint16_t mask;
        // The safe area is kept for a later load before the big write is filed.
        bool kept = false;
    } cases[] = {
        {"4 KiB covered by 64 KiB", {0, 16, 8, true}, true, {0, 0, 128, false}, 0xFF},
        {"partial cover", {0, 16, 8, true}, true, {0, 20, 64, false}, 0xF0},
        {"newer safe tag untouched", {0, 16, 8, true}, false, {0, 0, 128, false}, 0},
        {"other LUN untouched", {1, 16, 8, true}, true, {0, 0, 128, false}, 0},
        {"kept area untouched", {0, 16, 8, true}, true, {0, 0, 128, false}, 0, true},
        {"4 KiB, then 2 KiB with a safe twin at its start", {0, 16, 8, true}, true, {0, 16, 4, true}, 0x0F},
        {"4 KiB, then 1 KiB with a safe twin inside", {0, 16, 8, true}, true, {0, 21, 2, true}, 0x60},
        {"a newer 4 KiB untouched by an older safe write", {0, 16, 8, true}, false, {0, 18, 4, true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(loadEmpty());
        WJTAG* small = nullptr;
        WJTAG* big = nullptr;
        if (c.smallFirst) {
            small = write(c.small);
            j1->mSafeAreaKept.store(c.kept);
            big = write(c.big);
        } else {
            big = write(c.big);
            small = write(c.small);
        }
        WJTAG* safe = ovuPtr32As<WJTAG>(small->safeTag);
        // Only the big write's stream is written.
        PostWriteElem pwe;
        // Built by hand, since the big write is not the oldest stream in every case and the small
        // one must stay unwritten.
        pwe.firstTag = big;
        pwe.tags = 1;
        pwe.numTags = 1;
        j1->Destroy(pwe);
        // Cleared again so that the next case starts without a kept area.
        j1->mSafeAreaKept.store(false);
        EXPECT_EQ(uint16_t(safe->sectorMask), c.mask);
        // The twin needs the same mask, because a pack load takes the safe tags from PSRAM and not
        // from the old image.
        EXPECT_EQ(uint16_t(j1->psramTwin(safe)->sectorMask), c.mask);
    }
}

// The first three writes merge into one stream and the fourth stands alone. A failure noted on a
// head's request has to reach the writes merged behind it, but not the other stream.
TEST_F(J1TagTest, FailedSetAnswersMergedWritesWithTheHeadsStatus)
{
    WJTAG* head = write({0, 0, 8, false});
    write({0, 8, 8, false});
    write({0, 16, 8, false});
    WJTAG* other = write({0, 1000, 8, false});
    ASSERT_EQ(j1->mNumStreams, 2u);
    takeStreams(2);
    PostWriteElem pwe = setOf(ovuPtr32As<WJTAG>(j1->pTagHeader->oldestTag), 2);
    ASSERT_EQ(pwe.tags, 4u);
    j1->requestOf(head)->status = StatusCode::WriteError;
    // Destroy reports its own success; the write error travels only in the status of the requests.
    EXPECT_EQ(j1->Destroy(pwe), StatusCode::Success);
    const auto released = TopEnd::GetInstance()->releasedRequests();
    ASSERT_EQ(released.size(), 4u);
    uint32_t failed = 0;
    // A comparison adds 0 or 1. The head and its two merged writes make 3, and the other stream's
    // write, released last, keeps Success.
    for (const auto& r : released)
        failed += r.status == StatusCode::WriteError;
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(released.back().request->status, StatusCode::Success);
    (void)other;
    // All slots are back and both ends of the list are zero, which is how an empty list looks.
    EXPECT_EQ(j1->numTagsAllocated(), 0u);
    EXPECT_EQ(j1->pTagHeader->oldestTag, 0u);
    EXPECT_EQ(j1->pTagHeader->newestTag, 0u);
}

}  // namespace

namespace {

// A full safe area is not flushed on the caller's thread, the top end's: the
// write goes without a safe copy, and the flush thread frees the awaiting tag
// for the next write.
TEST_F(J1TagTest, FullSafeAreaAsksTheFlushThreadToFreeTheAwaitingTags)
{
    // Leaves exactly one safe slot, which the write below takes.
    for (uint32_t i = 0; i + 1 < J1Tag::MAX_SAFE_TAGS; ++i)
        ASSERT_NE(j1->AllocatePsramTag(), nullptr);
    WJTAG* t = write({0, 0, 8, true});
    takeStreams(1);
    PostWriteElem pwe = setOf(t, 1);
    j1->Destroy(pwe);
    // A single waiting tag is too few for Destroy to ask for a flush by itself, so the flush
    // counted below comes from the full area.
    ASSERT_EQ(j1->mAwaitingFlush, 1u);
    const uint32_t samples = HRManager::GetInstance()->j1FlushPerfAccumulator.count;
    // The counters run on from case to case, so the checks use differences from here.
    const uint32_t forced = j1->mForcedFlushes;
    j1->mNoTags = 0;
    const uint32_t freeBuffers = WriteJournal::GetInstance()->freeSafeBuffers();
    // Returns null at once, although a flush would free a slot; the flush goes on in the other
    // thread.
    EXPECT_EQ(j1->SetupPsramTag(request(0, 8, 8), ++transCount), nullptr);
    EXPECT_EQ(j1->mNoTags, 1u);
    ASSERT_TRUE(flushThreadDone(forced + 1));
    EXPECT_EQ(j1->mAwaitingFlush, 0u);
    EXPECT_EQ(WriteJournal::GetInstance()->freeSafeBuffers(), freeBuffers + 1);
    EXPECT_EQ(HRManager::GetInstance()->j1FlushPerfAccumulator.count, samples + 1);
    // The freed slot serves this write, so the count of misses stays at 1.
    EXPECT_NE(j1->SetupPsramTag(request(0, 16, 8), ++transCount), nullptr);
    EXPECT_EQ(j1->mNoTags, 1u);
}

// A stopped flush thread has ended and runs no flush; a start-up starts it again.
TEST_F(J1TagTest, AStoppedFlushThreadFlushesNothingUntilAStartUp)
{
    const uint32_t forced = j1->mForcedFlushes;
    ASSERT_NE(j1->mFlushTask, TASK_ID(0));
    j1->Shutdown();
    EXPECT_EQ(j1->mFlushTask, TASK_ID(0));
    // Takes one safe write all the way to awaiting a flush, then asks for that flush.
    auto released = [&](uint64_t lba) {
        WJTAG* t = write({0, lba, 8, true});
        takeStreams(1);
        PostWriteElem pwe = setOf(t, 1);
        j1->Destroy(pwe);
        j1->AskForFlush();
    };
    released(0);
    // Can be checked without waiting, because the thread that would flush has already ended.
    EXPECT_EQ(j1->mForcedFlushes.load(), forced);
    EXPECT_EQ(j1->mAwaitingFlush, 1u);
    ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
    ASSERT_NO_FATAL_FAILURE(loadEmpty());
    // Clears the ask made while the thread was stopped, so that the flush counted below belongs to
    // the new one.
    j1->mFlushAsked.store(false);
    released(16);
    ASSERT_TRUE(flushThreadDone(forced + 1));
    EXPECT_EQ(j1->mAwaitingFlush, 0u);
}

// Once a quarter of the safe tags wait for a flush, the flush thread frees
// them before any write finds the area full; fewer ask for none.
TEST_F(J1TagTest, AQuarterOfTheSafeTagsAwaitingAFlushAreFreedAheadOfNeed)
{
    const uint32_t forced = j1->mForcedFlushes;
    for (uint32_t i = 0; i < J1Tag::FLUSH_AHEAD_TAGS; ++i) {
        // Starts lie 16 sectors apart and each write is 8 long, so none touches or overlaps
        // another.
        WJTAG* t = write({0, 16 * uint64_t(i), 8, true});
        takeStreams(1);
        PostWriteElem pwe = setOf(t, 1);
        // Checked before the last Destroy, because once that has run the flush thread may free the
        // tags at any moment.
        if (i + 1 == J1Tag::FLUSH_AHEAD_TAGS) {
            EXPECT_EQ(j1->mAwaitingFlush, i);
            EXPECT_FALSE(j1->mFlushAsked.load()) << "asked before a quarter waited";
        }
        j1->Destroy(pwe);
    }
    // One flush frees the whole quarter; a flush per tag would overshoot the count and fail.
    ASSERT_TRUE(flushThreadDone(forced + 1));
    EXPECT_EQ(j1->mAwaitingFlush, 0u);
    EXPECT_EQ(j1->pSafeTagHeader->numAllocated.get(), 0u);
    EXPECT_EQ(j1->mNoTags, 0u);
}

}  // namespace

namespace {

// The first two writes merge into a 16-sector stream, which is then taken and so listed as in
// processing. The write to LUN 1 stays unprocessed.
TEST_F(J1TagTest, VerboseReportListsStreamsAndSafeTags)
{
    write({0, 0, 8, true});
    write({0, 8, 8, false});
    write({1, 64, 8, false});
    takeStreams(1);
    // The flag belongs to a shared singleton, so it is set only around the command and cleared
    // before the checks.
    SystemManager::GetInstance()->packLoaded = true;
    std::string text;
    EXPECT_EQ(testsupport::runConsoleLine("state j1 verbose", &text), 0);
    SystemManager::GetInstance()->packLoaded = false;
    // Each part is searched for by itself, so neither the order of the parts nor the text between
    // them is tested. The number after # is the place of a write in its stream, starting at 0.
    for (const char* part : {"J1 MANAGER'S STATE\n", "Allocated tags = 3 Max tags = 4096 High watermark = 3\n",
                             "Tag List (oldest first)\n", "In Processing Tag# 1(#0) LUN = 0 LBA = 0x0000000000000000",
                             " Stream length = 16 (tags = 2)\n", "\n                   2(#1) LUN = 0 LBA = 0x0000000000000008",
                             "Unprocessed   Tag# 3(#0) LUN = 1 LBA = 0x0000000000000040",
                             "PSRAM tags allocated 1 max allocated 1 max possible 256\n",
                             "Num writes = 3 small packets = 1 no tags = 0\n", "1: LUN = 0 LBA = 0x0000000000000000 length = 8",
                             "Disk flush reasons: J1Empty : 0 LxRequest 0 Standby 0 SyncCache 0 LunDelete 0\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

}  // namespace
