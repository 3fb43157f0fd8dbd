/*
 * Keeps one battery-backed word per logical disk, holding the signature while the disk is marked
 * and zero once the mark is dropped. Until Attach finds a record, marking and clearing store
 * nothing. Seat and Assigned fill the slot table through which MissedOnSlot finds the logical
 * disk, and m_members decides which disks Missed may mark. One mutex guards all of this state.
 */
#include "pack/MissedWrites.h"

#include "pack/DIS.h"

MissedWrites* MissedWrites::GetInstance()
{
    static MissedWrites instance;
    return &instance;
}

uint32_t MissedWrites::Attach(uint32_t pack0, uint32_t pack1, uint32_t members, bool fresh)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_record = nullptr;
    m_members = members;
    // The seating is forgotten too, so Seat has to be called again after each Attach before
    // MissedOnSlot can mark a disk.
    std::fill(std::begin(m_ldOfSlot), std::end(m_ldOfSlot), NoDisk);
    const uint64_t pack = uint64_t(pack1) << 32 | pack0;
    unsigned char* first = TakeUpNvramRecord(NVRAM_ID_MISSED_WRITES, MISSED_WRITES_BYTES, MISSED_WRITES_SIGNATURE,
                                             MISSED_WRITES_VERSION, MISSED_WRITES_DISKS, sizeof(LE32), pack, fresh);
    if (first == nullptr) {
        dpmTraceWarn << "DPM: no battery-backed record of missed writes" << std::endl;
        return 0;
    }
    m_record = reinterpret_cast<LE32*>(first);
    uint32_t marked = 0;
    for (uint32_t ld = 0; ld < MISSED_WRITES_DISKS; ++ld)
        if (LoadNvramWord(m_record[ld]) == MISSED_WRITES_SIGNATURE)
            marked |= uint32_t(1) << ld;
    return marked;
}

void MissedWrites::Missed(uint16_t ld)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // With m_members 0b0101, disk 2 goes on to be marked and disk 1 returns here.
    if (m_record == nullptr || ld >= MISSED_WRITES_DISKS || (m_members >> ld & 1) == 0)
        return;
    if (LoadNvramWord(m_record[ld]) != MISSED_WRITES_SIGNATURE)
        StoreNvramWord(m_record[ld], MISSED_WRITES_SIGNATURE);
}

void MissedWrites::MissedOnSlot(uint16_t slot)
{
    uint16_t ld = NoDisk;
    {
        // The lock ends with this block because Missed takes the same non-recursive mutex.
        std::lock_guard<std::mutex> hold(m_lock);
        if (slot < MISSED_WRITES_DISKS)
            ld = m_ldOfSlot[slot];
    }
    if (ld != NoDisk)
        Missed(ld);
}

void MissedWrites::Seat(uint16_t ld, uint16_t slot)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (slot >= MISSED_WRITES_DISKS || ld >= MISSED_WRITES_DISKS)
        return;
    // A logical disk sits in one slot at most: moving disk 3 from slot 5 to slot 7 empties slot 5
    // first.
    for (uint16_t& seated : m_ldOfSlot)
        if (seated == ld)
            seated = NoDisk;
    m_ldOfSlot[slot] = ld;
}

void MissedWrites::Assigned(uint16_t ld, uint16_t slot)
{
    if (ld >= MISSED_WRITES_DISKS)
        return;
    // Seat locks for itself, so it must run before the lock below is taken.
    Seat(ld, slot);
    std::lock_guard<std::mutex> hold(m_lock);
    m_members |= uint32_t(1) << ld;
    if (m_record != nullptr && LoadNvramWord(m_record[ld]) != 0)
        StoreNvramWord(m_record[ld], 0);
}

void MissedWrites::Written(uint32_t members)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_members = members;
    if (m_record == nullptr)
        return;
    // A disk still in members keeps its mark, so the next Attach reports it again.
    for (uint32_t ld = 0; ld < MISSED_WRITES_DISKS; ++ld)
        if ((members >> ld & 1) == 0 && LoadNvramWord(m_record[ld]) != 0)
            StoreNvramWord(m_record[ld], 0);
}

void MissedWrites::Detach()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_record = nullptr;
    m_members = 0;
}

uint32_t MissedWrites::Marked() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    uint32_t marked = 0;
    for (uint32_t ld = 0; m_record != nullptr && ld < MISSED_WRITES_DISKS; ++ld)
        if (LoadNvramWord(m_record[ld]) == MISSED_WRITES_SIGNATURE)
            marked |= uint32_t(1) << ld;
    return marked;
}
