#include "sim/ControlServer.h"

#include "sim/ControlProtocol.h"
#include "sim/SimDisks.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int SERVER_IO_TIMEOUT_S = 2;
constexpr int CLIENT_REPLY_TIMEOUT_S = 30;

// A socket address for <root>/control.sock. A path too long for sun_path is
// reached through the root's descriptor under /proc/self/fd; dirFd must stay
// open while the address is used.
bool socketAddress(const std::string& root, sockaddr_un& addr, int& dirFd, std::string& error)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    dirFd = -1;
    std::string path = controlSocketPath(root);
    if (path.size() >= sizeof addr.sun_path) {
        dirFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) {
            error = "root folder '" + root + "' does not exist";
            return false;
        }
        path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + CONTROL_SOCKET_NAME;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void setTimeouts(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void sendAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::string runLine(const std::string& root, const std::string& line)
{
    std::vector<std::string> words;
    std::string error, out;
    ControlRequest r;
    if (controlSplit(line, words, error) && controlParseRequest(words, r, error) &&
        simDiskCommand(root, r, out, error))
        return out + "ok\n";
    return out + "error: " + error + "\n";
}

void serveConnection(int fd, const std::string& root)
{
    setTimeouts(fd, SERVER_IO_TIMEOUT_S);
    std::string line;
    bool complete = false;
    size_t received = 0;
    char buf[256];
    // Read no more than one line's worth within one time limit: a client
    // cannot hold the server with an endless or a trickling stream.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SERVER_IO_TIMEOUT_S);
    while (!complete && received <= CONTROL_MAX_LINE) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received += size_t(n);
        for (ssize_t i = 0; i < n && !complete; ++i) {
            if (buf[i] == '\n')
                complete = true;
            else
                line += buf[i];
        }
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::string reply;
    if (line.size() > CONTROL_MAX_LINE)
        reply = "error: command line longer than 512 bytes\n";
    else if (!complete && line.empty())
        reply = "error: no command line received\n";
    else
        reply = runLine(root, line);
    sendAll(fd, reply);
}

struct Server
{
    std::mutex lock;   // start and stop
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::string root;
    std::string path;
    ino_t inode = 0;

    ~Server()
    {
        std::lock_guard<std::mutex> g(lock);
        stopLocked();
    }

    void run(int lfd, int wfd, std::string r)
    {
        for (;;) {
            pollfd p[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
            int n = ::poll(p, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (p[1].revents & POLLIN))
                return;
            if (p[0].revents & POLLIN) {
                int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                serveConnection(c, r);
                ::close(c);
            }
        }
    }

    void stopLocked()
    {
        if (thread.joinable()) {
            char b = 1;
            (void)!::write(wake[1], &b, 1);
            thread.join();
        }
        if (listenFd >= 0) {
            ::close(listenFd);
            // Unlink only our own socket, not one a later process put there.
            struct stat st;
            if (!path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_ino == inode)
                ::unlink(path.c_str());
        }
        for (int& fd : wake) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        listenFd = -1;
        root.clear();
        path.clear();
    }
};

Server& server()
{
    static Server s;
    return s;
}

} // namespace

std::string controlSocketPath(const std::string& root)
{
    return root + "/" + CONTROL_SOCKET_NAME;
}

bool controlServerStart(const std::string& root, std::string& error)
{
    Server& s = server();
    std::lock_guard<std::mutex> g(s.lock);
    s.stopLocked();

    sockaddr_un addr;
    int dirFd;
    if (!socketAddress(root, addr, dirFd, error))
        return false;
    auto fail = [&](const std::string& why) {
        error = why;
        if (dirFd >= 0)
            ::close(dirFd);
        return false;
    };
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (alive)
            return fail("another ovu already serves the root '" + root + "'");
    }
    ::unlink(addr.sun_path);   // a socket left by a process that was killed

    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0)
        return fail(std::string("cannot make the control socket: ") + std::strerror(errno));
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 8) != 0) {
        std::string why = std::string("cannot bind ") + controlSocketPath(root) + ": " + std::strerror(errno);
        ::close(lfd);
        return fail(why);
    }
    struct stat st;
    s.inode = ::stat(controlSocketPath(root).c_str(), &st) == 0 ? st.st_ino : 0;
    if (dirFd >= 0)
        ::close(dirFd);
    if (::pipe2(s.wake, O_CLOEXEC) != 0) {
        error = std::string("cannot make the control pipe: ") + std::strerror(errno);
        ::close(lfd);
        return false;
    }
    s.listenFd = lfd;
    s.root = root;
    s.path = controlSocketPath(root);
    s.thread = std::thread(&Server::run, &s, lfd, s.wake[0], root);
    return true;
}

void controlServerStop()
{
    Server& s = server();
    std::lock_guard<std::mutex> g(s.lock);
    s.stopLocked();
}

ControlSendResult controlSend(const std::string& root, const std::string& line, std::string& reply,
                              std::string& error)
{
    reply.clear();
    sockaddr_un addr;
    int dirFd;
    if (!socketAddress(root, addr, dirFd, error))
        return ControlSendResult::NotRunning;   // no root folder, so nothing serves it
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        if (dirFd >= 0)
            ::close(dirFd);
        return ControlSendResult::Failed;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    if (dirFd >= 0)
        ::close(dirFd);
    if (rc != 0) {
        ::close(fd);
        if (err == ENOENT || err == ECONNREFUSED)
            return ControlSendResult::NotRunning;
        error = "cannot reach " + controlSocketPath(root) + ": " + std::strerror(err);
        return ControlSendResult::Failed;
    }
    setTimeouts(fd, CLIENT_REPLY_TIMEOUT_S);
    sendAll(fd, line + "\n");
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "no answer from ovu: " + std::string(std::strerror(errno));
            ::close(fd);
            return ControlSendResult::Failed;
        }
        if (n == 0)
            break;
        if (reply.size() + size_t(n) > CONTROL_MAX_REPLY) {
            error = "answer from ovu is longer than 64 KiB";
            ::close(fd);
            return ControlSendResult::Failed;
        }
        reply.append(buf, size_t(n));
    }
    ::close(fd);
    return ControlSendResult::Ok;
}
