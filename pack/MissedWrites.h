#ifndef OVU_PACK_MISSEDWRITES_H
#define OVU_PACK_MISSEDWRITES_H

// The member disks that missed a write, kept in battery-backed memory. A
// write to a logical disk the pack's record on disk still counts as a member
// that answers "not present" leaves that disk behind the others; until a
// record without it is written, a power cut would have the next start take
// it back as current, its old data read as good. The mark is stored before
// the write's answer goes up, and a start that finds a marked disk in the
// pack takes it back as a new one, to be rebuilt.

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "include/EndianTypes.h"
#include "platform/nvram.h"

constexpr uint32_t MISSED_WRITES_SIGNATURE = 0x5744534D;  // "MSDW"
constexpr uint32_t MISSED_WRITES_VERSION = 1;
constexpr uint32_t MISSED_WRITES_DISKS = 32;

#pragma pack(push, 1)
struct MissedWritesRecord
{
    NvramRecordHeader header;
    LE32 missed[MISSED_WRITES_DISKS];  // MISSED_WRITES_SIGNATURE when the logical disk missed a write
};
#pragma pack(pop)

constexpr uint32_t MISSED_WRITES_BYTES = sizeof(MissedWritesRecord);
static_assert(MISSED_WRITES_BYTES == 0x90, "the record's buffer is 0x90 bytes");

class MissedWrites
{
public:
    static MissedWrites* GetInstance();

    // At pack load, with the record just read from the disks: takes up the
    // battery-backed record (afresh for another pack, or when `fresh`) and
    // answers the logical disks marked. `members`: the disks the record on
    // disk counts in the pack.
    uint32_t Attach(uint32_t pack0, uint32_t pack1, uint32_t members, bool fresh);
    // A write to ld answered "not present": marked when the record on disk
    // still counts it in the pack.
    void Missed(uint16_t ld);
    // The same for a write to a slot, from below the pack's routing (the
    // metadata journal's spill), which knows only the slot.
    void MissedOnSlot(uint16_t slot);
    // The member ld sits in slot.
    void Seat(uint16_t ld, uint16_t slot);
    // ld is given to a new disk in slot: the number's old mark is not this
    // disk's, which is rebuilt anyway, and its writes count from now.
    void Assigned(uint16_t ld, uint16_t slot);
    // A record counting `members`, at a generation above the one before, is
    // on every member: the marks of the other disks are dropped.
    void Written(uint32_t members);
    // Lets the battery-backed record go, before its memory is unmapped:
    // nothing is marked or cleared until the next Attach.
    void Detach();
    // The marks now.
    uint32_t Marked() const;

private:
    MissedWrites() = default;

    mutable std::mutex m_lock;
    LE32* m_record = nullptr;  // the marks, a word a logical disk
    uint32_t m_members = 0;
    static constexpr uint16_t NoDisk = 0xFFFF;
    uint16_t m_ldOfSlot[MISSED_WRITES_DISKS] = {};
};

#endif
