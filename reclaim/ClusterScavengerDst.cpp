// The reclaim from deallocated space: each call takes the first range of each
// LUN's deallocated space table, frees the mapped clusters that lie wholly
// inside it and takes what it settled out of the table, one bounded step per
// LUN. Only whole clusters are ever freed: the blocks of a partial cluster at
// either end of a range that lie outside it may still be the host's (a GPT
// partition made to the LUN's end stops just before the backup entries).

#include <algorithm>
#include <memory>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "hostfs/FilesystemManager.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/PartitionParsing.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

using partitionparsing::trace;

namespace {

constexpr uint64_t kCluster = ClusterScavenger::BlocksPerCluster;

// [start, start + count) out of the table, in a transaction of its own.
void removeRange(DeallocatedSpaceTable& table, uint64_t start, uint64_t count)
{
    IOTracker rw(IOTracker::RW);
    table.RemoveLbaRange(LbaRange(start, count), rw);
    rw.commit();
}

void discard(DeallocatedSpaceTable& table, uint64_t start, uint64_t count, const char* why)
{
    trace(csTraceVrbmFlow, "discarding LBAs ", start, "-", start + count - 1, " because ", why, "\n");
    removeRange(table, start, count);
}

// The container's and the table's locks held exclusively for one step,
// released table first.
class StepLocks
{
public:
    StepLocks(DeallocatedSpaceTableContainer& dsts, DeallocatedSpaceTable& table)
        : mIot(std::make_unique<IOTracker>(IOTracker::READ_ONLY)), mDsts(dsts), mTable(table)
    {
        mDsts.LockExtending(*mIot);
        mTable.LockExtending(*mIot);
    }
    ~StepLocks()
    {
        mTable.LockReleaseExtending();
        mDsts.LockReleaseExtending();
    }
    StepLocks(const StepLocks&) = delete;
    StepLocks& operator=(const StepLocks&) = delete;

private:
    std::unique_ptr<IOTracker> mIot;
    DeallocatedSpaceTableContainer& mDsts;
    DeallocatedSpaceTable& mTable;
};

}  // namespace

uint32_t ClusterScavenger::ScavengeFromDSTs()
{
    CATManager* catManager = CATManager::GetInstance();
    // A map taken down under a loaded scavenger (the map alone unloaded) has nothing to search.
    if (!catManager->isLoaded())
        return NothingToDo;
    CATLookupTable& clt = catManager->getCATLookupTable();
    DeallocatedSpaceTableContainer* dsts = DeallocatedSpaceTableContainer::GetInstance();
    FilesystemManager* filesystems = FilesystemManager::GetInstance();
    const uint32_t luns = std::min(clt.GetLunCount(), CATLookupTable::MAX_LUNS);
    if (luns == 0)
        return NothingToDo;
    uint32_t result = NothingToDo;
    for (uint32_t lun = 0; lun < luns; ++lun) {
        // A LUN without a recognised volume keeps its ranges.
        if (!clt.HasLunBeenUsed(lun) || !dsts->HasDeallocatedSpaceTable(lun) || dsts->DeallocatedSpaceTableIsEmpty(lun) ||
            !filesystems->HasVolume(lun))
            continue;
        switch (ScavengeDstStep(lun, *dsts->GetDeallocatedSpaceTable(lun))) {
        case DstStep::TableEmpty:
            schedule();
            return result;
        case DstStep::Discarded:
            // Settled without the map: no yield, no stop check.
            result = DidWork;
            continue;
        case DstStep::SettledNothingFound:
            schedule();
            return DidWork;
        case DstStep::Settled:
            result = DidWork;
            schedule();
            if (stopRequested())
                return result;
            continue;
        }
    }
    return result;
}

ClusterScavenger::DstStep ClusterScavenger::ScavengeDstStep(uint32_t lun, DeallocatedSpaceTable& table)
{
    StepLocks locks(*DeallocatedSpaceTableContainer::GetInstance(), table);
    if (table.TableIsEmpty())
        return DstStep::TableEmpty;
    const LbaRange first = table.GetLbaRange();
    uint64_t start = first.start;
    uint64_t count = first.numBlocks;
    trace(csTraceVrbhFlow, "DST is not empty\n");
    trace(csTraceVrbmFlow, "DST has lba ", start, "-", start + count - 1, "\n");
    if (start % kCluster != 0) {
        const uint64_t head = kCluster - start % kCluster;
        if (count <= head || count - head < kCluster) {
            discard(table, start, count, "too small");
            return DstStep::Discarded;
        }
        discard(table, start, head, "not cluster aligned");
        start += head;
        count -= head;
    }
    if (count < kCluster) {
        discard(table, start, count, "too small");
        return DstStep::Discarded;
    }
    return ScavengeAlignedRange(lun, table, start, count);
}

// The range starts on a cluster and holds at least one whole cluster.
ClusterScavenger::DstStep ClusterScavenger::ScavengeAlignedRange(uint32_t lun, DeallocatedSpaceTable& table,
                                                                 uint64_t start, uint64_t count)
{
    const uint64_t end = start + count;
    trace(csTraceVrbhFlow, "heading into range LBAs ", start, "-", end - 1, " to release clusters\n");
    trace(csTraceVrbhFlow, "passing LUN ", lun, " LBA ", start, " to FindCATEntryRuns\n");
    ActiveCATEntries cursor;
    cursor.lun = lun;
    cursor.startLba = start;
    cursor.length = 0;
    bool found = false;
    {
        IOTracker search(IOTracker::READ_ONLY);
        found = CATManager::GetInstance()->getCATLookupTable().FindCATEntryRuns(cursor, end, search);
    }
    trace(csTraceVrbmFlow, "FindCATEntryRuns returns ", found, ": LUN ", cursor.lun, " LBA ", cursor.startLba, " len ",
          cursor.length, "\n");
    const uint64_t runStart = cursor.startLba;
    // Whole clusters of the mapped run inside the range, at most a step's worth.
    const uint64_t blocks =
        found && cursor.lun == lun && runStart < end
            ? std::min({uint64_t(cursor.length), end - runStart, MaxReclaimBlocks}) / kCluster * kCluster
            : 0;
    if (blocks == 0) {
        if (!found)
            trace(csTraceVrbmFlow, "no more clusters to reclaim\n");
        else if (cursor.lun != lun)
            trace(csTraceVrbmFlow, "no more clusters on this LUN\n");
        else
            trace(csTraceVrbmFlow, "no more clusters in this range\n");
        trace(csTraceVrbmFlow, "removing blocks ", start, "-", end - 1, " from DST\n");
        add(DstClustersChecked, count / kCluster);
        removeRange(table, start, count);
        return found ? DstStep::Settled : DstStep::SettledNothingFound;
    }
    if (runStart > start) {
        trace(csTraceVrbhFlow, "discarding ", start, "-", runStart - 1, "\n");
        removeRange(table, start, runStart - start);
        add(DstClustersChecked, (runStart - start) / kCluster);
    }
    add(DstClustersChecked, blocks / kCluster);
    trace(csTraceVrbmFlow, "reclaiming LBAs ", runStart, "-", runStart + blocks - 1, "\n");
    unsigned long unmapped = 0;
    unsigned long long lba = runStart;
    const StatusCode rc = CATManager::GetInstance()->ClusterRangeReclaim(lun, lba, uint32_t(blocks), unmapped);
    if (rc != StatusCode::Success) {
        // The run stays in the table; the next call tries again.
        trace(csTraceAllError, "reclaiming LBAs ", runStart, "-", runStart + blocks - 1, " on LUN ", lun,
              " failed: ", rc, "\n");
        return DstStep::Settled;
    }
    const uint64_t freed = blocks / kCluster - std::min<uint64_t>(unmapped, blocks / kCluster);
    add(DstClustersAllocated, freed);
    add(ReclaimableFound, freed);
    add(ClustersReclaimed, freed);
    add(Reclaimable, freed);
    add(Reclamations, freed);
    trace(csTraceVrbmFlow, "removing reclaimed blocks ", runStart, "-", runStart + blocks - 1, " from DST\n");
    removeRange(table, runStart, blocks);
    return DstStep::Settled;
}
