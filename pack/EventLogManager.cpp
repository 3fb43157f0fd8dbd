/*
 * Keeps time-stamped texts in memory and writes them to the pack later, so that posting does no
 * pack I/O. PostEvent appends to m_pending and, while a pack is loaded, raises eELMPost, whose
 * handler doEvent has ProcessEvents drain the list into the section. LoadDiskPack readies the
 * section, refills the memory ring and raises the event for records already waiting;
 * UnloadDiskPack drops header and ring but leaves the pending list alone. lEventLogLock guards
 * that list, m_sectionMutex the header and section, m_ringMutex the ring. The console commands
 * reach both logs through SystemState and accept a null pointer there.
 */
#include "pack/EventLogManager.h"

#include "host/HRManager.h"
#include "include/AssertReport.h"
#include "mgmt/HAManager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

Trace ELTraceVRBHFlow("eventlog", "vrbh", "flow", false);
Trace ELTraceVRBMFlow("eventlog", "vrbm", "flow", false);
Trace ELTraceVRBLFlow("eventlog", "vrbl", "flow", false);
Trace ELTraceErrorFlow("eventlog", "error", "flow", true);

// Shared by both logs. The first Initialize swaps in true and adds the eELMPost handler; because
// the exchange is atomic, two logs initialised at once still register it a single time.
std::atomic<bool> EventLogManager::startedDispatcher{false};

namespace {

using namespace eventlog;

constexpr unsigned long kSystemLogId = 4;

// One observer for all logs. PostEvent loads it once into a local, so a change to null between the
// test and the call cannot make it call a null pointer.
std::atomic<EventLogManager::PostObserver> postObserver{nullptr};

// "%a %b %d %H:%M:%S %Y" in local time, then `tail`.
std::string localTime(time_t seconds, const char* tail)
{
    // localtime_r fills this local struct, so tasks that format times at the same moment do not
    // share localtime's static buffer.
    tm local{};
    localtime_r(&seconds, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
    return std::string(text) + tail;
}

time_t realTimeNow()
{
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    return now.tv_sec;
}

std::string textOf(const EVENT_LOG_RECORD& record)
{
    // The text may fill its field without a terminator, so the length is bounded by the field and
    // not by a search for a zero byte.
    return std::string(record.text, strnlen(record.text, sizeof record.text));
}

// The platform the eighth character of a serial number stands for; null for
// a character that names none.
const char* platformOfSerial(const char* serial)
{
    if (std::strlen(serial) < 8)
        return nullptr;
    // The caller's placeholder "[ NO SERIAL ]" has 'R' as its eighth character, so it gives null
    // here and Initialize then posts the mismatch message.
    switch (serial[7]) {
    case '0': return "Kestrun";
    case '2': return "Pelinor";
    case '4':
    case '8': return "Cindral";
    case '5':
    case 'A': return "Vorlix";
    case '7': return "Ombrelan";
    default: return nullptr;
    }
}

EventLogManager* systemLog() { return SystemState::GetInstance()->pEventLog; }
EventLogManager* diskLog() { return SystemState::GetInstance()->pDiskLog; }

std::string joinWords(int argc, char** argv)
{
    // Starts at 1 to leave out the command name: "eventpost disk 3 replaced" gives "disk 3
    // replaced". With no words after the command the result is an empty string, not null.
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            text += ' ';
        text += argv[i];
    }
    return text;
}

int showLog(EventLogManager* log, int argc, char** argv, std::ostream& out, const char* usage)
{
    // Arguments are checked before the log pointer, so a wrong word prints the usage and gives -1
    // even when the log does not exist.
    if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "cache") != 0 && std::strcmp(argv[1], "flash") != 0)) {
        out << usage << std::endl;
        return -1;
    }
    if (!log)
        return 0;
    if (argc == 1)
        log->DumpLog(out, false);
    else if (std::strcmp(argv[1], "cache") == 0)
        log->DumpCachedLog(out);
    else
        log->DumpFlashLog(out);
    return 0;
}

int eventlogCommand(int argc, char** argv, std::ostream& out)
{
    return showLog(systemLog(), argc, argv, out, "eventlog [cache|flash]");
}

int disklogCommand(int argc, char** argv, std::ostream& out)
{
    return showLog(diskLog(), argc, argv, out, "disklog [cache|flash]");
}

int cachedlogCommand(int, char**, std::ostream& out)
{
    if (EventLogManager* log = systemLog())
        log->DumpCachedLog(out);
    return 0;
}

int postTo(EventLogManager* log, int argc, char** argv)
{
    // With no words given this posts an empty text. Such a record is queued like others, but a
    // ring or flash dump leaves it out because its first character is zero.
    if (log)
        log->PostEvent(joinWords(argc, argv).c_str());
    return 0;
}

int eventpostCommand(int argc, char** argv, std::ostream&) { return postTo(systemLog(), argc, argv); }
int disklogpostCommand(int argc, char** argv, std::ostream&) { return postTo(diskLog(), argc, argv); }

int eventclearCommand(int, char**, std::ostream&)
{
    if (EventLogManager* log = systemLog())
        log->ClearLog();
    return 0;
}

int disklogclearCommand(int, char**, std::ostream&)
{
    if (EventLogManager* log = diskLog())
        log->ClearLog();
    return 0;
}

// Registered during static initialisation. The handlers look the log up in SystemState when they
// run, so these objects do not need the logs to exist yet.
ConsoleCommand eventlogConsoleCommand("eventlog", "Display event log", eventlogCommand);
ConsoleCommand disklogConsoleCommand("disklog", "Display disk event log", disklogCommand);
ConsoleCommand cachedlogConsoleCommand("cachedlog", "Display cached event log", cachedlogCommand);
ConsoleCommand eventpostConsoleCommand("eventpost", "Post a message to the event log", eventpostCommand);
ConsoleCommand disklogpostConsoleCommand("disklogpost", "Post a message to the disk event log", disklogpostCommand);
ConsoleCommand eventclearConsoleCommand("eventclear", "Clear the event log", eventclearCommand);
ConsoleCommand disklogclearConsoleCommand("disklogclear", "Clear the disk event log", disklogclearCommand);

DiagnosticHandler EventLogManagerDiagnosticsHandler(EventLogManager::EventLogManagerDiags, "EventLogmanager", 110);

} // namespace

EventLogManager::EventLogManager() : lEventLogLock("lEventLogLock", 0) {}

// Frees the records still waiting; they are lost, not written. The list is walked without
// lEventLogLock, so no task may post to this log any more.
EventLogManager::~EventLogManager()
{
    for (Record* r : m_pending)
        delete r;
    if (m_header)
        ovuFree(m_header);
}

void EventLogManager::SetPostObserver(PostObserver observer) { postObserver.store(observer); }

// Sets the log's identity and empties the ring. For the system log it also queues the boot banner,
// which waits in m_pending until LoadDiskPack has made the section ready.
StatusCode EventLogManager::Initialize(unsigned long id, char const* signature, char const* flashFile)
{
    m_id = id;
    std::memset(m_signature, 0, sizeof m_signature);
    // At most eight bytes are copied and no terminator is added: an eight-character signature such
    // as "DiskLog " fills the field, a shorter one leaves the zeros set above.
    if (signature)
        std::memcpy(m_signature, signature, strnlen(signature, sizeof m_signature));
    m_flashFile = flashFile ? flashFile : "";

    // One handler serves both logs: the datum names the log.
    if (!startedDispatcher.exchange(true))
        EventManager::GetInstance()->AddHandlerStart(eELMPost, this, doEvent);

    m_ringCursor = 0;
    m_flashCursor = 0;

    if (id == kSystemLogId) {
        // A failed lookup of the serial number, battery state or platform name puts a placeholder
        // in the banner and does not fail the initialisation.
        char serial[256] = {};
        if (HRManager::GetInstance()->getSerialNumber(serial, sizeof serial) != StatusCode::Success)
            std::snprintf(serial, sizeof serial, "%s", "[ NO SERIAL ]");
        bool battery = false;
        const char* batteryState = HRManager::GetInstance()->getBattBootState(battery) != StatusCode::Success
                                       ? "STATE UNKNOWN"
                                       : (battery ? "ON" : "OFF");
        const char* platform = nullptr;
        HAManager::GetInstance()->GetPlatformName(&platform);
        if (!platform)
            platform = "UNKNOWN";
        PostEvent("\nSYSTEM BOOTING:");
        std::ostringstream banner;
        banner << "ELM: Boot " << platform << " " << serial << ", bat " << batteryState
               << ", ver: " << SystemState::GetInstance()->versionString;
        PostEvent(banner.str().c_str());
        const char* expected = platformOfSerial(serial);
        // Also posted when the serial number names no platform, since there is then nothing to
        // compare with.
        if (!expected || std::strcmp(expected, platform) != 0)
            PostEvent("ELM: PLATFORM AND SERIAL NUMBER MISMATCH");
    }

    {
        // Clearing the ring here does not touch the banner just posted: PostEvent puts records in
        // m_pending, not in the ring.
        std::lock_guard<std::mutex> hold(m_ringMutex);
        std::memset(m_ring, 0, sizeof m_ring);
        m_ringCursor = 0;
    }
    m_initialized = true;
    m_flashOpenFailureReported = false;
    return StatusCode::Success;
}

// Builds the record completely before taking the lock, so lEventLogLock covers just the list
// change. A null text gives a record with a time and no text.
StatusCode EventLogManager::PostEvent(const char* text)
{
    Record* record = new Record{};
    record->time = static_cast<uint32_t>(realTimeNow());
    // The record was value-initialised, so the bytes after the copied text stay zero. A text
    // longer than MaxTextLength is cut without a message.
    if (text)
        std::memcpy(record->text, text, strnlen(text, MaxTextLength));

    coutTrace << "ELM: " << localTime(static_cast<time_t>(record->time.get()), ": ") << textOf(*record)
              << std::endl;
    // Called before the record is queued and without lEventLogLock, so an observer can read
    // PendingRecords without blocking itself, but will not find this record there yet.
    if (PostObserver observer = postObserver.load())
        observer(*this, *record);

    {
        LockObject::ExclusiveLockInstance hold(&lEventLogLock);
        // At the limit the oldest record gives way to the new one, and the counter keeps the loss
        // visible through DroppedPendingRecords.
        if (m_pending.size() >= MaxPendingRecords) {
            delete m_pending.front();
            m_pending.pop_front();
            m_droppedPending.fetch_add(1, std::memory_order_relaxed);
        }
        m_pending.push_back(record);
    }
    // Tested after the record is queued, while LoadDiskPack sets the flag before it looks at the
    // list. Whichever comes second sees the other's change, so a text posted during a load still
    // gets its event.
    if (diskPackLoaded.load(std::memory_order_acquire))
        EventManager::GetInstance()->NewEvent(eELMPost, true, static_cast<void*>(this));
    return StatusCode::Success;
}

void EventLogManager::doEvent(EVENT_TYPE, void*, unsigned long datum, void*)
{
    if (EventLogManager* log = reinterpret_cast<EventLogManager*>(datum))
        log->ProcessEvents();
}

// Takes one record at a time and releases lEventLogLock around the write, so other tasks can post
// while the pack is being written.
void EventLogManager::ProcessEvents()
{
    // Without a section to write to, the records keep waiting.
    if (!m_writable.load(std::memory_order_acquire))
        return;
    lEventLogLock.LockExclusive();
    // An unload meanwhile leaves the rest waiting for the next pack.
    while (!m_pending.empty() && m_writable.load(std::memory_order_acquire)) {
        // The record leaves the list before it is written. Until the write returns it belongs to
        // this call alone, and PendingRecords does not show it.
        Record* record = m_pending.front();
        m_pending.pop_front();
        lEventLogLock.LockRelease();
        StatusCode posted;
        {
            IOTracker iot(IOTracker::RW);
            posted = PostEventToLog(*record, iot);
            iot.commit();
        }
        lEventLogLock.LockExclusive();
        if (posted == StatusCode::DiskPackNotLoaded) {
            // The section went with an unload between taking the record and
            // writing it: it waits, first in line, for the next pack.
            m_pending.push_front(record);
            break;
        }
        // Any result other than DiskPackNotLoaded ends the record's life, so a write that failed
        // for another reason is not tried again.
        delete record;
    }
    lEventLogLock.LockRelease();
}

// The order matters: header buffer, zone-0 lookup, loaded flag, ring, then an event for waiting
// texts. A failure before the flag leaves the log unloaded with its records still queued.
StatusCode EventLogManager::LoadDiskPack(bool readOnly)
{
    InitCRC();
    if (!m_flashFile.empty())
        openFlashCopy();

    m_zmdt = SystemState::GetInstance()->pZoneMetaDataTracker;
    if (diskPackLoaded.load())
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "diskPackLoaded");
    if (!m_zmdt)
        return StatusCode::DiskPackNotLoaded;

    m_headerSize = kHeaderSize;
    {
        std::lock_guard<std::mutex> section(m_sectionMutex);
        // The buffer is allocated once and reused if it still exists; it is cleared in both cases
        // so that no field of an earlier pack survives.
        if (!m_header)
            m_header = static_cast<SectionHeader*>(ovuMemalign(32, kHeaderSize));
        if (!m_header)
            return StatusCode::OutOfSpace;
        std::memset(m_header, 0, kHeaderSize);
    }

    StatusCode rc;
    {
        IOTracker iot(IOTracker::READ_ONLY);
        rc = ReadELMZoneInfoData(iot, readOnly);
    }
    // Writing is switched off before the header is freed, and the pointer is nulled under the
    // section lock, so ClearLog finds null and not a freed buffer.
    if (rc != StatusCode::Success) {
        m_writable.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> section(m_sectionMutex);
        ovuFree(m_header);
        m_header = nullptr;
        return rc;
    }

    // A read-only load only reads the records back: posts keep waiting for
    // the pack that is really loaded.
    if (!readOnly)
        diskPackLoaded.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> section(m_sectionMutex);
        readRecords([this](const Record& record) { appendToMemoryRing(record); });
    }
    // Texts posted while the section was being made ready raised no event:
    // see that they are written now, not only at the next post.
    bool waiting = false;
    {
        LockObject::ExclusiveLockInstance hold(&lEventLogLock);
        waiting = !m_pending.empty();
    }
    if (!readOnly && waiting)
        EventManager::GetInstance()->NewEvent(eELMPost, true, static_cast<void*>(this));
    return StatusCode::Success;
}

// Writing is refused first, then taking the section lock waits for a record write in progress to
// finish before the header goes. Pending records stay for the next pack.
StatusCode EventLogManager::UnloadDiskPack()
{
    m_writable.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> section(m_sectionMutex);
        if (m_header)
            ovuFree(m_header);
        m_header = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(m_ringMutex);
        std::memset(m_ring, 0, sizeof m_ring);
        m_ringCursor = 0;
    }
    diskPackLoaded.store(false, std::memory_order_release);
    return StatusCode::Success;
}

// Setting both indices to zero and writing the header is what empties the log; the record slots
// themselves are not overwritten. The header is tested again under the lock because an unload may
// have run since the flag was read.
StatusCode EventLogManager::ClearLog()
{
    if (!diskPackLoaded.load(std::memory_order_acquire))
        return StatusCode::Success;
    std::lock_guard<std::mutex> section(m_sectionMutex);
    if (!m_header)
        return StatusCode::Success;
    IOTracker iot(IOTracker::RW);
    m_header->writeIndex = 0;
    m_header->oldestIndex = 0;
    const StatusCode rc = WriteELMZoneHeaderData(iot);
    iot.commit();
    return rc;
}

void EventLogManager::dumpLine(std::ostream& out, const Record& record) const
{
    out << localTime(static_cast<time_t>(record.time.get()), ": ") << textOf(record) << std::endl;
}

// With no pack loaded it lists the pending texts. With a pack, or when fromPack says a read-only
// load was made, it reads the section instead, because that load leaves diskPackLoaded false.
void EventLogManager::DumpLog(std::ostream& out, bool fromPack)
{
    const std::string rule(37, '=');
    out << "zenta Event Log Generated on " << localTime(realTimeNow(), "") << std::endl << rule << std::endl;
    if (!diskPackLoaded.load(std::memory_order_acquire) && !fromPack) {
        const std::vector<Record> pending = PendingRecords();
        if (!pending.empty()) {
            out << "DISK PACK NOT LOADED" << std::endl;
            for (const Record& r : pending)
                dumpLine(out, r);
        }
    } else {
        std::lock_guard<std::mutex> section(m_sectionMutex);
        bool first = true;
        uint32_t previous = 0;
        // Records come in ring order, not sorted by time. If one stamped 500 follows one stamped
        // 900, the clock was set back between them and the marker line is printed first.
        const bool complete = readRecords([&](const Record& record) {
            if (!first && record.time < previous)
                out << std::string(26, ' ') << "**** TIMESTAMP RESET BEFORE PREVIOUS TIMESTAMP ****" << std::endl;
            dumpLine(out, record);
            first = false;
            previous = record.time;
        });
        // A walk cut short by a failed cache lookup leaves out the closing rule, which tells the
        // reader that the listing is incomplete.
        if (!complete)
            return;
    }
    out << rule << std::endl << "zenta Event Log Generated on " << localTime(realTimeNow(), "") << std::endl;
}

void EventLogManager::DumpCachedLog(std::ostream& out)
{
    if (!m_initialized)
        return;
    out << "Cached EventLog:" << std::endl;
    for (const Record& r : CachedRecords())
        dumpLine(out, r);
}

std::vector<EventLogManager::Record> EventLogManager::CachedRecords() const
{
    std::vector<Record> records;
    std::lock_guard<std::mutex> hold(m_ringMutex);
    for (uint32_t n = 0; n < kMemoryRingSlots; ++n) {
        // The cursor names the next slot to overwrite, which is the oldest. With the cursor at 3
        // the walk goes 3, 4 and so on, wraps to 0 and ends at 2.
        const Record& r = m_ring[(m_ringCursor + n) % kMemoryRingSlots];
        if (r.text[0] != '\0')
            records.push_back(r);
    }
    return records;
}

// Reads the flash file directly, without a pack: a little-endian cursor first, then kFlashSlots
// records of fixed size.
void EventLogManager::DumpFlashLog(std::ostream& out)
{
    if (!m_initialized)
        return;
    if (m_flashFile.empty()) {
        out << "No flash copy of this event log" << std::endl;
        return;
    }
    out << std::endl << "Flash EventLog: (N.B. This may not all relate to the current DiskPack)" << std::endl;
    char host[4096];
    FILE* file = ovuMapPath(m_flashFile.c_str(), host, sizeof host) ? std::fopen(host, "rb") : nullptr;
    if (!file) {
        out << "Unable to open the eventLog file in flash - aborting dump: " << m_flashFile << std::endl;
        return;
    }
    LE32 cursor(0);
    if (std::fread(&cursor, 1, sizeof cursor, file) != sizeof cursor) {
        coutTrace << "Unable to read writecursor from the eventLog file in flash: " << m_flashFile << std::endl;
        std::fclose(file);
        return;
    }
    // A cursor outside the slots falls back to 0, so the dump still shows the records, though
    // perhaps not starting at the oldest. The value is also kept in m_flashCursor.
    const uint32_t first = cursor < kFlashSlots ? cursor.get() : 0;
    m_flashCursor = first;
    for (uint32_t n = 0; n < kFlashSlots; ++n) {
        const uint32_t slot = (first + n) % kFlashSlots;
        Record r{};
        // The record for slot 2 starts at kFlashCursorSize + 2 * kRecordSize. A failed seek or a
        // short read ends the walk, but the records already printed stand.
        if (std::fseek(file, static_cast<long>(kFlashCursorSize + slot * kRecordSize), SEEK_SET) != 0) {
            out << "Unable to seek to record " << slot << " in the eventLog file in flash: " << m_flashFile
                << std::endl;
            break;
        }
        if (std::fread(&r, 1, kRecordSize, file) != kRecordSize) {
            out << "Unable to read record " << slot << " from the eventLog file in flash: " << m_flashFile
                << std::endl;
            break;
        }
        if (r.text[0] != '\0')
            dumpLine(out, r);
    }
    std::fclose(file);
}

// Loads the zone-0 table, then this log, both read-only, and undoes them in reverse order. The
// table is unloaded even when the log could not be loaded.
void EventLogManager::DisplayEventLogReadOnly()
{
    Zone0InfoTable* table = Zone0InfoTable::GetInstance();
    if (table->LoadDiskPack(true) != StatusCode::Success) {
        coutTrace << "Can't load Z0IT, so can't display event log" << std::endl;
        return;
    }
    if (LoadDiskPack(true) != StatusCode::Success) {
        coutTrace << "Can't load ELM metadata, so can't display event log" << std::endl;
    } else {
        DumpLog(std::cout, true);
        UnloadDiskPack();
    }
    table->UnloadDiskPack();
}

// Returns copies, because the event thread may delete the originals as soon as the lock is
// released.
std::vector<EventLogManager::Record> EventLogManager::PendingRecords() const
{
    std::vector<Record> records;
    LockObject::ExclusiveLockInstance hold(&lEventLogLock);
    records.reserve(m_pending.size());
    for (const Record* r : m_pending)
        records.push_back(*r);
    return records;
}

// The system log is shown from memory and flash, the disk log from memory alone. The section
// headings appear even when a log does not exist.
void EventLogManager::EventLogManagerDiags(std::ostream& out)
{
    SystemState* sm = SystemState::GetInstance();
    out << "System EventLog:" << std::endl;
    if (sm->pEventLog) {
        sm->pEventLog->DumpCachedLog(out);
        sm->pEventLog->DumpFlashLog(out);
    }
    out << std::endl << std::endl << "Disk EventLog:" << std::endl;
    if (sm->pDiskLog)
        sm->pDiskLog->DumpCachedLog(out);
}
