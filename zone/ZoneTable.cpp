#include "zone/ZoneTable.h"

// Interface stage: the bodies follow.

ZoneTable::ZoneTable() : eZoneTableLock("eZoneTableLock", 27), lMarkRegionUnusableLock("lMarkRegionUnusableLock", 31)
{
    ErrorInjection& zt = mErrorInjection;
    zt.declareAPIInjectionPoint("ZoneTable0.WriteFail", ApiZIS0WriteFail, "Writes to Zone Table (ZIS) 0 fail");
    zt.declareAPIInjectionPoint("ZoneTable1.WriteFail", ApiZIS1WriteFail, "Writes to Zone Table (ZIS) 1 fail");
    zt.declareAPIInjectionPoint("ZoneTable0.Bad", ApiZIS0Bad, "Forces the primary ZIS to be relocated");
    zt.declareAPIInjectionPoint("ZoneTable1.Bad", ApiZIS1Bad, "Forces the secondary ZIS to be relocated");
    zt.declareAPIInjectionPoint("ZoneTable0.WriteRangeFail", ApiZIS0WriteRangeFail,
                                "Calls to WriteRange on the Primary ZIS fail");
    zt.declareAPIInjectionPoint("ZoneTable1.WriteRangeFail", ApiZIS1WriteRangeFail,
                                "Calls to WriteRange on the Secondary ZIS fail");
    zt.declareAPIInjectionPoint("ZoneTable2.WriteFail", ApiZIS2WriteFail, "Writes to Zone Table (ZIS) 2 fail");
}

uint32_t ZoneTable::RecordSizeOfVersion(uint32_t) { return 0; }
bool ZoneTable::ValidateZIS(ZoneInfoStructureHeader*) { return false; }
StatusCode ZoneTable::CheckZoneValid(uint32_t&) const { return StatusCode::InvalidZoneNumber; }
bool ZoneTable::compareZoneFlags(const uint32_t&, const ZoneTableEntry::ZoneFlags&) const { return false; }
bool ZoneTable::ZoneOneHasRegions() const { return false; }
StatusCode ZoneTable::RawLookupZone(uint32_t, ZoneTableEntry&) const { return StatusCode::InvalidZoneNumber; }
StatusCode ZoneTable::LookupZone(uint32_t&, ZoneTableEntry&) const { return StatusCode::InvalidZoneNumber; }
StatusCode ZoneTable::UpdateZoneTableEntryInMemory(uint32_t&, ZoneTableEntry&) { return StatusCode::InvalidZoneNumber; }
StatusCode ZoneTable::InsertEntry(ZoneTableEntry&, IOTracker&) { return StatusCode::InternalError; }
StatusCode ZoneTable::AddEntry(ZoneTableEntry&) { return StatusCode::InternalError; }
StatusCode ZoneTable::UnloadZoneTable() { return StatusCode::Success; }
StatusCode ZoneTable::ReadZISGeneration(uint16_t, uint32_t, uint32_t, uint32_t&, IOTracker&)
{
    return StatusCode::InternalError;
}
StatusCode ZoneTable::WriteZIS(bool, IOTracker&) { return StatusCode::InternalError; }
StatusCode ZoneTable::ReadZISAndTable(uint16_t, uint32_t, uint32_t, IOTracker&) { return StatusCode::InternalError; }
StatusCode ZoneTable::LoadZoneTable(IOTracker&) { return StatusCode::InternalError; }
StatusCode ZoneTable::FindZIS() { return StatusCode::InternalError; }
bool ZoneTable::getCopyLocation(uint32_t copy, uint16_t& ld, uint32_t& region) const
{
    if (copy >= CopyCount)
        return false;
    ld = mCopies[copy].ld;
    region = mCopies[copy].region;
    return true;
}
uint32_t ZoneTable::maxEntries() const { return 0; }
StatusCode ZoneTable::WriteZoneTable(uint32_t, IOTracker&) { return StatusCode::InternalError; }
StatusCode ZoneTable::UpdateZoneTableEntry(uint32_t&, ZoneTableEntry&, IOTracker&) { return StatusCode::InternalError; }
StatusCode ZoneTable::RepairZoneTable(bool&, bool&, bool&, IOTracker&) { return StatusCode::InternalError; }
std::ostream& ZoneTable::Dump(std::ostream& out, bool) const { return out; }
