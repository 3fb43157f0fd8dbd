// Small services of the board's kernel and support package: the console's
// memory buffer ("diagLog0"), the heap statistics and the board's model.
#include <malloc.h>
#include <cstddef>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator statistics (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_free_bytes();
#define OVU_SANITIZER_HEAP 1
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace {

std::atomic<unsigned> gBufferClears{0};
std::atomic<unsigned long> gHeapPeakSeen{0};
std::atomic<unsigned long> gHeapPeakSet{0};   // 0: report what was seen

int diagLog0Ioctl(int, int request, intptr_t)
{
    if (request != OVU_IOCTL_DIAGLOG_CLEAR_BUFFER) {
        errno = EINVAL;
        return ERROR;
    }
    // The stand-in keeps no copy of the console in memory: there is nothing to stop.
    ++gBufferClears;
    return OK;
}

void install()
{
    SimDeviceOps ops;
    ops.ioctl = diagLog0Ioctl;
    simRegisterDevice(OVU_DIAGLOG0_DEVICE, ops);
    simAddStartHook("diaglog0", [] { gBufferClears = 0; });
}

const bool installed = (install(), true);

}  // namespace

STATUS memInfoGet(MEM_PART_STATS* stats)
{
    if (!stats) {
        errno = EINVAL;
        return ERROR;
    }
#ifdef OVU_SANITIZER_HEAP
    // The sanitizer's allocator serves the heap: it counts what is in use, not the C library.
    const unsigned long inUse = static_cast<unsigned long>(__sanitizer_get_current_allocated_bytes());
    const unsigned long bytesFree = static_cast<unsigned long>(__sanitizer_get_free_bytes());
    const unsigned long blocksFree = 0;
#else
    const struct mallinfo2 m = mallinfo2();
    const unsigned long inUse = static_cast<unsigned long>(m.uordblks + m.hblkhd);
    const unsigned long bytesFree = static_cast<unsigned long>(m.fordblks);
    const unsigned long blocksFree = static_cast<unsigned long>(m.ordblks);
#endif
    unsigned long peak = gHeapPeakSeen.load();
    while (inUse > peak && !gHeapPeakSeen.compare_exchange_weak(peak, inUse)) {
    }
    *stats = MEM_PART_STATS{};
    stats->numBytesFree = bytesFree;
    stats->numBlocksFree = blocksFree;
    stats->numBytesAlloc = inUse;
    const unsigned long set = gHeapPeakSet.load();
    stats->maxBytesAlloc = set ? set : std::max(peak, inUse);
    return OK;
}

void simSetHeapPeak(unsigned long bytes) { gHeapPeakSet = bytes; }

unsigned simDiagLog0Clears() { return gBufferClears; }

const char* sysModel() { return "sim"; }
