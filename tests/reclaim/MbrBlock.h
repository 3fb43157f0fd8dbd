// A master boot record as the host writes it: up to four table entries and
// the signature.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "hostfs/MasterBootRecord.h"

namespace reclaimtest {

inline std::vector<uint8_t> mbr(std::initializer_list<MptRecord> entries)
{
    std::vector<uint8_t> b(512, 0);
    unsigned n = 0;
    for (const MptRecord& e : entries)
        std::memcpy(b.data() + MasterBootRecord::BootCodeBytes + 16 * n++, &e, sizeof e);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

}  // namespace reclaimtest
