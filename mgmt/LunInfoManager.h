#ifndef OVU_MGMT_LUNINFOMANAGER_H
#define OVU_MGMT_LUNINFOMANAGER_H

// The per-LUN iSCSI records in zone-0 entry 15 (mgmt/LunInfoRecord.h), and
// the hand-over of each LUN's CHAP secret and single-initiator flag to the
// target driver (system call 0x1A57) when the table loads and after each
// record write. Its lock makes each load, unload and record access whole: the
// pack-load thread and the management thread both use it. The lock is taken
// under no other of the management's locks, and only the zone metadata cache's
// is taken under it.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>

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
    // When it fails, LUNs 1-15 are hidden from every session.
    StatusCode LoadTable();
    // Forgets the table: record accesses fail and LUNs 1-15 stay hidden until
    // the next load.
    void UnloadTable();
    // InternalError before a load, or for an index beyond MaxRecordCount or
    // the entry's room.
    StatusCode ReadRecord(uint16_t index, LunInfoRecord& record) const;
    // InternalError too when the target driver refused the record's access
    // (the record is on the disks; the LUN is then hidden).
    StatusCode WriteRecord(uint16_t index, LunInfoRecord& record);
    // The header and, when asked, the records; of a secret only whether one is set.
    void Dump(std::ostream& out, bool withRecords) const;

    bool loaded() const { return mLoaded.load(); }
    luninfo::Header header() const
    {
        std::lock_guard<std::recursive_mutex> g(mLock);
        return mHeader;
    }

private:
    LunInfoManager() = default;

    StatusCode loadLocked();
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
    // The target driver gets the record's access settings; InternalError
    // when it refuses them, the LUN then hidden.
    static StatusCode applyAccess(uint16_t index, const LunInfoRecord& record);
    // LUNs 1-15, the ones the records govern, hidden from every session.
    static void denyAccess(uint16_t index);
    static void denyAll();
    static void traceRecord(Trace& trace, uint16_t index, const LunInfoRecord& record);

    Zone0InfoTable::Zone0Entry mEntry{};
    luninfo::Header mHeader{};
    std::atomic<bool> mLoaded{false};
    mutable std::recursive_mutex mLock;
    // The two sectors around a record, read and written whole.
    mutable uint8_t mStaging[luninfo::StagingBytes] = {};
};

#endif
