/*
 * XORs up to kXorMaxSources buffers into one destination with the widest vector instructions the
 * CPU offers. xorRun tidies the source list, then calls a kernel specialised for the number of
 * sources, splitting the work into chunks and several passes when there are more than eight. Each
 * kernel handles large blocks first and leaves the remainder to xorTail. The kernel tables are
 * constant, and the list of those usable on this CPU is built once, on first use, fastest first. A
 * destination may be a source itself, but must not partly overlap one, since a block's store would
 * then change bytes still to be read.
 */
#include "sim/XorKernels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVU_XOR_X86 1
#endif

namespace {

// Going through memcpy allows any alignment and breaks no aliasing rule; compilers turn it into a
// plain load.
inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store64(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// The last bytes after the vector loop: whole words, then single bytes.
template <unsigned N>
inline void xorTail(uint8_t* dst, const uint8_t* const* s, size_t i, size_t length)
{
    // Carries on from the offset where the caller's block loop stopped. After xorWords has done 32
    // bytes of a length of 45, this loop does one word and the next one the last 5 bytes.
    for (; i + 8 <= length; i += 8) {
        uint64_t a = load64(s[0] + i);
#pragma GCC unroll 8
        // With N = 1 the loop has no iterations and the pass is a plain copy.
        for (unsigned k = 1; k < N; ++k)
            a ^= load64(s[k] + i);
        store64(dst + i, a);
    }
    for (; i < length; ++i) {
        uint8_t a = s[0][i];
#pragma GCC unroll 8
        for (unsigned k = 1; k < N; ++k)
            a = static_cast<uint8_t>(a ^ s[k][i]);
        dst[i] = a;
    }
}

// Plain 64-bit words, four at a time: runs anywhere.
template <unsigned N>
void xorWords(uint8_t* dst, const uint8_t* const* src, size_t length)
{
    // Stores through dst, a byte pointer, might change the src array as far as the compiler can
    // tell; with a local copy it need not reload the pointers after each store.
    const uint8_t* s[N];
    for (unsigned k = 0; k < N; ++k)
        s[k] = src[k];
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        uint64_t a0 = load64(s[0] + i), a1 = load64(s[0] + i + 8);
        uint64_t a2 = load64(s[0] + i + 16), a3 = load64(s[0] + i + 24);
#pragma GCC unroll 8
        for (unsigned k = 1; k < N; ++k) {
            a0 ^= load64(s[k] + i);
            a1 ^= load64(s[k] + i + 8);
            a2 ^= load64(s[k] + i + 16);
            a3 ^= load64(s[k] + i + 24);
        }
        // Stored only after the loop above has read this block from every source, which is what
        // lets dst be one of them.
        store64(dst + i, a0);
        store64(dst + i + 8, a1);
        store64(dst + i + 16, a2);
        store64(dst + i + 24, a3);
    }
    xorTail<N>(dst, s, i, length);
}

#ifdef OVU_XOR_X86

// Every kernel loads all sources of a block before it stores the block, so a destination
// that is one of the sources reads its old contents.

template <unsigned N>
__attribute__((target("sse2"))) void xorSse2(uint8_t* dst, const uint8_t* const* src,
                                             size_t length)
{
    const uint8_t* s[N];
    for (unsigned k = 0; k < N; ++k)
        s[k] = src[k];
    size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        // Unaligned loads and stores are used throughout, so no buffer needs 16-byte alignment.
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[0] + i));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[0] + i + 16));
        __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[0] + i + 32));
        __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[0] + i + 48));
#pragma GCC unroll 8
        for (unsigned k = 1; k < N; ++k) {
            a0 = _mm_xor_si128(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[k] + i)));
            a1 = _mm_xor_si128(a1,
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[k] + i + 16)));
            a2 = _mm_xor_si128(a2,
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[k] + i + 32)));
            a3 = _mm_xor_si128(a3,
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[k] + i + 48)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), a1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), a2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), a3);
    }
    xorTail<N>(dst, s, i, length);
}

// The target attribute enables AVX2 for this function alone, whatever the rest of the file is
// built for. Calling it on a CPU without AVX2 would fault, so it must be reached through a set
// that KernelList has admitted.
template <unsigned N>
__attribute__((target("avx2"))) void xorAvx2(uint8_t* dst, const uint8_t* const* src,
                                             size_t length)
{
    const uint8_t* s[N];
    for (unsigned k = 0; k < N; ++k)
        s[k] = src[k];
    size_t i = 0;
    for (; i + 128 <= length; i += 128) {
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + i));
        __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + i + 32));
        __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + i + 64));
        __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + i + 96));
#pragma GCC unroll 8
        for (unsigned k = 1; k < N; ++k) {
            a0 = _mm256_xor_si256(a0,
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[k] + i)));
            a1 = _mm256_xor_si256(
                a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[k] + i + 32)));
            a2 = _mm256_xor_si256(
                a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[k] + i + 64)));
            a3 = _mm256_xor_si256(
                a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[k] + i + 96)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), a1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 64), a2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 96), a3);
    }
    // One register at a time, so that xorTail gets fewer than 32 bytes. A length of 232 runs as
    // one block of 128, three of 32 and one 8-byte word.
    for (; i + 32 <= length; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + i));
#pragma GCC unroll 8
        for (unsigned k = 1; k < N; ++k)
            a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[k] + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
    }
    xorTail<N>(dst, s, i, length);
}

// Needs only the AVX-512 foundation instructions, which is the feature KernelList tests for.
template <unsigned N>
__attribute__((target("avx512f"))) void xorAvx512(uint8_t* dst, const uint8_t* const* src,
                                                  size_t length)
{
    const uint8_t* s[N];
    for (unsigned k = 0; k < N; ++k)
        s[k] = src[k];
    size_t i = 0;
    for (; i + 256 <= length; i += 256) {
        __m512i a0 = _mm512_loadu_si512(s[0] + i);
        __m512i a1 = _mm512_loadu_si512(s[0] + i + 64);
        __m512i a2 = _mm512_loadu_si512(s[0] + i + 128);
        __m512i a3 = _mm512_loadu_si512(s[0] + i + 192);
#pragma GCC unroll 8
        for (unsigned k = 1; k < N; ++k) {
            a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(s[k] + i));
            a1 = _mm512_xor_si512(a1, _mm512_loadu_si512(s[k] + i + 64));
            a2 = _mm512_xor_si512(a2, _mm512_loadu_si512(s[k] + i + 128));
            a3 = _mm512_xor_si512(a3, _mm512_loadu_si512(s[k] + i + 192));
        }
        _mm512_storeu_si512(dst + i, a0);
        _mm512_storeu_si512(dst + i + 64, a1);
        _mm512_storeu_si512(dst + i + 128, a2);
        _mm512_storeu_si512(dst + i + 192, a3);
    }
    // Same step as in xorAvx2 with 64-byte registers: at most three rounds here, then fewer than
    // 64 bytes for xorTail.
    for (; i + 64 <= length; i += 64) {
        __m512i a = _mm512_loadu_si512(s[0] + i);
#pragma GCC unroll 8
        for (unsigned k = 1; k < N; ++k)
            a = _mm512_xor_si512(a, _mm512_loadu_si512(s[k] + i));
        _mm512_storeu_si512(dst + i, a);
    }
    xorTail<N>(dst, s, i, length);
}

#endif

// The table is indexed by the number of sources, so pass[n] is the kernel for n of them. Slot 0 is
// null and must not be called; xorRun deals with an empty list itself.
#define OVU_XOR_SET(label, fn)                                                             \
    XorKernelSet{label,                                                                    \
                 {nullptr, &fn<1>, &fn<2>, &fn<3>, &fn<4>, &fn<5>, &fn<6>, &fn<7>, &fn<8>}}

const XorKernelSet kWords = OVU_XOR_SET("words", xorWords);
#ifdef OVU_XOR_X86
const XorKernelSet kSse2 = OVU_XOR_SET("sse2", xorSse2);
const XorKernelSet kAvx2 = OVU_XOR_SET("avx2", xorAvx2);
const XorKernelSet kAvx512 = OVU_XOR_SET("avx512", xorAvx512);
#endif
static_assert(kXorPassSources == 8, "the kernel tables above hold passes of 1 to 8 sources");

// The sets this CPU can run, widest first. Entries at count and beyond are left unset, so readers
// must stop at count.
struct KernelList {
    const XorKernelSet* sets[4];
    unsigned count = 0;

    KernelList()
    {
#ifdef OVU_XOR_X86
        // Makes the feature data ready even if the first use comes from a static initialiser that
        // runs early.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f"))
            sets[count++] = &kAvx512;
        if (__builtin_cpu_supports("avx2"))
            sets[count++] = &kAvx2;
        if (__builtin_cpu_supports("sse2"))
            sets[count++] = &kSse2;
#endif
        // Added without a test, so the list is never empty and sets[0] is valid on every CPU. A
        // new set needs a larger array as well.
        sets[count++] = &kWords;
    }
};

const KernelList& kernelList()
{
    // A function-local static is built on the first call, with concurrent first calls serialised,
    // so it works before main too.
    static const KernelList list;
    return list;
}

}   // namespace

// The returned array lives as long as the program and is not the caller's to free.
const XorKernelSet* const* xorKernelSets(unsigned& count)
{
    const KernelList& list = kernelList();
    count = list.count;
    return list.sets;
}

const XorKernelSet& xorBestKernels()
{
    return *kernelList().sets[0];
}

void xorRun(const XorKernelSet& kernels, uint8_t* dst, const uint8_t* const* src, unsigned n,
            size_t length)
{
    // The destination goes first, once if it is named an odd number of times: a pass then
    // never reads a destination chunk that an earlier pass has already written.
    const uint8_t* list[kXorMaxSources];
    unsigned count = 0;
    bool destNamed = false;
    // Two equal terms cancel in an XOR, so only the parity matters: a destination named three
    // times counts once, named twice not at all. Repeats of other sources stay in the list and
    // cancel in the arithmetic. The caller keeps n within kXorMaxSources, the size of list.
    for (unsigned k = 0; k < n; ++k)
        if (src[k] == dst)
            destNamed = !destNamed;
    if (destNamed)
        list[count++] = dst;
    for (unsigned k = 0; k < n; ++k)
        if (src[k] != dst)
            list[count++] = src[k];

    // Either no sources were given or the destination alone was named an even number of times; the
    // XOR of nothing is zero.
    if (count == 0) {
        std::memset(dst, 0, length);
        return;
    }
    if (count <= kXorPassSources) {
        kernels.pass[count](dst, list, length);
        return;
    }
    // Finishing all passes on one chunk before moving on keeps the partial result in cache between
    // passes. With 20 sources each chunk takes three passes: 8 sources, then the destination plus
    // 7, then the destination plus the last 5.
    for (size_t offset = 0; offset < length; offset += kXorChunkBytes) {
        const size_t piece = length - offset < kXorChunkBytes ? length - offset : kXorChunkBytes;
        const uint8_t* p[kXorPassSources];
        for (unsigned k = 0; k < kXorPassSources; ++k)
            p[k] = list[k] + offset;
        kernels.pass[kXorPassSources](dst + offset, p, piece);
        // Later passes fold the chunk written so far into their first source.
        for (unsigned next = kXorPassSources; next < count;) {
            unsigned take = count - next;
            // One of the eight slots is needed for the partial result, leaving seven for new
            // sources.
            if (take > kXorPassSources - 1)
                take = kXorPassSources - 1;
            // Set on every round, as the first pass left list[0] here. Without it the partial
            // result would be overwritten instead of extended.
            p[0] = dst + offset;
            for (unsigned k = 0; k < take; ++k)
                p[1 + k] = list[next + k] + offset;
            // At least one new source is left here, so the index runs from 2 to 8 and never meets
            // the null slot.
            kernels.pass[1 + take](dst + offset, p, piece);
            next += take;
        }
    }
}
