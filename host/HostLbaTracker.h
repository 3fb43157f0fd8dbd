#pragma once

// The host LBA cache: host data of every LUN held in memory, one cache set per
// LUN, one element per 512-byte sector. Read misses come to the map for their
// CAT entries and read the zones; a locked range or a coalesced write set is
// written back by giving its clusters new or existing places in the map and
// writing the zones run by run. This is the small form the map needs: its
// blocks come from the heap and its read-ahead only counts.
//
// The write-back never names a cluster in the map before its data is on disk:
// new clusters are allocated under lCATMLock, written with the lock released,
// and only then mapped, after which the clusters they replace are released.
// A failed zone write gives the new clusters back and leaves the map alone.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "buffers/CacheRangeTracker.h"
#include "buffers/DataWindow.h"
#include "host/HostRequest.h"
#include "include/StatusCode.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

class CacheTrackerObject;
class CATManager;
class DataStore;
struct WJTAG;

// A coalesced write set: up to 64 requests whose ranges touch no cluster twice.
struct PostWriteElem
{
    static constexpr uint32_t kMaxTags = 64;

    struct Entry
    {
        uint32_t lun = 0;
        uint64_t lba = 0;
        uint32_t length = 0;  // sectors
        CacheTrackerObject* cto = nullptr;
        ClientRequest* request = nullptr;
        IOTracker* iot = nullptr;
    };

    uint32_t numTags = 0;
    uint8_t inPlace = 0;      // 0: every cluster redirected; else holes only
    uint8_t newClusters = 0;  // set by an in-place write-back that allocated
    WJTAG* firstTag = nullptr;  // head of the set's first stream
    uint32_t tags = 0;                 // journalled writes in the set
    uint32_t totalLength = 0; // sectors
    IOTracker* iot = nullptr;
    Entry entries[kMaxTags];
};

// One read-ahead element handed to a read dispatcher.
struct _readahead_element
{
    uint32_t lun = 0;
    uint64_t lba = 0;
    uint32_t length = 0;
};

class HostLbaTracker : public CacheRangeTracker
{
public:
    static constexpr uint32_t kBlockSize = 32768;
    // Room for the largest read the entry buffer allows (4112 clusters) and more.
    static constexpr uint32_t kDefaultBlocks = 640;
    static constexpr uint32_t kSectorsPerCluster = 8;
    static constexpr uint32_t kClusterBytes = 4096;
    // Runs a write-back may have: one per cluster of the largest set.
    static constexpr uint32_t kMaxRuns = 4112;

    explicit HostLbaTracker(uint32_t blocks = kDefaultBlocks);
    ~HostLbaTracker() override;

    // Sets are LUNs below the lookup table's count; a range may reach the
    // LUN's maximum LBA plus 128, rounded up to a whole cluster.
    StatusCode IsSetAndRangeValid(uint32_t set, uint64_t base, uint32_t length) override;
    // The read miss: widened to whole clusters, CAT entries read under
    // lCATMLock, then runs of contiguous clusters read from the zones with
    // the lock released; clusters that map nothing read as zeros.
    StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot, bool queued) override;
    // A single locked range written in place (holes get clusters).
    StatusCode WriteBackRange(uint32_t set, uint64_t base, uint32_t length, CacheTrackerObject& cto,
                              IOTracker& iot) override;
    uint32_t GetElementSize() override { return 512; }
    uint32_t GetBlockSize() override { return kBlockSize; }
    const char* CacheName() override { return "HLBAT"; }
    uint32_t CacheLockLevel() override { return 20; }

    // Locks every entry's range widened to multiples of 2^granularityBits
    // sectors, all or none: on a busy range the locks taken so far go, the
    // range is waited for and the set starts again.
    StatusCode LockRangeMultiple(PostWriteElem& pwe, uint32_t granularityBits);
    // The set's write-back; on failure nothing of the set stays cached.
    StatusCode WriteRangeMultiple(PostWriteElem& pwe);
    // Clusters for the set (redirected, or in place for holes), zone writes
    // run by run, then the map updated.
    StatusCode WriteBackRangeMultiple(PostWriteElem& pwe);

    // The read-ahead's share the map calls; nothing is read ahead yet.
    StatusCode ReadAheadRange(_readahead_element& element, IOTracker& iot);
    // Drops every read-ahead window; counted.
    void InvalidateReadAheadWindows();
    uint32_t readAheadInvalidations() const { return mReadAheadInvalidations.load(); }

private:
    CATManager* mCATManager;
    std::atomic<uint32_t> mReadAheadInvalidations{0};
};

// Traces of the host LBA cache, group "hlbatracker".
extern Trace HLBATraceVRBMZeros;
extern Trace HLBATraceError;
