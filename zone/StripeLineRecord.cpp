/*
 * Keeps a fixed array of battery-backed slots in step with an in-memory free list, so that
 * stripe-line writes still open at a power cut are found at the next attach. Attach sorts the
 * slots into pending and free; until it succeeds, a Hold records nothing. From then on a Hold
 * takes a slot when built and gives it back when destroyed, waiting while none is free, and
 * pending slots come back through dropPending. One mutex guards the lists and the slot words.
 */
#include "zone/StripeLineRecord.h"

#include <cstring>

#include "platform/nvram.h"
#include "sim/platform.h"
#include "zone/StripeLineRecordFormat.h"
#include "zone/ZoneTrace.h"

void StoreRecordWord(LE32& field, uint32_t value) { StoreNvramWord(field, value); }

uint32_t LoadRecordWord(const LE32& field) { return LoadNvramWord(field); }

unsigned char* TakeUpRecord(uint32_t id, uint32_t bytes, uint32_t signature, uint32_t version, uint32_t slots,
                            size_t slotBytes, uint64_t pack, bool fresh, const char* what)
{
    unsigned char* first = TakeUpNvramRecord(id, bytes, signature, version, slots, slotBytes, pack, fresh);
    // Not fatal: the calling Attach returns false with m_slots still null, and its class goes on
    // without stored slots.
    if (first == nullptr)
        tracef(zoneTraceErrorFlow, "%s: no battery-backed buffer, kept in memory only\n", what);
    return first;
}


StripeLineRecord* StripeLineRecord::GetInstance()
{
    static StripeLineRecord instance;
    return &instance;
}

bool StripeLineRecord::Attach(uint64_t pack, bool fresh)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_slots = nullptr;
    m_free.clear();
    m_pending.clear();
    m_pendingSlots.clear();
    unsigned char* first =
        TakeUpRecord(NVRAM_ID_STRIPE_LINES, STRIPE_LINE_RECORD_BYTES, STRIPE_LINE_RECORD_SIGNATURE,
                     STRIPE_LINE_RECORD_VERSION, STRIPE_LINE_RECORD_SLOTS, sizeof(StripeLineSlot), pack, fresh,
                     "StripeLineRecord");
    if (first == nullptr)
        return false;
    StripeLineSlot* slots = reinterpret_cast<StripeLineSlot*>(first);
    for (uint32_t i = 0; i < STRIPE_LINE_RECORD_SLOTS; ++i) {
        const uint32_t zonePlusOne = LoadRecordWord(slots[i].zonePlusOne);
        const uint32_t start = LoadRecordWord(slots[i].start);
        const uint32_t length = LoadRecordWord(slots[i].length);
        // A non-zero zone word alone proves nothing: the check must match the other words and the
        // length must be non-zero, or the slot is zeroed and freed below.
        if (zonePlusOne != 0 && LoadRecordWord(slots[i].check) == StripeLineSlotCheck(zonePlusOne, start, length) &&
            length != 0) {
            m_pending.push_back({zonePlusOne - 1, start, length});
            // Same index as the entry in m_pending. The slot stays off m_free, so no new write can
            // take it before dropPending.
            m_pendingSlots.push_back(static_cast<int>(i));
            continue;
        }
        if (zonePlusOne != 0)
            clearSlot(slots[i]);
        m_free.push_back(static_cast<int>(i));
    }
    m_slots = slots;
    return true;
}

bool StripeLineRecord::attached() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_slots != nullptr;
}

std::vector<StripeLineRecord::Lines> StripeLineRecord::pending() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pending;
}

void StripeLineRecord::dropPending(const Lines& lines)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (size_t i = 0; i < m_pending.size(); ++i) {
            const Lines& p = m_pending[i];
            // All three fields must match and only the first match goes, so lines listed twice
            // take two calls.
            if (p.zone != lines.zone || p.start != lines.start || p.length != lines.length)
                continue;
            const int slot = m_pendingSlots[i];
            clearSlot(m_slots[slot]);
            m_free.push_back(slot);
            m_pending.erase(m_pending.begin() + static_cast<long>(i));
            m_pendingSlots.erase(m_pendingSlots.begin() + static_cast<long>(i));
            break;
        }
    }
    m_freed.notify_all();
}

uint32_t StripeLineRecord::slotsInUse() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Pending slots count as in use: 3 pending and 2 held leave 123 free, and 128 - 123 = 5.
    return m_slots ? STRIPE_LINE_RECORD_SLOTS - static_cast<uint32_t>(m_free.size()) : 0;
}

void StripeLineRecord::store(StripeLineSlot& s, uint32_t zonePlusOne, uint32_t start, uint32_t length)
{
    // The zone word last: a slot cut short names nothing, and nothing was
    // written to the lines yet.
    StoreRecordWord(s.start, start);
    StoreRecordWord(s.length, length);
    StoreRecordWord(s.check, StripeLineSlotCheck(zonePlusOne, start, length));
    StoreRecordWord(s.zonePlusOne, zonePlusOne);
}

// The other words stay stale, but a zero zone word marks the slot free whatever they hold, and
// store refills them before setting it again.
void StripeLineRecord::clearSlot(StripeLineSlot& s) { StoreRecordWord(s.zonePlusOne, 0); }

int StripeLineRecord::take(uint32_t zone, uint32_t start, uint32_t length)
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_slots == nullptr)
        return -1;
    // A slot is held only across the column writes of one piece, which wait
    // for no other slot.
    m_freed.wait(hold, [this] { return !m_free.empty() || m_slots == nullptr; });
    // The wait also ends when the record is detached, and then m_free may be empty.
    if (m_slots == nullptr)
        return -1;
    const int slot = m_free.back();
    m_free.pop_back();
    // Zone 0 is stored as 1, since 0 in that word means free.
    store(m_slots[slot], zone + 1, start, length);
    return slot;
}

void StripeLineRecord::give(int slot)
{
    // take returned -1, so the write went unrecorded and there is no slot to return.
    if (slot < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_slots == nullptr)
            return;
        clearSlot(m_slots[slot]);
        m_free.push_back(slot);
    }
    m_freed.notify_one();
}

// May block until a slot comes free, so build it before the first column write and keep it until
// the last is done.
StripeLineRecord::Hold::Hold(uint32_t zone, uint32_t start, uint32_t length)
    : m_slot(GetInstance()->take(zone, start, length))
{
}

StripeLineRecord::Hold::~Hold() { GetInstance()->give(m_slot); }
