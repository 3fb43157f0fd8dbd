// The lookup table's load: geometry, header checks, the power-safe conversion
// of version-1 and version-2 records, the whole record read into memory, and
// the pass that makes every CAT zone a mirror-only metadata zone with its owner
// record.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "cat/catlookuptable/LunDelete.h"
#include "include/AssertReport.h"
#include "include/HexPrint.h"
#include "pack/EventLogManager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/DebugStream.h"
#include "util/IOTracker.h"
#include "zone/RecoveryBlock.h"
#include "zone/ZoneManager.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);
constexpr const char* kDebugSource = ".CATLookupTable";
constexpr unsigned char kTempSignature[8] = {'L', 'U', 'N', '-', '-', 'D', 'E', 'L'};
constexpr uint32_t kUpgradePiece = 65536;
constexpr uint32_t kOldChunksDefault = 1536;

#define CLT_ERROR(expr) (CLTTraceErrorFlow << kSourceName << ":" << __LINE__ << " " << expr << std::endl)

void debugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLine(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    dbgVPrintf(kDebugSource, true, format, ap);
    va_end(ap);
}

void postEvent(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

uint32_t roundUp512(uint64_t bytes)
{
    return uint32_t((bytes + 511) / 512 * 512);
}

// Whether an entry holds an earlier conversion's copy of `bytes` bytes.
bool isTempCopy(const Zone0InfoTable::Zone0Entry& e, uint32_t bytes)
{
    return e.length >= bytes && e.version == 0 && std::memcmp(e.userSignature, kTempSignature, 8) == 0;
}

bool isFree(const Zone0InfoTable::Zone0Entry& e)
{
    return e.length == 0;
}

// Sectors of a zone-0 record through the zone metadata cache in pieces of at
// most 64 KiB; a write piece is committed under its own transaction.
StatusCode readPieces(ZoneMetaDataTracker* zmdt, uint8_t* buf, uint32_t bytes, uint32_t zone, uint32_t offset)
{
    for (uint32_t done = 0; done < bytes; done += kUpgradePiece) {
        const uint32_t piece = std::min(kUpgradePiece, bytes - done);
        IOTracker ro(IOTracker::READ_ONLY);
        const StatusCode rc = zmdt->ReadThroughCache(buf + done, piece / 512, zone, offset + done, ro);
        if (rc != StatusCode::Success)
            return rc;
    }
    return StatusCode::Success;
}

StatusCode writePieces(ZoneMetaDataTracker* zmdt, uint8_t* buf, uint32_t bytes, uint32_t zone, uint32_t offset)
{
    for (uint32_t done = 0; done < bytes; done += kUpgradePiece) {
        const uint32_t piece = std::min(kUpgradePiece, bytes - done);
        IOTracker rw(IOTracker::RW);
        const StatusCode rc = zmdt->WriteThroughCache(buf + done, piece / 512, zone, offset + done, rw);
        if (rc != StatusCode::Success)
            return rc;
        rw.commit();
    }
    return StatusCode::Success;
}

// The zone-list length of a LUN of the given maximum LBA: one slot per E
// entries, for its size rounded up to whole TiB.
uint64_t zonesForMaxLba(uint64_t maxLba, uint32_t clusterSize, uint32_t entriesPerZone)
{
    const uint32_t tib = uint32_t((maxLba + 0x7FFFFFFFull) >> 31);
    return (uint64_t((1ull << 30) / clusterSize) * tib) / (entriesPerZone / 1024) + 1;
}

}  // namespace

StatusCode CATLookupTable::LoadDiskPack(uint32_t slack)
{
    SystemState* sm = SystemState::GetInstance();
    clusterManager = ClusterManager::GetInstance();
    zoneMetaDataTracker = sm->pZoneMetaDataTracker;
    OVU_ASSERT_OP(diskPackLoaded, ==, false);

    maxLuns = sm->getMaxLuns();
    ComputeGeometry();

    // The header alone first: an invalid record costs no large buffer.
    FreeRecord();
    record = static_cast<uint8_t*>(ovuMemalign(32, kSectorSize));
    std::memset(record, 0, kSectorSize);
    {
        IOTracker ro(IOTracker::READ_ONLY);
        const StatusCode rc = ReadCATZoneInfoHeader(ro);
        if (rc != StatusCode::Success) {
            FreeRecord();
            return rc;
        }
    }
    StatusCode rc = Validate();
    if (rc != StatusCode::Success && rc != StatusCode::BadSignature) {
        CLT_ERROR("Error: CLT: invalid CLT: " << rc);
        FreeRecord();
        return rc;
    }

    AllocateRecord();
    CLTTraceAllInfo << "Info: CLT: allocating " << recordSize << " bytes for zone/chunk maps"
                    << ", each LUN uses " << lunBlockSize << " bytes on disk" << std::endl;
    if (!record) {
        CLT_ERROR("Error: CLT: failed to allocated " << recordSize << " bytes for zone/chunk maps");
        return StatusCode::InternalError;
    }
    SetViews();
    {
        IOTracker ro(IOTracker::READ_ONLY);
        rc = ReadCATZoneInfoData(ro);
    }
    if (rc != StatusCode::Success) {
        FreeRecord();
        return rc;
    }
    for (uint32_t l = 0; l < maxLuns; ++l)
        lbaLimit[l] = GetMaxLBA(l) + slack;

    LunDelete::GetInstance()->LoadDiskPack();

    std::string metadataText = "CLT: upgrade zones to Metadata : ";
    std::string recoveryText = "CLT: Wrote recovery sectors for LUN : ";
    std::string mirrorText = "CLT: upgrade zones to MirrorOnly : ";
    const size_t metadataEmpty = metadataText.size();
    const size_t recoveryEmpty = recoveryText.size();
    const size_t mirrorEmpty = mirrorText.size();
    const bool ownersDue = (GetFlags() & CAT_ZONE_INFO_RECOVERY_SECTOR_WRITTEN) == 0;
    ZoneManager* zm = ZoneManager::GetInstance();
    const uint32_t luns = std::min(GetLunCount(), maxLuns);
    for (uint32_t l = 0; l < luns; ++l) {
        for (uint32_t s = 0; s < catZonesPerLun; ++s) {
            IOTracker t(IOTracker::RW);
            unsigned long z = zoneList[l][s];
            if (z != 0) {
                if (!zm->IsMirrorOnly(z, t)) {
                    zm->SetMirrorOnly(z, t, true);
                    mirrorText += std::to_string(z) + " ";
                }
                if (!zm->IsMetadata(z, t)) {
                    zm->SetMetadata(z, t, true);
                    metadataText += std::to_string(z) + " ";
                }
                if (ownersDue) {
                    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner;
                    owner.ownerKind = RecoveryBlock::_ZISRecovery::_ZoneOwnership::CATM;
                    owner.index = s;
                    owner.lun = l;
                    zm->SetZoneOwnership(z, owner, t);
                    if (s == 0)
                        recoveryText += std::to_string(l) + " ";
                }
            }
            t.setFlushFlag();
            t.commitIfDirty();
        }
    }
    if (ownersDue) {
        // Set whatever the owner writes returned: they are written once per record.
        IOTracker t(IOTracker::RW);
        SetFlags(GetFlags() | CAT_ZONE_INFO_RECOVERY_SECTOR_WRITTEN);
        WriteCATZoneHeaderData(t);
        t.commit();
    }
    if (mirrorText.size() > mirrorEmpty)
        postEvent(mirrorText);
    if (metadataText.size() > metadataEmpty)
        postEvent(metadataText);
    if (recoveryText.size() > recoveryEmpty)
        postEvent(recoveryText);

    diskPackLoaded = true;
    return StatusCode::Success;
}

StatusCode CATLookupTable::ReadCATZoneInfoData(IOTracker& iot)
{
    bool fired = false;
    const StatusCode injected =
        mErrorInjection.apiErrorInject(ReadCATZoneInfoDataCZ0E, StatusCode::CorruptedZone0Entry, fired);
    if (fired) {
        mErrorInjection.getTrace() << "Injecting API Error: " << "ReadCATZoneInfoData.CZ0E" << " "
                                   << "ReadCATZoneInfoData returns corrupted zone 0 entry"
                                   << " with StatusCode " << injected << std::endl;
        return injected;
    }
    for (uint32_t l = 0; l < MAX_LUNS; ++l) {
        const StatusCode rc = ReadOneCATZoneInfoData(l, iot);
        if (rc != StatusCode::Success) {
            CLT_ERROR("Error: CLT: failed to read CLT for LUN " << l << " " << rc);
            return rc;
        }
    }
    const StatusCode rc = ReadCATZoneInfoHeader(iot);
    if (rc != StatusCode::Success) {
        CLT_ERROR("Error: CLT: failed to read CLT header " << rc);
        return rc;
    }
    return StatusCode::Success;
}

StatusCode CATLookupTable::Validate()
{
    if (std::memcmp(record, signature, 8) != 0)
        return StatusCode::BadSignature;
    const uint32_t luns = GetLunCount();
    if (luns != MAX_LUNS) {
        CLT_ERROR("Error: CLT: mismatched LUN topology, pack max = " << luns << " build max = " << MAX_LUNS);
        return StatusCode::LayoutMismatch;
    }
    InitCRC();
    if (GetVersion() == 1) {
        // Records of the first format carry no CRC worth checking.
        std::ostringstream text;
        text << "CLT: update version number from " << 1 << " to " << kVersion;
        postEvent(text.str());
        IOTracker t(IOTracker::RW);
        wr16(kOffVersion, 2);
        wr16(kOffHeaderLength, kHeaderLength);
        WriteCATZoneHeaderData(t);
        Zone0InfoTable::GetInstance()->UpdateVersionNumber(zone0EntryId, 2, t);
        t.commit();
    } else {
        const uint32_t length = GetHeaderLength();
        // The CRC covers the header length the record states; past the header
        // sector there is nothing it could cover.
        if (length > kSectorSize) {
            CLT_ERROR("Error: CLT: header length " << length << " exceeds the header sector");
            return StatusCode::BadMetadata;
        }
        const uint32_t stored = GetCRC();
        wr32(kOffCRC, 0);
        const uint32_t actual = ::GetCRC(record, length);
        wr32(kOffCRC, stored);
        if (actual != stored) {
            CLT_ERROR("CLT: BAD checksum, actual " << HexPrint(actual, 2) << " stored " << HexPrint(stored, 2));
            return StatusCode::BadMetadataCRC;
        }
        CLTTraceAllInfo << "CLT: GOOD checksum, actual " << HexPrint(actual, 2) << " stored " << HexPrint(stored, 2)
                        << std::endl;
    }
    if (GetVersion() == 2 || (GetFlags() & CAT_ZONE_INFO_CLT_UPGRADE_IN_PROGRESS) != 0)
        return upgradeZone0metadata();
    return StatusCode::Success;
}

StatusCode CATLookupTable::upgradeZone0metadata()
{
    Zone0InfoTable* z0 = Zone0InfoTable::GetInstance();
    Zone0InfoTable::Zone0Entry* temp = z0->GetEntry(Zone0InfoTable::LunDeleteId);
    CLTTraceAllInfo << "CLT: upgrading LUN and chunk map" << std::endl;

    uint32_t c0 = rd32(kOffChunksPerZone);
    if (c0 == 0)
        c0 = kOldChunksDefault;
    const uint32_t cpz = chunksPerZone.load(std::memory_order_relaxed);
    // The new blocks would be laid out with the old chunk count and read with
    // the current one: nothing of the record would be found where it belongs.
    if (c0 != cpz) {
        debugLine("CLT: upgrade: stored chunks per zone %u differ from %u ... can't continue!", c0, cpz);
        return StatusCode::BadMetadata;
    }
    wr32(kOffChunksPerZone, c0);

    const uint64_t z0Slots = zonesForMaxLba(GetMaxLBA(0), mClusterSize, catEntriesPerZone);
    const uint32_t z = catZonesPerLun;
    // An old zone list longer than the new one would not fit its block.
    if (z0Slots > z) {
        debugLine("CLT: upgrade: old zone list of %llu slots exceeds %u ... can't continue!",
                  static_cast<unsigned long long>(z0Slots), z);
        return StatusCode::BadMetadata;
    }
    const uint32_t oldSlots = uint32_t(z0Slots);
    const uint32_t mapSlots = mRegionSize > kLargeRegion ? z : oldSlots;
    const uint32_t oldMap = mapSlots * c0 / 8;
    const uint32_t oldBlock = 4 * oldSlots + oldMap;
    const uint32_t oldArea = roundUp512(uint64_t(MAX_LUNS) * oldBlock);
    const uint32_t stride = roundUp512(4ull * z + uint64_t(z) * c0 / 8);
    ZoneMetaDataTracker* zmdt = zoneMetaDataTracker;

    uint8_t* oldBuf = nullptr;
    if ((GetFlags() & CAT_ZONE_INFO_CLT_UPGRADE_IN_PROGRESS) == 0) {
        // Entry 13 must be free, or hold an earlier attempt's copy, before
        // anything is written: it may be another owner's record.
        if (!isFree(*temp) && !isTempCopy(*temp, oldArea)) {
            debugLine("CLT: upgrade can't start, zone0 user area %lu is in use ... can't continue!",
                      static_cast<unsigned long>(Zone0InfoTable::LunDeleteId));
            return StatusCode::CorruptedZone0Entry;
        }
        IOTracker a(IOTracker::RW);
        temp = z0->CreateEntry(Zone0InfoTable::LunDeleteId, 0, oldArea, kTempSignature, a);
        oldBuf = static_cast<uint8_t*>(ovuMemalign(32, oldArea));
        if (!oldBuf) {
            debugLine("CLT: upgrade can't allocate buffer for old CLT LUN and chunk map.!");
            return StatusCode::OutOfSpace;
        }
        Zone0InfoTable::Zone0Entry* rec = z0->GetEntry(zone0EntryId);
        StatusCode rc = readPieces(zmdt, oldBuf, oldArea, rec->zone, rec->startOffset + kSectorSize);
        if (rc != StatusCode::Success) {
            debugLine("CLT: can't read CLT ... can't continue!");
            ovuFree(oldBuf);
            return rc;
        }
        rc = writePieces(zmdt, oldBuf, oldArea, temp->zone, temp->startOffset);
        if (rc != StatusCode::Success) {
            debugLine("CLT: can't write backup CLT chunk ... can't continue!");
            ovuFree(oldBuf);
            return rc;
        }
        if (z0->EraseEntry(zone0EntryId, a) != StatusCode::Success) {
            debugLine("CLT: can't erase CLT zone0 user area!");
            ovuFree(oldBuf);
            return StatusCode::InternalError;
        }
        z0->CreateEntry(zone0EntryId, kVersion, recordSize, reinterpret_cast<const unsigned char*>(signature), a);
        SetFlags(GetFlags() | CAT_ZONE_INFO_CLT_UPGRADE_IN_PROGRESS);
        wr16(kOffVersion, kVersion);
        if (WriteCATZoneHeaderData(a) != StatusCode::Success) {
            debugLine("CLT: upgrade can't write new CLT upgrade header zone0 user area!");
            ovuFree(oldBuf);
            return StatusCode::InternalError;
        }
        a.commit();
    } else {
        if (!isTempCopy(*temp, oldArea)) {
            debugLine("CLT: upgrade has started but z0ittmp is bad ... can't continue!");
            return StatusCode::CorruptedZone0Entry;
        }
        oldBuf = static_cast<uint8_t*>(ovuMemalign(32, oldArea));
        if (!oldBuf) {
            debugLine("CLT: upgrade can't allocate buffer for old CLT LUN and chunk map.!");
            return StatusCode::OutOfSpace;
        }
        const StatusCode rc = readPieces(zmdt, oldBuf, oldArea, temp->zone, temp->startOffset);
        if (rc != StatusCode::Success) {
            debugLine("CLT:upgrade: can't saved read CLT ... can't continue!");
            ovuFree(oldBuf);
            return rc;
        }
    }

    const uint32_t newArea = recordSize - kSectorSize;
    uint8_t* newBuf = static_cast<uint8_t*>(ovuMemalign(32, newArea));
    if (!newBuf) {
        debugLine("CLT: upgrade can't allocate buffer for new CLT LUN and chunk map.!");
        ovuFree(oldBuf);
        return StatusCode::OutOfSpace;
    }
    std::memset(newBuf, 0, newArea);
    uint16_t next = kFirstUniqueId;
    for (uint32_t l = 0; l < maxLuns; ++l) {
        const uint8_t* from = oldBuf + uint64_t(l) * oldBlock;
        uint8_t* to = newBuf + uint64_t(l) * stride;
        std::memcpy(to, from, 4ull * oldSlots);
        bool anyZone = false;
        for (uint32_t i = 0; i < 4 * oldSlots && !anyZone; ++i)
            anyZone = from[i] != 0;
        if (!anyZone)
            SetLunZoneCount(l, 0);
        std::memcpy(to + 4ull * z, from + 4ull * oldSlots, oldMap);
        SetLunIdentifier(l, next++);
        wr32(lunRecord(l) + kLunOffReserved, 0);
    }
    SetNextUniqueId(next);

    Zone0InfoTable::Zone0Entry* rec = z0->GetEntry(zone0EntryId);
    StatusCode rc = writePieces(zmdt, newBuf, newArea, rec->zone, rec->startOffset + kSectorSize);
    if (rc != StatusCode::Success) {
        // The flag stays set on disk: the next load starts again from the copy.
        debugLine("CLT:upgrade: can't write new CLT chunk ... can't continue!");
        ovuFree(oldBuf);
        ovuFree(newBuf);
        return rc;
    }
    IOTracker b(IOTracker::RW);
    SetFlags(GetFlags() & ~CAT_ZONE_INFO_CLT_UPGRADE_IN_PROGRESS);
    if (WriteCATZoneHeaderData(b) != StatusCode::Success) {
        debugLine("CLT: upgrade can't write new CLT header zone0 user area!");
        ovuFree(oldBuf);
        ovuFree(newBuf);
        return StatusCode::InternalError;
    }
    if (z0->EraseEntry(Zone0InfoTable::LunDeleteId, b) != StatusCode::Success)
        debugLine("CLT: upgrade can't erase temporary zone0 user area!");
    b.commit();
    ovuFree(oldBuf);
    ovuFree(newBuf);

    std::ostringstream text;
    text << "CLT: Successfully upgraded zone0 user area to version " << kVersion;
    postEvent(text.str());
    return StatusCode::Success;
}
