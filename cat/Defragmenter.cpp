// The defragmenter's policy, back-off, pause, calendar schedule and its
// zone-0 record "Defrager".

#include "cat/Defragmenter.h"

#include <cstring>
#include <sstream>

#include "cat/ClusterManager.h"
#include "host/HRManager.h"
#include "mgmt/HAManager.h"
#include "pack/EventLogManager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "platform/OSWrappers.h"
#include "reclaim/ClusterScavenger.h"
#include "sim/platform.h"
#include "system/CalServ.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

// Decides what the background mover should work towards and when it must stand aside, and keeps
// that state in a checksummed zone-0 record. LoadDiskPack restores or creates the record and arms
// a calendar alarm; the alarm's handler asks for a periodic pass and arms the next one.
// SelectPolicy gathers zone counts, ChoosePolicy turns them into a choice without side effects,
// and applyPolicy publishes it through atomics and the job's priority. DelayScanningCheck runs
// that sequence again after each back-off. Pausing is a flag plus a wait for the state to read
// Paused, so a pause returns once the thread has answered.
Trace DefragTraceVRBHFlow("defragmenter", "vrbh", "flow", false);
Trace DefragTraceVRBMFlow("defragmenter", "vrbm", "flow", false);
Trace DefragTraceVRBLFlow("defragmenter", "vrbl", "flow", false);
Trace DefragTraceWarnFlow("defragmenter", "warn", "flow", false);
Trace DefragTraceErrorFlow("defragmenter", "error", "flow", true);

// The error trace's lines begin with where they were written.
constexpr const char* kSourceName = "Defragmenter.cpp";
// The line number must expand where the error is written, which a function could not do.
#define DEFRAG_ERROR DefragTraceErrorFlow << kSourceName << ":" << __LINE__ << " "

namespace {

constexpr uint32_t kThirtyDays = 2592000;
constexpr uint32_t kOneDay = 86400;

void postSystemEvent(const std::string& text)
{
    // Without an event log the text is dropped, so callers need no check of their own.
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

// A record that could not be read or written: on the error trace and in the system event log.
void reportRecordFailure(const char* verb, StatusCode rc)
{
    std::ostringstream text;
    text << "Failed to " << verb << " Zone0 info for the Defragmenter, status=" << rc;
    DEFRAG_ERROR << text.str() << std::endl;
    postSystemEvent("FATAL: " + text.str());
}

}  // namespace

Defragmenter* Defragmenter::GetInstance()
{
    // Built on first use, and C++ guarantees a single construction even if several threads arrive
    // together. The constructor fetches the cluster and HR managers, so they are obtained at that
    // moment too.
    static Defragmenter instance;
    return &instance;
}

Defragmenter::Defragmenter()
    : mClusterManager(ClusterManager::GetInstance()), mHRManager(HRManager::GetInstance())
{
}

StatusCode Defragmenter::Initialize()
{
    return CreateDefragThread();
}

StatusCode Defragmenter::CreateDefragThread()
{
    int task = 0;
    // Cleared before the thread exists; a stop left over from an earlier thread would otherwise
    // end the new one.
    mStopRequested.store(false);
    // Running from here, so that a pause asked for before it starts waits for it.
    mThreadRunning.store(true);
    const int rc = vxworks_thread_create_custom(&task, "tDefrag", &Defragmenter::DefragmenterThread,
                                                static_cast<void*>(nullptr), kThreadPriority, 64 * 1024);
    if (rc != 0) {
        DEFRAG_ERROR << "tDefrag thread created failed" << std::endl;
        // Taken back on failure, or PauseDefragmenter would wait for a thread that will never
        // report Paused.
        mThreadRunning.store(false);
        mTask = 0;
        return StatusCode::InitFailed;
    }
    mTask = task;
    coutTrace << "tDefrag thread created" << std::endl;
    return StatusCode::Success;
}

// ---- the record ----

uint32_t Defragmenter::RecordCRC(const DefragZ0ITInfo& record, uint32_t length)
{
    // The checksum is computed with its own field as 0, so it works on a copy and leaves the
    // caller's stored value intact for comparison. length must not exceed the record's 40 bytes;
    // readRecord checks that before calling.
    DefragZ0ITInfo copy = record;
    copy.crc = 0;
    return GetGPTCRC(&copy, length);
}

void Defragmenter::fillRecord()
{
    // Value initialization zeroes the reserved bytes, which the checksum covers, so equal states
    // give equal records.
    DefragZ0ITInfo r{};
    std::memcpy(r.signature, kSignature, sizeof r.signature);
    r.crc = 0;
    r.length = kRecordLength;
    r.version = kRecordVersion;
    r.lun = mScanLun.load();
    r.hlba = mCurrentHLBA.load();
    r.policy = uint32_t(mPolicy.load());
    r.periodicDefrag = mPeriodicDefrag.load() ? 1 : 0;
    // Must come after the other fields are set, since a later change would not match the checksum.
    r.crc = RecordCRC(r, kRecordLength);
    mRecord = r;
}

void Defragmenter::SaveState(IOTracker& iot)
{
    DefragTraceVRBMFlow << "Defrag: Saving state to Z0IT" << std::endl;
    fillRecord();
    // The record fills the first 40 bytes of the sector, and the zeroes make the other 472
    // defined.
    uint8_t sector[512] = {};
    std::memcpy(sector, &mRecord, sizeof mRecord);
    // Before a load found the entry, offset 0 would be the info table's own block.
    ZoneMetaDataTracker* zmdt = SystemState::GetInstance()->pZoneMetaDataTracker;
    // A missing tracker or an unset offset becomes a status of its own, so it is reported like a
    // failed write. The caller commits iot.
    const StatusCode rc = zmdt && mRecordOffset != 0
                              ? zmdt->WriteThroughCache(sector, 1, mRecordZone, mRecordOffset, iot)
                              : StatusCode::DiskPackNotLoaded;
    if (rc != StatusCode::Success)
        reportRecordFailure("write", rc);
}

StatusCode Defragmenter::readRecord(IOTracker& iot)
{
    uint8_t sector[512];
    ZoneMetaDataTracker* zmdt = SystemState::GetInstance()->pZoneMetaDataTracker;
    const StatusCode rc = zmdt ? zmdt->ReadThroughCache(sector, 1, mRecordZone, mRecordOffset, iot)
                               : StatusCode::DiskPackNotLoaded;
    if (rc != StatusCode::Success) {
        reportRecordFailure("read", rc);
        return rc;
    }
    // The image is replaced before it is checked, so after a failed check mRecord holds the
    // rejected bytes. The scan position and policy are untouched, because LoadDiskPack copies them
    // after success.
    std::memcpy(&mRecord, sector, sizeof mRecord);
    if (std::memcmp(mRecord.signature, kSignature, sizeof mRecord.signature) != 0) {
        DEFRAG_ERROR << "Bad Z0IT signature for the Defragmenter" << std::endl;
        return StatusCode::BadSignature;
    }
    const uint32_t stored = mRecord.crc;
    // The CRC covers `length` bytes of a 40-byte record: any other length
    // cannot be checked, so it counts as a CRC failure.
    const uint32_t length = mRecord.length;
    // The complement can never equal the stored value, so a wrong length is certain to fail the
    // comparison below without the checksum reading past the record.
    const uint32_t expected = length == kRecordLength ? RecordCRC(mRecord, length) : ~stored;
    if (stored != expected) {
        DEFRAG_ERROR << "Bad metadata CRC for the Defragmenter, diskCRC=" << std::hex << stored
                     << " expectedCRC=" << expected << std::dec << std::endl;
        return StatusCode::BadMetadataCRC;
    }
    // Tested after the checksum, so a damaged version field shows up as a CRC error and this means
    // an intact record of another format.
    if (mRecord.version != kRecordVersion) {
        DEFRAG_ERROR << "Unknown Z0IT data version for the Defragmenter" << std::endl;
        return StatusCode::BadMetadata;
    }
    return StatusCode::Success;
}

int64_t Defragmenter::SecondsToNoon(int64_t now)
{
    // Adding half a day before the division moves the day boundary to noon. At 43199 the quotient
    // is 0 and one second remains; at 43200, exactly noon, it is 1 and the result is a full 86400.
    // From time 0 on, the result lies between 1 and 86400.
    const int64_t noon = int64_t(kOneDay) * ((now + kOneDay / 2) / kOneDay) + kOneDay / 2;
    return noon - now;
}

StatusCode Defragmenter::LoadDiskPack()
{
    // The position and MaxZone start from zero, so nothing of a previously loaded pack carries
    // over if this load stops early.
    mDefragMaxClusters = kDefragMaxClusters;
    mScanLun.store(0);
    mCurrentHLBA.store(0);
    MaxZone.store(0);
    Zone0InfoTable* table = Zone0InfoTable::GetInstance();
    Zone0InfoTable::Zone0Entry* e = table->GetEntry(kZone0Entry);
    mRecordZone = e->zone;
    mRecordOffset = e->startOffset;

    // The entry's signature tells a pack that already has the record from one that needs it
    // created.
    if (std::memcmp(e->userSignature, kSignature, sizeof e->userSignature) == 0) {
        IOTracker ro(IOTracker::READ_ONLY);
        const StatusCode rc = readRecord(ro);
        // A rejected record ends the load here, before the statistics, the state and the alarm are
        // set up.
        if (rc != StatusCode::Success)
            return rc;
        mScanLun.store(mRecord.lun);
        mCurrentHLBA.store(mRecord.hlba);
        mPolicy.store(DefragmenterPolicy(uint32_t(mRecord.policy)));
        const bool periodic = mRecord.periodicDefrag != 0;
        mPeriodicDefrag.store(periodic);
        // The number of attempts is not part of the record, so a periodic pass cut short by a
        // restart gets its full four again.
        if (periodic)
            mRemainingAttempts.store(kMaxAttempts);
        std::ostringstream line;
        line << "Defragmenter loaded scan start location: LUN=" << uint32_t(mRecord.lun) << " HLBA=" << std::hex
             << uint64_t(mRecord.hlba) << std::dec << " periodicDefrag=" << (periodic ? "true" : "false");
        DefragTraceVRBLFlow << line.str() << std::endl;
        if (mPolicy.load() != PolicyNone)
            coutTrace << line.str() << std::endl;
    } else {
        IOTracker rw(IOTracker::RW);
        e = table->CreateEntry(kZone0Entry, kRecordVersion, defragZ0ITSize,
                               reinterpret_cast<const unsigned char*>(kSignature), rw);
        OVU_ASSERT_OP(e->length, ==, defragZ0ITSize);
        // The location must be taken from the new entry before SaveState, which refuses to write
        // while the offset is 0.
        mRecordZone = e->zone;
        mRecordOffset = e->startOffset;
        mScanLun.store(0);
        mCurrentHLBA.store(0);
        mPolicy.store(PolicyNone);
        mPeriodicDefrag.store(false);
        SaveState(rw);
        // SaveState writes under rw without committing, so the new entry and its first record are
        // committed together here.
        rw.commit();
        postSystemEvent("Defrag: Successfully created Zone0 entry for the Defragmenter.");
    }

    // The load statistics and the compaction target describe one loaded pack, so they start over;
    // the target returns with the next policy choice.
    mLoadStats = DefragLoadStats{};
    mTruncatedRelocations.store(0);
    mTargetCompactionZoneCount.store(0);
    mJ2PayloadSize = kJ2PayloadSize;
    coutTrace << "Defragmenter: J2 payload size = " << mJ2PayloadSize << std::endl;
    mState.store(DefragmenterIdle);

    // One handler for the life of the process, however many packs it loads.
    if (!mAlarmHandlerAdded) {
        mAlarmHandlerAdded = true;
        EventManager::GetInstance()->AddHandlerEnd(eCalendar, this, alarmEvent);
    }

    CalServ* cal = CalServ::GetInstance();
    long remaining = 0;
    // Success means an alarm is already pending. It is left alone, so reloading a pack does not
    // push the periodic pass further away.
    if (cal->queryAlarm(kAlarmSource, remaining) == StatusCode::Success)
        return StatusCode::Success;
    long now = 0;
    cal->getTime(now);
    // A time of 0 is taken as a failed clock read; an alarm computed from it would be meaningless.
    if (now == 0) {
        postSystemEvent("Defragmenter::LDP FATAL - FAILED TO GET CURRENT TIME, ABORTING");
        return StatusCode::InternalError;
    }
    // A delay, not a clock time: the next noon plus a day. Loaded at 13:00, it is 82800 + 86400 =
    // 169200 seconds, or 47 hours, so the first periodic pass comes more than a day after the
    // load.
    const unsigned long due = static_cast<unsigned long>(SecondsToNoon(now) + kOneDay);
    if (cal->registerAlarm(kAlarmSource, CalServ::ONE_SHOT, due) != StatusCode::Success) {
        postSystemEvent("Defragmenter::LDP: FAILED TO REGISTER DEFRAGMENTER ALARM, ABORTING");
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

void Defragmenter::alarmEvent(EVENT_TYPE, void*, unsigned long, void*)
{
    DefragTraceVRBMFlow << "Defragmenter::alarmEvent: ALARM!!" << std::endl;
    CalServ* cal = CalServ::GetInstance();
    // The handler is registered for calendar events in general, so it first makes sure that the
    // defragmenter's own alarm has expired.
    if (!cal->isAlarmExpired(kAlarmSource))
        return;
    DefragTraceVRBMFlow << "Defragmenter::alarmEvent: ** Our alarm detected **" << std::endl;
    Defragmenter* self = GetInstance();
    // The pass is requested before the alarm is renewed, so a failure further down costs the next
    // period and not this one. Clearing the forced flag lets DelayScanningCheck back off again.
    self->mRemainingAttempts.store(kMaxAttempts);
    self->mForcedFlag.store(false);
    self->mPeriodicDefrag.store(true);
    long now = 0;
    cal->getTime(now);
    if (now == 0) {
        postSystemEvent("Defragmenter::alarmEvent: FAILED TO GET CURRENT TIME, ABORTING");
        return;
    }
    // The alarm is one-shot and has to be armed anew. Handled five seconds after noon, the delay
    // is 86395 + 2592000 seconds, just under 31 days; the rounding to noon keeps handling delays
    // from adding up.
    const unsigned long due = static_cast<unsigned long>(SecondsToNoon(now) + kThirtyDays);
    if (cal->registerAlarm(kAlarmSource, CalServ::ONE_SHOT, due) != StatusCode::Success)
        postSystemEvent("Defragmenter::alarmEvent: FAILED TO REGISTER ALARM, ABORTING");
}

// ---- policy ----

std::ostream& Defragmenter::PolicyDecoder(DefragmenterPolicy policy, std::ostream& out)
{
    // There is no default case because the policy can come from the stored record as a plain
    // number; a value outside the enumeration falls through to the last line and is printed as
    // such.
    switch (policy) {
    case PolicyNone:
        return out << "PolicyNone";
    case PolicyForcedCompaction:
        return out << "PolicyForcedCompaction";
    case PolicyDefragment:
        return out << "PolicyDefragment";
    case PolicyBestEffortCompaction:
        return out << "PolicyBestEffortCompaction";
    }
    return out << "Unknown Policy: " << int32_t(policy);
}

Defragmenter::PolicyChoice Defragmenter::ChoosePolicy(const PolicyInputs& in)
{
    PolicyChoice c;
    // Zones in use by others than the cluster manager. Compaction cannot free these, so the
    // targets below are worked out after subtracting them.
    const uint32_t otherZones = in.allocated - in.cmZones;
    // The tests run from most to least urgent: nearly full beats a periodic pass, which beats best
    // effort. Multiplying both sides compares percentages without losing fractions to integer
    // division.
    if (in.canReclaim && in.allocated * 100u > in.potential * 95u) {
        DefragTraceVRBMFlow << "Defrag: Setting policy to PolicyForcedCompaction" << std::endl;
        // The cluster manager's share once total use is back at 95%. With potential 1000,
        // allocated 960 and cmZones 700, others hold 260, so the target is 950 - 260 = 690.
        // minZones is the lower limit, as the live data needs that many.
        const uint32_t byPotential = in.potential * 95u / 100u - otherZones;
        c.policy = PolicyForcedCompaction;
        c.target = in.minZones >= byPotential ? in.minZones : byPotential;
        c.setMaxZone = true;
        return c;
    }
    // A periodic pass makes host runs contiguous and empties no zones, so it has no target and
    // drops the zone limit.
    if (in.periodic) {
        DefragTraceVRBMFlow << "Defrag: Setting policy to PolicyDefragment" << std::endl;
        c.policy = PolicyDefragment;
        c.clearMaxZone = true;
        return c;
    }
    const uint32_t avail = in.potential - otherZones;
    // Two thresholds keep the policy from flipping back and forth. With avail 800 and minZones
    // 300, best effort starts above 300 + 350 = 650 zones and, once chosen, holds until 550 or
    // fewer.
    const uint32_t pct = in.current == PolicyBestEffortCompaction ? 50u : 70u;
    const uint32_t thresholdZones = in.minZones + (avail - in.minZones) * pct / 100u;
    DefragTraceVRBMFlow << "Defrag: CMZones=" << in.cmZones << " thresholdZones=" << thresholdZones << std::endl;
    if (in.cmZones > thresholdZones) {
        DefragTraceVRBMFlow << "Defrag: Setting policy to PolicyBestEffortCompaction due to low free Zones"
                            << std::endl;
        c.policy = PolicyBestEffortCompaction;
        // The target equals the lower threshold, so reaching it also ends this reason for
        // compacting.
        c.target = in.minZones + (avail - in.minZones) * 50u / 100u;
        c.setMaxZone = true;
        return c;
    }
    // Too few zones to matter, or data already dense enough. With minZones 300, up to 450 zones
    // choose no work, while 451 choose compaction towards 390.
    if (in.cmZones <= 20u || in.cmZones <= in.minZones * 150u / 100u) {
        DefragTraceVRBMFlow << "Defrag: Setting policy to PolicyNone" << std::endl;
        c.policy = PolicyNone;
        return c;
    }
    DefragTraceVRBMFlow << "Defrag: CMZones=" << in.cmZones << " ZoneLimit=" << in.minZones * 130u / 100u << std::endl
                        << "Defrag: Setting policy to PolicyBestEffortCompaction due to data too spread out"
                        << std::endl;
    c.policy = PolicyBestEffortCompaction;
    c.target = in.minZones * 130u / 100u;
    c.setMaxZone = true;
    return c;
}

void Defragmenter::SelectPolicy()
{
    DefragTraceVRBMFlow << "Defrag: Selecting Defragmentation policy" << std::endl;
    if (!SystemState::GetInstance()->packLoaded.load()) {
        DefragTraceVRBMFlow << "Defrag: DiskPack not loaded - setting policy to PolicyNone" << std::endl;
        mPolicy.store(PolicyNone);
        return;
    }
    PolicyInputs in;
    unsigned long minZones = 0;
    // The call also fills minZones, which the choice needs whether or not zones can be reclaimed.
    in.canReclaim = mClusterManager->CanZonesBeReclaimed(minZones);
    in.minZones = uint32_t(minZones);
    unsigned long allocated = 0;
    if (ZoneManager::GetInstance()->GetAllocatedZoneCount(allocated) != StatusCode::Success) {
        DEFRAG_ERROR << "FATAL: Defragmenter failed to get ZM allocated Zone count" << std::endl;
        // Without the allocated count no choice can be computed, so the work stops and the target
        // is cleared with the policy.
        setPolicy(PolicyNone, 0);
        return;
    }
    in.allocated = uint32_t(allocated);
    in.potential = ZoneManager::GetInstance()->potentialZones();
    in.cmZones = uint32_t(mClusterManager->GetZonesInUse());
    // The policy now in force feeds back into the choice, where it selects the lower or the higher
    // threshold.
    in.current = mPolicy.load();
    in.periodic = mPeriodicDefrag.load();
    applyPolicy(ChoosePolicy(in));
}

void Defragmenter::applyPolicy(const PolicyChoice& c)
{
    // Null until the thread has created its job; the policy still takes effect, just without a
    // priority change.
    JobControlBlock* job = mJob.load();
    if (c.policy == PolicyForcedCompaction) {
        // Forced compaction runs at NORMAL because space is short; the other policies go back to
        // MINIMAL. The comparison avoids setting the same priority again.
        if (job && job->priority.load() != JobControlBlock::NORMAL) {
            DefragTraceVRBMFlow << "Defrag: Increasing scheduler priority to NORMAL" << std::endl;
            job->setPri(JobControlBlock::NORMAL);
        }
    } else if (job && job->priority.load() != JobControlBlock::MINIMAL) {
        DefragTraceVRBMFlow << "Defrag: Resetting scheduler priority to MINIMAL" << std::endl;
        job->setPri(JobControlBlock::MINIMAL);
    }
    if (c.setMaxZone) {
        // Turns a count into a zone number: target 690 asks for the 689th zone in use, counted
        // from 1, and zones above it are the ones to empty.
        const uint32_t maxZone = uint32_t(mClusterManager->GetNthZoneInUse(c.target - 1));
        MaxZone.store(maxZone);
        DefragTraceVRBMFlow << "Defrag: Setting MaxZone to " << maxZone << std::endl;
    } else if (c.clearMaxZone) {
        MaxZone.store(0);
    }
    // The allocator sees the same ordinal, target less one. A target of 0 stays 0, meaning none,
    // instead of wrapping around.
    setPolicy(c.policy, c.target == 0 ? 0 : c.target - 1);
}

// ---- back-off and pause ----

void Defragmenter::DelayScanningCheck(unsigned long& delaySeconds)
{
    bool waited = false;
    for (;;) {
        // Tested at the top of each round, so a pause requested during a wait is noticed when its
        // five seconds are over. A forced run does not wait at all.
        if (mForcedFlag.load() || mPauseFlag.load())
            break;
        bool activity = false;
        // A rebuild holds back every policy, forced compaction included; host I/O and the
        // scavenger below do not hold back that one.
        if (HAManager::GetInstance()->mRebuildInProgress.load(std::memory_order_relaxed)) {
            DefragTraceVRBMFlow << "DelayScanningCheck: Degraded relayout in progress" << std::endl;
            activity = true;
        }
        const uint32_t requests = mHRManager->IOCount.load(std::memory_order_relaxed);
        if (requests != mLastHostRequests.load() && mPolicy.load() != PolicyForcedCompaction) {
            DefragTraceVRBMFlow << "DelayScanningCheck: Host IO detected" << std::endl;
            activity = true;
        }
        // Stored in each round, so the next comparison shows whether requests arrived since this
        // check and not since the scan began.
        mLastHostRequests.store(requests);
        if (!ClusterScavenger::GetInstance()->IsPaused() && mPolicy.load() != PolicyForcedCompaction) {
            DefragTraceVRBMFlow << "DelayScanningCheck: ClusterScavenger is running" << std::endl;
            activity = true;
        }
        if (!activity)
            break;
        // No compaction target is published while the mover stands still; SelectPolicy sets a
        // fresh one after the wait.
        mTargetCompactionZoneCount.store(0);
        DefragTraceVRBMFlow << "DelayScanningCheck: System activity detected, delaying scanning run" << std::endl;
        mState.store(DefragmenterBackedOff);
        JobControlBlock* job = mJob.load();
        // The job is paused around the sleep and resumed after it, through the same local pointer
        // so that the two calls match.
        if (job)
            job->pause();
        taskDelay(int(kBackOffSeconds) * sysClkRateGet());
        if (job)
            job->resume();
        delaySeconds += kBackOffSeconds;
        waited = true;
        mState.store(DefragmenterScanning);
        DefragTraceVRBMFlow << "DelayScanningCheck: Re-evaluating current defrag Policy" << std::endl;
        // Zone use may have changed during the wait, and the new policy also decides which
        // activity counts in the next round.
        SelectPolicy();
    }
    // Counts calls that waited, not rounds: three rounds add 15 to delaySeconds but 1 to each
    // counter.
    if (waited) {
        ++mRunStats.timesWorkDelayed;
        ++mLoadStats.timesWorkDelayed;
    }
}

void Defragmenter::PauseDefragmenter()
{
    DefragTraceVRBMFlow << "Defrag: Pausing Defragmenter" << std::endl;
    // Set before the wait, since this flag is what leads the thread to pause. It stays set on
    // return; clearPause lets the work resume.
    mPauseFlag.store(true);
    // With background threads disallowed the flag alone is enough, and waiting for an answer could
    // last forever.
    if (!SystemState::GetInstance()->allowBgThreads)
        return;
    // Without a thread nothing would ever report Paused.
    while (mThreadRunning.load() && mState.load() != DefragmenterPaused)
        taskDelay(sysClkRateGet() / 4);
}

void Defragmenter::AbortAndPauseDefragmenter()
{
    // The pause comes first because a running scan writes the same position and could overwrite
    // the zeroes. After clearPause the scan starts again from the first LUN.
    PauseDefragmenter();
    DefragTraceVRBMFlow << "Defrag: Clearing scan resume point" << std::endl;
    mScanLun.store(0);
    mCurrentHLBA.store(0);
}
