/*
 * Carries a slot's requests from the caller to its DiskQueue and guards the life of that queue.
 * Initialize publishes the queue before it probes the drive, transfers fill a __DiskQReqStruct and
 * push it, and dropQueue withdraws, drains and deletes the queue. Bring-up, shutdown, worker
 * attachment and the semaphore pool share the object lock; requests reach the queue through a
 * QueueUse instead, whose count dropQueue waits for. Data transfers call the power manager's
 * WakeupSystem first, which can come back in through SpinupDrive. The ticks stamped on the way
 * feed the power manager's idle test and the flush skip in FlushWriteCacheSync.
 */
#include "disk/DiskObject.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "buffers/BufferAllocator.h"
#include "disk/DiskPowerMgr.h"
#include "disk/targetDrive.h"
#include "platform/OSWrappers.h"
#include "util/Trace.h"

namespace {

constexpr const char* kSourceName = "DiskObject";

#define DO_ERROR(format, ...) \
    tracef(DMTraceErrorFlow, "%s:%d " format, kSourceName, __LINE__, ##__VA_ARGS__)

// The fields every builder sets.
void prepare(__DiskQReqStruct& r, uint8_t op)
{
    r.next = nullptr;
    r.previous = nullptr;
    r.operation = op;
    r.status = StatusCode::Success;
    r.partIndex = 0;
    r.partCount = 1;
    r.retryCount = 0;
    r.timeout = DiskObject::DefaultTimeout;
    r.semaphoreRef = nullptr;
}

// A text field of the driver's identity, cut after its width.
std::string field(const char* text, size_t width)
{
    // strnlen stops at the width, so a field that fills its buffer without a terminator is not
    // read past its end: width 8 takes at most 8 characters.
    return std::string(text, strnlen(text, width));
}

void printIdentity(std::ostream& out, const DiskIdentifier& id)
{
    out << id.GetModelString() << " Rev " << id.GetRevisionString() << " Serial " << id.GetSerialNumString();
}

// A failing drive answers a nonzero SMART status.
bool smartSaysFailing(int status)
{
    return status != 0;
}

} // namespace

// The queue as one task sees it while it uses it: a removal may take the
// queue away meanwhile, but deletes it only after the last use.
class DiskObject::QueueUse
{
public:
    explicit QueueUse(DiskObject& o) : m_object(o)
    {
        // The count goes up before the pointer is read. dropQueue clears the pointer first and
        // reads the count afterwards, so either this use gets null or the removal sees it counted;
        // loading first would leave a gap in which the queue is deleted under its user.
        m_object.m_queueUsers.fetch_add(1);
        m_queue = m_object.m_queue.load();
    }
    ~QueueUse() { m_object.m_queueUsers.fetch_sub(1); }
    QueueUse(const QueueUse&) = delete;
    QueueUse& operator=(const QueueUse&) = delete;
    DiskQueue* get() const { return m_queue; }

private:
    DiskObject& m_object;
    DiskQueue* m_queue;
};

DiskObject::DiskObject(uint16_t slot)
    : m_hotPlugLock("HotPlugSerialLck"), m_objectLock(GetLockName(slot)), m_slot(slot)
{
    for (PoolSemaphore*& p : m_semaphores)
        p = new PoolSemaphore{true, semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)};
    m_sectorBuffer = static_cast<uint8_t*>(ovuMemalign(32, 512));
    if (m_sectorBuffer)
        std::memset(m_sectorBuffer, 0, 512);
    m_identity.Reset();
}

DiskObject::~DiskObject()
{
    ovuFree(m_sectorBuffer);
    {
        ReentrantLockObject::LockInstance hold(&m_objectLock);
        if (m_initialized.load())
            CloseDrive(m_slot);
        dropQueue();
        delete m_testBlocks;
        m_testBlocks = nullptr;
        m_initialized.store(false);
    }
    for (PoolSemaphore*& p : m_semaphores) {
        semDelete(p->sem);
        delete p;
        p = nullptr;
    }
}

const char* DiskObject::GetLockName(uint16_t slot) const
{
    static char name[32];
    std::snprintf(name, sizeof name, "rDOLock%u", unsigned(slot));
    return name;
}

void DiskObject::dropQueue()
{
    // Taking the pointer out atomically leaves one caller with the queue to delete, and a second
    // drop finds null and returns. From here on new users see no queue.
    DiskQueue* q = m_queue.exchange(nullptr);
    if (!q)
        return;
    // Pushes that come after the drain are refused; theirs end quickly.
    q->Shutdown();
    // The caller holds the object lock during this wait, so code inside a QueueUse must not wait
    // for that lock, or neither side would move. taskDelay(0) lets other ready tasks of the same
    // priority run.
    while (m_queueUsers.load() != 0)
        taskDelay(0);
    delete q;
}

bool DiskObject::Initialize()
{
    ReentrantLockObject::LockInstance hold(&m_objectLock);
    std::printf("DO::Initialize %d\n", int(m_slot));
    // A failed earlier attempt left its allocator and queue behind.
    delete m_testBlocks;
    m_testBlocks = new BufferAllocator(int(TestBlocks), uint16_t(TestBlockBytes));
    m_state.store(StateNotTested);
    // The flush bookkeeping of a drive that was here before says nothing of this one.
    m_lastIOTick.store(0);
    m_lastWriteTick.store(0);
    m_lastFlushTick.store(0);
    std::printf("DO::SetupDiskQueue\n");
    dropQueue();
    DiskQueue* q = new DiskQueue();
    q->Initialize(m_slot);
    // The disk manager attaches the slot's request thread when it resumes it.
    q->DetachWorker();
    // Published only when set up: synchronous transfers load this pointer without the object lock
    // and can push from this moment, before the drive has been reset or identified.
    m_queue.store(q, std::memory_order_release);

    if (OpenDrive(m_slot) < 0)
        DO_ERROR("OpenDrive Failed for disk in slot %u\n", unsigned(m_slot));

    // A failure here or in the identity steps below ends the bring-up with m_initialized still
    // false and the queue in place; the next Initialize or Shutdown drops that queue.
    if (ResetDrive(m_slot) != 0) {
        DO_ERROR("ResetDrive Failed for disk in slot %u\n", unsigned(m_slot));
        return false;
    }

    uint16_t w[6] = {};
    if (GetDriveFeatures(m_slot, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], DefaultTimeout) != 0) {
        DO_ERROR("GetDriveFeatures Failed for disk in slot %u\n", unsigned(m_slot));
        return false;
    }
    // The words pass through int16_t, so a set top bit is extended over the upper half: 0x4001
    // prints as 0x00004001, 0x8001 as 0xFFFF8001. They are only logged; nothing is decided on
    // them.
    std::printf("Drive %u features: setSupported=0x%08X, setsSupported=0x%08X, featureExtension=0x%08X, "
                "featureEnabled85=0x%08X, featureEnabled86=0x%08X, featureDefault=0x%08X\n",
                unsigned(m_slot), unsigned(int(int16_t(w[0]))), unsigned(int(int16_t(w[1]))),
                unsigned(int(int16_t(w[2]))), unsigned(int(int16_t(w[3]))), unsigned(int(int16_t(w[4]))),
                unsigned(int(int16_t(w[5]))));

    char model[41] = {};
    char revision[9] = {};
    char serial[21] = {};
    if (GetIdentityOfDrive(m_slot, model, revision, serial, DefaultTimeout) != 0) {
        DO_ERROR("GetIdentityOfDrive Failed for disk in slot %u\n", unsigned(m_slot));
        return false;
    }
    // The last byte of each buffer is forced to zero so that an identity field of full width, such
    // as a 40-character model, still ends inside its array.
    model[40] = revision[8] = serial[20] = '\0';
    m_identity.Initialise(model, revision, serial);
    if (Trace::IsEnabled() && coutTrace.IsTracing()) {
        coutTrace << "Drive " << m_slot << " ";
        printIdentity(coutTrace, m_identity);
        coutTrace << std::endl;
    }

    SetSMARTOps(m_slot, 1);
    if (!DiskPowerManager::GetInstance()->DrivesSpunDown()) {
        if (smartSaysFailing(ReadSMARTStatus(m_slot))) {
            DO_ERROR("SMART Health Check Failed for disk in slot %u\n", unsigned(m_slot));
            return false;
        }
    }
    SetSMARTOps(m_slot, 0);

    m_initialized.store(true, std::memory_order_release);
    m_capacity.store(GetDriveSize(m_slot));
    m_temperature = 0;
    if (m_capacity.load() == 0)
        return false;
    taskDelay(0);
    return true;
}

void DiskObject::Shutdown()
{
    ReentrantLockObject::LockInstance hold(&m_objectLock);
    if (!m_initialized.load()) {
        // A bring-up that failed early left its queue, which may never get a
        // worker: whatever reached it would wait for ever.
        dropQueue();
        return;
    }
    dropQueue();
    // A drive marked bad keeps that mark through the shutdown: 8 stays 8, while 17 or 255 goes
    // back to 0.
    if (m_state.load() != StateBad)
        m_state.store(StateNotTested);
    delete m_testBlocks;
    m_testBlocks = nullptr;
    m_initialized.store(false, std::memory_order_release);
}

void DiskObject::AttachWorker()
{
    ReentrantLockObject::LockInstance hold(&m_objectLock);
    if (DiskQueue* q = m_queue.load()) {
        q->AttachWorker();
        m_workerQueue.store(q);
    }
}

void DiskObject::DetachWorker()
{
    ReentrantLockObject::LockInstance hold(&m_objectLock);
    if (DiskQueue* q = m_queue.load())
        q->DetachWorker();
    m_workerQueue.store(nullptr);
}

void DiskObject::RunRequestLoop()
{
    // The queue this thread was attached to, even when a removal has taken
    // it away meanwhile: that removal waits for this loop to stop.
    // No object lock: a Shutdown holding it may be waiting for this loop.
    if (DiskQueue* q = m_workerQueue.exchange(nullptr))
        q->DoRequestLoop();
}

int32_t DiskObject::GetDiskQueueDepth()
{
    QueueUse use(*this);
    return use.get() ? use.get()->GetDiskQueueDepth() : 0;
}

bool DiskObject::verifyDiskIdentifier() const
{
    char model[41] = {};
    char revision[9] = {};
    char serial[21] = {};
    if (GetIdentityOfDrive(m_slot, model, revision, serial, DefaultTimeout) != 0) {
        DO_ERROR("DO::verifyDiskIdentifier: GetIdentityOfDrive Failed \n");
        return false;
    }
    DiskIdentifier now;
    // Cut to the same widths that Initialize terminates at, 40, 8 and 20, because a different cut
    // could make an unchanged drive look replaced.
    now.Initialise(field(model, 40), field(revision, 8), field(serial, 20));
    if (now == m_identity)
        return true;
    if (Trace::IsEnabled() && coutTrace.IsTracing()) {
        coutTrace << "Drive in slot " << m_slot << " has changed " << std::endl << "\told => ";
        printIdentity(coutTrace, m_identity);
        coutTrace << std::endl << "\tnew => ";
        printIdentity(coutTrace, now);
        coutTrace << std::endl;
    }
    return false;
}

// Hands out the first entry marked free and does not wait: with all 32 in use the result is null,
// which syncTransfer turns into InternalError. At most 32 synchronous transfers per slot can
// therefore run at once.
DiskObject::PoolSemaphore* DiskObject::takeSemaphore()
{
    ReentrantLockObject::LockInstance hold(&m_objectLock);
    for (PoolSemaphore* p : m_semaphores) {
        if (p->free) {
            p->free = false;
            return p;
        }
    }
    return nullptr;
}

void DiskObject::releaseSemaphore(PoolSemaphore* p)
{
    ReentrantLockObject::LockInstance hold(&m_objectLock);
    p->free = true;
}

StatusCode DiskObject::syncTransfer(const char* name, uint8_t op, uint32_t priority, void* buffer, uint64_t lba,
                                    uint32_t sectors)
{
    // The request lives on this stack frame and its status is read right after PushToQ, so that
    // call must return only when the queue is done with it.
    __DiskQReqStruct r{};
    prepare(r, op);
    r.LBA = lba;
    r.count = sectors;
    r.buffer = buffer;
    r.sharedSemaphore = nullptr;

    PoolSemaphore* p = takeSemaphore();
    if (!p) {
        DO_ERROR("DO: %s: allocate free semaphore failed ...", name);
        return StatusCode::InternalError;
    }
    r.ownSemaphore = p->sem;

    StatusCode result = StatusCode::DiskNotPresent;
    {
        // Given up before the semaphore goes back: that takes the object
        // lock, which a removal holds while it waits for the queue's users.
        QueueUse use(*this);
        if (DiskQueue* q = use.get()) {
            // May spin up or power up the drives before it returns, so the tick is read after it;
            // a tick taken earlier would date the request to before the wake-up.
            r.timeout = DiskPowerManager::GetInstance()->WakeupSystem(m_slot);
            const uint64_t now = tick64Get();
            r.enqueueTick = now;
            m_lastIOTick.store(now, std::memory_order_relaxed);
            if (op == DQ_WRITE_SGL || op == DQ_WRITE)
                m_lastWriteTick.store(now, std::memory_order_relaxed);
            q->PushToQ(priority, &r);
            result = r.status;
        }
    }
    releaseSemaphore(p);
    return result;
}

StatusCode DiskObject::ReadData(void* buffer, uint64_t lba, uint32_t sectors)
{
    return syncTransfer("ReadData", DQ_READ, 1, buffer, lba, sectors);
}

StatusCode DiskObject::ReadSGLData(void* sgl, uint64_t lba, uint32_t sectors)
{
    return syncTransfer("ReadSGLData", DQ_READ_SGL, 1, sgl, lba, sectors);
}

StatusCode DiskObject::WriteSGLData(void* sgl, uint64_t lba, uint32_t sectors)
{
    return syncTransfer("WriteSGLData", DQ_WRITE_SGL, 0, sgl, lba, sectors);
}

StatusCode DiskObject::pushNoWait(uint32_t priority, __DiskQReqStruct* r)
{
    QueueUse use(*this);
    DiskQueue* q = use.get();
    if (!q)
        return StatusCode::DiskNotPresent;
    // Once queued the worker may finish the request at any moment, so its
    // fields are not read again here.
    return q->PushToQNoWait(priority, r) == 1 ? StatusCode::Success : StatusCode::DiskNotPresent;
}

StatusCode DiskObject::noWaitTransfer(uint8_t op, uint32_t priority, void* sgl, uint64_t lba, uint32_t sectors,
                                      __DiskQReqStruct* r)
{
    const SEM_ID shared = r->sharedSemaphore;
    prepare(*r, op);
    r->LBA = lba;
    r->count = sectors;
    r->buffer = sgl;
    r->sharedSemaphore = shared;
    r->ownSemaphore = nullptr;
    // Lets a running Initialize or Shutdown finish first.
    m_objectLock.Lock();
    m_objectLock.LockRelease();
    // Checked before the wake-up, so a request to an empty slot does not spin drives up. The queue
    // can still vanish after this, which pushNoWait finds out under its QueueUse.
    if (!m_queue.load(std::memory_order_acquire))
        return StatusCode::DiskNotPresent;
    r->timeout = DiskPowerManager::GetInstance()->WakeupSystem(m_slot);
    const uint64_t now = tick64Get();
    r->enqueueTick = now;
    // Stamped before the push: the transfer may complete, and a flush be
    // asked for on the strength of it, before pushNoWait returns.
    m_lastIOTick.store(now, std::memory_order_relaxed);
    m_lastWriteTick.store(now, std::memory_order_relaxed);
    return pushNoWait(priority, r);
}

StatusCode DiskObject::ReadDataNoWait(void* sgl, uint64_t lba, uint32_t sectors, __DiskQReqStruct* r)
{
    return noWaitTransfer(DQ_READ_SGL, 1, sgl, lba, sectors, r);
}

StatusCode DiskObject::WriteDataNoWait(void* sgl, uint64_t lba, uint32_t sectors, __DiskQReqStruct* r)
{
    return noWaitTransfer(DQ_WRITE_SGL, 0, sgl, lba, sectors, r);
}

StatusCode DiskObject::FlushWriteCacheSync(void* request, SEM_ID s)
{
    // Skipped only when a flush queued after the last write has succeeded: one
    // still in flight, or one that failed, proves nothing about the cache.
    {
        QueueUse use(*this);
        const DiskQueue* q = use.get();
        // The comparison is strict because ticks are coarse. With the last write at tick 500, a
        // successful flush queued at 500 may have gone in ahead of it, so a new flush is sent; one
        // queued at 501 came later and the new one is skipped.
        if (q && q->FlushedUpTo() > m_lastWriteTick.load(std::memory_order_relaxed))
            return StatusCode::DM_DiskAlreadyFlushed;
    }
    __DiskQReqStruct* r = static_cast<__DiskQReqStruct*>(request);
    // No WakeupSystem call is made here, so the request keeps the default timeout of 20 and this
    // method does not itself raise the power state.
    prepare(*r, DQ_FLUSH);
    r->LBA = 0;
    r->count = 0;
    r->buffer = nullptr;
    r->sharedSemaphore = s;
    r->ownSemaphore = nullptr;
    const uint64_t now = tick64Get();
    r->enqueueTick = now;
    m_lastIOTick.store(now, std::memory_order_relaxed);
    m_lastFlushTick.store(now, std::memory_order_relaxed);
    const StatusCode result = pushNoWait(0, r);
    if (result == StatusCode::Success)
        m_lastFlushTime.store(getTimeSecond(), std::memory_order_relaxed);
    return result;
}

// Runs the driver call on the caller's task, so its order against requests still in the queue is
// not fixed. A success updates m_lastFlushTime but not m_lastFlushTick.
StatusCode DiskObject::FlushWriteCacheAsync(bool wake)
{
    if (!m_initialized.load(std::memory_order_acquire))
        return StatusCode::DiskNotPresent;
    m_lastIOTick.store(tick64Get(), std::memory_order_relaxed);
    if (wake)
        DiskPowerManager::GetInstance()->WakeupSystem(m_slot);
    const int rc = FlushDriveWriteCache(m_slot, DefaultTimeout);
    if (rc == 0) {
        m_lastFlushTime.store(getTimeSecond(), std::memory_order_relaxed);
        return StatusCode::Success;
    }
    QueueUse use(*this);
    if (DiskQueue* q = use.get()) {
        // A request made up only for DiskErrHandler, which turns the driver's code into a status;
        // it is not queued here, so it can live on the stack.
        __DiskQReqStruct r{};
        prepare(r, DQ_FLUSH);
        // Replaces the Success set by prepare, so a handler that left the status alone would not
        // make a failed flush look good.
        r.status = StatusCode::LastStatusCode;
        q->DiskErrHandler(&r, rc);
        return r.status;
    }
    return rc == 7 ? StatusCode::DiskNotPresent : StatusCode::DiskError;
}

StatusCode DiskObject::ResetDriveNoWait(void* request, SEM_ID s)
{
    __DiskQReqStruct* r = static_cast<__DiskQReqStruct*>(request);
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    prepare(*r, DQ_RESET);
    r->buffer = m_sectorBuffer;
    r->sharedSemaphore = s;
    r->enqueueTick = tick64Get();
    return pushNoWait(0, r);
}

StatusCode DiskObject::SpinupDrive(void* request)
{
    __DiskQReqStruct* r = static_cast<__DiskQReqStruct*>(request);
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    prepare(*r, DQ_SPINUP);
    r->buffer = m_sectorBuffer;
    r->count = 1;
    // SpinUpDrives creates this semaphore before its first call here and takes it once for each
    // request that was queued. WakeupSystem is not called, since this request is part of the
    // wake-up.
    r->sharedSemaphore = DiskPowerManager::GetInstance()->spinUpSemaphore;
    r->enqueueTick = tick64Get();
    return pushNoWait(0, r);
}

int DiskObject::ResetPhysicalDrive()
{
    return ResetDrive(m_slot);
}

// The data is dropped: only the status of the read matters. The caller keeps sectors at 8 or less,
// as a larger read would run past the 4096-byte block.
bool DiskObject::readPiece(uint64_t lba, uint32_t sectors)
{
    // No allocator exists before Initialize or after Shutdown; that and an exhausted pool both
    // count as a failed piece.
    void* block = m_testBlocks ? m_testBlocks->GetBlock() : nullptr;
    if (!block) {
        DO_ERROR("DO::ReadWriteSectorTest OOPS We are out of blocks\n");
        return false;
    }
    const StatusCode rc = ReadData(block, lba, sectors);
    m_testBlocks->FreeBlock(block);
    return rc == StatusCode::Success;
}

bool DiskObject::ReadWriteSectorTest(uint64_t lba, uint32_t sectors)
{
    if (sectors <= TestPieceSectors)
        return readPiece(lba, sectors);
    // With lba 100 and 20 sectors, whole is 2, reading 8 sectors at 100 and 8 at 108, and rest is
    // 4, read at 116. The first failed piece ends the test.
    const uint32_t whole = sectors / TestPieceSectors;
    for (uint32_t i = 0; i < whole; ++i)
        if (!readPiece(lba + uint64_t(i) * TestPieceSectors, TestPieceSectors))
            return false;
    const uint32_t rest = sectors % TestPieceSectors;
    return rest == 0 || readPiece(lba + uint64_t(whole) * TestPieceSectors, rest);
}

int DiskObject::GetSMARTStatus()
{
    if (DiskPowerManager::GetInstance()->DrivesSpunDown())
        return 0;
    return ReadSMARTStatus(m_slot);
}

uint32_t DiskObject::GetDiskQueueMaxDepth()
{
    QueueUse use(*this);
    return use.get() ? use.get()->GetDiskQueueMaxDepth() : 0;
}

uint32_t DiskObject::GetDiskBusyPercentage()
{
    QueueUse use(*this);
    return use.get() ? use.get()->GetDiskBusyPercentage() : 0;
}

void DiskObject::PerfInfo(std::ostream& out, bool brief, bool clear)
{
    QueueUse use(*this);
    if (DiskQueue* q = use.get())
        q->PerfInfo(out, brief, clear);
}
