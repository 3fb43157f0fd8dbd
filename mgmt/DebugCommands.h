#ifndef OVU_MGMT_DEBUGCOMMANDS_H
#define OVU_MGMT_DEBUGCOMMANDS_H

// The developers' console words: drives, switches, crash on request and the
// processor's speed, counters and caches.

#include <cstddef>
#include <cstdint>
#include <iosfwd>

// A byte rate as "speed" prints it: binary units, two decimals cut, "/s".
void printByteRate(std::ostream& out, uint64_t bytesPerSecond);

// Where "speed" gets its 32-byte aligned test buffers, freed with std::free;
// a null answer skips that block. Tests replace it.
extern void* (*speedBufferAllocator)(size_t bytes);

// The published Dhrystone 2.1 run of 4,000,000 passes, on standard output.
int dhrymain();

#endif
