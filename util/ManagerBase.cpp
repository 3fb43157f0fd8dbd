/*
 * Supplies the default behaviour a manager gets when it does not override an operation:
 * configuration reads and consistency checks report Success, and the pack geometry is copied from
 * the shared SystemDrivePackInfo into the manager's own members.
 */
#include "util/ManagerBase.h"

#include <ostream>

#include "include/DrivePackInfo.h"

StatusCode ManagerBase::ReadConfigData(unsigned long&, unsigned char*)
{
    return StatusCode::Success;
}

StatusCode ManagerBase::CopyDrivePackData()
{
    // The fields directly: a manager may copy before every group is set.
    const SYSTEM_DRIVE_PACK_INFO& info = SystemDrivePackInfo;
    mClusterSize = info.mClusterSize;
    mRegionSize = info.mRegionSize;
    mZoneSize = info.mZoneSize;
    // A region size of 0 gives 0 regions per zone instead of a division by zero; otherwise the
    // quotient rounds down.
    mRegionsPerZone = info.mRegionSize != 0 ? info.mZoneSize / info.mRegionSize : 0;
    mSectorSize = 512;
    return StatusCode::Success;
}

StatusCode ManagerBase::internalConsistencyCheck(std::ostream& out)
{
    out << "intConsistency: Not implemented in this module" << std::endl;
    return StatusCode::Success;
}

StatusCode ManagerBase::externalConsistencyCheck(std::ostream& out)
{
    out << "extConsistency: Not implemented in this module" << std::endl;
    return StatusCode::Success;
}
