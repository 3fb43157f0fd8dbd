/*
 * Keeps the lookup table's record in one memory buffer and moves it between there and its zone-0
 * entry. ComputeGeometry turns the pack's sizes into the record's layout and allocates it zeroed;
 * SetViews must then run before a zone list or chunk bitmap is touched. Fields are read and
 * written at byte offsets in that buffer, and the write methods send the whole record, its header
 * sector or a stretch of sectors through the zone metadata tracker. The table is created on
 * demand, from the lookup of its zone-0 entry.
 */
#include "cat/catlookuptable/CATLookupTable.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "cat/ClusterManager.h"
#include "cat/catlookuptable/LunDelete.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/EventLogManager.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/DebugStream.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"

std::atomic<uint32_t> CATLookupTable::numberOfSectorsPerChunk{1};

const char CLTSignature[9] = "CATLooku";

Trace CLTTraceErrorFlow("clt", "error", "flow", true);
Trace CLTTraceAllInfo("clt", "info", "flow", true);
Trace CLTTraceVrbh("clt", "vrbh", "flow", false);

DiagnosticHandler CLTDiagnosticsHandler(CLTDiags, "CLT", 55);

namespace {

const char* const kSource = ".CATLookupTable";

void debugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLine(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    dbgVPrintf(kSource, false, format, ap);
    va_end(ap);
}

void post(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

std::string hex(uint64_t v, int width)
{
    std::ostringstream s;
    s << "0x" << std::hex << std::setfill('0') << std::setw(width) << v;
    return s.str();
}

std::unique_ptr<ConsoleCommand> reportLunsCommand;

} // namespace

CATLookupTable::CATLookupTable() : rCLTLock("rCLTLock")
{
    mErrorInjection.declareAPIInjectionPoint("ReadCATZoneInfoData.CZ0E", ReadCATZoneInfoDataCZ0E,
                                             "ReadCATZoneInfoData returns corrupted zone 0 entry");
    mErrorInjection.declareAPIInjectionPoint("ClusterRangeGet.OOR", ClusterRangeGetOOR,
                                             "ClusterRangeGet returns LBA out-of-range");
    mErrorInjection.declareAPIInjectionPoint("Update.WriteFail", UpdateWriteFail,
                                             "Update fails to write the CAT sectors back");
    chunkZeroingTimings.Clear();
}

CATLookupTable::~CATLookupTable() { FreeRecord(); }

StatusCode CATLookupTable::Initialize(uint32_t entryId, const char* sig)
{
    zone0EntryId = entryId;
    std::memset(signature, 0, sizeof signature);
    // Copies at most 8 bytes, the rest staying zero. "CATLooku" fills all 8, so the field has no
    // terminator and must be handled by its size, not as a C string.
    for (size_t i = 0; i < sizeof signature && sig[i] != '\0'; ++i)
        signature[i] = sig[i];
    diskPackLoaded = false;
    FreeRecord();
    if (!reportLunsCommand)
        reportLunsCommand = std::make_unique<ConsoleCommand>("reportLuns", "report configured LUNs",
                                                             &CATLookupTable::reportLunsConCom);
    return StatusCode::Success;
}

StatusCode CATLookupTable::UnloadDiskPack()
{
    // LunDelete is unloaded first, while the record is still allocated.
    LunDelete::GetInstance()->UnloadDiskPack();
    FreeRecord();
    diskPackLoaded = false;
    return StatusCode::Success;
}

// Each call sizes and allocates the record afresh, so what the old buffer held is gone and
// zoneList and chunkMap are null until SetViews runs.
void CATLookupTable::ComputeGeometry()
{
    CopyDrivePackData();
    // Clusters are 4096 bytes on every pack; a cluster group not set yet must not divide by zero.
    if (mClusterSize < kSectorSize)
        mClusterSize = 4096;
    maxLuns = SystemState::GetInstance()->getMaxLuns();
    zoneMetaDataTracker = SystemState::GetInstance()->pZoneMetaDataTracker;
    clusterManager = ClusterManager::GetInstance();

    // 512 / 7 gives 73 entries and 1 spare byte, so no entry straddles two sectors.
    catEntriesPerSector = kSectorSize / CATEntry::kBytes;
    spareBytesPerSector = kSectorSize % CATEntry::kBytes;
    sectorsPerZone = mZoneSize / kSectorSize;
    catEntriesPerZone = catEntriesPerSector * sectorsPerZone;
    sectorsPerCluster = mClusterSize / kSectorSize;
    // Slots for 2^32 clusters per LUN, 16 TiB at 4096 bytes each. A zone's entries are counted in
    // whole units of 1024, and one slot is added for the remainder of the division. With 149504
    // entries per zone: 4194304 / 146 + 1 = 28729 slots. A zone of fewer than 1024 entries would
    // divide by zero without the inner test.
    const uint64_t perK = catEntriesPerZone / 1024;
    catZonesPerLun = uint32_t((uint64_t(1u << 30) / mClusterSize * 16) / (perK == 0 ? 1 : perK) + 1);
    const uint32_t cpz = mRegionSize > kLargeRegion ? kChunksLargeRegion : kChunksSmallRegion;
    uint32_t spc = mZoneSize / cpz / kSectorSize;
    // A zone of fewer sectors than chunks still divides into chunks of one sector.
    if (spc == 0)
        spc = 1;
    chunksPerZone.store(cpz, std::memory_order_relaxed);
    numberOfSectorsPerChunk.store(spc, std::memory_order_relaxed);
    chunkMapSize = uint32_t(uint64_t(cpz) * catZonesPerLun / 8);
    // Rounded up to whole sectors, so that one LUN's block can be read or written alone: 4100
    // bytes of list and bitmap take 4608.
    lunBlockSize = (4 * catZonesPerLun + chunkMapSize + kSectorSize - 1) / kSectorSize * kSectorSize;
    recordSize = kSectorSize + MAX_LUNS * lunBlockSize;
    AllocateRecord();
}

// Must run again after every AllocateRecord, which frees the buffer the views pointed into. The
// bitmap begins right behind the zone list; both stay 4-byte aligned, since blocks are multiples
// of 512 bytes and the buffer starts on a multiple of 32.
void CATLookupTable::SetViews()
{
    for (uint32_t l = 0; l < MAX_LUNS; ++l) {
        uint8_t* block = record + kSectorSize + l * lunBlockSize;
        zoneList[l] = reinterpret_cast<uint32_t*>(block);
        chunkMap[l] = reinterpret_cast<uint32_t*>(block + 4 * catZonesPerLun);
    }
}

void CATLookupTable::AllocateRecord()
{
    FreeRecord();
    record = static_cast<uint8_t*>(ovuMemalign(32, recordSize == 0 ? 32 : recordSize));
    OVU_ASSERT_PTR(record, !=, nullptr);
    std::memset(record, 0, recordSize);
}

// The views are cleared with the buffer, so none is left pointing into freed memory.
void CATLookupTable::FreeRecord()
{
    ovuFree(record);
    record = nullptr;
    for (uint32_t l = 0; l < MAX_LUNS; ++l) {
        zoneList[l] = nullptr;
        chunkMap[l] = nullptr;
    }
}

bool CATLookupTable::HasLunBeenUsed(uint32_t lun)
{
    rCLTLock.Lock();
    // The null test comes first because the LUN count is itself read from the record. That count
    // is data, so the fixed limit of 16 is tested as well.
    const bool used = record != nullptr && lun < GetLunCount() && lun < MAX_LUNS && GetLunZoneCount(lun) != 0;
    rCLTLock.LockRelease();
    return used;
}

uint16_t CATLookupTable::getLunIdentifier(uint32_t lun) const
{
    if (!(lun < MAX_LUNS))
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "lun < MAX_LUNS");
    return rd16(kOffUniqueId + 2 * lun);
}

// Returns a reference to the entry itself, not a copy. Length 0 means there is no entry yet: with
// create it is made, otherwise the empty one is returned. An unexpected version is only printed
// here; ReadCATZoneInfoHeader is what refuses it.
Zone0InfoTable::Zone0Entry& CATLookupTable::GetCLTZone0InfoTable(bool create)
{
    Zone0InfoTable::Zone0Entry* entry = Zone0InfoTable::GetInstance()->GetEntry(zone0EntryId);
    if (entry->length != 0) {
        if (entry->version != 4 && entry->version != 2 && entry->version != 1) {
            FILE* out = dbgStream ? dbgStream : stdout;
            std::fprintf(out, "%s: ", kSource);
            std::fprintf(out,
                         "GetCLTZone0InfoTable: Incorrect CLT Zone 0 Info Table. Versions expected: %lu. "
                         "Version found: %lu.\n",
                         4UL, static_cast<unsigned long>(entry->version));
            std::fflush(out);
        }
        return *entry;
    }
    if (create)
        *entry = CreateCLTZone0InfoTable();
    return *entry;
}

Zone0InfoTable::Zone0Entry& CATLookupTable::CreateCLTZone0InfoTable()
{
    if (!SystemState::GetInstance()->clearDiskRequested)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__,
                              "SystemManager::GetInstance ().clearDiskRequested ()", 0, OVU_ASSERT_RELATION,
                              "==", "true", 1);
    IOTracker iot(IOTracker::RW);
    Zone0InfoTable::Zone0Entry* entry = Zone0InfoTable::GetInstance()->CreateEntry(
        zone0EntryId, kVersion, recordSize, reinterpret_cast<const unsigned char*>(signature), iot);
    OVU_ASSERT_PTR(entry, !=, nullptr);
    // Committed before the header is written: InitCLTZone0InfoHeader ends in WriteCATZoneInfoData,
    // which looks the entry up again for its zone and offset.
    iot.commit();
    InitCLTZone0InfoHeader(*entry);
    return *entry;
}

void CATLookupTable::InitCLTZone0InfoHeader(Zone0InfoTable::Zone0Entry& entry)
{
    // Starting from zeros leaves every zone list empty, every chunk unused and every unique
    // identifier 0.
    std::memset(record, 0, recordSize);
    std::memcpy(record, signature, sizeof signature);
    wr16(kOffHeaderLength, kHeaderLength);
    wr16(kOffVersion, kVersion);
    wr32(kOffLunCount, maxLuns);
    wr16(kOffNextUniqueId, kFirstUniqueId);
    const uint64_t defaultMax = SystemDrivePackInfo.GetMaxDefaultLBA();
    for (uint32_t l = 0; l < maxLuns && l < MAX_LUNS; ++l) {
        wr32(lunRecord(l) + kLunOffNumber, l);
        wr32(lunRecord(l) + kLunOffReserved, 0);
        SetLunZoneCount(l, 0);
        SetMaxLBA(l, defaultMax);
    }
    wr32(kOffChunksPerZone, chunksPerZone.load(std::memory_order_relaxed));
    const StatusCode rc = WriteCATZoneInfoData();
    if (rc != StatusCode::Success) {
        coutTrace << "Unable to write our Zone 0 data ... " << rc << ". Giving up." << std::endl;
        OVU_ASSERT(false);
    }
    post("CLT: created metadata in zone " + std::to_string(entry.zone) + " offset " + hex(entry.startOffset, 8) +
         " size " + hex(recordSize, 8) + " version " + std::to_string(GetVersion()));
    post("CLT: maxLuns " + std::to_string(GetLunCount()) + " MAX_DEFAULT_LBA " + hex(defaultMax, 16) +
         " num of zones for each CLT " + std::to_string(catZonesPerLun));
}

// The position's distance from the start of the record is also its offset on disk, as both share
// one layout. The CRC is left as it is: it covers only the first 382 bytes, so a change to a LUN
// block does not affect it. Nothing is committed here; the transaction is the caller's.
StatusCode CATLookupTable::WriteCATZoneInfoData(uint8_t* position, uint32_t sectors, IOTracker& iot)
{
    Zone0InfoTable::Zone0Entry& entry = GetCLTZone0InfoTable(false);
    const uint32_t o = uint32_t(position - record);
    const StatusCode rc = zoneMetaDataTracker->WriteThroughCache(position, sectors, entry.zone, entry.startOffset + o, iot);
    if (rc != StatusCode::Success)
        CLTTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "
                          << "Error: CLT: WriteCATZoneInfoData: writing CAT zone config metadata failed! offset = "
                          << o << ", sectors = " << sectors << std::endl;
    return rc;
}

StatusCode CATLookupTable::WriteCATZoneInfoData()
{
    Zone0InfoTable::Zone0Entry& entry = GetCLTZone0InfoTable(false);
    // Zeroed first because the field, at offset 280, lies inside the 382 bytes summed; a leftover
    // value would change the result.
    wr32(kOffCRC, 0);
    wr32(kOffCRC, ::GetCRC(record, GetHeaderLength()));
    // A record of 40960 bytes goes out as 32, 32 and 16 sectors. Each piece has its own
    // transaction, so a failure returns with the pieces before it already committed.
    for (uint32_t done = 0; done < recordSize;) {
        const uint32_t piece = std::min(kMaxPieceBytes, recordSize - done);
        IOTracker iot(IOTracker::RW);
        const StatusCode rc = zoneMetaDataTracker->WriteThroughCache(record + done, piece / kSectorSize, entry.zone,
                                                                     entry.startOffset + done, iot);
        if (rc != StatusCode::Success) {
            CLTTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "
                              << "Error: CLT: WriteCATZoneInfoData: writing CAT zone config metadata failed!"
                              << std::endl;
            return rc;
        }
        (void)iot.commit();
        done += piece;
    }
    return StatusCode::Success;
}

// One sector is enough, as the 382 bytes under the CRC all lie in the first 512. The commit is
// left to the caller.
StatusCode CATLookupTable::WriteCATZoneHeaderData(IOTracker& iot)
{
    Zone0InfoTable::Zone0Entry& entry = GetCLTZone0InfoTable(false);
    wr32(kOffCRC, 0);
    wr32(kOffCRC, ::GetCRC(record, GetHeaderLength()));
    const StatusCode rc = zoneMetaDataTracker->WriteThroughCache(record, 1, entry.zone, entry.startOffset, iot);
    if (rc != StatusCode::Success)
        debugLine("Error: CATLookupTable writing CAT zone header meta data failed!\n");
    return rc;
}

// Without a zone-0 entry this succeeds and leaves the record as it was, so Success alone does not
// mean that a table was read.
StatusCode CATLookupTable::ReadCATZoneInfoHeader(IOTracker& iot)
{
    Zone0InfoTable::Zone0Entry& entry = GetCLTZone0InfoTable(false);
    if (entry.length == 0)
        return StatusCode::Success;
    if (entry.version != 4 && entry.version != 2 && entry.version != 1) {
        debugLine("Incorrect version Zone 0 version for CLT: %lu / %lu\n", 4UL, static_cast<unsigned long>(entry.version));
        return StatusCode::CorruptedZone0Entry;
    }
    const StatusCode rc = zoneMetaDataTracker->ReadThroughCache(record, 1, entry.zone, entry.startOffset, iot);
    if (rc != StatusCode::Success) {
        debugLine("Error: CATLookupTable reading CAT zone config meta data header failed!\n");
        return rc;
    }
    static const uint8_t zeros[8] = {};
    // Eight zero bytes are accepted like the signature; any other start is reported as corrupt.
    if (std::memcmp(record, signature, 8) == 0 || std::memcmp(record, zeros, 8) == 0)
        return StatusCode::Success;
    uint64_t sig;
    std::memcpy(&sig, record, 8);
    CLTTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "
                      << "Corrupted CLT zone0 table, sig = " << hex(sig, 16) << std::endl;
    CLTTraceErrorFlow << "[" << std::string(reinterpret_cast<const char*>(record), 8) << "]" << std::endl;
    return StatusCode::CorruptedZone0Entry;
}

StatusCode CATLookupTable::ReadOneCATZoneInfoData(uint32_t lun, IOTracker& iot)
{
    // Creates the table when there is none. That clears the whole record in memory, the other
    // LUNs' blocks included, before this block is read.
    Zone0InfoTable::Zone0Entry& entry = GetCLTZone0InfoTable(true);
    const uint32_t o = kSectorSize + lun * lunBlockSize;
    const StatusCode rc =
        zoneMetaDataTracker->ReadThroughCache(record + o, lunBlockSize / kSectorSize, entry.zone, entry.startOffset + o, iot);
    if (rc != StatusCode::Success)
        CLTTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "
                          << "Error: CLT: failed to read CLT for LUN " << lun << " " << rc << std::endl;
    return rc;
}

void CATLookupTable::WriteCapacity(std::ostream& os, uint64_t maxLba)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "XiB"};
    // Needs 128 bits: 2^64 sectors of 512 bytes are 2^73 bytes.
    const unsigned __int128 b = (static_cast<unsigned __int128>(maxLba) + 1) * 512;
    // Finds the largest unit that leaves at least 1, each 10 bits of shift being one unit. For
    // maxLba 3071, 1572864 bytes stop at k = 20, and the rest, 524288 * 100 >> 20, gives 50:
    // "1.50MiB". The fraction is cut off, not rounded, and plain bytes have none.
    unsigned k = 0;
    if (b >= 1024)
        while ((b >> k) >= 1024)
            k += 10;
    os << std::dec << static_cast<uint64_t>(b >> k);
    if (k > 0) {
        const unsigned __int128 rest = b - ((b >> k) << k);
        os << "." << std::setw(2) << std::setfill('0') << static_cast<uint64_t>((rest * 100) >> k);
    }
    os << units[k / 10 < 7 ? k / 10 : 6];
}

std::ostream& CATLookupTable::Dump(std::ostream& os, bool verbose)
{
    // WriteCapacity leaves the stream's fill at '0' and its base decimal, so the caller's format
    // is saved here and put back at the end.
    std::ios saved(nullptr);
    saved.copyfmt(os);
    if (diskPackLoaded) {
        os << std::dec << "CAT Lookup Table Information:" << std::endl;
        os << "CLT version = " << GetVersion() << ", size = " << GetHeaderLength() << ", CRC = " << hex(GetCRC(), 8)
           << std::endl;
        os << "Total supported number of LUNs = " << GetLunCount() << std::endl;
        os << "Each LUN can use " << catZonesPerLun << " CAT Zones " << "with chunk map size "
           << (lunBlockSize - 4 * catZonesPerLun) << std::endl;
        os << "CAT entries per zone " << hex(catEntriesPerZone, 8) << std::endl;
        os << "Next LUN identifier " << std::dec << GetNextUniqueId() << std::endl;
        os << "Flags: ";
        if (GetFlags() & CAT_ZONE_INFO_RECOVERY_SECTOR_WRITTEN)
            os << "CAT_ZONE_INFO_RECOVERY_SECTOR_WRITTEN ";
        if (GetFlags() & CAT_ZONE_INFO_CLT_UPGRADE_IN_PROGRESS)
            os << "CAT_ZONE_INFO_CLT_UPGRADE_IN_PROGRESS ";
        os << std::endl << std::endl;
        reportLuns(os);
        if (verbose) {
            os << std::endl;
            for (uint32_t l = 0; l < GetLunCount() && l < MAX_LUNS; ++l) {
                if (GetLunZoneCount(l) != 0) {
                    os << std::dec << "LUN " << l << " has " << GetLunZoneCount(l) << " zones"
                       << " and unique identifier " << getLunIdentifier(l) << " max LBA " << hex(GetMaxLBA(l), 16)
                       << " (";
                    WriteCapacity(os, GetMaxLBA(l));
                    os << ")" << std::endl;
                }
                // Also runs for a LUN whose zone count is 0, so a zone still in its list shows up.
                // Slot s starts at entry s * catEntriesPerZone, at 8 sectors an entry: with 149504
                // entries per zone, slot 1 begins at LBA 1196032.
                for (uint32_t s = 0; s < catZonesPerLun; ++s)
                    if (zoneList[l][s] != 0)
                        os << std::dec << "Zone " << zoneList[l][s] << " is used for LUN "
                           << rd32(lunRecord(l) + kLunOffNumber) << " CAT zone " << s << " starting at LBA "
                           << hex(uint64_t(s) * catEntriesPerZone * 8, 16) << std::endl;
            }
        }
    }
    os << std::endl << "LUN DELETE" << std::endl << "----------" << std::endl;
    LunDelete::GetInstance()->Dump(os, verbose);
    os.copyfmt(saved);
    return os;
}

void CLTDiags(std::ostream& os) { os << "These are the diags for the CLT" << std::endl; }

