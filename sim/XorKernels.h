#ifndef OVU_SIM_XORKERNELS_H
#define OVU_SIM_XORKERNELS_H

// The processor kernels that stand in for the XOR engine's hardware.
// One kernel set per instruction set; the best one this processor runs is chosen once.

#include <cstddef>
#include <cstdint>

// Widest single pass of a kernel: wider XORs accumulate into the destination in passes.
inline constexpr unsigned kXorPassSources = 8;
// Widest XOR xorRun takes: the engine runs a chained element and the elements folding its
// result into more sources as one XOR (up to the 16 windows of the widest dual-parity stripe).
inline constexpr unsigned kXorMaxSources = 16;
// Wide XORs run chunk by chunk so that the destination chunk stays in the L1 cache
// between passes.
inline constexpr size_t kXorChunkBytes = 4096;

// dst = src[0] ^ ... ^ src[n-1] over length bytes (any length, any alignment).
// dst may be one of the sources; otherwise it overlaps none of them.
using XorPassFn = void (*)(uint8_t* dst, const uint8_t* const* src, size_t length);

struct XorKernelSet {
    const char* name;
    XorPassFn pass[kXorPassSources + 1];   // pass[n] takes n sources; pass[0] is unused
};

// The kernel sets this processor can run, best first; count receives their number.
const XorKernelSet* const* xorKernelSets(unsigned& count);
// The kernel set the engine uses: the first of xorKernelSets().
const XorKernelSet& xorBestKernels();

// dst = src[0] ^ ... ^ src[n-1] over length bytes with 1 <= n <= kXorMaxSources, in passes of
// kXorPassSources. Each source is either exactly dst or overlaps it not at all; copies of dst
// among the sources cancel in pairs, as the XOR says.
void xorRun(const XorKernelSet& kernels, uint8_t* dst, const uint8_t* const* src, unsigned n,
            size_t length);

#endif
