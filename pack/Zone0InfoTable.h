#ifndef OVU_PACK_ZONE0INFOTABLE_H
#define OVU_PACK_ZONE0INFOTABLE_H

// The table of contents of zone 0: a 504-byte table at the start of the zone
// with one 24-byte entry per fixed record id, saying where a manager's record
// lies in zone 0, how long it is, its version and its owner's 8-byte
// signature. Owners find their entry by id, create it on first use (the table
// hands out the space, in 512-byte units), and read and write their record at
// the entry's startOffset through the zone metadata cache. The table checks
// nothing of the records themselves.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "include/StatusCode.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"

class IOTracker;

class Zone0InfoTable : public ManagerBase
{
public:
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint32_t kNumEntries = 20;
    static constexpr uint32_t kVersion = 3;
    static constexpr uint32_t kTableSize = 504;
    // The table's own block: sectors 0 to 7 of zone 0, never handed out.
    static constexpr uint32_t kBlockSectors = 8;
    static constexpr uint32_t kBlockBytes = kBlockSectors * kSectorSize;
    static constexpr uint32_t kFreeVersion = 0xFFFFFFFF;

    // Record ids of the system's owners.
    enum RecordId : unsigned long {
        CATTableId = 0,
        ClusterManagerId = 1,
        AlignmentStoreId = 2,
        CATLookupId = 3,
        EventLogId = 4,
        HRManagerId = 6,
        AllocationStoreId = 7,
        ErrorListId = 8,
        CalendarId = 9,
        ScrubberId = 10,
        SystemManagerId = 11,
        DiskLogId = 12,
        LunDeleteId = 13,
        HAManagerId = 14,
        LunInfoId = 15,
        DefragmenterId = 16,
        AllocationStoreTempId = 19,
    };

    struct Zone0Entry
    {
        uint32_t startOffset;     // byte offset in `zone`, a multiple of 512
        uint32_t length;          // bytes reserved, a multiple of 512; 0: free
        uint32_t version;         // the owner's format; kFreeVersion when free
        uint8_t userSignature[8];
        uint32_t zone;            // always 0 as created
    };
    struct Table
    {
        char signature[8];        // "InfoTabl", no NUL
        uint32_t size;            // bytes the CRC covers: 504
        uint32_t CRC;             // GetCRC of `size` bytes with this field 0; 0: none yet
        uint32_t version;
        uint32_t numEntries;
        Zone0Entry entries[kNumEntries];
    };
    static_assert(sizeof(Zone0Entry) == 24, "an entry is 24 bytes");
    static_assert(sizeof(Table) == kTableSize, "the table is 504 bytes, without padding");

    // One allocated extent of zone 0, end inclusive.
    struct z0itSpaceTracker
    {
        uint32_t start;
        uint32_t end;
    };

    static Zone0InfoTable* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return LoadDiskPack(false); }
    StatusCode UnloadDiskPack() override;
    // readOnly: only read and check (the event-log display of a pack that is
    // not loaded); ReadOnlyMode when there is no table.
    StatusCode LoadDiskPack(bool readOnly);

    // The in-memory entry id (0 to 19); no lock. Owners read and change its
    // fields directly.
    Zone0Entry* GetEntry(unsigned long id);
    // A copy of entry id taken under the table's lock: whole, although
    // another owner creates or erases entries meanwhile. All zeros for an id
    // past the table.
    Zone0Entry EntryCopy(unsigned long id);
    // The entry id, created with the space it needs when it is free. An entry
    // in use is returned unchanged, whatever version, length or signature are
    // passed: owners upgrade through it.
    Zone0Entry* CreateEntry(unsigned long id, unsigned long version, unsigned long length,
                            unsigned char const* userSignature, IOTracker& iot);
    // The entry id made afresh for an owner that cannot use what it holds (a
    // record of a version it does not know): in its own place when the new
    // length fits there, else wherever the space is, as erasing and creating
    // it would. In use or not, one step under the table's lock.
    Zone0Entry* RecreateEntry(unsigned long id, unsigned long version, unsigned long length,
                              unsigned char const* userSignature, IOTracker& iot);
    StatusCode EraseEntry(unsigned long id, IOTracker& iot);
    StatusCode UpdateVersionNumber(unsigned long id, unsigned long version, IOTracker& iot);

    // The table's own steps.
    StatusCode WriteZ0IT(IOTracker& iot);
    StatusCode LoadZ0IT(bool readOnly);
    StatusCode Validate();
    void InitializeDiskPack();
    std::vector<z0itSpaceTracker> getAllocatedSpaceMap() const;
    StatusCode findZone0Space(unsigned long required, unsigned long& offset) const;

    void Dump(std::ostream& out, bool verbose);
    void ClearStats() {}
    void StatsShow(std::ostream&, bool) {}
    static void Z0ITDiags(std::ostream& out);

    // For the tests and the dump: the image as it stands.
    const Table& image() const { return m_table; }
    bool loaded() const { return m_loaded; }

private:
    Zone0InfoTable();
    ~Zone0InfoTable() override = default;

    uint32_t zoneSize() const;
    // Writes the image under its lock; the caller holds lZone0Lock.
    StatusCode writeLocked(IOTracker& iot);
    static void freeEntry(Zone0Entry& e);
    // Space for a new entry; none is an impossible state. The caller holds lZone0Lock.
    uint32_t placeEntry(uint64_t required) const;
    // Fills entry id; the event text of its creation.
    std::string fillEntry(unsigned long id, unsigned long version, uint32_t offset, uint32_t required,
                          unsigned char const* userSignature);

    bool m_loaded = false;
    Table m_table{};
    // The table as the last load read it, before any upgrade: what its CRC covers.
    Table m_asRead{};
    bool m_readOnlyLoad = false;
    LockObject lZone0Lock;
};

std::ostream& operator<<(std::ostream& out, Zone0InfoTable& table);

#endif
