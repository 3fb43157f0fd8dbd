// The region manager on real disk images: a joining disk's metadata as it
// lands on the disk, the choice between the two copies and the repair of the
// worse one, the checks a load makes, and what the layout keeps clear.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "disk/DiskManagerTestSupport.h"
#include "include/DrivePackInfo.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "platform/CRC.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Container = DIS::LogicalDiskContainer;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t kDefaultRS = 87360;  // sectors
constexpr uint32_t kPadding = 8;
constexpr uint64_t kSpan = kDefaultRS + kPadding;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The CRC of a record with its 4-byte CRC field at `at` taken as zero.
uint32_t crcWithout(Bytes b, size_t at)
{
    std::memset(b.data() + at, 0, 4);
    return GetCRC(b.data(), uint32_t(b.size()));
}

bool bit(const Bytes& bitmap, uint32_t r) { return (bitmap[12 + r / 8] >> (r % 8) & 1) != 0; }

class RegionManagerTest : public dmtest::DiskManagerFixture
{
protected:
    void SetUp() override
    {
        DiskManagerFixture::SetUp();
        InitCRC();
        // Metadata writes reach the disks at once, without the journal.
        SystemManager* sm = SystemManager::GetInstance();
        savedCache_ = sm->pDiskLBAMetaDataTracker;
        cache_ = std::make_unique<dmtest::DirectCache>();
        sm->pDiskLBAMetaDataTracker = cache_.get();
        rm->UnloadDiskPack();
        rm->Initialize();
        J2Manager::GetInstance()->setPackLoaded(true);
        savedMode_ = rm->readWriteMode();
        rm->setReadWriteMode(true);
        resetPack();
    }

    void TearDown() override
    {
        rm->UnloadDiskPack();
        rm->setReadWriteMode(savedMode_);
        J2Manager::GetInstance()->setPackLoaded(false);
        resetPack();
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker = savedCache_;
        cache_.reset();
        DiskManagerFixture::TearDown();
    }

    void resetPack()
    {
        {
            ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
            dpm->diskInfo.reset();
        }
        dpm->diskPackLoaded = false;
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker->Flush(true);
    }

    // Disks of these sizes in slots 0, 1, ... as logical disks of the same numbers.
    void disks(std::initializer_list<uint64_t> bytes)
    {
        const std::vector<uint64_t> sizes(bytes);
        if (sizes.size() == 1)
            load({{0, sizes[0]}});
        else
            load({{0, sizes[0]}, {1, sizes[1]}});
        ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
        for (uint16_t ld = 0; ld < sizes.size(); ++ld) {
            auto* c = new Container;
            c->slot = ld;
            c->setRanges(dm->GetDriveCapacity(ld));
            c->setLdNum(ld);
            dpm->diskInfo.logicalDisk[ld] = c;
            dpm->diskInfo.globalDis.logicalDisks |= 1u << ld;
        }
    }

    Container* container(uint16_t ld) { return dpm->diskInfo.logicalDisk[ld]; }

    // CreateDisk, its LBAs recorded as the pack does, then LoadDisk.
    StatusCode create(uint16_t ld, uint32_t regionBytes = 0, bool load = true)
    {
        uint32_t l0 = 0, l1 = 0;
        bool fastResync = false;
        const StatusCode sc = rm->CreateDisk(ld, l0, l1, regionBytes, fastResync);
        if (sc != StatusCode::Success)
            return sc;
        container(ld)->localDis.rmLba[0] = l0;
        container(ld)->localDis.rmLba[1] = l1;
        return load ? rm->LoadDisk(ld) : StatusCode::Success;
    }

    uint32_t lba(uint16_t ld, unsigned copy) { return container(ld)->localDis.rmLba[copy]; }

    static Bytes read(uint16_t slot, uint64_t at, uint32_t sectors) { return onDisk(slot, at, sectors); }
    void write(uint16_t slot, uint64_t at, const Bytes& b)
    {
        writeImage(slot, at, b);
        // What the sector cache holds is no longer what the disk holds.
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker->Flush(true);
    }

    // Reads the disk's metadata again from its two copies.
    StatusCode reload(uint16_t ld)
    {
        rm->RemoveDisk(ld);
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker->Flush(true);
        return rm->LoadDisk(ld);
    }

    // One copy as stored: every field the format fixes, both CRCs valid.
    void expectCopy(uint16_t slot, uint32_t at, uint32_t rs, uint32_t padding, uint32_t regions,
                    uint32_t generation)
    {
        const Bytes h = read(slot, at, 1);
        EXPECT_EQ(be32(&h[0]), 0x524D4D44u);  // "RMMD"
        EXPECT_EQ(be32(&h[4]), 8u);
        EXPECT_EQ(be32(&h[8]), 12u);
        EXPECT_EQ(be32(&h[12]), rs);
        EXPECT_EQ(be32(&h[20]), generation);
        const uint32_t bitmapBytes = be32(&h[28]);
        EXPECT_EQ(bitmapBytes, ((regions + 7) / 8 + 12 + 511) / 512 * 512);
        EXPECT_EQ(be32(&h[112]), crcWithout(h, 112));
        EXPECT_NE(be32(&h[112]), 0u);
        EXPECT_EQ(le32(&h[120]), padding);
        for (size_t i = 32; i < 112; ++i)
            EXPECT_EQ(h[i], 0) << "metadata table byte " << i;
        const Bytes b = read(slot, at + 1, bitmapBytes / 512);
        EXPECT_EQ(be32(&b[0]), 0x5241424Du);  // "RABM"
        EXPECT_EQ(be32(&b[4]), regions);
        EXPECT_EQ(be32(&b[8]), crcWithout(b, 8));
        EXPECT_TRUE(bit(b, 0)) << "region 0 is never free";
        for (uint32_t r = regions; r < (bitmapBytes - 12) * 8; ++r)
            ASSERT_FALSE(bit(b, r)) << "bit beyond the regions: " << r;
    }

    RegionManager* rm = RegionManager::GetInstance();
    DiskPackManager* dpm = DiskPackManager::GetInstance();

private:
    bool savedMode_ = false;
    std::unique_ptr<dmtest::DirectCache> cache_;
    DiskLBAMetaDataTracker* savedCache_ = nullptr;
};

TEST(RegionGeometry, BitmapSizesAreWholeSectorsHoldingTheHeadAndTheBits)
{
    EXPECT_EQ(rm::bitmapBytes(4000), 512u);
    EXPECT_EQ(rm::bitmapBytes(4001), 1024u);
    EXPECT_EQ(rm::bitmapBytes(0xFFFFFFFFu), 536871424u);  // all of 2^32 - 1 bits, no wrap
    EXPECT_EQ(rm::bitmapSector(3999), 0u);  // bit byte 511
    EXPECT_EQ(rm::bitmapSector(4000), 1u);
}

// 256 MiB: six whole regions and a partial seventh; the disk pack manager's
// areas lie in regions 0, 2 and 5 to 6.
TEST_F(RegionManagerTest, AJoiningDiskGetsBothCopiesWhereItsRecordSays)
{
    disks({256 * MiB});
    {
        auto* c = container(0);
        ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
        // The pack's own path: the record keeps what the region manager chose.
        dpm->diskInfo.logicalDisk[0] = nullptr;
        dpm->diskInfo.globalDis.logicalDisks = 0;
        ASSERT_EQ(dpm->diskInfo.addLogicalDisk(c), StatusCode::Success);
    }
    ASSERT_EQ(rm->LoadDisk(0), StatusCode::Success);
    // Past DIS range 0 in region 0; at the start of region 2, which holds range 1.
    EXPECT_EQ(lba(0, 0), 128u + 1024u);
    EXPECT_EQ(lba(0, 1), 2 * kSpan);
    for (unsigned copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(copy);
        expectCopy(0, lba(0, copy), kDefaultRS, kPadding, 7, 1);
    }
    const Bytes h = read(0, lba(0, 0), 1);
    EXPECT_EQ(be32(&h[116]), 4u) << "unavailable: the partial region and regions 0, 2, 5";
    const uint32_t base = be32(&h[132]);
    EXPECT_GE(base, 1u);  // three free regions: a third of them, and less than two thirds
    EXPECT_LT(base, 2u);
    const Bytes b = read(0, lba(0, 0) + 1, 1);
    for (uint32_t r = 0; r < 7; ++r)
        EXPECT_EQ(bit(b, r), r != 1 && r != 3 && r != 4) << "region " << r;

    ExtendingLockObject::SharedLockInstance hold(&rm->ldMapLock());
    LogicalDiskMap* map = rm->FindLogicalDisk(0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->getRegionCount(), 7u);
    EXPECT_EQ(map->metaData->freeCount, 3u);
    EXPECT_EQ(map->metaData->firstFreeRegion, 1u);
    EXPECT_EQ(RegionManager::calcOnDiskLBA(map, 5, 4096), 5 * kSpan + 8);
}

// On a small disk every reserved area shares region 0 with both copies:
// neither DIS range 0 nor range 1 is written over, and no free region is
// left for metadata to start from.
TEST_F(RegionManagerTest, ASmallDiskKeepsItsRecords)
{
    disks({64 * MiB});
    const uint64_t middle = container(0)->rangeStart(1);
    Bytes pattern(512, 0xA5);
    for (uint64_t at : {uint64_t(0), middle})
        write(0, at, pattern);

    ASSERT_EQ(create(0), StatusCode::Success);
    for (uint64_t at : {uint64_t(0), middle})
        EXPECT_EQ(read(0, at, 1), pattern) << "sector " << at;
    for (unsigned copy = 0; copy < 2; ++copy) {
        const uint64_t at = lba(0, copy);
        EXPECT_GE(at, 128u);
        EXPECT_LT(at, kDefaultRS);
        expectCopy(0, uint32_t(at), kDefaultRS, kPadding, 2, 1);
    }
    EXPECT_NE(lba(0, 0), lba(0, 1));
    const Bytes h = read(0, lba(0, 0), 1);
    EXPECT_EQ(be32(&h[132]), 0u) << "no free region to start metadata from";
}

// Only region sizes whose column share is a whole number of every type's
// stripe lines make a pack: others would leave dual-parity zones short.
TEST_F(RegionManagerTest, ARegionSizeThatIsNoMultipleOf480SectorsIsRefused)
{
    const struct
    {
        uint32_t sectors;
        StatusCode expected;
    } cases[] = {
        {1000, StatusCode::RM_IncompatibleRegionSize},
        {2048, StatusCode::RM_IncompatibleRegionSize},
        {960, StatusCode::Success},
        {26880, StatusCode::Success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        TearDown();
        SetUp();
        disks({64 * MiB});
        EXPECT_EQ(create(0, c.sectors * 512), c.expected);
    }
    static_assert(rm::regionSizeUsable(rm::DefaultRegionBytes));
}

// What happens to a spoiled copy: the other one is kept and written over it.
TEST_F(RegionManagerTest, ASpoiledCopyIsRepairedFromTheOther)
{
    struct Case
    {
        const char* what;
        unsigned copy;    // the one spoiled
        unsigned sector;  // 0 the header, 1 the bitmap
        size_t at;        // byte changed
        bool fixCrc;      // the change carries a valid CRC
        uint32_t generationAfter;
    };
    const Case cases[] = {
        {"copy 0 signature", 0, 0, 0, false, 2},
        {"copy 1 header CRC", 1, 0, 200, false, 2},
        {"copy 0 bitmap CRC", 0, 1, 40, false, 2},
        {"copy 1 an older generation", 1, 0, 23, true, 2},
        {"copy 1 version 2", 1, 0, 7, true, 2},
    };
    disks({256 * MiB});
    ASSERT_EQ(create(0), StatusCode::Success);
    uint32_t generation = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t at = lba(0, c.copy) + c.sector;
        Bytes s = read(0, at, 1);
        if (c.at == 23)
            putBe32(&s[20], generation - 1);
        else if (c.at == 7)
            s[7] = 2;
        else
            s[c.at] ^= 0xFF;
        if (c.fixCrc)
            putBe32(&s[112], crcWithout(s, 112));
        write(0, at, s);
        ASSERT_EQ(reload(0), StatusCode::Success);
        ++generation;
        for (unsigned copy = 0; copy < 2; ++copy)
            expectCopy(0, lba(0, copy), kDefaultRS, kPadding, 7, generation);
        EXPECT_EQ(read(0, lba(0, 0), 2), read(0, lba(0, 1), 2));
    }
}

TEST_F(RegionManagerTest, BothCopiesBadRefuseTheDisk)
{
    disks({256 * MiB, 256 * MiB});
    ASSERT_EQ(create(0), StatusCode::Success);
    ASSERT_EQ(create(1), StatusCode::Success);
    Bytes s = read(1, lba(1, 0), 1);
    s[0] ^= 1;
    write(1, lba(1, 0), s);
    Bytes b = read(1, lba(1, 1) + 1, 1);
    b[100] ^= 1;
    write(1, lba(1, 1) + 1, b);
    EXPECT_EQ(reload(1), StatusCode::RM_MetaDataBad);
    uint32_t padding = 99;
    EXPECT_EQ(rm->CheckRMMetaData(1, padding), StatusCode::RM_MetaDataBad);
    EXPECT_EQ(rm->CheckRMMetaData(0, padding), StatusCode::Success);
    EXPECT_EQ(padding, kPadding);
    ExtendingLockObject::SharedLockInstance hold(&rm->ldMapLock());
    EXPECT_EQ(rm->FindLogicalDisk(1), nullptr);
    EXPECT_NE(rm->FindLogicalDisk(0), nullptr) << "the other disk stays loaded";
}

TEST_F(RegionManagerTest, ASpeculativeLoadRepairsNothing)
{
    disks({256 * MiB});
    ASSERT_EQ(create(0), StatusCode::Success);
    Bytes s = read(0, lba(0, 1), 1);
    s[0] ^= 1;
    write(0, lba(0, 1), s);
    rm->setReadWriteMode(false);
    EXPECT_EQ(reload(0), StatusCode::Success);
    EXPECT_EQ(read(0, lba(0, 1), 1), s);
}

// A region so large that a zone entry's 72 slots overflow 32-bit offsets is
// refused at load, whatever else the metadata says.
TEST_F(RegionManagerTest, ARegionTooLargeForZoneOffsetsIsBadMetadata)
{
    struct Case
    {
        uint32_t rs;  // sectors
        StatusCode load;
    };
    const Case cases[] = {
        {116160, StatusCode::Success},        // the largest multiple of 480 sectors below 4 GiB for 72 regions
        {116640, StatusCode::RM_MetaDataBad},  // the next one, above
        {116000, StatusCode::RM_MetaDataBad},  // below, but no multiple of 480 sectors
    };
    disks({64 * MiB});
    ASSERT_EQ(create(0), StatusCode::Success);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rs);
        for (unsigned copy = 0; copy < 2; ++copy) {
            Bytes s = read(0, lba(0, copy), 1);
            putBe32(&s[12], c.rs);
            putBe32(&s[112], crcWithout(s, 112));
            write(0, lba(0, copy), s);
        }
        EXPECT_EQ(reload(0), c.load);
    }
}

// The speculative pack load maps every disk and settles the pack's values;
// one unreadable disk leaves nothing mapped.
TEST_F(RegionManagerTest, APackLoadMapsAllDisksOrNone)
{
    disks({256 * MiB, 256 * MiB});
    ASSERT_EQ(create(0, 0, false), StatusCode::Success);
    ASSERT_EQ(create(1, 0, false), StatusCode::Success);
    rm->setReadWriteMode(false);
    ASSERT_EQ(rm->LoadDiskPackReadOnly(), StatusCode::Success);
    EXPECT_EQ(rm->logicalDiskCount(), 2u);
    EXPECT_EQ(SystemDrivePackInfo.GetRegionSize(), kDefaultRS * 512);
    EXPECT_TRUE(rm->recoverySpace());
    EXPECT_EQ(rm->newDiskPadding(), kPadding);
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    EXPECT_EQ(rm->logicalDiskCount(), 0u);
    EXPECT_FALSE(SystemDrivePackInfo.mRegionSet);

    for (unsigned copy = 0; copy < 2; ++copy) {
        Bytes h = read(1, lba(1, copy), 1);
        h[0] ^= 1;
        write(1, lba(1, copy), h);
    }
    EXPECT_EQ(rm->LoadDiskPack(), StatusCode::RM_MetaDataBad);
    EXPECT_EQ(rm->logicalDiskCount(), 0u);
    ExtendingLockObject::SharedLockInstance hold(&rm->ldMapLock());
    EXPECT_EQ(rm->FindLogicalDisk(0), nullptr);
}

TEST_F(RegionManagerTest, CreationNeedsAWritableJournalAndANewDisk)
{
    disks({64 * MiB});
    J2Manager::GetInstance()->setPackLoaded(false);
    EXPECT_EQ(create(0), StatusCode::RM_J2NOtWritable);
    J2Manager::GetInstance()->setPackLoaded(true);
    ASSERT_EQ(create(0), StatusCode::Success);
    EXPECT_EQ(create(0, 0, false), StatusCode::RM_DiskExists);
    EXPECT_EQ(rm->LoadDisk(0), StatusCode::RM_DiskExists);
    EXPECT_EQ(rm->RemoveDisk(0), StatusCode::Success);
    EXPECT_EQ(rm->RemoveDisk(0), StatusCode::DiskNotPresent);
    EXPECT_EQ(rm->RemoveDisk(24), StatusCode::DiskNotPresent);
}

}  // namespace
