// The pack geometry a zone test runs on, set for the test's lifetime and put
// back as it was afterwards.
#pragma once

#include <cstdint>

#include "include/DrivePackInfo.h"

namespace zonetest {

// Sets the zone and region sizes in the global SystemDrivePackInfo while the object lives. The
// constructor saves each size and its was-set flag before overwriting them, and the destructor
// restores the two sizes independently. Because that state is shared, overlapping objects must end
// in reverse order of creation.
class Geometry
{
public:
    Geometry(uint32_t zoneSize, uint32_t regionSize)
        : m_zoneWasSet(SystemDrivePackInfo.mZoneSet), m_regionWasSet(SystemDrivePackInfo.mRegionSet),
          m_zone(SystemDrivePackInfo.mZoneSize), m_region(SystemDrivePackInfo.mRegionSize)
    {
        SystemDrivePackInfo.SetZoneSize(zoneSize);
        SystemDrivePackInfo.SetRegionSize(regionSize);
    }
    ~Geometry()
    {
        restore(m_zoneWasSet, m_zone, &SYSTEM_DRIVE_PACK_INFO::SetZoneSize, &SYSTEM_DRIVE_PACK_INFO::UnsetZoneSize);
        restore(m_regionWasSet, m_region, &SYSTEM_DRIVE_PACK_INFO::SetRegionSize,
                &SYSTEM_DRIVE_PACK_INFO::UnsetRegionSize);
    }

private:
    static void restore(bool wasSet, uint32_t value, void (SYSTEM_DRIVE_PACK_INFO::*set)(uint32_t),
                        void (SYSTEM_DRIVE_PACK_INFO::*unset)())
    {
        // A size that was unset goes back to unset, and the saved value is then ignored.
        if (wasSet)
            (SystemDrivePackInfo.*set)(value);
        else
            (SystemDrivePackInfo.*unset)();
    }

    bool m_zoneWasSet;
    bool m_regionWasSet;
    uint32_t m_zone;
    uint32_t m_region;
};

}  // namespace zonetest
