#ifndef OVU_ZONE_DATASCRUBBER_H
#define OVU_ZONE_DATASCRUBBER_H

// The data scrubber: two background scrubs that read every zone of the pack so
// that latent read errors are found, and repaired by the layout manager, before
// a disk fails. "metaScrub" reads the metadata zones about once a month,
// "userScrub" the others about every four months, and only while the host is
// idle. Each is started by its calendar alarm or by "dataScrub", and its
// progress is kept in zone-0 record 10 "SCRUBBER" after every zone, so that a
// restart resumes where it stopped.

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "sim/platform.h"
#include "util/EventManager.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"

class JobControlBlock;
class Trace;

// Group "scrub"; the error and info traces are on from the start.
extern Trace scrubTraceAllError;
extern Trace scrubTraceAllInfo;
extern Trace scrubTraceVrbmFlow;
extern Trace scrubTraceVrbhFlow;
extern Trace scrubTraceVrbvlFlow;

// The checkpoint record: zone-0 entry 10, 4096 bytes, native byte order, no
// checksum; bytes not named here are zero. Version 1 had no userdata fields.
namespace scrubrecord {
constexpr unsigned long EntryId = 10;
constexpr uint32_t Version = 2;
constexpr uint32_t Bytes = 4096;
constexpr uint32_t Sectors = Bytes / 512;
inline constexpr unsigned char Signature[8] = {'S', 'C', 'R', 'U', 'B', 'B', 'E', 'R'};

struct Record
{
    uint32_t entryNumber;     // 10
    uint32_t version;         // 2
    uint32_t totalErrors;     // low 32 bits of the counter
    uint32_t numberOfScrubs;
    uint8_t metaInProgress;   // 0 or 1
    uint8_t pad1[3];
    uint32_t metaCurrentZone;
    uint8_t userInProgress;   // 0 or 1; version 2 on
    uint8_t pad2[3];
    uint32_t userCurrentZone; // version 2 on
};
static_assert(sizeof(Record) == 32, "the record's fields take its first 32 bytes");
}  // namespace scrubrecord

class DataScrubber : public ManagerBase
{
public:
    // Calendar alarm sources: "MSCR" and "USCR" read as little-endian words.
    static constexpr unsigned long MetadataAlarm = 0x5243534D;
    static constexpr unsigned long UserdataAlarm = 0x52435355;
    static constexpr long SecondsPerDay = 86400;
    static constexpr long MetadataPeriodDays = 30;
    static constexpr long FirstUserdataDays = 7;
    static constexpr long UserdataPeriodDays = 120;
    static constexpr long BusyRetryDays = 7;

    static DataScrubber* GetInstance();

    // Creates the triggers and both threads and registers "dataScrub".
    StatusCode Initialize() override;
    // Registers the alarms a new pack lacks and resumes a scrub the checkpoint
    // records as interrupted.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }
    // For the process end, before the managers go: both threads stop for good
    // at their next zone or wait, and this returns once neither is inside a
    // zone. A scrub in progress stays recorded, so the next start resumes it.
    void Shutdown();

    // The eCalendar handler.
    static void alarmEvent(EVENT_TYPE type, void* context, unsigned long datum, void*);
    void saveCheckpointInfo();

    void metaScrubberThreadEntry();
    void userScrubberThreadEntry();
    static void metadataScrubberThreadEntry(void*);
    static void userdataScrubberThreadEntry(void*);

    int manualDataScrubConCom(int argc, char** argv, std::ostream& out);

    void Dump(std::ostream& out, bool verbose) const;
    void PerfInfo(std::ostream& out, bool brief, bool clear);

    // Seconds from now to the next noon, 1 to 86,400: noon is 43,200 s past a
    // multiple of 86,400 of the calendar's clock.
    static long secondsToNextNoon(long now);
    // The host back-off period for a spin-down delay in seconds; 0: unlimited.
    static uint32_t backOffSeconds(uint32_t idleToStandbySeconds);

    bool metaScrubInProgress() const { return m_metaInProgress.load(); }
    bool userScrubInProgress() const { return m_userInProgress.load(); }
    uint32_t metaCurrentZone() const { return m_metaCurrentZone.load(); }
    uint32_t userCurrentZone() const { return m_userCurrentZone.load(); }
    uint32_t numberOfScrubs() const { return m_numberOfScrubs.load(); }
    uint64_t totalErrors() const { return m_totalErrors.load(); }
    // Scrubs of either kind finished since start; tests wait on it.
    uint32_t finishedScrubs() const { return m_finished.load(); }

private:
    DataScrubber();
    ~DataScrubber() override;

    // One scrub's own state, so the two threads share one loop.
    struct Scrub
    {
        const bool metadata;
        const char* kind;  // "metadata" or "userdata"
        std::atomic<bool>& inProgress;
        std::atomic<uint32_t>& currentZone;
        std::atomic<uint64_t>& zonesScrubbed;
        std::atomic<uint32_t>& startTime;
        std::atomic<uint64_t>& errors;
        SEM_ID& trigger;
    };
    Scrub metaScrub();
    Scrub userScrub();
    void scrubberLoop(Scrub s);
    void waitForHost(JobControlBlock& job);
    // Counts the calling thread as working on a zone, or, once Shutdown has
    // asked, stops it for good (pausing its job when it holds the processor).
    void beginWork(JobControlBlock* heldJob);
    void stopIfAsked(JobControlBlock* heldJob);
    // Registers the alarm one-shot for the next noon plus days; false (after
    // the event-log line) when the clock or the registration fails.
    bool registerAlarmAfterNoon(unsigned long source, long days, const char* clockFailure,
                                const char* registerFailure);
    void postEvent(const char* text) const;
    // False, after the failure line, when the zone count cannot be had.
    bool dumpScrub(std::ostream& out, const char* title, const Scrub& s, bool metadata) const;

    std::atomic<bool> m_initialised{false};
    std::atomic<bool> m_packLoaded{false};
    std::atomic<bool> m_metaInProgress{false};
    std::atomic<bool> m_userInProgress{false};
    std::atomic<uint32_t> m_metaCurrentZone{0};
    std::atomic<uint32_t> m_userCurrentZone{0};
    std::atomic<uint64_t> m_metaZonesScrubbed{0};
    std::atomic<uint32_t> m_metaStartTime{0};
    std::atomic<uint64_t> m_userZonesScrubbed{0};
    std::atomic<uint32_t> m_userStartTime{0};
    std::atomic<uint32_t> m_numberOfScrubs{0};
    std::atomic<uint64_t> m_totalErrors{0};
    std::atomic<uint64_t> m_metaErrors{0};
    std::atomic<uint64_t> m_userErrors{0};
    SEM_ID m_metaTrigger = nullptr;
    SEM_ID m_userTrigger = nullptr;
    int m_metaTask = -1;
    int m_userTask = -1;
    unsigned char* m_scratch = nullptr;  // the checkpoint record, read and written
    PerfAccumulator m_zoneTimes;
    // Seconds of getTimeSecond when the host was last seen idle (userdata scrub only).
    uint32_t m_lastIdle = 0;
    std::atomic<uint32_t> m_finished{0};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int> m_working{0};  // scrub threads between their waits
};

std::ostream& operator<<(std::ostream& out, const DataScrubber& scrubber);
void dataScrubberDiags(std::ostream& out);

#endif
