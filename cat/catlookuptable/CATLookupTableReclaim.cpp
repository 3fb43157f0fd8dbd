// Reclaim of the clusters that a LUN's LBA run maps: for the scavenger, with
// the age test that leaves alone what the host wrote again after the free,
// and for the deleted-LUN clean-up, without it. The cleared entries are
// written first; the clusters are released only once that write succeeded,
// so that no entry on disk names a cluster the pool may hand out again.

#include <memory>
#include <ostream>

#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "include/HexPrint.h"
#include "reclaim/ScavengerTicker.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

extern DiagnosticHandler CLTDiagnosticsHandler;

namespace {

// What a reclaim is working on, for the diagnostics dump.
class CLTReclaimRangeContext : private DiagnosticContext
{
public:
    CLTReclaimRangeContext(uint32_t lun, uint64_t lba, uint32_t sectors, uint8_t tick)
        : mLun(lun), mLba(lba), mSectors(sectors), mTick(tick)
    {
        CLTDiagnosticsHandler.RegisterContext(this);
    }
    ~CLTReclaimRangeContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override
    {
        out << "CATLookupTable::ReclaimRange() context" << std::endl
            << "LUN = " << std::dec << mLun << ", LBA = " << HexPrint(mLba, 0) << ", num sectors = " << mSectors
            << ", tick8 = " << HexPrint(mTick, 2) << std::endl
            << std::endl;
    }

private:
    uint32_t mLun;
    uint64_t mLba;
    uint32_t mSectors;
    uint8_t mTick;
};

}  // namespace

StatusCode CATLookupTable::ClusterRangeReclaim(uint32_t lun, unsigned long long& lba, uint32_t sectors,
                                               unsigned long& unmapped, bool ageTest, uint8_t tick,
                                               unsigned long& skipped)
{
    CLTReclaimRangeContext context(lun, lba, sectors, tick);
    IOTracker ro(IOTracker::READ_ONLY);
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    CATEntries batch;
    batch.entryBuffer = buffer.get();
    batch.bufferIndex = 0;
    unsigned long n = 0;
    StatusCode rc = ClusterRangeGet(lun, lba, sectors, batch, n, ro);
    if (rc != StatusCode::Success)
        return rc;

    ScavengerTicker* ticker = ScavengerTicker::GetInstance();
    const uint8_t now = ticker->tick8();
    const uint8_t threshold = ageTest ? uint8_t(now - tick + 5) : 0;
    IOTracker rw(IOTracker::RW);
    std::unique_ptr<ClusterRunList> runs(new ClusterRunList);
    runs->count = 0;
    unsigned long freed = 0;

    for (unsigned long i = 0; i < n; ++i) {
        CATEntry& e = batch.entry(uint32_t(i));
        if (e.MapsNothing()) {
            ++unmapped;
            continue;
        }
        if (uint8_t(now - e.GetTimestamp()) < threshold) {
            ++skipped;
            continue;
        }
        const uint32_t zone = e.GetZoneNumber();
        const uint32_t cluster = e.GetClusterNumber();
        ClusterRun* last = runs->count > 0 ? &runs->runs[runs->count - 1] : nullptr;
        if (last != nullptr && last->ZoneNumber == zone && last->ClusterNumber + last->numberOfClusters == cluster)
            ++last->numberOfClusters;
        else
            runs->runs[runs->count++] = ClusterRun{zone, cluster, 1};  // n <= 4112 runs
        ++freed;
        // Byte 6, the host write's tick, stays; the code's change is stamped in byte 5.
        e.SetZoneNumber(0);
        e.SetClusterNumber(0);
        e.SetHashKey(CATEntry::ClearedByReclaim);
    }

    StatusCode first = Complete(batch, rw, freed > 0);
    if (first != StatusCode::Success) {
        // The entries on disk may still name the clusters: none is released.
        CLTTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "
                          << "ClusterRangeReclaim: writing the cleared entries failed " << first << ", " << freed
                          << " clusters left allocated, LUN " << lun << " LBA " << HexPrint(lba, 0) << std::endl;
        rw.commitIfDirty();
        return first;
    }
    if (reclaimWrittenHook != nullptr)
        reclaimWrittenHook(*this, freed);
    for (unsigned long r = 0; r < runs->count; ++r) {
        ClusterRun& run = runs->runs[r];
        const StatusCode released = clusterManager->DeallocateClusters(run, rw);
        if (released == StatusCode::Success)
            continue;
        if (first == StatusCode::Success)
            first = released;
        CLTTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "
                          << "ClusterRangeReclaim:DeallocateClusters error " << released << " ( " << run.ZoneNumber
                          << ", " << run.ClusterNumber << ", " << run.numberOfClusters << ") LUN " << lun << " LBA "
                          << HexPrint(lba, 0) << " - " << HexPrint(lba + sectors, 0) << std::endl;
    }
    if (freed > 0)
        rw.commit();
    return first;
}
