/*
 * Packs zone numbers and codes into the 7-byte entry, tests two entries for adjacency and prints
 * them; each setter replaces its own bits and keeps the neighbouring ones.
 */
#include "cat/catlookuptable/CATEntry.h"

#include <iomanip>
#include <ostream>

#include "cat/catlookuptable/CATLookupTable.h"
#include "include/AssertReport.h"
#include "reclaim/ScavengerTicker.h"
#include "util/Assert.h"

void CATEntry::SetZoneNumber(uint32_t zoneNumber)
{
    OVU_ASSERT_OP(zoneNumber, <, (1 << (14 + 4)));
    // Zone 70000 (0x11170) stores 0x70 in byte 0, 0x11 in bits 0-5 of byte 1 and 4 in bits 3-6 of
    // byte 4.
    b[0] = uint8_t(zoneNumber);
    b[1] = uint8_t((b[1] & 0xC0u) | ((zoneNumber >> 8) & 0x3Fu));
    b[4] = uint8_t((b[4] & 0x87u) | (((zoneNumber >> 14) & 0x0Fu) << 3));
}

void CATEntry::SetHashKey(uint8_t hashKey)
{
    if (InLabMode())
        OVU_ASSERT_OP(hashKey, <=, 7);
    b[4] = uint8_t((b[4] & 0xF8u) | (hashKey & 7u));
    // Stamped on every call, even when the code stays the same.
    b[5] = ScavengerTicker::GetInstance()->tick8();
}

bool CATEntry::IsContiguous(const CATEntry& other) const
{
    if (CLTTraceVrbh.IsTracing())
        CLTTraceVrbh << "mIsContiguous: first = " << GetClusterNumber() << " second = " << other.GetClusterNumber()
                     << std::endl;
    return GetZoneNumber() == other.GetZoneNumber() && other.GetClusterNumber() == GetClusterNumber() + 1;
}

std::ostream& CATEntry::Dump(std::ostream& os) const
{
    const std::ios::fmtflags flags = os.flags();
    const char fill = os.fill();
    // The tick is printed above the code: tick 0x12 with code 1 shows as 0x00001201.
    os << "Zone: " << std::dec << GetZoneNumber() << " Cluster: 0x" << std::hex << std::setfill('0')
       << std::setw(16) << uint64_t(GetClusterNumber()) << " HashKey: 0x" << std::setw(8)
       << (uint32_t(b[5]) * 256u + GetHashKey()) << " Timestamp: 0x" << std::setw(8) << uint32_t(b[6]) << std::endl;
    os.flags(flags);
    os.fill(fill);
    return os;
}

std::ostream& operator<<(std::ostream& os, const CATEntry& entry) { return entry.Dump(os); }
