#ifndef OVU_MGMT_HAMTRACES_H
#define OVU_MGMT_HAMTRACES_H

// The management server's traces, group "hostappmanager".

#include "util/Trace.h"

extern Trace hostAppTraceVRBHDiags;
extern Trace hostAppTraceVRBHData;
extern Trace hostAppTraceVRBHFlow;
extern Trace hostAppTraceVRBMFlow;
extern Trace hostAppTraceVRBLFlow;
extern Trace hostAppTraceAllInfo;
extern Trace hostAppTraceErrorFlow;

// Error lines name the source and line, as the management host's logs expect.
#define HAM_ERROR(format, ...) \
    tracef(hostAppTraceErrorFlow, "HostAppManager:%d " format "\n", __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif
