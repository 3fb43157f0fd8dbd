#include "MgmtOps.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace mgmtops {

namespace {

constexpr uint32_t kReplyBlock = 1024;
constexpr uint32_t kSector = 512;
constexpr uint32_t kLabelBytes = 128;

// The argument forms of the operations.
enum class Args { None, U16, U32, Level, Text, UsedCapacity, Format, PartitionFormat, CreateLun, DeleteLun };
// The reply forms.
enum class Reply { None, S32, U16 };

struct OpInfo {
    const char* name;
    uint8_t id;
    Args args;
    Reply reply;
    const char* argText;
    const char* what;
};

constexpr OpInfo kOps[] = {
    {"shutdown", 0x01, Args::None, Reply::None, "", "reboot the array safely"},
    {"factoryreset", 0x02, Args::None, Reply::None, "", "clear the settings and the pack, reboot"},
    {"shutdown3", 0x03, Args::None, Reply::None, "", "reboot the array safely (the second id)"},
    {"crash", 0x05, Args::None, Reply::None, "", "accepted, does nothing"},
    {"identify", 0x06, Args::None, Reply::None, "", "show the identify pattern"},
    {"leds", 0x08, Args::U16, Reply::None, "WORD", "set the LED bar (bit 15 toggles night mode)"},
    {"flashconfig", 0x09, Args::Text, Reply::None, "TEXT...", "change settings by name"},
    {"usedcapacity", 0x0B, Args::UsedCapacity, Reply::None, "BYTES PARTITIONS", "the host's used capacity"},
    {"format", 0x0C, Args::Format, Reply::None, "TYPE LUN", "MBR and FAT32 format of a LUN"},
    {"standby", 0x0D, Args::None, Reply::None, "", "standby after the answer"},
    {"formatstatus", 0x0E, Args::None, Reply::S32, "", "the background format's status"},
    {"resizeluns", 0x0F, Args::U32, Reply::None, "TIB", "the maximum LUN size"},
    {"partitionformat", 0x10, Args::PartitionFormat, Reply::None, "LUN SCHEME TYPE [LABEL]", "MBR and FAT32 or GPT format of a LUN"},
    {"clearbadshutdown", 0x11, Args::None, Reply::None, "", "clear the bad-shutdown mark"},
    {"createlun", 0x12, Args::CreateLun, Reply::None, "BYTES [RESET]", "queue a LUN creation"},
    {"deletelun", 0x13, Args::DeleteLun, Reply::None, "UNIQUEID LUN [RESET]", "delete a LUN"},
    {"autolun", 0x14, Args::U32, Reply::None, "0|1", "automatic LUN creation"},
    {"poweroff", 0x17, Args::None, Reply::None, "", "power off when the link next goes"},
    {"setdim", 0x18, Args::Level, Reply::None, "LEVEL", "LED brightness 0-60"},
    {"nextlunid", 0x20, Args::None, Reply::U16, "", "the next unique LUN id"},
    {"getdim", 0x21, Args::None, Reply::U16, "", "the LED brightness"},
    {"nothing", 0x80, Args::None, Reply::None, "", "accepted, does nothing"},
};

const OpInfo* find(const std::string& text)
{
    for (const OpInfo& o : kOps)
        if (text == o.name)
            return &o;
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != 0 || errno != 0 || text[0] == '-')
        return nullptr;
    for (const OpInfo& o : kOps)
        if (o.id == id)
            return &o;
    return nullptr;
}

bool number(const std::string& text, uint64_t max, uint64_t& v, std::string& why)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end != 0 || errno != 0 || n > max) {
        why = "bad number '" + text + "' (0 to " + std::to_string(max) + ")";
        return false;
    }
    v = n;
    return true;
}

void put(std::vector<uint8_t>& b, uint64_t v, size_t n)
{
    for (size_t i = n; i-- > 0;)
        b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> cdbOf(uint8_t id, uint8_t b7 = 0, uint8_t b9 = 0) { return {0xEA, 0x10, 0, id, 0, 0, 0, b7, 0, b9}; }

// The numbers args[0..] with their widths and upper bounds, big-endian.
struct Num {
    size_t bytes;
    uint64_t max;
};

bool numbers(const std::vector<std::string>& args, std::initializer_list<Num> want, size_t required,
             std::vector<uint8_t>& out, std::string& why)
{
    if (args.size() < required || args.size() > want.size()) {
        why = required == want.size() ? "takes " + std::to_string(required) + " argument(s)"
                                      : "takes " + std::to_string(required) + " to " + std::to_string(want.size()) +
                                            " arguments";
        return false;
    }
    size_t i = 0;
    for (const Num& n : want) {
        uint64_t v = 0;
        if (i < args.size() && !number(args[i], n.max, v, why))
            return false;
        put(out, v, n.bytes);
        ++i;
    }
    return true;
}

}  // namespace

bool operation(const std::string& op, const std::vector<std::string>& args, Command& c, std::string& why)
{
    const OpInfo* o = find(op);
    if (o == nullptr) {
        why = "unknown operation '" + op + "'";
        return false;
    }
    c = Command();
    c.id = o->id;
    c.cdb = cdbOf(o->id);
    c.replyBytes = o->reply == Reply::None ? 0 : kReplyBlock;
    constexpr uint64_t u8 = 0xFF, u16 = 0xFFFF, u32 = 0xFFFFFFFF, u64 = std::numeric_limits<uint64_t>::max();
    bool ok = true;
    switch (o->args) {
    case Args::None:
        ok = numbers(args, {}, 0, c.params, why);
        break;
    case Args::U16: ok = numbers(args, {{2, u16}}, 1, c.params, why); break;
    case Args::U32: ok = numbers(args, {{4, u32}}, 1, c.params, why); break;
    case Args::Level: ok = numbers(args, {{2, u8}}, 1, c.params, why); break;
    case Args::UsedCapacity: ok = numbers(args, {{8, u64}, {4, u32}}, 2, c.params, why); break;
    case Args::Format: ok = numbers(args, {{4, u32}, {4, u32}}, 2, c.params, why); break;
    case Args::CreateLun:
        // Byte 8 is not used; byte 9 resets the link after a success.
        ok = numbers(args, {{8, u64}, {1, 1}}, 1, c.params, why);
        if (ok)
            c.params.insert(c.params.begin() + 8, 0);
        break;
    case Args::DeleteLun: ok = numbers(args, {{2, u16}, {1, u8}, {1, 1}}, 2, c.params, why); break;
    case Args::PartitionFormat: {
        const std::vector<std::string> nums(args.begin(), args.begin() + std::min<size_t>(args.size(), 3));
        ok = args.size() <= 4 && numbers(nums, {{4, u32}, {4, u32}, {4, u32}}, 3, c.params, why);
        if (!ok && why.empty())
            why = "takes 3 to 4 arguments";
        if (ok) {
            const std::string label = args.size() == 4 ? args[3] : "";
            if (label.size() >= kLabelBytes) {
                why = "the label has at most " + std::to_string(kLabelBytes - 1) + " bytes";
                return false;
            }
            std::vector<uint8_t> l(kLabelBytes, 0);
            std::copy(label.begin(), label.end(), l.begin());
            c.params.insert(c.params.end(), l.begin(), l.end());
        }
        break;
    }
    case Args::Text: {
        if (args.empty()) {
            why = "takes the settings text";
            return false;
        }
        std::string text;
        for (const std::string& a : args)
            text += (text.empty() ? "" : " ") + a;
        c.params.assign(text.begin(), text.end());
        c.params.push_back(0);
        break;
    }
    }
    if (!ok)
        why = std::string(o->name) + ": " + why;
    return ok;
}

std::vector<mgmtpages::Field> decodeReply(uint8_t id, const std::vector<uint8_t>& b)
{
    const OpInfo* o = nullptr;
    for (const OpInfo& i : kOps)
        if (i.id == id)
            o = &i;
    std::vector<mgmtpages::Field> f;
    const auto be = [&](size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = v << 8 | b[i];
        return v;
    };
    if (o == nullptr || o->reply == Reply::None) {
        f.push_back({"status", "done"});
    } else if (o->reply == Reply::S32 && b.size() >= 4) {
        f.push_back({"format status", std::to_string(int32_t(uint32_t(be(4))))});
    } else if (o->reply == Reply::U16 && b.size() >= 2) {
        f.push_back({id == 0x20 ? "unique LUN id" : "dim level", std::to_string(be(2))});
    } else {
        f.push_back({"reply", "short (" + std::to_string(b.size()) + " bytes)"});
    }
    return f;
}

bool guiRead(uint32_t start, uint32_t count, Command& c, std::string& why)
{
    // Byte 7 holds twice the count, byte 9 the start.
    if (start > 0xFF || count == 0 || count > 0x7F) {
        why = "gui read: START 0 to 255, COUNT 1 to 127";
        return false;
    }
    c = Command();
    c.id = 0x15;
    c.cdb = cdbOf(0x15, uint8_t(count * 2), uint8_t(start));
    c.replyBytes = (count + 1) / 2 * kReplyBlock;
    return true;
}

bool guiWrite(uint32_t start, const std::vector<uint8_t>& data, Command& c, std::string& why)
{
    const uint32_t count = uint32_t(data.size() / kSector);
    if (start > 0xFF || data.empty() || data.size() % kSector != 0 || count > 0x7F) {
        why = "gui write: START 0 to 255 and 1 to 127 whole sectors of 512 bytes";
        return false;
    }
    c = Command();
    c.id = 0x16;
    c.cdb = cdbOf(0x16, uint8_t(count * 2), uint8_t(start));
    c.params = data;
    return true;
}

bool parseNumber(const std::string& text, uint64_t& v)
{
    std::string why;
    return number(text, std::numeric_limits<uint64_t>::max(), v, why);
}

std::string operationList()
{
    std::string s;
    for (const OpInfo& o : kOps)
    {
        std::string line = std::string("  ") + o.name + (*o.argText ? " " : "") + o.argText;
        line.resize(std::max<size_t>(line.size() + 2, 44), ' ');
        s += line + o.what + "\n";
    }
    return s;
}

}  // namespace mgmtops
