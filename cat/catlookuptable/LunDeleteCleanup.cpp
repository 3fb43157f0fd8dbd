#include "cat/catlookuptable/LunDelete.h"

#include <ostream>

// The clean-up of one delete slot. Until it runs, slots stay pending.

LUNCleanupContext::LUNCleanupContext(uint32_t lun, uint64_t maxLba, uint64_t at, uint32_t s, uint32_t len,
                                     uint64_t total)
    : oldLun(lun), maxLBA(maxLba), lba(at), slot(s), length(len), totalReclaimed(total)
{
}

LUNCleanupContext::~LUNCleanupContext() { EndContext(); }

void LUNCleanupContext::DisplayContext(std::ostream& os) { os << "LunDelete::cleanupLun () context" << std::endl; }

void LunDelete::cleanupLun(uint32_t, JobControlBlock*) {}
