#include "sim/ControlClient.h"

#include "sim/ControlProtocol.h"
#include "sim/ControlServer.h"
#include "sim/SimControl.h"
#include "sim/SimDisks.h"

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char USAGE[] =
    "usage: ovuctl [--root DIR] COMMAND\n"
    "  slots                                one line per slot; of a running array also what the\n"
    "                                       front panel says of it, and a line for the whole array\n"
    "  disk create SLOT SIZE                blank sparse image; SIZE in bytes or with K, M, G, T\n"
    "  disk replace SLOT SIZE               a pulled disk's image is kept aside (disks/replaced-slotN-\n"
    "                                       TIME.img) and a new blank disk of SIZE goes in its place\n"
    "  disk pull SLOT                       take the disk out of its slot\n"
    "  disk insert SLOT                     put it back\n"
    "  disk fail SLOT clear                 remove the slot's faults\n"
    "  disk fail SLOT dead                  the drive stops answering\n"
    "  disk fail SLOT result CODE [op OP] [lba START COUNT] [once|times N|always]\n"
    "  disk fail SLOT delay MS [op OP] [lba START COUNT] [once|times N|always]\n"
    "  disk fail SLOT corrupt START COUNT [seed N]\n"
    "  panel                                slot, power, meter, battery and boot LEDs, with a legend\n"
    "  panel svg                            the panel drawn as SVG\n"
    "  button press|release                 hold the front-panel button down, or let it go\n"
    "  clock [speed FACTOR]                 the running array's clock speed; with FACTOR (at most\n"
    "                                       1000) it runs that many times real time, for tests\n"
    "  firmware                             the active firmware image (rfa/fl0): platform, version, sizes\n"
    "The root is --root DIR, else $OVU_ROOT, else ./ovu-root. Faults, the panel and the button need a running ovu.\n"
    "To replace a failed disk: disk pull SLOT, then disk replace SLOT SIZE; a running array\n"
    "rebuilds onto the new disk.\n";

int usageError(std::ostream& err, const std::string& why)
{
    err << "ovuctl: " << why << "\n(ovuctl --help lists the commands)\n";
    return 2;
}

// The active image is replaced by a rename only: reading it needs no running array.
int showFirmware(const std::string& root, std::ostream& out, std::ostream& err)
{
    std::ifstream in(root + "/rfa/fl0", std::ios::binary);
    if (!in) {
        out << "no firmware image\n";
        return 0;
    }
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    SimFirmwareInfo info;
    if (!simFirmwareImageInfo(image, info)) {
        err << "ovuctl: " << root << "/rfa/fl0 is no firmware image (" << image.size() << " bytes)\n";
        return 1;
    }
    out << "platform: " << info.platform << "\nversion: " << info.major << "." << info.minor
        << "\nheader: " << info.headerBytes << " bytes\nimage: " << info.imageBytes << " bytes\n";
    return 0;
}

} // namespace

int ovuctlMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    std::string root;
    bool rootGiven = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        if (words.empty() && (a == "-h" || a == "--help")) {
            out << USAGE;
            return 0;
        }
        if (words.empty() && a == "--root") {
            if (i + 1 >= argc)
                return usageError(err, "--root needs a folder");
            root = argv[++i];
            rootGiven = true;
            continue;
        }
        if (words.empty() && a.rfind("--root=", 0) == 0) {
            root = a.substr(7);
            rootGiven = true;
            continue;
        }
        if (words.empty() && a.size() > 1 && a[0] == '-')
            return usageError(err, "unknown option '" + a + "'");
        if (a.empty() || a.find_first_of(" \t\r\n") != std::string::npos)
            return usageError(err, "bad argument '" + a + "'");
        words.push_back(a);
    }
    if (!rootGiven)
        root = simDefaultRoot();
    if (root.empty())
        return usageError(err, "--root needs a folder");

    std::string line;
    for (const std::string& w : words)
        line += (line.empty() ? "" : " ") + w;
    std::string error;
    std::vector<std::string> checked;
    ControlRequest r;
    if (words.empty()) {
        err << USAGE;
        return 2;
    }
    if (words.size() == 1 && words[0] == "firmware")
        return showFirmware(root, out, err);
    if (!controlSplit(line, checked, error) || !controlParseRequest(checked, r, error))
        return usageError(err, error);

    struct stat st;
    if (r.verb != ControlRequest::Create && (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        err << "ovuctl: root folder '" << root << "' does not exist\n";
        return 1;
    }

    std::string reply;
    switch (controlSend(root, line, reply, error)) {
    case ControlSendResult::Ok: {
        // The last line is the verdict; the lines before it are output.
        if (reply.empty() || reply.back() != '\n') {
            err << "ovuctl: garbled answer from ovu\n";
            return 1;
        }
        size_t lastStart = reply.rfind('\n', reply.size() - 2);
        lastStart = lastStart == std::string::npos ? 0 : lastStart + 1;
        std::string verdict = reply.substr(lastStart, reply.size() - 1 - lastStart);
        out << reply.substr(0, lastStart);
        if (verdict == "ok")
            return 0;
        if (verdict.rfind("error: ", 0) == 0) {
            err << "ovuctl: " << verdict.substr(7) << "\n";
            return 1;
        }
        err << "ovuctl: garbled answer from ovu\n";
        return 1;
    }
    case ControlSendResult::Failed:
        err << "ovuctl: " << error << "\n";
        return 1;
    case ControlSendResult::NotRunning:
        break;
    }
    if (r.verb == ControlRequest::Slots) {
        std::string output;
        bool ok = simDiskCommand(root, r, output, error);
        out << output;
        if (!ok)
            err << "ovuctl: " << error << "\n";
        return ok ? 0 : 1;
    }
    // The running array's words touch no file: no lock, which a disk change
    // made at the same moment (a launcher's first disks) would find taken.
    if (r.verb == ControlRequest::Fail || r.verb == ControlRequest::ClearFaults) {
        err << "ovuctl: ovu is not running on root '" << root << "' (faults act on a running array)\n";
        return 1;
    }
    if (r.verb == ControlRequest::Panel || r.verb == ControlRequest::Button || r.verb == ControlRequest::Clock) {
        err << "ovuctl: ovu is not running on root '" << root << "' (the "
            << (r.verb == ControlRequest::Panel ? "panel" : r.verb == ControlRequest::Button ? "button" : "clock")
            << " is a running array's)\n";
        return 1;
    }
    // No process answers on the root: its files are ours while we change them,
    // unless a process owns the root without serving it.
    int lock = simRootLockTake(root, error);
    if (lock < 0) {
        err << "ovuctl: " << error << "\n";
        return 1;
    }
    std::string output;
    const bool ok = simDiskCommand(root, r, output, error);
    simRootLockRelease(lock);
    out << output;
    if (!ok)
        err << "ovuctl: " << error << "\n";
    return ok ? 0 : 1;
}
