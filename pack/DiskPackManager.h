#ifndef OVU_PACK_DISKPACKMANAGER_H
#define OVU_PACK_DISKPACKMANAGER_H

// The disk pack manager singleton: its own error-injection table ("dpm"),
// that of the pack's DIS record ("dis": one I/O point per logical disk 0 to 15
// whose DIS write fails), the pack's DIS record with its discovery, repair and
// updates, and the hot-plug intake. With no pack to join yet, every inserted
// disk is usable and a hot-plug change only is noted.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "pack/DIS.h"
#include "pack/ErrorMan.h"
#include "util/EventManager.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"

class DiskIdentifier;

class DiskPackManager : public ManagerBase
{
public:
    static DiskPackManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    ErrorInjection& getDISErrorInjection() { return mDISErrorInjection; }

    enum hotOperation : int { ADD = 0, REMOVE = 1, EXPUNGE = 2, POWER_CYCLE = 3 };

    // May the disk inserted in the slot join?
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
    // (appended to what they hold).
    void discoverAllDisRecords(std::map<uint16_t, const DiskIdentifier*> wwnMap, bool allowExpunged);
    // Deletes both lists with their records.
    void clearDiscoveryLists();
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
    // Takes the logical disk out of service (hot operations); not built yet:
    // traces and answers NotExecuted.
    StatusCode expungeLogicalDisk(uint16_t ld, const char* reason);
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

    // For the tests: the answer of isDiskUsable, and the changes seen so far.
    void setDiskUsable(uint16_t slot, bool usable);
    std::vector<std::pair<uint16_t, hotOperation>> hotPlugHistory();
    void clearHotPlugHistory();

private:
    DiskPackManager();
    ~DiskPackManager() override = default;

    // The disk information store's points, until the store itself is here.
    ErrorInjection mDISErrorInjection;

    std::atomic<uint32_t> m_unusable{0};   // bit per slot
    std::mutex m_historyLock;              // guards m_hotPlugHistory
    std::vector<std::pair<uint16_t, hotOperation>> m_hotPlugHistory;
};

#endif
