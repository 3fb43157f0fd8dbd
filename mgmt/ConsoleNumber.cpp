#include "mgmt/ConsoleNumber.h"

#include <cctype>

#include <cerrno>
#include <cstdlib>

#include "util/HexDump.h"

uint64_t consoleStrtoull(const char* text, char** end, int)
{
    uint64_t value = 0;
    const char* p = text;
    if (p && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (int n = 0; n < 16; ++n, ++p) {
            const int d = hexDigitValue(*p);
            if (d < 0)
                break;
            value = value << 4 | uint64_t(d);
        }
    } else if (p) {
        for (; *p >= '0' && *p <= '9'; ++p) {
            const uint64_t d = uint64_t(*p - '0');
            if (value > (UINT64_MAX - d) / 10)
                break;
            value = value * 10 + d;
        }
    }
    if (end)
        *end = const_cast<char*>(p);
    return value;
}

bool consoleLbaArgument(const char* text, uint64_t& lba)
{
    if (text == nullptr)
        return false;
    char* end = nullptr;
    lba = consoleStrtoull(text, &end, 0);
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // The parser stops before a digit that would not fit: digits left over
    // mean a number past 64 bits.
    return !(hex ? std::isxdigit(static_cast<unsigned char>(*end)) : (*end >= '0' && *end <= '9'));
}

bool ParseConsoleNumber32(const char* text, uint32_t& value)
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
