#ifndef OVU_CAT_CATLOOKUPTABLE_CATLOOKUPTABLE_H
#define OVU_CAT_CATLOOKUPTABLE_CATLOOKUPTABLE_H

// The CAT lookup table (CLT): for each of the 16 LUNs its CAT-zone count,
// maximum LBA, unique identifier, the zones that hold its CAT and a bitmap of
// the CAT chunks ever zeroed. Persisted as zone-0 record 3 "CATLooku" and held
// whole in memory; the in-memory record is the authoritative copy while the
// pack is loaded, and every change is written through at once.
//
// Record layout (little-endian). Header sector, bytes 0-511:
//     0  signature "CATLooku"          8 header length 382 (what the CRC covers)
//    10  version 4                     12 LUN count 16
//    16  16 LUN records of 16 bytes    272 flags
//   276  chunks per zone at creation   280 CRC (GetCRC of 0-381, this field 0)
//   284  max LBA bits 32-63, u32 per LUN
//   348  unique identifier, u16 per LUN
//   380  next unique identifier        382-511 zero
// LUN record: CAT-zone count (0: free), reserved, LUN number, max LBA bits 0-31.
// Then 16 LUN blocks of lunBlockSize bytes from byte 512: the zone list
// (u32 per slot, 0 = no zone yet) and the chunk-used bitmap (one bit per
// chunk of every slot, bit c of the little-endian word c / 32).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iosfwd>

#include "buffers/DataWindow.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATEntry.h"
#include "include/ObjectPool.h"
#include "pack/Zone0InfoTable.h"
#include "util/ManagerBase.h"
#include "util/ReentrantLockObject.h"
#include "util/Statistics.h"
#include "util/Trace.h"

class CacheTrackerObject;
class ClusterManager;
class IOTracker;
class ZoneMetaDataTracker;

// The entry buffer of a write set or a read miss; batches point into it at
// their own bufferIndex.
class WriteCATEntries : public ObjectPool<WriteCATEntries>
{
public:
    static constexpr uint32_t kEntries = 4112;

    CATEntry& at(uint32_t index) { return entries[index]; }
    const CATEntry& at(uint32_t index) const { return entries[index]; }

    CATEntry entries[kEntries];
};

// One batch of consecutive CAT entries of one LUN: filled by a lookup, ended
// by Complete. Holds the range locks of its CAT sectors from the lookup on,
// when every entry came from a zeroed chunk.
struct CATEntries
{
    uint32_t bufferIndex = 0;
    uint32_t catEntryOffset = 0;     // entry in sector of the first entry
    uint32_t numCATEntries = 0;
    CacheTrackerObject* pCto = nullptr;   // locked sectors in the first CAT zone
    CacheTrackerObject* pCto2 = nullptr;  // and in the next one
    DataWindow window;                    // the panes of pCto, then of pCto2
    WriteCATEntries* entryBuffer = nullptr;
    bool crossesZones = false;
    uint32_t lun = 0;
    uint32_t secondZoneBytes = 0;    // 512 x sectors covered in the next slot
    uint32_t firstSector = 0;        // in the first CAT zone
    uint32_t firstZoneSectors = 0;
    uint32_t zoneSlot = 0;

    CATEntry& entry(uint32_t i) { return entryBuffer->at(bufferIndex + i); }
};

// ---- populate, check and reclaim: the plan of a host write ----
//
// The clusters of a host write are mapped in two sections under lCATMLock,
// with the data written between them, so that no entry names a new cluster
// before its data is on disk and no replaced cluster is free before the entry
// that named it has been rewritten:
//   1. ClusterRangePopulate (a redirect set) or ClusterRangeCheck (an in-place
//      range) reads the entries, allocates the new clusters, stamps the mapped
//      entries of an in-place range, commits, and fills `runs`;
//   2. the caller releases lCATMLock and writes `runs` in order;
//   3. every run written: ClusterRangeMap under lCATMLock maps the new clusters
//      and then releases the ones they replace; a run failed:
//      ClusterRangeAbandon releases the new clusters, the entries stay.
// The host cache range locks of the write are held from 1 to 3.

// One entry of a write set: a whole-cluster range of one LUN.
struct ClusterPlanEntry
{
    uint32_t lun = 0;
    uint64_t lba = 0;
    uint32_t sectors = 0;
    // In: the entry's request status; only Success entries get clusters.
    // Out of the first section: CATM_LBAOutOfRange for a range past its LUN's
    // limit, or the status of its lookup.
    StatusCode status = StatusCode::Success;
    uint32_t firstCluster = 0;  // index of its first cluster among the plan's
    uint32_t clusters = 0;      // clusters it touches; 0 when it was refused
};

// Hands out the clusters of a list of runs in order, run by run.
class ClusterRunCursor
{
public:
    ClusterRunCursor(const ClusterRun* runs, unsigned long count) : mRuns(runs), mCount(count) {}
    // The next cluster; false once every run is handed out.
    bool next(uint32_t& zone, uint32_t& cluster)
    {
        while (mRun < mCount && mAt >= mRuns[mRun].numberOfClusters) {
            ++mRun;
            mAt = 0;
        }
        if (mRun >= mCount)
            return false;
        zone = mRuns[mRun].ZoneNumber;
        cluster = mRuns[mRun].ClusterNumber + mAt++;
        return true;
    }

private:
    const ClusterRun* mRuns;
    unsigned long mCount;
    unsigned long mRun = 0;
    uint32_t mAt = 0;
};

// Up to 4112 cluster runs.
struct ClusterRunList : public ObjectPool<ClusterRunList>
{
    static constexpr uint32_t kRuns = 4112;
    unsigned long count = 0;
    ClusterRun runs[kRuns];
};

class ClusterPlan : public ObjectPool<ClusterPlan>
{
public:
    static constexpr uint32_t kMaxEntries = 64;
    static constexpr uint32_t kMaxClusters = 4112;        // a set's
    static constexpr uint32_t kMaxInPlaceClusters = 514;  // an in-place range's

    // Empties the plan for a new write.
    void reset(bool inPlaceWrite)
    {
        inPlace = inPlaceWrite;
        numEntries = 0;
        clusters = 0;
        newClusters = 0;
        numRuns = 0;
        numNewRuns = 0;
        allocated = false;
    }
    // A set entry (or the in-place range, alone); false when the plan is full.
    bool add(uint32_t lun, uint64_t lba, uint32_t sectors, StatusCode status = StatusCode::Success)
    {
        if (numEntries >= kMaxEntries)
            return false;
        entries[numEntries++] = ClusterPlanEntry{lun, lba, sectors, status, 0, 0};
        return true;
    }
    // The clusters allocated by the first section that neither ClusterRangeMap
    // nor ClusterRangeAbandon has dealt with yet.
    bool holdsNewClusters() const { return allocated; }

    // Set by the caller.
    bool inPlace = false;
    uint32_t numEntries = 0;
    ClusterPlanEntry entries[kMaxEntries];

    // Filled by the first section.
    uint8_t tick = 0;                // the ticker's tick at its start: byte 6 of the written entries
    unsigned long clusters = 0;      // clusters of the entries that show Success
    unsigned long newClusters = 0;   // of which newly allocated (all of them for a set)
    unsigned long numRuns = 0;       // the runs to write, in the order of the host clusters
    ClusterRun runs[kMaxClusters];
    // In place: the runs allocated for the holes, and each new cluster's slot.
    unsigned long numNewRuns = 0;
    ClusterRun newRuns[kMaxInPlaceClusters];
    uint16_t holeSlot[kMaxInPlaceClusters];
    bool allocated = false;
    // The third section's scratch: the replaced clusters to release.
    ClusterRunList released;
};

// A cursor over the stretches of the map that lie in zeroed chunks.
struct ActiveCATEntries
{
    uint32_t lun = 0;
    uint64_t startLba = 0;
    uint32_t length = 0;  // sectors
};

class CATLookupTable : public ManagerBase
{
public:
    static constexpr uint32_t MAX_LUNS = 16;
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint32_t kHeaderLength = 0x017E;
    static constexpr uint16_t kVersion = 4;
    static constexpr uint16_t kFirstUniqueId = 1000;
    static constexpr uint32_t kMaxPieceBytes = 16384;

    // Header offsets.
    static constexpr uint32_t kOffHeaderLength = 8;
    static constexpr uint32_t kOffVersion = 10;
    static constexpr uint32_t kOffLunCount = 12;
    static constexpr uint32_t kOffLunRecords = 16;
    static constexpr uint32_t kLunRecordBytes = 16;
    static constexpr uint32_t kOffFlags = 272;
    static constexpr uint32_t kOffChunksPerZone = 276;
    static constexpr uint32_t kOffCRC = 280;
    static constexpr uint32_t kOffMaxLbaHigh = 284;
    static constexpr uint32_t kOffUniqueId = 348;
    static constexpr uint32_t kOffNextUniqueId = 380;
    // LUN record offsets.
    static constexpr uint32_t kLunOffZoneCount = 0;
    static constexpr uint32_t kLunOffReserved = 4;
    static constexpr uint32_t kLunOffNumber = 8;
    static constexpr uint32_t kLunOffMaxLbaLow = 12;

    static constexpr uint32_t CAT_ZONE_INFO_RECOVERY_SECTOR_WRITTEN = 1u << 0;
    static constexpr uint32_t CAT_ZONE_INFO_CLT_UPGRADE_IN_PROGRESS = 1u << 1;

    // Chunks per CAT zone on packs whose regions are larger than this.
    static constexpr uint32_t kLargeRegion = 0xD20000;
    static constexpr uint32_t kChunksLargeRegion = 3840;
    static constexpr uint32_t kChunksSmallRegion = 1536;

    // API error-injection points, in declaration order.
    enum ApiPoint : uint32_t { ReadCATZoneInfoDataCZ0E = 0, ClusterRangeGetOOR = 1, UpdateWriteFail = 2 };

    CATLookupTable();
    ~CATLookupTable() override;

    // ---- lifecycle and record I/O ----
    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override;
    // Once at start-up: the record's zone-0 entry and signature; registers "reportLuns".
    StatusCode Initialize(uint32_t zone0EntryId, const char* signature);

    // The pack geometry (CopyDrivePackData) turned into the table's quantities,
    // chunksPerZone and numberOfSectorsPerChunk; sizes the record buffer.
    void ComputeGeometry();
    // zoneList and chunkMap pointed into `record`.
    void SetViews();

    bool HasLunBeenUsed(uint32_t lun);
    uint16_t getLunIdentifier(uint32_t lun) const;

    Zone0InfoTable::Zone0Entry& GetCLTZone0InfoTable(bool create);
    Zone0InfoTable::Zone0Entry& CreateCLTZone0InfoTable();
    void InitCLTZone0InfoHeader(Zone0InfoTable::Zone0Entry& entry);
    // Part of the record: position at a multiple of 512 from its start.
    StatusCode WriteCATZoneInfoData(uint8_t* position, uint32_t sectors, IOTracker& iot);
    // The whole record, CRC first, in pieces of at most 16 KiB each committed at once.
    StatusCode WriteCATZoneInfoData();
    StatusCode WriteCATZoneHeaderData(IOTracker& iot);
    StatusCode ReadCATZoneInfoHeader(IOTracker& iot);
    StatusCode ReadOneCATZoneInfoData(uint32_t lun, IOTracker& iot);

    std::ostream& Dump(std::ostream& os, bool verbose);
    // "CLT Chunk Zeroing timings:" and the chunk zeroing figures; with reset
    // they are cleared and nothing is printed.
    void PerfInfo(std::ostream& os, bool brief, bool reset);
    // The capacity of (maxLba + 1) sectors in binary units: "2.00TiB".
    static void WriteCapacity(std::ostream& os, uint64_t maxLba);

    // ---- lookup and update (CATLookupTableUpdate.cpp) ----
    StatusCode GetCATEntry(CATEntries& entries, uint32_t lun, uint64_t lba, uint32_t number, IOTracker& iot);
    StatusCode ClusterRangeGet(uint32_t lun, unsigned long long& lba, uint32_t sectors, CATEntries& entries,
                               unsigned long& number, IOTracker& iot);
    StatusCode Update(CATEntries& entries, bool write, IOTracker& iot);
    StatusCode Complete(CATEntries& entries, IOTracker& iot, bool write);
    StatusCode CreateCATZone(uint32_t lun, uint32_t slot, IOTracker& iot);
    StatusCode CleanCATZone(uint32_t lun, uint32_t slot, uint32_t first, uint32_t count, IOTracker& iot);
    bool FindCATEntryRuns(ActiveCATEntries& cursor, uint64_t end, IOTracker& iot);

    // ---- populate, check and reclaim (CATLookupTablePopulate.cpp, CATLookupTableReclaim.cpp) ----
    // Every one is called with lCATMLock held, except ClusterRangeAbandon.
    // First section of a redirect set: every cluster of the Success entries
    // gets a new one; nothing in the map changes yet. More than 64 entries or
    // 4112 clusters: InternalError, nothing done. No entry read (none, or all
    // out of range): LastStatusCode. A failure leaves nothing allocated.
    StatusCode ClusterRangePopulate(ClusterPlan& plan);
    // First section of an in-place range (the plan's one entry): the holes get
    // new clusters, mapped entries are stamped and written back where they
    // are; the runs cover all clusters of the range, old and new. More than
    // 514 clusters: InternalError, nothing done. A failure leaves nothing
    // allocated and every entry on the cluster it had.
    StatusCode ClusterRangeCheck(ClusterPlan& plan);
    // Third section, once every run is on disk: reads the entries again, gives
    // them their new clusters, writes them back and only then releases the
    // clusters they named before (codes 1 and 4). A failed write-back
    // releases nothing (leaks rather than frees a cluster still named); a
    // failed read gives the new clusters back. The plan holds no clusters
    // afterwards either way; a plan without new clusters does nothing.
    StatusCode ClusterRangeMap(ClusterPlan& plan);
    // A run could not be written: the new clusters go back, the entries keep
    // their old mapping. lCATMLock is not needed.
    void ClusterRangeAbandon(ClusterPlan& plan);
    // ClusterRangeMap's last step, once every entry is rewritten: the
    // replaced clusters it gathered in the plan are released under its
    // transaction; a failed release is reported and the others go on.
    void ReleaseReplacedClusters(ClusterPlan& plan, IOTracker& iot);
    // Clears the mapped entries of the range that pass the age test and then
    // releases their clusters; unmapped and skipped are added to.
    StatusCode ClusterRangeReclaim(uint32_t lun, unsigned long long& lba, uint32_t sectors, unsigned long& unmapped,
                                   bool ageTest, uint8_t tick, unsigned long& skipped);
    // ---- end of the populate, check and reclaim block ----

    // ---- reclaim test hook ----
    // When set, called by every reclaim once its cleared entries are written
    // and before any of their clusters is released: the kill cases stop the
    // process there. The table is the one reclaiming; clusters, how many it
    // is about to release.
    static inline void (*reclaimWrittenHook)(CATLookupTable& table, unsigned long clusters) = nullptr;

    // ---- load, validation, upgrade, LUN creation, LUN report (catload's files) ----
    StatusCode LoadDiskPack(uint32_t slack);
    StatusCode ReadCATZoneInfoData(IOTracker& iot);
    StatusCode Validate();
    StatusCode upgradeZone0metadata();
    StatusCode createLun(unsigned long& lun, uint64_t maxLba, uint16_t uniqueId, IOTracker& iot);
    StatusCode EnsureLUNsInit(uint32_t highestLun);
    std::ostream& reportLuns(std::ostream& os);
    static int reportLunsConCom(int argc, char** argv, std::ostream& out);
    // ---- end of catload's block ----

    // ---- LUN deletion (LunDelete.cpp) ----
    // Takes the LUN out of the table now; its space comes back in the background.
    StatusCode deleteLun(uint32_t lun, uint16_t uniqueId);
    // ---- end of the LUN deletion block ----

    // ---- consistency checks and console (CATLookupTableCheck.cpp, CATLookupTableConsole.cpp) ----
    // The cached CAT sectors against the disk, their entries against the zone
    // and cluster managers; the caller holds lCATMLock.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    // Every entry of every used chunk against the zone and cluster managers.
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    // Calls name(zone, cluster) for every entry of every used chunk of every
    // LUN that names a cluster, whatever its code, the LUN's limit aside: what
    // the disk may still point at. Ends at the first sector it cannot read.
    StatusCode ForEachNamedCluster(void (*name)(void* context, uint32_t zone, uint32_t cluster), void* context);
    // "clearclt <LUN> <LBA> [<numSectors>=1]".
    static int ClearCLTCommandHandler(int argc, char** argv, std::ostream& out);
    // ---- end of the checks and console block ----

    // ---- record fields, in memory ----
    uint32_t GetLunCount() const { return rd32(kOffLunCount); }
    uint16_t GetVersion() const { return rd16(kOffVersion); }
    uint16_t GetHeaderLength() const { return rd16(kOffHeaderLength); }
    uint32_t GetFlags() const { return rd32(kOffFlags); }
    void SetFlags(uint32_t flags) { wr32(kOffFlags, flags); }
    uint32_t GetCRC() const { return rd32(kOffCRC); }
    uint16_t GetNextUniqueId() const { return rd16(kOffNextUniqueId); }
    void SetNextUniqueId(uint16_t id) { wr16(kOffNextUniqueId, id); }
    void SetLunIdentifier(uint32_t lun, uint16_t id) { wr16(kOffUniqueId + 2 * lun, id); }
    uint32_t GetLunZoneCount(uint32_t lun) const { return rd32(lunRecord(lun) + kLunOffZoneCount); }
    void SetLunZoneCount(uint32_t lun, uint32_t n) { wr32(lunRecord(lun) + kLunOffZoneCount, n); }
    uint64_t GetMaxLBA(uint32_t lun) const
    {
        return uint64_t(rd32(lunRecord(lun) + kLunOffMaxLbaLow)) | (uint64_t(rd32(kOffMaxLbaHigh + 4 * lun)) << 32);
    }
    // In memory only.
    void SetMaxLBA(uint32_t lun, uint64_t maxLba)
    {
        wr32(lunRecord(lun) + kLunOffMaxLbaLow, uint32_t(maxLba));
        wr32(kOffMaxLbaHigh + 4 * lun, uint32_t(maxLba >> 32));
    }

    // ---- chunks ----
    // The chunk of a sector of a slot. The sectors past chunksPerZone full
    // chunks belong to the slot's last chunk, so no slot reaches the next one's bits.
    uint32_t ChunkOfSector(uint32_t slot, uint32_t sector) const
    {
        uint32_t c = sector / numberOfSectorsPerChunk.load(std::memory_order_relaxed);
        const uint32_t cpz = chunksPerZone.load(std::memory_order_relaxed);
        if (c >= cpz)
            c = cpz - 1;
        return cpz * slot + c;
    }
    bool IsChunkUsed(uint32_t lun, uint32_t chunk) const
    {
        return (chunkMap[lun][chunk / 32] >> (chunk % 32)) & 1u;
    }
    void SetChunkUsed(uint32_t lun, uint32_t chunk) { chunkMap[lun][chunk / 32] |= 1u << (chunk % 32); }
    void ClearChunkUsed(uint32_t lun, uint32_t chunk) { chunkMap[lun][chunk / 32] &= ~(1u << (chunk % 32)); }
    // Both the chunk of the first and of the last sector of the range are used.
    bool IsChunkRangeUsed(uint32_t lun, uint32_t firstSector, uint32_t sectors, uint32_t slot) const
    {
        return IsChunkUsed(lun, ChunkOfSector(slot, firstSector)) &&
               IsChunkUsed(lun, ChunkOfSector(slot, firstSector + sectors - 1));
    }

    // Class-wide, rewritten by every pack load. Range locking reads the chunk
    // size at every lock, on any task, and divides by it: never 0.
    static inline std::atomic<uint32_t> chunksPerZone{1536};
    static std::atomic<uint32_t> numberOfSectorsPerChunk;  // 1 before the first load

    // ---- fields ----
    uint32_t catEntriesPerSector = 73;
    uint32_t spareBytesPerSector = 1;
    uint32_t catEntriesPerZone = 0;   // E
    uint32_t catZonesPerLun = 0;      // Z, the length of every zone list
    uint32_t sectorsPerZone = 0;
    uint32_t sectorsPerCluster = 8;
    bool diskPackLoaded = false;
    uint32_t recordSize = 0;
    uint32_t lunBlockSize = 0;
    uint8_t* record = nullptr;        // 32-byte aligned, owned
    uint32_t maxLuns = MAX_LUNS;
    uint32_t* zoneList[MAX_LUNS] = {};
    uint32_t* chunkMap[MAX_LUNS] = {};
    uint32_t chunkMapSize = 0;
    uint64_t lbaLimit[MAX_LUNS] = {};
    PerfAccumulator chunkZeroingTimings;
    uint32_t zone0EntryId = Zone0InfoTable::CATLookupId;
    char signature[8] = {};
    ZoneMetaDataTracker* zoneMetaDataTracker = nullptr;
    ClusterManager* clusterManager = nullptr;
    ReentrantLockObject rCLTLock;

protected:
    // Allocates `record` of recordSize bytes, zeroed; frees an older one.
    void AllocateRecord();
    void FreeRecord();

    uint32_t lunRecord(uint32_t lun) const { return kOffLunRecords + kLunRecordBytes * lun; }
    uint16_t rd16(uint32_t off) const
    {
        uint16_t v;
        std::memcpy(&v, record + off, 2);
        return v;
    }
    uint32_t rd32(uint32_t off) const
    {
        uint32_t v;
        std::memcpy(&v, record + off, 4);
        return v;
    }
    void wr16(uint32_t off, uint16_t v) { std::memcpy(record + off, &v, 2); }
    void wr32(uint32_t off, uint32_t v) { std::memcpy(record + off, &v, 4); }

private:
    // Copy entries between the batch's buffer and its window, from window position first on.
    void copyFromWindow(CATEntries& entries, uint32_t firstBatchEntry, uint32_t count, uint32_t windowPos);
    void copyToWindow(CATEntries& entries);
    static void releaseBatch(CATEntries& entries);
    // The record sectors covering record bytes [from, to], written through.
    StatusCode writeRecordBytes(uint32_t from, uint32_t to, IOTracker& iot);
};

// "CATLooku" with its terminator.
extern const char CLTSignature[9];

extern Trace CLTTraceErrorFlow;
extern Trace CLTTraceAllInfo;
extern Trace CLTTraceVrbh;
// The CAT manager's verbose flow ("catmanager", "vrbm", off), of the populate and check.
extern Trace CATMTraceVRBMFlow;

// The "CLT" diagnostics.
void CLTDiags(std::ostream& os);

#endif
