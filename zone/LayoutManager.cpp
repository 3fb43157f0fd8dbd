/*
 * Runs repairs in the background: the Initiate methods turn a caller's request into a small
 * message on mqLM, and one repair thread takes the messages off and does the relayout or rebuild.
 * When no message comes for the quiet period, the same thread runs a periodic check instead.
 * Requesters raise m_restart and the repair thread lowers it before each run, which is how a
 * request reaches a run already under way. Initialize must come before requests can be queued, and
 * Shutdown ends the repair thread before the copy thread. The rest reports state to the
 * diagnostics.
 */
#include "zone/LayoutManager.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "include/HexPrint.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/ZoneManager.h"

Trace lmTraceVRBHFlow("layoutmanager", "vrbh", "flow", false);
Trace lmTraceVRBMFlow("layoutmanager", "vrbm", "flow", false);
Trace lmTraceVRBLFlow("layoutmanager", "vrbl", "flow", false);
Trace lmTraceErrorFlow("layoutmanager", "error", "flow", true);
Trace lmTracePatchFlow("layoutmanager", "patch", "flow", false);
Trace lmTraceVRBLRelayout("layoutmanager", "vrbl", "relayout", false);

std::atomic<uint32_t> LayoutManager::s_priorityOverride{0};

namespace {

bool packLoaded()
{
    return SystemState::GetInstance()->packLoaded.load();
}

}  // namespace

LayoutManager* LayoutManager::GetInstance()
{
    static LayoutManager instance;
    return &instance;
}

LayoutManager::LayoutManager() : rLMUpdateLock("rLMUpdateLock", 28) {}

LayoutManager::~LayoutManager() = default;

StatusCode LayoutManager::Initialize()
{
    // Both are reset before a thread exists, so that starting again after Shutdown works: with
    // m_stop still set, the new repair thread would leave its loop after its first wait.
    m_patched_offset.store(NoPatchedOffset);
    m_stop.store(false);
    const StatusCode sc = CreateLMThread();
    if (sc != StatusCode::Success)
        return sc;
    return CreateLMCopyThreads();
}

StatusCode LayoutManager::CreateLMThread()
{
    StatusCode sc = StatusCode::Success;
    // The queue comes before the thread, which receives from it at once. If it cannot be created
    // the thread is started all the same and the result is InitFailed.
    mqLM = msgQCreate(RequestQueueDepth, RequestQueueMessageMax, MSG_Q_PRIORITY);
    if (mqLM == nullptr) {
        LM_ERROR("mqLM was not created\n");
        sc = StatusCode::InitFailed;
    }
    // Raised before the thread is created, since the thread itself lowers it at its end: set
    // afterwards, it could overwrite that and leave Shutdown waiting forever. A failed creation
    // lowers it again for the same reason.
    m_repairRunning.store(true);
    if (vxworks_thread_create(&m_repairTask, "tLMRepair", &LayoutManager::LayoutManagerThread,
                              static_cast<void*>(nullptr), ThreadPriority) != 0) {
        LM_ERROR("tLMRepair thread created failed\n");
        m_repairRunning.store(false);
        m_repairTask = 0;
        sc = StatusCode::InitFailed;
    }
    return sc;
}

StatusCode LayoutManager::CreateLMCopyThreads()
{
    StatusCode sc = StatusCode::Success;
    mqLMCopy = msgQCreate(MaxCopySections, sizeof(LMCopyMessage), MSG_Q_PRIORITY);
    if (mqLMCopy == nullptr) {
        LM_ERROR("mqLMCopy was not created\n");
        sc = StatusCode::InitFailed;
    }
    static const char* const names[CopyThreads] = {"tRLThread0"};
    m_copyRunning.store(true);
    if (vxworks_thread_create(&m_copyTask, names[0], &LayoutManager::LayoutManagerCopyThread,
                              static_cast<void*>(nullptr), ThreadPriority) != 0) {
        LM_ERROR("%s was not created\n", names[0]);
        m_copyRunning.store(false);
        m_copyTask = 0;
        sc = StatusCode::InitFailed;
    }
    // The count starts at 0, so a take blocks until there has been a give.
    m_copyDone = semCCreate(SEM_Q_PRIORITY, 0);
    return sc;
}

void LayoutManager::Shutdown()
{
    // A copy in progress gives up after its chunk, so the repair thread comes
    // back to its queue soon; the copy thread goes only after it, as the
    // repair thread may still wait for sections.
    m_stop.store(true);
    // Raised along with m_stop, and lowered again at the end so that the next start does not begin
    // with a restart pending.
    m_restart.store(1);
    const LMRequestMessage wakeRepair{LMRequestMessage::StopThread, 0, 0, 0, 0, 0, {}};
    // The wake-up is sent anew on each tick because a NO_WAIT send to a full queue is lost.
    // Surplus copies do no harm: the loop ends at the first message it takes, and the queue is
    // deleted with whatever it still holds.
    while (m_repairRunning.load()) {
        if (mqLM != nullptr)
            msgQSend(mqLM, reinterpret_cast<const char*>(&wakeRepair), sizeof wakeRepair, NO_WAIT, MSG_PRI_NORMAL);
        taskDelay(1);
    }
    LMCopyMessage wakeCopy{};
    wakeCopy.type = LMCopyMessage::StopThread;
    while (m_copyRunning.load()) {
        if (mqLMCopy != nullptr)
            msgQSend(mqLMCopy, reinterpret_cast<const char*>(&wakeCopy), sizeof wakeCopy, NO_WAIT, MSG_PRI_NORMAL);
        taskDelay(1);
    }
    m_repairTask = 0;
    m_copyTask = 0;
    // Out of sight first, then gone.
    if (MSG_Q_ID q = mqLM.exchange(nullptr))
        msgQDelete(q);
    if (MSG_Q_ID q = mqLMCopy.exchange(nullptr))
        msgQDelete(q);
    if (SEM_ID sem = m_copyDone.exchange(nullptr))
        semDelete(sem);
    m_restart.store(0);
    m_patchPending.store(0);
}

// Never blocks the caller. False means there is no queue or it is full; a BackgroundRepair is
// counted in m_rebuildRequests even then, so that counter tells requests made, not messages
// delivered.
bool LayoutManager::post(const LMRequestMessage& message)
{
    if (message.type == LMRequestMessage::BackgroundRepair)
        m_rebuildRequests.fetch_add(1);
    // A full queue loses the request; the restart flag and the quiet check cover it.
    MSG_Q_ID q = mqLM.load();
    return q != nullptr &&
           msgQSend(q, reinterpret_cast<const char*>(&message), sizeof message, NO_WAIT, MSG_PRI_NORMAL) == OK;
}

bool LayoutManager::mayQueue(bool announceRelayout)
{
    // Raised before either test, so a caller turned away because a relayout is running has still
    // asked for its restart.
    m_restart.store(1);
    if (relayoutInProgress()) {
        if (announceRelayout)
            coutTrace << "LayoutManager rebuild already in progress, skipping." << std::endl;
        return false;
    }
    if (!packLoaded()) {
        coutTrace << "Skipping LayoutManager rebuild since no disk pack loaded." << std::endl;
        return false;
    }
    return true;
}

void LayoutManager::InitiateAddDisk(unsigned short logicalDisk)
{
    lmTraceVRBMFlow << "Triggering background LayoutManager Add LogicalDisk " << logicalDisk << std::endl;
    coutTrace << "Requesting restart of relayout due to InitiateAddDisk()" << std::endl;
    if (!mayQueue(true))
        return;
    LMRequestMessage m{};
    m.type = LMRequestMessage::LogicalDiskAdded;
    m.logicalDisk = logicalDisk;
    post(m);
}

void LayoutManager::InitiateRemoveDisk(unsigned short logicalDisk)
{
    lmTraceVRBMFlow << "Triggering background LayoutManager Remove LogicalDisk " << logicalDisk << std::endl;
    // The slots flash from now on, even when nothing is queued.
    EventManager::GetInstance()->NewEvent(eRebuild, false, RebuildStarted);
    coutTrace << "Requesting restart of relayout due to InitiateRemoveDisk()" << std::endl;
    if (!mayQueue(true))
        return;
    LMRequestMessage m{};
    m.type = LMRequestMessage::LogicalDiskRemoved;
    m.logicalDisk = logicalDisk;
    post(m);
}

void LayoutManager::InitiateBackgroundRepair()
{
    lmTraceVRBMFlow << "Triggering background LayoutManager repair" << std::endl;
    coutTrace << "Requesting restart of relayout due to InitiateBackgroundRepair()" << std::endl;
    if (!mayQueue(true))
        return;
    LMRequestMessage m{};
    m.type = LMRequestMessage::BackgroundRepair;
    post(m);
}

// Works in a fixed order: mark the region unusable, log the patch, ask for a restart, then queue
// at most one message. The log therefore also holds patches for which no message was sent.
void LayoutManager::InitiateBackgroundPatch(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                            IOTracker& tracker)
{
    lmTraceVRBMFlow << "Triggering background LayoutManager patch, Zone=" << zone << " ZoneOffset=" << zoneOffset
                    << " dataCopy=" << dataCopy << std::endl;
    // A zone that cannot bear the loss keeps its region, and nothing restarts.
    if (ZoneManager::GetInstance()->MarkRegionUnusable(static_cast<uint32_t>(zone), static_cast<uint32_t>(zoneOffset),
                                                       dataCopy, tracker) != StatusCode::Success)
        return;
    {
        // The lock covers the log alone and is released before anything is queued. At MaxPatchLog
        // entries the oldest is dropped, so the log keeps the latest ones in order of arrival.
        std::lock_guard<std::mutex> hold(m_logLock);
        if (m_patches.size() >= MaxPatchLog)
            m_patches.erase(m_patches.begin());
        m_patches.push_back({static_cast<uint32_t>(zone), static_cast<uint32_t>(zoneOffset), dataCopy});
    }
    coutTrace << "Requesting restart of relayout due to InitiateBackgroundPatch()" << std::endl;
    // Passing false leaves out the "already in progress" line when a patch is turned away during a
    // relayout.
    if (!mayQueue(false))
        return;
    // One patch waits at most; later ones ride on the rebuild that follows it.
    if (m_patchPending.exchange(1) != 0)
        return;
    LMRequestMessage m{};
    m.type = LMRequestMessage::BackgroundPatch;
    m.zone = static_cast<uint32_t>(zone);
    m.zoneOffset = static_cast<uint32_t>(zoneOffset);
    m.dataCopy = dataCopy;
    // A patch that never reached the queue is not waiting in it: the next may go.
    if (!post(m))
        m_patchPending.store(0);
}

void LayoutManager::LayoutManagerThread(void*)
{
    GetInstance()->LayoutManagerLoop();
}

// The repair thread's body. Each pass waits for one message or the quiet timeout, handles it to
// the end and counts the run, so repairs started here never overlap.
void LayoutManager::LayoutManagerLoop()
{
    JobControlBlock* job = new JobControlBlock(JobControlBlock::RELAYOUT, "LMRepair");
    m_repairJob.store(job);
    for (;;) {
        // The job is paused for the length of the wait, so it does not hold the processor while
        // blocked; what follows resume runs as a scheduled job again.
        job->pause();
        LMRequestMessage m{};
        // The timeout is in clock ticks: 30 quiet seconds at 60 ticks a second make 1,800. It is
        // worked out anew on each pass, so a changed period counts from the next wait.
        const int quiet = static_cast<int>(m_quietSeconds.load()) * sysClkRateGet();
        m_repairWaiting.store(true);
        const long got = msgQReceive(mqLM, reinterpret_cast<char*>(&m), sizeof m, quiet);
        // Read straight after the receive, before another call can change the error number.
        const int error = got < 0 ? errnoGet() : 0;
        m_repairWaiting.store(false);
        job->resume();
        // The flag ends the loop, not the message type: StopThread only wakes the receive, and an
        // ordinary request taken after the flag is set is dropped.
        if (m_stop.load())
            break;
        if (got < 0) {
            if (error != S_objLib_OBJ_TIMEOUT) {
                // Only without a queue; no spinning on it.
                taskDelay(sysClkRateGet());
                continue;
            }
            if (!packLoaded())
                continue;
            lmTraceVRBLFlow << "LayoutManager running periodic repair check" << std::endl;
            // Cleared before the run, never after it: a request that arrives while Rebuild works
            // raises the flag again, and clearing it afterwards would wipe that request out. The
            // message cases below keep the same order.
            m_restart.store(0);
            Rebuild(true);
            m_repairRuns.fetch_add(1);
            continue;
        }
        switch (m.type) {
        case LMRequestMessage::LogicalDiskAdded:
            m_restart.store(0);
            LogicalDiskAdded(m.logicalDisk);
            break;
        case LMRequestMessage::LogicalDiskRemoved:
            m_restart.store(0);
            LogicalDiskRemoved(m.logicalDisk);
            break;
        case LMRequestMessage::BackgroundRepair:
            m_restart.store(0);
            Rebuild(false);
            break;
        case LMRequestMessage::BackgroundPatch: {
            // The message has left the queue, so from here on a new patch may post its own.
            m_patchPending.store(0);
            EventManager::GetInstance()->NewEvent(eRebuild, false, RebuildStarted);
            m_restart.store(0);
            unsigned long zone = m.zone;
            // The patched zone goes first; the full rebuild after it picks up patches that found
            // one already waiting and were not queued. Only the zone number is used from the
            // message.
            RelayoutZone(zone, false, 4, false);
            Rebuild(false);
            break;
        }
        default:
            LM_ERROR("Unknown message (%u) received in LayoutManager repair thread\n", unsigned(m.type));
            break;
        }
        m_repairRuns.fetch_add(1);
    }
    // The job leaves the scheduler holding the processor.
    m_repairJob.store(nullptr);
    delete job;
    // Lowered last, since Shutdown deletes the queue as soon as it reads false.
    m_repairRunning.store(false);
}

// A thread that is not running counts as idle, so waiting for it after Shutdown returns soon.
// Otherwise it must be blocked in its receive with nothing queued.
bool LayoutManager::repairIdle() const
{
    if (!m_repairRunning.load())
        return true;
    MSG_Q_ID q = mqLM.load();
    return m_repairWaiting.load() && (q == nullptr || msgQNumMsgs(q) == 0);
}

// Polls once per tick: 2 seconds at 60 ticks make 120 passes. With 0 seconds it answers false
// without looking.
bool LayoutManager::waitRepairIdle(unsigned seconds) const
{
    // Twice in a row: a request is counted from its send until it is taken.
    for (int i = 0; i < int(seconds) * sysClkRateGet(); ++i) {
        if (repairIdle()) {
            taskDelay(1);
            if (repairIdle())
                return true;
        }
        taskDelay(1);
    }
    return false;
}

// Returns a copy made under the lock, so the caller can walk it while new patches are logged.
std::vector<LayoutManager::PatchRequest> LayoutManager::patchRequests() const
{
    std::lock_guard<std::mutex> hold(m_logLock);
    return m_patches;
}

// Clears the patch log and the state flags but leaves the threads, the queues and m_repairRuns as
// they are; a message already queued is still handled.
void LayoutManager::reset()
{
    std::lock_guard<std::mutex> hold(m_logLock);
    m_patches.clear();
    m_rebuildRequests.store(0);
    m_relayoutInProgress.store(0);
    m_patchInProgress.store(0);
    m_patchPending.store(0);
    m_restart.store(0);
    m_running.store(0);
    m_zoneUnderRelayout.store(NoZoneUnderRelayout);
}

// The values are read one after another, so a dump taken during a rebuild may mix two moments.
std::ostream& operator<<(std::ostream& os, const LayoutManager& lm)
{
    os << (lm.running() ? "The LayoutManager is currently running" : "The LayoutManager is currently idle")
       << std::endl;
    if (lm.relayoutInProgress())
        os << "A Zone relayout is in progress" << std::endl
           << "Currently performing relayout of Zone " << lm.zoneUnderRelayout() << std::endl;
    else
        os << "A Zone relayout is not in progress" << std::endl;
    return os << "m_patched_offset = " << HexPrint(lm.patchedOffset(), 2) << std::endl;
}

void LayoutManagerDiags(std::ostream& out)
{
    out << "These are the diags for the LayoutManager" << std::endl << *LayoutManager::GetInstance();
}

// A local static is built on first use, so the handler exists for whoever asks first, even during
// static initialisation in another source.
DiagnosticHandler& LayoutManagerDiagnosticHandler()
{
    static DiagnosticHandler handler(LayoutManagerDiags, "LayoutManager", 100);
    return handler;
}

namespace {
// Registered with the process, like every other manager's dump.
[[maybe_unused]] DiagnosticHandler& registerDiags = LayoutManagerDiagnosticHandler();
}  // namespace

// Lives for the length of one relayout. It registers in the constructor's body, when ZoneNumber is
// already set, so a dump never shows an unset zone.
LMRelayoutZoneContext::LMRelayoutZoneContext(unsigned long zone) : ZoneNumber(zone)
{
    LayoutManagerDiagnosticHandler().RegisterContext(this);
}

LMRelayoutZoneContext::~LMRelayoutZoneContext()
{
    // Ended here, while the object is still whole: once this destructor is done, ZoneNumber and
    // the DisplayContext override are gone.
    EndContext();
}

void LMRelayoutZoneContext::DisplayContext(std::ostream& out)
{
    out << "LayoutManager::RelayoutZone() context" << std::endl << "ZoneNumber = " << ZoneNumber << std::endl;
}

// Follows the same pattern for one section copy: the members are set first, then the context is
// registered, and the destructor ends it.
LMCopySectionContext::LMCopySectionContext(unsigned long src, unsigned long dest, unsigned long offset)
    : srcZone(src), destZone(dest), ZoneOffset(offset)
{
    LayoutManagerDiagnosticHandler().RegisterContext(this);
}

LMCopySectionContext::~LMCopySectionContext()
{
    EndContext();
}

void LMCopySectionContext::DisplayContext(std::ostream& out)
{
    out << "LayoutManager::CopySection() context" << std::endl
        << "srcZone = " << srcZone << ", destZone = " << destZone << ", ZoneOffset = " << ZoneOffset << std::endl;
}
