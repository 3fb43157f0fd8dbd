// Stand-in for the region patch until it is written: no region is rebuilt.
// The file's owner replaces it whole.
#include "zone/LayoutManager.h"

StatusCode LayoutManager::PatchRegion(unsigned long, ZoneTable::ZoneTableEntry&, unsigned int, unsigned long)
{
    return StatusCode::LM_LayoutAborted;
}
