#pragma once

// The zone metadata cache: the small records managers keep inside zones (the
// zone-0 info table and every zone-0 record), one set per zone, keyed by the
// sector within the zone. Misses are read through the zone manager; write-backs
// go to the zone manager under a journalled copy of the caller's transaction,
// so every disk write they cause joins that transaction. Nothing here commits.
// One instance, held by the system manager.

#include <cstdint>
#include <ostream>

#include "buffers/CacheRangeTracker.h"
#include "include/StatusCode.h"

class CacheTrackerObject;
class IOTracker;

class ZoneMetaDataTracker : public CacheRangeTracker
{
public:
    static constexpr uint32_t kPoolBlocks = 750;
    static constexpr uint32_t kBlockSize = 4096;
    static constexpr uint32_t kSectorSize = 512;
    // The most sectors one range may span: the whole pool.
    static constexpr uint32_t kMaxSectors = kPoolBlocks * (kBlockSize / kSectorSize);

    ZoneMetaDataTracker();
    ~ZoneMetaDataTracker() override;

    // Copies sectorCount sectors of the zone from byteOffset on into buf,
    // through the cache. The low nine bits of byteOffset are not used: the
    // range starts at sector byteOffset / 512.
    StatusCode ReadThroughCache(void* buf, uint32_t sectorCount, uint32_t zone, uint32_t byteOffset,
                                IOTracker& iot);
    // Copies sectorCount sectors from buf into the cache at byteOffset of the
    // zone (low nine bits ignored) and writes them back under iot's
    // transaction. Uncached sectors of the range are read first.
    StatusCode WriteThroughCache(void* buf, uint32_t sectorCount, uint32_t zone, uint32_t byteOffset,
                                 IOTracker& iot);
    // Drops the range from the cache and writes zeros over it on the disks,
    // past the cache and the journal, then flushes the zone.
    StatusCode ClearZoneSection(uint32_t zone, uint64_t startSector, uint32_t sectorCount, IOTracker& iot);

    StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                   bool queued) override;
    StatusCode WriteBackRange(uint32_t set, uint64_t start, uint32_t count,
                              CacheTrackerObject& cto, IOTracker& iot) override;
    uint32_t GetElementSize() override { return kSectorSize; }
    uint32_t GetBlockSize() override { return kBlockSize; }
    const char* CacheName() override { return "ZMDT"; }
    uint32_t CacheLockLevel() override { return 25; }

private:
    StatusCode throughCache(uint8_t* buf, uint32_t sectorCount, uint32_t zone, uint32_t byteOffset, IOTracker& iot,
                            bool write);
    StatusCode CheckPoolFit(uint32_t zone, uint64_t sector, uint32_t sectorCount);
};

// "zmdump <Zone> <Sector> [<numSectors>=1] [fromdisk]": zone sectors through
// the system manager's zone metadata cache, or, with fromdisk, as they are on
// the disks.
int zmdumpCommandHandler(int argc, char** argv, std::ostream& out);

// Traces of the zone metadata cache, group "zmdtracker".
extern Trace ZMDTTraceEntry;
extern Trace ZMDTTraceExit;
extern Trace ZMDTTraceRead;
extern Trace ZMDTTraceWrite;
extern Trace ZMDTTraceFlow;
extern Trace ZMDTTraceError;
