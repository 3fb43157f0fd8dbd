// The clusters the lookup table names: every entry of every used chunk, read
// through the zone metadata cache, so that what a transaction changed and
// has not yet flushed is seen as the disk will hold it.

#include <algorithm>
#include <cstring>
#include <vector>

#include "buffers/CacheRangeTracker.h"
#include "buffers/CacheTrackerObject.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "util/IOTracker.h"


namespace {

// Sectors locked and read at a time.
constexpr uint32_t kSectorsPerRead = 64;

}  // namespace

// Walks LUN, zone slot, chunk and sector window in that order, calling name once per mapped entry,
// so a cluster named by two entries is reported twice. On a read error the walk stops with names
// already delivered, and the caller must then treat what it collected as incomplete.
StatusCode CATLookupTable::ForEachNamedCluster(void (*name)(void* context, uint32_t zone, uint32_t cluster),
                                               void* context)
{
    if (!diskPackLoaded || record == nullptr || zoneMetaDataTracker == nullptr)
        return StatusCode::DiskPackNotLoaded;
    const uint32_t lunCount = std::min(GetLunCount(), maxLuns);
    const uint32_t cpz = chunksPerZone.load(std::memory_order_relaxed);
    const uint32_t spc = numberOfSectorsPerChunk.load(std::memory_order_relaxed);
    // One buffer serves all windows; each pass overwrites the last.
    std::vector<uint8_t> bytes(size_t(kSectorsPerRead) * kSectorSize);

    for (uint32_t lun = 0; lun < lunCount; ++lun) {
        if (zoneList[lun] == nullptr || chunkMap[lun] == nullptr)
            continue;
        for (uint32_t slot = 0; slot < catZonesPerLun; ++slot) {
            // Zero marks a slot that has no CAT zone yet.
            const uint32_t zone = zoneList[lun][slot];
            if (zone == 0)
                continue;
            for (uint32_t k = 0; k < cpz; ++k) {
                // With 4 chunks of 100 sectors in a zone of 450, chunks start at 0, 100, 200 and
                // 300, and the last one runs to 450.
                const uint32_t first = k * spc;
                if (first >= sectorsPerZone)
                    break;
                // Chunks are numbered across the whole LUN: with 4 per zone, chunk 1 of slot 2 is
                // number 9.
                if (!IsChunkUsed(lun, cpz * slot + k))
                    continue;
                // The slot's last chunk also takes the sectors left after whole chunks.
                const uint32_t end = k == cpz - 1 ? sectorsPerZone : std::min(first + spc, sectorsPerZone);
                for (uint32_t sector = first; sector < end; sector += kSectorsPerRead) {
                    // The last window may be short: 100 sectors are read as 64 and then 36.
                    const uint32_t count = std::min(kSectorsPerRead, end - sector);
                    IOTracker iot(IOTracker::READ_ONLY);
                    CacheTrackerObject* cto = nullptr;
                    const StatusCode rd = zoneMetaDataTracker->LockAndLookupRange(zone, sector, count, cto, iot, 0);
                    if (rd != StatusCode::Success) {
                        iot.commitIfDirty();
                        CLTTraceErrorFlow << "ForEachNamedCluster: zone " << zone << " sector " << sector
                                          << " unreadable: " << rd << std::endl;
                        return rd;
                    }
                    // Copying the sectors out lets the range be unlocked before name is called, so
                    // the callback runs without this range lock and a slow one does not hold up
                    // other users of these sectors.
                    CacheRangeTracker::CopyThroughWindow(cto->mWindow, bytes.data(), count * kSectorSize, false,
                                                         CLTTraceVrbh);
                    zoneMetaDataTracker->UnlockRange(*cto);
                    iot.commitIfDirty();
                    for (uint32_t s = 0; s < count; ++s) {
                        for (uint32_t i = 0; i < catEntriesPerSector; ++i) {
                            CATEntry e;
                            // Entries lie packed in the sector, kBytes apart, and are copied into
                            // a CATEntry before their fields are read.
                            std::memcpy(e.b, bytes.data() + size_t(s) * kSectorSize + i * CATEntry::kBytes,
                                        CATEntry::kBytes);
                            // Zone 0 means the entry maps nothing; reclaim leaves entries in that
                            // state.
                            if (e.GetZoneNumber() != 0)
                                name(context, e.GetZoneNumber(), e.GetClusterNumber());
                        }
                    }
                }
            }
        }
    }
    return StatusCode::Success;
}
