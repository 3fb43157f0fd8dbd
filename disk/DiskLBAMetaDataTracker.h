#pragma once

// The disk sector cache: raw metadata sectors of the physical disks (the DIS
// copies, the region manager's per-disk metadata), one set per slot, keyed by
// disk LBA. Misses are read through the disk manager; write-backs go to the
// disk manager under a journalled copy of the caller's transaction, so they
// become part of that transaction and reach the disk only when the journal
// writes them. Nothing here commits. One instance, held by the system manager.

#include <cstdint>
#include <ostream>

#include "buffers/CacheRangeTracker.h"
#include "include/StatusCode.h"

class CacheTrackerObject;
class IOTracker;

class DiskLBAMetaDataTracker : public CacheRangeTracker
{
public:
    static constexpr uint32_t kPoolBlocks = 2000;
    static constexpr uint32_t kSectorSize = 512;

    DiskLBAMetaDataTracker();
    ~DiskLBAMetaDataTracker() override;

    // Copies sectorCount sectors at lba of the disk in slot into buf, through
    // the cache.
    StatusCode ReadThroughCache(void* buf, uint32_t sectorCount, uint16_t slot, uint64_t lba,
                                IOTracker& iot);
    // Copies sectorCount sectors from buf into the cache at lba of the disk in
    // slot and writes them back under iot's transaction. noRead: the caller
    // overwrites the whole range, so uncached sectors are not read first.
    StatusCode WriteThroughCache(void* buf, uint32_t sectorCount, uint16_t slot, uint64_t lba,
                                 bool noRead, IOTracker& iot);

    StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                   bool queued) override;
    StatusCode WriteBackRange(uint32_t set, uint64_t start, uint32_t count,
                              CacheTrackerObject& cto, IOTracker& iot) override;
    uint32_t GetElementSize() override { return kSectorSize; }
    uint32_t GetBlockSize() override { return kSectorSize; }
    const char* CacheName() override { return "DLBAT"; }
    uint32_t CacheLockLevel() override { return 35; }

private:
    StatusCode CheckPoolFit(uint16_t slot, uint64_t lba, uint32_t sectorCount);
};

// "dmdump <PD> LBA [<numSectors>=1] [fromdisk]": sectors through the system
// manager's disk sector cache, or, with fromdisk, as they are on the disk.
int dmdumpCommandHandler(int argc, char** argv, std::ostream& out);

// Traces of the disk sector cache, group "dlbamdtracker".
extern Trace DLBATTraceEntry;
extern Trace DLBATTraceExit;
extern Trace DLBATTraceRead;
extern Trace DLBATTraceWrite;
extern Trace DLBATTraceError;
