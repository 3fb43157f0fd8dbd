// The serial console's input as the board owning its root reads it: standard
// input, read straight from its descriptor. Its end is the user stopping the
// array (the end of a file, Ctrl-D, the launcher closing it on Ctrl-C): the
// board keeps an orderly reboot reason for the next start then, which the
// orderly stop's own end keeps again (simEndProcess with status 0). A read
// error is no user's stop: it is reported and leaves the reason as it was.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace sim {
namespace {

std::atomic<bool> gConsoleReadFailed{false};

class ConsoleInBuf : public std::streambuf
{
protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (m_ended)
            return traits_type::eof();
        ssize_t n;
        do
            n = ::read(0, m_buf, sizeof m_buf);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int error = errno;
            m_ended = true;
            gConsoleReadFailed.store(true);
            std::cerr << "console: reading standard input failed: " << std::strerror(error) << "\n";
            return traits_type::eof();
        }
        if (n == 0) {
            m_ended = true;
            storeCleanEndReason();
            return traits_type::eof();
        }
        setg(m_buf, m_buf, m_buf + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    char m_buf[4096];
    bool m_ended = false;
};

}  // namespace

void storeCleanEndReason()
{
    if (started() && simRootLockHeld() && !gConsoleReadFailed.load())
        simSetLastRebootReason(kCleanEndReason);
}

void installConsoleInput()
{
    // Once per process: the console task may be reading through it already.
    static ConsoleInBuf* buf = [] {
        auto* b = new ConsoleInBuf;  // never destroyed: read until the very end
        std::cin.rdbuf(b);
        return b;
    }();
    (void)buf;
}

}  // namespace sim
