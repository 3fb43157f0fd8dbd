#pragma once

// The "state" and "perf" console commands of the debug console. Only the perf
// handler exists so far: the diagnostics report resets the accumulators with
// it ("perf all -r"), and no manager has registered any yet.

#include <ostream>

int PerfCommandHandler(int argc, char** argv, std::ostream& out);
