#include "MgmtPages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/StatusCode.h"
#include "mgmtpages/MgmtArrayPages.h"

namespace mgmtpages {

namespace {

struct PageInfo {
    uint8_t code;
    const char* name;
    const char* alias;
    uint32_t size;  // header included
    uint8_t answer = 0;         // the code the answer carries, when not the page's own
    bool littleLength = false;  // the length low byte first; all zero without a pack
};

constexpr PageInfo kPages[] = {
    {0x01, "CONFIG_INFO", "config", 28},      {0x02, "CAPACITY_INFO", "capacity", 36},
    {0x05, "SYSTEM_INFO", "system", 42},      {0x06, "PROTOCOL_VERSION", "protocol", 6},
    {0x08, "FIRMWARE_INFO", "firmware", 314}, {0x82, "INTERFACE_INFO", "interface", 331},
    {0x03, "SLOT_INFO", "slots", 365},        {0x04, "LUN_INFO", "luns", 157},
    {0x07, "LUN_INFO2", "luns2", 309, 0x04},  {0x09, "STATUS_INFO", "status", 16},
    {0x11, "DISKPACK_INFO", "diskpack", 290}, {0x15, "LUN_MAPPING_INFO", "lunmap", 33},
    {0x30, "OPTIONS", "options", 13, 0, true}, {0x31, "OPTIONS2", "options2", 512, 0, true},
    {0xE1, "INSERT_DISK", "insert", 8},       {0xE2, "REMOVE_DISK", "remove", 8},
};

const PageInfo* find(uint8_t code)
{
    for (const PageInfo& p : kPages)
        if (p.code == code)
            return &p;
    return nullptr;
}

uint64_t be(const std::vector<uint8_t>& b, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | b[at + i];
    return v;
}

std::string num(uint64_t v) { return std::to_string(v); }

// Text of a fixed field up to its first NUL, non-printables as '.'.
std::string text(const std::vector<uint8_t>& b, size_t at, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && b[at + i] != 0; ++i)
        s.push_back(std::isprint(b[at + i]) ? char(b[at + i]) : '.');
    return s;
}

std::string hex(uint64_t v, int digits)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

void body(uint8_t code, const std::vector<uint8_t>& b, std::vector<Field>& f)
{
    switch (code) {
    case 0x01:
        f.push_back({"slots", num(b[4])});
        f.push_back({"platform", num(b[5])});
        f.push_back({"max luns", num(b[6])});
        f.push_back({"default lun sectors", num(be(b, 7, 8))});
        f.push_back({"demo mode", num(be(b, 16, 4))});
        f.push_back({"scale factor", num(be(b, 20, 4))});
        f.push_back({"read only", num(be(b, 24, 4))});
        break;
    case 0x02:
        f.push_back({"free bytes", num(be(b, 4, 8))});
        f.push_back({"used bytes", num(be(b, 12, 8))});
        f.push_back({"total bytes", num(be(b, 20, 8))});
        f.push_back({"unprotected bytes", num(be(b, 28, 8))});
        break;
    case 0x05:
        f.push_back({"clock seconds", num(be(b, 4, 4))});
        f.push_back({"name", text(b, 10, 32)});
        break;
    case 0x06:
        f.push_back({"version", num(b[4]) + "." + num(b[5])});
        break;
    case 0x08:
        f.push_back({"firmware", num(b[4]) + "." + num(b[5]) + "." + num(be(b, 6, 2))});
        f.push_back({"built", text(b, 10, 32)});
        f.push_back({"processor", text(b, 42, 16)});
        f.push_back({"extra", text(b, 58, 128)});
        f.push_back({"demo mode", num(be(b, 190, 4))});
        f.push_back({"scale factor", num(be(b, 194, 4))});
        f.push_back({"read only", num(be(b, 198, 4))});
        break;
    case 0x82: {
        const uint64_t n = be(b, 5, 2);
        f.push_back({"interface", num(b[4])});
        f.push_back({"parameters", num(n)});
        f.push_back({"present", hex(be(b, 7, 2), 4)});
        f.push_back({"active", hex(be(b, 9, 2), 4)});
        for (uint64_t i = 0; i < n && i < 32; ++i)
            f.push_back({"parameter " + num(i), "type " + num(be(b, 11 + 10 * i, 2)) + " value " + hex(be(b, 13 + 10 * i, 8), 16)});
        break;
    }
    default: decodeArrayPage(code, b, f); break;
    }
}

}  // namespace

std::optional<uint8_t> pageCode(const std::string& t)
{
    if (t.empty())
        return std::nullopt;
    char* end = nullptr;
    // Decimal, or hexadecimal after "0x"; a leading zero is no octal.
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const unsigned long v = std::strtoul(t.c_str(), &end, hex ? 16 : 10);
    if (end != nullptr && *end == 0 && std::isdigit(static_cast<unsigned char>(t[0])))
        return v <= 0xFF ? std::optional<uint8_t>(uint8_t(v)) : std::nullopt;
    for (const PageInfo& p : kPages)
        if (strcasecmp(t.c_str(), p.name) == 0 || strcasecmp(t.c_str(), p.alias) == 0)
            return p.code;
    return std::nullopt;
}

bool decodePage(uint8_t code, const std::vector<uint8_t>& b, std::vector<Field>& fields, std::string& why)
{
    fields.clear();
    const PageInfo* p = find(code);
    if (p == nullptr) {
        why = "no decoder for page " + hex(code, 2);
        return false;
    }
    // Without a pack the option pages are all zero, header too.
    if (p->littleLength && b.size() >= p->size && std::all_of(b.begin(), b.begin() + p->size, [](uint8_t v) { return v == 0; })) {
        fields.push_back({"page", std::string(p->name) + " (" + hex(code, 2) + ")"});
        body(code, b, fields);
        return true;
    }
    if (b.size() < 4 || b[0] != 0x7A) {
        why = "not a page answer";
        return false;
    }
    const uint64_t length = p->littleLength ? uint64_t(b[2] | b[3] << 8) : be(b, 2, 2);
    const uint8_t answer = p->answer != 0 ? p->answer : code;
    if (b[1] != answer || length + 4 != p->size || b.size() < p->size) {
        why = "page " + hex(b[1], 2) + " of " + num(b.size()) + " bytes, body length " + num(length) +
              "; expected page " + hex(code, 2) + " of " + num(p->size);
        return false;
    }
    fields.push_back({"page", std::string(p->name) + " (" + hex(code, 2) + ")"});
    body(code, b, fields);
    return true;
}

std::string statusText(uint32_t status)
{
    const char* name = StatusCode::Name(int(status));
    return "status " + std::to_string(status) + " (" + (name ? name : "unknown") + ")";
}

bool parseHex(const std::string& t, std::vector<uint8_t>& out)
{
    out.clear();
    int high = -1;
    for (char c : t) {
        if (c == ' ' || c == ':') {
            if (high >= 0)
                return false;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return high < 0 && !out.empty();
}

}  // namespace mgmtpages
