/*
 * Holds the process's view of the shared write-buffer partition in one static State and publishes
 * the same values to the shared region and the partition's control header. SetWPartitionStart has
 * to run first: formatting, the space check and the free read that State and do nothing while the
 * partition is null. The space check and the free hand the partition to the wb* format functions
 * under a mutex created here. The fast-path semaphores sit in the same State but are opened
 * separately.
 */
#include "host/WriteBufferAllocator.h"

#include "sim/WriteBufferFormat.h"
#include "util/Assert.h"
#include "util/Trace.h"

namespace {

struct State {
    uint8_t* partition = nullptr;
    uint32_t size = 0;
    uint32_t otherSide = 0;
    SEM_ID command = nullptr;
    SEM_ID response = nullptr;
    SEM_ID multiCommand = nullptr;
    SEM_ID multiResponse = nullptr;
};

State& state()
{
    static State s;
    return s;
}

// Serialises this side's walks of the partition.
SEM_ID partitionMutex()
{
    // Created on first use, once even if several threads arrive together. SEM_INVERSION_SAFE
    // requires priority queueing.
    static SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return m;
}

SEM_ID openFastPathSemaphore(const char* name, SEM_B_STATE initial)
{
    // With OM_CREATE alone an existing semaphore of that name is opened as it stands, so initial
    // counts only when this call creates it.
    return semOpen(name, SEM_TYPE_BINARY, initial, SEM_Q_PRIORITY, OM_CREATE);
}

} // namespace

void WriteBuffer::SetWPartitionStart(uint8_t* partition, uint32_t size, uint32_t otherSide)
{
    void* mapped = nullptr;
    SD_ID region = sdOpen(kWbAllocatorRegionName, 0, 0, kWbAllocatorRegionSize, 0, 0, &mapped);
    if (!region)
        tracef(coutTrace, "Failed to open shared data region for '%s'\n", kWbAllocatorRegionName);
    OVU_ASSERT_PTR(region, !=, nullptr);

    State& s = state();
    s.partition = partition;
    s.size = size;
    s.otherSide = otherSide;
    auto* published = static_cast<WbAllocatorRegion*>(mapped);
    published->partition = ovuAddr32(partition);
    published->size = size;
    published->otherSide = otherSide;
    // Writes through partition, so it must not be null here; the null checks in the other methods
    // cover the time before this call.
    reinterpret_cast<WbControlHeader*>(partition)->totalSize = size;
}

void WriteBuffer::SetupBuffer()
{
    State& s = state();
    if (s.partition)
        wbFormat(s.partition, s.size);
}

int WriteBuffer::CreateDataFastPathSemaphores()
{
    State& s = state();
    s.command = openFastPathSemaphore("/commandsem", SEM_FULL);
    if (!s.command) {
        tracef(coutTrace, "!!!!!! ERROR opening COMMAND semaphore\n");
        return 0;
    }
    s.response = openFastPathSemaphore("/responsesem", SEM_FULL);
    if (!s.response) {
        tracef(coutTrace, "!!!!!! ERROR RESPONSE semaphore\n");
        return 0;
    }
    s.multiCommand = openFastPathSemaphore("/multicommandsem", SEM_FULL);
    // Created empty, unlike the other three: a taker blocks until someone gives it, while a full
    // one lets the first taker through.
    s.multiResponse = openFastPathSemaphore("/multmultiiresponsesem", SEM_EMPTY);
    if (!s.multiCommand || !s.multiResponse) {
        tracef(coutTrace, "!!!!!! ERROR opening MULTI I/O COMMAND semaphore\n");
        return 0;
    }
    return 1;
}

bool WriteBuffer::canAllocate(uint32_t count, uint32_t bytes)
{
    State& s = state();
    // The null test comes first, so the mutex is not taken when there is no partition.
    if (!s.partition || semTake(partitionMutex(), WAIT_FOREVER) != OK)
        return false;
    const bool can = wbCanAllocate(s.partition, count, bytes);
    semGive(partitionMutex());
    return can;
}

bool WriteBuffer::FreeBuffer(uint8_t* buffer, uint32_t bytes)
{
    State& s = state();
    if (!s.partition)
        return false;
    if (semTake(partitionMutex(), WAIT_FOREVER) != OK) {
        tracef(coutTrace, "!!!!! ERROR FreeBuffer: Taking shared partition semaphore\n");
        return false;
    }
    // wbFree works on this side's addresses, so the pointer is translated first, using both sides'
    // base of the partition.
    const uint32_t local = wbFromOtherSide(ovuAddr32(buffer), ovuAddr32(s.partition), s.otherSide);
    WbFreeRefusal why;
    const bool freed = wbFree(s.partition, ovuPtr32As<uint8_t>(local), bytes, &why);
    // why is not initialised at its declaration, so it is read only after a refusal.
    if (!freed) {
        tracef(coutTrace, "WriteBuffer::FreeBuffer() - Error Freeing buffer\n----\n");
        tracef(coutTrace,
               "Ptr: 0x%lX, Bytes: 0x%lX, HeaderPtr: 0x%lX, HeaderBlocks: 0x%lX, HeaderDataSize: 0x%lX, "
               "HeaderAllocated: 0x%lX SharedStart 0x%lx SharedEnd 0x%lx\n",
               static_cast<unsigned long>(ovuAddr32(buffer)), static_cast<unsigned long>(bytes),
               static_cast<unsigned long>(why.header), static_cast<unsigned long>(why.headerUnits),
               static_cast<unsigned long>(why.headerBytes), static_cast<unsigned long>(why.headerAllocated),
               static_cast<unsigned long>(why.sharedStart), static_cast<unsigned long>(why.sharedEnd));
    }
    // A failed give is traced but does not change the result, which tells whether the buffer was
    // freed.
    if (semGive(partitionMutex()) != OK)
        tracef(coutTrace, "!!!!!! ERROR FreeBuffer: Posting shared partition semaphore failed\n");
    return freed;
}

uint8_t* WriteBuffer::partition() { return state().partition; }
uint32_t WriteBuffer::partitionSize() { return state().size; }
uint32_t WriteBuffer::otherSide() { return state().otherSide; }
SEM_ID WriteBuffer::commandSem() { return state().command; }
SEM_ID WriteBuffer::responseSem() { return state().response; }
SEM_ID WriteBuffer::multiCommandSem() { return state().multiCommand; }
SEM_ID WriteBuffer::multiResponseSem() { return state().multiResponse; }
