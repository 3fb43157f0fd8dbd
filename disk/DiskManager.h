#ifndef OVU_DISK_DISKMANAGER_H
#define OVU_DISK_DISKMANAGER_H

// The disk manager: owner of the five disk slots. Creates a disk object and a
// request thread per slot, opens and qualifies the drives at pack load, keeps
// the present and ready maps, follows hot add and removal, moves data between
// memory and the drives, and is the one place where a failed transfer becomes
// a report to the error policy.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>

#include "disk/DiskIdentifier.h"
#include "disk/DiskObject.h"
#include "disk/DiskQueue.h"
#include "include/StatusCode.h"
#include "util/EventManager.h"
#include "util/ManagerBase.h"
#include "util/ReentrantLockObject.h"
#include "util/Statistics.h"
#include "util/Trace.h"

class DataWindow;
class IOTracker;
struct DiskSGL;

// One slot's SMART summary; callers pass an array of five, indexed by slot.
// A wear is how far the attribute's normalised value lies below its best.
struct diskSmartInfo
{
    uint8_t temperature;                // degrees Celsius
    uint8_t readErrorRateWear;          // attribute 1
    uint8_t reallocatedSectorsWear;     // attribute 5
    uint8_t uncorrectableSectorsWear;   // attribute 198
};

// One transfer of a parallel or fastest-copy operation.
struct _IORequest
{
    uint16_t logicalDisk;   // "ld" in traces
    uint16_t slot;          // 0 to 4
    uint32_t regionNumber;
    uint32_t regionOffset;
    uint64_t LBA;           // 512-byte sectors
    DataWindow* window;
    // Success on entry marks a request to perform; any other value one that
    // already failed and is skipped. Every operation leaves the outcome here.
    StatusCode status;
};

// The disk manager's traces (group "dm").
extern Trace DMTraceVRBLFlow;
extern Trace DMTraceVRBMFlow;
extern Trace DMTraceVRBHFlow;
extern Trace DMTraceInfoAll;

class DiskManager : public ManagerBase
{
public:
    static constexpr int NumSlots = 5;
    // Entries of one drive command's scatter-gather list.
    static constexpr uint32_t MaxSGLEntries = 320;
    static constexpr uint32_t SGLPoolEntries = 40;
    // Sectors of the 2 TB limit when the support for larger disks is off.
    static constexpr uint64_t TwoTBLimitSectors = (uint64_t(1) << 32) + (uint64_t(1) << 21);
    static constexpr uint32_t HistoryEntries = 120;

    // Injection points: the slot is added to the first number of each group.
    enum InjectionPoint : unsigned long
    {
        WriteDataPoint = 0,
        ReadDataPoint = 5,
        WriteFullTimeoutPoint = 10,
        ReadFullTimeoutPoint = 15,
        WriteRecoveredTimeoutPoint = 20,
        ReadRecoveredTimeoutPoint = 25,
        FlushErrorPoint = 30,
        InjectionPointCount = 35,
    };

    // Operation of a hot-plug event's datum (high 16 bits; the slot is the low 16).
    static constexpr uint32_t HotPlugAdd = 1;
    static constexpr uint32_t HotPlugRemove = 2;

    // The present map: a copy of the driver's drive usage bitmap.
    class PhysicalDiskTracker
    {
    public:
        explicit PhysicalDiskTracker(ReentrantLockObject* lock) : m_lock(lock) {}
        void UpdateMap();                 // whole map from the driver
        void UpdateMap(uint16_t slot);    // one slot's bit from the driver
        void Reset();
        bool IsPresent(uint16_t slot) const
        {
            return slot < NumSlots && (m_map.load(std::memory_order_relaxed) >> slot & 1) != 0;
        }
        uint32_t Map() const { return m_map.load(std::memory_order_relaxed); }
        uint32_t Count() const { return m_count.load(std::memory_order_relaxed); }

    private:
        void trace(std::ostream& out) const;
        std::atomic<uint32_t> m_map{0};      // under *m_lock, read without it
        std::atomic<uint32_t> m_count{0};
        ReentrantLockObject* m_lock;
    };

    static DiskManager* GetInstance();

    DiskManager(const DiskManager&) = delete;
    DiskManager& operator=(const DiskManager&) = delete;

    // Creates the slots and their request threads, the power manager and the
    // hot-plug monitor. DiskError when the monitor found the array too hot.
    StatusCode Initialize() override;
    // Opens and tests the drives, once per boot; the flag is not used.
    StatusCode LoadDiskPack(bool clearDisk);
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override;

    StatusCode AddDisk(uint16_t slot);
    StatusCode RemoveDisk(uint16_t slot);
    bool QualifyDisk(uint16_t slot);
    // 0 passed, -1 failed; one reset and retry.
    int RunDiskTest(uint16_t slot);
    bool RepairDisk(uint16_t slot);
    static void DoHotPlugDisk(EVENT_TYPE type, void* context, unsigned long datum, void* last);

    bool DriveIsPresent(uint16_t slot) const { return m_tracker.IsPresent(slot); }
    bool DriveIsReadyNoLock(uint16_t slot) const
    {
        return slot < NumSlots && (m_readyBitmap.load(std::memory_order_relaxed) >> slot & 1) != 0;
    }
    bool DriveIsReady(uint16_t slot);
    uint32_t GetNumberOfPhysicalDrives() const { return m_tracker.Count(); }
    uint32_t GetNumberOfBadDrives();
    void SetDiskState(uint16_t slot, uint16_t state);
    // No lock and no range check: callers pass 0 to 4.
    const DiskIdentifier* GetDiskWWN(uint16_t slot) const;
    uint64_t GetDriveCapacity(uint16_t slot);
    // Slots both present and ready.
    std::map<uint16_t, const DiskIdentifier*> GetDiskWWNMap();
    StatusCode SlotPowerCycleAsync(uint32_t slot);
    // Reports a failed transfer to the error policy; the code to pass on.
    StatusCode DiskErrorHandler(uint16_t slot, int op, uint64_t lba, StatusCode status);

    // Transfers. LBAs and counts in 512-byte sectors.
    StatusCode ReadData(uint16_t slot, DataWindow& window, uint64_t lba, IOTracker& iot);
    StatusCode ReadData(uint16_t slot, void* buffer, uint64_t lba, uint32_t sectorCount);
    // The data write; flags are not examined.
    StatusCode WriteData(uint16_t slot, DataWindow& window, uint64_t lba, uint32_t flags);
    // The metadata write: journalled under a tracker that carries the flag.
    StatusCode WriteData(uint16_t slot, DataWindow& window, uint64_t lba, IOTracker& iot, uint32_t flags);
    StatusCode WriteData(uint16_t slot, void* buffer, uint64_t lba, uint32_t sectorCount);
    // Queue and return: the caller's request carries a DiskSGL and its
    // semaphore; the request's own status carries the drive's outcome.
    StatusCode ReadDataNoWait(uint16_t slot, DataWindow& window, uint64_t lba, __DiskQReqStruct* request);
    StatusCode WriteDataNoWait(uint16_t slot, DataWindow& window, uint64_t lba, __DiskQReqStruct* request);
    // op 2 reads, op 1 writes; 1 to 5 requests, all queued before any wait.
    StatusCode ParallelDiskIO(int op, _IORequest* requests, uint32_t count);
    StatusCode ParallelDiskRead(_IORequest* requests, uint32_t count);
    StatusCode ParallelDiskWrite(_IORequest* requests, uint32_t count);
    // Reads exactly one of the copies, from the disk with the shortest queue.
    StatusCode FastestDiskRead(_IORequest* copies, uint32_t count, IOTracker& iot);
    StatusCode Flush(uint16_t slot);
    // Always Success; when firstFailure is given it receives the mapped code
    // of the first drive whose flush failed (Success when none did), for
    // callers that may only drop data once it is on the platters.
    StatusCode FlushAllDrives(StatusCode* firstFailure = nullptr);
    // Flush of all five drives past the queues; for a process whose other
    // tasks are halted. Only while a pack is loaded.
    void FlushAllDisksBypassQueue();

    // "injectError": the next read or write of the slot fails with DM_MediaError.
    void SetOneShotReadError(uint16_t slot);
    void SetOneShotWriteError(uint16_t slot);
    bool OneShotReadErrorPending() const { return m_oneShotReadError.load(); }
    bool OneShotWriteErrorPending() const { return m_oneShotWriteError.load(); }

    bool IsLoaded();
    bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire); }
    uint32_t GetReadyCount();
    int32_t GetNumberOfDrives();
    DiskObject* GetDiskObject(uint16_t slot) const { return slot < NumSlots ? m_disk[slot] : nullptr; }
    // The lock of the drive count and ready state, for callers that talk to
    // one drive while nothing is added or removed.
    ReentrantLockObject& GetDMLock() { return rDMLock; }

    // The timing accumulators.
    enum Timing
    {
        ReadDataTiming,
        WriteDataTiming,
        ParallelReadTiming,
        ParallelWriteTiming,
        FlushDriveCacheTiming,
        TimingCount
    };
    PerfAccumulator GetTiming(Timing which);

    // ---- Health, history and reports (DiskHealth.cpp) ----
    // 0 for a slot above 4 or not ready.
    uint8_t GetCachedTemperature(uint16_t slot);
    uint8_t GetDiskBusyPercentage(uint16_t slot);
    // 5 with the five records filled, or 0 (records untouched) while the
    // drives are spun down. Not cached: asks the drives past their queues.
    int32_t GetDrivesInfo(diskSmartInfo* info, bool cached);
    // One sample of the hottest drive, and one busy figure per slot.
    void RecordTemperatureHistory();
    void RecordDiskUtilization();
    std::ostream& DumpTemperatureHistory(std::ostream& out);
    std::ostream& DumpUtilizationHistory(std::ostream& out);
    // On the error trace.
    void DumpSMARTStatus(int verbosity);
    void PrintSMARTAttributes(int slot, uint8_t* page, int verbosity);
    // The flag is not examined.
    std::ostream& Dump(std::ostream& out, bool verbose);
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    // The wear of a normalised value: its distance below the best value assumed for it.
    static uint8_t SmartWear(uint8_t value);
    // ---- end of health, history and reports ----

private:
    DiskManager();
    ~DiskManager() override;

    static void RequestHandlerThread(std::atomic<uint16_t>* slotCell);
    // Attaches the slot's queue to its request thread and resumes it.
    void resumeWorker(uint16_t slot);
    // Consumes a one-shot error set for this slot.
    bool takeOneShot(std::atomic<bool>& flag, uint16_t slot);

    // The API points of a transfer path: the code of the first that fires.
    bool injected(unsigned long first, unsigned long second, unsigned long third, uint16_t slot,
                  StatusCode& result);
    bool injectedPoint(unsigned long num, StatusCode code, StatusCode& result);
    void addTiming(Timing which, uint64_t start);
    // Turns the window into the list of a queued transfer; false when it needs
    // more than one list.
    StatusCode fillSGL(DataWindow& window, DiskSGL* sgl, uint32_t& sectors);
    // BadIOLength for an empty window or one with a partial-sector segment.
    StatusCode checkWindow(uint16_t slot, DataWindow& window, const char* zeroLengthText, const char* who);
    StatusCode queueWindow(bool write, uint16_t slot, DataWindow& window, uint64_t lba, __DiskQReqStruct* request);
    StatusCode flatTransfer(bool write, uint16_t slot, void* buffer, uint64_t lba, uint32_t sectorCount);
    // The blocking transfer of a window, split into lists of MaxSGLEntries.
    template <class Chunk>
    StatusCode transferWindow(DataWindow& window, uint64_t lba, Chunk chunk, bool& empty);
    void markReady(uint16_t slot);
    void diskFailed(uint16_t slot);

    // Guards the number of drives, the ready count and bitmap, the loaded
    // flag, the tracker and the capacity reads. Taken after a slot's
    // hot-plug lock.
    ReentrantLockObject rDMLock;
    DiskObject* m_disk[NumSlots] = {};
    int32_t m_numberOfDrives = 0;
    uint32_t m_readyCount = 0;
    std::atomic<bool> m_loaded{false};           // written under rDMLock
    PhysicalDiskTracker m_tracker;
    std::atomic<uint32_t> m_readyBitmap{0};      // under rDMLock, read without it
    int m_requestThread[NumSlots] = {};
    std::mutex m_timingLock;                       // guards m_timing
    PerfAccumulator m_timing[TimingCount];
    // The rings: written by the utilisation daemon, read by the console, no lock.
    std::atomic<uint32_t> m_temperatureIndex{0};
    std::atomic<uint8_t> m_temperatureHistory[HistoryEntries] = {};
    std::atomic<uint32_t> m_utilizationIndex{0};
    std::atomic<uint8_t> m_utilizationHistory[NumSlots][HistoryEntries] = {};
    EventManager* m_eventManager = nullptr;
    std::atomic<bool> m_oneShotReadError{false};
    std::atomic<bool> m_oneShotWriteError{false};
    std::atomic<uint16_t> m_oneShotSlot{0};
    std::atomic<bool> m_initialized{false};
};

std::ostream& operator<<(std::ostream& out, DiskManager& dm);

#endif
