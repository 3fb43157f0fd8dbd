#include "buffers/BufferAllocator.h"

#include <new>

#include "platform/OSWrappers.h"

BufferAllocator::BufferAllocator(int count, uint16_t blockSize)
    : mMutex(nullptr),
      mBlockCount(0),
      mBlockSize(blockSize),
      mFreeList(nullptr),
      mInUseList(nullptr),
      mSlab(nullptr),
      mDescriptors(nullptr)
{
    vxworks_mutex_init(&mMutex, "BufferAllocator");
    if (count < 1 || blockSize == 0)
        return;  // nothing to hand out; GetBlock answers null

    mSlab = static_cast<uint8_t*>(ovuMemalign(32, static_cast<size_t>(count) * blockSize));
    mDescriptors = new (std::nothrow) Descriptor*[count];
    if (mSlab == nullptr || mDescriptors == nullptr) {
        // Without its memory the allocator simply has no blocks: every
        // request fails the way an exhausted allocator's does.
        ovuFree(mSlab);
        delete[] mDescriptors;
        mSlab = nullptr;
        mDescriptors = nullptr;
        return;
    }
    mBlockCount = count;

    // Appended in order, so block 0 goes out first.
    Descriptor* tail = nullptr;
    for (int i = 0; i < count; ++i) {
        Descriptor* d = new Descriptor{nullptr, tail, static_cast<uint32_t>(i),
                                       mSlab + static_cast<size_t>(i) * blockSize, false};
        if (tail != nullptr)
            tail->next = d;
        else
            mFreeList = d;
        tail = d;
        mDescriptors[i] = d;
    }
}

BufferAllocator::~BufferAllocator()
{
    for (int i = 0; i < mBlockCount; ++i)
        delete mDescriptors[i];
    delete[] mDescriptors;
    ovuFree(mSlab);
    if (mMutex != nullptr)
        vxworks_destroy(&mMutex);
}

void BufferAllocator::PushFront(Descriptor*& head, Descriptor* d)
{
    d->prev = nullptr;
    d->next = head;
    if (head != nullptr)
        head->prev = d;
    head = d;
}

void BufferAllocator::Unlink(Descriptor*& head, Descriptor* d)
{
    if (d->prev != nullptr)
        d->prev->next = d->next;
    else
        head = d->next;
    if (d->next != nullptr)
        d->next->prev = d->prev;
    d->next = nullptr;
    d->prev = nullptr;
}

void* BufferAllocator::GetBlock()
{
    vxworks_lock(&mMutex);
    Descriptor* d = mFreeList;
    if (d != nullptr) {
        Unlink(mFreeList, d);
        PushFront(mInUseList, d);
        d->inUse = true;
    }
    vxworks_unlock(&mMutex);
    return d != nullptr ? d->address : nullptr;
}

void BufferAllocator::FreeBlock(void* p)
{
    if (mSlab == nullptr || p == nullptr)
        return;
    uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = reinterpret_cast<uintptr_t>(mSlab);
    if (addr < base)
        return;
    uintptr_t index = (addr - base) / mBlockSize;  // any address inside a block names it
    if (index >= static_cast<uintptr_t>(mBlockCount))
        return;

    vxworks_lock(&mMutex);
    Descriptor* d = mDescriptors[index];
    // Tested under the mutex, so two tasks giving back one block free it once.
    if (d->inUse) {
        Unlink(mInUseList, d);
        d->inUse = false;
        PushFront(mFreeList, d);  // the block given back last goes out next
    }
    vxworks_unlock(&mMutex);
}
