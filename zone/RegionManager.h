#ifndef OVU_ZONE_REGIONMANAGER_H
#define OVU_ZONE_REGIONMANAGER_H

// The region manager singleton. So far only what the foundation and the disk
// pack reach: its error-injection table, for the console's "rm" module, and
// the creation and load of a disk's region metadata as the pack adds a disk.
// Until the regions are built the metadata is only named, not written.

#include <atomic>
#include <cstdint>

#include "pack/ErrorMan.h"
#include "util/ManagerBase.h"

class IOTracker;

class RegionManager : public ManagerBase
{
public:
    // Where a new disk's two metadata copies are placed for now: clear of the
    // three DIS ranges and of the sectors the qualification test writes.
    static constexpr uint32_t StandInMetaDataLBA0 = 0x800;
    static constexpr uint32_t StandInMetaDataLBA1 = 0x1000;

    static RegionManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    // Lays out the metadata of logical disk ld: fills both LBAs; may clear
    // fastResync when the disk cannot rejoin that way.
    StatusCode CreateDisk(uint16_t ld, uint32_t& rmLba0, uint32_t& rmLba1, uint32_t regionSize, bool& fastResync);
    // Loads the metadata of a disk added to a loaded pack.
    StatusCode LoadDisk(uint16_t ld);
    // Reads and checks both metadata copies of the disk without loading them.
    StatusCode CheckRMMetaData(uint16_t ld, uint32_t& value);
    StatusCode RemoveDisk(uint16_t) { return StatusCode::Success; }
    // The read-only load of a pack that is only being looked at.
    StatusCode LoadDiskPackReadOnly() { return StatusCode::Success; }
    StatusCode UnloadDiskPackReadOnly() { return StatusCode::Success; }
    // Set by the system manager before the first metadata write of a pack load.
    void setPreparedForLoad(bool on) { m_preparedForLoad.store(on); }
    bool preparedForLoad() const { return m_preparedForLoad.load(); }

    // For the tests: the answer of the next CreateDisk and LoadDisk calls.
    void setCreateDiskResult(StatusCode sc) { m_createResult.store(sc); }
    void setLoadDiskResult(StatusCode sc) { m_loadResult.store(sc); }
    // CheckRMMetaData fails with DiskError for the logical disks of the bitmap.
    void failCheckRMMetaData(uint32_t ldBitmap) { m_checkFails.store(ldBitmap); }

    // ---- Regions of a logical disk, as the error policy asks for them ----
    // Until the regions are laid out a disk is cut into regions of this many
    // sectors, unless the pack geometry gives a region size.
    static constexpr uint32_t StandInRegionSectors = 2048;
    // Bits of a region's owner.
    static constexpr uint8_t OwnerZone = 1, OwnerRegionMetaData = 2, OwnerDiskPack = 4;
    // The region of the logical disk that holds the LBA, and the LBA's offset
    // in it; DiskNotPresent for a disk not in the pack, RM_RegionNumberInvalid
    // beyond its last sector.
    StatusCode getRegionNumber(uint16_t ld, uint64_t lba, uint32_t& region, uint32_t& offset, IOTracker* iot);
    // Who keeps data in the region: the pack manager where a DIS range lies,
    // this manager where one of its two metadata copies lies, else the zones.
    StatusCode getRegionOwner(uint16_t ld, uint32_t region, uint8_t& owner);
    // A disk error inside this manager's metadata; nothing to repair until
    // the metadata is written.
    void outOfBandError(uint16_t, uint32_t, uint64_t, ErrorPolicy::errorType, StatusCode) {}
    // ---- end of regions ----

private:
    RegionManager() = default;
    uint32_t regionSectors() const;
    ~RegionManager() override = default;

    std::atomic<StatusCode> m_createResult{StatusCode::Success};
    std::atomic<StatusCode> m_loadResult{StatusCode::Success};
    std::atomic<uint32_t> m_checkFails{0};
    std::atomic<bool> m_preparedForLoad{false};
};

#endif
