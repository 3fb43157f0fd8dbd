#include "pack/MissedWrites.h"

#include "pack/DIS.h"
#include "platform/nvram.h"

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
    std::fill(std::begin(m_ldOfSlot), std::end(m_ldOfSlot), NoDisk);
    nvram* nv = nvram::GetInstance();
    unsigned char* buffer = nv->GetBuffer(NVRAM_ID_MISSED_WRITES);
    if (buffer == nullptr || nv->GetBufferSize(NVRAM_ID_MISSED_WRITES) < MISSED_WRITES_BYTES) {
        dpmTraceWarn << "DPM: no battery-backed record of missed writes" << std::endl;
        return 0;
    }
    auto* r = reinterpret_cast<MissedWritesRecord*>(buffer);
    const uint32_t layout = MISSED_WRITES_VERSION << 16 | MISSED_WRITES_DISKS;
    if (fresh || LoadNvramWord(r->signature) != MISSED_WRITES_SIGNATURE || LoadNvramWord(r->layout) != layout ||
        LoadNvramWord(r->packId[0]) != pack0 || LoadNvramWord(r->packId[1]) != pack1) {
        // Everything but the signature first: a layout cut short is laid out again.
        StoreNvramWord(r->signature, 0);
        for (LE32& m : r->missed)
            StoreNvramWord(m, 0);
        StoreNvramWord(r->layout, layout);
        StoreNvramWord(r->packId[0], pack0);
        StoreNvramWord(r->packId[1], pack1);
        StoreNvramWord(r->signature, MISSED_WRITES_SIGNATURE);
    }
    m_record = r;
    uint32_t marked = 0;
    for (uint32_t ld = 0; ld < MISSED_WRITES_DISKS; ++ld)
        if (LoadNvramWord(r->missed[ld]) == MISSED_WRITES_SIGNATURE)
            marked |= uint32_t(1) << ld;
    return marked;
}

void MissedWrites::Missed(uint16_t ld)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_record == nullptr || ld >= MISSED_WRITES_DISKS || (m_members >> ld & 1) == 0)
        return;
    if (LoadNvramWord(m_record->missed[ld]) != MISSED_WRITES_SIGNATURE)
        StoreNvramWord(m_record->missed[ld], MISSED_WRITES_SIGNATURE);
}

void MissedWrites::MissedOnSlot(uint16_t slot)
{
    uint16_t ld = NoDisk;
    {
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
    for (uint16_t& seated : m_ldOfSlot)
        if (seated == ld)
            seated = NoDisk;
    m_ldOfSlot[slot] = ld;
}

void MissedWrites::Assigned(uint16_t ld, uint16_t slot)
{
    if (ld >= MISSED_WRITES_DISKS)
        return;
    Seat(ld, slot);
    std::lock_guard<std::mutex> hold(m_lock);
    m_members |= uint32_t(1) << ld;
    if (m_record != nullptr && LoadNvramWord(m_record->missed[ld]) != 0)
        StoreNvramWord(m_record->missed[ld], 0);
}

void MissedWrites::Written(uint32_t members)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_members = members;
    if (m_record == nullptr)
        return;
    for (uint32_t ld = 0; ld < MISSED_WRITES_DISKS; ++ld)
        if ((members >> ld & 1) == 0 && LoadNvramWord(m_record->missed[ld]) != 0)
            StoreNvramWord(m_record->missed[ld], 0);
}

uint32_t MissedWrites::Marked() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    uint32_t marked = 0;
    for (uint32_t ld = 0; m_record != nullptr && ld < MISSED_WRITES_DISKS; ++ld)
        if (LoadNvramWord(m_record->missed[ld]) == MISSED_WRITES_SIGNATURE)
            marked |= uint32_t(1) << ld;
    return marked;
}
