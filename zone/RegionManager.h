#ifndef OVU_ZONE_REGIONMANAGER_H
#define OVU_ZONE_REGIONMANAGER_H

// The region manager cuts every logical disk of the pack into fixed-size
// regions and keeps, on that disk, the allocation metadata of its regions in
// two copies: an RMMD header sector followed by the RABM bitmap. For every
// loaded logical disk it holds one LogicalDiskMap with that metadata in memory.
//
// Lock: RMldMapLock guards every map, the count and the in-memory metadata.
// Loads and removals hold it exclusively; queries and region I/O shared.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "include/EndianTypes.h"
#include "pack/ErrorMan.h"
#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"
#include "util/Trace.h"
#include "zone/RecoveryBlock.h"

// The region manager's traces: failures on the error trace, progress and
// per-transfer detail on the flow traces (off at first).
extern Trace rmTraceVrblFlow;
extern Trace rmTraceVrbmFlow;
extern Trace rmTraceVrbhFlow;
extern Trace rmTraceAllError;
extern Trace rmTraceAllWarn;
extern Trace rmTraceAllInfo;

class DataWindow;
class DiskPackManager;
class IOTracker;
struct _IORequest;

namespace rm {

constexpr uint32_t SectorBytes = 512;
constexpr uint16_t MaxLogicalDisks = 24;
constexpr uint32_t HeaderSignature = 0x524D4D44;  // "RMMD"
constexpr uint32_t BitmapSignature = 0x5241424D;  // "RABM"
constexpr uint32_t CurrentVersion = 8;
constexpr uint32_t OldestVersion = 3;
constexpr uint32_t CreatedHeaderSize = 12;
constexpr uint32_t DefaultRegionBytes = 44728320;  // 87,360 sectors
constexpr uint32_t NewDiskPadding = 8;
constexpr uint32_t MetaDataTableEntries = 10;
constexpr uint32_t BitmapHeadBytes = 12;
// A zone holds 24 regions of data and its entry up to 72 region slots; zone
// offsets and slot positions are 32-bit byte counts.
constexpr uint32_t RegionsPerZone = 24;
constexpr uint32_t MaxZoneSlots = 72;

// Bitmap bytes for R regions: head and bits rounded up to whole sectors.
constexpr uint32_t bitmapBytes(uint32_t regions)
{
    // 64-bit: near 2^32 regions the bit count would wrap to a one-sector bitmap.
    return static_cast<uint32_t>(((uint64_t(regions) + 7) / 8 + BitmapHeadBytes + SectorBytes - 1) / SectorBytes *
                                 SectorBytes);
}
// The bitmap sector that holds region r's bit.
constexpr uint32_t bitmapSector(uint32_t region) { return (region / 8 + BitmapHeadBytes) / SectorBytes; }
// Every redundancy type's column share of a region is a whole number of its
// stripe lines only for regions of a multiple of this many sectors (both
// default sizes are); other sizes leave a dual-parity zone short of the
// zone size, which the layers above it do not allow for.
constexpr uint32_t RegionSectorMultiple = 480;
// May a region of this many bytes make zones whose offsets fit 32 bits and
// whose every type holds the whole zone size?
constexpr bool regionSizeUsable(uint64_t regionBytes)
{
    return regionBytes != 0 && regionBytes * MaxZoneSlots < (uint64_t(1) << 32) &&
           regionBytes % (uint64_t(RegionSectorMultiple) * SectorBytes) == 0;
}

}  // namespace rm

// The RMMD header sector exactly as stored: big-endian, the padding alone
// little-endian.
struct rMMDHeader
{
    struct MetaDataEntry
    {
        BE16 logicalDisk;
        BE16 unused;
        BE32 region;
    };

    BE32 signature;       // 0
    BE32 version;         // 4
    BE32 headerSize;      // 8
    BE32 regionSize;      // 12, sectors
    BE32 reserved16;      // 16
    BE32 generation;      // 20
    BE32 reserved24;      // 24
    BE32 bitmapSize;      // 28, bytes
    MetaDataEntry metaData[rm::MetaDataTableEntries];  // 32: ZIS locations of old versions
    BE32 crc;             // 112
    BE32 unavailRegions;  // 116
    LE32 regionPadding;   // 120, sectors
    BE64 recoveryGeneration;  // 124
    BE32 metadataAllocBase;   // 132
    uint8_t reserved136[376];

    // Entry num (below 10) of the metadata table.
    void getMetaData(uint32_t num, uint16_t& ld, uint32_t& region) const;
    // The CRC of the sector with its CRC field zero.
    uint32_t computeCRC() const;
};
static_assert(sizeof(rMMDHeader) == rm::SectorBytes);

// The head of the RABM bitmap; the bits follow, bitmapSize - 12 bytes of them.
struct rABitmap
{
    BE32 signature;
    BE32 regionCount;
    BE32 crc;
    uint8_t bits[1];  // as many as the header's bitmap size allows

    bool isSet(uint32_t region) const { return (bits[region / 8] >> (region % 8) & 1) != 0; }
    void set(uint32_t region) { bits[region / 8] = uint8_t(bits[region / 8] | 1u << (region % 8)); }
    void clear(uint32_t region) { bits[region / 8] = uint8_t(bits[region / 8] & ~(1u << (region % 8))); }
    // The CRC over `bytes` bytes with the CRC field zero.
    uint32_t computeCRC(uint32_t bytes) const;
};

// One logical disk's metadata in memory. The header comes first: it is read
// from and written to the disk directly.
struct RegionMetaData
{
    rMMDHeader header;
    rABitmap* bitmap = nullptr;  // owned, header.bitmapSize bytes
    uint64_t capacity = 0;       // sectors
    uint32_t freeCount = 0;
    uint32_t firstFreeRegion = 0;    // where user-data allocations scan from
    uint32_t firstFreeMDRegion = 0;  // where metadata allocations scan from

    // Zeroed, 32-byte aligned; null when memory is short.
    static RegionMetaData* allocate();
    static rABitmap* allocateBitmap(uint32_t bytes);
    static void freeBitmap(rABitmap* bitmap);
    static void release(RegionMetaData* md);

    uint32_t regionSectors() const { return header.regionSize; }
    uint32_t padding() const { return header.regionPadding; }
    uint32_t regionCount() const { return bitmap ? uint32_t(bitmap->regionCount) : 0; }
};

struct LogicalDiskMap
{
    uint16_t logicalDisk = 0;
    RegionMetaData* metaData = nullptr;  // owned
    uint32_t mdLBA0 = 0;
    uint32_t mdLBA1 = 0;
    bool valid = false;

    uint32_t getRegionCount() const { return metaData ? metaData->regionCount() : 0; }
    // Frees the bitmap, then the image, and clears valid.
    void release();
};

class RegionManager : public ManagerBase
{
public:
    static RegionManager* GetInstance();

    StatusCode Initialize() override;
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    StatusCode internalConsistencyCheck(std::ostream& out) override;

    // The read-only load of a pack that is only being looked at; which of the
    // two loads runs depends only on the read-write mode.
    StatusCode LoadDiskPackReadOnly();
    StatusCode UnloadDiskPackReadOnly() { return UnloadDiskPack(); }

    // ---- logical disks ----
    // Lays out and writes the metadata of logical disk ld joining the pack;
    // fills both LBAs; may clear fastResync when the disk cannot rejoin that way.
    StatusCode CreateDisk(uint16_t ld, uint32_t& mdLBA0, uint32_t& mdLBA1, uint32_t regionSizeBytes,
                          bool& fastResync);
    // Loads the metadata of a disk added to a loaded pack.
    StatusCode LoadDisk(uint16_t ld);
    StatusCode LoadDiskInternal(uint16_t ld);  // the caller holds RMldMapLock exclusively
    StatusCode RemoveDisk(uint16_t ld);
    // Reads and checks both metadata copies of the disk without loading them;
    // padding receives the metadata's region padding.
    StatusCode CheckRMMetaData(uint16_t ld, uint32_t& padding);
    StatusCode InsertLogicalDisk(uint16_t ld, LogicalDiskMap& map);
    // The caller holds RMldMapLock in any mode.
    LogicalDiskMap* FindLogicalDisk(uint16_t ld);
    LogicalDiskMap* FindFirstLogicalDisk();
    bool isDiskEar(uint16_t ld) const;

    // ---- metadata ----
    static uint64_t calcOnDiskLBA(const LogicalDiskMap* map, uint32_t region, uint32_t byteOffset);
    StatusCode ReadRMMDn(uint16_t ld, uint32_t lba, LogicalDiskMap& map);
    StatusCode ReadRMMD(uint16_t ld, LogicalDiskMap& map);
    StatusCode WriteRMMD(LogicalDiskMap* map, uint16_t bitmapLBAStart, uint16_t bitmapLBACount, IOTracker& iot);
    StatusCode ConsistencyCheckMD(uint16_t ld, LogicalDiskMap& copy0, LogicalDiskMap& copy1);
    StatusCode ReadRMMDnPhys(uint32_t lba, uint16_t slot, LogicalDiskMap& map);
    // A metadata copy read straight from the disk in a slot, for a disk whose
    // pack record is lost or in doubt: Success when the header at lba carries
    // its signature, a version this system reads and a good CRC, and the
    // bitmap after it begins as one of that size. recordedSectors: the least
    // capacity of the disk its bitmap was made for.
    StatusCode ProbeRMMetaData(uint16_t slot, uint64_t lba, uint64_t& recordedSectors);
    // Where CreateDisk puts the two copies on a disk of `capacity` sectors whose
    // disk pack manager areas are `areas` ([start, end) each, two or more),
    // with the default region size and `padding`; false when they do not fit.
    static bool DefaultMetaDataLBAs(uint64_t capacity, const std::vector<std::pair<uint64_t, uint64_t>>& areas,
                                    uint32_t padding, uint64_t lba[2]);
    // The load-time scan of a freshly read bitmap: marks the reserved regions
    // allocated, counts the free ones and finds the lowest.
    StatusCode FindFirstFreeRegion(uint32_t regionSizeBytes, uint32_t padding, uint16_t ld, rABitmap* bitmap,
                                   uint32_t& firstFree, uint32_t& freeRegions);

    // ---- addresses ----
    // The region and the offset in sectors holding an LBA.
    static StatusCode MapLBAToRegion(uint32_t regionSizeBytes, uint32_t padding, uint64_t capacity, uint64_t lba,
                                     uint32_t& region, uint32_t& offset);
    StatusCode getRegionNumber(uint16_t ld, uint64_t lba, uint32_t& region, uint32_t& offset, IOTracker* iot);

    // ---- owners and metadata relocation (RegionRelocation.cpp) ----
    // Which of the managers own a region: bit 1 the zones (a zone table copy,
    // zone data or nothing of the others), bit 2 this manager's metadata, bit
    // 4 the disk pack manager's.
    StatusCode getRegionOwner(uint16_t ld, uint32_t region, uint8_t& owner);
    // A disk error at lba, which may lie in this manager's metadata: rewritten
    // after a flush time-out, otherwise the copy is moved further into its
    // region; with no place left the logical disk is expunged. Holds
    // RMldMapLock exclusively throughout.
    void outOfBandError(uint16_t ld, uint32_t region, uint64_t lba, ErrorPolicy::errorType type, StatusCode status);
    // Moves metadata copy (0 or 1) of the disk at least 1024 sectors on in its
    // region; OutOfSpace when no place is left. The caller holds RMldMapLock
    // exclusively.
    StatusCode RelocateMetaData(uint32_t copy, uint16_t ld, LogicalDiskMap* map);
    // ---- end of owners and metadata relocation ----

    // ---- state ----
    // Set by the system manager before the full pack load; never cleared.
    void setReadWriteMode(bool on) { mReadWriteMode.store(on); }
    bool readWriteMode() const { return mReadWriteMode.load(); }
    // The older names of the two above.
    void setPreparedForLoad(bool on) { setReadWriteMode(on); }
    bool preparedForLoad() const { return readWriteMode(); }

    uint32_t newDiskPadding() const { return mRegionPadding; }
    bool recoverySpace() const { return mRecoverySpace; }
    uint64_t recoveryGeneration() const { return mRecoveryGeneration; }
    uint32_t logicalDiskCount() const { return mLogicalDiskCount; }
    bool metaDataRewritePending() const { return mMetaDataRewritePending; }
    ExtendingLockObject& ldMapLock() { return RMldMapLock; }

    // For the tests: a forced answer of the next CreateDisk and LoadDisk
    // calls (Success: the real work); CheckRMMetaData fails with DiskError for
    // the logical disks of the bitmap.
    void setCreateDiskResult(StatusCode sc) { m_createResult.store(sc); }
    void setLoadDiskResult(StatusCode sc) { m_loadResult.store(sc); }
    void failCheckRMMetaData(uint32_t ldBitmap) { m_checkFails.store(ldBitmap); }

    // Injection points, in declaration order.
    enum ApiPoint : uint32_t
    {
        ApiReadMetaData = 0,
        ApiReadUserData = 1,
        ApiWriteMetaData = 2,
        ApiWriteUserData = 3,
        ApiAllocateRegions = 4,
        ApiFreeRegions = 5,
        ApiReadRMMetaData1 = 6,
        ApiReadRMMetaData2 = 7,
        ApiWriteDataLD0 = 8,      // to 11
        ApiWriteDataLD0Reg = 12,  // to 15
        ApiGenNumPrimary = 16,
        ApiGenNumSecondary = 17,
        ApiGenPrimCRC = 18,
        ApiGenSecCRC = 19,
        ApiBitmapCRCPrimFail = 20,
        ApiBitmapCRCSecFail = 21,
        ApiRelocateMDFail = 22,
    };
    enum IoPoint : uint32_t
    {
        IoWriteMetaDataPH = 0,
        IoWriteMetaDataPB = 1,
        IoWriteMetaDataSH = 2,
        IoWriteMetaDataSB = 3,
        IoWriteUserData = 4,
        IoReadUserData = 5,
        IoWriteMetaDataReloc = 6,
    };

    // ---- region allocation (RegionAllocation.cpp) ----
    // count regions of ld into regions[0..count): from the metadata cursor
    // when metadata, else from the user-data cursor. The changes hold
    // RMldMapLock exclusively until iot commits.
    StatusCode AllocateRegions(uint16_t ld, uint16_t count, uint32_t* regions, bool metadata, IOTracker& iot);
    StatusCode FreeRegions(uint16_t ld, uint16_t count, uint32_t* regions, IOTracker& iot);
    // The same on a map whose lock the caller holds exclusively.
    StatusCode AllocateRegions(LogicalDiskMap* map, uint16_t count, uint32_t* regions, bool metadata,
                               IOTracker& iot);
    StatusCode FreeRegions(LogicalDiskMap* map, uint16_t count, uint32_t* regions, IOTracker& iot);
    StatusCode SetAsAllocated(uint16_t ld, uint32_t region, IOTracker& iot);
    StatusCode IsAllocated(uint16_t ld, uint32_t region, bool& allocated, IOTracker& iot);
    StatusCode IncrementBadRegionCount(uint16_t ld, IOTracker& iot);
    StatusCode GetFreeRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot);
    // Regions usable for zones: all, less the unavailable ones and the zone
    // table copies on ld.
    StatusCode GetAvailableRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot);
    StatusCode GetUnavailRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot);
    StatusCode GetTotalRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot);

    // ---- region I/O (RegionIO.cpp) ----
    // The window's length at byte offset of region's data. The region must be
    // allocated and the whole transfer inside its data, on every path.
    StatusCode ReadData(uint16_t ld, uint32_t region, uint32_t offset, DataWindow& window, IOTracker& iot);
    StatusCode WriteData(uint16_t ld, uint32_t region, uint32_t offset, DataWindow& window, IOTracker& iot);
    // A refused request gets its code in its own status and is not issued;
    // the batch then answers the first refusal unless the disks failed.
    StatusCode ReadDataParallel(_IORequest* requests, uint32_t count, IOTracker& iot);
    StatusCode WriteDataParallel(_IORequest* requests, uint32_t count, IOTracker& iot);
    // The requests are copies of the same data; one of them is read.
    StatusCode ReadDataFastest(_IORequest* requests, uint32_t count, IOTracker& iot);
    // Region 0 and free regions have an LBA too.
    StatusCode GetLBA(uint64_t& lba, uint16_t ld, uint32_t region, uint32_t offset);
    StatusCode Flush(uint16_t ld, IOTracker& iot);

    // ---- recovery blocks (RecoveryBlock.cpp) ----
    // Kept only while recoverySpace() holds and on disks with padding; the
    // block of region r is the first sector after its data. Writers hold
    // RMldMapLock extending-exclusive until iot commits, readers shared. All
    // but ReadRecoveryBlock are refused in read-only mode. A region outside
    // the disk, or region 0, is refused with RM_RegionNumberInvalid.
    //
    // Writes a block of this type: zis (its generation replaced by the
    // current one) and ris when given, otherwise zero with no redundancy type.
    StatusCode WriteRecoveryBlock(uint16_t ld, uint32_t region, RecoveryBlock::_RegionType type,
                                  RecoveryBlock::_ZISRecovery* zis, RecoveryBlock::_RISRecovery* ris,
                                  IOTracker& iot);
    // The stored block as it is; the caller checks signature and CRC.
    StatusCode ReadRecoveryBlock(uint16_t ld, uint32_t region, RecoveryBlock& out, IOTracker& iot);
    // Clears the stored CRC.
    StatusCode InvalidateRecoveryBlock(uint16_t ld, uint32_t region, IOTracker& iot);
    StatusCode SetZoneOwnership(uint16_t ld, uint32_t region, RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                IOTracker& iot);
    StatusCode GetZoneOwnership(uint16_t ld, uint32_t region, RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                IOTracker& iot);
    // One more, stored in the metadata header of every loaded disk.
    void IncrementRecoveryGeneration(IOTracker& iot);
    // The console's scan of the raw disks for blocks; regionSize in bytes, 0
    // to look at every sector of each disk's first twentieth. Prints to out
    // (standard output when not given).
    StatusCode FindRecoveryBlocks(uint32_t regionSize);
    StatusCode FindRecoveryBlocks(uint32_t regionSize, std::ostream& out);
    static int findRecoveryBlocksCommandHandler(int argc, char** argv, std::ostream& os);
    static uint64_t recoveryBlockLBA(const LogicalDiskMap* map, uint32_t region);

    // ---- diagnostics (RegionDiagnostics.cpp); they read, never change ----
    // The counters and every loaded disk's metadata; with no disk loaded the
    // raw metadata of every slot, except from inside a diagnostics run.
    std::ostream& Dump(std::ostream& os, bool verbose);
    // One disk's metadata image; DiskNotPresent for none.
    StatusCode DumpRMMetaData(LogicalDiskMap* map, bool verbose, std::ostream& os);
    // Prints the seven timing accumulators, or clears them.
    void PerfInfo(std::ostream& os, bool brief, bool reset);
    // Reads both copies of ld from the disk again and compares them; lock
    // says whether to take RMldMapLock here.
    StatusCode externalConsistencyCheckOne(uint16_t ld, std::ostream& os, bool lock);
    StatusCode externalConsistencyCheck(std::ostream& os) override;

private:
    // The checks and the lock of a single-block operation, then op on the
    // block's LBA; the rewrite of a stored block by change.
    StatusCode onRecoveryBlock(const char* name, bool write, uint16_t ld, uint32_t region, IOTracker& iot,
                               const std::function<StatusCode(const LogicalDiskMap*, uint64_t)>& op);
    StatusCode rewriteRecoveryBlock(const char* name, uint16_t ld, uint32_t region, IOTracker& iot,
                                    const std::function<void(RecoveryBlock&)>& change);

private:
    // Runs change on ld's map under RMldMapLock exclusive for iot; refused
    // in read-only mode.
    StatusCode changeMap(uint16_t ld, IOTracker& iot, const std::function<StatusCode(LogicalDiskMap*)>& change);
    enum BatchKind { BatchRead, BatchFastest, BatchWrite };
    StatusCode batchTransfer(BatchKind kind, _IORequest* requests, uint32_t count, IOTracker& iot);
    // Success, or why a transfer of length bytes there is refused.
    static StatusCode checkTransfer(const LogicalDiskMap* map, uint32_t region, uint32_t offset, uint32_t length);
    static const char* transferRefusal(StatusCode rc);
    // A region point fires only for the region configured on it.
    bool regionPointFires(uint32_t num, uint32_t region, StatusCode& sc);

protected:
    // Consults API point num: true when it fired, with its status in sc.
    bool apiPointFires(uint32_t num, StatusCode defaultCode, StatusCode& sc, const char* how = "");
    void post(const std::string& text) const;

    std::atomic<bool> mReadWriteMode{false};
    DiskPackManager* mDiskPackManager = nullptr;
    // Region allocation, deallocation, ReadData and WriteData of user data
    // and of metadata, CreateDisk.
    PerfAccumulator mPerf[7];
    uint32_t RegionAllocates = 0;
    uint32_t RegionFrees = 0;
    uint32_t mRegionPadding = 0;  // sectors, for new logical disks
    ExtendingLockObject RMldMapLock;
    uint32_t mLogicalDiskCount = 0;
    LogicalDiskMap ldMap[rm::MaxLogicalDisks];
    bool mRecoverySpace = false;
    uint64_t mRecoveryGeneration = 0;
    bool mMetaDataRewritePending = false;

private:
    RegionManager();
    ~RegionManager() override;

    StatusCode InternalLoadDiskPack();
    void releaseAll();

    std::atomic<StatusCode> m_createResult{StatusCode::Success};
    std::atomic<StatusCode> m_loadResult{StatusCode::Success};
    std::atomic<uint32_t> m_checkFails{0};
};

// The whole metadata image of one disk: the header's fields, then the values
// derived from its bitmap at load. The stream's format is kept.
std::ostream& operator<<(std::ostream& os, const RegionMetaData& md);
// RegionManager::Dump, verbose.
std::ostream& operator<<(std::ostream& os, RegionManager& rm);
// The "RegionManager" diagnostics.
void RegionManagerDiags(std::ostream& os);
int listRegionStatusCommand(int argc, char** argv, std::ostream& os);
int dumpLdCommandHandler(int argc, char** argv, std::ostream& os);

#endif
