// The process entry of the array firmware on the platform stand-in.

#include "disk/DiskHotPlug.h"
#include "sim/Nvram.h"
#include "sim/SimControl.h"
#include "system/BootStrap.h"
#include "system/SystemManager.h"
#include "platform/OSWrappers.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const char USAGE[] =
    "usage: ovu [--root DIR] [--help] [-c] [-d] [-f] [-n] [-r] [-w]\n"
    "  --root DIR   the stand-in's root folder (over $OVU_ROOT; else ./ovu-root)\n"
    "  --help       this text\n"
    "  -c           clear the disks at this start\n"
    "  -d           run the debug menu after start-up\n"
    "  -f           factory reset: the flash settings go and the disks are cleared\n"
    "  -n           output to the diagnostic log only\n"
    "  -r           no diagnostic log: output stays on the terminal only\n"
    "  -w           (refused: wiping is a program of its own)\n"
    "Letters may be upper case. OVU_LAB_MODE=1 in the environment runs the array in\n"
    "lab mode. The console is standard input and output; end of\n"
    "input (Ctrl-D) ends the process cleanly. A signal (Ctrl-C, kill) is a fatal\n"
    "error to the firmware; tools/run turns Ctrl-C and kill into the end of input.\n";

// Asked for the usage, the process prints nothing else: the traces that the
// firmware's static objects announce as they are made stay unsaid. This runs
// before them; main gives the stream back.
std::streambuf* gHeldOutput = nullptr;

bool helpAsked()
{
    std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f)
        return false;
    std::string word;
    bool program = true, folder = false, asked = false;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c != '\0') {
            word += char(c);
            continue;
        }
        // The word after --root is a folder's name, whatever it reads.
        if (!program && !folder && (word == "--help" || word == "-h"))
            asked = true;
        folder = !program && !folder && word == "--root";
        program = false;
        word.clear();
    }
    std::fclose(f);
    return asked;
}

__attribute__((constructor(101))) void quietForHelp()
{
    static std::ios_base::Init streams;  // std::cout exists before any other static object
    if (helpAsked())
        gHeldOutput = std::cout.rdbuf(nullptr);
}

// What the command line asked for before the option letters: run (with a
// root, empty for the default, and the words left for the letters), or leave
// at once with an exit status.
struct Arguments
{
    std::string root;
    std::vector<std::string> rest;
    bool leave = false;
    int status = 0;
};

Arguments parseArguments(int argc, char** argv)
{
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            if (gHeldOutput) {
                std::cout.rdbuf(gHeldOutput);
                std::cout.clear();
            }
            std::cout << USAGE;
            a.leave = true;
            return a;
        }
        if (arg == "--root") {
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::cerr << "ovu: --root needs a folder\n" << USAGE;
                a.leave = true;
                a.status = 2;
                return a;
            }
            a.root = argv[++i];
        } else if (arg.rfind("--root=", 0) == 0 && arg.size() > 7) {
            a.root = arg.substr(7);
        } else {
            a.rest.push_back(arg);
        }
    }
    return a;
}

// The stand-in is the board: it must stand before any firmware code runs. The
// root is this process's alone while it runs.
bool startPlatform(const std::string& root)
{
    std::string error;
    if (!simLockRoot(root, error)) {
        std::cerr << "ovu: " << error << std::endl;
        return false;
    }
    if (!simStart(root.c_str()))
        return false;
    simNvramInstall();  // the kernel's battery-backed regions
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const Arguments args = parseArguments(argc, argv);
    if (gHeldOutput) {
        std::cout.rdbuf(gHeldOutput);
        std::cout.clear();
    }
    if (args.leave)
        return args.status;
    const BootOptions options = parseBootOptions(argc > 0 ? argv[0] : "ovu", args.rest, std::cout, std::cerr);
    if (options.leave)
        return options.status;
    if (!startPlatform(args.root.empty() ? simDefaultRoot() : args.root))
        return 1;

    // The time zone file of the flash file system.
    char zone[512];
    if (ovuMapPath("/RFA/tavin", zone, sizeof zone))
        setenv("TZ", zone, 1);

    // The lab's arrays run in lab mode: the kernel's answer, given before any
    // firmware code asks for it.
    const char* lab = std::getenv("OVU_LAB_MODE");
    if (lab && std::string(lab) == "1")
        simSetLabMode(true);

    // Tests that start the process many times skip the boot bar's pacing.
    const char* unpaced = std::getenv("OVU_UNPACED_BOOT_BAR");
    if (unpaced && *unpaced)
        SystemManager::GetInstance()->bootBarPaced.store(false);

    const BootFlags flags = decideBoot(options, std::cout);
    std::set_terminate(cplusplusterm);
    handleNewBootStrap(flags, std::cin, std::cout);
    // The process ends without its static destructors, which would pull
    // objects from under tasks the stop left parked (and still tracing); the
    // hot-plug driver is shut down as the disk manager's destructor would.
    DiskHotPlug::GetInstance()->Shutdown();
#if defined(__SANITIZE_ADDRESS__)
    // The leak check runs at exit, which this end skips.
    __lsan_do_leak_check();
#endif
    simEndProcess(0);
}
