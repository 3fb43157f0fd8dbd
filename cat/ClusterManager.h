#ifndef OVU_CAT_CLUSTERMANAGER_H
#define OVU_CAT_CLUSTERMANAGER_H

// The cluster manager: it owns the zones in which host clusters live, keeps
// one persistent record in zone 0 ("MretsulC": the CIS, the zone bitmap, the
// space bitmap and one cluster bitmap per zone) and an in-memory pool of free
// cluster runs from which every allocation is served. The pool is a cache of
// the cluster bitmaps: a free cluster that is not pooled is found again by a
// later scan. Its thread tClusterM fills the pool and adds zones.
//
// Lock order: eCMBucketLock (21) before eCMZoneSpaceBitmapLock (22); the
// zone-metadata cache's range locks on cluster-bitmap sectors come after.

#include <bit>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <set>

#include "include/StatusCode.h"
#include "platform/OSWrappers.h"
#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"

class CacheTrackerObject;
class IOTracker;
class JobControlBlock;
class Trace;

static_assert(std::endian::native == std::endian::little, "the CIS is kept in its little-endian disk form");

// A run of clusters in one zone: the unit of allocation, release and zone writes.
struct ClusterRun
{
    uint32_t ZoneNumber;
    uint32_t ClusterNumber;     // first cluster of the run within the zone
    uint32_t numberOfClusters;
};
static_assert(sizeof(ClusterRun) == 12, "a cluster run is three words");

// One run of consecutive cluster bitmaps: zone z's bitmap lies at
// offset + z x clusterBitmapSize in `zone`.
struct CMBitmapSegment
{
    uint32_t zone;
    uint32_t offset;
    uint32_t bitmapCount;
};

constexpr uint32_t MAX_BITMAP_SEGMENT_COUNT = 10;

// The CIS: the first 152 bytes of sector 0 of the record, as on disk. No CRC,
// no second copy.
struct CMCis
{
    char cisSignature[8];              // "MretsulC"
    uint32_t cisChecksum;              // reserved: no checksum is kept, always 0
    uint32_t cisSize;                  // bytes of the whole record
    uint32_t cisVersion;               // 1
    uint32_t zoneSpaceBitmapSize;      // zone bitmap plus space bitmap bytes
    uint32_t clusterBitmapSize;        // one zone's cluster bitmap, whole sectors
    uint32_t zoneBitmapSegmentCount;   // valid entries of zoneBitmapSegments
    CMBitmapSegment zoneBitmapSegments[MAX_BITMAP_SEGMENT_COUNT];
};
static_assert(sizeof(CMCis) == 152, "the CIS is 152 bytes");

// The persisted header of the cluster manager's zone-0 record.
class CMMetaData
{
public:
    static constexpr uint32_t kRecordId = 1;
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kCisMaxSize = 16384;
    static constexpr uint32_t kNewZoneSpaceBitmapSize = 32768;
    static constexpr uint32_t kNewMaxZones = 32000;
    static constexpr char kSignature[9] = "MretsulC";

    // Reads the CIS of an existing pack once in the process's life.
    // initialized false: no record (or one of another version). A CIS whose
    // segment table cannot be right fails with BadMetadata.
    StatusCode IsInitialized(bool& initialized);
    // Creates entry 1 and writes the CIS for a new pack.
    StatusCode InitialCreate();
    StatusCode AddClusterBitmapSegmentZone(unsigned long zone, unsigned long offset, unsigned long bitmapCount,
                                           IOTracker& iot);

    // Set-once geometry; each setter asserts the field is still 0, each
    // getter that it is set.
    unsigned long GetMaxZones() const;
    void SetMaxZones(unsigned long zones);
    unsigned long GetZoneSpaceBitmapSize() const;
    void SetZoneSpaceBitmapSize(unsigned long bytes);
    unsigned long GetClusterBitmapSize() const;
    void SetClusterBitmapSize(unsigned long bytes);
    unsigned long GetZ0ClusterBitmapOffset() const;
    unsigned long GetClusterBitmapSegmentCount() const;
    void GetClusterBitmapSegmentZone(unsigned long index, unsigned long& zone, unsigned long& offset,
                                     unsigned long& bitmapCount) const;

    bool initialized() const { return mInitialized; }
    uint32_t GetZone() const { return mZone; }
    uint32_t GetMetaDataLocation() const { return mMetaDataLocation; }
    const CMCis& GetCis() const { return mCis; }

    // Drops the CIS held: the next IsInitialized reads the pack's own.
    void Forget();

private:
    StatusCode writeCisSector(IOTracker& iot);

    uint32_t mZoneBitmapCount = 0;   // the maximum zone count
    uint32_t mZone = 0;              // the zone that holds the record
    bool mInitialized = false;
    uint32_t mMetaDataLocation = 0;  // E, the record's byte offset in mZone
    CMCis mCis{};
};

// Where each zone's cluster bitmap lies.
class CMClusterBitmapManager
{
public:
    // Success always; for an existing record copies the segment table.
    StatusCode Initialize(CMMetaData* meta, bool create);
    // Adds segment 0 for a new pack under its own transaction.
    StatusCode InitialCreate();

    uint32_t GetClusterBitmapSize() const { return mClusterBitmapSize; }
    uint32_t GetExactBytes() const { return mExactBytes; }
    uint32_t GetRoundedClusters() const { return mRoundedClusters; }
    uint32_t GetSegmentCount() const { return mClusterBitmapSegmentCount; }
    const CMBitmapSegment& GetSegment(unsigned long index) const { return mSegments[index]; }
    CMMetaData* GetMetaData() const { return mMeta; }

private:
    uint32_t mRoundedClusters = 0;   // clusters per zone rounded up to 8 (c8)
    uint32_t mClusterBitmapSize = 0;
    uint32_t mExactBytes = 0;        // c8 / 8; the rest up to mClusterBitmapSize is padding
    uint32_t mClusterBitmapSegmentCount = 0;
    CMBitmapSegment mSegments[MAX_BITMAP_SEGMENT_COUNT]{};
    CMMetaData* mMeta = nullptr;
};

// The zone bitmap (zones the cluster manager owns) and the space bitmap
// (owned zones with a free cluster), held whole in memory; a one-bit change
// writes the one sector that holds it.
class ZoneSpaceBitmap
{
public:
    ZoneSpaceBitmap();
    ~ZoneSpaceBitmap();
    ZoneSpaceBitmap(const ZoneSpaceBitmap&) = delete;
    ZoneSpaceBitmap& operator=(const ZoneSpaceBitmap&) = delete;

    StatusCode Initialize(CMMetaData* meta, bool create);
    StatusCode GetZoneBitmapState(unsigned long zone, bool& state) const;
    StatusCode GetSpaceBitmapState(unsigned long zone, bool& state) const;
    StatusCode SetZoneBitmapState(unsigned long zone, bool state, IOTracker& iot);
    StatusCode SetSpaceBitmapState(unsigned long zone, bool state, IOTracker& iot);
    StatusCode SaveZoneBitmap(IOTracker& iot, unsigned long byteOffset, unsigned long length);
    StatusCode SaveSpaceBitmap(IOTracker& iot, unsigned long byteOffset, unsigned long length);
    StatusCode SaveZoneSpaceBitmap(unsigned char* data, unsigned long diskByteOffset, unsigned long length,
                                   IOTracker& iot);
    // The caller holds m_zonespace_bitmap_lock.
    StatusCode LoadZoneBitmap(IOTracker& iot);
    StatusCode LoadSpaceBitmap(IOTracker& iot);
    // Frees both arrays under the lock; length 0 after.
    void Release();

    // Bytes of each bitmap; 0 while none is held.
    uint32_t GetLength() const { return mLength; }
    // The number of zones the bitmaps can name (8 x length).
    uint32_t GetZoneCapacity() const { return mLength * 8; }
    // Set bits of the zone bitmap.
    uint32_t CountZoneBits() const;
    const unsigned char* ZoneBitmap() const { return mZoneBitmap; }
    const unsigned char* SpaceBitmap() const { return mSpaceBitmap; }
    ExtendingLockObject& GetLock() { return m_zonespace_bitmap_lock; }

    friend std::ostream& operator<<(std::ostream& out, ZoneSpaceBitmap const& bitmap);

private:
    void releaseLocked();

    uint32_t mZoneBitmapWrites = 0;
    uint32_t mZoneBitmapReads = 0;
    uint32_t mSpaceBitmapWrites = 0;
    uint32_t mSpaceBitmapReads = 0;
    uint32_t mZonesGoneToZero = 0;
    uint32_t mZonesGoneFromZero = 0;
    uint32_t mZone = 0;
    uint32_t mOffset = 0;            // byte offset of the zone bitmap in mZone
    unsigned char* mZoneBitmap = nullptr;
    unsigned char* mSpaceBitmap = nullptr;
    uint32_t mLength = 0;
    ExtendingLockObject m_zonespace_bitmap_lock;
    CMMetaData* mMeta = nullptr;
};

std::ostream& operator<<(std::ostream& out, ZoneSpaceBitmap const& bitmap);

// The free runs of one length class in ascending (zone, first cluster) order,
// indexed so that a run's place and its neighbours are found in O(log n).
class ClusterBucket
{
    struct Order
    {
        bool operator()(const ClusterRun& a, const ClusterRun& b) const
        {
            return a.ZoneNumber < b.ZoneNumber || (a.ZoneNumber == b.ZoneNumber && a.ClusterNumber < b.ClusterNumber);
        }
    };
    using Runs = std::set<ClusterRun, Order>;

public:
    using iterator = Runs::iterator;
    using const_iterator = Runs::const_iterator;

    iterator begin() { return mRuns.begin(); }
    iterator end() { return mRuns.end(); }
    const_iterator begin() const { return mRuns.begin(); }
    const_iterator end() const { return mRuns.end(); }
    bool empty() const { return mRuns.empty(); }
    size_t size() const { return mRuns.size(); }
    const ClusterRun& front() const { return *mRuns.begin(); }
    const ClusterRun& back() const { return *mRuns.rbegin(); }
    void pop_front() { mRuns.erase(mRuns.begin()); }
    iterator erase(iterator it) { return mRuns.erase(it); }
    iterator erase(iterator from, iterator to) { return mRuns.erase(from, to); }
    void clear() { mRuns.clear(); }
    // False when a run starting at the same cluster is already here.
    bool insert(const ClusterRun& run) { return mRuns.insert(run).second; }
    // The first run at or after (zone, first).
    iterator lowerBound(uint32_t zone, uint32_t first) { return mRuns.lower_bound(ClusterRun{zone, first, 0}); }

private:
    Runs mRuns;
};

class ClusterManager : public ManagerBase
{
public:
    static constexpr uint32_t kClusterSize = 4096;
    static constexpr uint32_t kClusterSizeBits = 12;
    static constexpr uint32_t kNumBuckets = 12;
    static constexpr uint32_t kExtraBucket = 11;
    static constexpr uint64_t kExtraBucketBytes = 104857600;  // runs of 100 MiB and more
    static constexpr uint32_t kMaxPoolRuns = 4000;
    static constexpr uint32_t kMaxLowZoneRuns = 800;
    static constexpr uint32_t kMaxPoolRunsWithLowZone = 4800;
    static constexpr uint32_t kScanStart = 0xFFFFFFFF;
    static constexpr uint32_t kScanEnded = 0xFFFFFFFE;
    static constexpr uint64_t kNoMinPoolClusters = 4294967295ULL;
    static constexpr uint32_t kQueueDepth = 16;
    static constexpr uint32_t kMessageMax = 64;
    static constexpr int kThreadPriority = 120;
    static constexpr uint32_t kZonesPerPacingPoint = 128;
    static constexpr uint32_t kForcedRescanEvery = 101;
    static constexpr uint32_t kOwnerKind = 3;  // the zone owner recorded in the recovery blocks

    // API error-injection points.
    enum InjectionPoint : uint32_t {
        InjectAllocateZeroFree = 0,    // "cm.AllocateClusters_ZF"
        InjectDeallocateInvalid = 1,   // "cm.DeallocateClusters_IC"
        InjectSetZoneBitmapFail = 2,   // "cm.SetZoneBitmap.Fail.0"
        InjectSaveZoneBitmapFail = 3,  // "cm.SaveZoneBitmap.Fail.0", declared only
    };

    // The 8-byte request on mqCM.
    enum MessageType : uint32_t { ParseRequest = 0, AddZoneRequest = 1 };
    struct CMMessage
    {
        uint32_t type;
        uint8_t initial;  // parse only: the scan goes on while an add-zone request is pending
        uint8_t force;    // parse only: scan even when nothing changed
        uint8_t unused[2];
    };
    static_assert(sizeof(CMMessage) == 8, "a request is 8 bytes");

    static ClusterManager* GetInstance();

    // ---- Life cycle (ClusterManager.cpp, ClusterManagerLoad.cpp) ----
    StatusCode Initialize() override;
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    StatusCode CreateCMThread();
    void ClusterManagerLoop();
    void ScanAllClusterBitmaps(bool initial, bool force);
    void AddNewZone(IOTracker& iot);

    // ---- Requests to the thread (ClusterManagerQueries.cpp) ----
    void InitiateBackgroundScan(bool initial, bool force);
    // Plain: allocation's and "addCMZone"'s; guarded: sends nothing while a
    // zone limit is in force.
    void RequestAddZone();
    void RequestAddZoneGuarded();

    // ---- Queries (ClusterManagerQueries.cpp) ----
    unsigned long LocateCluster(unsigned long cluster) const { return cluster * kClusterSize; }
    unsigned long GetZonesInUse() const { return m_zones_in_use; }
    // Calls of AllocateClusters and DeallocateClusters since the pack load;
    // the defragmenter measures the activity between its runs with them.
    uint32_t GetAllocationCalls() const { return m_alloc_calls.load(std::memory_order_relaxed); }
    uint32_t GetDeallocationCalls() const { return m_dealloc_calls.load(std::memory_order_relaxed); }
    bool CanZonesBeReclaimed(unsigned long& minZones) const;
    unsigned long GetNthZoneInUse(unsigned long n);
    StatusCode GetClusterState(unsigned long zone, unsigned long cluster, bool& allocated, IOTracker& iot);
    bool ZoneRestrictionExceeded();
    void GetBitmapLocation(unsigned long zone, std::ostream& out);
    // Pool and bitmap utilities; the caller holds eCMBucketLock (and for the
    // bitmap ones eCMZoneSpaceBitmapLock) exclusively.
    void EvictClustersInZone(unsigned long zone);
    void EvictSmallestRun();
    StatusCode SetCompleteClusterBitmap(unsigned long zone, bool allocated, IOTracker& iot);
    StatusCode CheckClusterBitmap(std::ostream& out, unsigned long zone, bool verbose, IOTracker& iot);
    StatusCode CountUnallocatedClustersInZone(unsigned long zone, unsigned long& count, IOTracker& iot);

    // ---- Pool and parse (ClusterManagerBuckets.cpp) ----
    void AddFreeRun(unsigned long zone, unsigned long firstCluster, unsigned long lastCluster, bool merge);
    StatusCode LocateBucket(unsigned long n, unsigned long& bucket, unsigned long maxZone);
    StatusCode ParseClusterBitmap(unsigned long zone, bool initial, IOTracker& iot);
    // The bucket of a run of `clusters` clusters.
    static unsigned long BucketFor(unsigned long clusters);
    // Brings m_compaction_target / m_compaction_target_zone up to date.
    void UpdateCompactionTargetZone();

    // ---- Allocation and release (ClusterManagerAlloc.cpp) ----
    // maxZone 0: any zone; else only zones numbered at most maxZone.
    StatusCode AllocateClusters(unsigned long count, unsigned long maxZone, unsigned long maxRuns,
                                unsigned long& runCount, ClusterRun* runs, IOTracker& iot);
    StatusCode DeallocateClusters(ClusterRun& run, IOTracker& iot);
    // With refuseFree, freeing a run that holds a cluster already free fails
    // with CM_ClusterAlreadyAllocated and changes no bit; else it is traced.
    StatusCode SetClusterState(ClusterRun& run, bool allocated, IOTracker& iot, bool refuseFree = false);
    void CheckThrottling();

    // ---- Diagnostics (ClusterManagerDiag.cpp) ----
    void Dump(std::ostream& out, bool verbose) const;
    void PerfInfo(std::ostream& out, bool verbose, bool clear);

    // ---- Read-only views for the console, the checks and the tests ----
    CMMetaData& GetMetaData() { return mMetaData; }
    CMClusterBitmapManager& GetClusterBitmapManager() { return mClusterBitmapManager; }
    ZoneSpaceBitmap& GetZoneSpaceBitmap() { return mZoneSpaceBitmap; }
    ExtendingLockObject& GetBucketLock() { return eCMBucketLock; }
    ExtendingLockObject& GetZoneSpaceBitmapLock() { return mZoneSpaceBitmap.GetLock(); }
    const ClusterBucket& GetBucket(unsigned long b) const { return m_buckets[b]; }
    uint32_t GetPoolRuns() const { return m_pool_runs; }
    uint64_t GetPoolClusters() const { return m_pool_clusters; }
    uint64_t GetAllocatedClusters() const { return m_allocated_clusters; }
    uint64_t GetUnallocatedClusters() const { return m_unallocated_clusters; }
    uint32_t GetClustersPerZone() const { return m_clusters_per_zone; }
    bool InitialScanDone() const { return m_initial_scan_done; }
    bool ParserRunning() const { return m_parser_running; }
    JobControlBlock* GetParserJob() const { return mParserJob.load(); }

    // A scoped accessor of one zone's cluster bitmap: locks the sectors that
    // hold the clusters asked for in the zone-metadata cache for the caller's
    // transaction, until it is destroyed.
    class BitmapSegmentLoader
    {
    public:
        BitmapSegmentLoader() = default;
        ~BitmapSegmentLoader();
        BitmapSegmentLoader(const BitmapSegmentLoader&) = delete;
        BitmapSegmentLoader& operator=(const BitmapSegmentLoader&) = delete;

        StatusCode Load(CMClusterBitmapManager& manager, unsigned long zone, unsigned long firstCluster,
                        unsigned long lastCluster, IOTracker& iot);
        // The byte holding cluster's bit; valid while the range is locked.
        unsigned char* GetAddress(unsigned long cluster);
        // Writes the locked range back under iot's transaction.
        StatusCode WriteBack(IOTracker& iot);
        // Unlocks early.
        void Release();
        bool loaded() const { return mRange != nullptr; }

    private:
        uint32_t mCachedSector = 0xFFFFFFFF;
        unsigned char* mCachedAddress = nullptr;
        uint32_t mFirstCluster = 0;
        CacheTrackerObject* mRange = nullptr;
    };

    // ---- Thread hand-off ----
    // Set by the unload: the thread leaves after its current request or zone.
    bool StopRequested() const { return m_stop_requested.load(std::memory_order_acquire); }

private:
    ClusterManager();
    ~ClusterManager() override;

    static void ClusterManagerThread(void* arg);
    // Empties the twelve buckets and zeroes the pool counters.
    void EmptyBuckets();
    void SetParserPriorityFromPool();
    // The unload's handshake: the thread leaves between requests or zones.
    void stopThread();
    void postMessage(const CMMessage& message);

    friend class ClusterManagerTestAccess;
    friend int CMFragmentCommandHandler(int argc, char** argv, std::ostream& out);

    // ---- Members, in declaration order ----
    uint32_t ClusterLowThreshold = 0;
    uint32_t ClusterElevatedThreshold = 0;
    uint32_t ClusterCriticalThreshold = 0;
    CMMetaData mMetaData;
    CMClusterBitmapManager mClusterBitmapManager;
    std::atomic<JobControlBlock*> mParserJob{nullptr};  // published by the thread
    MSG_Q_ID mqCM = nullptr;
    int mThreadId = 0;
    ZoneSpaceBitmap mZoneSpaceBitmap;
    ClusterBucket m_buckets[kNumBuckets];
    uint32_t m_pool_runs = 0;
    uint32_t m_low_zone_runs = 0;
    std::atomic<uint32_t> m_max_run_length{0};
    std::atomic<uint64_t> m_pool_clusters{0};  // also read unlocked by the load and the throttling
    uint64_t m_allocated_clusters = 0;
    std::atomic<uint64_t> m_unallocated_clusters{0};  // also read unlocked by tClusterM and the check
    uint32_t m_clusters_per_zone = 0;
    uint32_t m_zone_being_parsed = 0;
    std::atomic<bool> m_parser_running{false};
    std::atomic<bool> m_parse_requested{false};
    std::atomic<uint32_t> m_scan_position{0};  // moved by the scan between its locks
    ExtendingLockObject eCMBucketLock;
    std::atomic<uint32_t> m_zones_in_use{0};
    std::atomic<bool> m_initial_scan_done{false};
    std::atomic<bool> m_add_zone_pending{false};
    uint32_t m_empty_zones_seen = 0;
    std::atomic<bool> m_use_small_runs{false};
    std::atomic<uint32_t> m_throttle_ticks{0};
    uint64_t m_pool_clusters_last_scan = 0;
    uint64_t m_min_pool_clusters = kNoMinPoolClusters;
    PerfAccumulator m_alloc_timing;
    PerfAccumulator m_dealloc_timing;
    PerfAccumulator m_zone_parse_timing;
    PerfAccumulator m_scan_timing;
    PerfAccumulator m_add_free_run_timing;
    PerfAccumulator m_evict_zone_timing;
    std::atomic<uint32_t> m_alloc_calls{0};  // compared unlocked at the start of a scan
    uint32_t m_alloc_calls_at_scan = 0;
    uint32_t m_clusters_ever_allocated = 0;
    uint32_t m_clusters_ever_freed = 0;
    std::atomic<uint32_t> m_dealloc_calls{0};
    uint32_t m_dealloc_calls_at_scan = 0;
    bool m_zone_alloc_failed = false;
    bool m_throttled = false;  // the throttling check's own flag
    uint32_t m_compaction_target = 0;
    uint32_t m_compaction_target_zone = 0;
    uint32_t m_nth_zone_asked = 0;   // GetNthZoneInUse's cache
    uint32_t m_nth_zone_answer = 0;

    // The unload's hand-off with tClusterM.
    std::atomic<bool> m_stop_requested{false};
    std::atomic<bool> m_thread_running{false};
};

// Console words; registered once, by the cluster manager's console source.
int addCMZoneCommandHandler(int argc, char** argv, std::ostream& out);
int getClusterStateCommand(int argc, char** argv, std::ostream& out);
int getBitmapLocationCommand(int argc, char** argv, std::ostream& out);
int CMFragmentCommandHandler(int argc, char** argv, std::ostream& out);
int CMParseCommandHandler(int argc, char** argv, std::ostream& out);
int allocclustersCommandHandler(int argc, char** argv, std::ostream& out);
int addRunCommandHandler(int argc, char** argv, std::ostream& out);
int clearClusterStateCommandHandler(int argc, char** argv, std::ostream& out);

// Traces of group "clustermanager".
extern Trace CMTraceErrorFlow;
extern Trace CMTraceVRBMFlow;
extern Trace CMTraceVRBHFlow;
extern Trace CMTraceAllInfo;
extern Trace CMTraceBitmapParsing;
extern Trace CMTraceVRBHSpace;
extern Trace CMTraceVRBLFlow;
extern Trace CMTraceVRBLBucket;
extern Trace CMTraceVRBVLFlow;

#endif
