#include "cat/catlookuptable/LunDelete.h"

#include <ostream>

LunDelete* LunDelete::GetInstance()
{
    static LunDelete instance;
    return &instance;
}

LunDelete::LunDelete() : eLunDelCtrlLock("eLunDelCtrlLock", 2) { perfAccumulator.Clear(); }

LunDelete::~LunDelete() = default;

StatusCode LunDelete::deleteLun(uint32_t, uint16_t) { return StatusCode::InternalError; }

void LunDelete::LoadDiskPack() {}

void LunDelete::UnloadDiskPack() {}

bool LunDelete::getSlotToCleanup(uint32_t& slot) { return getSlotToCleanup(slot, 0); }

bool LunDelete::getSlotToCleanup(uint32_t&, uint16_t) { return false; }

StatusCode LunDelete::createZone0() { return StatusCode::InternalError; }

void LunDelete::readHeaderData() {}

StatusCode LunDelete::writeHeaderData(IOTracker&) { return StatusCode::InternalError; }

StatusCode LunDelete::writeCltData(uint32_t, uint8_t*, IOTracker&) { return StatusCode::InternalError; }

StatusCode LunDelete::writeCltData(uint32_t, uint8_t*) { return StatusCode::InternalError; }

StatusCode LunDelete::readCltData(uint32_t, CLT&) { return StatusCode::InternalError; }

StatusCode LunDelete::writeSlot(uint32_t, uint8_t*, IOTracker&) { return StatusCode::InternalError; }

uint32_t LunDelete::HeaderCRC(const LunDeleteHeader&) { return 0; }

void LunDelete::PerfInfo(std::ostream&, bool, bool) {}

std::ostream& LunDelete::Dump(std::ostream& out, bool)
{
    out << "NOT INITIALISED, NO STATE" << std::endl;
    return out;
}

LunDelete::CLT::CLT() = default;

LunDelete::CLT::~CLT() = default;

StatusCode CATLookupTable::deleteLun(uint32_t lun, uint16_t uniqueId)
{
    return LunDelete::GetInstance()->deleteLun(lun, uniqueId);
}
