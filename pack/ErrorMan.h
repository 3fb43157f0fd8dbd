#ifndef OVU_PACK_ERRORMAN_H
#define OVU_PACK_ERRORMAN_H

// The disk error policy. Every module that meets a disk error or a slot event
// reports it here (blockError); the intake only queues the report and keeps
// the expunged flags. The thread of "eEPMDefer" later counts each report
// against the disk's identity (an ErrorTracker, which follows the disk from
// slot to slot), tests the limits and power-cycles the slot, expunges the disk
// or reboots the array, and hands deferred errors to the owners of the failing
// region. The counts outlive a restart in zone-0 record 8.
//
// Times are seconds of the real-time clock cut to 32 bits, in memory and in
// the saved list, so that windows and ageing count the time the array was off.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/DiskIdentifier.h"
#include "include/StatusCode.h"
#include "util/EventManager.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"

class ErrorTracker;
namespace epmlist { struct Entry; }

// Seconds of the real-time clock, cut to 32 bits.
uint32_t epmNow();

// The limits, filled once by the system policy manager before any pack loads.
class ErrorLimit
{
public:
    // Results of limitsExceeded; 2 and 4 are never produced.
    enum LimitCode : uint32_t { NoLimit = 0, BlockLimit = 1, BlockRateLimit = 3, ShortTimeoutLimit = 5 };

    bool limitsSet() const { return blockLimitSet && blockRateLimitSet && shortTimeoutLimitSet; }
    uint32_t getBlockLimit() const;
    // Tests the three limits in turn, posting a text for each one crossed, and
    // answers the code of the last that fired. An expired short time-out
    // window of the tracker is closed here.
    uint32_t limitsExceeded(ErrorTracker& et, uint32_t now = epmNow()) const;

    bool blockLimitSet = false;
    bool blockRateLimitSet = false;
    bool shortTimeoutLimitSet = false;
    uint32_t blockLimit = 0;            // errors
    uint32_t shortTimeoutCount = 0;     // time-outs
    uint32_t shortTimeoutPeriod = 0;    // seconds
    uint32_t blockRateCount = 0;        // regions
    uint32_t blockRatePeriod = 0;       // seconds
};

// The statistics of one disk identity.
class ErrorTracker
{
public:
    static constexpr uint32_t FlagExpunged = 1;
    // Start failures and full time-outs further apart than this start counting afresh.
    static constexpr uint32_t AgeingWindow = 604800;
    // The slot of a disk that is not physically present.
    static constexpr uint16_t NotPresent = 5;

    struct RegionEntry
    {
        uint32_t region;
        uint32_t time;
    };

    ErrorTracker(const DiskIdentifier& id, const ErrorLimit& limits);
    // From an entry of the saved list, for the disk now in `slot`.
    ErrorTracker(const epmlist::Entry& entry, uint16_t slot, const ErrorLimit& limits);
    virtual ~ErrorTracker() = default;
    ErrorTracker(const ErrorTracker&) = delete;
    ErrorTracker& operator=(const ErrorTracker&) = delete;

    // A hard error in the region; the recent regions keep at most the block
    // rate count of entries, none older than the block rate period.
    void blockError(uint32_t region, uint16_t slot, uint32_t now = epmNow());
    void startFailure(uint16_t slot, uint32_t now = epmNow());
    // A full time-out or a power cycle of the slot.
    void fullTimeout(uint16_t slot, uint32_t now = epmNow());
    void shortTimeout(uint16_t slot, uint32_t now = epmNow());
    // Folds another tracker of the same disk into this one.
    void merge(const ErrorTracker& et);
    // Writes the saved fields into an entry of the saved list; its spare bytes are left alone.
    void saveMetaData(epmlist::Entry& entry) const;

    bool expunged() const { return (flags & FlagExpunged) != 0; }

    DiskIdentifier diskId;
    uint32_t blockErrors = 0;
    uint32_t shortTimeouts = 0;         // in the current window
    uint32_t fullTimeouts = 0;          // aged over AgeingWindow
    uint32_t shortTimeoutsTotal = 0;    // never reset
    uint32_t recoveredTimeouts = 0;
    uint32_t startFailures = 0;         // aged over AgeingWindow
    uint32_t blockDuplicates = 0;
    uint32_t lastFullTimeout = 0;       // 0 = none
    uint32_t windowStart = 0;           // 0 = no window open
    uint32_t lastStartFailure = 0;      // 0 = none
    uint32_t flags = 0;
    std::deque<RegionEntry> recentRegions;  // newest at the front
    uint16_t slot = 0;
    const ErrorLimit& limits;

private:
    static void agedCount(uint32_t& count, uint32_t& last, uint32_t now);
};

class ErrorPolicy : public ManagerBase
{
public:
    enum errorType : uint32_t
    {
        HARD_READ = 0,
        HARD_WRITE = 1,
        SOFT_READ = 2,
        SOFT_WRITE = 3,
        SHORT_TIMEOUT = 4,
        FULL_TIMEOUT = 5,
        RECOVERED_TIMEOUT = 6,
        DISK_START_FAILURE = 7,
        SLOT_POWER_CYCLED = 10,
        SLOT_EXPUNGE = 11,
        SLOT_EXPUNGE_COMPLETE = 12,
    };

    // One queued report.
    struct PendingError
    {
        DiskIdentifier disk;    // the disk in the slot when the report came
        bool deferred;
        uint64_t LBA;
        uint32_t length;
        uint32_t timeoutTime;   // milliseconds
        errorType type;
        uint16_t slot;
        StatusCode status;
    };

    // Most reports kept waiting; the oldest give way, so that a flapping disk
    // cannot grow the queue without bound while no pack is loaded.
    static constexpr size_t MaxPendingErrors = 256;
    // Trackers the saved list keeps.
    static constexpr size_t MaxSavedTrackers = 10;

    static ErrorPolicy* GetInstance();

    StatusCode Initialize() override;
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // The intake: queues the report and returns; any task. A slot above 4 is
    // a fault of the reporter (assertion), and so is a type outside the table.
    void blockError(errorType type, StatusCode status, uint16_t slot, uint64_t lba, uint32_t length,
                    uint32_t timeoutTime, bool deferred);
    // The "eEPMDefer" handler.
    static void doEvent(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer);
    // Processes every queued report, newest first.
    void trackAndDispatchError();
    // Hands one error to the owners of the region.
    void dispatchError(PendingError& error, uint16_t ld, uint32_t region);

    // The tracker of the identity; a new one when create is set and none
    // exists, else null. The caller holds lEPMLock (exclusively to create).
    ErrorTracker* getErrorTracker(const DiskIdentifier& id, bool create);
    // Block errors, start failures, full and recovered time-outs of the disk
    // last seen in the slot, capped at 65535; DiskNotPresent when none.
    StatusCode GetErrorCount(uint16_t slot, uint16_t& count);
    bool isDiskExpunged(uint16_t slot);

    // The saved error list, zone-0 record 8 (ErrorManList.cpp).
    StatusCode loadErrorList();
    StatusCode saveErrorList();
    void Dump(std::ostream& os, bool unused, bool trackedOnly);

    // The limits; set by the system policy manager only.
    ErrorLimit limit;

    // For the tests and the console: what the policy holds and has done.
    bool packLoaded() const { return m_packLoaded; }
    size_t trackerCount();
    // A copy of the tracker's counts, or false when the identity has none.
    struct TrackerCounts
    {
        uint32_t blockErrors, shortTimeouts, fullTimeouts, shortTimeoutsTotal, recoveredTimeouts, startFailures,
            blockDuplicates, lastFullTimeout, windowStart, lastStartFailure, flags;
        size_t recentRegions;
        uint16_t slot;
    };
    bool trackerCounts(const DiskIdentifier& id, TrackerCounts& counts);
    size_t queuedErrors();
    // No report waits, no event is outstanding and no run is under way.
    bool idle();

    // The reports taken in since the last clear, oldest first, whether
    // processed or not (the newest MaxPendingErrors).
    std::vector<PendingError> PendingErrors() const;
    void ClearPendingErrors();

    // The decisions dispatched since the last clear, oldest first.
    struct Action
    {
        enum Kind { PowerCycle, ExpungeLogical, ExpungePhysical, Dispatch, Reboot };
        Kind kind;
        uint16_t slot;      // PowerCycle, ExpungePhysical, Reboot
        uint16_t ld;        // ExpungeLogical, Dispatch, Reboot
        uint32_t region;    // Dispatch
        uint8_t owner;      // Dispatch: the owner bits
        std::string reason; // expunges
    };
    std::vector<Action> Actions() const;
    void ClearActions();

private:
    ErrorPolicy();
    ~ErrorPolicy() override = default;

    // One report of a processing run.
    void processError(PendingError& error, bool& save, uint32_t& powerCycleSlots);
    void processSlotPowerCycled(PendingError& error, bool& save);
    void note(const Action& action);
    void expungeLogical(uint16_t ld, const char* reason);
    void expungePhysical(uint16_t slot, const char* reason);
    void powerCycle(uint16_t slot);
    // Cuts the tracker list to MaxSavedTrackers, keeping present disks.
    void cutTrackerList(const std::map<uint16_t, const DiskIdentifier*>& present);

    bool m_initialised = false;
    std::atomic<bool> m_packLoaded{false};      // set and cleared under lEPMLock
    bool m_processingPending = false;           // guarded by lEPMLock
    std::list<std::unique_ptr<ErrorTracker>> m_trackers;  // newest first; changed under lEPMLock
    uint8_t m_scratch[16384];
    std::vector<PendingError> m_pending;        // a stack, guarded by lEPMLock
    std::atomic<int> m_runsInProgress{0};
    // "lEPMLock": the pending errors, the processing-pending flag, the tracker
    // list and its counts. Never held while the policy calls another manager
    // other than to post a text.
    LockObject lEPMLock{"lEPMLock"};

    mutable std::mutex m_viewLock;   // guards m_reported and m_actions
    std::vector<PendingError> m_reported;
    std::vector<Action> m_actions;
};

#endif
