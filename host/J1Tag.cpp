/*
 * Hands out and takes back the fixed-size tag slots of the normal and the safe area, one bitmap
 * bit per slot, and prints the state of both. A write claims its slots through AllocateTag and,
 * for a safe copy, AllocatePsramTag. Once its data is written, ReleaseTag answers the request,
 * marks the safe twin and frees the normal slot. The twin and its buffer stay until a drive flush,
 * bracketed by StartFlush and FreeFlushedTags, has covered them. The safe area is worked on in its
 * DRAM image; changed bitmap words, counts and flags are then copied to the same offset in PSRAM.
 */
#include "host/J1Tag.h"

#include <cstring>

#include "buffers/DataStore.h"
#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "include/AssertReport.h"
#include "include/HexPrint.h"
#include "platform/OSWrappers.h"
#include "platform/nvram.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "include/SystemState.h"
#include "util/DiagnosticHandler.h"
#include "util/Trace.h"

Trace J1TraceVRBHFlow("j1", "vrbh", "tags", false);
Trace J1TraceVRBMFlow("j1", "vrbm", "tags", false);
Trace J1TraceVRBLFlow("j1", "vrbl", "tags", false);
Trace J1TraceVRBLCoalesce("j1", "vrbl", "coal", false);
Trace J1TraceVRBHWrite("j1", "vrbh", "write", false);
Trace J1TraceVRBMWrite("j1", "vrbm", "write", false);
Trace J1TraceVRBLWrite("j1", "vrbl", "write", false);
Trace J1TraceErrorFlow("j1", "error", "flow", true);

namespace {

constexpr uint32_t kHeaderBytes = sizeof(_wjtagheader);
constexpr uint32_t kTagBytes = sizeof(WJTAG);

// A pointer in the 32-bit field of a tag when it fits, else 0: the record
// keeps what it can, the code works from the pointer-width twins.
uint32_t lowAddr32(const void* p)
{
    return (p != nullptr && ovuInLowArena(p)) ? ovuAddr32(p) : 0;
}

// Tags (and their buffers) are 32-bit addresses in the areas, which lie low.
uint32_t areaAddr32(const void* p)
{
    return ovuAddr32(p);
}

HexPrint hx32(uint32_t v) { return HexPrint(v, 2); }
HexPrint hx64(uint64_t v) { return HexPrint(v, 3); }

}  // namespace

DiagnosticHandler J1ManagerDiagnosticsHandler(J1Tag::J1ManagerDiags, "J1Manager", 50);

J1Tag* J1Tag::GetInstance()
{
    // Built at the first call, so a static object in another source file may ask for it during its
    // own construction.
    static J1Tag instance;
    return &instance;
}

StatusCode J1Tag::Initialize(bool)
{
    mMaxSets = 8;
    mCapacityThreshold = 0x200000;
    mWaitPeriods = 5;
    // Until a load sets this again, numTagsAllocated reports 0 and AllocatePsramTag refuses.
    // AllocateTag does not look at it: it goes by pTagHeader alone.
    mLoaded = 0;
    mNumTags = mNumStreams = mUsedCapacity = mDup = 0;
    mNumUnsafeTags = 0;
    mAwaitingFlush = mSmallPackets = mNoTags = mForcedFlushes = mNumWrites = 0;
    for (uint32_t& r : mFlushReasons)
        r = 0;
    // Each semaphore is made only once, so a repeated Initialize keeps the ones that tasks may
    // already hold or wait on.
    if (mTagSpaceSem == nullptr)
        mTagSpaceSem = semCCreate(SEM_Q_FIFO, 0);
    if (mTagUsedSem == nullptr)
        mTagUsedSem = semCCreate(SEM_Q_FIFO, 0);
    if (mWorkerSem == nullptr)
        mWorkerSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    pBitmapBlockUpdatesMonitor = BitmapBlockUpdatesMonitor::GetInstance();
    // Whatever the drives hold now counts as written: the first drain flushes.
    mLastWrittenIn.store(mFlushGeneration.load());
    return startFlushThread();
}

// Clears only the 560 header bytes, which empties the bitmap, the list links, the counts and the
// pack id. The tag records behind the header keep their old bytes, unreachable once no link or bit
// names them. For the safe image the caller has to bring PSRAM into line itself, as nothing is
// mirrored here.
void J1Tag::resetTagCache(_wjtagheader* h, uint32_t maxTags)
{
    std::memset(static_cast<void*>(h), 0, kHeaderBytes);
    h->signature = _wjtagheader::SIGNATURE;
    h->version = _wjtagheader::VERSION;
    h->mappedAt = areaAddr32(h);
    h->maxTags = maxTags;
}

uint32_t J1Tag::numTagsAllocated()
{
    if (!mLoaded)
        return 0;
    taskRtpLock();
    const uint32_t n = pTagHeader->numAllocated;
    taskRtpUnlock();
    return n;
}

// ---- addresses ----

WJTAG* J1Tag::slotAddress(_wjtagheader* h, uint32_t slot) const
{
    // Slot 0 starts right behind the 560-byte header and slots lie 68 bytes apart, so slot 2
    // starts at byte 560 + 136 = 696. No range check is made: slot must be below the area's number
    // of tags.
    return reinterpret_cast<WJTAG*>(reinterpret_cast<uint8_t*>(h) + kHeaderBytes + kTagBytes * slot);
}

namespace {

// The slot of area h (of `slots`) that t starts; `slots` when it starts none.
uint32_t slotIn(const _wjtagheader* h, const WJTAG* t, uint32_t slots)
{
    if (h == nullptr || t == nullptr)
        return slots;
    const auto* base = reinterpret_cast<const uint8_t*>(h) + kHeaderBytes;
    const auto* p = reinterpret_cast<const uint8_t*>(t);
    if (p < base)
        return slots;
    // p is not below base here, so the unsigned offset cannot wrap. An offset of 136 gives slot 2;
    // 138 leaves a remainder of 2 and is refused, as a pointer into the middle of a tag must not
    // pass for a slot.
    const uint64_t off = uint64_t(p - base);
    if (off % kTagBytes != 0 || off / kTagBytes >= slots)
        return slots;
    return uint32_t(off / kTagBytes);
}

}  // namespace

uint32_t J1Tag::tagSlot(const WJTAG* t) const
{
    return slotIn(pTagHeader, t, MAX_TAGS);
}

uint32_t J1Tag::safeSlotOf(uint32_t psramAddress) const
{
    if (psramAddress == 0 || pPsramTagHeader == nullptr)
        return MAX_SAFE_TAGS;
    // The links come from battery-backed memory: only a slot of the area is
    // followed, never an address the link happens to hold.
    const uint32_t base = areaAddr32(pPsramTagHeader);
    // Both tests come before the subtraction below, which is unsigned and would wrap for an
    // address in front of the first slot. With the area at 0x10000, the link 0x102B8 is 696 bytes
    // in, less the 560 of the header 136, hence slot 2.
    if (psramAddress < base || psramAddress - base < kHeaderBytes)
        return MAX_SAFE_TAGS;
    const uint32_t off = psramAddress - base - kHeaderBytes;
    if (off % kTagBytes != 0 || off / kTagBytes >= MAX_SAFE_TAGS)
        return MAX_SAFE_TAGS;
    return off / kTagBytes;
}

// Follows a stored link without leaving the DRAM image: the PSRAM address is turned into a slot
// number, and the slot into the image's address. List walks therefore read DRAM although the links
// name PSRAM.
WJTAG* J1Tag::imageFromPsram(uint32_t psramAddress) const
{
    const uint32_t slot = safeSlotOf(psramAddress);
    return slot < MAX_SAFE_TAGS && pSafeTagHeader != nullptr ? slotAddress(pSafeTagHeader, slot) : nullptr;
}

// The inverse of imageFromPsram, by equal offsets in both areas. Only null is checked, so imageTag
// must point into the image; any other pointer would give an address outside the PSRAM area.
uint32_t J1Tag::psramFromImage(const WJTAG* imageTag) const
{
    if (imageTag == nullptr)
        return 0;
    const auto off = reinterpret_cast<const uint8_t*>(imageTag) - reinterpret_cast<const uint8_t*>(pSafeTagHeader);
    return areaAddr32(reinterpret_cast<const uint8_t*>(pPsramTagHeader) + off);
}

WJTAG* J1Tag::psramTwin(const WJTAG* imageTag) const
{
    return ovuPtr32As<WJTAG>(psramFromImage(imageTag));
}

// The image must hold the new value before this is called, since the bytes are copied from there.
// imageField has to lie inside the image, because its offset from the image's start selects the
// place in PSRAM.
void J1Tag::mirrorToPsram(const void* imageField, size_t bytes)
{
    const auto off = static_cast<const uint8_t*>(imageField) - reinterpret_cast<const uint8_t*>(pSafeTagHeader);
    ovuNvramStore(reinterpret_cast<uint8_t*>(pPsramTagHeader) + off, imageField, bytes);
}

// The pointer comes from the array beside the area, not from the tag's own 32-bit field, which
// cannot hold every address. A null tag or one outside the normal area, such as a safe tag, gives
// null.
ClientRequest* J1Tag::requestOf(const WJTAG* t) const
{
    const uint32_t s = tagSlot(t);
    return s < MAX_TAGS ? mTagRequest[s] : nullptr;
}

IOTracker* J1Tag::iotOf(const WJTAG* t) const
{
    const uint32_t s = tagSlot(t);
    return s < MAX_TAGS ? mTagIot[s] : nullptr;
}

// ---- allocation ----

namespace {

// The first clear bit of words [0, words), set; false when all are set.
bool claimSlot(_wjtagheader* h, uint32_t words, uint32_t& slot)
{
    // The caller holds lTagMutex; otherwise two tasks could find the same clear bit. Example: with
    // word 0 full and word 1 at 0x7, the search stops at bit 3, word 1 becomes 0xF and the slot is
    // 32 + 3 = 35.
    for (uint32_t w = 0; w < words; ++w) {
        const uint32_t bits = h->allocBitmap[w];
        if (bits == 0xFFFFFFFFu)
            continue;
        uint32_t b = 0;
        // Ends before bit 32, because a word with all bits set was skipped above.
        while (bits & (1u << b))
            ++b;
        h->allocBitmap[w] = bits | (1u << b);
        slot = 32 * w + b;
        return true;
    }
    return false;
}

}  // namespace

WJTAG* J1Tag::AllocateTag()
{
    ++mNumWrites;
    if (pTagHeader == nullptr) {
        tracef(J1TraceVRBHFlow, "<<AllocateTag (Not allocated)\n");
        return nullptr;
    }
    uint32_t slot = 0;
    // Leaves the loop with lTagMutex held, so that the claimed bit and the count below change
    // together. A wake-up only says that a slot was freed; another task may have taken it since,
    // so the bitmap is searched afresh each time.
    for (;;) {
        lTagMutex.LockExclusive();
        if (claimSlot(pTagHeader, MAX_TAGS / 32, slot))
            break;
        // Must be released before the wait: FreeTag needs this mutex to clear a bit, and with it
        // held here no slot could ever come free.
        lTagMutex.LockRelease();
        semTake(mTagSpaceSem, WAIT_FOREVER);
    }
    // lTagMutex already keeps other allocations and frees out. The task lock is added for
    // numTagsAllocated, which reads the count without taking the mutex.
    taskRtpLock();
    pTagHeader->numAllocated = pTagHeader->numAllocated + 1;
    taskRtpUnlock();
    if (pTagHeader->numAllocated > pTagHeader->highWatermark)
        pTagHeader->highWatermark = pTagHeader->numAllocated;
    lTagMutex.LockRelease();
    tracef(J1TraceVRBMFlow, "AllocateTag slot %u\n", slot);
    // The slot is not cleared, so its fields still hold whatever was there before; the caller has
    // to fill in each one that is read later.
    return slotAddress(pTagHeader, slot);
}

WJTAG* J1Tag::AllocatePsramTag()
{
    // Counted before any test, so the statistic covers refused requests too. mNoTags goes up only
    // for a kept or a full area, not when nothing is loaded.
    ++mSmallPackets;
    if (!mLoaded || pSafeTagHeader == nullptr)
        return nullptr;
    // A kept area's free slots are free only by its own bitmap: its tags and
    // buffers wait for a later load, so small writes go without safe copy.
    if (mSafeAreaKept.load()) {
        ++mNoTags;
        tracef(J1TraceVRBHFlow, "<<AllocateSafeTag (safe area kept)\n");
        return nullptr;
    }
    lTagMutex.LockExclusive();
    uint32_t slot = 0;
    if (claimSlot(pSafeTagHeader, MAX_SAFE_TAGS / 32, slot)) {
        // Only the word that holds the claimed bit is copied: slot 70 lies in word 2, so 4 bytes
        // go to PSRAM instead of the whole bitmap.
        mirrorToPsram(&pSafeTagHeader->allocBitmap[slot / 32], 4);
        pSafeTagHeader->numAllocated = pSafeTagHeader->numAllocated + 1;
        if (pSafeTagHeader->numAllocated > pSafeTagHeader->highWatermark) {
            pSafeTagHeader->highWatermark = pSafeTagHeader->numAllocated;
            mirrorToPsram(&pSafeTagHeader->highWatermark, 4);
        }
        mirrorToPsram(&pSafeTagHeader->numAllocated, 4);
        lTagMutex.LockRelease();
        tracef(J1TraceVRBMFlow, "AllocatePsramTag slot %u\n", slot);
        return slotAddress(pSafeTagHeader, slot);
    }
    lTagMutex.LockRelease();
    // The caller is the top-end thread, which must not wait for the drives:
    // the flush thread frees the awaiting tags for the writes after this one.
    if (mAwaitingFlush.load() != 0)
        AskForFlush();
    ++mNoTags;
    tracef(J1TraceVRBHFlow, "<<AllocateSafeTag (Not allocated)\n");
    return nullptr;
}

// ---- freeing ----

void J1Tag::FreeTag(WJTAG* t)
{
    const uint32_t slot = tagSlot(t);
    if (slot >= MAX_TAGS) {
        tracef(J1TraceVRBLFlow, "FreeTag 0x%08x: Range check failed\n", lowAddr32(t));
        return;
    }
    bool wake = false;
    {
        LockObject::ExclusiveLockInstance g(&lTagMutex);
        const uint32_t bit = 1u << (slot % 32);
        // A second free of the same slot ends here, before the count drops. Without this test
        // numAllocated would fall below the number of set bits, and at zero it would wrap.
        if ((pTagHeader->allocBitmap[slot / 32] & bit) == 0) {
            tracef(J1TraceErrorFlow, "%s:%u FreeTag: slot %u not allocated\n", __FILE__, __LINE__, slot);
            return;
        }
        pTagHeader->allocBitmap[slot / 32] = pTagHeader->allocBitmap[slot / 32] & ~bit;
        wake = pTagHeader->numAllocated == MAX_TAGS;
        taskRtpLock();
        pTagHeader->numAllocated = pTagHeader->numAllocated - 1;
        taskRtpUnlock();
        // Cleared while the mutex is still held: once it is released the slot can be claimed
        // again, and a late clear would wipe the pointers of the new owner.
        mTagRequest[slot] = nullptr;
        mTagIot[slot] = nullptr;
        // Lets a waiter tell its write from a later one in the same slot. If slot 5 had 7 frees
        // when a drain began, a count of 8 means that write is done, even if the slot's bit is set
        // again by then.
        mTagFrees[slot].fetch_add(1);
    }
    if (wake)
        semGive(mTagSpaceSem);
}

void J1Tag::FreePsramTag(WJTAG* t)
{
    const auto off = reinterpret_cast<uint8_t*>(t) - reinterpret_cast<uint8_t*>(pSafeTagHeader);
    // The bitmap words in use are 0 to 7 for 256 safe tags. Slot 255 gives 255 / 32 = 7 and
    // passes; slot 256 would give 8 and is refused.
    if (off < kHeaderBytes || (off - kHeaderBytes) % kTagBytes != 0 ||
        (off - kHeaderBytes) / kTagBytes / 32 > 7) {
        coutTrace << "FST: out of bitmap range" << std::endl;
        return;
    }
    const uint32_t slot = uint32_t((off - kHeaderBytes) / kTagBytes);
    LockObject::ExclusiveLockInstance g(&lTagMutex);
    const uint32_t bit = 1u << (slot % 32);
    if ((pSafeTagHeader->allocBitmap[slot / 32] & bit) == 0) {
        tracef(J1TraceErrorFlow, "%s:%u FreePsramTag: slot %u not allocated\n", __FILE__, __LINE__, slot);
        return;
    }
    pSafeTagHeader->allocBitmap[slot / 32] = pSafeTagHeader->allocBitmap[slot / 32] & ~bit;
    pSafeTagHeader->numAllocated = pSafeTagHeader->numAllocated - 1;
    mirrorToPsram(&pSafeTagHeader->allocBitmap[slot / 32], 4);
    mirrorToPsram(&pSafeTagHeader->numAllocated, 4);
}

void J1Tag::ReleaseTag(WJTAG* t)
{
    // Has to be fetched before FreeTag, which clears the slot's request pointer.
    ClientRequest* request = requestOf(t);
    if (request != nullptr)
        TopEnd::GetInstance()->ReleaseRequest(*request);
    if (t->safeTag != 0) {
        WJTAG* twin = ovuPtr32As<WJTAG>(t->safeTag);
        // Works for callers with and without the list lock. It is taken here only if this task
        // does not own it, and given back only in that case, so a caller's lock is still held on
        // return.
        const bool held = lTagListMutex.OwnsLock();
        if (!held)
            lTagListMutex.LockExclusive();
        // Read after the write was done: a flush that started before this
        // may not have seen the data at the drives.
        const uint32_t slot = imageSlotOf(twin);
        if (slot < MAX_SAFE_TAGS)
            mReleasedIn[slot] = mFlushGeneration.load();
        twin->flags = twin->flags | WJTAG::AWAITING_FLUSH;
        mirrorToPsram(&twin->flags, 2);
        // The threshold is 256 / 4 = 64, so the release that brings the count to 64 asks for a
        // flush, and so does each later one while the count stays that high. The count is changed
        // under the list lock, but a lock taken here is dropped before asking.
        const bool ask = ++mAwaitingFlush >= FLUSH_AHEAD_TAGS;
        if (!held)
            lTagListMutex.LockRelease();
        // Ahead of need: the rest of the area lasts while the flush runs.
        if (ask)
            AskForFlush();
    }
    // Comes last, because the slot may be claimed and refilled by another write as soon as it is
    // free, and t->safeTag is read above.
    FreeTag(t);
}

J1Tag::FlushStart J1Tag::StartFlush()
{
    // The epoch is read before the generation moves on. If a load slips in between, the stale
    // epoch no longer matches in FreeFlushedTags and nothing is freed; read afterwards, it would
    // pass for the new load's.
    const uint32_t epoch = mLoadEpoch.load();
    return {mFlushGeneration.fetch_add(1) + 1, epoch};
}

uint32_t J1Tag::imageSlotOf(const WJTAG* imageTag) const
{
    return slotIn(pSafeTagHeader, imageTag, MAX_SAFE_TAGS);
}

void J1Tag::FreeFlushedTags(FlushStart started)
{
    // Held for the whole walk, so no release can mark or stamp a tag meanwhile. FreePsramTag takes
    // lTagMutex inside it, which keeps the lock order.
    LockObject::ExclusiveLockInstance list(&lTagListMutex);
    // A kept area's tags marked before the power went stay for their replay;
    // an area loaded since the flush began holds tags it never flushed.
    if (!mLoaded || mSafeAreaKept.load() || mLoadEpoch.load() != started.loadEpoch)
        return;
    // Example: a twin released in generation 1 is stamped 1, and the flush then starts as 2; 1 - 2
    // is negative, so the tag is freed. One released during that flush is stamped 2, the
    // difference is 0 and it waits. The signed difference keeps this right when the counter wraps
    // past its 32 bits.
    const uint32_t startedAt = started.generation;
    WJTAG* t = imageFromPsram(pSafeTagHeader->oldestTag);
    // Bounds the walk to 256 steps, as many as the area has slots, so links that form a loop
    // cannot hold the list lock for ever.
    uint32_t guard = 0;
    while (t != nullptr && guard++ < MAX_SAFE_TAGS) {
        // Read before t is unhooked and freed, after which its links may no longer lead on.
        WJTAG* next = imageFromPsram(t->next);
        const uint32_t slot = imageSlotOf(t);
        // Released while the flush was at the drives: its data may have
        // reached a drive after that drive flushed.
        const bool releasedBefore = slot < MAX_SAFE_TAGS && int32_t(mReleasedIn[slot] - startedAt) < 0;
        if ((t->flags & WJTAG::AWAITING_FLUSH) && releasedBefore) {
            // The counter is unsigned: taken below zero it would become 4294967295, and every
            // later release would ask for a flush.
            if (mAwaitingFlush > 0)
                --mAwaitingFlush;
            // The buffer goes first, as its address is read from the tag. The unhooking must
            // precede FreePsramTag: AllocatePsramTag does not take the list lock and could
            // otherwise hand out a slot that is still linked.
            WriteJournal::GetInstance()->FreeSafeMemBuffer(ovuPtr32(t->buffer));
            UnhookTagPSRAM(t);
            FreePsramTag(t);
        }
        t = next;
    }
}

// ---- the report ----

namespace {

void dumpTagFields(std::ostream& out, J1Tag& j1, WJTAG* t)
{
    // Takes the pointer-width request, so the id is right for requests above the 32-bit range as
    // well. A tag without a request is printed with iot 0.
    ClientRequest* r = j1.requestOf(t);
    const IOTracker* iot = r != nullptr ? &r->tracker : nullptr;
    out << ") LUN = " << uint32_t(t->lun) << " LBA = " << hx64(uint64_t(t->lba)) << " length = "
        << uint32_t(t->length) << " iot = " << hx64(iot != nullptr ? iot->getID() : uint64_t(0))
        << " buffer = " << hx32(uint32_t(t->buffer));
}

}  // namespace

void J1Tag::Dump(std::ostream& out, bool verbose)
{
    out << "J1 MANAGER'S STATE" << std::endl;
    out << "Current I/O Mode: "
        << (TopEnd::GetInstance()->isOneAtATime() ? "Synchronous (one-at-a-time)" : "Asynchronous (coalesced)")
        << std::endl;
    out << "Allocated tags = " << (mLoaded ? uint32_t(pTagHeader->numAllocated) : 0u)
        << " Max tags = " << (pTagHeader != nullptr ? uint32_t(pTagHeader->maxTags) : 0u)
        << " High watermark = " << (pTagHeader != nullptr ? uint32_t(pTagHeader->highWatermark) : 0u)
        << std::endl;
    out << "mNumTags = " << mNumTags << " mNumStreams = " << mNumStreams << " mUsedCapacity = " << mUsedCapacity
        << " mDup = " << mDup << std::endl;
    if (SystemState::GetInstance()->packLoaded.load() && mLoaded) {
        syscall(0x1A46, 0, 0, 0, 0, 0, 0);
        // Keeps the links still while both lists are printed. Tasks that need this lock wait until
        // the output is done, so a slow stream holds them up.
        LockObject::ExclusiveLockInstance list(&lTagListMutex);
        if (verbose && pTagHeader->oldestTag != 0) {
            out << std::endl << "Tag List (oldest first)" << std::endl;
            bool processing = pTagHeader->tagNextProcess != 0;
            uint32_t number = 1;
            for (uint32_t a = pTagHeader->oldestTag; a != 0;) {
                WJTAG* h = normalTag(a);
                if (a == pTagHeader->tagNextProcess)
                    processing = false;
                // number runs on over all streams, while the figure after # is the place within
                // one. A stream of two tags followed by another prints 1(#0, 2(#1 and then 3(#0.
                out << (processing ? "In Processing Tag# " : "Unprocessed   Tag# ") << number++ << "(#" << 0;
                dumpTagFields(out, *this, h);
                if (h->streamLength != 0)
                    out << " Stream length = " << uint32_t(h->streamLength) << " (tags = "
                        << uint32_t(h->streamTags) << ")";
                if (h->flags & WJTAG::DUP)
                    out << " DUP";
                out << std::endl;
                uint32_t position = 1;
                // position also limits the walk, so a chain that loops back on itself ends after
                // MAX_TAGS lines.
                for (uint32_t c = h->chainNext; c != 0 && position <= MAX_TAGS; c = normalTag(c)->chainNext) {
                    WJTAG* t = normalTag(c);
                    out << std::string(19, ' ') << number++ << "(#" << position++;
                    dumpTagFields(out, *this, t);
                    if (t->flags & WJTAG::DUP)
                        out << " DUP";
                    out << std::endl;
                }
                if (h->next == a) {
                    out << "Detected loop in the tag list. Stopping output" << std::endl;
                    break;
                }
                a = h->next;
            }
        }
        out << "PSRAM tags allocated " << uint32_t(pSafeTagHeader->numAllocated) << " max allocated "
            << uint32_t(pSafeTagHeader->highWatermark) << " max possible " << uint32_t(pSafeTagHeader->maxTags)
            << std::endl;
        out << "Num writes = " << mNumWrites << " small packets = " << mSmallPackets << " no tags = " << mNoTags
            << std::endl;
        out << "forced flushes = " << mForcedFlushes << " awaiting flush = " << mAwaitingFlush << std::endl;
        out << std::endl;
        uint32_t number = 1;
        for (uint32_t a = pSafeTagHeader->oldestTag; a != 0;) {
            WJTAG* t = imageFromPsram(a);
            out << number++ << ": LUN = " << uint32_t(t->lun) << " LBA = " << hx64(uint64_t(t->lba))
                << " length = " << uint32_t(t->length) << " buffer = " << hx32(uint32_t(t->buffer));
            if (t->flags & WJTAG::AWAITING_FLUSH)
                out << " AWAITING FLUSH";
            out << std::endl;
            if (t->next == a) {
                out << "Detected loop in the tag list. Stopping output" << std::endl;
                break;
            }
            a = t->next;
        }
    }
    out << std::endl
        << "Disk flush reasons: J1Empty : " << mFlushReasons[J1Empty] << " LxRequest " << mFlushReasons[LxRequest]
        << " Standby " << mFlushReasons[Standby] << " SyncCache " << mFlushReasons[SyncCache] << " LunDelete "
        << mFlushReasons[LunDelete] << std::endl;
    // The pool's own report is added only when the journal has one; it is outside the loaded test,
    // so it appears without a pack too.
    if (WJMemoryPool* pool = WriteJournal::GetInstance()->GetMemoryPool())
        out << *pool;
}

void J1Tag::J1ManagerDiags(std::ostream& out)
{
    out << "These are the diags for the J1Manager" << std::endl;
    GetInstance()->Dump(out, true);
}

void WJTAG::Dump(std::ostream& out, bool withIot)
{
    J1Tag& j1 = *J1Tag::GetInstance();
    uint32_t guard = 0;
    // Follows chainNext, so it prints the rest of one stream from this tag on and not the streams
    // after it. guard ends a chain that loops over several tags; the test further down catches a
    // tag that links to itself.
    for (WJTAG* t = this; t != nullptr && guard++ <= J1Tag::MAX_TAGS;) {
        out << "TAG: " << hx32(ovuAddr32(t)) << " LUN = " << uint32_t(t->lun)
            << " LBA = " << hx64(uint64_t(t->lba)) << " length = " << uint32_t(t->length);
        if (withIot) {
            // Null for a tag outside the normal area, which is then printed with iot 0.
            IOTracker* iot = j1.iotOf(t);
            out << " iot = " << hx64(iot != nullptr ? iot->getID() : uint64_t(0));
        }
        out << std::endl;
        if (t->chainNext == ovuAddr32(t)) {
            out << "Detected loop in the tag list. Stopping output" << std::endl;
            break;
        }
        t = j1.normalTag(t->chainNext);
    }
}
