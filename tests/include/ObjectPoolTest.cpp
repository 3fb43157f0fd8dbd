/*
 * Checks a per-class object pool that serves new from a fixed set of slots and falls back to the
 * heap when no slot is free or the object is too big. The counters and the pool base are static
 * members of the class, so tests look at them directly between allocations and deletes. Because
 * that state persists, each test uses its own Tag, and CreatePool has to come before the first
 * object that should land in a slot.
 */
#include "include/ObjectPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Pools are per class and live as long as the process: each test takes a
// class of its own.
template <int Tag>
struct Pooled : ObjectPool<Pooled<Tag>> {
    Pooled() { payload[0] = static_cast<char>(Tag); }
    // Lets a larger subclass be deleted through a pointer to this type, as the heap fallback test
    // does.
    virtual ~Pooled() = default;
    char payload[40];
};

// Tests the half-open span from the pool base to the end of the last slot. A class that never
// created a pool has a null base, so the answer is false.
template <class T>
bool inPool(const T* p)
{
    const char* base = static_cast<const char*>(T::pPoolBase);
    const char* at = reinterpret_cast<const char*>(p);
    return base != nullptr && at >= base && at < base + size_t(T::mPoolEntries) * T::mObjectSize;
}

bool aligned32(const void* p) { return reinterpret_cast<uintptr_t>(p) % 32 == 0; }

TEST(ObjectPoolTest, WithoutPoolEveryObjectComesFromTheHeap)
{
    using T = Pooled<1>;
    std::vector<T*> objects;
    for (int i = 0; i < 3; ++i) {
        objects.push_back(new T);
        EXPECT_TRUE(aligned32(objects.back()));
        EXPECT_EQ(T::mAllocFromHeap, uint32_t(i + 1));
    }
    EXPECT_EQ(T::mAllocated, 3u);
    for (T* p : objects)
        delete p;
    // Deleting lowers only the current count. The peak and the heap count are running records and
    // stay at 3.
    EXPECT_EQ(T::mAllocated, 0u);
    EXPECT_EQ(T::mMaxAllocated, 3u);
    EXPECT_EQ(T::mAllocFromHeap, 3u);
}

TEST(ObjectPoolTest, NSlotsServeNObjectsThenTheHeap)
{
    using T = Pooled<2>;
    constexpr unsigned kSlots = 4;
    // A null location makes the pool obtain its own memory, which is why mManualLocation stays
    // false.
    T::CreatePool(kSlots, nullptr);
    EXPECT_EQ(T::mPoolEntries, kSlots);
    EXPECT_EQ(T::mObjectSize, sizeof(T));
    EXPECT_FALSE(T::mManualLocation);
    EXPECT_TRUE(aligned32(T::pPoolBase));

    std::vector<T*> objects;
    for (unsigned i = 0; i < kSlots; ++i) {
        objects.push_back(new T);
        // A fresh pool hands out its slots in address order.
        EXPECT_EQ(reinterpret_cast<char*>(objects.back()),
                  static_cast<char*>(T::pPoolBase) + i * sizeof(T));
    }
    EXPECT_EQ(T::mAllocFromHeap, 0u);
    // With all four slots handed out, the free stack is empty and the next object has to come from
    // the heap.
    EXPECT_EQ(T::pStackTop, nullptr);

    objects.push_back(new T);
    EXPECT_FALSE(inPool(objects.back()));
    EXPECT_TRUE(aligned32(objects.back()));
    EXPECT_EQ(T::mAllocFromHeap, 1u);
    EXPECT_EQ(T::mAllocated, kSlots + 1);
    EXPECT_EQ(T::mMaxAllocated, kSlots + 1);

    // The vector mixes four pooled objects with one from the heap, and delete has to return each
    // to where it came from.
    for (T* p : objects)
        delete p;
    EXPECT_EQ(T::mAllocated, 0u);
    EXPECT_EQ(T::mMaxAllocated, kSlots + 1);

    // All n slots are back on the stack: n more come from the pool.
    for (unsigned i = 0; i < kSlots; ++i) {
        objects[i] = new T;
        EXPECT_TRUE(inPool(objects[i]));
    }
    EXPECT_EQ(T::mAllocFromHeap, 1u);
    for (unsigned i = 0; i < kSlots; ++i)
        delete objects[i];
}

TEST(ObjectPoolTest, LastFreedSlotIsReusedFirst)
{
    using T = Pooled<3>;
    T::CreatePool(3, nullptr);
    T* a = new T;
    T* b = new T;
    T* c = new T;
    // Freed slots form a stack: a is pushed first and c on top of it, so the next two objects get
    // c and then a.
    delete a;
    delete c;
    T* next = new T;
    EXPECT_EQ(next, c);
    // The new object is reachable only through a, whose address it reuses, so deleting a below
    // releases this object and not the earlier one again.
    EXPECT_EQ(new T, a);
    delete next;
    delete a;
    delete b;
    EXPECT_EQ(T::mAllocated, 0u);
}

TEST(ObjectPoolTest, HandedInLocationIsRoundedUpTo32)
{
    using T = Pooled<4>;
    constexpr unsigned kSlots = 5;
    // The 64 spare bytes cover the offset of 5 plus at most 31 bytes of rounding, so the slots
    // always fit and at least 28 marker bytes remain behind them.
    std::vector<char> region(kSlots * sizeof(T) + 64, 'x');
    // Shifts the location off its alignment. If the buffer itself starts on a multiple of 32, the
    // base moves up by 27 bytes to offset 32.
    char* location = region.data() + 5;
    T::CreatePool(kSlots, location);
    EXPECT_TRUE(T::mManualLocation);
    EXPECT_TRUE(aligned32(T::pPoolBase));
    EXPECT_GE(static_cast<char*>(T::pPoolBase), location);
    EXPECT_LT(static_cast<char*>(T::pPoolBase), location + 32);
    // Zero-filled, and the last slot links nowhere; nothing outside the slots is touched.
    const char* base = static_cast<const char*>(T::pPoolBase);
    const char* end = base + sizeof(T) * kSlots;
    // This must run before any object is created, while the slots hold only what CreatePool wrote.
    EXPECT_TRUE(std::all_of(end - sizeof(T), end, [](char ch) { return ch == 0; }));
    EXPECT_TRUE(std::all_of(static_cast<const char*>(location), base, [](char ch) { return ch == 'x'; }));
    EXPECT_TRUE(std::all_of(end, static_cast<const char*>(region.data() + region.size()), [](char ch) { return ch == 'x'; }));

    T* p = new T;
    EXPECT_EQ(static_cast<void*>(p), T::pPoolBase);
    EXPECT_EQ(p->payload[0], 4);
    delete p;
    EXPECT_EQ(T::mAllocFromHeap, 0u);
}

// A subclass bigger than a slot cannot live in one.
struct Bigger : Pooled<5> {
    char more[200];
};

TEST(ObjectPoolTest, LargerSubclassGoesToTheHeap)
{
    using T = Pooled<5>;
    T::CreatePool(2, nullptr);
    // Bigger inherits the pool's allocation from Pooled<5>, but slots are sized for that base
    // class. Both slots are still free here, so it is the size alone that sends the object to the
    // heap.
    T* big = new Bigger;
    EXPECT_FALSE(inPool(big));
    EXPECT_EQ(T::mAllocFromHeap, 1u);
    T* small = new T;
    EXPECT_TRUE(inPool(small));
    delete big;
    delete small;
    EXPECT_EQ(T::mAllocated, 0u);
}

TEST(ObjectPoolTest, DumpPoolInfoPrintsTheFigures)
{
    using T = Pooled<6>;
    T::CreatePool(2, nullptr);
    T* a = new T;
    T* b = new T;
    T* c = new T;
    // Three objects on two slots put one on the heap. Deleting b then leaves 2 allocated, while
    // the maximum stays 3.
    delete b;

    std::ostringstream base;
    // The dump shows the low 32 bits of the base address as eight hex digits padded with zeros, so
    // the expected text is built the same way.
    base << std::hex << std::setfill('0') << std::setw(8)
         << (reinterpret_cast<uintptr_t>(T::pPoolBase) & 0xffffffffu);
    std::ostringstream out;
    EXPECT_EQ(&T::DumpPoolInfo(out), &out);
    EXPECT_EQ(out.str(), "ObjectPool Info: mPoolEntries: 2 pPoolBase: 0x" + base.str() +
                             " mObjectSize: " + std::to_string(sizeof(T)) +
                             "\nCurrently allocated: 2\nMax allocated: 3\n"
                             "Allocated from the heap: 1\n\n");
    delete a;
    delete c;
}

TEST(ObjectPoolTest, ConcurrentUseKeepsCountsAndSlotsApart)
{
    using T = Pooled<7>;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    // Four threads holding six objects each can need 24 at once, more than the 16 slots, so the
    // heap fallback can be reached under contention too.
    T::CreatePool(16, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                T* held[6];
                for (T*& p : held) {
                    p = new T;
                    // Uses the second byte because the constructor already writes the tag into the
                    // first.
                    p->payload[1] = static_cast<char>(t);
                }
                for (T* p : held) {
                    // Nobody else was handed the same object.
                    EXPECT_EQ(p->payload[1], static_cast<char>(t));
                    delete p;
                }
            }
        });
    // All threads must have finished before the counters are read, or the totals would still be
    // moving.
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(T::mAllocated, 0u);
    EXPECT_LE(T::mMaxAllocated, uint32_t(kThreads * 6));
    // Every slot is free again: 16 come from the pool.
    std::vector<T*> again;
    // The number of heap allocations so far depends on thread timing, so the check compares
    // against this snapshot and not a fixed figure. A slot lost during the run would force one of
    // the 16 objects onto the heap and raise it.
    const uint32_t heapBefore = T::mAllocFromHeap;
    for (int i = 0; i < 16; ++i)
        again.push_back(new T);
    EXPECT_EQ(T::mAllocFromHeap, heapBefore);
    for (T* p : again)
        delete p;
}

} // namespace
