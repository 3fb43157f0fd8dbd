#ifndef OVU_ZONE_ZONEMANAGER_H
#define OVU_ZONE_ZONEMANAGER_H

// The zone manager singleton. So far only what the foundation reaches: its own
// error-injection table ("zm") and that of the zone table it holds ("zt").

#include <iosfwd>

#include "util/ManagerBase.h"

class ZoneManager : public ManagerBase
{
public:
    static ZoneManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    // Fails with BadMetadata (or the point's own code) while "LoadDiskPack.BadMetadata" fires.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    // The console's "apiError zt ..." words, handed to the zone table's table.
    StatusCode enableZoneTableAPIInjectionPoint(char* module, int argc, char** argv, std::ostream& out);

    ErrorInjection& getZoneTableErrorInjection() { return mZoneTableErrorInjection; }

private:
    ZoneManager();
    ~ZoneManager() override = default;

    // The zone table's own points, until the zone table itself is here.
    ErrorInjection mZoneTableErrorInjection;
};

#endif
