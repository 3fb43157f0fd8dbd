#include "util/ManagerBase.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <type_traits>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

namespace {

class PlainManager : public ManagerBase
{
public:
    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    ptrdiff_t tableOffset() const
    {
        return reinterpret_cast<const char*>(&mErrorInjection) -
               reinterpret_cast<const char*>(static_cast<const ManagerBase*>(this));
    }
    uint32_t clusterSize() const { return mClusterSize; }
    uint32_t regionSize() const { return mRegionSize; }
    uint32_t zoneSize() const { return mZoneSize; }
    uint32_t regionsPerZone() const { return mRegionsPerZone; }
    uint32_t sectorSize() const { return mSectorSize; }
};

// The slot of a virtual member function in its class's table, from the
// representation of a pointer to it in the Itanium C++ ABI (the ARM variant
// keeps the virtual flag in the adjustment instead of the pointer).
template <class F>
long slotOf(F f)
{
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    static_assert(sizeof(F) == sizeof(Rep));
    std::memcpy(&rep, &f, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
    if ((rep.adj & 1) == 0)
        return -1;
    return static_cast<long>(rep.ptr / sizeof(void*));
#else
    if ((rep.ptr & 1) == 0)
        return -1;
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
#endif
}

TEST(ManagerBase, VirtualOperationsKeepTheirSlots)
{
    // Slots 0 and 1 are the two destructors, declared first.
    EXPECT_EQ(slotOf(&ManagerBase::Initialize), 2);
    EXPECT_EQ(slotOf(&ManagerBase::LoadDiskPack), 3);
    EXPECT_EQ(slotOf(&ManagerBase::UnloadDiskPack), 4);
    EXPECT_EQ(slotOf(&ManagerBase::ReadConfigData), 5);
    EXPECT_EQ(slotOf(&ManagerBase::CopyDrivePackData), 6);
    EXPECT_EQ(slotOf(&ManagerBase::internalConsistencyCheck), 7);
    EXPECT_EQ(slotOf(&ManagerBase::externalConsistencyCheck), 8);
    EXPECT_TRUE(std::has_virtual_destructor_v<ManagerBase>);
    EXPECT_TRUE(std::is_abstract_v<ManagerBase>);
}

TEST(ManagerBase, TheTableIsTheFirstDataMember)
{
    PlainManager m;
    EXPECT_EQ(m.tableOffset(), static_cast<ptrdiff_t>(sizeof(void*)));
}

TEST(ManagerBase, ManagersTheConsoleReachesDeriveFromIt)
{
    EXPECT_TRUE((std::is_base_of_v<ManagerBase, DiskManager>));
    EXPECT_TRUE((std::is_base_of_v<ManagerBase, DiskPackManager>));
    EXPECT_TRUE((std::is_base_of_v<ManagerBase, RegionManager>));
    EXPECT_TRUE((std::is_base_of_v<ManagerBase, ZoneManager>));
    EXPECT_TRUE((std::is_base_of_v<ManagerBase, ClusterManager>));
    EXPECT_TRUE((std::is_base_of_v<ManagerBase, CATManager>));
    EXPECT_TRUE((std::is_base_of_v<ManagerBase, CATLookupTable>));
}

TEST(ManagerBase, DefaultOperations)
{
    PlainManager m;
    ManagerBase& base = m;

    std::ostringstream out;
    EXPECT_EQ(base.internalConsistencyCheck(out), StatusCode::Success);
    EXPECT_EQ(base.externalConsistencyCheck(out), StatusCode::Success);
    EXPECT_EQ(out.str(),
              "intConsistency: Not implemented in this module\n"
              "extConsistency: Not implemented in this module\n");

    unsigned long length = 77;
    unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(base.ReadConfigData(length, data), StatusCode::Success);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[3], 4);

    EXPECT_EQ(m.getErrorInjection().apiPointCount(), 0u);
    EXPECT_EQ(m.getErrorInjection().ioPointCount(), 0u);
}

class ManagerBaseGeometry : public ::testing::Test
{
protected:
    void SetUp() override { m_saved = SystemDrivePackInfo; }
    void TearDown() override { SystemDrivePackInfo = m_saved; }

private:
    SYSTEM_DRIVE_PACK_INFO m_saved;
};

TEST_F(ManagerBaseGeometry, CopyDrivePackDataTakesTheFieldsAsTheyAre)
{
    PlainManager m;
    EXPECT_EQ(m.zoneSize(), 0u) << "nothing copied before the first call";
    EXPECT_EQ(m.sectorSize(), 0u);

    SystemDrivePackInfo.mClusterSize = 4096;
    SystemDrivePackInfo.mZoneSize = 1024;
    SystemDrivePackInfo.mRegionSize = 256;
    // The set flags are not looked at.
    SystemDrivePackInfo.mClusterSet = false;
    SystemDrivePackInfo.mZoneSet = false;
    SystemDrivePackInfo.mRegionSet = false;
    ASSERT_EQ(static_cast<ManagerBase&>(m).CopyDrivePackData(), StatusCode::Success);
    EXPECT_EQ(m.clusterSize(), 4096u);
    EXPECT_EQ(m.zoneSize(), 1024u);
    EXPECT_EQ(m.regionSize(), 256u);
    EXPECT_EQ(m.regionsPerZone(), 4u);
    EXPECT_EQ(m.sectorSize(), 512u);

    SystemDrivePackInfo.mZoneSize = 1000;  // integer division
    ASSERT_EQ(m.CopyDrivePackData(), StatusCode::Success);
    EXPECT_EQ(m.regionsPerZone(), 3u);
}

TEST_F(ManagerBaseGeometry, NoRegionSizeGivesNoRegionsPerZone)
{
    PlainManager m;
    SystemDrivePackInfo.mZoneSize = 1024;
    SystemDrivePackInfo.mRegionSize = 0;
    EXPECT_EQ(m.CopyDrivePackData(), StatusCode::Success);
    EXPECT_EQ(m.regionsPerZone(), 0u);
    EXPECT_EQ(m.zoneSize(), 1024u);
}

} // namespace
