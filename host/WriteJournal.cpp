/*
 * Takes a host write through the LBA cache into J1 tags, and drops the range from the cache once
 * the write threads report it written. ProcessHostWrite copies a small write into a PSRAM safe
 * buffer, adds the range to the cache and then files the tag; a refusal by the cache drops the
 * J1's reference and the safe tag again. The write data is reference counted, one reference for
 * the J1 and one for the cache. Threads share the safe-buffer stack under J1Tag's lTagListMutex.
 * WJMemoryPool wraps journal buffers as stores and returns them through the USB transport.
 */
#include "host/WriteJournal.h"

#include <algorithm>
#include <cstring>

#include "buffers/DataBlock.h"
#include "buffers/DataStore.h"
#include "cat/catlookuptable/LunDelete.h"
#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "host/HostTransport.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteBufferAllocator.h"
#include "include/AssertReport.h"
#include "platform/nvram.h"
#include "include/SystemState.h"
#include "util/LockObject.h"

Trace WJTraceVRBHJournal("j1", "vrbh", "journal", false);
Trace WJTraceVRBMJournal("j1", "vrbm", "journal", false);
Trace WJTraceVRBLJournal("j1", "vrbl", "journal", false);
Trace WJTraceVRBLInfo("j1", "vrbl", "info", true);
Trace WJTraceError("j1", "error", "flow", true);

extern Trace J1TraceVRBMWrite;

// ---- the journal buffer pool ----

WJMemoryPool::WJMemoryPool(uint8_t* journalBuffer, uint32_t size) : MemoryPool(0, 0)
{
    WriteBuffer::SetWPartitionStart(journalBuffer, size, 0);
}

WJMemoryPool::~WJMemoryPool() = default;

DataStore* WJMemoryPool::CreateStore(uint8_t* buffer, uint32_t length)
{
    DataStore* store = new DataStore(buffer, length, this);
    // Relaxed is enough: the count is a plain tally and orders no other data.
    mNumBlocksInUse.fetch_add(1, std::memory_order_relaxed);
    return store;
}

void WJMemoryPool::ReturnBlocks(DataStore&)
{
    WJTraceVRBHJournal << "WJMemoryPool::ReturnBlocks" << std::endl;
}

void WJMemoryPool::ReturnBlock(DataBlock& block)
{
    DataBlock::DataBlockValue* value = block.pValue;
    // pValue is cleared at the end, so a second return of the same block stops here and its buffer
    // is not handed back twice.
    if (value == nullptr)
        return;
    USBTransport::GetInstance()->freeWriteBuffer(value->pBlock, value->blockSize);
    value->mRefCount = 0;
    delete value;
    block.pValue = nullptr;
    mNumBlocksInUse.fetch_sub(1, std::memory_order_relaxed);
}

std::ostream& operator<<(std::ostream& out, WJMemoryPool& pool)
{
    out << "WRITE JOURNAL MEMORY POOL'S STATE" << std::endl
        << "---------------------------------" << std::endl
        << "Num blocks in use: " << pool.blocksInUse() << std::endl;
    return out;
}

// ---- the journal ----

WriteJournal* WriteJournal::GetInstance()
{
    static WriteJournal instance;
    return &instance;
}

StatusCode WriteJournal::Initialize()
{
    mReplaying.store(0);
    pDiskManager = DiskManager::GetInstance();
    return StatusCode::Success;
}

// ---- safe buffers ----

bool WriteJournal::isSafeBuffer(const void* p)
{
    const auto* base = nvram::GetInstance()->GetBuffer(NVRAM_ID_WJ_SECONDARY);
    const auto* b = static_cast<const uint8_t*>(p);
    // 0x100000 bytes hold 256 buffers of 4096, matching NUM_SAFE_BUFFERS. base + 8192 is the start
    // of the third buffer and passes; base + 8200 leaves a remainder of 8 and fails.
    return b != nullptr && base != nullptr && b >= base && b < base + SAFE_AREA_BYTES &&
           (b - base) % SAFE_BUFFER_BYTES == 0;
}

void* WriteJournal::TakeSafeMemBuffer()
{
    if (mSafeBufferIndex >= NUM_SAFE_BUFFERS)
        return nullptr;
    // Slots below the index are taken. With the index at 2, slot 2 is handed out and the index
    // becomes 3; at 256 nothing is left.
    return mSafeBufferStack[mSafeBufferIndex++];
}

void WriteJournal::FreeSafeMemBuffer(void* buffer)
{
    LockObject& list = J1Tag::GetInstance()->lTagListMutex;
    // Works with or without the list lock: DropSafeTag arrives holding it, and the lock is then
    // left as it was found.
    const bool held = list.OwnsLock();
    if (!held)
        list.LockExclusive();
    // A buffer that is not a taken safe buffer must not enter the stack: it
    // would be handed out twice, or a foreign one handed out.
    bool ok = mSafeBufferIndex > 0 && isSafeBuffer(buffer);
    // The slots from the index up hold the free buffers, so a match there means this one was
    // already given back.
    for (uint32_t i = mSafeBufferIndex; ok && i < NUM_SAFE_BUFFERS; ++i)
        ok = mSafeBufferStack[i] != buffer;
    if (ok)
        mSafeBufferStack[--mSafeBufferIndex] = buffer;
    else
        tracef(WJTraceError, "%s:%u FreeSafeMemBuffer: 0x%llx is not a taken safe buffer\n", __FILE__, __LINE__,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buffer)));
    if (!held)
        list.LockRelease();
}

// ---- host writes ----

namespace {

// The write's data, at most `bytes` of it, into the safe buffer as 32-bit
// stores. Returns the bytes copied.
uint32_t copyToSafeBuffer(DataStore& store, uint8_t* safe, uint32_t bytes)
{
    uint32_t done = 0;
    while (done < bytes) {
        uint8_t* data = nullptr;
        uint32_t len = 0;
        store.begin(done, data, len);
        // A store shorter than bytes ends the copy early, and the result is then less than was
        // asked for.
        if (data == nullptr || len == 0)
            break;
        len = std::min(len, bytes - done);
        // Word stores need length, source address and offset all divisible by 4: 512 bytes at
        // offset 0 from an aligned source qualify, 510 do not.
        const bool words = len % 4 == 0 && reinterpret_cast<uintptr_t>(data) % 4 == 0 && done % 4 == 0;
        ovuNvramStore(safe + done, data, len, words);
        done += len;
    }
    return done;
}

}  // namespace

void WriteJournal::UndoHostWrite(ClientRequest& r, WJTAG* safeTag)
{
    // Takes back the J1's IncRef in ProcessHostWrite, so it must not be called before that
    // reference exists.
    if (r.writeData != nullptr)
        r.writeData->DecRef();
    DropSafeTag(safeTag);
}

void WriteJournal::DropSafeTag(WJTAG* safeTag)
{
    if (safeTag == nullptr)
        return;
    J1Tag* j1 = J1Tag::GetInstance();
    // One hold of the list lock covers returning the buffer, unhooking and freeing, so no other
    // holder of the lock sees the tag between these steps.
    LockObject::ExclusiveLockInstance list(&j1->lTagListMutex);
    if (safeTag->buffer != 0)
        FreeSafeMemBuffer(ovuPtr32(safeTag->buffer));
    j1->UnhookTagPSRAM(safeTag);
    j1->FreePsramTag(safeTag);
}

StatusCode WriteJournal::ProcessHostWrite(ClientRequest& r, uint32_t transCount)
{
    tracef(WJTraceVRBHJournal, ">>ProcessHostWrite LUN %u LBA 0x%llx length %u\n", r.lun,
           static_cast<unsigned long long>(r.lba), r.length);
    J1Tag* j1 = J1Tag::GetInstance();
    HostLbaTracker* cache = pHostLbaCacheTracker;
    if (r.writeData == nullptr || cache == nullptr) {
        tracef(WJTraceError, "%s:%u ProcessHostWrite: %s\n", __FILE__, __LINE__,
               r.writeData == nullptr ? "write without data" : "no pack loaded");
        return r.writeData == nullptr ? StatusCode::InternalError : StatusCode::DiskNotReady;
    }
    // Held until the write is filed: a LUN deletion's fence comes before or after it.
    LunDelete* deletion = LunDelete::GetInstance();
    LockObject::SharedLockInstance fence(&deletion->lHostWriteFence);
    if (deletion->takesNoHostWrites(r.lun)) {
        tracef(WJTraceError, "%s:%u ProcessHostWrite: LUN %u is deleted or being deleted\n", __FILE__, __LINE__,
               r.lun);
        return StatusCode::DiskNotReady;
    }
    const uint32_t n = r.length;
    WJTAG* safeTag = nullptr;
    // 8 sectors make 4096 bytes and fit; 9 make 4608 and do not. The product is 64-bit because
    // 0x800000 sectors times 512 is 2^32, which would wrap to 0 in 32 bits and look small.
    if (uint64_t(n) * 512 <= SAFE_BUFFER_BYTES) {
        // A null tag is no error: the write goes on without a safe copy and is then not answered
        // early.
        safeTag = j1->SetupPsramTag(r, transCount);
        if (safeTag != nullptr) {
            void* buffer = nullptr;
            {
                LockObject::ExclusiveLockInstance list(&j1->lTagListMutex);
                buffer = TakeSafeMemBuffer();
            }
            if (buffer == nullptr) {
                // Only before the pack load: every safe tag has its buffer.
                tracef(WJTraceError, "%s:%u ProcessHostWrite: no safe buffer\n", __FILE__, __LINE__);
                DropSafeTag(safeTag);
                safeTag = nullptr;
            } else {
                WJTAG* twin = j1->psramTwin(safeTag);
                safeTag->buffer = ovuAddr32(buffer);
                ovuNvramStore(&twin->buffer, &safeTag->buffer, sizeof(safeTag->buffer));
                // The first block's size is what gets checked, with an empty store counting as 0.
                // The copy itself stops at n * 512 bytes, at most 4096 here.
                const uint32_t first = r.writeData->mStore.empty() ? 0 : r.writeData->mStore.front().pValue->blockSize;
                if (first > SAFE_BUFFER_BYTES)
                    reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "it->GetLength()", first,
                                          OVU_ASSERT_RELATION, "<=", "(4096)", SAFE_BUFFER_BYTES);
                copyToSafeBuffer(*r.writeData, static_cast<uint8_t*>(buffer), n * 512);
                // The marker last: a tag without it is never replayed.
                safeTag->marker = WJTAG::MARKER;
                ovuNvramStore(&twin->marker, &safeTag->marker, sizeof(safeTag->marker));
            }
        }
    }

    r.writeData->IncRef();  // the J1's; dropped when the tag goes

    // The cache takes over a reference of its own when it takes the range;
    // the request's stays its owner's.
    r.writeData->IncRef();
    StatusCode rc = cache->AddRange(r.lun, r.lba, n, *r.writeData, r.tracker);
    // Counting just these holders, one reference on entry has become 3. Dropping the cache's here
    // and the J1's in UndoHostWrite leaves the caller's 1.
    if (rc != StatusCode::Success) {
        r.writeData->DecRef();
        WJTraceError << "2. WARN: Unable to add range to cache (" << rc.Dump() << ") Lun: " << r.lun
                     << " LBA: " << r.lba << "(" << std::hex << r.lba << std::dec << ")"
                     << " Len: " << n << std::endl;
        UndoHostWrite(r, safeTag);
        return rc;
    }
    rc = cache->CheckAndInvalidateReadAheadWindow(r.lun, r.lba, n);
    // AddRange has taken over its reference by now, so the undo drops just the J1's.
    if (rc != StatusCode::Success) {
        WJTraceError << "2. WARN: Unable to remove range out of read ahead windows (" << int32_t(rc.value())
                     << ")" << std::endl;
        UndoHostWrite(r, safeTag);
        return rc;
    }

    if (mReplaying.load() != 0)
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "!mReplaying");
    // Failures of the disk write are copied only over a Success.
    r.status = StatusCode::Success;
    if (safeTag != nullptr && TopEnd::GetInstance()->isAsynchronous()) {
        // Its data survives a power cut now: answered before it is filed,
        // since a filed tag may be written and released at once.
        r.flags |= ClientRequest::FLAG_HOLD;
        if (r.isHrmIo())
            HRManager::GetInstance()->putResponse(r);
    }
    // Traced before filing because a writer thread may release r once SetupTag has it.
    tracef(J1TraceVRBMWrite, "ProcessHostWrite LUN %u LBA 0x%llx length %u id %u%s\n", r.lun,
           static_cast<unsigned long long>(r.lba), n, transCount, safeTag != nullptr ? " safe" : "");
    WJTAG* tag = j1->SetupTag(r, transCount, safeTag);
    if (tag == nullptr)
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "(uint)tag");
    j1->WakeWorker(false);
    return StatusCode::Success;
}

// ---- write threads ----

StatusCode WriteJournal::PostWriteRequest(PostWriteElem& pwe, uint32_t minSectors)
{
    J1Tag::GetInstance()->Coalesce(pwe, minSectors);
    return StatusCode::Success;
}

StatusCode WriteJournal::PostWriteComplete(PostWriteElem& pwe)
{
    StatusCode rc = StatusCode::Success;
    if (HostLbaTracker* cache = pHostLbaCacheTracker) {
        // The ranges leave the cache before Destroy, which releases the tags and answers their
        // writes; the entries and their trackers are used while they still stand.
        for (uint32_t i = 0; i < pwe.numTags && i < PostWriteElem::kMaxTags; ++i) {
            PostWriteElem::Entry& e = pwe.entries[i];
            IOTracker own(IOTracker::READ_ONLY);
            rc = cache->InvalidateRange(e.lun, e.lba, e.length, e.iot != nullptr ? *e.iot : own);
        }
    }
    J1Tag* j1 = J1Tag::GetInstance();
    j1->NoteSetWritten();
    j1->Destroy(pwe);
    // Counted after Destroy, so the set just written no longer keeps the J1 from looking empty.
    if (j1->numTagsAllocated() == 0) {
        WJTraceVRBLJournal << "J1 empty: flush" << std::endl;
        j1->FlushDisks(J1Tag::J1Empty);
    }
    return rc;
}
