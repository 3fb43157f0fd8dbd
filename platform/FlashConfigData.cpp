/*
 * Keeps a table of name and value texts in step with a settings file and offers it to a console
 * command. A lookup loads the table if needed and then answers from memory. A set first compares
 * the file's modification time with the one noted at the last read and reloads on a difference, so
 * edits made elsewhere survive the rewrite. Reading tells an absent file, which a set may create,
 * from an unreadable one, which it must not overwrite. Operations on the table hold one recursive
 * lock throughout, and the private helpers rely on their caller holding it.
 */
#include "platform/FlashConfigData.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "platform/OSWrappers.h"
#include "sim/FlashFiles.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

namespace {

// The settings are a few hundred bytes; anything near this is not a settings
// file, and loading a part of it would lose the rest at the next write.
constexpr size_t kMaxFileSize = 1u << 20;

// Written whole beside the settings file, then renamed over it.
constexpr const char* kTempFileName = "/RFA/FlashConfigData.tmp";

// Decimal text to an unsigned 32-bit value: leading white space, an optional
// sign (a minus negates modulo 2^32), then the digits that follow; anything
// else ends the number. Too large a magnitude reads as 4294967295.
uint32_t toUint32(const char* text)
{
    // The character tests below are undefined for negative values, which a plain char above 127
    // can have, hence the unsigned view.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Sixty-four bits leave room for one more digit before the range check: v is at most
    // 4294967295 here, so v * 10 + 9 cannot overflow. Text without digits leaves 0.
    uint64_t v = 0;
    for (; std::isdigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > 0xFFFFFFFFull)
            return 0xFFFFFFFFu;
    }
    uint32_t u = static_cast<uint32_t>(v);
    // "-1" gives 0 - 1 = 4294967295, which is how the signed text written by SetValueUint32 turns
    // back into the original unsigned value.
    return negative ? static_cast<uint32_t>(0u - u) : u;
}

// A name the file gives back unchanged: one word, not read as a comment.
bool storableName(const char* name)
{
    if (!name || !*name || *name == '#')
        return false;
    // ParseString ends a name at its first blank and readFile ends a line at a newline, so a name
    // holding either would come back cut short.
    for (const char* p = name; *p; ++p)
        if (*p == ' ' || *p == '\n' || *p == '\r')
            return false;
    return true;
}

// Printed by "flash list" and nothing more: a set takes any storable name, whether it appears here
// or not.
const char* const kHelpLines[] = {
    "scalefactor <val> - sets the total capacity scaling factor when used with demomode",
    "demomode <0|1>- system will go to demomode next boot if cleardisk button pressed",
    "regionscalefactor <val> - scale factor for size of regions - set in demomode",
    "allowhostcommand <0|1>- allow host to send debugging command over USB",
    "encryptdiag <0|1> - controls whether diags are encrypted or not",
    "maxlunsize <val> - max LUN size in TiB system will export to host",
    "nobgthreads <0|1> - Suspend all background threads at startup (CS, DS, LM)",
    "readonly <0|1> - prevent writes to disk",
    "hreadonly <0|1> - throw away writes from the host",
    "displayelm <0|1> - display ELM on diskpack load",
    "nohost <0|1> - don't bring up host connection",
    "leddimminglevel <1 - 200> - LED dimming level",
    "esxcert <0|1> - enable/disable ESX certification mode",
    "gt2tbsupport <0|1> - enable/disable >2TB support",
};

ConsoleCommand flashCommand("flash", "commands to set flash variables", FlashCommandHandler);

} // namespace

// Holds the store's lock for a scope, so every return path releases it. Nesting is allowed because
// the lock is recursive: SetValueUint32 calls WriteConfigData while it already holds one.
class FlashConfigData::Hold
{
public:
    explicit Hold(FlashConfigData* store) : m_sem(&store->m_lock) { vxworks_lock(m_sem); }
    ~Hold() { vxworks_unlock(m_sem); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    SEM_ID* m_sem;
};

FlashConfigData* FlashConfigData::GetInstance()
{
    // Built at the first call, which the language makes safe between tasks, so the lock exists
    // before anyone can take it.
    static FlashConfigData instance;
    return &instance;
}

FlashConfigData::FlashConfigData() { vxworks_mutex_init(&m_lock, "FlashConfigData"); }

FlashConfigData::~FlashConfigData() { vxworks_destroy(&m_lock); }

// The first match wins, so of two lines with the same name only the earlier is read or changed.
// The pointer stays good while entries are added, since each is allocated on its own, but not past
// a reload or a delete. A null name finds nothing.
FlashConfigData::nvp* FlashConfigData::find(const char* name)
{
    if (!name)
        return nullptr;
    for (auto& e : m_entries)
        if (e->name == name)
            return e.get();
    return nullptr;
}

// Replaces the table by the file's contents; the caller must hold the lock. The returned outcome
// decides whether a later write is allowed, while result is the status for callers: an absent file
// and a failed stat both give InternalError but differ in outcome.
FlashConfigData::ReadOutcome FlashConfigData::readFile(StatusCode& result)
{
    m_entries.clear();
    // Set before the file is even opened, so lookups do not go back to the disk each time when
    // there is no file.
    m_loaded = true;

    int fd = ovuOpen(FileName, OVU_O_RDONLY, 0666);
    if (fd < 0) {
        // Saved before the printf, which may change errno.
        const bool absent = errno == ENOENT;
        std::printf("Unable to open the FlashConfigFile: %s\n", FileName);
        std::fflush(stdout);
        result = StatusCode::InternalError;
        if (absent)
            return ReadOutcome::Absent;
        // A stamp that should match no real file makes the next set read again instead of building
        // on the empty table.
        m_fileStamp = 0xFFFFFFFFu;
        return ReadOutcome::Failed;
    }
    OVU_FILE_STAT st;
    if (ovuStat(FileName, &st) != OK) {
        ovuClose(fd);
        m_fileStamp = 0xFFFFFFFFu;
        result = StatusCode::InternalError;
        return ReadOutcome::Failed;
    }
    // Noted before the contents are read: a change during the loop that moves the file's time is
    // then seen as a difference by the next set.
    m_fileStamp = static_cast<uint32_t>(st.mtime);

    // The whole file: entries past any fixed buffer size would be dropped by the next write.
    std::string text;
    char chunk[4096];
    for (;;) {
        long n = ovuRead(fd, chunk, sizeof chunk);
        // The sign is tested first, so a negative n is never converted to a huge size. The limit
        // is checked before appending: exactly 1048576 bytes still load, one more fails.
        if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxFileSize) {
            if (n < 0)
                std::printf("Error reading data from FlashConfigFile: %s, %s\n", FileName,
                            std::strerror(errno));
            else
                std::printf("Error reading data from FlashConfigFile: %s, %s\n", FileName,
                            "larger than a settings file can be");
            std::fflush(stdout);
            ovuClose(fd);
            // Never let a later set rewrite the file from this empty table.
            m_fileStamp = 0xFFFFFFFFu;
            result = StatusCode::FLASH_ReadFail;
            return ReadOutcome::Failed;
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ovuClose(fd);
    // An empty file is a valid one without settings, so a set may go on and fill it.
    if (text.empty()) {
        std::printf("Unable to read any data from FlashConfigFile: %s\n", FileName);
        std::fflush(stdout);
        result = StatusCode::Success;
        return ReadOutcome::Loaded;
    }

    // The text ends at the first zero byte.
    text.resize(std::strlen(text.c_str()));
    size_t at = 0;
    // The bound includes the size itself, so a last line without a newline is handled too. For "a
    // 1\n" the second pass starts at 4, sees an empty line that ParseString rejects, and moves to
    // 5, which ends the loop.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        std::string name, value;
        // Comment and blank lines leave no entry, so they are gone from the file after the next
        // write.
        if (ParseString(line.data(), name, value))
            m_entries.push_back(std::make_unique<nvp>(nvp{name, value}));
        at = end + 1;
    }
    result = StatusCode::Success;
    return ReadOutcome::Loaded;
}

StatusCode FlashConfigData::ReadConfigData()
{
    Hold hold(this);
    StatusCode result;
    readFile(result);
    return result;
}

StatusCode FlashConfigData::GetValueUint32(const char* name, unsigned long& value)
{
    Hold hold(this);
    // Lookups do not check the file's time. A change made to it from outside shows only after a
    // set or ReadConfigData has reloaded the table.
    if (!m_loaded) {
        StatusCode rc;
        readFile(rc);
        if (rc != StatusCode::Success)
            return rc;
    }
    nvp* e = find(name);
    if (!e)
        return StatusCode::DiskNotPresent;
    // A setting stored without a value has empty text and reads as 0.
    value = toUint32(e->value.c_str());
    return StatusCode::Success;
}

StatusCode FlashConfigData::GetValueUint32(const char* name, uint32_t& value)
{
    // The other overload fills a wider variable, so the caller's preset is copied in and replaced
    // only on success. The narrowing loses nothing, because toUint32 yields 32 bits.
    unsigned long v = value;
    StatusCode rc = GetValueUint32(name, v);
    if (rc == StatusCode::Success)
        value = static_cast<uint32_t>(v);
    return rc;
}

StatusCode FlashConfigData::SetValueUint32(const char* name, unsigned long value)
{
    if (!storableName(name))
        return StatusCode::BadCommand;
    Hold hold(this);
    StatusCode result = StatusCode::Success;
    OVU_FILE_STAT st;
    if (ovuStat(FileName, &st) != OK || static_cast<uint32_t>(st.mtime) != m_fileStamp)
        m_loaded = false;
    // An absent file passes this test with result set to InternalError, but that is not returned:
    // the table is then empty, so the code below adds an entry and returns the write's status.
    if (!m_loaded && readFile(result) == ReadOutcome::Failed)
        return result;  // the file is there but unreadable: rewriting it would lose every other setting

    // Written as a signed 32-bit number, as the device has always written them.
    const uint32_t v32 = value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
    char text[16];
    // The longest text is "-2147483648", 11 characters and the terminator. A value of 3000000000
    // is stored as "-1294967296" and read back as 3000000000.
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(static_cast<int32_t>(v32)));

    nvp* e = find(name);
    if (e) {
        // Texts are compared, not numbers: "05" in the file differs from "5" and causes a rewrite.
        if (e->value == text)
            return result;
        e->value = text;
    } else {
        m_entries.push_back(std::make_unique<nvp>(nvp{name, text}));
    }
    return WriteConfigData();
}

// Writes exactly what the table holds, so the table must have been loaded first; otherwise the
// file is replaced by one without the earlier settings.
StatusCode FlashConfigData::WriteConfigData()
{
    Hold hold(this);
    std::string text;
    for (auto& e : m_entries) {
        text += e->name;
        text += ' ';
        text += e->value;
        text += '\n';
    }

    // A new file beside the old one, synced, then renamed over it: a power cut
    // leaves the old settings or the new ones, never a part of either.
    int fd = ovuOpen(kTempFileName, OVU_O_WRONLY | OVU_O_CREAT | OVU_O_TRUNC | OVU_O_SYNC, 0666);
    if (fd < 0) {
        std::printf("Unable to open the FlashConfigFile for write: %s\n", FileName);
        std::fflush(stdout);
        return StatusCode::FLASH_WriteFail;
    }
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from where the last one stopped.
    // An empty table skips it and yields an empty file.
    while (done < text.size()) {
        long n = ovuWrite(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The close below may overwrite errno, and the message needs the write's own error.
    const int writeErrno = errno;
    const bool closed = ovuClose(fd) == OK;
    // A failed close counts as a failed write, so the rename is reached only with complete
    // contents and the old file stays as it was.
    if (done != text.size() || !closed) {
        std::printf("Error writing data to FlashConfigFile: %s, %s\n", FileName,
                    std::strerror(done != text.size() ? writeErrno : errno));
        std::fflush(stdout);
        ovuRemove(kTempFileName);
        return StatusCode::FLASH_WriteFail;
    }
    if (ovuRename(kTempFileName, FileName) != OK) {
        std::printf("Unable to replace the FlashConfigFile: %s, %s\n", FileName, std::strerror(errno));
        std::fflush(stdout);
        ovuRemove(kTempFileName);
        return StatusCode::FLASH_WriteFail;
    }
    // The stamp is left alone here, so the next set usually finds a newer time and reloads what
    // was just written.
    std::printf("WriteConfigData: FlashConfigData is updated.\n");
    std::fflush(stdout);
    return StatusCode::Success;
}

StatusCode FlashConfigData::DisplayConfigData(std::ostream& out)
{
    Hold hold(this);
    out << "Flash Configuration Values" << std::endl << std::endl;
    // Shows the stored text: a setting of 4294967295 appears as -1 here, while "flash get" prints
    // 4294967295.
    for (auto& e : m_entries)
        out << e->name << ": " << e->value << std::endl;
    out << std::endl;
    return StatusCode::Success;
}

StatusCode FlashConfigData::DeleteConfigFile()
{
    Hold hold(this);
    m_entries.clear();
    // Makes the next lookup or set go back to the file instead of answering from the cleared
    // table.
    m_loaded = false;
    ovuRemove(kTempFileName);  // what a write cut short may have left
    // A file that was already absent counts as deleted.
    if (ovuRemove(FileName) != OK && errno != ENOENT) {
        coutTrace << "Unexpected error code trying to unlink " << FileName << std::endl;
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

// Splits at the first blank after any leading ones: "  demomode 1" gives "demomode" and "1". The
// rest of the line is kept as it is, so a second blank stays in the value, where toUint32 skips
// it. When the result is false, name and value are untouched.
bool ParseString(char* line, std::string& name, std::string& value)
{
    if (!line || line[0] == '\0' || line[0] == '#')
        return false;
    const char* p = line;
    while (*p == ' ')
        ++p;
    if (*p == '\0')
        return false;
    const char* blank = std::strchr(p, ' ');
    if (!blank) {
        name = p;
        value.clear();
        return true;
    }
    name.assign(p, static_cast<size_t>(blank - p));
    value = blank + 1;
    return true;
}

int FlashCommandHandler(int argc, char** argv, std::ostream& out)
{
    auto usage = [&out] { out << "flash [dump | set | get | list] <name> <val> \n" << std::endl; };
    if (argc < 2 || argc > 4) {
        usage();
        return -1;
    }
    FlashConfigData* store = FlashConfigData::GetInstance();
    const char* word = argv[1];
    // Only the first letters are compared, so a longer word such as "dumpall" also matches.
    if (std::strncmp(word, "dump", 4) == 0) {
        store->DisplayConfigData(out);
        return 0;
    }
    if (std::strncmp(word, "list", 4) == 0) {
        for (const char* line : kHelpLines)
            out << line << std::endl;
        out << std::endl;
        return 0;
    }
    // With the wrong number of arguments, get and set fall through to the usage text at the end.
    if (std::strncmp(word, "get", 3) == 0 && argc == 3) {
        unsigned long value = 0;
        // Every failure prints "not known", whether the setting is missing or the file could not
        // be read, and the command still returns 0.
        if (store->GetValueUint32(argv[2], value) == StatusCode::Success)
            out << "Flash value " << argv[2] << ": " << value << std::endl;
        else
            out << "Flash value " << argv[2] << " not known" << std::endl;
        return 0;
    }
    if (std::strncmp(word, "set", 3) == 0 && argc == 4) {
        // The text is not checked: "abc" is stored as 0, while the message below repeats what was
        // typed.
        StatusCode rc = store->SetValueUint32(argv[2], toUint32(argv[3]));
        if (rc != StatusCode::Success) {
            out << "Unable to set Flash value " << argv[2] << " to " << argv[3] << ": " << rc << std::endl;
            return -1;
        }
        out << "Set Flash value " << argv[2] << " to " << argv[3] << std::endl;
        return 0;
    }
    out << std::endl << "command not understood" << std::endl;
    usage();
    return -1;
}
