// The reclaim from allocation bitmaps: the ABUBs flag the blocks of the host
// volumes' allocation maps that the host wrote; each step takes one flagged
// block (read once into blockBuffer and kept there while it is searched),
// asks the volume's parser for its next free run and frees the whole clusters
// of the LUN behind it, sparing clusters written shortly before the block was
// read or since. A block whose runs are all handled goes back to its ABUB,
// which clears its flag unless a cluster was spared.
//
// Locks per step, in this order: the ABUB container's, then the ABUB's
// (both exclusive for the step's transaction), then the volume kind's parser;
// the block read and the map's search and reclaim take their own below them.

#include <algorithm>
#include <chrono>
#include <memory>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "include/AssertReport.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/PartitionParsing.h"
#include "reclaim/ScavengerTicker.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

using partitionparsing::trace;

namespace {

constexpr uint64_t kCluster = ClusterScavenger::BlocksPerCluster;
constexpr uint32_t kMaxRunBlocks = uint32_t(ClusterScavenger::MaxReclaimBlocks);

void assertNonZero(uint64_t value, const char* what)
{
    if (value == 0)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, "ScavengeFromBitmaps", what, value,
                              OVU_ASSERT_RELATION, "!=", "0", 0);
}

}  // namespace

// What the pass keeps between the steps of one partition in one call.
struct ClusterScavenger::BitmapPartition
{
    uint64_t currentBlock = 0;   // the allocation block worked on, 0 none
    uint64_t bufferedBlock = 0;  // the block whose data blockBuffer holds, 0 none
    uint64_t abubStamp = 0;      // the ABUB's creation stamp at the first step
    uint32_t segment = 0, bit = 0;
    uint32_t foundBit = 0, blockCount = 0;
    uint32_t unitIndex = 0, unitsInBuffer = 0;
    uint8_t readTick = 0;
    uint32_t spared = 0, errors = 0;
    uint64_t partitionStart = 0, firstCluster = 0, partitionEnd = 0;
    uint32_t clusterBlocks = 0;
    // Per segment, the flags handed back kept in this call: no new growth.
    std::vector<uint32_t> seen;

    void forgetBlock()
    {
        currentBlock = 0;
        bufferedBlock = 0;
        unitIndex = 0;
        spared = 0;
        errors = 0;
    }
};

// The whole LUN clusters of one free run: internal LBA and blocks.
struct ClusterScavenger::BitmapRun
{
    uint64_t start;
    uint32_t blocks;
};

namespace {

// The per-block alignment values of the search: a volume whose clusters do
// not start on the LUN's clusters gives up a part of each run's first one.
struct BlockAlignment
{
    uint32_t headUnits = 0, headFlag = 0, runHeadFlag = 0, maxRun = 0;
};

BlockAlignment alignmentOf(uint32_t lun, uint64_t firstLba, uint32_t clusterBlocks)
{
    const uint64_t internal = AlignmentManager::GetInstance()->GetAdjustedLba(lun, firstLba);
    const uint32_t head = internal % kCluster == 0 ? 0 : uint32_t(kCluster - internal % kCluster);
    BlockAlignment a;
    a.headUnits = head / clusterBlocks;
    a.headFlag = head % clusterBlocks != 0 ? 1 : 0;
    a.runHeadFlag = clusterBlocks == kCluster ? a.headFlag : 0;
    a.maxRun = kMaxRunBlocks / clusterBlocks + a.headFlag;
    return a;
}

// The step's transaction and locks, container first; on leaving, the step's
// time (once started) is counted and the locks go, the ABUB's first.
class BitmapStepHold
{
public:
    BitmapStepHold(AbubContainer& abubs, ClusterScavenger& owner, void (ClusterScavenger::*addTime)(uint32_t))
        : mIot(std::make_unique<IOTracker>(IOTracker::READ_ONLY)), mAbubs(abubs), mOwner(owner), mAddTime(addTime)
    {
        mAbubs.LockExtending(*mIot);
    }
    ~BitmapStepHold()
    {
        if (mAbub != nullptr) {
            (mOwner.*mAddTime)(uint32_t(std::min<int64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - mStart)
                    .count(),
                INT32_MAX)));
            mAbub->LockReleaseExtending();
        }
        mAbubs.LockReleaseExtending();
    }
    BitmapStepHold(const BitmapStepHold&) = delete;
    BitmapStepHold& operator=(const BitmapStepHold&) = delete;

    void lock(Abub& abub)
    {
        abub.LockExtending(*mIot);
        mAbub = &abub;
        mStart = std::chrono::steady_clock::now();
    }
    IOTracker& iot() { return *mIot; }

private:
    std::unique_ptr<IOTracker> mIot;
    AbubContainer& mAbubs;
    ClusterScavenger& mOwner;
    void (ClusterScavenger::*mAddTime)(uint32_t);
    Abub* mAbub = nullptr;
    std::chrono::steady_clock::time_point mStart;
};

void traceRead(const char* lead, uint64_t lba, uint32_t count, const StatusCode& rc)
{
    trace(csTraceAllError, lead, "lba ", lba, " blocks ", count, " status ", rc, "\n");
}

}  // namespace

uint32_t ClusterScavenger::ScavengeFromBitmaps()
{
    CATManager* catManager = CATManager::GetInstance();
    // A map taken down under a loaded scavenger has nothing to free.
    if (!catManager->isLoaded())
        return NothingToDo;
    CATLookupTable& clt = catManager->getCATLookupTable();
    PartitionManager* partitions = PartitionManager::GetInstance();
    const uint32_t luns = std::min(clt.GetLunCount(), CATLookupTable::MAX_LUNS);
    if (luns == 0)
        return NothingToDo;
    uint32_t result = NothingToDo;
    for (uint32_t lun = 0; lun < luns; ++lun) {
        if (!clt.HasLunBeenUsed(lun))
            continue;
        for (uint32_t partition = 0; partition < partitions->GetNumPartitions(lun); ++partition) {
            BitmapPartition state;
            for (;;) {
                const BitmapStep step = ScavengeBitmapStep(lun, partition, state);
                if (step == BitmapStep::Failed)
                    result = DidWork;
                if (step != BitmapStep::Next)
                    break;
                callBitmapHook(BitmapHookPoint::StepDone, lun, partition, state, false);
                if (stopRequested())
                    return DidWork;
                schedule();
                result = DidWork;
                if (stopRequested())
                    return DidWork;
            }
            if (stopRequested())
                return result;
        }
    }
    return result;
}

void ClusterScavenger::callBitmapHook(BitmapHookPoint point, uint32_t lun, uint32_t partition,
                                      const BitmapPartition& state, bool freshRead)
{
    const BitmapHook hook = mBitmapHook.load(std::memory_order_acquire);
    if (hook != nullptr)
        hook(point, {lun, partition, state.currentBlock, state.blockCount, state.unitIndex, freshRead, state.readTick});
}

ClusterScavenger::BitmapStep ClusterScavenger::ScavengeBitmapStep(uint32_t lun, uint32_t partition,
                                                                  BitmapPartition& s)
{
    AbubContainer* abubs = AbubContainer::GetInstance();
    FilesystemManager* filesystems = FilesystemManager::GetInstance();
    BitmapStepHold hold(*abubs, *this, &ClusterScavenger::addRunTime);
    if (!abubs->HasAbubNoLock(lun, partition))
        return BitmapStep::EndPartition;
    Abub& abub = abubs->GetAbub(lun, partition);
    hold.lock(abub);

    // Volumes of host clusters under a LUN cluster are not reclaimed.
    if (filesystems->GetNumBlocksInCluster(lun, partition) < kCluster)
        return BitmapStep::EndPartition;

    if (s.abubStamp != 0 && abub.GetCreationStamp() != s.abubStamp) {
        // Made again since the last step: nothing of the old one holds.
        s.forgetBlock();
        s.abubStamp = 0;
    } else if (s.currentBlock != 0 && abub.HasBlockChanged(s.currentBlock)) {
        // The host rewrote it: read again, searched from its start.
        s.bufferedBlock = 0;
        s.unitIndex = 0;
        s.spared = 0;
        // A FAT cluster starts again from its first piece, which may be longer than the one left.
        if (const Fcub* fat = dynamic_cast<const Fcub*>(&abub); fat != nullptr && fat->GetUnitOfWork() != 0)
            s.blockCount = uint32_t(
                std::min<uint64_t>(fat->GetActiveCluster().GetEnd() - s.currentBlock, fat->GetUnitOfWork()));
    }

    if (s.currentBlock == 0) {
        std::vector<uint32_t> counts;
        abub.GetNumUpdatesInSegments(counts);
        if (s.seen.size() != counts.size())
            s.seen.assign(counts.size(), 0);
        if (std::all_of(counts.begin(), counts.end(), [](uint32_t c) { return c == 0; }))
            return BitmapStep::EndPartition;
        // The segment that grew most since the last look; flags kept in this
        // call are no growth, so a count below its seen one is none either.
        uint32_t best = 0, growth = 0;
        for (uint32_t i = 0; i < counts.size(); ++i) {
            const uint32_t g = counts[i] > s.seen[i] ? counts[i] - s.seen[i] : 0;
            if (g > growth) {
                growth = g;
                best = i;
            }
        }
        if (growth == 0)
            return BitmapStep::EndPartition;
        add(SegmentsChecked, 1);
        if (best == s.segment) {
            if (s.bit >= Abub::NumBitsPerSegment)
                s.bit = 0;
        } else {
            s.segment = best;
            s.bit = 0;
        }
        // A FAT cluster in mid-walk answers with its next piece, under its own flag.
        uint32_t found = s.foundBit;
        uint64_t lba = 0;
        uint32_t count = 0;
        if (!abub.GetNextSetFlag(s.segment, s.bit, found, lba, count))
            return BitmapStep::EndPartition;
        s.currentBlock = lba;
        s.foundBit = found;
        s.blockCount = count;
    }

    if (s.abubStamp == 0) {
        PartitionManager* partitions = PartitionManager::GetInstance();
        s.partitionStart = partitions->GetFirstBlockOfPartition(lun, partition);
        s.firstCluster = filesystems->GetFirstCluster(lun, partition, s.partitionStart);
        s.partitionEnd = s.partitionStart + partitions->GetNumBlocksInPartition(lun, partition);
        s.clusterBlocks = filesystems->GetNumBlocksInCluster(lun, partition);
        assertNonZero(s.partitionStart, "GetHlbaAsUintX(partitionStartBlock)");
        assertNonZero(s.firstCluster, "GetHlbaAsUintX(firstCluster)");
        assertNonZero(s.partitionEnd, "GetHlbaAsUintX(firstBlockAfterPartition)");
        assertNonZero(s.clusterBlocks, "GetHlbaAsUintX(numBlocksInHostCluster)");
    }

    FilesystemManager::ParserHold parser = filesystems->GetParser(lun, partition, s.firstCluster, abub, s.clusterBlocks);
    if (!parser)
        return BitmapStep::EndPartition;  // the volume went meanwhile
    parser->SetAllocBlockAddr(s.currentBlock, blockBuffer.data());
    const BlockAlignment align = alignmentOf(lun, parser->GetFirstLBAFromBlock(s.currentBlock), s.clusterBlocks);
    const uint32_t unitsPerBlock = parser->GetNumAllocUnitsInBlock();

    const bool freshRead = s.bufferedBlock != s.currentBlock;
    if (freshRead) {
        // The buffer holds the step's blocks and the one after them.
        OVU_ASSERT_OP(s.blockCount, <, BlockBufferBlocks);
        uint64_t next = 0;
        const bool withNext =
            (align.headUnits != 0 || align.headFlag != 0) && abub.GetNextFlag(s.segment, s.foundBit, next);
        s.readTick = ScavengerTicker::GetInstance()->tick8();
        s.bufferedBlock = s.currentBlock;
        mBitmapReads.fetch_add(1, std::memory_order_relaxed);
        LuAccessor lu(lun);
        uint8_t* const data = blockBuffer.data();
        StatusCode rc = StatusCode::Success;
        if (!withNext) {
            rc = lu.Read(DataBuffer{s.blockCount * 512, data}, s.currentBlock);
            if (rc != StatusCode::Success)
                traceRead("error reading from ", s.currentBlock, s.blockCount, rc);
        } else if (next == s.currentBlock + s.blockCount) {
            rc = lu.Read(DataBuffer{(s.blockCount + 1) * 512, data}, s.currentBlock);
            if (rc != StatusCode::Success)
                traceRead("error reading from ", s.currentBlock, s.blockCount + 1, rc);
        } else {
            const StatusCode first = lu.Read(DataBuffer{s.blockCount * 512, data}, s.currentBlock);
            const StatusCode second = lu.Read(DataBuffer{512, data + size_t(s.blockCount) * 512}, next);
            if (first != StatusCode::Success || second != StatusCode::Success) {
                trace(csTraceAllError, "error reading from ");
                if (first != StatusCode::Success)
                    traceRead("", s.currentBlock, s.blockCount, first);
                if (second != StatusCode::Success)
                    traceRead("", next, 1, second);
                rc = first != StatusCode::Success ? first : second;
            }
        }
        if (rc != StatusCode::Success) {
            // The block stays flagged; a later call reads it again.
            s.bufferedBlock = 0;
            return BitmapStep::Failed;
        }
        s.unitsInBuffer = s.blockCount * unitsPerBlock + (withNext ? align.headUnits + align.headFlag : 0);
    }
    callBitmapHook(BitmapHookPoint::BlockSearch, lun, partition, s, freshRead);

    add(BlocksChecked, 1);
    add(PerfBlocksChecked, 1);
    add(UnitsChecked, unitsPerBlock);
    add(PerfUnitsChecked, unitsPerBlock);

    uint32_t first = 0, units = 0;
    parser->GetNextFreeUnitRun(s.unitIndex, align.headUnits, 1, align.runHeadFlag, align.maxRun, s.unitsInBuffer,
                               first, units);
    if (units != 0) {
        add(UnitsFree, units);
        add(PerfUnitsFree, units);
        const uint64_t runLba = parser->GetLBAFromBlockAndAun(s.currentBlock, first);
        uint64_t blocks = uint64_t(units) * s.clusterBlocks;
        uint32_t continueBy = units;
        bool giveUp = false;
        if (runLba + blocks > s.partitionEnd) {
            const uint64_t inside = s.partitionEnd > runLba ? s.partitionEnd - runLba : 0;
            if (inside > kCluster - 1)
                blocks = inside;
            else
                giveUp = true;
        }
        uint64_t start = AlignmentManager::GetInstance()->GetAdjustedLba(lun, runLba);
        if (!giveUp && start % kCluster != 0) {
            const uint64_t shift = kCluster - start % kCluster;
            start += shift;
            blocks = blocks > shift ? blocks - shift : 0;
        }
        if (!giveUp && blocks % kCluster != 0) {
            blocks -= blocks % kCluster;
            if (blocks < kCluster) {
                giveUp = true;
            } else {
                if (blocks > kMaxRunBlocks)
                    blocks -= s.clusterBlocks - kCluster;
                // The cut shortened the last unit: it is searched again.
                if (units == align.maxRun)
                    continueBy = units - 1;
                // A single unit larger than one run would be found again at
                // every step and the pass would never end: free what is left
                // of its first part, if anything, and move past it.
                if (blocks < kCluster)
                    giveUp = true;
                else if (continueBy == 0)
                    continueBy = 1;
            }
        }
        if (giveUp) {
            // The block's search ends in this step.
            s.unitIndex = s.unitsInBuffer;
            units = 0;
        } else {
            if (!ReclaimBitmapRun(lun, s, BitmapRun{start, uint32_t(blocks)}))
                return BitmapStep::Failed;
            s.unitIndex = first + continueBy;
        }
    } else {
        s.unitIndex = s.unitsInBuffer;
    }

    // Finished: every run handled, none failed. A block with spared clusters
    // keeps its flag and is found again by a later call.
    if (units == 0 && s.errors == 0) {
        const bool keep = s.spared != 0;
        abub.BlocksAreDone(LbaRange(s.currentBlock, s.blockCount), keep, hold.iot());
        add(AbubCommits, 1);
        if (keep && s.segment < s.seen.size())
            ++s.seen[s.segment];
        s.bit = s.foundBit + 1;
        s.forgetBlock();
    }
    if (s.abubStamp == 0)
        s.abubStamp = abub.GetCreationStamp();
    return BitmapStep::Next;
}

bool ClusterScavenger::ReclaimBitmapRun(uint32_t lun, BitmapPartition& s, const BitmapRun& run)
{
    CATManager* catManager = CATManager::GetInstance();
    const uint64_t end = run.start + run.blocks;
    // Runs over never-written parts of the LUN need no reclaim.
    ActiveCATEntries cursor;
    cursor.lun = lun;
    cursor.startLba = run.start;
    cursor.length = 0;
    bool found = false;
    {
        IOTracker search(IOTracker::READ_ONLY);
        found = catManager->getCATLookupTable().FindCATEntryRuns(cursor, end, search);
    }
    const bool worth = found && cursor.lun == lun && cursor.startLba + kCluster <= end;
    const uint64_t clusters = run.blocks / kCluster;
    unsigned long spared = 0;
    unsigned long unmapped = clusters;
    if (worth) {
        unmapped = 0;
        unsigned long long lba = run.start;
        const StatusCode rc = catManager->ClusterRangeReclaim(lun, lba, run.blocks, s.readTick, spared, unmapped);
        if (rc != StatusCode::Success) {
            // What it freed before failing is not known: nothing is counted.
            trace(csTraceAllError, "error during ClusterRangeReclaim, status ", rc, "\n");
            ++s.errors;
            return false;
        }
    }
    unmapped = std::min<unsigned long>(unmapped, clusters);
    spared = std::min<unsigned long>(spared, clusters - unmapped);
    const uint64_t freed = clusters - unmapped - spared;
    add(UnitsFreeButAllocated, clusters - unmapped);
    add(PerfUnitsFreeButAllocated, clusters - unmapped);
    add(ReclaimableFound, freed);
    add(ClustersReclaimed, freed);
    add(Reclaimable, freed);
    add(Reclamations, freed);
    add(NotReclaimedTimestamp, spared);
    add(NotDoneTimestamp, spared);
    s.spared += uint32_t(spared);
    return true;
}
