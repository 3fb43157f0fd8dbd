#include "hostfs/Guid.h"

#include <cstdlib>
#include <cstring>

#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "util/HexDump.h"

namespace {

bool isDashAt(unsigned i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The digits of text[from, to) as a number; the text is canonical already.
uint32_t number(const char* text, unsigned from, unsigned to)
{
    uint32_t v = 0;
    for (unsigned i = from; i < to; ++i)
        v = (v << 4) | uint32_t(hexDigitValue(text[i]));
    return v;
}

void putLe32(unsigned char* p, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

Guid::Guid(const char* text)
{
    std::memset(bytes, 0, sizeof bytes);
    if (text == nullptr)
        return;
    // Checked whole before a byte is stored: a text of any other form leaves
    // the null GUID and is never read past its end.
    for (unsigned i = 0; i < TextLength; ++i) {
        if (text[i] == '\0')
            return;
        if (isDashAt(i) ? text[i] != '-' : hexDigitValue(text[i]) < 0)
            return;
    }
    if (text[TextLength] != '\0')
        return;
    putLe32(bytes, number(text, 0, 8));
    const uint32_t g2 = number(text, 9, 13);
    const uint32_t g3 = number(text, 14, 18);
    const uint32_t g4 = number(text, 19, 23);
    bytes[4] = static_cast<unsigned char>(g2);
    bytes[5] = static_cast<unsigned char>(g2 >> 8);
    bytes[6] = static_cast<unsigned char>(g3);
    bytes[7] = static_cast<unsigned char>(g3 >> 8);
    bytes[8] = static_cast<unsigned char>(g4 >> 8);
    bytes[9] = static_cast<unsigned char>(g4);
    for (unsigned i = 0; i < 6; ++i)
        bytes[10 + i] = static_cast<unsigned char>(number(text, 24 + 2 * i, 26 + 2 * i));
}

bool Guid::IsNull() const
{
    for (unsigned char b : bytes)
        if (b != 0x00)
            return false;
    return true;
}

bool Guid::IsF() const
{
    for (unsigned char b : bytes)
        if (b != 0xFF)
            return false;
    return true;
}

bool Guid::operator==(const Guid& other) const { return std::memcmp(bytes, other.bytes, Bytes) == 0; }

void Guid::Generate()
{
    struct timespec now {};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    putLe32(bytes, static_cast<uint32_t>(now.tv_sec));
    putLe32(bytes + 4, static_cast<uint32_t>(now.tv_nsec));
    const uint32_t r1 = static_cast<uint32_t>(std::rand());
    const uint32_t r2 = static_cast<uint32_t>(std::rand());
    const uint64_t t = getTimebase();
    putLe32(bytes + 8, r2 ^ static_cast<uint32_t>(t));
    putLe32(bytes + 12, r1 ^ static_cast<uint32_t>(t >> 32));
    bytes[7] &= 0x0F;
    bytes[9] &= static_cast<unsigned char>(~0x70);
}

void Guid::Dump(std::ostream& os) const
{
    // Formatted aside, so the stream's own format applies to the text as a whole.
    static constexpr int order[Bytes] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr char digits[] = "0123456789abcdef";
    char text[TextLength + 1];
    unsigned k = 0;
    for (unsigned i = 0; i < Bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[k++] = '-';
        text[k++] = digits[bytes[order[i]] >> 4];
        text[k++] = digits[bytes[order[i]] & 0xF];
    }
    text[k] = '\0';
    os << text;
}

std::ostream& operator<<(std::ostream& os, const Guid& guid)
{
    guid.Dump(os);
    return os;
}
