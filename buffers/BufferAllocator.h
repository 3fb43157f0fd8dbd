#pragma once

// A fixed count of fixed-size raw buffers cut from one 32-byte-aligned slab,
// handed out as plain pointers. A disk object keeps one for its sector tests.

#include <cstdint>

#include "sim/platform.h"

class BufferAllocator
{
public:
    BufferAllocator(int count, uint16_t blockSize);
    ~BufferAllocator();

    BufferAllocator(const BufferAllocator&) = delete;
    BufferAllocator& operator=(const BufferAllocator&) = delete;

    // A free block's address, or null when every block is handed out.
    void* GetBlock();

    // Gives back the block that contains p. Addresses outside the slab and
    // blocks that are not handed out are ignored.
    void FreeBlock(void* p);

private:
    struct Descriptor {
        Descriptor* next;
        Descriptor* prev;
        uint32_t index;
        uint8_t* address;
        bool inUse;
    };

    static void PushFront(Descriptor*& head, Descriptor* d);
    static void Unlink(Descriptor*& head, Descriptor* d);

    SEM_ID mMutex;             // guards both lists and every inUse flag
    int mBlockCount;
    uint16_t mBlockSize;
    Descriptor* mFreeList;     // next to hand out first
    Descriptor* mInUseList;    // most recently handed out first
    uint8_t* mSlab;
    Descriptor** mDescriptors; // entry i describes block i
};
