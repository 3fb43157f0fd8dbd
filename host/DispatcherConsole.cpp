// "threadActivity": how many dispatcher threads are busy right now.

#include <ostream>

#include "host/Dispatcher.h"
#include "util/ConsoleCommand.h"

// The two busy counts come from separate calls, so under load the reader and writer figures need
// not describe the same instant.
void Dispatcher::ThreadActivity(std::ostream& out) const
{
    out << "Thread Activity:" << std::endl
        << "================" << std::endl
        << std::endl
        << "Active Reader threads = " << activeReaders() << " / " << kReadThreads << std::endl
        << "Active Writer threads = " << activeWriters() << " / " << kWriteThreads << std::endl;
}

namespace {

int threadActivityCommand(int, char**, std::ostream& out)
{
    Dispatcher::GetInstance()->ThreadActivity(out);
    return 0;
}

// Constructed during static initialisation, so no start-up code has to name the command.
ConsoleCommand threadActivityConsoleCommand("threadActivity", "Displays the number of currently active read/write threads",
                                            threadActivityCommand);

}  // namespace
