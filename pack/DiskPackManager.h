#ifndef OVU_PACK_DISKPACKMANAGER_H
#define OVU_PACK_DISKPACKMANAGER_H

// The disk pack manager singleton: owner of the loaded pack's DIS record. It
// decides at start-up which disks form the pack (the cold start), answers which
// slot holds a logical disk and the reverse, routes transfers addressed by
// logical disk, qualifies disks before they join, and keeps the DIS records on
// the members (discovery, repair, updates). Its tables: "dpm" (its own points)
// and "dis" (one I/O point per logical disk 0 to 15 whose DIS write fails).
// Hot operations (pack/DPMHotOps.cpp) apply membership changes one slot at a
// time, carry out expunges and keep the map of critical disks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "disk/DiskIdentifier.h"
#include "pack/DIS.h"
#include "pack/ErrorMan.h"
#include "util/EventManager.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"

class DataWindow;
class IOTracker;
struct _IORequest;

class DiskIdentifier;

class DiskPackManager : public ManagerBase
{
public:
    static DiskPackManager* GetInstance();

    // The pack load is doColdStart, driven by the system manager.
    StatusCode LoadDiskPack() override { return StatusCode::Success; }

    ErrorInjection& getDISErrorInjection() { return mDISErrorInjection; }

    enum hotOperation : int { ADD = 0, REMOVE = 1, EXPUNGE = 2, POWER_CYCLE = 3 };

    // May the disk inserted in the slot join? Not while it is in the pack; its
    // DIS ranges are read and the sectors behind ranges 0 and 1 qualified.
    bool isDiskUsable(uint16_t slot);
    // Applies a membership change of one slot.
    void hotPlug(uint16_t slot, hotOperation op);

    // ---- DIS records: discovery, repair and update (DiskPackManagerDis.cpp) ----
    // The best valid copy in range i of the container's disk, or null; the
    // container takes its local record, extension, disLba [i] and flags.
    DIS* findDisInRange(DIS::LogicalDiskContainer& container, unsigned i);
    // The disk's DIS or null; container always receives a new container for
    // the slot, owned by the result when there is one, else by the caller.
    DIS* discoverDis(uint16_t slot, DIS::LogicalDiskContainer*& container);
    // Discovery on every slot of the map into disList and availableDiskList
    // (appended to what they hold); a disk too small for a pack is refused
    // without being read. At the cold start (allowExpunged is then the
    // cleardisk start's wish) without clearing, a disk without a DIS that
    // still holds a pack's region metadata, and a member shorter than its
    // records, are refused and left as they are.
    void discoverAllDisRecords(std::map<uint16_t, const DiskIdentifier*> wwnMap, bool allowExpunged,
                               bool coldStart = false);
    // Deletes both lists with their records.
    void clearDiscoveryLists();
    // The smallest disk a pack can use: its three DIS ranges apart (on a
    // smaller one the middle range falls on the first).
    static constexpr uint64_t MinDiskSectors = 2 * uint64_t(dis::MiddleRangeGranule);
    // Why the disk in the slot is too small to read for pack records, or empty.
    std::string sizeRefusal(uint16_t slot);
    // Why the disk of a container whose record was found is shorter than that
    // record says (its region metadata past its end, or made for a larger
    // disk), or empty.
    std::string shorterThanRecords(const DIS::LogicalDiskContainer& c);
    // For a disk without a DIS: the LBA of a pack's region metadata found
    // where the region manager puts it, or 0.
    uint64_t packRecordsWithoutDis(const DIS::LogicalDiskContainer& c);
    StatusCode getRawDisInfo(uint16_t slot, OVUDiskPackInfoStruct& info, uint32_t& rmLba0, uint32_t& rmLba1);
    // Queues the repair event when a repair is due and none is pending.
    void checkDisRepair();
    // DIS::updateDis under a read-write transaction of its own, committed after.
    StatusCode updateDis(DIS::LogicalDiskContainer* container, bool bumpGeneration);
    StatusCode updateRMLBA(IOTracker& iot, uint16_t ld, uint32_t lba0, uint32_t lba1);
    StatusCode setZMInfo(uint32_t copy, uint16_t ld, uint32_t region, IOTracker& iot);
    // Success once the name (or layout) is set in memory, whatever the write did.
    StatusCode setDiskPackName(const char* name);
    StatusCode updateDiskPackLayoutNumber();
    // A disk error in a region the pack manager owns: a DIS copy is marked for repair.
    void outOfBandError(uint16_t ld, uint64_t lba, ErrorPolicy::errorType type, StatusCode status);
    // Asks for the logical disk to be expunged; always Success (the expunge
    // runs on the "eLogExpung" event thread).
    StatusCode expungeLogicalDisk(uint16_t ld, const char* reason);
    // Asks for the member in the slot to be expunged; always Success (on the
    // "ePhyExpung" event thread). Every call is recorded (expungeRequests).
    StatusCode expungePhysicalDisk(uint16_t slot, const char* reason);
    // The "eDISRepair" handler's work: the repair of diskInfo.
    static void disRepairEvent(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer);
    // API point `point` of the "dpm" table: true when it fires, with its
    // status in `result` (the point's trace written).
    bool apiErrorFires(unsigned long point, StatusCode code, StatusCode& result);

    // The loaded pack's record; a new record while nothing is loaded.
    DIS diskInfo;
    // Packs found by discovery (one record per id and generation) and disks without a DIS.
    DISList* disList = nullptr;
    AvailableDiskList* availableDiskList = nullptr;
    // "lDPMhotPlug", level 23: membership changes; before eGlobalDIS.
    LockObject lDPMhotPlug{"lDPMhotPlug", 23};
    std::atomic<bool> diskPackLoaded{false};
    std::atomic<bool> diskPackLoading{false};
    std::atomic<bool> loadPastCommitPoint{false};
    // ---- end of DIS records ----

    // ---- Pack state, queries, qualification, cold start and routing ----
public:
    static constexpr uint16_t MaxLogicalDisks = dis::MaxLogicalDisks;
    typedef std::map<uint16_t, const DiskIdentifier*> WWNMap;

    // API injection points of the manager's own table.
    enum ApiPoint : unsigned long
    {
        UpdateRMLBADNP, GetRMLBADNP, WriteDataDNP, ReadDataDNP, GetCapacityDNP, DeleteLogicalDiskDNP,
        GetTotalDiskListDNP, GetDPMMetaDataLBADNP, FlushDNP, GetSlotNumDNP, GetSlotNumDPNL, GetLdNumDNP,
        GetLdNumDPNL, ReadThroughCacheDNP, WriteThroughCacheDNP, GetRawDisInfoDNP, WriteDataParallelNE,
        ReadDataParallelNE,
    };

    StatusCode Initialize() override;
    StatusCode UnloadDiskPack() override;
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    void PerfInfo(std::ostream& out, bool verbose, bool clear);

    // Queries; "loaded" below means loaded or loading.
    StatusCode getLdNum(uint16_t slot, uint16_t& ld, IOTracker& iot);
    StatusCode getLdNumNoLock(uint16_t slot, uint16_t& ld);
    StatusCode getSlotNum(uint16_t ld, uint16_t& slot, IOTracker& iot);
    uint32_t getNumberOfMissingDisksWithLock();
    uint32_t getNumberOfMissingDisks(IOTracker& iot);
    uint32_t getNumberOfAvailableDisks(IOTracker& iot);
    uint32_t getNumberOfCriticalDisks(IOTracker& iot);
    uint32_t getNumberOfLogicalDisks(IOTracker& iot);
    DiskPackId getDiskPackId(IOTracker& iot);
    // At most min(length, 32) characters, NUL-padded; only while loaded.
    StatusCode getDiskPackName(char* buffer, size_t length);
    StatusCode getPackLayoutVersion(IOTracker& iot, uint16_t& high, uint16_t& low);
    StatusCode getCapacity(uint16_t ld, uint64_t* capacity, IOTracker& iot);
    StatusCode getRMLBA(uint16_t ld, uint32_t& lba0, uint32_t& lba1, IOTracker& iot);
    StatusCode getZMInfo(uint16_t copy, uint16_t& ld, uint32_t& region, IOTracker& iot);
    StatusCode getResyncDisk(uint16_t& lastLd, uint16_t& newLd, uint32_t& flushTime, IOTracker& iot);
    // First sector of the DIS area of the copy, and its 128 sectors.
    StatusCode getDPMMetaDataLBA(uint16_t ld, uint16_t copy, uint32_t& lba, uint32_t& count, IOTracker& iot);
    uint32_t getDPMMetaDataCount(uint16_t) const { return 3; }
    bool isDRStrip5FixNeeded();
    StatusCode flush(uint16_t ld, IOTracker& iot);
    void flushDisks();

    // The pack's layout number is one this system loads; else reason 2.
    bool understandLayout();
    // A new pack record (no disks) with a new id; the caller owns it.
    DIS* createNewDiskPack(const WWNMap& wwnMap);
    // Destructive read-write test of 128 sectors at lba.
    StatusCode qualifyDisk(uint16_t slot, uint64_t lba);

    // The cold start and its outcome.
    void doColdStart(bool clearDisk);
    bool chooseCandidatePack(WWNMap map, bool clearDisk);
    // The viability rule, on the manager's pack record; the caller must not hold its lock.
    bool packViable(bool& updateNeeded);
    void diskPackLoadStatus(StatusCode status);
    // At the resume: true when no pack is loaded or the disks present no longer match it.
    bool diskPackChanged();

    // Transfers by logical disk.
    StatusCode readThroughCache(void* buf, int32_t count, uint16_t ld, uint64_t& lba, IOTracker& iot);
    StatusCode writeThroughCache(void* buf, int32_t count, uint16_t ld, uint64_t& lba, IOTracker& iot);
    StatusCode readData(uint16_t ld, DataWindow& window, uint64_t& lba, IOTracker& iot);
    StatusCode writeData(uint16_t ld, DataWindow& window, uint64_t& lba, IOTracker& iot);
    StatusCode readDataFastest(_IORequest* requests, uint32_t n, IOTracker& iot);
    StatusCode readDataParallel(_IORequest* requests, uint32_t n, IOTracker& iot);
    StatusCode writeDataParallel(_IORequest* requests, uint32_t n, IOTracker& iot);
    // Logical-disk lists, appended in ascending order.
    StatusCode getTotalDiskList(std::vector<uint16_t>& list, IOTracker& iot);
    StatusCode getMissingDiskList(std::vector<uint16_t>& list, IOTracker& iot);
    StatusCode getAvailableDiskList(std::vector<uint16_t>& list, IOTracker& iot);
    StatusCode getCriticalDiskList(std::vector<uint16_t>& list, IOTracker& iot);
    // The caller holds the pack record's lock. Reboots when ld is critical.
    void rebootIfCritical(uint16_t ld);

    // State, for the dump and the tests.
    bool isLoadLockedOut() const { return m_loadLockedOut; }
    // For the tests that stop the start-up at the disks' opening: cold starts
    // are refused, as after a failed second stage.
    void setLoadLockedOut(bool on) { m_loadLockedOut.store(on); }
    uint32_t getLoadFailureReason() const { return m_loadFailureReason; }
    // For the tests of the reports that show it.
    void setLoadFailureReason(uint32_t reason) { m_loadFailureReason = reason; }
    uint32_t getCachedCriticalDiskBitmap() const { return m_criticalDiskBitmap.load(); }

    // ---- Hot operations, expunge and critical disks (DPMHotOps.cpp) ----
    // An expunge request: the datum of "ePhyExpung" and "eLogExpung", made by
    // the requester and freed once handled.
    struct ExpungeParams
    {
        uint16_t logicalDisk = 0;
        uint16_t slot = 0;
        char reason[32] = {};   // without a NUL when the text fills it
    };
    // Like expungePhysicalDisk, but the expunge waits 60 seconds first and then
    // follows the disk to whatever slot holds it; DiskNotPresent without a member in the slot.
    StatusCode expungePhysicalDiskWithDelay(uint16_t slot, const char* reason);
    // Carry out a request, on the event threads.
    StatusCode expungePhysicalDisk(ExpungeParams* request);
    StatusCode expungeLogicalDisk(ExpungeParams* request);
    // Recomputes the cached critical-disk bitmap and tells the journal which
    // slots hold critical disks; reboots when a critical member is missing.
    void updateCriticalDiskMap(IOTracker& iot);
    // Takes a logical disk out of the pack for good.
    StatusCode deleteLogicalDisk(uint16_t ld, IOTracker& iot);
    // Requests held back by a full event queue, for the tests.
    size_t heldExpungeRequests();
    // ---- end of hot operations ----

private:
    static void doDpmEvent(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer);
    void declareStatePoints();
    bool loadedOrLoading();
    // The container of a present (not expunged) logical disk, or null.
    DIS::LogicalDiskContainer* presentDisk(uint16_t ld);
    bool slotOf(uint16_t ld, uint16_t& slot, IOTracker& iot);
    StatusCode afterTransfer(const char* who, uint16_t ld, uint64_t lba, StatusCode rc, IOTracker& iot);
    StatusCode missedIfAbsent(uint16_t ld, StatusCode rc);
    template <class Transfer>
    StatusCode singleTransfer(unsigned long point, const char* who, uint16_t ld, uint64_t lba, IOTracker& iot,
                              Transfer transfer);
    template <class Transfer>
    StatusCode arrayTransfer(unsigned long point, _IORequest* requests, uint32_t n, IOTracker& iot, Transfer transfer,
                             bool* issued = nullptr);
    // Fills the slots of the requests; true when one logical disk was missing.
    bool routeRequests(_IORequest* requests, uint32_t n, IOTracker& iot);
    template <class Pick>
    StatusCode diskList(const char* who, std::vector<uint16_t>& list, IOTracker& iot, Pick pick);
    void installOldDisk(DIS::LogicalDiskContainer* c, uint16_t& next, bool& installed);
    // The cold start's hand-over of a record to diskInfo: its global record,
    // flags and containers (the other's entries are left empty or swapped).
    void takeRecord(DIS& from);
    void swapRecord(DIS& other);
    void releaseDISList();

    // Hot operations.
    bool hotAdd(uint16_t slot);
    bool hotRemove(uint16_t slot, hotOperation op);
    // Posts the request, after any held back before it; a request the queue
    // cannot take is held and posted again with the next request or delivery.
    void postExpunge(EVENT_TYPE type, ExpungeParams* request);
    void repostHeldExpunges();

    bool m_dpmInitialized = false;
    // Set when the second load stage failed: no load until the next reboot.
    std::atomic<bool> m_loadLockedOut{false};
    // Bit n: logical disk n is critical, as last judged by the zone manager.
    // Replaced in one store under a shared hold of the record's lock.
    std::atomic<uint32_t> m_criticalDiskBitmap{0};
    std::atomic<uint32_t> m_loadFailureReason{1};
    // The removed disk remembered for a fast resync.
    struct ResyncRecord
    {
        bool available = false;
        DiskIdentifier lastRemovedWWN;
        uint16_t lastRemovedLd = MaxLogicalDisks;
        uint16_t newLd = MaxLogicalDisks;
        uint32_t lastFlushTime = 0;
    } m_resync;
    enum Timing { UserReadTiming, UserWriteTiming, MetaReadTiming, MetaWriteTiming, HotPlugTiming, FlushTiming,
                  TimingCount };
    PerfAccumulator m_timing[TimingCount];
    // ---- end of pack state, queries, qualification, cold start and routing ----

public:
    // ---- Dump and consistency check (DPMDump.cpp) ----
    std::ostream& Dump(std::ostream& out, bool verbose);
    // Rereads the DIS of every disk present and marks the loaded copies that
    // disagree for repair; the findings go to out.
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    // ---- end of dump and consistency check ----

public:
    // For the tests: a slot whose disk isDiskUsable refuses whatever it holds,
    // and the changes seen so far.
    void setDiskUsable(uint16_t slot, bool usable);
    std::vector<std::pair<uint16_t, hotOperation>> hotPlugHistory();
    void clearHotPlugHistory();
    // The expunge requests made so far: slot and reason.
    std::vector<std::pair<uint16_t, std::string>> expungeRequests();
    void clearExpungeRequests();

private:
    DiskPackManager();
    ~DiskPackManager() override = default;

    // The disk information store's points, until the store itself is here.
    ErrorInjection mDISErrorInjection;

    std::atomic<uint32_t> m_unusable{0};   // bit per slot
    std::mutex m_historyLock;              // guards m_hotPlugHistory
    std::vector<std::pair<uint16_t, hotOperation>> m_hotPlugHistory;
    std::vector<std::pair<uint16_t, std::string>> m_expungeRequests;   // guarded by m_historyLock
    std::mutex m_heldLock;                                              // guards m_heldExpunges
    std::vector<std::pair<EVENT_TYPE, ExpungeParams*>> m_heldExpunges;
};

std::ostream& operator<<(std::ostream& out, DiskPackManager& dpm);

#endif
