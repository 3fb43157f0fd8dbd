#ifndef OVU_HOSTFS_GUID_H
#define OVU_HOSTFS_GUID_H

// A 16-byte globally unique identifier as GPT and Ext2/3 store it. The text
// form groups 8-4-4-4-12 hexadecimal digits; the first three groups are
// little-endian numbers, the last two stored in text order.

#include <cstdint>
#include <ostream>
#include <type_traits>

struct Guid
{
    static constexpr unsigned Bytes = 16;
    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
    static constexpr unsigned TextLength = 36;

    unsigned char bytes[Bytes];

    // Leaves the bytes as they are, so that a record can be laid over a sector.
    Guid() = default;
    // The canonical text form, either case; any other text gives the null GUID.
    explicit Guid(const char* text);

    bool IsNull() const;
    bool IsF() const;
    bool operator==(const Guid& other) const;
    bool operator!=(const Guid& other) const { return !(*this == other); }

    // A new value from the real-time clock, the pseudo-random generator and
    // the time base.
    void Generate();

    // The text form in lower case; the stream's format is kept.
    void Dump(std::ostream& os) const;
};
static_assert(sizeof(Guid) == 16 && alignof(Guid) == 1);
static_assert(std::is_trivially_copyable_v<Guid> && std::is_trivially_default_constructible_v<Guid>);

std::ostream& operator<<(std::ostream& os, const Guid& guid);

#endif
