#ifndef OVU_INCLUDE_OBJECTPOOL_H
#define OVU_INCLUDE_OBJECTPOOL_H

// Preallocated slots for a hot class: `class DataStore : public ObjectPool<DataStore>`.
// new takes the top slot of a free stack, delete pushes it back; with the stack
// empty (or no pool created) the heap serves, and mAllocFromHeap says so.
// Every change of pool state is a few words under the process task lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "sim/platform.h"
#include "include/AssertReport.h"
#include "include/HexPrint.h"

template <class T>
class ObjectPool {
public:
    // Carves `entries` slots of sizeof(T) out of `location` (rounded up to 32
    // bytes; the creator sized it) or, when null, out of a new 32-byte aligned block.
    static void CreatePool(unsigned long entries, void* location)
    {
        mPoolEntries = static_cast<uint32_t>(entries);
        mObjectSize = sizeof(T);
        const size_t bytes = static_cast<size_t>(entries) * sizeof(T);
        char* base;
        if (location == nullptr) {
            base = static_cast<char*>(ovuMemalign(32, bytes == 0 ? 32 : bytes));
            OVU_ASSERT_PTR(base, !=, nullptr);
            mManualLocation = false;
        } else {
            const uintptr_t at = (reinterpret_cast<uintptr_t>(location) + 31) & ~uintptr_t(31);
            base = reinterpret_cast<char*>(at);
            mManualLocation = true;
        }
        std::memset(base, 0, bytes);

        taskRtpLock();
        pPoolBase = base;
        pStackTop = entries == 0 ? nullptr : reinterpret_cast<T*>(base);
        for (unsigned long i = 0; i < entries; ++i) {
            T* slot = reinterpret_cast<T*>(base + i * sizeof(T));
            slotLink(slot) = i + 1 < entries ? reinterpret_cast<T*>(base + (i + 1) * sizeof(T))
                                             : nullptr;
        }
        taskRtpUnlock();
    }

    static void* operator new(std::size_t size)
    {
        // A larger subclass would not fit a slot: it goes to the heap.
        if (size <= mObjectSize) {
            taskRtpLock();
            T* slot = pStackTop;
            if (slot != nullptr) {
                pStackTop = slotLink(slot);
                slotLink(slot) = nullptr;
                countAllocation();
            }
            taskRtpUnlock();
            if (slot != nullptr)
                return slot;
        }
        void* block = ovuMemalign(32, size);
        if (block == nullptr)
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "operator new", "false");
        T* object = static_cast<T*>(block);
        taskRtpLock();
        mAllocFromHeap.fetch_add(1, std::memory_order_relaxed);
        slotLink(object) = object;
        countAllocation();
        taskRtpUnlock();
        return object;
    }

    static void operator delete(void* p)
    {
        if (p == nullptr)
            return;
        T* object = static_cast<T*>(p);
        // Slots are told from heap blocks by address: the marker word lies inside
        // an object whose lifetime has ended, which the compiler need not keep.
        if (isPoolSlot(p)) {
            taskRtpLock();
            slotLink(object) = pStackTop;
            pStackTop = object;
            mAllocated.fetch_sub(1, std::memory_order_relaxed);
            taskRtpUnlock();
            return;
        }
        ovuFree(p);
        taskRtpLock();
        mAllocated.fetch_sub(1, std::memory_order_relaxed);
        taskRtpUnlock();
    }

    static std::ostream& DumpPoolInfo(std::ostream& out)
    {
        out << "ObjectPool Info: " << "mPoolEntries: " << mPoolEntries
            << " pPoolBase: " << HexPrint(reinterpret_cast<uintptr_t>(pPoolBase), 2)
            << " mObjectSize: " << mObjectSize << std::endl;
        out << "Currently allocated: " << mAllocated.load(std::memory_order_relaxed) << std::endl;
        out << "Max allocated: " << mMaxAllocated.load(std::memory_order_relaxed) << std::endl;
        out << "Allocated from the heap: " << mAllocFromHeap.load(std::memory_order_relaxed)
            << std::endl;
        out << std::endl;
        return out;
    }

    // Pool figures: one set per T, zero at process start. The counters are
    // changed under the task lock and read without it.
    static inline uint32_t mPoolEntries = 0;
    static inline uint32_t mObjectSize = 0;
    static inline void* pPoolBase = nullptr;
    static inline T* pStackTop = nullptr;
    static inline bool mManualLocation = false;
    static inline std::atomic<uint32_t> mAllocated{0};
    static inline std::atomic<uint32_t> mMaxAllocated{0};
    static inline std::atomic<uint32_t> mAllocFromHeap{0};

protected:
    // Leaves pNext alone: only the pool writes it.
    ObjectPool() {}
    ObjectPool(const ObjectPool&) {}
    ObjectPool& operator=(const ObjectPool&) { return *this; }
    ~ObjectPool() = default;

    // Next free slot while on the stack; in use, null for a slot and the
    // object's own address for a heap block.
    T* pNext;

private:
    // Under the task lock.
    static void countAllocation()
    {
        const uint32_t now = mAllocated.load(std::memory_order_relaxed) + 1;
        mAllocated.store(now, std::memory_order_relaxed);
        if (now > mMaxAllocated.load(std::memory_order_relaxed))
            mMaxAllocated.store(now, std::memory_order_relaxed);
    }

    static bool isPoolSlot(const void* p)
    {
        const char* base = static_cast<const char*>(pPoolBase);
        const char* at = static_cast<const char*>(p);
        return base != nullptr && at >= base &&
               at < base + static_cast<size_t>(mPoolEntries) * mObjectSize;
    }

    static T*& slotLink(T* slot) { return static_cast<ObjectPool*>(slot)->pNext; }
};

#endif
