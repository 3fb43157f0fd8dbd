// The iSCSI wire format: field access and the text of key=value pairs.
#include "sim/iscsi/IscsiPdu.h"

#include <cctype>
#include <set>

namespace sim::iscsi {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void putBe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void putBe24(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

bool decodeLun(const uint8_t field[8], uint16_t& lun)
{
    for (int i = 2; i < 8; ++i)
        if (field[i]) return false;
    switch (field[0] >> 6) {
    case 0:  // peripheral: bus 0 only
        if (field[0] != 0) return false;
        lun = field[1];
        return true;
    case 1:  // flat space
        lun = static_cast<uint16_t>((field[0] & 0x3F) << 8 | field[1]);
        return true;
    default: return false;
    }
}

void encodeLun(uint8_t field[8], uint16_t lun)
{
    for (int i = 0; i < 8; ++i) field[i] = 0;
    if (lun < 256) {
        field[1] = static_cast<uint8_t>(lun);
    } else {
        field[0] = static_cast<uint8_t>(0x40 | ((lun >> 8) & 0x3F));
        field[1] = static_cast<uint8_t>(lun);
    }
}

bool parseText(const uint8_t* data, size_t bytes, TextPairs& out)
{
    out.clear();
    std::set<std::string> seen;
    size_t i = 0;
    while (i < bytes) {
        size_t end = i;
        while (end < bytes && data[end] != 0) ++end;
        if (end == bytes) return false;  // the last pair lacks its NUL
        if (end == i) {                  // padding NULs may end the text, nothing else may follow them
            for (size_t j = i; j < bytes; ++j)
                if (data[j]) return false;
            return true;
        }
        const std::string pair(reinterpret_cast<const char*>(data + i), end - i);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0 || eq > kMaxKeyBytes) return false;
        const std::string key = pair.substr(0, eq);
        for (unsigned char c : key)
            if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != ':' && c != '+' && c != '@')
                return false;
        std::string value = pair.substr(eq + 1);
        if (value.size() > kMaxValueBytes) return false;
        for (unsigned char c : value)
            if (c < 0x20 || c > 0x7E) return false;
        if (!seen.insert(key).second) return false;
        out.emplace_back(key, std::move(value));
        i = end + 1;
    }
    return true;
}

void appendText(std::vector<uint8_t>& out, const std::string& key, const std::string& value)
{
    out.insert(out.end(), key.begin(), key.end());
    out.push_back('=');
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(0);
}

bool parseNumber(const std::string& value, uint64_t max, uint64_t& out)
{
    if (value.empty() || value.size() > 20) return false;
    uint64_t n = 0;
    size_t i = 0;
    unsigned base = 10;
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (; i < value.size(); ++i) {
        const char c = value[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        if (d > max || n > (max - d) / base) return false;
        n = n * base + d;
    }
    out = n;
    return true;
}

}  // namespace sim::iscsi
