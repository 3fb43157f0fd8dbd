#ifndef OVU_INCLUDE_DRIVEPACKINFO_H
#define OVU_INCLUDE_DRIVEPACKINFO_H

// The geometry of the loaded pack. Each group is set by the manager that owns
// it while the pack loads and cleared when that manager unloads it. So far only
// the record itself: the managers copy the sizes through
// ManagerBase::CopyDrivePackData, which reads the fields directly.

#include <cstdint>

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
};

// The one record of the process.
inline SYSTEM_DRIVE_PACK_INFO SystemDrivePackInfo;

#endif
