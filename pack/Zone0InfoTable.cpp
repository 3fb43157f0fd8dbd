/*
 * Keeps the directory of zone 0 as one image in memory, m_table; creating, erasing and
 * re-versioning an entry write it back whole with a fresh CRC. A load takes the block from the
 * zone metadata cache, sets the bytes as read aside in m_asRead and upgrades the image, so
 * Validate, which judges m_asRead, has to follow LoadZ0IT. Free space is stored nowhere: it is
 * worked out from the entries by sorting their extents and walking the gaps. lZone0Lock guards the
 * image, and the private helpers expect it held.
 */
#include "pack/Zone0InfoTable.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

#include "buffers/DataStore.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "pack/EventLogManager.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/DebugStream.h"
#include "util/DiagnosticHandler.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "zone/RecoveryBlock.h"
#include "zone/ZoneManager.h"

namespace {

constexpr char kSignature[8] = {'I', 'n', 'f', 'o', 'T', 'a', 'b', 'l'};
constexpr uint32_t kZone = 0;

DiagnosticHandler Z0ITDiagnosticHandler(Zone0InfoTable::Z0ITDiags, "Z0IT", 50);

void post(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

void debugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLine(const char* format, ...)
{
    FILE* out = dbgStream ? dbgStream : stdout;
    std::fprintf(out, "%s: ", "..Zone0InfoTable");
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
}

// The signature as text, NUL bytes left out.
std::string signatureText(const uint8_t (&s)[8])
{
    std::string text;
    for (uint8_t c : s)
        if (c != 0)
            text += static_cast<char>(c);
    return text;
}

// The CRC of the first span bytes of the table with its CRC field taken as 0;
// the span never reaches past the table, whatever its size field says.
uint32_t tableCRC(const Zone0InfoTable::Table& t)
{
    // Works on a copy, so the stored CRC stays readable. A size of 300 sums the first 300 bytes, a
    // size of 9000 only 504.
    Zone0InfoTable::Table copy = t;
    copy.CRC = 0;
    const uint32_t span = std::min<uint32_t>(t.size, Zone0InfoTable::kTableSize);
    return GetCRC(&copy, span);
}

// Calls gap(k, start, bytes) for the free bytes after extent k of a sorted map,
// up to the next extent, and returns the end of the last byte in use. An
// extent that overlaps the ones before it (a table its owners changed by hand)
// only moves the end on: space in use is never counted free.
template <class Gap>
uint64_t walkGaps(const std::vector<Zone0InfoTable::z0itSpaceTracker>& map, Gap gap)
{
    // The map must not be empty. Extents 0-4095 and 8192-8703 give gap(0, 4096, 4096) and the
    // result 8703. With 4096-8191, 4608-5119 and then 8704 on, the end stays at 8191 past the
    // enclosed extent, so the last gap is 512 bytes and not 3584.
    uint64_t end = map.front().end;
    for (size_t k = 0; k + 1 < map.size(); ++k) {
        end = std::max<uint64_t>(end, map[k].end);
        const uint64_t next = map[k + 1].start;
        // After an early stop the returned end may miss extents in between; findZone0Space uses it
        // only when nothing was found, which means a full walk.
        if (!gap(k, end + 1, next > end + 1 ? next - end - 1 : 0))
            break;
    }
    return std::max<uint64_t>(end, map.back().end);
}

}  // namespace

Zone0InfoTable* Zone0InfoTable::GetInstance()
{
    static Zone0InfoTable instance;
    return &instance;
}

Zone0InfoTable::Zone0InfoTable() : lZone0Lock("lZone0Lock", 24) {}

uint32_t Zone0InfoTable::zoneSize() const { return SystemDrivePackInfo.GetZoneSize(); }

// The zero length is what marks an entry free; the code here tests it and not the version. Only
// the image changes, so the caller must write the table.
void Zone0InfoTable::freeEntry(Zone0Entry& e)
{
    e.startOffset = 0;
    e.length = 0;
    e.version = kFreeVersion;
    std::memset(e.userSignature, 0, sizeof(e.userSignature));
    e.zone = 0;
}

StatusCode Zone0InfoTable::UnloadDiskPack()
{
    LockObject::ExclusiveLockInstance hold(&lZone0Lock);
    m_loaded = false;
    // Zeroed entries have length 0 and so count as free, although their version is 0 and not
    // kFreeVersion.
    m_table = Table{};
    return StatusCode::Success;
}

Zone0InfoTable::Zone0Entry* Zone0InfoTable::GetEntry(unsigned long id)
{
    // The entries are an array inside the single instance, so the pointer stays valid; what it
    // points at can change whenever another owner works on the table.
    OVU_ASSERT_OP(id, <, kNumEntries);
    return &m_table.entries[id];
}

Zone0InfoTable::Zone0Entry Zone0InfoTable::EntryCopy(unsigned long id)
{
    if (id >= kNumEntries)
        return Zone0Entry{};
    LockObject::ExclusiveLockInstance hold(&lZone0Lock);
    return m_table.entries[id];
}

StatusCode Zone0InfoTable::writeLocked(IOTracker& iot)
{
    // The CRC goes into the image before the image is copied; a block copied earlier would carry
    // one that does not match its bytes.
    m_table.CRC = 0;
    m_table.CRC = tableCRC(m_table);
    DataStore block(1, kBlockBytes);
    uint8_t* data = nullptr;
    uint32_t len = 0;
    block.begin(0, data, len);
    OVU_ASSERT_OP(len, >=, kBlockBytes);
    // The table fills 504 of the 4096 bytes; zeroing first keeps leftover buffer contents from
    // going to the disk behind it.
    std::memset(data, 0, kBlockBytes);
    std::memcpy(data, &m_table, kTableSize);
    return SystemState::GetInstance()->pZoneMetaDataTracker->WriteThroughCache(data, kBlockSectors, kZone, 0,
                                                                                  iot);
}

StatusCode Zone0InfoTable::WriteZ0IT(IOTracker& iot)
{
    LockObject::ExclusiveLockInstance hold(&lZone0Lock);
    return writeLocked(iot);
}

// Changes the image only and does not check that the entry or the extent is free. Reads exactly 8
// bytes of userSignature, which needs no NUL. The text is returned so that callers can post it
// after releasing the lock.
std::string Zone0InfoTable::fillEntry(unsigned long id, unsigned long version, uint32_t offset, uint32_t required,
                                      unsigned char const* userSignature)
{
    Zone0Entry& e = m_table.entries[id];
    e.startOffset = offset;
    e.length = required;
    e.version = static_cast<uint32_t>(version);
    std::memcpy(e.userSignature, userSignature, sizeof(e.userSignature));
    e.zone = kZone;
    std::ostringstream text;
    text << "Z0IT: creating entry " << id << " for " << signatureText(e.userSignature) << " in zone " << e.zone
         << " offset " << HexPrint(offset, 2) << " entry size = " << HexPrint(required, 2) << " version "
         << version;
    return text.str();
}

uint32_t Zone0InfoTable::placeEntry(uint64_t required) const
{
    unsigned long offset = 0;
    if (findZone0Space(required, offset) != StatusCode::Success)
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "FAILED TO ALLOCATE ZONE0 SPACE");
    const uint64_t entrySize = required;
    // findZone0Space does not measure the gaps between extents against the zone's size, so an
    // entry lying beyond the zone's end could yield an offset out there; this check reports it.
    if (!(offset + entrySize < SystemDrivePackInfo.GetZoneSize()))
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "(offset + entrySize)", offset + entrySize,
                              OVU_ASSERT_RELATION, "<", "(SystemDrivePackInfo.mZoneSize)",
                              SystemDrivePackInfo.GetZoneSize());
    return static_cast<uint32_t>(offset);
}

namespace {

// In 64 bits: a length past 4 GiB must find no space, not wrap round to a small one.
uint64_t roundedLength(unsigned long length)
{
    // Rounds up to whole sectors: 1 gives 512, 512 stays 512, 513 gives 1024 and 0 stays 0.
    const uint64_t sectors = uint64_t(length) / Zone0InfoTable::kSectorSize +
                             (uint64_t(length) % Zone0InfoTable::kSectorSize != 0);
    return sectors * Zone0InfoTable::kSectorSize;
}

}  // namespace

// Finding the space, filling the entry and writing the table are one step
// under the table's lock: two owners creating entries at once on their own
// threads would otherwise be handed the same space.
Zone0InfoTable::Zone0Entry* Zone0InfoTable::CreateEntry(unsigned long id, unsigned long version,
                                                        unsigned long length, unsigned char const* userSignature,
                                                        IOTracker& iot)
{
    Zone0Entry* e = GetEntry(id);
    std::string event;
    {
        LockObject::ExclusiveLockInstance hold(&lZone0Lock);
        // In use: unchanged, whatever is asked; owners upgrade through it.
        if (e->length != 0)
            return e;
        const uint64_t required = roundedLength(length);
        const uint32_t offset = placeEntry(required);
        event = fillEntry(id, version, offset, static_cast<uint32_t>(required), userSignature);
        writeLocked(iot);  // not reported: the caller has no status to take it
    }
    post(event);
    return e;
}

Zone0InfoTable::Zone0Entry* Zone0InfoTable::RecreateEntry(unsigned long id, unsigned long version,
                                                          unsigned long length,
                                                          unsigned char const* userSignature, IOTracker& iot)
{
    Zone0Entry* e = GetEntry(id);
    std::string erased;
    std::string created;
    {
        LockObject::ExclusiveLockInstance hold(&lZone0Lock);
        const uint64_t required = roundedLength(length);
        uint32_t offset = e->startOffset;
        // An entry of 2048 bytes at 8192, asked for 1000, needs 1024 and stays at 8192; the 1024
        // bytes behind it turn free. Asked for 3000, it needs 3072 and is placed anew.
        const bool fits = e->length != 0 && e->length >= required;
        if (e->length != 0)
            erased = "Z0IT: erasing entry " + std::to_string(id) + " for " + signatureText(e->userSignature);
        // Freed before placeEntry runs, so that the old extent counts as free and may become part
        // of the new, larger one. The old offset and signature have been read by now.
        freeEntry(*e);
        if (!fits)
            offset = placeEntry(required);
        created = fillEntry(id, version, offset, static_cast<uint32_t>(required), userSignature);
        writeLocked(iot);
    }
    if (!erased.empty())
        post(erased);
    post(created);
    return e;
}

StatusCode Zone0InfoTable::EraseEntry(unsigned long id, IOTracker& iot)
{
    Zone0Entry* e = GetEntry(id);
    StatusCode rc;
    std::string event;
    {
        LockObject::ExclusiveLockInstance hold(&lZone0Lock);
        // Built before freeEntry clears the signature. An entry that is already free is written
        // and reported all the same.
        event = "Z0IT: erasing entry " + std::to_string(id) + " for " + signatureText(e->userSignature);
        freeEntry(*e);
        rc = writeLocked(iot);
    }
    post(event);
    return rc;
}

StatusCode Zone0InfoTable::UpdateVersionNumber(unsigned long id, unsigned long version, IOTracker& iot)
{
    Zone0Entry* e = GetEntry(id);
    LockObject::ExclusiveLockInstance hold(&lZone0Lock);
    e->version = static_cast<uint32_t>(version);
    return writeLocked(iot);
}

std::vector<Zone0InfoTable::z0itSpaceTracker> Zone0InfoTable::getAllocatedSpaceMap() const
{
    std::vector<z0itSpaceTracker> map;
    // The table's own block is in the map from the start, which keeps it from being handed out and
    // the map from being empty; findZone0Space and walkGaps rely on that.
    map.push_back({0, kBlockBytes - 1});
    // Ends are inclusive: an entry at 4096 with 512 bytes becomes 4096-4607. A length of 0 would
    // put the end before the start, so free entries are left out.
    for (const Zone0Entry& e : m_table.entries)
        if (e.length != 0)
            map.push_back({e.startOffset, static_cast<uint32_t>(uint64_t(e.startOffset) + e.length - 1)});
    std::stable_sort(map.begin(), map.end(),
                     [](const z0itSpaceTracker& a, const z0itSpaceTracker& b) { return a.start < b.start; });
    return map;
}

StatusCode Zone0InfoTable::findZone0Space(unsigned long required, unsigned long& offset) const
{
    OVU_ASSERT(!(required % kSectorSize));
    const std::vector<z0itSpaceTracker> allocMap = getAllocatedSpaceMap();
    OVU_ASSERT(!allocMap.empty());
    bool found = false;
    // With gaps of 4096, 512 and 2048 bytes in that order, a request for 1024 gets the 2048 gap,
    // and one for 512 gets the 512 gap, where the walk stops.
    const uint64_t end = walkGaps(allocMap, [&](size_t, uint64_t start, uint64_t gap) {
        if (gap == 0 || gap < required)
            return true;
        // The first exact fit wins; otherwise the last gap that holds it.
        offset = static_cast<unsigned long>(start);
        found = true;
        return gap != required;
    });
    if (!found) {
        const uint64_t zone = zoneSize();
        // The space behind the last extent is used only when no gap fits, and never to its last
        // byte. In a zone of 1048576 bytes holding just the table, 1044480 are left: a request for
        // 1043968 succeeds, one for 1044480 does not.
        if (end + 1 < zone && required < zone - end - 1) {
            offset = static_cast<unsigned long>(end + 1);
            found = true;
        }
    }
    if (!found) {
        debugLine("Z0IT: NO SPACE\n");
        return StatusCode::OutOfSpace;
    }
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::LoadZ0IT(bool readOnly)
{
    DataStore block(1, kBlockBytes);
    uint8_t* data = nullptr;
    uint32_t len = 0;
    block.begin(0, data, len);
    OVU_ASSERT_OP(len, >=, kBlockBytes);
    {
        // The block is read into its own buffer before the lock is taken, so m_table keeps its
        // contents when the read fails.
        IOTracker iot(IOTracker::READ_ONLY);
        const StatusCode rc =
            SystemState::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(data, kBlockSectors, kZone, 0, iot);
        if (rc != StatusCode::Success)
            return rc;
    }
    LockObject::ExclusiveLockInstance hold(&lZone0Lock);
    std::memcpy(&m_table, data, kTableSize);
    // Set aside before the upgrade below, after which the image's CRC field is out of date until
    // the next write.
    m_asRead = m_table;
    m_readOnlyLoad = readOnly;
    // A read-only load ends before the upgrade and the changes to the zone's settings.
    // LoadDiskPack takes ReadOnlyMode from here as success.
    if (readOnly)
        return StatusCode::ReadOnlyMode;
    // Entries 0 to 8 are kept and 9 to 19 made free, whatever bytes stood there. Size and count
    // describe the full table, so the next CRC covers all 504 bytes. Only the image changes; the
    // next write of the table carries it to the disk.
    if (m_table.version == 2) {
        post("Z0IT: upgrade Z0IT from v" + std::to_string(2) + " to v" + std::to_string(3));
        for (unsigned long id = 9; id < kNumEntries; ++id)
            freeEntry(m_table.entries[id]);
        m_table.version = kVersion;
        m_table.size = kTableSize;
        m_table.numEntries = kNumEntries;
    }
    IOTracker iot(IOTracker::RW);
    ZoneManager* zm = ZoneManager::GetInstance();
    unsigned long zone = kZone;
    // The two zone settings are changed and reported only where missing; ownership is set on each
    // load that gets this far.
    if (!zm->IsMirrorOnly(zone, iot)) {
        zm->SetMirrorOnly(zone, iot, true);
        post("Z0IT: upgrade zone 0 to MirrorOnly/Metadata");
    }
    if (!zm->IsMetadata(zone, iot)) {
        zm->SetMetadata(zone, iot, true);
        post("Z0IT: upgrade zone 0 to MirrorOnly/Metadata");
    }
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner;
    owner.ownerKind = RecoveryBlock::_ZISRecovery::_ZoneOwnership::Z0IT;
    owner.index = 0;
    zm->SetZoneOwnership(zone, owner, iot);
    iot.commit();
    return StatusCode::Success;
}

// Checks the table as it was read: an upgrade of an older table changes the
// image, and its CRC is that of the bytes on the disk.
StatusCode Zone0InfoTable::Validate()
{
    LockObject::ExclusiveLockInstance hold(&lZone0Lock);
    if (std::memcmp(m_asRead.signature, kSignature, sizeof(kSignature)) != 0)
        return StatusCode::BadSignature;
    // A CRC of 0 means none yet: the table is accepted unchecked, and after a writable load it is
    // written at once, which gives it a CRC over all 504 bytes.
    if (m_asRead.CRC == 0) {
        m_table.size = kTableSize;
        if (!m_readOnlyLoad) {
            IOTracker iot(IOTracker::RW);
            writeLocked(iot);
            iot.commit();
        }
        return StatusCode::Success;
    }
    // A span past the table would take in bytes the table does not have.
    if (m_asRead.size > kTableSize) {
        debugLine("Z0IT: Bad size %" PRIu32 ", at most %" PRIu32 "\n", m_asRead.size, kTableSize);
        return StatusCode::BadMetadataCRC;
    }
    const uint32_t actual = tableCRC(m_asRead);
    if (actual != m_asRead.CRC) {
        debugLine("Z0IT: Bad checksum, actual 0x%08lx stored 0x%08lx\n", static_cast<unsigned long>(actual),
                  static_cast<unsigned long>(m_asRead.CRC));
        return StatusCode::BadMetadataCRC;
    }
    return StatusCode::Success;
}

void Zone0InfoTable::InitializeDiskPack()
{
    if (!SystemState::GetInstance()->clearDiskRequested)
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__,
                             "SystemManager::GetInstance().clearDiskRequested()");
    LockObject::ExclusiveLockInstance hold(&lZone0Lock);
    m_table = Table{};
    std::memcpy(m_table.signature, kSignature, sizeof(kSignature));
    m_table.size = kTableSize;
    m_table.version = kVersion;
    m_table.CRC = 0;
    m_table.numEntries = kNumEntries;
    for (Zone0Entry& e : m_table.entries)
        freeEntry(e);
    IOTracker iot(IOTracker::RW);
    writeLocked(iot);
    iot.commit();
}

StatusCode Zone0InfoTable::LoadDiskPack(bool readOnly)
{
    const StatusCode rc = LoadZ0IT(readOnly);
    if (rc != StatusCode::Success && rc != StatusCode::ReadOnlyMode)
        return rc;
    m_loaded = true;
    const StatusCode valid = Validate();
    if (valid == StatusCode::BadMetadataCRC)
        return valid;
    // No signature means no table: a read-only caller is told so with ReadOnlyMode and nothing is
    // written, whereas a good table ends in Success either way.
    if (valid == StatusCode::BadSignature) {
        if (readOnly) {
            m_loaded = false;
            return StatusCode::ReadOnlyMode;
        }
        InitializeDiskPack();
    }
    return StatusCode::Success;
}

void Zone0InfoTable::Dump(std::ostream& out, bool)
{
    LockObject::ExclusiveLockInstance hold(&lZone0Lock);
    // The stream is the caller's, so its flags and fill character are put back at the end.
    const std::ios::fmtflags flags = out.flags();
    const char fill = out.fill();
    out << std::dec << std::setfill(' ') << "\nZ0IT: size = " << m_table.size << " CRC = "
        << HexPrint(m_table.CRC, 2) << " version = " << m_table.version << " numEntries = " << m_table.numEntries
        << "\n\n";
    if (m_table.numEntries == 0) {
        out << "No allocated Z0IT entries\n\n";
    } else {
        out << "Entry startOffset    length  version   userSignature\n" << std::string(57, '-') << "\n";
        // numEntries comes from the disk; the limit keeps a larger value from reading past the
        // array.
        const uint32_t rows = std::min(m_table.numEntries, kNumEntries);
        for (uint32_t id = 0; id < rows; ++id) {
            const Zone0Entry& e = m_table.entries[id];
            // Byte 0 becomes the lowest byte on every machine: a signature of 'A', 'B' and six
            // zeros gives 0x4241.
            uint64_t sig = 0;
            for (int i = 7; i >= 0; --i)
                sig = sig << 8 | e.userSignature[i];
            out << std::setfill(' ') << std::setw(5) << id << " " << HexPrint(e.startOffset, 2) << " "
                << HexPrint(e.length, 2) << " " << HexPrint(e.version, 2) << " " << HexPrint(sig, 3) << " (";
            for (uint8_t c : e.userSignature)
                out << printableByte(c);
            out << ")\n";
        }
    }
    const std::vector<z0itSpaceTracker> map = getAllocatedSpaceMap();
    uint64_t total = 0;
    uint64_t smallest = 0;
    uint64_t largest = 0;
    const uint64_t end = walkGaps(map, [&](size_t, uint64_t, uint64_t gap) {
        if (gap != 0) {
            total += gap;
            smallest = smallest == 0 ? gap : std::min(smallest, gap);
            largest = std::max(largest, gap);
        }
        return true;
    });
    // Without a known zone size the tail counts as 0. With a size of 1048576, an end of 8703 and
    // one gap of 4096, the tail is 1039872 and the total 1043968. The tail stays out of the
    // smallest and largest figures.
    const uint64_t zone = SystemDrivePackInfo.mZoneSet ? SystemDrivePackInfo.GetZoneSize() : 0;
    const uint64_t after = zone > end + 1 ? zone - end - 1 : 0;
    total += after;
    auto bytes = [&](uint64_t n) { out << std::dec << n << " (" << ByteCountPrint(n, false) << ")"; };
    out << "\nTotal Free (bytes)     = ";
    bytes(total);
    out << "\nSmallest free frag     = ";
    if (largest == 0)
        out << "NO FRAGMENTATION";
    else
        bytes(smallest);
    out << "\nLargest free frag      = ";
    if (largest == 0)
        out << "NO FRAGMENTATION";
    else
        bytes(largest);
    out << "\nSpace after last alloc = ";
    bytes(after);
    out << "\n" << std::endl;
    out.flags(flags);
    out.fill(fill);
}

void Zone0InfoTable::Z0ITDiags(std::ostream& out)
{
    out << "These are the diags for the Zone0InfoTable" << std::endl;
    GetInstance()->Dump(out, false);
}

std::ostream& operator<<(std::ostream& out, Zone0InfoTable& table)
{
    table.Dump(out, false);
    return out;
}
