// The low arena: one reserved mapping below 4 GiB with its own best-fit
// allocator, so that pool memory has 32-bit addresses. Also the checked
// pointer <-> 32-bit address conversion.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "sim/SimInternal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define OVU_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define OVU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define OVU_POISON(p, n) ((void)(p), (void)(n))
#define OVU_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// The sanitizers keep their shadow of low memory just below 0x7fff8000, so
// their builds get a smaller arena under that line; the shared-data regions
// sit below the arena in both layouts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uintptr_t kArenaBase = 0x60000000;
constexpr size_t kArenaSize = 0x1FF00000;
#else
constexpr uintptr_t kArenaBase = 0x80000000;
constexpr size_t kArenaSize = 0x7FF00000;
#endif
constexpr size_t kGrain = 64;

struct Arena {
    std::mutex m;
    bool mapped = false;
    std::multimap<size_t, uintptr_t> freeBySize;
    std::map<uintptr_t, size_t> freeByAddr;
    struct Block {
        uintptr_t chunk;
        size_t chunkSize;
        size_t size;
    };
    std::map<uintptr_t, Block> used;  // by user address

    void insertFree(uintptr_t a, size_t n)
    {
        // Coalesce with the neighbours.
        auto next = freeByAddr.lower_bound(a);
        if (next != freeByAddr.end() && a + n == next->first) {
            size_t nn = next->second;
            eraseFree(a + n, nn);
            n += nn;
        }
        next = freeByAddr.lower_bound(a);
        if (next != freeByAddr.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == a) {
                uintptr_t pa = prev->first;
                size_t pn = prev->second;
                eraseFree(pa, pn);
                a = pa;
                n += pn;
            }
        }
        freeByAddr[a] = n;
        freeBySize.emplace(n, a);
    }
    void eraseFree(uintptr_t a, size_t n)  // by value: callers pass fields of the node erased
    {
        freeByAddr.erase(a);
        auto range = freeBySize.equal_range(n);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == a) {
                freeBySize.erase(it);
                return;
            }
    }
    bool map()
    {
        if (mapped) return true;
        void* p = mmap(reinterpret_cast<void*>(kArenaBase), kArenaSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) != kArenaBase) {
            fprintf(stderr, "sim: cannot map the low arena at %#lx (%zu bytes)\n",
                    static_cast<unsigned long>(kArenaBase), kArenaSize);
            if (p != MAP_FAILED) munmap(p, kArenaSize);
            return false;
        }
        mapped = true;
#if defined(__SANITIZE_ADDRESS__)
        // Pool objects here hold the only pointers to some heap blocks: the
        // leak check must look inside the arena.
        __lsan_register_root_region(p, kArenaSize);
#endif
        insertFree(kArenaBase, kArenaSize);
        return true;
    }
};

Arena& arena()
{
    static Arena* a = new Arena;
    return *a;
}

size_t roundUp(size_t n, size_t g) { return (n + g - 1) / g * g; }

}  // namespace

void* ovuMemalign(size_t alignment, size_t size)
{
    if (alignment == 0 || (alignment & (alignment - 1)) || alignment > (1u << 30) || size > kArenaSize) {
        errno = EINVAL;
        return nullptr;
    }
    Arena& a = arena();
    std::lock_guard<std::mutex> g(a.m);
    if (!a.map()) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t align = alignment < kGrain ? kGrain : alignment;
    size_t need = roundUp(size ? size : 1, kGrain);
    // Best fit: the smallest free chunk that holds the block once aligned.
    for (auto it = a.freeBySize.lower_bound(need); it != a.freeBySize.end(); ++it) {
        uintptr_t chunk = it->second;
        size_t chunkSize = it->first;
        uintptr_t user = roundUp(chunk, align);
        if (user + need > chunk + chunkSize) continue;
        a.eraseFree(chunk, chunkSize);
        if (user > chunk) a.insertFree(chunk, user - chunk);  // leading gap stays free
        uintptr_t end = user + need;
        if (chunk + chunkSize > end) a.insertFree(end, chunk + chunkSize - end);
        a.used[user] = Arena::Block{user, need, size};
        OVU_UNPOISON(reinterpret_cast<void*>(user), size);
        if (need > size) OVU_POISON(reinterpret_cast<void*>(user + size), need - size);
        return reinterpret_cast<void*>(user);
    }
    errno = ENOMEM;
    return nullptr;
}

void ovuFree(void* p)
{
    if (!p) return;
    Arena& a = arena();
    std::lock_guard<std::mutex> g(a.m);
    auto it = a.used.find(reinterpret_cast<uintptr_t>(p));
    if (it == a.used.end()) {
        fprintf(stderr, "sim: ovuFree of %p, which the low arena did not hand out\n", p);
        abort();
    }
    Arena::Block b = it->second;
    a.used.erase(it);
    OVU_POISON(reinterpret_cast<void*>(b.chunk), b.chunkSize);
    // Large blocks give their pages back; the range stays reserved.
    if (b.chunkSize >= (1u << 20)) {
        uintptr_t from = roundUp(b.chunk, 4096), to = (b.chunk + b.chunkSize) & ~uintptr_t(4095);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
    a.insertFree(b.chunk, b.chunkSize);
}

bool ovuInLowArena(const void* p)
{
    auto v = reinterpret_cast<uintptr_t>(p);
    return v >= kArenaBase && v < kArenaBase + kArenaSize;
}

uint32_t ovuAddr32(const void* p)
{
    auto v = reinterpret_cast<uintptr_t>(p);
    if (v > 0xFFFFFFFFu) {
        fprintf(stderr, "sim: address %p does not fit in 32 bits\n", p);
        fflush(stderr);
        abort();
    }
    return static_cast<uint32_t>(v);
}

void* ovuPtr32(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
