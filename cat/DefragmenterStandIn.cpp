// Until the policy side lands: the smallest forms of what the scan calls.

#include <ostream>

#include "cat/Defragmenter.h"
#include "cat/DefragmenterBatch.h"
#include "pack/EventLogManager.h"
#include "system/SystemManager.h"

// Supplies the trace channels, diagnostics hook and policy calls that the defragmenter's scan
// relies on, mostly as empty bodies. What does carry weight is SelectPolicy, which decides whether
// a scan starts or goes on, and DisplayWorkDone, which posts its totals to the event log.
Trace DefragTraceVRBHFlow("defragmenter", "vrbh", "flow", false);
Trace DefragTraceVRBMFlow("defragmenter", "vrbm", "flow", false);
Trace DefragTraceVRBLFlow("defragmenter", "vrbl", "flow", false);
Trace DefragTraceWarnFlow("defragmenter", "warn", "flow", false);
Trace DefragTraceErrorFlow("defragmenter", "error", "flow", true);

namespace {
void standInDiags(std::ostream&) {}
DiagnosticHandler standInHandler(standInDiags, "Defragmenter", 50);
}  // namespace

// Returns a reference to a static object of this file, so callers do not own it.
DiagnosticHandler& Defragmenter::diagnosticsHandler() { return standInHandler; }
void DefragmenterScanContext::DisplayContext(std::ostream&) {}
void DefragmenterRelocContext::DisplayContext(std::ostream&) {}
void Defragmenter::SaveState(IOTracker&) {}
void Defragmenter::DelayScanningCheck(unsigned long&) {}
void Defragmenter::SelectPolicy()
{
    // Compaction is never chosen: once mPeriodicDefrag is cleared, the next call gives PolicyNone.
    mPolicy = mPeriodicDefrag ? PolicyDefragment : PolicyNone;
}
std::ostream& Defragmenter::PolicyDecoder(DefragmenterPolicy policy, std::ostream& out)
{
    // The cast prints the enumerator's number, so a value of 2 comes out as Policy2.
    return out << "Policy" << unsigned(policy);
}
void Defragmenter::DisplayWorkDone(unsigned long, unsigned long, unsigned long clustersMoved,
                                   unsigned long clustersScanned) const
{
    // With no event log the totals are dropped silently.
    if (EventLogManager* log = SystemManager::GetInstance()->pDiskLog) {
        const std::string text = "Defrag: Scanned " + std::to_string(clustersScanned) + " and moved " +
                                 std::to_string(clustersMoved);
        log->PostEvent(text.c_str());
    }
}
