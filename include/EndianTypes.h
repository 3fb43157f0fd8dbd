#pragma once

// Fixed-byte-order integer fields for on-disk and host structures that are laid
// over raw sector buffers. Each type is exactly its width in bytes, has alignment
// 1 and can sit at any offset inside a packed record; its bytes are only ever
// touched through memcpy, so unaligned fields are safe on every processor.

#include <bit>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <type_traits>

namespace endian_detail {

template <typename T>
constexpr T byteSwap(T v)
{
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(__builtin_bswap32(v));
    else
        return static_cast<T>(__builtin_bswap64(v));
}

// T is the unsigned host type; BigEndian picks the stored order.
template <typename T, bool BigEndian>
class EndianField {
    static_assert(std::is_unsigned_v<T>);
    static constexpr bool swap = BigEndian != (std::endian::native == std::endian::big);

public:
    using value_type = T;

    // Trivial so that a structure of fields can be overlaid on a buffer without
    // touching its bytes.
    EndianField() = default;
    EndianField(T v) { store(v); }

    EndianField& operator=(T v)
    {
        store(v);
        return *this;
    }

    operator T() const { return load(); }
    T get() const { return load(); }

    EndianField& operator+=(T v) { return *this = static_cast<T>(load() + v); }
    EndianField& operator-=(T v) { return *this = static_cast<T>(load() - v); }
    EndianField& operator|=(T v) { return *this = static_cast<T>(load() | v); }
    EndianField& operator&=(T v) { return *this = static_cast<T>(load() & v); }
    EndianField& operator++() { return *this += 1; }
    EndianField& operator--() { return *this -= 1; }
    T operator++(int)
    {
        T old = load();
        *this = static_cast<T>(old + 1);
        return old;
    }
    T operator--(int)
    {
        T old = load();
        *this = static_cast<T>(old - 1);
        return old;
    }

private:
    T load() const
    {
        T v;
        std::memcpy(&v, bytes, sizeof v);
        return swap ? byteSwap(v) : v;
    }
    void store(T v)
    {
        if (swap)
            v = byteSwap(v);
        std::memcpy(bytes, &v, sizeof v);
    }

    unsigned char bytes[sizeof(T)];
};

} // namespace endian_detail

using BE16 = endian_detail::EndianField<uint16_t, true>;
using LE16 = endian_detail::EndianField<uint16_t, false>;
using BE32 = endian_detail::EndianField<uint32_t, true>;
using LE32 = endian_detail::EndianField<uint32_t, false>;
using BE64 = endian_detail::EndianField<uint64_t, true>;
using LE64 = endian_detail::EndianField<uint64_t, false>;

static_assert(sizeof(BE16) == 2 && alignof(BE16) == 1);
static_assert(sizeof(LE16) == 2 && alignof(LE16) == 1);
static_assert(sizeof(BE32) == 4 && alignof(BE32) == 1);
static_assert(sizeof(LE32) == 4 && alignof(LE32) == 1);
static_assert(sizeof(BE64) == 8 && alignof(BE64) == 1);
static_assert(sizeof(LE64) == 8 && alignof(LE64) == 1);
static_assert(std::is_trivially_copyable_v<BE32> && std::is_standard_layout_v<BE32>);
static_assert(std::is_trivially_default_constructible_v<LE64>);

// The host value, in the stream's current number format.
inline std::ostream& operator<<(std::ostream& out, const BE16& v) { return out << static_cast<unsigned short>(v.get()); }
inline std::ostream& operator<<(std::ostream& out, const LE16& v) { return out << static_cast<unsigned short>(v.get()); }
inline std::ostream& operator<<(std::ostream& out, const BE32& v) { return out << static_cast<unsigned long>(v.get()); }
inline std::ostream& operator<<(std::ostream& out, const LE32& v) { return out << static_cast<unsigned long>(v.get()); }
inline std::ostream& operator<<(std::ostream& out, const BE64& v) { return out << static_cast<unsigned long long>(v.get()); }
inline std::ostream& operator<<(std::ostream& out, const LE64& v) { return out << static_cast<unsigned long long>(v.get()); }
