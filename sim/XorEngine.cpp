#include "sim/XorEngine.h"

#include "sim/SimControl.h"
#include "sim/XorKernels.h"
#include "sim/platform.h"

namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// Checks one XOR before anything is written.
long checkXor(uint32_t sourceCount, const uint32_t* sources, uintptr_t dest, uint32_t length,
              unsigned maxSources)
{
    if (sourceCount == 0 || sourceCount > maxSources)
        return kXorBadCount;
    if (sources == nullptr || dest == 0)
        return kXorNullAddress;
    for (uint32_t i = 0; i < sourceCount; ++i)
        if (sources[i] == 0)
            return kXorNullAddress;
    if (length == 0 || length % kXorEngineAlign != 0)
        return kXorBadLength;
    if (dest % kXorEngineAlign != 0)
        return kXorMisaligned;
    for (uint32_t i = 0; i < sourceCount; ++i)
        if (sources[i] % kXorEngineAlign != 0)
            return kXorMisaligned;
    if (dest >= kAddressSpace || dest + uint64_t{length} > kAddressSpace)
        return kXorBadAddress;
    for (uint32_t i = 0; i < sourceCount; ++i)
        if (uint64_t{sources[i]} + length > kAddressSpace)
            return kXorBadAddress;
    // The kernels read each block of every source before they write that block, so only an
    // exact alias of the destination is safe.
    for (uint32_t i = 0; i < sourceCount; ++i) {
        const uint64_t s = sources[i];
        if (s != dest && s < dest + length && dest < s + length)
            return kXorOverlap;
    }
    return kXorDone;
}

void runXor(uint32_t sourceCount, const uint32_t* sources, uintptr_t dest, uint32_t length)
{
    const uint8_t* src[kXorEngineMaxSources];
    for (uint32_t i = 0; i < sourceCount; ++i)
        src[i] = ovuPtr32As<const uint8_t>(sources[i]);
    xorRun(xorBestKernels(), ovuPtr32As<uint8_t>(static_cast<uint32_t>(dest)), src, sourceCount,
           length);
}

// Whether element e folds the result of element e - 1 into more sources: the same destination
// and length, named exactly once among its sources.
bool foldsPrevious(const uint32_t* sourceCounts, const XorChainRow* table, const uint32_t* dests,
                   const uint32_t* lengths, uint32_t e)
{
    if (dests[e] != dests[e - 1] || lengths[e] != lengths[e - 1])
        return false;
    unsigned named = 0;
    for (uint32_t i = 0; i < sourceCounts[e]; ++i)
        named += table[e].source[i] == dests[e];
    return named == 1;
}

// Runs the checked elements in order. An element and those folding its result in run as one
// XOR, chunk by chunk, so that the destination is not read back from memory between passes.
void runChain(uint32_t elements, const uint32_t* sourceCounts, const XorChainRow* table,
              const uint32_t* dests, const uint32_t* lengths)
{
    const XorKernelSet& kernels = xorBestKernels();
    for (uint32_t e = 0; e < elements;) {
        const uint32_t dest = dests[e];
        const uint8_t* src[kXorMaxSources];
        unsigned count = 0;
        for (uint32_t i = 0; i < sourceCounts[e]; ++i)
            src[count++] = ovuPtr32As<const uint8_t>(table[e].source[i]);
        uint32_t next = e + 1;
        for (; next < elements && foldsPrevious(sourceCounts, table, dests, lengths, next) &&
               count + sourceCounts[next] - 1 <= kXorMaxSources;
             ++next) {
            for (uint32_t i = 0; i < sourceCounts[next]; ++i)
                if (table[next].source[i] != dest)
                    src[count++] = ovuPtr32As<const uint8_t>(table[next].source[i]);
        }
        xorRun(kernels, ovuPtr32As<uint8_t>(dest), src, count, lengths[e]);
        e = next;
    }
}

// A system-call word that must carry a 32-bit count or length.
bool fitsU32(intptr_t word)
{
    return word >= 0 && static_cast<uint64_t>(word) <= UINT32_MAX;
}

}   // namespace

const char* xorEngineResultName(long result)
{
    switch (result) {
    case kXorDone: return "done";
    case kXorBadCount: return "bad count";
    case kXorNullAddress: return "null address";
    case kXorBadLength: return "bad length";
    case kXorMisaligned: return "misaligned";
    case kXorBadAddress: return "address out of range";
    case kXorOverlap: return "destination overlaps a source";
    default: return "unknown";
    }
}

long xorEngineSingle(uint32_t sourceCount, const uint32_t* sources, uintptr_t dest,
                     uint32_t length)
{
    const long check = checkXor(sourceCount, sources, dest, length, kXorEngineMaxSources);
    if (check != kXorDone)
        return check;
    runXor(sourceCount, sources, dest, length);
    return kXorDone;
}

long xorEngineChained(uint32_t elements, const uint32_t* sourceCounts,
                      const XorChainRow* sourceTable, const uint32_t* dests,
                      const uint32_t* lengths)
{
    if (elements == 0 || elements > kXorChainMaxElements)
        return kXorBadCount;
    if (sourceCounts == nullptr || sourceTable == nullptr || dests == nullptr ||
        lengths == nullptr)
        return kXorNullAddress;
    for (uint32_t e = 0; e < elements; ++e) {
        const long check = checkXor(sourceCounts[e], sourceTable[e].source, dests[e], lengths[e],
                                    kXorChainRowSources);
        if (check != kXorDone)
            return check;
    }
    runChain(elements, sourceCounts, sourceTable, dests, lengths);
    return kXorDone;
}

void xorEngineInstall()
{
    simRegisterSyscall(kXorSingleSyscall,
                       [](intptr_t count, intptr_t sources, intptr_t dest, intptr_t length,
                          intptr_t, intptr_t) -> long {
                           if (!fitsU32(count))
                               return kXorBadCount;
                           if (!fitsU32(length))
                               return kXorBadLength;
                           if (dest < 0)
                               return kXorBadAddress;
                           return xorEngineSingle(
                               static_cast<uint32_t>(count),
                               reinterpret_cast<const uint32_t*>(sources),
                               static_cast<uintptr_t>(dest), static_cast<uint32_t>(length));
                       });
    simRegisterSyscall(kXorChainedSyscall,
                       [](intptr_t elements, intptr_t counts, intptr_t table, intptr_t dests,
                          intptr_t lengths, intptr_t) -> long {
                           if (!fitsU32(elements))
                               return kXorBadCount;
                           return xorEngineChained(
                               static_cast<uint32_t>(elements),
                               reinterpret_cast<const uint32_t*>(counts),
                               reinterpret_cast<const XorChainRow*>(table),
                               reinterpret_cast<const uint32_t*>(dests),
                               reinterpret_cast<const uint32_t*>(lengths));
                       });
}

namespace {

// Every program linked with the stand-in has its XOR engine, as every board has its kernel's:
// installed before main, and again by each simStart so that a test that replaced one of the
// calls gets the engine back on the next start.
const bool xorEngineInstalled =
    (xorEngineInstall(), simAddStartHook("xor", [] { xorEngineInstall(); }), true);

}   // namespace
