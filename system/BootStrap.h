#ifndef OVU_SYSTEM_BOOTSTRAP_H
#define OVU_SYSTEM_BOOTSTRAP_H

// The process entry's decisions before the system manager starts: the option
// letters, whether this start clears the disks, the stable disk-clear button,
// and the boot strap that hands over to start-up and then parks.

#include <iosfwd>
#include <string>
#include <vector>

// What the option letters asked for ("cdfnrw", either case).
struct BootOptions
{
    bool clearRequest = false;   // -c
    bool debug = false;          // -d
    bool factoryReset = false;   // -f
    bool noOutput = false;       // -n
    bool redirect = true;        // -r clears it
    // Leave at once with this status (the usage text, or the wipe option).
    bool leave = false;
    int status = 0;
};

// Parses the words after the program name (R1's --root and --help already
// taken out); messages go to out and err. Words that are not options are skipped.
BootOptions parseBootOptions(const std::string& program, const std::vector<std::string>& words, std::ostream& out,
                             std::ostream& err);

// The flags start-up is given.
struct BootFlags
{
    bool clearDisk = false;
    bool debug = false;
    bool redirect = true;
    bool noOutput = false;
    bool formatOnStart = false;
    bool buttonClear = false;
};

// The disk-clear decision over the options, the marker file, the flash
// settings, the button and the serial number; prints what it found on out.
BootFlags decideBoot(const BootOptions& options, std::ostream& out);

// The button word once six reads in a row equal the one before them; 0 when
// the device is missing or the button never settles within 100 reads.
int GetStableDiskClearButtonStatus();

// Start-up, then the park of the initial task. The serial console runs as a
// task of its own on in/out; at the end of its input the writes are drained,
// the managers stopped in order and this returns, ending the process.
// A failed start-up does not return (the assertion path restarts the board).
void handleNewBootStrap(const BootFlags& flags, std::istream& in, std::ostream& out);

// The process-wide terminate handler.
[[noreturn]] void cplusplusterm();

#endif
