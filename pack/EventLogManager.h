#ifndef OVU_PACK_EVENTLOGMANAGER_H
#define OVU_PACK_EVENTLOGMANAGER_H

#include "include/StatusCode.h"
#include "pack/EventLog.h"
#include "pack/Zone0InfoTable.h"
#include "util/EventManager.h"
#include "util/LockObject.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

class IOTracker;
class Trace;
class ZoneMetaDataTracker;

// Traces of the event logs, group "eventlog"; only the error trace is on at start.
extern Trace ELTraceVRBHFlow;
extern Trace ELTraceVRBMFlow;
extern Trace ELTraceVRBLFlow;
extern Trace ELTraceErrorFlow;

// One human-readable event log: the system log (zone-0 entry 4, "EventLog",
// with a flash copy) or the disk log (entry 12, "DiskLog "). Any task posts a
// text with one call that never waits for a disk; the texts wait in memory
// until a pack is loaded, then the eELMPost thread writes them to the log's
// section in zone 0, to a memory ring of the newest 200 and to the flash copy.
class EventLogManager
{
public:
    using Record = EVENT_LOG_RECORD;

    // Longest text a record keeps.
    static constexpr size_t MaxTextLength = eventlog::kMaxTextLength;
    // Most records kept waiting: what the section's ring can hold. The oldest
    // give way, so a log that never reaches a pack cannot grow without bound.
    static constexpr size_t MaxPendingRecords = eventlog::kMaxRecords;

    EventLogManager();
    ~EventLogManager();
    EventLogManager(const EventLogManager&) = delete;
    EventLogManager& operator=(const EventLogManager&) = delete;

    // id 4 is the system log, which also queues the boot banner; an empty
    // flashFile means no flash copy. Success.
    StatusCode Initialize(unsigned long id, char const* signature, char const* flashFile);

    // Stamps a record with the real-time clock and the text (cut to 119
    // characters) and queues it. Any task, any time; never waits for a disk.
    StatusCode PostEvent(const char* text);

    // The eELMPost handler: writes the pending records of the log at datum.
    static void doEvent(EVENT_TYPE type, void* object, unsigned long datum, void* context);
    // Writes the pending records to the pack, first posted first.
    void ProcessEvents();

    // Makes the section ready (creating it unless readOnly), writes what is
    // pending (unless readOnly) and fills the memory ring from the pack.
    StatusCode LoadDiskPack(bool readOnly);
    StatusCode UnloadDiskPack();
    // Empties the pack log (not the memory ring or the flash copy); Success
    // at once while no pack is loaded.
    StatusCode ClearLog();

    void DumpLog(std::ostream& out, bool fromPack);
    void DumpCachedLog(std::ostream& out);
    void DumpFlashLog(std::ostream& out);
    // Prints the system log kept on the disks of a pack that is not loaded.
    void DisplayEventLogReadOnly();

    static void EventLogManagerDiags(std::ostream& out);

    // The records waiting to be written, first posted first.
    std::vector<Record> PendingRecords() const;
    // Pending records dropped to keep the list within MaxPendingRecords.
    uint64_t DroppedPendingRecords() const { return m_droppedPending.load(std::memory_order_relaxed); }
    // The memory ring from its oldest slot on, empty slots left out.
    std::vector<Record> CachedRecords() const;

    bool IsDiskPackLoaded() const { return diskPackLoaded.load(std::memory_order_acquire); }
    uint32_t zone() const { return m_zone; }
    uint32_t startOffset() const { return m_startOffset; }

    // Sees every record as it is posted (tests only: what this run posted,
    // whether it still waits or was written). Null to stop.
    using PostObserver = void (*)(const EventLogManager& log, const Record& record);
    static void SetPostObserver(PostObserver observer);

    // Section operations, used by the load, the event thread and the dumps.
    Zone0InfoTable::Zone0Entry* GetELMZone0InfoTable(bool& created, bool noCreate);
    StatusCode ReadELMZoneInfoData(IOTracker& iot, bool readOnly);
    StatusCode WriteELMZoneHeaderData(IOTracker& iot);
    StatusCode WriteThroughCache(void* buffer, unsigned long length, unsigned long zone,
                                 unsigned long byteOffset, IOTracker& iot);
    StatusCode PostEventToLog(EVENT_LOG_RECORD& record, IOTracker& iot);

private:
    // The header buffer as a new, empty log has it.
    void buildNewHeader();
    // Every record of the ring from the oldest on; false when a cache lookup
    // failed (the walk ends there). Called with m_sectionMutex held.
    bool readRecords(const std::function<void(const Record&)>& visit);
    // Appends to the memory ring at its cursor.
    void appendToMemoryRing(const Record& record);
    void copyToFlash(const Record& record);
    // Reads the flash cursor, or creates the file when it cannot be opened.
    void openFlashCopy();
    // The record's local time and text and a line end.
    void dumpLine(std::ostream& out, const Record& record) const;

    unsigned long m_id = 0;
    char m_signature[8] = {};
    std::string m_flashFile;
    bool m_initialized = false;
    std::atomic<bool> diskPackLoaded{false};
    // Records may be written to the section: from the moment a load that is
    // not read-only has its header ready until the unload. A read-only look
    // at a pack writes nothing.
    std::atomic<bool> m_writable{false};
    uint32_t m_headerSize = eventlog::kHeaderSize;
    eventlog::SectionHeader* m_header = nullptr;  // while a pack is loaded
    uint32_t m_zone = 0;
    uint32_t m_startOffset = 0;
    ZoneMetaDataTracker* m_zmdt = nullptr;

    // "lEventLogLock": the pending list only, held for short steps. Never
    // held across pack I/O: a disk's request thread posts while it handles
    // an error, and a reader waiting for that request must not hold it.
    mutable LockObject lEventLogLock;
    std::deque<Record*> m_pending;
    std::atomic<uint64_t> m_droppedPending{0};

    // The header, its indices and the section's records: held by each record
    // write, ClearLog, the read-backs and the unload for their whole run, so
    // that a dump or a clear never meets a record half appended. Never taken
    // while lEventLogLock is held.
    std::mutex m_sectionMutex;

    // The memory ring and its cursor; held only to copy a record in or out.
    mutable std::mutex m_ringMutex;
    Record m_ring[eventlog::kMemoryRingSlots] = {};
    uint32_t m_ringCursor = 0;

    std::atomic<uint32_t> m_flashCursor{0};  // also read back by the flash dump
    bool m_flashOpenFailureReported = false;

    static std::atomic<bool> startedDispatcher;
};

#endif
