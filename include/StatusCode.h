#ifndef OVU_INCLUDE_STATUSCODE_H
#define OVU_INCLUDE_STATUSCODE_H

#include <cstdint>
#include <iosfwd>
#include <string>

// Every result code of the system, in value order: X(name, value).
// Values are fixed; results are compared by value everywhere, on disk and on the wire.
#define OVU_STATUS_CODES(X)                        \
    X(Success, 0x0000)                             \
    X(ReadError, 0x0001)                           \
    X(WriteError, 0x0002)                          \
    X(DiskError, 0x0003)                           \
    X(DiskNotReady, 0x0004)                        \
    X(DiskNotPresent, 0x0005)                      \
    X(DiskRemoved, 0x0006)                         \
    X(DiskInserted, 0x0007)                        \
    X(DiskClosed, 0x0008)                          \
    X(RetryRequest, 0x0009)                        \
    X(MediaError, 0x000A)                          \
    X(BadRegion, 0x000B)                           \
    X(BadCommand, 0x000C)                          \
    X(BufferTooSmall, 0x000D)                      \
    X(InitFailed, 0x000E)                          \
    X(OutOfSpace, 0x000F)                          \
    X(InternalError, 0x0010)                       \
    X(UnknownMgmtSubpage, 0x0011)                  \
    X(UnknownScsiRequest, 0x0012)                  \
    X(FunctionNotImplemented, 0x0013)              \
    X(UnknownTransaction, 0x0014)                  \
    X(NoMoreLuns, 0x0015)                          \
    X(CorruptedZone0Entry, 0x0016)                 \
    X(ExpungeDeclined, 0x0017)                     \
    X(DiskPackNotLoaded, 0x0018)                   \
    X(ReadOnlyMode, 0x0019)                        \
    X(NoMoreLogicalDisks, 0x001A)                  \
    X(NotExecuted, 0x001B)                         \
    X(BadAlarm, 0x001C)                            \
    X(BadIOLength, 0x001D)                         \
    X(BadSignature, 0x001E)                        \
    X(BadMetadataCRC, 0x001F)                      \
    X(InvalidLun, 0x0020)                          \
    X(LunIdMismatch, 0x0021)                       \
    X(LoginFailure, 0x0022)                        \
    X(LayoutMismatch, 0x0023)                      \
    X(NotFound, 0x0024)                            \
    X(FailedRegion, 0x0100)                        \
    X(RM_ZISInvalidRegion, 0x0200)                 \
    X(RM_AllocateFailed, 0x0201)                   \
    X(RM_NoDisks, 0x0202)                          \
    X(RM_DiskExists, 0x0203)                       \
    X(RM_BadOffset, 0x0204)                        \
    X(RM_NotEnoughFree, 0x0205)                    \
    X(RM_RegionNotAllocated, 0x0206)               \
    X(RM_IncompatibleRegionSize, 0x0207)           \
    X(RM_MetaDataBad, 0x0208)                      \
    X(RM_RegionNumberInvalid, 0x0209)              \
    X(RM_NoDPMMetaData, 0x020A)                    \
    X(RM_J2NOtWritable, 0x020B)                    \
    X(ZoneOverflow, 0x0300)                        \
    X(UnsupportedZoneType, 0x0301)                 \
    X(ZM_BadPrimaryZIS, 0x0302)                    \
    X(ZM_BadSecondaryZIS, 0x0303)                  \
    X(ZM_BadTertiaryZIS, 0x0304)                   \
    X(InvalidZoneNumber, 0x0305)                   \
    X(BadMetadata, 0x0306)                         \
    X(VerifyFailure, 0x0307)                       \
    X(ZM_UnusableRegion, 0x0308)                   \
    X(LM_LayoutAborted, 0x0309)                    \
    X(CM_ClusterZoneFull, 0x0400)                  \
    X(CM_InvalidZoneOffset, 0x0401)                \
    X(CM_InvalidZoneNumber, 0x0402)                \
    X(CM_TooManyClusters, 0x0403)                  \
    X(CM_ZeroClusters, 0x0404)                     \
    X(CM_InvalidIndex, 0x0405)                     \
    X(CM_LoadClusterFailed, 0x0406)                \
    X(CM_InvalidCluster, 0x0407)                   \
    X(CM_ClusterAlreadyFree, 0x0408)               \
    X(CM_TooManyRuns, 0x0409)                      \
    X(CM_ClusterAlreadyAllocated, 0x040A)          \
    X(CATM_LBAOutOfRange, 0x0600)                  \
    X(CLT_CATNotCompleted, 0x0800)                 \
    X(CLT_CachedDataNotConsistent, 0x0801)         \
    X(CLT_ZoneIndexOutOfRange, 0x0802)             \
    X(CLT_BadHash, 0x0803)                         \
    X(CLT_InvalidRecord, 0x0804)                   \
    X(DDM_InvalidSlotNumber, 0x0A00)               \
    X(DDM_OpenLEDPortFailed, 0x0A01)               \
    X(MP_NoFreeEntriesOnLRU, 0x0B00)               \
    X(CACHE_InvalidRange, 0x0B01)                  \
    X(CACHE_InvalidSet, 0x0B02)                    \
    X(CACHE_InvalidLength, 0x0B03)                 \
    X(CACHE_LockInUse, 0x0B04)                     \
    X(LockHasBeenDeleted, 0x0B05)                  \
    X(J1_NoTags, 0x0C00)                           \
    X(DM_QueueTimeout, 0x0D00)                     \
    X(DM_DeviceTimeout, 0x0D01)                    \
    X(DM_DeviceTimeoutFlush, 0x0D02)               \
    X(DM_RecoveredError, 0x0D03)                   \
    X(DM_RecoveredChannel, 0x0D04)                 \
    X(DM_RecoveredTimeout, 0x0D05)                 \
    X(DM_MediaError, 0x0D06)                       \
    X(DM_ChannelFailure, 0x0D07)                   \
    X(DM_DriveStartFailure, 0x0D08)                \
    X(DM_DiskAlreadyFlushed, 0x0D09)               \
    X(DM_SGLTooLong, 0x0D0A)                       \
    X(CS_HostMetadataNotFound, 0x0E00)             \
    X(CS_OnDiskMetadataOutOfSpace, 0x0E01)         \
    X(FLASH_WriteFail, 0x0F00)                     \
    X(FLASH_ReadFail, 0x0F01)                      \
    X(LastStatusCode, 0x0F02)

// The outcome of an operation. Test it against StatusCode::Success, log it by
// name, pass it up unchanged.
class StatusCode
{
public:
    enum Code : int32_t
    {
#define OVU_STATUS_ENUM(name, value) name = value,
        OVU_STATUS_CODES(OVU_STATUS_ENUM)
#undef OVU_STATUS_ENUM
    };

    // Number of named codes.
    static constexpr int NumberOfCodes = 0
#define OVU_STATUS_COUNT(name, value) +1
        OVU_STATUS_CODES(OVU_STATUS_COUNT)
#undef OVU_STATUS_COUNT
        ;

    // Unset results read as LastStatusCode, so a path that never assigned one shows up by name.
    constexpr StatusCode() : m_code(LastStatusCode) {}
    constexpr StatusCode(Code code) : m_code(code) {}

    constexpr Code code() const { return m_code; }
    constexpr int32_t value() const { return static_cast<int32_t>(m_code); }

    friend constexpr bool operator==(StatusCode a, StatusCode b) { return a.m_code == b.m_code; }
    friend constexpr bool operator!=(StatusCode a, StatusCode b) { return a.m_code != b.m_code; }

    // The bare name ("NotFound") of a named value, nullptr for any other value.
    static const char* Name(int32_t value);

    // Exactly what operator<< writes for this code.
    std::string Dump() const;

private:
    Code m_code;
};

// "StatusCode::<name>", or "*** ERROR - UNKNOWN STATUSCODE (<n>) ***" for an unnamed value.
std::ostream& operator<<(std::ostream& os, const StatusCode& sc);

#endif
