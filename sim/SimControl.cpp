#include <atomic>
// The stand-in's root folder, start and stop, the kernel state kept across
// restarts, and the error facility.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace sim {
namespace {

struct Control {
    std::mutex m;  // serialises start and stop
    std::atomic<bool> running{false};
    std::string root;        // written only while stopped
    unsigned bootCount = 0;
    std::vector<std::pair<std::string, std::function<void()>>> startHooks;
    std::vector<std::pair<std::string, std::function<void()>>> stopHooks;
};

Control& ctl()
{
    static Control* c = new Control;
    return *c;
}

// The root's folders and files are the user's data: owner-only.
bool makeDir(const std::string& p)
{
    if (mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

// mkdir -p for the root itself.
bool makeDirs(const std::string& p)
{
    for (size_t i = 1; i <= p.size(); ++i)
        if (i == p.size() || p[i] == '/')
            if (!makeDir(p.substr(0, i))) return false;
    return true;
}

}  // namespace

bool started() { return ctl().running.load(std::memory_order_acquire); }

const std::string& root() { return ctl().root; }

bool warnIfNotStarted(const char* what)
{
    if (started()) return false;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) fprintf(stderr, "sim: %s before simStart\n", what);
    errno = S_ioLib_NO_DEVICE;
    return true;
}

bool readFile(const std::string& path, std::string& data)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    data.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool writeFileAtomic(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    bool ok = done == data.size() && fsync(fd) == 0;
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace sim

std::string simDefaultRoot()
{
    const char* env = getenv("OVU_ROOT");
    return env && *env ? env : "./ovu-root";
}

namespace {

std::string trimmedRoot(std::string root)
{
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// The process named in a lock file; 0 while its holder has not written it yet.
long lockHolder(int fd)
{
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    long pid = strtol(text, &end, 10);
    return end != text && *end == '\n' ? pid : 0;
}

}  // namespace

int simRootLockTake(const std::string& rootPath, std::string& error)
{
    const std::string root = trimmedRoot(rootPath);
    if (root.empty() || !sim::makeDirs(root)) {
        error = "cannot make the root " + root + ": " + strerror(errno);
        return -1;
    }
    const std::string path = root + "/ovu.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        long pid = 0;
        // The holder writes its number right after it took the lock.
        for (int i = 0; i < 50 && err == EWOULDBLOCK && (pid = lockHolder(fd)) == 0; ++i) usleep(10000);
        close(fd);
        if (err != EWOULDBLOCK)
            error = "cannot lock " + path + ": " + strerror(err);
        else if (pid > 0)
            error = "root " + root + " is in use by process " + std::to_string(pid);
        else
            error = "root " + root + " is in use by another process";
        return -1;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "cannot write " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void simRootLockRelease(int lock)
{
    if (lock >= 0) close(lock);  // closing the only descriptor ends the lock
}

namespace {
// Held until the process ends: the kernel lets go of it even after a kill.
int heldRootLock = -1;
}  // namespace

bool simRootLockHeld() { return heldRootLock >= 0; }

bool simLockRoot(const std::string& root, std::string& error)
{
    int& held = heldRootLock;
    if (held >= 0) {
        error = "the process already holds a root";
        return false;
    }
    held = simRootLockTake(root, error);
    return held >= 0;
}

bool simStart(const char* rootPath, const SimOptions& options)
{
    simStop();  // a start while running is a restart, possibly on another root
    sim::Control& c = sim::ctl();
    std::unique_lock<std::mutex> g(c.m);
    const std::string root = trimmedRoot(rootPath && *rootPath ? rootPath : simDefaultRoot());
    if (!sim::makeDirs(root)) {
        fprintf(stderr, "sim: cannot make the root %s: %s\n", root.c_str(), strerror(errno));
        return false;
    }
    for (const char* sub : {"disks", "nvram", "rfa", "kernel"})
        if (!sim::makeDir(root + "/" + sub)) {
            fprintf(stderr, "sim: cannot make %s/%s: %s\n", root.c_str(), sub, strerror(errno));
            return false;
        }
    c.root = root;

    std::string data;
    unsigned boots = 0;
    if (sim::readFile(root + "/kernel/bootCount", data)) boots = static_cast<unsigned>(strtoul(data.c_str(), nullptr, 10));
    c.bootCount = boots + 1;
    sim::writeFileAtomic(root + "/kernel/bootCount", std::to_string(c.bootCount) + "\n");

    simSetClockSpeed(options.clockSpeed);
    sim::clockRestart();
    simSetLabMode(options.labMode);
    sim::regionsStart();
    sim::syscallsStart();
    c.running.store(true, std::memory_order_release);
    // The host cache's region comes first, so that on every fresh root it
    // gets the same address: the process's cache outlives a restart.
    void* readBuffer = nullptr;
    if (!sim::regionSetSize("/readbuffer", options.readBufferBytes))
        fprintf(stderr, "sim: cannot make the region /readbuffer of %zu bytes: %s\n", options.readBufferBytes, strerror(errno));
    else if (sdOpen("/readbuffer", 0, OM_CREATE, options.readBufferBytes, 0, 0, &readBuffer) == nullptr)
        fprintf(stderr, "sim: cannot map the region /readbuffer: %#x\n", errno);
    auto hooks = c.startHooks;
    g.unlock();
    if (simRootLockHeld()) sim::installConsoleInput();
    for (auto& [name, hook] : hooks) hook();
    return true;
}

void simStop()
{
    sim::Control& c = sim::ctl();
    std::lock_guard<std::mutex> g(c.m);
    if (!c.running) return;
    sim::unhaltTasks();
    sim::closeAllFileFds();
    for (auto& [name, hook] : c.stopHooks) hook();
    sim::regionsStop();
    c.running.store(false, std::memory_order_release);
    c.root.clear();
}

bool simRunning() { return sim::started(); }

const std::string& simRootPath() { return sim::ctl().root; }

std::string simRootSubPath(const char* rel) { return sim::ctl().root + "/" + (rel ? rel : ""); }

unsigned simBootCount() { return sim::ctl().bootCount; }

void simAddStartHook(const char* name, std::function<void()> hook)
{
    std::lock_guard<std::mutex> g(sim::ctl().m);
    sim::ctl().startHooks.emplace_back(name ? name : "", std::move(hook));
}

void simAddStopHook(const char* name, std::function<void()> hook)
{
    std::lock_guard<std::mutex> g(sim::ctl().m);
    sim::ctl().stopHooks.emplace_back(name ? name : "", std::move(hook));
}

STATUS saveRegs(void* buf, size_t bufLen)
{
    if (buf && bufLen) memset(buf, 0, bufLen);
    return ERROR;  // no registers to hand out here
}

STATUS wvEvent(int, const char*, size_t)
{
    return OK;  // no event logger runs here
}

namespace {
std::atomic<void (*)()> gFatalExitHook{nullptr};
}

void simSetFatalExitHook(void (*hook)()) { gFatalExitHook.store(hook); }

[[noreturn]] void simEndProcess(int status) { sim::endProcess(status); }

[[noreturn]] void edrErrorInject(int kind, const char* fileName, int lineNumber, const void* regs,
                                 const void* address, const char* message)
{
    fflush(stdout);
    fprintf(stderr, "EDR: fatal error kind %#x at %s:%d%s%s\n", kind, fileName ? fileName : "?", lineNumber,
            message ? ": " : "", message ? message : "");
    fflush(stderr);
    // Nothing more is flushed: every other task is halted and may hold a stream's lock.
    sim::exitNow(OVU_EDR_EXIT_CODE);
}

namespace sim {

[[noreturn]] void exitNow(int status)
{
    // No static destructors: other tasks run on, or are halted, and may hold their locks.
    if (void (*hook)() = gFatalExitHook.load()) hook();
    _exit(status);
}

[[noreturn]] void endProcess(int status)
{
    // The orderly stop after the console's input ended: a later store of the
    // running array's crash marker does not stand.
    if (status == 0) storeCleanEndReason();
    std::cout.flush();
    std::cerr.flush();
    // Not every stream: a task blocked reading the console holds its input's lock.
    fflush(stdout);
    fflush(stderr);
    exitNow(status);
}

}  // namespace sim
