// Stand-in for the zone patch until it is written: every degraded zone is
// relaid out instead. The file's owner replaces it whole.
#include "zone/LayoutManager.h"

void LayoutManager::PatchZone(unsigned long& zone, bool ignoreErrors)
{
    RelayoutZone(zone, ignoreErrors, 4, false);
}
