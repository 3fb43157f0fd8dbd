#ifndef OVU_SYSTEM_SERIALCONSOLE_H
#define OVU_SYSTEM_SERIALCONSOLE_H

#include <iosfwd>

// The serial console: runs each line of `in` through the console command
// registry, output on `out`, until the end of input. Lines longer than the
// registry accepts are read to their end and refused, never cut into a command.
void RunSerialConsole(std::istream& in, std::ostream& out);

#endif
