// The journal's cases on a loaded pack with the map and one LUN: the J1 and
// the write journal, the bytes a case writes and what the LUN reads back.
#pragma once

#include <cstdint>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "host/J1Tag.h"
#include "host/WriteJournal.h"
#include "util/IOTracker.h"

namespace journaltest {

inline J1Tag& j1() { return *J1Tag::GetInstance(); }
inline WriteJournal& wj() { return *WriteJournal::GetInstance(); }

// The bytes of a write of `sectors` at lba in round `round`.
inline std::vector<uint8_t> bytesFor(uint64_t lba, uint32_t sectors, uint8_t round)
{
    std::vector<uint8_t> b(size_t(sectors) * 512);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t((lba * 512 + i) * 13 + round * 101 + i / 512);
    return b;
}

// The LUN's sectors as the host LBA cache and the disks give them.
inline std::vector<uint8_t> readBack(uint64_t lba, uint32_t sectors)
{
    std::vector<uint8_t> out(size_t(sectors) * 512, 0xEE);
    IOTracker iot(IOTracker::READ_ONLY);
    testsupport::childCheck(mapwrite::hlbat().ReadThroughCache(out.data(), mapwrite::kLun, lba, sectors, iot) ==
                                StatusCode::Success,
                            "read back");
    return out;
}

}  // namespace journaltest
