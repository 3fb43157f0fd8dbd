// The lookup table's two consistency checks, run from "metacheck": the
// internal one compares the CAT sectors the zone metadata cache holds with
// the disk and checks the disk copy's entries; the external one reads every
// used chunk of every CAT zone and checks each entry against the zone and
// cluster managers. Both report every finding, keep the first failure as
// their result and give up after 100 errors.

#include <cstring>
#include <ostream>
#include <vector>

#include "buffers/CacheRangeTracker.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataWindow.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "include/HexPrint.h"
#include "pack/J2Manager.h"
#include "pack/ZoneMetaDataTracker.h"
#include "sim/platform.h"
#include "util/IOTracker.h"
#include "util/LockObject.h"
#include "zone/ZoneManager.h"

namespace {

constexpr uint32_t kErrorLimit = 100;
constexpr uint32_t kSectorsPerPause = 20;

void keepFirst(StatusCode& result, StatusCode rc)
{
    if (result == StatusCode::Success)
        result = rc;
}

// The hash the checks print: the code and the tick of its last change.
uint32_t hashOf(const CATEntry& e)
{
    return uint32_t(e.GetHashKey()) + 256u * e.GetHashTick();
}

bool validCode(const CATEntry& e)
{
    return e.GetHashKey() == CATEntry::HostWritten || e.GetHashKey() == CATEntry::Relocated;
}

StatusCode zoneValid(uint32_t zone)
{
    unsigned long z = zone;
    IOTracker iot(IOTracker::READ_ONLY);
    const StatusCode rc = ZoneManager::GetInstance()->CheckZoneValid(z, iot);
    iot.commitIfDirty();
    return rc;
}

StatusCode clusterState(ClusterManager* cm, uint32_t zone, uint32_t cluster, bool& allocated)
{
    IOTracker iot(IOTracker::READ_ONLY);
    const StatusCode rc = cm->GetClusterState(zone, cluster, allocated, iot);
    iot.commitIfDirty();
    return rc;
}

// A cached range of a CAT zone as it stood when the walk looked.
struct CachedRange
{
    uint64_t base;
    uint32_t length;
    bool hasData;
};

// The ranges of the set in the cache's order, taken under the tracker lock;
// the walk then locks each one again on its own, so it never follows a list
// that changes under it.
std::vector<CachedRange> cachedRanges(CacheRangeTracker& cache, uint32_t set)
{
    std::vector<CachedRange> out;
    cache.mLock.LockExclusive();
    if (set < cache.mSets.size()) {
        for (auto it = cache.mSets[set].begin(); it != cache.mSets[set].end(); ++it) {
            CacheRangeTracker::CacheRangeObject& cro = **it;
            taskRtpLock();
            const bool hasData = cro.mStore != nullptr;
            taskRtpUnlock();
            out.push_back(CachedRange{cro.mRangeBase, cro.mRangeLength, hasData});
        }
    }
    cache.mLock.LockRelease();
    return out;
}

}  // namespace

StatusCode CATLookupTable::internalConsistencyCheck(std::ostream& out)
{
    if (!diskPackLoaded || record == nullptr)
        return StatusCode::DiskPackNotLoaded;
    J2Manager::GetInstance()->forceFlush(false);
    StatusCode result = StatusCode::Success;
    uint32_t errors = 0;
    ZoneManager* zm = ZoneManager::GetInstance();
    const uint32_t lunCount = std::min(GetLunCount(), maxLuns);
    const uint32_t cpz = chunksPerZone.load(std::memory_order_relaxed);
    const uint32_t zoneBytes = sectorsPerZone * kSectorSize;
    const uint32_t chunkBytes = zoneBytes / cpz == 0 ? 1 : zoneBytes / cpz;

    for (uint32_t lun = 0; lun < lunCount; ++lun) {
        const uint32_t lunNumber = rd32(lunRecord(lun) + kLunOffNumber);
        for (uint32_t slot = 0; slot < catZonesPerLun; ++slot) {
            const uint32_t zone = zoneList[lun][slot];
            if (zone == 0)
                continue;
            if (slot > GetLunZoneCount(lun))
                out << "Error: LUN " << lun << " CLT zone entry " << slot << " greater than numberOfzones "
                    << GetLunZoneCount(lun) << std::endl;
            const StatusCode valid = zoneValid(zone);
            if (valid != StatusCode::Success) {
                out << "Error: LUN " << lunNumber << " CLT zone entry " << slot << " set to invalid zone " << zone
                    << std::endl;
                keepFirst(result, valid);
                break;
            }
            const std::vector<CachedRange> ranges = cachedRanges(*zoneMetaDataTracker, zone);
            if (ranges.empty())
                continue;
            out << "LUN#" << lunNumber << " CLT#" << slot << " checking zone " << zone;
            for (const CachedRange& range : ranges) {
                if (!range.hasData || LockObjectBase::bypass.load(std::memory_order_relaxed))
                    break;
                IOTracker iot(IOTracker::READ_ONLY);
                // Waits for a range another transaction holds.
                CacheTrackerObject* cto = nullptr;
                if (zoneMetaDataTracker->LockAndLookupRange(zone, range.base, range.length, cto, iot, 0) !=
                    StatusCode::Success)
                    continue;
                const uint32_t bytes = range.length * kSectorSize;
                std::vector<uint8_t> cached(bytes);
                CacheRangeTracker::CopyThroughWindow(cto->mWindow, cached.data(), bytes, false, CLTTraceVrbh);
                zoneMetaDataTracker->UnlockRange(*cto);

                const uint32_t byteOffset = uint32_t(range.base) * kSectorSize;
                DataWindow window(bytes, 0, bytes);
                const StatusCode rd = zm->ReadData(zone, byteOffset, window, iot);
                iot.commitIfDirty();
                if (rd != StatusCode::Success) {
                    out << " ERROR: reading CAT entries failed" << std::endl;
                    keepFirst(result, rd);
                    continue;
                }
                std::vector<uint8_t> disk(bytes);
                CacheRangeTracker::CopyThroughWindow(window, disk.data(), bytes, false, CLTTraceVrbh);
                if (cached != disk) {
                    out << " ERROR CAT entries on disk != cache (zone,rangestart,offset,size)=(" << zone << ","
                        << HexPrint(byteOffset, 2) << "," << range.base << "," << bytes << ")"
                        << " ERROR: cache != disk" << std::endl
                        << "DISK COPY" << std::endl
                        << "CACHE COPY" << std::endl;
                    keepFirst(result, StatusCode::CLT_CachedDataNotConsistent);
                }

                uint32_t p = 0;
                while (p + CATEntry::kBytes <= bytes) {
                    CATEntry e;
                    std::memcpy(e.b, disk.data() + p, CATEntry::kBytes);
                    const uint32_t ez = e.GetZoneNumber();
                    const uint32_t ec = e.GetClusterNumber();
                    const StatusCode ev = zoneValid(ez);
                    if (ev != StatusCode::Success) {
                        out << " CLT entry bad zone value (index = " << p << " zoneNumber = " << ez << ")" << std::endl;
                        keepFirst(result, ev);
                        ++errors;
                    }
                    if (!e.MapsNothing() && !validCode(e)) {
                        out << " CLT entry bad hash value (index = " << p << " hash = " << hashOf(e) << ")"
                            << std::endl;
                        ++errors;
                        keepFirst(result, StatusCode::CLT_BadHash);
                    }
                    if (ez == 0 && ec != 0) {
                        out << " Unallocated CLT entry with invalid cluster number (index = " << p
                            << " zoneNumber = " << ez << " clusterNumber = " << HexPrint(ec, 2) << ")" << std::endl;
                        ++errors;
                        keepFirst(result, StatusCode::CLT_InvalidRecord);
                    }
                    if (ez != 0) {
                        bool allocated = false;
                        const StatusCode cs = clusterState(clusterManager, ez, ec, allocated);
                        if (cs != StatusCode::Success) {
                            if (result == StatusCode::Success) {
                                result = cs;
                                ++errors;
                            }
                        } else if (!allocated) {
                            out << " CLT entry with unallocated cluster (index = " << p << " zoneNumber = " << ez
                                << " clusterNumber = " << HexPrint(ec, 2) << ")" << std::endl;
                            ++errors;
                            keepFirst(result, StatusCode::CLT_InvalidRecord);
                        }
                    }
                    // The next entry; a sector's spare last byte is skipped.
                    p += CATEntry::kBytes;
                    if (p % kSectorSize + CATEntry::kBytes > kSectorSize)
                        p = (p / kSectorSize + 1) * kSectorSize;
                    const uint32_t at = byteOffset + p;
                    const uint32_t chunkInZone = std::min(at / chunkBytes, cpz - 1);
                    if (p + CATEntry::kBytes <= bytes && !IsChunkUsed(lun, cpz * slot + chunkInZone)) {
                        out << " Reached uninitialized section of CLT (catZone,currentOffset,rgnOffset)=(" << slot
                            << "," << HexPrint(at, 2) << "," << chunkInZone << ")";
                        break;
                    }
                    if (errors > kErrorLimit) {
                        out << std::endl << "Aborted - error count exceeds 100" << std::endl;
                        return result == StatusCode::Success ? StatusCode::VerifyFailure : result;
                    }
                }
            }
            out << " COMPLETE" << std::endl;
        }
    }
    return result;
}

StatusCode CATLookupTable::externalConsistencyCheck(std::ostream& out)
{
    if (!diskPackLoaded || record == nullptr)
        return StatusCode::DiskPackNotLoaded;
    StatusCode result = StatusCode::Success;
    uint32_t allocated = 0;
    uint32_t errored = 0;
    const uint32_t lunCount = std::min(GetLunCount(), maxLuns);
    const uint32_t cpz = chunksPerZone.load(std::memory_order_relaxed);
    const uint32_t spc = numberOfSectorsPerChunk.load(std::memory_order_relaxed);
    const uint64_t slotLbas = uint64_t(sectorsPerCluster) * catEntriesPerZone;
    const uint64_t sectorLbas = uint64_t(sectorsPerCluster) * catEntriesPerSector;
    uint32_t sectorsRead = 0;
    // The counts compare only when nothing allocated or freed during the walk.
    const uint32_t allocCalls = clusterManager->GetAllocationCalls();
    const uint32_t deallocCalls = clusterManager->GetDeallocationCalls();

    for (uint32_t lun = 0; lun < lunCount; ++lun) {
        const uint32_t lunNumber = rd32(lunRecord(lun) + kLunOffNumber);
        const uint64_t limit = lbaLimit[lun] > 128 ? lbaLimit[lun] - 128 : 0;
        uint64_t lba = 0;
        while (lba < limit && slotLbas != 0) {
            const uint64_t slot64 = lba / slotLbas;
            if (slot64 >= catZonesPerLun)
                break;
            const uint32_t slot = uint32_t(slot64);
            const uint32_t zone = zoneList[lun][slot];
            if (zone == 0) {
                lba = (slot64 + 1) * slotLbas;
                continue;
            }
            const StatusCode valid = zoneValid(zone);
            if (valid != StatusCode::Success) {
                out << "Error: CLT zone entry " << slot << " set to invalid zone " << zone
                    << " LBA = " << HexPrint(lba, 3) << std::endl;
                keepFirst(result, valid);
                break;
            }
            out << "LUN#" << lunNumber << " CLT#" << slot << " checking zone " << zone
                << " LBA = " << HexPrint(lba, 3) << " ";
            for (uint32_t k = 0; k < cpz; ++k) {
                const uint32_t first = k * spc;
                if (first >= sectorsPerZone)
                    break;
                // The slot's last chunk also takes the sectors left after whole chunks.
                const uint32_t count = k == cpz - 1 ? sectorsPerZone - first : std::min(spc, sectorsPerZone - first);
                const uint64_t chunkLba = slot64 * slotLbas + first * sectorLbas;
                if (!IsChunkUsed(lun, cpz * slot + k))
                    continue;
                out << ":";
                for (uint32_t s = 0; s < count; ++s) {
                    if (sectorsRead++ % kSectorsPerPause == 0) {
                        out << ".";
                        taskDelay(1);
                    }
                    const uint32_t sector = first + s;
                    const uint64_t sectorLba = chunkLba + s * sectorLbas;
                    IOTracker iot(IOTracker::READ_ONLY);
                    CacheTrackerObject* cto = nullptr;
                    const StatusCode rd = zoneMetaDataTracker->LockAndLookupRange(zone, sector, 1, cto, iot, 0);
                    if (rd != StatusCode::Success) {
                        iot.commitIfDirty();
                        // On the console: the check's own stream may be a file.
                        tracef(coutTrace,
                               ".CATLookupTable: extConstCheck: failed to read zone %u offset %u (status = %s)\n",
                               zone, sector, rd.Dump().c_str());
                        keepFirst(result, rd);
                        ++errored;
                    } else {
                        uint8_t bytes[kSectorSize];
                        CacheRangeTracker::CopyThroughWindow(cto->mWindow, bytes, kSectorSize, false, CLTTraceVrbh);
                        for (uint32_t i = 0; i < catEntriesPerSector; ++i) {
                            CATEntry e;
                            std::memcpy(e.b, bytes + i * CATEntry::kBytes, CATEntry::kBytes);
                            const uint64_t entryLba = sectorLba + uint64_t(sectorsPerCluster) * i;
                            const uint32_t ez = e.GetZoneNumber();
                            const uint32_t ec = e.GetClusterNumber();
                            bool bad = false;
                            const StatusCode ev = zoneValid(ez);
                            if (ev != StatusCode::Success) {
                                out << std::endl
                                    << " CLT entry bad zone value (CLT entry for LBA = " << HexPrint(entryLba, 3)
                                    << " zoneNumber = " << ez << ")" << std::endl;
                                keepFirst(result, ev);
                                bad = true;
                            } else if (ez == 0 && ec != 0) {
                                out << std::endl
                                    << " Unallocated CLT entry with invalid cluster number (CLT entry for LBA = "
                                    << HexPrint(entryLba, 3) << " zoneNumber = " << ez
                                    << " clusterNumber = " << HexPrint(ec, 2) << ")" << std::endl;
                                keepFirst(result, StatusCode::CLT_InvalidRecord);
                                bad = true;
                            } else if (ez != 0) {
                                bool isAllocated = false;
                                const StatusCode cs = clusterState(clusterManager, ez, ec, isAllocated);
                                if (cs != StatusCode::Success) {
                                    out << std::endl
                                        << " CLT entry using cluster unrecognized by CM (CLT entry for LBA = "
                                        << HexPrint(entryLba, 3) << " zoneNumber = " << ez
                                        << " clusterNumber = " << HexPrint(ec, 2) << ")"
                                        << " error: " << cs << std::endl;
                                    keepFirst(result, cs);
                                    bad = true;
                                } else if (!isAllocated) {
                                    out << std::endl
                                        << " CLT entry using cluster not allocated by CM (CLT entry for LBA = "
                                        << HexPrint(entryLba, 3) << " zoneNumber = " << ez
                                        << " clusterNumber = " << HexPrint(ec, 2) << ")" << std::endl;
                                    keepFirst(result, StatusCode::CLT_InvalidRecord);
                                    bad = true;
                                }
                                bool countIt = cs == StatusCode::Success && isAllocated;
                                if (!validCode(e)) {
                                    out << std::endl
                                        << " CLT entry bad hash value (CLT entry for LBA = " << HexPrint(entryLba, 3)
                                        << " zoneNumber = " << ez << " clusterNumber = " << HexPrint(ec, 2)
                                        << " hash = " << hashOf(e) << ")" << std::endl;
                                    if (result == StatusCode::Success) {
                                        result = StatusCode::CLT_BadHash;
                                        countIt = false;
                                    }
                                    bad = true;
                                }
                                if (countIt)
                                    ++allocated;
                            }
                            if (bad)
                                ++errored;
                        }
                        zoneMetaDataTracker->UnlockRange(*cto);
                        iot.commitIfDirty();
                    }
                    if (errored > kErrorLimit) {
                        out << std::endl << " Aborted - error count exceeds 100" << std::endl;
                        return result == StatusCode::Success ? StatusCode::VerifyFailure : result;
                    }
                }
            }
            out << " COMPLETE" << std::endl;
            lba = (slot64 + 1) * slotLbas;
        }
    }
    out << "Allocated entries in CLT: " << HexPrint(allocated, 2) << " errored CLT entries: " << errored << std::endl;
    const uint64_t cmCount = clusterManager->GetAllocatedClusters();
    out << "Allocated clusters in CM: " << HexPrint(cmCount, 3) << std::endl;
    if (!clusterManager->InitialScanDone())
        out << "**** Unable to compare cluster counts - initial cluster scan not complete" << std::endl;
    else if (clusterManager->GetAllocationCalls() != allocCalls ||
             clusterManager->GetDeallocationCalls() != deallocCalls)
        out << "**** Unable to compare cluster counts - allocation activity detected during scan" << std::endl;
    else if (cmCount != allocated)
        out << "**** WARNING: Allocated cluster count mismatch between CATM and CM ****" << std::endl;
    return result;
}
