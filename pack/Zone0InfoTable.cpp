#include "pack/Zone0InfoTable.h"

#include <ostream>

Zone0InfoTable* Zone0InfoTable::GetInstance()
{
    static Zone0InfoTable instance;
    return &instance;
}

Zone0InfoTable::Zone0InfoTable() : lZone0Lock("lZone0Lock", 24) {}

StatusCode Zone0InfoTable::UnloadDiskPack()
{
    m_loaded = false;
    m_table = Table{};
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::LoadDiskPack(bool) { return StatusCode::Success; }
Zone0InfoTable::Zone0Entry* Zone0InfoTable::GetEntry(unsigned long id) { return &m_table.entries[id]; }
Zone0InfoTable::Zone0Entry* Zone0InfoTable::CreateEntry(unsigned long id, unsigned long, unsigned long,
                                                        unsigned char const*, IOTracker&)
{
    return GetEntry(id);
}
StatusCode Zone0InfoTable::EraseEntry(unsigned long, IOTracker&) { return StatusCode::Success; }
StatusCode Zone0InfoTable::UpdateVersionNumber(unsigned long, unsigned long, IOTracker&) { return StatusCode::Success; }
StatusCode Zone0InfoTable::WriteZ0IT(IOTracker&) { return StatusCode::Success; }
StatusCode Zone0InfoTable::LoadZ0IT(bool) { return StatusCode::Success; }
StatusCode Zone0InfoTable::Validate() { return StatusCode::Success; }
void Zone0InfoTable::InitializeDiskPack() {}
std::vector<Zone0InfoTable::z0itSpaceTracker> Zone0InfoTable::getAllocatedSpaceMap() const { return {}; }
StatusCode Zone0InfoTable::findZone0Space(unsigned long, unsigned long&) const { return StatusCode::OutOfSpace; }
void Zone0InfoTable::Dump(std::ostream&, bool) {}
void Zone0InfoTable::Z0ITDiags(std::ostream&) {}
uint32_t Zone0InfoTable::zoneSize() const { return 0; }
StatusCode Zone0InfoTable::writeLocked(IOTracker&) { return StatusCode::Success; }
void Zone0InfoTable::freeEntry(Zone0Entry&) {}

std::ostream& operator<<(std::ostream& out, Zone0InfoTable& table)
{
    table.Dump(out, false);
    return out;
}
