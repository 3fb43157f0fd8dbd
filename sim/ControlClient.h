// The ovuctl tool: drives the disks of a stand-in root, through the control
// socket when ovu runs there, else on the files of the root.
#pragma once

#include <ostream>

// Root: --root DIR, else $OVU_ROOT, else ./ovu-root. Exit status 0 on
// success, 1 when the command failed, 2 for a usage error.
int ovuctlMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
