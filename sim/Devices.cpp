// Device files (a registry that other sim components add to), descriptors,
// and the flash file system under <root>/rfa/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace {

typedef std::function<int(int fd, intptr_t arg)> RequestHandler;

// A request is first looked up by its number in requests; ops.ioctl gets those without an entry.
struct Device {
    SimDeviceOps ops;
    std::map<int, RequestHandler> requests;
};

// Watchers of a device's requests, by device path: they outlive a replaced
// device, since a watcher records the device and not its handlers.
typedef std::function<void(int fd, int request, intptr_t arg, int result)> RequestObserver;

// The shared pointer keeps a device alive for its open descriptors after it has been replaced or
// unregistered. path is the name given to ovuOpen, by which observers are found.
struct FdEntry {
    std::shared_ptr<Device> device;  // null for a host file
    std::string path;
    int hostFd = -1;
};

// Device descriptors are numbered far above the host's own, so the two never meet.
constexpr int kFirstDeviceFd = 1 << 20;

// m guards the maps and nextFd, and is released before any device callback runs, so that a
// callback may open, close or register in turn.
struct DeviceTable {
    std::mutex m;
    std::map<std::string, std::shared_ptr<Device>> devices;
    std::map<int, FdEntry> fds;
    std::map<std::string, std::vector<RequestObserver>> observers;
    int nextFd = kFirstDeviceFd;

    DeviceTable()
    {
        auto reg = std::make_shared<Device>();
        // The register device exists from the start with this one request and no ops: reads and
        // writes on it fail with ENOTSUP until a component registers ops.
        reg->requests[OVU_IOCTL_TIMEBASE] = sim::timebaseIoctl;
        devices[OVU_REGISTER_DEVICE] = reg;
    }
};

DeviceTable& table()
{
    // Never deleted, so descriptors still work for code that runs while static objects are being
    // destroyed.
    static DeviceTable* t = new DeviceTable;
    return *t;
}

// Hands out a copy, so the caller can block in a read or run a callback without the lock, even if
// another thread closes the descriptor meanwhile.
bool lookupFd(int fd, FdEntry& e)
{
    std::lock_guard<std::mutex> g(table().m);
    auto it = table().fds.find(fd);
    if (it == table().fds.end()) {
        errno = EBADF;
        return false;
    }
    e = it->second;
    return true;
}

// Opens of a device a test asked to fail, as a driver that did not load would.
std::mutex gFailOpensLock;
std::map<std::string, int> gFailOpens;  // guarded by gFailOpensLock

bool failOpen(const char* path)
{
    std::lock_guard<std::mutex> g(gFailOpensLock);
    auto it = gFailOpens.find(path);
    if (it == gFailOpens.end()) return false;
    // With a count of 2 the first open leaves 1, the second reaches 0 and removes the entry, and
    // the third succeeds.
    if (--it->second <= 0) gFailOpens.erase(it);
    return true;
}

// These bits go to the host's open unchanged; any other bit makes ovuOpen fail with EINVAL. Device
// opens ignore the flags.
const int kAllowedFlags = OVU_O_RDONLY | OVU_O_WRONLY | OVU_O_RDWR | OVU_O_CREAT | OVU_O_TRUNC |
                          OVU_O_APPEND | OVU_O_SYNC | O_EXCL;

}  // namespace

namespace sim {

// Files belong to the root and go with it; device descriptors stay valid, since
// the process keeps some (the register device) for its whole run.
void closeAllFileFds()
{
    std::vector<int> hostFds;
    {
        std::lock_guard<std::mutex> g(table().m);
        for (auto it = table().fds.begin(); it != table().fds.end();) {
            if (!it->second.device) {
                hostFds.push_back(it->second.hostFd);
                // Entries are erased before their descriptors are closed. Once closed, the host
                // may give the same number to a new file, whose entry must not be the one erased.
                it = table().fds.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int fd : hostFds) close(fd);
}

}  // namespace sim

bool ovuMapPath(const char* firmwarePath, char* out, size_t outLen)
{
    // Set in advance for the plain false returns below, and cleared on success.
    errno = S_ioLib_BAD_PATH;
    if (!firmwarePath || !*firmwarePath || !out || outLen == 0) return false;
    if (sim::warnIfNotStarted("a flash file")) return false;
    std::string p = firmwarePath, rest;
    if (p == "/RFA")
        rest.clear();
    else if (p.rfind("/RFA/", 0) == 0)
        rest = p.substr(5);
    else if (p[0] == '/')
        return false;  // no other absolute path leads into the root
    else
        rest = p;      // a bare name ("fl0") lives in the flash file system too
    std::string host = sim::root() + "/rfa";
    size_t i = 0;
    // Rebuilds the path component by component: "a//./b" becomes "/a/b" under the rfa folder. ".."
    // is refused rather than resolved, so "a/../b" fails too. For the last component j is
    // rest.size(), which puts i one past it and ends the loop; an empty rest yields the folder
    // itself.
    while (i <= rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        std::string comp = rest.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") return false;
        host += "/" + comp;
    }
    if (host.size() + 1 > outLen) return false;
    memcpy(out, host.c_str(), host.size() + 1);
    errno = 0;
    return true;
}

int ovuOpen(const char* path, int flags, int mode)
{
    sim::checkpoint();
    if (!path) {
        errno = S_ioLib_BAD_PATH;
        return ERROR;
    }
    std::shared_ptr<Device> dev;
    {
        std::lock_guard<std::mutex> g(table().m);
        // Devices match by their exact path and come before files of the same name.
        auto it = table().devices.find(path);
        if (it != table().devices.end()) dev = it->second;
    }
    // The test for dev comes first, so an open of a path without a device does not use up a
    // requested failure.
    if (dev && failOpen(path)) {
        errno = S_ioLib_NO_DEVICE;
        return ERROR;
    }
    if (dev) {
        int fd;
        {
            std::lock_guard<std::mutex> g(table().m);
            fd = table().nextFd++;
            // The entry is in the table before ops.open runs, so the callback can already use the
            // descriptor.
            table().fds[fd] = FdEntry{dev, path, -1};
        }
        if (dev->ops.open) dev->ops.open(fd);
        return fd;
    }
    if (flags & ~kAllowedFlags) {
        errno = EINVAL;
        return ERROR;
    }
    char host[4096];
    if (!ovuMapPath(path, host, sizeof host)) return ERROR;
    // The root's files are the user's data: owner-only, whatever the firmware asks.
    int hfd = open(host, flags | O_CLOEXEC, mode & 0700);
    if (hfd < 0) return ERROR;  // errno from the host: ENOENT and the like
    std::lock_guard<std::mutex> g(table().m);
    table().fds[hfd] = FdEntry{nullptr, path, hfd};
    return hfd;
}

int ovuClose(int fd)
{
    FdEntry e;
    {
        std::lock_guard<std::mutex> g(table().m);
        auto it = table().fds.find(fd);
        if (it == table().fds.end()) {
            errno = EBADF;
            return ERROR;
        }
        e = it->second;
        // Removed before the close, for the same reason as in closeAllFileFds. It also means that
        // of two threads closing the same descriptor only one gets past the lookup.
        table().fds.erase(it);
    }
    if (e.device) {
        if (e.device->ops.close) e.device->ops.close(fd);
        return OK;
    }
    return close(e.hostFd) == 0 ? OK : ERROR;
}

long ovuRead(int fd, void* buffer, size_t nBytes)
{
    sim::checkpoint();
    FdEntry e;
    if (!lookupFd(fd, e)) return ERROR;
    if (e.device) {
        if (!e.device->ops.read) {
            errno = ENOTSUP;
            return ERROR;
        }
        return e.device->ops.read(fd, buffer, nBytes);
    }
    return read(e.hostFd, buffer, nBytes);
}

long ovuWrite(int fd, const void* buffer, size_t nBytes)
{
    sim::checkpoint();
    FdEntry e;
    if (!lookupFd(fd, e)) return ERROR;
    if (e.device) {
        if (!e.device->ops.write) {
            errno = ENOTSUP;
            return ERROR;
        }
        return e.device->ops.write(fd, buffer, nBytes);
    }
    return write(e.hostFd, buffer, nBytes);
}

int ovuIoctl(int fd, int request, intptr_t arg)
{
    sim::checkpoint();
    FdEntry e;
    if (!lookupFd(fd, e)) return ERROR;
    if (!e.device) {
        errno = ENOTTY;
        return ERROR;
    }
    RequestHandler h;
    std::function<int(int, int, intptr_t)> generic;
    std::vector<RequestObserver> watchers;
    {
        std::lock_guard<std::mutex> g(table().m);
        // The handler is copied under the lock because simRegisterIoctl changes this map in place,
        // even for devices that are open.
        auto it = e.device->requests.find(request);
        if (it != e.device->requests.end())
            h = it->second;
        else
            generic = e.device->ops.ioctl;
        auto w = table().observers.find(e.path);
        if (w != table().observers.end()) watchers = w->second;
    }
    int result = ERROR;
    if (h)
        result = h(fd, arg);
    else if (generic)
        result = generic(fd, request, arg);
    else
        errno = ENOTTY;
    // Watchers run after the handler and also see requests nobody handled, with ERROR as the
    // result. errno is restored so the caller gets the handler's value, whatever a watcher does.
    if (!watchers.empty()) {
        const int saved = errno;
        for (auto& w : watchers) w(fd, request, arg, result);
        errno = saved;
    }
    return result;
}

int ovuRemove(const char* path)
{
    char host[4096];
    if (!ovuMapPath(path, host, sizeof host)) return ERROR;
    return unlink(host) == 0 ? OK : ERROR;
}

// Looks only at flash files; a registered device's path is not recognised here, nor in ovuRemove.
long ovuFileSize(const char* path)
{
    char host[4096];
    if (!ovuMapPath(path, host, sizeof host)) return ERROR;
    struct stat st;
    if (stat(host, &st) != 0) return ERROR;
    return static_cast<long>(st.st_size);
}

bool simRegisterDevice(const char* path, SimDeviceOps ops)
{
    if (!path || !*path) return false;
    std::lock_guard<std::mutex> g(table().m);
    // A published device's ops never change under an open descriptor: replace the device.
    auto& d = table().devices[path];
    auto fresh = std::make_shared<Device>();
    // Carries over the request handlers, so components may register ops and requests in either
    // order. Descriptors already open stay with the old device and do not see handlers added
    // later.
    if (d) fresh->requests = d->requests;
    fresh->ops = std::move(ops);
    d = fresh;
    return true;
}

bool simRegisterIoctl(const char* path, int request, std::function<int(int fd, intptr_t arg)> handler)
{
    if (!path || !*path || !handler) return false;
    std::lock_guard<std::mutex> g(table().m);
    auto& d = table().devices[path];
    // Creates a device without ops if none exists yet, which already makes the path openable.
    if (!d) d = std::make_shared<Device>();
    d->requests[request] = std::move(handler);
    return true;
}

void simFailDeviceOpens(const char* path, int count)
{
    if (!path) return;
    std::lock_guard<std::mutex> g(gFailOpensLock);
    // Replaces a count still pending rather than adding to it; zero or less cancels it.
    if (count > 0)
        gFailOpens[path] = count;
    else
        gFailOpens.erase(path);
}

bool simObserveIoctl(const char* path, std::function<void(int fd, int request, intptr_t arg, int result)> observer)
{
    if (!path || !*path || !observer) return false;
    std::lock_guard<std::mutex> g(table().m);
    // Needs no device yet, since observers are kept by path; they are called in the order they
    // were added.
    table().observers[path].push_back(std::move(observer));
    return true;
}

bool simUnregisterDevice(const char* path)
{
    if (!path) return false;
    std::lock_guard<std::mutex> g(table().m);
    // Takes the request handlers with it, but observers stay and open descriptors keep working.
    return table().devices.erase(path) > 0;
}

// Empty for an unknown descriptor and for a host file. Unlike lookupFd it leaves errno alone.
std::string simDevicePathOf(int fd)
{
    std::lock_guard<std::mutex> g(table().m);
    auto it = table().fds.find(fd);
    return it == table().fds.end() || !it->second.device ? std::string() : it->second.path;
}
