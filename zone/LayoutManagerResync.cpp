// The fast resync of a returning disk: a zone that still names the disk's
// old logical-disk number and was not written since the disk's last flush
// gets its slots pointed at the new number; no data moves.

#include <cstdint>
#include <vector>

#include "platform/OSWrappers.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

void LayoutManager::ResyncZone(unsigned long zone, unsigned short oldLD, unsigned short newLD, unsigned long flushTime)
{
    using Entry = ZoneTable::ZoneTableEntry;
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    RegionManager* rm = RegionManager::GetInstance();
    IOTracker t(IOTracker::RW);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table.eZoneTableLock, t);
        uint32_t z = static_cast<uint32_t>(zone);
        Entry entry;
        StatusCode sc = table.LookupZone(z, entry);
        if (sc != StatusCode::Success) {
            LM_ERROR("Lookup of Zone to be repaired failed - aborting resync - %s\n", sc.Dump().c_str());
        } else if (entry.LastWrittenTimestamp.get() >= flushTime) {
            LM_ERROR("Zone written to after resync started - aborting resync\n");
        } else {
            const uint32_t slots = entry.GetRegionCount();
            bool usable = true;
            for (uint32_t i = 0; usable && i < slots; ++i) {
                if (entry.LogicalDisk[i].get() != oldLD)
                    continue;
                bool allocated = false;
                sc = rm->IsAllocated(newLD, entry.RegionNumber[i].get(), allocated, t);
                if (sc != StatusCode::Success) {
                    LM_ERROR("ResyncZone: Failed checking allocation state of a Region - aborting - %s\n",
                             sc.Dump().c_str());
                    usable = false;
                } else if (allocated) {
                    LM_ERROR("ResyncZone: Required Region already allocated, updating ZoneTableEntry timestamp to "
                             "cause relayout\n");
                    // The next pass sees the zone as written since the flush
                    // and repairs it another way.
                    table.StampLastWritten(z, static_cast<uint32_t>(getTimeSecond()));
                    usable = false;
                }
            }
            // Regions claimed on the new disk before a claim fails belong to
            // no entry yet: they go back, so the disk does not lose them.
            std::vector<uint32_t> claimed;
            for (uint32_t i = 0; usable && i < slots; ++i) {
                if (entry.LogicalDisk[i].get() != oldLD)
                    continue;
                const uint32_t region = entry.RegionNumber[i].get();
                sc = rm->SetAsAllocated(newLD, region, t);
                if (sc != StatusCode::Success) {
                    LM_ERROR("ResyncZone: Failed marking Region %lu as allocated on LD %u - aborting - %s\n",
                             static_cast<unsigned long>(region), unsigned(newLD), sc.Dump().c_str());
                    usable = false;
                    if (!claimed.empty() &&
                        rm->FreeRegions(newLD, static_cast<uint16_t>(claimed.size()), claimed.data(), t) !=
                            StatusCode::Success)
                        LM_ERROR("Failed to free the regions during tidyup after error\n");
                    break;
                }
                claimed.push_back(region);
                entry.LogicalDisk[i] = newLD;
            }
            if (usable) {
                sc = table.UpdateZoneTableEntry(z, entry, t);
                if (sc != StatusCode::Success) {
                    LM_ERROR("ResyncZone: Failed updating ZoneTableEntry for zone %lu - %s\n", zone,
                             sc.Dump().c_str());
                    // An entry no copy took is the old one again in memory too:
                    // nothing names the claimed regions, so they go back.
                    Entry now;
                    if (!claimed.empty() && table.LookupZone(z, now) == StatusCode::Success &&
                        !(now == entry) &&
                        rm->FreeRegions(newLD, static_cast<uint16_t>(claimed.size()), claimed.data(), t) !=
                            StatusCode::Success)
                        LM_ERROR("Failed to free the regions during tidyup after error\n");
                }
            }
        }
    }
    (void)t.commit();
}
