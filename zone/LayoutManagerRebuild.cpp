// The rebuild passes and the handling of disks that arrive and leave. A
// rebuild repeats its scans until one pass changes nothing (at most ten); the
// degraded-zone scan walks the table phase by phase and repairs each degraded
// zone by fast resync, patch or relayout.

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "system/DiskUtilizationDaemon.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/EventManager.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"
#include "util/Trace.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

// Restarts set the pass number back to 1, so this limits the passes since the latest restart and
// not the whole rebuild.
constexpr unsigned MaxRebuildPasses = 10;
// The counter is tested before a pass does its work, so the tenth never walks the table. At most
// nine passes run, and the ninth is the tolerant one.
constexpr unsigned MaxDegradedPasses = 10;
constexpr unsigned LastDegradedPass = 9;  // repairs ignore errors from this pass on
constexpr uint32_t kZoneOne = 1;

// One pass of RebuildDegraded handles one phase, in this order, with DoubleDegraded left out when
// dual redundancy is off. Userdata is the phase that repeats: of nine passes it can have six with
// dual redundancy on throughout, or seven without.
enum class Phase { Resync, Metadata, DoubleDegraded, Userdata };

// The texts end in a closing bracket because the trace lines that use them print the opening one.
const char* phaseText(Phase p)
{
    switch (p) {
    case Phase::Resync:
        return "Resync phase)";
    case Phase::Metadata:
        return "Metadata phase)";
    case Phase::DoubleDegraded:
        return "DoubleDegraded phase)";
    case Phase::Userdata:
        break;
    }
    return "Userdata phase)";
}

void postSystemEvent(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

void postRebuildEvent(unsigned long datum)
{
    EventManager::GetInstance()->NewEvent(eRebuild, false, datum);
}

// A sink for the lines of a quiet rebuild.
class DiscardBuffer : public std::streambuf
{
protected:
    // Answering with anything but end-of-file tells the stream that the character was taken;
    // otherwise it would go into an error state.
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool countsSayRed()
{
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    uint32_t potential = 0;
    uint32_t allocated = 0;
    uint32_t free = 0;
    // Works on the daemon's cached counts, so the answer is only as fresh as the last update;
    // RefreshedCapacityIsRed forces one first.
    dud->GetCachedZoneCounts(potential, allocated, free);
    return LayoutManager::RedCapacityTest(potential, allocated, dud->mHighWatermark.load());
}

// The fast-resync candidate of the disk pack, when there is one.
struct ResyncCandidate
{
    // The other fields mean something only while this is true, which is why covers tests it first.
    bool present = false;
    uint16_t oldLD = 0;
    uint16_t newLD = 0;
    uint32_t flushTime = 0;

    // The zone must use the old disk and have been written last before the flush time. With a
    // flush time of 1000, a zone written at 999 qualifies, while one written at 1000 needs a patch
    // or a relayout.
    bool covers(const Entry& e) const
    {
        return present && e.UsesDisk(oldLD) && e.LastWrittenTimestamp.get() < flushTime;
    }
};

ResyncCandidate resyncCandidate(IOTracker& t)
{
    ResyncCandidate c;
    c.present = DiskPackManager::GetInstance()->getResyncDisk(c.oldLD, c.newLD, c.flushTime, t) == StatusCode::Success;
    return c;
}

}  // namespace

// ---- disk arrival and departure ----

namespace {

// The two handlers differ only in their word.
void diskChanged(LayoutManager& lm, unsigned short logicalDisk, const char* word)
{
    const uint64_t start = getTimeSecond();
    // Before the pack is loaded the change is only traced: no rebuild runs and nothing goes to the
    // event log.
    if (!SystemState::GetInstance()->packLoaded.load()) {
        coutTrace << "LogicalDisk " << logicalDisk << " has been " << word
                  << " but Diskpack not yet loaded - not rebuilding" << std::endl;
        return;
    }
    coutTrace << "LogicalDisk " << logicalDisk << " has been " << word << ", rebuilding initiated" << std::endl;
    postSystemEvent("LM: rebuild initiated as logical disk " + std::to_string(logicalDisk) + " " + word);
    lm.Rebuild(false);
    // The clock counts whole seconds, while DurationText takes microseconds: 3 seconds become
    // 3000000. Rebuild returns only when its passes are over, so this covers the full run.
    const uint64_t elapsed = (getTimeSecond() - start) * 1000000ull;
    const std::string took = LayoutManager::DurationText(elapsed);
    coutTrace << "Rebuilding completed in " << took << std::endl;
    postSystemEvent("LM: rebuild completed in " + took);
    DiskUtilizationDaemon::GetInstance()->PostEventCapacity();
}

}  // namespace

void LayoutManager::LogicalDiskAdded(unsigned short& logicalDisk)
{
    diskChanged(*this, logicalDisk, "added");
}

void LayoutManager::LogicalDiskRemoved(unsigned short& logicalDisk)
{
    diskChanged(*this, logicalDisk, "removed");
}

std::string LayoutManager::DurationText(uint64_t microseconds)
{
    std::ostringstream out;
    out << TimeDumper(microseconds);
    return out.str();
}

// ---- capacity ----

bool LayoutManager::CapacityIsRed()
{
    // The cached counts are cheap; only a red answer is worth a recount.
    return countsSayRed() && RefreshedCapacityIsRed();
}

// Unlike CapacityIsRed this recounts even when the cached counts look fine, so it also notices
// capacity that has turned red since the last update.
bool LayoutManager::RefreshedCapacityIsRed()
{
    DiskUtilizationDaemon::GetInstance()->DUDUpdate(false);
    return countsSayRed();
}

// ---- the passes ----

StatusCode LayoutManager::Rebuild(bool quiet)
{
    // Declared before the stream that points to it, so that it is destroyed after it. A quiet
    // rebuild silences only what goes through os; errors and direct coutTrace lines still appear.
    DiscardBuffer discardBuffer;
    std::ostream discard(&discardBuffer);
    std::ostream& os = quiet ? discard : static_cast<std::ostream&>(coutTrace);
    // Stays set through all passes and restarts. The loop is left only by its breaks, so the
    // matching call at the end is reached; a new early return would leave the flag set.
    setRunning(true);

    unsigned pass = 1;
    for (;;) {
        os << "Performing relayout pass number " << pass << " of " << MaxRebuildPasses << std::endl;
        // Cleared before the scans start, so a request made earlier is answered by this pass, and
        // one made from here on is seen by the tests below.
        m_restart.store(0);
        // A damaged table copy is reported but does not stop the pass.
        const StatusCode sc = ZoneManager::GetInstance()->GetZoneTable().ZoneTableProtected(nullptr);
        if (sc != StatusCode::Success)
            LM_ERROR("ZoneTableProtected failed - one or both copies bad, status=%s\n", sc.Dump().c_str());

        // No restart test is needed after this scan: the repair loop of RebuildDegraded does not
        // start while a request is pending, and the test after it catches requests from both.
        RelayoutFlagged(os);
        RebuildDegraded();
        if (restartRequested()) {
            LM_ERROR("Degraded Relayout loop aborting since restart requested\n");
            // The loop has no step of its own, so this starts over with a full set of passes.
            // Every scan after the degraded one follows the same pattern, because a disk change
            // makes the repairs come first again.
            pass = 1;
            continue;
        }
        RelayoutSelfMirrored();
        if (restartRequested()) {
            LM_ERROR("SelfMirrored Relayout loop aborting since restart requested\n");
            pass = 1;
            continue;
        }
        RelayoutEfficiency(os);
        if (restartRequested()) {
            LM_ERROR("Efficiency Relayout loop aborting since restart requested\n");
            pass = 1;
            continue;
        }
        // At most one zone is rebuilt per call, so a true answer leads to another pass that looks
        // for the next one.
        bool more = RelayoutDiskFull(os);
        if (restartRequested()) {
            LM_ERROR("DiskFull Relayout loop aborting since restart requested\n");
            pass = 1;
            continue;
        }
        RebalanceDisks();
        if (restartRequested()) {
            // What asked for the restart is what this pass goes on to do.
            coutTrace << "Rebuild(): Cancelling restart since restart initiated" << std::endl;
            // Unlike the restarts above, this one keeps the pass number and just asks for another
            // pass, so the limit still applies.
            m_restart.store(0);
            more = true;
        }
        if (!more) {
            if (pass == 1)
                os << "No changes required to reach optimum efficiency" << std::endl;
            else
                coutTrace << "Optimum efficiency reached in " << (pass - 1) << " scanning passes" << std::endl;
            break;
        }
        if (pass == MaxRebuildPasses) {
            coutTrace << "Max passes (" << MaxRebuildPasses << ") performed without reaching optimum efficiency"
                      << std::endl;
            break;
        }
        ++pass;
    }
    os << std::endl << "LM::Rebuild completed" << std::endl;

    ZoneManager* zm = ZoneManager::GetInstance();
    // Parallel IOs may have been held back during the repairs. They come back only after the last
    // pass, while the rebuild is still marked as running.
    if (!zm->parallelIOsAllowed()) {
        coutTrace << "LM: Reenabling parallel IOs in the ZM" << std::endl;
        zm->setParallelIOsAllowed(true);
    }
    setRunning(false);
    // The scans report their failures in the log, so callers get success however much could be
    // repaired.
    return StatusCode::Success;
}

// Walks the table once per phase and repairs the zones that phase selects, then repeats the
// Userdata phase until a walk finds no work. Red capacity, a restart or the pass limit ends it
// sooner.
void LayoutManager::RebuildDegraded()
{
    DiskUtilizationDaemon::GetInstance()->DUDUpdate(false);
    // Tells the later scans of the same rebuild whether this one gave up for lack of space. They
    // then do not ask for a restart, which would only end here again.
    m_degradedStoppedRed.store(false);
    if (CapacityIsRed()) {
        m_degradedStoppedRed.store(true);
        postRebuildEvent(RebuildEnded);
        return;
    }

    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    Phase phase = Phase::Resync;
    unsigned passes = 0;
    bool lastPass = false;
    bool more = true;
    bool flashing = false;
    uint32_t fastResyncs = 0;

    // The first repair of the call starts the slots flashing.
    auto announce = [&](const std::string& text) {
        // Only the first repair of a call is announced, so the event log names that zone and its
        // reason, not those that follow.
        if (flashing)
            return;
        postSystemEvent(text);
        coutTrace << "LayoutManager starting LEDS flashing" << std::endl;
        postRebuildEvent(RebuildStarted);
        flashing = true;
    };

    while (!restartRequested() && more) {
        if (++passes == MaxDegradedPasses) {
            LM_ERROR("Max passes reached in RebuildDegraded, aborting\n");
            break;
        }
        if (passes == LastDegradedPass)
            lastPass = true;

        bool work = false;
        // The signed 64-bit index lets the walk pass zero and end; with an empty table it starts
        // at -1 and does nothing.
        for (int64_t z = int64_t(table.getEntryCount()) - 1; z >= 0; --z) {
            // The yield comes at the top of the iteration, before this zone's tracker and table
            // lock exist, so neither is held while other tasks run.
            if (JobControlBlock* job = lmwork::ownJob(m_repairJob.load()))
                job->schedule();
            unsigned long zone = static_cast<unsigned long>(z);
            if (zone == kZoneOne)
                continue;
            if (restartRequested()) {
                LM_ERROR("RebuildDegraded loop aborting since restart requested\n");
                break;
            }
            // Tested before every zone, since each repair can take up free space.
            if (CapacityIsRed()) {
                LM_ERROR("RebuildDegraded loop aborting since red capacity threshold exceeded\n");
                postSystemEvent("LM: Degraded Relayout aborting since red capacity threshold exceeded");
                m_degradedStoppedRed.store(true);
                break;
            }
            Entry entry;
            {
                ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
                uint32_t number = static_cast<uint32_t>(zone);
                if (table.CheckZoneValid(number) != StatusCode::Success ||
                    table.LookupZone(number, entry) != StatusCode::Success)
                    continue;
            }
            // Userdata has no filter of this kind, so it also picks up whatever the earlier phases
            // left behind.
            if (phase == Phase::Metadata && !entry.HasFlag(Entry::Metadata))
                continue;

            IOTracker t(IOTracker::READ_ONLY);
            const bool dual = zm->DualRedundancyEnabled(t);
            // If dual redundancy is switched off while this phase runs, the filter falls away and
            // the phase treats all degraded zones.
            if (phase == Phase::DoubleDegraded && dual && !entry.IsDoubleDegraded())
                continue;
            if (phase == Phase::Resync && !resyncCandidate(t).covers(entry))
                continue;

            const std::string name = std::to_string(zone);
            // Unusable regions are tested first, so a zone that also uses a missing disk is laid
            // out anew as a whole and is not resynced or patched.
            if (entry.HasUnusableRegions()) {
                coutTrace << "Zone " << zone << " has unusable Regions - rebuilding" << std::endl;
                announce("LM: PatchZone initiated as Zone " + name + " has one or more unusable Region");
                RelayoutZone(zone, lastPass, 4, false);
            } else if (entry.UsesMissingDisk()) {
                announce("LM: Relayout initiated as Zone " + name + " uses a missing disk");
                // Read again here because the other phases have not asked for the candidate yet,
                // and in the Resync phase it may have changed since the filter.
                const ResyncCandidate c = resyncCandidate(t);
                if (c.present)
                    coutTrace << "Resync check: oldLD=" << c.oldLD << " newLD=" << c.newLD
                              << " flushTime=" << c.flushTime << " writeTime=" << entry.LastWrittenTimestamp.get()
                              << std::endl;
                // The three repairs are tried in a fixed order: a fast resync when the zone was
                // last written before the flush, a patch when the entry allows it, and a full
                // relayout for the rest.
                if (c.covers(entry)) {
                    coutTrace << "Zone " << zone << " is degraded - doing fast resync" << std::endl;
                    ResyncZone(zone, c.oldLD, c.newLD, c.flushTime);
                    ++fastResyncs;
                } else if (entry.CanPatch()) {
                    coutTrace << "Zone " << zone << " is degraded - patching (" << phaseText(phase) << std::endl;
                    // The flag is set for the length of this one call and must be cleared again on
                    // every path out of it.
                    setPatchInProgress(true);
                    PatchZone(zone, lastPass);
                    setPatchInProgress(false);
                } else {
                    coutTrace << "Zone " << zone << " is degraded - doing relayout (" << phaseText(phase)
                              << std::endl;
                    RelayoutZone(zone, lastPass, 4, false);
                }
            } else if (dual && !entry.DualRedundancy()) {
                announce("LM: Relayout initiated as Zone " + name + " needs upgrading to DualRedundancy");
                coutTrace << "Zone " << zone << " needs upgrading to DualRedundancy - doing relayout ("
                          << phaseText(phase) << std::endl;
                RelayoutZone(zone, lastPass, 4, false);
            } else {
                // A healthy zone skips the map update and leaves work unset, so work means that
                // this walk attempted at least one repair.
                continue;
            }

            dpm->updateCriticalDiskMap(t);
            work = true;
            Entry::RedundancyType type = Entry::RedundancyNotSet;
            // After each repair the pack is asked whether any redundancy type can still be built.
            // If not, the walk ends here, as the next repair would find no room.
            const StatusCode sc = zm->CalcBestRedundancy(type, t, true, false);
            if (sc != StatusCode::Success) {
                LM_ERROR("RebuildDegraded loop aborting, insufficient free Regions to create repair Zone - %s\n",
                         sc.Dump().c_str());
                break;
            }
        }

        // The phase moves on even after a pass without work, so a quiet Resync or Metadata pass
        // does not end the repairs. Only Userdata can clear more.
        switch (phase) {
        case Phase::Resync:
            if (work)
                coutTrace << "Resync pass complete - commencing Metadata pass" << std::endl;
            phase = Phase::Metadata;
            break;
        case Phase::Metadata: {
            IOTracker t(IOTracker::READ_ONLY);
            const bool dual = zm->DualRedundancyEnabled(t);
            if (work)
                coutTrace << (dual ? "Metadata pass complete - commencing DoubleDegraded pass"
                                   : "Metadata pass complete - commencing Userdata pass")
                          << std::endl;
            phase = dual ? Phase::DoubleDegraded : Phase::Userdata;
            break;
        }
        case Phase::DoubleDegraded:
            if (work)
                coutTrace << "DoubleDegraded pass complete - commencing Userdata pass" << std::endl;
            phase = Phase::Userdata;
            break;
        case Phase::Userdata:
            // Another walk follows as long as the last one repaired something, so a zone that
            // needs several repairs gets them in turn.
            more = work;
            break;
        }
    }

    if (fastResyncs != 0)
        postSystemEvent("LM: " + std::to_string(fastResyncs) + " Zones were repaired using fast resync");
    // Runs after the repairs, since they may have taken the last zones off a disk.
    zm->DeleteUnusedDisks();
    // Posted on every way out, even when no repair was announced; the log text and the final map
    // update need flashing.
    postRebuildEvent(RebuildEnded);
    if (flashing) {
        postSystemEvent("LM: Degraded relayout finished");
        coutTrace << "LayoutManager stopping LEDS from flashing" << std::endl;
        IOTracker t(IOTracker::READ_ONLY);
        dpm->updateCriticalDiskMap(t);
    }
}
