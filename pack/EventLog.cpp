// The event logs' section in zone 0 and the system log's flash copy: finding
// or making the section, checking its header at load, appending a record and
// reading the ring back. All pack I/O goes through the zone metadata cache.

#include "pack/EventLogManager.h"

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataWindow.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "sim/platform.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>

namespace {

using namespace eventlog;

// Appends event records to a ring in zone 0 and copies them to a memory ring and, if a flash file
// is named, to that file. Loading finds or makes the section, checks its header, rebuilds one it
// cannot use, and only then marks the log writable and processes events. The header in m_header
// holds the write and oldest indices that steer both appending and reading, while m_zone and
// m_startOffset place the section for all its I/O. Flash failures are traced and do not change the
// result of a post.
bool on(Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// Pads to eight digits, so 512 becomes 0x00000200. The local stream keeps the hex and fill
// settings out of the trace.
std::string hex8(unsigned long value)
{
    std::ostringstream os;
    os << "0x" << std::hex << std::setw(8) << std::setfill('0') << value;
    return os.str();
}

void errorTrace(const char* text)
{
    if (on(ELTraceErrorFlow))
        ELTraceErrorFlow << text;
}

// Callers pass their own __LINE__, because the macro used in here would give the same line for
// every failure.
void lookupFailed(int line)
{
    if (on(ELTraceErrorFlow))
        ELTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << line << " " << "Error during cache lookup" << std::endl;
}

// Copies length bytes between buf and a locked range's window, starting skip
// bytes into the window; toWindow picks the direction.
void copyAlongWindow(DataWindow& window, uint32_t skip, uint8_t* buf, uint32_t length, bool toWindow)
{
    uint32_t remaining = length;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    const DataWindow::iterator last = window.end();
    for (DataWindow::iterator it = window.begin(data, len); remaining > 0 && it != last; it.GetNext(data, len)) {
        // A chunk that lies wholly before the start only lowers skip by its size; the continue
        // still runs GetNext.
        if (skip >= len) {
            skip -= len;
            continue;
        }
        // Only the first chunk used has an offset. Copying 124 bytes with a skip of 496 over
        // 512-byte chunks takes 16 bytes from the first chunk and 108 from the second.
        data += skip;
        len -= skip;
        skip = 0;
        const uint32_t toCopy = std::min(len, remaining);
        if (on(ELTraceVRBLFlow))
            ELTraceVRBLFlow << "Copying data chunk from cache: remaining " << remaining << ", toCopy " << toCopy
                            << ", available blockLen " << len << std::endl;
        uint8_t* at = buf + (length - remaining);
        if (toWindow)
            std::memcpy(data, at, toCopy);
        else
            std::memcpy(at, data, toCopy);
        remaining -= toCopy;
    }
}

// The stored checksum was calculated with its own field as 0, so the field is zeroed for the
// calculation and then put back. The header is changed for that moment and must not be in use by
// another thread.
uint32_t headerCRC(SectionHeader& header)
{
    const uint32_t stored = header.crc;
    header.crc = 0;
    const uint32_t crc = GetCRC(&header, kHeaderSize);
    header.crc = stored;
    return crc;
}

// A path that cannot be mapped and a failed fopen both give false and a null file. On true the
// caller must close the file.
bool openHostFile(const std::string& firmwarePath, const char* mode, FILE*& file)
{
    char host[4096];
    file = ovuMapPath(firmwarePath.c_str(), host, sizeof host) ? std::fopen(host, mode) : nullptr;
    return file != nullptr;
}

} // namespace

// Returns the table entry in every case, so callers have to look at its length. The created flag
// becomes true only after a new section has been cleared and its header written; if either step
// fails it stays false.
Zone0InfoTable::Zone0Entry* EventLogManager::GetELMZone0InfoTable(bool& created, bool noCreate)
{
    created = false;
    Zone0InfoTable* table = Zone0InfoTable::GetInstance();
    Zone0InfoTable::Zone0Entry* entry = table->GetEntry(m_id);
    const bool inUse = entry->length != 0;
    // Version 1 sections are taken as they are; ReadELMZoneInfoData upgrades their header later.
    if (inUse && (entry->version == 1 || entry->version == 2)) {
        m_zone = entry->zone;
        m_startOffset = entry->startOffset;
        return entry;
    }
    if (noCreate)
        return entry;

    {
        IOTracker iot(IOTracker::RW);
        // A section of a version we do not know may be smaller than ours: it
        // is made again with space that holds a whole section, so that
        // clearing it cannot reach a neighbour.
        const auto* signature = reinterpret_cast<const unsigned char*>(m_signature);
        entry = inUse ? table->RecreateEntry(m_id, kEntryVersion, m_headerSize + 198656, signature, iot)
                      : table->CreateEntry(m_id, kEntryVersion, m_headerSize + 198656, signature, iot);
        iot.commit();
    }
    // Set before the clear and the header write, which both take the section's place from these
    // members.
    m_zone = entry->zone;
    m_startOffset = entry->startOffset;

    {
        IOTracker iot(IOTracker::READ_ONLY);
        const StatusCode rc =
            m_zmdt->ClearZoneSection(m_zone, m_startOffset / 512, (m_headerSize + 198656) / 512, iot);
        iot.commit();
        if (rc != StatusCode::Success) {
            errorTrace("1. Error: EventLogManager writing event log zone config meta data failed!\n");
            return entry;
        }
    }

    buildNewHeader();
    IOTracker iot(IOTracker::RW);
    const StatusCode rc = WriteELMZoneHeaderData(iot);
    if (rc != StatusCode::Success)
        errorTrace("2. Error: EventLogManager writing event log zone config meta data failed!\n");
    iot.commit();
    if (rc == StatusCode::Success)
        created = true;
    return entry;
}

// Changes memory only; the checksum stays 0 until WriteELMZoneHeaderData fills it in. Equal
// indices mean an empty ring, so records still lying in the slots are no longer reached.
void EventLogManager::buildNewHeader()
{
    std::memset(m_header, 0, kHeaderSize);
    std::memcpy(m_header->signature, m_signature, sizeof m_header->signature);
    m_header->version = static_cast<uint16_t>(kHeaderVersion);
    m_header->writeIndex = 0;
    m_header->oldestIndex = 0;
    m_header->ringOffset = kRingOffset;
    m_header->capacity = kCapacity;
    m_header->recordSize = kRecordSize;
}

// Recalculates the checksum before writing, so callers just change the header's fields and then
// call this.
StatusCode EventLogManager::WriteELMZoneHeaderData(IOTracker& iot)
{
    m_header->crc = 0;
    m_header->crc = GetCRC(m_header, m_headerSize);
    const StatusCode rc = WriteThroughCache(m_header, m_headerSize, m_zone, m_startOffset, iot);
    if (rc != StatusCode::Success)
        errorTrace("Error: EventLogManager writing ELM zone header meta data failed!\n");
    return rc;
}

StatusCode EventLogManager::WriteThroughCache(void* buffer, unsigned long length, unsigned long zone,
                                              unsigned long byteOffset, IOTracker& iot)
{
    if (on(ELTraceVRBLFlow))
        ELTraceVRBLFlow << "Writing data through cache from Zone " << zone << " offset " << hex8(byteOffset)
                        << " length " << length << std::endl;
    // With a length of 0 the last-byte calculation below would step back before the start.
    if (length == 0)
        return StatusCode::BadIOLength;
    // The range runs from the sector of the first byte to that of the last. For 124 bytes at
    // offset 1008 the last byte is 1131, so sectors 1 and 2 are locked although the length is less
    // than one sector.
    const uint64_t first = byteOffset / 512;
    const uint64_t count = (byteOffset + length - 1) / 512 - first + 1;
    CacheTrackerObject* cto = nullptr;
    const StatusCode lookup =
        m_zmdt->LockAndLookupRange(static_cast<uint32_t>(zone), first, static_cast<uint32_t>(count), cto, iot, 0);
    if (lookup != StatusCode::Success) {
        lookupFailed(__LINE__);
        return lookup;
    }
    copyAlongWindow(cto->mWindow, static_cast<uint32_t>(byteOffset % 512), static_cast<uint8_t*>(buffer),
                    static_cast<uint32_t>(length), true);
    // The result is kept so that the range is unlocked after a failed write too.
    const StatusCode rc = m_zmdt->WriteRange(*cto, iot);
    if (on(ELTraceVRBLFlow))
        ELTraceVRBLFlow << "Unlocking data chunk in cache" << std::endl;
    m_zmdt->UnlockRange(*cto);
    return rc;
}

// Without a header nothing is recorded, not even in memory or flash. Otherwise the first failure
// of the two section writes is returned, and the memory ring and flash copy get the record
// regardless. Committing iot is left to the caller.
StatusCode EventLogManager::PostEventToLog(EVENT_LOG_RECORD& record, IOTracker& iot)
{
    StatusCode result = StatusCode::Success;
    {
        // Held over both writes, so that two posts cannot take the same slot or mix their header
        // updates. It is released before the memory ring and the flash copy are touched.
        std::lock_guard<std::mutex> section(m_sectionMutex);
        if (!m_header)
            return StatusCode::DiskPackNotLoaded;
        const uint32_t writeIndex = m_header->writeIndex;
        result = WriteThroughCache(&record, kRecordSize, m_zone, m_startOffset + kRingOffset + writeIndex * kRecordSize,
                                   iot);
        const uint32_t next = writeIndex + 1 == kCapacity ? 0 : writeIndex + 1;
        m_header->writeIndex = next;
        // The write index catching up means the ring is full, so the oldest record is given up;
        // otherwise equal indices would read as an empty log. With the write index at 1599 and the
        // oldest at 0, they become 0 and 1.
        if (next == m_header->oldestIndex)
            m_header->oldestIndex = m_header->oldestIndex + 1 == kCapacity ? 0 : m_header->oldestIndex + 1;
        const StatusCode header = WriteELMZoneHeaderData(iot);
        if (result == StatusCode::Success)
            result = header;
    }
    appendToMemoryRing(record);
    copyToFlash(record);
    return result;
}

// Once all slots are used, each new record replaces the oldest. The ring has a mutex of its own,
// apart from the one for the section.
void EventLogManager::appendToMemoryRing(const Record& record)
{
    std::lock_guard<std::mutex> hold(m_ringMutex);
    m_ring[m_ringCursor] = record;
    m_ringCursor = m_ringCursor + 1 == kMemoryRingSlots ? 0 : m_ringCursor + 1;
}

void EventLogManager::copyToFlash(const Record& record)
{
    if (m_flashFile.empty())
        return;
    FILE* file = nullptr;
    // This mode keeps the file's content and needs the file to exist; openFlashCopy is what
    // creates it.
    if (!openHostFile(m_flashFile, "r+b", file)) {
        // Reported once, so that a missing file does not add a trace line for each event.
        if (!m_flashOpenFailureReported) {
            m_flashOpenFailureReported = true;
            coutTrace << "Unable to open the eventLog file in flash for write: " << m_flashFile << std::endl;
        }
        return;
    }
    const uint32_t slot = m_flashCursor % kFlashSlots;
    // The slots follow the 4-byte cursor: slot 199 starts at 4 + 199 * 124 = 24680 and ends at
    // 24804, the size of the file.
    if (std::fseek(file, static_cast<long>(kFlashCursorSize + slot * kRecordSize), SEEK_SET) != 0) {
        coutTrace << "Unable to seek to record " << slot << " in the eventLog file in flash: " << m_flashFile
                  << std::endl;
    } else if (std::fwrite(&record, 1, kRecordSize, file) != kRecordSize) {
        coutTrace << "Unable to write record " << slot << " in the eventLog file in flash: " << m_flashFile
                  << std::endl;
    } else {
        // The cursor moves on only after a full record was written, so after a failure the next
        // record tries the same slot. It wraps from 199 to 0 and is stored little-endian.
        m_flashCursor = slot + 1 == kFlashSlots ? 0 : slot + 1;
        const LE32 cursor(m_flashCursor.load());
        if (std::fseek(file, 0, SEEK_SET) != 0)
            coutTrace << "Unable to seek to cursor location in the eventLog file in flash: " << m_flashFile
                      << std::endl;
        else if (std::fwrite(&cursor, 1, sizeof cursor, file) != sizeof cursor)
            coutTrace << "Unable to write new cursor in the eventLog file in flash: " << m_flashFile << std::endl;
    }
    std::fclose(file);
}

// Takes the cursor over from an existing file. If the file cannot be opened for reading, a new one
// is written with the current cursor and all its slots, so that copyToFlash can later overwrite
// any slot in place.
void EventLogManager::openFlashCopy()
{
    FILE* file = nullptr;
    if (openHostFile(m_flashFile, "rb", file)) {
        LE32 cursor(0);
        if (std::fread(&cursor, 1, sizeof cursor, file) != sizeof cursor) {
            coutTrace << "Unable to read cursor value from the eventLog file in flash: " << m_flashFile << std::endl;
            m_flashCursor = 0;
        } else {
            // A cursor beyond the slots (a damaged file) starts again at slot 0.
            m_flashCursor = cursor < kFlashSlots ? cursor.get() : 0;
        }
        std::fclose(file);
        return;
    }
    coutTrace << "Unable to open the eventLog file in flash - creating: " << m_flashFile << std::endl;
    if (!openHostFile(m_flashFile, "wb", file))
        return;
    const LE32 cursor(m_flashCursor.load());
    if (std::fwrite(&cursor, 1, sizeof cursor, file) != sizeof cursor) {
        coutTrace << "Unable to init the eventLog file in flash: " << m_flashFile << std::endl;
    } else {
        // An all-zero record has a text that starts with NUL, which marks its slot as empty.
        const Record empty{};
        for (uint32_t i = 0; i < kFlashSlots; ++i)
            if (std::fwrite(&empty, 1, kRecordSize, file) != kRecordSize)
                coutTrace << "Unable to init the eventLog file in flash: " << m_flashFile << std::endl;
    }
    std::fclose(file);
}

// With readOnly set nothing is created, upgraded or repaired: a missing section gives
// ReadOnlyMode, and an unusable header gives the reason found. Otherwise an unusable header is
// replaced and loading goes on, while a failed read returns at once and leaves the log not marked
// writable.
StatusCode EventLogManager::ReadELMZoneInfoData(IOTracker& iot, bool readOnly)
{
    bool created = false;
    Zone0InfoTable::Zone0Entry* entry = GetELMZone0InfoTable(created, readOnly);
    if (entry->length == 0 && readOnly)
        return StatusCode::ReadOnlyMode;
    if (entry->length == 0)
        return StatusCode::CorruptedZone0Entry;  // the table could not give us a section

    const StatusCode read = m_zmdt->ReadThroughCache(m_header, 1, m_zone, m_startOffset, iot);
    if (read != StatusCode::Success) {
        errorTrace("Error: EventLogManager reading event log zone config meta data failed!\n");
        return read;
    }

    StatusCode reason = StatusCode::Success;
    if (std::memcmp(m_header->signature, m_signature, sizeof m_signature) != 0) {
        errorTrace("Corrupted event log zone 0 table\n");
        reason = StatusCode::CorruptedZone0Entry;
    }
    // Version 1 headers carry no checksum, so none is compared. The rewrite gives the header one,
    // and the table entry's version is raised under the same IOTracker.
    if (m_header->version == 1) {
        if (!readOnly) {
            std::ostringstream msg;
            msg << "ELM: update version number from " << 1 << " to " << 2;
            PostEvent(msg.str().c_str());
            IOTracker rw(IOTracker::RW);
            m_header->version = static_cast<uint16_t>(kHeaderVersion);
            WriteELMZoneHeaderData(rw);
            Zone0InfoTable::GetInstance()->UpdateVersionNumber(m_id, kEntryVersion, rw);
            rw.commit();
        }
    } else {
        const uint32_t computed = headerCRC(*m_header);
        const uint32_t stored = m_header->crc;
        if (computed != stored) {
            if (on(ELTraceErrorFlow))
                tracef(ELTraceErrorFlow, "ELM: Bad checksum, actual 0x%08lx stored 0x%08lx\n",
                       static_cast<unsigned long>(computed), static_cast<unsigned long>(stored));
            reason = StatusCode::BadMetadataCRC;
        }
    }
    // Only a header of our own geometry with indices inside the ring is used:
    // anything else would send record writes outside the section.
    if (reason == StatusCode::Success &&
        (m_header->writeIndex >= kCapacity || m_header->oldestIndex >= kCapacity ||
         m_header->ringOffset != kRingOffset || m_header->capacity != kCapacity ||
         m_header->recordSize != kRecordSize))
        reason = StatusCode::CorruptedZone0Entry;

    if (reason != StatusCode::Success) {
        if (readOnly)
            return reason;
        created = true;
        IOTracker rw(IOTracker::RW);
        // Both indices go back to 0, which gives up the records the ring held.
        buildNewHeader();
        WriteELMZoneHeaderData(rw);
        Zone0InfoTable::GetInstance()->UpdateVersionNumber(m_id, kEntryVersion, rw);
        rw.commit();
        std::ostringstream msg;
        msg << "ELM: Corrupted ELM Header - recreated (error : " << reason << ")";
        PostEvent(msg.str().c_str());
    }

    // Reached for a new section and for a rebuilt header, so a rebuild posts two events. The size
    // shown is 1600 * 124 = 198400 bytes, printed as 0x00030700.
    if (created) {
        std::ostringstream msg;
        msg << "ELM: created metadata in zone " << m_zone << " offset " << hex8(m_startOffset) << " "
            << m_header->capacity.get() << " records @ " << m_header->recordSize.get() << " bytes = "
            << hex8(static_cast<unsigned long>(m_header->capacity) * m_header->recordSize) << " version "
            << m_header->version.get();
        PostEvent(msg.str().c_str());
    }

    // Only a header made ready may be written to: a stale eELMPost event of
    // an earlier load runs ProcessEvents on the event thread at any time.
    if (!readOnly) {
        // The release store makes the header prepared above visible to a thread that reads the
        // flag as true with acquire ordering. It comes before ProcessEvents, so that the flag is
        // already set when that runs.
        m_writable.store(true, std::memory_order_release);
        ProcessEvents();
    }
    return StatusCode::Success;
}

// Visits the records from oldest to newest. A missing header counts as an empty log and gives
// true. A failed lookup stops the walk with false, after earlier records may already have been
// visited.
bool EventLogManager::readRecords(const std::function<void(const Record&)>& visit)
{
    if (!m_header)
        return true;
    // The slot at the write index is left out, and equal indices visit nothing. With the oldest at
    // 1598 and the write index at 1, slots 1598, 1599 and 0 are read.
    for (uint32_t i = m_header->oldestIndex; i != m_header->writeIndex; i = i + 1 == kCapacity ? 0 : i + 1) {
        const uint32_t p = m_startOffset + kRingOffset + i * kRecordSize;
        IOTracker iot(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        const StatusCode rc = m_zmdt->LockAndLookupRange(m_zone, p / 512, 2, cto, iot, 0);
        if (rc != StatusCode::Success) {
            lookupFailed(__LINE__);
            return false;
        }
        Record record{};
        copyAlongWindow(cto->mWindow, p % 512, reinterpret_cast<uint8_t*>(&record), kRecordSize, false);
        m_zmdt->UnlockRange(*cto);
        // The visitor gets a copy after the range is unlocked, so it does not run while this range
        // is held.
        visit(record);
    }
    return true;
}
