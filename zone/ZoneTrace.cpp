#include "zone/ZoneTrace.h"

Trace zoneTraceVRBHFlow("zonemanager", "vrbh", "flow", false);
Trace zoneTraceErrorFlow("zonemanager", "error", "flow", true);
