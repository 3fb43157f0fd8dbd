/*
 * Checks named memory regions that are opened through sdOpen and backed by files under a test's
 * own root folder. Tests create a region, write through the pointer they get back, then call
 * restartSim to drop the mappings and open the region again by name. What has to last across that
 * restart is the region's bytes, its size and its address, which come from the nvram files and the
 * table in kernel/regions. Other tests cover refused opens, a damaged table, a region made by a
 * second process, filling, growing, deleting and the file names made from region names.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

using testsupport::SimRootTest;

class SharedData : public SimRootTest {};

TEST_F(SharedData, CreateMapsLowAndZeroed)
{
    void* p = nullptr;
    SD_ID id = sdOpen("/tRegionA", 0, OM_CREATE, 100000, 0, 0x1DB, &p);
    ASSERT_NE(id, nullptr);
    ASSERT_NE(p, nullptr);
    auto a = reinterpret_cast<uintptr_t>(p);
    EXPECT_GE(a, 0x10000000u);
    EXPECT_LT(a + 100000, 0x60000000u);
    // The address must survive the trip through its 32-bit form, which works only while regions
    // are mapped below 4 GiB.
    EXPECT_EQ(ovuPtr32(ovuAddr32(p)), p);
    auto* bytes = static_cast<unsigned char*>(p);
    EXPECT_EQ(bytes[0], 0);
    // Index 99999 is the last byte asked for, so both ends of the region are seen to be zero.
    EXPECT_EQ(bytes[99999], 0);
    SD_DESC d;
    ASSERT_EQ(sdInfoGet(id, &d), OK);
    EXPECT_EQ(d.size, 100000u);
    EXPECT_EQ(d.virtAddr, p);
    EXPECT_STREQ(d.name, "/tRegionA");
    EXPECT_EQ(d.attr, 0x1DBu);

    // Without OM_CREATE, a size of 0 means the size is taken from the existing region; a second
    // open gives the same id and address, not a second mapping.
    void* again = nullptr;
    EXPECT_EQ(sdOpen("/tRegionA", 0, 0, 0, 0, 0x1DB, &again), id);
    EXPECT_EQ(again, p);
    EXPECT_EQ(sdOpen("/tRegionA", 0, OM_CREATE | OM_EXCL, 100000, 0, 0, &again), nullptr);
    EXPECT_EQ(sdOpen("/tRegionA", 0, OM_CREATE, 200000, 0, 0, &again), nullptr);  // cannot grow while mapped

    void* q = nullptr;
    SD_ID other = sdOpen("/tRegionB", 0, OM_CREATE, 4096, 0, 0, &q);
    ASSERT_NE(other, nullptr);
    // The two ranges must not overlap: the second starts at or after the end of the first, or ends
    // at or before its start.
    EXPECT_TRUE(reinterpret_cast<uintptr_t>(q) >= a + 100000 || reinterpret_cast<uintptr_t>(q) + 4096 <= a);
}

TEST_F(SharedData, OpenOnlyOfAbsentRegionFails)
{
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(sdOpen("/nvramPSRAM", 1, 0, 0, 0, 0x1DB, &p), nullptr);
    // errno is checked straight after the failed open, before a later call can replace it.
    EXPECT_EQ(errno, S_sdLib_NOT_FOUND);
    EXPECT_EQ(sdOpen("", 0, OM_CREATE, 10, 0, 0, &p), nullptr);
    EXPECT_EQ(sdOpen("/tZero", 0, OM_CREATE, 0, 0, 0, &p), nullptr);
    EXPECT_EQ(sdInfoGet(nullptr, nullptr), ERROR);
}

TEST_F(SharedData, KernelRegionCreatedOutsideOpensWithItsSize)
{
    ASSERT_TRUE(simCreateRegion("/nvramPSRAM", 65536));
    void* p = nullptr;
    SD_ID id = sdOpen("/nvramPSRAM", 1, 0, 0, 0, 0x1DB, &p);
    ASSERT_NE(id, nullptr);
    SD_DESC d;
    ASSERT_EQ(sdInfoGet(id, &d), OK);
    EXPECT_EQ(d.size, 65536u);
}

TEST_F(SharedData, BytesAndAddressSurviveRestart)
{
    void* p = nullptr;
    ASSERT_NE(sdOpen("/J2DRAM", 0, OM_CREATE, 1 << 20, 0, 0x1DB, &p), nullptr);
    // Eight bytes are the seven letters and the terminator, which the string comparison after the
    // restart relies on.
    memcpy(static_cast<char*>(p) + 12345, "persist", 8);
    restartSim();  // unmaps everything, as the end of the process would
    void* q = nullptr;
    ASSERT_NE(sdOpen("/J2DRAM", 0, 0, 0, 0, 0x1DB, &q), nullptr);
    EXPECT_EQ(q, p);
    EXPECT_STREQ(static_cast<char*>(q) + 12345, "persist");
}

TEST_F(SharedData, TableRecordRunningPastTheWindowIsDropped)
{
    // A size so large that address + size wraps round to below the window's limit.
    {
        // The inner block closes the stream, so the record is on disk before the restart reads the
        // table.
        std::ofstream table(rootPath() + "/kernel/regions", std::ios::trunc);
        // The sum 0x10000000 + 0xfffffffffff00000 wraps in 64 bits to 0x0ff00000, so a plain test
        // of the end against 0x60000000 would accept the record.
        table << "0x10000000 0xfffffffffff00000 tWrapped\n";
    }
    restartSim();
    void* p = nullptr;
    ASSERT_NE(sdOpen("/tAfterWrap", 0, OM_CREATE, 4096, 0, 0, &p), nullptr);
    std::ifstream in(rootPath() + "/kernel/regions");
    std::string line, all;
    while (std::getline(in, line))
        all += line + "\n";
    EXPECT_EQ(all.find("tWrapped"), std::string::npos) << all;
    EXPECT_NE(all.find("tAfterWrap"), std::string::npos) << all;
}

TEST_F(SharedData, RegionWrittenByAnotherProcessComesBackAtSameAddress)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports its address through the pipe, with 0 for a failed open, and leaves by
    // _exit so that it does not run the parent's exit handlers or the remaining tests.
    if (pid == 0) {
        void* p = nullptr;
        uintptr_t a = 0;
        if (sdOpen("/tChild", 0, OM_CREATE, 8192, 0, 0, &p)) {
            strcpy(static_cast<char*>(p) + 100, "from the child");
            a = reinterpret_cast<uintptr_t>(p);
        }
        if (write(fds[1], &a, sizeof a) != sizeof a) _exit(2);
        _exit(a ? 0 : 1);
    }
    // With the parent's write end closed, read returns end of file if the child dies early, where
    // it would otherwise wait for good.
    close(fds[1]);
    uintptr_t childAddr = 0;
    ASSERT_EQ(read(fds[0], &childAddr, sizeof childAddr), static_cast<ssize_t>(sizeof childAddr));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    restartSim();  // read the table the child left
    void* p = nullptr;
    ASSERT_NE(sdOpen("/tChild", 0, 0, 0, 0, 0, &p), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), childAddr);
    EXPECT_STREQ(static_cast<char*>(p) + 100, "from the child");
}

TEST_F(SharedData, FillWipesLiveMapping)
{
    void* p = nullptr;
    ASSERT_NE(sdOpen("/nvramDRAMSim", 0, OM_CREATE, 10000, 0, 0, &p), nullptr);
    auto* b = static_cast<unsigned char*>(p);
    b[0] = 1;
    b[9999] = 2;
    ASSERT_TRUE(simFillRegion("/nvramDRAMSim", 0x55));
    EXPECT_EQ(b[0], 0x55);
    EXPECT_EQ(b[9999], 0x55);
    ASSERT_TRUE(simFillRegion("/nvramDRAMSim", 0));
    EXPECT_EQ(b[5000], 0);
    EXPECT_FALSE(simFillRegion("/tNeverMade", 0));
}

TEST_F(SharedData, GrowingAClosedRegionKeepsItsBytes)
{
    void* p = nullptr;
    ASSERT_NE(sdOpen("/tGrow", 0, OM_CREATE, 4096, 0, 0, &p), nullptr);
    strcpy(static_cast<char*>(p), "kept");
    restartSim();
    void* q = nullptr;
    // Growing from 4096 bytes to 8 MiB is allowed here because the restart removed the mapping;
    // the same request on a mapped region is refused.
    SD_ID id = sdOpen("/tGrow", 0, OM_CREATE, 8u << 20, 0, 0, &q);
    ASSERT_NE(id, nullptr);
    SD_DESC d;
    ASSERT_EQ(sdInfoGet(id, &d), OK);
    EXPECT_EQ(d.size, 8u << 20);
    EXPECT_STREQ(static_cast<char*>(q), "kept");
    static_cast<char*>(q)[(8u << 20) - 1] = 1;  // the whole new size is mapped
}

TEST_F(SharedData, DeleteRemovesRegionAndFile)
{
    void* p = nullptr;
    SD_ID id = sdOpen("/tGone", 0, OM_CREATE, 4096, 0, 0, &p);
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(simRegionExists("/tGone"));
    EXPECT_EQ(sdDelete(id, 0), OK);
    EXPECT_FALSE(simRegionExists("/tGone"));
    EXPECT_EQ(sdOpen("/tGone", 0, 0, 0, 0, 0, &p), nullptr);
}

TEST_F(SharedData, NamesCannotLeaveTheNvramFolder)
{
    struct Case {
        const char* name;
    } cases[] = {{"/../../etc/passwd"}, {"a/b"}, {"/.hidden"}, {".."}, {"/x y"}};
    std::string nvram = rootPath() + "/nvram/";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = simRegionPath(c.name);
        // A search with rfind from position 0 can match only at the start, so 0 means the path
        // begins with the nvram folder; the next check allows no further slash after it.
        ASSERT_EQ(path.rfind(nvram, 0), 0u);
        EXPECT_EQ(path.find('/', nvram.size()), std::string::npos);
        void* p = nullptr;
        SD_ID id = sdOpen(c.name, 0, OM_CREATE, 4096, 0, 0, &p);
        ASSERT_NE(id, nullptr);
        EXPECT_TRUE(simRegionExists(c.name));
    }
    // Names that differ only in a replaced character need different files, or two regions would
    // share their bytes.
    EXPECT_NE(simRegionPath("/a.b"), simRegionPath("/a_b"));
}
