#include "zone/ZoneTrace.h"

Trace zoneTraceVRBHFlow("zonemanager", "vrbh", "flow", false);
Trace zoneTraceErrorFlow("zonemanager", "error", "flow", true);
Trace zoneTraceDRStripe5Repair("zonemanager", "repair", "drstripe5", false);

Trace zoneTraceVRBLFlow("zonemanager", "vrbl", "flow", false);
Trace zoneTraceVRBMFlow("zonemanager", "vrbm", "flow", false);
Trace zoneTraceVRBLShared("zonemanager", "vrbl", "shared", false);
Trace zoneTraceVRBHData("zonemanager", "vrbh", "data", false);

Trace zoneTraceVRBLDR("zonemanager", "vrbl", "dr", false);
Trace zoneTraceVRBMDR("zonemanager", "vrbm", "dr", false);
Trace zoneTraceVRBHDR("zonemanager", "vrbh", "dr", false);
