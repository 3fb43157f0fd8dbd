// ovumgmt: the array's management pages and commands, read over iSCSI as the
// host's management application reaches them (libiscsi as the initiator).
//
//   ovumgmt [--root DIR | --portal HOST:PORT] [--target NAME] [--lun N] page CODE|NAME
//   ovumgmt [...] raw CDB-HEX [--in FILE] [--len N]
//   ovumgmt [...] op NAME|ID [ARGS...]
//   ovumgmt [...] gui read START COUNT | gui write START FILE
//   ovumgmt [...] select CODE WORDS...
//   ovumgmt [...] disk insert|remove SLOT
//   ovumgmt [...] [KEY OPTIONS] chap LUN SECRET | single LUN on|off
//   ovumgmt [...] [KEY OPTIONS] admin set USER PASSWORD | admin clear | admin login USER PASSWORD
//   ovumgmt [...] firmware install FILE | firmware status | firmware cancel
//   ovumgmt [...] [DIAG KEY OPTIONS] diags OUT [--plain]
//   ovumgmt [...] run "LINE" | lockeddiags
//
// "firmware install" sends the image file in pieces and asks for the status
// in the same session; the array reboots into the image when it ends.
// "diags" writes the diagnostics stream to OUT, descrambled with --plain
// (--diag-multiplier, --diag-increment, --diag-seed match an array whose
// settings changed that key). "run" (lab arrays only) and "lockeddiags" print
// the command's output.
//
// A SECRET or PASSWORD of "-" is read as a line from standard input, so that
// it need not stand on the command line. Credentials go scrambled as the
// host application scrambles them; the key options (--chap-mask HEX,
// --admin-seed N, --admin-multiplier N, --admin-increment N) match an array
// whose settings changed the key.
//
// "page", "op" and "disk" print the answer as "field: value" lines; "select"
// prints "done" once the array took the page; "raw" and
// "gui read" print the answer's bytes in hexadecimal. A refusal by the array's management server prints
// "status N (Name)" and exits 1; any other failure exits 2.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "mgmtpages/MgmtArrayPages.h"
#include "mgmtpages/MgmtAccess.h"
#include "mgmtpages/MgmtOps.h"
#include "mgmtpages/MgmtPages.h"
#include "mgmtpages/MgmtTransfers.h"

namespace {

constexpr const char* kDefaultTarget = "iqn.2026-01.org.ovu:array";
constexpr uint32_t kPageAllocation = 1024;

int usage()
{
    std::fprintf(stderr,
                 "usage: ovumgmt [--root DIR | --portal HOST:PORT] [--target NAME] [--lun N] page CODE|NAME\n"
                 "       ovumgmt [--root DIR | --portal HOST:PORT] [--target NAME] [--lun N] raw CDB-HEX "
                 "[--in FILE] [--len N]\n"
                 "       ovumgmt [...] op NAME|ID [ARGS...]\n"
                 "       ovumgmt [...] gui read START COUNT | gui write START FILE\n"
                 "       ovumgmt [...] select CODE WORDS...\n"
                 "       ovumgmt [...] disk insert|remove SLOT\n"
                 "       ovumgmt [...] [key options] chap LUN SECRET | single LUN on|off\n"
                 "       ovumgmt [...] [key options] admin set USER PASSWORD | admin clear | admin login USER PASSWORD\n"
                 "         (SECRET or PASSWORD \"-\": a line of standard input; key options --chap-mask HEX,\n"
                 "          --admin-seed N, --admin-multiplier N, --admin-increment N)\n"
                 "       ovumgmt [...] firmware install FILE | firmware status | firmware cancel\n"
                 "       ovumgmt [...] [--diag-multiplier N --diag-increment N --diag-seed N] diags OUT [--plain]\n"
                 "       ovumgmt [...] run \"LINE\" | lockeddiags\n"
                 "operations:\n%s"
                 "select pages:\n%s",
                 mgmtops::operationList().c_str(), mgmtpages::selectList().c_str());
    return 2;
}

// The portal of the array running on a root: its port file.
bool portalOfRoot(const std::string& root, std::string& portal)
{
    std::ifstream in(root + "/kernel/iscsi-port");
    unsigned port = 0;
    if (!(in >> port) || port == 0 || port > 65535) {
        std::fprintf(stderr, "ovumgmt: no iSCSI port in %s/kernel/iscsi-port (is the array running?)\n", root.c_str());
        return false;
    }
    portal = "127.0.0.1:" + std::to_string(port);
    return true;
}

struct Answer {
    bool good = false;
    bool refused = false;     // CHECK CONDITION with the server's status
    uint32_t status = 0;
    std::vector<uint8_t> data;
    std::string error;
};

// One iSCSI session to the array; the operations of a transfer go over one.
class Session {
public:
    Session(const std::string& portal, const std::string& target, int lun) : m_lun(lun)
    {
        m_ctx = iscsi_create_context("iqn.2026-01.org.ovu:ovumgmt");
        if (m_ctx == nullptr) {
            m_error = "no iSCSI context";
            return;
        }
        iscsi_set_targetname(m_ctx, target.c_str());
        iscsi_set_session_type(m_ctx, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(m_ctx, ISCSI_HEADER_DIGEST_NONE);
        if (iscsi_full_connect_sync(m_ctx, portal.c_str(), lun) != 0) {
            m_error = std::string("login to ") + portal + " failed: " + iscsi_get_error(m_ctx);
            iscsi_destroy_context(m_ctx);
            m_ctx = nullptr;
        }
    }
    ~Session()
    {
        if (m_ctx == nullptr)
            return;
        iscsi_logout_sync(m_ctx);
        iscsi_destroy_context(m_ctx);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Answer command(std::vector<uint8_t> cdb, const std::vector<uint8_t>& out, uint32_t inLength)
    {
        Answer a;
        if (m_ctx == nullptr) {
            a.error = m_error;
            return a;
        }
        const int direction = !out.empty() ? SCSI_XFER_WRITE : inLength > 0 ? SCSI_XFER_READ : SCSI_XFER_NONE;
        const uint32_t length = !out.empty() ? uint32_t(out.size()) : inLength;
        scsi_task* task = scsi_create_task(int(cdb.size()), cdb.data(), direction, int(length));
        iscsi_data data{};
        if (!out.empty()) {
            data.size = out.size();
            data.data = const_cast<unsigned char*>(out.data());
        }
        scsi_task* done = task ? iscsi_scsi_command_sync(m_ctx, m_lun, task, out.empty() ? nullptr : &data) : nullptr;
        if (done == nullptr) {
            a.error = std::string("command failed: ") + iscsi_get_error(m_ctx);
        } else if (done->status == SCSI_STATUS_GOOD) {
            a.good = true;
            if (done->datain.size > 0)
                a.data.assign(done->datain.data, done->datain.data + done->datain.size);
        } else if (done->status == SCSI_STATUS_CHECK_CONDITION) {
            // The sense data follows its 2-byte length; a valid INFORMATION field
            // (bytes 3-6) holds the management server's status.
            const unsigned char* s = done->datain.size >= 2 + 7 ? done->datain.data + 2 : nullptr;
            if (s != nullptr && (s[0] & 0x7F) == 0x70 && (s[0] & 0x80)) {
                a.refused = true;
                a.status = uint32_t(s[3]) << 24 | uint32_t(s[4]) << 16 | uint32_t(s[5]) << 8 | s[6];
            } else {
                char text[96];
                std::snprintf(text, sizeof text, "check condition: sense key 0x%x, asc/ascq 0x%04x",
                              unsigned(done->sense.key), unsigned(done->sense.ascq));
                a.error = text;
            }
        } else {
            a.error = "SCSI status " + std::to_string(done->status);
        }
        if (task)
            scsi_free_scsi_task(task);
        return a;
    }
    Answer command(const mgmtops::Command& c) { return command(c.cdb, c.params, c.params.empty() ? c.replyBytes : 0); }

private:
    iscsi_context* m_ctx = nullptr;
    int m_lun;
    std::string m_error;
};

Answer runCommand(const std::string& portal, const std::string& target, int lun, std::vector<uint8_t> cdb,
                  const std::vector<uint8_t>& out, uint32_t inLength)
{
    Session session(portal, target, lun);
    return session.command(std::move(cdb), out, inLength);
}

// A failed answer as the tool reports it: 1 for a refusal, 2 for anything else.
int failed(const Answer& a, const char* what)
{
    if (a.refused) {
        std::printf("%s%s\n", what, mgmtpages::statusText(a.status).c_str());
        return 1;
    }
    std::fprintf(stderr, "ovumgmt: %s%s\n", what, a.error.c_str());
    return 2;
}

// A transaction id of its own for each run, never 0 (the array's "none").
uint8_t transactionId() { return uint8_t(1 + (unsigned(std::time(nullptr)) ^ unsigned(getpid())) % 255); }

// The image in pieces, then the status, all in one session: the array
// reboots into the new image when that session ends.
int installFirmware(Session& s, const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ovumgmt: cannot read %s\n", file.c_str());
        return 2;
    }
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<mgmtops::Command> pieces;
    std::string why;
    if (!mgmtxfer::firmwarePieces(image, transactionId(), mgmtxfer::PieceBytes, pieces, why)) {
        std::fprintf(stderr, "ovumgmt: %s: %s\n", file.c_str(), why.c_str());
        return 2;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Answer a = s.command(pieces[i]);
        if (!a.good) {
            const std::string what = i == 0 ? "header: " : "piece " + std::to_string(i) + ": ";
            return failed(a, what.c_str());
        }
    }
    const Answer st = s.command(mgmtxfer::firmwareStatus());
    if (!st.good)
        return failed(st, "status: ");
    const bool complete = !st.data.empty() && st.data[0] == 1;
    std::printf("sent: %zu bytes in %zu requests\nstatus: %s\n", image.size(), pieces.size(),
                complete ? "complete (the array reboots into it when this session ends)" : "not complete");
    // The status page before the reboot: it names the installed firmware.
    const Answer page = s.command({0x5A, 0, 0, 0x09, 0, 0, 0, uint8_t(kPageAllocation >> 8), uint8_t(kPageAllocation), 0},
                                  {}, kPageAllocation);
    std::vector<mgmtpages::Field> fields;
    if (page.good && mgmtpages::decodePage(0x09, page.data, fields, why))
        for (const mgmtpages::Field& f : fields)
            if (f.second.find("firmwareInstalled") != std::string::npos)
                std::printf("%s: %s\n", f.first.c_str(), f.second.c_str());
    return complete ? 0 : 1;
}

// A transfer whose replies end with the first one shorter than the window.
int collect(Session& s, const mgmtops::Command& c, std::vector<uint8_t>& stream)
{
    stream.clear();
    for (;;) {
        const Answer a = s.command(c);
        if (!a.good)
            return failed(a, "");
        stream.insert(stream.end(), a.data.begin(), a.data.end());
        if (a.data.size() < c.replyBytes)
            return 0;
    }
}

// A credential from the command line, or a line of standard input for "-".
bool credential(const std::string& arg, std::string& out)
{
    if (arg != "-") {
        out = arg;
        return true;
    }
    out.clear();
    for (int ch; (ch = std::getchar()) != EOF && ch != '\n';)
        out += char(ch);
    if (!out.empty() && out.back() == '\r')
        out.pop_back();
    return !std::ferror(stdin);
}

// The command of an access page from its arguments; false (with why) for bad ones.
bool accessCommand(const std::string& mode, const std::vector<std::string>& args, const scramble::Key& key,
                   mgmtops::Command& c, std::string& why)
{
    uint64_t lun = 0;
    if (mode == "chap" || mode == "single") {
        if (args.size() != 2 || !mgmtops::parseNumber(args[0], lun)) {
            why = mode == "chap" ? "chap LUN SECRET" : "single LUN on|off";
            return false;
        }
        if (mode == "single") {
            if (args[1] != "on" && args[1] != "off") {
                why = "single LUN on|off";
                return false;
            }
            return mgmtaccess::single(unsigned(std::min<uint64_t>(lun, 256)), args[1] == "on", c, why);
        }
        std::string secret;
        if (!credential(args[1], secret)) {
            why = "cannot read the secret";
            return false;
        }
        const bool ok = mgmtaccess::chap(unsigned(std::min<uint64_t>(lun, 256)), secret, key, c, why);
        std::fill(secret.begin(), secret.end(), '\0');
        return ok;
    }
    // admin
    if (args.size() == 1 && args[0] == "clear")
        return mgmtaccess::account(mgmtaccess::AccountPage, "", "", key, c, why);
    if (args.size() != 3 || (args[0] != "set" && args[0] != "login")) {
        why = "admin set USER PASSWORD | admin clear | admin login USER PASSWORD";
        return false;
    }
    std::string password;
    if (!credential(args[2], password)) {
        why = "cannot read the password";
        return false;
    }
    const bool ok = mgmtaccess::account(args[0] == "set" ? mgmtaccess::AccountPage : mgmtaccess::LoginPage, args[1],
                                        password, key, c, why);
    std::fill(password.begin(), password.end(), '\0');
    return ok;
}

// The transfers that take several requests, over one session.
int transfer(const std::string& mode, const std::vector<std::string>& args, Session&& s,
             const diagscramble::Key& key)
{
    if (mode == "firmware") {
        if (args.size() == 2 && args[0] == "install")
            return installFirmware(s, args[1]);
        if (args.size() == 1 && args[0] == "status") {
            const Answer a = s.command(mgmtxfer::firmwareStatus());
            if (!a.good)
                return failed(a, "");
            std::printf("status: %s\n", !a.data.empty() && a.data[0] == 1 ? "complete" : "not complete");
            return 0;
        }
        if (args.size() == 1 && args[0] == "cancel") {
            const Answer a = s.command(mgmtxfer::firmwareCancel(0));
            if (!a.good)
                return failed(a, "");
            std::printf("status: done\n");
            return 0;
        }
        return usage();
    }
    std::vector<uint8_t> stream;
    if (mode == "diags") {
        const bool plain = args.size() == 2 && args[1] == "--plain";
        if (args.empty() || args.size() > 2 || (args.size() == 2 && !plain))
            return usage();
        if (const int rc = collect(s, mgmtxfer::diagsRequest(transactionId()), stream))
            return rc;
        std::string why;
        if (plain && !mgmtxfer::plainDiagnostics(std::vector<uint8_t>(stream), key, stream, why)) {
            std::fprintf(stderr, "ovumgmt: %s\n", why.c_str());
            return 2;
        }
        std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "ovumgmt: cannot write %s\n", args[0].c_str());
            return 2;
        }
        std::printf("diagnostics: %zu bytes\n", stream.size());
        return 0;
    }
    if (mode == "run") {
        if (args.size() != 1)
            return usage();
        const Answer a = s.command(mgmtxfer::runRequest(args[0]));
        if (!a.good)
            return failed(a, "");
        if (const int rc = collect(s, mgmtxfer::runOutput(), stream))
            return rc;
    } else {
        if (!args.empty())
            return usage();
        if (const int rc = collect(s, mgmtxfer::lockedDiagsRequest(), stream))
            return rc;
    }
    std::fwrite(stream.data(), 1, stream.size(), stdout);
    return 0;
}

void printHex(const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); i += 16) {
        std::printf("%04zx:", i);
        for (size_t j = i; j < i + 16 && j < bytes.size(); ++j)
            std::printf(" %02x", bytes[j]);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string root, portal, target = kDefaultTarget, mode, operand, inFile;
    std::vector<std::string> args;
    scramble::Key key = scramble::DefaultKey;
    diagscramble::Key diagKey = diagscramble::DefaultKey;
    int lun = 0;
    long len = -1;
    if (const char* t = std::getenv("OVU_ISCSI_TARGET"))
        target = t;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--root" && hasValue) root = argv[++i];
        else if (a == "--portal" && hasValue) portal = argv[++i];
        else if (a == "--target" && hasValue) target = argv[++i];
        else if (a == "--lun" && hasValue) lun = std::atoi(argv[++i]);
        else if (a == "--in" && hasValue) inFile = argv[++i];
        else if (a == "--len" && hasValue) len = std::strtol(argv[++i], nullptr, 0);
        else if ((a == "--diag-multiplier" || a == "--diag-increment" || a == "--diag-seed") && hasValue) {
            uint64_t v = 0;
            if (!mgmtops::parseNumber(argv[++i], v) || v > 0xFFFFFFFFu) {
                std::fprintf(stderr, "ovumgmt: %s takes a 32-bit number\n", a.c_str());
                return 2;
            }
            (a == "--diag-multiplier" ? diagKey.multiplier : a == "--diag-increment" ? diagKey.increment
                                                                                    : diagKey.seed) = uint32_t(v);
        }
        else if (mgmtaccess::isKeyOption(a) && hasValue) {
            std::string why;
            if (!mgmtaccess::keyOption(a, argv[++i], key, why)) {
                std::fprintf(stderr, "ovumgmt: %s\n", why.c_str());
                return 2;
            }
        }
        else if (mode.empty() && (a == "firmware" || a == "diags" || a == "run" || a == "lockeddiags")) {
            mode = a;
            args.assign(argv + i + 1, argv + argc), i = argc;
        }
        else if (mode.empty() && (a == "chap" || a == "single" || a == "admin") && hasValue) {
            mode = a;
            args.assign(argv + i + 1, argv + argc), i = argc;
        }
        else if (mode.empty() && (a == "page" || a == "raw" || a == "op" || a == "gui" || a == "select" || a == "disk") &&
                 hasValue) {
            mode = a;
            operand = argv[++i];
            // The operation's arguments are the rest of the line.
            if (mode != "page" && mode != "raw")
                args.assign(argv + i + 1, argv + argc), i = argc;
        }
        else return usage();
    }
    if (mode.empty() || (!root.empty() && !portal.empty()) || len < -1 || len > 0x40000)
        return usage();
    if (portal.empty()) {
        if (root.empty())
            root = std::getenv("OVU_ROOT") ? std::getenv("OVU_ROOT") : "./ovu-root";
        if (!portalOfRoot(root, portal))
            return 2;
    }

    if (mode == "firmware" || mode == "diags" || mode == "run" || mode == "lockeddiags")
        return transfer(mode, args, Session(portal, target, lun), diagKey);

    std::vector<uint8_t> cdb, out;
    uint32_t inLength = 0;
    uint8_t code = 0;
    mgmtops::Command command;
    std::string why;
    const bool access = mode == "chap" || mode == "single" || mode == "admin";
    if (access) {
        if (!accessCommand(mode, args, key, command, why)) {
            std::fprintf(stderr, "ovumgmt: %s\n", why.c_str());
            return 2;
        }
        cdb = command.cdb;
        out = command.params;
    } else if (mode == "op" || mode == "gui") {
        bool ok = false;
        if (mode == "op") {
            ok = mgmtops::operation(operand, args, command, why);
        } else if (operand == "read" && args.size() == 2) {
            uint64_t start = 0, count = 0;
            ok = mgmtops::parseNumber(args[0], start) && mgmtops::parseNumber(args[1], count) &&
                 mgmtops::guiRead(uint32_t(std::min<uint64_t>(start, 0x100)), uint32_t(std::min<uint64_t>(count, 0x80)),
                                  command, why);
            if (why.empty() && !ok)
                why = "gui read START COUNT: numbers";
        } else if (operand == "write" && args.size() == 2) {
            uint64_t start = 0;
            std::ifstream in(args[1], std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "ovumgmt: cannot read %s\n", args[1].c_str());
                return 2;
            }
            const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            ok = mgmtops::parseNumber(args[0], start) &&
                 mgmtops::guiWrite(uint32_t(std::min<uint64_t>(start, 0x100)), data, command, why);
            if (why.empty() && !ok)
                why = "gui write START FILE: START a number";
        } else {
            return usage();
        }
        if (!ok) {
            std::fprintf(stderr, "ovumgmt: %s\n", why.c_str());
            return 2;
        }
        cdb = command.cdb;
        out = command.params;
        inLength = command.replyBytes;
    } else if (mode == "disk") {
        if (args.size() != 1 || !mgmtpages::diskRequest(operand, args[0], command, why)) {
            std::fprintf(stderr, "ovumgmt: %s\n", why.empty() ? "disk insert|remove SLOT" : why.c_str());
            return 2;
        }
        code = command.id;
        cdb = command.cdb;
        inLength = command.replyBytes;
    } else if (mode == "select") {
        const std::optional<uint8_t> c = mgmtpages::pageCode(operand);
        if (!c) {
            std::fprintf(stderr, "ovumgmt: unknown page %s\n", operand.c_str());
            return 2;
        }
        code = *c;
        // Settings the words do not name are sent back as the array has them.
        std::vector<uint8_t> current;
        if (const uint8_t from = mgmtpages::selectStartsFrom(code, args)) {
            const Answer a = runCommand(portal, target, lun,
                                        {0x5A, 0, 0, from, 0, 0, 0, uint8_t(kPageAllocation >> 8), uint8_t(kPageAllocation), 0},
                                        {}, kPageAllocation);
            if (!a.good) {
                std::fprintf(stderr, "ovumgmt: reading page 0x%02x first: %s\n", unsigned(from),
                             a.refused ? mgmtpages::statusText(a.status).c_str() : a.error.c_str());
                return a.refused ? 1 : 2;
            }
            current = a.data;
        }
        if (!mgmtpages::selectPage(code, args, current, uint32_t(std::time(nullptr)), command, why)) {
            std::fprintf(stderr, "ovumgmt: %s\n", why.c_str());
            return 2;
        }
        cdb = command.cdb;
        out = command.params;
    } else if (mode == "page") {
        const std::optional<uint8_t> c = mgmtpages::pageCode(operand);
        if (!c) {
            std::fprintf(stderr, "ovumgmt: unknown page %s\n", operand.c_str());
            return 2;
        }
        code = *c;
        // Byte 4 would be taken as the slot: slot 0's power.
        if (code == 0xE1 || code == 0xE2) {
            std::fprintf(stderr, "ovumgmt: slot power is disk insert|remove SLOT\n");
            return 2;
        }
        cdb = {0x5A, 0, 0, code, 0, 0, 0, uint8_t(kPageAllocation >> 8), uint8_t(kPageAllocation), 0};
        inLength = kPageAllocation;
    } else {
        if (!mgmtpages::parseHex(operand, cdb) || cdb.size() > 16) {
            std::fprintf(stderr, "ovumgmt: the CDB must be 1 to 16 bytes of hexadecimal\n");
            return 2;
        }
        if (!inFile.empty()) {
            std::ifstream in(inFile, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "ovumgmt: cannot read %s\n", inFile.c_str());
                return 2;
            }
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            inLength = len < 0 ? kPageAllocation : uint32_t(len);
        }
    }

    const Answer a = runCommand(portal, target, lun, cdb, out, inLength);
    if (a.refused) {
        std::printf("%s\n", mgmtpages::statusText(a.status).c_str());
        return 1;
    }
    if (!a.good) {
        std::fprintf(stderr, "ovumgmt: %s\n", a.error.c_str());
        return 2;
    }
    if (mode == "select") {
        std::printf("done\n");
        return 0;
    }
    if (access) {
        std::printf("%s\n", mgmtpages::statusText(0).c_str());
        return 0;
    }
    if (mode == "gui" && operand == "write") {
        std::printf("written: %zu sectors\n", out.size() / 512);
        return 0;
    }
    if (mode == "raw" || mode == "gui") {
        printHex(a.data);
        return 0;
    }
    if (mode == "op") {
        for (const mgmtpages::Field& f : mgmtops::decodeReply(command.id, a.data))
            std::printf("%s: %s\n", f.first.c_str(), f.second.c_str());
        return 0;
    }
    std::vector<mgmtpages::Field> fields;
    if (!mgmtpages::decodePage(code, a.data, fields, why)) {
        std::fprintf(stderr, "ovumgmt: %s\n", why.c_str());
        printHex(a.data);
        return 2;
    }
    for (const mgmtpages::Field& f : fields)
        std::printf("%s: %s\n", f.first.c_str(), f.second.c_str());
    return 0;
}
