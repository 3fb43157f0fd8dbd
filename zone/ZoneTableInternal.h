#ifndef OVU_ZONE_ZONETABLEINTERNAL_H
#define OVU_ZONE_ZONETABLEINTERNAL_H

// What the zone table's source files share and nobody else needs.

#include <cstdint>

#include "include/AssertReport.h"
#include "include/StatusCode.h"
#include "util/Trace.h"
#include "zone/ZoneTrace.h"

// A line on the zone error trace, after the source file and line.
#define ZT_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, ovuSourceFile(__FILE__), unsigned(__LINE__), ##__VA_ARGS__)
// The same prefix for a line built with operator<<.
#define ZT_ERROR_STREAM zoneTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "

namespace zonetable {

// The copies' names in messages, by copy number.
inline constexpr const char* kCopyName[3] = {"Primary", "Secondary", "Tertiary"};
inline constexpr const char* kCopyLower[3] = {"primary", "secondary", "tertiary"};

// The bare name of a status for the "%s" of a trace line.
inline const char* nameOf(StatusCode sc)
{
    const char* name = StatusCode::Name(sc.value());
    return name != nullptr ? name : "unknown status";
}

inline bool verbose(Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

}  // namespace zonetable

#endif
