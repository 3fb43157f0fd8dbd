// The top end's console commands ("oneatatime", "throughput",
// "throughputHistory") and diagnostics ("TopEnd", "ThroughputHistory").

#include <cstring>
#include <ostream>

#include "host/TopEnd.h"
#include "sim/platform.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/Statistics.h"

namespace {

// Returns 0 for a recognised word, and -1 with the usage text for anything else, including no
// argument or more than one. Words are matched by prefix, so "offline" acts like "off"; "on" and
// "off" differ in their second letter, so the order of these two tests does not matter.
int oneAtATimeCommand(int argc, char** argv, std::ostream& out)
{
    TopEnd* top = TopEnd::GetInstance();
    if (argc == 2) {
        if (std::strncmp(argv[1], "on", 2) == 0) {
            top->setForcedOneAtATime(true);
            out << "Force system to synchronous one-at-a-time I/O mode" << std::endl;
            return 0;
        }
        if (std::strncmp(argv[1], "off", 3) == 0) {
            top->setForcedOneAtATime(false);
            // Lifting the force does not by itself promise coalesced I/O, so the mode is asked
            // again after the change and the answer may still be one-at-a-time.
            out << "Disable force to synchronous one-at-a-time I/O mode" << std::endl
                << "current state: "
                << (top->isAsynchronous() ? "asynchronous coalesced I/O mode" : "synchronous one-at-a-time I/O mode")
                << std::endl;
            return 0;
        }
        if (std::strncmp(argv[1], "count", 5) == 0) {
            // The two counters are loaded one after the other, so under running I/O they are not
            // one snapshot.
            out << "One at at time Counts:" << std::endl
                << "Total One at a time Write Count: " << top->mOneAtATimeWriteCount.load() << std::endl
                << "Throttled One at a time Write Count: " << top->mThrottledWriteCount.load() << std::endl;
            return 0;
        }
    }
    out << "Usage:\n"
        << "oneatatime on|off|count\n"
        << "Use 'on' to force system into one-at-a-time mode" << std::endl
        << "or 'off' to stop forcing system into one-at-a-time mode" << std::endl
        << "or 'count' to print out total and throttled one at a time count" << std::endl;
    return -1;
}

int throughputHistoryCommand(int, char**, std::ostream& out)
{
    TopEnd::GetInstance()->DumpThroughputHistory(out);
    return 0;
}

void rateLine(std::ostream& out, const char* label, uint64_t bytes, uint64_t rate, uint64_t elapsed)
{
    out << label;
    // Scales the byte count to one second, multiplying first to keep precision: 5,000,000 bytes at
    // 100 ticks per second over 125 elapsed ticks give 4,000,000. No elapsed tick prints 0 instead
    // of dividing by zero.
    SizeDumper(elapsed != 0 ? bytes * rate / elapsed : 0).dump(out, 2);
    out << "/s" << std::endl;
}

int throughputCommand(int, char**, std::ostream& out)
{
    TopEnd* top = TopEnd::GetInstance();
    const uint64_t read = top->bytesRead();
    const uint64_t written = top->bytesWritten();
    const unsigned long start = tickGet();
    const int rate = sysClkRateGet();
    // Blocks the calling task for one second's worth of clock ticks while other tasks move the
    // byte counters.
    taskDelay(rate);
    // The task may wake late, so the ticks that really passed become the divisor, not the ticks
    // asked for.
    const uint64_t elapsed = tickGet() - start;
    out << "Throughput measured over last second:" << std::endl;
    rateLine(out, "Read  = ", top->bytesRead() - read, uint64_t(rate), elapsed);
    rateLine(out, "Write = ", top->bytesWritten() - written, uint64_t(rate), elapsed);
    return 0;
}

void topEndDiags(std::ostream& out)
{
    out << "These are the diags for the TopEnd" << std::endl
        << "READ requests on read queue " << TopEnd::GetInstance()->readQueueLength() << std::endl;
}

void throughputHistoryDiags(std::ostream& out) { TopEnd::GetInstance()->DumpThroughputHistory(out); }

// These objects are constructed at static initialisation and are given plain function pointers;
// TopEnd::GetInstance() is not called until a handler runs.
ConsoleCommand oneAtATimeConsoleCommand("oneatatime", "Set one-at-a-time mode on/off", oneAtATimeCommand);
ConsoleCommand throughputHistoryConsoleCommand("throughputHistory", "Dumps the system throughput history",
                                               throughputHistoryCommand);
ConsoleCommand throughputConsoleCommand("throughput", "Dumps the system throughput over the next second",
                                        throughputCommand);
DiagnosticHandler topEndDiagnosticHandler(topEndDiags, "TopEnd", 50);
DiagnosticHandler throughputHistoryDiagnosticHandler(throughputHistoryDiags, "ThroughputHistory", 185);

}  // namespace
