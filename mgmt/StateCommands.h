#pragma once

// The "state" and "perf" console commands of the debug console: each selects
// managers by a key and frames what their Dump or PerfInfo prints. The
// diagnostics report resets the accumulators with "perf all -r".

#include <ostream>

int StateCommandHandler(int argc, char** argv, std::ostream& out);
int PerfCommandHandler(int argc, char** argv, std::ostream& out);
