#ifndef OVU_INCLUDE_DRIVEPACKINFO_H
#define OVU_INCLUDE_DRIVEPACKINFO_H

// The geometry of the loaded pack. Each group is set by the manager that owns
// it while the pack loads and cleared when that manager unloads it. Reading a
// group that is not set is a fatal assertion: it means a manager runs before
// the layer it stands on has loaded. The derived cluster values
// (mSectorsPerCluster, the shift, mClusterSizeBits) are read from the fields.

#include <cstdint>
#include <iosfwd>

struct SYSTEM_DRIVE_PACK_INFO
{
    uint64_t mMaxDefaultLBA;
    bool mMaxDefaultLBASet = false;
    uint32_t mClusterSizeBits;
    uint32_t mClusterSize;
    uint32_t mSectorsPerCluster;
    uint32_t mSectorsPerClusterShift;
    bool mClusterSet = false;
    uint32_t mZoneSize;
    bool mZoneSet = false;
    uint32_t mRegionSize;
    bool mRegionSet = false;

    uint64_t GetMaxDefaultLBA() const;
    uint32_t GetClusterSize() const;
    uint32_t GetZoneSize() const;
    uint32_t GetRegionSize() const;

    // Setting again is allowed: a warning, and the new value wins.
    void SetMaxDefaultLBA(uint64_t lba);
    // bits below 9 (clusters smaller than a sector) is a fatal assertion.
    void SetClusterSizeBits(uint32_t bits);
    void SetZoneSize(uint32_t bytes);
    void SetRegionSize(uint32_t bytes);

    void UnsetMaxDefaultLBA();
    void UnsetClusterSizeBits();
    void UnsetZoneSize();
    void UnsetRegionSize();

    void Dump(std::ostream& out) const;
};

// The one record of the process.
inline SYSTEM_DRIVE_PACK_INFO SystemDrivePackInfo;

#endif
