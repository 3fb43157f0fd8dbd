#ifndef OVU_ZONE_ZONEMANAGER_H
#define OVU_ZONE_ZONEMANAGER_H

// The zone manager singleton. So far only what the foundation and the disk
// pack manager reach: its own error-injection table ("zm"), that of the zone
// table it holds ("zt"), and the questions of the pack load. With no zones
// yet, no disk is critical and no zone is degraded unless a test says so.

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "pack/ErrorMan.h"
#include "util/ManagerBase.h"

class IOTracker;

class ZoneManager : public ManagerBase
{
public:
    static ZoneManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    // Fails with BadMetadata (or the point's own code) while "LoadDiskPack.BadMetadata" fires.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }
    // The read-only load of a pack that is only being looked at; fails as LoadDiskPack does.
    StatusCode LoadDiskPackReadOnly() { return LoadDiskPack(); }
    StatusCode UnloadDiskPackReadOnly() { return StatusCode::Success; }

    // May the logical disk not be lost?
    bool IsCriticalDisk(uint16_t ld, bool verbose, IOTracker& iot);
    // Has a zone in use lost two of its disks?
    bool IsDoubleDegraded(IOTracker& iot);

    // For the tests: the answers of the two questions above.
    void setCriticalDisks(uint32_t ldBitmap) { m_critical.store(ldBitmap); }
    void setDoubleDegraded(bool on) { m_doubleDegraded.store(on); }

    // The console's "apiError zt ..." words, handed to the zone table's table.
    StatusCode enableZoneTableAPIInjectionPoint(char* module, int argc, char** argv, std::ostream& out);

    ErrorInjection& getZoneTableErrorInjection() { return mZoneTableErrorInjection; }

    // A disk error in a region that zone data uses; the zones have nothing to
    // patch until they are laid out.
    void outOfBandError(uint16_t, uint32_t, ErrorPolicy::errorType, StatusCode) {}

private:
    ZoneManager();
    ~ZoneManager() override = default;

    // The zone table's own points, until the zone table itself is here.
    ErrorInjection mZoneTableErrorInjection;

    std::atomic<uint32_t> m_critical{0};
    std::atomic<bool> m_doubleDegraded{false};
};

#endif
