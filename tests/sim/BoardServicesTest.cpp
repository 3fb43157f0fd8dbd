/*
 * Drives the simulated board's smaller services through their platform calls: heap statistics, the
 * console buffer device, the model name and the interface table. A case sets state with a sim
 * control call or an ioctl and reads it back as a platform caller would. The console and interface
 * cases also restart the sim, after which the count and the table must be empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

using testsupport::SimRootTest;

namespace {

class BoardServicesTest : public SimRootTest {
protected:
    void TearDown() override
    {
        // Drops a peak set by a case, even one an ASSERT ended early, so that it does not carry
        // into the next case of the process.
        simSetHeapPeak(0);
        SimRootTest::TearDown();
    }
};

TEST_F(BoardServicesTest, TheHeapPeakFollowsTheHeapAndATestMaySetIt)
{
    MEM_PART_STATS before{};
    ASSERT_EQ(memInfoGet(&before), OK);
    EXPECT_GE(before.maxBytesAlloc, before.numBytesAlloc);
    const size_t big = 48u << 20;
    {
        std::unique_ptr<char[]> block(new char[big]);
        std::memset(block.get(), 1, big);
        MEM_PART_STATS during{};
        ASSERT_EQ(memInfoGet(&during), OK);
        EXPECT_GE(during.numBytesAlloc, before.numBytesAlloc + big);
    }
    MEM_PART_STATS after{};
    ASSERT_EQ(memInfoGet(&after), OK);
    // Compared with the level that includes the 48 MiB block, not with the exact earlier figure,
    // since small allocations in between may remain.
    EXPECT_LT(after.numBytesAlloc, before.numBytesAlloc + big) << "the block went back";
    EXPECT_GE(after.maxBytesAlloc, before.numBytesAlloc + big) << "the peak stays";

    // A set peak is reported exactly as given; 0 returns to the measured one, which still includes
    // the freed block.
    simSetHeapPeak(60ul << 20);
    ASSERT_EQ(memInfoGet(&after), OK);
    EXPECT_EQ(after.maxBytesAlloc, 60ul << 20);
    simSetHeapPeak(0);
    ASSERT_EQ(memInfoGet(&after), OK);
    EXPECT_GE(after.maxBytesAlloc, before.numBytesAlloc + big);

    EXPECT_EQ(memInfoGet(nullptr), ERROR);
}

TEST_F(BoardServicesTest, TheConsoleBufferDeviceTakesOnlyItsClear)
{
    const int fd = ovuOpen(OVU_DIAGLOG0_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ovuIoctl(fd, OVU_IOCTL_DIAGLOG_CLEAR_BUFFER, intptr_t(0)), OK);
    EXPECT_EQ(ovuIoctl(fd, OVU_IOCTL_DIAGLOG_CLEAR_BUFFER, intptr_t(0)), OK);
    EXPECT_EQ(ovuIoctl(fd, OVU_IOCTL_DIAGLOG_MODE, intptr_t(OVU_DIAGLOG_LOG_ONLY)), ERROR);
    // The refused mode request is not counted, only the two clears.
    EXPECT_EQ(simDiagLog0Clears(), 2u);
    ovuClose(fd);
    restartSim();
    EXPECT_EQ(simDiagLog0Clears(), 0u);
}

TEST_F(BoardServicesTest, TheBoardNamesItsModel)
{
    ASSERT_NE(sysModel(), nullptr);
    EXPECT_GT(std::strlen(sysModel()), 0u);
}

// Every field of the interface table lands at its offset, values little-endian.
TEST_F(BoardServicesTest, TheWholeInterfaceTableIsFilledAsTheTestSetIt)
{
    SimInterfaceInfo info;
    info.version = 3;
    info.count = 40;
    info.present = 2;
    info.active = 1;
    for (uint16_t i = 0; i < 40; ++i)
        info.entries.push_back({uint16_t(i + 1), 0x0102030405060708ull + i});
    simHostLinkSetInterfaceInfo(info);
    uint8_t table[kSimInterfaceTableSize + 8];
    std::memset(table, 0xEE, sizeof table);
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, table), OK);
    uint16_t word = 0;
    EXPECT_EQ(table[0], 3);
    std::memcpy(&word, table + 2, 2);
    EXPECT_EQ(word, 40);
    std::memcpy(&word, table + 4, 2);
    EXPECT_EQ(word, 2);
    std::memcpy(&word, table + 6, 2);
    EXPECT_EQ(word, 1);
    for (size_t i = 0; i < kSimInterfaceTableEntries; ++i) {
        uint64_t value = 0;
        // Entries are 12 bytes after an 8-byte header: the id at 0, the value at 4. Entry 31 has
        // its id at byte 380 and its value at 384 to 391.
        std::memcpy(&word, table + 8 + 12 * i, 2);
        std::memcpy(&value, table + 12 + 12 * i, 8);
        EXPECT_EQ(word, i + 1) << i;
        EXPECT_EQ(value, 0x0102030405060708ull + i) << i;
    }
    EXPECT_EQ(table[12 + 12 * 31 + 7], 0x01) << "the last entry's value is little-endian";
    EXPECT_EQ(table[kSimInterfaceTableSize], 0xEE) << "nothing past the table";
    restartSim();
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, table), OK);
    std::memcpy(&word, table + 2, 2);
    EXPECT_EQ(word, 0) << "a start clears it";
}

}  // namespace
