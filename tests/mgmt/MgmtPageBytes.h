#ifndef OVU_TESTS_MGMT_MGMTPAGEBYTES_H
#define OVU_TESTS_MGMT_MGMTPAGEBYTES_H

// Page bytes for the management tests: command blocks, page frames,
// big-endian fields and decoded fields as text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mgmttest {

using Bytes = std::vector<uint8_t>;

// Mode sense and mode select command blocks for a page.
inline Bytes sense(uint8_t page, uint8_t b4 = 0) { return {0x5A, 0, 0, page, b4, 0, 0, 4, 0, 0}; }
inline Bytes select(uint8_t page) { return {0x55, 0x10, 0, page, 0, 0, 0, 2, 0, 0}; }

// A zeroed page of `size` bytes, header included, framed as the server frames it.
inline Bytes frame(uint8_t code, size_t size)
{
    Bytes b(size, 0);
    b[0] = 0x7A;
    b[1] = code;
    b[2] = uint8_t((size - 4) >> 8);
    b[3] = uint8_t(size - 4);
    return b;
}

inline uint64_t be(const Bytes& b, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | b[at + i];
    return v;
}

inline void putBe(Bytes& b, size_t at, size_t n, uint64_t v)
{
    for (size_t i = 0; i < n; ++i)
        b[at + n - 1 - i] = uint8_t(v >> (8 * i));
}

// Decoded fields, one "name: value" line each.
inline std::string lines(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out;
    for (const auto& f : fields)
        out += f.first + ": " + f.second + "\n";
    return out;
}

}  // namespace mgmttest

#endif
