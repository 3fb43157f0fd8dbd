#pragma once

// Field access shared by the page decoders and the select page builders.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mgmtpages::fields {

inline uint64_t be(const std::vector<uint8_t>& b, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | b[at + i];
    return v;
}

inline void putBe(std::vector<uint8_t>& b, size_t at, size_t n, uint64_t v)
{
    for (size_t i = 0; i < n; ++i)
        b[at + n - 1 - i] = uint8_t(v >> (8 * i));
}

inline std::string num(uint64_t v) { return std::to_string(v); }

// Text of a fixed field up to its first NUL, non-printables as '.'.
inline std::string text(const std::vector<uint8_t>& b, size_t at, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && b[at + i] != 0; ++i)
        s.push_back(std::isprint(b[at + i]) ? char(b[at + i]) : '.');
    return s;
}

inline std::string hex(uint64_t v, int digits)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace mgmtpages::fields
