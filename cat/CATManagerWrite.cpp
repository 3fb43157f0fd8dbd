// The map's write protocol: a write set's clusters are planned under
// lCATMLock, its data written to them with no lock held, and only then are
// they named in the map, after which the clusters they replace are released.
// A failed zone write gives the new clusters back and leaves the map alone.
// The host LBA cache's ranges hold the set's data throughout.

#include <memory>
#include <ostream>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/MapHostCache.h"
#include "host/HostRequest.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

namespace {

constexpr uint32_t kClusterBytes = 4096;

}  // namespace

PostWriteElemContext::PostWriteElemContext(PostWriteElem& pwe) : mPwe(&pwe)
{
    CacheManagerDiagnosticsHandler.RegisterContext(this);
}

void PostWriteElemContext::DisplayContext(std::ostream& out)
{
    out << "PostWritePkt::element context" << std::endl << *mPwe << std::endl;
}

std::ostream& operator<<(std::ostream& out, PostWriteElem& pwe)
{
    out << "PWE " << std::hex << reinterpret_cast<uintptr_t>(&pwe) << std::dec << " numTags = " << pwe.numTags
        << " totalLength = " << uint64_t(pwe.totalLength) * 512 << " IOT for this set = " << std::hex
        << (pwe.iot ? pwe.iot->getID() : 0) << std::dec << std::endl;
    for (uint32_t i = 0; i < pwe.numTags && i < PostWriteElem::kMaxTags; ++i) {
        const PostWriteElem::Entry& e = pwe.entries[i];
        out << "TAG# " << i << " LUN = " << e.lun << " LBA = " << std::hex << e.lba << std::dec
            << " length = " << e.length << " iot = " << std::hex << (e.iot ? e.iot->getID() : 0) << std::dec
            << std::endl;
    }
    return out;
}

StatusCode CATManager::WriteRangeMultiple(PostWriteElem& set)
{
    PostWriteElemContext context(set);
    const StatusCode rc = WriteBackRangeMultiple(set);
    if (rc != StatusCode::Success && set.numTags <= PostWriteElem::kMaxTags)
        for (uint32_t i = 0; i < set.numTags; ++i)
            if (set.entries[i].cto != nullptr)
                mHostCache->ClearCTO(*set.entries[i].cto);
    return rc;
}

StatusCode CATManager::WriteBackRangeMultiple(PostWriteElem& set)
{
    // The plan's tables only hold this much; nothing is changed for more.
    if (set.numTags > PostWriteElem::kMaxTags || set.iot == nullptr || (set.inPlace != 0 && set.numTags != 1))
        return StatusCode::InternalError;
    std::unique_ptr<ClusterPlan> plan(new ClusterPlan);
    StatusCode rc = PlanClusterRange(set, *plan);
    if (rc != StatusCode::Success)
        return rc;
    rc = WriteClusterRuns(set, *plan);
    if (rc != StatusCode::Success) {
        // The entries keep their old clusters and old data.
        AbandonClusterRange(*plan);
        return rc;
    }
    rc = MapClusterRange(*plan);
    if (set.inPlace != 0 && plan->newClusters != 0)
        set.newClusters = 1;
    return rc;
}

StatusCode CATManager::PlanClusterRange(PostWriteElem& set, ClusterPlan& plan)
{
    plan.reset(set.inPlace != 0);
    for (uint32_t i = 0; i < set.numTags; ++i) {
        PostWriteElem::Entry& e = set.entries[i];
        const StatusCode status = e.request != nullptr ? e.request->status : StatusCode(StatusCode::Success);
        plan.add(e.lun, e.lba, e.length, status);
    }

    LockMapExclusive();
    const StatusCode rc = set.inPlace == 0 ? mCLT.ClusterRangePopulate(plan) : mCLT.ClusterRangeCheck(plan);
    ReleaseMap();
    // An entry the map refused keeps its own code and gives no data.
    for (uint32_t i = 0; i < set.numTags; ++i) {
        PostWriteElem::Entry& e = set.entries[i];
        if (e.request != nullptr && plan.entries[i].status != StatusCode::Success &&
            e.request->status == StatusCode::Success)
            e.request->status = plan.entries[i].status;
    }
    return rc;
}

StatusCode CATManager::WriteClusterRuns(PostWriteElem& set, const ClusterPlan& plan)
{
    // The data of the entries the map took, in the order their clusters were planned.
    DataWindow joined;
    for (uint32_t i = 0; i < set.numTags; ++i) {
        PostWriteElem::Entry& e = set.entries[i];
        if (plan.entries[i].status != StatusCode::Success) {
            coutTrace << "bad status code " << plan.entries[i].status << std::endl;
            continue;
        }
        if (e.cto != nullptr)
            joined.add(e.cto->mWindow);
    }

    // The runs must cover the joined data exactly, or a run would get
    // another LBA's bytes.
    uint64_t total = 0;
    for (unsigned long r = 0; r < plan.numRuns; ++r)
        total += uint64_t(plan.runs[r].numberOfClusters) * kClusterBytes;
    if (total != joined.GetLength()) {
        HLBATraceError << "HLBAT: the runs cover " << total << " bytes, the set's data " << joined.GetLength()
                       << std::endl;
        return StatusCode::InternalError;
    }
    ZoneManager* zm = ZoneManager::GetInstance();
    ClusterManager* cm = ClusterManager::GetInstance();
    uint32_t offset = 0;
    StatusCode rc = StatusCode::Success;
    for (unsigned long r = 0; r < plan.numRuns && rc == StatusCode::Success; ++r) {
        const ClusterRun& run = plan.runs[r];
        const uint32_t bytes = run.numberOfClusters * kClusterBytes;
        DataWindow piece(joined, offset, bytes);
        rc = zm->WriteData(run.ZoneNumber, cm->LocateCluster(run.ClusterNumber), piece, *set.iot);
        offset += bytes;
    }
    return rc;
}

StatusCode CATManager::MapClusterRange(ClusterPlan& plan)
{
    // Read again and mapped under the lock: a reclaim or the defragmenter may
    // have moved the old mapping while the data was written.
    LockMapExclusive();
    const StatusCode rc = mCLT.ClusterRangeMap(plan);
    ReleaseMap();
    return rc;
}

void CATManager::AbandonClusterRange(ClusterPlan& plan)
{
    mCLT.ClusterRangeAbandon(plan);
}
