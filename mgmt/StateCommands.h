#pragma once

// The "state" and "perf" console commands of the debug console: each selects
// managers by a key and frames what their Dump or PerfInfo prints. The
// diagnostics report resets the accumulators with "perf all -r".

#include <ostream>

int StateCommandHandler(int argc, char** argv, std::ostream& out);
int PerfCommandHandler(int argc, char** argv, std::ostream& out);

// The heap's figures and the object pools' usage; the flag is not used.
void SystemDump(std::ostream& out, bool);
// The diagnostics handlers "SystemState" and "PerfStats".
void SystemStateDiags(std::ostream& out);
void PerfStatsDiags(std::ostream& out);

// For tests: called with each perf entry's key and flags before it runs.
extern void (*perfEntryObserver)(const char* key, bool summary, bool reset);
