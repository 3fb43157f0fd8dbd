#include "include/DrivePackInfo.h"

#include <ostream>

#include "include/AssertReport.h"
#include "include/HexPrint.h"
#include "util/Trace.h"

namespace {

constexpr const char* kHeader = "DrivePackInfo";

// A reader before the owner's load (or after its unload): warn, look again,
// and halt when it is still not set.
void checkSet(const bool& flag, const char* name, const char* getter, const char* flagName)
{
    if (flag)
        return;
    coutTrace << "\n\n**** Someone is trying to get '" << name << "' before it's been set! ****\n\n";
    if (!flag)
        reportUnaryAssertion(kHeader, __LINE__, getter, flagName);
}

void checkUnset(bool flag, const char* name, const char* unsetter, const char* flagName)
{
    if (flag)
        return;
    coutTrace << "\n\n**** Someone is trying to unset '" << name << "' before it's been set! ****\n\n";
    reportUnaryAssertion(kHeader, __LINE__, unsetter, flagName);
}

template <class T>
void noteSetting(bool wasSet, const char* name, T value)
{
    coutTrace << "*** Someone is setting '" << name << "' to '" << value
              << (wasSet ? "' after it has already been set ***" : "' ***") << std::endl;
}

void printSize(std::ostream& out, const char* label, bool set, uint32_t value)
{
    out << label;
    if (!set) {
        out << "NOT SET";
        return;
    }
    out << HexPrint(value, 2) << " (" << ByteCountPrint(value, true) << ")";
}

}  // namespace

uint64_t SYSTEM_DRIVE_PACK_INFO::GetMaxDefaultLBA() const
{
    checkSet(mMaxDefaultLBASet, "MaxDefaultLBA", "GetMaxDefaultLBA", "mMaxDefaultLBASet");
    return mMaxDefaultLBA;
}

uint32_t SYSTEM_DRIVE_PACK_INFO::GetClusterSize() const
{
    checkSet(mClusterSet, "ClusterSize", "GetClusterSize", "mClusterSet");
    return mClusterSize;
}

uint32_t SYSTEM_DRIVE_PACK_INFO::GetZoneSize() const
{
    checkSet(mZoneSet, "ZoneSize", "GetZoneSize", "mZoneSet");
    return mZoneSize;
}

uint32_t SYSTEM_DRIVE_PACK_INFO::GetRegionSize() const
{
    checkSet(mRegionSet, "RegionSize", "GetRegionSize", "mRegionSet");
    return mRegionSize;
}

void SYSTEM_DRIVE_PACK_INFO::SetMaxDefaultLBA(uint64_t lba)
{
    noteSetting(mMaxDefaultLBASet, "MaxDefaultLBA", lba);
    mMaxDefaultLBA = lba;
    mMaxDefaultLBASet = true;
}

void SYSTEM_DRIVE_PACK_INFO::SetClusterSizeBits(uint32_t bits)
{
    noteSetting(mClusterSet, "ClusterSizeBits", bits);
    mClusterSizeBits = bits;
    mClusterSize = bits < 32 ? uint32_t(1) << bits : 0;
    mSectorsPerCluster = mClusterSize / 512;
    mSectorsPerClusterShift = bits - 9;
    mClusterSet = true;
    if (mClusterSizeBits < 9)
        reportBinaryAssertion(kHeader, __LINE__, "SetClusterSizeBits", "mClusterSizeBits", mClusterSizeBits,
                              OVU_ASSERT_RELATION, ">=", "9", 9);
}

void SYSTEM_DRIVE_PACK_INFO::SetZoneSize(uint32_t bytes)
{
    noteSetting(mZoneSet, "ZoneSize", bytes);
    mZoneSize = bytes;
    mZoneSet = true;
}

void SYSTEM_DRIVE_PACK_INFO::SetRegionSize(uint32_t bytes)
{
    noteSetting(mRegionSet, "RegionSize", bytes);
    mRegionSize = bytes;
    mRegionSet = true;
}

void SYSTEM_DRIVE_PACK_INFO::UnsetMaxDefaultLBA()
{
    checkUnset(mMaxDefaultLBASet, "MaxDefaultLBA", "UnsetMaxDefaultLBA", "mMaxDefaultLBASet");
    mMaxDefaultLBA = 0;
    mMaxDefaultLBASet = false;
}

void SYSTEM_DRIVE_PACK_INFO::UnsetClusterSizeBits()
{
    checkUnset(mClusterSet, "ClusterSizeBits", "UnsetClusterSizeBits", "mClusterSet");
    mClusterSizeBits = 0;
    mClusterSize = 0;
    mSectorsPerCluster = 0;
    mSectorsPerClusterShift = 0;
    mClusterSet = false;
}

void SYSTEM_DRIVE_PACK_INFO::UnsetZoneSize()
{
    checkUnset(mZoneSet, "ZoneSize", "UnsetZoneSize", "mZoneSet");
    mZoneSize = 0;
    mZoneSet = false;
}

void SYSTEM_DRIVE_PACK_INFO::UnsetRegionSize()
{
    checkUnset(mRegionSet, "RegionSize", "UnsetRegionSize", "mRegionSet");
    mRegionSize = 0;
    mRegionSet = false;
}

void SYSTEM_DRIVE_PACK_INFO::Dump(std::ostream& out) const
{
    out << "\n";
    printSize(out, " ZoneSize : ", mZoneSet, mZoneSize);
    printSize(out, " RegionSize : ", mRegionSet, mRegionSize);
    printSize(out, " ClusterSize : ", mClusterSet, mClusterSize);
    out << " MAX_DEFAULT_LBA : ";
    if (!mMaxDefaultLBASet) {
        out << "NOT SET";
    } else {
        out << HexPrint(mMaxDefaultLBA, 3) << " (~" << ByteCountPrint(mMaxDefaultLBA * 512, true) << ")";
    }
    out << "\n\n";
}
