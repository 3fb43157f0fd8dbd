#ifndef OVU_PACK_ERRORMANINTERNAL_H
#define OVU_PACK_ERRORMANINTERNAL_H

// What the error policy's own files share: its traces and two small helpers.

#include <cstdint>
#include <map>

#include "disk/DiskIdentifier.h"
#include "util/Trace.h"

extern Trace epTraceAllError;
extern Trace epTraceAllInfo;
// The detailed trace, off by default.
extern Trace epTraceVrmbFlow;

namespace epm {

// Whole-number division in which a division by 0 gives 0.
inline uint32_t ratio(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }

// The slot of the present-disk map that holds the disk, or 5 (not present).
uint16_t slotOf(const std::map<uint16_t, const DiskIdentifier*>& present, const DiskIdentifier& id);

} // namespace epm

#endif
