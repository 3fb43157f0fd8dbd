// Diagnostics of the range caches: traces, the diagnostics handler and the
// activity contexts, the state printers, the consistency check against the
// backing medium and the sector dump.

#include <cstring>
#include <vector>

#include "buffers/CacheContexts.h"
#include "buffers/CacheRangeTracker.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataBuffer.h"
#include "buffers/MemoryPool.h"
#include "sim/platform.h"
#include "util/DiagnosticHandler.h"
#include "util/HexDump.h"

Trace CASHTraceVRBHFlow("cachemanager", "vrbh", "flow", false);
Trace CASHTraceVRBMFlow("cachemanager", "vrbm", "flow", false);
Trace CASHTraceVRBMSplay("cachemanager", "error", "splay", false);
Trace CASHTraceVRBLFlow("cachemanager", "vrbl", "flow", false);
Trace CASHTraceErrorFlow("cachemanager", "error", "flow", true);

void CacheManagerDiags(std::ostream& out)
{
    out << "These are the diags for the CacheManager" << std::endl;
}

// The constructors of the contexts below add themselves to this handler, so it has to exist before
// the first context is built.
DiagnosticHandler CacheManagerDiagnosticsHandler(CacheManagerDiags, "CacheManager", 50);

PerfAccumulator CacheRangeTracker::mLookupPerf;
PerfAccumulator CacheRangeTracker::mLockMultiplePerf;
PerfAccumulator CacheRangeTracker::mLockPerf;
PerfAccumulator CacheRangeTracker::mUnlockPerf;
PerfAccumulator CacheRangeTracker::mAddPerf;
PerfAccumulator CacheRangeTracker::mInvalidatePerf;

namespace {

HexPrint Hex16(uint64_t v) { return HexPrint(v, 3); }

// Store pointers change under the task lock; a printer keeps the store alive
// with a reference of its own while it prints it.
DataStore* HoldStore(CacheRangeTracker::CacheRangeObject& cro)
{
    // Whoever gets a non-null store from here owes it one DecRef. The count is raised by a
    // separate load and store, which is not atomic as a whole and relies on the task lock being
    // held around both. The same lock keeps the pointer from being swapped between reading it and
    // counting the reference.
    taskRtpLock();
    DataStore* store = cro.mStore;
    if (store != nullptr)
        store->mRefCount.store(store->mRefCount.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    taskRtpUnlock();
    return store;
}

// Half-open range for the messages of the consistency check: end is the first element after the
// range, so base 0x100 with 8 entries shows 0x100 and 0x108.
struct RangeText
{
    uint64_t base;
    uint64_t end;
};

std::ostream& operator<<(std::ostream& out, const RangeText& r)
{
    return out << "Range " << Hex16(r.base) << "-" << Hex16(r.end);
}

// CTO and CTO2 contexts show alike.
void ShowCTOContext(std::ostream& out, const char* name, CacheTrackerObject& cto)
{
    out << "CacheRangeTracker::CTO context::" << name << std::endl;
    out << cto << std::endl;
}

}  // namespace

// ---------------------------------------------------------------------------
// Contexts

CROContext::CROContext(const char* name, CacheRangeTracker::CacheRangeObject& cro,
                       CacheRangeTracker* tracker)
    : mName(name), mCRO(&cro), mTracker(tracker)
{
    // Registration comes last, once the members are set, because from here on the handler can
    // reach this context. Only the address of the range is kept, so the range must outlive any
    // display of the context.
    CacheManagerDiagnosticsHandler.RegisterContext(this);
}

void CROContext::DisplayContext(std::ostream& out)
{
    out << "CacheRangeTracker::CRO context::" << mName << std::endl;
    out << *mCRO << std::endl;
}

CTOContext::CTOContext(const char* name, CacheTrackerObject& cto, CacheRangeTracker* tracker)
    : mName(name), mCTO(&cto), mTracker(tracker)
{
    CacheManagerDiagnosticsHandler.RegisterContext(this);
}

void CTOContext::DisplayContext(std::ostream& out) { ShowCTOContext(out, mName, *mCTO); }

CTO2Context::CTO2Context(const char* name, CacheTrackerObject& cto) : mName(name), mCTO(&cto)
{
    CacheManagerDiagnosticsHandler.RegisterContext(this);
}

void CTO2Context::DisplayContext(std::ostream& out) { ShowCTOContext(out, mName, *mCTO); }

CRTRangeContext::CRTRangeContext(const char* name, uint32_t set, uint64_t base, uint32_t length,
                                 DataStore* store, CacheRangeTracker* tracker, IOTracker& iot)
    : mName(name), mSet(set), mBase(base), mLength(length), mStore(store), mTracker(tracker),
      mIOT(&iot)
{
    // iot is kept by address and read again at display time, so it has to live as long as the
    // context can be shown. The store may be null.
    CacheManagerDiagnosticsHandler.RegisterContext(this);
}

void CRTRangeContext::DisplayContext(std::ostream& out)
{
    out << "CacheRangeTracker::Range context::" << mName << std::endl;
    out << "Set = " << mSet << " Range " << Hex16(mBase) << " - " << Hex16(mBase + mLength)
        << " (" << mLength << " entries)" << " IOT = " << Hex16(mIOT->getID()) << std::endl;
    // A null store is valid here and simply leaves the data out of the display.
    if (mStore != nullptr)
        out << *mStore << std::endl << std::endl;
}

// ---------------------------------------------------------------------------
// Printers

std::ostream& operator<<(std::ostream& out, CacheRangeTracker::CacheRangeObject& cro)
{
    // Both ranges are shown with their last element included, unlike the CTO printer, which shows
    // the end after it: base 0x100 with 8 entries gives 0x100 - 0x107 here and 0x100 - 0x108
    // there.
    out << "CRO " << ovu_detail::AddressPrint(&cro) << " STATE" << " stored: "
        << Hex16(cro.mStoredBase) << " - " << Hex16(cro.mStoredBase + cro.mStoredLength - 1) << " ("
        << cro.mStoredLength << " entries)" << " range: = " << Hex16(cro.mRangeBase) << " - "
        << Hex16(cro.mRangeBase + cro.mRangeLength - 1) << " (" << cro.mRangeLength
        << " entries)" << std::endl;

    // Read once, so that the test and the printed count agree even if the journal changes the
    // count meanwhile.
    const uint32_t dirty = cro.mDirtyCount.load(std::memory_order_relaxed);
    out << "Status: ";
    if (dirty != 0)
        out << "DIRTY (count = " << dirty << ")";
    else
        out << "CLEAN";
    // The reference is kept until the store has been printed at the end, so a swap of the range's
    // store in between cannot free what is being shown.
    DataStore* store = HoldStore(cro);
    if (store != nullptr)
        out << " On memory Pool: " << ovu_detail::AddressPrint(store->GetMemoryPool());
    bool onLRU = false;
    if (cro.mPool != nullptr) {
        // The LRU lock guards the active flag. The inner block gives it up before the rest is
        // printed.
        ReentrantLockObject::LockInstance hold(&cro.mPool->mLRU.mLRULock);
        onLRU = cro.mLRUNode.active;
    }
    out << (onLRU ? " On an LRU list." : " Not on an LRU list.");
    if (CacheRangeTracker::IsHeld(cro))
        out << " LOCKED by transactionID " << Hex16(cro.mLock.getTransID());
    else
        out << " Unlocked. Creating transID " << Hex16(cro.mCreatingTransID);
    out << std::endl;

    if (store != nullptr) {
        out << *store;
        // Pays back the reference from HoldStore. Without it the store would never be freed, and
        // the extra reference would keep the range from being evicted.
        store->DecRef();
    } else {
        out << "no store allocated" << std::endl;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, CacheTrackerObject& cto)
{
    out << "CTO " << ovu_detail::AddressPrint(&cto) << " STATE" << " set: " << cto.mSet
        << " range: " << Hex16(cto.mBase) << " - " << Hex16(cto.mBase + cto.mLen) << " ("
        << cto.mLen << " entries)" << " mLen = " << cto.mLen << " # evictionLocks "
        << cto.mEvictionLocks << std::endl;
    // A CTO marked deleted shows only its header line; its list of ranges is not walked.
    if (cto.mDeleted) {
        out << " BAD CTO - DELETED FLAG SET" << std::endl;
        return out;
    }
    for (CacheRangeTracker::CacheRangeObject* cro : cto.mCROs)
        out << *cro;
    return out;
}

std::ostream& CacheRangeTracker::Dump(std::ostream& out, bool verbose)
{
    IOTracker iot(IOTracker::READ_ONLY);
    // Held for the whole dump, so no set gains or loses a range during the walk. Transactions on
    // this cache wait until the output is done.
    LockObject::ExclusiveLockInstance hold(&mLock);
    out << CacheName() << " CACHE RANGE TRACKER'S STATE" << std::endl;
    out << "current IOTracker = " << Hex16(iot.getID()) << std::endl;
    out << *mPool << " entries on LRU: " << mPool->mLRU.Count() << std::endl;
    out << "Number of sets = " << mSets.size() << std::endl;
    if (verbose) {
        uint32_t onLRU = 0;
        for (uint32_t set = 0; set < mSets.size(); ++set) {
            CROList& list = mSets[set];
            if (list.empty())
                continue;
            out << std::endl << "Set# " << set << std::endl;
            for (CROIterator it = list.begin(); it != list.end(); ++it) {
                CacheRangeObject* cro = *it;
                out << *cro;
                // Counts the ranges that say they are on the LRU, for comparison with the pool's
                // own count printed above. The two are taken at different moments, and the LRU can
                // change without the tracker lock, so a small difference on a busy cache need not
                // mean damage.
                ReentrantLockObject::LockInstance lruHold(&mPool->mLRU.mLRULock);
                if (cro->mLRUNode.active)
                    ++onLRU;
            }
        }
        out << "LRU entries found: " << onLRU << std::endl;
    }
    return out;
}

void CacheRangeTracker::PerfInfo(std::ostream& out, bool flag, bool reset)
{
    // A reset only clears the accumulators and prints nothing; a caller who wants the old figures
    // must ask for them first.
    if (reset) {
        mLookupPerf.Clear();
        mLockMultiplePerf.Clear();
        mLockPerf.Clear();
        mUnlockPerf.Clear();
        mAddPerf.Clear();
        mInvalidatePerf.Clear();
        return;
    }
    // The rows hold references, so the shared accumulators are printed directly rather than
    // copied.
    const struct {
        const char* title;
        PerfAccumulator& perf;
    } rows[] = {
        {"Cache Lookup timings:", mLookupPerf},     {"Cache LockMultiple timings:", mLockMultiplePerf},
        {"Cache Lock timings:", mLockPerf},         {"Cache Unlock timings:", mUnlockPerf},
        {"Cache Add timings:", mAddPerf},           {"Cache Invalidate timings:", mInvalidatePerf},
    };
    for (const auto& row : rows) {
        out << row.title << std::endl;
        row.perf.Dump(out, !flag, 1);
    }
}

// ---------------------------------------------------------------------------
// Consistency check

StatusCode CacheRangeTracker::internalConsistencyCheck(std::ostream& out, bool verbose)
{
    // Each idle, clean range is read again from the medium into a scratch copy and compared byte
    // by byte with the cached data. Ranges that are held, dirty, pinned or without data are
    // reported and skipped without affecting the result. The first error found is the one
    // returned, but the walk goes on after it.
    StatusCode result = StatusCode::Success;
    IOTracker iot(IOTracker::READ_ONLY);
    const uint32_t elementSize = GetElementSize();

    // The loop has no bound of its own because the number of sets may grow meanwhile; it is
    // compared with the table under the tracker lock below.
    for (uint32_t set = 0;; ++set) {
        bool started = false;
        bool failed = false;
        bool noMoreSets = false;
        uint64_t cursor = 0;
        // One range at a time, found again under the tracker lock after each
        // one, so the walk never follows a list that changes under it.
        for (;;) {
            mLock.LockExclusive();
            if (set >= mSets.size()) {
                mLock.LockRelease();
                noMoreSets = true;
                break;
            }
            CROList& list = mSets[set];
            CacheRangeObject* c = nullptr;
            if (!list.empty()) {
                // The splay yields the range holding cursor or a neighbour of it, so one step
                // along the list is enough to reach the first range starting at or after cursor.
                // With ranges [0, 8) and [16, 24) and cursor 8, the root may become [0, 8); its
                // base is below 8, so the next range is taken. After the last range c is null and
                // the set is done.
                mRoots[set] = Splay(mRoots[set], cursor);
                c = mRoots[set];
                if (c->mRangeBase < cursor)
                    c = static_cast<CacheRangeObject*>(c->dNext);
            }
            if (c == nullptr) {
                mLock.LockRelease();
                break;
            }
            if (!started) {
                out << "Checking Set " << set << " ";
                started = true;
            }
            // Copied while the tracker lock is held, since a skipped range may be gone as soon as
            // that lock is released.
            const uint64_t base = c->mRangeBase;
            const uint32_t length = c->mRangeLength;
            const RangeText range{base, base + length};
            // Moved on before any of the skips below, as otherwise a skipped range would be found
            // again forever.
            cursor = base + length;
            taskRtpLock();
            const bool hasStore = c->mStore != nullptr;
            taskRtpUnlock();
            if (!hasStore) {
                mLock.LockRelease();
                out << std::endl << range << " has no store" << std::endl;
                continue;
            }
            if (IsHeld(*c) || LockObjectBase::bypass.load(std::memory_order_relaxed)) {
                mLock.LockRelease();
                out << std::endl << range << " is LOCKED... skipping" << std::endl;
                continue;
            }
            if (c->mDirtyCount.load(std::memory_order_relaxed) != 0) {
                mLock.LockRelease();
                out << std::endl << range << " is dirty" << std::endl;
                continue;
            }
            // Committed but not yet spilled: the journal holds its newest
            // bytes and the medium may still hold older ones.
            if (IsPinned(*c)) {
                mLock.LockRelease();
                out << std::endl << range << " is in the journal... skipping" << std::endl;
                continue;
            }
            // Taken under the tracker lock while free: nobody else takes a
            // range lock without it but a waiter, for a moment. Held, the range
            // can be neither cut nor evicted nor cleared until we let it go.
            c->mLock.LockExclusive();
            // The copy describes the same stored range but must come without data for
            // ReadRangeNotPresent to fill it. The reference it took on the cached store is
            // therefore detached here and dropped once the tracker lock is released; the range
            // itself still holds its own.
            CacheRangeObject* copy = new CacheRangeObject(*c);
            DataStore* dropped = copy->mStore;
            copy->mStore = nullptr;
            copy->mScratch = true;
            // The LRU reaches a range through this iterator. The copy is in no list, so the
            // iterator has to lead straight back to the copy.
            copy->mLRUNode.mCRO = CROIterator(copy, nullptr);
            // Held too, so that no eviction pass looks at it while it is on the LRU.
            copy->mLock.LockExclusive();
            // No reference is taken: the range lock on c keeps this store in place until the
            // comparison is finished.
            DataStore* cached = c->mStore;
            const uint64_t storedBase = c->mStoredBase;
            mLock.LockRelease();
            if (dropped != nullptr)
                dropped->DecRef();

            // Runs without the tracker lock, as backing I/O must, while both range locks stay
            // held.
            const StatusCode status = ReadRangeNotPresent(set, *copy, iot, false);
            {
                // The read puts the copy on the LRU, and it must come off before it is deleted or
                // the list would keep a node of a dead object. A failed read may have left it off,
                // hence the test, made under the same lock as the removal.
                ReentrantLockObject::LockInstance hold(&mPool->mLRU.mLRULock);
                if (copy->mLRUNode.active)
                    mPool->mLRU.RemoveFromLRU(*copy);
            }
            // Success without a store counts as a failure too and is returned as InternalError.
            // Either way the rest of this set is given up and the check continues with the next
            // set.
            if (status != StatusCode::Success || copy->mStore == nullptr) {
                out << std::endl << "ERROR: reading range " << Hex16(base) << "-"
                    << Hex16(base + length) << " from disk" << std::endl;
                if (result == StatusCode::Success)
                    result = status != StatusCode::Success ? status : StatusCode::InternalError;
                copy->mLock.LockRelease();
                delete copy;
                c->mLock.LockRelease();
                out << std::endl;
                failed = true;
                break;
            }

            const uint32_t bytes = length * elementSize;
            // A store begins at the stored base, which may lie before the range. With stored base
            // 96, base 100, length 4 and 512-byte elements, both windows start at byte 2048 and
            // cover 2048 bytes. One offset serves both, since the copy has the same stored range.
            const uint32_t offset = static_cast<uint32_t>((base - storedBase) * elementSize);
            std::vector<uint8_t> cacheBytes(bytes);
            std::vector<uint8_t> diskBytes(bytes);
            {
                // The inner block ends both windows before the copy is deleted and the lock on c
                // is released.
                DataWindow cacheWindow(*cached, offset, bytes);
                DataWindow diskWindow(*copy->mStore, offset, bytes);
                DataBuffer cacheBuffer{bytes, cacheBytes.data()};
                DataBuffer diskBuffer{bytes, diskBytes.data()};
                cacheWindow.Read(cacheBuffer);
                diskWindow.Read(diskBuffer);
            }
            if (cacheBytes == diskBytes) {
                if (verbose)
                    out << std::endl << range << " checked ok";
                else
                    out << ".";
            } else {
                out << std::endl << range << " INCONSISTENT" << std::endl;
                out << " ERROR entries on disk != cache (set, rangestart, length)=(" << set << ","
                    << Hex16(base) << "," << length << ")" << " ERROR: cache != disk" << std::endl;
                if (verbose) {
                    out << "DISK COPY" << std::endl;
                    hexDump(diskBytes.data(), bytes, out);
                    out << "CACHE COPY" << std::endl;
                    hexDump(cacheBytes.data(), bytes, out);
                }
                // Keeps the first error: a mismatch followed by a failed read in a later set still
                // returns CLT_CachedDataNotConsistent.
                if (result == StatusCode::Success)
                    result = StatusCode::CLT_CachedDataNotConsistent;
            }
            // From here on c may be evicted or cut, so the next round finds its range through
            // cursor and not through c.
            c->mLock.LockRelease();
            copy->mLock.LockRelease();
            delete copy;
        }
        // Ends the line of dots or results. A failed read has already ended its own line, and a
        // set without ranges printed nothing.
        if (started && !failed)
            out << std::endl;
        if (noMoreSets)
            break;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Sector dump

StatusCode CacheRangeTracker::dumpSectors(uint32_t set, uint64_t base, uint32_t count,
                                          IOTracker& iot, bool invalidateFirst, std::ostream& out)
{
    // What the medium holds, not what the cache remembers.
    if (invalidateFirst)
        InvalidateRange(set, base, count, iot);
    // For example, 8 elements of 512 bytes need a buffer of 4096 bytes.
    const uint32_t bytes = count * GetElementSize();
    std::vector<uint8_t> buffer(bytes);
    CacheTrackerObject* cto = nullptr;
    // Reads whatever is missing into the cache, so after an invalidation the data comes from the
    // medium, and the dumped sectors may stay cached afterwards.
    const StatusCode status = LockAndLookupRange(set, base, count, cto, iot, 0);
    if (status == StatusCode::Success) {
        DataBuffer target{bytes, buffer.data()};
        cto->mWindow.Read(target);
        byteDump(buffer.data(), bytes, out);
        // Must be the last use of cto, which is deleted here unless it is dirty. Only a successful
        // lookup leaves a range to unlock.
        UnlockRange(*cto);
    } else {
        out << "read failed : status code " << status << std::endl;
    }
    return status;
}
