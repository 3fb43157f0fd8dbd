#ifndef OVU_CAT_CATMANAGER_H
#define OVU_CAT_CATMANAGER_H

// The CAT manager: the thin-provisioning map's manager object. It owns the CAT
// lookup table, the lock lCATMLock and its own small zone-0 record "CatMTabl"
// (entry 0), whose one piece of content is the default maximum LBA of a new
// LUN, set from the flash setting "maxlunsize" when the pack is created.

#include <cstdint>
#include <iosfwd>

#include "cat/catlookuptable/CATLookupTable.h"
#include "include/StatusCode.h"
#include "util/DiagnosticHandler.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"

class CATEntry;
class ClusterManager;
class EventManager;
class HostLbaTracker;
class MapHostCache;
struct ClientRequest;
struct PostWriteElem;
struct _readahead_element;
class IOTracker;
class ZoneManager;
class Zone0InfoTable;

class CATManager : public ManagerBase
{
public:
    // The "CatMTabl" record: 32 sectors, of which the first 40 bytes carry
    // anything; all fields little-endian.
    static constexpr uint32_t kRecordBytes = 16384;
    static constexpr uint32_t kRecordSectors = kRecordBytes / 512;
    static constexpr uint32_t kRecordVersion = 2;
    static constexpr uint32_t kCoveredSize = 40;
    static constexpr unsigned long kZone0Entry = 0;
    static constexpr const char kSignature[9] = "CatMTabl";
    // Field offsets.
    static constexpr uint32_t kOffSize = 8;
    static constexpr uint32_t kOffCRC = 12;
    static constexpr uint32_t kOffVersion = 16;
    static constexpr uint32_t kOffMaxLbaOffset = 20;
    static constexpr uint32_t kOffMaxLbaLow = 24;
    static constexpr uint32_t kOffMaxLbaHigh = 32;
    // The slack a loaded lookup table allows past each LUN's maximum LBA.
    static constexpr uint32_t kLookupSlack = 128;

    // Error-injection points.
    static constexpr unsigned long kInjectRangeAllocateOOR = 0;
    static constexpr unsigned long kInjectRangeCheckOOR = 1;
    static constexpr unsigned long kInjectTest = 2;

    static CATManager* GetInstance();

    // Under lCATMLock: the event manager, then the lookup table's start-up.
    StatusCode Initialize() override;
    // Under lCATMLock: the record, then the lookup table with its slack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // Under lCATMLock: the lookup table's cached sectors against the disk.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    // Without the lock: every entry in use against the zones and clusters.
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    // At pack load, after the write journal's replay and before host I/O:
    // frees the clusters the cluster manager holds allocated that no entry of
    // any LUN, deleted ones awaiting clean-up included, names (what a power
    // cut leaves of writes in flight) and posts their number. Frees nothing
    // when it cannot read every entry or something allocates meanwhile.
    // Returns the number freed.
    uint64_t ReclaimOrphanedClusters();

    // The record's steps; the caller holds lCATMLock.
    // Reads, checks and puts the record into effect.
    StatusCode Load();
    // Checks the record in memory; a version-1 record is rewritten as version 2.
    StatusCode Validate();
    // A fresh record for a pack being created, written at once; with
    // createEntry the zone-0 entry is made first.
    void InitializeCATM(bool createEntry);
    // CRC recomputed, the 32 sectors written under the caller's transaction.
    StatusCode SaveCATM(IOTracker& iot);
    // Forgets the default LUN size in memory and in the pack geometry.
    void ClearDefaultLunSize();

    void ClearStats() {}
    void StatsShow(std::ostream&, bool) {}

    // The default maximum LBA of a new LUN for a "maxlunsize" value (in units
    // of 2^31 sectors; 0 counts as 2, above 16 as 16).
    static uint64_t DefaultMaxLbaFor(uint32_t maxLunSize);
    // "0x<sectors hex> (~<size>)" as the event log shows a LUN size.
    static void FormatLunSize(std::ostream& out, uint64_t sectors);

    CATLookupTable& getCATLookupTable() { return mCLT; }
    bool isLoaded() const { return mLoaded != 0; }
    // The record as it stands in memory, kRecordBytes long.
    const uint8_t* record() const { return mCATMRecord; }
    LockObject& getLock() { return lCATMLock; }

    // ---- host reads and writes through the map (CATManagerIO.cpp) ----
    // Time limits past which a write is reported once ("Long CATM write detected").
    static constexpr uint32_t kSingleWriteLimitUs = 8000000;
    static constexpr uint32_t kSetWriteLimitUs = 4000000;
    // The largest write set and in-place range the entry buffers hold.
    static constexpr uint32_t kMaxSetEntries = 64;
    static constexpr uint32_t kMaxSetClusters = 4112;
    static constexpr uint32_t kMaxInPlaceClusters = 514;

    // The request's range is locked in the host LBA cache: fills its data
    // window (reading what the cache lacks) and, unless the response path
    // unlocks (flag 0x400), unlocks it. The status is stored in the request.
    StatusCode ReadData(ClientRequest& request);
    StatusCode LockAndReadData(ClientRequest& request);
    // The request's locked, cached range written in place and unlocked. The
    // bool changes nothing; callers pass false.
    StatusCode WriteData(ClientRequest& request, bool noEffect);
    // The request's data cached, its whole clusters locked and written, then
    // its own range dropped from the cache.
    StatusCode LockAndWriteData(ClientRequest& request);
    // A set whose entries are locked: written and every entry unlocked.
    StatusCode WriteData(PostWriteElem& set);
    StatusCode ReadAhead(_readahead_element& element, IOTracker& iot);

    // ---- the map's write protocol (CATManagerWrite.cpp) ----
    // No entry names a cluster before its data is on disk: PlanClusterRange
    // under lCATMLock, WriteClusterRuns with no lock held, MapClusterRange
    // under lCATMLock (the replaced clusters released last), or
    // AbandonClusterRange when a run failed. The set's ranges stay locked in
    // the host LBA cache throughout.
    // The set's write-back; on failure nothing of the set stays cached.
    StatusCode WriteRangeMultiple(PostWriteElem& set);
    // Clusters for the set (redirected, or in place for holes), zone writes
    // run by run, then the map updated.
    StatusCode WriteBackRangeMultiple(PostWriteElem& set);
    // The set's plan: new clusters (all, or the holes of an in-place range)
    // and the runs to write; an entry the map refused gets its code.
    StatusCode PlanClusterRange(PostWriteElem& set, ClusterPlan& plan);
    // The data of the entries the map took, run after run, up to the first failure.
    StatusCode WriteClusterRuns(PostWriteElem& set, const ClusterPlan& plan);
    // Every run written: the entries read again and mapped, then the replaced
    // clusters released.
    StatusCode MapClusterRange(ClusterPlan& plan);
    // A run failed: the new clusters go back, the entries keep their mapping.
    void AbandonClusterRange(ClusterPlan& plan);
    // ---- end of the write protocol ----

    // Takes lCATMLock and reads the entries; keeps the lock on success, for
    // CATEntryComplete to release.
    StatusCode ClusterRangeGet(uint32_t lun, unsigned long long& lba, uint32_t sectors, CATEntries& entries,
                               unsigned long& number, IOTracker& iot);
    StatusCode CATEntryComplete(CATEntries& entries, IOTracker& iot, bool writeBack);

    // The reclaim forms, each under lCATMLock: with the age test, without it, and full.
    StatusCode ClusterRangeReclaim(uint32_t lun, unsigned long long& lba, uint32_t sectors, uint8_t tick,
                                   unsigned long& skipped, unsigned long& unmapped);
    StatusCode ClusterRangeReclaim(uint32_t lun, unsigned long long& lba, uint32_t sectors,
                                   unsigned long& unmapped);
    StatusCode ClusterRangeReclaim(uint32_t lun, unsigned long long& lba, uint32_t sectors,
                                   unsigned long& unmapped, bool ageTest, uint8_t tick, unsigned long& skipped);
    // Releases the one cluster an entry maps and marks the entry cleared.
    StatusCode FreeCATEntry(CATEntry& entry, IOTracker& iot);

    // lCATMLock taken exclusively for a change of the map, and given back;
    // every such hold is timed into lockHoldPerf.
    void LockMapExclusive();
    void ReleaseMap();
    // Changed only while lCATMLock is held exclusively.
    const PerfAccumulator& lockHoldPerf() const { return mLockHoldPerf; }
    void clearLockHoldPerf() { LockMapExclusive(); mLockHoldPerf.Clear(); ReleaseMap(); }

    HostLbaTracker* getHostLbaTracker() const { return mHostLbaTracker; }
    MapHostCache* getHostCache() const { return mHostCache; }
    PerfAccumulator& writeDataPerf() { return mWriteDataPerf; }
    // ---- end of host reads and writes ----

    // ---- the map's listing and repair words (catlookuptable/CATLookupTableConsole.cpp) ----
    // All LUNs, for ScanCLT.
    static constexpr uint32_t kAllLuns = 0xFFFFFFFF;
    // The written runs of a LUN (or of all); with a zone, the LBAs mapping that zone and cluster.
    void ScanCLT(uint32_t lun, std::ostream& out, uint32_t zone, uint32_t cluster);
    // The stretches of clusters contiguous on disk, from the cluster of lba on.
    void ScanContigLBAs(std::ostream& out, uint32_t lun, uint64_t lba, uint64_t sectors);
    // Every mapped cluster's redundancy verified.
    void ScanCLTVerifyRedundancy(std::ostream& out);
    // The entry of lba's host cluster rewritten as given; nothing allocated or freed.
    // The zone must be below 2^18 and the hash below 8.
    StatusCode WriteCLT(uint32_t lun, uint64_t lba, uint32_t zone, uint32_t cluster, uint8_t timestamp,
                        uint16_t hash);
    // ---- end of the listing and repair words ----

    // ---- diagnostics and console (CATManagerDiag.cpp) ----
    // The record's size, CRC, version and default maximum LBA, then the lookup table's dump.
    void Dump(std::ostream& out, bool verbose) const;
    // The three timings, then the lookup table's; with reset they are cleared and nothing printed.
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    // "catmcsvstats": nothing to print, arguments ignored.
    static int csvStatsCommandHandler(int argc, char** argv, std::ostream& out);
    // ---- end of diagnostics ----

    class CatStats : public Stats
    {
    };

private:
    CATManager();
    ~CATManager() override;

    uint32_t field(uint32_t offset) const;
    void setField(uint32_t offset, uint32_t value);
    // Zeroes the CRC field, computes the CRC over the covered size and stores it.
    void stampCRC();
    StatusCode writeRecord(IOTracker& iot);
    // InitializeCATM's record and write, for the load as well.
    void writeFresh(bool createEntry);

    uint8_t mLoaded = 0;
    ZoneManager* mZoneManager = nullptr;
    ClusterManager* mClusterManager = nullptr;
    EventManager* mEventManager = nullptr;
    CATLookupTable mCLT;
    Zone0InfoTable* mZone0InfoTable = nullptr;
    uint8_t* mCATMRecord = nullptr;
    CatStats mStats;
    // Lock order: after the host cache's range locks, before the CAT-sector
    // range locks and rCLTLock.
    LockObject lCATMLock;
    PerfAccumulator mReadDataPerf;
    PerfAccumulator mReadAheadPerf;
    PerfAccumulator mWriteDataPerf;
    // Taken from the system manager by the pack load: the cache as handed
    // out, and as the map uses it.
    HostLbaTracker* mHostLbaTracker = nullptr;
    MapHostCache* mHostCache = nullptr;
    // The current exclusive hold's start (0: none), and the holds so far.
    uint64_t mHoldStart = 0;
    PerfAccumulator mLockHoldPerf;
};

// ---- diagnostics contexts: what a read or single write through the manager is doing ----
class CATMRequestContext : public DiagnosticContext
{
public:
    // Registered on the "CATManager" handler until the context goes away.
    CATMRequestContext(const char* heading, ClientRequest& request);
    ~CATMRequestContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    const char* mHeading;
    ClientRequest* mRequest;
    uint32_t mLun;
    uint64_t mLba;
    uint32_t mLength;
};

class CATMReadDataContext : public CATMRequestContext
{
public:
    explicit CATMReadDataContext(ClientRequest& request)
        : CATMRequestContext("CATManager::ReadData() context", request)
    {
    }
};

class CATMWriteDataContext : public CATMRequestContext
{
public:
    explicit CATMWriteDataContext(ClientRequest& request)
        : CATMRequestContext("CATManager::WriteData() context", request)
    {
    }
};

extern DiagnosticHandler CATManagerDiagnosticsHandler;
std::ostream& operator<<(std::ostream& out, const CATManager& catm);
void CATManagerDiags(std::ostream& out);
// ---- end of diagnostics contexts ----

#endif
