/*
 * Runs a Unix-domain socket server that takes one command line per connection and sends back one
 * reply, along with the client function that talks to it. On the server side a connection passes
 * from acceptAll to readSome, then through answer and runLine to the command code, and writeSome
 * sends the text before the descriptor is closed. One thread does all of this around poll, so
 * commands run one after another on it. Start, stop and the destructor share a single Server under
 * its mutex; the thread works on its own copies and is ended through a pipe.
 */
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
#include <vector>
#include <unistd.h>

namespace {

// Counts twice for a connection: once from accept until its line is in, and afresh from the moment
// the reply starts. Bytes trickling in do not extend it.
constexpr int SERVER_IO_TIMEOUT_S = 2;
// Limits each single send or recv of the client, not the whole exchange.
constexpr int CLIENT_REPLY_TIMEOUT_S = 30;
constexpr size_t SERVER_MAX_CONNECTIONS = 64;

// A socket address for <root>/control.sock. A path too long for sun_path is
// reached through the root's descriptor under /proc/self/fd; dirFd must stay
// open while the address is used.
bool socketAddress(const std::string& root, sockaddr_un& addr, int& dirFd, std::string& error)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    dirFd = -1;
    std::string path = controlSocketPath(root);
    // The terminating zero must fit too, hence >=. With the 108-byte sun_path of Linux, a path of
    // 107 characters is used directly and one of 108 takes the detour through /proc. dirFd stays
    // -1 when there is no detour, which is how callers know whether to close it.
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

// For the client's blocking socket only. The server's sockets are non-blocking and get their
// limits from the poll timeout.
void setTimeouts(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Gives up silently when the peer is gone: the server may have refused and closed already, and its
// answer can still be read. MSG_NOSIGNAL turns the SIGPIPE that would end the process into an
// error return.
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
    // The first step to fail stops the chain and leaves its message in error. Output a command
    // produced before failing is kept and precedes the error line, so the last line tells the
    // outcome.
    if (controlSplit(line, words, error) && controlParseRequest(words, r, error) &&
        simDiskCommand(root, r, out, error))
        return out + "ok\n";
    return out + "error: " + error + "\n";
}

// The socket serves the user the process runs as, and no one else.
bool peerAllowed(int fd, std::string& refusal)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        refusal = "error: refused: cannot tell who is asking: " + std::string(std::strerror(errno)) + "\n";
        return false;
    }
    const uid_t own = ::geteuid();
    // Compares effective user ids with no exception for root: uid 0 is refused too, unless the
    // process itself runs as root.
    if (cred.uid == own)
        return true;
    refusal = "error: refused: this control socket answers its owner (uid " + std::to_string(own) +
              ") only, not uid " + std::to_string(cred.uid) + "\n";
    return false;
}

// One connection: reads one line within a time limit, then writes the reply
// and goes. Every connection waits on its own, so an idle or slow client costs
// the others nothing.
struct Connection
{
    int fd = -1;
    std::string line;
    size_t received = 0;
    bool complete = false;
    bool replying = false;
    std::string reply;
    size_t sent = 0;
    std::chrono::steady_clock::time_point deadline;
};

using Clock = std::chrono::steady_clock;

// From here on the connection is polled for writing instead of reading, and nothing more is read
// from it.
void startReply(Connection& c, std::string reply)
{
    c.replying = true;
    c.reply = std::move(reply);
    c.sent = 0;
    c.deadline = Clock::now() + std::chrono::seconds(SERVER_IO_TIMEOUT_S);
}

// The line is in (or the client stopped sending): its reply.
std::string answer(const Connection& c, const std::string& root)
{
    std::string line = c.line;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Checked after the carriage return is dropped, so 512 characters followed by CR LF still
    // pass.
    if (line.size() > CONTROL_MAX_LINE)
        return "error: command line longer than 512 bytes\n";
    // An empty line ended by a newline goes on to the parser; only a client that sent nothing at
    // all gets this message. Text without a newline is run as it stands.
    if (!c.complete && line.empty())
        return "error: no command line received\n";
    return runLine(root, line);
}

// Reads what is there. Refuses more than one line's worth: a client cannot
// feed the server an endless stream.
void readSome(Connection& c, const std::string& root)
{
    char buf[512];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0)
            break;   // end of input or an error: answer what came
        c.received += size_t(n);
        // Stops at the first newline, so whatever follows it in the buffer is dropped:
        // "slots\npanel\n" runs slots alone.
        for (ssize_t i = 0; i < n && !c.complete; ++i) {
            if (buf[i] == '\n')
                c.complete = true;
            else
                c.line += buf[i];
        }
        // received counts raw bytes, so a client that never sends a newline is cut off at the
        // first read that passes 512. With reads of at most 512 bytes the stored line stays below
        // 1025 characters.
        if (c.complete || c.received > CONTROL_MAX_LINE)
            break;
    }
    startReply(c, answer(c, root));
}

// False when the connection is done (all sent, or the client went away).
bool writeSome(Connection& c)
{
    // sent remembers how far earlier calls got, so a reply larger than the socket buffer continues
    // where it stopped at the next POLLOUT.
    while (c.sent < c.reply.size()) {
        ssize_t n = ::send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        c.sent += size_t(n);
    }
    return false;
}

struct Server
{
    std::mutex lock;   // start and stop
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::string root;
    std::string path;
    // Identifies the socket file this server bound; 0 when it could not be read, and then the file
    // is left in place on stop.
    ino_t inode = 0;

    ~Server()
    {
        // The thread has to be joined here: destroying a std::thread that is still joinable
        // terminates the process.
        std::lock_guard<std::mutex> g(lock);
        stopLocked();
    }

    // Gets the descriptors and the root by value and touches no member of Server. It therefore
    // needs no lock, and stopLocked can hold the lock while it joins.
    void run(int lfd, int wfd, std::string r)
    {
        std::vector<Connection> conns;
        std::vector<pollfd> p;
        for (;;) {
            const auto now = Clock::now();
            int timeout = -1;
            // Rebuilt on every pass: entry 0 is the wake pipe, entry 1 the listening socket, and
            // entry i + 2 belongs to conns[i].
            p.assign({{wfd, POLLIN, 0}, {lfd, POLLIN, 0}});
            for (const Connection& c : conns) {
                p.push_back({c.fd, short(c.replying ? POLLOUT : POLLIN), 0});
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
                // The cast to milliseconds rounds down, so one is added: with 0.4 ms left the wait
                // is 1 ms rather than 0, which would spin until the deadline. The nearest deadline
                // wins, and without connections the timeout stays -1 and poll waits indefinitely.
                left = left < 0 ? 0 : left + 1;
                if (timeout < 0 || left < timeout)
                    timeout = int(left);
            }
            int n = ::poll(p.data(), p.size(), timeout);
            if (n < 0 && errno != EINTR)
                break;
            if (n > 0 && (p[0].revents & POLLIN))
                break;
            // Service the connections first: the listen socket's newcomers join afterwards.
            const auto after = Clock::now();
            std::vector<Connection> kept;
            for (size_t i = 0; i < conns.size(); ++i) {
                Connection& c = conns[i];
                // After a timeout or an interrupted poll the revents mean nothing, so only the
                // deadlines are looked at.
                const short ev = n > 0 ? p[i + 2].revents : short(0);
                bool keep = true;
                if (!c.replying) {
                    if (ev & (POLLIN | POLLHUP | POLLERR))
                        readSome(c, r);
                    else if (after >= c.deadline)
                        startReply(c, answer(c, r));   // too slow: answer what came
                    // Most replies fit the socket buffer, so trying at once usually spares another
                    // round of poll.
                    if (c.replying)
                        keep = writeSome(c);
                } else if (ev & (POLLOUT | POLLHUP | POLLERR)) {
                    keep = writeSome(c);
                } else if (after >= c.deadline) {
                    keep = false;   // not reading its reply
                }
                if (keep)
                    kept.push_back(std::move(c));
                else
                    ::close(c.fd);
            }
            conns.swap(kept);
            // Accepting earlier would lengthen conns while p still describes the old set, and p[i
            // + 2] would run past its end.
            if (n > 0 && (p[1].revents & POLLIN))
                acceptAll(lfd, conns);
        }
        for (Connection& c : conns)
            ::close(c.fd);
    }

    void acceptAll(int lfd, std::vector<Connection>& conns)
    {
        for (;;) {
            // The new socket must be made non-blocking explicitly, since on Linux it does not
            // inherit that from the listener. Otherwise one recv could stall every connection.
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            Connection c;
            c.fd = fd;
            c.deadline = Clock::now() + std::chrono::seconds(SERVER_IO_TIMEOUT_S);
            std::string refusal;
            if (!peerAllowed(fd, refusal))
                startReply(c, refusal);
            else if (conns.size() >= SERVER_MAX_CONNECTIONS)
                startReply(c, "error: busy: too many open control connections, try again\n");
            // A refusal normally goes out here and the connection ends without being read. It
            // joins the others only if the socket would not take the whole text yet.
            if (c.replying && !writeSome(c)) {
                ::close(fd);
                continue;
            }
            conns.push_back(std::move(c));
        }
    }

    // The caller holds lock. It does nothing on a server that was never started, so start can call
    // it unconditionally. The thread is joined before any descriptor is closed, because a number
    // still being polled could otherwise be reused for something else.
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
    // Our own server has to go first, or the probe below would reach it and report the root as
    // taken.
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
        // Only a listening socket accepts the connection; a file left behind by a dead process
        // refuses it. A live server sees the probe as a client that hung up without a command.
        bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (alive)
            return fail("another ovu already serves the root '" + root + "'");
    }
    ::unlink(addr.sun_path);   // a socket left by a process that was killed

    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0)
        return fail(std::string("cannot make the control socket: ") + std::strerror(errno));
    // Owner only, whatever the umask; nobody can connect before listen, so
    // there is no moment at which the socket is open to others.
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(addr.sun_path, 0600) != 0 ||
        ::listen(lfd, 16) != 0) {
        // The message is built before close, which may change errno.
        std::string why = std::string("cannot bind ") + controlSocketPath(root) + ": " + std::strerror(errno);
        ::close(lfd);
        return fail(why);
    }
    struct stat st;
    // stat takes the full path even where sun_path could not hold it, so the detour is not needed
    // here or when the file is removed.
    s.inode = ::stat(controlSocketPath(root).c_str(), &st) == 0 ? st.st_ino : 0;
    if (dirFd >= 0)
        ::close(dirFd);
    if (::pipe2(s.wake, O_CLOEXEC) != 0) {
        // dirFd is closed by now, so fail, which would close it a second time, cannot be used.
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
    // Saved at once because the close calls below may overwrite errno.
    int err = errno;
    if (dirFd >= 0)
        ::close(dirFd);
    if (rc != 0) {
        ::close(fd);
        // Either no socket file exists or nobody listens on it. Both mean that no server runs,
        // which callers can tell apart from a real failure.
        if (err == ENOENT || err == ECONNREFUSED)
            return ControlSendResult::NotRunning;
        error = "cannot reach " + controlSocketPath(root) + ": " + std::strerror(err);
        return ControlSendResult::Failed;
    }
    setTimeouts(fd, CLIENT_REPLY_TIMEOUT_S);
    // Closing the sending side afterwards tells the server that no more input comes, while the
    // reply can still be received.
    sendAll(fd, line + "\n");
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A server that refuses a peer answers at once and closes on the line
        // it never read: the reset comes after its answer, which stands.
        if (n < 0 && errno == ECONNRESET && !reply.empty())
            break;
        if (n < 0) {
            error = "no answer from ovu: " + std::string(std::strerror(errno));
            ::close(fd);
            return ControlSendResult::Failed;
        }
        if (n == 0)
            break;
        // Tested before appending, so reply never exceeds the limit: 64000 bytes held plus 4096
        // new ones make 68096, over 65536, and the call fails.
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
