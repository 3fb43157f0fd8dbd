// "readaheadwindow": the read-ahead windows' statistics, cleared or not, and
// the invalidation of every window.

#include <cstring>
#include <ostream>

#include "host/HostLbaTracker.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"

namespace {

int readAheadWindowCommand(int argc, char** argv, std::ostream& out)
{
    HostLbaTracker* cache = SystemState::GetInstance()->pHostLbaCacheTracker;
    // Early in start-up there is no cache to report on yet.
    if (cache == nullptr)
        return 0;
    if (argc == 1) {
        cache->DumpReadAheadWindowStats(out);
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "clearstats", 10) == 0) {
        cache->ClearReadAheadWindowStats(out);
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "invalidate", 10) == 0) {
        cache->InvalidateReadAheadWindows();
        return 0;
    }
    out << "Usage:\n"
        << "readaheadwindow [clearstats | invalidate]\n"
        << "Use 'clearstats' to clear the count of why new read ahead windows were created" << std::endl
        << "Use 'invalidate' to invalidate all the current read ahead windows" << std::endl;
    return -1;
}

}  // namespace

ConsoleCommand readAheadWindowConsoleCommand("readaheadwindow", "Read Ahead Window Stats", readAheadWindowCommand);
