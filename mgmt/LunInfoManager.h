#ifndef OVU_MGMT_LUNINFOMANAGER_H
#define OVU_MGMT_LUNINFOMANAGER_H

// The per-LUN iSCSI records in zone-0 entry 15 (mgmt/LunInfoRecord.h), and
// the hand-over of each LUN's CHAP secret and single-initiator flag to the
// target driver (system call 0x1A57) when the table loads and after each
// record write. Callers use it one at a time (the management thread, the
// console); the zone metadata cache serialises the sector accesses.

#include <cstdint>
#include <iosfwd>

#include "include/StatusCode.h"
#include "mgmt/LunInfoRecord.h"
#include "pack/Zone0InfoTable.h"
#include "util/Trace.h"

extern Trace LIMTraceVRBHFlow;
extern Trace LIMTraceVRBMFlow;
extern Trace LIMTraceVRBLFlow;
extern Trace LIMTraceErrorFlow;

class LunInfoManager
{
public:
    static LunInfoManager& GetInstance();
    virtual ~LunInfoManager() = default;

    // Opens the area of the loaded pack, or creates it when the pack has none.
    StatusCode LoadTable();
    // Forgets the table: record accesses fail until the next load.
    void UnloadTable();
    // InternalError before a load, or for an index beyond MaxRecordCount or
    // the entry's room.
    StatusCode ReadRecord(uint16_t index, LunInfoRecord& record) const;
    StatusCode WriteRecord(uint16_t index, LunInfoRecord& record);
    // The header and, when asked, the records; of a secret only whether one is set.
    void Dump(std::ostream& out, bool withRecords) const;

    bool loaded() const { return mLoaded; }
    const luninfo::Header& header() const { return mHeader; }

private:
    LunInfoManager() = default;

    StatusCode createTable();
    StatusCode checkHeader() const;
    // The record's index is one the table and the entry have room for.
    bool indexFits(uint16_t index, const char* what) const;
    StatusCode writeHeader(const char* failure);
    // The two sectors around a record: where they start in the area, where
    // the record starts in them, and their read into mStaging.
    static uint32_t stagingStart(uint16_t index);
    static uint32_t stagingOffset(uint16_t index);
    StatusCode readStaging(uint16_t index, const char* failure) const;
    // The target driver gets the record's access settings.
    static void applyAccess(uint16_t index, const LunInfoRecord& record);
    static void traceRecord(Trace& trace, uint16_t index, const LunInfoRecord& record);

    Zone0InfoTable::Zone0Entry mEntry{};
    luninfo::Header mHeader{};
    bool mLoaded = false;
    // The two sectors around a record, read and written whole.
    mutable uint8_t mStaging[luninfo::StagingBytes] = {};
};

#endif
