// The firmware flash "fl0": an image is begun, written in pieces to a staging
// file beside <root>/rfa/fl0, checked when the firmware says it is complete,
// and only then put in place of the active image by one rename. An abort, a
// close before completion, a new begin or the end of the process discard the
// staging file: the active image is never partly overwritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace {

struct Flash
{
    std::mutex m;
    int stagingFd = -1;
    int owner = -1;  // the descriptor that began the image
    std::vector<SimFlashRequest> requests;
};

Flash& flash()
{
    static Flash* f = new Flash;
    return *f;
}

std::string activePath() { return sim::root() + "/rfa/fl0"; }
std::string stagingPath() { return sim::root() + "/rfa/fl0.staging"; }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void discardLocked(Flash& f)
{
    if (f.stagingFd >= 0)
        ::close(f.stagingFd);
    f.stagingFd = -1;
    f.owner = -1;
    ::unlink(stagingPath().c_str());
}

void record(Flash& f, SimFlashRequest::Kind kind, int request, size_t bytes, int result)
{
    f.requests.push_back({kind, request, bytes, result});
}

bool readAll(int fd, std::vector<uint8_t>& out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

}  // namespace

bool simFirmwareImageInfo(const std::vector<uint8_t>& image, SimFirmwareInfo& info)
{
    info = SimFirmwareInfo{};
    if (image.size() < 4)
        return false;
    const uint32_t headerLength = be32(image.data());
    // The version word and at least the name's NUL lie within the header.
    if (headerLength < 17 || headerLength >= image.size())
        return false;
    const uint8_t* name = image.data() + 16;
    const void* nul = std::memchr(name, 0, headerLength - 16);
    if (nul == nullptr)
        return false;
    info.headerBytes = headerLength;
    info.imageBytes = image.size() - headerLength;
    info.major = uint16_t(be32(image.data() + 12) >> 16);
    info.minor = uint16_t(be32(image.data() + 12));
    info.platform.assign(reinterpret_cast<const char*>(name), static_cast<const uint8_t*>(nul) - name);
    return true;
}

namespace {

int flashIoctl(int fd, int request, intptr_t)
{
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    int result = ERROR;
    switch (request) {
    case OVU_IOCTL_FLASH_BEGIN: {
        discardLocked(f);
        f.stagingFd = ::open(stagingPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f.stagingFd >= 0) {
            f.owner = fd;
            result = OK;
        }
        break;
    }
    case OVU_IOCTL_FLASH_COMPLETE: {
        std::vector<uint8_t> image;
        SimFirmwareInfo info;
        if (f.stagingFd < 0 || f.owner != fd) {
            errno = EINVAL;
        } else if (!readAll(f.stagingFd, image) || !simFirmwareImageInfo(image, info)) {
            errno = EINVAL;
            discardLocked(f);
        } else if (::fsync(f.stagingFd) != 0 || ::rename(stagingPath().c_str(), activePath().c_str()) != 0) {
            discardLocked(f);
        } else {
            ::close(f.stagingFd);
            f.stagingFd = -1;
            f.owner = -1;
            // The rename itself reaches the disk.
            const int dir = ::open((sim::root() + "/rfa").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
            result = OK;
        }
        break;
    }
    case OVU_IOCTL_FLASH_ABORT:
        discardLocked(f);
        result = OK;
        break;
    default: errno = EINVAL; break;
    }
    record(f, SimFlashRequest::Ioctl, request, 0, result);
    return result;
}

long flashWrite(int fd, const void* data, size_t n)
{
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    long result = ERROR;
    if (f.stagingFd < 0 || f.owner != fd) {
        errno = EINVAL;
    } else {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(f.stagingFd, static_cast<const char*>(data) + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += size_t(w);
        }
        if (done == n)
            result = long(n);
        else
            discardLocked(f);
    }
    record(f, SimFlashRequest::Write, 0, n, int(result));
    return result;
}

void install()
{
    SimDeviceOps ops;
    ops.ioctl = flashIoctl;
    ops.write = flashWrite;
    ops.open = [](int) {
        Flash& f = flash();
        std::lock_guard<std::mutex> g(f.m);
        record(f, SimFlashRequest::Open, 0, 0, OK);
    };
    ops.close = [](int fd) {
        Flash& f = flash();
        std::lock_guard<std::mutex> g(f.m);
        if (f.owner == fd)
            discardLocked(f);
        record(f, SimFlashRequest::Close, 0, 0, OK);
    };
    simRegisterDevice(OVU_FLASH_DEVICE, ops);
    // A staging file left by a run that was cut off is never completed.
    simAddStartHook("fl0", [] {
        Flash& f = flash();
        std::lock_guard<std::mutex> g(f.m);
        discardLocked(f);
        f.requests.clear();
    });
    simAddStopHook("fl0", [] {
        Flash& f = flash();
        std::lock_guard<std::mutex> g(f.m);
        discardLocked(f);
    });
}

const bool installed = (install(), true);

}  // namespace

std::vector<SimFlashRequest> simFlashRequests()
{
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    return f.requests;
}

void simClearFlashRequests()
{
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    f.requests.clear();
}
