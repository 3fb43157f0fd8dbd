#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/platform.h"

TEST(LowArena, AlignedBlocksBelowFourGiB)
{
    struct Case {
        size_t align, size;
    } cases[] = {{1, 1}, {8, 24}, {32, 32768}, {512, 100000}, {4096, 4096}, {1 << 20, 3 << 20}, {32, 0}};
    std::vector<void*> blocks;
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        void* p = ovuMemalign(c.align, c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
        EXPECT_TRUE(ovuInLowArena(p));
        EXPECT_LE(reinterpret_cast<uintptr_t>(p) + c.size, 0x100000000u);
        memset(p, 0xA5, c.size);
        blocks.push_back(p);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = i + 1; j < blocks.size(); ++j) EXPECT_NE(blocks[i], blocks[j]);
    for (void* p : blocks) ovuFree(p);
    ovuFree(nullptr);
}

TEST(LowArena, BadAlignmentIsRefused)
{
    EXPECT_EQ(ovuMemalign(0, 16), nullptr);
    EXPECT_EQ(ovuMemalign(48, 16), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(LowArena, FreedSpaceIsReusedAndCoalesced)
{
    // Fill with many blocks, free them all, then one block as large as their sum must fit
    // where they were: freeing merges the neighbours back together.
    constexpr size_t kBlock = 1 << 20, kCount = 64;
    std::vector<void*> v;
    for (size_t i = 0; i < kCount; ++i) v.push_back(ovuMemalign(64, kBlock));
    uintptr_t lo = UINTPTR_MAX;
    for (void* p : v) {
        ASSERT_NE(p, nullptr);
        lo = std::min(lo, reinterpret_cast<uintptr_t>(p));
    }
    for (void* p : v) ovuFree(p);
    void* big = ovuMemalign(64, kBlock * kCount);
    ASSERT_NE(big, nullptr);
    EXPECT_LE(reinterpret_cast<uintptr_t>(big), lo);
    ovuFree(big);
}

TEST(LowArena, ExhaustionReturnsNull)
{
    EXPECT_EQ(ovuMemalign(64, size_t(8) << 30), nullptr);
    EXPECT_EQ(errno, EINVAL);
    std::vector<void*> v;
    void* p;
    while ((p = ovuMemalign(4096, 256u << 20)) != nullptr) v.push_back(p);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_FALSE(v.empty());
    for (void* q : v) ovuFree(q);
}

TEST(LowArena, Addr32RoundTripsAndRefusesHighPointers)
{
    void* p = ovuMemalign(64, 128);
    uint32_t a = ovuAddr32(p);
    EXPECT_EQ(ovuPtr32(a), p);
    EXPECT_EQ(ovuAddr32(nullptr), 0u);
    EXPECT_EQ(ovuPtr32As<char>(a), static_cast<char*>(p));
    ovuFree(p);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int onStack = 0;  // the stack lies far above 4 GiB
    EXPECT_DEATH(ovuAddr32(&onStack), "does not fit in 32 bits");
    EXPECT_DEATH(ovuFree(&onStack), "did not hand out");
}
