#include "zone/ZoneTrace.h"

Trace zoneTraceVRBHFlow("zonemanager", "vrbh", "flow", false);
Trace zoneTraceErrorFlow("zonemanager", "error", "flow", true);
Trace zoneTraceDRStripe5Repair("zonemanager", "repair", "drstripe5", false);
