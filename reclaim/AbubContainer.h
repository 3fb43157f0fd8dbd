#ifndef OVU_RECLAIM_ABUBCONTAINER_H
#define OVU_RECLAIM_ABUBCONTAINER_H

// The registry of the allocation-block update bitmaps, one per (LUN,
// partition). At pack load it reconciles the store's records with the volumes
// found; afterwards it decides which bitmaps keep their bits in memory: those
// of LUNs a host has logged into, within a budget, the others paged.
//
// "eAbubContainerLock" guards the maps, the sets, the use counts and the
// counted bytes. The monitor and the scavenger hold it exclusively for their
// transaction (LockExtending) around adds, removals and flagging; an ABUB's own
// lock is taken inside it, never the other way round.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "include/LbaRange.h"
#include "include/StatusCode.h"
#include "util/ExtendingLockObject.h"

class Abub;
class AbubStore;
class IOTracker;

class AbubContainer
{
public:
    static constexpr uint32_t MaxLuns = 16;
    // Loaded bitmaps stay below this many bytes of bit memory.
    static constexpr uint32_t LoadBudgetBytes = 0x340000;

    static uint32_t MakeLunPartitionHash(uint32_t lun, uint32_t partitionNum) { return partitionNum | (lun << 16); }

    // The first call registers the "abub" and "bbub" console commands.
    static AbubContainer* GetInstance();

    AbubContainer(const AbubContainer&) = delete;
    AbubContainer& operator=(const AbubContainer&) = delete;

    // 1 when the bits were created in the store now, 0 when the store held
    // them already or the key was taken. The caller holds the lock for iot.
    uint32_t AddEbub(uint32_t lun, uint32_t partitionNum, uint32_t numBlocks, bool flagAll, IOTracker& iot);
    uint32_t AddFcub(uint32_t lun, uint32_t partitionNum, const LbaRangesList& fatRanges, uint32_t blocksPerBit,
                     bool flagAll, IOTracker& iot);
    uint32_t AddBbub(uint32_t lun, uint32_t partitionNum, const LbaRangesList& bitmapRanges, bool flagAll,
                     IOTracker& iot);

    // The caller holds the lock; a missing key is fatal (ask HasAbub first).
    Abub& GetAbub(uint32_t lun, uint32_t partitionNum);
    bool HasAbub(uint32_t lun, uint32_t partitionNum) const;
    bool HasAbubNoLock(uint32_t lun, uint32_t partitionNum) const;

    // The caller holds the lock exclusively for iot. Removed ABUBs live on
    // until LockAndEraseAbubs for the same transaction: their locks are bound
    // to it until it commits.
    void RemoveAbub(uint32_t lun, uint32_t partitionNum, IOTracker& iot);
    void RemoveAllAbubs(uint32_t lun, IOTracker& iot);
    void RemapAbub(uint32_t lun, uint32_t fromPartition, uint32_t toPartition, IOTracker& iot);
    void LockAndEraseAbubs(const IOTracker& iot);

    // First and last of the monitor's pack load.
    StatusCode LoadDiskPack();
    StatusCode RemoveUnloadedRecords(IOTracker& iot);

    // Host login, logout and use reset of a LUN. A LUN of MaxLuns or more
    // touches nothing: the callers pass what the host sent.
    void LunInUse(uint32_t lun);
    void LunNotInUse(uint32_t lun);
    void LunUseReset(uint32_t lun);

    void LockShared() { lock.LockShared(); }
    void LockRelease() { lock.LockRelease(); }
    StatusCode LockExtending(IOTracker& iot) { return lock.LockExclusiveExtending(iot); }
    void LockReleaseExtending() { lock.LockReleaseExtending(); }

    void ValidateAllAbubs(std::ostream& out);
    void Dump(std::ostream& out) const;
    void Dump(std::ostream& out, uint32_t lun, uint32_t partitionNum) const;

    // Test hooks: the LUN's host-use count (0 for a LUN out of range), the
    // bytes counted against the budget, and the waiting ABUBs.
    int32_t lunUseCount(uint32_t lun);
    uint32_t loadedBytesForTest();
    size_t waitingForTest();
    std::vector<uint32_t> unloadedRecordsForTest();
    size_t erasingForTest();
    // The store's own tests restart on records that no volume claims: the
    // reconciliation leaves the store's records and rescan flag as they are.
    static void setLeaveStoreForTest(bool leave) { leaveStore.store(leave); }

private:
    AbubContainer();
    ~AbubContainer() = default;

    // The caller holds the lock exclusively. A taken key is refused with a trace.
    bool refuseTaken(uint32_t lun, uint32_t partitionNum) const;
    uint32_t add(const char* what, std::unique_ptr<Abub> abub, bool flagAll, IOTracker& iot);
    void removeLocked(std::unordered_map<uint32_t, std::unique_ptr<Abub>>::iterator it, IOTracker& iot);
    void LoadAbubs(uint32_t lun);
    void UnloadAbubs(uint32_t lun);
    // Loads it when it fits the budget; false, nothing changed, when not.
    bool loadWithinBudget(Abub& abub);
    // The keys of the LUNs' ABUBs, for the walks that the map's order would make
    // differ from run to run.
    std::vector<uint32_t> keysOfLun(uint32_t lun) const;
    void dumpOne(std::ostream& out, uint32_t lun, uint32_t partitionNum, const Abub& abub) const;

    std::unordered_map<uint32_t, std::unique_ptr<Abub>> abubsMap;
    std::unordered_multimap<const IOTracker*, std::unique_ptr<Abub>> abubsToErase;
    std::list<uint32_t> unloadedRecords;
    mutable ExtendingLockObject lock;
    AbubStore& store();
    bool possibleStoreCorruption = false;
    std::vector<uint32_t> abubsFoundInStore;
    // Bytes that LoadAbubs counted, by ABUB: only those are given back, so the
    // total neither goes below 0 nor keeps bytes of bitmaps gone.
    uint32_t loadedBytes = 0;
    std::unordered_map<const Abub*, uint32_t> countedBytes;
    int32_t lunUseStatus[MaxLuns] = {};
    std::unordered_set<Abub*> abubsWaitingToLoad;
    static inline std::atomic<bool> leaveStore{false};
};

void DisplayAbubDiagnostics(std::ostream& out);

#endif
