// The cluster manager's zone-0 record: the CIS, the zone and space bitmaps,
// and the scoped accessor of one zone's cluster bitmap.

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "buffers/CacheTrackerObject.h"
#include "cat/ClusterManager.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "include/SystemState.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

namespace {

constexpr const char* kSourceName = "ClusterManagerMetadata.cpp";
constexpr uint32_t kSector = 512;
// One bitmap bit stands for one cluster, so a 512-byte sector covers 4096 of them. The zone and
// space bitmaps also keep one bit per zone, and their setters reuse this constant to find the
// sector that holds a zone's bit.
constexpr uint32_t kClustersPerSector = kSector * 8;

// The format must be a string literal, because it is pasted onto the "%s:%u " prefix at compile
// time. __LINE__ expands where the macro is used, so each message carries the line of its own call
// site.
#define CM_ERROR(format, ...) \
    tracef(CMTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

// Null means that no pack is loaded; callers that test for it return DiskPackNotLoaded.
ZoneMetaDataTracker* zmdt()
{
    return SystemState::GetInstance()->pZoneMetaDataTracker;
}

}  // namespace

// ---------------------------------------------------------------- CMMetaData

unsigned long CMMetaData::GetMaxZones() const
{
    OVU_ASSERT_OP(mZoneBitmapCount, >, 0);
    return mZoneBitmapCount;
}

// Can be set once: the assert demands a count of 0, and Forget is what brings it back to 0. The
// two bitmap size setters below follow the same rule, while the getters assert that the value has
// been set.
void CMMetaData::SetMaxZones(unsigned long zones)
{
    OVU_ASSERT_OP(mZoneBitmapCount, ==, 0);
    mZoneBitmapCount = static_cast<uint32_t>(zones);
}

unsigned long CMMetaData::GetZoneSpaceBitmapSize() const
{
    OVU_ASSERT_OP(mCis.zoneSpaceBitmapSize, !=, 0);
    return mCis.zoneSpaceBitmapSize;
}

void CMMetaData::SetZoneSpaceBitmapSize(unsigned long bytes)
{
    OVU_ASSERT_OP(mCis.zoneSpaceBitmapSize, ==, 0);
    mCis.zoneSpaceBitmapSize = static_cast<uint32_t>(bytes);
}

unsigned long CMMetaData::GetClusterBitmapSize() const
{
    OVU_ASSERT_OP(mCis.clusterBitmapSize, !=, 0);
    return mCis.clusterBitmapSize;
}

void CMMetaData::SetClusterBitmapSize(unsigned long bytes)
{
    OVU_ASSERT_OP(mCis.clusterBitmapSize, ==, 0);
    mCis.clusterBitmapSize = static_cast<uint32_t>(bytes);
}

// Byte offset of the first cluster bitmap within the record's zone. The record is laid out as the
// CIS area (kCisMaxSize bytes), the zone bitmap, the space bitmap, then one cluster bitmap per
// zone; zoneSpaceBitmapSize covers both middle parts. It needs a known metadata location, so it
// asserts before InitialCreate or a successful IsInitialized.
unsigned long CMMetaData::GetZ0ClusterBitmapOffset() const
{
    OVU_ASSERT_OP(mMetaDataLocation, !=, 0);
    OVU_ASSERT_OP(mCis.zoneSpaceBitmapSize, !=, 0);
    return mMetaDataLocation + kCisMaxSize + mCis.zoneSpaceBitmapSize;
}

unsigned long CMMetaData::GetClusterBitmapSegmentCount() const
{
    OVU_ASSERT_OP(mCis.zoneBitmapSegmentCount, !=, 0);
    return mCis.zoneBitmapSegmentCount;
}

void CMMetaData::GetClusterBitmapSegmentZone(unsigned long index, unsigned long& zone, unsigned long& offset,
                                             unsigned long& bitmapCount) const
{
    OVU_ASSERT_OP(index, <, mCis.zoneBitmapSegmentCount);
    zone = mCis.zoneBitmapSegments[index].zone;
    offset = mCis.zoneBitmapSegments[index].offset;
    bitmapCount = mCis.zoneBitmapSegments[index].bitmapCount;
}

// Returns the object to its unset state. The zeros matter: SetMaxZones and the size setters assert
// that their fields are 0, so taking on another pack's record without this step would trip them.
void CMMetaData::Forget()
{
    mZoneBitmapCount = 0;
    mZone = 0;
    mInitialized = false;
    mMetaDataLocation = 0;
    mCis = CMCis{};
}

// Finds this record's entry in the zone-0 table and, unless the same one is already loaded, reads
// and checks its CIS. A missing or foreign entry is not an error: the result is Success with
// initialized set to false. When a read or the damage check fails, the error is returned and
// initialized is left as the caller had it, so test the status first.
StatusCode CMMetaData::IsInitialized(bool& initialized)
{
    Zone0InfoTable::Zone0Entry* entry = Zone0InfoTable::GetInstance()->GetEntry(kRecordId);
    // The signature is compared as 8 raw bytes, not as a terminated string. Signature and version
    // are judged from the table entry; the copies inside the CIS sector are not looked at here.
    const bool ours =
        entry != nullptr && std::memcmp(entry->userSignature, kSignature, 8) == 0 && entry->version == kVersion;
    if (mInitialized) {
        // The CIS is read once per pack; a pack loaded since (its disks
        // cleared, or other disks) has its own record, or none yet, and the
        // bitmaps must not be placed by the last pack's CIS.
        if (ours && entry->startOffset == mMetaDataLocation && entry->zone == mZone) {
            initialized = true;
            return StatusCode::Success;
        }
        Forget();
    }
    if (!ours) {
        CM_ERROR("Metadata not initialized ...\n");
        initialized = false;
        return StatusCode::Success;
    }
    ZoneMetaDataTracker* cache = zmdt();
    if (cache == nullptr)
        return StatusCode::DiskPackNotLoaded;

    unsigned char sector[kSector];
    IOTracker iot(IOTracker::READ_ONLY);
    const StatusCode rc = cache->ReadThroughCache(sector, 1, entry->zone, entry->startOffset, iot);
    iot.commit();
    if (rc != StatusCode::Success)
        return rc;

    CMCis cis;
    std::memcpy(&cis, sector, sizeof cis);
    // Without a CRC, the segment table is all there is to tell a torn
    // creation or a damaged sector from a good CIS: a load that went on with
    // one would place every cluster bitmap at the wrong offset.
    bool damaged = cis.zoneBitmapSegmentCount == 0 || cis.zoneBitmapSegmentCount > MAX_BITMAP_SEGMENT_COUNT ||
                   cis.zoneSpaceBitmapSize == 0 || cis.zoneSpaceBitmapSize % (2 * kSector) != 0 ||
                   cis.clusterBitmapSize == 0 || cis.zoneBitmapSegments[0].bitmapCount == 0;
    // GetMaxZones takes its value from segment 0 alone, so a table whose segments disagree on the
    // bitmap count is refused. The modulo test above makes the combined size a multiple of 1024,
    // so that each half, the zone bitmap and the space bitmap, fills whole sectors.
    for (uint32_t i = 1; !damaged && i < cis.zoneBitmapSegmentCount; ++i)
        damaged = cis.zoneBitmapSegments[i].bitmapCount != cis.zoneBitmapSegments[0].bitmapCount;
    if (damaged) {
        CM_ERROR("Damaged CIS: segment count %u, segment 0 bitmap count %u, zone space bitmap size %u, "
                 "cluster bitmap size %u\n",
                 unsigned(cis.zoneBitmapSegmentCount), unsigned(cis.zoneBitmapSegments[0].bitmapCount),
                 unsigned(cis.zoneSpaceBitmapSize), unsigned(cis.clusterBitmapSize));
        return StatusCode::BadMetadata;
    }

    // The members change from here on, after the checks have passed, so a failed read or a damaged
    // CIS leaves nothing of itself in the object.
    mCis = cis;
    SetMaxZones(mCis.zoneBitmapSegments[0].bitmapCount);
    CMTraceAllInfo << "Metadata initialized. Offset = " << entry->startOffset << " length = " << entry->length
                   << std::endl;
    mZone = entry->zone;
    mMetaDataLocation = entry->startOffset;
    mInitialized = true;
    initialized = true;
    return StatusCode::Success;
}

// Writes the whole CIS as one sector, with zeros behind the structure, so mCis must fit in 512
// bytes. mZone and mMetaDataLocation must be set before the call, since they say where the sector
// goes.
StatusCode CMMetaData::writeCisSector(IOTracker& iot)
{
    unsigned char sector[kSector] = {};
    std::memcpy(sector, &mCis, sizeof mCis);
    ZoneMetaDataTracker* cache = zmdt();
    if (cache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    return cache->WriteThroughCache(sector, 1, mZone, mMetaDataLocation, iot);
}

// Reserves the zone-0 area and writes a first CIS that has no segments yet. The zone count and
// both bitmap sizes must be set beforehand. With 2000 zones, 1024-byte cluster bitmaps and a
// zoneSpaceBitmapSize of 1024, the area takes 2,048,000 + 1,024 + kCisMaxSize bytes.
StatusCode CMMetaData::InitialCreate()
{
    OVU_ASSERT_OP(mCis.zoneSpaceBitmapSize, !=, 0);
    OVU_ASSERT_OP(mCis.clusterBitmapSize, !=, 0);
    CMTraceVRBMFlow << "Creating new Z0IE entry and cluster bitmaps area." << std::endl;
    IOTracker iot(IOTracker::RW);
    // Multiplied in 64 bits, as the product can pass 4 GiB: 524,288 zones at 8192 bytes each would
    // come to 0 in 32 bits. The assert below then checks the full sum before it is narrowed for
    // the table entry and the CIS.
    const uint64_t clusterSpace = uint64_t(GetMaxZones()) * mCis.clusterBitmapSize;
    CMTraceAllInfo << "Creating Z0 Entry with cisMaxSize = " << kCisMaxSize
                   << " bytes, zoneSpaceBitmapSize = " << mCis.zoneSpaceBitmapSize
                   << " bytes, clusterBitmapSize = " << mCis.clusterBitmapSize
                   << " bytes, and zone0ClusterBitmapSpace = " << clusterSpace << std::endl;
    const uint64_t cisSize = mCis.zoneSpaceBitmapSize + kCisMaxSize + clusterSpace;
    OVU_ASSERT_OP(cisSize, <=, 0xFFFFFFFFu);
    Zone0InfoTable& table = *Zone0InfoTable::GetInstance();
    Zone0InfoTable::Zone0Entry* info =
        table.CreateEntry(kRecordId, kVersion, static_cast<unsigned long>(cisSize),
                          reinterpret_cast<const unsigned char*>(kSignature), iot);
    OVU_ASSERT_PTR(info, !=, nullptr);
    OVU_ASSERT_OP(info->length, ==, cisSize);

    mCis.cisSize = static_cast<uint32_t>(cisSize);
    mCis.cisVersion = kVersion;
    mCis.cisChecksum = 0;
    // Until AddClusterBitmapSegmentZone adds the first segment, the CIS on disk has a count of 0,
    // which IsInitialized reports as BadMetadata. A creation that stops halfway is thus not
    // mistaken for a finished one.
    mCis.zoneBitmapSegmentCount = 0;
    std::memcpy(mCis.cisSignature, kSignature, 8);
    // The location must be taken from the new entry before writeCisSector runs, because that call
    // writes to mZone and mMetaDataLocation.
    mZone = info->zone;
    mMetaDataLocation = info->startOffset;

    const StatusCode rc = writeCisSector(iot);
    if (rc != StatusCode::Success) {
        // Without this, the table would keep an entry with a matching signature and version, and a
        // later IsInitialized would read a sector that never received a CIS.
        table.EraseEntry(kRecordId, iot);
        CM_ERROR("Unable to write mCis to Zone 0 CIS metadata area.\n");
    }
    iot.commit();
    mInitialized = true;
    return rc;
}

// Appends a segment to the table in memory and rewrites the CIS sector, so that the next load can
// find the cluster bitmaps. The offset is in bytes. The record must already have its location, as
// writeCisSector depends on it.
StatusCode CMMetaData::AddClusterBitmapSegmentZone(unsigned long zone, unsigned long offset,
                                                   unsigned long bitmapCount, IOTracker& iot)
{
    OVU_ASSERT_OP(mCis.zoneBitmapSegmentCount, <, MAX_BITMAP_SEGMENT_COUNT);
    CMBitmapSegment& segment = mCis.zoneBitmapSegments[mCis.zoneBitmapSegmentCount];
    segment.zone = static_cast<uint32_t>(zone);
    segment.offset = static_cast<uint32_t>(offset);
    segment.bitmapCount = static_cast<uint32_t>(bitmapCount);
    ++mCis.zoneBitmapSegmentCount;
    const StatusCode rc = writeCisSector(iot);
    if (rc != StatusCode::Success)
        CM_ERROR("Unable to write mCis to Zone 0 CIS metadata area.\n");
    return rc;
}

// ---------------------------------------------------- CMClusterBitmapManager

StatusCode CMClusterBitmapManager::Initialize(CMMetaData* meta, bool create)
{
    mMeta = meta;
    const uint32_t clustersPerZone = SystemDrivePackInfo.GetZoneSize() / ClusterManager::kClusterSize;
    mRoundedClusters = (clustersPerZone + 7) / 8 * 8;
    mExactBytes = mRoundedClusters / 8;
    mClusterBitmapSize = (mExactBytes + kSector - 1) / kSector * kSector;
    // During creation there is no segment yet, and GetClusterBitmapSegmentCount would assert on a
    // count of 0. InitialCreate fills in the first segment later.
    if (create)
        return StatusCode::Success;
    // IsInitialized refused a table of 0 or more than 10 segments.
    mClusterBitmapSegmentCount = static_cast<uint32_t>(meta->GetClusterBitmapSegmentCount());
    for (uint32_t i = 0; i < mClusterBitmapSegmentCount; ++i) {
        unsigned long zone = 0, offset = 0, count = 0;
        meta->GetClusterBitmapSegmentZone(i, zone, offset, count);
        mSegments[i] = {static_cast<uint32_t>(zone), static_cast<uint32_t>(offset), static_cast<uint32_t>(count)};
    }
    return StatusCode::Success;
}

// Registers one segment that holds the cluster bitmaps of all zones, placed in zone 0 right behind
// the zone and space bitmaps. CMMetaData::InitialCreate has to come first, because
// GetZ0ClusterBitmapOffset asserts on an unset location. The segment is also kept here, so that
// Load can use it without a fresh Initialize.
StatusCode CMClusterBitmapManager::InitialCreate()
{
    IOTracker iot(IOTracker::RW);
    const unsigned long offset = mMeta->GetZ0ClusterBitmapOffset();
    const StatusCode rc = mMeta->AddClusterBitmapSegmentZone(0, offset, mMeta->GetMaxZones(), iot);
    mClusterBitmapSegmentCount = 1;
    mSegments[0] = {0, static_cast<uint32_t>(offset), static_cast<uint32_t>(mMeta->GetMaxZones())};
    iot.commit();
    return rc;
}

// ----------------------------------------------------------- ZoneSpaceBitmap

ZoneSpaceBitmap::ZoneSpaceBitmap() : m_zonespace_bitmap_lock("eCMZoneSpaceBitmapLock", 22) {}

ZoneSpaceBitmap::~ZoneSpaceBitmap()
{
    std::free(mZoneBitmap);
    std::free(mSpaceBitmap);
}

// The caller must hold m_zonespace_bitmap_lock exclusively. With the length at 0 and the pointers
// null, the state getters answer CM_InvalidZoneNumber for each zone instead of reading freed
// memory. Calling it with no bitmaps held does no harm, as free accepts null.
void ZoneSpaceBitmap::releaseLocked()
{
    mLength = 0;
    std::free(mZoneBitmap);
    std::free(mSpaceBitmap);
    mZoneBitmap = nullptr;
    mSpaceBitmap = nullptr;
}

void ZoneSpaceBitmap::Release()
{
    ExtendingLockObject::ExclusiveLockInstance hold(&m_zonespace_bitmap_lock);
    releaseLocked();
}

// Drops the bitmaps held so far, then either creates two zeroed bitmaps and writes them out, or
// loads both from the record. The metadata must be initialized already, as it supplies the zone,
// offset and size. If a read or write of either bitmap fails, both are released, so a zone bitmap
// is not left in use without its space bitmap.
StatusCode ZoneSpaceBitmap::Initialize(CMMetaData* meta, bool create)
{
    // Release takes the exclusive lock itself, so it runs before this method takes it. The failure
    // paths further down already hold the lock and call releaseLocked instead.
    Release();
    mZoneBitmapWrites = mZoneBitmapReads = mSpaceBitmapWrites = mSpaceBitmapReads = 0;
    mZonesGoneToZero = mZonesGoneFromZero = 0;
    mMeta = meta;
    if (!meta->initialized()) {
        CM_ERROR("Unable to get the zone and offset for our metadata! Status: %s\n",
                 StatusCode(StatusCode::DiskPackNotLoaded).Dump().c_str());
        return StatusCode::DiskPackNotLoaded;
    }
    mZone = meta->GetZone();
    mOffset = meta->GetMetaDataLocation() + CMMetaData::kCisMaxSize;

    if (create) {
        CMTraceVRBMFlow << "Creating new zone and space bitmaps." << std::endl;
        IOTracker iot(IOTracker::RW);
        ExtendingLockObject::ExclusiveLockInstance hold(&m_zonespace_bitmap_lock);
        const uint32_t length = static_cast<uint32_t>(meta->GetZoneSpaceBitmapSize() / 2);
        // Must be set before the saves: SaveSpaceBitmap places the space bitmap mLength bytes
        // after the zone bitmap, and with 0 it would overwrite the zone bitmap on disk.
        mLength = length;
        CMTraceVRBHFlow << "Creating zone bitmap of size: " << length << " bytes." << std::endl;
        mZoneBitmap = static_cast<unsigned char*>(std::calloc(length, 1));
        StatusCode rc = SaveZoneBitmap(iot, 0, length);
        if (rc != StatusCode::Success) {
            CM_ERROR("Unable to create the zone bitmap: Status: %s Deleting zone bitmap and giving up.\n",
                     rc.Dump().c_str());
            iot.commit();
            releaseLocked();
            return rc;
        }
        CMTraceVRBHFlow << "Creating space bitmap of size: " << length << std::endl;
        mSpaceBitmap = static_cast<unsigned char*>(std::calloc(length, 1));
        rc = SaveSpaceBitmap(iot, 0, length);
        if (rc != StatusCode::Success) {
            CM_ERROR("Unable to create the space bitmap: Status: %s Deleting zone and space bitmaps and giving up.\n",
                     rc.Dump().c_str());
            iot.commit();
            releaseLocked();
            return rc;
        }
        return iot.commit();
    }

    CMTraceVRBMFlow << "Loading existing zone and space bitmaps." << std::endl;
    IOTracker iot(IOTracker::READ_ONLY);
    ExtendingLockObject::ExclusiveLockInstance hold(&m_zonespace_bitmap_lock);
    const uint32_t size = static_cast<uint32_t>(meta->GetZoneSpaceBitmapSize());
    CMTraceVRBMFlow << "Total metadata size = " << size << std::endl;
    // The stored size covers both bitmaps, so each gets half: 2048 bytes give two of 1024, with
    // room for 8192 zones.
    mLength = size / 2;
    mZoneBitmap = static_cast<unsigned char*>(std::calloc(mLength, 1));
    StatusCode rc = LoadZoneBitmap(iot);
    if (rc != StatusCode::Success) {
        CM_ERROR("Unable to load zone bitmap. Status: %s. Deleting zone bitmap and giving up.\n", rc.Dump().c_str());
        iot.commit();
        releaseLocked();
        return rc;
    }
    CMTraceVRBMFlow << "Zone bitmap: " << std::endl;
    if (CMTraceVRBHFlow.IsTracing())
        hexDump(mZoneBitmap, mLength, CMTraceVRBHFlow);
    mSpaceBitmap = static_cast<unsigned char*>(std::calloc(mLength, 1));
    rc = LoadSpaceBitmap(iot);
    if (rc != StatusCode::Success) {
        CM_ERROR("Unable to load space bitmap. Status: %s. Deleting zone and space bitmaps and giving up.\n",
                 rc.Dump().c_str());
        iot.commit();
        releaseLocked();
        return rc;
    }
    CMTraceVRBMFlow << "Space bitmap: " << std::endl;
    if (CMTraceVRBHFlow.IsTracing())
        hexDump(mSpaceBitmap, mLength, CMTraceVRBHFlow);
    iot.commit();
    return StatusCode::Success;
}

// The buffer must already be allocated with mLength bytes, and the lock held. LoadSpaceBitmap
// works the same way, reading from mLength bytes further on.
StatusCode ZoneSpaceBitmap::LoadZoneBitmap(IOTracker& iot)
{
    OVU_ASSERT(m_zonespace_bitmap_lock.OwnsLock());
    ++mZoneBitmapReads;
    ZoneMetaDataTracker* cache = zmdt();
    if (cache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    return cache->ReadThroughCache(mZoneBitmap, mLength / kSector, mZone, mOffset, iot);
}

StatusCode ZoneSpaceBitmap::LoadSpaceBitmap(IOTracker& iot)
{
    OVU_ASSERT(m_zonespace_bitmap_lock.OwnsLock());
    ++mSpaceBitmapReads;
    ZoneMetaDataTracker* cache = zmdt();
    if (cache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    return cache->ReadThroughCache(mSpaceBitmap, mLength / kSector, mZone, mOffset + mLength, iot);
}

// The byte offset counts from the start of the zone bitmap and applies to both memory and disk.
// Offset and length must be multiples of 512, because the shared writer below works in whole
// sectors and its division drops a remainder.
StatusCode ZoneSpaceBitmap::SaveZoneBitmap(IOTracker& iot, unsigned long byteOffset, unsigned long length)
{
    ++mZoneBitmapWrites;
    CMTraceVRBMFlow << "Saving zone bitmap from offset: " << byteOffset << " for length " << length << std::endl;
    return SaveZoneSpaceBitmap(mZoneBitmap + byteOffset, mOffset + byteOffset, length, iot);
}

StatusCode ZoneSpaceBitmap::SaveSpaceBitmap(IOTracker& iot, unsigned long byteOffset, unsigned long length)
{
    ++mSpaceBitmapWrites;
    CMTraceVRBMFlow << "Saving space bitmap from offset: " << byteOffset << " for length " << length << std::endl;
    return SaveZoneSpaceBitmap(mSpaceBitmap + byteOffset, mOffset + mLength + byteOffset, length, iot);
}

StatusCode ZoneSpaceBitmap::SaveZoneSpaceBitmap(unsigned char* data, unsigned long diskByteOffset,
                                                unsigned long length, IOTracker& iot)
{
    CMTraceVRBMFlow << "Writing ZoneSpace bitmap through cache from ZoneNumber " << mZone << " startSector "
                    << diskByteOffset / kSector << " sectorCount " << length / kSector << std::endl;
    ZoneMetaDataTracker* cache = zmdt();
    if (cache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    return cache->WriteThroughCache(data, static_cast<uint32_t>(length / kSector), mZone,
                                    static_cast<uint32_t>(diskByteOffset), iot);
}

// Bits are numbered from the lowest upward: zone 13 is bit 5 of byte 1. On an error, state is left
// untouched, so the caller must look at the status before using it.
StatusCode ZoneSpaceBitmap::GetZoneBitmapState(unsigned long zone, bool& state) const
{
    // With no bitmap held (length 0) every zone is past the end; the last
    // byte index is then reported as -1 rather than wrapped.
    if (mZoneBitmap != nullptr && zone / 8 < mLength) {
        state = (mZoneBitmap[zone / 8] >> (zone % 8)) & 1;
        return StatusCode::Success;
    }
    CM_ERROR("Specified Zone %u past bitmap end (%d)\n", unsigned(zone), int(mLength) - 1);
    return StatusCode::CM_InvalidZoneNumber;
}

StatusCode ZoneSpaceBitmap::GetSpaceBitmapState(unsigned long zone, bool& state) const
{
    if (mSpaceBitmap != nullptr && zone / 8 < mLength) {
        state = (mSpaceBitmap[zone / 8] >> (zone % 8)) & 1;
        return StatusCode::Success;
    }
    CM_ERROR("Specified Zone %u past bitmap end (%d)\n", unsigned(zone), int(mLength) - 1);
    return StatusCode::CM_InvalidZoneNumber;
}

// Flips one zone's bit in memory and writes just the sector that holds it. For zone 5000 that is
// bit 0 of byte 625, in the sector at byte offset 512 (5000 / 4096 = 1). Asking for the state the
// bit already has counts as a caller's error and asserts, whereas SetSpaceBitmapState accepts it.
StatusCode ZoneSpaceBitmap::SetZoneBitmapState(unsigned long zone, bool state, IOTracker& iot)
{
    StatusCode rc = ZoneManager::GetInstance()->CheckZoneValid(zone, iot);
    if (rc != StatusCode::Success) {
        CM_ERROR("SetZoneBitmapState: Invalid ZoneNumber %u\n", unsigned(zone));
        return rc;
    }
    if (mZoneBitmap == nullptr || zone / 8 >= mLength) {
        CM_ERROR("Specified Zone %u past bitmap end (%d)\n", unsigned(zone), int(mLength) - 1);
        return StatusCode::CM_InvalidZoneNumber;
    }
    const unsigned char mask = static_cast<unsigned char>(1u << (zone % 8));
    const unsigned char old = mZoneBitmap[zone / 8];
    const unsigned allocated = state ? 1u : 0u;
    if ((old & mask) == (allocated << (zone % 8))) {
        CM_ERROR("Bit for zone %u in Zone bitmap already in target state\n", unsigned(zone));
        OVU_ASSERT_OP((old & mask), !=, (allocated << (zone % 8)));
    }
    mZoneBitmap[zone / 8] = static_cast<unsigned char>(state ? (old | mask) : (old & ~mask));
    const unsigned long sectorOffset = (zone / kClustersPerSector) * kSector;
    rc = SaveZoneBitmap(iot, sectorOffset, kSector);
    if (rc != StatusCode::Success) {
        CM_ERROR("Could not save zone bitmap for zone %u setting %u\n", unsigned(zone), allocated);
        // Memory goes back to the old byte so that it does not claim a change the save reported as
        // failed. The sector is then written again with the old content; the status of that second
        // write is ignored, and the caller gets the first error.
        mZoneBitmap[zone / 8] = old;
        SaveZoneBitmap(iot, sectorOffset, kSector);
        return rc;
    }
    return StatusCode::Success;
}

StatusCode ZoneSpaceBitmap::SetSpaceBitmapState(unsigned long zone, bool state, IOTracker& iot)
{
    StatusCode rc = ZoneManager::GetInstance()->CheckZoneValid(zone, iot);
    if (rc != StatusCode::Success) {
        CM_ERROR("SetSpaceBitmapState Invalid ZoneNumber %u\n", unsigned(zone));
        return rc;
    }
    if (mSpaceBitmap == nullptr || zone / 8 >= mLength) {
        CM_ERROR("Specified Zone %u past bitmap end (%d)\n", unsigned(zone), int(mLength) - 1);
        return StatusCode::CM_InvalidZoneNumber;
    }
    const unsigned char mask = static_cast<unsigned char>(1u << (zone % 8));
    const unsigned char old = mSpaceBitmap[zone / 8];
    const unsigned char now = static_cast<unsigned char>(state ? (old | mask) : (old & ~mask));
    // An unchanged bit costs no write and leaves the counters alone, so mZonesGoneToZero and
    // mZonesGoneFromZero count real transitions. Callers may therefore set the same state
    // repeatedly.
    if (now == old)
        return StatusCode::Success;
    mSpaceBitmap[zone / 8] = now;
    rc = SaveSpaceBitmap(iot, (zone / kClustersPerSector) * kSector, kSector);
    if (state)
        ++mZonesGoneFromZero;
    else
        ++mZonesGoneToZero;
    return rc;
}

// Counts the set bits over the whole bitmap length, including any behind the last zone; creation
// zeroes those. Without a bitmap the result is 0.
uint32_t ZoneSpaceBitmap::CountZoneBits() const
{
    uint32_t n = 0;
    for (uint32_t i = 0; mZoneBitmap != nullptr && i < mLength; ++i)
        n += static_cast<uint32_t>(std::popcount(static_cast<unsigned>(mZoneBitmap[i])));
    return n;
}

std::ostream& operator<<(std::ostream& out, ZoneSpaceBitmap const& bitmap)
{
    out << "Zone bitmap length  = " << bitmap.mLength << std::endl;
    out << "Zone bitmap reads   = " << bitmap.mZoneBitmapReads << std::endl;
    out << "Zone bitmap writes  = " << bitmap.mZoneBitmapWrites << std::endl;
    out << "Space bitmap reads  = " << bitmap.mSpaceBitmapReads << std::endl;
    out << "Space bitmap writes = " << bitmap.mSpaceBitmapWrites << std::endl;
    out << "Zones go to zero    = " << bitmap.mZonesGoneToZero << std::endl;
    out << "Zones go from zero  = " << bitmap.mZonesGoneFromZero << std::endl;
    return out;
}

// ------------------------------------------------------- BitmapSegmentLoader

ClusterManager::BitmapSegmentLoader::~BitmapSegmentLoader()
{
    Release();
}

// Unlocks the held range, if there is one, and may be called repeatedly. The cached sector must be
// forgotten as well, since mCachedAddress points into the range's window; 0xFFFFFFFF marks that no
// sector is cached.
void ClusterManager::BitmapSegmentLoader::Release()
{
    if (mRange != nullptr) {
        zmdt()->UnlockRange(*mRange);
        mRange = nullptr;
    }
    mCachedSector = 0xFFFFFFFF;
}

// Locks the sectors holding the bits of firstCluster to lastCluster, both included, of one zone's
// bitmap. With the segment at byte 1,048,576, 1024-byte bitmaps, zone 3 and clusters 4000 to 5000,
// base is sector 2054, start is 2054 and count is 2. The caller must keep lastCluster within the
// zone. A range from an earlier Load is released first, so a loader holds at most one.
StatusCode ClusterManager::BitmapSegmentLoader::Load(CMClusterBitmapManager& manager, unsigned long zone,
                                                     unsigned long firstCluster, unsigned long lastCluster,
                                                     IOTracker& iot)
{
    CMMetaData* meta = manager.GetMetaData();
    if (meta == nullptr || !meta->initialized() || zone >= meta->GetMaxZones() || firstCluster > lastCluster)
        return StatusCode::InvalidZoneNumber;
    Release();
    const CMBitmapSegment& segment = manager.GetSegment(0);
    const uint64_t base = (uint64_t(segment.offset) + uint64_t(zone) * manager.GetClusterBitmapSize()) / kSector;
    const uint64_t start = base + firstCluster / kClustersPerSector;
    const uint32_t count =
        static_cast<uint32_t>(lastCluster / kClustersPerSector - firstCluster / kClustersPerSector + 1);
    CacheTrackerObject* range = nullptr;
    // This call takes a sector number, unlike ReadThroughCache and WriteThroughCache, which are
    // given byte offsets; hence the division by kSector in base.
    const StatusCode rc = zmdt()->LockAndLookupRange(segment.zone, start, count, range, iot, 0);
    if (rc != StatusCode::Success) {
        CM_ERROR("Error during cache lookup of Cluster bitmap segment for ZoneNumber %u from ClusterNumbers %u to "
                 "%u\n",
                 unsigned(zone), unsigned(firstCluster), unsigned(lastCluster));
        mRange = nullptr;
        return rc;
    }
    mRange = range;
    // Rounded down to the first cluster of the first locked sector, because the window begins
    // there and not at firstCluster. For firstCluster 5000 this gives 4096.
    mFirstCluster = static_cast<uint32_t>(firstCluster / kClustersPerSector * kClustersPerSector);
    mCachedSector = 0xFFFFFFFF;
    return StatusCode::Success;
}

// Returns the byte that holds the cluster's bit, inside the locked window. It needs a successful
// Load whose range covers the cluster, and the pointer is good until the next Load or Release.
// Repeated calls within one sector skip the walk.
unsigned char* ClusterManager::BitmapSegmentLoader::GetAddress(unsigned long cluster)
{
    if (cluster / kClustersPerSector == mCachedSector)
        return mCachedAddress + (cluster / 8) % kSector;
    // The window's segments hold whole sectors: walk them to the one that
    // holds the byte, then remember that sector.
    uint32_t b = static_cast<uint32_t>(cluster / 8 - mFirstCluster / 8);
    DataWindow& window = mRange->mWindow;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = window.begin(data, len); it != window.end(); it.GetNext(data, len)) {
        if (b < len) {
            mCachedAddress = data + b / kSector * kSector;
            mCachedSector = static_cast<uint32_t>(cluster / kClustersPerSector);
            return mCachedAddress + (cluster / 8) % kSector;
        }
        b -= len;
    }
    OVU_ASSERT(!"cluster inside the locked range");
    return nullptr;
}

// Writes the whole locked range, not just the bytes that were changed through GetAddress. It needs
// a successful Load before it. mRange stays set, so the unlocking is still left to Release or the
// destructor.
StatusCode ClusterManager::BitmapSegmentLoader::WriteBack(IOTracker& iot)
{
    OVU_ASSERT_PTR(mRange, !=, nullptr);
    return zmdt()->WriteRange(*mRange, iot);
}
