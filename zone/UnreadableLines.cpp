/*
 * Remembers which blocks of which zones cannot be read, as ranges in memory backed by
 * battery-backed slots while there is room. Attach rebuilds the ranges from the slots; afterwards
 * losses add or widen a range, rewrites cut it down, a zone move renames it, and readers ask for
 * overlap. m_ranges and m_rangeSlots run in parallel, with slot -1 for a range held in memory
 * only. A changed range is stored anew before its old entry is cleared, and m_count lets calls
 * return without the lock while there are no ranges.
 */
#include "zone/UnreadableLines.h"

#include <algorithm>

#include "platform/nvram.h"
#include "sim/platform.h"
#include "zone/StripeLineRecord.h"
#include "zone/StripeLineRecordFormat.h"
#include "zone/ZoneTrace.h"

namespace {

constexpr uint32_t kBlock = 4096;

// A line of 4 blocks with columns 0 and 2 lost packs to 0x00040005; Attach splits it again with
// the same shift and mask.
uint32_t shapeOf(const UnreadableLines::Range& r) { return r.lineBlocks << 16 | (r.columns & 0xFFFF); }

}  // namespace

UnreadableLines* UnreadableLines::GetInstance()
{
    static UnreadableLines instance;
    return &instance;
}

bool UnreadableLines::Attach(uint64_t pack, bool fresh)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_slots = nullptr;
    m_ranges.clear();
    m_rangeSlots.clear();
    m_keptSlots.clear();
    m_count.store(0);
    unsigned char* first = TakeUpRecord(NVRAM_ID_UNREADABLE_LINES, UNREADABLE_LINE_RECORD_BYTES,
                                        UNREADABLE_LINE_RECORD_SIGNATURE, UNREADABLE_LINE_RECORD_VERSION,
                                        UNREADABLE_LINE_RECORD_SLOTS, sizeof(UnreadableLineSlot), pack, fresh,
                                        "UnreadableLines");
    if (first == nullptr)
        return false;
    auto* slots = reinterpret_cast<UnreadableLineSlot*>(first);
    for (uint32_t i = 0; i < UNREADABLE_LINE_RECORD_SLOTS; ++i) {
        const uint32_t zonePlusOne = LoadRecordWord(slots[i].zonePlusOne);
        if (zonePlusOne == 0)
            continue;
        Range r{zonePlusOne - 1, LoadRecordWord(slots[i].base), LoadRecordWord(slots[i].from), LoadRecordWord(slots[i].to), 0, 0};
        const uint32_t shape = LoadRecordWord(slots[i].shape);
        r.lineBlocks = shape >> 16;
        r.columns = shape & 0xFFFF;
        // Besides the check, the shape and bounds are tested because blockIn relies on them:
        // lineBlocks is its divisor, and a base above from would make its unsigned subtraction
        // wrap.
        if (LoadRecordWord(slots[i].check) != UnreadableLineSlotCheck(zonePlusOne, r.base, r.from, r.to, shape) ||
            r.lineBlocks == 0 || r.from >= r.to || r.base > r.from) {
            StoreRecordWord(slots[i].zonePlusOne, 0);
            continue;
        }
        m_ranges.push_back(r);
        m_rangeSlots.push_back(static_cast<int>(i));
    }
    m_slots = slots;
    m_count.store(static_cast<uint32_t>(m_ranges.size()));
    return true;
}

// Expects an offset at or above r.base. With base 0, 4 blocks a line and mask 0100 binary, offset
// 24576 is block 6, column 6 % 4 = 2, whose bit is set.
bool UnreadableLines::blockIn(const Range& r, uint64_t offset) const
{
    const uint64_t column = (offset - r.base) / kBlock % r.lineBlocks;
    return column < 32 && (r.columns >> column & 1) != 0;
}

bool UnreadableLines::Overlaps(uint32_t zone, uint64_t offset, uint64_t length) const
{
    // Cheap way out for the usual case of nothing lost; the acquire pairs with the release stores
    // made when a range is added or removed.
    if (m_count.load(std::memory_order_acquire) == 0 || length == 0)
        return false;
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t end = offset + length;
    for (const Range& r : m_ranges) {
        // Both intervals are half-open, so a read that ends exactly at r.from does not touch the
        // range.
        if (r.zone != zone || end <= r.from || offset >= r.to)
            continue;
        // Rounded down to a block start, as one lost block spoils a read of any part of it: a read
        // at 9000 is tested from 8192.
        const uint64_t a = std::max<uint64_t>(offset, r.from) / kBlock * kBlock;
        const uint64_t b = std::min<uint64_t>(end, r.to);
        // One line's worth of blocks shows every column.
        for (uint64_t o = a; o < b && o < a + uint64_t(r.lineBlocks) * kBlock; o += kBlock)
            if (blockIn(r, o))
                return true;
    }
    return false;
}

// Adds the range at the end of m_ranges, so indexes the callers hold stay valid. The caller holds
// m_lock. False means a record is attached but has no free slot; with no record it returns true,
// as there is no stored copy to preserve.
bool UnreadableLines::storeLocked(const Range& r)
{
    int slot = -1;
    if (m_slots != nullptr) {
        std::vector<bool> used(UNREADABLE_LINE_RECORD_SLOTS, false);
        for (int s : m_rangeSlots)
            if (s >= 0)
                used[static_cast<size_t>(s)] = true;
        // Kept slots belong to no range in memory any more but still hold the only stored copy of
        // one, so they must not be reused.
        for (int s : m_keptSlots)
            used[static_cast<size_t>(s)] = true;
        for (uint32_t i = 0; i < UNREADABLE_LINE_RECORD_SLOTS && slot < 0; ++i)
            if (!used[i])
                slot = static_cast<int>(i);
        if (slot < 0)
            tracef(zoneTraceErrorFlow, "UnreadableLines: record full, zone %u lines %u-%u kept in memory only\n",
                   unsigned(r.zone), unsigned(r.from), unsigned(r.to));
    }
    if (slot >= 0) {
        UnreadableLineSlot& s = m_slots[slot];
        const uint32_t shape = shapeOf(r);
        StoreRecordWord(s.base, r.base);
        StoreRecordWord(s.from, r.from);
        StoreRecordWord(s.to, r.to);
        StoreRecordWord(s.shape, shape);
        StoreRecordWord(s.check, UnreadableLineSlotCheck(r.zone + 1, r.base, r.from, r.to, shape));
        // Last, so that a cut before this word leaves the slot free rather than half filled.
        StoreRecordWord(s.zonePlusOne, r.zone + 1);
    }
    m_ranges.push_back(r);
    m_rangeSlots.push_back(slot);
    m_count.store(static_cast<uint32_t>(m_ranges.size()), std::memory_order_release);
    return slot >= 0 || m_slots == nullptr;
}

// Erasing moves later entries down by one, so a loop that clears entry i must look at i again.
// With keepStored the range leaves memory, but its slot keeps its words for the next Attach to
// read.
void UnreadableLines::clearLocked(size_t i, bool keepStored)
{
    if (m_rangeSlots[i] >= 0 && m_slots != nullptr) {
        if (keepStored)
            m_keptSlots.push_back(m_rangeSlots[i]);
        else
            StoreRecordWord(m_slots[m_rangeSlots[i]].zonePlusOne, 0);
    }
    m_ranges.erase(m_ranges.begin() + static_cast<long>(i));
    m_rangeSlots.erase(m_rangeSlots.begin() + static_cast<long>(i));
    m_count.store(static_cast<uint32_t>(m_ranges.size()), std::memory_order_release);
}

void UnreadableLines::Record(const Range& r)
{
    // An empty range or mask marks no block, and a zero lineBlocks would be a zero divisor below
    // and in blockIn.
    if (r.from >= r.to || r.lineBlocks == 0 || r.columns == 0)
        return;
    std::lock_guard<std::mutex> hold(m_lock);
    Range merged = r;
    // A long write lost piece after piece: one range for the run. The new
    // slot goes in before the old one goes, so a cut keeps at least one.
    for (size_t i = 0; i < m_ranges.size(); ++i) {
        const Range& o = m_ranges[i];
        // The mask counts columns from base, so two ranges can share one only if their bases lie
        // whole lines apart. With 4 blocks a line (16384 bytes), bases 0 and 32768 can merge, 0
        // and 4096 cannot.
        const uint64_t apart = std::max(o.base, r.base) - std::min(o.base, r.base);
        if (o.zone != r.zone || o.lineBlocks != r.lineBlocks || o.columns != r.columns ||
            apart % (uint64_t(r.lineBlocks) * kBlock) != 0)
            continue;
        // Touching ranges merge too: 0-16384 and 16384-32768 become 0-32768.
        if (r.from > o.to || r.to < o.from)
            continue;
        merged.base = std::min(o.base, r.base);
        merged.from = std::min(o.from, r.from);
        merged.to = std::max(o.to, r.to);
        // Full: the old slot stays stored, as it is all a cut would leave.
        clearLocked(i, !storeLocked(merged));
        return;
    }
    storeLocked(merged);
}

void UnreadableLines::Rewritten(uint32_t zone, uint64_t start, uint64_t length)
{
    if (m_count.load(std::memory_order_acquire) == 0 || length == 0)
        return;
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t end = start + length;
    for (size_t i = 0; i < m_ranges.size();) {
        // A copy, because storeLocked appends to m_ranges and may move its elements.
        const Range o = m_ranges[i];
        if (o.zone != zone || end <= o.from || start >= o.to) {
            ++i;
            continue;
        }
        // What lies either side of the write stays unreadable; when a side
        // finds no slot, the whole range stays stored (a cut marks more than
        // is lost, never less).
        bool stored = true;
        // The remainders keep the old base, so their columns still count alike. Rewriting
        // 16384-32768 of a range 0-49152 leaves 0-16384 and 32768-49152; the loop meets both again
        // at the end of the list and skips them, as they lie outside the write.
        if (o.from < start)
            stored = storeLocked({o.zone, o.base, o.from, static_cast<uint32_t>(start), o.lineBlocks, o.columns});
        // The call stands before "&& stored" so that this side is recorded even when the first one
        // found no slot.
        if (end < o.to)
            stored = storeLocked({o.zone, o.base, static_cast<uint32_t>(end), o.to, o.lineBlocks, o.columns}) && stored;
        clearLocked(i, !stored);
    }
}

void UnreadableLines::MoveZone(uint32_t from, uint32_t to)
{
    if (m_count.load(std::memory_order_acquire) == 0 || from == to)
        return;
    std::lock_guard<std::mutex> hold(m_lock);
    for (size_t i = 0; i < m_ranges.size();) {
        // The ranges of the target zone describe its former contents, so they go before the moved
        // ones arrive under the same number.
        if (m_ranges[i].zone == to)
            clearLocked(i);
        else
            ++i;
    }
    const size_t held = m_ranges.size();
    // Visits just the entries present before the loop, as moved copies are appended behind them.
    // For zones 5, 7, 5 moving 5 to 9, the list goes 7, 5, 9 and then 7, 9, 9, and the loop ends
    // after three steps.
    for (size_t i = 0, seen = 0; seen < held; ++seen) {
        if (m_ranges[i].zone != from) {
            ++i;
            continue;
        }
        Range moved = m_ranges[i];
        moved.zone = to;
        storeLocked(moved);
        clearLocked(i);
    }
}

std::vector<UnreadableLines::Range> UnreadableLines::ranges() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ranges;
}

uint32_t UnreadableLines::slotsInUse() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_slots == nullptr)
        return 0;
    // Ranges held in memory only have slot -1 and are left out; kept slots are added, as they
    // still occupy the record.
    return static_cast<uint32_t>(std::count_if(m_rangeSlots.begin(), m_rangeSlots.end(), [](int s) { return s >= 0; }) +
                                 m_keptSlots.size());
}
