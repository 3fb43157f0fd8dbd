#pragma once

// Parity over DataWindows without copying data: the window operations walk the
// windows' segments and hand the matching pieces to the hardware XOR engine
// (system calls 0x1A4D and 0x1A50); the processor routines compute the same
// XORs without it. The window operations themselves are declared beside
// DataWindow (buffers/DataWindow.h), whose XOR members forward to them.
//
// The engine reaches memory through 32-bit addresses in 8-byte words. A piece
// it cannot take (memory above 4 GiB, an address or a length off the 8-byte
// grain) is XORed by the processor instead, so every operation covers all of
// its bytes.

#include <cstdint>

#include "include/StatusCode.h"
#include "sim/XorEngine.h"
#include "util/ReentrantLockObject.h"

// "rXORLock" (level 48): serialises every request to the engine across tasks.
// Recursive; taken only around the system calls, nothing is locked inside it.
extern ReentrantLockObject& rXORLock;

// Most windows one operation takes: the widest dual-parity stripe has ten data columns, and the
// diagonal builder regroups at most 16 windows.
inline constexpr uint32_t kXorMaxWindows = 16;
// Elements of one chained request of a window operation; its source table is 32 rows of 8
// addresses (1024 bytes).
inline constexpr uint32_t kXorBatchElements = 32;
// The stripe block of the diagonal parity.
inline constexpr uint32_t kXorStripeBlockSize = 4096;

// Chained elements one piece of n sources takes: the engine XORs at most 8 sources, so a wider
// piece is 8 sources into the destination, then the destination and up to 7 more, and so on.
constexpr uint32_t xorPassesOf(uint32_t n)
{
    return n <= kXorChainRowSources ? 1 : 1 + (n - 2) / (kXorChainRowSources - 1);
}

static_assert(kXorBatchElements <= kXorChainMaxElements, "a batch fits one chained request");
static_assert(xorPassesOf(kXorMaxWindows) <= kXorBatchElements,
              "the passes of the widest piece fit one batch");

// The single XOR request: dest = sources[0] ^ ... ^ sources[sourceCount - 1]
// over length bytes; dest may be one of the sources. Takes rXORLock around the
// system call. A refused request gives InternalError with its lines on the
// standard output.
StatusCode admaXor(uint32_t sourceCount, uint8_t** sources, uint8_t* dest, uint32_t length);

// The chained XOR request, in the engine's own terms: sourceTable is `elements`
// rows of XorChainRow (8 addresses, 32 bytes), and every address (table entries
// and dests) is a 32-bit engine address (ovuAddr32). Takes rXORLock around the
// system call.
StatusCode chainedXor(uint32_t elements, uint32_t* sourceCounts, void* sourceTable,
                      uint32_t* dests, uint32_t* lengths);

// Processor routines on plain buffers, any length and alignment; each returns
// Success. dst may be exactly one of the sources.
StatusCode XORBlock(uint8_t* s1, uint8_t* s2, uint8_t* dst, uint32_t length);
StatusCode XORBlock(uint8_t* s1, uint8_t* s2, uint8_t* s3, uint8_t* dst, uint32_t length);
// dst ^= s1 ^ s2 (^ s3).
StatusCode XORBlockAccumulate(uint8_t* s1, uint8_t* s2, uint8_t* dst, uint32_t length);
StatusCode XORBlockAccumulate(uint8_t* s1, uint8_t* s2, uint8_t* s3, uint8_t* dst,
                              uint32_t length);
