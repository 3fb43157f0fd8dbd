#pragma once

// The "state" and "perf" console commands of the debug console. "state" prints
// the pack geometry, the disk manager and the disk pack manager so far; the
// perf handler prints nothing yet: the diagnostics report resets the
// accumulators with it ("perf all -r").

#include <ostream>

int StateCommandHandler(int argc, char** argv, std::ostream& out);
int PerfCommandHandler(int argc, char** argv, std::ostream& out);
