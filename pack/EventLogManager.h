#ifndef OVU_PACK_EVENTLOGMANAGER_H
#define OVU_PACK_EVENTLOGMANAGER_H

#include "include/StatusCode.h"

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// A human-readable event log. Until the pack side of the log is built, posted
// records only wait in memory, as they do on a real log before a pack is loaded.
class EventLogManager
{
public:
    // Longest text a record keeps.
    static constexpr size_t MaxTextLength = 119;
    // Most records kept waiting; the oldest give way, so a log that never
    // reaches a pack cannot grow without bound.
    static constexpr size_t MaxPendingRecords = 200;

    EventLogManager() = default;
    EventLogManager(const EventLogManager&) = delete;
    EventLogManager& operator=(const EventLogManager&) = delete;

    // Stamps a record with the real-time clock and the text (cut to 119
    // characters) and keeps it. Any task, any time; never waits for a disk.
    StatusCode PostEvent(const char* text);

    struct Record
    {
        time_t time;
        char text[MaxTextLength + 1];
    };

    // Prints the log kept on the disks of a pack that is not loaded. Without the
    // zone-0 info table there is no log on the disks to read yet.
    void DisplayEventLogReadOnly() const;

    // The records waiting to be written, first posted first.
    std::vector<Record> PendingRecords() const;

private:
    mutable std::mutex m_lock;  // guards m_pending
    std::vector<Record> m_pending;
};

#endif
