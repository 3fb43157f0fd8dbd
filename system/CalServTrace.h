#ifndef OVU_SYSTEM_CALSERVTRACE_H
#define OVU_SYSTEM_CALSERVTRACE_H

// The calendar's traces and the helpers its source files share.

#include <string>

#include "include/AssertReport.h"
#include "util/Trace.h"

extern Trace calTraceErrorFlow;
extern Trace calTraceInfoFlow;
extern Trace calTraceVrbmFlow;
extern Trace calTraceVrbhFlow;

// Each line is written only while its trace is on; error lines begin with where they were written.
#define CAL_TRACE(trace, expr)                                 \
    do {                                                       \
        if (Trace::IsEnabled() && (trace).IsTracing())         \
            (trace) << expr << std::endl;                      \
    } while (0)
#define CAL_ERROR(expr) CAL_TRACE(calTraceErrorFlow, ovuSourceFile(__FILE__) << ":" << __LINE__ << " " << expr)

namespace calserv {

// The date of t without ctime's line end.
std::string dateOf(long t);
// A span of seconds in the duration units, "-" first when negative.
std::string spanOf(long seconds);
// To the system event log, when there is one.
void postEvent(const std::string& text);

}  // namespace calserv

#endif
