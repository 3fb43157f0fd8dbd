/*
 * Keeps the map's small zone-0 record, in memory and on disk, and brings the record and the lookup
 * table into service at pack load. Loading finds the record's zone-0 entry, makes a fresh record
 * if there is none, reads and validates it, and hands its maximum LBA to the pack geometry; the
 * lookup table is loaded only after that. Disk writes of the record all go through one routine
 * that stamps the CRC first. The record buffer is shared by all these steps, and the manager's
 * start-up, load and unload hold lCATMLock while they run.
 */
#include "cat/CATManager.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

#include "cat/ClusterManager.h"
#include "include/DrivePackInfo.h"
#include "pack/EventLogManager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "platform/FlashConfigData.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

Trace CATMTraceErrorFlow("catmanager", "error", "flow", true);

namespace {

void traceError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void traceError(const char* format, ...)
{
    // Text beyond 255 characters is cut off, since vsnprintf stops at the buffer's size and still
    // terminates the string.
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    CATMTraceErrorFlow << text << std::flush;
}

void postEvent(const std::string& text)
{
    // Without an event log the event is dropped silently, so callers need not check for one.
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

// The record's zone-0 entry, or null when it holds no record.
Zone0InfoTable::Zone0Entry* recordEntry(Zone0InfoTable* table)
{
    Zone0InfoTable::Zone0Entry* e = table->GetEntry(CATManager::kZone0Entry);
    return e->startOffset == 0 ? nullptr : e;
}

}  // namespace

CATManager* CATManager::GetInstance()
{
    static CATManager instance;
    return &instance;
}

CATManager::CATManager() : lCATMLock("lCATMLock", 19)
{
    mStats.clear();
    mReadDataPerf.Clear();
    mReadAheadPerf.Clear();
    mWriteDataPerf.Clear();
    mZoneManager = ZoneManager::GetInstance();
    mZone0InfoTable = Zone0InfoTable::GetInstance();
    // Zeroed at once, so that until a record is loaded or made the signature cannot match and
    // Validate answers BadSignature.
    mCATMRecord = static_cast<uint8_t*>(ovuMemalign(32, kRecordBytes));
    std::memset(mCATMRecord, 0, kRecordBytes);
    mErrorInjection.declareAPIInjectionPoint("ClusterRangeAllocate.OOR", kInjectRangeAllocateOOR,
                                             "ClusterRangeAllocate returns LBA out-of-range");
    mErrorInjection.declareAPIInjectionPoint("ClusterRangeCheck.OOR", kInjectRangeCheckOOR,
                                             "ClusterRangeCheck returns LBA out-of-range");
    mErrorInjection.declareAPIInjectionPoint("CATM.Test", kInjectTest, "CATM test point");
}

CATManager::~CATManager()
{
    ovuFree(mCATMRecord);
}

uint32_t CATManager::field(uint32_t offset) const
{
    uint32_t v;
    // Copying the bytes avoids reading the byte buffer through a pointer of another type; setField
    // does the same for writes.
    std::memcpy(&v, mCATMRecord + offset, 4);
    return v;
}

void CATManager::setField(uint32_t offset, uint32_t value)
{
    std::memcpy(mCATMRecord + offset, &value, 4);
}

void CATManager::stampCRC()
{
    // The CRC field lies inside the covered bytes (offset 12 of 40), so it must be zero during the
    // computation; Validate zeroes it in the same way. The length comes from the record's size
    // field, which therefore has to be set before this call.
    setField(kOffCRC, 0);
    InitCRC();
    setField(kOffCRC, GetCRC(mCATMRecord, field(kOffSize)));
}

uint64_t CATManager::DefaultMaxLbaFor(uint32_t maxLunSize)
{
    if (maxLunSize == 0)
        maxLunSize = 2;
    if (maxLunSize > 16)
        maxLunSize = 16;
    // 1 and 2 TiB stop 136 sectors short of the power of two; larger sizes are exact.
    if (maxLunSize == 1)
        return 0x7FFFFF77ull;
    if (maxLunSize == 2)
        return 0xFFFFFF77ull;
    // For 3 this gives 3 * 0x80000000 - 1 = 0x17FFFFFFF, which is why the record holds the value
    // in a low and a high half.
    return uint64_t(maxLunSize) * (1ull << 31) - 1;
}

void CATManager::FormatLunSize(std::ostream& out, uint64_t sectors)
{
    // A stream of its own keeps the switch to hexadecimal from leaking into the caller's stream.
    std::ostringstream text;
    text << "0x" << std::hex << sectors << std::dec << " (~";
    SizeDumper(sectors * 512).dump(text, 2);
    text << ")";
    out << text.str();
}

StatusCode CATManager::Initialize()
{
    LockObject::ExclusiveLockInstance hold(&lCATMLock);
    mEventManager = EventManager::GetInstance();
    return mCLT.Initialize(Zone0InfoTable::CATLookupId, CLTSignature);
}

StatusCode CATManager::LoadDiskPack()
{
    LockObject::ExclusiveLockInstance hold(&lCATMLock);
    mZoneManager = ZoneManager::GetInstance();
    mClusterManager = ClusterManager::GetInstance();
    mHostLbaTracker = SystemState::GetInstance()->pHostLbaCacheTracker;
    mHostCache = SystemState::GetInstance()->mapHostCache();
    // The record comes first. If it fails, the lookup table is not touched and the code goes back
    // to the caller.
    StatusCode rc = Load();
    if (rc != StatusCode::Success) {
        traceError("CATManager::LoadDiskPack: CATM.LoadDiskPack failed ...\n");
        return rc;
    }
    rc = mCLT.LoadDiskPack(kLookupSlack);
    if (rc != StatusCode::Success) {
        traceError("CATManager::LoadDiskPack: CLT.LoadDiskPack failed ...\n");
        return rc;
    }
    // Set only after both the record and the lookup table have loaded, so an early return above
    // does not mark the manager as loaded.
    mLoaded = 1;
    return StatusCode::Success;
}

StatusCode CATManager::UnloadDiskPack()
{
    LockObject::ExclusiveLockInstance hold(&lCATMLock);
    mCLT.UnloadDiskPack();
    mLoaded = 0;
    return StatusCode::Success;
}

StatusCode CATManager::internalConsistencyCheck(std::ostream& out)
{
    LockObject::ExclusiveLockInstance hold(&lCATMLock);
    return mCLT.internalConsistencyCheck(out);
}

StatusCode CATManager::externalConsistencyCheck(std::ostream& out)
{
    return mCLT.externalConsistencyCheck(out);
}

void CATManager::InitializeCATM(bool createEntry)
{
    // A fresh record is made only for a pack that is being created.
    OVU_ASSERT_OP(SystemState::GetInstance()->clearDiskRequested, ==, true);
    // The assertion belongs to this entry point alone. Load calls writeFresh directly, because it
    // may need a new record on a pack whose disks were not cleared.
    writeFresh(createEntry);
}

void CATManager::writeFresh(bool createEntry)
{
    std::memset(mCATMRecord, 0, kRecordBytes);
    std::memcpy(mCATMRecord, kSignature, 8);
    setField(kOffSize, kCoveredSize);
    setField(kOffVersion, kRecordVersion);
    // Starts at 2, the value that stands if the flash lookup leaves the variable unchanged.
    uint32_t maxLunSize = 2;
    FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::MaxLunSize, maxLunSize);
    const uint64_t maxLba = DefaultMaxLbaFor(maxLunSize);
    // A maximum of 0x17FFFFFFF is stored as low 0x7FFFFFFF and high 1.
    setField(kOffMaxLbaLow, uint32_t(maxLba));
    setField(kOffMaxLbaHigh, uint32_t(maxLba >> 32));
    setField(kOffMaxLbaOffset, 0);

    // The new zone-0 entry and the record's sectors go under one transaction, committed together
    // at the end.
    IOTracker t(IOTracker::RW);
    if (createEntry)
        mZone0InfoTable->CreateEntry(kZone0Entry, kRecordVersion, kRecordBytes,
                                     reinterpret_cast<const unsigned char*>(kSignature), t);
    // Write failures are not passed on: the record in memory serves this load.
    writeRecord(t);
    t.commit();
}

StatusCode CATManager::writeRecord(IOTracker& iot)
{
    Zone0InfoTable::Zone0Entry* e = mZone0InfoTable->GetEntry(kZone0Entry);
    // Stamped before the checks below, so the copy in memory carries a matching CRC even when
    // DiskPackNotLoaded is returned. Committing the transaction is left to the caller.
    stampCRC();
    ZoneMetaDataTracker* zmdt = SystemState::GetInstance()->pZoneMetaDataTracker;
    if (!zmdt || e->startOffset == 0)
        return StatusCode::DiskPackNotLoaded;
    return zmdt->WriteThroughCache(mCATMRecord, kRecordSectors, e->zone, e->startOffset, iot);
}

StatusCode CATManager::SaveCATM(IOTracker& iot)
{
    return writeRecord(iot);
}

StatusCode CATManager::Validate()
{
    if (std::memcmp(mCATMRecord, kSignature, 8) != 0)
        return StatusCode::BadSignature;
    const uint32_t version = field(kOffVersion);
    if (version == 1) {
        // The previous format has no CRC to check.
        std::ostringstream text;
        text << "CATM: update version number from " << version << " to " << kRecordVersion;
        postEvent(text.str());
        IOTracker t(IOTracker::RW);
        // The version is raised before writeRecord because the CRC stamped there covers it. The
        // record and the version in its zone-0 entry change under the same transaction, so that
        // both say 2 afterwards.
        setField(kOffVersion, kRecordVersion);
        writeRecord(t);
        mZone0InfoTable->UpdateVersionNumber(kZone0Entry, kRecordVersion, t);
        t.commit();
        return StatusCode::Success;
    }
    const uint32_t size = field(kOffSize);
    // The CRC covers what the record says, and never more than the record.
    if (size > kRecordBytes) {
        traceError("CATM: covered size %u exceeds the record's %u bytes\n", size, kRecordBytes);
        return StatusCode::BadMetadata;
    }
    const uint32_t stored = field(kOffCRC);
    setField(kOffCRC, 0);
    InitCRC();
    const uint32_t actual = GetCRC(mCATMRecord, size);
    // The stored CRC is put back whatever the outcome, leaving the record in memory as it was
    // read.
    setField(kOffCRC, stored);
    if (actual != stored) {
        traceError("CATM: Bad checksum, actual 0x%08x stored 0x%08x\n", actual, stored);
        return StatusCode::BadMetadataCRC;
    }
    return StatusCode::Success;
}

StatusCode CATManager::Load()
{
    Zone0InfoTable::Zone0Entry* e = recordEntry(mZone0InfoTable);
    // Without an entry, or with one whose record was never written, the
    // record is made afresh: the pack is usable with the default LUN size,
    // cleared disks or not.
    if (!e) {
        writeFresh(true);
        // The entry is looked up again because writeFresh has just tried to create it. If it still
        // has no start offset, the load gives up here.
        e = recordEntry(mZone0InfoTable);
        if (!e)
            return StatusCode::CorruptedZone0Entry;
    }
    // Version 1 is let through because Validate converts such a record; any other version is
    // refused before anything is read.
    if (e->version != 1 && e->version != kRecordVersion) {
        traceError("Incorrect CATM Zone 0 entry version found. Versions expected: %u or %u. Version found: %u\n",
                   kRecordVersion, 1u, unsigned(e->version));
        return StatusCode::BadMetadata;
    }
    ZoneMetaDataTracker* zmdt = SystemState::GetInstance()->pZoneMetaDataTracker;
    IOTracker ro(IOTracker::READ_ONLY);
    // A record made just above is read back too, so new and old records pass the same validation.
    StatusCode rc = zmdt->ReadThroughCache(mCATMRecord, kRecordSectors, e->zone, e->startOffset, ro);
    if (rc != StatusCode::Success) {
        coutTrace << "Unable to read our metadata from Zone 0: " << rc << ". Aborting" << std::endl;
        return rc;
    }
    rc = Validate();
    if (rc == StatusCode::BadMetadataCRC) {
        traceError("CATM invalid\n");
        return rc;
    }
    // An entry whose record begins with eight zero bytes was allotted but never filled in. It gets
    // a fresh record in place, without creating the entry again; any other unknown signature is
    // refused below.
    static const uint8_t kZeros[8] = {};
    if (rc == StatusCode::BadSignature && std::memcmp(mCATMRecord, kZeros, 8) == 0) {
        writeFresh(false);
    } else if (rc != StatusCode::Success) {
        // A foreign signature or an impossible size: not ours to overwrite.
        traceError("CATM invalid\n");
        return rc;
    }

    // The high half is widened before the shift, which would otherwise lose it.
    const uint64_t stored = (uint64_t(field(kOffMaxLbaHigh)) << 32) | field(kOffMaxLbaLow);
    SystemDrivePackInfo.SetMaxDefaultLBA(stored - field(kOffMaxLbaOffset));
    std::ostringstream text;
    text << "CAT: Default LUN size is ";
    // The highest LBA is one less than the sector count: a stored 0xFFFFFF77 is reported as
    // 0xFFFFFF78 sectors.
    FormatLunSize(text, stored + 1);
    postEvent(text.str());
    return StatusCode::Success;
}

void CATManager::ClearDefaultLunSize()
{
    // Only memory changes here: nothing is written to disk, and the CRC field keeps its old value
    // until the record is next stamped.
    setField(kOffMaxLbaHigh, 0);
    setField(kOffMaxLbaLow, 0);
    setField(kOffMaxLbaOffset, 0);
    SystemDrivePackInfo.UnsetMaxDefaultLBA();
}
