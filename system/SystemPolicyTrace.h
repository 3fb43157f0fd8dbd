#ifndef OVU_SYSTEM_SYSTEMPOLICYTRACE_H
#define OVU_SYSTEM_SYSTEMPOLICYTRACE_H

// The policy manager's traces, shared by its source files.

#include "include/AssertReport.h"
#include "util/Trace.h"

extern Trace spmmTraceVrbhFlow;
extern Trace spmmTraceVrbmFlow;
extern Trace spmmTraceVrblFlow;
extern Trace spmmTraceErrorFlow;

// Error lines begin with where they were written.
#define SPMM_ERROR(format, ...) \
    tracef(spmmTraceErrorFlow, "%s:%u " format, ovuSourceFile(__FILE__), unsigned(__LINE__), ##__VA_ARGS__)

#endif
