#ifndef OVU_ZONE_STRIPELINERECORD_H
#define OVU_ZONE_STRIPELINERECORD_H

// The stripe lines in flight, kept in battery-backed memory
// (zone/StripeLineRecordFormat.h). A stripe-line write names its lines before
// its first column goes to a disk and drops them after its last; after a
// power cut the lines still named may hold columns of two generations, and
// their parity is recomputed from their data columns before the redundancy
// is relied on (ZoneManager::ResyncLinesInFlight at pack load).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "include/EndianTypes.h"

struct StripeLineSlot;

// The battery-backed records' words, stored and loaded one at a time through
// the platform, so that a cut falls between two of them.
void StoreRecordWord(LE32& field, uint32_t value);
uint32_t LoadRecordWord(const LE32& field);
// The slots of the record in the buffer of the id: laid out afresh, every
// slot free (its first word 0), when `fresh` or when the header does not
// carry the signature, version, slot count and pack id. Null, traced with
// `what`, when no buffer of `bytes` is listed.
unsigned char* TakeUpRecord(uint32_t id, uint32_t bytes, uint32_t signature, uint32_t version, uint32_t slots,
                            size_t slotBytes, uint64_t pack, bool fresh, const char* what);

class StripeLineRecord
{
public:
    static StripeLineRecord* GetInstance();

    struct Lines
    {
        uint32_t zone;
        uint32_t start;
        uint32_t length;
    };

    // At pack load: takes up the record in battery-backed memory, laying it
    // out afresh when it holds none (new or lost memory), holds another
    // pack's (pack: the id's word 1 << 32 | word 0), or `fresh` (the zone
    // table was just made). The lines it names are kept as pending until
    // dropped. False when no buffer is listed for it: writes then go
    // unrecorded.
    bool Attach(uint64_t pack, bool fresh);
    bool attached() const;
    // The lines the record named when it was taken up and not yet dropped.
    std::vector<Lines> pending() const;
    // One pending entry made good (its lines rewritten consistently).
    void dropPending(const Lines& lines);

    // Names the lines for the life of the object; waits for a free slot when
    // every slot is in use. Does nothing while no record is attached.
    class Hold
    {
    public:
        Hold(uint32_t zone, uint32_t start, uint32_t length);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        int m_slot;
    };

    // For the tests: the slots in use now.
    uint32_t slotsInUse() const;

private:
    StripeLineRecord() = default;

    int take(uint32_t zone, uint32_t start, uint32_t length);
    void give(int slot);
    static void store(StripeLineSlot& s, uint32_t zonePlusOne, uint32_t start, uint32_t length);
    static void clearSlot(StripeLineSlot& s);

    mutable std::mutex m_lock;  // guards the free list, the pending list and the slots' use
    std::condition_variable m_freed;
    StripeLineSlot* m_slots = nullptr;
    std::vector<int> m_free;
    std::vector<int> m_pendingSlots;
    std::vector<Lines> m_pending;
};

#endif
