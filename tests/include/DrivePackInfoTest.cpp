/*
 * Checks a drive pack record through its setters, getters, unsetters and text dump. A value has to
 * be set before it is read or unset, and the death tests hold the record to stopping the process
 * otherwise. Setting the cluster size by its bit count also fills in the sizes derived from it,
 * and the other tests follow those through the dump and through unsetting.
 */
#include "include/DrivePackInfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// A record of the test's own, so that the process's one stays untouched.
class DrivePackInfoTest : public ::testing::Test
{
protected:
    std::string dump() const
    {
        std::ostringstream out;
        info.Dump(out);
        return out.str();
    }

    // GoogleTest builds a new fixture for each test, so the record starts with nothing set.
    SYSTEM_DRIVE_PACK_INFO info;
};

TEST_F(DrivePackInfoTest, ANewRecordDumpsEveryValueAsNotSet)
{
    EXPECT_EQ(dump(), "\n ZoneSize : NOT SET RegionSize : NOT SET ClusterSize : NOT SET MAX_DEFAULT_LBA : NOT SET\n\n");
}

TEST_F(DrivePackInfoTest, SetValuesDumpInHexAndBinaryUnits)
{
    info.SetZoneSize(0x40000000);
    info.SetRegionSize(0xD20000);
    // One call fills four fields: 1 << 12 = 4096 bytes, 4096 / 512 = 8 sectors, and a shift of 3
    // since 1 << 3 = 8.
    info.SetClusterSizeBits(12);
    info.SetMaxDefaultLBA(0xFFFFFFFF);
    EXPECT_EQ(dump(), "\n ZoneSize : 0x40000000 (1.00 GiB) RegionSize : 0x00d20000 (13.12 MiB)"
                      " ClusterSize : 0x00001000 (4.00 KiB) MAX_DEFAULT_LBA : 0x00000000ffffffff (~1.99 TiB)\n\n");
    EXPECT_EQ(info.GetClusterSize(), 4096u);
    EXPECT_EQ(info.mSectorsPerCluster, 8u);
    EXPECT_EQ(info.mSectorsPerClusterShift, 3u);
    EXPECT_EQ(info.mClusterSizeBits, 12u);
    EXPECT_EQ(info.GetZoneSize(), 0x40000000u);
    EXPECT_EQ(info.GetRegionSize(), 0xD20000u);
    EXPECT_EQ(info.GetMaxDefaultLBA(), 0xFFFFFFFFu);
}

TEST_F(DrivePackInfoTest, SettingTwiceWarnsAndKeepsTheSecondValue)
{
    // Capturing starts before the first call because that one prints a line too, only without the
    // "already been set" part.
    testing::internal::CaptureStdout();
    info.SetZoneSize(0x1000);
    info.SetZoneSize(0x2000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("*** Someone is setting 'ZoneSize' to '4096' ***"), std::string::npos) << out;
    EXPECT_NE(out.find("*** Someone is setting 'ZoneSize' to '8192' after it has already been set ***"),
              std::string::npos)
        << out;
    EXPECT_EQ(info.GetZoneSize(), 0x2000u);
}

TEST_F(DrivePackInfoTest, UnsetClearsTheGroup)
{
    info.SetClusterSizeBits(12);
    info.UnsetClusterSizeBits();
    EXPECT_FALSE(info.mClusterSet);
    EXPECT_EQ(info.mClusterSize, 0u);
    EXPECT_EQ(info.mSectorsPerCluster, 0u);
    EXPECT_NE(dump().find(" ClusterSize : NOT SET "), std::string::npos);
}

// An order error between managers halts the system rather than compute with garbage.
TEST_F(DrivePackInfoTest, ReadingOrUnsettingAnUnsetValueIsFatal)
{
    // This style runs the test binary anew for each death test instead of carrying on in a forked
    // copy of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(info.GetZoneSize(), "");
    EXPECT_DEATH(info.GetMaxDefaultLBA(), "");
    EXPECT_DEATH(info.UnsetRegionSize(), "");
    // 8 bits make 256 bytes, less than one 512-byte sector.
    EXPECT_DEATH(info.SetClusterSizeBits(8), "");
}

}  // namespace
