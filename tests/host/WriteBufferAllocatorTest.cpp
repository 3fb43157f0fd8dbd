/*
 * Checks how the write buffer allocator lays out, hands out, takes back and merges blocks in a
 * simulated partition. The fixture fills the start of the partition with junk, publishes it and
 * formats it before each of its cases. Buffers are then requested through the simulated host link
 * and returned through WriteBuffer::FreeBuffer, while the cases read the control header and block
 * headers straight from memory. Addresses travel as 32-bit values, and a buffer's block header
 * sits 512 bytes below it. The last case skips the fixture because it needs the published region
 * to be gone.
 */
#include "host/WriteBufferAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/WriteBufferFormat.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"

namespace {

constexpr uint32_t kJournalBytes = 0x1700200;  // the primary journal buffer
// Units are 512 bytes and the control header takes the first 512 of the partition: 0x1700200 -
// 0x200 = 0x1700000, which is 47104 * 512.
constexpr uint32_t kUnits = 47104;

// The journal buffer, published and formatted as a pack load does it.
class WriteBufferTest : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        m_partition = static_cast<uint8_t*>(ovuMemalign(512, kJournalBytes));
        ASSERT_NE(m_partition, nullptr);
        // The junk covers both the control header and the first block header, so a field that must
        // read 0 passes only if formatting really writes it.
        std::memset(m_partition, 0x55, 4096);  // what the battery-backed memory held before
        // SetupBuffer takes no arguments, so the partition has to be set before it is called.
        WriteBuffer::SetWPartitionStart(m_partition, kJournalBytes, 0);
        WriteBuffer::SetupBuffer();
    }
    void TearDown() override
    {
        ovuFree(m_partition);
        SimRootTest::TearDown();
    }

    WbControlHeader& control() { return *reinterpret_cast<WbControlHeader*>(m_partition); }
    // The first block header follows the 512-byte control header directly.
    uint32_t first() const { return ovuAddr32(m_partition) + 512; }
    static const WbBlockHeader& header(uint32_t address) { return *ovuPtr32As<WbBlockHeader>(address); }
    // A buffer the kernel hands out, as the process sees its address.
    static uint32_t allocate(uint32_t bytes)
    {
        const uint32_t b = simHostAllocateWriteBuffer(bytes, NO_WAIT);
        // A failed expectation does not stop the case; 0 is still returned, and a caller that
        // cannot go on with it has to assert for itself.
        EXPECT_NE(b, 0u) << bytes;
        return b;
    }
    // The byte count must be the one the buffer was allocated with, not merely one that rounds to
    // the same units.
    static bool freeBuffer(uint32_t buffer, uint32_t bytes)
    {
        return WriteBuffer::FreeBuffer(ovuPtr32As<uint8_t>(buffer), bytes);
    }

    uint8_t* m_partition = nullptr;
};

TEST_F(WriteBufferTest, PublishesThePartitionAndFormatsItAsOneFreeBlock)
{
    const WbAllocatorRegion* region = simHostAllocatorRegion();
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->partition, ovuAddr32(m_partition));
    EXPECT_EQ(region->size, kJournalBytes);
    EXPECT_EQ(region->otherSide, 0u);

    const WbControlHeader& c = control();
    EXPECT_EQ(c.firstBlock, first());
    EXPECT_EQ(c.freeHead, first());
    EXPECT_EQ(c.totalSize, kJournalBytes);
    EXPECT_EQ(c.dataSize, kJournalBytes - 512);
    EXPECT_EQ(c.units, kUnits);
    EXPECT_EQ(c.unitsInUse, 0u);
    EXPECT_EQ(c.failedAllocations, 0u);
    const WbBlockHeader& h = header(first());
    EXPECT_EQ(h.bytes, 0u);
    EXPECT_EQ(h.units, kUnits);
    EXPECT_EQ(h.next, 0u);
    EXPECT_EQ(h.allocated, 0u);
}

TEST_F(WriteBufferTest, AllocationsAreCutFromTheEndOfTheFreeBlock)
{
    const uint32_t end = first() + kUnits * 512;
    struct Case {
        uint32_t bytes;
        uint32_t units;
    };
    uint32_t inUse = 0;
    uint32_t blockEnd = end;
    // A block takes one unit for its header plus the data rounded up to whole units: 513 bytes
    // need 2 + 1 = 3, and 65536 need 128 + 1 = 129.
    for (const Case k : {Case{1, 2}, Case{512, 2}, Case{513, 3}, Case{65536, 129}}) {
        SCOPED_TRACE(k.bytes);
        const uint32_t b = allocate(k.bytes);
        // The block starts k.units * 512 below the previous one; the final 512 steps over its
        // header to the data.
        EXPECT_EQ(b, blockEnd - k.units * 512 + 512) << "the block ends where the last one began";
        const WbBlockHeader& h = header(b - 512);
        EXPECT_EQ(h.bytes, k.bytes);
        EXPECT_EQ(h.units, k.units);
        EXPECT_EQ(h.allocated, 1u);
        inUse += k.units;
        blockEnd -= k.units * 512;
        EXPECT_EQ(control().unitsInUse, inUse);
        EXPECT_EQ(header(first()).units, kUnits - inUse);
        // Cutting from the end only shrinks the free block, so its header, and with it the list
        // head, stays where it was.
        EXPECT_EQ(control().freeHead, first());
    }
}

TEST_F(WriteBufferTest, AWrongFreeChangesNothingAndSaysWhy)
{
    const uint32_t b = allocate(4096);
    const uint32_t inUse = control().unitsInUse;
    // Another buffer's worth of stale bytes: a header left from before the format.
    struct Case {
        const char* what;
        uint32_t buffer;
        uint32_t bytes;
    };
    const uint32_t staleInsideFree = first() + 10 * 512;
    // The copied header says 4096 bytes and allocated, so it matches the request in itself. Only
    // its position, 9 units into the free first block, shows that the free is wrong.
    std::memcpy(ovuPtr32As<WbBlockHeader>(staleInsideFree - 512), &header(b - 512), sizeof(WbBlockHeader));
    for (const Case k : {Case{"another size", b, 4095}, Case{"off a unit", b + 16, 4096},
                         Case{"outside the data area", first() - 512, 4096},
                         Case{"a stale header inside a free block", staleInsideFree, 4096}}) {
        SCOPED_TRACE(k.what);
        testsupport::ConsoleCapture capture;
        EXPECT_FALSE(freeBuffer(k.buffer, k.bytes));
        const std::string out = testsupport::untimed(capture.text());
        EXPECT_NE(out.find("WriteBuffer::FreeBuffer() - Error Freeing buffer\n----\n"), std::string::npos) << out;
        char line[80];
        std::snprintf(line, sizeof line, "Ptr: 0x%X, Bytes: 0x%X, HeaderPtr: 0x%X,", k.buffer, k.bytes, k.buffer - 512);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_NE(out.find(" SharedStart 0x" + [&] {
                      char t[16];
                      std::snprintf(t, sizeof t, "%x", first());
                      return std::string(t);
                  }()),
                  std::string::npos)
            << out;
        // The refused free must leave the counter, the live block and the free list as they were.
        // 4096 bytes occupy 8 + 1 units, hence kUnits - 9 below.
        EXPECT_EQ(control().unitsInUse, inUse);
        EXPECT_EQ(header(b - 512).allocated, 1u);
        EXPECT_EQ(header(first()).units, kUnits - 9);
        EXPECT_EQ(header(first()).next, 0u);
    }
    EXPECT_TRUE(freeBuffer(b, 4096));
    testsupport::ConsoleCapture quiet;
    // The first free merged the block into the free block below it, so this address now lies
    // inside free space.
    EXPECT_FALSE(freeBuffer(b, 4096)) << "a second free of the same buffer";
}

TEST_F(WriteBufferTest, FreedNeighboursMergeInAddressOrder)
{
    // From the end down: a at the very end, then b, c, d below it.
    const uint32_t a = allocate(512), b = allocate(512), c = allocate(512), d = allocate(512);
    const uint32_t rest = kUnits - 8;
    EXPECT_TRUE(freeBuffer(b, 512));  // alone between c and a
    EXPECT_EQ(header(first()).next, b - 512);
    EXPECT_EQ(header(b - 512).units, 2u);
    EXPECT_TRUE(freeBuffer(a, 512));  // merges with b, which ends where a begins
    EXPECT_EQ(header(b - 512).units, 4u);
    EXPECT_EQ(header(b - 512).next, 0u);
    EXPECT_TRUE(freeBuffer(d, 512));  // merges into the first block
    EXPECT_EQ(header(first()).units, rest + 2);
    // c is still allocated between them, so the first block links to b's block instead of joining
    // it.
    EXPECT_EQ(header(first()).next, b - 512);
    // The sum is 47098 + 2 + 4 = 47104 units, the whole data area.
    EXPECT_TRUE(freeBuffer(c, 512));  // joins both sides: one block again
    EXPECT_EQ(header(first()).units, kUnits);
    EXPECT_EQ(header(first()).next, 0u);
    EXPECT_EQ(control().unitsInUse, 0u);
    EXPECT_EQ(control().freeHead, first());
}

TEST_F(WriteBufferTest, SpaceCheckCountsOneOrTwoBuffersPerFreeBlock)
{
    // Leave free: the first block of 6 units and one of 3 between two allocated ones.
    const uint32_t top = allocate(512);  // 2 units at the end
    const uint32_t gap = allocate(1024);  // 3 units
    allocate(512);
    // Blocks of 2, 3 and 2 units are already gone. The filler takes 47090 data units and a header,
    // 47091 in all, leaving 47104 - 7 - 47091 = 6.
    const uint32_t filler = allocate((kUnits - 7 - 6 - 1) * 512);
    ASSERT_NE(filler, 0u);
    ASSERT_EQ(header(first()).units, 6u);
    ASSERT_TRUE(freeBuffer(gap, 1024));
    struct Case {
        uint32_t count;
        uint32_t bytes;
        bool can;
    };
    // 512 bytes: u = 2; 6 > 4 counts 2, 3 > 2 counts 1. 1024: u = 3; 6 counts 1, 3 none.
    for (const Case k : {Case{0, 512, true}, Case{3, 512, true}, Case{4, 512, false}, Case{1, 1024, true},
                         Case{2, 1024, false}, Case{1, 4096, false}}) {
        SCOPED_TRACE(std::to_string(k.count) + " x " + std::to_string(k.bytes));
        EXPECT_EQ(WriteBuffer::canAllocate(k.count, k.bytes), k.can);
    }
    (void)top;
}

TEST_F(WriteBufferTest, FastPathSemaphoresAreTheKernels)
{
    EXPECT_EQ(WriteBuffer::CreateDataFastPathSemaphores(), 1);
    struct Case {
        const char* name;
        SEM_ID sem;
        bool full;
    };
    for (const Case k : {Case{kSimCommandSemName, WriteBuffer::commandSem(), true},
                         Case{kSimResponseSemName, WriteBuffer::responseSem(), true},
                         Case{kSimMultiCommandSemName, WriteBuffer::multiCommandSem(), true},
                         Case{kSimMultiResponseSemName, WriteBuffer::multiResponseSem(), false}}) {
        SCOPED_TRACE(k.name);
        // Opened by name with no create flag, semOpen finds an existing semaphore, so an equal id
        // shows that both sides share one object.
        EXPECT_EQ(semOpen(k.name, SEM_TYPE_BINARY, 0, 0, 0), k.sem);
        SEM_INFO info;
        ASSERT_EQ(semInfoGet(k.sem, &info), OK);
        EXPECT_EQ(info.semType, SEM_TYPE_BINARY);
        // Only the multi-response semaphore starts empty, so a first take on it has to wait for a
        // give.
        EXPECT_EQ(info.state.full != 0, k.full);
        EXPECT_TRUE(info.options & SEM_Q_PRIORITY);
    }
}

TEST(WriteBufferDeathTest, AMissingAllocatorRegionIsFatal)
{
    // The statement runs in a child process, so neither the deleted region nor the exit reaches
    // the other tests.
    EXPECT_EXIT(
        {
            testsupport::ScopedSimRoot root;
            void* p = nullptr;
            sdDelete(sdOpen(kWbAllocatorRegionName, 0, 0, 0, 0, 0, &p), 0);
            static uint8_t partition[1024];
            WriteBuffer::SetWPartitionStart(partition, sizeof partition, 0);
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "EDR: fatal error kind 0x101");
}

}  // namespace
