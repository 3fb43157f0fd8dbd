// Relocation of one run of a batch: new clusters, the data copied chunk by
// chunk, the entries rewritten and the batch written back, all under the
// batch's transaction while the host range stays locked. The old clusters are
// freed only once the write-back succeeded: a failed write-back may leave the
// cached CAT sectors naming either the old or the new clusters, so then
// nothing is freed (a leak, never an entry naming a free cluster).

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "cat/ClusterManager.h"
#include "cat/CATManager.h"
#include "cat/Defragmenter.h"
#include "cat/DefragmenterBatch.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "include/AssertReport.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

namespace {

// Moves one run of clusters in a fixed order: allocate, judge the allocation, copy, rename the
// entries, write back, free the old clusters. RelocateClusterRuns drives the steps, and two policy
// helpers supply the zone limit and the verdict. Copying and renaming walk the same destination
// runs in the same order, which is what makes an entry name the cluster that received its data.
// Copying must be complete before renaming starts, because it finds the source clusters in the
// entries that renaming overwrites.
constexpr const char* kSourceName = "DefragmenterRelocate.cpp";
constexpr uint32_t kCopyChunkClusters = Defragmenter::kCopyChunkClusters;

// A macro and not a function, so that __LINE__ gives the line where the error is reported.
#define RELOC_ERROR DefragTraceErrorFlow << kSourceName << ":" << __LINE__ << " "

// One chunk read from its source clusters and written to its new ones.
StatusCode copyChunk(uint32_t srcZone, uint32_t srcCluster, uint32_t destZone, uint32_t destCluster,
                     uint32_t clusters, IOTracker& T)
{
    ClusterManager* cm = ClusterManager::GetInstance();
    ZoneManager* zm = ZoneManager::GetInstance();
    const uint32_t bytes = clusters * ClusterManager::kClusterSize;
    bool uncached = true;
    DataWindow window;
    // The window is given the new store, and the same window then serves the read and the write,
    // so the data is held in one buffer.
    window.InitializeAndTransferStore(new DataStore(bytes, uncached), 0, bytes);
    StatusCode rc = zm->ReadData(srcZone, uint32_t(cm->LocateCluster(srcCluster)), window, T);
    // A failed read returns before the write, so the destination is not filled from an incomplete
    // buffer.
    if (rc != StatusCode::Success) {
        RELOC_ERROR << "Failed to read data during relocation, status=" << rc << std::endl;
        return rc;
    }
    rc = zm->WriteData(destZone, cm->LocateCluster(destCluster), window, T);
    if (rc != StatusCode::Success) {
        RELOC_ERROR << "Failed to write data during relocation, status=" << rc << std::endl;
        return rc;
    }
    return StatusCode::Success;
}

}  // namespace

// Gives back destination runs that no CAT entry names. A run that can't be freed is logged and the
// loop goes on, so one failure doesn't keep the remaining runs allocated; the caller is not told.
void Defragmenter::DeallocClusterRuns(ClusterRun* runs, unsigned long count, IOTracker& T) const
{
    for (unsigned long i = 0; i < count; ++i) {
        const StatusCode rc = mClusterManager->DeallocateClusters(runs[i], T);
        if (rc != StatusCode::Success)
            RELOC_ERROR << "Failed to free cluster run " << "zone " << runs[i].ZoneNumber << ", cluster "
                        << runs[i].ClusterNumber << " for " << runs[i].numberOfClusters << " clusters" << " " << rc
                        << std::endl;
    }
}

// Turns the policy into the zone limit for the allocation: 0 for defragmenting, the current
// MaxZone for both kinds of compaction. False means an unknown policy, and the caller then stops
// before it has allocated anything.
bool Defragmenter::RelocationZoneLimit(DefragmenterPolicy policy, unsigned long& maxZone) const
{
    maxZone = MaxZone;
    switch (policy) {
    case PolicyDefragment:
        DefragTraceVRBMFlow << "RelocateClusterRuns: RelocateClusterRuns using PolicyDefragment mode" << std::endl;
        maxZone = 0;
        return true;
    case PolicyForcedCompaction:
        DefragTraceVRBMFlow << "RelocateClusterRuns: RelocateClusterRuns using PolicyForcedCompaction mode"
                            << std::endl;
        return true;
    case PolicyBestEffortCompaction:
        DefragTraceVRBMFlow << "RelocateClusterRuns: RelocateClusterRuns using PolicyBestEffortCompaction mode"
                            << std::endl;
        return true;
    default: {
        std::ostringstream name;
        PolicyDecoder(policy, name);
        RELOC_ERROR << "FAILURE: Unknown defrag Policy: " << name.str() << std::endl;
        return false;
    }
    }
}

// Judges an allocation already made, since the number of destination runs is known only then. On
// false the caller frees the new clusters and leaves the run where it is.
bool Defragmenter::RelocationWorthIt(DefragmenterPolicy policy, unsigned long sourceRuns, unsigned long destRuns,
                                     unsigned long numberEntries) const
{
    switch (policy) {
    case PolicyDefragment:
        // Strictly fewer runs are required: 5 source runs into 4 are worth a copy, 5 into 5 are
        // not.
        if (sourceRuns > destRuns)
            return true;
        DefragTraceWarnFlow << "RelocateClusterRuns: PolicyDefragment unable to decrease fragmentation, skipping "
                               "this copy"
                            << std::endl;
        return false;
    case PolicyForcedCompaction: {
        // Source and destination runs together must stay under the limit. A payload size of 65536
        // would give 64, so 30 source runs pass with 33 destination runs and are refused with 34.
        const unsigned long limit = mJ2PayloadSize / 1024;
        if (sourceRuns + destRuns < limit)
            return true;
        DefragTraceVRBMFlow << "RelocateClusterRuns: PolicyForcedCompaction skipping this copy - got too many runs "
                               "in the allocate "
                            << "numberOfDestRuns=" << destRuns << " sourceRuns=" << sourceRuns << " limit=" << limit
                            << std::endl;
        return false;
    }
    default:
        // Allows one destination run for each full 256 entries: 512 entries may land in 2 runs,
        // while 255 entries give a limit of 0 and are refused. Best-effort compaction ends up
        // here; unknown policies were turned away by RelocationZoneLimit.
        if (destRuns <= numberEntries / 256)
            return true;
        DefragTraceVRBMFlow << "RelocateClusterRuns: PolicyBestEffortCompaction would increase fragmentation too "
                               "much, skipping this copy"
                            << std::endl;
        return false;
    }
}

// Expects the destination runs to hold exactly n clusters, with n at least 1. It reads the entries
// without changing them, and on an error it returns at once, leaving the cleanup to the caller.
StatusCode Defragmenter::CopyRunData(CATEntries& entries, uint32_t startIndex, uint32_t n,
                                     const ClusterRun* destRuns, unsigned long destCount, uint32_t& chunks,
                                     IOTracker& T)
{
    // Chunks of consecutive source clusters, none crossing the end of a
    // destination run.
    unsigned long destRunIndex = 0;
    uint32_t clustersUsedInRun = 0;
    uint32_t copied = 0;
    chunks = 0;
    while (copied < n) {
        // destRunIndex counts the runs opened so far, so the current one is at destRunIndex - 1
        // and 0 means none is open yet. A full run makes the loop open the next, and the assertion
        // catches stepping beyond the array.
        if (destRunIndex == 0 || clustersUsedInRun == destRuns[destRunIndex - 1].numberOfClusters) {
            OVU_ASSERT_OP(destRunIndex, <, destCount);
            ++destRunIndex;
            clustersUsedInRun = 0;
        }
        const ClusterRun& to = destRuns[destRunIndex - 1];
        const CATEntry& head = entries.entry(startIndex + copied);
        const uint32_t z = head.GetZoneNumber();
        const uint32_t k = head.GetClusterNumber();
        // A chunk is bounded by the space left in the destination run and by the copy limit; the
        // loop below may end it sooner, where the source clusters stop being consecutive.
        const uint32_t room = std::min(to.numberOfClusters - clustersUsedInRun, kCopyChunkClusters);
        uint32_t chunk = 1;
        // Source clusters 100, 101, 102, 200 of one zone going to two runs of 2 take three chunks:
        // 100-101 fills the first run, 102 stops at the gap in the source, and 200 fills the
        // second run.
        while (chunk < room && copied + chunk < n) {
            const CATEntry& e = entries.entry(startIndex + copied + chunk);
            if (e.GetZoneNumber() != z || e.GetClusterNumber() != k + chunk)
                break;
            ++chunk;
        }
        const StatusCode rc = copyChunk(z, k, to.ZoneNumber, to.ClusterNumber + clustersUsedInRun, chunk, T);
        if (rc != StatusCode::Success)
            return rc;
        clustersUsedInRun += chunk;
        copied += chunk;
        ++chunks;
    }
    // Together these checks prove an exact fit: all destination runs were opened, the last one is
    // full and all n clusters were copied.
    OVU_ASSERT_OP(destRunIndex, ==, destCount);
    OVU_ASSERT_OP(clustersUsedInRun, ==, destRuns[destRunIndex - 1].numberOfClusters);
    OVU_ASSERT_OP(copied, ==, n);
    return StatusCode::Success;
}

// Points the entries at their new clusters and gathers the old ones in freed, for release after
// the write-back. It changes just the entries in memory.
void Defragmenter::RenameRunEntries(CATEntries& entries, uint32_t startIndex, uint32_t n, ClusterRun* destRuns,
                                    unsigned long destCount, uint32_t chunks, ClusterRunList& freed)
{
    ClusterRunCursor cursor(destRuns, destCount);
    uint32_t updated = 0;
    uint64_t freedClusters = 0;
    for (uint32_t i = 0; i < n; ++i) {
        CATEntry& e = entries.entry(startIndex + i);
        // The old location has to be read before the setters below, since e refers to the entry
        // itself.
        const uint32_t z = e.GetZoneNumber();
        const uint32_t k = e.GetClusterNumber();
        ClusterRun* last = freed.count != 0 ? &freed.runs[freed.count - 1] : nullptr;
        // An old cluster that directly follows the last gathered run extends it, so clusters 100,
        // 101, 102, 200 of one zone become two runs, of 3 and 1. Fewer runs mean fewer calls to
        // free them.
        if (last != nullptr && last->ZoneNumber == z && last->ClusterNumber + last->numberOfClusters == k) {
            ++last->numberOfClusters;
        } else {
            OVU_ASSERT_OP(freed.count, <, ClusterRunList::kRuns);
            freed.runs[freed.count++] = ClusterRun{z, k, 1};
        }
        ++freedClusters;
        uint32_t dz = 0;
        uint32_t dc = 0;
        OVU_ASSERT(cursor.next(dz, dc));
        e.SetZoneNumber(dz);
        e.SetClusterNumber(dc);
        e.SetHashKey(CATEntry::Relocated);
        ++updated;
    }
    OVU_ASSERT_OP(freedClusters, ==, n);
    OVU_ASSERT_OP(updated, ==, n);
    uint32_t spareZone = 0;
    uint32_t spareCluster = 0;
    OVU_ASSERT(!cursor.next(spareZone, spareCluster));
    // A chunk holds consecutive source clusters, so it lies within one freed run, and a freed run
    // may span several chunks. The example with three chunks and two freed runs satisfies this.
    OVU_ASSERT_OP(chunks, >=, freed.count);
}

// Finishes the batch itself: the return paths all pass through clt.Complete, with true only when
// the entries were rewritten. Success can also mean that nothing moved, because no clusters were
// allocated or the copy wasn't worthwhile. Errors come from an unknown policy, a failed copy or a
// failed write-back.
StatusCode Defragmenter::RelocateClusterRuns(CATEntries& entries, unsigned long startIndex,
                                             unsigned long numberEntries, unsigned long sourceRuns,
                                             unsigned long lun, unsigned long long hlba, IOTracker& T)
{
    CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    const uint32_t n = uint32_t(numberEntries);
    const uint32_t first = uint32_t(startIndex);
    DefragTraceVRBMFlow << "RelocateClusterRuns: Relocating " << numberEntries << " Clusters, startIndex=" << startIndex
                        << " HLBA=" << hlba << " sourceRuns=" << sourceRuns << std::endl;
    OVU_ASSERT_OP(numberEntries, <=, mDefragMaxClusters);
    // Lives until the function returns, so diagnostics can show this relocation throughout.
    DefragmenterRelocContext context(first, n, uint32_t(lun), hlba);
    // Every way out before the write-back leaves the batch's entries as read.
    auto unchanged = [&](StatusCode rc) {
        clt.Complete(entries, T, false);
        return rc;
    };
    std::unique_ptr<ClusterRunList> dest(new ClusterRunList);
    ClusterRun* destRuns = dest->runs;
    unsigned long numberOfDestRuns = 0;

    const Policy policy = mPolicy;
    unsigned long maxZone = 0;
    if (!RelocationZoneLimit(policy, maxZone))
        return unchanged(StatusCode::InternalError);
    // Source and destination runs draw on one budget. With a payload size of 65536 and 10 source
    // runs, 32 - 10 leaves at most 22 destination runs to ask for. The arithmetic is unsigned, so
    // sourceRuns must not exceed the quotient.
    const unsigned long runLimit = mJ2PayloadSize / 2048 - sourceRuns;
    StatusCode rc = mClusterManager->AllocateClusters(numberEntries, maxZone, runLimit, numberOfDestRuns, destRuns, T);
    if (rc != StatusCode::Success) {
        RELOC_ERROR << "Failed to get sufficient Clusters to relocate data for LUN " << lun << " HLBA " << hlba
                    << " Status=" << rc << std::endl;
        // Compaction that found no clusters starts a bitmap scan. The run stays in place and the
        // caller gets Success, so a shortage of clusters doesn't count as an error.
        if (policy != PolicyDefragment && rc == StatusCode::CM_ZeroClusters) {
            DefragTraceVRBMFlow << "Initiating Cluster bitmap scan to find Clusters from low Zones" << std::endl;
            mClusterManager->InitiateBackgroundScan(false, true);
        }
        return unchanged(StatusCode::Success);
    }
    ++mLastAllocCalls;
    DefragTraceVRBMFlow << "RelocateClusterRuns: Allocated " << numberEntries << " Clusters in " << numberOfDestRuns
                        << " runs" << std::endl;
    if (!RelocationWorthIt(policy, sourceRuns, numberOfDestRuns, numberEntries)) {
        DeallocClusterRuns(destRuns, numberOfDestRuns, T);
        // Counts one call per destination run, as DeallocClusterRuns makes them, whereas the
        // allocation counted as a single call.
        mLastDeallocCalls += uint32_t(numberOfDestRuns);
        return unchanged(StatusCode::Success);
    }

    // Counted once the move is decided but before the copy, so a failed copy still shows in the
    // run totals though not in clustersMoved.
    mRunStats.sourceRunsFound += sourceRuns;
    mRunStats.destRunsCreated += numberOfDestRuns;
    mLoadStats.sourceRunsFound += sourceRuns;
    mLoadStats.destRunsCreated += numberOfDestRuns;
    uint32_t chunks = 0;
    rc = CopyRunData(entries, first, n, destRuns, numberOfDestRuns, chunks, T);
    if (rc != StatusCode::Success) {
        // The CAT still names the old clusters, which were only read.
        unchanged(rc);
        DeallocClusterRuns(destRuns, numberOfDestRuns, T);
        return rc;
    }
    std::unique_ptr<ClusterRunList> freed(new ClusterRunList);
    // Reached only with all data in place, so no entry names a new cluster before its contents
    // were written.
    RenameRunEntries(entries, first, n, destRuns, numberOfDestRuns, chunks, *freed);

    rc = clt.Complete(entries, T, true);
    // Added whether or not the write-back succeeded, as the copying was done either way.
    mRunStats.clustersMoved += n;
    mLoadStats.clustersMoved += n;
    if (rc != StatusCode::Success) {
        RELOC_ERROR << "Failed to update the CAT entries after relocation, status=" << rc << std::endl;
        return rc;
    }
    // A run that can't be freed is logged and skipped; the result stays Success because the data
    // has already moved.
    for (unsigned long r = 0; r < freed->count; ++r) {
        const StatusCode f = mClusterManager->DeallocateClusters(freed->runs[r], T);
        if (f != StatusCode::Success)
            RELOC_ERROR << "Failed to free source Clusters after relocation, status=" << f << std::endl;
        ++mLastDeallocCalls;
    }
    DefragTraceVRBMFlow << "RelocateClusterRuns: Finished relocating the Clusters" << std::endl;
    return StatusCode::Success;
}
