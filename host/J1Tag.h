#ifndef OVU_HOST_J1TAG_H
#define OVU_HOST_J1TAG_H

// The J1: every host write the top end accepts is described by a tag in
// battery-backed memory until its data is on the disks. Writes of at most
// 4096 bytes also get a safe tag in PSRAM whose buffer holds a copy of the
// data; only safe tags survive a pack load and are replayed. Normal tags are
// filed into streams (runs of writes of one LUN that follow each other) which
// the write threads coalesce into post-write sets.
//
// Where each part lives: areas, allocation, streams, release and the report in
// J1Tag.cpp / J1TagStreams.cpp; the pack load and the replay of the safe tags
// in J1Replay.cpp; coalescing, waking the writers and the drive flushes
// (Coalesce, WakeWorker, FlushDisks, WaitForJ1Empty, SetFlushReason, the
// flush thread that frees safe tags ahead of need,
// "maxsets") in J1Coalesce.cpp / J1Flush.cpp.
//
// Locks, in this order: lTagListMutex (lists, stream counters, coalescing)
// before lTagMutex (bitmaps and counts). numAllocated is read under the task
// lock. lTagSearchMutex is made with them and never taken.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "include/EndianTypes.h"
#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/LockObject.h"

struct ClientRequest;
struct PostWriteElem;
class IOTracker;
class BitmapBlockUpdatesMonitor;

#pragma pack(push, 2)
// One 68-byte tag record; all links are 32-bit addresses in the mapping the
// area was written in (PSRAM addresses on the safe list).
struct WJTAG
{
    static constexpr uint16_t MARKER = 0xAA55;
    // Normal tags.
    static constexpr uint16_t IN_PROCESS = 0x0001;
    static constexpr uint16_t DUP = 0x0002;
    // Safe tags.
    static constexpr uint16_t AWAITING_FLUSH = 0x0004;

    LE16 marker;        // normal: 0xAA55; safe: 0 until its data is in the safe buffer
    LE16 flags;
    LE32 prev;          // older stream head / older safe tag
    LE32 next;          // newer stream head / newer safe tag
    LE32 transCount;    // the top end's request id of the write (safe tags too: the replay's order)
    LE64 lba;
    LE32 lun;
    LE32 buffer;        // normal: first data block; safe: its 4096-byte safe buffer
    LE32 safeTag;       // normal: image address of the safe twin, 0 if none
    LE32 length;        // normal: sectors of the first data block; safe: the request's sectors
    LE32 request;       // normal: the ClientRequest (0 when it lies outside the low arena)
    LE16 sectorMask;    // normal: derived from the length; safe: sectors a newer write made stale
    LE16 reserved;
    LE32 streamLength;  // stream head: sectors of the whole stream, else 0
    LE32 streamTags;    // stream head: tags of the stream, else 0
    LE32 chainNext;     // next tag of the same stream, 0 at its end
    LE32 chainTail;     // stream head: last tag of the stream
    LE32 iot;           // stream head: IOTracker of its newest write (0 outside the low arena)

    // Prints the chain from this tag; nothing calls it.
    void Dump(std::ostream& out, bool withIot);
};
static_assert(sizeof(WJTAG) == 68);
static_assert(offsetof(WJTAG, lba) == 16);
static_assert(offsetof(WJTAG, sectorMask) == 44);
static_assert(offsetof(WJTAG, iot) == 64);

// The 560-byte header at the start of each tag area.
struct _wjtagheader
{
    static constexpr uint32_t SIGNATURE = 0x01BADF0D;
    static constexpr uint32_t VERSION = 0x00010000;

    LE32 signature;
    LE32 version;
    LE32 mappedAt;
    LE32 newestTag;
    LE32 oldestTag;
    LE32 tagNextProcess;  // oldest stream not yet in a post-write set, 0 when none
    LE32 maxTags;
    LE32 numAllocated;
    LE32 reserved;
    uint8_t diskPackId[8];
    LE32 allocBitmap[128];  // bit b of word w: slot 32w+b allocated
    LE32 highWatermark;
};
#pragma pack(pop)
static_assert(sizeof(_wjtagheader) == 560);
static_assert(offsetof(_wjtagheader, allocBitmap) == 44);
static_assert(offsetof(_wjtagheader, highWatermark) == 556);

class J1Tag
{
public:
    // ---- sizes ----
    static constexpr uint32_t MAX_TAGS = 4096;
    static constexpr uint32_t MAX_SAFE_TAGS = 256;
    static constexpr uint32_t TAG_AREA_BYTES = 0x80200;
    static constexpr uint32_t SAFE_AREA_BYTES = 0x4A00;
    static constexpr uint32_t SAFE_BUFFER_BYTES = 4096;
    // Streams per post-write set at most: the entries of a PostWriteElem.
    static constexpr uint32_t MAX_SETS = 64;
    // A stream grows only while it stays within this many sectors.
    static constexpr uint32_t MAX_STREAM_SECTORS = 4096;
    // ---- end of sizes ----

    enum J1_FLUSH_REASON
    {
        J1Empty = 0,
        LxRequest = 1,
        Standby = 2,
        SyncCache = 3,
        LunDelete = 4,
        NumFlushReasons = 5
    };

    static J1Tag* GetInstance();

    J1Tag(const J1Tag&) = delete;
    J1Tag& operator=(const J1Tag&) = delete;

    // ---- tags (J1Tag.cpp, J1TagStreams.cpp) ----
    StatusCode Initialize(bool unused);
    static void resetTagCache(_wjtagheader* h, uint32_t maxTags);
    uint32_t numTagsAllocated();

    // Waits without limit while all 4096 are in use; 0 while unmapped.
    WJTAG* AllocateTag();
    // Image address, or 0 (one forced flush is tried while tags await one).
    WJTAG* AllocatePsramTag();
    // Files the request's write; the caller fills buffer and marker of safeTag.
    WJTAG* SetupTag(ClientRequest& request, uint32_t transCount, WJTAG* safeTag);
    // Image address, or 0. transCount: the request id, kept so that a newer
    // written write can mask this one's stale sectors (0: no id, never
    // masked).
    WJTAG* SetupPsramTag(ClientRequest& request, uint32_t transCount = 0);

    // Callers hold lTagListMutex.
    void UnhookTag(_wjtagheader* h, WJTAG* t);
    void UnhookTagPSRAM(WJTAG* t);
    void FreeTag(WJTAG* t);
    void FreePsramTag(WJTAG* t);
    // Answers and releases the request, marks the safe twin AWAITING_FLUSH
    // (stamped with the flush generation of now), frees t.
    void ReleaseTag(WJTAG* t);

    // After a set is on disk: releases every tag of the set; always Success.
    StatusCode Destroy(PostWriteElem& pwe);
    // Whether a write of the J1 outside `set` (queued, or in another writer's
    // set) touches the `before` sectors in front of an entry's clusters or
    // the `after` sectors behind them: the only writes whose data can still
    // fill a partial stripe line at the ends of the set's data.
    bool HoldsWriteNextTo(const PostWriteElem& set, uint32_t before, uint32_t after);
    // Taken by a drive flush before its first drive command: the flush may
    // free only the safe tags released before this; a twin released while
    // the flush is at the drives waits for the next one.
    struct FlushStart
    {
        uint32_t generation;
        uint32_t loadEpoch;  // a pack load in between leaves the tags alone
    };
    FlushStart StartFlush();
    // Frees the safe tags marked AWAITING_FLUSH whose twins were released
    // before `startedAt` (StartFlush's value); call only after that flush
    // returned Success on every drive.
    void FreeFlushedTags(FlushStart startedAt);

    void Dump(std::ostream& out, bool verbose);
    static void J1ManagerDiags(std::ostream& out);
    // ---- end of tags ----

    // ---- pack load and replay (J1Replay.cpp) ----
    // A PSRAM copy whose compares keep failing is given up after this many.
    static constexpr uint32_t MAX_COPY_FAILURES = 16;
    // Maps both areas and loads the safe image from PSRAM; a safe area with a
    // bad signature, or written in another mapping without tags, is emptied
    // (with tags that is fatal). The normal area is left for the journal's
    // first phase. InitFailed when an area is missing or the safe area cannot
    // be read back consistently.
    StatusCode LoadDiskPack();
    // Copies len bytes out of PSRAM and compares them, copying again while
    // they differ; the failures are posted. False (dst not to be used) after
    // MAX_COPY_FAILURES failed compares.
    bool copyPsramToDram(uint8_t* src, uint8_t* dst, uint32_t len);
    // The number of safe tags of the image's list to replay; sets its tagNextProcess.
    uint32_t ReplayInitTags(_wjtagheader* image);
    // The image's safe list from its oldest tag, at most `limit` tags into
    // `tags` (room for MAX_SAFE_TAGS). Nothing stored is trusted: the walk
    // ends at a link that is not an unseen slot of the area, and after
    // numAllocated tags; `overrun` tells whether it ended early so.
    uint32_t safeListTags(_wjtagheader* image, WJTAG** tags, uint32_t limit, bool& overrun) const;
    // The safe image and its PSRAM header empty (the id cleared with them).
    void resetSafeArea();
    // The pack's id in the image and the PSRAM header.
    void setSafeAreaPackId(const uint8_t id[8]);
    // ---- end of pack load and replay ----

    // ---- coalescing and flushing (J1Coalesce.cpp, J1Flush.cpp) ----
    // Blocks until there is work, then fills pwe with the next set.
    void Coalesce(PostWriteElem& pwe, uint32_t minSectors);
    void WakeWorker(bool force);
    // Flush status of the drives; safe tags are freed only on Success.
    StatusCode FlushDisks(J1_FLUSH_REASON reason);
    // Waits until every normal tag allocated when it began is freed (writes
    // filed meanwhile are not waited for), then flushes; for J1Empty only
    // as the J1 running empty does.
    StatusCode WaitForJ1Empty(J1_FLUSH_REASON reason);
    void SetFlushReason(J1_FLUSH_REASON reason);
    // Asks the flush thread for a drive flush that frees the safe tags
    // awaiting one; never waits. The flush thread is started by Initialize.
    void AskForFlush();
    // Stops the flush thread and waits until it has ended: a flush it runs
    // finishes first. Before teardown; a later start-up starts it again.
    void Shutdown();
    // Released safe tags awaiting a flush from which a release asks for one:
    // the rest of the area lasts while that flush is at the drives.
    static constexpr uint32_t FLUSH_AHEAD_TAGS = MAX_SAFE_TAGS / 4;
    // After a set is on disk, before its tags are released: a drain for the
    // J1 running empty flushes the drives only when a set was written since
    // the last J1 flush began, or a safe tag awaits a flush.
    void NoteSetWritten() { mLastWrittenIn.store(mFlushGeneration.load()); }
    // ---- end of coalescing and flushing ----

    // ---- address helpers ----
    uint32_t tagSlot(const WJTAG* t) const;  // normal area slot, MAX_TAGS when outside
    WJTAG* normalTag(uint32_t address) const { return ovuPtr32As<WJTAG>(address); }
    // Safe list links are PSRAM addresses; the image mirrors them. Null for
    // 0 and for an address that is not a tag slot of the area.
    WJTAG* imageFromPsram(uint32_t psramAddress) const;
    uint32_t psramFromImage(const WJTAG* imageTag) const;
    WJTAG* psramTwin(const WJTAG* imageTag) const;
    // In-process pointers of a normal tag (pointer width; the record keeps 32
    // bits): its request, and for a stream head the iot of the stream's newest write.
    ClientRequest* requestOf(const WJTAG* t) const;
    IOTracker* iotOf(const WJTAG* t) const;
    // ---- end of address helpers ----

    // ---- state ----
    uint32_t mMaxSets = 8;  // 0 lifts the limit; a set still closes at MAX_SETS

    // Over the allocation bitmaps and counts.
    LockObject lTagMutex{"lTagMutex", 49};
    // Over the lists, the stream counters and coalescing; before lTagMutex.
    LockObject lTagListMutex{"lTagListMutex", 45};
    // Made with the others; never taken.
    LockObject lTagSearchMutex{"lTagSearchMutex", 3};

    SEM_ID mTagSpaceSem = nullptr;   // counting; AllocateTag waits on it when full
    SEM_ID mTagUsedSem = nullptr;    // counting; given per safe tag found at replay
    SEM_ID mWorkerSem = nullptr;     // binary; the coalescing writers wait on it

    _wjtagheader* pTagHeader = nullptr;       // normal area (battery-backed DRAM)
    _wjtagheader* pSafeTagHeader = nullptr;   // DRAM image of the safe area
    _wjtagheader* pPsramTagHeader = nullptr;  // the safe area in PSRAM
    std::atomic<uint8_t> mLoaded{0};
    // Moved on when a pack load begins and when it ends, under lTagListMutex:
    // the areas' tags are then another load's.
    std::atomic<uint32_t> mLoadEpoch{0};
    // The safe area is kept as found for a later load (read-only disks): no
    // safe tag is taken from it and none of it is freed.
    std::atomic<bool> mSafeAreaKept{false};

    // Unprocessed work, under lTagListMutex.
    uint32_t mNumTags = 0;
    uint32_t mNumStreams = 0;
    uint32_t mUsedCapacity = 0;  // bytes
    uint32_t mDup = 0;
    // Unprocessed tags without safe twin: their writes are answered only once
    // on disk, so while any is queued the writers do not wait to coalesce.
    // SetupTag counts up; Coalesce counts down for the tags it takes, the
    // replacement of an identical range for the tags it drops.
    uint32_t mNumUnsafeTags = 0;

    uint32_t mCapacityThreshold = 0x200000;
    std::atomic<uint32_t> mWaitPeriods{5};  // WaitForJ1Empty sets it without the list lock

    // Statistics.
    std::atomic<uint32_t> mAwaitingFlush{0};  // changed under lTagListMutex
    uint32_t mSmallPackets = 0;
    uint32_t mNoTags = 0;
    std::atomic<uint32_t> mForcedFlushes{0};  // counted by the flush thread
    uint32_t mNumWrites = 0;
    uint32_t mFlushReasons[NumFlushReasons] = {};

    BitmapBlockUpdatesMonitor* pBitmapBlockUpdatesMonitor = nullptr;

    // The flush generation: StartFlush moves it on. Each safe slot keeps
    // the generation its twin was released in (memory only: after a power
    // cut every safe tag is replayed anyway).
    std::atomic<uint32_t> mFlushGeneration{1};
    uint32_t mReleasedIn[MAX_SAFE_TAGS] = {};
    // The generation the last set was written in, and the highest start of a
    // J1 drive flush that succeeded: a set written in an older generation
    // than that is on the platters.
    std::atomic<uint32_t> mLastWrittenIn{0};
    std::atomic<uint32_t> mFlushedBelow{0};
    // The flush thread: asked once until it takes the ask up.
    SEM_ID mFlushSem = nullptr;  // binary; given by AskForFlush
    std::atomic<bool> mFlushAsked{false};
    TASK_ID mFlushTask = 0;
    std::atomic<bool> mFlushStop{false};
    SEM_ID mFlushEnded = nullptr;  // binary; given as the flush thread returns

    // Pointer-width twins of each normal slot's request and iot fields.
    ClientRequest* mTagRequest[MAX_TAGS] = {};
    IOTracker* mTagIot[MAX_TAGS] = {};
    // How often each normal slot was freed: a drain waits for the slots
    // taken when it began.
    std::atomic<uint32_t> mTagFrees[MAX_TAGS] = {};
    // The latest replacements of identical ranges, under lTagListMutex: the
    // slot dropped with its free count after, the slot standing in for it
    // with its free count then. A drain follows those of the tags it waits for.
    struct Replacement
    {
        uint32_t oldSlot;
        uint32_t oldFrees;
        uint32_t newSlot;
        uint32_t newFrees;
    };
    static constexpr uint32_t ReplacementLogSize = 256;
    Replacement mReplacements[ReplacementLogSize] = {};
    uint32_t mNumReplacements = 0;
    // ---- end of state ----

private:
    J1Tag() = default;
    // The flush thread goes first: it must not run on into the ending process.
    ~J1Tag();

    // The flush thread (J1Flush.cpp): one flush per ask, again while a
    // quarter of the area still awaits one.
    static void FlushThread();
    StatusCode startFlushThread();

    // Writes bytes of the image at imageField to the same place in PSRAM.
    void mirrorToPsram(const void* imageField, size_t bytes);
    WJTAG* slotAddress(_wjtagheader* h, uint32_t slot) const;
    // The safe area's slot a link names; MAX_SAFE_TAGS when it names none.
    uint32_t safeSlotOf(uint32_t psramAddress) const;
    // Masks the sectors t's written range overlaps in the older safe tags of t's LUN.
    void MaskOlderSafeTags(const WJTAG* t);
    // The safe area's slot of an image tag; MAX_SAFE_TAGS when it is none.
    uint32_t imageSlotOf(const WJTAG* imageTag) const;

    // ---- SetupTag's stream cases (lTagListMutex held from FindStream on) ----
    // What the waiting streams of the request's LUN make of it.
    struct StreamMatch
    {
        WJTAG* identical = nullptr;  // a stream of the same range the write replaces
        WJTAG* candidate = nullptr;  // a stream it extends
        bool preExtend = false;      // it ends where the candidate starts
        bool partial = false;        // it overlaps a stream otherwise
    };
    // t's own fields, before it joins a stream.
    void FillTag(WJTAG* t, ClientRequest& request, uint32_t transCount, WJTAG* safeTag);
    StreamMatch FindStream(const ClientRequest& request, const WJTAG* safeTag);
    // Each case returns the head to move up the list, or nullptr.
    WJTAG* ReplaceStream(WJTAG* t, WJTAG* H, ClientRequest& request);
    WJTAG* PostExtendStream(WJTAG* t, WJTAG* H, ClientRequest& request);
    WJTAG* PreExtendStream(WJTAG* t, WJTAG* H, ClientRequest& request);
    WJTAG* AddStream(WJTAG* t, ClientRequest& request);
    // Moves head E ahead of the shorter streams before it that it may pass.
    void MoveStreamUp(WJTAG* E, WJTAG* t);
};

#endif
