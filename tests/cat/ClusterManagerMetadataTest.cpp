// The cluster manager's zone-0 record on a loaded pack: its size and CIS on a
// new pack, the zone and space bitmaps, the cluster-bitmap accessor, and the
// refusal of a damaged CIS. Every start is a child process on one shared root.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "cat/ClusterManager.h"
#include "include/DrivePackInfo.h"
#include "pack/J2Manager.h"
#include "pack/PackRestartSupport.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "support/ChildCheck.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"

namespace {

constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr const char* kRootVariable = "OVU_CM_META_TEST_ROOT";

using testsupport::childCheck;

void boot(bool clearDisk)
{
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(kRootVariable), clearDisk);
    childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
}

ClusterManager& cm() { return *ClusterManager::GetInstance(); }

// One sector of zone 0 through the zone metadata cache.
std::vector<unsigned char> readSector(uint32_t byteOffset)
{
    std::vector<unsigned char> sector(512);
    IOTracker t(IOTracker::READ_ONLY);
    childCheck(SystemManager::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(sector.data(), 1, 0, byteOffset,
                                                                                     t) == StatusCode::Success,
               "zone 0 reads");
    t.commit();
    return sector;
}

void writeSector(uint32_t byteOffset, const std::vector<unsigned char>& sector)
{
    std::vector<unsigned char> copy = sector;
    IOTracker t(IOTracker::RW);
    childCheck(SystemManager::GetInstance()->pZoneMetaDataTracker->WriteThroughCache(copy.data(), 1, 0, byteOffset,
                                                                                      t) == StatusCode::Success,
               "zone 0 writes");
    t.commit();
}

uint32_t word(const std::vector<unsigned char>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void putWord(std::vector<unsigned char>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

class ClusterManagerMetadataTest : public packtest::SharedRootTest
{
protected:
    ClusterManagerMetadataTest() : SharedRootTest(kRootVariable, "cmmeta") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kDiskBytes);
    }
};

// Computed here from the zone size alone, byte by byte from the sector as it
// lies in zone 0, not through the manager's own structures.
TEST_F(ClusterManagerMetadataTest, ANewPackGetsTheWholeRecordAndACisWithOneSegment)
{
    EXPECT_EXIT(
        {
            boot(true);
            const Zone0InfoTable::Zone0Entry* e = Zone0InfoTable::GetInstance()->GetEntry(1);
            childCheck(std::memcmp(e->userSignature, "MretsulC", 8) == 0, "signature of entry 1");
            childCheck(e->version == 1, "version 1");
            const uint32_t clusters = SystemDrivePackInfo.GetZoneSize() / 4096;
            const uint32_t exact = (clusters + 7) / 8;
            const uint32_t cbs = (exact + 511) / 512 * 512;
            const uint64_t length = 32768ull + 16384 + 32000ull * cbs;
            childCheck(e->length == length, "record length " + std::to_string(e->length) + " vs " +
                                                std::to_string(length));
            if (SystemDrivePackInfo.GetZoneSize() == 315u << 20)
                childCheck(e->length == 327729152u, "327,729,152 bytes for 315 MiB zones");

            const uint32_t E = e->startOffset;
            const std::vector<unsigned char> cis = readSector(E);
            childCheck(std::memcmp(cis.data(), "MretsulC", 8) == 0, "CIS signature");
            childCheck(word(cis, 8) == 0, "reserved word");
            childCheck(word(cis, 12) == length, "cisSize");
            childCheck(word(cis, 16) == 1, "version");
            childCheck(word(cis, 20) == 32768, "zoneSpaceBitmapSize");
            childCheck(word(cis, 24) == cbs, "clusterBitmapSize");
            childCheck(word(cis, 28) == 1, "one segment");
            childCheck(word(cis, 32) == 0 && word(cis, 36) == E + 49152 && word(cis, 40) == 32000,
                       "segment {0, E + 49152, 32000}");
            for (size_t i = 44; i < 512; ++i)
                childCheck(cis[i] == 0, "the rest of the sector is zero");

            // The first zone was taken by the initial scan: its bit is set in
            // the zone bitmap on disk at E + 16384, and it is counted.
            const std::vector<unsigned char> zones = readSector(E + 16384);
            uint32_t owned = 0;
            for (unsigned char b : zones)
                owned += static_cast<uint32_t>(__builtin_popcount(b));
            childCheck(owned == 1, "one zone owned on disk, not " + std::to_string(owned));
            childCheck(cm().GetZonesInUse() == 1, "one zone in use");
            childCheck(cm().InitialScanDone(), "the initial scan ended");
            // The utilisation daemon turns every 30 s once the pool is known.
            childCheck(DiskUtilizationDaemon::GetInstance()->mSleepTime == 30, "daemon pace");
            childCheck(DiskUtilizationDaemon::GetInstance()->updateCount() >= 1, "capacity update");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Starting CM Bitmap Background Scan(.|\n)*Done CM Bitmap Background Scan");

    // The next start loads the record it finds.
    EXPECT_EXIT(
        {
            boot(false);
            childCheck(cm().GetZonesInUse() == 1, "the owned zone is loaded");
            childCheck(cm().GetMetaData().GetMaxZones() == 32000, "maximum zones from the CIS");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Done CM Bitmap Background Scan");
}

TEST_F(ClusterManagerMetadataTest, TheZoneAndSpaceBitsChangeOneSectorAndRefuseWhatTheyCannotHold)
{
    EXPECT_EXIT(
        {
            boot(true);
            ZoneSpaceBitmap& zsb = cm().GetZoneSpaceBitmap();
            bool state = true;
            // Past the bitmap: the last byte index is 16383.
            childCheck(zsb.GetZoneBitmapState(131072, state) == StatusCode::CM_InvalidZoneNumber, "zone 131072");
            childCheck(zsb.GetSpaceBitmapState(131071, state) == StatusCode::Success, "zone 131071 is held");

            // Setting the space bit to its own state writes nothing.
            const uint32_t E = cm().GetMetaData().GetMetaDataLocation();
            unsigned long zone = 0;
            for (unsigned long z = 2; z < 64 && zone == 0; ++z) {
                bool owned = false;
                zsb.GetZoneBitmapState(z, owned);
                if (owned)
                    zone = z;
            }
            childCheck(zone != 0, "an owned zone");
            bool space = false;
            zsb.GetSpaceBitmapState(zone, space);
            std::ostringstream before;
            before << zsb;
            {
                IOTracker t(IOTracker::RW);
                childCheck(zsb.SetSpaceBitmapState(zone, space, t) == StatusCode::Success, "same state succeeds");
                t.commit();
            }
            std::ostringstream after;
            after << zsb;
            childCheck(before.str() == after.str(), "nothing written, no counter changed");
            {
                IOTracker t(IOTracker::RW);
                childCheck(zsb.SetSpaceBitmapState(zone, !space, t) == StatusCode::Success, "flip");
                t.commit();
            }
            const std::vector<unsigned char> onDisk = readSector(E + 16384 + 16384);
            childCheck(((onDisk[zone / 8] >> (zone % 8)) & 1) == (!space ? 1 : 0), "the space sector was written");

            // A zone the table does not hold is the zone manager's refusal.
            {
                IOTracker t(IOTracker::RW);
                childCheck(zsb.SetZoneBitmapState(30000, true, t) != StatusCode::Success, "zone not in use");
                t.commit();
            }

            // With no bitmap held the getters answer, they do not read.
            cm().UnloadDiskPack();
            childCheck(zsb.GetLength() == 0, "released");
            childCheck(zsb.GetZoneBitmapState(0, state) == StatusCode::CM_InvalidZoneNumber, "no zone bitmap");
            childCheck(zsb.GetSpaceBitmapState(0, state) == StatusCode::CM_InvalidZoneNumber, "no space bitmap");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterManagerMetadataTest, TheBitmapLoaderLocksTheSectorsOfTheClustersAsked)
{
    EXPECT_EXIT(
        {
            boot(true);
            CMClusterBitmapManager& bm = cm().GetClusterBitmapManager();
            const unsigned long maxZones = cm().GetMetaData().GetMaxZones();
            IOTracker t(IOTracker::RW);
            {
                ClusterManager::BitmapSegmentLoader l;
                childCheck(l.Load(bm, maxZones, 0, 0, t) == StatusCode::InvalidZoneNumber, "zone = max zones");
                childCheck(!l.loaded(), "nothing locked");
            }
            {
                ClusterManager::BitmapSegmentLoader l;
                childCheck(l.Load(bm, 5, 4095, 4096, t) == StatusCode::Success, "two sectors");
                unsigned char* a = l.GetAddress(4095);
                unsigned char* b = l.GetAddress(4096);
                childCheck(a != nullptr && b != nullptr, "both addresses");
                *a = static_cast<unsigned char>(*a | 0x80);
                *b = static_cast<unsigned char>(*b | 0x01);
                childCheck(l.WriteBack(t) == StatusCode::Success, "written back");
            }
            t.commit();
            // Zone 5's bitmap lies at E + 49152 + 5 x size: bit 4095 is bit 7 of
            // byte 511 of its first sector, bit 4096 bit 0 of its second.
            const uint32_t base =
                cm().GetMetaData().GetMetaDataLocation() + 49152 + 5 * bm.GetClusterBitmapSize();
            childCheck((readSector(base)[511] & 0x80) != 0, "cluster 4095");
            childCheck((readSector(base + 512)[0] & 0x01) != 0, "cluster 4096");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Setting a zone's bit to the state it has is a programming error: the
// bitmap and the zone manager disagree about who owns the zone.
TEST_F(ClusterManagerMetadataTest, SettingAnOwnedZonesBitAgainStopsTheSystem)
{
    EXPECT_EXIT(
        {
            boot(true);
            ZoneSpaceBitmap& zsb = cm().GetZoneSpaceBitmap();
            for (unsigned long z = 2; z < 64; ++z) {
                bool owned = false;
                zsb.GetZoneBitmapState(z, owned);
                if (owned) {
                    IOTracker t(IOTracker::RW);
                    zsb.SetZoneBitmapState(z, true, t);
                    std::_Exit(3);
                }
            }
            std::_Exit(4);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "already in target state(.|\n)*Assertion failed");
}

// The CIS has no CRC: a torn creation or a damaged segment table fails the
// load instead of placing the bitmaps by it.
TEST_F(ClusterManagerMetadataTest, ADamagedCisFailsTheLoadWithBadMetadata)
{
    struct Case
    {
        const char* what;
        uint32_t count;
        uint32_t secondBitmapCount;  // 0: leave segment 1 alone
    };
    const Case cases[] = {
        {"no segment", 0, 0},
        {"eleven segments", 11, 0},
        {"unequal bitmap counts", 2, 31999},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                boot(true);
                const uint32_t E = cm().GetMetaData().GetMetaDataLocation();
                std::vector<unsigned char> cis = readSector(E);
                putWord(cis, 28, c.count);
                if (c.secondBitmapCount != 0) {
                    putWord(cis, 44, 0);
                    putWord(cis, 48, E + 49152);
                    putWord(cis, 52, c.secondBitmapCount);
                }
                writeSector(E, cis);
                cm().UnloadDiskPack();
                cm().GetMetaData().Forget();
                const StatusCode rc = cm().LoadDiskPack();
                childCheck(rc == StatusCode::BadMetadata, std::string(c.what) + ": " + rc.Dump());
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
}

// The CIS is read once per pack: a pack whose record is not the one held
// (here: its entry gone, as on cleared disks) gets its own, not the last one's.
TEST_F(ClusterManagerMetadataTest, ALaterPackIsNotPlacedByTheLastPacksCis)
{
    EXPECT_EXIT(
        {
            boot(true);
            cm().UnloadDiskPack();
            {
                IOTracker t(IOTracker::RW);
                childCheck(Zone0InfoTable::GetInstance()->EraseEntry(1, t) == StatusCode::Success, "entry erased");
                t.commit();
            }
            childCheck(cm().LoadDiskPack() == StatusCode::Success, "reload");
            const Zone0InfoTable::Zone0Entry* e = Zone0InfoTable::GetInstance()->GetEntry(1);
            childCheck(std::memcmp(e->userSignature, "MretsulC", 8) == 0, "the record was made again");
            childCheck(cm().GetMetaData().GetMetaDataLocation() == e->startOffset, "placed by the new entry");
            const std::vector<unsigned char> cis = readSector(e->startOffset);
            childCheck(word(cis, 28) == 1 && word(cis, 36) == e->startOffset + 49152, "its own segment");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The unload stops tClusterM between zones: no lock of the manager stays
// held, and the next load starts a new thread.
TEST_F(ClusterManagerMetadataTest, AnUnloadDuringAScanLeavesNoLockHeld)
{
    EXPECT_EXIT(
        {
            boot(true);
            for (int i = 0; i < 10; ++i) {
                cm().InitiateBackgroundScan(false, true);
                childCheck(cm().UnloadDiskPack() == StatusCode::Success, "unload");
                childCheck(cm().GetParserJob() == nullptr, "the thread ended");
                for (ExtendingLockObject* lock : {&cm().GetBucketLock(), &cm().GetZoneSpaceBitmapLock()}) {
                    childCheck(!lock->isExclusive() && lock->getSharedCount() == 0 && !lock->isExtended(),
                               std::string(lock->GetName()) + " is free");
                }
                childCheck(cm().LoadDiskPack() == StatusCode::Success, "reload");
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same damage found by a start: the pack does not load, and the cluster
// manager keeps neither its thread nor the pack's cluster size.
TEST_F(ClusterManagerMetadataTest, AStartOnADamagedCisLeavesNoClusterManagerBehind)
{
    EXPECT_EXIT(
        {
            boot(true);
            const uint32_t E = cm().GetMetaData().GetMetaDataLocation();
            std::vector<unsigned char> cis = readSector(E);
            putWord(cis, 28, 0);
            writeSector(E, cis);
            for (int i = 0; i < 6000 && !J2Manager::GetInstance()->journalsClean(); ++i)
                taskDelay(6);
            childCheck(J2Manager::GetInstance()->journalsClean(), "the journal spilled");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            packtest::withMap = true;
            packtest::bootOnRoot(std::getenv(kRootVariable), false);
            childCheck(!SystemManager::GetInstance()->packLoaded.load(), "the pack did not load");
            childCheck(cm().GetParserJob() == nullptr, "no cluster manager thread");
            childCheck(!SystemDrivePackInfo.mClusterSet, "the cluster size is unset");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
