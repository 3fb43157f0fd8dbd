// The defragmenter's outward face: the console word "defragmenter", the run
// report posted to the disk log, the state dump and the diagnostic contexts.

#include <cstring>
#include <ostream>
#include <sstream>

#include "cat/Defragmenter.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/Statistics.h"

// Gives operators a view of the defragmenter and a few switches for it. The diagnostics handler
// and the console command are globals that call static functions, and those reach the one object
// through GetInstance. The words "defrag" and "forced" just store flags and an attempt counter for
// other code to act on, while "count" does its work inside the call. The two context classes
// register themselves with the same diagnostics handler while a scan or relocation is under way,
// so a dump can show what is in progress.
DiagnosticHandler DefragmenterDiagnosticsHandler(Defragmenter::DefragmenterDiags, "Defragmenter", 50);
ConsoleCommand defragmenterCommand("defragmenter", "pause/resume the Defragmenter",
                                   Defragmenter::defragmenterCommandHandler);

namespace {

constexpr uint64_t kClusterBytes = 4096;

// Gives null for a value outside the listed states, which Dump then prints as a number. A new
// state needs a case here to be shown by name.
const char* stateText(DefragmenterState state)
{
    switch (state) {
    case DefragmenterIdle:
        return " Idle";
    case DefragmenterPaused:
        return " Paused";
    case DefragmenterScanning:
        return " Scanning for Clusters to relocate";
    case DefragmenterRelocating:
        return " Relocating clusters";
    case DefragmenterBackedOff:
        return " BackedOff by system/host activity";
    }
    return nullptr;
}

// The larger count decides the wording, which also keeps the unsigned subtraction from wrapping.
// 10 source runs turned into 3 print as 7 removed, 3 turned into 10 as 7 introduced, and equal
// counts as 0 introduced.
void fragmentationLine(std::ostream& out, uint64_t sourceRuns, uint64_t destRuns)
{
    if (sourceRuns > destRuns)
        out << " Fragmentation removed        = " << sourceRuns - destRuns << std::endl;
    else
        out << " Fragmentation introduced     = " << destRuns - sourceRuns << std::endl;
}

const char* flag(bool on) { return on ? "TRUE" : "FALSE"; }

}  // namespace

DiagnosticHandler& Defragmenter::diagnosticsHandler() { return DefragmenterDiagnosticsHandler; }

void Defragmenter::PrintSize(std::ostream& out, uint64_t bytes) { SizeDumper(bytes).dump(out, 2); }

// TimeDumper is handed microseconds, so whole seconds are scaled up first.
void Defragmenter::PrintDuration(std::ostream& out, uint64_t seconds) { out << TimeDumper(seconds * 1000000ull); }

// ---- the run report ----

std::string Defragmenter::WorkDoneText(uint64_t elapsed, uint64_t delaySeconds, uint64_t clustersMoved,
                                       uint64_t clustersScanned)
{
    // The 5-second back-offs can outlast the whole seconds counted: no work time then.
    const uint64_t work = delaySeconds >= elapsed ? 0 : elapsed - delaySeconds;
    // Rates are whole bytes per second of work time, not of elapsed time. For 1000 clusters in 20
    // seconds with 10 of them delayed, 4096000 bytes over 10 seconds give 409600 per second.
    const uint64_t scanned = clustersScanned * kClusterBytes;
    const uint64_t moved = clustersMoved * kClusterBytes;
    std::ostringstream text;
    text << "Defrag: Scanned " << clustersScanned << " (";
    PrintSize(text, scanned);
    text << " = ";
    // With no work time the rate is reported as 0, which avoids a division by zero.
    PrintSize(text, work == 0 ? 0 : scanned / work);
    text << "/s) and moved " << clustersMoved << " (";
    PrintSize(text, moved);
    text << " = ";
    PrintSize(text, work == 0 ? 0 : moved / work);
    text << "/s) Clusters in ";
    PrintDuration(text, work);
    text << " (";
    // The time in parentheses is the full elapsed time, delays included; the one before it is work
    // time.
    PrintDuration(text, elapsed);
    text << ")";
    return text.str();
}

void Defragmenter::DisplayWorkDone(unsigned long startTime, unsigned long delaySeconds, unsigned long clustersMoved,
                                   unsigned long clustersScanned) const
{
    const uint64_t now = getTimeSecond();
    // If the clock was set back during the run, elapsed becomes 0 instead of a huge unsigned
    // number, and the report then shows zero rates.
    const uint64_t elapsed = now >= startTime ? now - startTime : 0;
    const std::string text = WorkDoneText(elapsed, delaySeconds, clustersMoved, clustersScanned);
    // Without a disk log the report is dropped.
    if (EventLogManager* log = SystemState::GetInstance()->pDiskLog)
        log->PostEvent(text.c_str());
}

// ---- the state dump ----

std::ostream& Defragmenter::Dump(std::ostream& out, bool)
{
    // The state is read once, so the name printed and the choice of the section below agree even
    // if the state changes during the dump.
    const DefragmenterState state = mState.load();
    out << "Defragmenter is: ";
    if (const char* text = stateText(state))
        out << text;
    else
        out << " Unknown state: " << uint32_t(state);
    out << std::endl;
    // Policy, zone limit and scan position are shown just for the states with a run in progress;
    // when idle or paused they are left out.
    if (state == DefragmenterScanning || state == DefragmenterRelocating || state == DefragmenterBackedOff) {
        out << "  Operating with a defrag policy of ";
        PolicyDecoder(mPolicy.load(), out) << std::endl;
        out << "  Currently scanning for Clusters in Zones above " << MaxZone.load() << std::endl;
        out << "  Scanning LUN " << mScanLun.load() << " from currentHLBA " << mCurrentHLBA.load() << std::endl;
    }
    // The block prints from a local copy, so the fragmentation line is worked out from the same
    // two counts shown above it.
    const DefragRunStats run = mRunStats;
    out << std::endl << "Stats for most recent run:" << std::endl;
    out << " Times work delayed           = " << run.timesWorkDelayed << std::endl;
    out << " Source runs found            = " << run.sourceRunsFound << std::endl;
    out << " Destination runs created     = " << run.destRunsCreated << std::endl;
    fragmentationLine(out, run.sourceRunsFound, run.destRunsCreated);
    out << " Clusters scanned             = " << run.clustersScanned << std::endl;
    out << " Clusters moved               = " << run.clustersMoved << std::endl;
    out << " Truncated relocations        = " << mTruncatedRelocations.load() << std::endl;
    out << " Target compaction Zone count = " << mTargetCompactionZoneCount.load() << std::endl;

    // These totals are raised beside the per-run ones during relocation, and are copied for the
    // same reason.
    const DefragLoadStats load = mLoadStats;
    out << std::endl << "Stats since boot:" << std::endl;
    out << " Times started to work        = " << load.timesStartedToWork << std::endl;
    out << " Times work delayed           = " << load.timesWorkDelayed << std::endl;
    out << " Source runs found            = " << load.sourceRunsFound << std::endl;
    out << " Destination runs created     = " << load.destRunsCreated << std::endl;
    fragmentationLine(out, load.sourceRunsFound, load.destRunsCreated);
    out << " Clusters scanned             = " << load.clustersScanned << std::endl;
    out << " Clusters moved               = " << load.clustersMoved << std::endl;

    // One read serves both the flag text and the decision to print the remaining attempts.
    const bool periodic = mPeriodicDefrag.load();
    out << std::endl << "Periodic Defrag flag : " << flag(periodic);
    if (periodic)
        out << " (Remaining attempts = " << mRemainingAttempts.load() << " of " << kMaxAttempts << ")";
    out << std::endl;
    out << "Pause flag           : " << flag(mPauseFlag.load()) << std::endl;
    out << "Forced defrag flag   : " << flag(mForcedFlag.load()) << std::endl;
    out << std::endl;
    return out;
}

// Static, so that it can be handed to the diagnostics handler as a plain function.
void Defragmenter::DefragmenterDiags(std::ostream& out)
{
    out << "These are the diags for the Defragmenter" << std::endl << std::endl;
    GetInstance()->Dump(out, true);
    out << std::endl;
}

// ---- the console word ----

int Defragmenter::defragmenterCommandHandler(int argc, char** argv, std::ostream& out)
{
    Defragmenter* self = GetInstance();
    // An argument is looked at just when argc is 2, the command name plus one word.
    const char* word = argc == 2 ? argv[1] : "";
    if (std::strcmp(word, "pause") == 0) {
        self->PauseDefragmenter();
    } else if (std::strcmp(word, "resume") == 0) {
        self->clearPause();
    } else if (std::strcmp(word, "defrag") == 0) {
        self->mRemainingAttempts.store(kMaxAttempts);
        self->mForcedFlag.store(false);
        // Stored last, so a thread that sees this store also finds the attempts refilled and the
        // forced flag settled. Keep this order when adding settings.
        self->mPeriodicDefrag.store(true);
    } else if (std::strcmp(word, "forced") == 0) {
        // Differs from "defrag" in this flag alone; a later "defrag" clears it again.
        self->mForcedFlag.store(true);
        self->mRemainingAttempts.store(kMaxAttempts);
        self->mPeriodicDefrag.store(true);
    } else if (std::strcmp(word, "count") == 0) {
        unsigned long long hostRuns = 0, clusters = 0, clusterRuns = 0;
        // Runs on the calling console thread, so the command returns once the count is finished.
        self->CountHostRuns(hostRuns, clusters, clusterRuns);
        // The average length is printed as a size, after a whole division: 1000 clusters in 3 runs
        // give 333 clusters, or 1363968 bytes.
        out << "Current number of discrete contiguous runs of host HLBA data = " << hostRuns
            << "  ClusterRuns=" << clusterRuns << "  Average ClusterRunLength=";
        // No run found: the average is 0, not a division by zero.
        PrintSize(out, clusterRuns == 0 ? 0 : (clusters / clusterRuns) * kClusterBytes);
        out << std::endl;
    } else {
        out << "defragmenter called with invalid parameters ..." << std::endl
            << "valid syntax: ovu defragmenter pause|resume|defrag" << std::endl;
        return -1;
    }
    return 0;
}

// ---- the diagnostic contexts ----

DefragmenterScanContext::DefragmenterScanContext(uint32_t maxZone, uint64_t startLba, uint32_t length)
    : mMaxZone(maxZone), mStartLba(startLba), mLength(length)
{
    // Registration comes after the initializer list has filled the fields, so a display that
    // follows at once finds them set.
    DefragmenterDiagnosticsHandler.RegisterContext(this);
}

// Ends the context while the fields still exist, which ties its lifetime to the scope of the
// object.
DefragmenterScanContext::~DefragmenterScanContext() { EndContext(); }

void DefragmenterScanContext::DisplayContext(std::ostream& out)
{
    out << "Defragmenter::ScanCATEntries() context" << std::endl
        << "  MaxZone allowed during compaction = " << mMaxZone << std::endl
        << "  startLBA for this active run      = " << mStartLba << std::endl
        << "  runLength for this active run     = " << mLength << " Sectors" << std::endl
        << std::endl;
}

DefragmenterRelocContext::DefragmenterRelocContext(uint32_t startOffset, uint32_t length, uint32_t lun,
                                                   uint64_t startLba)
    : mStartOffset(startOffset), mLength(length), mLun(lun), mStartLba(startLba)
{
    // The same pattern as for the scan context: fields first, then registration.
    DefragmenterDiagnosticsHandler.RegisterContext(this);
}

DefragmenterRelocContext::~DefragmenterRelocContext() { EndContext(); }

void DefragmenterRelocContext::DisplayContext(std::ostream& out)
{
    out << "Defragmenter::RelocateClusterRuns() context" << std::endl
        << "  Start Offset in CATEntries = " << mStartOffset << std::endl
        << "  Run length                 = " << mLength << " CATEntries" << std::endl
        << "  LUN                        = " << mLun << std::endl
        << "  startLBA for this run      = " << mStartLba << std::endl
        << std::endl;
}
