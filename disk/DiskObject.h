#ifndef OVU_DISK_DISKOBJECT_H
#define OVU_DISK_DISKOBJECT_H

// One disk slot. Brings the drive into service (open, reset, identify, size,
// request queue) and afterwards turns every read, write, flush, reset and
// spin-up into a request on the slot's queue, waiting for it where the
// operation is synchronous. Also keeps the drive's identity, its capacity, the
// slot state the disk manager assigns and the ticks that decide whether a
// flush is needed.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "disk/DiskIdentifier.h"
#include "disk/DiskQueue.h"
#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"

class BufferAllocator;

class DiskObject
{
public:
    // Slot states as the disk manager assigns them.
    static constexpr uint16_t StateNotTested = 0;
    static constexpr uint16_t StateQualifying = 17;
    static constexpr uint16_t StateInService = 255;
    static constexpr uint16_t StateBad = 8;

    static constexpr int SemaphorePoolSize = 32;
    static constexpr uint32_t TestBlocks = 8;
    static constexpr uint32_t TestBlockBytes = 4096;
    static constexpr uint32_t TestPieceSectors = TestBlockBytes / 512;
    static constexpr uint32_t DefaultTimeout = 20;

    explicit DiskObject(uint16_t slot);
    ~DiskObject();
    DiskObject(const DiskObject&) = delete;
    DiskObject& operator=(const DiskObject&) = delete;

    // Opens, resets and identifies the drive, reads its size and creates the
    // queue. False when a step failed; only a failed open is tolerated. Called
    // only while not initialised.
    bool Initialize();
    // Has the queue's worker run what is queued, deletes the queue; the state
    // becomes 0 unless BAD. The device file stays open. Not initialised, it
    // only deletes a queue that a failed bring-up left behind.
    void Shutdown();
    // Reads the identity again: false when it cannot be read or has changed.
    bool verifyDiskIdentifier() const;

    void SetDiskState(uint16_t state) { m_state.store(state, std::memory_order_relaxed); }
    uint16_t GetDiskState() const { return m_state.load(std::memory_order_relaxed); }
    // "rDOLock" and the slot, in one process-wide buffer.
    const char* GetLockName(uint16_t slot) const;

    // Synchronous transfers: the request's final status.
    StatusCode ReadData(void* buffer, uint64_t lba, uint32_t sectors);
    StatusCode ReadSGLData(void* sgl, uint64_t lba, uint32_t sectors);
    StatusCode WriteSGLData(void* sgl, uint64_t lba, uint32_t sectors);
    // Queued transfers on the caller's request, whose shared semaphore is set.
    // Success once queued, else DiskNotPresent; the request belongs to the
    // queue from then on and is not read here again.
    StatusCode ReadDataNoWait(void* sgl, uint64_t lba, uint32_t sectors, __DiskQReqStruct* r);
    StatusCode WriteDataNoWait(void* sgl, uint64_t lba, uint32_t sectors, __DiskQReqStruct* r);
    // A queued flush completing on s; DM_DiskAlreadyFlushed when nothing was
    // written since a flush that succeeded was queued.
    StatusCode FlushWriteCacheSync(void* r, SEM_ID s);
    // A flush straight through the driver on the caller's task, past the queue.
    StatusCode FlushWriteCacheAsync(bool wake);
    StatusCode ResetDriveNoWait(void* r, SEM_ID s);
    StatusCode SpinupDrive(void* r);
    // ResetDrive directly: 0 or -1.
    int ResetPhysicalDrive();
    // Reads the range in pieces of at most 8 sectors; true when all succeeded.
    bool ReadWriteSectorTest(uint64_t lba, uint32_t sectors);

    int GetSMARTStatus();
    int RunSMARTTest() { return 0; }
    int RunSMARTTestWithResults() { return 0; }
    int GetSMARTTestResults() { return 0; }

    void PerfInfo(std::ostream& out, bool brief, bool clear);

    // The request thread's turn: runs the queue's loop when there is a queue.
    // The disk manager calls AttachWorker before it resumes the thread, so that
    // a Shutdown racing the thread's start waits for it.
    void AttachWorker();
    // The request thread is gone: a Shutdown no longer waits for it.
    void DetachWorker();
    void RunRequestLoop();

    // Disk manager's view.
    bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire); }
    bool HasQueue() const { return m_queue.load(std::memory_order_acquire) != nullptr; }
    uint16_t GetSlot() const { return m_slot; }
    uint64_t GetCapacity() const { return m_capacity.load(std::memory_order_relaxed); }
    const DiskIdentifier* GetDiskIdentifier() const { return &m_identity; }
    uint8_t GetTemperature() const { return m_temperature.load(std::memory_order_relaxed); }
    void SetTemperature(uint8_t t) { m_temperature.store(t, std::memory_order_relaxed); }
    int32_t GetDiskQueueDepth();
    // The queue's readings, each restarting its measurement; 0 without a queue.
    uint32_t GetDiskQueueMaxDepth();
    uint32_t GetDiskBusyPercentage();
    LockObject& GetHotPlugLock() { return m_hotPlugLock; }

    uint64_t LastIOTick() const { return m_lastIOTick.load(std::memory_order_relaxed); }
    uint64_t LastWriteTick() const { return m_lastWriteTick.load(std::memory_order_relaxed); }
    uint64_t LastFlushTick() const { return m_lastFlushTick.load(std::memory_order_relaxed); }
    uint32_t LastFlushTime() const { return m_lastFlushTime.load(std::memory_order_relaxed); }

private:
    struct PoolSemaphore
    {
        bool free;
        SEM_ID sem;
    };

    StatusCode syncTransfer(const char* name, uint8_t op, uint32_t priority, void* buffer, uint64_t lba,
                            uint32_t sectors);
    StatusCode noWaitTransfer(uint8_t op, uint32_t priority, void* sgl, uint64_t lba, uint32_t sectors,
                              __DiskQReqStruct* r);
    // Queues without waiting; Success or DiskNotPresent, the request untouched afterwards.
    StatusCode pushNoWait(uint32_t priority, __DiskQReqStruct* r);
    PoolSemaphore* takeSemaphore();
    void releaseSemaphore(PoolSemaphore* p);
    bool readPiece(uint64_t lba, uint32_t sectors);
    void dropQueue();   // object lock held
    class QueueUse;

    PoolSemaphore* m_semaphores[SemaphorePoolSize] = {};
    // Serialises hot add and removal of this slot; the disk manager's, taken before rDMLock.
    LockObject m_hotPlugLock;
    uint8_t* m_sectorBuffer = nullptr;           // 512 bytes, low memory
    std::atomic<DiskQueue*> m_queue{nullptr};   // owned; written under the object lock
    // Tasks using the queue through a pointer they loaded; it is deleted only
    // once they are done with it.
    std::atomic<uint32_t> m_queueUsers{0};
    // The queue whose loop the request thread runs next; set under the object lock.
    std::atomic<DiskQueue*> m_workerQueue{nullptr};
    // Serialises Initialize, Shutdown, the worker's attachment and the semaphore pool.
    ReentrantLockObject m_objectLock;
    std::atomic<bool> m_initialized{false};
    std::atomic<uint16_t> m_state{0};
    uint16_t m_slot;
    std::atomic<uint64_t> m_capacity{0};
    std::atomic<uint8_t> m_temperature{0};   // the last reading; any task, no lock
    // Approximate: written without a lock by whoever queues.
    std::atomic<uint64_t> m_lastIOTick{0};
    std::atomic<uint64_t> m_lastWriteTick{0};
    std::atomic<uint64_t> m_lastFlushTick{0};
    std::atomic<uint32_t> m_lastFlushTime{0};
    BufferAllocator* m_testBlocks = nullptr;     // owned
    DiskIdentifier m_identity;
};

#endif
