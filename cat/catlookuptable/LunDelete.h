#ifndef OVU_CAT_CATLOOKUPTABLE_LUNDELETE_H
#define OVU_CAT_CATLOOKUPTABLE_LUNDELETE_H

// LUN deletion in two stages. deleteLun takes the LUN out of the lookup table
// at once and saves its zone list and chunk-used map into one of 16 delete
// slots of zone-0 record 13 "LUN--DEL", in the same transaction; the thread
// "LUNDelete" then frees the LUN's clusters and CAT zones slot by slot. The
// slots are persistent, so an interrupted clean-up resumes at the next load.
//
// Record layout (little-endian), at zone-0 entry 13, version 2, length
// 512 + 16 x cltDataLength. Header sector:
//     0  version 2                 4  CRC (GetCRC of 0-351, this field 0)
//     8  cltDataLength            12  numPending
//    16  pending, a byte per slot 32  16 slot records of 16 bytes: the
//                                     deleted LUN's lookup-table LUN record
//   288  max LBA bits 32-63, u32 per slot
//   352  zero, outside the CRC
// Slot s's payload is at byte 512 + s x cltDataLength: the LUN's zone list
// followed by its chunk-used map, zero-padded (one lookup-table LUN block).
//
// Lock order: eLunDelCtrlLock before the lookup table's rCLTLock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "cat/catlookuptable/CATLookupTable.h"
#include "include/StatusCode.h"
#include "pack/Zone0InfoTable.h"
#include "sim/platform.h"
#include "util/DiagnosticHandler.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/Statistics.h"

class IOTracker;
class JobControlBlock;

// The header sector of "LUN--DEL".
struct LunDeleteHeader
{
    // A copy of one lookup-table LUN record.
    struct SlotRecord
    {
        uint32_t zoneCount;
        uint32_t reserved;
        uint32_t lunNumber;
        uint32_t maxLbaLow;
    };

    uint32_t version;
    uint32_t CRC;
    uint32_t cltDataLength;
    uint32_t numPending;
    uint8_t pending[16];
    SlotRecord slots[16];
    uint32_t maxLbaHigh[16];
    uint8_t unused[160];

    uint64_t maxLba(uint32_t slot) const { return uint64_t(slots[slot].maxLbaLow) | (uint64_t(maxLbaHigh[slot]) << 32); }
};
static_assert(sizeof(LunDeleteHeader) == 512, "the header is one sector");
static_assert(offsetof(LunDeleteHeader, slots) == 32, "slot records at 32");
static_assert(offsetof(LunDeleteHeader, maxLbaHigh) == 288, "high words at 288");
static_assert(offsetof(LunDeleteHeader, unused) == 352, "the CRC covers 0-351");

// What the diagnostics dump shows of a running clean-up.
class LUNCleanupContext : public DiagnosticContext
{
public:
    LUNCleanupContext(uint32_t oldLun, uint64_t maxLBA, uint64_t lba, uint32_t slot, uint32_t length,
                      uint64_t totalReclaimed);
    ~LUNCleanupContext() override;
    void DisplayContext(std::ostream& os) override;

    uint32_t oldLun;
    uint64_t maxLBA;
    uint64_t lba;
    uint32_t slot;
    uint32_t length;
    uint64_t totalReclaimed;
};

class LunDelete
{
public:
    static constexpr uint32_t MAX_DEL_LUNS = 16;
    static constexpr uint32_t SECTOR_SIZE = 512;
    static constexpr uint32_t kVersion = 2;
    static constexpr uint32_t kCRCBytes = 352;
    static constexpr uint32_t kRecordId = Zone0InfoTable::LunDeleteId;

    // Thread commands.
    enum ThreadCommand : uint32_t { CmdExit = 0, CmdWait = 1, CmdWork = 2 };

    // A one-LUN lookup table into which a slot payload is loaded as LUN 0, so
    // that the table's own walk and reclaim can reach a LUN that is gone.
    class CLT : public CATLookupTable
    {
    public:
        CLT();
        ~CLT() override;
    };

    static LunDelete* GetInstance();
    // Tests: called by the clean-up once a freed CAT zone's checkpoint is committed.
    static inline void (*zoneFreedHook)(uint32_t zone) = nullptr;

    LunDelete(const LunDelete&) = delete;
    LunDelete& operator=(const LunDelete&) = delete;

    // ---- deletion and the record (LunDelete.cpp, LunDeleteRecord.cpp) ----
    StatusCode deleteLun(uint32_t lun, uint16_t uniqueId);
    // Allocates ctrl, starts the thread, reads the record, sets the thread to work.
    void LoadDiskPack();
    // Stops the thread and frees ctrl.
    void UnloadDiskPack();
    // Under eLunDelCtrlLock: the lowest pending slot; false when none is.
    bool getSlotToCleanup(uint32_t& slot);
    // The same, passing over the slots whose bit is set in `skip`; false when
    // no other slot is pending.
    bool getSlotToCleanup(uint32_t& slot, uint16_t skip);
    StatusCode createZone0();
    void readHeaderData();
    StatusCode writeHeaderData(IOTracker& iot);
    StatusCode writeCltData(uint32_t slot, uint8_t* data, IOTracker& iot);
    StatusCode writeCltData(uint32_t slot, uint8_t* data);
    StatusCode readCltData(uint32_t slot, CLT& clt);
    void PerfInfo(std::ostream& os, bool shortForm, bool reset);
    std::ostream& Dump(std::ostream& os, bool verbose = false);

    // ---- host writes while a LUN goes (LunDelete.cpp) ----
    // The host path holds this shared while it checks a write and files it
    // into the J1; a deletion raises its LUN's fence under it exclusively, so
    // each write was filed before the fence (and is drained by the deletion)
    // or finds the fence up.
    LockObject lHostWriteFence{"lHostWriteFence", 0};
    // A deletion of the LUN is under way, or the LUN is deleted and not made
    // again: a host write to it can never reach its blocks.
    bool takesNoHostWrites(uint32_t lun) const
    {
        return lun < CATLookupTable::MAX_LUNS &&
               (mFences[lun].load(std::memory_order_seq_cst) != 0 || mDeleted[lun].load(std::memory_order_acquire));
    }
    // A LUN made (again) under this number.
    void lunCreated(uint32_t lun)
    {
        if (lun < CATLookupTable::MAX_LUNS)
            mDeleted[lun].store(false, std::memory_order_release);
    }

    // ---- clean-up thread (LunDeleteThread.cpp, LunDeleteCleanup.cpp) ----
    void lunDelThreadEntry();
    void cleanupLun(uint32_t slot, JobControlBlock* job);
    // True once UnloadDiskPack has asked the thread to stop.
    bool exitRequested() const { return threadCommand.load(std::memory_order_acquire) == CmdExit; }

    // The header's CRC: GetCRC over bytes 0-351 with the CRC field 0.
    static uint32_t HeaderCRC(const LunDeleteHeader& header);

    // ---- fields, in the order of the data model ----
    bool initialised = false;
    LunDeleteHeader* ctrl = nullptr;              // 512 bytes, 32-byte aligned
    Zone0InfoTable::Zone0Entry zone0Entry{};      // a copy of entry 13; `zone` is the record's zone
    uint32_t recordSize = 0;
    std::atomic<TASK_ID> taskId{0};
    SEM_ID wakeSem = nullptr;
    std::atomic<uint32_t> threadCommand{CmdWait};
    ExtendingLockObject eLunDelCtrlLock;
    PerfAccumulator perfAccumulator;

    // For tests: the next deletion fails its write number n (1 the lookup-table
    // header, 2 the zone list, 3 the delete header); 0 none.
    std::atomic<uint32_t> failWriteOnce{0};

private:
    LunDelete();
    ~LunDelete();

    // Deletions under way, per LUN; and the LUNs the loaded map shows deleted.
    std::atomic<uint32_t> mFences[CATLookupTable::MAX_LUNS] = {};
    std::atomic<bool> mDeleted[CATLookupTable::MAX_LUNS] = {};

    // The payload's sectors at its slot, under iot.
    StatusCode writeSlot(uint32_t slot, uint8_t* data, IOTracker& iot);
    // deleteLun under both locks, from the LUN's checks on.
    StatusCode deleteLocked(CATLookupTable& table, uint32_t lun, uint16_t id, uint32_t slot);
    bool failWriteForTest(uint32_t step)
    {
        uint32_t want = step;
        return failWriteOnce.compare_exchange_strong(want, 0);
    }
};

// The task entry of "LUNDelete".
void lunDelThreadEntry(void* arg);

#endif
