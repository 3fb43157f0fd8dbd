#ifndef OVU_CAT_CATLOOKUPTABLE_CATENTRY_H
#define OVU_CAT_CATLOOKUPTABLE_CATENTRY_H

// One entry of the cluster allocation table: 7 packed bytes mapping a 4096-byte
// host cluster of a LUN to a cluster of a zone. CAT sectors, entry buffers and
// the lookup-table record are byte arrays of these, so the layout is fixed:
//   byte 0     zone bits 0-7
//   byte 1     zone bits 8-13 (bits 0-5), cluster bits 0-1 (bits 6-7)
//   byte 2     cluster bits 2-9
//   byte 3     cluster bits 10-17
//   byte 4     code (bits 0-2), zone bits 14-17 (bits 3-6), bit 7 reserved
//   byte 5     scavenger tick of the last change of the code
//   byte 6     scavenger tick of the cluster's last host write
// Zone and cluster both 0 map nothing: zone 0 never holds host data.

#include <cstdint>
#include <iosfwd>

class CATEntry
{
public:
    static constexpr uint32_t kBytes = 7;
    static constexpr uint32_t kZoneLimit = 1u << (14 + 4);

    // What the code says of the entry. Codes 5 to 7 are not used.
    enum Code : uint8_t {
        NeverWritten = 0,
        HostWritten = 1,
        ClearedByOverwrite = 2,
        ClearedByReclaim = 3,
        Relocated = 4,
    };

    uint32_t GetZoneNumber() const
    {
        return uint32_t(b[0]) + 256u * (b[1] & 0x3Fu) + (uint32_t(b[4] & 0x78u) << 11);
    }
    uint32_t GetClusterNumber() const { return (b[1] >> 6) + 4u * b[2] + 1024u * b[3]; }
    uint8_t GetHashKey() const { return b[4] & 7u; }
    uint8_t GetHashTick() const { return b[5]; }
    uint8_t GetTimestamp() const { return b[6]; }
    bool MapsNothing() const { return GetZoneNumber() == 0 && GetClusterNumber() == 0; }

    // zoneNumber below 2^18, asserted in every mode. Other bits of bytes 1 and 4 stay.
    void SetZoneNumber(uint32_t zoneNumber);
    // Taken modulo 2^18; the zone bits of byte 1 stay.
    void SetClusterNumber(uint32_t clusterNumber)
    {
        b[1] = uint8_t((b[1] & 0x3Fu) | ((clusterNumber & 3u) << 6));
        b[2] = uint8_t(clusterNumber >> 2);
        b[3] = uint8_t(clusterNumber >> 10);
    }
    // Stores the code (a code above 7 is asserted in lab mode, masked otherwise)
    // and stamps byte 5 with the scavenger ticker's current tick.
    void SetHashKey(uint8_t hashKey);
    void SetTimestamp(uint8_t tick) { b[6] = tick; }
    void Clear()
    {
        for (uint8_t& x : b)
            x = 0;
    }

    // Same zone, and other's cluster is this one's plus 1; codes and ticks not compared.
    bool IsContiguous(const CATEntry& other) const;
    std::ostream& Dump(std::ostream& os) const;

    // The raw bytes, as they lie in a CAT sector.
    uint8_t b[kBytes] = {};
};
static_assert(sizeof(CATEntry) == CATEntry::kBytes, "a CAT entry is 7 packed bytes");

std::ostream& operator<<(std::ostream& os, const CATEntry& entry);

#endif
