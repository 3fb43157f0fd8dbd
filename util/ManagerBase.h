#ifndef OVU_UTIL_MANAGERBASE_H
#define OVU_UTIL_MANAGERBASE_H

// The base of the long-lived managers. The system manager drives them through
// Initialize and the pack load and unload; the debug console runs their
// consistency checks through a base pointer. The order of the virtual
// operations is fixed: the console and the system manager reach them by slot.

#include <cstdint>
#include <iosfwd>

#include "include/StatusCode.h"
#include "util/ErrorInjection/ErrorInjection.h"

class ManagerBase
{
public:
    ManagerBase() = default;
    virtual ~ManagerBase() = default;
    ManagerBase(const ManagerBase&) = delete;
    ManagerBase& operator=(const ManagerBase&) = delete;

    // Once at start-up, before any pack is loaded; anything but Success ends start-up.
    virtual StatusCode Initialize() = 0;
    virtual StatusCode LoadDiskPack() = 0;
    virtual StatusCode UnloadDiskPack() = 0;
    virtual StatusCode ReadConfigData(unsigned long& length, unsigned char* data);
    // Takes a copy of the pack geometry from SystemDrivePackInfo.
    virtual StatusCode CopyDrivePackData();
    virtual StatusCode internalConsistencyCheck(std::ostream& out);
    virtual StatusCode externalConsistencyCheck(std::ostream& out);

    ErrorInjection& getErrorInjection() { return mErrorInjection; }

protected:
    // First data member of every manager.
    ErrorInjection mErrorInjection;

    // The pack geometry as CopyDrivePackData last found it; zero before.
    uint32_t mClusterSize = 0;
    uint32_t mRegionSize = 0;
    uint32_t mZoneSize = 0;
    uint32_t mRegionsPerZone = 0;
    uint32_t mSectorSize = 0;
};

#endif
