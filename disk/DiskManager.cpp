#include "disk/DiskManager.h"

#include <bit>
#include <cstdio>
#include <iostream>
#include <string>

#include "buffers/DataWindow.h"
#include "disk/DiskHotPlug.h"
#include "disk/DiskPowerMgr.h"
#include "disk/targetDrive.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/IOTracker.h"

// The disk layer's traces, the queues' among them.
Trace DMTraceVRBLFlow("dm", "vrbl", "flow", false);
Trace DMTraceVRBMFlow("dm", "vrbm", "flow", false);
Trace DMTraceVRBHFlow("dm", "vrbh", "flow", false);
Trace DMTraceErrorFlow("dm", "error", "flow", true);
Trace DMTraceInfoAll("dm", "info", "all", true);
Trace DMTraceVRBHRead("dm", "vrbh", "read", false);
Trace DMTraceVRBHWrite("dm", "vrbh", "write", false);

namespace {

constexpr const char* kSourceName = "DiskManager";
constexpr int kRequestThreadPriority = 102;
constexpr uint32_t kSectorBytes = 512;
constexpr uint8_t kCellTaken = 255;

// Error trace lines start with our file name and line.
#define DM_ERROR_LINE(...)                                                              \
    do {                                                                                \
        if (Trace::IsEnabled() && DMTraceErrorFlow.IsTracing())                         \
            DMTraceErrorFlow << kSourceName << ":" << __LINE__ << " " << __VA_ARGS__    \
                             << std::endl;                                              \
    } while (0)

#define DM_VERBOSE(...)                                                                 \
    do {                                                                                \
        if (Trace::IsEnabled() && DMTraceVRBHFlow.IsTracing())                          \
            DMTraceVRBHFlow << __VA_ARGS__ << std::endl;                                \
    } while (0)

const char* const kPointGroups[7][2] = {
    {"WriteData.", "writes to disk "},
    {"ReadData.", "reads from disk "},
    {"WriteData.FT.", "FULL_TIMEOUT disk "},
    {"ReadData.FT.", "FULL_TIMEOUT disk "},
    {"WriteData.RT.", "RECOVERED_TIMEOUT disk "},
    {"ReadData.RT.", "RECOVERED_TIMEOUT disk "},
    {"Flush.Error.", "Cache Flush disk "},
};

// What one walk over a window's segments found.
struct WindowShape
{
    uint32_t segments = 0;
    uint64_t bytes = 0;
    bool wholeSectors = true;
};

WindowShape shapeOf(DataWindow& window)
{
    WindowShape shape;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = window.begin(data, len); it != window.end(); it.GetNext(data, len)) {
        ++shape.segments;
        shape.bytes += len;
        if (len % kSectorBytes != 0)
            shape.wholeSectors = false;
    }
    return shape;
}

void addEntry(DiskSGL* sgl, uint8_t* data, uint32_t len)
{
    SataSGEntry& e = sgl->block.entries[sgl->block.entryCount++];
    e.sectors = len / kSectorBytes;
    e.address = ovuAddr32(data);
}

DiskSGL* newSGL()
{
    DiskSGL* sgl = new DiskSGL;
    sgl->block.entryCount = 0;
    return sgl;
}

} // namespace

DiskManager* DiskManager::GetInstance()
{
    static DiskManager instance;
    return &instance;
}

DiskManager::DiskManager() : rDMLock("rDMLock"), m_tracker(&rDMLock)
{
    unsigned long num = 0;
    for (const auto& group : kPointGroups) {
        for (int slot = 0; slot < NumSlots; ++slot, ++num) {
            const std::string name = group[0] + std::to_string(slot);
            const std::string description = group[1] + std::to_string(slot);
            mErrorInjection.declareAPIInjectionPoint(name.c_str(), num, description.c_str());
        }
    }
    // The lists of the transfers; more at once come from the heap.
    DiskSGL::CreatePool(SGLPoolEntries, nullptr);
    // Made first, so that it outlives us: our destructor shuts it down.
    DiskHotPlug::GetInstance();
}

DiskManager::~DiskManager()
{
    for (int slot = 0; slot < NumSlots; ++slot) {
        if (m_requestThread[slot] != 0) {
            taskDelete(m_requestThread[slot]);
            m_requestThread[slot] = 0;
            // Its queue has nobody left to drain it.
            if (m_disk[slot])
                m_disk[slot]->DetachWorker();
        }
        delete m_disk[slot];
        m_disk[slot] = nullptr;
    }
    DiskHotPlug::GetInstance()->Shutdown();
}

// ---------------------------------------------------------------------------
// Present map.

void DiskManager::PhysicalDiskTracker::trace(std::ostream& out) const
{
    out << "DM::" << "UpdateMap" << " phys drive map now 0x" << std::hex << m_map.load() << std::dec << " ("
        << m_count.load() << " disks)" << std::endl;
}

void DiskManager::PhysicalDiskTracker::UpdateMap()
{
    ReentrantLockObject::LockInstance hold(m_lock);
    const uint32_t map = GetDriveUsageBitmap();
    m_map.store(map);
    m_count.store(uint32_t(std::popcount(map)));
    if (Trace::IsEnabled() && DMTraceVRBMFlow.IsTracing())
        trace(DMTraceVRBMFlow);
}

void DiskManager::PhysicalDiskTracker::UpdateMap(uint16_t slot)
{
    ReentrantLockObject::LockInstance hold(m_lock);
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        trace(coutTrace);
    if (slot >= NumSlots)
        return;
    const uint32_t bit = uint32_t(1) << slot;
    uint32_t map = m_map.load();
    map = (GetDriveUsageBitmap() & bit) ? (map | bit) : (map & ~bit);
    m_map.store(map);
    m_count.store(uint32_t(std::popcount(map)));
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        trace(coutTrace);
}

void DiskManager::PhysicalDiskTracker::Reset()
{
    ReentrantLockObject::LockInstance hold(m_lock);
    m_map.store(0);
    m_count.store(0);
}

// ---------------------------------------------------------------------------
// Start-up, load and unload.

void DiskManager::RequestHandlerThread(std::atomic<uint16_t>* slotCell)
{
    const uint16_t slot = slotCell->load();
    slotCell->store(kCellTaken);
    DiskManager* dm = GetInstance();
    for (;;) {
        taskSuspend(taskIdSelf());
        dm->m_disk[slot]->RunRequestLoop();
    }
}

StatusCode DiskManager::Initialize()
{
    // Once per process: the slots and their threads live until it ends.
    if (m_initialized.load(std::memory_order_acquire))
        return StatusCode::Success;
    m_eventManager = EventManager::GetInstance();
    m_eventManager->AddHandlerEnd(eHotplugDisk, this, &DiskManager::DoHotPlugDisk);

    std::atomic<uint16_t> cell{0};
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!m_disk[slot])
            m_disk[slot] = new DiskObject(slot);
        char name[8] = "tDiskQ ";
        name[6] = char('0' + slot);
        cell.store(slot);
        int tid = 0;
        if (vxworks_thread_create_custom(&tid, name, &DiskManager::RequestHandlerThread, &cell,
                                         kRequestThreadPriority, VXWORKS_THREAD_STACK) != 0) {
            DM_ERROR_LINE("Request handler thread NOT created for disk " << slot);
            continue;
        }
        m_requestThread[slot] = tid;
        while (cell.load() != kCellTaken)
            taskDelay(0);
    }

    DiskPowerManager::GetInstance()->Initialize();

    if (!DiskHotPlug::GetInstance()->Initialize()) {
        DM_ERROR_LINE("System OverTemp Detected, Aborting RTP bringup ....");
        InitDrives();
        for (uint16_t slot = 0; slot < NumSlots; ++slot)
            SetDrivePowerMode(slot, 14);
        SystemPolicy::GetInstance()->SetLEDOverTemp(true);
        return StatusCode::DiskError;
    }
    m_temperatureIndex = 0;
    std::fill(std::begin(m_temperatureHistory), std::end(m_temperatureHistory), 0);
    m_utilizationIndex = 0;
    for (auto& ring : m_utilizationHistory)
        std::fill(std::begin(ring), std::end(ring), 0);
    m_initialized.store(true, std::memory_order_release);
    return StatusCode::Success;
}

void DiskManager::resumeWorker(uint16_t slot)
{
    // A slot without a thread has nobody to drain its queue.
    if (m_requestThread[slot] == 0)
        return;
    m_disk[slot]->AttachWorker();
    taskResume(m_requestThread[slot]);
}

void DiskManager::markReady(uint16_t slot)
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    const uint32_t bit = uint32_t(1) << slot;
    if ((m_readyBitmap.load() & bit) == 0) {
        m_readyBitmap.fetch_or(bit);
        ++m_readyCount;
    }
}

void DiskManager::diskFailed(uint16_t slot)
{
    m_disk[slot]->SetDiskState(DiskObject::StateBad);
    SystemPolicy::GetInstance()->DiskFail(slot);
}

StatusCode DiskManager::LoadDiskPack(bool)
{
    if (!m_initialized.load(std::memory_order_acquire))
        return StatusCode::InitFailed;
    {
        ReentrantLockObject::LockInstance hold(&rDMLock);
        if (m_loaded.load()) {
            DM_ERROR_LINE("DM::LoadDiskPack already called");
            return StatusCode::InitFailed;
        }
        m_readyCount = 0;
        m_readyBitmap.store(0);
        m_tracker.Reset();
    }
    const int drives = InitDrives();
    {
        ReentrantLockObject::LockInstance hold(&rDMLock);
        m_numberOfDrives = drives;
        m_tracker.UpdateMap();
    }
    if (drives > NumSlots) {
        DM_ERROR_LINE(" DM::We have more drives that what is supported.");
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "number_of_drives", uint64_t(drives),
                              "<", "<", "(5)", uint64_t(NumSlots));
    }
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!m_tracker.IsPresent(slot))
            continue;
        if (!m_disk[slot]->Initialize())
            diskFailed(slot);
        resumeWorker(slot);
    }
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!m_tracker.IsPresent(slot))
            continue;
        if (RunDiskTest(slot) != 0)
            diskFailed(slot);
        else
            markReady(slot);
    }
    J2Manager::GetInstance()->startSoft();
    ReentrantLockObject::LockInstance hold(&rDMLock);
    m_loaded.store(true);
    return StatusCode::Success;
}

StatusCode DiskManager::UnloadDiskPack()
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    if (!m_loaded.load()) {
        DM_ERROR_LINE("DM::DiskPack not initialized.");
        return StatusCode::InitFailed;
    }
    for (uint16_t slot = 0; slot < NumSlots; ++slot)
        m_disk[slot]->Shutdown();
    m_readyCount = 0;
    m_readyBitmap.store(0);
    m_tracker.Reset();
    m_loaded.store(false);
    m_numberOfDrives = 0;
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Qualification and hot plug.

bool DiskManager::QualifyDisk(uint16_t slot)
{
    DiskObject* disk = m_disk[slot];
    disk->SetDiskState(DiskObject::StateQualifying);
    const uint64_t capacity = disk->GetCapacity();
    if (!SystemState::GetInstance()->gt2TBSupport && capacity >= TwoTBLimitSectors) {
        DM_ERROR_LINE("DPM::Disk" << slot << " is unsupported (>2TB)");
        return false;
    }
    const uint64_t lbas[3] = {0, capacity / 2, capacity >= 20 ? capacity - 20 : 0};
    bool passed[3];
    for (int test = 0; test < 3; ++test) {
        // A test past the end of a tiny disk fails without asking the drive.
        passed[test] = capacity >= 2 && lbas[test] <= capacity - 2 && disk->ReadWriteSectorTest(lbas[test], 2);
        if (!passed[test])
            tracef(DMTraceErrorFlow, "%s:%u DM::QualifyDisk test %d for disk %d FAILED \n", kSourceName,
                   unsigned(__LINE__), test + 1, int(slot));
    }
    return passed[0];
}

int DiskManager::RunDiskTest(uint16_t slot)
{
    DiskObject* disk = m_disk[slot];
    if (disk->GetDiskState() == DiskObject::StateBad)
        return -1;
    disk->SetDiskState(DiskObject::StateNotTested);
    if (!QualifyDisk(slot)) {
        if (disk->ResetPhysicalDrive() < 0)
            return -1;
        if (!QualifyDisk(slot)) {
            tracef(DMTraceErrorFlow, "%s:%u DM::Disk Self Test for disk %d FAILED \n", kSourceName,
                   unsigned(__LINE__), int(slot));
            if (EventLogManager* log = SystemState::GetInstance()->pEventLog) {
                const std::string text = "DM: disk in slot " + std::to_string(slot) + " (" +
                                         std::to_string(disk->GetCapacity()) + " sectors) failed its self test";
                log->PostEvent(text.c_str());
            }
            return -1;
        }
    }
    disk->SetDiskState(DiskObject::StateInService);
    return 0;
}

bool DiskManager::RepairDisk(uint16_t slot)
{
    return m_disk[slot]->ResetPhysicalDrive() >= 0;
}

void DiskManager::DoHotPlugDisk(EVENT_TYPE, void* context, unsigned long datum, void*)
{
    DiskManager* dm = static_cast<DiskManager*>(context);
    const uint16_t slot = uint16_t(datum & 0xFFFF);
    const uint32_t op = uint32_t(datum >> 16) & 0xFFFF;
    if (op == HotPlugAdd) {
        std::printf("DM::DoHotPlugDisk (ADD)\n");
        dm->AddDisk(slot);
    } else {
        std::printf("DM::DoHotPlugDisk (REMOVE)\n");
        dm->RemoveDisk(slot);
    }
}

StatusCode DiskManager::AddDisk(uint16_t slot)
{
    std::printf("DM::AddDisk %d\n", int(slot));
    if (slot >= NumSlots || !m_disk[slot])
        return StatusCode::DiskError;
    DiskObject* disk = m_disk[slot];
    LockObject& hotPlug = disk->GetHotPlugLock();
    hotPlug.LockExclusive();
    m_tracker.UpdateMap(slot);
    if (!m_tracker.IsPresent(slot)) {
        hotPlug.LockRelease();
        return StatusCode::DiskError;
    }
    if (!disk->Initialize()) {
        disk->SetDiskState(DiskObject::StateBad);
        hotPlug.LockRelease();
        SystemPolicy::GetInstance()->DiskFail(slot);
        return StatusCode::DiskError;
    }
    resumeWorker(slot);
    hotPlug.LockRelease();

    if (RunDiskTest(slot) == 0 && DiskPackManager::GetInstance()->isDiskUsable(slot)) {
        markReady(slot);
        J2Manager::GetInstance()->hotPlug(slot, DiskPackManager::ADD);
        DiskPackManager::GetInstance()->hotPlug(slot, DiskPackManager::ADD);
        return StatusCode::Success;
    }
    diskFailed(slot);
    return StatusCode::DiskError;
}

StatusCode DiskManager::RemoveDisk(uint16_t slot)
{
    if (slot >= NumSlots || !m_disk[slot])
        return StatusCode::DiskNotPresent;
    DiskObject* disk = m_disk[slot];
    LockObject& hotPlug = disk->GetHotPlugLock();
    hotPlug.LockExclusive();
    DiskPowerManager::GetInstance()->WakeupSystem(-1);
    if (disk->IsInitialized()) {
        disk->Shutdown();
        {
            ReentrantLockObject::LockInstance hold(&rDMLock);
            const uint32_t bit = uint32_t(1) << slot;
            if (disk->GetDiskState() != DiskObject::StateBad && (m_readyBitmap.load() & bit) != 0) {
                m_readyBitmap.fetch_and(~bit);
                --m_readyCount;
            }
            disk->SetDiskState(DiskObject::StateNotTested);
            m_tracker.UpdateMap(slot);
        }
        J2Manager::GetInstance()->hotPlug(slot, DiskPackManager::REMOVE);
        hotPlug.LockRelease();
        DiskPackManager::GetInstance()->hotPlug(slot, DiskPackManager::REMOVE);
        return StatusCode::Success;
    }
    DM_ERROR_LINE("DM: Disk " << slot << " removed before it had become ready, or after it had been expunged.");
    disk->Shutdown();
    disk->SetDiskState(DiskObject::StateNotTested);
    m_tracker.UpdateMap(slot);
    CloseDrive(slot);
    hotPlug.LockRelease();
    SystemPolicy::GetInstance()->RemoveDisk(slot);
    return StatusCode::DiskNotPresent;
}

// ---------------------------------------------------------------------------
// Queries.

bool DiskManager::DriveIsReady(uint16_t slot)
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    return DriveIsReadyNoLock(slot);
}

uint32_t DiskManager::GetNumberOfBadDrives()
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    uint32_t bad = 0;
    for (uint16_t slot = 0; slot < NumSlots; ++slot)
        if (m_tracker.IsPresent(slot) && m_disk[slot] && m_disk[slot]->GetDiskState() == DiskObject::StateBad)
            ++bad;
    return bad;
}

void DiskManager::SetDiskState(uint16_t slot, uint16_t state)
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    m_disk[slot]->SetDiskState(state);
}

const DiskIdentifier* DiskManager::GetDiskWWN(uint16_t slot) const
{
    return m_disk[slot]->GetDiskIdentifier();
}

uint64_t DiskManager::GetDriveCapacity(uint16_t slot)
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    return m_disk[slot]->GetCapacity();
}

std::map<uint16_t, const DiskIdentifier*> DiskManager::GetDiskWWNMap()
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    std::map<uint16_t, const DiskIdentifier*> map;
    for (uint16_t slot = 0; slot < NumSlots; ++slot)
        if (m_tracker.IsPresent(slot) && DriveIsReadyNoLock(slot))
            map[slot] = m_disk[slot]->GetDiskIdentifier();
    return map;
}

StatusCode DiskManager::SlotPowerCycleAsync(uint32_t slot)
{
    return DiskPowerManager::GetInstance()->SlotPowerCycleAsync(slot);
}

bool DiskManager::IsLoaded()
{
    return m_loaded.load();
}

uint32_t DiskManager::GetReadyCount()
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    return m_readyCount;
}

int32_t DiskManager::GetNumberOfDrives()
{
    ReentrantLockObject::LockInstance hold(&rDMLock);
    return m_numberOfDrives;
}

void DiskManager::SetOneShotReadError(uint16_t slot)
{
    m_oneShotSlot.store(slot);
    m_oneShotReadError.store(true);
}

void DiskManager::SetOneShotWriteError(uint16_t slot)
{
    m_oneShotSlot.store(slot);
    m_oneShotWriteError.store(true);
}

bool DiskManager::takeOneShot(std::atomic<bool>& flag, uint16_t slot)
{
    return flag.load() && m_oneShotSlot.load() == slot && flag.exchange(false);
}

// ---------------------------------------------------------------------------
// The error funnel.

StatusCode DiskManager::DiskErrorHandler(uint16_t slot, int op, uint64_t lba, StatusCode status)
{
    const bool read = op == 2 || op == 4;
    const bool write = op == 1 || op == 3;
    auto report = [&](ErrorPolicy::errorType type) {
        ErrorPolicy::GetInstance()->blockError(type, status, slot, lba, 1, 0, false);
    };
    switch (status.code()) {
    case StatusCode::DM_QueueTimeout:
        return StatusCode::DM_DeviceTimeoutFlush;
    case StatusCode::DM_DeviceTimeout:
        report(ErrorPolicy::FULL_TIMEOUT);
        return status;
    case StatusCode::DM_RecoveredError:
    case StatusCode::DM_RecoveredChannel:
        if (read)
            report(ErrorPolicy::SOFT_READ);
        else if (write)
            report(ErrorPolicy::SOFT_WRITE);
        return StatusCode::Success;
    case StatusCode::DM_RecoveredTimeout:
        report(ErrorPolicy::RECOVERED_TIMEOUT);
        return status;
    case StatusCode::DM_MediaError:
        if (read)
            report(ErrorPolicy::HARD_READ);
        else if (write)
            report(ErrorPolicy::HARD_WRITE);
        return status;
    case StatusCode::DM_DriveStartFailure:
        report(ErrorPolicy::DISK_START_FAILURE);
        return StatusCode::DiskNotPresent;
    default:
        return status;
    }
}

// ---------------------------------------------------------------------------
// Transfers.

PerfAccumulator DiskManager::GetTiming(Timing which)
{
    std::lock_guard<std::mutex> hold(m_timingLock);
    return m_timing[which];
}

void DiskManager::addTiming(Timing which, uint64_t start)
{
    const uint64_t perUs = timebase_us();
    const uint64_t now = getTimebase();
    const uint64_t us = perUs == 0 || now < start ? 0 : (now - start) / perUs;
    std::lock_guard<std::mutex> hold(m_timingLock);
    m_timing[which].AddSample(us > UINT32_MAX ? UINT32_MAX : uint32_t(us));
}

bool DiskManager::injectedPoint(unsigned long num, StatusCode code, StatusCode& result)
{
    bool fired = false;
    const StatusCode sc = mErrorInjection.apiErrorInject(num, code, fired);
    if (!fired)
        return false;
    std::string name, description;
    mErrorInjection.apiErrorName(num, name, description);
    mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description << " with StatusCode " << sc
                               << std::endl;
    result = sc;
    return true;
}

bool DiskManager::injected(unsigned long first, unsigned long second, unsigned long third, uint16_t slot,
                           StatusCode& result)
{
    return injectedPoint(first + slot, StatusCode::DM_MediaError, result) ||
           injectedPoint(second + slot, StatusCode::DM_DeviceTimeout, result) ||
           injectedPoint(third + slot, StatusCode::DM_RecoveredTimeout, result);
}

StatusCode DiskManager::checkWindow(uint16_t slot, DataWindow& window, const char* zeroLengthText, const char* who)
{
    if (window.GetLength() == 0) {
        DM_ERROR_LINE(zeroLengthText);
        return StatusCode::BadIOLength;
    }
    // Checked before a list is taken: a partial sector would be dropped from
    // its entry and the data after it land at the wrong place.
    if (!shapeOf(window).wholeSectors) {
        DM_ERROR_LINE(who << ": DataWindow segment is not a whole number of sectors.");
        return StatusCode::BadIOLength;
    }
    return m_disk[slot] ? StatusCode(StatusCode::Success) : StatusCode(StatusCode::DiskNotPresent);
}

template <class Chunk>
StatusCode DiskManager::transferWindow(DataWindow& window, uint64_t lba, Chunk chunk, bool& empty)
{
    empty = false;
    DiskSGL* sgl = newSGL();
    uint64_t bytes = 0;
    uint64_t total = 0;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = window.begin(data, len); it != window.end(); it.GetNext(data, len)) {
        if (sgl->block.entryCount == MaxSGLEntries) {
            const uint32_t sectors = uint32_t(bytes / kSectorBytes);
            const StatusCode rc = chunk(sgl, lba, sectors, false);
            delete sgl;
            if (rc != StatusCode::Success)
                return rc;
            lba += sectors;
            sgl = newSGL();
            bytes = 0;
        }
        addEntry(sgl, data, len);
        bytes += len;
        total += len;
    }
    if (total == 0) {
        delete sgl;
        empty = true;
        return StatusCode::BadIOLength;
    }
    const StatusCode rc = chunk(sgl, lba, uint32_t(bytes / kSectorBytes), true);
    delete sgl;
    return rc;
}

StatusCode DiskManager::ReadData(uint16_t slot, DataWindow& window, uint64_t lba, IOTracker& iot)
{
    const uint64_t start = getTimebase();
    StatusCode result = StatusCode::Success;
    bool empty = false;
    if (slot >= NumSlots) {
        // Before the injection points: their numbers come from the slot.
        DM_ERROR_LINE("DM::ReadData disk=" << slot << " out of range.");
        result = StatusCode::InternalError;
    } else if (injected(ReadDataPoint, ReadFullTimeoutPoint, ReadRecoveredTimeoutPoint, slot, result)) {
    } else if (iot.injectError()) {
        result = StatusCode::MediaError;
    } else if (takeOneShot(m_oneShotReadError, slot)) {
        result = DiskErrorHandler(slot, 2, lba, StatusCode::DM_MediaError);
    } else if ((result = checkWindow(slot, window, "DM::ReadData: DataWindow has  zero length!!!.",
                                     "DM::ReadData")) != StatusCode::Success) {
    } else {
        DiskObject* disk = m_disk[slot];
        result = transferWindow(
            window, lba,
            [&](DiskSGL* sgl, uint64_t at, uint32_t sectors, bool last) {
                const StatusCode rc = DiskErrorHandler(slot, 2, at, disk->ReadSGLData(sgl, at, sectors));
                if (rc != StatusCode::Success && (!last || rc != StatusCode::DiskNotPresent))
                    DM_ERROR_LINE("DM::ReadData: Read from PhysicalDisk " << slot << " failed, status=" << rc);
                return rc;
            },
            empty);
        if (empty)
            DM_ERROR_LINE("DM::ReadData: DataWindow adds up to zero length!!!.");
    }
    addTiming(ReadDataTiming, start);
    return result;
}

StatusCode DiskManager::WriteData(uint16_t slot, DataWindow& window, uint64_t lba, uint32_t)
{
    const uint64_t start = getTimebase();
    StatusCode result = StatusCode::Success;
    bool empty = false;
    if (slot >= NumSlots) {
        DM_ERROR_LINE("DM::WriteData: disk " << slot << " out of range.");
        result = StatusCode::InternalError;
    } else if (injected(WriteDataPoint, WriteFullTimeoutPoint, WriteRecoveredTimeoutPoint, slot, result)) {
    } else if (takeOneShot(m_oneShotWriteError, slot)) {
        result = StatusCode::DM_MediaError;
    } else if ((result = checkWindow(slot, window, "DM::WriteData: DataWindow has zero length!!.",
                                     "DM::WriteData")) != StatusCode::Success) {
    } else {
        DiskObject* disk = m_disk[slot];
        result = transferWindow(
            window, lba,
            [&](DiskSGL* sgl, uint64_t at, uint32_t sectors, bool last) {
                const StatusCode rc = disk->WriteSGLData(sgl, at, sectors);
                if (rc == StatusCode::DM_RecoveredError || rc == StatusCode::DM_RecoveredChannel) {
                    DM_ERROR_LINE("DM::WriteData: Write to PhysicalDisk "
                                  << slot << " at lba " << at
                                  << (rc == StatusCode::DM_RecoveredError ? " had recovered disk error"
                                                                          : " had recovered channel error"));
                    ErrorPolicy::GetInstance()->blockError(ErrorPolicy::SOFT_WRITE, rc, slot, at, sectors, 0, false);
                    return StatusCode(StatusCode::Success);
                }
                if (rc != StatusCode::Success && (!last || rc != StatusCode::DiskNotPresent))
                    DM_ERROR_LINE("DM::WriteData: Write to PhysicalDisk " << slot << " failed, status=" << rc);
                return rc;
            },
            empty);
        if (empty)
            result = StatusCode::BadIOLength;
    }
    addTiming(WriteDataTiming, start);
    return result;
}

StatusCode DiskManager::WriteData(uint16_t slot, DataWindow& window, uint64_t lba, IOTracker& iot, uint32_t flags)
{
    if (slot >= NumSlots) {
        DM_ERROR_LINE("DM::WriteData iot: disk " << slot << "out of range.");
        return StatusCode::InternalError;
    }
    if (SystemState::GetInstance()->diskReadOnly)
        return StatusCode::Success;
    if (iot.isMeta())
        return J2Manager::GetInstance()->writeData(slot, window, lba, iot);
    if (iot.injectError())
        return StatusCode::MediaError;
    const StatusCode rc = WriteData(slot, window, lba, flags);
    if (rc == StatusCode::Success)
        return rc;
    return DiskErrorHandler(slot, 1, lba, rc);
}

StatusCode DiskManager::flatTransfer(bool write, uint16_t slot, void* buffer, uint64_t lba, uint32_t sectorCount)
{
    if (sectorCount == 0) {
        DM_ERROR_LINE((write ? "DM::WriteData: sectorcount =  0!!." : "DM::ReadData: sector count = 0!!!."));
        return StatusCode::BadIOLength;
    }
    DiskSGL* sgl = newSGL();
    sgl->block.entryCount = 1;
    sgl->block.entries[0].sectors = sectorCount;
    sgl->block.entries[0].address = ovuAddr32(buffer);
    DiskObject* disk = m_disk[slot];
    const StatusCode rc = DiskErrorHandler(slot, write ? 1 : 2, lba,
                                           write ? disk->WriteSGLData(sgl, lba, sectorCount)
                                                 : disk->ReadSGLData(sgl, lba, sectorCount));
    delete sgl;
    if (rc != StatusCode::Success)
        DM_ERROR_LINE((write ? "DM::WriteData: Write to PhysicalDisk " : "DM::ReadData: Read from PhysicalDisk ")
                      << slot << " failed, status=" << rc);
    return rc;
}

StatusCode DiskManager::ReadData(uint16_t slot, void* buffer, uint64_t lba, uint32_t sectorCount)
{
    return flatTransfer(false, slot, buffer, lba, sectorCount);
}

StatusCode DiskManager::WriteData(uint16_t slot, void* buffer, uint64_t lba, uint32_t sectorCount)
{
    return flatTransfer(true, slot, buffer, lba, sectorCount);
}

StatusCode DiskManager::fillSGL(DataWindow& window, DiskSGL* sgl, uint32_t& sectors)
{
    const WindowShape shape = shapeOf(window);
    if (!shape.wholeSectors)
        return StatusCode::BadIOLength;
    if (shape.segments > MaxSGLEntries)
        return StatusCode::DM_SGLTooLong;
    sgl->block.entryCount = 0;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = window.begin(data, len); it != window.end(); it.GetNext(data, len))
        addEntry(sgl, data, len);
    sectors = uint32_t(shape.bytes / kSectorBytes);
    return StatusCode::Success;
}

StatusCode DiskManager::queueWindow(bool write, uint16_t slot, DataWindow& window, uint64_t lba,
                                    __DiskQReqStruct* request)
{
    if (slot >= NumSlots) {
        if (write)
            DM_ERROR_LINE("DM::WriteDataNoWait disk=" << slot << " out of range.");
        else
            DM_ERROR_LINE("DM::ReadData disk=" << slot << "out of range.");
        return StatusCode::InternalError;
    }
    StatusCode result = StatusCode::Success;
    if (write ? injected(WriteDataPoint, WriteFullTimeoutPoint, WriteRecoveredTimeoutPoint, slot, result)
              : injected(ReadDataPoint, ReadFullTimeoutPoint, ReadRecoveredTimeoutPoint, slot, result))
        return result;
    if (!request->buffer) {
        DM_ERROR_LINE((write ? "DM: WriteDataNoWait: rp buffer = NULL." : "DM: rp buffer is NULL."));
        return StatusCode::InternalError;
    }
    DiskSGL* sgl = static_cast<DiskSGL*>(request->buffer);
    uint32_t sectors = 0;
    result = fillSGL(window, sgl, sectors);
    if (result != StatusCode::Success)
        return result;
    DiskObject* disk = m_disk[slot];
    if (!disk)
        result = StatusCode::DiskNotPresent;
    else
        result = write ? disk->WriteDataNoWait(sgl, lba, sectors, request)
                       : disk->ReadDataNoWait(sgl, lba, sectors, request);
    if (result != StatusCode::Success && result != StatusCode::DiskNotPresent)
        DM_ERROR_LINE((write ? "DM::WriteDataNoWait: Write to PhysicalDisk " : "DM::ReadDataNoWait: Read from PhysicalDisk ")
                      << slot << " failed, status=" << result);
    return result;
}

StatusCode DiskManager::ReadDataNoWait(uint16_t slot, DataWindow& window, uint64_t lba, __DiskQReqStruct* request)
{
    return queueWindow(false, slot, window, lba, request);
}

StatusCode DiskManager::WriteDataNoWait(uint16_t slot, DataWindow& window, uint64_t lba, __DiskQReqStruct* request)
{
    return queueWindow(true, slot, window, lba, request);
}

StatusCode DiskManager::ParallelDiskIO(int op, _IORequest* requests, uint32_t count)
{
    const uint64_t start = getTimebase();
    const Timing timing = op == 2 ? ParallelReadTiming : ParallelWriteTiming;
    if (count < 1 || count > uint32_t(NumSlots)) {
        addTiming(timing, start);
        return StatusCode::InternalError;
    }
    const char* opName = op == 2 ? "READ" : "WRITE";
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct queued[NumSlots]{};
    StatusCode result = StatusCode::Success;
    uint32_t issued = 0;

    for (uint32_t i = 0; i < count; ++i) {
        _IORequest& req = requests[i];
        queued[i].status = StatusCode::LastStatusCode;
        queued[i].sharedSemaphore = sem;
        if (req.status != StatusCode::Success) {
            DM_VERBOSE("DM: ParallelDiskIO: I/O to ld=" << req.logicalDisk << " already failed with " << req.status);
            continue;
        }
        if (!DriveIsReady(req.slot)) {
            req.status = StatusCode::DiskNotPresent;
            result = req.status;
            continue;
        }
        queued[i].buffer = newSGL();
        req.status = op == 2 ? ReadDataNoWait(req.slot, *req.window, req.LBA, &queued[i])
                             : WriteDataNoWait(req.slot, *req.window, req.LBA, &queued[i]);
        if (req.status == StatusCode::Success) {
            ++issued;
        } else {
            result = req.status;
            if (Trace::IsEnabled() && DMTraceErrorFlow.IsTracing())
                DMTraceErrorFlow << kSourceName << ":" << __LINE__ << " " << "DM::ParallelDiskIO: " << opName
                                 << " operation number " << i << " returned error: " << req.status << std::endl;
        }
    }

    for (uint32_t i = 0; i < issued; ++i)
        semTake(sem, WAIT_FOREVER);

    for (uint32_t i = 0; i < count; ++i) {
        _IORequest& req = requests[i];
        if (queued[i].buffer)
            delete static_cast<DiskSGL*>(queued[i].buffer);
        else
            DM_VERBOSE("Skipped a DestroyDiskScatterGatherList() call for IO number " << i);
        if (queued[i].buffer && req.status == StatusCode::Success) {
            req.status = DiskErrorHandler(req.slot, op, req.LBA, queued[i].status);
            if (req.status != StatusCode::Success) {
                result = req.status;
                DM_ERROR_LINE("Got a mapped error (" << req.status << ") for IO number " << i);
            }
            if ((op == 1 && takeOneShot(m_oneShotWriteError, req.slot)) ||
                (op == 2 && takeOneShot(m_oneShotReadError, req.slot))) {
                req.status = StatusCode::DM_MediaError;
                result = req.status;
            }
        } else if (req.status != StatusCode::Success) {
            DM_VERBOSE("Got an error (" << req.status << ") before mapping for IO number " << i);
        }
    }
    semDelete(sem);
    addTiming(timing, start);
    return issued == 0 ? StatusCode(StatusCode::NotExecuted) : result;
}

StatusCode DiskManager::ParallelDiskRead(_IORequest* requests, uint32_t count)
{
    return ParallelDiskIO(2, requests, count);
}

StatusCode DiskManager::ParallelDiskWrite(_IORequest* requests, uint32_t count)
{
    if (SystemState::GetInstance()->diskReadOnly)
        return StatusCode::Success;
    return ParallelDiskIO(1, requests, count);
}

StatusCode DiskManager::FastestDiskRead(_IORequest* copies, uint32_t count, IOTracker& iot)
{
    if (count < 1 || count > uint32_t(NumSlots))
        return StatusCode::InternalError;
    StatusCode result = StatusCode::Success;
    int32_t bestDepth = 30000;
    _IORequest* best = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        _IORequest& copy = copies[i];
        if (copy.status != StatusCode::Success) {
            DM_VERBOSE("DM: FastestDiskRead: I/O to ld=" << copy.logicalDisk << " already failed with "
                                                         << copy.status);
            continue;
        }
        if (!DriveIsReady(copy.slot)) {
            copy.status = StatusCode::DiskNotPresent;
            result = copy.status;
            continue;
        }
        const int32_t depth = m_disk[copy.slot]->GetDiskQueueDepth();
        if (depth < bestDepth) {
            if (best)
                DM_VERBOSE("DM: FastestDiskRead: New disk with shortest queue is ld="
                           << copy.logicalDisk << " with a queue length = " << depth << " prev len was = "
                           << bestDepth);
            best = &copy;
            bestDepth = depth;
        }
    }
    if (!best) {
        DM_ERROR_LINE("DM: FastestDiskRead: Unable to find a ready disk");
        return result;
    }
    DM_VERBOSE("DM: FastestDiskRead: Disk with shortest queue is ld=" << best->logicalDisk
                                                                      << " with a queue length = " << bestDepth);
    best->status = ReadData(best->slot, *best->window, best->LBA, iot);
    if (best->status != StatusCode::Success)
        DM_ERROR_LINE("DM::FastestDiskRead: returned error: " << best->status);
    return best->status;
}

StatusCode DiskManager::Flush(uint16_t slot)
{
    StatusCode result = StatusCode::Success;
    if (injectedPoint(FlushErrorPoint + slot, StatusCode::DiskError, result))
        return result;
    return DiskErrorHandler(slot, 6, 0, m_disk[slot]->FlushWriteCacheAsync(true));
}

StatusCode DiskManager::FlushAllDrives(StatusCode* firstFailure)
{
    if (firstFailure)
        *firstFailure = StatusCode::Success;
    const uint64_t start = getTimebase();
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct requests[NumSlots]{};
    int pending = 0;
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        requests[slot].status = StatusCode::LastStatusCode;
        if (!DriveIsReady(slot))
            continue;
        const StatusCode rc = m_disk[slot]->FlushWriteCacheSync(&requests[slot], sem);
        if (rc == StatusCode::Success) {
            ++pending;
        } else if (rc != StatusCode::DM_DiskAlreadyFlushed && rc != StatusCode::DiskNotPresent) {
            // Not queued: the record is ours again and keeps no outcome.
            requests[slot].status = StatusCode::LastStatusCode;
            DM_ERROR_LINE("DM::" << "FlushAllDrives" << " FlushWriteCacheSync returned an unknown error: " << rc);
            if (firstFailure && *firstFailure == StatusCode::Success)
                *firstFailure = rc;
        } else {
            requests[slot].status = StatusCode::LastStatusCode;
        }
    }
    for (int i = 0; i < pending; ++i)
        semTake(sem, WAIT_FOREVER);
    semDelete(sem);
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        const StatusCode rc = requests[slot].status;
        if (rc != StatusCode::LastStatusCode && rc != StatusCode::Success) {
            const StatusCode mapped = DiskErrorHandler(slot, 6, 0, rc);
            if (firstFailure && *firstFailure == StatusCode::Success)
                *firstFailure = mapped == StatusCode::Success ? rc : mapped;
        }
    }
    addTiming(FlushDriveCacheTiming, start);
    return StatusCode::Success;
}

void DiskManager::FlushAllDisksBypassQueue()
{
    // Every other task may be halted, holding rDMLock among others: no lock here.
    if (!m_loaded.load())
        return;
    for (uint16_t slot = 0; slot < NumSlots; ++slot)
        if (m_disk[slot])
            m_disk[slot]->FlushWriteCacheAsync(false);
}
