// Clusters for host writes. A redirect set gets new clusters for everything
// it touches, an in-place range only for its holes. Either way the new
// clusters are mapped only once the data is on disk (ClusterRangeMap), and a
// replaced cluster is released only once the entry that named it has been
// rewritten: writes above 4 KiB are not replayed from the write journal, so a
// map that ran ahead of the data would name clusters holding someone else's
// old data after a power cut or a failed zone write.

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "include/HexPrint.h"
#include "reclaim/ScavengerTicker.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

extern Trace CATMTraceErrorFlow;
Trace CATMTraceVRBMFlow("catmanager", "vrbm", "flow", false);  // declared with the lookup table

namespace {

constexpr const char* kSourceName = "CATLookupTablePopulate.cpp";

void traceError(unsigned line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void traceError(unsigned line, const char* format, ...)
{
    if (!Trace::IsEnabled() || !CATMTraceErrorFlow.IsTracing())
        return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    CATMTraceErrorFlow << kSourceName << ":" << line << " " << text << std::flush;
}
#define POP_ERROR(...) traceError(unsigned(__LINE__), __VA_ARGS__)

uint8_t tick8() { return ScavengerTicker::GetInstance()->tick8(); }

// The CAT manager's injection point, when it fires: then `code` is its status.
bool injected(unsigned long point, StatusCode& code)
{
    ErrorInjection& table = CATManager::GetInstance()->getErrorInjection();
    bool fired = false;
    code = table.apiErrorInject(point, StatusCode::CATM_LBAOutOfRange, fired);
    if (fired) {
        std::string name, description;
        table.apiErrorName(point, name, description);
        table.getTrace() << "Injecting API Error: " << name << " " << description << " with StatusCode " << code
                         << std::endl;
    }
    return fired;
}

// Appends cluster (zone, cluster) to a list of runs, growing the last run
// when it continues it.
bool appendCluster(ClusterRun* runs, unsigned long& count, unsigned long room, uint32_t zone, uint32_t cluster)
{
    if (count > 0) {
        ClusterRun& last = runs[count - 1];
        if (last.ZoneNumber == zone && last.ClusterNumber + last.numberOfClusters == cluster) {
            ++last.numberOfClusters;
            return true;
        }
    }
    if (count >= room)
        return false;
    runs[count++] = ClusterRun{zone, cluster, 1};
    return true;
}

// The new mapping of a slot: the host wrote it at `tick`.
void mapSlot(CATEntry& e, uint32_t zone, uint32_t cluster, uint8_t tick)
{
    e.SetZoneNumber(zone);
    e.SetClusterNumber(cluster);
    e.SetTimestamp(tick);
    e.SetHashKey(CATEntry::HostWritten);
}

// The clusters (LUN, lba, sectors) touches, or false when the range is past
// the LUN's limit (traced).
bool clustersOf(const CATLookupTable& t, uint32_t lun, uint64_t lba, uint32_t sectors, uint32_t& n)
{
    const uint64_t limit = lun < CATLookupTable::MAX_LUNS ? t.lbaLimit[lun] + 1 : 0;
    const uint64_t end = lba + sectors;
    if (lun >= CATLookupTable::MAX_LUNS || end > limit || end < lba || sectors == 0) {
        CATMTraceErrorFlow << kSourceName << ":" << __LINE__ << " " << "LBA Out of range " << HexPrint(end, 0) << " > "
                           << HexPrint(limit, 0) << std::endl;
        return false;
    }
    n = uint32_t(((end - (lba & ~7ULL) - 1) >> 3) + 1);
    return true;
}

// A first section starts with no results of an earlier one.
void startPlan(ClusterPlan& plan, bool inPlace)
{
    plan.clusters = 0;
    plan.newClusters = 0;
    plan.numRuns = 0;
    plan.numNewRuns = 0;
    plan.allocated = false;
    plan.inPlace = inPlace;
}

}  // namespace

StatusCode CATLookupTable::ClusterRangePopulate(ClusterPlan& plan)
{
    startPlan(plan, false);
    // The scratch holds 64 entries of 4112 clusters in all; refused before anything changes.
    if (plan.numEntries > ClusterPlan::kMaxEntries) {
        POP_ERROR("ClusterRangePopulate: a set of %u entries is more than %u\n", plan.numEntries,
                  ClusterPlan::kMaxEntries);
        return StatusCode::InternalError;
    }
    uint64_t needed = 0;
    for (uint32_t i = 0; i < plan.numEntries; ++i) {
        const ClusterPlanEntry& x = plan.entries[i];
        const uint64_t end = x.lba + x.sectors;
        if (x.status == StatusCode::Success && x.sectors != 0 && end >= x.lba)
            needed += ((end - (x.lba & ~7ULL) - 1) >> 3) + 1;
    }
    if (needed > ClusterPlan::kMaxClusters) {
        POP_ERROR("ClusterRangePopulate: a set of %llu clusters is more than %u\n",
                  static_cast<unsigned long long>(needed), ClusterPlan::kMaxClusters);
        return StatusCode::InternalError;
    }

    StatusCode result = StatusCode::LastStatusCode;
    plan.tick = tick8();
    StatusCode code;
    if (injected(CATManager::kInjectRangeAllocateOOR, code))
        return code;

    IOTracker iot(IOTracker::RW);
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    CATEntries batches[ClusterPlan::kMaxEntries];
    uint32_t clusters = 0;
    auto completeAll = [&](uint32_t upTo) {
        for (uint32_t k = 0; k < upTo; ++k)
            if (plan.entries[k].clusters != 0)
                Complete(batches[k], iot, false);
    };

    for (uint32_t i = 0; i < plan.numEntries; ++i) {
        ClusterPlanEntry& x = plan.entries[i];
        x.firstCluster = clusters;
        x.clusters = 0;
        if (x.status != StatusCode::Success)
            continue;  // it gives no data to the set's window either
        uint32_t n = 0;
        if (!clustersOf(*this, x.lun, x.lba, x.sectors, n)) {
            x.status = StatusCode::CATM_LBAOutOfRange;
            continue;
        }
        batches[i].entryBuffer = buffer.get();
        batches[i].bufferIndex = clusters;
        result = GetCATEntry(batches[i], x.lun, x.lba, n, iot);
        x.status = result;
        if (result != StatusCode::Success) {
            POP_ERROR("ClusterRangePopulate::GetCATEntry failed req = %ld\n", long(i));
            completeAll(i);
            iot.commitIfDirty();
            return result;
        }
        x.clusters = n;
        clusters += n;
    }
    if (clusters == 0) {
        POP_ERROR("ClusterRangePopulate::SetCATEntry failed (%s)\n", result.Dump().c_str());
        iot.commitIfDirty();
        return result;
    }

    unsigned long numRuns = 0;
    result = clusterManager->AllocateClusters(clusters, 0, 0xFFFFFFFF, numRuns, plan.runs, iot);
    // The map does not change before the data is on disk: the batches end unwritten.
    completeAll(plan.numEntries);
    if (result != StatusCode::Success) {
        POP_ERROR("ClusterRangePopulate::AllocateCluster failed (%s)\n", result.Dump().c_str());
        iot.commitIfDirty();
        return result;
    }
    plan.numRuns = numRuns;
    plan.clusters = clusters;
    plan.newClusters = clusters;
    plan.allocated = true;
    result = iot.commit();
    if (result != StatusCode::Success) {
        POP_ERROR("ClusterRangePopulate: allocation commit failed (%s)\n", result.Dump().c_str());
        ClusterRangeAbandon(plan);
    }
    return result;
}

StatusCode CATLookupTable::ClusterRangeCheck(ClusterPlan& plan)
{
    startPlan(plan, true);
    if (plan.numEntries != 1) {
        POP_ERROR("ClusterRangeCheck: an in-place range is one entry, not %u\n", plan.numEntries);
        return StatusCode::InternalError;
    }
    ClusterPlanEntry& x = plan.entries[0];
    x.firstCluster = 0;
    x.clusters = 0;
    {
        const uint64_t end = x.lba + x.sectors;
        if (x.sectors != 0 && end >= x.lba &&
            ((end - (x.lba & ~7ULL) - 1) >> 3) + 1 > ClusterPlan::kMaxInPlaceClusters) {
            POP_ERROR("ClusterRangeCheck: a range of more than %u clusters\n", ClusterPlan::kMaxInPlaceClusters);
            return StatusCode::InternalError;
        }
    }
    StatusCode code;
    if (injected(CATManager::kInjectRangeCheckOOR, code)) {
        x.status = code;
        return code;
    }

    IOTracker ro(IOTracker::READ_ONLY);
    plan.tick = tick8();
    const uint8_t tick = plan.tick;
    CATMTraceVRBMFlow << "Cluster Range check (LBA " << HexPrint(x.lba, 0) << " for " << std::dec << x.sectors
                      << " sectors)" << std::endl;
    uint32_t n = 0;
    if (!clustersOf(*this, x.lun, x.lba, x.sectors, n)) {
        x.status = StatusCode::CATM_LBAOutOfRange;
        return x.status;
    }

    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    CATEntries batch;
    batch.entryBuffer = buffer.get();
    StatusCode result = GetCATEntry(batch, x.lun, x.lba, n, ro);
    if (result != StatusCode::Success) {
        x.status = result;
        return result;
    }

    unsigned long holes = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (batch.entry(i).MapsNothing())
            plan.holeSlot[holes++] = uint16_t(i);
    std::unique_ptr<IOTracker> rw;
    if (holes != 0) {
        rw.reset(new IOTracker(IOTracker::RW));
        unsigned long runs = 0;
        result = clusterManager->AllocateClusters(holes, 0, 0xFFFFFFFF, runs, plan.newRuns, *rw);
        if (result != StatusCode::Success) {
            Complete(batch, ro, false);
            rw->commitIfDirty();
            x.status = result;
            return result;
        }
        plan.numNewRuns = runs;
        plan.newClusters = holes;
        plan.allocated = true;
    }

    // Mapped clusters are overwritten where they are, stamped with the write's
    // tick now, so that a reclaim of an older free leaves them alone while
    // their data is being written. Holes are mapped once their data is on disk.
    bool changed = false;
    ClusterRunCursor fresh(plan.newRuns, plan.numNewRuns);
    unsigned long runs = 0;
    for (uint32_t i = 0; i < n; ++i) {
        CATEntry& e = batch.entry(i);
        uint32_t zone = e.GetZoneNumber();
        uint32_t cluster = e.GetClusterNumber();
        if (e.MapsNothing()) {
            fresh.next(zone, cluster);
        } else if (e.GetTimestamp() != tick || e.GetHashKey() == CATEntry::Relocated) {
            e.SetTimestamp(tick);
            e.SetHashKey(CATEntry::HostWritten);
            changed = true;
        }
        appendCluster(plan.runs, runs, ClusterPlan::kMaxClusters, zone, cluster);
    }
    plan.numRuns = runs;
    plan.clusters = n;
    x.clusters = n;

    if (changed && !rw)
        rw.reset(new IOTracker(IOTracker::RW));
    result = Complete(batch, changed ? *rw : ro, changed);
    if (result != StatusCode::Success) {
        // Nothing names the new clusters yet: they go back.
        if (plan.allocated) {
            for (unsigned long r = 0; r < plan.numNewRuns; ++r)
                clusterManager->DeallocateClusters(plan.newRuns[r], *rw);
            plan.allocated = false;
        }
        rw->commitIfDirty();
        plan.numRuns = 0;
        x.status = result;
        return result;
    }
    if (rw)
        result = rw->commit();
    if (result != StatusCode::Success) {
        // No entry names the holes' clusters yet: they go back, as for a set.
        POP_ERROR("ClusterRangeCheck: allocation commit failed (%s)\n", result.Dump().c_str());
        ClusterRangeAbandon(plan);
        plan.numRuns = 0;
    }
    x.status = result;
    return result;
}

StatusCode CATLookupTable::ClusterRangeMap(ClusterPlan& plan)
{
    if (!plan.allocated)
        return StatusCode::Success;
    IOTracker iot(IOTracker::RW);
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    CATEntries batches[ClusterPlan::kMaxEntries];
    ClusterRunList& released = plan.released;
    released.count = 0;
    const uint8_t tick = plan.tick;

    // Read again: a reclaim or the defragmenter may have changed the old
    // mapping while the data was written.
    uint32_t read = 0;
    StatusCode result = StatusCode::Success;
    for (; read < plan.numEntries; ++read) {
        const ClusterPlanEntry& x = plan.entries[read];
        if (x.status != StatusCode::Success || x.clusters == 0)
            continue;
        batches[read].entryBuffer = buffer.get();
        batches[read].bufferIndex = x.firstCluster;
        result = GetCATEntry(batches[read], x.lun, x.lba, x.clusters, iot);
        if (result != StatusCode::Success)
            break;
    }
    if (result != StatusCode::Success) {
        POP_ERROR("ClusterRangeMap::GetCATEntry failed (%s), new clusters given back\n", result.Dump().c_str());
        for (uint32_t k = 0; k < read; ++k)
            if (plan.entries[k].status == StatusCode::Success && plan.entries[k].clusters != 0)
                Complete(batches[k], iot, false);
        iot.commitIfDirty();
        ClusterRangeAbandon(plan);
        return result;
    }

    // The slot's old cluster joins the runs to release, unless the entry's
    // code says the host does not own it.
    auto replace = [&](CATEntry& e, uint32_t slot) {
        if (e.MapsNothing())
            return;
        const uint8_t code = e.GetHashKey();
        if (code == CATEntry::HostWritten || code == CATEntry::Relocated) {
            if (!appendCluster(released.runs, released.count, ClusterRunList::kRuns, e.GetZoneNumber(),
                               e.GetClusterNumber()))
                POP_ERROR("ClusterRangeMap: no room to release (%u, %u, 1)\n", e.GetZoneNumber(),
                          e.GetClusterNumber());
        } else {
            coutTrace << "Skip freeing cluster : detected bad hash " << std::endl
                      << e << " catEntriesUsed = " << slot << std::endl;
        }
    };

    if (plan.inPlace) {
        ClusterRunCursor fresh(plan.newRuns, plan.numNewRuns);
        CATEntries& batch = batches[0];
        for (unsigned long k = 0; k < plan.newClusters; ++k) {
            uint32_t zone = 0, cluster = 0;
            fresh.next(zone, cluster);
            CATEntry& e = batch.entry(plan.holeSlot[k]);
            replace(e, plan.holeSlot[k]);
            mapSlot(e, zone, cluster, tick);
        }
    } else {
        ClusterRunCursor fresh(plan.runs, plan.numRuns);
        for (uint32_t i = 0; i < plan.numEntries; ++i) {
            const ClusterPlanEntry& x = plan.entries[i];
            if (x.status != StatusCode::Success)
                continue;
            for (uint32_t s = 0; s < x.clusters; ++s) {
                uint32_t zone = 0, cluster = 0;
                fresh.next(zone, cluster);
                CATEntry& e = batches[i].entry(s);
                replace(e, x.firstCluster + s);
                mapSlot(e, zone, cluster, tick);
            }
        }
    }

    for (uint32_t i = 0; i < plan.numEntries; ++i) {
        const ClusterPlanEntry& x = plan.entries[i];
        if (x.status != StatusCode::Success || x.clusters == 0)
            continue;
        const StatusCode rc = Complete(batches[i], iot, true);
        if (result == StatusCode::Success)
            result = rc;
    }
    plan.allocated = false;
    if (result != StatusCode::Success) {
        // Whatever reached the disk, no cluster an entry may still name is freed:
        // the new clusters and the old stay allocated.
        POP_ERROR("ClusterRangePopulate::SetCATEntry failed (%s), %lu new clusters and %lu runs left allocated\n",
                  result.Dump().c_str(), plan.newClusters, released.count);
        iot.commitIfDirty();
        return result;
    }

    ReleaseReplacedClusters(plan, iot);
    return iot.commit();
}

void CATLookupTable::ReleaseReplacedClusters(ClusterPlan& plan, IOTracker& iot)
{
    ClusterRunList& released = plan.released;
    for (unsigned long r = 0; r < released.count; ++r) {
        ClusterRun& run = released.runs[r];
        const StatusCode rc = clusterManager->DeallocateClusters(run, iot);
        if (rc != StatusCode::Success)
            POP_ERROR("%s. ClusterRangePopulate::DeallocateClusters - possible cluster run leak (%lu, %lu, %lu) due to "
                      "error 0x%8.8lx\n",
                      r + 1 < released.count ? "1" : "2", static_cast<unsigned long>(run.ZoneNumber),
                      static_cast<unsigned long>(run.ClusterNumber), static_cast<unsigned long>(run.numberOfClusters),
                      static_cast<unsigned long>(rc.value()));
    }
}

void CATLookupTable::ClusterRangeAbandon(ClusterPlan& plan)
{
    if (!plan.allocated)
        return;
    plan.allocated = false;
    const ClusterRun* runs = plan.inPlace ? plan.newRuns : plan.runs;
    const unsigned long count = plan.inPlace ? plan.numNewRuns : plan.numRuns;
    IOTracker iot(IOTracker::RW);
    for (unsigned long r = 0; r < count; ++r) {
        ClusterRun run = runs[r];
        const StatusCode rc = clusterManager->DeallocateClusters(run, iot);
        if (rc != StatusCode::Success)
            POP_ERROR("ClusterRangeAbandon::DeallocateClusters - possible cluster run leak (%lu, %lu, %lu) due to "
                      "error 0x%8.8lx\n",
                      static_cast<unsigned long>(run.ZoneNumber), static_cast<unsigned long>(run.ClusterNumber),
                      static_cast<unsigned long>(run.numberOfClusters), static_cast<unsigned long>(rc.value()));
    }
    iot.commitIfDirty();
}
