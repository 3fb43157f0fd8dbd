/*
 * Scrubs the zones of the disk pack in the background, with one thread for metadata and one for
 * userdata, and checkpoints progress in a zone 0 entry so that an interrupted scrub goes on after
 * the next pack load. Both threads run scrubberLoop, each on a Scrub that refers to its own
 * counters, and sleep on a binary semaphore. Calendar alarms, the console command and LoadDiskPack
 * give those semaphores. Initialize has to succeed before LoadDiskPack, and no scrub begins until
 * the pack is marked loaded. Shutdown parks the threads by means of a stop request and a count of
 * working tasks.
 */
#include "zone/DataScrubber.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>

#include "disk/DiskPowerMgr.h"
#include "host/HRManager.h"
#include "include/AssertReport.h"
#include "mgmt/DebugClass.h"
#include "pack/EventLogManager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/OSWrappers.h"
#include "system/CalServ.h"
#include "include/SystemState.h"
#include "system/SystemPolicy.h"
#include "system/scheduler/Sched.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

Trace scrubTraceAllError("scrub", "error", "flow", true);
Trace scrubTraceAllInfo("scrub", "info", "flow", true);
Trace scrubTraceVrbmFlow("scrub", "vrbm", "flow", false);
Trace scrubTraceVrbhFlow("scrub", "vrbh", "flow", false);
Trace scrubTraceVrbvlFlow("scrub", "vrbvl", "flow", false);

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);
constexpr int kThreadPriority = 251;
// The host counts as active once a 5-second round brings 10 or more requests, and as idle after a
// 30-second round without one; waitForHost runs the two tests in that order.
constexpr int kActivityPollSeconds = 5;
constexpr int kIdlePollSeconds = 30;
constexpr uint32_t kActivityRequests = 10;
constexpr uint32_t kSecondsPerBackOffStep = 900;
constexpr uint32_t kBackOffStep = 120;

// Checkpoint writes come from both scrub threads and share the scratch buffer.
std::mutex gSaveLock;
// Both scrub threads add to the zone timings; the console reads and clears them.
std::mutex gTimesLock;

int dataScrubberConsoleCommand(int argc, char** argv, std::ostream& out)
{
    DataScrubber::GetInstance()->manualDataScrubConCom(argc, argv, out);
    return 0;
}

DiagnosticHandler dataScrubberDiagnostics(dataScrubberDiags, "DataScrubber", 100);

// Checks the signature as well as the id it was looked up by, so another owner's entry is not
// taken for the scrubber's. Null is accepted and is not ours.
bool ourEntry(const Zone0InfoTable::Zone0Entry* e)
{
    return e != nullptr && std::memcmp(e->userSignature, scrubrecord::Signature, sizeof scrubrecord::Signature) == 0;
}

// Seconds since the kernel started: the scrubs' start and idle times.
uint32_t nowSeconds() { return static_cast<uint32_t>(getTimeSecond()); }

// Seconds as up to three units, largest first.
TimeDumper duration(uint64_t seconds)
{
    TimeDumper d(seconds * 1000000ull);
    d.units = 3;
    return d;
}

}  // namespace

DataScrubber* DataScrubber::GetInstance()
{
    static DataScrubber* scrubber = new DataScrubber;  // never destroyed: its threads run until exit
    return scrubber;
}

// A failed allocation leaves m_scratch null instead of throwing; Initialize tests for it and
// reports InitFailed.
DataScrubber::DataScrubber() : m_scratch(new (std::nothrow) unsigned char[scrubrecord::Bytes]()) {}

DataScrubber::~DataScrubber()
{
    m_initialised.store(false);
    delete[] m_scratch;
}

// Shifting by half a day makes the division count noons instead of midnights. At 36000 (10:00) the
// result is 7200; at 50000 it is 79600, which is noon of the next day. Exactly at noon it is a
// full day, so the result is not 0.
long DataScrubber::secondsToNextNoon(long now)
{
    return (now + 43200) / SecondsPerDay * SecondsPerDay - now + 43200;
}

// The division comes first, so only full steps count: 2000 seconds is 2 steps and gives 240, while
// 899 gives 0, which scrubberLoop takes as no back-off.
uint32_t DataScrubber::backOffSeconds(uint32_t idleToStandbySeconds)
{
    return idleToStandbySeconds / kSecondsPerBackOffStep * kBackOffStep;
}

void DataScrubber::postEvent(const char* text) const
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text);
}

// A repeated call after success does nothing. The semaphores must exist before the threads, which
// wait on them as soon as they run.
StatusCode DataScrubber::Initialize()
{
    if (m_scratch == nullptr) {
        scrubTraceAllError << kSourceName << ":" << __LINE__ << " SCRUB::Initialize: NO SCRATCH BUFFER" << std::endl;
        return StatusCode::InitFailed;
    }
    if (m_initialised.load())
        return StatusCode::Success;
    // Both triggers start empty: made full, taken once.
    vxworks_binary_init(&m_metaTrigger);
    semTake(m_metaTrigger, NO_WAIT);
    vxworks_binary_init(&m_userTrigger);
    semTake(m_userTrigger, NO_WAIT);
    if (vxworks_thread_create(&m_metaTask, "metaScrub", &DataScrubber::metadataScrubberThreadEntry,
                              static_cast<void*>(nullptr), kThreadPriority) != 0) {
        scrubTraceAllError << kSourceName << ":" << __LINE__
                           << " SCRUB::Initialize: CAN'T CREATE METADATA SCRUBBER THREAD" << std::endl;
        return StatusCode::InitFailed;
    }
    if (vxworks_thread_create(&m_userTask, "userScrub", &DataScrubber::userdataScrubberThreadEntry,
                              static_cast<void*>(nullptr), kThreadPriority) != 0) {
        scrubTraceAllError << kSourceName << ":" << __LINE__
                           << " SCRUB::Initialize: CAN'T CREATE USERDATA SCRUBBER THREAD" << std::endl;
        return StatusCode::InitFailed;
    }
    static ConsoleCommand* command =
        new ConsoleCommand("dataScrub", "Start manual userdata scrub", dataScrubberConsoleCommand);
    (void)command;
    // Set last, so LoadDiskPack's assertion holds only once both threads and the command exist.
    m_initialised.store(true);
    return StatusCode::Success;
}

// Sets a one-shot alarm at noon, the given number of whole days after the next one. At 10:00 with
// 7 days that is 7200 + 7 * 86400 = 612000 seconds from now. The caller supplies the event texts,
// so the log tells which path failed.
bool DataScrubber::registerAlarmAfterNoon(unsigned long source, long days, const char* clockFailure,
                                          const char* registerFailure)
{
    CalServ* cal = CalServ::GetInstance();
    long now = 0;
    cal->getTime(now);
    // 0 stands for a clock failure; as now starts at 0, a getTime that leaves it untouched is
    // caught as well.
    if (now == 0) {
        postEvent(clockFailure);
        return false;
    }
    const long duration = secondsToNextNoon(now) + days * SecondsPerDay;
    if (cal->registerAlarm(source, CalServ::ONE_SHOT, static_cast<unsigned long>(duration)) != StatusCode::Success) {
        postEvent(registerFailure);
        return false;
    }
    return true;
}

StatusCode DataScrubber::LoadDiskPack()
{
    const bool initialised = m_initialised.load();
    OVU_ASSERT(initialised);
    // One handler however often packs are loaded: a second would only find
    // the alarms already consumed.
    static const bool handling = (EventManager::GetInstance()->AddHandlerEnd(eCalendar, this, alarmEvent), true);
    (void)handling;

    CalServ* cal = CalServ::GetInstance();
    long remaining = 0;
    // An alarm that is still pending is kept, so loading a pack again does not push its due time
    // back. If registration fails, the pack is not marked loaded here.
    if (cal->queryAlarm(MetadataAlarm, remaining) != StatusCode::Success &&
        !registerAlarmAfterNoon(MetadataAlarm, MetadataPeriodDays,
                                "SCRUB::LoadDiskPack: FAILED TO GET CURRENT TIME, ABORTING",
                                "SCRUB::LoadDiskPack: FAILED TO REGISTER METADATA ALARM, ABORTING"))
        return StatusCode::InternalError;
    if (cal->queryAlarm(UserdataAlarm, remaining) != StatusCode::Success &&
        !registerAlarmAfterNoon(UserdataAlarm, FirstUserdataDays,
                                "SCRUB::LoadDiskPack: FAILED TO GET CURRENT TIME, ABORTING",
                                "SCRUB::LoadDiskPack: FAILED TO REGISTER USERDATA ALARM, ABORTING"))
        return StatusCode::InternalError;

    const Zone0InfoTable::Zone0Entry* entry = Zone0InfoTable::GetInstance()->GetEntry(scrubrecord::EntryId);
    ZoneMetaDataTracker* cache = SystemState::GetInstance()->pZoneMetaDataTracker;
    // A missing or foreign entry, a newer version or an absent cache is no error: the counters
    // keep their values and loading goes on.
    if (ourEntry(entry) && entry->version < 3 && cache != nullptr) {
        scrubTraceVrbmFlow << "Scrub::loadDiskPack: " << "zone0 user area good, loading" << std::endl;
        std::memset(m_scratch, 0, scrubrecord::Bytes);
        IOTracker iot(IOTracker::READ_ONLY);
        const StatusCode rc = cache->ReadThroughCache(m_scratch, scrubrecord::Sectors, entry->zone,
                                                      entry->startOffset, iot);
        // An unreadable checkpoint costs only the saved progress; the pack still counts as loaded,
        // so scrubs can start.
        if (rc != StatusCode::Success) {
            scrubTraceAllError << kSourceName << ":" << __LINE__ << " Scrub::loadDiskPack: "
                               << "failed to read from zone0 " << rc << std::endl;
            m_packLoaded.store(true);
            return StatusCode::Success;
        }
        scrubrecord::Record r;
        std::memcpy(&r, m_scratch, sizeof r);
        // The record repeats the entry's id and version, so stale or foreign sectors behind a good
        // table entry are noticed before any counter is taken from them.
        if (r.entryNumber != scrubrecord::EntryId || r.version >= 3) {
            std::ostringstream text;
            text << "SCRUB::loadDiskPack: Zone0 content weird, sig = 0x" << std::hex << r.entryNumber
                 << ", ver = 0x" << r.version;
            postEvent(text.str().c_str());
            m_packLoaded.store(true);
            return StatusCode::Success;
        }
        m_numberOfScrubs.store(r.numberOfScrubs);
        m_totalErrors.store(r.totalErrors);
        m_metaInProgress.store(r.metaInProgress != 0);
        m_metaCurrentZone.store(r.metaCurrentZone);
        // The userdata fields are taken only from a version 2 record; with a lower version they
        // keep their present values.
        if (r.version == 2) {
            m_userInProgress.store(r.userInProgress != 0);
            m_userCurrentZone.store(r.userCurrentZone);
        }
        if (m_metaInProgress.load())
            scrubTraceAllInfo << "SCRUB::LoadDiskPack: interrupted metadata scrub recorded at ZoneNumber "
                              << m_metaCurrentZone.load() << std::endl;
        if (m_userInProgress.load())
            scrubTraceAllInfo << "SCRUB::LoadDiskPack: interrupted userdata scrub recorded at ZoneNumber "
                              << m_userCurrentZone.load() << std::endl;
    }
    // Must come before the triggers are given: a thread that wakes and finds the pack not loaded
    // goes back to waiting, and its trigger would be used up.
    m_packLoaded.store(true);
    if (m_metaInProgress.load())
        semGive(m_metaTrigger);
    if (m_userInProgress.load())
        semGive(m_userTrigger);
    return StatusCode::Success;
}

// The request is set before the count is read, in the reverse order of beginWork. A thread in the
// middle of a zone finishes it and its checkpoint first; threads asleep on a trigger or in
// waitForHost are not counted and cause no delay.
void DataScrubber::Shutdown()
{
    m_stopRequested.store(true);
    while (m_working.load() != 0)
        taskDelay(1);
}

// The caller must be counted in m_working and pass its job if that is running, or null if it is
// already paused. When a stop is asked for, this does not return.
void DataScrubber::stopIfAsked(JobControlBlock* heldJob)
{
    if (!m_stopRequested.load())
        return;
    if (heldJob != nullptr)
        heldJob->pause();
    // The count drops only after the job is paused, so Shutdown cannot return while the job is
    // still active.
    m_working.fetch_sub(1);
    // Suspends again if something resumes the task, so a parked scrub cannot slip back into work.
    for (;;)
        taskSuspend(0);
}

// Raising the count first closes the gap with Shutdown: either Shutdown sees the count and waits,
// or this task sees the request and parks.
void DataScrubber::beginWork(JobControlBlock* heldJob)
{
    // Counted before the look at the request: Shutdown sets it before it counts.
    m_working.fetch_add(1);
    stopIfAsked(heldJob);
}

void DataScrubber::alarmEvent(EVENT_TYPE, void* context, unsigned long, void*)
{
    DataScrubber* self = static_cast<DataScrubber*>(context);
    CalServ* cal = CalServ::GetInstance();
    constexpr const char* clockFailure = "SCRUB::alarmEvent: FAILED TO GET CURRENT TIME, ABORTING";
    constexpr const char* registerFailure = "SCRUB::alarmEvent: FAILED TO REGISTER ALARM, ABORTING";
    scrubTraceVrbmFlow << "SCRUB::alarmEvent: ALARM!!" << std::endl;
    // Both alarms are tested on every calendar event, since the event itself is not used to tell
    // which one is due.
    if (cal->isAlarmExpired(MetadataAlarm)) {
        scrubTraceVrbmFlow << "SCRUB::alarmEvent: ** OURS - METADATA **" << std::endl;
        if (self->m_metaInProgress.load()) {
            scrubTraceAllInfo << "SCRUB::alarmEvent: alarm whilst already scrubbing, setting alarm for a weeks time"
                              << std::endl;
            // The calendar posts only the first due alarm: a userdata alarm due
            // with it is looked at here too, or it would go stale unseen.
            if (!self->registerAlarmAfterNoon(MetadataAlarm, BusyRetryDays, clockFailure, registerFailure))
                return;
        } else {
            // The trigger is given before the next alarm is set, so this scrub runs even if that
            // registration fails.
            semGive(self->m_metaTrigger);
            if (!self->registerAlarmAfterNoon(MetadataAlarm, MetadataPeriodDays, clockFailure, registerFailure))
                return;
        }
    }
    if (cal->isAlarmExpired(UserdataAlarm)) {
        scrubTraceVrbmFlow << "SCRUB::alarmEvent: ** OURS - USERDATA **" << std::endl;
        // A running scrub is not triggered again; the alarm is only put off by the shorter busy
        // delay.
        if (self->m_userInProgress.load()) {
            self->registerAlarmAfterNoon(UserdataAlarm, BusyRetryDays, clockFailure, registerFailure);
            return;
        }
        semGive(self->m_userTrigger);
        self->registerAlarmAfterNoon(UserdataAlarm, UserdataPeriodDays, clockFailure, registerFailure);
    }
}

// Called by scrubberLoop at the start of a scrub, after each scrubbed zone and at the end. One
// record holds the state of both scrubs, so each save by one thread also writes the other's
// present progress.
void DataScrubber::saveCheckpointInfo()
{
    scrubTraceVrbmFlow << "SCRUB::saveCheckpointInfo: " << std::endl;
    const bool packLoaded = m_packLoaded.load();
    OVU_ASSERT(packLoaded);
    ZoneMetaDataTracker* cache = SystemState::GetInstance()->pZoneMetaDataTracker;
    if (cache == nullptr)
        return;

    std::lock_guard<std::mutex> hold(gSaveLock);
    IOTracker iot(IOTracker::RW);
    Zone0InfoTable& table = *Zone0InfoTable::GetInstance();
    // Looked up on every save, because a failed save erases the entry and the next one has to
    // create it again.
    Zone0InfoTable::Zone0Entry* entry = table.GetEntry(scrubrecord::EntryId);
    if (!ourEntry(entry)) {
        scrubTraceVrbmFlow << "SCRUB::saveState: " << "allocting ZONE 0 user structure" << std::endl;
        entry = table.CreateEntry(scrubrecord::EntryId, scrubrecord::Version, scrubrecord::Bytes,
                                  scrubrecord::Signature, iot);
    } else if (entry->length < scrubrecord::Bytes) {
        // Ours by name but too short for the record: made afresh rather than
        // written over what follows it.
        entry = table.RecreateEntry(scrubrecord::EntryId, scrubrecord::Version, scrubrecord::Bytes,
                                    scrubrecord::Signature, iot);
    }
    // Stands as the result if no entry could be made, so that case takes the same failure path as
    // a failed write.
    StatusCode rc = StatusCode::OutOfSpace;
    if (entry != nullptr && ourEntry(entry)) {
        // Clearing the whole buffer writes zeros after the record instead of bytes left from an
        // earlier use.
        std::memset(m_scratch, 0, scrubrecord::Bytes);
        scrubrecord::Record r{};
        r.entryNumber = scrubrecord::EntryId;
        r.version = scrubrecord::Version;
        r.totalErrors = static_cast<uint32_t>(m_totalErrors.load());
        r.numberOfScrubs = m_numberOfScrubs.load();
        r.metaInProgress = m_metaInProgress.load() ? 1 : 0;
        r.metaCurrentZone = m_metaCurrentZone.load();
        r.userInProgress = m_userInProgress.load() ? 1 : 0;
        r.userCurrentZone = m_userCurrentZone.load();
        std::memcpy(m_scratch, &r, sizeof r);
        rc = cache->WriteThroughCache(m_scratch, scrubrecord::Sectors, entry->zone, entry->startOffset, iot);
    }
    // A failed write may leave old progress behind; erasing the entry keeps a later pack load from
    // resuming at it.
    if (rc != StatusCode::Success) {
        std::ostringstream text;
        text << "SCRUB::saveCheckpointInfo: FAILED TO WRITE TO ZONE 0, " << rc;
        postEvent(text.str().c_str());
        table.EraseEntry(scrubrecord::EntryId, iot);
    }
    iot.commit();
}

// The Scrub refers to the members themselves, so what the loop stores through it is what the
// console, the alarms and the checkpoint read. The initialisers must follow the order of Scrub's
// fields.
DataScrubber::Scrub DataScrubber::metaScrub()
{
    return {true,           "metadata",          m_metaInProgress, m_metaCurrentZone, m_metaZonesScrubbed,
            m_metaStartTime, m_metaErrors, m_metaTrigger};
}

DataScrubber::Scrub DataScrubber::userScrub()
{
    return {false,          "userdata",          m_userInProgress, m_userCurrentZone, m_userZonesScrubbed,
            m_userStartTime, m_userErrors, m_userTrigger};
}

// Thread creation needs a plain function, so this static entry finds the object through
// GetInstance and ignores its argument.
void DataScrubber::metadataScrubberThreadEntry(void*)
{
    GetInstance()->metaScrubberThreadEntry();
}

void DataScrubber::userdataScrubberThreadEntry(void*)
{
    GetInstance()->userScrubberThreadEntry();
}

void DataScrubber::metaScrubberThreadEntry() { scrubberLoop(metaScrub()); }

void DataScrubber::userScrubberThreadEntry() { scrubberLoop(userScrub()); }

// Lets the host spin the disks up after a quiet spell, then waits for an idle gap.
void DataScrubber::waitForHost(JobControlBlock& job)
{
    // Only the userdata scrub comes here, with its job running and itself counted in m_working;
    // both hold again on return.
    std::atomic<uint32_t>& ioCount = HRManager::GetInstance()->IOCount;
    std::atomic<bool>& rebuilding = SystemPolicy::GetInstance()->mRebuildInProgress;
    // Rounds of `seconds` until done(I/O count at the round's start, now).
    auto poll = [&](int seconds, const char* what, auto done) {
        uint32_t c = ioCount.load();
        for (;;) {
            job.pause();
            scrubTraceVrbmFlow << "DataScrubber: User scrub waiting for array to be " << what
                               << " by host. IOCount = " << c << std::endl;
            // Not counted while asleep, so Shutdown need not wait out the 5 or 30 seconds.
            // beginWork counts the task again and parks it if a stop came meanwhile; it gets null
            // because the job is already paused.
            m_working.fetch_sub(1);
            taskDelay(seconds * sysClkRateGet());
            beginWork(nullptr);
            job.resume();
            const uint32_t now = ioCount.load();
            if (done(c, now))
                return;
            // Each round starts from a new count, so 9 requests in each of two rounds do not add
            // up to activity.
            c = now;
        }
    };
    // Unsigned subtraction survives a wrap of the counter: from 4294967290 to 6 gives 12, which is
    // enough.
    poll(kActivityPollSeconds, "used", [](uint32_t c, uint32_t now) { return now - c >= kActivityRequests; });
    // A single request or a running rebuild costs another full round.
    poll(kIdlePollSeconds, "unused", [&](uint32_t c, uint32_t now) { return now == c && !rebuilding.load(); });
    // Restarts the back-off period that scrubberLoop measures.
    m_lastIdle = nowSeconds();
}

// Waits for a trigger, walks the zone table once, and starts over. The job is paused wherever the
// thread blocks or hands over to other code, and m_working is raised from beginWork to the final
// checkpoint.
void DataScrubber::scrubberLoop(Scrub s)
{
    // Lives as long as the thread, since the loop has no exit.
    JobControlBlock* job = new JobControlBlock(JobControlBlock::MINIMAL, s.metadata ? "MetaScrubber" : "UserScrubber");
    SystemState* sm = SystemState::GetInstance();
    ZoneManager* zm = ZoneManager::GetInstance();
    for (;;) {
        do {
            job->pause();
            semTake(s.trigger, WAIT_FOREVER);
            if (!sm->allowBgThreads) {
                // One insertion: pieces would interleave with other threads' lines.
                coutTrace << std::string("suspending ") + s.kind + " scrubber task\n";
                taskSuspend(0);
            }
            // A trigger given before the pack is loaded is dropped here: the loop goes back to
            // wait for another.
            job->resume();
        } while (!m_packLoaded.load());
        beginWork(job);

        const uint32_t lastZone = zm->GetZoneTable().getEntryCount() - 1;
        std::ostringstream start;
        // The flag can be set at this point only through a checkpoint that LoadDiskPack restored,
        // since a finished scrub clears it. The stored zone is then kept as the starting point.
        if (!s.inProgress.load()) {
            start << "SCRUB:: STARTING NEW " << (s.metadata ? "METADATA SCRUB" : "USERDATA SCRUB");
            if (!s.metadata)
                start << " of " << lastZone << " Zones";
            s.currentZone.store(0);
            s.inProgress.store(true);
        } else {
            start << "SCRUB:: RESUMING " << (s.metadata ? "METADATA SCRUB" : "USERDATA SCRUB");
            if (!s.metadata)
                start << " at Zone " << s.currentZone.load() << " of " << lastZone;
        }
        postEvent(start.str().c_str());
        // Start time, errors and zone count begin anew for a resumed scrub too, so the closing
        // report covers only the part since the resumption.
        s.startTime.store(nowSeconds());
        s.errors.store(0);
        m_numberOfScrubs.fetch_add(1);
        s.zonesScrubbed.store(0);
        // Saved before the first zone, so an interruption during that zone is already on record.
        saveCheckpointInfo();
        if (!s.metadata)
            m_lastIdle = nowSeconds();

        // The entry count is read again on each pass, so a table that changes size during the
        // scrub is followed.
        while (s.currentZone.load() <= zm->GetZoneTable().getEntryCount() - 1) {
            stopIfAsked(job);
            unsigned long zone = s.currentZone.load();
            // Zone 0 opens a new metadata scrub, so the consistency check runs once per scrub; one
            // resumed at a later zone does not repeat it.
            if (zone == 0 && s.metadata) {
                coutTrace << "DataScrubber: Running external metacheck" << std::endl;
                job->pause();
                // Every manager's check, the CAT manager's among them.
                DebugClass::GetInstance()->extConsistencyCheck(coutTrace, false, nullptr);
                job->resume();
            }
            // Both scrubs step over zone 1 before any validity test.
            if (zone == 1) {
                s.currentZone.store(2);
                continue;
            }
            bool ours = false;
            {
                IOTracker iot(IOTracker::READ_ONLY);
                // The order matters: IsMetadata is asked only about a zone that proved valid. The
                // block ends the read-only tracker before any wait or scrub.
                ours = zm->CheckZoneValid(zone, iot) == StatusCode::Success && zm->IsMetadata(zone, iot) == s.metadata;
            }
            if (!ours) {
                // Skipped zones are not checkpointed; a resumed scrub merely tests them again.
                s.currentZone.store(static_cast<uint32_t>(zone) + 1);
                continue;
            }
            if (!s.metadata) {
                const uint32_t standby = DiskPowerManager::GetInstance()->GetTimeToStandby() / sysClkRateGet();
                const uint32_t period = backOffSeconds(standby);
                // Measures the time since the last idle gap, or since the start. With a standby
                // time of 2000 seconds the scrub runs for more than 240 before it waits; a period
                // of 0 turns this test off, but a rebuild still makes it wait.
                const bool quietTooLong = period != 0 && nowSeconds() - m_lastIdle > period;
                if (quietTooLong || SystemPolicy::GetInstance()->mRebuildInProgress.load())
                    waitForHost(*job);
            }
            scrubTraceVrbvlFlow << "DataScrubber: Scrubbing " << s.kind << " Zone " << zone << std::endl;
            unsigned long errors = 0;
            const uint64_t t = getTimebase();
            zm->ScrubZone(zone, job, errors);
            // At least 1, so a time base slower than one tick per microsecond cannot cause a
            // division by zero.
            const uint64_t perUs = std::max<uint64_t>(timebase_us(), 1);
            const uint64_t us = (getTimebase() - t) / perUs;
            {
                std::lock_guard<std::mutex> hold(gTimesLock);
                // Held at the 32-bit maximum, about 71 minutes, instead of wrapping to a small
                // value.
                m_zoneTimes.AddSample(static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)));
            }
            if (!s.metadata)
                scrubTraceVrbvlFlow << "DataScrubber: Scrub complete of userdata Zone " << zone << " with " << errors
                                    << " errors" << std::endl;
            s.errors.fetch_add(errors);
            m_totalErrors.fetch_add(errors);
            s.zonesScrubbed.fetch_add(1);
            // Advanced only after the zone is done and before the save, so the record names the
            // next zone; an interruption in mid-zone repeats that zone.
            s.currentZone.store(static_cast<uint32_t>(zone) + 1);
            saveCheckpointInfo();
        }

        const uint32_t elapsed = nowSeconds() - s.startTime.load();
        const uint64_t zones = s.zonesScrubbed.load();
        // The cleared state is saved as well, or the next pack load would resume a scrub that has
        // ended.
        s.currentZone.store(0);
        s.inProgress.store(false);
        saveCheckpointInfo();
        std::ostringstream end;
        // A scrub that found no zone of its kind has no rate: 0.
        end << "SCRUB::scrub finished. Scrubbed " << zones << " " << s.kind << " Zones in "
            << duration(elapsed) << " at a rate of " << (zones == 0 ? 0 : elapsed / zones)
            << " seconds per Zone";
        postEvent(end.str().c_str());
        m_finished.fetch_add(1);
        // Dropped after the last checkpoint, so Shutdown does not return before that has been
        // written.
        m_working.fetch_sub(1);
    }
}

// Only gives the trigger; the scrub itself runs in its own thread. Because the semaphore is
// binary, several requests made before the thread wakes start one scrub. The result is 0 even when
// only the usage line is printed.
int DataScrubber::manualDataScrubConCom(int argc, char** argv, std::ostream& out)
{
    if (argc == 2 && std::strcmp(argv[1], "user") == 0) {
        if (m_userInProgress.load())
            scrubTraceAllInfo << "** USERDATA SCRUB ALREADY IN PROGRESS **" << std::endl;
        else
            semGive(m_userTrigger);
    } else if (argc == 2 && std::strcmp(argv[1], "meta") == 0) {
        if (m_metaInProgress.load())
            scrubTraceAllInfo << "** METADATA SCRUB ALREADY IN PROGRESS **" << std::endl;
        else
            semGive(m_metaTrigger);
    } else {
        out << "dataScrub <user|meta>" << std::endl;
    }
    return 0;
}

// Returns false when the zone count is unavailable, which lets Dump stop after the error line.
bool DataScrubber::dumpScrub(std::ostream& out, const char* title, const Scrub& s, bool metadata) const
{
    ZoneManager* zm = ZoneManager::GetInstance();
    unsigned long total = 0;
    const StatusCode rc = metadata ? zm->GetMetadataZoneCount(total) : zm->GetAllocatedZoneCount(total);
    if (rc != StatusCode::Success) {
        out << (metadata ? "Failed to get MetadataZoneCount from ZoneManager"
                         : "Failed to get AllocatedZoneCount from ZoneManager")
            << std::endl;
        return false;
    }
    out << title << std::endl;
    out << "  Total Zones (approx)  : " << total << std::endl;
    out << "  Current scrub Zone    : " << s.currentZone.load() << std::endl;
    out << "  Scrubbed so far       : " << s.zonesScrubbed.load() << std::endl;
    out << "  Errors this scrub     : " << s.errors.load() << std::endl;
    out << "  Elapsed time          : " << duration(nowSeconds() - s.startTime.load()) << std::endl;
    return true;
}

// Takes no lock, so the figures may come from slightly different moments while a scrub runs.
void DataScrubber::Dump(std::ostream& out, bool) const
{
    const uint32_t count = m_numberOfScrubs.load();
    const uint64_t total = m_totalErrors.load();
    out << "  Number of scrubs       : " << count << std::endl;
    out << "  Total Errors found     : " << total << std::endl;
    // No scrub yet: no average to divide out.
    out << "  Average errors / scrub : " << (count == 0 ? 0 : total / count) << std::endl;
    out << std::endl;
    // metaScrub() and userScrub() hand out references that can be written through, hence the cast;
    // dumpScrub only loads from them.
    DataScrubber& self = const_cast<DataScrubber&>(*this);
    if (m_metaInProgress.load() && !dumpScrub(out, "Metadata scrub in progress", self.metaScrub(), true))
        return;
    if (m_userInProgress.load())
        dumpScrub(out, "Userdata scrub in progress", self.userScrub(), false);
    if (!m_metaInProgress.load() && !m_userInProgress.load())
        out << "NO SCRUB IN PROGRESS" << std::endl;
}

// Clearing prints nothing. The lock keeps either scrub thread from adding a sample during the
// clear or the printout.
void DataScrubber::PerfInfo(std::ostream& out, bool, bool clear)
{
    std::lock_guard<std::mutex> hold(gTimesLock);
    if (clear) {
        m_zoneTimes.Clear();
        return;
    }
    out << "SCRUB: per Zone timings:" << std::endl;
    m_zoneTimes.Dump(out, true, 1);
}

std::ostream& operator<<(std::ostream& out, const DataScrubber& scrubber)
{
    scrubber.Dump(out, true);
    return out;
}

void dataScrubberDiags(std::ostream& out)
{
    out << "These are the diags for the Data Scrubber" << std::endl << std::endl;
    DataScrubber::GetInstance()->Dump(out, true);
}
