#ifndef OVU_ZONE_UNREADABLELINES_H
#define OVU_ZONE_UNREADABLELINES_H

// Stripe lines whose redundancy is gone: a write left more of a line's
// columns unwritten (failed, or on a disk that is gone) than its parity can
// stand in for, so a rebuild of those columns would be garbage; or sectors a
// relayout copy could not read (lines of one block, its one column). Their blocks
// answer a medium error to every read, as a disk's bad sector does, until a
// write lays the lines down whole again. Kept in battery-backed memory
// (zone/StripeLineRecordFormat.h) and taken up at pack load.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

struct UnreadableLineSlot;

class UnreadableLines
{
public:
    static UnreadableLines* GetInstance();

    // Blocks [from, to) of zone whose column within lines of lineBlocks
    // blocks counted from base is set in columns.
    struct Range
    {
        uint32_t zone;
        uint32_t base;
        uint32_t from;
        uint32_t to;
        uint32_t lineBlocks;
        uint32_t columns;
    };

    // At pack load, as StripeLineRecord::Attach (another pack's marks, or
    // any when `fresh`, are dropped); false when no buffer is listed for the
    // record (marks are then kept in memory only).
    bool Attach(uint64_t pack, bool fresh);
    // The lines of r are unreadable in its columns.
    void Record(const Range& r);
    // True when a block of the zone bytes [offset, offset + length) is unreadable.
    bool Overlaps(uint32_t zone, uint64_t offset, uint64_t length) const;
    // [start, start + length) was written whole: its blocks read again.
    void Rewritten(uint32_t zone, uint64_t start, uint64_t length);
    // The layout of zone from became zone to's: its marks go with it and
    // replace to's.
    void MoveZone(uint32_t from, uint32_t to);
    std::vector<Range> ranges() const;
    // Slots of the battery-backed record in use: while any is, the battery
    // must stay on.
    uint32_t slotsInUse() const;

private:
    UnreadableLines() = default;

    bool blockIn(const Range& r, uint64_t offset) const;
    bool storeLocked(const Range& r);
    void clearLocked(size_t i, bool keepStored = false);

    mutable std::mutex m_lock;  // guards the ranges and the slots
    std::atomic<uint32_t> m_count{0};  // ranges held: reads skip the lock while 0
    UnreadableLineSlot* m_slots = nullptr;
    std::vector<Range> m_ranges;
    std::vector<int> m_rangeSlots;  // slot of each range, -1 when in memory only
    // Slots of ranges dropped from memory but kept stored, as what replaced
    // them found no slot: they come back whole at the next load.
    std::vector<int> m_keptSlots;
};

#endif
