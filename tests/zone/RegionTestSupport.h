// A pack of two blank 4 GiB disks started in child processes on one root, as
// the pack tests do, for the region manager's allocation and I/O. With the
// default region size (87,360 sectors) and padding (8) each disk has 97
// regions; the first and the partial last one hold the disk pack manager's
// ranges, the load's zone table and zones 0 and 1 take theirs past the
// metadata cursor, regions 1 to 5 start free. A case may ask for disks of
// another size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataWindow.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "pack/PackRestartSupport.h"
#include "platform/OSWrappers.h"
#include "support/CachedRange.h"
#include "support/ChildCheck.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"

namespace regiontest {

// Room for the zone table and zones 0 and 1 beside what a test allocates (sparse images).
constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr uint32_t kSector = 512;
constexpr uint32_t kRegionSectors = 87360;
constexpr uint32_t kPadding = 8;
constexpr uint32_t kRegionBytes = kRegionSectors * kSector;
// Whole regions of a disk of the given size and the partial last one.
constexpr uint32_t regionsOf(uint64_t diskBytes)
{
    return uint32_t((diskBytes / kSector + kRegionSectors + kPadding - 1) / (kRegionSectors + kPadding));
}
constexpr uint32_t kRegions = regionsOf(kDiskBytes);
static_assert(kRegions == 97);
constexpr const char* kRootVariable = "OVU_REGION_TEST_ROOT";

using testsupport::childCheck;
using testsupport::childFail;
inline void check(bool ok, const std::string& why) { childCheck(ok, why); }

inline RegionManager* manager() { return RegionManager::GetInstance(); }

// holdRebuilds: the layout manager queues no rebuild (the load's included),
// for cases whose synthetic zones a rebuild would relay out.
inline void bootLoaded(bool clearDisk, bool holdRebuilds = false)
{
    packtest::bootOnRoot(std::getenv(kRootVariable), clearDisk, [holdRebuilds] {
        if (holdRebuilds)
            LayoutManager::GetInstance()->setRelayoutInProgress(true);
    });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
}

// Until the journal has written every metadata change to its place.
inline void settle()
{
    for (int i = 0; i < 6000; ++i) {
        if (J2Manager::GetInstance()->journalsClean())
            return;
        taskDelay(6);
    }
    childFail("the journal did not spill");
}

inline std::vector<uint16_t> loadedDisks()
{
    IOTracker t(IOTracker::READ_ONLY);
    std::vector<uint16_t> lds;
    DiskPackManager::GetInstance()->getAvailableDiskList(lds, t);
    return lds;
}

inline void fill(DataWindow& w, uint8_t value)
{
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = w.begin(data, len); it != w.end(); it.GetNext(data, len))
        std::memset(data, value, len);
}

// Every byte of the window holds value.
inline bool holds(DataWindow& w, uint8_t value)
{
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = w.begin(data, len); it != w.end(); it.GetNext(data, len))
        for (uint32_t i = 0; i < len; ++i)
            if (data[i] != value)
                return false;
    return true;
}

// Regions 1 to 5 of every disk are handed out, 6 and up stay free.
inline void allocateFive()
{
    for (uint16_t ld : loadedDisks()) {
        IOTracker t(IOTracker::RW);
        uint32_t regions[5] = {};
        check(manager()->AllocateRegions(ld, 5, regions, false, t) == StatusCode::Success && regions[4] == 5,
              "regions 1 to 5");
        check(t.commit() == StatusCode::Success, "committed");
    }
}

// ---- the region sector cache, and the regions past it ----
// Ranges are count sectors of a region from the given sector on, in the
// logical disk's set; writes fill every byte with value.

inline RegionMetaDataTracker& cache()
{
    RegionMetaDataTracker* c = SystemManager::GetInstance()->pRegionMetaDataTracker;
    check(c != nullptr, "start-up made the region sector cache");
    return *c;
}

inline uint64_t element(uint32_t region, uint32_t sector) { return RegionMetaDataTracker::ElementOf(region, sector); }

inline testsupport::CachedSector cached(uint16_t ld, uint32_t region, uint32_t sector)
{
    return testsupport::cachedSector(cache(), ld, element(region, sector));
}

inline StatusCode cacheWrite(IOTracker& iot, uint16_t ld, uint32_t region, uint32_t sector, uint32_t count,
                             uint8_t value)
{
    CacheTrackerObject* cto = nullptr;
    const StatusCode locked = cache().LockAndLookupRangeNoRead(ld, element(region, sector), count, cto, iot, 0);
    if (locked != StatusCode::Success)
        return locked;
    fill(cto->mWindow, value);
    const StatusCode rc = cache().WriteRange(*cto, iot);
    cache().UnlockRange(*cto);
    return rc;
}

inline bool cacheHolds(IOTracker& iot, uint16_t ld, uint32_t region, uint32_t sector, uint32_t count,
                       uint8_t value)
{
    CacheTrackerObject* cto = nullptr;
    const StatusCode rc = cache().LockAndLookupRange(ld, element(region, sector), count, cto, iot, 0);
    check(rc == StatusCode::Success, "read through the cache: " + rc.Dump());
    const bool same = holds(cto->mWindow, value);
    cache().UnlockRange(*cto);
    return same;
}
inline bool cacheHolds(uint16_t ld, uint32_t region, uint32_t sector, uint32_t count, uint8_t value)
{
    IOTracker t(IOTracker::READ_ONLY);
    return cacheHolds(t, ld, region, sector, count, value);
}

// Past the cache: straight to the region and back.
inline void regionWrite(uint16_t ld, uint32_t region, uint32_t sector, uint32_t count, uint8_t value)
{
    IOTracker t(IOTracker::RW);
    DataWindow w(1, count * kSector, 0, count * kSector);
    fill(w, value);
    check(manager()->WriteData(ld, region, sector * kSector, w, t) == StatusCode::Success, "region write");
}
inline bool regionHolds(uint16_t ld, uint32_t region, uint32_t sector, uint32_t count, uint8_t value)
{
    IOTracker t(IOTracker::READ_ONLY);
    DataWindow w(1, count * kSector, 0, count * kSector);
    check(manager()->ReadData(ld, region, sector * kSector, w, t) == StatusCode::Success, "region read");
    return holds(w, value);
}

// The allocation state of every region, one character each. A transaction
// that holds changes uncommitted asks under its own tracker.
inline std::string allocationMap(uint16_t ld, IOTracker& t)
{
    std::string map;
    for (uint32_t r = 0;; ++r) {
        bool allocated = false;
        if (manager()->IsAllocated(ld, r, allocated, t) != StatusCode::Success)
            return map;
        map += allocated ? '1' : '0';
    }
}
inline std::string allocationMap(uint16_t ld)
{
    IOTracker t(IOTracker::READ_ONLY);
    return allocationMap(ld, t);
}

inline uint32_t freeCount(uint16_t ld, IOTracker& t)
{
    uint32_t n = 0;
    check(manager()->GetFreeRegionCount(ld, n, t) == StatusCode::Success, "free count");
    return n;
}
inline uint32_t freeCount(uint16_t ld)
{
    IOTracker t(IOTracker::READ_ONLY);
    return freeCount(ld, t);
}

// count user-data regions of ld, committed.
inline std::vector<uint32_t> allocateCommitted(uint16_t ld, uint16_t count)
{
    IOTracker t(IOTracker::RW);
    std::vector<uint32_t> regions(count);
    check(manager()->AllocateRegions(ld, count, regions.data(), false, t) == StatusCode::Success,
          "allocated " + std::to_string(count) + " on " + std::to_string(ld));
    check(t.commit() == StatusCode::Success, "committed");
    return regions;
}

inline uint16_t slotOf(uint16_t ld)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint16_t slot = 0;
    check(DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) == StatusCode::Success, "a slot");
    return slot;
}

// Where the pack's record puts the two metadata copies of ld.
inline void metaDataLBAs(uint16_t ld, uint32_t& lba0, uint32_t& lba1)
{
    IOTracker t(IOTracker::READ_ONLY);
    check(DiskPackManager::GetInstance()->getRMLBA(ld, lba0, lba1, t) == StatusCode::Success, "metadata LBAs");
}

class RegionPackTest : public packtest::SharedRootTest
{
protected:
    // Disks of another size (sparse images) for the cases that need one.
    explicit RegionPackTest(uint64_t diskBytes = kDiskBytes)
        : SharedRootTest(kRootVariable, "rgn"), m_diskBytes(diskBytes)
    {
    }

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, m_diskBytes);
    }

    std::vector<uint8_t> readImage(unsigned slot, uint64_t lba, uint32_t bytes) const
    {
        std::vector<uint8_t> out(bytes);
        std::ifstream in(image(slot), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(lba * kSector));
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        return out;
    }

    void writeImage(unsigned slot, uint64_t lba, const std::vector<uint8_t>& bytes) const
    {
        std::fstream f(image(slot), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(lba * kSector));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.good()) << image(slot);
    }

    uint64_t m_diskBytes;
};

// Little-endian fields of a block read from an image.
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint16_t get16(const std::vector<uint8_t>& b, size_t at)
{
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// A note a child leaves for the next one on the shared root.
inline std::string note(const char* name) { return std::string(std::getenv(kRootVariable)) + "/" + name; }
inline void writeNote(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::trunc) << text;
}
inline std::string readNote(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace regiontest
