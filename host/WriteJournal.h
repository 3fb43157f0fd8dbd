#ifndef OVU_HOST_WRITEJOURNAL_H
#define OVU_HOST_WRITEJOURNAL_H

// The front end of the J1. The top-end thread hands it every host write: the
// data goes into the host LBA cache, read-ahead windows over the range are
// dropped and the write is filed in J1 tags, with a copy of its data in a
// 4096-byte safe buffer in PSRAM when it is that small. The write threads
// take post-write sets from it and hand written sets back.
//
// It also owns the journal buffer pool: the transport wraps the write data the
// kernel's target driver placed in the shared journal buffer as stores of this
// pool, and the pool hands each buffer back to the kernel when its last
// reference goes.
//
// Answers. Only a write whose data sits in a safe buffer survives a power cut
// before it is on disk (only safe tags are replayed), so only such a write is
// answered before its disk write, and only in asynchronous mode; ProcessHostWrite
// itself gives that answer, before the tag is filed, because a filed tag may
// be written and released on a writer thread at once. Every other write is
// answered by TopEnd::ReleaseRequest when its tag is released after the disk
// write, in either mode.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "buffers/MemoryPool.h"
#include "include/StatusCode.h"
#include "util/Trace.h"

struct ClientRequest;
struct PostWriteElem;
class DataBlock;
class DataStore;
class DiskManager;
class HostLbaTracker;
struct WJTAG;

// The pool of the journal buffers the kernel handed over. It has no blocks of
// its own: each store it makes is one block over the caller's buffer.
class WJMemoryPool : public MemoryPool
{
public:
    // Publishes the journal buffer to the shared allocator (fatal when
    // "/allocator" is missing).
    WJMemoryPool(uint8_t* journalBuffer, uint32_t size);
    ~WJMemoryPool() override;

    // On the transport's receive threads: a one-block store (one reference,
    // the caller's) over the write data the kernel placed at buffer.
    DataStore* CreateStore(uint8_t* buffer, uint32_t length);

    // Only a trace: the blocks come back one by one through ReturnBlock.
    void ReturnBlocks(DataStore& store) override;
    // The block's last reference went: its buffer goes back to the kernel.
    void ReturnBlock(DataBlock& block) override;

    // "Num blocks in use": journal buffers wrapped and not handed back.
    uint32_t blocksInUse() const { return mNumBlocksInUse.load(std::memory_order_relaxed); }

    std::atomic<uint32_t> mNumBlocksInUse{0};
};

// "WRITE JOURNAL MEMORY POOL'S STATE"; the end of the J1 state report.
std::ostream& operator<<(std::ostream& out, WJMemoryPool& pool);

class WriteJournal
{
public:
    // ---- sizes ----
    static constexpr uint32_t NUM_SAFE_BUFFERS = 256;
    static constexpr uint32_t SAFE_BUFFER_BYTES = 4096;
    static constexpr uint32_t SAFE_AREA_BYTES = 0x100000;
    static constexpr uint32_t PRIMARY_BUFFER_BYTES = 0x1700200;
    // ---- end of sizes ----

    static WriteJournal* GetInstance();

    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;

    // ---- start-up and pack load ----
    // Clears the replay flag and caches the disk manager; Success.
    StatusCode Initialize();
    // After J1Tag::LoadDiskPack (J1Replay.cpp). The journal buffers: the safe
    // buffer stack filled in address order, the pool made over the primary
    // buffer (published to the shared allocator), the host LBA cache cached.
    // Then the safe tags of this pack are written to the disks (not while the
    // disks are read-only); a safe area of another pack is emptied. The
    // normal area is emptied either way. InitFailed when a buffer is missing;
    // failures of single replayed writes are only printed.
    StatusCode LoadDiskPack();
    // After the allocation monitor is loaded: it is shown the replayed
    // writes, then the safe area is emptied and given the pack's id, and the
    // shared allocator formatted (every journal buffer free); Success.
    StatusCode LoadDiskPack2();
    // ---- end of start-up and pack load ----

    // ---- host writes (top-end thread) ----
    // Journals the write r (LUN, LBA, length in sectors, writeData, tracker);
    // transCount is the top end's request id of it.
    //
    // Success: the write is filed and the writers are woken. r.status was set
    // to Success before filing. When it went into a safe tag and the top end
    // is asynchronous, r was answered then (isHold set, HRManager::putResponse;
    // a request the manager does not own only gets isHold). From the return
    // on r belongs to the J1: the caller must not touch it (read its length
    // before the call); its end is TopEnd::ReleaseRequest.
    //
    // Any other result: nothing of the write is left in the J1 and r is the
    // caller's, who answers it with the result.
    //
    // The reference r.writeData carries stays the caller's either way: the J1
    // and the cache take references of their own.
    StatusCode ProcessHostWrite(ClientRequest& r, uint32_t transCount);
    // ---- end of host writes ----

    // ---- write threads ----
    // Blocks until there is work, then fills pwe with the next set; Success.
    StatusCode PostWriteRequest(PostWriteElem& pwe, uint32_t minSectors);
    // After the set is on disk: its ranges dropped from the cache, its tags
    // released (which answers and releases its writes), and the drives flushed
    // when the J1 ran empty. The last invalidation's result.
    StatusCode PostWriteComplete(PostWriteElem& pwe);
    // ---- end of write threads ----

    // ---- safe buffers; callers hold the J1's lTagListMutex ----
    // The next free safe buffer; null when none is left.
    void* TakeSafeMemBuffer();
    // Gives a safe buffer back (J1Tag::FreeFlushedTags, the undo of a write).
    void FreeSafeMemBuffer(void* buffer);
    // Free safe buffers now.
    uint32_t freeSafeBuffers() const { return NUM_SAFE_BUFFERS - mSafeBufferIndex; }
    // Whether p is the start of one of the 256 safe buffers.
    static bool isSafeBuffer(const void* p);
    // ---- end of safe buffers ----

    // The journal buffer pool, null before the pack load; the transport makes
    // its write data stores with it.
    WJMemoryPool* GetMemoryPool() const { return pWJMemoryPool; }

    // ---- state ----
    DiskManager* pDiskManager = nullptr;
    // Set while the journal is replayed; a host write meanwhile is fatal.
    std::atomic<uint8_t> mReplaying{0};
    WJMemoryPool* pWJMemoryPool = nullptr;
    // The entries from the index up are free; taken at the index, given back below it.
    void* mSafeBufferStack[NUM_SAFE_BUFFERS] = {};
    uint32_t mSafeBufferIndex = NUM_SAFE_BUFFERS;  // empty until the pack load
    uint32_t mPrimaryBufferSize = PRIMARY_BUFFER_BYTES;
    uint8_t* pPrimaryBuffer = nullptr;
    HostLbaTracker* pHostLbaCacheTracker = nullptr;
    // ---- end of state ----

private:
    WriteJournal() = default;
    ~WriteJournal() = default;

    // The undo of a refused write: the J1's reference and the safe tag go.
    void UndoHostWrite(ClientRequest& r, WJTAG* safeTag);
    // Its safe buffer back to the stack, the tag off the safe list and freed.
    void DropSafeTag(WJTAG* safeTag);

    // Both phases' walk of the first n safe tags (J1Replay.cpp): each tag fit
    // to replay has its data copied out of PSRAM and is handed over as one
    // request per run of sectors still to be replayed. The tags handed over.
    uint32_t replaySafeTags(uint32_t n, const char* what, StatusCode (*handle)(ClientRequest& request));
};

// The journal's traces, group "j1".
extern Trace WJTraceVRBHJournal;
extern Trace WJTraceVRBMJournal;
extern Trace WJTraceVRBLJournal;
extern Trace WJTraceVRBLInfo;
extern Trace WJTraceError;

#endif
