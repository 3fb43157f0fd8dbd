// Who owns a failing region, and what this manager does when a disk error
// lands in its own metadata: rewrite it in place after a flush time-out,
// otherwise move the failing copy further into its region, and give the
// logical disk up once the region has no place left.

#include "zone/RegionManager.h"

#include <iomanip>
#include <sstream>
#include <vector>

#include "pack/DiskPackManager.h"
#include "util/IOTracker.h"

namespace {

// Each move goes at least this far into the region.
constexpr uint64_t RelocationStep = 1024;

// A run of sectors [start, end).
struct Span
{
    uint64_t start;
    uint64_t end;
    bool overlaps(uint64_t s, uint64_t e) const { return s < end && start < e; }
};

// Header and bitmap sectors of one metadata copy.
uint64_t areaSectors(const LogicalDiskMap* map)
{
    return uint64_t(uint32_t(map->metaData->header.bitmapSize)) / rm::SectorBytes + 1;
}

// The bitmap sectors to rewrite, as WriteRMMD counts them; it writes no
// more than the bitmap has.
uint16_t bitmapCount(uint64_t sectors) { return sectors > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(sectors); }

}  // namespace

StatusCode RegionManager::getRegionOwner(uint16_t ld, uint32_t region, uint8_t& owner)
{
    rmTraceAllError << "RM::getRegionOnwer: LD = " << ld << " region = " << region << std::endl;
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock);
    owner = 0;
    LogicalDiskMap* map = FindLogicalDisk(ld);
    if (!map) {
        rmTraceAllError << "RM::getRegionOwner: LD=" << ld << " is not present" << std::endl;
        return StatusCode::DiskNotPresent;
    }

    // A zone table copy goes to the zone manager whatever else shares its region.
    for (uint16_t copy = 0; copy < 3; ++copy) {
        IOTracker ro(IOTracker::READ_ONLY);
        uint16_t zl = 0;
        uint32_t zr = 0;
        if (mDiskPackManager->getZMInfo(copy, zl, zr, ro) == StatusCode::Success && zl == ld && zr != 0 &&
            zr == region) {
            owner = 1;
            return StatusCode::Success;
        }
    }

    const RegionMetaData& md = *map->metaData;
    const uint32_t bytes = md.regionSectors() * rm::SectorBytes;
    auto regionOf = [&](uint64_t lba, uint32_t& r) {
        uint32_t off = 0;
        return MapLBAToRegion(bytes, md.padding(), md.capacity, lba, r, off) == StatusCode::Success;
    };

    const uint32_t n = mDiskPackManager->getDPMMetaDataCount(ld);
    if (n == 0) {
        rmTraceAllError << "<<<< RM::getRegionOwner: " << ld << "Bad disk. DPM seems to have no metadata for it!"
                        << std::endl;
        return StatusCode::RM_NoDPMMetaData;
    }
    if (n < 2 || n > 10) {
        rmTraceAllError << "<<<< RM::getRegionOwner: " << ld << "Bad disk. DPM seems to have bad metadata count!"
                        << std::endl;
        return StatusCode::RM_NoDPMMetaData;
    }
    IOTracker ro(IOTracker::READ_ONLY);
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t lba = 0;
        uint32_t count = 0;
        if (mDiskPackManager->getDPMMetaDataLBA(ld, i, lba, count, ro) != StatusCode::Success) {
            rmTraceAllError << "<<<< RM::getRegionOwner: " << ld
                            << "Bad disk. DPM seems to be confused about its metadata for the disk!" << std::endl;
            return StatusCode::BadMetadata;
        }
        // An area that runs into the next region owns both.
        uint32_t first = 0;
        uint32_t last = 0;
        if (!regionOf(lba, first) || !regionOf(uint64_t(lba) + (count ? count : 1) - 1, last)) {
            rmTraceAllError << "<<<< RM::getRegionOwner: " << ld
                            << "Bad disk. RM seems to be confused about its metadata for the disk when checking "
                               "DPM's metadata locations!"
                            << std::endl;
            return StatusCode::RM_MetaDataBad;
        }
        if (region >= first && region <= last) {
            owner |= 4;
            break;
        }
    }

    uint32_t r = 0;
    if (!regionOf(map->mdLBA0, r)) {
        rmTraceAllError << "<<<< RM::getRegionOwner: " << ld
                        << "Bad disk. RM seems to be confused about its metadata for first RM area on the disk!"
                        << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    rmTraceAllError << "<<<< RM::getRegionOwner: " << ld << " region = " << r << std::endl;
    if (r == region) {
        owner |= 2;
        return StatusCode::Success;
    }
    if (!regionOf(map->mdLBA1, r)) {
        rmTraceAllError << "<<<< RM::getRegionOwner: " << ld
                        << "Bad disk. RM seems to be confused about its metadata for the second RM area on the disk!"
                        << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    if (r == region) {
        owner |= 2;
    } else {
        // Zone data or a free region: whether a zone uses it is the zone manager's to say.
        if (owner == 0)
            owner = 1;
        rmTraceAllError << "<<<< RM::getRegionOwner: " << ld << " owner = " << std::hex << uint32_t(owner)
                        << std::dec << std::endl;
    }
    return StatusCode::Success;
}

void RegionManager::outOfBandError(uint16_t ld, uint32_t, uint64_t lba, ErrorPolicy::errorType, StatusCode status)
{
    // No allocation, release or region I/O of any disk runs while the metadata moves.
    ExtendingLockObject::ExclusiveLockInstance hold(&RMldMapLock);
    if (!mReadWriteMode.load()) {
        rmTraceAllError << "RM::outOfBandError: we are not in ReadWriteMode, ignoring!" << std::endl;
        return;
    }
    LogicalDiskMap* map = FindLogicalDisk(ld);
    if (!map) {
        rmTraceAllError << "RM::outOfBandError: LD=" << ld << " is not present, perhaps it went AWOL" << std::endl;
        return;
    }
    const uint64_t length = areaSectors(map);
    auto inArea = [&](uint32_t start) { return lba < (uint64_t(1) << 32) && lba >= start && lba < start + length; };
    uint32_t copy = 0;
    if (inArea(map->mdLBA0)) {
        copy = 0;
    } else if (inArea(map->mdLBA1)) {
        copy = 1;
    } else {
        rmTraceAllError << "RM::outOfBandError: LD=" << ld << ". Out of band error handler called for LBA"
                        << "0x" << std::hex << std::setw(16) << std::setfill('0') << lba << std::dec
                        << std::setfill(' ') << " but error not in our metadata." << std::endl;
        return;
    }

    if (status == StatusCode::DM_DeviceTimeoutFlush) {
        // The sectors may well be fine: the write was only lost with the flush.
        IOTracker rw(IOTracker::RW);
        StatusCode sc = WriteRMMD(map, 0, bitmapCount(length), rw);
        const StatusCode committed = rw.commit();
        if (sc == StatusCode::Success)
            sc = committed;
        if (sc == StatusCode::Success) {
            rmTraceAllError << "RM::outOfBandError: LD=" << ld
                            << ". ReWrote our first metadata region after a DeviceTimeoutFlush error." << std::endl;
            return;
        }
    }

    const StatusCode s = RelocateMetaData(copy, ld, map);
    if (s != StatusCode::OutOfSpace)
        return;
    rmTraceAllError << "RM::outOfBandError: LD=" << ld << " ran out of metadata space for MD location 0" << std::endl;
    std::ostringstream m;
    m << "RM::outOfBandError: Unable to relocate metadata for logicalDisk: " << ld
      << ". Probably no more metadata areas available. Status: " << s;
    post(m.str());
    mDiskPackManager->expungeLogicalDisk(ld, "RM ALL MD LOCS BAD");
}

StatusCode RegionManager::RelocateMetaData(uint32_t copy, uint16_t ld, LogicalDiskMap* map)
{
    rmTraceVrbmFlow << ">>>> RM::RelocateMetaData " << copy << " for logical disk: " << ld << std::endl;
    StatusCode sc = StatusCode::Success;
    if (apiPointFires(ApiRelocateMDFail, StatusCode::OutOfSpace, sc))
        return sc;
    if (copy > 1)
        return StatusCode::InternalError;

    uint32_t recorded[2] = {};
    {
        IOTracker ro(IOTracker::READ_ONLY);
        sc = mDiskPackManager->getRMLBA(ld, recorded[0], recorded[1], ro);
    }
    if (sc != StatusCode::Success) {
        rmTraceAllError << ">>>> RM::RelocateMetaData for logical disk: " << ld
                        << ". Error getting RM MetaData locations! Status: " << sc << std::endl;
        return sc;
    }

    const RegionMetaData& md = *map->metaData;
    const uint64_t cur = recorded[copy];
    const uint64_t sectors = areaSectors(map);
    const uint64_t stride = uint64_t(md.regionSectors()) + md.padding();
    const uint64_t dataEnd = cur / stride * stride + md.regionSectors();

    // What the copy must not land on: the disk pack manager's areas, the
    // other copy and the sectors of zone 0. On a large disk only the area of
    // the copy's own index shares its region; on a small one all may.
    std::vector<Span> keepOut;
    {
        IOTracker ro(IOTracker::READ_ONLY);
        const uint32_t n = mDiskPackManager->getDPMMetaDataCount(ld);
        for (uint16_t i = 0; i < n; ++i) {
            uint32_t lba = 0;
            uint32_t count = 0;
            sc = mDiskPackManager->getDPMMetaDataLBA(ld, i, lba, count, ro);
            if (sc != StatusCode::Success) {
                rmTraceAllError << ">>>> RM::RelocateMetaData for logical disk: " << ld
                                << ". Error getting DMP Metadata location co-located with our metadata! Status: "
                                << sc << std::endl;
                return sc;
            }
            keepOut.push_back({lba, uint64_t(lba) + count});
        }
    }
    const uint64_t other = copy == 0 ? map->mdLBA1 : map->mdLBA0;
    keepOut.push_back({other, other + sectors});

    uint64_t next = cur + RelocationStep;
    for (bool moved = true; moved;) {
        moved = false;
        // The pack's record keeps the place in 32 bits.
        if (next + sectors >= dataEnd || next + sectors > 0xFFFFFFFFu) {
            rmTraceAllError << ">>>> RM::RelocateMetaData for logical disk: " << ld
                            << ". Exhausted all possible metadata locations in region!" << std::endl;
            return StatusCode::OutOfSpace;
        }
        for (const Span& k : keepOut) {
            if (k.start < k.end && k.overlaps(next, next + sectors)) {
                next = k.end + RelocationStep;
                moved = true;
            }
        }
    }

    // The map follows the new place only once the disk's record names it:
    // otherwise later metadata writes would go where a restart never looks.
    uint32_t& moving = copy == 0 ? map->mdLBA0 : map->mdLBA1;
    const uint32_t previous = moving;
    moving = uint32_t(next);
    coutTrace << "RM::RelocateMetadata. New location is " << ld << ":" << next << std::endl;

    IOTracker rw(IOTracker::RW);
    mErrorInjection.ioErrorInject(IoWriteMetaDataReloc, rw);
    sc = WriteRMMD(map, 0, bitmapCount(sectors), rw);
    if (sc == StatusCode::Success) {
        sc = mDiskPackManager->updateRMLBA(rw, ld, map->mdLBA0, map->mdLBA1);
        if (sc != StatusCode::Success)
            rmTraceAllError << ">>>> RM::RelocateMetaData " << copy << " for logical disk: " << ld
                            << ". Failed to update metadata locations! " << sc << std::endl;
    }
    // A transaction that could not be committed wrote nothing of the above.
    const StatusCode committed = rw.commit();
    if (sc == StatusCode::Success)
        sc = committed;
    if (sc != StatusCode::Success)
        moving = previous;
    rmTraceVrbmFlow << ">>>> RM::RelocateMetaData " << copy << " for logical disk: " << ld << ". Status: " << sc
                    << std::endl;
    return sc;
}
