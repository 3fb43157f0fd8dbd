// The pack load of the J1 and the write journal: mapping the tag areas, and
// the replay of the safe tags a power cut or a restart left in PSRAM, in two
// phases. Only safe tags survive a load; the normal area is emptied at every
// one.
//
// Nothing read from battery-backed memory is trusted before it is bounded:
// a link must be an unseen slot of the safe area, a tag at most 8 sectors
// long and its buffer one of the 256 safe buffers. A copy out of PSRAM that
// never reads back alike is given up after MAX_COPY_FAILURES compares.

#include <cstring>
#include <ostream>
#include <sstream>

#include "buffers/DataStore.h"
#include "cat/CATManager.h"
#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/WriteBufferAllocator.h"
#include "host/WriteJournal.h"
#include "include/AssertReport.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "platform/nvram.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

// Maps the J1 tag areas at pack load and replays the safe tags found in PSRAM. J1Tag::LoadDiskPack
// must succeed first: it copies the safe area into a DRAM image and sets mLoaded, without which
// WriteJournal::LoadDiskPack refuses to run. That first phase writes the tags' data to disk when
// the pack id matches and the disks are writable; LoadDiskPack2 then walks the same list for the
// block bitmap check, and only afterwards empties the safe area. mSafeAreaKept carries the
// decision to leave the area alone from the first phase to the second.
extern Trace J1TraceVRBHFlow;
extern Trace J1TraceVRBLFlow;
extern Trace J1TraceErrorFlow;

namespace {

constexpr uint32_t kHeaderBytes = sizeof(_wjtagheader);
constexpr uint32_t kSectorsPerSafeBuffer = J1Tag::SAFE_BUFFER_BYTES / 512;

unsigned long long hexOf(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

void postEvent(const std::string& text)
{
    // Without an event log the text is dropped, so callers need not check for one.
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

// The id as the headers keep it: both words, little-endian, word 0 first.
void packIdBytes(const DiskPackId& id, uint8_t out[8])
{
    // Going through LE32 fixes the byte order whatever the CPU's is: a word 0 of 0x01020304 is
    // stored as 04 03 02 01.
    const LE32 w0 = id.word[0];
    const LE32 w1 = id.word[1];
    std::memcpy(out, &w0, 4);
    std::memcpy(out + 4, &w1, 4);
}

// The inverse of packIdBytes. The bytes are copied rather than cast, so the header field needs no
// alignment.
DiskPackId packIdOf(const uint8_t bytes[8])
{
    LE32 w0, w1;
    std::memcpy(&w0, bytes, 4);
    std::memcpy(&w1, bytes + 4, 4);
    return DiskPackId(w0, w1);
}

DiskPackId currentPackId()
{
    IOTracker iot(IOTracker::READ_ONLY);
    return DiskPackManager::GetInstance()->getDiskPackId(iot);
}

}  // namespace

// ---- the tag areas ----

bool J1Tag::copyPsramToDram(uint8_t* src, uint8_t* dst, uint32_t len)
{
    tracef(J1TraceVRBLFlow, "J1Tag::copyPsramToDram: copying from 0x%llx to 0x%llx\n", hexOf(src), hexOf(dst));
    // Counts compares that failed, not copies: a copy that agrees at the third try has 2 failures
    // and still returns true, but posts an event.
    uint32_t failures = 0;
    for (;;) {
        // The whole length is loaded again after a mismatch, because memcmp tells only that some
        // byte differs, not which side was misread.
        ovuNvramLoad(dst, src, len);
        if (std::memcmp(dst, src, len) == 0)
            break;
        tracef(J1TraceErrorFlow, "J1Tag::copyPsramToDram: Verify failure - restarting copy\n");
        // Memory whose reads never agree is not read for ever: the caller
        // goes on without what it holds.
        if (++failures == MAX_COPY_FAILURES) {
            tracef(J1TraceErrorFlow, "%s:%u J1Tag::copyPsramToDram: giving up after %u verify failures\n",
                   __FILE__, __LINE__, failures);
            std::ostringstream text;
            text << "J1Tag::copyPsramToDram: There were " << failures << " verify failures during PSRAM copy";
            postEvent(text.str());
            return false;
        }
    }
    if (failures == 0) {
        tracef(J1TraceVRBLFlow, "J1Tag::copyPsramToDram: completed with no errors\n");
    } else {
        std::ostringstream text;
        text << "J1Tag::copyPsramToDram: There were " << failures << " verify failures during PSRAM copy";
        postEvent(text.str());
    }
    return true;
}

// Empties the DRAM image first and then stores only its header to PSRAM. That is enough, since the
// list can be reached only through the header. Callers hold lTagListMutex.
void J1Tag::resetSafeArea()
{
    resetTagCache(pSafeTagHeader, MAX_SAFE_TAGS);
    // The image names PSRAM in its links, so it is mapped where PSRAM is.
    pSafeTagHeader->mappedAt = ovuAddr32(pPsramTagHeader);
    ovuNvramStore(pPsramTagHeader, pSafeTagHeader, kHeaderBytes);
}

// Changes the image and its PSRAM copy together, so the next load compares the pack against the id
// set here.
void J1Tag::setSafeAreaPackId(const uint8_t id[8])
{
    std::memcpy(pSafeTagHeader->diskPackId, id, 8);
    mirrorToPsram(pSafeTagHeader->diskPackId, 8);
}

// Maps both tag areas and leaves mLoaded at 1 only if every step succeeded. A failure after the
// lock is taken returns with mLoaded at 0, which also stops both phases of the write journal.
StatusCode J1Tag::LoadDiskPack()
{
    if (mTagSpaceSem == nullptr)
        Initialize(false);
    nvram* nv = nvram::GetInstance();
    auto* psram = reinterpret_cast<_wjtagheader*>(nv->GetBuffer(NVRAM_ID_J1_HEADER_SAFE));
    // The size is checked as well as the address, because the copy below reads SAFE_AREA_BYTES
    // whatever the buffer holds.
    if (psram == nullptr || nv->GetBufferSize(NVRAM_ID_J1_HEADER_SAFE) < SAFE_AREA_BYTES) {
        tracef(J1TraceErrorFlow, "%s:%u J1 failed to get safe tag PSRAM buffer address\n", __FILE__, __LINE__);
        return StatusCode::InitFailed;
    }
    // The image is allocated at the first load and used again by later ones.
    if (pSafeTagHeader == nullptr) {
        pSafeTagHeader = static_cast<_wjtagheader*>(ovuMemalign(32, SAFE_AREA_BYTES));
        if (pSafeTagHeader == nullptr)
            return StatusCode::InitFailed;
    }
    LockObject::ExclusiveLockInstance list(&lTagListMutex);
    // No tag is taken while the areas are mapped again.
    mLoaded = 0;
    // WaitForJ1Empty compares this count under the same lock, so a drain in progress stops waiting
    // for tags that the load drops without freeing them one by one.
    ++mLoadEpoch;
    mSafeAreaKept.store(false);
    pPsramTagHeader = psram;
    // An area that can't be read reliably fails the load instead of being reset, so nothing is
    // written over it in PSRAM.
    if (!copyPsramToDram(reinterpret_cast<uint8_t*>(psram), reinterpret_cast<uint8_t*>(pSafeTagHeader),
                         SAFE_AREA_BYTES)) {
        tracef(J1TraceErrorFlow, "%s:%u J1 safe tag area does not read back alike\n", __FILE__, __LINE__);
        pPsramTagHeader = nullptr;
        return StatusCode::InitFailed;
    }
    // The signature is tested before any other field, since without it mappedAt, the counts and
    // the links mean nothing.
    if (pSafeTagHeader->signature != _wjtagheader::SIGNATURE) {
        coutTrace << "No valid WJTAG signature found - Reseting pSafeTagHeader" << std::endl;
        resetSafeArea();
    } else if (pSafeTagHeader->mappedAt != ovuAddr32(psram)) {
        // Its links name addresses of another mapping; without tags there is
        // nothing to lose.
        if (pSafeTagHeader->numAllocated != 0)
            reportBinaryAssertion("J1Tag", __LINE__, "LoadDiskPack", "pSafeTagHeader->mappedAt",
                                  uint32_t(pSafeTagHeader->mappedAt), OVU_ASSERT_RELATION, "==",
                                  "pPsramTagHeader", ovuAddr32(psram));
        resetSafeArea();
    }

    auto* normal = reinterpret_cast<_wjtagheader*>(nv->GetBuffer(NVRAM_ID_J1_HEADER_NORMAL));
    if (normal == nullptr || nv->GetBufferSize(NVRAM_ID_J1_HEADER_NORMAL) < TAG_AREA_BYTES) {
        tracef(J1TraceErrorFlow, "%s:%u J1 failed to get NVRAM buffer address\n", __FILE__, __LINE__);
        return StatusCode::InitFailed;
    }
    // Unlike the safe area, the normal area is used in place and has no DRAM image.
    pTagHeader = normal;
    if (pTagHeader->signature != _wjtagheader::SIGNATURE) {
        tracef(J1TraceVRBLFlow, "Reseting pTagHeader\n");
        resetTagCache(pTagHeader, MAX_TAGS);
    }
    // These tables hold pointers belonging to tags of the previous load, which must not be reached
    // through a slot that is used again.
    for (ClientRequest*& r : mTagRequest)
        r = nullptr;
    for (IOTracker*& i : mTagIot)
        i = nullptr;
    // The counts go to zero here although a normal area with a good signature still holds its old
    // tags; WriteJournal::LoadDiskPack empties it on both of its branches.
    mNumTags = mNumStreams = mUsedCapacity = mNumUnsafeTags = 0;
    mAwaitingFlush = 0;
    ++mLoadEpoch;
    tracef(J1TraceVRBLFlow, "%s:%u tag header 0x%08x safe image 0x%08x PSRAM 0x%08x\n", __FILE__, __LINE__,
           ovuAddr32(pTagHeader), ovuAddr32(pSafeTagHeader), ovuAddr32(pPsramTagHeader));
    // Set last, when both headers, the tables and the counts agree with each other.
    mLoaded = 1;
    return StatusCode::Success;
}

// Collects the tags of the safe list in list order, starting at oldestTag, and returns how many it
// could follow. A broken link sets overrun but doesn't discard the tags found before it.
uint32_t J1Tag::safeListTags(_wjtagheader* image, WJTAG** tags, uint32_t limit, bool& overrun) const
{
    overrun = false;
    // The limit comes from a count read out of PSRAM, so it is cut to the size of seen before it
    // bounds anything.
    if (limit > MAX_SAFE_TAGS)
        limit = MAX_SAFE_TAGS;
    bool seen[MAX_SAFE_TAGS] = {};
    uint32_t n = 0;
    for (uint32_t link = image->oldestTag; link != 0;) {
        // Once limit tags are collected, a further link is given the invalid slot number on
        // purpose. With a limit of 3 and a list of 4, three tags are returned and overrun is set.
        const uint32_t slot = n < limit ? safeSlotOf(link) : MAX_SAFE_TAGS;
        // Past the count, off the area or round again: the rest of the list
        // is not to be believed.
        if (slot >= MAX_SAFE_TAGS || seen[slot]) {
            overrun = true;
            break;
        }
        seen[slot] = true;
        // The link is turned into a slot number and then into an address within image, because the
        // links name PSRAM while the tags are read from the DRAM copy.
        WJTAG* t = slotAddress(image, slot);
        tags[n++] = t;
        link = t->next;
    }
    return n;
}

// Prepares the safe list for a replay pass and returns the number of tags that can be reached,
// which may be less than numAllocated. Both phases call it, each for its own walk.
uint32_t J1Tag::ReplayInitTags(_wjtagheader* image)
{
    WJTAG* tags[MAX_SAFE_TAGS];
    bool overrun = false;
    const uint32_t n = safeListTags(image, tags, image->numAllocated, overrun);
    for (uint32_t i = 0; i < n; ++i)
        semGive(mTagUsedSem);
    if (overrun)
        tracef(J1TraceErrorFlow, "%s:%u J1Replay: more tags than expected - exit loop\n", __FILE__, __LINE__);
    {
        LockObject::ExclusiveLockInstance list(&lTagListMutex);
        // Puts the processing position back at the start of the list.
        image->tagNextProcess = image->oldestTag;
    }
    tracef(J1TraceVRBLFlow, "J1Replay: %u tags found in J1\n", n);
    return n;
}

// ---- the write journal's two phases ----

uint32_t WriteJournal::replaySafeTags(uint32_t n, const char* what, StatusCode (*handle)(ClientRequest& request))
{
    // Hands each usable safe tag to the handler as one or more write requests, and returns the
    // number of tags handed over, not of requests. A tag that can't be used is skipped and the
    // rest go on.
    J1Tag* j1 = J1Tag::GetInstance();
    WJTAG* tags[NUM_SAFE_BUFFERS];
    bool overrun = false;
    // The list is walked again, so n is only an upper limit here. List order matters: where two
    // tags cover the same sector, the one later in the list is written last.
    n = j1->safeListTags(j1->pSafeTagHeader, tags, n, overrun);
    // One buffer serves all tags in turn, so a handler must be done with the data when it returns.
    auto* dram = static_cast<uint8_t*>(ovuMemalign(32, SAFE_BUFFER_BYTES));
    if (dram == nullptr) {
        tracef(WJTraceError, "%s:%u J1Replay: no buffer to replay into\n", __FILE__, __LINE__);
        return 0;
    }
    uint32_t handed = 0;
    for (uint32_t k = 0; k < n; ++k) {
        WJTAG* t = tags[k];
        // Its copy into PSRAM was never completed.
        if (t->marker != WJTAG::MARKER)
            continue;
        const uint32_t length = t->length;
        auto* buffer = static_cast<uint8_t*>(ovuPtr32(t->buffer));
        // Length and buffer come from PSRAM. The length must be bounded before the copy, since
        // dram holds one safe buffer, and before the shifts on the sector mask below.
        if (length == 0 || length > kSectorsPerSafeBuffer || !isSafeBuffer(buffer)) {
            tracef(WJTraceError, "%s:%u J1Replay: tag skipped, length %u buffer 0x%08x\n", __FILE__, __LINE__, length,
                   uint32_t(t->buffer));
            continue;
        }
        WJTraceVRBLInfo << what << ": " << uint32_t(t->lun) << " LBA: " << uint64_t(t->lba) << " Len: " << length
                        << std::endl;
        if (!j1->copyPsramToDram(buffer, dram, length * 512)) {
            tracef(WJTraceError, "%s:%u J1Replay: tag skipped, its data does not read back alike\n", __FILE__,
                   __LINE__);
            continue;
        }
        // The sectors a newer write put on disk are left as they are.
        const uint16_t stale = t->sectorMask;
        // Splits the tag into runs of sectors that are not stale. With length 8 and mask 0x0C,
        // sectors 2 and 3 are skipped: the first request covers LBA + 0 for 2 sectors, the second
        // LBA + 4 for 4 sectors with data from byte 2048 of dram. A tag whose sectors are all
        // stale makes no request but still counts as handed.
        for (uint32_t first = 0; first < length;) {
            if (stale & (1u << first)) {
                ++first;
                continue;
            }
            uint32_t end = first;
            while (end < length && !(stale & (1u << end)))
                ++end;
            ClientRequest r;
            r.lba = uint64_t(t->lba) + first;
            r.lun = t->lun;
            r.length = end - first;
            r.flags = ClientRequest::FLAG_WRITE;
            r.writeData = new DataStore(dram + size_t(first) * 512, (end - first) * 512);
            handle(r);
            // The reference is dropped here only if the handler left the pointer in the request.
            if (r.writeData != nullptr)
                r.writeData->DecRef();
            first = end;
        }
        ++handed;
    }
    ovuFree(dram);
    return handed;
}

// First phase. It sets up the journal's buffers, then decides by pack id and read-only state
// whether the safe tags are replayed, dropped or kept. The normal area is emptied whichever way
// that goes.
StatusCode WriteJournal::LoadDiskPack()
{
    tracef(WJTraceVRBHJournal, ">>WriteJournal::LoadDiskPack\n");
    nvram* nv = nvram::GetInstance();
    uint8_t* primary = nv->GetBuffer(NVRAM_ID_WJ_PRIMARY);
    if (primary == nullptr || nv->GetBufferSize(NVRAM_ID_WJ_PRIMARY) < PRIMARY_BUFFER_BYTES) {
        WJTraceError << "WJ failed to get NVRAM buffer address" << std::endl;
        return StatusCode::InitFailed;
    }
    uint8_t* secondary = nv->GetBuffer(NVRAM_ID_WJ_SECONDARY);
    if (secondary == nullptr || nv->GetBufferSize(NVRAM_ID_WJ_SECONDARY) < SAFE_AREA_BYTES) {
        WJTraceError << "WJ failed to get secondary NVRAM buffer address" << std::endl;
        return StatusCode::InitFailed;
    }
    J1Tag* j1 = J1Tag::GetInstance();
    if (!j1->mLoaded) {
        WJTraceError << "WJ: the J1 tag areas are not mapped" << std::endl;
        return StatusCode::InitFailed;
    }
    {
        // Fills the stack with the addresses of all safe buffers and sets the index back to its
        // start. The lock keeps other users of the list from seeing it half filled.
        LockObject::ExclusiveLockInstance list(&j1->lTagListMutex);
        for (uint32_t i = 0; i < NUM_SAFE_BUFFERS; ++i)
            mSafeBufferStack[i] = secondary + size_t(i) * SAFE_BUFFER_BYTES;
        mSafeBufferIndex = 0;
    }
    pPrimaryBuffer = primary;
    mPrimaryBufferSize = PRIMARY_BUFFER_BYTES;
    // The pool has no blocks of its own: one pool serves every load, the
    // buffer is published again.
    if (pWJMemoryPool == nullptr)
        pWJMemoryPool = new WJMemoryPool(pPrimaryBuffer, mPrimaryBufferSize);
    else
        WriteBuffer::SetWPartitionStart(pPrimaryBuffer, mPrimaryBufferSize, 0);
    pHostLbaCacheTracker = SystemState::GetInstance()->pHostLbaCacheTracker;

    _wjtagheader* image = j1->pSafeTagHeader;
    const DiskPackId current = currentPackId();
    const DiskPackId journal = packIdOf(image->diskPackId);
    const bool readOnly = SystemState::GetInstance()->diskReadOnly;
    // Both conditions are needed: data of another pack would overwrite this one, and a read-only
    // pack can't take the writes.
    if (current == journal && !readOnly) {
        WJTraceVRBLInfo << "NVRAM J1Replay: DiskPackId " << current << " MATCHES journal at 0x" << std::hex
                        << ovuAddr32(j1->pPsramTagHeader) << std::dec << std::endl;
        mReplaying.store(1);
        const uint32_t n = j1->ReplayInitTags(image);
        if (n > 0) {
            std::ostringstream text;
            text << "J1: Replay J1 from PSRAM : " << n << " tags";
            postEvent(text.str());
        }
        replaySafeTags(n, "Replay Lun", [](ClientRequest& r) {
            // A write that fails is traced and the replay goes on with the next request, so one
            // bad range doesn't hold back the remaining tags.
            const StatusCode rc = CATManager::GetInstance()->LockAndWriteData(r);
            if (rc != StatusCode::Success)
                coutTrace << "J1 replay: IGNORING replay failed status " << rc << std::endl;
            return rc;
        });
        const uint64_t t0 = getTimebase();
        StatusCode flushed = StatusCode::Success;
        // The replayed data is flushed out of the drives' caches in this phase, ahead of
        // LoadDiskPack2, which empties the safe area. The safe area is not reset on this branch,
        // as the second phase needs the same tags.
        DiskManager::GetInstance()->FlushAllDrives(&flushed);
        HRManager::GetInstance()->j1FlushPerfAccumulator.AddSample(uint32_t((getTimebase() - t0) / timebase_us()));
        J1Tag::resetTagCache(j1->pTagHeader, J1Tag::MAX_TAGS);
        mReplaying.store(0);
        WJTraceVRBLInfo << "J1Replay: Write Journal replay complete" << std::endl;
    } else {
        if (current != journal)
            WJTraceVRBLInfo << "NVRAM J1Replay: DiskPackId MISMATCH, \tcurrent = " << current
                            << "\tjournal = " << journal << std::endl;
        J1Tag::resetTagCache(j1->pTagHeader, J1Tag::MAX_TAGS);
        if (!readOnly) {
            // Another pack's journal is never attributed to this one.
            LockObject::ExclusiveLockInstance list(&j1->lTagListMutex);
            // Reached only with a different pack id, since a matching one on writable disks was
            // replayed above.
            j1->resetSafeArea();
        } else if (current != journal || image->numAllocated != 0 || image->oldestTag != 0) {
            // Kept for a later load: none of its slots or buffers is taken meanwhile.
            j1->mSafeAreaKept.store(true);
            WJTraceVRBLInfo << "J1Replay: disks read-only, safe tags kept for a later load" << std::endl;
        }
    }
    // Both branches have reset the normal area by now, so the id goes into the fresh header.
    packIdBytes(current, j1->pTagHeader->diskPackId);
    tracef(WJTraceVRBHJournal, "<<WriteJournal::LoadDiskPack\n");
    return StatusCode::Success;
}

// Second phase. It replays the same tags into the bitmap monitor, empties the safe area and marks
// it with the current pack's id. If the areas were not mapped, only the write buffer is set up.
StatusCode WriteJournal::LoadDiskPack2()
{
    tracef(WJTraceVRBHJournal, ">>WriteJournal::LoadDiskPack2\n");
    J1Tag* j1 = J1Tag::GetInstance();
    if (j1->mLoaded && j1->pSafeTagHeader != nullptr) {
        _wjtagheader* image = j1->pSafeTagHeader;
        const DiskPackId current = currentPackId();
        const bool readOnly = SystemState::GetInstance()->diskReadOnly;
        // The kept flag is tested beside the read-only state because that state is read afresh
        // here. If the disks had become writable between the phases, this branch would reset an
        // area whose data the first phase never wrote.
        if (current == packIdOf(image->diskPackId) && !readOnly && !j1->mSafeAreaKept.load()) {
            WJTraceVRBLInfo << "NVRAM J1Replay (phase 2): DiskPackId " << current << " MATCHES journal at 0x"
                            << std::hex << ovuAddr32(j1->pPsramTagHeader) << std::dec << std::endl;
            mReplaying.store(1);
            const uint32_t n = j1->ReplayInitTags(image);
            // The handler writes no data; it passes each range that is not stale to
            // AllocBlockCheck, with the same splitting as in the first phase.
            replaySafeTags(n, "Replay Lun BBUM", [](ClientRequest& r) {
                BitmapBlockUpdatesMonitor::GetInstance()->AllocBlockCheck(r);
                return StatusCode(StatusCode::Success);
            });
            {
                LockObject::ExclusiveLockInstance list(&j1->lTagListMutex);
                // The tags are given up only after both passes. A restart before this point finds
                // them still in PSRAM and replays them again.
                j1->resetSafeArea();
            }
            mReplaying.store(0);
            WJTraceVRBLInfo << "J1Replay (phase2): Write Journal replay complete" << std::endl;
        }
        // A kept area keeps its own id, so it is replayed only onto its own pack.
        if (!j1->mSafeAreaKept.load()) {
            // Done after the reset, so the id never labels tags that belong to another pack.
            uint8_t id[8];
            packIdBytes(current, id);
            j1->setSafeAreaPackId(id);
        }
    }
    // Runs on every path, including the one where nothing was replayed.
    WriteBuffer::SetupBuffer();
    tracef(WJTraceVRBHJournal, "<<WriteJournal::LoadDiskPack2\n");
    return StatusCode::Success;
}
