// The kernel's battery-backed memory, as the stand-in keeps it: the two named
// shared-data regions "/nvramDRAMSim" and "/nvramPSRAM", files under the root's
// nvram/ folder that the firmware maps with sdOpen. Their bytes survive a kill
// of the process (a power cut with the battery on). For tests and the process
// entry; not for firmware code.
#pragma once

#include <cstddef>
#include <cstdint>

// The sizes the kernel gives the two regions: room for the buffer directory the
// firmware lays out in each, rounded up to whole MiB.
constexpr const char* kSimNvramDRAMSimName = "/nvramDRAMSim";
constexpr const char* kSimNvramPSRAMName = "/nvramPSRAM";
constexpr size_t kSimNvramDRAMSimSize = 0x1800000;  // 24 MiB
constexpr size_t kSimNvramPSRAMSize = 0x400000;     // 4 MiB

// Creates both regions (zero-filled) when absent, as the kernel does before the
// firmware starts; a region that exists keeps its bytes. Needs a started stand-in.
bool simNvramCreate();

// From now on every simStart creates the regions (and this call does, when the
// stand-in runs). For the process entry; once is enough.
void simNvramInstall();

// Every byte of both regions 0x55: memory the kernel found without its contents.
bool simNvramWipe();
// Every byte of both regions 0: what is left after the power went with the battery off.
bool simNvramClear();

// Power cuts between stores into battery-backed memory (ovuNvramStore). From this
// call on every store is counted, from 1; when the count reaches cutAt the store
// is made and the power goes at once (the process is killed, as by SIGKILL).
// cutAt 0 only counts.
void simNvramWatchStores(uint64_t cutAt);
// Stores counted since the last simNvramWatchStores.
uint64_t simNvramStoreCount();
// Counting ends; no cut is pending.
void simNvramStopWatching();

// Memory whose reads do not always agree: the next `loads` loads out of
// battery-backed memory (ovuNvramLoad) each deliver one bit wrong, the memory
// itself unchanged. 0 ends it.
void simNvramSpoilLoads(uint32_t loads);
// Loads that are still to come out wrong.
uint32_t simNvramSpoiledLoadsLeft();
