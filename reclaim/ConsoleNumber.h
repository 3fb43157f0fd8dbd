#ifndef OVU_RECLAIM_CONSOLENUMBER_H
#define OVU_RECLAIM_CONSOLENUMBER_H

// A console word of the space-tracking commands as a number: decimal, "0x"
// hexadecimal or leading-0 octal; the whole word, within 32 bits.

#include <cerrno>
#include <cstdint>
#include <cstdlib>

inline bool ParseConsoleNumber32(const char* text, uint32_t& value)
{
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    value = uint32_t(v);
    return true;
}

#endif
