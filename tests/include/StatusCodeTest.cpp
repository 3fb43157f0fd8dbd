/*
 * Checks how StatusCode turns its numeric values into text, and that unnamed numbers are reported
 * as unknown instead of borrowing a name. kTable is the shared reference: one test walks it to
 * check streaming, Dump and Name, and another turns it into a set so that a sweep can skip the
 * named values. fromValue builds a status from a raw number and printed captures what operator<<
 * writes, which lets the tests probe numbers without an enumerator. The other tests cover fixed
 * enumerator values, stream formatting, the default state and comparison.
 */
#include "include/StatusCode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>

namespace {

// A fresh stream for each call means the text reflects the default decimal format, whatever flags
// a test has set on a stream of its own.
std::string printed(StatusCode sc)
{
    std::ostringstream os;
    os << sc;
    return os.str();
}

// The cast bypasses the enumerators, so gaps and extreme values can be built too; the tests expect
// the number to survive unchanged.
StatusCode fromValue(int32_t v)
{
    return StatusCode(static_cast<StatusCode::Code>(v));
}

// The name is stored bare; streaming puts "StatusCode::" in front of it, while StatusCode::Name
// returns it without the prefix.
struct Named
{
    int32_t value;
    const char* name;
};

// Written out independently of the header's table, so a slip in either shows.
const Named kTable[] = {
    {0x0000, "Success"},
    {0x0001, "ReadError"},
    {0x0002, "WriteError"},
    {0x0003, "DiskError"},
    {0x0004, "DiskNotReady"},
    {0x0005, "DiskNotPresent"},
    {0x0006, "DiskRemoved"},
    {0x0007, "DiskInserted"},
    {0x0008, "DiskClosed"},
    {0x0009, "RetryRequest"},
    {0x000A, "MediaError"},
    {0x000B, "BadRegion"},
    {0x000C, "BadCommand"},
    {0x000D, "BufferTooSmall"},
    {0x000E, "InitFailed"},
    {0x000F, "OutOfSpace"},
    {0x0010, "InternalError"},
    {0x0011, "UnknownMgmtSubpage"},
    {0x0012, "UnknownScsiRequest"},
    {0x0013, "FunctionNotImplemented"},
    {0x0014, "UnknownTransaction"},
    {0x0015, "NoMoreLuns"},
    {0x0016, "CorruptedZone0Entry"},
    {0x0017, "ExpungeDeclined"},
    {0x0018, "DiskPackNotLoaded"},
    {0x0019, "ReadOnlyMode"},
    {0x001A, "NoMoreLogicalDisks"},
    {0x001B, "NotExecuted"},
    {0x001C, "BadAlarm"},
    {0x001D, "BadIOLength"},
    {0x001E, "BadSignature"},
    {0x001F, "BadMetadataCRC"},
    {0x0020, "InvalidLun"},
    {0x0021, "LunIdMismatch"},
    {0x0022, "LoginFailure"},
    {0x0023, "LayoutMismatch"},
    {0x0024, "NotFound"},
    {0x0100, "FailedRegion"},
    {0x0200, "RM_ZISInvalidRegion"},
    {0x0201, "RM_AllocateFailed"},
    {0x0202, "RM_NoDisks"},
    {0x0203, "RM_DiskExists"},
    {0x0204, "RM_BadOffset"},
    {0x0205, "RM_NotEnoughFree"},
    {0x0206, "RM_RegionNotAllocated"},
    {0x0207, "RM_IncompatibleRegionSize"},
    {0x0208, "RM_MetaDataBad"},
    {0x0209, "RM_RegionNumberInvalid"},
    {0x020A, "RM_NoDPMMetaData"},
    {0x020B, "RM_J2NOtWritable"},
    {0x0300, "ZoneOverflow"},
    {0x0301, "UnsupportedZoneType"},
    {0x0302, "ZM_BadPrimaryZIS"},
    {0x0303, "ZM_BadSecondaryZIS"},
    {0x0304, "ZM_BadTertiaryZIS"},
    {0x0305, "InvalidZoneNumber"},
    {0x0306, "BadMetadata"},
    {0x0307, "VerifyFailure"},
    {0x0308, "ZM_UnusableRegion"},
    {0x0309, "LM_LayoutAborted"},
    {0x0400, "CM_ClusterZoneFull"},
    {0x0401, "CM_InvalidZoneOffset"},
    {0x0402, "CM_InvalidZoneNumber"},
    {0x0403, "CM_TooManyClusters"},
    {0x0404, "CM_ZeroClusters"},
    {0x0405, "CM_InvalidIndex"},
    {0x0406, "CM_LoadClusterFailed"},
    {0x0407, "CM_InvalidCluster"},
    {0x0408, "CM_ClusterAlreadyFree"},
    {0x0409, "CM_TooManyRuns"},
    {0x040A, "CM_ClusterAlreadyAllocated"},
    {0x0600, "CATM_LBAOutOfRange"},
    {0x0800, "CLT_CATNotCompleted"},
    {0x0801, "CLT_CachedDataNotConsistent"},
    {0x0802, "CLT_ZoneIndexOutOfRange"},
    {0x0803, "CLT_BadHash"},
    {0x0804, "CLT_InvalidRecord"},
    {0x0A00, "DDM_InvalidSlotNumber"},
    {0x0A01, "DDM_OpenLEDPortFailed"},
    {0x0B00, "MP_NoFreeEntriesOnLRU"},
    {0x0B01, "CACHE_InvalidRange"},
    {0x0B02, "CACHE_InvalidSet"},
    {0x0B03, "CACHE_InvalidLength"},
    {0x0B04, "CACHE_LockInUse"},
    {0x0B05, "LockHasBeenDeleted"},
    {0x0C00, "J1_NoTags"},
    {0x0D00, "DM_QueueTimeout"},
    {0x0D01, "DM_DeviceTimeout"},
    {0x0D02, "DM_DeviceTimeoutFlush"},
    {0x0D03, "DM_RecoveredError"},
    {0x0D04, "DM_RecoveredChannel"},
    {0x0D05, "DM_RecoveredTimeout"},
    {0x0D06, "DM_MediaError"},
    {0x0D07, "DM_ChannelFailure"},
    {0x0D08, "DM_DriveStartFailure"},
    {0x0D09, "DM_DiskAlreadyFlushed"},
    {0x0D0A, "DM_SGLTooLong"},
    {0x0E00, "CS_HostMetadataNotFound"},
    {0x0E01, "CS_OnDiskMetadataOutOfSpace"},
    {0x0F00, "FLASH_WriteFail"},
    {0x0F01, "FLASH_ReadFail"},
    {0x0F02, "LastStatusCode"},
};

TEST(StatusCodeTest, EveryNamedValuePrintsByName)
{
    // Both counts are pinned, so a code added to just one of the two tables stops the test before
    // the loop. The count is not the highest value: 102 codes are spread over numbers up to
    // 0x0F02.
    ASSERT_EQ(std::size(kTable), 102u);
    ASSERT_EQ(StatusCode::NumberOfCodes, 102);
    for (const Named& n : kTable) {
        SCOPED_TRACE(n.name);
        StatusCode sc = fromValue(n.value);
        EXPECT_EQ(printed(sc), std::string("StatusCode::") + n.name);
        // For a named value the two texts agree. They can differ for an unknown one, when the
        // stream is not in decimal.
        EXPECT_EQ(sc.Dump(), printed(sc));
        // Name signals an unnamed number with null, so a missing entry ends the test here before
        // the text is compared.
        ASSERT_NE(StatusCode::Name(n.value), nullptr);
        EXPECT_STREQ(StatusCode::Name(n.value), n.name);
    }
}

TEST(StatusCodeTest, EnumeratorsHaveTheirFixedValues)
{
    // A spot check of the compiled names against their values, one per group.
    EXPECT_EQ(StatusCode(StatusCode::Success).value(), 0);
    EXPECT_EQ(StatusCode(StatusCode::NoMoreLuns).value(), 0x0015);
    EXPECT_EQ(StatusCode(StatusCode::NotFound).value(), 0x0024);
    EXPECT_EQ(StatusCode(StatusCode::FailedRegion).value(), 0x0100);
    EXPECT_EQ(StatusCode(StatusCode::RM_J2NOtWritable).value(), 0x020B);
    EXPECT_EQ(StatusCode(StatusCode::LM_LayoutAborted).value(), 0x0309);
    EXPECT_EQ(StatusCode(StatusCode::CM_ClusterAlreadyAllocated).value(), 0x040A);
    EXPECT_EQ(StatusCode(StatusCode::CATM_LBAOutOfRange).value(), 0x0600);
    EXPECT_EQ(StatusCode(StatusCode::CLT_CachedDataNotConsistent).value(), 0x0801);
    EXPECT_EQ(StatusCode(StatusCode::DDM_OpenLEDPortFailed).value(), 0x0A01);
    EXPECT_EQ(StatusCode(StatusCode::LockHasBeenDeleted).value(), 0x0B05);
    EXPECT_EQ(StatusCode(StatusCode::J1_NoTags).value(), 0x0C00);
    EXPECT_EQ(StatusCode(StatusCode::DM_SGLTooLong).value(), 0x0D0A);
    EXPECT_EQ(StatusCode(StatusCode::CS_OnDiskMetadataOutOfSpace).value(), 0x0E01);
    // The end marker in decimal: 0x0F02 is 15 * 256 + 2 = 3842.
    EXPECT_EQ(StatusCode(StatusCode::LastStatusCode).value(), 3842);
}

TEST(StatusCodeTest, UnnamedValuesPrintAsUnknown)
{
    std::set<int32_t> named;
    for (const Named& n : kTable)
        named.insert(n.value);

    // Every gap up to one past the end marker, plus values far outside.
    for (int32_t v = -2; v <= 0x1000; ++v) {
        // Named values are left to the table test. What remains includes whole runs, such as
        // 0x0025 to 0x00FF between NotFound and FailedRegion.
        if (named.count(v))
            continue;
        SCOPED_TRACE(v);
        EXPECT_EQ(StatusCode::Name(v), nullptr);
        // std::to_string writes signed decimal, which matches printed because its stream has
        // default flags; -2 must therefore appear with its sign.
        EXPECT_EQ(printed(fromValue(v)),
                  "*** ERROR - UNKNOWN STATUSCODE (" + std::to_string(v) + ") ***");
    }
    EXPECT_EQ(printed(fromValue(37)), "*** ERROR - UNKNOWN STATUSCODE (37) ***");
    // 0x0500 is 5 * 256 = 1280, inside the empty stretch between the 0x04xx and 0x06xx groups.
    EXPECT_EQ(printed(fromValue(0x0500)), "*** ERROR - UNKNOWN STATUSCODE (1280) ***");
    // All 32 bits set become -1 as int32_t, so this would fail if the number were printed as
    // unsigned.
    EXPECT_EQ(printed(fromValue(static_cast<int32_t>(0xFFFFFFFFu))),
              "*** ERROR - UNKNOWN STATUSCODE (-1) ***");
    EXPECT_EQ(printed(fromValue(INT32_MIN)),
              "*** ERROR - UNKNOWN STATUSCODE (-2147483648) ***");
    EXPECT_EQ(printed(fromValue(INT32_MAX)),
              "*** ERROR - UNKNOWN STATUSCODE (2147483647) ***");
}

TEST(StatusCodeTest, UnknownValueFollowsTheStreamIntegerFormatButDumpIsDecimal)
{
    std::ostringstream os;
    // The insertion honours the caller's hex flag and adds no 0x, so 0x25 reads "25". Dump has no
    // caller's stream to follow and gives 2 * 16 + 5 = 37.
    os << std::hex << fromValue(0x25);
    EXPECT_EQ(os.str(), "*** ERROR - UNKNOWN STATUSCODE (25) ***");
    EXPECT_EQ(fromValue(0x25).Dump(), "*** ERROR - UNKNOWN STATUSCODE (37) ***");
}

TEST(StatusCodeTest, DefaultIsLastStatusCode)
{
    StatusCode sc;
    // A status that was not given a value holds the end marker, so it does not compare equal to
    // Success.
    EXPECT_EQ(sc, StatusCode::LastStatusCode);
    EXPECT_EQ(printed(sc), "StatusCode::LastStatusCode");
    EXPECT_EQ(printed(StatusCode::Success), "StatusCode::Success");
}

TEST(StatusCodeTest, ComparesByValueAgainstCodesAndOtherResults)
{
    // Initialising from a bare enumerator needs an implicit conversion; an explicit constructor
    // would stop these lines compiling.
    StatusCode a = StatusCode::NotFound;
    StatusCode b = StatusCode::NotFound;
    StatusCode c = StatusCode::Success;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(a == StatusCode::NotFound);
    // The enumerator stands on the left here, so both operand orders have to compile and agree.
    EXPECT_TRUE(StatusCode::NotFound == a);
    EXPECT_TRUE(a != StatusCode::Success);
    c = a;
    EXPECT_EQ(c, StatusCode::NotFound);
}

} // namespace
