#ifndef OVU_SIM_XORENGINE_H
#define OVU_SIM_XORENGINE_H

// The XOR engine behind system calls 0x1A4D (single XOR) and 0x1A50 (chained XOR).
//
// The engine reaches memory through 32-bit addresses: every source and destination it is
// given is such an address (ovuAddr32), and each buffer lies wholly below 4 GiB. The
// request tables themselves are read by the kernel, so their own addresses are ordinary
// pointers of the caller.
//
// Single request, ovuSyscall(kXorSingleSyscall, sourceCount, sources, dest, length):
//   sourceCount  1..kXorEngineMaxSources
//   sources      const uint32_t[sourceCount]: source addresses
//   dest         destination address; it may be one of the sources
//   length       bytes, a non-zero multiple of kXorEngineAlign
//   dest = sources[0] ^ ... ^ sources[sourceCount-1]
//
// Chained request, ovuSyscall(kXorChainedSyscall, elements, sourceCounts, sourceTable, dests,
// lengths): elements 1..kXorChainMaxElements single XORs, each described by
//   sourceCounts[i] (1..kXorChainRowSources), row i of sourceTable (XorChainRow, 32 bytes: its
//   first sourceCounts[i] entries; the rest of the row is not read), dests[i] and lengths[i].
// The elements run in order, so an element may fold in the destination of an earlier one: an
// XOR of more than eight sources is eight into the destination, then the destination and up
// to seven more, and so on.
// The whole chain is checked before any element runs: a refused chain writes nothing.
//
// Every address is non-zero and a multiple of kXorEngineAlign. A destination is either one of
// its sources exactly or overlaps none of them. Result: 0 when the XOR is done, else one of
// the negative XorEngineResult values.

#include <cstddef>
#include <cstdint>

inline constexpr int kXorSingleSyscall = 0x1A4D;
inline constexpr int kXorChainedSyscall = 0x1A50;

// Sources of one XOR, single or chained: the engine has eight source channels.
inline constexpr unsigned kXorEngineMaxSources = 8;
inline constexpr unsigned kXorChainRowSources = kXorEngineMaxSources;
// Elements of one chained request: its source table is at most 32 rows (1024 bytes).
inline constexpr unsigned kXorChainMaxElements = 32;
// Granularity of addresses and lengths: the engine moves 64-bit words.
inline constexpr uint32_t kXorEngineAlign = 8;

// One row of the chained request's source table.
struct XorChainRow {
    uint32_t source[kXorChainRowSources];
};
static_assert(sizeof(XorChainRow) == 32, "a source table row is 8 32-bit addresses");

enum XorEngineResult : long {
    kXorDone = 0,
    kXorBadCount = -1,      // no sources or elements, or more than the engine takes
    kXorNullAddress = -2,   // a null table or a zero address
    kXorBadLength = -3,     // zero, or not a multiple of kXorEngineAlign
    kXorMisaligned = -4,    // an address not a multiple of kXorEngineAlign
    kXorBadAddress = -5,    // a buffer that does not lie wholly below 4 GiB
    kXorOverlap = -6,       // a destination that overlaps a source without being it
};

const char* xorEngineResultName(long result);

// The two requests, as the system calls serve them.
long xorEngineSingle(uint32_t sourceCount, const uint32_t* sources, uintptr_t dest,
                     uint32_t length);
long xorEngineChained(uint32_t elements, const uint32_t* sourceCounts,
                      const XorChainRow* sourceTable, const uint32_t* dests,
                      const uint32_t* lengths);

// Registers the two system calls; harmless to repeat.
void xorEngineInstall();

#endif
