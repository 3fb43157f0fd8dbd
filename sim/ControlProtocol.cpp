#include "sim/ControlProtocol.h"

#include "sim/SataDefs.h"
#include "sim/SataImage.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint64_t MAX_LBA = uint64_t(1) << 48;

struct OpName
{
    const char* name;
    uint32_t op;
};

const OpName OP_NAMES[] = {
    {"size", SATA_OP_SIZE},           {"presence", SATA_OP_PRESENCE},
    {"reset", SATA_OP_RESET},         {"identify", SATA_OP_IDENTIFY},
    {"flush", SATA_OP_FLUSH},         {"read", SATA_OP_READ},
    {"write", SATA_OP_WRITE},         {"idle", SATA_OP_IDLE},
    {"standby", SATA_OP_STANDBY},     {"smart", SATA_OP_SMART_OPS},
    {"smartstatus", SATA_OP_SMART_STATUS}, {"smartattributes", SATA_OP_SMART_ATTRIBUTES},
    {"power", SATA_OP_SLOT_POWER},    {"probe", SATA_OP_PROBE},
};

} // namespace

bool controlParseNumber(const std::string& text, uint64_t max, uint64_t& value, const char* what,
                        std::string& error)
{
    if (text.empty() || text.size() > 20) {
        error = std::string("bad ") + what + " '" + text + "': expected a decimal number";
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            error = std::string("bad ") + what + " '" + text + "': expected a decimal number";
            return false;
        }
        unsigned d = unsigned(c - '0');
        if (d > max || v > (max - d) / 10) {
            error = std::string(what) + " '" + text + "' is larger than " + std::to_string(max);
            return false;
        }
        v = v * 10 + d;
    }
    value = v;
    return true;
}

bool controlParseSize(const std::string& text, uint64_t& bytes, std::string& error)
{
    std::string digits = text;
    unsigned shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: break;
        }
        if (shift)
            digits.pop_back();
    }
    uint64_t v;
    if (digits.empty() || !controlParseNumber(digits, UINT64_MAX, v, "size", error)) {
        error = "bad size '" + text + "': expected a number of bytes, optionally with a K, M, G or T suffix";
        return false;
    }
    if (v > (SATA_MAX_DISK_BYTES >> shift)) {
        error = "size '" + text + "' is larger than the largest disk (2^48 sectors)";
        return false;
    }
    v <<= shift;
    if (v < SATA_MIN_DISK_BYTES || v % SATA_SECTOR_BYTES != 0) {
        error = "size '" + text + "' is not a whole number of 512-byte sectors";
        return false;
    }
    bytes = v;
    return true;
}

bool controlParseSlot(const std::string& text, unsigned& slot, std::string& error)
{
    uint64_t v;
    if (!controlParseNumber(text, UINT32_MAX, v, "slot", error))
        return false;
    if (v >= SATA_SLOTS) {
        error = "no such slot " + text + " (slots are 0 to 4)";
        return false;
    }
    slot = unsigned(v);
    return true;
}

bool controlParseOperation(const std::string& text, uint32_t& op, std::string& error)
{
    if (text == "any") {
        op = 0;
        return true;
    }
    for (const OpName& n : OP_NAMES)
        if (text == n.name) {
            op = n.op;
            return true;
        }
    std::string names = "any";
    for (const OpName& n : OP_NAMES)
        names += std::string(", ") + n.name;
    error = "unknown operation '" + text + "' (one of: " + names + ")";
    return false;
}

bool controlParseFault(const std::vector<std::string>& w, size_t i, ControlRequest& r, std::string& error)
{
    if (i >= w.size()) {
        error = "disk fail needs a fault: clear, dead, result, delay or corrupt";
        return false;
    }
    SataFault f;
    const std::string kind = w[i++];
    uint64_t v;
    auto need = [&](const char* what) {
        if (i < w.size())
            return true;
        error = std::string("missing ") + what + " after '" + w[i - 1] + "'";
        return false;
    };
    if (kind == "clear" || kind == "dead") {
        if (i != w.size()) {
            error = "unexpected '" + w[i] + "' after " + kind;
            return false;
        }
        r.verb = kind == "clear" ? ControlRequest::ClearFaults : ControlRequest::Fail;
        f.kind = SataFault::Dead;
        r.fault = f;
        return true;
    }
    if (kind == "corrupt") {
        f.kind = SataFault::Corrupt;
        if (!need("START") || !controlParseNumber(w[i++], MAX_LBA - 1, f.lba, "start LBA", error))
            return false;
        if (!need("COUNT") || !controlParseNumber(w[i++], MAX_LBA - f.lba, f.count, "sector count", error))
            return false;
        if (f.count == 0) {
            error = "a corrupt range must hold at least one sector";
            return false;
        }
        if (i < w.size() && w[i] == "seed") {
            ++i;
            if (!need("seed value") || !controlParseNumber(w[i++], UINT64_MAX, f.seed, "seed", error))
                return false;
        }
        if (i != w.size()) {
            error = "unexpected '" + w[i] + "' in corrupt fault";
            return false;
        }
        r.verb = ControlRequest::Fail;
        r.fault = f;
        return true;
    }
    if (kind == "result") {
        f.kind = SataFault::Result;
        if (!need("CODE") || !controlParseNumber(w[i++], 255, v, "result code", error))
            return false;
        if (v == 0) {
            error = "result code 0 is success, not a fault";
            return false;
        }
        f.result = uint32_t(v);
    } else if (kind == "delay") {
        f.kind = SataFault::Delay;
        if (!need("MS"))
            return false;
        std::string ms = w[i++];
        if (ms.size() > 2 && ms.compare(ms.size() - 2, 2, "ms") == 0)
            ms.resize(ms.size() - 2);
        if (!controlParseNumber(ms, CONTROL_MAX_DELAY_MS, v, "delay in milliseconds", error))
            return false;
        if (v == 0) {
            error = "a delay of 0 ms is no fault";
            return false;
        }
        f.delayMs = uint32_t(v);
    } else {
        error = "unknown fault '" + kind + "' (one of: clear, dead, result, delay, corrupt)";
        return false;
    }
    bool gotOp = false, gotRange = false, gotRepeat = false;
    while (i < w.size()) {
        const std::string word = w[i++];
        if (word == "op" && !gotOp) {
            if (!need("operation") || !controlParseOperation(w[i++], f.op, error))
                return false;
            gotOp = true;
        } else if (word == "lba" && !gotRange) {
            if (!need("START") || !controlParseNumber(w[i++], MAX_LBA - 1, f.lba, "start LBA", error))
                return false;
            if (!need("COUNT") || !controlParseNumber(w[i++], MAX_LBA - f.lba, f.count, "sector count", error))
                return false;
            if (f.count == 0) {
                error = "an LBA range must hold at least one sector";
                return false;
            }
            f.hasRange = true;
            gotRange = true;
        } else if ((word == "once" || word == "always" || word == "times") && !gotRepeat) {
            if (word == "once") {
                f.remaining = 1;
            } else if (word == "always") {
                f.remaining = SataFault::ALWAYS;
            } else {
                if (!need("N") || !controlParseNumber(w[i++], 1000000000, v, "repeat count", error))
                    return false;
                if (v == 0) {
                    error = "times 0 would never fire";
                    return false;
                }
                f.remaining = int64_t(v);
            }
            gotRepeat = true;
        } else {
            error = "unexpected '" + word + "' in " + kind + " fault";
            return false;
        }
    }
    if (f.hasRange && f.op != 0 && f.op != SATA_OP_READ && f.op != SATA_OP_WRITE) {
        error = "an LBA range applies to reads and writes only";
        return false;
    }
    r.verb = ControlRequest::Fail;
    r.fault = f;
    return true;
}

bool controlSplit(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    if (line.size() > CONTROL_MAX_LINE) {
        error = "command line longer than 512 bytes";
        return false;
    }
    std::string cur;
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t') {
            if (!cur.empty())
                words.push_back(cur);
            cur.clear();
            continue;
        }
        if (u < 0x21 || u > 0x7E) {
            error = "command line holds a character that is not printable ASCII";
            return false;
        }
        cur += c;
    }
    if (!cur.empty())
        words.push_back(cur);
    if (words.size() > CONTROL_MAX_WORDS) {
        error = "command line has more than 16 words";
        return false;
    }
    if (words.empty()) {
        error = "empty command";
        return false;
    }
    return true;
}

bool controlParseRequest(const std::vector<std::string>& w, ControlRequest& r, std::string& error)
{
    r = ControlRequest();
    if (w.empty()) {
        error = "no command (one of: slots, disk create, disk pull, disk insert, disk fail, panel, button, clock)";
        return false;
    }
    if (w[0] == "slots") {
        if (w.size() != 1) {
            error = "slots takes no arguments";
            return false;
        }
        r.verb = ControlRequest::Slots;
        return true;
    }
    if (w[0] == "panel") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "svg")) {
            error = "usage: panel [svg]";
            return false;
        }
        r.verb = ControlRequest::Panel;
        r.svg = w.size() == 2;
        return true;
    }
    if (w[0] == "button") {
        if (w.size() != 2 || (w[1] != "press" && w[1] != "release")) {
            error = "usage: button press|release";
            return false;
        }
        r.verb = ControlRequest::Button;
        r.pressed = w[1] == "press";
        return true;
    }
    if (w[0] == "clock") {
        r.verb = ControlRequest::Clock;
        if (w.size() == 1)
            return true;
        char* end = nullptr;
        const double f = w.size() == 3 && w[1] == "speed" ? std::strtod(w[2].c_str(), &end) : 0;
        if (end == nullptr || *end != '\0' || !(f > 0) || f > CONTROL_MAX_CLOCK_SPEED) {
            error = "usage: clock [speed FACTOR] (0 < FACTOR <= 1000)";
            return false;
        }
        r.speed = f;
        return true;
    }
    if (w[0] != "disk") {
        error = "unknown command '" + w[0] + "' (one of: slots, disk, panel, button, clock)";
        return false;
    }
    if (w.size() < 2) {
        error = "disk needs a subcommand: create, replace, pull, insert or fail";
        return false;
    }
    const std::string& sub = w[1];
    if (sub != "create" && sub != "replace" && sub != "pull" && sub != "insert" && sub != "fail") {
        error = "unknown disk subcommand '" + sub + "' (one of: create, replace, pull, insert, fail)";
        return false;
    }
    if (w.size() < 3) {
        error = "disk " + sub + " needs a SLOT";
        return false;
    }
    if (!controlParseSlot(w[2], r.slot, error))
        return false;
    if (sub == "create" || sub == "replace") {
        if (w.size() != 4) {
            error = "usage: disk " + sub + " SLOT SIZE";
            return false;
        }
        r.verb = sub == "create" ? ControlRequest::Create : ControlRequest::Replace;
        return controlParseSize(w[3], r.bytes, error);
    }
    if (sub == "pull" || sub == "insert") {
        if (w.size() != 3) {
            error = "usage: disk " + sub + " SLOT";
            return false;
        }
        r.verb = sub == "pull" ? ControlRequest::Pull : ControlRequest::Insert;
        return true;
    }
    return controlParseFault(w, 3, r, error);
}

std::string controlFormatBytes(uint64_t bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    unsigned u = 0;
    while (u + 1 < sizeof units / sizeof units[0] && (bytes >> (10 * (u + 1))) != 0)
        ++u;
    char text[32];
    if (u == 0)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.2f %s", double(bytes) / double(uint64_t(1) << (10 * u)), units[u]);
    return text;
}
