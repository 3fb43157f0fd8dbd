#ifndef OVU_ZONE_ZONEMANAGER_H
#define OVU_ZONE_ZONEMANAGER_H

// The zone manager singleton. It holds the zone table, loads it with the pack
// (creating the reserved zones 0 and 1 on a new pack), answers the simple
// zone queries and sets the zone flags, and reads and writes zone data over
// the regions.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "pack/ErrorMan.h"
#include "platform/OSWrappers.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"
#include "zone/RecoveryBlock.h"
#include "zone/ZoneTable.h"

class CacheTrackerObject;
class DataWindow;
class IOTracker;
class JobControlBlock;
class RegionMetaDataTracker;
struct FreeRegions;

// One region slot of a zone being built; element i of a placement becomes
// slot i of the zone's entry.
struct Region
{
    uint16_t LogicalDisk = 0;
    uint32_t RegionNumber = 0;
};

class ZoneManager : public ManagerBase
{
public:
    static ZoneManager* GetInstance();

    // ---- core and pack load ----
    // Sets the defaults and creates the writer-waiter slots; InitFailed when
    // a slot's semaphore or mutex cannot be made.
    StatusCode Initialize() override;
    // Loads (or, on a new pack, creates) the zone table and the reserved zones
    // 0 and 1. Fails with BadMetadata (or the point's own code) while
    // "LoadDiskPack.BadMetadata" fires.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // The load of a pack that is only being looked at: nothing is created,
    // freed or rewritten.
    StatusCode LoadDiskPackReadOnly();
    StatusCode UnloadDiskPackReadOnly() { return UnloadDiskPack(); }
    bool packLoaded() const { return m_packLoaded.load(); }

    // Success for a zone in use; InvalidZoneNumber otherwise.
    StatusCode CheckZoneValid(unsigned long& zone, IOTracker& iot);
    // Zones in use that hold data: neither preinitialized nor an empty zone 1.
    StatusCode GetAllocatedZoneCount(unsigned long& count) const;
    StatusCode CanUseStripedZones(bool& allowed, IOTracker& iot);

    // The three zone table copies are checked; bad ones are repaired, but the
    // answer is the first bad copy's status.
    StatusCode externalConsistencyCheck(std::ostream& os) override;
    using ManagerBase::internalConsistencyCheck;
    StatusCode internalConsistencyCheck(std::ostream& os, bool b);

    ZoneTable& GetZoneTable() { return mZoneTable; }
    const ZoneTable& GetZoneTable() const { return mZoneTable; }

    bool parallelIOsAllowed() const { return m_parallelIOsAllowed.load(); }
    void setParallelIOsAllowed(bool on) { m_parallelIOsAllowed.store(on); }
    uint8_t stripingThreshold() const { return StripingThreshold.load(); }
    void setStripingThreshold(uint8_t percent) { StripingThreshold.store(percent); }
    uint32_t potentialZones() const { return PotentialZones.load(); }

    // Dual redundancy is in force while the zone table asks for it and more
    // than two disks are present.
    bool DualRedundancyEnabled(IOTracker& iot);
    // For the tests: the zone table's dual-redundancy option, in memory only.
    void setDualRedundancyOption(bool on);

    // The console's "apiError zt ..." words, handed to the zone table's table.
    StatusCode enableZoneTableAPIInjectionPoint(char* module, int argc, char** argv, std::ostream& out);

    ErrorInjection& getZoneTableErrorInjection() { return mZoneTable.getErrorInjection(); }

    // ---- zone data ----
    // Zone data lives in the regions the zone's entry names, zone 0's too.
    StatusCode ReadData(uint32_t zone, uint32_t byteOffset, DataWindow& window, IOTracker& iot);
    // Flushes the write caches of the logical disks that hold the zone's
    // regions, lowest disk first; stops at the first that fails.
    StatusCode FlushZone(unsigned long zone, IOTracker& iot) const;
    // Records the owner in the recovery block of every region of the zone.
    StatusCode SetZoneOwnership(unsigned long zone, RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                IOTracker& iot);
    // The flag of a zone in use; false when the lookup fails.
    bool IsMetadata(unsigned long& zone, IOTracker& iot);
    bool IsMirrorOnly(unsigned long& zone, IOTracker& iot);
    // Set or clear the flag and write the entry; a failed write is traced and
    // the old value put back.
    void SetMetadata(unsigned long& zone, IOTracker& iot, bool on);
    void SetMirrorOnly(unsigned long& zone, IOTracker& iot, bool on);


    // ---- stripe-line writes (ZoneStripeWrite.cpp) ----
    // Lays one piece of zone data that stays inside one region row onto the
    // zone's regions: every mirror copy, or whole stripe lines (parity groups
    // for the dual-parity types) with their parity, the rest of the first and
    // last line read from the disks. The caller holds eZoneTableLock shared
    // and the piece's stripe locks. Nothing is returned but failures: +1 for
    // each region lost (the region is handed over for a background patch
    // unless its disk is missing), +100 when the whole piece is lost.
    void WriteRegionData(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& iot,
                         unsigned int& failures);
    // Fills window (zone offset windowOffset on) with the current data of
    // [startOffset, endOffset) of a single-parity (ReadPartialLine) or
    // dual-parity (ReadPartialLineDR) zone, rebuilding what cannot be read.
    StatusCode ReadPartialLine(DataWindow& window, unsigned long windowOffset, unsigned long startOffset,
                               unsigned long endOffset, ZoneTable::ZoneTableEntry& entry, unsigned int stripeWidth,
                               unsigned long regionBoundary, IOTracker& iot) const;
    StatusCode ReadPartialLineDR(DataWindow& window, unsigned long windowOffset, unsigned long startOffset,
                                 unsigned long endOffset, ZoneTable::ZoneTableEntry& entry, unsigned int stripeWidth,
                                 unsigned long regionBoundary, IOTracker& iot) const;

    // Whole lines [start, start + length) of a striped zone, inside one
    // region row: their P (and Q) recomputed from the data columns as the
    // disks hold them (never rebuilt) and compared with the stored ones;
    // with repair set, the parity that differs is written. consistent tells
    // whether it all matched. A data column that cannot be read fails with
    // its status; a parity column that is gone is left out. The caller holds
    // eZoneTableLock shared and the lines' stripe locks.
    // unreadColumns, when given, receives a bit for each data column that
    // could not be read.
    StatusCode ResyncStripeLines(unsigned long zone, unsigned long start, unsigned long length, bool repair,
                                 bool& consistent, IOTracker& iot, uint32_t* unreadColumns = nullptr);
    // Bytes of one write unit of a striped type (a line, or a parity group
    // of the dual-parity types); 0 for the other types.
    static uint32_t StripeUnitBytes(const ZoneTable::ZoneTableEntry& entry);
    // At pack load: the lines a power cut left in flight made consistent.
    // The battery-backed records of lines are this pack's only: another
    // pack's, or any when the zone table was just made, are dropped.
    void ResyncLinesInFlight(bool tableMade);

    // ---- zone reads (ZoneRead.cpp) ----
    // ReadData takes eZoneTableLock shared for iot around ReadDataNoLock.
    // ReadDataNoLock expects the caller to hold it; with locks null it locks
    // each region row's stripe lines while it reads them, otherwise locks is
    // the row array LockStripes filled for exactly this range. Each row is
    // read from the data copy or data columns, and rebuilt from the
    // redundancy when that fails. The bytes already read stay in the window.
    StatusCode ReadDataNoLock(unsigned long zone, unsigned long offset, DataWindow& window, IOTracker& iot,
                              CacheTrackerObject*** locks);
    // One piece inside one region row, stripe-locked by the caller: the data
    // copy (the fastest mirror copy when parallel IOs are allowed) or the
    // data columns (in parallel when allowed), failed columns rebuilt in place.
    StatusCode ReadOriginalData(unsigned long& zone, unsigned long& offset, DataWindow& window, IOTracker& iot);
    // The diagnostic read: only the data copy or columns (fromData) or only
    // the reconstruction, under its own eZoneTableLock hold and stripe locks.
    StatusCode ReadDataDirect(unsigned long zone, unsigned long offset, DataWindow& window, IOTracker& iot,
                              bool fromData);
    // "ZMReadData <Zone> <Offset> <ByteCount> <'original' | 'redundant'>".
    int ZMReadDataCommandHandler(int argc, char** argv, std::ostream& os);

    // ---- zone allocation and release (ZoneAllocation.cpp) ----
    // Each takes eZoneTableLock extending-exclusive for t; the caller commits t.
    // A zone for user data: a preinitialized entry first, then an entry not
    // in use, then a new one; up to three attempts.
    StatusCode AllocateZone(uint32_t& zone, IOTracker& t);
    // A new mirror-only zone, with the Metadata flag or without.
    StatusCode AllocateMetadataZone(uint32_t& zone, IOTracker& t);
    StatusCode AllocateMirrorZone(uint32_t& zone, IOTracker& t);
    // Places and records a brand-new zone.
    StatusCode CreateZone(uint32_t& zone, IOTracker& t, bool metadata, bool mirrorOnly);
    // A zone of exactly type on the available disks, neither metadata nor
    // mirror-only: the self-tests' and the throughput measurement's zone.
    StatusCode CreateZoneOfType(ZoneTable::ZoneTableEntry::RedundancyType type, uint32_t& zone, IOTracker& t);
    // Empties the zone's entry, and once that is written gives back the
    // regions ZoneOne does not share. Zones 0 and 1 are refused.
    StatusCode DeallocateZone(uint32_t zone, IOTracker& t);
    // Gives back the regions of zone that keepZone does not hold (all of them
    // when the two differ in region count); neither entry changes.
    StatusCode FreeNonMatchingRegions(uint32_t& zone, uint32_t& keepZone, IOTracker& t);
    // Gives back the regions of zone that no other zone of its region count
    // holds; the entry does not change.
    StatusCode FreeUniqueRegions(uint32_t& zone, IOTracker& t);
    // Gives back ZoneOne's unshared regions and empties its slots.
    StatusCode EmptyZoneOne(IOTracker& t);
    // The bytes [start, end) of the zone hold no data (a copy could not read
    // them): they answer a medium error until rewritten, and it is posted.
    void RecordUnreadableBytes(unsigned long zone, unsigned long start, unsigned long end);

    // ---- redundancy choice and region placement (ZoneRedundancy.cpp) ----
    using RedundancyType = ZoneTable::ZoneTableEntry::RedundancyType;
    // Regions held back from new zones on every disk.
    static constexpr uint64_t ReservedRegions = 24;

    // The best type the available disks' free regions allow; includeReserve
    // counts the reserve, metadata forbids striped types.
    StatusCode CalcBestRedundancy(RedundancyType& type, IOTracker& t, bool includeReserve, bool metadata);
    // The same from the caller's array, which is left sorted most free first;
    // type is written only when one fits.
    StatusCode CalcBestRedundancyUsingArray(std::vector<FreeRegions>& disks, RedundancyType& type, IOTracker& t,
                                            bool allowStriped, bool allowSelfMirrored, bool metadata);
    // Chooses the type and allocates a zone's regions into regions[0..count).
    StatusCode SelectRegions(RedundancyType& type, Region* regions, uint16_t& count, IOTracker& t, bool mirrorOnly,
                             bool includeReserve, bool metadata);
    // Allocates a zone of type (lowered to a mirrored one by mirrorOnly) one
    // column per disk, in the array's order. A column that cannot be had
    // gives back what the earlier columns took.
    StatusCode SelectRegionsWithArray(RedundancyType& type, std::vector<FreeRegions>& disks, Region* regions,
                                      uint16_t& count, IOTracker& t, bool mirrorOnly, bool metadata);
    // An in-use zone (never zone 1) with a region on disk and none on excludedDisk.
    StatusCode SelectZoneUsingDiskWithExclusion(uint16_t& disk, uint16_t& excludedDisk, uint32_t& zone) const;

    // What a choice takes from the pack besides the array: n (ZoneSize /
    // RegionSize), whether dual redundancy is in force and whether
    // self-mirroring is permitted.
    struct RedundancyPolicy
    {
        uint32_t regionsPerCopy = 0;
        bool dual = false;
        bool selfMirrored = false;
        bool allowStriped = true;
    };
    // The first type that the sorted array's counts, less the reserve, can
    // feed; false when none.
    static bool ChooseRedundancy(const std::vector<FreeRegions>& sorted, const RedundancyPolicy& policy,
                                 RedundancyType& type);
    // Columns and regions per column of a type for n regions per copy; false
    // for a type no zone is built with.
    static bool ZoneLayout(RedundancyType type, uint32_t regionsPerCopy, uint32_t& columns, uint32_t& perColumn);
    // mirrorOnly's lowering of a type.
    static RedundancyType MirrorOnlyType(RedundancyType type, bool dual);
    // n, ZoneSize / RegionSize of the loaded pack; 0 while the geometry is not
    // set, which fits no type.
    static uint32_t RegionsPerCopy();

    // ---- capacity queries (ZoneCapacity.cpp) ----
    StatusCode GetMetadataZoneCount(unsigned long& count);
    StatusCode GetSelfMirroredZoneCount(unsigned long& count, IOTracker& iot);
    StatusCode GetDegradedSelfMirroredCount(unsigned long& degraded, unsigned long& selfMirrored, IOTracker& iot);
    bool SelfMirroredZones();
    StatusCode GetZoneCounts(unsigned long& potential, unsigned long& allocated, IOTracker& iot);
    StatusCode GetPotentialZoneCount(unsigned long& count, IOTracker& iot);
    StatusCode GetPhysicalFreeZoneCount(unsigned long& count, IOTracker& iot);
    StatusCode GetFreeZoneCount(unsigned long& count, IOTracker& iot);
    StatusCode GetSelfMirroredZoneTotal(unsigned long& count);

    // The placement passes of the estimates on a private array: each pass
    // asks choose for a type and takes away every zone of it that the
    // limiting disk allows. zones counts every type, selfMirrored only the
    // SelfMirrored passes. Ends with Success when choose fails.
    using RedundancyChooser = std::function<StatusCode(std::vector<FreeRegions>&, RedundancyType&)>;
    static StatusCode EstimateZones(std::vector<FreeRegions>& disks, uint32_t regionsPerCopy,
                                    const RedundancyChooser& choose, unsigned long& zones,
                                    unsigned long& selfMirrored);

    // ---- console and diagnostics (ZoneConsole.cpp) ----
    // The state dump; allEntries lists every zone-table entry.
    std::ostream& Dump(std::ostream& out, bool allEntries);
    // The seven timings; reset empties them and prints nothing.
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    // What a raw disk location holds, in zone terms, on coutTrace; reads the
    // table without its lock (the journal's dump calls it).
    void DecodeRegion(unsigned short logicalDisk, unsigned long region, unsigned long sectorOffset);
    // Every region of the zone read at regionOffset and hex-dumped; length is
    // at most RegionSize.
    StatusCode DumpRawZoneData(unsigned long zone, unsigned long regionOffset, unsigned long length);
    // Fault injection: the primary zone-table copy's first 1024 table bytes
    // become 0xA5 on the disk, memory unchanged.
    void CorruptPrimaryZIS();
    void DumpZoneTableEntry(unsigned long zone, std::ostream& out);

    // ---- throughput measurement (ZonePerf.cpp) ----
    // 100 MiB written to and read from a new zone of type, in MiB/s and the
    // CPU idle share in percent of each direction. Holds eZoneTableLock
    // extending-exclusive for the whole run.
    StatusCode MeasurePerformance(RedundancyType type, uint32_t& readRate, uint32_t& writeRate, uint8_t& readIdle,
                                  uint8_t& writeIdle);
    // The I/O size for a stripe data width: whole stripe lines, at most 2 MiB.
    static uint32_t PerfIOSize(uint32_t dataWidth);
    // In the largest power-of-1024 unit it stays below 1024 in, with two
    // decimals, truncated, unless in bytes: 2 MiB is "2.00MiB".
    static std::string PerfSizeText(uint64_t bytes);
    // MiB/s of 100 MiB moved in elapsed ticks at ticksPerMicrosecond.
    static uint32_t PerfRate(uint64_t ticksPerMicrosecond, uint64_t elapsedTicks);

    // ---- self-tests (ZoneSelfTest.cpp) ----
    // Destructive developer tests on a loaded pack, run on the console's
    // thread: test zones of a type written with a self-checking pattern (every
    // 32-bit word holds its own zone offset), disks pulled by slot power, the
    // layout manager waited for, the pattern read back.
    StatusCode PerformPatches(uint32_t width);
    StatusCode PerformRelayoutsSR(uint32_t width);
    StatusCode PerformRelayoutsDR(uint32_t width);
    // width is not used.
    StatusCode TestZoneData(RedundancyType type, uint32_t width);
    StatusCode TestRelayoutSR(RedundancyType type, uint32_t width);
    StatusCode TestRelayoutDR(RedundancyType type, uint32_t width);
    StatusCode WriteReadTest();
    StatusCode PartialReadTest();
    // The pattern over the zone from offset 0 in chunks of chunkBytes (the
    // last one what remains). The verify stops at the first wrong word with
    // InternalError, or (stopAtMiscompare false) reports each and counts them.
    StatusCode WriteTestPattern(uint32_t zone, uint32_t chunkBytes, const char* failure);
    StatusCode VerifyTestPattern(uint32_t zone, uint32_t chunkBytes, bool stopAtMiscompare, bool detailed,
                                 const char* failure, uint32_t& miscompares);
    // The waits of the tests in milliseconds. Tests shorten them and may
    // cover only the first patternBytes of a zone (0: all of it) and end the
    // write/read test after writeReadPasses clean passes (0: never).
    struct SelfTestSettings
    {
        uint32_t powerOnSettleMs = 20000;
        uint32_t powerOffSettleMs = 4000;
        uint32_t patchPowerOffSettleMs = 1000;
        uint32_t powerOnPacingMs = 3000;
        uint32_t layoutPollMs = 1000;
        uint32_t patternBytes = 0;
        uint32_t writeReadPasses = 0;
    };
    static SelfTestSettings& selfTestSettings();

    // ---- disk criticality, degradation and region failure (ZoneCriticality.cpp) ----
    // May the pack not lose disk? It holds the only surviving zone table copy,
    // a region of a self-mirrored zone, or a region some zone cannot lose.
    // Takes eZoneTableLock shared zone by zone unless the caller holds it.
    bool IsCriticalDisk(uint16_t disk, bool verbose, IOTracker& t);
    // True when exactly five disks are present, disk is not critical and all the others are.
    bool AllOtherDisksCritical(uint16_t disk, IOTracker& t);
    // Would losing slot's region leave every disk of a five-disk pack critical
    // or already used by the zone?
    bool AllSlotsWouldBeCritical(ZoneTable::ZoneTableEntry& entry, uint32_t slot, IOTracker& t);
    // A zone table copy or any region of a zone lies on disk; the caller holds
    // eZoneTableLock.
    bool CheckDiskInUse(uint16_t disk);
    // Whether any zone other than zone 1 has lost redundancy, or double redundancy.
    bool DegradedZones(IOTracker& t);
    bool IsDoubleDegraded(IOTracker& t);
    // The same counted; a failed lookup ends the count with its status.
    StatusCode GetDegradedZoneCount(uint32_t& count, IOTracker& t);
    StatusCode GetDoubleDegradedZoneCount(uint32_t& count, IOTracker& t);
    // The one zone's state; false for a zone not in use or not readable.
    bool IsDegraded(uint32_t& zone, IOTracker& t);
    // Takes copy dataCopy (0 data, 1 first, 2 second redundancy) of the
    // offset's region out of the zone, unless the zone cannot bear the loss.
    // The region stays allocated: it failed I/O and must not be handed out again.
    StatusCode MarkRegionUnusable(uint32_t zone, uint32_t zoneOffset, uint32_t dataCopy, IOTracker& t);
    // A disk error the error policy placed in (disk, region): a zone table
    // copy there is re-created, a zone region there is patched.
    void outOfBandError(uint16_t disk, uint32_t region, ErrorPolicy::errorType type, StatusCode status);
    // Deletes the missing logical disks that nothing uses any more.
    void DeleteUnusedDisks();
    bool HasSelfMirroredZoneOnDisk(uint16_t disk, IOTracker& t);

    // Test-only overrides, consulted before the zone table: the disks in the
    // bitmap are critical and, while set, a zone is double degraded. 0 and
    // false leave the answers to the table.
    void setCriticalDisks(uint32_t ldBitmap) { m_critical.store(ldBitmap); }
    void setDoubleDegraded(bool on) { m_doubleDegraded.store(on); }
    // The IsCriticalDisk timings.
    const PerfAccumulator& criticalDiskPerf() const { return m_criticalDiskPerf; }

    // ---- stripe locking (ZoneStripeLock.cpp) ----
    // Stripe locks are range locks of the region sector cache on the keying
    // region of a row (data region for mirrors, parity region for stripes);
    // every operation on the same stripe line keys the same sectors. The
    // caller holds eZoneTableLock around lock, I/O and unlock.
    // A stripe-lock array has one entry per column, entry 0 holding the lock.
    // Locks the lines of [offset, offset + length), inside one region row.
    // None and SelfMirrored lock nothing and leave locks as it was.
    StatusCode LockStripe(unsigned long zone, unsigned long offset, unsigned long length, CacheTrackerObject**& locks,
                          IOTracker& iot);
    // Releases and deletes an array made by LockStripe for the same zone.
    StatusCode UnlockStripe(unsigned long zone, CacheTrackerObject** locks, IOTracker& iot);
    // One LockStripe per region row the range touches, rows[i] for row piece
    // i in ascending offset order. On a failure the rows already locked are
    // released again and every slot of the range set to null.
    StatusCode LockStripes(unsigned long zone, unsigned long offset, unsigned long length, CacheTrackerObject*** rows,
                           IOTracker& iot);
    StatusCode UnlockStripes(unsigned long zone, unsigned long offset, unsigned long length,
                             CacheTrackerObject*** rows, IOTracker& iot);
    // How many rows LockStripes fills for the range (0 for a zero length);
    // the size of the caller's rows array.
    static uint32_t StripeRowCount(uint32_t regionBoundary, unsigned long offset, unsigned long length);
    // The zone manager's error-injection point "LockStripe.LockFail": the
    // region sector cache refuses a stripe lock.
    static constexpr unsigned long ApiLockStripeFail = 1;

    // ---- zone writes and cooperating writers (ZoneWrite.cpp) ----
    // Holds eZoneTableLock shared for iot around WriteDataNoLock.
    StatusCode WriteData(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& iot);
    // The write for a caller holding eZoneTableLock: checked, stamped, cut at
    // region rows, each piece stripe-locked (or with the caller's handles,
    // one per row, in order) and laid out by WriteRegionData. A write
    // dispatcher thread ("tWPThread0".."tWPThread9") on a striped zone shares
    // its partial stripe lines with the neighbouring writers. ReadOnlyMode,
    // the lookup's status, ZoneOverflow, BadMetadata (region boundary 0), a
    // stripe lock's status, WriteError when a piece lost more regions than
    // the zone tolerates (also when a neighbour that wrote part of this
    // write's data failed), or UpdateRepairData's status.
    StatusCode WriteDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& iot,
                               CacheTrackerObject*** stripeLocks);
    // The console's toggleCoop switch; on at start.
    bool coopEnabled() const { return m_coopEnabled.load() != 0; }
    void setCoopEnabled(bool on) { m_coopEnabled.store(on ? 1 : 0); }
    uint8_t writersWaiting() const { return m_waitingWriters.load(); }
    // For the calling write dispatcher thread's next writes: whether a
    // partial stripe line waits for a neighbour's data (on by default). Off
    // while no neighbour can come; the rest of the line is then read.
    void setNeighbourWait(bool on);
    // Asked, for the calling write dispatcher thread's next writes, by a
    // partial stripe line no neighbour's piece filled: whether data for the
    // bytes missing before the write's piece or after it can still come.
    // Empty: it can (the wait as setNeighbourWait(true)).
    using NeighbourProbe = std::function<bool(uint32_t bytesBefore, uint32_t bytesAfter)>;
    void setNeighbourProbe(NeighbourProbe probe);
    // The writer-waiter slot of a task name: 0-9 for "tWPThread0".."tWPThread9",
    // -1 for any other name.
    static int WriterSlotOf(const char* taskName);

    // ---- reconstruction from redundancy (ZoneReconstruct.cpp, ZoneDualParity.cpp) ----
    // The caller holds eZoneTableLock shared and the stripe locks of the range.
    // Rebuilds [zoneOffset, zoneOffset + window length) from the zone's
    // redundancy: the other mirror copy, or the other columns of the stripe.
    // The range stays inside one region boundary. On failure the window's
    // contents are undefined.
    StatusCode ReadReconstructedData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& window,
                                     IOTracker& iot) const;
    // The window holds bytes of the data column of zoneOffset (its first
    // byte), contiguous in region offsets within one region row; each fills it
    // with the XOR of the other columns of a single-parity zone of width w.
    StatusCode RecoverHStripeBlock(DataWindow& window, unsigned int width, ZoneTable::ZoneTableEntry& entry,
                                   unsigned long zoneOffset, IOTracker& iot) const;
    // The same for a dual-parity zone: from row parity, falling back to the
    // row-diagonal recovery when a column it needs is missing or unreadable.
    StatusCode RecoverDRStripeBlockPrimary(DataWindow& window, unsigned int width, ZoneTable::ZoneTableEntry& entry,
                                           unsigned long zoneOffset, IOTracker& iot) const;
    // The row-diagonal recovery over whole super-stripe lines; survives any
    // two unavailable columns. Success or InternalError.
    StatusCode RecoverDRStripeBlockSecondary(DataWindow& window, unsigned int width,
                                             ZoneTable::ZoneTableEntry& entry, unsigned long zoneOffset,
                                             IOTracker& iot) const;
    // The recovery schedule on presence flags alone, for an unpadded stripe of
    // `disks` columns with columns missingA and missingB lost.
    static StatusCode TestDRStripeRecovery(unsigned int disks, unsigned int missingA, unsigned int missingB);

    // ---- redundancy verification and zone scrubbing (ZoneVerify.cpp) ----
    // Neither check writes zone data; a copy that fails to read is handed to
    // the layout manager for a patch (copy 0 the data, 1 and 2 the redundancy).
    // Every zone but zone 1, one after the other, the table released and the
    // task yielding between zones: Success, or the last failing zone's status.
    StatusCode VerifyRedundancy(IOTracker& iot);
    // One whole zone in VerifyRequestBytes chunks, each under its stripe locks
    // and the table held shared throughout, data copy against the rebuild:
    // Success (also for a zone not in use), VerifyFailure, or the status of a
    // lookup or stripe lock.
    StatusCode VerifyRedundancy(unsigned long& zone, IOTracker& iot);
    // The bytes [start, end) as one piece, for a caller holding eZoneTableLock
    // shared; no stripe lock is taken and locks is not used. A difference is
    // read again up to three times before it is VerifyFailure; a single failed
    // read stays Success with its patch request, both failed is VerifyFailure.
    StatusCode VerifyRedundancy(unsigned long& zone, unsigned long start, unsigned long end,
                                CacheTrackerObject** locks, IOTracker& iot);
    // Takes eZoneTableLock shared for iot around the range form.
    StatusCode LockAndVerifyRedundancy(unsigned long zone, unsigned long start, unsigned long end,
                                       CacheTrackerObject** locks, IOTracker& iot);
    // Do the zone bytes [start, end) read back as expected? The data copy,
    // or the rebuild when that cannot be read. Success, VerifyFailure (also
    // when neither can be read), or a lookup failure. The caller holds
    // eZoneTableLock shared.
    StatusCode VerifyData(unsigned long& zone, unsigned long start, unsigned long end, DataWindow& expected,
                          IOTracker& iot);
    // Reads every region of the zone end to end in ScrubRequestBytes pieces,
    // never past a region's data; errors receives the regions that failed to
    // read (untouched for a zone not in use). job (may be null) is yielded to
    // between reads; a user-data zone backs off while host requests arrive.
    // A striped zone's lines are then checked against their parity, and
    // parity that disagrees with the data columns is rewritten; each such
    // piece counts one error too.
    void ScrubZone(unsigned long& zone, JobControlBlock* job, unsigned long& errors);
    static constexpr uint32_t VerifyRequestBytes = 32768;
    static constexpr uint32_t ScrubRequestBytes = 262144;
    // Whole-zone verification gives up on a zone past this many errors.
    static constexpr uint32_t VerifyErrorBudget = 1100;
    // Tests may end the whole-zone check after the first bytes of each zone,
    // a multiple of VerifyRequestBytes (0: all of it).
    static uint32_t& wholeZoneVerifyBytes();
    // Tests may scrub only the first region slots of a zone (0: all of them).
    static uint32_t& scrubSlotLimit();

private:
    // MediaError when a block of the range lies in lines that lost their
    // redundancy (UnreadableLines), else Success.
    StatusCode unreadableLines(unsigned long zone, unsigned long offset, uint32_t length) const;
    // After a stripe-line write of the lines [start, end) for the piece
    // [written, writtenEnd): lines with more columns lost (per column: data
    // columns, then P, Q) than parity columns are recorded unreadable in
    // their lost data columns; otherwise the blocks the piece wrote whole
    // are readable again.
    void noteLinesWritten(unsigned long zone, unsigned long start, unsigned long end, unsigned long written,
                          unsigned long writtenEnd, uint32_t dataColumns, const std::vector<bool>& lost);
    // Records the lines [start, end) unreadable in the data columns of the
    // mask and posts it.
    void recordUnreadable(unsigned long zone, unsigned long start, unsigned long end, uint32_t dataColumns,
                          uint32_t columns);
    // The parity pass of ScrubZone over the region rows it scrubs.
    void scrubParity(unsigned long zone, JobControlBlock* job, unsigned long& errors, uint32_t& seen,
                     uint32_t rows);
    // The data copy itself for mirrors (never the fastest copy), else the
    // data path's original read; one piece inside one region row.
    StatusCode readDataCopyForVerify(const ZoneTable::ZoneTableEntry& entry, unsigned long& zone,
                                     unsigned long& offset, DataWindow& window, IOTracker& iot);
    // The data copy (original) or the rebuild of any range, row by row.
    StatusCode readForVerify(const ZoneTable::ZoneTableEntry& entry, unsigned long zone, unsigned long offset,
                             DataWindow& window, IOTracker& iot, bool original);

private:
    ZoneManager();
    ~ZoneManager() override;

    // ---- core and pack load ----
    // Marks the dual-parity zones of a pack whose layout asks for it for
    // relayout, rewrites the table copies and updates the layout number.
    void scanDRStripe5Zones();
    // Creates zone 0 (mirrored metadata) and zone 1 on a new pack.
    StatusCode createReservedZones();
    // Gives back the regions zone 1 still holds and empties its slots.
    StatusCode freeZoneOneRegions();
    // Inserts and writes the entry of a zone whose regions are placed; on a
    // failure the regions go back.
    StatusCode recordNewZone(uint32_t& zone, RedundancyType type, const Region* regions, uint16_t count,
                             uint32_t flags, IOTracker& t);
    // Shared by SetMetadata and SetMirrorOnly.
    void setZoneFlag(unsigned long& zone, IOTracker& iot, ZoneTable::ZoneTableEntry::ZoneFlags flag, bool on,
                     const char* failure);
    bool hasZoneFlag(unsigned long& zone, IOTracker& iot, ZoneTable::ZoneTableEntry::ZoneFlags flag);
    // The in-use entry of a zone number of any width, under a shared hold of
    // the table.
    // Gives back the regions of e, zone's entry, that no other zone of the
    // same region count holds.
    void giveBackUnique(ZoneTable& table, uint32_t zone, const ZoneTable::ZoneTableEntry& e, IOTracker& t);
    StatusCode lookupShared(unsigned long zone, ZoneTable::ZoneTableEntry& entry, IOTracker& iot);

public:
    // The same without a hold; the caller holds the table.
    static StatusCode lookupWide(ZoneTable& table, unsigned long zone, ZoneTable::ZoneTableEntry& entry);
    // The 2 MiB of zeros, for the leading zero column of a rebuild's diagonal
    // recovery; never written.
    DataWindow& zeroedWindow() { return *m_zeroed_window; }

private:
    StatusCode checkZoneTableCopies(std::ostream& os, bool flag);
    // MarkRegionUnusable's change, under lMarkRegionUnusableLock and t.
    StatusCode markRegionUnusableLocked(uint32_t zone, uint32_t zoneOffset, uint32_t dataCopy, IOTracker& t);

    // ---- zone reads ----
    // The data columns of one piece of a striped zone, in parallel when
    // allowed, else one by one with a failed column rebuilt in place.
    StatusCode readStriped(ZoneTable::ZoneTableEntry& entry, unsigned long offset, DataWindow& window,
                           IOTracker& iot);
    // ---- stripe-line writes ----
    // WriteRegionData's cases. A mirrored (or single-copy) piece goes to
    // every copy, in parallel when allowed, else copy by copy; a striped one
    // is completed to whole lines, its parity computed, and its columns
    // written in parallel, else in the parity type's serial order.
    void writeMirrored(ZoneTable::ZoneTableEntry& entry, unsigned long zone, unsigned long zoneOffset,
                       DataWindow& data, IOTracker& iot, unsigned int& failures);
    void writeStriped(ZoneTable::ZoneTableEntry& entry, unsigned long zone, unsigned long zoneOffset,
                      DataWindow& data, IOTracker& iot, unsigned int& failures);
    // The fill-in of both parity kinds.
    StatusCode readPartialLine(DataWindow& window, unsigned long windowOffset, unsigned long startOffset,
                               unsigned long endOffset, ZoneTable::ZoneTableEntry& entry, unsigned int stripeWidth,
                               unsigned long regionBoundary, IOTracker& iot, bool dual) const;

    // Guarded by its own eZoneTableLock.
    ZoneTable mZoneTable;
    // The region sector cache the system manager holds; set at pack load.
    RegionMetaDataTracker* pRegionMetaDataTracker = nullptr;
    // Zone allocation, zone deallocation, ReadData and WriteData of user data
    // and of metadata, IsCriticalDisk.
    PerfAccumulator m_allocatePerf;
    PerfAccumulator m_deallocatePerf;
    PerfAccumulator m_readUserPerf;
    PerfAccumulator m_writeUserPerf;
    PerfAccumulator m_readMetadataPerf;
    PerfAccumulator m_writeMetadataPerf;
    PerfAccumulator m_criticalDiskPerf;
    // Percent; printed, set from the console, read by no placement.
    std::atomic<uint8_t> StripingThreshold{0};
    std::atomic<bool> m_packLoaded{false};
    // One per write dispatcher thread ("tWPThread0" .. "tWPThread9").
    struct WriterWaiter
    {
        bool recorded = false;
        bool waiting = false;
        unsigned long zone = 0;
        uint32_t writeStart = 0;
        uint32_t writeEnd = 0;
        uint32_t ownStart = 0;
        uint32_t ownEnd = 0;
        DataWindow* window = nullptr;
        // A neighbour that wrote part of this piece and failed leaves its
        // result here, so the owner does not report Success.
        StatusCode takenResult = StatusCode::Success;
        SEM_ID sem = nullptr;
        SEM_ID mutex = nullptr;
        NeighbourProbe neighbourProbe;  // only its own writer thread touches it
    };
    // ---- zone writes (ZoneWrite.cpp) ----
    struct CoopPiece;
    void recordPiece(CoopPiece& p);
    bool checkOwnPart(CoopPiece& p);
    void completeLines(CoopPiece& p);
    bool takeFront(CoopPiece& p, bool retry);
    bool takeEnd(CoopPiece& p, bool retry);
    void clearRecorded(int slot, const char* why);
    void reportToOwners(const CoopPiece& p, StatusCode result);
    std::atomic<uint8_t> m_coopEnabled{1};
    static constexpr unsigned WriterSlots = 10;
    WriterWaiter m_writerWaiters[WriterSlots];
    std::atomic<uint8_t> m_waitingWriters{0};
    std::atomic<bool> m_parallelIOsAllowed{false};
    static constexpr uint32_t ZeroedWindowBytes = 2u << 20;
    // 2 MiB of zeros, never written: the extra column of dual-parity recovery.
    DataWindow* m_zeroed_window = nullptr;
    std::atomic<uint32_t> PotentialZones{0};

    std::atomic<uint32_t> m_critical{0};
    std::atomic<bool> m_doubleDegraded{false};
};

// Dump(out, true), for the "state" command.
std::ostream& operator<<(std::ostream& out, ZoneManager& zm);
// The "ZoneManager" diagnostic handler's dump.
void ZoneManagerDiags(std::ostream& out);

#endif
