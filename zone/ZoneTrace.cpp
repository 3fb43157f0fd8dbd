/*
 * Holds the single definition of each trace that ZoneTrace.h declares, so that the zone table and
 * the zone manager write to the same objects. The strings give group, level and name, and the last
 * argument is the state at start; a new trace needs a line in both places.
 */
#include "zone/ZoneTrace.h"

// In the order the console lists them; only the error trace is on at start.
Trace zoneTraceVRBLSizes("zonemanager", "vrbl", "sizes", false);
Trace zoneTraceVRBHLocking("zonemanager", "vrbh", "locking", false);
Trace zoneTraceVRBHDR("zonemanager", "vrbh", "dr", false);
Trace zoneTraceVRBMDR("zonemanager", "vrbm", "dr", false);
Trace zoneTraceVRBLDR("zonemanager", "vrbl", "dr", false);
Trace zoneTraceVRBHShared("zonemanager", "vrbh", "shared", false);
Trace zoneTraceVRBMShared("zonemanager", "vrbm", "shared", false);
Trace zoneTraceVRBLShared("zonemanager", "vrbl", "shared", false);
Trace zoneTraceVRBHData("zonemanager", "vrbh", "data", false);
Trace zoneTraceVRBHFlow("zonemanager", "vrbh", "flow", false);
Trace zoneTraceVRBMFlow("zonemanager", "vrbm", "flow", false);
Trace zoneTraceVRBLFlow("zonemanager", "vrbl", "flow", false);
Trace zoneTraceErrorFlow("zonemanager", "error", "flow", true);
Trace zoneTraceDRStripe5Repair("zonemanager", "repair", "flow", false);
