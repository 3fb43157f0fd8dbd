#include "MgmtArrayPages.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mgmtpages {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAllocation = 1024;

uint64_t be(const Bytes& b, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | b[at + i];
    return v;
}

void putBe(Bytes& b, size_t at, size_t n, uint64_t v)
{
    for (size_t i = 0; i < n; ++i)
        b[at + n - 1 - i] = uint8_t(v >> (8 * i));
}

std::string num(uint64_t v) { return std::to_string(v); }

std::string hex(uint64_t v, int digits)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string text(const Bytes& b, size_t at, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && b[at + i] != 0; ++i)
        s.push_back(std::isprint(b[at + i]) ? char(b[at + i]) : '.');
    return s;
}

// A blank-padded text without its padding.
std::string trimmed(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

std::string percent(uint8_t whole, uint8_t hundredths)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%02u%%", unsigned(whole), unsigned(hundredths));
    return buf;
}

bool allZero(const Bytes& b)
{
    for (uint8_t v : b)
        if (v != 0)
            return false;
    return true;
}

struct Bit {
    uint64_t bit;
    const char* name;
};

constexpr Bit kStatusBits[] = {
    {0x2, "redThreshold"},       {0x4, "yellowThreshold"},     {0x8, "noSpecificError"},
    {0x10, "badSlot"},           {0x20, "disksMissing"},       {0x40, "notRedundant"},
    {0x200, "relayout"},         {0x800, "conflictingPacks"},  {0x1000, "unknownMetadataVersion"},
    {0x2000, "firmwareInstalled"}, {0x4000, "lunsChanged"},    {0x8000, "alwaysOn"},
    {0x10000, "uncleanShutdown"}, {0x20000, "autoLunCreate"},  {0x40000, "incompatiblePack"},
    {0x10000000, "metadataBad"},
};

constexpr Bit kOption2Bits[] = {
    {0x01, "dualRedundancy"}, {0x02, "idleSpindown"}, {0x04, "manualVolumes"}, {0x08, "staticIp"},
    {0x10, "adminAccount"},
};

template <size_t N>
std::string bitNames(uint64_t word, const Bit (&bits)[N], int digits)
{
    std::string names;
    for (const Bit& b : bits)
        if (word & b.bit)
            names += (names.empty() ? "" : " ") + std::string(b.name);
    return hex(word, digits) + " (" + names + ")";
}

const char* const kReasons[] = {"loaded", "no specific error", "unknown metadata version", "metadata bad",
                                "conflicting disk packs", "critical disks missing", "read-only load failure",
                                "too many disks missing", "not compatible with this platform"};

std::string formatText(uint8_t code)
{
    switch (code) {
    case 0x20: return "never written";
    case 0x40: return "unknown";
    case 0x01: return "no format";
    case 0x02: return "NTFS";
    case 0x04: return "HFS+";
    case 0x08: return "Ext2";
    case 0x00: return "FAT32";
    case 0x10: return "multiple";
    default: return hex(code, 2);
    }
}

const char* const kSchemes[] = {"none", "MBR", "APM", "GPT"};

bool number(const std::string& t, uint64_t& v) { return mgmtops::parseNumber(t, v); }

bool onOff(const std::string& t, bool& on)
{
    if (t == "on" || t == "1") on = true;
    else if (t == "off" || t == "0") on = false;
    else return false;
    return true;
}

// "85" or "85.25": whole percent and hundredths.
bool threshold(const std::string& t, uint8_t& whole, uint8_t& hundredths)
{
    const size_t dot = t.find('.');
    uint64_t w = 0, h = 0;
    if (!number(t.substr(0, dot), w) || w > 255)
        return false;
    if (dot != std::string::npos) {
        const std::string frac = t.substr(dot + 1);
        if (frac.empty() || frac.size() > 2 || !number(frac, h))
            return false;
        if (frac.size() == 1)
            h *= 10;
    }
    whole = uint8_t(w);
    hundredths = uint8_t(h);
    return true;
}

Bytes selectCdb(uint8_t code, size_t length)
{
    return {0x55, 0x10, 0, code, 0, 0, 0, uint8_t(length >> 8), uint8_t(length), 0};
}

}  // namespace

std::string statusWordText(uint32_t word) { return bitNames(word, kStatusBits, 8); }

std::string slotStateText(uint8_t state)
{
    static const char* const kColours[] = {"off", "red", "yellow", "green", "yellow-green", "red-green", "flashing red"};
    const uint8_t colour = state & 0x7F;
    std::string s = colour < 7 ? kColours[colour] : hex(colour, 2);
    if (state & 0x80)
        s += " not in pack";
    return s;
}

bool decodeArrayPage(uint8_t code, const Bytes& b, std::vector<Field>& f)
{
    switch (code) {
    case 0x03:
        f.push_back({"slots", num(b[4])});
        for (unsigned s = 0; s < 5; ++s) {
            const size_t r = 5 + 72 * s;
            std::string line = slotStateText(b[r + 19]);
            const uint64_t bytes = be(b, r + 3, 8);
            if (bytes != 0)
                line += ", " + num(bytes) + " bytes, \"" + trimmed(text(b, r + 20, 32)) + "\", errors " +
                        num(uint16_t(b[r + 68] | b[r + 69] << 8)) + ", " + num(b[r + 70]) + " C";
            f.push_back({"slot " + num(b[r + 2]), line});
        }
        return true;
    case 0x04:
        f.push_back({"luns", num(b[4])});
        if (be(b, 5, 2) == 17) {
            f.push_back({"total bytes", num(be(b, 8, 8))});
            f.push_back({"used bytes", num(be(b, 16, 8))});
        }
        return true;
    case 0x07:
        f.push_back({"luns", num(b[4])});
        for (unsigned lun = 0; lun < 16; ++lun) {
            const size_t r = 5 + 19 * lun;
            if (be(b, r, 2) != 17 || be(b, r + 3, 8) == 0)
                continue;
            f.push_back({"lun " + num(b[r + 2]),
                         num(be(b, r + 3, 8)) + " bytes, " + (b[r + 11] < 4 ? kSchemes[b[r + 11]] : hex(b[r + 11], 2)) +
                             ", " + num(b[r + 12]) + " partitions, " + formatText(b[r + 13]) + ", id " +
                             hex(be(b, r + 14, 2), 4)});
        }
        if (be(b, 5, 2) == 17)
            f.push_back({"next id", hex(be(b, 5 + 16, 2), 4)});
        return true;
    case 0x09: {
        const uint64_t reason = be(b, 12, 4);
        f.push_back({"status", statusWordText(uint32_t(be(b, 4, 4)))});
        f.push_back({"relayout zones", num(be(b, 8, 4))});
        f.push_back({"reason", num(reason) + (reason < 9 ? std::string(" (") + kReasons[reason] + ")" : "")});
        return true;
    }
    case 0x11:
        f.push_back({"slots", num(b[4])});
        for (unsigned s = 0; s < 5; ++s) {
            const size_t r = 5 + 57 * s;
            const uint8_t flags = b[r + 2];
            std::string line;
            if (flags & 0x80)
                line = (flags & 0x10) ? "empty, a member missing" : "empty";
            else if (flags & 0x20)
                line = "no pack record";
            else
                line = "pack " + hex(be(b, r + 3, 8), 16) + " generation " + num(be(b, r + 11, 4)) + " \"" +
                       text(b, r + 15, 32) + "\" " + num(be(b, r + 47, 8)) + " sectors" +
                       ((flags & 0x40) ? ", expunged" : "");
            f.push_back({"slot " + num(flags & 0x07), line});
        }
        return true;
    case 0x15:
        f.push_back({"lun", num(b[5])});
        f.push_back({"id", hex(be(b, 6, 2), 4)});
        f.push_back({"serial", text(b, 8, 25)});
        return true;
    case 0x30:
        if (allZero(b)) {
            f.push_back({"pack", "not loaded"});
            return true;
        }
        f.push_back({"yellow", percent(b[4], b[11])});
        f.push_back({"red", percent(b[5], b[12])});
        f.push_back({"unprotected space", (b[6] & 0x40) ? "on" : "off"});
        return true;
    case 0x31:
        if (allZero(b)) {
            f.push_back({"pack", "not loaded"});
            return true;
        }
        f.push_back({"options", bitNames(be(b, 4, 8), kOption2Bits, 2)});
        f.push_back({"spindown minutes", num(be(b, 12, 2))});
        return true;
    case 0xE1:
    case 0xE2: {
        static const char* const kResults[] = {"done", "bad slot or no pack", "slot power failed"};
        const uint64_t r = be(b, 4, 4);
        f.push_back({"result", num(r) + (r < 3 ? std::string(" (") + kResults[r] + ")" : "")});
        return true;
    }
    default: return false;
    }
}

uint8_t selectStartsFrom(uint8_t code, const std::vector<std::string>& words)
{
    if (code == 0x31)
        return 0x31;
    if (code == 0x05) {
        for (const std::string& w : words)
            if (w == "name")
                return 0;
        return 0x05;
    }
    return 0;
}

bool selectPage(uint8_t code, const std::vector<std::string>& w, const Bytes& current, uint32_t now,
                mgmtops::Command& c, std::string& why)
{
    c = mgmtops::Command{};
    Bytes& p = c.params;
    const auto bad = [&](const std::string& text) {
        why = text;
        return false;
    };
    switch (code) {
    case 0x05: {
        p.assign(42, 0);
        uint64_t time = now;
        int64_t offset = 0;
        if (current.size() >= 42)
            std::memcpy(&p[10], &current[10], 32);
        for (size_t i = 0; i < w.size(); i += 2) {
            if (i + 1 >= w.size())
                return bad("select 0x05: " + w[i] + " needs a value");
            const std::string& v = w[i + 1];
            char* end = nullptr;
            if (w[i] == "time" && v != "now" && !(number(v, time) && time <= 0xFFFFFFFFu))
                return bad("select 0x05: time SECONDS|now");
            if (w[i] == "offset" &&
                ((offset = std::strtoll(v.c_str(), &end, 10)), end == v.c_str() || *end != 0 || offset < -32768 ||
                                                                 offset > 32767))
                return bad("select 0x05: offset MINUTES");
            if (w[i] == "name") {
                if (v.size() > 32)
                    return bad("select 0x05: a name of at most 32 characters");
                std::memset(&p[10], 0, 32);
                std::memcpy(&p[10], v.data(), v.size());
            }
            if (w[i] != "time" && w[i] != "offset" && w[i] != "name")
                return bad("select 0x05: unknown word " + w[i]);
        }
        putBe(p, 4, 4, time);
        putBe(p, 8, 2, uint16_t(int16_t(offset)));
        break;
    }
    case 0x0C: {
        // LUN:ID:BYTES entries.
        if (w.size() > 16)
            return bad("select 0x0C: at most 16 entries");
        p = {0, 0, 0, 0, 1, uint8_t(w.size())};
        for (const std::string& e : w) {
            const size_t a = e.find(':'), b = e.find(':', a == std::string::npos ? a : a + 1);
            uint64_t lun = 0, id = 0, bytes = 0;
            if (a == std::string::npos || b == std::string::npos || !number(e.substr(0, a), lun) || lun > 255 ||
                !number(e.substr(a + 1, b - a - 1), id) || id > 0xFFFF || !number(e.substr(b + 1), bytes))
                return bad("select 0x0C: entries LUN:ID:BYTES");
            const size_t at = p.size();
            p.resize(at + 11);
            p[at] = uint8_t(lun);
            putBe(p, at + 1, 2, id);
            putBe(p, at + 3, 8, bytes);
        }
        break;
    }
    case 0x0D: {
        uint64_t lun = 0;
        if (w.size() != 2 || !number(w[0], lun) || lun > 255 || w[1].size() > 128)
            return bad("select 0x0D: LUN NAME (at most 128 characters)");
        p.assign(134, 0);
        p[4] = 1;
        p[5] = uint8_t(lun);
        std::memcpy(&p[6], w[1].data(), w[1].size());
        break;
    }
    case 0x30: {
        // Thresholds not named are sent as 0, which the array ignores.
        p = {0x7A, 0x30, 0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < w.size(); i += 2) {
            if (i + 1 >= w.size())
                return bad("select 0x30: " + w[i] + " needs a value");
            bool on = false;
            if (w[i] == "yellow" && threshold(w[i + 1], p[4], p[11])) continue;
            if (w[i] == "red" && threshold(w[i + 1], p[5], p[12])) continue;
            if (w[i] == "unprotected" && onOff(w[i + 1], on) && on) {
                p[6] = 0x40;
                continue;
            }
            return bad("select 0x30: yellow PERCENT, red PERCENT, unprotected on");
        }
        break;
    }
    case 0x31: {
        if (current.size() < 512 || current[0] != 0x7A)
            return bad("select 0x31: the current options could not be read (no pack?)");
        p.assign(current.begin(), current.begin() + 512);
        uint64_t bits = be(p, 4, 8);
        for (size_t i = 0; i < w.size(); i += 2) {
            if (i + 1 >= w.size())
                return bad("select 0x31: " + w[i] + " needs a value");
            bool on = false;
            uint64_t minutes = 0;
            if ((w[i] == "dual" || w[i] == "manual") && onOff(w[i + 1], on)) {
                const uint64_t bit = w[i] == "dual" ? 0x01 : 0x04;
                bits = on ? bits | bit : bits & ~bit;
            } else if (w[i] == "spindown" && w[i + 1] == "off") {
                bits &= ~uint64_t(0x02);
            } else if (w[i] == "spindown" && number(w[i + 1], minutes) && minutes > 0 && minutes <= 0xFFFF) {
                bits |= 0x02;
                putBe(p, 12, 2, minutes);
            } else {
                return bad("select 0x31: dual on|off, manual on|off, spindown MINUTES|off");
            }
        }
        putBe(p, 4, 8, bits);
        break;
    }
    default:
        return bad("no select words for page " + hex(code, 2));
    }
    c.cdb = selectCdb(code, p.size());
    return true;
}

bool diskRequest(const std::string& verb, const std::string& slot, mgmtops::Command& c, std::string& why)
{
    uint64_t s = 0;
    if ((verb != "insert" && verb != "remove") || !number(slot, s) || s > 255) {
        why = "disk insert|remove SLOT";
        return false;
    }
    c = mgmtops::Command{};
    const uint8_t code = verb == "insert" ? 0xE1 : 0xE2;
    c.id = code;
    c.cdb = {0x5A, 0, 0, code, uint8_t(s), 0, 0, uint8_t(kAllocation >> 8), uint8_t(kAllocation), 0};
    c.replyBytes = kAllocation;
    return true;
}

std::string selectList()
{
    return "  select 0x05 [time SECONDS|now] [offset MINUTES] [name TEXT]   clock, time zone, pack name\n"
           "  select 0x0C LUN:ID:BYTES...                                  the host's used capacity per LUN\n"
           "  select 0x0D LUN NAME                                         a LUN's volume name\n"
           "  select 0x30 [yellow PERCENT] [red PERCENT] [unprotected on]  capacity thresholds\n"
           "  select 0x31 [dual on|off] [manual on|off] [spindown MINUTES|off]\n";
}

}  // namespace mgmtpages
