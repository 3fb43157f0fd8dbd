/*
 * Holds host sectors in memory and moves them between the cache's blocks, the map and the zones. A
 * read locks its range, and on a miss ReadRangeNotPresent fetches the map entries first and then
 * fills the blocks, either by reading the zones at once or by queueing work units on a read-ahead
 * slot. Writing back goes the other way, wrapped as a one-entry set for the CAT manager. The
 * tracker lock guards locking and slots, while lookupLock guards the queued-read members, which
 * must be set before a queued miss.
 */
#include "host/HostLbaTracker.h"

#include <algorithm>
#include <memory>

#include "buffers/CacheContexts.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/MemoryPool.h"
#include "buffers/SharedMemoryPool.h"
#include "include/AssertReport.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "include/HexPrint.h"
#include "host/J1Tag.h"
#include "include/SystemState.h"
#include "zone/ZoneManager.h"

Trace HLBATraceVRBHEntry("hlbatracker", "vrbh", "entry", false);
Trace HLBATraceVRBHExit("hlbatracker", "vrbh", "exit", false);
Trace HLBATraceVRBHRead("hlbatracker", "vrbh", "read", false);
Trace HLBATraceVRBMRead("hlbatracker", "vrbm", "read", false);
Trace HLBATraceVRBLRead("hlbatracker", "vrbl", "read", false);
Trace HLBATraceVRBLReadClear("hlbatracker", "vrbl", "readclear", false);
Trace HLBATraceVRBHWrite("hlbatracker", "vrbh", "write", false);
Trace HLBATraceVRBMWrite("hlbatracker", "vrbm", "write", false);
Trace HLBATraceVRBLWrite("hlbatracker", "vrbl", "write", false);
Trace HLBATraceVRBMZeros("hlbatracker", "vrbm", "zeros", false);
Trace HLBATraceVRBHLow("hlbatracker", "vrbl", "low", false);
Trace HLBATraceError("hlbatracker", "error", "flow", true);

DiagnosticHandler HLBATrackerDiagnosticsHandler(HLBATrackerDiags, "HLBATracker", 55);

std::atomic<uint32_t> ReadAheadWorkUnit::worklistCounter{0};
std::atomic<uint32_t> CacheAccessInfo::windowGenNumId{0};

namespace {

constexpr uint64_t kSpc = HostLbaTracker::kSectorsPerCluster;

// The mask works because kSpc is a power of two. With 8 sectors per cluster, sector 13 rounds down
// to 8 and up to 16, and a multiple of 8 stays as it is in both directions.
uint64_t roundDown(uint64_t x) { return x & ~(kSpc - 1); }
uint64_t roundUp(uint64_t x) { return (x + kSpc - 1) & ~(kSpc - 1); }

}  // namespace

// Both semaphores start empty, so the first thread to take one blocks until another gives it.
CacheAccessInfo::CacheAccessInfo()
    : slotLock(new ReentrantLockObject("eReadaheadLock", 17)), orderSem(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)),
      dataSem(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY))
{
}

CacheAccessInfo::~CacheAccessInfo()
{
    delete completeWindow;
    semDelete(orderSem);
    semDelete(dataSem);
    delete slotLock;
}

// Opens the region rather than creating it, so the platform must have made it earlier. The size
// check asks for at least 2016 blocks of 32 KiB plus eight more, 66322432 bytes in all.
HostLbaTracker::HostLbaTracker()
    : MapHostCache("lHLBATLock", kReadBufferRegionName, kRegionBlocks, kBlockSize),
      mCATManager(CATManager::GetInstance()), lookupLock("lookupLock", 18)
{
    void* pBaseVirtAddr = nullptr;
    mReadBufferId = sdOpen(kReadBufferRegionName, 0, 0, 0, 0, SharedMemoryPool::kMmuAttributes, &pBaseVirtAddr);
    if (mReadBufferId == nullptr)
        OVU_ASSERT(false);
    OVU_ASSERT_PTR(pBaseVirtAddr, !=, nullptr);
    SD_DESC sdInfo{};
    const STATUS status = sdInfoGet(mReadBufferId, &sdInfo);
    OVU_ASSERT_OP(status, ==, 0);
    OVU_ASSERT_OP(sdInfo.size, >=, (((32 * 1024) * (2016)) + (((32 * 1024) * 8) * 1)));
    // Counted back from the region's end, so in a region of exactly the minimum size the buffer
    // starts right behind the last pool block and the two do not overlap.
    mFormatBufferAddress = static_cast<uint8_t*>(pBaseVirtAddr) + sdInfo.size - kFormatBufferBytes;
    FormatMemPool = new MemoryPool("FormatMemPool", mFormatBufferAddress, 1, kFormatBufferBytes);
    InitReadAhead();
}

HostLbaTracker::HostLbaTracker(uint32_t blocks)
    : MapHostCache("lHLBATLock", blocks, kBlockSize), mCATManager(CATManager::GetInstance()),
      lookupLock("lookupLock", 18)
{
    // Kept in its own member because the destructor must free this form's buffer, whereas in the
    // shared-region form the member stays null and the delete does nothing.
    mOwnFormatBuffer = new uint8_t[kFormatBufferBytes];
    mFormatBufferAddress = mOwnFormatBuffer;
    FormatMemPool = new MemoryPool("FormatMemPool", mFormatBufferAddress, 1, kFormatBufferBytes);
    InitReadAhead();
}

void HostLbaTracker::InitReadAhead()
{
    // Slots are built in place because they cannot be copied. List nodes also keep their addresses
    // when the order changes, so a pointer such as mQueuedReadSlot stays valid.
    for (uint32_t i = 0; i < kStreamSlots; ++i)
        mSlots.emplace_back();
    mStats = ReadAheadStats{};
    // The counter is static, so constructing another tracker restarts the numbering for existing
    // ones too.
    ReadAheadWorkUnit::worklistCounter = 0;
}

HostLbaTracker::~HostLbaTracker()
{
    mSlots.clear();
    // The pool lies over the format buffer, so it goes before the memory beneath it.
    delete FormatMemPool;
    delete[] mOwnFormatBuffer;
}

std::ostream& HostLbaTracker::Dump(std::ostream& out, bool verbose)
{
    out << "HOST LBA RANGE TRACKER'S STATE" << std::endl << std::endl;
    DumpReadAheadWindowStats(out);
    return CacheRangeTracker::Dump(out, verbose);
}

void HLBATrackerDiags(std::ostream& out)
{
    out << "These are the diags for the HLBAT Cache" << std::endl;
    // Before a tracker is registered, the dump consists of the heading alone.
    if (HostLbaTracker* cache = SystemState::GetInstance()->pHostLbaCacheTracker)
        cache->Dump(out, false);
}

// Tests the record pointer before asking the table for anything else. The upper limit is inclusive
// for a range's end: a maximum LBA of 1001 plus a slack of 128 gives 1129, rounded up to 1136, so
// a range may end at 1136 but not beyond.
StatusCode HostLbaTracker::IsSetAndRangeValid(uint32_t set, uint64_t base, uint32_t length)
{
    CATLookupTable& clt = mCATManager->getCATLookupTable();
    // Without a loaded map there is no LUN to hold data of.
    if (clt.record == nullptr || set >= clt.GetLunCount() || set >= CATLookupTable::MAX_LUNS)
        return StatusCode::CACHE_InvalidSet;
    // A deleted LUN (maximum LBA 0) has no blocks, not even the slack's.
    if (clt.GetMaxLBA(set) == 0)
        return StatusCode::CACHE_InvalidRange;
    const uint64_t limit = roundUp(clt.GetMaxLBA(set) + CATManager::kLookupSlack);
    // Comparing base first keeps the sum from wrapping, since base is then known to be no larger
    // than limit when the 32-bit length is added.
    if (base > limit || base + length > limit || length >= (1u << 31))
        return StatusCode::CACHE_InvalidRange;
    return StatusCode::Success;
}

// Works in two stages: the map entries are copied into a local buffer, then the callback turns
// them into zeroed clusters, zone reads or work units. When queued, Success means only that the
// units are in the slot's queue; the data arrives later, and a failed read shows up in the status
// word the unit carries.
StatusCode HostLbaTracker::ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot, bool queued)
{
    CROContext context("ReadRangeNotPresent(hostLba)", cro, this);
    // The miss is read as whole clusters; the range keeps its own bounds.
    const uint64_t first = roundDown(cro.mStoredBase);
    // Sectors 13 to 22 (base 13, length 10) give first 8 and length 16, which is two clusters.
    uint64_t length = roundUp(cro.mStoredBase + cro.mStoredLength) - first;
    // ClusterRangeGet takes a 32-bit length, so a larger value is capped instead of losing its
    // high bits in the cast.
    if (length > 0xFFFFFFFFull) {
        HLBATraceError << "Request length too large: " << HexPrint(length, 3) << " reduced to 0xFFFFFFFFFF"
                       << std::endl;
        length = 0xFFFFFFFFull;
    }

    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    CATEntries batch;
    batch.entryBuffer = buffer.get();
    unsigned long long lba = first;
    unsigned long n = 0;
    StatusCode rc = mCATManager->ClusterRangeGet(set, lba, uint32_t(length), batch, n, iot);
    if (rc != StatusCode::Success)
        return rc;
    // lCATMLock is held only while the entries are read.
    rc = mCATManager->CATEntryComplete(batch, iot, false);
    if (rc != StatusCode::Success)
        return rc;

    // The bounds change only after both map steps have succeeded, so the error returns above leave
    // them untouched here. The new length follows the number of entries obtained: n of 3 makes 24
    // sectors.
    cro.mStoredBase = first;
    cro.mStoredLength = uint32_t(n * kSpc);
    ZoneManager* zm = ZoneManager::GetInstance();
    ClusterManager* cm = ClusterManager::GetInstance();
    // The callback captures locals by reference, including the entry buffer, so it has to finish
    // before this function returns.
    return FillRangeFromPool(cro, [&](DataWindow& window) {
        DataStore* store = window.GetPanes().begin()->pStore;
        uint32_t offset = 0;
        // Takes one run of neighbouring clusters per pass. If three entries hold two contiguous
        // clusters and a separate one, the first pass covers 8192 bytes at offset 0 and the second
        // 4096 bytes at offset 8192. The offset must advance for zeroed and queued runs as well,
        // or later data would land in the wrong place.
        for (uint32_t r = 0; r < n;) {
            CATEntry& head = buffer->at(r);
            uint32_t k = 1;
            while (r + k < n && buffer->at(r + k - 1).IsContiguous(buffer->at(r + k)))
                ++k;
            const bool last = r + k == n;
            if (head.MapsNothing()) {
                // Never written: zeros, no disk access. Such a cluster can
                // only stand alone; anything else is a broken map.
                if (k != 1) {
                    HLBATraceError << (last ? "a" : "b") << ". catEntry not allocated. numContClusters = " << k
                                   << " lbaBase = " << first << " initCatEntry = " << r;
                    if (last)
                        HLBATraceError << " totalLen = " << n << " reqLength = " << length << std::endl;
                    else
                        HLBATraceError << " lastCATEntry = " << (r + k - 1) << " currentCATEntry " << (r + k)
                                       << " " << head << " " << buffer->at(r + k - 1) << " " << buffer->at(r + k)
                                       << std::endl;
                    const uint32_t numContiguousClusters = k;
                    OVU_ASSERT_OP(numContiguousClusters, ==, 1);
                }
                if (Trace::IsEnabled() && HLBATraceVRBMZeros.IsTracing())
                    HLBATraceVRBMZeros << (last ? "(a)" : "(b)") << "Returned a zeroed cluster from CATEntry "
                                       << (first / kSpc + r) << std::endl;
                DataWindow piece(window, offset, kClusterBytes);
                piece.ZeroInit();
            } else if (!queued) {
                // One read covers the whole run, and the first failure ends the fill with that
                // status.
                DataWindow piece(window, offset, k * kClusterBytes);
                const StatusCode read =
                    zm->ReadData(head.GetZoneNumber(), uint32_t(cm->LocateCluster(head.GetClusterNumber())), piece, iot);
                if (read != StatusCode::Success)
                    return read;
            } else {
                // The read-ahead's slot performs it; lookupLock is held.
                ReadAheadWorkUnit unit;
                unit.zone = head.GetZoneNumber();
                unit.zoneOffset = uint32_t(cm->LocateCluster(head.GetClusterNumber()));
                unit.store = store;
                unit.storeOffset = offset;
                unit.clusters = k;
                unit.sequence = ++ReadAheadWorkUnit::worklistCounter;
                // The semaphore and status word come from members the caller set for this element,
                // so units of one element report to the same place.
                unit.done = mQueuedReadSem;
                unit.status = mQueuedReadStatus;
                if (mQueuedReadSlot == nullptr)
                    return StatusCode(StatusCode::InternalError);
                mQueuedReadSlot->workQueue.push_back(unit);
            }
            offset += k * kClusterBytes;
            r += k;
        }
        return StatusCode(StatusCode::Success);
    });
}

// The request exists only to fill the entry and lives on this stack, as the set does on the heap
// until return, so the write-back must be finished with both when it returns. Its status is set
// because a new request starts with LastStatusCode.
StatusCode HostLbaTracker::WriteBackRange(uint32_t set, uint64_t base, uint32_t length, CacheTrackerObject& cto,
                                          IOTracker& iot)
{
    std::unique_ptr<PostWriteElem> pwe(new PostWriteElem);
    ClientRequest request;
    request.status = StatusCode::Success;
    pwe->numTags = 1;
    pwe->inPlace = 1;
    pwe->totalLength = length;
    pwe->iot = &iot;
    pwe->entries[0] = PostWriteElem::Entry{set, base, length, &cto, &request, &iot};
    return mCATManager->WriteBackRangeMultiple(*pwe);
}

// Locks the entries in order under one hold of mLock and restarts from the first after waiting for
// a busy range. A set with no entries locks nothing and returns LastStatusCode.
StatusCode HostLbaTracker::LockRangeMultiple(PostWriteElem& pwe, uint32_t granularityBits)
{
    if (pwe.numTags > PostWriteElem::kMaxTags || pwe.iot == nullptr)
        return StatusCode::InternalError;
    const uint64_t g = uint64_t(1) << granularityBits;
    for (;;) {
        StatusCode result = StatusCode::LastStatusCode;
        mLock.LockExclusive();
        uint32_t locked = 0;
        CROIterator inUse;
        for (; locked < pwe.numTags; ++locked) {
            PostWriteElem::Entry& e = pwe.entries[locked];
            // With granularityBits 3, an entry at sector 13 of length 10 starts at 8 and counts 16
            // sectors, covering the clusters it touches.
            const uint64_t start = e.lba & ~(g - 1);
            const uint64_t count = ((e.lba + e.length - start + g - 1) / g) * g;
            result = LockRangeHelper(e.lun, start, uint32_t(count), e.cto, *pwe.iot, inUse, false, 0);
            if (result != StatusCode::Success)
                break;
        }
        if (result == StatusCode::Success || locked == pwe.numTags) {
            mLock.LockRelease();
            return result;
        }
        // All or none: what this pass locked goes before anyone waits.
        for (uint32_t i = 0; i < locked; ++i) {
            // Pointers are cleared along with the locks, so the caller cannot mistake a released
            // entry for a locked one.
            pwe.entries[i].cto->DeleteCTO();
            pwe.entries[i].cto = nullptr;
        }
        pwe.entries[locked].cto = nullptr;
        if (result != StatusCode::CACHE_LockInUse) {
            mLock.LockRelease();
            return result;
        }
        // Reached with mLock still held and no range of this set locked, so a thread waiting here
        // does not block others that need those ranges.
        SyncOnCROAvailable(inUse);
    }
}

// The buffer must have room for count times 512 bytes. The range stays locked until the copy is
// done; on a failed lookup nothing is copied and there is nothing to unlock.
StatusCode HostLbaTracker::ReadThroughCache(void* buffer, uint32_t set, uint64_t start, uint32_t count, IOTracker& iot)
{
    CacheTrackerObject* cto = nullptr;
    const StatusCode rc = LockAndLookupRange(set, start, count, cto, iot, 0);
    if (rc != StatusCode::Success) {
        HLBATraceError << "HLBAT::ReadThroughCache: LockAndLookupRange error: status = " << rc << std::endl;
        return rc;
    }
    CopyThroughWindow(cto->mWindow, static_cast<uint8_t*>(buffer), count * 512, false, HLBATraceVRBHRead);
    UnlockRange(*cto);
    return rc;
}
