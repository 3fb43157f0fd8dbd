#ifndef OVU_HOST_WRITEBUFFERALLOCATOR_H
#define OVU_HOST_WRITEBUFFERALLOCATOR_H

// The process's part of the journal-buffer partition it shares with the kernel's
// host target driver: where the partition is (published in "/allocator"), its
// format at every pack load, and the fast path's named semaphores. The kernel
// allocates and frees in the partition; the process never allocates from it.

#include <cstdint>

#include "sim/platform.h"

class WriteBuffer
{
public:
    // Opens "/allocator" and publishes the partition, its size and the other
    // side's address of it; writes the size into the partition's control header.
    // A missing region is fatal.
    static void SetWPartitionStart(uint8_t* partition, uint32_t size, uint32_t otherSide);
    // Formats the published partition as one free block; before the transport is
    // enabled, so no lock against the kernel.
    static void SetupBuffer();
    // Opens (creating when absent) "/commandsem", "/responsesem",
    // "/multicommandsem" and "/multmultiiresponsesem": 1 when all four are open,
    // else 0 after a message.
    static int CreateDataFastPathSemaphores();

    // The format's space check and free, under the partition's mutex. Nothing in
    // this system calls them: the kernel allocates and frees.
    static bool canAllocate(uint32_t count, uint32_t bytes);
    // buffer in the other side's addresses; a refused free prints two lines and
    // changes nothing.
    static bool FreeBuffer(uint8_t* buffer, uint32_t bytes);

    static uint8_t* partition();
    static uint32_t partitionSize();
    static uint32_t otherSide();

    // The fast path's semaphores, null until CreateDataFastPathSemaphores opened them.
    static SEM_ID commandSem();
    static SEM_ID responseSem();
    static SEM_ID multiCommandSem();
    static SEM_ID multiResponseSem();
};

#endif
