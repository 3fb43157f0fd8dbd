#ifndef OVU_ZONE_ZONETRACE_H
#define OVU_ZONE_ZONETRACE_H

// The zone manager's traces (group "zonemanager"), shared by the zone table
// and the zone manager. Error lines start with the source file and line.

#include "util/Trace.h"

extern Trace zoneTraceVRBHFlow;
extern Trace zoneTraceErrorFlow;
// The pack load's scan for dual-parity zones that need a relayout.
extern Trace zoneTraceDRStripe5Repair;

// The data path's detail levels.
extern Trace zoneTraceVRBLFlow;
extern Trace zoneTraceVRBMFlow;
extern Trace zoneTraceVRBLShared;
extern Trace zoneTraceVRBHData;

// Dual-parity recovery.
extern Trace zoneTraceVRBLDR;
extern Trace zoneTraceVRBMDR;
extern Trace zoneTraceVRBHDR;

// Sizes, stripe locking and shared-table detail.
extern Trace zoneTraceVRBLSizes;
extern Trace zoneTraceVRBHLocking;
extern Trace zoneTraceVRBHShared;
extern Trace zoneTraceVRBMShared;

#endif
