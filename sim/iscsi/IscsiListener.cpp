// The stand-in target driver's iSCSI portal on 127.0.0.1.
#include "sim/iscsi/IscsiListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "sim/ControlProtocol.h"
#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/iscsi/IscsiSession.h"

namespace sim::iscsi {

const char* const kDefaultTargetName = "iqn.2026-01.org.ovu:array";

bool loopbackPeer(uint32_t addressNetworkOrder) { return (ntohl(addressNetworkOrder) >> 24) == 127; }

namespace {

// Connections are let in while the host transport is enabled and not forced,
// faked or made inactive off.
bool transportOpen()
{
    const SimHostLinkState s = simHostLinkState();
    return s.transportEnabled && (s.transportState == -1 || s.transportState == 0 || s.transportState == 2);
}

// The portal and its connections. One acceptor thread runs acceptLoop, and each connection runs
// its session on a thread of its own, which reports back through the SessionRegistry overrides.
// Those take m themselves, so a session thread must never be joined with m held.
class Listener : public SessionRegistry {
public:
    // An entry outlives its session's work: sessionGone marks it finished, and the acceptor or
    // stopListener later joins the thread and removes it.
    struct Connection {
        std::shared_ptr<Session> session;
        std::thread thread;
        bool finished = false;
        bool displaced = false;  // closed to make room; its thread is on its way out
        std::string initiator;
        uint64_t isid = 0;
        // Set once initiator and isid are known. Connections still in login are not compared by
        // sessionStarting.
        bool named = false;
    };

    std::mutex m;  // everything below
    int fd = -1;
    uint16_t port = 0;
    ListenerOptions options;
    std::thread acceptor;
    bool stopping = false;
    // In order of arrival, which take relies on to find the oldest. A list, so that pointers and
    // iterators to entries survive changes to other entries.
    std::list<Connection> connections;
    ListenerStats stats;
    // Neither this nor tsih is reset when the portal restarts, so numbering carries on from the
    // previous run.
    uint32_t nextSession = 1;
    uint16_t tsih = 0;

    Connection* find(Session* s)
    {
        for (auto& c : connections)
            if (c.session.get() == s) return &c;
        return nullptr;
    }

    uint32_t sessionStarting(Session* s, const std::string& initiator, uint64_t isid) override
    {
        std::lock_guard<std::mutex> g(m);
        // The same initiator and ISID again: the older session is reinstated by this one.
        for (auto& c : connections)
            if (c.session.get() != s && c.named && c.initiator == initiator && c.isid == isid) c.session->close();
        if (Connection* c = find(s)) {
            c->initiator = initiator;
            c->isid = isid;
            c->named = true;
        }
        ++stats.sessionsStarted;
        return nextSession++;
    }

    // Only marks the entry. This runs for a session whose thread is still going, and a thread
    // cannot join itself.
    void sessionGone(Session* s) override
    {
        const std::string why = s->closeReason();
        std::lock_guard<std::mutex> g(m);
        if (!why.empty()) {
            ++stats.closedByFault;
            stats.lastFault = why;
        }
        // stopListener takes entries out before their threads end, so finding none here is normal.
        if (Connection* c = find(s)) {
            c->finished = true;
            c->named = false;
        }
    }

    uint16_t nextTsih() override
    {
        std::lock_guard<std::mutex> g(m);
        // Skips 0 when the counter wraps, 65535 being followed by 1: in iSCSI a login with TSIH 0
        // asks for a new session.
        if (++tsih == 0) tsih = 1;
        return tsih;
    }

    // Joins the threads of connections that ended. m held.
    void reap(std::unique_lock<std::mutex>& lk)
    {
        for (auto it = connections.begin(); it != connections.end();) {
            if (!it->finished) {
                ++it;
                continue;
            }
            // The handle is moved out before the entry is erased, since destroying a thread that
            // is still joinable ends the process. The thread's function holds its own reference to
            // the session, which therefore lives until run returns.
            std::thread t = std::move(it->thread);
            it = connections.erase(it);
            // Unlocked for the join so that other sessions and callers need not wait for it. The
            // iterator stays good meanwhile: entries are removed only by this acceptor thread, or
            // by stopListener after it has joined the acceptor.
            lk.unlock();
            t.join();
            lk.lock();
        }
    }

    void closeAll()
    {
        for (auto& c : connections) c.session->close();
    }

    // Decides what becomes of an accepted socket, on the acceptor thread. A peer whose address
    // cannot be read counts as not loopback.
    void take(int client)
    {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const bool loopback = ::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                              peer.sin_family == AF_INET && loopbackPeer(peer.sin_addr.s_addr);
        std::lock_guard<std::mutex> g(m);
        if (!loopback) {
            ++stats.refusedPeer;
            ::close(client);
            return;
        }
        if (!transportOpen()) {
            ++stats.refusedDisabled;
            ::close(client);
            return;
        }
        // Connections that never log in cannot keep everyone else out: the
        // oldest of them goes, and only logged-in sessions fill the portal.
        size_t open = 0;
        Connection* oldestInLogin = nullptr;
        for (auto& c : connections) {
            // A displaced connection is already leaving. Counting it would make the next arrival
            // push out another one for a place that is about to be free.
            if (c.finished || c.displaced) continue;
            ++open;
            // The first match is the oldest, as new connections are appended.
            if (!oldestInLogin && !c.session->loggedIn()) oldestInLogin = &c;
        }
        if (open >= kMaxPortalConnections) {
            if (!oldestInLogin) {
                ++stats.refusedBusy;
                ::close(client);
                return;
            }
            oldestInLogin->displaced = true;
            oldestInLogin->session->close();
            ++stats.displaced;
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A login that stalls gives its place up; the session lifts this once logged in.
        const timeval loginTime{kLoginSeconds, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &loginTime, sizeof loginTime);
        // The address in the form iSCSI's TargetAddress uses: host, port, then a comma and the
        // portal group tag, here 1.
        TargetConfig config{options.targetName, "127.0.0.1:" + std::to_string(port) + ",1"};
        auto session = std::make_shared<Session>(client, std::move(config), *this);
        connections.emplace_back();
        Connection& c = connections.back();
        c.session = session;
        try {
            // m is still held, so a registry call from the new thread waits until its entry is
            // complete with the thread handle stored.
            c.thread = std::thread([session] { session->run(); });
        } catch (const std::system_error&) {
            // No thread to be had: this connection goes, the portal stays.
            connections.pop_back();
            ++stats.refusedBusy;
            return;
        }
        ++stats.accepted;
    }

    // Each pass first does the housekeeping under m, then waits for a connection without it.
    // Nobody wakes this thread, so stopping, reaping and transport changes are noticed at the next
    // pass.
    void acceptLoop()
    {
        bool wasOpen = false;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(m);
                if (stopping) return;
                reap(lk);
                const bool open = transportOpen();
                // A transport turned off takes its links down with it.
                if (wasOpen && !open) closeAll();
                // Remembering the last state makes closeAll run once per switch-off and not on
                // every pass while the transport stays off.
                wasOpen = open;
            }
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit bounds how long stopListener and ended connections wait for this
            // loop. A timeout or an interrupted wait just starts the next pass.
            const int n = ::poll(&p, 1, 50);
            if (n <= 0) continue;
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Called even while the transport is off: the client is then closed and counted at
            // once instead of hanging in the listen backlog.
            take(client);
        }
    }
};

Listener& listener()
{
    // Never destroyed, so exiting the process with the portal still up runs no destructor on
    // threads that were not joined.
    static Listener* l = new Listener;
    return *l;
}

}  // namespace

bool startListener(const ListenerOptions& options)
{
    // A second call replaces the running portal. The old one is gone even if the new one then
    // fails to listen.
    stopListener();
    Listener& l = listener();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "sim: iSCSI portal: no socket: %s\n", strerror(errno));
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fprintf(stderr, "sim: iSCSI portal: cannot listen on 127.0.0.1:%u: %s\n", options.port, strerror(errno));
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(l.m);
    l.fd = fd;
    // Read back from the socket, as port 0 in the options lets the system choose a free one.
    l.port = ntohs(a.sin_port);
    l.options = options;
    l.stopping = false;
    l.stats = ListenerStats();
    // Started last and with m held: the loop's first step takes m, so it sees the descriptor, the
    // options and the cleared stopping flag.
    l.acceptor = std::thread([&l] { l.acceptLoop(); });
    return true;
}

// Ends the acceptor first, then the sessions, so no connection can be added while the list is
// being emptied. Does nothing when no portal runs, which lets startListener call it
// unconditionally.
void stopListener()
{
    Listener& l = listener();
    std::unique_lock<std::mutex> lk(l.m);
    if (l.fd < 0) return;
    l.stopping = true;
    std::thread acceptor = std::move(l.acceptor);
    // The acceptor takes m at the top of each pass to read stopping; joining it with m held would
    // deadlock. The descriptor is closed only after the join, so the loop never polls a closed or
    // reused number.
    lk.unlock();
    acceptor.join();
    lk.lock();
    ::close(l.fd);
    l.fd = -1;
    l.port = 0;
    l.closeAll();
    while (!l.connections.empty()) {
        // Handle and session are taken out and the entry removed before unlocking, so nothing
        // refers to the list during the join. The session's thread may need m for sessionGone on
        // its way out.
        std::thread t = std::move(l.connections.front().thread);
        auto keep = l.connections.front().session;
        l.connections.pop_front();
        lk.unlock();
        t.join();
        lk.lock();
    }
}

uint16_t listenerPort()
{
    std::lock_guard<std::mutex> g(listener().m);
    return listener().port;
}

ListenerStats listenerStats()
{
    Listener& l = listener();
    std::lock_guard<std::mutex> g(l.m);
    ListenerStats s = l.stats;
    // Counted afresh from the list. Unlike the count in take, it includes displaced connections
    // until they finish.
    s.open = 0;
    for (const auto& c : l.connections)
        if (!c.finished) ++s.open;
    return s;
}

// Builds the announcement, or an empty string while the transport is off or no LUN is both
// declared and sized. With port 0 it still names the LUNs but says that no portal runs.
std::string readyLine(const SimHostLinkState& s, uint16_t port, const std::string& targetName)
{
    if (!s.transportEnabled) return "";
    std::string luns;
    unsigned count = 0;
    for (uint32_t lun = 0; lun < kSimMaxLuns; ++lun) {
        // A LUN is declared before it is sized.
        if (!(s.declaredLuns & (1u << lun)) || s.maxLba[lun] == 0) continue;
        // maxLba is the last block's address, so the size is one block more: 2097151 gives 2097152
        // * 512 = 1073741824 bytes.
        luns += std::string(count++ ? ", " : "") + std::to_string(lun) + " (" +
                controlFormatBytes((s.maxLba[lun] + 1) * 512) + ")";
    }
    if (count == 0) return "";
    const std::string what = (count == 1 ? "LUN " : "LUNs ") + luns;
    if (port == 0) return "ovu: " + what + " ready, but no iSCSI portal runs (see OVU_ISCSI_PORT)\n";
    return "ovu: serving " + what + " at iscsi://127.0.0.1:" + std::to_string(port) + "/" + targetName + "\n";
}

namespace {

// One ready line per board start, once the host can reach a LUN.
std::atomic<bool> gAnnounced{false};

// Registered as the host link's change callback. The target name is copied in a scope of its own
// because listenerPort locks the same non-recursive mutex.
void announce(const SimHostLinkState& s)
{
    std::string target;
    {
        Listener& l = listener();
        std::lock_guard<std::mutex> g(l.m);
        target = l.options.targetName;
    }
    const std::string line = readyLine(s, listenerPort(), target);
    // The order of the tests matters: an empty line must not use up the one announcement. The
    // exchange lets only one of several concurrent callers print.
    if (line.empty() || gAnnounced.exchange(true)) return;
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// The process that owns its root is the board: its portal comes up with the
// board, once, and the port it got is kept in the root for the tools.
void boardStart()
{
    if (!simRootLockHeld()) return;
    // Cleared before the callback is registered, so that a change reported from then on can print
    // this start's line.
    gAnnounced.store(false);
    simHostLinkOnChange(announce);
    // On a later board start in the same process the portal is still up and is kept with its
    // options; only the port file is written again.
    if (listenerPort() == 0) {
        const char* env = getenv("OVU_ISCSI_PORT");
        // The callback is registered by now, so the ready line still appears, in its form for no
        // portal.
        if (env && std::strcmp(env, "off") == 0) return;
        ListenerOptions o;
        // Arrays started by tests run side by side: none takes the well-known port unasked.
        if (getenv("OVU_TEST_BINARY")) o.port = 0;
        // Comes after the test default, so an explicit port wins even there. An empty variable
        // counts as unset, and 0 asks for a free port.
        if (env && *env) {
            char* end = nullptr;
            const unsigned long p = std::strtoul(env, &end, 10);
            // Anything left after the digits refuses the value: "3260x" stops at the x. The range
            // check comes before the cast, which would turn 65537 into port 1.
            if (*end || p > 65535) {
                fprintf(stderr, "sim: iSCSI portal: OVU_ISCSI_PORT '%s' is no port\n", env);
                return;
            }
            o.port = static_cast<uint16_t>(p);
        }
        if (const char* name = getenv("OVU_ISCSI_TARGET"); name && *name) o.targetName = name;
        if (!startListener(o)) return;
    }
    const std::string path = simRootSubPath("kernel/iscsi-port");
    // Truncated so that a shorter number leaves no digits of an older one behind. If the file
    // cannot be opened, the portal runs on without it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The port in use, not o.port, which may be 0.
        const std::string text = std::to_string(listenerPort()) + "\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

const bool portalInstalled = (simAddStartHook("iscsi", [] { boardStart(); }), true);

}  // namespace

}  // namespace sim::iscsi
