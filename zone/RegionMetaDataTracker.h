#ifndef OVU_ZONE_REGIONMETADATATRACKER_H
#define OVU_ZONE_REGIONMETADATATRACKER_H

// The region sector cache: 512-byte sectors of the regions of every logical
// disk, one set per logical disk. Inside a set the sectors of all regions are
// numbered one after the other: region r starts at element
// r * (RegionSize / 512). An element is not a disk LBA; the region manager
// maps (region, byte offset) onto the disk.
//
// Misses are read through the region manager; write-backs go to it under a
// journalled copy of the caller's transaction, so they reach the disk only as
// part of that transaction. A range is handed to the region manager as one
// transfer in the region of its first sector: callers lock ranges that lie
// inside one region. The zone table's headers and segments live here, and its
// range locks are the zone manager's stripe locks. One instance, held by the
// system manager.

#include <cstdint>
#include <ostream>

#include "buffers/CacheRangeTracker.h"
#include "include/StatusCode.h"
#include "util/Trace.h"

class CacheTrackerObject;
class IOTracker;

class RegionMetaDataTracker : public CacheRangeTracker
{
public:
    // At most 200 KB of region sectors at once.
    static constexpr uint32_t kPoolBlocks = 400;
    static constexpr uint32_t kSectorSize = 512;

    RegionMetaDataTracker();
    ~RegionMetaDataTracker() override;

    // The element of a sector of a region on the loaded pack's geometry.
    static uint64_t ElementOf(uint32_t region, uint64_t sectorInRegion);

    std::ostream& Dump(std::ostream& out, bool verbose) override;
    StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                   bool queued) override;
    StatusCode WriteBackRange(uint32_t set, uint64_t start, uint32_t count, CacheTrackerObject& cto,
                              IOTracker& iot) override;
    uint32_t GetElementSize() override { return kSectorSize; }
    uint32_t GetBlockSize() override { return kSectorSize; }
    const char* CacheName() override { return "RMDT"; }
    uint32_t CacheLockLevel() override { return 30; }

private:
    StatusCode WriteBackRangeInternal(uint32_t set, uint64_t start, uint32_t count, CacheTrackerObject& cto,
                                      IOTracker& iot);
};

// "rmdump <LD> <RegionNumber> <Sector> [<numSectors>=1] [fromdisk]": region
// sectors through the system manager's region sector cache, or, with
// fromdisk, as they are on the disk.
int DumpRmSectCommandHandler(int argc, char** argv, std::ostream& out);

// Traces of the region sector cache, group "rmdtracker".
extern Trace RMDTTraceVRBHEntry;
extern Trace RMDTTraceVRBHExit;
extern Trace RMDTTraceVRBLRead;
extern Trace RMDTTraceVRBLWrite;
extern Trace RMDTTraceError;

#endif
