#include "mgmt/ConsoleNumber.h"

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

uint64_t consoleStrtoull(const char* text, char** end, int)
{
    uint64_t value = 0;
    const char* p = text;
    if (p && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (int n = 0; n < 16; ++n, ++p) {
            const int d = hexDigit(*p);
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
