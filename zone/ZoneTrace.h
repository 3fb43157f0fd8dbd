#ifndef OVU_ZONE_ZONETRACE_H
#define OVU_ZONE_ZONETRACE_H

// The zone manager's traces (group "zonemanager"), shared by the zone table
// and the zone manager. Error lines start with the source file and line.

#include "util/Trace.h"

extern Trace zoneTraceVRBHFlow;
extern Trace zoneTraceErrorFlow;
// The pack load's scan for dual-parity zones that need a relayout.
extern Trace zoneTraceDRStripe5Repair;

#endif
