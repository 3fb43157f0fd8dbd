#ifndef OVU_ZONE_ZONEMANAGER_H
#define OVU_ZONE_ZONEMANAGER_H

// The zone manager singleton. So far only what the foundation and the disk
// pack reach: its own error-injection table ("zm"), that of the zone table it
// holds ("zt"), the questions of the pack load, and zone 0, where the
// managers keep their small records. With no other zones yet, no disk is
// critical and no zone is degraded unless a test says so.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>

#include "pack/ErrorMan.h"
#include "util/ManagerBase.h"
#include "zone/RecoveryBlock.h"
#include "zone/ZoneTable.h"

class DataWindow;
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

    // Dual redundancy is in force while the zone table asks for it and more
    // than two disks are present.
    bool DualRedundancyEnabled(IOTracker& iot);
    // Until the zone table is here: its dual-redundancy option.
    void setDualRedundancyOption(bool on) { m_dualRedundancyOption.store(on); }

    // The console's "apiError zt ..." words, handed to the zone table's table.
    StatusCode enableZoneTableAPIInjectionPoint(char* module, int argc, char** argv, std::ostream& out);

    ErrorInjection& getZoneTableErrorInjection() { return mZoneTable.getErrorInjection(); }
    ZoneTable& GetZoneTable() { return mZoneTable; }

    // ---- zone data ----
    // Until the zones are laid out over regions, only zone 0 exists: a fixed
    // area of every member logical disk, written to all of them under the
    // caller's tracker (so a journalled tracker journals every copy) and read
    // from the first copy that answers. Other zones: InvalidZoneNumber;
    // past the zone's end: ZoneOverflow; no member disk: DiskPackNotLoaded.
    StatusCode ReadData(uint32_t zone, uint32_t byteOffset, DataWindow& window, IOTracker& iot);
    StatusCode WriteData(uint32_t zone, uint32_t byteOffset, DataWindow& window, IOTracker& iot);
    // Flushes the write caches of every disk that holds the zone.
    StatusCode FlushZone(uint32_t zone, IOTracker& iot) const;
    // Records the zone's owner (the regions' recovery blocks come with the regions).
    StatusCode SetZoneOwnership(unsigned long zone, RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                IOTracker& iot);
    bool IsMetadata(unsigned long& zone, IOTracker& iot);
    bool IsMirrorOnly(unsigned long& zone, IOTracker& iot);
    void SetMetadata(unsigned long& zone, IOTracker& iot, bool on);
    void SetMirrorOnly(unsigned long& zone, IOTracker& iot, bool on);

    // The stand-in zone 0: its first sector on every member disk and its size.
    // Past the region manager's two metadata copies (0x800, 0x1000), clear of
    // the sectors the qualification test writes after DIS ranges 0 and 1, and
    // below the middle DIS range (from sector 26880 on) of every disk of at
    // least 53760 sectors; the last range sits at the disk's end.
    static constexpr uint64_t StandInZone0LBA = 0x2000;
    static constexpr uint32_t StandInZone0Bytes = 8u << 20;
    // For the tests: the owner last recorded for zone 0.
    RecoveryBlock::_ZISRecovery::_ZoneOwnership zone0Owner() const;

    // A disk error in a region that zone data uses; the zones have nothing to
    // patch until they are laid out.
    void outOfBandError(uint16_t, uint32_t, ErrorPolicy::errorType, StatusCode) {}

private:
    ZoneManager();
    ~ZoneManager() override = default;

    ZoneTable mZoneTable;

    std::atomic<uint32_t> m_critical{0};
    // The stand-in zone 0's flags and owner record, guarded by m_zoneLock.
    mutable std::mutex m_zoneLock;
    bool m_zone0Metadata = true;
    bool m_zone0MirrorOnly = true;
    RecoveryBlock::_ZISRecovery::_ZoneOwnership m_zone0Owner;
    std::atomic<bool> m_doubleDegraded{false};
    std::atomic<bool> m_dualRedundancyOption{false};
};

#endif
