#ifndef OVU_ZONE_LAYOUTMANAGERINTERNAL_H
#define OVU_ZONE_LAYOUTMANAGERINTERNAL_H

// The layout manager's traces (group "layoutmanager"), shared by its files.
// Error lines start with the source file and line.

#include <cstdint>
#include <string>

#include "include/AssertReport.h"
#include "util/Trace.h"
#include "zone/ZoneTable.h"

class IOTracker;
class JobControlBlock;
class LayoutManager;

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

// What the relayout, the section copy and the patch share.
namespace lmwork {

// The system manager's switch: false while "nobgthreads" holds the
// background threads, until "enableBgThreads".
bool backgroundThreadsAllowed();

// The job of the calling task, when it is the one given; work run from
// another task (the console, a test) paces no job.
JobControlBlock* ownJob(JobControlBlock* job);
void pauseJob(JobControlBlock* job);
void resumeJob(JobControlBlock* job);
// Work that ends while its job is off the processor takes it back, so the
// thread's loop pauses a job that holds it.
void reclaimProcessor(JobControlBlock* job);

// Moves the owner record of the zone's old regions (src) into the recovery
// blocks of its new ones (dest).
void transferOwnership(const ZoneTable::ZoneTableEntry& src, const ZoneTable::ZoneTableEntry& dest, IOTracker& t);

// After ZoneOne's entry and a zone's were exchanged: ZoneOne's entry (the
// old layout now) written, the regions the zone no longer uses freed and
// ZoneOne emptied; false, traced, at the first step that fails.
bool retireZoneOne(LayoutManager& lm, ZoneTable::ZoneTableEntry& scratch, uint32_t zone, IOTracker& t);

// "<what> of Zone <zone> complete in <duration> (<rate>/s)" for work of
// `seconds` whole seconds over zoneBytes; rate 0 within a second.
std::string completionText(const char* what, unsigned long zone, uint64_t seconds, uint64_t zoneBytes);

}  // namespace lmwork

#endif
