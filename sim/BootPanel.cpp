// The register device's start-up requests and the diagnostic log device.
//
// The log device takes over the standard streams in-process: std::cout, cerr
// and clog get a stream buffer, and stdout and stderr a stdio stream, that
// write each line to the log file and, unless the log only is asked for, to
// the terminal's descriptor. Nothing is buffered past a line end, so a process
// that ends abruptly loses no finished line.
#include "sim/BootPanel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"
#include "sim/platform.h"

namespace {

std::mutex gPanelLock;
SimBootPanel gPanel;                   // guarded by gPanelLock
std::vector<uint32_t> gButtonWords;    // guarded by gPanelLock
uint32_t gButtonReads = 0;             // guarded by gPanelLock

std::atomic<uint32_t> gFrontButton{0};

int frontButtonIoctl(int, intptr_t arg)
{
    auto* word = reinterpret_cast<uint32_t*>(arg);
    if (!word) {
        errno = EFAULT;
        return ERROR;
    }
    *word = gFrontButton.load();
    return OK;
}

int buttonIoctl(int, intptr_t arg)
{
    auto* word = reinterpret_cast<uint32_t*>(arg);
    if (!word) {
        errno = EFAULT;
        return ERROR;
    }
    std::lock_guard<std::mutex> g(gPanelLock);
    *word = gButtonWords.empty() ? 0 : gButtonWords[gButtonReads % gButtonWords.size()];
    ++gButtonReads;
    return OK;
}

int bootCounterIoctl(int, intptr_t arg)
{
    std::lock_guard<std::mutex> g(gPanelLock);
    gPanel.bootCounterSets.push_back(uint32_t(arg));
    return OK;
}

int bootLedsIoctl(int, intptr_t arg)
{
    const uint32_t word = uint32_t(arg);
    const uint32_t mask = (word >> 16) & 0x3FF;
    std::lock_guard<std::mutex> g(gPanelLock);
    gPanel.leds = (gPanel.leds & ~mask) | (word & mask);
    gPanel.ledWords.push_back(word);
    return OK;
}

int dupFlashIoctl(int, intptr_t)
{
    std::lock_guard<std::mutex> g(gPanelLock);
    ++gPanel.flashImageDuplicates;
    return OK;
}

// ---- the diagnostic log ----

// One writer for all streams: the log file and, when teeing, the terminal.
struct LogSink
{
    std::mutex m;
    int logFd = -1;
    int terminalOut = -1;   // a copy of the descriptor standard output had
    int terminalErr = -1;
    bool tee = false;

    void write(bool err, const char* data, size_t n)
    {
        std::lock_guard<std::mutex> g(m);
        writeAll(logFd, data, n);
        if (tee)
            writeAll(err ? terminalErr : terminalOut, data, n);
    }

    static void writeAll(int fd, const char* data, size_t n)
    {
        while (fd >= 0 && n > 0) {
            const ssize_t w = ::write(fd, data, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return;
            data += w;
            n -= size_t(w);
        }
    }
};

// Never destroyed: the standard streams write through it until the very end
// of the process, after every static object has gone.
LogSink& gSink = *new LogSink;

// Unbuffered: every piece goes straight to the sink, as the synchronised
// standard streams do, so concurrent writers need no more than the sink's lock.
class LogBuf : public std::streambuf
{
public:
    explicit LogBuf(bool err) : m_err(err) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        gSink.write(m_err, &ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        gSink.write(m_err, s, size_t(n));
        return n;
    }

private:
    bool m_err;
};

LogBuf& gOutBuf = *new LogBuf(false);
LogBuf& gErrBuf = *new LogBuf(true);

ssize_t cookieWrite(void* cookie, const char* buf, size_t n)
{
    gSink.write(cookie != nullptr, buf, n);
    return ssize_t(n);
}

struct Saved
{
    bool active = false;
    std::streambuf* cout = nullptr;
    std::streambuf* cerr = nullptr;
    std::streambuf* clog = nullptr;
    FILE* out = nullptr;
    FILE* err = nullptr;
    FILE* newOut = nullptr;
    FILE* newErr = nullptr;
};
Saved gSaved;
std::mutex gRedirectLock;

std::string logPath() { return sim::root() + "/kernel/diagLog"; }

// Where each reading descriptor of the log stands.
std::mutex gReadLock;
std::map<int, uint64_t> gReadAt;  // guarded by gReadLock

int redirect(bool tee)
{
    std::lock_guard<std::mutex> g(gRedirectLock);
    if (gSaved.active) {
        std::lock_guard<std::mutex> s(gSink.m);
        gSink.tee = tee;
        return OK;
    }
    const int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return ERROR;
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    {
        std::lock_guard<std::mutex> s(gSink.m);
        gSink.logFd = fd;
        gSink.terminalOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        gSink.terminalErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        gSink.tee = tee;
    }
    cookie_io_functions_t io = {nullptr, cookieWrite, nullptr, nullptr};
    gSaved.newOut = fopencookie(nullptr, "w", io);
    gSaved.newErr = fopencookie(&gSink, "w", io);
    if (gSaved.newOut)
        setvbuf(gSaved.newOut, nullptr, _IOLBF, 0);
    if (gSaved.newErr)
        setvbuf(gSaved.newErr, nullptr, _IONBF, 0);
    gSaved.out = stdout;
    gSaved.err = stderr;
    if (gSaved.newOut)
        stdout = gSaved.newOut;
    if (gSaved.newErr)
        stderr = gSaved.newErr;
    gSaved.cout = std::cout.rdbuf(&gOutBuf);
    gSaved.cerr = std::cerr.rdbuf(&gErrBuf);
    gSaved.clog = std::clog.rdbuf(&gErrBuf);
    gSaved.active = true;
    return OK;
}

int diagLogIoctl(int, int request, intptr_t arg)
{
    if (request != OVU_IOCTL_DIAGLOG_MODE || (arg != OVU_DIAGLOG_LOG_ONLY && arg != OVU_DIAGLOG_LOG_AND_TERMINAL)) {
        errno = EINVAL;
        return ERROR;
    }
    return redirect(arg == OVU_DIAGLOG_LOG_AND_TERMINAL);
}

void install()
{
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_DISK_CLEAR_BUTTON, buttonIoctl);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_BOOT_COUNTER, bootCounterIoctl);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_BOOT_LEDS, bootLedsIoctl);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_FRONT_BUTTON, frontButtonIoctl);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_DUP_FLASH_IMAGE, dupFlashIoctl);
    SimDeviceOps log;
    log.ioctl = diagLogIoctl;
    log.write = [](int, const void* data, size_t n) -> long {
        gSink.write(false, static_cast<const char*>(data), n);
        return long(n);
    };
    // A reader sees the log from its start, each descriptor at its own place.
    log.read = [](int fd, void* buffer, size_t n) -> long {
        const int in = ::open(logPath().c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return errno == ENOENT ? 0 : ERROR;
        std::lock_guard<std::mutex> g(gReadLock);
        const ssize_t got = ::pread(in, buffer, n, off_t(gReadAt[fd]));
        ::close(in);
        if (got < 0)
            return ERROR;
        gReadAt[fd] += uint64_t(got);
        return long(got);
    };
    log.close = [](int fd) {
        std::lock_guard<std::mutex> g(gReadLock);
        gReadAt.erase(fd);
    };
    simRegisterDevice(OVU_DIAGLOG_DEVICE, log);
    simAddStartHook("bootpanel", [] {
        simDiagLogRestore();
        std::lock_guard<std::mutex> g(gPanelLock);
        gPanel = SimBootPanel();
        gButtonWords.clear();
        gButtonReads = 0;
    });
}

const bool installed = (install(), true);

} // namespace

void simSetDiskClearButtonWords(std::vector<uint32_t> words)
{
    std::lock_guard<std::mutex> g(gPanelLock);
    gButtonWords = std::move(words);
    gButtonReads = 0;
}

uint32_t simDiskClearButtonReads()
{
    std::lock_guard<std::mutex> g(gPanelLock);
    return gButtonReads;
}

SimBootPanel simBootPanel()
{
    std::lock_guard<std::mutex> g(gPanelLock);
    return gPanel;
}

std::string simDiagLogPath() { return logPath(); }

void simDiagLogRestore()
{
    std::lock_guard<std::mutex> g(gRedirectLock);
    if (!gSaved.active)
        return;
    std::cout.rdbuf(gSaved.cout);
    std::cerr.rdbuf(gSaved.cerr);
    std::clog.rdbuf(gSaved.clog);
    stdout = gSaved.out;
    stderr = gSaved.err;
    if (gSaved.newOut)
        std::fclose(gSaved.newOut);
    if (gSaved.newErr)
        std::fclose(gSaved.newErr);
    std::lock_guard<std::mutex> s(gSink.m);
    for (int* fd : {&gSink.logFd, &gSink.terminalOut, &gSink.terminalErr}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    gSaved = Saved();
}

void simSetFrontPanelButton(bool pressed) { gFrontButton.store(pressed ? 1 : 0); }
