#ifndef OVU_ZONE_LAYOUTMANAGERINTERNAL_H
#define OVU_ZONE_LAYOUTMANAGERINTERNAL_H

// The layout manager's traces (group "layoutmanager"), shared by its files.
// Error lines start with the source file and line.

#include "include/AssertReport.h"
#include "util/Trace.h"

extern Trace lmTraceVRBHFlow;
extern Trace lmTraceVRBMFlow;
extern Trace lmTraceVRBLFlow;
extern Trace lmTraceErrorFlow;
extern Trace lmTracePatchFlow;
extern Trace lmTraceVRBLRelayout;

// The datum of eRebuild that says a rebuild has started, and the one that says it is over.
constexpr unsigned long RebuildStarted = 0x8000;
constexpr unsigned long RebuildEnded = 0x7FFF;

#define LM_ERROR(format, ...) \
    tracef(lmTraceErrorFlow, "%s:%u " format, ovuSourceFile(__FILE__), unsigned(__LINE__), ##__VA_ARGS__)
#define LM_ERROR_STREAM lmTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "

#endif
