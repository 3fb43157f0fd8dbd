// The kernel's battery-backed regions on the stand-in.
#include "sim/Nvram.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "sim/SimControl.h"

namespace {
bool createOne(const char* name, size_t size)
{
    if (simCreateRegion(name, size)) return true;
    fprintf(stderr, "sim: cannot create the battery-backed region %s: %s\n", simRegionPath(name).c_str(),
            strerror(errno));
    return false;
}
}  // namespace

bool simNvramCreate()
{
    if (!simRunning()) return false;
    // Both results are stored before they are combined, so a failure of the first region does not
    // keep the second from being created.
    bool a = createOne(kSimNvramDRAMSimName, kSimNvramDRAMSimSize);
    bool b = createOne(kSimNvramPSRAMName, kSimNvramPSRAMSize);
    return a && b;
}

void simNvramInstall()
{
    static std::atomic<bool> installed{false};
    // The exchange lets repeated calls register the hook only once. When the simulation already
    // runs, the regions are made at once below.
    if (!installed.exchange(true)) simAddStartHook("nvram", [] { simNvramCreate(); });
    if (simRunning()) simNvramCreate();
}

namespace {
bool fillBoth(uint8_t value)
{
    bool a = simFillRegion(kSimNvramDRAMSimName, value);
    bool b = simFillRegion(kSimNvramPSRAMName, value);
    return a && b;
}
}  // namespace

bool simNvramWipe() { return fillBoth(0x55); }

bool simNvramClear() { return fillBoth(0); }

namespace {
std::atomic<bool> gWatching{false};
std::atomic<uint64_t> gStores{0};
std::atomic<uint64_t> gCutAt{0};

// One counted store; the power goes right after the one that was asked for.
void countStore()
{
    // fetch_add returns the old count, so n is this store's own number starting at 1. With a cut
    // at 3, the third store completes and the process is then killed; a cut of 0 only counts.
    const uint64_t n = gStores.fetch_add(1, std::memory_order_acq_rel) + 1;
    const uint64_t cut = gCutAt.load(std::memory_order_acquire);
    // SIGKILL cannot be caught, so no exit handler or buffered output runs after the cut.
    if (cut != 0 && n == cut)
        kill(getpid(), SIGKILL);
}
}  // namespace

// While watched, a call counts as one store, or as one per 32-bit word when words is set: 16 bytes
// give 1 or 4. A cut can therefore fall between two words of the same call.
void ovuNvramStore(void* dst, const void* src, size_t bytes, bool words)
{
    if (!gWatching.load(std::memory_order_acquire)) {
        std::memcpy(dst, src, bytes);
        return;
    }
    if (!words) {
        std::memcpy(dst, src, bytes);
        countStore();
        return;
    }
    // volatile keeps the compiler from merging or reordering these word writes.
    auto* d = static_cast<volatile uint32_t*>(dst);
    const auto* s = static_cast<const uint32_t*>(src);
    for (size_t i = 0; i < bytes / 4; ++i) {
        d[i] = s[i];
        countStore();
    }
}

void simNvramWatchStores(uint64_t cutAt)
{
    gStores.store(0, std::memory_order_release);
    gCutAt.store(cutAt, std::memory_order_release);
    // Set last, so a store that sees the flag also sees the reset count and the new cut.
    gWatching.store(true, std::memory_order_release);
}

uint64_t simNvramStoreCount() { return gStores.load(std::memory_order_acquire); }

void simNvramStopWatching()
{
    gWatching.store(false, std::memory_order_release);
    gCutAt.store(0, std::memory_order_release);
}

namespace {
std::atomic<uint32_t> gSpoiledLoads{0};
}  // namespace

void ovuNvramLoad(void* dst, const void* src, size_t bytes)
{
    std::memcpy(dst, src, bytes);
    if (bytes == 0)
        return;
    uint32_t left = gSpoiledLoads.load(std::memory_order_acquire);
    // Claims one spoiled load. A failed exchange reloads left, so concurrent loads never take the
    // same one, and left ends at 0 only when none remained.
    while (left != 0 && !gSpoiledLoads.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
    }
    // Flips one bit of the middle byte, byte 4 of 8, in the copy only; the source keeps its value.
    if (left != 0)
        static_cast<uint8_t*>(dst)[bytes / 2] ^= 0x10;
}

void simNvramSpoilLoads(uint32_t loads) { gSpoiledLoads.store(loads, std::memory_order_release); }

uint32_t simNvramSpoiledLoadsLeft() { return gSpoiledLoads.load(std::memory_order_acquire); }
